// Expressions: one IR expression of the current function as a GLSL expression text.
// Operators that GLSL spells differently for vectors, bools or integers, and WGSL's
// defined results where GLSL leaves them undefined, are chosen from the operand types.
#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "qelm/glsl/writer.h"

namespace qelm::glsl::detail {
namespace {

using ir::Overloaded;

// Builds the GLSL text of one IR expression by recursion. Expr is the way in: it returns the name
// of a value held in named_, else tries LaidOutRead and then ExprKind, which branches to Binary,
// Math, ImageSample and the rest, and these call Expr again for their operands. The choice of
// operator or function rests on ShapeOf, which reads operand types through ExprInner and its cache
// types_. Where GLSL has no matching operation, the text of a helper function is stored in
// helpers_ and the expression calls it by name. Version and extension needs are reported through
// Require on the way.
constexpr const char* kMathNames[] = {
    "abs", "min", "max", "clamp", "saturate", "cos", "cosh", "sin", "sinh", "tan", "tanh", "acos", "asin", "atan",
    "atan2", "asinh", "acosh", "atanh", "radians", "degrees", "ceil", "floor", "round", "fract", "trunc", "modf",
    "frexp", "ldexp", "exp", "exp2", "log", "log2", "pow", "dot", "dot4I8Packed", "dot4U8Packed", "outerProduct",
    "cross", "distance", "length", "normalize", "faceForward", "reflect", "refract", "sign", "fma", "mix", "step",
    "smoothstep", "sqrt", "inverseSqrt", "inverse", "transpose", "determinant", "quantizeToF16",
    "countTrailingZeros", "countLeadingZeros", "countOneBits", "reverseBits", "extractBits", "insertBits",
    "firstTrailingBit", "firstLeadingBit", "pack4x8snorm", "pack4x8unorm", "pack2x16snorm", "pack2x16unorm",
    "pack2x16float", "pack4xI8", "pack4xU8", "pack4xI8Clamp", "pack4xU8Clamp", "unpack4x8snorm", "unpack4x8unorm",
    "unpack2x16snorm", "unpack2x16unorm", "unpack2x16float", "unpack4xI8", "unpack4xU8"};

// An atomic counts as well, since ShapeOfInner gives it the shape of its scalar. BinaryFormOf uses
// this to send integer division to the guarded helper.
bool IsInteger(const Shape& s) {
  return (s.kind == Shape::kScalar || s.kind == Shape::kVector) &&
         (s.scalar.Kind == ir::ScalarKind::Sint || s.scalar.Kind == ir::ScalarKind::Uint);
}

}  // namespace

// Null both outside a function and for a handle past the end, so callers need only one test. The
// pointer leads into function_->Expressions and belongs to the current function.
const ir::Expression* Writer::ExprAt(ir::ExpressionHandle h) const {
  return function_ && h.Index() < function_->Expressions.size() ? &function_->Expressions[h.Index()] : nullptr;
}

// Resolves each expression once and keeps the result in types_. The key is the bare handle index,
// so the cache holds for one function at a time. If the resolver fails, the type stored with the
// function is used, and without that an empty resolution is cached. A pointer yields the type it
// points to, so a variable and its value look alike to callers; null means the type is unknown.
const ir::TypeInner* Writer::ExprInner(ir::ExpressionHandle h) {
  if (!ExprAt(h)) return nullptr;
  auto it = types_.find(h.Index());
  if (it == types_.end()) {
    auto res = resolver_->Resolve(h);
    ir::TypeResolution r;
    if (res) {
      r = *res;
    } else if (h.Index() < function_->ExpressionTypes.size()) {
      r = function_->ExpressionTypes[h.Index()];
    }
    it = types_.emplace(h.Index(), std::move(r)).first;
  }
  const ir::TypeInner* inner = ir::TypeResInner(module_, it->second);
  if (inner && std::holds_alternative<ir::PointerType>(*inner)) return Inner(std::get<ir::PointerType>(*inner).Base);
  if (inner && std::holds_alternative<std::monostate>(*inner)) return nullptr;
  return inner;
}

// ExprInner is called first because it fills the types_ entry read on the next line. A type held
// without a handle gives nullopt even if ExprInner knows it, and DeclaredType then names it from
// its inner form.
std::optional<ir::TypeHandle> Writer::ExprTypeHandle(ir::ExpressionHandle h) {
  if (!ExprInner(h)) return std::nullopt;
  std::optional<ir::TypeHandle> t = types_[h.Index()].Handle;
  if (t) {
    if (const ir::TypeInner* inner = Inner(*t); inner && std::holds_alternative<ir::PointerType>(*inner)) {
      return std::get<ir::PointerType>(*inner).Base;
    }
  }
  return t;
}

// For a matrix, size is the number of columns and rows the length of each, so a mat3x2 has size 3
// and rows 2. An atomic is treated as its plain scalar. A null type returns the default Shape.
Shape Writer::ShapeOfInner(const ir::TypeInner* inner) const {
  Shape s;
  if (!inner) return s;
  if (const auto* sc = std::get_if<ir::ScalarType>(inner)) {
    s.kind = Shape::kScalar;
    s.scalar = *sc;
  } else if (const auto* v = std::get_if<ir::VectorType>(inner)) {
    s.kind = Shape::kVector;
    s.scalar = v->Scalar;
    s.size = static_cast<int>(v->Size);
  } else if (const auto* m = std::get_if<ir::MatrixType>(inner)) {
    s.kind = Shape::kMatrix;
    s.scalar = m->Scalar;
    s.size = static_cast<int>(m->Columns);
    s.rows = static_cast<int>(m->Rows);
  } else if (const auto* a = std::get_if<ir::AtomicType>(inner)) {
    s.kind = Shape::kScalar;
    s.scalar = a->Scalar;
  } else {
    s.kind = Shape::kOther;
  }
  return s;
}

Shape Writer::ShapeOf(ir::ExpressionHandle h) { return ShapeOfInner(ExprInner(h)); }

// For a shape without a name it records the error and returns int, so callers can finish their
// text without an error path of their own.
std::string Writer::ShapeName(const Shape& s) {
  switch (s.kind) {
    case Shape::kScalar: return ScalarName(s.scalar);
    case Shape::kVector: return VectorName(s.scalar, s.size);
    case Shape::kMatrix:
      return InnerName(ir::MatrixType{static_cast<ir::VectorSize>(s.size), static_cast<ir::VectorSize>(s.rows), s.scalar});
    default:
      Fail(base::NewError("operand of unknown type"));
      return "int";
  }
}

// Gives the type for keeping this expression in a variable, or nullopt if it cannot be kept in
// one: GLSL has no local variables of image or sampler type, and a runtime-sized array has no
// length to declare.
std::optional<std::string> Writer::DeclaredType(ir::ExpressionHandle h) {
  const ir::TypeInner* inner = ExprInner(h);
  if (!inner) return std::nullopt;
  if (std::holds_alternative<ir::ImageType>(*inner) || std::holds_alternative<ir::SamplerType>(*inner) ||
      std::holds_alternative<ir::AtomicType>(*inner) || std::holds_alternative<ir::BindingArrayType>(*inner)) {
    return std::nullopt;
  }
  if (auto handle = ExprTypeHandle(h)) {
    if (ContainsRuntimeArray(*handle)) return std::nullopt;
    return TypeName(*handle);
  }
  return InnerName(*inner);
}

// Walks down accesses to what they start from. A variable or an argument of pointer type makes the
// whole chain a place in memory, while a load or a computed value at its root makes it a plain
// value. Running out of depth answers false.
bool Writer::IsReference(ir::ExpressionHandle h) const {
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    const ir::Expression* e = ExprAt(h);
    if (!e) return false;
    if (std::holds_alternative<ir::ExprLocalVariable>(e->Kind) || std::holds_alternative<ir::ExprGlobalVariable>(e->Kind)) {
      return true;
    }
    if (const auto* arg = std::get_if<ir::ExprFunctionArgument>(&e->Kind)) {
      if (arg->Index >= function_->Arguments.size()) return false;
      const ir::TypeInner* inner = Inner(function_->Arguments[arg->Index].Type);
      return inner && std::holds_alternative<ir::PointerType>(*inner);
    }
    if (const auto* a = std::get_if<ir::ExprAccess>(&e->Kind)) {
      h = a->Base;
    } else if (const auto* ai = std::get_if<ir::ExprAccessIndex>(&e->Kind)) {
      h = ai->Base;
    } else {
      return false;
    }
  }
  return false;
}

// The first text stored under a name stays, so a name has to settle its text completely. That is
// why helpers whose body depends on the operand type carry that type in their name.
std::string Writer::Helper(const std::string& name, const std::string& text) {
  helpers_.try_emplace(name, text);
  return name;
}

