// Seeded shader programs, computed on the backend and here by WGSL's rules, over inputs
// weighted towards the edges. Integer programs: random expressions over i32, u32 and bool
// built from every integer operator and built-in (wrapping arithmetic, division and
// remainder by zero, shifts by the amount modulo 32, the bit built-ins' edge cases).
// Float programs: the operations whose results WGSL fixes exactly (see FloatGenerator).
// Every leaf reads the input buffer, so nothing is evaluated before the shader runs.
// STROVA_SHADER_PROGRAMS sets how many programs of each kind run (scripts/fuzz
// shader-values runs many more than the default) and STROVA_SHADER_FIRST the first seed;
// a failure prints the program's seed, its inputs and each wrong output with the
// expression that gave it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "strova/conformance/shader_cases.h"

namespace strova::conformance {
namespace seeded_programs {

enum class Kind { I32, U32, Bool };

constexpr uint32_t kInputs = 16;   // words of `inp`
constexpr uint32_t kOutputs = 24;  // expressions per program, one word of `o` each

// One expression: its WGSL text and the 32 bits WGSL gives it (a bool as 0 or 1).
struct Value {
  std::string text;
  uint32_t bits = 0;
  bool anyZeroSign = false;  // an f32 output: -0.0 and 0.0 both right (WGSL does not keep the sign)

  bool Matches(uint32_t got) const {
    return got == bits || (anyZeroSign && ((got | bits) & 0x7FFFFFFFu) == 0);
  }
};

int32_t S(uint32_t v) { return std::bit_cast<int32_t>(v); }
uint32_t U(int32_t v) { return std::bit_cast<uint32_t>(v); }

// The WGSL rules for the integer operations, on bit patterns.
uint32_t Divide(Kind k, uint32_t a, uint32_t b) {
  if (b == 0) return a;
  if (k == Kind::I32) {
    if (a == 0x80000000u && b == 0xFFFFFFFFu) return a;
    return U(S(a) / S(b));
  }
  return a / b;
}
uint32_t Remainder(Kind k, uint32_t a, uint32_t b) {
  if (b == 0) return 0;
  if (k == Kind::I32) {
    if (a == 0x80000000u && b == 0xFFFFFFFFu) return 0;
    return U(S(a) % S(b));
  }
  return a % b;
}
uint32_t ShiftRight(Kind k, uint32_t a, uint32_t n) {
  n &= 31;
  return k == Kind::I32 ? U(S(a) >> n) : a >> n;
}
uint32_t FirstLeadingBit(Kind k, uint32_t a) {
  if (k == Kind::I32 && S(a) < 0) a = ~a;  // the most significant bit unlike the sign
  return a == 0 ? 0xFFFFFFFFu : 31u - static_cast<uint32_t>(std::countl_zero(a));
}
uint32_t ExtractBits(Kind k, uint32_t e, uint32_t offset, uint32_t count) {
  const uint32_t o = std::min(offset, 32u), c = std::min(count, 32u - o);
  if (c == 0) return 0;
  const uint32_t field = (e >> o) & (c == 32 ? 0xFFFFFFFFu : (1u << c) - 1);
  if (k == Kind::U32 || c == 32 || (field >> (c - 1)) == 0) return field;
  return field | ~((1u << c) - 1);  // sign-extended from bit c - 1
}
uint32_t InsertBits(uint32_t e, uint32_t bits, uint32_t offset, uint32_t count) {
  const uint32_t o = std::min(offset, 32u), c = std::min(count, 32u - o);
  if (c == 0) return e;
  const uint32_t mask = (c == 32 ? 0xFFFFFFFFu : (1u << c) - 1) << o;
  return (e & ~mask) | ((bits << o) & mask);
}
bool Less(Kind k, uint32_t a, uint32_t b) { return k == Kind::I32 ? S(a) < S(b) : a < b; }

class Generator {
 public:
  Generator(uint64_t seed, const std::vector<uint32_t>& input) : rng_(seed), input_(input) {}

