/*
 * Turns a path into 8-bit coverage on the CPU, by one of two rasterizers behind the same span
 * interface. A fill narrows the path to float32 once, cuts the target into bands, moves the path
 * into each band's own coordinates, rasterizes it there and adds the band's origin back when it
 * reports to the sink. The sparse filler borrows its rasterizer from a process-wide pool for the
 * length of one band, while the tile-compute filler makes a new one per band and reuses only its
 * line and byte buffers. Per-pixel callbacks go through an adapter sink over the same spans, so
 * both forms report the same coverage.
 */
#include "kiv/internal/gpu/fillers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/numeric.h"
#include "kiv/internal/gpu/float32.h"
#include "kiv/internal/gpu/tilecompute/rasterizer.h"

namespace kiv::internal::gpu {
namespace {

// Curves are flattened to 0.1 pixel, as the renderer's analytic fill does: at 0.25 a
// near-horizontal edge moves by up to 64 coverage levels.
constexpr float kTolerance = 0.1f;
// Band sides are cast to uint16_t for the sparse rasterizer's configuration, so this limit must
// stay within that type.
constexpr int64_t kBand = MaxSparseStripsSide;

// Calls fn(x, y, w, h) for every band of at most kBand pixels a side that the path's
// finite points reach: left of them and right of them the winding is 0.
template <class Fn>
void forEachBand(const scene::Path& path, int64_t width, int64_t height, Fn&& fn) {
  // The box starts inverted, so a path without a finite point leaves minX above maxX and gets no
  // band at all.
  double minX = std::numeric_limits<double>::max(), minY = minX;
  double maxX = std::numeric_limits<double>::lowest(), maxY = maxX;
  const std::vector<float>& pts = path.Points();
  for (size_t i = 0; i + 1 < pts.size(); i += 2) {
    if (!std::isfinite(pts[i]) || !std::isfinite(pts[i + 1])) continue;
    minX = std::min<double>(minX, pts[i]);
    maxX = std::max<double>(maxX, pts[i]);
    minY = std::min<double>(minY, pts[i + 1]);
    maxY = std::max<double>(maxY, pts[i + 1]);
  }
  if (minX > maxX) return;
  // Start of the search in whole bands, not pixels; points left of or above the target start at
  // band 0. With a band of 65,532, a minimum of 70,000 gives index 1, so the first band begins at
  // pixel 65,532.
  const auto first = [](double v) {
    return std::max<int64_t>(0, base::SaturatingCast<int64_t>(std::floor(v / kBand)));
  };
  for (int64_t by = first(minY) * kBand; by < height && by <= maxY; by += kBand) {
    for (int64_t bx = first(minX) * kBand; bx < width && bx <= maxX; bx += kBand) {
      // The last band of a row or column takes what is left: a width of 70,000 gives bands of
      // 65,532 and 4,468.
      fn(bx, by, std::min(kBand, width - bx), std::min(kBand, height - by));
    }
  }
}

// Coverage bytes of n floats: min(c, 1) · 255 + 0.5 truncated, and 0 for NaN and
// non-positive coverage. Returns the range [first, last) of the non-zero bytes, with
// first = n when there is none.
std::pair<size_t, size_t> coverageToBytes(const float* in, uint8_t* out, size_t n) {
  // first = n doubles as the "nothing covered yet" mark, so it is set once, while last moves on
  // with every covered byte.
  size_t first = n, last = 0, i = 0;
  // Sixteen at a time, then the covered range from the bytes.
  for (; i + 16 <= n; i += 16) {
    CoverageBytes16(in + i, out + i, false);
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
    // Bit k is set when byte k is not zero. The inversion also sets the int's upper bits, which
    // the cast to 16 bits drops.
    const auto covered = static_cast<uint16_t>(
        ~_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
#else
    uint16_t covered = 0;
    for (int k = 0; k < 16; ++k) covered |= static_cast<uint16_t>(out[i + k] != 0) << k;
#endif
    if (covered != 0) {
      if (first == n) first = i + static_cast<size_t>(std::countr_zero(covered));
      // The leading zeros are counted within 16 bits, so covered must stay a uint16_t. With bytes
      // 3 to 5 set, there are 3 trailing and 10 leading zeros, giving first = i + 3 and last = i +
      // 6.
      last = i + 16 - static_cast<size_t>(std::countl_zero(covered));
    }
  }
  for (; i < n; ++i) {
    const float c = in[i];
    // The comparison is false for NaN, which therefore becomes 0. Tiny positive coverage can also
    // round to 0 (0.001 gives 0.755, truncated) and then does not widen the range.
    out[i] = static_cast<uint8_t>(c > 0 ? std::min(c, 1.0f) * 255 + 0.5f : 0.0f);
    if (out[i] != 0) {
      if (first == n) first = i;
      last = i + 1;
    }
  }
  return {first, last};
}

// Moves target pixel (x, y) to the origin, hence the negated offsets: a band's rasterizer works
// from 0, 0.
scene::Affine translate(int64_t x, int64_t y) {
  return {1, 0, -static_cast<float>(x), 0, 1, -static_cast<float>(y)};
}

scene::FillStyle sceneRule(FillRule rule) {
  return rule == FillRule::EvenOdd ? scene::FillStyle::EvenOdd : scene::FillStyle::NonZero;
}

// Directed lines for the tile pipeline: horizontal ones are kept, since the tiles right
// of a winding change inside a tile row learn of it through them.
class soupSink final : public LineSink {
 public:
  explicit soupSink(std::vector<tilecompute::LineSoup>& out) : out(out) {}
  void Line(float x0, float y0, float x1, float y1) override {
    if (x0 == x1 && y0 == y1) return;
    out.push_back({0, {x0, y0}, {x1, y1}});
  }

 private:
  // The caller's vector, which outlives the sink and is read after flattening.
  std::vector<tilecompute::LineSoup>& out;
};

}  // namespace

scene::Path convertKivToScenePath(const kiv::Path& path) {
  scene::Path out;
  for (const PathElement& e : path.Elements()) {
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      out.MoveTo(toFloat32(m->Point.X), toFloat32(m->Point.Y));
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      out.LineTo(toFloat32(l->Point.X), toFloat32(l->Point.Y));
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      out.QuadTo(toFloat32(q->Control.X), toFloat32(q->Control.Y), toFloat32(q->Point.X),
                 toFloat32(q->Point.Y));
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      out.CubicTo(toFloat32(c->Control1.X), toFloat32(c->Control1.Y), toFloat32(c->Control2.X),
                  toFloat32(c->Control2.Y), toFloat32(c->Point.X), toFloat32(c->Point.Y));
    } else {
      // Whatever is none of the four kinds above is taken as a Close, so a new element kind needs
      // its own branch.
      out.Close();
    }
  }
  return out;
}

// A reused rasterizer takes only size and rule from config; the tolerance reaches it with each
// RasterizePath call.
std::unique_ptr<SparseStripsRasterizer> SparseStripsPool::Get(const SparseStripsConfig& config) {
  std::unique_ptr<SparseStripsRasterizer> r = pool.Take();
  if (!r) return NewSparseStripsRasterizer(config);
  r->Reset();
  r->SetSize(config.Width, config.Height);
  r->SetFillRule(config.FillRule);
  return r;
}

void SparseStripsPool::Put(std::unique_ptr<SparseStripsRasterizer> r) {
  if (!r) return;
  r->Reset();
  pool.Give(std::move(r));
}

SparseStripsPool& globalSparseStripsPool() {
  static SparseStripsPool pool(4);
  return pool;
}

namespace {

// Hands each covered pixel of the runs and rows to a per-pixel callback.
class pixelSink final : public CoverageSpanSink {
 public:
  explicit pixelSink(const CoverageFiller::CoverageCallback& callback) : callback(callback) {}
  void Run(int64_t x, int64_t y, int64_t n, uint8_t coverage) override {
    for (int64_t i = 0; i < n; ++i) callback(x + i, y, coverage);
  }
  void Row(int64_t x, int64_t y, std::span<const uint8_t> coverage) override {
    for (size_t i = 0; i < coverage.size(); ++i) {
      // Rows may contain uncovered pixels, which are dropped here; runs are passed on unfiltered,
      // so whoever emits one must leave out zero coverage.
      if (coverage[i] != 0) callback(x + static_cast<int64_t>(i), y, coverage[i]);
    }
  }

