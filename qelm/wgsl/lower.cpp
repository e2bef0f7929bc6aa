// The lowering driver: built-in types, structs and their layout, module-scope
// variables, and the gathering of one positioned error per failing declaration.
//
// Struct layout follows WGSL's rules: a member sits at the next multiple of its
// alignment (@align overrides it), takes its size (@size overrides it), and arrays step
// by their element's size rounded up to the element's alignment, which is also the
// stride stored in the array type, so the IR's strides and offsets always agree.
#include <algorithm>
#include <bit>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "qelm/wgsl/lowerer.h"
#include "qelm/wgsl/tables.h"

namespace qelm::wgsl {

// ---- errors ----

std::string SourceError::Error() const {
  if (Span.Start.Line == 0) return Message;
  return fmt::format("{}:{}: {}", Span.Start.Line, Span.Start.Column, Message);
}

std::shared_ptr<SourceError> NewSourceError(std::string message, wgsl::Span span, std::string source) {
  return std::make_shared<SourceError>(SourceError{std::move(message), std::move(span), std::move(source)});
}

// Gives the first error in full and only counts the others: with three errors the text ends in
// "(and 2 more errors)".
std::string SourceErrors::Error() const {
  if (errors_.empty()) return "no errors";
  if (errors_.size() == 1) return errors_[0]->Error();
  return fmt::format("{} (and {} more errors)", errors_[0]->Error(), errors_.size() - 1);
}

base::Error SourceErrors::AsError() const { return base::MakeError<SourceErrors>(*this); }

// ---- driver ----

namespace {

// Works for alignments that are no power of two as well: roundUp(16, 20) is 35 / 16 * 16 = 32. An
// alignment of 0, which types without a memory layout have, leaves n as it is and avoids a
// division by zero.
uint64_t roundUp(uint64_t align, uint64_t n) { return align == 0 ? n : (n + align - 1) / align * align; }

}  // namespace

// The registry is built on the module's own type list, so the module has to be initialised before
// it.
Lowerer::Lowerer(const Module& t, std::string_view src)
    : tree(t), module(std::make_unique<ir::Module>()), source(src), registry(module->Types) {
  module->Types.reserve(16);
  types.reserve(16);
  locals.reserve(16);
  moduleConstants.reserve(16);
  functions.reserve(tree.Functions.size());
}

base::Error Lowerer::nestingError() {
  return base::Errorf("nesting deeper than {} levels", kMaxLoweringDepth);
}

// Records the error and lets the caller go on, so that one run can report several declarations.
// Run() turns a list that is not empty into a failure at the end.
void Lowerer::addError(std::string message, const Span& span) {
  errors.Add(NewSourceError(std::move(message), span, source));
}

// These names have to be known before any declaration is resolved. f16 is not among them, since
// WGSL has it only under 'enable f16;'.
void Lowerer::registerBuiltinTypes() {
  registerType("f32", ir::ScalarType{ir::ScalarKind::Float, 4});
  registerType("i32", ir::ScalarType{ir::ScalarKind::Sint, 4});
  registerType("u32", ir::ScalarType{ir::ScalarKind::Uint, 4});
  registerType("bool", ir::ScalarType{ir::ScalarKind::Bool, 1});
}

// Every type gets its nesting depth here, once, when its handle is first seen. Scalars count 0,
// vectors 1 and matrices 2, so a struct that holds an array<vec4<f32>, 4> has depth 3: one for the
// vector, one for the array, one for itself.
ir::TypeHandle Lowerer::registerType(std::string_view name, const ir::TypeInner& inner) {
  ir::TypeHandle h = registry.GetOrCreate(name, inner);
  // Types without a name can be reached through their handle alone.
  if (!name.empty()) types[std::string(name)] = h;
  // A handle below the size of typeDepths has its slot already, so a type that the registry found
  // again skips the computation.
  if (h.Index() >= typeDepths.size()) {
    // Parts are registered before what holds them, so their depths are known.
    int depth = std::visit(
        [&](const auto& t) -> int {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, ir::VectorType>) {
            return 1;
          } else if constexpr (std::is_same_v<T, ir::MatrixType>) {
            return 2;
          } else if constexpr (std::is_same_v<T, ir::ArrayType> || std::is_same_v<T, ir::BindingArrayType>) {
            return typeDepth(t.Base) + 1;
          } else if constexpr (std::is_same_v<T, ir::StructType>) {
            int deepest = 0;
            for (const ir::StructMember& m : t.Members) deepest = std::max(deepest, typeDepth(m.Type));
            return deepest + 1;
          } else {
            return 0;
          }
        },
        inner);
    typeDepths.resize(h.Index() + 1, 0);
    // Depths beyond 16 bits are held at the maximum. Wrapped around, a very deep type would get a
    // small number and pass checkTypeDepth.
    typeDepths[h.Index()] = static_cast<uint16_t>(std::min(depth, 0xFFFF));
  }
  return h;
}

base::Status Lowerer::checkTypeDepth(ir::TypeHandle h) const {
  if (typeDepth(h) <= kMaxCompositeDepth) return base::Ok();
  return base::Errorf("{} nests composite types {} deep, more than the {} levels allowed", typeName(h),
                      typeDepth(h), kMaxCompositeDepth);
}

