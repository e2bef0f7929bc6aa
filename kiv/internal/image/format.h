// Pixel formats of the image buffers and the blend, interpolation and spread modes that
// travel with them.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/enum.h"

namespace kiv::image {

enum class Format : uint8_t {
  Gray8 = 0,
  Gray16 = 1,
  RGB8 = 2,
  RGBA8 = 3,
  RGBAPremul = 4,
  BGRA8 = 5,
  BGRAPremul = 6,
};

inline constexpr int formatCount = 7;

struct FormatInfo {
  int64_t BytesPerPixel = 0;
  int64_t Channels = 0;
  bool HasAlpha = false;
  bool IsPremultiplied = false;
  bool IsGrayscale = false;
  int64_t BitsPerChannel = 0;

  friend constexpr bool operator==(const FormatInfo&, const FormatInfo&) = default;
};

// The format's row of the table; all zero for a value outside it.
FormatInfo Info(Format f);
int64_t BytesPerPixel(Format f);
// "Gray8", "RGBAPremul", ...; "Unknown" outside the table.
std::string_view ToString(Format f);

enum class BlendMode : uint8_t { Normal = 0, Multiply = 1, Screen = 2, Overlay = 3 };
std::string_view ToString(BlendMode m);

enum class InterpolationMode : uint8_t { Nearest = 0, Bilinear = 1, Bicubic = 2 };
enum class SpreadMode : uint8_t { Pad = 0, Repeat = 1, Reflect = 2 };

}  // namespace kiv::image
