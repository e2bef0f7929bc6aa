/*
 * Checks the compiler from WGSL text to SPIR-V bytes and GLSL text. The first tests pin the
 * defaults, the error prefixes, the agreement of the one-call and stage-by-stage paths, and the
 * texture and sampler pairs. After them a table of small shaders, many built by generator
 * functions, goes through both back ends, where each must be refused with an expected message or
 * give output. That output is written to a temporary directory and judged by spirv-val and
 * glslangValidator. Tests that need these programs check messages and bytes first, so a failure
 * there shows without them.
 */
#include "qelm/compiler.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/process.h"
#include "qelm/glsl/glsl.h"
#include "qelm/ir/sampled_pairs.h"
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

// Pins three of the defaults. Compile takes no options of its own, so a changed default here would
// change what its callers get without any change on their side.
TEST(CompilerTest, DefaultOptions) {
  CompileOptions o = DefaultOptions();
  // The extra parentheses keep the preprocessor from splitting the braced pair at its comma into
  // two macro arguments.
  EXPECT_EQ(o.SPIRVVersion, (spirv::Version{1, 3}));
  EXPECT_FALSE(o.Debug);
  EXPECT_TRUE(o.Validate);
}

// Holds Compile to being a plain shorthand: on the same source it must succeed or fail exactly as
// the long form with the defaults does, and fail with the same words.
TEST(CompilerTest, CompileEqualsCompileWithDefaultOptions) {
  // One source that compiles and two that do not: a function without a name, which the parser
  // refuses, and a module-scope f32 variable with neither an address space nor a binding. The last
  // two are wrapped in string_view so that the braced list has one element type.
  for (std::string_view src : {kShader, std::string_view("fn ("), std::string_view("var x: f32;")}) {
    auto a = Compile(src);
    auto b = CompileWithOptions(src, DefaultOptions());
    // A fatal check, because the next step reads the errors of both results: once the outcomes are
    // known to agree, a failed a means that b holds an error too.
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().Message(), b.error().Message());
    }
  }
}

// Follows one failing source per stage and pins the prefixes each error has gathered on its way
// out. The order matches the pipeline: parser, lexer, lowering, validation, generation.
TEST(CompilerTest, StagePrefixes) {
  auto parse = Compile("fn f( {}");
  ASSERT_FALSE(parse);
  // The prefix appears twice because Parse adds it to the parser's error and CompileWithOptions
  // adds it again to the error of Parse. The expected text stops after "column", which leaves the
  // exact column free.
  EXPECT_THAT(parse.error().Message(), StartsWith("parse error: parse error: parsing failed with 1 error(s): line 1, column"));
  auto comment = Compile("@compute @workgroup_size(1) fn main() {\n} /* /* /*");
  ASSERT_FALSE(comment);
  // A lexer error has its own inner prefix, given by Parse, but still the outer "parse error: ",
  // since CompileWithOptions sees lexing and parsing as one stage.
  EXPECT_EQ(comment.error().Message(), "parse error: tokenization error: line 2, column 3: unterminated block comment");

  // Lowering goes on after its first error, so one source can yield several. The message spells
  // out the first, here the unknown type Nope, and only counts the rest.
  auto lower = Compile("struct S { a: Nope }\nvar x: f32;\n");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Message(),
            "lowering error: 1:1: struct S member a: unknown type: Nope (and 1 more errors)");
  // Looks through the "lowering error: " wrapping for the list itself, which must stay reachable
  // for callers that want more than the first message.
  const auto* errs = base::As<wgsl::SourceErrors>(lower.error());
  ASSERT_NE(errs, nullptr);
  // Two errors in the list agree with the message above: one spelled out and "1 more".
  EXPECT_EQ(errs->Len(), 2u);

  // Two validation problems; only the first is reported.
  const std::string invalid = "@vertex fn v() {}\n@compute @workgroup_size(1) fn v2() {}\n@vertex fn w() {}\n";
  // Both vertex entry points, v and w, lack a return value, while the compute entry point between
  // them needs none. The problem of v comes first in the list and is the one quoted.
  auto validate = Compile(invalid);
  ASSERT_FALSE(validate);
  // "validation failed: " marks a problem found in the module. The other prefix, "validation
  // error: ", is kept for a validator that could not do its work.
  EXPECT_EQ(validate.error().Message(), "validation failed: entry point \"v\" (@vertex): must have a return value");

  // With validation off the lowered module goes straight to the generator, so the refusal below is
  // the generator's own and has to carry its prefix.
  CompileOptions noValidation = DefaultOptions();
  noValidation.Validate = false;
  auto generate = CompileWithOptions(
      "struct P { a: f32, m: mat3x2f }\n@group(0) @binding(0) var<uniform> u: P;\n"
      "@compute @workgroup_size(1) fn main() { _ = u.m[1]; }\n",
      noValidation);
  ASSERT_FALSE(generate);
  // Only the start is compared; the text goes on with the reason, which the table further down
  // checks at greater length for the same kind of matrix.
  EXPECT_THAT(generate.error().Message(),
              StartsWith("SPIR-V generation error: uniform buffer \"u\": mat3x2<f32> cannot be laid out"));
}

// The pairs a module samples together, through helper functions too: a texture and a
// sampler handed down as parameters stand for what each call passes.
TEST(CompilerTest, SampledPairsFollowParameters) {
  // Each resource has its own group and binding, so a wrong pair would show in the numbers. The
  // call twice(sharp, p.x) passes sharp on to lookup with line, and lookup samples its parameters
  // t and s: that makes line at (0, 0) with sharp at (1, 1). The textureLoad of plane uses no
  // sampler and must add no pair.
  constexpr std::string_view kSource = R"(
@group(0) @binding(0) var line: texture_1d<f32>;
@group(0) @binding(1) var plane: texture_2d<f32>;
@group(1) @binding(0) var soft: sampler;
@group(1) @binding(1) var sharp: sampler;
@group(2) @binding(0) var depth: texture_depth_2d;
@group(2) @binding(1) var shadow: sampler_comparison;
fn lookup(t: texture_1d<f32>, s: sampler, x: f32) -> vec4<f32> { return textureSample(t, s, x); }
fn twice(s: sampler, x: f32) -> vec4<f32> { return lookup(line, s, x) + lookup(line, s, -x); }
@fragment fn main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
  let a = twice(sharp, p.x);
  let b = textureSample(plane, soft, p.xy);
  let c = textureSampleCompare(depth, shadow, p.xy, 0.5);
  let d = textureLoad(plane, vec2<i32>(0, 0), 0);
  return a + b + vec4<f32>(c) + d;
}
)";
  // Receives the lowered module, which CompileWithOptions moves here once the SPIR-V is made. The
  // bytes themselves are not looked at, only that there are some.
  ir::Module module;
  ASSERT_TRUE(CompileWithOptions(kSource, DefaultOptions(), &module));
  using D = ir::ImageDimension;
  // Each entry is the texture's group and binding, the sampler's group and binding, and the
  // texture's dimension. A depth texture counts as Dim2D like a colour one, and a comparison
  // sampler pairs like an ordinary one.
  const std::vector<ir::SampledPair> want = {
      {{0, 0}, {1, 1}, D::Dim1D},
      {{0, 1}, {1, 0}, D::Dim2D},
      {{2, 0}, {2, 1}, D::Dim2D},
  };
  // The order of the pairs is left open, but their number is not: lookup is called twice with line
  // and sharp, and a second copy of that pair would make four entries where three are wanted.
  EXPECT_THAT(ir::SampledPairs(module), ::testing::UnorderedElementsAreArray(want));
}

// Calls the stages by hand on one shader, checks what each hands to the next, and ends by
// comparing the bytes with those of the single call.
TEST(CompilerTest, StagesOneByOne) {
  auto tree = Parse(kShader);
  ASSERT_TRUE(tree);
  // The calls are qualified because the stage functions share their names with functions of the
  // namespaces below qelm; here the wrappers of the compiler's own interface are meant.
  auto a = qelm::Lower(*tree);
  auto b = qelm::LowerWithSource(*tree, kShader);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // The source text serves the error messages alone, so lowering with and without it must give the
  // same module. The dumps turn both modules into a comparable form.
  EXPECT_EQ(wgsl::testing::DumpModule(*a), wgsl::testing::DumpModule(*b));
  auto problems = qelm::Validate(&*a);
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty());
  // A null module is an error of the validator itself and not an entry in a problem list, so the
  // result holds no list at all.
  auto nil = qelm::Validate(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "module is nil");
  auto bytes = GenerateSPIRV(*a, spirv::Options{});
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // A SPIR-V module starts with a header of five 32-bit words, which is 20 bytes. The check is
  // fatal since the next ones read the first 8 bytes.
  ASSERT_GE(bytes->size(), 20u);
  EXPECT_EQ(bytes->size() % 4, 0u);
  // The first two header words in little-endian order: the SPIR-V magic number 0x07230203 gives 03
  // 02 23 07, and version 1.3, which is 0x00010300, gives 00 03 01 00.
  EXPECT_EQ((std::vector<uint8_t>(bytes->begin(), bytes->begin() + 8)),
            (std::vector<uint8_t>{0x03, 0x02, 0x23, 0x07, 0x00, 0x03, 0x01, 0x00}));
  // Default spirv::Options must give the same bytes as the options Compile derives from
  // DefaultOptions, and the stages by hand the same as the chain. This also needs generation to be
  // repeatable from run to run.
  EXPECT_EQ(*bytes, *Compile(kShader));
}

// ---------------------------------------------------------------------------------
// What the compiler accepts, both back ends turn into code that the validators accept;
// what it cannot, it refuses with a reason. Each case is one WGSL snippet.

// A compute entry point around a body.
std::string Kernel(std::string_view decls, std::string_view body) {
  return fmt::format("{}\n@compute @workgroup_size(1) fn main() {{\n{}\n}}\n", decls, body);
}

// Builds a switch with the given number of numbered cases and a default clause on top.
// SwitchWith(2) has case 0, case 1 and default. The table uses 1023, the largest accepted count,
// and 1024, the first refused one, so the default clause does not count against the limit.
std::string SwitchWith(int selectors) {
  std::string cases;
  // The selector values 0, 1, 2 and so on are distinct, as WGSL demands of one switch, so that the
  // number of selectors is the one thing that can be refused.
  for (int i = 0; i < selectors; ++i) cases += fmt::format("case {}: {{ x = {}; }}\n", i, i);
  // The selector is a let read from a variable and no constant, and each case writes that
  // variable, so the cases have something to do.
  return Kernel("", fmt::format("var x = 0; let s = x;\nswitch s {{\n{}default: {{}}\n}}", cases));
}

// o[0] = o[1] + o[1] + ... with `terms` terms.
std::string SumOf(int terms) {
  // The first term is placed here, so the loop starts at 1 and adds one term less than asked:
  // SumOf(3) gives o[1] + o[1] + o[1]. Addition groups to the left, which makes every further term
  // one more level of nesting. The terms are read from a buffer, so the sum cannot be worked out
  // as a constant.
  std::string sum = "o[1]";
  for (int i = 1; i < terms; ++i) sum += " + o[1]";
  // The two uses in the table lie on either side of the 256-level limit: 250 terms pass, 100000
  // are refused by the depth check and must not exhaust the stack first.
  return Kernel("@group(0) @binding(0) var<storage, read_write> o: array<u32>;", "o[0] = " + sum + ";");
}

// `statements` sums of 250 terms, each into one variable.
std::string SumsOf250(int statements) {
  // Spreads many additions over separate statements. Each statement alone stays under the nesting
  // limit, as the accepted chain of 250 terms shows, so what grows with the argument is the total
  // number of expressions.
  std::string body = "var x = o[1];\n";
  for (int s = 0; s < statements; ++s) {
    // x itself is the first of the 250 terms, and the inner loop appends the other 249. For 100
    // statements this makes 24900 additions and as many reads of o[1], which together exceed the
    // 32768 expressions allowed to an entry point.
    body += "x = x";
    for (int i = 1; i < 250; ++i) body += " + o[1]";
    body += ";\n";
  }
  // The final store uses x, so the sums lead to a visible result.
  return Kernel("@group(0) @binding(0) var<storage, read_write> o: array<u32>;", body + "o[0] = x;");
}

// f0 ... f<n>, each calling the one before twice: 2^n calls once inlined.
std::string CallsDoubling(int n) {
  // f0 ends the chain with one buffer read. For n = 3 the entry point calls f3 once, that calls f2
  // twice, f1 runs four times and f0 eight times. With n = 30 a source of 31 short functions
  // stands for 1073741824 runs of f0, which is why the limit has to be counted without doing the
  // inlining.
  std::string decls = "@group(0) @binding(0) var<storage, read_write> o: array<u32>;\nfn f0() -> u32 { return o[1]; }\n";
  // The numbered placeholders let the two values be used more than once: {0} is the function's own
  // index and {1}, written twice, is the one before it.
  for (int i = 1; i <= n; ++i) decls += fmt::format("fn f{0}() -> u32 {{ return f{1}() + f{1}(); }}\n", i, i - 1);
  return Kernel(decls, fmt::format("o[0] = f{}();", n));
}

