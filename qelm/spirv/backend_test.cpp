/*
 * Checks the SPIR-V generator from two ends: WGSL text goes through the whole compiler, and
 * hand-built IR goes straight to a Backend. Each test takes the resulting bytes and judges them by
 * raw words, by disassembly text or by the validator's verdict, while malformed IR is judged by
 * the message of the error it gives. The external tools are reached through one helper that writes
 * the module to a temporary file. Table-driven tests build a fresh module or compile for every
 * row, so rows share no state. IR tests start from one small module whose type handles are fixed,
 * and add to it.
 */
#include "qelm/spirv/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <cstdlib>
#include <sstream>

#include "base/testing/process.h"
#include "qelm/compiler.h"
#include "qelm/spirv/spirv_testing.h"
#include "qelm/testdata/corpus.h"

namespace qelm::spirv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both corpus tests find their shaders from this root.
const std::filesystem::path kSourceRoot = QELM_SOURCE_ROOT;

// Reads in binary mode, so the text compares byte for byte with what was written. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks at the minor version alone. Plain Vulkan 1.1 accepts SPIR-V up to 1.3, so 1.4 needs the
// combined environment; 1.6 and later fall through to vulkan1.3.
std::string TargetEnv(Version v) {
  if (v.Minor <= 3) return "vulkan1.1";
  if (v.Minor == 4) return "vulkan1.1spv1.4";
  if (v.Minor == 5) return "vulkan1.2";
  return "vulkan1.3";
}

// Runs a SPIR-V tool on the module; the tool's exit code and output.
base::testing::ProcessResult RunTool(const std::string& tool, const std::vector<uint8_t>& bytes,
                                     std::vector<std::string> args) {
  // Must stay alive until the process has finished, as the tool reads the module from inside this
  // directory.
  base::testing::TempDir dir;
  const std::string path = dir.Path() + "/module.spv";
  EXPECT_TRUE(base::testing::WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // The tool goes first and the file last, around the caller's options: spirv-val --target-env
  // vulkan1.1 <dir>/module.spv.
  args.insert(args.begin(), tool);
  args.push_back(path);
  auto r = base::testing::RunProcess(args);
  EXPECT_TRUE(r.has_value());
  // When the process could not be run, the EXPECT above has already failed the test; the default
  // result merely lets the caller carry on.
  return r ? *r : base::testing::ProcessResult{};
}

// spirv-val's complaint, empty when the module is valid.
std::string ValidationProblem(const std::vector<uint8_t>& bytes, Version v = Version1_3) {
  // Both streams are joined, so the complaint is kept whichever one the tool writes to.
  auto r = RunTool("spirv-val", bytes, {"--target-env", TargetEnv(v)});
  return r.ExitCode == 0 ? "" : r.Stdout + r.Stderr;
}

// The disassembly with numeric ids and without the indentation.
std::string Disassemble(const std::vector<uint8_t>& bytes) {
  // Without raw ids spirv-dis would print friendly names in place of numbers, and patterns such as
  // %[0-9]+ or "%1 = OpExtInstImport" would not match.
  const std::string text = RunTool("spirv-dis", bytes, {"--raw-id", "--no-color"}).Stdout;
  std::string out;
  // True from a newline until the first character that is not a space, so a run of leading spaces
  // is dropped and spaces inside the line stay: "     %2 = OpTypeVoid" becomes "%2 = OpTypeVoid".
  // This lets an expected text span several lines without knowing the tool's column width.
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == ' ') continue;
    lineStart = c == '\n';
    out += c;
  }
  return out;
}

// A few small kernels are pinned by their disassembly, reviewed when it changes;
// QELM_UPDATE_GOLDEN=1 rewrites the files.
TEST(CorpusTest, Goldens) {
  BASE_REQUIRE_PROGRAM("spirv-dis");
  for (const char* name : {"tile_backdrop", "stencil_fill"}) {
    SCOPED_TRACE(name);
    auto bytes = qelm::Compile(ReadFile(qelm::testing::CorpusShader(kSourceRoot, name).string()));
    ASSERT_TRUE(bytes) << bytes.error().Message();
    const std::string dis = Disassemble(*bytes);
    const std::string golden = std::string(TESTDATA_DIR) + "/golden/" + name + ".spvasm";
    // Tests only whether the variable is set, so QELM_UPDATE_GOLDEN=0 rewrites the files as well.
    if (std::getenv("QELM_UPDATE_GOLDEN") != nullptr) {
      std::filesystem::create_directories(std::filesystem::path(golden).parent_path());
      ASSERT_TRUE(base::testing::WriteFile(golden, dis));
    }
    // Also runs after a rewrite, then reading back what was just written. A golden file that is
    // missing reads as empty and shows up here as a difference.
    EXPECT_EQ(dis, ReadFile(golden));
  }
}

// A shader whose first line starts with the expect-error marker must be refused with the text that
// follows it; every other shader must compile and pass the validator.
TEST(CorpusTest, EveryShaderCompilesAndValidates) {
  BASE_REQUIRE_PROGRAM("spirv-val");
  const std::vector<std::filesystem::path> files = qelm::testing::CorpusShaders(kSourceRoot);
  // The loop below would pass without checking anything if the search found no shaders, so a
  // minimum count is required first.
  ASSERT_GE(files.size(), 25u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string source = ReadFile(file.string());
    constexpr std::string_view kExpect = "// expect-error: ";
    auto bytes = qelm::Compile(source);
    if (source.starts_with(kExpect)) {
      // Takes the rest of the first line. For "// expect-error: bad type" the marker is 17
      // characters and the newline sits at 25, so 8 characters are kept. Without a newline the
      // length becomes huge and substr stops at the end of the text.
      const std::string want = source.substr(kExpect.size(), source.find('\n') - kExpect.size());
      EXPECT_FALSE(bytes);
      if (!bytes) {
        EXPECT_THAT(bytes.error().Message(), HasSubstr(want));
      }
      continue;
    }
    // Records the failure and moves on where an ASSERT would end the test, so one run reports
    // every failing shader.
    if (!bytes) {
      ADD_FAILURE() << bytes.error().Message();
      continue;
    }
    EXPECT_EQ(ValidationProblem(*bytes), "");
  }
}

}  // namespace
}  // namespace qelm::spirv

