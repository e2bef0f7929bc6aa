// Functions, entry points and statements.
//
// Local names are block-scoped: a declaration is visible from where it stands to the
// end of its block, and an inner one hides an outer one only until its block ends.
// While a body is built, the function's Body holds just its atomic statements, so that
// type resolution can find the atomic behind an atomic result; the real body replaces
// it when the function is complete.
#include <algorithm>
#include <set>
#include <iterator>

#include <fmt/format.h>

#include "qelm/ir/resolve.h"
#include "qelm/wgsl/lowerer.h"
#include "qelm/wgsl/tables.h"

namespace qelm::wgsl {

// Lowers parsed WGSL functions to IR, with expressions appended to currentFunc.Expressions and
// statements pushed to whichever target block the caller passes down. lowerFunction resets the
// per-function state, binds the parameters, runs each body statement through lowerStatement and
// finally moves the finished function into its module slot. Evaluation order is the order of
// pushes into target, so helpers such as spill and pinReference must push before the statement
// that relies on them. Names live in one flat map, locals, and each scope keeps an undo list that
// popScope replays backwards. The loop, switch and continuing counters are shared by the nested
// statement methods, which restore them on exit.
void Lowerer::popScope() {
  auto& undo = scopes.back();
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    // An entry with a value means the scope hid an outer binding, which is put back; an empty one
    // means the name was new here and goes away. With an outer x bound to a parameter and an inner
    // var x, leaving the inner block makes x the parameter again.
    if (it->second) {
      locals[it->first] = *it->second;
    } else {
      locals.erase(it->first);
    }
  }
  scopes.pop_back();
}

base::Status Lowerer::bindLocal(const std::string& name, LocalBinding binding) {
  // A name is declared once per scope; an inner scope may hide it.
  if (!scopes.empty() && std::any_of(scopes.back().begin(), scopes.back().end(),
                                     [&](const auto& undo) { return undo.first == name; })) {
    return base::Errorf("{} is already declared in this scope", name);
  }
  // The binding being hidden is copied before it is overwritten, since locals holds one binding
  // per name. Saving it after the assignment would make popScope restore the inner binding instead
  // of the outer one.
  std::optional<LocalBinding> previous;
  if (auto it = locals.find(name); it != locals.end()) previous = it->second;
  if (!scopes.empty()) scopes.back().emplace_back(name, previous);
  locals[name] = std::move(binding);
  return base::Ok();
}

// ---- bindings and attributes ----

base::Result<std::optional<ir::Binding>> Lowerer::memberBinding(const Attribute& attr) {
  // The result has three outcomes: an error for a malformed binding attribute, a binding for
  // builtin or location, and an empty optional for other attributes. paramBinding relies on the
  // empty case to step over attributes such as interpolate.
  if (attr.Name == "builtin") {
    const auto* id = attr.Args.empty() ? nullptr : dynamic_cast<const Ident*>(attr.Args[0].get());
    if (!id) return base::NewError("@builtin needs the name of a built-in value");
    auto b = LookupBuiltin(id->Name);
    if (!b) return base::Errorf("unknown built-in value '{}'", id->Name);
    return std::optional<ir::Binding>(ir::BuiltinBinding{*b});
  }
  if (attr.Name == "location") {
    if (attr.Args.empty() || !attr.Args[0]) return base::NewError("@location needs a location number");
    auto v = evalAttributeU32(*attr.Args[0], "location");
    if (!v) return v.error();
    // The interpolation stays empty here because it comes from a separate attribute; paramBinding
    // fills it in once it has looked at the whole list.
    return std::optional<ir::Binding>(ir::LocationBinding{*v, std::nullopt});
  }
  return std::optional<ir::Binding>();
}

namespace {

// The interpolation that @interpolate(type[, sampling]) among attrs asks for, if any.
base::Result<std::optional<ir::Interpolation>> interpolationOf(const std::vector<Attribute>& attrs) {
  using K = ir::InterpolationKind;
  using S = ir::InterpolationSampling;
  // Repeats are counted before parsing because the loop below returns at the first match and would
  // not reach a second one.
  if (std::count_if(attrs.begin(), attrs.end(), [](const Attribute& a) { return a.Name == "interpolate"; }) > 1) {
    return base::NewError("@interpolate is given more than once");
  }
  for (const Attribute& a : attrs) {
    if (a.Name != "interpolate") continue;
    std::vector<std::string_view> words;
    for (const auto& arg : a.Args) {
      const auto* id = dynamic_cast<const Ident*>(arg.get());
      if (!id) return base::NewError("@interpolate takes an interpolation type and sampling, as names");
      words.push_back(id->Name);
    }
    if (words.empty() || words.size() > 2) return base::NewError("@interpolate takes one or two arguments");
    ir::Interpolation in{};
    if (words[0] == "flat") {
      in.Kind = K::Flat;
    } else if (words[0] == "linear") {
      in.Kind = K::Linear;
    } else if (words[0] == "perspective") {
      in.Kind = K::Perspective;
    } else {
      return base::Errorf("unknown interpolation type '{}'", words[0]);
    }
    // The allowed sampling depends on the type: center, centroid and sample go with linear and
    // perspective, while first and either go with flat. So (perspective, centroid) passes and
    // (flat, center) is an error.
    if (words.size() == 2) {
      const bool flat = in.Kind == K::Flat;
      if (!flat && words[1] == "center") {
        in.Sampling = S::Center;
      } else if (!flat && words[1] == "centroid") {
        in.Sampling = S::Centroid;
      } else if (!flat && words[1] == "sample") {
        in.Sampling = S::Sample;
      } else if (!(flat && (words[1] == "first" || words[1] == "either"))) {
        return base::Errorf("'{}' is no interpolation sampling of @interpolate({})", words[1], words[0]);
      }
    }
    return std::optional(in);
  }
  return std::optional<ir::Interpolation>();
}

}  // namespace

// Combines a value's attributes into one binding, for parameters and for return values alike. The
// interpolation is looked up over the whole list after the binding is known, so @interpolate may
// stand before or after @location.
base::Result<std::optional<ir::Binding>> Lowerer::paramBinding(const std::vector<Attribute>& attrs) {
  std::optional<ir::Binding> binding;
  for (const Attribute& a : attrs) {
    auto b = memberBinding(a);
    if (!b) return b;
    if (*b) {
      binding = **b;
      break;
    }
  }
  auto interpolation = interpolationOf(attrs);
  if (!interpolation) return interpolation.error();
  if (*interpolation) {
    // get_if points into the local binding, so the assignment below changes the value that is
    // returned. A built-in binding or none at all leaves location null and makes @interpolate an
    // error.
    auto* location = binding ? std::get_if<ir::LocationBinding>(&*binding) : nullptr;
    if (!location) return base::NewError("@interpolate applies only to a value with @location");
    location->Interpolation = *interpolation;
  }
  return binding;
}

base::Result<std::array<uint32_t, 3>> Lowerer::extractWorkgroupSize(const std::vector<Attribute>& attrs) {
  // Dimensions that are left out stay 1, so @workgroup_size(8, 4) gives {8, 4, 1}. Without the
  // attribute the result is {1, 1, 1}.
  std::array<uint32_t, 3> size = {1, 1, 1};
  for (const Attribute& a : attrs) {
    if (a.Name != "workgroup_size") continue;
    if (a.Args.empty() || a.Args.size() > 3) return base::NewError("@workgroup_size takes one to three arguments");
    for (size_t i = 0; i < a.Args.size(); ++i) {
      if (!a.Args[i]) return base::NewError("@workgroup_size: missing argument");
      auto v = evalAttributeU32(*a.Args[i], "workgroup_size");
      if (!v) return v.error();
      if (*v == 0) return base::NewError("workgroup_size: each dimension must be at least 1");
      size[i] = *v;
    }
    break;
  }
  return size;
}

// ---- functions ----