// Integer division and remainder as WGSL defines them: a zero divisor, or -1 under the
// most negative int, counts as 1. The float remainder truncates like the integer one.
std::string Writer::ArithHelper(std::string_view op, const Shape& s) {
  const std::string type = ShapeName(s);
  const bool vector = s.kind == Shape::kVector;
  const bool isMod = op == "mod";
  // The int remainder gets the short name _qelm_mod. Other helpers carry operation and type, as in
  // _qelm_div_ivec3, because the body differs between scalars and vectors.
  std::string name = isMod && type == "int" ? "_qelm_mod" : fmt::format("_qelm_{}_{}", op, type);
  if (helpers_.contains(name)) return name;
  std::string body;
  const std::string at = vector ? "[i]" : "";
  std::string fix;
  if (s.scalar.Kind == ir::ScalarKind::Sint) {
    // GLSL leaves both of these cases undefined. With the divisor replaced by 1, 7 / 0 gives 7 and
    // the remainder of 7 by 0 is 0.
    fix = fmt::format("b{0} == 0 || (a{0} == (-2147483647 - 1) && b{0} == -1)", at);
  } else if (s.scalar.Kind == ir::ScalarKind::Uint) {
    fix = fmt::format("b{} == 0u", at);
  }
  if (!fix.empty()) {
    const std::string one = s.scalar.Kind == ir::ScalarKind::Sint ? "1" : "1u";
    // Each component is tested on its own, so a zero in one does not change the divisor of the
    // others. GLSL passes parameters by copy, so writing to b stays inside the helper.
    body += vector ? fmt::format("    for (int i = 0; i < {}; i++) {{\n        if ({}) b[i] = {};\n    }}\n", s.size, fix, one)
                   : fmt::format("    if ({}) b = {};\n", fix, one);
  }
  std::string result;
  if (!isMod) {
    result = "a / b";
  } else if (s.scalar.Kind == ir::ScalarKind::Float) {
    // For a = -7.5 and b = 2.0 the quotient -3.75 truncates to -3 and the result is -1.5, with the
    // sign of a. GLSL's mod uses floor and would give 0.5.
    result = "a - b * trunc(a / b)";
  } else if (s.scalar.Kind == ir::ScalarKind::Uint) {
    result = "a % b";
  } else {
    // GLSL leaves % undefined if an operand is negative, so the signed remainder is built from the
    // quotient: -7 and 2 give -7 - 2 * -3 = -1.
    result = "a - b * (a / b)";
  }
  return Helper(name, fmt::format("{0} {1}({0} a, {0} b) {{\n{2}    return {3};\n}}\n", type, name, body, result));
}

// asRef says that the text will be indexed or selected from, not used as a value. It matters for a
// block, which GlobalText otherwise rebuilds as a struct. A name in named_ is returned for either
// use. Errors come back in the Result.
base::Result<std::string> Writer::Expr(ir::ExpressionHandle h, bool asRef) {
  if (auto it = named_.find(h.Index()); it != named_.end()) return it->second;
  if (!function_) return base::NewError("no current function context");
  if (!ExprAt(h)) return base::Errorf("invalid expression handle: {}", h);
  // Bounds the recursion for very deep trees and for expressions that refer back to themselves.
  if (depth_ >= kMaxDepth) return base::NewError("expressions nested too deeply");
  // The counter goes up and down around both calls with no return in between, so a failure further
  // down leaves it balanced.
  ++depth_;
  // LaidOutRead is asked first, since a value in a block may be stored in another form than its IR
  // type. If it has no answer, ExprKind writes the expression.
  auto laidOut = LaidOutRead(h, asRef);
  auto text = laidOut ? std::move(*laidOut) : ExprKind(h, asRef);
  --depth_;
  // An unnamed operand is written out at each of its uses, so text can grow much faster than the
  // number of expressions. Testing at each level stops that early.
  if (text && text->size() > kMaxExpressionText) {
    return base::Errorf("expression {} is too large to write ({} bytes)", h, text->size());
  }
  return text;
}

base::Result<std::string> Writer::Literal(const ir::LiteralValue& v) {
  using R = base::Result<std::string>;
  return std::visit(
      Overloaded{
          [](std::monostate) -> R { return base::NewError("literal without a value"); },
          [](const ir::LiteralBool& l) -> R { return std::string(l.Value ? "true" : "false"); },
          [](const ir::LiteralI32& l) -> R {
            return l.Value == INT32_MIN ? std::string("(-2147483647 - 1)") : fmt::format("{}", l.Value);
          },
          [](const ir::LiteralU32& l) -> R { return fmt::format("{}u", l.Value); },
          [](const ir::LiteralF32& l) -> R { return FormatFloat(l.Value); },
          [&](const ir::LiteralF64& l) -> R {
            // A double literal raises the requirement by itself, as GLSL before 4.00 has no double
            // type without the extension.
            Require(400, "GL_ARB_gpu_shader_fp64", "f64");
            return FormatFloat64(l.Value);
          },
          [](const ir::LiteralI64&) -> R { return base::NewError("64-bit integer literals are not supported"); },
          [](const ir::LiteralU64&) -> R { return base::NewError("64-bit integer literals are not supported"); },
          [](const ir::LiteralAbstractInt& l) -> R {
            // Values from 2147483648 to 4294967295 are refused too: the text carries no u suffix,
            // so GLSL would read it as an int.
            if (l.Value < INT32_MIN || l.Value > INT32_MAX) return base::Errorf("integer literal {} out of range", l.Value);
            return l.Value == INT32_MIN ? std::string("(-2147483647 - 1)") : fmt::format("{}", l.Value);
          },
          // Abstract values take the 32-bit type in every context this writer meets.
          [](const ir::LiteralAbstractFloat& l) -> R { return FormatFloat(static_cast<float>(l.Value)); },
      },
      v);
}

