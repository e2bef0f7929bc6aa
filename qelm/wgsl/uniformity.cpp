// WGSL's uniformity analysis: a barrier, or a derivative (dpdx, textureSample, ...), must
// run where every invocation of the workgroup or quad runs it together, and a module that
// cannot show so is refused, as WGSL's default diagnostic severities refuse it.
//
// Each function becomes a graph whose edges read "is uniform only if": a value points at
// what it is computed from, a control-flow point at the conditions that decide whether
// it is reached. Three nodes are special. MayBeNonUniform is where everything that may
// differ between invocations points (non-uniform built-in values, stage inputs, writable
// module-scope memory, atomics, derivatives, sampled texels). CF_start is the control
// flow on entry, and the parameters (and what pointer parameters point to) are the
// values passed in. RequiredToBeUniform points at what must be uniform: the control flow
// at each barrier or derivative. A function whose RequiredToBeUniform reaches
// MayBeNonUniform is refused; otherwise what RequiredToBeUniform and the return value
// reach among CF_start and the parameters becomes the function's tags, which every call
// applies in the caller's graph. So functions are analysed callees first, which works
// because WGSL's call graph has no cycles.
//
// A function variable has one node for its value at each point of the function: an
// assignment makes a new one, and where control flow joins (after an if or a switch, at
// a loop's start, continuing block and exit) a new node points at the value of each way
// in. Statement behaviours (may it go on, return, break or continue) decide what joins:
// a statement after one that cannot go on is never reached and not analysed, and an if,
// switch or loop that always goes on to the next statement leaves the control flow as
// uniform as before it.
//
// The analysis runs on the syntax tree once lowering has succeeded, so every name resolves
// and the nesting is within the parser's bounds. A first pass resolves the names and
// finds the variables that each if, switch and loop assigns; the second builds the graph.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "qelm/wgsl/lowerer.h"
#include "qelm/wgsl/tables.h"

namespace qelm::wgsl {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

// The special nodes of every function's graph.
constexpr uint32_t kMayBeNonUniform = 0;
constexpr uint32_t kCFStart = 1;
constexpr uint32_t kRequired = 2;
constexpr uint32_t kValueReturn = 3;

// WGSL's statement behaviours, as a bit set.
enum : uint8_t { kNext = 1, kReturn = 2, kBreak = 4, kContinue = 8 };

// What a built-in function asks of its call and gives back.
struct BuiltinTags {
  bool uniformControlFlow = false;  // a barrier or a derivative
  bool nonUniformResult = false;    // its result may differ even for uniform arguments
};

BuiltinTags builtinTags(std::string_view name) {
  static constexpr std::string_view kBarriers[] = {"workgroupBarrier", "storageBarrier", "textureBarrier"};
  // Derivatives, and the sampling functions that take them implicitly.
  static constexpr std::string_view kDerivatives[] = {
      "dpdx",   "dpdxCoarse", "dpdxFine", "dpdy",          "dpdyCoarse",        "dpdyFine",
      "fwidth", "fwidthCoarse", "fwidthFine", "textureSample", "textureSampleBias", "textureSampleCompare"};
  // Other invocations change an atomic between any two reads.
  static constexpr std::string_view kAtomics[] = {
      "atomicLoad", "atomicStore", "atomicAdd", "atomicSub",      "atomicMax",
      "atomicMin",  "atomicAnd",   "atomicOr",  "atomicXor",      "atomicExchange", "atomicCompareExchangeWeak"};
  auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), name) != std::end(list); };
  if (in(kBarriers)) return {true, false};
  if (in(kDerivatives)) return {true, true};
  if (in(kAtomics)) return {false, true};
  return {};
}

// What an identifier in a function body names.
struct Name {
  enum Kind : uint8_t {
    Uniform,         // a constant, a read-only module variable, or nothing the analysis tracks
    Global,          // a module-scope variable; index: the global
    Var,             // a function variable; index: its slot
    PointerParam,    // a pointer into the function address space; index: the slot it stands for
    PrivatePointer,  // a pointer parameter into the private address space; index: the parameter
    Let,             // a let of a value
    PointerLet,      // a let of a pointer
    Param,           // a parameter of a function; index: the parameter
    EntryParam,      // a parameter of an entry point; index: the parameter
  };
  Kind kind = Uniform;
  uint32_t index = 0;
  const ConstDecl* decl = nullptr;  // Let, PointerLet
};

bool isPointer(Name::Kind k) { return k == Name::PointerParam || k == Name::PrivatePointer || k == Name::PointerLet; }

// The first pass's findings for one function. Function variables and the targets of
// function-space pointer parameters are numbered ("slots") in the order they appear.
struct Resolution {
  std::unordered_map<const Ident*, Name> names;
  std::unordered_map<const VarDecl*, uint32_t> varSlots;
  // For each if, switch and loop: the slots assigned inside it that were declared
  // before it, sorted.
  std::unordered_map<const Stmt*, std::vector<uint32_t>> assigned;
  std::vector<uint32_t> paramSlots;  // by parameter: its slot, or kNone
  std::vector<uint32_t> callees;     // user functions called
  uint32_t slots = 0;
};

// The expression that e's reference or pointer starts from: through &, *, member
// access and indexing down to a name (or whatever else stands there).
const Expr* referenceRoot(const Expr& e, std::vector<const Expr*>* indices, bool* partial) {
  const Expr* at = &e;
  for (;;) {
    if (const auto* u = dynamic_cast<const UnaryExpr*>(at);
        u && u->Operand && (u->Op == TokenKind::TokenAmpersand || u->Op == TokenKind::TokenStar)) {
      at = u->Operand.get();
    } else if (const auto* m = dynamic_cast<const MemberExpr*>(at); m && m->Expr) {
      if (partial) *partial = true;
      at = m->Expr.get();
    } else if (const auto* i = dynamic_cast<const IndexExpr*>(at); i && i->Expr) {
      if (partial) *partial = true;
      if (indices && i->Index) indices->push_back(i->Index.get());
      at = i->Expr.get();
    } else {
      return at;
    }
  }
}

// Where an expression is written, for messages: operators and calls have no position of
// their own, so the first operand's or the callee's stands in.
Position positionOf(const Expr& e) {
  const Expr* at = &e;
  for (int hop = 0; at && hop <= kMaxLoweringDepth; ++hop) {
    if (at->Pos().Start.Line != 0) return at->Pos().Start;
    if (const auto* b = dynamic_cast<const BinaryExpr*>(at)) {
      at = b->Left.get();
    } else if (const auto* c = dynamic_cast<const CallExpr*>(at)) {
      return c->Func ? c->Func->Span.Start : Position{};
    } else if (const auto* i = dynamic_cast<const IndexExpr*>(at)) {
      at = i->Expr.get();
    } else if (const auto* m = dynamic_cast<const MemberExpr*>(at)) {
      at = m->Expr.get();
    } else {
      break;
    }
  }
  return {};
}