namespace qelm::spirv {
namespace {

using testing::Words;

// f32, i32, u32 and bool at handles 0 to 3, and one function with an expression arena.
ir::Module BasicModule() {
  ir::Module m;
  // A type's position here is its handle: ir::TypeHandle(2) is u32, and the first type a test
  // appends gets handle 4. Adding a type to this list would shift the handles written out in the
  // tests below and the ids pinned in MinimalComputeModule.
  m.Types = {{"f32", ir::ScalarType{ir::ScalarKind::Float, 4}},
             {"i32", ir::ScalarType{ir::ScalarKind::Sint, 4}},
             {"u32", ir::ScalarType{ir::ScalarKind::Uint, 4}},
             {"bool", ir::ScalarType{ir::ScalarKind::Bool, 1}}};
  // Body and expressions stay empty for the tests to fill; the back end still ends the function
  // with a return, as the pinned words below show.
  m.Functions.push_back(ir::Function{.Name = "main"});
  m.EntryPoints.push_back({"main", ir::ShaderStage::Compute, ir::FunctionHandle(0), {1, 1, 1}});
  return m;
}

// Pins the whole module word by word after the header, so a change in id allocation or section
// order shows here without any external tool.
TEST(BackendTest, MinimalComputeModule) {
  auto bytes = NewBackend(Options{}).Compile(BasicModule());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Five header words come first, so instructions begin at w[5]. Each opens with a word holding
  // its length in the high half and its opcode in the low half: 0x00020011 is two words of opcode
  // 17, OpCapability. Strings are packed four bytes to a word, low byte first, with a terminating
  // zero: "main" fills 0x6E69616D and needs a second word of 0.
  const std::vector<uint32_t> w = Words(*bytes);
  // Has to be an ASSERT: the iterator ranges below reach to w.begin() + 27 and would run past a
  // shorter module. The sum is 5 header words, 11, 11 and 27.
  ASSERT_EQ(w.size(), 54u);
  // Major version in the second-highest byte, minor in the next: 1.3.
  EXPECT_EQ(w[1], 0x00010300u);
  // The bound is one more than the highest id in use, which is %9, the label.
  EXPECT_EQ(w[3], 10u);  // bound
  // OpCapability Shader; %1 = OpExtInstImport "GLSL.std.450"; OpMemoryModel Logical GLSL450
  EXPECT_EQ(std::vector<uint32_t>(w.begin() + 5, w.begin() + 16),
            (std::vector<uint32_t>{0x00020011, 1, 0x0006000B, 1, 0x4C534C47, 0x6474732E, 0x3035342E, 0, 0x0003000E,
                                   0, 1}));
  // OpEntryPoint GLCompute %8 "main"; OpExecutionMode %8 LocalSize 1 1 1
  EXPECT_EQ(std::vector<uint32_t>(w.begin() + 16, w.begin() + 27),
            (std::vector<uint32_t>{0x0005000F, 5, 8, 0x6E69616D, 0, 0x00060010, 8, 17, 1, 1, 1}));
  // Types %2..%5, %6 = void, %7 = function type, %8 = OpFunction, %9 = OpLabel, return, end.
  EXPECT_EQ(std::vector<uint32_t>(w.begin() + 27, w.end()),
            (std::vector<uint32_t>{0x00030016, 2, 32, 0x00040015, 3, 32, 1, 0x00040015, 4, 32, 0, 0x00020014, 5,
                                   0x00020013, 6, 0x00030021, 7, 6, 0x00050036, 6, 8, 0, 7, 0x000200F8, 9,
                                   0x000100FD, 0x00010038}));
}

// Compiles the same module with and without debug names. Each compile gets a new Backend, since
// Compile may be called once.
TEST(BackendTest, OptionsCapabilitiesAndDebugNames) {
  ir::Module m = BasicModule();
  m.GlobalVariables.push_back({"counter", ir::AddressSpace::Private, std::nullopt, ir::TypeHandle(2), std::nullopt});
  Options o;
  // Shader is named although the back end declares it anyway, and ImageQuery is named twice. The
  // text expected below runs from Shader through a single ImageQuery straight to the import, so a
  // repeated ImageQuery would break the match.
  o.Capabilities = {CapabilityShader, CapabilityImageQuery, CapabilityImageQuery};
  auto plain = NewBackend(o).Compile(m);
  ASSERT_TRUE(plain);
  o.Debug = true;
  auto named = NewBackend(o).Compile(m);
  ASSERT_TRUE(named);
  const std::string dis = Disassemble(*named);
  EXPECT_THAT(dis, HasSubstr("OpCapability Shader\nOpCapability ImageQuery\n%1 = OpExtInstImport"));
  // The import takes %1, so the type at handle 0 gets %2.
  EXPECT_THAT(dis, HasSubstr("OpName %2 \"f32\""));
  EXPECT_THAT(dis, HasSubstr("\"counter\""));
  EXPECT_THAT(Disassemble(*plain), Not(HasSubstr("OpName")));
}

// With PointSize, every vertex entry point writes a PointSize of 1.0 before its body and
// lists it in its interface; fragment entry points and the default output are unchanged.
TEST(BackendTest, PointSizeOption) {
  // The vertex shader returns from two places, so a size written only at the final return would be
  // missed on the early path.
  constexpr std::string_view kSource = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  if (i == 0u) { return vec4<f32>(0.0); }
  return vec4<f32>(1.0);
}
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }
)";
  CompileOptions options;
  options.PointSize = true;
  auto with = CompileWithOptions(kSource, options);
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(ValidationProblem(*with), "");
  const std::string dis = Disassemble(*with);
  EXPECT_THAT(dis, HasSubstr("OpDecorate %"));
  EXPECT_THAT(dis, HasSubstr("BuiltIn PointSize"));
  // The line break closes the list, so the count is exact: vertex_index, position and PointSize
  // make three ids. The fragment entry point below has its colour output and nothing more.
  EXPECT_THAT(dis, ::testing::ContainsRegex("OpEntryPoint Vertex %[0-9]+ \"vs\" %[0-9]+ %[0-9]+ %[0-9]+\n"));
  EXPECT_THAT(dis, ::testing::ContainsRegex("OpEntryPoint Fragment %[0-9]+ \"fs\" %[0-9]+\n"));
  EXPECT_THAT(dis, ::testing::ContainsRegex("OpStore %[0-9]+ %[0-9]+\n"));
  auto without = Compile(kSource);
  ASSERT_TRUE(without);
  EXPECT_THAT(Disassemble(*without), Not(HasSubstr("PointSize")));
}

