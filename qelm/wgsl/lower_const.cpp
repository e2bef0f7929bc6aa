// Compile-time values: module-scope constants, initialisers of var<private>, local
// `let` and `const`, and the integer constants of attributes, array sizes and switch
// cases.
//
// Scalars are evaluated exactly (64-bit integers, doubles) and converted once to the
// type they fill; a value that does not fit is an error. Composite constants are
// appended components first, so a composite's components always have smaller handles.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "qelm/wgsl/lowerer.h"
#include "qelm/wgsl/tables.h"

namespace qelm::wgsl {
namespace {

// A scalar constant: kind absent for an abstract number; booleans hold 0 or 1 in i.
struct ConstScalar {
  std::optional<ir::ScalarKind> kind;
  // The field to read follows the kind: a concrete Float is held in v.f and the other kinds in
  // v.i, while an abstract number lets v.isFloat choose between the two. The braced values further
  // down are {isFloat, i, f}, so {false, 5, 0} is the integer 5 and {true, 0, 2.5} is the float
  // 2.5.
  AbstractValue v;
  bool half = false;  // an f16, its value rounded to f16
};

// half changes the answer for Float alone, because f16 and f32 share that kind and differ in
// width; for the other kinds it is ignored.
std::string_view kindName(std::optional<ir::ScalarKind> k, bool half = false) {
  if (!k) return "abstract number";
  switch (*k) {
    case ir::ScalarKind::Sint: return "i32";
    case ir::ScalarKind::Uint: return "u32";
    case ir::ScalarKind::Float: return half ? "f16" : "f32";
    case ir::ScalarKind::Bool: return "bool";
  }
  return "?";
}

// Narrows to f32 before taking the bits, so a double is rounded here: 1.0 gives 0x3F800000 in the
// low 32 bits of the result. memcpy reads the representation without breaking the aliasing rules.
uint64_t floatBits(double d) {
  float f = static_cast<float>(d);
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The inverse of floatBits. Bits above the low 32 are dropped, and widening the f32 to a double is
// exact.
double bitsFloat(uint64_t bits) {
  uint32_t b = static_cast<uint32_t>(bits);
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The value of an f16 bit pattern.
double f16Value(uint64_t bits) {
  // The pattern is one sign bit, five exponent bits and ten mantissa bits. For 0x3C00 the exponent
  // is 15 and the mantissa 0, so the last line gives 1024 * 2^-10 = 1.
  const double sign = (bits & 0x8000) ? -1.0 : 1.0;
  const int exponent = static_cast<int>((bits >> 10) & 0x1F);
  const double mantissa = static_cast<double>(bits & 0x3FF);
  // Without the implicit leading bit the mantissa counts units of 2^-24, so 0x0001 is 2^-24 and
  // both zero patterns give a zero of their sign.
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);  // subnormal
  if (exponent == 31) return mantissa == 0 ? sign * INFINITY : NAN;
  // Adding 1024 restores the implicit leading bit above the ten stored ones. The 25 is the
  // exponent bias of 15 plus the 10 places by which the mantissa was scaled up to an integer.
  return sign * std::ldexp(1024.0 + mantissa, exponent - 25);
}

// The scalar type of a scalar type name WGSL constants take, if it is one.
std::optional<ir::ScalarType> scalarTypeNamed(std::string_view name) {
  // The second field is the width in bytes, and it is what tells f16 from f32, as both have kind
  // Float. An empty or unknown name gives no type; evalScalar relies on that when an expression is
  // neither a constructor nor a call.
  if (name == "i32") return ir::ScalarType{ir::ScalarKind::Sint, 4};
  if (name == "u32") return ir::ScalarType{ir::ScalarKind::Uint, 4};
  if (name == "f32") return ir::ScalarType{ir::ScalarKind::Float, 4};
  if (name == "f16") return ir::ScalarType{ir::ScalarKind::Float, 2};
  if (name == "bool") return ir::ScalarType{ir::ScalarKind::Bool, 1};
  return std::nullopt;
}

}  // namespace

// Evaluates a scalar constant expression.
static base::Result<ConstScalar> evalScalar(Lowerer& l, const Expr& expr, int depth);
// Evaluates a call of a built-in function whose arguments are constant expressions.
static base::Result<ConstantValue> evalBuiltinCall(Lowerer& l, std::string_view fn, const std::vector<ExprPtr>& args,
                                                   int depth);

namespace {

// An explicit conversion (u32(x)) saturates a float to the target's range, as the back
// ends do at run time; elsewhere a value that does not fit is an error.
// half: to f16 rather than f32, rounded once from the exact value.
base::Result<ConstScalar> convertScalar(const ConstScalar& c, ir::ScalarKind to, bool conversion = false, bool half = false) {
  // half means nothing for a kind other than Float. Clearing it first keeps the test for an
  // unchanged type below, and the flag of the result, from being misled by it.
  half = half && to == ir::ScalarKind::Float;
  // An abstract number has no kind, so it does not pass this test and goes on to be converted,
  // even when its value would stay the same.
  if (c.kind == to && c.half == half) return c;
  ConstScalar out{to, {}, half};
  const bool fromFloat = c.kind ? *c.kind == ir::ScalarKind::Float : c.v.isFloat;
  // Every 32-bit integer is exact as a double, so one path through x serves integer and float
  // sources alike.
  const double x = fromFloat ? c.v.f : static_cast<double>(c.v.i);
  switch (to) {
    case ir::ScalarKind::Bool:
      out.v.i = x != 0 ? 1 : 0;
      return out;
    case ir::ScalarKind::Float:
      out.v.isFloat = true;
      if (half) {
        const auto r = roundToF16(x);
        if (!r) return base::Errorf("value {} does not fit in f16", x);
        out.v.f = *r;
        return out;
      }
      out.v.f = static_cast<float>(x);
      // A finite value that narrowing turned into infinity is past the range of f32, as 1e39 is.
      // An x that was infinite before is let through, since narrowing did not cause it.
      if (std::isinf(out.v.f) && !std::isinf(x)) return base::Errorf("value {} does not fit in f32", x);
      return out;
    case ir::ScalarKind::Sint:
    case ir::ScalarKind::Uint: {
      // The fraction goes towards zero, so 3.9 becomes 3 and -3.9 becomes -3. Callers that leave
      // conversion false refuse a float for an integer type themselves, so no fraction is dropped
      // silently on their behalf.
      double t = std::trunc(x);
      double lo = to == ir::ScalarKind::Sint ? -2147483648.0 : 0.0;
      double hi = to == ir::ScalarKind::Sint ? 2147483647.0 : 4294967295.0;
      // For u32(-3.5) the truncated -3 is clamped to 0, and i32(3e9) becomes 2147483647. NaN has
      // no place in an ordering, so it is replaced by 0 before it could reach the clamp.
      if (conversion && fromFloat) {
        // A float saturates to the nearest integer of the type, as at run time.
        t = std::isnan(t) ? 0.0 : std::clamp(t, lo, hi);
      }
      if (!(t >= lo && t <= hi)) return base::Errorf("value {} does not fit in {}", x, kindName(to));
      out.v.i = static_cast<int64_t>(t);
      return out;
    }
  }
  return out;
}

// x op y for scalar constants; an abstract operand takes the other's type.
base::Result<ConstScalar> foldScalar(TokenKind op, ConstScalar x, ConstScalar y) {
  // Gives no value when op is not a comparison. The callers below use that as their test: they try
  // cmp first and go on to arithmetic when it comes back empty.
  auto cmp = [&](auto a, auto c) -> std::optional<bool> {
    switch (op) {
      case TokenKind::TokenEqualEqual: return a == c;
      case TokenKind::TokenBangEqual: return a != c;
      case TokenKind::TokenLess: return a < c;
      case TokenKind::TokenLessEqual: return a <= c;
      case TokenKind::TokenGreater: return a > c;
      case TokenKind::TokenGreaterEqual: return a >= c;
      default: return std::nullopt;
    }
  };
  if (!x.kind && !y.kind) {
    // Two abstract numbers: compared exactly, or folded into another abstract number.
    const bool floats = x.v.isFloat || y.v.isFloat;
    // If one side is a float, both are compared as doubles; two integers are compared as 64-bit
    // integers, which keeps values above 2^53 apart that a double would merge.
    const auto r = floats ? cmp(x.v.isFloat ? x.v.f : static_cast<double>(x.v.i), y.v.isFloat ? y.v.f : static_cast<double>(y.v.i))
                          : cmp(x.v.i, y.v.i);
    // A comparison gives a concrete bool even for two abstract operands, as there is no abstract
    // form of bool.
    if (r) return ConstScalar{ir::ScalarKind::Bool, {false, *r, 0}};
    auto v = foldAbstract(op, x.v, y.v);
    if (!v) return v.error();
    return ConstScalar{std::nullopt, *v};
  }
  // An abstract operand takes the other operand's type; a shift amount is u32.
  if ((op == TokenKind::TokenLessLess || op == TokenKind::TokenGreaterGreater) && x.kind && !y.kind) {
    // The amount is converted to u32 here instead of taking the type of x, so 1i << 3 shifts an
    // i32 by a u32. A negative amount fails the conversion, and a float is refused even if it is
    // whole.
    auto c = convertScalar(y, ir::ScalarKind::Uint);
    if (!c || y.v.isFloat) return base::NewError("shift amount must be u32 in constant expression");
    y = *c;
  } else if (!x.kind && y.kind) {
    auto c = convertScalar(x, *y.kind, false, y.half);
    // An abstract integer may become a float, so 1 + 1.5f works, but an abstract float does not
    // become an integer: 1.0 + 1i is a type mismatch although 1.0 is whole. A value that does not
    // fit the other type is reported in the same words.
    if (!c || (x.v.isFloat && *y.kind != ir::ScalarKind::Float)) return base::NewError("mismatched types in constant expression");
    x = *c;
  } else if (x.kind && !y.kind) {
    auto c = convertScalar(y, *x.kind, false, x.half);
    if (!c || (y.v.isFloat && *x.kind != ir::ScalarKind::Float)) return base::NewError("mismatched types in constant expression");
    y = *c;
  }
  const bool shift = op == TokenKind::TokenLessLess || op == TokenKind::TokenGreaterGreater;
  // A shift amount is u32 whatever the shifted type.
  if (shift ? y.kind != ir::ScalarKind::Uint : (x.kind != y.kind || x.half != y.half)) {
    return base::Errorf("mismatched types {} and {} in constant expression", kindName(x.kind, x.half), kindName(y.kind, y.half));
  }
  // Two abstract operands have returned by now and a lone one was converted above, so x.kind is
  // present here.
  const ir::ScalarKind k = *x.kind;
  if (k == ir::ScalarKind::Bool) {
    bool a = x.v.i != 0, c = y.v.i != 0;
    if (op == TokenKind::TokenAmpAmp) return ConstScalar{k, {false, a && c, 0}};
    if (op == TokenKind::TokenPipePipe) return ConstScalar{k, {false, a || c, 0}};
    // cmp would also order two bools. Its answer is accepted for == and != alone, so that true <
    // false falls through to the error below.
    if (auto r = cmp(a, c); r && (op == TokenKind::TokenEqualEqual || op == TokenKind::TokenBangEqual)) {
      return ConstScalar{k, {false, *r, 0}};
    }
    return base::Errorf("unsupported operator {} on bool in constant expression", op);
  }
  if (k == ir::ScalarKind::Float) {
    if (auto r = cmp(x.v.f, y.v.f)) return ConstScalar{ir::ScalarKind::Bool, {false, *r, 0}};
    // The operation runs in double precision on operands already rounded to their own type; the
    // result is rounded once, by the conversion at the end of this block.
    AbstractValue av{true, 0, x.v.f}, bv{true, 0, y.v.f};
    double r;
    switch (op) {
      case TokenKind::TokenPlus: r = av.f + bv.f; break;
      case TokenKind::TokenMinus: r = av.f - bv.f; break;
      case TokenKind::TokenStar: r = av.f * bv.f; break;
      case TokenKind::TokenSlash:
        // Division by zero is an error in a constant, for floats as well; no infinity or NaN is
        // produced from it.
        if (bv.f == 0) return ErrDivisionByZero;
        r = av.f / bv.f;
        break;
      default: return base::Errorf("unsupported operator {} on {} in constant expression", op, kindName(k, x.half));
    }
    // The double result is handed on as an abstract float, so convertScalar rounds it to f32 or
    // f16 and checks the range: 3e38f * 10f gives 3e39 and is refused.
    return convertScalar(ConstScalar{std::nullopt, {true, 0, r}}, ir::ScalarKind::Float, false, x.half);
  }
  if (auto r = cmp(x.v.i, y.v.i)) return ConstScalar{ir::ScalarKind::Bool, {false, *r, 0}};
  const int64_t a = x.v.i, c = y.v.i;
  // 32-bit values fold exactly in 64 bits; the result must fit the 32-bit type.
  if (k == ir::ScalarKind::Sint && a == std::numeric_limits<int32_t>::min() && c == -1 &&
      (op == TokenKind::TokenSlash || op == TokenKind::TokenPercent)) {
    // The quotient would be 2147483648, one past the largest i32. The remainder needs this test
    // too: it would be 0, which the range check below would accept although the division behind it
    // overflows.
    return ErrIntegerOverflow;
  }
  auto folded = foldIntegers(op, a, c, 31);
  if (!folded) return folded.error();
  const int64_t r = *folded;
  // Folding in 64 bits lets the true result be seen before it is judged: 2147483647i + 1i arrives
  // here as 2147483648 and fails the i32 bounds instead of wrapping.
  const bool fits = k == ir::ScalarKind::Sint ? (r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max())
                                              : (r >= 0 && r <= std::numeric_limits<uint32_t>::max());
  if (!fits) return base::Errorf("{} ({} does not fit in {})", ErrIntegerOverflow, r, kindName(k));
  return ConstScalar{k, {false, r, 0}};
}

}  // namespace

// Takes the forms in order: wholly abstract expressions, literals, names, parts, unary operators,
// operator chains, scalar constructors, and last other calls through evalConstant. evalConstant
// calls back here for scalars, so the two recurse into each other; the depth that grows on the way
// from here to there bounds that recursion.
static base::Result<ConstScalar> evalScalar(Lowerer& l, const Expr& expr, int depth) {
  if (depth > kMaxLoweringDepth) return Lowerer::nestingError();
  // Abstract expressions go first and as a whole, so that they are folded in 64-bit integers and
  // doubles; taking them apart below could fix a type too early.
  if (l.isAbstract(expr)) {
    auto v = l.evalAbstract(expr);
    if (!v) return v.error();
    return ConstScalar{std::nullopt, *v};
  }
  if (const auto* lit = dynamic_cast<const Literal*>(&expr)) {
    if (lit->Kind == TokenKind::TokenBoolLiteral || lit->Kind == TokenKind::TokenTrue ||
        lit->Kind == TokenKind::TokenFalse) {
      bool b = lit->Kind == TokenKind::TokenTrue || lit->Value == "true";
      return ConstScalar{ir::ScalarKind::Bool, {false, b ? 1 : 0, 0}};
    }
    // A suffixed literal: lower it as an expression would, into a scratch function.
    ir::Function saved = std::exchange(l.currentFunc, ir::Function{});
    uint32_t savedIdx = std::exchange(l.currentExprIdx, 0);
    auto h = l.lowerLiteral(*lit, std::nullopt);
    // The saved function goes back before the result is tested, so a literal that fails to lower
    // leaves currentFunc and currentExprIdx as they were.
    ir::Function scratch = std::exchange(l.currentFunc, std::move(saved));
    l.currentExprIdx = savedIdx;
    if (!h) return h.error();
    // An f16 literal is its value (rounded to f16) as an f32 literal, converted.
    const ir::Expression* made = &scratch.Expressions[h->Index()];
    const auto* as = std::get_if<ir::ExprAs>(&made->Kind);
    if (as) made = &scratch.Expressions[as->Expr.Index()];
    const auto& value = std::get<ir::Literal>(made->Kind).Value;
    // This has to come before the plain f32 case further down: the literal inside the conversion
    // is also a LiteralF32, and without the test of as an f16 would come back typed as f32.
    if (const auto* f = std::get_if<ir::LiteralF32>(&value); f && as) return ConstScalar{ir::ScalarKind::Float, {true, 0, f->Value}, true};
    if (const auto* u = std::get_if<ir::LiteralU32>(&value)) return ConstScalar{ir::ScalarKind::Uint, {false, u->Value, 0}};
    if (const auto* i = std::get_if<ir::LiteralI32>(&value)) return ConstScalar{ir::ScalarKind::Sint, {false, i->Value, 0}};
    if (const auto* f = std::get_if<ir::LiteralF32>(&value)) return ConstScalar{ir::ScalarKind::Float, {true, 0, f->Value}};
    return base::NewError("unsupported literal in constant expression");
  }
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) {
    // A local name hides a module constant of the same name. The search therefore ends in this
    // branch, with an error if the local is not a scalar constant, and does not fall back to the
    // module.
    if (auto it = l.locals.find(id->Name); it != l.locals.end()) {
      if (it->second.constant && !it->second.pointer) {
        auto v = l.localConstantValue(it->second.handle, depth + 1);
        if (v && !v->vector && !v->columns) return ConstScalar{v->kind, v->components[0], v->half};
      }
      return base::Errorf("'{}' is not a constant", id->Name);
    }
    auto it = l.moduleConstants.find(id->Name);
    if (it == l.moduleConstants.end()) return base::Errorf("'{}' is not a known constant", id->Name);
    auto v = l.constantValueOf(it->second);
    // constantValueOf also reads vectors and matrices, so their shape is tested before the first
    // component is taken as the value.
    if (!v || v->vector || v->columns) return base::Errorf("'{}' is not a scalar constant", id->Name);
    return ConstScalar{v->kind, v->components[0], v->half};
  }
  if (dynamic_cast<const MemberExpr*>(&expr) || dynamic_cast<const IndexExpr*>(&expr)) {
    // evalConstant finds the element, member or component; what comes back here must be a single
    // scalar.
    auto v = l.evalConstant(expr, depth + 1);
    if (!v) return v.error();
    if (v->vector || v->columns) return base::NewError("a vector or matrix where a scalar is needed");
    return ConstScalar{v->kind, v->components[0], v->half};
  }
  if (const auto* u = dynamic_cast<const UnaryExpr*>(&expr)) {
    if (!u->Operand) return base::NewError("missing operand");
    // The least i32 is written as a minus sign before 2147483648, which does not fit i32 by
    // itself. The pair has to be recognised before the operand is evaluated, or the operand alone
    // would fail.
    if (isLeastI32(*u)) return ConstScalar{ir::ScalarKind::Sint, {false, std::numeric_limits<int32_t>::min(), 0}};
    auto v = evalScalar(l, *u->Operand, depth + 1);
    if (!v) return v;
    if (u->Op == TokenKind::TokenBang && v->kind == ir::ScalarKind::Bool) return ConstScalar{v->kind, {false, !v->v.i, 0}};
    if (u->Op == TokenKind::TokenMinus && v->kind == ir::ScalarKind::Float) return ConstScalar{v->kind, {true, 0, -v->v.f}, v->half};
    if (u->Op == TokenKind::TokenMinus && v->kind == ir::ScalarKind::Sint) {
      // Negating -2147483648 would give 2147483648, which the 64-bit field could hold but i32
      // cannot.
      if (v->v.i == std::numeric_limits<int32_t>::min()) return ErrIntegerOverflow;
      return ConstScalar{v->kind, {false, -v->v.i, 0}};
    }
    // The value is held sign-extended in 64 bits, so its complement stays within i32: ~5 is -6.
    if (u->Op == TokenKind::TokenTilde && v->kind == ir::ScalarKind::Sint) return ConstScalar{v->kind, {false, ~v->v.i, 0}};
    if (u->Op == TokenKind::TokenTilde && v->kind == ir::ScalarKind::Uint) {
      // The complement is taken in 32 bits and then widened, so ~0u is 4294967295. Complementing
      // the 64-bit field would set the upper bits and give -1.
      return ConstScalar{v->kind, {false, static_cast<int64_t>(~static_cast<uint32_t>(v->v.i)), 0}};
    }
    return base::Errorf("unsupported unary operator {} on {} in constant expression", u->Op, kindName(v->kind));
  }
  if (const auto* top = dynamic_cast<const BinaryExpr*>(&expr)) {
    // A chain is evaluated link by link, innermost first.
    const std::vector<const BinaryExpr*> links = chainLinks(*top);
    if (!links[0]->Left) return base::NewError("missing operand");
    // For 1i + 2i - 3i the first link is 1i + 2i, whose left side starts the value; from then on
    // each link adds just its right side. Looping here instead of recursing to the left keeps a
    // long chain from using up the nesting depth.
    auto value = evalScalar(l, *links[0]->Left, depth + 1);
    for (const BinaryExpr* b : links) {
      if (!value) return value;
      if (!b->Right) return base::NewError("missing operand");
      // The right side of an && or || that its left side decides is type-checked but
      // not evaluated: what evaluating it would fail with does not count.
      const bool decided = value->kind == ir::ScalarKind::Bool &&
                           ((b->Op == TokenKind::TokenAmpAmp && value->v.i == 0) ||
                            (b->Op == TokenKind::TokenPipePipe && value->v.i != 0));
      auto y = evalScalar(l, *b->Right, depth + 1);
      if (decided) {
        // Errors of type still count on the undecided-looking side, but one that isEvaluationError
        // accepts is dropped, because that side would not have been computed.
        if (!y && !isEvaluationError(y.error())) return y;
        if (y) {
          // foldScalar runs here for its type check and its value is thrown away: true || 1i is
          // refused for mixing bool and i32, while a bool on the right leaves the value as the
          // left side decided it.
          if (auto typed = foldScalar(b->Op, *value, *y); !typed) return typed;
        }
        continue;
      }
      if (!y) return y;
      value = foldScalar(b->Op, *value, *y);
    }
    return value;
  }
  // T(e) and T() for the scalar types.
  std::string_view name;
  const std::vector<ExprPtr>* args = nullptr;
  if (const auto* c = dynamic_cast<const ConstructExpr*>(&expr)) {
    // A constructor with type parameters leaves the name empty, so it matches no scalar type below
    // and ends as not a constant expression at this level.
    if (const auto* n = dynamic_cast<const NamedType*>(c->Type.get()); n && n->TypeParams.empty()) name = n->Name;
    args = &c->Args;
  } else if (const auto* call = dynamic_cast<const CallExpr*>(&expr); call && call->Func) {
    name = call->Func->Name;
    args = &call->Args;
  }
  const std::optional<ir::ScalarType> to = scalarTypeNamed(name);
  if (to && args) {
    const bool half = to->Width == 2;
    // The name f16 is recognised even when the feature is off, so the user is told that it needs
    // enabling and not that the name is unknown.
    if (half && !l.f16Enabled) return base::Errorf("{}: {}", name, ErrF16NotEnabled);
    if (args->size() > 1 || (args->size() == 1 && !(*args)[0])) return base::Errorf("{}() takes at most one argument", name);
    // T() is the zero of the type. For the float types isFloat is set as well, so that code which
    // looks at the flag and code which looks at the kind agree.
    if (args->empty()) return ConstScalar{to->Kind, {to->Kind == ir::ScalarKind::Float, 0, 0}, half};
    auto v = evalScalar(l, *(*args)[0], depth + 1);
    if (!v) return v;
    // This is the one call in evalScalar that asks for an explicit conversion, so u32(3.7) is 3
    // and a float beyond the range saturates.
    return convertScalar(*v, to->Kind, true, half);
  }
  if (const auto* call = dynamic_cast<const CallExpr*>(&expr); call && call->Func && !call->CalledAgain && !to) {
    // Built-in calls are evaluated by evalConstant, which sends a named call to evalBuiltinCall
    // before it would turn back to evalScalar, so the two do not pass the same call to and fro.
    auto v = l.evalConstant(expr, depth + 1);
    if (!v) return v.error();
    if (v->vector || v->columns) return base::Errorf("{} gives a vector or matrix, not a scalar", name);
    return ConstScalar{v->kind, v->components[0], v->half};
  }
  return base::NewError("not a constant expression");
}

namespace {

// Turns a scalar into the bits stored in the module for type target. A concrete value must already
// have that type, so 1i is refused for f32; an abstract one is converted if it fits, so 1 is
// accepted.
base::Result<ir::ScalarValue> scalarBits(const ConstScalar& c, ir::ScalarType target) {
  const bool half = target.Kind == ir::ScalarKind::Float && target.Width == 2;
  if (c.kind && (*c.kind != target.Kind || c.half != half)) {
    return base::Errorf("cannot use a {} value as {}", kindName(c.kind, c.half), kindName(target.Kind, half));
  }
  ConstScalar v = c;
  if (!c.kind) {
    // Tested before the conversion, because convertScalar would truncate the fraction: 1.5 for an
    // i32 has to fail, not become 1.
    if (c.v.isFloat && target.Kind != ir::ScalarKind::Float) {
      return base::Errorf("cannot convert floating-point value {} to {}", c.v.f, kindName(target.Kind));
    }
    if (target.Kind == ir::ScalarKind::Bool) return base::NewError("cannot convert a number to bool");
    auto conv = convertScalar(c, target.Kind, false, half);
    if (!conv) return conv.error();
    v = *conv;
  }
  switch (target.Kind) {
    case ir::ScalarKind::Float:
      if (target.Width == 2) {
        // A half constant holds its 16-bit pattern.
        const auto half = roundToF16(v.v.f);
        // A value that came through convertScalar with half set is already an f16, and rounding it
        // again changes nothing.
        if (!half) return base::Errorf("value {} does not fit in f16", v.v.f);
        return ir::ScalarValue{f16Bits(*half), target.Kind};
      }
      return ir::ScalarValue{floatBits(v.v.f), target.Kind};
    // A negative i32 is stored sign-extended, so -1 has all 64 bits set. constantValueOf takes the
    // low 32 bits as an int32_t when it reads the constant back.
    case ir::ScalarKind::Sint: return ir::ScalarValue{static_cast<uint64_t>(v.v.i), target.Kind};
    case ir::ScalarKind::Uint: return ir::ScalarValue{static_cast<uint64_t>(v.v.i), target.Kind};
    case ir::ScalarKind::Bool: return ir::ScalarValue{v.v.i ? 1u : 0u, target.Kind};
  }
  return ir::ScalarValue{};
}

}  // namespace

// ---- built-in functions and vectors in constant expressions ----

namespace {

// For abstract values a single float component is enough, so (1, 2.5) counts as float even before
// unify has turned the 1 into 1.0.
bool isFloatValue(const ConstantValue& v) {
  return v.kind ? *v.kind == ir::ScalarKind::Float
                : std::any_of(v.components.begin(), v.components.end(), [](const AbstractValue& x) { return x.isFloat; });
}

// Converts every component to kind, f16 with half (none: keeps abstract numbers,
// floats when any is).
base::Status unify(ConstantValue& v, std::optional<ir::ScalarKind> kind, bool conversion, bool half = false) {
  if (!kind) {
    // Without a kind to convert to, a concrete value is left as it is, and so is an abstract one
    // made of integers.
    if (v.kind || !isFloatValue(v)) return base::Ok();
    for (auto& c : v.components) c = AbstractValue{true, 0, c.isFloat ? c.f : static_cast<double>(c.i)};
    return base::Ok();
  }
  half = half && *kind == ir::ScalarKind::Float;
  if (v.kind == kind && v.half == half) return base::Ok();
  // Without an explicit conversion an abstract value alone may change its type, and an abstract
  // float may become nothing but a float: (1.5, 2) is refused for i32.
  if (!conversion && (v.kind || (isFloatValue(v) && *kind != ir::ScalarKind::Float))) {
    return base::Errorf("mismatched types {} and {} in constant expression", kindName(v.kind, v.half), kindName(kind, half));
  }
  for (auto& c : v.components) {
    // v.kind keeps its old value until the loop is over, because each component is read by it. If
    // a component fails, the ones before it have already changed, so v must not be used after an
    // error.
    auto converted = convertScalar(ConstScalar{v.kind, c, v.half}, *kind, conversion, half);
    if (!converted) return converted.error();
    c = converted->v;
  }
  v.kind = kind;
  v.half = half;
  return base::Ok();
}

// Gives the arguments one kind: the concrete kind among them, else abstract numbers
// (floats when any is, or when float is asked for).
base::Status unifyAll(std::vector<ConstantValue*> args, bool needFloat) {
  // The arguments are changed in place through the pointers. One concrete argument settles the
  // type for the abstract ones, so with 1 and 2.5f both end as f32; two different concrete types
  // are an error.
  std::optional<ir::ScalarKind> kind;
  bool half = false;
  for (auto* a : args) {
    if (!a->kind) continue;
    if (kind && (*kind != *a->kind || half != a->half)) {
      return base::Errorf("mismatched types {} and {} in constant expression", kindName(kind, half), kindName(a->kind, a->half));
    }
    kind = a->kind;
    half = a->half;
  }
  const bool anyFloat = std::any_of(args.begin(), args.end(), [](auto* a) { return isFloatValue(*a); });
  // A concrete integer or bool is not promoted, so sqrt(4i) fails while sqrt(4) is accepted
  // through the abstract branch below.
  if (needFloat && kind && *kind != ir::ScalarKind::Float) return base::Errorf("a {} argument where a float is needed", kindName(kind));
  if (!kind && (anyFloat || needFloat)) {
    // unify looks at one value at a time and would leave the 1 of min(1, 2.5) an integer. The
    // float found in one argument therefore has to be carried to the others here.
    for (auto* a : args) {
      for (auto& c : a->components) c = AbstractValue{true, 0, c.isFloat ? c.f : static_cast<double>(c.i)};
    }
    return base::Ok();
  }
  for (auto* a : args) {
    if (auto st = unify(*a, kind, false, half); !st) return st;
  }
  return base::Ok();
}

// A float result of the type of `type`, rounded to f32 or f16 unless abstract; what is
// no finite number is an error.
base::Result<AbstractValue> finishFloat(std::string_view fn, const ConstantValue& type, double r) {
  // Domain errors arrive here as NaN: the math helpers return NaN for sqrt(-1) or log(0) and leave
  // it to this line to report the error.
  if (!std::isfinite(r)) return base::Errorf("{} ({} gives {})", ErrConstantDomain, fn, r);
  if (!type.kind) return AbstractValue{true, 0, r};
  if (type.half) {
    const auto h = roundToF16(r);
    if (!h) return base::Errorf("{} ({} gives {}, past f16)", ErrConstantDomain, fn, r);
    return AbstractValue{true, 0, *h};
  }
  const float f = static_cast<float>(r);
  // r was finite as a double, so an infinity at this point means that narrowing to f32 overflowed,
  // as it does for exp(100.0f), about 2.7e43.
  if (!std::isfinite(f)) return base::Errorf("{} ({} gives {}, past f32)", ErrConstantDomain, fn, r);
  return AbstractValue{true, 0, f};
}

// An integer result, which must fit its type; overflow says the 64 bits overflowed.
base::Result<AbstractValue> finishInt(std::string_view fn, std::optional<ir::ScalarKind> kind, int64_t r, bool overflow = false) {
  // The bounds are those of the result's type: the whole int64_t range for an abstract integer,
  // -2147483648 to 2147483647 for i32, 0 to 4294967295 for u32.
  const int64_t lo = !kind ? std::numeric_limits<int64_t>::min() : *kind == ir::ScalarKind::Sint ? std::numeric_limits<int32_t>::min() : 0;
  const int64_t hi = !kind ? std::numeric_limits<int64_t>::max()
                           : *kind == ir::ScalarKind::Sint ? std::numeric_limits<int32_t>::max() : std::numeric_limits<uint32_t>::max();
  // For an abstract integer the bounds exclude nothing, so a result that wrapped in 64 bits would
  // look valid; the overflow flag is what reports it.
  if (overflow || r < lo || r > hi) return base::Errorf("{} ({} of {})", ErrIntegerOverflow, fn, kindName(kind));
  return AbstractValue{false, static_cast<int64_t>(r), 0};
}

// Bool is not an integer here, and an abstract value with even one float component is not either.
bool isInteger(const ConstantValue& v) {
  return (v.kind == ir::ScalarKind::Sint || v.kind == ir::ScalarKind::Uint) || (!v.kind && !isFloatValue(v));
}

// The built-ins that constant expressions evaluate, component by component.
constexpr std::string_view kFloatUnary[] = {"sqrt", "floor", "ceil", "round", "trunc", "fract", "exp", "exp2", "log",
                                            "log2", "sin", "cos", "tan", "radians", "degrees", "saturate"};
// A name added here needs its own case in evalBuiltinCall, since the last branch there treats what
// the earlier ones do not match as firstLeadingBit.
constexpr std::string_view kIntUnary[] = {"countOneBits", "reverseBits", "firstLeadingBit", "firstTrailingBit"};
// A name added here needs its own branch in evalBuiltinCall: whatever no branch takes falls
// through to the code for extractBits and insertBits at the end.
constexpr std::string_view kOther[] = {"abs",   "sign", "min",       "max",    "clamp",  "select", "pow",
                                       "step",  "mix",  "smoothstep", "dot",   "length", "normalize", "cross",
                                       "distance", "extractBits", "insertBits", "transpose", "determinant"};

template <size_t N>
bool in(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The determinant of the n-by-n matrix m (column by column, stride between columns),
// expanded along the first column.
double determinantOf(const std::vector<double>& m, size_t n) {
  // Ends the recursion. For two columns (a, b) and (c, d) the loop below leaves the minor d for a
  // and c for b, with alternating signs, which gives a*d - b*c.
  if (n == 1) return m[0];
  double sum = 0;
  for (size_t r = 0; r < n; ++r) {
    std::vector<double> minor;
    for (size_t c = 1; c < n; ++c) {
      for (size_t k = 0; k < n; ++k) {
        // The minor is built column by column without the first column and without row r, so it
        // has the layout that the recursive call expects, with n - 1 rows per column.
        if (k != r) minor.push_back(m[c * n + k]);
      }
    }
    sum += (r % 2 ? -1.0 : 1.0) * m[r] * determinantOf(minor, n - 1);
  }
  return sum;
}

// Out-of-domain arguments give NaN, which finishFloat turns into an error. The last line serves
// any name not matched above, so a name added to kFloatUnary without a line here would be computed
// as saturate.
double floatUnary(std::string_view fn, double x) {
  if (fn == "sqrt") return x < 0 ? NAN : std::sqrt(x);
  if (fn == "floor") return std::floor(x);
  if (fn == "ceil") return std::ceil(x);
  // In the default rounding mode nearbyint takes ties to the even neighbour, as WGSL's round does:
  // 2.5 gives 2 and 3.5 gives 4. std::round would go away from zero.
  if (fn == "round") return std::nearbyint(x);
  if (fn == "trunc") return std::trunc(x);
  // The difference from the floor is not negative, so fract(-0.25) is 0.75.
  if (fn == "fract") return x - std::floor(x);
  if (fn == "exp") return std::exp(x);
  if (fn == "exp2") return std::exp2(x);
  if (fn == "log") return x <= 0 ? NAN : std::log(x);
  if (fn == "log2") return x <= 0 ? NAN : std::log2(x);
  if (fn == "sin") return std::sin(x);
  if (fn == "cos") return std::cos(x);
  if (fn == "tan") return std::tan(x);
  if (fn == "radians") return x * (M_PI / 180.0);
  if (fn == "degrees") return x * (180.0 / M_PI);
  return std::clamp(x, 0.0, 1.0);  // saturate
}

}  // namespace

// Checks the name, evaluates the arguments, and then finds the branch for the function. Most
// branches state what one component gives and leave shape, type and the loop to componentwise;
// matrix functions, the geometric ones and select's condition are handled apart. The finish
// helpers check the range of computed results.
static base::Result<ConstantValue> evalBuiltinCall(Lowerer& l, std::string_view fn, const std::vector<ExprPtr>& argExprs,
                                                   int depth) {
  if (!in(kFloatUnary, fn) && !in(kIntUnary, fn) && !in(kOther, fn)) {
    // A math function that exists but is not evaluated here gets its own error, which
    // lowerConstant recognises and passes on in place of a vaguer one.
    if (LookupMathFunction(fn)) return base::Errorf("{}: {}", fn, ErrNotConstEvaluated);
    return base::Errorf("'{}' is not a constant expression", fn);
  }
  std::vector<ConstantValue> args;
  for (const auto& a : argExprs) {
    if (!a) return base::NewError("missing argument");
    auto v = l.evalConstant(*a, depth + 1);
    if (!v) return v.error();
    args.push_back(std::move(*v));
  }
  auto arity = [&](size_t n) -> base::Status {
    if (args.size() != n) return base::Errorf("{} takes {} argument(s), got {}", fn, n, args.size());
    return base::Ok();
  };
  // Covers the arguments from index from up to but not including to. The vector flag is compared
  // as well as the count, since the flag is what separates a vector from a scalar.
  auto sameShape = [&](size_t from, size_t to) -> base::Status {
    for (size_t i = from + 1; i < to; ++i) {
      if (args[i].vector != args[from].vector || args[i].components.size() != args[from].components.size()) {
        return base::Errorf("the arguments of {} differ in shape", fn);
      }
    }
    return base::Ok();
  };
  auto ptrs = [&](size_t from, size_t to) {
    std::vector<ConstantValue*> out;
    // The pointers lead into args and stay good because args gains no elements after the arguments
    // have been evaluated.
    for (size_t i = from; i < to; ++i) out.push_back(&args[i]);
    return out;
  };
  ConstantValue out;
  const bool matrixFn = fn == "transpose" || fn == "determinant";
  for (const ConstantValue& a : args) {
    // Refusing matrices here lets the later branches look at the vector flag and the component
    // count without thinking of columns.
    if (a.columns && !matrixFn) return base::Errorf("{} cannot take a matrix", fn);
  }
  if (matrixFn) {
    if (auto st = arity(1); !st) return st.error();
    const ConstantValue& m = args[0];
    if (!m.columns) return base::Errorf("{} needs a matrix argument", fn);
    const size_t cols = m.columns, rows = m.components.size() / cols;
    out.kind = m.kind;
    out.half = m.half;
    if (fn == "transpose") {
      out.columns = static_cast<uint8_t>(rows);
      for (size_t c = 0; c < rows; ++c) {
        // Components lie column by column, so this reads row c of column r. A mat2x3 holding a b
        // c, d e f becomes a d, b e, c f: three columns of two rows.
        for (size_t r = 0; r < cols; ++r) out.components.push_back(m.components[r * rows + c]);
      }
      return out;
    }
    if (cols != rows) return base::NewError("determinant needs a square matrix");
    std::vector<double> values;
    // Matrix components are floats whether the matrix is concrete or abstract, so the f field is
    // the one to read.
    for (const AbstractValue& x : m.components) values.push_back(x.f);
    auto d = finishFloat(fn, out, determinantOf(values, cols));
    if (!d) return d.error();
    out.components.push_back(*d);
    return out;
  }
  // Component-wise over the first `count` arguments, which share shape and kind.
  auto componentwise = [&](size_t count, bool needFloat, auto&& f) -> base::Result<ConstantValue> {
    if (auto st = sameShape(0, count); !st) return st.error();
    if (auto st = unifyAll(ptrs(0, count), needFloat); !st) return st.error();
    if (needFloat && !isFloatValue(args[0])) return base::Errorf("{} needs float arguments", fn);
    // The result's type is set before the first call of f, because the callbacks read out.kind and
    // out.half, many of them through finishFloat.
    out.kind = args[0].kind;
    out.half = args[0].half;
    out.vector = args[0].vector;
    for (size_t i = 0; i < args[0].components.size(); ++i) {
      auto r = f(i);
      if (!r) return r.error();
      out.components.push_back(*r);
    }
    return out;
  };
  // Reads the float field directly, which is right once unifyAll has run with needFloat or has
  // been given floats; before that an abstract integer would still have its value in i.
  auto flt = [&](size_t a, size_t i) { return args[a].components[i].f; };
  if (in(kFloatUnary, fn)) {
    if (auto st = arity(1); !st) return st.error();
    return componentwise(1, true, [&](size_t i) { return finishFloat(fn, out, floatUnary(fn, flt(0, i))); });
  }
  if (in(kIntUnary, fn)) {
    if (auto st = arity(1); !st) return st.error();
    if (!isInteger(args[0])) return base::Errorf("{} needs integer arguments", fn);
    if (!args[0].kind) {
      // Bit functions need a width, so an abstract integer is made an i32 first; one that does not
      // fit i32 is an error here.
      if (auto st = unify(args[0], ir::ScalarKind::Sint, false); !st) return st.error();
    }
    return componentwise(1, false, [&](size_t i) -> base::Result<AbstractValue> {
      const bool sint = out.kind == ir::ScalarKind::Sint;
      // The cast gives the two's complement pattern of a negative i32, so both types are worked on
      // as 32 unsigned bits.
      const uint32_t x = static_cast<uint32_t>(args[0].components[i].i);
      int64_t r = 0;
      if (fn == "countOneBits") {
        r = std::popcount(x);
      } else if (fn == "reverseBits") {
        uint32_t y = 0;
        // Bit b moves to bit 31 - b. reverseBits(1u) is 2147483648, while the same pattern read
        // back as an i32 is -2147483648, which is why the next line tells the types apart.
        for (int b = 0; b < 32; ++b) y |= ((x >> b) & 1u) << (31 - b);
        r = sint ? static_cast<int32_t>(y) : static_cast<int64_t>(y);
      } else if (fn == "firstTrailingBit") {
        r = x == 0 ? -1 : std::countr_zero(x);
      } else {  // firstLeadingBit: of a signed value, the highest bit unlike the sign
        // Complementing a negative value turns the search for its highest 0 bit into one for a 1
        // bit: -2 becomes 1 and gives 0. For 0 and for the i32 value -1 nothing is left, and the
        // result is -1.
        const uint32_t y = sint && (x >> 31) ? ~x : x;
        r = y == 0 ? -1 : 31 - std::countl_zero(y);
      }
      // "No such bit" is all ones in either type, so the -1 set above is written as 4294967295 for
      // u32.
      if (r == -1 && !sint) r = 0xFFFFFFFF;
      return AbstractValue{false, r, 0};
    });
  }
  // Compares component i of two arguments. The field is chosen by the first one's kind, so both
  // must have been unified beforehand, as componentwise does.
  auto cmpLess = [&](size_t a, size_t b, size_t i) {
    return isFloatValue(args[a]) ? args[a].components[i].f < args[b].components[i].f : args[a].components[i].i < args[b].components[i].i;
  };
  if (fn == "abs" || fn == "sign") {
    if (auto st = arity(1); !st) return st.error();
    if (fn == "sign" && args[0].kind == ir::ScalarKind::Uint) return base::NewError("sign cannot take u32");
    return componentwise(1, false, [&](size_t i) -> base::Result<AbstractValue> {
      const AbstractValue x = args[0].components[i];
      if (x.isFloat) return AbstractValue{true, 0, fn == "abs" ? std::fabs(x.f) : x.f > 0 ? 1.0 : x.f < 0 ? -1.0 : 0.0};
      if (fn == "sign") return AbstractValue{false, x.i > 0 ? 1 : x.i < 0 ? -1 : 0, 0};
      // abs of i32's least value is that value.
      if (out.kind == ir::ScalarKind::Sint && x.i == std::numeric_limits<int32_t>::min()) return x;
      // The least 64-bit integer has no positive counterpart and negating it is undefined, so 0
      // goes in as a stand-by value and the flag makes finishInt report the overflow.
      const bool least = x.i == std::numeric_limits<int64_t>::min();
      return finishInt(fn, out.kind, least ? 0 : (x.i < 0 ? -x.i : x.i), least);
    });
  }
  if (fn == "min" || fn == "max") {
    if (auto st = arity(2); !st) return st.error();
    return componentwise(2, false, [&](size_t i) -> base::Result<AbstractValue> {
      const bool less = cmpLess(0, 1, i);
      // The test joins both functions: min takes the first argument when it is less, max when it
      // is not. For max(3, 5) less is true, the sides differ, and the second argument, 5, is
      // taken.
      return (fn == "min") == less ? args[0].components[i] : args[1].components[i];
    });
  }
  if (fn == "clamp") {
    if (auto st = arity(3); !st) return st.error();
    return componentwise(3, false, [&](size_t i) -> base::Result<AbstractValue> {
      // The bounds are compared first, so the order of the two tests below cannot matter for a
      // range that is accepted.
      if (cmpLess(2, 1, i)) return base::Errorf("{} (clamp with low above high)", ErrConstantDomain);
      if (cmpLess(0, 1, i)) return args[1].components[i];
      if (cmpLess(2, 0, i)) return args[2].components[i];
      return args[0].components[i];
    });
  }
  if (fn == "select") {
    if (auto st = arity(3); !st) return st.error();
    if (args[2].kind != ir::ScalarKind::Bool) return base::NewError("select condition must be bool");
    // A scalar condition chooses whole values and goes with any shape; a vector condition chooses
    // by component and needs value vectors of its own length.
    if (args[2].vector && (!args[0].vector || args[2].components.size() != args[0].components.size())) {
      return base::NewError("the arguments of select differ in shape");
    }
    const ConstantValue cond = args[2];
    // The count of 2 leaves the condition out of the unification, which would otherwise find bool
    // beside the type of the values.
    return componentwise(2, false, [&](size_t i) -> base::Result<AbstractValue> {
      const bool c = cond.components[cond.vector ? i : 0].i != 0;
      // The false value comes first in WGSL's select, so select(1, 2, true) is 2.
      return args[c ? 1 : 0].components[i];
    });
  }
  if (fn == "pow" || fn == "step") {
    if (auto st = arity(2); !st) return st.error();
    return componentwise(2, true, [&](size_t i) {
      const double a = flt(0, i), b = flt(1, i);
      // A negative base is a domain error through NaN, even where std::pow would have an answer.
      // step has its edge first, so step(2.0, 3.0) is 1.
      return finishFloat(fn, out, fn == "pow" ? (a < 0 ? NAN : std::pow(a, b)) : (b >= a ? 1.0 : 0.0));
    });
  }
  if (fn == "mix" || fn == "smoothstep") {
    if (auto st = arity(3); !st) return st.error();
    // mix accepts one scalar weight for two vectors. Repeating it to their length here lets the
    // common shape check and loop handle this form as well.
    if (fn == "mix" && args[0].vector && !args[2].vector) args[2].components.assign(args[0].components.size(), args[2].components[0]), args[2].vector = true;
    return componentwise(3, true, [&](size_t i) {
      const double a = flt(0, i), b = flt(1, i), t = flt(2, i);
      // mix(10.0, 20.0, 0.25) is 10 * 0.75 + 20 * 0.25 = 12.5.
      if (fn == "mix") return finishFloat(fn, out, a * (1.0 - t) + b * t);
      // Requiring a < b also keeps the division below away from zero. The result type is written
      // out because a lambda without a declared return type needs the same type from each return.
      if (!(a < b)) return base::Result<AbstractValue>(base::Errorf("{} (smoothstep with low not below high)", ErrConstantDomain));
      const double u = std::clamp((t - a) / (b - a), 0.0, 1.0);
      // smoothstep(0.0, 2.0, 0.5) has u = 0.25, so the result is 0.0625 * 2.5 = 0.15625.
      return finishFloat(fn, out, u * u * (3.0 - 2.0 * u));
    });
  }
  if (fn == "dot" || fn == "length" || fn == "normalize" || fn == "cross" || fn == "distance") {
    const size_t n = fn == "length" || fn == "normalize" ? 1 : 2;
    if (auto st = arity(n); !st) return st.error();
    if (auto st = sameShape(0, n); !st) return st.error();
    if (fn != "length" && !args[0].vector) return base::Errorf("{} needs vector arguments", fn);
    // dot is the one function of this group that takes integers; for the others the flag turns
    // abstract integers into floats and refuses concrete ones.
    if (auto st = unifyAll(ptrs(0, n), fn != "dot"); !st) return st.error();
    const std::optional<ir::ScalarKind> kind = args[0].kind;
    const size_t m = args[0].components.size();
    // The result takes its type from the unified arguments and stays a scalar unless cross or
    // normalize sets the vector flag further down.
    out.kind = kind;
    out.half = args[0].half;
    if (fn == "dot" && isInteger(args[0])) {
      int64_t sum = 0;
      for (size_t i = 0; i < m; ++i) {
        int64_t product = 0, next = 0;
        // Two u32 values can multiply to more than 64 signed bits hold, as 4294967295 squared is
        // about 1.8e19, so the multiplication itself is checked before the range of the type is.
        const bool over = __builtin_mul_overflow(args[0].components[i].i, args[1].components[i].i, &product);
        auto p = finishInt(fn, kind, product, over);
        if (!p) return p.error();
        const bool overSum = __builtin_add_overflow(sum, p->i, &next);
        // Each partial sum must fit the type, not just the last one. For (1, 2) and (3, 4) the
        // sums are 3 and then 11.
        auto s = finishInt(fn, kind, next, overSum);
        if (!s) return s.error();
        sum = s->i;
      }
      out.components.push_back(AbstractValue{false, sum, 0});
      return out;
    }
    if (fn == "cross") {
      if (m != 3) return base::NewError("cross needs vec3 arguments");
      const auto a = [&](size_t i) { return flt(0, i); };
      const auto b = [&](size_t i) { return flt(1, i); };
      const double r[3] = {a(1) * b(2) - a(2) * b(1), a(2) * b(0) - a(0) * b(2), a(0) * b(1) - a(1) * b(0)};
      out.vector = true;
      for (double x : r) {
        auto v = finishFloat(fn, out, x);
        if (!v) return v.error();
        out.components.push_back(*v);
      }
      return out;
    }
    double sum = 0;
    for (size_t i = 0; i < m; ++i) {
      // distance is the length of the difference, so it shares the sum of squares with length and
      // normalize; dot uses this loop for floats, with the second argument as the other factor.
      const double x = fn == "distance" ? flt(0, i) - flt(1, i) : flt(0, i);
      sum += fn == "dot" ? x * flt(1, i) : x * x;
    }
    if (fn == "dot") {
      auto v = finishFloat(fn, out, sum);
      if (!v) return v.error();
      out.components.push_back(*v);
      return out;
    }
    // length((3, 4)) sums 9 + 16 = 25 in doubles and gives 5; rounding to f32 or f16 happens once,
    // in finishFloat.
    const double len = std::sqrt(sum);
    if (fn != "normalize") {
      auto v = finishFloat(fn, out, len);
      if (!v) return v.error();
      out.components.push_back(*v);
      return out;
    }
    out.vector = true;
    for (size_t i = 0; i < m; ++i) {
      // A zero vector divides 0 by 0, and finishFloat reports the NaN as a domain error.
      auto v = finishFloat(fn, out, flt(0, i) / len);
      if (!v) return v.error();
      out.components.push_back(*v);
    }
    return out;
  }
  // extractBits(e, offset, count) and insertBits(e, newbits, offset, count).
  const size_t n = fn == "extractBits" ? 3 : 4;
  if (auto st = arity(n); !st) return st.error();
  // The number of leading arguments that hold values: 1 for extractBits and 2 for insertBits. The
  // two after them are the offset and the count.
  const size_t values = n - 2;
  for (size_t i = 0; i < values; ++i) {
    if (!isInteger(args[i])) return base::Errorf("{} needs integer values", fn);
  }
  std::array<uint32_t, 2> oc{};
  for (size_t i = values; i < n; ++i) {
    if (args[i].vector) return base::Errorf("the offset and count of {} are u32", fn);
    // Abstract integers become u32 here, with a negative one failing the conversion, while a
    // concrete i32 is refused as a mismatch.
    if (auto st = unify(args[i], ir::ScalarKind::Uint, false); !st) return st.error();
    oc[i - values] = static_cast<uint32_t>(args[i].components[0].i);
  }
  // The sum is formed in 64 bits, since an offset of 4294967295 and a count of 1 would wrap to 0
  // in 32 bits and pass.
  if (static_cast<uint64_t>(oc[0]) + oc[1] > 32) return base::Errorf("{} ({}: offset {} + count {} exceeds 32 bits)", ErrConstantDomain, fn, oc[0], oc[1]);
  if (!args[0].kind) {
    if (auto st = unify(args[0], ir::ScalarKind::Sint, false); !st) return st.error();
  }
  return componentwise(values, false, [&](size_t i) -> base::Result<AbstractValue> {
    const uint32_t o = oc[0], c = oc[1];
    const uint32_t mask = c == 32 ? 0xFFFFFFFFu : ((1u << c) - 1u) << o;
    const uint32_t e = static_cast<uint32_t>(args[0].components[i].i);
    if (fn == "insertBits") {
      // Bits outside the field are kept from e and the field is filled from newbits. With offset 4
      // and count 2 the mask is 0x30, so inserting 3 into 0 gives 48.
      const uint32_t r = (e & ~mask) | ((static_cast<uint32_t>(args[1].components[i].i) << o) & mask);
      return AbstractValue{false, out.kind == ir::ScalarKind::Sint ? static_cast<int32_t>(r) : static_cast<int64_t>(r), 0};
    }
    uint32_t r = c == 0 ? 0 : (e & mask) >> o;
    // A signed result is sign-extended from the top bit of its field: offset 4 and count 4 of 0xF0
    // give 15, whose bit 3 is set, so the i32 result is -1 while a u32 stays 15. A full 32-bit
    // field has nothing above it to fill.
    if (out.kind == ir::ScalarKind::Sint && c > 0 && c < 32 && ((r >> (c - 1)) & 1u)) r |= ~((1u << c) - 1u);
    return AbstractValue{false, out.kind == ir::ScalarKind::Sint ? static_cast<int32_t>(r) : static_cast<int64_t>(r), 0};
  });
}

namespace {

// vecN, vecN<T>, matCxR, matCxR<T> and the short names (vec3f, mat2x2h): the columns
// (0 for a vector), the rows or components (0 for no such name) and T if written.
struct ConstructorShape {
  uint32_t columns = 0;
  uint32_t rows = 0;
  // Stays empty when the name gives no type, as in vec3(1, 2, 3); the components then decide it.
  std::optional<ir::ScalarType> scalar;
};

// Reads the shape from the name alone. bad reports a name that is a vector or matrix but whose
// type parameters cannot be used; some paths leave it untouched, so the caller has to start it at
// false.
ConstructorShape constructorShape(std::string_view name, const NamedType* named, bool& bad) {
  ConstructorShape out;
  if (const ShortTypeAlias* a = LookupShortTypeAlias(name)) {
    name = a->baseName;
    out.scalar = scalarTypeNamed(a->scalarName);
  }
  // A digit outside 2 to 4 counts as 0. For vec5 or mat2x9 the rows are then 0, and the name is
  // answered as no constructor at all.
  const auto digit = [&](size_t i) { return name[i] >= '2' && name[i] <= '4' ? static_cast<uint32_t>(name[i] - '0') : 0u; };
  if (name.size() == 4 && name.starts_with("vec")) {
    out.rows = digit(3);
  } else if (name.size() == 6 && name.starts_with("mat") && name[4] == 'x' && digit(3) > 0) {
    // The first digit is the number of columns, so mat2x3 has two columns of three rows.
    out.columns = digit(3);
    out.rows = digit(5);
  }
  if (out.rows == 0) return ConstructorShape{};
  if (named && named->TypeParams.size() == 1) {
    const auto* p = dynamic_cast<const NamedType*>(named->TypeParams[0].get());
    // A written parameter decides the component type. One that is not a scalar type name leaves
    // scalar empty, which is told apart from an unwritten type by bad.
    out.scalar = p ? scalarTypeNamed(p->Name) : std::nullopt;
    bad = !out.scalar;
  } else if (named && !named->TypeParams.empty()) {
    bad = true;
  }
  // Matrices hold floats only.
  if (out.columns > 0 && out.scalar && out.scalar->Kind != ir::ScalarKind::Float) bad = true;
  return out;
}

// The name of a value's type, for messages.
std::string shapeName(const ConstantValue& v) {
  const std::string_view k = kindName(v.kind, v.half);
  if (v.columns) return fmt::format("mat{}x{}<{}>", v.columns, v.components.size() / v.columns, k);
  if (v.vector) return fmt::format("vec{}<{}>", v.components.size(), k);
  return std::string(k);
}

// a op b where either is a matrix: sums and differences of matrices of one shape,
// products with scalars, vectors and matrices.
base::Result<ConstantValue> foldMatrix(TokenKind op, ConstantValue a, ConstantValue b) {
  const auto refuse = [&] {
    return base::Errorf("operator {} cannot combine {} and {}", op, shapeName(a), shapeName(b));
  };
  if (op != TokenKind::TokenPlus && op != TokenKind::TokenMinus && op != TokenKind::TokenStar) return refuse();
  // Both sides get one float type before shapes are compared, so an abstract 2 can scale a matrix
  // of f32, whereas 2i cannot.
  if (auto st = unifyAll({&a, &b}, true); !st) return st.error();
  ConstantValue r{a.kind, {}, false, a.half};
  const auto fold = [&](TokenKind o, const AbstractValue& x, const AbstractValue& y) {
    // Going through foldScalar rounds each step to f32 or f16 and checks its range, so no more
    // precision is carried from one step to the next than the type has.
    return foldScalar(o, ConstScalar{a.kind, x, a.half}, ConstScalar{b.kind, y, b.half});
  };
  // The sum of the products x(k) * y(k), k < n, in the operands' type.
  const auto dot = [&](size_t n, auto&& x, auto&& y) -> base::Result<AbstractValue> {
    AbstractValue sum{};
    for (size_t k = 0; k < n; ++k) {
      auto p = fold(TokenKind::TokenStar, x(k), y(k));
      if (!p) return p.error();
      if (k == 0) {
        // The first product starts the sum, so that no addition to a zero comes before it.
        sum = p->v;
        continue;
      }
      auto s = fold(TokenKind::TokenPlus, sum, p->v);
      if (!s) return s.error();
      sum = s->v;
    }
    return sum;
  };
  const auto isScalar = [](const ConstantValue& v) { return !v.vector && !v.columns; };
  if (op != TokenKind::TokenStar || isScalar(a) || isScalar(b)) {
    // Component by component: matrix + matrix, matrix - matrix, scalar * matrix.
    const bool same = a.columns == b.columns && a.components.size() == b.components.size();
    // For * one side is a scalar here and the other a matrix. For + and - the columns and the
    // component counts must agree, so a matrix plus a scalar or a vector is refused.
    if (op == TokenKind::TokenStar ? a.vector || b.vector : !same) return refuse();
    const ConstantValue& m = a.columns ? a : b;
    r.columns = m.columns;
    for (size_t i = 0; i < m.components.size(); ++i) {
      // A scalar has one component, which is used again at index 0 for each component of the
      // matrix.
      auto z = fold(op, a.components[isScalar(a) ? 0 : i], b.components[isScalar(b) ? 0 : i]);
      if (!z) return z.error();
      r.components.push_back(z->v);
    }
    return r;
  }
  // A vector is counted as a single column, so the size tests and index sums below hold for it as
  // they do for a matrix.
  const size_t aCols = a.columns ? a.columns : 1, aRows = a.components.size() / aCols;
  const size_t bCols = b.columns ? b.columns : 1, bRows = b.components.size() / bCols;
  if (a.vector) {
    // vector * matrix: the vector's dot product with each column.
    if (a.components.size() != bRows) return refuse();
    r.vector = true;
    for (size_t j = 0; j < bCols; ++j) {
      auto d = dot(bRows, [&](size_t k) { return a.components[k]; }, [&](size_t k) { return b.components[j * bRows + k]; });
      if (!d) return d.error();
      // One component per column of the matrix: a vec3 times a mat2x3 gives a vec2.
      r.components.push_back(*d);
    }
    return r;
  }
  // matrix * vector (a vector is one column) and matrix * matrix.
  if (aCols != bRows) return refuse();
  // The result has the shape of the right side: a vector for matrix * vector, and as many columns
  // as b for matrix * matrix.
  r.vector = b.vector;
  r.columns = b.columns;
  if (r.columns) r.columns = static_cast<uint8_t>(bCols);
  for (size_t j = 0; j < bCols; ++j) {
    for (size_t i = 0; i < aRows; ++i) {
      // Entry (i, j) is row i of a times column j of b; stepping k by aRows walks along a row.
      // With columns (1, 2) and (3, 4) and the vector (5, 6) this gives 1*5 + 3*6 = 23 and 2*5 +
      // 4*6 = 34.
      auto d = dot(aCols, [&](size_t k) { return a.components[k * aRows + i]; }, [&](size_t k) { return b.components[j * bRows + k]; });
      if (!d) return d.error();
      r.components.push_back(*d);
    }
  }
  return r;
}

// The index of a constant index expression within count elements of what.
base::Result<size_t> constantIndex(Lowerer& l, const Expr& index, size_t count, std::string_view what, int depth) {
  auto i = evalScalar(l, index, depth + 1);
  if (!i) return i.error();
  // A whole abstract float such as 1.0 is refused too: the type counts, not the value.
  if (i->kind == ir::ScalarKind::Float || i->kind == ir::ScalarKind::Bool || (!i->kind && i->v.isFloat)) {
    return base::Errorf("index must be i32 or u32, got {}", kindName(i->kind, i->half));
  }
  // The sign is tested before the cast, as a negative index would turn into a huge unsigned one
  // and be hard to read in the message. count itself is already outside.
  if (i->v.i < 0 || static_cast<uint64_t>(i->v.i) >= count) {
    return base::Errorf("{} (index {} for {})", ErrIndexOutOfBounds, i->v.i, what);
  }
  return static_cast<size_t>(i->v.i);
}

// What e[i] or e.name takes a part of (with its index present), else null.
const Expr* accessBase(const Expr& e) {
  // A missing index gives null as well, so a caller that gets a base back from an index expression
  // may use its index without testing it.
  if (const auto* ix = dynamic_cast<const IndexExpr*>(&e)) return ix->Index ? ix->Expr.get() : nullptr;
  if (const auto* mem = dynamic_cast<const MemberExpr*>(&e)) return mem->Expr.get();
  return nullptr;
}

// The arguments of an array constructor whose element type WGSL infers from abstract
// arguments (array(1, 2)), so that its elements stay abstract; none for any other.
const std::vector<ExprPtr>* abstractArrayArgs(const Lowerer& l, const Expr* e) {
  // A module constant's name is followed to its initialiser, once: if that is again just a name,
  // the answer is none. A local of the same name hides the constant and is not followed.
  if (const auto* id = dynamic_cast<const Ident*>(e); id && !l.locals.contains(id->Name)) {
    auto it = l.constantInits.find(id->Name);
    e = it == l.constantInits.end() ? nullptr : it->second;
  }
  const auto* c = dynamic_cast<const ConstructExpr*>(e);
  const auto* named = c ? dynamic_cast<const NamedType*>(c->Type.get()) : nullptr;
  if (!named || named->Name != "array" || !named->TypeParams.empty() || c->Args.empty()) return nullptr;
  for (const auto& a : c->Args) {
    // One argument with a type of its own gives the whole array that type, so a single such
    // argument ends the search.
    if (!a || !(l.isAbstract(*a) || l.isAbstractVector(*a))) return nullptr;
  }
  // The result points into the syntax tree and is not owned by the caller.
  return &c->Args;
}

}  // namespace

// Gives the value of a scalar, vector or matrix expression. Forms that name their shape go first:
// abstract vectors, constructors, built-in calls and accesses. Then names and scalars are tried,
// and last negation and operator chains component by component. An empty optional from a helper
// means that its way does not apply; an error mostly ends the evaluation.
base::Result<ConstantValue> Lowerer::evalConstant(const Expr& expr, int depth) {
  if (depth > kMaxLoweringDepth) return nestingError();
  if (isAbstractVector(expr)) {
    auto v = evalAbstractVector(expr, depth);
    if (!v) return v.error();
    return ConstantValue{std::nullopt, std::move(*v), true};
  }
  std::string_view name;
  const std::vector<ExprPtr>* args = nullptr;
  const NamedType* named = nullptr;
  if (const auto* c = dynamic_cast<const ConstructExpr*>(&expr)) {
    named = dynamic_cast<const NamedType*>(c->Type.get());
    if (named) name = named->Name;
    args = &c->Args;
  } else if (const auto* call = dynamic_cast<const CallExpr*>(&expr); call && call->Func && !call->CalledAgain) {
    name = call->Func->Name;
    args = &call->Args;
  }
  bool badShape = false;
  if (const ConstructorShape shape = constructorShape(name, named, badShape); shape.rows > 0 && args) {
    if (badShape) return base::Errorf("{}: {}", name, ErrNotConstEvaluated);
    const std::optional<ir::ScalarKind> kind = shape.scalar ? std::optional(shape.scalar->Kind) : std::nullopt;
    const bool half = shape.scalar && shape.scalar->Width == 2;
    if (half && !f16Enabled) return base::Errorf("{}: {}", name, ErrF16NotEnabled);
    // Without a written type and without arguments there is nothing to take the float type from. A
    // vector is let through, and its zeros stay abstract.
    if (shape.columns && !kind && args->empty()) return base::Errorf("{}() needs its component type", name);
    const size_t n = shape.rows * std::max(shape.columns, 1u);
    ConstantValue out{kind, {}, shape.columns == 0, half, static_cast<uint8_t>(shape.columns)};
    std::vector<ConstantValue> parts;
    // Starts as possible for a single argument and is settled once that argument's shape is known.
    bool conversion = args->size() == 1;
    for (const auto& a : *args) {
      if (!a) return base::NewError("missing argument");
      auto v = evalConstant(*a, depth + 1);
      if (!v) return v.error();
      if (v->kind == ir::ScalarKind::Bool && kind && *kind != ir::ScalarKind::Bool && !conversion) {
        return base::NewError("mismatched types bool and a number in constant expression");
      }
      // A vector is built of scalars and vectors, a matrix of its columns or of scalars, or
      // either converted from one of its own shape.
      const bool whole = v->columns == shape.columns && v->components.size() == n;
      if (v->columns ? !(conversion && whole) : (shape.columns > 0 && v->vector && v->components.size() != shape.rows)) {
        return base::Errorf("{} cannot be built from {}", name, shapeName(*v));
      }
      // Components are converted only from one whole value of the same shape: vec3<i32> of a
      // vec3<f32> truncates, while vec3<f32>(1i) is a splat, gets no conversion, and fails in
      // unify as a mismatch.
      conversion = conversion && (v->vector || v->columns) && whole;
      parts.push_back(std::move(*v));
    }
    std::vector<ConstantValue*> ptrs;
    for (auto& p : parts) ptrs.push_back(&p);
    if (kind) {
      for (auto& p : parts) {
        if (auto st = unify(p, kind, conversion, half); !st) return st.error();
      }
    } else if (auto st = unifyAll(ptrs, shape.columns > 0); !st) {
      return st.error();
    }
    for (const auto& p : parts) {
      if (!kind) {
        // Without a written type unifyAll has given the parts a common one, so taking it from each
        // in turn ends with the same answer.
        out.kind = p.kind;
        out.half = p.half;
      }
      out.components.insert(out.components.end(), p.components.begin(), p.components.end());
    }
    if (shape.columns && !isFloatValue(out) && !out.components.empty()) return base::Errorf("{} needs float components", name);
    if (out.components.empty()) out.components.assign(n, AbstractValue{out.kind == ir::ScalarKind::Float || shape.columns, 0, 0});
    // One scalar fills a vector, so vec3(2) is (2, 2, 2). A matrix has no such form, and a single
    // scalar for one fails the count below.
    if (out.components.size() == 1 && !shape.columns) out.components.assign(n, out.components[0]);
    if (out.components.size() != n) return base::Errorf("{} needs {} components, got {}", name, n, out.components.size());
    return out;
  }
  // A call that is no vector, matrix or scalar type name can only be a function here. Scalar type
  // names are left to evalScalar, which handles T(e).
  if (args && !named && !name.empty() && !scalarTypeNamed(name)) return evalBuiltinCall(*this, name, *args, depth);
  if (const auto* ix = dynamic_cast<const IndexExpr*>(&expr)) {
    if (!ix->Expr || !ix->Index) return base::NewError("missing operand");
    // An element of array(...) of abstract numbers stays abstract.
    if (const auto* elements = abstractArrayArgs(*this, ix->Expr.get())) {
      auto i = constantIndex(*this, *ix->Index, elements->size(), fmt::format("an array of {} elements", elements->size()), depth);
      if (!i) return i.error();
      // Just the chosen element is evaluated. Building the array as a constant first would give
      // the numbers a type.
      return evalConstant(*(*elements)[*i], depth + 1);
    }
  }
  if (dynamic_cast<const IndexExpr*>(&expr) || dynamic_cast<const MemberExpr*>(&expr)) {
    // Module constants are searched before the function's own; both give no value if the base is
    // neither. In that case the base is evaluated as a value and a component is taken from it
    // below.
    auto part = constantPart(expr, depth + 1);
    if (!part) return part.error();
    if (*part) return constantValueOf(**part);
    auto local = localConstantPart(expr, depth + 1);
    if (!local) return local.error();
    if (*local) return localConstantValue(**local, depth + 1);
    // A component or column of a vector or matrix value.
    const auto* ix = dynamic_cast<const IndexExpr*>(&expr);
    const auto* mem = dynamic_cast<const MemberExpr*>(&expr);
    const Expr* baseExpr = accessBase(expr);
    if (!baseExpr) return base::NewError("missing operand");
    auto whole = evalConstant(*baseExpr, depth + 1);
    if (!whole) return whole;
    if (!whole->vector && !whole->columns) return base::Errorf("a value of type {} cannot be indexed", shapeName(*whole));
    ConstantValue out{whole->kind, {}, false, whole->half};
    if (ix) {
      // An index into a matrix picks a column, so the limit is the number of columns and not of
      // components.
      const size_t count = whole->columns ? whole->columns : whole->components.size();
      auto i = constantIndex(*this, *ix->Index, count, shapeName(*whole), depth);
      if (!i) return i.error();
      if (!whole->columns) {
        out.components.push_back(whole->components[*i]);
        return out;
      }
      const size_t rows = whole->components.size() / whole->columns;
      out.vector = true;
      // Column i takes the components from i * rows up to (i + 1) * rows. For a mat2x3, m[1] is
      // made of components 3 to 5.
      out.components.assign(whole->components.begin() + static_cast<ptrdiff_t>(*i * rows),
                            whole->components.begin() + static_cast<ptrdiff_t>((*i + 1) * rows));
      return out;
    }
    if (whole->columns) return base::Errorf("a matrix has no member {}", base::Quote(mem->Member));
    const uint32_t size = static_cast<uint32_t>(whole->components.size());
    // One letter gives a scalar and several give a vector, so the two lengths need different
    // results and are told apart before the pattern is read.
    if (mem->Member.size() == 1) {
      auto c = swizzleIndex(mem->Member, size);
      if (!c) return c.error();
      out.components.push_back(whole->components[*c]);
      return out;
    }
    auto sw = swizzlePattern(mem->Member, size);
    if (!sw) return sw.error();
    out.vector = true;
    // The pattern may repeat or reorder components: v.zx of (1, 2, 3) is (3, 1).
    for (size_t i = 0; i < static_cast<size_t>(sw->Size); ++i) out.components.push_back(whole->components[static_cast<size_t>(sw->Pattern[i])]);
    return out;
  }
  if (const auto* id = dynamic_cast<const Ident*>(&expr); id && !locals.contains(id->Name)) {
    // lowerConstant keeps an abstract matrix here and may also record a typed copy in
    // moduleConstants. The abstract one has to be found first, or each use would be tied to the
    // type of the copy.
    if (auto it = abstractMatrices.find(id->Name); it != abstractMatrices.end()) return it->second;
  } else if (id) {
    // A function's constant (its abstract ones are handled above).
    const LocalBinding& b = locals.at(id->Name);
    // A binding marked abstract is left for evalScalar, and one with abstractVector of 0 or more
    // was meant for the test at the top of this function.
    if (b.constant && !b.pointer && !b.abstract && b.abstractVector < 0) {
      auto v = localConstantValue(b.handle, depth + 1);
      if (v) return v;
    }
    if (!b.abstract) return base::Errorf("'{}' is not a constant", id->Name);
  }
  // The error is kept in scalar: if none of the vector forms below applies either, it is the one
  // returned.
  auto scalar = evalScalar(*this, expr, depth);
  if (scalar) return ConstantValue{scalar->kind, {scalar->v}, false, scalar->half};
  // These errors mean that the expression was understood and its value is wrong, so trying it
  // again as a vector would only hide the reason.
  if (isEvaluationError(scalar.error()) || base::Is(scalar.error(), ErrIndexOutOfBounds)) return scalar.error();
  if (const auto* id = dynamic_cast<const Ident*>(&expr); id && !locals.contains(id->Name)) {
    // A vector or matrix constant of the module.
    auto it = moduleConstants.find(id->Name);
    if (it == moduleConstants.end()) return scalar.error();
    auto v = constantValueOf(it->second);
    if (!v) return scalar.error();
    return v;
  }
  if (const auto* u = dynamic_cast<const UnaryExpr*>(&expr); u && u->Operand && u->Op == TokenKind::TokenMinus) {
    auto v = evalConstant(*u->Operand, depth + 1);
    if (!v) return v;
    // A scalar operand that evaluates here means that evalScalar refused the negation itself, and
    // its message is the one to give.
    if (!v->vector && !v->columns) return scalar.error();
    for (auto& c : v->components) {
      if (c.isFloat) {
        // The sign is flipped directly, since 0 - x would turn a zero into +0 instead of -0.
        c.f = -c.f;
        continue;
      }
      // Integers are negated as 0 - c, so foldScalar's range check also covers the least i32.
      auto r = foldScalar(TokenKind::TokenMinus, ConstScalar{v->kind, AbstractValue{}}, ConstScalar{v->kind, c});
      if (!r) return r.error();
      c = r->v;
    }
    return v;
  }
  if (const auto* top = dynamic_cast<const BinaryExpr*>(&expr)) {
    const std::vector<const BinaryExpr*> links = chainLinks(*top);
    if (!links[0]->Left) return base::NewError("missing operand");
    auto value = evalConstant(*links[0]->Left, depth + 1);
    for (const BinaryExpr* b : links) {
      if (!value) return value;
      if (!b->Right) return base::NewError("missing operand");
      auto y = evalConstant(*b->Right, depth + 1);
      if (!y) return y;
      // A matrix on either side follows the rules of linear algebra in foldMatrix and not the
      // component-wise loop below.
      if (value->columns || y->columns) {
        value = foldMatrix(b->Op, std::move(*value), std::move(*y));
        continue;
      }
      if (value->vector && y->vector && value->components.size() != y->components.size()) {
        return base::Errorf("operator {} cannot combine vectors of {} and {} components", b->Op, value->components.size(), y->components.size());
      }
      const size_t n = std::max(value->components.size(), y->components.size());
      ConstantValue r{std::nullopt, {}, value->vector || y->vector};
      for (size_t i = 0; i < n; ++i) {
        // A scalar's one component is used at every position, so (1, 2) * 3 is (3, 6) and 3 * (1,
        // 2) the same.
        auto z = foldScalar(b->Op, ConstScalar{value->kind, value->components[value->vector ? i : 0], value->half},
                            ConstScalar{y->kind, y->components[y->vector ? i : 0], y->half});
        if (!z) return z.error();
        // The kind comes from the folded result and not from the operands, because a comparison of
        // two number vectors gives bools.
        r.kind = z->kind;
        r.half = z->half;
        r.components.push_back(z->v);
      }
      value = std::move(r);
    }
    return value;
  }
  return scalar.error();
}

// Reads a module constant back into the form that the evaluator computes with, the counterpart of
// appendConstant. Arrays and structs have no such form and give an error; their parts are reached
// through constantPart instead.
base::Result<ConstantValue> Lowerer::constantValueOf(ir::ConstantHandle h) const {
  const ir::Constant* c = ir::At(module->Constants, h);
  const ir::TypeInner* in = c ? typeInner(c->Type) : nullptr;
  if (!in) return base::Errorf("constant handle {} out of range", h);
  ConstantValue out;
  // Appends the value of scalar constant s of type t.
  const auto scalar = [&](ir::ConstantHandle s, ir::ScalarType t) -> base::Status {
    const ir::Constant* k = ir::At(module->Constants, s);
    const auto* sv = k ? std::get_if<ir::ScalarValue>(&k->Value) : nullptr;
    if (!sv) return base::Errorf("constant {} is not a scalar", s);
    out.kind = sv->Kind;
    // A ScalarValue carries its kind but no width, so whether the bits are an f16 pattern has to
    // come from the type.
    out.half = t.Kind == ir::ScalarKind::Float && t.Width == 2;
    switch (sv->Kind) {
      // The cast to int32_t takes the low 32 bits and restores the sign, whether or not the stored
      // bits were sign-extended.
      case ir::ScalarKind::Sint: out.components.push_back({false, static_cast<int32_t>(sv->Bits), 0}); break;
      case ir::ScalarKind::Uint: out.components.push_back({false, static_cast<int64_t>(sv->Bits & 0xFFFFFFFFu), 0}); break;
      case ir::ScalarKind::Float: out.components.push_back({true, 0, out.half ? f16Value(sv->Bits) : bitsFloat(sv->Bits)}); break;
      case ir::ScalarKind::Bool: out.components.push_back({false, sv->Bits ? 1 : 0, 0}); break;
    }
    return base::Ok();
  };
  // The handles of composite constant k's components.
  const auto parts = [&](ir::ConstantHandle k) -> const std::vector<ir::ConstantHandle>* {
    const ir::Constant* kc = ir::At(module->Constants, k);
    const auto* comp = kc ? std::get_if<ir::CompositeValue>(&kc->Value) : nullptr;
    return comp ? &comp->Components : nullptr;
  };
  if (const auto* s = std::get_if<ir::ScalarType>(in)) {
    if (auto st = scalar(h, *s); !st) return st.error();
    return out;
  }
  std::vector<ir::ConstantHandle> leaves;
  ir::ScalarType leafType{};
  if (const auto* v = std::get_if<ir::VectorType>(in)) {
    const auto* p = parts(h);
    if (!p) return base::NewError("vector constant without components");
    leaves = *p;
    leafType = v->Scalar;
    out.vector = true;
  } else if (const auto* m = std::get_if<ir::MatrixType>(in)) {
    const auto* cols = parts(h);
    if (!cols) return base::NewError("matrix constant without columns");
    // A matrix is stored as columns that are composites themselves. Joining their scalars in order
    // gives the column-by-column layout that the evaluator uses.
    for (ir::ConstantHandle col : *cols) {
      const auto* p = parts(col);
      if (!p) return base::NewError("matrix column without components");
      leaves.insert(leaves.end(), p->begin(), p->end());
    }
    leafType = m->Scalar;
    out.columns = static_cast<uint8_t>(m->Columns);
  } else {
    return base::Errorf("a constant of type {} is no scalar, vector or matrix", typeName(c->Type));
  }
  for (ir::ConstantHandle leaf : leaves) {
    if (auto st = scalar(leaf, leafType); !st) return st.error();
  }
  return out;
}

// Reads a value out of the expressions already lowered for the current function, without adding to
// them. Literals, f16 literals, module constants, splats and vector or matrix compositions are
// followed; other expressions count as not constant.
base::Result<ConstantValue> Lowerer::localConstantValue(ir::ExpressionHandle h, int depth) const {
  if (depth > kMaxLoweringDepth) return nestingError();
  const auto& exprs = currentFunc.Expressions;
  if (h.Index() >= exprs.size()) return base::NewError("not a constant expression");
  const ir::ExpressionKind& kind = exprs[h.Index()].Kind;
  if (const auto* lit = std::get_if<ir::Literal>(&kind)) {
    if (const auto* i = std::get_if<ir::LiteralI32>(&lit->Value)) return ConstantValue{ir::ScalarKind::Sint, {{false, i->Value, 0}}};
    if (const auto* u = std::get_if<ir::LiteralU32>(&lit->Value)) return ConstantValue{ir::ScalarKind::Uint, {{false, u->Value, 0}}};
    if (const auto* f = std::get_if<ir::LiteralF32>(&lit->Value)) return ConstantValue{ir::ScalarKind::Float, {{true, 0, f->Value}}};
    if (const auto* b = std::get_if<ir::LiteralBool>(&lit->Value)) return ConstantValue{ir::ScalarKind::Bool, {{false, b->Value, 0}}};
    return base::NewError("not a constant expression");
  }
  if (const auto* as = std::get_if<ir::ExprAs>(&kind)) {
    // An f16 literal: its value as an f32 literal, converted.
    const auto* lit = as->Expr.Index() < exprs.size() ? std::get_if<ir::Literal>(&exprs[as->Expr.Index()].Kind) : nullptr;
    const auto* f = lit ? std::get_if<ir::LiteralF32>(&lit->Value) : nullptr;
    // evalScalar meets f16 literals in this same form. A conversion to another kind or width, or
    // of something other than an f32 literal, is not read as a value.
    if (!f || as->Kind != ir::ScalarKind::Float || as->Convert != uint8_t{2}) return base::NewError("not a constant expression");
    return ConstantValue{ir::ScalarKind::Float, {{true, 0, f->Value}}, false, true};
  }
  if (const auto* c = std::get_if<ir::ExprConstant>(&kind)) return constantValueOf(c->Constant);
  if (const auto* sp = std::get_if<ir::ExprSplat>(&kind)) {
    auto v = localConstantValue(sp->Value, depth + 1);
    if (!v) return v;
    if (v->vector || v->columns) return base::NewError("not a constant expression");
    v->vector = true;
    // The value was checked to be a scalar, so its one component is repeated to the length of the
    // vector.
    v->components.assign(static_cast<size_t>(sp->Size), v->components[0]);
    return v;
  }
  const auto* compose = std::get_if<ir::ExprCompose>(&kind);
  const ir::TypeInner* in = compose ? typeInner(compose->Type) : nullptr;
  if (!in || !(std::holds_alternative<ir::VectorType>(*in) || std::holds_alternative<ir::MatrixType>(*in))) {
    return base::NewError("not a constant expression");
  }
  ConstantValue out;
  for (ir::ExpressionHandle part : compose->Components) {
    auto v = localConstantValue(part, depth + 1);
    if (!v) return v;
    out.kind = v->kind;
    out.half = v->half;
    // A part may itself be a vector, as in vec3(v.xy, 1.0), or a matrix column. Its components are
    // appended flat, which is why the total is compared with the type only after the loop.
    out.components.insert(out.components.end(), v->components.begin(), v->components.end());
  }
  if (const auto* m = std::get_if<ir::MatrixType>(in)) {
    out.columns = static_cast<uint8_t>(m->Columns);
    if (out.components.size() != static_cast<size_t>(m->Columns) * static_cast<size_t>(m->Rows)) return base::NewError("not a constant expression");
  } else {
    out.vector = true;
    if (out.components.size() != static_cast<size_t>(std::get<ir::VectorType>(*in).Size)) return base::NewError("not a constant expression");
  }
  return out;
}

// Follows accesses down to the name of a local constant and returns the expression that holds the
// part. No value without an error means that the caller should try another way.
base::Result<std::optional<ir::ExpressionHandle>> Lowerer::localConstantPart(const Expr& expr, int depth) {
  if (depth > kMaxLoweringDepth) return nestingError();
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) {
    auto it = locals.find(id->Name);
    // Abstract bindings are left out here so that their exact values are taken elsewhere instead
    // of a typed expression.
    if (it == locals.end() || !it->second.constant || it->second.pointer || it->second.abstract || it->second.abstractVector >= 0) {
      return std::nullopt;
    }
    return std::optional(it->second.handle);
  }
  const auto* ix = dynamic_cast<const IndexExpr*>(&expr);
  const auto* mem = dynamic_cast<const MemberExpr*>(&expr);
  const Expr* baseExpr = accessBase(expr);
  if (!baseExpr) return std::nullopt;
  auto whole = localConstantPart(*baseExpr, depth + 1);
  // An error and an empty answer from the base both go straight back. For s.a[1] the base s.a is
  // resolved first and the index is applied to what that gave.
  if (!whole || !*whole) return whole;
  // Arrays and structs made of their elements or members; vectors and matrices are
  // taken from their values.
  const auto* compose = std::get_if<ir::ExprCompose>(&currentFunc.Expressions[(*whole)->Index()].Kind);
  const ir::TypeInner* in = compose ? typeInner(compose->Type) : nullptr;
  if (!in) return std::nullopt;
  // An array is taken apart only if it was composed with as many parts as its type has elements,
  // so the index can be used on the parts directly.
  if (const auto* a = std::get_if<ir::ArrayType>(in); a && ix && compose->Components.size() == a->Size.Constant) {
    auto i = constantIndex(*this, *ix->Index, compose->Components.size(), typeName(compose->Type), depth);
    if (!i) return i.error();
    return std::optional(compose->Components[*i]);
  }
  if (const auto* st = std::get_if<ir::StructType>(in); st && mem && compose->Components.size() == st->Members.size()) {
    for (size_t i = 0; i < st->Members.size(); ++i) {
      if (st->Members[i].Name == mem->Member) return std::optional(compose->Components[i]);
    }
  }
  return std::nullopt;
}

// Finds the module constant that an access path leads to. Besides names, the path may start at an
// array or struct constructed on the spot, which is first built as a constant of the module. An
// empty answer means that this way does not apply.
base::Result<std::optional<ir::ConstantHandle>> Lowerer::constantPart(const Expr& expr, int depth) {
  if (depth > kMaxLoweringDepth) return nestingError();
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) {
    // Abstract constants may have a typed copy in moduleConstants. Returning it would fix the
    // type, so they are left to the code that knows their exact values.
    if (locals.contains(id->Name) || abstractConstants.contains(id->Name) || abstractVectors.contains(id->Name) ||
        abstractMatrices.contains(id->Name)) {
      return std::nullopt;
    }
    auto it = moduleConstants.find(id->Name);
    if (it == moduleConstants.end()) return std::nullopt;
    return std::optional(it->second);
  }
  if (const auto* c = dynamic_cast<const ConstructExpr*>(&expr)) {
    // An array or struct made here, to take a part of.
    const auto* named = dynamic_cast<const NamedType*>(c->Type.get());
    const bool array = dynamic_cast<const ArrayType*>(c->Type.get()) || (named && named->Name == "array");
    // A constructor that uses a run-time value cannot be built as a constant; an empty answer
    // leaves it to be handled as ordinary code.
    if (!(named || array) || namesRuntimeValue(expr, depth)) return std::nullopt;
    if (!array) {
      auto it = types.find(named->Name);
      const ir::TypeInner* in = it == types.end() ? nullptr : typeInner(it->second);
      // Vector and matrix constructors are turned away here, since evalConstant computes with them
      // as values and needs no constant in the module.
      if (!in || !std::holds_alternative<ir::StructType>(*in)) return std::nullopt;
    }
    auto t = inferGlobalVarType(expr);
    if (!t) return t.error();
    // The constant gets an empty name. buildConstant fills in a name later if the part turns out
    // to be what a declaration stands for.
    auto made = buildConstant(expr, *t, "");
    if (!made) return made.error();
    return std::optional(*made);
  }
  if (const auto* call = dynamic_cast<const CallExpr*>(&expr); call && call->Func && !call->CalledAgain) {
    // A struct constructor such as S(1, 2) can be parsed as a plain call, so the called name is
    // looked up among the types.
    auto it = types.find(call->Func->Name);
    const ir::TypeInner* in = it == types.end() ? nullptr : typeInner(it->second);
    if (!in || !std::holds_alternative<ir::StructType>(*in)) return std::nullopt;
    if (namesRuntimeValue(expr, depth)) return std::nullopt;
    auto made = buildConstant(expr, it->second, "");
    if (!made) return made.error();
    return std::optional(*made);
  }
  const auto* ix = dynamic_cast<const IndexExpr*>(&expr);
  const auto* mem = dynamic_cast<const MemberExpr*>(&expr);
  const Expr* baseExpr = accessBase(expr);
  if (!baseExpr) return std::nullopt;
  auto whole = constantPart(*baseExpr, depth + 1);
  if (!whole || !*whole) return whole;
  const ir::Constant& c = module->Constants[(*whole)->Index()];
  const ir::TypeInner* in = typeInner(c.Type);
  const auto* comp = std::get_if<ir::CompositeValue>(&c.Value);
  if (!in || !comp) return std::nullopt;
  if (ix) {
    const bool indexable = std::holds_alternative<ir::ArrayType>(*in) || std::holds_alternative<ir::MatrixType>(*in) ||
                           std::holds_alternative<ir::VectorType>(*in);
    if (!indexable) return base::Errorf("a value of type {} cannot be indexed", typeName(c.Type));
    auto i = constantIndex(*this, *ix->Index, comp->Components.size(), typeName(c.Type), depth);
    if (!i) return i.error();
    return std::optional(comp->Components[*i]);
  }
  const auto* st = std::get_if<ir::StructType>(in);
  if (!st) return std::nullopt;  // a swizzle, taken from the vector's value
  for (size_t i = 0; i < st->Members.size() && i < comp->Components.size(); ++i) {
    if (st->Members[i].Name == mem->Member) return std::optional(comp->Components[i]);
  }
  return base::Errorf("{} has no member {}", typeName(c.Type), base::Quote(mem->Member));
}