std::string atPosition(const Position& p) { return p.Line == 0 ? std::string() : fmt::format(" at {}:{}", p.Line, p.Column); }

// ---- the first pass: names, slots, and what each statement assigns ----

class Resolver {
 public:
  Resolver(const Lowerer& l, size_t fn) : l_(l), decl_(*l.tree.Functions[fn]) {
    const Lowerer::FunctionSig& sig = l.signatures[fn];
    const bool entry = !sig.stage.empty();
    scopes_.emplace_back();
    out_.paramSlots.assign(decl_.Params.size(), kNone);
    for (size_t i = 0; i < decl_.Params.size(); ++i) {
      Name n{entry ? Name::EntryParam : Name::Param, static_cast<uint32_t>(i)};
      const ir::TypeInner* t = i < sig.params.size() && sig.params[i] ? l.typeInner(*sig.params[i]) : nullptr;
      if (const auto* p = t ? std::get_if<ir::PointerType>(t) : nullptr) {
        if (p->Space == ir::AddressSpace::Function) {
          out_.paramSlots[i] = out_.slots;
          n = {Name::PointerParam, out_.slots++};
        } else {
          n.kind = Name::PrivatePointer;
        }
      }
      bind(decl_.Params[i]->Name, n);
    }
  }

  Resolution Run() && {
    if (decl_.Body) statements(decl_.Body->Statements);
    std::sort(out_.callees.begin(), out_.callees.end());
    out_.callees.erase(std::unique(out_.callees.begin(), out_.callees.end()), out_.callees.end());
    return std::move(out_);
  }

 private:
  // A construct (if, switch, loop) being walked, and the slots assigned in it so far.
  struct Open {
    uint32_t firstSlot = 0;
    std::vector<uint32_t> slots;
  };

  void bind(const std::string& name, Name n) {
    auto it = locals_.find(name);
    scopes_.back().emplace_back(name, it == locals_.end() ? std::nullopt : std::optional(it->second));
    locals_[name] = n;
  }
  void push() { scopes_.emplace_back(); }
  void pop() {
    for (auto it = scopes_.back().rbegin(); it != scopes_.back().rend(); ++it) {
      if (it->second) {
        locals_[it->first] = *it->second;
      } else {
        locals_.erase(it->first);
      }
    }
    scopes_.pop_back();
  }

  // As the lowerer resolves a name: locals, then module constants, then variables.
  Name lookup(const std::string& name) const {
    if (auto it = locals_.find(name); it != locals_.end()) return it->second;
    if (l_.moduleConstants.contains(name) || l_.abstractConstants.contains(name) || l_.abstractVectors.contains(name)) {
      return {};
    }
    if (auto it = l_.globals.find(name); it != l_.globals.end()) return {Name::Global, it->second.Index()};
    return {};
  }

  void open() { open_.push_back(Open{out_.slots, {}}); }
  void close(const Stmt& s) {
    Open o = std::move(open_.back());
    open_.pop_back();
    std::sort(o.slots.begin(), o.slots.end());
    o.slots.erase(std::unique(o.slots.begin(), o.slots.end()), o.slots.end());
    if (!open_.empty()) {
      for (uint32_t slot : o.slots) {
        if (slot < open_.back().firstSlot) open_.back().slots.push_back(slot);
      }
    }
    out_.assigned[&s] = std::move(o.slots);
  }

  // The slot that a reference or pointer expression leads to, if any.
  uint32_t rootSlot(const Expr& e) const {
    const auto* id = dynamic_cast<const Ident*>(referenceRoot(e, nullptr, nullptr));
    auto it = id ? out_.names.find(id) : out_.names.end();
    if (it == out_.names.end()) return kNone;
    if (it->second.kind == Name::Var || it->second.kind == Name::PointerParam) return it->second.index;
    if (it->second.kind == Name::PointerLet) {
      auto root = pointerRoots_.find(it->second.decl);
      return root == pointerRoots_.end() ? kNone : root->second;
    }
    return kNone;
  }

  void assign(const Expr& target) {
    const uint32_t slot = rootSlot(target);
    if (slot != kNone && !open_.empty() && slot < open_.back().firstSlot) open_.back().slots.push_back(slot);
  }

  bool namesPointer(const Expr& e) const {
    if (const auto* u = dynamic_cast<const UnaryExpr*>(&e)) return u->Op == TokenKind::TokenAmpersand;
    const auto* id = dynamic_cast<const Ident*>(&e);
    auto it = id ? out_.names.find(id) : out_.names.end();
    return it != out_.names.end() && isPointer(it->second.kind);
  }

  void statements(const std::vector<StmtPtr>& list) {
    for (const auto& s : list) {
      if (s) stmt(*s);
    }
  }

  void block(const BlockStmt* b) {
    if (!b) return;
    push();
    statements(b->Statements);
    pop();
  }

  void stmt(const Stmt& s) {
    if (const auto* b = dynamic_cast<const BlockStmt*>(&s)) {
      block(b);
    } else if (const auto* r = dynamic_cast<const ReturnStmt*>(&s)) {
      expr(r->Value.get());
    } else if (const auto* v = dynamic_cast<const VarDecl*>(&s)) {
      expr(v->Init.get());
      out_.varSlots[v] = out_.slots;
      bind(v->Name, Name{Name::Var, out_.slots++});
    } else if (const auto* c = dynamic_cast<const ConstDecl*>(&s)) {
      expr(c->Init.get());
      Name n;
      if (c->IsLet && c->Init && namesPointer(*c->Init)) {
        n = {Name::PointerLet, 0, c};
        pointerRoots_[c] = rootSlot(*c->Init);
      } else if (c->IsLet) {
        n = {Name::Let, 0, c};
      }
      if (c->Name != "_") bind(c->Name, n);
    } else if (const auto* a = dynamic_cast<const AssignStmt*>(&s)) {
      expr(a->Left.get());
      expr(a->Right.get());
      if (a->Left) assign(*a->Left);
    } else if (const auto* e = dynamic_cast<const ExprStmt*>(&s)) {
      expr(e->Expr.get());
    } else if (const auto* i = dynamic_cast<const IfStmt*>(&s)) {
      expr(i->Condition.get());
      open();
      block(i->Body.get());
      if (i->Else) stmt(*i->Else);
      close(s);
    } else if (const auto* f = dynamic_cast<const ForStmt*>(&s)) {
      push();  // the header's declarations belong to the loop
      if (f->Init) stmt(*f->Init);
      open();
      expr(f->Condition.get());
      block(f->Body.get());
      if (f->Update) stmt(*f->Update);
      close(s);
      pop();
    } else if (const auto* w = dynamic_cast<const WhileStmt*>(&s)) {
      open();
      expr(w->Condition.get());
      block(w->Body.get());
      close(s);
    } else if (const auto* lp = dynamic_cast<const LoopStmt*>(&s)) {
      open();
      push();  // the continuing block sees the body's declarations
      if (lp->Body) {
        // Every variable the body assigns, its own too: continue takes them to the
        // continuing block.
        open_.push_back(Open{kNone, {}});
        statements(lp->Body->Statements);
        close(*lp->Body);
      }
      block(lp->Continuing.get());
      pop();
      close(s);
    } else if (const auto* sw = dynamic_cast<const SwitchStmt*>(&s)) {
      expr(sw->Selector.get());
      open();
      for (const auto& c : sw->Cases) {
        if (c) block(c->Body.get());
      }
      close(s);
    }
  }