namespace {

// The match is exact, letter case included. blend_src is listed although it has no use here, so
// that Run() gives its special message without also calling it unknown.
bool knownAttribute(std::string_view name) {
  static constexpr std::string_view kKnown[] = {
      "align",    "binding",   "blend_src", "builtin", "compute", "const",  "diagnostic",     "fragment", "group",
      "id",       "interpolate", "invariant", "location", "must_use", "size", "vertex", "workgroup_size"};
  return std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown);
}

}  // namespace

namespace {

// Every name that a type or expression mentions: identifiers, called functions and type
// names, parameters included. Walks with a work list, so that long operator chains take
// no stack.
void collectNames(const Type* type, const Expr* expr, std::vector<std::string_view>& out) {
  // Types and expressions refer to each other, through array sizes and constructor types, so both
  // lists are worked off in one loop. The names come out in no particular source order, and they
  // are views into the tree, which has to outlive them.
  std::vector<const Type*> types;
  std::vector<const Expr*> exprs;
  if (type) types.push_back(type);
  if (expr) exprs.push_back(expr);
  // Sends a child to the list for its static type. Absent children, such as the size of a
  // runtime-sized array, are passed over here so that the branches below need no null tests.
  auto push = [&](const auto& node) {
    using T = std::decay_t<decltype(*node)>;
    if (!node) return;
    if constexpr (std::is_base_of_v<Type, T>) {
      types.push_back(node.get());
    } else {
      exprs.push_back(node.get());
    }
  };
  while (!types.empty() || !exprs.empty()) {
    if (!types.empty()) {
      const Type* t = types.back();
      types.pop_back();
      if (const auto* n = dynamic_cast<const NamedType*>(t)) {
        out.push_back(n->Name);
        for (const TypePtr& p : n->TypeParams) push(p);
      } else if (const auto* a = dynamic_cast<const ArrayType*>(t)) {
        push(a->Element);
        push(a->Size);
      } else if (const auto* b = dynamic_cast<const BindingArrayType*>(t)) {
        push(b->Element);
        push(b->Size);
      } else if (const auto* p = dynamic_cast<const PtrType*>(t)) {
        push(p->PointeeType);
      }
      continue;
    }
    const Expr* e = exprs.back();
    exprs.pop_back();
    // An expression that matches no branch, such as a literal, mentions no names and simply drops
    // out.
    if (const auto* id = dynamic_cast<const Ident*>(e)) {
      out.push_back(id->Name);
    } else if (const auto* u = dynamic_cast<const UnaryExpr*>(e)) {
      push(u->Operand);
    } else if (const auto* b = dynamic_cast<const BinaryExpr*>(e)) {
      push(b->Left);
      push(b->Right);
    } else if (const auto* c = dynamic_cast<const CallExpr*>(e)) {
      // A call may really construct a struct or an alias, so the called name counts as a
      // dependency. If it turns out to be a function, lowerModuleScope ignores it.
      if (c->Func) out.push_back(c->Func->Name);
      for (const ExprPtr& a : c->Args) push(a);
    } else if (const auto* k = dynamic_cast<const ConstructExpr*>(e)) {
      push(k->Type);
      for (const ExprPtr& a : k->Args) push(a);
    } else if (const auto* bc = dynamic_cast<const BitcastExpr*>(e)) {
      push(bc->Type);
      push(bc->Expr);
    } else if (const auto* i = dynamic_cast<const IndexExpr*>(e)) {
      push(i->Expr);
      push(i->Index);
    } else if (const auto* m = dynamic_cast<const MemberExpr*>(e)) {
      // Only the base is followed: the member's name is looked up in its struct and must not be
      // taken for a module-scope declaration.
      push(m->Expr);
    }
  }
}

void collectNames(const std::vector<Attribute>& attrs, std::vector<std::string_view>& out) {
  for (const Attribute& a : attrs) {
    // Built-in value and interpolation names are no declarations' names.
    if (a.Name == "builtin" || a.Name == "interpolate") continue;
    // Arguments matter because a constant may stand in them: for a member with @size(N), N has to
    // be lowered before the struct.
    for (const ExprPtr& arg : a.Args) collectNames(nullptr, arg.get(), out);
  }
}

// Orders declarations by where they start, line first and then column.
bool before(const Span& a, const Span& b) {
  return std::pair(a.Start.Line, a.Start.Column) < std::pair(b.Start.Line, b.Start.Column);
}

}  // namespace