// Uses ExprAt without a null test, so it may be called only after Expr has checked the handle. The
// visitor has no catch-all, so a new expression kind does not compile until it gets a branch here.
base::Result<std::string> Writer::ExprKind(ir::ExpressionHandle h, bool asRef) {
  using R = base::Result<std::string>;
  const ir::ExpressionKind& kind = ExprAt(h)->Kind;
  // Stops at the first operand that fails and hands its error back.
  auto join = [&](const std::vector<ir::ExpressionHandle>& hs) -> R {
    std::string out;
    for (size_t i = 0; i < hs.size(); ++i) {
      auto t = Expr(hs[i]);
      if (!t) return t;
      out += (i ? ", " : "") + *t;
    }
    return out;
  };
  return std::visit(
      Overloaded{
          [&](std::monostate) -> R { return base::Errorf("unsupported expression kind: {}", ir::TypeName(kind)); },
          [&](const ir::Literal& e) -> R { return Literal(e.Value); },
          [&](const ir::ExprConstant& e) -> R {
            if (!ir::Contains(module_.Constants, e.Constant)) return base::Errorf("constant {} out of range", e.Constant);
            return constantNames_[e.Constant.Index()];
          },
          [&](const ir::ExprZeroValue& e) -> R {
            if (!Inner(e.Type)) return base::Errorf("zero value: type handle {} out of range", e.Type);
            // ZeroText gives nothing for a zero that would be too long. An expression has no way
            // round that, whereas WriteGlobals can declare its variable without an initialiser.
            auto zero = ZeroText(e.Type);
            if (!zero) return base::Errorf("zero value of {} is too large to write", TypeName(e.Type));
            return *zero;
          },
          [&](const ir::ExprCompose& e) -> R {
            const ir::TypeInner* inner = Inner(e.Type);
            if (!inner) return base::Errorf("compose: type handle {} out of range", e.Type);
            // One scalar repeated into a vector is written once: GLSL splats it.
            if (std::holds_alternative<ir::VectorType>(*inner) && e.Components.size() > 1 &&
                std::all_of(e.Components.begin(), e.Components.end(), [&](auto c) { return c == e.Components[0]; }) &&
                ShapeOf(e.Components[0]).kind == Shape::kScalar) {
              // The handles have to be the same, not just the values. vec3(x, x, x) becomes
              // vec3(x) with x written once, which also keeps nested texts from multiplying.
              auto v = Expr(e.Components[0]);
              if (!v) return v;
              return TypeName(e.Type) + "(" + *v + ")";
            }
            auto parts = join(e.Components);
            if (!parts) return parts;
            return TypeName(e.Type) + "(" + *parts + ")";
          },
          [&](const ir::ExprAccess& e) -> R {
            // A split matrix has no single member that could be indexed. With the literal index 1
            // the result is the text of the second column alone.
            if (IsSplitMatrix(e.Base)) {
              // A literal index reads its column alone; any other reads the matrix whole.
              const ir::Expression* index = ExprAt(e.Index);
              const auto* literal = index ? std::get_if<ir::Literal>(&index->Kind) : nullptr;
              // Stays empty for literals that are not integers of these kinds and for indices
              // known only at run time.
              std::optional<int64_t> k;
              if (literal) {
                std::visit(Overloaded{[&](const ir::LiteralI32& l) { k = l.Value; }, [&](const ir::LiteralU32& l) { k = l.Value; },
                                      [&](const ir::LiteralAbstractInt& l) { k = l.Value; }, [](const auto&) {}},
                           literal->Value);
              }
              auto columns = k ? ColumnTexts(e.Base) : base::Result<std::vector<std::string>>();
              if (!columns) return columns.error();
              // Both ends are tested before the cast, so a negative literal cannot turn into a
              // huge column number. Literals outside the range take the general path below.
              if (k && *k >= 0 && static_cast<size_t>(*k) < columns->size()) return (*columns)[static_cast<size_t>(*k)];
            }
            // The base is asked for as a reference, so a block is indexed in place and not first
            // rebuilt as a struct.
            auto base = Expr(e.Base, true);
            if (!base) return base;
            auto index = Expr(e.Index);
            if (!index) return index;
            return *base + "[" + *index + "]";
          },
          [&](const ir::ExprAccessIndex& e) -> R { return AccessIndex(e, asRef); },
          [&](const ir::ExprSplat& e) -> R {
            const Shape s = ShapeOf(e.Value);
            if (s.kind != Shape::kScalar) return base::NewError("splat of a value that is not a scalar");
            auto v = Expr(e.Value);
            if (!v) return v;
            return VectorName(s.scalar, static_cast<int>(e.Size)) + "(" + *v + ")";
          },
          [&](const ir::ExprSwizzle& e) -> R {
            const int size = static_cast<int>(e.Size);
            if (size < 2 || size > 4) return base::Errorf("swizzle of {} components", size);
            auto v = Expr(e.Vector);
            if (!v) return v;
            std::string letters;
            for (int i = 0; i < size; ++i) {
              // The test on c guards the lookup in the four-letter string. The pattern 2, 1, 0
              // with size 3 gives .zyx.
              const auto c = static_cast<int>(e.Pattern[static_cast<size_t>(i)]);
              if (c > 3) return base::Errorf("swizzle component {}", c);
              letters += "xyzw"[c];
            }
            return *v + "." + letters;
          },
          [&](const ir::ExprFunctionArgument& e) -> R { return FunctionArgument(e.Index, asRef); },
          [&](const ir::ExprGlobalVariable& e) -> R { return GlobalText(e.Variable, asRef); },
          [&](const ir::ExprLocalVariable& e) -> R {
            if (e.Variable >= localNames_.size()) return base::Errorf("local variable {} out of range", e.Variable);
            return localNames_[e.Variable];
          },
          [&](const ir::ExprLoad& e) -> R { return Expr(e.Pointer, asRef); },
          [&](const ir::ExprImageSample& e) -> R { return ImageSample(e); },
          [&](const ir::ExprImageLoad& e) -> R { return ImageLoad(e); },
          [&](const ir::ExprImageQuery& e) -> R { return ImageQuery(e); },
          [&](const ir::ExprUnary& e) -> R { return Unary(e); },
          [&](const ir::ExprBinary&) -> R { return Binary(h); },
          [&](const ir::ExprSelect& e) -> R { return Select(e); },
          [&](const ir::ExprDerivative& e) -> R {
            const char* fn = e.Axis == ir::DerivativeAxis::X   ? "dFdx"
                             : e.Axis == ir::DerivativeAxis::Y ? "dFdy"
                             : e.Axis == ir::DerivativeAxis::Width ? "fwidth"
                                                                   : nullptr;
            if (!fn) return base::Errorf("unsupported derivative axis: {}", static_cast<int>(e.Axis));
            std::string suffix;
            if (e.Control == ir::DerivativeControl::Coarse || e.Control == ir::DerivativeControl::Fine) {
              // Plain dFdx, dFdy and fwidth need nothing extra; the Fine and Coarse spellings are
              // core only from GLSL 4.50.
              Require(450, "GL_ARB_derivative_control", "fine and coarse derivatives", 400);
              suffix = e.Control == ir::DerivativeControl::Fine ? "Fine" : "Coarse";
            }
            auto x = Expr(e.Expr);
            if (!x) return x;
            return fmt::format("{}{}({})", fn, suffix, *x);
          },
          [&](const ir::ExprRelational& e) -> R {
            auto x = Expr(e.Argument);
            if (!x) return x;
            const bool scalar = ShapeOf(e.Argument).kind == Shape::kScalar;
            switch (e.Fun) {
              case ir::RelationalFunction::All:
              case ir::RelationalFunction::Any:
                if (scalar) return "(" + *x + ")";  // GLSL's all and any take vectors only
                return fmt::format("{}({})", e.Fun == ir::RelationalFunction::All ? "all" : "any", *x);
              case ir::RelationalFunction::IsNan: return "isnan(" + *x + ")";
              case ir::RelationalFunction::IsInf: return "isinf(" + *x + ")";
            }
            return base::Errorf("unsupported relational function: {}", static_cast<int>(e.Fun));
          },
          [&](const ir::ExprMath& e) -> R { return Math(e); },
          [&](const ir::ExprAs& e) -> R { return As(e); },
          [&](const ir::ExprCallResult& e) -> R {
            return base::Errorf("the result of a call of function {} is used before the call", e.Function);
          },
          [&](const ir::ExprAtomicResult&) -> R {
            return base::Errorf("atomic result {} is used before its atomic operation", h);
          },
          [&](const ir::ExprArrayLength& e) -> R {
            auto a = Expr(e.Array, true);
            if (!a) return a;
            // GLSL's length() is an int, while WGSL's array length is unsigned.
            return "uint(" + *a + ".length())";
          },
      },
      kind);
}

// Works out from the base what the index means: a stage input, a column of a split matrix, a
// struct member or an element. The first two are tested before the base is written, because there
// the output has no single variable holding the whole struct or matrix.
base::Result<std::string> Writer::AccessIndex(const ir::ExprAccessIndex& e, bool) {
  if (inEntryPoint_) {
    const ir::Expression* base = ExprAt(e.Base);
    if (const auto* arg = base ? std::get_if<ir::ExprFunctionArgument>(&base->Kind) : nullptr) {
      // A struct argument of an entry point arrives as separate inputs, so a member is simply the
      // name of its input. Writing the base instead would build the whole struct to read one
      // field.
      auto it = epStructArgs_.find(arg->Index);
      if (it != epStructArgs_.end()) {
        if (e.Index >= it->second.members.size()) return base::Errorf("struct member index {} out of range", e.Index);
        return it->second.members[e.Index].name;
      }
    }
  }
  if (IsSplitMatrix(e.Base)) {
    // A column of a matrix that a block holds column by column.
    auto columns = ColumnTexts(e.Base);
    if (!columns) return columns.error();
    if (e.Index >= columns->size()) return base::Errorf("index {} out of range for a matrix of {} columns", e.Index, columns->size());
    return (*columns)[e.Index];
  }
  auto base = Expr(e.Base, true);
  if (!base) return base;
  const ir::TypeInner* inner = ExprInner(e.Base);
  if (!inner) return base::Errorf("member {} of an expression whose type is unknown", e.Index);
  if (const auto* st = std::get_if<ir::StructType>(inner)) {
    // Member names are stored by type handle, so a struct known only by its inner form cannot have
    // its member named and is refused along with a bad index.
    auto handle = ExprTypeHandle(e.Base);
    if (!handle || e.Index >= st->Members.size()) return base::Errorf("struct member index {} out of range", e.Index);
    return *base + "." + memberNames_[handle->Index()][e.Index];
  }
  uint32_t count = 0;
  if (const auto* v = std::get_if<ir::VectorType>(inner)) {
    count = static_cast<uint32_t>(v->Size);
  } else if (const auto* m = std::get_if<ir::MatrixType>(inner)) {
    count = static_cast<uint32_t>(m->Columns);
  } else if (const auto* a = std::get_if<ir::ArrayType>(inner)) {
    // A runtime-sized array has no constant length. It gets the largest count, so its index is not
    // limited by the test below except at 4294967295 itself.
    count = a->Size.Constant.value_or(UINT32_MAX);
  } else {
    return base::Errorf("cannot index into type {}", ir::TypeName(*inner));
  }
  if (e.Index >= count) return base::Errorf("index {} out of range for {}", e.Index, InnerName(*inner));
  return fmt::format("{}[{}]", *base, e.Index);
}

// In an ordinary function an argument is its parameter name. In an entry point a builtin becomes
// its GLSL text, an argument with another binding the name of its input, and a struct is rebuilt
// from its inputs in member order, because GLSL constructors take members by position.
base::Result<std::string> Writer::FunctionArgument(uint32_t index, bool) {
  if (index >= function_->Arguments.size()) return base::Errorf("function argument index {} out of range", index);
  if (inEntryPoint_) {
    const ir::FunctionArgument& arg = function_->Arguments[index];
    if (arg.Binding) {
      if (const auto* b = std::get_if<ir::BuiltinBinding>(&*arg.Binding)) return BuiltinText(b->Builtin, false);
      return epArgNames_[index];
    }
    auto it = epStructArgs_.find(index);
    if (it == epStructArgs_.end()) return base::Errorf("entry point argument {} has no stage input", index);
    std::vector<std::string> members;
    for (const EpMember& m : it->second.members) members.push_back(m.name);
    return fmt::format("{}({})", StructName(it->second.type), fmt::join(members, ", "));
  }
  return argumentNames_[functionHandle_.Index()][index];
}

