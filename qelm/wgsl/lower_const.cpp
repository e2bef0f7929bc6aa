// Compile-time values: module-scope constants, initialisers of var<private>, local
// `let` and `const`, and the integer constants of attributes, array sizes and switch
// cases.
//
// Scalars are evaluated exactly (64-bit integers, doubles) and converted once to the
// type they fill; a value that does not fit is an error. Composite constants are
// appended components first, so a composite's components always have smaller handles.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "qelm/wgsl/lowerer.h"
#include "qelm/wgsl/tables.h"

namespace qelm::wgsl {
namespace {

// A scalar constant: kind absent for an abstract number; booleans hold 0 or 1 in i.
struct ConstScalar {
  std::optional<ir::ScalarKind> kind;
  AbstractValue v;
};

std::string_view kindName(std::optional<ir::ScalarKind> k) {
  if (!k) return "abstract number";
  switch (*k) {
    case ir::ScalarKind::Sint: return "i32";
    case ir::ScalarKind::Uint: return "u32";
    case ir::ScalarKind::Float: return "f32";
    case ir::ScalarKind::Bool: return "bool";
  }
  return "?";
}

uint64_t floatBits(double d) {
  float f = static_cast<float>(d);
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

double bitsFloat(uint64_t bits) {
  uint32_t b = static_cast<uint32_t>(bits);
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

}  // namespace

// Evaluates a scalar constant expression.
static base::Result<ConstScalar> evalScalar(Lowerer& l, const Expr& expr, int depth);

namespace {

// An explicit conversion (u32(x)) saturates a float to the target's range, as the back
// ends do at run time; elsewhere a value that does not fit is an error.
base::Result<ConstScalar> convertScalar(const ConstScalar& c, ir::ScalarKind to, bool conversion = false) {
  if (c.kind == to) return c;
  ConstScalar out{to, {}};
  const bool fromFloat = c.kind ? *c.kind == ir::ScalarKind::Float : c.v.isFloat;
  const double x = fromFloat ? c.v.f : static_cast<double>(c.v.i);
  switch (to) {
    case ir::ScalarKind::Bool:
      out.v.i = x != 0 ? 1 : 0;
      return out;
    case ir::ScalarKind::Float:
      out.v.isFloat = true;
      out.v.f = static_cast<float>(x);
      if (std::isinf(out.v.f) && !std::isinf(x)) return base::Errorf("value {} does not fit in f32", x);
      return out;
    case ir::ScalarKind::Sint:
    case ir::ScalarKind::Uint: {
      double t = std::trunc(x);
      double lo = to == ir::ScalarKind::Sint ? -2147483648.0 : 0.0;
      double hi = to == ir::ScalarKind::Sint ? 2147483647.0 : 4294967295.0;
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
    const auto r = floats ? cmp(x.v.isFloat ? x.v.f : static_cast<double>(x.v.i), y.v.isFloat ? y.v.f : static_cast<double>(y.v.i))
                          : cmp(x.v.i, y.v.i);
    if (r) return ConstScalar{ir::ScalarKind::Bool, {false, *r, 0}};
    auto v = foldAbstract(op, x.v, y.v);
    if (!v) return v.error();
    return ConstScalar{std::nullopt, *v};
  }
  // An abstract operand takes the other operand's type; a shift amount is u32.
  if ((op == TokenKind::TokenLessLess || op == TokenKind::TokenGreaterGreater) && x.kind && !y.kind) {
    auto c = convertScalar(y, ir::ScalarKind::Uint);
    if (!c || y.v.isFloat) return base::NewError("shift amount must be u32 in constant expression");
    y = *c;
  } else if (!x.kind && y.kind) {
    auto c = convertScalar(x, *y.kind);
    if (!c || (x.v.isFloat && *y.kind != ir::ScalarKind::Float)) return base::NewError("mismatched types in constant expression");
    x = *c;
  } else if (x.kind && !y.kind) {
    auto c = convertScalar(y, *x.kind);
    if (!c || (y.v.isFloat && *x.kind != ir::ScalarKind::Float)) return base::NewError("mismatched types in constant expression");
    y = *c;
  }
  const bool shift = op == TokenKind::TokenLessLess || op == TokenKind::TokenGreaterGreater;
  // A shift amount is u32 whatever the shifted type.
  if (shift ? y.kind != ir::ScalarKind::Uint : x.kind != y.kind) {
    return base::Errorf("mismatched types {} and {} in constant expression", kindName(x.kind), kindName(y.kind));
  }
  const ir::ScalarKind k = *x.kind;
  if (k == ir::ScalarKind::Bool) {
    bool a = x.v.i != 0, c = y.v.i != 0;
    if (op == TokenKind::TokenAmpAmp) return ConstScalar{k, {false, a && c, 0}};
    if (op == TokenKind::TokenPipePipe) return ConstScalar{k, {false, a || c, 0}};
    if (auto r = cmp(a, c); r && (op == TokenKind::TokenEqualEqual || op == TokenKind::TokenBangEqual)) {
      return ConstScalar{k, {false, *r, 0}};
    }
    return base::Errorf("unsupported operator {} on bool in constant expression", op);
  }
  if (k == ir::ScalarKind::Float) {
    if (auto r = cmp(x.v.f, y.v.f)) return ConstScalar{ir::ScalarKind::Bool, {false, *r, 0}};
    AbstractValue av{true, 0, x.v.f}, bv{true, 0, y.v.f};
    double r;
    switch (op) {
      case TokenKind::TokenPlus: r = av.f + bv.f; break;
      case TokenKind::TokenMinus: r = av.f - bv.f; break;
      case TokenKind::TokenStar: r = av.f * bv.f; break;
      case TokenKind::TokenSlash:
        if (bv.f == 0) return ErrDivisionByZero;
        r = av.f / bv.f;
        break;
      default: return base::Errorf("unsupported operator {} on f32 in constant expression", op);
    }
    return convertScalar(ConstScalar{std::nullopt, {true, 0, r}}, ir::ScalarKind::Float);
  }
  if (auto r = cmp(x.v.i, y.v.i)) return ConstScalar{ir::ScalarKind::Bool, {false, *r, 0}};
  const int64_t a = x.v.i, c = y.v.i;
  // 32-bit values fold exactly in 64 bits; the result must fit the 32-bit type.
  if (k == ir::ScalarKind::Sint && a == std::numeric_limits<int32_t>::min() && c == -1 &&
      (op == TokenKind::TokenSlash || op == TokenKind::TokenPercent)) {
    return ErrIntegerOverflow;
  }
  auto folded = foldIntegers(op, a, c, 31);
  if (!folded) return folded.error();
  const int64_t r = *folded;
  const bool fits = k == ir::ScalarKind::Sint ? (r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max())
                                              : (r >= 0 && r <= std::numeric_limits<uint32_t>::max());
  if (!fits) return base::Errorf("{} ({} does not fit in {})", ErrIntegerOverflow, r, kindName(k));
  return ConstScalar{k, {false, r, 0}};
}

}  // namespace

static base::Result<ConstScalar> evalScalar(Lowerer& l, const Expr& expr, int depth) {
  if (depth > kMaxLoweringDepth) return Lowerer::nestingError();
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
    // The evaluator's floats are f32s.
    if (lit->Kind == TokenKind::TokenFloatLiteral && lit->Value.ends_with('h')) {
      return base::Errorf("f16 literal {} in a constant expression is not supported", lit->Value);
    }
    // A suffixed literal: lower it as an expression would, into a scratch function.
    ir::Function saved = std::exchange(l.currentFunc, ir::Function{});
    uint32_t savedIdx = std::exchange(l.currentExprIdx, 0);
    auto h = l.lowerLiteral(*lit, std::nullopt);
    ir::Function scratch = std::exchange(l.currentFunc, std::move(saved));
    l.currentExprIdx = savedIdx;
    if (!h) return h.error();
    const auto& value = std::get<ir::Literal>(scratch.Expressions[h->Index()].Kind).Value;
    if (const auto* u = std::get_if<ir::LiteralU32>(&value)) return ConstScalar{ir::ScalarKind::Uint, {false, u->Value, 0}};
    if (const auto* i = std::get_if<ir::LiteralI32>(&value)) return ConstScalar{ir::ScalarKind::Sint, {false, i->Value, 0}};
    if (const auto* f = std::get_if<ir::LiteralF32>(&value)) return ConstScalar{ir::ScalarKind::Float, {true, 0, f->Value}};
    return base::NewError("unsupported literal in constant expression");
  }
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) {
    if (auto it = l.locals.find(id->Name); it != l.locals.end()) {
      const auto& exprs = l.currentFunc.Expressions;
      if (it->second.constant && it->second.handle.Index() < exprs.size()) {
        if (const auto* lit = std::get_if<ir::Literal>(&exprs[it->second.handle.Index()].Kind)) {
          if (const auto* i = std::get_if<ir::LiteralI32>(&lit->Value)) return ConstScalar{ir::ScalarKind::Sint, {false, i->Value, 0}};
          if (const auto* u = std::get_if<ir::LiteralU32>(&lit->Value)) return ConstScalar{ir::ScalarKind::Uint, {false, u->Value, 0}};
          if (const auto* f = std::get_if<ir::LiteralF32>(&lit->Value)) return ConstScalar{ir::ScalarKind::Float, {true, 0, f->Value}};
          if (const auto* b = std::get_if<ir::LiteralBool>(&lit->Value)) return ConstScalar{ir::ScalarKind::Bool, {false, b->Value, 0}};
        }
      }
      return base::Errorf("'{}' is not a constant", id->Name);
    }
    auto it = l.moduleConstants.find(id->Name);
    if (it == l.moduleConstants.end()) return base::Errorf("'{}' is not a known constant", id->Name);
    const ir::Constant& c = l.module->Constants[it->second.Index()];
    const auto* sv = std::get_if<ir::ScalarValue>(&c.Value);
    if (!sv) return base::Errorf("'{}' is not a scalar constant", id->Name);
    switch (sv->Kind) {
      case ir::ScalarKind::Sint: return ConstScalar{sv->Kind, {false, static_cast<int32_t>(sv->Bits), 0}};
      case ir::ScalarKind::Uint: return ConstScalar{sv->Kind, {false, static_cast<int64_t>(sv->Bits & 0xFFFFFFFFu), 0}};
      case ir::ScalarKind::Float: return ConstScalar{sv->Kind, {true, 0, bitsFloat(sv->Bits)}};
      case ir::ScalarKind::Bool: return ConstScalar{sv->Kind, {false, sv->Bits ? 1 : 0, 0}};
    }
  }
  if (const auto* u = dynamic_cast<const UnaryExpr*>(&expr)) {
    if (!u->Operand) return base::NewError("missing operand");
    if (isLeastI32(*u)) return ConstScalar{ir::ScalarKind::Sint, {false, std::numeric_limits<int32_t>::min(), 0}};
    auto v = evalScalar(l, *u->Operand, depth + 1);
    if (!v) return v;
    if (u->Op == TokenKind::TokenBang && v->kind == ir::ScalarKind::Bool) return ConstScalar{v->kind, {false, !v->v.i, 0}};
    if (u->Op == TokenKind::TokenMinus && v->kind == ir::ScalarKind::Float) return ConstScalar{v->kind, {true, 0, -v->v.f}};
    if (u->Op == TokenKind::TokenMinus && v->kind == ir::ScalarKind::Sint) {
      if (v->v.i == std::numeric_limits<int32_t>::min()) return ErrIntegerOverflow;
      return ConstScalar{v->kind, {false, -v->v.i, 0}};
    }
    if (u->Op == TokenKind::TokenTilde && v->kind == ir::ScalarKind::Sint) return ConstScalar{v->kind, {false, ~v->v.i, 0}};
    if (u->Op == TokenKind::TokenTilde && v->kind == ir::ScalarKind::Uint) {
      return ConstScalar{v->kind, {false, static_cast<int64_t>(~static_cast<uint32_t>(v->v.i)), 0}};
    }
    return base::Errorf("unsupported unary operator {} on {} in constant expression", u->Op, kindName(v->kind));
  }
  if (const auto* top = dynamic_cast<const BinaryExpr*>(&expr)) {
    // A chain is evaluated link by link, innermost first.
    const std::vector<const BinaryExpr*> links = chainLinks(*top);
    if (!links[0]->Left) return base::NewError("missing operand");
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
        if (!y && !isEvaluationError(y.error())) return y;
        if (y) {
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
    if (const auto* n = dynamic_cast<const NamedType*>(c->Type.get()); n && n->TypeParams.empty()) name = n->Name;
    args = &c->Args;
  } else if (const auto* call = dynamic_cast<const CallExpr*>(&expr); call && call->Func) {
    name = call->Func->Name;
    args = &call->Args;
  }
  std::optional<ir::ScalarKind> to;
  if (name == "i32") to = ir::ScalarKind::Sint;
  if (name == "u32") to = ir::ScalarKind::Uint;
  if (name == "f32") to = ir::ScalarKind::Float;
  if (name == "bool") to = ir::ScalarKind::Bool;
  if (to && args) {
    if (args->size() > 1 || (args->size() == 1 && !(*args)[0])) return base::Errorf("{}() takes at most one argument", name);
    if (args->empty()) return ConstScalar{to, {*to == ir::ScalarKind::Float, 0, 0}};
    auto v = evalScalar(l, *(*args)[0], depth + 1);
    if (!v) return v;
    return convertScalar(*v, *to, true);
  }
  return base::NewError("not a constant expression");
}

namespace {

base::Result<ir::ScalarValue> scalarBits(const ConstScalar& c, ir::ScalarType target) {
  if (c.kind && *c.kind != target.Kind) {
    return base::Errorf("cannot use a {} value as {}", kindName(c.kind), kindName(target.Kind));
  }
  ConstScalar v = c;
  if (!c.kind) {
    if (c.v.isFloat && target.Kind != ir::ScalarKind::Float) {
      return base::Errorf("cannot convert floating-point value {} to {}", c.v.f, kindName(target.Kind));
    }
    if (target.Kind == ir::ScalarKind::Bool) return base::NewError("cannot convert a number to bool");
    auto conv = convertScalar(c, target.Kind);
    if (!conv) return conv.error();
    v = *conv;
  }
  switch (target.Kind) {
    case ir::ScalarKind::Float:
      if (target.Width == 2) {
        // A half constant holds its 16-bit pattern.
        const auto half = roundToF16(v.v.f);
        if (!half) return base::Errorf("value {} does not fit in f16", v.v.f);
        return ir::ScalarValue{f16Bits(*half), target.Kind};
      }
      return ir::ScalarValue{floatBits(v.v.f), target.Kind};
    case ir::ScalarKind::Sint: return ir::ScalarValue{static_cast<uint64_t>(v.v.i), target.Kind};
    case ir::ScalarKind::Uint: return ir::ScalarValue{static_cast<uint64_t>(v.v.i), target.Kind};
    case ir::ScalarKind::Bool: return ir::ScalarValue{v.v.i ? 1u : 0u, target.Kind};
  }
  return ir::ScalarValue{};
}

}  // namespace

bool Lowerer::isConstExpr(const Expr& expr, int depth) const {
  if (depth > kMaxLoweringDepth) return false;
  if (dynamic_cast<const Literal*>(&expr)) return true;
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) {
    if (auto it = locals.find(id->Name); it != locals.end()) return it->second.constant;
    return moduleConstants.contains(id->Name) || abstractConstants.contains(id->Name) ||
           abstractVectors.contains(id->Name);
  }
  if (const auto* u = dynamic_cast<const UnaryExpr*>(&expr)) {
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
  auto v = evalScalar(*this, expr, 0);
  if (!v || v->kind != ir::ScalarKind::Bool) return std::nullopt;
  return v->v.i != 0;
}

base::Status Lowerer::checkConstantExpression(const Expr& expr) {
  if (unevaluated > 0) return base::Ok();
  auto v = evalScalar(*this, expr, 0);
  if (!v && isEvaluationError(v.error())) return v.error();
  return base::Ok();
}

base::Result<std::pair<ir::ScalarKind, int64_t>> Lowerer::evalConstantIntExpr(const Expr& expr) {
  auto v = evalScalar(*this, expr, 0);
  if (!v) return v.error();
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
  if (attr != "array size" && v->second > kMaxAttributeValue) {
    return base::Errorf("{}: value {} is above {}, the largest that WGSL allows", attr, v->second, kMaxAttributeValue);
  }
  return static_cast<uint32_t>(v->second);
}

// ---- composite constants ----

base::Status Lowerer::checkZeroSize(ir::TypeHandle type) const {
  constexpr uint64_t kMaxComponents = 65536;
  auto count = [&](auto&& self, ir::TypeHandle t, int d) -> uint64_t {
    const ir::TypeInner* in = typeInner(t);
    if (!in || d > kMaxLoweringDepth) return kMaxComponents + 1;
    if (const auto* a = std::get_if<ir::ArrayType>(in)) {
      uint64_t n = a->Size.Constant.value_or(1);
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
  if (const auto* s = std::get_if<ir::ScalarType>(inner)) return append(ir::ScalarValue{0, s->Kind});
  std::vector<ir::TypeHandle> parts;
  if (const auto* v = std::get_if<ir::VectorType>(inner)) {
    parts.assign(static_cast<size_t>(v->Size), registerType("", v->Scalar));
  } else if (const auto* m = std::get_if<ir::MatrixType>(inner)) {
    parts.assign(static_cast<size_t>(m->Columns), registerType("", ir::VectorType{m->Rows, m->Scalar}));
  } else if (const auto* a = std::get_if<ir::ArrayType>(inner); a && a->Size.Constant) {
    parts.assign(*a->Size.Constant, a->Base);
  } else if (const auto* st = std::get_if<ir::StructType>(inner)) {
    for (const auto& mem : st->Members) parts.push_back(mem.Type);
  } else {
    return base::Errorf("cannot create zero value for {}", typeName(type));
  }
  ir::CompositeValue comp;
  for (ir::TypeHandle p : parts) {
    Nest nest(*this);
    if (nest.tooDeep()) return nestingError();
    auto c = zeroConstant(p);
    if (!c) return c;
    comp.Components.push_back(*c);
  }
  return append(std::move(comp));
}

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
    auto bits = scalarBits(ConstScalar{std::nullopt, value}, scalar);
    if (!bits) return bits.error();
    module->Constants.push_back(ir::Constant{"", scalarType, *bits});
    to.Components.push_back(ir::ConstantHandle(static_cast<uint32_t>(module->Constants.size() - 1)));
    return base::Ok();
  };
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
      if (t) written = *t;
    }
  } else if (const auto* call = dynamic_cast<const CallExpr*>(&expr); call && call->Func) {
    args = &call->Args;
    NamedType n;
    n.Name = call->Func->Name;
    auto t = resolveNamedType(n);
    if (!t) return base::Errorf("'{}' is not a constant expression", call->Func->Name);
    written = *t;
  }
  if (!args) return base::Errorf("initializer of {} is not a constant expression", typeName(type));
  if (written && *written != type) return base::Errorf("cannot initialize {} with {}", typeName(type), typeName(*written));
  for (const auto& a : *args) {
    if (!a) return base::NewError("missing argument");
  }
  if (args->empty()) {
    auto z = zeroConstant(type);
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
      auto sub = inferConstructorTypeFromScalar(*named, v->Scalar);
      if (!sub) return sub.error();
      auto h = buildConstant(*a, *sub, "");
      if (!h) return h.error();
      const auto& parts = std::get<ir::CompositeValue>(module->Constants[h->Index()].Value).Components;
      comp.Components.insert(comp.Components.end(), parts.begin(), parts.end());
    }
    if (comp.Components.size() == 1) comp.Components.assign(n, comp.Components[0]);
    if (comp.Components.size() != n) return base::Errorf("{} needs {} components, got {}", typeName(type), n, comp.Components.size());
    return append(std::move(comp));
  }
  if (const auto* m = std::get_if<ir::MatrixType>(inner)) {
    const size_t cols = static_cast<size_t>(m->Columns), rows = static_cast<size_t>(m->Rows);
    ir::TypeHandle colType = registerType("", ir::VectorType{m->Rows, m->Scalar});
    if (args->size() == cols) {
      for (const auto& a : *args) {
        if (auto s = element(*a, colType); !s) return s.error();
      }
    } else if (args->size() == cols * rows) {
      ir::TypeHandle scalarType = registerType("", m->Scalar);
      for (size_t c = 0; c < cols; ++c) {
        ir::CompositeValue col;
        for (size_t r = 0; r < rows; ++r) {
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

base::Result<ir::TypeHandle> Lowerer::inferGlobalVarType(const Expr& init) {
  if (isAbstract(init)) {
    auto v = evalAbstract(init);
    if (!v) return v.error();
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
    if (t) return t;
    const auto* named = dynamic_cast<const NamedType*>(c->Type.get());
    if (!named || !named->TypeParams.empty()) return t;
    // vec3(1.0, 2.0, 3.0): the scalar of the first argument.
    ir::ScalarType scalar{ir::ScalarKind::Float, 4};
    ir::TypeHandle first(0);
    if (!c->Args.empty() && c->Args[0]) {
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
  return base::NewError("initializer is not a constant expression");
}

base::Status Lowerer::lowerConstant(const ConstDecl& decl) {
  if (!decl.Init) return base::Errorf("module constant '{}' must have initializer", decl.Name);
  abstractConstants.erase(decl.Name);
  abstractVectors.erase(decl.Name);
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
    if (c) moduleConstants[decl.Name] = *c;
    return base::Ok();
  }
  if (!decl.Type && isAbstract(*decl.Init)) {
    // An abstract constant keeps its exact value; each use takes the type of its
    // context. It is also recorded as i32 or f32 when it fits.
    auto v = evalAbstract(*decl.Init);
    if (!v) return base::Errorf("module constant '{}': {}", decl.Name, v.error());
    abstractConstants[decl.Name] = *v;
    moduleConstants.erase(decl.Name);
    if (auto lit = concretize(*v, std::nullopt)) {
      ir::TypeHandle t = v->isFloat ? ir::TypeHandle(0) : ir::TypeHandle(1);
      auto c = buildConstant(*decl.Init, t, decl.Name);
      if (c) moduleConstants[decl.Name] = *c;
    }
    return base::Ok();
  }
  ir::TypeHandle type;
  if (decl.Type) {
    auto t = resolveType(*decl.Type);
    if (!t) return base::Errorf("constant {}: {}", decl.Name, t.error());
    type = *t;
  } else {
    auto t = inferGlobalVarType(*decl.Init);
    if (!t) return base::Errorf("constant {}: {}", decl.Name, t.error());
    type = *t;
  }
  auto c = buildConstant(*decl.Init, type, decl.Name);
  if (!c) return base::Errorf("module constant '{}': {}", decl.Name, c.error());
  // A reused constant keeps its own name; the new name still resolves to it.
  moduleConstants[decl.Name] = *c;
  return base::Ok();
}

}  // namespace qelm::wgsl
