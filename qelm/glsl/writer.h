// The state of one GLSL compilation. Declarations, functions, expressions and
// statements are written by the members defined in the .cpp files of this package.
//
// Failures of declarations (a type the version cannot express, a bad handle) are kept
// as the first "sticky" error and end the compilation after the walk; expression and
// statement writers return their errors directly so that they stop at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "qelm/glsl/glsl.h"
#include "qelm/ir/ir.h"
#include "qelm/ir/resolve.h"

namespace qelm::glsl::detail {

// Nesting of expressions and statements that the writers follow before they give up.
inline constexpr int kMaxDepth = 1024;
// The largest expression text written; larger ones come from unnamed shared operands.
inline constexpr size_t kMaxExpressionText = size_t{1} << 20;
// The largest shader text written; repeated copies of nested blocks could grow past it.
inline constexpr size_t kMaxText = size_t{64} << 20;

// "_" + name for reserved words and gl_ names; "_unnamed" for an empty name.
std::string EscapeKeyword(std::string_view name);
bool IsKeyword(std::string_view name);

// Hands out names that no earlier call returned; one counter for the whole module.
class Namer {
 public:
  std::string Call(std::string_view base);

 private:
  std::unordered_set<std::string> used_;
  uint32_t counter_ = 0;
};

// Shortest round-trip digits, "%g"-like layout, always with a point or exponent.
std::string FormatFloat(float v);
// FormatFloat at double precision, then "lf".
std::string FormatFloat64(double v);

// The GLSL image format qualifier of a storage format and its texel kind; a null name
// for formats GLSL has no qualifier for.
struct FormatInfo {
  const char* name = nullptr;
  ir::ScalarKind kind = ir::ScalarKind::Float;
};
FormatInfo StorageFormatInfo(ir::StorageFormat f);

struct CombinedSampler {
  std::string name;
  ir::GlobalVariableHandle texture;
  ir::GlobalVariableHandle sampler;
  std::string typeName;
};

// One member of a flattened entry-point struct input or output.
struct EpMember {
  std::string name;  // the stage variable or built-in that holds it
  bool sampleMaskOut = false;
};

struct EpStruct {
  ir::TypeHandle type;
  std::vector<EpMember> members;
};

// A scalar, vector or matrix shape as the operator writers need it.
struct Shape {
  enum Kind : uint8_t { kNone, kScalar, kVector, kMatrix, kOther } kind = kNone;
  ir::ScalarType scalar{};
  int size = 1;  // vector components, or matrix columns
  int rows = 1;
};

// Calls f with each operand handle of an expression.
template <class F>
void ForEachOperand(const ir::ExpressionKind& kind, F&& f) {
  auto opt = [&](const std::optional<ir::ExpressionHandle>& h) {
    if (h) f(*h);
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ir::ExprCompose>) {
          for (auto h : e.Components) f(h);
        } else if constexpr (std::is_same_v<E, ir::ExprAccess>) {
          f(e.Base), f(e.Index);
        } else if constexpr (std::is_same_v<E, ir::ExprAccessIndex>) {
          f(e.Base);
        } else if constexpr (std::is_same_v<E, ir::ExprSplat>) {
          f(e.Value);
        } else if constexpr (std::is_same_v<E, ir::ExprSwizzle>) {
          f(e.Vector);
        } else if constexpr (std::is_same_v<E, ir::ExprLoad>) {
          f(e.Pointer);
        } else if constexpr (std::is_same_v<E, ir::ExprImageSample>) {
          f(e.Image), f(e.Sampler), f(e.Coordinate), opt(e.ArrayIndex), opt(e.Offset), opt(e.DepthRef);
          if (const auto* l = std::get_if<ir::SampleLevelExact>(&e.Level)) f(l->Level);
          if (const auto* l = std::get_if<ir::SampleLevelBias>(&e.Level)) f(l->Bias);
          if (const auto* l = std::get_if<ir::SampleLevelGradient>(&e.Level)) f(l->X), f(l->Y);
        } else if constexpr (std::is_same_v<E, ir::ExprImageLoad>) {
          f(e.Image), f(e.Coordinate), opt(e.ArrayIndex), opt(e.Sample), opt(e.Level);
        } else if constexpr (std::is_same_v<E, ir::ExprImageQuery>) {
          f(e.Image);
          if (const auto* q = std::get_if<ir::ImageQuerySize>(&e.Query)) opt(q->Level);
        } else if constexpr (std::is_same_v<E, ir::ExprUnary>) {
          f(e.Expr);
        } else if constexpr (std::is_same_v<E, ir::ExprBinary>) {
          f(e.Left), f(e.Right);
        } else if constexpr (std::is_same_v<E, ir::ExprSelect>) {
          f(e.Condition), f(e.Accept), f(e.Reject);
        } else if constexpr (std::is_same_v<E, ir::ExprDerivative>) {
          f(e.Expr);
        } else if constexpr (std::is_same_v<E, ir::ExprRelational>) {
          f(e.Argument);
        } else if constexpr (std::is_same_v<E, ir::ExprMath>) {
          f(e.Arg), opt(e.Arg1), opt(e.Arg2), opt(e.Arg3);
        } else if constexpr (std::is_same_v<E, ir::ExprAs>) {
          f(e.Expr);
        } else if constexpr (std::is_same_v<E, ir::ExprArrayLength>) {
          f(e.Array);
        }
      },
      kind);
}

