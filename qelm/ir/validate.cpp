/*
 * Walks a module arena by arena and collects each finding in one list, so a bad handle or count is
 * recorded and the walk goes on. Per-function state sits in a context that is replaced for every
 * function, and the expression and statement visitors read it to look up handles and to judge
 * break, continue, return and kill. While visiting functions, the code also notes which globals
 * and callees each one names. The entry point pass runs afterwards and follows those notes through
 * the call graph to find binding clashes, so it depends on the function pass having finished. A
 * null module is the one case that yields an error value instead of a list.
 */
#include "qelm/ir/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/enum.h"
#include "base/text.h"

namespace qelm::ir {

namespace {

// Gives an enum's numeric value as unsigned, so that values matching no enumerator can still be
// range-checked and printed in a message.
unsigned Num(auto e) { return static_cast<unsigned>(base::ToUnderlying(e)); }

bool IsScalarWidth(uint8_t w) { return w == 1 || w == 2 || w == 4 || w == 8; }
// Compares the number behind the enum: 2, 3 and 4 pass, while 0, 1 or 5 fail even though the enum
// type can hold them.
bool IsVectorSize(VectorSize s) { return Num(s) >= 2 && Num(s) <= 4; }

bool IsPositionBuiltin(const std::optional<Binding>& binding) {
  if (!binding) return false;
  // The dereference is allowed only after the check for an absent binding. get_if then gives null
  // when the binding holds some other alternative, which counts as not being the position.
  const auto* b = std::get_if<BuiltinBinding>(&*binding);
  return b != nullptr && b->Builtin == BuiltinValue::Position;
}

// Holds the state of one validation run. It keeps a reference to the module, which must outlive
// it, and adds to one error list from every pass.
class Validator {
 public:
  explicit Validator(const Module& module) : module_(module) {}

  // The order matters in one place: validateFunctions sizes and fills uses_, and
  // validateEntryPoints reads it. The order of the passes also sets the order of the reported
  // problems.
  void ValidateModule() {
    validateTypes();
    validateConstants();
    validateGlobalVariables();
    validateFunctions();
    validateEntryPoints();
  }

  // Moves the list out, so it is meant to be called once, after ValidateModule.
  std::vector<ValidationError> TakeErrors() { return std::move(errors_); }

 private:
  // The globals a function names and the functions it calls, by index.
  struct Uses {
    std::vector<uint32_t> globals;
    std::vector<uint32_t> callees;
  };

  // The state of the function being checked.
  struct Context {
    const Function* function = nullptr;
    std::string functionName;
    // Counts the loops around the statement, continuing blocks included. Zero means that a
    // continue has no loop to act on.
    int64_t loopDepth = 0;
    // In the continuing block of the innermost loop: break and continue would leave it.
    bool inContinuing = false;
    // Continuing blocks around the statement, at any depth: return and kill would leave
    // every one of them.
    int64_t continuingDepth = 0;
    // Unlike switchesInContinuing, this count is not reset on entering a loop, so it only answers
    // whether a break has any switch around it.
    int64_t switchCaseDepth = 0;  // enclosing switch-case bodies
    int64_t switchesInContinuing = 0;  // switches between the statement and its continuing block
    Uses* uses = nullptr;  // where the function's globals and callees are noted
  };

  // For module-level problems: the function name stays empty, which makes ValidationError::Error
  // print the bare message.
  void addError(std::string message) {
    errors_.push_back(ValidationError{std::move(message), "", std::nullopt, -1});
  }
  void addErrorInFunction(std::string message) {
    errors_.push_back(ValidationError{std::move(message), context_.functionName, std::nullopt, -1});
  }
  void addErrorInExpression(ExpressionHandle h, std::string message) {
    errors_.push_back(ValidationError{std::move(message), context_.functionName, h, -1});
  }
  // The position is the index within the innermost block, so numbering starts again at 0 in each
  // nested block.
  void addErrorInStatement(int64_t position, std::string message) {
    errors_.push_back(
        ValidationError{std::move(message), context_.functionName, std::nullopt, position});
  }

