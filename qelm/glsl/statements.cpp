// Statements of a function body as GLSL lines.
//
// Expressions are written where they are used, except that a value bound by a `let`
// (an emitted expression that something reads later) is held in a temporary declared
// at the emit: a later store to the variable it read must not change it, and a chain
// of lets that each use the previous one twice stays linear in size.
#include <variant>

#include <fmt/format.h>

#include "qelm/glsl/writer.h"

namespace qelm::glsl::detail {
namespace {

// The expressions a statement reads directly, and its nested blocks.
template <class F, class B>
void ForEachStatementPart(const ir::StatementKind& kind, F&& f, B&& block) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ir::StmtBlock>) {
          block(s.Block);
        } else if constexpr (std::is_same_v<S, ir::StmtIf>) {
          f(s.Condition), block(s.Accept), block(s.Reject);
        } else if constexpr (std::is_same_v<S, ir::StmtSwitch>) {
          f(s.Selector);
          for (const auto& c : s.Cases) block(c.Body);
        } else if constexpr (std::is_same_v<S, ir::StmtLoop>) {
          block(s.Body), block(s.Continuing);
          if (s.BreakIf) f(*s.BreakIf);
        } else if constexpr (std::is_same_v<S, ir::StmtReturn>) {
          if (s.Value) f(*s.Value);
        } else if constexpr (std::is_same_v<S, ir::StmtStore>) {
          f(s.Pointer), f(s.Value);
        } else if constexpr (std::is_same_v<S, ir::StmtImageStore>) {
          f(s.Image), f(s.Coordinate), f(s.Value);
          if (s.ArrayIndex) f(*s.ArrayIndex);
        } else if constexpr (std::is_same_v<S, ir::StmtAtomic>) {
          f(s.Pointer), f(s.Value);
          // The comparison value exists only for a compare-exchange, so a plain exchange and a
          // compare-exchange yield operand lists of different length.
          if (const auto* x = std::get_if<ir::AtomicExchange>(&s.Fun); x && x->Compare) f(*x->Compare);
        } else if constexpr (std::is_same_v<S, ir::StmtWorkGroupUniformLoad>) {
          f(s.Pointer);
        } else if constexpr (std::is_same_v<S, ir::StmtCall>) {
          for (auto h : s.Arguments) f(h);
        }
      },
      kind);
}

bool BlocksEqual(const ir::Block& a, const ir::Block& b, int depth = 0);

// Compares in two steps: first the operand handles and nested blocks gathered by
// ForEachStatementPart, then the fields that function does not report, such as emit ranges,
// barrier flags and result handles. Expressions are compared by handle, not by structure, so `a +
// b` built twice under two handles counts as different.
bool StatementsEqual(const ir::Statement& x, const ir::Statement& y, int depth) {
  // The kinds must match before anything else, because the std::get on `y` below assumes the
  // alternative held by `x`. Nesting beyond kMaxDepth counts as unequal, which merely keeps two
  // case bodies apart in Switch.
  if (x.Kind.index() != y.Kind.index() || depth > kMaxDepth) return false;
  // Two statements are equal when they read the same expressions in the same order
  // and their nested blocks are equal.
  std::vector<uint32_t> ex, ey;
  std::vector<const ir::Block*> bx, by;
  ForEachStatementPart(x.Kind, [&](ir::ExpressionHandle h) { ex.push_back(h.Index()); },
                       [&](const ir::Block& b) { bx.push_back(&b); });
  ForEachStatementPart(y.Kind, [&](ir::ExpressionHandle h) { ey.push_back(h.Index()); },
                       [&](const ir::Block& b) { by.push_back(&b); });
  // Optional operands are covered here too: a return with a value gives one handle and a bare
  // return gives none, so the vectors differ. Equal block counts also make the indexing of `by`
  // below valid.
  if (ex != ey || bx.size() != by.size()) return false;
  for (size_t i = 0; i < bx.size(); ++i) {
    if (!BlocksEqual(*bx[i], *by[i], depth + 1)) return false;
  }
  return std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        const auto& t = std::get<S>(y.Kind);
        if constexpr (std::is_same_v<S, ir::StmtEmit>) {
          return s.Range.Start == t.Range.Start && s.Range.End == t.Range.End;
        } else if constexpr (std::is_same_v<S, ir::StmtBarrier>) {
          return s.Flags == t.Flags;
        } else if constexpr (std::is_same_v<S, ir::StmtAtomic>) {
          return s.Fun.index() == t.Fun.index() && s.Result == t.Result;
        } else if constexpr (std::is_same_v<S, ir::StmtCall>) {
          return s.Function == t.Function && s.Result == t.Result;
        } else if constexpr (std::is_same_v<S, ir::StmtWorkGroupUniformLoad>) {
          return s.Result == t.Result;
        } else if constexpr (std::is_same_v<S, ir::StmtSwitch>) {
          for (size_t i = 0; i < s.Cases.size(); ++i) {
            if (s.Cases[i].Value.index() != t.Cases[i].Value.index() || s.Cases[i].FallThrough != t.Cases[i].FallThrough) return false;
          }
          return s.Cases.size() == t.Cases.size();
        } else {
          return true;
        }
      },
      x.Kind);
}

