#include "kiv/software_renderer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <unistd.h>

#include "base/numeric.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KIV_WIDE_STORES 1
#endif

namespace kiv {
namespace {

// Curve flattening for dashing halves at most this deep: finite curves meet the
// tolerance long before; curves that never can still end.
constexpr int kMaxDashFlattenDepth = 16;
// Dashes are measured along this flattening and cut from the curve itself, so that their
// ends lie where Cairo's do to a fraction of a pixel.
constexpr double kDashFlattenTolerance = 0.1;

bool finite(const kiv::Point& p) { return std::isfinite(p.X) && std::isfinite(p.Y); }

// The float32 nearest to v; beyond the float range it becomes infinite (which the edge
// builder drops) instead of being an undefined conversion.
float toFloat32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

bool elementFinite(const PathElement& e) {
  return std::visit(
      [](const auto& el) {
        using T = std::decay_t<decltype(el)>;
        if constexpr (std::is_same_v<T, kiv::MoveTo> || std::is_same_v<T, kiv::LineTo>) {
          return finite(el.Point);
        } else if constexpr (std::is_same_v<T, kiv::QuadTo>) {
          return finite(el.Control) && finite(el.Point);
        } else if constexpr (std::is_same_v<T, kiv::CubicTo>) {
          return finite(el.Control1) && finite(el.Control2) && finite(el.Point);
        } else {
          return true;
        }
      },
      e);
}

using detail::kByteToUnit;
using detail::UnitByte;

// Source-over of colour c (straight alpha) at coverage 0..255 onto one pixel, in double.
void blendPixel(Pixmap& pm, int64_t x, int64_t y, const RGBA& c, int coverage) {
  if (x < 0 || y < 0 || x >= pm.Width() || y >= pm.Height()) return;
  pm.markWritten(x, x + 1, y);
  uint8_t* d = pm.pixels() + (x + y * pm.Width()) * 4;
  if (coverage == 255 && c.A == 1) {
    // Opaque full coverage overwrites without reading the destination.
    d[0] = UnitByte(c.R * c.A);
    d[1] = UnitByte(c.G * c.A);
    d[2] = UnitByte(c.B * c.A);
    d[3] = UnitByte(c.A);
    return;
  }
  const double a = c.A * coverage / 255;
  const double i = 1 - a;
  d[0] = UnitByte(c.R * a + kByteToUnit[d[0]] * i);
  d[1] = UnitByte(c.G * a + kByteToUnit[d[1]] * i);
  d[2] = UnitByte(c.B * a + kByteToUnit[d[2]] * i);
  d[3] = UnitByte(a + kByteToUnit[d[3]] * i);
}

// blendFixed's format (detail::kFixedShift): sums stay below 2^32, as 255·x·2^23 and
// d·i·2^23 are each at most 255·2^23.
using detail::kFixedFraction;
using detail::kFixedShift;
using detail::kFixedWindow;

}  // namespace

namespace detail {

// A solid colour's blend set-up, kept while the colour stays the same. Its products with
// a coverage in 9.23 fixed point come from integer steps per coverage unit, so a span
// makes them with a few integer operations; see spanBlend.
class spanBlendCache {
 public:
  // Starts over unless c is the colour already cached (bit for bit).
  void SetColor(const RGBA& c) {
    if (std::memcmp(&c, &color, sizeof(RGBA)) == 0 && hasColor) return;
    color = c;
    hasColor = true;
    fullKnown = false;
    // A new stamp empties the memo; at the stamps' end it is cleared for real.
    if (++memoStamp == uint32_t{1} << 24) {
      memo.fill({});
      overClearStamp.fill(0);
#if defined(__SSE2__)
      if (rowLanes) {
        for (RowLanes& l : *rowLanes) l.stamp = 0;
      }
#endif
      memoStamp = 1;
    }
    opaque[0] = UnitByte(c.R * c.A);
    opaque[1] = UnitByte(c.G * c.A);
    opaque[2] = UnitByte(c.B * c.A);
    opaque[3] = UnitByte(c.A);
    // With every channel in 0..1, so is every product below; NaN fails the test.
    const auto unit = [](double v) { return v >= 0 && v <= 1; };
    fixedOK = unit(c.R) && unit(c.G) && unit(c.B) && unit(c.A);
    if (!fixedOK) return;
    // Rounded to nearest: the values are not negative.
    const auto step = [](double v) { return static_cast<uint64_t>(v * 0x1p39 + 0.5); };
    premulStep[0] = step(c.R * c.A);
    premulStep[1] = step(c.G * c.A);
    premulStep[2] = step(c.B * c.A);
    premulStep[3] = step(c.A);
    alphaStep = step(c.A / 255);
    const auto bytes = [&](double v) {
      const auto on = [v](double channel, int shift) {
        return channel == v ? uint32_t{0xFF} << shift : 0;
      };
      return on(c.R, 0) | on(c.G, 8) | on(c.B, 16) | (v == 1 ? uint32_t{0xFF} << 24 : 0);
    };
    onesBytes = bytes(1);
    zerosBytes = bytes(0);
  }
  // The byte blendPixel gives channel c (3 for alpha) over byte d at full coverage, from
  // the colour's own table, which is worked out a byte at a time as the bytes are met:
  // on a flat area, or one of few values, the double formula runs once per value instead
  // of once per pixel.
  uint8_t FullCoverageByte(int c, uint8_t d) {
    if (!fullKnown) {
      std::memset(full, 0xFF, sizeof full);
      const double a = color.A * 255 / 255;
      fullI = 1 - a;
      fullX[0] = color.R * a;
      fullX[1] = color.G * a;
      fullX[2] = color.B * a;
      fullX[3] = a;
      fullKnown = true;
    }
    int16_t& v = full[c][d];
    if (v < 0) v = UnitByte(fullX[c] + kByteToUnit[d] * fullI);
    return static_cast<uint8_t>(v);
  }
  // The result of one pixel's bytes at one coverage, as a short run (an edge's pixels)
  // gives them: along the edges of a shape over a flat area the same few pixels recur at
  // each coverage, and are looked up here instead of blended again.
  struct MemoEntry {
    uint32_t in = 0, out = 0;
    uint32_t tag = 0;  // memoStamp · 256 + coverage; 0: empty
  };
  MemoEntry& Memo(uint32_t in, int coverage) {
    const uint32_t h = (in ^ (static_cast<uint32_t>(coverage) << 24)) * 0x9E3779B1u;
    return memo[h >> (32 - kMemoBits)];
  }
  uint32_t MemoTag(int coverage) const { return memoStamp * 256 + static_cast<uint32_t>(coverage); }
  // The pixel a blend at this coverage gives over a clear one, kept per coverage while the
  // colour stays; blend works it out.
  template <class Blend>
  uint32_t OverClear(int coverage, Blend blend) {
    const auto k = static_cast<size_t>(coverage);
    if (overClearStamp[k] != memoStamp) {
      overClear[k] = blend();
      overClearStamp[k] = memoStamp;
    }
    return overClear[k];
  }
#if defined(__SSE2__)
  // A coverage's products as a small rectangle's rows take them, in SSE lanes (see
  // rowLanes), worked out when first asked for while the colour stays.
  struct RowLanes {
    __m128i fixedWindow;  // fixed plus a window per channel
    __m128i words;  // fixedI's low half twice, its high half twice, the own and recalled outs
    __m128i known;  // all ones in lane 0 where the own out is known, in lane 1 where the
                    // recalled out is; the recalled pixel in lane 2
    uint32_t stamp = 0;  // valid while memoStamp
  };
  // Coverage's entry, or null where it is still to be worked out.
  RowLanes* KnownRowLanes(int coverage) {
    if (!rowLanes) [[unlikely]] rowLanes = std::make_unique<std::array<RowLanes, 256>>();
    RowLanes& l = (*rowLanes)[static_cast<size_t>(coverage)];
    return l.stamp == memoStamp ? &l : nullptr;
  }
  RowLanes& NewRowLanes(int coverage) {
    RowLanes& l = (*rowLanes)[static_cast<size_t>(coverage)];
    l.stamp = memoStamp;
    return l;
  }
#endif
  RGBA color;
  uint8_t opaque[4] = {};  // the colour at full coverage, when its alpha is 1
  // Whether long opaque runs take streaming stores (see storeRun); set for one fill by
  // streamedRuns, which fences them at its end.
  bool streamRuns = false;
  bool fixedOK = false;    // whether the channels are in 0..1, so the steps below are set
  // 2^39·(channel·A) per channel and 2^39·A/255, rounded: at coverage k, 2^23·255·x and
  // 2^23·a are k·premulStep/2^16 and k·alphaStep/2^16.
  uint64_t premulStep[4] = {};
  uint64_t alphaStep = 0;
  // 0xFF in a pixel's bytes (R, G, B, A from the lowest) whose channel is 1 (alpha always,
  // as its product is a itself) or 0: there a byte of 255, or of 0, blends to itself.
  uint32_t onesBytes = 0, zerosBytes = 0;

 private:
  bool hasColor = false;
  // FullCoverageByte's table (-1: not yet worked out) and blendPixel's products at full
  // coverage; fullKnown is false until the colour's first use of them.
  bool fullKnown = false;
  int16_t full[4][256];
  double fullX[4] = {}, fullI = 0;
  static constexpr int kMemoBits = 9;
  std::array<MemoEntry, size_t{1} << kMemoBits> memo{};
  uint32_t memoStamp = 0;  // below 2^24, so that tags do not wrap
  // OverClear's pixels, each valid while its stamp is memoStamp (which starts at 1).
  std::array<uint32_t, 256> overClear{};
  std::array<uint32_t, 256> overClearStamp{};
#if defined(__SSE2__)
  // KnownRowLanes's entries, made at its first call.
  std::unique_ptr<std::array<RowLanes, 256>> rowLanes;
#endif
};

}  // namespace detail

namespace {

using detail::spanBlendCache;

// blendPixel's products for the cache's colour at one coverage below full: x = channel·a
// (a itself for alpha) and i = 1 - a with a = A·coverage/255, in double as blendPixel
// makes them, and in 9.23 fixed point as fixed = 2^23·255·x and fixedI = 2^23·i. The
// fixed ones come from the colour's steps, each within 0.51 units (of 2^-23) of the
// double product it stands for; the doubles are made only when a byte needs them.
struct spanBlend {
  [[gnu::always_inline]] spanBlend(spanBlendCache& cache, int coverage)
      : cache(cache), coverage(coverage) {
    if (!cache.fixedOK) return;
    const auto k = static_cast<uint64_t>(coverage);
    constexpr uint64_t kHalf = uint64_t{1} << 15;
    for (int c = 0; c < 4; ++c) {
      fixed[c] = static_cast<uint32_t>((k * cache.premulStep[c] + kHalf) >> 16);
    }
    const auto a = static_cast<uint32_t>((k * cache.alphaStep + kHalf) >> 16);  // at most 2^23
    fixedI = (uint32_t{1} << kFixedShift) - a;
  }
  // The double products.
  void make() {
    if (made) return;
    made = true;
    const RGBA& c = cache.color;
    const double a = c.A * coverage / 255;
    i = 1 - a;
    x[0] = c.R * a;
    x[1] = c.G * a;
    x[2] = c.B * a;
    x[3] = a;
  }
  spanBlendCache& cache;
  int coverage;
  uint32_t fixed[4] = {}, fixedI = 0;
  bool made = false;
  double x[4] = {}, i = 0;
};

// Whether v lies within kFixedWindow units of a whole byte value.
inline bool nearWhole(uint32_t v) {
  return ((v + kFixedWindow) & kFixedFraction) < 2 * kFixedWindow;
}

// trunc(255·x + d·i) for the byte d of channel c, as UnitByte(x + d/255·i) gives it in
// double precision. The fixed-point sum fixed + d·fixedI is within 0.51 + 255·0.51 units
// of the exact value and the double one within 2^-19, so both truncate alike unless the
// sum lies within kFixedWindow units of a whole number; only there is the double formula
// evaluated. Always inlined: called per byte, it is most of a blend's cost.
uint8_t blendNearWhole(spanBlend& e, int c, uint8_t d);

[[gnu::always_inline]] inline uint8_t blendFixed(spanBlend& e, int c, uint8_t d) {
  const uint32_t v = e.fixed[c] + d * e.fixedI;
  if (nearWhole(v)) [[unlikely]] {
    // As fixedLanes finds: a channel of 1 (or alpha) over 255 and of 0 over 0 give
    // themselves, as an opaque target's alpha byte always does.
    const unsigned shift = 8 * static_cast<unsigned>(c);
    if (d == 255 && ((e.cache.onesBytes >> shift) & 1) != 0) return 255;
    if (d == 0 && ((e.cache.zerosBytes >> shift) & 1) != 0) return 0;
    return blendNearWhole(e, c, d);
  }
  return static_cast<uint8_t>(std::min<uint32_t>(v >> kFixedShift, 255));
}

// blendFixed's byte where its fixed-point sum lies near a whole number: by the double
// formula.
[[gnu::noinline]] uint8_t blendNearWhole(spanBlend& e, int c, uint8_t d) {
  if (e.coverage == 255) return e.cache.FullCoverageByte(c, d);
  e.make();
  return UnitByte(e.x[c] + kByteToUnit[d] * e.i);
}

// blendFixed on the four bytes of one pixel, built in registers and stored once.
inline void blendFixedPixel(uint8_t* d, spanBlend& e) {
  const uint8_t px[4] = {blendFixed(e, 0, d[0]), blendFixed(e, 1, d[1]),
                         blendFixed(e, 2, d[2]), blendFixed(e, 3, d[3])};
  std::memcpy(d, px, 4);
}

#if defined(__SSE2__)
// A spanBlend's fixed-point products in SSE lanes: fixed (plus kFixedWindow) once per
// pixel, and fixedI split at bit 16 into 16-bit lanes (its high half is at most 128).
//
// Two whole results need no double formula although they are whole: a channel of 1 (and
// alpha, whose x is a itself) over a byte 255 gives UnitByte(a + (1 - a)), and a + fl(1 - a)
// rounds to exactly 1, so 255; a channel of 0 over a byte 0 gives UnitByte(0), so 0. The
// fixed sums give the same bytes there (within the window of 255 · 2^23, or exactly 0).
// On an opaque target every alpha byte is 255, so without this every pixel took the
// double formula.
struct fixedLanes {
  explicit fixedLanes(const spanBlend& e)
      : fixedWindow(_mm_add_epi32(
            _mm_set_epi32(static_cast<int32_t>(e.fixed[3]), static_cast<int32_t>(e.fixed[2]),
                          static_cast<int32_t>(e.fixed[1]), static_cast<int32_t>(e.fixed[0])),
            _mm_set1_epi32(static_cast<int32_t>(kFixedWindow)))),
        low(_mm_set1_epi16(static_cast<int16_t>(e.fixedI & 0xFFFF))),
        high(_mm_set1_epi16(static_cast<int16_t>(e.fixedI >> 16))),
        ones(e.cache.onesBytes),
        zeros(e.cache.zerosBytes) {}
  __m128i fixedWindow, low, high;  // fixed + kFixedWindow
  uint32_t ones, zeros;            // a pixel's spanBlendCache::onesBytes and zerosBytes
};

// blendFixed on the first n (1 to 4) of the four pixels in px (pixel k in bytes 4k to
// 4k + 3) at once, into out, from detail::fixedSums. False when a byte of those pixels lies
// near a whole number and needs the double formula.
[[gnu::always_inline]] inline bool blendFixedLanes(__m128i px, int n, const fixedLanes& f,
                                                    __m128i& out) {
  const __m128i zero = _mm_setzero_si128();
  __m128i w[4];  // fixed + d·fixedI + kFixedWindow per byte
  detail::fixedSums(px, {f.low, f.low}, {f.high, f.high},
                    {f.fixedWindow, f.fixedWindow, f.fixedWindow, f.fixedWindow}, w);
  const int near = _mm_movemask_epi8(detail::nearWholeBytes(w));
  const int wanted = (1 << (4 * n)) - 1;
  if ((near & wanted) != 0) {
    const int exact = _mm_movemask_epi8(
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(px, _mm_set1_epi8(-1)),
                                   _mm_set1_epi32(static_cast<int32_t>(f.ones))),
                     _mm_and_si128(_mm_cmpeq_epi8(px, zero),
                                   _mm_set1_epi32(static_cast<int32_t>(f.zeros)))));
    if ((near & ~exact & wanted) != 0) return false;
  }
  out = detail::fixedSumBytes(w);  // as blendFixed's min saturates
  return true;
}