// Small shaders, each pinning a construct that must come out as valid SPIR-V with the
// instructions that give WGSL's results.
struct Fixture {
  // Used for the failure trace, to tell which row failed.
  std::string_view name;
  std::string_view source;
  // Plain substrings, in no order. For countTrailingZeros, GLSL.std.450 finds no bit in 0 and
  // gives -1, which read as unsigned is 0xFFFFFFFF; a UMin with 32 turns that into the 32 WGSL
  // wants, so UMin is what the row looks for.
  std::vector<std::string_view> fragments;  // expected in the disassembly
  // Sets the version compiled for and also the environment the validator checks against.
  Version version = Version1_3;
  std::vector<std::string_view> absent = {};  // must not be in the disassembly
};

// Rows are filled by position, so one with an absent list must spell out its version first. Rows
// with neither list are checked for validity alone. Some sources pick operands that reach an edge:
// extractBits(o, 3u, 40u) asks for 40 bits from bit 3, where 32 - 3 = 29 remain. countLeadingZeros
// of a negative i32 needs the unsigned search: bit 31 is set, so 31 - 31 = 0, while FindSMsb looks
// for the highest 0 bit of a negative number.
const Fixture kFixtures[] = {
    // A workgroup array is declared without its stride: its whole value passes to and
    // from the typed value element by element.
    {"whole workgroup arrays", R"(
var<workgroup> w: array<u32, 4>;
var<workgroup> v: array<u32, 4>;
@group(0) @binding(0) var<storage, read_write> o: array<u32, 4>;
@compute @workgroup_size(1) fn main() { v = w; o = v; w = o; })",
     {"OpCompositeExtract", "OpCompositeConstruct"}},
    {"call of a later function", R"(
fn a() -> f32 { return b(); }
fn b() -> f32 { return 1.0; }
@compute @workgroup_size(1) fn main() { _ = a(); })",
     {}},
    {"loop left only by return", R"(
fn f(x: u32) -> u32 { var i = x; loop { if i > 3u { return i; } i += 1u; } }
@compute @workgroup_size(1) fn main() { _ = f(0u); })",
     {"OpUnreachable"}},
    {"relational functions", R"(
@group(0) @binding(0) var<storage, read_write> o: u32;
@compute @workgroup_size(1) fn main() {
  let v = vec2<f32>(f32(o), 1.0);
  o = u32(all(isnan(v))) + u32(any(isinf(v))) + u32(all(true));
})",
     {"OpAll", "OpAny", "OpIsNan", "OpIsInf"}},
    {"zero-initialised variables", R"(
var<private> p: vec4<f32>;
var<workgroup> w: array<u32, 4>;
@group(0) @binding(0) var<storage, read_write> o: u32;
@compute @workgroup_size(4) fn main(@builtin(local_invocation_index) i: u32) {
  var l: u32;
  w[i] = l + u32(p.x);
  o = w[3];
})",
     {"OpConstantNull", "OpControlBarrier"}},
    // WGSL defines what SPIR-V leaves undefined or rounds differently.
    {"countTrailingZeros of 0 is 32", R"(
@group(0) @binding(0) var<storage, read_write> o: u32;
@compute @workgroup_size(1) fn main() { o = countTrailingZeros(o); })",
     {"UMin"}},
    {"countLeadingZeros of a negative i32 is 0", R"(
@group(0) @binding(0) var<storage, read_write> o: i32;
@compute @workgroup_size(1) fn main() { o = countLeadingZeros(o); })",
     {"FindUMsb"}, Version1_3, {"FindSMsb"}},
    {"abs of u32 is the value", R"(
@group(0) @binding(0) var<storage, read_write> o: u32;
@compute @workgroup_size(1) fn main() { o = abs(o); })",
     {}, Version1_3, {"SAbs"}},
    {"round to even", R"(
@group(0) @binding(0) var<storage, read_write> o: f32;
@compute @workgroup_size(1) fn main() { o = round(o); })",
     {"RoundEven"}},
    {"shift amounts masked", R"(
@group(0) @binding(0) var<storage, read_write> o: vec2<i32>;
@compute @workgroup_size(1) fn main() { o = o << vec2<u32>(o); })",
     {"OpBitwiseAnd"}},
    {"division by zero and INT_MIN / -1", R"(
@group(0) @binding(0) var<storage, read_write> o: vec2<i32>;
@compute @workgroup_size(1) fn main() { o = o / o.y + o % o.x; })",
     {"OpLogicalOr", "OpSelect"}},
    {"extractBits and insertBits clamp", R"(
@group(0) @binding(0) var<storage, read_write> o: u32;
@compute @workgroup_size(1) fn main() { o = extractBits(o, 3u, 40u) + insertBits(o, 7u, o, o); })",
     {"UMin"}},
    {"clamp to edge", R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
@fragment fn main(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> {
  return textureSampleBaseClampToEdge(t, s, uv);
})",
     {"FClamp", "OpImageQuerySizeLod"}},
    {"frexp fraction", R"(
@group(0) @binding(0) var<storage, read_write> o: vec2<f32>;
@compute @workgroup_size(1) fn main() { o = vec2<f32>(frexp(o.x).fract, f32(frexp(o.y).exp)); })",
     {"FrexpStruct"}},
    {"switch cases sharing a body", R"(
@group(0) @binding(0) var<storage, read_write> o: u32;
@compute @workgroup_size(1) fn main() {
  switch o { case 1u, 2u, 3u: { o = o * 2u + 1u; } case 4u, default: { o = 0u; } }
})",
     {}},
    {"statements after a terminator", R"(
fn f(x: u32) -> u32 { if x > 1u { return 1u; } else { return 2u; } }
fn g(x: u32) -> u32 { var y = x; if y > 2u { return y; } else { return 1u; } y = 3u; return y; }
@compute @workgroup_size(1) fn main() { _ = f(1u) + g(2u); })",
     {}},
    {"pointer parameters", R"(
fn bump(p: ptr<function, vec2<f32>>, q: ptr<private, f32>) { (*p).x += *q; *q = (*p).y; }
var<private> acc: f32;
@compute @workgroup_size(1) fn main() { var v = vec2<f32>(1.0, 2.0); bump(&v, &acc); })",
     {}},
    {"dynamic index into array and matrix values", R"(
@group(0) @binding(0) var<storage, read_write> o: f32;
@compute @workgroup_size(1) fn main(@builtin(local_invocation_index) i: u32) {
  let a = array<f32, 3>(1.0, 2.0, 3.0);
  let m = mat2x2<f32>(1.0, 2.0, 3.0, 4.0);
  o = a[i] + m[i % 2u].y;
})",
     {}},
    {"mixed vector and scalar operands", R"(
@group(0) @binding(0) var<storage, read_write> o: vec3<u32>;
@group(0) @binding(1) var<storage, read_write> f: vec3<f32>;
@compute @workgroup_size(1) fn main() {
  o = o + 1u; o = 2u * o; o = o & 3u;
  f = mix(f, f * 2.0, 0.5);
})",
     {"FMix"}},
    {"matrix sums and integer dot products", R"(
@group(0) @binding(0) var<storage, read_write> m: mat3x3<f32>;
@group(0) @binding(1) var<storage, read_write> v: vec3<i32>;
@compute @workgroup_size(1) fn main() { m = m + m - m; v.x = dot(v, v); })",
     {"MatrixStride 16", "OpIMul"}},
    {"block struct nested in another", R"(
struct Inner { a: vec4<f32> }
struct Outer { inner: Inner, b: f32 }
@group(0) @binding(0) var<uniform> inner: Inner;
@group(0) @binding(1) var<storage, read_write> outer: Outer;
@compute @workgroup_size(1) fn main() { outer.inner = inner; outer.b = inner.a.x; })",
     {}},
    {"fragment built-ins", R"(
struct Out { @location(0) c: vec4<f32>, @builtin(frag_depth) d: f32, @builtin(sample_mask) m: u32 }
@fragment fn main(@location(0) @interpolate(flat) id: u32, @builtin(sample_index) s: u32,
                  @builtin(sample_mask) mask: u32) -> Out {
  return Out(vec4<f32>(f32(id)), 0.5, mask & s);
})",
     {"Flat", "DepthReplacing", "SampleRateShading", "BuiltIn SampleMask"}},
    {"images of every shape", R"(
@group(0) @binding(0) var t1: texture_1d<f32>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(2) var st: texture_storage_2d<rg32float, write>;
@group(0) @binding(3) var ti: texture_2d_array<i32>;
@group(0) @binding(4) var d: texture_depth_2d;
@group(0) @binding(5) var ms: texture_multisampled_2d<f32>;
@group(0) @binding(6) var arr: texture_storage_2d_array<r32uint, read_write>;
@fragment fn main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
  let c = textureSample(t1, s, p.x);
  textureStore(st, vec2<i32>(p.xy), c);
  let i = textureLoad(ti, vec2<i32>(0, 0), 1, 0);
  let depth = textureSample(d, s, p.xy) + textureLoad(d, vec2<u32>(1u, 1u), 0);
  let m = textureLoad(ms, vec2<i32>(p.xy), 2) + textureSampleLevel(d, s, p.xy, 1);
  let sz = textureDimensions(ti, 1) + textureDimensions(d) + textureDimensions(ms) + vec2<u32>(textureDimensions(t1));
  let g = textureGather(1, ti, s, p.xy, 2, vec2<i32>(-1, 1));
  textureStore(arr, vec2<u32>(1u, 2u), 3u, textureLoad(arr, vec2<u32>(1u, 2u), 3));
  return c + vec4<f32>(i + g) + vec4<f32>(depth) + m + vec4<f32>(vec2<f32>(sz), 0.0, 0.0);
})",
     {"Sampled1D", "StorageImageExtendedFormats", "Sample %", "OpImageQuerySizeLod", "ConstOffset"}},
    {"every global in the 1.4 interface", R"(
@group(0) @binding(0) var<storage, read_write> o: u32;
var<private> p: u32;
@compute @workgroup_size(1) fn main() { o = p; })",
     {}, Version{1, 4}},
};

