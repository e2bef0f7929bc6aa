/*
 * Allocates a pixel buffer and turns coordinates into bytes of it. The constructor fixes the
 * stride and size after RowBytes has checked them, and PixelOffset then does the bounds test for
 * both PixelBytes overloads, which GetRGBA reads through. A failed test travels up as -1, then an
 * empty span, then four zeros.
 */
#include "kiv/internal/image/image_buf.h"

#include <cstddef>
#include <limits>

#include "base/panic.h"

namespace kiv::image {
namespace {

int64_t RowBytes(int64_t width, int64_t height, image::Format format) {
  const int64_t bpp = BytesPerPixel(format);
  if (width < 0 || height < 0) {
    base::Panicf("image: size must not be negative: {}x{}", width, height);
  }
  // Dividing the limit keeps the test itself from overflowing; a zero width or bpp is skipped
  // because it would be a divisor.
  if (bpp != 0 && width != 0 &&
      height > std::numeric_limits<int64_t>::max() / bpp / width) {
    base::Panicf("image: size too large: {}x{}", width, height);
  }
  return width * bpp;
}

}  // namespace

ImageBuf::ImageBuf(int64_t width, int64_t height, image::Format format)
    : width_(width), height_(height), stride_(RowBytes(width, height, format)), format_(format) {
  data_.resize(static_cast<size_t>(stride_ * height_));
}

int64_t ImageBuf::PixelOffset(int64_t x, int64_t y) const {
  if (x < 0 || x >= width_ || y < 0 || y >= height_) return -1;
  return y * stride_ + x * BytesPerPixel(format_);
}

std::span<uint8_t> ImageBuf::PixelBytes(int64_t x, int64_t y) {
  const int64_t off = PixelOffset(x, y);
  if (off < 0) return {};
  return std::span<uint8_t>(data_).subspan(static_cast<size_t>(off),
                                           static_cast<size_t>(BytesPerPixel(format_)));
}

std::span<const uint8_t> ImageBuf::PixelBytes(int64_t x, int64_t y) const {
  const int64_t off = PixelOffset(x, y);
  if (off < 0) return {};
  return std::span<const uint8_t>(data_).subspan(static_cast<size_t>(off),
                                                 static_cast<size_t>(BytesPerPixel(format_)));
}

std::array<uint8_t, 4> ImageBuf::GetRGBA(int64_t x, int64_t y) const {
  const std::span<const uint8_t> p = PixelBytes(x, y);
  // Also taken inside the image when the format is unknown, since its pixels are 0 bytes long.
  if (p.empty()) return {0, 0, 0, 0};
  switch (format_) {
    case image::Format::Gray8: return {p[0], p[0], p[0], 255};
    // Only the second stored byte counts: {1, 200} reads as grey 200.
    case image::Format::Gray16: return {p[1], p[1], p[1], 255};
    case image::Format::RGB8: return {p[0], p[1], p[2], 255};
    case image::Format::RGBA8:
    case image::Format::RGBAPremul: return {p[0], p[1], p[2], p[3]};
    case image::Format::BGRA8:
    case image::Format::BGRAPremul: return {p[2], p[1], p[0], p[3]};
  }
  return {0, 0, 0, 0};
}

}  // namespace kiv::image
