// Control flow facts about statement blocks that the front end and the back ends share.
#include "qelm/ir/ir.h"

namespace qelm::ir {
namespace {

// Deeper blocks than this are refused elsewhere; the walk stops rather than recursing on.
constexpr int kMaxDepth = 1024;

// blockEnds and statementTerminates call each other, so this one is declared ahead. Each nested
// block adds two to depth, one in either function.
bool statementTerminates(const Statement& s, bool switchSense, int depth);

bool blockEnds(const Block& block, bool switchSense, int depth) {
  // Past the limit the answer is false, meaning that control may run off the end. hasLoopBreak
  // answers true there for the same reason: a loop that deep counts as one that can be left.
  if (depth > kMaxDepth) return false;
  // Statements after the first terminator are never emitted; that one decides.
  for (const Statement& s : block) {
    // The first call counts a break as a terminator and so finds the deciding statement; the
    // second judges it in the caller's sense. With switchSense true, { break; return; } gives
    // false: the break decides, and the return is not looked at.
    if (statementTerminates(s, false, depth + 1)) return statementTerminates(s, switchSense, depth + 1);
  }
  return false;
}

// Whether a break in the block (up to its first terminator) leaves the enclosing loop;
// breaks inside nested loops and switches leave those instead.
bool hasLoopBreak(const Block& block, int depth) {
  if (depth > kMaxDepth) return true;
  for (const Statement& s : block) {
    if (std::holds_alternative<StmtBreak>(s.Kind)) return true;
    if (const auto* b = std::get_if<StmtBlock>(&s.Kind); b && hasLoopBreak(b->Block, depth + 1)) return true;
    if (const auto* i = std::get_if<StmtIf>(&s.Kind);
        i && (hasLoopBreak(i->Accept, depth + 1) || hasLoopBreak(i->Reject, depth + 1))) {
      return true;
    }
    // This test has to follow the searches for a break, because one statement can do both: if (c)
    // { break; } else { return; } terminates, yet its break leaves the loop.
    if (statementTerminates(s, false, depth + 1)) return false;
  }
  return false;
}

bool loopExits(const StmtLoop& loop, int depth) { return loop.BreakIf || hasLoopBreak(loop.Body, depth + 1); }

bool switchTerminates(const StmtSwitch& s, int depth) {
  bool hasDefault = false;
  for (size_t i = 0; i < s.Cases.size(); ++i) {
    const SwitchCase& c = s.Cases[i];
    hasDefault = hasDefault || std::holds_alternative<SwitchValueDefault>(c.Value);
    // The last case has no next body, so its FallThrough flag is ignored and its own body must
    // end. With three cases, i = 2 tests 3 < 3, which is false.
    const bool fallsThrough = c.FallThrough && i + 1 < s.Cases.size();
    if (!fallsThrough && !blockEnds(c.Body, true, depth + 1)) return false;
  }
  // Without a default, a selector that matches no case passes the switch by. An empty case list
  // gives false as well.
  return hasDefault;
}

// Loops ignore switchSense, because a break inside one leaves that loop and not the switch around
// it.
bool statementTerminates(const Statement& s, bool switchSense, int depth) {
  return std::visit(Overloaded{
                        [](const StmtReturn&) { return true; },
                        [](const StmtContinue&) { return true; },
                        [&](const StmtBreak&) { return !switchSense; },
                        [&](const StmtBlock& b) { return blockEnds(b.Block, switchSense, depth + 1); },
                        [&](const StmtIf& i) {
                          // Both arms must end. An if without an else has an empty Reject, for
                          // which blockEnds gives false.
                          return blockEnds(i.Accept, switchSense, depth + 1) &&
                                 blockEnds(i.Reject, switchSense, depth + 1);
                        },
                        [&](const StmtSwitch& sw) { return switchTerminates(sw, depth); },
                        // A loop that nothing leaves never falls through.
                        [&](const StmtLoop& l) { return !loopExits(l, depth); },
                        [](const auto&) { return false; },
                    },
                    s.Kind);
}

}  // namespace

bool BlockTerminates(const Block& block, bool switchSense) { return blockEnds(block, switchSense, 0); }

bool StatementTerminates(const Statement& s, bool switchSense) { return statementTerminates(s, switchSense, 0); }

bool LoopExits(const StmtLoop& loop) { return loopExits(loop, 0); }

// This search does not stop at a terminator, so a StmtKill behind a return counts too. Calls are
// not followed; ModuleKills covers callees by scanning their bodies.
bool BlockKills(const Block& block, int depth) {
  if (depth > kMaxDepth) return false;
  for (const Statement& s : block) {
    const bool kills = std::visit(Overloaded{
                                      [](const StmtKill&) { return true; },
                                      [&](const StmtBlock& b) { return BlockKills(b.Block, depth + 1); },
                                      [&](const StmtIf& i) {
                                        return BlockKills(i.Accept, depth + 1) || BlockKills(i.Reject, depth + 1);
                                      },
                                      [&](const StmtSwitch& sw) {
                                        for (const SwitchCase& c : sw.Cases) {
                                          if (BlockKills(c.Body, depth + 1)) return true;
                                        }
                                        return false;
                                      },
                                      [&](const StmtLoop& l) {
                                        return BlockKills(l.Body, depth + 1) || BlockKills(l.Continuing, depth + 1);
                                      },
                                      [](const auto&) { return false; },
                                  },
                                  s.Kind);
    if (kills) return true;
  }
  return false;
}

// Functions count whether or not an entry point reaches them.
bool ModuleKills(const Module& module) {
  for (const Function& f : module.Functions) {
    if (BlockKills(f.Body)) return true;
  }
  return false;
}

}  // namespace qelm::ir