// Each row is compiled without debug names for the validator and, if it has text to look for, a
// second time with them for the disassembly.
TEST(BackendTest, Fixtures) {
  BASE_REQUIRE_PROGRAM("spirv-val");
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    CompileOptions options = DefaultOptions();
    options.SPIRVVersion = f.version;
    auto bytes = qelm::CompileWithOptions(f.source, options);
    if (!bytes) {
      ADD_FAILURE() << bytes.error().Message();
      continue;
    }
    EXPECT_EQ(ValidationProblem(*bytes, f.version), "");
    if (f.fragments.empty() && f.absent.empty()) continue;
    options.Debug = true;
    // The result is used unchecked because the same source has just compiled, with Debug as the
    // one option changed since.
    const std::string dis = Disassemble(*qelm::CompileWithOptions(f.source, options));
    // The search covers the whole text, debug names included, so a fixture's own identifiers must
    // not contain a fragment it expects or forbids.
    for (std::string_view want : f.fragments) EXPECT_THAT(dis, HasSubstr(std::string(want)));
    for (std::string_view unwanted : f.absent) EXPECT_THAT(dis, Not(HasSubstr(std::string(unwanted))));
  }
}

// @interpolate decorates both ends of the vertex-to-fragment interface alike; vertex
// inputs and fragment outputs carry no interpolation, and integers are always flat.
TEST(BackendTest, InterpolationDecoratesBothEndsOfTheInterface) {
  BASE_REQUIRE_PROGRAM("spirv-dis");
  const char* source = R"(
struct V {
  @builtin(position) pos: vec4f,
  @location(0) @interpolate(flat) a: f32,
  @location(1) @interpolate(linear) b: vec2f,
  @location(2) @interpolate(perspective, centroid) c: f32,
  @location(3) @interpolate(linear, sample) d: vec4f,
  @location(4) @interpolate(flat, either) e: vec3u,
  @location(5) @interpolate(linear, center) f: f32,
  @location(6) g: f32,
  @location(7) @interpolate(flat) h: i32,
}
@vertex fn vs(@location(0) @interpolate(flat) k: vec2f, @location(1) n: u32) -> V {
  var v: V;
  v.pos = vec4f(k, f32(n), 1.0);
  return v;
}
@fragment fn fs(v: V) -> @location(0) @interpolate(linear) vec4f {
  return vec4f(v.a + v.b.x + v.c + v.d.x + f32(v.e.x) + v.f + v.g + f32(v.h));
})";
  CompileOptions options = DefaultOptions();
  // The OpName lines are what ties a numeric id back to a name in the source.
  options.Debug = true;
  auto bytes = qelm::CompileWithOptions(source, options);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(ValidationProblem(*bytes), "");
  const std::string dis = Disassemble(*bytes);
  // The decorations of each named interface variable, by name and id.
  std::map<std::string, std::string> names;
  std::map<std::string, std::vector<std::string>> decorations;
  std::istringstream lines(dis);
  // Each line is cut into its first three words. OpName %12 "a" stores a under %12 once the quotes
  // are stripped, and OpDecorate %12 Flat adds Flat to the list of %12. Lines that start with a
  // result id match neither test, and OpMemberName is a different word, so the struct's own member
  // names do not get in.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string op, id, what;
    words >> op >> id >> what;
    if (op == "OpName") names[id] = what.substr(1, what.size() - 2);
    // Location and BuiltIn are on interface variables whatever their interpolation, so they are
    // left out of the comparison.
    if (op == "OpDecorate" && what != "Location" && what != "BuiltIn") decorations[id].push_back(what);
  }
  std::map<std::string, std::vector<std::vector<std::string>>> byName;
  // Gathers one list per variable of that name; indexing creates an empty list for an id without
  // decorations, so such a variable still counts. Ids sort as text here (%10 before %9), which
  // does not matter as both ends must carry equal lists.
  for (const auto& [id, name] : names) byName[name].push_back(decorations[id]);
  using D = std::vector<std::vector<std::string>>;
  // One vertex input each, undecorated: k asks for flat in the source and still gets nothing.
  EXPECT_EQ(byName["k"], (D{{}}));
  EXPECT_EQ(byName["n"], (D{{}}));
  EXPECT_EQ(byName["a"], (D{{"Flat"}, {"Flat"}}));
  EXPECT_EQ(byName["b"], (D{{"NoPerspective"}, {"NoPerspective"}}));
  // Perspective is SPIR-V's default and has no decoration, so only the sampling part remains. In
  // the same way center adds nothing to f below.
  EXPECT_EQ(byName["c"], (D{{"Centroid"}, {"Centroid"}}));
  // The lists keep the order of emission, so the interpolation type has to come before the
  // sampling.
  EXPECT_EQ(byName["d"], (D{{"NoPerspective", "Sample"}, {"NoPerspective", "Sample"}}));
  EXPECT_EQ(byName["e"], (D{{"Flat"}, {"Flat"}}));
  EXPECT_EQ(byName["f"], (D{{"NoPerspective"}, {"NoPerspective"}}));
  // Two variables without decorations, which is different from no variable of that name.
  EXPECT_EQ(byName["g"], (D{{}, {}}));
  EXPECT_EQ(byName["h"], (D{{"Flat"}, {"Flat"}}));
  // The Sample decoration on d requires this capability.
  EXPECT_THAT(dis, HasSubstr("OpCapability SampleRateShading"));
  // Only the vertex-to-fragment values above are decorated.
  size_t total = 0;
  // Each end has one decoration for a, b, c, e, f and h and two for d, which makes 8, so 16 for
  // both. The sum also covers the fragment output, which asks for linear but is not looked up by
  // name above.
  for (const auto& [id, list] : decorations) total += std::count_if(list.begin(), list.end(), [](const std::string& d) {
    return d == "Flat" || d == "NoPerspective" || d == "Centroid" || d == "Sample";
  });
  EXPECT_EQ(total, 16u);
}