class Writer {
 public:
  Writer(const ir::Module& module, const Options& options);
  base::Result<Output> Run();

 private:
  // ---- driver (writer.cpp)
  bool VersionAtLeast(int v) const;  // desktop number, e.g. 430
  bool HasCompute() const;
  // Needs GLSL `version`; below it the extension is enabled where the version in force
  // is at least extFrom, else a sticky error names `what`.
  void Require(int version, const char* extension, std::string_view what, int extFrom = 330);
  void Fail(base::Error err);
  void WriteLine(std::string_view text);
  void PushIndent() { ++indent_; }
  void PopIndent() {
    if (indent_ > 0) --indent_;
  }
  base::Status SelectEntryPoint();
  void RegisterNames();
  base::Status FindReachable();
  std::string Assemble();

  // ---- types (writer.cpp)
  const ir::TypeInner* Inner(ir::TypeHandle h) const;
  std::string TypeName(ir::TypeHandle h);
  std::string BaseTypeName(ir::TypeHandle h);
  std::string ArraySuffix(ir::TypeHandle h);
  std::string InnerName(const ir::TypeInner& inner);
  std::string ScalarName(ir::ScalarType s);
  std::string VectorName(ir::ScalarType s, int size);  // size 1: the scalar
  std::string ImageName(const ir::ImageType& image, bool comparison);
  std::string StructName(ir::TypeHandle h);
  bool ContainsRuntimeArray(ir::TypeHandle h, int depth = 0);
  // A zero value as one text, or nothing when it would be large (then use ZeroFill).
  std::optional<std::string> ZeroText(ir::TypeHandle h, int depth = 0);
  std::string ScalarZero(ir::ScalarType s);
  // Statements that zero the storage named lvalue.
  void ZeroFill(const std::string& lvalue, ir::TypeHandle h, int depth = 0);
  size_t zeroFillStart_ = 0;

  // ---- declarations (declarations.cpp)
  void ScanPairs();
  void WriteTypes();
  void WriteConstants();
  std::string ConstantValue(ir::TypeHandle type, const ir::ConstantValue& value, int depth = 0);
  void WriteGlobals();
  void WriteBlock(const ir::GlobalVariable& var, ir::GlobalVariableHandle h, bool storage);
  void WriteImage(const ir::GlobalVariable& var, ir::GlobalVariableHandle h, const ir::ImageType& image);
  std::string BindingLayout(const ir::GlobalVariable& var, uint32_t base);