// blendFixedLanes over the n (1 to 3) pixels at d, read and written without touching the
// bytes after them; pixel by pixel where a byte needs the double formula.
[[gnu::always_inline]] inline void blendFixedTail(uint8_t* d, int n, const fixedLanes& f,
                                                  spanBlend& e) {
  uint32_t last;
  std::memcpy(&last, d + 4 * (n - 1), 4);
  __m128i px = _mm_cvtsi32_si128(static_cast<int>(last));
  if (n >= 2) {
    const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d));
    px = n == 2 ? pair : _mm_unpacklo_epi64(pair, px);
  }
  __m128i out;
  if (!blendFixedLanes(px, n, f, out)) {
    for (int k = 0; k < n; ++k) blendFixedPixel(d + 4 * k, e);
    return;
  }
  if (n >= 2) _mm_storel_epi64(reinterpret_cast<__m128i*>(d), out);
  if (n != 2) {
    const auto v = static_cast<uint32_t>(_mm_cvtsi128_si32(n == 1 ? out : _mm_srli_si128(out, 8)));
    std::memcpy(d + 4 * (n - 1), &v, 4);
  }
}
#endif

void blendRun(uint8_t* d, uint8_t* stop, spanBlendCache& cache, int coverage);

// Stores one pixel word over the pixels from d to stop, reading nothing. Ordinary stores
// first read each cache line for ownership, which the hardware prefetcher hides while
// runs follow one another in memory (whole rows); a run that starts away from where the
// last one ended, as the rows of a shape's interior do, waits for those reads, and on a
// target larger than the caches took twice as long per pixel as whole rows. With
// `stream`, a long run writes its whole lines with streaming stores, which read nothing
// and leave the lines out of the cache; the caller fences them (streamedRuns).
#if defined(KIV_WIDE_STORES)
// Stores of eight pixels from a 32-byte boundary at d while 128 bytes remain, where the
// processor has them: a long run's stores are the fill's whole cost, and on a target in
// the cache they took a third less time than stores of four pixels. Returns where it
// stopped: a pointer passed by reference is reloaded after each store (which may alias
// it), and the reloads stalled every 4 KiB where the addresses share their low bits.
__attribute__((target("avx2"))) uint8_t* storeWide(uint8_t* d, uint8_t* const stop,
                                                   uint32_t word) {
  const __m256i eight = _mm256_set1_epi32(static_cast<int32_t>(word));
  for (; stop - d >= 128; d += 128) {
    for (int k = 0; k < 128; k += 32) _mm256_store_si256(reinterpret_cast<__m256i*>(d + k), eight);
  }
  return d;
}
const bool hasWideStores = __builtin_cpu_supports("avx2");
#endif

void storeRun(uint8_t* d, uint8_t* const stop, uint32_t word, bool stream) {
#if defined(__SSE2__)
  const __m128i four = _mm_set1_epi32(static_cast<int32_t>(word));
  const auto align = [&](uintptr_t to) {
    for (; d != stop && (reinterpret_cast<uintptr_t>(d) & (to - 1)) != 0; d += 4) {
      std::memcpy(d, &word, 4);
    }
  };
  // Pixels lie on 4-byte boundaries in a pixmap; anything else takes ordinary stores.
  if (stream && stop - d >= detail::kStreamedRunBytes &&
      (reinterpret_cast<uintptr_t>(d) & 3) == 0) {
    align(64);
    for (; stop - d >= 64; d += 64) {
      for (int k = 0; k < 64; k += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(d + k), four);
    }
  }
  // Aligned stores of four pixels from a 16-byte boundary on.
  align(16);
#if defined(KIV_WIDE_STORES)
  if (hasWideStores && stop - d >= 512) {
    align(32);
    d = storeWide(d, stop, word);
  }
#endif
  for (; stop - d >= 128; d += 128) {
    for (int k = 0; k < 128; k += 16) _mm_store_si128(reinterpret_cast<__m128i*>(d + k), four);
  }
  for (; stop - d >= 16; d += 16) _mm_store_si128(reinterpret_cast<__m128i*>(d), four);
  for (; d != stop; d += 4) std::memcpy(d, &word, 4);
#else
  (void)stream;
  const ptrdiff_t total = stop - d;
  if (total <= 64) {
    for (; d != stop; d += 4) std::memcpy(d, &word, 4);
    return;
  }
  std::memcpy(d, &word, 4);
  // Copy the pixels written so far after themselves: whole blocks, not pixel by pixel.
  for (ptrdiff_t done = 4; done < total; done *= 2) {
    std::memcpy(d + done, d, static_cast<size_t>(std::min(done, total - done)));
  }
#endif
}

}  // namespace

namespace {
std::atomic<size_t> streamedTargetSetting{0};
}  // namespace

size_t detail::streamedTargetBytes() {
  static const size_t byCache = [] {
    const long cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return std::max(kStreamedTargetBytes, cache > 0 ? static_cast<size_t>(cache) : size_t{0});
  }();
  const size_t set = streamedTargetSetting.load(std::memory_order_relaxed);
  return set != 0 ? set : byCache;
}

size_t detail::setStreamedTargetBytes(size_t bytes) {
  return streamedTargetSetting.exchange(bytes, std::memory_order_relaxed);
}

void detail::storePixelRun(uint8_t* d, uint8_t* stop, uint32_t word, bool stream) {
  storeRun(d, stop, word, stream);
}

void detail::storePixelRows(uint8_t* d, ptrdiff_t stride, int64_t rows, ptrdiff_t bytes,
                            uint32_t word, bool stream) {
  for (; rows > 0; --rows, d += stride) storeRun(d, d + bytes, word, stream);
}

void detail::fenceStreamedRuns() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

namespace {

// Whether a fill of this colour into pm streams its long opaque runs.
bool streamsRuns(const Pixmap& pm, const std::optional<RGBA>& solid) {
  return solid && solid->A == 1 &&
         static_cast<size_t>(pm.Width() * pm.Height()) * 4 >= detail::streamedTargetBytes();
}

// Lets one fill's long opaque runs be streamed, and fences them when the fill ends, so
// that they are ordered before the stores that follow, as ordinary stores are.
class streamedRuns {
 public:
  streamedRuns(spanBlendCache& cache, bool on) : cache(cache) { cache.streamRuns = on; }
  ~streamedRuns() {
#if defined(__SSE2__)
    if (cache.streamRuns) _mm_sfence();
#endif
    cache.streamRuns = false;
  }
  streamedRuns(const streamedRuns&) = delete;
  streamedRuns& operator=(const streamedRuns&) = delete;

 private:
  spanBlendCache& cache;
};

// The pixel a blend of the cache's colour at this coverage gives over a clear one.
uint32_t overClearWord(spanBlendCache& cache, int coverage) {
  return cache.OverClear(coverage, [&] {
    uint32_t px = 0;
    auto* const b = reinterpret_cast<uint8_t*>(&px);
    blendRun(b, b + 4, cache, coverage);
    return px;
  });
}

// blendRun over the pixels from d to stop, each from the memo when it was met before.
void blendRememberedRun(uint8_t* d, uint8_t* const stop, spanBlendCache& cache, int coverage) {
  const uint32_t tag = cache.MemoTag(coverage);
  for (; d != stop; d += 4) {
    uint32_t in;
    std::memcpy(&in, d, 4);
    spanBlendCache::MemoEntry& m = cache.Memo(in, coverage);
    if (m.tag != tag || m.in != in) {
      blendRun(d, d + 4, cache, coverage);
      m.in = in;
      std::memcpy(&m.out, d, 4);
      m.tag = tag;
      continue;
    }
    std::memcpy(d, &m.out, 4);
  }
}

// blendPixel over the pixels [x0, x1) of row y (inside the pixmap) at one coverage, with
// the per-span products computed once: the same bytes, pixel for pixel. Over pixels the
// pixmap knows to be clear, the blend of one clear pixel is stored without reading them.
void blendSpan(Pixmap& pm, int64_t x0, int64_t x1, int64_t y, spanBlendCache& cache,
               int coverage) {
  const RGBA& c = cache.color;
  uint8_t* d = pm.pixels() + (x0 + y * pm.Width()) * 4;
  uint8_t* const stop = d + (x1 - x0) * 4;
  if (coverage == 255 && c.A == 1) {
    pm.storeWhole(x0, x1, y);
    uint32_t word;
    std::memcpy(&word, cache.opaque, 4);
    storeRun(d, stop, word, cache.streamRuns);
    return;
  }
  const bool clear = pm.takeClear(x0, x1, y);
  if (clear) {
    storeRun(d, stop, overClearWord(cache, coverage), false);
    return;
  }
  if (stop - d < 16) {
    blendRememberedRun(d, stop, cache, coverage);  // a short run, as along an edge
    return;
  }
  blendRun(d, stop, cache, coverage);
}

// Calls fn(i, j, c) for each run [i, j) of one coverage c other than 0 in coverage[0, n).
template <typename Fn>
void forEachCoverageRun(const uint8_t* coverage, int64_t n, Fn&& fn) {
  for (int64_t i = 0; i < n;) {
    int64_t j = i + 1;
    while (j < n && coverage[j] == coverage[i]) ++j;
    if (coverage[i] != 0) fn(i, j, coverage[i]);
    i = j;
  }
}

// blendSpan on each pixel of [x0, x0 + n) of row y (inside the pixmap) at its own
// coverage, none where it is 0: the same bytes, with the record of clear pixels consulted
// once for them all. The pixels along a shape's edges come this way, a few at a time.
void blendCoverages(Pixmap& pm, int64_t x0, int64_t y, const uint8_t* coverage, int64_t n,
                    spanBlendCache& cache) {
  const bool clear = pm.takeClear(x0, x0 + n, y);
  uint8_t* d = pm.pixels() + (x0 + y * pm.Width()) * 4;
  const bool opaque = cache.color.A == 1;
  for (int64_t i = 0; i < n; ++i, d += 4) {
    const int c = coverage[i];
    if (c == 0) continue;
    if (c == 255 && opaque) {
      std::memcpy(d, cache.opaque, 4);  // as blendSpan stores it
    } else if (clear) {
      const uint32_t word = overClearWord(cache, c);
      std::memcpy(d, &word, 4);
    } else {
      // As blendSpan's short runs; takeClear has zeroed what a Clear owed.
      blendRememberedRun(d, d + 4, cache, c);
    }
  }
}

// blendSpan's blend below full opaque coverage over the pixels from d to stop.
void blendRun(uint8_t* d, uint8_t* const stop, spanBlendCache& cache, int coverage) {
  spanBlend e(cache, coverage);
  if (!cache.fixedOK) {
    e.make();
    for (; d != stop; d += 4) {
      const uint8_t px[4] = {UnitByte(e.x[0] + kByteToUnit[d[0]] * e.i),
                             UnitByte(e.x[1] + kByteToUnit[d[1]] * e.i),
                             UnitByte(e.x[2] + kByteToUnit[d[2]] * e.i),
                             UnitByte(e.x[3] + kByteToUnit[d[3]] * e.i)};
      std::memcpy(d, px, 4);
    }
    return;
  }
#if defined(__SSE2__)
  const fixedLanes lanes(e);
  // At one coverage a pixel's bytes decide its result: four pixels as the four before them
  // (as on a flat area) are given the same result again.
  __m128i lastIn = _mm_setzero_si128(), lastOut = _mm_setzero_si128();
  bool haveLast = false;
  const auto load = [](const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  for (; stop - d >= 16; d += 16) {
    // Sixteen pixels at once while they repeat.
    while (haveLast && stop - d >= 64) {
      const __m128i same =
          _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(load(d), lastIn),
                                      _mm_cmpeq_epi8(load(d + 16), lastIn)),
                        _mm_and_si128(_mm_cmpeq_epi8(load(d + 32), lastIn),
                                      _mm_cmpeq_epi8(load(d + 48), lastIn)));
      if (_mm_movemask_epi8(same) != 0xFFFF) break;
      for (int k = 0; k < 64; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), lastOut);
      d += 64;
    }
    if (stop - d < 16) break;
    const __m128i px = load(d);
    if (haveLast && _mm_movemask_epi8(_mm_cmpeq_epi8(px, lastIn)) == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), lastOut);
      continue;
    }
    __m128i out;
    if (blendFixedLanes(px, 4, lanes, out)) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), out);
    } else {
      for (int k = 0; k < 4; ++k) blendFixedPixel(d + 4 * k, e);
      out = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
    }
    lastIn = px;
    lastOut = out;
    haveLast = true;
  }
  if (d != stop) blendFixedTail(d, static_cast<int>((stop - d) / 4), lanes, e);
#else
  for (; d != stop; d += 4) blendFixedPixel(d, e);
#endif
}

// Scales coverage by the clip at the pixel centre; 0 when clipped away.
int applyClipCoverage(const Paint& paint, int64_t x, int64_t y, int coverage) {
  if (!paint.ClipCoverage) return coverage;
  const int k = paint.ClipCoverage(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
  if (k == 0) return 0;
  return coverage * k / 255;
}

// blendPixel of the cache's colour over [x0, x1) of row y (inside the pixmap) at coverage
// scaled by the paint's clip, blended a stretch of equal coverage at a time.
void blendClippedSpan(Pixmap& pm, const Paint& paint, int64_t x0, int64_t x1, int64_t y,
                      spanBlendCache& cache, int coverage) {
  struct {
    int64_t start = 0, end = 0;
    int run = 0;
  } pending;
  const auto add = [&](int64_t x, int64_t n, int c) {
    if (c == pending.run && x == pending.end) {
      pending.end += n;
      return;
    }
    if (pending.run != 0) blendSpan(pm, pending.start, pending.end, y, cache, pending.run);
    pending = {x, x + n, c};
  };
  if (paint.ClipCoverageSpans) {
    // The clip's runs where the paint offers them, else pixel by pixel.
    paint.ClipCoverageSpans(x0, x1, y, [&](int64_t x, int64_t n, uint8_t k) {
      add(x, n, coverage * k / 255);
    });
  } else {
    for (int64_t x = x0; x < x1; ++x) add(x, 1, applyClipCoverage(paint, x, y, coverage));
  }
  if (pending.run != 0) blendSpan(pm, pending.start, pending.end, y, cache, pending.run);
}

// The paint's single colour, or none when it varies per pixel.
std::optional<RGBA> solidColorFromPaint(const Paint& paint) {
  if (paint.Brush) {
    if (const auto* s = std::get_if<SolidBrush>(&*paint.Brush)) return s->Color;
    return std::nullopt;
  }
  if (const auto* s = dynamic_cast<const SolidPattern*>(paint.Pattern.get())) return s->Color;
  return std::nullopt;
}

raster::FillRule toRasterRule(FillRule r) {
  return r == FillRule::EvenOdd ? raster::FillRuleEvenOdd : raster::FillRuleNonZero;
}

stroke::LineCap convertLineCap(LineCap c) {
  switch (c) {
    case LineCap::Round:
      return stroke::LineCapRound;
    case LineCap::Square:
      return stroke::LineCapSquare;
    default:
      return stroke::LineCapButt;
  }
}

stroke::LineJoin convertLineJoin(LineJoin j) {
  switch (j) {
    case LineJoin::Round:
      return stroke::LineJoinRound;
    case LineJoin::Bevel:
      return stroke::LineJoinBevel;
    default:
      return stroke::LineJoinMiter;
  }
}

// |cross(b - a, p - a)| / |b - a|: distance of p from the line through a and b.
double pointLineDistance(kiv::Point p, kiv::Point a, kiv::Point b) {
  const double dx = b.X - a.X, dy = b.Y - a.Y;
  const double len = std::hypot(dx, dy);
  if (len < 1e-10) return std::hypot(p.X - a.X, p.Y - a.Y);
  return std::fabs(dx * (p.Y - a.Y) - dy * (p.X - a.X)) / len;
}

kiv::Point mid(kiv::Point a, kiv::Point b) { return {(a.X + b.X) * 0.5, (a.Y + b.Y) * 0.5}; }

// The flattening of the piece of a curve from parameter t0 to t1 goes to out, each point
// with its parameter in ts.
void flattenQuadRecForDash(kiv::Point p0, kiv::Point c, kiv::Point p1, double tol, int depth,
                           double t0, double t1, std::vector<kiv::Point>& out,
                           std::vector<double>& ts) {
  const kiv::Point m = mid(p0, p1);
  if (depth >= kMaxDashFlattenDepth || std::hypot(c.X - m.X, c.Y - m.Y) < tol) {
    out.push_back(p1);
    ts.push_back(t1);
    return;
  }
  const kiv::Point m01 = mid(p0, c), m12 = mid(c, p1), mm = mid(m01, m12);
  const double tm = (t0 + t1) / 2;
  flattenQuadRecForDash(p0, m01, mm, tol, depth + 1, t0, tm, out, ts);
  flattenQuadRecForDash(mm, m12, p1, tol, depth + 1, tm, t1, out, ts);
}

void flattenCubicRecForDash(kiv::Point p0, kiv::Point c1, kiv::Point c2, kiv::Point p1,
                            double tol, int depth, double t0, double t1,
                            std::vector<kiv::Point>& out, std::vector<double>& ts) {
  if (depth >= kMaxDashFlattenDepth ||
      (pointLineDistance(c1, p0, p1) < tol && pointLineDistance(c2, p0, p1) < tol)) {
    out.push_back(p1);
    ts.push_back(t1);
    return;
  }
  const kiv::Point ab = mid(p0, c1), bc = mid(c1, c2), cd = mid(c2, p1);
  const kiv::Point abc = mid(ab, bc), bcd = mid(bc, cd), m = mid(abc, bcd);
  const double tm = (t0 + t1) / 2;
  flattenCubicRecForDash(p0, ab, abc, m, tol, depth + 1, t0, tm, out, ts);
  flattenCubicRecForDash(m, bcd, cd, p1, tol, depth + 1, tm, t1, out, ts);
}

kiv::Point lerp(kiv::Point a, kiv::Point b, double t) {
  return {a.X + (b.X - a.X) * t, a.Y + (b.Y - a.Y) * t};
}

// The part of cubic c from parameter t0 to t1 (0 <= t0 < t1 <= 1), as a cubic.
std::array<kiv::Point, 4> subCubic(const std::array<kiv::Point, 4>& c, double t0, double t1) {
  // The part up to t1, then of that the part from t0 / t1 on.
  std::array<kiv::Point, 4> a = c;
  if (t1 < 1) {
    const kiv::Point ab = lerp(c[0], c[1], t1), bc = lerp(c[1], c[2], t1), cd = lerp(c[2], c[3], t1);
    const kiv::Point abc = lerp(ab, bc, t1), bcd = lerp(bc, cd, t1);
    a = {c[0], ab, abc, lerp(abc, bcd, t1)};
  }
  if (t0 > 0) {
    const double s = t0 / t1;
    const kiv::Point ab = lerp(a[0], a[1], s), bc = lerp(a[1], a[2], s), cd = lerp(a[2], a[3], s);
    const kiv::Point abc = lerp(ab, bc, s), bcd = lerp(bc, cd, s);
    a = {lerp(abc, bcd, s), bcd, cd, a[3]};
  }
  return a;
}

// Dashes as the path's own elements, made a Path once they are all laid, so that joining a
// closed subpath's dashes moves that subpath's elements only.
struct pathDashes {
  using Move = kiv::MoveTo;
  std::vector<PathElement> els;
  void MoveTo(double x, double y) { els.emplace_back(kiv::MoveTo{{x, y}}); }
  void LineTo(double x, double y) { els.emplace_back(kiv::LineTo{{x, y}}); }
  void CubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y) {
    els.emplace_back(kiv::CubicTo{{c1x, c1y}, {c2x, c2y}, {x, y}});
  }
  void Close() { els.emplace_back(kiv::Close{}); }
  std::vector<PathElement>& Elements() { return els; }
  void Joined() {}
  Path Made() const {
    Path p = NewPath();
    for (const PathElement& e : els) detail::appendElement(p, e);
    return p;
  }
};