// WGSL's atomics are relaxed. Ordering semantics on them are not only stronger than asked:
// lavapipe stops an invocation a few iterations into a divergent loop that runs one.
TEST(BackendTest, AtomicsAreRelaxed) {
  BASE_REQUIRE_PROGRAM("spirv-val");
  auto bytes = qelm::Compile(R"(
struct Tile { backdrop: atomic<i32>, count: atomic<u32> }
@group(0) @binding(0) var<storage, read_write> tiles: array<Tile>;
@group(0) @binding(1) var<storage, read_write> total: atomic<u32>;
var<workgroup> local: atomic<u32>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  for (var i = 0u; i < gid.x % 7u; i++) {
    atomicAdd(&tiles[i].backdrop, -1);
    _ = atomicMax(&tiles[i].count, atomicLoad(&total));
  }
  atomicStore(&total, atomicAdd(&local, 1u));
  _ = atomicCompareExchangeWeak(&tiles[0].count, 0u, 1u);
})");
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(ValidationProblem(*bytes), "");
  const std::vector<uint32_t> w = Words(*bytes);
  std::map<uint32_t, uint32_t> constants;  // id -> value of the 32-bit OpConstants
  std::map<OpCode, std::vector<uint32_t>> semantics;
  // Walks the instructions by their own lengths. A length of zero ends the walk, as the index
  // would otherwise never advance.
  for (size_t i = 5; i < w.size() && (w[i] >> 16) > 0;) {
    const uint32_t count = w[i] >> 16;
    const auto op = static_cast<OpCode>(w[i] & 0xffff);
    ASSERT_LE(i + count, w.size());
    // Word 2 is the result id and word 3 the value. SPIR-V places constants ahead of function
    // bodies, so the map is complete before the first atomic is met.
    if (op == OpConstant && count == 4) constants[w[i + 2]] = w[i + 3];
    // Where each atomic keeps its semantics operands.
    std::vector<size_t> at;
    // Positions count from the opcode word. A store has no result, so pointer, scope and semantics
    // are words 1 to 3; the others have a result type and id in front, which moves semantics to 5.
    // Compare-exchange has one operand for success and one for failure. A new atomic in the shader
    // needs its opcode added here, or it goes unchecked.
    if (op == OpAtomicStore) at = {3};
    if (op == OpAtomicLoad || op == OpAtomicIAdd || op == OpAtomicSMax || op == OpAtomicUMax) at = {5};
    if (op == OpAtomicCompareExchange) at = {5, 6};
    for (size_t k : at) {
      // Semantics are passed as ids, so the value has to be looked up among the constants.
      ASSERT_TRUE(constants.contains(w[i + k])) << "semantics of opcode " << op << " is no constant";
      semantics[op].push_back(constants[w[i + k]]);
    }
    i += count;
  }
  using V = std::vector<uint32_t>;
  // One entry per semantics operand, all 0, meaning no ordering. The two adds are those on
  // backdrop and local, and the single compare-exchange contributes both of its operands. The
  // number of entries also shows that no atomic was missed.
  EXPECT_EQ(semantics, (std::map<OpCode, V>{{OpAtomicLoad, V{0}},
                                            {OpAtomicStore, V{0}},
                                            {OpAtomicCompareExchange, V{0, 0}},
                                            {OpAtomicIAdd, V{0, 0}},
                                            {OpAtomicUMax, V{0}}}));
}

}  // namespace
}  // namespace qelm::spirv

