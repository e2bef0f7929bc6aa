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
  // Compared with the range's ends as powers of two, which every floating type holds
  // exactly (the minimum, -2^digits or 0, and one past the maximum, 2^digits): below 2^digits
  // truncation lands at most on the maximum. (Comparing in long double cost x87 code.)
  constexpr F least = static_cast<F>(std::numeric_limits<T>::min());
  constexpr F pastMost = F{2} * static_cast<F>(T{1} << (std::numeric_limits<T>::digits - 1));
  if (v <= least) return std::numeric_limits<T>::min();
  if (v >= pastMost) return std::numeric_limits<T>::max();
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