base::Result<ir::ConstantHandle> Lowerer::appendConstant(const ConstantValue& value, std::optional<ir::TypeHandle> type,
                                                         std::string_view name) {
  if (!type) {
    // Without a type the value takes its default one: its own kind if concrete, otherwise f32 when
    // a component is a float and i32 when none is. The width is 1 byte for bool, 2 for f16 and 4
    // for the rest.
    ir::ScalarType scalar{value.kind.value_or(isFloatValue(value) ? ir::ScalarKind::Float : ir::ScalarKind::Sint),
                          static_cast<uint8_t>(value.kind == ir::ScalarKind::Bool ? 1 : value.half ? 2 : 4)};
    if (value.columns) {
      type = registerType("", ir::MatrixType{static_cast<ir::VectorSize>(value.columns),
                                             static_cast<ir::VectorSize>(value.components.size() / value.columns), scalar});
    } else {
      type = value.vector ? registerType("", ir::VectorType{static_cast<ir::VectorSize>(value.components.size()), scalar})
                          : registerType("", scalar);
    }
  }
  const ir::TypeInner* found = typeInner(*type);
  if (!found) return base::Errorf("type handle {} out of range", *type);
  // A copy, because registerType is called below while parts of the shape are still in use.
  const ir::TypeInner shape = *found;
  auto bitsOf = [&](const AbstractValue& c, ir::ScalarType s) { return scalarBits(ConstScalar{value.kind, c, value.half}, s); };
  if (const auto* m = std::get_if<ir::MatrixType>(&shape)) {
    const size_t cols = static_cast<size_t>(m->Columns), rows = static_cast<size_t>(m->Rows);
    if (value.columns != cols || value.components.size() != cols * rows) {
      return base::Errorf("cannot initialize {} with a value of type {}", typeName(*type), shapeName(value));
    }
    const ir::TypeHandle colType = registerType("", ir::VectorType{m->Rows, m->Scalar});
    ConstantValue col{value.kind, {}, true, value.half};
    ir::CompositeValue comp;
    for (size_t c = 0; c < cols; ++c) {
      col.components.assign(value.components.begin() + static_cast<ptrdiff_t>(c * rows),
                            value.components.begin() + static_cast<ptrdiff_t>((c + 1) * rows));
      auto h = appendConstant(col, colType, "");
      // The columns are appended by calling this function on each one, so their handles, and those
      // of their scalars, come before that of the matrix.
      if (!h) return h.error();
      comp.Components.push_back(*h);
    }
    module->Constants.push_back(ir::Constant{std::string(name), *type, std::move(comp)});
    return ir::ConstantHandle(static_cast<uint32_t>(module->Constants.size() - 1));
  }
  if (value.columns) return base::Errorf("cannot initialize {} with a value of type {}", typeName(*type), shapeName(value));
  if (const auto* s = std::get_if<ir::ScalarType>(&shape); s && !value.vector) {
    auto bits = bitsOf(value.components[0], *s);
    if (!bits) return bits.error();
    module->Constants.push_back(ir::Constant{std::string(name), *type, *bits});
    return ir::ConstantHandle(static_cast<uint32_t>(module->Constants.size() - 1));
  }
  const auto* v = std::get_if<ir::VectorType>(&shape);
  // A scalar is not spread over a vector type here, and the lengths must agree exactly.
  if (!v || !value.vector || static_cast<size_t>(v->Size) != value.components.size()) {
    return base::Errorf("cannot initialize {} with a {} of {} component(s)", typeName(*type), value.vector ? "vector" : "scalar",
                        value.components.size());
  }
  const ir::TypeHandle scalarType = registerType("", v->Scalar);
  ir::CompositeValue comp;
  for (const AbstractValue& c : value.components) {
    auto bits = bitsOf(c, v->Scalar);
    if (!bits) return bits.error();
    // The scalars go in first and without a name; the vector is appended after them and carries
    // the name.
    module->Constants.push_back(ir::Constant{"", scalarType, *bits});
    comp.Components.push_back(ir::ConstantHandle(static_cast<uint32_t>(module->Constants.size() - 1)));
  }
  module->Constants.push_back(ir::Constant{std::string(name), *type, std::move(comp)});
  return ir::ConstantHandle(static_cast<uint32_t>(module->Constants.size() - 1));
}