// Module-scope structs, constants, variables and aliases may name each other in any
// order: each is lowered after the declarations it names, and a declaration that names
// itself, directly or through others, is refused. A name is declared once at module
// scope; a later declaration of it is refused. Returns the functions so refused.
std::vector<size_t> Lowerer::lowerModuleScope() {
  // Works in three steps: gather every declaration with the names it mentions, refuse names that
  // are already taken, then lower what is left in dependency order. Errors are recorded as they
  // come, and a refused declaration does not stop the others.
  enum class Kind { Struct, Constant, Var, Alias, Function };
  struct Node {
    // Refers to a declaration by its kind and its index in that kind's list of the tree. The name,
    // span and mentioned names all point into the tree, so nothing is copied.
    Kind kind;
    size_t index;
    std::string_view name;
    const Span* span;
    std::vector<std::string_view> names;  // what it mentions
  };
  std::vector<Node> nodes;
  for (size_t i = 0; i < tree.Structs.size(); ++i) {
    const StructDecl& d = *tree.Structs[i];
    Node n{Kind::Struct, i, d.Name, &d.Span, {}};
    for (const auto& m : d.Members) {
      collectNames(m->Type.get(), nullptr, n.names);
      collectNames(m->Attributes, n.names);
    }
    nodes.push_back(std::move(n));
  }
  for (size_t i = 0; i < tree.Constants.size(); ++i) {
    const ConstDecl& d = *tree.Constants[i];
    Node n{Kind::Constant, i, d.Name, &d.Span, {}};
    collectNames(d.Type.get(), d.Init.get(), n.names);
    nodes.push_back(std::move(n));
  }
  for (size_t i = 0; i < tree.GlobalVars.size(); ++i) {
    const VarDecl& d = *tree.GlobalVars[i];
    Node n{Kind::Var, i, d.Name, &d.Span, {}};
    collectNames(d.Type.get(), d.Init.get(), n.names);
    collectNames(d.Attributes, n.names);
    nodes.push_back(std::move(n));
  }
  for (size_t i = 0; i < tree.Aliases.size(); ++i) {
    const AliasDecl& d = *tree.Aliases[i];
    Node n{Kind::Alias, i, d.Name, &d.Span, {}};
    collectNames(d.Type.get(), nullptr, n.names);
    nodes.push_back(std::move(n));
  }
  // Functions are appended after this point, so an index below declarations means something that
  // is lowered here.
  const size_t declarations = nodes.size();
  for (size_t i = 0; i < tree.Functions.size(); ++i) {
    // Functions take part only in the check for names already taken. Their names list stays empty
    // because nothing at module scope has to wait for them.
    nodes.push_back(Node{Kind::Function, i, tree.Functions[i]->Name, &tree.Functions[i]->Span, {}});
  }

  // The first declaration of a name in the source holds it.
  std::vector<size_t> bySource(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) bySource[i] = i;
  // The nodes are grouped by kind, so finding the first declaration of a name takes a sort by
  // position. Declarations at equal positions keep their order.
  std::stable_sort(bySource.begin(), bySource.end(),
                   [&](size_t a, size_t b) { return before(*nodes[a].span, *nodes[b].span); });
  std::map<std::string_view, size_t> holder;
  std::vector<bool> skip(nodes.size(), false);
  std::vector<size_t> refusedFunctions;
  for (size_t i : bySource) {
    const Node& n = nodes[i];
    // emplace leaves an existing entry alone, so the name goes on leading to the first declaration
    // and not to the one refused below.
    auto [it, fresh] = holder.emplace(n.name, i);
    if (fresh) continue;
    // Two functions are reported where functions are lowered.
    if (n.kind == Kind::Function && nodes[it->second].kind == Kind::Function) continue;
    skip[i] = true;
    addError(fmt::format("{} is already declared at module scope", n.name), *n.span);
    if (n.kind == Kind::Function) refusedFunctions.push_back(n.index);
  }

  // Depth first from each declaration in turn, lowering each after what it names.
  enum : uint8_t { kNew, kOpen, kDone };
  // Open means on the stack and waiting for its dependencies; done means lowered or refused.
  // Meeting an open node again is what reveals a cycle.
  std::vector<uint8_t> state(declarations, kNew);
  std::vector<std::pair<size_t, size_t>> stack;  // node, next name to follow
  auto kindName = [](Kind k) -> std::string_view {
    switch (k) {
      case Kind::Struct: return "struct";
      case Kind::Constant: return "constant";
      case Kind::Var: return "global var";
      case Kind::Alias: return "type alias";
      case Kind::Function: return "function";
    }
    return "";
  };
  for (size_t root = 0; root < declarations; ++root) {
    if (skip[root] || state[root] != kNew) continue;
    stack.push_back({root, 0});
    state[root] = kOpen;
    // The explicit stack keeps a long chain of constants, each naming the next, from using up the
    // call stack.
    while (!stack.empty()) {
      // Both names refer into the stack and dangle once it is pushed or popped. So next is
      // advanced before the push, and node is copied to done before the pop.
      auto& [node, next] = stack.back();
      if (next < nodes[node].names.size()) {
        auto it = holder.find(nodes[node].names[next++]);
        // Built-in names, functions and refused declarations impose no order. Whether such a name
        // is valid where it stands is left to the lowering of the declaration.
        if (it == holder.end() || it->second >= declarations || skip[it->second]) continue;
        const size_t dep = it->second;
        if (state[dep] == kNew) {
          state[dep] = kOpen;
          stack.push_back({dep, 0});
        } else if (state[dep] == kOpen) {
          // An open dependency closes a cycle. When a names b and b names a, the stack holds a and
          // b; b finds a open, the error goes to a, and both are skipped as the walk goes down
          // from the top of the stack to a.
          addError(fmt::format("{} {} refers to itself", kindName(nodes[dep].kind), nodes[dep].name), *nodes[dep].span);
          // Everything on the cycle is refused with it.
          for (auto s = stack.rbegin(); s != stack.rend(); ++s) {
            skip[s->first] = true;
            if (s->first == dep) break;
          }
        }
        continue;
      }
      const size_t done = node;
      stack.pop_back();
      state[done] = kDone;
      if (skip[done]) continue;
      const Node& n = nodes[done];
      base::Status st = base::Ok();
      switch (n.kind) {
        case Kind::Struct: st = lowerStruct(*tree.Structs[n.index]); break;
        case Kind::Constant: st = lowerConstant(*tree.Constants[n.index]); break;
        case Kind::Var: st = lowerGlobalVar(*tree.GlobalVars[n.index]); break;
        case Kind::Alias: {
          // Resolving the alias by its own name reports a bad target even when nothing uses the
          // alias.
          NamedType alias;
          alias.Name = std::string(n.name);
          if (auto t = resolveNamedType(alias); !t) st = t.error();
          break;
        }
        // Not reached, since functions lie beyond declarations; it is here so that the switch
        // names every kind.
        case Kind::Function: break;
      }
      if (!st) addError(st.error().Message(), *n.span);
    }
  }
  return refusedFunctions;
}

