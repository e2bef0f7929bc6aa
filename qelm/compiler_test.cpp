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
  auto generate = CompileWithOptions(invalid, noValidation);
  ASSERT_FALSE(generate);
  EXPECT_THAT(generate.error().Message(), StartsWith("SPIR-V generation error: SPIR-V generation error: "));
  EXPECT_TRUE(base::Is(generate.error(), ErrSPIRVBackendUnavailable));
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
  auto words = GenerateSPIRV(*a, spirv::Options{});
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().Message(), "SPIR-V generation error: the SPIR-V back end is not available in this build");
}

}  // namespace
}  // namespace qelm
