/*
 * Checks how expression types are worked out, first rule by rule and then through the resolver's
 * own machinery. The table cases share one fixture module: each builds a function from a short
 * list of expressions, resolves the last one and compares the outcome with a resolution or an
 * exact error message. Separate tests cover shared operands, resolutions supplied from outside,
 * very deep chains, operand cycles and atomic results, whose type depends on the statements in the
 * body. The last part generates random modules with handles in and past their arenas, runs the
 * validator and the resolver over them, and requires a fresh resolver and a reused one to agree
 * except where a cycle is involved.
 */
#include "qelm/ir/resolve.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "qelm/ir/validate.h"

namespace qelm::ir {
namespace {

// The second field is a width in bytes: 2 here, and 8 for the f64, i64 and u64 results in the leaf
// cases.
constexpr ScalarType kF16{ScalarKind::Float, 2};
constexpr VectorSize V2 = VectorSize::Vec2, V3 = VectorSize::Vec3, V4 = VectorSize::Vec4;

// Type handles of the fixture module.
enum T : uint32_t {
  // An enumerator's position is its handle in Module::Types, so tF32 is handle 0 and tI32 is
  // handle 1. A new name belongs before tCount and needs its own set call in Fixture, otherwise
  // its slot keeps a default Type.
  tF32,
  tI32,
  tU32,
  tBool,
  tVec4,
  tMat4,
  tArray,
  tStruct,
  tPtrF32,
  tSampler,
  tTex2D,
  tDepth,
  tStorageR32Uint,
  tAtomicI32,
  tTexArray,
  // Columns come first and rows second: two columns of three components. The matrix_column case
  // shows it, since indexing this type gives a vec3<f32>.
  tMat2x3,
  tPtrStruct,
  tVec3I,
  tMat3x2,
  // Shows that indexing looks through one pointer only. The pointer_to_pointer case reaches the
  // inner pointer and fails there with "cannot index into type ir.PointerType".
  tPtrPtr,
  tPtrAtomic,
  tStorageRgba8,
  tStorageR32Sint,
  tVec2F16,
  // The pointer itself is a valid entry, but its base is handle 99. The error therefore arises
  // when the pointer is followed, not when its own type is looked up. 99 has to stay at or above
  // tCount for this to hold.
  tPtrBad,
  tVec3,
  tAtomicU32,
  tMat2x2,
  tTexU32,
  tTexI32Array,
  tTex1D,
  tTex3D,
  tTexCubeArray,
  // Equals the size of the type arena after Fixture, which makes it the first handle out of range.
  // The TypeResInner test relies on that.
  tCount
};

// The format is the only thing that varies, because the cases check how it decides the scalar of a
// loaded texel.
ImageType Storage(StorageFormat f) {
  return ImageType{ImageDimension::Dim2D,   false, ImageClass::Storage, false, f,
                   StorageAccess::ReadWrite};
}

// Builds the module the table cases and most single tests resolve against. Cases refer to its
// entries by bare index, so adding a constant, global or function is harmless only at the end of
// its list.
Module Fixture() {
  Module m;
  // Sized up front so that set can write the slots in any order; tMat2x2, for instance, is filled
  // last although its enumerator is not the last one.
  m.Types.resize(tCount);
  // The enumerator converts to the index, which ties each shape to its name instead of to the
  // order of the calls.
  auto set = [&](T t, TypeInner inner) { m.Types[t] = Type{"", std::move(inner)}; };
  set(tF32, kF32);
  set(tI32, kI32);
  set(tU32, kU32);
  set(tBool, kBool);
  set(tVec4, VectorType{V4, kF32});
  set(tMat4, MatrixType{V4, V4, kF32});
  set(tArray, ArrayType{TypeHandle{tF32}, {4}, 4});
  set(tStruct, StructType{{{"a", TypeHandle{tF32}, {}, 0}, {"b", TypeHandle{tVec4}, {}, 16}}, 32});
  set(tPtrF32, PointerType{TypeHandle{tF32}, AddressSpace::Function});
  set(tSampler, SamplerType{false});
  set(tTex2D, ImageType{ImageDimension::Dim2D});
  set(tDepth, ImageType{ImageDimension::Dim2D, false, ImageClass::Depth});
  set(tStorageR32Uint, Storage(StorageFormat::R32Uint));
  set(tAtomicI32, AtomicType{kI32});
  set(tTexArray, BindingArrayType{TypeHandle{tTex2D}, 4u});
  set(tMat2x3, MatrixType{V2, V3, kF32});
  set(tPtrStruct, PointerType{TypeHandle{tStruct}, AddressSpace::Function});
  set(tVec3I, VectorType{V3, kI32});
  set(tMat3x2, MatrixType{V3, V2, kF32});
  set(tPtrPtr, PointerType{TypeHandle{tPtrF32}, AddressSpace::Function});
  set(tPtrAtomic, PointerType{TypeHandle{tAtomicI32}, AddressSpace::Storage});
  set(tStorageRgba8, Storage(StorageFormat::Rgba8Unorm));
  set(tStorageR32Sint, Storage(StorageFormat::R32Sint));
  set(tVec2F16, VectorType{V2, kF16});
  set(tPtrBad, PointerType{TypeHandle{99}, AddressSpace::Function});
  set(tVec3, VectorType{V3, kF32});
  set(tAtomicU32, AtomicType{kU32});
  set(tTexU32, ImageType{ImageDimension::Dim2D, false, ImageClass::Sampled, false, {}, {},
                         ScalarKind::Uint});
  set(tTexI32Array, ImageType{ImageDimension::Dim2D, true, ImageClass::Sampled, false, {}, {},
                              ScalarKind::Sint});
  set(tTex1D, ImageType{ImageDimension::Dim1D});
  set(tTex3D, ImageType{ImageDimension::Dim3D});
  set(tTexCubeArray, ImageType{ImageDimension::DimCube, true});
  set(tMat2x2, MatrixType{V2, V2, kF32});
  // The only constant, so index 0 resolves to its type tF32 and index 5 gives "constant 5 out of
  // range".
  m.Constants.push_back({"k", TypeHandle{tF32}, ScalarValue{0x3F800000, ScalarKind::Float}});
  // Global 0 holds atomic<i32> and global 1 holds atomic<u32>. The atomic result test needs the
  // two to differ, because u32 is also the fallback type and an i32 answer proves that a statement
  // was found.
  m.GlobalVariables.push_back({"counter", AddressSpace::Storage, ResourceBinding{0, 0},
                               TypeHandle{tAtomicI32}, std::nullopt});
  m.GlobalVariables.push_back(
      {"ucounter", AddressSpace::WorkGroup, std::nullopt, TypeHandle{tAtomicU32}, std::nullopt});
  // Function 0 has a result and function 1 has none, so the call cases can tell a typed call from
  // "function has no return type" by index alone.
  m.Functions.push_back(Function{.Name = "get", .Result = FunctionResult{TypeHandle{tF32}, {}}});
  m.Functions.push_back(Function{.Name = "noop"});
  return m;
}

// Arguments x: f32, v: vec4<f32>, p: ptr<storage, atomic<i32>>; local s: S.
Function Fn(std::vector<ExpressionKind> exprs) {
  // The function is never added to the module. The resolver takes it as a separate argument, and
  // calls inside it can reach only "get" and "noop".
  Function f{.Name = "main"};
  f.Arguments = {
      {"x", TypeHandle{tF32}, {}}, {"v", TypeHandle{tVec4}, {}}, {"p", TypeHandle{tPtrAtomic}, {}}};
  // A reference to this local resolves to tStruct itself, not to a pointer to it, as the "local"
  // case expects. Member access through a pointer is covered with tPtrStruct instead.
  f.LocalVars = {{"s", TypeHandle{tStruct}, {}}};
  // Moving is possible because exprs is this function's own copy; the caller's list, such as the
  // one in a Case, stays intact. The position in the list becomes the expression's handle.
  for (auto& e : exprs) f.Expressions.push_back({std::move(e)});
  return f;
}

// The handle is not checked here, so E(9) in a two-expression function is a deliberate way to get
// an operand outside the arena.
ExpressionHandle E(uint32_t i) { return ExpressionHandle{i}; }
TypeResolution H(uint32_t t) { return TypeResolution{TypeHandle{t}, {}}; }
TypeResolution I(TypeInner shape) { return TypeResolution{std::nullopt, std::move(shape)}; }
ExprZeroValue Z(T t) { return ExprZeroValue{TypeHandle{t}}; }
ExprFunctionArgument Arg(uint32_t i) { return ExprFunctionArgument{i}; }
Literal F(float v) { return Literal{LiteralF32{v}}; }
Literal U(uint32_t v) { return Literal{LiteralU32{v}}; }
ExprBinary Bin(BinaryOperator op, uint32_t l, uint32_t r) { return ExprBinary{op, E(l), E(r)}; }
// Without a1 the second argument stays empty. Only the outer product cases pass it, because their
// result depends on the shapes of both arguments.
ExprMath Math(MathFunction f, uint32_t a, std::optional<uint32_t> a1 = std::nullopt) {
  ExprMath m{f, E(a)};
  if (a1) m.Arg1 = E(*a1);
  return m;
}

// One row of the tables. Expressions refer to each other by position in exprs, so inserting one in
// front shifts the operands after it, and changing their number also changes the "max" in range
// errors.
struct Case {
  std::string name;
  std::vector<ExpressionKind> exprs;               // the last one is resolved
  std::variant<TypeResolution, std::string> want;  // a resolution or an error message
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failing case would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Tells a handle from an inline shape in failure messages, since both can stand for the same type
// and would otherwise look alike.
std::string PrintShape(const TypeResolution& r) {
  if (r.Handle) return "handle " + std::to_string(r.Handle->Index());
  return std::string("inline ") + std::string(TypeName(r.Value));
}

class ResolveRuleTest : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveRuleTest, Resolves) {
  // A reference suffices, as GoogleTest keeps the parameter alive for the whole test. Fn gets a
  // copy of c.exprs, so its size is still right when the last handle is computed from it.
  const Case& c = GetParam();
  Module m = Fixture();
  Function f = Fn(c.exprs);
  auto got = ResolveExpressionType(m, f, E(static_cast<uint32_t>(c.exprs.size() - 1)));
  if (const auto* want = std::get_if<TypeResolution>(&c.want)) {
    // Has to be an ASSERT, because the next line reads the value and must not run on an error.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *want) << "got " << PrintShape(*got) << ", want " << PrintShape(*want);
  } else {
    // The streamed text is evaluated only when the assertion fails, which is when got does hold a
    // value, so *got is not read on the expected path.
    ASSERT_FALSE(got.has_value()) << "resolved to " << PrintShape(*got);
    EXPECT_EQ(got.error().Message(), std::get<std::string>(c.want));
  }
}

// The number after "max" is the count of expressions, not the highest handle. A case using kBad2
// therefore needs exactly two expressions, counting the one that is resolved.
const std::string kBad2 = "expression handle 9 out of range (max 2)";
const std::string kBad3 = "expression handle 9 out of range (max 3)";

// Covers expressions whose type needs no operand. Several take their type on trust: a zero value
// of type 99 resolves to handle 99, and an array length is u32 although its operand 9 does not
// exist. Such a bad handle shows up only when a later rule looks at the shape.
std::vector<Case> LeafCases() {
  // Abstract literals come out as the concrete i32 and f32. An atomic result that no statement
  // mentions is u32, so a front end can ask for its type before the statement exists.
  return {
      {"bool", {Literal{LiteralBool{true}}}, I(kBool)},
      {"i32", {Literal{LiteralI32{-1}}}, I(kI32)},
      {"u32", {U(1)}, I(kU32)},
      {"f32", {F(1)}, I(kF32)},
      {"f64", {Literal{LiteralF64{1}}}, I(ScalarType{ScalarKind::Float, 8})},
      {"i64", {Literal{LiteralI64{1}}}, I(ScalarType{ScalarKind::Sint, 8})},
      {"u64", {Literal{LiteralU64{1}}}, I(ScalarType{ScalarKind::Uint, 8})},
      {"abstract_int", {Literal{LiteralAbstractInt{1}}}, I(kI32)},
      {"abstract_float", {Literal{LiteralAbstractFloat{1}}}, I(kF32)},
      {"nil_literal", {Literal{}}, "unknown literal type: <nil>"},
      {"constant", {ExprConstant{ConstantHandle{0}}}, H(tF32)},
      {"constant_out_of_range", {ExprConstant{ConstantHandle{5}}}, "constant 5 out of range"},
      {"zero_value_unchecked", {ExprZeroValue{TypeHandle{99}}}, H(99)},
      {"compose", {ExprCompose{TypeHandle{tVec4}, {}}}, H(tVec4)},
      {"argument", {Arg(1)}, H(tVec4)},
      {"argument_out_of_range", {Arg(3)}, "function argument index 3 out of range"},
      {"global", {ExprGlobalVariable{GlobalVariableHandle{0}}}, H(tAtomicI32)},
      {"global_out_of_range",
       {ExprGlobalVariable{GlobalVariableHandle{5}}},
       "global variable 5 out of range"},
      {"local", {ExprLocalVariable{0}}, H(tStruct)},
      {"local_out_of_range", {ExprLocalVariable{1}}, "local variable 1 out of range"},
      {"call_result", {ExprCallResult{FunctionHandle{0}}}, H(tF32)},
      {"call_without_result", {ExprCallResult{FunctionHandle{1}}}, "function has no return type"},
      {"call_out_of_range", {ExprCallResult{FunctionHandle{7}}}, "function 7 out of range"},
      {"atomic_result_without_statement", {ExprAtomicResult{}}, I(kU32)},
      {"array_length", {ExprArrayLength{E(9)}}, I(kU32)},
      {"nil_kind", {std::monostate{}}, "unsupported expression kind: <nil>"},
  };
}

// Covers access, splat, swizzle and load. Errors from an operand get a prefix naming the operand's
// role, so a missing base reads "access base: expression handle 9 out of range (max 2)".
std::vector<Case> AccessCases() {
  // Whether the result is a handle or inline depends on what the composite stores. Arrays, binding
  // arrays and structs hold type handles and pass them on, while a vector holds a bare scalar and
  // a matrix has no handle for its column type, so both give inline shapes. A struct can be
  // indexed only by a constant, because its members differ in type; the index operand itself is
  // not resolved.
  return {
      {"vector", {Arg(1), U(0), ExprAccess{E(0), E(1)}}, I(kF32)},
      {"matrix_column", {Z(tMat2x3), U(0), ExprAccess{E(0), E(1)}}, I(VectorType{V3, kF32})},
      {"array", {Z(tArray), U(0), ExprAccess{E(0), E(1)}}, H(tF32)},
      {"binding_array", {Z(tTexArray), U(0), ExprAccess{E(0), E(1)}}, H(tTex2D)},
      {"index_is_not_resolved", {Z(tArray), ExprAccess{E(0), E(9)}}, H(tF32)},
      {"struct_dynamic",
       {ExprLocalVariable{0}, U(0), ExprAccess{E(0), E(1)}},
       "cannot index into type ir.StructType"},
      {"through_pointer", {Z(tPtrStruct), ExprAccessIndex{E(0), 1}}, H(tVec4)},
      {"pointer_to_struct_dynamic",
       {Z(tPtrStruct), U(0), ExprAccess{E(0), E(1)}},
       "cannot index into type ir.StructType"},
      {"pointer_to_pointer",
       {Z(tPtrPtr), ExprAccessIndex{E(0), 0}},
       "cannot index into type ir.PointerType"},
      {"pointer_base_out_of_range",
       {Z(tPtrBad), ExprAccessIndex{E(0), 0}},
       "pointer base type 99 out of range"},
      {"sampler", {Z(tSampler), ExprAccessIndex{E(0), 0}}, "cannot index into type ir.SamplerType"},
      {"base_failure", {U(0), ExprAccess{E(9), E(0)}}, "access base: " + kBad2},
      {"type_out_of_range",
       {ExprZeroValue{TypeHandle{99}}, ExprAccessIndex{E(0), 0}},
       "type handle 99 out of range"},
      {"struct_member", {ExprLocalVariable{0}, ExprAccessIndex{E(0), 1}}, H(tVec4)},
      {"struct_member_out_of_range",
       {ExprLocalVariable{0}, ExprAccessIndex{E(0), 2}},
       "struct member index 2 out of range"},
      {"index_base_failure", {U(0), ExprAccessIndex{E(9), 0}}, "access index base: " + kBad2},
      {"splat", {F(1), ExprSplat{V3, E(0)}}, I(VectorType{V3, kF32})},
      {"splat_of_vector",
       {Arg(1), ExprSplat{V3, E(0)}},
       "splat value must be scalar, got ir.VectorType"},
      {"splat_failure", {F(1), ExprSplat{V3, E(9)}}, "splat value: " + kBad2},
      {"swizzle", {Arg(1), ExprSwizzle{V2, E(0), {}}}, I(VectorType{V2, kF32})},
      {"swizzle_of_scalar",
       {F(1), ExprSwizzle{V2, E(0), {}}},
       "swizzle base must be vector, got ir.ScalarType"},
      {"swizzle_failure", {F(1), ExprSwizzle{V2, E(9), {}}}, "swizzle vector: " + kBad2},
      {"load", {Z(tPtrF32), ExprLoad{E(0)}}, H(tF32)},
      {"load_of_pointer_argument", {Arg(2), ExprLoad{E(0)}}, H(tAtomicI32)},
      {"load_of_value",
       {F(1), ExprLoad{E(0)}},
       "load pointer: load requires pointer type, got ir.ScalarType"},
      {"load_failure", {F(1), ExprLoad{E(9)}}, "load pointer: " + kBad2},
  };
}

// Apart from the image, the operands all point at expression 0, which in the "sample" case is the
// image itself. That works because the result type is read from the image alone.
ExprImageSample Sample(uint32_t image, std::optional<SwizzleComponent> gather = std::nullopt) {
  return ExprImageSample{E(image), E(0), gather, E(0), {}, {}, SampleLevelAuto{}, {}, false};
}
ExprImageLoad Load(uint32_t image) { return ExprImageLoad{E(image), E(0), {}, {}, {}}; }

// A size query leaves array layers out and counts a cube as two-dimensional: 1D gives a plain u32,
// 3D gives vec3<u32>, and a cube array gives vec2<u32>. The level, layer and sample counts are
// u32, even for an image that is not arrayed or multisampled.
std::vector<Case> ImageCases() {
  const TypeResolution vec4f = I(VectorType{V4, kF32});
  // Depth images give a single f32 when sampled or loaded, but a gather returns four values and so
  // gives vec4<f32> even for depth. Other images give four components, whatever the channel count
  // of the format: R32Uint loads as vec4<u32>. The scalar comes from the sampled kind or from the
  // storage format, so Rgba8Unorm loads as f32.
  return {
      {"sample", {Z(tTex2D), Sample(0)}, vec4f},
      {"sample_depth", {Z(tDepth), Sample(0)}, I(kF32)},
      {"gather_depth", {Z(tDepth), Sample(0, SwizzleComponent::X)}, vec4f},
      {"sample_storage", {Z(tStorageR32Uint), Sample(0)}, I(VectorType{V4, kU32})},
      {"gather_uint", {Z(tTexU32), Sample(0, SwizzleComponent::Y)}, I(VectorType{V4, kU32})},
      {"load_sampled_uint", {Z(tTexU32), Load(0)}, I(VectorType{V4, kU32})},
      {"load_sampled_sint_array", {Z(tTexI32Array), Load(0)}, I(VectorType{V4, kI32})},
      {"sample_not_image",
       {Z(tSampler), Sample(0)},
       "image sample requires image type, got ir.SamplerType"},
      {"sample_failure", {F(0), Sample(9)}, "image sample image: " + kBad2},
      {"load_sampled", {Z(tTex2D), Load(0)}, vec4f},
      {"load_depth", {Z(tDepth), Load(0)}, I(kF32)},
      {"load_storage_uint", {Z(tStorageR32Uint), Load(0)}, I(VectorType{V4, kU32})},
      {"load_storage_sint", {Z(tStorageR32Sint), Load(0)}, I(VectorType{V4, kI32})},
      {"load_storage_unorm", {Z(tStorageRgba8), Load(0)}, vec4f},
      {"load_not_image", {F(0), Load(0)}, "image load requires image type, got ir.ScalarType"},
      {"load_failure", {F(0), Load(9)}, "image load image: " + kBad2},
      {"query_size", {Z(tTex2D), ExprImageQuery{E(0), ImageQuerySize{}}}, I(VectorType{V2, kU32})},
      {"query_size_1d", {Z(tTex1D), ExprImageQuery{E(0), ImageQuerySize{E(0)}}}, I(kU32)},
      {"query_size_3d", {Z(tTex3D), ExprImageQuery{E(0), ImageQuerySize{}}}, I(VectorType{V3, kU32})},
      {"query_size_cube_array",
       {Z(tTexCubeArray), ExprImageQuery{E(0), ImageQuerySize{}}},
       I(VectorType{V2, kU32})},
      {"query_size_depth", {Z(tDepth), ExprImageQuery{E(0), ImageQuerySize{}}}, I(VectorType{V2, kU32})},
      {"query_size_not_image",
       {F(0), ExprImageQuery{E(0), ImageQuerySize{}}},
       "image query requires image type, got ir.ScalarType"},
      {"query_size_failure", {F(0), ExprImageQuery{E(9), ImageQuerySize{}}}, "image query image: " + kBad2},
      {"query_levels", {Z(tTex2D), ExprImageQuery{E(0), ImageQueryNumLevels{}}}, I(kU32)},
      {"query_layers", {Z(tTex2D), ExprImageQuery{E(0), ImageQueryNumLayers{}}}, I(kU32)},
      {"query_samples", {Z(tTex2D), ExprImageQuery{E(0), ImageQueryNumSamples{}}}, I(kU32)},
      {"query_nil", {Z(tTex2D), ExprImageQuery{E(0), {}}}, "unknown image query type: <nil>"},
  };
}

// These cases pin down which operands a rule reads. Comparisons and logical operators look at the
// left side only, so a right operand of 9 goes unnoticed. Multiplication needs both shapes and
// reports a broken right side, while the other arithmetic operators fall back to the left type: x
// / E(9) with x an f32 gives tF32. A select reads only its accept operand.
std::vector<Case> OperatorCases() {
  using B = BinaryOperator;
  // With columns first, mat2x3 times vec2 gives a vec3 (the rows), and vec3 times mat2x3 gives a
  // vec2 (the columns). mat3x2 times mat2x3 takes its columns from the right and its rows from the
  // left, giving an inline 2x2. If that product has the left operand's shape, as for mat2x3 times
  // mat2x2, the left handle is kept. A bitcast keeps the width, so vec2<f16> becomes a vec2 of
  // 2-byte signed integers, while a conversion takes the width it is given.
  return {
      {"unary", {Arg(1), ExprUnary{UnaryOperator::Negate, E(0)}}, H(tVec4)},
      {"unary_failure", {F(0), ExprUnary{UnaryOperator::Negate, E(9)}}, "unary operand: " + kBad2},
      {"compare_vectors", {Z(tVec3I), Z(tVec3I), Bin(B::Less, 0, 1)}, I(VectorType{V3, kBool})},
      {"compare_scalars", {F(0), F(1), Bin(B::Equal, 0, 1)}, I(kBool)},
      {"compare_skips_right", {Arg(1), Bin(B::GreaterEqual, 0, 9)}, I(VectorType{V4, kBool})},
      {"compare_type_out_of_range",
       {ExprZeroValue{TypeHandle{99}}, Bin(B::NotEqual, 0, 0)},
       "type handle 99 out of range"},
      {"logical_and_skips_right", {Literal{LiteralBool{}}, Bin(B::LogicalAnd, 0, 9)}, I(kBool)},
      {"logical_or", {Arg(1), Bin(B::LogicalOr, 0, 0)}, I(kBool)},
      {"left_failure", {F(0), Bin(B::Add, 9, 0)}, "binary left: " + kBad2},
      {"scalar_times_vector", {F(0), Arg(1), Bin(B::Multiply, 0, 1)}, H(tVec4)},
      {"vector_times_scalar", {Arg(1), F(0), Bin(B::Multiply, 0, 1)}, H(tVec4)},
      {"scalar_times_matrix", {F(0), Z(tMat4), Bin(B::Multiply, 0, 1)}, H(tMat4)},
      {"matrix_times_scalar", {Z(tMat4), F(0), Bin(B::Multiply, 0, 1)}, H(tMat4)},
      {"matrix_times_vector", {Z(tMat4), Arg(1), Bin(B::Multiply, 0, 1)}, I(VectorType{V4, kF32})},
      {"mat2x3_times_vec2",
       {Z(tMat2x3), Z(tVec2F16), Bin(B::Multiply, 0, 1)},
       I(VectorType{V3, kF32})},
      {"vec3_times_mat2x3",
       {Z(tVec3), Z(tMat2x3), Bin(B::Multiply, 0, 1)},
       I(VectorType{V2, kF32})},
      {"square_matrices", {Z(tMat4), Z(tMat4), Bin(B::Multiply, 0, 1)}, H(tMat4)},
      {"mat3x2_times_mat2x3",
       {Z(tMat3x2), Z(tMat2x3), Bin(B::Multiply, 0, 1)},
       I(MatrixType{V2, V2, kF32})},
      {"mat2x3_times_mat2x2_keeps_left",
       {Z(tMat2x3), Z(tMat2x2), Bin(B::Multiply, 0, 1)},
       H(tMat2x3)},
      {"scalar_times_scalar", {Arg(0), F(1), Bin(B::Multiply, 0, 1)}, H(tF32)},
      {"vector_times_vector", {Arg(1), Z(tVec4), Bin(B::Multiply, 0, 1)}, H(tVec4)},
      {"multiply_right_failure", {F(0), Bin(B::Multiply, 0, 9)}, "binary right: " + kBad2},
      {"multiply_type_out_of_range",
       {ExprZeroValue{TypeHandle{99}}, F(0), Bin(B::Multiply, 0, 1)},
       "type handle 99 out of range"},
      {"multiply_right_type_out_of_range",
       {F(0), ExprZeroValue{TypeHandle{99}}, Bin(B::Multiply, 0, 1)},
       "type handle 99 out of range"},
      {"scalar_plus_vector", {F(0), Arg(1), Bin(B::Add, 0, 1)}, H(tVec4)},
      {"vector_minus_scalar", {Arg(1), F(0), Bin(B::Subtract, 0, 1)}, H(tVec4)},
      {"shift", {U(1), U(2), Bin(B::ShiftLeft, 0, 1)}, I(kU32)},
      {"failed_right_gives_left", {Arg(0), Bin(B::Divide, 0, 9)}, H(tF32)},
      {"right_type_out_of_range_gives_left",
       {F(0), ExprZeroValue{TypeHandle{99}}, Bin(B::Modulo, 0, 1)},
       I(kF32)},
      {"left_type_out_of_range",
       {ExprZeroValue{TypeHandle{99}}, Arg(1), Bin(B::And, 0, 1)},
       "type handle 99 out of range"},
      {"select", {Literal{LiteralBool{}}, Arg(1), ExprSelect{E(0), E(1), E(9)}}, H(tVec4)},
      {"select_failure", {F(0), ExprSelect{E(0), E(9), E(0)}}, "select accept: " + kBad2},
      {"derivative",
       {Arg(1), ExprDerivative{DerivativeAxis::Width, DerivativeControl::Fine, E(0)}},
       H(tVec4)},
      {"derivative_failure",
       {F(0), ExprDerivative{DerivativeAxis::X, DerivativeControl::None, E(9)}},
       "derivative expr: " + kBad2},
      {"isnan_vector",
       {Arg(1), ExprRelational{RelationalFunction::IsNan, E(0)}},
       I(VectorType{V4, kBool})},
      {"isinf_scalar", {F(0), ExprRelational{RelationalFunction::IsInf, E(0)}}, I(kBool)},
      {"all_vector", {Z(tVec3I), ExprRelational{RelationalFunction::All, E(0)}}, I(kBool)},
      {"relational_failure",
       {F(0), ExprRelational{RelationalFunction::Any, E(9)}},
       "relational argument: " + kBad2},
      {"convert_vector", {Z(tVec3I), ExprAs{E(0), ScalarKind::Float, 4}}, I(VectorType{V3, kF32})},
      {"convert_scalar_wider",
       {Arg(0), ExprAs{E(0), ScalarKind::Float, 8}},
       I(ScalarType{ScalarKind::Float, 8})},
      {"bitcast_scalar", {F(0), ExprAs{E(0), ScalarKind::Uint, std::nullopt}}, I(kU32)},
      {"bitcast_vector",
       {Z(tVec2F16), ExprAs{E(0), ScalarKind::Sint, std::nullopt}},
       I(VectorType{V2, ScalarType{ScalarKind::Sint, 2}})},
      {"bitcast_other",
       {ExprLocalVariable{0}, ExprAs{E(0), ScalarKind::Sint, std::nullopt}},
       H(tStruct)},
      {"as_failure", {F(0), ExprAs{E(9), ScalarKind::Sint, 4}}, "as expr: " + kBad2},
  };
}

// For componentwise functions the argument's resolution is passed on without looking at its shape,
// so abs of type 99 resolves to handle 99. Functions that reduce or reshape, such as dot, must
// look at it and fail with "type handle 99 out of range".
std::vector<Case> MathCases() {
  using M = MathFunction;
  // An outer product of a vec3 and a vec4 has four columns of three rows: columns come from the
  // second argument and rows from the first. Transposing mat2x3 gives an inline 3x2, but a square
  // matrix keeps its handle, as its shape does not change. Dot of two scalars likewise passes the
  // handle on, where dot of vectors gives an inline scalar. Packing is u32 whatever the argument
  // is.
  return {
      {"componentwise", {Arg(1), Math(M::Clamp, 0)}, H(tVec4)},
      {"modf_is_fractional_part", {Arg(1), Math(M::Modf, 0)}, H(tVec4)},
      {"dot_vector", {Arg(1), Math(M::Dot, 0)}, I(kF32)},
      {"dot_scalar", {Arg(0), Math(M::Dot, 0)}, H(tF32)},
      {"dot4u8", {U(0), Math(M::Dot4U8Packed, 0)}, I(kU32)},
      {"dot4i8", {U(0), Math(M::Dot4I8Packed, 0)}, I(kI32)},
      {"length", {Arg(1), Math(M::Length, 0)}, I(kF32)},
      {"distance_f16", {Z(tVec2F16), Math(M::Distance, 0)}, I(kF16)},
      {"determinant", {Z(tMat4), Math(M::Determinant, 0)}, I(kF32)},
      {"transpose_square", {Z(tMat4), Math(M::Transpose, 0)}, H(tMat4)},
      {"transpose_2x3", {Z(tMat2x3), Math(M::Transpose, 0)}, I(MatrixType{V3, V2, kF32})},
      {"outer", {Z(tVec3), Arg(1), Math(M::Outer, 0, 1)}, I(MatrixType{V4, V3, kF32})},
      {"outer_failure", {Z(tVec3), Math(M::Outer, 0, 9)}, "math argument: " + kBad2},
      {"pack", {Arg(1), Math(M::Pack4x8unorm, 0)}, I(kU32)},
      {"pack_clamp", {Z(tVec3I), Math(M::Pack4xI8Clamp, 0)}, I(kU32)},
      {"unpack4x8", {U(0), Math(M::Unpack4x8snorm, 0)}, I(VectorType{V4, kF32})},
      {"unpack2x16", {U(0), Math(M::Unpack2x16float, 0)}, I(VectorType{V2, kF32})},
      {"unpack4xi8", {U(0), Math(M::Unpack4xI8, 0)}, I(VectorType{V4, kI32})},
      {"unpack4xu8", {U(0), Math(M::Unpack4xU8, 0)}, I(VectorType{V4, kU32})},
      {"math_failure", {F(0), Math(M::Abs, 9)}, "math argument: " + kBad2},
      {"math_type_out_of_range",
       {ExprZeroValue{TypeHandle{99}}, Math(M::Dot, 0)},
       "type handle 99 out of range"},
      {"componentwise_does_not_look_at_the_shape",
       {ExprZeroValue{TypeHandle{99}}, Math(M::Abs, 0)},
       H(99)},
  };
}

// Replaces the numeric suffix of a test with the case name. GoogleTest accepts only letters,
// digits and underscores here and rejects duplicates within one instantiation.
auto CaseName = [](const auto& info) { return info.param.name; };
// The prefix keeps names from different tables apart, so "load_failure" can appear both in the
// access cases and in the image cases.
INSTANTIATE_TEST_SUITE_P(Leaves, ResolveRuleTest, ::testing::ValuesIn(LeafCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Access, ResolveRuleTest, ::testing::ValuesIn(AccessCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Images, ResolveRuleTest, ::testing::ValuesIn(ImageCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Operators, ResolveRuleTest, ::testing::ValuesIn(OperatorCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Math, ResolveRuleTest, ::testing::ValuesIn(MathCases()), CaseName);

TEST(ResolveExpressionTypeTest, HandlePastTheArena) {
  Module m = Fixture();
  // Ten expressions have handles 0 to 9, so handle 10 is the first invalid one and catches an
  // off-by-one in the bounds check.
  Function f = Fn(std::vector<ExpressionKind>(10, F(0)));
  auto got = ResolveExpressionType(m, f, E(10));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "expression handle 10 out of range (max 10)");
}

// let a1 = a0 + a0; let a2 = a1 + a1; ... reaches a0 through 2^60 paths.
TEST(ResolveExpressionTypeTest, SharedOperandsAreResolvedOnce) {
  Module m = Fixture();
  std::vector<ExpressionKind> exprs{Arg(0)};
  // Both operands are the previous expression, so each step doubles the number of paths. A walk
  // without memoised results would not finish in any useful time.
  for (uint32_t i = 1; i <= 60; ++i) exprs.push_back(Bin(BinaryOperator::Add, i - 1, i - 1));
  Function f = Fn(exprs);
  auto got = ResolveExpressionType(m, f, E(60));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, H(tF32));

  // The same chain again with one resolver kept across calls. Going upwards, each sum finds its
  // operand already done from the call before, which checks that stored results are returned
  // unchanged.
  TypeResolver resolver(m, f);
  for (uint32_t i = 0; i <= 60; ++i) {
    auto r = resolver.Resolve(E(i));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, H(tF32));
  }
}

// A front end passes what it resolved already; those expressions are not walked again.
TEST(ResolveExpressionTypeTest, KnownResolutionsAreTakenAsTheyAre) {
  Module m = Fixture();
  Function f = Fn({Arg(0), Bin(BinaryOperator::Add, 0, 0), Bin(BinaryOperator::Add, 1, 1),
                   ExprUnary{UnaryOperator::Negate, E(2)}});
  // Expression 1 is said to be a vec4 although its operands are f32.
  const std::vector<TypeResolution> known = {H(tF32), H(tVec4), {}};
  // The resolver holds known as a span, so the vector must live until the last Resolve call. Its
  // three entries cover expressions 0 to 2, which leaves only expression 3 to be worked out by a
  // rule.
  TypeResolver resolver(m, f, known);
  auto sum = resolver.Resolve(E(1));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, H(tVec4));
  // An empty entry is an expression that failed to resolve.
  auto failed = resolver.Resolve(E(3));
  // Expression 2 would resolve if it were walked, being a sum of two known operands. The failure
  // proves that its empty entry is taken as final and that the error travels up through the
  // negation.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "unary operand: expression 2 has no type");
}

TEST(ResolveExpressionTypeTest, DeepChainDoesNotRecurse) {
  Module m = Fixture();
  std::vector<ExpressionKind> exprs{Arg(1)};
  // Large enough that one nested call per operand would be likely to overflow the call stack.
  // Negation keeps its operand's type, so the answer at the end of the chain is still the
  // argument's vec4 handle.
  const uint32_t depth = 200000;
  for (uint32_t i = 1; i <= depth; ++i) exprs.push_back(ExprUnary{UnaryOperator::Negate, E(i - 1)});
  Function f = Fn(exprs);
  auto got = ResolveExpressionType(m, f, E(depth));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, H(tVec4));
}

TEST(ResolveExpressionTypeTest, OperandCycleIsAnError) {
  Module m = Fixture();
  // Expression 0 needs 1, and 1 needs 0 while 0 is still in progress. The rule for 1 then fails
  // with "unary operand: expression 0 depends on itself", and the rule for 0 adds its own prefix,
  // hence the doubled text below.
  Function f = Fn({ExprUnary{UnaryOperator::Negate, E(1)}, ExprUnary{UnaryOperator::Negate, E(0)}});
  auto got = ResolveExpressionType(m, f, E(0));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "unary operand: unary operand: expression 0 depends on itself");

