/*
 * Evaluates the two sRGB transfer curves in double precision, each a straight segment near black
 * joined to a power curve. Function-local statics hold the results, so later calls return the same
 * table.
 */
#include "kiv/internal/color/color.h"

#include <cmath>
#include <cstddef>

#include "base/numeric.h"

namespace kiv::color {

const std::array<float, 256>& sRGBToLinearLUT() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (size_t i = 0; i < t.size(); ++i) {
      const double s = static_cast<double>(i) / 255;
      const double linear = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
      t[i] = static_cast<float>(linear);
    }
    return t;
  }();
  return table;
}

const std::array<uint8_t, 4096>& linearToSRGBLUT() {
  static const std::array<uint8_t, 4096> table = [] {
    std::array<uint8_t, 4096> t{};
    for (size_t i = 0; i < t.size(); ++i) {
      const double l = static_cast<double>(i) / 4095;
      const double s = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
      // Adding 0.5 before the integer conversion rounds half up: entry 1 gives 0.80 + 0.5 = 1.30,
      // stored as 1.
      t[i] = base::SaturatingCast<uint8_t>(s * 255 + 0.5);
    }
    return t;
  }();
  return table;
}

}  // namespace kiv::color
