#include "kiv/pixmap.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/panic.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv {
namespace {

using detail::UnitByte;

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
  knowClear();
}

void Pixmap::knowClear() {
  // Rows whose pixels int32 cannot count are never tracked, nor rows so narrow that the
  // record (16 bytes a row) would add more than an eighth to their bytes.
  anyOwed_ = false;
  if (width_ > std::numeric_limits<int32_t>::max() || width_ < 32) return;
  try {
    writtenRows_.assign(static_cast<size_t>(height_), written{});
    clearKnown_ = true;
    anyWritten_ = false;
    wholeRows_ = 0;
  } catch (const std::bad_alloc&) {
    clearKnown_ = false;
  }
}

void Pixmap::zeroRun(uint8_t* p, int32_t n) {
  // The wide fill of pixel words: memset turns to string stores from 2 KiB, which on some
  // processors take twice as long for runs of a few KiB (a row of a shape).
  static_assert(sizeof(wchar_t) == 4);
  std::wmemset(reinterpret_cast<wchar_t*>(p), 0, static_cast<size_t>(n));
}

void Pixmap::settle(written& w, int32_t b, int32_t e, int64_t y, bool zero) {
  const int32_t from = std::max(b, w.owedBegin), to = std::min(e, w.owedEnd);
  if (from >= to) return;
  if (zero) zeroPixels(y, from, to);
  // What is left either side stays owed; of two parts the shorter is zeroed now, as one
  // interval is all a row keeps.
  int32_t leftEnd = std::min(b, w.owedEnd), rightBegin = std::max(e, w.owedBegin);
  const bool left = w.owedBegin < leftEnd, right = rightBegin < w.owedEnd;
  if (left && right) {
    if (leftEnd - w.owedBegin < w.owedEnd - rightBegin) {
      zeroPixels(y, w.owedBegin, leftEnd);
      w.owedBegin = rightBegin;
    } else {
      zeroPixels(y, rightBegin, w.owedEnd);
      w.owedEnd = leftEnd;
    }
  } else if (left) {
    w.owedEnd = leftEnd;
  } else if (right) {
    w.owedBegin = rightBegin;
  } else {
    w.owedBegin = w.owedEnd = 0;
  }
}

void Pixmap::settleAll() const {
  if (!std::exchange(anyOwed_, false)) return;
  for (size_t y = 0; y < writtenRows_.size(); ++y) {
    written& w = writtenRows_[y];
    if (w.owedBegin < w.owedEnd) zeroPixels(static_cast<int64_t>(y), w.owedBegin, w.owedEnd);
    w.owedBegin = w.owedEnd = 0;
  }
}

void Pixmap::SetPixel(int64_t x, int64_t y, RGBA c) {
  setPremul(x, y, c.R * c.A, c.G * c.A, c.B * c.A, c.A);
}

void Pixmap::setPremul(int64_t x, int64_t y, double r, double g, double b, double a) {
  if (!inside(x, y)) return;
  markWritten(x, x + 1, y);
  uint8_t* p = data_.data() + (x + y * width_) * 4;
  p[0] = UnitByte(r);
  p[1] = UnitByte(g);
  p[2] = UnitByte(b);
  p[3] = UnitByte(a);
}

bool Pixmap::owed(int64_t x, int64_t y) const {
  if (!anyOwed_) return false;
  const written& w = writtenRows_[static_cast<size_t>(y)];
  return x >= w.owedBegin && x < w.owedEnd;
}

RGBA Pixmap::getPremul(int64_t x, int64_t y) const {
  if (!inside(x, y) || owed(x, y)) return {};
  const uint8_t* p = data_.data() + (x + y * width_) * 4;
  return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0};
}