// Judges by form and evaluates nothing, so a true answer does not promise that evaluation
// succeeds: 1 / 0 is constant in this sense. Calls are answered false, and so is nesting that is
// too deep.
bool Lowerer::isConstExpr(const Expr& expr, int depth) const {
  if (depth > kMaxLoweringDepth) return false;
  if (dynamic_cast<const Literal*>(&expr)) return true;
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) {
    if (auto it = locals.find(id->Name); it != locals.end()) return it->second.constant;
    return moduleConstants.contains(id->Name) || abstractConstants.contains(id->Name) ||
           abstractVectors.contains(id->Name);
  }
  if (const auto* u = dynamic_cast<const UnaryExpr*>(&expr)) {
    // Taking an address or reading through a pointer concerns memory, so neither counts as
    // constant even if the operand does.
    return u->Operand && u->Op != TokenKind::TokenAmpersand && u->Op != TokenKind::TokenStar &&
           isConstExpr(*u->Operand, depth + 1);
  }
  if (const auto* top = dynamic_cast<const BinaryExpr*>(&expr)) {
    const std::vector<const BinaryExpr*> links = chainLinks(*top);
    if (!links[0]->Left || !isConstExpr(*links[0]->Left, depth + 1)) return false;
    return std::all_of(links.begin(), links.end(), [&](const BinaryExpr* b) { return b->Right && isConstExpr(*b->Right, depth + 1); });
  }
  if (const auto* c = dynamic_cast<const ConstructExpr*>(&expr)) {
    return std::all_of(c->Args.begin(), c->Args.end(), [&](const ExprPtr& a) { return a && isConstExpr(*a, depth + 1); });
  }
  if (const auto* m = dynamic_cast<const MemberExpr*>(&expr)) return m->Expr && isConstExpr(*m->Expr, depth + 1);
  if (const auto* i = dynamic_cast<const IndexExpr*>(&expr)) {
    return i->Expr && i->Index && isConstExpr(*i->Expr, depth + 1) && isConstExpr(*i->Index, depth + 1);
  }
  return false;
}

