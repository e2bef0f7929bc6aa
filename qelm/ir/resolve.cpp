/*
 * Works out the type of an expression in a function, either as a handle to a declared type or as
 * an inline shape. Resolve walks the operands depth-first with its own stack: Dependencies lists
 * what an expression needs, Rule then derives its type from the finished operands through Operand,
 * and slots_ keeps the outcome, errors included. Entries supplied by the caller in known_ take
 * precedence and are not recomputed. Atomic results get their type from the statement that
 * produces them, found through an index built once from the body. Dependencies and Rule must agree
 * on which operands are read.
 */
#include "qelm/ir/resolve.h"

#include <fmt/format.h>

#include <utility>

namespace qelm::ir {

namespace {

using Res = base::Result<TypeResolution>;

// Derived shapes are returned inline because the module is const here, so no new type can be
// registered for them. The same type can therefore come back in either form; go through
// TypeResInner when only the shape matters.
TypeResolution Inline(TypeInner shape) { return TypeResolution{std::nullopt, std::move(shape)}; }
TypeResolution ByHandle(TypeHandle h) { return TypeResolution{h, {}}; }

bool IsComparison(BinaryOperator op) {
  // Relies on the comparison operators being contiguous in the enum. An operator inserted between
  // these two would be typed as a comparison.
  return op >= BinaryOperator::Equal && op <= BinaryOperator::GreaterEqual;
}
bool IsShortCircuit(BinaryOperator op) {
  return op == BinaryOperator::LogicalAnd || op == BinaryOperator::LogicalOr;
}

// The shape a resolution stands for; a handle outside the arena is an error here, never
// an out-of-bounds read.
base::Result<const TypeInner*> Shape(const Module& module, const TypeResolution& r) {
  if (const TypeInner* shape = TypeResInner(module, r)) return shape;
  // TypeResInner returns null only when a handle is set, so reading r.Handle is valid here.
  return base::Errorf("type handle {} out of range", *r.Handle);
}

// Element type of indexing into shape; member is the constant index of ExprAccessIndex.
Res IndexInto(const Module& module, const TypeInner& shape, std::optional<uint32_t> member,
              bool followPointer) {
  // Indices into vectors, matrices and arrays are not range-checked, since they do not affect the
  // resulting type; only a struct member index does.
  if (const auto* v = std::get_if<VectorType>(&shape)) return Inline(v->Scalar);
  if (const auto* m = std::get_if<MatrixType>(&shape)) {
    // Indexing a matrix yields one column, with as many components as the matrix has rows: 4
    // columns by 3 rows gives a vec3.
    return Inline(VectorType{m->Rows, m->Scalar});
  }
  if (const auto* a = std::get_if<ArrayType>(&shape)) return ByHandle(a->Base);
  if (const auto* b = std::get_if<BindingArrayType>(&shape)) return ByHandle(b->Base);
  // Members differ in type, so a struct needs a constant index. ExprAccess passes none, and a
  // struct then falls through to the error at the end.
  if (const auto* s = std::get_if<StructType>(&shape); s != nullptr && member) {
    if (*member >= s->Members.size()) {
      return base::Errorf("struct member index {} out of range", *member);
    }
    return ByHandle(s->Members[*member].Type);
  }
  // A pointer is followed once: the recursive call passes false, so a pointer to a pointer ends in
  // the error below. The result is the element type itself, not a pointer to the element.
  if (const auto* p = std::get_if<PointerType>(&shape); p != nullptr && followPointer) {
    const Type* pointee = At(module.Types, p->Base);
    if (pointee == nullptr) return base::Errorf("pointer base type {} out of range", p->Base);
    return IndexInto(module, pointee->Inner, member, false);
  }
  return base::Errorf("cannot index into type {}", TypeName(shape));
}

}  // namespace

// Scalar formats of storage textures whose texels are integers.
std::optional<ScalarKind> IntegerFormatKind(StorageFormat f) {
  // Formats not listed give nullopt, which TexelScalar turns into Float. A new integer format has
  // to be added here, or its texels will be typed as floats.
  switch (f) {
    case StorageFormat::R8Uint:
    case StorageFormat::R16Uint:
    case StorageFormat::Rg8Uint:
    case StorageFormat::R32Uint:
    case StorageFormat::Rg16Uint:
    case StorageFormat::Rgba8Uint:
    case StorageFormat::Rgb10a2Uint:
    case StorageFormat::Rg32Uint:
    case StorageFormat::Rgba16Uint:
    case StorageFormat::Rgba32Uint:
      return ScalarKind::Uint;
    case StorageFormat::R8Sint:
    case StorageFormat::R16Sint:
    case StorageFormat::Rg8Sint:
    case StorageFormat::R32Sint:
    case StorageFormat::Rg16Sint:
    case StorageFormat::Rgba8Sint:
    case StorageFormat::Rg32Sint:
    case StorageFormat::Rgba16Sint:
    case StorageFormat::Rgba32Sint:
      return ScalarKind::Sint;
    default:
      return std::nullopt;
  }
}

// The scalar of one texel component.
ScalarType TexelScalar(const ImageType& img) {
  // Components are 4 bytes wide in the shader whatever the format stores: R8Uint reads as u32 and
  // Rgba8Unorm as f32. For storage images the format decides the kind, and SampledKind is not
  // consulted.
  if (img.Class == ImageClass::Storage) {
    return ScalarType{IntegerFormatKind(img.StorageFormat).value_or(ScalarKind::Float), 4};
  }
  if (img.Class == ImageClass::Depth) return kF32;
  return ScalarType{img.SampledKind, 4};
}

// Counts the components that address a texel within one layer; an array layer is not included. The
// default covers 3D images and also cubes, which are addressed by a three-component direction.
uint32_t CoordinateSize(const ImageType& img) {
  switch (img.Dim) {
    case ImageDimension::Dim1D: return 1;
    case ImageDimension::Dim2D: return 2;
    default: return 3;
  }
}

namespace {

// One u32 per dimension; a cube face is square and 2D, and layers are counted apart.
TypeResolution ImageSizeType(const ImageType& img) {
  // Cubes differ from CoordinateSize here: their coordinate has three components, but their size
  // has two.
  switch (img.Dim) {
    case ImageDimension::Dim1D:
      return Inline(kU32);
    case ImageDimension::Dim3D:
      return Inline(VectorType{VectorSize::Vec3, kU32});
    default:
      return Inline(VectorType{VectorSize::Vec2, kU32});
  }
}

// The scalar of a scalar or vector shape.
std::optional<ScalarType> ScalarOf(const TypeInner& shape) {
  if (const auto* s = std::get_if<ScalarType>(&shape)) return *s;
  if (const auto* v = std::get_if<VectorType>(&shape)) return v->Scalar;
  return std::nullopt;
}

}  // namespace

namespace {

// An entry in known_ counts as done even when it is empty. This check turns an entry with neither
// handle nor shape into an error instead of passing it on as a type.
Res KnownResult(ExpressionHandle handle, const TypeResolution& known) {
  if (!known.Handle && std::holds_alternative<std::monostate>(known.Value)) {
    return base::Errorf("expression {} has no type", handle);
  }
  return known;
}

}  // namespace

// The pointer leads into the module's type arena or into the resolution passed in, so it must not
// outlive either; with an inline shape, a temporary resolution would leave it dangling. Null means
// a handle outside the arena. An empty resolution yields a pointer to an empty variant, not null.
const TypeInner* TypeResInner(const Module& module, const TypeResolution& resolution) {
  if (resolution.Handle) {
    const Type* t = At(module.Types, *resolution.Handle);
    return t != nullptr ? &t->Inner : nullptr;
  }
  return &resolution.Value;
}

TypeResolver::TypeResolver(const Module& module, const Function& function)
    : module_(module), function_(function) {}

// The entries in known match expressions by index from 0 up. With 5 entries, handles 0 to 4 are
// answered from them and 5 onward are computed.
TypeResolver::TypeResolver(const Module& module, const Function& function,
                           std::span<const TypeResolution> known)
    : module_(module), function_(function), known_(known) {}

const TypeResolution* TypeResolver::Known(ExpressionHandle handle) const {
  return handle.Index() < known_.size() ? &known_[handle.Index()] : nullptr;
}

TypeResolver::State TypeResolver::StateOf(ExpressionHandle handle) const {
  if (Known(handle) != nullptr) return State::kDone;
  // Uses find rather than operator[], so that asking for a state does not create a slot.
  auto it = slots_.find(handle.Index());
  return it == slots_.end() ? State::kUnvisited : it->second.state;
}

// Answers from known_ or slots_ when possible and otherwise runs the walk. A stored error is
// returned again as it is, without a second attempt.
Res TypeResolver::Resolve(ExpressionHandle handle) {
  const size_t count = function_.Expressions.size();
  if (handle.Index() >= count) {
    return base::Errorf("expression handle {} out of range (max {})", handle, count);
  }
  if (const TypeResolution* k = Known(handle)) return KnownResult(handle, *k);
  if (auto it = slots_.find(handle.Index());
      it != slots_.end() && it->second.state == State::kDone) {
    return *it->second.result;
  }

  // Depth-first over the operands that the rules read, so that every rule finds its
  // operands resolved and no rule recurses.
  std::vector<std::pair<ExpressionHandle, bool>> stack{{handle, false}};
  std::vector<ExpressionHandle> deps;
  while (!stack.empty()) {
    // Copied out, because pushing operands below may reallocate the stack.
    auto [h, expanded] = stack.back();
    Slot& slot = slots_[h.Index()];  // nodes stay put while the map grows
    if (slot.state == State::kDone) {
      stack.pop_back();
      continue;
    }
    if (!expanded) {
      if (slot.state == State::kInProgress) {
        // Reached again below itself: a cycle, which the rule that needs it reports.
        stack.pop_back();
        continue;
      }
      slot.state = State::kInProgress;
      // Set before the operands go on top, so that when the stack comes back down to this entry it
      // runs the rule instead of expanding again.
      stack.back().second = true;
      deps.clear();
      Dependencies(h, deps);
      // Pushed in reverse, which puts the first operand on top to be resolved first. Handles out
      // of range are left out because Dependencies indexes without a check; Operand reports them
      // when the rule asks. Operands in progress are left out too, as they close a cycle.
      for (auto it = deps.rbegin(); it != deps.rend(); ++it) {
        if (it->Index() < count && StateOf(*it) == State::kUnvisited) {
          stack.emplace_back(*it, false);
        }
      }
      continue;
    }
    stack.pop_back();
    // The state stays in progress while the rule runs, which is how a cycle is noticed. If
    // expression 5 negates itself, its rule asks Operand for 5, gets "expression 5 depends on
    // itself", and the slot stores that with the prefix "unary operand: ".
    slot.result = Rule(h);
    slot.state = State::kDone;
  }
  // The requested handle was the bottom of the stack, so its slot is filled once the stack is
  // empty.
  return *slots_[handle.Index()].result;
}

// How the rules read an operand. After the walk in Resolve this is a plain lookup of a stored type
// or error; it repeats the range check because the walk skips bad handles without reporting them.
Res TypeResolver::Operand(ExpressionHandle handle) {
  const size_t count = function_.Expressions.size();
  if (handle.Index() >= count) {
    return base::Errorf("expression handle {} out of range (max {})", handle, count);
  }
  switch (StateOf(handle)) {
    case State::kDone:
      if (const TypeResolution* k = Known(handle)) return KnownResult(handle, *k);
      return *slots_[handle.Index()].result;
    case State::kInProgress:
      return base::Errorf("expression {} depends on itself", handle);
    case State::kUnvisited:
      break;
  }
  // Reached when a rule reads an operand that Dependencies did not list. The answer is still
  // worked out, but by a nested walk on the call stack, so a long chain of such operands would
  // recurse deeply.
  return Resolve(handle);
}

// Has to list the operands that Rule reads for the same kind. The catch-all at the end accepts a
// new kind without a compile error, so one with operands must be added by hand. The handle must be
// in range, which Resolve ensures before calling.
void TypeResolver::Dependencies(ExpressionHandle handle, std::vector<ExpressionHandle>& out) {
  const ExpressionKind& kind = function_.Expressions[handle.Index()].Kind;
  std::visit(Overloaded{
                 [&](const ExprAccess& e) { out.push_back(e.Base); },
                 [&](const ExprAccessIndex& e) { out.push_back(e.Base); },
                 [&](const ExprSplat& e) { out.push_back(e.Value); },
                 [&](const ExprSwizzle& e) { out.push_back(e.Vector); },
                 [&](const ExprLoad& e) { out.push_back(e.Pointer); },
                 [&](const ExprImageSample& e) { out.push_back(e.Image); },
                 [&](const ExprImageLoad& e) { out.push_back(e.Image); },
                 [&](const ExprImageQuery& e) {
                   // The other queries give u32 whatever the image is, so they do not need it
                   // resolved.
                   if (std::holds_alternative<ImageQuerySize>(e.Query)) out.push_back(e.Image);
                 },
                 [&](const ExprUnary& e) { out.push_back(e.Expr); },
                 [&](const ExprBinary& e) {
                   out.push_back(e.Left);
                   // Comparisons and short-circuit operators are typed without the right operand.
                   // It is not visited, and an error in it does not surface in their type.
                   if (!IsComparison(e.Op) && !IsShortCircuit(e.Op)) out.push_back(e.Right);
                 },
                 [&](const ExprSelect& e) { out.push_back(e.Accept); },
                 [&](const ExprDerivative& e) { out.push_back(e.Expr); },
                 [&](const ExprRelational& e) { out.push_back(e.Argument); },
                 [&](const ExprMath& e) {
                   out.push_back(e.Arg);
                   // An outer product needs the sizes of both vectors; the other functions are
                   // typed from the first argument alone.
                   if (e.Fun == MathFunction::Outer && e.Arg1) out.push_back(*e.Arg1);
                 },
                 [&](const ExprAs& e) { out.push_back(e.Expr); },
                 [&](const ExprAtomicResult&) {
                   // An atomic result names no operand itself; the pointer is found through the
                   // statement that writes it.
                   if (auto pointer = AtomicPointerFor(handle)) out.push_back(*pointer);
                 },
                 [](const auto&) {},
             },
             kind);
}

std::optional<ExpressionHandle> TypeResolver::AtomicPointerFor(ExpressionHandle handle) {
  // The index is built on first use and kept as long as the resolver, so the function body must
  // not change while the resolver is in use.
  if (!atomicPointers_) {
    // One pre-order walk of the body: each statement, then its nested blocks in order.
    // The first statement naming a result wins.
    atomicPointers_.emplace();
    // A frame is a block and the position of its next statement, which lets nested blocks be
    // walked without recursion.
    std::vector<std::pair<const Block*, size_t>> frames{{&function_.Body, 0}};
    std::vector<const Block*> sub;
    while (!frames.empty()) {
      // These are references into frames, so they must not be used after the emplace_back at the
      // end of the loop, which may move the frames.
      auto& [block, next] = frames.back();
      if (next >= block->size()) {
        frames.pop_back();
        continue;
      }
      // Advanced before nested blocks are pushed, so that the walk resumes after this statement
      // once they are finished.
      const Statement& stmt = (*block)[next++];
      sub.clear();
      std::visit(Overloaded{
                     [&](const StmtAtomic& s) {
                       // try_emplace leaves an existing entry alone. If both branches of an if
                       // name result 28, the pointer from the accept branch is kept, as that
                       // branch is walked first. Atomics without a result are skipped.
                       if (s.Result) atomicPointers_->try_emplace(s.Result->Index(), s.Pointer);
                     },
                     [&](const StmtSwitch& s) {
                       for (const SwitchCase& c : s.Cases) sub.push_back(&c.Body);
                     },
                     [&](const StmtIf& s) {
                       sub.push_back(&s.Accept);
                       sub.push_back(&s.Reject);
                     },
                     [&](const StmtBlock& s) { sub.push_back(&s.Block); },
                     [&](const StmtLoop& s) {
                       sub.push_back(&s.Body);
                       sub.push_back(&s.Continuing);
                     },
                     [](const auto&) {},
                 },
                 stmt.Kind);
      // Reversed, so the first nested block ends up on top and is walked first.
      for (auto it = sub.rbegin(); it != sub.rend(); ++it) frames.emplace_back(*it, 0);
    }
  }
  auto it = atomicPointers_->find(handle.Index());
  if (it == atomicPointers_->end()) return std::nullopt;
  return it->second;
}

// Does not return an error: a result that no statement names, a pointer that fails to resolve and
// an unexpected shape all give u32.
Res TypeResolver::ResolveAtomicResult(ExpressionHandle handle) {
  std::optional<ExpressionHandle> pointer = AtomicPointerFor(handle);
  if (!pointer) return Inline(kU32);
  Res r = Operand(*pointer);
  if (!r) return Inline(kU32);
  const TypeInner* shape = TypeResInner(module_, *r);
  // An atomic reached through a pointer (a pointer argument) is followed one level.
  if (shape != nullptr) {
    if (const auto* p = std::get_if<PointerType>(shape)) {
      const Type* pointee = At(module_.Types, p->Base);
      // Only one pointer is removed. A pointer to a pointer is still a pointer after this step and
      // ends in the u32 fallback.
      shape = pointee != nullptr ? &pointee->Inner : nullptr;
    }
  }
  if (shape != nullptr) {
    // A global of type atomic<i32> arrives here without a pointer step and gives i32. A plain
    // scalar behind the pointer is accepted as well.
    if (const auto* a = std::get_if<AtomicType>(shape)) return Inline(a->Scalar);
    if (const auto* s = std::get_if<ScalarType>(shape)) return Inline(*s);
  }
  return Inline(kU32);
}

// The text in what opens the messages about the operand, for example "image load requires image
// type, got ir.VectorType".
base::Result<ImageType> TypeResolver::ImageOperand(ExpressionHandle image, std::string_view what) {
  Res r = Operand(image);
  if (!r) return base::Errorf("{} image: {}", what, r.error());
  auto shape = Shape(module_, *r);
  if (!shape) return shape.error();
  const auto* img = std::get_if<ImageType>(*shape);
  if (img == nullptr) return base::Errorf("{} requires image type, got {}", what, TypeName(**shape));
  return *img;
}

// Expects the operands to be finished by the walk in Resolve. Errors gain a prefix at each level,
// so a nested failure reads as a path, such as "access base: splat value: ...". This visitor has
// no catch-all, so a new expression kind fails to compile until it gets a rule.
Res TypeResolver::Rule(ExpressionHandle handle) {
  const Module& module = module_;
  const Function& function = function_;
  const ExpressionKind& kind = function.Expressions[handle.Index()].Kind;

  return std::visit(
      Overloaded{
          [&](std::monostate) -> Res {
            return base::Errorf("unsupported expression kind: {}", TypeName(kind));
          },
          [&](const Literal& e) -> Res {
            // Abstract literals become the concrete 32-bit types, i32 and f32. Widths are in
            // bytes, so 8 marks the 64-bit literals.
            return std::visit(Overloaded{
                                  [&](std::monostate) -> Res {
                                    return base::Errorf("unknown literal type: {}",
                                                        TypeName(e.Value));
                                  },
                                  [](LiteralBool) -> Res { return Inline(kBool); },
                                  [](LiteralI32) -> Res { return Inline(kI32); },
                                  [](LiteralAbstractInt) -> Res { return Inline(kI32); },
                                  [](LiteralU32) -> Res { return Inline(kU32); },
                                  [](LiteralF32) -> Res { return Inline(kF32); },
                                  [](LiteralAbstractFloat) -> Res { return Inline(kF32); },
                                  [](LiteralF64) -> Res {
                                    return Inline(ScalarType{ScalarKind::Float, 8});
                                  },
                                  [](LiteralI64) -> Res {
                                    return Inline(ScalarType{ScalarKind::Sint, 8});
                                  },
                                  [](LiteralU64) -> Res {
                                    return Inline(ScalarType{ScalarKind::Uint, 8});
                                  },
                              },
                              e.Value);
          },
          [&](const ExprConstant& e) -> Res {
            const Constant* c = At(module.Constants, e.Constant);
            if (c == nullptr) return base::Errorf("constant {} out of range", e.Constant);
            return ByHandle(c->Type);
          },
          [&](const ExprZeroValue& e) -> Res { return ByHandle(e.Type); },
          [&](const ExprCompose& e) -> Res { return ByHandle(e.Type); },
          [&](const ExprAccess& e) -> Res {
            Res base = Operand(e.Base);
            if (!base) return base::Errorf("access base: {}", base.error());
            auto shape = Shape(module, *base);
            if (!shape) return shape.error();
            return IndexInto(module, **shape, std::nullopt, true);
          },
          [&](const ExprAccessIndex& e) -> Res {
            Res base = Operand(e.Base);
            if (!base) return base::Errorf("access index base: {}", base.error());
            auto shape = Shape(module, *base);
            if (!shape) return shape.error();
            return IndexInto(module, **shape, e.Index, true);
          },
          [&](const ExprSplat& e) -> Res {
            Res value = Operand(e.Value);
            if (!value) return base::Errorf("splat value: {}", value.error());
            auto shape = Shape(module, *value);
            if (!shape) return shape.error();
            const auto* s = std::get_if<ScalarType>(*shape);
            if (s == nullptr) {
              return base::Errorf("splat value must be scalar, got {}", TypeName(**shape));
            }
            return Inline(VectorType{e.Size, *s});
          },
          [&](const ExprSwizzle& e) -> Res {
            Res vector = Operand(e.Vector);
            if (!vector) return base::Errorf("swizzle vector: {}", vector.error());
            auto shape = Shape(module, *vector);
            if (!shape) return shape.error();
            const auto* v = std::get_if<VectorType>(*shape);
            if (v == nullptr) {
              return base::Errorf("swizzle base must be vector, got {}", TypeName(**shape));
            }
            // The component count comes from the swizzle and the scalar from the source: two
            // components picked from a vec4 of f32 give a vec2 of f32.
            return Inline(VectorType{e.Size, v->Scalar});
          },
          [&](const ExprFunctionArgument& e) -> Res {
            if (e.Index >= function.Arguments.size()) {
              return base::Errorf("function argument index {} out of range", e.Index);
            }
            return ByHandle(function.Arguments[e.Index].Type);
          },
          [&](const ExprGlobalVariable& e) -> Res {
            const GlobalVariable* g = At(module.GlobalVariables, e.Variable);
            if (g == nullptr) return base::Errorf("global variable {} out of range", e.Variable);
            // This is the variable's declared type, not a pointer to it; locals below follow the
            // same convention.
            return ByHandle(g->Type);
          },
          [&](const ExprLocalVariable& e) -> Res {
            if (e.Variable >= function.LocalVars.size()) {
              return base::Errorf("local variable {} out of range", e.Variable);
            }
            return ByHandle(function.LocalVars[e.Variable].Type);
          },
          [&](const ExprLoad& e) -> Res {
            Res pointer = Operand(e.Pointer);
            if (!pointer) return base::Errorf("load pointer: {}", pointer.error());
            auto shape = Shape(module, *pointer);
            if (!shape) return shape.error();
            const auto* p = std::get_if<PointerType>(*shape);
            if (p == nullptr) {
              return base::Errorf(
                  "load pointer: {}",
                  base::Errorf("load requires pointer type, got {}", TypeName(**shape)));
            }
            // The pointee handle is passed on without a range check; Shape reports a bad one when
            // a later rule looks at it.
            return ByHandle(p->Base);
          },
          [&](const ExprImageSample& e) -> Res {
            auto img = ImageOperand(e.Image, "image sample");
            if (!img) return img.error();
            // A depth comparison gives one value; a gather always gives four texels.
            if (img->Class == ImageClass::Depth && !e.Gather) return Inline(kF32);
            return Inline(VectorType{VectorSize::Vec4, TexelScalar(*img)});
          },
          [&](const ExprImageLoad& e) -> Res {
            auto img = ImageOperand(e.Image, "image load");
            if (!img) return img.error();
            if (img->Class == ImageClass::Depth) return Inline(kF32);
            // A load has four components however many channels the format has: R32Uint gives a
            // vec4 of u32.
            return Inline(VectorType{VectorSize::Vec4, TexelScalar(*img)});
          },
          [&](const ExprImageQuery& e) -> Res {
            return std::visit(Overloaded{
                                  [&](std::monostate) -> Res {
                                    return base::Errorf("unknown image query type: {}",
                                                        TypeName(e.Query));
                                  },
                                  [&](const ImageQuerySize&) -> Res {
                                    auto img = ImageOperand(e.Image, "image query");
                                    if (!img) return img.error();
                                    return ImageSizeType(*img);
                                  },
                                  [](const auto&) -> Res { return Inline(kU32); },
                              },
                              e.Query);
          },
          [&](const ExprUnary& e) -> Res {
            Res operand = Operand(e.Expr);
            if (!operand) return base::Errorf("unary operand: {}", operand.error());
            return operand;
          },
          [&](const ExprBinary& e) -> Res {
            Res left = Operand(e.Left);
            if (!left) return base::Errorf("binary left: {}", left.error());
            // Comparisons work per component: two vec3 operands give a vec3 of bool, and anything
            // but a vector gives a single bool.
            if (IsComparison(e.Op)) {
              auto shape = Shape(module, *left);
              if (!shape) return shape.error();
              if (const auto* v = std::get_if<VectorType>(*shape)) {
                return Inline(VectorType{v->Size, kBool});
              }
              return Inline(kBool);
            }
            if (IsShortCircuit(e.Op)) return Inline(kBool);
            // Not checked at once, because only multiplication treats a failed right operand as an
            // error. The other operators then fall back to the left type.
            Res right = Operand(e.Right);
            if (e.Op == BinaryOperator::Multiply) {
              if (!right) return base::Errorf("binary right: {}", right.error());
              auto ls = Shape(module, *left);
              if (!ls) return ls.error();
              auto rs = Shape(module, *right);
              if (!rs) return rs.error();
              const TypeInner& l = **ls;
              const TypeInner& r = **rs;
              const bool lScalar = std::holds_alternative<ScalarType>(l);
              const bool rScalar = std::holds_alternative<ScalarType>(r);
              const auto* lv = std::get_if<VectorType>(&l);
              const auto* rv = std::get_if<VectorType>(&r);
              const auto* lm = std::get_if<MatrixType>(&l);
              const auto* rm = std::get_if<MatrixType>(&r);
              // Scaling by a scalar returns the other operand's resolution as it stands, so a
              // declared vector or matrix type keeps its handle.
              if (lScalar && (rv != nullptr || rm != nullptr)) return right;
              if ((lv != nullptr || lm != nullptr) && rScalar) return left;
              // Matrix times vector has one component per row: 4 columns by 3 rows times a vec4
              // gives a vec3.
              if (lm != nullptr && rv != nullptr) return Inline(VectorType{lm->Rows, lm->Scalar});
              if (lv != nullptr && rm != nullptr) {
                // Vector times matrix has one component per column: a vec3 times 4 columns by 3
                // rows gives a vec4.
                return Inline(VectorType{rm->Columns, rm->Scalar});
              }
              // A product of matrices has the right's columns and the left's rows.
              if (lm != nullptr && rm != nullptr && rm->Columns != lm->Columns) {
                // For example, 3 columns by 4 rows times 2 columns by 3 rows gives 2 columns by 4
                // rows. When the column counts agree, the product has the left operand's type, so
                // that is returned below and keeps its handle.
                return Inline(MatrixType{rm->Columns, lm->Rows, lm->Scalar});
              }
              return left;
            }
            // A scalar combined with a vector takes the vector's type on either side: f32 + vec3
            // returns the right operand here, and vec3 + f32 returns the left below.
            if (right) {
              const TypeInner* rs = TypeResInner(module, *right);
              if (rs != nullptr && std::holds_alternative<VectorType>(*rs)) {
                auto ls = Shape(module, *left);
                if (!ls) return ls.error();
                if (std::holds_alternative<ScalarType>(**ls)) return right;
              }
            }
            return left;
          },
          [&](const ExprSelect& e) -> Res {
            // The type is taken from the accept value alone; the condition and the reject value
            // are not looked at.
            Res accept = Operand(e.Accept);
            if (!accept) return base::Errorf("select accept: {}", accept.error());
            return accept;
          },
          [&](const ExprDerivative& e) -> Res {
            Res operand = Operand(e.Expr);
            if (!operand) return base::Errorf("derivative expr: {}", operand.error());
            return operand;
          },
          [&](const ExprRelational& e) -> Res {
            Res arg = Operand(e.Argument);
            if (!arg) return base::Errorf("relational argument: {}", arg.error());
            // These two test each component, so a vec4 gives a vec4 of bool. The other relational
            // functions reduce their argument to one bool.
            if (e.Fun == RelationalFunction::IsNan || e.Fun == RelationalFunction::IsInf) {
              auto shape = Shape(module, *arg);
              if (!shape) return shape.error();
              if (const auto* v = std::get_if<VectorType>(*shape)) {
                return Inline(VectorType{v->Size, kBool});
              }
            }
            return Inline(kBool);
          },
          [&](const ExprMath& e) -> Res {
            // The first argument must resolve even for functions with a fixed result type, such as
            // the packing ones.
            Res arg = Operand(e.Arg);
            if (!arg) return base::Errorf("math argument: {}", arg.error());
            using M = MathFunction;
            // Only the rules whose result depends on the argument's shape look at it.
            const TypeInner* s = nullptr;
            // s is set only for the functions listed here and stays null for the rest. A rule in
            // the second switch that reads s must have its function in this list too, or it would
            // work on a null pointer.
            switch (e.Fun) {
              case M::Dot:
              case M::Dot4U8Packed:
              case M::Distance:
              case M::Length:
              case M::Determinant:
              case M::Transpose:
              case M::Outer: {
                auto shape = Shape(module, *arg);
                if (!shape) return shape.error();
                s = *shape;
                break;
              }
              default:
                break;
            }
            switch (e.Fun) {
              case M::Dot:
              case M::Dot4U8Packed:
                // A packed operand is a scalar rather than a vector, so Dot4U8Packed on a u32
                // returns that u32. The signed variant below has a fixed i32 result instead,
                // whatever its argument's type.
                if (const auto* v = std::get_if<VectorType>(s)) return Inline(v->Scalar);
                return arg;
              case M::Dot4I8Packed:
                return Inline(kI32);
              case M::Distance:
              case M::Length:
                // A scalar argument gives its own type and a vector its component type; other
                // shapes fall back to f32.
                if (auto scalar = ScalarOf(*s)) return Inline(*scalar);
                return Inline(kF32);
              case M::Determinant:
                if (const auto* m = std::get_if<MatrixType>(s)) return Inline(m->Scalar);
                return arg;
              case M::Transpose:
                // Only a matrix that is not square changes type: 2 columns by 3 rows becomes 3
                // columns by 2 rows. A square one returns the argument and keeps its handle.
                if (const auto* m = std::get_if<MatrixType>(s);
                    m != nullptr && m->Columns != m->Rows) {
                  return Inline(MatrixType{m->Rows, m->Columns, m->Scalar});
                }
                return arg;
              case M::Outer: {
                // outer(column of R, row of C) is a C-column, R-row matrix.
                const auto* col = std::get_if<VectorType>(s);
                // Without a second argument, or when either one is not a vector, the first
                // argument's type is returned rather than an error.
                if (col == nullptr || !e.Arg1) return arg;
                Res arg1 = Operand(*e.Arg1);
                if (!arg1) return base::Errorf("math argument: {}", arg1.error());
                auto rowShape = Shape(module, *arg1);
                if (!rowShape) return rowShape.error();
                const auto* row = std::get_if<VectorType>(*rowShape);
                if (row == nullptr) return arg;
                // A vec3 and a vec2 give 2 columns by 3 rows: the second argument sets the columns
                // and the first the rows.
                return Inline(MatrixType{row->Size, col->Size, col->Scalar});
              }
              case M::Pack4x8snorm:
              case M::Pack4x8unorm:
              case M::Pack2x16snorm:
              case M::Pack2x16unorm:
              case M::Pack2x16float:
              case M::Pack4xI8:
              case M::Pack4xU8:
              case M::Pack4xI8Clamp:
              case M::Pack4xU8Clamp:
                return Inline(kU32);
              case M::Unpack4x8snorm:
              case M::Unpack4x8unorm:
                return Inline(VectorType{VectorSize::Vec4, kF32});
              case M::Unpack2x16snorm:
              case M::Unpack2x16unorm:
              case M::Unpack2x16float:
                return Inline(VectorType{VectorSize::Vec2, kF32});
              case M::Unpack4xI8:
                return Inline(VectorType{VectorSize::Vec4, kI32});
              case M::Unpack4xU8:
                return Inline(VectorType{VectorSize::Vec4, kU32});
              default:
                // Functions without a rule of their own, Clamp among them, take the type of the
                // first argument. A newly added function lands here too unless its result differs
                // and it gets a case.
                return arg;
            }
          },
          [&](const ExprAs& e) -> Res {
            Res operand = Operand(e.Expr);
            if (!operand) return base::Errorf("as expr: {}", operand.error());
            auto shape = Shape(module, *operand);
            if (!shape) return shape.error();
            const auto* v = std::get_if<VectorType>(*shape);
            const auto* s = std::get_if<ScalarType>(*shape);
            if (e.Convert) {
              // Convert holds the target width in bytes. Converting an f32 to Sint with width 4
              // gives i32, and a vector keeps its size.
              ScalarType target{e.Kind, *e.Convert};
              if (v != nullptr) return Inline(VectorType{v->Size, target});
              return Inline(target);
            }
            // Without a target width this reinterprets the bits, so the width of the source is
            // kept and only the kind changes: a vec2 of f32 cast to Sint becomes a vec2 of i32.
            if (v != nullptr)
              return Inline(VectorType{v->Size, ScalarType{e.Kind, v->Scalar.Width}});
            if (s != nullptr) return Inline(ScalarType{e.Kind, s->Width});
            return operand;
          },
          [&](const ExprCallResult& e) -> Res {
            const Function* f = At(module.Functions, e.Function);
            if (f == nullptr) return base::Errorf("function {} out of range", e.Function);
            // Only a function that returns something can have a call result, so a missing result
            // type is an error here.
            if (!f->Result) return base::Errorf("function has no return type");
            return ByHandle(f->Result->Type);
          },
          [&](const ExprAtomicResult&) -> Res { return ResolveAtomicResult(handle); },
          [&](const ExprArrayLength&) -> Res { return Inline(kU32); },
      },
      kind);
}

Res ResolveExpressionType(const Module& module, const Function& function, ExpressionHandle handle) {
  // The resolver lives for this one call, so its stored answers are lost afterwards. To resolve
  // many expressions of one function, keep a TypeResolver and call Resolve on it, which shares the
  // work on common operands and the atomic index.
  TypeResolver resolver(module, function);
  return resolver.Resolve(handle);
}

}  // namespace qelm::ir