// The order of the steps matters: extensions and attributes first, then module scope, then all
// signatures, then the bodies, and the whole-module checks last. Errors gather along the way, and
// a result is returned only when there are none.
base::Result<std::unique_ptr<LowerResult>> Lowerer::Run() {
  registerBuiltinTypes();
  // f16 is the one extension this compiler implements; WGSL's others are refused by name.
  static constexpr std::string_view kOtherExtensions[] = {"clip_distances", "dual_source_blending", "primitive_index",
                                                          "subgroups"};
  for (const Enable& e : tree.Enables) {
    for (const std::string& name : e.Extensions) {
      // The flag is set before any type is resolved, so it holds for the whole module wherever f16
      // is used.
      if (name == "f16") {
        f16Enabled = true;
      } else if (std::find(std::begin(kOtherExtensions), std::end(kOtherExtensions), name) != std::end(kOtherExtensions)) {
        addError(fmt::format("extension {} is not supported", name), e.Span);
      } else {
        addError(fmt::format("unknown extension '{}'", name), e.Span);
      }
    }
  }
  // An attribute that WGSL does not define is an error, not a note to be ignored.
  auto unknown = [&](const std::vector<Attribute>& attrs) {
    for (const Attribute& a : attrs) {
      if (!knownAttribute(a.Name)) addError(fmt::format("unknown attribute @{}", a.Name), a.Span);
      // Dual-source blending is refused as an extension, so its attribute has no valid use.
      if (a.Name == "blend_src") addError("@blend_src needs 'enable dual_source_blending;', which is not supported", a.Span);
    }
  };
  // Stage inputs and outputs are the parameters and results of entry points and the
  // members of structs; nothing else takes their attributes.
  auto notIO = [&](const std::vector<Attribute>& attrs, std::string_view what) {
    for (const Attribute& a : attrs) {
      if (a.Name == "location" || a.Name == "builtin" || a.Name == "interpolate" || a.Name == "invariant") {
        addError(fmt::format("@{} applies only to entry-point inputs and outputs and struct members, not to {}", a.Name, what),
                 a.Span);
      }
    }
  };
  // Checks struct members for unknown attributes only: they may carry stage inputs and outputs, so
  // notIO does not apply to them.
  for (const auto& s : tree.Structs) {
    for (const auto& m : s->Members) unknown(m->Attributes);
  }
  for (const auto& v : tree.GlobalVars) {
    unknown(v->Attributes);
    notIO(v->Attributes, "a module-scope variable");
  }
  for (const auto& f : tree.Functions) {
    unknown(f->Attributes);
    unknown(f->ReturnAttrs);
    for (const auto& p : f->Params) unknown(p->Attributes);
    notIO(f->Attributes, "a function");
    // A function is an entry point if it carries one of the three stage attributes. Its parameters
    // and result may then take input and output attributes, while the function itself may not.
    const bool entry = std::any_of(f->Attributes.begin(), f->Attributes.end(), [](const Attribute& a) {
      return a.Name == "vertex" || a.Name == "fragment" || a.Name == "compute";
    });
    if (entry) continue;
    notIO(f->ReturnAttrs, "the result of a function that is no entry point");
    for (const auto& p : f->Params) notIO(p->Attributes, "a parameter of a function that is no entry point");
  }
  // Has to come before the signatures, because parameter and result types may name structs and
  // aliases.
  std::vector<size_t> duplicates = lowerModuleScope();
  // Every signature is known before any body, so a function may call a later one.
  signatures.resize(tree.Functions.size());
  for (size_t i = 0; i < tree.Functions.size(); ++i) {
    const FunctionDecl& f = *tree.Functions[i];
    // The list already holds functions refused for clashing with another kind of declaration; a
    // second function of the same name joins it here, while the first stays valid.
    if (functions.contains(f.Name)) duplicates.push_back(i);
    // The handle is the function's index in the tree, so handle, signature and module slot agree.
    // Refused functions keep their places for the same reason.
    functions[f.Name] = ir::FunctionHandle(static_cast<uint32_t>(i));
    FunctionSig& sig = signatures[i];
    sig.name = f.Name;
    sig.paramCount = f.Params.size();
    for (const Attribute& a : f.Attributes) {
      if (a.Name == "vertex" || a.Name == "fragment" || a.Name == "compute") sig.stage = a.Name;
    }
    for (const auto& p : f.Params) {
      // A type that fails to resolve leaves an empty entry instead of an error here, which keeps
      // the later parameters at their positions.
      auto t = p->Type ? resolveType(*p->Type) : base::Result<ir::TypeHandle>(base::NewError("no type"));
      sig.params.push_back(t ? std::optional(*t) : std::nullopt);
    }
    if (f.ReturnType) {
      if (auto t = resolveType(*f.ReturnType)) sig.result = *t;
    }
  }
  // Each function's slot holds its signature until its body is lowered, so calls of
  // later functions already resolve to their result types.
  module->Functions.resize(tree.Functions.size());
  for (size_t i = 0; i < tree.Functions.size(); ++i) {
    ir::Function& slot = module->Functions[i];
    slot.Name = signatures[i].name;
    if (signatures[i].result) slot.Result = ir::FunctionResult{*signatures[i].result, std::nullopt};
  }
  for (size_t i = 0; i < tree.Functions.size(); ++i) {
    const FunctionDecl& f = *tree.Functions[i];
    if (std::find(duplicates.begin(), duplicates.end(), i) != duplicates.end()) {
      addError(fmt::format("function {} is declared more than once", f.Name), f.Span);
      continue;
    }
    if (auto st = lowerFunction(f, ir::FunctionHandle(static_cast<uint32_t>(i))); !st) {
      // An error raised at a call carries the place of that call, which is more exact than the
      // span of the whole function.
      const auto* call = base::As<CallSiteError>(st.error());
      addError(st.error().Message(), call ? call->Where() : f.Span);
    }
  }
  // These checks look at the module as a whole, so they wait until every body has been lowered
  // without error. The second also waits for the first to pass.
  if (errors.Len() == 0) checkCallGraph();
  if (errors.Len() == 0) checkUniformity();
  if (errors.Len() > 0) return errors.AsError();
  auto result = std::make_unique<LowerResult>();
  result->Module = std::move(module);
  result->Warnings = std::move(warnings);
  return result;
}