base::Status Lowerer::lowerFunction(const FunctionDecl& decl, ir::FunctionHandle handle) {
  // The stage stays empty for an ordinary function, which then skips the interface check, the
  // workgroup size and the entry point record at the end. More than one stage attribute is refused
  // first, so the order of attributes cannot decide the stage.
  std::optional<ir::ShaderStage> stage;
  if (std::count_if(decl.Attributes.begin(), decl.Attributes.end(), [](const Attribute& a) {
        return a.Name == "vertex" || a.Name == "fragment" || a.Name == "compute";
      }) > 1) {
    return base::Errorf("function {} has more than one shader stage attribute", decl.Name);
  }
  for (const Attribute& a : decl.Attributes) {
    if (a.Name == "vertex") stage = ir::ShaderStage::Vertex;
    if (a.Name == "fragment") stage = ir::ShaderStage::Fragment;
    if (a.Name == "compute") stage = ir::ShaderStage::Compute;
    if (stage) break;
  }
  // One Lowerer serves many functions, and a failed one returns early with its scopes still open.
  // Everything tied to the previous function is therefore cleared here rather than on exit; a
  // leftover loopDepth, for example, would let a stray break through.
  typeError.reset();
  currentFuncIdx = handle;
  locals.clear();
  scopes.clear();
  varDecls.clear();
  localAbstractVectors.clear();
  currentExprIdx = 0;
  loopDepth = 0;
  switchDepth = 0;
  inContinuing = false;
  continuingDepth = 0;
  switchesInContinuing = 0;
  allowVoidCall = false;
  currentFunc = ir::Function{};
  // The memo is indexed by expression handle, and handles start again from 0 with each function.
  // Answers kept from the last function would be read as answers about unrelated expressions.
  readsMemory.clear();
  currentFunc.Name = decl.Name;
  currentFunc.Arguments.reserve(decl.Params.size());
  const size_t stmts = decl.Body ? decl.Body->Statements.size() : 0;
  // These are only capacity guesses, three expressions per top-level statement and at least 8; ten
  // statements reserve 30. Both vectors get the same figure because ExpressionTypes is indexed by
  // the same handles as Expressions.
  currentFunc.Expressions.reserve(std::max<size_t>(8, 3 * stmts));
  currentFunc.ExpressionTypes.reserve(std::max<size_t>(8, 3 * stmts));
  currentResult.reset();
  // Parameters and the body's top-level statements share this one scope, because the body's
  // statements are lowered directly and not through lowerBlock. A top-level var with a parameter's
  // name is therefore a redeclaration, while one in a nested block hides the parameter.
  pushScope();

  if (decl.Params.size() > kMaxFunctionParameters) {
    return base::Errorf("function {} has {} parameters, more than the {} allowed", decl.Name, decl.Params.size(),
                        kMaxFunctionParameters);
  }
  // The signature's types are module-scope names: none of the parameters is visible in
  // them (fn f(N: u32) -> array<f32, N> sizes the array with the constant N).
  std::vector<ir::TypeHandle> paramTypes;
  for (const auto& p : decl.Params) {
    if (!p->Type) return base::Errorf("function {} param {}: missing type", decl.Name, p->Name);
    auto t = resolveType(*p->Type);
    if (!t) return base::Errorf("function {} param {}: {}", decl.Name, p->Name, t.error());
    paramTypes.push_back(*t);
  }
  // The return type is resolved before any parameter is bound, but a failure is held back until
  // the parameters have been handled. A function with errors in both thus reports the parameter
  // first.
  std::optional<base::Result<ir::TypeHandle>> resultType;
  if (decl.ReturnType) resultType = resolveType(*decl.ReturnType);
  for (size_t i = 0; i < decl.Params.size(); ++i) {
    const Parameter& p = *decl.Params[i];
    auto fail = [&](const base::Error& e) { return base::Errorf("function {} param {}: {}", decl.Name, p.Name, e); };
    const base::Result<ir::TypeHandle> t = paramTypes[i];
    if (const auto* ptr = std::get_if<ir::PointerType>(typeInner(*t));
        ptr && ptr->Space != ir::AddressSpace::Function && ptr->Space != ir::AddressSpace::Private) {
      // Without unrestricted pointer parameters, WGSL passes pointers to function and
      // private variables only.
      return fail(base::Errorf("a pointer parameter must point into the function or private address space, not {}",
                               AddressSpaceName(ptr->Space)));
    }
    auto b = paramBinding(p.Attributes);
    if (!b) return fail(b.error());
    currentFunc.Arguments.push_back(ir::FunctionArgument{p.Name, *t, *b});
    ir::ExpressionHandle h = addExpression(ir::ExprFunctionArgument{static_cast<uint32_t>(i)});
    // The -1 says that the binding has no entry in varDecls, so an unused parameter draws no
    // warning.
    if (auto st = bindLocal(p.Name, LocalBinding{h, -1, std::nullopt}); !st) return fail(st.error());
  }
  if (resultType) {
    const base::Result<ir::TypeHandle>& t = *resultType;
    if (!t) return base::Errorf("function {} return type: {}", decl.Name, t.error());
    if (auto part = findPart(*t, isNotConstructible)) {
      return base::Errorf("function {} return type: a function cannot return {}", decl.Name, *part);
    }
    auto b = paramBinding(decl.ReturnAttrs);
    if (!b) return base::Errorf("function {} return type: {}", decl.Name, b.error());
    currentFunc.Result = ir::FunctionResult{*t, *b};
    // currentResult is what lowerReturn checks each return against, so it must be set before the
    // body is lowered. Left empty, it marks a function that returns nothing.
    currentResult = *t;
  }

  ir::Block body;
  body.reserve(stmts);
  if (decl.Body) {
    for (const auto& s : decl.Body->Statements) {
      if (!s) continue;
      if (auto st = lowerStatement(*s, body); !st) return base::Errorf("function {} body: {}", decl.Name, st.error());
    }
  }
  popScope();
  // A function with a result must not run off its end. Each return was already checked for its
  // value and type, so what remains is whether the body's statements terminate on the way to the
  // end.
  if (currentResult && !ir::BlockTerminates(body)) {
    return base::Errorf("function {}: the end of its body is reachable without returning a {}", decl.Name,
                        typeName(*currentResult));
  }
  checkUnusedVariables(decl.Name);
  currentFunc.Body = std::move(body);
  // Atomic results were typed while the body was incomplete; type them again now.
  for (size_t i = 0; i < currentFunc.Expressions.size(); ++i) {
    if (std::holds_alternative<ir::ExprAtomicResult>(currentFunc.Expressions[i].Kind)) {
      auto t = ir::ResolveExpressionType(*module, currentFunc, ir::ExpressionHandle(static_cast<uint32_t>(i)));
      if (t) currentFunc.ExpressionTypes[i] = *t;
    }
  }

  if (stage) {
    if (auto st = checkEntryInterface(currentFunc, *stage); !st) return base::Errorf("entry point {}: {}", decl.Name, st.error());
  }
  // Stages other than compute record {0, 0, 0}; a compute entry point has at least 1 in each
  // dimension, since extractWorkgroupSize refuses zero.
  std::array<uint32_t, 3> workgroup = {0, 0, 0};
  if (stage == ir::ShaderStage::Compute) {
    auto wg = extractWorkgroupSize(decl.Attributes);
    if (!wg) return base::Errorf("function {}: {}", decl.Name, wg.error());
    workgroup = *wg;
  }

  currentFuncIdx = handle;
  // The slot at handle must already exist, as this assigns to it and does not append. The entry
  // point is recorded only after this, so a function that failed a check above leaves no entry
  // point behind.
  module->Functions[handle.Index()] = std::move(currentFunc);
  currentFunc = ir::Function{};
  if (stage) module->EntryPoints.push_back(ir::EntryPoint{decl.Name, *stage, handle, workgroup});
  return base::Ok();
}

void Lowerer::checkUnusedVariables(std::string_view function) {
  for (const VarDeclInfo& v : varDecls) {
    // A leading underscore is the way to silence the warning for a variable that is left unused on
    // purpose.
    if (v.used || v.name.starts_with("_")) continue;
    warnings.push_back(Warning{fmt::format("unused variable '{}' in function '{}'", v.name, function), v.span});
  }
}

// ---- statements ----

base::Status Lowerer::lowerBlock(const BlockStmt& block, ir::Block& target) {
  // The block gets a scope of its own, but its statements go straight into target; a caller that
  // wants a nested IR block passes a fresh one. Both exits pop the scope, so locals is back to its
  // former state after a failure too.
  pushScope();
  for (const auto& s : block.Statements) {
    if (!s) continue;
    if (auto st = lowerStatement(*s, target); !st) {
      popScope();
      return st;
    }
  }
  popScope();
  return base::Ok();
}

base::Status Lowerer::lowerStatement(const Stmt& stmt, ir::Block& target) {
  auto st = lowerStatementKind(stmt, target);
  // Expressions that statements make themselves (a compound assignment's operator)
  // leave their type errors here.
  if (auto e = takeTypeError(Span{}); e && st) return std::unexpected(*e);
  return st;
}

base::Error Lowerer::atStatement(std::string message, const Stmt& stmt) {
  return base::MakeError<CallSiteError>(base::NewError(std::move(message)), stmt.Pos());
}