// Structs S0 ... S<depth - 1>, each holding the one before, used by a local variable.
std::string StructsNested(int depth) {
  // S0 holds a plain u32 and counts as one level, so Sk is k + 1 levels deep. StructsNested(127)
  // ends with S126 at the allowed 127 levels; in StructsNested(1000) the first struct over the
  // limit is S127 with 128, the one the expected message names.
  std::string decls = "struct S0 { a: u32 }\n";
  for (int i = 1; i < depth; ++i) decls += fmt::format("struct S{} {{ a: S{} }}\n", i, i - 1);
  // The body names the last struct and the one before it, so depth must be at least 2; a depth of
  // 1 would ask for a struct with a negative number.
  return Kernel(decls, fmt::format("var x: S{};\nx.a = S{}();", depth - 1, depth - 2));
}

// array<array<...<u32, 1>...>, 1> of `depth` levels.
std::string ArrayNested(int depth) {
  // Wraps the type from the inside out: 0 gives u32 itself, 2 gives array<array<u32, 1>, 1>. With
  // one element per level the size stays at 4 bytes, so a refusal can come from the depth and not
  // from the size.
  std::string t = "u32";
  for (int i = 0; i < depth; ++i) t = "array<" + t + ", 1>";
  return t;
}

// A function of `n` u32 parameters, called once.
std::string CallWithParameters(int n) {
  // Parameters and arguments are built side by side so that their counts agree. For n = 3 the
  // function takes p0, p1 and p2 and is called as f(0u, 1u, 2u).
  std::string params, args;
  for (int i = 0; i < n; ++i) {
    // The separator goes before all but the first entry, which avoids a trailing comma.
    params += fmt::format("{}p{}: u32", i ? ", " : "", i);
    args += fmt::format("{}{}u", i ? ", " : "", i);
  }
  // The body adds the first and the last parameter, so both ends of the list are used. n must be
  // at least 1, since p0 and p with index n - 1 have to exist; for n = 1 they are the same
  // parameter.
  return Kernel(fmt::format("fn f({}) -> u32 {{ return p0 + p{}; }}", params, n - 1), fmt::format("_ = f({});", args));
}

// glslangValidator tells the shader stage from the file's extension, so a file with the wrong
// suffix would be checked under the rules of another stage. Anything but a vertex or fragment
// stage is taken as compute.
std::string_view StageSuffix(ir::ShaderStage stage) {
  return stage == ir::ShaderStage::Vertex ? "vert" : stage == ir::ShaderStage::Fragment ? "frag" : "comp";
}

// glslangValidator accepts every one of the GLSL files, in one run.
void ExpectGlslangAccepts(const std::vector<std::string>& files) {
  // The first element is the program, the rest are its arguments. Handing over the whole list
  // starts one process instead of one for each file.
  std::vector<std::string> argv{"glslangValidator"};
  argv.insert(argv.end(), files.begin(), files.end());
  auto r = base::testing::RunProcess(argv);
  // In a helper a fatal check returns from the helper alone; the calling test goes on. The callers
  // therefore make this their last step.
  ASSERT_TRUE(r);
  // One exit code stands for all the files, so the program's output is attached to show which of
  // them it refused and why.
  EXPECT_EQ(r->ExitCode, 0) << r->Stdout << r->Stderr;
}

