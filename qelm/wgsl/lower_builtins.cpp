// Calls of built-in functions: barriers, atomics, math, select, derivatives, the
// relational functions and arrayLength; textures are in lower_texture.cpp.
//
// Arguments of a built-in that share one type (min(x, 1)) give abstract arguments the
// type of the concrete ones; positions with a fixed type (the u32 offset and count of
// extractBits) give it to theirs.
#include <array>

#include "base/text.h"

#include <fmt/format.h>

#include "qelm/ir/resolve.h"
#include "qelm/wgsl/lowerer.h"
#include "qelm/wgsl/tables.h"

namespace qelm::wgsl {
namespace {

// Names that lowerBuiltinCall passes on to lowerTextureCall, compared one by one after its other
// lookups have failed. A name that is in neither this list nor those lookups makes
// lowerBuiltinCall return nullopt.
constexpr std::array<std::string_view, 15> kTextureBuiltins = {
    "textureSample", "textureSampleBias", "textureSampleLevel", "textureSampleGrad", "textureSampleCompare",
    "textureSampleCompareLevel", "textureSampleBaseClampToEdge", "textureGather", "textureGatherCompare",
    "textureLoad", "textureStore", "textureDimensions", "textureNumLevels", "textureNumLayers", "textureNumSamples"};

// Serves both as the test for an atomic name and as the map to its IR operation. lowerBuiltinCall
// uses it as the test; lowerAtomicCall then dereferences the result unchecked, so it may only be
// called with a name accepted here.
std::optional<ir::AtomicFunction> atomicFunction(std::string_view name) {
  if (name == "atomicAdd") return ir::AtomicAdd{};
  if (name == "atomicSub") return ir::AtomicSubtract{};
  if (name == "atomicAnd") return ir::AtomicAnd{};
  if (name == "atomicOr") return ir::AtomicInclusiveOr{};
  if (name == "atomicXor") return ir::AtomicExclusiveOr{};
  if (name == "atomicMin") return ir::AtomicMin{};
  if (name == "atomicMax") return ir::AtomicMax{};
  // Both names start as an exchange without a compare value. For atomicCompareExchangeWeak,
  // lowerAtomicCall replaces it with one holding the compare operand, once that operand has a
  // handle.
  if (name == "atomicExchange" || name == "atomicCompareExchangeWeak") return ir::AtomicExchange{};
  if (name == "atomicLoad") return ir::AtomicLoad{};
  if (name == "atomicStore") return ir::AtomicStore{};
  return std::nullopt;
}

// Splits a derivative name into its axis and its precision: a name without a suffix gives C::None,
// so dpdx is {X, None} and dpdxFine is {X, Fine}. An empty result tells lowerBuiltinCall to try
// the next group of names.
std::optional<std::pair<ir::DerivativeAxis, ir::DerivativeControl>> derivativeFunction(std::string_view name) {
  using A = ir::DerivativeAxis;
  using C = ir::DerivativeControl;
  if (name == "dpdx") return std::pair{A::X, C::None};
  if (name == "dpdy") return std::pair{A::Y, C::None};
  if (name == "fwidth") return std::pair{A::Width, C::None};
  if (name == "dpdxFine") return std::pair{A::X, C::Fine};
  if (name == "dpdyFine") return std::pair{A::Y, C::Fine};
  if (name == "fwidthFine") return std::pair{A::Width, C::Fine};
  if (name == "dpdxCoarse") return std::pair{A::X, C::Coarse};
  if (name == "dpdyCoarse") return std::pair{A::Y, C::Coarse};
  if (name == "fwidthCoarse") return std::pair{A::Width, C::Coarse};
  return std::nullopt;
}

std::optional<ir::RelationalFunction> relationalFunction(std::string_view name) {
  if (name == "all") return ir::RelationalFunction::All;
  if (name == "any") return ir::RelationalFunction::Any;
  if (name == "isnan") return ir::RelationalFunction::IsNan;
  if (name == "isinf") return ir::RelationalFunction::IsInf;
  return std::nullopt;
}

// How a math function's arguments are typed: how many it takes, which positions share
// one scalar type (the others have a fixed type), and whether that type may be an
// integer.
struct MathShape {
  // The default of one argument, with no fixed type and float as the fallback, is what functions
  // not listed in mathShape get.
  size_t arity = 1;
  // Read by lowerSharedArgs only when no concrete argument has settled the shared type; it then
  // decides whether all-integer abstract arguments become i32 or f32.
  bool integers = false;                // the shared type may be i32 or u32
  // An empty entry means the position takes part in the shared type. A filled one is used as the
  // hint for that argument and keeps it out of the comparison with the others.
  std::array<ScalarHint, 4> fixed{};    // a fixed scalar type at this position
};

// The arity set here is enforced by lowerBuiltinCall before any argument is lowered, and it also
// bounds which of the IR node's argument slots get filled. A new function with more than one
// argument needs a case here, or its calls are rejected by the arity check.
MathShape mathShape(ir::MathFunction f) {
  using M = ir::MathFunction;
  MathShape s;
  switch (f) {
    case M::Min: case M::Max: s.arity = 2; s.integers = true; break;
    case M::Clamp: s.arity = 3; s.integers = true; break;
    case M::Abs: case M::Sign: case M::CountTrailingZeros: case M::CountLeadingZeros: case M::CountOneBits:
    case M::ReverseBits: case M::FirstTrailingBit: case M::FirstLeadingBit:
      s.integers = true;
      break;
    case M::Dot: s.arity = 2; s.integers = true; break;
    case M::Atan2: case M::Pow: case M::Outer: case M::Cross: case M::Distance: case M::Reflect: case M::Step:
      s.arity = 2;
      break;
    // The exponent is i32 while the first argument stays floating point, so ldexp(x, 2) must not
    // pull the 2 into the type of x.
    case M::Ldexp: s.arity = 2; s.fixed[1] = kI32; break;
    // Both positions are fixed, so the shared type plays no part for these two.
    case M::Dot4I8Packed: case M::Dot4U8Packed: s.arity = 2; s.fixed = {kU32, kU32}; break;
    case M::FaceForward: case M::Fma: case M::Mix: case M::SmoothStep: s.arity = 3; break;
    case M::Refract: s.arity = 3; s.fixed[2] = kF32; break;
    // The offset and count are u32 whatever the type of the first argument. With an i32 x,
    // extractBits(x, 4, 8) gives 4 and 8 the type u32, and x alone determines the shared type.
    case M::ExtractBits: s.arity = 3; s.integers = true; s.fixed[1] = kU32; s.fixed[2] = kU32; break;
    case M::InsertBits: s.arity = 4; s.integers = true; s.fixed[2] = kU32; s.fixed[3] = kU32; break;
    case M::Pack4x8snorm: case M::Pack4x8unorm: case M::Pack2x16snorm: case M::Pack2x16unorm: case M::Pack2x16float:
      s.fixed[0] = kF32;
      break;
    case M::Pack4xI8: case M::Pack4xI8Clamp: s.fixed[0] = kI32; break;
    case M::Pack4xU8: case M::Pack4xU8Clamp: case M::Unpack4x8snorm: case M::Unpack4x8unorm:
    case M::Unpack2x16snorm: case M::Unpack2x16unorm: case M::Unpack2x16float: case M::Unpack4xI8: case M::Unpack4xU8:
      s.fixed[0] = kU32;
      break;
    default: break;
  }
  return s;
}

}  // namespace

// Lowers the arguments in two passes and returns their handles in source order, even though the
// expressions may be created in another order. For max(1, x) with a u32 x, the first pass skips 1
// and lowers x, which sets the shared type to u32; the second lowers 1 as u32 and stores it at
// index 0.
base::Result<std::vector<ir::ExpressionHandle>> Lowerer::lowerSharedArgs(const std::vector<ExprPtr>& args,
                                                                        ir::Block& target,
                                                                        const std::array<ScalarHint, 4>& fixed,
                                                                        bool integers) {
  // Concrete arguments go first, in source order, so abstract ones can take their type;
  // abstract arguments emit no statements, so the order of effects is unchanged.
  std::vector<ir::ExpressionHandle> out(args.size());
  // Marks the positions filled by the first pass, so that the second lowers just the abstract
  // arguments and no argument is lowered twice.
  std::vector<bool> done(args.size(), false);
  ScalarHint shared;
  bool anyFloat = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i]) return base::NewError("missing argument");
    // Positions past the end of the fixed array count as shared.
    const ScalarHint fix = i < fixed.size() ? fixed[i] : std::nullopt;
    if (!fix) {
      auto f = contextFloat(*args[i]);
      if (!f) return f.error();
      // contextFloat has three outcomes: an error, an empty value for a concrete argument, or a
      // bool for an abstract one that says whether it is a float. Abstract arguments are put off
      // until the shared type is known.
      if (*f) {
        anyFloat |= **f;
        continue;
      }
    }
    auto h = lowerExpression(*args[i], target, fix);
    if (!h) return h.error();
    out[i] = *h;
    done[i] = true;
    if (!fix) {
      ScalarHint s = hintForExpr(*h);
      // Only scalar types are compared here, not vector sizes, so mix with two vec3<f32> and an
      // f32 factor passes. An argument without a scalar hint neither sets the shared type nor
      // conflicts with it.
      if (shared && s && *s != *shared) return base::NewError("arguments must have the same scalar type");
      if (!shared) shared = s;
    }
  }
  // Reached without a shared type when no shared position gave one, as when all of them are
  // abstract. With integers set, min(1, 2) becomes i32 and min(1, 2.5) becomes f32; pow(2, 3)
  // becomes f32 because integers is false for it.
  if (!shared) shared = (anyFloat || !integers) ? kF32 : kI32;
  for (size_t i = 0; i < args.size(); ++i) {
    if (done[i]) continue;
    auto h = lowerExpression(*args[i], target, shared);
    if (!h) return h.error();
    out[i] = *h;
  }
  return out;
}