base::Status Lowerer::lowerStatementKind(const Stmt& stmt, ir::Block& target) {
  // Statements recurse through blocks, branches and loops, so the nesting is bounded here, before
  // any case is tried. Deeply nested source then ends in an error instead of exhausting the stack.
  Nest nest(*this);
  if (nest.tooDeep()) return nestingError();
  if (const auto* b = dynamic_cast<const BlockStmt*>(&stmt)) {
    // The nested statements are collected apart and attached only on success. The StmtBlock keeps
    // the source's block as one statement in the enclosing IR block.
    ir::Block inner;
    if (auto st = lowerBlock(*b, inner); !st) return st;
    target.push_back({ir::StmtBlock{std::move(inner)}});
    return base::Ok();
  }
  if (const auto* s = dynamic_cast<const ReturnStmt*>(&stmt)) {
    // This tests continuingDepth and not inContinuing, because a loop nested in a continuing block
    // clears inContinuing for its own body. A return there would still leave the outer continuing
    // block, and the depth stays above zero to catch it.
    if (continuingDepth > 0) return atStatement("return inside a continuing block", stmt);
    return lowerReturn(*s, target);
  }
  if (const auto* s = dynamic_cast<const VarDecl*>(&stmt)) return lowerLocalVar(*s, target);
  if (const auto* s = dynamic_cast<const ConstDecl*>(&stmt)) return lowerLocalConst(*s, target);
  if (const auto* s = dynamic_cast<const AssignStmt*>(&stmt)) return lowerAssign(*s, target);
  if (const auto* s = dynamic_cast<const ExprStmt*>(&stmt)) {
    if (!s->Expr) return base::Ok();
    // A call without a result is acceptable only as a whole statement, so the flag is raised just
    // for a direct call. It is lowered again before the result is tested, which keeps a failed
    // call from leaving it set.
    allowVoidCall = dynamic_cast<const CallExpr*>(s->Expr.get()) != nullptr;
    auto h = lowerExpression(*s->Expr, target);
    allowVoidCall = false;
    if (!h) return h.error();
    return base::Ok();
  }
  if (const auto* s = dynamic_cast<const IfStmt*>(&stmt)) return lowerIf(*s, target);
  if (const auto* s = dynamic_cast<const ForStmt*>(&stmt)) return lowerFor(*s, target);
  if (const auto* s = dynamic_cast<const WhileStmt*>(&stmt)) return lowerWhile(*s, target);
  if (const auto* s = dynamic_cast<const LoopStmt*>(&stmt)) return lowerLoop(*s, target);
  if (const auto* s = dynamic_cast<const SwitchStmt*>(&stmt)) return lowerSwitch(*s, target);
  if (dynamic_cast<const BreakStmt*>(&stmt)) {
    // Either construct can take the break, so one positive depth is enough. The second test is for
    // a break that would leave the continuing block: with inContinuing set, it needs a switch
    // opened inside that block.
    if (loopDepth == 0 && switchDepth == 0) return atStatement("break outside a loop or switch", stmt);
    // A break of a switch inside the continuing block stays inside it.
    if (inContinuing && switchesInContinuing == 0) return atStatement("break inside a continuing block", stmt);
    target.push_back({ir::StmtBreak{}});
    return base::Ok();
  }
  if (dynamic_cast<const ContinueStmt*>(&stmt)) {
    // A switch does not take a continue, so only loopDepth counts. In a switch inside a loop,
    // break ends the switch while continue goes on to the loop's next round.
    if (loopDepth == 0) return atStatement("continue outside a loop", stmt);
    if (inContinuing) return atStatement("continue inside a continuing block", stmt);
    target.push_back({ir::StmtContinue{}});
    return base::Ok();
  }
  if (dynamic_cast<const DiscardStmt*>(&stmt)) {
    if (continuingDepth > 0) return atStatement("discard inside a continuing block", stmt);
    target.push_back({ir::StmtKill{}});
    return base::Ok();
  }
  return base::NewError("unsupported statement type: <nil>");
}

base::Status Lowerer::lowerReturn(const ReturnStmt& s, ir::Block& target) {
  if (!s.Value) {
    // Both mismatches are errors: a bare return where a value is due, and a value where the
    // function declares no result.
    if (currentResult) return base::NewError("return without a value in a function that returns one");
    target.push_back({ir::StmtReturn{}});
    return base::Ok();
  }
  if (!currentResult) return base::NewError("return with a value in a function without a result type");
  // The result type is handed down as a hint while the expression is lowered, and checkType still
  // compares the final type afterwards. The return is pushed last, so statements the value needs,
  // such as calls, come before it.
  auto h = lowerExpression(*s.Value, target, hintFor(*currentResult));
  if (!h) return h.error();
  if (auto st = checkLoadable(*h, "the returned value"); !st) return st;
  if (auto st = checkType(*h, *currentResult, "returned value"); !st) return st;
  target.push_back({ir::StmtReturn{*h}});
  return base::Ok();
}

namespace {

// The registered handle of an expression's type, when it resolves.
std::optional<ir::TypeHandle> typeOfExpr(Lowerer& l, ir::ExpressionHandle h) {
  auto t = l.inferTypeFromExpression(h);
  return t ? std::optional(*t) : std::nullopt;
}

}  // namespace

base::Status Lowerer::lowerLocalVar(const VarDecl& s, ir::Block& target) {
  // A variable in a function is in the function address space, which takes no access mode.
  if (!s.AddressSpace.empty() && s.AddressSpace != "function") {
    return base::Errorf("local var {}: a variable in a function is in the function address space, not in {}", s.Name,
                        s.AddressSpace);
  }
  if (auto access = accessMode(ir::AddressSpace::Function, s.AccessMode); !access) {
    return base::Errorf("local var {}: {}", s.Name, access.error());
  }
  // The type is either written or taken from the initializer, and one of the two must be there. By
  // the time the variable is created below, type is set on each path that has not returned an
  // error.
  std::optional<ir::TypeHandle> type;
  if (s.Type) {
    auto t = resolveType(*s.Type);
    if (!t) return base::Errorf("local var {}: {}", s.Name, t.error());
    type = *t;
  } else if (!s.Init) {
    return base::Errorf("local var {}: type required without initializer", s.Name);
  }
  std::optional<ir::ExpressionHandle> init;
  if (s.Init) {
    auto h = lowerExpression(*s.Init, target, type ? hintFor(*type) : std::nullopt);
    if (!h) return base::Errorf("local var {}: {}", s.Name, h.error());
    if (auto st = checkLoadable(*h, fmt::format("local var {}", s.Name)); !st) return st;
    init = *h;
    auto it = typeOfExpr(*this, *h);
    if (!type) {
      if (!it) return base::Errorf("local var {} type inference: cannot resolve the initializer's type", s.Name);
      type = *it;
    } else if (it && *it != *type) {
      return base::Errorf("local var {}: cannot initialize {} with a value of type {}", s.Name, typeName(*type),
                          typeName(*it));
    }
  }
  // Function variables hold constructible values only.
  if (auto part = findPart(*type, isNotConstructible)) {
    return base::Errorf("local var {}: a variable in the function address space cannot hold {}", s.Name, *part);
  }
  // Init is taken when the function starts: a value that reads a variable or a
  // pointer must be stored where the declaration stands, and inside a loop each time
  // the declaration is reached.
  const bool keepInit = init && loopDepth == 0 && !initReadsMemory(*init);
  if (uint64_t size = layoutOf(*type).size; size > kMaxPrivateBytes) {
    return base::Errorf("var {}: {} bytes exceed the {} bytes WGSL allows a variable in the function address space",
                        s.Name, size, kMaxPrivateBytes);
  }
  const uint32_t index = static_cast<uint32_t>(currentFunc.LocalVars.size());
  currentFunc.LocalVars.push_back(ir::LocalVariable{s.Name, *type, keepInit ? init : std::nullopt});
  ir::ExpressionHandle var = addExpression(ir::ExprLocalVariable{index});
  if (init && !keepInit) target.push_back({ir::StmtStore{var, *init}});
  // Every execution of a declaration without initialiser starts the variable at zero;
  // the zero stored when the function starts serves only a declaration run once.
  if (!init && loopDepth > 0) target.push_back({ir::StmtStore{var, addExpression(ir::ExprZeroValue{*type})}});
  varDecls.push_back(VarDeclInfo{s.Name, s.Span, false});
  // The name is bound last, after its initializer has been lowered. In an inner block, var x = x +
  // 1 therefore reads the outer x. The index links the binding to its varDecls entry, which is
  // where use is tracked for the warning.
  return bindLocal(s.Name, LocalBinding{var, static_cast<int>(varDecls.size() - 1), std::nullopt});
}