// A paired texture is written as its combined uniform, a block used as a value as a struct
// constructor, and other globals by name. A sampler by itself is an error, as it exists only
// inside pairs. The call may add to loneTextures_, so the globals have to be declared after the
// last expression is written.
base::Result<std::string> Writer::GlobalText(ir::GlobalVariableHandle h, bool asRef) {
  if (!ir::Contains(module_.GlobalVariables, h)) return base::Errorf("global variable {} out of range", h);
  if (globalIsCombined_[h.Index()]) {
    bool paired = false;
    // Any pair without a Shadow type will do, since texel fetches and size queries ignore the
    // sampler's state. Only textures are compared, so a sampler's handle leaves paired false and
    // ends in the error.
    for (const auto& [key, info] : combined_) {
      if (info.texture != h) continue;
      if (!info.typeName.ends_with("Shadow")) return info.name;
      paired = true;
    }
    if (paired) {
      // Shadow samplers only compare; fetches and queries read the texture through a
      // plain sampler of its own.
      loneTextures_.insert(h.Index());
      return globalNames_[h.Index()];
    }
    return base::Errorf("sampler {} is used other than to sample a texture", base::Quote(module_.GlobalVariables[h.Index()].Name));
  }
  const ir::GlobalVariable& g = module_.GlobalVariables[h.Index()];
  if (const ir::TypeInner* inner = Inner(g.Type); inner && std::holds_alternative<ir::SamplerType>(*inner)) {
    return base::Errorf("sampler {} is used other than to sample a texture", base::Quote(g.Name));
  }
  if (IsBlockGlobal(h) && !asRef) {
    // A block is not a value of its struct type: rebuild the struct from the members.
    const auto& st = std::get<ir::StructType>(*Inner(g.Type));
    if (ContainsRuntimeArray(g.Type)) return base::Errorf("buffer {} with a runtime-sized array used as a value", base::Quote(g.Name));
    // The same choice as in WriteBlock: std430 only for a storage buffer while HasCompute() holds.
    const bool std140 = g.Space == ir::AddressSpace::Uniform || !HasCompute();
    std::vector<std::string> members;
    for (uint32_t m = 0; m < st.Members.size(); ++m) {
      const ir::TypeHandle type = st.Members[m].Type;
      // A matrix stored as columns is put back together, and other members are converted from
      // their stored form. Order follows the struct, as the constructor needs.
      if (LayoutOf(type, std140).split) {
        std::vector<std::string> columns;
        for (const std::string& c : ColumnNames(g.Type, m)) columns.push_back(globalNames_[h.Index()] + "." + c);
        members.push_back(MatrixFromColumns(type, columns));
      } else {
        members.push_back(FromLayout(type, std140, globalNames_[h.Index()] + "." + memberNames_[g.Type.Index()][m]));
      }
    }
    return fmt::format("{}({})", StructName(g.Type), fmt::join(members, ", "));
  }
  return globalNames_[h.Index()];
}

// The parentheses round the operand keep the negation of -1 as -(-1), where two bare minus signs
// would read as the decrement operator. GLSL's ! takes a single bool, so vectors go through not().
base::Result<std::string> Writer::Unary(const ir::ExprUnary& e) {
  auto x = Expr(e.Expr);
  if (!x) return x;
  switch (e.Op) {
    case ir::UnaryOperator::Negate: return "-(" + *x + ")";
    case ir::UnaryOperator::LogicalNot:
      if (ShapeOf(e.Expr).kind == Shape::kVector) return "not(" + *x + ")";
      return "!(" + *x + ")";
    case ir::UnaryOperator::BitwiseNot: return "~(" + *x + ")";
  }
  return base::Errorf("unsupported unary operator: {}", static_cast<int>(e.Op));
}

// Returns the operator as the text before, between and after its operands, so that Binary can put
// long chains together without copying operands at each level. The precedence follows GLSL's
// levels, where a lower number binds tighter. Call forms leave it unset and so are always kept
// whole.
base::Result<Writer::BinaryForm> Writer::BinaryFormOf(const ir::ExprBinary& e) {
  using Op = ir::BinaryOperator;
  const Shape ls = ShapeOf(e.Left), rs = ShapeOf(e.Right);
  const bool vector = ls.kind == Shape::kVector || rs.kind == Shape::kVector;
  // An operand of unknown type is left out, as the kind in its Shape was never set from a real
  // type.
  const bool isBool = ls.scalar.Kind == ir::ScalarKind::Bool && ls.kind != Shape::kNone;
  auto infix = [](const char* op, int precedence) { return BinaryForm{"(", fmt::format(" {} ", op), ")", precedence}; };
  auto call = [](const std::string& fn) { return BinaryForm{fn + "(", ", ", ")"}; };
  // Operands of a helper must have one type: a scalar beside a vector is splatted.
  auto helper = [&](std::string_view op) {
    // An ivec3 divided by an int gives _qelm_div_ivec3(a, ivec3(b)), with the splat closed by an
    // extra parenthesis in front of the suffix. With the scalar on the left, the splat closes in
    // front of the comma.
    BinaryForm f = call(ArithHelper(op, ls.kind == Shape::kVector ? ls : rs));
    if (ls.kind == Shape::kScalar && rs.kind == Shape::kVector) {
      f.prefix += ShapeName(rs) + "(";
      f.middle.insert(0, ")");
    }
    if (rs.kind == Shape::kScalar && ls.kind == Shape::kVector) {
      f.middle += ShapeName(ls) + "(";
      f.suffix.insert(0, ")");
    }
    return f;
  };
  switch (e.Op) {
    case Op::Add: return infix("+", 5);
    case Op::Subtract: return infix("-", 5);
    case Op::Multiply: return infix("*", 4);
    case Op::Divide:
      // Integers go through the helper because of zero divisors and overflow; float division stays
      // a plain operator.
      if (IsInteger(ls)) return helper("div");
      return infix("/", 4);
    case Op::Modulo:
      if (ls.kind != Shape::kScalar && ls.kind != Shape::kVector) return base::NewError("remainder of operands of unknown type");
      return helper("mod");
    // On vectors GLSL's == gives one bool for the whole, while the IR means one per component, so
    // vectors use the function form here and in the comparisons below.
    case Op::Equal: return vector ? call("equal") : infix("==", 8);
    case Op::NotEqual: return vector ? call("notEqual") : infix("!=", 8);
    case Op::Less: return vector ? call("lessThan") : infix("<", 7);
    case Op::LessEqual: return vector ? call("lessThanEqual") : infix("<=", 7);
    case Op::Greater: return vector ? call("greaterThan") : infix(">", 7);
    case Op::GreaterEqual: return vector ? call("greaterThanEqual") : infix(">=", 7);
    case Op::And:
    case Op::InclusiveOr:
      if (isBool && vector) {
        const std::string u = VectorName({ir::ScalarKind::Uint, 4}, ls.size);
        // GLSL has no & or | for bools. Two bvec2 operands give bvec2(uvec2(a) & uvec2(b)), which
        // works on 0 and 1 in each component.
        return BinaryForm{ShapeName(ls) + "(" + u + "(", fmt::format(") {} {}(", e.Op == Op::And ? "&" : "|", u), "))"};
      }
      if (isBool) return e.Op == Op::And ? infix("&&", 12) : infix("||", 14);
      return e.Op == Op::And ? infix("&", 9) : infix("|", 11);
    case Op::ExclusiveOr:
      // Exclusive or of two bools is the same as inequality.
      if (isBool) return vector ? call("notEqual") : infix("!=", 8);
      return infix("^", 10);
    case Op::LogicalAnd: return infix("&&", 12);
    case Op::LogicalOr: return infix("||", 14);
    // A shift by 33 becomes a shift by 33 & 31 = 1. The mask is written in the signedness of the
    // amount, so both sides of & have one type.
    case Op::ShiftLeft:
    case Op::ShiftRight:
      // WGSL shifts by the amount modulo the bit width; GLSL leaves larger ones undefined.
      return BinaryForm{"(", e.Op == Op::ShiftLeft ? " << (" : " >> (",
                        rs.scalar.Kind == ir::ScalarKind::Sint ? " & 31))" : " & 31u))", 6};
  }
  return base::Errorf("unsupported binary operator: {}", static_cast<int>(e.Op));
}