// Whether the last element laid ends at (x, y); a Close never does.
bool pathEndAt(const pathDashes& p, double x, double y) {
  if (p.els.empty()) return false;
  std::optional<kiv::Point> end = std::visit(
      [](const auto& el) -> std::optional<kiv::Point> {
        if constexpr (requires { el.Point; }) {
          return el.Point;
        } else {
          return std::nullopt;
        }
      },
      p.els.back());
  return end && std::fabs(end->X - x) <= 1e-10 && std::fabs(end->Y - y) <= 1e-10;
}

// Dashes as stroke elements, as appendStrokeElements makes them from the Path dashPath
// gives (an element with a point that is not finite is left out), without the Path.
struct dashElements {
  std::vector<stroke::PathElement>& out;
  std::optional<kiv::Point> end;  // the last element's end, left out or not
  void MoveTo(double x, double y) {
    end = kiv::Point{x, y};
    if (finite(*end)) out.emplace_back(stroke::MoveTo{{x, y}});
  }
  void LineTo(double x, double y) {
    end = kiv::Point{x, y};
    if (finite(*end)) out.emplace_back(stroke::LineTo{{x, y}});
  }
  void CubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y) {
    end = kiv::Point{x, y};
    if (finite({c1x, c1y}) && finite({c2x, c2y}) && finite(*end)) {
      out.emplace_back(stroke::CubicTo{{c1x, c1y}, {c2x, c2y}, {x, y}});
    }
  }
  void Close() {
    end.reset();
    out.emplace_back(stroke::Close{});
  }
  using Move = stroke::MoveTo;
  std::vector<stroke::PathElement>& Elements() { return out; }
  void Joined() { end.reset(); }
};

// Elements [first, next) of els, a dash with its move at first, moved to the end without
// the move: after the dash that ends where that one starts, as one dash.
template <typename Element>
void moveDashToEnd(std::vector<Element>& els, size_t first, size_t next) {
  const auto at = [&](size_t i) { return els.begin() + static_cast<std::ptrdiff_t>(i); };
  std::rotate(at(first), at(next), els.end());
  els.erase(at(els.size() - (next - first)));
}

// A closed subpath's first dash, which begins at element first (its move) where the
// subpath starts, joined to the last, which has just reached that start: the last goes on
// into the first, so that the two meet in a join as the undashed subpath's ends do. When
// they are one dash (the pattern is on all the way round), the subpath is closed instead.
template <typename Out>
void joinClosedDashes(Out& result, size_t first) {
  auto& els = result.Elements();
  if (first >= els.size()) return;
  const auto move = std::find_if(els.begin() + static_cast<std::ptrdiff_t>(first) + 1, els.end(),
                                 [](const auto& e) { return std::holds_alternative<typename Out::Move>(e); });
  if (move == els.end()) {
    result.Close();
    return;
  }
  moveDashToEnd(els, first, static_cast<size_t>(move - els.begin()));
  result.Joined();
}

size_t elementCount(const pathDashes& p) { return p.els.size(); }
size_t elementCount(const dashElements& d) { return d.out.size(); }

bool pathEndAt(const dashElements& p, double x, double y) {
  return p.end && std::fabs(p.end->X - x) <= 1e-10 && std::fabs(p.end->Y - y) <= 1e-10;
}

// A dash of length zero is drawn as a piece this long (device pixels) in the direction of
// the path, so that its caps are oriented along it.
constexpr double kZeroDashLength = 1e-6;

// The walk along a path while it is being dashed. With a visible rectangle, the parts of
// segments outside it only advance the pattern: no dash is made there. The dashes go to a
// Path or to dashElements.
template <typename Out>
struct dasher {
  const std::vector<double>& pattern;
  double offset;
  const detail::clipRect* visible;
  Out& result;
  kiv::Point current, start;
  size_t index = 0;
  double position = 0;
  bool inDash = true;
  int64_t steps = 0;  // dash and gap pieces so far; beyond kMaxDashSteps, no more dashes
  bool dotAtStart = false;  // a dash of no length lies where the subpath starts
  // The element of result at which a dash begins where the subpath starts, for a Close to
  // join the last dash to. After a Close, the next dash begins a new subpath whatever
  // result ends with (firstPending: where the next subpath starts, if it begins in a dash).
  std::optional<size_t> firstDash = std::nullopt;
  bool newSubpath = false, firstPending = false;
  // While a curve is dashed (as a cubic): the flattened piece being walked, from piece0 over
  // pieceLength with parameters t0 to t1, and the open dash's part of the curve from
  // parameter from to to, made a cubic of its own when the dash or the curve ends, so that
  // the stroke joins nothing inside the curve.
  const std::array<kiv::Point, 4>* curve = nullptr;
  kiv::Point piece0 = {};
  double pieceLength = 0, pieceT0 = 0, pieceT1 = 0;
  bool open = false;
  double from = 0, to = 0;

  // The curve's parameter at point (x, y) of the current piece: where the curve, which the
  // piece follows within the flattening tolerance, is as far along the piece (found by
  // halving, as the curve's speed may vary along a piece). The piece's ends (to the
  // rounding of the steps along it) get their own parameters exactly.
  double paramAt(double x, double y) const {
    if (!(pieceLength > 0)) return pieceT1;
    const double d = std::hypot(x - piece0.X, y - piece0.Y);
    if (!(d < pieceLength * (1 - 1e-9))) return pieceT1;
    if (d <= pieceLength * 1e-9) return pieceT0;
    const std::array<kiv::Point, 4>& c = *curve;
    const double ux = (x - piece0.X) / d, uy = (y - piece0.Y) / d;
    double lo = pieceT0, hi = pieceT1;
    for (int i = 0; i < 40; ++i) {
      const double t = (lo + hi) / 2, u = 1 - t;
      const double a = u * u * u, b = 3 * u * u * t, e = 3 * u * t * t, f = t * t * t;
      const double px = a * c[0].X + b * c[1].X + e * c[2].X + f * c[3].X;
      const double py = a * c[0].Y + b * c[1].Y + e * c[2].Y + f * c[3].Y;
      ((px - piece0.X) * ux + (py - piece0.Y) * uy < d ? lo : hi) = t;
    }
    return (lo + hi) / 2;
  }
  // A dash begins or goes on at (x, y).
  void dashFrom(double x, double y) {
    if (curve != nullptr) {
      const double t = paramAt(x, y);
      if (open && t == to) return;  // the dash goes on from the last piece
      endCurvePart();
      const kiv::Point p = t > 0 ? subCubic(*curve, 0, t)[3] : (*curve)[0];
      if (newSubpath || !pathEndAt(result, p.X, p.Y)) beginDash(p.X, p.Y);
      open = true;
      from = to = t;
      return;
    }
    if (newSubpath || !pathEndAt(result, x, y)) beginDash(x, y);
  }
  void beginDash(double x, double y) {
    result.MoveTo(x, y);
    if (newSubpath && firstPending) firstDash = elementCount(result) - 1;
    newSubpath = firstPending = false;
  }
  // The dash goes on to (x, y).
  void dashTo(double x, double y) {
    if (open) {
      to = paramAt(x, y);
    } else {
      result.LineTo(x, y);
    }
  }
  // Ends the open dash's part of the curve.
  void endCurvePart() {
    if (!open) return;
    open = false;
    if (!(to > from)) return;
    const std::array<kiv::Point, 4> c = subCubic(*curve, from, to);
    result.CubicTo(c[1].X, c[1].Y, c[2].X, c[2].Y, c[3].X, c[3].Y);
  }

  void restart() {
    std::tie(index, position, inDash) = detail::dashStateAtOffset(pattern, offset);
    // dashStateAtOffset passes over an entry of no length at the offset itself.
    dotAtStart = !inDash && position == 0 && pattern[index - 1] == 0;
  }

  // A dash of no length still shows its caps, turned along the line (ux, uy).
  void dot(double x, double y, double ux, double uy) {
    endCurvePart();
    newSubpath = firstPending = false;
    result.MoveTo(x, y);
    result.LineTo(x + kZeroDashLength * ux, y + kZeroDashLength * uy);
  }

  void advance() {
    if (inDash) endCurvePart();
    index = (index + 1) % pattern.size();
    position = 0;
    inDash = index % 2 == 0;
  }

  // Moves the pattern on by distance d without drawing.
  void skip(double d) {
    double phase = position, total = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (i < index) phase += pattern[i];
      total += pattern[i];
    }
    std::tie(index, position, inDash) = detail::dashStateAtOffset(pattern, std::fmod(phase + d, total));
  }

  static bool inside(kiv::Point p, const detail::clipRect& r) {
    return p.X >= r.MinX && p.X <= r.MaxX && p.Y >= r.MinY && p.Y <= r.MaxY;
  }

  void dashLine(kiv::Point to) {
    if (visible == nullptr || (inside(current, *visible) && inside(to, *visible))) {
      dashRun(to);
      return;
    }
    const kiv::Point from = current;
    const double L = std::hypot(to.X - from.X, to.Y - from.Y);
    if (!(L >= 1e-10)) return;
    // Where the segment enters and leaves the target keeps its digits when one end is far.
    const std::optional<detail::segmentInside> in =
        detail::clipSegmentFromNearerEnd(from, to, *visible);
    if (!in) {
      skip(L);
    } else {
      if (in->cutStart) {
        skip(std::hypot(in->enter.X - from.X, in->enter.Y - from.Y));
        current = in->enter;
      }
      dashRun(in->cutEnd ? in->leave : to);
      if (in->cutEnd) skip(std::hypot(to.X - in->leave.X, to.Y - in->leave.Y));
    }
    current = to;
  }

  // Cuts the segment from the current point to `to` into dashes.
  void dashRun(kiv::Point to) {
    double sx = current.X, sy = current.Y;
    const double L = std::hypot(to.X - sx, to.Y - sy);
    if (L < 1e-10) return;
    const double ux = (to.X - sx) / L, uy = (to.Y - sy) / L;
    if (dotAtStart) {
      // The subpath's first dash: a dash that closes the subpath goes on into it, turning
      // to face along the first segment, as when the first dash has a length.
      dot(sx, sy, ux, uy);
      firstDash = elementCount(result) - 2;
    }
    dotAtStart = false;
    double r = L;
    while (r > 1e-10) {
      if (++steps > detail::kMaxDashSteps) {
        // The pattern is too fine to draw: the rest of the path is stroked undashed.
        dashFrom(sx, sy);
        dashTo(to.X, to.Y);
        break;
      }
      const double seg = pattern[index];
      if (seg - position <= 0) {
        if (inDash && seg == 0) dot(sx, sy, ux, uy);
        advance();
        continue;
      }
      const double step = std::min(seg - position, r);
      // A step to the segment's end ends on it exactly: a dash that goes on round a closed
      // subpath meets its start there, where a point a rounding away would turn a last
      // sliver of a segment and join it.
      const bool toEnd = step >= r;
      const double ex = toEnd ? to.X : sx + step * ux, ey = toEnd ? to.Y : sy + step * uy;
      if (inDash) {
        dashFrom(sx, sy);
        dashTo(ex, ey);
      }
      position += step;
      if (position >= seg - 1e-10) advance();
      r -= step;
      sx = ex;
      sy = ey;
    }
    // A dash of no length where the segment ends is drawn along it.
    if (steps <= detail::kMaxDashSteps && inDash && position == 0 && pattern[index] == 0) {
      dot(to.X, to.Y, ux, uy);
      advance();
    }
    current = to;
  }

  // Dashes curve c along its flattening pts, whose parameters are ts.
  void dashCurve(const std::array<kiv::Point, 4>& c, const std::vector<kiv::Point>& pts,
                 const std::vector<double>& ts) {
    curve = &c;
    for (size_t i = 1; i < pts.size(); ++i) {
      piece0 = pts[i - 1];
      pieceLength = std::hypot(pts[i].X - piece0.X, pts[i].Y - piece0.Y);
      pieceT0 = ts[i - 1], pieceT1 = ts[i];
      dashLine(pts[i]);
    }
    endCurvePart();
    curve = nullptr;
  }
};

// Moves points into a band whose left side is at device X `left`.
struct bandShift final : raster::Transform {
  explicit bandShift(float left) : left(left) {}
  std::pair<float, float> TransformPoint(float x, float y) const override { return {x - left, y}; }
  float left;
};

// A PathLike over lists that the renderer keeps between fills.
class corePathView final : public raster::PathLike {
 public:
  corePathView(std::span<const raster::PathVerb> verbs, std::span<const float> points)
      : verbs_(verbs), points_(points) {}
  bool IsEmpty() const override { return verbs_.empty(); }
  std::span<const float> Points() const override { return points_; }
  std::span<const raster::PathVerb> Verbs() const override { return verbs_; }

 private:
  std::span<const raster::PathVerb> verbs_;
  std::span<const float> points_;
};