std::optional<bool> Lowerer::constantBool(const Expr& expr) {
  // Evaluation errors are swallowed, so an empty answer covers both an expression that is no
  // constant and a constant that is no bool.
  auto v = evalScalar(*this, expr, 0);
  if (!v || v->kind != ir::ScalarKind::Bool) return std::nullopt;
  return v->v.i != 0;
}

base::Status Lowerer::checkConstantExpression(const Expr& expr) {
  // While unevaluated is above 0 the expression belongs to code whose value is not computed, so
  // its evaluation errors are not reported.
  if (unevaluated > 0) return base::Ok();
  auto v = evalScalar(*this, expr, 0);
  // Other errors just mean that the expression is not constant, which is allowed here; they are
  // dropped on purpose.
  if (!v && isEvaluationError(v.error())) return v.error();
  return base::Ok();
}

base::Result<std::pair<ir::ScalarKind, int64_t>> Lowerer::evalConstantIntExpr(const Expr& expr) {
  auto v = evalScalar(*this, expr, 0);
  if (!v) return v.error();
  // An abstract integer is reported as i32 but with its 64-bit value unchecked. Callers have to
  // test the range themselves, as evalAttributeU32 does.
  if (!v->kind && !v->v.isFloat) return std::pair{ir::ScalarKind::Sint, v->v.i};
  if (v->kind == ir::ScalarKind::Sint || v->kind == ir::ScalarKind::Uint) return std::pair{*v->kind, v->v.i};
  return base::Errorf("expected an integer constant, got {}", kindName(v->kind));
}