// Operator chains as long as the source's (a sum of many terms) are walked along their
// spine without recursion: each node's operand that is an unnamed operator continues
// the spine (the left one when both are), and only the other operand recurses. The
// text is put together once, outermost prefixes first, so it stays linear in size.
base::Result<std::string> Writer::Binary(ir::ExpressionHandle h) {
  // One operator of the chain. The vector of nodes runs from the outermost operator at index 0 to
  // the innermost at the back.
  struct Node {
    const ir::ExprBinary* e = nullptr;
    bool spineLeft = true;  // the spine continues through the left operand
    BinaryForm form;
    std::string other;  // the text of the operand off the spine
    bool bare = false;  // written without its outer parentheses
  };
  // A named operand ends the spine, because it is written as its name and its operator must not
  // appear again.
  auto chained = [&](ir::ExpressionHandle c) -> const ir::ExprBinary* {
    const ir::Expression* x = named_.contains(c.Index()) ? nullptr : ExprAt(c);
    return x ? std::get_if<ir::ExprBinary>(&x->Kind) : nullptr;
  };
  std::vector<Node> spine;
  const ir::ExprBinary* e = chained(h);
  ir::ExpressionHandle leaf = h;
  while (e) {
    // A spine longer than the function's expressions runs round a cycle.
    if (spine.size() >= function_->Expressions.size()) return base::NewError("expressions nested too deeply");
    const ir::ExprBinary* left = chained(e->Left);
    const ir::ExprBinary* right = left ? nullptr : chained(e->Right);
    Node& n = spine.emplace_back();
    n.e = e;
    // If neither operand is an unnamed operator, the left one becomes the leaf and the right one
    // is written as the other operand.
    n.spineLeft = left || !right;
    leaf = n.spineLeft ? e->Left : e->Right;
    e = left ? left : right;
  }
  // The leaf is a name or something other than an operator, so this call does not walk the same
  // chain again.
  auto text = Expr(leaf);
  if (!text) return text;
  // Adds up the length before anything is joined, which allows both the early limit in the loop
  // and a single reserve afterwards.
  size_t size = text->size();
  // Goes from the innermost node outwards, so that the form of spine[i + 1] is already known when
  // its parent compares levels with it.
  for (size_t i = spine.size(); i-- > 0;) {
    Node& n = spine[i];
    auto form = BinaryFormOf(*n.e);
    if (!form) return form.error();
    n.form = std::move(*form);
    auto other = Expr(n.spineLeft ? n.e->Right : n.e->Left);
    if (!other) return other;
    n.other = std::move(*other);
    size += n.form.prefix.size() + n.form.middle.size() + n.form.suffix.size() + n.other.size();
    if (size > kMaxExpressionText) return base::Errorf("expression {} is too large to write ({} bytes)", h, size);
    // GLSL's binary operators group to the left, so a left operand of the same level
    // needs no parentheses; a long chain then does not nest deeply in the text either.
    if (i + 1 < spine.size() && n.spineLeft && n.form.precedence && spine[i + 1].form.precedence == n.form.precedence) {
      // This turns (((a + b) + c) + d) into (a + b + c + d). A node on the right of its parent
      // keeps its parentheses, since a - (b - c) is not a - b - c.
      spine[i + 1].bare = true;
    }
  }
  std::string out;
  out.reserve(size);
  for (const Node& n : spine) {
    // bare cuts the first character of the prefix, and further down the last of the suffix. Only
    // forms with a precedence become bare, and in those the two characters are the outer
    // parentheses.
    out += std::string_view(n.form.prefix).substr(n.bare ? 1 : 0);
    if (!n.spineLeft) out.append(n.other).append(n.form.middle);
  }
  out += *text;
  // Closes the forms from the inside out. For a * (b + c) the first loop writes (a * ( and the
  // leaf adds b, then this loop adds + c and both closing parentheses.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    if (it->spineLeft) out.append(it->form.middle).append(it->other);
    out += std::string_view(it->form.suffix).substr(0, it->form.suffix.size() - (it->bare ? 1 : 0));
  }
  return out;
}

// A scalar condition picks one whole value with ?:. A vector condition picks per component, for
// which mix with a bool vector serves f32 and a helper with a loop serves the other types.
base::Result<std::string> Writer::Select(const ir::ExprSelect& e) {
  auto c = Expr(e.Condition);
  if (!c) return c;
  auto a = Expr(e.Accept);
  if (!a) return a;
  auto b = Expr(e.Reject);
  if (!b) return b;
  const Shape cs = ShapeOf(e.Condition);
  if (cs.kind != Shape::kVector) return fmt::format("({} ? {} : {})", *c, *a, *b);
  const Shape s = ShapeOf(e.Accept);
  // mix takes the value for false first, so reject stands before accept.
  if (s.scalar.Kind == ir::ScalarKind::Float && s.scalar.Width == 4) return fmt::format("mix({}, {}, {})", *b, *a, *c);
  const std::string type = ShapeName(s);
  const std::string cond = VectorName({ir::ScalarKind::Bool, 1}, cs.size);
  // b doubles as the result: the loop overwrites the components whose condition is true and leaves
  // the rejected ones as they came in.
  const std::string name = Helper(
      "_qelm_select_" + type,
      fmt::format("{0} _qelm_select_{0}({1} c, {0} a, {0} b) {{\n    for (int i = 0; i < {2}; i++) {{\n"
                  "        if (c[i]) b[i] = a[i];\n    }}\n    return b;\n}}\n",
                  type, cond, cs.size));
  return fmt::format("{}({}, {}, {})", name, *c, *a, *b);
}

