// Seeded shader programs, computed on the backend and here by WGSL's rules, over inputs
// weighted towards the edges. Integer programs: random expressions over i32, u32 and bool
// built from every integer operator and built-in (wrapping arithmetic, division and
// remainder by zero, shifts by the amount modulo 32, the bit built-ins' edge cases),
// also componentwise on vectors of 2 to 4 lanes.
// Statement programs: those expressions over locals and an array, changed by
// assignments and calls through pointers under ifs, loops and switches with break and
// continue (see StatementGenerator). Float programs: the operations whose results WGSL
// fixes exactly (see FloatGenerator).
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
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/testing/process.h"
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
// + - * / % & | ^ min max, by index.
uint32_t Binary(Kind k, int op, uint32_t l, uint32_t r) {
  switch (op) {
    case 0: return l + r;
    case 1: return l - r;
    case 2: return l * r;
    case 3: return Divide(k, l, r);
    case 4: return Remainder(k, l, r);
    case 5: return l & r;
    case 6: return l | r;
    case 7: return l ^ r;
    case 8: return Less(k, r, l) ? r : l;
    default: return Less(k, l, r) ? r : l;
  }
}

// What a statement program's expressions read and its statements write: its locals (by
// slot), the array `a` and the input words.
struct State {
  std::vector<uint32_t> vars;
  uint32_t a[4] = {};
  const std::vector<uint32_t>* input = nullptr;
};

// An expression: its WGSL text and what WGSL gives it in a state (a bool as 0 or 1).
struct Expr {
  std::string text;
  std::function<uint32_t(const State&)> eval;
};

// A local the expressions may read: its slot in State::vars, name and type.
struct Local {
  size_t slot;
  std::string name;
  Kind kind;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Locals in scope, which leaves may read besides the inputs (and `a`, when `array`).
  std::vector<Local> locals;
  bool array = false;