base::Status Lowerer::lowerLocalConst(const ConstDecl& decl, ir::Block& target) {
  if (!decl.Init) return base::Errorf("local const '{}' must have initializer", decl.Name);
  std::optional<ir::TypeHandle> type;
  if (decl.Type) {
    auto t = resolveType(*decl.Type);
    if (!t) return base::Errorf("const '{}' type: {}", decl.Name, t.error());
    type = *t;
  }
  // Only an untyped const can stay abstract; a let or a written type fixes a concrete type and
  // takes the general path below. Nothing is pushed to target here, so the handle 0 in the binding
  // is a filler and the value is in the third field.
  if (!type && !decl.IsLet && isAbstract(*decl.Init)) {
    // Kept exact, like a module constant: each use takes its context's type.
    auto v = evalAbstract(*decl.Init);
    if (!v) return base::Errorf("const '{}' initializer: {}", decl.Name, v.error());
    if (decl.Name != "_") return bindLocal(decl.Name, LocalBinding{ir::ExpressionHandle(0), -1, *v});
    return base::Ok();
  }
  if (!type && !decl.IsLet && isAbstractVector(*decl.Init)) {
    auto v = evalAbstractVector(*decl.Init);
    if (!v) return base::Errorf("const '{}' initializer: {}", decl.Name, v.error());
    // The binding holds an index into localAbstractVectors and not the components. The list only
    // grows while a function is lowered, so an index stays good even after the vector reallocates.
    localAbstractVectors.push_back(std::move(*v));
    const int index = static_cast<int>(localAbstractVectors.size() - 1);
    if (decl.Name != "_") return bindLocal(decl.Name, LocalBinding{ir::ExpressionHandle(0), -1, std::nullopt, false, index});
    return base::Ok();
  }
  if (!decl.IsLet && !type) {
    // Built-in calls and vector arithmetic on constants: their WGSL errors here, and an
    // abstract result kept exact.
    auto v = evalConstant(*decl.Init);
    // Evaluation errors are final, but other failures are dropped on purpose: they mean this
    // evaluator could not handle the expression, and the general lowering below gets its turn.
    if (!v && (isEvaluationError(v.error()) || base::Is(v.error(), ErrNotConstEvaluated))) {
      return base::Errorf("const '{}' initializer: {}", decl.Name, v.error());
    }
    // No kind and no columns means an abstract result that is not a matrix, which is kept exact. A
    // result with a concrete kind falls through and is lowered as an ordinary expression.
    if (v && !v->kind && !v->columns) {
      if (decl.Name == "_") return base::Ok();
      if (!v->vector) return bindLocal(decl.Name, LocalBinding{ir::ExpressionHandle(0), -1, v->components[0]});
      localAbstractVectors.push_back(std::move(v->components));
      const int index = static_cast<int>(localAbstractVectors.size() - 1);
      return bindLocal(decl.Name, LocalBinding{ir::ExpressionHandle(0), -1, std::nullopt, false, index});
    }
  }
  if (!decl.IsLet && namesRuntimeValue(*decl.Init, 0)) {
    return base::Errorf("const '{}' initializer: not a constant expression", decl.Name);
  }
  // The next expression's index is noted before lowering, so the handle that comes back can be
  // classed as new or old. If 12 expressions exist, a handle of 12 or more was made by this
  // initializer, while 5 belongs to an earlier one.
  const uint32_t before = currentExprIdx;
  auto h = lowerExpression(*decl.Init, target, type ? hintFor(*type) : std::nullopt);
  if (!h) return base::Errorf("const '{}' initializer: {}", decl.Name, h.error());
  auto it = typeOfExpr(*this, *h);
  const bool pointer = namesPointer(*decl.Init);
  if (type && pointer && it) {
    if (auto st = checkPointerLet(decl, *type, *h, *it); !st) return st;
  } else if (type && it && *it != *type) {
    return base::Errorf("const '{}': cannot initialize {} with a value of type {}", decl.Name, typeName(*type), typeName(*it));
  }
  // A pointer may lead to a runtime-sized array, which cannot be held as a value. The check is for
  // initializers whose value is actually read.
  if (!pointer) {
    if (auto st = checkLoadable(*h, fmt::format("const '{}'", decl.Name)); !st) return st;
  }
  if (!decl.IsLet) {
    // A constant is checked as a module-scope one is, vectors included, rather than
    // wrapping at run time.
    if (auto folded = foldIntegerConstant(*h); !folded) return base::Errorf("const '{}' initializer: {}", decl.Name, folded.error());
  }
  ir::ExpressionHandle value = *h;
  // An expression made here is evaluated here; one made earlier already was.
  const bool fresh = h->Index() >= before;
  const auto& kind = currentFunc.Expressions[h->Index()].Kind;
  const bool variable = std::holds_alternative<ir::ExprLocalVariable>(kind) || std::holds_alternative<ir::ExprGlobalVariable>(kind);
  // With let old = i; followed by i = i + 1, a plain alias would make old show the new value. A
  // fresh access expression is emitted before the store reads it; a bare variable reference has
  // nothing to emit.
  if (!pointer && refersToMutableStorage(*h)) {
    // A reference reads the storage wherever it is used; the name must keep the value
    // the storage had here, so it is copied into a variable of its own.
    if (!it) return base::Errorf("const '{}': cannot resolve the initializer's type", decl.Name);
    const uint32_t index = static_cast<uint32_t>(currentFunc.LocalVars.size());
    currentFunc.LocalVars.push_back(ir::LocalVariable{decl.Name, *it, std::nullopt});
    value = addExpression(ir::ExprLocalVariable{index});
    if (fresh && !variable) target.push_back({ir::StmtEmit{ir::Range{*h, ir::ExpressionHandle(h->Index() + 1)}}});
    target.push_back({ir::StmtStore{value, *h}});
  } else if (pointer) {
    // A pointer (let p = &a[i]) names the same storage: nothing is copied or loaded,
    // but its indices are evaluated here, once.
    auto pinned = pinReference(*h, target);
    if (!pinned) return base::Errorf("const '{}' initializer: {}", decl.Name, pinned.error());
    value = *pinned;
  } else if (fresh && !variable) {
    target.push_back({ir::StmtEmit{ir::Range{*h, ir::ExpressionHandle(h->Index() + 1)}}});
  }
  // The name _ has its initializer checked and evaluated, but it is not bound, so several such
  // declarations can stand in one scope. The last field marks a pointer name, which namesPointer
  // reads when the name is used later.
  if (decl.Name != "_") return bindLocal(decl.Name, LocalBinding{value, -1, std::nullopt, !decl.IsLet, -1, pointer});
  return base::Ok();
}

// Compares the written pointer type with what the initializer points to, in three parts: pointee
// type, address space and access mode. Handles alone cannot be compared as for other values,
// because the initializer may be a reference that has the storage's own type and not a pointer
// type.
base::Status Lowerer::checkPointerLet(const ConstDecl& decl, ir::TypeHandle declared, ir::ExpressionHandle init,
                                     ir::TypeHandle initType) {
  // A name for storage has the storage's type; a pointer value its pointer type.
  ir::TypeHandle pointee = initType;
  std::optional<ir::AddressSpace> space;
  if (const auto* p = std::get_if<ir::PointerType>(typeInner(initType))) {
    pointee = p->Base;
    space = p->Space;
  }
  const auto storage = storageOf(init);
  // The space found by walking to the root variable takes precedence over the one in the pointer
  // type. When neither is known, space stays empty and is not compared.
  if (storage) space = storage->first;
  const auto* want = std::get_if<ir::PointerType>(typeInner(declared));
  // The access mode is only in the written type, behind any aliases that name it.
  const Type* spelled = decl.Type.get();
  // Follows plain names through the alias list until something else is reached. With alias A = B
  // and alias B = ptr<storage, u32, read_write>, two hops arrive at the ptr type. A name that is
  // no alias ends the walk with null, and the hop limit ends it for aliases that refer to each
  // other.
  for (int hop = 0; spelled && hop <= kMaxLoweringDepth; ++hop) {
    const auto* named = dynamic_cast<const NamedType*>(spelled);
    if (!named || !named->TypeParams.empty()) break;
    const auto alias = std::find_if(tree.Aliases.begin(), tree.Aliases.end(),
                                    [&](const auto& a) { return a && a->Name == named->Name; });
    spelled = alias == tree.Aliases.end() ? nullptr : (*alias)->Type.get();
  }
  const auto* written = dynamic_cast<const PtrType*>(spelled);
  auto wantAccess = want ? accessMode(want->Space, written ? written->AccessMode : "") : base::Result<ir::StorageAccess>();
  auto name = [&](ir::AddressSpace sp, ir::TypeHandle base, std::optional<ir::StorageAccess> access) {
    // The access mode is printed for storage pointers alone, so a function pointer reads
    // ptr<function, i32> and a storage one ptr<storage, i32, read>.
    std::string_view mode = !access || sp != ir::AddressSpace::Storage ? ""
                            : *access == ir::StorageAccess::ReadWrite ? ", read_write"
                                                                      : ", read";
    return fmt::format("ptr<{}, {}{}>", AddressSpaceName(sp), typeName(base), mode);
  };
  const bool sameAccess = !storage || !wantAccess || *wantAccess == storage->second;
  if (want && want->Base == pointee && (!space || *space == want->Space) && sameAccess) return base::Ok();
  const std::string got = space ? name(*space, pointee, storage ? std::optional(storage->second) : std::nullopt)
                                : fmt::format("a pointer to {}", typeName(pointee));
  const std::string to = want ? name(want->Space, want->Base, wantAccess ? std::optional(*wantAccess) : std::nullopt)
                              : typeName(declared);
  return base::Errorf("const '{}': cannot initialize {} with {}", decl.Name, to, got);
}

// Judges by the form of the expression, not by its type: an address-of, or a name already bound as
// a pointer. The flag carries over, so after let p = &a; let q = p; the name q counts as a pointer
// as well.
bool Lowerer::namesPointer(const Expr& init) const {
  if (const auto* u = dynamic_cast<const UnaryExpr*>(&init)) return u->Op == TokenKind::TokenAmpersand;
  if (const auto* id = dynamic_cast<const Ident*>(&init)) {
    auto it = locals.find(id->Name);
    return it != locals.end() && it->second.pointer;
  }
  return false;
}

namespace {

// Whether h denotes storage that the function may write: a variable outside the
// uniform and handle spaces, or a part of one; with throughPointers also what a pointer
// argument or a load's pointer leads to ((*p).x writes through p).
bool writableStorage(const ir::Module& m, const ir::Function& f, ir::ExpressionHandle h, bool throughPointers) {
  // Walks from an access down through its bases to the root, so for s.items[3] it ends at the
  // variable s. The step limit and the bounds test make the walk end with false on a chain that is
  // too deep or malformed.
  for (int guard = 0; guard <= kMaxLoweringDepth && h.Index() < f.Expressions.size(); ++guard) {
    const auto& k = f.Expressions[h.Index()].Kind;
    if (std::holds_alternative<ir::ExprLocalVariable>(k)) return true;
    if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&k)) {
      const ir::GlobalVariable* gv = ir::At(m.GlobalVariables, g->Variable);
      return gv && gv->Space != ir::AddressSpace::Uniform && gv->Space != ir::AddressSpace::Handle;
    }
    const auto* arg = std::get_if<ir::ExprFunctionArgument>(&k);
    // Without throughPointers an argument falls to the last branch and gives false. That is the
    // mode for deciding on copies, while assignment uses the other, where an argument qualifies if
    // its type is a pointer.
    if (arg && throughPointers) {
      if (arg->Index >= f.Arguments.size()) return false;
      const ir::Type* t = ir::At(m.Types, f.Arguments[arg->Index].Type);
      return t && std::holds_alternative<ir::PointerType>(t->Inner);
    }
    const auto* ld = std::get_if<ir::ExprLoad>(&k);
    if (ld && throughPointers) {
      h = ld->Pointer;
    } else if (const auto* a = std::get_if<ir::ExprAccess>(&k)) {
      h = a->Base;
    } else if (const auto* ai = std::get_if<ir::ExprAccessIndex>(&k)) {
      h = ai->Base;
    } else {
      return false;
    }
  }
  return false;
}