base::Result<std::unique_ptr<LowerResult>> LowerWithWarnings(const Module& tree, std::string_view source) {
  Lowerer l(tree, source);
  return l.Run();
}

// Drops the warnings and moves the module itself out of its owning pointer; callers who need the
// warnings use LowerWithWarnings.
base::Result<ir::Module> LowerWithSource(const Module& tree, std::string_view source) {
  auto r = LowerWithWarnings(tree, source);
  if (!r) return r.error();
  return std::move(*(*r)->Module);
}

// ---- layout ----

const ir::TypeInner* Lowerer::typeInner(ir::TypeHandle h) const {
  // A handle outside the type list gives null, which callers have to test for.
  const ir::Type* t = ir::At(module->Types, h);
  return t ? &t->Inner : nullptr;
}

namespace {

Layout scalarLayout(ir::ScalarType s) {
  // Keeps the stored width of 1 out of the layout: a bool counts 4 bytes, an f32 also 4 and an f16
  // 2. Alignment equals size for scalars.
  uint64_t w = s.Width <= 1 ? 4 : s.Width;  // bool is laid out like a 32-bit value
  return {w, w};
}

Layout vectorLayout(uint32_t n, ir::ScalarType s) {
  uint64_t w = scalarLayout(s).size;
  switch (n) {
    case 2: return {2 * w, 2 * w};
    // Three components are aligned like four but take the room of three: a vec3<f32> has alignment
    // 16 and size 12, so an f32 can follow it at offset 12.
    case 3: return {4 * w, 3 * w};
    default: return {4 * w, 4 * w};
  }
}

}  // namespace

// Struct alignment is not stored in the IR: it is the largest member alignment, raised
// by any @align, and remembered per struct type when the struct is laid out.
Layout Lowerer::layoutOf(ir::TypeHandle h, int depth) const {
  const ir::Type* t = ir::At(module->Types, h);
  // An unknown type or one nested too deep gets an empty layout. The callers cope with its zero
  // alignment: roundUp returns its input, and checkBufferLayout skips the test.
  if (!t || depth > kMaxLoweringDepth) return {};
  return std::visit(
      [&](const auto& inner) -> Layout {
        using T = std::decay_t<decltype(inner)>;
        if constexpr (std::is_same_v<T, ir::ScalarType>) {
          return scalarLayout(inner);
        } else if constexpr (std::is_same_v<T, ir::VectorType>) {
          return vectorLayout(static_cast<uint32_t>(inner.Size), inner.Scalar);
        } else if constexpr (std::is_same_v<T, ir::MatrixType>) {
          Layout col = vectorLayout(static_cast<uint32_t>(inner.Rows), inner.Scalar);
          // A matrix is laid out as an array of its columns: in a mat3x3<f32> each column of 12
          // bytes is rounded up to 16, which makes 48 in all.
          return {col.align, static_cast<uint64_t>(inner.Columns) * roundUp(col.align, col.size)};
        } else if constexpr (std::is_same_v<T, ir::ArrayType>) {
          Layout e = layoutOf(inner.Base, depth + 1);
          uint64_t stride = roundUp(e.align, e.size);
          // A runtime-sized array counts as one element. With a fixed count, array<vec3<f32>, 4>
          // has a stride of 16 and a size of 64.
          return {e.align, inner.Size.Constant ? stride * *inner.Size.Constant : stride};
        } else if constexpr (std::is_same_v<T, ir::StructType>) {
          // A declared struct's alignment was found once, when it was laid out; walking
          // the members again would cost 2^n for n structs that each hold two of the
          // one before. Structs the lowerer makes itself hold no structs.
          if (auto it = structAligns.find(h.Index()); it != structAligns.end()) return {it->second, inner.Span};
          uint64_t align = 1;
          for (const ir::StructMember& mem : inner.Members) align = std::max(align, layoutOf(mem.Type, depth + 1).align);
          return {align, inner.Span};
        } else {
          return {};
        }
      },
      t->Inner);
}

// Sizes are computed in 64 bits; one too large for 32 is held at the maximum, so it cannot wrap
// around to a small number.
std::pair<uint32_t, uint32_t> Lowerer::typeAlignmentAndSize(ir::TypeHandle h) const {
  Layout l = layoutOf(h);
  return {static_cast<uint32_t>(std::min<uint64_t>(l.align, UINT32_MAX)),
          static_cast<uint32_t>(std::min<uint64_t>(l.size, UINT32_MAX))};
}