  bool validType(TypeHandle h) const { return Contains(module_.Types, h); }
  // Looks in the arena of the function being checked, so context_.function must be set before this
  // is called.
  bool validExpr(ExpressionHandle h) const { return Contains(context_.function->Expressions, h); }

  // --- types -----------------------------------------------------------------------

  void validateTypes() {
    for (size_t i = 0; i < module_.Types.size(); ++i) {
      validateType(TypeHandle(static_cast<uint32_t>(i)), module_.Types[i]);
    }
  }

  void validateType(TypeHandle h, const Type& type) {
    std::visit(
        Overloaded{
            [&](std::monostate) { addError(fmt::format("type {} has nil inner type", h)); },
            [&](const ScalarType& t) {
              if (!IsScalarWidth(t.Width)) {
                addError(fmt::format("type {}: scalar width must be 1, 2, 4, or 8 bytes, got {}", h,
                                     unsigned{t.Width}));
              }
            },
            [&](const VectorType& t) {
              if (!IsVectorSize(t.Size)) {
                addError(
                    fmt::format("type {}: vector size must be 2, 3, or 4, got {}", h, Num(t.Size)));
              }
              if (!IsScalarWidth(t.Scalar.Width)) {
                addError(
                    fmt::format("type {}: vector scalar width must be 1, 2, 4, or 8 bytes, got {}",
                                h, unsigned{t.Scalar.Width}));
              }
            },
            [&](const MatrixType& t) {
              if (!IsVectorSize(t.Columns)) {
                addError(fmt::format("type {}: matrix columns must be 2, 3, or 4, got {}", h,
                                     Num(t.Columns)));
              }
              if (!IsVectorSize(t.Rows)) {
                addError(
                    fmt::format("type {}: matrix rows must be 2, 3, or 4, got {}", h, Num(t.Rows)));
              }
              if (t.Scalar.Kind != ScalarKind::Float) {
                addError(fmt::format("type {}: matrix scalar must be float, got {}", h,
                                     Num(t.Scalar.Kind)));
              }
            },
            [&](const ArrayType& t) {
              if (!validType(t.Base)) {
                addError(fmt::format("type {}: array base type {} does not exist", h, t.Base));
              }
              // A type's own handle is within the arena and passes the existence test above, so a
              // direct self-reference needs a test of its own.
              if (t.Base == h) {
                addError(fmt::format("type {}: array has circular reference to itself", h));
              }
            },
            [&](const StructType& t) {
              std::set<std::string> names;
              for (size_t i = 0; i < t.Members.size(); ++i) {
                const StructMember& m = t.Members[i];
                if (m.Name.empty()) {
                  addError(fmt::format("type {}: struct member {} has empty name", h, i));
                }
                // Empty names go into the set as well. Two unnamed members therefore give three
                // errors: an empty name for each, and a duplicate name for the second.
                if (!names.insert(m.Name).second) {
                  addError(fmt::format("type {}: duplicate struct member name {}", h,
                                       base::Quote(m.Name)));
                }
                if (!validType(m.Type)) {
                  addError(fmt::format("type {}: struct member {} type {} does not exist", h,
                                       base::Quote(m.Name), m.Type));
                }
                if (m.Type == h) {
                  addError(fmt::format("type {}: struct member {} has circular reference", h,
                                       base::Quote(m.Name)));
                }
              }
            },
            [&](const PointerType& t) {
              if (!validType(t.Base)) {
                addError(fmt::format("type {}: pointer base type {} does not exist", h, t.Base));
              }
            },
            [&](const ImageType& t) {
              const bool numeric = t.SampledKind == ScalarKind::Float ||
                                   t.SampledKind == ScalarKind::Sint ||
                                   t.SampledKind == ScalarKind::Uint;
              // The Sampled class accepts float, signed and unsigned kinds, and every other class
              // accepts float only. A Sint kind thus passes with Sampled and fails with any other
              // class, while a kind outside the three fails everywhere.
              if (!numeric || (t.Class != ImageClass::Sampled && t.SampledKind != ScalarKind::Float)) {
                addError(fmt::format("type {}: image sampled kind {} is invalid for image class {}",
                                     h, Num(t.SampledKind), Num(t.Class)));
              }
            },
            [](const auto&) {},
        },
        type.Inner);
  }

