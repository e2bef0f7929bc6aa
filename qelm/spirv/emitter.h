// The per-function code generator of the SPIR-V back end: opens one IR function as an
// OpFunction and emits its locals, statements and expressions. Internal to qelm/spirv.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "qelm/ir/ir.h"
#include "qelm/ir/resolve.h"
#include "qelm/spirv/backend.h"

namespace qelm::spirv {

// IR that breaks the generator's invariants (a kind outside its enumeration, a type id
// missing from the caches) ends the compilation with this; Compile turns it into an
// error, so malformed input never takes the process down.
struct Unrecoverable {
  std::string message;
};

[[noreturn]] void Abort(std::string message);

using ir::Overloaded;

using ir::kBool;
using ir::kF32;
using ir::kI32;
using ir::kU32;

StorageClass addressSpaceToStorageClass(ir::AddressSpace space);

// The scalar kind of an image's texels: from the format for storage images, float for
// depth images, else the declared kind.
ir::ScalarKind TexelKind(const ir::ImageType& image);

// The WGSL name of a math function, appended to messages that print its number.
std::string_view MathFunctionName(ir::MathFunction f);

// The operands of an expression, in the order the IR lists them.
void ExpressionOperands(const ir::ExpressionKind& kind, std::vector<ir::ExpressionHandle>& out);

class ExpressionEmitter {
 public:
  ExpressionEmitter(Backend& backend, uint32_t handle, const ir::Function& function);

  // Opens the function, declares parameters and locals, emits the body and closes it.
  base::Status EmitFunction();

 private:
  struct DeferredComplexStore {
    uint32_t varPtrID = 0;
    ir::ExpressionHandle initExpr;
  };
  struct LoopContext {
    uint32_t mergeLabel = 0;
    uint32_t continueLabel = 0;
  };

  ModuleBuilder& b() { return *backend_.builder_; }
  const ir::Module& module() const { return *backend_.module_; }
  const ir::Expression* expr(ir::ExpressionHandle h) const;

  // Frame.
  base::Status declareLocals();
  base::Status assembleStructInputs();
  void zeroWorkgroupMemory();
  base::Status initialiseLocals();
  base::Status allocateAccessTemporaries();

  // Types of expressions.
  base::Result<ir::TypeResolution> typeOf(ir::ExpressionHandle h);
  base::Result<const ir::TypeInner*> shapeOf(ir::ExpressionHandle h);
  base::Result<uint32_t> typeIDOf(ir::ExpressionHandle h);
  const ir::TypeInner* shapeOfResolution(const ir::TypeResolution& r) const;
  // The element of a base type indexed by an access; index is the member for structs.
  base::Result<ir::TypeResolution> elementType(const ir::TypeResolution& base, std::optional<uint32_t> member,
                                               bool pointer);

  // Values and references.
  base::Result<uint32_t> emitExpression(ir::ExpressionHandle h);
  // Emits the expressions in order into ids; the first error stops.
  base::Status emitAll(std::initializer_list<ir::ExpressionHandle> hs, std::span<uint32_t> ids);
  base::Result<uint32_t> emitExpressionKind(ir::ExpressionHandle h, const ir::ExpressionKind& kind);
  base::Result<uint32_t> emitPointerExpression(ir::ExpressionHandle h);
  bool isPointerExpression(ir::ExpressionHandle h, int depth = 0) const;
  StorageClass getExpressionStorageClass(ir::ExpressionHandle h, int depth = 0) const;
  base::Result<uint32_t> emitLiteral(const ir::LiteralValue& v);
  base::Result<uint32_t> emitFunctionArgRef(uint32_t index);
  base::Result<uint32_t> emitGlobalVarRef(ir::GlobalVariableHandle h);
  base::Result<uint32_t> emitLocalVarRef(uint32_t index);
  // The type of a global's whole value.
  base::Result<uint32_t> wholeValueType(ir::GlobalVariableHandle h);
  // A workgroup array is declared without its stride, so its whole value has another
  // type in the variable than everywhere else: value passes between the two element by
  // element (into the variable's type with toVariable). Other values pass unchanged.
  base::Result<uint32_t> relayWholeValue(uint32_t value, ir::GlobalVariableHandle h, bool toVariable);
  base::Result<uint32_t> emitCompose(const ir::ExprCompose& e);
  base::Result<uint32_t> emitAccess(ir::ExpressionHandle h, const ir::ExprAccess& e);
  base::Result<uint32_t> emitAccessIndex(const ir::ExprAccessIndex& e);
  base::Result<uint32_t> emitAccessAsPointer(const ir::ExprAccess& e);
  base::Result<uint32_t> emitAccessIndexAsPointer(const ir::ExprAccessIndex& e);
  base::Result<uint32_t> emitSwizzle(const ir::ExprSwizzle& e);
  base::Result<uint32_t> emitLoad(const ir::ExprLoad& e);
  base::Result<uint32_t> emitRelational(const ir::ExprRelational& e);
  base::Result<uint32_t> splatScalar(uint32_t scalar, const ir::VectorType& type);
  // A constant usable as an image offset: literals, module constants and their compositions.
  base::Result<uint32_t> emitConstantExpression(ir::ExpressionHandle h, int depth = 0);