base::Result<uint32_t> Lowerer::evalAttributeU32(const Expr& expr, std::string_view attr) {
  auto v = evalConstantIntExpr(expr);
  if (!v) return base::Errorf("{}: {}", attr, v.error());
  if (v->second < 0 || v->second > std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("{}: value {} is out of range", attr, v->second);
  }
  // attr serves as the prefix of the messages and also selects the limit: the exact text "array
  // size" lifts the lower bound on attribute values, so callers must spell it this way.
  if (attr != "array size" && v->second > kMaxAttributeValue) {
    return base::Errorf("{}: value {} is above {}, the largest that WGSL allows", attr, v->second, kMaxAttributeValue);
  }
  return static_cast<uint32_t>(v->second);
}

// ---- composite constants ----

base::Status Lowerer::checkZeroSize(ir::TypeHandle type) const {
  // Estimates how many constants a zero value would need, before zeroConstant starts to append
  // them. Counts stop at 65537, which stands for too many.
  constexpr uint64_t kMaxComponents = 65536;
  auto count = [&](auto&& self, ir::TypeHandle t, int d) -> uint64_t {
    const ir::TypeInner* in = typeInner(t);
    // An unknown type or one nested too deeply is given a count over the limit, so that it is
    // refused.
    if (!in || d > kMaxLoweringDepth) return kMaxComponents + 1;
    if (const auto* a = std::get_if<ir::ArrayType>(in)) {
      uint64_t n = a->Size.Constant.value_or(1);
      // Because the inner count is capped at 65537, multiplying it by a 32-bit length cannot
      // overflow 64 bits. An array of 3855 scalars counts 1 + 3855 * 17 = 65536 and just passes;
      // one more element is refused.
      return std::min(kMaxComponents + 1, 1 + n * self(self, a->Base, d + 1));
    }
    if (const auto* st = std::get_if<ir::StructType>(in)) {
      uint64_t sum = 1;
      // Stop once over the limit: members that reuse one struct type would otherwise
      // make the walk double with every level of nesting.
      for (const auto& m : st->Members) {
        sum = std::min(kMaxComponents + 1, sum + self(self, m.Type, d + 1));
        if (sum > kMaxComponents) break;
      }
      return sum;
    }
    // The same 17 is charged for a bool as for a mat4x4, so small types are counted higher than
    // what they need.
    return 1 + 16;  // a scalar, vector or matrix
  };
  if (count(count, type, 0) > kMaxComponents) return base::Errorf("zero value of {} is too large", typeName(type));
  return base::Ok();
}

