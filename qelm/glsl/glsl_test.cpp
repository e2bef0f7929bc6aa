/*
 * Checks the GLSL writer in two ways: by searching its text for expected pieces, and by handing
 * whole shaders to the external glslangValidator. WGSL source goes through Lower to an IR module,
 * and Compile turns one entry point of that module into an Output with Text and Info, or into an
 * error. Where the front end cannot produce the input wanted, the IR is built by hand and goes
 * straight to Compile. Texts meant for the tool are gathered as Shader values and given to
 * GlslangErrors, which returns an empty string on success, so tests compare its result with "".
 */
#include "qelm/glsl/glsl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/process.h"
#include "qelm/compiler.h"
#include "qelm/glsl/writer.h"
#include "qelm/testdata/corpus.h"

namespace qelm::glsl {
namespace {

using base::testing::RunProcess;

// The name serves both as the file's name in the temporary directory and as the key by which a
// link pair refers to the shader. Two shaders of the same name in one call would overwrite each
// other's file.
struct Shader {
  std::string name;  // file name with the stage's extension: .vert, .frag or .comp
  std::string text;
};

// The tool picks the stage by the file extension. A stage that is neither vertex nor fragment
// falls through to comp.
const char* Extension(ir::ShaderStage stage) {
  return stage == ir::ShaderStage::Vertex ? "vert" : stage == ir::ShaderStage::Fragment ? "frag" : "comp";
}

// Compiles every shader with glslangValidator's OpenGL semantics in one run (a start
// costs about 0.1 s); links each vertex/fragment pair of `links` in a run of its own.
// Returns the tool's complaints, empty when all is well.
std::string GlslangErrors(const std::vector<Shader>& shaders,
                          const std::vector<std::pair<std::string, std::string>>& links = {}) {
  // Must stay in scope until the last run: the link commands read the same files that the loop
  // below writes for the compile.
  base::testing::TempDir dir;
  std::vector<std::string> argv{"glslangValidator"};
  for (const Shader& s : shaders) {
    const std::string path = dir.Path() + "/" + s.name;
    // A failed write returns its message at once, so the caller sees it as a complaint and not as
    // a clean result from a file that was never checked.
    if (auto st = base::testing::WriteFile(path, s.text); !st) return st.error().Message();
    argv.push_back(path);
  }
  std::string errors;
  // Failure to get a process result and a non-zero exit both add to errors, so later runs still
  // happen and report too. What a successful run prints is dropped, so a mere warning does not
  // fail a test.
  auto run = [&](const std::vector<std::string>& args) {
    auto r = RunProcess(args);
    if (!r) {
      errors += r.error().Message() + "\n";
    } else if (r->ExitCode != 0) {
      errors += r->Stdout + r->Stderr;
    }
  };
  // Without shaders argv would hold nothing but the program's name, and there would be nothing to
  // compile.
  if (!shaders.empty()) run(argv);
  // With -l the files on one command line are linked as one program, which is why pairs cannot
  // share a run. Both names must belong to entries of shaders, since no other files are written to
  // the directory.
  for (const auto& [vert, frag] : links) run({"glslangValidator", "-l", dir.Path() + "/" + vert, dir.Path() + "/" + frag});
  return errors;
}

// A parse error and a lowering error come back through the same Result, so callers test once. The
// qualified call below reaches the front end's function and not this helper of the same name.
base::Result<ir::Module> Lower(std::string_view wgsl) {
  auto tree = qelm::Parse(wgsl);
  if (!tree) return tree.error();
  return qelm::Lower(*tree);
}

// An empty entry name works for a module with exactly one entry point; with two, Compile refuses,
// as EntryPointSelection shows. The default version is 4.30 because compute shaders are refused at
// 3.30.
base::Result<Output> FromWGSL(std::string_view wgsl, std::string entry = "", Version version = Version430) {
  auto module = Lower(wgsl);
  if (!module) return module.error();
  return Compile(*module, Options{.LangVersion = version, .EntryPoint = std::move(entry)});
}

// A path that cannot be opened gives an empty string, the same result as an empty file.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------------
// Naming, versions and float text

TEST(GlslTextTest, NamesVersionsAndFloats) {
  // The minor number takes two digits: 3 and 0 give 300, 3 and 10 give 310. The third field
  // selects the es suffix in place of core.
  EXPECT_EQ(Version430.String(), "430 core");
  EXPECT_EQ((Version{3, 10, true}.String()), "310 es");
  EXPECT_EQ((Version{3, 0, true}.String()), "300 es");

  // GLSL reserves the prefix gl_, not the two letters alone, so gl passes unchanged while gl_Limit
  // does not. An empty name still has to become an identifier.
  const std::pair<std::string, std::string> escapes[] = {
      {"texture", "_texture"}, {"main", "_main"}, {"gl_Limit", "_gl_Limit"}, {"gl", "gl"}, {"", "_unnamed"}, {"color", "color"}};
  for (const auto& [in, out] : escapes) EXPECT_EQ(detail::EscapeKeyword(in), out) << in;

  // The order of the calls matters, as they share this object's state: the repeat of color uses up
  // 1, so the repeat of uv gets 2 although uv had no earlier clash of its own.
  detail::Namer namer;
  EXPECT_EQ(namer.Call("color"), "color");
  EXPECT_EQ(namer.Call("color"), "color_1");
  EXPECT_EQ(namer.Call("uv"), "uv");
  EXPECT_EQ(namer.Call("uv"), "uv_2");  // one counter for all names
  EXPECT_EQ(namer.Call("_qelm_mod"), "u_qelm_mod");  // the writer's helpers keep their names

  // A whole number needs its .0, since a bare 1 is an int in GLSL. Exponents appear at 1e6 but not
  // at 100000, and at 1e-5 but not at 0.0001. Pi keeps eight digits, enough for the text to read
  // back as the same float.
  const std::pair<float, std::string> floats[] = {
      {1.0f, "1.0"},         {100000.0f, "100000.0"}, {1e6f, "1e+06"},  {1e-5f, "1e-05"},   {0.0001f, "0.0001"},
      {3.14159265f, "3.1415927"}, {-2.5f, "-2.5"},    {1.5e-5f, "1.5e-05"}, {1e-7f, "1e-07"}, {0.0f, "0.0"}};
  for (const auto& [v, text] : floats) EXPECT_EQ(detail::FormatFloat(v), text) << v;
  // Without the lf suffix GLSL reads the literal as a float, which would lose precision before the
  // value reaches a double.
  EXPECT_EQ(detail::FormatFloat64(2.0), "2.0lf");
  // GLSL has no literal for infinity, so the value is rebuilt from its bit pattern.
  EXPECT_EQ(detail::FormatFloat(std::numeric_limits<float>::infinity()), "uintBitsToFloat(0x7f800000u)");
}

// ---------------------------------------------------------------------------------
// Text of declarations, IO and statements

TEST(GlslWriterTest, DeclarationsAndStageIO) {
  // Both stages come from this one module but are compiled separately. They share u and particles,
  // while t and s are used by the fragment stage alone and scale by the vertex stage alone, so the
  // two texts can be checked for what they declare and what they leave out.
  constexpr std::string_view kShader = R"(
struct Uniforms { transform: mat4x4<f32>, shade: vec4<f32> }
struct Particle { pos: vec2<f32>, flat: f32 }
struct Particles { count: u32, items: array<Particle> }
struct VsOut { @builtin(position) position: vec4<f32>, @location(0) uv: vec2<f32>, @location(1) @interpolate(flat) id: u32 }
@group(0) @binding(0) var<uniform> u: Uniforms;
@group(1) @binding(3) var t: texture_2d<f32>;
@group(0) @binding(2) var s: sampler;
@group(0) @binding(4) var<storage, read_write> particles: Particles;
@group(0) @binding(5) var<uniform> scale: f32;
@vertex fn vs(@location(0) corner: vec2<f32>, @builtin(vertex_index) vi: u32) -> VsOut {
  return VsOut(u.transform * vec4<f32>(corner, 0.0, 1.0), corner * scale, vi + particles.count);
}
@fragment fn fs(in: VsOut) -> @location(0) vec4<f32> {
  return textureSample(t, s, in.uv) * u.shade + vec4<f32>(particles.items[in.id].pos, 0.0, 0.0);
}
)";
  auto vs = FromWGSL(kShader, "vs");
  ASSERT_TRUE(vs) << vs.error().Message();
  auto fs = FromWGSL(kShader, "fs");
  ASSERT_TRUE(fs) << fs.error().Message();
  // Pieces are compared character by character, line breaks and indentation included, so a change
  // in the writer's layout fails here too. The vertex stage names its outputs v_uv and v_id, while
  // the fragment stage reads uv and id: the stages meet by location number, not by name.
  const std::string expectVs[] = {
      "#version 430 core\n\nstruct Uniforms {\n    mat4 transform;\n    vec4 shade;\n};\n",
      "    float _flat;\n",  // reserved member names are escaped
      "layout(std140, binding = 0) uniform _Uniforms_ubo {\n    mat4 transform;\n    vec4 shade;\n} u;\n",
      // A runtime-sized array cannot sit in a struct: the members go into the block.
      "layout(std430, binding = 4) buffer particles_block {\n    uint count;\n    Particle items[];\n} particles;\n",
      // GLSL binds only blocks and opaque types.
      "layout(std140, binding = 5) uniform scale_block { float scale; };\n",
      "layout(location = 0) in vec2 corner;\n",
      "layout(location = 0) out vec2 v_uv;\nlayout(location = 1) flat out uint v_id;\n",
      "    gl_Position = (u.transform * vec4(corner, 0.0, 1.0));\n    v_uv = (corner * scale);\n"
      "    v_id = (uint(gl_VertexID) + particles.count);\n    return;\n",
  };
  for (const auto& s : expectVs) EXPECT_NE(vs->Text.find(s), std::string::npos) << s << "\n---\n" << vs->Text;
  // The trailing s matters: struct Particle is declared, being the element type, and must not
  // count as a hit. Particles itself is not used as a value here, so no struct of that name is
  // needed beside the block.
  EXPECT_EQ(vs->Text.find("struct Particles"), std::string::npos);
  EXPECT_EQ(vs->Text.find("sampler2D"), std::string::npos);  // only the fragment stage samples
  // A GLSL stage starts at main, so the WGSL name survives in this map, where a host program can
  // look it up.
  EXPECT_EQ(vs->Info.EntryPointNames.at("vs"), "main");