  // ---- buffer layouts (buffer_layout.cpp)
  //
  // A type in a buffer block is declared so that std140 (uniform) or std430 (storage)
  // places every part where WGSL does. Where the plain declaration does not, the type has
  // a laid-out form of its own: a struct gets a variant ("S_std430") with padding members
  // for WGSL's @align and @size gaps and its laid-out member types; an array takes the
  // laid-out form of its element. A two-row matrix in std140 (columns 16 bytes apart there,
  // 8 in WGSL) is written as its columns: consecutive vecN members where it is a member,
  // a struct of them ("_qelm_mat2_std140") where it is an array element. Reads of such a
  // part as a value go through a helper that rebuilds the plain value, stores into one
  // through a helper that lays the value out, and column reads go to the column.
  struct Layout {
    uint32_t align = 0, size = 0;  // of the laid-out form, by the block's rules
    bool variant = false;          // declared in a laid-out form unlike the plain type
    bool split = false;            // a two-row matrix in std140: written as its columns
  };
  // The std140/std430 placement of a type; a sticky error where no declaration places it
  // as the IR does.
  Layout LayoutOf(ir::TypeHandle h, bool std140, int depth = 0);
  Layout ComputeLayout(ir::TypeHandle h, const ir::TypeInner* inner, bool std140, int depth);
  // The declaration lines of a struct's members in a block or in its laid-out variant.
  std::vector<std::string> LaidOutMembers(const ir::StructType& st, ir::TypeHandle type, bool std140, bool root);
  void WriteBlockMembers(const ir::StructType& st, ir::TypeHandle type, bool std140);
  void WriteLaidOutTypes(uint32_t structIndex);
  // The base type name (arrays stripped) of a type as a block declares it.
  std::string LaidOutBaseName(ir::TypeHandle h, bool std140);
  // The members that hold a split matrix's columns: of member m of a struct, of a lone
  // buffer global.
  const std::vector<std::string>& ColumnNames(ir::TypeHandle structType, uint32_t member);
  const std::vector<std::string>& GlobalColumnNames(ir::GlobalVariableHandle h, int columns);
  // Whether a reference expression lies in a buffer block: std140 or std430; nothing for
  // other storage and for values.
  std::optional<bool> BlockLayoutOf(ir::ExpressionHandle h);
  // A reference to a two-row matrix in a std140 block.
  bool IsSplitMatrix(ir::ExpressionHandle h);
  base::Result<std::vector<std::string>> ColumnTexts(ir::ExpressionHandle h);
  // The text of a reference read as a value where the block lays it out apart from the
  // plain type; nothing where the plain read serves.
  std::optional<base::Result<std::string>> LaidOutRead(ir::ExpressionHandle h, bool asRef);
  // Plain value text of a laid-out part, and laid-out text of a plain value.
  std::string FromLayout(ir::TypeHandle h, bool std140, const std::string& text);
  std::string ToLayout(ir::TypeHandle h, bool std140, const std::string& text);
  std::string LayoutHelper(ir::TypeHandle h, bool std140, bool from);
  // The value text of a split matrix from its columns.
  std::string MatrixFromColumns(ir::TypeHandle h, const std::vector<std::string>& columns);
  std::map<std::pair<uint32_t, bool>, Layout> layouts_;  // memo, as runtimeArrays_
  std::map<std::pair<uint32_t, bool>, std::string> variantNames_;  // (struct, std140) -> name
  std::set<std::pair<uint32_t, bool>> variantsUsed_;
  std::map<std::string, std::pair<int, std::string>> matrixWrappers_;  // name -> columns, column type
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::string>> columnNames_;
  std::map<uint32_t, std::vector<std::string>> globalColumns_;
  // Layout helpers in the order made: each after those it calls.
  std::vector<std::string> layoutHelpers_;
  std::set<std::string> layoutHelperNames_;

  // Memo: types form a DAG whose plain walk can take exponential time.
  std::unordered_map<uint32_t, bool> runtimeArrays_;
  bool IsBlockGlobal(ir::GlobalVariableHandle h) const;
  // The global an image or sampler operand names, through loads.
  std::optional<ir::GlobalVariableHandle> ResolveGlobal(const ir::Function& f, ir::ExpressionHandle h) const;
  // The global at the root of a reference (a store or atomic target).
  std::optional<ir::GlobalVariableHandle> RootGlobal(ir::ExpressionHandle h) const;