// Writes the arguments first and then picks the GLSL spelling. Where GLSL's result differs from
// WGSL's or is undefined, the call goes to a helper or has a correction wrapped round it. The type
// that steers these choices is that of the first argument.
base::Result<std::string> Writer::Math(const ir::ExprMath& e) {
  using M = ir::MathFunction;
  const auto fun = static_cast<size_t>(e.Fun);
  // The enum's value is the index, so kMathNames must keep the order of ir::MathFunction.
  // PackedHelper takes its helper names from the same table.
  const std::string wgsl = fun < std::size(kMathNames) ? kMathNames[fun] : "unknown";
  std::vector<std::string> args;
  // An empty argument slot is skipped, so args holds only what was given. Branches that read past
  // the first argument call need() beforehand.
  for (auto h : {std::optional<ir::ExpressionHandle>(e.Arg), e.Arg1, e.Arg2, e.Arg3}) {
    if (!h) continue;
    auto t = Expr(*h);
    if (!t) return t;
    args.push_back(std::move(*t));
  }
  auto need = [&](size_t n) -> base::Status {
    if (args.size() < n) return base::Errorf("{} takes {} arguments, got {}", wgsl, n, args.size());
    return base::Ok();
  };
  if (auto s = need(1); !s) return s.error();
  const Shape s = ShapeOf(e.Arg);
  // Left empty for a matrix or an unknown operand; frexp tests for that before it puts the type
  // into a helper name.
  const std::string type = s.kind == Shape::kScalar || s.kind == Shape::kVector ? ShapeName(s) : "";
  const std::string& x = args[0];
  const std::string all = fmt::format("{}", fmt::join(args, ", "));
  auto plain = [&](const char* name) { return fmt::format("{}({})", name, all); };
  auto bits = [&](const char* name) {
    Require(400, nullptr, wgsl);
    return fmt::format("{}({})", name, all);
  };
  auto uintOf = [&] { return VectorName({ir::ScalarKind::Uint, 4}, s.size); };
  switch (e.Fun) {
    case M::Abs:
      // GLSL's abs has no unsigned form, and an unsigned value is its own absolute value.
      if (s.scalar.Kind == ir::ScalarKind::Uint) return "(" + x + ")";
      return plain("abs");
    case M::Min: return plain("min");
    case M::Max: return plain("max");
    case M::Clamp: return plain("clamp");
    case M::Saturate: return fmt::format("clamp({}, 0.0, 1.0)", x);
    case M::Cos: return plain("cos");
    case M::Cosh: return plain("cosh");
    case M::Sin: return plain("sin");
    case M::Sinh: return plain("sinh");
    case M::Tan: return plain("tan");
    case M::Tanh: return plain("tanh");
    case M::Acos: return plain("acos");
    case M::Asin: return plain("asin");
    // GLSL's atan takes one or two arguments, so the number of arguments written tells the two
    // functions apart.
    case M::Atan:
    case M::Atan2: return plain("atan");
    case M::Asinh: return plain("asinh");
    case M::Acosh: return plain("acosh");
    case M::Atanh: return plain("atanh");
    case M::Radians: return plain("radians");
    case M::Degrees: return plain("degrees");
    case M::Ceil: return plain("ceil");
    case M::Floor: return plain("floor");
    case M::Round: return plain("roundEven");  // WGSL rounds halves to even
    case M::Fract: return plain("fract");
    case M::Trunc: return plain("trunc");
    case M::Frexp: {
      Require(400, nullptr, "frexp");
      if (type.empty()) return base::NewError("frexp of an operand of unknown type");
      const std::string exp = s.kind == Shape::kVector ? fmt::format("ivec{}", s.size) : "int";
      const std::string name = Helper("_qelm_frexp_fract_" + type,
                                      fmt::format("{0} _qelm_frexp_fract_{0}({0} x) {{\n    {1} e;\n    return frexp(x, e);\n}}\n",
                                                  type, exp));
      return fmt::format("{}({})", name, x);
    }
    case M::Ldexp:
      Require(400, nullptr, "ldexp");
      return plain("ldexp");
    case M::Exp: return plain("exp");
    case M::Exp2: return plain("exp2");
    case M::Log: return plain("log");
    case M::Log2: return plain("log2");
    case M::Pow: return plain("pow");
    case M::Dot: {
      if (s.scalar.Kind == ir::ScalarKind::Float || s.kind != Shape::kVector) return plain("dot");
      // GLSL's dot takes floats only: integer vectors multiply and add their components.
      if (auto st = need(2); !st) return st.error();
      const std::string name = fmt::format("_qelm_dot_{}", type);
      std::vector<std::string> terms;
      // For ivec3 the helper returns a.x * b.x + a.y * b.y + a.z * b.z as an int. Being a
      // function, it evaluates each argument once, however long its text is.
      for (int i = 0; i < s.size; ++i) terms.push_back(fmt::format("a.{0} * b.{0}", "xyzw"[i]));
      return plain(Helper(name, fmt::format("{0} {1}({2} a, {2} b) {{\n    return {3};\n}}\n", ScalarName(s.scalar), name,
                                             type, fmt::join(terms, " + ")))
                       .c_str());
    }
    case M::Outer: return plain("outerProduct");
    case M::Cross: return plain("cross");
    case M::Distance: return plain("distance");
    case M::Length: return plain("length");
    case M::Normalize: return plain("normalize");
    case M::FaceForward: return plain("faceforward");
    case M::Reflect: return plain("reflect");
    case M::Refract: return plain("refract");
    case M::Sign: return plain("sign");
    case M::Fma:
      if (auto st = need(3); !st) return st.error();
      // fma is core only from GLSL 4.00. Older versions get a product and a sum, which may round
      // differently.
      if (!VersionAtLeast(400)) return fmt::format("(({} * {}) + {})", args[0], args[1], args[2]);
      return plain("fma");
    case M::Mix: return plain("mix");
    case M::Step: return plain("step");
    case M::SmoothStep: return plain("smoothstep");
    case M::Sqrt: return plain("sqrt");
    case M::InverseSqrt: return plain("inversesqrt");
    case M::Inverse: return plain("inverse");
    case M::Transpose: return plain("transpose");
    case M::Determinant: return plain("determinant");
    case M::QuantizeF16: {
      Require(420, "GL_ARB_shading_language_packing", wgsl);
      // Packing to half precision and back drops what an f16 cannot hold. packHalf2x16 works on
      // two values, so a scalar is doubled into a vec2 and one of them is read back.
      if (s.kind == Shape::kScalar) return fmt::format("unpackHalf2x16(packHalf2x16(vec2({}))).x", x);
      if (s.kind == Shape::kVector && s.size == 2) return fmt::format("unpackHalf2x16(packHalf2x16({}))", x);
      if (s.kind != Shape::kVector) return base::NewError("quantizeToF16 of an operand of unknown type");
      // Three and four components do not fit into one vec2, so the helper sends them through the
      // same round trip one at a time.
      const std::string name = Helper(
          "_qelm_quantize_" + type,
          fmt::format("{0} _qelm_quantize_{0}({0} x) {{\n    for (int i = 0; i < {1}; i++) {{\n"
                      "        x[i] = unpackHalf2x16(packHalf2x16(vec2(x[i]))).x;\n    }}\n    return x;\n}}\n",
                      type, s.size));
      return fmt::format("{}({})", name, x);
    }
    case M::CountTrailingZeros:
      // findLSB(0) is -1; WGSL wants the bit width.
      Require(400, nullptr, wgsl);
      // For 0 the -1 from findLSB becomes 4294967295 as a uint, and min brings it down to 32. For
      // 8 the result is 3.
      return fmt::format("{}(min({}(findLSB({})), {}(32u)))", type, uintOf(), x, uintOf());
    case M::CountLeadingZeros: {
      // Counted on the bits: findMSB of a negative int would skip the sign bits.
      Require(400, nullptr, wgsl);
      const std::string i = VectorName({ir::ScalarKind::Sint, 4}, s.size);
      // For 0 findMSB gives -1, and 31 - (-1) is 32. For 1 it gives 0, so the result is 31.
      return fmt::format("{}({}(31) - findMSB({}({})))", type, i, uintOf(), x);
    }
    case M::CountOneBits:
      // bitCount returns a signed result even for unsigned input, so it is converted back to the
      // operand's type.
      return type + "(" + bits("bitCount") + ")";
    case M::ReverseBits: return bits("bitfieldReverse");
    case M::ExtractBits:
    case M::InsertBits: {
      // Both functions share one helper text, which differs in the newbits parameter. An offset of
      // 28 with a count of 8 leaves min(8, 32 - 28) = 4 bits, and an offset of 40 is cut to 32,
      // which leaves none.
      const bool insert = e.Fun == M::InsertBits;
      if (auto st = need(insert ? 4 : 3); !st) return st.error();
      Require(400, nullptr, wgsl);
      // WGSL clamps the offset and count into the value; GLSL leaves that undefined.
      const std::string name = Helper(
          fmt::format("_qelm_{}_{}", wgsl, type),
          fmt::format("{0} _qelm_{1}_{0}({0} e, {2}uint offset, uint count) {{\n"
                      "    uint o = min(offset, 32u);\n    uint c = min(count, 32u - o);\n"
                      "    return bitfield{3}(e, {4}int(o), int(c));\n}}\n",
                      type, wgsl, insert ? type + " newbits, " : "", insert ? "Insert" : "Extract", insert ? "newbits, " : ""));
      return plain(name.c_str());
    }
    // Both GLSL functions return -1 if no bit is found. Converted to uint that is 4294967295,
    // which is also WGSL's answer.
    case M::FirstTrailingBit: return type + "(" + bits("findLSB") + ")";
    case M::FirstLeadingBit: return type + "(" + bits("findMSB") + ")";
    case M::Pack4x8snorm:
    case M::Pack2x16snorm: {
      // WGSL rounds with floor(0.5 + scale * clamp(e, -1, 1)); GLSL's packing rounds
      // halves away from zero.
      const bool four = e.Fun == M::Pack4x8snorm;
      const std::string name = fmt::format("_qelm_{}", wgsl);
      // For -0.5 the scaled value is -63.5; adding 0.5 gives -63, which floor keeps, where
      // rounding away from zero would give -64. The mask then leaves the low byte, 193.
      const std::string text =
          four ? fmt::format("uint {}(vec4 e) {{\n    uvec4 b = uvec4(ivec4(floor(0.5 + 127.0 * clamp(e, -1.0, 1.0)))) & 255u;\n"
                             "    return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24);\n}}\n", name)
               : fmt::format("uint {}(vec2 e) {{\n    uvec2 b = uvec2(ivec2(floor(0.5 + 32767.0 * clamp(e, -1.0, 1.0)))) & 65535u;\n"
                             "    return b.x | (b.y << 16);\n}}\n", name);
      return plain(Helper(name, text).c_str());
    }
    case M::Pack4x8unorm:
    case M::Pack2x16unorm:
    case M::Pack2x16float:
    case M::Unpack4x8snorm:
    case M::Unpack4x8unorm:
    case M::Unpack2x16snorm:
    case M::Unpack2x16unorm:
    case M::Unpack2x16float: {
      // Indexed by the distance from Pack4x8snorm, so the order has to follow the enum from there
      // on. The null entries belong to the integer packing functions, which PackedHelper handles.
      // The two snorm packings in this table are answered by the branch above.
      static constexpr const char* kPacking[] = {"packSnorm4x8",   "packUnorm4x8",   "packSnorm2x16",
                                                 "packUnorm2x16",  "packHalf2x16",   nullptr,
                                                 nullptr,          nullptr,          nullptr,
                                                 "unpackSnorm4x8", "unpackUnorm4x8", "unpackSnorm2x16",
                                                 "unpackUnorm2x16", "unpackHalf2x16"};
      Require(420, "GL_ARB_shading_language_packing", wgsl);
      return plain(kPacking[fun - static_cast<size_t>(M::Pack4x8snorm)]);
    }
    case M::Dot4I8Packed:
    case M::Dot4U8Packed:
    case M::Pack4xI8:
    case M::Pack4xU8:
    case M::Pack4xI8Clamp:
    case M::Pack4xU8Clamp:
    case M::Unpack4xI8:
    case M::Unpack4xU8:
      return plain(PackedHelper(e.Fun).c_str());
    default:
      return base::Errorf("unsupported math function: {} ({})", fun, wgsl);
  }
}

// Covers conversions of the value and casts of the bits. Convert is set for the first and holds
// the target's width in bytes. The target keeps the component count of the operand.
base::Result<std::string> Writer::As(const ir::ExprAs& e) {
  auto x = Expr(e.Expr);
  if (!x) return x;
  const Shape s = ShapeOf(e.Expr);
  if (s.kind != Shape::kScalar && s.kind != Shape::kVector && s.kind != Shape::kMatrix) {
    return base::NewError("conversion of an operand that is not a scalar, vector or matrix");
  }
  Shape target = s;
  target.scalar.Kind = e.Kind;
  if (e.Convert) {
    // A bool gets width 1 whatever width Convert holds.
    target.scalar.Width = e.Kind == ir::ScalarKind::Bool ? 1 : *e.Convert;
    if (s.scalar.Kind == ir::ScalarKind::Float && s.scalar.Width == 4 &&
        (e.Kind == ir::ScalarKind::Sint || e.Kind == ir::ScalarKind::Uint)) {
      // GLSL leaves out-of-range conversions undefined; WGSL saturates to the nearest
      // integer of the type: clamped to the f32-representable ends of the range, and the
      // type's largest integer above the upper one.
      const bool sint = e.Kind == ir::ScalarKind::Sint;
      const std::string to = ShapeName(target), from = ShapeName(s);
      const std::string at = s.kind == Shape::kVector ? "[i]" : "";
      // For int, 3000000000.0 is first clamped to the largest f32 below 2^31, then found to lie
      // above it and replaced by 2147483647. The clamp has to come before the constructor, because
      // converting the raw value is the undefined step.
      const std::string above = fmt::format("if (x{} > {:.1f}) r{} = {};\n", at, sint ? ir::kMaxI32AsF32 : ir::kMaxU32AsF32, at,
                                            sint ? "2147483647" : "4294967295u");
      const std::string name = fmt::format("_qelm_{}_of_{}", to, from);
      return fmt::format(
          "{}({})",
          Helper(name, fmt::format("{} {}({} x) {{\n    {} r = {}(clamp(x, {:.1f}, {:.1f}));\n{}    return r;\n}}\n", to,
                                   name, from, to, to, sint ? ir::kMinI32AsF32 : 0.0f, sint ? ir::kMaxI32AsF32 : ir::kMaxU32AsF32,
                                   s.kind == Shape::kVector
                                       ? fmt::format("    for (int i = 0; i < {}; i++) {{\n        {}    }}\n", s.size, above)
                                       : "    " + above)),
          *x);
    }
    return ShapeName(target) + "(" + *x + ")";
  }
  // A bit cast keeps the width and reinterprets the bits.
  const ir::ScalarKind from = s.scalar.Kind, to = e.Kind;
  if (from == ir::ScalarKind::Bool || to == ir::ScalarKind::Bool || s.kind == Shape::kMatrix) {
    return base::NewError("bitcast of a bool or matrix has no GLSL form");
  }
  if (from == to) return *x;
  // The constructor int(x) would convert the value, so that 1.0 became 1, while
  // floatBitsToInt(1.0) gives 1065353216, the pattern 0x3F800000.
  if (from == ir::ScalarKind::Float) return fmt::format("{}({})", to == ir::ScalarKind::Sint ? "floatBitsToInt" : "floatBitsToUint", *x);
  if (to == ir::ScalarKind::Float) return fmt::format("{}({})", from == ir::ScalarKind::Sint ? "intBitsToFloat" : "uintBitsToFloat", *x);
  return ShapeName(target) + "(" + *x + ")";  // int <-> uint keeps the bits
}