  void expr(const Expr* e) {
    if (!e) return;
    if (const auto* id = dynamic_cast<const Ident*>(e)) {
      out_.names[id] = lookup(id->Name);
    } else if (const auto* b = dynamic_cast<const BinaryExpr*>(e)) {
      const auto links = chainLinks(*b);
      expr(links[0]->Left.get());
      for (const BinaryExpr* link : links) expr(link->Right.get());
    } else if (const auto* u = dynamic_cast<const UnaryExpr*>(e)) {
      expr(u->Operand.get());
    } else if (const auto* c = dynamic_cast<const CallExpr*>(e)) {
      for (const auto& a : c->Args) expr(a.get());
      auto fn = c->Func ? l_.functions.find(c->Func->Name) : l_.functions.end();
      if (fn == l_.functions.end()) return;
      out_.callees.push_back(fn->second.Index());
      // A callee may write through the pointers it is given.
      for (const auto& a : c->Args) {
        if (a && namesPointer(*a)) assign(*a);
      }
    } else if (const auto* c = dynamic_cast<const ConstructExpr*>(e)) {
      for (const auto& a : c->Args) expr(a.get());
    } else if (const auto* bc = dynamic_cast<const BitcastExpr*>(e)) {
      expr(bc->Expr.get());
    } else if (const auto* i = dynamic_cast<const IndexExpr*>(e)) {
      expr(i->Expr.get());
      expr(i->Index.get());
    } else if (const auto* m = dynamic_cast<const MemberExpr*>(e)) {
      expr(m->Expr.get());
    }
  }

  const Lowerer& l_;
  const FunctionDecl& decl_;
  Resolution out_;
  std::unordered_map<std::string, Name> locals_;
  std::vector<std::vector<std::pair<std::string, std::optional<Name>>>> scopes_;
  std::vector<Open> open_;
  std::unordered_map<const ConstDecl*, uint32_t> pointerRoots_;
};

// ---- tags ----

// What a function's return value, or what a pointer parameter points to on return,
// depends on among what the call passes in.
struct Dependence {
  bool nonUniform = false;           // reaches MayBeNonUniform
  bool controlFlow = false;          // reaches CF_start
  std::vector<uint32_t> params;      // parameters whose values it reaches
  std::vector<uint32_t> contents;    // pointer parameters whose targets it reaches
};

// A function's tags. A requirement is named by the built-in that makes it, empty when
// there is none.
struct Tags {
  std::string controlFlow;            // calls must be in uniform control flow
  std::vector<std::string> params;    // by parameter: the argument must be uniform
  std::vector<std::string> contents;  // by parameter: what the argument points to must be
  Dependence result;
  std::vector<Dependence> pointers;   // by parameter: its target on return
};

// ---- the second pass: the graph ----

class Analysis {
 public:
  Analysis(const Lowerer& l, size_t fn, const Resolution& res, const std::vector<Tags>& tags)
      : l_(l), fn_(fn), decl_(*l.tree.Functions[fn]), res_(res), tags_(tags) {
    for (int i = 0; i < 4; ++i) node();
    values_.assign(res.slots, kCFStart);
    const size_t n = decl_.Params.size();
    params_.assign(n, kNone);
    contents_.assign(n, kNone);
    outputs_.assign(n, kNone);
    entry_ = !l.signatures[fn].stage.empty();
    for (size_t i = 0; i < n; ++i) {
      if (entry_) {
        entryParams_.push_back(entryParam(i));
        continue;
      }
      params_[i] = node();
      if (res.paramSlots[i] != kNone) {
        contents_[i] = node();
        outputs_[i] = node();
        values_[res.paramSlots[i]] = contents_[i];
      }
    }
  }

  // Builds the graph; then either the function's error (message and where) or its tags.
  void Run() {
    Flow f{kCFStart, kNext};
    if (decl_.Body) f = statements(decl_.Body->Statements, kCFStart);
    if (f.behaviors & kNext) leaveFunction();
    check();
  }

  std::optional<std::pair<std::string, Position>> error;
  Tags tags;

 private:
  struct Node {
    std::vector<uint32_t> edges;
    enum Kind : uint8_t { Plain, Condition, Source, Requirement } kind = Plain;
    bool controlFlow = false;  // a requirement on control flow rather than on a value
    Position at;
    std::string what;
    std::string builtin;  // a requirement's cause
  };
  struct Flow {
    uint32_t cf;
    uint8_t behaviors;
  };
  struct Value {
    uint32_t cf;
    uint32_t value;
  };
  // A reference or pointer: what it refers to, and what its indices depend on.
  struct Ref {
    enum Root : uint8_t { Unknown, Slot, ReadOnly, Shared } root = Unknown;
    uint32_t slot = kNone;
    uint32_t path = kNone;
    bool partial = false;  // names a part of the variable
    uint32_t source = kNone;  // Shared, or Unknown: the node its contents come from
  };
  // Where control flow joins, for the slots that a statement assigns: their values on
  // the way in, and the node for each that joins the ways out.
  struct Join {
    const std::vector<uint32_t>* slots = nullptr;
    std::vector<uint32_t> entry;
    std::vector<uint32_t> exit;
    std::vector<uint32_t> last;  // the value last joined into exit, so a repeat adds no edge
  };