  // --- constants and globals -------------------------------------------------------

  void validateConstants() {
    for (size_t i = 0; i < module_.Constants.size(); ++i) {
      const Constant& c = module_.Constants[i];
      if (!validType(c.Type)) {
        addError(fmt::format("constant {} ({}): type {} does not exist", i, c.Name, c.Type));
      }
    }
  }

  void validateGlobalVariables() {
    std::set<std::string> names;
    for (size_t i = 0; i < module_.GlobalVariables.size(); ++i) {
      const GlobalVariable& g = module_.GlobalVariables[i];
      // Unnamed globals are skipped, so any number of them may coexist; only a repeated non-empty
      // name is an error.
      if (!g.Name.empty() && !names.insert(g.Name).second) {
        addError(fmt::format("duplicate global variable name {}", base::Quote(g.Name)));
      }
      if (!validType(g.Type)) {
        addError(fmt::format("global variable {} ({}): type {} does not exist", i, g.Name, g.Type));
      }
      // A global's initial value is a handle into the module's constants, whereas a local
      // variable's is an expression of its own function.
      if (g.Init && !Contains(module_.Constants, *g.Init)) {
        addError(fmt::format("global variable {}: init constant {} does not exist",
                             base::Quote(g.Name), *g.Init));
      }
    }
  }

  // --- functions -------------------------------------------------------------------

  void validateFunctions() {
    std::set<std::string> names;
    // Sized once before the loop, with one entry per function. The loop keeps pointers to elements
    // in context_.uses, so the vector must not be resized while functions are being visited.
    uses_.assign(module_.Functions.size(), {});
    for (size_t i = 0; i < module_.Functions.size(); ++i) {
      const Function& f = module_.Functions[i];
      if (!f.Name.empty() && !names.insert(f.Name).second) {
        addError(fmt::format("duplicate function name {}", base::Quote(f.Name)));
      }
      // Building a fresh context puts all loop, switch and continuing counters back to zero, so
      // nothing carries over from the previous function.
      context_ = Context{&f, f.Name};
      context_.uses = &uses_[i];
      validateFunction(f);
    }
    // Drops the pointers to the last function and its uses. The entry point checks that follow
    // report through addError, which does not read the context.
    context_ = Context{};
  }

  void validateFunction(const Function& f) {
    for (size_t i = 0; i < f.Arguments.size(); ++i) {
      const FunctionArgument& a = f.Arguments[i];
      if (!validType(a.Type)) {
        addErrorInFunction(
            fmt::format("argument {} ({}): type {} does not exist", i, a.Name, a.Type));
      }
    }
    if (f.Result && !validType(f.Result->Type)) {
      addErrorInFunction(fmt::format("result type {} does not exist", f.Result->Type));
    }
    for (size_t i = 0; i < f.LocalVars.size(); ++i) {
      const LocalVariable& v = f.LocalVars[i];
      if (!validType(v.Type)) {
        addErrorInFunction(
            fmt::format("local variable {} ({}): type {} does not exist", i, v.Name, v.Type));
      }
      // The function's expressions have not been visited yet at this point; only the existence of
      // the handle is tested, which needs nothing but the arena's size.
      if (v.Init && !validExpr(*v.Init)) {
        addErrorInFunction(fmt::format("local variable {}: init expression {} does not exist",
                                       base::Quote(v.Name), *v.Init));
      }
    }
    // Goes through the whole expression arena, not just what the body refers to. A global named by
    // an expression therefore counts as used by the function even if no statement mentions that
    // expression.
    for (size_t i = 0; i < f.Expressions.size(); ++i) {
      validateExpression(ExpressionHandle(static_cast<uint32_t>(i)), f.Expressions[i]);
    }
    validateBlock(f.Body);
  }