// The packed 8-bit integer functions, byte 0 in the low bits.
std::string Writer::PackedHelper(ir::MathFunction fun) {
  using M = ir::MathFunction;
  // Shifts each byte down into a component of its own and masks off the rest: 0x04030201 gives 1,
  // 2, 3, 4.
  const std::string bytesU = "(uvec4(a) >> uvec4(0u, 8u, 16u, 24u)) & 255u";
  // Moves each byte to the top of its component and shifts it back as a signed value, which
  // carries the sign down. A low byte of 0xFF becomes 0xFF000000 and then -1.
  const std::string bytesI = "ivec4(uvec4(a) << uvec4(24u, 16u, 8u, 0u)) >> 24";
  // The mask keeps the low eight bits, so -1 is stored as 255 and 300 wraps to 44. The clamp
  // variants limit the value before this step.
  const std::string pack = "    uvec4 b = uvec4(v) & 255u;\n    return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24);\n";
  const std::string name = fmt::format("_qelm_{}", kMathNames[static_cast<size_t>(fun)]);
  std::string text;
  switch (fun) {
    case M::Dot4I8Packed:
      // The second operand reuses the unpacking text with a replaced by b. Searching for a
      // together with its closing parenthesis finds the parameter, and only that one character is
      // replaced.
      text = fmt::format("int {}(uint a, uint b) {{\n    ivec4 x = {};\n    ivec4 y = {};\n"
                         "    return x.x * y.x + x.y * y.y + x.z * y.z + x.w * y.w;\n}}\n",
                         name, bytesI, std::string(bytesI).replace(bytesI.find("a)"), 1, "b"));
      break;
    case M::Dot4U8Packed:
      text = fmt::format("uint {}(uint a, uint b) {{\n    uvec4 x = {};\n    uvec4 y = {};\n"
                         "    return x.x * y.x + x.y * y.y + x.z * y.z + x.w * y.w;\n}}\n",
                         name, bytesU, std::string(bytesU).replace(bytesU.find("a)"), 1, "b"));
      break;
    case M::Pack4xI8: text = fmt::format("uint {}(ivec4 v) {{\n{}}}\n", name, pack); break;
    case M::Pack4xU8: text = fmt::format("uint {}(uvec4 v) {{\n{}}}\n", name, pack); break;
    case M::Pack4xI8Clamp:
      // Limits to the signed byte range first, so 300 is packed as 127 and -200 as -128 instead of
      // wrapping.
      text = fmt::format("uint {}(ivec4 v) {{\n    v = clamp(v, ivec4(-128), ivec4(127));\n{}}}\n", name, pack);
      break;
    case M::Pack4xU8Clamp:
      text = fmt::format("uint {}(uvec4 v) {{\n    v = min(v, uvec4(255u));\n{}}}\n", name, pack);
      break;
    case M::Unpack4xI8: text = fmt::format("ivec4 {}(uint a) {{\n    return {};\n}}\n", name, bytesI); break;
    // Stands for Unpack4xU8, the one function left among those Math passes in.
    default: text = fmt::format("uvec4 {}(uint a) {{\n    return {};\n}}\n", name, bytesU); break;
  }
  return Helper(name, text);
}

// GLSL takes texel coordinates as signed ints, while WGSL allows unsigned ones too, so the
// conversion is written in either case.
std::string Writer::IntCoord(const std::string& text, const Shape& shape) {
  if (shape.kind == Shape::kVector) return VectorName({ir::ScalarKind::Sint, 4}, shape.size) + "(" + text + ")";
  return "int(" + text + ")";
}

// Hands back both the text and, through image, the type the callers branch on. image is null if
// the operand is not a texture, so it may be used only after the Result has been tested.
base::Result<std::string> Writer::ImageOperand(ir::ExpressionHandle h, const ir::ImageType** image) {
  const ir::TypeInner* inner = ExprInner(h);
  *image = inner ? std::get_if<ir::ImageType>(inner) : nullptr;
  if (!*image) return base::NewError("image operand is not a texture");
  return Expr(h);
}

