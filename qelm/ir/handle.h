// Typed 32-bit indices into the arenas of an IR module.
//
// Each arena has its own handle type, so a TypeHandle cannot be passed where an
// ExpressionHandle is expected:
//
//   TypeHandle t{3};
//   const Type* type = At(module.Types, t);  // null when t lies outside the arena
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qelm::ir {

template <class Tag>
class Handle {
 public:
  constexpr Handle() = default;
  constexpr explicit Handle(uint32_t index) : index_(index) {}

  constexpr uint32_t Index() const { return index_; }

  friend constexpr auto operator<=>(Handle, Handle) = default;

 private:
  uint32_t index_ = 0;
};

// The element that h names, or null when h lies outside the arena.
template <class T, class Tag>
const T* At(const std::vector<T>& arena, Handle<Tag> h) {
  return h.Index() < arena.size() ? &arena[h.Index()] : nullptr;
}

template <class T, class Tag>
bool Contains(const std::vector<T>& arena, Handle<Tag> h) {
  return h.Index() < arena.size();
}

}  // namespace qelm::ir

template <class Tag>
struct std::hash<qelm::ir::Handle<Tag>> {
  size_t operator()(qelm::ir::Handle<Tag> h) const noexcept {
    return std::hash<uint32_t>()(h.Index());
  }
};

// Handles print as their index.
template <class Tag>
struct fmt::formatter<qelm::ir::Handle<Tag>> : fmt::formatter<uint32_t> {
  template <class FormatContext>
  auto format(qelm::ir::Handle<Tag> h, FormatContext& ctx) const {
    return fmt::formatter<uint32_t>::format(h.Index(), ctx);
  }
};