  // ---- functions and stage IO (functions.cpp)
  void BeginFunction(ir::FunctionHandle h);
  base::Status WriteFunction(ir::FunctionHandle h);
  std::string FunctionSignature(ir::FunctionHandle h);
  base::Status WriteEntryPoint();
  void WriteStageInputs();
  void WriteStageOutputs();
  std::string StageVarName(std::string_view base);
  std::string BuiltinText(ir::BuiltinValue b, bool output);
  // The interpolation qualifiers of a location input or output; interpolated: a
  // fragment input or vertex output.
  std::string IOQualifiers(ir::TypeHandle type, const ir::LocationBinding& location, bool interpolated);
  base::Status WriteLocalVars();
  void WriteWorkgroupZeroing();

  // ---- expressions (expressions.cpp)
  // asRef: the text names storage (an access base, a store or atomic target) rather
  // than a value, which matters for block globals.
  base::Result<std::string> Expr(ir::ExpressionHandle h, bool asRef = false);
  base::Result<std::string> ExprKind(ir::ExpressionHandle h, bool asRef);
  const ir::TypeInner* ExprInner(ir::ExpressionHandle h);
  std::optional<ir::TypeHandle> ExprTypeHandle(ir::ExpressionHandle h);
  Shape ShapeOf(ir::ExpressionHandle h);
  Shape ShapeOfInner(const ir::TypeInner* inner) const;
  std::string ShapeName(const Shape& s);
  // The declared type of a value expression, or nothing when it cannot be declared.
  std::optional<std::string> DeclaredType(ir::ExpressionHandle h);
  bool IsReference(ir::ExpressionHandle h) const;
  const ir::Expression* ExprAt(ir::ExpressionHandle h) const;
  base::Result<std::string> Literal(const ir::LiteralValue& v);
  // The text of one operator around its operand texts: prefix A middle B suffix. A
  // nonzero precedence (GLSL's level of the operator) marks a form that is "(" A op B ")".
  struct BinaryForm {
    std::string prefix, middle, suffix;
    int precedence = 0;
  };
  base::Result<BinaryForm> BinaryFormOf(const ir::ExprBinary& e);
  base::Result<std::string> Binary(ir::ExpressionHandle h);
  base::Result<std::string> Unary(const ir::ExprUnary& e);
  base::Result<std::string> Select(const ir::ExprSelect& e);
  base::Result<std::string> Math(const ir::ExprMath& e);
  base::Result<std::string> As(const ir::ExprAs& e);
  base::Result<std::string> AccessIndex(const ir::ExprAccessIndex& e, bool asRef);
  base::Result<std::string> FunctionArgument(uint32_t index, bool asRef);
  base::Result<std::string> GlobalText(ir::GlobalVariableHandle h, bool asRef);
  base::Result<std::string> ImageSample(const ir::ExprImageSample& e);
  base::Result<std::string> ImageLoad(const ir::ExprImageLoad& e);
  base::Result<std::string> ImageQuery(const ir::ExprImageQuery& e);
  base::Result<std::string> ImageOperand(ir::ExpressionHandle h, const ir::ImageType** image);
  std::string PackedHelper(ir::MathFunction fun);
  std::string IntCoord(const std::string& text, const Shape& shape);
  // Defines a helper function once; returns its name.
  std::string Helper(const std::string& name, const std::string& text);
  std::string ArithHelper(std::string_view op, const Shape& s);