// Builds the coordinate in steps, with the clamp first, then the array layer, then the depth
// reference, and picks the function by gather, comparison and level. Texture and sampler are not
// written as operands: the uniform of their pair stands for both. ScanPairs must therefore have
// gone through this function before.
base::Result<std::string> Writer::ImageSample(const ir::ExprImageSample& e) {
  auto tex = ResolveGlobal(*function_, e.Image);
  auto smp = ResolveGlobal(*function_, e.Sampler);
  auto pair = tex && smp ? combined_.find({tex->Index(), smp->Index()}) : combined_.end();
  if (pair == combined_.end()) return base::NewError("texture sample whose texture and sampler are not module globals");
  const std::string& n = pair->second.name;
  // These std::get calls rely on ScanPairs, which enters a pair only after finding an image type
  // and a sampler type behind it.
  const auto& image = std::get<ir::ImageType>(*Inner(module_.GlobalVariables[tex->Index()].Type));
  const bool comparison = std::get<ir::SamplerType>(*Inner(module_.GlobalVariables[smp->Index()].Type)).Comparison;
  if (image.Multisampled) return base::NewError("multisampled textures cannot be sampled");
  auto coord = Expr(e.Coordinate);
  if (!coord) return coord;
  // The number of coordinate components. A cube is looked up by direction and so counts as 3, like
  // a 3D texture.
  const int dims = image.Dim == ir::ImageDimension::Dim1D   ? 1
                   : image.Dim == ir::ImageDimension::Dim2D ? 2
                                                            : 3;
  std::string c = *coord;
  // On a level 256 texels wide the coordinate is held between 0.5 / 256 and 1 - 0.5 / 256, about
  // 0.00195 and 0.99805. This happens before the layer is joined on, so the layer is not clamped.
  if (e.ClampToEdge) {
    // Half a texel in from each edge of level 0, so no filter reaches past it.
    c = fmt::format("clamp({0}, vec2(0.5) / vec2(textureSize({1}, 0)), vec2(1.0) - vec2(0.5) / vec2(textureSize({1}, 0)))",
                    c, n);
  }
  auto floatVec = [](int size) { return size == 1 ? std::string("float") : fmt::format("vec{}", size); };
  int size = dims;
  if (e.ArrayIndex) {
    auto layer = Expr(*e.ArrayIndex);
    if (!layer) return layer;
    // GLSL takes the layer as a float at the end of the coordinate, so a 2D array uses vec3(c,
    // float(layer)). size follows the longer vector for the depth reference below.
    c = fmt::format("{}({}, float({}))", floatVec(dims + 1), c, *layer);
    ++size;
  }
  std::optional<std::string> offset;
  if (e.Offset) {
    auto o = Expr(*e.Offset);
    if (!o) return o;
    offset = *o;
  }
  std::optional<std::string> dref;
  if (e.DepthRef) {
    auto d = Expr(*e.DepthRef);
    if (!d) return d;
    dref = *d;
  }
  // A Shadow sampler cannot be read without a reference and another sampler cannot take one, so a
  // mismatch has no GLSL text.
  if (dref.has_value() != comparison) {
    return base::NewError(comparison ? "a comparison sampler used without a depth reference"
                                     : "a depth comparison with a sampler that does not compare");
  }
  if (e.Gather) {
    Require(400, "GL_ARB_gpu_shader5", "textureGather");
    // Without a comparison the last argument is the number of the component to gather. The result
    // is four texels, so no .x is added for depth textures here.
    const std::string last = dref ? *dref : fmt::format("{}", static_cast<int>(*e.Gather));
    // The component or depth reference comes last, except that a depth reference
    // precedes the offset.
    if (offset && dref) return fmt::format("textureGatherOffset({}, {}, {}, {})", n, c, *dref, *offset);
    if (offset) return fmt::format("textureGatherOffset({}, {}, {}, {})", n, c, *offset, last);
    return fmt::format("textureGather({}, {}, {})", n, c, last);
  }
  // Direction and layer already fill a vec4 for a cube array, which leaves no room in the
  // coordinate for the reference.
  const bool cubeArray = image.Dim == ir::ImageDimension::DimCube && image.Arrayed;
  if (dref) {
    // Shadow lookups carry the reference as the last coordinate (beside it for cube arrays).
    if (cubeArray) {
      // Outside fragment shaders an implicit-level lookup reads the base level, which is
      // level zero: the one form GLSL has serves both.
      const bool fragment = entry_ && module_.EntryPoints[*entry_].Stage == ir::ShaderStage::Fragment;
      if (!std::holds_alternative<ir::SampleLevelAuto>(e.Level) && fragment) {
        return base::NewError("a depth comparison at level zero on a cube array texture has no GLSL form");
      }
      return fmt::format("texture({}, {}, {})", n, c, *dref);
    }
    // For a 2D array size is 3, so this gives vec4(c, dref).
    const std::string p = fmt::format("{}({}, {})", floatVec(size + 1), c, *dref);
    if (std::holds_alternative<ir::SampleLevelAuto>(e.Level)) {
      if (offset && image.Arrayed) Require(430, nullptr, "an offset depth comparison on an array texture");
      return offset ? fmt::format("textureOffset({}, {}, {})", n, p, *offset) : fmt::format("texture({}, {})", n, p);
    }
    // In WGSL a comparison with a level that is not automatic reads level zero, so no level text
    // is built from e.Level in what follows.
    if (image.Dim == ir::ImageDimension::Dim2D && !image.Arrayed) {
      return offset ? fmt::format("textureLodOffset({}, {}, 0.0, {})", n, p, *offset)
                    : fmt::format("textureLod({}, {}, 0.0)", n, p);
    }
    // No explicit-level shadow lookup exists for arrays and cubes; zero gradients pick level 0.
    const std::string zero = floatVec(dims) + "(0.0)";
    return offset ? fmt::format("textureGradOffset({}, {}, {}, {}, {})", n, p, zero, zero, *offset)
                  : fmt::format("textureGrad({}, {}, {}, {})", n, p, zero, zero);
  }
  // Through an ordinary sampler type GLSL returns a vec4 even for a depth texture, where the IR
  // expects a single float.
  const std::string depthValue = image.Class == ir::ImageClass::Depth ? ".x" : "";
  using R = base::Result<std::string>;
  auto text = std::visit(
      Overloaded{
          [&](const ir::SampleLevelAuto&) -> R {
            return offset ? fmt::format("textureOffset({}, {}, {})", n, c, *offset) : fmt::format("texture({}, {})", n, c);
          },
          [&](const ir::SampleLevelZero&) -> R {
            return offset ? fmt::format("textureLodOffset({}, {}, 0.0, {})", n, c, *offset)
                          : fmt::format("textureLod({}, {}, 0.0)", n, c);
          },
          [&](const ir::SampleLevelExact& l) -> R {
            auto level = Expr(l.Level);
            if (!level) return level;
            // textureLod takes a float level, while WGSL gives depth textures an integer one,
            // hence the conversion.
            return offset ? fmt::format("textureLodOffset({}, {}, float({}), {})", n, c, *level, *offset)
                          : fmt::format("textureLod({}, {}, float({}))", n, c, *level);
          },
          [&](const ir::SampleLevelBias& l) -> R {
            auto bias = Expr(l.Bias);
            if (!bias) return bias;
            // The bias comes after the offset, whereas an explicit level or gradients come before
            // it; GLSL fixes this order.
            return offset ? fmt::format("textureOffset({}, {}, {}, {})", n, c, *offset, *bias)
                          : fmt::format("texture({}, {}, {})", n, c, *bias);
          },
          [&](const ir::SampleLevelGradient& l) -> R {
            auto x = Expr(l.X);
            if (!x) return x;
            auto y = Expr(l.Y);
            if (!y) return y;
            return offset ? fmt::format("textureGradOffset({}, {}, {}, {}, {})", n, c, *x, *y, *offset)
                          : fmt::format("textureGrad({}, {}, {}, {})", n, c, *x, *y);
          },
      },
      e.Level);
  if (!text) return text;
  return *text + depthValue;
}

// Reads one texel by integer coordinate, with imageLoad for storage images and texelFetch for the
// rest. The operand goes through Expr, so a global texture paired only with comparison samplers is
// fetched through a plain uniform of its own, which GlobalText asks for.
base::Result<std::string> Writer::ImageLoad(const ir::ExprImageLoad& e) {
  const ir::ImageType* image = nullptr;
  auto img = ImageOperand(e.Image, &image);
  if (!img) return img;
  auto coord = Expr(e.Coordinate);
  if (!coord) return coord;
  const Shape cs = ShapeOf(e.Coordinate);
  std::string c = IntCoord(*coord, cs);
  if (e.ArrayIndex) {
    auto layer = Expr(*e.ArrayIndex);
    if (!layer) return layer;
    // Starts again from the unconverted text, since the ivec constructor converts it: a
    // two-component coordinate gives ivec3(coord, int(layer)).
    c = fmt::format("ivec{}({}, int({}))", (cs.kind == Shape::kVector ? cs.size : 1) + 1, *coord, *layer);
  }
  if (image->Class == ir::ImageClass::Storage) return fmt::format("imageLoad({}, {})", *img, c);
  const std::string depthValue = image->Class == ir::ImageClass::Depth ? ".x" : "";
  if (image->Multisampled) {
    // On a multisampled texture texelFetch takes the sample index in the place of the level, so a
    // missing index is an error and not replaced by 0.
    if (!e.Sample) return base::NewError("load from a multisampled texture without a sample index");
    auto sample = Expr(*e.Sample);
    if (!sample) return sample;
    return fmt::format("texelFetch({}, {}, int({})){}", *img, c, *sample, depthValue);
  }
  // texelFetch needs a level here, so level 0 is written if the IR names none.
  std::string level = "0";
  if (e.Level) {
    auto l = Expr(*e.Level);
    if (!l) return l;
    level = "int(" + *l + ")";
  }
  return fmt::format("texelFetch({}, {}, {}){}", *img, c, level, depthValue);
}

// GLSL answers size queries in signed ints and adds the layer count as the last component. The
// parts that were asked for are picked out and converted to uint or uvec.
base::Result<std::string> Writer::ImageQuery(const ir::ExprImageQuery& e) {
  const ir::ImageType* image = nullptr;
  auto img = ImageOperand(e.Image, &image);
  if (!img) return img;
  const bool storage = image->Class == ir::ImageClass::Storage;
  // A cube counts as 2 here, unlike in ImageSample, because its size is the width and height of
  // one face.
  const int dims = image->Dim == ir::ImageDimension::Dim1D   ? 1
                   : image->Dim == ir::ImageDimension::Dim3D ? 3
                                                             : 2;
  using R = base::Result<std::string>;
  // Storage images and multisampled textures have no mip levels, so their forms take no level
  // argument and the one passed in is dropped.
  auto sizeAt = [&](const std::string& level) {
    if (storage) return fmt::format("imageSize({})", *img);
    if (image->Multisampled) return fmt::format("textureSize({})", *img);
    return fmt::format("textureSize({}, {})", *img, level);
  };
  return std::visit(
      Overloaded{
          [&](std::monostate) -> R { return base::Errorf("unsupported image query: {}", ir::TypeName(e.Query)); },
          [&](const ir::ImageQuerySize& q) -> R {
            std::string level = "0";
            if (q.Level) {
              auto l = Expr(*q.Level);
              if (!l) return l;
              level = "int(" + *l + ")";
            }
            std::string size = sizeAt(level);
            // For a 2D array textureSize gives width, height and layers. The swizzle drops the
            // layers, which WGSL does not count as part of the size.
            if (image->Arrayed) size += dims == 1 ? ".x" : ".xy";
            return fmt::format("{}({})", dims == 1 ? std::string("uint") : fmt::format("uvec{}", dims), size);
          },
          [&](const ir::ImageQueryNumLevels&) -> R {
            if (storage || image->Multisampled) return base::NewError("textureNumLevels of a texture without mip levels");
            Require(430, nullptr, "textureNumLevels");
            return fmt::format("uint(textureQueryLevels({}))", *img);
          },
          [&](const ir::ImageQueryNumLayers&) -> R {
            if (!image->Arrayed) return base::NewError("textureNumLayers of a texture that is not an array");
            // The layer count follows the size of one layer: y for a 1D array, z for 2D and cube
            // arrays. Level 0 serves, as each level has the same number of layers.
            return fmt::format("uint({}.{})", sizeAt("0"), dims == 1 ? "y" : "z");
          },
          [&](const ir::ImageQueryNumSamples&) -> R {
            if (!image->Multisampled) return base::NewError("textureNumSamples of a texture that is not multisampled");
            Require(450, "GL_ARB_shader_texture_image_samples", "textureNumSamples", 430);
            return fmt::format("uint({}({}))", storage ? "imageSamples" : "textureSamples", *img);
          },
      },
      e.Query);
}

}  // namespace qelm::glsl::detail
