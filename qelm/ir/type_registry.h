// Structural registration of IR types.
//
// The registry owns (or shares) the type arena while a module is built and keys every
// shape by a text made of its fields, so equal shapes share one handle and handles can
// be compared to compare types:
//
//   TypeRegistry types(module.Types);
//   TypeHandle f32 = types.GetOrCreate("f32", ScalarType{ScalarKind::Float, 4});
//   TypeHandle v4 = types.GetOrCreate("", VectorType{VectorSize::Vec4, {ScalarKind::Float, 4}});
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qelm/ir/ir.h"

namespace qelm::ir {

class TypeRegistry {
 public:
  // A registry with an arena of its own.
  TypeRegistry();
  // A registry that appends to arena (typically a module's Types), which must outlive
  // it; types already in the arena are keyed first, the earliest of equal shapes wins.
  explicit TypeRegistry(std::vector<Type>& arena);

  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;
  TypeRegistry(TypeRegistry&& other) noexcept;
  TypeRegistry& operator=(TypeRegistry&& other) noexcept;

  // The handle of the registered shape equal to inner, or a new entry named name. A
  // shape keeps the name it was first registered under. Never fails.
  TypeHandle GetOrCreate(std::string_view name, const TypeInner& inner);

  // The registered type, or null when h lies outside the arena. The pointer is valid
  // until the next registration.
  const Type* Lookup(TypeHandle h) const;

  const std::vector<Type>& GetTypes() const { return *types_; }

 private:
  // The structural key of a shape; handles inside it are those of registered types.
  std::string normalizeType(const TypeInner& inner);

  std::vector<Type> owned_;
  std::vector<Type>* types_;
  // Looked up only, never iterated.
  std::unordered_map<std::string, TypeHandle> typeMap_;
  std::string keyBuf_;  // reused for scalar and atomic keys
};

// An empty registry with room for 16 types.
TypeRegistry NewTypeRegistry();

}  // namespace qelm::ir