  // ---- statements (statements.cpp)
  base::Status Block(const ir::Block& block);
  base::Status Statement(const ir::Statement& s);
  base::Status Emit(const ir::StmtEmit& s);
  base::Status If(const ir::StmtIf& s);
  base::Status Switch(const ir::StmtSwitch& s);
  base::Status Loop(const ir::StmtLoop& s);
  base::Status Continue();
  base::Status Return(const ir::StmtReturn& s);
  base::Status Barrier(const ir::StmtBarrier& s);
  base::Status Atomic(const ir::StmtAtomic& s);
  base::Status Call(const ir::StmtCall& s);
  base::Status ImageStore(const ir::StmtImageStore& s);
  base::Status WorkGroupUniformLoad(const ir::StmtWorkGroupUniformLoad& s);
  std::string Temporary(std::string_view prefix, ir::ExpressionHandle h);
  void CountUses();
  // The portable discard (see Options::DemoteToHelper): `line` as it is written, alone
  // or skipped once the invocation has discarded.
  void WriteGuarded(const std::string& line);
  // A store of a whole struct value into the buffer block `root`.
  base::Status StoreWholeBlock(ir::GlobalVariableHandle root, const ir::StmtStore& s);
  // Where a fragment entry point returns: discards when the invocation did.
  void DiscardIfFlagged();
  // A vertex entry point's position negated in y before it returns, when the options ask.
  void NegatePositionYIfAsked();

  const ir::Module& module_;
  Options options_;
  Namer namer_;
  std::string* out_ = nullptr;
  std::string decls_, body_;
  int indent_ = 0;
  std::optional<base::Error> error_;
  std::set<std::string> extensions_;
  // The flag of the portable discard; empty when discard is native or never reached.
  std::string discardedFlag_;
  std::map<std::string, std::string> helpers_;  // name -> definition, written in name order

  std::optional<size_t> entry_;  // index into module_.EntryPoints
  std::vector<bool> reachable_;  // per function
  std::vector<bool> usedGlobals_;

  std::vector<std::string> typeNames_;
  std::vector<std::vector<std::string>> memberNames_;
  std::vector<std::string> constantNames_;
  std::vector<std::string> globalNames_;
  std::vector<std::string> functionNames_;
  std::vector<std::vector<std::string>> argumentNames_;

  std::map<std::pair<uint32_t, uint32_t>, CombinedSampler> combined_;  // (texture, sampler)
  std::vector<bool> globalIsCombined_;
  std::set<uint32_t> loneTextures_;  // depth textures paired only with comparison samplers, read alone too
  std::vector<bool> blockGlobal_;  // struct-typed uniform/storage globals written as blocks
  std::vector<std::string> textureSamplerPairs_;

  // Per function.
  const ir::Function* function_ = nullptr;
  ir::FunctionHandle functionHandle_{};
  std::vector<std::string> localNames_;
  std::unordered_map<uint32_t, std::string> named_;
  std::unordered_map<uint32_t, ir::TypeResolution> types_;
  std::unique_ptr<ir::TypeResolver> resolver_;
  std::vector<uint32_t> uses_;
  // Locals whose initialiser reads call or atomic results: assigned right after the
  // statement that gives the last of them (where the declaration stands).
  struct PendingInit {
    uint32_t local;
    ir::ExpressionHandle init;
    std::vector<uint32_t> results;
  };
  std::vector<PendingInit> pendingInits_;
  base::Status WritePendingInits();
  base::Status CheckPendingInits();
  // Expressions that name storage something writes or reads through (store and atomic
  // targets, explicit loads, pointer arguments), and the bases of their access chains.
  std::vector<bool> refTarget_;
  int depth_ = 0;

  // Entry point.
  bool inEntryPoint_ = false;
  std::vector<std::string> epArgNames_;
  std::map<uint32_t, EpStruct> epStructArgs_;
  std::optional<EpStruct> epStructOutput_;
  std::string epResultName_;  // the location output of a non-struct result

  // Loops being written, innermost last, for continue.
  struct LoopContext {
    const ir::StmtLoop* loop;
    int switchDepth = 0;
    // Set by a continue inside a switch, which breaks out of the switches to reach the
    // loop (a GLSL continue inside a switch is not taken alike by every driver); empty
    // when the body has no such continue.
    std::string continueFlag;
  };
  // After a switch that a continue of the loop inside may leave: out of the next switch,
  // or on with the loop.
  base::Status FollowContinueFlag();
  std::vector<LoopContext> loops_;
};

}  // namespace qelm::glsl::detail