  // WGSL's group and binding fold into one GLSL number as group * 16 + binding, here 1 * 16 + 3 =
  // 19. The storage index is clamped to length - 1: with 4 items, an id of 7 reads item 3 and not
  // memory past the end.
  const std::string expectFs[] = {
      "layout(binding = 19) uniform sampler2D t_s;\n",  // group 1 binding 3
      "layout(location = 1) flat in uint id;\n",
      "layout(location = 0) out vec4 fragColor;\n",
      "fragColor = ((texture(t_s, uv) * u.shade) + vec4(particles.items[min(id, (uint(particles.items.length()) - 1u))].pos, 0.0, 0.0));\n    return;\n",
  };
  for (const auto& s : expectFs) EXPECT_NE(fs->Text.find(s), std::string::npos) << s << "\n---\n" << fs->Text;
  // Core GLSL samples through a combined object, so texture t and sampler s become one sampler2D
  // named t_s. The pair list reports that name, and no declaration of s on its own may remain.
  EXPECT_EQ(fs->Info.TextureSamplerPairs, std::vector<std::string>{"t_s"});
  EXPECT_EQ(fs->Text.find("uniform sampler s"), std::string::npos);

  // Linking compares the two interfaces with each other, which compiling each text alone cannot
  // do.
  EXPECT_EQ(GlslangErrors({{"a.vert", vs->Text}, {"a.frag", fs->Text}}, {{"a.vert", "a.frag"}}), "");
}

TEST(GlslWriterTest, BindingBasesAndVersions) {
  constexpr std::string_view kShader = R"(
@group(1) @binding(3) var t: texture_2d<f32>;
@group(0) @binding(0) var s: sampler;
@group(0) @binding(1) var<uniform> k: vec4<f32>;
@fragment fn main(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> {
  return textureSample(t, s, uv) * k;
}
)";
  auto module = Lower(kShader);
  ASSERT_TRUE(module) << module.error().Message();
  // No LangVersion is given, so the default applies, and the header checked below shows that it is
  // 3.30. The bases are added to the folded numbers by kind of resource: the texture gets 8 + 16 +
  // 3 = 27, the uniform 2 + 0 + 1 = 3.
  auto out = Compile(*module, Options{.TextureBindingBase = 8, .UniformBindingBase = 2});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Info.RequiredVersion, Version330);
  // 3.30 gets the extension for explicit bindings.
  EXPECT_EQ(out->Text.substr(0, out->Text.find("\n\n")),
            "#version 330 core\n#extension GL_ARB_separate_shader_objects : enable\n"
            "#extension GL_ARB_shading_language_420pack : require");
  EXPECT_NE(out->Text.find("layout(binding = 27) uniform sampler2D t_s;"), std::string::npos) << out->Text;
  EXPECT_NE(out->Text.find("layout(std140, binding = 3) uniform k_block { vec4 k; };"), std::string::npos) << out->Text;
  // From 4.10 on, explicit locations between stages are part of the core language, so the
  // extension line for them must go away.
  auto v410 = Compile(*module, Options{.LangVersion = {4, 10, false}});
  ASSERT_TRUE(v410) << v410.error().Message();
  EXPECT_EQ(v410->Text.find("separate_shader_objects"), std::string::npos) << v410->Text;

  // Built-ins newer than the version take their extension where one exists, else fail.
  constexpr std::string_view kFine =
      "@fragment fn main(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> { return dpdxFine(uv).xyxy; }";
  // The same shader at two versions shows both outcomes: 4.00 can take the derivative extension,
  // 3.30 cannot. The error names 4.50 because that is where the built-ins became core, not the
  // lowest version that would work.
  auto fine400 = FromWGSL(kFine, "", {4, 0, false});
  ASSERT_TRUE(fine400) << fine400.error().Message();
  EXPECT_NE(fine400->Text.find("#extension GL_ARB_derivative_control : require\n"), std::string::npos) << fine400->Text;
  auto fine330 = FromWGSL(kFine, "", Version330);
  ASSERT_FALSE(fine330);
  EXPECT_EQ(fine330.error().Message(), "glsl: fine and coarse derivatives requires GLSL 4.50");

  // The text checks above need no external program, so the requirement stands just before the
  // first use of one.
  BASE_REQUIRE_PROGRAM("glslangValidator");
  EXPECT_EQ(GlslangErrors({{"v330.frag", out->Text}, {"v410.frag", v410->Text}, {"fine.frag", fine400->Text}}), "");
}

TEST(GlslWriterTest, EntryPointSelection) {
  constexpr std::string_view kTwo = R"(
@vertex fn vs() -> @builtin(position) vec4<f32> { return vec4<f32>(0.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }
)";
  auto module = Lower(kTwo);
  ASSERT_TRUE(module) << module.error().Message();
  // Choosing silently between vs and fs would hide a caller's mistake, so an empty name is an
  // error as soon as there are several candidates. An unknown name is quoted in its own message.
  const std::pair<std::string, std::string> cases[] = {
      {"", "glsl: the module has 2 entry points; Options.EntryPoint must name one"},
      {"cs", "glsl: entry point \"cs\" not found"},
  };
  for (const auto& [entry, message] : cases) {
    auto out = Compile(*module, Options{.EntryPoint = entry});
    ASSERT_FALSE(out) << entry;
    EXPECT_EQ(out.error().Message(), message);
  }
  auto vs = Compile(*module, Options{.EntryPoint = "vs"});
  ASSERT_TRUE(vs) << vs.error().Message();
  EXPECT_NE(vs->Text.find("gl_Position = vec4(0.0);\n    return;\n"), std::string::npos) << vs->Text;
  // Output belongs to the chosen entry point alone: nothing of fs may leak into the text for vs.
  EXPECT_EQ(vs->Text.find("fragColor"), std::string::npos);

  // The stage itself is refused here, before the body matters, which is why an empty function is
  // enough. One message covers both the desktop and the ES limit.
  auto compute = FromWGSL("@compute @workgroup_size(8, 8) fn main() {}", "", Version330);
  ASSERT_FALSE(compute);
  EXPECT_EQ(compute.error().Message(), "glsl: compute shaders require GLSL 4.30+ or ES 3.10+ (entry point \"main\")");
}

// ---------------------------------------------------------------------------------
// Faults of the straightforward translation: each fixture shows one in its text, and
// every fixture must also compile with glslang.