// Compares two blocks statement by statement in order; two empty blocks are equal. It passes
// `depth` on unchanged, as StatementsEqual adds one for each nested block.
bool BlocksEqual(const ir::Block& a, const ir::Block& b, int depth) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!StatementsEqual(a[i], b[i], depth)) return false;
  }
  return true;
}

// Whether a continue of the loop whose body (or part of it) is `block` stands inside a
// switch; `inSwitch` when `block` itself is in one.
bool ContinuesFromSwitch(const ir::Block& block, bool inSwitch, int depth = 0) {
  if (depth > kMaxDepth) return false;
  for (const ir::Statement& st : block) {
    const bool found = std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, ir::StmtContinue>) {
            return inSwitch;
          } else if constexpr (std::is_same_v<S, ir::StmtBlock>) {
            return ContinuesFromSwitch(s.Block, inSwitch, depth + 1);
          } else if constexpr (std::is_same_v<S, ir::StmtIf>) {
            return ContinuesFromSwitch(s.Accept, inSwitch, depth + 1) || ContinuesFromSwitch(s.Reject, inSwitch, depth + 1);
          } else if constexpr (std::is_same_v<S, ir::StmtSwitch>) {
            for (const auto& c : s.Cases) {
              if (ContinuesFromSwitch(c.Body, true, depth + 1)) return true;
            }
            return false;
          } else {
            return false;  // a nested loop's continues are its own
          }
        },
        st.Kind);
    if (found) return true;
  }
  return false;
}

// Tells a bare name from a larger expression, by ASCII characters alone. `_e5` passes, while
// `a.b`, `f(x)` and `5a` do not. Return uses it to see whether a member can be selected from the
// text directly or the value needs a temporary first.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Fills the two per-expression tables that Emit reads, so it must run for the current function
// before its body is written. `uses_` counts the reads by other expressions, local initialisers
// and statements; `refTarget_` marks the pointers that are loaded, stored or otherwise accessed
// through.
void Writer::CountUses() {
  uses_.assign(function_->Expressions.size(), 0);
  // A handle beyond the function's expressions is ignored here, so a malformed module cannot index
  // outside the table.
  auto use = [&](ir::ExpressionHandle h) {
    if (h.Index() < uses_.size()) ++uses_[h.Index()];
  };
  for (const ir::Expression& e : function_->Expressions) ForEachOperand(e.Kind, use);
  for (const ir::LocalVariable& l : function_->LocalVars) {
    if (l.Init) use(*l.Init);
  }
  // Deep nesting is refused when the body is written.
  auto walk = [&](auto& self, const ir::Block& block, int depth) -> void {
    if (depth > kMaxDepth) return;
    for (const ir::Statement& s : block) {
      ForEachStatementPart(s.Kind, use, [&](const ir::Block& b) { self(self, b, depth + 1); });
    }
  };
  walk(walk, function_->Body, 0);

  refTarget_.assign(function_->Expressions.size(), false);
  auto target = [&](ir::ExpressionHandle h) {
    if (h.Index() < refTarget_.size()) refTarget_[h.Index()] = true;
  };
  for (const ir::Expression& e : function_->Expressions) {
    if (const auto* load = std::get_if<ir::ExprLoad>(&e.Kind)) target(load->Pointer);
    if (const auto* len = std::get_if<ir::ExprArrayLength>(&e.Kind)) target(len->Array);
  }
  auto targets = [&](auto& self, const ir::Block& block, int depth) -> void {
    if (depth > kMaxDepth) return;
    for (const ir::Statement& st : block) {
      if (const auto* s = std::get_if<ir::StmtStore>(&st.Kind)) target(s->Pointer);
      if (const auto* s = std::get_if<ir::StmtAtomic>(&st.Kind)) target(s->Pointer);
      if (const auto* s = std::get_if<ir::StmtWorkGroupUniformLoad>(&st.Kind)) target(s->Pointer);
      if (const auto* s = std::get_if<ir::StmtCall>(&st.Kind)) {
        // Only arguments that meet a pointer parameter are marked, since the callee can read or
        // write through them. A missing callee or a differing argument count is tolerated at this
        // point; Call reports both as errors.
        const ir::Function* callee = ir::At(module_.Functions, s->Function);
        for (size_t a = 0; callee && a < s->Arguments.size() && a < callee->Arguments.size(); ++a) {
          const ir::TypeInner* inner = Inner(callee->Arguments[a].Type);
          if (inner && std::holds_alternative<ir::PointerType>(*inner)) target(s->Arguments[a]);
        }
      }
      ForEachStatementPart(st.Kind, [](ir::ExpressionHandle) {}, [&](const ir::Block& b) { self(self, b, depth + 1); });
    }
  };
  targets(targets, function_->Body, 0);
  // Writing through an element writes through the chain's bases.
  for (size_t i = refTarget_.size(); i-- > 0;) {
    if (!refTarget_[i]) continue;
    const auto& kind = function_->Expressions[i].Kind;
    if (const auto* a = std::get_if<ir::ExprAccess>(&kind)) target(a->Base);
    if (const auto* a = std::get_if<ir::ExprAccessIndex>(&kind)) target(a->Base);
  }
}