// Tries each group of built-ins by name and returns nullopt when none matches, which is different
// from an error: an error means the name was recognised but the call is invalid. e.Func must not
// be null. Most groups add expressions to the current function, while barriers and atomics also
// append statements to target.
std::optional<base::Result<ir::ExpressionHandle>> Lowerer::lowerBuiltinCall(const CallExpr& e, ir::Block& target) {
  const std::string& name = e.Func->Name;
  std::optional<ir::BarrierFlags> barrier;
  if (name == "storageBarrier") barrier = ir::BarrierFlags::Storage;
  if (name == "workgroupBarrier") barrier = ir::BarrierFlags::WorkGroup;
  if (name == "textureBarrier") barrier = ir::BarrierFlags::Texture;
  if (barrier) {
    if (!e.Args.empty()) return base::Errorf("{} takes no arguments, got {}", name, e.Args.size());
    // A barrier is accepted only where the caller has set allowVoidCall, because the handle 0
    // returned below is a placeholder and not the value of the call.
    if (!allowVoidCall) return base::Errorf("{} does not return a value", name);
    target.push_back({ir::StmtBarrier{*barrier}});
    return ir::ExpressionHandle(0);
  }
  if (atomicFunction(name)) return lowerAtomicCall(name, e, target);
  if (name == "select") {
    if (e.Args.size() != 3) return base::Errorf("select() requires exactly 3 arguments, got {}", e.Args.size());
    std::array<ScalarHint, 4> fixed{};
    // The condition is bool and must stay out of the shared type, otherwise select(1.0, 2.0, c)
    // would fail on differing scalar types.
    fixed[2] = ir::ScalarType{ir::ScalarKind::Bool, 1};
    auto args = lowerSharedArgs(e.Args, target, fixed, true);
    if (!args) return base::Errorf("select: {}", args.error());
    // WGSL puts the value for false first and the condition last, while the IR node takes the
    // condition, the value for true and the value for false. Hence select(a, b, c) becomes {c, b,
    // a}.
    return addExpression(ir::ExprSelect{(*args)[2], (*args)[1], (*args)[0]});
  }
  if (auto d = derivativeFunction(name)) {
    if (e.Args.size() != 1) return base::Errorf("derivative function requires exactly 1 argument, got {}", e.Args.size());
    auto arg = lowerExpression(*e.Args[0], target, kF32);
    if (!arg) return arg;
    return addExpression(ir::ExprDerivative{d->first, d->second, *arg});
  }
  if (auto r = relationalFunction(name)) {
    if (e.Args.size() != 1) return base::Errorf("relational function requires exactly 1 argument, got {}", e.Args.size());
    const bool numeric = *r == ir::RelationalFunction::IsNan || *r == ir::RelationalFunction::IsInf;
    // isnan and isinf give an abstract argument the type f32; all and any work on booleans and so
    // pass no hint.
    auto arg = lowerExpression(*e.Args[0], target, numeric ? ScalarHint(kF32) : std::nullopt);
    if (!arg) return arg;
    return addExpression(ir::ExprRelational{*r, *arg});
  }
  if (name == "arrayLength") {
    if (e.Args.size() != 1) return base::Errorf("arrayLength requires exactly 1 argument, got {}", e.Args.size());
    auto arg = lowerExpression(*e.Args[0], target);
    if (!arg) return arg;
    auto inner = exprInner(*arg);
    const auto* arr = inner ? std::get_if<ir::ArrayType>(&*inner) : nullptr;
    // A size with a constant is known at compile time, so only an array whose size has none is
    // accepted.
    if (!arr || arr->Size.Constant) return base::NewError("arrayLength needs a runtime-sized array");
    return addExpression(ir::ExprArrayLength{*arg});
  }
  if (auto fun = LookupMathFunction(name)) {
    MathShape shape = mathShape(*fun);
    if (e.Args.empty()) return base::NewError("math function requires at least one argument");
    // Extra arguments would otherwise be dropped unread.
    if (e.Args.size() != shape.arity) {
      return base::Errorf("{} takes {} argument(s), got {}", name, shape.arity, e.Args.size());
    }
    auto args = lowerSharedArgs(e.Args, target, shape.fixed, shape.integers);
    if (!args) return base::Errorf("{}: {}", name, args.error());
    ir::ExprMath m{*fun, (*args)[0], std::nullopt, std::nullopt, std::nullopt};
    // The IR node has one required argument and three optional slots; slots beyond the arity stay
    // empty.
    if (args->size() > 1) m.Arg1 = (*args)[1];
    if (args->size() > 2) m.Arg2 = (*args)[2];
    if (args->size() > 3) m.Arg3 = (*args)[3];
    return addExpression(m);
  }
  for (std::string_view b : kTextureBuiltins) {
    if (b == name) return lowerTextureCall(e, target);
  }
  return std::nullopt;
}

