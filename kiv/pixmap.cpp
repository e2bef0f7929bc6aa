#include "kiv/pixmap.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/panic.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Colour over one pixel through coverage cov, the bytes Set(OverMasked(At, colour,
// cov·0x101)) writes.
void blendPixel(uint8_t* p, uint32_t cov, image::Color16 colour) {
  storePixel(p, image::OverMasked(image::Color16::FromRGBA8(p[0], p[1], p[2], p[3]), colour,
                                  cov * 0x101));
}

// An opaque colour of whole bytes over an opaque pixel: with colour byte c, pixel byte d
// and coverage a, OverMasked's two floored terms floor(257·c·a / 255) and
// floor(257·d·(255 − a) / 255), stored as a byte, come to exactly
//   floor((c·a − [c·a mod 255 ≠ 0] + d·(255 − a)) / 255)
// and the pixel stays opaque (the tests compare every c, a and d with Set). Per coverage
// the colour's part is kept in four 16-bit lanes (R, G, B, A) and 255 − a in four more, so
// that a pixel costs two 16-bit multiplies and an exact division by 255.
struct opaqueTerms {
  image::Color16 colour;
  alignas(16) uint16_t at[256][8];
};

void fillTerms(opaqueTerms& t, image::Color16 colour) {
  t.colour = colour;
  const uint32_t bytes[4] = {colour.R / 257u, colour.G / 257u, colour.B / 257u, 255};
  for (uint32_t a = 0; a < 256; ++a) {
    for (int ch = 0; ch < 4; ++ch) {
      const uint32_t x = bytes[ch] * a;
      t.at[a][ch] = static_cast<uint16_t>(x - (x % 255 != 0 ? 1 : 0));
      t.at[a][ch + 4] = static_cast<uint16_t>(255 - a);
    }
  }
}

// The terms of a colour, from a small per-thread set of the colours last drawn (text
// alternates between a few).
const opaqueTerms& termsFor(image::Color16 colour) {
  constexpr int kKept = 4;
  struct kept {
    opaqueTerms terms[kKept];
    bool filled[kKept] = {};
    int next = 0;
  };
  thread_local std::unique_ptr<kept> set;
  if (!set) set = std::make_unique<kept>();
  for (int i = 0; i < kKept; ++i) {
    if (set->filled[i] && set->terms[i].colour == colour) return set->terms[i];
  }
  const int i = set->next;
  set->next = (i + 1) % kKept;
  fillTerms(set->terms[i], colour);
  set->filled[i] = true;
  return set->terms[i];
}

// x / 255 for x ≤ 65535.
inline uint32_t div255(uint32_t x) { return (x * 0x8081u) >> 23; }

// One pixel of an opaque colour of whole bytes through coverage cov.
inline void blendTermsPixel(uint8_t* q, uint32_t cov, const opaqueTerms& t) {
  if (q[3] == 255) {
    const uint16_t* e = t.at[cov];
    const uint32_t keep = e[4];
    q[0] = static_cast<uint8_t>(div255(e[0] + q[0] * keep));
    q[1] = static_cast<uint8_t>(div255(e[1] + q[1] * keep));
    q[2] = static_cast<uint8_t>(div255(e[2] + q[2] * keep));
  } else if (cov != 0) {
    blendPixel(q, cov, t.colour);
  }
}

#if defined(__SSE2__)
// Four pixels at q through four coverage bytes, in 16-bit lanes: the division by 255 is
// a multiply-high and a shift, exact for every 16-bit value. With translucent pixels
// among them the general blend takes over.
inline void blendTermsFour(uint8_t* q, const uint8_t* cov, const opaqueTerms& t) {
  const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  if ((_mm_movemask_epi8(_mm_cmpeq_epi8(px, _mm_set1_epi8(-1))) & 0x8888) != 0x8888) {
    for (int k = 0; k < 4; ++k) blendTermsPixel(q + k * 4, cov[k], t);
    return;
  }
  const auto entry = [&](int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t.at[cov[k]]));
  };
  const __m128i e0 = entry(0), e1 = entry(1), e2 = entry(2), e3 = entry(3);
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_add_epi16(
      _mm_unpacklo_epi64(e0, e1),
      _mm_mullo_epi16(_mm_unpacklo_epi8(px, zero), _mm_unpackhi_epi64(e0, e1)));
  const __m128i hi = _mm_add_epi16(
      _mm_unpacklo_epi64(e2, e3),
      _mm_mullo_epi16(_mm_unpackhi_epi8(px, zero), _mm_unpackhi_epi64(e2, e3)));
  const __m128i magic = _mm_set1_epi16(static_cast<int16_t>(0x8081));
  const __m128i out = _mm_packus_epi16(_mm_srli_epi16(_mm_mulhi_epu16(lo, magic), 7),
                                       _mm_srli_epi16(_mm_mulhi_epu16(hi, magic), 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q), out);
}
#endif