std::string Writer::Temporary(std::string_view prefix, ir::ExpressionHandle h) {
  return namer_.Call(fmt::format("{}{}", prefix, h));
}

// Writes the statements in order and stops at the first failure. Braces and indentation are left
// to the caller, so the loop body and its continuing block can share one GLSL scope.
base::Status Writer::Block(const ir::Block& block) {
  if (depth_ >= kMaxDepth) return base::NewError("statements nested too deeply");
  // Each early continue may write another copy of a continuing block, and such copies can contain
  // loops of their own, so the output can grow far faster than the input. The size is checked at
  // every block entry.
  if (out_->size() > kMaxText) return base::NewError("the shader text grows too large");
  ++depth_;
  for (const ir::Statement& s : block) {
    if (auto st = Statement(s); !st) {
      --depth_;
      return st;
    }
  }
  --depth_;
  return base::Ok();
}

// Dispatches on the statement kind. Short statements are written in place and the others go to
// their own methods; each path returns a status, so an unsupported kind ends the translation with
// an error instead of being dropped.
base::Status Writer::Statement(const ir::Statement& statement) {
  using R = base::Status;
  return std::visit(
      [&](const auto& s) -> R {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ir::StmtEmit>) {
          return Emit(s);
        } else if constexpr (std::is_same_v<S, ir::StmtBlock>) {
          WriteLine("{");
          PushIndent();
          if (auto st = Block(s.Block); !st) return st;
          PopIndent();
          WriteLine("}");
          return base::Ok();
        } else if constexpr (std::is_same_v<S, ir::StmtIf>) {
          return If(s);
        } else if constexpr (std::is_same_v<S, ir::StmtSwitch>) {
          return Switch(s);
        } else if constexpr (std::is_same_v<S, ir::StmtLoop>) {
          return Loop(s);
        } else if constexpr (std::is_same_v<S, ir::StmtBreak>) {
          WriteLine("break;");
          return base::Ok();
        } else if constexpr (std::is_same_v<S, ir::StmtContinue>) {
          return Continue();
        } else if constexpr (std::is_same_v<S, ir::StmtReturn>) {
          return Return(s);
        } else if constexpr (std::is_same_v<S, ir::StmtKill>) {
          // With a flag in use the invocation keeps running after the kill: the flag is set here,
          // WriteGuarded suppresses later outside writes, and DiscardIfFlagged performs the real
          // discard when the entry point returns. Without a flag, `demote` does this in GLSL
          // itself.
          WriteLine(discardedFlag_.empty() ? "demote;" : fmt::format("{} = true;", discardedFlag_));
          return base::Ok();
        } else if constexpr (std::is_same_v<S, ir::StmtBarrier>) {
          return Barrier(s);
        } else if constexpr (std::is_same_v<S, ir::StmtStore>) {
          if (IsSplitMatrix(s.Pointer)) {
            return base::NewError("a matrix that a std140 block holds column by column cannot be written");
          }
          auto p = Expr(s.Pointer, true);
          if (!p) return p.error();
          // The variable at the root of the access chain decides both whether the store is allowed
          // at this GLSL level and whether it must be guarded after a discard.
          const std::optional<ir::GlobalVariableHandle> root = RootGlobal(s.Pointer);
          if (root) {
            const ir::GlobalVariable* g = ir::At(module_.GlobalVariables, *root);
            if (g && g->Space == ir::AddressSpace::Storage && !HasCompute()) {
              return base::Errorf("writes to storage buffer {} require GLSL 4.30+", base::Quote(g->Name));
            }
          }
          // When the target's text is just the block's own name, the store replaces the whole
          // block, and GLSL cannot assign to a block instance as a whole. A store to one member
          // has longer text and continues below.
          if (root && IsBlockGlobal(*root) && p == globalNames_[root->Index()]) return StoreWholeBlock(*root, s);
          auto v = Expr(s.Value);
          if (!v) return v.error();
          if (const std::optional<bool> std140 = BlockLayoutOf(s.Pointer)) {
            if (const std::optional<ir::TypeHandle> type = ExprTypeHandle(s.Pointer)) *v = ToLayout(*type, *std140, *v);
          }
          const ir::GlobalVariable* g = root ? ir::At(module_.GlobalVariables, *root) : nullptr;
          // A storage buffer is visible outside the invocation, so a write to it must not happen
          // once the discard flag is set. Locals and other variables may still change, because
          // nothing outside depends on them after a discard.
          if (g && g->Space == ir::AddressSpace::Storage) {
            WriteGuarded(fmt::format("{} = {};", *p, *v));
          } else {
            WriteLine(fmt::format("{} = {};", *p, *v));
          }
          return base::Ok();
        } else if constexpr (std::is_same_v<S, ir::StmtImageStore>) {
          return ImageStore(s);
        } else if constexpr (std::is_same_v<S, ir::StmtAtomic>) {
          return Atomic(s);
        } else if constexpr (std::is_same_v<S, ir::StmtWorkGroupUniformLoad>) {
          return WorkGroupUniformLoad(s);
        } else if constexpr (std::is_same_v<S, ir::StmtCall>) {
          return Call(s);
        } else if constexpr (std::is_same_v<S, ir::StmtRayQuery>) {
          return base::NewError("ray query statements not supported in GLSL (requires GL_EXT_ray_query)");
        } else {
          return base::Errorf("unsupported statement kind: {}", ir::TypeName(statement.Kind));
        }
      },
      statement.Kind);
}