// Handles modf(x).fract, modf(x).whole, frexp(x).fract and frexp(x).exp directly from the member
// access, so no result structure is ever built and only the requested part is computed. It returns
// nullopt for any other expression, including a call to a function of the module that is itself
// named modf or frexp.
std::optional<base::Result<ir::ExpressionHandle>> Lowerer::tryLowerBuiltinResultMember(const MemberExpr& e,
                                                                                      ir::Block& target) {
  const auto* call = dynamic_cast<const CallExpr*>(e.Expr.get());
  if (!call || !call->Func || functions.contains(call->Func->Name)) return std::nullopt;
  const std::string& name = call->Func->Name;
  if (name != "modf" && name != "frexp") return std::nullopt;
  if (call->Args.size() != 1 || !call->Args[0]) return base::Errorf("{} takes 1 argument(s), got {}", name, call->Args.size());
  const bool modf = name == "modf";
  if (modf ? (e.Member != "fract" && e.Member != "whole") : (e.Member != "fract" && e.Member != "exp")) {
    return base::Errorf("{} result has no member {}", name, base::Quote(e.Member));
  }
  auto x = lowerExpression(*call->Args[0], target, kF32);
  if (!x) return x;
  if (!modf && e.Member == "exp") return lowerFrexpExponent(*x);
  // The IR's Frexp yields the fraction alone; the exponent comes from lowerFrexpExponent.
  if (!modf) return addExpression(ir::ExprMath{ir::MathFunction::Frexp, *x, std::nullopt, std::nullopt, std::nullopt});
  // Truncation rounds toward zero, so both parts keep the sign of x: for -1.25 the whole part is
  // -1 and the fraction is -1.25 - (-1) = -0.25. The handle of x is reused, so its argument is
  // lowered once.
  ir::ExpressionHandle whole = addExpression(ir::ExprMath{ir::MathFunction::Trunc, *x, std::nullopt, std::nullopt, std::nullopt});
  if (e.Member == "whole") return whole;
  return addExpression(ir::ExprBinary{ir::BinaryOperator::Subtract, *x, whole});
}

