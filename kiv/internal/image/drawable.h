// The drawable-image interface through which the CPU glyph drawer writes into a pixmap,
// and the 16-bit premultiplied colour it speaks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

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

// Porter-Duff over of a uniform premultiplied colour through a 16-bit mask value m.
constexpr Color16 OverMasked(Color16 dst, Color16 src, uint32_t m) {
  constexpr uint32_t kMax = 0xFFFF;
  const uint32_t keep = kMax - uint32_t{src.A} * m / kMax;
  auto channel = [&](uint16_t s, uint16_t d) {
    const uint32_t v = uint32_t{s} * m / kMax + uint32_t{d} * keep / kMax;
    return static_cast<uint16_t>(std::min(v, kMax));
  };
  return {channel(src.R, dst.R), channel(src.G, dst.G), channel(src.B, dst.B),
          channel(src.A, dst.A)};
}

class DrawableImage {
 public:
  virtual ~DrawableImage() = default;
  virtual Rectangle Bounds() const = 0;
  // The pixel's colour; fully transparent outside Bounds().
  virtual Color16 At(int64_t x, int64_t y) const = 0;
  // Writes one pixel; ignored outside Bounds().
  virtual void Set(int64_t x, int64_t y, Color16 c) = 0;
  // Composites colour over the pixels x0.. of row y, each through its 8-bit coverage
  // (OverMasked with coverage·0x101; 0 leaves the pixel). The span lies inside Bounds().
  // Images that can do this faster than a Set per pixel override it with the same result.
  virtual void BlendCoverageRow(int64_t x0, int64_t y, std::span<const uint8_t> coverage,
                                Color16 colour) {
    for (size_t i = 0; i < coverage.size(); ++i) {
      if (coverage[i] == 0) continue;
      const int64_t x = x0 + static_cast<int64_t>(i);
      Set(x, y, OverMasked(At(x, y), colour, uint32_t{coverage[i]} * 0x101));
    }
  }
  // BlendCoverageRow on each of height rows of width coverage bytes, row r starting at
  // coverage[r·stride] and drawn at (x0, y0 + r): a glyph's whole mask in one call. The
  // block lies inside Bounds(); coverage holds (height − 1)·stride + width bytes.
  virtual void BlendCoverageRect(int64_t x0, int64_t y0, int64_t width, int64_t height,
                                 std::span<const uint8_t> coverage, int64_t stride,
                                 Color16 colour) {
    for (int64_t r = 0; r < height; ++r) {
      BlendCoverageRow(x0, y0 + r,
                       coverage.subspan(static_cast<size_t>(r * stride), static_cast<size_t>(width)),
                       colour);
    }
  }
};

}  // namespace kiv::image
