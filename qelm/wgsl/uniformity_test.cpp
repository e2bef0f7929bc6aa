/*
 * Feeds small WGSL programs through the lexer, parser and lowering, and checks from the resulting
 * message whether the uniformity analysis accepts or refuses them. A table row supplies text that
 * is spliced into a compute or a fragment frame, and the assembled program goes through the three
 * stages in one helper that returns a single string, empty on success. The parameterized test
 * compares that string with the row's expectation: empty for an accepted program, a fragment of
 * the message for a refused one. A separate test fixes two whole messages with their positions,
 * which the table leaves open.
 */
#include <ostream>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qelm/wgsl/lexer.h"
#include "qelm/wgsl/lower.h"
#include "qelm/wgsl/parser.h"

namespace qelm::wgsl {
namespace {

using ::testing::HasSubstr;

// The lowering's error, or "" when it succeeds.
std::string lowerError(std::string_view src) {
  // The stages run in order and the first failure ends the run. The "lex error" and "parse error:
  // " texts keep a mistake in a test program apart from a uniformity refusal: neither is empty, so
  // a row that expects acceptance fails on a typo instead of passing.
  auto tokens = NewLexer(src).Tokenize();
  if (!tokens) return "lex error";
  // The tokens are moved into the parser and not used afterwards. The tree comes back together
  // with the status, so it is read only once the status has been checked.
  auto [tree, status] = NewParser(std::move(*tokens)).Parse();
  if (!status) return "parse error: " + status.error().Message();
  // The value of a successful lowering is dropped: these tests look at whether a program is
  // accepted, not at what it is lowered to.
  auto r = LowerWithWarnings(tree, src);
  return r ? "" : r.error().Message();
}

// The compute frame offers one source or path of non-uniformity per declaration. The rows treat u,
// ro, wid and groups as uniform, and rw, wg, pv and lid as non-uniform. Among the helpers, sync
// needs a uniform call site, syncIf a uniform argument and syncIfAt a uniform pointee; set carries
// a value into a pointee, get carries a pointee into a result, twice carries an argument into its
// result, and shared returns a non-uniform value whatever its caller does. Changing a helper
// changes the meaning of each row that calls it.
constexpr std::string_view kCompute = R"(
@group(0) @binding(0) var<uniform> u: vec4u;
@group(0) @binding(1) var<storage, read> ro: array<u32>;
@group(0) @binding(2) var<storage, read_write> rw: array<u32>;
var<workgroup> wg: u32;
var<private> pv: u32;
fn sync() -> bool { workgroupBarrier(); return true; }
fn syncIf(c: u32) { if c > 0u { workgroupBarrier(); } }
fn syncIfAt(p: ptr<function, u32>) { if *p > 0u { workgroupBarrier(); } }
fn set(p: ptr<function, u32>, v: u32) { *p = v; }
fn get(p: ptr<function, u32>) -> u32 { return *p; }
fn twice(x: u32) -> u32 { return x * 2u; }
fn shared() -> u32 { return wg; }
HELPERS
@compute @workgroup_size(8)
fn main(@builtin(local_invocation_id) lid: vec3u, @builtin(workgroup_id) wid: vec3u,
        @builtin(num_workgroups) groups: vec3u) {
  BODY
}
)";

// The fragment frame does the same for derivatives and implicit-level sampling: level is the
// uniform input, while uv, pos and front vary between invocations. The variable c is declared
// before BODY and returned after it, so a body can assign to it without a return of its own, and
// "return c;" inside a body is an early return.
constexpr std::string_view kFragment = R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(2) var<uniform> level: f32;
fn sampled(uv: vec2f) -> vec4f { return textureSample(t, s, uv); }
HELPERS
@fragment
fn main(@location(0) uv: vec2f, @builtin(position) pos: vec4f, @builtin(front_facing) front: bool)
    -> @location(0) vec4f {
  var c = vec4f(0.0);
  BODY
  return c;
}
)";

// The shader with HELPERS and BODY replaced.
std::string shader(std::string_view frame, std::string_view helpers, std::string_view body) {
  // The frame is a view of a constant, so the replacements work on a copy.
  std::string out(frame);
  // The counts 7 and 4 are the lengths of the two markers and must change with them. Each find
  // takes the first match, so neither word may occur earlier in a frame; a missing marker makes
  // replace throw std::out_of_range.
  out.replace(out.find("HELPERS"), 7, helpers);
  // This runs after the helpers are in place, so a helper text that contained the word BODY would
  // be replaced instead of the marker.
  out.replace(out.find("BODY"), 4, body);
  return out;
}

struct Case {
  // Becomes part of the GoogleTest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // Selects kFragment when true and kCompute when false, and with it the names that helpers and
  // body can use.
  bool fragment;
  const char* helpers;  // module-scope declarations before the entry point
  const char* body;     // the entry point's body
  const char* error;    // nullptr when accepted, else a part of the error
};