void Pixmap::Clear(RGBA c) {
  const uint8_t px[4] = {UnitByte(c.R * c.A), UnitByte(c.G * c.A), UnitByte(c.B * c.A), UnitByte(c.A)};
  uint8_t* d = data_.data();
  if (px[0] == 0 && px[3] == 0 && px[1] == 0 && px[2] == 0 && clearKnown_) {
    if (!std::exchange(anyWritten_, false)) return;
    wholeRows_ = 0;
    // Nothing is zeroed yet: what was written since the last clear is owed, with what that
    // clear still owes, until it is read or drawn onto.
    for (written& w : writtenRows_) {
      if (w.begin >= w.end) continue;
      if (w.owedBegin < w.owedEnd) {
        w.owedBegin = std::min(w.owedBegin, w.begin);
        w.owedEnd = std::max(w.owedEnd, w.end);
      } else {
        w.owedBegin = w.begin;
        w.owedEnd = w.end;
      }
      w.begin = written{}.begin;
      w.end = written{}.end;
      anyOwed_ = true;
    }
    return;
  }
  // Every byte is rewritten: nothing is owed.
  anyOwed_ = false;
  if (px[0] == px[1] && px[0] == px[2] && px[0] == px[3]) {
    std::memset(d, px[0], data_.size());  // transparent, black or white: one byte repeated
    if (px[0] == 0) {
      knowClear();
    } else {
      forgetClear();
    }
    return;
  }
  forgetClear();
  uint32_t word;
  std::memcpy(&word, px, 4);
  for (size_t i = 0; i < data_.size(); i += 4) std::memcpy(d + i, &word, 4);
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
    for (int k = 0; k < 256; ++k) at[k] = UnitByte(static_cast<double>(257 * k) / 65535);
  }
};

uint8_t storedByte(uint32_t v, uint32_t a16, bool alpha) {
  static const byteTable table;
  if (v % 257 != 0) return static_cast<uint8_t>(v / 257);
  if (alpha || a16 == 0xFFFF) return table.at[v / 257];
  const double a = a16;
  return UnitByte((v / a) * (a / 65535));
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

// The terms of one colour's blend, per coverage.
//
// Any colour: with colour channel S (16 bits, alpha A), pixel byte d and coverage w (mask
// m = 257·w), OverMasked's channel is v = min(floor(S·w / 255) + floor(d·keep / 255), 65535)
// with keep = 65535 − floor(A·w / 255), since 257 / 65535 = 1 / 255. Per coverage the
// colour's part is kept, and keep as 255·kq + kr, so that floor(d·keep / 255) =
// d·kq + floor(d·kr / 255) (d·kq is whole): two 16-bit products and an exact division by
// 255 of d·kr ≤ 255·254. storePixel then stores floor(v / 257) (its table holds k for
// 257·k), or 0 under a result alpha of 0, except where its doubles decide: a colour
// channel at a nonzero multiple of 257 under a translucent result alpha other than the
// channel itself, which is rare enough to take storePixel per pixel.
//
// An opaque colour of whole bytes over an opaque pixel needs less: with colour byte c,
// pixel byte d and coverage a, OverMasked's two floored terms floor(257·c·a / 255) and
// floor(257·d·(255 − a) / 255), stored as a byte, come to exactly
//   floor((c·a − [c·a mod 255 ≠ 0] + d·(255 − a)) / 255)
// and the pixel stays opaque (the tests compare every c, a and d with Set). Per coverage
// the colour's part is kept in four 16-bit lanes (R, G, B, A) and 255 − a in four more, so
// that a pixel costs two 16-bit multiplies and an exact division by 255.
struct colourTerms {
  image::Color16 colour;
  bool opaqueBytes = false;  // an opaque colour of whole bytes: opaque is filled
  // With SSE2: the colour's part, kq and kr, and the bytes over a transparent pixel (the
  // colour's part stored).
  alignas(16) uint16_t general[256][3][4];
  uint8_t overClear[256][4];
  alignas(16) uint16_t opaque[256][8];
};

#if defined(__SSE2__)
// x / 255 in each 16-bit lane: a multiply-high and a shift, exact for every 16-bit x.
inline __m128i div255x8(__m128i x) {
  return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<int16_t>(0x8081))), 7);
}

// The bytes storePixel stores for two pixels' channels v, in 16-bit lanes; doubles gets
// the lanes whose byte storePixel's doubles decide instead.
inline __m128i storedTwo(__m128i v, __m128i& doubles) {
  const __m128i zero = _mm_setzero_si128();
  // floor(v / 257): 0xFF01 / 2^24 exceeds 1 / 257 by too little to reach the next whole.
  const __m128i k =
      _mm_srli_epi16(_mm_mulhi_epu16(v, _mm_set1_epi16(static_cast<int16_t>(0xFF01))), 8);
  const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF);
  const __m128i transparent = _mm_cmpeq_epi16(a, zero);
  const __m128i multiple = _mm_cmpeq_epi16(_mm_mullo_epi16(k, _mm_set1_epi16(257)), v);
  const __m128i integral =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, zero), _mm_cmpeq_epi16(v, a)),
                   _mm_or_si128(transparent, _mm_cmpeq_epi16(a, _mm_set1_epi16(-1))));
  const __m128i colourLanes = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
  doubles = _mm_andnot_si128(integral, _mm_and_si128(multiple, colourLanes));
  return _mm_andnot_si128(transparent, k);
}