 private:
  // Held by reference, so the callback must outlive the sink; FillCoverage keeps both within one
  // call.
  const CoverageFiller::CoverageCallback& callback;
};

}  // namespace

void SpanFiller::FillCoverage(const kiv::Path& path, int64_t width, int64_t height, FillRule rule,
                              const CoverageCallback& callback) {
  pixelSink sink(callback);
  FillCoverageSpans(path, width, height, rule, sink);
}

void SparseStripsFiller::FillCoverageSpans(const kiv::Path& path, int64_t width, int64_t height,
                                           FillRule rule, CoverageSpanSink& sink) {
  if (path.isEmpty() || width <= 0 || height <= 0) return;
  const scene::Path sp = convertKivToScenePath(path);
  if (sp.IsEmpty()) return;
  SparseStripsPool& pool = globalSparseStripsPool();
  forEachBand(sp, width, height, [&](int64_t bx, int64_t by, int64_t bw, int64_t bh) {
    // Gives the rasterizer back when the band ends, also if the sink throws. The tiles and spans
    // read below belong to it, so they must not be kept past the band.
    struct returner {
      SparseStripsPool& pool;
      std::unique_ptr<SparseStripsRasterizer> r;
      ~returner() { pool.Put(std::move(r)); }
    } held{pool, pool.Get({static_cast<uint16_t>(bw), static_cast<uint16_t>(bh), sceneRule(rule),
                           kTolerance})};
    SparseStripsRasterizer& r = *held.r;
    r.RasterizePath(&sp, translate(bx, by), kTolerance);
    for (const std::unique_ptr<Tile>& t : r.Fine().Grid().Ordered()) {
      const int64_t x0 = int64_t{t->X} * TileWidth, y0 = int64_t{t->Y} * TileHeight;
      // Tiles may stick out of the band on the right: in a band 10 wide, tile 2 starts at pixel 8
      // and only 2 of its 4 pixels are reported. The loop below cuts the bottom in the same way.
      const auto n = static_cast<size_t>(std::min<int64_t>(TileWidth, bw - x0));
      for (int64_t ry = 0; ry < TileHeight && y0 + ry < bh; ++ry) {
        sink.Row(bx + x0, by + y0 + ry, std::span(t->Coverage).subspan(static_cast<size_t>(ry * 4), n));
      }
    }
    const scene::FillStyle fr = sceneRule(rule);
    for (const InteriorSpan& s : r.Fine().Spans()) {
      // X0 and X1 are tile columns, the end exclusive. In a band 10 wide, columns 1 to 3 become
      // pixels 4 to 10, a run of 6.
      const int64_t x0 = int64_t{s.X0} * TileWidth, x1 = std::min(int64_t{s.X1} * TileWidth, bw);
      if (x0 >= x1) continue;
      for (int64_t ry = 0; ry < TileHeight; ++ry) {
        const int64_t y = int64_t{s.Y} * TileHeight + ry;
        // A span has a separate winding for each of its pixel rows, so one row may be filled while
        // the next is skipped.
        const uint8_t v = CoverageByte(s.Windings[static_cast<size_t>(ry)], fr);
        if (v == 0 || y >= bh) continue;
        sink.Run(bx + x0, by + y, x1 - x0, v);
      }
    }
  });
}

void TileComputeFiller::FillCoverageSpans(const kiv::Path& path, int64_t width, int64_t height,
                                          FillRule rule, CoverageSpanSink& sink) {
  if (path.isEmpty() || width <= 0 || height <= 0) return;
  const scene::Path sp = convertKivToScenePath(path);
  if (sp.IsEmpty()) return;
  const tilecompute::FillRule fr =
      rule == FillRule::EvenOdd ? tilecompute::FillRuleEvenOdd : tilecompute::FillRuleNonZero;
  // Both buffers live outside the band loop so that later bands reuse their memory.
  std::vector<tilecompute::LineSoup> lines;
  lines.reserve(256);
  std::vector<uint8_t> bytes;
  forEachBand(sp, width, height, [&](int64_t bx, int64_t by, int64_t bw, int64_t bh) {
    lines.clear();
    soupSink soup(lines);
    FlattenScenePath(sp, translate(bx, by), kTolerance,
                     {static_cast<float>(bw), static_cast<float>(bh), tilecompute::TileWidth},
                     soup);
    if (lines.empty()) return;
    tilecompute::NewRasterizer(bw, bh).RasterizeRows(
        lines, fr, [&](int64_t y, int64_t x0, std::span<const float> cov) {
          const size_t n = cov.size();
          // The buffer only grows, and bytes past n may be left from a longer row; only the first
          // n are written and read.
          if (bytes.size() < n) bytes.resize(n);
          uint8_t* const out = bytes.data();
          const float* const in = cov.data();
          // The box's rows are mostly empty at their ends: only the covered part is handed on.
          const auto [first, last] = coverageToBytes(in, out, n);
          if (first == n) return;
          // The span points into the shared buffer, which the next row overwrites, so the sink
          // must use or copy it before returning. Zeros between covered pixels stay in it.
          sink.Row(bx + x0 + static_cast<int64_t>(first), by + y,
                   std::span<const uint8_t>(out + first, last - first));
        });
  });
}

AdaptiveFiller::AdaptiveFiller()
    : sparse(std::make_shared<SparseStripsFiller>()),
      compute(std::make_shared<TileComputeFiller>()) {}

// Both limits are strict. The division gives 3333, so 3334 elements count as complex and 3333 do
// not; a target of 2000 x 1000 pixels is not yet large.
bool AdaptiveFiller::UsesTileCompute(size_t elements, int64_t width, int64_t height) {
  // n · 3 > 10000 without the product's overflow.
  const bool complex = elements > static_cast<size_t>(extremeSegmentThreshold / segmentMultiplier);
  const bool large = width > 0 && height > 0 &&
                     static_cast<double>(width) * static_cast<double>(height) > largeBBoxThreshold;
  return complex && large;
}

void AdaptiveFiller::FillCoverage(const kiv::Path& path, int64_t width, int64_t height,
                                  FillRule rule, const CoverageCallback& callback) {
  // The choice rests on the whole path and target, not on bands. The casts give both branches one
  // type, which the conditional operator needs.
  CoverageFiller& f = UsesTileCompute(path.Elements().size(), width, height)
                          ? static_cast<CoverageFiller&>(*compute)
                          : static_cast<CoverageFiller&>(*sparse);
  f.FillCoverage(path, width, height, rule, callback);
}

void AdaptiveFiller::FillCoverageSpans(const kiv::Path& path, int64_t width, int64_t height,
                                       FillRule rule, CoverageSpanSink& sink) {
  // Must choose as FillCoverage does, or the two entry points could give different edge coverage
  // for the same path.
  SpanFiller& f = UsesTileCompute(path.Elements().size(), width, height)
                      ? static_cast<SpanFiller&>(*compute)
                      : static_cast<SpanFiller&>(*sparse);
  f.FillCoverageSpans(path, width, height, rule, sink);
}

}  // namespace kiv::internal::gpu
