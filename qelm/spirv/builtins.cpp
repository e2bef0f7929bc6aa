// Built-in functions: math and derivatives, image operations, atomics, barriers,
// calls and array lengths.
#include <fmt/format.h>

#include <array>
#include <bit>

#include "qelm/spirv/emitter.h"

namespace qelm::spirv {

namespace {

using ir::ScalarKind;
using Res = base::Result<uint32_t>;


// MathFunctionName indexes this table with the numeric value of ir::MathFunction, so the entries
// must stay in the order of the enumerators. The size matters as well: emitMath rejects a function
// whose value lies past the end, even if its switch has a case for it, so a new function needs a
// name here.
constexpr std::array<std::string_view, 79> kMathNames = {
    "abs", "min", "max", "clamp", "saturate", "cos", "cosh", "sin", "sinh", "tan", "tanh", "acos", "asin", "atan",
    "atan2", "asinh", "acosh", "atanh", "radians", "degrees", "ceil", "floor", "round", "fract", "trunc", "modf",
    "frexp", "ldexp", "exp", "exp2", "log", "log2", "pow", "dot", "dot4I8Packed", "dot4U8Packed", "outerProduct",
    "cross", "distance", "length", "normalize", "faceForward", "reflect", "refract", "sign", "fma", "mix", "step",
    "smoothstep", "sqrt", "inverseSqrt", "inverse", "transpose", "determinant", "quantizeToF16",
    "countTrailingZeros", "countLeadingZeros", "countOneBits", "reverseBits", "extractBits", "insertBits",
    "firstTrailingBit", "firstLeadingBit", "pack4x8snorm", "pack4x8unorm", "pack2x16snorm", "pack2x16unorm",
    "pack2x16float", "pack4xI8", "pack4xU8", "pack4xI8Clamp", "pack4xU8Clamp", "unpack4x8snorm", "unpack4x8unorm",
    "unpack2x16snorm", "unpack2x16unorm", "unpack2x16float", "unpack4xI8", "unpack4xU8"};

// The bits of 1.0 (or 0.5) in a float of the given width.
uint64_t floatBits(uint8_t width, double v) {
  // An 8-byte float uses the double's own bits. The half-float branch knows two patterns: 1.0
  // gives 0x3C00 and any other input gives 0x3800, the bits of 0.5, so a third value needs new
  // code there. Other widths go through float: 1.0 becomes 0x3F800000 and 0.5 becomes 0x3F000000.
  if (width == 8) return std::bit_cast<uint64_t>(v);
  if (width == 2) return v == 1.0 ? 0x3C00 : 0x3800;
  return std::bit_cast<uint32_t>(static_cast<float>(v));
}

}  // namespace

// The index check makes a value outside the table print as "?" instead of reading past its end,
// which lets error messages pass in whatever value they were given.
std::string_view MathFunctionName(ir::MathFunction f) {
  const size_t i = static_cast<size_t>(f);
  return i < kMathNames.size() ? kMathNames[i] : "?";
}

// ---------------------------------------------------------------------------------
// Math

Res ExpressionEmitter::emitMath(const ir::ExprMath& e) {
  using M = ir::MathFunction;
  // The first argument decides almost everything below: its scalar kind picks the float, signed or
  // unsigned instruction, and its type is the result type unless a case names another. The
  // remaining arguments are emitted before the switch, so the cases work on finished ids.
  auto arg = emitExpression(e.Arg);
  if (!arg) return arg;
  auto argType = typeOf(e.Arg);
  if (!argType) return base::Errorf("math argument type: {}", argType.error());
  const ir::TypeInner* shape = shapeOfResolution(*argType);
  if (shape == nullptr) return base::NewError("math argument has no type");
  // Scalars, vectors and matrices replace this default with their own component type. For a matrix
  // the kind is therefore that of its components, while vec stays null, which the vector-only
  // cases test.
  ir::ScalarType scalar = kF32;
  if (const auto* s = std::get_if<ir::ScalarType>(shape)) scalar = *s;
  if (const auto* v = std::get_if<ir::VectorType>(shape)) scalar = v->Scalar;
  if (const auto* m = std::get_if<ir::MatrixType>(shape)) scalar = m->Scalar;
  const auto* vec = std::get_if<ir::VectorType>(shape);
  const ScalarKind kind = scalar.Kind;
  const bool f = kind == ScalarKind::Float, s = kind == ScalarKind::Sint;
  // This id doubles as the default result type. Functions that return something of another shape,
  // such as length, determinant, dot or the packing family, must pass their own type instead.
  auto resultType = backend_.resolveTypeResolution(*argType);
  if (!resultType) return resultType;
  uint32_t type = *resultType;

  auto unsupported = [&]() -> Res {
    return base::Errorf("unsupported math function: {} ({})", static_cast<int>(e.Fun), MathFunctionName(e.Fun));
  };
  // The bound check comes before the switch so that a value without a name never reaches a case.
  // The outer product has no case of its own and is refused here together with such values.
  if (e.Fun == M::Outer || static_cast<size_t>(e.Fun) >= kMathNames.size()) return unsupported();

  // Absent optional arguments are skipped, so args holds the given ones packed together in order.
  // A case must call need, directly or through glsl, before it reads an index above 0.
  std::vector<uint32_t> args{*arg};
  for (const auto& extra : {e.Arg1, e.Arg2, e.Arg3}) {
    if (!extra) continue;
    auto id = emitExpression(*extra);
    if (!id) return id;
    args.push_back(*id);
  }
  auto need = [&](size_t n) -> base::Status {
    if (args.size() < n) {
      return base::Errorf("{} takes {} argument(s), got {}", MathFunctionName(e.Fun), n, args.size());
    }
    return base::Ok();
  };
  if (auto st = need(1); !st) return st.error();
  // Passes exactly the first n arguments to the extended instruction. Too few are an error, and
  // surplus ones are left out of the instruction, although their code has already been emitted.
  auto glsl = [&](uint32_t inst, uint32_t rt, size_t n) -> Res {
    if (auto st = need(n); !st) return st.error();
    return b().AddExtInst(rt, backend_.glslExtID_, inst, std::span<const uint32_t>(args.data(), n));
  };
  auto scalarType = [&](ir::ScalarType t) { return backend_.emitScalarType(t); };
  // Gives the argument's shape with another component type: for a vec3<f32> argument and i32 it
  // returns vec3<i32>, and for an argument that is not a vector just i32.
  auto shapeWith = [&](ir::ScalarType t) -> ir::TypeInner {
    if (vec) return ir::VectorType{vec->Size, t};
    return t;
  };
  // The values are raw 32-bit patterns, so a negative number is passed in two's complement. A
  // single value gives a plain scalar constant, and several give a vector constant with as many
  // components as there are values.
  auto constOf = [&](ir::ScalarType t, std::span<const uint32_t> values) -> Res {
    const uint32_t typeID = vec ? backend_.emitVectorType(scalarType(t), values.size()) : scalarType(t);
    if (values.size() == 1) return backend_.emitScalarConstant(t, values[0]);
    std::vector<uint32_t> parts;
    for (uint32_t v : values) parts.push_back(backend_.emitScalarConstant(t, v));
    return b().AddConstantComposite(typeID, parts);
  };
  // The n fields of an n-component u32 vector (4 of 8 bits or 2 of 16), x in the lowest
  // bits: mask, shift into place, then or.
  auto packFields = [&](uint32_t v, uint32_t n) -> Res {
    // The input must already be a vector of u32. With n = 4 the width is 8, the mask 0xFF and the
    // shifts 0, 8, 16 and 24, so (1, 2, 3, 4) packs to 0x04030201. With n = 2 the width is 16, the
    // mask 0xFFFF and the shifts 0 and 16. The mask also drops the sign bits of a negative field,
    // which would otherwise spill over its neighbours.
    const uint32_t u32 = scalarType(kU32);
    const uint32_t uvec = backend_.emitVectorType(u32, n);
    const uint32_t width = 32 / n;
    std::vector<uint32_t> mask(n, (1u << width) - 1), shifts;
    for (uint32_t i = 0; i < n; ++i) shifts.push_back(i * width);
    auto m = constOf(kU32, mask);
    auto sh = constOf(kU32, shifts);
    if (!m || !sh) return base::NewError("bad pack constants");
    const uint32_t placed = b().AddBinaryOp(OpShiftLeftLogical, uvec, b().AddBinaryOp(OpBitwiseAnd, uvec, v, *m), *sh);
    uint32_t packed = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t idx[] = {i};
      const uint32_t part = b().AddCompositeExtract(u32, placed, idx);
      packed = i == 0 ? part : b().AddBinaryOp(OpBitwiseOr, u32, packed, part);
    }
    return packed;
  };
  // Clamps a bit offset and count to the 32 bits WGSL allows.
  auto clampBits = [&](uint32_t offset, uint32_t count, uint32_t& o, uint32_t& c) {
    // SPIR-V leaves a bit field that runs past the end of the word undefined, so the count is
    // limited to what remains after the limited offset. Offset 28 with count 8 becomes 28 and 4;
    // offset 40 with count 10 becomes 32 and 0. The count must use the clamped offset, since 32 -
    // 40 would wrap around to a huge unsigned limit.
    const uint32_t u32 = scalarType(kU32);
    o = ext(GLSLstd450UMin, u32, {offset, backend_.constU32(32)});
    c = ext(GLSLstd450UMin, u32, {count, b().AddBinaryOp(OpISub, u32, backend_.constU32(32), o)});
  };