// The general terms and the bytes over a transparent pixel, two coverages at a time (w in
// lanes 0–3, w + 1 in lanes 4–7): floor(S·w / 255) is stepped as a quotient and a
// remainder of 255, so that nothing divides.
void fillGeneral(colourTerms& t) {
  const image::Color16 c = t.colour;
  const auto lanes = [](uint32_t r, uint32_t g, uint32_t b, uint32_t a, uint32_t r1, uint32_t g1,
                        uint32_t b1, uint32_t a1) {
    return _mm_set_epi16(static_cast<int16_t>(a1), static_cast<int16_t>(b1),
                         static_cast<int16_t>(g1), static_cast<int16_t>(r1),
                         static_cast<int16_t>(a), static_cast<int16_t>(b), static_cast<int16_t>(g),
                         static_cast<int16_t>(r));
  };
  const uint32_t R = c.R, G = c.G, B = c.B, A = c.A;
  __m128i q = lanes(0, 0, 0, 0, R / 255, G / 255, B / 255, A / 255);
  __m128i r = lanes(0, 0, 0, 0, R % 255, G % 255, B % 255, A % 255);
  const __m128i stepQ = lanes(2 * R / 255, 2 * G / 255, 2 * B / 255, 2 * A / 255, 2 * R / 255,
                              2 * G / 255, 2 * B / 255, 2 * A / 255);
  const __m128i stepR = lanes(2 * R % 255, 2 * G % 255, 2 * B % 255, 2 * A % 255, 2 * R % 255,
                              2 * G % 255, 2 * B % 255, 2 * A % 255);
  const __m128i n255 = _mm_set1_epi16(255), n254 = _mm_set1_epi16(254);
  const auto store = [](uint16_t* at, __m128i x) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), x);
  };
  for (int w = 0; w < 256; w += 2) {
    const __m128i keep =
        _mm_sub_epi16(_mm_set1_epi16(-1), _mm_shufflehi_epi16(_mm_shufflelo_epi16(q, 0xFF), 0xFF));
    const __m128i kq = div255x8(keep);
    const __m128i kr = _mm_sub_epi16(keep, _mm_mullo_epi16(kq, n255));
    store(t.general[w][0], q);
    store(t.general[w][1], kq);
    store(t.general[w][2], kr);
    store(t.general[w + 1][0], _mm_unpackhi_epi64(q, q));
    store(t.general[w + 1][1], _mm_unpackhi_epi64(kq, kq));
    store(t.general[w + 1][2], _mm_unpackhi_epi64(kr, kr));
    __m128i doubles;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(t.overClear[w]),
                     _mm_packus_epi16(storedTwo(q, doubles), _mm_setzero_si128()));
    if (_mm_movemask_epi8(doubles) != 0) {
      for (const int e : {w, w + 1}) {
        const uint16_t* v = t.general[e][0];
        storePixel(t.overClear[e], {v[0], v[1], v[2], v[3]});
      }
    }
    q = _mm_add_epi16(q, stepQ);
    r = _mm_add_epi16(r, stepR);
    const __m128i carry = _mm_cmpgt_epi16(r, n254);  // r < 510: one carry at most
    q = _mm_sub_epi16(q, carry);
    r = _mm_sub_epi16(r, _mm_and_si128(carry, n255));
  }
}

