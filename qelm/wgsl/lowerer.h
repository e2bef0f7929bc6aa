// The state of one lowering run, shared by the lowering files (lower*.cpp). Internal to
// the wgsl package; tests include it to reach single steps.
//
// Literals without a suffix are WGSL's abstract numbers: they take their concrete type
// from where they stand (a declared type, the other operand, a constructor's component
// type, a parameter), and a value that does not fit that type is an error. Abstract
// subexpressions (1 + 2, -2147483648) are folded exactly before they are concretised.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "qelm/ir/ir.h"
#include "qelm/ir/type_registry.h"
#include "qelm/wgsl/ast.h"
#include "qelm/wgsl/lower.h"

namespace qelm::wgsl {

using ir::kF32;
using ir::kI32;
using ir::kU32;

// Failures of constant evaluation that WGSL makes errors wherever a constant expression
// stands, also inside function bodies.
inline const base::Error& ErrIntegerOverflow =
    base::Sentinel(base::NewError("integer overflow in constant expression"));
inline const base::Error& ErrDivisionByZero = base::Sentinel(base::NewError("division by zero in constant expression"));
inline const base::Error& ErrModuloByZero = base::Sentinel(base::NewError("modulo by zero in constant expression"));
inline const base::Error& ErrShiftTooFar =
    base::Sentinel(base::NewError("shift amount is not below the bit width of the shifted value"));

// A built-in whose constant value is no finite number (sqrt(-1.0), log(0.0), 1e38 * 1e38
// in f32) or whose arguments WGSL refuses in a constant expression (clamp with low above
// high, extractBits past 32 bits).
inline const base::Error& ErrConstantDomain =
    base::Sentinel(base::NewError("constant expression has no valid value"));

// A built-in function (or constructor) that constant expressions do not evaluate yet.
inline const base::Error& ErrNotConstEvaluated =
    base::Sentinel(base::NewError("not evaluated in constant expressions"));

// A constant index outside the array, matrix or vector it indexes.
inline const base::Error& ErrIndexOutOfBounds =
    base::Sentinel(base::NewError("index out of bounds in constant expression"));

// f16 types and values in a module without "enable f16;".
inline const base::Error& ErrF16NotEnabled = base::Sentinel(base::NewError("f16 is only available after 'enable f16;'"));

// Whether a constant expression failed in evaluating a well-typed operation.
inline bool isEvaluationError(const base::Error& e) {
  return base::Is(e, ErrIntegerOverflow) || base::Is(e, ErrDivisionByZero) || base::Is(e, ErrModuloByZero) ||
         base::Is(e, ErrShiftTooFar) || base::Is(e, ErrConstantDomain);
}

// x op y for an integer operator, exact in 64 bits: ErrIntegerOverflow when the value
// does not fit, the division errors for a zero divisor, ErrShiftTooFar for a shift
// amount above maxShift.
base::Result<int64_t> foldIntegers(TokenKind op, int64_t x, int64_t y, int64_t maxShift);

// The f16 value nearest to x (ties to even), or none when x rounds past f16's largest
// finite value (or is no finite number).
std::optional<double> roundToF16(double x);
// The f16 value nearest to the decimal float literal text (no suffix, no sign), ties to
// even, exactly: parsed is text's nearest double, which decides unless it lies halfway
// between two f16 values. None as for roundToF16.
std::optional<double> decimalToF16(std::string_view text, double parsed);
// The bit pattern of an f16 value (one that roundToF16 returned).
uint16_t f16Bits(double value);

struct AbstractValue;
// x op y for abstract numbers: exact integers, or doubles when either is a float.
base::Result<AbstractValue> foldAbstract(TokenKind op, const AbstractValue& x, const AbstractValue& y);

// The links of a left-deep chain of binary operators, innermost first: links[0]->Left
// is the chain's first operand. Walks the left side in a loop.
std::vector<const BinaryExpr*> chainLinks(const BinaryExpr& top);

// Whether e is -2147483648i: i32's least value, whose magnitude alone does not fit i32.
bool isLeastI32(const UnaryExpr& e);

// WGSL's limits: case selectors in one switch, and the bytes of one variable in the
// private or function address space, and in the workgroup address space.
inline constexpr size_t kMaxSwitchSelectors = 1023;
inline constexpr uint64_t kMaxPrivateBytes = 8192;
inline constexpr uint64_t kMaxWorkgroupBytes = 16384;
// Attribute values (locations, bindings, groups, workgroup sizes) are positive i32s.
inline constexpr int64_t kMaxAttributeValue = 2147483647;

// Deepest nesting of statements, expressions and types that lowering walks.
inline constexpr int kMaxLoweringDepth = 512;

// Limits that keep what the back ends write within the drivers' and validators' own: a
// composite type (array, struct, vector, matrix) nests at most this deep, well below the
// 255 levels of SPIR-V's structure nesting with room for the wrappers the back ends add,
// and a function takes at most 255 parameters, as in WGSL and SPIR-V.
inline constexpr int kMaxCompositeDepth = 127;
inline constexpr size_t kMaxFunctionParameters = 255;
// The IR expressions of an entry point with every call replaced by its callee's body, as
// the drivers inline them: enough for a hundred times the project's largest shader, and
// few enough that lavapipe and llvmpipe compile any such module in seconds.
inline constexpr uint64_t kMaxInlinedExpressions = 32768;

// Shapes of types that Lowerer::findPart looks for.
inline bool isAtomic(const ir::TypeInner& t) { return std::holds_alternative<ir::AtomicType>(t); }
inline bool isPointer(const ir::TypeInner& t) { return std::holds_alternative<ir::PointerType>(t); }
inline bool isRuntimeSized(const ir::TypeInner& t) {
  const auto* a = std::get_if<ir::ArrayType>(&t);
  return a && !a->Size.Constant;
}
// Textures and samplers, alone or in a binding array: handles, not memory.
inline bool isOpaque(const ir::TypeInner& t) {
  return std::holds_alternative<ir::SamplerType>(t) || std::holds_alternative<ir::ImageType>(t) ||
         std::holds_alternative<ir::BindingArrayType>(t);
}
// What no constructible type holds: a function variable's or a function result's.
inline bool isNotConstructible(const ir::TypeInner& t) {
  return isRuntimeSized(t) || isPointer(t) || isAtomic(t) || isOpaque(t);
}

// An abstract number: an exact integer or a double.
struct AbstractValue {
  bool isFloat = false;
  int64_t i = 0;
  double f = 0;
};

// The value of a scalar, vector or matrix constant expression: its components, all of
// one scalar kind (none for abstract numbers); a matrix's column by column.
struct ConstantValue {
  std::optional<ir::ScalarKind> kind;
  std::vector<AbstractValue> components;
  bool vector = false;
  bool half = false;     // floats of kind f16, rounded to it
  uint8_t columns = 0;   // a matrix of this many columns; 0 for a scalar or vector
};

// Alignment and size in bytes, wide enough that no layout arithmetic overflows.
struct Layout {
  uint64_t align = 4;
  uint64_t size = 4;
};

// The scalar type that abstract numbers in an expression should take, when known.
using ScalarHint = std::optional<ir::ScalarType>;

// A failed built-in call, kept with the call's position so that the reported error
// points at the call rather than at the enclosing declaration.
class CallSiteError final : public base::ErrorNode {
 public:
  CallSiteError(base::Error cause, Span span) : cause_(std::move(cause)), span_(std::move(span)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  const Span& Where() const { return span_; }

 private:
  base::Error cause_;
  Span span_;
};

class Lowerer {
 public:
  struct LocalBinding {
    ir::ExpressionHandle handle;
    int varDecl = -1;                       // index into varDecls for a `var`, else -1
    std::optional<AbstractValue> abstract;  // a `const` of an abstract value: no expression
    bool constant = false;                  // a `const`: its value is known when compiling
    // A `const` of a vector of abstract numbers, no expression either: its index in
    // localAbstractVectors, else -1. (An index keeps the binding trivially copyable.)
    int abstractVector = -1;
    bool pointer = false;  // a `let` of a pointer: handle is the storage it points to
  };
  struct VarDeclInfo {
    std::string name;
    Span span;
    bool used = false;
  };
  struct FunctionSig {
    std::string name;
    size_t paramCount = 0;
    std::vector<std::optional<ir::TypeHandle>> params;
    std::optional<ir::TypeHandle> result;
    std::string stage;  // "vertex", "fragment" or "compute" for an entry point, else empty
  };