// For the members a: f32, b: vec3<f32>, c: f32 the offsets come out as 0, 16 and 28. The end at 32
// is already a multiple of the largest alignment, 16, so the span is 32. The struct type is
// registered only after all members have passed.
base::Status Lowerer::lowerStruct(const StructDecl& decl) {
  if (decl.Members.empty()) return base::Errorf("struct {} has no members", decl.Name);
  uint64_t offset = 0;
  uint64_t maxAlign = 1;
  ir::StructType st;
  for (size_t i = 0; i < decl.Members.size(); ++i) {
    const StructMember& m = *decl.Members[i];
    auto fail = [&](const base::Error& e) { return base::Errorf("struct {} member {}: {}", decl.Name, m.Name, e); };
    if (!m.Type) return fail(base::NewError("missing type"));
    for (size_t j = 0; j < i; ++j) {
      if (decl.Members[j]->Name == m.Name) return fail(base::NewError("a member of that name is already declared"));
    }
    auto type = resolveType(*m.Type);
    if (!type) return fail(type.error());
    // Members may carry the attributes of stage inputs and outputs, since a struct can be an entry
    // point's parameter or result.
    auto binding = paramBinding(m.Attributes);
    if (!binding) return fail(binding.error());
    const ir::TypeInner* inner = typeInner(*type);
    // Members are memory: no handle or pointer.
    if (inner && (isOpaque(*inner) || isPointer(*inner))) {
      return fail(base::Errorf("a structure member cannot be {}", innerName(*inner)));
    }
    // Its length is known only when a buffer is bound, so no offset could be given to a member
    // after it.
    if (auto* arr = std::get_if<ir::ArrayType>(inner); arr && !arr->Size.Constant && i + 1 != decl.Members.size()) {
      return fail(base::NewError("a runtime-sized array must be the last member"));
    }
    Layout l = layoutOf(*type);
    uint64_t align = l.align;
    uint64_t size = l.size;
    for (const Attribute& a : m.Attributes) {
      if (a.Name != "align" && a.Name != "size") continue;
      if (a.Args.size() != 1) return fail(base::Errorf("@{} takes one argument", a.Name));
      // The argument may be an expression that names a constant, which lowerModuleScope has
      // lowered before this struct.
      auto v = evalAttributeU32(*a.Args[0], a.Name);
      if (!v) return fail(v.error());
      if (a.Name == "align") {
        if (*v == 0 || !std::has_single_bit(*v)) {
          return fail(base::Errorf("@align({}) is not a power of two", *v));
        }
        // Replaces the alignment of the type for the member's offset and for the alignment of the
        // struct alike.
        align = *v;
      } else {
        if (*v < size) return fail(base::Errorf("@size({}) is smaller than the member's size {}", *v, size));
        size = *v;
      }
    }
    offset = roundUp(align, offset);
    // Tested before the offset is narrowed to the 32 bits that the IR stores.
    if (offset > UINT32_MAX) return fail(base::NewError("struct is too large"));
    st.Members.push_back(ir::StructMember{m.Name, *type, *binding, static_cast<uint32_t>(offset)});
    maxAlign = std::max(maxAlign, align);
    // The padding before the next member is not added here; rounding up to that member's own
    // alignment provides it.
    offset += size;
  }
  // The span is rounded up to the struct's alignment, so that structs placed one after another in
  // an array all stay aligned.
  uint64_t span = roundUp(maxAlign, offset);
  if (span > UINT32_MAX) return base::Errorf("struct {}: struct is too large", decl.Name);
  st.Span = static_cast<uint32_t>(span);
  ir::TypeHandle h = registerType(decl.Name, st);
  if (auto s = checkTypeDepth(h); !s) return s;
  uint64_t& a = structAligns[h.Index()];
  // A new entry starts at 0 and takes this alignment. If the registry returned a handle that is
  // already laid out, the larger of the two is kept.
  a = std::max(a, maxAlign);
  return base::Ok();
}

base::Status Lowerer::checkBufferLayout(ir::TypeHandle h, std::string_view what, bool uniform) const {
  // Each call starts with an empty set, because a type that passed as storage may still break the
  // stricter uniform rules.
  std::set<uint32_t> checked;
  return checkBufferLayout(h, what, uniform, checked);
}