  // Operators.
  base::Result<uint32_t> emitAs(const ir::ExprAs& e);
  base::Result<uint32_t> emitUnary(const ir::ExprUnary& e);
  // Emits a binary node and the binary operands below it without recursing along them.
  base::Result<uint32_t> emitBinaryChain(ir::ExpressionHandle root);
  base::Result<uint32_t> emitBinary(const ir::ExprBinary& e, uint32_t left, uint32_t right);
  base::Result<uint32_t> emitSelect(const ir::ExprSelect& e);
  base::Result<uint32_t> emitIntegerDivision(ir::BinaryOperator op, const ir::TypeInner& shape, uint32_t type,
                                             uint32_t left, uint32_t right);
  base::Result<uint32_t> emitDot(uint32_t resultType, const ir::VectorType& v, uint32_t a, uint32_t b);

  // Built-ins.
  base::Result<uint32_t> emitMath(const ir::ExprMath& e);
  base::Result<uint32_t> emitDerivative(const ir::ExprDerivative& e);
  base::Result<uint32_t> emitImageSample(const ir::ExprImageSample& e);
  base::Result<uint32_t> emitImageLoad(const ir::ExprImageLoad& e);
  base::Result<uint32_t> emitImageQuery(const ir::ExprImageQuery& e);
  base::Status emitImageStore(const ir::StmtImageStore& s);
  base::Result<ir::ImageType> imageOf(ir::ExpressionHandle image);
  // The full size vector of an image (dimensions, then layers when arrayed).
  base::Result<uint32_t> querySize(const ir::ImageType& image, uint32_t imageID, std::optional<uint32_t> level,
                                   uint32_t& components);
  base::Result<uint32_t> appendArrayIndex(uint32_t coordinate, ir::ExpressionHandle index,
                                          ir::ExpressionHandle coordinateExpr, bool integer);
  base::Result<uint32_t> emitArrayLength(const ir::ExprArrayLength& e);
  base::Result<uint32_t> emitCallResultRef(ir::ExpressionHandle h);

  // Statements.
  base::Status emitBlock(const ir::Block& block);
  base::Status emitStatement(const ir::Statement& s);
  base::Status emitIf(const ir::StmtIf& s);
  base::Status emitLoop(const ir::StmtLoop& s);
  base::Status emitSwitch(const ir::StmtSwitch& s);
  base::Status emitReturn(const ir::StmtReturn& s);
  void emitBarrier(ir::BarrierFlags flags);
  base::Status emitAtomic(const ir::StmtAtomic& s);
  base::Status emitCall(const ir::StmtCall& s);
  base::Status processDeferredStores(ir::ExpressionHandle result, uint32_t id);
  void branch(uint32_t label);

  // WGSL's discard: demotes natively, or sets the portable form's flag.
  void emitDiscard();
  // The portable discard's guard around a write to memory that others see: the
  // instructions emitted between openGuard and closeGuard run only while the invocation
  // has not discarded. Without the portable form there is no guard and both do nothing.
  struct Guard {
    uint32_t run = 0, skip = 0, merge = 0;
  };
  Guard openGuard();
  void closeGuard(const Guard& g);
  // The value `id` of type `type`, made inside the guard, as seen after it: a null value
  // where the guard skipped it.
  uint32_t joinGuarded(const Guard& g, uint32_t type, uint32_t id);
  // Where a fragment entry point returns: kills the fragment when it discarded.
  void killIfDiscarded();

  // Emits one instruction with a result type and a fresh id.
  uint32_t op(OpCode opcode, uint32_t resultType, std::initializer_list<uint32_t> operands);
  uint32_t opSpan(OpCode opcode, uint32_t resultType, std::span<const uint32_t> operands);
  uint32_t ext(uint32_t inst, uint32_t resultType, std::initializer_list<uint32_t> operands);

  Backend& backend_;
  uint32_t handle_;
  const ir::Function& function_;
  ir::TypeResolver resolver_;
  bool isEntryPoint_ = false;
  ir::ShaderStage stage_{};
  const Backend::InterfaceVar* output_ = nullptr;
  std::vector<uint32_t> exprIDs_;  // per expression handle; 0 until emitted
  void setExprID(ir::ExpressionHandle h, uint32_t id) {
    if (h.Index() < exprIDs_.size()) exprIDs_[h.Index()] = id;
  }
  std::vector<uint32_t> paramIDs_;
  std::vector<uint32_t> localVarIDs_;
  // Function variables through which array and matrix values are indexed at run time.
  std::unordered_map<uint32_t, uint32_t> accessTemps_;
  std::vector<LoopContext> loopStack_;
  std::vector<uint32_t> breakStack_;
  std::unordered_map<uint32_t, uint32_t> callResultIDs_;
  std::unordered_map<uint32_t, uint32_t> deferredCallStores_;
  std::unordered_map<uint32_t, std::vector<DeferredComplexStore>> deferredComplexStores_;
  int depth_ = 0;
  std::deque<ir::TypeInner> inlineShapes_;
};

// Whether control cannot fall off the end of the block. In the switch sense a break
// does not count, since it leaves for the switch's own merge block.
bool blockEndsWithTerminator(const ir::Block& block, bool switchSense = false);

}  // namespace qelm::spirv