// Hands a stroke's outline to the edge builder as the expander makes it, in float32
// device pixels: the points appendStrokeCorePath lists, with the same edges.
class edgeOutlineSink final : public stroke::OutlineSink {
 public:
  explicit edgeOutlineSink(raster::EdgeBuilder& eb) : eb(eb) {}
  void MoveTo(stroke::Point p) override { eb.MoveTo(toFloat32(p.X), toFloat32(p.Y)); }
  void LineTo(stroke::Point p) override { eb.LineTo(toFloat32(p.X), toFloat32(p.Y)); }
  void CubicTo(stroke::Point c1, stroke::Point c2, stroke::Point p) override {
    eb.CubicTo(toFloat32(c1.X), toFloat32(c1.Y), toFloat32(c2.X), toFloat32(c2.Y),
               toFloat32(p.X), toFloat32(p.Y));
  }
  void Close() override { eb.Close(); }

 private:
  raster::EdgeBuilder& eb;
};

// The edge builder set up for the cell filler while in scope: curves flattened, and no
// fixed-point edges (the filler reads only the lines).
struct cellFillerEdges {
  explicit cellFillerEdges(raster::EdgeBuilder& eb) : eb(eb) {
    eb.SetFlattenCurves(true);
    eb.SetBuildEdges(false);
  }
  ~cellFillerEdges() {
    eb.SetFlattenCurves(false);
    eb.SetBuildEdges(true);
  }
  cellFillerEdges(const cellFillerEdges&) = delete;
  cellFillerEdges& operator=(const cellFillerEdges&) = delete;
  raster::EdgeBuilder& eb;
};

// The edge builder's clip for a band bandW pixels wide: two pixels beyond each side.
raster::Rect bandClip(int64_t bandW, int64_t height) {
  return {-2, -2, static_cast<float>(bandW) + 2, static_cast<float>(height) + 2};
}

// A stroke outline as float32 verbs and points, as convertKivPathToCorePath would give
// for the Path that convertStrokeElementsToPath builds from it, except that a cubic (a
// round join's or cap's arc) that eb would flatten into the single line from its start to
// its end becomes that line: the same edges, without the curve's work. Tracks the current
// point as eb's BuildFromPath does (verbs with a non-finite point are dropped there).
void appendStrokeCorePath(const std::vector<stroke::PathElement>& elements,
                          const raster::EdgeBuilder& eb, std::vector<raster::PathVerb>& verbs,
                          std::vector<float>& pts) {
  verbs.reserve(verbs.size() + elements.size());
  pts.reserve(pts.size() + 2 * elements.size());
  float curX = 0, curY = 0, startX = 0, startY = 0;
  const auto finite2 = [](float x, float y) { return std::isfinite(x) && std::isfinite(y); };
  for (const stroke::PathElement& e : elements) {
    if (const auto* l = std::get_if<stroke::LineTo>(&e)) {
      const float x = toFloat32(l->Point.X), y = toFloat32(l->Point.Y);
      verbs.push_back(raster::VerbLineTo);
      pts.push_back(x);
      pts.push_back(y);
      if (finite2(x, y)) curX = x, curY = y;
    } else if (const auto* c = std::get_if<stroke::CubicTo>(&e)) {
      const float c1x = toFloat32(c->Control1.X), c1y = toFloat32(c->Control1.Y);
      const float c2x = toFloat32(c->Control2.X), c2y = toFloat32(c->Control2.Y);
      const float x = toFloat32(c->Point.X), y = toFloat32(c->Point.Y);
      const bool ok = finite2(c1x, c1y) && finite2(c2x, c2y) && finite2(x, y);
      if (ok && eb.CubicFlattensToLine(curX, curY, c1x, c1y, c2x, c2y, x, y)) {
        verbs.push_back(raster::VerbLineTo);
        pts.push_back(x);
        pts.push_back(y);
      } else {
        verbs.push_back(raster::VerbCubicTo);
        pts.insert(pts.end(), {c1x, c1y, c2x, c2y, x, y});
      }
      if (ok) curX = x, curY = y;
    } else if (const auto* m = std::get_if<stroke::MoveTo>(&e)) {
      const float x = toFloat32(m->Point.X), y = toFloat32(m->Point.Y);
      verbs.push_back(raster::VerbMoveTo);
      pts.push_back(x);
      pts.push_back(y);
      if (finite2(x, y)) startX = curX = x, startY = curY = y;
    } else if (const auto* q = std::get_if<stroke::QuadTo>(&e)) {
      const float cx = toFloat32(q->Control.X), cy = toFloat32(q->Control.Y);
      const float x = toFloat32(q->Point.X), y = toFloat32(q->Point.Y);
      verbs.push_back(raster::VerbQuadTo);
      pts.insert(pts.end(), {cx, cy, x, y});
      if (finite2(cx, cy) && finite2(x, y)) curX = x, curY = y;
    } else {
      verbs.push_back(raster::VerbClose);
      curX = startX;
      curY = startY;
    }
  }
}

// Whether a stroke's input is open subpaths of one straight piece along an axis each (a
// line, or the dashes of one).
bool axisAlignedPieces(const std::vector<stroke::PathElement>& in) {
  if (in.empty() || in.size() % 2 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 2) {
    const auto* m = std::get_if<stroke::MoveTo>(&in[i]);
    const auto* l = std::get_if<stroke::LineTo>(&in[i + 1]);
    if (m == nullptr || l == nullptr || (m->Point.X != l->Point.X && m->Point.Y != l->Point.Y)) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace detail {

pathBox pathBounds(const Path& path) {
  pathBox b;
  bool first = true;
  const auto add = [&](const kiv::Point& p) {
    if (first) {
      b = {p.X, p.Y, p.X, p.Y};
      first = false;
      return;
    }
    b.MinX = std::min(b.MinX, p.X);
    b.MinY = std::min(b.MinY, p.Y);
    b.MaxX = std::max(b.MaxX, p.X);
    b.MaxY = std::max(b.MaxY, p.Y);
  };
  for (const PathElement& e : path.Elements()) {
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      add(m->Point);
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      add(l->Point);
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      add(q->Control);
      add(q->Point);
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      add(c->Control1);
      add(c->Control2);
      add(c->Point);
    }
  }
  return b;
}

int64_t adaptiveThreshold(double area) {
  if (!(area > 0)) return 256;
  return std::clamp<int64_t>(base::SaturatingCast<int64_t>(2048 / std::sqrt(area)), 32, 256);
}

bool shouldUseTileRasterizer(const Path& path) {
  const auto n = static_cast<int64_t>(path.Elements().size());
  if (n == 0) return false;
  const pathBox b = pathBounds(path);
  const double w = b.MaxX - b.MinX, h = b.MaxY - b.MinY, area = w * h;
  // Non-finite bounds stay on the analytic path, which drops non-finite points.
  if (!std::isfinite(area)) return false;
  if (area < 512 || w < 8 || h < 8) return false;
  return n > adaptiveThreshold(area);
}

void appendCorePath(const Path& path, std::vector<raster::PathVerb>& verbs,
                    std::vector<float>& pts) {
  const auto add = [&](const kiv::Point& p) {
    pts.push_back(toFloat32(p.X));
    pts.push_back(toFloat32(p.Y));
  };
  for (const PathElement& e : path.Elements()) {
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      verbs.push_back(raster::VerbMoveTo);
      add(m->Point);
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      verbs.push_back(raster::VerbLineTo);
      add(l->Point);
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      verbs.push_back(raster::VerbQuadTo);
      add(q->Control);
      add(q->Point);
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      verbs.push_back(raster::VerbCubicTo);
      add(c->Control1);
      add(c->Control2);
      add(c->Point);
    } else {
      verbs.push_back(raster::VerbClose);
    }
  }
}

raster::ScenePathAdapter convertKivPathToCorePath(const Path& path) {
  std::vector<raster::PathVerb> verbs;
  std::vector<float> pts;
  appendCorePath(path, verbs, pts);
  const bool empty = verbs.empty();
  return raster::ScenePathAdapter(empty, std::move(verbs), std::move(pts));
}

std::tuple<size_t, double, bool> dashStateAtOffset(const std::vector<double>& pattern,
                                                   double offset) {
  double total = 0;
  for (const double v : pattern) total += v;
  if (!(total > 0)) return {0, 0, true};
  double m = std::fmod(offset, total);
  if (m < 0) m += total;
  double sum = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (m < sum + pattern[i]) return {i, m - sum, i % 2 == 0};
    sum += pattern[i];
  }
  return {0, 0, true};
}

namespace {

// Cuts path into dashes (dash->IsDashed()) as dashPath does, into result.
template <typename Out>
void dashInto(const Path& path, const Dash* dash, const clipRect* visible, Out& result) {
  const std::vector<double> pattern = dash->effectiveArray();
  dasher<Out> d{pattern, dash->NormalizedOffset(), visible, result, {}, {}};
  d.restart();
  std::vector<kiv::Point> pts;
  std::vector<double> ts;
  for (const PathElement& e : path.Elements()) {
    if (!elementFinite(e)) continue;
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      d.start = d.current = m->Point;
      d.restart();
      d.firstDash.reset();
      d.newSubpath = d.firstPending = false;
      if (d.inDash) {
        d.result.MoveTo(m->Point.X, m->Point.Y);
        d.firstDash = elementCount(d.result) - 1;
      }
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      d.dashLine(l->Point);
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      pts.assign(1, d.current);
      ts.assign(1, 0);
      flattenQuadRecForDash(d.current, q->Control, q->Point, kDashFlattenTolerance, 0, 0, 1, pts,
                            ts);
      // The quadratic as the cubic it is.
      const kiv::Point p0 = d.current;
      d.dashCurve({p0, lerp(p0, q->Control, 2.0 / 3), lerp(q->Point, q->Control, 2.0 / 3), q->Point},
                  pts, ts);
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      pts.assign(1, d.current);
      ts.assign(1, 0);
      flattenCubicRecForDash(d.current, c->Control1, c->Control2, c->Point,
                             kDashFlattenTolerance, 0, 0, 1, pts, ts);
      d.dashCurve({d.current, c->Control1, c->Control2, c->Point}, pts, ts);
    } else {
      if (d.current != d.start) d.dashLine(d.start);
      // A dash that reaches the start goes on into the subpath's first dash. What follows
      // the Close is a subpath of its own from the start, with the pattern begun again.
      if (d.firstDash && d.inDash && !d.newSubpath && pathEndAt(d.result, d.start.X, d.start.Y)) {
        joinClosedDashes(d.result, *d.firstDash);
      }
      d.current = d.start;
      d.restart();
      d.firstDash.reset();
      d.newSubpath = true;
      d.firstPending = d.inDash;
    }
  }
}

// The scaled dash of a stroke's paint, or none when it is stroked undashed.
std::optional<Dash> strokeDash(const Paint& paint) {
  if (!paint.IsDashed()) return std::nullopt;
  double s = paint.TransformScale;
  if (!(s > 0)) s = 1;
  // Dash lengths are in user units at every scale.
  Dash dash = paint.EffectiveDash()->Scale(s);
  // A pattern this fine would have every dash cut before a pixel is crossed, and the rest
  // of the path stroked whole: it is stroked whole from the start.
  if (!(dash.PatternLength() >= kMinDashPeriod)) return std::nullopt;
  return dash;
}

}  // namespace

Path dashPath(const Path& path, const Dash* dash, const clipRect* visible) {
  if (dash == nullptr || !dash->IsDashed()) return path;
  pathDashes result;
  dashInto(path, dash, visible, result);
  return result.Made();
}

std::optional<Path> dashedForStroke(const Path& path, const Paint& paint,
                                    const clipRect* visible) {
  const std::optional<Dash> dash = strokeDash(paint);
  if (!dash) return std::nullopt;
  return dashPath(path, &*dash, visible);
}

void appendStrokeInput(const Path& path, const Paint& paint, double deviceWidth,
                       int64_t targetWidth, int64_t targetHeight,
                       std::vector<stroke::PathElement>& out) {
  const clipRect visible = strokeClipRect(targetWidth, targetHeight, paint, deviceWidth);
  // Paths near the target are stroked whole, exactly as they come; only one reaching far
  // beyond it (where float32 outlines lose the pixel, or dashes would be made by the
  // million) is cut down to what can show.
  constexpr double kFar = 65536;
  const clipRect far{visible.MinX - kFar, visible.MinY - kFar, visible.MaxX + kFar,
                     visible.MaxY + kFar};
  const bool cut = !pathWithin(path, far);
  const size_t from = out.size();
  if (const std::optional<Dash> dash = strokeDash(paint)) {
    // The dashes go straight to stroke elements, as the Path dashPath gives would.
    if (dash->IsDashed()) {
      dashElements dashes{out, std::nullopt};
      dashInto(path, &*dash, cut ? &visible : nullptr, dashes);
    } else {
      appendStrokeElements(path, out);
    }
  } else if (!cut) {
    appendStrokeElements(path, out);
  } else {
    appendStrokeElements(clipPathForStroke(path, visible), out);
  }
  // (A mitre limit that is not above 0 is the stroker's own, beyond the rectangle's reach.)
  // A path within the rectangle has nothing beyond it to drop.
  if ((paint.EffectiveLineJoin() != LineJoin::Miter || paint.EffectiveMiterLimit() > 0) &&
      (cut || !pathWithin(path, visible))) {
    dropStrokeLinesBeyond(out, from, visible);
  }
}

namespace {

// Bits of the sides of r that p lies beyond: 1 left, 2 right, 4 above, 8 below.
unsigned sidesBeyond(const stroke::Point& p, const clipRect& r) {
  return (p.X < r.MinX ? 1u : 0u) | (p.X > r.MaxX ? 2u : 0u) | (p.Y < r.MinY ? 4u : 0u) |
         (p.Y > r.MaxY ? 8u : 0u);
}

const stroke::Point* endPoint(const stroke::PathElement& e) {
  return std::visit(
      [](const auto& el) -> const stroke::Point* {
        if constexpr (requires { el.Point; }) {
          return &el.Point;
        } else {
          return nullptr;
        }
      },
      e);
}

}  // namespace

void dropStrokeLinesBeyond(std::vector<stroke::PathElement>& elements, size_t from,
                           const clipRect& r) {
  std::vector<uint8_t> drop;
  std::vector<stroke::Point> pts;
  size_t w = from;  // elements are rewritten in place: never more than were read
  for (size_t s = from; s < elements.size();) {
    size_t e = s + 1;
    while (e < elements.size() && !std::holds_alternative<stroke::MoveTo>(elements[e])) ++e;
    // Subpath [s, e): an open polyline (a move and lines) loses its lines beyond a side;
    // any other subpath goes whole when all its points lie beyond one side.
    bool lines = std::holds_alternative<stroke::MoveTo>(elements[s]);
    unsigned all = 15;
    for (size_t i = s; i < e; ++i) {
      lines = lines && (i == s || std::holds_alternative<stroke::LineTo>(elements[i]));
      const stroke::Point* p = endPoint(elements[i]);
      all &= p != nullptr ? sidesBeyond(*p, r) : 0u;
      if (const auto* c = std::get_if<stroke::CubicTo>(&elements[i])) {
        all &= sidesBeyond(c->Control1, r) & sidesBeyond(c->Control2, r);
      } else if (const auto* q = std::get_if<stroke::QuadTo>(&elements[i])) {
        all &= sidesBeyond(q->Control, r);
      }
    }
    if (!lines || e - s <= 2 || all != 0) {  // one line goes or stays whole
      if (all == 0 && w == s) {
        w = e;  // nothing dropped before: already in place
      } else if (all == 0) {
        for (size_t i = s; i < e; ++i) elements[w++] = std::move(elements[i]);
      }
      s = e;
      continue;
    }
    // Line i runs from point i to point i + 1 (element s + i to s + i + 1).
    const size_t n = e - s - 1;
    pts.clear();
    for (size_t i = s; i < e; ++i) pts.push_back(*endPoint(elements[i]));
    const auto pt = [&](size_t i) { return pts[i]; };
    drop.assign(n, 0);
    for (size_t i = 0; i < n; ++i) drop[i] = (sidesBeyond(pt(i), r) & sidesBeyond(pt(i + 1), r)) != 0;
    // The stroker cuts back a side where the path turns straight back over a line: such a
    // turn between a kept and a dropped line keeps both (lines of no length do not count).
    const auto reverses = [&](size_t a, size_t b) {
      const double ux = pt(a + 1).X - pt(a).X, uy = pt(a + 1).Y - pt(a).Y;
      const double vx = pt(b + 1).X - pt(b).X, vy = pt(b + 1).Y - pt(b).Y;
      const double cross = ux * vy - uy * vx, dot = ux * vx + uy * vy;
      return dot < 0 && std::fabs(cross) <= 1e-6 * std::hypot(ux, uy) * std::hypot(vx, vy);
    };
    const auto zero = [&](size_t i) { return pt(i) == pt(i + 1); };
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i + 1 < n; ++i) {
        if (drop[i] == drop[i + 1]) continue;
        // The lines of length on either side of the border between i and i + 1.
        size_t a = i, b = i + 1;
        while (a > 0 && zero(a)) --a;
        while (b + 1 < n && zero(b)) ++b;
        if (zero(a) || zero(b) || !reverses(a, b)) continue;
        for (size_t k = a; k <= b; ++k) drop[k] = 0;
        changed = true;
      }
    }
    bool open = false;
    for (size_t i = 0; i < n; ++i) {
      if (drop[i] != 0) {
        open = false;
        continue;
      }
      if (!open) elements[w++] = stroke::MoveTo{pt(i)};
      open = true;
      elements[w++] = stroke::LineTo{pt(i + 1)};
    }
    s = e;
  }
  elements.resize(w);
}

