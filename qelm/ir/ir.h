// The shader compiler's intermediate representation: a module of append-only arenas
// (types, constants, global variables, functions, entry points) addressed by typed
// 32-bit handles, and the expressions and statements that fill a function.
//
// The model is plain data. Closed sets of kinds are std::variants; where a malformed
// module may hold "no kind" (types, expressions, statements, literals, image queries)
// the variant's first alternative is std::monostate. The numbers of the enumerations
// matter (type keys and back ends use them) and they have no display names.
//
//   Module m;
//   m.Types.push_back({"f32", ScalarType{ScalarKind::Float, 4}});
//   Function f{.Name = "main"};
//   f.Expressions.push_back({Literal{LiteralF32{1.0f}}});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/enum.h"
#include "qelm/ir/handle.h"

namespace qelm::ir {

// The visitor of the IR's variants: one lambda per alternative. The deduction guide is
// spelled out because clang 16 does not deduce aggregate template arguments.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

using TypeHandle = Handle<struct TypeTag>;
using ConstantHandle = Handle<struct ConstantTag>;
using GlobalVariableHandle = Handle<struct GlobalVariableTag>;
using FunctionHandle = Handle<struct FunctionTag>;
// Indexes the expressions of one function; means nothing in any other function.
using ExpressionHandle = Handle<struct ExpressionTag>;

// ---------------------------------------------------------------------------------
// Types

enum class ScalarKind : uint8_t { Sint = 0, Uint = 1, Float = 2, Bool = 3 };

// The component count.
enum class VectorSize : uint8_t { Vec2 = 2, Vec3 = 3, Vec4 = 4 };

enum class AddressSpace : uint8_t {
  Function = 0,
  Private = 1,
  WorkGroup = 2,
  Uniform = 3,
  Storage = 4,
  PushConstant = 5,
  Handle = 6,  // textures, samplers and binding arrays of them
};

enum class ImageDimension : uint8_t { Dim1D = 0, Dim2D = 1, Dim3D = 2, DimCube = 3 };

enum class ImageClass : uint8_t { Sampled = 0, Depth = 1, Storage = 2 };

enum class StorageAccess : uint8_t { Read = 0, Write = 1, ReadWrite = 2 };

// The normalized 16-bit formats come last, after Rgba32Float.
enum class StorageFormat : uint8_t {
  Unknown = 0,
  R8Unorm = 1,
  R8Snorm = 2,
  R8Uint = 3,
  R8Sint = 4,
  R16Uint = 5,
  R16Sint = 6,
  R16Float = 7,
  Rg8Unorm = 8,
  Rg8Snorm = 9,
  Rg8Uint = 10,
  Rg8Sint = 11,
  R32Uint = 12,
  R32Sint = 13,
  R32Float = 14,
  Rg16Uint = 15,
  Rg16Sint = 16,
  Rg16Float = 17,
  Rgba8Unorm = 18,
  Rgba8Snorm = 19,
  Rgba8Uint = 20,
  Rgba8Sint = 21,
  Bgra8Unorm = 22,
  Rgb10a2Uint = 23,
  Rgb10a2Unorm = 24,
  Rg11b10Ufloat = 25,
  Rg32Uint = 26,
  Rg32Sint = 27,
  Rg32Float = 28,
  Rgba16Uint = 29,
  Rgba16Sint = 30,
  Rgba16Float = 31,
  Rgba32Uint = 32,
  Rgba32Sint = 33,
  Rgba32Float = 34,
  R16Unorm = 35,
  R16Snorm = 36,
  Rg16Unorm = 37,
  Rg16Snorm = 38,
  Rgba16Unorm = 39,
  Rgba16Snorm = 40,
};

// Also the two-byte scalar descriptor inside vectors, matrices and atomics.
struct ScalarType {
  ScalarKind Kind{};
  uint8_t Width = 0;  // bytes
  friend bool operator==(const ScalarType&, const ScalarType&) = default;
};

// The scalar types that the front end, the generators and the tests name most.
inline constexpr ScalarType kF32{ScalarKind::Float, 4};
inline constexpr ScalarType kI32{ScalarKind::Sint, 4};
inline constexpr ScalarType kU32{ScalarKind::Uint, 4};
inline constexpr ScalarType kBool{ScalarKind::Bool, 1};

struct VectorType {
  VectorSize Size{};
  ScalarType Scalar{};
  friend bool operator==(const VectorType&, const VectorType&) = default;
};

// Column-major: Columns column vectors of Rows components.
struct MatrixType {
  VectorSize Columns{};
  VectorSize Rows{};
  ScalarType Scalar{};
  friend bool operator==(const MatrixType&, const MatrixType&) = default;
};

struct ArraySize {
  std::optional<uint32_t> Constant{};  // absent: runtime-sized
  friend bool operator==(const ArraySize&, const ArraySize&) = default;
};

struct ArrayType {
  TypeHandle Base{};
  ArraySize Size{};
  uint32_t Stride = 0;  // bytes between elements
  friend bool operator==(const ArrayType&, const ArrayType&) = default;
};

enum class BuiltinValue : uint8_t {
  Position = 0,
  VertexIndex = 1,
  InstanceIndex = 2,
  FrontFacing = 3,
  FragDepth = 4,
  SampleIndex = 5,
  SampleMask = 6,
  LocalInvocationID = 7,
  LocalInvocationIndex = 8,
  GlobalInvocationID = 9,
  WorkGroupID = 10,
  NumWorkGroups = 11,
};

enum class InterpolationKind : uint8_t { Flat = 0, Linear = 1, Perspective = 2 };
enum class InterpolationSampling : uint8_t { Center = 0, Centroid = 1, Sample = 2 };

struct Interpolation {
  InterpolationKind Kind{};
  InterpolationSampling Sampling{};
  friend bool operator==(const Interpolation&, const Interpolation&) = default;
};

struct BuiltinBinding {
  BuiltinValue Builtin{};
  friend bool operator==(const BuiltinBinding&, const BuiltinBinding&) = default;
};

struct LocationBinding {
  uint32_t Location = 0;
  std::optional<ir::Interpolation> Interpolation{};  // absent: the default
  friend bool operator==(const LocationBinding&, const LocationBinding&) = default;
};

// The interface binding of an entry-point argument, result or struct member.
using Binding = std::variant<BuiltinBinding, LocationBinding>;

struct StructMember {
  std::string Name{};
  TypeHandle Type{};
  std::optional<ir::Binding> Binding{};
  uint32_t Offset = 0;  // bytes from the start of the struct
  friend bool operator==(const StructMember&, const StructMember&) = default;
};

struct StructType {
  std::vector<StructMember> Members{};
  uint32_t Span = 0;  // size in bytes
  friend bool operator==(const StructType&, const StructType&) = default;
};

struct PointerType {
  TypeHandle Base{};
  AddressSpace Space{};
  friend bool operator==(const PointerType&, const PointerType&) = default;
};

struct SamplerType {
  bool Comparison = false;
  friend bool operator==(const SamplerType&, const SamplerType&) = default;
};

// A texture. The texel type of a sampled image is a four-component vector of
// SampledKind (width 4): Float, Sint or Uint. Depth images always hold Float; storage
// images take their texel kind from the format and keep SampledKind at Float.
struct ImageType {
  ImageDimension Dim{};
  bool Arrayed = false;
  ImageClass Class{};
  bool Multisampled = false;
  ir::StorageFormat StorageFormat{};  // storage class only, else 0
  ir::StorageAccess StorageAccess{};  // storage class only, else 0
  ScalarKind SampledKind = ScalarKind::Float;
  friend bool operator==(const ImageType&, const ImageType&) = default;
};

struct AtomicType {
  ScalarType Scalar{};
  friend bool operator==(const AtomicType&, const AtomicType&) = default;
};

struct BindingArrayType {
  TypeHandle Base{};
  std::optional<uint32_t> Size{};  // absent: unbounded
  friend bool operator==(const BindingArrayType&, const BindingArrayType&) = default;
};

using TypeInner =
    std::variant<std::monostate, ScalarType, VectorType, MatrixType, ArrayType, StructType,
                 PointerType, SamplerType, ImageType, AtomicType, BindingArrayType>;

struct Type {
  std::string Name{};  // empty for an unnamed type
  TypeInner Inner{};
  friend bool operator==(const Type&, const Type&) = default;
};

// The type of one expression: a handle into Module::Types, else the inline shape
// Value; neither marks an expression whose resolution failed.
struct TypeResolution {
  std::optional<TypeHandle> Handle{};
  TypeInner Value{};
  friend bool operator==(const TypeResolution&, const TypeResolution&) = default;
};

// ---------------------------------------------------------------------------------
// Constants and global variables

struct ScalarValue {
  // f32: the single-precision bit pattern in the low 32 bits; f64: the double's bits;
  // signed: two's complement sign-extended to 64 bits; unsigned: the value;
  // bool: 1 or 0.
  uint64_t Bits = 0;
  ScalarKind Kind{};
  friend bool operator==(const ScalarValue&, const ScalarValue&) = default;
};

struct CompositeValue {
  std::vector<ConstantHandle> Components{};  // each an earlier constant
  friend bool operator==(const CompositeValue&, const CompositeValue&) = default;
};

using ConstantValue = std::variant<ScalarValue, CompositeValue>;

struct Constant {
  std::string Name{};
  TypeHandle Type{};
  ConstantValue Value{};
};

struct ResourceBinding {
  uint32_t Group = 0;
  uint32_t Binding = 0;
  friend bool operator==(const ResourceBinding&, const ResourceBinding&) = default;
};

struct GlobalVariable {
  std::string Name{};
  AddressSpace Space{};
  std::optional<ResourceBinding> Binding{};  // resources bound from outside
  TypeHandle Type{};                         // the stored type, not a pointer to it
  std::optional<ConstantHandle> Init{};
};

// ---------------------------------------------------------------------------------
// Expressions

struct LiteralBool {
  bool Value = false;
};
struct LiteralI32 {
  int32_t Value = 0;
};
struct LiteralU32 {
  uint32_t Value = 0;
};
struct LiteralF32 {
  float Value = 0;
};
struct LiteralF64 {
  double Value = 0;
};
struct LiteralI64 {
  int64_t Value = 0;
};
struct LiteralU64 {
  uint64_t Value = 0;
};
struct LiteralAbstractInt {
  int64_t Value = 0;
};
struct LiteralAbstractFloat {
  double Value = 0;
};

using LiteralValue =
    std::variant<std::monostate, LiteralBool, LiteralI32, LiteralU32, LiteralF32, LiteralF64,
                 LiteralI64, LiteralU64, LiteralAbstractInt, LiteralAbstractFloat>;

enum class SwizzleComponent : uint8_t { X = 0, Y = 1, Z = 2, W = 3 };

struct SampleLevelAuto {};
struct SampleLevelZero {};
struct SampleLevelExact {
  ExpressionHandle Level{};
};
struct SampleLevelBias {
  ExpressionHandle Bias{};
};
struct SampleLevelGradient {
  ExpressionHandle X{}, Y{};
};

using SampleLevel = std::variant<SampleLevelAuto, SampleLevelZero, SampleLevelExact,
                                 SampleLevelBias, SampleLevelGradient>;

// The size in texels, typed as WGSL does: u32 for a 1D image, vec2<u32> for 2D and
// cube images and vec3<u32> for 3D ones; the layer count of an arrayed image is not
// part of it (ImageQueryNumLayers gives that).
struct ImageQuerySize {
  std::optional<ExpressionHandle> Level{};
};  // absent: level 0
struct ImageQueryNumLevels {};
struct ImageQueryNumLayers {};
struct ImageQueryNumSamples {};

using ImageQuery = std::variant<std::monostate, ImageQuerySize, ImageQueryNumLevels,
                                ImageQueryNumLayers, ImageQueryNumSamples>;

enum class UnaryOperator : uint8_t { Negate = 0, LogicalNot = 1, BitwiseNot = 2 };

// Comparisons are 5 to 10 and the short-circuit operators 14 and 15; type resolution
// tests these ranges.
enum class BinaryOperator : uint8_t {
  Add = 0,
  Subtract = 1,
  Multiply = 2,
  Divide = 3,
  Modulo = 4,  // remainder of truncated division
  Equal = 5,
  NotEqual = 6,
  Less = 7,
  LessEqual = 8,
  Greater = 9,
  GreaterEqual = 10,
  And = 11,
  ExclusiveOr = 12,
  InclusiveOr = 13,
  LogicalAnd = 14,
  LogicalOr = 15,
  ShiftLeft = 16,
  ShiftRight = 17,
};

enum class RelationalFunction : uint8_t { All = 0, Any = 1, IsNan = 2, IsInf = 3 };

enum class DerivativeAxis : uint8_t { X = 0, Y = 1, Width = 2 };
enum class DerivativeControl : uint8_t { Coarse = 0, Fine = 1, None = 2 };

enum class MathFunction : uint8_t {
  Abs = 0,
  Min = 1,
  Max = 2,
  Clamp = 3,
  Saturate = 4,
  Cos = 5,
  Cosh = 6,
  Sin = 7,
  Sinh = 8,
  Tan = 9,
  Tanh = 10,
  Acos = 11,
  Asin = 12,
  Atan = 13,
  Atan2 = 14,
  Asinh = 15,
  Acosh = 16,
  Atanh = 17,
  Radians = 18,
  Degrees = 19,
  Ceil = 20,
  Floor = 21,
  Round = 22,
  Fract = 23,
  Trunc = 24,
  Modf = 25,
  Frexp = 26,
  Ldexp = 27,
  Exp = 28,
  Exp2 = 29,
  Log = 30,
  Log2 = 31,
  Pow = 32,
  Dot = 33,
  Dot4I8Packed = 34,
  Dot4U8Packed = 35,
  Outer = 36,
  Cross = 37,
  Distance = 38,
  Length = 39,
  Normalize = 40,
  FaceForward = 41,
  Reflect = 42,
  Refract = 43,
  Sign = 44,
  Fma = 45,
  Mix = 46,
  Step = 47,
  SmoothStep = 48,
  Sqrt = 49,
  InverseSqrt = 50,
  Inverse = 51,
  Transpose = 52,
  Determinant = 53,
  QuantizeF16 = 54,
  CountTrailingZeros = 55,
  CountLeadingZeros = 56,
  CountOneBits = 57,
  ReverseBits = 58,
  ExtractBits = 59,
  InsertBits = 60,
  FirstTrailingBit = 61,
  FirstLeadingBit = 62,
  Pack4x8snorm = 63,
  Pack4x8unorm = 64,
  Pack2x16snorm = 65,
  Pack2x16unorm = 66,
  Pack2x16float = 67,
  Pack4xI8 = 68,
  Pack4xU8 = 69,
  Pack4xI8Clamp = 70,
  Pack4xU8Clamp = 71,
  Unpack4x8snorm = 72,
  Unpack4x8unorm = 73,
  Unpack2x16snorm = 74,
  Unpack2x16unorm = 75,
  Unpack2x16float = 76,
  Unpack4xI8 = 77,
  Unpack4xU8 = 78,
};

struct Literal {
  LiteralValue Value{};
};

struct ExprConstant {
  ConstantHandle Constant{};
};

struct ExprZeroValue {
  TypeHandle Type{};
};

// A vector, matrix, array or struct from its components, columns, elements or members.
struct ExprCompose {
  TypeHandle Type{};
  std::vector<ExpressionHandle> Components{};
};

// Dynamic indexing of a vector, matrix, array or binding array (or a variable or
// pointer holding one).
struct ExprAccess {
  ExpressionHandle Base{};
  ExpressionHandle Index{};
};

// Constant indexing, struct members included.
struct ExprAccessIndex {
  ExpressionHandle Base{};
  uint32_t Index = 0;
};

struct ExprSplat {
  VectorSize Size{};
  ExpressionHandle Value{};
};

// Only the first Size pattern entries are used.
struct ExprSwizzle {
  VectorSize Size{};
  ExpressionHandle Vector{};
  std::array<SwizzleComponent, 4> Pattern{};
};

struct ExprFunctionArgument {
  uint32_t Index = 0;
};

// Denotes the variable itself; its resolved type is the stored type.
struct ExprGlobalVariable {
  GlobalVariableHandle Variable{};
};

// A position in Function::LocalVars; denotes the variable itself.
struct ExprLocalVariable {
  uint32_t Variable = 0;
};

struct ExprLoad {
  ExpressionHandle Pointer{};
};

struct ExprImageSample {
  ExpressionHandle Image{};
  ExpressionHandle Sampler{};
  std::optional<SwizzleComponent> Gather{};  // present: a gather of that component
  ExpressionHandle Coordinate{};
  std::optional<ExpressionHandle> ArrayIndex{};
  std::optional<ExpressionHandle> Offset{};
  SampleLevel Level{};
  std::optional<ExpressionHandle> DepthRef{};  // present: a depth comparison
  bool ClampToEdge = false;
};

struct ExprImageLoad {
  ExpressionHandle Image{};
  ExpressionHandle Coordinate{};
  std::optional<ExpressionHandle> ArrayIndex{};
  std::optional<ExpressionHandle> Sample{};
  std::optional<ExpressionHandle> Level{};
};

struct ExprImageQuery {
  ExpressionHandle Image{};
  ImageQuery Query{};
};

struct ExprUnary {
  UnaryOperator Op{};
  ExpressionHandle Expr{};
};

struct ExprBinary {
  BinaryOperator Op{};
  ExpressionHandle Left{};
  ExpressionHandle Right{};
};

// Accept where Condition holds, else Reject (componentwise for a vector condition).
struct ExprSelect {
  ExpressionHandle Condition{};
  ExpressionHandle Accept{};
  ExpressionHandle Reject{};
};

struct ExprDerivative {
  DerivativeAxis Axis{};
  DerivativeControl Control{};
  ExpressionHandle Expr{};
};

struct ExprRelational {
  RelationalFunction Fun{};
  ExpressionHandle Argument{};
};

struct ExprMath {
  MathFunction Fun{};
  ExpressionHandle Arg{};
  std::optional<ExpressionHandle> Arg1{};
  std::optional<ExpressionHandle> Arg2{};
  std::optional<ExpressionHandle> Arg3{};
};

// Absent Convert: a bit cast to Kind at the same width; present: a value conversion to
// Kind at that many bytes.
// Float-to-integer conversions saturate: values beyond the target's range become the
// f32 nearest each end of the range that lies within it (NaN gives an unspecified value).
inline constexpr float kMinI32AsF32 = -2147483648.0f;
inline constexpr float kMaxI32AsF32 = 2147483520.0f;  // the largest f32 below 2^31
inline constexpr float kMaxU32AsF32 = 4294967040.0f;  // the largest f32 below 2^32
struct ExprAs {
  ExpressionHandle Expr{};
  ScalarKind Kind{};
  std::optional<uint8_t> Convert{};
};

// The value of the StmtCall that names this expression as its result.
struct ExprCallResult {
  FunctionHandle Function{};
};

// The value of the StmtAtomic that names this expression as its result.
struct ExprAtomicResult {};

// The element count of a runtime-sized array, as u32.
struct ExprArrayLength {
  ExpressionHandle Array{};
};

using ExpressionKind =
    std::variant<std::monostate, Literal, ExprConstant, ExprZeroValue, ExprCompose, ExprAccess,
                 ExprAccessIndex, ExprSplat, ExprSwizzle, ExprFunctionArgument, ExprGlobalVariable,
                 ExprLocalVariable, ExprLoad, ExprImageSample, ExprImageLoad, ExprImageQuery,
                 ExprUnary, ExprBinary, ExprSelect, ExprDerivative, ExprRelational, ExprMath,
                 ExprAs, ExprCallResult, ExprAtomicResult, ExprArrayLength>;

struct Expression {
  ExpressionKind Kind{};
};

// ---------------------------------------------------------------------------------
// Statements

struct Statement;
using Block = std::vector<Statement>;

// A half-open run of expressions: Start included, End excluded.
struct Range {
  ExpressionHandle Start{};
  ExpressionHandle End{};
};

// Evaluates the expressions of the range at this point.
struct StmtEmit {
  ir::Range Range{};
};

struct StmtBlock {
  ir::Block Block;
};

struct StmtIf {
  ExpressionHandle Condition{};
  ir::Block Accept;
  ir::Block Reject;
};

struct SwitchValueI32 {
  int32_t Value = 0;
};
struct SwitchValueU32 {
  uint32_t Value = 0;
};
struct SwitchValueDefault {};

using SwitchValue = std::variant<SwitchValueI32, SwitchValueU32, SwitchValueDefault>;

struct SwitchCase {
  SwitchValue Value{};
  ir::Block Body;
  bool FallThrough = false;  // continue into the next case's body
};

struct StmtSwitch {
  ExpressionHandle Selector{};
  std::vector<SwitchCase> Cases{};
};

// Continuing runs at the end of every iteration and on continue; a present BreakIf is
// evaluated after it and ends the loop when true.
struct StmtLoop {
  ir::Block Body;
  ir::Block Continuing;
  std::optional<ExpressionHandle> BreakIf{};
};

struct StmtBreak {};
struct StmtContinue {};

struct StmtReturn {
  std::optional<ExpressionHandle> Value{};
};

// WGSL's discard: the fragment is thrown away and the invocation goes on as a helper,
// whose later writes to storage and whose outputs have no effect. Control flow is
// unchanged; what follows runs.
struct StmtKill {};

enum class BarrierFlags : uint32_t {
  Storage = 1,
  WorkGroup = 2,
  SubGroup = 4,
  Texture = 8,
};
BASE_BITSET_OPERATORS(BarrierFlags)

struct StmtBarrier {
  BarrierFlags Flags{};
};

struct StmtStore {
  ExpressionHandle Pointer{};
  ExpressionHandle Value{};
};

struct StmtImageStore {
  ExpressionHandle Image{};
  ExpressionHandle Coordinate{};
  std::optional<ExpressionHandle> ArrayIndex{};
  ExpressionHandle Value{};
};

struct AtomicAdd {};
struct AtomicSubtract {};
struct AtomicAnd {};
struct AtomicExclusiveOr {};
struct AtomicInclusiveOr {};
struct AtomicMin {};
struct AtomicMax {};
// Compare present: a compare-exchange holding the expected value, while
// StmtAtomic::Value holds the replacement.
struct AtomicExchange {
  std::optional<ExpressionHandle> Compare{};
};
struct AtomicLoad {};
struct AtomicStore {};

using AtomicFunction =
    std::variant<AtomicAdd, AtomicSubtract, AtomicAnd, AtomicExclusiveOr, AtomicInclusiveOr,
                 AtomicMin, AtomicMax, AtomicExchange, AtomicLoad, AtomicStore>;

struct StmtAtomic {
  ExpressionHandle Pointer{};
  AtomicFunction Fun{};
  ExpressionHandle Value{};
  std::optional<ExpressionHandle> Result{};  // an ExprAtomicResult
};

struct StmtWorkGroupUniformLoad {
  ExpressionHandle Pointer{};
  ExpressionHandle Result{};
};

struct StmtCall {
  FunctionHandle Function{};
  std::vector<ExpressionHandle> Arguments{};
  std::optional<ExpressionHandle> Result{};  // an ExprCallResult
};

// No ray-query operation exists in this system: the set has no kinds.
using RayQueryFunction = std::variant<std::monostate>;

struct StmtRayQuery {
  ExpressionHandle Query{};
  RayQueryFunction Fun{};
};

using StatementKind =
    std::variant<std::monostate, StmtEmit, StmtBlock, StmtIf, StmtSwitch, StmtLoop, StmtBreak,
                 StmtContinue, StmtReturn, StmtKill, StmtBarrier, StmtStore, StmtImageStore,
                 StmtAtomic, StmtWorkGroupUniformLoad, StmtCall, StmtRayQuery>;

struct Statement {
  StatementKind Kind{};
};

// ---------------------------------------------------------------------------------
// Functions, entry points and the module

struct FunctionArgument {
  std::string Name{};
  TypeHandle Type{};
  std::optional<ir::Binding> Binding{};  // entry-point parameters only
};

struct FunctionResult {
  TypeHandle Type{};
  std::optional<ir::Binding> Binding{};  // a struct result binds on its members instead
};

struct LocalVariable {
  std::string Name{};
  TypeHandle Type{};
  // The value taken where the declaration stands; absent when the body stores it.
  std::optional<ExpressionHandle> Init{};
};

struct Function {
  std::string Name{};
  std::vector<FunctionArgument> Arguments{};
  std::optional<FunctionResult> Result{};  // absent: returns nothing
  std::vector<LocalVariable> LocalVars{};
  std::vector<Expression> Expressions{};
  std::vector<TypeResolution> ExpressionTypes{};  // one per expression, same position
  Block Body{};
};

enum class ShaderStage : uint8_t { Vertex = 0, Fragment = 1, Compute = 2 };

struct EntryPoint {
  std::string Name{};  // its function's name
  ShaderStage Stage{};
  FunctionHandle Function{};
  std::array<uint32_t, 3> Workgroup{};  // compute only; 0 for the other stages
};

struct Module {
  std::vector<Type> Types{};
  std::vector<Constant> Constants{};
  std::vector<GlobalVariable> GlobalVariables{};
  std::vector<ir::Function> Functions{};
  std::vector<EntryPoint> EntryPoints{};
};

// Whether control never leaves the end of a block: on every path it returns, continues
// or breaks first (with switchSense, a break ends a switch case, so it does not count),
// or enters a loop that nothing leaves. A discard is no exit: the invocation goes on as
// a helper.
bool BlockTerminates(const Block& block, bool switchSense = false);
bool StatementTerminates(const Statement& s, bool switchSense = false);
// Whether a loop can be left: it has a break-if or a break of its own in its body.
bool LoopExits(const StmtLoop& loop);
// Whether a StmtKill stands anywhere in the block, or in any function of the module.
bool BlockKills(const Block& block, int depth = 0);
bool ModuleKills(const Module& module);

// The record name of a kind as messages print it ("ir.ScalarType", "ir.ExprLoad"), or
// "<nil>" for no kind.
std::string_view TypeName(const TypeInner& inner);
std::string_view TypeName(const ExpressionKind& kind);
std::string_view TypeName(const StatementKind& kind);
std::string_view TypeName(const LiteralValue& value);
std::string_view TypeName(const ImageQuery& query);

}  // namespace qelm::ir