// Runs each case of the table down two roads that share parsing and lowering: Compile to SPIR-V,
// and glsl::Compile for each entry point at two GLSL versions. The roads are judged apart, so a
// shader can be fine on one and refused on the other. What either accepts is kept as a file for
// the external validators.
TEST(CompilerRulesTest, RefusedWithAReasonOrValidOnBothRoads) {
  struct Case {
    // Shown through SCOPED_TRACE when a check fails. It is no part of a file name, so it may hold
    // spaces and signs such as "*".
    std::string name;
    // The whole module, often made by Kernel. Positions in an expected message count lines and
    // columns from the start of this text.
    std::string source;
    // Otherwise a part of the expected message: it is searched for as a substring, so stage
    // prefixes and positions can be left out or, where they matter, written down.
    std::string spirvError;  // empty: SPIR-V 1.3 that spirv-val accepts
    // Independent of spirvError. A two-row matrix in a uniform buffer fills only spirvError, a
    // binding number of 16 fills only this one.
    std::string glslError;   // empty: GLSL that glslangValidator accepts, for every entry point
  };
  // Makes a case that both roads turn down for the same reason. The messages are not identical, as
  // Compile adds prefixes such as "lowering error: " that the stages called one by one do not, but
  // the reason inside them is.
  auto refused = [](std::string name, std::string source, std::string error) {
    // The error goes into two fields and is copied for both, while the name and the source are
    // each used once and can be moved.
    return Case{std::move(name), std::move(source), error, error};
  };
  // Kept outside the table because one case uses it twice, to declare a variable and then to
  // assign to it.
  const std::string longName(1025, 'n');
  // Limits come with a case on each side where both are cheap: 1023 and 1024 selectors, 127 and
  // 128 levels, 255 and 2000 parameters, offsets -8 and 7 against 8. Other pairs show where a rule
  // ends: tbl[1] + 1u is 2 + 1 = 3 and is refused as an index of a three-element array, while the
  // same sum put in a let first is accepted, since a let is no constant expression. A case should
  // break one rule only, or its message may come from another.
  const std::vector<Case> cases = {
      // Operand and overload rules.
      refused("not of f32", Kernel("", "var v = 1.0; let b = !v;"), "operator ! cannot take f32"),
      refused("mat2x2 * vec3", Kernel("", "let m = mat2x2f(); let r = m * vec3f();"),
              "operator * cannot combine mat2x2<f32> and vec3<f32>"),
      refused("vec4 * vec3", Kernel("", "let a = vec4f(); let r = a * vec3f();"),
              "operator * cannot combine vec4<f32> and vec3<f32>"),
      refused("integer if", Kernel("", "var v = 1; if v { v = 2; }"), "if condition must be bool, got i32"),
      refused("integer select", Kernel("", "var v = 1; let r = select(1.0, 2.0, v);"), "select condition must be bool"),
      refused("f32 index", Kernel("", "var a = array<f32, 4>(); var v = 1.0; let r = a[v];"),
              "index must be i32 or u32, got f32"),
      refused("pow of vector and scalar", Kernel("", "var v = vec3f(); let r = pow(v, 2.0f);"),
              "argument 2 of this call cannot be f32"),
      refused("cube sampled with vec2", Kernel("@group(0) @binding(0) var t: texture_cube<f32>;\n"
                                               "@group(0) @binding(1) var s: sampler;",
                                               "let r = textureSampleLevel(t, s, vec2f(), 0.0);"),
              "coordinates of a cube texture must be vec3<f32>, got vec2<f32>"),
      refused("gather of a 1d texture", Kernel("@group(0) @binding(0) var t: texture_1d<f32>;\n"
                                               "@group(0) @binding(1) var s: sampler;",
                                               "let r = textureGather(0, t, s, 0.5);"),
              "textureGather needs a 2d or cube texture, got texture_1d<f32>"),
      // Every sampling, gathering and query function on the cube shapes, which take no
      // offsets; and the 1d and 3d storage textures, read and written.
      {"cube and storage forms",
       "@group(0) @binding(0) var tc: texture_cube<f32>;\n@group(0) @binding(1) var s: sampler;\n"
       "@group(0) @binding(2) var tca: texture_cube_array<f32>;\n@group(0) @binding(3) var dc: texture_depth_cube;\n"
       "@group(0) @binding(4) var dca: texture_depth_cube_array;\n@group(0) @binding(5) var c: sampler_comparison;\n"
       "@group(0) @binding(6) var uc: texture_cube<u32>;\n"
       "@group(0) @binding(7) var s1: texture_storage_1d<r32float, read_write>;\n"
       "@group(0) @binding(8) var s3: texture_storage_3d<r32uint, read_write>;\n"
       "@fragment fn main(@builtin(position) p: vec4f) -> @location(0) vec4f {\n"
       "  var r = textureSample(tc, s, p.xyz) + textureSample(tca, s, p.xyz, 1) + textureSampleBias(tc, s, p.xyz, 0.5)"
       " + textureSampleBias(tca, s, p.xyz, 2u, -0.5);\n"
       "  r += textureSampleLevel(tc, s, p.xyz, 1.0) + textureSampleLevel(tca, s, p.xyz, 1, 2.0)"
       " + textureSampleGrad(tc, s, p.xyz, vec3f(0.1), vec3f(0.2)) + textureSampleGrad(tca, s, p.xyz, 1, vec3f(), vec3f());\n"
       "  var f = textureSample(dc, s, p.xyz) + textureSample(dca, s, p.xyz, 1) + textureSampleLevel(dc, s, p.xyz, 1)"
       " + textureSampleLevel(dca, s, p.xyz, 1, 0u);\n"
       "  f += textureSampleCompare(dc, c, p.xyz, 0.5) + textureSampleCompare(dca, c, p.xyz, 1, 0.5)"
       " + textureSampleCompareLevel(dc, c, p.xyz, 0.5);\n"
       "  r += textureGather(0, tc, s, p.xyz) + textureGather(3, tca, s, p.xyz, 1) + textureGather(dc, s, p.xyz)"
       " + textureGather(dca, s, p.xyz, 1) + vec4f(textureGather(1, uc, s, p.xyz));\n"
       "  r += textureGatherCompare(dc, c, p.xyz, 0.5) + textureGatherCompare(dca, c, p.xyz, 1, 0.5);\n"
       "  let q = textureDimensions(tc, 1) + textureDimensions(dca) + vec2u(textureNumLevels(tca) + textureNumLevels(dc))"
       " + vec2u(textureNumLayers(tca) + textureNumLayers(dca));\n"
       "  textureStore(s1, i32(p.x), textureLoad(s1, 0) + vec4f(f));\n"
       "  textureStore(s3, vec3u(1u), textureLoad(s3, vec3i(2)) + vec4u(textureDimensions(s3), textureDimensions(s1)));\n"
       "  return r + vec4f(vec2f(q), 0.0, 0.0);\n}\n",
       "", ""},
      // Constant texel offsets on every sampling function and texture that takes one,
      // written as literals, named constants (abstract or not) and arithmetic.
      {"texel offsets",
       "@group(0) @binding(0) var t: texture_2d<f32>;\n@group(0) @binding(1) var s: sampler;\n"
       "@group(0) @binding(2) var ta: texture_2d_array<f32>;\n@group(0) @binding(3) var t3: texture_3d<f32>;\n"
       "@group(0) @binding(4) var d: texture_depth_2d;\n@group(0) @binding(5) var da: texture_depth_2d_array;\n"
       "@group(0) @binding(6) var c: sampler_comparison;\nconst o2 = vec2i(1, -2);\nconst ab = vec2(3, -8);\n"
       "const k3 = vec3i(1, 2, 3);\nconst ks = -4i;\n"
       "@fragment fn main(@builtin(position) p: vec4f) -> @location(0) vec4f {\n"
       "  const lo = vec2i(3, 3);\n"
       "  var r = textureSample(t, s, p.xy, vec2i(-1, 7)) + textureSample(ta, s, p.xy, 1, o2) + textureSample(t3, s, p.xyz, vec3i(1, 2, 3));\n"
       "  r += textureSampleBias(t, s, p.xy, 0.5, lo) + textureSampleBias(ta, s, p.xy, 1u, 0.5, ab) + textureSampleBias(t3, s, p.xyz, 0.5, vec3(1));\n"
       "  r += textureSampleLevel(t, s, p.xy, 1.0, vec2(1, 2)) + textureSampleLevel(ta, s, p.xy, 2, 1.0, -vec2i(1, 2))"
       " + textureSampleLevel(t3, s, p.xyz, 1.0, vec3i(1) * 2);\n"
       "  r += textureSampleGrad(t, s, p.xy, vec2f(), vec2f(), o2) + textureSampleGrad(ta, s, p.xy, 0, vec2f(), vec2f(), o2)"
       " + textureSampleGrad(t3, s, p.xyz, vec3f(), vec3f(), vec3i(-8));\n"
       "  var f = textureSample(d, s, p.xy, o2) + textureSample(da, s, p.xy, 1, o2) + textureSampleLevel(d, s, p.xy, 0, o2)"
       " + textureSampleLevel(da, s, p.xy, 1, 0, o2);\n"
       "  f += textureSampleCompare(d, c, p.xy, 0.5, o2) + textureSampleCompare(da, c, p.xy, 1, 0.5, o2);\n"
       "  f += textureSampleCompareLevel(d, c, p.xy, 0.5, o2) + textureSampleCompareLevel(da, c, p.xy, 1, 0.5, o2);\n"
       "  r += textureGather(1, t, s, p.xy, o2) + textureGather(2, ta, s, p.xy, 1, o2) + textureGather(d, s, p.xy, o2)"
       " + textureGather(da, s, p.xy, 0, o2);\n"
       "  r += textureGatherCompare(d, c, p.xy, 0.5, o2) + textureGatherCompare(da, c, p.xy, 1, 0.5, o2);\n"
       "  r += textureSampleLevel(t, s, p.xy, 0.0, k3.zx) + textureSampleLevel(t, s, p.xy, 0.0, vec2i(ks, k3.y) - k3.xx)"
       " + textureSampleLevel(t, s, p.xy, 0.0, vec2i(ks));\n"
       "  return r + vec4f(f);\n}\n",
       "", ""},
      refused("texel offset from a let", Kernel("@group(0) @binding(0) var t: texture_2d<f32>;\n@group(0) @binding(1) var s: sampler;",
                                                "let o = vec2i(1);\nlet r = textureSampleLevel(t, s, vec2f(), 0.0, o);"),
              "the offset of textureSampleLevel must be a constant expression"),
      refused("texel offset out of range", Kernel("@group(0) @binding(0) var t: texture_2d<f32>;\n@group(0) @binding(1) var s: sampler;",
                                                  "let r = textureSampleLevel(t, s, vec2f(), 0.0, vec2i(0, 8));"),
              "the offset of textureSampleLevel has a component of 8, outside [-8, 7]"),
      refused("texel offset on a cube texture", Kernel("@group(0) @binding(0) var t: texture_cube<f32>;\n@group(0) @binding(1) var s: sampler;",
                                                       "let r = textureSampleLevel(t, s, vec3f(1.0), 0.0, vec3i());"),
              "textureSampleLevel takes 4 argument(s) for this texture, got 5"),
      refused("mix of a vector with scalars", Kernel("", "var v = vec4f(); var s = 1.0; let r = mix(v, s, s);"),
              "argument 2 of this call cannot be f32"),
      refused("refract of a vector and a scalar", Kernel("", "var v = vec3f(); var s = 1.0; let r = refract(v, s, s);"),
              "argument 2 of this call cannot be f32"),
      refused("ldexp with a float exponent", Kernel("", "var v = vec4f(); let r = ldexp(v, v);"),
              "argument 2 of this call cannot be vec4<f32>"),
      refused("ldexp with a u32 exponent", Kernel("", "var v = 1.0; var e = 2u; let r = ldexp(v, e);"),
              "argument 2 of this call cannot be u32"),
      refused("local_invocation_id as u32",
              "@compute @workgroup_size(1) fn main(@builtin(local_invocation_id) id: u32) {}",
              "parameter id: built-in value of type u32 must be vec3<u32>"),
      refused("pack of a vec3", Kernel("", "var v = vec3f(); let r = pack4x8unorm(v);"),
              "argument 1 of this call cannot be vec3<f32>"),
      refused("all of an f32", Kernel("", "var v = 1.0; let r = all(v);"), "this call cannot take f32"),
      refused("swizzle of two sets", Kernel("", "var v = vec4f(); let r = v.xgba;"), "swizzle \"xgba\" mixes the xyzw and rgba sets"),
      refused("swizzle with stpq", Kernel("", "var v = vec4f(); let r = v.st;"), "invalid swizzle component \"st\""),
      refused("sign of a u32", Kernel("", "var v = vec2u(); let r = sign(v);"), "argument 1 of this call cannot be vec2<u32>"),
      // A bitcast keeps every bit: as many components of the same width, none boolean.
      refused("bitcast to more components", Kernel("", "var v = vec2u(); let r = bitcast<vec3f>(v);"),
              "bitcast cannot turn vec2<u32> into vec3<f32>"),
      refused("bitcast of a vector to a scalar", Kernel("", "var v = vec2u(); let r = bitcast<f32>(v);"),
              "bitcast cannot turn vec2<u32> into f32"),
      refused("bitcast of a bool", Kernel("", "var v = true; let r = bitcast<u32>(v);"), "bitcast cannot turn bool into u32"),
      refused("derivative in a compute shader", Kernel("", "var v = 1.0; let r = dpdx(v);"),
              "only allowed in a fragment shader"),
      refused("vertex_index in a fragment shader",
              "@fragment fn main(@builtin(vertex_index) i: u32) -> @location(0) vec4f { return vec4f(); }",
              "parameter i: this built-in value is not an input of this stage"),
      // Interpolation: every type and sampling on both ends of the interface, and the
      // places and types that take none.
      {"interpolation of every kind",
       "struct V {\n  @builtin(position) pos: vec4f,\n  @location(0) @interpolate(flat) a: f32,\n"
       "  @location(1) @interpolate(linear) b: vec2f,\n  @location(2) @interpolate(perspective, centroid) c: f32,\n"
       "  @location(3) @interpolate(linear, sample) d: vec4f,\n  @location(4) @interpolate(flat, either) e: vec3u,\n"
       "  @location(5) @interpolate(linear, centroid) f: f32,\n  @location(6) @interpolate(flat, first) g: i32,\n}\n"
       "@vertex fn vs(@location(0) k: vec2f, @location(1) n: u32) -> V {\n"
       "  var v: V;\n  v.pos = vec4f(k, f32(n), 1.0);\n  return v;\n}\n"
       "@fragment fn fs(v: V, @location(7) @interpolate(perspective, sample) x: f32) -> @location(0) vec4f {\n"
       "  return vec4f(v.a + v.b.x + v.c + v.d.x + f32(v.e.x) + v.f + f32(v.g) + x);\n}\n",
       "", ""},
      refused("@interpolate on a built-in",
              "@fragment fn main(@builtin(position) @interpolate(flat) p: vec4f) -> @location(0) vec4f { return p; }",
              "@interpolate applies only to a value with @location"),
      refused("@interpolate twice",
              "@fragment fn main(@location(0) @interpolate(flat) @interpolate(linear) x: f32) -> @location(0) vec4f { return vec4f(x); }",
              "@interpolate is given more than once"),
      refused("flat with center sampling",
              "@fragment fn main(@location(0) @interpolate(flat, center) x: f32) -> @location(0) vec4f { return vec4f(x); }",
              "'center' is no interpolation sampling of @interpolate(flat)"),
      refused("perspective with first sampling",
              "@fragment fn main(@location(0) @interpolate(perspective, first) x: f32) -> @location(0) vec4f { return vec4f(x); }",
              "'first' is no interpolation sampling of @interpolate(perspective)"),
      refused("integer fragment input interpolated",
              "@fragment fn main(@location(0) @interpolate(linear) x: vec2i) -> @location(0) vec4f { return vec4f(f32(x.x)); }",
              "an integer @location input of the fragment stage must be @interpolate(flat)"),
      refused("integer vertex input interpolated",
              "@vertex fn main(@location(0) @interpolate(perspective) x: u32) -> @builtin(position) vec4f { return vec4f(f32(x)); }",
              "an integer @location cannot be interpolated: its @interpolate must be flat"),
      refused("@interpolate on a module-scope variable", Kernel("@group(0) @binding(0) @interpolate(flat) var<uniform> u: f32;", "_ = u;"),
              "@interpolate applies only to entry-point inputs and outputs and struct members, not to a module-scope variable"),
      refused("@location on a parameter of a helper", Kernel("fn f(@location(0) @interpolate(flat) x: f32) -> f32 { return x; }", "_ = f(1.0);"),
              "@location applies only to entry-point inputs and outputs and struct members, not to a parameter of a function"),
      refused("matrix column out of range", Kernel("", "var m = mat3x3f(); let r = m[3];"),
              "index 3 is out of bounds for mat3x3<f32>"),
      refused("vector component out of range", Kernel("", "var v = vec3f(); let r = v[3];"),
              "index 3 is out of bounds for vec3<f32>"),
      refused("recursion", Kernel("fn f(x: i32) -> i32 { return f(x); }", "_ = f(1);"),
              "function f is recursive"),
      // Any constant expression sizes an array; a ">" in it goes in parentheses, as the first
      // ">" at the depth of the list's "<" closes the list.
      {"array sizes that are expressions",
       Kernel("const N = 4u;\nconst K = 3;\nvar<private> a: array<f32, N - 2u>;\nvar<private> b: array<i32, 2 * K>;\n"
              "var<private> c: array<u32, (N)>;\nalias D = array<vec2<u32>, (N >> 1u) + u32(K > 2)>;",
              "a[1] = 1.0; b[5] = 1; c[3] = 1u; var d: D; d[2].y = 1u;"),
       "", ""},
      refused("array size of an expression, indexed past it", Kernel("const K = 3;\nvar<private> b: array<i32, 2 * K>;", "b[6] = 1;"),
              "index 6 is out of bounds for array<i32, 6>"),
      refused("comparison closing an array's template list", Kernel("const K = 3;", "var a: array<i32, K > 2>;"),
              "unexpected token ; in expression"),
      refused("comparisons read as a template list", Kernel("const K = 3;", "var a = K < 2 > (1);"), "'K' takes no template list"),
      // Built-in calls and vector arithmetic in constant expressions are evaluated when the
      // shader is made, and what WGSL makes an error there is refused.
      {"constant built-in calls",
       Kernel("const q = sqrt(4.0);\nconst m = max(2, 3);\nconst v = vec3(1.0) * 2.0;\nconst l = length(vec2(3.0, 4.0));\n"
              "@group(0) @binding(0) var<storage, read_write> o: array<f32>;",
              "var a: array<f32, u32(l)>; a[4] = q + f32(m) + v.y;\nconst w = normalize(v) * clamp(3, 1, 2);\n"
              "o[0] = a[4] + w.x + dot(v, v);"),
       "", ""},
      refused("sqrt of a negative constant", Kernel("const q = sqrt(-4.0);", "_ = q;"),
              "constant expression has no valid value (sqrt gives nan)"),
      refused("clamp of a constant with low above high", Kernel("", "const c = clamp(vec2(1), vec2(3), vec2(2));"),
              "clamp with low above high"),
      // Matrix arithmetic, and elements and members of constants, also as array sizes.
      {"constant matrices, elements and members",
       Kernel("struct S { a: f32, b: i32, c: array<u32, 2> }\nconst m = mat2x2f(1, 2, 3, 4) * 2.0;\nconst n = m * m;\n"
              "const v = m * vec2f(1, 0);\nconst t = transpose(-m) + mat2x2f();\nconst a = array(1, 2, 3);\nconst x = a[1];\n"
              "const s = S(1.0, 2, array(4u, 5u));\nconst y = s.b;\nconst col = m[1];\nconst V = vec3u(1, 2, 3);\n"
              "const d = determinant(n);\nconst w = array(m, n)[1] * col;\nvar<private> p: array<f32, a[2]>;\n"
              "@group(0) @binding(0) var<storage, read_write> o: array<f32>;",
              "var q: array<f32, V.y>;\nvar r: array<i32, s.c[1]>;\nr[4] = x + y;\n"
              "o[0] = n[1].y + v.x + (vec2f(1, 0) * t).y + col.x + p[2] + q[1] + f32(r[4]) + d + w.y + s.a;"),
       "", ""},
      {"function constants' elements and members as array sizes",
       "enable f16;\n" + Kernel("struct S { a: f32, b: array<u32, 2> }",
                                 "const V = vec3u(1, 2, 3);\nconst s = S(1.0, array(2u, 4u));\nconst m = mat2x2f(1, 2, 3, 4);\n"
                                 "const a = array(1, 2, 3);\nconst h = vec2h(1.5, 2.5);\n"
                                 "var q: array<f32, V.y + u32(h.y * 2.0)>;\nvar r: array<f32, s.b[1] + u32(m[1].y) + V[2] + u32(a[2])>;\n"
                                 "q[6] = r[13];"),
       "", ""},
      refused("function constant's index past its end", Kernel("", "const a = array(1, 2, 3);\nvar q: array<f32, a[3]>;"),
              "index out of bounds in constant expression (index 3 for array<i32, 3>)"),
      refused("constant array index past its end", Kernel("const a = array(1, 2, 3);\nconst x = a[3];", "_ = x;"),
              "index out of bounds in constant expression (index 3 for an array of 3 elements)"),
      refused("constant matrix column past its end", Kernel("const m = mat3x2f();", "var q: array<f32, u32(m[3].x)>;"),
              "index out of bounds in constant expression (index 3 for mat3x2<f32>)"),
      refused("array size from a constant vector past its end", Kernel("const V = vec2u(1, 2);", "var q: array<f32, V[2]>;"),
              "index out of bounds in constant expression (index 2 for vec2<u32>)"),
      refused("constant struct without the member", Kernel("struct S { a: f32 }\nconst s = S(1.0);\nconst y = s.b;", "_ = y;"),
              "S has no member \"b\""),
      refused("constant matrices of different shapes", Kernel("const m = mat2x3f() * mat2x3f();", "_ = m;"),
              "operator * cannot combine mat2x3<f32> and mat2x3<f32>"),
      refused("@blend_src without its extension",
              "struct O { @location(0) @blend_src(0) a: vec4f }\n@fragment fn main() -> O { return O(vec4f()); }",
              "@blend_src needs 'enable dual_source_blending;', which is not supported"),
      refused("dual source blending enabled", "enable dual_source_blending;\n@fragment fn main() -> @location(0) vec4f { return vec4f(); }",
              "extension dual_source_blending is not supported"),
      // Limits.
      refused("1024 switch selectors", SwitchWith(1024), "more than 1023 case selectors"),
      {"1023 switch selectors", SwitchWith(1023), "", ""},
      // Sizes past which a driver's compiler would recurse too deep or a validator refuses.
      {"chain of 250 terms", SumOf(250), "", ""},
      refused("chain of 100000 terms", SumOf(100000), "nesting deeper than 256 levels"),
      {"structs nested 127 deep", StructsNested(127), "", ""},
      refused("structs nested 1000 deep", StructsNested(1000),
              "S127 nests composite types 128 deep, more than the 127 levels allowed"),
      refused("arrays nested 128 deep", Kernel("", "var a: " + ArrayNested(128) + ";"),
              "nests composite types 128 deep, more than the 127 levels allowed"),
      {"255 parameters", CallWithParameters(255), "", ""},
      refused("100 sums of 250 terms", SumsOf250(100), "entry point main: more than 32768 expressions once its calls are inlined"),
      refused("calls doubling 30 times", CallsDoubling(30), "entry point main: more than 32768 expressions once its calls are inlined"),
      refused("2000 parameters", CallWithParameters(2000), "function f has 2000 parameters, more than the 255 allowed"),
      refused("workgroup size of 2^31", "@compute @workgroup_size(2147483648) fn main() {}",
              "workgroup_size: value 2147483648 is above 2147483647"),
      refused("location of 2^31", "@fragment fn main() -> @location(2147483648) vec4f { return vec4f(); }",
              "location: value 2147483648 is above 2147483647"),
      refused("binding of 2^31", Kernel("@group(0) @binding(2147483648) var<uniform> u: vec4f;", "_ = u;"),
              "binding: value 2147483648 is above 2147483647"),
      {"1025-character identifier", Kernel("", fmt::format("var {} = 1.0; {} += 1.0;", longName, longName)), "", ""},
      refused("huge private array", Kernel("var<private> a: array<f32, 1000000000>;", "a[0] = 1.0;"),
              "4000000000 bytes exceed the 8192 bytes WGSL allows a variable in the private address space"),
      // GL's flat binding space cannot hold these apart; SPIR-V keeps group and binding.
      {"binding 16 beside group 1",
       Kernel("@group(0) @binding(16) var<uniform> a: vec4f;\n@group(1) @binding(0) var<uniform> b: vec4f;",
              "_ = a; _ = b;"),
       "", "binding 16 is beyond the 16 bindings a group has in GL"},
      {"group 3 binding 999", Kernel("@group(3) @binding(999) var<uniform> a: vec4f;", "_ = a;"), "",
       "binding 999 is beyond the 16 bindings a group has in GL"},
      {"group 4", Kernel("@group(4) @binding(0) var<uniform> a: vec4f;", "_ = a;"), "",
       "group 4 is beyond the 4 bind groups GL offers"},
      // WGSL places the columns of a matCx2 8 bytes apart, Vulkan's and GL's uniform
      // layouts 16: GLSL holds the columns one by one; SPIR-V needs the standard uniform
      // layout (see UniformStandardLayoutGivesTwoRowMatrices).
      {"two-row matrix in a uniform buffer",
       Kernel("struct P { a: f32, m: mat3x2f }\n@group(0) @binding(0) var<uniform> u: P;", "_ = u.m[1];"),
       "uniform buffer \"u\": mat3x2<f32> cannot be laid out as WGSL places it (columns 8 bytes apart) without the "
       "uniformBufferStandardLayout device feature",
       ""},
      {"struct with gaps inside a uniform and a storage buffer",
       Kernel("struct In { a: f32, @align(16) b: f32, @size(20) c: f32 }\nstruct P { x: u32, i: In, m: mat2x2f }\n"
              "@group(0) @binding(0) var<uniform> u: P;\n@group(0) @binding(1) var<storage> s: array<In, 2>;",
              "var p = u.i; p.c += s[1].b; _ = u.m[1];"),
       "uniform buffer \"u\": mat2x2<f32> cannot", ""},
      {"two-row matrix in a storage buffer",
       Kernel("struct P { a: f32, m: mat2x2f }\n@group(0) @binding(0) var<storage, read_write> s: P;",
              "s.m = s.m * 2.0;"),
       "", ""},
      // Attributes.
      refused("texture without binding", Kernel("var t: texture_2d<f32>;", "_ = textureDimensions(t);"),
              "global var t: a resource needs both @group and @binding"),
      refused("unknown attribute", "@frobnicate(3) @compute @workgroup_size(1) fn main() {}",
              "unknown attribute @frobnicate"),
      refused("unbound IO member",
              "struct VOut { @builtin(position) p: vec4f, c: vec4f }\n"
              "@vertex fn main() -> VOut { return VOut(vec4f(), vec4f()); }",
              "result member c has neither @location nor @builtin"),
      {"no entry point", "fn f() -> f32 { return 1.0; }", "the module has no entry point", ""},
      // Valid WGSL that was miscompiled.
      {"shifts under a float conversion",
       Kernel("@group(0) @binding(0) var<storage, read_write> o: array<f32>;",
              "var n = 3u; o[0] = f32(1 << n); o[1] = f32(256 >> n); o[2] = f32(1u << n);"),
       "", ""},
      {"pointer to a runtime-sized array",
       Kernel("struct B { n: u32, v: array<u32> }\n"
              "@group(0) @binding(0) var<storage, read_write> a: array<u32>;\n"
              "@group(0) @binding(1) var<storage, read_write> b: B;",
              "_ = &a; _ = &b; _ = &b.v; a[0] = 1u;"),
       "", ""},
      {"vector shifted by a scalar",
       Kernel("@group(0) @binding(0) var<storage, read_write> o: array<vec4i>;",
              "var a = vec4i(1); var n = 2u; o[0] = (a << n) + (a >> n); o[1] = vec4i(vec4u(3u) << n);"),
       "", ""},
      {"sample mask input",
       "@fragment fn main(@builtin(sample_mask) m: u32) -> @location(0) vec4f { return vec4f(f32(m)); }", "", ""},
      {"whole workgroup arrays",
       Kernel("var<workgroup> a: array<u32, 4>;\nvar<workgroup> b: array<u32, 4>;", "a[1] = 2u; b = a; let c = b;"), "", ""},
      {"arrayLength through a pointer let",
       Kernel("struct B { data: array<u32> }\n@group(0) @binding(0) var<storage, read_write> s: B;",
              "let p = &s.data; s.data[0] = arrayLength(p) + p[1];"),
       "", ""},
      {"integer dot", Kernel("@group(0) @binding(0) var<storage, read_write> o: array<i32>;",
                             "o[0] = dot(vec3i(o[1]), vec3i(2)) + i32(dot(vec2u(1u), vec2u(u32(o[2]))));"),
       "", ""},
      {"short-circuit operands that call",
       Kernel("@group(0) @binding(0) var<storage, read_write> o: array<u32>;\n"
              "fn t() -> bool { o[1] = 1u; return true; }",
              "if (o[0] == 0u && t()) { o[2] = 1u; }\nlet b = o[0] == 1u || t();\nwhile (o[3] < 4u && t()) { o[3]++; }"),
       "", ""},
      // Invalid WGSL, refused with a position before either back end runs.
      refused("pointer to an element", Kernel("fn bump(p: ptr<function, u32>) { *p += 1u; }",
                                              "var a: array<u32, 4>;\nbump(&a[2]);"),
              "4:6: function main body: argument 1 of bump must point to a whole variable, not to a part of one"),
      refused("storage pointer parameter",
              Kernel("@group(0) @binding(0) var<storage, read_write> s: array<u32>;\n"
                     "fn f(p: ptr<storage, array<u32>, read_write>) { (*p)[0] = 1u; }",
                     "f(&s);"),
              "2:1: function f param p: a pointer parameter must point into the function or private address space, not storage"),
      refused("private variable for a function pointer",
              Kernel("var<private> g: u32;\nfn f(p: ptr<function, u32>) { *p = 1u; }", "f(&g);"),
              "4:3: function main body: argument 1 of f points into the private address space, the parameter into the function address space"),
      refused("bool in a storage buffer",
              Kernel("@group(0) @binding(0) var<storage, read_write> s: array<bool>;", "_ = s[0];"),
              "1:23: global var s: bool is not host-shareable, so it cannot be stored in a storage buffer"),
      refused("two outputs on one location",
              "struct O { @location(3) a: vec4f, @location(3) b: vec4f }\n"
              "@fragment fn main() -> O { return O(vec4f(), vec4f()); }",
              "2:11: entry point main: the result member b: @location(3) is already an output of the entry point"),
      refused("scalar stored to a storage texture",
              Kernel("@group(0) @binding(0) var img: texture_storage_2d<rgba8unorm, write>;", "textureStore(img, vec2i(0), 1.0);"),
              "3:1: function main body: the value stored by textureStore must be vec4<f32>, got f32"),
      refused("bools stored to a storage texture",
              Kernel("@group(0) @binding(0) var img: texture_storage_2d<rgba8unorm, write>;",
                     "textureStore(img, vec2i(0), vec4<bool>());"),
              "the value stored by textureStore must be vec4<f32>, got vec4<bool>"),
      refused("float coordinate of a storage texture",
              Kernel("@group(0) @binding(0) var img: texture_storage_2d<rgba8unorm, write>;",
                     "textureStore(img, vec2f(0.5), vec4f());"),
              "the coordinate of textureStore must be vec2<i32 or u32>, got vec2<f32>"),
      refused("bool array index",
              Kernel("@group(0) @binding(0) var t: texture_2d_array<f32>;\n@group(0) @binding(1) var s: sampler;",
                     "let r = textureSampleLevel(t, s, vec2f(), true, 0.0);"),
              "the array index of textureSampleLevel must be i32 or u32, got bool"),
      refused("end of a function without return",
              Kernel("fn f(x: f32) -> f32 { if x > 0.0 { return x; } }", "_ = f(1.0);"),
              "1:1: function f: the end of its body is reachable without returning a f32"),
      refused("missing ]", Kernel("@group(0) @binding(0) var<storage, read_write> o: array<u32>;",
                                  "var pa = array<u32, 2>(); o[0] = pa[1;"),
              "line 3, column 38: expected ], got ;"),
      refused("constructed value called", Kernel("@group(0) @binding(0) var<storage, read_write> o: array<u32>;",
                                                 "o[i32(bool)(5)] = 1u;"),
              "3:3: function main body: a constructed value cannot be called"),
      refused("dereferenced f32", Kernel("", "var x = 1.0;\nlet y = *x;"), "4:9: function main body: const 'y' initializer: * needs a pointer, got f32"),
      refused("address of a value", Kernel("", "var t = 1.0;\nlet p = &bitcast<u32>(t);"),
              "4:9: function main body: const 'p' initializer: & needs a variable or a part of one, not a value"),
      refused("indexed scalar", Kernel("", "var x = 1.0;\nlet y = x[0];"), "4:10: function main body: const 'y' initializer: a value of type f32 cannot be indexed"),
      refused("break outside a loop", Kernel("", "break;"), "3:1: function main body: break outside a loop or switch"),
      refused("continue in a continuing block", Kernel("", "loop {\n  continuing {\n    continue;\n  }\n}"),
              "5:5: function main body: continue inside a continuing block"),
      refused("pointer argument aliasing a global the callee uses",
              Kernel("var<private> g: u32;\nfn f(p: ptr<private, u32>) -> u32 { *p = 5u; return g; }", "_ = f(&g);"),
              "4:5: the call of f passes a pointer to g, which f also uses directly"),
      refused("two pointers to one variable",
              Kernel("fn f(p: ptr<function, u32>, q: ptr<function, u32>) { *p = *q + 1u; }", "var x = 1u;\nf(&x, &x);"),
              "4:1: the call of f passes two pointers to one variable"),
      {"pointer arguments that do not alias",
       Kernel("var<private> g: u32;\nvar<private> h: u32;\nfn f(p: ptr<private, u32>, q: ptr<function, u32>) -> u32 { *p = *q; return h; }",
              "var x = 1u;\n_ = f(&g, &x);"),
       "", ""},
      refused("constant index out of range through a constant table",
              Kernel("const tbl = array<u32, 3>(0u, 2u, 1u);",
                     "var nested = array<u32, 3>(1u, 2u, 3u);\nnested[tbl[1] + 1u] = 0u;"),
              "4:7: function main body: index 3 is out of bounds for array<u32, 3>"),
      {"index from a let of constants", Kernel("const tbl = array<u32, 3>(0u, 2u, 1u);",
                                               "var nested = array<u32, 3>(1u, 2u, 3u);\nlet k = tbl[1] + 1u;\nnested[k] = 0u;"),
       "", ""},
      refused("duplicate members", "struct S { a: f32, a: u32 }\n" + Kernel("", ""),
              "1:1: struct S member a: a member of that name is already declared"),
      // WGSL's rules, each with a module that keeps it and one that breaks it.
      // User-defined stage IO: numeric scalars and vectors, integers flat.
      {"location on f32, vectors and flat integers",
       "struct V { @builtin(position) p: vec4f, @location(0) c: vec3f, @location(1) @interpolate(flat) k: vec2u }\n"
       "@vertex fn vs(@location(0) a: vec2f, @location(1) i: i32) -> V { return V(vec4f(a, 0, 1), vec3f(), vec2u(u32(i))); }\n"
       "@fragment fn fs(in: V) -> @location(0) vec4i { return vec4i(i32(in.k.x)); }",
       "", ""},
      refused("location on bool", "@fragment fn main(@location(0) x: bool) -> @location(0) vec4f { return vec4f(); }",
              "parameter x: @location needs a numeric scalar or vector (f32, i32, u32 or a vector of one), not bool"),
      refused("location on a matrix", "@fragment fn main(@location(0) x: mat2x2f) -> @location(0) vec4f { return vec4f(); }",
              "not mat2x2<f32>"),
      refused("location on an array",
              "@vertex fn main(@location(0) x: array<f32, 2>) -> @builtin(position) vec4f { return vec4f(); }",
              "not array<f32, 2>"),
      refused("location on a struct",
              "struct S { a: f32 }\n@fragment fn main(@location(0) x: S) -> @location(0) vec4f { return vec4f(); }",
              "not S"),
      refused("bool vertex output", "struct O { @builtin(position) p: vec4f, @location(0) b: bool }\n"
                                    "@vertex fn main() -> O { return O(vec4f(), true); }",
              "the result member b: @location needs a numeric scalar or vector"),
      refused("integer fragment input without flat",
              "@fragment fn main(@location(0) x: i32) -> @location(0) vec4f { return vec4f(f32(x)); }",
              "parameter x: an integer @location input of the fragment stage must be @interpolate(flat)"),
      refused("integer vertex output without flat",
              "struct O { @builtin(position) p: vec4f, @location(0) k: u32 }\n"
              "@vertex fn main() -> O { return O(vec4f(), 1u); }",
              "the result member k: an integer @location output of the vertex stage must be @interpolate(flat)"),
      refused("unknown interpolation",
              "@fragment fn main(@location(0) @interpolate(smooth) x: f32) -> @location(0) vec4f { return vec4f(x); }",
              "function main param x: unknown interpolation type 'smooth'"),
      refused("interpolated built-in",
              "@fragment fn main(@builtin(position) @interpolate(flat) p: vec4f) -> @location(0) vec4f { return p; }",
              "function main param p: @interpolate applies only to a value with @location"),
      // Access modes belong to the storage address space; atomics to writable memory.
      {"storage access modes and atomics",
       Kernel("@group(0) @binding(0) var<storage, read_write> a: atomic<u32>;\n"
              "@group(0) @binding(1) var<storage, read> r: array<u32, 4>;\n"
              "@group(0) @binding(2) var<storage> d: array<u32, 4>;\nvar<workgroup> w: atomic<u32>;",
              "atomicAdd(&a, r[0] + d[1]); atomicAdd(&w, 1u);"),
       "", ""},
      refused("access mode in the private address space", Kernel("var<private, read> x: u32;", "_ = x;"),
              "global var x: an access mode is only allowed in the storage address space, not in private"),
      refused("access mode in the uniform address space",
              Kernel("@group(0) @binding(0) var<uniform, read> u: vec4f;", "_ = u;"),
              "an access mode is only allowed in the storage address space, not in uniform"),
      refused("access mode on a function pointer", Kernel("fn f(p: ptr<function, u32, read_write>) {}", ""),
              "function f param p: an access mode is only allowed in the storage address space, not in function"),
      refused("write-only storage", Kernel("@group(0) @binding(0) var<storage, write> s: u32;", "s = 1u;"),
              "the storage address space takes the access mode read or read_write, not 'write'"),
      refused("access mode on a function variable", Kernel("", "var<function, read> x: u32;\n_ = x;"),
              "local var x: an access mode is only allowed in the storage address space, not in function"),
      refused("read_write on a function variable", Kernel("", "var<function, read_write> x = 1u;\nx++;"),
              "local var x: an access mode is only allowed in the storage address space, not in function"),
      refused("private variable in a function", Kernel("", "var<private> x: u32;\n_ = x;"),
              "local var x: a variable in a function is in the function address space, not in private"),
      {"function variable with its address space", Kernel("", "var<function> x: u32;\nx = 2u;"), "", ""},
      // Template lists may end with a comma.
      {"trailing commas in template lists",
       Kernel("@group(0) @binding(0) var<storage,read_write,> s: array<u32, 4,>;\nvar<private,> p: vec2<f32,>;",
              "var f = 1u;\nlet q: ptr<function, u32,> = &f;\ns[1] = u32(p.x) + *q;"),
       "", ""},
      refused("atomic in read-only storage",
              Kernel("@group(0) @binding(0) var<storage, read> a: atomic<u32>;", "_ = atomicLoad(&a);"),
              "global var a: atomic<u32> is only allowed in var<storage, read_write> and var<workgroup>, not in var<storage, read>"),
      refused("atomic in the private address space", Kernel("var<private> a: atomic<u32>;", "_ = atomicLoad(&a);"),
              "not in var<private>"),
      refused("atomic in a function variable", Kernel("", "var a: atomic<u32>;"),
              "local var a: a variable in the function address space cannot hold atomic<u32>"),
      refused("store to read-only storage", Kernel("@group(0) @binding(0) var<storage> s: array<u32, 4>;", "s[1] = 2u;"),
              "cannot assign to a read-only storage buffer: writes need var<storage, read_write>"),
      refused("store through a pointer to read-only storage",
              Kernel("@group(0) @binding(0) var<storage, read> s: array<u32, 4>;", "let p = &s;\n(*p)[1]++;"),
              "cannot assign to a read-only storage buffer"),
      // An entry point is no function to call, on either road.
      {"helper called from two entry points",
       "fn helper() -> vec4f { return vec4f(1.0); }\n"
       "@fragment fn fs() -> @location(0) vec4f { return helper(); }\n"
       "@vertex fn vs() -> @builtin(position) vec4f { return helper(); }",
       "", ""},
      refused("entry point called", "@fragment fn bar() {}\nfn foo() { bar(); }\n@fragment fn main() { foo(); }",
              "2:12: function foo body: bar is an entry point (@fragment), and WGSL does not allow calling an entry point"),
      // A runtime-sized array is reached in its buffer, never loaded whole.
      {"runtime-sized array indexed, measured and pointed to",
       Kernel("struct B { n: u32, v: array<u32> }\n@group(0) @binding(0) var<storage, read_write> b: B;",
              "let p = &b.v;\nb.n = arrayLength(p) + p[0] + b.v[1];"),
       "", ""},
      refused("runtime-sized array loaded by a let",
              Kernel("@group(0) @binding(0) var<storage, read_write> a: array<u32>;", "let x = a;"),
              "const 'x' cannot be a value of type array<u32>: a runtime-sized array (array<u32>) is not constructible"),
      refused("struct with a runtime-sized array loaded",
              Kernel("struct B { n: u32, v: array<u32> }\n@group(0) @binding(0) var<storage, read_write> b: B;", "var x = b;"),
              "local var x cannot be a value of type B"),
      refused("runtime-sized array as a phony value",
              Kernel("@group(0) @binding(0) var<storage, read_write> a: array<u32>;", "_ = a;"),
              "the right side of _ = cannot be a value of type array<u32>"),
      refused("runtime-sized array returned",
              Kernel("@group(0) @binding(0) var<storage, read_write> a: array<u32>;\nfn f() -> array<u32> { return a; }", ""),
              "2:1: function f return type: a function cannot return array<u32>"),
      // What a function returns is a value: nothing that only a pointer reaches or a binding holds.
      refused("pointer returned", Kernel("fn f() -> ptr<function, u32> { var x = 1u; return &x; }", ""),
              "function f return type: a function cannot return ptr<u32>"),
      refused("sampler returned", Kernel("@group(0) @binding(0) var s: sampler;\nfn f() -> sampler { return s; }", ""),
              "function f return type: a function cannot return sampler"),
      // Structures and arrays hold memory: a member or element is never a handle, and a
      // structure has a member.
      refused("texture member", Kernel("struct S { t: texture_2d<f32> }", ""),
              "struct S member t: a structure member cannot be texture_2d<f32>"),
      refused("array of samplers", Kernel("var<private> a: array<sampler, 2>;", ""), "an array element cannot be sampler"),
      refused("two shader stages", "@compute @fragment @workgroup_size(1) fn main() {}",
              "function main has more than one shader stage attribute"),
      refused("structure without members", Kernel("struct S {}", ""), "struct S has no members"),
      refused("texture in an address space", Kernel("@group(0) @binding(0) var<storage> t: texture_2d<f32>;", ""),
              "global var t: a texture or sampler takes no address space, not var<storage>"),
      // A constant's value is known before the shader runs.
      refused("constant from a buffer",
              Kernel("@group(0) @binding(0) var<storage, read_write> a: array<u32>;", "const k = a[0];\na[1] = k;"),
              "const 'k' initializer: not a constant expression"),
      refused("constant from a function", Kernel("fn f() -> u32 { return 1u; }", "const k = f();"),
              "const 'k' initializer: not a constant expression"),
      refused("runtime-sized array in the workgroup address space", Kernel("var<workgroup> a: array<u32>;", "a[0] = 1u;"),
              "global var a: a runtime-sized array (array<u32>) is only allowed in the storage address space"),
      // A constant expression has one rule wherever it stands.
      {"shifts below the bit width",
       Kernel("@group(0) @binding(0) var<storage, read_write> o: array<u32, 4>;",
              "const a = 1u << 31u;\nconst b = -1i << 31u;\nvar x = o[0];\nlet n = 33u;\n"
              "o[1] = a + (x << 31u) + (x >> n) + bitcast<u32>(b) + (vec2u(x) << vec2u(1u, 31u)).y;"),
       "", ""},
      refused("function-scope constant shift at the bit width", Kernel("", "const r = 0u << 32u;"),
              "const 'r' initializer: shift amount is not below the bit width of the shifted value (shift by 32)"),
      refused("module-scope constant shift at the bit width", Kernel("const r = 0u << 32u;", "_ = r;"),
              "constant r: shift amount is not below the bit width of the shifted value (shift by 32)"),
      refused("runtime value shifted by a constant past the bit width", Kernel("", "var x = 1u;\nlet y = x >> 40u;"),
              "shift amount is not below the bit width of the shifted value (shift by 40)"),
      refused("vector shift by a constant at the bit width", Kernel("", "var x = vec2u();\nx <<= vec2u(1u, 32u);"),
              "shift by 32"),
      refused("function-scope signed overflow", Kernel("", "const r = 2147483647i + 1i;"),
              "const 'r' initializer: integer overflow in constant expression (2147483648 does not fit in i32)"),
      refused("function-scope signed shift overflow", Kernel("", "const r = 1i << 31u;"),
              "integer overflow in constant expression (2147483648 does not fit in i32)"),
      refused("function-scope negation overflow", Kernel("", "const r = -(-2147483648i);"),
              "integer overflow in constant expression"),
      // Pointer lets with their type written, in every address space and access mode.
      {"typed pointer lets",
       Kernel("@group(0) @binding(0) var<storage, read_write> rw: array<u32, 4>;\n"
              "@group(0) @binding(1) var<storage> ro: array<u32, 4>;\n"
              "@group(0) @binding(2) var<uniform> u: vec4u;\nvar<private> pv: u32;\nvar<workgroup> wg: u32;\n"
              "fn f(p: ptr<function, u32>) { let q: ptr<function, u32> = p; *q += 1u; }",
              "var a = 1u;\nlet pa: ptr<function, u32> = &a;\nf(pa);\n"
              "let pr: ptr<storage, array<u32, 4>, read> = &ro;\nlet pd: ptr<storage, u32> = &ro[1];\n"
              "let pw: ptr<storage, u32, read_write> = &rw[2];\nlet pu: ptr<uniform, vec4u> = &u;\n"
              "let pp: ptr<private, u32> = &pv;\nlet pg: ptr<workgroup, u32> = &wg;\n"
              "*pw = *pa + pr[0] + *pd + (*pu).y + *pp + *pg;"),
       "", ""},
      {"pointer let typed through an alias",
       Kernel("@group(0) @binding(0) var<storage, read_write> rw: u32;\n@group(0) @binding(1) var<storage> ro: u32;\n"
              "alias P = ptr<storage, u32, read_write>;\nalias Q = P;\nalias R = ptr<storage, u32>;",
              "let p: P = &rw;\nlet q: Q = &rw;\nlet r: R = &ro;\n*p = *q + *r;"),
       "", ""},
      refused("pointer let of another access mode through an alias",
              Kernel("@group(0) @binding(0) var<storage, read_write> rw: u32;\nalias R = ptr<storage, u32, read>;",
                     "let p: R = &rw;"),
              "const 'p': cannot initialize ptr<storage, u32, read> with ptr<storage, u32, read_write>"),
      refused("pointer let of another access mode",
              Kernel("@group(0) @binding(0) var<storage, read_write> rw: u32;", "let p: ptr<storage, u32> = &rw;"),
              "const 'p': cannot initialize ptr<storage, u32, read> with ptr<storage, u32, read_write>"),
      refused("pointer let of another address space", Kernel("var<workgroup> w: u32;", "let p: ptr<private, u32> = &w;"),
              "const 'p': cannot initialize ptr<private, u32> with ptr<workgroup, u32>"),
      refused("pointer let of another pointee", Kernel("", "var a = 1u;\nlet p: ptr<function, i32> = &a;"),
              "const 'p': cannot initialize ptr<function, i32> with ptr<function, u32>"),
      refused("pointer let from a value", Kernel("", "var a = 1i;\nlet p: ptr<function, i32> = a;"),
              "const 'p': cannot initialize ptr<i32> with a value of type i32"),
      // Loops inside continuing blocks, and arrays of abstract numbers given a type.
      {"break and continue of a loop inside a continuing block",
       Kernel("", "var i = 0;\nloop {\n  if i > 3 { break; }\n  continuing {\n    var j = 0;\n"
                  "    loop { j++; if j > 2 { break; } if j == 1 { continue; } }\n    i += j;\n  }\n}"),
       "", ""},
      {"break of a switch inside a continuing block",
       Kernel("", "var i = 0u;\nloop {\n  if i > 3u { break; }\n  continuing {\n"
                  "    switch i { case 1u: { i += 2u; break; } default: { i += 1u; } }\n  }\n}"),
       "", ""},
      refused("break of the outer loop in its continuing block", Kernel("", "loop {\n  continuing {\n    break;\n  }\n}"),
              "5:5: function main body: break inside a continuing block"),
      refused("continue through a switch in a continuing block",
              Kernel("", "var i = 0u;\nloop {\n  continuing {\n    switch i { default: { continue; } }\n  }\n}"),
              "continue inside a continuing block"),
      refused("return in a loop inside a continuing block",
              Kernel("", "loop {\n  continuing {\n    loop { return; }\n  }\n}"),
              "return inside a continuing block"),
      {"abstract array given a type", Kernel("", "let x: array<u32, 4> = array(1, 2, 3, 4);\nvar y: array<f32, 2> = array(1, 2.5);\n_ = x[0] + u32(y[1]);"), "", ""},
      refused("abstract array given a type it does not fit", Kernel("", "let x: array<u32, 2> = array(1, -2);"),
              "integer value -2 does not fit in u32"),
      // i32's least value as a literal.
      {"least i32 literal", Kernel("", "var x = -2147483648i;\nconst y = -2147483648i;\nx = x + y + i32(-2147483648);"), "", ""},
      refused("i32 literal past its range", Kernel("", "var x = 2147483648i;"), "literal 2147483648i does not fit in i32"),
      refused("least i32 literal negated again", Kernel("", "let x = -(-2147483648i);"), "integer overflow in constant expression"),
      // Constant vector arithmetic in a function is checked as scalars are.
      {"constant vectors in a function", Kernel("", "const v = vec2i(2147483646) + vec2i(1);\nconst w = vec3u(7u) / vec3u(2u) - 3u;\n_ = v.x + i32(w.y);"), "", ""},
      refused("constant vector overflow in a function", Kernel("", "const r = vec2i(2147483647) + vec2i(1);"),
              "integer overflow in constant expression"),
      refused("constant vector underflow in a function", Kernel("", "const r = vec2u(1u, 2u) - 2u;"),
              "integer overflow in constant expression"),
      refused("constant vector division by zero in a function", Kernel("", "const r = vec2i(4) % vec2i(1, 0);"),
              "modulo by zero in constant expression"),
      // Constant vector shifts, component by component, as scalar ones.
      {"constant vector shifts in a function",
       Kernel("", "const a = vec2(1073741823i) << vec2(1u);\nconst b = vec2u(0x80000000u, 1u) >> vec2u(31u, 0u);\n"
                  "const c = vec2(-1073741824i) << vec2(1u);\n_ = a.x + c.y + i32(b.x);"),
       "", ""},
      refused("constant vector shift overflow", Kernel("", "const r = vec2(1073741824i) << vec2(1u);"),
              "integer overflow in constant expression"),
      refused("constant unsigned vector shift overflow", Kernel("", "const r = vec2u(1u, 0x80000000u) << vec2u(1u);"),
              "integer overflow in constant expression"),
      refused("constant vector shift past the bit width", Kernel("", "const r = vec2i(1) >> vec2u(0u, 32u);"),
              "shift by 32"),
      // The right side of a constant && or || whose left side decides is not evaluated.
      {"short-circuited constant division by zero",
       Kernel("const one_f32 = 1.0f;\nconst a = false && (one_f32 / 0) == 0;",
              "const b = true || (one_f32 / 0) == 0;\nconst c = false && (1 / 0) == 0;\n_ = a && b && c;"),
       "", ""},
      refused("evaluated constant division by zero",
              Kernel("const one_f32 = 1.0f;", "const b = true && (one_f32 / 0) == 0;"), "division by zero"),
      refused("short-circuited right side still type-checked",
              Kernel("", "const b = false && (1.0f + 1u) == 0;"), "operator + cannot combine"),
      // vec2() is a zero vector of abstract integers, converted where a type is wanted.
      {"vector constructed without arguments",
       Kernel("@group(0) @binding(0) var<storage, read_write> o: array<f32, 4>;",
              "let a: vec2<f32> = vec2();\nvar b: vec3f = vec3();\nconst c = vec4();\n"
              "o[0] = a.x + b.y + f32(c.z) + (vec2() + vec2(1.5f)).x;"),
       "", ""},
      // Extension names are no keywords: ordinary names, and f16 a type name that can be shadowed.
      {"extension names as identifiers",
       Kernel("fn pointer_composite_access() -> u32 { return 1u; }\nvar<private> readonly_and_readwrite_storage_textures: u32;",
              "let f16 = pointer_composite_access();\nvar dual_source_blending = f16 + readonly_and_readwrite_storage_textures;\n"
              "dual_source_blending++;"),
       "", ""},
      // Uniformity: a barrier or implicit-level sampling where invocations may part.
      refused("barrier under a non-uniform condition",
              "@compute @workgroup_size(4) fn main(@builtin(local_invocation_index) i: u32) {\n"
              "  if i == 0u { workgroupBarrier(); }\n}\n",
              "2:16: workgroupBarrier must only be called from uniform control flow: control flow depends on the if "
              "condition at 2:3"),
      // A discard does not leave the function: the invocation goes on as a helper.
      refused("function result after a discard",
              "fn f(x: f32) -> f32 {\n  if x > 0.0 { return x; }\n  discard;\n}\n"
              "@fragment fn main(@location(0) v: f32) -> @location(0) vec4f { return vec4f(f(v)); }\n",
              "function f: the end of its body is reachable without returning a f32"),
      refused("sampling after a non-uniform return",
              "@group(0) @binding(0) var t: texture_2d<f32>;\n@group(0) @binding(1) var s: sampler;\n"
              "@fragment fn main(@location(0) uv: vec2f) -> @location(0) vec4f {\n"
              "  if uv.x < 0.0 { return vec4f(); }\n  return textureSample(t, s, uv);\n}\n",
              "textureSample must only be called from uniform control flow"),
      {"barriers in uniform control flow",
       Kernel("@group(0) @binding(0) var<uniform> n: u32;\nvar<workgroup> w: array<u32, 4>;",
              "for (var i = 0u; i < n; i++) {\n  if i % 2u == 0u { w[i % 4u] = i; }\n  workgroupBarrier();\n}\n"
              "storageBarrier();"),
       "", ""},
      // Extensions: f16 only where enabled, and then of its own type; no unknown names.
      refused("f16 without its extension", Kernel("", "let h: f16 = f16(1.5);"), "f16 is only available after 'enable f16;'"),
      refused("f16 vector without its extension", Kernel("", "var v = vec2h();"), "f16 is only available after 'enable f16;'"),
      refused("h literal without its extension", Kernel("", "let x = f32(1.5h);"), "f16 is only available after 'enable f16;'"),
      refused("unknown extension", "enable foo;\n" + Kernel("", ""), "unknown extension 'foo'"),
      refused("extension not implemented", "enable f16, dual_source_blending;\n" + Kernel("", ""),
              "extension dual_source_blending is not supported"),
      refused("enable after a declaration", Kernel("", "") + "enable f16;\n", "enable directive after a declaration"),
      refused("f16 literal out of range", "enable f16;\n" + Kernel("", "var x = 65520.0h;"), "literal 65520.0h does not fit in f16"),
      refused("f16 mixed with f32", "enable f16;\n" + Kernel("", "var x = 1.0h + 1.0f;"), "operator + cannot combine f16 and f32"),
      // GLSL has no f16 here, which the GLSL road says by name.
      {"f16 where enabled",
       "enable f16,;\n" + Kernel("const d: f16 = 2.5;\nconst e = vec2<f16>(1.0, 0.5);\n"
                                 "@group(0) @binding(0) var<storage, read_write> o: array<f16>;",
                                 "let h: f16 = 1.5h;\nvar a = vec2h(h, 2) * vec2(3.0) + vec2h(0.1h);\nvar x = 1h;\n"
                                 "x += 65504.0;\no[0] = a.x + d + e.y + x;"),
       "", "f16 is not supported"},
      {"f16 constants at module scope",
       "enable f16;\n" + Kernel("const c = 1.5h;\nconst d: f16 = 2.5;\nconst v = vec2h(1.0, 2.0) * c;\nconst e = d * 2.0;\n"
                                 "const m = mat2x2h(1, 2, 3, 4) * d;\n@group(0) @binding(0) var<storage, read_write> o: array<f32>;",
                                 "o[0] = f32(c + d + v.y + e + (m * v).x);"),
       "", "f16 is not supported"},
      refused("f16 constant past its range", "enable f16;\n" + Kernel("const c = 65504.0h * 2.0;", "_ = c;"), "does not fit in f16"),
      // A name is declared once per scope; an inner scope may hide it.
      refused("let declared twice", Kernel("", "let a = 1;\nlet a = 2;"), "a is already declared in this scope"),
      refused("var declared twice in a loop", Kernel("", "loop {\n  var a = 1;\n  var a = 2;\n  break;\n}"),
              "a is already declared in this scope"),
      refused("let of a parameter's name", "fn f(a: i32) -> i32 { let a = 2; return a; }\n" + Kernel("", "_ = f(1);"),
              "function f body: a is already declared in this scope"),
      refused("two parameters of one name", "fn f(a: i32, a: i32) -> i32 { return a; }\n" + Kernel("", "_ = f(1, 2);"),
              "function f param a: a is already declared in this scope"),
      refused("constant declared twice", Kernel("const a = 1;\nconst a = 2;", "_ = a;"), "a is already declared at module scope"),
      refused("struct and constant of one name", Kernel("struct a { x: f32 }\nconst a = 2;", ""),
              "a is already declared at module scope"),
      refused("variable and function of one name", Kernel("var<private> f: i32;\nfn f() {}", ""),
              "f is already declared at module scope"),
      refused("alias declared twice", Kernel("alias T = f32;\nalias T = i32;", "var t: T;"), "T is already declared at module scope"),
      {"names hidden in inner scopes",
       Kernel("const a = 1u;\n@group(0) @binding(0) var<storage, read_write> o: array<u32, 4>;",
              "let a = 2u;\n{ let a = 3u; o[0] = a; }\nfor (var a = 4u; a < 5u; a++) { let a = 5u; o[1] = a; }\n"
              "loop { let b = a; if b > 0u { break; } continuing { let a = b + 4u; o[2] = a; } }\no[3] = a;"),
       "", ""},
      // A local hides a function, struct, alias or built-in of its name: the name is then a value.
      refused("call of a let named like a function", "fn g() -> i32 { return 1; }\n" + Kernel("", "let g = 2;\n_ = g();"),
              "g is a value, not a function or type"),
      refused("call of a let named like a built-in", Kernel("", "let abs = 2.0;\n_ = abs(-1.0);"),
              "abs is a value, not a function or type"),
      refused("construction through a let named like a struct", Kernel("struct S { x: f32 }", "let S = 1;\n_ = S(1.0);"),
              "S is a value, not a function or type"),
      refused("type named by a let", Kernel("alias T = f32;", "let T = 1;\nvar x: T = 1.0;"), "T is a value, not a type"),
      // Module-scope declarations may come in any order; none may name itself.
      {"declarations used before they are declared",
       "@group(G) @binding(0) var<storage, read_write> o: A;\n"
       "@compute @workgroup_size(W) fn main() { o.b.x[1] = c + v[2] + k.x[0]; }\n"
       "const c = d * 2.0;\nconst d = 1.5;\nconst k = B(T(1.0, 2.0));\nconst G = 0;\nconst W = N - 2u;\n"
       "var<private> v: array<f32, N>;\nstruct A { @align(N * 4u) b: B }\nstruct B { x: T }\nalias T = array<f32, M>;\n"
       "const M = N / 2u;\nconst N = 4u;\n",
       "", ""},
      refused("struct that holds itself", Kernel("struct A { b: B }\nstruct B { a: A }", ""), "struct A refers to itself"),
      refused("constants defined by each other", Kernel("const a = b;\nconst b = a;", ""), "constant a refers to itself"),
      refused("unused alias of itself", Kernel("alias A = A;", ""), "type alias A refers to itself"),
      // A signature's types are module-scope names, whatever the body declares.
      {"signature and alias types from module scope",
       "const N = 4;\nalias A = array<f32, N>;\n"
       "fn f(N: i32) -> array<f32, N> { var a: A; a[3] = f32(N); return a; }\n"
       "@group(0) @binding(0) var<storage, read_write> o: array<f32, 4>;\n"
       "@compute @workgroup_size(1) fn main() { let N = 2; var a: A; a = f(N); o = a; }\n",
       "", ""},
  };

  // Declared outside the loop because the GLSL files are collected as paths into this directory
  // and read only after the last case.
  base::testing::TempDir dir;
  // Gathers the GLSL of all the cases for one validator run at the end, unlike the SPIR-V, which
  // is checked case by case within the loop.
  std::vector<std::string> glslFiles;
  // Looked up once. Without the programs the loop still compiles every case and compares the
  // messages; only the runs of spirv-val are left out.
  bool validators = base::testing::FindProgram("spirv-val") && base::testing::FindProgram("glslangValidator");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Names the case in any failure below, including the fatal ones that end the test part-way
    // through the table.
    SCOPED_TRACE(c.name);
    // The SPIR-V road with default options: version 1.3 and the IR validator switched on.
    auto words = Compile(c.source);
    if (!c.spirvError.empty()) {
      // Fatal, since the next check reads the error and a shader that was accepted has none. The
      // added word tells the reader that the case was let through.
      ASSERT_FALSE(words) << "accepted";
      EXPECT_THAT(words.error().Message(), HasSubstr(c.spirvError));
    } else {
      // Prints the compiler's reason when a shader that should compile is refused, and guards the
      // reads of the bytes that follow.
      ASSERT_TRUE(words) << words.error().Message();
      // The index makes the name unique within the table: "cube and storage forms", the tenth
      // entry, is written to case9.spv.
      const std::string path = fmt::format("{}/case{}.spv", dir.Path(), i);
      // The module is binary and may hold zero bytes, so the view is made with an explicit size
      // and not from a terminated string.
      ASSERT_TRUE(base::testing::WriteFile(path, std::string_view(reinterpret_cast<const char*>(words->data()), words->size())));
      if (validators) {
        // The target environment must match the version generated: vulkan1.1 takes SPIR-V up to
        // 1.3, which is what the default options ask for.
        auto r = base::testing::RunProcess({"spirv-val", "--target-env", "vulkan1.1", path});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ExitCode, 0) << r->Stdout << r->Stderr;
      }
    }
    // The GLSL road: parsing and lowering, then every entry point at 4.30 and 3.30
    // (where 3.30 can express the shader at all).
    auto tree = Parse(c.source);
    // Stays empty as long as nothing goes wrong; one variable collects a failure of parsing, of
    // lowering or of generation.
    std::string glslError;
    if (!tree) glslError = tree.error().Message();
    // Without a tree there is nothing to lower, so the tree's error is passed on in the module's
    // type. The checks below can then test the module alone.
    auto module = tree ? Lower(*tree) : base::Result<ir::Module>(std::unexpected(tree.error()));
    // Asks for the tree too, so that a parse error already recorded is not written a second time
    // as a lowering error.
    if (tree && !module) glslError = module.error().Message();
    // Runs no round when there is no module, and none for a module without entry points. That is
    // why the case "no entry point" expects an error from SPIR-V but an empty one here.
    for (size_t e = 0; module && e < module->EntryPoints.size(); ++e) {
      const ir::EntryPoint& ep = module->EntryPoints[e];
      // 4.30 is the full test. 3.30 is older and lacks some of what the cases use, among them
      // compute shaders and storage buffers.
      for (glsl::Version version : {glsl::Version430, glsl::Version330}) {
        // GLSL is made for one entry point at a time, so it is named in the options; a module with
        // a vertex and a fragment stage gives two texts per version.
        auto out = glsl::Compile(*module, glsl::Options{.LangVersion = version, .EntryPoint = ep.Name});
        if (!out) {
          // A message with "require" at 3.30 is taken to say that the shader needs a newer
          // version, which is no failure of the case. At 4.30 the same word gets no such pass, and
          // other errors at 3.30 count as well.
          if (version == glsl::Version330 && out.error().Message().find("require") != std::string::npos) continue;
          // The latest failure overwrites an earlier one, so a case that fails at both versions is
          // compared with the message from 3.30. The loop goes on to try the remaining versions
          // and entry points.
          glslError = out.error().Message();
          continue;
        }
        // The name is made of the case's index, the version and the stage, but not of the entry
        // point's name. A case may therefore have one entry point of each stage at most; a second
        // fragment shader would overwrite the file of the first.
        const std::string path =
            fmt::format("{}/case{}.{}{:02d}.{}", dir.Path(), i, version.Major, version.Minor, StageSuffix(ep.Stage));
        ASSERT_TRUE(base::testing::WriteFile(path, out->Text));
        // Every text that was generated is kept for the validator, also for a case that the SPIR-V
        // road refuses.
        glslFiles.push_back(path);
      }
    }
    if (c.glslError.empty()) {
      // Compared with the empty string instead of tested for emptiness, so that a failure prints
      // the message.
      EXPECT_EQ(glslError, "");
    } else {
      // If nothing failed the string is empty and contains no expected text, so a case that was
      // wrongly accepted fails here too.
      EXPECT_THAT(glslError, HasSubstr(c.glslError));
    }
  }
  // Asked for only after the loop, so that the comparisons of the messages have run whatever is
  // installed.
  BASE_REQUIRE_PROGRAM("spirv-val");
  BASE_REQUIRE_PROGRAM("glslangValidator");
  // Judges the GLSL collected from the whole table. A refusal here is traced back through the
  // number in the file's name, which is the case's index.
  ExpectGlslangAccepts(glslFiles);
}