  // --- expressions -----------------------------------------------------------------

  void validateExpression(ExpressionHandle h, const Expression& expr) {
    // what names the operand: "base " gives "base expression 7 does not exist".
    auto operand = [&](std::string_view what, ExpressionHandle op) {
      if (!validExpr(op)) {
        addErrorInExpression(h, fmt::format("{}expression {} does not exist", what, op));
      }
    };
    auto optionalOperand = [&](std::string_view what, const std::optional<ExpressionHandle>& op) {
      if (op) operand(what, *op);
    };
    const Function& f = *context_.function;

    std::visit(
        Overloaded{
            [&](std::monostate) { addErrorInExpression(h, "expression has nil kind"); },
            [](const Literal&) {},
            [](const ExprAtomicResult&) {},
            [&](const ExprConstant& e) {
              if (!Contains(module_.Constants, e.Constant)) {
                addErrorInExpression(h, fmt::format("constant {} does not exist", e.Constant));
              }
            },
            [&](const ExprZeroValue& e) {
              if (!validType(e.Type)) {
                addErrorInExpression(h, fmt::format("type {} does not exist", e.Type));
              }
            },
            [&](const ExprCompose& e) {
              if (!validType(e.Type)) {
                addErrorInExpression(h, fmt::format("type {} does not exist", e.Type));
              }
              for (size_t i = 0; i < e.Components.size(); ++i) {
                if (!validExpr(e.Components[i])) {
                  addErrorInExpression(h, fmt::format("component {}: expression {} does not exist",
                                                      i, e.Components[i]));
                }
              }
            },
            [&](const ExprAccess& e) {
              operand("base ", e.Base);
              operand("index ", e.Index);
            },
            [&](const ExprAccessIndex& e) { operand("base ", e.Base); },
            [&](const ExprSplat& e) {
              if (!IsVectorSize(e.Size)) {
                addErrorInExpression(
                    h, fmt::format("splat size must be 2, 3, or 4, got {}", Num(e.Size)));
              }
              operand("value ", e.Value);
            },
            [&](const ExprSwizzle& e) {
              if (!IsVectorSize(e.Size)) {
                addErrorInExpression(
                    h, fmt::format("swizzle size must be 2, 3, or 4, got {}", Num(e.Size)));
              }
              operand("vector ", e.Vector);
              // Only the components the result uses are checked: with Size 2, entries from index 2
              // on are ignored. Taking the smaller of the two counts keeps the loop inside the
              // pattern when Size itself is invalid, for example 9, which has already been
              // reported above.
              const size_t used = std::min<size_t>(Num(e.Size), e.Pattern.size());
              for (size_t i = 0; i < used; ++i) {
                // Components are numbered 0 to 3. They are not compared with the size of the
                // source vector, since operand types are not resolved here.
                if (Num(e.Pattern[i]) > 3) {
                  addErrorInExpression(
                      h, fmt::format("pattern[{}] invalid component {}", i, Num(e.Pattern[i])));
                }
              }
            },
            [&](const ExprFunctionArgument& e) {
              // Arguments and local variables are named by plain index into the function's lists,
              // so the valid range is 0 up to one less than the count, and no index is valid when
              // the list is empty.
              if (e.Index >= f.Arguments.size()) {
                addErrorInExpression(
                    h, fmt::format("argument index {} out of range (function has {} args)", e.Index,
                                   f.Arguments.size()));
              }
            },
            [&](const ExprGlobalVariable& e) {
              if (!Contains(module_.GlobalVariables, e.Variable)) {
                addErrorInExpression(h,
                                     fmt::format("global variable {} does not exist", e.Variable));
              } else if (context_.uses != nullptr) {
                // Recorded only once the handle is known to exist, because checkResourceBindings
                // later uses the index on the globals arena without testing it again.
                context_.uses->globals.push_back(e.Variable.Index());
              }
            },
            [&](const ExprLocalVariable& e) {
              if (e.Variable >= f.LocalVars.size()) {
                addErrorInExpression(
                    h, fmt::format("local variable index {} out of range (function has {} vars)",
                                   e.Variable, f.LocalVars.size()));
              }
            },
            [&](const ExprLoad& e) { operand("pointer ", e.Pointer); },
            [&](const ExprImageSample& e) {
              operand("image ", e.Image);
              operand("sampler ", e.Sampler);
              operand("coordinate ", e.Coordinate);
              optionalOperand("array index ", e.ArrayIndex);
              optionalOperand("offset ", e.Offset);
              optionalOperand("depth ref ", e.DepthRef);
            },
            [&](const ExprImageLoad& e) {
              operand("image ", e.Image);
              operand("coordinate ", e.Coordinate);
              optionalOperand("array index ", e.ArrayIndex);
              optionalOperand("sample ", e.Sample);
              optionalOperand("level ", e.Level);
            },
            [&](const ExprImageQuery& e) { operand("image ", e.Image); },
            [&](const ExprUnary& e) { operand("operand ", e.Expr); },
            [&](const ExprBinary& e) {
              operand("left ", e.Left);
              operand("right ", e.Right);
            },
            [&](const ExprSelect& e) {
              operand("condition ", e.Condition);
              operand("accept ", e.Accept);
              operand("reject ", e.Reject);
            },
            [&](const ExprDerivative& e) { operand("", e.Expr); },
            [&](const ExprRelational& e) { operand("argument ", e.Argument); },
            [&](const ExprMath& e) {
              operand("arg ", e.Arg);
              optionalOperand("arg1 ", e.Arg1);
              optionalOperand("arg2 ", e.Arg2);
              optionalOperand("arg3 ", e.Arg3);
            },
            [&](const ExprAs& e) { operand("", e.Expr); },
            [&](const ExprCallResult& e) {
              if (!Contains(module_.Functions, e.Function)) {
                addErrorInExpression(h, fmt::format("function {} does not exist", e.Function));
              }
            },
            [&](const ExprArrayLength& e) { operand("array ", e.Array); },
        },
        expr.Kind);
  }

