// Expression type resolution.
//
// The type of an expression is computed from the module's arenas by following operand
// handles. Results are memoised per resolver, so an expression reached through many
// paths (let a1 = a0 + a0; let a2 = a1 + a1; ...) is resolved once, and the walk uses
// an explicit stack, so deep operand chains cannot exhaust the call stack.
//
//   base::Result<TypeResolution> t = ResolveExpressionType(module, function, h);
//   if (t) { const TypeInner* shape = TypeResInner(module, *t); ... }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "qelm/ir/ir.h"

namespace qelm::ir {

// Resolves expressions of one function, remembering every result. Keep one only while
// the module and the function stay unchanged (an atomic result's type depends on the
// statements of the body); ResolveExpressionType makes a fresh one per call. An operand
// cycle (which no front end builds) is an error; which expression of the cycle reports
// it depends on where the walk began.
class TypeResolver {
 public:
  // Both must outlive the resolver. function need not be one of module.Functions.
  TypeResolver(const Module& module, const Function& function);
  // A resolver that takes the resolution of every expression below known.size() from
  // known, as a front end holds them while it builds a function; an empty entry stands
  // for an expression that failed to resolve. known must outlive the resolver.
  TypeResolver(const Module& module, const Function& function, std::span<const TypeResolution> known);

  base::Result<TypeResolution> Resolve(ExpressionHandle handle);

 private:
  enum class State : uint8_t { kUnvisited, kInProgress, kDone };

  // Operands whose resolution a rule may read, in the order the rule reads them.
  void Dependencies(ExpressionHandle handle, std::vector<ExpressionHandle>& out);
  // Applies the rule of one expression; its operands are resolved already, or are
  // being resolved (a cycle), or lie outside the arena.
  base::Result<TypeResolution> Rule(ExpressionHandle handle);
  base::Result<TypeResolution> Operand(ExpressionHandle handle);
  base::Result<TypeResolution> ResolveAtomicResult(ExpressionHandle handle);
  // The image type of an operand; what names the operation in errors.
  base::Result<ImageType> ImageOperand(ExpressionHandle image, std::string_view what);
  // The pointer expression of the first StmtAtomic (in body order) whose result is
  // handle.
  std::optional<ExpressionHandle> AtomicPointerFor(ExpressionHandle handle);

  struct Slot {
    State state = State::kUnvisited;
    std::optional<base::Result<TypeResolution>> result;
  };

  State StateOf(ExpressionHandle handle) const;

  // The known resolution of handle, when it has one.
  const TypeResolution* Known(ExpressionHandle handle) const;

  const Module& module_;
  const Function& function_;
  std::span<const TypeResolution> known_;
  // Only the expressions reached so far, so that resolving one expression of a large
  // function costs in proportion to its operands, not to the function.
  std::unordered_map<uint32_t, Slot> slots_;
  std::optional<std::unordered_map<uint32_t, ExpressionHandle>> atomicPointers_;
};

// The type of expression handle of function, computed afresh from the arenas (it does
// not read Function::ExpressionTypes). Only reads.
// The component kind of a storage format with integer texels; nullopt for float ones.
std::optional<ScalarKind> IntegerFormatKind(StorageFormat f);
// The scalar of one texel component of an image.
ScalarType TexelScalar(const ImageType& img);
// The components of a coordinate into an image: 1 for 1D, 2 for 2D, 3 for 3D and cube
// (array layers apart).
uint32_t CoordinateSize(const ImageType& img);

base::Result<TypeResolution> ResolveExpressionType(const Module& module, const Function& function,
                                                   ExpressionHandle handle);

// The shape a resolution stands for: the Inner of the type its handle names, else its
// inline Value. Null when the handle lies outside module.Types.
const TypeInner* TypeResInner(const Module& module, const TypeResolution& resolution);

}  // namespace qelm::ir