  // The shortest cycle, an expression that is its own operand. Multiplication would read both
  // sides, but the left one is read first and its error is the one reported.
  Function self = Fn({ExprBinary{BinaryOperator::Multiply, E(0), E(0)}});
  auto selfGot = ResolveExpressionType(m, self, E(0));
  ASSERT_FALSE(selfGot.has_value());
  EXPECT_EQ(selfGot.error().Message(), "binary left: expression 0 depends on itself");
}

Statement S(StatementKind k) { return Statement{std::move(k)}; }

TEST(ResolveExpressionTypeTest, AtomicResultFollowsItsStatement) {
  Module m = Fixture();
  // 0 counter (atomic<i32>), 1 literal, 2 result, 3 p (pointer to atomic<i32>), 4 result,
  // 5 ucounter (atomic<u32>), 6 result.
  Function f = Fn({ExprGlobalVariable{GlobalVariableHandle{0}}, Literal{LiteralI32{1}},
                   ExprAtomicResult{}, Arg(2), ExprAtomicResult{},
                   ExprGlobalVariable{GlobalVariableHandle{1}}, ExprAtomicResult{}});
  // Before the statement is reachable from the body, as when the lowerer creates it.
  EXPECT_EQ(*ResolveExpressionType(m, f, E(2)), I(kU32));

  // Places the atomic statements inside a loop with an if, and inside a switch case, so the search
  // has to descend into nested blocks to find the results 2 and 4.
  f.Body.push_back(S(StmtLoop{
      {S(StmtIf{E(1), {}, {S(StmtAtomic{E(0), AtomicAdd{}, E(1), E(2)})}})}, {}, std::nullopt}));
  f.Body.push_back(S(StmtSwitch{
      E(1), {{SwitchValueDefault{}, {S(StmtAtomic{E(3), AtomicExchange{E(1)}, E(1), E(4)})}}}}));
  // Each call here creates a fresh resolver, which is why it sees the statements just added. A
  // TypeResolver kept from before the change could still answer with the earlier u32.
  EXPECT_EQ(*ResolveExpressionType(m, f, E(2)), I(kI32));
  EXPECT_EQ(*ResolveExpressionType(m, f, E(4)), I(kI32));  // through the pointer argument

  // The first statement in body order names the type: the nested one before the later
  // top-level one.
  f.Body.insert(f.Body.begin(), S(StmtBlock{{S(StmtAtomic{E(5), AtomicMax{}, E(1), E(6)})}}));
  // Expression 6 is now the result of two statements, the nested one on atomic<u32> at the front
  // and this one on atomic<i32> at the end. The u32 answer shows that the front one wins.
  f.Body.push_back(S(StmtAtomic{E(0), AtomicMin{}, E(1), E(6)}));
  EXPECT_EQ(*ResolveExpressionType(m, f, E(6)), I(kU32));
  // Swapping only the front statement for one on atomic<i32> turns the answer into i32, so the u32
  // above came from the statement and not from the fallback.
  f.Body.front() = S(StmtAtomic{E(0), AtomicMin{}, E(1), E(6)});
  EXPECT_EQ(*ResolveExpressionType(m, f, E(6)), I(kI32));

  // A pointer that fails to resolve or is no atomic falls back to u32.
  f.Body.push_back(S(StmtAtomic{E(9), AtomicAdd{}, E(1), E(2)}));
  // Expression 1 is an i32 literal, neither a pointer nor an atomic. Its own scalar is still used,
  // so this case does not reach the u32 fallback.
  f.Body.front() = S(StmtAtomic{E(1), AtomicLoad{}, E(1), E(6)});
  EXPECT_EQ(*ResolveExpressionType(m, f, E(6)), I(kI32));  // a plain i32 scalar
  // Handle 9 lies past the seven expressions. The answer is u32 even though the later AtomicMin
  // statement names the same result with an atomic<i32>: once the first statement is found, the
  // search does not move on to another.
  f.Body.front() = S(StmtAtomic{E(9), AtomicLoad{}, E(1), E(6)});
  EXPECT_EQ(*ResolveExpressionType(m, f, E(6)), I(kU32));
}

