// Conversions between number types whose plain C++ forms are undefined for some inputs.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <utility>

namespace base {

// Converts a floating-point value to an integer type, truncating toward zero: NaN gives
// 0, values below or above the target's range give its minimum or maximum.
template <std::integral T, std::floating_point F>
constexpr T SaturatingCast(F v) {
  if (std::isnan(v)) return 0;
  // Compare in long double so that the bounds of 64-bit types are exact.
  const long double x = static_cast<long double>(v);
  if (x <= static_cast<long double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (x >= static_cast<long double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(v);
}

// Converts between integer types, clamping to the target's range.
template <std::integral T, std::integral S>
constexpr T SaturatingCast(S v) {
  if (std::cmp_less(v, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (std::cmp_greater(v, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace base
