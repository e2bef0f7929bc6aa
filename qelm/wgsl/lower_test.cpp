/*
 * Runs WGSL source text through lexer, parser and lowerer and checks the resulting IR module, its
 * warnings or its error message. Two helpers carry nearly all of the tests: one expects success,
 * runs the IR validator and hands the result back for inspection, the other turns a failure into
 * its message text for substring matching. Expected values are written as exact handles, statement
 * positions, bit patterns and source positions, so the tests also pin the order in which the
 * lowerer appends expressions, statements, constants and types. Handles are plain indices into the
 * arenas of one module or function, so a lookup has to use the arena of the same result. Larger
 * shaders are compared with stored dumps read from the test data directory.
 */
#include "qelm/wgsl/lower.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qelm/ir/validate.h"
#include "qelm/wgsl/ir_dump.h"
#include "qelm/wgsl/lexer.h"
#include "qelm/wgsl/lowerer.h"
#include "qelm/wgsl/parser.h"
#include "qelm/wgsl/tables.h"

namespace qelm::wgsl {
namespace {

using ::testing::HasSubstr;

// Precondition: src must tokenize, because the token result is dereferenced directly. A parse
// error is recorded as a test failure but does not stop the caller, which still receives whatever
// tree the parser built.
Module parse(std::string_view src) {
  auto tokens = NewLexer(src).Tokenize();
  auto [tree, status] = NewParser(std::move(*tokens)).Parse();
  EXPECT_TRUE(status) << status.error().Message();
  // A structured binding is not a candidate for an implicit move on return, so the explicit move
  // is what keeps the tree, with the nodes it owns, from being copied.
  return std::move(tree);
}

// Lowers src and checks that the module passes the IR validator.
std::unique_ptr<LowerResult> lowerOk(std::string_view src) {
  Module tree = parse(src);
  // The source text goes in beside the tree because reported errors carry it;
  // EveryFailingDeclarationIsReported compares that stored text.
  auto r = LowerWithWarnings(tree, src);
  EXPECT_TRUE(r) << r.error().Message();
  // After a failed lowering there is nothing to validate, so callers get null and must ASSERT_TRUE
  // the result before they dereference it.
  if (!r) return nullptr;
  // The validator has two levels of outcome. The outer result says whether it could run at all,
  // and the list inside holds the rule violations. An empty list is the passing case, and each
  // entry becomes a failure of its own, so one run shows them all.
  auto problems = ir::Validate((*r)->Module.get());
  EXPECT_TRUE(problems);
  if (problems) {
    for (const auto& p : *problems) ADD_FAILURE() << "validation: " << p.Error();
  }
  // The module is handed back even when validation reported problems, so the caller's more
  // specific expectations still run and add detail to the failure.
  return std::move(*r);
}

// Returns the message of the failed lowering, or the fixed text "<no error>" when lowering
// succeeds. A test that expects an error then fails with a readable mismatch, and a test that
// expects success can compare with that same text. The validator is not run here, so a "<no
// error>" result says nothing about the validity of the IR.
std::string lowerErr(std::string_view src) {
  Module tree = parse(src);
  auto r = LowerWithWarnings(tree, src);
  if (r) return "<no error>";
  return r.error().Message();
}

// A file that cannot be opened yields an empty string rather than an error. Callers that read
// shaders therefore assert that the text is not empty, since an empty source lowers without error
// and would let the test pass on nothing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Linear search by name over the type arena. The reference points into the module, so the
// LowerResult that owns it must outlive the use. A type that has the name but is not a struct
// makes std::get throw, which GoogleTest reports as a failure just like the throw at the end.
const ir::StructType& structNamed(const ir::Module& m, std::string_view name) {
  for (const auto& t : m.Types) {
    if (t.Name == name) return std::get<ir::StructType>(t.Inner);
  }
  throw std::runtime_error("no struct");
}

// Works only for a handle that refers to a literal expression, since std::get throws for other
// kinds. That makes the lookup itself a check that the operand was folded or typed into a literal.
// The handle must come from the same function f.
const ir::LiteralValue& literalAt(const ir::Function& f, ir::ExpressionHandle h) {
  return std::get<ir::Literal>(f.Expressions[h.Index()].Kind).Value;
}

// Golden dumps, written once with QELM_UPDATE_GOLDEN=1 and reviewed by hand.
class GoldenTest : public ::testing::TestWithParam<const char*> {};

// Each parameter names a pair of files, the shader in .wgsl and its expected dump in .ir. The
// module has to pass lowerOk before the dump is looked at, so validation problems show up in both
// the compare and the update mode.
TEST_P(GoldenTest, MatchesDump) {
  const std::string base = std::string(TESTDATA_DIR) + "/lower/" + GetParam();
  const std::string src = readFile(base + ".wgsl");
  ASSERT_FALSE(src.empty());
  auto r = lowerOk(src);
  ASSERT_TRUE(r);
  const std::string dump = testing::DumpModule(*r->Module);
  // Update mode overwrites the stored dump and returns before the comparison, so such a run
  // accepts the current output whatever it is. In a normal run a missing .ir file reads as empty
  // text and fails the comparison.
  if (std::getenv("QELM_UPDATE_GOLDEN")) {
    std::ofstream(base + ".ir") << dump;
    return;
  }
  EXPECT_EQ(dump, readFile(base + ".ir"));
}

// Adding a name here requires both of its files under the lower directory: without the shader the
// source assertion fails, and without the dump the comparison does.
INSTANTIATE_TEST_SUITE_P(Shaders, GoldenTest,
                         ::testing::Values("variables", "structs", "loops", "switch", "functions", "entry_points",
                                           "builtins", "textures", "constants"));

// Covers three things in turn: an array index recognised on a texture that arrives as a parameter,
// a table of calls that must be refused with an exact reason, and the meaning of the last argument
// of textureLoad on a multisampled texture.
TEST(LowerTest, TextureFormsFollowTheTexturesType) {
  // An arrayed texture reached through a parameter still takes its array index.
  auto r = lowerOk(R"(
fn sampleLayer(t: texture_2d_array<f32>, s: sampler, uv: vec2<f32>) -> vec4<f32> {
  return textureSample(t, s, uv, 3);
}
)");
  ASSERT_TRUE(r);
  // The source declares one function and its last lowered expression is the sample itself, which
  // is why back() finds it after the coordinate and the index literal.
  const ir::Function& f = r->Module->Functions[0];
  const auto& s = std::get<ir::ExprImageSample>(f.Expressions.back().Kind);
  // For a non-arrayed texture the fourth argument of textureSample would be the texel offset. Here
  // the texture's type turns the 3 into the array index, and as an abstract number without a more
  // specific context it becomes an i32 literal.
  ASSERT_TRUE(s.ArrayIndex);
  EXPECT_TRUE(std::holds_alternative<ir::LiteralI32>(literalAt(f, *s.ArrayIndex)));

  // These declarations take exactly six lines, and the position check in the loop depends on it.
  // Adding or removing a newline here moves every reported line number. The const off and the
  // private variables exist to separate offsets that can be evaluated early from those that
  // cannot: off.yx + vec2i(0, 3) is (0, -12) + (0, 3) = (0, -9), so it is evaluated and refused
  // for its range, while priv is refused for not being constant.
  const std::string decls = "@group(0) @binding(0) var t: texture_2d<f32>; @group(0) @binding(1) var s: sampler;\n"
                            "@group(0) @binding(2) var ms: texture_multisampled_2d<f32>;\n"
                            "@group(0) @binding(3) var u: texture_2d<u32>; @group(0) @binding(8) var t1: texture_1d<f32>;\n"
                            "@group(0) @binding(4) var t3: texture_3d<f32>; @group(0) @binding(5) var cube: texture_cube<f32>;\n"
                            "@group(0) @binding(6) var d: texture_depth_2d; @group(0) @binding(7) var c: sampler_comparison;"
                            " @group(0) @binding(9) var dc: texture_depth_cube; @group(0) @binding(10) var ca: texture_cube_array<f32>;"
                            " @group(0) @binding(11) var sw: texture_storage_2d<r32float, write>;"
                            " @group(0) @binding(12) var sr: texture_storage_2d<r32float, read>;\n"
                            "const off = vec2i(-12, 0); var<private> priv: vec2i; var<private> pf: f32; var<private> pi: i32;\n";
  // Missing and extra arguments are positioned errors; nothing reads past the list.
  for (const auto& [call, message] : std::vector<std::pair<std::string, std::string>>{
           {"textureSample(t)", "textureSample takes 3 to 4 arguments for this texture, got 1"},
           {"textureSample(t, s)", "textureSample takes 3 to 4 arguments for this texture, got 2"},
           {"textureLoad(t)", "textureLoad takes 3 argument(s) for this texture, got 1"},
           {"textureLoad(t, vec2<i32>())", "textureLoad takes 3 argument(s) for this texture, got 2"},
           {"textureLoad(t, vec2<i32>(), 0, 1)", "textureLoad takes 3 argument(s) for this texture, got 4"},
           {"textureSampleLevel(t, s, vec2<f32>())", "textureSampleLevel requires 4 arguments"},
           {"textureSampleLevel(t, s, vec2<f32>(), 0.0, vec2i(), 1)", "textureSampleLevel takes 4 to 5 arguments for this texture, got 6"},
           // Texel offsets: constant vec2<i32> of components in [-8, 7], for 2D and 3D textures only.
           {"textureSampleLevel(t, s, vec2<f32>(), 0.0, 1)", "the offset of textureSampleLevel must be vec2<i32>, got i32"},
           {"textureSample(t, s, vec2<f32>(), vec2u())", "the offset of textureSample must be vec2<i32>, got vec2<u32>"},
           {"textureSample(t3, s, vec3<f32>(), vec2i())", "the offset of textureSample must be vec3<i32>, got vec2<i32>"},
           {"textureSampleBias(t, s, vec2<f32>(), 0.0, vec2i(8, 0))", "the offset of textureSampleBias has a component of 8, outside [-8, 7]"},
           {"textureSampleGrad(t, s, vec2<f32>(), vec2f(), vec2f(), -vec2i(0, 9))", "the offset of textureSampleGrad has a component of -9, outside [-8, 7]"},
           {"textureSampleCompare(d, c, vec2<f32>(), 0.5, vec2i(4) * 2)", "has a component of 8, outside [-8, 7]"},
           {"textureGather(0, t, s, vec2<f32>(), off)", "has a component of -12, outside [-8, 7]"},
           {"textureSample(t, s, vec2<f32>(), priv)", "the offset of textureSample must be a constant expression"},
           {"textureSample(t, s, vec2<f32>(), off.yx + vec2i(0, 3))", "has a component of -9, outside [-8, 7]"},
           {"textureSample(t, s, vec2<f32>(), vec2i(i32(priv.x), 0))", "the offset of textureSample must be a constant expression"},
           {"textureSample(cube, s, vec3<f32>(), vec3i())", "textureSample takes 3 argument(s) for this texture, got 4"},
           {"textureGather(0, cube, s, vec3<f32>(), vec3i())", "textureGather takes 4 argument(s) for this texture, got 5"},
           {"textureGather(0, t3, s, vec3<f32>(), vec3i())", "textureGather needs a 2d or cube texture, got texture_3d<f32>"},
           {"textureSampleBaseClampToEdge(t, s, vec2<f32>(), vec2i())", "textureSampleBaseClampToEdge takes 3 argument(s) for this texture, got 4"},
           {"textureGather(0, t, s)", "textureGather takes 4 to 5 arguments for this texture, got 3"},
           {"textureGather(t, s, vec2<f32>())", "textureGather requires at least 4 arguments for non-depth textures, got 3"},
           {"textureGather(t, s, vec2<f32>(), vec2<i32>())", "textureGather component: component must be a constant expression: 't' is not a known constant"},
           {"textureGather(4, t, s, vec2<f32>())", "component index 4 out of range [0, 3]"},
           {"textureGather(1)", "textureGather requires at least 3 arguments, got 1"},
           {"textureSampleCompare(t, s, vec2<f32>())", "textureSampleCompare requires at least 4 arguments"},
           {"textureSampleBaseClampToEdge(t, s)", "textureSampleBaseClampToEdge requires at least 3 arguments, got 2"},
           {"textureSample(u, s, vec2<f32>())", "textureSample needs a texture of f32 texels"},
           {"textureSample(ms, s, vec2<f32>())", "textureSample cannot sample a storage or multisampled texture"},
           {"textureSample()", "textureSample requires at least 1 argument"},
           // The sampler and the values after the coordinate have WGSL's types (checked before
           // the result's).
           {"textureSample(t, pf, vec2<f32>())", "the sampler of textureSample must be sampler, got f32"},
           {"textureSample(t, c, vec2<f32>())", "the sampler of textureSample must be sampler, got sampler_comparison"},
           {"textureGather(d, c, vec2<f32>())", "the sampler of textureGather must be sampler, got sampler_comparison"},
           {"textureSampleCompare(d, s, vec2<f32>(), 0.5)", "the sampler of textureSampleCompare must be sampler_comparison, got sampler"},
           {"textureGatherCompare(d, s, vec2<f32>(), 0.5)", "the sampler of textureGatherCompare must be sampler_comparison, got sampler"},
           {"textureSampleCompareLevel(d, c, vec2<f32>(), pi)", "the depth reference of textureSampleCompareLevel must be f32, got i32"},
           {"textureSampleBias(t, s, vec2<f32>(), vec2f())", "the bias of textureSampleBias must be f32, got vec2<f32>"},
           {"textureSampleLevel(t, s, vec2<f32>(), pi)", "the level of textureSampleLevel must be f32, got i32"},
           {"textureSampleLevel(d, s, vec2<f32>(), pf)", "the level of textureSampleLevel must be i32 or u32, got f32"},
           {"textureSampleGrad(t, s, vec2<f32>(), vec3f(), vec3f())", "the ddx of textureSampleGrad must be vec2<f32>, got vec3<f32>"},
           {"textureSampleGrad(t3, s, vec3<f32>(), vec3f(), vec3i())", "the ddy of textureSampleGrad must be vec3<f32>, got vec3<i32>"},
           {"textureLoad(t, vec2<f32>(), 0)", "the coordinate of textureLoad must be vec2<i32 or u32>, got vec2<f32>"},
           {"textureDimensions(t, pf)", "the level of textureDimensions must be i32 or u32, got f32"},
           {"textureNumLevels(ms)", "textureNumLevels needs a sampled or depth texture that is not multisampled"},
           // Shapes a function has no form for are refused by the function's name, before
           // the arguments are counted or the result's type is looked at.
           {"textureSampleBias(t1, s, 0.5, 1.0)", "textureSampleBias needs a 2d, 3d or cube texture, got texture_1d<f32>"},
           {"textureSampleGrad(t1, s, 0.5, 1.0, 1.0)", "textureSampleGrad needs a 2d, 3d or cube texture, got texture_1d<f32>"},
           {"textureSampleBias(d, s, vec2<f32>(), 1.0)", "textureSampleBias cannot sample a depth texture"},
           {"textureSampleGrad(dc, s, vec3<f32>(), vec3f(), vec3f())", "textureSampleGrad cannot sample a depth texture"},
           {"textureSampleBaseClampToEdge(t1, s, 0.5)", "textureSampleBaseClampToEdge needs a texture_2d<f32>, got texture_1d<f32>"},
           {"textureSampleBaseClampToEdge(t3, s, vec3<f32>())", "textureSampleBaseClampToEdge needs a texture_2d<f32>, got texture_3d<f32>"},
           {"textureSampleBaseClampToEdge(cube, s, vec3<f32>())", "textureSampleBaseClampToEdge needs a texture_2d<f32>, got texture_cube<f32>"},
           {"textureSampleBaseClampToEdge(d, s, vec2<f32>())", "textureSampleBaseClampToEdge needs a texture_2d<f32>, got texture_depth_2d"},
           {"textureGather(0, t1, s, 0.5)", "textureGather needs a 2d or cube texture, got texture_1d<f32>"},
           {"textureLoad(cube, vec3i(), 0)", "textureLoad cannot read a cube texture"},
           {"textureLoad(ca, vec3i(), 0, 0)", "textureLoad cannot read a cube texture"},
           {"textureLoad(dc, vec3i(), 0)", "textureLoad cannot read a cube texture"},
           {"textureLoad(sw, vec2i())", "textureLoad cannot read a write-only storage texture"},
           {"textureStore(sr, vec2i(), vec4f())", "textureStore cannot write a read-only storage texture"},
       }) {
    // The trace adds the call text to a failure, since the whole table shares the same two
    // expectations.
    SCOPED_TRACE(call);
    EXPECT_THAT(lowerErr(decls + "fn f() -> vec4<f32> {\n  return " + call + ";\n}"), HasSubstr("8:10: "));
    // A substring match, so some rows give only the end of a message, such as the offending
    // component and its range, without repeating the function name.
    EXPECT_THAT(lowerErr(decls + "fn f() -> vec4<f32> {\n  return " + call + ";\n}"), HasSubstr(message));
  }
  // The same argument slot means different things by texture type: on a sampled texture the third
  // argument is the mip level, on a multisampled one it is the sample index. Hence Sample must be
  // set and Level must be empty.
  auto ms = lowerOk(decls + "fn f() -> vec4<f32> { return textureLoad(ms, vec2<i32>(1, 2), 3); }");
  ASSERT_TRUE(ms);
  const ir::Function& g = ms->Module->Functions[0];
  const auto& load = std::get<ir::ExprImageLoad>(g.Expressions.back().Kind);
  EXPECT_TRUE(load.Sample);
  EXPECT_FALSE(load.Level);
}

// Integer textures keep their texel type, and size queries have one component per
// dimension of the texture.
TEST(LowerTest, TextureResultTypesFollowTheTexture) {
  // The annotated let declarations do most of the checking. A let whose value has another type is
  // an error, so a successful lowering proves the result types. Note the argument order in
  // textureLoad(i, coordinate, 3, 0), where the array index comes before the level, and that the
  // size of the cube array has two components, without its layers.
  auto r = lowerOk(R"(
@group(0) @binding(0) var u: texture_2d<u32>;
@group(0) @binding(1) var i: texture_2d_array<i32>;
@group(0) @binding(2) var s: sampler;
@group(0) @binding(3) var t1: texture_1d<f32>;
@group(0) @binding(4) var t3: texture_3d<f32>;
@group(0) @binding(5) var c: texture_cube_array<f32>;
@group(0) @binding(6) var st: texture_storage_2d<r32sint, read>;
fn f(p: texture_2d<u32>) {
  let a: vec4<u32> = textureLoad(u, vec2<i32>(1, 2), 0);
  let b: vec4<i32> = textureLoad(i, vec2<i32>(1, 2), 3, 0);
  let g: vec4<u32> = textureGather(2, p, s, vec2<f32>());
  let d1: u32 = textureDimensions(t1);
  let d2: vec2<u32> = textureDimensions(u, 1);
  let d3: vec3<u32> = textureDimensions(t3);
  let dc: vec2<u32> = textureDimensions(c);
  let ds: vec2<u32> = textureDimensions(st);
  let l: vec4<i32> = textureLoad(st, vec2<i32>());
}
)");
  ASSERT_TRUE(r);
  const ir::Module& m = *r->Module;
  // Goes from the variable to its type handle and from there to the image type. SampledKind must
  // keep u32 and i32 apart instead of falling back to float.
  const auto& u = std::get<ir::ImageType>(m.Types[m.GlobalVariables[0].Type.Index()].Inner);
  EXPECT_EQ(u.SampledKind, ir::ScalarKind::Uint);
  const auto& i = std::get<ir::ImageType>(m.Types[m.GlobalVariables[1].Type.Index()].Inner);
  EXPECT_EQ(i.SampledKind, ir::ScalarKind::Sint);
  // Variables 0 and 3 are a 2D u32 texture and a 1D f32 texture. They must not end up sharing one
  // arena entry.
  EXPECT_NE(m.GlobalVariables[0].Type, m.GlobalVariables[3].Type);
  // The variable is declared after the function that uses it, so these two cases also depend on
  // module-scope names being usable before their declaration. The first asks for float texels from
  // a u32 texture, the second for three sizes from a 2D texture.
  EXPECT_THAT(lowerErr("fn f() { let a: vec4<f32> = textureLoad(u, vec2<i32>(), 0); }\n"
                       "@group(0) @binding(0) var u: texture_2d<u32>;"),
              HasSubstr("cannot initialize vec4<f32> with a value of type vec4<u32>"));
  EXPECT_THAT(lowerErr("fn f() { let a: vec3<u32> = textureDimensions(u); }\n"
                       "@group(0) @binding(0) var u: texture_2d<f32>;"),
              HasSubstr("cannot initialize vec3<u32> with a value of type vec2<u32>"));
  // Each texture type takes exactly its own parameters.
  for (const auto& [type, message] : std::vector<std::pair<std::string, std::string>>{
           {"texture_2d<bool>", "texture_2d needs one texel type parameter: f32, i32 or u32"},
           {"texture_storage_2d<rgba8unorm>",
            "texture_storage_2d needs two type parameters, a texel format and an access mode, got 1"},
           {"texture_storage_3d", "texture_storage_3d needs two type parameters, a texel format and an access mode, got 0"},
           {"texture_storage_1d<r32uint, read, write>",
            "texture_storage_1d needs two type parameters, a texel format and an access mode, got 3"},
           {"texture_depth_2d<f32>", "texture_depth_2d takes no type parameters"},
       }) {
    // The parameter checks belong to the type, so a lone variable declaration is enough to trigger
    // them. Too few, too many and unsuitable parameters each give a message naming the texture
    // type.
    SCOPED_TRACE(type);
    EXPECT_THAT(lowerErr("@group(0) @binding(0) var u: " + type + ";"), HasSubstr(message));
  }
}

// Whole shaders from the shared test data, checked for successful lowering and a valid module,
// with no dump to maintain.
TEST(LowerTest, ExampleShadersLowerAndValidate) {
  for (const char* name : {"histogram", "textured_quad"}) {
    SCOPED_TRACE(name);
    const std::string src = readFile(std::string(TESTDATA_DIR) + "/shaders/" + name + ".wgsl");
    // Needed because a wrong path gives empty text, and EmptyModuleHasTheFourScalars shows that
    // empty text lowers successfully.
    ASSERT_FALSE(src.empty());
    EXPECT_TRUE(lowerOk(src));
  }
}

// Truncated sources parse into whatever the parser recovers; lowering must report
// errors, never crash.
TEST(LowerTest, TruncatedShadersNeverCrash) {
  // Cuts each shader at every seventh byte, starting with the empty prefix. The step keeps the
  // number of runs down while the cut still falls at varying places within tokens.
  for (const char* name : {"histogram", "textured_quad"}) {
    const std::string src = readFile(std::string(TESTDATA_DIR) + "/shaders/" + name + ".wgsl");
    for (size_t n = 0; n < src.size(); n += 7) {
      const std::string cut = src.substr(0, n);
      auto tokens = NewLexer(cut).Tokenize();
      if (!tokens) continue;  // cut inside a comment
      // The parse status is deliberately dropped. A partial tree is the input under test, so this
      // cannot go through parse(), which would record a failure for it.
      auto [tree, status] = NewParser(std::move(*tokens)).Parse();
      (void)status;
      // Either outcome is accepted. The source passed along is the cut text, not the full one, so
      // that spans and text belong together.
      auto r = LowerWithWarnings(tree, cut);
      if (r) {
        auto problems = ir::Validate((*r)->Module.get());
        // When lowering accepts a partial tree, the validator must still be able to process the
        // module. This checks that it returned a result, not that its list of problems is empty.
        EXPECT_TRUE(problems);
      }
    }
  }
}

// The scalars are registered first and in this order, whether or not a shader uses them. An
// explicit type thus starts at t4 in a dump, and changing the order would renumber the types in
// the golden files.
TEST(LowerTest, EmptyModuleHasTheFourScalars) {
  auto r = lowerOk("");
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::DumpModule(*r->Module),
            "type t0 \"f32\" float4\ntype t1 \"i32\" sint4\ntype t2 \"u32\" uint4\ntype t3 \"bool\" bool1\n");
}

// ---- layout ----

struct LayoutCase {
  // Member declarations as WGSL text, placed between the braces of a struct named S.
  const char* members;
  // Expected byte offsets in declaration order, one for each member.
  std::vector<uint32_t> offsets;
  // Expected size in bytes including the padding at the end. In the rows with a runtime-sized
  // array, one element is counted: u32 at 0 and array<f32> at 4 give a span of 8.
  uint32_t span;
};

// WGSL places a member at the next multiple of its alignment and rounds the struct size up to the
// largest member alignment. For "a: f32, b: vec3<f32>", b moves from 4 to 16 and ends at 28,
// giving a span of 32. In reverse order the f32 fits directly behind the 12 bytes of the vec3,
// giving 16.
TEST(LowerTest, StructLayoutFollowsWgsl) {
  // Attributes enter the same calculation. With @align(32) on b, b starts at 32 and ends at 36,
  // and the struct takes over the alignment of 32, so the span is 64. In the @size(16) row, a
  // occupies 0 to 16, b sits at 16, and c moves from 20 to 24 for its alignment of 8.
  const LayoutCase cases[] = {
      {"a: f32, b: vec3<f32>", {0, 16}, 32},
      {"a: vec3<f32>, b: f32", {0, 12}, 16},
      {"m: mat3x3<f32>, b: f32", {0, 48}, 64},        // columns step by 16
      {"a: array<f32, 4>, b: f32", {0, 16}, 20},      // stride 4, not 16
      {"a: u32, b: array<vec2<f32>>", {0, 8}, 16},    // runtime array at its own alignment
      {"a: u32, b: array<f32>", {0, 4}, 8},
      {"@size(16) a: f32, @align(16) b: f32, c: vec2<u32>", {0, 16, 24}, 32},
      {"a: f32, @align(32) b: f32", {0, 32}, 64},
      {"a: vec2<f32>, b: mat2x2<f32>, c: f32", {0, 8, 24}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto r = lowerOk(std::string("struct S { ") + c.members + " }");
    ASSERT_TRUE(r);
    const auto& s = structNamed(*r->Module, "S");
    // Collecting the offsets first compares them as one list, so a failure prints the whole layout
    // and a wrong member count fails too.
    std::vector<uint32_t> offsets;
    for (const auto& m : s.Members) offsets.push_back(m.Offset);
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(s.Span, c.span);
  }
}

TEST(LowerTest, EntryPointInterfacesKeepTheirBindings) {
  // Structs of one shape but other bindings stay apart, and the stages may give their
  // own resources the same slot.
  auto r = lowerOk(R"(
struct In { @location(0) pos: vec4f, @location(1) uv: vec2f }
struct Out { @builtin(position) pos: vec4f, @location(1) uv: vec2f }
struct Colour0 { @location(0) c: vec4f }
struct Colour1 { @location(1) c: vec4f }
@group(0) @binding(0) var<uniform> offset: vec4f;
@group(0) @binding(0) var<uniform> tint: vec4f;
@vertex fn vs(i: In) -> Out { return Out(i.pos + offset, i.uv); }
@fragment fn fs0(v: Out) -> Colour0 { return Colour0(v.pos * tint); }
@fragment fn fs1(v: Out) -> Colour1 { return Colour1(v.pos); }
)");
  ASSERT_TRUE(r);
  const ir::Module& m = *r->Module;
  // Functions keep their source order, so 0 is vs, 1 is fs0 and 2 is fs1.
  const ir::Function& vs = m.Functions[0];
  // In and Out agree in member names and types and differ only in the binding of pos. Merging
  // them, as is done for equal structs without bindings, would give the vertex input a position
  // built-in or the output a location.
  ASSERT_NE(vs.Arguments[0].Type, vs.Result->Type);
  const auto& out = std::get<ir::StructType>(m.Types[vs.Result->Type.Index()].Inner);
  EXPECT_EQ(out.Members[0].Binding, std::optional<ir::Binding>(ir::BuiltinBinding{ir::BuiltinValue::Position}));
  // Reads the location of the first member of a function's result struct. It throws if the binding
  // has another kind, and it requires both a result and a binding to be present.
  const auto location = [&](const ir::Function& f) {
    const auto& st = std::get<ir::StructType>(m.Types[f.Result->Type.Index()].Inner);
    return std::get<ir::LocationBinding>(*st.Members[0].Binding).Location;
  };
  // Colour0 and Colour1 have the same shape as well. If they shared a type, both fragment stages
  // would write to the same location.
  EXPECT_EQ(location(m.Functions[1]), 0u);
  EXPECT_EQ(location(m.Functions[2]), 1u);

  // One entry point reaching both resources, through a helper, breaks the rule.
  const std::string both = R"(
@group(0) @binding(0) var<uniform> offset: vec4f;
@group(0) @binding(0) var<uniform> tint: vec4f;
fn helper() -> vec4f { return tint; }
@fragment fn fs() -> @location(0) vec4f { return offset + helper(); }
)";
  // The rule applies per entry point and follows calls: fs uses offset itself and tint only
  // through helper. In the passing module above, vs uses one resource and fs0 the other, so the
  // shared slot is allowed.
  auto lowered = LowerWithWarnings(parse(both), both);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().Message(),
            "3:23: global var tint: @group(0) @binding(0) is also the binding of offset, which entry point fs uses too");
}