  uint32_t node(Node::Kind kind = Node::Plain, Position at = {}, std::string what = {}) {
    nodes_.push_back(Node{{}, kind, false, at, std::move(what), {}});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  void edge(uint32_t from, uint32_t to) {
    if (from != to && to != kNone) nodes_[from].edges.push_back(to);
  }
  // A value that is uniform when each of parts is: one of them when they are all one.
  uint32_t join(std::initializer_list<uint32_t> parts) {
    uint32_t only = kNone;
    bool many = false;
    for (uint32_t p : parts) {
      if (p == kNone || p == only) continue;
      many = only != kNone;
      if (!many) only = p;
      if (many) break;
    }
    if (!many) return only == kNone ? kCFStart : only;
    const uint32_t n = node();
    for (uint32_t p : parts) edge(n, p);
    return n;
  }
  uint32_t source(Position where, std::string what) {
    const uint32_t n = node(Node::Source, where, std::move(what));
    edge(n, kMayBeNonUniform);
    return n;
  }
  uint32_t require(uint32_t target, Position where, std::string what, std::string builtin, bool controlFlow) {
    const uint32_t n = node(Node::Requirement, where, std::move(what));
    nodes_[n].builtin = std::move(builtin);
    nodes_[n].controlFlow = controlFlow;
    edge(n, target);
    edge(kRequired, n);
    return n;
  }

  const Name* nameOf(const Ident& id) const {
    auto it = res_.names.find(&id);
    return it == res_.names.end() ? nullptr : &it->second;
  }

  // ---- joins ----

  Join openJoin(const Stmt& s) {
    Join j;
    auto it = res_.assigned.find(&s);
    j.slots = it == res_.assigned.end() ? &kNoSlots : &it->second;
    for (uint32_t slot : *j.slots) j.entry.push_back(values_[slot]);
    j.exit.assign(j.slots->size(), kNone);
    j.last.assign(j.slots->size(), kNone);
    return j;
  }
  // Control flow leaves towards j with the variables as they are now.
  void leave(Join& j) {
    for (size_t k = 0; k < j.slots->size(); ++k) {
      const uint32_t v = values_[(*j.slots)[k]];
      if (v == j.last[k]) continue;
      if (j.exit[k] == kNone) j.exit[k] = node();
      edge(j.exit[k], v);
      j.last[k] = v;
    }
  }
  void restore(const Join& j) {
    for (size_t k = 0; k < j.slots->size(); ++k) values_[(*j.slots)[k]] = j.entry[k];
  }
  // Control flow continues from j.
  void arrive(const Join& j) {
    for (size_t k = 0; k < j.slots->size(); ++k) {
      if (j.exit[k] != kNone) values_[(*j.slots)[k]] = j.exit[k];
    }
  }
  // What pointer parameters point to on return.
  void leaveFunction() {
    for (size_t i = 0; i < outputs_.size(); ++i) {
      if (outputs_[i] != kNone) edge(outputs_[i], values_[res_.paramSlots[i]]);
    }
  }

  // ---- statements ----

  Flow statements(const std::vector<StmtPtr>& list, uint32_t cf) {
    uint8_t behaviors = kNext;
    for (const auto& s : list) {
      if (!s) continue;
      // What follows a statement that cannot go on is never reached.
      if (!(behaviors & kNext)) break;
      const Flow f = stmt(*s, cf);
      cf = f.cf;
      behaviors = static_cast<uint8_t>((behaviors & ~kNext) | f.behaviors);
    }
    return {cf, behaviors};
  }

  Flow block(const BlockStmt* b, uint32_t cf) { return b ? statements(b->Statements, cf) : Flow{cf, kNext}; }

  Flow stmt(const Stmt& s, uint32_t cf) {
    if (const auto* b = dynamic_cast<const BlockStmt*>(&s)) return block(b, cf);
    if (const auto* r = dynamic_cast<const ReturnStmt*>(&s)) {
      if (r->Value) {
        const Value v = expr(*r->Value, cf);
        edge(kValueReturn, v.value);
        cf = v.cf;
      }
      leaveFunction();
      return {cf, kReturn};
    }
    if (const auto* v = dynamic_cast<const VarDecl*>(&s)) {
      auto slot = res_.varSlots.find(v);
      if (slot == res_.varSlots.end()) return {cf, kNext};
      uint32_t value = cf;  // the zero value
      if (v->Init) {
        const Value init = expr(*v->Init, cf);
        cf = init.cf;
        value = join({init.cf, init.value});
      }
      values_[slot->second] = value;
      return {cf, kNext};
    }
    if (const auto* c = dynamic_cast<const ConstDecl*>(&s)) {
      if (!c->IsLet || !c->Init) return {cf, kNext};  // a constant is the same everywhere
      if (pointerLet(*c)) {
        auto [after, ref] = reference(*c->Init, cf);
        pointerLets_[c] = ref;
        return {after, kNext};
      }
      const Value init = expr(*c->Init, cf);
      lets_[c] = init.value;
      return {init.cf, kNext};
    }
    if (const auto* a = dynamic_cast<const AssignStmt*>(&s)) return assign(*a, cf);
    if (const auto* e = dynamic_cast<const ExprStmt*>(&s)) {
      if (!e->Expr) return {cf, kNext};
      return {expr(*e->Expr, cf).cf, kNext};
    }
    if (const auto* i = dynamic_cast<const IfStmt*>(&s)) return ifStmt(*i, cf);
    if (const auto* f = dynamic_cast<const ForStmt*>(&s)) {
      uint32_t start = cf;
      if (f->Init) start = stmt(*f->Init, cf).cf;
      const std::vector<StmtPtr> none;
      return loop(s, start, f->Condition.get(), "the for condition", f->Body ? f->Body->Statements : none,
                  f->Update.get());
    }
    if (const auto* w = dynamic_cast<const WhileStmt*>(&s)) {
      const std::vector<StmtPtr> none;
      return loop(s, cf, w->Condition.get(), "the while condition", w->Body ? w->Body->Statements : none, nullptr);
    }
    if (const auto* lp = dynamic_cast<const LoopStmt*>(&s)) {
      const std::vector<StmtPtr> none;
      return loop(s, cf, nullptr, "", lp->Body ? lp->Body->Statements : none, lp->Continuing.get(), lp->Body.get());
    }
    if (const auto* sw = dynamic_cast<const SwitchStmt*>(&s)) return switchStmt(*sw, cf);
    if (dynamic_cast<const BreakStmt*>(&s)) {
      if (!breaks_.empty()) leave(*breaks_.back());
      return {cf, kBreak};
    }
    if (dynamic_cast<const ContinueStmt*>(&s)) {
      if (!continues_.empty()) leave(*continues_.back());
      return {cf, kContinue};
    }
    // discard turns the invocation into a helper, which goes on running: control flow
    // stays as it was.
    return {cf, kNext};
  }

  bool pointerLet(const ConstDecl& c) const {
    if (const auto* u = dynamic_cast<const UnaryExpr*>(c.Init.get())) return u->Op == TokenKind::TokenAmpersand;
    const auto* id = dynamic_cast<const Ident*>(c.Init.get());
    const Name* n = id ? nameOf(*id) : nullptr;
    return n && isPointer(n->kind);
  }

  Flow assign(const AssignStmt& a, uint32_t cf) {
    if (!a.Left || !a.Right) return {cf, kNext};
    if (const auto* id = dynamic_cast<const Ident*>(a.Left.get()); id && id->Name == "_") {
      return {expr(*a.Right, cf).cf, kNext};
    }
    auto [afterLeft, ref] = reference(*a.Left, cf);
    const Value right = expr(*a.Right, afterLeft);
    if (ref.root == Ref::Slot) {
      // The new value depends on where it was assigned, what was assigned, which part
      // took it, and for a part or a compound assignment on the old value too.
      const uint32_t n = node();
      edge(n, right.cf);
      edge(n, right.value);
      edge(n, ref.path);
      if (ref.partial || a.Op != TokenKind::TokenEqual) edge(n, values_[ref.slot]);
      values_[ref.slot] = n;
    }
    return {right.cf, kNext};
  }

  // An if or a switch: the condition picks one of `count` ways, each run by run(i, cf)
  // from the same variables. After the statement the variables join those of the ways
  // that go on (and of a switch's breaks).
  template <class Run>
  Flow branches(const Stmt& s, uint32_t cf, const Expr& condition, std::string what, size_t count, bool isSwitch,
                Run run) {
    const Value c = expr(condition, cf);
    const uint32_t cond = node(Node::Condition, s.Pos().Start, std::move(what));
    edge(cond, c.value);
    Join j = openJoin(s);
    if (isSwitch) breaks_.push_back(&j);
    uint8_t behaviors = count == 0 ? kNext : 0;
    std::vector<uint32_t> ends;
    for (size_t i = 0; i < count; ++i) {
      restore(j);
      const Flow f = run(i, cond);
      if (f.behaviors & kNext) leave(j);
      behaviors |= f.behaviors;
      ends.push_back(f.cf);
    }
    if (isSwitch) {
      breaks_.pop_back();
      if (behaviors & kBreak) behaviors = static_cast<uint8_t>((behaviors & ~kBreak) | kNext);
    }
    arrive(j);
    // When every way goes on, every invocation that came in reaches the end together.
    if (behaviors == kNext) return {cf, behaviors};
    const uint32_t end = node();
    for (uint32_t e : ends) edge(end, e);
    return {end, behaviors};
  }

  Flow ifStmt(const IfStmt& s, uint32_t cf) {
    if (!s.Condition) return {cf, kNext};
    return branches(s, cf, *s.Condition, "the if condition", 2, false, [&](size_t i, uint32_t cond) {
      if (i == 0) return block(s.Body.get(), cond);
      return s.Else ? stmt(*s.Else, cond) : Flow{cond, kNext};
    });
  }

  Flow switchStmt(const SwitchStmt& s, uint32_t cf) {
    if (!s.Selector) return {cf, kNext};
    return branches(s, cf, *s.Selector, "the switch selector", s.Cases.size(), true, [&](size_t i, uint32_t cond) {
      return s.Cases[i] ? block(s.Cases[i]->Body.get(), cond) : Flow{cond, kNext};
    });
  }

  // loop, and for and while as WGSL defines them: a loop whose body starts with
  // "if !condition { break; }". A loop's body (bodyBlock) may declare variables that its
  // continuing block reads.
  Flow loop(const Stmt& s, uint32_t cf, const Expr* condition, std::string_view conditionName,
            const std::vector<StmtPtr>& body, const Stmt* continuing, const Stmt* bodyBlock = nullptr) {
    const uint32_t header = node();
    edge(header, cf);
    // The variables the loop assigns hold, at its start, their value on entry or at the
    // end of any iteration.
    Join exits = openJoin(s);
    std::vector<uint32_t> starts;
    for (uint32_t slot : *exits.slots) {
      const uint32_t start = node();
      edge(start, values_[slot]);
      values_[slot] = start;
      starts.push_back(start);
    }
    // Where continue and the end of the body lead: the continuing block.
    Join next = bodyBlock ? openJoin(*bodyBlock) : exits;
    breaks_.push_back(&exits);
    continues_.push_back(&next);
    uint32_t bodyCf = header;
    uint8_t behaviors = 0;
    if (condition) {
      const Value c = expr(*condition, header);
      bodyCf = node(Node::Condition, s.Pos().Start, std::string(conditionName));
      edge(bodyCf, c.value);
      leave(exits);
      behaviors |= kBreak;
    }
    const Flow f = statements(body, bodyCf);
    breaks_.pop_back();
    continues_.pop_back();
    behaviors |= f.behaviors;
    uint32_t end = f.cf;
    if (f.behaviors & (kNext | kContinue)) {
      if (f.behaviors & kNext) leave(next);
      arrive(next);
      if (continuing) end = stmt(*continuing, f.cf).cf;
      for (size_t k = 0; k < starts.size(); ++k) edge(starts[k], values_[(*exits.slots)[k]]);
    }
    edge(header, end);
    arrive(exits);
    if (behaviors & kBreak) {
      behaviors = static_cast<uint8_t>((behaviors & ~(kBreak | kContinue)) | kNext);
    } else {
      behaviors = static_cast<uint8_t>(behaviors & ~(kNext | kContinue));
    }
    // A loop left only by breaks ends where every invocation that entered it ends.
    return {behaviors == kNext ? cf : header, behaviors};
  }

  // ---- expressions ----

  // How messages name an entry point's parameter, or nothing when it is uniform
  // (workgroup_id, num_workgroups, or a struct of only those).
  std::string entryParam(size_t i) const {
    const ir::Function& f = l_.module->Functions[fn_];
    if (i >= f.Arguments.size()) return {};
    const ir::FunctionArgument& arg = f.Arguments[i];
    auto uniformBuiltin = [](const std::optional<ir::Binding>& b) {
      const auto* builtin = b ? std::get_if<ir::BuiltinBinding>(&*b) : nullptr;
      return builtin && (builtin->Builtin == ir::BuiltinValue::WorkGroupID || builtin->Builtin == ir::BuiltinValue::NumWorkGroups);
    };
    if (uniformBuiltin(arg.Binding)) return {};
    const ir::TypeInner* t = l_.typeInner(arg.Type);
    if (const auto* st = t ? std::get_if<ir::StructType>(t) : nullptr) {
      if (std::all_of(st->Members.begin(), st->Members.end(), [&](const ir::StructMember& m) { return uniformBuiltin(m.Binding); })) {
        return {};
      }
    }
    if (const auto* b = arg.Binding ? std::get_if<ir::BuiltinBinding>(&*arg.Binding) : nullptr) {
      return fmt::format("the built-in value {} ({})", BuiltinName(b->Builtin), arg.Name);
    }
    return fmt::format("the entry-point input {}", arg.Name);
  }

  // A module-scope variable read: nothing when it is read-only, else a source.
  uint32_t globalSource(uint32_t index, Position where) {
    const ir::GlobalVariable* g = ir::At(l_.module->GlobalVariables, ir::GlobalVariableHandle(index));
    if (!g) return kNone;
    const bool readWrite = index < l_.globalAccess.size() && l_.globalAccess[index] == ir::StorageAccess::ReadWrite;
    switch (g->Space) {
      case ir::AddressSpace::Private:
      case ir::AddressSpace::WorkGroup:
        return source(where, fmt::format("var<{}> {}", AddressSpaceName(g->Space), g->Name));
      case ir::AddressSpace::Storage:
        if (readWrite) return source(where, fmt::format("var<storage, read_write> {}", g->Name));
        return kNone;
      default:
        return kNone;
    }
  }

  // The contents of what ref refers to, read where control flow is cf.
  uint32_t contents(const Ref& ref, uint32_t cf) {
    if (ref.root == Ref::Slot) return join({cf, values_[ref.slot], ref.path});
    return join({cf, ref.source, ref.path});
  }

  // Walks a reference or pointer expression down to its root, evaluating its indices
  // (the innermost first), and says what it refers to.
  std::pair<uint32_t, Ref> reference(const Expr& e, uint32_t cf) {
    std::vector<const Expr*> indices;
    Ref ref;
    const Expr* root = referenceRoot(e, &indices, &ref.partial);
    const auto* id = dynamic_cast<const Ident*>(root);
    const Name* n = id ? nameOf(*id) : nullptr;
    const Name::Kind kind = n ? n->kind : Name::Uniform;
    if (kind == Name::Var || kind == Name::PointerParam) {
      ref.root = Ref::Slot;
      ref.slot = n->index;
    } else if (kind == Name::PointerLet) {
      auto it = pointerLets_.find(n->decl);
      if (it != pointerLets_.end()) {
        const bool partial = ref.partial;
        ref = it->second;
        ref.partial = ref.partial || partial;
      }
    } else if (kind == Name::Global) {
      ref.source = globalSource(n->index, id->Span.Start);
      ref.root = ref.source == kNone ? Ref::ReadOnly : Ref::Shared;
    } else if (kind == Name::PrivatePointer) {
      ref.root = Ref::Shared;
      ref.source = source(id->Span.Start, fmt::format("what pointer parameter {} points to", id->Name));
    } else if (root) {
      // Not a variable: the contents are the value.
      const Value v = expr(*root, cf);
      cf = v.cf;
      ref.source = v.value;
    }
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
      const Value v = expr(**it, cf);
      cf = v.cf;
      ref.path = join({ref.path, v.value});
    }
    return {cf, ref};
  }