  Lowerer(const Module& tree, std::string_view source);

  base::Result<std::unique_ptr<LowerResult>> Run();

  // ---- driver, declarations, layout (lower.cpp) ----
  void registerBuiltinTypes();
  // Lowers the structs, constants, variables and aliases, each after the ones it names;
  // returns the indices of functions refused for reusing a module-scope name.
  std::vector<size_t> lowerModuleScope();
  ir::TypeHandle registerType(std::string_view name, const ir::TypeInner& inner);
  base::Status lowerStruct(const StructDecl& decl);
  // WGSL alignment and size of a type in bytes.
  std::pair<uint32_t, uint32_t> typeAlignmentAndSize(ir::TypeHandle h) const;
  Layout layoutOf(ir::TypeHandle h, int depth = 0) const;
  base::Status lowerGlobalVar(const VarDecl& decl);
  // The name of the first type inside h (itself, an element or a member) that match
  // holds, if any.
  std::optional<std::string> findPart(ir::TypeHandle h, bool (*match)(const ir::TypeInner&)) const;
  // The access mode of a variable or pointer in space, from the written word (empty:
  // the space's default); fails where WGSL allows no such mode.
  static base::Result<ir::StorageAccess> accessMode(ir::AddressSpace space, std::string_view written);
  // The address space and access mode of the storage that reference h names (a
  // variable or a part of one, also through a pointer); nullopt when not known.
  std::optional<std::pair<ir::AddressSpace, ir::StorageAccess>> storageOf(ir::ExpressionHandle h) const;
  // Fails when a value of h's type cannot exist on its own: a runtime-sized array, or a
  // struct that ends in one, is only reached in its buffer. what names the value.
  base::Status checkLoadable(ir::ExpressionHandle h, std::string_view what);
  base::Result<ir::TypeHandle> inferGlobalVarType(const Expr& init);
  void addError(std::string message, const Span& span);
  // Checks the layout rules of a buffer's type: members at multiples of their types'
  // alignments, and with `uniform` the extra rules of the uniform address space.
  base::Status checkBufferLayout(ir::TypeHandle h, std::string_view what, bool uniform) const;
  base::Status checkBufferLayout(ir::TypeHandle h, std::string_view what, bool uniform,
                                 std::set<uint32_t>& checked) const;