  switch (e.Fun) {
    case M::Abs:
      // An unsigned value is its own absolute value, so no instruction is needed and the
      // argument's id is returned as it is.
      if (kind == ScalarKind::Uint) return *arg;
      return glsl(f ? GLSLstd450FAbs : GLSLstd450SAbs, type, 1);
    case M::Min: return glsl(f ? GLSLstd450FMin : s ? GLSLstd450SMin : GLSLstd450UMin, type, 2);
    case M::Max: return glsl(f ? GLSLstd450FMax : s ? GLSLstd450SMax : GLSLstd450UMax, type, 2);
    case M::Clamp: return glsl(f ? GLSLstd450FClamp : s ? GLSLstd450SClamp : GLSLstd450UClamp, type, 3);
    case M::Saturate: {
      // The bounds are splatted to the argument's shape because FClamp takes operands of one type.
      // floatBits supplies 1.0 in the argument's own width, so an f16 argument gets 0x3C00 and not
      // the f32 pattern.
      auto zero = backend_.splatConstant(*shape, 0);
      auto one = backend_.splatConstant(*shape, floatBits(scalar.Width, 1.0));
      if (!zero || !one) return base::NewError("saturate needs a float scalar or vector");
      return ext(GLSLstd450FClamp, type, {*arg, *zero, *one});
    }
    case M::Cos: return glsl(GLSLstd450Cos, type, 1);
    case M::Cosh: return glsl(GLSLstd450Cosh, type, 1);
    case M::Sin: return glsl(GLSLstd450Sin, type, 1);
    case M::Sinh: return glsl(GLSLstd450Sinh, type, 1);
    case M::Tan: return glsl(GLSLstd450Tan, type, 1);
    case M::Tanh: return glsl(GLSLstd450Tanh, type, 1);
    case M::Acos: return glsl(GLSLstd450Acos, type, 1);
    case M::Asin: return glsl(GLSLstd450Asin, type, 1);
    case M::Atan: return glsl(GLSLstd450Atan, type, 1);
    case M::Atan2: return glsl(GLSLstd450Atan2, type, 2);
    case M::Asinh: return glsl(GLSLstd450Asinh, type, 1);
    case M::Acosh: return glsl(GLSLstd450Acosh, type, 1);
    case M::Atanh: return glsl(GLSLstd450Atanh, type, 1);
    case M::Radians: return glsl(GLSLstd450Radians, type, 1);
    case M::Degrees: return glsl(GLSLstd450Degrees, type, 1);
    case M::Ceil: return glsl(GLSLstd450Ceil, type, 1);
    case M::Floor: return glsl(GLSLstd450Floor, type, 1);
    // WGSL rounds halfway cases to even.
    case M::Round: return glsl(GLSLstd450RoundEven, type, 1);
    case M::Fract: return glsl(GLSLstd450Fract, type, 1);
    case M::Trunc: return glsl(GLSLstd450Trunc, type, 1);
    case M::Modf:
    case M::Frexp: {
      // The struct forms need no pointer operand; the IR reads the fraction.
      const bool modf = e.Fun == M::Modf;
      // The struct types are remembered by the argument's type id, so a second modf of a vec2<f32>
      // reuses the struct of the first instead of declaring another. The two functions need
      // separate maps: the second member is the argument type for modf but an i32 of the same
      // shape for frexp.
      auto& cache = modf ? backend_.modfStructs_ : backend_.frexpStructs_;
      auto [it, fresh] = cache.try_emplace(type, 0);
      if (fresh) {
        uint32_t second = type;
        if (!modf) {
          auto exp = backend_.emitInlineType(shapeWith(kI32));
          if (!exp) return exp;
          second = *exp;
        }
        const uint32_t members[] = {type, second};
        it->second = b().AddTypeStruct(members);
      }
      // The extended instruction returns both parts in one struct. Member 0 is the fraction and
      // becomes the value of the expression, so its type equals the argument's type.
      const uint32_t st = ext(modf ? GLSLstd450ModfStruct : GLSLstd450FrexpStruct, it->second, {*arg});
      const uint32_t index[] = {0};
      return b().AddCompositeExtract(type, st, index);
    }
    case M::Ldexp: return glsl(GLSLstd450Ldexp, type, 2);
    case M::Exp: return glsl(GLSLstd450Exp, type, 1);
    case M::Exp2: return glsl(GLSLstd450Exp2, type, 1);
    case M::Log: return glsl(GLSLstd450Log, type, 1);
    case M::Log2: return glsl(GLSLstd450Log2, type, 1);
    case M::Pow: return glsl(GLSLstd450Pow, type, 2);
    case M::Dot: {
      if (auto st = need(2); !st) return st.error();
      if (vec == nullptr) return base::NewError("dot needs vector arguments");
      // The result is a single component, so the scalar type is passed as the result type, along
      // with the vector type that describes both operands.
      return emitDot(scalarType(scalar), *vec, args[0], args[1]);
    }
    case M::Dot4I8Packed:
    case M::Dot4U8Packed: {
      if (auto st = need(2); !st) return st.error();
      // The integer dot product instructions come from an extension, so the module has to declare
      // it and both capabilities before a consumer accepts the opcode.
      backend_.addExtension("SPV_KHR_integer_dot_product");
      backend_.addCapability(CapabilityDotProductInput4x8BitPacked);
      backend_.addCapability(CapabilityDotProduct);
      const bool sdot = e.Fun == M::Dot4I8Packed;
      // The operands are plain 32-bit integers, so the instruction needs the trailing literal: 0
      // is the packed format that reads each word as four 8-bit components. It is a literal word,
      // not an id.
      return op(sdot ? OpSDot : OpUDot, scalarType(sdot ? kI32 : kU32), {args[0], args[1], 0});
    }
    case M::Cross: return glsl(GLSLstd450Cross, type, 2);
    // Distance and length reduce a vector to one number, so the result type is the component type
    // and not the argument's type.
    case M::Distance: return glsl(GLSLstd450Distance, scalarType(scalar), 2);
    case M::Length: return glsl(GLSLstd450Length, scalarType(scalar), 1);
    case M::Normalize: return glsl(GLSLstd450Normalize, type, 1);
    case M::FaceForward: return glsl(GLSLstd450FaceForward, type, 3);
    case M::Reflect: return glsl(GLSLstd450Reflect, type, 2);
    case M::Refract: return glsl(GLSLstd450Refract, type, 3);
    case M::Sign: return glsl(f ? GLSLstd450FSign : GLSLstd450SSign, type, 1);
    case M::Fma: return glsl(GLSLstd450Fma, type, 3);
    case M::Mix: {
      if (auto st = need(3); !st) return st.error();
      // mix(vector, vector, scalar) blends every component by the one factor.
      auto factor = shapeOf(*e.Arg2);
      if (!factor) return factor.error();
      // FMix requires all three operands to have the same type. A scalar factor is therefore
      // spread over a vector first, so 0.25 with vec3 arguments becomes (0.25, 0.25, 0.25). A
      // factor that is already a vector is left alone.
      if (vec && std::holds_alternative<ir::ScalarType>(**factor)) {
        auto splat = splatScalar(args[2], *vec);
        if (!splat) return splat;
        args[2] = *splat;
      }
      return glsl(GLSLstd450FMix, type, 3);
    }
    case M::Step: return glsl(GLSLstd450Step, type, 2);
    case M::SmoothStep: return glsl(GLSLstd450SmoothStep, type, 3);
    case M::Sqrt: return glsl(GLSLstd450Sqrt, type, 1);
    case M::InverseSqrt: return glsl(GLSLstd450InverseSqrt, type, 1);
    case M::Inverse: return glsl(GLSLstd450MatrixInverse, type, 1);
    case M::Transpose: {
      const auto* m = std::get_if<ir::MatrixType>(shape);
      if (m == nullptr) return base::NewError("transpose needs a matrix");
      // Rows and columns trade places in the result type: a matrix of 2 columns and 3 rows gives
      // one of 3 columns and 2 rows. The argument's own type would fit square matrices only.
      auto t = backend_.emitInlineType(ir::MatrixType{m->Rows, m->Columns, m->Scalar});
      if (!t) return t;
      return b().AddUnaryOp(OpTranspose, *t, *arg);
    }
    case M::Determinant: return glsl(GLSLstd450Determinant, scalarType(scalar), 1);
    case M::QuantizeF16: return b().AddUnaryOp(OpQuantizeToF16, type, *arg);
    case M::CountTrailingZeros: {
      // FindILsb gives -1 for 0; as unsigned that is above 32, so the minimum is 32.
      auto limit = backend_.splatConstant(*shape, 32);
      if (!limit) return limit;
      return ext(GLSLstd450UMin, type, {ext(GLSLstd450FindILsb, type, {*arg}), *limit});
    }
    case M::CountLeadingZeros: {
      // Leading zeros of the bit pattern, for signed values too: 31 - msb, 32 for 0.
      auto limit = backend_.splatConstant(*shape, 31);
      if (!limit) return limit;
      // The unsigned search is used for i32 too. For 1 the highest set bit is 0 and the result 31;
      // for -1 it is bit 31 and the result 0; for 0 the search gives -1 and 31 - (-1) is 32. The
      // signed search would look for the highest zero bit of a negative number and give a wrong
      // count.
      return b().AddBinaryOp(OpISub, type, *limit, ext(GLSLstd450FindUMsb, type, {*arg}));
    }
    case M::CountOneBits: return b().AddUnaryOp(OpBitCount, type, *arg);
    case M::ReverseBits: return b().AddUnaryOp(OpBitReverse, type, *arg);
    case M::ExtractBits: {
      if (auto st = need(3); !st) return st.error();
      uint32_t o, c;
      clampBits(args[1], args[2], o, c);
      // The signed form copies the top bit of the extracted field upwards and the unsigned form
      // fills with zeros. Extracting 4 bits from 0xF gives -1 for i32 and 15 for u32.
      return op(s ? OpBitFieldSExtract : OpBitFieldUExtract, type, {*arg, o, c});
    }
    case M::InsertBits: {
      if (auto st = need(4); !st) return st.error();
      uint32_t o, c;
      // The offset and count are the third and fourth arguments here, not the second and third as
      // in extractBits, because the bits to insert come second.
      clampBits(args[2], args[3], o, c);
      return op(OpBitFieldInsert, type, {*arg, args[1], o, c});
    }
    case M::FirstTrailingBit: return glsl(GLSLstd450FindILsb, type, 1);
    // For a negative signed value the signed search finds the highest bit that differs from the
    // sign, so i32 and u32 need different instructions. Both give -1, all bits set, when there is
    // no such bit.
    case M::FirstLeadingBit: return glsl(s ? GLSLstd450FindSMsb : GLSLstd450FindUMsb, type, 1);
    case M::Pack4x8snorm:
    case M::Pack2x16snorm: {
      // WGSL rounds with floor(0.5 + scale * clamp(e, -1, 1)); the extended instructions
      // round halves away from zero, so -0.5 would come out one step too low.
      const bool four = e.Fun == M::Pack4x8snorm;
      // The argument check matters because the steps below are built for exactly n components of
      // f32: the constants are f32 bit patterns, and packFields reads n components.
      const uint32_t n = four ? 4 : 2;
      if (vec == nullptr || static_cast<uint32_t>(vec->Size) != n || vec->Scalar != kF32) {
        return base::Errorf("{} needs a vec{}<f32>", MathFunctionName(e.Fun), n);
      }
      const uint32_t fvec = backend_.emitVectorType(scalarType(kF32), n);
      auto splat = [&](float v) { return backend_.splatConstant(*shape, std::bit_cast<uint32_t>(v)); };
      auto lo = splat(-1.0f), hi = splat(1.0f), scale = splat(four ? 127.0f : 32767.0f), half = splat(0.5f);
      if (!lo || !hi || !scale || !half) return base::NewError("bad pack constants");
      // The clamp must come before the scaling, since it keeps the result inside the field: at
      // most 127 for 8 bits and 32767 for 16 bits. Worked for -0.5 with four fields: times 127 is
      // -63.5, plus 0.5 is -63, and the floor keeps -63, which the mask in packFields turns into
      // 0xC1.
      uint32_t x = ext(GLSLstd450FClamp, fvec, {*arg, *lo, *hi});
      x = b().AddBinaryOp(OpFAdd, fvec, b().AddBinaryOp(OpFMul, fvec, x, *scale), *half);
      x = ext(GLSLstd450Floor, fvec, {x});
      // Conversion goes through signed integers because the values may be negative. The bitcast
      // afterwards keeps the bits and only changes the type to the u32 vector that packFields
      // expects.
      const uint32_t ints = b().AddUnaryOp(OpConvertFToS, backend_.emitVectorType(scalarType(kI32), n), x);
      return packFields(b().AddUnaryOp(OpBitcast, backend_.emitVectorType(scalarType(kU32), n), ints), n);
    }
    // This function and the two below return one u32 whatever the argument was, so the float
    // vector type in type must not be used for the result.
    case M::Pack4x8unorm: return glsl(GLSLstd450PackUnorm4x8, scalarType(kU32), 1);
    case M::Pack2x16unorm: return glsl(GLSLstd450PackUnorm2x16, scalarType(kU32), 1);
    case M::Pack2x16float: return glsl(GLSLstd450PackHalf2x16, scalarType(kU32), 1);
    case M::Unpack4x8snorm:
    case M::Unpack4x8unorm:
    case M::Unpack2x16snorm:
    case M::Unpack2x16unorm:
    case M::Unpack2x16float: {
      const bool four = e.Fun == M::Unpack4x8snorm || e.Fun == M::Unpack4x8unorm;
      const uint32_t inst = e.Fun == M::Unpack4x8snorm    ? GLSLstd450UnpackSnorm4x8
                            : e.Fun == M::Unpack4x8unorm  ? GLSLstd450UnpackUnorm4x8
                            : e.Fun == M::Unpack2x16snorm ? GLSLstd450UnpackSnorm2x16
                            : e.Fun == M::Unpack2x16unorm ? GLSLstd450UnpackUnorm2x16
                                                          : GLSLstd450UnpackHalf2x16;
      // The argument is a single word, so the result type is built here: four f32 components for
      // the 8-bit formats and two for the 16-bit ones.
      return glsl(inst, backend_.emitVectorType(scalarType(kF32), four ? 4 : 2), 1);
    }
    case M::Pack4xI8:
    case M::Pack4xU8:
    case M::Pack4xI8Clamp:
    case M::Pack4xU8Clamp: {
      // Four 8-bit fields, x in the lowest byte: mask, shift into place, then or.
      if (vec == nullptr || vec->Size != ir::VectorSize::Vec4) return base::NewError("packing needs a vec4");
      const uint32_t u32 = scalarType(kU32);
      const uint32_t uvec = backend_.emitVectorType(u32, 4);
      uint32_t v = *arg;
      // The clamping variants limit the components before the mask is applied; the others simply
      // keep the low 8 bits. For 300 the clamp gives 255, while masking alone gives 44. An
      // unsigned value cannot be below 0, so a minimum is enough.
      if (e.Fun == M::Pack4xU8Clamp) {
        const uint32_t max[] = {255, 255, 255, 255};
        auto hi = constOf(kU32, max);
        if (!hi) return hi;
        v = ext(GLSLstd450UMin, type, {v, *hi});
      } else if (e.Fun == M::Pack4xI8Clamp) {
        // 0xFFFFFF80 is -128 as an i32, so the range is -128 to 127. A component of -200 becomes
        // -128 and ends up as the byte 0x80.
        const uint32_t lo[] = {0xFFFFFF80u, 0xFFFFFF80u, 0xFFFFFF80u, 0xFFFFFF80u};
        const uint32_t hi[] = {127, 127, 127, 127};
        auto l = constOf(kI32, lo);
        auto h = constOf(kI32, hi);
        if (!l || !h) return base::NewError("bad pack constants");
        v = ext(GLSLstd450SClamp, type, {v, *l, *h});
      }
      // packFields works on u32 vectors, so signed components are reinterpreted last, after the
      // signed clamp had its chance to see their sign.
      if (s) v = b().AddUnaryOp(OpBitcast, uvec, v);
      return packFields(v, 4);
    }
    case M::Unpack4xI8:
    case M::Unpack4xU8: {
      const bool sint = e.Fun == M::Unpack4xI8;
      const ir::ScalarType st = sint ? kI32 : kU32;
      const uint32_t vt = backend_.emitVectorType(scalarType(st), 4);
      uint32_t x = *arg;
      // The word is reinterpreted as i32 first, so that the copies match the i32 vector they are
      // placed in.
      if (sint) x = b().AddUnaryOp(OpBitcast, scalarType(kI32), x);
      const uint32_t parts[] = {x, x, x, x};
      // All four components start as copies of the whole word. One vector shift with a different
      // amount per component then isolates a different byte in each, with no need for four
      // separate extractions.
      const uint32_t spread = b().AddCompositeConstruct(vt, parts);
      const ir::VectorType v4{ir::VectorSize::Vec4, st};
      auto vconst = [&](std::array<uint32_t, 4> values) -> Res {
        std::vector<uint32_t> ids;
        for (uint32_t c : values) ids.push_back(backend_.emitScalarConstant(st, c));
        return b().AddConstantComposite(vt, ids);
      };
      (void)v4;
      if (sint) {
        // Move each byte to the top, then shift back arithmetically to sign-extend it.
        auto up = vconst({24, 16, 8, 0});
        auto down = vconst({24, 24, 24, 24});
        if (!up || !down) return base::NewError("bad unpack constants");
        return b().AddBinaryOp(OpShiftRightArithmetic, vt, b().AddBinaryOp(OpShiftLeftLogical, vt, spread, *up), *down);
      }
      // Each component shifts its byte to the bottom and the mask then removes the bytes above it,
      // so 0x04030201 gives (1, 2, 3, 4). The mask must come after the shift, as it selects the
      // low 8 bits.
      auto shifts = vconst({0, 8, 16, 24});
      auto mask = vconst({0xFF, 0xFF, 0xFF, 0xFF});
      if (!shifts || !mask) return base::NewError("bad unpack constants");
      return b().AddBinaryOp(OpBitwiseAnd, vt, b().AddBinaryOp(OpShiftRightLogical, vt, spread, *shifts), *mask);
    }
    default:
      return unsupported();
  }
}