  // --- statements ------------------------------------------------------------------

  void validateBlock(const Block& block) {
    for (size_t i = 0; i < block.size(); ++i) {
      validateStatement(block[i], static_cast<int64_t>(i));
    }
  }

  // Checks one statement and walks into the blocks it contains. Branches that enter a nested block
  // change the counters in context_ and must put them back before returning, since the statements
  // that follow share the same context.
  void validateStatement(const Statement& stmt, int64_t pos) {
    auto operand = [&](std::string_view what, ExpressionHandle op) {
      if (!validExpr(op)) {
        addErrorInStatement(pos, fmt::format("{}expression {} does not exist", what, op));
      }
    };
    auto optionalOperand = [&](std::string_view what, const std::optional<ExpressionHandle>& op) {
      if (op) operand(what, *op);
    };
    const size_t count = context_.function->Expressions.size();

    std::visit(
        Overloaded{
            [&](std::monostate) { addErrorInStatement(pos, "statement has nil kind"); },
            [&](const StmtEmit& s) {
              // The range is half open: End is one past the last expression. With 5 expressions, 3
              // to 5 passes, because End may equal the count. 5 to 5 gives two errors, a start out
              // of range and a start not below the end.
              const uint32_t start = s.Range.Start.Index();
              const uint32_t end = s.Range.End.Index();
              if (start >= count) {
                addErrorInStatement(pos, fmt::format("emit range start {} out of range", start));
              }
              if (end > count) {
                addErrorInStatement(pos, fmt::format("emit range end {} out of range", end));
              }
              if (start >= end) {
                addErrorInStatement(pos, fmt::format("emit range start {} >= end {}", start, end));
              }
            },
            [&](const StmtBlock& s) { validateBlock(s.Block); },
            [&](const StmtIf& s) {
              operand("condition ", s.Condition);
              validateBlock(s.Accept);
              validateBlock(s.Reject);
            },
            [&](const StmtSwitch& s) {
              operand("selector ", s.Selector);
              // One default case is required. A switch with no cases at all is therefore reported
              // as missing its default.
              bool seenDefault = false;
              for (const SwitchCase& c : s.Cases) {
                if (std::holds_alternative<SwitchValueDefault>(c.Value)) {
                  if (seenDefault) addErrorInStatement(pos, "switch has multiple default cases");
                  seenDefault = true;
                }
                // Both counters rise for the case body only. They differ when a loop lies inside
                // the case: its continuing block starts switchesInContinuing again from 0 but
                // leaves switchCaseDepth alone.
                ++context_.switchCaseDepth;
                ++context_.switchesInContinuing;
                validateBlock(c.Body);
                --context_.switchesInContinuing;
                --context_.switchCaseDepth;
              }
              if (!seenDefault) addErrorInStatement(pos, "switch missing default case");
            },
            [&](const StmtLoop& s) {
              // A loop inside a continuing block is a loop of its own: its break and
              // continue stay inside the continuing block.
              ++context_.loopDepth;
              // The loop's body is not part of its own continuing block, nor does a break in it
              // leave an outer one, so the flag is cleared and the old value kept. continuingDepth
              // is left as it is, so a return in the body is still refused when an outer
              // continuing block surrounds the loop.
              const bool wasInContinuing = std::exchange(context_.inContinuing, false);
              validateBlock(s.Body);
              context_.inContinuing = true;
              ++context_.continuingDepth;
              // Switches outside this continuing block must not excuse a break inside it. For a
              // loop within a switch case the count is 1 here; it becomes 0 for the continuing
              // block, so a bare break there is reported, and then returns to 1 for the rest of
              // the case.
              const int64_t switchesAround = std::exchange(context_.switchesInContinuing, 0);
              validateBlock(s.Continuing);
              context_.switchesInContinuing = switchesAround;
              --context_.continuingDepth;
              context_.inContinuing = wasInContinuing;
              --context_.loopDepth;
              optionalOperand("break-if ", s.BreakIf);
            },
            [&](const StmtBreak&) {
              // A break needs either a loop or a switch around it, so a break in a switch case
              // outside any loop passes.
              if (context_.loopDepth == 0 && context_.switchCaseDepth == 0) {
                addErrorInStatement(pos, "break outside of loop");
              }
              // A break of a switch inside the continuing block stays inside it.
              if (context_.inContinuing && context_.switchesInContinuing == 0) {
                addErrorInStatement(pos, "break in continuing block");
              }
            },
            [&](const StmtContinue&) {
              if (context_.loopDepth == 0) addErrorInStatement(pos, "continue outside of loop");
              // No allowance is made for switches here, because continue acts on the loop even
              // from within a switch case. The two errors cannot occur together: inContinuing is
              // set only while loopDepth is at least 1.
              if (context_.inContinuing) addErrorInStatement(pos, "continue in continuing block");
            },
            [&](const StmtReturn& s) {
              // Uses the depth instead of inContinuing, since a return leaves every enclosing
              // block. In a loop body nested in a continuing block, inContinuing is false but the
              // depth is 1, and the return is an error.
              if (context_.continuingDepth > 0) addErrorInStatement(pos, "return in continuing block");
              optionalOperand("return value ", s.Value);
            },
            [&](const StmtKill&) {
              if (context_.continuingDepth > 0) addErrorInStatement(pos, "kill in continuing block");
            },
            [](const StmtBarrier&) {},
            [&](const StmtStore& s) {
              operand("pointer ", s.Pointer);
              operand("value ", s.Value);
            },
            [&](const StmtImageStore& s) {
              operand("image ", s.Image);
              operand("coordinate ", s.Coordinate);
              optionalOperand("array index ", s.ArrayIndex);
              operand("value ", s.Value);
            },
            [&](const StmtAtomic& s) {
              operand("pointer ", s.Pointer);
              operand("value ", s.Value);
              // The compare operand belongs to the exchange form alone, and it is optional even
              // there.
              if (const auto* x = std::get_if<AtomicExchange>(&s.Fun)) {
                optionalOperand("compare ", x->Compare);
              }
              optionalOperand("result ", s.Result);
            },
            [&](const StmtWorkGroupUniformLoad& s) {
              operand("pointer ", s.Pointer);
              operand("result ", s.Result);
            },
            [&](const StmtCall& s) {
              if (!Contains(module_.Functions, s.Function)) {
                addErrorInStatement(pos, fmt::format("function {} does not exist", s.Function));
              } else if (const EntryPoint* ep = entryPointOf(s.Function)) {
                addErrorInStatement(pos, fmt::format("call of entry point {}: an entry point cannot be called",
                                                     base::Quote(ep->Name)));
              } else if (context_.uses != nullptr) {
                context_.uses->callees.push_back(s.Function.Index());
              }
              for (size_t i = 0; i < s.Arguments.size(); ++i) {
                if (!validExpr(s.Arguments[i])) {
                  addErrorInStatement(pos, fmt::format("argument {} expression {} does not exist",
                                                       i, s.Arguments[i]));
                }
              }
              optionalOperand("result ", s.Result);
            },
            [&](const StmtRayQuery& s) { operand("query ", s.Query); },
        },
        stmt.Kind);
  }