// Under the standard uniform layout a uniform buffer takes WGSL's two-row matrices: their
// columns 8 bytes apart (MatrixStride 8), which spirv-val allows only with that layout.
TEST(CompilerRulesTest, UniformStandardLayoutGivesTwoRowMatrices) {
  // m starts at byte 8 with columns at 8, 16 and 24, and ms at byte 32 with elements 16 bytes
  // apart. One matrix is a direct member and the other sits in an array, so the stride has to be
  // set in both situations. The body reads from both, which keeps them in use.
  const std::string source =
      Kernel("struct P { a: f32, m: mat3x2f, ms: array<mat2x2f, 2> }\n@group(0) @binding(0) var<uniform> u: P;\n"
             "@group(0) @binding(1) var<storage, read_write> o: array<f32>;",
             "o[0] = u.m[1].y + u.ms[1][0].x;");
  // Starts from the member defaults, which are the values of DefaultOptions, and changes the one
  // option under test.
  CompileOptions options;
  options.UniformBufferStandardLayout = true;
  auto bytes = CompileWithOptions(source, options);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // SPIR-V is a stream of 32-bit words, so the bytes are regrouped four by four before the
  // instructions can be walked.
  std::vector<uint32_t> words(bytes->size() / 4);
  // Copied instead of cast, since a byte vector promises no 32-bit access. The words come out
  // right on a little-endian machine, which is the byte order the compiler writes.
  std::memcpy(words.data(), bytes->data(), words.size() * 4);
  int strides8 = 0;  // OpMemberDecorate <struct> <member> MatrixStride 8
  // Starts after the five header words. The upper half of an instruction's first word is its
  // length in words, that word included, and the lower half its opcode, so adding the length leads
  // to the next instruction. A length of zero would never advance, hence the second condition.
  for (size_t i = 5; i < words.size() && (words[i] >> 16) != 0; i += words[i] >> 16) {
    // Opcode 72 is OpMemberDecorate, and with one extra operand it is five words long, so its
    // first word reads 0x00050048. Words 1 and 2 are the struct and the member, word 3 the
    // decoration, 7 for MatrixStride, and word 4 its value. The length is tested before words 3
    // and 4 are read.
    if ((words[i] & 0xFFFF) == 72 && (words[i] >> 16) == 5 && words[i + 3] == 7 && words[i + 4] == 8) ++strides8;
  }
  // One decoration for m and one for ms. The storage buffer holds plain floats and adds none.
  EXPECT_EQ(strides8, 2);
  // The count above needs no outside program, so it is checked first.
  BASE_REQUIRE_PROGRAM("spirv-val");
  base::testing::TempDir dir;
  const std::string path = dir.Path() + "/std.spv";
  ASSERT_TRUE(base::testing::WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  // The flag tells spirv-val that the device has the standard uniform layout; without it uniform
  // buffers are held to the stricter 16-byte rules.
  auto standard = base::testing::RunProcess({"spirv-val", "--target-env", "vulkan1.1", "--uniform-buffer-standard-layout", path});
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->ExitCode, 0) << standard->Stdout << standard->Stderr;
  // The counter-check: the same file without the flag has to be refused. If it passed, the shader
  // would not depend on the relaxed layout, and the run before would prove nothing about it.
  auto extended = base::testing::RunProcess({"spirv-val", "--target-env", "vulkan1.1", path});
  ASSERT_TRUE(extended);
  EXPECT_NE(extended->ExitCode, 0) << "the module is valid without the standard uniform layout too";
}