// The opaque terms, two coverages at a time; x mod 255 is x − 255·floor(x / 255).
void fillOpaque(colourTerms& t) {
  const int16_t r = static_cast<int16_t>(t.colour.R / 257),
                g = static_cast<int16_t>(t.colour.G / 257),
                b = static_cast<int16_t>(t.colour.B / 257);
  const __m128i bytes = _mm_set_epi16(255, b, g, r, 255, b, g, r);
  const __m128i n255 = _mm_set1_epi16(255), ones = _mm_set1_epi16(-1);
  for (int a = 0; a < 256; a += 2) {
    const int16_t a0 = static_cast<int16_t>(a), a1 = static_cast<int16_t>(a + 1);
    const __m128i x = _mm_mullo_epi16(bytes, _mm_set_epi16(a1, a1, a1, a1, a0, a0, a0, a0));
    const __m128i rest = _mm_sub_epi16(x, _mm_mullo_epi16(div255x8(x), n255));
    const __m128i part =
        _mm_add_epi16(x, _mm_xor_si128(_mm_cmpeq_epi16(rest, _mm_setzero_si128()), ones));
    const __m128i keep = _mm_sub_epi16(n255, _mm_set_epi16(a1, a1, a1, a1, a0, a0, a0, a0));
    _mm_store_si128(reinterpret_cast<__m128i*>(t.opaque[a]), _mm_unpacklo_epi64(part, keep));
    _mm_store_si128(reinterpret_cast<__m128i*>(t.opaque[a + 1]), _mm_unpackhi_epi64(part, keep));
  }
}
#endif

void fillTerms(colourTerms& t, image::Color16 colour) {
  t.colour = colour;
  t.opaqueBytes = colour.A == 0xFFFF && colour.R % 257 == 0 && colour.G % 257 == 0 &&
                  colour.B % 257 == 0;
#if defined(__SSE2__)
  fillGeneral(t);
  if (t.opaqueBytes) fillOpaque(t);
#else
  // Only the opaque terms: without SSE2 every other pixel takes the per-pixel blend.
  if (!t.opaqueBytes) return;
  const uint32_t bytes[4] = {colour.R / 257u, colour.G / 257u, colour.B / 257u, 255};
  for (uint32_t a = 0; a < 256; ++a) {
    for (int ch = 0; ch < 4; ++ch) {
      const uint32_t x = bytes[ch] * a;
      t.opaque[a][ch] = static_cast<uint16_t>(x - (x % 255 != 0 ? 1 : 0));
      t.opaque[a][ch + 4] = static_cast<uint16_t>(255 - a);
    }
  }
#endif
}

// The terms of a colour, from a small per-thread set of the colours last drawn (text
// alternates between a few).
struct keptTerms {
  static constexpr int kKept = 4;
  colourTerms terms[kKept];
  uint64_t keys[kKept] = {};  // each kept colour's channels in one word, for the lookup
  bool filled[kKept] = {};
  int next = 0;
};
// The colour asked for last and its terms, checked before the set: a run of glyphs asks
// for the same colour again and again.
thread_local uint64_t lastTermsKey = 0;
thread_local const colourTerms* lastTerms = nullptr;

[[gnu::noinline]] const colourTerms& keptTermsFor(image::Color16 colour, uint64_t key) {
  thread_local std::unique_ptr<keptTerms> set;
  if (!set) set = std::make_unique<keptTerms>();
  int found = -1;
  for (int i = 0; i < keptTerms::kKept; ++i) {
    if (set->filled[i] && set->keys[i] == key) found = i;
  }
  if (found < 0) {
    found = set->next;
    set->next = (found + 1) % keptTerms::kKept;
    fillTerms(set->terms[found], colour);
    set->keys[found] = key;
    set->filled[found] = true;
  }
  lastTermsKey = key;
  lastTerms = &set->terms[found];
  return *lastTerms;
}

inline const colourTerms& termsFor(image::Color16 colour) {
  uint64_t key;
  static_assert(sizeof key == sizeof colour);
  std::memcpy(&key, &colour, sizeof key);
  if (lastTerms != nullptr && lastTermsKey == key) return *lastTerms;
  return keptTermsFor(colour, key);
}

// x / 255 for x ≤ 65535.
inline uint32_t div255(uint32_t x) { return (x * 0x8081u) >> 23; }

// One pixel through coverage cov.
inline void blendTermsPixel(uint8_t* q, uint32_t cov, const colourTerms& t) {
  if (t.opaqueBytes && q[3] == 255) {
    const uint16_t* e = t.opaque[cov];
    const uint32_t keep = e[4];
    q[0] = static_cast<uint8_t>(div255(e[0] + q[0] * keep));
    q[1] = static_cast<uint8_t>(div255(e[1] + q[1] * keep));
    q[2] = static_cast<uint8_t>(div255(e[2] + q[2] * keep));
  } else if (cov != 0) {
    blendPixel(q, cov, t.colour);
  }
}

