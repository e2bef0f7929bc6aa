// Compiled shaders compute what WGSL prescribes: evaluation order, short-circuiting,
// pointers, zero-initialisation, conversions and out-of-bounds indices. Each case is a
// compute shader that writes its results into `o`; `inp` holds 1, 2, ..., 8. The values
// are read back and compared with the ones WGSL's rules give, on every backend that
// instantiates ShaderConformanceTest.
#include <cstring>

#include <fmt/format.h>

#include "strova/conformance/shader_cases.h"

namespace strova::conformance {
namespace {

// One row of the table. The test joins `body` to the two binding declarations to get a whole
// shader, runs it and checks the first words of `o` against `want`. The last two fields have
// defaults, so a row that binds plain arrays can stop after `want`.
struct SemanticsCase {
  const char* name;
  // May use `o` and `inp` freely but must not declare them again. When `output` is set, the struct
  // it names has to be declared in here.
  const char* body;  // declarations and `fn main` after the two bindings
  // Its length sets how much is compared: WhileConditionShortCircuits lists {3, 3} and leaves the
  // other words unchecked, while FloatToIntegerSaturates lists all sixteen. Keep it within
  // kOutWords.
  std::vector<uint32_t> want;  // o[0..want.size())
  // Changes the declared type and not the data: the array is the first member, at offset 0, so
  // `inp.data[2]` still reads 3.
  bool structInput = false;    // inp is `struct { data: array<u32> }`
  // The type must fill the same 64 bytes as the default array. `Out` does: a vec4 at 0, a vec3 at
  // 16, a u32 at 28 and eight words from 32. Null keeps the default.
  const char* output = nullptr;  // o's type, declared in the body, in place of array<u32, 16>
};

// Has to agree with the literal 16 in the default type of `o`. OutOfBoundsIndicesClamp depends on
// it too: its store to o[101] is expected to land in o[15].
constexpr uint32_t kOutWords = 16;
// Cases have this size in their expected values: arrayLength gives 8, and inp[4294967295] clamps
// to index 7, which holds 8.
constexpr uint32_t kInWords = 8;

// The table is built on the first call and then shared by each later run of the test, so callers
// get a reference to constant data. Many shaders multiply by `inp[0]`, which is 1: the value stays
// the same, but the expression is no longer constant and must be computed when the shader runs.
// FloatToIntegerSaturates pairs both ways: u32(5e9 * m) and u32(5e9) must each give 0xFFFFFFFF.
const std::vector<SemanticsCase>& Cases() {
  // Expected values are worked out by hand from the shader. In LoopsInsideContinuingBlocks the
  // inner loop adds the odd j up to i + 1, giving 1, 1 and 1 + 3 for i = 0, 1, 2, and the `for`
  // adds 200 each time: 6 + 600 = 606. In AssignmentEvaluatesLeftFirst, a[k] is fixed at k = 0
  // before bump() sets k to 1, so the 5 lands in a[0]; the other order would put it in a[1].
  static const std::vector<SemanticsCase> cases = {
      {"AndOrShortCircuit", R"(
var<private> calls: u32 = 0u;
fn t() -> bool { calls += 1u; return true; }
@compute @workgroup_size(1) fn main() {
  let f = inp[0] == 0u;
  if (f && t()) { o[1] = 1u; }
  if (!f || t()) { o[2] = 1u; }
  let g = f && t();
  o[3] = select(0u, 1u, g);
  o[0] = calls;
})",
       {0, 0, 1, 0}},
      {"WhileConditionShortCircuits", R"(
var<private> n: u32 = 0u;
fn ok(i: u32) -> bool { n += 1u; return i < 10u; }
@compute @workgroup_size(1) fn main() {
  var i = 0u;
  while (i < 3u && ok(i)) { i += 1u; }
  o[0] = n;
  o[1] = i;
})",
       {3, 3}},
      {"PointerLetEvaluatesIndexOnce", R"(
@compute @workgroup_size(1) fn main() {
  var a: array<u32, 4>;
  var i = inp[0];
  let p = &a[i];
  i = 3u;
  *p = 42u;
  var j = inp[0];
  let q = &o[j + 5u];
  j = 0u;
  *q = 7u;
  o[0] = a[0]; o[1] = a[1]; o[2] = a[2]; o[3] = a[3];
})",
       {0, 42, 0, 0, 0, 0, 7}},
      {"TypedPointerLetsReachTheirStorage", R"(
var<private> pv: u32 = 5u;
var<workgroup> wg: u32;
fn bump(p: ptr<function, u32>) { let q: ptr<function, u32> = p; *q += 10u; }
@compute @workgroup_size(1) fn main() {
  var a = inp[0];
  let pa: ptr<function, u32> = &a;
  bump(pa);
  let pr: ptr<storage, array<u32>, read> = &inp;
  let pe: ptr<storage, u32> = &inp[2];
  let po: ptr<storage, u32, read_write> = &o[3];
  let pp: ptr<private, u32> = &pv;
  let pg: ptr<workgroup, u32> = &wg;
  *pp += 1u;
  *pg = *pp * 2u;
  *po = *pa + pr[1] + *pe;
  o[0] = a;
  o[1] = pv;
  o[2] = wg;
  let least = -2147483648i;
  o[4] = bitcast<u32>(least);
  let typed: array<u32, 4> = array(1, 2, 3, 4);
  o[5] = typed[inp[0] + 2u];
})",
       {11, 6, 12, 16, 0x80000000u, 4}},
      {"LoopsInsideContinuingBlocks", R"(
@compute @workgroup_size(1) fn main() {
  var i = 0u;
  var total = 0u;
  loop {
    if i >= inp[2] { break; }
    continuing {
      var j = 0u;
      loop {
        j += 1u;
        if j > i + inp[0] { break; }
        if (j & 1u) == 0u { continue; }
        total += j;
      }
      for (var k = 0u; k < 4u; k++) {
        if k == 2u { break; }
        total += 100u;
      }
      i += 1u;
    }
  }
  o[0] = i;
  o[1] = total;
})",
       {3, 606}},
      {"VarWithoutInitializerIsZeroEachTime", R"(
@compute @workgroup_size(1) fn main() {
  for (var i = 0u; i < 4u; i++) {
    var x: u32;
    var v: vec2<u32>;
    x += 1u;
    v.y += 2u;
    o[i] = x + v.y;
  }
})",
       {3, 3, 3, 3}},
      {"AssignmentEvaluatesLeftFirst", R"(
var<private> k: u32 = 0u;
fn bump() -> u32 { k = 1u; return 5u; }
@compute @workgroup_size(1) fn main() {
  var a: array<u32, 2>;
  a[k] = bump();
  k = 0u;
  var b = array<u32, 2>(10u, 20u);
  b[k] += bump();
  k = 0u;
  o[k] = bump();
  o[1] = a[0]; o[2] = a[1]; o[3] = b[0]; o[4] = b[1];
})",
       {5, 5, 0, 15, 20}},
      // Out of range, a float converts to the nearest integer of the type (also above the
      // largest f32 that converts exactly); within it, it truncates towards zero.
      {"FloatToIntegerSaturates", R"(
@compute @workgroup_size(1) fn main() {
  let m = f32(inp[0]);
  o[0] = u32(-1.5 * m);
  o[1] = u32(-3e9 * m);
  o[2] = bitcast<u32>(i32(3e9 * m));
  o[3] = u32(5e9 * m);
  o[4] = bitcast<u32>(i32(-3e9 * m));
  o[5] = u32(-1.5);
  o[6] = u32(5e9);
  o[7] = bitcast<u32>(i32(3e9));
  let v = vec2<u32>(vec2<f32>(-2.0, 1e10) * m);
  o[8] = v.x; o[9] = v.y;
  o[10] = u32(2.75 * m);
  o[11] = bitcast<u32>(i32(-2.75 * m));
  let inf = 3e9 * m * 3e9 * 3e9 * 3e9 * 3e9;
  o[12] = bitcast<u32>(i32(inf));
  o[13] = u32(inf);
  o[14] = bitcast<u32>(i32(-inf));
  const c = i32(3e9f);
  o[15] = bitcast<u32>(c);
})",
       {0, 0, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0, 0xFFFFFFFFu, 2,
        0xFFFFFFFEu, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}},
      {"PackSnormRoundsHalfUp", R"(
@compute @workgroup_size(1) fn main() {
  let m = f32(inp[0]);
  o[0] = pack4x8snorm(vec4<f32>(1.0, -1.0, 0.5, -0.5) * m);
  o[1] = pack2x16snorm(vec2<f32>(-0.5, 0.5) * m);
  o[2] = pack4x8snorm(vec4<f32>(1.0, -1.0, 0.5, -0.5));
  o[3] = pack2x16snorm(vec2<f32>(-0.5, 0.5));
  o[4] = pack4x8unorm(vec4<f32>(0.0, 1.0, 0.5, 2.0) * m);
})",
       {0xC140817Fu, 0x4000C001u, 0xC140817Fu, 0x4000C001u, 0xFF80FF00u}},
      {"IntegerDot", R"(
@compute @workgroup_size(1) fn main() {
  let a = vec3<u32>(inp[0], inp[1], inp[2]);
  o[0] = dot(a, vec3<u32>(4u, 5u, 6u));
  let b = vec2<i32>(-2, 3) * i32(inp[0]);
  o[1] = bitcast<u32>(dot(b, vec2<i32>(5, 7)));
  o[2] = bitcast<u32>(dot(vec4<i32>(b, -b), vec4<i32>(1, 1, 1, 1)));
})",
       {32, 11, 0}},
      {"OutOfBoundsWorkgroupIndexStaysInItsArray", R"(
var<workgroup> a: array<u32, 4>;
var<workgroup> b: array<u32, 4>;
@compute @workgroup_size(1) fn main() {
  for (var i = 0u; i < 4u; i++) { b[i] = 9u; }
  let k = inp[0] + 3u;
  a[k] = 1u;
  a[k + 1u] = 2u;
  a[k + 2u] = 3u;
  for (var i = 0u; i < 4u; i++) { o[i] = a[i]; o[i + 4u] = b[i]; }
})",
       {0, 0, 0, 3, 9, 9, 9, 9}},
      {"OutOfBoundsIndicesClamp", R"(
@compute @workgroup_size(1) fn main() {
  o[0] = inp[4294967295u];
  o[1] = inp[inp[0] + 100u];
  var v = array<u32, 3>(1u, 2u, 3u);
  o[2] = v[inp[0] + 10u];
  o[3] = v[i32(inp[0]) - 5];
  let w = vec4<u32>(11u, 12u, 13u, 14u);
  o[4] = w[inp[0] + 7u];
  var m = mat2x2<f32>(1.0, 2.0, 3.0, 4.0);
  o[5] = u32(m[inp[0] + 3u].y);
  o[inp[0] + 100u] = 77u;
})",
       {8, 8, 3, 3, 14, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 77}},
      {"WholeWorkgroupArrays", R"(
var<workgroup> a: array<u32, 4>;
var<workgroup> b: array<u32, 4>;
@compute @workgroup_size(1) fn main() {
  for (var i = 0u; i < 4u; i++) { a[i] = i + inp[0] + 9u; }
  b = a;
  a[0] = 0u;
  let c = b;
  for (var i = 0u; i < 4u; i++) { o[i] = c[i]; }
  o[4] = a[0];
})",
       {10, 11, 12, 13, 0}},
      // Matrix arithmetic and elements and members of constants are evaluated when the
      // shader is made, as the same arithmetic runs; they also size arrays (clamped
      // indices show the sizes).
      {"ConstantMatricesAndParts", R"(
struct S { a: f32, b: i32, c: array<u32, 2> }
const m = mat2x2f(1, 2, 3, 4) * 2.0;
const n = m * m;
const v = m * vec2f(1, 0);
const u = vec2f(1, 0) * m;
const t = transpose(m);
const d = determinant(n);
const a = array(1, 2, 3);
const s = S(1.5, 2, array(4u, 5u));
@compute @workgroup_size(1) fn main() {
  let rm = mat2x2f(1, 2, 3, 4) * 2.0 * f32(inp[0]);
  let rn = rm * rm;
  var q: array<u32, a[2]> = array<u32, 3>(7u, 8u, 9u);
  var r: array<u32, s.c[1]>;
  r[4] = 11u;
  o[0] = u32(n[0].x);
  o[1] = u32(n[1].y);
  o[2] = u32((rn - n)[1].x + 100.0);
  o[3] = u32(v.y);
  o[4] = u32(u.y);
  o[5] = u32(t[0].y);
  o[6] = bitcast<u32>(i32(d));
  o[7] = u32(a[1] + s.b);
  o[8] = q[inp[0] + 10u];
  o[9] = s.c[1];
  o[10] = u32(-m[1].y + 20.0);
  o[11] = r[inp[0] + 20u];
  o[12] = u32(s.a * 2.0);
})",
       {28, 88, 100, 4, 6, 6, 64, 4, 9, 5, 12, 11, 3}},
      // A continue inside switches goes on with the loop, through its continuing block.
      {"ContinueFromNestedSwitches", R"(
@compute @workgroup_size(1) fn main() {
  var n = 0u;
  var m = 0u;
  for (var i = 0u; i < 3u; i++) {
    switch (inp[3] & 3u) {
      case 0u: {
        switch (inp[0] & 3u) {
          case 0u: { }
          default: {
            if inp[0] > 0u { continue; }
            m += 1u;
          }
        }
      }
      default: { }
    }
    n += 1u;
  }
  var k = 0u;
  loop {
    if k >= 4u { break; }
    k++;
    switch (k & 1u) {
      case 0u: { continue; }
      default: { n += 100u; }
    }
    continuing { m += 10u; }
  }
  o[0] = n;
  o[1] = m;
  o[2] = k;
})",
       {200, 40, 4}},
      {"ArrayLengthThroughPointerLet", R"(
@compute @workgroup_size(1) fn main() {
  let p = &inp.data;
  o[0] = arrayLength(p);
  o[1] = p[2];
})",
       {8, 3}, true},
      // OpenGL has no assignment to a whole buffer block: it is stored member by member.
      {"WholeBufferStructStored", R"(
struct Out { a: vec4<u32>, b: vec3<u32>, c: u32, d: array<u32, 8> }
@compute @workgroup_size(1) fn main() {
  o.c = 99u;
  o = Out(vec4<u32>(inp[0], inp[1], inp[2], inp[3]), vec3<u32>(inp[4], inp[5], inp[6]), inp[7],
          array<u32, 8>(9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u));
  let p = &o;
  (*p).d[7] = (*p).c + 1u;
})",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 9}, false, "Out"},
  };
  return cases;
}