// Walks the emitted half-open range in ascending order and declares a temporary for each value
// that is read later, recording its name in `named_`. Because of the order, `let a = x + x; let b
// = a + a;` has the name for `a` ready when the text of `b` is built.
base::Status Writer::Emit(const ir::StmtEmit& s) {
  // The end is clamped to the number of expressions, so a range reaching past them cannot index
  // outside the tables.
  const uint32_t end = std::min<uint32_t>(s.Range.End.Index(), static_cast<uint32_t>(function_->Expressions.size()));
  for (uint32_t i = s.Range.Start.Index(); i < end; ++i) {
    const ir::ExpressionHandle h(i);
    // A handle already in `named_` is not declared again. This makes it important that names whose
    // GLSL scope has ended are removed before the same range is emitted elsewhere, as Continue
    // does for its copies.
    if (named_.contains(i) || uses_[i] == 0) continue;
    const auto& kind = function_->Expressions[i].Kind;
    // A variable named by a let is an alias (a pointer); an element is one when it is
    // written or read through, and otherwise a value read here.
    if (std::holds_alternative<ir::ExprLocalVariable>(kind) || std::holds_alternative<ir::ExprGlobalVariable>(kind) ||
        std::holds_alternative<ir::ExprFunctionArgument>(kind) || (IsReference(h) && refTarget_[i])) {
      continue;
    }
    // These results get their names where the call or atomic statement is written, because the
    // operation has to run exactly at that point.
    if (std::holds_alternative<ir::ExprCallResult>(kind) || std::holds_alternative<ir::ExprAtomicResult>(kind)) continue;
    auto type = DeclaredType(h);
    // A value whose type cannot be declared as a variable gets no temporary and is left to be
    // written where it is used.
    if (!type) continue;
    auto text = Expr(h);
    if (!text) return text.error();
    const std::string name = Temporary("_e", h);
    WriteLine(fmt::format("{} {} = {};", *type, name, *text));
    named_[i] = name;
  }
  return base::Ok();
}

base::Status Writer::If(const ir::StmtIf& s) {
  auto c = Expr(s.Condition);
  if (!c) return c.error();
  WriteLine(fmt::format("if ({}) {{", *c));
  PushIndent();
  if (auto st = Block(s.Accept); !st) return st;
  PopIndent();
  if (!s.Reject.empty()) {
    WriteLine("} else {");
    PushIndent();
    if (auto st = Block(s.Reject); !st) return st;
    PopIndent();
  }
  WriteLine("}");
  return base::Ok();
}

// Writes the cases as label groups with one body each, and tracks the nesting depth that Continue
// needs. Inside a GLSL switch `break` leaves only the switch, so a continue of the surrounding
// loop may have to be finished after the closing brace.
base::Status Writer::Switch(const ir::StmtSwitch& s) {
  auto sel = Expr(s.Selector);
  if (!sel) return sel.error();
  const Shape shape = ShapeOf(s.Selector);
  if (shape.kind != Shape::kScalar || (shape.scalar.Kind != ir::ScalarKind::Sint && shape.scalar.Kind != ir::ScalarKind::Uint)) {
    return base::NewError("switch selector is not an i32 or u32");
  }
  const bool unsignedSelector = shape.scalar.Kind == ir::ScalarKind::Uint;
  WriteLine(fmt::format("switch ({}) {{", *sel));
  PushIndent();
  if (!loops_.empty()) ++loops_.back().switchDepth;
  for (size_t i = 0; i < s.Cases.size();) {
    // Cases that carry copies of one body share one label group and one copy, so the
    // body's temporaries are declared once.
    size_t last = i;
    // For cases 1, 2 and default that do not fall through, where 1 and 2 hold equal bodies and
    // default another, `last` moves from 0 to 1 and stops. The output is `case 1: case 2:` with
    // one body and one `break;`, then `default:` with its own.
    while (last + 1 < s.Cases.size() &&
           ((s.Cases[last].FallThrough && s.Cases[last].Body.empty()) || BlocksEqual(s.Cases[last].Body, s.Cases[last + 1].Body)) &&
           !s.Cases[last].FallThrough == !s.Cases[last + 1].FallThrough) {
      ++last;
    }
    for (size_t k = i; k <= last; ++k) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ir::SwitchValueDefault>) {
              WriteLine("default:");
            } else if (unsignedSelector) {
              WriteLine(fmt::format("case {}u:", static_cast<uint32_t>(v.Value)));
            } else {
              WriteLine(fmt::format("case {}:", static_cast<int32_t>(v.Value)));
            }
          },
          s.Cases[k].Value);
    }
    PushIndent();
    if (auto st = Block(s.Cases[last].Body); !st) return st;
    if (!s.Cases[last].FallThrough) WriteLine("break;");
    PopIndent();
    i = last + 1;
  }
  // The depth must drop before the flag is tested below, since FollowContinueFlag writes code that
  // stands outside this switch and chooses by the depth found there.
  if (!loops_.empty()) --loops_.back().switchDepth;
  PopIndent();
  WriteLine("}");
  if (!loops_.empty() && !loops_.back().continueFlag.empty()) {
    for (const auto& c : s.Cases) {
      if (ContinuesFromSwitch(c.Body, true)) return FollowContinueFlag();
    }
  }
  return base::Ok();
}