  bool namesPointer(const Expr& e) const {
    if (const auto* u = dynamic_cast<const UnaryExpr*>(&e)) return u->Op == TokenKind::TokenAmpersand;
    const auto* id = dynamic_cast<const Ident*>(&e);
    const Name* n = id ? nameOf(*id) : nullptr;
    return n && isPointer(n->kind);
  }

  Value expr(const Expr& e, uint32_t cf) {
    if (dynamic_cast<const Literal*>(&e)) return {cf, cf};
    if (const auto* id = dynamic_cast<const Ident*>(&e)) return ident(*id, cf);
    if (const auto* b = dynamic_cast<const BinaryExpr*>(&e)) return binary(*b, cf);
    if (const auto* u = dynamic_cast<const UnaryExpr*>(&e)) {
      if (!u->Operand) return {cf, cf};
      if (u->Op == TokenKind::TokenAmpersand) {
        // A pointer's value is which variable and which part it names, not their contents.
        auto [after, ref] = reference(*u->Operand, cf);
        return {after, join({after, ref.path})};
      }
      if (u->Op == TokenKind::TokenStar) {
        auto [after, ref] = reference(e, cf);
        return {after, contents(ref, after)};
      }
      return expr(*u->Operand, cf);
    }
    if (const auto* c = dynamic_cast<const CallExpr*>(&e)) return call(*c, cf);
    if (const auto* c = dynamic_cast<const ConstructExpr*>(&e)) {
      std::vector<uint32_t> args;
      for (const auto& a : c->Args) {
        if (!a) continue;
        const Value v = expr(*a, cf);
        cf = v.cf;
        args.push_back(v.value);
      }
      return {cf, combine(cf, args)};
    }
    if (const auto* bc = dynamic_cast<const BitcastExpr*>(&e)) return bc->Expr ? expr(*bc->Expr, cf) : Value{cf, cf};
    if (const auto* i = dynamic_cast<const IndexExpr*>(&e)) {
      if (!i->Expr || !i->Index) return {cf, cf};
      const Value base = expr(*i->Expr, cf);
      const Value index = expr(*i->Index, base.cf);
      return {index.cf, join({base.value, index.value})};
    }
    if (const auto* m = dynamic_cast<const MemberExpr*>(&e)) return m->Expr ? expr(*m->Expr, cf) : Value{cf, cf};
    return {cf, cf};
  }