TEST(LowerTest, ArrayStrideAgreesWithMemberOffsets) {
  // Inner ends at 24 and has alignment 16, so its span and its array stride are 32. In Outer, xs
  // takes 0 to 64, f takes 64 to 76, v is aligned up to 80 and ends at 112, and tail ends at 116,
  // which rounds up to 128.
  auto r = lowerOk(R"(
struct Inner { a: vec3<f32>, b: f32, c: vec2<f32> }
struct Outer { xs: array<Inner, 2>, f: array<f32, 3>, v: array<vec3<f32>, 2>, tail: f32 }
)");
  ASSERT_TRUE(r);
  const ir::Module& m = *r->Module;
  const auto& inner = structNamed(m, "Inner");
  EXPECT_EQ(inner.Span, 32u);
  const auto& outer = structNamed(m, "Outer");
  std::vector<uint32_t> offsets;
  for (const auto& mem : outer.Members) offsets.push_back(mem.Offset);
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 64, 80, 112}));
  EXPECT_EQ(outer.Span, 128u);
  // One stride for each of the three array members: a struct rounded to its alignment, an f32 that
  // stays at 4 outside uniform rules, and a vec3 whose 12 bytes are padded to 16.
  const uint32_t expectedStrides[] = {32, 4, 16};
  for (size_t i = 0; i < 3; ++i) {
    const auto& arr = std::get<ir::ArrayType>(m.Types[outer.Members[i].Type.Index()].Inner);
    EXPECT_EQ(arr.Stride, expectedStrides[i]);
    // The next member must not start inside the array. For f that is 64 + 4 * 3 = 76, below the 80
    // of v. The loop stops at three, so index i + 1 still refers to tail at the end.
    EXPECT_GE(outer.Members[i + 1].Offset, outer.Members[i].Offset + arr.Stride * *arr.Size.Constant);
  }
}