// Written straight after a switch that may have set the continue flag. With switch B inside switch
// A inside a loop, a continue in B sets the flag and breaks out of B; after B the depth is 1, so
// another `break;` leaves A; after A the depth is 0 and the real continue is written.
base::Status Writer::FollowContinueFlag() {
  const LoopContext& ctx = loops_.back();
  WriteLine(fmt::format("if ({}) {{", ctx.continueFlag));
  PushIndent();
  if (ctx.switchDepth > 0) {
    WriteLine("break;");
  } else if (auto st = Continue(); !st) {
    return st;
  }
  PopIndent();
  WriteLine("}");
  return base::Ok();
}

// Writes an endless `for` holding the body, the continuing block and the break-if, in that order.
// All three share one pair of braces, so temporaries declared at the top level of the body can
// still be named by the continuing block and the condition.
base::Status Writer::Loop(const ir::StmtLoop& s) {
  WriteLine("for (;;) {");
  PushIndent();
  loops_.push_back({&s});
  if (ContinuesFromSwitch(s.Body, false)) {
    loops_.back().continueFlag = namer_.Call("_continue");
    // Declared inside the loop, so each iteration starts with the flag false and nothing has to
    // reset it.
    WriteLine(fmt::format("bool {} = false;", loops_.back().continueFlag));
  }
  if (auto st = Block(s.Body); !st) return st;
  // The loop leaves the stack before its continuing block is written, so switches in that block
  // adjust the depth of the enclosing loop, if there is one, and not of this one.
  loops_.pop_back();
  if (auto st = Block(s.Continuing); !st) return st;
  if (s.BreakIf) {
    auto c = Expr(*s.BreakIf);
    if (!c) return c.error();
    WriteLine(fmt::format("if ({}) {{ break; }}", *c));
  }
  PopIndent();
  WriteLine("}");
  return base::Ok();
}

// Chooses between three forms: inside a switch it sets the flag and breaks; with no continuing
// block and no break-if it is a plain `continue;`; otherwise the continuing block and the break-if
// are copied in front of the `continue;`. The copied break-if relies on standing outside any
// switch, where its `break` leaves the loop.
base::Status Writer::Continue() {
  if (loops_.empty()) {
    WriteLine("continue;");
    return base::Ok();
  }
  // This must be a copy: the entry is popped while the continuing block is written and then pushed
  // back, so a reference would dangle.
  const LoopContext ctx = loops_.back();
  if (ctx.switchDepth > 0 && !ctx.continueFlag.empty()) {
    // Out of the switches first: each one passes the flag on when it ends.
    WriteLine(fmt::format("{} = true;", ctx.continueFlag));
    WriteLine("break;");
    return base::Ok();
  }
  if (ctx.loop->Continuing.empty() && !ctx.loop->BreakIf) {
    WriteLine("continue;");
    return base::Ok();
  }
  // A GLSL continue would skip the continuing block and the break-if: run them here.
  // Their temporaries are local to this copy.
  const auto saved = named_;
  loops_.pop_back();
  auto st = Block(ctx.loop->Continuing);
  loops_.push_back(ctx);
  if (!st) return st;
  if (ctx.loop->BreakIf) {
    auto c = Expr(*ctx.loop->BreakIf);
    if (!c) return c.error();
    WriteLine(fmt::format("if ({}) {{ break; }}", *c));
  }
  // The loop's own continuing block is written later with the same handles. If the names from this
  // copy stayed in `named_`, Emit would skip the declarations there and the text would refer to
  // variables whose scope has ended.
  named_ = saved;
  WriteLine("continue;");
  return base::Ok();
}