  // A node that depends on cf and every value of parts.
  uint32_t combine(uint32_t cf, const std::vector<uint32_t>& parts) {
    if (parts.empty()) return cf;
    const uint32_t n = node();
    edge(n, cf);
    for (uint32_t p : parts) edge(n, p);
    return n;
  }

  Value ident(const Ident& id, uint32_t cf) {
    const Name* n = nameOf(id);
    if (!n) return {cf, cf};
    switch (n->kind) {
      case Name::Var:
      case Name::PointerParam:
        return {cf, join({cf, values_[n->index]})};
      case Name::Let: {
        auto it = lets_.find(n->decl);
        return {cf, join({cf, it == lets_.end() ? kNone : it->second})};
      }
      case Name::PointerLet: {
        auto it = pointerLets_.find(n->decl);
        return {cf, it == pointerLets_.end() ? cf : contents(it->second, cf)};
      }
      case Name::Param:
        return {cf, join({cf, n->index < params_.size() ? params_[n->index] : kNone})};
      case Name::EntryParam:
        // A source at each read, so that a message points at the read.
        if (n->index >= entryParams_.size() || entryParams_[n->index].empty()) return {cf, cf};
        return {cf, source(id.Span.Start, entryParams_[n->index])};
      case Name::Global: {
        const uint32_t s = globalSource(n->index, id.Span.Start);
        return {cf, s == kNone ? cf : s};
      }
      case Name::PrivatePointer:
        return {cf, source(id.Span.Start, fmt::format("what pointer parameter {} points to", id.Name))};
      case Name::Uniform:
        break;
    }
    return {cf, cf};
  }