TEST(LowerTest, StructChainsAreLaidOutOnce) {
  // Each struct holds two of the one before: 2^26 struct instances in the last, which
  // a walk over members would visit one by one, for each use of the type.
  std::string src = "struct S0 { a: vec4f }\n";
  // S0 is 16 bytes. In S1 the @align(32) moves b to 32, it ends at 48, and the span becomes 64.
  // From there on each span doubles exactly, since b follows a without a gap.
  for (int i = 1; i <= 26; ++i) src += fmt::format("struct S{} {{ a: S{}, @align(32) b: S{} }}\n", i, i - 1, i - 1);
  src += "@group(0) @binding(0) var<uniform> u: S26;\n@group(0) @binding(1) var<storage> s: array<S26, 1>;\n";
  // Values of the type are checked for parts that cannot be loaded, as the variables
  // are for parts their address space cannot hold.
  src += "fn f() { let c = u; let d = s[0]; }\n";
  // There is no time limit in the code. A walk without shared results shows up as a test that
  // takes extremely long, because the number of visits doubles with every struct.
  auto r = lowerOk(src);
  ASSERT_TRUE(r);
  const ir::StructType& last = structNamed(*r->Module, "S26");
  // S1 spans 2^6 bytes, so Si spans 2^(i+5) and S26 spans 2^31, with its second half at 2^30. One
  // more level would reach 2^32 and no longer fit the 32-bit span, so 26 is the longest chain
  // possible here.
  EXPECT_EQ(last.Members[1].Offset, 1u << 30);
  EXPECT_EQ(last.Span, 1u << 31);
}

TEST(LowerTest, UniformLayoutRulesAreErrors) {
  // Uniform buffers have stricter layout rules than storage buffers. An f32 array has a stride of
  // 4, which is refused here and accepted for the same array in var<storage> at the end of the
  // test.
  EXPECT_THAT(lowerErr("@group(0) @binding(0) var<uniform> u: array<f32, 4>;"),
              HasSubstr("array stride 4 of array<f32, 4> is not a multiple of 16"));
  // S contains one f32, so its own alignment is 4 and it lands at offset 4 behind x. As a nested
  // struct in a uniform buffer it has to start on a multiple of 16.
  EXPECT_THAT(lowerErr("struct S { a: f32 } struct T { x: f32, s: S }\n"
                       "@group(0) @binding(0) var<uniform> u: T;"),
              HasSubstr("member s at offset 4 is not 16-byte aligned"));
  // Here the nested struct itself is placed correctly at 0, but its 4 bytes must count as 16 in a
  // uniform buffer, so the following member may not use the space behind it.
  EXPECT_THAT(lowerErr("struct S { a: f32 } struct T { s: S, b: f32 }\n"
                       "@group(0) @binding(0) var<uniform> u: T;"),
              HasSubstr("member b at offset 4 must start at 16 or later"));
  EXPECT_EQ(lowerErr("@group(0) @binding(0) var<uniform> u: array<vec4<f32>, 4>;"), "<no error>");
  EXPECT_EQ(lowerErr("@group(0) @binding(0) var<storage> s: array<f32, 4>;"), "<no error>");
}

TEST(LowerTest, BufferMembersLieAtTheirTypesAlignment) {
  // An @align below the type's own alignment is refused in every buffer, where the SPIR-V
  // and GLSL layouts could not place the member there; elsewhere the struct has no layout.
  const struct {
    // A complete module, so each row can choose the address space that decides whether the layout
    // rule applies.
    const char* source;
    // Part of the expected message, or the "<no error>" text of lowerErr for rows that must be
    // accepted.
    const char* error;
  } cases[] = {
      {"struct S { a: u32, @align(4) b: vec2<f32> }\n@group(0) @binding(0) var<storage> s: S;",
       "storage buffer: member b at offset 4 is not a multiple of the alignment 8 of vec2<f32>"},
      {"struct S { a: u32, @align(8) b: vec4<f32> }\nstruct T { s: array<S, 2> }\n"
       "@group(0) @binding(0) var<storage, read_write> t: T;",
       "member b at offset 8 is not a multiple of the alignment 16 of vec4<f32>"},
      {"struct S { a: u32, @align(8) b: mat4x3<f32> }\n@group(0) @binding(0) var<uniform> u: S;",
       "uniform buffer: member b at offset 8 is not a multiple of the alignment 16"},
      {"struct S { a: u32, @align(4) b: vec2<f32> }\nvar<private> p: S;", "<no error>"},
      {"struct S { a: u32, @align(16) b: vec2<f32> }\n@group(0) @binding(0) var<storage> s: S;", "<no error>"},
  };
  // In the array row the fault lies in S, which is reached from the buffer through T and an array,
  // so the check has to descend into nested types. The private variable uses the same struct that
  // the first row refuses, and passes.
  for (const auto& c : cases) EXPECT_THAT(lowerErr(c.source), HasSubstr(c.error)) << c.source;
}

TEST(LowerTest, BadLayoutAttributes) {
  // These three are refused in the struct declaration itself, without a variable using the type.
  // The @size(2) is below the 4 bytes an f32 needs.
  EXPECT_THAT(lowerErr("struct S { @align(3) a: f32 }"), HasSubstr("@align(3) is not a power of two"));
  EXPECT_THAT(lowerErr("struct S { @size(2) a: f32 }"), HasSubstr("@size(2) is smaller"));
  EXPECT_THAT(lowerErr("struct S { a: array<f32>, b: f32 }"), HasSubstr("runtime-sized array must be the last member"));
}

// ---- abstract numbers take their type from the context ----