// Leaves out the name of the called function, so it matches a refusal of workgroupBarrier and of
// textureSample alike. It does not match the refusal of an argument, which reads "must be uniform"
// instead.
constexpr const char* kNotUniform = "must only be called from uniform control flow";

// Many rows come in pairs where one change flips the result. After a loop, a non-uniform break is
// accepted because the invocations meet again there, but a non-uniform return is refused because
// some are gone. UnreachableBarrier is accepted as both branches return. For variables the value
// at the exit counts: in VarNonUniformAtLoopExit x holds lid.x at the break, and the later x = 0u
// does not help. PrivatePointerIsNonUniform expects the refusal of the barrier inside syncOn, not
// of its argument, as reading private memory is non-uniform already.
const Case kCases[] = {
    // Built-in values and variables as conditions.
    {"BarrierUnderLocalInvocationId", false, "", "if lid.x == 0u { workgroupBarrier(); }",
     "control flow depends on the if condition"},
    {"BarrierUnderWorkgroupId", false, "", "if wid.x == 0u && groups.y > 1u { workgroupBarrier(); }", nullptr},
    {"BarrierUnderUniformBuffer", false, "", "if u.x > 3u { storageBarrier(); }", nullptr},
    {"BarrierUnderReadOnlyStorage", false, "", "if ro[u.y] > 3u { workgroupBarrier(); }", nullptr},
    {"BarrierUnderReadWriteStorage", false, "", "if rw[0] > 3u { workgroupBarrier(); }", "var<storage, read_write> rw"},
    {"BarrierUnderWorkgroupVariable", false, "", "if wg > 3u { workgroupBarrier(); }", "var<workgroup> wg"},
    {"BarrierUnderPrivateVariable", false, "", "if pv > 3u { workgroupBarrier(); }", "var<private> pv"},
    {"BarrierUnderConstant", false, "const k = 3u;", "if k > 2u { textureBarrier(); }", nullptr},
    {"BarrierUnderNonUniformIndex", false, "", "if ro[lid.x] > 3u { workgroupBarrier(); }", kNotUniform},
    {"NonUniformLet", false, "", "let x = lid.y + 1u; if x > 3u { workgroupBarrier(); }", "local_invocation_id (lid)"},
    // Early return, loops, switch.
    {"BarrierAfterNonUniformReturn", false, "", "if lid.x > 3u { return; } storageBarrier();", kNotUniform},
    {"UnreachableBarrier", false, "", "if lid.x > 3u { return; } else { return; } workgroupBarrier();", nullptr},
    {"BarrierAfterLoopLeftByNonUniformBreak", false, "", "for (var i = 0u; i < lid.x; i++) { rw[i] = i; } workgroupBarrier();",
     nullptr},
    {"BarrierInLoopWithNonUniformExit", false, "", "for (var i = 0u; i < lid.x; i++) { workgroupBarrier(); }",
     "control flow depends on the for condition"},
    {"BarrierInLoopWithUniformExit", false, "", "for (var i = 0u; i < u.x; i++) { workgroupBarrier(); }", nullptr},
    {"BarrierAfterNonUniformContinue", false, "",
     "var i = 0u; while i < 4u { i++; if lid.x == i { continue; } workgroupBarrier(); }", kNotUniform},
    {"BarrierAfterLoopWithNonUniformContinue", false, "",
     "for (var i = 0u; i < 4u; i++) { if lid.x == i { continue; } } workgroupBarrier();", nullptr},
    {"BarrierAfterLoopWithNonUniformReturn", false, "",
     "loop { if lid.x == 0u { return; } if u.x > 0u { break; } } workgroupBarrier();", kNotUniform},
    {"BarrierInContinuingAfterNonUniformBreak", false, "",
     "var i = 0u; loop { if i == lid.x { break; } continuing { i++; workgroupBarrier(); } }", kNotUniform},
    {"ContinuingReadsWhatContinueLeft", false, "",
     "var i = 0u; loop { var y = 0u; if u.x == i { y = lid.x; continue; } if i > 4u { break; } "
     "continuing { if y == 0u { workgroupBarrier(); } i++; } }",
     kNotUniform},
    {"BarrierUnderNonUniformSwitch", false, "", "switch lid.x { case 0u: { workgroupBarrier(); } default: {} }",
     "control flow depends on the switch selector"},
    {"BarrierUnderUniformSwitch", false, "", "switch wid.x { case 0u: { workgroupBarrier(); } default: {} }", nullptr},
    {"BarrierAfterSwitchWithNonUniformBreak", false, "",
     "switch u.x { case 0u: { if lid.x == 0u { break; } rw[0] = 1u; } default: {} } workgroupBarrier();", nullptr},
    // Function variables.
    {"VarAssignedUnderNonUniformCondition", false, "",
     "var x = 0u; if lid.x == 0u { x = 1u; } if x == 1u { workgroupBarrier(); }", "the if condition"},
    {"VarReassignedUniformly", false, "",
     "var x = 0u; if lid.x == 0u { x = 1u; } x = 2u; if x == 2u { workgroupBarrier(); }", nullptr},
    {"VarAssignedUniformlyUnderUniformCondition", false, "",
     "var x = 0u; if u.x == 0u { x = wid.x; } if x == 1u { workgroupBarrier(); }", nullptr},
    {"VarMadeNonUniformLaterInTheLoop", false, "",
     "var x = 0u; for (var i = 0u; i < 4u; i++) { if x == 0u { workgroupBarrier(); } x = lid.x; }", kNotUniform},
    {"VarMadeNonUniformBeforeContinue", false, "",
     "var x = 0u; for (var i = 0u; i < 4u; i++) { if x == 0u { workgroupBarrier(); } if u.x == i { x = lid.x; continue; } }",
     kNotUniform},
    {"VarPartlyAssignedWithNonUniformIndex", false, "",
     "var a = array<u32, 4>(); a[lid.x % 4u] = 1u; if a[0] == 1u { workgroupBarrier(); }", kNotUniform},
    {"VarNonUniformAtLoopExit", false, "",
     "var x = 0u; loop { x = lid.x; if u.x > 0u { break; } x = 0u; } if x == 0u { workgroupBarrier(); }", kNotUniform},
    {"VarUniformAtLoopExit", false, "",
     "var x = lid.x; loop { x = 0u; if u.x > 0u { break; } } if x == 0u { workgroupBarrier(); }", nullptr},
    // Calls.
    {"HelperWithBarrierUnderNonUniformCondition", false, "", "if lid.x == 0u { _ = sync(); }",
     "sync must only be called from uniform control flow, as it calls workgroupBarrier"},
    {"ParameterConditionUniformArgument", false, "", "syncIf(wid.x);", nullptr},
    {"ParameterConditionNonUniformArgument", false, "", "syncIf(lid.x);",
     "the argument for parameter c of syncIf must be uniform"},
    {"NonUniformResultAsCondition", false, "", "if shared() > 0u { workgroupBarrier(); }", "the result of shared"},
    {"UniformResultAsCondition", false, "", "if twice(wid.x) > 0u { workgroupBarrier(); }", nullptr},
    {"NonUniformArgumentThroughResult", false, "", "if twice(lid.x) > 0u { workgroupBarrier(); }", kNotUniform},
    {"AtomicResultAsCondition", false, "var<workgroup> count: atomic<u32>;",
     "if atomicAdd(&count, 1u) == 0u { workgroupBarrier(); }", "the result of atomicAdd"},
    {"ArrayLengthIsUniform", false, "", "if arrayLength(&rw) > 4u { workgroupBarrier(); }", nullptr},
    {"ShortCircuitNonUniformLeft", false, "", "let b = lid.x == 0u && sync();", "the left side of &&"},
    {"ShortCircuitUniformLeft", false, "", "let b = wid.x == 0u || sync();", nullptr},
    {"SelectOfNonUniformValues", false, "", "rw[lid.x] = select(0u, 1u, lid.x == 0u); workgroupBarrier();", nullptr},
    // Pointers.
    {"PointerWriteOfNonUniformValue", false, "",
     "var x = 0u; set(&x, lid.x); if x == 0u { workgroupBarrier(); }", kNotUniform},
    {"PointerWriteOfUniformValue", false, "", "var x = 0u; set(&x, wid.x); if x == 0u { workgroupBarrier(); }", nullptr},
    {"PointeeAsConditionUniform", false, "", "var x = wid.x; syncIfAt(&x);", nullptr},
    {"PointeeAsConditionNonUniform", false, "", "var x = lid.x; syncIfAt(&x);",
     "what the argument for parameter p of syncIfAt points to must be uniform"},
    {"ResultFromNonUniformPointee", false, "", "var x = lid.x; if get(&x) > 0u { workgroupBarrier(); }", kNotUniform},
    {"ResultFromUniformPointee", false, "", "var x = wid.x; if get(&x) > 0u { workgroupBarrier(); }", nullptr},
    {"WriteThroughPointerLet", false, "",
     "var x = 0u; let p = &x; *p = lid.x; if x == 0u { workgroupBarrier(); }", kNotUniform},
    {"PrivatePointerIsNonUniform", false,
     "fn syncOn(p: ptr<private, u32>) { if *p > 0u { workgroupBarrier(); } }", "syncOn(&pv);", kNotUniform},
    // Fragment shaders: derivatives and implicit-level sampling.
    {"SampleUnderNonUniformCondition", true, "", "if uv.x > 0.5 { c = textureSample(t, s, uv); }",
     "textureSample must only be called from uniform control flow"},
    {"SampleUnderUniformCondition", true, "", "if level > 0.5 { c = textureSample(t, s, uv); }", nullptr},
    {"SampleLevelUnderNonUniformCondition", true, "",
     "if uv.x > 0.5 { c = textureSampleLevel(t, s, uv, 0.0) + textureLoad(t, vec2i(0), 0); }", nullptr},
    {"GatherUnderNonUniformCondition", true, "", "if pos.x > 0.5 { c = textureGather(0, t, s, uv); }", nullptr},
    {"SampleBiasUnderPosition", true, "", "if pos.x > 0.5 { c = textureSampleBias(t, s, uv, 1.0); }", "position (pos)"},
    {"DerivativeUnderFrontFacing", true, "", "if front { c.x = dpdx(uv.x); }", "front_facing (front)"},
    {"FineDerivativeInNonUniformLoop", true, "", "for (var i = 0.0; i < uv.y; i += 1.0) { c.y += fwidthFine(i); }",
     kNotUniform},
    {"SampleAfterNonUniformReturn", true, "", "if uv.x > 0.5 { return c; } c = textureSample(t, s, uv);", kNotUniform},
    {"SampleAfterLoopWithNonUniformReturn", true, "",
     "for (var i = 0; i < 4; i++) { if uv.x > f32(i) { return c; } } c = textureSample(t, s, uv);", kNotUniform},
    {"SampleAfterLoopLeftByNonUniformBreak", true, "",
     "for (var i = 0; i < 4; i++) { if uv.x > f32(i) { break; } } c = textureSample(t, s, uv);", nullptr},
    {"SampleAfterDiscard", true, "", "if uv.x > 0.5 { discard; } c = textureSample(t, s, uv);", nullptr},
    {"SampleAtNonUniformCoordinates", true, "", "c = textureSample(t, s, uv * pos.xy);", nullptr},
    {"SamplingHelperUnderNonUniformCondition", true, "", "if uv.y < 0.5 { c = sampled(uv); }",
     "sampled must only be called from uniform control flow, as it calls textureSample"},
    {"DerivativeRightOfShortCircuit", true, "", "if uv.x > 0.5 || dpdy(uv.y) > 0.0 { c.x = 1.0; }",
     "the left side of ||"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UniformityTest : public ::testing::TestWithParam<Case> {};

TEST_P(UniformityTest, AcceptsOrRefusesAsWGSLDoes) {
  const Case& c = GetParam();
  const std::string src = shader(c.fragment ? kFragment : kCompute, c.helpers, c.body);
  const std::string err = lowerError(src);
  if (c.error == nullptr) {
    // Comparing with "" rather than testing for emptiness makes a failure show the unexpected
    // refusal. The assembled source is printed too, as positions in the message refer to it and
    // not to the row's text.
    EXPECT_EQ(err, "") << src;
  } else {
    // No expected fragment in the table is empty, so a program that is wrongly accepted yields ""
    // and fails here.
    EXPECT_THAT(err, HasSubstr(c.error)) << src;
  }
}

// The generator replaces the default index with the row's name, giving for example
// Programs/UniformityTest.AcceptsOrRefusesAsWGSLDoes/UnreachableBarrier, which can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(Programs, UniformityTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table's tests run under the suite name Programs/UniformityTest, so this plain test can reuse
// the fixture's name without mixing two fixtures in one suite.
TEST(UniformityTest, RefusalNamesTheCallTheConditionAndTheSource) {
  EXPECT_EQ(lowerError("@compute @workgroup_size(1)\n"
                       "fn main(@builtin(local_invocation_index) i: u32) {\n"
                       "  if i > 0u {\n"
                       "    workgroupBarrier();\n"
                       "  }\n"
                       "}\n"),
            "4:5: workgroupBarrier must only be called from uniform control flow: control flow depends on the if "
            "condition at 3:3, which may be non-uniform: it depends on the built-in value local_invocation_index (i) "
            "at 3:6");
  // The barrier inside f is acceptable by itself and only puts a demand on c, so the refusal falls
  // on the call in main. Both positions are 3:54 because the argument x + 1u begins with the very
  // value that makes it non-uniform.
  EXPECT_EQ(lowerError("fn f(c: u32) { if c > 0u { storageBarrier(); } }\n"
                       "@compute @workgroup_size(1)\n"
                       "fn main(@builtin(local_invocation_index) x: u32) { f(x + 1u); }\n"),
            "3:54: the argument for parameter c of f must be uniform (f calls storageBarrier where control flow "
            "depends on it): it may be non-uniform: it depends on the built-in value local_invocation_index (x) at "
            "3:54");
}

}  // namespace
}  // namespace qelm::wgsl
