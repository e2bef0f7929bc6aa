/*
 * Interns IR types by turning a shape into a text key and looking that key up in a hash map from
 * key to handle. A known key returns its handle; a new one appends the type to the arena, and the
 * handle is its index there. Entries are therefore appended and not reordered, or the handles in
 * the map, and those inside other types' keys, would point at the wrong type. The arena is the
 * registry's own vector or a borrowed one, reached through one pointer that the move operations
 * have to re-aim.
 */
#include "qelm/ir/type_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/enum.h"

namespace qelm::ir {

namespace {

constexpr size_t kInitialTypes = 16;
constexpr size_t kInitialKeyBuf = 64;

unsigned Num(auto e) { return static_cast<unsigned>(base::ToUnderlying(e)); }

void AppendScalarKey(std::string& out, std::string_view prefix, ScalarType s) {
  fmt::format_to(std::back_inserter(out), "{}{}:{}", prefix, Num(s.Kind), unsigned{s.Width});
}

// Location 2 without interpolation gives ",location:2"; with interpolation two more numbers
// follow, so leaving it out differs from stating any kind and sampling.
void AppendBindingKey(std::string& out, const Binding& b) {
  if (const auto* builtin = std::get_if<BuiltinBinding>(&b)) {
    fmt::format_to(std::back_inserter(out), ",builtin:{}", Num(builtin->Builtin));
    return;
  }
  const auto& loc = std::get<LocationBinding>(b);
  fmt::format_to(std::back_inserter(out), ",location:{}", loc.Location);
  if (loc.Interpolation) {
    fmt::format_to(std::back_inserter(out), ":{}:{}", Num(loc.Interpolation->Kind), Num(loc.Interpolation->Sampling));
  }
}

}  // namespace

TypeRegistry::TypeRegistry() : types_(&owned_) {
  owned_.reserve(kInitialTypes);
  typeMap_.reserve(kInitialTypes);
  keyBuf_.reserve(kInitialKeyBuf);
}

TypeRegistry::TypeRegistry(std::vector<Type>& arena) : types_(&arena) {
  typeMap_.reserve(std::max(kInitialTypes, arena.size()));
  keyBuf_.reserve(kInitialKeyBuf);
  for (size_t i = 0; i < arena.size(); ++i) {
    // try_emplace leaves an existing key alone. A later duplicate keeps its slot in the arena and
    // can still be looked up, but GetOrCreate does not hand out its handle.
    typeMap_.try_emplace(normalizeType(arena[i].Inner), TypeHandle(static_cast<uint32_t>(i)));
  }
}

// A registry that owns its arena points into itself, so copying that pointer would leave the new
// object aimed at the old one's vector. It is re-aimed at the new owned_, while a pointer to a
// borrowed arena is taken over as it is.
TypeRegistry::TypeRegistry(TypeRegistry&& other) noexcept
    : owned_(std::move(other.owned_)),
      types_(other.types_ == &other.owned_ ? &owned_ : other.types_),
      typeMap_(std::move(other.typeMap_)),
      keyBuf_(std::move(other.keyBuf_)) {
  other.types_ = &other.owned_;
}

TypeRegistry& TypeRegistry::operator=(TypeRegistry&& other) noexcept {
  if (this != &other) {
    owned_ = std::move(other.owned_);
    // This has to read other.types_ before it is reset below, as it tells whether the source owned
    // its arena.
    types_ = other.types_ == &other.owned_ ? &owned_ : other.types_;
    typeMap_ = std::move(other.typeMap_);
    keyBuf_ = std::move(other.keyBuf_);
    // Moved-from containers hold unspecified contents; clearing both keeps the source's map and
    // arena in step, with no entries in either.
    other.owned_.clear();
    other.typeMap_.clear();
    other.types_ = &other.owned_;
  }
  return *this;
}

TypeHandle TypeRegistry::GetOrCreate(std::string_view name, const TypeInner& inner) {
  std::string key = normalizeType(inner);
  // One lookup both searches and reserves the slot. Handle 0 is a placeholder, replaced once the
  // real index is known.
  auto [it, inserted] = typeMap_.try_emplace(std::move(key), TypeHandle(0));
  if (!inserted) return it->second;
  // The size before the append is the new entry's index: with two types present, the new one gets
  // handle 2.
  TypeHandle h(static_cast<uint32_t>(types_->size()));
  types_->push_back(Type{std::string(name), inner});
  it->second = h;
  return h;
}

const Type* TypeRegistry::Lookup(TypeHandle h) const { return At(*types_, h); }

// Nested types enter the key as handles, not as expanded shapes. Two arrays of the same element
// therefore match only if both name the element by the same handle.
std::string TypeRegistry::normalizeType(const TypeInner& inner) {
  struct Visitor {
    TypeRegistry& r;

    std::string operator()(std::monostate) const { return "unknown:<nil>"; }
    std::string operator()(const ScalarType& t) const {
      // The buffer still holds the previous key, so it is cleared first. Returning it copies the
      // text and leaves its capacity for the next call.
      r.keyBuf_.clear();
      AppendScalarKey(r.keyBuf_, "scalar:", t);
      return r.keyBuf_;
    }
    std::string operator()(const VectorType& t) const {
      return fmt::format("vec:{}:scalar:{}:{}", Num(t.Size), Num(t.Scalar.Kind),
                         unsigned{t.Scalar.Width});
    }
    std::string operator()(const MatrixType& t) const {
      return fmt::format("mat:{}x{}:scalar:{}:{}", Num(t.Columns), Num(t.Rows), Num(t.Scalar.Kind),
                         unsigned{t.Scalar.Width});
    }
    std::string operator()(const ArrayType& t) const {
      // The word "runtime" takes the place of the count, so an array without a count stays apart
      // from one whose count is 0.
      if (t.Size.Constant) return fmt::format("array:{}:{}:{}", t.Base, *t.Size.Constant, t.Stride);
      return fmt::format("array:{}:runtime:{}", t.Base, t.Stride);
    }
    std::string operator()(const StructType& t) const {
      // The struct's own name is not part of the key, but its members' names are.
      std::string key = fmt::format("struct:{}:{}", t.Members.size(), t.Span);
      // Bindings are part of the shape: an entry point's inputs and outputs of one
      // layout but other locations or built-ins are different types.
      for (const StructMember& m : t.Members) {
        fmt::format_to(std::back_inserter(key), ":m({},{},{}", m.Name, m.Type, m.Offset);
        if (m.Binding) AppendBindingKey(key, *m.Binding);
        key += ')';
      }
      return key;
    }
    std::string operator()(const PointerType& t) const {
      return fmt::format("ptr:{}:{}", t.Base, Num(t.Space));
    }
    std::string operator()(const SamplerType& t) const {
      return t.Comparison ? "sampler:true" : "sampler:false";
    }
    std::string operator()(const ImageType& t) const {
      return fmt::format("image:{}:{}:{}:{}:{}:{}:{}", Num(t.Dim), t.Arrayed, Num(t.Class),
                         t.Multisampled, Num(t.StorageFormat), Num(t.StorageAccess),
                         Num(t.SampledKind));
    }
    std::string operator()(const AtomicType& t) const {
      r.keyBuf_.clear();
      AppendScalarKey(r.keyBuf_, "atomic:", t.Scalar);
      return r.keyBuf_;
    }
    std::string operator()(const BindingArrayType& t) const {
      if (t.Size) return fmt::format("binding_array:{}:{}", t.Base, *t.Size);
      return fmt::format("binding_array:{}:unbounded", t.Base);
    }
  };
  // The visitor has no catch-all overload, so a new kind of TypeInner needs a key here before this
  // compiles.
  return std::visit(Visitor{*this}, inner);
}

TypeRegistry NewTypeRegistry() { return TypeRegistry(); }

}  // namespace qelm::ir