namespace qelm::spirv {
namespace {

// One way to damage the basic module and a part of the message it must produce.
struct Broken {
  std::string_view name;
  // A plain function pointer, so the lambdas below cannot capture anything; each works only on the
  // module it is given.
  void (*mutate)(ir::Module&);
  std::string_view error;
};

// The reference holds until a function is added to the module, as that may move the vector's
// storage.
ir::Function& Main(ir::Module& m) { return m.Functions[0]; }

// Types appended here start at handle 4, after the four basic ones, which is how the array in the
// type cycle names itself. Emit ranges are half open: {0, 1} covers expression 0 alone.
const Broken kBroken[] = {
    {"global type out of range",
     [](ir::Module& m) { m.GlobalVariables.push_back({"g", ir::AddressSpace::Private, {}, ir::TypeHandle(99), {}}); },
     "type handle 99 out of range"},
    {"type cycle", [](ir::Module& m) { m.Types.push_back({"", ir::ArrayType{ir::TypeHandle(4), {1}, 4}}); },
     "type 4 refers to itself"},
    {"type without kind", [](ir::Module& m) { m.Types.push_back({}); }, "unsupported type: <nil>"},
    {"scalar kind outside its enumeration",
     [](ir::Module& m) { m.Types.push_back({"", ir::ScalarType{static_cast<ir::ScalarKind>(9), 4}}); },
     "unknown scalar kind: 9"},
    {"address space outside its enumeration",
     [](ir::Module& m) {
       // The type handle is a good one, so the address space is the only thing left to refuse.
       m.GlobalVariables.push_back({"g", static_cast<ir::AddressSpace>(42), {}, ir::TypeHandle(0), {}});
     },
     "unknown address space: 42"},
    {"entry point function out of range", [](ir::Module& m) { m.EntryPoints[0].Function = ir::FunctionHandle(7); },
     "entry point function not found: 7"},
    {"stage outside its enumeration", [](ir::Module& m) { m.EntryPoints[0].Stage = static_cast<ir::ShaderStage>(7); },
     "unsupported shader stage: 7"},
    {"constant naming a later constant",
     [](ir::Module& m) {
       // The vector is type 4. Constant 0 is built from constant 1, which does exist, so the
       // complaint is about order and not about range.
       m.Types.push_back({"", ir::VectorType{ir::VectorSize::Vec2, {ir::ScalarKind::Float, 4}}});
       m.Constants.push_back({"", ir::TypeHandle(4), ir::CompositeValue{{ir::ConstantHandle(1), ir::ConstantHandle(1)}}});
       m.Constants.push_back({"", ir::TypeHandle(0), ir::ScalarValue{0, ir::ScalarKind::Float}});
     },
     "constant 0 refers to a later constant"},
    {"emit range past the arena", [](ir::Module& m) { Main(m).Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(0), ir::ExpressionHandle(5)}}}); },
     "emit range end 5 out of range"},
    {"expression without kind",
     [](ir::Module& m) {
       Main(m).Expressions.push_back({});
       Main(m).Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(0), ir::ExpressionHandle(1)}}});
     },
     "unsupported expression kind: <nil>"},
    {"statement without kind", [](ir::Module& m) { Main(m).Body.push_back({}); }, "unsupported statement kind: <nil>"},
    {"break outside a loop", [](ir::Module& m) { Main(m).Body.push_back({ir::StmtBreak{}}); },
     "break statement outside of loop or switch"},
    {"local variable out of range",
     [](ir::Module& m) {
       // The function declares no local variables, so index 3 names nothing.
       Main(m).Expressions.push_back({ir::ExprLocalVariable{3}});
       Main(m).Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(0), ir::ExpressionHandle(1)}}});
     },
     "local variable"},
    {"operand cycle",
     [](ir::Module& m) {
       // The expression is its own operand. Its handle is in range, so it is the nesting limit
       // that stops the descent.
       Main(m).Expressions.push_back({ir::ExprUnary{ir::UnaryOperator::Negate, ir::ExpressionHandle(0)}});
       Main(m).Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(0), ir::ExpressionHandle(1)}}});
     },
     "expressions nest too deeply"},
    {"binary operand cycle",
     [](ir::Module& m) {
       // Expression 2 has 1 on its left and 1 has 2 on its right, so the loop passes through both
       // operand sides. It is a case of its own because binary chains are written without
       // recursion, where call depth cannot reveal a cycle.
       auto& f = Main(m);
       f.Expressions = {{ir::Literal{ir::LiteralF32{1.0f}}},
                        {ir::ExprBinary{ir::BinaryOperator::Add, ir::ExpressionHandle(0), ir::ExpressionHandle(2)}},
                        {ir::ExprBinary{ir::BinaryOperator::Add, ir::ExpressionHandle(1), ir::ExpressionHandle(0)}}};
       f.Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(2), ir::ExpressionHandle(3)}}});
     },
     "expressions nest too deeply"},
    {"splat of a vector",
     [](ir::Module& m) {
       // Expression 1 splats the scalar at 2 into a vec2, and expression 0 then tries to splat
       // that vec2.
       Main(m).Expressions.push_back({ir::ExprSplat{ir::VectorSize::Vec2, ir::ExpressionHandle(1)}});
       Main(m).Expressions.push_back({ir::ExprSplat{ir::VectorSize::Vec2, ir::ExpressionHandle(2)}});
       Main(m).Expressions.push_back({ir::Literal{ir::LiteralF32{1.0f}}});
       Main(m).Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(0), ir::ExpressionHandle(1)}}});
     },
     "splat of non-scalar type"},
    {"constant index past a vector",
     [](ir::Module& m) {
       // A vec2 has elements 0 and 1, so index 2 is the first one past the end. The limit comes
       // from the type, as the compose lists no components.
       m.Types.push_back({"", ir::VectorType{ir::VectorSize::Vec2, {ir::ScalarKind::Float, 4}}});
       auto& f = Main(m);
       f.Expressions = {{ir::ExprZeroValue{ir::TypeHandle(4)}}, {ir::ExprCompose{ir::TypeHandle(4), {}}},
                        {ir::ExprAccessIndex{ir::ExpressionHandle(1), 2}}};
       f.Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(2), ir::ExpressionHandle(3)}}});
     },
     "index 2 out of range for 2 elements"},
    {"call of a missing function",
     [](ir::Module& m) { Main(m).Body.push_back({ir::StmtCall{ir::FunctionHandle(9), {}, {}}}); },
     "function 9 not found"},
    {"switch over one instruction's size",
     [](ir::Module& m) {
       // An instruction's length is a 16-bit count, at most 65535 words. OpSwitch takes 3 words
       // plus 2 for each 32-bit case, so 40000 cases would need 80003. The default has its own
       // fixed operand, which is why the message says 40000 and not 40001.
       auto& f = Main(m);
       f.Expressions.push_back({ir::Literal{ir::LiteralU32{0}}});
       f.Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(0), ir::ExpressionHandle(1)}}});
       ir::StmtSwitch sw{ir::ExpressionHandle(0), {}};
       for (uint32_t i = 0; i < 40000; ++i) sw.Cases.push_back({ir::SwitchValueU32{i}, {}, false});
       sw.Cases.push_back({ir::SwitchValueDefault{}, {}, false});
       f.Body.push_back({std::move(sw)});
     },
     "switch statement has 40000 cases, more than one SPIR-V instruction can hold"},
};