// Looks the opcode up in a table with the axis as the row (x, y or width) and the precision as the
// column (coarse, fine or no preference). The result has the type of the differentiated
// expression.
Res ExpressionEmitter::emitDerivative(const ir::ExprDerivative& e) {
  auto value = emitExpression(e.Expr);
  if (!value) return value;
  auto type = typeIDOf(e.Expr);
  if (!type) return base::Errorf("derivative expression type: {}", type.error());
  static constexpr OpCode kOps[3][3] = {{OpDPdxCoarse, OpDPdxFine, OpDPdx},
                                        {OpDPdyCoarse, OpDPdyFine, OpDPdy},
                                        {OpFwidthCoarse, OpFwidthFine, OpFwidth}};
  const size_t axis = static_cast<size_t>(e.Axis);
  // An unknown axis is an error because there is no sensible substitute, whereas an unknown
  // precision falls back to the plain instruction in column 2. Both checks keep the table lookup
  // in range.
  if (axis > 2) return base::Errorf("unsupported derivative axis: {}", axis);
  size_t control = static_cast<size_t>(e.Control);
  if (control > 2) control = 2;
  // Only the coarse and fine opcodes depend on this capability; the plain ones in column 2 work
  // without it.
  if (control != 2) backend_.addCapability(CapabilityDerivativeControl);
  return b().AddUnaryOp(kOps[axis][control], *type, *value);
}

