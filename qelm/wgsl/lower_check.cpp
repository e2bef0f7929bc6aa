// WGSL's type rules for operators, indexing, built-in functions and built-in values,
// checked on each expression as it is appended: what the back ends receive is well
// typed, so neither of them has to guess at an operand it cannot translate.
#include <fmt/format.h>

#include "qelm/ir/resolve.h"
#include "qelm/wgsl/lowerer.h"

namespace qelm::wgsl {

namespace {

using ir::ScalarKind;

// A value's shape: a scalar, vector or matrix; anything else has Kind None.
struct Shape {
  // None means the type is known but is no scalar, vector or matrix, such as a struct or a
  // texture. That differs from the empty optional that operandError uses for a type that is not
  // known at all: None is still tested and can be refused.
  enum Kind { None, Scalar, Vector, Matrix } kind = None;
  ir::ScalarType scalar{};
  // Stays 1 for a scalar, which lets a scalar's size be compared directly with that of another
  // scalar.
  uint32_t size = 1;  // vector components
  uint32_t columns = 0, rows = 0;

  // Counts matrices in, while integer(), floating() and boolean() below accept scalars and vectors
  // only. A check that must refuse a matrix can therefore use floating() alone, but one based on
  // numeric() has to look at kind as well.
  bool numeric() const { return kind != None && scalar.Kind != ScalarKind::Bool; }
  bool integer() const {
    return (kind == Scalar || kind == Vector) && (scalar.Kind == ScalarKind::Sint || scalar.Kind == ScalarKind::Uint);
  }
  bool floating() const { return (kind == Scalar || kind == Vector) && scalar.Kind == ScalarKind::Float; }
  bool boolean() const { return (kind == Scalar || kind == Vector) && scalar.Kind == ScalarKind::Bool; }
  // Compares each field whatever the kind. This works because shapeOf leaves the fields that a
  // kind does not use at their defaults, so two scalars always agree on size, columns and rows.
  // Two None shapes also compare equal, so callers have to rule out None themselves.
  bool sameAs(const Shape& o) const {
    return kind == o.kind && scalar == o.scalar && size == o.size && columns == o.columns && rows == o.rows;
  }
};

// A type that matches none of the three branches returns with kind None and default fields.
// Pointers are not looked through here: the shape describes exactly the type passed in.
Shape shapeOf(const ir::TypeInner& t) {
  Shape s;
  if (const auto* sc = std::get_if<ir::ScalarType>(&t)) {
    s.kind = Shape::Scalar;
    s.scalar = *sc;
  } else if (const auto* v = std::get_if<ir::VectorType>(&t)) {
    s.kind = Shape::Vector;
    s.scalar = v->Scalar;
    s.size = static_cast<uint32_t>(v->Size);
  } else if (const auto* m = std::get_if<ir::MatrixType>(&t)) {
    s.kind = Shape::Matrix;
    s.scalar = m->Scalar;
    s.columns = static_cast<uint32_t>(m->Columns);
    s.rows = static_cast<uint32_t>(m->Rows);
  }
  return s;
}

std::string_view unaryName(ir::UnaryOperator op) {
  switch (op) {
    case ir::UnaryOperator::Negate: return "-";
    case ir::UnaryOperator::LogicalNot: return "!";
    default: return "~";
  }
}

std::string_view binaryName(ir::BinaryOperator op) {
  // Indexed by the operator's numeric value, so the entries must stay in the order of
  // ir::BinaryOperator. A value past the end prints as "?" and does not read outside the table.
  static constexpr std::string_view kNames[] = {"+",  "-", "*",  "/", "%", "==", "!=", "<",  "<=",
                                                ">",  ">=", "&", "^", "|", "&&", "||", "<<", ">>"};
  auto i = static_cast<size_t>(op);
  return i < std::size(kNames) ? kNames[i] : "?";
}

// Functions whose first argument must be a float scalar or vector. Only that argument is tested
// against this list; the others are tied to it by mathSameTypeArgs or by the checks for single
// functions in operandError. Dot is left out because it also takes integer vectors.
bool mathFloatOnly(ir::MathFunction f) {
  using M = ir::MathFunction;
  switch (f) {
    case M::Saturate: case M::Cos: case M::Cosh: case M::Sin: case M::Sinh: case M::Tan: case M::Tanh:
    case M::Acos: case M::Asin: case M::Atan: case M::Atan2: case M::Asinh: case M::Acosh: case M::Atanh:
    case M::Radians: case M::Degrees: case M::Ceil: case M::Floor: case M::Round: case M::Fract:
    case M::Trunc: case M::Exp: case M::Exp2: case M::Log: case M::Log2: case M::Pow: case M::Distance:
    case M::Length: case M::Normalize: case M::FaceForward: case M::Reflect: case M::Refract: case M::Fma:
    case M::Mix: case M::Step: case M::SmoothStep: case M::Sqrt: case M::InverseSqrt: case M::Cross:
    case M::QuantizeF16: case M::Modf: case M::Frexp: case M::Ldexp:
      return true;
    default:
      return false;
  }
}

// The counterpart of mathFloatOnly for integers, signed or unsigned. A function in neither list,
// such as Abs or Min, gets its first argument checked further down in operandError.
bool mathIntegerOnly(ir::MathFunction f) {
  using M = ir::MathFunction;
  switch (f) {
    case M::CountTrailingZeros: case M::CountLeadingZeros: case M::CountOneBits: case M::ReverseBits:
    case M::ExtractBits: case M::InsertBits: case M::FirstTrailingBit: case M::FirstLeadingBit:
      return true;
    default:
      return false;
  }
}

// How many leading arguments must share the first argument's type.
int mathSameTypeArgs(ir::MathFunction f) {
  using M = ir::MathFunction;
  switch (f) {
    case M::Min: case M::Max: case M::Atan2: case M::Pow: case M::Dot: case M::Cross: case M::Distance:
    case M::Reflect: case M::Step: case M::Mix: case M::Refract:
      return 2;
    case M::Clamp: case M::FaceForward: case M::Fma: case M::SmoothStep:
      return 3;
    case M::InsertBits:
      return 2;
    default:
      return 1;
  }
}

}  // namespace

// Returns a message when the operands break a rule. An empty result means either that the rules
// hold or that an operand's type is not known, so it is no proof that the expression is well
// typed. Each expression kind has its own block that returns, and kinds without a block pass.
std::optional<std::string> Lowerer::operandError(const ir::ExpressionKind& kind) const {
  // An operand whose type is unknown has already failed; it is reported where it is used.
  auto shape = [&](ir::ExpressionHandle h) -> std::optional<Shape> {
    auto t = exprInner(h);
    if (!t) return std::nullopt;
    return shapeOf(*t);
  };
  auto name = [&](ir::ExpressionHandle h) {
    auto t = exprInner(h);
    return t ? innerName(*t) : std::string("?");
  };

  if (const auto* u = std::get_if<ir::ExprUnary>(&kind)) {
    auto s = shape(u->Expr);
    if (!s) return std::nullopt;
    bool ok = false;
    switch (u->Op) {
      // Negation takes floats and signed integers; an unsigned operand is refused, as is a matrix,
      // since floating() is false for it.
      case ir::UnaryOperator::Negate: ok = s->floating() || (s->integer() && s->scalar.Kind == ScalarKind::Sint); break;
      case ir::UnaryOperator::LogicalNot: ok = s->boolean(); break;
      case ir::UnaryOperator::BitwiseNot: ok = s->integer(); break;
    }
    if (!ok) return fmt::format("operator {} cannot take {}", unaryName(u->Op), name(u->Expr));
    return std::nullopt;
  }

  if (const auto* b = std::get_if<ir::ExprBinary>(&kind)) {
    auto l = shape(b->Left), r = shape(b->Right);
    if (!l || !r) return std::nullopt;
    const std::string fail = fmt::format("operator {} cannot combine {} and {}", binaryName(b->Op), name(b->Left),
                                         name(b->Right));
    using Op = ir::BinaryOperator;
    const bool vecs = l->kind != Shape::Matrix && r->kind != Shape::Matrix;
    // Vector with vector of the same size, or a vector with a scalar.
    const bool mixOk = vecs && l->kind != Shape::None && r->kind != Shape::None &&
                       (l->kind == Shape::Scalar || r->kind == Shape::Scalar || l->size == r->size);
    const bool same = l->kind != Shape::None && l->sameAs(*r);
    switch (b->Op) {
      case Op::Add: case Op::Subtract: case Op::Divide: case Op::Modulo:
        // WGSL has no implicit conversion between concrete scalar types, so i32 + f32 fails here
        // before the shapes are looked at.
        if (!l->numeric() || !r->numeric() || l->scalar != r->scalar) return fail;
        if (l->kind == Shape::Matrix || r->kind == Shape::Matrix) {
          // Matrices add and subtract only with a matrix of identical shape. Division and
          // remainder are refused as soon as either side is a matrix, even when the other is a
          // scalar.
          if ((b->Op == Op::Add || b->Op == Op::Subtract) && same) return std::nullopt;
          return fail;
        }
        return mixOk ? std::nullopt : std::optional(fail);
      case Op::Multiply:
        if (!l->numeric() || !r->numeric() || l->scalar != r->scalar) return fail;
        if (l->kind == Shape::Matrix || r->kind == Shape::Matrix) {
          // The inner dimensions must agree. With a mat3x2, of 3 columns and 2 rows, a vec3 may
          // stand on the right (3 columns, size 3) and a vec2 on the left (size 2, 2 rows). A
          // mat2x3 may follow it, as its 3 rows meet the 3 columns. A scalar scales a matrix from
          // either side.
          if (l->kind == Shape::Scalar || r->kind == Shape::Scalar) return std::nullopt;
          if (l->kind == Shape::Matrix && r->kind == Shape::Vector && l->columns == r->size) return std::nullopt;
          if (l->kind == Shape::Vector && r->kind == Shape::Matrix && l->size == r->rows) return std::nullopt;
          if (l->kind == Shape::Matrix && r->kind == Shape::Matrix && l->columns == r->rows) return std::nullopt;
          return fail;
        }
        return mixOk ? std::nullopt : std::optional(fail);
      case Op::Equal: case Op::NotEqual:
        // Comparisons work component by component and never spread a scalar, so both sides must
        // have the same shape: vec3 == f32 is refused although vec3 + f32 is allowed.
        return same && l->kind != Shape::Matrix ? std::nullopt : std::optional(fail);
      case Op::Less: case Op::LessEqual: case Op::Greater: case Op::GreaterEqual:
        // Ordering needs the same shapes as equality, and bool is refused on top because it has no
        // order.
        return same && l->kind != Shape::Matrix && !l->boolean() ? std::nullopt : std::optional(fail);
      // The bitwise operators and the shifts also take a vector with a scalar, as the
      // arithmetic ones do; both back ends spread the scalar.
      case Op::And: case Op::InclusiveOr:
        // & and | have a meaning for bool as well as for integers; ^ below is for integers only.
        return mixOk && l->scalar == r->scalar && (l->integer() || l->boolean()) ? std::nullopt : std::optional(fail);
      case Op::ExclusiveOr:
        return mixOk && l->scalar == r->scalar && l->integer() ? std::nullopt : std::optional(fail);
      case Op::LogicalAnd: case Op::LogicalOr:
        // The short-circuit operators take single bools. A bool vector has to use & and |, which
        // the case above accepts.
        return same && l->kind == Shape::Scalar && l->boolean() ? std::nullopt : std::optional(fail);
      case Op::ShiftLeft: case Op::ShiftRight:
        // The two scalar types may differ here, unlike in the cases above: i32 << u32 is valid,
        // and the amount must be u32 whatever the left side is. A scalar amount may shift a
        // vector, but a vector of amounts cannot shift a scalar, which mixOk alone would let
        // through.
        if (!l->integer() || !r->integer() || r->scalar.Kind != ScalarKind::Uint || !mixOk ||
            (l->kind == Shape::Scalar && r->kind == Shape::Vector)) {
          return fail;
        }
        return std::nullopt;
    }
    // Reached only by an operator value that no case handles, which is then refused.
    return fail;
  }

  if (const auto* s = std::get_if<ir::ExprSelect>(&kind)) {
    auto c = shape(s->Condition), a = shape(s->Accept), r = shape(s->Reject);
    if (!c || !a || !r) return std::nullopt;
    if (a->kind == Shape::None || !a->sameAs(*r)) {
      return fmt::format("select cannot choose between {} and {}", name(s->Accept), name(s->Reject));
    }
    const bool scalarCond = c->kind == Shape::Scalar && c->boolean();
    // A bool vector picks per component, so it needs values that are vectors of its own size:
    // vec3<bool> goes with vec3 values and not with vec4 or a scalar. A scalar bool picks one
    // whole value.
    const bool vectorCond = c->kind == Shape::Vector && c->boolean() && a->kind == Shape::Vector && a->size == c->size;
    if (!scalarCond && !vectorCond) {
      return fmt::format("select condition must be bool (or a bool vector of the values' size), got {}",
                         name(s->Condition));
    }
    return std::nullopt;
  }

  // Number of elements that an index into base may select, or nothing when the type is not known
  // or has no bound here. For a matrix it is the number of columns, since indexing a matrix yields
  // a column: a mat4x2 takes 0 to 3.
  auto indexBound = [&](ir::ExpressionHandle base) -> std::optional<uint64_t> {
    auto t = exprInner(base);
    if (!t) return std::nullopt;
    if (const auto* v = std::get_if<ir::VectorType>(&*t)) return static_cast<uint64_t>(v->Size);
    if (const auto* m = std::get_if<ir::MatrixType>(&*t)) return static_cast<uint64_t>(m->Columns);
    if (const auto* a = std::get_if<ir::ArrayType>(&*t)) return a->Size.Constant;
    if (const auto* st = std::get_if<ir::StructType>(&*t)) return st->Members.size();
    return std::nullopt;
  };

  if (const auto* a = std::get_if<ir::ExprAccess>(&kind)) {
    auto i = shape(a->Index);
    if (!i) return std::nullopt;
    if (i->kind != Shape::Scalar || !i->integer()) return fmt::format("index must be i32 or u32, got {}", name(a->Index));
    // Only an index that is itself a literal can be tested for range here. Any other index
    // expression passes once its type is right, even if its value could be worked out.
    const ir::Expression* idx = ir::At(currentFunc.Expressions, a->Index);
    const auto* lit = idx ? std::get_if<ir::Literal>(&idx->Kind) : nullptr;
    if (lit) {
      // 64 bits hold the whole range of both i32 and u32, so -1 stays negative and 4294967295
      // stays large, and neither can pass for the other in the comparison below.
      int64_t v = 0;
      if (const auto* s = std::get_if<ir::LiteralI32>(&lit->Value)) v = s->Value;
      if (const auto* u = std::get_if<ir::LiteralU32>(&lit->Value)) v = u->Value;
      auto bound = indexBound(a->Base);
      // The sign is tested first, so the cast only sees values of zero or more. A negative index
      // is refused even when the bound is not known. For a vec3 the bound is 3: index 2 passes and
      // index 3 fails.
      if (v < 0 || (bound && static_cast<uint64_t>(v) >= *bound)) {
        return fmt::format("index {} is out of bounds for {}", v, name(a->Base));
      }
    }
    return std::nullopt;
  }
  if (const auto* a = std::get_if<ir::ExprAccessIndex>(&kind)) {
    auto bound = indexBound(a->Base);
    // This index is part of the expression and not an operand, so there is no type to check. For a
    // struct it selects a member, which is why indexBound also answers for structs.
    if (bound && a->Index >= *bound) return fmt::format("index {} is out of bounds for {}", a->Index, name(a->Base));
    return std::nullopt;
  }

  if (const auto* m = std::get_if<ir::ExprMath>(&kind)) {
    std::vector<ir::ExpressionHandle> args{m->Arg};
    for (const auto& o : {m->Arg1, m->Arg2, m->Arg3}) {
      if (o) args.push_back(*o);
    }
    std::vector<Shape> shapes;
    // One argument of unknown type gives up on the whole call. The checks below can then index
    // shapes and args side by side without testing for gaps.
    for (auto h : args) {
      auto s = shape(h);
      if (!s) return std::nullopt;
      shapes.push_back(*s);
    }
    // Takes a zero-based position and prints it counted from one: fail(0) speaks of argument 1.
    auto fail = [&](size_t i) {
      return fmt::format("argument {} of this call cannot be {}", i + 1, name(args[i]));
    };
    const Shape& first = shapes[0];
    // These two go first because the later comparisons measure other arguments against the first.
    // With a wrong first argument, they would put the blame on the wrong one.
    if (mathFloatOnly(m->Fun) && !first.floating()) return fail(0);
    if (mathIntegerOnly(m->Fun) && !first.integer()) return fail(0);
    // Capped at the number of arguments present, so that a call with too few of them does not read
    // past the end of shapes. The number of arguments is not judged here.
    const size_t same = std::min<size_t>(static_cast<size_t>(mathSameTypeArgs(m->Fun)), shapes.size());
    // refract's eta and mix's factor (the third arguments) are checked below.
    for (size_t i = 1; i < same; ++i) {
      if (!shapes[i].sameAs(first)) return fail(i);
    }
    using M = ir::MathFunction;
    // The factor may match the values, to blend per component, or be one scalar of the same scalar
    // type: mix(vec3<f32>, vec3<f32>, f32) passes, a vec2<f32> factor does not.
    if (m->Fun == M::Mix && shapes.size() > 2 &&
        !(shapes[2].sameAs(first) || (shapes[2].kind == Shape::Scalar && shapes[2].scalar == first.scalar))) {
      return fail(2);
    }
    if ((m->Fun == M::Dot || m->Fun == M::Normalize || m->Fun == M::Distance || m->Fun == M::Reflect ||
         m->Fun == M::FaceForward || m->Fun == M::Refract) &&
        first.kind != Shape::Vector && m->Fun != M::Distance) {
      return fail(0);
    }
    if (m->Fun == M::Cross && (first.kind != Shape::Vector || first.size != 3)) return fail(0);
    // The ratio is one float even though the first two arguments are vectors, which is why
    // mathSameTypeArgs stops at 2 for this function.
    if (m->Fun == M::Refract && shapes.size() > 2 && !(shapes[2].kind == Shape::Scalar && shapes[2].floating())) {
      return fail(2);
    }
    // These functions take floats and integers alike and so stand in neither list above; what is
    // left to refuse is bool, matrices and types of kind None.
    if ((m->Fun == M::Abs || m->Fun == M::Min || m->Fun == M::Max || m->Fun == M::Clamp || m->Fun == M::Sign) &&
        !(first.floating() || first.integer())) {
      return fail(0);
    }
    // An unsigned value has no sign to give.
    if (m->Fun == M::Sign && first.scalar.Kind == ScalarKind::Uint) return fail(0);
    // Both are defined only for square matrices; a transpose, below, takes any matrix.
    if ((m->Fun == M::Determinant || m->Fun == M::Inverse) &&
        !(first.kind == Shape::Matrix && first.columns == first.rows)) {
      return fail(0);
    }
    if (m->Fun == M::Transpose && first.kind != Shape::Matrix) return fail(0);
    // The packing functions take one fixed shape.
    auto is = [&](const Shape& sh, ScalarKind k, uint32_t n) {
      return sh.scalar.Kind == k && sh.scalar.Width == 4 &&
             (n == 1 ? sh.kind == Shape::Scalar : sh.kind == Shape::Vector && sh.size == n);
    };
    switch (m->Fun) {
      case M::Pack4x8snorm: case M::Pack4x8unorm:
        if (!is(first, ScalarKind::Float, 4)) return fail(0);
        break;
      case M::Pack2x16snorm: case M::Pack2x16unorm: case M::Pack2x16float:
        if (!is(first, ScalarKind::Float, 2)) return fail(0);
        break;
      case M::Pack4xI8: case M::Pack4xI8Clamp:
        if (!is(first, ScalarKind::Sint, 4)) return fail(0);
        break;
      case M::Pack4xU8: case M::Pack4xU8Clamp:
        if (!is(first, ScalarKind::Uint, 4)) return fail(0);
        break;
      case M::Unpack4x8snorm: case M::Unpack4x8unorm: case M::Unpack2x16snorm: case M::Unpack2x16unorm:
      case M::Unpack2x16float: case M::Unpack4xI8: case M::Unpack4xU8: case M::Dot4I8Packed: case M::Dot4U8Packed:
        // Covers one argument for the unpacking functions and two for the packed dot products,
        // each of which must be a plain u32.
        for (size_t i = 0; i < shapes.size(); ++i) {
          if (!is(shapes[i], ScalarKind::Uint, 1)) return fail(i);
        }
        break;
      case M::Ldexp:
        // The exponent is i32 of the fraction's shape.
        if (shapes.size() > 1 && !(shapes[1].kind == first.kind && shapes[1].size == first.size &&
                                   is(shapes[1], ScalarKind::Sint, first.kind == Shape::Vector ? first.size : 1))) {
          return fail(1);
        }
        break;
      case M::ExtractBits:
        // Offset and count are u32 scalars even when the value is a vector or is signed, so they
        // start at the second argument.
        for (size_t i = 1; i < shapes.size(); ++i) {
          if (!is(shapes[i], ScalarKind::Uint, 1)) return fail(i);
        }
        break;
      case M::InsertBits:
        // The second argument holds the bits to insert and was already matched with the first, so
        // the u32 scalars start at the third.
        for (size_t i = 2; i < shapes.size(); ++i) {
          if (!is(shapes[i], ScalarKind::Uint, 1)) return fail(i);
        }
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  if (const auto* r = std::get_if<ir::ExprRelational>(&kind)) {
    auto a = shape(r->Argument);
    if (!a) return std::nullopt;
    const bool any = r->Fun == ir::RelationalFunction::All || r->Fun == ir::RelationalFunction::Any;
    // All and Any reduce bools, while the other relational functions examine floats. The
    // conditional picks which of the two kinds the argument must have.
    if (any ? !a->boolean() : !a->floating()) return fmt::format("this call cannot take {}", name(r->Argument));
    return std::nullopt;
  }
  if (const auto* d = std::get_if<ir::ExprDerivative>(&kind)) {
    auto a = shape(d->Expr);
    if (a && !a->floating()) return fmt::format("a derivative cannot take {}", name(d->Expr));
    return std::nullopt;
  }

  if (const auto* s = std::get_if<ir::ExprImageSample>(&kind)) {
    auto img = exprInner(s->Image);
    auto c = shape(s->Coordinate);
    const auto* it = img ? std::get_if<ir::ImageType>(&*img) : nullptr;
    // An image operand that is not of image type ends the check quietly, just like an unknown
    // type.
    if (!it || !c) return std::nullopt;
    // The coordinate count follows the texture's dimension. One coordinate must be a plain scalar,
    // as WGSL has no vector of one component; for more, the vector must have exactly that many.
    const uint32_t want = ir::CoordinateSize(*it);
    const bool ok = c->floating() && (want == 1 ? c->kind == Shape::Scalar : c->kind == Shape::Vector && c->size == want);
    if (!ok) {
      static constexpr std::string_view kDims[] = {"1d", "2d", "3d", "cube"};
      // The mask keeps the index within the four names whatever the dimension's value; the names
      // must follow the order of ir::ImageDimension.
      return fmt::format("coordinates of a {} texture must be {}, got {}", kDims[static_cast<size_t>(it->Dim) & 3],
                         want == 1 ? "f32" : fmt::format("vec{}<f32>", want), name(s->Coordinate));
    }
    if (s->Gather && it->Dim != ir::ImageDimension::Dim2D && it->Dim != ir::ImageDimension::DimCube) {
      return std::string("textureGather needs a 2d or cube texture");
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Hands over the pending typeError and clears it, so that one mistake is given out once. With a
// start line of 0 the error is returned bare; otherwise it is wrapped in a CallSiteError that
// carries the span.
std::optional<base::Error> Lowerer::takeTypeError(const Span& at) {
  if (!typeError) return std::nullopt;
  base::Error e = base::NewError(*typeError);
  typeError.reset();
  if (at.Start.Line == 0) return e;
  return base::Error(std::make_shared<CallSiteError>(e, at));
}

// Accepts only a single bool; a bool vector is refused, since control flow needs one answer. A
// type that is not known passes, in line with operandError.
base::Status Lowerer::checkCondition(ir::ExpressionHandle h, std::string_view what) const {
  auto t = exprInner(h);
  if (!t) return base::Ok();
  const auto* s = std::get_if<ir::ScalarType>(&*t);
  if (s && s->Kind == ScalarKind::Bool) return base::Ok();
  return base::Errorf("{} must be bool, got {}", what, innerName(*t));
}

base::Status Lowerer::checkBuiltinType(ir::BuiltinValue b, ir::TypeHandle t) const {
  using B = ir::BuiltinValue;
  // A type that cannot be looked up passes, as the message at the end needs one to name.
  const ir::TypeInner* in = typeInner(t);
  if (!in) return base::Ok();
  const Shape s = shapeOf(*in);
  std::string_view want;
  bool ok = false;
  // Sets the expected type's name together with the test, so the error below can print what was
  // wanted whichever case fails. Keep the two in step when a case changes.
  switch (b) {
    case B::Position:
      want = "vec4<f32>";
      ok = s.kind == Shape::Vector && s.size == 4 && s.scalar.Kind == ScalarKind::Float;
      break;
    case B::FrontFacing:
      want = "bool";
      ok = s.kind == Shape::Scalar && s.scalar.Kind == ScalarKind::Bool;
      break;
    case B::FragDepth:
      want = "f32";
      ok = s.kind == Shape::Scalar && s.scalar.Kind == ScalarKind::Float;
      break;
    case B::VertexIndex: case B::InstanceIndex: case B::SampleIndex: case B::SampleMask:
    case B::LocalInvocationIndex:
      want = "u32";
      ok = s.kind == Shape::Scalar && s.scalar.Kind == ScalarKind::Uint;
      break;
    case B::LocalInvocationID: case B::GlobalInvocationID: case B::WorkGroupID: case B::NumWorkGroups:
      want = "vec3<u32>";
      ok = s.kind == Shape::Vector && s.size == 3 && s.scalar.Kind == ScalarKind::Uint;
      break;
  }
  if (ok) return base::Ok();
  return base::Errorf("built-in value of type {} must be {}", innerName(*in), want);
}

namespace {

// Whether a stage may read (input) or write (output) a built-in value.
bool builtinAllowed(ir::BuiltinValue b, ir::ShaderStage stage, bool output) {
  using B = ir::BuiltinValue;
  using S = ir::ShaderStage;
  switch (b) {
    // The position is written by the vertex stage and read by the fragment stage, so the allowed
    // stage flips with the direction. Writing it from a fragment shader or reading it in a vertex
    // shader is refused.
    case B::Position: return stage == (output ? S::Vertex : S::Fragment);
    case B::VertexIndex: case B::InstanceIndex: return stage == S::Vertex && !output;
    case B::FrontFacing: case B::SampleIndex: return stage == S::Fragment && !output;
    case B::FragDepth: return stage == S::Fragment && output;
    // The only built-in here that may go both ways in one stage: a fragment shader can read the
    // mask and write it.
    case B::SampleMask: return stage == S::Fragment;
    case B::LocalInvocationID: case B::LocalInvocationIndex: case B::GlobalInvocationID: case B::WorkGroupID:
    case B::NumWorkGroups:
      return stage == S::Compute && !output;
  }
  return false;
}

// Calls `visit` with every statement of `body` and of the blocks nested in it.
template <class Visit>
void ForEachStatement(const ir::Block& body, Visit&& visit) {
  std::vector<const ir::Block*> blocks{&body};
  while (!blocks.empty()) {
    const ir::Block* b = blocks.back();
    blocks.pop_back();
    for (const ir::Statement& s : *b) {
      visit(s);
      std::visit(ir::Overloaded{
                     [&](const ir::StmtBlock& x) { blocks.push_back(&x.Block); },
                     [&](const ir::StmtIf& x) {
                       blocks.push_back(&x.Accept);
                       blocks.push_back(&x.Reject);
                     },
                     [&](const ir::StmtLoop& x) {
                       blocks.push_back(&x.Body);
                       blocks.push_back(&x.Continuing);
                     },
                     [&](const ir::StmtSwitch& x) {
                       for (const auto& c : x.Cases) blocks.push_back(&c.Body);
                     },
                     [](const auto&) {},
                 },
                 s.Kind);
    }
  }
}

}  // namespace

base::Status Lowerer::checkEntryInterface(const ir::Function& f, ir::ShaderStage stage) const {
  // Each location and built-in is bound once per direction.
  std::set<uint32_t> locations[2], builtins[2];
  // One binding on a value of type t.
  auto bound = [&](ir::TypeHandle t, const ir::Binding& binding, bool output) -> base::Status {
    if (const auto* bb = std::get_if<ir::BuiltinBinding>(&binding)) {
      if (!builtinAllowed(bb->Builtin, stage, output)) {
        return base::Errorf("this built-in value is not {} of this stage", output ? "an output" : "an input");
      }
      // The bool serves as the index: 0 collects inputs and 1 outputs. The same built-in may thus
      // appear once in each direction, and a repeat within one direction fails the insert.
      if (!builtins[output].insert(static_cast<uint32_t>(bb->Builtin)).second) {
        return base::Errorf("this built-in value is already {} of the entry point", output ? "an output" : "an input");
      }
      return checkBuiltinType(bb->Builtin, t);
    }
    // Tested after the built-in branch has returned, so a compute shader's built-in inputs are not
    // affected.
    if (stage == ir::ShaderStage::Compute) return base::NewError("a compute shader has no @location inputs or outputs");
    const ir::LocationBinding& lb = std::get<ir::LocationBinding>(binding);
    const uint32_t location = lb.Location;
    // Stages pass user-defined values as numeric scalars and vectors; integers cannot be
    // interpolated between vertices, so WGSL makes them say so.
    const ir::TypeInner* in = typeInner(t);
    // With an unknown type the shape stays at None and the type rules are skipped through the
    // tests on in, but the location still counts for the duplicate check.
    const Shape s = in ? shapeOf(*in) : Shape{};
    if (in && ((s.kind != Shape::Scalar && s.kind != Shape::Vector) || s.boolean())) {
      return base::Errorf("@location needs a numeric scalar or vector (f32, i32, u32 or a vector of one), not {}",
                          typeName(t));
    }
    // Values are interpolated on the way from the vertex stage to the fragment stage: vertex
    // outputs and fragment inputs. An integer vertex input, for instance, comes straight from a
    // buffer and needs no attribute.
    const bool interpolated = stage == (output ? ir::ShaderStage::Vertex : ir::ShaderStage::Fragment);
    if (in && interpolated && s.integer() && (!lb.Interpolation || lb.Interpolation->Kind != ir::InterpolationKind::Flat)) {
      return base::Errorf("an integer @location {} of the {} stage must be @interpolate(flat)", output ? "output" : "input",
                          output ? "vertex" : "fragment");
    }
    // In the directions that are not interpolated the attribute may be missing, but one that is
    // written must still be flat for an integer.
    if (in && s.integer() && lb.Interpolation && lb.Interpolation->Kind != ir::InterpolationKind::Flat) {
      return base::NewError("an integer @location cannot be interpolated: its @interpolate must be flat");
    }
    if (!locations[output].insert(location).second) {
      return base::Errorf("@location({}) is already {} of the entry point", location, output ? "an output" : "an input");
    }
    return base::Ok();
  };
  // One value: a bound scalar or vector, or a struct whose members are all bound.
  auto check = [&](ir::TypeHandle t, const std::optional<ir::Binding>& binding, std::string_view what,
                   bool output) -> base::Status {
    const ir::TypeInner* in = typeInner(t);
    if (!in) return base::Ok();
    // Only an unbound struct is opened up. A struct that carries a binding itself goes to bound()
    // as a single value, where its shape of None fails the type tests.
    if (const auto* st = std::get_if<ir::StructType>(in); st && !binding) {
      for (const auto& m : st->Members) {
        // Members are not searched recursively: a nested struct without a binding of its own is
        // reported here like any other unbound member.
        if (!m.Binding) return base::Errorf("{} member {} has neither @location nor @builtin", what, m.Name);
        if (auto s = bound(m.Type, *m.Binding, output); !s) return base::Errorf("{} member {}: {}", what, m.Name, s.error());
      }
      return base::Ok();
    }
    if (!binding) return base::Errorf("{} has neither @location nor @builtin", what);
    if (auto s = bound(t, *binding, output); !s) return base::Errorf("{}: {}", what, s.error());
    return base::Ok();
  };
  for (const auto& a : f.Arguments) {
    // Parameters and struct members share the sets above, so a location used by a plain parameter
    // clashes with the same location inside a struct parameter.
    if (auto s = check(a.Type, a.Binding, fmt::format("parameter {}", a.Name), false); !s) return s;
  }
  if (f.Result) {
    if (auto s = check(f.Result->Type, f.Result->Binding, "the result", true); !s) return s;
  }
  return base::Ok();
}

// WGSL forbids a call whose pointer argument aliases memory that the callee reaches
// another way, when either way writes: the back ends would disagree on the result (a
// pointer parameter is a copy in and out in GLSL, the variable itself in SPIR-V).
void Lowerer::checkPointerAliasing(const std::vector<std::vector<uint32_t>>& callees) {
  if (pointerCalls.empty()) return;
  const size_t n = module->Functions.size();
  // What each function touches directly: globals read or written, and which of its
  // pointer parameters it writes (through a store, an atomic or a callee that does).
  std::vector<std::set<uint32_t>> touched(n), written(n);
  std::vector<std::set<uint32_t>> paramWritten(n);
  // Follows indexing and loads back to the expression that an access starts from, so a pointer to
  // g.a[2] leads to the global g. Returns null when a handle is out of range or the chain is
  // longer than the guard allows; callers then record nothing.
  auto root = [](const ir::Function& f, ir::ExpressionHandle h) -> const ir::ExpressionKind* {
    for (int guard = 0; guard <= kMaxLoweringDepth && h.Index() < f.Expressions.size(); ++guard) {
      const auto& k = f.Expressions[h.Index()].Kind;
      if (const auto* a = std::get_if<ir::ExprAccess>(&k)) {
        h = a->Base;
      } else if (const auto* ai = std::get_if<ir::ExprAccessIndex>(&k)) {
        h = ai->Base;
      } else if (const auto* ld = std::get_if<ir::ExprLoad>(&k)) {
        h = ld->Pointer;
      } else {
        return &k;
      }
    }
    return nullptr;
  };
  auto noteWrite = [&](size_t i, ir::ExpressionHandle pointer) {
    // A write lands in one of two sets: written for a global, or paramWritten for one of the
    // function's own parameters. Writes that start at a local variable are left out, since no
    // other function can name it.
    const ir::ExpressionKind* k = root(module->Functions[i], pointer);
    if (k == nullptr) return;
    if (const auto* g = std::get_if<ir::ExprGlobalVariable>(k)) written[i].insert(g->Variable.Index());
    if (const auto* a = std::get_if<ir::ExprFunctionArgument>(k)) paramWritten[i].insert(a->Index);
  };
  // Keeps pointers to the call statements inside the module, so the function bodies must stay as
  // they are until this function returns.
  std::vector<std::vector<const ir::StmtCall*>> calls(n);
  for (size_t i = 0; i < n; ++i) {
    const ir::Function& f = module->Functions[i];
    for (const auto& e : f.Expressions) {
      if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&e.Kind)) touched[i].insert(g->Variable.Index());
    }
    ForEachStatement(f.Body, [&](const ir::Statement& s) {
      std::visit(ir::Overloaded{
                     [&](const ir::StmtStore& x) { noteWrite(i, x.Pointer); },
                     [&](const ir::StmtAtomic& x) { noteWrite(i, x.Pointer); },
                     [&](const ir::StmtCall& x) { calls[i].push_back(&x); },
                     [](const auto&) {},
                 },
                 s.Kind);
    });
  }
  // A parameter passed on to a callee that writes its own is written too; what a
  // callee touches, its callers reach. Repeated until nothing changes (the graph has
  // no cycles, so this ends).
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < n; ++i) {
      const ir::Function& f = module->Functions[i];
      for (const ir::StmtCall* c : calls[i]) {
        const uint32_t callee = c->Function.Index();
        if (callee >= n) continue;
        for (size_t a = 0; a < c->Arguments.size(); ++a) {
          // Argument a of a call fills parameter a of the callee, so the position is also the
          // index into the callee's paramWritten set.
          if (!paramWritten[callee].contains(static_cast<uint32_t>(a))) continue;
          const ir::ExpressionKind* k = root(f, c->Arguments[a]);
          if (const auto* arg = k ? std::get_if<ir::ExprFunctionArgument>(k) : nullptr) {
            changed |= paramWritten[i].insert(arg->Index).second;
          }
        }
      }
      for (uint32_t callee : callees[i]) {
        if (callee >= n || callee == i) continue;
        for (uint32_t g : touched[callee]) changed |= touched[i].insert(g).second;
        for (uint32_t g : written[callee]) changed |= written[i].insert(g).second;
      }
    }
  }
  for (const PointerCall& pc : pointerCalls) {
    if (pc.callee >= n) continue;
    auto fail = [&](const std::string& what) {
      addError(fmt::format("the call of {} {}: WGSL forbids aliasing where either access writes", pc.calleeName, what),
               pc.span);
    };
    for (const auto& [param, global] : pc.args) {
      const bool viaParam = paramWritten[pc.callee].contains(param);
      // touched covers reads and writes, since a written global also appears as an expression of
      // the function. If the callee never reaches the global directly or through its own callees,
      // the pointer is its only way in and nothing can alias.
      if (!global || !touched[pc.callee].contains(*global)) continue;
      // Two reads of the same memory are harmless, so an error needs a write by either path:
      // through the parameter or straight to the global. The return leaves the whole function, so
      // one aliasing error is reported at most.
      if (viaParam || written[pc.callee].contains(*global)) {
        return fail(fmt::format("passes a pointer to {}, which {} also uses directly",
                                module->GlobalVariables[*global].Name, pc.calleeName));
      }
    }
    // Two pointers to the same variable matter only when the callee writes through at least one of
    // them. Both kinds of pair below, globals and locals, use this rule.
    auto clash = [&](uint32_t p, uint32_t q) {
      return paramWritten[pc.callee].contains(p) || paramWritten[pc.callee].contains(q);
    };
    for (size_t a = 0; a < pc.args.size(); ++a) {
      for (size_t b = a + 1; b < pc.args.size(); ++b) {
        if (pc.args[a].second == pc.args[b].second && clash(pc.args[a].first, pc.args[b].first)) {
          return fail(fmt::format("passes two pointers to {}", module->GlobalVariables[*pc.args[a].second].Name));
        }
      }
    }
    for (size_t a = 0; a < pc.localArgs.size(); ++a) {
      for (size_t b = a + 1; b < pc.localArgs.size(); ++b) {
        if (pc.localArgs[a].second == pc.localArgs[b].second && clash(pc.localArgs[a].first, pc.localArgs[b].first)) {
          return fail("passes two pointers to one variable");
        }
      }
    }
  }
}

// The order of the passes matters. Facts are gathered per function, then cycles are refused,
// because the size pass needs a graph without them. Aliasing and size follow, and the stage rules
// run last, once no error has been recorded.
void Lowerer::checkCallGraph() {
  // What each function does that only some stages may do, and whom it calls.
  enum Use : uint8_t { Derivatives = 1, Discard = 2, Barrier = 4, Workgroup = 8 };
  const size_t n = module->Functions.size();
  std::vector<std::vector<uint32_t>> callees(n);
  std::vector<uint8_t> uses(n, 0);
  std::vector<std::set<uint32_t>> globalsUsed(n);
  for (size_t i = 0; i < n; ++i) {
    const ir::Function& f = module->Functions[i];
    for (const auto& e : f.Expressions) {
      if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&e.Kind)) globalsUsed[i].insert(g->Variable.Index());
      if (std::holds_alternative<ir::ExprDerivative>(e.Kind)) uses[i] |= Derivatives;
      // Automatic and biased level selection derive the mip level from how the coordinates change
      // between neighbouring pixels, so they count as derivatives. A gather does not choose a
      // level that way and is left out.
      if (const auto* s = std::get_if<ir::ExprImageSample>(&e.Kind); s && !s->Gather &&
          (std::holds_alternative<ir::SampleLevelAuto>(s->Level) || std::holds_alternative<ir::SampleLevelBias>(s->Level))) {
        uses[i] |= Derivatives;
      }
      if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&e.Kind)) {
        const ir::GlobalVariable* var = ir::At(module->GlobalVariables, g->Variable);
        if (var && var->Space == ir::AddressSpace::WorkGroup) uses[i] |= Workgroup;
      }
    }
    ForEachStatement(f.Body, [&](const ir::Statement& s) {
      std::visit(ir::Overloaded{
                     [&](const ir::StmtCall& c) { callees[i].push_back(c.Function.Index()); },
                     [&](const ir::StmtKill&) { uses[i] |= Discard; },
                     [&](const ir::StmtBarrier&) { uses[i] |= Barrier; },
                     [&](const ir::StmtWorkGroupUniformLoad&) { uses[i] |= Barrier; },
                     [](const auto&) {},
                 },
                 s.Kind);
    });
  }

  // Cycles: an iterative depth-first search; a call to a function still on the path
  // closes one.
  enum : uint8_t { Unseen, OnPath, Done };
  std::vector<uint8_t> state(n, Unseen);
  // Starts from each function not yet visited and not only from entry points, so a cycle among
  // functions that no entry point calls is found too.
  for (size_t root = 0; root < n; ++root) {
    if (state[root] != Unseen) continue;
    // Each path entry holds a function and the position of its next call to follow, which takes
    // the place of a recursive call's local state.
    std::vector<std::pair<uint32_t, size_t>> path{{static_cast<uint32_t>(root), 0}};
    state[root] = OnPath;
    while (!path.empty()) {
      const uint32_t fn = path.back().first;
      const size_t next = path.back().second++;
      if (next == callees[fn].size()) {
        // All calls have been followed without meeting the path again. Marking the function Done
        // lets two callers share it: a diamond of calls reaches it twice without being taken for a
        // cycle.
        state[fn] = Done;
        path.pop_back();
        continue;
      }
      const uint32_t callee = callees[fn][next];
      if (callee >= n) continue;
      if (state[callee] == OnPath) {
        // Uses the module's function index on the source tree, so both must list functions in the
        // same order. If a calls b and b calls a, the search from a finds a on the path and names
        // it in the error.
        const auto& decl = *tree.Functions[callee];
        addError(fmt::format("function {} is recursive: WGSL does not allow a call cycle", decl.Name), decl.Span);
        // Has to leave before the size pass: in a cycle no function would ever have all its
        // callees sized, and that loop would not end.
        return;
      }
      if (state[callee] == Unseen) {
        state[callee] = OnPath;
        path.emplace_back(callee, 0);
      }
    }
  }

  checkPointerAliasing(callees);
  if (errors.Len() > 0) return;

  // Drivers inline every call, and their compilers slow down faster than the code
  // grows: an entry point is bounded by its size with its calls inlined. Without cycles
  // each function's size follows from its callees', found depth-first without recursion.
  std::vector<uint64_t> inlined(n, 0);
  std::vector<uint8_t> sized(n, 0);
  for (size_t root = 0; root < n; ++root) {
    std::vector<uint32_t> stack{static_cast<uint32_t>(root)};
    while (!stack.empty()) {
      const uint32_t fn = stack.back();
      // A function can be on the stack more than once, pushed by several callers or by repeated
      // calls. The copies left over are dropped here once the first has been sized.
      if (sized[fn]) {
        stack.pop_back();
        continue;
      }
      bool ready = true;
      for (uint32_t callee : callees[fn]) {
        if (callee < n && !sized[callee]) {
          stack.push_back(callee);
          ready = false;
        }
      }
      // The function stays on the stack under its callees and is looked at again when they are
      // done.
      if (!ready) continue;
      uint64_t size = module->Functions[fn].Expressions.size();
      for (uint32_t callee : callees[fn]) {
        // Each call adds the callee's full size: a function with 5 expressions that calls one of
        // 10 twice counts 25. Chains of doubled calls grow exponentially, so the sum is held at
        // one past the limit, which cannot overflow and still reads as too large.
        if (callee < n) size = std::min<uint64_t>(size + inlined[callee], kMaxInlinedExpressions + 1);
      }
      inlined[fn] = size;
      sized[fn] = 1;
      stack.pop_back();
    }
  }
  for (const ir::EntryPoint& ep : module->EntryPoints) {
    const uint32_t fn = ep.Function.Index();
    if (fn >= n || inlined[fn] <= kMaxInlinedExpressions) continue;
    addError(fmt::format("entry point {}: more than {} expressions once its calls are inlined", ep.Name,
                         kMaxInlinedExpressions),
             tree.Functions[fn]->Span);
  }
  if (errors.Len() > 0) return;

  // Stage rules: everything an entry point reaches is part of its stage.
  std::set<uint32_t> reportedBindings;
  for (const ir::EntryPoint& ep : module->EntryPoints) {
    uint8_t reached = 0;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> bindings;
    std::vector<uint8_t> seen(n, 0);
    std::vector<uint32_t> todo{ep.Function.Index()};
    while (!todo.empty()) {
      const uint32_t fn = todo.back();
      todo.pop_back();
      // Skipping functions already seen keeps shared callees from being walked again and
      // guarantees an end.
      if (fn >= n || seen[fn]) continue;
      seen[fn] = 1;
      reached |= uses[fn];
      for (uint32_t g : globalsUsed[fn]) {
        // Two resources on one @group/@binding are an error only where one entry point
        // uses both: stages commonly give their own variables the same slot.
        const ir::GlobalVariable* var = ir::At(module->GlobalVariables, ir::GlobalVariableHandle(g));
        if (var == nullptr || !var->Binding || g >= tree.GlobalVars.size()) continue;
        // emplace keeps the first global found for a slot and hands it back when the slot is
        // taken, so at->second is the variable that the new one collides with.
        auto [at, added] = bindings.emplace(std::pair{var->Binding->Group, var->Binding->Binding}, g);
        // The tests run left to right, so g enters reportedBindings only on a real clash. A global
        // reached through several functions meets itself and passes, and one that clashes in
        // several entry points is reported once.
        if (added || at->second == g || !reportedBindings.insert(g).second) continue;
        addError(fmt::format("global var {}: @group({}) @binding({}) is also the binding of {}, which entry point {} uses too",
                             var->Name, var->Binding->Group, var->Binding->Binding,
                             module->GlobalVariables[at->second].Name, ep.Name),
                 tree.GlobalVars[g]->Span);
      }
      todo.insert(todo.end(), callees[fn].begin(), callees[fn].end());
    }
    std::string_view what;
    // An else-if chain, so an entry point gets at most one stage error even if it breaks several
    // rules.
    if (ep.Stage != ir::ShaderStage::Fragment && (reached & Derivatives)) {
      what = "derivatives and implicit-level texture sampling are only allowed in a fragment shader";
    } else if (ep.Stage != ir::ShaderStage::Fragment && (reached & Discard)) {
      what = "discard is only allowed in a fragment shader";
    } else if (ep.Stage != ir::ShaderStage::Compute && (reached & Barrier)) {
      what = "barriers are only allowed in a compute shader";
    } else if (ep.Stage != ir::ShaderStage::Compute && (reached & Workgroup)) {
      what = "workgroup variables are only allowed in a compute shader";
    }
    if (!what.empty()) {
      // The index needs no range check here: a message exists only if reached has a bit set, and
      // bits come only from functions below n.
      const auto& decl = *tree.Functions[ep.Function.Index()];
      addError(fmt::format("entry point {}: {}", ep.Name, what), decl.Span);
    }
  }
}

}  // namespace qelm::wgsl