TEST(LowerTest, LiteralsTakeTheirContextsType) {
  // Each line gives an untyped number another source of type: a declared type, the other operand
  // of a compound assignment, an increment, a shift count, a u or f suffix, or a constructor's
  // element type. The two extreme values prove that arithmetic happens before the range check:
  // 2147483648 fits i32 only after the minus, and 1 + 4294967294 becomes one u32 literal.
  auto r = lowerOk(R"(
fn f() -> vec4<f32> {
  var f: f32 = 1;
  f += 1;
  var x: u32 = 1u;
  x++;
  x = x << 2;
  var big = 3000000000u;
  var all = 0xFFFFFFFFu;
  var neg: i32 = -2147483648;
  var folded: u32 = 1 + 4294967294;
  var suffixed = 2.f;
  return vec4<f32>(1, 0, 0, f);
}
)");
  ASSERT_TRUE(r);
  const ir::Function& f = r->Module->Functions[0];
  // Gathered in arena order, which follows the source. The text contains the type as well as the
  // value, so a correct number with the wrong type still fails.
  std::vector<std::string> literals;
  for (const auto& e : f.Expressions) {
    if (const auto* l = std::get_if<ir::Literal>(&e.Kind)) {
      literals.push_back(std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The comparison uses the exact literal type, and kinds not listed become "other",
            // which appears in no expected entry.
            if constexpr (std::is_same_v<T, ir::LiteralF32>) return fmt::format("f32 {}", v.Value);
            else if constexpr (std::is_same_v<T, ir::LiteralU32>) return fmt::format("u32 {}", v.Value);
            else if constexpr (std::is_same_v<T, ir::LiteralI32>) return fmt::format("i32 {}", v.Value);
            else return "other";
          },
          l->Value));
    }
  }
  // Equal literals are not shared: the two zeros of the constructor appear as two entries. The
  // operands 1 and 4294967294 do not appear, because only their folded sum reaches the function.
  EXPECT_THAT(literals, ::testing::ElementsAre("f32 1", "f32 1", "u32 1", "u32 1", "u32 2", "u32 3000000000",
                                               "u32 4294967295", "i32 -2147483648", "u32 4294967295", "f32 2",
                                               "f32 1", "f32 0", "f32 0"));
}

TEST(LowerTest, AbstractVectorsTakeTheirContextsType) {
  // Checked: the type of the last vector built in the last function.
  struct Case {
    // A whole module; its last function must be the one that builds the vector, since the
    // functions before it are not searched.
    const char* src;
    // Expected number of components of the vector found.
    ir::VectorSize size;
    // Expected scalar kind, which is what the surrounding context is supposed to decide.
    ir::ScalarKind kind;
  };
  using K = ir::ScalarKind;
  using V = ir::VectorSize;
  // The contexts are return type, other operand, parameter, assignment target, struct member,
  // built-in argument and neighbouring components. The last two rows have no context, so the
  // defaults apply: integers become i32, and one fractional component such as 2.5 makes the whole
  // vector f32.
  const Case cases[] = {
      {"fn f() -> vec4f { return vec4(0, 0, 0, 1); }", V::Vec4, K::Float},
      {"fn f() -> vec2u { return vec2(1, 1); }", V::Vec2, K::Uint},
      {"fn f(v: vec3f) -> vec3f { return v * vec3(1); }", V::Vec3, K::Float},
      {"fn f(v: vec3u) -> vec3u { return vec3(2) + v; }", V::Vec3, K::Uint},
      {"fn g(p: vec2u) {} fn f() { g(vec2(1, 2)); }", V::Vec2, K::Uint},
      {"fn f() { var v: vec2f; v = vec2(1, 2); }", V::Vec2, K::Float},
      {"struct S { p: vec2u } fn f() -> S { return S(vec2(1, 2)); }", V::Vec2, K::Uint},
      {"fn f() -> vec2u { const c = vec2(3); return c + vec2(1, 2); }", V::Vec2, K::Uint},
      {"const c = vec2(1, 1); fn f() -> vec2f { return c; }", V::Vec2, K::Float},
      {"fn f() -> vec3f { return max(vec3(0), vec3f(1.0)); }", V::Vec3, K::Float},
      {"fn f(x: f32) -> vec4f { return vec4(vec2(1, 2), x, 1); }", V::Vec4, K::Float},
      {"fn f() { let v = vec2(1, 2); }", V::Vec2, K::Sint},
      {"fn f() { let v = vec2(1, 2.5); }", V::Vec2, K::Float},
  };
  for (const Case& c : cases) {
    auto r = lowerOk(c.src);
    ASSERT_TRUE(r) << c.src;
    const ir::Function& f = r->Module->Functions.back();
    // Keeps the last match. Nested constructors are built inside out, so for vec4(vec2(1, 2), x,
    // 1) an inner vec2 would be replaced by the vec4.
    const ir::VectorType* v = nullptr;
    for (const auto& e : f.Expressions) {
      const auto* compose = std::get_if<ir::ExprCompose>(&e.Kind);
      // Composes of other types are skipped. In S(vec2(1, 2)) the struct is composed after the
      // vector, and without this test it would hide the vector.
      const auto* t = compose ? std::get_if<ir::VectorType>(&r->Module->Types[compose->Type.Index()].Inner) : nullptr;
      if (t) v = t;
    }
    // The assertion also guards the dereferences below, for the case that no vector was composed.
    ASSERT_NE(v, nullptr) << c.src;
    EXPECT_EQ(v->Size, c.size) << c.src;
    EXPECT_EQ(v->Scalar.Kind, c.kind) << c.src;
  }
  // Module-scope initialisers take the declared type too.
  auto r = lowerOk("const c = vec2(1, 2); var<private> p: vec2u = c; var<private> q: vec3f = vec3(1);");
  // c is used as vec2u here although it was declared without a type, and vec3(1) spreads its
  // single value over an f32 vector.
  ASSERT_TRUE(r);
  const auto& types = r->Module->Types;
  EXPECT_EQ(std::get<ir::VectorType>(types[r->Module->GlobalVariables[0].Type.Index()].Inner).Scalar.Kind, K::Uint);
  EXPECT_EQ(std::get<ir::VectorType>(types[r->Module->GlobalVariables[1].Type.Index()].Inner).Scalar.Kind, K::Float);
  // The context picks the type but does not permit a lossy conversion: 1.5 is refused for u32
  // rather than truncated. The component count is checked for the inferred vector too.
  EXPECT_THAT(lowerErr("fn f() -> vec2u { return vec2(1.5, 2); }"), HasSubstr("cannot convert floating-point value 1.5 to u32"));
  EXPECT_THAT(lowerErr("fn f() -> vec3f { return vec3(1, 2); }"), HasSubstr("vec3 needs 3 components, got 2"));
}

TEST(LowerTest, ConstIsAbstractLetIsConcrete) {
  // The const k stays untyped, so in x * k it takes u32 from x. The let in the last expectation
  // must choose a type at once, becomes i32, and then no longer matches u32.
  auto r = lowerOk("fn f(x: u32) -> u32 { const k = 2; return x * k; }");
  ASSERT_TRUE(r);
  const ir::Function& f = r->Module->Functions[0];
  // Handle 0 is the argument x and handle 1 is the operand produced for k.
  EXPECT_TRUE(std::holds_alternative<ir::LiteralU32>(literalAt(f, ir::ExpressionHandle(1))));
  EXPECT_THAT(lowerErr("fn f(x: u32) -> u32 { let k = 2; return x * k; }"), HasSubstr("operator * cannot combine u32 and i32"));
}

TEST(LowerTest, MismatchedTypesAreErrors) {
  // Typed values are not converted implicitly at any of these places: operator, assignment,
  // argument, return and initialiser. Each place words its own message, with the found and the
  // expected type.
  EXPECT_THAT(lowerErr("fn f(a: i32, b: u32) -> i32 { return a + b; }"), HasSubstr("operator + cannot combine i32 and u32"));
  EXPECT_THAT(lowerErr("fn f(a: i32) { var b: u32; b = a; }"), HasSubstr("assigned value has type i32, expected u32"));
  EXPECT_THAT(lowerErr("fn g(a: f32) {} fn f(x: i32) { g(x); }"), HasSubstr("argument 1 of g has type i32, expected f32"));
  EXPECT_THAT(lowerErr("fn f(x: i32) -> f32 { return x; }"), HasSubstr("returned value has type i32, expected f32"));
  EXPECT_THAT(lowerErr("fn f(x: i32) { var v: f32 = x; }"), HasSubstr("cannot initialize f32 with a value of type i32"));
  // The shift count has to be u32, so the literal -1 is checked against u32 and not against the
  // type of x.
  EXPECT_THAT(lowerErr("fn f(x: u32) -> u32 { return x << -1; }"), HasSubstr("does not fit in u32"));
  EXPECT_THAT(lowerErr("fn f() { let c = 1; c = 2; }"), HasSubstr("cannot assign"));
}

TEST(LowerTest, InitialisersInLoopsRunEachIteration) {
  // A local's Init applies once, when the function starts. For b that would be wrong: from the
  // second round on it would start with the sum of the previous round and not with 2.
  auto r = lowerOk("fn f() { var a = 1; loop { var b = 2; b += a; if (b > 3) { break; } } }");
  ASSERT_TRUE(r);
  const ir::Function& f = r->Module->Functions[0];
  ASSERT_EQ(f.LocalVars.size(), 2u);
  // a is declared outside the loop and has a constant value, so it keeps its Init and needs no
  // statement.
  EXPECT_TRUE(f.LocalVars[0].Init);
  EXPECT_FALSE(f.LocalVars[1].Init);
  // Because a produced no statement, the loop is the first entry of the body. Inside it, the first
  // statement must be the store that resets b to 2.
  const auto& loop = std::get<ir::StmtLoop>(f.Body[0].Kind);
  EXPECT_TRUE(std::holds_alternative<ir::StmtStore>(loop.Body[0].Kind));
}

TEST(LowerTest, LiteralsThatDoNotFitAreErrors) {
  // The same digits can pass or fail depending on the target: 3000000000 is too large for i32 but
  // is accepted with a u suffix in LiteralsTakeTheirContextsType.
  EXPECT_THAT(lowerErr("fn f() { var a: i32 = 3000000000; }"), HasSubstr("integer value 3000000000 does not fit in i32"));
  // Without a context the number defaults to i32, whose largest value is 2147483647.
  EXPECT_THAT(lowerErr("fn f() { var a = 2147483648; }"), HasSubstr("does not fit in i32"));
  EXPECT_THAT(lowerErr("fn f() { var a = 4294967296u; }"), HasSubstr("literal 4294967296u does not fit in u32"));
  EXPECT_THAT(lowerErr("fn f() { var a: u32 = -1; }"), HasSubstr("integer value -1 does not fit in u32"));
  EXPECT_THAT(lowerErr("fn f() { var a: i32 = 1.5; }"), HasSubstr("cannot convert floating-point value 1.5 to i32"));
  // This number does not fit a 64-bit integer either, so it already fails as an abstract value,
  // before a target type matters.
  EXPECT_THAT(lowerErr("fn f() { var a = 99999999999999999999; }"), HasSubstr("too large"));
}

// Scalars given to a matrix constructor fill it column by column.
TEST(LowerTest, MatrixScalarsFillColumns) {
  // mat2x3 means two columns of three rows. Filled by column, 1 to 6 give (1, 2, 3) and (4, 5, 6),
  // where filling by row would give other groups. The constant and the function take separate
  // routes, one to nested constants and the other to nested composes, so both are tested.
  auto r = lowerOk("const m = mat2x3<f32>(1, 2, 3, 4, 5, 6);\n"
                   "fn f(x: f32) -> mat3x2<f32> { return mat3x2<f32>(x, 2, 3, 4, 5, 6); }");
  ASSERT_TRUE(r);
  const ir::Module& m = *r->Module;
  // Parts are added before the whole, so the finished matrix is the last constant.
  const ir::Constant& mc = m.Constants.back();
  ASSERT_EQ(mc.Name, "m");
  const auto& cols = std::get<ir::CompositeValue>(mc.Value).Components;
  ASSERT_EQ(cols.size(), 2u);
  std::vector<std::vector<uint64_t>> values;
  for (ir::ConstantHandle c : cols) {
    const ir::Constant& col = m.Constants[c.Index()];
    // Each column must have a vector type of its own with three components. A flat list of six
    // scalars would already have failed the size check above.
    EXPECT_EQ(std::get<ir::VectorType>(m.Types[col.Type.Index()].Inner).Size, ir::VectorSize::Vec3);
    values.emplace_back();
    for (ir::ConstantHandle s : std::get<ir::CompositeValue>(col.Value).Components) {
      values.back().push_back(std::get<ir::ScalarValue>(m.Constants[s.Index()].Value).Bits);
    }
  }
  // 1, 2, 3 and 4, 5, 6 as f32 bits.
  EXPECT_EQ(values, (std::vector<std::vector<uint64_t>>{{0x3f800000, 0x40000000, 0x40400000},
                                                         {0x40800000, 0x40a00000, 0x40c00000}}));
  const ir::Function& f = m.Functions[0];
  // The matrix compose comes last, after its three column composes. x makes the value unknown at
  // compile time, so it cannot become a constant.
  const auto& mat = std::get<ir::ExprCompose>(f.Expressions.back().Kind);
  ASSERT_EQ(mat.Components.size(), 3u);
  for (ir::ExpressionHandle c : mat.Components) {
    const auto& col = std::get<ir::ExprCompose>(f.Expressions[c.Index()].Kind);
    EXPECT_EQ(col.Components.size(), 2u);
  }
  // The only non-literal argument comes first, so it must appear as the first component of the
  // first column, which fixes the order of filling.
  const auto& first = std::get<ir::ExprCompose>(f.Expressions[mat.Components[0].Index()].Kind);
  EXPECT_TRUE(std::holds_alternative<ir::ExprFunctionArgument>(f.Expressions[first.Components[0].Index()].Kind));
}