// ---------------------------------------------------------------------------------
// Images

namespace {

// Counts the dimensions without the layer count, which callers add themselves for arrayed images.
// The default of 2 also covers cube images, whose size is the width and height of one face.
uint32_t sizeComponents(const ir::ImageType& image) {
  switch (image.Dim) {
    case ir::ImageDimension::Dim1D: return 1;
    case ir::ImageDimension::Dim3D: return 3;
    default: return 2;
  }
}

}  // namespace

// Returns the image type by value and turns an expression of another type into an error, so
// callers can rely on having an image description.
base::Result<ir::ImageType> ExpressionEmitter::imageOf(ir::ExpressionHandle image) {
  auto shape = shapeOf(image);
  if (!shape) return base::Errorf("image type: {}", shape.error());
  const auto* img = std::get_if<ir::ImageType>(*shape);
  if (img == nullptr) return base::Errorf("expected an image, got {}", ir::TypeName(**shape));
  return *img;
}

// Joins the layer to the coordinate, as SPIR-V wants both in one vector: a vec2 and a layer become
// a vec3. The coordinate is passed as an id because the caller may have changed it; coordinateExpr
// serves only to find the number and kind of its components.
Res ExpressionEmitter::appendArrayIndex(uint32_t coordinate, ir::ExpressionHandle index,
                                        ir::ExpressionHandle coordinateExpr, bool integer) {
  auto idx = emitExpression(index);
  if (!idx) return idx;
  auto idxShape = shapeOf(index);
  if (!idxShape) return idxShape.error();
  const auto* is = std::get_if<ir::ScalarType>(*idxShape);
  if (is == nullptr) return base::Errorf("array index must be a scalar, got {}", ir::TypeName(**idxShape));
  auto coordShape = shapeOf(coordinateExpr);
  if (!coordShape) return coordShape.error();
  ir::ScalarType cs;
  uint32_t n = 1;
  if (const auto* v = std::get_if<ir::VectorType>(*coordShape)) {
    cs = v->Scalar;
    n = static_cast<uint32_t>(v->Size);
  } else if (const auto* s = std::get_if<ir::ScalarType>(*coordShape)) {
    cs = *s;
  } else {
    return base::Errorf("coordinate must be a scalar or vector, got {}", ir::TypeName(**coordShape));
  }
  // Samples take the layer as a float component; loads and stores as an integer of
  // the coordinate's own kind.
  const ir::ScalarType want = integer ? cs : kF32;
  uint32_t layer = *idx;
  const uint32_t wantType = backend_.emitScalarType(want);
  // All components of the new vector must have one type, so a layer of another kind is converted.
  // Becoming a float takes a numeric conversion, chosen by the sign of the source, while a change
  // between i32 and u32 keeps the bits and needs only a bitcast.
  if (is->Kind != want.Kind) {
    OpCode opcode = OpBitcast;
    if (want.Kind == ScalarKind::Float) opcode = is->Kind == ScalarKind::Uint ? OpConvertUToF : OpConvertSToF;
    layer = b().AddUnaryOp(opcode, wantType, layer);
  }
  // A composite construct accepts a vector as one of its parts and flattens it, so the coordinate
  // does not have to be taken apart first.
  const uint32_t parts[] = {coordinate, layer};
  return b().AddCompositeConstruct(backend_.emitVectorType(wantType, n + 1), parts);
}