  // A chain of binary operators, left to right. The right side of && and || runs only
  // for some values of the left side: its control flow depends on them.
  Value binary(const BinaryExpr& top, uint32_t cf) {
    const auto links = chainLinks(top);
    if (!links[0]->Left) return {cf, cf};
    Value left = expr(*links[0]->Left, cf);
    const Expr* leftExpr = links[0]->Left.get();
    for (const BinaryExpr* link : links) {
      if (!link->Right) continue;
      if (link->Op == TokenKind::TokenAmpAmp || link->Op == TokenKind::TokenPipePipe) {
        const uint32_t cond = node(Node::Condition, positionOf(*leftExpr),
                                   fmt::format("the left side of {}", link->Op == TokenKind::TokenAmpAmp ? "&&" : "||"));
        edge(cond, left.value);
        const Value right = expr(*link->Right, cond);
        left = {left.cf, right.value};
      } else {
        const Value right = expr(*link->Right, left.cf);
        left = {right.cf, join({left.value, right.value})};
      }
      leftExpr = link;
    }
    return left;
  }

  Value call(const CallExpr& c, uint32_t cf) {
    if (!c.Func) return {cf, cf};
    const std::string& name = c.Func->Name;
    const Position where = c.Func->Span.Start;
    if (auto fn = l_.functions.find(name); fn != l_.functions.end() && fn->second.Index() < tags_.size()) {
      return userCall(c, fn->second.Index(), cf);
    }
    // Built-in functions, and constructors of structs and types.
    std::vector<uint32_t> args;
    for (const auto& a : c.Args) {
      if (!a) continue;
      if (namesPointer(*a)) {
        auto [after, ref] = reference(*a, cf);
        cf = after;
        args.push_back(join({cf, ref.path}));
      } else {
        const Value v = expr(*a, cf);
        cf = v.cf;
        args.push_back(v.value);
      }
    }
    const BuiltinTags t = builtinTags(name);
    if (t.uniformControlFlow) {
      require(cf, where, fmt::format("{} must only be called from uniform control flow", name), name, true);
    }
    if (t.nonUniformResult) return {cf, source(where, fmt::format("the result of {}", name))};
    return {cf, combine(cf, args)};
  }

  Value userCall(const CallExpr& c, uint32_t callee, uint32_t cf) {
    const Tags& t = tags_[callee];
    const FunctionDecl& target = *l_.tree.Functions[callee];
    const Position where = c.Func->Span.Start;
    const size_t n = std::min(c.Args.size(), target.Params.size());
    std::vector<uint32_t> args(n, kNone);
    std::vector<uint32_t> slots(n, kNone);
    for (size_t i = 0; i < n; ++i) {
      if (!c.Args[i]) continue;
      if (namesPointer(*c.Args[i])) {
        auto [after, ref] = reference(*c.Args[i], cf);
        cf = after;
        args[i] = join({cf, ref.path});
        if (ref.root == Ref::Slot) slots[i] = ref.slot;
      } else {
        const Value v = expr(*c.Args[i], cf);
        cf = v.cf;
        args[i] = v.value;
      }
    }
    std::vector<uint32_t> pointees(n, kNone);  // what the pointer arguments point to
    for (size_t i = 0; i < n; ++i) {
      if (slots[i] != kNone) pointees[i] = values_[slots[i]];
    }
    const std::string& fname = target.Name;
    if (!t.controlFlow.empty()) {
      require(cf, where,
              fmt::format("{} must only be called from uniform control flow, as it calls {}", fname, t.controlFlow),
              t.controlFlow, true);
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string& p = target.Params[i]->Name;
      if (i < t.params.size() && !t.params[i].empty()) {
        require(args[i], positionOf(*c.Args[i]),
                fmt::format("the argument for parameter {} of {} must be uniform ({} calls {} where control flow "
                            "depends on it)",
                            p, fname, fname, t.params[i]),
                t.params[i], false);
      }
      if (i < t.contents.size() && !t.contents[i].empty() && pointees[i] != kNone) {
        require(pointees[i], positionOf(*c.Args[i]),
                fmt::format("what the argument for parameter {} of {} points to must be uniform ({} calls {} where "
                            "control flow depends on it)",
                            p, fname, fname, t.contents[i]),
                t.contents[i], false);
      }
    }
    auto apply = [&](uint32_t to, const Dependence& d, std::string_view what) {
      if (d.nonUniform) edge(to, source(where, fmt::format("{} {}", what, fname)));
      for (uint32_t p : d.params) {
        if (p < n) edge(to, args[p]);
      }
      for (uint32_t p : d.contents) {
        if (p < n) edge(to, pointees[p]);
      }
    };
    const uint32_t result = node();
    edge(result, cf);
    apply(result, t.result, "the result of");
    for (size_t i = 0; i < n; ++i) {
      if (slots[i] == kNone || i >= t.pointers.size()) continue;
      const uint32_t after = node();
      if (t.pointers[i].controlFlow) edge(after, cf);
      apply(after, t.pointers[i], "what is written through a pointer by");
      values_[slots[i]] = after;
    }
    return {cf, result};
  }

  // ---- verdict ----