TEST(LowerTest, ConstantsSurviveTheTypeArenaGrowing) {
  // Building these constants registers vec2<f32> and vec3<f32>; with enough types ahead
  // of them, one registration moves the arena while the constant's type is in use.
  for (int ahead = 0; ahead < 40; ++ahead) {
    std::string src;
    // Each struct gets its own member name, since structs of the same shape can share one type and
    // would then not fill the arena.
    for (int i = 0; i < ahead; ++i) src += fmt::format("struct D{} {{ m{}: f32 }}\n", i, i);
    // The vec2 inside vec4f is flattened into the outer constant, so v has four scalar components
    // and not three parts.
    src += "const z = mat2x3f();\nconst v = vec4f(vec2(1.0, 2.0), 3.0, 4.0);\n";
    auto r = lowerOk(src);
    ASSERT_TRUE(r) << ahead;
    const auto& constants = r->Module->Constants;
    const auto& v = std::get<ir::CompositeValue>(constants.back().Value);
    ASSERT_EQ(v.Components.size(), 4u);
    // The last component is the one built after the nested vector's type has been registered, and
    // so it shows whether the target type was still read correctly.
    const auto& last = std::get<ir::ScalarValue>(constants[v.Components[3].Index()].Value);
    EXPECT_EQ(last.Kind, ir::ScalarKind::Float) << ahead;
    EXPECT_EQ(last.Bits, 0x40800000u) << ahead;  // 4.0f
  }
}

TEST(LowerTest, ConstantOverflowIsAnError) {
  // Covers addition, subtraction, multiplication and shifts, for typed and abstract values, at
  // module scope and within functions. 65536u * 65536u is 2^32, one past the u32 range, and 1i <<
  // 31u would change the sign. The last row exceeds even the 64-bit range of abstract integers.
  for (const char* src : {
           "const a = 2147483647i + 1i;",
           "const a: i32 = 2147483647 + 1;",
           "const a = 0u - 1u;",
           "const a = 65536u * 65536u;",
           "const a = -2147483647i - 2i;",
           "const a = 1i << 31u;",
           "fn f() -> i32 { const k = 2147483647i; return k + 1i; }",
           "fn f() -> i32 { return 2147483647i + 1i; }",
           "fn f() { var v = vec2<i32>(2147483647 + 1, 0); }",
           "const a = 9223372036854775807 + 1;",
       }) {
    SCOPED_TRACE(src);
    // Two wordings are allowed because there are two moments of failure. 2147483647i + 1i
    // overflows in the operation, while the untyped 2147483647 + 1 is computed as 2147483648 and
    // fails when it is converted to i32.
    EXPECT_THAT(lowerErr(src), ::testing::ContainsRegex("overflow|does not fit"));
  }
  // Division and remainder by a constant zero have their own messages, including when the zero
  // comes from a named constant.
  EXPECT_THAT(lowerErr("const a = 1 / 0;"), HasSubstr("division by zero in constant expression"));
  EXPECT_THAT(lowerErr("fn f() -> i32 { const z = 0i; return 5i % z; }"), HasSubstr("modulo by zero in constant expression"));
  // The smallest i32 is -2147483648, and dividing it by -1 gives 2147483648, which i32 cannot
  // hold.
  EXPECT_THAT(lowerErr("const a = (-2147483647i - 1i) / -1i;"), HasSubstr("integer overflow"));
  // 3.0e38 * 10.0 is 3.0e39, still a valid abstract float, so declaring a is no error. It fails
  // only when b converts it to f32.
  EXPECT_THAT(lowerErr("const a = 3.0e38 * 10.0; const b: f32 = a;"), HasSubstr("does not fit in f32"));
  // Values known only when the shader runs wrap as WGSL defines.
  EXPECT_TRUE(lowerOk("fn f(x: i32) -> i32 { let k = 2147483647i; return k + 1i + x / 0i; }"));
  // Three shifts at the edge that must pass: 1u << 31u is 2147483648 and fits u32, -1i << 31u is
  // -2147483648 with the sign preserved, and the right shift gives 0x0FFFFFFF.
  EXPECT_TRUE(lowerOk("const s = 1u << 31u; const t = -1i << 31u; const u = 0xFFFFFFFFu >> 4u;"));
}

TEST(LowerTest, AbstractComparisonsFoldToBooleans) {
  // Mixed operands compare as floats, so 2.5 >= 3 is false and 4 == 4.0 is true.
  auto r = lowerOk("const a = 1 < 2; const b = 2.5 >= 3; const c = 4 == 4.0;");
  ASSERT_TRUE(r);
  std::vector<std::pair<ir::ScalarKind, uint64_t>> values;
  // The constant list must hold exactly the three results. The operands are folded away and leave
  // no constants behind.
  for (const auto& c : r->Module->Constants) {
    const auto& v = std::get<ir::ScalarValue>(c.Value);
    values.emplace_back(v.Kind, v.Bits);
  }
  using K = ir::ScalarKind;
  EXPECT_THAT(values, ::testing::ElementsAre(std::pair{K::Bool, 1u}, std::pair{K::Bool, 0u}, std::pair{K::Bool, 1u}));
}

// ---- values, scopes and initialisers ----

TEST(LowerTest, LetKeepsTheValueAtItsDeclaration) {
  // A let of a variable needs a snapshot: returning x after x = 5 would give 5 and not 1. The
  // lowerer makes one by giving the let a local of its own and storing into it where it is
  // declared.
  auto r = lowerOk(R"(
fn f() -> i32 {
  var x = 1;
  let old = x;
  x = 5;
  return old;
}
)");
  ASSERT_TRUE(r);
  const ir::Function& f = r->Module->Functions[0];
  // The returned handle refers to the local variable, so it can be compared directly with the
  // pointers of the two stores.
  const auto& ret = std::get<ir::StmtReturn>(f.Body.back().Kind);
  const auto* var = std::get_if<ir::ExprLocalVariable>(&f.Expressions[ret.Value->Index()].Kind);
  // The returned value is a copy taken before x = 5, not x itself.
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(f.LocalVars[var->Variable].Name, "old");
  // The initial value of x lives in its Init, so statement 0 is the copy into old and statement 1
  // is the assignment to x. Exchanging the two would change the result.
  const auto& copy = std::get<ir::StmtStore>(f.Body[0].Kind);
  EXPECT_EQ(copy.Pointer, *ret.Value);
  const auto& assign = std::get<ir::StmtStore>(f.Body[1].Kind);
  // The assignment must go to another variable than the one returned; otherwise the snapshot would
  // be overwritten.
  EXPECT_NE(assign.Pointer, *ret.Value);
}

TEST(LowerTest, LetOfAPointerAliasesTheVariable) {
  // Traced by hand, v goes from 1 to 2 to 3, snapshot is 3 and x is 1, so f returns 7. That holds
  // only if *p and *q both write to v itself.
  auto r = lowerOk(R"(
fn f() -> f32 {
  var v = 1.0;
  let p = &v;
  *p = 2.0;
  let q = p;
  *q += 1.0;
  let snapshot = *p;
  var s = vec2(1.0, 2.0);
  let x = s.x;
  s.x = 5.0;
  return v + snapshot + x;
}
)");
  ASSERT_TRUE(r);
  const ir::Function& f = r->Module->Functions[0];
  // The position in this list is the variable number that the stores below refer to: v is 0,
  // snapshot 1, s 2 and x 3.
  std::vector<std::string> locals;
  for (const auto& l : f.LocalVars) locals.push_back(l.Name);
  // p and q make no variables of their own; a let of a variable or of part of one
  // keeps the value it had.
  EXPECT_THAT(locals, ::testing::ElementsAre("v", "snapshot", "s", "x"));
  std::vector<uint32_t> stored;
  // Only stores aimed at a whole variable are counted. The assignment s.x = 5.0 writes through a
  // member access, so it does not appear, and the initial values of v and s need no store.
  for (const auto& st : f.Body) {
    if (const auto* store = std::get_if<ir::StmtStore>(&st.Kind)) {
      const auto& k = f.Expressions[store->Pointer.Index()].Kind;
      if (const auto* var = std::get_if<ir::ExprLocalVariable>(&k)) stored.push_back(var->Variable);
    }
  }
  // *p = 2.0 and *q += 1.0 write v; then the copies of v and s.x.
  EXPECT_THAT(stored, ::testing::ElementsAre(0u, 0u, 1u, 3u));
}

TEST(LowerTest, InitialisersThatReadMemoryAreStoredInPlace) {
  // Init is taken when the function starts, so only values that read no variable or
  // pointer may stay there. The chain reaches its argument through 2^60 paths; each
  // expression is looked at once.
  std::string chain = "let a0 = n;\n";
  // Each step adds the previous value to itself, so a60 depends on n through 2^60 paths. An
  // analysis that does not remember visited expressions would not finish.
  for (int i = 1; i <= 60; ++i) chain += fmt::format("  let a{} = a{} + a{};\n", i, i - 1, i - 1);
  auto r = lowerOk(R"(
var<private> g: f32 = 1.0;
fn h(p: ptr<function, f32>) -> f32 {
  *p = 3.0;
  var fromPointer = *p;
  return fromPointer;
}
fn f(n: f32) -> f32 {
  g = 2.0;
  var fromGlobal = g;
  var local = fromGlobal;
  var constant = 4.0;
  var fromArgument = n * 2.0;
  )" + chain + R"(
  var fromChain = a60;
  return fromGlobal + local + constant + fromArgument + fromChain;
}
)");
  ASSERT_TRUE(r);
  // Merges the locals of both functions by name, which works because the names are unique across
  // them. True means that the value stayed in Init, false that it is written by a store.
  std::map<std::string, bool> kept;
  for (const auto& fn : r->Module->Functions) {
    for (const auto& l : fn.LocalVars) kept[l.Name] = l.Init.has_value();
  }
  // std::map iterates in name order, so the expected pairs are sorted alphabetically and not by
  // declaration. The list is complete as well: the names a0 to a60 are absent because these lets
  // read only an argument and need no variable.
  EXPECT_THAT(kept, ::testing::ElementsAre(::testing::Pair("constant", true), ::testing::Pair("fromArgument", true),
                                           ::testing::Pair("fromChain", true), ::testing::Pair("fromGlobal", false),
                                           ::testing::Pair("fromPointer", false), ::testing::Pair("local", false)));
}

TEST(LowerTest, LocalsAreBlockScoped) {
  // The inner x has another type on purpose. If the last assignment were resolved to it, both the
  // variable number and the type of the literal 4 would be wrong.
  auto r = lowerOk(R"(
fn f() -> f32 {
  var x: f32 = 1.0;
  {
    var x: i32 = 2;
    x = 3;
  }
  x = 4;
  return x;
}
)");
  ASSERT_TRUE(r);
  const ir::Function& f = r->Module->Functions[0];
  // Statement 0 is the inner block and statement 1 is x = 4, since the outer declaration keeps its
  // value in Init. Variable 0 is the outer x.
  const auto& store = std::get<ir::StmtStore>(f.Body[1].Kind);
  EXPECT_EQ(std::get<ir::ExprLocalVariable>(f.Expressions[store.Pointer.Index()].Kind).Variable, 0u);
  EXPECT_TRUE(std::holds_alternative<ir::LiteralF32>(literalAt(f, store.Value)));
}