  // --- entry points ----------------------------------------------------------------

  const EntryPoint* entryPointOf(FunctionHandle f) const {
    for (const EntryPoint& ep : module_.EntryPoints) {
      if (ep.Function == f) return &ep;
    }
    return nullptr;
  }

  // Accepts the position either as the binding of the result itself or on a direct member of a
  // result struct; structs nested inside members are not searched. A result type that does not
  // exist gives false, so the vertex check then adds its own error to the one from
  // validateFunction.
  bool hasPositionBuiltin(const FunctionResult& result) const {
    if (IsPositionBuiltin(result.Binding)) return true;
    const Type* t = At(module_.Types, result.Type);
    if (t == nullptr) return false;
    const auto* s = std::get_if<StructType>(&t->Inner);
    if (s == nullptr) return false;
    for (const StructMember& m : s->Members) {
      if (IsPositionBuiltin(m.Binding)) return true;
    }
    return false;
  }

  void validateEntryPoints() {
    std::set<std::string> names;
    for (size_t i = 0; i < module_.EntryPoints.size(); ++i) {
      const EntryPoint& ep = module_.EntryPoints[i];
      if (ep.Name.empty()) addError(fmt::format("entry point {} has empty name", i));
      // As with struct members, empty names are put into the set, so a second unnamed entry point
      // is reported both as empty and as a duplicate.
      if (!names.insert(ep.Name).second) {
        addError(fmt::format("duplicate entry point name {}", base::Quote(ep.Name)));
      }
      const Function* f = At(module_.Functions, ep.Function);
      if (f == nullptr) {
        addError(fmt::format("entry point {}: function {} does not exist", base::Quote(ep.Name),
                             ep.Function));
        // The stage checks read the function and checkResourceBindings indexes uses_ by its
        // handle, so neither may run for a function that does not exist.
        continue;
      }
      switch (ep.Stage) {
        case ShaderStage::Vertex:
          if (!f->Result) {
            addError(fmt::format("entry point {} (@vertex): must have a return value",
                                 base::Quote(ep.Name)));
          } else if (!hasPositionBuiltin(*f->Result)) {
            addError(fmt::format("entry point {} (@vertex): must return @builtin(position)",
                                 base::Quote(ep.Name)));
          }
          break;
        case ShaderStage::Compute:
          // A zero in any one dimension is enough: 8, 8, 0 is an error, while 1, 1, 1 passes.
          if (ep.Workgroup[0] == 0 || ep.Workgroup[1] == 0 || ep.Workgroup[2] == 0) {
            addError(fmt::format("entry point {} (@compute): workgroup size must be non-zero",
                                 base::Quote(ep.Name)));
          }
          break;
        default:
          break;
      }
      checkResourceBindings(ep.Function);
    }
  }