  Expr Make(Kind k, int depth) {
    if (depth <= 0 || Pick(5) == 0) return Leaf(k);
    if (k == Kind::Bool) return MakeBool(depth);
    const std::string t = k == Kind::I32 ? "i32" : "u32";
    using F = std::function<uint32_t(const State&)>;
    switch (Pick(14)) {
      case 12: case 13: return Vector(k, depth);
      case 0: case 1: case 2: {  // + - * / % & | ^ min max
        static constexpr const char* kOps[] = {"+", "-", "*", "/", "%", "&", "|", "^", "min", "max"};
        const int op = Pick(10);
        const Expr a = Make(k, depth - 1), b = Make(k, depth - 1);
        F f = [k, op, x = a.eval, y = b.eval](const State& s) { return Binary(k, op, x(s), y(s)); };
        if (op >= 8) return {fmt::format("{}({}, {})", kOps[op], a.text, b.text), f};
        return {fmt::format("({} {} {})", a.text, kOps[op], b.text), f};
      }
      case 3: {  // shifts by a u32 amount
        const Expr a = Make(k, depth - 1), n = Make(Kind::U32, depth - 1);
        if (Pick(2) == 0) {
          return {fmt::format("({} << {})", a.text, n.text), [x = a.eval, y = n.eval](const State& s) { return x(s) << (y(s) & 31); }};
        }
        return {fmt::format("({} >> {})", a.text, n.text),
                [k, x = a.eval, y = n.eval](const State& s) { return ShiftRight(k, x(s), y(s)); }};
      }
      case 4: {  // unary operators and one-argument built-ins
        const Expr a = Make(k, depth - 1);
        static constexpr const char* kNames[] = {"(~{})", "abs({})", "countOneBits({})", "reverseBits({})",
                                                 "countLeadingZeros({})", "countTrailingZeros({})", "firstLeadingBit({})",
                                                 "firstTrailingBit({})", "(-{})"};
        const int op = Pick(k == Kind::I32 ? 9 : 8);
        return {fmt::format(fmt::runtime(kNames[op]), a.text), [k, op, x = a.eval](const State& s) -> uint32_t {
                  const uint32_t v = x(s);
                  switch (op) {
                    case 0: return ~v;
                    case 1: return k == Kind::I32 && S(v) < 0 ? 0u - v : v;
                    case 2: return static_cast<uint32_t>(std::popcount(v));
                    case 3: return Reverse(v);
                    case 4: return static_cast<uint32_t>(std::countl_zero(v));
                    case 5: return static_cast<uint32_t>(std::countr_zero(v));
                    case 6: return FirstLeadingBit(k, v);
                    case 7: return v == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(std::countr_zero(v));
                    default: return 0u - v;
                  }
                }};
      }
      case 5: {  // clamp(e, low, high) is min(max(e, low), high)
        const Expr e = Make(k, depth - 1), lo = Make(k, depth - 1), hi = Make(k, depth - 1);
        return {fmt::format("clamp({}, {}, {})", e.text, lo.text, hi.text),
                [k, x = e.eval, l = lo.eval, h = hi.eval](const State& s) {
                  const uint32_t v = x(s), low = l(s), high = h(s);
                  const uint32_t m = Less(k, v, low) ? low : v;
                  return Less(k, high, m) ? high : m;
                }};
      }
      case 6: {
        const Expr e = Make(k, depth - 1), o = Make(Kind::U32, depth - 1), c = Make(Kind::U32, depth - 1);
        return {fmt::format("extractBits({}, {}, {})", e.text, o.text, c.text),
                [k, x = e.eval, y = o.eval, z = c.eval](const State& s) { return ExtractBits(k, x(s), y(s), z(s)); }};
      }
      case 7: {
        const Expr e = Make(k, depth - 1), b = Make(k, depth - 1);
        const Expr o = Make(Kind::U32, depth - 1), c = Make(Kind::U32, depth - 1);
        return {fmt::format("insertBits({}, {}, {}, {})", e.text, b.text, o.text, c.text),
                [x = e.eval, w = b.eval, y = o.eval, z = c.eval](const State& s) { return InsertBits(x(s), w(s), y(s), z(s)); }};
      }
      case 8: {
        const Expr f = Make(k, depth - 1), tv = Make(k, depth - 1), c = Make(Kind::Bool, depth - 1);
        return {fmt::format("select({}, {}, {})", f.text, tv.text, c.text),
                [x = f.eval, y = tv.eval, z = c.eval](const State& s) { return z(s) ? y(s) : x(s); }};
      }
      case 9: {  // from the other integer type: a value conversion and a bitcast, both keeping the bits
        const Kind other = k == Kind::I32 ? Kind::U32 : Kind::I32;
        const Expr a = Make(other, depth - 1);
        return {fmt::format(fmt::runtime(Pick(2) == 0 ? "{}({})" : "bitcast<{}>({})"), t, a.text), a.eval};
      }
      case 10: {  // through a let, in a function of the shader's own
        const Expr a = Make(k, depth - 1), b = Make(k, depth - 1);
        return {fmt::format("twice_{}({}, {})", t, a.text, b.text),
                [x = a.eval, y = b.eval](const State& s) { return x(s) + y(s) + y(s); }};
      }
      default: {  // one component of a vector built from the values
        const Expr a = Make(k, depth - 1), b = Make(k, depth - 1);
        if (Pick(2) == 0) return {fmt::format("vec2<{}>({}, {}).y", t, a.text, b.text), b.eval};
        return {fmt::format("(vec2<{}>({}, {}) + vec2<{}>({})).x", t, a.text, b.text, t, b.text),
                [x = a.eval, y = b.eval](const State& s) { return x(s) + y(s); }};
      }
    }
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  // One component of a componentwise operation on vectors of 2 to 4 lanes: an operator
  // between two vectors or a vector and a scalar, a shift by a vector, a select by a
  // vector comparison; the component taken by a swizzle, a constant index or an index
  // read from the input.
  Expr Vector(Kind k, int depth) {
    const std::string t = k == Kind::I32 ? "i32" : "u32";
    const auto n = static_cast<size_t>(2 + Pick(3));
    using Lanes = std::vector<std::function<uint32_t(const State&)>>;
    const auto lanes = [&](Kind of, std::string& text) {
      Lanes l;
      text = fmt::format("vec{}<{}>(", n, of == Kind::I32 ? "i32" : "u32");
      for (size_t j = 0; j < n; ++j) {
        const Expr e = Make(of, depth - 2);
        text += (j ? ", " : "") + e.text;
        l.push_back(e.eval);
      }
      text += ")";
      return l;
    };
    std::string at, bt;
    const Lanes a = lanes(k, at);
    std::string text;
    std::function<uint32_t(const State&, size_t)> lane;
    switch (Pick(4)) {
      case 0: {  // vector op vector
        static constexpr const char* kOps[] = {"+", "-", "*", "/", "%", "&", "|", "^", "min", "max"};
        const int op = Pick(10);
        const Lanes b = lanes(k, bt);
        text = op >= 8 ? fmt::format("{}({}, {})", kOps[op], at, bt) : fmt::format("({} {} {})", at, kOps[op], bt);
        lane = [k, op, a, b](const State& s, size_t j) { return Binary(k, op, a[j](s), b[j](s)); };
        break;
      }
      case 1: {  // vector op scalar, either side
        static constexpr const char* kOps[] = {"+", "-", "*", "/", "%"};
        const int op = Pick(5);
        const Expr b = Make(k, depth - 2);
        const bool scalarFirst = Pick(2) == 0;
        text = scalarFirst ? fmt::format("({} {} {})", b.text, kOps[op], at) : fmt::format("({} {} {})", at, kOps[op], b.text);
        lane = [k, op, a, b = b.eval, scalarFirst](const State& s, size_t j) {
          return scalarFirst ? Binary(k, op, b(s), a[j](s)) : Binary(k, op, a[j](s), b(s));
        };
        break;
      }
      case 2: {  // shifts by a vector of amounts
        const Lanes b = lanes(Kind::U32, bt);
        const bool left = Pick(2) == 0;
        text = fmt::format("({} {} {})", at, left ? "<<" : ">>", bt);
        lane = [k, a, b, left](const State& s, size_t j) {
          return left ? a[j](s) << (b[j](s) & 31) : ShiftRight(k, a[j](s), b[j](s));
        };
        break;
      }
      default: {  // select by a componentwise comparison
        const Lanes b = lanes(k, bt);
        std::string ct, dt;
        const Lanes c = lanes(k, ct), d = lanes(k, dt);
        text = fmt::format("select({}, {}, {} < {})", at, bt, ct, dt);
        lane = [k, a, b, c, d](const State& s, size_t j) { return Less(k, c[j](s), d[j](s)) ? b[j](s) : a[j](s); };
        break;
      }
    }
    static constexpr const char* kLetters[] = {"x", "y", "z", "w"};
    switch (Pick(3)) {
      case 0: {
        const auto j = static_cast<size_t>(Pick(static_cast<int>(n)));
        return {fmt::format("{}.{}", text, kLetters[j]), [lane, j](const State& s) { return lane(s, j); }};
      }
      case 1: {
        const auto j = static_cast<size_t>(Pick(static_cast<int>(n)));
        return {fmt::format("{}[{}]", text, j), [lane, j](const State& s) { return lane(s, j); }};
      }
      default: {
        const auto i = static_cast<uint32_t>(Pick(kInputs));
        return {fmt::format("{}[inp[{}] % {}u]", text, i, n),
                [lane, i, n](const State& s) { return lane(s, (*s.input)[i] % n); }};
      }
    }
  }

  static uint32_t Reverse(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
    return r;
  }

  Expr Leaf(Kind k) {
    if (k == Kind::Bool) return MakeBool(0);
    std::vector<const Local*> mine;
    for (const Local& l : locals) {
      if (l.kind == k) mine.push_back(&l);
    }
    const int choice = Pick(4);
    if (choice == 0 && !mine.empty()) {
      const Local* l = mine[static_cast<size_t>(Pick(static_cast<int>(mine.size())))];
      return {l->name, [slot = l->slot](const State& s) { return s.vars[slot]; }};
    }
    if (choice == 1 && array && k == Kind::U32) {
      const uint32_t i = static_cast<uint32_t>(Pick(kInputs));
      return {fmt::format("a[inp[{}] & 3u]", i), [i](const State& s) { return s.a[(*s.input)[i] & 3u]; }};
    }
    const uint32_t i = static_cast<uint32_t>(Pick(kInputs));
    return {fmt::format(fmt::runtime(k == Kind::U32 ? "inp[{}]" : "bitcast<i32>(inp[{}])"), i),
            [i](const State& s) { return (*s.input)[i]; }};
  }

  Expr MakeBool(int depth) {
    if (depth > 0 && Pick(3) == 0) {
      const Expr a = Make(Kind::Bool, depth - 1), b = Make(Kind::Bool, depth - 1);
      switch (Pick(4)) {
        case 0: return {fmt::format("({} && {})", a.text, b.text), [x = a.eval, y = b.eval](const State& s) { return x(s) & y(s); }};
        case 1: return {fmt::format("({} || {})", a.text, b.text), [x = a.eval, y = b.eval](const State& s) { return x(s) | y(s); }};
        case 2: return {fmt::format("({} != {})", a.text, b.text), [x = a.eval, y = b.eval](const State& s) { return x(s) ^ y(s); }};
        default: return {fmt::format("(!{})", a.text), [x = a.eval](const State& s) { return x(s) ^ 1u; }};
      }
    }
    const Kind k = Pick(2) == 0 ? Kind::I32 : Kind::U32;
    const Expr a = Make(k, depth - 1), b = Make(k, depth - 1);
    static constexpr const char* kOps[] = {"==", "!=", "<", "<=", ">", ">="};
    const int op = Pick(6);
    return {fmt::format("({} {} {})", a.text, kOps[op], b.text), [k, op, x = a.eval, y = b.eval](const State& s) -> uint32_t {
              const uint32_t l = x(s), r = y(s);
              const bool lt = Less(k, l, r), eq = l == r;
              return (op == 0 ? eq : op == 1 ? !eq : op == 2 ? lt : op == 3 ? lt || eq : op == 4 ? !lt && !eq : !lt) ? 1 : 0;
            }};
  }

  std::mt19937_64 rng_;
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

// The functions every integer program may call.
constexpr const char* kIntegerFunctions =
    "fn twice_i32(a: i32, b: i32) -> i32 { let d = b + b; return a + d; }\n"
    "fn twice_u32(a: u32, b: u32) -> u32 { var d = b; d += b; return a + d; }\n";

Program Make(uint64_t seed) {
  Program p;
  p.input = Inputs(seed);
  Generator g(seed);
  std::mt19937_64 kinds(seed * 3 + 1);
  p.wgsl = std::string(kBindings) + kIntegerFunctions + "@compute @workgroup_size(1) fn main() {\n";
  State state;
  state.input = &p.input;
  for (uint32_t i = 0; i < kOutputs; ++i) {
    const auto k = static_cast<Kind>(kinds() % 3);
    const Expr v = g.Make(k, 1 + static_cast<int>(kinds() % 4));
    std::string stored = k == Kind::U32 ? v.text
                         : k == Kind::I32 ? fmt::format("bitcast<u32>({})", v.text)
                                          : fmt::format("select(0u, 1u, {})", v.text);
    p.wgsl += fmt::format("  o[{}] = {};\n", i, stored);
    p.outputs.push_back({v.text, v.eval(state)});
  }
  p.wgsl += "}\n";
  return p;
}

// Statement programs: locals and an array changed by assignments (compound ones,
// increments and a function writing through a pointer), if and else, for loops and
// loops with a continuing block, switches, and break and continue under conditions
// (a break in a switch leaves the switch; a continue in one goes on with the loop).
// Loops run a constant number of times; the locals and the array are the outputs.
enum class Flow { Next, Break, Continue };

struct Stmt {
  std::string text;
  std::function<Flow(State&)> run;
};

constexpr const char* kPointerFunctions =
    "fn bump_u32(p: ptr<function, u32>, x: u32) -> u32 { *p = *p * 3u + x; return *p ^ (x >> 1u); }\n"
    "fn bump_i32(p: ptr<function, i32>, x: i32) -> i32 { *p = *p * 3i + x; return *p ^ (x >> 1u); }\n";

class StatementGenerator {
 public:
  explicit StatementGenerator(uint64_t seed) : g_(seed) {}

  Program Make(std::vector<uint32_t> input) {
    Program p;
    p.input = std::move(input);
    p.wgsl = std::string(kBindings) + kIntegerFunctions + kPointerFunctions + "@compute @workgroup_size(1) fn main() {\n";
    std::vector<Stmt> top;
    for (int i = 0; i < 6; ++i) {
      const Kind k = g_.Pick(2) == 0 ? Kind::I32 : Kind::U32;
      const Expr init = g_.Make(k, 2);
      const Local l{slots_++, fmt::format("v{}", i), k};
      top.push_back({fmt::format("  var {}: {} = {};\n", l.name, k == Kind::I32 ? "i32" : "u32", init.text),
                     [slot = l.slot, e = init.eval](State& s) {
                       s.vars[slot] = e(s);
                       return Flow::Next;
                     }});
      g_.locals.push_back(l);
      assignable_.push_back(l);
    }
    top.push_back({"  var a: array<u32, 4>;\n", [](State&) { return Flow::Next; }});
    g_.array = true;
    const Stmt body = Block(3, 1, 6);
    State state;
    state.input = &p.input;
    state.vars.assign(slots_, 0);
    for (const Stmt& st : top) {
      p.wgsl += st.text;
      st.run(state);
    }
    p.wgsl += body.text;
    body.run(state);
    for (const Local& l : assignable_) {
      p.wgsl += fmt::format("  o[{}] = bitcast<u32>({});\n", p.outputs.size(), l.name);
      p.outputs.push_back({l.name, state.vars[l.slot]});
    }
    for (uint32_t j = 0; j < 4; ++j) {
      p.wgsl += fmt::format("  o[{}] = a[{}];\n", p.outputs.size(), j);
      p.outputs.push_back({fmt::format("a[{}]", j), state.a[j]});
    }
    p.wgsl += "}\n";
    return p;
  }

 private:
  // Up to `most` statements at `indent`, nested `depth` deep at most.
  Stmt Block(int depth, int indent, int most) {
    const int n = 1 + g_.Pick(most);
    std::string text;
    std::vector<std::function<Flow(State&)>> runs;
    for (int i = 0; i < n && budget_ > 0; ++i) {
      --budget_;
      Stmt st = Statement(depth, indent);
      text += st.text;
      runs.push_back(std::move(st.run));
    }
    return {text, [runs = std::move(runs)](State& s) {
              for (const auto& r : runs) {
                if (const Flow f = r(s); f != Flow::Next) return f;
              }
              return Flow::Next;
            }};
  }

  Stmt Statement(int depth, int indent) {
    const std::string pad(static_cast<size_t>(2 * indent), ' ');
    const int pick = g_.Pick(depth > 0 ? 13 : 6);
    if (pick <= 2) return Assign(pad);
    if (pick == 3) {
      const Expr i = g_.Make(Kind::U32, 1), v = g_.Make(Kind::U32, 2);
      return {fmt::format("{}a[{} & 3u] = {};\n", pad, i.text, v.text), [i = i.eval, v = v.eval](State& s) {
                s.a[i(s) & 3u] = v(s);
                return Flow::Next;
              }};
    }
    if (pick == 4) return Call(pad);
    if (pick == 5) {
      if (constructs_.empty()) return Assign(pad);
      // break or continue under a condition; a continue needs a loop around it.
      const bool loop = std::find(constructs_.begin(), constructs_.end(), 'l') != constructs_.end();
      const bool brk = !loop || g_.Pick(2) == 0;
      const Expr c = g_.Make(Kind::Bool, 2);
      return {fmt::format("{}if {} {{ {}; }}\n", pad, c.text, brk ? "break" : "continue"),
              [c = c.eval, brk](State& s) { return c(s) ? (brk ? Flow::Break : Flow::Continue) : Flow::Next; }};
    }
    if (pick <= 7) {
      const Expr c = g_.Make(Kind::Bool, 2);
      Stmt then = Block(depth - 1, indent + 1, 3);
      if (g_.Pick(2) == 0) {
        return {fmt::format("{}if {} {{\n{}{}}}\n", pad, c.text, then.text, pad), [c = c.eval, t = then.run](State& s) {
                  return c(s) ? t(s) : Flow::Next;
                }};
      }
      Stmt other = Block(depth - 1, indent + 1, 3);
      return {fmt::format("{}if {} {{\n{}{}}} else {{\n{}{}}}\n", pad, c.text, then.text, pad, other.text, pad),
              [c = c.eval, t = then.run, e = other.run](State& s) { return c(s) ? t(s) : e(s); }};
    }
    if (pick <= 9) return Loop(depth, indent, pad, pick == 8);
    return Switch(depth, indent, pad);
  }

  Stmt Assign(const std::string& pad) {
    const Local l = assignable_[static_cast<size_t>(g_.Pick(static_cast<int>(assignable_.size())))];
    const Kind k = l.kind;
    static constexpr const char* kOps[] = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", ">>=", "<<=", "++", "--"};
    const int op = g_.Pick(13);
    if (op >= 11) {
      return {fmt::format("{}{}{};\n", pad, l.name, kOps[op]), [slot = l.slot, op](State& s) {
                s.vars[slot] += op == 11 ? 1u : 0xFFFFFFFFu;
                return Flow::Next;
              }};
    }
    const Expr e = g_.Make(op >= 9 ? Kind::U32 : k, 2);
    return {fmt::format("{}{} {} {};\n", pad, l.name, kOps[op], e.text), [slot = l.slot, k, op, e = e.eval](State& s) {
              uint32_t& v = s.vars[slot];
              const uint32_t r = e(s);
              switch (op) {
                case 0: v = r; break;
                case 1: v += r; break;
                case 2: v -= r; break;
                case 3: v *= r; break;
                case 4: v = Divide(k, v, r); break;
                case 5: v = Remainder(k, v, r); break;
                case 6: v &= r; break;
                case 7: v |= r; break;
                case 8: v ^= r; break;
                case 9: v = ShiftRight(k, v, r); break;
                default: v <<= (r & 31); break;
              }
              return Flow::Next;
            }};
  }

  // vK = bump(&vJ, x): the callee writes vJ, then its result goes to vK (maybe vJ itself).
  // Or a let's pointer to an element of the array, its index taken once, written
  // through (a pointer argument must point to a whole variable).
  Stmt Call(const std::string& pad) {
    const Local to = assignable_[static_cast<size_t>(g_.Pick(static_cast<int>(assignable_.size())))];
    if (g_.Pick(3) == 0) {
      const Expr i = g_.Make(Kind::U32, 1), x = g_.Make(Kind::U32, 2);
      return {fmt::format("{0}{{\n{0}  let p = &a[{1} & 3u];\n{0}  *p = *p * 5u + {2};\n{0}}}\n", pad, i.text, x.text),
              [i = i.eval, x = x.eval](State& s) {
                uint32_t& e = s.a[i(s) & 3u];
                e = e * 5u + x(s);
                return Flow::Next;
              }};
    }
    std::vector<Local> same;
    for (const Local& l : assignable_) {
      if (l.kind == to.kind) same.push_back(l);
    }
    const Local through = same[static_cast<size_t>(g_.Pick(static_cast<int>(same.size())))];
    const Expr x = g_.Make(to.kind, 2);
    return {fmt::format("{}{} = bump_{}(&{}, {});\n", pad, to.name, to.kind == Kind::I32 ? "i32" : "u32", through.name, x.text),
            [to = to.slot, through = through.slot, k = to.kind, x = x.eval](State& s) {
              const uint32_t arg = x(s);
              s.vars[through] = s.vars[through] * 3u + arg;
              const uint32_t r = s.vars[through] ^ ShiftRight(k, arg, 1);
              s.vars[to] = r;
              return Flow::Next;
            }};
  }

  // A for loop, or a loop whose continuing block counts; its counter is read inside.
  Stmt Loop(int depth, int indent, const std::string& pad, bool forLoop) {
    const size_t slot = slots_++;
    const std::string name = fmt::format("{}{}", forLoop ? "i" : "c", slot);
    const uint32_t times = 1 + static_cast<uint32_t>(g_.Pick(3));
    g_.locals.push_back({slot, name, Kind::U32});
    constructs_.push_back('l');
    Stmt body = Block(depth - 1, indent + (forLoop ? 1 : 2), 3);
    constructs_.pop_back();
    g_.locals.pop_back();
    auto run = [slot, times, b = body.run](State& s) {
      for (s.vars[slot] = 0; s.vars[slot] < times; ++s.vars[slot]) {
        if (b(s) == Flow::Break) break;
      }
      return Flow::Next;
    };
    if (forLoop) {
      return {fmt::format("{0}for (var {1} = 0u; {1} < {2}u; {1}++) {{\n{3}{0}}}\n", pad, name, times, body.text), run};
    }
    const std::string in(static_cast<size_t>(2 * (indent + 1)), ' ');
    return {fmt::format("{0}{{\n{1}var {2} = 0u;\n{1}loop {{\n{1}  if {2} >= {3}u {{ break; }}\n{4}{1}  continuing {{ {2}++; }}\n{1}}}\n{0}}}\n",
                        pad, in, name, times, body.text),
            run};
  }

  Stmt Switch(int depth, int indent, const std::string& pad) {
    const Expr e = g_.Make(Kind::U32, 2);
    constructs_.push_back('s');
    const std::string in(static_cast<size_t>(2 * (indent + 1)), ' ');
    Stmt zero = Block(depth - 1, indent + 2, 2), some = Block(depth - 1, indent + 2, 2), other = Block(depth - 1, indent + 2, 2);
    constructs_.pop_back();
    return {fmt::format("{0}switch ({1} & 3u) {{\n{2}case 0u: {{\n{3}{2}}}\n{2}case 1u, 2u: {{\n{4}{2}}}\n{2}default: {{\n{5}{2}}}\n{0}}}\n",
                        pad, e.text, in, zero.text, some.text, other.text),
            [e = e.eval, z = zero.run, m = some.run, d = other.run](State& s) {
              const uint32_t v = e(s) & 3u;
              const Flow f = v == 0 ? z(s) : v <= 2 ? m(s) : d(s);
              return f == Flow::Break ? Flow::Next : f;  // a break leaves the switch
            }};
  }

  Generator g_;
  std::vector<Local> assignable_;
  std::vector<char> constructs_;  // the loops ('l') and switches ('s') around, innermost last
  size_t slots_ = 0;
  int budget_ = 30;  // statements left
};

Program MakeStatements(uint64_t seed) { return StatementGenerator(seed).Make(Inputs(seed)); }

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
        // Only operands below 2^20, whose sum, difference or product a double holds
        // exactly, and only a result an f32 holds exactly: otherwise the first operand.
        if (!(std::abs(a.v) < 0x1p20f && std::abs(b.v) < 0x1p20f)) return a;
        const double exact = op == 0 ? double{a.v} + b.v : op == 1 ? double{a.v} - b.v : double{a.v} * b.v;
        if (static_cast<double>(static_cast<float>(exact)) != exact) return a;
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

uint64_t Programs() { return base::testing::EnvCount("STROVA_SHADER_PROGRAMS", 4); }

uint64_t FirstSeed() { return base::testing::EnvCount("STROVA_SHADER_FIRST", 1); }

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
      for (size_t i = 0; i < p.outputs.size(); ++i) {
        if (!p.outputs[i].Matches((*got)[i])) {
          wrong += fmt::format("  o[{}]: got {:#x}, WGSL gives {:#x}: {}\n", i, (*got)[i], p.outputs[i].bits, p.outputs[i].text);
        }
      }
    }
    if (!wrong.empty()) {
      std::string in;
      for (uint32_t v : p.input) in += fmt::format(" {:#x}", v);
      ADD_FAILURE() << prefix << " seed " << seed << ", inp:" << in << "\n" << wrong << (got ? p.wgsl : "");
      ++failed;
    }
  }
}

}  // namespace seeded_programs

TEST_P(ShaderConformanceTest, SeededIntegerProgramsComputeWhatWGSLGives) {
  seeded_programs::CheckPrograms(seeded_programs::Make, "integers", [&](const auto&... a) { return RunCompute(a...); });
}

TEST_P(ShaderConformanceTest, SeededStatementProgramsComputeWhatWGSLGives) {
  seeded_programs::CheckPrograms(seeded_programs::MakeStatements, "statements", [&](const auto&... a) { return RunCompute(a...); });
}

TEST_P(ShaderConformanceTest, SeededFloatProgramsComputeWhatWGSLGives) {
  seeded_programs::CheckPrograms(seeded_programs::MakeFloat, "floats", [&](const auto&... a) { return RunCompute(a...); });
}

}  // namespace strova::conformance