// Built-in calls and vector arithmetic in constants are evaluated as WGSL says, f32
// results rounded to f32, and refused where WGSL makes them a shader-creation error.
TEST(LowerTest, ConstantBuiltinCalls) {
  // Each row pairs declarations that end in a constant c with its scalars in flattened order. Some
  // worked values: extractBits(-16i, 3u, 3u) takes the bits 110 and sign-extends them to -2;
  // insertBits(0u, 5u, 8u, 2u) keeps the low two bits of 5, which are 01, and places them at bit
  // 8, giving 256; vec2h(2049.0, 2051.0) lies halfway between f16 values and goes to the even
  // neighbours 2048 and 2052.
  const std::vector<std::pair<std::string, std::vector<double>>> values = {
      {"const c = sqrt(4.0);", {2}},
      {"const c = max(2, 3);", {3}},
      {"const c = vec3(1.0) * 2.0;", {2, 2, 2}},
      {"const c = length(vec2(3.0, 4.0));", {5}},
      {"const c: f32 = sin(1.0);", {static_cast<float>(std::sin(1.0))}},
      {"const c = vec4(round(2.5), round(3.5), round(-2.5), round(-0.4));", {2, 4, -2, -0.0}},
      {"const c = vec4(floor(-1.5), ceil(1.2), trunc(-1.7), fract(-0.25));", {-2, 2, -1, 0.75}},
      {"const c = vec3(abs(-3), sign(-2.5), clamp(7, 1, 5));", {3, -1, 5}},
      {"const c = abs(-2147483648i);", {-2147483648.0}},
      {"const c = vec4(pow(2.0, 10.0), exp2(3.0), log2(8.0), degrees(radians(90.0)));", {1024, 8, 3, 90}},
      {"const c = vec3(mix(1.0, 3.0, 0.25), step(1.0, 0.5), smoothstep(0.0, 2.0, 1.0));", {1.5, 0, 0.5}},
      {"const c = cross(vec3f(1, 0, 0), vec3f(0, 1, 0));", {0, 0, 1}},
      {"const c = normalize(vec2f(3, 4)) + dot(vec2(1, 2), vec2(3, 4));", {11.6, 11.8}},
      {"const c = select(vec2(1, 2), vec2(3, 4), vec2(true, false));", {3, 2}},
      {"const c = vec4u(countOneBits(255u), firstLeadingBit(256u), reverseBits(1u), firstTrailingBit(0u));",
       {8, 8, 2147483648.0, 4294967295.0}},
      {"const c = vec3i(firstLeadingBit(-1i), firstLeadingBit(-9i), extractBits(-16i, 3u, 3u));", {-1, 3, -2}},
      {"const c = vec2u(extractBits(0xF0u, 4u, 4u), insertBits(0u, 5u, 8u, 2u));", {15, 256}},
      {"const k = vec2f(1, 2); const c = -k * 2.0 + min(k, vec2f(0.5));", {-1.5, -3.5}},
      // Matrices, column by column.
      {"const c = mat2x2f(1, 2, 3, 4) * 2.0;", {2, 4, 6, 8}},
      {"const m = mat2x2f(1, 2, 3, 4); const c = m * m;", {7, 10, 15, 22}},
      {"const m = mat2x3f(1, 2, 3, 4, 5, 6); const c = m * mat2x2f(1, 0, 1, 1);", {1, 2, 3, 5, 7, 9}},
      {"const m = mat2x3f(1, 2, 3, 4, 5, 6); const c = m * vec2f(1, 10);", {41, 52, 63}},
      {"const m = mat2x3f(1, 2, 3, 4, 5, 6); const c = vec3f(1, 0, 1) * m;", {4, 10}},
      {"const m = mat2x3f(1, 2, 3, 4, 5, 6); const c = transpose(m);", {1, 4, 2, 5, 3, 6}},
      {"const c = 3 * -mat2x2(vec2(1.0, 2.0), vec2(3.0, 4.0)) + mat2x2f() - mat2x2f(1, 1, 1, 1);", {-4, -7, -10, -13}},
      {"const c = vec2(determinant(mat2x2f(1, 2, 3, 4)), determinant(mat3x3(2.0, 0, 0, 0, 3, 0, 1, 1, 4)));", {-2, 24}},
      {"const m = mat2x2(0.1, 0.2, 0.3, 0.4); const c: f32 = (m * 10.0)[1].y;", {4}},
      // Elements and members of constants.
      {"const a = array(1, 2, 3); const c = a[1] + a[2u];", {5}},
      {"const a = array<vec2u, 2>(vec2u(1, 2), vec2u(3, 4)); const c = a[1].yx + a[0];", {5, 5}},
      {"struct S { a: f32, b: i32 } const s = S(1.5, 2); const c = vec2f(s.a, f32(s.b));", {1.5, 2}},
      {"struct S { a: array<i32, 2>, b: mat2x2f } const s = S(array(4, 5), mat2x2f(1, 2, 3, 4)); const c = s.b[s.a[0] - 3];",
       {3, 4}},
      {"const c = array(vec3(1, 2, 3), vec3(4, 5, 6))[1].zyx;", {6, 5, 4}},
      {"struct S { a: vec2f } const c = array<vec2f, 1>(vec2f(3, 4))[0].y + S(vec2f(5, 6)).a;", {9, 10}},
      // f16, rounded to nearest with ties to even.
      {"enable f16; const c = 1.5h;", {1.5}},
      {"enable f16; const d: f16 = 2.5; const c = d * 2.0;", {5}},
      {"enable f16; const c = vec2h(1.0, 2.0) * 1.5h + 0.25;", {1.75, 3.25}},
      {"enable f16; const c = f16(1.0009765625f) + 0.00048828125;", {1.001953125}},
      {"enable f16; const c = vec2h(2049.0, 2051.0);", {2048, 2052}},
      // An h literal rounds its exact decimal value, also when its nearest double is a tie.
      {"enable f16; const c = vec3h(1.00048828125h, 1.000488281250000000001h, 1.000488281249999999999h);",
       {1, 1.0009765625, 1}},
      {"enable f16; const c = vec2h(2050.9999999999999999999h, 0.0000000298023223876953125000000001h);", {2050, 0.000000059604644775390625}},
      {"enable f16; const c = mat2x2h(1, 2, 3, 4) * vec2h(1, 1);", {4, 6}},
  };
  for (const auto& [decl, want] : values) {
    // The entry point uses c through a let, so the constant is also lowered as a value in a
    // function and validated there, and not only evaluated at module scope.
    auto r = lowerOk(decl + "\n@compute @workgroup_size(1) fn main() { let x = c; }");
    ASSERT_TRUE(r) << decl;
    const ir::Module& m = *r->Module;
    const ir::Constant* c = nullptr;
    // Parts of a composite are constants of the module as well, so c is searched by name rather
    // than by position.
    for (const auto& k : m.Constants) {
      if (k.Name == "c") c = &k;
    }
    ASSERT_NE(c, nullptr) << decl;
    // The scalars of c, columns of a matrix one after the other, with their widths.
    std::vector<std::pair<ir::ScalarValue, uint8_t>> got;
    // A generic lambda cannot call itself by name, so it receives itself as its first argument.
    // The recursion goes from matrix or array to columns and then to scalars, which produces the
    // column order the table uses.
    const auto flatten = [&](auto&& self, const ir::Constant& k) -> void {
      if (const auto* sv = std::get_if<ir::ScalarValue>(&k.Value)) {
        const auto* t = std::get_if<ir::ScalarType>(&m.Types[k.Type.Index()].Inner);
        // The scalar value holds a kind and bits but no width, so the width comes from the
        // constant's type. It matters for floats, where two bytes means f16 bits and four means
        // f32 bits.
        got.push_back({*sv, t ? t->Width : uint8_t{4}});
      }
      if (const auto* comp = std::get_if<ir::CompositeValue>(&k.Value)) {
        for (auto h : comp->Components) self(self, m.Constants[h.Index()]);
      }
    };
    flatten(flatten, *c);
    // Checked before the element loop, so that indexing is valid and a result with the wrong shape
    // is reported by itself.
    ASSERT_EQ(got.size(), want.size()) << decl;
    for (size_t i = 0; i < want.size(); ++i) {
      double v = 0;
      if (got[i].first.Kind == ir::ScalarKind::Float && got[i].second == 2) {
        // f16: sign, 5 exponent bits, 10 mantissa bits.
        const uint32_t bits = static_cast<uint32_t>(got[i].first.Bits);
        // Decodes the half by hand, with an exponent bias of 15. For 1.5 the bits are 0x3E00:
        // exponent 15 and mantissa 512, so (1024 + 512) * 2^(15 - 25) = 1536 / 1024 = 1.5.
        // Exponent 0 marks subnormals without the implied leading bit; mantissa 1 there is 2^-24,
        // the smallest value in the table.
        const int exponent = static_cast<int>((bits >> 10) & 0x1F);
        const double mantissa = bits & 0x3FF;
        v = (bits & 0x8000 ? -1 : 1) * (exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25));
        // Compared without rounding the expectation, so the table has to contain the exact f16
        // value. This is what makes the rows about ties meaningful.
        EXPECT_EQ(v, want[i]) << decl << " component " << i;
        continue;
      }
      if (got[i].first.Kind == ir::ScalarKind::Float) {
        float f;
        const uint32_t bits = static_cast<uint32_t>(got[i].first.Bits);
        // Copies the bit pattern into a float. A numeric cast would convert the integer value
        // instead.
        std::memcpy(&f, &bits, sizeof f);
        v = f;
      } else if (got[i].first.Kind == ir::ScalarKind::Sint) {
        // Signed values are stored in 64 bits, so the low 32 bits are read back as int32_t to
        // recover the sign.
        v = static_cast<int32_t>(got[i].first.Bits);
      } else {
        v = static_cast<double>(got[i].first.Bits & 0xFFFFFFFFu);
      }
      // Expectations such as 11.6 have no exact binary form. Rounding them to float first makes
      // them comparable with a result that was rounded to f32; integers are compared as they are.
      const double expected = got[i].first.Kind == ir::ScalarKind::Float ? static_cast<float>(want[i]) : want[i];
      EXPECT_EQ(v, expected) << decl << " component " << i;
    }
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"const c = sqrt(-4.0);", "constant expression has no valid value (sqrt gives nan)"},
      {"const c = log(0.0);", "constant expression has no valid value"},
      {"const c = clamp(1, 3, 2);", "clamp with low above high"},
      {"const c = dot(vec2i(65536), vec2i(65536));", "integer overflow in constant expression"},
      {"const c: f32 = exp(100.0);", "does not fit in f32"},
      {"const c = normalize(vec2f());", "constant expression has no valid value"},
      {"const c = extractBits(1u, 4u, 30u);", "offset 4 + count 30 exceeds 32 bits"},
      {"const c = atan2(1.0, 2.0);", "atan2: not evaluated in constant expressions"},
      {"const c = sign(1u);", "sign cannot take u32"},
      {"fn f() { const c = sqrt(-1.0); }", "const 'c' initializer: constant expression has no valid value"},
      {"const a = array(1, 2, 3); const c = a[3];", "index out of bounds in constant expression (index 3 for an array of 3 elements)"},
      {"const a = array<i32, 3>(1, 2, 3); const c = a[-1];", "index out of bounds in constant expression (index -1 for array<i32, 3>)"},
      {"const m = mat2x2f(); const c = m[2];", "index out of bounds in constant expression (index 2 for mat2x2<f32>)"},
      {"const c = (mat2x2f() * 2.0)[2];", "index out of bounds in constant expression (index 2 for mat2x2<f32>)"},
      {"const v = vec3u(1, 2, 3); fn f() { var a: array<f32, v[3]>; }", "index out of bounds in constant expression (index 3 for vec3<u32>)"},
      {"struct S { a: f32 } const s = S(1.0); const c = s.b;", "S has no member \"b\""},
      {"const c = mat2x2f() * mat3x3f();", "operator * cannot combine mat2x2<f32> and mat3x3<f32>"},
      {"const c = array<f32, 2>(1, 2)[2];", "index out of bounds in constant expression (index 2 for array<f32, 2>)"},
      {"const a = array(1, 2); const c = a[1.0];", "index must be i32 or u32, got abstract number"},
      {"const v = vec2f(1, 2); const c = v.xyz;", "swizzle component \"xyz\" out of range for vec2"},
      {"const c = mat2x2f() + 1.0;", "operator + cannot combine mat2x2<f32> and f32"},
      {"const c = mat2x2f() * 2i;", "mismatched types f32 and i32"},
      {"const c = determinant(mat2x3f());", "determinant needs a square matrix"},
      {"const c = abs(mat2x2f());", "abs cannot take a matrix"},
      {"enable f16; const c = 1.0h + 1.0f;", "mismatched types f16 and f32"},
      {"enable f16; const c = vec2h(60000.0) * 2.0;", "does not fit in f16"},
      {"enable f16; const c = f16(70000.0);", "does not fit in f16"},
      {"const c = f16(1.0);", "f16 is only available after 'enable f16;'"},
  };
  // Only the start or the decisive part of each message is matched. The rows separate results that
  // do not exist, such as sqrt(-4.0), from results that are too large for the type: vec2h(60000.0)
  // * 2.0 is 120000, above the f16 maximum of 65504.
  for (const auto& [src, message] : refused) EXPECT_THAT(lowerErr(src), HasSubstr(message)) << src;
}