// Whether text contains pattern, where in the pattern "{id}" stands for an identifier or
// number, "{ws}" for any white space, "{any}" for any text, and "{x}" for an identifier
// that is the same at each of its places. (std::regex trips a false maybe-uninitialized
// warning in GCC 12's sanitizer builds.)
bool MatchAt(std::string_view text, std::string_view pattern, std::string& x) {
  // A used-up pattern is a match whatever text follows, because callers search for a piece and do
  // not match to the end.
  if (pattern.empty()) return true;
  // The cast is needed: passing a negative char to isalnum is undefined behaviour, and char may be
  // signed.
  auto isIdent = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (pattern.starts_with("{ws}")) {
    // Takes the whole run of white space, possibly none, and does not try shorter runs. A pattern
    // that puts a blank or a line break right after {ws} can therefore never match.
    size_t n = 0;
    while (n < text.size() && std::isspace(static_cast<unsigned char>(text[n]))) ++n;
    return MatchAt(text.substr(n), pattern.substr(4), x);
  }
  if (pattern.starts_with("{any}")) {
    // Tries the shortest skip first, starting with none. The bound includes text.size(), so that
    // {any} may also swallow the rest of the text.
    for (size_t n = 0; n <= text.size(); ++n) {
      if (MatchAt(text.substr(n), pattern.substr(5), x)) return true;
    }
    return false;
  }
  // Covers {id} and the first place of {x}, told apart by the second character. Lengths grow from
  // one, and nothing demands that the identifier ends there: for "ab(" the pattern "{id}(" fails
  // on a and succeeds on ab.
  if (pattern.starts_with("{id}") || (pattern.starts_with("{x}") && x.empty())) {
    const bool capture = pattern[1] == 'x';
    for (size_t n = 1; n <= text.size() && isIdent(text[n - 1]); ++n) {
      // Must be set before the recursion, because a later {x} in the rest of the pattern compares
      // against it. Each longer try replaces the previous one.
      if (capture) x = text.substr(0, n);
      if (MatchAt(text.substr(n), pattern.substr(capture ? 3 : 4), x)) return true;
    }
    // Forgets the failed capture. Otherwise an enclosing {any} that moves on to its next offset
    // would find x filled and demand the last name tried there, instead of capturing afresh.
    if (capture) x.clear();
    return false;
  }
  // Reached once x is filled: the text must continue with the very same characters. Where a name
  // ends is decided by what the pattern says next.
  if (pattern.starts_with("{x}")) {
    return text.starts_with(x) && MatchAt(text.substr(x.size()), pattern.substr(3), x);
  }
  // A brace that opens none of the forms above is an ordinary character, which lets patterns
  // contain GLSL blocks as they are. The recursion goes one level deeper for each character, so
  // its depth follows the pattern's length.
  return !text.empty() && text[0] == pattern[0] && MatchAt(text.substr(1), pattern.substr(1), x);
}

bool Matches(std::string_view text, std::string_view pattern) {
  // Every offset is a possible start, even the middle of a name, so a pattern that begins with
  // {id} may match on the tail of a longer identifier.
  for (size_t i = 0; i < text.size(); ++i) {
    // Fresh for each offset, so a name captured at one start does not bind the next.
    std::string x;
    if (MatchAt(text.substr(i), pattern, x)) return true;
  }
  return false;
}

// Each pattern is searched from the start of the text with its own {x}. The order of patterns in a
// fixture therefore proves nothing about order in the output; to check an order, put the pieces in
// one pattern.
struct Fixture {
  // Also becomes the file name for glslang, so it must be unique within the table and hold
  // characters a file name can take.
  const char* name;
  // Must have exactly one entry point: the test passes no name to Compile, and takes the file
  // extension from the first one.
  const char* wgsl;
  std::vector<const char*> patterns;  // texts to find, in the form Matches takes
};

