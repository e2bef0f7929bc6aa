#include "kiv/pixmap.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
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
// the doubles decide: for an opaque colour, or the alpha channel, the product is
// 257k / 65535 exactly as the table holds it.
struct byteTable {
  uint8_t at[256];
  byteTable() {
    for (int k = 0; k < 256; ++k) at[k] = ToByte(static_cast<double>(257 * k) / 65535);
  }
};

uint8_t storedByte(uint32_t v, uint32_t a16, bool alpha) {
  static const byteTable table;
  if (v % 257 != 0) return static_cast<uint8_t>(v / 257);
  if (alpha || a16 == 0xFFFF) return table.at[v / 257];
  const double a = a16;
  return ToByte((v / a) * (a / 65535));
}

void storePixel(uint8_t* p, image::Color16 v) {
  if (v.A == 0) {
    p[0] = p[1] = p[2] = p[3] = 0;
    return;
  }
  p[0] = storedByte(v.R, v.A, false);
  p[1] = storedByte(v.G, v.A, false);
  p[2] = storedByte(v.B, v.A, false);
  p[3] = storedByte(v.A, v.A, true);
}

// Over an opaque pixel an opaque colour leaves the pixel opaque, and each colour byte
// becomes a function of the colour's byte, the coverage and the pixel's own byte alone:
// tables of those, one per colour byte (64 KiB each, made on first use and kept), turn
// the common case of text into three look-ups a pixel.
class opaqueBlendTables {
 public:
  // The table of colour byte c, indexed [coverage][pixel byte].
  const uint8_t* Get(uint8_t c) {
    if (const uint8_t* t = tables_[c].load(std::memory_order_acquire)) return t;
    std::lock_guard lock(mu_);
    if (const uint8_t* t = tables_[c].load(std::memory_order_relaxed)) return t;
    auto* t = new uint8_t[256 * 256];
    const image::Color16 colour{static_cast<uint16_t>(c * 257), 0, 0, 0xFFFF};
    for (uint32_t cov = 0; cov < 256; ++cov) {
      for (uint32_t d = 0; d < 256; ++d) {
        const image::Color16 dst{static_cast<uint16_t>(d * 257), 0, 0, 0xFFFF};
        const image::Color16 v = image::OverMasked(dst, colour, cov * 0x101);
        t[cov * 256 + d] = storedByte(v.R, v.A, false);
      }
    }
    tables_[c].store(t, std::memory_order_release);
    return t;
  }

 private:
  std::mutex mu_;
  std::atomic<const uint8_t*> tables_[256] = {};
};

opaqueBlendTables& blendTables() {
  static opaqueBlendTables* const tables = new opaqueBlendTables;  // kept for the process
  return *tables;
}

}  // namespace

void Pixmap::BlendCoverageRow(int64_t x0, int64_t y, std::span<const uint8_t> coverage,
                              image::Color16 colour) {
  if (y < 0 || y >= height_) return;
  const int64_t begin = std::max<int64_t>(x0, 0);
  const int64_t end = std::min<int64_t>(x0 + static_cast<int64_t>(coverage.size()), width_);
  uint8_t* row = data_.data() + y * width_ * 4;
  const bool opaque = colour.A == 0xFFFF;
  const bool tabled =
      opaque && colour.R % 257 == 0 && colour.G % 257 == 0 && colour.B % 257 == 0;
  if (tabled) {
    opaqueBlendTables& tables = blendTables();
    const uint8_t* tr = tables.Get(static_cast<uint8_t>(colour.R / 257));
    const uint8_t* tg = tables.Get(static_cast<uint8_t>(colour.G / 257));
    const uint8_t* tb = tables.Get(static_cast<uint8_t>(colour.B / 257));
    // Full coverage replaces any pixel by the colour's own bytes.
    const uint8_t solid[4] = {tr[255 * 256], tg[255 * 256], tb[255 * 256], 255};
    for (int64_t x = begin; x < end; ++x) {
      const uint32_t cov = coverage[static_cast<size_t>(x - x0)];
      if (cov == 0) continue;
      uint8_t* p = row + x * 4;
      if (cov == 255) {
        std::copy_n(solid, 4, p);
      } else if (p[3] == 255) {
        const size_t at = cov * 256;
        p[0] = tr[at + p[0]];
        p[1] = tg[at + p[1]];
        p[2] = tb[at + p[2]];
      } else {
        storePixel(p, image::OverMasked(image::Color16::FromRGBA8(p[0], p[1], p[2], p[3]),
                                        colour, cov * 0x101));
      }
    }
    return;
  }
  for (int64_t x = begin; x < end; ++x) {
    const uint32_t cov = coverage[static_cast<size_t>(x - x0)];
    if (cov == 0) continue;
    uint8_t* p = row + x * 4;
    storePixel(p, image::OverMasked(image::Color16::FromRGBA8(p[0], p[1], p[2], p[3]), colour,
                                    cov * 0x101));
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