// Runs the whole table in one test per backend. A shader that fails to run or gives wrong values
// is recorded without ending the loop, so the remaining cases still report.
TEST_P(ShaderConformanceTest, ComputedValuesFollowWGSL) {
  std::vector<uint32_t> input(kInWords);
  // No element is zero, so a read past the end that yielded 0 can be told from one clamped to the
  // last element, 8.
  for (uint32_t i = 0; i < kInWords; ++i) input[i] = i + 1;
  for (const SemanticsCase& c : Cases()) {
    // All cases share the same two checks below, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    // `o` may name a struct that appears later in the body, because WGSL lets module-scope
    // declarations refer to each other in any order. The braces here are the format's single
    // placeholder.
    std::string wgsl = fmt::format("@group(0) @binding(0) var<storage, read_write> o: {};\n",
                                   c.output ? c.output : "array<u32, 16>");
    // Appended rather than formatted: fmt would take the braces of the struct for a placeholder.
    // The same goes for the body below.
    wgsl += c.structInput ? "struct In { data: array<u32> }\n@group(0) @binding(1) var<storage, read> inp: In;\n"
                          : "@group(0) @binding(1) var<storage, read> inp: array<u32>;\n";
    wgsl += c.body;
    auto got = RunCompute(c.name, wgsl, input, kOutWords);
    if (!got) {
      // A non-fatal failure, followed by `continue` because there is no value to compare.
      ADD_FAILURE() << got.error().Message();
      continue;
    }
    // Cuts the words read back down to those the case lists, so that the vectors compare equal in
    // length as well as content.
    got->resize(c.want.size());
    // An exact comparison of bit patterns. Signed results are bitcast in the shaders, so
    // i32(-2.75) truncates to -2 and is expected as 0xFFFFFFFE.
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace strova::conformance