TEST(BackendTest, BrokenIRGivesErrors) {
  for (const Broken& c : kBroken) {
    SCOPED_TRACE(c.name);
    ir::Module m = BasicModule();
    c.mutate(m);
    auto bytes = NewBackend(Options{}).Compile(m);
    // The message can be read only from a failed result, so a module that is accepted by mistake
    // ends the test here.
    ASSERT_FALSE(bytes);
    EXPECT_THAT(bytes.error().Message(), HasSubstr(std::string(c.error)));
  }
}

// Conversions that change the width, to 64 bits, starting from 32-bit literals. The options name
// no capabilities, so the back end has to declare those for 64-bit types itself for the validator
// to accept the module.
TEST(BackendTest, WidthOnlyConversions) {
  BASE_REQUIRE_PROGRAM("spirv-val");
  ir::Module m = BasicModule();
  auto& f = Main(m);
  f.Expressions = {{ir::Literal{ir::LiteralF32{1.5f}}},
                   {ir::ExprAs{ir::ExpressionHandle(0), ir::ScalarKind::Float, uint8_t{8}}},
                   {ir::Literal{ir::LiteralI32{-3}}},
                   {ir::ExprAs{ir::ExpressionHandle(2), ir::ScalarKind::Uint, uint8_t{8}}}};
  f.Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(0), ir::ExpressionHandle(4)}}});
  auto bytes = NewBackend(Options{}).Compile(m);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(ValidationProblem(*bytes), "");
  const std::string dis = Disassemble(*bytes);
  EXPECT_THAT(dis, HasSubstr("OpFConvert"));
  // Widening follows the signedness of the source, not of the target: -3 extended by sign is
  // 0xFFFFFFFFFFFFFFFD, where a zero extension would give 0x00000000FFFFFFFD.
  EXPECT_THAT(dis, HasSubstr("OpSConvert"));
}

