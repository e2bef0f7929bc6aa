#include "kiv/pixmap.h"

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/panic.h"

namespace kiv {
namespace {

// trunc(clamp(v·255, 0, 255)); NaN gives 0.
uint8_t ToByte(double v) {
  const double s = v * 255;
  if (!(s > 0)) return 0;
  if (s >= 255) return 255;
  return static_cast<uint8_t>(s);
}

size_t CheckedArea(int64_t width, int64_t height, int64_t bytes_per_pixel, const char* what) {
  if (width < 0 || height < 0) {
    base::Panicf("kiv: {} size must not be negative: {}x{}", what, width, height);
  }
  if (width != 0 &&
      height > std::numeric_limits<int64_t>::max() / bytes_per_pixel / width) {
    base::Panicf("kiv: {} size too large: {}x{}", what, width, height);
  }
  return static_cast<size_t>(width * height * bytes_per_pixel);
}

}  // namespace

Pixmap::Pixmap(int64_t width, int64_t height) : width_(width), height_(height) {
  const size_t bytes = CheckedArea(width, height, 4, "pixmap");
  try {
    data_.resize(bytes);
  } catch (const std::bad_alloc&) {
    width_ = height_ = 0;
  } catch (const std::length_error&) {
    width_ = height_ = 0;
  }
}

void Pixmap::SetPixel(int64_t x, int64_t y, RGBA c) {
  setPremul(x, y, c.R * c.A, c.G * c.A, c.B * c.A, c.A);
}

void Pixmap::setPremul(int64_t x, int64_t y, double r, double g, double b, double a) {
  if (!inside(x, y)) return;
  uint8_t* p = data_.data() + (x + y * width_) * 4;
  p[0] = ToByte(r);
  p[1] = ToByte(g);
  p[2] = ToByte(b);
  p[3] = ToByte(a);
}

RGBA Pixmap::getPremul(int64_t x, int64_t y) const {
  if (!inside(x, y)) return {};
  const uint8_t* p = data_.data() + (x + y * width_) * 4;
  return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0};
}

void Pixmap::Clear(RGBA c) {
  const uint8_t px[4] = {ToByte(c.R * c.A), ToByte(c.G * c.A), ToByte(c.B * c.A), ToByte(c.A)};
  for (size_t i = 0; i < data_.size(); i += 4) {
    data_[i] = px[0];
    data_[i + 1] = px[1];
    data_[i + 2] = px[2];
    data_[i + 3] = px[3];
  }
}

namespace {

// The byte SetPixel(FromColor(c)) stores for a 16-bit channel v of a colour of alpha
// a16 (the alpha channel itself when v is a16): trunc(v / 257) computed in doubles as
// (v / a) · (a / 65535) · 255. Away from multiples of 257 the doubles' error cannot
// cross an integer, so integer division gives the same byte; at multiples it can, and
// the doubles decide.
uint8_t storedByte(uint32_t v, uint32_t a16, bool alpha) {
  if (v % 257 != 0) return static_cast<uint8_t>(v / 257);
  const double a = a16;
  return ToByte(alpha ? a / 65535 : (v / a) * (a / 65535));
}

}  // namespace

void Pixmap::BlendCoverageRow(int64_t x0, int64_t y, std::span<const uint8_t> coverage,
                              image::Color16 colour) {
  if (y < 0 || y >= height_) return;
  const int64_t begin = std::max<int64_t>(x0, 0);
  const int64_t end = std::min<int64_t>(x0 + static_cast<int64_t>(coverage.size()), width_);
  uint8_t* row = data_.data() + y * width_ * 4;
  for (int64_t x = begin; x < end; ++x) {
    const uint32_t cov = coverage[static_cast<size_t>(x - x0)];
    if (cov == 0) continue;
    uint8_t* p = row + x * 4;
    const image::Color16 v = image::OverMasked(
        image::Color16::FromRGBA8(p[0], p[1], p[2], p[3]), colour, cov * 0x101);
    if (v.A == 0) {
      p[0] = p[1] = p[2] = p[3] = 0;
      continue;
    }
    p[0] = storedByte(v.R, v.A, false);
    p[1] = storedByte(v.G, v.A, false);
    p[2] = storedByte(v.B, v.A, false);
    p[3] = storedByte(v.A, v.A, true);
  }
}

image::Color16 Pixmap::At(int64_t x, int64_t y) const {
  if (!inside(x, y)) return {};
  const uint8_t* p = data_.data() + (x + y * width_) * 4;
  return image::Color16::FromRGBA8(p[0], p[1], p[2], p[3]);
}

Mask::Mask(int64_t width, int64_t height)
    : width_(width), height_(height), data_(CheckedArea(width, height, 1, "mask")) {}

}  // namespace kiv