  // ---- constants (lower_const.cpp) ----
  base::Status lowerConstant(const ConstDecl& decl);
  // A constant of type `type` holding the value of expr, which must be a constant
  // expression; appended to the module's constants.
  base::Result<ir::ConstantHandle> buildConstant(const Expr& expr, ir::TypeHandle type, std::string_view name);
  base::Result<ir::ConstantHandle> zeroConstant(ir::TypeHandle type);
  // Fails when a zero value of type would need more than a sane number of components.
  base::Status checkZeroSize(ir::TypeHandle type) const;
  base::Status lowerLocalConst(const ConstDecl& decl, ir::Block& target);
  // The integer components of a constant i32 or u32 scalar or vector expression of the
  // current function, or none when it is not made of literals and arithmetic; an error
  // when a step overflows its type or divides by zero.
  base::Result<std::optional<std::vector<int64_t>>> foldIntegerConstant(ir::ExpressionHandle h, int d = 0);
  // Fails when expr is a concrete constant expression whose evaluation overflows or
  // divides by zero; any other expression passes.
  base::Status checkConstantExpression(const Expr& expr);
  // The value of a constant bool expression; none for any other expression.
  std::optional<bool> constantBool(const Expr& expr);
  // Whether an expression is made of literals, constants and operators only (calls and
  // memory are not): one that WGSL evaluates when compiling.
  bool isConstExpr(const Expr& expr, int depth = 0) const;
  // Evaluates a scalar, vector or matrix constant expression, built-in calls included.
  base::Result<ConstantValue> evalConstant(const Expr& expr, int depth = 0);
  // The value of a scalar, vector or matrix constant of the module.
  base::Result<ConstantValue> constantValueOf(ir::ConstantHandle h) const;
  // The module constant that expr names: a constant, or an element or member of one
  // (a[1], s.b, m[0]) with constant indices; none when expr is no such name.
  base::Result<std::optional<ir::ConstantHandle>> constantPart(const Expr& expr, int depth);
  // The value of expression h of the current function when it is made of literals and
  // constants only, as a function's `const` is: a scalar, vector or matrix.
  base::Result<ConstantValue> localConstantValue(ir::ExpressionHandle h, int depth) const;
  // The expression of the current function that expr names when it is a function's
  // `const`, or an element or member of one with constant indices; none otherwise.
  base::Result<std::optional<ir::ExpressionHandle>> localConstantPart(const Expr& expr, int depth);
  // A named constant of the value's type (vecN<T> or T, abstract numbers as i32 or f32).
  base::Result<ir::ConstantHandle> appendConstant(const ConstantValue& value, std::optional<ir::TypeHandle> type,
                                                  std::string_view name);
  // Integer constant expressions: literals, named constants and integer arithmetic.
  base::Result<std::pair<ir::ScalarKind, int64_t>> evalConstantIntExpr(const Expr& expr);
  // Reads an attribute argument that must be a non-negative 32-bit constant.
  base::Result<uint32_t> evalAttributeU32(const Expr& expr, std::string_view attr);