base::Status Writer::StoreWholeBlock(ir::GlobalVariableHandle root, const ir::StmtStore& s) {
  // A block is not a variable of its struct type: the value goes to a temporary and from
  // there member by member (WGSL leaves the padding between them free).
  const ir::GlobalVariable& g = module_.GlobalVariables[root.Index()];
  const auto* st = std::get_if<ir::StructType>(Inner(g.Type));
  // Besides non-structs, a struct with a runtime-sized array is refused, since no temporary of
  // such a type can be declared.
  if (st == nullptr || ContainsRuntimeArray(g.Type)) {
    return base::Errorf("assignment to the whole of buffer {} is not supported", base::Quote(g.Name));
  }
  auto v = Expr(s.Value);
  if (!v) return v.error();
  const std::string value = Temporary("_st", s.Value);
  // The braces keep the temporary local to this store. The whole value is read into it before the
  // first member is written, so a value that itself reads the block is not affected by the partial
  // store.
  WriteLine("{");
  PushIndent();
  WriteLine(fmt::format("{} {} = {};", StructName(g.Type), value, *v));
  const bool std140 = !HasCompute();
  for (uint32_t m = 0; m < st->Members.size(); ++m) {
    const std::string& member = memberNames_[g.Type.Index()][m];
    const ir::TypeHandle type = st->Members[m].Type;
    // A matrix member held as separate columns has no single name to assign to. One with three
    // columns becomes three assignments, taking `[0]`, `[1]` and `[2]` of the temporary's member.
    if (LayoutOf(type, std140).split) {
      const auto& columns = ColumnNames(g.Type, m);
      for (size_t c = 0; c < columns.size(); ++c) {
        WriteGuarded(fmt::format("{}.{} = {}.{}[{}];", globalNames_[root.Index()], columns[c], value, member, c));
      }
    } else {
      WriteGuarded(fmt::format("{}.{} = {};", globalNames_[root.Index()], member,
                               ToLayout(type, std140, value + "." + member)));
    }
  }
  PopIndent();
  WriteLine("}");
  return base::Ok();
}

// Wraps one complete statement in a test of the discard flag, or writes it unchanged when no flag
// is in use. A declaration must not be passed in, as its scope would end with the braces; Atomic
// therefore declares its result first and guards just the assignment.
void Writer::WriteGuarded(const std::string& line) {
  WriteLine(discardedFlag_.empty() ? line : fmt::format("if (!{}) {{ {} }}", discardedFlag_, line));
}

// Helper functions get no discard here: they return normally with the flag set, and the entry
// point acts on it. `inEntryPoint_` is tested first because `entry_` is dereferenced right after
// it.
void Writer::DiscardIfFlagged() {
  if (discardedFlag_.empty() || !inEntryPoint_ || module_.EntryPoints[*entry_].Stage != ir::ShaderStage::Fragment) return;
  WriteLine(fmt::format("if ({}) {{ discard; }}", discardedFlag_));
}

// Must follow the assignment of the stage outputs, because it negates whatever `gl_Position.y`
// holds at that moment. Both value-returning paths of an entry point call it just before
// `return;`.
void Writer::NegatePositionYIfAsked() {
  if (options_.NegatePositionY && inEntryPoint_ && module_.EntryPoints[*entry_].Stage == ir::ShaderStage::Vertex) {
    WriteLine("gl_Position.y = -gl_Position.y;");
  }
}

// A helper function returns its value directly. An entry point is void in GLSL, so its value is
// spread over the stage outputs first: one output for a single result, or one per member for a
// struct, followed by a bare `return;`.
base::Status Writer::Return(const ir::StmtReturn& s) {
  DiscardIfFlagged();
  if (!s.Value) {
    WriteLine("return;");
    return base::Ok();
  }
  if (!inEntryPoint_) {
    auto v = Expr(*s.Value);
    if (!v) return v.error();
    WriteLine(fmt::format("return {};", *v));
    return base::Ok();
  }
  auto assign = [&](const EpMember& m, const std::string& value) {
    // The elements of `gl_SampleMask` are signed integers in GLSL, hence the conversion.
    WriteLine(m.sampleMaskOut ? fmt::format("{} = int({});", m.name, value) : fmt::format("{} = {};", m.name, value));
  };
  const ir::FunctionResult* result = function_->Result ? &*function_->Result : nullptr;
  if (!result) return base::NewError("the entry point returns a value but has no result");
  if (result->Binding || !epStructOutput_) {
    auto v = Expr(*s.Value);
    if (!v) return v.error();
    EpMember m{epResultName_};
    if (result->Binding) {
      if (const auto* b = std::get_if<ir::BuiltinBinding>(&*result->Binding)) {
        m = {BuiltinText(b->Builtin, true), b->Builtin == ir::BuiltinValue::SampleMask};
      }
    }
    if (m.name.empty()) return base::NewError("the entry point's result has no stage output");
    assign(m, *v);
    NegatePositionYIfAsked();
    WriteLine("return;");
    return base::Ok();
  }
  const EpStruct& out = *epStructOutput_;
  const ir::Expression* e = ExprAt(*s.Value);
  // A struct built at the return can be assigned component by component without ever existing as a
  // GLSL value. If it already has a temporary, that is used instead, because it holds the values
  // as they were at the emit.
  const auto* compose = e && !named_.contains(s.Value->Index()) ? std::get_if<ir::ExprCompose>(&e->Kind) : nullptr;
  if (compose) {
    // The loop below indexes the components by output member, so the counts have to agree.
    if (compose->Components.size() != out.members.size()) return base::NewError("returned struct has the wrong member count");
    for (size_t i = 0; i < out.members.size(); ++i) {
      auto v = Expr(compose->Components[i]);
      if (!v) return v.error();
      assign(out.members[i], *v);
    }
  } else {
    auto v = Expr(*s.Value);
    if (!v) return v.error();
    std::string base = *v;
    // The text is repeated for every member, so anything longer than a name, such as a
    // constructor, is evaluated once into a temporary.
    if (!IsIdentifier(base)) {
      base = Temporary("_ret", *s.Value);
      WriteLine(fmt::format("{} {} = {};", StructName(out.type), base, *v));
    }
    for (size_t i = 0; i < out.members.size(); ++i) {
      assign(out.members[i], base + "." + memberNames_[out.type.Index()][i]);
    }
  }
  NegatePositionYIfAsked();
  WriteLine("return;");
  return base::Ok();
}