TEST(TypeResInnerTest, HandleInlineAndOutOfRange) {
  Module m = Fixture();
  // The temporary resolution may go away at the end of this line, because for a handle the pointer
  // leads into m.Types. It stays valid as long as that vector is not changed.
  const TypeInner* byHandle = TypeResInner(m, H(tVec4));
  ASSERT_NE(byHandle, nullptr);
  EXPECT_EQ(*byHandle, TypeInner(VectorType{V4, kF32}));
  // For an inline shape the pointer leads into the resolution itself, so the resolution is a named
  // variable that lives as long as the pointer is used.
  TypeResolution inlined = I(kBool);
  ASSERT_NE(TypeResInner(m, inlined), nullptr);
  EXPECT_EQ(*TypeResInner(m, inlined), TypeInner{kBool});
  EXPECT_EQ(TypeResInner(m, H(tCount)), nullptr);
  // The largest handle guards the bounds check against arithmetic that wraps: adding one to it in
  // 32 bits would give 0, which looks in range.
  EXPECT_EQ(TypeResInner(m, H(UINT32_MAX)), nullptr);
}

}  // namespace
}  // namespace qelm::ir

namespace qelm::ir {
namespace {

// Builds modules whose handles point anywhere, in and past their arenas.
class MalformedModules {
 public:
  // A given seed yields the same modules on every run. The C++ standard fixes the output of
  // mt19937, and draws that share an expression sit in braced lists, which are evaluated from left
  // to right; as plain function arguments their order would be up to the compiler.
  explicit MalformedModules(uint32_t seed) : rng_(seed) {}