base::Status Lowerer::checkBufferLayout(ir::TypeHandle h, std::string_view what, bool uniform,
                                        std::set<uint32_t>& checked) const {
  // Every member of a buffer's struct lies at a multiple of its type's alignment, which an
  // @align below that alignment breaks. Uniform buffers also need 16-byte aligned arrays
  // and structs, and array strides that are multiples of 16; a type that breaks them is
  // an error, not silently relaid. Each type is checked once, however many members share it.
  if (!checked.insert(h.Index()).second) return base::Ok();
  const ir::TypeInner* inner = typeInner(h);
  if (!inner) return base::Ok();
  if (auto* arr = std::get_if<ir::ArrayType>(inner)) {
    // An array<f32, 4> has a stride of 4 and fails here, while an array<vec4<f32>, 4> has 16 and
    // passes.
    if (uniform && arr->Stride % 16 != 0) {
      return base::Errorf("{}: array stride {} of {} is not a multiple of 16 as the uniform address space requires",
                          what, arr->Stride, typeName(h));
    }
    return checkBufferLayout(arr->Base, what, uniform, checked);
  }
  if (auto* st = std::get_if<ir::StructType>(inner)) {
    for (size_t i = 0; i < st->Members.size(); ++i) {
      const ir::StructMember& m = st->Members[i];
      // The test for 0 also keeps the remainder from dividing by zero for types without a layout.
      if (const uint64_t align = layoutOf(m.Type).align; align != 0 && m.Offset % align != 0) {
        return base::Errorf("{}: member {} at offset {} is not a multiple of the alignment {} of {}", what, m.Name,
                            m.Offset, align, typeName(m.Type));
      }
      const ir::TypeInner* mi = typeInner(m.Type);
      bool aggregate = mi && (std::holds_alternative<ir::StructType>(*mi) || std::holds_alternative<ir::ArrayType>(*mi));
      if (uniform && aggregate && m.Offset % 16 != 0) {
        return base::Errorf("{}: member {} at offset {} is not 16-byte aligned as the uniform address space requires",
                            what, m.Name, m.Offset);
      }
      if (uniform && mi && std::holds_alternative<ir::StructType>(*mi) && i + 1 < st->Members.size()) {
        // In uniform buffers the room after a nested struct is rounded up to 16 bytes: one of 8
        // bytes at offset 16 ends at 16 + 16 = 32, so a next member at offset 24 is refused.
        uint64_t end = m.Offset + roundUp(16, typeAlignmentAndSize(m.Type).second);
        if (st->Members[i + 1].Offset < end) {
          return base::Errorf("{}: member {} at offset {} must start at {} or later in the uniform address space",
                              what, st->Members[i + 1].Name, st->Members[i + 1].Offset, end);
        }
      }
      // Descends into the member's type, so a bad array or struct is found at any depth and
      // reported under the same buffer.
      if (auto s = checkBufferLayout(m.Type, what, uniform, checked); !s) return s;
    }
  }
  return base::Ok();
}

// ---- module-scope variables ----

std::optional<std::string> Lowerer::findPart(ir::TypeHandle h, bool (*match)(const ir::TypeInner&)) const {
  // Depth first in member order, each type once: a struct that holds the one before it
  // twice would otherwise double the walk with every level of nesting.
  std::set<uint32_t> seen;
  std::vector<ir::TypeHandle> pending{h};
  while (!pending.empty()) {
    const ir::TypeHandle t = pending.back();
    pending.pop_back();
    const ir::TypeInner* inner = typeInner(t);
    if (inner == nullptr || !seen.insert(t.Index()).second) continue;
    // Returns the name of the matching part, not of the type asked about, so that the message can
    // point at the cause.
    if (match(*inner)) return typeName(t);
    if (const auto* a = std::get_if<ir::ArrayType>(inner)) pending.push_back(a->Base);
    if (const auto* st = std::get_if<ir::StructType>(inner)) {
      // Pushed in reverse, because the last one pushed is the first taken off; the members are
      // thus visited in the order they are declared.
      for (auto m = st->Members.rbegin(); m != st->Members.rend(); ++m) pending.push_back(m->Type);
    }
  }
  return std::nullopt;
}

namespace {

// Covers bool and vectors of bool. Arrays and structs need no case, because findPart takes them
// apart and asks about each part.
bool isBool(const ir::TypeInner& t) {
  const auto* s = std::get_if<ir::ScalarType>(&t);
  const auto* v = std::get_if<ir::VectorType>(&t);
  return (s && s->Kind == ir::ScalarKind::Bool) || (v && v->Scalar.Kind == ir::ScalarKind::Bool);
}

}  // namespace

base::Result<ir::StorageAccess> Lowerer::accessMode(ir::AddressSpace space, std::string_view written) {
  const bool readOnly = space == ir::AddressSpace::Storage || space == ir::AddressSpace::Uniform ||
                        space == ir::AddressSpace::Handle;
  // Without a written mode, storage, uniform and handle variables are read-only and the other
  // address spaces can be written.
  if (written.empty()) return readOnly ? ir::StorageAccess::Read : ir::StorageAccess::ReadWrite;
  if (space != ir::AddressSpace::Storage) {
    return base::Errorf("an access mode is only allowed in the storage address space, not in {}", AddressSpaceName(space));
  }
  if (written == "read") return ir::StorageAccess::Read;
  if (written == "read_write") return ir::StorageAccess::ReadWrite;
  return base::Errorf("the storage address space takes the access mode read or read_write, not '{}'", written);
}