// Emits the size query and reports through components how many numbers it yields. For arrayed
// images SPIR-V appends the layer count, so a 2D array gives 3 and the layers sit in the last
// place. Callers must use this count to tell the layers from the dimensions.
Res ExpressionEmitter::querySize(const ir::ImageType& image, uint32_t imageID, std::optional<uint32_t> level,
                                 uint32_t& components) {
  backend_.addCapability(CapabilityImageQuery);
  components = sizeComponents(image) + (image.Arrayed ? 1 : 0);
  const uint32_t u32 = backend_.emitScalarType(kU32);
  // SPIR-V has no vector of one component, so a single number uses the plain u32 type.
  const uint32_t type = components == 1 ? u32 : backend_.emitVectorType(u32, components);
  // Sampled single-sample images are queried at a level; the others have one size.
  if (image.Class != ir::ImageClass::Storage && !image.Multisampled) {
    // A missing level means level 0, the full size. On the other path, for storage and
    // multisampled images, a given level is ignored.
    return op(OpImageQuerySizeLod, type, {imageID, level ? *level : backend_.constU32(0)});
  }
  return b().AddUnaryOp(OpImageQuerySize, type, imageID);
}

// Builds the operand list in the order SPIR-V prescribes: sampled image, coordinate, then the
// depth reference or gather component, the mask of image operands, and last the values that belong
// to the mask's bits. The level kind decides between the implicit and explicit opcodes.
Res ExpressionEmitter::emitImageSample(const ir::ExprImageSample& e) {
  uint32_t ids[3];
  if (auto st = emitAll({e.Image, e.Sampler, e.Coordinate}, ids); !st) return st.error();
  const uint32_t image = ids[0], sampler = ids[1];
  auto img = imageOf(e.Image);
  if (!img) return img.error();
  uint32_t coordinate = ids[2];
  const uint32_t f32 = backend_.emitScalarType(kF32);
  if (e.ClampToEdge) {
    // Keep the sample half a texel inside [0, 1], so no filter tap reaches the border.
    uint32_t n = 0;
    auto size = querySize(*img, image, std::nullopt, n);
    if (!size) return size;
    // The count includes a layer, so a 2D array gives 3 and is refused here along with 3D images.
    // The arithmetic below relies on vectors of two components.
    if (n != 2) return base::NewError("clamp-to-edge sampling needs a 2D texture");
    const uint32_t v2 = backend_.emitVectorType(f32, 2);
    const uint32_t sizeF = b().AddUnaryOp(OpConvertUToF, v2, *size);
    auto half = backend_.splatConstant(ir::VectorType{ir::VectorSize::Vec2, kF32}, floatBits(4, 0.5));
    auto one = backend_.splatConstant(ir::VectorType{ir::VectorSize::Vec2, kF32}, floatBits(4, 1.0));
    if (!half || !one) return base::NewError("clamp-to-edge constants");
    // Half a texel is 0.5 divided by the size at level 0. For a width of 4 that is 0.125, so the
    // coordinate is clamped to the range 0.125 to 0.875, the centres of the first and last texels.
    const uint32_t lo = b().AddBinaryOp(OpFDiv, v2, *half, sizeF);
    const uint32_t hi = b().AddBinaryOp(OpFSub, v2, *one, lo);
    coordinate = ext(GLSLstd450FClamp, v2, {coordinate, lo, hi});
  }
  // The layer is added after the edge clamp, because the clamp works on the two plane coordinates
  // only.
  if (e.ArrayIndex) {
    auto c = appendArrayIndex(coordinate, *e.ArrayIndex, e.Coordinate, false);
    if (!c) return c;
    coordinate = *c;
  }
  const uint32_t sampledImage = op(OpSampledImage, backend_.getSampledImageType(*img), {image, sampler});
  // Sampling yields four components even where fewer are wanted. The component kind follows the
  // image, and depth results are cut down to one value at the end.
  const uint32_t texel = backend_.emitVectorType(backend_.emitScalarType({TexelKind(*img), 4}), 4);
  std::optional<uint32_t> offset;
  if (e.Offset) {
    // The ConstOffset image operand must be the id of a constant, so the offset goes through the
    // constant path and not through emitExpression.
    auto o = emitConstantExpression(*e.Offset);
    if (!o) return o;
    offset = *o;
  }
  std::vector<uint32_t> operands{sampledImage, coordinate};
  // A gather finishes in this branch and never looks at e.Level. With a depth reference it
  // compares, and the reference takes the operand place of the component number. Either way the
  // result is a whole vector, one component for each of the four texels.
  if (e.Gather) {
    OpCode opcode = OpImageGather;
    if (e.DepthRef) {
      auto ref = emitExpression(*e.DepthRef);
      if (!ref) return ref;
      operands.push_back(*ref);
      opcode = OpImageDrefGather;
    } else {
      operands.push_back(backend_.emitScalarConstant(kI32, static_cast<uint32_t>(*e.Gather)));
    }
    // The mask word says which values follow, so it has to come directly before the offset.
    // Without an offset both words are left out.
    if (offset) {
      operands.push_back(ImageOperandsConstOffset);
      operands.push_back(*offset);
    }
    return opSpan(opcode, texel, operands);
  }
  std::optional<uint32_t> ref;
  if (e.DepthRef) {
    auto r = emitExpression(*e.DepthRef);
    if (!r) return r;
    ref = *r;
    operands.push_back(*r);
  }
  // The offset's bit has to be part of the one mask word that each level kind writes, although its
  // value is appended only after the visit. With no offset it is 0 and leaves the mask unchanged.
  const uint32_t offsetBit = offset ? ImageOperandsConstOffset : 0;
  // The Lod operand must be a float, while a level may arrive as an i32 or u32, so integer scalars
  // are converted by value. Anything else passes through unchanged.
  auto asFloat = [&](ir::ExpressionHandle h) -> Res {
    auto id = emitExpression(h);
    if (!id) return id;
    auto shape = shapeOf(h);
    if (!shape) return shape.error();
    const auto* s = std::get_if<ir::ScalarType>(*shape);
    if (s != nullptr && s->Kind != ScalarKind::Float) {
      return b().AddUnaryOp(s->Kind == ScalarKind::Uint ? OpConvertUToF : OpConvertSToF, f32, *id);
    }
    return id;
  };
  bool explicitLod = false;
  auto level = std::visit(
      Overloaded{
          [&](const ir::SampleLevelAuto&) -> base::Status {
            // With automatic level selection there may be no image operands at all, and then the
            // mask word must be missing too, so it is written only when an offset will follow.
            if (offset) operands.push_back(offsetBit);
            return base::Ok();
          },
          [&](const ir::SampleLevelZero&) -> base::Status {
            explicitLod = true;
            operands.push_back(ImageOperandsLod | offsetBit);
            operands.push_back(backend_.emitScalarConstant(kF32, 0));
            return base::Ok();
          },
          [&](const ir::SampleLevelExact& l) -> base::Status {
            explicitLod = true;
            auto id = asFloat(l.Level);
            if (!id) return id.error();
            operands.push_back(ImageOperandsLod | offsetBit);
            operands.push_back(*id);
            return base::Ok();
          },
          [&](const ir::SampleLevelBias& l) -> base::Status {
            auto id = emitExpression(l.Bias);
            if (!id) return id.error();
            // A bias adjusts the level that the hardware computes, so it stays with the implicit
            // opcodes and explicitLod remains false.
            operands.push_back(ImageOperandsBias | offsetBit);
            operands.push_back(*id);
            return base::Ok();
          },
          [&](const ir::SampleLevelGradient& l) -> base::Status {
            explicitLod = true;
            auto x = emitExpression(l.X);
            if (!x) return x.error();
            auto y = emitExpression(l.Y);
            if (!y) return y.error();
            operands.push_back(ImageOperandsGrad | offsetBit);
            operands.push_back(*x);
            operands.push_back(*y);
            return base::Ok();
          },
      },
      e.Level);
  if (!level) return level.error();
  // Values follow the mask in the order of their bits, lowest first. ConstOffset has a higher bit
  // than Bias, Lod and Grad, so its value must come after theirs.
  if (offset) operands.push_back(*offset);
  // A comparing sample returns one f32, the outcome of the comparison, and not a vector of texels,
  // so it needs another result type as well as another opcode.
  if (ref) return opSpan(explicitLod ? OpImageSampleDrefExplicitLod : OpImageSampleDrefImplicitLod, f32, operands);
  const uint32_t sample = opSpan(explicitLod ? OpImageSampleExplicitLod : OpImageSampleImplicitLod, texel, operands);
  // A depth texture sampled without comparison gives its depth in component 0.
  if (img->Class == ir::ImageClass::Depth) {
    const uint32_t index[] = {0};
    return b().AddCompositeExtract(f32, sample, index);
  }
  return sample;
}

