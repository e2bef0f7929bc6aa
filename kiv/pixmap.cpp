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

image::Color16 Pixmap::At(int64_t x, int64_t y) const {
  if (!inside(x, y)) return {};
  const uint8_t* p = data_.data() + (x + y * width_) * 4;
  return image::Color16::FromRGBA8(p[0], p[1], p[2], p[3]);
}

Mask::Mask(int64_t width, int64_t height)
    : width_(width), height_(height), data_(CheckedArea(width, height, 1, "mask")) {}

}  // namespace kiv