// In the first fixture, with buf[1] = 3, a must be 6 and buf[0] must end as 6 + 5 = 11; repeating
// v * 2.0 after v changed would give 15. In the loop fixtures the update is copied before
// continue, since GLSL's own continue would leave i at 3 for ever. Index 0 of a runtime-sized
// array stays unclamped, because WGSL guarantees one element, while higher constant indices are
// clamped like variable ones.
const Fixture kFixtures[] = {
    {"let_sees_value_at_its_declaration",
     R"(@group(0) @binding(0) var<storage, read_write> buf: array<f32>;
@compute @workgroup_size(1) fn main() {
  var v = buf[1];
  let a = v * 2.0;
  v = 5.0;
  buf[0] = a + v;
})",
     {"float {x} = (v * 2.0);\n    v = 5.0;\n    buf[0] = ({x} + v);"}},
    {"continue_runs_the_update",
     R"(@group(0) @binding(0) var<storage, read_write> buf: array<u32>;
@compute @workgroup_size(1) fn main() {
  var n = 0u;
  for (var i = 0u; i < 10u; i++) {
    if (i == 3u) { continue; }
    n += 1u;
  }
  buf[0] = n;
})",
     {"if ((i == 3u)) {\n{ws}i = (i + 1u);\n{ws}continue;"}},
    {"continue_runs_continuing",
     R"(@group(0) @binding(0) var<storage, read_write> buf: array<u32>;
@compute @workgroup_size(1) fn main() {
  var i = 0u;
  loop {
    if (buf[i] == 0u) { continue; }
    buf[i] = 1u;
    continuing { i += 1u; }
  }
})",
     {"if ((buf[min(i, (uint(buf.length()) - 1u))] == 0u)) {\n{ws}i = (i + 1u);\n{ws}continue;"}},
    {"pointer_parameters_write_back_and_calls_precede_definitions",
     R"(@group(0) @binding(0) var<storage, read_write> buf: array<u32>;
struct P { k: u32, pad: u32 }
@group(0) @binding(1) var<uniform> params: P;
@compute @workgroup_size(1) fn main() {
  var n = 1u;
  bump(&n);
  var m = twice(n) + 1u;
  buf[0] = n + m + first(params);
}
fn first(q: P) -> u32 { return q.k; }
fn bump(p: ptr<function, u32>) { *p += twice(1u); }
fn twice(x: u32) -> u32 { return x * 2u; })",
     {"void bump(inout uint p);\nuint twice(uint x);\n", "first(P(params.k, params.pad))", "uint m = 0u;\n{ws}bump(n);\n{ws}uint {x} = twice(n);\n{ws}m = ({x} + 1u);"}},
    {"variables_start_at_zero",
     R"(var<private> seed: u32 = 7u;
var<private> acc: vec2<f32>;
var<workgroup> tile: array<f32, 8>;
var<workgroup> big: array<vec4<f32>, 100>;
@group(0) @binding(0) var<storage, read_write> buf: array<f32>;
@compute @workgroup_size(8) fn main(@builtin(local_invocation_index) i: u32) {
  var x: f32;
  var y: array<f32, 4>;
  tile[i] = x + y[1] + acc.x + f32(seed) + big[i].x;
  workgroupBarrier();
  buf[i] = tile[7u - i];
})",
     {"uint seed = {id};", "vec2 acc = vec2(0.0);", "float x = 0.0;",
      "float y[4] = float[4](0.0, 0.0, 0.0, 0.0);",
      "if (gl_LocalInvocationIndex == 0u) {\n{ws}tile = float[8](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);\n"
      "{ws}for (uint _qelm_i0 = 0u; _qelm_i0 < 100u; _qelm_i0++) {\n{ws}big[_qelm_i0] = vec4(0.0);\n{ws}}\n{ws}}\n"
      "{ws}memoryBarrierShared();\n{ws}barrier();"}},
    {"integer_and_bit_semantics",
     R"(@group(0) @binding(0) var<storage, read_write> ints: array<i32>;
@group(0) @binding(1) var<storage, read_write> uints: array<u32>;
@compute @workgroup_size(1) fn main() {
  let a = ints[0];
  let b = uints[0];
  ints[1] = a / ints[2] + a % ints[3] + countLeadingZeros(a) + (a << b) + bitcast<i32>(b) + extractBits(a, b, 4u);
  uints[1] = b % uints[2] + countTrailingZeros(b) + abs(b) + bitcast<u32>(a) + insertBits(b, 1u, 3u, b);
  let v = vec2<i32>(a) % vec2<i32>(3);
  let f = vec2<f32>(1.5) % 0.5;
  uints[2] = bitcast<u32>(f32(v.x) + f.y + round(f.x));
})",
     {"_qelm_div_int({id}, ints[min(uint(2), (uint(ints.length()) - 1u))])",
      "_qelm_mod({id}, ints[min(uint(3), (uint(ints.length()) - 1u))])",
      "int(int(31) - findMSB(uint({id})))",
      "({id} << ({id} & 31u))", "int({id})", "_qelm_extractBits_int({id}, {id}, 4u)",
      "_qelm_mod_uint(", "uint(min(uint(findLSB({id})), uint(32u)))", "+ ({id}) +",
      "_qelm_insertBits_uint(", "_qelm_mod_ivec2(ivec2({id}), ivec2(3))",
      "_qelm_mod_vec2(vec2(1.5), vec2(0.5))", "roundEven(",
      "if (b == 0 || (a == (-2147483647 - 1) && b == -1)) b = 1;", "return a - b * trunc(a / b);"}},
    {"barriers_wait_for_the_workgroup",
     R"(@group(0) @binding(0) var<storage, read_write> buf: array<u32>;
@group(0) @binding(1) var img: texture_storage_2d<r32uint, read_write>;
@compute @workgroup_size(1) fn main() {
  buf[0] = 1u;
  storageBarrier();
  textureStore(img, vec2<u32>(0u, 1u), vec4<u32>(buf[0]));
  textureBarrier();
  buf[1] = textureLoad(img, vec2<i32>(0, 1)).x;
})",
     {"memoryBarrierBuffer();\n{ws}barrier();", "memoryBarrierImage();\n{ws}barrier();",
      "layout(r32ui, binding = 1) uniform uimage2D img;", "imageStore(img, ivec2(uvec2(0u, 1u)), uvec4(buf[0]));"}},
    {"atomics_load_store_and_unsigned_results",
     R"(@group(0) @binding(0) var<storage, read_write> counters: array<atomic<u32>, 2>;
@group(0) @binding(1) var<storage, read_write> buf: array<u32>;
var<workgroup> hits: atomic<i32>;
@compute @workgroup_size(1) fn main() {
  atomicStore(&counters[0], 5u);
  let old = atomicAdd(&counters[1], 1u);
  let now = atomicLoad(&counters[0]);
  atomicSub(&hits, 2);
  buf[0] = old + now + u32(atomicLoad(&hits));
})",
     {"atomicExchange(counters[0], 5u);", "uint _ae{id} = atomicAdd(counters[1], 1u);",
      "uint _ae{id} = atomicOr(counters[0], 0u);", "atomicAdd(hits, -(2));", "int _ae{id} = atomicOr(hits, 0);"}},
    {"shared_case_bodies_written_once",
     R"(@group(0) @binding(0) var<storage, read_write> buf: array<u32>;
fn f(x: u32) -> u32 { return x + 1u; }
@compute @workgroup_size(1) fn main() {
  switch buf[0] {
    case 1u, 2u: { buf[1] = f(buf[0]); }
    default: { }
  }
})",
     {"case 1u:\n{ws}case 2u:\n{ws}uint _fc{id} = f(buf[0]);\n{ws}buf[min(uint(1), (uint(buf.length()) - 1u))] = _fc{id};\n{ws}break;\n{ws}default:\n{ws}break;"}},
    {"vector_logic",
     R"(@group(0) @binding(0) var<storage, read_write> buf: array<vec4<f32>>;
@compute @workgroup_size(1) fn main() {
  let a = buf[0];
  let b = buf[1];
  let lt = a < b;
  let eq = a == b;
  let both = !lt & eq | vec4<bool>(true);
  let s = select(vec4<i32>(0), vec4<i32>(1), both);
  let scalar = (a.x < b.x) & (a.y == b.y);
  buf[2] = select(a, b, lt) + vec4<f32>(s) + vec4<f32>(f32(scalar));
})",
     {"lessThan({id}, {id})", "equal({id}, {id})", "not({id})", "bvec4(uvec4(",
      "_qelm_select_ivec4({id}, ivec4(1), ivec4(0))", "(({id}[0] < {id}[0]) && ",
      "mix({id}, {id}, {id})"}},
    // Each end of the vertex-to-fragment interface says how a value is interpolated.
    {"interpolation_of_vertex_outputs",
     R"(struct V {
  @builtin(position) pos: vec4f,
  @location(0) @interpolate(flat) a: f32,
  @location(1) @interpolate(linear) b: vec2f,
  @location(2) @interpolate(perspective, centroid) c: f32,
  @location(3) @interpolate(linear, sample) d: vec4f,
  @location(4) @interpolate(flat, either) e: vec3u,
  @location(5) @interpolate(perspective, center) g: f32,
}
@vertex fn vs(@location(0) k: vec2f) -> V { var v: V; v.pos = vec4f(k, 0.0, 1.0); return v; })",
     {"layout(location = 0) in vec2 k;", "layout(location = 0) flat out float v_a;",
      "layout(location = 1) noperspective out vec2 v_b;", "layout(location = 2) centroid out float v_c;",
      "layout(location = 3) noperspective sample out vec4 v_d;", "layout(location = 4) flat out uvec3 v_e;",
      "layout(location = 5) out float v_g;"}},
    {"interpolation_of_fragment_inputs",
     R"(@fragment fn fs(@location(0) @interpolate(flat) a: f32, @location(1) @interpolate(linear, centroid) b: f32,
               @location(2) @interpolate(perspective, sample) c: f32, @location(3) @interpolate(flat) u: u32,
               @location(4) d: vec2f) -> @location(0) vec4f {
  return vec4f(a + b + c + f32(u) + d.x);
})",
     {"layout(location = 0) flat in float a;", "layout(location = 1) noperspective centroid in float b;",
      "layout(location = 2) sample in float c;", "layout(location = 3) flat in uint u;",
      "layout(location = 4) in vec2 d;", "layout(location = 0) out vec4 fragColor;"}},
    {"compute_struct_inputs_are_flattened",
     R"(struct In { @builtin(local_invocation_index) i: u32, @builtin(global_invocation_id) g: vec3<u32> }
@group(0) @binding(0) var<storage, read_write> buf: array<u32>;
@compute @workgroup_size(2) fn main(input: In) { buf[input.i] = input.g.x; })",
     {"buf[min(gl_LocalInvocationIndex, (uint(buf.length()) - 1u))] = gl_GlobalInvocationID[0];"}},
    {"interface_names_do_not_collide",
     R"(var<private> fragColor: vec4<f32>;
@fragment fn main() -> @location(0) vec4<f32> {
  fragColor = vec4<f32>(1.0);
  return fragColor;
})",
     {"vec4 fragColor = vec4(0.0);", "layout(location = 0) out vec4 {x};{any}{x} = fragColor;"}},
    {"uniform_padding_and_texture_forms",
     R"(struct U { a: f32, @align(16) b: f32, @size(32) c: vec2<f32>, d: f32 }
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var arr: texture_2d_array<f32>;
@group(0) @binding(2) var depth: texture_depth_2d;
@group(0) @binding(3) var cmp: sampler_comparison;
@group(0) @binding(4) var lin: sampler;
@group(0) @binding(5) var ms: texture_multisampled_2d<i32>;
@group(0) @binding(6) var uints: texture_2d<u32>;
@fragment fn main(@builtin(position) p: vec4<f32>, @builtin(sample_index) si: u32) -> @builtin(sample_mask) u32 {
  let c = textureSample(arr, lin, p.xy, 2u) + textureGather(1, arr, lin, p.xy, 0)
        + textureSampleBaseClampToEdge(uints_f, lin, p.xy);
  let d = textureSampleCompare(depth, cmp, p.xy, 0.5) + textureLoad(depth, vec2<u32>(p.xy), 0u);
  let m = textureLoad(ms, vec2<i32>(p.xy), i32(si)).x + i32(textureLoad(uints, vec2<i32>(1), 0).y);
  let q = textureNumLayers(arr) + textureDimensions(arr).x + textureNumSamples(ms);
  return u32(c.x + d + u.d + u.b + u.c.x) + u32(m) + q + si;
}
@group(0) @binding(7) var uints_f: texture_2d<f32>;)",
     {"layout(std140, binding = 0) uniform _U_ubo {\n    float a;\n    uint _pad0;\n    uint _pad1;\n    uint _pad2;\n"
      "    float b;\n    vec2 c;\n    uvec4 _pad3;\n    uint _pad4;\n    uint _pad5;\n    float d;\n} u;",
      R"(uniform sampler2DShadow depth_cmp;)", R"(uniform sampler2D depth;)", R"(uniform isampler2DMS ms;)",
      R"(uniform usampler2D uints;)", "texture(arr_lin, vec3(gl_FragCoord.xy, float(2u)))",
      "textureGather(arr_lin, vec3(gl_FragCoord.xy, float(0)), 1)", "textureLod(uints_f_lin, clamp(",
      "texture(depth_cmp, vec3(gl_FragCoord.xy, 0.5))", "texelFetch(depth, ivec2(_qelm_uvec2_of_vec2(gl_FragCoord.xy)), int(0u)).x",
      "texelFetch(ms, ivec2(_qelm_ivec2_of_vec2(gl_FragCoord.xy)), int(int(uint(gl_SampleID))))",
      // Float to integer saturates: the nearest integer of the type, also above the
      // largest f32 that converts exactly.
      "ivec2 r = ivec2(clamp(x, -2147483648.0, 2147483520.0));\n    for (int i = 0; i < 2; i++) {\n"
      "        if (x[i] > 2147483520.0) r[i] = 2147483647;\n    }",
      "uint r = uint(clamp(x, 0.0, 4294967040.0));\n    if (x > 4294967040.0) r = 4294967295u;",
      "uint(textureSize(arr_lin, 0).z)", "uvec2(textureSize(arr_lin, 0).xy)",
      "uint(textureSamples(ms))", "gl_SampleMask[0] = int("}},
    {"gather_offsets",
     R"(@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var d: texture_depth_2d;
@group(0) @binding(2) var s: sampler;
@group(0) @binding(3) var c: sampler_comparison;
@fragment fn main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
  return textureGather(2, t, s, p.xy, vec2<i32>(1, -2)) + textureGatherCompare(d, c, p.xy, 0.5, vec2<i32>(3, 4));
})",
     {"textureGatherOffset(t_s, gl_FragCoord.xy, {any}, 2)", "textureGatherOffset(d_c, gl_FragCoord.xy, 0.5, {any})"}},
    // GLSL has no explicit-level comparison on a cube array; outside fragment shaders the
    // implicit-level one reads level zero.
    {"cube_array_comparison_at_level_zero_in_a_compute_shader",
     R"(@group(0) @binding(0) var t: texture_depth_cube_array;
@group(0) @binding(1) var c: sampler_comparison;
@group(0) @binding(2) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(1) fn main() { out[0] = textureSampleCompareLevel(t, c, vec3<f32>(1.0, 0.5, -0.25), 1, 0.5); })",
     {"texture(t_c, vec4({any}, float(1)), 0.5)"}},
    // std140 places a two-row matrix's columns 16 bytes apart, WGSL 8: a block holds
    // them as vec2 members, and reads rebuild the matrix or take the column.
    {"two_row_matrices_in_a_uniform",
     R"(struct Globals { transform: mat3x2<f32>, tint: vec4<f32>, rot: mat2x2<f32> }
@group(0) @binding(0) var<uniform> g: Globals;
@vertex fn main(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> {
  let q = g.transform * vec3<f32>(p, 1.0);
  return vec4<f32>(g.rot * q + g.transform[2], 0.0, 1.0) * g.tint.x;
})",
     {"uniform _Globals_ubo {\n    vec2 transform_c0;\n    vec2 transform_c1;\n    vec2 transform_c2;\n    vec4 tint;\n"
      "    vec2 rot_c0;\n    vec2 rot_c1;\n} g;",
      "mat3x2(g.transform_c0, g.transform_c1, g.transform_c2) * vec3(p, 1.0)", "(mat2(g.rot_c0, g.rot_c1) * {id}) + g.transform_c2"}},
    // A struct with @align and @size gaps inside another, in a uniform and a storage
    // buffer and in private memory: a declaration per layout with padding members, and
    // conversions where a part is read whole or stored whole. Arrays of two-row matrices
    // hold their columns in a struct each.
    {"nested_gaps_and_matrix_arrays_in_blocks",
     R"(struct Inner { a: f32, @align(16) b: u32, @size(24) c: vec2<f32> }
struct T { x: f32, m: mat3x2<f32>, @align(16) i: Inner, arr: array<Inner, 2>, ms: array<mat2x2<f32>, 2> }
struct W { k: u32, @align(32) i: Inner, rows: array<Inner, 2> }
@group(0) @binding(0) var<uniform> u: T;
@group(0) @binding(1) var<storage, read_write> w: W;
@group(0) @binding(2) var<uniform> t: mat2x2<f32>;
@group(0) @binding(3) var<storage, read> s: array<Inner, 3>;
var<private> keep: Inner;
@compute @workgroup_size(1) fn main(@builtin(local_invocation_index) lid: u32) {
  keep = u.i;
  w.i = u.arr[lid];
  w.rows = u.arr;
  let m = u.ms[lid + 1u];
  let p = &u.ms;
  w.i.c = (*p)[1][lid] + t[1] + u.m[lid % 3u] + m[0];
  w.rows[1] = s[lid];
  var all = u;
  w.k = u32(all.m[2].y) + keep.b + w.i.b + u.i.b;
})",
     {"struct _qelm_mat2_std140 {\n    vec2 c0;\n    vec2 c1;\n};",
      "struct Inner {\n    float a;\n    uint b;\n    vec2 c;\n};",
      "struct Inner_std140 {\n    float a;\n    uint _pad0;\n    uint _pad1;\n    uint _pad2;\n    uint b;\n    vec2 c;\n"
      "    uvec4 _pad3;\n};",
      "struct Inner_std430 {\n    float a;\n    uint _pad0[3];\n    uint b;\n    vec2 c;\n    uint _pad1[4];\n};",
      "    float x;\n    vec2 m_c0;\n    vec2 m_c1;\n    vec2 m_c2;\n    Inner_std140 i;\n    Inner_std140 arr[2];\n"
      "    _qelm_mat2_std140 ms[2];\n} u;",
      "    uint k;\n    uint _pad0;\n    uint _pad1;\n    uint _pad2;\n    uvec4 _pad3;\n    Inner_std430 i;\n"
      "    Inner_std430 rows[2];\n} w;",
      "uniform t_block { vec2 t_c0; vec2 t_c1; };", "buffer s_block { Inner_std430 s[3]; };",
      "Inner {x}(Inner_std140 v) {\n    return Inner(v.a, v.b, v.c);\n}", "keep = {x}(u.i);",
      "w.rows = _qelm_to_std430_{id}(_qelm_from_std140_{id}(u.arr));", "mat2(u.ms[1].c0, u.ms[1].c1)[",
      "+ t_c1 + mat3x2(u.m_c0, u.m_c1, u.m_c2)[",
      "T(u.x, mat3x2(u.m_c0, u.m_c1, u.m_c2), _qelm_from_std140_{id}(u.i), _qelm_from_std140_{id}(u.arr), "
      "_qelm_from_std140_{id}(u.ms))"}},
    {"whole_blocks_with_nested_gaps",
     R"(struct Inner { a: f32, @align(16) b: u32, @size(24) c: vec2<f32> }
struct A { n: atomic<u32>, @align(16) x: u32 }
struct W { k: u32, @align(32) i: Inner, rows: array<Inner, 2> }
struct R { h: u32, @size(12) g: u32, at: A, rt: array<Inner> }
@group(0) @binding(1) var<storage, read_write> w: W;
@group(0) @binding(2) var<storage, read_write> arr: array<Inner, 2>;
@group(0) @binding(3) var<storage, read_write> r: R;
@compute @workgroup_size(1) fn main(@builtin(local_invocation_index) lid: u32) {
  let x = w;
  w = W(7u, x.rows[1], array<Inner, 2>(x.i, x.i));
  arr = w.rows;
  r.rt[lid] = arr[0];
  atomicAdd(&r.at.n, arrayLength(&r.rt));
  r.h = r.at.x;
})",
     {"struct A_std430 {\n    uint n;\n    uint _pad0[3];\n    uint x;\n    uint _pad1[3];\n};",
      "    uint h;\n    uint g;\n    uint _pad0;\n    uint _pad1;\n    A_std430 at;\n    Inner_std430 rt[];\n} r;",
      "W(w.k, _qelm_from_std430_{id}(w.i), _qelm_from_std430_{id}(w.rows))",
      "w.k = {x}.k;\n{ws}w.i = _qelm_to_std430_{id}({x}.i);\n{ws}w.rows = _qelm_to_std430_{id}({x}.rows);",
      "Inner_std430 {x}(Inner v) {\n    Inner_std430 r;\n    r.a = v.a;\n    r.b = v.b;\n    r.c = v.c;\n    return r;\n}",
      "atomicAdd(r.at.n, uint(r.rt.length()))"}},
};