// Chooses the instruction by image class: storage images are read with OpImageRead and the rest
// fetched with OpImageFetch, without a sampler in both cases. The coordinate is in integer texels,
// so a layer is joined to it as an integer.
Res ExpressionEmitter::emitImageLoad(const ir::ExprImageLoad& e) {
  auto image = emitExpression(e.Image);
  if (!image) return image;
  auto coord = emitExpression(e.Coordinate);
  if (!coord) return coord;
  auto img = imageOf(e.Image);
  if (!img) return img.error();
  uint32_t coordinate = *coord;
  if (e.ArrayIndex) {
    auto c = appendArrayIndex(coordinate, *e.ArrayIndex, e.Coordinate, true);
    if (!c) return c;
    coordinate = *c;
  }
  const uint32_t texel = backend_.emitVectorType(backend_.emitScalarType({TexelKind(*img), 4}), 4);
  uint32_t result;
  // This test comes first, so a level or sample index given for a storage image is not used.
  if (img->Class == ir::ImageClass::Storage) {
    result = op(OpImageRead, texel, {*image, coordinate});
  } else if (img->Multisampled) {
    if (!e.Sample && !e.Level) return base::NewError("multisampled load needs a sample index");
    // The sample index may arrive in either field; Sample wins when both are set, and Level is
    // read as a sample number, not as a mip level. One of them is required because a multisampled
    // fetch has to name its sample.
    auto sample = emitExpression(e.Sample ? *e.Sample : *e.Level);
    if (!sample) return sample;
    result = op(OpImageFetch, texel, {*image, coordinate, ImageOperandsSample, *sample});
  } else if (e.Level) {
    auto level = emitExpression(*e.Level);
    if (!level) return level;
    result = op(OpImageFetch, texel, {*image, coordinate, ImageOperandsLod, *level});
  } else {
    result = op(OpImageFetch, texel, {*image, coordinate});
  }
  // As in sampling, the fetch yields four components, but the value of a depth load is the single
  // f32 in the first.
  if (img->Class == ir::ImageClass::Depth) {
    const uint32_t index[] = {0};
    return b().AddCompositeExtract(backend_.emitScalarType(kF32), result, index);
  }
  return result;
}