  // Two resources on one @group/@binding are an error only where one entry point uses
  // both: stages commonly give their own variables the same slot. Each offending
  // variable is reported once.
  void checkResourceBindings(FunctionHandle entry) {
    std::vector<bool> seenFunction(module_.Functions.size());
    std::set<uint32_t> globals;
    std::vector<uint32_t> pending{entry.Index()};
    seenFunction[entry.Index()] = true;
    while (!pending.empty()) {
      // The reference points into uses_, not into pending, so it stays valid through the pop and
      // the pushes below.
      const Uses& u = uses_[pending.back()];
      pending.pop_back();
      globals.insert(u.globals.begin(), u.globals.end());
      for (uint32_t callee : u.callees) {
        if (!seenFunction[callee]) {
          // Marked when pushed, not when popped, so each function is queued at most once and the
          // walk ends even if the calls form a cycle.
          seenFunction[callee] = true;
          pending.push_back(callee);
        }
      }
    }
    std::set<std::pair<uint32_t, uint32_t>> bindings;
    // The set runs in ascending index order, so the lowest index claims the slot and later ones
    // are the offenders. If globals 2, 5 and 7 all sit at group 0, binding 1, then 5 and 7 are
    // reported and 2 is not.
    for (uint32_t i : globals) {
      const GlobalVariable& g = module_.GlobalVariables[i];
      if (!g.Binding || bindings.emplace(g.Binding->Group, g.Binding->Binding).second) continue;
      // Shared across entry points. If two entry points both use globals 2 and 5 on one slot, the
      // second finds 5 already in the set and adds no further error.
      if (!reportedBindings_.insert(i).second) continue;
      addError(fmt::format("global variable {}: duplicate binding @group({}) @binding({})",
                           base::Quote(g.Name), g.Binding->Group, g.Binding->Binding));
    }
  }