std::vector<stroke::PathElement> convertPathToStrokeElements(const Path& path) {
  std::vector<stroke::PathElement> out;
  appendStrokeElements(path, out);
  return out;
}

void appendStrokeElements(const Path& path, std::vector<stroke::PathElement>& out) {
  out.reserve(out.size() + path.Elements().size());
  const auto pt = [](const kiv::Point& p) { return stroke::Point{p.X, p.Y}; };
  for (const PathElement& e : path.Elements()) {
    if (!elementFinite(e)) continue;
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      out.emplace_back(stroke::MoveTo{pt(m->Point)});
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      out.emplace_back(stroke::LineTo{pt(l->Point)});
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      out.emplace_back(stroke::QuadTo{pt(q->Control), pt(q->Point)});
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      out.emplace_back(stroke::CubicTo{pt(c->Control1), pt(c->Control2), pt(c->Point)});
    } else {
      out.emplace_back(stroke::Close{});
    }
  }
}

Path convertStrokeElementsToPath(const std::vector<stroke::PathElement>& elements) {
  Path p = NewPath();
  appendStrokeElementsToPath(elements, p);
  return p;
}

void appendStrokeElementsToPath(const std::vector<stroke::PathElement>& elements, Path& p) {
  for (const stroke::PathElement& e : elements) {
    if (const auto* m = std::get_if<stroke::MoveTo>(&e)) {
      p.MoveTo(m->Point.X, m->Point.Y);
    } else if (const auto* l = std::get_if<stroke::LineTo>(&e)) {
      p.LineTo(l->Point.X, l->Point.Y);
    } else if (const auto* q = std::get_if<stroke::QuadTo>(&e)) {
      p.QuadraticTo(q->Control.X, q->Control.Y, q->Point.X, q->Point.Y);
    } else if (const auto* c = std::get_if<stroke::CubicTo>(&e)) {
      p.CubicTo(c->Control1.X, c->Control1.Y, c->Control2.X, c->Control2.Y, c->Point.X,
                c->Point.Y);
    } else {
      p.Close();
    }
  }
}

}  // namespace detail

SoftwareRenderer::SoftwareRenderer(int64_t width, int64_t height)
    : edgeBuilder(std::make_unique<raster::EdgeBuilder>(2)),
      cellFiller(std::make_unique<raster::CellFiller>(std::min(width, kBandWidth), height)),
      blendCache(std::make_unique<detail::spanBlendCache>()),
      width(width),
      height(height) {}

SoftwareRenderer::~SoftwareRenderer() = default;

void SoftwareRenderer::SetDeviceScale(float scale) {
  if (!(scale > 0)) scale = 1;
  deviceScale = scale;
  if (scale > 1) edgeBuilder->SetFlattenTolerance(std::max(0.0f, 0.1f / scale));
}

void SoftwareRenderer::Resize(int64_t w, int64_t h) {
  width = w;
  height = h;
  edgeBuilder = std::make_unique<raster::EdgeBuilder>(2);
  if (deviceScale > 1) edgeBuilder->SetFlattenTolerance(0.1f / deviceScale);
  cellFiller = std::make_unique<raster::CellFiller>(std::min(w, kBandWidth), h);
}

base::Status SoftwareRenderer::Fill(Pixmap& pixmap, const Path& devicePath, const Paint& paint) {
  // Float32 edges lose the pixel far from the origin: a finite path reaching that far is
  // folded onto a rectangle well outside the target first (every visible winding kept).
  const detail::clipRect far = detail::farFillClipRect(pixmap.Width(), pixmap.Height());
  // A rectangle within reach, which the analytic route would take whatever the mode but
  // a forced filler's (a path this short is never complex), is filled from its bounds
  // found in one pass over the path, without the float32 copy or a second look.
  if (rasterizerMode != RasterizerMode::SparseStrips &&
      rasterizerMode != RasterizerMode::TileCompute) {
    if (const auto rect = detail::axisRectangleWithin(devicePath, far);
        rect && fillRectangle(pixmap, paint, *rect)) {
      ++recordedFills;
      return base::Ok();
    }
  }
  std::optional<Path> reduced;
  if (!detail::pathWithin(devicePath, far) && detail::pathFinite(devicePath)) {
    reduced = detail::reducePathForFill(devicePath, far);
  }
  const Path& path = reduced ? *reduced : devicePath;
  std::shared_ptr<CoverageFiller> filler;
  switch (rasterizerMode) {
    case RasterizerMode::Analytic:
      break;
    case RasterizerMode::SparseStrips:
    case RasterizerMode::TileCompute:
      filler = registered();
      if (ForceableFiller* f = forceable(filler)) {
        filler = rasterizerMode == RasterizerMode::SparseStrips ? f->SparseFiller()
                                                                 : f->ComputeFiller();
      }
      break;
    default: {
      // The bundled CPU fillers (a forceable filler) are slower than the cell filler on
      // every measured path, long criss-crossing lines included: they fill only when forced.
      const std::shared_ptr<CoverageFiller>& r = registered();
      if (r && forceable(r) == nullptr && detail::shouldUseTileRasterizer(path)) filler = r;
      break;
    }
  }
  ++recordedFills;
  if (filler) {
    recordingOK = false;
    fillWithFiller(*filler, pixmap, path, paint);
  } else {
    fillAnalytic(pixmap, path, paint);
  }
  return base::Ok();
}

void SoftwareRenderer::RecordRuns(std::vector<BlendedRun>* into) {
  recording = into;
  recordingOK = true;
  recordedFills = 0;
  recordedBands = 0;
}

bool SoftwareRenderer::BlendRuns(Pixmap& pixmap, const Paint& paint,
                                 std::span<const BlendedRun> runs) {
  const std::optional<RGBA> solid = solidColorFromPaint(paint);
  if (!solid || paint.ClipCoverage) return false;
  blendCache->SetColor(*solid);
  const streamedRuns streamed(*blendCache, streamsRuns(pixmap, solid));
  for (const BlendedRun& r : runs) blendSpan(pixmap, r.x, r.x + r.n, r.y, *blendCache, r.coverage);
  return true;
}

const std::shared_ptr<CoverageFiller>& SoftwareRenderer::registered() {
  const uint64_t generation = detail::CoverageFillerGeneration();
  if (generation != fillerGeneration) {
    registeredFiller = GetCoverageFiller();
    fillerGeneration = generation;
  }
  return registeredFiller;
}

ForceableFiller* SoftwareRenderer::forceable(const std::shared_ptr<CoverageFiller>& filler) {
  if (filler != castFiller) {
    castFiller = filler;
    castForceable = dynamic_cast<ForceableFiller*>(filler.get());
  }
  return castForceable;
}

namespace {

// Blends a filler's runs and rows of one solid colour, span by span.
class solidSpanSink final : public CoverageSpanSink {
 public:
  solidSpanSink(Pixmap& pm, const Paint& paint, spanBlendCache& blends)
      : pm(pm), paint(paint), blends(blends) {}
  void Run(int64_t x, int64_t y, int64_t n, uint8_t coverage) override {
    if (y < 0 || y >= pm.Height()) return;
    const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min(x + n, pm.Width());
    if (x0 >= x1 || coverage == 0) return;
    if (paint.ClipCoverage) {
      blendClippedSpan(pm, paint, x0, x1, y, blends, coverage);
    } else {
      blendSpan(pm, x0, x1, y, blends, coverage);
    }
  }
  void Row(int64_t x, int64_t y, std::span<const uint8_t> coverage) override {
    const auto n = static_cast<int64_t>(coverage.size());
    for (int64_t i = 0; i < n;) {
      const uint8_t v = coverage[static_cast<size_t>(i)];
      int64_t j = i + 1;
      while (j < n && coverage[static_cast<size_t>(j)] == v) ++j;
      if (v != 0) Run(x + i, y, j - i, v);
      i = j;
    }
  }

 private:
  Pixmap& pm;
  const Paint& paint;
  spanBlendCache& blends;
};

}  // namespace

void SoftwareRenderer::fillWithFiller(CoverageFiller& filler, Pixmap& pixmap, const Path& path,
                                      const Paint& paint) {
  const std::optional<RGBA> solid = solidColorFromPaint(paint);
  // A solid fill takes the coverage a run at a time when the filler offers it.
  if (auto* spans = dynamic_cast<SpanCoverageFiller*>(&filler); spans && solid) {
    blendCache->SetColor(*solid);
    solidSpanSink sink(pixmap, paint, *blendCache);
    spans->FillCoverageSpans(path, width, height, paint.FillRule, sink);
    return;
  }
  filler.FillCoverage(path, width, height, paint.FillRule,
                      [&](int64_t x, int64_t y, uint8_t coverage) {
                        const int c = applyClipCoverage(paint, x, y, coverage);
                        if (c == 0) return;
                        const RGBA color = solid ? *solid
                                                 : paint.ColorAt(static_cast<double>(x) + 0.5,
                                                                 static_cast<double>(y) + 0.5);
                        blendPixel(pixmap, x, y, color, c);
                      });
}

void SoftwareRenderer::fillAnalytic(Pixmap& pixmap, const Path& path, const Paint& paint) {
  coreVerbs.clear();
  corePoints.clear();
  detail::appendCorePath(path, coreVerbs, corePoints);
  fillCore(pixmap, paint, toRasterRule(paint.FillRule));
}

namespace detail {

namespace {

// The bounds of the n corners (x, y pairs) a path visits, when they are four corners of an
// axis-aligned rectangle in order, perhaps with a fifth back at the first.
std::optional<std::array<float, 4>> cornerRectangle(const std::array<float, 10>& corner,
                                                    size_t n) {
  if (n != 4 && n != 5) return std::nullopt;
  if (n == 5 && (corner[8] != corner[0] || corner[9] != corner[1])) return std::nullopt;
  const auto x = [&](size_t i) { return corner[2 * i]; };
  const auto y = [&](size_t i) { return corner[2 * i + 1]; };
  const bool across = y(0) == y(1) && x(1) == x(2) && y(2) == y(3) && x(3) == x(0);
  const bool down = x(0) == x(1) && y(1) == y(2) && x(2) == x(3) && y(3) == y(0);
  if (!across && !down) return std::nullopt;
  return std::array<float, 4>{std::min(x(0), x(2)), std::min(y(0), y(2)), std::max(x(0), x(2)),
                              std::max(y(0), y(2))};
}

}  // namespace

std::optional<std::array<float, 4>> axisRectangle(std::span<const raster::PathVerb> verbs,
                                                  std::span<const float> pts) {
  // The corners, in order; curves that stay on the current point add nothing.
  std::array<float, 10> corner{};
  size_t n = 0, pi = 0;
  size_t count = verbs.size();
  if (count > 0 && verbs[count - 1] == raster::VerbClose) --count;
  if (count == 0 || verbs[0] != raster::VerbMoveTo) return std::nullopt;
  const auto take = [&](size_t k) -> const float* {
    if (pts.size() < pi + 2 * k) return nullptr;
    const float* p = pts.data() + pi;
    pi += 2 * k;
    return p;
  };
  for (size_t i = 0; i < count; ++i) {
    const raster::PathVerb v = verbs[i];
    const size_t k = v == raster::VerbMoveTo || v == raster::VerbLineTo ? 1
                     : v == raster::VerbQuadTo                         ? 2
                     : v == raster::VerbCubicTo                        ? 3
                                                                       : 0;
    if (k == 0 || (v == raster::VerbMoveTo && i != 0)) return std::nullopt;
    const float* p = take(k);
    if (p == nullptr) return std::nullopt;
    for (size_t j = 0; j < 2 * k; ++j) {
      if (!std::isfinite(p[j])) return std::nullopt;
    }
    if (k > 1) {
      for (size_t j = 0; j < k; ++j) {
        if (p[2 * j] != corner[2 * n - 2] || p[2 * j + 1] != corner[2 * n - 1]) return std::nullopt;
      }
      continue;
    }
    if (n == 5) return std::nullopt;
    corner[2 * n] = p[0];
    corner[2 * n + 1] = p[1];
    ++n;
  }
  return cornerRectangle(corner, n);
}

std::optional<std::array<float, 4>> axisRectangleWithin(const Path& path, const clipRect& r) {
  // axisRectangle's walk on the path's own points, each converted as appendCorePath does:
  // within r a coordinate is finite and far inside the float range, so toFloat32 is the
  // plain conversion and every float finite.
  const std::vector<PathElement>& elements = path.Elements();
  size_t count = elements.size();
  if (count > 0 && std::holds_alternative<kiv::Close>(elements[count - 1])) --count;
  if (count == 0 || count > 12 || !std::holds_alternative<kiv::MoveTo>(elements[0])) {
    return std::nullopt;
  }
  std::array<float, 10> corner;
  size_t n = 0;
  bool ok = true;
  const auto within = [&](const kiv::Point& p) -> bool {
    return (p.X >= r.MinX) & (p.X <= r.MaxX) & (p.Y >= r.MinY) & (p.Y <= r.MaxY);
  };
  // A curve's point adds nothing where it lies on the corner before it.
  const auto onCorner = [&](const kiv::Point& p) -> bool {
    return within(p) & (static_cast<float>(p.X) == corner[2 * n - 2]) &
           (static_cast<float>(p.Y) == corner[2 * n - 1]);
  };
  for (size_t i = 0; i < count && ok; ++i) {
    const PathElement& e = elements[i];
    const kiv::Point* p = nullptr;
    if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      p = &l->Point;
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      ok = onCorner(c->Control1) & onCorner(c->Control2) & onCorner(c->Point);
      continue;
    } else if (const auto* m = std::get_if<kiv::MoveTo>(&e); m && i == 0) {
      p = &m->Point;
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      ok = onCorner(q->Control) & onCorner(q->Point);
      continue;
    } else {
      return std::nullopt;
    }
    if (n == 5 || !within(*p)) return std::nullopt;
    corner[2 * n] = static_cast<float>(p->X);
    corner[2 * n + 1] = static_cast<float>(p->Y);
    ++n;
  }
  if (!ok) return std::nullopt;
  return cornerRectangle(corner, n);
}

// Bounds on whole pixels as the pixels they cover, clipped to w x h; null for others.
std::optional<std::array<int64_t, 4>> wholePixels(const std::array<float, 4>& r, int64_t w,
                                                  int64_t h) {
  for (const float v : r) {
    if (!(std::floor(v) == v)) return std::nullopt;
  }
  const auto clamp = [](float v, int64_t hi) {
    return static_cast<int64_t>(std::clamp<double>(v, 0, static_cast<double>(hi)));
  };
  return std::array<int64_t, 4>{clamp(r[0], w), clamp(r[1], h), clamp(r[2], w), clamp(r[3], h)};
}

std::optional<std::array<int64_t, 4>> pixelRectangle(const std::vector<raster::PathVerb>& verbs,
                                                     const std::vector<float>& pts, int64_t w,
                                                     int64_t h) {
  const std::optional<std::array<float, 4>> r = axisRectangle(verbs, pts);
  return r ? wholePixels(*r, w, h) : std::nullopt;
}

}  // namespace detail

