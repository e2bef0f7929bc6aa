/*
 * Tests the builder through its output: exact header and instruction words, string packing, id
 * counting and the survival of operand words when the arena grows. Mostly the module bytes are
 * read back as words, where index 3 is the bound and instructions start at 5.
 */
#include "qelm/spirv/builder.h"

#include <gtest/gtest.h>

#include "qelm/spirv/spirv_testing.h"

namespace qelm::spirv {
namespace {

using testing::Words;

TEST(ModuleBuilderTest, MemoryModelOnly) {
  ModuleBuilder b(Version1_3);
  b.SetMemoryModel(0, 1);
  const std::vector<uint8_t> bytes = b.Build();
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes[0], 0x03);  // little-endian magic
  EXPECT_EQ(bytes[3], 0x07);
  EXPECT_EQ(Words(bytes), (std::vector<uint32_t>{0x07230203, 0x00010300, 0, 1, 0, 0x0003000E, 0, 1}));
  EXPECT_EQ(b.Build(), bytes);
}

TEST(ModuleBuilderTest, Strings) {
  struct Case {
    std::string_view text;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      {"abc", {0x00636261}},
      {"abcd", {0x64636261, 0}},
      {"", {0}},
      {std::string_view("ab\0", 3), {0x00006261}},
      {"GLSL.std.450", {0x4C534C47, 0x6474732E, 0x3035342E, 0}},
  };
  for (const Case& c : cases) {
    WordArena arena;
    InstructionBuilder ib(&arena);
    ib.AddString(c.text);
    EXPECT_EQ(ib.Words(), c.words) << c.text;
  }
}

TEST(ModuleBuilderTest, IdsAndLabels) {
  ModuleBuilder b(Version1_3);
  EXPECT_EQ(b.AllocID(), 1u);  // taken and never used: still counts in the bound
  // A label id given by the caller leaves the counter alone, so the next label gets 2 and the
  // bound is 3.
  b.AddLabelWithID(7);
  EXPECT_EQ(b.AddLabel(), 2u);
  EXPECT_EQ(Words(b.Build())[3], 3u);
}

TEST(ModuleBuilderTest, ArenaGrowthKeepsEarlierWords) {
  ModuleBuilder b(Version1_3);
  // 1500 members plus the result id make 1501 operand words; two such structs exceed the first
  // 2048-word buffer and force a second.
  std::vector<uint32_t> big(1500, 7);
  const uint32_t first = b.AddTypeStruct(big);
  std::vector<uint32_t> more(1500, 9);
  b.AddTypeStruct(more);
  const std::vector<uint32_t> w = Words(b.Build());
  ASSERT_EQ(w.size(), 5u + 2 * 1502);
  EXPECT_EQ(w[5], uint32_t{OpTypeStruct} | 1502u << 16);
  EXPECT_EQ(w[6], first);
  EXPECT_EQ(w[7], 7u);
  EXPECT_EQ(w[5 + 1501], 7u);
  EXPECT_EQ(w[5 + 1502 + 2], 9u);
}

}  // namespace
}  // namespace qelm::spirv