base::Result<ir::ConstantHandle> Lowerer::zeroConstant(ir::TypeHandle type) {
  if (auto st = checkZeroSize(type); !st) return st.error();
  const ir::TypeInner* found = typeInner(type);
  if (!found) return base::Errorf("type handle {} out of range", type);
  // A copy: registering a component type may move the arena.
  const ir::TypeInner shape = *found;
  const ir::TypeInner* inner = &shape;
  auto append = [&](ir::ConstantValue v) {
    module->Constants.push_back(ir::Constant{"", type, std::move(v)});
    return ir::ConstantHandle(static_cast<uint32_t>(module->Constants.size() - 1));
  };
  // The zero of each scalar kind has all bits clear, false and 0.0 included.
  if (const auto* s = std::get_if<ir::ScalarType>(inner)) return append(ir::ScalarValue{0, s->Kind});
  std::vector<ir::TypeHandle> parts;
  if (const auto* v = std::get_if<ir::VectorType>(inner)) {
    parts.assign(static_cast<size_t>(v->Size), registerType("", v->Scalar));
  } else if (const auto* m = std::get_if<ir::MatrixType>(inner)) {
    parts.assign(static_cast<size_t>(m->Columns), registerType("", ir::VectorType{m->Rows, m->Scalar}));
  } else if (const auto* a = std::get_if<ir::ArrayType>(inner); a && a->Size.Constant) {
    // An array without a constant size does not come in here and ends in the error below, as its
    // length is not known.
    parts.assign(*a->Size.Constant, a->Base);
  } else if (const auto* st = std::get_if<ir::StructType>(inner)) {
    for (const auto& mem : st->Members) parts.push_back(mem.Type);
  } else {
    return base::Errorf("cannot create zero value for {}", typeName(type));
  }
  ir::CompositeValue comp;
  for (ir::TypeHandle p : parts) {
    // The guard is made anew for each part and released with it, so it measures how deep the types
    // are nested and not how many parts there are.
    Nest nest(*this);
    if (nest.tooDeep()) return nestingError();
    auto c = zeroConstant(p);
    if (!c) return c;
    comp.Components.push_back(*c);
  }
  // The composite is appended last, after its parts, and has no name; buildConstant names it if it
  // stands for a declaration.
  return append(std::move(comp));
}

