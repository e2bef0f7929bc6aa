// sRGB transfer tables, built once on first use.
//
//   float linear = kiv::color::sRGBToLinearLUT()[byte];
//   uint8_t srgb = kiv::color::linearToSRGBLUT()[static_cast<size_t>(linear * 4095)];
#pragma once

#include <array>
#include <cstdint>

namespace kiv::color {

enum class ColorSpace : uint8_t { SRGB = 0, Linear = 1 };

// Linear value of each 8-bit sRGB code.
const std::array<float, 256>& sRGBToLinearLUT();
// 8-bit sRGB code of linear values i/4095, rounded half up.
const std::array<uint8_t, 4096>& linearToSRGBLUT();

}  // namespace kiv::color