// Takes a deeply nested block apart level by level, so that its destruction does not
// recurse as deep as it nests.
void Dismantle(ir::Block& block) {
  // Each round either drops a last statement that is no block or replaces the whole list with the
  // contents of its last block. Statements beside that block are destroyed in the ordinary way, so
  // this helps where the deep nesting is in the last position.
  while (!block.empty()) {
    auto* inner = std::get_if<ir::StmtBlock>(&block.back().Kind);
    if (inner == nullptr) {
      block.pop_back();
      continue;
    }
    // Goes through a local because inner lives in the storage of block itself, which the
    // assignment below releases.
    ir::Block next = std::move(inner->Block);
    block = std::move(next);
  }
}

TEST(BackendTest, DeepIRGivesErrors) {
  // About ten times kMaxNesting, so each of the three limits is certain to be passed.
  constexpr uint32_t kDepth = 10000;
  {
    ir::Module m = BasicModule();
    auto& f = Main(m);
    f.Expressions.push_back({ir::Literal{ir::LiteralF32{1.0f}}});
    for (uint32_t i = 1; i < kDepth; ++i) {
      f.Expressions.push_back({ir::ExprUnary{ir::UnaryOperator::Negate, ir::ExpressionHandle(i - 1)}});
    }
    // The range holds just the outermost negation, so the back end meets the chain from its far
    // end and has to go down through all of it.
    f.Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(kDepth - 1), ir::ExpressionHandle(kDepth)}}});
    auto bytes = NewBackend(Options{}).Compile(m);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().Message(), "expressions nest too deeply");
  }
  {
    ir::Module m = BasicModule();
    ir::Block body;
    // Builds from the inside out: each round wraps what exists so far in one more block. Moving
    // keeps a round cheap, where copying would walk the whole nest every time.
    for (uint32_t i = 0; i < kDepth; ++i) {
      ir::Block outer;
      outer.push_back({ir::StmtBlock{std::move(body)}});
      body = std::move(outer);
    }
    Main(m).Body = std::move(body);
    auto bytes = NewBackend(Options{}).Compile(m);
    // Must come before the ASSERT, which returns from the test on failure and would then destroy
    // the module while it is still deeply nested.
    Dismantle(Main(m).Body);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().Message(), "statements nest too deeply");
  }
  {
    ir::Module m = BasicModule();
    for (uint32_t i = 0; i < kDepth; ++i) {
      // Each array has the type after it as its element: the first, at handle 4, names 5, and the
      // last, at 10003, names 10004, the f32 added below. Going forward like this, the very first
      // array leads down the whole chain.
      m.Types.push_back({"", ir::ArrayType{ir::TypeHandle(5 + i), {2}, 0}});
    }
    m.Types.push_back({"", ir::ScalarType{ir::ScalarKind::Float, 4}});
    auto bytes = NewBackend(Options{}).Compile(m);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().Message(), "types nest too deeply");
  }
}

// Operator chains lower to one binary node per operator, nested as deep as the chain is
// long; the back end writes them without recursing, however long they get.
TEST(BackendTest, LongOperatorChainsCompile) {
  BASE_REQUIRE_PROGRAM("spirv-val");
  constexpr int kSourceTerms = 250;  // as long as the front end takes a chain
  // Both variables are var, so their values are read at run time and the chain is not a constant
  // expression in WGSL.
  std::string src = "@compute @workgroup_size(1) fn main() { var a: f32 = 1.0; var s: f32 = a";
  for (int i = 1; i < kSourceTerms; ++i) src += i % 2 ? " + a" : " * a";
  src += "; s = s - a; }";
  auto bytes = qelm::Compile(src);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(ValidationProblem(*bytes), "");
  const std::string dis = Disassemble(*bytes);
  size_t adds = 0;
  for (size_t at = dis.find("OpFAdd"); at != std::string::npos; at = dis.find("OpFAdd", at + 1)) ++adds;
  // Odd values of i from 1 to 249 give an addition, 125 of them or half of 250. The closing s - a
  // is a subtraction and does not count.
  EXPECT_EQ(adds, size_t{kSourceTerms / 2});

  // Far above kMaxNesting: a chain of binary operators is not held to that limit.
  constexpr int kTerms = 100000;

  // Nested to the right instead (1.0 + (1.0 + (...))), as the source's parentheses
  // cannot nest that deep.
  ir::Module m = BasicModule();
  auto& f = Main(m);
  f.Expressions.push_back({ir::Literal{ir::LiteralF32{1.0f}}});
  // Expression i adds the literal at 0 to expression i + 1, so 1 is the outermost sum and 99999
  // the innermost. The latter refers to 100000, the 2.0 appended after the loop.
  for (uint32_t i = 1; i < kTerms; ++i) {
    f.Expressions.push_back(
        {ir::ExprBinary{ir::BinaryOperator::Add, ir::ExpressionHandle(0), ir::ExpressionHandle(i + 1)}});
  }
  f.Expressions.push_back({ir::Literal{ir::LiteralF32{2.0f}}});
  // The range opens with the outermost sum, so the full depth is met at the first expression. The
  // literal at 0 lies outside the range and is reached as an operand.
  f.Body.push_back({ir::StmtEmit{{ir::ExpressionHandle(1), ir::ExpressionHandle(kTerms + 1)}}});
  bytes = NewBackend(Options{}).Compile(m);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(ValidationProblem(*bytes), "");
}

}  // namespace
}  // namespace qelm::spirv