// One row of n pixels at p through cov, four at a time; room ≥ n pixels of the row are
// there from p. Coverage 0 leaves a pixel's bytes as they are, so where the row has the
// room a last group of fewer than four is blended as four with the missing coverage 0:
// the pixels past the block are rewritten with their own bytes. (Storing only the
// block's pixels measured slower: the partial stores' branches.)
inline void blendTermsRow(uint8_t* p, const uint8_t* cov, int64_t n, int64_t room,
                          const opaqueTerms& t) {
  int64_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    uint32_t four;
    std::memcpy(&four, cov + i, 4);
    if (four != 0) blendTermsFour(p + i * 4, cov + i, t);
  }
  if (i < n && i + 4 <= room) {
    // The 1 to 3 bytes gathered by hand: a copy of a run this short is a library call.
    uint32_t four = 0;
    for (int64_t k = 0; i + k < n; ++k) four |= uint32_t{cov[i + k]} << (8 * k);
    uint8_t last[4];
    std::memcpy(last, &four, 4);  // little-endian, as every SSE2 machine is
    blendTermsFour(p + i * 4, last, t);
    return;
  }
#else
  (void)room;
#endif
  for (; i < n; ++i) blendTermsPixel(p + i * 4, cov[i], t);
}

}  // namespace

void Pixmap::BlendCoverageRow(int64_t x0, int64_t y, std::span<const uint8_t> coverage,
                              image::Color16 colour) {
  blendCoverage(x0, y, static_cast<int64_t>(coverage.size()), 1, coverage.data(), 0, colour);
}

void Pixmap::BlendCoverageRect(int64_t x0, int64_t y0, int64_t width, int64_t height,
                               std::span<const uint8_t> coverage, int64_t stride,
                               image::Color16 colour) {
  if (width <= 0 || height <= 0) return;
  if (stride < width || static_cast<uint64_t>(coverage.size()) <
                            static_cast<uint64_t>((height - 1) * stride + width)) {
    base::Panicf("kiv: coverage block of {} bytes is smaller than {} rows of {} at stride {}",
                 coverage.size(), height, width, stride);
  }
  blendCoverage(x0, y0, width, height, coverage.data(), stride, colour);
}

void Pixmap::blendCoverage(int64_t x0, int64_t y0, int64_t width, int64_t height,
                           const uint8_t* coverage, int64_t stride, image::Color16 colour) {
  const int64_t xBegin = std::max<int64_t>(x0, 0), xEnd = std::min<int64_t>(x0 + width, width_);
  const int64_t yBegin = std::max<int64_t>(y0, 0), yEnd = std::min<int64_t>(y0 + height, height_);
  if (xBegin >= xEnd || yBegin >= yEnd) return;
  const int64_t n = xEnd - xBegin;
  const uint8_t* cov = coverage + (yBegin - y0) * stride + (xBegin - x0);
  uint8_t* p = data_.data() + (yBegin * width_ + xBegin) * 4;
  const bool bytes = colour.A == 0xFFFF && colour.R % 257 == 0 && colour.G % 257 == 0 &&
                     colour.B % 257 == 0;
  if (bytes) {
    const opaqueTerms& t = termsFor(colour);
    for (int64_t y = yBegin; y < yEnd; ++y, cov += stride, p += width_ * 4) {
      blendTermsRow(p, cov, n, width_ - xBegin, t);
    }
    return;
  }
  for (int64_t y = yBegin; y < yEnd; ++y, cov += stride, p += width_ * 4) {
    for (int64_t i = 0; i < n; ++i) {
      if (cov[i] != 0) blendPixel(p + i * 4, cov[i], colour);
    }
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