  // Builds one module and moves the generator on, so a module depends on the ones drawn before it.
  // To reproduce the module of iteration i, start from the same seed and call Next i times first.
  Module Next() {
    Module m;
    // One to eight entries. The count is drawn before any type is made, so a type can refer to
    // itself or to a later one, and types can form circles.
    const uint32_t types = 1 + Pick(8);
    for (uint32_t i = 0; i < types; ++i) m.Types.push_back({"", Type(types)});
    // With a single constant in the arena, Near(1) yields 0 to 3, so three of four references to
    // it are out of range.
    m.Constants.push_back({"c", TypeHandle{Near(types)}, ScalarValue{}});
    m.GlobalVariables.push_back({"g", AddressSpace::Private, std::nullopt, TypeHandle{Near(types)},
                                 ConstantHandle{Near(1)}});
    for (int f = 0; f < 2; ++f) {
      Function fn{.Name = "f" + std::to_string(f)};
      fn.Arguments = {{"a", TypeHandle{Near(types)}, std::nullopt}};
      // The number of expressions is not drawn yet, so the initialiser is chosen against the
      // maximum of 12 and can point as far as handle 14.
      fn.LocalVars = {{"l", TypeHandle{Near(types)}, ExpressionHandle{Near(12)}}};
      // About half of the functions have no result, which lets call results hit both outcomes of
      // that rule.
      if (Pick(2) == 0) fn.Result = FunctionResult{TypeHandle{Near(types)}, std::nullopt};
      const uint32_t count = 1 + Pick(12);
      // Operands are chosen against the final count, not the current index. An expression can thus
      // use itself or a later one, which is how operand cycles arise.
      for (uint32_t i = 0; i < count; ++i) fn.Expressions.push_back({Expr(count, types)});
      // The depth of 3 limits how far blocks nest; Stmt enforces it.
      fn.Body = Body(count, 3);
      m.Functions.push_back(std::move(fn));
    }
    m.EntryPoints.push_back({"e",
                             ShaderStage{static_cast<uint8_t>(Pick(3))},
                             FunctionHandle{Near(2)},
                             {Pick(2), Pick(2), Pick(2)}});
    return m;
  }