  // ---- abstract numbers (lower_expr.cpp) ----
  // Whether expr is built only of unsuffixed literals and abstract constants.
  bool isAbstract(const Expr& expr) const;
  base::Result<AbstractValue> evalAbstract(const Expr& expr, int depth = 0) const;
  // The literal value of v in the scalar type `to` (i32 or f32 when absent).
  base::Result<ir::LiteralValue> concretize(const AbstractValue& v, ScalarHint to) const;
  // Whether expr is vecN(...) of abstract numbers, or a constant holding one: like an
  // abstract number, it takes its scalar type from where it stands.
  bool isAbstractVector(const Expr& expr) const;
  base::Result<std::vector<AbstractValue>> evalAbstractVector(const Expr& expr, int depth = 0) const;
  // The vector of literals of an abstract vector in the scalar type `to` (i32 or f32
  // when absent).
  base::Result<ir::ExpressionHandle> lowerAbstractVector(const Expr& expr, ScalarHint to);
  // For an expression that takes its type from its context (an abstract number or
  // vector), whether it holds a float; nullopt for any other expression.
  base::Result<std::optional<bool>> contextFloat(const Expr& expr) const;

  // ---- types (lower_types.cpp) ----
  base::Result<ir::TypeHandle> resolveType(const Type& type);
  base::Result<ir::TypeHandle> resolveNamedType(const NamedType& type);
  base::Result<ir::TypeHandle> resolveParameterizedType(const NamedType& type);
  base::Result<ir::ImageType> parseTextureType(const NamedType& type);
  base::Result<ir::TypeHandle> inferConstructorTypeFromScalar(const NamedType& type, ir::ScalarType scalar);
  base::Result<ir::TypeHandle> inferTypeFromExpression(ir::ExpressionHandle h);
  base::Result<std::optional<ir::TypeInner>> resolveTypeInner(const ir::TypeResolution& res) const;
  const ir::TypeInner* typeInner(ir::TypeHandle h) const;
  // The type of an expression of the current function, with a pointer looked through.
  std::optional<ir::TypeInner> exprInner(ir::ExpressionHandle h) const;
  // The scalar of a scalar, vector, matrix, atomic or array (of those) type.
  static std::optional<ir::ScalarType> scalarOf(const ir::Module& m, const ir::TypeInner& inner);
  ScalarHint hintFor(ir::TypeHandle h) const;
  ScalarHint hintForExpr(ir::ExpressionHandle h) const;
  std::string typeName(ir::TypeHandle h) const;
  std::string innerName(const ir::TypeInner& inner) const;