  Value Make(Kind k, int depth) {
    if (depth <= 0 || Pick(5) == 0) return Leaf(k);
    if (k == Kind::Bool) return MakeBool(depth);
    const std::string t = k == Kind::I32 ? "i32" : "u32";
    switch (Pick(12)) {
      case 0: case 1: case 2: {  // + - * / % & | ^ min max
        static constexpr const char* kOps[] = {"+", "-", "*", "/", "%", "&", "|", "^", "min", "max"};
        const int op = Pick(10);
        const Value a = Make(k, depth - 1), b = Make(k, depth - 1);
        uint32_t r = 0;
        switch (op) {
          case 0: r = a.bits + b.bits; break;
          case 1: r = a.bits - b.bits; break;
          case 2: r = a.bits * b.bits; break;
          case 3: r = Divide(k, a.bits, b.bits); break;
          case 4: r = Remainder(k, a.bits, b.bits); break;
          case 5: r = a.bits & b.bits; break;
          case 6: r = a.bits | b.bits; break;
          case 7: r = a.bits ^ b.bits; break;
          case 8: r = Less(k, b.bits, a.bits) ? b.bits : a.bits; break;
          default: r = Less(k, a.bits, b.bits) ? b.bits : a.bits; break;
        }
        if (op >= 8) return {fmt::format("{}({}, {})", kOps[op], a.text, b.text), r};
        return {fmt::format("({} {} {})", a.text, kOps[op], b.text), r};
      }
      case 3: {  // shifts by a u32 amount
        const Value a = Make(k, depth - 1), n = Make(Kind::U32, depth - 1);
        if (Pick(2) == 0) return {fmt::format("({} << {})", a.text, n.text), a.bits << (n.bits & 31)};
        return {fmt::format("({} >> {})", a.text, n.text), ShiftRight(k, a.bits, n.bits)};
      }
      case 4: {  // unary operators and one-argument built-ins
        const Value a = Make(k, depth - 1);
        switch (Pick(k == Kind::I32 ? 9 : 8)) {
          case 0: return {fmt::format("(~{})", a.text), ~a.bits};
          case 1: return {fmt::format("abs({})", a.text), k == Kind::I32 && S(a.bits) < 0 ? 0u - a.bits : a.bits};
          case 2: return {fmt::format("countOneBits({})", a.text), static_cast<uint32_t>(std::popcount(a.bits))};
          case 3: return {fmt::format("reverseBits({})", a.text), Reverse(a.bits)};
          case 4: return {fmt::format("countLeadingZeros({})", a.text), static_cast<uint32_t>(std::countl_zero(a.bits))};
          case 5: return {fmt::format("countTrailingZeros({})", a.text), static_cast<uint32_t>(std::countr_zero(a.bits))};
          case 6: return {fmt::format("firstLeadingBit({})", a.text), FirstLeadingBit(k, a.bits)};
          case 7:
            return {fmt::format("firstTrailingBit({})", a.text),
                    a.bits == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(std::countr_zero(a.bits))};
          default: return {fmt::format("(-{})", a.text), 0u - a.bits};
        }
      }
      case 5: {  // clamp(e, low, high) is min(max(e, low), high)
        const Value e = Make(k, depth - 1), lo = Make(k, depth - 1), hi = Make(k, depth - 1);
        const uint32_t m = Less(k, e.bits, lo.bits) ? lo.bits : e.bits;
        return {fmt::format("clamp({}, {}, {})", e.text, lo.text, hi.text), Less(k, hi.bits, m) ? hi.bits : m};
      }
      case 6: {
        const Value e = Make(k, depth - 1), o = Make(Kind::U32, depth - 1), c = Make(Kind::U32, depth - 1);
        return {fmt::format("extractBits({}, {}, {})", e.text, o.text, c.text), ExtractBits(k, e.bits, o.bits, c.bits)};
      }
      case 7: {
        const Value e = Make(k, depth - 1), b = Make(k, depth - 1);
        const Value o = Make(Kind::U32, depth - 1), c = Make(Kind::U32, depth - 1);
        return {fmt::format("insertBits({}, {}, {}, {})", e.text, b.text, o.text, c.text),
                InsertBits(e.bits, b.bits, o.bits, c.bits)};
      }
      case 8: {
        const Value f = Make(k, depth - 1), tv = Make(k, depth - 1), c = Make(Kind::Bool, depth - 1);
        return {fmt::format("select({}, {}, {})", f.text, tv.text, c.text), c.bits ? tv.bits : f.bits};
      }
      case 9: {  // from the other integer type: a value conversion and a bitcast, both keeping the bits
        const Kind other = k == Kind::I32 ? Kind::U32 : Kind::I32;
        const Value a = Make(other, depth - 1);
        if (Pick(2) == 0) return {fmt::format("{}({})", t, a.text), a.bits};
        return {fmt::format("bitcast<{}>({})", t, a.text), a.bits};
      }
      case 10: {  // through a let, in a function of the shader's own
        const Value a = Make(k, depth - 1), b = Make(k, depth - 1);
        return {fmt::format("twice_{}({}, {})", t, a.text, b.text), a.bits + b.bits + b.bits};
      }
      default: {  // one component of a vector built from the values
        const Value a = Make(k, depth - 1), b = Make(k, depth - 1);
        if (Pick(2) == 0) return {fmt::format("vec2<{}>({}, {}).y", t, a.text, b.text), b.bits};
        return {fmt::format("(vec2<{}>({}, {}) + vec2<{}>({})).x", t, a.text, b.text, t, b.text), a.bits + b.bits};
      }
    }
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  static uint32_t Reverse(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
    return r;
  }

  Value Leaf(Kind k) {
    if (k == Kind::Bool) return MakeBool(0);
    const uint32_t i = static_cast<uint32_t>(Pick(kInputs));
    if (k == Kind::U32) return {fmt::format("inp[{}]", i), input_[i]};
    return {fmt::format("bitcast<i32>(inp[{}])", i), input_[i]};
  }

  Value MakeBool(int depth) {
    if (depth > 0 && Pick(3) == 0) {
      const Value a = Make(Kind::Bool, depth - 1), b = Make(Kind::Bool, depth - 1);
      switch (Pick(4)) {
        case 0: return {fmt::format("({} && {})", a.text, b.text), a.bits & b.bits};
        case 1: return {fmt::format("({} || {})", a.text, b.text), a.bits | b.bits};
        case 2: return {fmt::format("({} != {})", a.text, b.text), a.bits ^ b.bits};
        default: return {fmt::format("(!{})", a.text), a.bits ^ 1u};
      }
    }
    const Kind k = Pick(2) == 0 ? Kind::I32 : Kind::U32;
    const Value a = Make(k, depth - 1), b = Make(k, depth - 1);
    static constexpr const char* kOps[] = {"==", "!=", "<", "<=", ">", ">="};
    const int op = Pick(6);
    const bool lt = Less(k, a.bits, b.bits), eq = a.bits == b.bits;
    const bool r = op == 0 ? eq : op == 1 ? !eq : op == 2 ? lt : op == 3 ? lt || eq : op == 4 ? !lt && !eq : !lt;
    return {fmt::format("({} {} {})", a.text, kOps[op], b.text), r ? 1u : 0u};
  }

  std::mt19937_64 rng_;
  const std::vector<uint32_t>& input_;
};

// Inputs weighted towards the values where the rules have their cases.
std::vector<uint32_t> Inputs(uint64_t seed) {
  static constexpr uint32_t kEdges[] = {0, 1, 2, 31, 32, 33, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFEu, 16, 7};
  std::mt19937_64 rng(seed ^ 0x5DEECE66Dull);
  std::vector<uint32_t> in(kInputs);
  for (uint32_t& v : in) {
    const auto r = static_cast<uint32_t>(rng());
    v = (r & 3) != 0 ? kEdges[(r >> 2) % std::size(kEdges)] : static_cast<uint32_t>(rng());
  }
  return in;
}

struct Program {
  std::string wgsl;
  std::vector<Value> outputs;
  std::vector<uint32_t> input;
};

// What every program reads and writes, as RunCompute binds it.
constexpr const char* kBindings =
    "@group(0) @binding(0) var<storage, read_write> o: array<u32>;\n"
    "@group(0) @binding(1) var<storage, read> inp: array<u32>;\n";

Program Make(uint64_t seed) {
  Program p;
  p.input = Inputs(seed);
  Generator g(seed, p.input);
  std::mt19937_64 kinds(seed * 3 + 1);
  p.wgsl = std::string(kBindings) +
      "fn twice_i32(a: i32, b: i32) -> i32 { let d = b + b; return a + d; }\n"
      "fn twice_u32(a: u32, b: u32) -> u32 { var d = b; d += b; return a + d; }\n"
      "@compute @workgroup_size(1) fn main() {\n";
  for (uint32_t i = 0; i < kOutputs; ++i) {
    const auto k = static_cast<Kind>(kinds() % 3);
    Value v = g.Make(k, 1 + static_cast<int>(kinds() % 4));
    std::string stored = k == Kind::U32 ? v.text
                         : k == Kind::I32 ? fmt::format("bitcast<u32>({})", v.text)
                                          : fmt::format("select(0u, 1u, {})", v.text);
    p.wgsl += fmt::format("  o[{}] = {};\n", i, stored);
    p.outputs.push_back(std::move(v));
  }
  p.wgsl += "}\n";
  return p;
}

// Float programs: exact operations only. Every input is a multiple of 1/4 (or a value far
// outside the integer ranges), and a sum, difference or product is kept only where it is
// exact, so no result depends on rounding, contraction into fused operations or the
// precision WGSL leaves to the implementation; a zero's sign does not count. What is left is WGSL's own: floor, ceil, trunc, round half to even, fract, sign,
// step, min, max, clamp, select, comparisons and the saturating conversions to i32 and
// u32.
class FloatGenerator {
 public:
  FloatGenerator(uint64_t seed, const std::vector<uint32_t>& input) : rng_(seed), input_(input) {}