bool SoftwareRenderer::fillRectangle(Pixmap& pixmap, const Paint& paint,
                                     const std::array<float, 4>& rect) {
  const int64_t w = std::min(pixmap.Width(), width), h = std::min(pixmap.Height(), height);
  if (const auto r = detail::wholePixels(rect, w, h)) {
    recordingOK = false;
    // Its rows are whole spans of full coverage: no edges or cells to make.
    const std::optional<RGBA> solid = solidColorFromPaint(paint);
    if (solid) blendCache->SetColor(*solid);
    // Rows across the whole target follow one another in memory: no need to stream them.
    const bool wholeRows = (*r)[0] == 0 && (*r)[2] == pixmap.Width();
    const streamedRuns streamed(*blendCache, !wholeRows && streamsRuns(pixmap, solid));
    const auto [x0, y0, x1, y1] = *r;
    if (solid && solid->A == 1 && !paint.ClipCoverage) {
      // blendSpan's stores of an opaque colour, without its tests per row.
      uint32_t word;
      std::memcpy(&word, blendCache->opaque, 4);
      const int64_t pw = pixmap.Width();
      for (int64_t y = y0; y < y1 && x0 < x1; ++y) {
        pixmap.storeWhole(x0, x1, y);
        uint8_t* const d = pixmap.pixels() + (x0 + y * pw) * 4;
        storeRun(d, d + (x1 - x0) * 4, word, blendCache->streamRuns);
      }
      return true;
    }
    if (solid && !paint.ClipCoverage) {  // fillSpan's common case, without a call per row
      for (int64_t y = y0; y < y1 && x0 < x1; ++y) blendSpan(pixmap, x0, x1, y, *blendCache, 255);
      return true;
    }
    for (int64_t y = y0; y < y1 && x0 < x1; ++y) fillSpan(pixmap, paint, solid, x0, x1, y, 255);
    return true;
  }
  return fillAxisRectangle(pixmap, paint, rect);
}

void SoftwareRenderer::fillCore(Pixmap& pixmap, const Paint& paint, raster::FillRule rule) {
  const std::optional<std::array<float, 4>> rect = detail::axisRectangle(coreVerbs, corePoints);
  if (rect && fillRectangle(pixmap, paint, *rect)) return;
  forEachBand(pixmap.Width(), pixmap.Height(), [&](int64_t bandX, int64_t bandW) {
    fillBand(pixmap, paint, rule, bandX, std::min(bandW, width - bandX));
  });
}

namespace {

// Rectangles whose pixels span at most this many columns and rows are blended pixel by
// pixel. An opaque colour's middle pixels are stored, which leaves the side columns and the
// first and last rows to blend: that stays the faster way a few pixels further, to a 16 px
// square at any alignment and a little beyond.
constexpr int64_t kSmallRectangleSide = 16;
constexpr int64_t kSmallOpaqueRectangleSide = 20;

// blendSpan on pixel x of each of rows [y0, y1) at one coverage: the bytes met down a
// column repeat (a bar over a flat area), so each new pixel is blended once and the rest
// copied from it.
void blendColumn(Pixmap& pm, int64_t x, int64_t y0, int64_t y1, spanBlendCache& cache,
                 int coverage) {
  if (y0 >= y1) return;
  const auto stride = static_cast<ptrdiff_t>(pm.Width() * 4);
  uint8_t* d = pm.Data().data() + (x + y0 * pm.Width()) * 4;
  // Each row's pixel lies on its own cache line, a page or more from the last on a large
  // target, where no hardware prefetcher follows: the rows ahead are asked for in time.
  constexpr int64_t kAhead = 12;
  const auto prefetch = [&](int64_t y, const uint8_t* at) {
    if (y + kAhead < y1) __builtin_prefetch(at + kAhead * stride, 1);
  };
  if (coverage == 255 && cache.color.A == 1) {
    uint32_t word;
    std::memcpy(&word, cache.opaque, 4);
    for (int64_t y = y0; y < y1; ++y, d += stride) {
      prefetch(y, d);
      std::memcpy(d, &word, 4);
    }
    return;
  }
  // The products of the coverage are made once for the column (blendRun makes them per
  // call); each pixel then takes blendFixed's few integer steps.
  std::optional<spanBlend> e;
  if (cache.fixedOK) e.emplace(cache, coverage);
  uint32_t lastIn = 0, lastOut = 0;
  bool known = false;
  for (int64_t y = y0; y < y1; ++y, d += stride) {
    prefetch(y, d);
    uint32_t in;
    std::memcpy(&in, d, 4);
    if (known && in == lastIn) {
      std::memcpy(d, &lastOut, 4);
      continue;
    }
    if (e) {
      blendFixedPixel(d, *e);
    } else {
      blendRun(d, d + 4, cache, coverage);
    }
    lastIn = in;
    std::memcpy(&lastOut, d, 4);
    known = true;
  }
}

// blendColumn on columns x and x + 1 at once, at their own coverages: a row's two pixels
// are read and, when both repeat the row before's, written as one.
void blendColumnPair(Pixmap& pm, int64_t x, int64_t y0, int64_t y1, spanBlendCache& cache,
                     int leftCoverage, int rightCoverage) {
  if (y0 >= y1) return;
  const auto stride = static_cast<ptrdiff_t>(pm.Width() * 4);
  uint8_t* d = pm.Data().data() + (x + y0 * pm.Width()) * 4;
  constexpr int64_t kAhead = 12;
  struct side {
    side(spanBlendCache& cache, int coverage) : cache(cache), coverage(coverage) {
      if (cache.fixedOK) e.emplace(cache, coverage);
    }
    void blend(uint8_t* p) {
      if (e) {
        blendFixedPixel(p, *e);
      } else {
        blendRun(p, p + 4, cache, coverage);
      }
    }
    spanBlendCache& cache;
    int coverage;
    std::optional<spanBlend> e;
  } left(cache, leftCoverage), right(cache, rightCoverage);
  uint64_t lastIn = 0, lastOut = 0;
  bool known = false;
  for (int64_t y = y0; y < y1; ++y, d += stride) {
    if (y + kAhead < y1) __builtin_prefetch(d + kAhead * stride, 1);
    uint64_t in;
    std::memcpy(&in, d, 8);
    if (known && in == lastIn) {
      std::memcpy(d, &lastOut, 8);
      continue;
    }
    // Each pixel as its own column's last, when only one of them changed.
    const bool leftSame = known && std::memcmp(d, &lastIn, 4) == 0;
    const bool rightSame = known && std::memcmp(d + 4, reinterpret_cast<const uint8_t*>(&lastIn) + 4, 4) == 0;
    if (leftSame) {
      std::memcpy(d, &lastOut, 4);
    } else {
      left.blend(d);
    }
    if (rightSame) {
      std::memcpy(d + 4, reinterpret_cast<const uint8_t*>(&lastOut) + 4, 4);
    } else {
      right.blend(d + 4);
    }
    lastIn = in;
    std::memcpy(&lastOut, d, 8);
    known = true;
  }
}

// A row of a small rectangle's pixels from its left side on: the left side's pixel, the
// pixels between, and the right side's pixel when it shows, each part at its coverage.
struct smallRow {
  int left = 0, middle = 0, right = 0;
  int64_t between = 0;
  bool rightShows = false;
};

// blendSpan on one pixel at d (clear: the pixmap knows it to be clear), without a span's
// set-up.
inline void blendSmallPixel(uint8_t* d, spanBlendCache& cache, int coverage, bool clear) {
  if (coverage == 0) return;
  if (coverage == 255 && cache.color.A == 1) {
    std::memcpy(d, cache.opaque, 4);
    return;
  }
  if (clear) {
    const uint32_t word = overClearWord(cache, coverage);
    std::memcpy(d, &word, 4);
    return;
  }
  // As blendSpan's short runs: from the memo when the pixel was met before.
  uint32_t in;
  std::memcpy(&in, d, 4);
  spanBlendCache::MemoEntry& m = cache.Memo(in, coverage);
  const uint32_t tag = cache.MemoTag(coverage);
  if (m.tag == tag && m.in == in) {
    std::memcpy(d, &m.out, 4);
    return;
  }
  spanBlend e(cache, coverage);
  blendFixedPixel(d, e);
  m.in = in;
  std::memcpy(&m.out, d, 4);
  m.tag = tag;
}

// blendSpan over the parts of a small rectangle's row at x0 (inside the pixmap), with the
// pixmap's record of clear pixels taken once for the row: the same bytes.
void blendSmallRow(Pixmap& pm, int64_t x0, int64_t y, spanBlendCache& cache, const smallRow& row) {
  const int64_t n = 1 + row.between + (row.rightShows ? 1 : 0);
  const bool clear = pm.takeClear(x0, x0 + n, y);
  uint8_t* d = pm.pixels() + (x0 + y * pm.Width()) * 4;
  blendSmallPixel(d, cache, row.left, clear);
  d += 4;
  uint8_t* const stop = d + 4 * row.between;
  if (row.middle == 255 && cache.color.A == 1) {
    for (; d != stop; d += 4) std::memcpy(d, cache.opaque, 4);
  } else if (row.between >= 4 && !clear && row.middle != 0) {
    blendRun(d, stop, cache, row.middle);  // as blendSpan's longer runs
    d = stop;
  } else {
    for (; d != stop; d += 4) blendSmallPixel(d, cache, row.middle, clear);
  }
  if (row.rightShows) blendSmallPixel(d, cache, row.right, clear);
}

#if defined(__SSE2__)
// spanBlendCache::RowLanes for a coverage: its spanBlend's products, where a coverage of 0
// leaves a pixel as it is and full coverage of an opaque colour stores the colour. Those
// two take products whose sums give their bytes exactly (d·2^23, and the colour's
// byte·2^23) with half a byte added instead of the window, so that no sum lies near a
// whole number. The own and recalled outs are learnt from the pixels that take the double
// formula (rowLanes::Remember).
[[gnu::noinline]] spanBlendCache::RowLanes& newRowLanes(spanBlendCache& cache, int coverage) {
  spanBlendCache::RowLanes& l = cache.NewRowLanes(coverage);
  const spanBlend e(cache, coverage);
  const auto lane = [](uint32_t v) { return static_cast<int32_t>(v); };
  __m128i f;
  uint32_t fi, window = uint32_t{1} << (kFixedShift - 1);
  if (coverage == 0) {
    f = _mm_setzero_si128();
    fi = uint32_t{1} << kFixedShift;
  } else if (coverage == 255 && cache.color.A == 1) {
    uint32_t opaque;
    std::memcpy(&opaque, cache.opaque, 4);
    f = _mm_slli_epi32(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(lane(opaque)),
                                                            _mm_setzero_si128()),
                                          _mm_setzero_si128()),
                       kFixedShift);
    fi = 0;
  } else {
    f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e.fixed));
    fi = e.fixedI;
    window = kFixedWindow;
  }
  l.fixedWindow = _mm_add_epi32(f, _mm_set1_epi32(lane(window)));
  l.words = _mm_set_epi32(0, 0, lane((fi >> 16) * 0x10001u), lane((fi & 0xFFFF) * 0x10001u));
  l.known = _mm_setzero_si128();
  return l;
}

// The products of one row's three coverages (the left side's, the middle's, and the last
// pixel's: the right side's where it shows, else the middle's) in SSE lanes 0 to 2, for
// smallRectangleRows's quads. Where an opaque colour is drawn over itself, a channel whose
// byte is whole gives a whole sum, which the fixed-point blend cannot decide; a flat
// area's pixel (the background's) may do the same. Each coverage keeps what the double
// formula gave over the colour's own opaque pixel, and over one other pixel, the last that
// took it.
struct rowLanes {
  rowLanes(spanBlendCache& cache, const smallRow& row)
      : cache(cache),
        coverage{row.left, row.middle, row.rightShows ? row.right : row.middle},
        storesMiddle(row.middle == 255 && cache.color.A == 1) {
    for (int j = 0; j < 3; ++j) {
      spanBlendCache::RowLanes* l = cache.KnownRowLanes(coverage[j]);
      entry[j] = l != nullptr ? l : &newRowLanes(cache, coverage[j]);
      fixedWindow[j] = entry[j]->fixedWindow;
    }
    words();
  }
  // The entries' words and what they know, lane j from entry j.
  void words() {
    const __m128i zero = _mm_setzero_si128();
    const auto transpose = [&](__m128i a, __m128i b, __m128i c, __m128i (&out)[4]) {
      const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
      const __m128i t2 = _mm_unpacklo_epi32(c, zero), t3 = _mm_unpackhi_epi32(c, zero);
      out[0] = _mm_unpacklo_epi64(t0, t2);
      out[1] = _mm_unpackhi_epi64(t0, t2);
      out[2] = _mm_unpacklo_epi64(t1, t3);
      out[3] = _mm_unpackhi_epi64(t1, t3);
    };
    __m128i w[4], k[4];
    transpose(entry[0]->words, entry[1]->words, entry[2]->words, w);
    transpose(entry[0]->known, entry[1]->known, entry[2]->known, k);
    low = w[0];
    high = w[1];
    ownOut = w[2];
    recalledOut = w[3];
    ownKnown = k[0];
    recalledKnown = k[1];
    recalledIn = k[2];
  }
  // A pixel in of lane j (own: the colour's opaque pixel) took the double formula, giving
  // out: later ones, in this rectangle and others, take it from here.
  void Remember(int j, uint32_t in, uint32_t out, bool own) {
    spanBlendCache::RowLanes& l = *entry[j];
    alignas(16) uint32_t w[4], k[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), l.words);
    _mm_store_si128(reinterpret_cast<__m128i*>(k), l.known);
    w[own ? 2 : 3] = out;
    k[own ? 0 : 1] = ~uint32_t{0};
    if (!own) k[2] = in;
    l.words = _mm_load_si128(reinterpret_cast<const __m128i*>(w));
    l.known = _mm_load_si128(reinterpret_cast<const __m128i*>(k));
    words();
  }
  spanBlendCache& cache;
  int coverage[3];
  bool storesMiddle;  // the middle's pixels take the opaque colour
  spanBlendCache::RowLanes* entry[3];
  __m128i fixedWindow[3];                  // fixed plus the window, a lane per channel
  __m128i low, high;                       // fixedI's halves, twice in each lane
  __m128i ownOut, ownKnown;                // over the colour's own opaque pixel
  __m128i recalledIn, recalledOut, recalledKnown;  // over another pixel
  // smallRectangleRows::Row's last pixels and their bytes, once lastKnown.
  __m128i lastIn = _mm_setzero_si128(), lastOut = _mm_setzero_si128();
  bool lastKnown = false;
};

// A small rectangle's rows blended four pixels at a time, each pixel at its own coverage,
// with no branch per pixel: a small square's side pixels, each over its own bytes, made
// the per-pixel blends' branches mispredict most of the time. A row of n pixels (1 to
// kSmallRectangleSide) is read as quads: from its start, four pixels at a time, and the
// last four ending at its end (over some of the ones before, read before any is written,
// so those take the same bytes twice); a row of four or fewer as one quad with its last
// pixel in lane 3. So the left side's pixel is always lane 0 of the first quad and the
// last pixel lane 3 of the last. A pixel that rowLanes knows takes its bytes without a
// test of its sums, and a quad whose other bytes lie near whole numbers takes the double
// formula pixel by pixel.
class smallRectangleRows {
 public:
  smallRectangleRows(const spanBlendCache& cache, int64_t n)
      : n(n),
        ones(_mm_set1_epi32(static_cast<int32_t>(cache.onesBytes))),
        zeros(_mm_set1_epi32(static_cast<int32_t>(cache.zerosBytes))),
        opaqueWord(word(cache.opaque)),
        opaque(_mm_set1_epi32(static_cast<int32_t>(opaqueWord))) {}