  // ---- expressions (lower_expr.cpp) ----
  base::Result<ir::ExpressionHandle> lowerExpression(const Expr& expr, ir::Block& target, ScalarHint hint = {});
  base::Result<ir::ExpressionHandle> lowerExpressionKind(const Expr& expr, ir::Block& target, ScalarHint hint);
  // Appends an expression and resolves its type; an expression whose operands break
  // WGSL's type rules leaves its error in typeError, for the enclosing expression or
  // statement to report.
  ir::ExpressionHandle addExpression(ir::ExpressionKind kind);
  base::Result<ir::ExpressionHandle> resolveIdentifier(const Ident& ident);
  base::Result<ir::ExpressionHandle> lowerLiteral(const Literal& lit, ScalarHint hint);
  // Appends a concretised literal of scalar type `to`: an f16 is its value as an f32
  // literal, converted.
  ir::ExpressionHandle addLiteral(const ir::LiteralValue& value, ScalarHint to);
  base::Result<ir::ExpressionHandle> lowerBinary(const BinaryExpr& e, ir::Block& target, ScalarHint hint);
  // left && right (isAnd) or left || right, where computing right runs rightStatements:
  // they run, and right is taken, only when left does not decide the result.
  base::Result<ir::ExpressionHandle> shortCircuit(bool isAnd, ir::ExpressionHandle left, ir::ExpressionHandle right,
                                                  ir::Block rightStatements, ir::Block& target);
  base::Result<ir::ExpressionHandle> lowerUnary(const UnaryExpr& e, ir::Block& target, ScalarHint hint);
  base::Result<ir::ExpressionHandle> lowerIndex(const IndexExpr& e, ir::Block& target);
  // The value of an integer expression that constant evaluation computes: literals,
  // constants, elements of constant tables and their sums, differences and products.
  std::optional<int64_t> constantInteger(ir::ExpressionHandle h, int depth) const;
  // Whether expr names a value only known when the shader runs (a let, var or parameter):
  // then it is no constant expression, whatever its value.
  bool namesRuntimeValue(const Expr& expr, int depth) const;
  // Fails when a shift amount that is a constant expression (amount, lowered to
  // `right`) reaches the bit width of the shifted value `left`, in any component.
  base::Status checkShiftAmount(const Expr& amount, ir::ExpressionHandle left, ir::ExpressionHandle right) const;
  // The index of base[index] kept within base's elements.
  ir::ExpressionHandle clampIndex(ir::ExpressionHandle base, ir::ExpressionHandle index);
  base::Result<ir::ExpressionHandle> lowerMember(const MemberExpr& e, ir::Block& target);
  base::Result<ir::ExpressionHandle> lowerBitcast(const BitcastExpr& e, ir::Block& target);
  base::Result<ir::ExpressionHandle> lowerCall(const CallExpr& e, ir::Block& target);
  // hint: the scalar that the value's context wants, which an inferred constructor of
  // abstract arguments (array(1, 2)) takes.
  base::Result<ir::ExpressionHandle> lowerConstruct(const ConstructExpr& e, ir::Block& target, ScalarHint hint = {});
  // Builds a value of the type named by a constructor (type known, or inferred when
  // `type` is null) from its arguments.
  base::Result<ir::ExpressionHandle> lowerTypedConstruct(std::optional<ir::TypeHandle> type, const NamedType* inferFrom,
                                                         const std::vector<ExprPtr>& args, ir::Block& target,
                                                         bool conversion, ScalarHint hint = {});
  base::Result<ir::ExpressionHandle> lowerUserCall(ir::FunctionHandle fn, const CallExpr& e, ir::Block& target);
  base::Result<ir::ScalarKind> resolveTargetScalarKind(const Type& type);
  base::Result<uint32_t> swizzleIndex(std::string_view member, uint32_t size);
  base::Result<ir::ExprSwizzle> swizzlePattern(std::string_view member, uint32_t size);
  // Fails unless expression h has type `want`; what names the value in the message.
  base::Status checkType(ir::ExpressionHandle h, ir::TypeHandle want, std::string_view what);
  base::Result<std::vector<ir::ExpressionHandle>> lowerArgs(const std::vector<ExprPtr>& args, ir::Block& target,
                                                           const std::vector<ScalarHint>& hints);