TEST(LowerTest, ScopeEndsHideInnerNames) {
  // Both a plain block and a for header open a scope, so the loop variable is gone after the loop
  // just as y is after its block.
  EXPECT_THAT(lowerErr("fn f() { { var y = 1; y = 2; } y = 3; }"), HasSubstr("unresolved identifier: y"));
  EXPECT_THAT(lowerErr("fn f() { for (var i = 0; i < 2; i++) {} i = 1; }"), HasSubstr("unresolved identifier: i"));
}

TEST(LowerTest, PrivateInitialisersAreKept) {
  auto r = lowerOk(R"(
var<private> p: f32 = 2.5;
var<private> v = vec2<i32>(3, -4);
var<private> z: vec3<u32>;
)");
  ASSERT_TRUE(r);
  const ir::Module& m = *r->Module;
  // Init holds a handle into the module's constants and is optional, so its presence is asserted
  // before it is followed.
  ASSERT_TRUE(m.GlobalVariables[0].Init);
  const auto& c = m.Constants[m.GlobalVariables[0].Init->Index()];
  // 0x40200000 is 2.5 as f32 bits.
  EXPECT_EQ(std::get<ir::ScalarValue>(c.Value).Bits, 0x40200000u);
  ASSERT_TRUE(m.GlobalVariables[1].Init);
  const auto& comp = std::get<ir::CompositeValue>(m.Constants[m.GlobalVariables[1].Init->Index()].Value);
  ASSERT_EQ(comp.Components.size(), 2u);
  // Negative integers are sign-extended to the full 64 bits of the value, so the comparison uses
  // -4 widened to uint64_t and not 0xFFFFFFFC.
  EXPECT_EQ(std::get<ir::ScalarValue>(m.Constants[comp.Components[1].Index()].Value).Bits, static_cast<uint64_t>(-4));
  // A variable without an initialiser keeps Init empty rather than pointing to a zero constant, so
  // later users of the module can tell the two apart.
  EXPECT_FALSE(m.GlobalVariables[2].Init);
  // The initialiser of a module variable has to be a constant expression, so a name that is not a
  // constant is refused even inside a built-in call.
  EXPECT_THAT(lowerErr("var<private> q: f32 = sin(p);"), HasSubstr("'p' is not a known constant"));
  // Workgroup variables take no initial value from the shader, whatever the value is.
  EXPECT_THAT(lowerErr("var<workgroup> w: f32 = 1.0;"), HasSubstr("only var<private> may have an initializer"));
}

TEST(LowerTest, AddressSpaceIsRequiredAtModuleScope) {
  // The missing space, the misspelt space and the space that exists but does not belong here are
  // told apart. A pointer parameter goes through the same name check.
  EXPECT_THAT(lowerErr("var x: f32;"), HasSubstr("global var x: an address space is required"));
  EXPECT_THAT(lowerErr("var<privat> y: f32;"), HasSubstr("global var y: unknown address space 'privat'"));
  EXPECT_THAT(lowerErr("var<function> y: f32;"), HasSubstr("not allowed at module scope"));
  EXPECT_THAT(lowerErr("fn f(p: ptr<privte, f32>) {}"), HasSubstr("unknown address space 'privte'"));
  // Textures and samplers live in the handle space whatever is written.
  auto r = lowerOk("@group(1) @binding(2) var t: texture_2d<f32>; @group(0) @binding(3) var<storage> s: array<u32>;");
  ASSERT_TRUE(r);
  // The texture is declared without an address space, which is an error for an ordinary variable,
  // as the first expectation shows.
  EXPECT_EQ(r->Module->GlobalVariables[0].Space, ir::AddressSpace::Handle);
  // The pair is group first, then binding. The values 1 and 2 differ so that an exchange would be
  // noticed.
  EXPECT_EQ(r->Module->GlobalVariables[0].Binding, (ir::ResourceBinding{1, 2}));
  EXPECT_EQ(r->Module->GlobalVariables[1].Binding, (ir::ResourceBinding{0, 3}));
}

// ---- bindings and entry points ----

TEST(LowerTest, BuiltinNames) {
  // Names must be the ones WGSL defines; an unknown name is an error instead of an ignored
  // attribute.
  EXPECT_THAT(lowerErr("@fragment fn f(@builtin(frag_coord) p: vec4<f32>) {}"),
              HasSubstr("unknown built-in value 'frag_coord'"));
  auto r = lowerOk(R"(
@fragment
fn f(@builtin(sample_index) i: u32, @builtin(sample_mask) mask: u32) -> @builtin(sample_mask) u32 {
  return mask;
}
)");
  ASSERT_TRUE(r);
  const ir::Function& f = r->Module->Functions[0];
  // sample_mask is valid both as an input and as an output of a fragment function, so the binding
  // is checked on an argument and on the result.
  EXPECT_EQ(f.Arguments[0].Binding, ir::Binding(ir::BuiltinBinding{ir::BuiltinValue::SampleIndex}));
  EXPECT_EQ(f.Arguments[1].Binding, ir::Binding(ir::BuiltinBinding{ir::BuiltinValue::SampleMask}));
  EXPECT_EQ(f.Result->Binding, ir::Binding(ir::BuiltinBinding{ir::BuiltinValue::SampleMask}));
}

TEST(LowerTest, WorkgroupSizeEvaluatesConstants) {
  // The sizes use an untyped constant, a typed one inside an expression, and plain literals. N
  // stays 64 and H * 2u gives 8.
  auto r = lowerOk(R"(
const N = 64;
const H: u32 = 4u;
@compute @workgroup_size(N, H * 2u) fn a() {}
@compute fn b() {}
@compute @workgroup_size(8i, 8) fn c() {}
@vertex fn v() -> @builtin(position) vec4<f32> { return vec4<f32>(); }
)");
  ASSERT_TRUE(r);
  const auto& eps = r->Module->EntryPoints;
  ASSERT_EQ(eps.size(), 4u);
  // Dimensions left out count as 1, so two given values end in {64, 8, 1}, and a compute function
  // without the attribute gets {1, 1, 1}.
  EXPECT_EQ(eps[0].Workgroup, (std::array<uint32_t, 3>{64, 8, 1}));
  EXPECT_EQ(eps[1].Workgroup, (std::array<uint32_t, 3>{1, 1, 1}));
  EXPECT_EQ(eps[2].Workgroup, (std::array<uint32_t, 3>{8, 8, 1}));
  // A stage without workgroups stores zeros, which cannot be confused with a compute size, since a
  // size of 0 is refused below.
  EXPECT_EQ(eps[3].Workgroup, (std::array<uint32_t, 3>{0, 0, 0}));
  EXPECT_THAT(lowerErr("@compute @workgroup_size(M) fn a() {}"), HasSubstr("'M' is not a known constant"));
  EXPECT_THAT(lowerErr("@compute @workgroup_size(0) fn a() {}"), HasSubstr("at least 1"));
}

// ---- calls ----

TEST(LowerTest, AtomicResultHasTheAtomicsScalarType) {
  // The let has no annotation, so its type can come only from the atomic<i32> behind the pointer.
  auto r = lowerOk(R"(
var<workgroup> counter: atomic<i32>;
fn f() -> i32 {
  let old = atomicAdd(&counter, 1);
  return old + 1;
}
)");
  ASSERT_TRUE(r);
  const ir::Function& f = r->Module->Functions[0];
  for (size_t i = 0; i < f.Expressions.size(); ++i) {
    if (std::holds_alternative<ir::ExprAtomicResult>(f.Expressions[i].Kind)) {
      // ExpressionTypes runs parallel to Expressions, so the same index is valid in both. The
      // result's type is stored inline as a value and not as a handle into the type arena, which
      // is why Handle must be empty.
      const ir::TypeResolution& t = f.ExpressionTypes[i];
      ASSERT_FALSE(t.Handle);
      EXPECT_EQ(std::get<ir::ScalarType>(t.Value).Kind, ir::ScalarKind::Sint);
    }
  }
  // The literal added to the result is an i32 too.
  EXPECT_TRUE(std::holds_alternative<ir::LiteralI32>(literalAt(f, ir::ExpressionHandle(static_cast<uint32_t>(f.Expressions.size() - 2)))));
}

TEST(LowerTest, UserFunctionsShadowBuiltins) {
  // The declared max returns its first argument, unlike the built-in, so choosing the wrong one
  // would change the meaning of the shader and not only its form.
  auto r = lowerOk(R"(
fn max(a: i32, b: i32) -> i32 { return a; }
fn f() -> i32 { return max(1, 2); }
)");
  ASSERT_TRUE(r);
  const ir::Function& f = r->Module->Functions[1];
  // A user function becomes a call statement, where a built-in would be a math expression without
  // a statement. Handle 0 is the max declared first.
  ASSERT_TRUE(std::holds_alternative<ir::StmtCall>(f.Body[0].Kind));
  EXPECT_EQ(std::get<ir::StmtCall>(f.Body[0].Kind).Function, ir::FunctionHandle(0));
}

TEST(LowerTest, WrongArgumentCountsAreErrors) {
  // Too few and too many arguments are tested for functions, structs, vectors and several families
  // of built-ins, since each has its own message.
  EXPECT_THAT(lowerErr("fn g(a: i32, b: i32) {} fn f() { g(1); }"), HasSubstr("function g takes 2 argument(s), got 1"));
  EXPECT_THAT(lowerErr("struct S { a: f32, b: f32 } fn f() { let s = S(1.0); }"), HasSubstr("S has 2 members, got 1"));
  EXPECT_THAT(lowerErr("fn f() { let v = vec3<f32>(1.0, 2.0); }"), HasSubstr("vec3<f32> needs 3 components, got 2"));
  EXPECT_THAT(lowerErr("var<workgroup> a: atomic<u32>; fn f() { atomicAdd(&a); }"), HasSubstr("atomic function requires at least 2 arguments"));
  EXPECT_THAT(lowerErr("fn f() { workgroupBarrier(1); }"), HasSubstr("takes no arguments"));
  EXPECT_THAT(lowerErr("fn f() -> f32 { return clamp(1.0, 2.0); }"), HasSubstr("clamp takes 3 argument(s), got 2"));
  EXPECT_THAT(lowerErr("fn f() -> f32 { return abs(1.0, 2.0); }"), HasSubstr("abs takes 1 argument(s), got 2"));
  EXPECT_THAT(lowerErr("fn f() -> f32 { return select(1.0, 2.0); }"), HasSubstr("select() requires exactly 3 arguments, got 2"));
  EXPECT_THAT(lowerErr("fn f(v: vec2<f32>) -> vec2<f32> { return dpdx(v, v); }"), HasSubstr("derivative function requires exactly 1 argument, got 2"));
  EXPECT_THAT(lowerErr("fn f() -> bool { return any(); }"), HasSubstr("relational function requires exactly 1 argument, got 0"));
  // Two typed arguments of different types are not brought to a common type, even though the count
  // is correct.
  EXPECT_THAT(lowerErr("fn f(a: i32, b: u32) -> i32 { return max(a, b); }"), HasSubstr("arguments must have the same scalar type"));
  // 1024 * 1024 * 1024 elements of 4 bytes make 2^32 bytes, one more than 32 bits can express, so
  // the size calculation must report it instead of wrapping to 0.
  EXPECT_THAT(lowerErr("fn f() { var a = array<array<array<f32, 1024>, 1024>, 1024>(); }"), HasSubstr("too large"));
  EXPECT_THAT(lowerErr("fn g() {} fn f() { let x = g(); }"), HasSubstr("does not return a value"));
}