TEST(GlslWriterTest, FixturesKeepWGSLSemanticsAndCompile) {
  // Collected across the table so that glslang starts once for all fixtures.
  std::vector<Shader> shaders;
  for (const Fixture& f : kFixtures) {
    auto module = Lower(f.wgsl);
    ASSERT_TRUE(module) << f.name << ": " << module.error().Message();
    // The version must be given: most fixtures are compute shaders, which the default of 3.30
    // refuses.
    auto out = Compile(*module, Options{.LangVersion = Version430});
    ASSERT_TRUE(out) << f.name << ": " << out.error().Message();
    // A missing pattern is an EXPECT, so one run lists each missing piece of each fixture. A
    // fixture that fails to lower or compile stops the test, as there is no text to search.
    for (const char* p : f.patterns) {
      EXPECT_TRUE(Matches(out->Text, p)) << f.name << ": no match for\n" << p << "\n---\n" << out->Text;
    }
    // The name carries the fixture into glslang's messages, since the tool reports errors by file.
    shaders.push_back({fmt::format("{}.{}", f.name, Extension(module->EntryPoints[0].Stage)), out->Text});
  }
  BASE_REQUIRE_PROGRAM("glslangValidator");
  EXPECT_EQ(GlslangErrors(shaders), "");
}

TEST(GlslWriterTest, UnexpressibleConstructsAreErrors) {
  struct Case {
    const char* wgsl;
    Version version;
    const char* message;
  };
  // The first and last cases have no form even at 4.30, while the middle three depend on the
  // version and run at 3.30. The last one is a fragment shader on purpose: there the implicit
  // level comes from derivatives and may not be zero, whereas the compute fixture above can use
  // the plain call. Messages are compared whole.
  const Case cases[] = {
      {"@group(0) @binding(0) var img: texture_storage_2d<bgra8unorm, write>;\n"
       "@compute @workgroup_size(1) fn main() { textureStore(img, vec2<i32>(0), vec4<f32>(1.0)); }",
       Version430, "glsl: storage texture \"img\": format 22 has no GLSL image format"},
      {"@group(0) @binding(0) var<storage, read_write> out: array<f32>;\n"
       "@fragment fn main() -> @location(0) vec4<f32> { return vec4<f32>(out[0]); }",
       Version330, "glsl: storage buffer \"out\": runtime-sized arrays require GLSL 4.30+"},
      {"@fragment fn main(@location(0) x: f32) -> @location(0) vec4<f32> { return vec4<f32>(frexp(x).fract); }",
       Version330, "glsl: frexp requires GLSL 4.00"},
      {"@fragment fn main(@location(0) @interpolate(linear, sample) x: f32) -> @location(0) vec4<f32> { return vec4<f32>(x); }",
       Version330, "glsl: sample interpolation requires GLSL 4.00"},
      {"@group(0) @binding(0) var t: texture_depth_cube_array;\n@group(0) @binding(1) var c: sampler_comparison;\n"
       "@fragment fn main() -> @location(0) vec4<f32> {\n"
       "  return vec4<f32>(textureSampleCompareLevel(t, c, vec3<f32>(1.0), 0, 0.5)); }",
       Version430, "glsl: a depth comparison at level zero on a cube array texture has no GLSL form"},
  };
  for (const Case& c : cases) {
    auto out = FromWGSL(c.wgsl, "", c.version);
    // Reading out->Text is valid here because the streamed part is evaluated just when the
    // assertion fails, that is when out holds a value.
    ASSERT_FALSE(out) << c.wgsl << "\n---\n" << out->Text;
    EXPECT_EQ(out.error().Message(), c.message);
  }
}

