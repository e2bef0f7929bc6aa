// Values, references, access chains, conversions and operators.
#include <fmt/format.h>

#include <bit>
#include <unordered_set>

#include "qelm/spirv/emitter.h"

namespace qelm::spirv {

namespace {

using ir::ScalarKind;
using Res = base::Result<uint32_t>;


// Wraps a type registered in the module. Value stays at its default, which is harmless because
// readers such as shapeOf test Handle first.
ir::TypeResolution byHandle(ir::TypeHandle h) {
  ir::TypeResolution r;
  r.Handle = h;
  return r;
}

// Wraps a shape that has no handle in the module, such as the scalar of a vector or the column of
// a matrix. Handle stays unset, and that is what tells readers to use Value.
ir::TypeResolution byShape(ir::TypeInner shape) {
  ir::TypeResolution r;
  r.Value = std::move(shape);
  return r;
}

// Gives the component type of a scalar, vector or matrix, and nothing for other types. emitBinary
// uses the empty result to refuse structs, arrays and pointers; callers that dereference the
// result unchecked must have ruled those types out beforehand.
std::optional<ir::ScalarType> scalarOf(const ir::TypeInner& t) {
  if (const auto* s = std::get_if<ir::ScalarType>(&t)) return *s;
  if (const auto* v = std::get_if<ir::VectorType>(&t)) return v->Scalar;
  if (const auto* m = std::get_if<ir::MatrixType>(&t)) return m->Scalar;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Types of expressions

base::Result<ir::TypeResolution> ExpressionEmitter::typeOf(ir::ExpressionHandle h) { return resolver_.Resolve(h); }

// Treat the pointer as valid no longer than r, since an inline type lives inside the resolution.
// Callers therefore keep r in a local variable while they read the shape; shapeOf is the variant
// whose result lasts longer.
const ir::TypeInner* ExpressionEmitter::shapeOfResolution(const ir::TypeResolution& r) const {
  return ir::TypeResInner(module(), r);
}

base::Result<const ir::TypeInner*> ExpressionEmitter::shapeOf(ir::ExpressionHandle h) {
  auto r = typeOf(h);
  if (!r) return r.error();
  // Inline shapes are kept for the emitter's lifetime so the pointer stays valid.
  const ir::TypeInner* shape = nullptr;
  // A type with a handle is read from the module, which outlives this call. An inline one sits in
  // the local r and would die on return, so it needs a home in the emitter.
  if (r->Handle) {
    shape = ir::TypeResInner(module(), *r);
  } else {
    // The container has to be a deque: appending to it leaves references to earlier elements
    // valid, while a vector could move them and break pointers already handed out. Entries are not
    // shared, so asking twice for the same inline type stores it twice.
    inlineShapes_.push_back(std::move(r->Value));
    shape = &inlineShapes_.back();
  }
  if (shape == nullptr) return base::Errorf("expression {} has no type", h);
  return shape;
}

base::Result<uint32_t> ExpressionEmitter::typeIDOf(ir::ExpressionHandle h) {
  auto r = typeOf(h);
  if (!r) return r.error();
  return backend_.resolveTypeResolution(*r);
}

// Steps one level into a composite without emitting any code. An empty member stands for a
// run-time index: no bound can be checked then, and structs are refused because their members
// differ in type. The pointer flag changes nothing but the wording of the final error.
base::Result<ir::TypeResolution> ExpressionEmitter::elementType(const ir::TypeResolution& base,
                                                                std::optional<uint32_t> member, bool pointer) {
  const ir::TypeInner* shape = shapeOfResolution(base);
  if (shape == nullptr) return base::NewError("access base has no type");
  // A pointer parameter is indexed through its pointee.
  if (const auto* p = std::get_if<ir::PointerType>(shape)) {
    // One level of pointer is removed here, so the tests below see the pointee. A pointer to a
    // pointer would match none of them and end in the error.
    const ir::Type* t = ir::At(module().Types, p->Base);
    if (t == nullptr) return base::Errorf("pointer base type {} out of range", p->Base);
    shape = &t->Inner;
  }
  // A constant index past a fixed size would index outside the composite.
  auto within = [&](uint32_t size) -> base::Status {
    // Valid indices run from 0 to size - 1: for a vector of 3, index 2 passes and index 3 is
    // refused. A run-time index has no member and passes.
    if (member && *member >= size) return base::Errorf("index {} out of range for {} elements", *member, size);
    return base::Ok();
  };
  if (const auto* v = std::get_if<ir::VectorType>(shape)) {
    if (auto st = within(static_cast<uint32_t>(v->Size)); !st) return st.error();
    return byShape(v->Scalar);
  }
  if (const auto* m = std::get_if<ir::MatrixType>(shape)) {
    if (auto st = within(static_cast<uint32_t>(m->Columns)); !st) return st.error();
    // Indexing a matrix picks a column, so the bound is the number of columns but the result has
    // one component per row. A matrix of 4 columns and 3 rows accepts indices 0 to 3 and yields
    // vectors of 3.
    return byShape(ir::VectorType{m->Rows, m->Scalar});
  }
  if (const auto* a = std::get_if<ir::ArrayType>(shape)) {
    // A run-time sized array has no constant size to compare with, so even a constant index goes
    // through unchecked.
    if (a->Size.Constant) {
      if (auto st = within(*a->Size.Constant); !st) return st.error();
    }
    return byHandle(a->Base);
  }
  if (const auto* a = std::get_if<ir::BindingArrayType>(shape)) return byHandle(a->Base);
  // Without a member index this test fails for a struct as well, and control falls through to the
  // errors at the end.
  if (const auto* s = std::get_if<ir::StructType>(shape); s && member) {
    if (*member >= s->Members.size()) return base::Errorf("struct member index {} out of range", *member);
    return byHandle(s->Members[*member].Type);
  }
  if (pointer) return base::Errorf("cannot access on type {} for pointer", ir::TypeName(*shape));
  return base::Errorf("cannot index into type {}", ir::TypeName(*shape));
}

// ---------------------------------------------------------------------------------
// Dispatcher

Res ExpressionEmitter::emitExpression(ir::ExpressionHandle h) {
  // Each cached expression is emitted once and its id reused; 0 can mark an empty slot because it
  // is not a valid SPIR-V id. The lookup also serves results that statements record ahead of use,
  // such as those of atomics, and must come before the dispatch, which refuses an atomic result it
  // has to emit itself.
  if (h.Index() < exprIDs_.size() && exprIDs_[h.Index()] != 0) return exprIDs_[h.Index()];
  const ir::Expression* e = expr(h);
  if (e == nullptr) {
    return base::Errorf("expression handle {} out of range (max {})", h, function_.Expressions.size());
  }
  // The counter is shared with emitPointerExpression, since the two call each other while walking
  // down one tree. It must be restored on every way out, the refusal included, or sibling
  // expressions would be counted as nested ones.
  if (++depth_ > kMaxNesting) {
    --depth_;
    return base::NewError("expressions nest too deeply");
  }
  Res id = emitExpressionKind(h, e->Kind);
  --depth_;
  return id;
}

// The list order fixes the order in which instructions appear. The caller's span needs room for as
// many ids as there are handles; after an error the remaining entries are left unwritten.
base::Status ExpressionEmitter::emitAll(std::initializer_list<ir::ExpressionHandle> hs, std::span<uint32_t> ids) {
  size_t i = 0;
  for (ir::ExpressionHandle h : hs) {
    auto id = emitExpression(h);
    if (!id) return id.error();
    ids[i++] = *id;
  }
  return base::Ok();
}

Res ExpressionEmitter::emitExpressionKind(ir::ExpressionHandle h, const ir::ExpressionKind& kind) {
  // Records the id under h on success only, so a failed expression leaves no entry. Plain reads of
  // local and global variables below do without it on purpose of correctness: they load again at
  // each use and so see stores made in between.
  auto cached = [&](Res id) -> Res {
    if (id) setExprID(h, *id);
    return id;
  };
  return std::visit(
      Overloaded{
          [&](const ir::Literal& l) { return cached(emitLiteral(l.Value)); },
          [&](const ir::ExprConstant& c) -> Res { return backend_.emitConstant(c.Constant); },
          [&](const ir::ExprCompose& c) { return cached(emitCompose(c)); },
          [&](const ir::ExprZeroValue& z) -> Res {
            // A null constant covers a type of whatever nesting in one instruction, with no need
            // to build the zero of each member.
            auto type = backend_.emitType(z.Type);
            if (!type) return type;
            return b().AddConstantNull(*type);
          },
          [&](const ir::ExprAccess& a) { return cached(emitAccess(h, a)); },
          [&](const ir::ExprAccessIndex& a) { return cached(emitAccessIndex(a)); },
          [&](const ir::ExprSplat& s) -> Res {
            auto value = emitExpression(s.Value);
            if (!value) return value;
            // The splat node holds a size but no component type, so the type comes from the value.
            // The shape also rules out splatting a vector, which would give too many components.
            auto scalar = shapeOf(s.Value);
            if (!scalar) return scalar.error();
            const auto* st = std::get_if<ir::ScalarType>(*scalar);
            if (st == nullptr) return base::Errorf("splat of non-scalar type {}", ir::TypeName(**scalar));
            return cached(splatScalar(*value, ir::VectorType{s.Size, *st}));
          },
          [&](const ir::ExprSwizzle& s) { return cached(emitSwizzle(s)); },
          [&](const ir::ExprFunctionArgument& a) -> Res {
            // In an ordinary function the reference is already the parameter's value. In an entry
            // point it names something in memory, as arguments arrive through the stage interface,
            // so it must be loaded with the argument's declared type.
            auto ref = emitFunctionArgRef(a.Index);
            if (!ref || !isEntryPoint_) return ref;
            auto type = backend_.emitType(function_.Arguments[a.Index].Type);
            if (!type) return type;
            return backend_.loadInterface(*ref, *type);
          },
          [&](const ir::ExprGlobalVariable& g) -> Res {
            // A wrapped global's value is member 0 of its block.
            auto ptr = emitPointerExpression(h);
            if (!ptr) return ptr;
            auto type = wholeValueType(g.Variable);
            if (!type) return type;
            // The load must name the type the address really points to. For a wrapped global the
            // address already leads to member 0, which has the ordinary type; otherwise it is the
            // type the variable was declared with, which can differ from the ordinary one.
            // relayWholeValue then evens out that difference.
            const uint32_t stored = backend_.wrappedStorageVars_.contains(g.Variable.Index())
                                        ? *type
                                        : backend_.globalVarTypeIDs_[g.Variable.Index()];
            return relayWholeValue(b().AddLoad(stored, *ptr), g.Variable, false);
          },
          [&](const ir::ExprLocalVariable& l) -> Res {
            auto ptr = emitLocalVarRef(l.Variable);
            if (!ptr) return ptr;
            auto type = backend_.emitType(function_.LocalVars[l.Variable].Type);
            if (!type) return type;
            return b().AddLoad(*type, *ptr);
          },
          [&](const ir::ExprLoad& l) { return cached(emitLoad(l)); },
          [&](const ir::ExprUnary& u) { return cached(emitUnary(u)); },
          [&](const ir::ExprBinary&) { return emitBinaryChain(h); },
          [&](const ir::ExprSelect& s) { return cached(emitSelect(s)); },
          [&](const ir::ExprAs& a) { return cached(emitAs(a)); },
          [&](const ir::ExprRelational& r) { return cached(emitRelational(r)); },
          [&](const ir::ExprMath& m) { return cached(emitMath(m)); },
          [&](const ir::ExprDerivative& d) { return cached(emitDerivative(d)); },
          [&](const ir::ExprImageSample& s) { return cached(emitImageSample(s)); },
          [&](const ir::ExprImageLoad& l) { return cached(emitImageLoad(l)); },
          [&](const ir::ExprImageQuery& q) { return cached(emitImageQuery(q)); },
          [&](const ir::ExprArrayLength& a) { return cached(emitArrayLength(a)); },
          [&](const ir::ExprCallResult&) { return emitCallResultRef(h); },
          [&](const ir::ExprAtomicResult&) -> Res {
            return base::NewError("atomic result expression not found - emitAtomic should have set it");
          },
          [&](const auto&) -> Res { return base::Errorf("unsupported expression kind: {}", ir::TypeName(kind)); },
      },
      kind);
}

// ---------------------------------------------------------------------------------
// Literals and references

Res ExpressionEmitter::emitLiteral(const ir::LiteralValue& v) {
  return std::visit(Overloaded{
                        [&](const ir::LiteralF32& l) -> Res {
                          // Constants are handed over as raw bits, so the float keeps its exact
                          // pattern: 1.0 is passed as 0x3F800000. A numeric cast would pass 1
                          // instead.
                          return backend_.emitScalarConstant(kF32, std::bit_cast<uint32_t>(l.Value));
                        },
                        [&](const ir::LiteralF64& l) -> Res {
                          return backend_.emitScalarConstant({ScalarKind::Float, 8}, std::bit_cast<uint64_t>(l.Value));
                        },
                        [&](const ir::LiteralI32& l) -> Res {
                          // Going through a 32-bit unsigned value keeps the sign from spreading
                          // into higher bits: -1 is passed as 0xFFFFFFFF.
                          return backend_.emitScalarConstant({ScalarKind::Sint, 4}, static_cast<uint32_t>(l.Value));
                        },
                        [&](const ir::LiteralU32& l) -> Res { return backend_.emitScalarConstant(kU32, l.Value); },
                        [&](const ir::LiteralBool& l) -> Res { return backend_.emitScalarConstant(kBool, l.Value); },
                        [&](const auto&) -> Res { return base::Errorf("unsupported literal type: {}", ir::TypeName(v)); },
                    },
                    v);
}

// The id means different things by function: a parameter's value in an ordinary function, and an
// address in an entry point. Callers tell the two apart with isEntryPoint_.
Res ExpressionEmitter::emitFunctionArgRef(uint32_t index) {
  if (index >= paramIDs_.size()) return base::Errorf("function argument index out of range: {}", index);
  // An id of 0 marks an argument for which no parameter or variable was set up. Passing it on
  // would put an invalid id into the module.
  if (paramIDs_[index] == 0) return base::Errorf("entry point argument {} has no binding", index);
  return paramIDs_[index];
}

// Gives the variable itself. For a wrapped global that is the enclosing block, so code that wants
// the contents goes through emitPointerExpression, which steps into member 0.
Res ExpressionEmitter::emitGlobalVarRef(ir::GlobalVariableHandle h) {
  auto it = backend_.globalIDs_.find(h.Index());
  if (it == backend_.globalIDs_.end()) return base::Errorf("global variable not found: {}", h);
  return it->second;
}

Res ExpressionEmitter::wholeValueType(ir::GlobalVariableHandle h) {
  const ir::GlobalVariable* g = ir::At(module().GlobalVariables, h);
  if (g == nullptr) return base::Errorf("global variable not found: {}", h);
  return backend_.emitType(g->Type);
}

Res ExpressionEmitter::relayWholeValue(uint32_t value, ir::GlobalVariableHandle h, bool toVariable) {
  const ir::GlobalVariable* g = ir::At(module().GlobalVariables, h);
  if (g == nullptr) return base::Errorf("global variable not found: {}", h);
  auto type = backend_.emitType(g->Type);
  if (!type) return type;
  // Two ids are compared here: the type the variable was declared with and the type used for the
  // same value everywhere else. Equal ids mean one and the same type, and the value can pass as it
  // is.
  const uint32_t stored = backend_.globalVarTypeIDs_[h.Index()];
  if (backend_.wrappedStorageVars_.contains(h.Index()) || *type == stored) return value;
  const ir::Type* t = ir::At(module().Types, g->Type);
  const auto* a = t ? std::get_if<ir::ArrayType>(&t->Inner) : nullptr;
  // Rebuilding needs a known number of elements, so only arrays of constant size can be relayed.
  if (a == nullptr || !a->Size.Constant) {
    return base::Errorf("whole value of workgroup variable {} has no layout to pass through", base::Quote(g->Name));
  }
  auto element = backend_.emitType(a->Base);
  if (!element) return element;
  std::vector<uint32_t> parts;
  parts.reserve(*a->Size.Constant);
  // SPIR-V treats the two array types as distinct even though their elements agree, so the array
  // is taken apart and put together again. An array of 3 costs three extracts and one construct;
  // the cost grows with the array's length.
  for (uint32_t i = 0; i < *a->Size.Constant; ++i) {
    const uint32_t index[] = {i};
    parts.push_back(b().AddCompositeExtract(*element, value, index));
  }
  // The extracted ids go unchanged into either array type, which works because both are built on
  // the same element type. The flag picks the target: the declared type before a store, the
  // ordinary type after a load.
  return b().AddCompositeConstruct(toVariable ? stored : *type, parts);
}

Res ExpressionEmitter::emitLocalVarRef(uint32_t index) {
  if (index >= localVarIDs_.size()) return base::Errorf("local variable index out of range: {}", index);
  return localVarIDs_[index];
}

// Emits the components in order, then joins them with a run-time instruction, even when all of
// them are constants. Places that demand a true constant use emitConstantExpression instead.
Res ExpressionEmitter::emitCompose(const ir::ExprCompose& e) {
  auto type = backend_.emitType(e.Type);
  if (!type) return type;
  std::vector<uint32_t> parts;
  parts.reserve(e.Components.size());
  for (ir::ExpressionHandle c : e.Components) {
    auto id = emitExpression(c);
    if (!id) return id;
    parts.push_back(*id);
  }
  return b().AddCompositeConstruct(*type, parts);
}

// Repeats one id for each component, so the scalar is computed once: a splat to 3 components lists
// the same id three times.
Res ExpressionEmitter::splatScalar(uint32_t scalar, const ir::VectorType& type) {
  auto typeID = backend_.emitInlineType(type);
  if (!typeID) return typeID;
  std::vector<uint32_t> parts(static_cast<size_t>(type.Size), scalar);
  return b().AddCompositeConstruct(*typeID, parts);
}

// ---------------------------------------------------------------------------------
// Pointers and access

bool ExpressionEmitter::isPointerExpression(ir::ExpressionHandle h, int depth) const {
  // Tells whether h can be reached through an address, by following accesses and loads down to
  // their root. Loads are seen through, so indexing a loaded array reads one element from memory
  // instead of copying the whole array first. The answer has to agree with what
  // emitPointerExpression accepts.
  const ir::Expression* e = expr(h);
  // The walk carries a depth of its own, because a const method cannot count in depth_. Circular
  // input ends here with false instead of recursing without limit.
  if (e == nullptr || depth > kMaxNesting) return false;
  return std::visit(Overloaded{
                        [](const ir::ExprLocalVariable&) { return true; },
                        [](const ir::ExprGlobalVariable&) { return true; },
                        [&](const ir::ExprFunctionArgument& a) {
                          // Arguments of an entry point live in variables whatever their declared
                          // type, so they count as addresses. Elsewhere an argument does so only
                          // if it is declared as a pointer.
                          if (isEntryPoint_) return true;
                          if (a.Index >= function_.Arguments.size()) return false;
                          const ir::Type* t = ir::At(module().Types, function_.Arguments[a.Index].Type);
                          return t != nullptr && std::holds_alternative<ir::PointerType>(t->Inner);
                        },
                        [&](const ir::ExprAccess& a) { return isPointerExpression(a.Base, depth + 1); },
                        [&](const ir::ExprAccessIndex& a) { return isPointerExpression(a.Base, depth + 1); },
                        [&](const ir::ExprLoad& l) { return isPointerExpression(l.Pointer, depth + 1); },
                        [](const auto&) { return false; },
                    },
                    e->Kind);
}

// Finds the storage class at the root of an access path. SPIR-V requires the pointer made by an
// access chain to have the same storage class as its base, so the walk follows the same kinds of
// node as isPointerExpression; a kind added to one belongs in the other.
StorageClass ExpressionEmitter::getExpressionStorageClass(ir::ExpressionHandle h, int depth) const {
  const ir::Expression* e = expr(h);
  // Where no root can be found the answer is the function class. This method cannot report errors;
  // a bad handle is reported when the expression itself is emitted.
  if (e == nullptr || depth > kMaxNesting) return StorageClassFunction;
  return std::visit(
      Overloaded{
          [&](const ir::ExprFunctionArgument& a) -> StorageClass {
            if (a.Index >= function_.Arguments.size()) return StorageClassFunction;
            const ir::FunctionArgument& arg = function_.Arguments[a.Index];
            // A bound argument is an input variable of its own. One without a binding is answered
            // with the function class.
            if (isEntryPoint_) return arg.Binding ? StorageClassInput : StorageClassFunction;
            const ir::Type* t = ir::At(module().Types, arg.Type);
            const auto* p = t ? std::get_if<ir::PointerType>(&t->Inner) : nullptr;
            return p ? addressSpaceToStorageClass(p->Space) : StorageClassFunction;
          },
          [&](const ir::ExprGlobalVariable& g) -> StorageClass {
            const ir::GlobalVariable* var = ir::At(module().GlobalVariables, g.Variable);
            return var ? addressSpaceToStorageClass(var->Space) : StorageClassFunction;
          },
          [&](const ir::ExprAccess& a) { return getExpressionStorageClass(a.Base, depth + 1); },
          [&](const ir::ExprAccessIndex& a) { return getExpressionStorageClass(a.Base, depth + 1); },
          [&](const ir::ExprLoad& l) { return getExpressionStorageClass(l.Pointer, depth + 1); },
          [](const auto&) { return StorageClassFunction; },
      },
      e->Kind);
}

// Produces the address of h where emitExpression would produce its value. The address is not
// cached, so each call for an access emits its chain again; index values inside it do go through
// the cache.
Res ExpressionEmitter::emitPointerExpression(ir::ExpressionHandle h) {
  const ir::Expression* e = expr(h);
  if (e == nullptr) return base::Errorf("expression handle {} out of range (max {})", h, function_.Expressions.size());
  if (++depth_ > kMaxNesting) {
    --depth_;
    return base::NewError("expressions nest too deeply");
  }
  Res id = std::visit(
      Overloaded{
          [&](const ir::ExprLocalVariable& l) { return emitLocalVarRef(l.Variable); },
          [&](const ir::ExprFunctionArgument& a) { return emitFunctionArgRef(a.Index); },
          [&](const ir::ExprGlobalVariable& g) -> Res {
            auto ptr = emitGlobalVarRef(g.Variable);
            // Both a failed lookup and an unwrapped global return at this point. Only a wrapped
            // one needs the extra step into its block.
            if (!ptr || !backend_.wrappedStorageVars_.contains(g.Variable.Index())) return ptr;
            auto type = backend_.emitType(module().GlobalVariables[g.Variable.Index()].Type);
            if (!type) return type;
            // Index 0 selects the block's first member, which holds the global's contents, so the
            // result points to the declared type and further accesses need not know about the
            // wrapping.
            const uint32_t zero[] = {backend_.constU32(0)};
            return b().AddAccessChain(backend_.emitPointerType(getExpressionStorageClass(h), *type), *ptr, zero);
          },
          [&](const ir::ExprAccessIndex& a) { return emitAccessIndexAsPointer(a); },
          [&](const ir::ExprAccess& a) { return emitAccessAsPointer(a); },
          [&](const ir::ExprLoad& l) { return emitPointerExpression(l.Pointer); },
          [&](const auto&) -> Res {
            return base::Errorf("expression {} is not a pointer expression", ir::TypeName(e->Kind));
          },
      },
      e->Kind);
  // The result is held in id so that success and failure both pass this decrement.
  --depth_;
  return id;
}

// Indexes with a run-time value in one of three ways: through an address when the base is in
// memory, through a temporary variable for an array or matrix value, or directly for a vector
// value.
Res ExpressionEmitter::emitAccess(ir::ExpressionHandle h, const ir::ExprAccess& e) {
  auto baseType = typeOf(e.Base);
  if (!baseType) return base::Errorf("access base type: {}", baseType.error());
  const bool pointer = isPointerExpression(e.Base);
  // The index is emitted ahead of the base and is needed in all three ways below.
  auto index = emitExpression(e.Index);
  if (!index) return index;
  auto elem = elementType(*baseType, std::nullopt, false);
  if (!elem) return elem.error();
  auto elemID = backend_.resolveTypeResolution(*elem);
  if (!elemID) return elemID;
  if (pointer) {
    auto base = emitPointerExpression(e.Base);
    if (!base) return base;
    const uint32_t idx[] = {*index};
    // The pointer type combines the element's type with the storage class of the base, as the
    // chain's result must stay in the memory the base lives in.
    const uint32_t ptrType = backend_.emitPointerType(getExpressionStorageClass(e.Base), *elemID);
    return b().AddLoad(*elemID, b().AddAccessChain(ptrType, *base, idx));
  }
  auto base = emitExpression(e.Base);
  if (!base) return base;
  // SPIR-V can extract from an array or matrix value only with literal indices, so a run-time
  // index needs memory. The temporary is keyed by this access expression and must exist already,
  // because function variables are declared at the start of the function's first block.
  if (auto temp = accessTemps_.find(h.Index()); temp != accessTemps_.end()) {
    // The whole value is written just before the chain reads from it, so the temporary needs no
    // initial contents.
    b().AddStore(temp->second, *base);
    const uint32_t idx[] = {*index};
    const uint32_t ptrType = backend_.emitPointerType(StorageClassFunction, *elemID);
    return b().AddLoad(*elemID, b().AddAccessChain(ptrType, temp->second, idx));
  }
  const ir::TypeInner* shape = shapeOfResolution(*baseType);
  // Vectors alone have an instruction for extracting at a run-time index. An array or matrix that
  // gets this far has no temporary and is refused.
  if (shape == nullptr || !std::holds_alternative<ir::VectorType>(*shape)) {
    return base::Errorf("cannot index into inline type {}", shape ? ir::TypeName(*shape) : "<nil>");
  }
  return b().AddVectorExtractDynamic(*elemID, *base, *index);
}

Res ExpressionEmitter::emitAccessIndex(const ir::ExprAccessIndex& e) {
  auto baseType = typeOf(e.Base);
  if (!baseType) return base::Errorf("access index base type: {}", baseType.error());
  // The element type is settled before any code for the base is emitted, so a constant index out
  // of range is refused on both paths below.
  auto elem = elementType(*baseType, e.Index, false);
  if (!elem) return elem.error();
  auto elemID = backend_.resolveTypeResolution(*elem);
  if (!elemID) return elemID;
  if (isPointerExpression(e.Base)) {
    auto base = emitPointerExpression(e.Base);
    if (!base) return base;
    // An access chain takes its indices as ids, so the number must first become a constant; for
    // struct members SPIR-V insists on one.
    const uint32_t idx[] = {backend_.constU32(e.Index)};
    const uint32_t ptrType = backend_.emitPointerType(getExpressionStorageClass(e.Base), *elemID);
    return b().AddLoad(*elemID, b().AddAccessChain(ptrType, *base, idx));
  }
  auto base = emitExpression(e.Base);
  if (!base) return base;
  // An extract, unlike a chain, carries its index as a literal number inside the instruction.
  const uint32_t idx[] = {e.Index};
  return b().AddCompositeExtract(*elemID, *base, idx);
}

// The address form of emitAccess: it stops at the chain, so the caller can store to it or index
// further. There is no temporary here, as a base that is not in memory is refused by
// emitPointerExpression.
Res ExpressionEmitter::emitAccessAsPointer(const ir::ExprAccess& e) {
  auto base = emitPointerExpression(e.Base);
  if (!base) return base;
  auto index = emitExpression(e.Index);
  if (!index) return index;
  auto baseType = typeOf(e.Base);
  if (!baseType) return base::Errorf("access base type: {}", baseType.error());
  // The base's type may itself be a pointer when the path starts at a pointer parameter;
  // elementType looks through it, so both cases share this code.
  auto elem = elementType(*baseType, std::nullopt, true);
  if (!elem) return elem.error();
  auto elemID = backend_.resolveTypeResolution(*elem);
  if (!elemID) return elemID;
  const uint32_t idx[] = {*index};
  return b().AddAccessChain(backend_.emitPointerType(getExpressionStorageClass(e.Base), *elemID), *base, idx);
}

// The address form of emitAccessIndex. The constant index is checked against the base's size by
// elementType, and struct members are allowed because their type is known from the index.
Res ExpressionEmitter::emitAccessIndexAsPointer(const ir::ExprAccessIndex& e) {
  auto base = emitPointerExpression(e.Base);
  if (!base) return base;
  auto baseType = typeOf(e.Base);
  if (!baseType) return base::Errorf("access index base type: {}", baseType.error());
  auto elem = elementType(*baseType, e.Index, true);
  if (!elem) return elem.error();
  auto elemID = backend_.resolveTypeResolution(*elem);
  if (!elemID) return elemID;
  const uint32_t idx[] = {backend_.constU32(e.Index)};
  return b().AddAccessChain(backend_.emitPointerType(getExpressionStorageClass(e.Base), *elemID), *base, idx);
}

Res ExpressionEmitter::emitSwizzle(const ir::ExprSwizzle& e) {
  auto vec = emitExpression(e.Vector);
  if (!vec) return vec;
  auto shape = shapeOf(e.Vector);
  if (!shape) return base::Errorf("swizzle vector type: {}", shape.error());
  const auto* v = std::get_if<ir::VectorType>(*shape);
  if (v == nullptr) return base::Errorf("swizzle requires vector type, got {}", ir::TypeName(**shape));
  const size_t n = static_cast<size_t>(e.Size);
  // SPIR-V vectors have 2 to 4 components. The check also bounds the reads from Pattern in the
  // loop below.
  if (n < 2 || n > 4) return base::Errorf("swizzle size {} out of range", n);
  auto type = backend_.emitInlineType(ir::VectorType{e.Size, v->Scalar});
  if (!type) return type;
  std::vector<uint32_t> components;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = static_cast<uint32_t>(e.Pattern[i]);
    // The limit is the size of the source vector, not of the result. On a vector of 2, component 1
    // is accepted and component 2 refused, while the result may still be longer than the source.
    if (c >= static_cast<uint32_t>(v->Size)) return base::Errorf("swizzle component {} out of range", c);
    components.push_back(c);
  }
  // A shuffle wants two source vectors and numbers the second one's components after the first's.
  // As the components were checked against one vector, they pick from the first, and the second is
  // a mere filler. Swizzling z and x from a vector of 3 passes components 2 and 0.
  return b().AddVectorShuffle(*type, *vec, *vec, components);
}

Res ExpressionEmitter::emitLoad(const ir::ExprLoad& e) {
  auto ptr = emitPointerExpression(e.Pointer);
  if (!ptr) return ptr;
  auto type = typeOf(e.Pointer);
  if (!type) return base::Errorf("load pointer type: {}", type.error());
  // A pointer parameter's load takes the pointee's type.
  const ir::TypeInner* shape = shapeOfResolution(*type);
  if (const auto* p = shape ? std::get_if<ir::PointerType>(shape) : nullptr) {
    auto base = backend_.emitType(p->Base);
    if (!base) return base;
    return b().AddLoad(*base, *ptr);
  }
  auto typeID = backend_.resolveTypeResolution(*type);
  if (!typeID) return typeID;
  return b().AddLoad(*typeID, *ptr);
}

// The functions differ in the shape of their result: all and any reduce a vector to one bool,
// while the NaN and infinity tests answer for each component.
Res ExpressionEmitter::emitRelational(const ir::ExprRelational& e) {
  auto arg = emitExpression(e.Argument);
  if (!arg) return arg;
  auto shape = shapeOf(e.Argument);
  if (!shape) return base::Errorf("relational argument type: {}", shape.error());
  const auto* v = std::get_if<ir::VectorType>(*shape);
  const uint32_t boolType = backend_.emitScalarType(kBool);
  switch (e.Fun) {
    case ir::RelationalFunction::All:
    case ir::RelationalFunction::Any:
      // all and any of a single bool are the bool itself.
      if (v == nullptr) return *arg;
      return b().AddUnaryOp(e.Fun == ir::RelationalFunction::All ? OpAll : OpAny, boolType, *arg);
    case ir::RelationalFunction::IsNan:
    case ir::RelationalFunction::IsInf: {
      uint32_t type = boolType;
      // A test on a vector of 3 floats yields a vector of 3 bools, so the result type is widened
      // to the argument's size.
      if (v != nullptr) type = backend_.emitVectorType(boolType, static_cast<uint32_t>(v->Size));
      return b().AddUnaryOp(e.Fun == ir::RelationalFunction::IsNan ? OpIsNan : OpIsInf, type, *arg);
    }
  }
  return base::Errorf("unsupported relational function: {}", static_cast<int>(e.Fun));
}

// Builds constants at module level, where emitExpression would emit a run-time construct for the
// same node. Each part must therefore come from this method too, as a constant composite may refer
// to other constants only. Results are not cached under h, which keeps the two forms apart.
Res ExpressionEmitter::emitConstantExpression(ir::ExpressionHandle h, int depth) {
  const ir::Expression* e = expr(h);
  if (e == nullptr || depth > kMaxNesting) return base::Errorf("expression handle {} out of range", h);
  return std::visit(
      Overloaded{
          [&](const ir::Literal& l) { return emitLiteral(l.Value); },
          [&](const ir::ExprConstant& c) { return backend_.emitConstant(c.Constant); },
          [&](const ir::ExprCompose& c) -> Res {
            auto type = backend_.emitType(c.Type);
            if (!type) return type;
            std::vector<uint32_t> parts;
            for (ir::ExpressionHandle p : c.Components) {
              auto id = emitConstantExpression(p, depth + 1);
              if (!id) return id;
              parts.push_back(*id);
            }
            return b().AddConstantComposite(*type, parts);
          },
          [&](const ir::ExprSplat& s) -> Res {
            auto value = emitConstantExpression(s.Value, depth + 1);
            if (!value) return value;
            // The vector type is taken from the resolver for the splat itself, and the value's id
            // is then repeated once for each component.
            auto type = typeIDOf(h);
            if (!type) return type;
            std::vector<uint32_t> parts(static_cast<size_t>(s.Size), *value);
            return b().AddConstantComposite(*type, parts);
          },
          [&](const ir::ExprUnary& u) -> Res {
            // Negative offsets: -literal folds to a constant of the literal's type.
            const ir::Expression* x = expr(u.Expr);
            const auto* lit = x ? std::get_if<ir::Literal>(&x->Kind) : nullptr;
            const auto* i = lit ? std::get_if<ir::LiteralI32>(&lit->Value) : nullptr;
            // One negation directly on an i32 literal is folded. Negating a module constant, a
            // vector or another negation is refused.
            if (u.Op != ir::UnaryOperator::Negate || i == nullptr) {
              return base::NewError("texture offset must be a constant expression");
            }
            // The negation is done in 64 bits because the smallest i32 has no positive counterpart
            // in 32. Casting back keeps the low 32 bits: a literal of 3 gives 0xFFFFFFFD, which is
            // -3.
            return backend_.emitScalarConstant({ScalarKind::Sint, 4}, static_cast<uint32_t>(-static_cast<int64_t>(i->Value)));
          },
          [&](const auto&) -> Res { return base::NewError("texture offset must be a constant expression"); },
      },
      e->Kind);
}

// ---------------------------------------------------------------------------------
// Conversions

Res ExpressionEmitter::emitAs(const ir::ExprAs& e) {
  auto operand = emitExpression(e.Expr);
  if (!operand) return operand;
  auto shapeR = shapeOf(e.Expr);
  if (!shapeR) return base::Errorf("as source type: {}", shapeR.error());
  const ir::TypeInner& shape = **shapeR;
  const auto* vec = std::get_if<ir::VectorType>(&shape);
  const auto* sc = std::get_if<ir::ScalarType>(&shape);
  if (vec == nullptr && sc == nullptr) return base::Errorf("as: unsupported source type {}", ir::TypeName(shape));
  const ir::ScalarType source = vec ? vec->Scalar : *sc;
  // Without a conversion width the node is a bitcast, and the target takes the source's width.
  // That keeps the bit counts equal, as OpBitcast needs for operands with the same number of
  // components.
  const ir::ScalarType target{e.Kind, e.Convert ? *e.Convert : source.Width};
  // Gives the scalar type itself, or a vector of it with the source's size, so the steps below
  // serve scalars and vectors alike.
  auto typeOfScalar = [&](ir::ScalarType s) -> Res {
    if (vec) return backend_.emitInlineType(ir::VectorType{vec->Size, s});
    return backend_.emitScalarType(s);
  };
  auto targetType = typeOfScalar(target);
  if (!targetType) return targetType;
  if (!e.Convert) {
    if (target.Kind == ScalarKind::Bool || source.Kind == ScalarKind::Bool) {
      return base::NewError("bitcast: booleans have no bit pattern");
    }
    return b().AddUnaryOp(OpBitcast, *targetType, *operand);
  }
  if (source == target) return *operand;
  if (source.Kind == ScalarKind::Bool) {
    if (target.Kind == ScalarKind::Bool) return *operand;
    // Constants are passed as raw bits, so one depends on the kind: 0x3F800000 for an f32 but
    // plain 1 for an integer. Zero needs no such care, being all zero bits in both.
    const uint64_t one = target.Kind == ScalarKind::Float
                             ? (target.Width == 8 ? std::bit_cast<uint64_t>(1.0) : std::bit_cast<uint32_t>(1.0f))
                             : 1;
    auto ones = backend_.splatConstant(vec ? ir::TypeInner(ir::VectorType{vec->Size, target}) : ir::TypeInner(target), one);
    if (!ones) return ones;
    auto zeros = backend_.splatConstant(vec ? ir::TypeInner(ir::VectorType{vec->Size, target}) : ir::TypeInner(target), 0);
    if (!zeros) return zeros;
    // SPIR-V has no conversion out of bool, since a bool has no defined bits. Selecting between
    // ones and zeros gives the number, component by component for a vector.
    return b().AddSelect(*targetType, *operand, *ones, *zeros);
  }
  if (target.Kind == ScalarKind::Bool) {
    auto zero = backend_.splatConstant(shape, 0);
    if (!zero) return zero;
    return b().AddBinaryOp(source.Kind == ScalarKind::Float ? OpFOrdNotEqual : OpINotEqual, *targetType, *operand, *zero);
  }
  uint32_t value = *operand;
  // Tracks the type value has at each stage. The steps below test it instead of source, as the
  // width step may already have changed it.
  ir::ScalarType now = source;
  // A width change first, within the source's kind.
  if (source.Width != target.Width) {
    // The intermediate type has the source's kind and the target's width. Going from u32 to a
    // signed 64-bit integer first widens with zeros to an unsigned 64-bit one, then reinterprets
    // it; a widening by the target's kind would spread the top bit as a sign.
    now.Width = target.Width;
    auto mid = typeOfScalar(now);
    if (!mid) return mid;
    const OpCode opcode = source.Kind == ScalarKind::Float ? OpFConvert
                          : source.Kind == ScalarKind::Sint ? OpSConvert
                                                            : OpUConvert;
    value = b().AddUnaryOp(opcode, *mid, value);
    // When the kinds agree, changing the width was the whole conversion.
    if (now == target) return value;
  }
  // Where the float lies above the largest f32 that converts exactly, and the type's
  // largest integer it then gives.
  std::optional<std::pair<uint32_t, uint32_t>> aboveRange;
  if (now.Kind == ScalarKind::Float && now.Width == 4 &&
      (target.Kind == ScalarKind::Uint || target.Kind == ScalarKind::Sint)) {
    // Out-of-range conversions are undefined in SPIR-V; WGSL saturates to the nearest
    // integer of the type: the float is clamped to the f32-representable ends of the
    // range, and above the upper one the result is the type's largest integer.
    const ir::TypeInner floatShape = vec ? ir::TypeInner(ir::VectorType{vec->Size, now}) : ir::TypeInner(now);
    const bool sint = target.Kind == ScalarKind::Sint;
    auto lo = backend_.splatConstant(floatShape, std::bit_cast<uint32_t>(sint ? ir::kMinI32AsF32 : 0.0f));
    if (!lo) return lo;
    auto hi = backend_.splatConstant(floatShape, std::bit_cast<uint32_t>(sint ? ir::kMaxI32AsF32 : ir::kMaxU32AsF32));
    if (!hi) return hi;
    auto floatType = typeOfScalar(now);
    if (!floatType) return floatType;
    auto boolType = typeOfScalar(ir::ScalarType{ScalarKind::Bool, 1});
    if (!boolType) return boolType;
    auto largest = backend_.splatConstant(vec ? ir::TypeInner(ir::VectorType{vec->Size, target}) : ir::TypeInner(target),
                                          sint ? 0x7FFFFFFFu : 0xFFFFFFFFu);
    if (!largest) return largest;
    // The comparison has to use the value from before the clamp; afterwards nothing exceeds hi.
    // For 3e9 converted to i32 it is true, the clamp makes the conversion itself defined, and the
    // final select returns 2147483647.
    aboveRange = {b().AddBinaryOp(OpFOrdGreaterThan, *boolType, value, *hi), *largest};
    value = ext(GLSLstd450FClamp, *floatType, {value, *lo, *hi});
  }
  // The default covers signed to unsigned and back at equal width, where the bits stay as they
  // are: an i32 of -1 becomes the u32 4294967295. The last test below refuses pairs for which that
  // would be wrong.
  OpCode opcode = OpBitcast;
  if (now.Kind == ScalarKind::Uint && target.Kind == ScalarKind::Float) opcode = OpConvertUToF;
  else if (now.Kind == ScalarKind::Sint && target.Kind == ScalarKind::Float) opcode = OpConvertSToF;
  else if (now.Kind == ScalarKind::Float && target.Kind == ScalarKind::Uint) opcode = OpConvertFToU;
  else if (now.Kind == ScalarKind::Float && target.Kind == ScalarKind::Sint) opcode = OpConvertFToS;
  else if (!(now.Kind == ScalarKind::Uint || now.Kind == ScalarKind::Sint) ||
           !(target.Kind == ScalarKind::Uint || target.Kind == ScalarKind::Sint)) {
    return base::Errorf("unsupported conversion: {} \u2192 {}", static_cast<int>(source.Kind), static_cast<int>(target.Kind));
  }
  const uint32_t converted = b().AddUnaryOp(opcode, *targetType, value);
  if (!aboveRange) return converted;
  // The choice is made per component, so a vector can saturate in one component and convert
  // normally in the others.
  return b().AddSelect(*targetType, aboveRange->first, aboveRange->second, converted);
}

// ---------------------------------------------------------------------------------
// Operators

Res ExpressionEmitter::emitUnary(const ir::ExprUnary& e) {
  auto operand = emitExpression(e.Expr);
  if (!operand) return operand;
  auto type = typeOf(e.Expr);
  if (!type) return base::Errorf("unary operand type: {}", type.error());
  const ir::TypeInner* shape = shapeOfResolution(*type);
  // Matrices are refused here too. With a scalar or vector assured, scalarOf below cannot come
  // back empty.
  if (shape == nullptr || !(std::holds_alternative<ir::ScalarType>(*shape) || std::holds_alternative<ir::VectorType>(*shape))) {
    return base::Errorf("unary operator on non-numeric type: {}", shape ? ir::TypeName(*shape) : "<nil>");
  }
  auto typeID = backend_.resolveTypeResolution(*type);
  if (!typeID) return typeID;
  const ScalarKind kind = scalarOf(*shape)->Kind;
  switch (e.Op) {
    case ir::UnaryOperator::Negate:
      // Signed and unsigned integers share one instruction, as two's complement negation gives the
      // same bits for both.
      return b().AddUnaryOp(kind == ScalarKind::Float ? OpFNegate : OpSNegate, *typeID, *operand);
    case ir::UnaryOperator::LogicalNot: return b().AddUnaryOp(OpLogicalNot, *typeID, *operand);
    case ir::UnaryOperator::BitwiseNot: return b().AddUnaryOp(OpNot, *typeID, *operand);
  }
  return base::Errorf("unsupported unary operator: {}", static_cast<int>(e.Op));
}

Res ExpressionEmitter::emitIntegerDivision(ir::BinaryOperator op, const ir::TypeInner& shape, uint32_t type,
                                           uint32_t left, uint32_t right) {
  // WGSL defines x / 0 and x % 0 (and INT_MIN / -1) by dividing by 1 instead.
  const ir::ScalarType s = *scalarOf(shape);
  const auto* vec = std::get_if<ir::VectorType>(&shape);
  const uint32_t boolType = vec ? backend_.emitVectorType(backend_.emitScalarType(kBool), static_cast<uint32_t>(vec->Size))
                                : backend_.emitScalarType(kBool);
  auto zero = backend_.splatConstant(shape, 0);
  auto one = backend_.splatConstant(shape, 1);
  if (!zero || !one) return base::NewError("integer division: operands are not scalars or vectors");
  // The divisor is replaced before the division, because SPIR-V leaves the result undefined for
  // these operands. With 1 in its place, 7 / 0 gives 7 and 7 % 0 gives 0.
  uint32_t bad = b().AddBinaryOp(OpIEqual, boolType, right, *zero);
  if (s.Kind == ScalarKind::Sint) {
    // All ones in the operand's width is -1: 4 bytes give 0xFFFFFFFF. Width 8 is handled apart
    // because shifting a 64-bit value by 64 is undefined in C++.
    const uint64_t mask = s.Width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * s.Width)) - 1;
    auto minusOne = backend_.splatConstant(shape, mask);
    // The smallest integer has just its top bit set: for 4 bytes that is 1 shifted left by 31, or
    // 0x80000000. Divided by -1 its quotient would not fit the type; divided by 1 it stays itself,
    // with remainder 0.
    auto intMin = backend_.splatConstant(shape, uint64_t{1} << (8 * s.Width - 1));
    if (!minusOne || !intMin) return base::NewError("integer division: bad constants");
    const uint32_t overflow = b().AddBinaryOp(OpLogicalAnd, boolType, b().AddBinaryOp(OpIEqual, boolType, left, *intMin),
                                              b().AddBinaryOp(OpIEqual, boolType, right, *minusOne));
    bad = b().AddBinaryOp(OpLogicalOr, boolType, bad, overflow);
  }
  // Works per component: (8, 9) / (0, 3) is divided by (1, 3) and gives (8, 3).
  const uint32_t divisor = b().AddSelect(type, bad, *one, right);
  const bool sint = s.Kind == ScalarKind::Sint;
  if (op == ir::BinaryOperator::Divide) return b().AddBinaryOp(sint ? OpSDiv : OpUDiv, type, left, divisor);
  // The signed remainder takes the sign of the left operand, matching a division that truncates
  // toward zero: -7 % 3 is -1.
  return b().AddBinaryOp(sint ? OpSRem : OpUMod, type, left, divisor);
}