 private:
  // n must not be zero, since the remainder would then be undefined; callers pass positive counts.
  // Taking a remainder favours low numbers very slightly, which does not matter for this use.
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  // A handle into an arena of n entries, or a little past it.
  uint32_t Near(uint32_t n) { return Pick(n + 3); }
  // With n expressions the handle runs from 0 to n + 2, so three of the n + 3 possible values lie
  // outside the arena.
  ExpressionHandle X(uint32_t n) { return ExpressionHandle{Near(n)}; }
  std::optional<ExpressionHandle> MaybeX(uint32_t n) {
    if (Pick(2) == 0) return std::nullopt;
    return X(n);
  }
  ScalarType Scalar() {
    // Includes widths such as 0 and 3 that no usual scalar has. The bound in Pick(6) has to follow
    // the length of this table.
    static constexpr uint8_t kWidths[] = {0, 1, 2, 3, 4, 8};
    // The kind is built from a raw number. An enum with a fixed underlying type can hold values
    // that have no enumerator, so code that switches on it must cope with those too.
    return ScalarType{ScalarKind{static_cast<uint8_t>(Pick(5))}, kWidths[Pick(6)]};
  }
  VectorSize Size() { return VectorSize{static_cast<uint8_t>(Pick(6))}; }

  TypeInner Type(uint32_t types) {
    // Drawn before the kind is chosen, so kinds without a reference use up a draw as well. Moving
    // it into the cases would change the modules a seed produces.
    TypeHandle h{Near(types)};
    // Cases 0 to 9 and the default for 10 make up eleven kinds. When a kind is added, the bound
    // has to grow with it, or one of the kinds is never drawn.
    switch (Pick(11)) {
      case 0:
        return std::monostate{};
      case 1:
        return Scalar();
      case 2:
        return VectorType{Size(), Scalar()};
      case 3:
        return MatrixType{Size(), Size(), Scalar()};
      case 4:
        return ArrayType{h, {Pick(2) ? std::optional<uint32_t>(4) : std::nullopt}, 4};
      case 5:
        // The second member draws its own handle, so a struct can have one valid member type and
        // one out of range.
        return StructType{
            {{"m", h, std::nullopt, 0}, {"n", TypeHandle{Near(types)}, std::nullopt, 4}}, 8};
      case 6:
        return PointerType{h, AddressSpace::Function};
      case 7:
        return SamplerType{Pick(2) == 0};
      case 8:
        // Dimension, class and format are raw numbers chosen independently, so combinations appear
        // that no front end would write.
        return ImageType{ImageDimension{static_cast<uint8_t>(Pick(4))}, false,
                         ImageClass{static_cast<uint8_t>(Pick(4))},     false,
                         StorageFormat{static_cast<uint8_t>(Pick(45))}, StorageAccess::Read};
      case 9:
        return AtomicType{Scalar()};
      default:
        return BindingArrayType{h, std::nullopt};
    }
  }