// Wraps a function in the smallest module the writer takes: type 0 is f32, function 0 is f, and
// the entry point main is a compute shader with a 1x1x1 workgroup. Callers rely on these indices,
// so types they add start at 1.
ir::Module ComputeModule(ir::Function f) {
  ir::Module m;
  m.Types.push_back({"", ir::ScalarType{ir::ScalarKind::Float, 4}});
  m.Functions.push_back(std::move(f));
  m.EntryPoints.push_back({"main", ir::ShaderStage::Compute, ir::FunctionHandle(0), {1, 1, 1}});
  return m;
}

// A chain of lets that each use the previous one twice doubles in size at every step
// when each use repeats the text.
TEST(GlslWriterTest, DoublingLetsGiveLinearText) {
  std::string wgsl = "@group(0) @binding(0) var<storage, read_write> out: array<f32>;\n"
                     "@compute @workgroup_size(1) fn main() {\n  let a0 = out[0];\n";
  // Repeated as text, a60 would hold 2 to the power of 60 copies of a0, so naming each let is what
  // makes the output finite in practice.
  for (int i = 1; i <= 60; ++i) wgsl += fmt::format("  let a{} = a{} + a{};\n", i, i - 1, i - 1);
  wgsl += "  out[1] = a60;\n}\n";
  auto out = FromWGSL(wgsl);
  ASSERT_TRUE(out) << out.error().Message();
  // The limit allows about 66 characters for each of the 60 lets, header included. It is a bound
  // on growth, not an exact size, so small changes of wording still pass.
  EXPECT_LT(out->Text.size(), 4000u) << out->Text;
  BASE_REQUIRE_PROGRAM("glslangValidator");
  EXPECT_EQ(GlslangErrors({{"lets.comp", out->Text}}), "");
}

// Operator chains are written along their spine, not by nesting: a sum of 250 terms
// from the front end (as long as it takes a chain), and a right-nested chain built by hand.
TEST(GlslWriterTest, LongOperatorChainsAreWritten) {
  std::string wgsl = "@compute @workgroup_size(1) fn main() { var a: f32 = 1.0; var s: f32 = a";
  // Together with the a already written, this makes 250 additions.
  for (int i = 0; i < 250; ++i) wgsl += " + a";
  auto out = FromWGSL(wgsl + "; }", "main");
  ASSERT_TRUE(out) << out.error().Message();
  // Additions group to the left, so the chain needs one pair of parentheses.
  std::string sum = "s = (a";
  for (int i = 0; i < 250; ++i) sum += " + a";
  // The closing parenthesis directly before the semicolon shows that no further pairs were opened
  // along the chain.
  EXPECT_NE(out->Text.find(sum + ");\n"), std::string::npos);

  using E = ir::Expression;
  ir::Function f{.Name = "main"};
  f.LocalVars.push_back({"x", ir::TypeHandle(0), std::nullopt});
  // Expression handles are indices into this list: 0 is the variable x and 1 the literal 1.0, and
  // the loop below continues from 2.
  f.Expressions.push_back(E{ir::ExprLocalVariable{0}});
  f.Expressions.push_back(E{ir::Literal{ir::LiteralF32{1.0f}}});
  for (uint32_t i = 2; i < 100002; ++i) {
    // The previous expression is the right operand, so the tree leans right. Its parentheses carry
    // meaning and cannot be dropped: 1 - (1 - 1) is 1, but (1 - 1) - 1 is -1.
    f.Expressions.push_back(E{ir::ExprBinary{ir::BinaryOperator::Subtract, ir::ExpressionHandle(1), ir::ExpressionHandle(i - 1)}});
  }
  // Stores the last expression, handle 100001, and so pulls in the whole chain of 100000
  // subtractions.
  f.Body.push_back(ir::Statement{ir::StmtStore{ir::ExpressionHandle(0), ir::ExpressionHandle(100001)}});
  auto nested = Compile(ComputeModule(std::move(f)), Options{.LangVersion = Version430});
  ASSERT_TRUE(nested) << nested.error().Message();
  EXPECT_NE(nested->Text.find("x = (1.0 - (1.0 - (1.0 - "), std::string::npos);
  // Each level adds 8 characters, "(1.0 - " and a closing parenthesis, so about 800,000 in all.
  // The bound leaves room but catches text that grows faster than the chain.
  EXPECT_LT(nested->Text.size(), 2'000'000u);

  BASE_REQUIRE_PROGRAM("glslangValidator");
  // The sum alone goes to glslang; the nested chain is checked as text.
  EXPECT_EQ(GlslangErrors({{"sum.comp", out->Text}}), "");
}