  // Every node from which `to` can be reached.
  std::vector<uint8_t> reaching(uint32_t to) const {
    std::vector<std::vector<uint32_t>> back(nodes_.size());
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
      for (uint32_t e : nodes_[i].edges) back[e].push_back(i);
    }
    std::vector<uint8_t> seen(nodes_.size(), 0);
    std::vector<uint32_t> todo{to};
    seen[to] = 1;
    while (!todo.empty()) {
      const uint32_t x = todo.back();
      todo.pop_back();
      for (uint32_t p : back[x]) {
        if (!seen[p]) {
          seen[p] = 1;
          todo.push_back(p);
        }
      }
    }
    return seen;
  }

  // A breadth-first walk from `from`; each reached node's predecessor, kNone where not
  // reached (and at from itself).
  std::vector<uint32_t> walk(uint32_t from, std::vector<uint8_t>& seen) const {
    std::vector<uint32_t> parent(nodes_.size(), kNone);
    seen.assign(nodes_.size(), 0);
    std::vector<uint32_t> queue{from};
    seen[from] = 1;
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t x = queue[head];
      for (uint32_t e : nodes_[x].edges) {
        if (seen[e]) continue;
        seen[e] = 1;
        parent[e] = x;
        queue.push_back(e);
      }
    }
    return parent;
  }

  Dependence dependence(uint32_t from) const {
    Dependence d;
    std::vector<uint8_t> seen;
    walk(from, seen);
    d.nonUniform = seen[kMayBeNonUniform];
    d.controlFlow = seen[kCFStart];
    for (uint32_t i = 0; i < params_.size(); ++i) {
      if (params_[i] != kNone && seen[params_[i]]) d.params.push_back(i);
      if (contents_[i] != kNone && seen[contents_[i]]) d.contents.push_back(i);
    }
    return d;
  }

  void check() {
    const std::vector<uint8_t> nonUniform = reaching(kMayBeNonUniform);
    for (uint32_t req : nodes_[kRequired].edges) {
      if (!nonUniform[req]) continue;
      std::vector<uint8_t> seen;
      const std::vector<uint32_t> parent = walk(req, seen);
      std::vector<uint32_t> path;
      for (uint32_t x = kMayBeNonUniform; x != kNone; x = parent[x]) path.push_back(x);
      std::reverse(path.begin(), path.end());
      error = {explain(nodes_[req], path), nodes_[req].at};
      return;
    }
    if (entry_) return;
    // What the requirements reach among the inputs, each named by the built-in behind
    // the first requirement that reaches it.
    std::vector<uint8_t> seen;
    const std::vector<uint32_t> parent = walk(kRequired, seen);
    auto cause = [&](uint32_t input) -> std::string {
      if (input == kNone || !seen[input]) return {};
      uint32_t x = input;
      while (parent[x] != kRequired && parent[x] != kNone) x = parent[x];
      return nodes_[x].builtin;
    };
    tags.controlFlow = cause(kCFStart);
    for (size_t i = 0; i < params_.size(); ++i) {
      tags.params.push_back(cause(params_[i]));
      tags.contents.push_back(cause(contents_[i]));
    }
    tags.result = dependence(kValueReturn);
    tags.pointers.resize(params_.size());
    for (size_t i = 0; i < params_.size(); ++i) {
      if (outputs_[i] != kNone) tags.pointers[i] = dependence(outputs_[i]);
    }
  }

  // Why a requirement fails: the first condition on the way to MayBeNonUniform that
  // control flow (or the value) depends on, and the last named cause.
  std::string explain(const Node& req, const std::vector<uint32_t>& path) const {
    const Node* condition = nullptr;
    const Node* cause = nullptr;
    for (uint32_t x : path) {
      if (!condition && nodes_[x].kind == Node::Condition) condition = &nodes_[x];
      if (nodes_[x].kind == Node::Source) cause = &nodes_[x];
    }
    std::string why;
    if (condition) {
      why = fmt::format("{} depends on {}{}, which may be non-uniform", req.controlFlow ? "control flow" : "the value",
                        condition->what, atPosition(condition->at));
      if (cause) why += fmt::format(": it depends on {}{}", cause->what, atPosition(cause->at));
    } else if (cause) {
      why = fmt::format("it may be non-uniform: it depends on {}{}", cause->what, atPosition(cause->at));
    } else {
      why = "it may be non-uniform";
    }
    return fmt::format("{}: {}", req.what, why);
  }

  static inline const std::vector<uint32_t> kNoSlots;

  const Lowerer& l_;
  const size_t fn_;
  const FunctionDecl& decl_;
  const Resolution& res_;
  const std::vector<Tags>& tags_;
  bool entry_ = false;
  std::vector<Node> nodes_;
  std::vector<uint32_t> values_;   // by slot: the node holding the variable's value now
  std::vector<uint32_t> params_;   // by parameter: param_i (not for entry points)
  std::vector<uint32_t> contents_;  // by parameter: what a function-space pointer points to on entry
  std::vector<uint32_t> outputs_;   // by parameter: ... and on return
  std::vector<std::string> entryParams_;  // by parameter: see entryParam
  std::unordered_map<const ConstDecl*, uint32_t> lets_;
  std::unordered_map<const ConstDecl*, Ref> pointerLets_;
  std::vector<Join*> breaks_;     // innermost last: the loops and switches that break leaves
  std::vector<Join*> continues_;  // the loops' continuing blocks
};

}  // namespace

void Lowerer::checkUniformity() {
  const size_t n = tree.Functions.size();
  std::vector<Resolution> resolved;
  resolved.reserve(n);
  for (size_t i = 0; i < n; ++i) resolved.push_back(Resolver(*this, i).Run());
  // Callees before callers, found depth-first without recursion; a call back onto the
  // path (a cycle, refused before) is not followed.
  std::vector<uint32_t> order;
  std::vector<uint8_t> state(n, 0);  // 0 unseen, 1 on the path, 2 done
  for (size_t root = 0; root < n; ++root) {
    if (state[root]) continue;
    std::vector<std::pair<uint32_t, size_t>> path{{static_cast<uint32_t>(root), 0}};
    state[root] = 1;
    while (!path.empty()) {
      auto& [fn, next] = path.back();
      if (next == resolved[fn].callees.size()) {
        state[fn] = 2;
        order.push_back(fn);
        path.pop_back();
        continue;
      }
      const uint32_t callee = resolved[fn].callees[next++];
      if (callee < n && state[callee] == 0) {
        state[callee] = 1;
        path.emplace_back(callee, 0);
      }
    }
  }
  std::vector<Tags> tags(n);
  for (uint32_t fn : order) {
    Analysis a(*this, fn, resolved[fn], tags);
    a.Run();
    if (a.error) {
      Span span;
      span.Start = a.error->second;
      addError(std::move(a.error->first), span.Start.Line != 0 ? span : tree.Functions[fn]->Span);
    }
    tags[fn] = std::move(a.tags);
  }
}

}  // namespace qelm::wgsl