  ExpressionKind Expr(uint32_t n, uint32_t types) {
    // Covers cases 0 to 24 plus the default for 25. As with types, the bound must match the number
    // of cases.
    switch (Pick(26)) {
      case 0:
        return std::monostate{};
      case 1:
        // The second choice is a literal without any value, which the resolver reports as an
        // unknown literal type.
        return Literal{Pick(2) ? LiteralValue{LiteralF64{1}} : LiteralValue{}};
      case 2:
        return ExprConstant{ConstantHandle{Near(1)}};
      case 3:
        return ExprZeroValue{TypeHandle{Near(types)}};
      case 4:
        return ExprCompose{TypeHandle{Near(types)}, {X(n), X(n)}};
      case 5:
        return ExprAccess{X(n), X(n)};
      case 6:
        // Generated structs have two members, so indices 2 and 3 are out of range for them.
        return ExprAccessIndex{X(n), Pick(4)};
      case 7:
        return ExprSplat{Size(), X(n)};
      case 8:
        return ExprSwizzle{Size(), X(n), {SwizzleComponent{static_cast<uint8_t>(Pick(6))}}};
      case 9:
        // A generated function has one argument, and one local variable as well, so of the indices
        // 0 to 2 only the first is valid.
        return ExprFunctionArgument{Pick(3)};
      case 10:
        return ExprGlobalVariable{GlobalVariableHandle{Near(1)}};
      case 11:
        return ExprLocalVariable{Pick(3)};
      case 12:
        return ExprLoad{X(n)};
      case 13:
        return ExprImageSample{X(n),      X(n),      std::nullopt,          X(n),
                               MaybeX(n), MaybeX(n), SampleLevelBias{X(n)}, MaybeX(n),
                               false};
      case 14:
        return ExprImageLoad{X(n), X(n), MaybeX(n), MaybeX(n), MaybeX(n)};
      case 15:
        return ExprImageQuery{X(n), Pick(2) ? ImageQuery{ImageQuerySize{MaybeX(n)}} : ImageQuery{}};
      case 16:
        return ExprUnary{UnaryOperator::Negate, X(n)};
      case 17:
        return ExprBinary{BinaryOperator{static_cast<uint8_t>(Pick(19))}, X(n), X(n)};
      case 18:
        return ExprSelect{X(n), X(n), X(n)};
      case 19:
        return ExprDerivative{DerivativeAxis::X, DerivativeControl::None, X(n)};
      case 20:
        return ExprRelational{RelationalFunction{static_cast<uint8_t>(Pick(4))}, X(n)};
      case 21:
        return ExprMath{MathFunction{static_cast<uint8_t>(Pick(80))}, X(n), MaybeX(n), MaybeX(n),
                        MaybeX(n)};
      case 22:
        return ExprAs{X(n), ScalarKind::Uint, Pick(2) ? std::optional<uint8_t>(4) : std::nullopt};
      case 23:
        return ExprCallResult{FunctionHandle{Near(2)}};
      case 24:
        return ExprAtomicResult{};
      default:
        return ExprArrayLength{X(n)};
    }
  }