  struct FValue {
    std::string text;
    float v = 0;
  };

  FValue Make(int depth) {
    if (depth <= 0 || Pick(5) == 0) return Leaf();
    switch (Pick(9)) {
      case 0: case 1: {
        const FValue a = Make(depth - 1), b = Make(depth - 1);
        static constexpr const char* kOps[] = {"+", "-", "*"};
        const int op = Pick(3);
        const double exact = op == 0 ? double{a.v} + b.v : op == 1 ? double{a.v} - b.v : double{a.v} * b.v;
        // Only an exact result of modest size: otherwise the leaf alone.
        if (static_cast<double>(static_cast<float>(exact)) != exact || std::abs(exact) > 1e30) return a;
        return {fmt::format("({} {} {})", a.text, kOps[op], b.text), static_cast<float>(exact)};
      }
      case 2: {
        const FValue a = Make(depth - 1);
        switch (Pick(10)) {
          case 0: return {fmt::format("(-{})", a.text), -a.v};
          case 1: return {fmt::format("abs({})", a.text), std::abs(a.v)};
          case 2: return {fmt::format("floor({})", a.text), std::floor(a.v)};
          case 3: return {fmt::format("ceil({})", a.text), std::ceil(a.v)};
          case 4: return {fmt::format("trunc({})", a.text), std::trunc(a.v)};
          case 5: return {fmt::format("round({})", a.text), std::nearbyint(a.v)};
          case 6: return {fmt::format("fract({})", a.text), a.v - std::floor(a.v)};
          case 7: return {fmt::format("sign({})", a.text), a.v > 0 ? 1.0f : a.v < 0 ? -1.0f : 0.0f};
          case 8: return {fmt::format("({} / 4.0)", a.text), a.v / 4.0f};
          default: return {fmt::format("({} * 0.5)", a.text), a.v * 0.5f};
        }
      }
      case 3: {
        const FValue a = Make(depth - 1), b = Make(depth - 1);
        if (Pick(2) == 0) return {fmt::format("min({}, {})", a.text, b.text), std::min(a.v, b.v)};
        return {fmt::format("max({}, {})", a.text, b.text), std::max(a.v, b.v)};
      }
      case 4: {  // with low <= high, where every reading of clamp agrees
        const FValue e = Make(depth - 1), a = Make(depth - 1), b = Make(depth - 1);
        const float lo = std::min(a.v, b.v), hi = std::max(a.v, b.v);
        return {fmt::format("clamp({}, min({}, {}), max({}, {}))", e.text, a.text, b.text, a.text, b.text),
                std::min(std::max(e.v, lo), hi)};
      }
      case 5: {
        const FValue edge = Make(depth - 1), x = Make(depth - 1);
        return {fmt::format("step({}, {})", edge.text, x.text), x.v >= edge.v ? 1.0f : 0.0f};
      }
      case 6: {
        const FValue f = Make(depth - 1), t = Make(depth - 1), a = Make(depth - 1), b = Make(depth - 1);
        static constexpr const char* kOps[] = {"==", "!=", "<", "<=", ">", ">="};
        const int op = Pick(6);
        const bool c = op == 0 ? a.v == b.v : op == 1 ? a.v != b.v : op == 2 ? a.v < b.v : op == 3 ? a.v <= b.v
                     : op == 4 ? a.v > b.v : a.v >= b.v;
        return {fmt::format("select({}, {}, {} {} {})", f.text, t.text, a.text, kOps[op], b.text), c ? t.v : f.v};
      }
      case 7: {  // a whole number of the value, back to f32
        const FValue a = Make(depth - 1);
        if (!(std::abs(a.v) < 16777216.0f)) return a;
        return {fmt::format("f32(i32({}))", a.text), std::trunc(a.v)};
      }
      default: {
        const FValue a = Make(depth - 1), b = Make(depth - 1);
        return {fmt::format("vec2<f32>({}, {}).y", a.text, b.text), b.v};
      }
    }
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  FValue Leaf() {
    const uint32_t i = static_cast<uint32_t>(Pick(kInputs));
    return {fmt::format("bitcast<f32>(inp[{}])", i), std::bit_cast<float>(input_[i])};
  }

  std::mt19937_64 rng_;
  const std::vector<uint32_t>& input_;
};

std::vector<uint32_t> FloatInputs(uint64_t seed) {
  static constexpr float kEdges[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.5f, 2.5f, 3.0f, 7.75f, 16.0f, 100.5f, 3e9f, 5e9f, 1e20f};
  std::mt19937_64 rng(seed ^ 0xF10A7ull);
  std::vector<uint32_t> in(kInputs);
  for (uint32_t& v : in) {
    const auto r = rng();
    const float f = (r & 1) != 0 ? kEdges[(r >> 1) % std::size(kEdges)]
                                 : static_cast<float>(static_cast<int64_t>((r >> 8) % 801) - 400) / 4.0f;
    v = std::bit_cast<uint32_t>((r >> 40) & 1 ? -f : f);
  }
  return in;
}

// The nearest i32 and u32 to the truncated value.
uint32_t ToI32(float v) {
  if (v >= 2147483648.0f) return 0x7FFFFFFFu;
  if (v < -2147483648.0f) return 0x80000000u;
  return U(static_cast<int32_t>(std::trunc(v)));
}
uint32_t ToU32(float v) {
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  if (v <= 0.0f) return 0;
  return static_cast<uint32_t>(std::trunc(v));
}

Program MakeFloat(uint64_t seed) {
  Program p;
  p.input = FloatInputs(seed);
  FloatGenerator g(seed, p.input);
  std::mt19937_64 shape(seed * 5 + 3);
  p.wgsl = std::string(kBindings) + "@compute @workgroup_size(1) fn main() {\n";
  for (uint32_t i = 0; i < kOutputs; ++i) {
    const FloatGenerator::FValue v = g.Make(1 + static_cast<int>(shape() % 4));
    Value out;
    switch (shape() % 3) {
      case 0:
        out = {fmt::format("bitcast<u32>({})", v.text), std::bit_cast<uint32_t>(v.v), true};
        break;
      case 1: out = {fmt::format("bitcast<u32>(i32({}))", v.text), ToI32(v.v)}; break;
      default: out = {fmt::format("u32({})", v.text), ToU32(v.v)}; break;
    }
    p.wgsl += fmt::format("  o[{}] = {};\n", i, out.text);
    p.outputs.push_back(std::move(out));
  }
  p.wgsl += "}\n";
  return p;
}

uint64_t Programs() {
  const char* n = std::getenv("STROVA_SHADER_PROGRAMS");
  const uint64_t count = n ? std::strtoull(n, nullptr, 10) : 0;
  return count > 0 ? count : 6;
}

uint64_t FirstSeed() {
  const char* n = std::getenv("STROVA_SHADER_FIRST");
  return n ? std::strtoull(n, nullptr, 10) : 1;
}

// Each seed's program through `run` (the fixture's RunCompute), every output against the
// rules' value; three failed programs end the run.
template <class Run>
void CheckPrograms(Program (*make)(uint64_t), std::string_view prefix, Run run) {
  int failed = 0;
  for (uint64_t seed = FirstSeed(); seed < FirstSeed() + Programs() && failed < 3; ++seed) {
    const Program p = make(seed);
    base::Result<std::vector<uint32_t>> got = run(fmt::format("{}{}", prefix, seed), p.wgsl, p.input, kOutputs);
    std::string wrong;
    if (!got) {
      wrong = got.error().Message() + "\n" + p.wgsl;
    } else {
      for (uint32_t i = 0; i < kOutputs; ++i) {
        if (!p.outputs[i].Matches((*got)[i])) {
          wrong += fmt::format("  o[{}]: got {:#x}, WGSL gives {:#x}: {}\n", i, (*got)[i], p.outputs[i].bits, p.outputs[i].text);
        }
      }
    }
    if (!wrong.empty()) {
      std::string in;
      for (uint32_t v : p.input) in += fmt::format(" {:#x}", v);
      ADD_FAILURE() << prefix << " seed " << seed << ", inp:" << in << "\n" << wrong;
      ++failed;
    }
  }
}

}  // namespace seeded_programs

TEST_P(ShaderConformanceTest, SeededIntegerProgramsComputeWhatWGSLGives) {
  seeded_programs::CheckPrograms(seeded_programs::Make, "integers", [&](const auto&... a) { return RunCompute(a...); });
}

TEST_P(ShaderConformanceTest, SeededFloatProgramsComputeWhatWGSLGives) {
  seeded_programs::CheckPrograms(seeded_programs::MakeFloat, "floats", [&](const auto&... a) { return RunCompute(a...); });
}

}  // namespace strova::conformance
