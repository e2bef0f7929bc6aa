// Function frames (parameters, locals, entry-point inputs, local initialisers and their
// deferral) and statements with SPIR-V's structured control flow.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <unordered_set>

#include "qelm/spirv/emitter.h"

namespace qelm::spirv {

namespace {

// A fingerprint of a block's statements and the handles they name: the front end
// repeats one case clause's body for each of its selectors, and equal fingerprints
// let those cases share one block.
void fingerprint(const ir::Block& block, std::vector<uint64_t>& out, int depth) {
  // The two largest 64-bit values serve as markers: kEnd closes a block and kEnd - 1 stands for an
  // absent optional handle. Handle indices have to stay below both, or a real handle could read as
  // a marker.
  constexpr uint64_t kEnd = ~uint64_t{0};
  // Past the nesting limit the recursion stops and the block's address stands in for its contents.
  // Two separate blocks that deep then compare as different even if their statements match, which
  // costs a shared label but not correctness.
  if (depth > kMaxNesting) {
    out.push_back(reinterpret_cast<uintptr_t>(&block));
    return;
  }
  auto h = [&](ir::ExpressionHandle e) { out.push_back(e.Index()); };
  auto oh = [&](const std::optional<ir::ExpressionHandle>& e) { out.push_back(e ? e->Index() : kEnd - 1); };
  for (const ir::Statement& s : block) {
    // The variant index goes first, so statements of different kinds differ even when their
    // handles agree. Kinds that reach the empty catch-all below, such as break and continue,
    // contribute this one word and nothing else.
    out.push_back(s.Kind.index());
    std::visit(Overloaded{
                   [&](const ir::StmtEmit& e) {
                     // Handles are compared, not the expressions behind them. Two bodies that
                     // compute the same thing through different expression ranges therefore count
                     // as different.
                     h(e.Range.Start);
                     h(e.Range.End);
                   },
                   [&](const ir::StmtBlock& b) { fingerprint(b.Block, out, depth + 1); },
                   [&](const ir::StmtIf& i) {
                     h(i.Condition);
                     // Each nested block ends with kEnd, which keeps the two branches apart: with
                     // statements A, an if with A in accept gives A, kEnd, kEnd, while A in reject
                     // gives kEnd, A, kEnd.
                     fingerprint(i.Accept, out, depth + 1);
                     fingerprint(i.Reject, out, depth + 1);
                   },
                   [&](const ir::StmtSwitch& sw) {
                     h(sw.Selector);
                     for (const ir::SwitchCase& c : sw.Cases) {
                       // The alternative's index precedes the value, so a signed 5 and an unsigned
                       // 5 stay distinct, and a default, which has no value, is still recorded.
                       out.push_back(c.Value.index());
                       std::visit(Overloaded{[&](const ir::SwitchValueI32& v) { out.push_back(static_cast<uint32_t>(v.Value)); },
                                             [&](const ir::SwitchValueU32& v) { out.push_back(v.Value); },
                                             [](const ir::SwitchValueDefault&) {}},
                                  c.Value);
                       out.push_back(c.FallThrough);
                       fingerprint(c.Body, out, depth + 1);
                     }
                   },
                   [&](const ir::StmtLoop& l) {
                     fingerprint(l.Body, out, depth + 1);
                     fingerprint(l.Continuing, out, depth + 1);
                     oh(l.BreakIf);
                   },
                   [&](const ir::StmtReturn& r) { oh(r.Value); },
                   [&](const ir::StmtBarrier& b) { out.push_back(static_cast<uint32_t>(b.Flags)); },
                   [&](const ir::StmtStore& st) {
                     h(st.Pointer);
                     h(st.Value);
                   },
                   [&](const ir::StmtImageStore& st) {
                     h(st.Image);
                     h(st.Coordinate);
                     oh(st.ArrayIndex);
                     h(st.Value);
                   },
                   [&](const ir::StmtAtomic& a) {
                     h(a.Pointer);
                     out.push_back(a.Fun.index());
                     // A plain exchange and a compare-exchange share one alternative of Fun and
                     // differ in whether Compare is set, so its presence and handle need a word of
                     // their own.
                     if (const auto* x = std::get_if<ir::AtomicExchange>(&a.Fun)) oh(x->Compare);
                     h(a.Value);
                     oh(a.Result);
                   },
                   [&](const ir::StmtWorkGroupUniformLoad& w) {
                     h(w.Pointer);
                     h(w.Result);
                   },
                   [&](const ir::StmtCall& c) {
                     out.push_back(c.Function.Index());
                     for (ir::ExpressionHandle a : c.Arguments) h(a);
                     oh(c.Result);
                   },
                   [&](const ir::StmtRayQuery& q) { h(q.Query); },
                   [](const auto&) {},
               },
               s.Kind);
  }
  out.push_back(kEnd);
}

bool sameBlock(const ir::Block& a, const ir::Block& b) {
  // The same object needs no fingerprint. Otherwise both blocks are flattened in full and compared
  // word by word; there is no hashing, so a collision cannot join two different blocks.
  if (&a == &b) return true;
  std::vector<uint64_t> fa, fb;
  fingerprint(a, fa, 0);
  fingerprint(b, fb, 0);
  return fa == fb;
}

}  // namespace

// The flag passes straight through to the IR predicate. Callers here leave it at its default when
// asking whether the current SPIR-V block still needs a branch; emitSwitch also passes true when
// asking whether its merge block can be reached.
bool blockEndsWithTerminator(const ir::Block& block, bool switchSense) { return ir::BlockTerminates(block, switchSense); }

// Appends the direct operands of one expression, not the operands of those operands, and does not
// clear the output first. initialiseLocals walks whole expression trees with it, so an operand
// left out here would hide a call result or a local variable from the deferral logic. Kinds caught
// by the last handler add nothing.
void ExpressionOperands(const ir::ExpressionKind& kind, std::vector<ir::ExpressionHandle>& out) {
  auto opt = [&](const std::optional<ir::ExpressionHandle>& h) {
    if (h) out.push_back(*h);
  };
  std::visit(Overloaded{
                 [&](const ir::ExprCompose& e) { out.insert(out.end(), e.Components.begin(), e.Components.end()); },
                 [&](const ir::ExprAccess& e) {
                   out.push_back(e.Base);
                   out.push_back(e.Index);
                 },
                 [&](const ir::ExprAccessIndex& e) { out.push_back(e.Base); },
                 [&](const ir::ExprSplat& e) { out.push_back(e.Value); },
                 [&](const ir::ExprSwizzle& e) { out.push_back(e.Vector); },
                 [&](const ir::ExprLoad& e) { out.push_back(e.Pointer); },
                 [&](const ir::ExprImageSample& e) {
                   out.push_back(e.Image);
                   out.push_back(e.Sampler);
                   out.push_back(e.Coordinate);
                   opt(e.ArrayIndex);
                   opt(e.Offset);
                   opt(e.DepthRef);
                   // The sampling level can carry handles of its own: one for an exact level or a
                   // bias, two for a gradient. The other level kinds add none.
                   std::visit(Overloaded{[&](const ir::SampleLevelExact& l) { out.push_back(l.Level); },
                                         [&](const ir::SampleLevelBias& l) { out.push_back(l.Bias); },
                                         [&](const ir::SampleLevelGradient& l) {
                                           out.push_back(l.X);
                                           out.push_back(l.Y);
                                         },
                                         [](const auto&) {}},
                              e.Level);
                 },
                 [&](const ir::ExprImageLoad& e) {
                   out.push_back(e.Image);
                   out.push_back(e.Coordinate);
                   opt(e.ArrayIndex);
                   opt(e.Sample);
                   opt(e.Level);
                 },
                 [&](const ir::ExprImageQuery& e) {
                   out.push_back(e.Image);
                   if (const auto* s = std::get_if<ir::ImageQuerySize>(&e.Query)) opt(s->Level);
                 },
                 [&](const ir::ExprUnary& e) { out.push_back(e.Expr); },
                 [&](const ir::ExprBinary& e) {
                   out.push_back(e.Left);
                   out.push_back(e.Right);
                 },
                 [&](const ir::ExprSelect& e) {
                   out.push_back(e.Condition);
                   out.push_back(e.Accept);
                   out.push_back(e.Reject);
                 },
                 [&](const ir::ExprDerivative& e) { out.push_back(e.Expr); },
                 [&](const ir::ExprRelational& e) { out.push_back(e.Argument); },
                 [&](const ir::ExprMath& e) {
                   out.push_back(e.Arg);
                   opt(e.Arg1);
                   opt(e.Arg2);
                   opt(e.Arg3);
                 },
                 [&](const ir::ExprAs& e) { out.push_back(e.Expr); },
                 [&](const ir::ExprArrayLength& e) { out.push_back(e.Array); },
                 [](const auto&) {},
             },
             kind);
}

ExpressionEmitter::ExpressionEmitter(Backend& backend, uint32_t handle, const ir::Function& function)
    : backend_(backend), handle_(handle), function_(function), resolver_(*backend.module_, function) {
  // One slot per expression, indexed by handle. Zero is not a valid SPIR-V id, so it can mark a
  // slot that has no id yet.
  exprIDs_.assign(function.Expressions.size(), 0);
}

const ir::Expression* ExpressionEmitter::expr(ir::ExpressionHandle h) const {
  return ir::At(function_.Expressions, h);
}

// OpBranch ends the current basic block. The caller has to open another label before it appends
// anything more to the function body.
void ExpressionEmitter::branch(uint32_t label) {
  InstructionBuilder& ib = b().NewIB();
  ib.AddWord(label);
  b().AppendFunction(ib.Build(OpBranch));
}

uint32_t ExpressionEmitter::opSpan(OpCode opcode, uint32_t resultType, std::span<const uint32_t> operands) {
  InstructionBuilder& ib = b().NewIB();
  const uint32_t id = b().AllocID();
  // Instructions with a result put the result type first, then the result id, then their operands.
  // The id allocated here is what later instructions refer to.
  ib.AddWord(resultType).AddWord(id).AddWords(operands);
  b().AppendFunction(ib.Build(opcode));
  return id;
}

uint32_t ExpressionEmitter::op(OpCode opcode, uint32_t resultType, std::initializer_list<uint32_t> operands) {
  return opSpan(opcode, resultType, std::span<const uint32_t>(operands.begin(), operands.size()));
}

uint32_t ExpressionEmitter::ext(uint32_t inst, uint32_t resultType, std::initializer_list<uint32_t> operands) {
  // The extended instruction number is interpreted relative to the imported GLSL set, whose id the
  // backend holds.
  return b().AddExtInst(resultType, backend_.glslExtID_, inst,
                        std::span<const uint32_t>(operands.begin(), operands.size()));
}

// ---------------------------------------------------------------------------------
// Frame

base::Status ExpressionEmitter::EmitFunction() {
  for (const ir::EntryPoint& ep : module().EntryPoints) {
    if (ep.Function.Index() == handle_) {
      isEntryPoint_ = true;
      stage_ = ep.Stage;
      break;
    }
  }
  // For an ordinary function these slots receive parameter values. For an entry point they stay
  // zero until declareLocals replaces them with ids of variables, so code that reads an argument
  // has to know which case it is in.
  paramIDs_.assign(function_.Arguments.size(), 0);
  uint32_t ret = 0;
  std::vector<uint32_t> params;
  if (isEntryPoint_ || !function_.Result) {
    ret = backend_.getVoidType();
  } else {
    auto r = backend_.emitType(function_.Result->Type);
    if (!r) return r.error();
    ret = *r;
  }
  if (!isEntryPoint_) {
    for (const ir::FunctionArgument& a : function_.Arguments) {
      auto t = backend_.emitType(a.Type);
      if (!t) return t.error();
      params.push_back(*t);
    }
  }
  const uint32_t funcType = backend_.getFuncType(ret, params);
  const uint32_t funcID = backend_.functionID(handle_);
  InstructionBuilder& ib = b().NewIB();
  ib.AddWord(ret).AddWord(funcID).AddWord(FunctionControlNone).AddWord(funcType);
  b().AppendFunction(ib.Build(OpFunction));
  // For an entry point params is empty, so this loop emits nothing. For other functions
  // OpFunctionParameter has to follow OpFunction directly, in argument order and ahead of the
  // first label.
  for (size_t i = 0; i < params.size(); ++i) {
    paramIDs_[i] = b().AddFunctionParameter(params[i]);
    if (backend_.options_.Debug && !function_.Arguments[i].Name.empty()) {
      b().AddName(paramIDs_[i], function_.Arguments[i].Name);
    }
  }
  b().AddLabel();
  if (isEntryPoint_) {
    if (auto it = backend_.entryOutputVars_.find(handle_); it != backend_.entryOutputVars_.end()) {
      // This keeps a pointer into the backend's map instead of a copy, so the entry must stay in
      // place while the body is emitted. If it remains null, emitReturn has no output to store to.
      output_ = &it->second;
    }
  }
  // SPIR-V requires the variables of a function to open its first block. Both calls that declare
  // variables therefore come before the first store; a variable requested later, while the body is
  // being emitted, would be invalid.
  if (auto st = declareLocals(); !st) return st;
  if (auto st = allocateAccessTemporaries(); !st) return st;
  if (isEntryPoint_) {
    if (auto it = backend_.pointSizeVars_.find(handle_); it != backend_.pointSizeVars_.end()) {
      const ir::ScalarType f32{ir::ScalarKind::Float, 4};
      // Constants are passed as raw bits, so 1.0f becomes the word 0x3F800000. The store precedes
      // the body and thus holds on every path that returns.
      b().AddStore(it->second, backend_.emitScalarConstant(f32, std::bit_cast<uint32_t>(1.0f)));
    }
  }
  // Inputs and workgroup memory are prepared before the local initialisers, because an initialiser
  // may read either of them.
  if (auto st = assembleStructInputs(); !st) return st;
  if (isEntryPoint_ && stage_ == ir::ShaderStage::Compute) zeroWorkgroupMemory();
  if (auto st = initialiseLocals(); !st) return st;
  if (auto st = emitBlock(function_.Body); !st) return st;
  // A body that can run off its end still needs a terminator. That is fine for a function without
  // a result, which returns here after the same discard check emitReturn makes; with a result
  // there is no value to return, so it is an error.
  if (!blockEndsWithTerminator(function_.Body)) {
    if (function_.Result) return base::NewError("non-void function missing return statement");
    killIfDiscarded();
    b().AddReturn();
  }
  b().AddFunctionEnd();
  return base::Ok();
}

// Declares one Function variable per local, in order, so that localVarIDs_ shares its indices with
// LocalVars. For entry points it then fills paramIDs_ with variable ids.
base::Status ExpressionEmitter::declareLocals() {
  for (const ir::LocalVariable& local : function_.LocalVars) {
    auto type = backend_.emitType(local.Type);
    if (!type) return type.error();
    // WGSL variables without initialiser start at zero.
    const uint32_t null = b().AddConstantNull(*type);
    InstructionBuilder& ib = b().NewIB();
    const uint32_t id = b().AllocID();
    ib.AddWord(backend_.emitPointerType(StorageClassFunction, *type)).AddWord(id).AddWord(StorageClassFunction).AddWord(null);
    b().AppendFunction(ib.Build(OpVariable));
    localVarIDs_.push_back(id);
    if (backend_.options_.Debug && !local.Name.empty()) b().AddName(id, local.Name);
  }
  if (!isEntryPoint_) return base::Ok();
  const auto& inputs = backend_.entryInputVars_[handle_];
  for (size_t i = 0; i < inputs.size() && i < paramIDs_.size(); ++i) {
    if (inputs[i].isStruct) {
      // A struct argument arrives as separate interface variables, so it gets a Function variable
      // to be gathered in. It has no initialiser here because assembleStructInputs writes the
      // whole struct before anything reads it.
      InstructionBuilder& ib = b().NewIB();
      paramIDs_[i] = b().AllocID();
      ib.AddWord(backend_.emitPointerType(StorageClassFunction, inputs[i].typeID)).AddWord(paramIDs_[i]);
      ib.AddWord(StorageClassFunction);
      b().AppendFunction(ib.Build(OpVariable));
    } else if (inputs[i].singleVarID != 0) {
      // An argument that is not a struct uses its interface variable directly, with no copy.
      paramIDs_[i] = inputs[i].singleVarID;
    }
  }
  return base::Ok();
}

base::Status ExpressionEmitter::allocateAccessTemporaries() {
  // SPIR-V indexes only vectors dynamically; an array or matrix value indexed at run
  // time is stored into a variable of its own and read through an access chain.
  for (uint32_t i = 0; i < function_.Expressions.size(); ++i) {
    const auto* access = std::get_if<ir::ExprAccess>(&function_.Expressions[i].Kind);
    // A pointer base needs no temporary, since an access chain can start from the pointer itself.
    if (access == nullptr || isPointerExpression(access->Base)) continue;
    auto base = typeOf(access->Base);
    if (!base) continue;  // reported where the access is emitted
    const ir::TypeInner* shape = shapeOfResolution(*base);
    // Vectors fall out here because SPIR-V can extract a component of a vector value with a
    // run-time index. Only arrays and matrices go on to get a variable.
    if (shape == nullptr ||
        !(std::holds_alternative<ir::ArrayType>(*shape) || std::holds_alternative<ir::MatrixType>(*shape))) {
      continue;
    }
    auto type = backend_.resolveTypeResolution(*base);
    if (!type) return type.error();
    InstructionBuilder& ib = b().NewIB();
    const uint32_t id = b().AllocID();
    ib.AddWord(backend_.emitPointerType(StorageClassFunction, *type)).AddWord(id).AddWord(StorageClassFunction);
    b().AppendFunction(ib.Build(OpVariable));
    // The key is the handle of the access, not of its base. If expressions 7 and 9 both index
    // array value 4, they get one variable each, under 7 and 9.
    accessTemps_[i] = id;
  }
  return base::Ok();
}

base::Status ExpressionEmitter::assembleStructInputs() {
  if (!isEntryPoint_) return base::Ok();
  const auto& inputs = backend_.entryInputVars_[handle_];
  for (size_t i = 0; i < inputs.size() && i < function_.Arguments.size(); ++i) {
    if (!inputs[i].isStruct) continue;
    const auto& st = std::get<ir::StructType>(module().Types[function_.Arguments[i].Type.Index()].Inner);
    std::vector<uint32_t> parts;
    for (size_t m = 0; m < st.Members.size(); ++m) {
      auto type = backend_.emitType(st.Members[m].Type);
      if (!type) return type.error();
      // A member with id 0 has no interface variable behind it. It still needs a value, as
      // OpCompositeConstruct takes one constituent per struct member, so a null constant of its
      // type fills the place and later members keep their position.
      parts.push_back(inputs[i].memberVarIDs[m] != 0 ? backend_.loadInterface(inputs[i].memberVarIDs[m], *type)
                                                     : b().AddConstantNull(*type));
    }
    // From here on paramIDs_[i] points at a complete struct, and the body can read it like any
    // other variable.
    b().AddStore(paramIDs_[i], b().AddCompositeConstruct(inputs[i].typeID, parts));
  }
  return base::Ok();
}

void ExpressionEmitter::zeroWorkgroupMemory() {
  // Workgroup memory starts undefined; WGSL wants zeros, visible to the whole group
  // before the body runs.
  bool any = false;
  // Only workgroup variables that this entry point reaches are cleared; those belonging to other
  // entry points are left alone.
  for (uint32_t g : backend_.reachableGlobals(handle_)) {
    const ir::GlobalVariable* var = ir::At(module().GlobalVariables, ir::GlobalVariableHandle(g));
    if (var == nullptr || var->Space != ir::AddressSpace::WorkGroup) continue;
    auto id = backend_.globalIDs_.find(g);
    if (id == backend_.globalIDs_.end()) continue;
    b().AddStore(id->second, b().AddConstantNull(backend_.globalVarTypeIDs_[g]));
    any = true;
  }
  // Each invocation writes the same zeros, so the stores can overlap without harm. The barrier
  // holds all of them until the clearing is done; without it a slow invocation could wipe a value
  // that a faster one had already written in the body. With no variable cleared there is nothing
  // to wait for.
  if (any) emitBarrier(ir::BarrierFlags::WorkGroup);
}

// Initialisers run before the body, yet some depend on the result of a call or an atomic that the
// body emits. Four passes sort this out: mark initialisers that contain such a result, spread the
// mark to locals that read a marked local, find the result each one waits for, then store at once
// or register the store for processDeferredStores.
base::Status ExpressionEmitter::initialiseLocals() {
  // isDirectCall means the initialiser is itself the result; hasCallResult means callResultH names
  // the result to wait for. depsOnVarIndex is the deferred local that caused the deferral, or -1.
  struct Defer {
    bool isDeferred = false, hasCallResult = false, isDirectCall = false;
    ir::ExpressionHandle callResultH;
    int depsOnVarIndex = -1;
  };
  const size_t n = function_.LocalVars.size();
  std::vector<Defer> info(n);
  // Visits each expression reachable from root once; visit returns false to stop.
  auto walk = [&](ir::ExpressionHandle root, const std::function<bool(ir::ExpressionHandle, const ir::Expression&)>& visit) {
    std::unordered_set<uint32_t> seen;
    std::vector<ir::ExpressionHandle> todo{root};
    std::vector<ir::ExpressionHandle> operands;
    while (!todo.empty()) {
      const ir::ExpressionHandle h = todo.back();
      todo.pop_back();
      const ir::Expression* e = expr(h);
      // Expressions can share operands, so the set keeps a shared subtree from being walked again.
      // A handle that resolves to no expression is skipped.
      if (e == nullptr || !seen.insert(h.Index()).second) continue;
      if (!visit(h, *e)) return;
      operands.clear();
      ExpressionOperands(e->Kind, operands);
      todo.insert(todo.end(), operands.begin(), operands.end());
    }
  };
  auto isResult = [](const ir::Expression& e) {
    return std::holds_alternative<ir::ExprCallResult>(e.Kind) || std::holds_alternative<ir::ExprAtomicResult>(e.Kind);
  };
  for (size_t i = 0; i < n; ++i) {
    const auto& init = function_.LocalVars[i].Init;
    if (!init) continue;
    const ir::Expression* e = expr(*init);
    if (e != nullptr && isResult(*e)) {
      info[i].isDeferred = info[i].isDirectCall = true;
      continue;
    }
    std::optional<ir::ExpressionHandle> last;
    walk(*init, [&](ir::ExpressionHandle h, const ir::Expression& x) {
      // The store must wait until every result it uses exists, so the one with the highest handle
      // is kept. For an initialiser adding results 3 and 7, the key is 7, by which time 3 has been
      // produced as well.
      if (isResult(x) && (!last || *last < h)) last = h;
      return true;
    });
    if (last) info[i] = {true, true, false, *last, -1};
  }
  // Repeats until a full pass changes nothing, since a dependency may run against index order.
  // With x = f(), y = x + 1 and z = y * 2 declared in that order, the first pass marks both y and
  // z and the second confirms it; in the reverse order z would need one more pass.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < n; ++i) {
      const auto& init = function_.LocalVars[i].Init;
      if (!init || info[i].isDeferred) continue;
      int found = -1;
      walk(*init, [&](ir::ExpressionHandle, const ir::Expression& x) {
        const auto* lv = std::get_if<ir::ExprLocalVariable>(&x.Kind);
        if (lv && lv->Variable < n && info[lv->Variable].isDeferred) found = static_cast<int>(lv->Variable);
        // One deferred local is enough to settle the matter, so the walk stops at the first it
        // meets.
        return found < 0;
      });
      if (found >= 0) {
        info[i].isDeferred = true;
        info[i].depsOnVarIndex = found;
        changed = true;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!info[i].isDeferred || info[i].isDirectCall || info[i].hasCallResult) continue;
    std::unordered_set<int> visited;
    // Follows the chain of dependencies to a local whose result is known. In the example above y
    // takes the handle of f's result from x, and z then copies it from y. The visited set ends the
    // walk should the chain loop back on itself.
    for (int g = info[i].depsOnVarIndex; g >= 0 && visited.insert(g).second; g = info[g].depsOnVarIndex) {
      if (info[g].hasCallResult) {
        info[i].callResultH = info[g].callResultH;
        info[i].hasCallResult = true;
        break;
      }
      // A direct call never had callResultH filled in; its initialiser is the result handle.
      if (info[g].isDirectCall && function_.LocalVars[g].Init) {
        info[i].callResultH = *function_.LocalVars[g].Init;
        info[i].hasCallResult = true;
        break;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& init = function_.LocalVars[i].Init;
    if (!init) continue;
    if (info[i].isDeferred && info[i].isDirectCall) {
      // The two maps are keyed by result handle. A direct result needs just the variable to store
      // to, while a complex one also keeps the initialiser, to be evaluated once the result has an
      // id.
      deferredCallStores_[init->Index()] = localVarIDs_[i];
    } else if (info[i].isDeferred && info[i].hasCallResult) {
      // Stores waiting for one result are appended in declaration order and later replayed in that
      // order. So y is written before z's initialiser reads it.
      deferredComplexStores_[info[i].callResultH.Index()].push_back({localVarIDs_[i], *init});
    } else {
      // Nothing here waits for the body, so the value is computed and stored now, in declaration
      // order. An initialiser that reads an earlier local of this sort sees its stored value.
      auto value = emitExpression(*init);
      if (!value) return base::Errorf("local var {} init: {}", base::Quote(function_.LocalVars[i].Name), value.error());
      b().AddStore(localVarIDs_[i], *value);
    }
  }
  return base::Ok();
}

// Expects the id of a result that has just been emitted, and must run before the body goes on to
// read the locals that wait for it. A result without waiting locals matches neither map and
// nothing is emitted.
base::Status ExpressionEmitter::processDeferredStores(ir::ExpressionHandle result, uint32_t id) {
  // The direct store goes first because the complex initialisers below may load that very
  // variable.
  if (auto it = deferredCallStores_.find(result.Index()); it != deferredCallStores_.end()) {
    b().AddStore(it->second, id);
    deferredCallStores_.erase(it);
  }
  if (auto it = deferredComplexStores_.find(result.Index()); it != deferredComplexStores_.end()) {
    // The list is moved out and its entry erased before any expression is emitted. Each store is
    // thus issued once, and the loop holds no reference into the map while emitExpression runs.
    const std::vector<DeferredComplexStore> stores = std::move(it->second);
    deferredComplexStores_.erase(it);
    for (const DeferredComplexStore& s : stores) {
      auto value = emitExpression(s.initExpr);
      if (!value) return base::Errorf("deferred complex store: {}", value.error());
      b().AddStore(s.varPtrID, *value);
    }
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------------
// Statements

base::Status ExpressionEmitter::emitBlock(const ir::Block& block) {
  // The limit bounds the recursion through emitStatement. The counter is restored on this path and
  // on the normal one, so an error does not leave it raised.
  if (++depth_ > kMaxNesting) {
    --depth_;
    return base::NewError("statements nest too deeply");
  }
  base::Status st;
  for (const ir::Statement& s : block) {
    st = emitStatement(s);
    if (!st) break;
    // What follows a terminator is unreachable and would land in a closed block.
    if (ir::StatementTerminates(s)) break;
  }
  --depth_;
  return st;
}

base::Status ExpressionEmitter::emitStatement(const ir::Statement& s) {
  return std::visit(
      Overloaded{
          [&](const ir::StmtEmit& e) -> base::Status {
            // The range is half open, so End may equal the number of expressions but not exceed
            // it. A range from 4 to 7 emits 4, 5 and 6, in order, which places operands before the
            // expressions that use them.
            if (e.Range.End.Index() > function_.Expressions.size()) {
              return base::Errorf("emit range end {} out of range (max {})", e.Range.End, function_.Expressions.size());
            }
            for (uint32_t h = e.Range.Start.Index(); h < e.Range.End.Index(); ++h) {
              if (auto id = emitExpression(ir::ExpressionHandle(h)); !id) return id.error();
            }
            return base::Ok();
          },
          [&](const ir::StmtBlock& blk) { return emitBlock(blk.Block); },
          [&](const ir::StmtIf& i) { return emitIf(i); },
          [&](const ir::StmtSwitch& sw) { return emitSwitch(sw); },
          [&](const ir::StmtLoop& l) { return emitLoop(l); },
          [&](const ir::StmtBreak&) -> base::Status {
            // Loops and switches both push onto breakStack_, so the top is the innermost construct
            // of either kind.
            if (breakStack_.empty()) return base::NewError("break statement outside of loop or switch");
            branch(breakStack_.back());
            return base::Ok();
          },
          [&](const ir::StmtContinue&) -> base::Status {
            // Switches do not push onto loopStack_, so a continue inside a switch goes to the
            // continuing block of the loop around it.
            if (loopStack_.empty()) return base::NewError("continue statement outside of loop");
            branch(loopStack_.back().continueLabel);
            return base::Ok();
          },
          [&](const ir::StmtReturn& r) { return emitReturn(r); },
          [&](const ir::StmtKill&) -> base::Status {
            emitDiscard();
            return base::Ok();
          },
          [&](const ir::StmtBarrier& bar) -> base::Status {
            emitBarrier(bar.Flags);
            return base::Ok();
          },
          [&](const ir::StmtStore& st) -> base::Status {
            const ir::Expression* target = expr(st.Pointer);
            auto ptr = emitPointerExpression(st.Pointer);
            if (!ptr) return ptr.error();
            auto value = emitExpression(st.Value);
            if (!value) return value.error();
            // This applies when the pointer is the global variable itself. A store to a member or
            // element has an access expression as its target and keeps its value as emitted.
            if (const auto* g = target ? std::get_if<ir::ExprGlobalVariable>(&target->Kind) : nullptr) {
              value = relayWholeValue(*value, g->Variable, true);
              if (!value) return value.error();
            }
            // Only storage buffers outlive the invocation among what a store can reach.
            const Guard guard = getExpressionStorageClass(st.Pointer) == StorageClassStorageBuffer ? openGuard() : Guard{};
            b().AddStore(*ptr, *value);
            closeGuard(guard);
            return base::Ok();
          },
          [&](const ir::StmtImageStore& st) { return emitImageStore(st); },
          [&](const ir::StmtAtomic& a) { return emitAtomic(a); },
          [&](const ir::StmtCall& c) { return emitCall(c); },
          [&](const auto&) -> base::Status {
            return base::Errorf("unsupported statement kind: {}", ir::TypeName(s.Kind));
          },
      },
      s.Kind);
}

// Neither form ends the current block, so the invocation carries on after a discard. With the
// demote option SPIR-V's own instruction does the work; otherwise a flag is set, which openGuard
// consults before guarded writes and killIfDiscarded turns into OpKill when the entry point
// returns.
void ExpressionEmitter::emitDiscard() {
  if (backend_.options_.DemoteToHelper) {
    backend_.addCapability(CapabilityDemoteToHelperInvocation);
    // Demotion is part of core SPIR-V from 1.6 on; earlier versions need the extension named as
    // well as the capability.
    if (backend_.options_.Version < Version{1, 6}) backend_.addExtension("SPV_EXT_demote_to_helper_invocation");
    b().AppendFunction(b().NewIB().Build(OpDemoteToHelperInvocation));
    return;
  }
  // The flag variable must exist by now, as its id is used without a check.
  b().AddStore(backend_.demotedVarID_, backend_.emitScalarConstant(ir::kBool, 1));
}

// Starts a selection that runs the following code only if the flag is unset, and leaves its run
// block open. Each call must be paired with closeGuard. Without a flag variable the guard is all
// zeros, and the functions that take it emit nothing extra.
ExpressionEmitter::Guard ExpressionEmitter::openGuard() {
  if (backend_.demotedVarID_ == 0) return {};
  const Guard g{b().AllocID(), b().AllocID(), b().AllocID()};
  const uint32_t discarded = b().AddLoad(backend_.emitScalarType(ir::kBool), backend_.demotedVarID_);
  b().AddSelectionMerge(g.merge, SelectionControlNone);
  b().AddBranchConditional(discarded, g.skip, g.run);
  b().AddLabelWithID(g.run);
  return g;
}

void ExpressionEmitter::closeGuard(const Guard& g) {
  if (g.merge == 0) return;
  branch(g.merge);
  // The skip block does nothing but branch on. It gives the merge block a second predecessor with
  // a known label, which joinGuarded needs for its phi.
  b().AddLabelWithID(g.skip);
  branch(g.merge);
  b().AddLabelWithID(g.merge);
}

// Yields the guarded result, or a null value of the type where the code was skipped. Call it
// directly after closeGuard, since OpPhi has to come first in its block. The guarded code must
// also stay within one block, because the phi names g.run as the predecessor.
uint32_t ExpressionEmitter::joinGuarded(const Guard& g, uint32_t type, uint32_t id) {
  if (g.merge == 0) return id;
  return op(OpPhi, type, {id, g.run, b().AddConstantNull(type), g.skip});
}

void ExpressionEmitter::killIfDiscarded() {
  // Only a fragment entry point kills. A function it calls may set the flag but returns normally,
  // and the kill follows when the entry point itself returns.
  if (backend_.demotedVarID_ == 0 || !isEntryPoint_ || stage_ != ir::ShaderStage::Fragment) return;
  const uint32_t kill = b().AllocID(), merge = b().AllocID();
  const uint32_t discarded = b().AddLoad(backend_.emitScalarType(ir::kBool), backend_.demotedVarID_);
  b().AddSelectionMerge(merge, SelectionControlNone);
  // The false edge goes straight to the merge block, which is left open, so the caller can append
  // its return there.
  b().AddBranchConditional(discarded, kill, merge);
  b().AddLabelWithID(kill);
  b().AddKill();
  b().AddLabelWithID(merge);
}

base::Status ExpressionEmitter::emitReturn(const ir::StmtReturn& r) {
  // The check precedes the output stores, so a discarded invocation ends before it writes any of
  // them.
  killIfDiscarded();
  if (!r.Value) {
    b().AddReturn();
    return base::Ok();
  }
  auto value = emitExpression(*r.Value);
  if (!value) return value.error();
  if (!isEntryPoint_) {
    b().AddReturnValue(*value);
    return base::Ok();
  }
  if (output_ != nullptr && output_->isStruct && function_.Result) {
    const auto& st = std::get<ir::StructType>(module().Types[function_.Result->Type.Index()].Inner);
    for (uint32_t m = 0; m < st.Members.size() && m < output_->memberVarIDs.size(); ++m) {
      // A member with id 0 has no output variable, so its value is dropped.
      if (output_->memberVarIDs[m] == 0) continue;
      auto type = backend_.emitType(st.Members[m].Type);
      if (!type) return type.error();
      const uint32_t index[] = {m};
      backend_.storeInterface(output_->memberVarIDs[m], b().AddCompositeExtract(*type, *value, index));
    }
  } else if (output_ != nullptr && output_->singleVarID != 0) {
    backend_.storeInterface(output_->singleVarID, *value);
  }
  // An entry point is declared void, so even a return with a value ends in a plain OpReturn once
  // the outputs are stored.
  b().AddReturn();
  return base::Ok();
}

base::Status ExpressionEmitter::emitIf(const ir::StmtIf& s) {
  // The condition is emitted first because OpSelectionMerge must stand immediately before the
  // branch, with no other instruction between them.
  auto cond = emitExpression(s.Condition);
  if (!cond) return cond.error();
  const uint32_t accept = b().AllocID(), reject = b().AllocID(), merge = b().AllocID();
  b().AddSelectionMerge(merge, SelectionControlNone);
  b().AddBranchConditional(*cond, accept, reject);
  b().AddLabelWithID(accept);
  if (auto st = emitBlock(s.Accept); !st) return st;
  const bool acceptEnds = blockEndsWithTerminator(s.Accept);
  // A block takes exactly one terminator. If the branch already ended in a return, break or the
  // like, another OpBranch would land outside any block. An empty reject block does get this
  // branch.
  if (!acceptEnds) branch(merge);
  b().AddLabelWithID(reject);
  if (auto st = emitBlock(s.Reject); !st) return st;
  const bool rejectEnds = blockEndsWithTerminator(s.Reject);
  if (!rejectEnds) branch(merge);
  b().AddLabelWithID(merge);
  // The merge label has to exist because OpSelectionMerge names it. When neither side branches to
  // it the block would have no terminator, and OpUnreachable supplies one.
  if (acceptEnds && rejectEnds) b().AddUnreachable();
  return base::Ok();
}

base::Status ExpressionEmitter::emitLoop(const ir::StmtLoop& s) {
  // The header holds just the loop merge and a branch, so the body gets its own block. The back
  // edge leaves from the continuing part, where both continue and the normal end of the body
  // arrive.
  const uint32_t header = b().AllocID(), body = b().AllocID(), cont = b().AllocID(), merge = b().AllocID();
  loopStack_.push_back({merge, cont});
  breakStack_.push_back(merge);
  // Wrapping the emission in a lambda lets every early error return still pass through the two
  // pops below, which keeps the stacks balanced.
  auto run = [&]() -> base::Status {
    branch(header);
    b().AddLabelWithID(header);
    b().AddLoopMerge(merge, cont, LoopControlNone);
    branch(body);
    b().AddLabelWithID(body);
    if (auto st = emitBlock(s.Body); !st) return st;
    if (!blockEndsWithTerminator(s.Body)) branch(cont);
    b().AddLabelWithID(cont);
    if (auto st = emitBlock(s.Continuing); !st) return st;
    if (s.BreakIf) {
      auto cond = emitExpression(*s.BreakIf);
      if (!cond) return cond.error();
      // True leaves the loop and false takes the back edge. The condition is evaluated after the
      // continuing statements, so it sees their effects.
      b().AddBranchConditional(*cond, merge, header);
    } else {
      branch(header);
    }
    b().AddLabelWithID(merge);
    if (!ir::LoopExits(s)) b().AddUnreachable();
    return base::Ok();
  };
  base::Status st = run();
  loopStack_.pop_back();
  breakStack_.pop_back();
  return st;
}

base::Status ExpressionEmitter::emitSwitch(const ir::StmtSwitch& s) {
  auto selector = emitExpression(s.Selector);
  if (!selector) return base::Errorf("switch selector: {}", selector.error());
  const uint32_t merge = b().AllocID();
  // Consecutive cases with one body (the selectors of one clause) share one block.
  struct Group {
    uint32_t label;
    size_t first, last;
  };
  std::vector<Group> groups;
  for (size_t i = 0; i < s.Cases.size(); ++i) {
    // A case that falls through is not joined with its successor even if the bodies match, as
    // control has to run both in turn. For cases 1 and 2 with body A and a default with body B,
    // the groups cover indices 0 to 1 and 2 to 2, and both literals name the first label.
    if (!groups.empty() && !s.Cases[i - 1].FallThrough && sameBlock(s.Cases[groups.back().first].Body, s.Cases[i].Body)) {
      groups.back().last = i;
    } else {
      groups.push_back({b().AllocID(), i, i});
    }
  }
  uint32_t defaultLabel = 0;
  // Slot 1 is held for the default label, which OpSwitch wants ahead of the literal and label
  // pairs but which is not known until all cases have been seen.
  std::vector<uint32_t> operands{*selector, 0};
  for (const Group& g : groups) {
    for (size_t i = g.first; i <= g.last; ++i) {
      std::visit(Overloaded{
                     [&](const ir::SwitchValueI32& v) {
                       // The literal takes one word, so a negative selector is stored as its two's
                       // complement bits: -1 becomes 0xFFFFFFFF.
                       operands.push_back(static_cast<uint32_t>(v.Value));
                       operands.push_back(g.label);
                     },
                     [&](const ir::SwitchValueU32& v) {
                       operands.push_back(v.Value);
                       operands.push_back(g.label);
                     },
                     [&](const ir::SwitchValueDefault&) {
                       if (defaultLabel == 0) defaultLabel = g.label;
                     },
                 },
                 s.Cases[i].Value);
    }
  }
  if (defaultLabel == 0) return base::NewError("switch statement has no default case");
  // An instruction's word count is 16 bits: one word of opcode and count, then the operands.
  if (operands.size() + 1 > 0xFFFF) {
    return base::Errorf("switch statement has {} cases, more than one SPIR-V instruction can hold",
                        (operands.size() - 2) / 2);
  }
  operands[1] = defaultLabel;
  b().AddSelectionMerge(merge, SelectionControlNone);
  InstructionBuilder& ib = b().NewIB();
  ib.AddWords(operands);
  b().AppendFunction(ib.Build(OpSwitch));
  breakStack_.push_back(merge);
  base::Status st;
  bool allEnd = true;
  for (size_t g = 0; g < groups.size() && st; ++g) {
    const ir::SwitchCase& last = s.Cases[groups[g].last];
    const ir::Block& body = s.Cases[groups[g].first].Body;
    b().AddLabelWithID(groups[g].label);
    st = emitBlock(body);
    if (!st) {
      st = base::Errorf("switch case body: {}", st.error());
      break;
    }
    // Within a group only the last case can have FallThrough set, so it speaks for the whole
    // group. On the final group the flag has no next label to go to, and control continues at the
    // merge block.
    const bool fallsThrough = last.FallThrough && g + 1 < groups.size();
    if (!blockEndsWithTerminator(body)) branch(fallsThrough ? groups[g + 1].label : merge);
    // A group leaves the merge block unreached if it falls through or ends elsewhere. The true
    // argument matters because a break in the body branches to this very merge block, although it
    // does terminate the case's own block.
    allEnd = allEnd && (fallsThrough || blockEndsWithTerminator(body, true));
  }
  breakStack_.pop_back();
  if (!st) return st;
  b().AddLabelWithID(merge);
  if (allEnd) b().AddUnreachable();
  return base::Ok();
}

}  // namespace qelm::spirv