// Builds expr as a module constant of exactly this type and returns its handle, which may be that
// of an existing constant. Vectors that are abstract, names, and scalars are settled first;
// constructors are then built argument by argument, calling this function again for elements with
// the type that the element must have.
base::Result<ir::ConstantHandle> Lowerer::buildConstant(const Expr& expr, ir::TypeHandle type, std::string_view name) {
  Nest nest(*this);
  if (nest.tooDeep()) return nestingError();
  const ir::TypeInner* found = typeInner(type);
  if (!found) return base::Errorf("type handle {} out of range", type);
  // A copy: registering the types of components may move the arena.
  const ir::TypeInner shape = *found;
  const ir::TypeInner* inner = &shape;
  auto append = [&](ir::ConstantValue v) {
    module->Constants.push_back(ir::Constant{std::string(name), type, std::move(v)});
    return ir::ConstantHandle(static_cast<uint32_t>(module->Constants.size() - 1));
  };
  auto appendScalar = [&](const AbstractValue& value, ir::ScalarType scalar, ir::TypeHandle scalarType,
                          ir::CompositeValue& to) -> base::Status {
    // The values passed here are abstract, so scalarBits converts each straight to the component
    // type, rounding once and failing if it does not fit.
    auto bits = scalarBits(ConstScalar{std::nullopt, value}, scalar);
    if (!bits) return bits.error();
    module->Constants.push_back(ir::Constant{"", scalarType, *bits});
    to.Components.push_back(ir::ConstantHandle(static_cast<uint32_t>(module->Constants.size() - 1)));
    return base::Ok();
  };
  // Handled before the names and constructors below, so that vec2(1, 2) can fill a vec2<f32> from
  // its exact numbers.
  if (const auto* v = std::get_if<ir::VectorType>(inner); v && isAbstractVector(expr)) {
    auto values = evalAbstractVector(expr);
    if (!values) return values.error();
    if (values->size() != static_cast<size_t>(v->Size)) {
      return base::Errorf("cannot initialize {} with a vector of {} components", typeName(type), values->size());
    }
    const ir::TypeHandle scalarType = registerType("", v->Scalar);
    ir::CompositeValue comp;
    for (const AbstractValue& x : *values) {
      if (auto st = appendScalar(x, v->Scalar, scalarType, comp); !st) return st.error();
    }
    return append(std::move(comp));
  }
  if (const auto* id = dynamic_cast<const Ident*>(&expr); id && !locals.contains(id->Name)) {
    // A typed constant is reused by its handle and not copied. Abstract ones are passed over,
    // because their recorded type may differ from the one wanted here.
    if (auto it = moduleConstants.find(id->Name); it != moduleConstants.end() && !abstractConstants.contains(id->Name) &&
                                                   !abstractVectors.contains(id->Name)) {
      const ir::Constant& c = module->Constants[it->second.Index()];
      if (c.Type != type) return base::Errorf("'{}' is {}, not {}", id->Name, typeName(c.Type), typeName(type));
      return it->second;
    }
  }
  if (const auto* s = std::get_if<ir::ScalarType>(inner)) {
    auto v = evalScalar(*this, expr, 0);
    if (!v) return v.error();
    auto bits = scalarBits(*v, *s);
    if (!bits) return bits.error();
    return append(*bits);
  }

  // A composite: the expression must construct this type.
  const std::vector<ExprPtr>* args = nullptr;
  std::optional<ir::TypeHandle> written;
  if (const auto* c = dynamic_cast<const ConstructExpr*>(&expr)) {
    args = &c->Args;
    if (c->Type) {
      auto t = resolveType(*c->Type);
      // A constructor without a full type, such as vec3(1.0, x), may fail to resolve. That is no
      // error: written stays empty, and the wanted type is used without the comparison below.
      if (t) written = *t;
    }
  } else if (const auto* call = dynamic_cast<const CallExpr*>(&expr); call && call->Func) {
    args = &call->Args;
    NamedType n;
    n.Name = call->Func->Name;
    auto t = resolveNamedType(n);
    // A name that is no type is a function call. lowerConstant answers this error by evaluating
    // the initialiser as a value.
    if (!t) return base::Errorf("'{}' is not a constant expression", call->Func->Name);
    written = *t;
  }
  if (!args) {
    // A part of a constant (a[1], s.b), or a value computed from constants.
    auto part = constantPart(expr, 0);
    if (!part) return part.error();
    if (*part) {
      const ir::Constant& c = module->Constants[(*part)->Index()];
      if (c.Type != type) return base::Errorf("cannot initialize {} with a value of type {}", typeName(type), typeName(c.Type));
      // A part made for no name takes this one.
      if (c.Name.empty()) module->Constants[(*part)->Index()].Name = std::string(name);
      return **part;
    }
    // Swizzles, components and arithmetic on vectors end here. They are computed as values and
    // then stored, with appendConstant checking the shape against type.
    auto v = evalConstant(expr);
    if (v) return appendConstant(*v, type, name);
    if (isEvaluationError(v.error()) || base::Is(v.error(), ErrIndexOutOfBounds)) return v.error();
    return base::Errorf("initializer of {} is not a constant expression", typeName(type));
  }
  if (written && *written != type) return base::Errorf("cannot initialize {} with {}", typeName(type), typeName(*written));
  for (const auto& a : *args) {
    if (!a) return base::NewError("missing argument");
  }
  if (args->empty()) {
    auto z = zeroConstant(type);
    // zeroConstant leaves its result unnamed, so the name is set afterwards, by index.
    if (z) module->Constants[z->Index()].Name = std::string(name);
    return z;
  }

  ir::CompositeValue comp;
  auto element = [&](const Expr& e, ir::TypeHandle t) -> base::Status {
    auto c = buildConstant(e, t, "");
    if (!c) return c.error();
    comp.Components.push_back(*c);
    return base::Ok();
  };
  if (const auto* v = std::get_if<ir::VectorType>(inner)) {
    const size_t n = static_cast<size_t>(v->Size);
    ir::TypeHandle scalarType = registerType("", v->Scalar);
    for (const auto& a : *args) {
      // A nested vector contributes its components.
      if (isAbstractVector(*a)) {
        auto values = evalAbstractVector(*a);
        if (!values) return values.error();
        for (const AbstractValue& x : *values) {
          if (auto st = appendScalar(x, v->Scalar, scalarType, comp); !st) return st.error();
        }
        continue;
      }
      // Most arguments are scalars, so that is tried first. The error is kept in sv and returned
      // if the argument turns out to be no nested vector either.
      auto sv = evalScalar(*this, *a, 0);
      if (sv) {
        auto bits = scalarBits(*sv, v->Scalar);
        if (!bits) return bits.error();
        module->Constants.push_back(ir::Constant{"", scalarType, *bits});
        comp.Components.push_back(ir::ConstantHandle(static_cast<uint32_t>(module->Constants.size() - 1)));
        continue;
      }
      const auto* c = dynamic_cast<const ConstructExpr*>(a.get());
      const auto* named = c ? dynamic_cast<const NamedType*>(c->Type.get()) : nullptr;
      if (!named || named->Name.size() != 4 || !named->Name.starts_with("vec")) return sv.error();
      // The nested vector takes the component type of the outer one when it writes none, so
      // vec4<f32>(vec2(x, y), 0, 1) has f32 throughout.
      auto sub = inferConstructorTypeFromScalar(*named, v->Scalar);
      if (!sub) return sub.error();
      auto h = buildConstant(*a, *sub, "");
      if (!h) return h.error();
      // The handles of the nested vector's scalars are used directly, which keeps the composite
      // flat: its components are scalars and not vectors.
      const auto& parts = std::get<ir::CompositeValue>(module->Constants[h->Index()].Value).Components;
      comp.Components.insert(comp.Components.end(), parts.begin(), parts.end());
    }
    // A single scalar is spread by naming the same handle n times, so vec3<f32>(2.0) refers to one
    // constant three times.
    if (comp.Components.size() == 1) comp.Components.assign(n, comp.Components[0]);
    if (comp.Components.size() != n) return base::Errorf("{} needs {} components, got {}", typeName(type), n, comp.Components.size());
    return append(std::move(comp));
  }
  if (const auto* m = std::get_if<ir::MatrixType>(inner)) {
    const size_t cols = static_cast<size_t>(m->Columns), rows = static_cast<size_t>(m->Rows);
    ir::TypeHandle colType = registerType("", ir::VectorType{m->Rows, m->Scalar});
    // The number of arguments decides the form. With at least two rows the two counts cannot be
    // equal, so a mat2x2 takes either 2 columns or 4 scalars.
    if (args->size() == cols) {
      for (const auto& a : *args) {
        if (auto s = element(*a, colType); !s) return s.error();
      }
    } else if (args->size() == cols * rows) {
      ir::TypeHandle scalarType = registerType("", m->Scalar);
      for (size_t c = 0; c < cols; ++c) {
        ir::CompositeValue col;
        for (size_t r = 0; r < rows; ++r) {
          // Scalars are written column by column, so argument c * rows + r is row r of column c:
          // in a mat2x3 the fourth argument starts the second column.
          auto h = buildConstant(*(*args)[c * rows + r], scalarType, "");
          if (!h) return h.error();
          col.Components.push_back(*h);
        }
        module->Constants.push_back(ir::Constant{"", colType, std::move(col)});
        comp.Components.push_back(ir::ConstantHandle(static_cast<uint32_t>(module->Constants.size() - 1)));
      }
    } else {
      return base::Errorf("{} takes {} columns or {} scalars, got {} arguments", typeName(type), cols, cols * rows, args->size());
    }
    return append(std::move(comp));
  }
  if (const auto* a = std::get_if<ir::ArrayType>(inner); a && a->Size.Constant) {
    // An array takes exactly as many arguments as it has elements; nothing is filled up with zeros
    // unless the list is empty, which was handled above.
    if (args->size() != *a->Size.Constant) return base::Errorf("{} takes {} elements, got {}", typeName(type), *a->Size.Constant, args->size());
    for (const auto& e : *args) {
      if (auto s = element(*e, a->Base); !s) return s.error();
    }
    return append(std::move(comp));
  }
  if (const auto* st = std::get_if<ir::StructType>(inner)) {
    if (args->size() != st->Members.size()) return base::Errorf("{} has {} members, got {} arguments", typeName(type), st->Members.size(), args->size());
    std::vector<ir::TypeHandle> memberTypes;
    for (const auto& mem : st->Members) memberTypes.push_back(mem.Type);
    for (size_t i = 0; i < args->size(); ++i) {
      if (auto s = element(*(*args)[i], memberTypes[i]); !s) return s.error();
    }
    return append(std::move(comp));
  }
  return base::Errorf("cannot make a constant of type {}", typeName(type));
}

