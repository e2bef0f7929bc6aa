// Display names and bit-set operators for value enumerations.
//
// An enumeration gets its display name from a ToString overload in its own namespace;
// fmt then prints it by that name:
//
//   enum class FillRule : uint8_t { NonZero, EvenOdd };
//   std::string_view ToString(FillRule r);
//   fmt::format("{}", FillRule::EvenOdd);  // "EvenOdd"
//
// BASE_BITSET_OPERATORS(E) gives a bit-set enumeration |, &, ^, ~ and their assignments.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace base {

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { ToString(e) } -> std::convertible_to<std::string_view>;
};

template <class E>
constexpr auto ToUnderlying(E e) {
  return static_cast<std::underlying_type_t<E>>(e);
}

}  // namespace base

template <base::NamedEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(E e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ToString(e), ctx);
  }
};

#define BASE_BITSET_OPERATORS(E)                                                      \
  constexpr E operator|(E a, E b) {                                                   \
    return static_cast<E>(::base::ToUnderlying(a) | ::base::ToUnderlying(b));         \
  }                                                                                   \
  constexpr E operator&(E a, E b) {                                                   \
    return static_cast<E>(::base::ToUnderlying(a) & ::base::ToUnderlying(b));         \
  }                                                                                   \
  constexpr E operator^(E a, E b) {                                                   \
    return static_cast<E>(::base::ToUnderlying(a) ^ ::base::ToUnderlying(b));         \
  }                                                                                   \
  constexpr E operator~(E a) { return static_cast<E>(~::base::ToUnderlying(a)); }     \
  constexpr E& operator|=(E& a, E b) { return a = a | b; }                            \
  constexpr E& operator&=(E& a, E b) { return a = a & b; }                            \
  constexpr E& operator^=(E& a, E b) { return a = a ^ b; }