// The checks run from the type to the address space, the access mode, the binding, the layout and
// the initializer, since later ones depend on what earlier ones settle. Nothing is added to the
// module's variables until all of them have passed.
base::Status Lowerer::lowerGlobalVar(const VarDecl& decl) {
  auto fail = [&](const base::Error& e) { return base::Errorf("global var {}: {}", decl.Name, e); };
  ir::TypeHandle type;
  if (decl.Type) {
    auto t = resolveType(*decl.Type);
    if (!t) return fail(t.error());
    type = *t;
  } else if (!decl.Init) {
    return base::Errorf("global var {}: type annotation required without initializer", decl.Name);
  } else {
    // Without a written type, the initializer decides it, and is built against that type further
    // down.
    auto t = inferGlobalVarType(*decl.Init);
    if (!t) return fail(t.error());
    type = *t;
  }

  ir::AddressSpace space;
  // Textures and samplers settle the address space by their type alone, so a written one is an
  // error. For other types it has to be written.
  if (const ir::TypeInner* inner = typeInner(type); inner && isOpaque(*inner)) {
    if (!decl.AddressSpace.empty()) {
      return fail(base::Errorf("a texture or sampler takes no address space, not var<{}>", decl.AddressSpace));
    }
    space = ir::AddressSpace::Handle;
  } else if (decl.AddressSpace.empty()) {
    return fail(base::NewError("an address space is required at module scope (var<private>, var<uniform>, ...)"));
  } else if (auto s = LookupAddressSpace(decl.AddressSpace)) {
    space = *s;
    if (space == ir::AddressSpace::Function) {
      return fail(base::NewError("the function address space is not allowed at module scope"));
    }
  } else {
    return fail(base::Errorf("unknown address space '{}'", decl.AddressSpace));
  }

  // Looks inside arrays and structs too, so a pointer cannot hide in a member.
  if (auto p = findPart(type, isPointer)) return fail(base::Errorf("a variable cannot hold the pointer type {}", *p));
  // Only a storage buffer is as long as what is bound to it.
  if (auto r = findPart(type, isRuntimeSized); r && space != ir::AddressSpace::Storage) {
    return fail(base::Errorf("a runtime-sized array ({}) is only allowed in the storage address space", *r));
  }
  // A texture or sampler variable passes no written mode and so gets the default of its address
  // space, which is read.
  auto access = accessMode(space, space == ir::AddressSpace::Handle ? std::string_view() : decl.AccessMode);
  if (!access) return fail(access.error());
  // Atomics are read-modify-write memory: a read-only buffer cannot hold one, and the
  // other address spaces are not shared between invocations.
  if (auto a = findPart(type, isAtomic);
      a && !(space == ir::AddressSpace::WorkGroup ||
             (space == ir::AddressSpace::Storage && *access == ir::StorageAccess::ReadWrite))) {
    return fail(base::Errorf("{} is only allowed in var<storage, read_write> and var<workgroup>, not in var<{}{}>", *a,
                             AddressSpaceName(space), space == ir::AddressSpace::Storage ? ", read" : ""));
  }

  std::optional<ir::ResourceBinding> binding;
  bool group = false, slot = false;
  for (const Attribute& a : decl.Attributes) {
    // An attribute without an argument is passed over, so for a resource the missing number shows
    // up below as a missing @group or @binding.
    if ((a.Name != "group" && a.Name != "binding") || a.Args.empty()) continue;
    auto v = evalAttributeU32(*a.Args[0], a.Name);
    if (!v) return fail(v.error());
    // Created by whichever of the two attributes comes first. The flags record which ones were
    // given, because 0 is a valid number for both and cannot mean absent.
    if (!binding) binding = ir::ResourceBinding{};
    (a.Name == "group" ? binding->Group : binding->Binding) = *v;
    (a.Name == "group" ? group : slot) = true;
  }
  const bool resource = space == ir::AddressSpace::Handle || space == ir::AddressSpace::Uniform ||
                        space == ir::AddressSpace::Storage;
  if (resource && !(group && slot)) return fail(base::NewError("a resource needs both @group and @binding"));
  if (!resource && binding) return fail(base::NewError("only resources take @group and @binding"));
  if (space == ir::AddressSpace::Private || space == ir::AddressSpace::WorkGroup) {
    const uint64_t cap = space == ir::AddressSpace::Private ? kMaxPrivateBytes : kMaxWorkgroupBytes;
    // Compares the 64-bit size from layoutOf, so a huge array is reported with its real size
    // instead of one cut to 32 bits.
    if (uint64_t size = layoutOf(type).size; size > cap) {
      return fail(base::Errorf("{} bytes exceed the {} bytes WGSL allows a variable in the {} address space", size, cap,
                               decl.AddressSpace));
    }
  }

  if (space == ir::AddressSpace::Uniform || space == ir::AddressSpace::Storage) {
    const bool uniform = space == ir::AddressSpace::Uniform;
    // The rules for uniform buffers are stricter, so the same struct may pass as storage and fail
    // as uniform.
    if (auto s = checkBufferLayout(type, uniform ? "uniform buffer" : "storage buffer", uniform); !s) {
      return fail(s.error());
    }
    // Buffers hold only host-shareable types: bool has no memory layout.
    if (auto b = findPart(type, isBool)) {
      return fail(base::Errorf("{} is not host-shareable, so it cannot be stored in a {} buffer", *b,
                               space == ir::AddressSpace::Uniform ? "uniform" : "storage"));
    }
  }

  std::optional<ir::ConstantHandle> init;
  if (decl.Init) {
    if (space != ir::AddressSpace::Private) {
      return fail(base::NewError("only var<private> may have an initializer at module scope"));
    }
    // Built for the type settled above, whether written or inferred. The names it mentions are
    // lowered already, thanks to the order set by lowerModuleScope.
    auto c = buildConstant(*decl.Init, type, "");
    if (!c) return fail(c.error());
    init = *c;
  }

  // The handle, the entry in GlobalVariables and the one in globalAccess share one index, so the
  // three have to advance together. A variable that failed above has used up no index.
  ir::GlobalVariableHandle h(globalIdx++);
  module->GlobalVariables.push_back(ir::GlobalVariable{decl.Name, space, binding, type, init});
  globalAccess.push_back(*access);
  // Entered last, so a name resolves to a variable only once that variable is complete.
  globals[decl.Name] = h;
  return base::Ok();
}

}  // namespace qelm::wgsl