bool isAssignable(const ir::Module& m, const ir::Function& f, ir::ExpressionHandle h) {
  return writableStorage(m, f, h, true);
}

}  // namespace

std::optional<std::pair<ir::AddressSpace, ir::StorageAccess>> Lowerer::storageOf(ir::ExpressionHandle h) const {
  using Storage = std::pair<ir::AddressSpace, ir::StorageAccess>;
  // The same walk as in writableStorage, but it reports the root's address space and access mode,
  // and it follows loads without being asked. An empty result means that the value has no storage
  // behind it or that the root is unknown.
  for (int guard = 0; guard <= kMaxLoweringDepth && h.Index() < currentFunc.Expressions.size(); ++guard) {
    const auto& k = currentFunc.Expressions[h.Index()].Kind;
    if (std::holds_alternative<ir::ExprLocalVariable>(k)) return Storage{ir::AddressSpace::Function, ir::StorageAccess::ReadWrite};
    if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&k)) {
      const ir::GlobalVariable* gv = ir::At(module->GlobalVariables, g->Variable);
      // globalAccess runs parallel to the module's global variables, so the same index serves
      // both. The size test covers a variable that has no recorded access mode.
      if (!gv || g->Variable.Index() >= globalAccess.size()) return std::nullopt;
      return Storage{gv->Space, globalAccess[g->Variable.Index()]};
    }
    if (const auto* arg = std::get_if<ir::ExprFunctionArgument>(&k)) {
      // Pointer parameters point into the function or private space.
      if (arg->Index >= currentFunc.Arguments.size()) return std::nullopt;
      const auto* p = std::get_if<ir::PointerType>(typeInner(currentFunc.Arguments[arg->Index].Type));
      if (!p) return std::nullopt;
      return Storage{p->Space, ir::StorageAccess::ReadWrite};
    }
    if (const auto* ld = std::get_if<ir::ExprLoad>(&k)) {
      h = ld->Pointer;
    } else if (const auto* a = std::get_if<ir::ExprAccess>(&k)) {
      h = a->Base;
    } else if (const auto* ai = std::get_if<ir::ExprAccessIndex>(&k)) {
      h = ai->Base;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

base::Status Lowerer::checkLoadable(ir::ExpressionHandle h, std::string_view what) {
  auto t = inferTypeFromExpression(h);
  const ir::TypeInner* inner = t ? typeInner(*t) : nullptr;
  // Pointers pass because only a value has to be constructible; a pointer to a runtime-sized array
  // is legal. For values, findPart also looks inside, so a struct that ends in such an array is
  // refused too.
  if (!inner || std::holds_alternative<ir::PointerType>(*inner)) return base::Ok();
  const ir::TypeHandle value = *t;
  if (auto part = findPart(value, isRuntimeSized)) {
    return base::Errorf("{} cannot be a value of type {}: a runtime-sized array ({}) is not constructible, so it can "
                        "only be indexed, passed to arrayLength or pointed to",
                        what, typeName(value), *part);
  }
  return base::Ok();
}

// Uniforms, textures and samplers (which cannot be copied) are never written, so a
// name for one needs no copy.
bool Lowerer::refersToMutableStorage(ir::ExpressionHandle h) const {
  return writableStorage(*module, currentFunc, h, false);
}

// Saves a value in a new variable at this point in target and returns a reference to it, so later
// statements cannot change what is read back. The store and the returned reference are two
// separate expressions for the same variable.
ir::ExpressionHandle Lowerer::spill(ir::ExpressionHandle value, ir::TypeHandle type, std::string name, ir::Block& target) {
  const uint32_t index = static_cast<uint32_t>(currentFunc.LocalVars.size());
  currentFunc.LocalVars.push_back(ir::LocalVariable{std::move(name), type, std::nullopt});
  target.push_back({ir::StmtStore{addExpression(ir::ExprLocalVariable{index}), value}});
  return addExpression(ir::ExprLocalVariable{index});
}

// Freezes the indices of a reference while leaving it a reference. For a[i].x with a variable i,
// the value of i goes into _index, and the result is a[_index].x, still naming a's storage even if
// i changes later.
base::Result<ir::ExpressionHandle> Lowerer::pinReference(ir::ExpressionHandle ref, ir::Block& target) {
  // The chain of accesses from ref down to its root (a variable, argument or load).
  std::vector<ir::ExpressionHandle> chain;
  for (ir::ExpressionHandle h = ref;;) {
    const auto& kind = currentFunc.Expressions[h.Index()].Kind;
    if (const auto* a = std::get_if<ir::ExprAccess>(&kind)) {
      chain.push_back(h);
      h = a->Base;
    } else if (const auto* ai = std::get_if<ir::ExprAccessIndex>(&kind)) {
      chain.push_back(h);
      h = ai->Base;
    } else {
      chain.push_back(h);
      break;
    }
    if (chain.size() > static_cast<size_t>(kMaxLoweringDepth)) return nestingError();
  }
  ir::ExpressionHandle current = chain.back();
  bool rebuilt = false;
  // Goes from the root outwards, since each link needs its finished base. For a[i].x the chain is
  // {.x, a[i], a}: the loop starts after the root a, handles a[i] at 1 and then .x at 0. A chain
  // with just a root skips the loop and returns ref itself.
  for (size_t i = chain.size() - 1; i-- > 0;) {
    // The kind is copied and not referenced, because addExpression and spill below append to
    // Expressions, which can reallocate and leave a reference dangling.
    const ir::ExpressionKind kind = currentFunc.Expressions[chain[i].Index()].Kind;
    if (const auto* a = std::get_if<ir::ExprAccess>(&kind)) {
      ir::ExpressionHandle index = a->Index;
      if (initReadsMemory(index)) {
        auto t = inferTypeFromExpression(index);
        if (!t) return base::Errorf("index: {}", t.error());
        index = spill(index, *t, "_index", target);
        rebuilt = true;
      }
      // Once one index has been replaced, each link further out must be rebuilt, because the old
      // ones still point at the old base. Until then the existing expressions are reused.
      current = rebuilt ? addExpression(ir::ExprAccess{current, index}) : chain[i];
    } else {
      const uint32_t member = std::get<ir::ExprAccessIndex>(kind).Index;
      current = rebuilt ? addExpression(ir::ExprAccessIndex{current, member}) : chain[i];
    }
  }
  return current;
}

// Pushes in a fixed order: what the left reference needs, its pinned indices, the old value for a
// compound operator, the right side's statements, and then the store. The right side is lowered
// into a block of its own so that it is known in time whether it has statements at all.
base::Status Lowerer::lowerAssign(const AssignStmt& s, ir::Block& target) {
  if (!s.Left || !s.Right) return base::NewError("assignment without an operand");
  if (const auto* id = dynamic_cast<const Ident*>(s.Left.get()); id && id->Name == "_") {
    // Assigning to _ stores nothing, but the right side is still lowered and emitted, so its type
    // errors and calls remain.
    auto h = lowerExpression(*s.Right, target);
    if (!h) return h.error();
    // A pointer is only named, never read: evaluating the variable behind it would load
    // it whole (a runtime-sized array cannot be loaded at all).
    if (namesPointer(*s.Right)) return base::Ok();
    if (auto st = checkLoadable(*h, "the right side of _ ="); !st) return st;
    target.push_back({ir::StmtEmit{ir::Range{*h, ir::ExpressionHandle(h->Index() + 1)}}});
    return base::Ok();
  }
  const Expr* left = s.Left.get();
  // *p = v is handled by lowering p itself, since a store takes the pointer. The star is stripped
  // once, and the operand then goes through the same checks as any other left side.
  if (const auto* u = dynamic_cast<const UnaryExpr*>(left); u && u->Op == TokenKind::TokenStar && u->Operand) {
    left = u->Operand.get();
  }
  auto pointer = lowerExpression(*left, target);
  if (!pointer) return pointer.error();
  if (!isAssignable(*module, currentFunc, *pointer)) return base::NewError("cannot assign to a value that is not a variable");
  // isAssignable accepts each storage variable without looking at its access mode, so read-only
  // buffers have to be turned away here.
  if (auto where = storageOf(*pointer); where && where->first == ir::AddressSpace::Storage &&
                                        where->second == ir::StorageAccess::Read) {
    return base::NewError("cannot assign to a read-only storage buffer: writes need var<storage, read_write>");
  }
  std::optional<ir::BinaryOperator> op;
  if (s.Op != TokenKind::TokenEqual) {
    op = LookupAssignOp(s.Op);
    if (!op) return base::Errorf("unsupported assignment operator {}", s.Op);
  }
  const bool shift = op == ir::BinaryOperator::ShiftLeft || op == ir::BinaryOperator::ShiftRight;
  // A shift amount is a u32 whatever the left type is, so in x <<= 2 with an i32 x the 2 is hinted
  // as a 4-byte unsigned value. Other operators and plain assignment take the hint from the left
  // side.
  ScalarHint hint = shift ? ScalarHint(ir::ScalarType{ir::ScalarKind::Uint, 4}) : hintForExpr(*pointer);
  // The left reference is evaluated before the right side: when the right side runs
  // statements (calls) that may change what the reference's indices read, the indices
  // (and a compound assignment's current value) are taken first.
  ir::Block rightStatements;
  auto right = lowerExpression(*s.Right, rightStatements, hint);
  if (!right) return right.error();
  if (shift) {
    if (auto st = checkShiftAmount(*s.Right, *pointer, *right); !st) return st;
  }
  // In a[i] += f(), f may change i or a[i]. Its call sits in rightStatements, so the index and the
  // old element are saved to _index and _lhs before those statements are appended. Without such
  // statements nothing can intervene and no copies are made.
  const bool sideEffects = !rightStatements.empty();
  if (sideEffects) {
    auto pinned = pinReference(*pointer, target);
    if (!pinned) return pinned.error();
    pointer = *pinned;
  }
  ir::ExpressionHandle value = *right;
  if (op) {
    // A pointer value (a pointer parameter) is read through a load; a variable is
    // read where it is referenced.
    ir::ExpressionHandle current = *pointer;
    auto pt = inferTypeFromExpression(*pointer);
    if (pt && std::holds_alternative<ir::PointerType>(*typeInner(*pt))) current = addExpression(ir::ExprLoad{*pointer});
    if (sideEffects) {
      auto ct = inferTypeFromExpression(current);
      if (!ct) return base::Errorf("compound assignment: {}", ct.error());
      current = spill(current, *ct, "_lhs", target);
    }
    value = addExpression(ir::ExprBinary{*op, current, *right});
  }
  std::move(rightStatements.begin(), rightStatements.end(), std::back_inserter(target));
  if (auto st = checkLoadable(value, "the assigned value"); !st) return st;
  if (auto target_ = inferTypeFromExpression(*pointer)) {
    ir::TypeHandle want = *target_;
    // A pointer on the left is compared by what it points to, because the value is stored there.
    // For a reference the type is already that of the storage.
    if (const auto* p = std::get_if<ir::PointerType>(typeInner(want))) want = p->Base;
    if (auto st = checkType(value, want, "assigned value"); !st) return st;
  }
  target.push_back({ir::StmtStore{*pointer, value}});
  return base::Ok();
}

base::Status Lowerer::lowerIf(const IfStmt& s, ir::Block& target) {
  if (!s.Condition) return base::NewError("if without a condition");
  auto cond = lowerExpression(*s.Condition, target);
  if (!cond) return cond.error();
  if (auto st = checkCondition(*cond, "if condition"); !st) return st;
  // The condition's own statements went into target, ahead of the if, so they run once whichever
  // branch is taken. The two branches are filled separately and the statement is pushed when both
  // are complete.
  ir::StmtIf stmt{*cond, {}, {}};
  if (s.Body) {
    if (auto st = lowerBlock(*s.Body, stmt.Accept); !st) return st;
  }
  if (s.Else) {
    // An else holds either a block or another if, so it goes through lowerStatement. An else-if
    // thus becomes a nested StmtIf inside Reject.
    if (auto st = lowerStatement(*s.Else, stmt.Reject); !st) return st;
  }
  target.push_back({std::move(stmt)});
  return base::Ok();
}

namespace {

// The IR loop has no condition of its own, so the test becomes a negated break at the top of the
// body: while (i < n) turns into a loop that starts with if !(i < n) { break }. It must be added
// before the body's statements, or the first round would run untested.
void addBreakUnless(Lowerer& l, ir::ExpressionHandle cond, ir::Block& body) {
  ir::ExpressionHandle notCond = l.addExpression(ir::ExprUnary{ir::UnaryOperator::LogicalNot, cond});
  ir::Block brk;
  brk.push_back({ir::StmtBreak{}});
  body.push_back({ir::StmtIf{notCond, std::move(brk), {}}});
}

}  // namespace

base::Status Lowerer::lowerFor(const ForStmt& s, ir::Block& target) {
  pushScope();  // the header's declarations belong to the loop
  auto done = [&](base::Status st) {
    popScope();
    return st;
  };
  if (s.Init) {
    // The initializer goes into the enclosing target and is lowered before loopDepth rises, so it
    // runs once. In a for that is not itself inside a loop, var i = 0 can then keep its value as
    // the variable's Init.
    if (auto st = lowerStatement(*s.Init, target); !st) return done(st);
  }
  ir::StmtLoop loop;
  ++loopDepth;
  // Restores the loop state on each return, errors included. inContinuing is saved and cleared
  // because this loop's body is a fresh context: a break in it ends this loop even when the loop
  // stands in another one's continuing block.
  struct LoopExit {
    int& d;
    bool& continuing;
    bool saved;
    ~LoopExit() {
      --d;
      continuing = saved;
    }
  } exit{loopDepth, inContinuing, std::exchange(inContinuing, false)};
  if (s.Condition) {
    // The condition is lowered into the loop body and not into target, so any statements it needs
    // run again on each round.
    auto cond = lowerExpression(*s.Condition, loop.Body);
    if (!cond) return done(cond.error());
    if (auto st = checkCondition(*cond, "for condition"); !st) return done(st);
    addBreakUnless(*this, *cond, loop.Body);
  }
  if (s.Body) {
    if (auto st = lowerBlock(*s.Body, loop.Body); !st) return done(st);
  }
  if (s.Update) {
    // The update becomes the continuing block, so a continue in the body still reaches it. The
    // flag is set only after the body has been lowered; set earlier, it would reject each break
    // and continue in the body.
    inContinuing = true;
    if (auto st = lowerStatement(*s.Update, loop.Continuing); !st) return done(st);
  }
  target.push_back({std::move(loop)});
  return done(base::Ok());
}

// Builds the same shape as lowerFor without initializer and update. The header declares no names,
// so no extra scope is opened; the body gets its own from lowerBlock.
base::Status Lowerer::lowerWhile(const WhileStmt& s, ir::Block& target) {
  ir::StmtLoop loop;
  ++loopDepth;
  struct LoopExit {
    int& d;
    bool& continuing;
    bool saved;
    ~LoopExit() {
      --d;
      continuing = saved;
    }
  } exit{loopDepth, inContinuing, std::exchange(inContinuing, false)};
  if (!s.Condition) return base::NewError("while without a condition");
  auto cond = lowerExpression(*s.Condition, loop.Body);
  if (!cond) return cond.error();
  if (auto st = checkCondition(*cond, "while condition"); !st) return st;
  addBreakUnless(*this, *cond, loop.Body);
  if (s.Body) {
    if (auto st = lowerBlock(*s.Body, loop.Body); !st) return st;
  }
  target.push_back({std::move(loop)});
  return base::Ok();
}

base::Status Lowerer::lowerLoop(const LoopStmt& s, ir::Block& target) {
  ir::StmtLoop loop;
  ++loopDepth;
  // Undoes the depth and the saved flag on each way out. Since lowering the continuing block sets
  // inContinuing below, the restore also keeps that setting from reaching the statements after
  // this loop.
  struct LoopExit {
    int& d;
    bool& continuing;
    bool saved;
    ~LoopExit() {
      --d;
      continuing = saved;
    }
  } exit{loopDepth, inContinuing, std::exchange(inContinuing, false)};
  // The continuing block sees the body's declarations.
  pushScope();
  auto done = [&](base::Status st) {
    popScope();
    return st;
  };
  if (s.Body) {
    for (const auto& st : s.Body->Statements) {
      if (!st) continue;
      // The body's statements are lowered one by one and not through lowerBlock, which would pop
      // their scope before the continuing block is lowered.
      if (auto r = lowerStatement(*st, loop.Body); !r) return done(r);
    }
  }
  if (s.Continuing) {
    inContinuing = true;
    ++continuingDepth;
    // The count restarts at zero, so only switches opened inside the continuing block count. For a
    // loop that stands in a switch, a break in its continuing block would otherwise pass as a
    // break of the outer switch. The outer count is put back before the error test, so it is right
    // on both paths.
    const int switchesAround = std::exchange(switchesInContinuing, 0);
    auto st = lowerBlock(*s.Continuing, loop.Continuing);
    switchesInContinuing = switchesAround;
    --continuingDepth;
    if (!st) return done(st);
  }
  target.push_back({std::move(loop)});
  return done(base::Ok());
}

namespace {

// The integer components of a module constant, if it is an i32 or u32 scalar or a vector
// of them.
std::optional<std::vector<int64_t>> constantIntegers(const ir::Module& m, ir::ConstantHandle h, int depth = 0) {
  // Recursion is limited to a vector and its scalar parts. A missing constant, another type or a
  // part that is not a single integer gives an empty result, which callers take as not foldable.
  const ir::Constant* c = ir::At(m.Constants, h);
  const ir::Type* t = c ? ir::At(m.Types, c->Type) : nullptr;
  if (t == nullptr || depth > 1 ||
      (!std::holds_alternative<ir::ScalarType>(t->Inner) && !std::holds_alternative<ir::VectorType>(t->Inner))) {
    return std::nullopt;
  }
  if (const auto* s = std::get_if<ir::ScalarValue>(&c->Value)) {
    if (s->Kind == ir::ScalarKind::Sint) return std::vector<int64_t>{static_cast<int64_t>(s->Bits)};
    if (s->Kind == ir::ScalarKind::Uint) return std::vector<int64_t>{static_cast<int64_t>(s->Bits & 0xFFFFFFFFu)};
    return std::nullopt;
  }
  std::vector<int64_t> out;
  for (ir::ConstantHandle part : std::get<ir::CompositeValue>(c->Value).Components) {
    auto v = constantIntegers(m, part, depth + 1);
    if (!v || v->size() != 1) return std::nullopt;
    out.push_back(v->front());
  }
  return out;
}

}  // namespace

// Computes the integer value of an expression as 64-bit components, one for a scalar and one per
// element for a vector. The three outcomes differ in meaning: an error is a broken constant rule,
// an empty result means not a foldable integer, and a list is the value.
base::Result<std::optional<std::vector<int64_t>>> Lowerer::foldIntegerConstant(ir::ExpressionHandle h, int d) {
  using Folded = std::optional<std::vector<int64_t>>;
  if (d > kMaxLoweringDepth) return nestingError();
  if (h.Index() >= currentFunc.Expressions.size()) return Folded();
  const ir::ExpressionKind& kind = currentFunc.Expressions[h.Index()].Kind;
  if (const auto* lit = std::get_if<ir::Literal>(&kind)) {
    if (const auto* v = std::get_if<ir::LiteralI32>(&lit->Value)) return Folded(std::vector<int64_t>{v->Value});
    if (const auto* v = std::get_if<ir::LiteralU32>(&lit->Value)) return Folded(std::vector<int64_t>{v->Value});
    return Folded();
  }
  if (const auto* c = std::get_if<ir::ExprCompose>(&kind)) {
    std::vector<int64_t> out;
    for (ir::ExpressionHandle part : c->Components) {
      auto v = foldIntegerConstant(part, d + 1);
      if (!v || !*v) return v;
      // Parts are flattened in order, so vec4(vec2(1, 2), 3, 4) gives 1, 2, 3, 4. One part that
      // cannot be folded makes the whole result empty.
      out.insert(out.end(), (*v)->begin(), (*v)->end());
    }
    return Folded(std::move(out));
  }
  if (const auto* sp = std::get_if<ir::ExprSplat>(&kind)) {
    auto v = foldIntegerConstant(sp->Value, d + 1);
    if (!v || !*v || (*v)->size() != 1) return v;
    return Folded(std::vector<int64_t>(static_cast<size_t>(sp->Size), (**v)[0]));
  }
  if (const auto* c = std::get_if<ir::ExprConstant>(&kind)) return Folded(constantIntegers(*module, c->Constant));
  // Components of integer vectors (not of arrays, whose elements may be vectors).
  if (const auto* sw = std::get_if<ir::ExprSwizzle>(&kind)) {
    auto v = foldIntegerConstant(sw->Vector, d + 1);
    if (!v || !*v) return v;
    std::vector<int64_t> out;
    for (size_t i = 0; i < static_cast<size_t>(sw->Size); ++i) {
      // The pattern holds component positions: for (5, 6, 7) and .zx these are 2 and 0, which
      // gives 7, 5. A position beyond the vector ends the folding without an error.
      const auto at = static_cast<size_t>(sw->Pattern[i]);
      if (at >= (*v)->size()) return Folded();
      out.push_back((**v)[at]);
    }
    return Folded(std::move(out));
  }
  if (const auto* a = std::get_if<ir::ExprAccessIndex>(&kind)) {
    const auto base = exprInner(a->Base);
    if (!base || !std::holds_alternative<ir::VectorType>(*base)) return Folded();
    auto v = foldIntegerConstant(a->Base, d + 1);
    if (!v || !*v) return v;
    if (a->Index >= (*v)->size()) return Folded();
    return Folded(std::vector<int64_t>{(**v)[a->Index]});
  }
  // The scalar kind decides the range: i32 or u32.
  auto kindOf = [&](ir::ExpressionHandle e) -> std::optional<ir::ScalarKind> {
    auto t = exprInner(e);
    if (!t) return std::nullopt;
    if (const auto* s = std::get_if<ir::ScalarType>(&*t); s && s->Width == 4) return s->Kind;
    if (const auto* v = std::get_if<ir::VectorType>(&*t); v && v->Scalar.Width == 4) return v->Scalar.Kind;
    return std::nullopt;
  };
  const auto scalarKind = kindOf(h);
  if (scalarKind != ir::ScalarKind::Sint && scalarKind != ir::ScalarKind::Uint) return Folded();
  const bool sint = scalarKind == ir::ScalarKind::Sint;
  // Calculation is done in 64 bits and each result is then held against the 32-bit range of its
  // type. So 2147483647 + 1 is seen as 2147483648 and refused for i32, while the same number is
  // valid for u32.
  auto fits = [&](int64_t x) { return sint ? x >= INT32_MIN && x <= INT32_MAX : x >= 0 && x <= int64_t{UINT32_MAX}; };
  if (const auto* u = std::get_if<ir::ExprUnary>(&kind)) {
    if (u->Op != ir::UnaryOperator::Negate) return Folded();
    auto v = foldIntegerConstant(u->Expr, d + 1);
    if (!v || !*v) return v;
    for (int64_t& x : **v) {
      // Negating -2147483648 gives 2147483648, one past the i32 maximum, so this step can overflow
      // as well.
      x = -x;
      if (!fits(x)) return base::NewError("integer overflow in constant expression");
    }
    return v;
  }
  const auto* b = std::get_if<ir::ExprBinary>(&kind);
  if (!b) return Folded();
  using Op = ir::BinaryOperator;
  const bool shift = b->Op == Op::ShiftLeft || b->Op == Op::ShiftRight;
  if (b->Op != Op::Add && b->Op != Op::Subtract && b->Op != Op::Multiply && b->Op != Op::Divide && b->Op != Op::Modulo &&
      !shift) {
    return Folded();
  }
  auto l = foldIntegerConstant(b->Left, d + 1);
  if (!l || !*l) return l;
  auto r = foldIntegerConstant(b->Right, d + 1);
  if (!r || !*r) return r;
  const std::vector<int64_t>& a = **l;
  const std::vector<int64_t>& c = **r;
  // Sizes must match unless one side is a scalar, which is then applied to each component: (1, 2,
  // 3) * 2 pairs the 2 with each element and gives (2, 4, 6).
  if (a.size() != c.size() && a.size() != 1 && c.size() != 1) return Folded();
  std::vector<int64_t> out(std::max(a.size(), c.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t x = a[a.size() == 1 ? 0 : i];
    const int64_t y = c[c.size() == 1 ? 0 : i];
    // This has to come before the switch below, where a zero divisor would be undefined behaviour
    // in C++ itself.
    if ((b->Op == Op::Divide || b->Op == Op::Modulo) && y == 0) return base::NewError("division by zero in constant expression");
    // The amount is a u32 below 32, so x << y stays within 64 bits; whether the result
    // fits the shifted type is WGSL's rule that no bit that matters is shifted out.
    if (shift && (y < 0 || y >= 32)) return base::Errorf("{} (shift by {})", ErrShiftTooFar, y);
    switch (b->Op) {
      // For i32, 1 << 31 gives 2147483648, which the range check refuses, while -1 << 31 gives
      // -2147483648, which fits. For u32, 3 << 31 gives 6442450944 and is refused.
      case Op::ShiftLeft: out[i] = static_cast<int64_t>(static_cast<uint64_t>(x) << y); break;
      case Op::ShiftRight: out[i] = x >> y; break;
      case Op::Add: out[i] = x + y; break;
      case Op::Subtract: out[i] = x - y; break;
      case Op::Multiply: out[i] = x * y; break;  // both fit in 32 bits: no 64-bit overflow
      // -2147483648 / -1 is harmless in 64 bits and gives 2147483648, which the range check then
      // reports as overflow. Division truncates toward zero, so -7 / 2 is -3 and -7 % 2 is -1.
      case Op::Divide: out[i] = x / y; break;
      default: out[i] = x % y; break;
    }
    if (!fits(out[i])) return base::NewError("integer overflow in constant expression");
  }
  return Folded(std::move(out));
}

base::Result<ir::SwitchValue> Lowerer::lowerSwitchCaseValue(const Expr& e, std::optional<ir::ScalarKind> selectorKind) {
  const bool abstract = isAbstract(e);
  auto v = evalConstantIntExpr(e);
  if (!v) return base::Errorf("switch case selector: {}", v.error());
  ir::ScalarKind kind = v->first;
  // An abstract selector has no type of its own yet and follows the switch: case 3 on a u32
  // becomes a u32 value, and case -1 on a u32 fails the range check below. A concrete selector
  // must already have the matching kind.
  if (abstract && selectorKind == ir::ScalarKind::Uint) kind = ir::ScalarKind::Uint;
  if (!abstract && selectorKind && (*selectorKind == ir::ScalarKind::Sint || *selectorKind == ir::ScalarKind::Uint) &&
      kind != *selectorKind) {
    return base::NewError("switch case selector type does not match the selector's type");
  }
  if (kind == ir::ScalarKind::Uint) {
    if (v->second < 0 || v->second > std::numeric_limits<uint32_t>::max()) {
      return base::Errorf("switch case selector {} does not fit in u32", v->second);
    }
    return ir::SwitchValueU32{static_cast<uint32_t>(v->second)};
  }
  if (v->second < std::numeric_limits<int32_t>::min() || v->second > std::numeric_limits<int32_t>::max()) {
    return base::Errorf("switch case selector {} does not fit in i32", v->second);
  }
  return ir::SwitchValueI32{static_cast<int32_t>(v->second)};
}

base::Status Lowerer::lowerSwitch(const SwitchStmt& s, ir::Block& target) {
  if (!s.Selector) return base::NewError("switch without a selector");
  auto selector = lowerExpression(*s.Selector, target);
  if (!selector) return base::Errorf("switch selector: {}", selector.error());
  std::optional<ir::ScalarKind> kind;
  auto selType = exprInner(*selector);
  // The hint also exists for vectors, so the type is tested for being a scalar too. A vector
  // leaves kind empty and is refused together with floats and bools.
  if (auto h = hintForExpr(*selector); h && selType && std::holds_alternative<ir::ScalarType>(*selType)) kind = h->Kind;
  if (kind != ir::ScalarKind::Sint && kind != ir::ScalarKind::Uint) {
    return base::NewError("switch selector must be an i32 or u32 scalar");
  }
  ir::StmtSwitch sw{*selector, {}};
  std::set<int64_t> seen;
  ++switchDepth;
  // Raised together with switchDepth, so that a break inside a case is accepted even in a
  // continuing block. It must happen before the case bodies are lowered.
  ++switchesInContinuing;
  // Lowers both counters again on each return, since an error can leave from the middle of the
  // cases.
  struct SwitchExit {
    int& d;
    int& inContinuing;
    ~SwitchExit() {
      --d;
      --inContinuing;
    }
  } exit{switchDepth, switchesInContinuing};
  for (size_t i = 0; i < s.Cases.size(); ++i) {
    const SwitchCaseClause& clause = *s.Cases[i];
    ir::Block body;
    if (clause.Body) {
      // The body is lowered once per clause, before its selectors are looked at, so several
      // selectors do not create its expressions and variables several times.
      if (auto st = lowerBlock(*clause.Body, body); !st) return base::Errorf("switch case {} body: {}", i, st.error());
    }
    if (clause.IsDefault) {
      sw.Cases.push_back(ir::SwitchCase{ir::SwitchValueDefault{}, std::move(body), false});
      continue;
    }
    for (const auto& sel : clause.Selectors) {
      if (!sel) continue;
      auto v = lowerSwitchCaseValue(*sel, kind);
      if (!v) return base::Errorf("switch case {} selector: {}", i, v.error());
      int64_t key = std::holds_alternative<ir::SwitchValueU32>(*v) ? std::get<ir::SwitchValueU32>(*v).Value
                                                                    : std::get<ir::SwitchValueI32>(*v).Value;
      // Values are compared after conversion to the selector's type, widened to 64 bits, so case 1
      // and case 1u on a u32 switch collide. The limit below counts these distinct values, without
      // the default clause.
      if (!seen.insert(key).second) return base::Errorf("switch case {} selector: duplicate value {}", i, key);
      if (seen.size() > kMaxSwitchSelectors) {
        return base::Errorf("switch has more than {} case selectors, the most WGSL allows", kMaxSwitchSelectors);
      }
      // Each selector gets its own case with a copy of the body: case 1, 2 yields two cases whose
      // statements refer to the same expression handles. The body is not moved, because the next
      // selector needs it again.
      sw.Cases.push_back(ir::SwitchCase{*v, body, false});
    }
  }
  target.push_back({std::move(sw)});
  return base::Ok();
}

namespace {

// The operands of an expression that a value read may flow through; false when the
// kind is not known here, which the caller treats as reading memory.
bool operandsOf(const ir::ExpressionKind& kind, std::vector<ir::ExpressionHandle>& out) {
  // The list of kinds is closed: those not named, loads and variable references among them, end in
  // the last branch and count as reading memory. A new IR expression kind is thus treated as a
  // read until it is added here.
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ir::Literal> || std::is_same_v<T, ir::ExprConstant> ||
                      std::is_same_v<T, ir::ExprZeroValue> || std::is_same_v<T, ir::ExprFunctionArgument> ||
                      std::is_same_v<T, ir::ExprCallResult> || std::is_same_v<T, ir::ExprAtomicResult> ||
                      std::is_same_v<T, ir::ExprArrayLength>) {
          // A runtime-sized array's length does not change while the shader runs.
          return true;
        } else if constexpr (std::is_same_v<T, ir::ExprUnary> || std::is_same_v<T, ir::ExprDerivative> ||
                             std::is_same_v<T, ir::ExprAs>) {
          out.push_back(e.Expr);
        } else if constexpr (std::is_same_v<T, ir::ExprSplat>) {
          out.push_back(e.Value);
        } else if constexpr (std::is_same_v<T, ir::ExprRelational>) {
          out.push_back(e.Argument);
        } else if constexpr (std::is_same_v<T, ir::ExprAccessIndex>) {
          out.push_back(e.Base);
        } else if constexpr (std::is_same_v<T, ir::ExprSwizzle>) {
          out.push_back(e.Vector);
        } else if constexpr (std::is_same_v<T, ir::ExprBinary>) {
          out.insert(out.end(), {e.Left, e.Right});
        } else if constexpr (std::is_same_v<T, ir::ExprAccess>) {
          out.insert(out.end(), {e.Base, e.Index});
        } else if constexpr (std::is_same_v<T, ir::ExprSelect>) {
          out.insert(out.end(), {e.Condition, e.Accept, e.Reject});
        } else if constexpr (std::is_same_v<T, ir::ExprMath>) {
          out.push_back(e.Arg);
          // The second to fourth arguments are optional, and only those present are visited.
          for (const auto& a : {e.Arg1, e.Arg2, e.Arg3}) {
            if (a) out.push_back(*a);
          }
        } else if constexpr (std::is_same_v<T, ir::ExprCompose>) {
          out.insert(out.end(), e.Components.begin(), e.Components.end());
        } else {
          return false;
        }
        return true;
      },
      kind);
}

}  // namespace