#if defined(__SSE2__)
// Four opaque pixels at q of an opaque colour of whole bytes through four coverage bytes.
inline void blendOpaqueFour(uint8_t* q, __m128i px, const uint8_t* cov, const colourTerms& t) {
  const auto entry = [&](int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t.opaque[cov[k]]));
  };
  const __m128i e0 = entry(0), e1 = entry(1), e2 = entry(2), e3 = entry(3);
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_add_epi16(
      _mm_unpacklo_epi64(e0, e1),
      _mm_mullo_epi16(_mm_unpacklo_epi8(px, zero), _mm_unpackhi_epi64(e0, e1)));
  const __m128i hi = _mm_add_epi16(
      _mm_unpacklo_epi64(e2, e3),
      _mm_mullo_epi16(_mm_unpackhi_epi8(px, zero), _mm_unpackhi_epi64(e2, e3)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                   _mm_packus_epi16(div255x8(lo), div255x8(hi)));
}

// OverMasked's channels v of two pixels, their bytes d in 16-bit lanes, through coverages
// w0 and w1.
inline __m128i blendedTwo(__m128i d, const colourTerms& t, uint8_t w0, uint8_t w1) {
  const auto part = [&](int i) {
    return _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.general[w0][i])),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.general[w1][i])));
  };
  const __m128i kept = _mm_add_epi16(_mm_mullo_epi16(d, part(1)),
                                     div255x8(_mm_mullo_epi16(d, part(2))));
  return _mm_adds_epu16(part(0), kept);  // saturates at 65535 as OverMasked clamps
}

// Four pixels of any colour at q, px their bytes, through four coverage bytes.
inline void blendGeneralFour(uint8_t* q, __m128i px, const uint8_t* cov, const colourTerms& t) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i vlo = blendedTwo(_mm_unpacklo_epi8(px, zero), t, cov[0], cov[1]);
  const __m128i vhi = blendedTwo(_mm_unpackhi_epi8(px, zero), t, cov[2], cov[3]);
  __m128i dlo, dhi;
  const __m128i out = _mm_packus_epi16(storedTwo(vlo, dlo), storedTwo(vhi, dhi));
  // Coverage 0 leaves its pixel's bytes as they are.
  uint32_t four;
  std::memcpy(&four, cov, 4);
  __m128i w = _mm_cvtsi32_si128(static_cast<int>(four));
  w = _mm_unpacklo_epi8(w, w);
  const __m128i empty = _mm_cmpeq_epi8(_mm_unpacklo_epi16(w, w), zero);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                   _mm_or_si128(_mm_and_si128(empty, px), _mm_andnot_si128(empty, out)));
  const int doubles = _mm_movemask_epi8(_mm_andnot_si128(empty, _mm_packs_epi16(dlo, dhi)));
  if (doubles == 0) return;
  alignas(16) uint16_t v[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(v), vlo);
  _mm_store_si128(reinterpret_cast<__m128i*>(v + 8), vhi);
  for (int k = 0; k < 4; ++k) {
    if (((doubles >> (4 * k)) & 0xF) != 0) {
      storePixel(q + 4 * k, {v[4 * k], v[4 * k + 1], v[4 * k + 2], v[4 * k + 3]});
    }
  }
}

// Four pixels at q through four coverage bytes, in 16-bit lanes: opaque pixels under an
// opaque colour of whole bytes by its own terms, any others by the general ones.
inline void blendTermsFour(uint8_t* q, const uint8_t* cov, const colourTerms& t) {
  const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(px, _mm_setzero_si128())) == 0xFFFF) {
    // Transparent pixels: the stored colour part (coverage 0 stores their zeroes again).
    for (int k = 0; k < 4; ++k) std::memcpy(q + 4 * k, t.overClear[cov[k]], 4);
    return;
  }
  if (t.opaqueBytes &&
      (_mm_movemask_epi8(_mm_cmpeq_epi8(px, _mm_set1_epi8(-1))) & 0x8888) == 0x8888) {
    blendOpaqueFour(q, px, cov, t);
  } else {
    blendGeneralFour(q, px, cov, t);
  }
}
#endif

// How each row of n pixels of a block is blended, four at a time, worked out once per
// block. Coverage 0 leaves a pixel's bytes as they are, so where the row has the room a
// last group of fewer than four is blended as four with the missing coverage 0: the
// pixels past the block are rewritten with their own bytes. (Storing only the block's
// pixels measured slower: the partial stores' branches.)
struct rowShape {
  int64_t n = 0;            // pixels a row
  int64_t whole = 0;        // of them in whole groups of four
  bool restAsFour = false;  // the last 1 to 3 as a group of four
  uint32_t restMask = 0;    // their coverage bytes' lanes in a little-endian word
};