  // ---- type rules (lower_check.cpp) ----
  // Why kind's operands break WGSL's operator, overload or indexing rules; nullopt when
  // they keep them (or when an operand's type is unknown, reported where it is needed).
  std::optional<std::string> operandError(const ir::ExpressionKind& kind) const;
  // The first type error since the last call, cleared; at is where to point when the
  // error comes from an expression or statement.
  std::optional<base::Error> takeTypeError(const Span& at);
  // Fails unless h is a bool scalar; what names the value.
  base::Status checkCondition(ir::ExpressionHandle h, std::string_view what) const;
  // The type that a built-in value must have, checked against t.
  base::Status checkBuiltinType(ir::BuiltinValue b, ir::TypeHandle t) const;
  // Entry-point interface: every input and output carries @location or @builtin, a
  // built-in of the right type that the stage has in that direction.
  base::Status checkEntryInterface(const ir::Function& f, ir::ShaderStage stage) const;
  // Refuses call-graph cycles, and what an entry point reaches that its stage may not
  // do (derivatives, discard, barriers, workgroup variables).
  void checkCallGraph();

  // ---- uniformity (uniformity.cpp) ----
  // Refuses what WGSL's uniformity analysis refuses: barriers, derivatives and
  // implicit-level sampling where control flow may not be uniform. Runs on a tree whose
  // lowering succeeded.
  void checkUniformity();

  // ---- built-in calls (lower_builtins.cpp) ----
  // Lowers a call of a built-in function; nullopt when name is no built-in.
  std::optional<base::Result<ir::ExpressionHandle>> lowerBuiltinCall(const CallExpr& e, ir::Block& target);
  std::optional<base::Result<ir::ExpressionHandle>> tryLowerBuiltinResultMember(const MemberExpr& e, ir::Block& target);
  base::Result<std::vector<ir::ExpressionHandle>> lowerSharedArgs(const std::vector<ExprPtr>& args, ir::Block& target,
                                                                 const std::array<ScalarHint, 4>& fixed, bool integers);
  // The exponent member of frexp(x), built from the bits of x.
  base::Result<ir::ExpressionHandle> lowerFrexpExponent(ir::ExpressionHandle x);
  base::Result<ir::ExpressionHandle> lowerTextureCall(const CallExpr& e, ir::Block& target);
  // The texel offset argument of a texture call: a constant vecN<i32> (N = size) whose
  // components lie in [-8, 7], lowered to a vector of literals.
  base::Result<ir::ExpressionHandle> lowerTexelOffset(std::string_view name, const Expr& expr, uint32_t size,
                                                      ir::Block& target);
  base::Result<ir::ExpressionHandle> lowerAtomicCall(std::string_view name, const CallExpr& e, ir::Block& target);