// Expects resultType to be the scalar type of v, since it also types the extracted components. The
// last parameter is not called b as in the header, because that name would hide the method b()
// used throughout the body.
Res ExpressionEmitter::emitDot(uint32_t resultType, const ir::VectorType& v, uint32_t a, uint32_t bID) {
  if (v.Scalar.Kind == ScalarKind::Float) return b().AddBinaryOp(OpDot, resultType, a, bID);
  // OpDot is for floats only: integer dot products multiply and add the components.
  auto vecType = backend_.emitInlineType(v);
  if (!vecType) return vecType;
  const uint32_t product = b().AddBinaryOp(OpIMul, *vecType, a, bID);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(v.Size); ++i) {
    const uint32_t idx[] = {i};
    const uint32_t c = b().AddCompositeExtract(resultType, product, idx);
    // The first component starts the sum, so no zero constant is needed. For (1, 2, 3) and (4, 5,
    // 6) the product is (4, 10, 18) and the sum runs 4, 14, 32.
    sum = i == 0 ? c : b().AddBinaryOp(OpIAdd, resultType, sum, c);
  }
  return sum;
}

Res ExpressionEmitter::emitBinaryChain(ir::ExpressionHandle root) {
  // A flat chain of operators nests one binary node per operator, as deep as the source
  // is long, so binary operands are followed on a stack of their own rather than by
  // recursion; other operands are emitted in their turn, left before right.
  struct Frame {
    ir::ExpressionHandle h;
    int next = 0;  // operands emitted so far
    // Results of the left and right operand, filled in that order.
    uint32_t ids[2] = {};
  };
  std::vector<Frame> stack{{root}};
  // Holds the binary nodes this call has begun. Nothing is removed from it: a finished node has an
  // id in exprIDs_ and is not pushed again, so meeting one of these handles without an id means it
  // is still being worked on.
  std::unordered_set<uint32_t> open{root.Index()};
  while (true) {
    // Fetched anew in each round, since pushing may move the frames and popping destroys the last
    // one. For (a + b) + c the root pushes a + b, which emits a and b, pops, and hands its id up;
    // the root then emits c.
    Frame& f = stack.back();
    const auto& bin = std::get<ir::ExprBinary>(expr(f.h)->Kind);
    if (f.next < 2) {
      const ir::ExpressionHandle operand = f.next == 0 ? bin.Left : bin.Right;
      const ir::Expression* x = expr(operand);
      if (x != nullptr && std::holds_alternative<ir::ExprBinary>(x->Kind) && exprIDs_[operand.Index()] == 0) {
        // Reached again below itself: a cycle, refused as nesting without end.
        if (!open.insert(operand.Index()).second) return base::NewError("expressions nest too deeply");
        // The push may reallocate the stack and leave f dangling, so the loop restarts at once
        // without touching it.
        stack.push_back({operand});
        continue;
      }
      // Handles operands of other kinds as well as binary ones that already have an id. A binary
      // node buried under another kind starts a chain of its own there, and depth_ limits that
      // nesting.
      auto id = emitExpression(operand);
      if (!id) return id;
      f.ids[f.next++] = *id;
      continue;
    }
    auto id = emitBinary(bin, f.ids[0], f.ids[1]);
    if (!id) return id;
    // Inner nodes are recorded as well as the root, so a subexpression shared by several operators
    // is computed once.
    setExprID(f.h, *id);
    stack.pop_back();
    if (stack.empty()) return id;
    Frame& parent = stack.back();
    // Fills the slot the parent was waiting for: next is still 0 if the child was its left operand
    // and 1 if it was the right.
    parent.ids[parent.next++] = *id;
  }
}