  // The row's n pixels at d.
  // With `repeat` (the full rows, down which the pixels met over a flat area repeat), a
  // row of four or fewer, or of an opaque colour's sides, whose pixels are the last such
  // row's takes its bytes again.
  void Row(uint8_t* d, rowLanes& r, bool repeat) const {
    if (n <= 4) {
      __m128i px = _mm_cvtsi32_si128(static_cast<int32_t>(word(d)));
      if (n == 4) {
        px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
      } else if (n > 1) {
        const __m128i last = _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int32_t>(word(d + 4 * (n - 1)))), 4);
        px = _mm_unpacklo_epi64(n == 3 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)) : px, last);
      }
      constexpr int kReal[5] = {0, 0x1, 0x9, 0xB, 0xF};
      const __m128i out = repeated(px, r, kReal[n], repeat);
      if (n == 4) return _mm_storeu_si128(reinterpret_cast<__m128i*>(d), out);
      if (n == 3) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), out);
      } else {
        store(d, out);
      }
      if (n > 1) store(d + 4 * (n - 1), _mm_srli_si128(out, 12));
      return;
    }
    if (r.storesMiddle && n >= 6) {
      // The sides' pixels as a row of two, the rest stored.
      const __m128i sides = _mm_unpacklo_epi64(
          _mm_cvtsi32_si128(static_cast<int32_t>(word(d))),
          _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int32_t>(word(d + 4 * (n - 1)))), 4));
      const __m128i out = repeated(sides, r, 0x9, repeat);
      uint8_t* const end = d + 4 * (n - 1);
      uint8_t* q = d + 4;
      for (; end - q >= 16; q += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(q), opaque);
      if (q != end) _mm_storeu_si128(reinterpret_cast<__m128i*>(end - 16), opaque);
      store(d, out);
      store(end, _mm_srli_si128(out, 12));
      return;
    }
    uint8_t* const lastAt = d + 4 * (n - 4);
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lastAt));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     quad<true, false>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d)), r, 0xF));
    for (uint8_t* q = d + 16; q < lastAt; q += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                       quad<false, false>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), r, 0xF));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lastAt), quad<false, true>(last, r, 0xF));
  }

 private:
  // quad<true, true>, or the last bytes it gave where px repeats the last pixels.
  [[gnu::always_inline]] __m128i repeated(__m128i px, rowLanes& r, int real, bool repeat) const {
    if (repeat && r.lastKnown && _mm_movemask_epi8(_mm_cmpeq_epi8(px, r.lastIn)) == 0xFFFF) {
      return r.lastOut;
    }
    const __m128i out = quad<true, true>(px, r, real);
    r.lastIn = px;
    r.lastOut = out;
    r.lastKnown = true;
    return out;
  }
  static uint32_t word(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static void store(uint8_t* p, __m128i v) {
    const auto w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &w, 4);
  }

  // The four pixels px blended (lane 0 at the left side's coverage with `left`, lane 3 at
  // the last pixel's with `last`, the rest at the middle's); `real`: the lanes that are
  // pixels of the row, the only ones whose bytes are worked out exactly.
  template <bool left, bool last>
  [[gnu::always_inline]] __m128i quad(__m128i px, rowLanes& r, int real) const {
    constexpr int l = left ? 0 : 1, e = last ? 2 : 1;
    const __m128i zero = _mm_setzero_si128();
    const __m128i low[2] = {_mm_shuffle_epi32(r.low, _MM_SHUFFLE(1, 1, l, l)),
                            _mm_shuffle_epi32(r.low, _MM_SHUFFLE(e, e, 1, 1))};
    const __m128i high[2] = {_mm_shuffle_epi32(r.high, _MM_SHUFFLE(1, 1, l, l)),
                             _mm_shuffle_epi32(r.high, _MM_SHUFFLE(e, e, 1, 1))};
    const __m128i fixedWindow[4] = {r.fixedWindow[l], r.fixedWindow[1], r.fixedWindow[1],
                                    r.fixedWindow[e]};
    __m128i w[4];  // fixed + d·fixedI + kFixedWindow per byte
    detail::fixedSums(px, low, high, fixedWindow, w);
    constexpr int kLanes = _MM_SHUFFLE(e, 1, 1, l);
    const __m128i own =
        _mm_and_si128(_mm_cmpeq_epi32(px, opaque), _mm_shuffle_epi32(r.ownKnown, kLanes));
    const __m128i recalled =
        _mm_and_si128(_mm_cmpeq_epi32(px, _mm_shuffle_epi32(r.recalledIn, kLanes)),
                      _mm_shuffle_epi32(r.recalledKnown, kLanes));
    const __m128i exact = _mm_or_si128(
        _mm_or_si128(own, recalled),
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(px, _mm_set1_epi8(-1)), ones),
                     _mm_and_si128(_mm_cmpeq_epi8(px, zero), zeros)));
    const __m128i nearBytes = _mm_andnot_si128(exact, detail::nearWholeBytes(w));
    const int near =
        ~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(nearBytes, zero))) & real;
    __m128i out = detail::fixedSumBytes(w);
    out = _mm_or_si128(_mm_andnot_si128(recalled, out),
                       _mm_and_si128(recalled, _mm_shuffle_epi32(r.recalledOut, kLanes)));
    out = _mm_or_si128(_mm_andnot_si128(own, out), _mm_and_si128(own, _mm_shuffle_epi32(r.ownOut, kLanes)));
    if (near != 0) [[unlikely]] out = exactLanes(px, out, near, r, l, e);
    return out;
  }

  // out with the pixels of the lanes in `near` blended from px by the double formula where
  // a byte needs it.
  [[gnu::noinline]] __m128i exactLanes(__m128i px, __m128i out, int near, rowLanes& r, int l,
                                       int e) const {
    alignas(16) uint8_t bytes[16];
    alignas(16) uint8_t in[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), out);
    _mm_store_si128(reinterpret_cast<__m128i*>(in), px);
    for (int k = 0; k < 4; ++k) {
      if ((near >> k & 1) == 0) continue;
      const int j = k == 0 ? l : k == 3 ? e : 1;
      std::memcpy(bytes + 4 * k, in + 4 * k, 4);
      spanBlend b(r.cache, r.coverage[j]);
      blendFixedPixel(bytes + 4 * k, b);
      const uint32_t pixel = word(in + 4 * k);
      r.Remember(j, pixel, word(bytes + 4 * k), pixel == opaqueWord);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
  }

  int64_t n;
  __m128i ones, zeros;  // a pixel's spanBlendCache::onesBytes and zerosBytes in each lane
  uint32_t opaqueWord;  // the colour's opaque pixel
  __m128i opaque;       // the same in each lane
};

// blendSmallRow, kept out of line where it is rare.
[[gnu::noinline]] void clearRow(Pixmap& pm, int64_t x0, int64_t y, spanBlendCache& cache,
                                const smallRow& row) {
  blendSmallRow(pm, x0, y, cache, row);
}

// The rows [top, bottom] of a small rectangle from column x0 on: those in [fullTop,
// fullEnd) as fullRow, the others as partRow(y) gives them. (Kept out of its caller, whose
// code for larger rectangles was slower with it inside.)
template <class PartRow>
[[gnu::noinline]] void blendSmallRectangle(Pixmap& pm, spanBlendCache& cache, int64_t x0,
                                           int64_t top, int64_t bottom, int64_t fullTop,
                                           int64_t fullEnd, const smallRow& fullRow,
                                           PartRow partRow) {
  const int64_t n = 1 + fullRow.between + (fullRow.rightShows ? 1 : 0);
  const smallRectangleRows rows(cache, n);
  const auto blendRow = [&](int64_t y, const smallRow& r, rowLanes& lanes, bool repeat) {
    // Clear pixels are blended without being read.
    if (pm.isClear(x0, x0 + n, y)) [[unlikely]] {
      clearRow(pm, x0, y, cache, r);
      return;
    }
    pm.markWritten(x0, x0 + n, y);
    rows.Row(pm.pixels() + (x0 + y * pm.Width()) * 4, lanes, repeat);
  };
  const auto part = [&](int64_t y) {
    const smallRow r = partRow(y);
    rowLanes lanes(cache, r);
    blendRow(y, r, lanes, false);
  };
  for (int64_t y = top; y < std::min(fullTop, bottom + 1); ++y) part(y);
  if (fullTop < fullEnd) {
    rowLanes full(cache, fullRow);
    for (int64_t y = fullTop; y < fullEnd; ++y) blendRow(y, fullRow, full, true);
  }
  for (int64_t y = std::max(fullEnd, fullTop); y <= bottom; ++y) part(y);
}
#endif

}  // namespace

namespace {

// A rectangle's side as the edge builder and the cell filler place it on a target `limit`
// pixels across: before the target's start it is cut to the start, at or past its end it
// covers nothing that shows, and in between it is rounded to 24.8.
int64_t axisSideFixed(float v, int64_t limit) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<float>(limit)) return limit * raster::cellwalk::kOne;
  return raster::cellwalk::ToFixed(v);
}

// The pixels {x0, y0, x1, y1} (inclusive) that fillAxisRectangle may draw for bounds r on
// a w x h target; null where it draws none.
std::optional<std::array<int64_t, 4>> axisRectanglePixels(const std::array<float, 4>& r,
                                                          int64_t w, int64_t h) {
  const int64_t x0 = axisSideFixed(r[0], w), x1 = axisSideFixed(r[2], w);
  const int64_t y0 = axisSideFixed(r[1], h), y1 = axisSideFixed(r[3], h);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  return std::array<int64_t, 4>{x0 >> raster::cellwalk::kShift, y0 >> raster::cellwalk::kShift,
                                (x1 - 1) >> raster::cellwalk::kShift,
                                (y1 - 1) >> raster::cellwalk::kShift};
}

}  // namespace

