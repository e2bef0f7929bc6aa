// Narrowing of coordinates to single precision without undefined conversions.
#pragma once

#include <limits>

namespace kiv::internal::gpu {

// The float nearest to v; beyond the float range it becomes infinite (which flattening
// drops) instead of an undefined conversion. NaN stays NaN.
inline float toFloat32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace kiv::internal::gpu