// Whether the module has an instruction with this opcode.
bool HasOpcode(const std::vector<uint8_t>& bytes, uint32_t opcode) {
  // Regroups the bytes into host words as the test above does. Up to three bytes past the last
  // full word would be dropped by the division.
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  // Walks from instruction to instruction by their lengths, so operands are not mistaken for
  // opcodes: a number equal to the opcode inside another instruction is stepped over. With five
  // words or fewer the loop does not run and the answer is false.
  for (size_t i = 5; i < words.size() && (words[i] >> 16) != 0; i += words[i] >> 16) {
    // The low 16 bits hold the opcode. A one-word OpKill, for example, reads 0x000100FC, which is
    // length 1 and opcode 252.
    if ((words[i] & 0xFFFF) == opcode) return true;
  }
  return false;
}

// discard keeps the invocation running as a helper: natively (demotion) or in the
// portable form (a flag that skips later storage writes and atomics and kills the
// fragment where the entry point returns). Both forms of every shape pass spirv-val, at
// 1.3 with the extension and at 1.6 where demotion is core, and glslangValidator.
TEST(CompilerRulesTest, DiscardValidInBothForms) {
  // Shared by the cases that write memory. The set covers the kinds of write the portable form has
  // to suppress: a plain buffer, atomics and a storage texture. The four counters let one shader
  // use a different atomic operation on each.
  constexpr std::string_view kResources = R"(
@group(0) @binding(0) var<storage, read_write> buf: array<u32>;
@group(0) @binding(1) var<storage, read_write> counters: array<atomic<i32>, 4>;
@group(0) @binding(2) var img: texture_storage_2d<rgba8unorm, write>;
)";
  struct Case {
    std::string name;
    std::string source;
  };
  // Each shape puts the discard where the portable form has more to do: in a called function,
  // whose effect must reach the caller; in a loop ahead of two returns; before further statements
  // of its own block; in an entry point without a result; and in a module where a compute entry
  // point shares the helper bump. Derivatives after a discard are the reason why the invocation
  // has to keep running. kResources is made a std::string first because a string_view cannot be
  // joined with a literal by +.
  const std::vector<Case> cases = {
      {"called function, then every kind of write",
       std::string(kResources) + R"(
fn drop(x: f32) { if x < 0.5 { discard; } }
@fragment fn fs(@builtin(position) p: vec4f, @location(0) v: f32) -> @location(0) vec4f {
  drop(v);
  let i = u32(p.x);
  buf[i] = 1u;
  let old = atomicAdd(&counters[0], 1);
  var seen = atomicExchange(&counters[1], old);
  let cx = atomicCompareExchangeWeak(&counters[2], 0, 1);
  atomicStore(&counters[3], 5);
  seen += atomicLoad(&counters[3]);
  textureStore(img, vec2u(i, 0u), vec4f(dpdx(v)));
  if cx.exchanged { return vec4f(f32(seen)); }
  return vec4f(f32(cx.old_value));
})"},
      {"loop, early return and a struct result",
       R"(
struct Out { @location(0) c: vec4f, @builtin(frag_depth) d: f32 }
@fragment fn fs(@location(0) v: f32) -> Out {
  for (var k = 0; k < 4; k++) { if v > f32(k) { discard; } }
  let w = fwidth(v);
  if v > 10.0 { return Out(vec4f(1.0), 0.5); }
  var o: Out;
  o.c = vec4f(w);
  o.d = 0.25;
  return o;
})"},
      {"statements after the discard in its block",
       R"(
@fragment fn fs(@location(0) v: f32) -> @location(0) vec4f {
  var c = vec4f(v);
  if v < 0.0 { discard; c = vec4f(1.0); }
  c += vec4f(dpdx(v));
  switch i32(v) { case 0: { discard; } default: {} }
  return c;
})"},
      {"entry point without a result",
       std::string(kResources) + R"(
@fragment fn fs(@location(0) v: f32) {
  if v < 0.5 { discard; }
  buf[0] = 1u;
})"},
      {"discard in a fragment and storage writes in a compute entry point",
       std::string(kResources) + R"(
fn bump() { buf[1] = 2u; atomicAdd(&counters[0], 1); }
@fragment fn fs(@location(0) v: f32) -> @location(0) vec4f { if v < 0.5 { discard; } bump(); return vec4f(v); }
@compute @workgroup_size(1) fn cs() { bump(); })"},
  };
  base::testing::TempDir dir;
  std::vector<std::string> glslFiles;
  // Kept as a plain bool, as it is asked for each version of each form. Without spirv-val the
  // opcode checks still run.
  const bool validator = base::testing::FindProgram("spirv-val").has_value();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Five shapes, two forms and three versions make 30 SPIR-V modules; the GLSL is made once for
    // each form and entry point.
    for (const bool native : {false, true}) {
      SCOPED_TRACE(cases[i].name + (native ? ", native" : ", portable"));
      // Ties a SPIR-V version to an environment of spirv-val that accepts it.
      struct Target {
        spirv::Version version;
        const char* env;
      };
      // vulkan1.1 goes up to SPIR-V 1.3, the spv1.4 variant adds 1.4, and vulkan1.3 takes 1.6.
      // Together they cover demotion as an extension on two versions and as a core instruction on
      // the last.
      for (const Target& t : {Target{spirv::Version1_3, "vulkan1.1"}, Target{{1, 4}, "vulkan1.1spv1.4"},
                              Target{{1, 6}, "vulkan1.3"}}) {
        CompileOptions options;
        options.SPIRVVersion = t.version;
        // Chooses the form: true asks for the demote instruction, false for the flag and the kill
        // at the return.
        options.DemoteToHelper = native;
        auto words = CompileWithOptions(cases[i].source, options);
        ASSERT_TRUE(words) << words.error().Message();
        // The forms exclude each other. A native module must have the demotion and no OpKill, a
        // portable one the reverse, so a module that mixed the two would fail one of this pair of
        // checks.
        EXPECT_EQ(HasOpcode(*words, spirv::OpDemoteToHelperInvocation), native);
        EXPECT_EQ(HasOpcode(*words, spirv::OpKill), !native);
        // An extension only before 1.6, where demotion became core.
        const bool extension = native && t.version < spirv::Version{1, 6};
        // Looks for any extension and not for the demotion's by name, so the shaders above must
        // not use a feature that brings in an extension of its own. Expected is true for the
        // native form at 1.3 and 1.4, and false for native at 1.6 and for the portable form
        // throughout.
        EXPECT_EQ(HasOpcode(*words, spirv::OpExtension), extension);
        // The opcode checks are done by now; what is left of this round needs spirv-val.
        if (!validator) continue;
        // fmt prints a bool as a word, so the first shape in portable form at 1.3 becomes
        // case0false.13.spv. Index, form and version together keep the names apart.
        const std::string path = fmt::format("{}/case{}{}.{}{}.spv", dir.Path(), i, native, t.version.Major, t.version.Minor);
        ASSERT_TRUE(base::testing::WriteFile(path, std::string_view(reinterpret_cast<const char*>(words->data()), words->size())));
        auto r = base::testing::RunProcess({"spirv-val", "--target-env", t.env, path});
        ASSERT_TRUE(r);
        // The environment goes into the message because the trace above names only the shape and
        // the form.
        EXPECT_EQ(r->ExitCode, 0) << t.env << ": " << r->Stdout << r->Stderr;
      }
      // The GLSL back end takes the lowered module, so the source is parsed and lowered again
      // here. The choice between the forms is made later, in the generator's options.
      auto tree = Parse(cases[i].source);
      ASSERT_TRUE(tree) << tree.error().Message();
      auto module = Lower(*tree);
      ASSERT_TRUE(module) << module.error().Message();
      for (const ir::EntryPoint& ep : module->EntryPoints) {
        // Only 4.30 is tried here. These shaders write storage buffers, atomics and images, which
        // 3.30 does not have.
        auto out = glsl::Compile(*module, glsl::Options{.LangVersion = glsl::Version430, .EntryPoint = ep.Name,
                                                        .DemoteToHelper = native});
        ASSERT_TRUE(out) << out.error().Message();
        // The compute entry point of the last shape shares only bump with the fragment shader and
        // has no discard of its own, so neither word is expected in its text and the check is kept
        // to fragment shaders.
        if (ep.Stage == ir::ShaderStage::Fragment) {
          // The native form writes the statement demote, the portable one ends the fragment with
          // discard. As for SPIR-V, each form is also checked for the absence of the other's
          // statement.
          EXPECT_EQ(out->Text.find("demote;") != std::string::npos, native) << out->Text;
          EXPECT_EQ(out->Text.find("discard;") != std::string::npos, !native) << out->Text;
        }
        // Holds the entry point's name as well, so fs and cs of the last shape get files of their
        // own, each with the suffix of its stage.
        const std::string path = fmt::format("{}/case{}{}{}.{}", dir.Path(), i, native, ep.Name, StageSuffix(ep.Stage));
        ASSERT_TRUE(base::testing::WriteFile(path, out->Text));
        glslFiles.push_back(path);
      }
    }
  }
  // From here on the outside programs are needed; the opcodes and the GLSL text have been checked
  // for all shapes before this point.
  BASE_REQUIRE_PROGRAM("spirv-val");
  BASE_REQUIRE_PROGRAM("glslangValidator");
  // Both forms of each shape go through one run, fragment and compute files mixed, told apart by
  // their suffixes.
  ExpectGlslangAccepts(glslFiles);
}

