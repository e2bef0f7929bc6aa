/*
 * Indexes each function call in the module by its callee, then takes the image sample expressions
 * one by one and traces their texture and sampler operands back to global variables. An operand
 * that is a function parameter is followed through that index into the callers, so the index has
 * to be complete before the first trace. The globals found for the two operands are crossed, those
 * without a binding are dropped, and the pairs are gathered without repeats.
 */
#include "qelm/ir/sampled_pairs.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <variant>

namespace qelm::ir {
namespace {

// A call of one function by another: the caller and the call's arguments.
struct CallSite {
  size_t caller = 0;
  const StmtCall* call = nullptr;
};

// Walks nested statements depth first. The stored call pointers refer to statements inside the
// module, so its bodies must stay alive and unchanged while sites is in use.
void CollectCalls(const Block& block, size_t caller, std::vector<std::vector<CallSite>>& sites) {
  for (const Statement& s : block) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, StmtCall>) {
            // sites has one slot per module function, so a call whose callee index lies outside it
            // is dropped here.
            if (k.Function.Index() < sites.size()) sites[k.Function.Index()].push_back({caller, &k});
          } else if constexpr (std::is_same_v<K, StmtBlock>) {
            CollectCalls(k.Block, caller, sites);
          } else if constexpr (std::is_same_v<K, StmtIf>) {
            CollectCalls(k.Accept, caller, sites);
            CollectCalls(k.Reject, caller, sites);
          } else if constexpr (std::is_same_v<K, StmtSwitch>) {
            for (const SwitchCase& c : k.Cases) CollectCalls(c.Body, caller, sites);
          } else if constexpr (std::is_same_v<K, StmtLoop>) {
            CollectCalls(k.Body, caller, sites);
            CollectCalls(k.Continuing, caller, sites);
          }
        },
        s.Kind);
  }
}

class Pairing {
 public:
  explicit Pairing(const Module& module) : module_(module), sites_(module.Functions.size()) {
    for (size_t f = 0; f < module.Functions.size(); ++f) CollectCalls(module.Functions[f].Body, f, sites_);
  }

  // The globals expression h of function f may stand for. WGSL has no recursion; the
  // depth bounds what an ill-formed module could make of a cycle.
  void Globals(size_t f, ExpressionHandle h, std::vector<GlobalVariableHandle>& out, int depth = 0) const {
    if (depth > 32 || f >= module_.Functions.size()) return;
    const Function& fn = module_.Functions[f];
    // Each hop steps through one load to its pointer: a load of a global takes two hops, one for
    // the load and one for the global. An index outside the function's expressions ends the walk
    // with nothing added.
    for (int hops = 0; hops < 8 && h.Index() < fn.Expressions.size(); ++hops) {
      const ExpressionKind& kind = fn.Expressions[h.Index()].Kind;
      if (const auto* g = std::get_if<ExprGlobalVariable>(&kind)) {
        if (std::find(out.begin(), out.end(), g->Variable) == out.end()) out.push_back(g->Variable);
        return;
      }
      if (const auto* a = std::get_if<ExprFunctionArgument>(&kind)) {
        // The argument handle belongs to the caller's expressions, so the trace goes on in
        // site.caller, not in f. If f is called with global A at one site and B at another, both
        // end up in out. A function without callers adds nothing.
        for (const CallSite& site : sites_[f]) {
          if (a->Index < site.call->Arguments.size()) Globals(site.caller, site.call->Arguments[a->Index], out, depth + 1);
        }
        return;
      }
      const auto* load = std::get_if<ExprLoad>(&kind);
      if (load == nullptr) return;
      h = load->Pointer;
    }
  }

  std::vector<SampledPair> Pairs() const {
    std::vector<SampledPair> pairs;
    std::vector<GlobalVariableHandle> textures, samplers;
    for (size_t f = 0; f < module_.Functions.size(); ++f) {
      for (const Expression& e : module_.Functions[f].Expressions) {
        const auto* sample = std::get_if<ExprImageSample>(&e.Kind);
        if (sample == nullptr) continue;
        textures.clear();
        samplers.clear();
        Globals(f, sample->Image, textures);
        Globals(f, sample->Sampler, samplers);
        // Each texture meets each sampler: textures {A, B} with samplers {S, T} give A-S, A-T, B-S
        // and B-T.
        for (GlobalVariableHandle t : textures) {
          const GlobalVariable* tg = At(module_.GlobalVariables, t);
          const Type* type = tg ? At(module_.Types, tg->Type) : nullptr;
          const auto* image = type ? std::get_if<ImageType>(&type->Inner) : nullptr;
          // A non-null image implies a non-null tg, so testing image first makes reading
          // tg->Binding valid.
          if (image == nullptr || !tg->Binding) continue;
          for (GlobalVariableHandle s : samplers) {
            const GlobalVariable* sg = At(module_.GlobalVariables, s);
            if (sg == nullptr || !sg->Binding) continue;
            const SampledPair p{*tg->Binding, *sg->Binding, image->Dim};
            if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(p);
          }
        }
      }
    }
    return pairs;
  }

 private:
  const Module& module_;
  std::vector<std::vector<CallSite>> sites_;  // by callee
};

}  // namespace

// The temporary Pairing, which holds a reference to module, lasts until Pairs has returned its
// vector by value.
std::vector<SampledPair> SampledPairs(const Module& module) { return Pairing(module).Pairs(); }

}  // namespace qelm::ir