base::Status Writer::Barrier(const ir::StmtBarrier& s) {
  if (!HasCompute()) return base::NewError("barriers require GLSL 4.30+ or ES 3.10+");
  using F = ir::BarrierFlags;
  auto has = [&](F f) { return (s.Flags & f) == f; };
  // The memory barrier orders the accesses; barrier() makes the workgroup wait for it.
  if (has(F::Storage)) WriteLine("memoryBarrierBuffer();");
  if (has(F::Texture)) WriteLine("memoryBarrierImage();");
  if (has(F::WorkGroup)) WriteLine("memoryBarrierShared();");
  // An empty flag set still makes the workgroup wait, just without a memory barrier before it.
  if (has(F::Storage) || has(F::Texture) || has(F::WorkGroup) || s.Flags == F{}) WriteLine("barrier();");
  return base::Ok();
}

// Builds the GLSL call as text, then decides how to write it: with or without a result, and
// guarded by the discard flag or not. The operand must be a 32-bit integer scalar, and the value
// operand is not looked at for a load.
base::Status Writer::Atomic(const ir::StmtAtomic& s) {
  if (!HasCompute()) return base::NewError("atomic operations require GLSL 4.30+ or ES 3.10+");
  auto p = Expr(s.Pointer, true);
  if (!p) return p.error();
  const Shape shape = ShapeOf(s.Pointer);
  if (shape.kind != Shape::kScalar || (shape.scalar.Kind != ir::ScalarKind::Sint && shape.scalar.Kind != ir::ScalarKind::Uint)) {
    return base::NewError("atomic operation on a value that is not an i32 or u32");
  }
  const std::string type = ScalarName(shape.scalar);
  std::string call;
  if (std::holds_alternative<ir::AtomicLoad>(s.Fun)) {
    // No atomic load in GLSL: an or with zero returns the value and changes nothing.
    call = fmt::format("atomicOr({}, {})", *p, shape.scalar.Kind == ir::ScalarKind::Uint ? "0u" : "0");
  } else {
    auto v = Expr(s.Value);
    if (!v) return v.error();
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, ir::AtomicAdd>) call = fmt::format("atomicAdd({}, {})", *p, *v);
          // GLSL has no atomic subtract, so the negated value is added. This also holds for u32,
          // where arithmetic wraps: subtracting 1u adds 4294967295u, which lowers the value by
          // one.
          if constexpr (std::is_same_v<F, ir::AtomicSubtract>) call = fmt::format("atomicAdd({}, -({}))", *p, *v);
          if constexpr (std::is_same_v<F, ir::AtomicAnd>) call = fmt::format("atomicAnd({}, {})", *p, *v);
          if constexpr (std::is_same_v<F, ir::AtomicExclusiveOr>) call = fmt::format("atomicXor({}, {})", *p, *v);
          if constexpr (std::is_same_v<F, ir::AtomicInclusiveOr>) call = fmt::format("atomicOr({}, {})", *p, *v);
          if constexpr (std::is_same_v<F, ir::AtomicMin>) call = fmt::format("atomicMin({}, {})", *p, *v);
          if constexpr (std::is_same_v<F, ir::AtomicMax>) call = fmt::format("atomicMax({}, {})", *p, *v);
          // A store is an exchange whose returned old value is dropped; GLSL has no plain atomic
          // store under this name.
          if constexpr (std::is_same_v<F, ir::AtomicStore>) call = fmt::format("atomicExchange({}, {})", *p, *v);
          if constexpr (std::is_same_v<F, ir::AtomicExchange>) {
            // The compare form leaves `call` empty here and is filled in below, where its third
            // operand is available.
            if (!f.Compare) call = fmt::format("atomicExchange({}, {})", *p, *v);
          }
        },
        s.Fun);
    if (const auto* x = std::get_if<ir::AtomicExchange>(&s.Fun); x && x->Compare) {
      auto cmp = Expr(*x->Compare);
      if (!cmp) return cmp.error();
      // GLSL takes the comparison value before the new value; swapped operands would still
      // compile, as both have the same type.
      call = fmt::format("atomicCompSwap({}, {}, {})", *p, *cmp, *v);
    }
  }
  // After a discard an atomic has no effect and returns some value: with the portable
  // discard it is skipped and gives zero. A load writes nothing and is left alone.
  const bool load = std::holds_alternative<ir::AtomicLoad>(s.Fun);
  if (s.Result && !std::holds_alternative<ir::AtomicStore>(s.Fun)) {
    const std::string name = Temporary("_ae", *s.Result);
    if (load || discardedFlag_.empty()) {
      WriteLine(fmt::format("{} {} = {};", type, name, call));
    } else {
      WriteLine(fmt::format("{} {} = {};", type, name, ScalarZero(shape.scalar)));
      WriteGuarded(fmt::format("{} = {};", name, call));
    }
    named_[s.Result->Index()] = name;
    return WritePendingInits();
  }
  // Reached without a result, or for a store. Here too a load needs no guard, as it changes
  // nothing.
  if (load) {
    WriteLine(call + ";");
  } else {
    WriteGuarded(call + ";");
  }
  return base::Ok();
}