// Builds the normal, subnormal and zero results as plain expressions and picks one with two
// selects, which works per component for vectors. For 8.0 the bits are 0x41000000, the biased
// exponent is 130 and the result is 4, since 8 = 0.5 * 2^4.
base::Result<ir::ExpressionHandle> Lowerer::lowerFrexpExponent(ir::ExpressionHandle x) {
  // The exponent e of x = fract * 2^e with |fract| in [0.5, 1), read from the bits of
  // the f32: biased - 126 for normal numbers, msb(mantissa) - 148 for subnormal ones and
  // 0 for zero. The IR has no instruction for it.
  auto inner = exprInner(x);
  const auto* vec = inner ? std::get_if<ir::VectorType>(&*inner) : nullptr;
  const auto* scalar = inner ? std::get_if<ir::ScalarType>(&*inner) : nullptr;
  if (!(vec ? vec->Scalar == kF32 : scalar && *scalar == kF32)) {
    return base::NewError("frexp(...).exp needs an f32 or a vector of f32");
  }
  using Op = ir::BinaryOperator;
  // Constants have to match the shape of x: for a scalar this is the literal itself, for a vector
  // the literal repeated in every component.
  auto splat = [&](ir::LiteralValue v) {
    ir::ExpressionHandle h = addExpression(ir::Literal{v});
    return vec ? addExpression(ir::ExprSplat{vec->Size, h}) : h;
  };
  auto binary = [&](Op op, ir::ExpressionHandle a, ir::ExpressionHandle b) {
    return addExpression(ir::ExprBinary{op, a, b});
  };
  auto toI32 = [&](ir::ExpressionHandle h) {
    return addExpression(ir::ExprAs{h, ir::ScalarKind::Sint, uint8_t{4}});
  };
  // One statement per expression keeps the handles in a fixed order.
  const ir::ExpressionHandle bits = addExpression(ir::ExprAs{x, ir::ScalarKind::Uint, std::nullopt});
  const ir::ExpressionHandle shifted = binary(Op::ShiftRight, bits, splat(ir::LiteralU32{23}));
  // After the shift the sign is still present at bit 8, and the mask removes it. For -8.0 the
  // shift gives 0x182 and the mask leaves 0x82, the same 130 as for 8.0.
  const ir::ExpressionHandle biased = binary(Op::And, shifted, splat(ir::LiteralU32{0xFF}));
  // The conversion has to precede the subtraction because exponents can be negative: 0.25 has the
  // biased exponent 125 and yields -1, which would wrap around in u32.
  const ir::ExpressionHandle biasedI32 = toI32(biased);
  const ir::ExpressionHandle normal = binary(Op::Subtract, biasedI32, splat(ir::LiteralI32{126}));
  const ir::ExpressionHandle mantissa = binary(Op::And, bits, splat(ir::LiteralU32{0x7FFFFF}));
  const ir::ExpressionHandle msb = addExpression(
      ir::ExprMath{ir::MathFunction::FirstLeadingBit, mantissa, std::nullopt, std::nullopt, std::nullopt});
  const ir::ExpressionHandle msbI32 = toI32(msb);
  // A subnormal value is mantissa * 2^-149. The smallest one has mantissa 1, so its highest set
  // bit is 0 and the result is -148, matching 0.5 * 2^-148.
  const ir::ExpressionHandle subnormal = binary(Op::Subtract, msbI32, splat(ir::LiteralI32{148}));
  const ir::ExpressionHandle zero = splat(ir::LiteralI32{0});
  const ir::ExpressionHandle noMantissa = binary(Op::Equal, mantissa, splat(ir::LiteralU32{0}));
  // With a zero mantissa there is no leading bit and the subnormal formula has no meaningful
  // result, so this select replaces it with 0.
  const ir::ExpressionHandle small = addExpression(ir::ExprSelect{noMantissa, zero, subnormal});
  const ir::ExpressionHandle noExponent = binary(Op::Equal, biased, splat(ir::LiteralU32{0}));
  return addExpression(ir::ExprSelect{noExponent, small, normal});
}