  // ---- functions and statements (lower_stmt.cpp) ----
  base::Status lowerFunction(const FunctionDecl& decl, ir::FunctionHandle handle);
  base::Status lowerStatement(const Stmt& stmt, ir::Block& target);
  base::Status lowerStatementKind(const Stmt& stmt, ir::Block& target);
  // An error that points at a statement.
  static base::Error atStatement(std::string message, const Stmt& stmt);
  base::Status lowerBlock(const BlockStmt& block, ir::Block& target);
  base::Status lowerReturn(const ReturnStmt& s, ir::Block& target);
  base::Status lowerLocalVar(const VarDecl& s, ir::Block& target);
  base::Status lowerAssign(const AssignStmt& s, ir::Block& target);
  base::Status lowerIf(const IfStmt& s, ir::Block& target);
  base::Status lowerFor(const ForStmt& s, ir::Block& target);
  base::Status lowerWhile(const WhileStmt& s, ir::Block& target);
  base::Status lowerLoop(const LoopStmt& s, ir::Block& target);
  base::Status lowerSwitch(const SwitchStmt& s, ir::Block& target);
  base::Result<ir::SwitchValue> lowerSwitchCaseValue(const Expr& e, std::optional<ir::ScalarKind> selectorKind);
  base::Result<std::optional<ir::Binding>> paramBinding(const std::vector<Attribute>& attrs);
  base::Result<std::optional<ir::Binding>> memberBinding(const Attribute& attr);
  base::Result<std::array<uint32_t, 3>> extractWorkgroupSize(const std::vector<Attribute>& attrs);
  // Whether the value of h reads a variable or goes through a pointer, so that it
  // depends on where it is evaluated.
  bool initReadsMemory(ir::ExpressionHandle h);
  // Fails unless a `let` declared with type `declared` may be initialised with the
  // pointer init (a name for storage of type initType, or a pointer value).
  base::Status checkPointerLet(const ConstDecl& decl, ir::TypeHandle declared, ir::ExpressionHandle init,
                               ir::TypeHandle initType);
  // Whether a `let` initialiser is a pointer (&v, or a name for one).
  bool namesPointer(const Expr& init) const;
  // Whether & may take expr: a variable, or a part of one (also through a pointer).
  bool namesReference(const Expr& expr) const;
  // Fails unless arg (lowered to h) is a pointer to a whole variable in param's address
  // space; what names the argument.
  base::Status checkPointerArgument(const Expr& arg, ir::ExpressionHandle h, const ir::PointerType& param,
                                    std::string_view what) const;
  // Whether h is a variable, or a part of one, that the function may write.
  bool refersToMutableStorage(ir::ExpressionHandle h) const;
  // Stores value into a fresh function variable of the given type where target stands
  // and returns a read of it: the value as it was here, wherever the read is used.
  ir::ExpressionHandle spill(ir::ExpressionHandle value, ir::TypeHandle type, std::string name, ir::Block& target);
  // The reference ref with every index that reads memory evaluated here, once: a later
  // use of the reference names the element it named here.
  base::Result<ir::ExpressionHandle> pinReference(ir::ExpressionHandle ref, ir::Block& target);
  void checkUnusedVariables(std::string_view function);

  // Scopes of local names: a name declared in a block is visible until the block ends.
  void pushScope() { scopes.emplace_back(); }
  void popScope();
  // Fails when the innermost scope already declares name.
  base::Status bindLocal(const std::string& name, LocalBinding binding);