base::Status Writer::Call(const ir::StmtCall& s) {
  const ir::Function* f = ir::At(module_.Functions, s.Function);
  if (!f) return base::Errorf("call of function {} out of range", s.Function);
  if (s.Arguments.size() != f->Arguments.size()) {
    return base::Errorf("call of {} with {} arguments, it takes {}", base::Quote(f->Name), s.Arguments.size(), f->Arguments.size());
  }
  std::vector<std::string> args;
  for (size_t i = 0; i < s.Arguments.size(); ++i) {
    const ir::TypeInner* param = Inner(f->Arguments[i].Type);
    // An argument for a pointer parameter is requested as a reference, not as a value, so that the
    // callee works on the caller's variable.
    auto t = Expr(s.Arguments[i], param && std::holds_alternative<ir::PointerType>(*param));
    if (!t) return t.error();
    args.push_back(std::move(*t));
  }
  const std::string call = fmt::format("{}({})", functionNames_[s.Function.Index()], fmt::join(args, ", "));
  if (!s.Result) {
    WriteLine(call + ";");
    return base::Ok();
  }
  if (!f->Result) return base::Errorf("the call of {} takes a result it does not return", base::Quote(f->Name));
  // The call is written once, at its statement, and its result is kept under a name. Later reads
  // use that name, so the function's side effects happen once and in order however often the
  // result is read.
  const std::string name = Temporary("_fc", *s.Result);
  WriteLine(fmt::format("{} {} = {};", TypeName(f->Result->Type), name, call));
  named_[s.Result->Index()] = name;
  return WritePendingInits();
}

base::Status Writer::ImageStore(const ir::StmtImageStore& s) {
  const ir::ImageType* image = nullptr;
  auto img = ImageOperand(s.Image, &image);
  if (!img) return img.error();
  if (image->Class != ir::ImageClass::Storage) return base::NewError("store to a texture that is not a storage texture");
  auto coord = Expr(s.Coordinate);
  if (!coord) return coord.error();
  const Shape cs = ShapeOf(s.Coordinate);
  std::string c = IntCoord(*coord, cs);
  if (s.ArrayIndex) {
    auto layer = Expr(*s.ArrayIndex);
    if (!layer) return layer.error();
    // The layer becomes an extra last coordinate. A two-component coordinate gives `ivec3(coord,
    // int(layer))`, and a scalar one gives `ivec2(coord, int(layer))`; the int constructor also
    // converts unsigned components.
    c = fmt::format("ivec{}({}, int({}))", (cs.kind == Shape::kVector ? cs.size : 1) + 1, *coord, *layer);
  }
  auto v = Expr(s.Value);
  if (!v) return v.error();
  // An image write is visible outside the invocation, so it is skipped after a discard just like a
  // storage buffer write.
  WriteGuarded(fmt::format("imageStore({}, {}, {});", *img, c, *v));
  return base::Ok();
}

// The load stands between two barriers. The first makes earlier workgroup writes visible to every
// invocation before it reads; the second keeps any of them from going on to overwrite the variable
// while others are still reading it.
base::Status Writer::WorkGroupUniformLoad(const ir::StmtWorkGroupUniformLoad& s) {
  if (!HasCompute()) return base::NewError("barriers require GLSL 4.30+ or ES 3.10+");
  auto type = DeclaredType(s.Pointer);
  if (!type) return base::NewError("workgroupUniformLoad of a value that cannot be declared");
  WriteLine("memoryBarrierShared();");
  WriteLine("barrier();");
  auto p = Expr(s.Pointer, true);
  if (!p) return p.error();
  const std::string name = Temporary("_wul", s.Result);
  // The value has to be copied into a temporary here, between the barriers. Written at its later
  // uses instead, the variable would be read after the second barrier, when it may already have
  // changed.
  WriteLine(fmt::format("{} {} = {};", *type, name, *p));
  named_[s.Result.Index()] = name;
  WriteLine("memoryBarrierShared();");
  WriteLine("barrier();");
  return WritePendingInits();
}

}  // namespace qelm::glsl::detail