  // Draws zero to three statements, so empty blocks occur at any level. The depth is handed on
  // unchanged, and only nested blocks created by Stmt lower it.
  Block Body(uint32_t n, int depth) {
    Block b;
    const uint32_t count = Pick(4);
    for (uint32_t i = 0; i < count; ++i) b.push_back(Statement{Stmt(n, depth)});
    return b;
  }

  StatementKind Stmt(uint32_t n, int depth) {
    const uint32_t kind = Pick(17);
    // Kinds 2 to 5 hold further blocks. At depth 0 they turn into a break, which ends the
    // recursion: starting from 3, blocks nest at most three levels below the function body. The
    // numbers must follow the case labels if those are reordered.
    if (depth == 0 && (kind >= 2 && kind <= 5)) return StmtBreak{};
    switch (kind) {
      case 0:
        return std::monostate{};
      case 1:
        return StmtEmit{{X(n), X(n)}};
      case 2:
        return StmtBlock{Body(n, depth - 1)};
      case 3:
        return StmtIf{X(n), Body(n, depth - 1), Body(n, depth - 1)};
      case 4:
        return StmtSwitch{
            X(n),
            {{SwitchValueDefault{}, Body(n, depth - 1)}, {SwitchValueI32{1}, Body(n, depth - 1)}}};
      case 5:
        return StmtLoop{Body(n, depth - 1), Body(n, depth - 1), MaybeX(n)};
      case 6:
        return StmtBreak{};
      case 7:
        return StmtContinue{};
      case 8:
        return StmtReturn{MaybeX(n)};
      case 9:
        return StmtKill{};
      case 10:
        return StmtBarrier{BarrierFlags::Storage};
      case 11:
        return StmtStore{X(n), X(n)};
      case 12:
        return StmtImageStore{X(n), X(n), MaybeX(n), X(n)};
      case 13:
        // The result is left out half of the time, and otherwise may be any handle, including one
        // that is not an atomic result. This feeds the search for the statement behind an atomic
        // result.
        return StmtAtomic{X(n), AtomicAdd{}, X(n), MaybeX(n)};
      case 14:
        return StmtWorkGroupUniformLoad{X(n), X(n)};
      case 15:
        return StmtCall{FunctionHandle{Near(2)}, {X(n)}, MaybeX(n)};
      default:
        return StmtRayQuery{X(n), {}};
    }
  }