Res ExpressionEmitter::emitBinary(const ir::ExprBinary& e, uint32_t left, uint32_t right) {
  using Op = ir::BinaryOperator;
  auto leftType = typeOf(e.Left);
  if (!leftType) return base::Errorf("binary left type: {}", leftType.error());
  const ir::TypeInner* ls = shapeOfResolution(*leftType);
  const auto sc = ls ? scalarOf(*ls) : std::nullopt;
  if (!sc) return base::Errorf("binary operator on non-numeric type: {}", ls ? ir::TypeName(*ls) : "<nil>");
  auto rightType = typeOf(e.Right);
  if (!rightType) return base::Errorf("binary right type: {}", rightType.error());
  const ir::TypeInner* rs = shapeOfResolution(*rightType);
  if (rs == nullptr || !scalarOf(*rs)) return base::Errorf("binary operator on non-numeric type: {}", rs ? ir::TypeName(*rs) : "<nil>");
  const ScalarKind kind = sc->Kind;
  const uint8_t op = static_cast<uint8_t>(e.Op);
  // Operators in this range get a bool result type below. The test depends on the numeric order of
  // ir::BinaryOperator, so moving or inserting values there needs a matching change here.
  const bool comparison = op >= 5 && op <= 10;
  const bool logical = e.Op == Op::LogicalAnd || e.Op == Op::LogicalOr;
  const auto* lv = std::get_if<ir::VectorType>(ls);
  const auto* rv = std::get_if<ir::VectorType>(rs);
  const auto* lm = std::get_if<ir::MatrixType>(ls);
  const auto* rm = std::get_if<ir::MatrixType>(rs);
  const bool lScalar = std::holds_alternative<ir::ScalarType>(*ls);
  const bool rScalar = std::holds_alternative<ir::ScalarType>(*rs);

  // Float products have instructions of their own and never splat.
  if (e.Op == Op::Multiply && kind == ScalarKind::Float) {
    auto vecOf = [&](const ir::MatrixType& m, ir::VectorSize n) { return backend_.emitInlineType(ir::VectorType{n, m.Scalar}); };
    if (lm && rv) {
      // The vector has one component per column and the result one per row. A matrix of 4 columns
      // and 3 rows turns a vector of 4 into a vector of 3.
      auto t = vecOf(*lm, lm->Rows);
      if (!t) return t;
      return b().AddBinaryOp(OpMatrixTimesVector, *t, left, right);
    }
    if (lv && rm) {
      // With the vector on the left the roles swap: it matches the rows, and the result has one
      // component per column.
      auto t = vecOf(*rm, rm->Columns);
      if (!t) return t;
      return b().AddBinaryOp(OpVectorTimesMatrix, *t, left, right);
    }
    if (lm && rm) {
      // The result takes its columns from the right matrix and its rows from the left. 4 columns
      // by 3 rows times 2 columns by 4 rows gives 2 columns by 3 rows.
      auto t = backend_.emitInlineType(ir::MatrixType{rm->Columns, lm->Rows, lm->Scalar});
      if (!t) return t;
      return b().AddBinaryOp(OpMatrixTimesMatrix, *t, left, right);
    }
    auto lt = backend_.resolveTypeResolution(*leftType);
    auto rt = backend_.resolveTypeResolution(*rightType);
    if (!lt) return lt;
    if (!rt) return rt;
    if (lm && rScalar) return b().AddBinaryOp(OpMatrixTimesScalar, *lt, left, right);
    // The instruction wants the matrix first, so the operands change places; the product is the
    // same. The same goes for a scalar on the left of a vector below.
    if (lScalar && rm) return b().AddBinaryOp(OpMatrixTimesScalar, *rt, right, left);
    if (lv && rScalar) return b().AddBinaryOp(OpVectorTimesScalar, *lt, left, right);
    if (lScalar && rv) return b().AddBinaryOp(OpVectorTimesScalar, *rt, right, left);
    return b().AddBinaryOp(OpFMul, *lt, left, right);
  }

  // Mixed scalar and vector operands: the scalar is splatted to the vector's size, keeping
  // its own scalar type (a u32 shift amount beside an i32 vector stays u32).
  uint32_t l = left, r = right;
  // The shape the operation works on, from which the result type follows. It starts as the left
  // operand's and switches to the right's when the left is a scalar widened to match.
  const ir::TypeInner* shape = ls;
  if (lv && rScalar) {
    auto s = splatScalar(r, ir::VectorType{lv->Size, *scalarOf(*rs)});
    if (!s) return s;
    r = *s;
  } else if (lScalar && rv) {
    auto s = splatScalar(l, ir::VectorType{rv->Size, *sc});
    if (!s) return s;
    l = *s;
    shape = rs;
  }
  uint32_t type = 0;
  const uint32_t boolType = backend_.emitScalarType(kBool);
  if (logical) {
    type = boolType;
  } else if (comparison) {
    const auto* v = std::get_if<ir::VectorType>(shape);
    // Comparing vectors answers for each component: two vectors of 3 floats give a vector of 3
    // bools.
    type = v ? backend_.emitVectorType(boolType, static_cast<uint32_t>(v->Size)) : boolType;
  } else {
    auto t = backend_.emitInlineType(*shape);
    if (!t) return t;
    type = *t;
  }

  // Matrix sums and differences work column by column.
  if (lm && rm && (e.Op == Op::Add || e.Op == Op::Subtract)) {
    // Add and subtract instructions take scalars and vectors but not matrices, hence the split
    // into columns, each with one component per row. The left matrix supplies column type and
    // count for both sides, so the two must have the same size.
    auto column = backend_.emitInlineType(ir::VectorType{lm->Rows, lm->Scalar});
    if (!column) return column;
    std::vector<uint32_t> columns;
    for (uint32_t c = 0; c < static_cast<uint32_t>(lm->Columns); ++c) {
      const uint32_t idx[] = {c};
      const uint32_t a = b().AddCompositeExtract(*column, l, idx);
      const uint32_t bc = b().AddCompositeExtract(*column, r, idx);
      columns.push_back(b().AddBinaryOp(e.Op == Op::Add ? OpFAdd : OpFSub, *column, a, bc));
    }
    return b().AddCompositeConstruct(type, columns);
  }
  // From here on the operands are scalars or vectors of matching size, which the division helper
  // and the switch below count on.
  if (lm || rm) return base::Errorf("unsupported matrix operator: {}", op);

  const bool f = kind == ScalarKind::Float, s = kind == ScalarKind::Sint, bl = kind == ScalarKind::Bool;
  // Integers leave here with their guarded division, so the divide and modulo cases of the switch
  // can use float instructions.
  if ((e.Op == Op::Divide || e.Op == Op::Modulo) && !f && !bl) return emitIntegerDivision(e.Op, *shape, type, l, r);
  if (e.Op == Op::ShiftLeft || e.Op == Op::ShiftRight) {
    // WGSL uses the low bits of the shift amount only; SPIR-V leaves larger shifts undefined.
    ir::TypeInner amountShape = *rs;
    // A scalar amount was splatted above, so the mask must have that vector shape too, though
    // still with the amount's own scalar type.
    if (lv && rScalar) amountShape = ir::VectorType{lv->Size, *scalarOf(*rs)};
    // The limit comes from the width of the shifted value, not of the amount. For 4 bytes the mask
    // is 8 * 4 - 1 = 31, so a shift by 33 becomes a shift by 1.
    auto mask = backend_.splatConstant(amountShape, 8u * sc->Width - 1);
    if (!mask) return mask;
    auto amountType = backend_.emitInlineType(amountShape);
    if (!amountType) return amountType;
    r = b().AddBinaryOp(OpBitwiseAnd, *amountType, r, *mask);
  }
  OpCode opcode = 0;
  switch (e.Op) {
    case Op::Add: opcode = f ? OpFAdd : OpIAdd; break;
    case Op::Subtract: opcode = f ? OpFSub : OpISub; break;
    // Float products have returned already, so an integer multiply is enough.
    case Op::Multiply: opcode = OpIMul; break;
    case Op::Divide: opcode = OpFDiv; break;
    // The result takes the sign of the left operand, as for integers: -7.5 % 2.0 is -1.5.
    case Op::Modulo: opcode = OpFRem; break;
    // Bools need the logical instructions throughout this switch, as the integer ones do not
    // accept them.
    case Op::Equal: opcode = f ? OpFOrdEqual : bl ? OpLogicalEqual : OpIEqual; break;
    case Op::NotEqual: opcode = f ? OpFOrdNotEqual : bl ? OpLogicalNotEqual : OpINotEqual; break;
    case Op::Less: opcode = f ? OpFOrdLessThan : s ? OpSLessThan : OpULessThan; break;
    case Op::LessEqual: opcode = f ? OpFOrdLessThanEqual : s ? OpSLessThanEqual : OpULessThanEqual; break;
    case Op::Greater: opcode = f ? OpFOrdGreaterThan : s ? OpSGreaterThan : OpUGreaterThan; break;
    case Op::GreaterEqual: opcode = f ? OpFOrdGreaterThanEqual : s ? OpSGreaterThanEqual : OpUGreaterThanEqual; break;
    case Op::And: opcode = bl ? OpLogicalAnd : OpBitwiseAnd; break;
    // SPIR-V has no logical exclusive or; for bools, being unequal is the same thing.
    case Op::ExclusiveOr: opcode = bl ? OpLogicalNotEqual : OpBitwiseXor; break;
    case Op::InclusiveOr: opcode = bl ? OpLogicalOr : OpBitwiseOr; break;
    case Op::LogicalAnd: opcode = OpLogicalAnd; break;
    case Op::LogicalOr: opcode = OpLogicalOr; break;
    case Op::ShiftLeft: opcode = OpShiftLeftLogical; break;
    // A signed value is shifted with copies of its sign bit, so -8 >> 1 is -4; an unsigned one is
    // filled with zeros.
    case Op::ShiftRight: opcode = s ? OpShiftRightArithmetic : OpShiftRightLogical; break;
    default: return base::Errorf("unsupported binary operator: {}", op);
  }
  return b().AddBinaryOp(opcode, type, l, r);
}