// Checks the argument count and the pointer first, then lowers the operands with the atomic's
// scalar type, and finally emits one StmtAtomic. Operations other than a store return a separate
// ExprAtomicResult expression that the statement refers to.
base::Result<ir::ExpressionHandle> Lowerer::lowerAtomicCall(std::string_view name, const CallExpr& e, ir::Block& target) {
  ir::AtomicFunction fun = *atomicFunction(name);
  const bool load = std::holds_alternative<ir::AtomicLoad>(fun);
  const bool store = std::holds_alternative<ir::AtomicStore>(fun);
  const bool compare = name == "atomicCompareExchangeWeak";
  // The pointer counts as an argument: a load has just that, compare-exchange adds the compare
  // value and the replacement, and the others add one value.
  const size_t want = load ? 1 : compare ? 3 : 2;
  if (e.Args.size() < want) {
    if (load) return base::NewError("atomicLoad requires 1 argument");
    if (store) return base::NewError("atomicStore requires 2 arguments");
    if (compare) return base::NewError("atomicCompareExchangeWeak requires 3 arguments");
    return base::NewError("atomic function requires at least 2 arguments");
  }
  if (e.Args.size() > want) return base::Errorf("{} takes {} argument(s), got {}", name, want, e.Args.size());
  if (store && !allowVoidCall) return base::Errorf("{} does not return a value", name);
  for (const auto& a : e.Args) {
    if (!a) return base::NewError("missing argument");
  }
  auto pointer = lowerExpression(*e.Args[0], target);
  if (!pointer) return pointer;
  auto inner = exprInner(*pointer);
  const auto* atomic = inner ? std::get_if<ir::AtomicType>(&*inner) : nullptr;
  if (!atomic) return base::Errorf("{} needs a pointer to an atomic", name);
  const ir::ScalarType scalar = atomic->Scalar;
  // Operands after the pointer: the compare value and the replacement, or the value.
  std::vector<ir::ExpressionHandle> operands;
  for (size_t i = 1; i < e.Args.size(); ++i) {
    auto v = lowerExpression(*e.Args[i], target, scalar);
    if (!v) return v;
    // The hint passed above types an abstract operand, while this check catches a concrete one of
    // another type, such as an i32 added to an atomic<u32>. Numbering starts at 1 with the
    // pointer, so the first operand is reported as argument 2.
    if (auto st = checkType(*v, registerType("", scalar), fmt::format("argument {} of {}", i + 1, name)); !st) {
      return st.error();
    }
    operands.push_back(*v);
  }
  if (compare) fun = ir::AtomicExchange{operands[0]};
  // The statement needs a value even for a load, which has none, so the pointer fills the field.
  // For compare-exchange the last operand is the replacement; the compare value travels inside
  // fun.
  const ir::ExpressionHandle value = load ? *pointer : operands.back();
  std::optional<ir::ExpressionHandle> result;
  if (!store) result = addExpression(ir::ExprAtomicResult{});
  ir::StmtAtomic stmt{*pointer, fun, value, result};
  target.push_back({stmt});
  // A store has no result to type, so it ends here with the same placeholder handle as a barrier;
  // allowVoidCall was checked above.
  if (!result) return ir::ExpressionHandle(0);
  // The result's type is the atomic's scalar type, found through this statement; the
  // function's Body collects atomic statements while the real body is being built.
  currentFunc.Body.push_back({stmt});
  auto t = ir::ResolveExpressionType(*module, currentFunc, *result);
  if (t) currentFunc.ExpressionTypes[result->Index()] = *t;
  if (!compare) return *result;
  // The IR's compare-exchange yields the old value; the exchange happened exactly when
  // that value equals the compare value, which gives WGSL's result structure.
  const ir::ExpressionHandle exchanged =
      addExpression(ir::ExprBinary{ir::BinaryOperator::Equal, *result, operands[0]});
  const ir::TypeHandle boolType = registerType("", ir::ScalarType{ir::ScalarKind::Bool, 1});
  // The structure is requested by a name chosen from the scalar's signedness, so signed and
  // unsigned atomics get different types. The old value takes bytes 0 to 3 and the flag starts at
  // offset 4, giving a size of 8.
  const ir::TypeHandle resultType = registry.GetOrCreate(
      scalar.Kind == ir::ScalarKind::Sint ? "AtomicCompareExchangeResultI32" : "AtomicCompareExchangeResultU32",
      ir::StructType{{{"old_value", registerType("", scalar), std::nullopt, 0},
                      {"exchanged", boolType, std::nullopt, 4}},
                     8});
  return addExpression(ir::ExprCompose{resultType, {*result, exchanged}});
}

}  // namespace qelm::wgsl