// Inputs on which the whole-compiler fuzz target, or the validation of what it accepted,
// found a fault: each now compiles through every stage without crashing, and what is
// accepted passes spirv-val and glslangValidator.
TEST(CompilerFuzzRegressionTest, SavedInputsCompileWithoutCrashing) {
  // QELM_SOURCE_ROOT comes from the build, so the inputs are found whatever directory the test is
  // started in.
  const std::filesystem::path dir = std::filesystem::path(QELM_SOURCE_ROOT) / "qelm/testdata/fuzz";
  // Stops here with a plain failure when the directory does not exist; the iterator below would
  // throw instead.
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  base::testing::TempDir out;
  // Paths only, one list for each validator, filled in the loop and worked off after it.
  std::vector<std::string> spirvFiles, glslFiles;
  int replayed = 0;
  // The directory is read afresh on each run, so a new input takes part as soon as its file is
  // there. The order of the entries is unspecified, and nothing below relies on it.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Opened as binary so that the compiler gets the exact bytes of the file, with no change of
    // line ends.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    // Copies the whole file. For an empty one nothing is inserted and the stream notes a failure,
    // but str() still gives the empty text, which is an input like any other.
    text << in.rdbuf();
    const std::string source = text.str();
    // Output names are built from the input's name without its extension, so two saved inputs must
    // differ in more than the extension or their output files would overwrite each other.
    const std::string stem = fmt::format("{}/{}", out.Path(), entry.path().stem().string());
    auto tree = Parse(source);
    // Counted as soon as the parser has come back, whether or not it took the input, because an
    // orderly refusal is a good outcome here.
    ++replayed;
    // A refusal at any stage ends the replay of this input without a failure. The later stages are
    // reached only by what the earlier ones accept, as in CompileWithOptions.
    if (!tree) continue;
    auto module = qelm::LowerWithSource(*tree, source);
    if (!module) continue;
    // Called by hand, since the GLSL road below needs the same module that the SPIR-V is made
    // from.
    auto problems = qelm::Validate(&*module);
    // The validator may find problems in a module, but with a module to look at it must be able to
    // do its work.
    ASSERT_TRUE(problems) << entry.path();
    if (!problems->empty()) continue;
    // The generator may still refuse a valid module, for instance one without an entry point; then
    // no file is written and the loop goes on.
    if (auto words = qelm::GenerateSPIRV(*module, spirv::Options{}); words) {
      // Fatal, and placed before the first byte is read: 20 bytes are the five words of the
      // header.
      ASSERT_GE(words->size(), 20u) << entry.path();
      // The lowest byte of the SPIR-V magic number 0x07230203, which comes first in little-endian
      // order.
      EXPECT_EQ((*words)[0], 0x03) << entry.path();
      ASSERT_TRUE(base::testing::WriteFile(stem + ".spv", std::string_view(reinterpret_cast<const char*>(words->data()), words->size())));
      spirvFiles.push_back(stem + ".spv");
    }
    // Tried whether or not SPIR-V could be made, as the two generators have different limits. A
    // module without entry points adds no files.
    for (const auto& ep : module->EntryPoints) {
      for (glsl::Version version : {glsl::Version430, glsl::Version330}) {
        auto glslOut = glsl::Compile(*module, glsl::Options{.LangVersion = version, .EntryPoint = ep.Name});
        // A refusal is accepted at either version, and the reason is not looked at, unlike in the
        // table test, which compares it.
        if (!glslOut) continue;
        EXPECT_FALSE(glslOut->Text.empty()) << entry.path();
        // Entry point, version and stage all go into the name, so one input can give many files
        // side by side.
        const std::string path = fmt::format("{}.{}.{}{:02d}.{}", stem, ep.Name, version.Major, version.Minor, StageSuffix(ep.Stage));
        ASSERT_TRUE(base::testing::WriteFile(path, glslOut->Text));
        glslFiles.push_back(path);
      }
    }
  }
  // An empty directory would pass every check above without testing anything; this makes it fail.
  EXPECT_GT(replayed, 0);
  BASE_REQUIRE_PROGRAM("spirv-val");
  BASE_REQUIRE_PROGRAM("glslangValidator");
  // spirv-val takes one module at a time, so there is one process for each file and the path in
  // the message names the culprit.
  for (const std::string& path : spirvFiles) {
    auto r = base::testing::RunProcess({"spirv-val", "--target-env", "vulkan1.1", path});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ExitCode, 0) << path << "\n" << r->Stdout << r->Stderr;
  }
  // It may be that no input gave GLSL. The validator would then be started without a file to
  // judge, so the test ends here.
  if (glslFiles.empty()) return;
  ExpectGlslangAccepts(glslFiles);
}

}  // namespace
}  // namespace qelm