  const Module& module_;
  std::vector<ValidationError> errors_;
  Context context_;
  std::vector<Uses> uses_;               // by function index
  std::set<uint32_t> reportedBindings_;  // globals already reported as duplicates
};

}  // namespace

// Picks the most specific place known: the expression comes before the statement, and without a
// function name neither is printed. Statement 0 is a real position, so only negative values mean
// that there is none.
std::string ValidationError::Error() const {
  if (Function.empty()) return Message;
  if (Expression)
    return fmt::format("in function {}, expression {}: {}", Function, *Expression, Message);
  if (Statement < 0) return fmt::format("in function {}: {}", Function, Message);
  return fmt::format("in function {}, statement {}: {}", Function, Statement, Message);
}

// The node keeps its own copy of this record, so the error does not depend on the list it came
// from.
base::Error ValidationError::AsError() const { return base::MakeError<ValidationErrorNode>(*this); }

// The validator lives only for this call. Problems in the module come back as a successful result
// holding a list, so a caller must check both for failure and for a non-empty list.
base::Result<std::vector<ValidationError>> Validate(const Module* module) {
  if (module == nullptr) return base::NewError("module is nil");
  Validator v(*module);
  v.ValidateModule();
  return v.TakeErrors();
}

}  // namespace qelm::ir