// loop { if c { continue; } x = 1.0; continuing { x = 2.0; break if c; } }, built by
// hand because the front end has no break-if yet.
TEST(GlslWriterTest, ContinueRunsTheBreakIf) {
  using E = ir::Expression;
  using S = ir::Statement;
  // Builds the same loop twice, the flag deciding whether the continue stands directly in the if
  // or inside a switch within it.
  auto build = [](bool inSwitch) {
    ir::Function f{.Name = "main"};
    f.LocalVars.push_back({"x", ir::TypeHandle(0), std::nullopt});
    // The handles used below are positions in this list: 0 is x, 1 is true, 2 is 1.0, 3 is 2.0 and
    // 4 is the switch's selector.
    f.Expressions = {E{ir::ExprLocalVariable{0}}, E{ir::Literal{ir::LiteralBool{true}}}, E{ir::Literal{ir::LiteralF32{1.0f}}},
                     E{ir::Literal{ir::LiteralF32{2.0f}}}, E{ir::Literal{ir::LiteralI32{1}}}};
    ir::StmtLoop loop;
    ir::Block cont{S{ir::StmtContinue{}}};
    if (inSwitch) {
      ir::StmtSwitch sw{ir::ExpressionHandle(4), {}};
      // Moves the continue into the case's body. The next line must then give cont a new value,
      // since it is still needed as the body of the if.
      sw.Cases.push_back({ir::SwitchValueDefault{}, std::move(cont), false});
      cont = ir::Block{S{std::move(sw)}};
    }
    loop.Body.push_back(S{ir::StmtIf{ir::ExpressionHandle(1), std::move(cont), {}}});
    loop.Body.push_back(S{ir::StmtStore{ir::ExpressionHandle(0), ir::ExpressionHandle(2)}});
    loop.Continuing.push_back(S{ir::StmtStore{ir::ExpressionHandle(0), ir::ExpressionHandle(3)}});
    // Uses the same condition as the if, so both read "if (true)" in the text. The expected pieces
    // tell them apart by what follows.
    loop.BreakIf = ir::ExpressionHandle(1);
    f.Body.push_back(S{std::move(loop)});
    ir::Module m;
    m.Types.push_back({"", ir::ScalarType{ir::ScalarKind::Float, 4}});
    m.Functions.push_back(std::move(f));
    m.EntryPoints.push_back({"main", ir::ShaderStage::Compute, ir::FunctionHandle(0), {1, 1, 1}});
    return m;
  };
  auto out = Compile(build(false), Options{.LangVersion = Version430});
  ASSERT_TRUE(out) << out.error().Message();
  // The continuing block and its break-if appear twice, once before the continue and once at the
  // loop's end. If the copy left out the break-if, a pass that continues could never leave the
  // loop.
  EXPECT_NE(out->Text.find("    for (;;) {\n        if (true) {\n            x = 2.0;\n            if (true) { break; }\n"
                           "            continue;\n        }\n        x = 1.0;\n        x = 2.0;\n        if (true) { break; }\n    }\n"),
            std::string::npos)
      << out->Text;
  // Inside a switch a continue sets the loop's flag and leaves the switch (a break there
  // would leave the switch, not the loop, and drivers differ on a continue there); after
  // the switch the flag runs the continuing block and the break-if.
  auto inSwitch = Compile(build(true), Options{.LangVersion = Version430});
  ASSERT_TRUE(inSwitch) << inSwitch.error().Message();
  // The flag is declared inside the loop body, so every pass starts with it false and an earlier
  // continue cannot act again.
  EXPECT_NE(inSwitch->Text.find("    for (;;) {\n        bool _continue = false;\n"), std::string::npos) << inSwitch->Text;
  EXPECT_NE(inSwitch->Text.find("                default:\n                    _continue = true;\n                    break;\n"),
            std::string::npos)
      << inSwitch->Text;
  // The test of the flag comes right after the switch, still inside the if, so the store of 1.0
  // that follows the if is skipped, just as a real continue would skip it.
  EXPECT_NE(inSwitch->Text.find("            }\n            if (_continue) {\n                x = 2.0;\n"
                                "                if (true) { break; }\n                continue;\n            }\n"),
            std::string::npos)
      << inSwitch->Text;
  BASE_REQUIRE_PROGRAM("glslangValidator");
  EXPECT_EQ(GlslangErrors({{"breakif.comp", out->Text}, {"breakif_switch.comp", inSwitch->Text}}), "");
}

// ---------------------------------------------------------------------------------
// Malformed IR: the GL road does not validate, so the writer must refuse it cleanly.