// room ≥ n pixels of each row are there from its first.
rowShape shapeOf(int64_t n, int64_t room) {
  rowShape s;
  s.n = n;
#if defined(__SSE2__)
  s.whole = n & ~int64_t{3};
  s.restAsFour = s.whole < n && s.whole + 4 <= room;
  s.restMask = (uint32_t{1} << (8 * (n - s.whole))) - 1;
#else
  (void)room;
#endif
  return s;
}

// One row at p through cov, shaped by s; the coverage bytes up to covEnd (at least n from
// cov) may be read. Inlined into the loop over rows: a block of a few pixels a row spends
// as much on a call per row as on its blends.
[[gnu::always_inline]] inline void blendTermsRow(uint8_t* p, const uint8_t* cov, const rowShape& s,
                                                 const uint8_t* covEnd, const colourTerms& t) {
  int64_t i = 0;
#if defined(__SSE2__)
  for (; i < s.whole; i += 4) {
    uint32_t four;
    std::memcpy(&four, cov + i, 4);
    if (four != 0) blendTermsFour(p + i * 4, cov + i, t);
  }
  if (s.restAsFour) {
    // The 1 to 3 bytes as one word where four can be read (the next row's bytes masked
    // off), else gathered by hand: a copy of a run this short is a library call.
    uint32_t four = 0;
    if (covEnd - (cov + i) >= 4) {
      std::memcpy(&four, cov + i, 4);
      four &= s.restMask;  // little-endian, as every SSE2 machine is
    } else {
      for (int64_t k = 0; i + k < s.n; ++k) four |= uint32_t{cov[i + k]} << (8 * k);
    }
    if (four == 0) return;
    uint8_t last[4];
    std::memcpy(last, &four, 4);
    blendTermsFour(p + i * 4, last, t);
    return;
  }
#else
  (void)covEnd;
#endif
  for (; i < s.n; ++i) blendTermsPixel(p + i * 4, cov[i], t);
}

}  // namespace

void Pixmap::BlendCoverageRow(int64_t x0, int64_t y, std::span<const uint8_t> coverage,
                              image::Color16 colour) {
  blendCoverage(x0, y, static_cast<int64_t>(coverage.size()), 1, coverage.data(), 0,
                coverage.data() + coverage.size(), colour);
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
  blendCoverage(x0, y0, width, height, coverage.data(), stride, coverage.data() + coverage.size(),
                colour);
}

void Pixmap::blendCoverage(int64_t x0, int64_t y0, int64_t width, int64_t height,
                           const uint8_t* coverage, int64_t stride, const uint8_t* coverageEnd,
                           image::Color16 colour) {
  const int64_t xBegin = std::max<int64_t>(x0, 0), xEnd = std::min<int64_t>(x0 + width, width_);
  const int64_t yBegin = std::max<int64_t>(y0, 0), yEnd = std::min<int64_t>(y0 + height, height_);
  if (xBegin >= xEnd || yBegin >= yEnd) return;
  const int64_t n = xEnd - xBegin;
  const uint8_t* cov = coverage + (yBegin - y0) * stride + (xBegin - x0);
  uint8_t* p = data_.data() + (yBegin * width_ + xBegin) * 4;
  for (int64_t y = yBegin; y < yEnd; ++y) markWritten(xBegin, xEnd, y);
  const colourTerms& t = termsFor(colour);
  const rowShape shape = shapeOf(n, width_ - xBegin);
  for (int64_t y = yBegin; y < yEnd; ++y, cov += stride, p += width_ * 4) {
    blendTermsRow(p, cov, shape, coverageEnd, t);
  }
}

image::Color16 Pixmap::At(int64_t x, int64_t y) const {
  if (!inside(x, y) || owed(x, y)) return {};
  const uint8_t* p = data_.data() + (x + y * width_) * 4;
  return image::Color16::FromRGBA8(p[0], p[1], p[2], p[3]);
}

Mask::Mask(int64_t width, int64_t height)
    : width_(width), height_(height), data_(CheckedArea(width, height, 1, "mask")) {}

}  // namespace kiv
