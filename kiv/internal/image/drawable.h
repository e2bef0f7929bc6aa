// The drawable-image interface through which the CPU glyph drawer writes into a pixmap,
// and the 16-bit premultiplied colour it speaks.
#pragma once

#include <cstdint>

namespace kiv::image {

// A colour with 16-bit premultiplied channels (0..65535).
struct Color16 {
  uint16_t R = 0, G = 0, B = 0, A = 0;

  // The 8-bit form of each channel widens by 257 (0xFF -> 0xFFFF).
  static constexpr Color16 FromRGBA8(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return {static_cast<uint16_t>(r * 257), static_cast<uint16_t>(g * 257),
            static_cast<uint16_t>(b * 257), static_cast<uint16_t>(a * 257)};
  }
  friend constexpr bool operator==(const Color16&, const Color16&) = default;
};

// A colour with 8-bit straight (not premultiplied) channels.
struct StraightColor8 {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend constexpr bool operator==(const StraightColor8&, const StraightColor8&) = default;
};

// A half-open pixel rectangle [MinX, MaxX) x [MinY, MaxY).
struct Rectangle {
  int64_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  friend constexpr bool operator==(const Rectangle&, const Rectangle&) = default;
};

class DrawableImage {
 public:
  virtual ~DrawableImage() = default;
  virtual Rectangle Bounds() const = 0;
  // The pixel's colour; fully transparent outside Bounds().
  virtual Color16 At(int64_t x, int64_t y) const = 0;
  // Writes one pixel; ignored outside Bounds().
  virtual void Set(int64_t x, int64_t y, Color16 c) = 0;
};

}  // namespace kiv::image