TEST(GlslWriterTest, MalformedIRGivesErrors) {
  using E = ir::Expression;
  using S = ir::Statement;
  // The error is a part to look for, not the full message, so it pins the reason and leaves the
  // surrounding words free.
  struct Case {
    const char* name;
    ir::Module module;
    const char* error;
  };
  std::vector<Case> cases;
  {
    ir::Function f{.Name = "main"};
    f.LocalVars.push_back({"x", ir::TypeHandle(0), std::nullopt});
    f.Expressions.push_back(E{ir::ExprLocalVariable{0}});
    // Handle 9 points past a list of one expression. The message must lead to the place, naming
    // the function, the statement's index and the handle.
    f.Body.push_back(S{ir::StmtStore{ir::ExpressionHandle(0), ir::ExpressionHandle(9)}});
    cases.push_back({"bad expression handle", ComputeModule(std::move(f)), "glsl: validation failed: in function main, statement 0: value expression 9 does not exist"});
  }
  {
    ir::Function f{.Name = "main"};
    f.LocalVars.push_back({"x", ir::TypeHandle(0), std::nullopt});
    f.Expressions.push_back(E{ir::ExprLocalVariable{0}});
    // A default-built expression holds no alternative, so its handle is in range and the check has
    // to look at the content.
    f.Expressions.push_back(E{});
    f.Body.push_back(S{ir::StmtStore{ir::ExpressionHandle(0), ir::ExpressionHandle(1)}});
    cases.push_back({"expression without a kind", ComputeModule(std::move(f)), "expression has nil kind"});
  }
  {
    ir::Function f{.Name = "main"};
    f.Body.push_back(S{});
    cases.push_back({"statement without a kind", ComputeModule(std::move(f)), "statement has nil kind"});
  }
  {
    ir::Function f{.Name = "main"};
    // The module has type 0 alone. No statement uses x, so the declaration itself must be checked.
    f.LocalVars.push_back({"x", ir::TypeHandle(7), std::nullopt});
    cases.push_back({"bad type handle", ComputeModule(std::move(f)), "local variable 0 (x): type 7 does not exist"});
  }
  {
    ir::Function f{.Name = "main"};
    // No statement refers to this expression, and the bad handle inside it must be found all the
    // same.
    f.Expressions.push_back(E{ir::ExprGlobalVariable{ir::GlobalVariableHandle(3)}});
    cases.push_back({"bad global handle", ComputeModule(std::move(f)), "global variable 3 does not exist"});
  }
  {
    ir::Function f{.Name = "main"};
    f.Body.push_back(S{ir::StmtCall{ir::FunctionHandle(5), {}, std::nullopt}});
    cases.push_back({"bad call", ComputeModule(std::move(f)), "function 5 does not exist"});
  }
  {
    ir::Module m = ComputeModule(ir::Function{.Name = "main"});
    // Nothing has the type S, yet its member's handle must still be checked. The struct is well
    // formed apart from that handle.
    m.Types.push_back({"S", ir::StructType{{{"a", ir::TypeHandle(40), std::nullopt, 0}}, 4}});
    cases.push_back({"struct member of a bad type", std::move(m), "struct member \"a\" type 40 does not exist"});
  }
  {
    ir::Module m = ComputeModule(ir::Function{.Name = "main"});
    // Changed after the module is built, because ComputeModule sets up an entry point that fits.
    m.EntryPoints[0].Function = ir::FunctionHandle(4);
    cases.push_back({"entry point function", std::move(m), "glsl: validation failed: entry point \"main\": function 4 does not exist"});
  }
  {
    // A negation chain far deeper than any source nesting.
    ir::Function f{.Name = "main"};
    f.LocalVars.push_back({"x", ir::TypeHandle(0), std::nullopt});
    f.Expressions.push_back(E{ir::ExprLocalVariable{0}});
    f.Expressions.push_back(E{ir::Literal{ir::LiteralF32{1.0f}}});
    // 19998 negations. The writer takes a binary chain of 100000, as LongOperatorChainsAreWritten
    // shows, but this unary chain runs into the depth limit and is refused before it can exhaust
    // the stack.
    for (uint32_t i = 2; i < 20000; ++i) f.Expressions.push_back(E{ir::ExprUnary{ir::UnaryOperator::Negate, ir::ExpressionHandle(i - 1)}});
    f.Body.push_back(S{ir::StmtStore{ir::ExpressionHandle(0), ir::ExpressionHandle(19999)}});
    cases.push_back({"deep expression", ComputeModule(std::move(f)), "glsl: expressions nested too deeply"});
  }
  {
    // An operator that is its own operand.
    ir::Function f{.Name = "main"};
    f.LocalVars.push_back({"x", ir::TypeHandle(0), std::nullopt});
    f.Expressions.push_back(E{ir::ExprLocalVariable{0}});
    // Handle 1 is this expression itself. It lies within the list, so a range check passes;
    // following the operands has no end, and the depth limit is what stops it.
    f.Expressions.push_back(E{ir::ExprBinary{ir::BinaryOperator::Add, ir::ExpressionHandle(1), ir::ExpressionHandle(1)}});
    f.Body.push_back(S{ir::StmtStore{ir::ExpressionHandle(0), ir::ExpressionHandle(1)}});
    cases.push_back({"cyclic operator", ComputeModule(std::move(f)), "glsl: expressions nested too deeply"});
  }
  {
    ir::Function f{.Name = "main"};
    ir::Block block;
    for (int i = 0; i < 3000; ++i) {
      ir::Block outer;
      // Wraps from the inside out: the blocks so far move into a new outer one, which then takes
      // their place. The innermost is empty, and after the loop 3000 statements are nested.
      outer.push_back(S{ir::StmtBlock{std::move(block)}});
      block = std::move(outer);
    }
    f.Body = std::move(block);
    cases.push_back({"deep statements", ComputeModule(std::move(f)), "glsl: function \"main\": statements nested too deeply"});
  }
  {
    // Shared operands without names: the text would double at each level.
    ir::Function f{.Name = "main"};
    f.LocalVars.push_back({"x", ir::TypeHandle(0), std::nullopt});
    f.Expressions.push_back(E{ir::ExprLocalVariable{0}});
    f.Expressions.push_back(E{ir::Literal{ir::LiteralF32{1.0f}}});
    // 60 additions, each using the previous one for both operands, would write the literal 2 to
    // the power of 60 times. In DoublingLetsGiveLinearText names break this growth; these
    // expressions have none, so the writer must notice the size and give up.
    for (uint32_t i = 2; i < 62; ++i) {
      f.Expressions.push_back(E{ir::ExprBinary{ir::BinaryOperator::Add, ir::ExpressionHandle(i - 1), ir::ExpressionHandle(i - 1)}});
    }
    f.Body.push_back(S{ir::StmtStore{ir::ExpressionHandle(0), ir::ExpressionHandle(61)}});
    cases.push_back({"exponential text", ComputeModule(std::move(f)), "is too large to write"});
  }
  {
    // Types and constants that share their parts: each level doubles a plain walk.
    ir::Module m = ComputeModule(ir::Function{.Name = "main"});
    m.Constants.push_back({"c0", ir::TypeHandle(0), ir::ScalarValue{0, ir::ScalarKind::Float}});
    // S1 holds two floats, S2 two of S1, and so on, so a value of S60 has 2 to the power of 60
    // floats although the module lists just 61 types. Type i lands at handle i because f32 sits at
    // 0.
    for (uint32_t i = 1; i <= 60; ++i) {
      m.Types.push_back({fmt::format("S{}", i), ir::StructType{{{"a", ir::TypeHandle(i - 1), std::nullopt, 0},
                                                               {"b", ir::TypeHandle(i - 1), std::nullopt, 0}}, 8}});
    }
    // A local variable starts at zero, so declaring x calls for a written-out zero value of S60.
    m.Functions[0].LocalVars.push_back({"x", ir::TypeHandle(60), std::nullopt});
    // Copies m, since the next case goes on from the same types.
    cases.push_back({"shared struct members", m, "too large"});
    // Without this the second case would fail on the variable again and say nothing about
    // constants.
    m.Functions[0].LocalVars.clear();
    // Constant i has type i and uses constant i - 1 twice, mirroring the structs. The indices
    // agree because c0 is constant 0 and has type 0.
    for (uint32_t i = 1; i <= 60; ++i) {
      m.Constants.push_back({"", ir::TypeHandle(i), ir::CompositeValue{{ir::ConstantHandle(i - 1), ir::ConstantHandle(i - 1)}}});
    }
    cases.push_back({"shared constant components", std::move(m), "too large"});
  }
  {
    // Layout qualifiers are signed: values past INT32_MAX are refused, not wrapped.
    ir::Module m = ComputeModule(ir::Function{.Name = "main"});
    // 2147483648 is one more than INT32_MAX, the smallest value that has to be refused. The
    // message must show it unsigned, not as a negative number.
    m.EntryPoints[0].Workgroup = {0x80000000u, 1, 1};
    cases.push_back({"workgroup size past INT32_MAX", std::move(m), "workgroup size 2147483648 is beyond GLSL's range"});
    ir::Function f{.Name = "main"};
    f.Result = ir::FunctionResult{ir::TypeHandle(0), ir::LocationBinding{0x80000000u, std::nullopt}};
    // The function returns a real value, so that the location is the one thing wrong with it.
    f.Expressions.push_back(E{ir::Literal{ir::LiteralF32{1.0f}}});
    f.Body.push_back(S{ir::StmtReturn{ir::ExpressionHandle(0)}});
    ir::Module frag = ComputeModule(std::move(f));
    // Replaces the compute entry point, because a result with a location needs a stage that has
    // such outputs.
    frag.EntryPoints[0] = {"main", ir::ShaderStage::Fragment, ir::FunctionHandle(0), {0, 0, 0}};
    cases.push_back({"location past INT32_MAX", std::move(frag), "location 2147483648 is beyond GLSL's range"});
  }
  for (const Case& c : cases) {
    // Returning at all is part of the check: a writer that walked every path of the shared or
    // cyclic cases would hang or overflow the stack here.
    auto out = Compile(c.module, Options{.LangVersion = Version430});
    ASSERT_FALSE(out) << c.name << "\n" << out->Text;
    EXPECT_NE(out.error().Message().find(c.error), std::string::npos) << c.name << ": " << out.error().Message();
  }
}

// ---------------------------------------------------------------------------------
// The shared corpus: every entry point at 4.30 core compiles and each render pair links;
// at 3.30 core each pair either compiles and links or is refused with a reason.

TEST(GlslCorpusTest, EveryEntryPointCompiles) {
  BASE_REQUIRE_PROGRAM("glslangValidator");
  const std::vector<std::filesystem::path> files = qelm::testing::CorpusShaders(QELM_SOURCE_ROOT);
  // Guards against passing on nothing: with a wrong source root the loops below would find no
  // files and report no failure.
  ASSERT_GE(files.size(), 25u);
  for (Version version : {Version430, Version330}) {
    // Both lists start anew for each version, because the file names do not contain the version
    // and would clash.
    std::vector<Shader> shaders;
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& path : files) {
      const std::string source = ReadFile(path);
      // These sources are meant to be rejected, so they have no output to check.
      if (source.starts_with("// expect-error:")) continue;
      auto module = Lower(source);
      if (!module) {
        // Records the failure and goes on, so that one broken shader does not hide the results of
        // the others.
        ADD_FAILURE() << path.filename() << ": front end: " << module.error().Message();
        continue;
      }
      // Hold the names of texts that were written, so a refused entry point never becomes part of
      // a link pair with a file that does not exist.
      std::vector<std::string> verts, frags;
      for (const ir::EntryPoint& ep : module->EntryPoints) {
        // The name is always given, as a corpus file may hold several entry points.
        auto out = Compile(*module, Options{.LangVersion = version, .EntryPoint = ep.Name});
        if (!out) {
          // Only a version that lacks something may refuse a corpus shader.
          EXPECT_TRUE(version == Version330 && out.error().Message().find("require") != std::string::npos)
              << path.filename() << " " << ep.Name << " at " << version.String() << ": " << out.error().Message();
          continue;
        }
        // Source file and entry point together keep names apart, both between files and within
        // one.
        const std::string name = fmt::format("{}.{}.{}", path.stem().string(), ep.Name, Extension(ep.Stage));
        shaders.push_back({name, out->Text});
        (ep.Stage == ir::ShaderStage::Vertex ? verts : frags).push_back(name);
      }
      for (const std::string& vert : verts) {
        // Pairs each vertex entry point with each fragment one of the same source: two and three
        // would give six links. A source that lacks one of the stages adds none.
        for (const std::string& frag : frags) links.emplace_back(vert, frag);
      }
    }
    EXPECT_EQ(GlslangErrors(shaders, links), "") << version.String();
    // At 4.30 an empty list would mean that linking was not tested at all. At 3.30 refusals are
    // allowed, so the same demand is not made there.
    if (version == Version430) {
      EXPECT_FALSE(links.empty());
    }
  }
}

}  // namespace
}  // namespace qelm::glsl