// Evaluates image, coordinate, layer and value before it opens the guard, so the write is the only
// thing emitted between openGuard and closeGuard. The instruction has no result id, which is why
// it is built and appended directly instead of through op.
base::Status ExpressionEmitter::emitImageStore(const ir::StmtImageStore& s) {
  auto image = emitExpression(s.Image);
  if (!image) return base::Errorf("image store image: {}", image.error());
  auto coord = emitExpression(s.Coordinate);
  if (!coord) return base::Errorf("image store coordinate: {}", coord.error());
  uint32_t coordinate = *coord;
  if (s.ArrayIndex) {
    auto c = appendArrayIndex(coordinate, *s.ArrayIndex, s.Coordinate, true);
    if (!c) return base::Errorf("image store coordinate: {}", c.error());
    coordinate = *c;
  }
  auto value = emitExpression(s.Value);
  if (!value) return base::Errorf("image store value: {}", value.error());
  const Guard guard = openGuard();
  InstructionBuilder& ib = b().NewIB();
  ib.AddWord(*image).AddWord(coordinate).AddWord(*value);
  b().AppendFunction(ib.Build(OpImageWrite));
  closeGuard(guard);
  return base::Ok();
}

// Size and layer count both come from querySize, which returns them in one vector; each query then
// keeps its part. Levels and samples have instructions of their own that return a single u32.
Res ExpressionEmitter::emitImageQuery(const ir::ExprImageQuery& e) {
  backend_.addCapability(CapabilityImageQuery);
  auto image = emitExpression(e.Image);
  if (!image) return image;
  auto img = imageOf(e.Image);
  if (!img) return img.error();
  const uint32_t u32 = backend_.emitScalarType(kU32);
  return std::visit(
      Overloaded{
          [&](const ir::ImageQuerySize& q) -> Res {
            std::optional<uint32_t> level;
            if (q.Level) {
              auto l = emitExpression(*q.Level);
              if (!l) return l;
              level = *l;
            }
            uint32_t n = 0;
            auto size = querySize(*img, *image, level, n);
            if (!size) return size;
            // WGSL's size has the image's dimensions only, never the layer count.
            const uint32_t want = sizeComponents(*img);
            // The counts agree when the image has no layers, and the query result can be used
            // directly. For a 2D array want is 2 and n is 3, so components 0 and 1 are kept from
            // (width, height, layers).
            if (want == n) return size;
            // A 1D array leaves just the width. That has to be extracted as a scalar, since a
            // shuffle cannot produce a vector of one component.
            if (want == 1) {
              const uint32_t index[] = {0};
              return b().AddCompositeExtract(u32, *size, index);
            }
            std::vector<uint32_t> components;
            for (uint32_t i = 0; i < want; ++i) components.push_back(i);
            // The shuffle takes two input vectors, so the size is given twice; the indices 0 to
            // want - 1 select from the first.
            return b().AddVectorShuffle(backend_.emitVectorType(u32, want), *size, *size, components);
          },
          [&](const ir::ImageQueryNumLevels&) -> Res { return b().AddUnaryOp(OpImageQueryLevels, u32, *image); },
          [&](const ir::ImageQueryNumSamples&) -> Res { return b().AddUnaryOp(OpImageQuerySamples, u32, *image); },
          [&](const ir::ImageQueryNumLayers&) -> Res {
            uint32_t n = 0;
            auto size = querySize(*img, *image, std::nullopt, n);
            if (!size) return size;
            if (!img->Arrayed) return base::NewError("layer count of a texture that is not arrayed");
            // The layer count is the last component, whatever the number of dimensions: index 2 of
            // 3 for a 2D array. The check above matters because without layers the last component
            // would be a dimension.
            const uint32_t index[] = {n - 1};
            return b().AddCompositeExtract(u32, *size, index);
          },
          [&](const auto&) -> Res { return base::Errorf("unsupported image query: {}", ir::TypeName(e.Query)); },
      },
      e.Query);
}

// ---------------------------------------------------------------------------------
// Atomics, barriers, calls, array length

void ExpressionEmitter::emitBarrier(ir::BarrierFlags flags) {
  // The flags are bits and may be combined, and each one adds the kind of memory that the barrier
  // orders. Storage and WorkGroup together give 0x8 | 0x40 | 0x100 = 0x148. Acquire-release alone
  // names no memory, so the added bits are what makes it take effect on data.
  uint32_t semantics = MemorySemanticsAcquireRelease;
  const auto has = [&](ir::BarrierFlags f) { return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(f)) != 0; };
  if (has(ir::BarrierFlags::Storage)) semantics |= MemorySemanticsUniformMemory;
  if (has(ir::BarrierFlags::WorkGroup)) semantics |= MemorySemanticsWorkgroupMemory;
  if (has(ir::BarrierFlags::Texture)) semantics |= MemorySemanticsImageMemory;
  // Execution and memory scope are both the workgroup: invocations wait for the others of their
  // own group, and the ordering reaches no further than that group.
  const uint32_t exec = backend_.constU32(ScopeWorkgroup);
  const uint32_t mem = backend_.constU32(ScopeWorkgroup);
  const uint32_t sem = backend_.constU32(semantics);
  InstructionBuilder& ib = b().NewIB();
  ib.AddWord(exec).AddWord(mem).AddWord(sem);
  b().AppendFunction(ib.Build(OpControlBarrier));
}

// Works in a fixed order: pointer, component kind, then the operands, and only after those the
// guard and the atomic itself. Loads leave early without a guard, compare-exchange and store have
// branches of their own, and the other functions share the opcode table at the end.
base::Status ExpressionEmitter::emitAtomic(const ir::StmtAtomic& s) {
  auto pointer = emitPointerExpression(s.Pointer);
  if (!pointer) return pointer.error();
  ScalarKind kind = ScalarKind::Uint;
  // The sign of the atomic is found by following the pointer to its base type. It selects the
  // result type and the signed or unsigned form of min and max. If the lookup fails at some step,
  // the kind stays unsigned.
  if (auto t = typeOf(s.Pointer)) {
    const ir::TypeInner* shape = shapeOfResolution(*t);
    if (const auto* p = shape ? std::get_if<ir::PointerType>(shape) : nullptr) {
      const ir::Type* base = ir::At(module().Types, p->Base);
      shape = base ? &base->Inner : nullptr;
    }
    if (const auto* a = shape ? std::get_if<ir::AtomicType>(shape) : nullptr) kind = a->Scalar.Kind;
  }
  if (kind != ScalarKind::Sint) kind = ScalarKind::Uint;
  const uint32_t type = backend_.emitScalarType({kind, 4});
  const uint32_t scope = backend_.constU32(ScopeDevice);
  // WGSL's atomics are relaxed: ordering between stages comes from barriers and pass
  // boundaries. Acquire or release semantics would also make lavapipe drop loop
  // iterations of invocations that run an atomic inside a divergent loop.
  const uint32_t semantics = backend_.constU32(MemorySemanticsRelaxed);
  // After a discard an atomic has no effect and returns some value: with the portable
  // discard it is skipped and gives zero. A load writes nothing and is left alone.
  Guard guard;
  // Captures the guard by reference, because the branches below assign it after this point; for a
  // load it is still the default one. The guard must be closed before its two paths are joined,
  // and the joined id, not the raw one, is what the expression and its deferred stores receive.
  auto finish = [&](uint32_t id) -> base::Status {
    closeGuard(guard);
    if (!s.Result) return base::Ok();
    id = joinGuarded(guard, type, id);
    setExprID(*s.Result, id);
    return processDeferredStores(*s.Result, id);
  };
  if (std::holds_alternative<ir::AtomicLoad>(s.Fun)) {
    return finish(op(OpAtomicLoad, type, {*pointer, scope, semantics}));
  }
  auto value = emitExpression(s.Value);
  if (!value) return value.error();
  // An exchange without a comparison value does not enter here and is handled by the opcode table
  // below.
  if (const auto* x = std::get_if<ir::AtomicExchange>(&s.Fun); x && x->Compare) {
    auto compare = emitExpression(*x->Compare);
    if (!compare) return compare.error();
    const uint32_t unequal = backend_.constU32(MemorySemanticsRelaxed);
    guard = openGuard();
    // The operand order differs from WGSL: the new value comes before the value to compare with.
    // There are two semantics operands, one for a match and one for a mismatch. The instruction
    // returns the old value in both cases.
    return finish(op(OpAtomicCompareExchange, type, {*pointer, scope, semantics, unequal, *value, *compare}));
  }
  guard = openGuard();
  // A store yields no value, so it has no result id to join or record, and it closes the guard
  // itself instead of going through finish.
  if (std::holds_alternative<ir::AtomicStore>(s.Fun)) {
    InstructionBuilder& ib = b().NewIB();
    ib.AddWord(*pointer).AddWord(scope).AddWord(semantics).AddWord(*value);
    b().AppendFunction(ib.Build(OpAtomicStore));
    closeGuard(guard);
    return base::Ok();
  }
  const bool sint = kind == ScalarKind::Sint;
  // Load and store were dealt with above, so what remains are the read-modify-write functions,
  // which all take the same operands. OpNop marks a function without an opcode and becomes an
  // error before anything is emitted with it.
  const OpCode opcode = std::visit(Overloaded{
                                       [](const ir::AtomicAdd&) { return OpAtomicIAdd; },
                                       [](const ir::AtomicSubtract&) { return OpAtomicISub; },
                                       [](const ir::AtomicAnd&) { return OpAtomicAnd; },
                                       [](const ir::AtomicInclusiveOr&) { return OpAtomicOr; },
                                       [](const ir::AtomicExclusiveOr&) { return OpAtomicXor; },
                                       [&](const ir::AtomicMin&) { return sint ? OpAtomicSMin : OpAtomicUMin; },
                                       [&](const ir::AtomicMax&) { return sint ? OpAtomicSMax : OpAtomicUMax; },
                                       [](const ir::AtomicExchange&) { return OpAtomicExchange; },
                                       [](const auto&) { return OpNop; },
                                   },
                                   s.Fun);
  if (opcode == OpNop) return base::Errorf("unsupported atomic function: {}", s.Fun.index());
  return finish(op(opcode, type, {*pointer, scope, semantics, *value}));
}