  // Counts one level of nesting for as long as it lives.
  class Nest {
   public:
    explicit Nest(Lowerer& l) : l_(l) { ++l_.depth; }
    ~Nest() { --l_.depth; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    bool tooDeep() const { return l_.depth > kMaxLoweringDepth; }

   private:
    Lowerer& l_;
  };
  // The composite nesting depth of a registered type: 0 for scalars, 1 for vectors, 2
  // for matrices, one more than the element or deepest member for arrays and structs.
  int typeDepth(ir::TypeHandle h) const {
    return h.Index() < typeDepths.size() ? typeDepths[h.Index()] : 0;
  }
  // Refuses a type nested deeper than kMaxCompositeDepth.
  base::Status checkTypeDepth(ir::TypeHandle h) const;
  static base::Error nestingError();

  const Module& tree;
  std::unique_ptr<ir::Module> module;
  std::string source;
  ir::TypeRegistry registry;
  std::vector<uint16_t> typeDepths;  // composite nesting depth, by type handle
  std::unordered_map<std::string, ir::TypeHandle> types;
  std::unordered_map<std::string, ir::GlobalVariableHandle> globals;
  std::unordered_map<std::string, ir::ConstantHandle> moduleConstants;
  // Module constants declared without a type from an abstract initialiser.
  std::unordered_map<std::string, AbstractValue> abstractConstants;
  // Module constants declared without a type from a vector of abstract numbers.
  std::unordered_map<std::string, std::vector<AbstractValue>> abstractVectors;
  // Module constants declared without a type from a matrix of abstract floats.
  std::unordered_map<std::string, ConstantValue> abstractMatrices;
  // The initialiser of each module constant, by name.
  std::unordered_map<std::string, const Expr*> constantInits;
  uint32_t globalIdx = 0;
  std::vector<ir::StorageAccess> globalAccess;  // by global handle
  std::unordered_map<uint32_t, uint64_t> structAligns;  // by type handle
  std::set<std::string> resolvingAliases;                // guards alias cycles
  bool f16Enabled = false;                               // "enable f16;" was written
  std::unordered_map<std::string, ir::FunctionHandle> functions;
  std::vector<FunctionSig> signatures;  // by function handle

  // Per function.
  std::unordered_map<std::string, LocalBinding> locals;
  std::vector<std::vector<std::pair<std::string, std::optional<LocalBinding>>>> scopes;
  std::vector<VarDeclInfo> varDecls;
  std::vector<std::vector<AbstractValue>> localAbstractVectors;
  ir::Function currentFunc;
  ir::FunctionHandle currentFuncIdx;
  uint32_t currentExprIdx = 0;
  std::vector<int8_t> readsMemory;  // initReadsMemory's answers, by expression
  std::optional<ir::TypeHandle> currentResult;
  int depth = 0;
  int loopDepth = 0;        // loops around the statement being lowered
  int switchDepth = 0;      // switches around the statement being lowered
  bool inContinuing = false;  // in a loop's continuing block (not in a loop inside it)
  int continuingDepth = 0;    // continuing blocks around the statement, at any depth
  int switchesInContinuing = 0;  // switches between the statement and its continuing block
  bool allowVoidCall = false;  // the call being lowered is a statement of its own
  // Above 0 while lowering the right side of a constant && or || that its left side
  // decides: WGSL type-checks it but does not evaluate it.
  int unevaluated = 0;
  std::optional<std::string> typeError;  // see addExpression

  // Calls that pass pointers to variables, checked for aliasing once every body is
  // lowered: the pointer arguments' root variables (globals, or locals of the caller).
  struct PointerCall {
    uint32_t caller = 0;
    uint32_t callee = 0;
    std::string calleeName;
    std::vector<std::pair<uint32_t, std::optional<uint32_t>>> args;  // parameter, global
    std::vector<std::pair<uint32_t, uint32_t>> localArgs;             // parameter, local
    Span span;
  };
  std::vector<PointerCall> pointerCalls;
  void checkPointerAliasing(const std::vector<std::vector<uint32_t>>& callees);

  SourceErrors errors;
  std::vector<Warning> warnings;
};

}  // namespace qelm::wgsl