// Post-order over the operands with an explicit stack; each expression's answer is
// kept for the whole function, so shared operands are visited once however many
// declarations reach them.
bool Lowerer::initReadsMemory(ir::ExpressionHandle h) {
  enum : int8_t { kUnknown = 0, kVisiting = 1, kNo = 2, kYes = 3 };
  std::vector<int8_t>& memo = readsMemory;
  const size_t count = currentFunc.Expressions.size();
  // Expressions are only appended, so earlier answers stay valid and new ones start as unknown.
  // Growing the memo before the loop also keeps the state reference below valid, since nothing
  // resizes it during the walk.
  if (memo.size() < count) memo.resize(count, kUnknown);
  if (h.Index() >= count) return true;
  std::vector<ir::ExpressionHandle> stack{h}, operands;
  while (!stack.empty()) {
    const ir::ExpressionHandle x = stack.back();
    int8_t& state = memo[x.Index()];
    // A shared operand can be on the stack more than once; the copy found second is already
    // answered and is dropped.
    if (state == kNo || state == kYes) {
      stack.pop_back();
      continue;
    }
    const ir::ExpressionKind& kind = currentFunc.Expressions[x.Index()].Kind;
    operands.clear();
    bool reads = !operandsOf(kind, operands);
    if (const auto* a = std::get_if<ir::ExprFunctionArgument>(&kind)) {
      // A pointer argument is read through wherever the value is used.
      const ir::Type* t = a->Index < currentFunc.Arguments.size() ? ir::At(module->Types, currentFunc.Arguments[a->Index].Type) : nullptr;
      // This replaces the answer from operandsOf, which names an argument as having no operands. A
      // plain u32 argument is not a read, a pointer argument is, and an argument of unknown type
      // counts as one.
      reads = !t || std::holds_alternative<ir::PointerType>(t->Inner);
    }
    if (reads) {
      state = kYes;
      stack.pop_back();
      continue;
    }
    // Each expression is met twice: first to push its unanswered operands, then to combine their
    // answers. For 2 + 3 the sum is marked visiting and both literals are pushed; they resolve to
    // no, and the sum, on top again, becomes no as well.
    if (state == kUnknown) {
      state = kVisiting;
      for (ir::ExpressionHandle o : operands) {
        if (o.Index() >= count) {
          state = kYes;
          break;
        }
        if (memo[o.Index()] == kUnknown) stack.push_back(o);
      }
      continue;
    }
    // Every operand is answered now (an operand still being visited would be a cycle,
    // which only hand-built IR has; it counts as a read).
    state = kNo;
    // One operand that reads memory is enough, so yes spreads upwards to each expression that uses
    // it.
    for (ir::ExpressionHandle o : operands) {
      if (o.Index() >= count || memo[o.Index()] != kNo) {
        state = kYes;
        break;
      }
    }
    stack.pop_back();
  }
  return memo[h.Index()] == kYes;
}

}  // namespace qelm::wgsl