// Checks the callee, emits the arguments in parameter order and then the call. The result id is
// kept in callResultIDs_, where emitCallResultRef finds it when an expression refers to the
// result.
base::Status ExpressionEmitter::emitCall(const ir::StmtCall& s) {
  const ir::Function* f = ir::At(module().Functions, s.Function);
  if (f == nullptr) return base::Errorf("function {} not found in functionIDs", s.Function);
  // SPIR-V does not allow an entry point to be the target of a function call, so this is reported
  // as an error instead of producing an invalid module.
  for (const ir::EntryPoint& ep : module().EntryPoints) {
    if (ep.Function == s.Function) return base::Errorf("call of entry point {}", base::Quote(ep.Name));
  }
  // Equal counts are also what makes f->Arguments[i] valid in the loop below.
  if (s.Arguments.size() != f->Arguments.size()) {
    return base::Errorf("call argument: {} arguments for {} parameters", s.Arguments.size(), f->Arguments.size());
  }
  std::vector<uint32_t> operands{backend_.functionID(s.Function.Index())};
  for (size_t i = 0; i < s.Arguments.size(); ++i) {
    // A pointer parameter receives the variable itself, not its value.
    const ir::Type* t = ir::At(module().Types, f->Arguments[i].Type);
    const bool byPointer = t != nullptr && std::holds_alternative<ir::PointerType>(t->Inner);
    auto id = byPointer ? emitPointerExpression(s.Arguments[i]) : emitExpression(s.Arguments[i]);
    if (!id) return base::Errorf("call argument: {}", id.error());
    operands.push_back(*id);
  }
  // OpFunctionCall has a result type and a result id even when the function returns nothing, so
  // the void type is passed in that case.
  uint32_t type = 0;
  if (f->Result) {
    auto t = backend_.emitType(f->Result->Type);
    if (!t) return base::Errorf("call result type: {}", t.error());
    type = *t;
  } else {
    type = backend_.getVoidType();
  }
  const uint32_t id = opSpan(OpFunctionCall, type, operands);
  // The call has been emitted by now, so leaving here drops the returned value but keeps the
  // callee's effects.
  if (!s.Result) return base::Ok();
  callResultIDs_[s.Result->Index()] = id;
  return processDeferredStores(*s.Result, id);
}

// A call runs once, at its statement, so a reference to its result only looks up the id stored by
// emitCall and emits nothing. The call statement must therefore be emitted first. The id is also
// registered for the expression through setExprID.
Res ExpressionEmitter::emitCallResultRef(ir::ExpressionHandle h) {
  auto it = callResultIDs_.find(h.Index());
  if (it == callResultIDs_.end()) {
    return base::Errorf("call result for expression {} not found (was StmtCall emitted?)", h);
  }
  setExprID(h, it->second);
  return it->second;
}

// OpArrayLength takes a pointer to a struct and the literal index of its last, runtime-sized
// member. The array is thus either a member of a global struct or a global of its own that was
// wrapped in a struct. The expression is examined here but not emitted, since the variable's
// pointer is needed and not a loaded value.
Res ExpressionEmitter::emitArrayLength(const ir::ExprArrayLength& e) {
  const ir::Expression* a = expr(e.Array);
  if (a == nullptr) return base::Errorf("expression handle {} out of range", e.Array);
  std::optional<ir::GlobalVariableHandle> var;
  std::optional<uint32_t> member;
  if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&a->Kind)) {
    var = g->Variable;
  } else if (const auto* ai = std::get_if<ir::ExprAccessIndex>(&a->Kind)) {
    // Just one level of access is accepted, directly on a global variable, because the instruction
    // can name a member of that struct but not a path into nested ones.
    const ir::Expression* base = expr(ai->Base);
    const auto* g2 = base ? std::get_if<ir::ExprGlobalVariable>(&base->Kind) : nullptr;
    if (g2 == nullptr) {
      return base::Errorf("array length: AccessIndex base must be GlobalVariable, got {}",
                          base ? ir::TypeName(base->Kind) : "<nil>");
    }
    var = g2->Variable;
    member = ai->Index;
  } else {
    return base::Errorf("array length: expected GlobalVariable or AccessIndex, got {}", ir::TypeName(a->Kind));
  }
  auto id = backend_.globalIDs_.find(var->Index());
  if (id == backend_.globalIDs_.end()) return base::Errorf("array length: global variable {} not found", *var);
  const bool wrapped = backend_.wrappedStorageVars_.contains(var->Index());
  // Exactly one of the two must hold. A wrapped variable is a bare array and has no member to
  // access, and a variable without either would give the instruction a pointer that does not lead
  // to a struct.
  if (member && wrapped) return base::NewError("array length: unexpected wrapped variable with AccessIndex");
  if (!member && !wrapped) return base::NewError("array length: global variable is not a struct and was not wrapped");
  // The second operand is a literal member index, not an id. For an array that is the third member
  // of its struct it is 2; a wrapped array is the wrapper's member 0.
  return op(OpArrayLength, backend_.emitScalarType(kU32), {id->second, member ? *member : 0});
}

}  // namespace qelm::spirv