namespace detail {

bool axisRectangleRun::Add(std::span<const raster::PathVerb> verbs, std::span<const float> pts) {
  const std::optional<std::array<float, 4>> r = axisRectangle(verbs, pts);
  return r && Add(*r);
}

bool axisRectangleRun::Add(const std::array<float, 4>& r) {
  const std::optional<std::array<int64_t, 4>> p = axisRectanglePixels(r, w, h);
  if (!p) return true;  // nothing of it shows
  if (last) {
    apart[0] = apart[0] && (*last)[2] < (*p)[0];
    apart[1] = apart[1] && (*p)[2] < (*last)[0];
    apart[2] = apart[2] && (*last)[3] < (*p)[1];
    apart[3] = apart[3] && (*p)[3] < (*last)[1];
    if (!(apart[0] || apart[1] || apart[2] || apart[3])) return false;
  }
  last = p;
  out.push_back(r);
  return true;
}

bool separateAxisRectangles(std::span<const raster::PathVerb> verbs, std::span<const float> pts,
                            int64_t w, int64_t h, std::vector<std::array<float, 4>>& out) {
  axisRectangleRun run(w, h, out);
  size_t pi = 0;
  for (size_t i = 0; i < verbs.size();) {
    const size_t begin = i, pointsBegin = pi;
    do {
      const raster::PathVerb v = verbs[i];
      pi += v == raster::VerbMoveTo || v == raster::VerbLineTo ? 2
            : v == raster::VerbQuadTo                          ? 4
            : v == raster::VerbCubicTo                         ? 6
                                                               : 0;
      ++i;
    } while (i < verbs.size() && verbs[i] != raster::VerbMoveTo);
    if (pi > pts.size()) return false;
    if (!run.Add(verbs.subspan(begin, i - begin), pts.subspan(pointsBegin, pi - pointsBegin))) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

namespace {

// Gathers into run the butt-capped outlines of stroke input that is open subpaths of one
// axis-aligned line each (axisAlignedPieces), as the expander makes them (one rectangle
// each) in float32 device pixels as the edge builder gets them, without the expander's
// walk. False where a line has no length or an outline is not a rectangle of finite
// corners, or where run refuses one.
bool gatherButtLines(const std::vector<stroke::PathElement>& in, double width,
                     detail::axisRectangleRun& run) {
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    const stroke::Point& p0 = std::get<stroke::MoveTo>(in[i]).Point;
    const stroke::Point& p = std::get<stroke::LineTo>(in[i + 1]).Point;
    if (p == p0) return false;
    const std::array<stroke::Point, 4> c = stroke::ButtLineOutline(p0, p, width);
    std::array<float, 8> v{};
    for (size_t k = 0; k < 4; ++k) {
      v[2 * k] = toFloat32(c[k].X);
      v[2 * k + 1] = toFloat32(c[k].Y);
    }
    const auto x = [&](size_t k) { return v[2 * k]; };
    const auto y = [&](size_t k) { return v[2 * k + 1]; };
    // Either way round, every coordinate is one of the first and third corners'.
    const bool rectangle = ((y(0) == y(1) && x(1) == x(2) && y(2) == y(3) && x(3) == x(0)) ||
                            (x(0) == x(1) && y(1) == y(2) && x(2) == x(3) && y(3) == y(0))) &&
                           std::isfinite(x(0)) && std::isfinite(y(0)) && std::isfinite(x(2)) &&
                           std::isfinite(y(2));
    if (!rectangle) return false;
    if (!run.Add({std::min(x(0), x(2)), std::min(y(0), y(2)), std::max(x(0), x(2)),
                  std::max(y(0), y(2))})) {
      return false;
    }
  }
  return true;
}

}  // namespace

void SoftwareRenderer::drawAxisRectangles(Pixmap& pixmap, const Paint& paint) {
  const std::optional<RGBA> solid = solidColorFromPaint(paint);
  if (solid) blendCache->SetColor(*solid);
  const streamedRuns streamed(*blendCache, streamsRuns(pixmap, solid));
  for (const std::array<float, 4>& r : axisRects) drawAxisRectangle(pixmap, paint, solid, r);
}

bool SoftwareRenderer::axisRectanglesFit(const Pixmap& pixmap) const {
  // The cell filler's target: one band, and 24.8 sides within 32 bits.
  constexpr int64_t kMaxSide = int64_t{1} << 22;
  return pixmap.Width() <= kBandWidth && std::min(pixmap.Height(), height) <= kMaxSide;
}

bool SoftwareRenderer::fillAxisRectangle(Pixmap& pixmap, const Paint& paint,
                                         const std::array<float, 4>& r) {
  if (!axisRectanglesFit(pixmap)) return false;
  const int64_t w = std::min(pixmap.Width(), width);
  const std::optional<RGBA> solid = solidColorFromPaint(paint);
  if (solid) blendCache->SetColor(*solid);
  // Rows across the whole target follow one another in memory: no need to stream them, and
  // ordinary stores leave the target in the cache for what is drawn over it.
  const bool wholeRows = axisSideFixed(r[0], w) < raster::cellwalk::kOne &&
                         axisSideFixed(r[2], w) >= (w - 1) * raster::cellwalk::kOne;
  const streamedRuns streamed(*blendCache, !wholeRows && streamsRuns(pixmap, solid));
  drawAxisRectangle(pixmap, paint, solid, r);
  return true;
}

// On a 64-byte boundary: its loops are a thin bar's or marker's whole cost, and where the
// code before it moved them across a boundary, a chart of thin bars took 6% longer.
[[gnu::aligned(64)]] void SoftwareRenderer::drawAxisRectangle(Pixmap& pixmap, const Paint& paint,
                                                             const std::optional<RGBA>& solid,
                                                             const std::array<float, 4>& r) {
  const int64_t w = std::min(pixmap.Width(), width), h = std::min(pixmap.Height(), height);
  if (w <= 0 || h <= 0) return;
  const auto fixed = axisSideFixed;
  const int64_t x0 = fixed(r[0], w), x1 = fixed(r[2], w);
  const int64_t y0 = fixed(r[1], h), y1 = fixed(r[3], h);
  if (x0 >= x1 || y0 >= y1) return;
  constexpr int64_t kOne = raster::cellwalk::kOne;
  const int64_t ea = x0 >> raster::cellwalk::kShift, fa = x0 & raster::cellwalk::kMask;
  const int64_t eb = x1 >> raster::cellwalk::kShift, fb = x1 & raster::cellwalk::kMask;
  // The windings of the cells the two sides make in a row they cross for `rows` units:
  // twice the area right of the left side in its column, full height between, and twice
  // the area left of the right side in its column.
  // Inline: returned from a call, the three were packed into a word through memory, whose
  // load waited on their stores.
  struct rowAlphas {
    int left, middle, right;
  };
  const auto alphas = [&](int64_t rows) __attribute__((always_inline)) {
    const auto alpha = [](int64_t winding) -> int {
      return raster::cellwalk::AlphaOf<raster::FillRuleNonZero>(winding);
    };
    if (ea == eb) return rowAlphas{alpha(2 * rows * (fb - fa)), 0, 0};
    return rowAlphas{alpha(2 * rows * (kOne - fa)), alpha(2 * kOne * rows), alpha(2 * rows * fb)};
  };
  const int64_t right = std::min(eb, w - 1);  // the last column that can show
  const auto row = [&](int64_t y, const rowAlphas& a) {
    if (ea == eb) {
      if (a.left != 0) fillSpan(pixmap, paint, solid, ea, ea + 1, y, static_cast<uint8_t>(a.left));
      return;
    }
    // The run between the sides takes in a side column of the same coverage (a side on
    // whole pixels).
    int64_t begin = ea + 1, end = std::min(eb, w);
    if (a.middle != 0 && begin < end) {
      if (a.left == a.middle) begin = ea;
      if (eb == right && a.right == a.middle) end = eb + 1;
      fillSpan(pixmap, paint, solid, begin, end, y, static_cast<uint8_t>(a.middle));
    }
    if (a.left != 0 && begin != ea) {
      fillSpan(pixmap, paint, solid, ea, ea + 1, y, static_cast<uint8_t>(a.left));
    }
    if (eb == right && a.right != 0 && end != eb + 1) {
      fillSpan(pixmap, paint, solid, eb, eb + 1, y, static_cast<uint8_t>(a.right));
    }
  };
  const int64_t top = y0 >> raster::cellwalk::kShift, bottom = (y1 - 1) >> raster::cellwalk::kShift;
  // The rows' pixels are asked for at once: a small shape's rows are a row of the target
  // apart, so each starts a new cache line that no hardware prefetcher predicts.
  {
    const uint8_t* first = pixmap.pixels() + (ea + top * pixmap.Width()) * 4;
    const uint8_t* last = pixmap.pixels() + (right + top * pixmap.Width()) * 4;
    const auto stride = static_cast<ptrdiff_t>(pixmap.Width() * 4);
    const bool twoLines = (reinterpret_cast<uintptr_t>(first) >> 6) != (reinterpret_cast<uintptr_t>(last) >> 6);
    for (int64_t y = top; y <= std::min(bottom, top + 15); ++y, first += stride, last += stride) {
      __builtin_prefetch(first, 1);
      if (twoLines) __builtin_prefetch(last, 1);
    }
  }
  // The rows the sides cross whole, between a partly covered first and last row.
  const int64_t fullTop = (y0 & raster::cellwalk::kMask) == 0 ? top : top + 1;
  const int64_t fullEnd = (y1 & raster::cellwalk::kMask) == 0 ? bottom + 1 : bottom;
  const int64_t small = solid && solid->A == 1 ? kSmallOpaqueRectangleSide : kSmallRectangleSide;
  if (solid && !paint.ClipCoverage && blendCache->fixedOK && right - ea < small &&
      bottom - top < small) {
    // Each row's pixels from ea: the left side's, those between (up to the target's end)
    // and the right side's where it shows, as row() blends them.
    const auto coverages = [&](const rowAlphas& a) {
      if (ea == eb) return smallRow{.left = a.left};
      return smallRow{.left = a.left,
                      .middle = a.middle,
                      .right = a.right,
                      .between = std::max<int64_t>(std::min(eb, w) - ea - 1, 0),
                      .rightShows = eb == right};
    };
#if defined(__SSE2__)
    blendSmallRectangle(pixmap, *blendCache, ea, top, bottom, fullTop, fullEnd,
                        coverages(alphas(kOne)), [&](int64_t y) {
                          return coverages(alphas(std::min(y1, (y + 1) * kOne) - std::max(y0, y * kOne)));
                        });
#else
    for (int64_t y = top; y <= bottom; ++y) {
      blendSmallRow(pixmap, ea, y, *blendCache,
                    coverages(alphas(std::min(y1, (y + 1) * kOne) - std::max(y0, y * kOne))));
    }
#endif
    return;
  }
  for (int64_t y = top; y < std::min(fullTop, bottom + 1); ++y) {
    row(y, alphas(std::min(y1, (y + 1) * kOne) - std::max(y0, y * kOne)));
  }
  if (fullTop < fullEnd) {
    const rowAlphas a = alphas(kOne);
    if (solid && !paint.ClipCoverage) {
      // Down the side columns once each (both at once when they are neighbours, as a thin
      // bar's are); the rows between them as runs, which take in a side column of the same
      // coverage (a side on whole pixels).
      bool leftColumn = a.left != 0, rightColumn = ea != eb && eb == right && a.right != 0;
      int64_t runStart = ea + 1, runEnd = std::min(eb, w);
      if (ea != eb && a.middle != 0) {
        if (leftColumn && a.left == a.middle) runStart = ea, leftColumn = false;
        if (rightColumn && a.right == a.middle) runEnd = eb + 1, rightColumn = false;
      }
      if (leftColumn && rightColumn && eb == ea + 1) {
        blendColumnPair(pixmap, ea, fullTop, fullEnd, *blendCache, a.left, a.right);
      } else {
        if (leftColumn) blendColumn(pixmap, ea, fullTop, fullEnd, *blendCache, a.left);
        if (rightColumn) blendColumn(pixmap, eb, fullTop, fullEnd, *blendCache, a.right);
      }
      if (ea != eb && a.middle != 0 && runStart < runEnd) {
        for (int64_t y = fullTop; y < fullEnd; ++y) {
          blendSpan(pixmap, runStart, runEnd, y, *blendCache, a.middle);
        }
      }
    } else {
      for (int64_t y = fullTop; y < fullEnd; ++y) row(y, a);
    }
  }
  for (int64_t y = std::max(fullEnd, fullTop); y <= bottom; ++y) {
    row(y, alphas(std::min(y1, (y + 1) * kOne) - std::max(y0, y * kOne)));
  }
}

void SoftwareRenderer::CoverageSpans(const Path& path, FillRule rule, const SpanSink& span) {
  coreVerbs.clear();
  corePoints.clear();
  detail::appendCorePath(path, coreVerbs, corePoints);
  // Bands come one after another: on a target of several, the spans wait to be put in
  // row order.
  struct pending {
    int64_t y, x, n;
    uint8_t alpha;
  };
  std::vector<pending> later;
  const bool banded = width > kBandWidth;
  forEachBand(width, height, [&](int64_t bandX, int64_t bandW) {
    cellFiller->FillSpans(
        *edgeBuilder, toRasterRule(rule),
        [&](int64_t y, int64_t x, int64_t n, uint8_t alpha) {
          const int64_t begin = std::max<int64_t>(x, 0), end = std::min(x + n, bandW);
          if (y < 0 || y >= height || begin >= end) return;
          if (banded) {
            later.push_back({y, begin + bandX, end - begin, alpha});
          } else {
            span(y, begin + bandX, end - begin, alpha);
          }
        },
        [](int64_t) {});
  });
  std::stable_sort(later.begin(), later.end(),
                   [](const pending& a, const pending& b) { return a.y < b.y; });
  for (const pending& p : later) span(p.y, p.x, p.n, p.alpha);
}

void SoftwareRenderer::forEachBand(int64_t pw, int64_t ph,
                                   const std::function<void(int64_t, int64_t)>& fillBandAt) {
  const cellFillerEdges scope(*edgeBuilder);

  // Targets wider than one band are filled band by band, each with its own edges in
  // band-relative X; narrower ones are one band at the origin.
  float minX = std::numeric_limits<float>::max(), maxX = -minX;
  if (pw > kBandWidth) {
    for (size_t i = 0; i + 1 < corePoints.size(); i += 2) {
      minX = std::min(minX, corePoints[i]);  // NaN compares false and is skipped
      maxX = std::max(maxX, corePoints[i]);
    }
  }
  const corePathView core(coreVerbs, corePoints);
  for (int64_t bandX = 0; bandX == 0 || bandX < pw; bandX += kBandWidth) {
    const int64_t bandW = std::min(pw - bandX, kBandWidth);
    const auto left = static_cast<float>(bandX), right = static_cast<float>(bandX + bandW);
    if (pw > kBandWidth && (maxX < left - 2 || minX > right + 2)) continue;
    edgeBuilder->Reset();
    edgeBuilder->SetClipRect(bandClip(bandW, ph));
    if (bandX == 0) {
      edgeBuilder->BuildFromPath(&core, raster::IdentityTransform{});
    } else {
      edgeBuilder->BuildFromPath(&core, bandShift{left});
    }
    if (!edgeBuilder->IsEmpty()) fillBandAt(bandX, bandW);
  }
}

void SoftwareRenderer::fillSpan(Pixmap& pixmap, const Paint& paint,
                                const std::optional<RGBA>& solid, int64_t begin, int64_t end,
                                int64_t y, uint8_t alpha) {
  if (solid && !paint.ClipCoverage) {
    blendSpan(pixmap, begin, end, y, *blendCache, alpha);
    return;
  }
  if (solid) {
    blendClippedSpan(pixmap, paint, begin, end, y, *blendCache, alpha);
    return;
  }
  for (int64_t px = begin; px < end; ++px) {
    const int c = applyClipCoverage(paint, px, y, alpha);
    if (c == 0) continue;
    const RGBA color = paint.ColorAt(static_cast<double>(px) + 0.5, static_cast<double>(y) + 0.5);
    blendPixel(pixmap, px, y, color, c);
  }
}

void SoftwareRenderer::fillBand(Pixmap& pixmap, const Paint& paint, raster::FillRule rule,
                                int64_t bandX, int64_t bandW) {
  const std::optional<RGBA> solid = solidColorFromPaint(paint);
  if (solid) blendCache->SetColor(*solid);
  const streamedRuns streamed(*blendCache, streamsRuns(pixmap, solid));
  if (recording != nullptr) ++recordedBands;
  const int64_t pw = pixmap.Width();
  const bool clipped = static_cast<bool>(paint.ClipCoverage);
  // An opaque colour's spans of full coverage, most of its pixels, do not read the target.
  const bool reads = !solid || solid->A != 1;
  int64_t drawnBegin = -1, drawnEnd = -1;
  // Cuts pixels [x, x + n) of row y to the band and the pixmap: false where none are left.
  const auto place = [&](int64_t y, int64_t x, int64_t n, int64_t& begin, int64_t& end) {
    if (y < 0 || y >= pixmap.Height()) return false;
    begin = std::max<int64_t>(x, 0) + bandX;
    end = std::min(x + n, bandW) + bandX;
    if (begin >= end) return false;
    if (drawnBegin < 0) drawnBegin = begin;
    drawnEnd = end;
    return true;
  };
  const auto blendAt = [&](int64_t y, int64_t begin, int64_t end, uint8_t alpha) {
    if (solid && !clipped) {  // the common case, without a call
      blendSpan(pixmap, begin, end, y, *blendCache, alpha);
      if (recording != nullptr) [[unlikely]] record(y, begin, end, alpha);
      return;
    }
    recordingOK = false;
    fillSpan(pixmap, paint, solid, begin, end, y, alpha);
  };
  // The pixels along the edges come a few side by side, each at its own coverage: one
  // colour's are blended together, others a run of one coverage at a time.
  const bool together = solid && !clipped && recording == nullptr;
  cellFiller->FillPixels(
      *edgeBuilder, rule,
      [&](int64_t y, int64_t x, int64_t n, const uint8_t* alpha) {
        int64_t begin = 0, end = 0;
        if (!place(y, x, n, begin, end)) return;
        const uint8_t* a = alpha + (begin - bandX - x);
        if (together) {
          blendCoverages(pixmap, begin, y, a, end - begin, *blendCache);
          return;
        }
        forEachCoverageRun(a, end - begin, [&](int64_t i, int64_t j, int c) {
          blendAt(y, begin + i, begin + j, static_cast<uint8_t>(c));
        });
      },
      [&](int64_t y, int64_t x, int64_t n, uint8_t alpha) {
        int64_t begin = 0, end = 0;
        if (place(y, x, n, begin, end)) blendAt(y, begin, end, alpha);
      },
      [&](int64_t y) {
        // The next row's pixels are likely under this row's: start loading them while
        // the filler computes that row, unless they are clear and will not be read.
        if (reads && drawnBegin >= 0 && y + 1 < pixmap.Height() &&
            !pixmap.isClear(drawnBegin, drawnEnd, y + 1)) {
          const uint8_t* next = pixmap.pixels() + (y + 1) * pw * 4;
          for (int64_t b = drawnBegin * 4; b < drawnEnd * 4; b += 64) __builtin_prefetch(next + b);
        }
        drawnBegin = drawnEnd = -1;
      });
}

namespace detail {

strokeWidth deviceStrokeWidth(const Paint& paint) {
  const double scale = paint.TransformScale > 0 ? paint.TransformScale : 1;
  const double w = scale * paint.EffectiveLineWidth();
  // NaN falls to the one-pixel, full-coverage line, as before.
  return {std::max(1.0, w), std::clamp(std::isnan(w) ? 1.0 : w, 0.0, 1.0)};
}

namespace {

// Another pattern's colours with their alpha scaled.
class scaledAlphaPattern final : public Pattern {
 public:
  scaledAlphaPattern(std::shared_ptr<Pattern> inner, double factor)
      : inner_(std::move(inner)), factor_(factor) {}
  RGBA ColorAt(double x, double y) const override {
    RGBA c = inner_->ColorAt(x, y);
    c.A *= factor_;
    return c;
  }

 private:
  std::shared_ptr<Pattern> inner_;
  double factor_;
};

}  // namespace

Paint withCoverage(const Paint& paint, double coverage) {
  if (coverage == 1) return paint;
  Paint p = paint;
  if (p.Brush) {
    if (const auto* solid = std::get_if<SolidBrush>(&*p.Brush)) {
      RGBA c = solid->Color;
      c.A *= coverage;
      p.SetBrush(SolidBrush{c});
      return p;
    }
  }
  p.Brush.reset();
  p.Pattern = std::make_shared<scaledAlphaPattern>(paint.Pattern, coverage);
  return p;
}

}  // namespace detail

base::Status SoftwareRenderer::Stroke(Pixmap& pixmap, const Path& path, const Paint& strokePaint) {
  recordingOK = false;  // a stroke's runs are not a fill's
  const detail::strokeWidth width = detail::deviceStrokeWidth(strokePaint);
  std::optional<Paint> thin;
  if (width.coverage != 1) thin = detail::withCoverage(strokePaint, width.coverage);
  const Paint& paint = thin ? *thin : strokePaint;
  strokeInput.clear();
  detail::appendStrokeInput(path, paint, width.geometry, pixmap.Width(), pixmap.Height(),
                            strokeInput);

  stroke::Stroke style;
  style.Width = width.geometry;
  style.Cap = convertLineCap(paint.EffectiveLineCap());
  style.Join = convertLineJoin(paint.EffectiveLineJoin());
  style.MiterLimit = paint.EffectiveMiterLimit();
  if (!(style.MiterLimit > 0)) style.MiterLimit = 4;

  strokeExpander.SetStyle(style);
  strokeExpander.SetTolerance(deviceScale > 1 ? 0.1 / deviceScale : 0.1);
  const std::shared_ptr<CoverageFiller> filler = GetCoverageFiller();
  const bool forced = rasterizerMode == RasterizerMode::SparseStrips ||
                      rasterizerMode == RasterizerMode::TileCompute;
  if (rasterizerMode == RasterizerMode::Analytic || !filler ||
      (!forced && forceable(filler) != nullptr)) {
    // Straight axis-aligned pieces with butt caps (a grid line, a tick, the dashes of one)
    // outline rectangles, filled by their edge columns and rows. (A square cap's outline
    // has points along the rectangle's sides, which the cell filler takes.)
    // They are filled one by one where no two reach a common pixel, whose coverage the
    // cell filler would add.
    if (style.Cap == stroke::LineCapButt && axisAlignedPieces(strokeInput) &&
        axisRectanglesFit(pixmap)) {
      axisRects.clear();
      detail::axisRectangleRun run(std::min(pixmap.Width(), this->width),
                                   std::min(pixmap.Height(), this->height), axisRects);
      if (gatherButtLines(strokeInput, style.Width, run)) {
        drawAxisRectangles(pixmap, paint);
        return base::Ok();
      }
    }
    // The fill is analytic whatever the path: skip building the intermediate Path.
    if (pixmap.Width() <= kBandWidth) {
      // One band: the outline goes into the edge builder as it is made.
      const cellFillerEdges scope(*edgeBuilder);
      edgeBuilder->Reset();
      edgeBuilder->SetClipRect(bandClip(pixmap.Width(), pixmap.Height()));
      edgeOutlineSink sink(*edgeBuilder);
      strokeExpander.ExpandTo(strokeInput, sink);
      edgeBuilder->EndPath();
      if (!edgeBuilder->IsEmpty()) {
        fillBand(pixmap, paint, raster::FillRuleNonZero, 0, std::min(pixmap.Width(), this->width));
      }
      return base::Ok();
    }
    strokeExpander.ExpandInto(strokeInput, strokeOutline);
    coreVerbs.clear();
    corePoints.clear();
    appendStrokeCorePath(strokeOutline, *edgeBuilder, coreVerbs, corePoints);
    fillCore(pixmap, paint, raster::FillRuleNonZero);
    return base::Ok();
  }
  strokeExpander.ExpandInto(strokeInput, strokeOutline);
  const std::vector<stroke::PathElement>& outline = strokeOutline;
  Paint nonZero = paint;
  nonZero.FillRule = FillRule::NonZero;
  return Fill(pixmap, detail::convertStrokeElementsToPath(outline), nonZero);
}

}  // namespace kiv