// Finds the type of an initialiser that was declared without one. Some failures here are expected,
// for built-in calls and vector arithmetic among them: lowerConstant then evaluates the
// initialiser and takes the type from its value.
base::Result<ir::TypeHandle> Lowerer::inferGlobalVarType(const Expr& init) {
  if (isAbstract(init)) {
    auto v = evalAbstract(init);
    if (!v) return v.error();
    // Handles 0 to 3 are taken to be f32, i32, u32 and bool here and below, so the module must
    // register these types first and in this order.
    return v->isFloat ? ir::TypeHandle(0) : ir::TypeHandle(1);
  }
  if (dynamic_cast<const Literal*>(&init) || dynamic_cast<const UnaryExpr*>(&init) || dynamic_cast<const BinaryExpr*>(&init)) {
    auto v = evalScalar(*this, init, 0);
    if (!v) return v.error();
    switch (*v->kind) {
      case ir::ScalarKind::Float: return ir::TypeHandle(0);
      case ir::ScalarKind::Sint: return ir::TypeHandle(1);
      case ir::ScalarKind::Uint: return ir::TypeHandle(2);
      case ir::ScalarKind::Bool: return ir::TypeHandle(3);
    }
  }
  if (const auto* id = dynamic_cast<const Ident*>(&init)) {
    if (auto it = moduleConstants.find(id->Name); it != moduleConstants.end()) return module->Constants[it->second.Index()].Type;
    return base::Errorf("'{}' is not a constant", id->Name);
  }
  if (const auto* c = dynamic_cast<const ConstructExpr*>(&init)) {
    if (!c->Type) return base::NewError("unsupported type: <nil>");
    auto t = resolveType(*c->Type);
    // A type that resolves by itself needs no inference; the rest is for names without parameters,
    // such as vec3 or array.
    if (t) return t;
    const auto* named = dynamic_cast<const NamedType*>(c->Type.get());
    if (!named || !named->TypeParams.empty()) return t;
    // vec3(1.0, 2.0, 3.0): the scalar of the first argument.
    ir::ScalarType scalar{ir::ScalarKind::Float, 4};
    ir::TypeHandle first(0);
    if (!c->Args.empty() && c->Args[0]) {
      // The first argument may be a constructor itself, so its type is found by the same function
      // and hintFor then gives the scalar inside it.
      auto ft = inferGlobalVarType(*c->Args[0]);
      if (!ft) return ft;
      first = *ft;
      auto s = hintFor(*ft);
      if (!s) return base::Errorf("cannot infer scalar from {}", typeName(*ft));
      scalar = *s;
    }
    if (named->Name == "array") {
      if (c->Args.empty()) return base::NewError("cannot infer array type without arguments");
      Layout l = layoutOf(first);
      // Rounds the element size up to its alignment. A vec3<f32> has size 12 and alignment 16, so
      // (12 + 15) / 16 * 16 gives a stride of 16.
      uint64_t stride = (l.size + l.align - 1) / l.align * l.align;
      const ir::TypeHandle h = registerType("", ir::ArrayType{first, ir::ArraySize{static_cast<uint32_t>(c->Args.size())},
                                                              static_cast<uint32_t>(stride)});
      if (auto s = checkTypeDepth(h); !s) return s.error();
      return h;
    }
    return inferConstructorTypeFromScalar(*named, scalar);
  }
  if (const auto* call = dynamic_cast<const CallExpr*>(&init); call && call->Func) {
    NamedType n;
    n.Name = call->Func->Name;
    auto t = resolveNamedType(n);
    if (!t) return base::Errorf("unsupported call type: {}", call->Func->Name);
    return t;
  }
  if (const auto* ix = dynamic_cast<const IndexExpr*>(&init); ix && abstractArrayArgs(*this, ix->Expr.get())) {
    // Naming i32 or f32 here would lose the abstract type. The error sends lowerConstant to
    // evalConstant, which returns the element as an abstract value.
    return base::NewError("an element of an array of abstract numbers takes its type from where it is used");
  }
  if (dynamic_cast<const IndexExpr*>(&init) || dynamic_cast<const MemberExpr*>(&init)) {
    // An element or member of a constant: its type.
    auto part = constantPart(init, 0);
    if (!part) return part.error();
    if (*part) return module->Constants[(*part)->Index()].Type;
  }
  return base::NewError("initializer is not a constant expression");
}

// Records a module constant under its name. Abstract initialisers keep their exact value in one of
// the abstract maps and get a typed copy if possible; others are built with their declared or
// inferred type, and if that fails they are evaluated as values. The initialisers may use
// constants recorded before this one.
base::Status Lowerer::lowerConstant(const ConstDecl& decl) {
  if (!decl.Init) return base::Errorf("module constant '{}' must have initializer", decl.Name);
  // Clears what an earlier lowering left under this name, because lookups that find an abstract
  // entry prefer it to the typed constant.
  abstractConstants.erase(decl.Name);
  abstractVectors.erase(decl.Name);
  abstractMatrices.erase(decl.Name);
  // A plain pointer into the declaration, read later by abstractArrayArgs, so the declaration has
  // to outlive the entry.
  constantInits[decl.Name] = decl.Init.get();
  if (!decl.Type && isAbstractVector(*decl.Init)) {
    // Kept exact like an abstract number, and recorded as vecN<i32> or vecN<f32>.
    auto v = evalAbstractVector(*decl.Init);
    if (!v) return base::Errorf("module constant '{}': {}", decl.Name, v.error());
    moduleConstants.erase(decl.Name);
    const bool anyFloat = std::any_of(v->begin(), v->end(), [](const AbstractValue& x) { return x.isFloat; });
    const ir::ScalarType scalar{anyFloat ? ir::ScalarKind::Float : ir::ScalarKind::Sint, 4};
    const ir::TypeHandle t = registerType("", ir::VectorType{static_cast<ir::VectorSize>(v->size()), scalar});
    auto c = buildConstant(*decl.Init, t, decl.Name);
    abstractVectors[decl.Name] = std::move(*v);
    // Failing to build the typed copy is no error, as uses can still work from the exact value.
    // The old entry was erased above, so the name does not lead to a stale constant.
    if (c) moduleConstants[decl.Name] = *c;
    return base::Ok();
  }
  if (!decl.Type && isAbstract(*decl.Init)) {
    // An abstract constant keeps its exact value; each use takes the type of its
    // context. It is also recorded as i32 or f32 when it fits.
    auto v = evalAbstract(*decl.Init);
    if (!v) return base::Errorf("module constant '{}': {}", decl.Name, v.error());
    // Stored before the typed copy is attempted, so a number too large for i32 is still usable
    // where its context has room for it.
    abstractConstants[decl.Name] = *v;
    moduleConstants.erase(decl.Name);
    if (auto lit = concretize(*v, std::nullopt)) {
      ir::TypeHandle t = v->isFloat ? ir::TypeHandle(0) : ir::TypeHandle(1);
      auto c = buildConstant(*decl.Init, t, decl.Name);
      if (c) moduleConstants[decl.Name] = *c;
    }
    return base::Ok();
  }
  std::optional<ir::TypeHandle> declared;
  if (decl.Type) {
    auto t = resolveType(*decl.Type);
    if (!t) return base::Errorf("constant {}: {}", decl.Name, t.error());
    declared = *t;
  }
  auto c = [&]() -> base::Result<ir::ConstantHandle> {
    // A declared type wins and the initialiser has to fit it; inference runs just for declarations
    // without one.
    auto t = declared ? base::Result<ir::TypeHandle>(*declared) : inferGlobalVarType(*decl.Init);
    if (!t) return base::Errorf("constant {}: {}", decl.Name, t.error());
    auto built = buildConstant(*decl.Init, *t, decl.Name);
    if (!built) return base::Errorf("module constant '{}': {}", decl.Name, built.error());
    return built;
  }();
  // An initialiser such as vec2f(1, 2) * 2.0 fails the first way because it is neither a scalar
  // nor a constructor. Errors about the value itself skip this second attempt, since it would meet
  // them again.
  if (!c && !isEvaluationError(c.error()) && !base::Is(c.error(), ErrIndexOutOfBounds)) {
    // Built-in calls and vector and matrix arithmetic: evaluated as values first.
    auto v = evalConstant(*decl.Init);
    if (v && !declared && !v->kind) {
      // Abstract, as a literal would be: each use takes its context's type.
      if (v->columns) {
        abstractMatrices[decl.Name] = *v;
      } else if (v->vector) {
        abstractVectors[decl.Name] = v->components;
      } else {
        abstractConstants[decl.Name] = v->components[0];
      }
      moduleConstants.erase(decl.Name);
      // The typed copy uses the default types, f32 or i32, and as with the other abstract forms it
      // is left out without an error if the value does not fit.
      if (auto made = appendConstant(*v, std::nullopt, decl.Name)) moduleConstants[decl.Name] = *made;
      return base::Ok();
    }
    if (v) {
      // With no declared type, appendConstant registers the type that the value itself has.
      c = appendConstant(*v, declared, decl.Name);
      if (!c) return base::Errorf("module constant '{}': {}", decl.Name, c.error());
    } else if (const auto* call = dynamic_cast<const CallExpr*>(decl.Init.get());
               isEvaluationError(v.error()) || base::Is(v.error(), ErrNotConstEvaluated) ||
               base::Is(v.error(), ErrIndexOutOfBounds) || base::Is(v.error(), ErrF16NotEnabled) ||
               dynamic_cast<const BinaryExpr*>(decl.Init.get()) || dynamic_cast<const UnaryExpr*>(decl.Init.get()) ||
               accessBase(*decl.Init) ||
               (call && call->Func && (LookupMathFunction(call->Func->Name) || call->Func->Name == "select"))) {
      // A built-in's or operator's own complaint says more than that the call is no type.
      return base::Errorf("module constant '{}': {}", decl.Name, v.error());
    }
  }
  if (!c) return c.error();
  // A reused constant keeps its own name; the new name still resolves to it.
  moduleConstants[decl.Name] = *c;
  return base::Ok();
}

}  // namespace qelm::wgsl
