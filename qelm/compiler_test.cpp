#include "qelm/compiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qelm/wgsl/ir_dump.h"
#include "qelm/wgsl/lower.h"
#include "qelm/wgsl/parser.h"

namespace qelm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kShader = R"(
@vertex
fn main(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> {
  return vec4<f32>(p, 0, 1);
}
)";

TEST(CompilerTest, DefaultOptions) {
  CompileOptions o = DefaultOptions();
  EXPECT_EQ(o.SPIRVVersion, (spirv::Version{1, 3}));
  EXPECT_FALSE(o.Debug);
  EXPECT_TRUE(o.Validate);
}

TEST(CompilerTest, CompileEqualsCompileWithDefaultOptions) {
  for (std::string_view src : {kShader, std::string_view("fn ("), std::string_view("var x: f32;")}) {
    auto a = Compile(src);
    auto b = CompileWithOptions(src, DefaultOptions());
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().Message(), b.error().Message());
    }
  }
}

TEST(CompilerTest, StagePrefixes) {
  auto parse = Compile("fn f( {}");
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().Message(), StartsWith("parse error: parse error: parsing failed with 1 error(s): line 1, column"));

  auto lower = Compile("struct S { a: Nope }\nvar x: f32;\n");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Message(),
            "lowering error: 1:1: struct S member a: unknown type: Nope (and 1 more errors)");
  const auto* errs = base::As<wgsl::SourceErrors>(lower.error());
  ASSERT_NE(errs, nullptr);
  EXPECT_EQ(errs->Len(), 2u);

  // Two validation problems; only the first is reported.
  const std::string invalid = "@vertex fn v() {}\n@compute @workgroup_size(1) fn v2() {}\n@vertex fn w() {}\n";
  auto validate = Compile(invalid);
  ASSERT_FALSE(validate);
  EXPECT_EQ(validate.error().Message(), "validation failed: entry point \"v\" (@vertex): must have a return value");

  CompileOptions noValidation = DefaultOptions();
  noValidation.Validate = false;
  auto generate = CompileWithOptions(
      "fn f(x: f32) -> f32 { if x > 0.0 { return x; } }\n@compute @workgroup_size(1) fn main() { _ = f(1.0); }\n",
      noValidation);
  ASSERT_FALSE(generate);
  EXPECT_EQ(generate.error().Message(),
            "SPIR-V generation error: non-void function missing return statement");
}

TEST(CompilerTest, StagesOneByOne) {
  auto tree = Parse(kShader);
  ASSERT_TRUE(tree);
  auto a = qelm::Lower(*tree);
  auto b = qelm::LowerWithSource(*tree, kShader);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(wgsl::testing::DumpModule(*a), wgsl::testing::DumpModule(*b));
  auto problems = qelm::Validate(&*a);
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty());
  auto nil = qelm::Validate(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "module is nil");
  auto bytes = GenerateSPIRV(*a, spirv::Options{});
  ASSERT_TRUE(bytes) << bytes.error().Message();
  ASSERT_GE(bytes->size(), 20u);
  EXPECT_EQ(bytes->size() % 4, 0u);
  EXPECT_EQ((std::vector<uint8_t>(bytes->begin(), bytes->begin() + 8)),
            (std::vector<uint8_t>{0x03, 0x02, 0x23, 0x07, 0x00, 0x03, 0x01, 0x00}));
  EXPECT_EQ(*bytes, *Compile(kShader));
}

}  // namespace
}  // namespace qelm