  std::mt19937 rng_;
};

// Under the sanitizers this shows that neither the validator nor the resolver reads
// outside an arena, whatever the handles hold.
TEST(MalformedModuleTest, ValidateAndResolveStayInsideTheArenas) {
  MalformedModules gen(7);
  size_t problems = 0, resolved = 0;
  for (int i = 0; i < 500; ++i) {
    Module m = gen.Next();
    auto found = Validate(&m);
    // A malformed module is not a failure of the validator itself: what it finds wrong comes back
    // as a list, and that list is what gets counted.
    ASSERT_TRUE(found.has_value());
    problems += found->size();
    for (const Function& f : m.Functions) {
      // Kept for the whole function, while a new resolver is made for each handle below. If
      // expression 2 uses expression 5, handle 5 is later answered from a stored slot here but
      // computed anew there, and the two must match.
      TypeResolver memoised(m, f);
      // Goes two handles past the end, so a request that is itself out of range is compared as
      // well.
      for (uint32_t h = 0; h < f.Expressions.size() + 2; ++h) {
        auto r = ResolveExpressionType(m, f, ExpressionHandle{h});
        auto again = memoised.Resolve(ExpressionHandle{h});
        if (r) ++resolved;
        // Which member of an operand cycle reports it depends on where the walk began;
        // everything else agrees between a fresh and a memoised resolution.
        const auto cyclic = [](const base::Result<TypeResolution>& x) {
          // Searches the whole message, because the rules put prefixes in front of the cycle text.
          return !x && x.error().Message().find("depends on itself") != std::string::npos;
        };
        // One of the two is enough to skip the comparison, since their walks may enter the same
        // cycle at different expressions and word the error differently.
        if (cyclic(r) || cyclic(again)) continue;
        // Stops the test on a mismatch, so that below both hold a value or both hold an error and
        // neither is read in the wrong state.
        ASSERT_EQ(r.has_value(), again.has_value());
        if (r) {
          EXPECT_EQ(*r, *again);
        } else {
          EXPECT_EQ(r.error().Message(), again.error().Message());
        }
      }
    }
  }
  // The generator produced both sound and broken pieces.
  EXPECT_GT(problems, 0u);
  EXPECT_GT(resolved, 0u);
}

}  // namespace
}  // namespace qelm::ir