Res ExpressionEmitter::emitSelect(const ir::ExprSelect& e) {
  uint32_t ids[3];
  // All three operands are emitted before the choice, so both arms are evaluated whatever the
  // condition; no branch is created.
  if (auto st = emitAll({e.Condition, e.Accept, e.Reject}, ids); !st) return st.error();
  const uint32_t accept = ids[1], reject = ids[2];
  auto acceptType = typeOf(e.Accept);
  if (!acceptType) return base::Errorf("select accept type: {}", acceptType.error());
  // The accept arm decides the result type, and the reject arm has to share it.
  auto type = backend_.resolveTypeResolution(*acceptType);
  if (!type) return type;
  auto condShape = shapeOf(e.Condition);
  if (!condShape) return base::Errorf("select condition type: {}", condShape.error());
  const uint32_t boolType = backend_.emitScalarType(kBool);
  uint32_t c = ids[0];
  const auto cs = scalarOf(**condShape);
  const auto* cv = std::get_if<ir::VectorType>(*condShape);
  // OpSelect needs a bool, so a float condition is first compared with zero, component by
  // component if it is a vector.
  if (cs && cs->Kind == ScalarKind::Float) {
    auto zero = backend_.splatConstant(**condShape, 0);
    if (!zero) return zero;
    c = b().AddBinaryOp(OpFOrdNotEqual, cv ? backend_.emitVectorType(boolType, static_cast<uint32_t>(cv->Size)) : boolType,
                        c, *zero);
  }
  const ir::TypeInner* as = shapeOfResolution(*acceptType);
  // A single condition over vector arms is repeated to their size, since the select picks
  // component by component: for arms of 3 components c becomes (c, c, c). A vector condition is
  // used as it is.
  if (const auto* av = as ? std::get_if<ir::VectorType>(as) : nullptr; av && cv == nullptr) {
    std::vector<uint32_t> parts(static_cast<size_t>(av->Size), c);
    c = b().AddCompositeConstruct(backend_.emitVectorType(boolType, static_cast<uint32_t>(av->Size)), parts);
  }
  return b().AddSelect(*type, c, accept, reject);
}

}  // namespace qelm::spirv