TEST(LowerTest, CompareExchangeGivesTheResultStructure) {
  // The built-in returns a structure, which the lowerer assembles from the old value and a
  // comparison. The source reads it through a let and also directly from a call, so both uses have
  // to work.
  auto r = lowerOk(R"(
var<workgroup> a: atomic<i32>;
fn f() -> bool {
  let r = atomicCompareExchangeWeak(&a, 1, 2);
  return r.exchanged && r.old_value == 1 && atomicCompareExchangeWeak(&a, 3, 4).exchanged;
}
)");
  ASSERT_TRUE(r);
  const ir::Module& m = *r->Module;
  const ir::Function& f = m.Functions[0];
  // The atomic operation is the first statement. It has the form of an exchange, and a present
  // Compare is what marks it as a conditional one.
  const auto& stmt = std::get<ir::StmtAtomic>(f.Body[0].Kind);
  const auto& fun = std::get<ir::AtomicExchange>(stmt.Fun);
  ASSERT_TRUE(fun.Compare);
  // Arguments 2 and 3 of the call are the comparand and the new value. The literals 1 and 2 differ
  // so that a swap would be seen.
  EXPECT_EQ(std::get<ir::LiteralI32>(literalAt(f, *fun.Compare)).Value, 1);
  EXPECT_EQ(std::get<ir::LiteralI32>(literalAt(f, stmt.Value)).Value, 2);
  // The result is old_value and old_value == compare.
  const auto& compose = std::get<ir::ExprCompose>(f.Expressions[stmt.Result->Index() + 2].Kind);
  ASSERT_EQ(compose.Components.size(), 2u);
  // The first member is the atomic result itself, under the same handle, without a second load
  // that could see another thread's write.
  EXPECT_EQ(compose.Components[0], *stmt.Result);
  const auto& eq = std::get<ir::ExprBinary>(f.Expressions[compose.Components[1].Index()].Kind);
  EXPECT_EQ(eq.Op, ir::BinaryOperator::Equal);
  // The comparison reuses the handle of the comparand rather than lowering the argument a second
  // time.
  EXPECT_EQ(eq.Right, *fun.Compare);
  // The members are fixed by name and order, because r.old_value and r.exchanged are resolved
  // through this struct.
  const auto& type = std::get<ir::StructType>(m.Types[compose.Type.Index()].Inner);
  ASSERT_EQ(type.Members.size(), 2u);
  EXPECT_EQ(type.Members[0].Name, "old_value");
  EXPECT_EQ(std::get<ir::ScalarType>(m.Types[type.Members[0].Type.Index()].Inner).Kind, ir::ScalarKind::Sint);
  EXPECT_EQ(type.Members[1].Name, "exchanged");
  EXPECT_THAT(lowerErr("var<workgroup> a: atomic<u32>;\nfn f() { let r = atomicCompareExchangeWeak(&a, 1u); }"),
              HasSubstr("atomicCompareExchangeWeak requires 3 arguments"));
  EXPECT_THAT(lowerErr("var<workgroup> a: atomic<u32>;\nfn f(x: i32) { let r = atomicCompareExchangeWeak(&a, x, 2u); }"),
              HasSubstr("argument 2 of atomicCompareExchangeWeak has type i32, expected u32"));
  EXPECT_THAT(lowerErr("fn f() -> f32 { return nosuch(1.0); }"), HasSubstr("unknown function: nosuch"));
}

// ---- the driver ----

TEST(LowerTest, EveryFailingDeclarationIsReported) {
  // Two unrelated faults in two declarations: an error in the first must not stop the lowering of
  // the second.
  const std::string src = "struct S { a: Missing }\nfn f() { let x = y; }\n";
  Module tree = parse(src);
  auto r = LowerWithWarnings(tree, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "1:1: struct S member a: unknown type: Missing (and 1 more errors)");
  // The combined message shows the first error and the number of others. The single errors, with
  // their own positions, are reached by converting to the list type.
  const SourceErrors* errs = base::As<SourceErrors>(r.error());
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->Len(), 2u);
  EXPECT_EQ(errs->Errors()[1]->Error(), "2:1: function f body: const 'x' initializer: unresolved identifier: y");
  // Each error carries the source it came from, so it can be displayed without the caller keeping
  // the text at hand.
  EXPECT_EQ(errs->Errors()[1]->Source, src);
}

TEST(LowerTest, UnusedVariablesAreWarnings) {
  // Four variables are left without a warning or given one for different reasons: the outer a is
  // untouched and is reported, _b is exempt by its underscore, c counts as used through its
  // assignment, and the inner a does too. The use of the inner a must not be credited to the outer
  // one.
  auto r = lowerOk("fn f() { var a = 1; var _b = 2; var c = 3; c = 4; { var a = 5; a = 6; } }");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_EQ(r->Warnings[0].Message, "unused variable 'a' in function 'f'");
  // "fn f() { " takes nine columns, so column 10 is where the outer declaration starts. It shows
  // that the warning refers to the outer a.
  EXPECT_EQ(r->Warnings[0].Span.Start.Column, 10);
}

TEST(LowerTest, NestingDepthIsLimited) {
  // A tree deeper than any the parser makes, built by hand.
  auto body = std::make_unique<BlockStmt>();
  auto ret = std::make_unique<ReturnStmt>();
  auto leaf = std::make_unique<Literal>();
  leaf->Kind = TokenKind::TokenIntLiteral;
  leaf->Value = "1";
  ExprPtr e = std::move(leaf);
  // Wraps the literal in 5000 negations, each node taking ownership of the one before it. The
  // lowerer must stop by counting levels, before its recursion can use up the stack.
  for (int i = 0; i < 5000; ++i) {
    auto u = std::make_unique<UnaryExpr>();
    u->Op = TokenKind::TokenBang;
    u->Operand = std::move(e);
    e = std::move(u);
  }
  ret->Value = std::move(e);
  body->Statements.push_back(std::move(ret));
  auto fnDecl = std::make_unique<FunctionDecl>();
  fnDecl->Name = "deep";
  fnDecl->Body = std::move(body);
  // The tree has no source text, so the position in the expected message can come only from this
  // span.
  fnDecl->Span.Start = {3, 7, 0};
  auto result = std::make_unique<NamedType>();
  result->Name = "bool";
  fnDecl->ReturnType = std::move(result);
  Module tree;
  tree.Functions.push_back(std::move(fnDecl));
  auto r = LowerWithWarnings(tree, "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("3:7: function deep body: nesting deeper than 512 levels"));
}

TEST(LowerTest, LongChainsAreLoweredInALoop) {
  // 250 terms of one precedence, as deep as the parser allows: lowered in a loop, with
  // abstract terms typed by the concrete ones and abstract runs folded exactly.
  std::string concrete = "1 + 2 + x", abstract = "1";
  // Even steps append " - 1" and odd ones " + x", 125 of each, so literal and typed terms
  // alternate. The abstract chain becomes 1 + 250 = 251.
  for (int i = 0; i < 250; ++i) {
    concrete += i % 2 ? " + x" : " - 1";
    abstract += " + 1";
  }
  const std::string src = fmt::format("fn f(x: u32) -> u32 {{ const k = {}; return {} + k; }}", abstract, concrete);
  auto r = lowerOk(src);
  ASSERT_TRUE(r);
  const ir::Function& f = r->Module->Functions[0];
  size_t binaries = 0;
  std::vector<uint32_t> literals;
  for (const auto& e : f.Expressions) {
    // Adds 0 or 1 for each expression. Literals are read as u32 straight away, so one that took
    // another type would throw here.
    binaries += std::holds_alternative<ir::ExprBinary>(e.Kind);
    if (const auto* l = std::get_if<ir::Literal>(&e.Kind)) literals.push_back(std::get<ir::LiteralU32>(l->Value).Value);
  }
  // The leading 1 + 2 folds to 3. What remains is 3 + x, the 250 appended operations and the final
  // + k, which makes 252.
  EXPECT_EQ(binaries, 252u);
  // One folded 3, the 125 subtracted ones and the folded k make 127 literals, with 3 first and 251
  // last in source order.
  ASSERT_EQ(literals.size(), 127u);
  EXPECT_EQ(literals.front(), 3u);
  EXPECT_EQ(literals.back(), 251u);
  // An overflow at the start of a long chain is still found.
  EXPECT_THAT(lowerErr("fn f(x: i32) -> i32 { return 2147483647i + 1i" + std::string(" + x") + "; }"),
              HasSubstr("integer overflow"));
}

TEST(LowerTest, Tables) {
  // Looks up names directly, without lowering. The pairs chosen are mostly those whose enum name
  // differs from the WGSL spelling, such as outerProduct and Outer.
  EXPECT_EQ(LookupMathFunction("smoothstep"), ir::MathFunction::SmoothStep);
  EXPECT_EQ(LookupMathFunction("outerProduct"), ir::MathFunction::Outer);
  EXPECT_EQ(LookupMathFunction("quantizeToF16"), ir::MathFunction::QuantizeF16);
  EXPECT_EQ(LookupMathFunction("unpack4xU8"), ir::MathFunction::Unpack4xU8);
  // The lookup is case-sensitive, and a name that is not found gives an empty result instead of a
  // default function.
  EXPECT_FALSE(LookupMathFunction("Abs"));
  // A short alias splits into a base name and a scalar name, so vec3h means vec3 of f16. An
  // unknown suffix gives null, as vec3b shows, so callers have to check the pointer.
  const ShortTypeAlias* a = LookupShortTypeAlias("vec3h");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->baseName, "vec3");
  EXPECT_EQ(a->scalarName, "f16");
  a = LookupShortTypeAlias("mat4x3f");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->baseName, "mat4x3");
  EXPECT_EQ(a->scalarName, "f32");
  EXPECT_EQ(LookupShortTypeAlias("vec3b"), nullptr);
  EXPECT_EQ(LookupStorageFormat("rg11b10float"), ir::StorageFormat::Rg11b10Ufloat);
  EXPECT_EQ(LookupStorageFormat("bgra8unorm"), ir::StorageFormat::Bgra8Unorm);
  EXPECT_EQ(LookupStorageFormat("r16float"), ir::StorageFormat::R16Float);
  // Compound assignment tokens map to the binary operator that is applied before the store.
  EXPECT_EQ(LookupAssignOp(TokenKind::TokenPercentEqual), ir::BinaryOperator::Modulo);
  EXPECT_EQ(LookupAssignOp(TokenKind::TokenLessLessEqual), ir::BinaryOperator::ShiftLeft);
  EXPECT_EQ(LookupBuiltin("sample_mask"), ir::BuiltinValue::SampleMask);
}

TEST(LowerTest, TypesDeduplicateAndResolve) {
  auto r = lowerOk(R"(
struct P { a: vec3<f32> }
struct Q { a: vec3<f32> }
@group(0) @binding(0) var s1: sampler;
@group(0) @binding(1) var s2: sampler;
@group(0) @binding(2) var t1: texture_2d<i32>;
@group(0) @binding(3) var t2: texture_2d<f32>;
@group(0) @binding(4) var st: texture_storage_2d_array<rgba8unorm, write>;
@group(0) @binding(5) var d: texture_depth_multisampled_2d;
fn f(a: vec3f, b: vec3<f32>, p: P, q: Q) {}
)");
  ASSERT_TRUE(r);
  const ir::Module& m = *r->Module;
  const ir::Function& f = m.Functions[0];
  EXPECT_EQ(f.Arguments[0].Type, f.Arguments[1].Type);
  // P and Q have the same members and no bindings, so they become one type, and it carries the
  // name of the first declaration. A consequence is that the name Q is not found among the
  // module's types.
  EXPECT_EQ(f.Arguments[2].Type, f.Arguments[3].Type);
  EXPECT_EQ(m.Types[f.Arguments[3].Type.Index()].Name, "P");
  EXPECT_EQ(m.GlobalVariables[0].Type, m.GlobalVariables[1].Type);
  EXPECT_NE(m.GlobalVariables[2].Type, m.GlobalVariables[3].Type);  // i32 and f32 texels
  // The storage texture's name and its two parameters are spread over separate fields: arrayed,
  // class, texel format and access mode.
  const auto& st = std::get<ir::ImageType>(m.Types[m.GlobalVariables[4].Type.Index()].Inner);
  EXPECT_TRUE(st.Arrayed);
  EXPECT_EQ(st.Class, ir::ImageClass::Storage);
  EXPECT_EQ(st.StorageFormat, ir::StorageFormat::Rgba8Unorm);
  EXPECT_EQ(st.StorageAccess, ir::StorageAccess::Write);
  // The depth texture is multisampled as well, which shows that the class and the Multisampled
  // flag are set independently.
  const auto& d = std::get<ir::ImageType>(m.Types[m.GlobalVariables[5].Type.Index()].Inner);
  EXPECT_TRUE(d.Multisampled);
  EXPECT_EQ(d.Class, ir::ImageClass::Depth);
  EXPECT_EQ(d.Dim, ir::ImageDimension::Dim2D);
  EXPECT_THAT(lowerErr("var<private> a: atomic<i32, u32>;"), HasSubstr("atomic type requires exactly one type parameter"));
  EXPECT_THAT(lowerErr("var<private> a: vec5<f32>;"), HasSubstr("unknown type: vec5"));
  // P is declared after its use, yet the message is about its unsuitability as a vector component
  // and not about an unknown name.
  EXPECT_THAT(lowerErr("var<private> a: vec2<P>; struct P { x: f32 }"), HasSubstr("vec2 needs a scalar type parameter, got P"));
}

}  // namespace
}  // namespace qelm::wgsl
