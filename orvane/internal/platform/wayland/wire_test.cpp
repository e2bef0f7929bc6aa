/*
 * Checks the wire format against sizes and words worked out by hand, first for encoding and
 * framing, then for decoding. The failing inputs are each built to break one rule, and the error
 * is compared by identity with base::Is where a sentinel exists.
 */
#include "orvane/internal/platform/wayland/wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvane::platform::wayland {
namespace {

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out(words.size() * 4);
  std::memcpy(out.data(), words.begin(), out.size());
  return out;
}

// The size is the length word plus the counted bytes rounded up to 4. An empty string still
// carries its zero byte, so it takes 4 + 4 bytes.
TEST(Encoder, StringsCarryTheirZeroByteAndPadding) {
  struct Case {
    std::string text;
    size_t size;
    uint32_t length_word;
  } cases[] = {{"abc", 8, 4}, {"abcd", 12, 5}, {"", 8, 1}};
  for (const auto& c : cases) {
    Encoder e;
    e.PutString(c.text);
    ASSERT_EQ(e.Bytes().size(), c.size) << c.text;
    uint32_t len;
    std::memcpy(&len, e.Bytes().data(), 4);
    EXPECT_EQ(len, c.length_word);
    EXPECT_EQ(e.Bytes()[4 + c.text.size()], 0);
  }
}

// The arguments take 4 (name) + 4 (length) + 16 (13 letters, zero byte, padding) + 4 + 4 = 32
// bytes, and the header adds 8.
TEST(Encoder, RegistryBindOfCompositorIs40Bytes) {
  MessageBuilder b;
  b.PutUint32(1);
  b.PutNewIDFull("wl_compositor", 4, 5);
  auto framed = FrameMessage(b.BuildMessage(2, 0));
  ASSERT_TRUE(framed.has_value());
  ASSERT_EQ(framed->size(), 40u);
  std::vector<uint8_t> want = Words({2, 40u << 16, 1, 14});
  want.insert(want.end(), {'w', 'l', '_', 'c', 'o', 'm', 'p', 'o', 's', 'i', 't', 'o', 'r', 0, 0, 0});
  auto tail = Words({4, 5});
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(*framed, want);
}

// 65528 + 8 is 65536, one too many; 65524 + 8 is 65532, the largest multiple of 4 that fits.
TEST(Encoder, FramedSizeMustFitSixteenBits) {
  Message big{3, 0, std::vector<uint8_t>(65528), {}};
  auto r = FrameMessage(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrMessageTooLarge));
  big.Args.resize(65524);
  EXPECT_TRUE(FrameMessage(big).has_value());
}

TEST(Decoder, StringAndArrayRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool is_array;
    base::Error want;
  };
  auto text = Words({4});
  text.insert(text.end(), {'a', 'b', 'c', 'd'});  // counted bytes end without a zero byte
  // In "padded past end" a length of 5 needs 8 bytes with padding, but 4 remain.
  std::vector<Case> cases = {
      {"missing length", {1, 2}, false, ErrUnexpectedEOF},
      {"string too long", Words({70000}), false, ErrInvalidStringLen},
      {"array too long", Words({70000}), true, ErrInvalidArrayLen},
      {"padded past end", Words({5, 0}), false, ErrUnexpectedEOF},
      {"not terminated", text, false, ErrStringNotTerminated},
  };
  for (auto& c : cases) {
    Decoder d(c.bytes);
    base::Error err = c.is_array ? d.Array().error() : d.String().error();
    EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.Message();
  }
  // A zero length has no terminator to check and uses up just its own word, leaving the 7.
  auto empty = Words({0, 7});
  Decoder d(empty);
  EXPECT_EQ(d.String().value(), "");
  EXPECT_EQ(d.Remaining(), 4u);
}

TEST(Decoder, FixedAndHeaders) {
  auto bytes = Words({static_cast<uint32_t>(-384), 640});
  Decoder d(bytes);
  EXPECT_EQ(d.Fixed()->Float(), -1.5);
  EXPECT_EQ(d.Fixed()->Float(), 2.5);
  EXPECT_TRUE(base::Is(d.Uint32().error(), ErrUnexpectedEOF));

  auto small = Words({1, 4u << 16});
  EXPECT_TRUE(base::Is(Decoder(small).DecodeMessage().error(), ErrMessageTooSmall));
  // The header announces 16 bytes, so 8 of arguments, and 4 are there.
  auto cut = Words({1, 16u << 16, 0});
  EXPECT_TRUE(base::Is(Decoder(cut).DecodeMessage().error(), ErrBufferTooSmall));
}

TEST(Decoder, DescriptorsAreHandedOutOnce) {
  std::vector<int> fds = {7};
  Decoder d({}, &fds);
  EXPECT_EQ(d.FD().value(), 7);
  EXPECT_EQ(fds[0], -1);
  EXPECT_EQ(d.FD().error().Message(), "wayland: no more file descriptors available");
}

}  // namespace
}  // namespace orvane::platform::wayland
