// The CPU drawer works a row at a time and evaluates the distance only where the coverage
// is not known otherwise: full-coverage interiors and empty outsides come from bounds that
// hold despite rounding, the rows of a rectangle between its corners from one row, and a
// rectangle's side pixels from per-column distances (kept for the next rectangle of the
// same size and alignment). A circle's edge takes sqrt for hypot where the bytes cannot
// tell them apart. Partial pixels of a rectangle blend in fixed point, four at a time, and
// in double precision only where a byte lies within the fixed point's error of a whole
// number. Every pixel gets the bytes the distance at its centre gives, exactly as when
// each was evaluated.
#include "kiv/sdf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/numeric.h"
#include "kiv/software_renderer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv {
namespace {

// The coverage of a pixel centred at distance d, in line where pixels are evaluated one
// after another.
[[gnu::always_inline]] inline double edgeCoverage(double d) {
  if (d >= 0.7) return 0;
  if (d <= -0.7) return 1;
  const double t = (d + 0.7) / 1.4;
  return 1 - t * t * (3 - 2 * t);
}
double smoothstepCoverage(double d) { return edgeCoverage(d); }

// A rounded rectangle's distance from its side along one axis, plus the corner radius r:
// the distance is max(qx, qy) - r unless both are positive. The planned routes take each
// axis's q from here too (shapeField::ColumnQ and RowQ), so that they meet the pixel-by-pixel
// distance bit for bit.
[[gnu::always_inline]] inline double axisQ(double p, double centre, double half, double r) {
  return std::abs(p - centre) - half + r;
}

double sdfRRect(double px, double py, double cx, double cy, double halfW, double halfH,
                double r) {
  const double qx = axisQ(px, cx, halfW, r);
  const double qy = axisQ(py, cy, halfH, r);
  const double ox = std::max(qx, 0.0);
  const double oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

bool shapeTooSmallForSDF(const DetectedShape& s) {
  double w = 0, h = 0;
  switch (s.Kind) {
    case ShapeKind::Circle: w = h = 2 * s.RadiusX; break;
    case ShapeKind::Ellipse: w = 2 * s.RadiusX; h = 2 * s.RadiusY; break;
    case ShapeKind::Rect:
    case ShapeKind::RRect: w = s.Width; h = s.Height; break;
    case ShapeKind::Unknown: return false;
  }
  return w < SDFAccelerator::kMinSide || h < SDFAccelerator::kMinSide;
}

RGBA getColorFromPaint(const Paint& paint) { return paint.ColorAt(0, 0); }

// Inclusive pixel range [lo, hi] covering [from, to] within [0, limit). The doubles are
// clamped before they become integers, so NaN or huge shapes give an empty or bounded
// range instead of an undefined conversion.
struct Span {
  int64_t lo = 0, hi = -1;
};

Span PixelSpan(double from, double to, int64_t limit) {
  const double lo = std::floor(from);
  const double hi = std::ceil(to);
  if (std::isnan(lo) || std::isnan(hi) || limit <= 0) return {};
  const double max = static_cast<double>(limit - 1);
  return {base::SaturatingCast<int64_t>(std::max(lo, 0.0)),
          base::SaturatingCast<int64_t>(std::min(hi, max))};
}

using detail::kByteToUnit;

// The four bytes of pixel p (in memory order) after blending c at coverage, as one word
// built in registers.
uint32_t blendWord(const uint8_t* p, const RGBA& c, double coverage) {
  const double sa = c.A * coverage;
  const double inv = 1 - sa;
  const uint8_t out[4] = {
      detail::UnitByte(c.R * sa + kByteToUnit[p[0]] * inv),
      detail::UnitByte(c.G * sa + kByteToUnit[p[1]] * inv),
      detail::UnitByte(c.B * sa + kByteToUnit[p[2]] * inv),
      detail::UnitByte(sa + kByteToUnit[p[3]] * inv)};
  uint32_t w;
  std::memcpy(&w, out, 4);
  return w;
}

void blendPixel(const GPURenderTarget& t, int64_t x, int64_t y, RGBA c, double coverage) {
  if (x < 0 || x >= t.Width || y < 0 || y >= t.Height) return;
  const int64_t offset = t.Stride * y + 4 * x;
  if (offset < 0 || static_cast<size_t>(offset) + 4 > t.Data.size()) return;
  if (t.Record != nullptr) t.Record->markWritten(x, x + 1, y);
  uint8_t* p = t.Data.data() + offset;
  const uint32_t w = blendWord(p, c, coverage);
  std::memcpy(p, &w, 4);
}

#if defined(__SSE2__)
// blendWord's bytes in 9.23 fixed point, for one coverage of a colour with every channel
// in 0..1 (so sa and i = 1 - sa are too): fixed = 2^23·255·fl(C·sa) and fixedI = 2^23·i,
// each rounded to the nearest integer (the first within 0.5 + 2^-20 units of 2^-23, the
// second, a power-of-two multiple, within 0.5). Per byte d, v = fixed + d·fixedI is then
// within 0.5 + 2^-20 + 255·0.5 < 129 units of 2^23·(255·fl(C·sa) + d·i), and blendWord's
// double sum lies within 2^-44 of that (a few roundings of relative 2^-53 on values up to
// 255), 2^-21 units. Unless v lies within kFixedWindow = 256 units of a whole byte value,
// both lie strictly between the same two whole numbers and truncate alike; there the
// double formula is evaluated. v stays below 2^32: each term is at most about 255·2^23.
using detail::kFixedWindow;

// Up to four neighbouring pixels' fixed-point products in SSE lanes, each pixel at its own
// coverage: fixed + kFixedWindow per channel (pixel k in fixedWindow[k]), and fixedI split
// at bit 16 into 16-bit lanes (pixels 2h and 2h + 1 in low[h] and high[h], four lanes
// each; the high half is at most 128). The last pixels blended and their bytes are kept:
// down a column or along a row over a flat area the same ones recur. A blend of fewer than
// four pixels checks the bytes of those alone: the last pixels' bytes serve a blend of as
// many pixels as made them, or fewer.
struct fixedQuad {
  __m128i fixedWindow[4];
  __m128i low[2], high[2];
  double coverage[4];
  int known = 0;  // how many of lastOut's pixels are right: 0 (none yet) to 4
  __m128i lastIn, lastOut;
};

// One coverage's products for a quad's lane: fixed + kFixedWindow per channel, and fixedI.
struct laneProducts {
  __m128i fixedWindow;
  int32_t fixedI;
  double coverage;
};

// The bytes, by pixel, that blend to themselves whatever the coverage: a channel of 1
// (alpha's always) over 255 gives UnitByte(sa + fl(1 - sa)), and sa + fl(1 - sa) rounds to
// exactly 1; a channel of 0 over 0 gives 0. The fixed sums give the same bytes there
// (within the window of 255·2^23, or exactly 0) although they are whole: on an opaque
// target every alpha byte is 255, and without this every pixel took the double formula.
struct exactBytes {
  __m128i ones, zeros;  // 0xFF in the bytes of the channels that are 1, and 0
};

// The four pixels px (pixel k in bytes 4k to 4k + 3) blended by q's fixed-point products.
// near: bit k set where a byte of pixel k lies near a whole number and needs the double
// formula.
inline __m128i blendQuad(__m128i px, const fixedQuad& q, const exactBytes& e, int& near) {
  const __m128i zero = _mm_setzero_si128();
  __m128i w[4];  // fixed + d·fixedI + kFixedWindow per byte
  detail::fixedSums(px, q.low, q.high, q.fixedWindow, w);
  const __m128i nearBytes = _mm_andnot_si128(
      _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(px, _mm_set1_epi8(-1)), e.ones),
                   _mm_and_si128(_mm_cmpeq_epi8(px, zero), e.zeros)),
      detail::nearWholeBytes(w));
  // A pixel's bit where any of its four bytes is near.
  near = ~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(nearBytes, zero))) & 0xF;
  return detail::fixedSumBytes(w);  // as blendWord's clamp saturates
}

// The n (1 to 4) pixels at p, read without touching the bytes after them.
inline __m128i loadPixels(const uint8_t* p, int n) {
  if (n == 4) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  uint32_t last;
  std::memcpy(&last, p + 4 * (n - 1), 4);
  const __m128i one = _mm_cvtsi32_si128(static_cast<int>(last));
  if (n == 1) return one;
  const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return n == 2 ? pair : _mm_unpacklo_epi64(pair, one);
}

// The first n (1 to 4) pixels of v stored at p.
inline void storePixels(uint8_t* p, __m128i v, int n) {
  if (n == 4) return _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  if (n >= 2) _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  if (n != 2) {
    const auto w = static_cast<uint32_t>(_mm_cvtsi128_si32(n == 1 ? v : _mm_srli_si128(v, 8)));
    std::memcpy(p + 4 * (n - 1), &w, 4);
  }
}

// n pixels from p, four at a time from v, the last few from v's first ones (a run of one
// coverage, whose quad's lanes are all alike).
inline void storeRepeated(uint8_t* p, __m128i v, int64_t n) {
  for (; n >= 4; n -= 4, p += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  if (n > 0) storePixels(p, v, static_cast<int>(n));
}
#endif

// The signed distance of the filled shape, negative inside.
double circleDistance(double px, double py, double cx, double cy, double radius) {
  return std::hypot(px - cx, py - cy) - radius;
}

// The distance that a shape's coverage smooths: the filled shape's, or for a stroke how far
// outside the band of halfWidth on each side of the outline.
struct shapeField {
  bool circle = false;
  bool stroke = false;
  double cx = 0, cy = 0, radius = 0, halfW = 0, halfH = 0, corner = 0, halfWidth = 0;

  // sdfRRect's qx and qy (axisQ) at pixel centre px or py: every route that plans a
  // rectangle's pixels from them takes them here.
  double ColumnQ(double px) const { return axisQ(px, cx, halfW, corner); }
  double RowQ(double py) const { return axisQ(py, cy, halfH, corner); }

  // The filled shape's distance.
  double Distance(double px, double py) const {
    return circle ? circleDistance(px, py, cx, cy, radius)
                  : sdfRRect(px, py, cx, cy, halfW, halfH, corner);
  }
  double operator()(double px, double py) const {
    const double d = Distance(px, py);
    return stroke ? std::abs(d) - halfWidth : d;
  }
  // operator() within window of it, or exactly with window 0. A circle's distance takes
  // sqrt(dx² + dy²) in place of hypot: within a few ulps of the same length h, and the
  // window is far above that (and the rounding after it) on numbers of this size.
  double Fast(double px, double py, double& window) const {
    if (!circle) {
      window = 0;
      return (*this)(px, py);
    }
    const double dx = px - cx, dy = py - cy;
    const double h = std::sqrt(dx * dx + dy * dy);
    window = (h + std::abs(radius) + halfWidth + 1) * 0x1p-36;
    const double d = h - radius;
    return stroke ? std::abs(d) - halfWidth : d;
  }
};

// One coverage of the row's pixels [x0, x1).
// window > 0: the coverage of a distance taken the fast way (see shapeField::Fast), whose
// bytes are checked pixel by pixel (shapeBlender::Edge).
struct rowPiece {
  int64_t x0, x1;
  double coverage;
  double window = 0;
};

// A rectangle's rows laid out as runs once per plan (see rectPlan), for a draw to take
// with products made once for its colour: each row's runs in order along it, and the
// middle rows, which share theirs, as one row entry.
struct rectRuns {
  // n pixels from `offset` (from x0): full coverage (quad < 0), or blended by quad `quad`,
  // whose pixel k takes coverages[lanes[quad][k]] (a quad of one coverage may blend any
  // number of pixels four at a time, the others exactly their n).
  struct run {
    int32_t offset, n, quad;
  };
  // Rows y to last take runs [begin, end).
  struct row {
    int64_t y, last;
    uint32_t begin, end;
  };
  int64_t x0 = 0, width = 0;  // the pixels the runs lie in: [x0, x0 + width)
  int64_t top = 0, bottom = -1;  // the first and last row
  std::vector<run> runs;
  std::vector<row> rows;  // in order down the target
  std::vector<double> coverages;  // the partial ones the quads take, each once
  std::vector<std::array<uint32_t, 4>> lanes;
#if defined(__SSE2__)
  // A draw's products per coverage and quads, kept for the next draw's storage. The
  // quads' weights of the target's bytes depend on the colour's alpha alone: quadsAlpha is
  // the alpha they were made for, NaN (none) once the lanes are laid out anew.
  std::vector<laneProducts> products;
  std::vector<fixedQuad> quads;
  double quadsAlpha = std::numeric_limits<double>::quiet_NaN();
#endif
};

// blendPixel of one colour for a whole draw, pixel for pixel the same bytes, with the
// results remembered by input pixel and coverage: along an edge over a flat area the same
// few pixels recur at each coverage. An opaque colour at full coverage is one word stored
// without reading the target.
class shapeBlender {
 public:
  // wholeRows: the shape's rows reach across the target, following one another in memory
  // (ordinary stores, which leave the target in the cache, are as fast there).
  shapeBlender(const GPURenderTarget& t, RGBA c, bool wholeRows)
      : t(t),
        c(c),
        stream(!wholeRows && t.Data.size() >= detail::streamedTargetBytes()),
        unitColour(unit(c.R) && unit(c.G) && unit(c.B) && unit(c.A)) {
    // At full coverage the target's bytes are weighted by 1 - A; by 0 they add exactly
    // nothing, so every pixel becomes the same.
    if (1 - c.A * 1.0 == 0) {
      const uint8_t clear[4] = {};
      opaqueWord = blendWord(clear, c, 1.0);
      opaque = true;
    }
  }

  ~shapeBlender() {
    if (streamed) detail::fenceStreamedRuns();
  }
  shapeBlender(const shapeBlender&) = delete;
  shapeBlender& operator=(const shapeBlender&) = delete;

  // One partial coverage on pixels [x0, x1) of row y.
  void Partial(int64_t x0, int64_t x1, int64_t y, double coverage) {
    if (x0 >= x1) return;
    uint8_t* p = at(x0, y, x1 - x0);
    if (p == nullptr) {
      for (int64_t x = x0; x < x1; ++x) blendPixel(t, x, y, c, coverage);
      return;
    }
    reading(x0, x1, y);
#if defined(__SSE2__)
    // A few pixels, as a circle's edge has at each coverage, cost less than the products
    // unless those are kept already.
    if (fixedQuad* q = uniformQuad(coverage, /*make=*/x1 - x0 >= 8)) {
      return blendFixed(p, x1 - x0, *q);
    }
#endif
    repeated last;
    for (uint8_t* const stop = p + 4 * (x1 - x0); p != stop; p += 4) last.blend(*this, p, coverage);
  }

  // The pieces on each of rows [y0, y1], row after row (memory in order), where
  // PlannedRows cannot take them. A piece's partial coverage meets the same pixels down its
  // column over a flat area: each column keeps its last pixel from row to row.
  void Rows(std::span<const rowPiece> pieces, int64_t y0, int64_t y1) {
    thread_local std::vector<repeated> columns;
    size_t partial = 0;
    for (const rowPiece& p : pieces) {
      if (p.coverage != 1.0) partial += static_cast<size_t>(p.x1 - p.x0);
    }
    columns.assign(partial, repeated{});
    if (!pieces.empty() && y0 <= y1) {
      // Pieces are in order along the row: with the first and last rows' spans inside the
      // target, every piece of every row is.
      const int64_t x0 = pieces.front().x0, n = pieces.back().x1 - x0;
      uint8_t* first = at(x0, y0, n);
      if (first != nullptr && at(x0, y1, n) != nullptr) {
        for (int64_t y = y0; y <= y1; ++y, first += t.Stride) {
          repeated* column = columns.data();
          for (const rowPiece& p : pieces) {
            uint8_t* q = first + 4 * (p.x0 - x0);
            uint8_t* const stop = q + 4 * (p.x1 - p.x0);
            if (p.coverage == 1.0) {
              fullRun(q, stop, p.x0, y);
              continue;
            }
            reading(p.x0, p.x1, y);
            for (; q != stop; q += 4, ++column) column->blend(*this, q, p.coverage);
          }
        }
        return;
      }
    }
    for (int64_t y = y0; y <= y1; ++y) {
      repeated* column = columns.data();
      for (const rowPiece& p : pieces) {
        if (p.coverage == 1.0) {
          Full(p.x0, p.x1, y);
          continue;
        }
        uint8_t* q = at(p.x0, y, p.x1 - p.x0);
        if (q != nullptr) reading(p.x0, p.x1, y);
        for (int64_t x = p.x0; x < p.x1; ++x, ++column) {
          if (q == nullptr) {
            blendPixel(t, x, y, c, p.coverage);
            continue;
          }
          column->blend(*this, q, p.coverage);
          q += 4;
        }
      }
    }
  }

  // A rectangle's planned rows moved by (dx, dy); false, touching nothing, where the
  // colour's products do not fit or the rows do not lie inside the target. The record of
  // clear pixels takes one mark per row where a Clear owes none of its pixels (the same
  // record as one per run), and one per run, as Full and Partial make them, where it owes
  // some: an opaque full run is stored over them without zeroing them first.
  bool PlannedRows(rectRuns& r, int64_t dx, int64_t dy) {
#if defined(__SSE2__)
    // The runs' offsets and lengths count pixels of a row in 32 bits.
    if (r.width > std::numeric_limits<int32_t>::max()) return false;
    if (r.rows.empty()) return true;
    const int64_t x0 = r.x0 + dx;
    uint8_t* const left = at(x0, r.top + dy, r.width);
    if (left == nullptr || at(x0, r.bottom + dy, r.width) == nullptr) return false;
    if (!opaque && !fixedFits(1.0)) return false;
    for (const double coverage : r.coverages) {
      if (!fixedFits(coverage)) return false;
    }
    r.products.resize(r.coverages.size());
    for (size_t i = 0; i < r.coverages.size(); ++i) r.products[i] = productsOf(r.coverages[i]);
    r.quads.resize(r.lanes.size());
    // The next rectangle of the plan, as a heat map's cells are, mostly differs in colour
    // only: where its alpha is the last one's, only the colour's products are set.
    const bool sameAlpha = r.quadsAlpha == c.A;
    for (size_t i = 0; i < r.lanes.size(); ++i) {
      const std::array<uint32_t, 4>& l = r.lanes[i];
      const laneProducts* const lanes[4] = {&r.products[l[0]], &r.products[l[1]],
                                            &r.products[l[2]], &r.products[l[3]]};
      if (sameAlpha) {
        setQuadColour(r.quads[i], lanes);
      } else {
        setQuad(r.quads[i], lanes);
      }
    }
    r.quadsAlpha = c.A;
    // A translucent colour's full coverage blends as a quad too.
    fixedQuad full;
    if (!opaque) {
      const laneProducts one = productsOf(1.0);
      const laneProducts* const lanes[4] = {&one, &one, &one, &one};
      full = quadOf(lanes);
    }
    // Over pixels written already (a chart's cells over its background), marks would
    // change nothing.
    Pixmap* const record = t.Record != nullptr && !t.Record->writtenOver(
                                                      x0, x0 + r.width, r.top + dy, r.bottom + dy + 1)
                               ? t.Record
                               : nullptr;
    // A narrow rectangle's rows are taken a block at a time, each run down the block's rows
    // (which stay in the nearest cache): one loop per run in place of one per row of it.
    if (r.width > 256) return wideRows(r, x0, dy, left, record, full);
    const int64_t block = 16;
    for (const rectRuns::row& row : r.rows) {
      const rectRuns::run* const begin = r.runs.data() + row.begin;
      const rectRuns::run* const end = r.runs.data() + row.end;
      const int64_t spanBegin = x0 + begin->offset, spanEnd = x0 + end[-1].offset + end[-1].n;
      uint8_t* p = left + t.Stride * (row.y - r.top);
      for (int64_t y = row.y + dy; y <= row.last + dy; y += block) {
        const int64_t rows = std::min(block, row.last + dy - y + 1);
        // The record first: a row's marks depend on none of its bytes, and the owed pixels
        // they zero are zeroed before they are drawn, as when each run marks its own.
        for (int64_t k = y; record != nullptr && k < y + rows; ++k) {
          if (markedWhole(record, spanBegin, spanEnd, k)) continue;
          for (const rectRuns::run* u = begin; u != end; ++u) {
            const int64_t from = x0 + u->offset, to = from + u->n;
            if (u->quad < 0) {
              fullRecord(from, to, k);
            } else {
              reading(from, to, k);
            }
          }
        }
        for (const rectRuns::run* u = begin; u != end; ++u) {
          uint8_t* const q = p + 4 * u->offset;
          if (u->quad < 0 && opaque) {
            for (uint8_t* e = q; e != q + rows * t.Stride; e += t.Stride) storeOpaque(e, e + 4 * u->n);
            continue;
          }
          blendColumn(q, rows, u->n, u->quad < 0 ? full : r.quads[static_cast<size_t>(u->quad)]);
        }
        p += rows * t.Stride;
      }
    }
    return true;
#else
    (void)r, (void)dx, (void)dy;
    return false;
#endif
  }

  // An opaque rectangle on whole pixels [x0, x0 + w) x [y0, y0 + h), w and h at least 3:
  // its own outermost pixels at coverage `in`, the ring round it (but its corners, which
  // lie too far) at `out`, the rest stored; exactly the pixels its plan gives. False,
  // touching nothing, where the colour is not opaque, the coverages' products do not fit,
  // the ring does not lie inside the target, or its pixels would take marks in the record
  // of clear pixels.
  bool WholeRect(int64_t x0, int64_t y0, int64_t w, int64_t h, double in, double out) {
#if defined(__SSE2__)
    if (!opaque || w < 3 || h < 3 || !fixedFits(in) || !fixedFits(out)) return false;
    uint8_t* const top = at(x0 - 1, y0 - 1, w + 2);
    if (top == nullptr || at(x0 - 1, y0 + h, w + 2) == nullptr) return false;
    if (t.Record != nullptr && !t.Record->writtenOver(x0 - 1, x0 + w + 1, y0 - 1, y0 + h + 1)) {
      return false;
    }
    // The four quads, kept for the next rectangle: over the same coverages (as every one
    // of these has) only the colour's products change.
    struct ringQuads {
      double in = -1, out = -1;
      fixedQuad inner, outer, left, right;  // left: out, in; right: in, out
    };
    thread_local ringQuads ring;
    const laneProducts i = productsOf(in), o = productsOf(out);
    const laneProducts* const inner[4] = {&i, &i, &i, &i};
    const laneProducts* const outer[4] = {&o, &o, &o, &o};
    const laneProducts* const left[4] = {&o, &i, &i, &i};
    const laneProducts* const right[4] = {&i, &o, &o, &o};
    const auto set = ring.in == in && ring.out == out ? setQuadColour : setQuad;
    set(ring.inner, inner);
    set(ring.outer, outer);
    set(ring.left, left);
    set(ring.right, right);
    ring.in = in;
    ring.out = out;
    const int64_t stride = t.Stride;
    uint8_t* const first = top + stride;  // row y0, pixel x0 - 1
    uint8_t* const last = first + (h - 1) * stride;
    blendFixed(top + 4, w, ring.outer);
    columnOf<2>(first, h, stride, ring.left);
    columnOf<2>(first + 4 * w, h, stride, ring.right);
    blendFixed(first + 8, w - 2, ring.inner);
    blendFixed(last + 8, w - 2, ring.inner);
    for (uint8_t* p = first + stride; p != last; p += stride) storeOpaque(p + 8, p + 4 * w);
    blendFixed(last + stride + 4, w, ring.outer);
    return true;
#else
    (void)x0, (void)y0, (void)w, (void)h, (void)in, (void)out;
    return false;
#endif
  }

#if defined(__SSE2__)
  // Whether a Clear owes none of pixels [x0, x1) of row y, which one mark of the record
  // then takes, as one per run of them would (markWritten's work, in line).
  static bool markedWhole(Pixmap* record, int64_t x0, int64_t x1, int64_t y) {
    if (record->owes(x0, x1, y)) return false;
    (void)record->takeClear(x0, x1, y);
    return true;
  }

  struct pixels {
    __m128i v;  // (as a vector's element type, __m128i itself loses its attributes)
  };

  // `rows` rows over clear pixels from p, with a full run and at most two blended ones:
  // the colour over bytes [from, to) of each, then the blended runs' pixels over zero
  // (overZero, by run) over it. `ahead` rows of the entry follow the first. The blended
  // runs are held in locals: between one row's stores and the next nothing is loaded,
  // where a load waited on the stores before it whose addresses looked alike.
  void clearRows(uint8_t* p, int64_t rows, ptrdiff_t from, ptrdiff_t to, int64_t ahead,
                 const rectRuns::run* begin, const rectRuns::run* end, const pixels* overZero) {
    struct blended {
      ptrdiff_t at;
      int64_t n;
      __m128i v;
    };
    const auto store = [&]<size_t N>(const std::array<blended, N>& runs) {
      const ptrdiff_t stride = t.Stride;
      const bool aligned = to - from >= 64 && (reinterpret_cast<uintptr_t>(p + from) & 3) == 0;
      if (aligned) streamed = streamed || stream;
      // A few rows' colour at a time, then their blended pixels while the rows' lines are
      // still in the nearest cache.
      constexpr int64_t kChunk = 8;
      for (int64_t done = 0; done < rows; done += kChunk) {
        const int64_t n = std::min(kChunk, rows - done);
        uint8_t* const first = p + done * stride;
        if (aligned) {
          detail::storePixelRows(first + from, stride, n, to - from, opaqueWord, stream);
        } else {
          for (uint8_t* q = first; q != first + n * stride; q += stride) {
            storeOpaque(q + from, q + to);
          }
        }
        for (int64_t k = 0; k < n; ++k) {
          uint8_t* const q = first + k * stride;
          // The span's last pixel asked for ahead, as in wideRows.
          if (done + k + 8 <= ahead) __builtin_prefetch(q + 8 * stride + to - 4, 1);
          for (const blended& b : runs) storeRepeated(q + b.at, b.v, b.n);
        }
      }
    };
    std::array<blended, 2> two{};
    size_t count = 0;
    for (const rectRuns::run* u = begin; u != end; ++u) {
      if (u->quad >= 0) two.at(count++) = {4 * u->offset, u->n, overZero[u - begin].v};
    }
    if (count == 0) return store(std::array<blended, 0>{});
    if (count == 1) return store(std::array<blended, 1>{two[0]});
    store(two);
  }

  // PlannedRows' wide rows (from left, pixel x0 of row r.top + dy), one at a time; where a
  // Clear owes some of a row's pixels, each run is marked as it is drawn.
  bool wideRows(rectRuns& r, int64_t x0, int64_t dy, uint8_t* left, Pixmap* record,
                fixedQuad& full) {
    for (const rectRuns::row& row : r.rows) {
      uint8_t* p = left + t.Stride * (row.y - r.top);
      const rectRuns::run* const begin = r.runs.data() + row.begin;
      const rectRuns::run* const end = r.runs.data() + row.end;
      const int64_t spanBegin = x0 + begin->offset, spanEnd = x0 + end[-1].offset + end[-1].n;
      // Whether the runs leave no pixel of the span out (as a filled shape's row does), and
      // whether one is a full run.
      bool whole = true, hasFull = false;
      size_t blendedRuns = 0;
      for (const rectRuns::run* u = begin; u != end; ++u) {
        whole = whole && (u + 1 == end || u->offset + u->n == u[1].offset);
        hasFull = hasFull || u->quad < 0;
        blendedRuns += u->quad >= 0 ? 1 : 0;
      }
      // Over zero, every row of the entry gets the same bytes: each quad's are worked out
      // once, at the first such row (lanes of a run longer than four share a coverage).
      thread_local std::vector<pixels> overZero;
      bool overZeroKnown = false;
      for (int64_t y = row.y + dy; y <= row.last + dy; ++y, p += t.Stride) {
        if (whole && opaque && record != nullptr && record->isClear(spanBegin, spanEnd, y)) {
          if (!overZeroKnown) {
            overZero.resize(static_cast<size_t>(end - begin));
            for (const rectRuns::run* u = begin; u != end; ++u) {
              if (u->quad >= 0) {
                overZero[static_cast<size_t>(u - begin)].v =
                    exactQuad<4>(_mm_setzero_si128(), r.quads[static_cast<size_t>(u->quad)]);
              }
            }
            overZeroKnown = true;
          }
          // A row over clear pixels only (the first layer of a frame) is marked once and
          // stored whole: its full runs with the colour, the rest blended over zero.
          // With a full run, the colour goes over the whole span first, as one run from the
          // span's start (the row's first pixel, on a whole line, where a shape starts at
          // the target's side), and the few blended pixels over it.
          record->storeWhole(spanBegin, spanEnd, y);
          if (hasFull && blendedRuns <= 2) {
            // The clear rows that follow (a rectangle's middle rows) are marked too, then
            // stored together.
            int64_t k = y + 1;
            for (; k <= row.last + dy && record->isClear(spanBegin, spanEnd, k); ++k) {
              record->storeWhole(spanBegin, spanEnd, k);
            }
            clearRows(p, k - y, 4 * begin->offset, 4 * (spanEnd - x0), row.last + dy - y, begin,
                      end, overZero.data());
            p += (k - y - 1) * t.Stride;
            y = k - 1;
            continue;
          }
          // The span's last pixel a few rows down, which may start a line of its own (a
          // soft edge's outer pixel past a side on a line's end): asked for ahead of its
          // store, as whole rows' lines are by the hardware.
          if (y + 8 <= row.last + dy) __builtin_prefetch(p + 8 * t.Stride + 4 * (spanEnd - x0) - 4, 1);
          if (hasFull) storeOpaque(p + 4 * begin->offset, p + 4 * (spanEnd - x0));
          for (const rectRuns::run* u = begin; u != end; ++u) {
            if (u->quad < 0) continue;
            storeRepeated(p + 4 * u->offset, overZero[static_cast<size_t>(u - begin)].v, u->n);
          }
          continue;
        }
        // Where one mark took the row, the runs are drawn over the bytes as they stand.
        Pixmap* const marks =
            record != nullptr && markedWhole(record, spanBegin, spanEnd, y) ? nullptr : record;
        for (const rectRuns::run* u = begin; u != end; ++u) {
          uint8_t* const q = p + 4 * u->offset;
          const int64_t from = x0 + u->offset, to = from + u->n;
          if (u->quad < 0) {
            if (marks != nullptr) fullRecord(from, to, y);
            if (opaque) {
              storeOpaque(q, q + 4 * u->n);
            } else {
              blendColumn(q, 1, u->n, full);
            }
            continue;
          }
          fixedQuad& quad = r.quads[static_cast<size_t>(u->quad)];
          if (marks != nullptr && marks->isClear(from, to, y)) {
            marks->storeWhole(from, to, y);  // every pixel is stored, over zero
            blendClear(q, u->n, quad);
            continue;
          }
          if (marks != nullptr) reading(from, to, y);
          blendColumn(q, 1, u->n, quad);
        }
      }
    }
    return true;
  }
#endif

  // Pixel (x, y) at a coverage within (distance) window of exact() (see shapeField::Fast).
  // A byte can differ from exact()'s only where its value lies so near a whole number that
  // the window, times the blend's slope of at most 255 per unit, spans it: there exact() is
  // blended. A channel of 1 (alpha's) over 255, and of 0 over 0, are whole for every
  // coverage in 0..1 (sa + fl(1 - sa) rounds to 1) and the same with either.
  //
  // The last such pixel's bytes are kept with their margin, the least distance of a byte's
  // value from a whole number: the next of the same input and coverage (a mirror image, on
  // a cleared target) takes them while its window is below the margin.
  template <typename Exact>
  void Edge(int64_t x, int64_t y, double coverage, double window, const Exact& exact) {
    uint8_t* p = at(x, y, 1);
    if (p == nullptr) return blendPixel(t, x, y, c, exact());
    edgeAt(p, taking(x, x + 1, y), coverage, window, exact);
  }

  // Edge for pixel x of row y and of its mirror image row `image` (the same coverage and
  // exact distance): when both are clear the image takes the bytes of the pixel in y.
  template <typename Exact>
  void EdgePair(int64_t x, int64_t y, int64_t image, double coverage, double window,
                const Exact& exact) {
    uint8_t* p = at(x, y, 1);
    uint8_t* q = at(x, image, 1);
    if (p == nullptr || q == nullptr) {
      Edge(x, y, coverage, window, exact);
      return Edge(x, image, coverage, window, exact);
    }
    const bool clear = taking(x, x + 1, y), imageClear = taking(x, x + 1, image);
    const uint32_t out = edgeAt(p, clear, coverage, window, exact);
    if (clear && imageClear) {
      std::memcpy(q, &out, 4);
    } else {
      edgeAt(q, imageClear, coverage, window, exact);
    }
  }

  // Whether the shape is drawn with mirror images of its pixels (see Edge).
  void SetMirrored(bool m) { mirrored = m; }

  // Full coverage on pixels [x0, x1) of row y, all inside the target's width and height.
  void Full(int64_t x0, int64_t x1, int64_t y) {
    if (x0 >= x1) return;
    uint8_t* p = at(x0, y, x1 - x0);
    if (p == nullptr) {
      for (int64_t x = x0; x < x1; ++x) blendPixel(t, x, y, c, 1.0);
      return;
    }
    fullRun(p, p + 4 * (x1 - x0), x0, y);
  }

 private:
  // The last pixel blended in a run at one coverage, tried before the memo.
  struct repeated {
    bool known = false;
    uint32_t in = 0, out = 0;
    void blend(shapeBlender& b, uint8_t* p, double coverage) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      if (known && v == in) {
        std::memcpy(p, &out, 4);
        return;
      }
      out = b.blendMemo(p, coverage);
      in = v;
      known = true;
    }
  };

  struct memoEntry {
    uint64_t stamp = 0;  // the draw that made it; stamps start at 1; kSure from Edge
    double coverage = 0;
    uint32_t in = 0, out = 0;
  };
  static constexpr uint64_t kSure = uint64_t{1} << 63;
  static constexpr double kSureMargin = 0x1p-12;

  memoEntry& memoFor(uint32_t in, double coverage) {
    uint64_t bits;
    std::memcpy(&bits, &coverage, 8);
    const uint64_t h = (in ^ bits ^ (bits >> 29)) * 0x9E3779B97F4A7C15ull;
    return memo[h >> (64 - kMemoBits)];
  }

  // The target's pixels [x0, x1) of row y, inside it, are about to be read (and written):
  // where the target keeps a record of clear pixels, what a clear still owes there is
  // zeroed first.
  void reading(int64_t x0, int64_t x1, int64_t y) {
    if (t.Record != nullptr) t.Record->markWritten(x0, x1, y);
  }

  // Pixels [x0, x1) of row y, inside the target, are about to be blended: whether they are
  // clear (zero), and stored over without being read then; otherwise read as reading().
  bool taking(int64_t x0, int64_t x1, int64_t y) {
    if (t.Record != nullptr && t.Record->isClear(x0, x1, y)) {
      t.Record->storeWhole(x0, x1, y);
      return true;
    }
    reading(x0, x1, y);
    return false;
  }

  // Edge's blend of pixel p, zero when clear (a circle's edge meets the target's memory
  // nowhere else, and reading it there waits for it): the bytes stored.
  template <typename Exact>
  uint32_t edgeAt(uint8_t* p, bool clear, double coverage, double window, const Exact& exact) {
    uint32_t in = 0;
    if (!clear) std::memcpy(&in, p, 4);
    uint8_t inBytes[4];
    std::memcpy(inBytes, &in, 4);
    const double sa = c.A * coverage, inv = 1 - sa, near = 1024 * window;
    if (!unitColour || !(sa >= 0 && sa <= 1)) {
      const uint32_t w = blendWord(inBytes, c, exact());
      std::memcpy(p, &w, 4);
      return w;
    }
    if (lastEdge.in == in && lastEdge.coverage == coverage && lastEdge.margin > near) {
      std::memcpy(p, &lastEdge.out, 4);
      return lastEdge.out;
    }
    // Mirror images come back a few pixels later: the memo keeps bytes of margin above
    // kSureMargin, marked in their stamp. (Without images, keeping them costs more than
    // the few pixels that come back save.)
    memoEntry* m = nullptr;
    if (mirrored && near < kSureMargin) {
      m = &memoFor(in, coverage);
      if (m->stamp == (stamp | kSure) && m->in == in && m->coverage == coverage) {
        std::memcpy(p, &m->out, 4);
        return m->out;
      }
    }
    // blendWord's sums, and its bytes from them.
    double margin = std::numeric_limits<double>::infinity();
    uint32_t out;
#if defined(__SSE2__)
    // Two channels at a time, with the same roundings.
    {
      const __m128d saV = _mm_set1_pd(sa), invV = _mm_set1_pd(inv), k255 = _mm_set1_pd(255);
      const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1);
      __m128d kept[2];
      __m128i whole[2];
      for (int h = 0; h < 2; ++h) {
        const __m128d ch = h == 0 ? _mm_set_pd(c.G, c.R) : _mm_set_pd(1, c.B);
        const __m128d u = _mm_set_pd(kByteToUnit[inBytes[2 * h + 1]], kByteToUnit[inBytes[2 * h]]);
        const __m128d v = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(ch, saV), _mm_mul_pd(u, invV)), k255);
        // Not above 0 (NaN too) gives 0, from 255 up 255, between the whole part.
        whole[h] = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v, zero), k255));
        // The distance to the nearest whole number, 0 (unsure) out of a byte's range, and
        // none for the channels whose bytes are whole at every coverage.
        const __m128d r = _mm_add_pd(v, _mm_set1_pd(0.5));
        const __m128d nearest = _mm_cvtepi32_pd(_mm_cvttpd_epi32(r));
        const __m128d distance = _mm_andnot_pd(_mm_set1_pd(-0.0), _mm_sub_pd(v, nearest));
        const __m128d inRange =
            _mm_and_pd(_mm_cmpgt_pd(r, zero), _mm_cmplt_pd(r, _mm_set1_pd(512)));
        const __m128d exempt =
            _mm_or_pd(_mm_and_pd(_mm_cmpeq_pd(ch, one), _mm_cmpeq_pd(u, one)),
                      _mm_and_pd(_mm_cmpeq_pd(ch, zero), _mm_cmpeq_pd(u, zero)));
        const __m128d m = _mm_and_pd(inRange, distance);
        kept[h] = _mm_or_pd(_mm_and_pd(exempt, _mm_set1_pd(margin)), _mm_andnot_pd(exempt, m));
      }
      const __m128d both = _mm_min_pd(kept[0], kept[1]);
      margin = _mm_cvtsd_f64(_mm_min_sd(both, _mm_unpackhi_pd(both, both)));
      const __m128i four = _mm_unpacklo_epi64(whole[0], whole[1]);
      out = static_cast<uint32_t>(
          _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(four, four), _mm_setzero_si128())));
    }
#else
    const double channels[4] = {c.R, c.G, c.B, 1};
    uint8_t bytes[4];
    for (int k = 0; k < 4; ++k) {
      const double v = (channels[k] * sa + kByteToUnit[inBytes[k]] * inv) * 255;
      bytes[k] = !(v > 0) ? 0 : v >= 255 ? 255 : static_cast<uint8_t>(v);
      if ((channels[k] == 1 && inBytes[k] == 255) || (channels[k] == 0 && inBytes[k] == 0)) {
        continue;
      }
      // The distance to the nearest whole number, or 0 (unsure) out of a byte's range.
      const double r = v + 0.5;
      margin = std::min(margin, r > 0 && r < 512 ? std::abs(v - static_cast<int>(r)) : 0.0);
    }
    std::memcpy(&out, bytes, 4);
#endif
    if (!(margin > near)) {
      const uint32_t w = blendWord(inBytes, c, exact());
      std::memcpy(p, &w, 4);
      return w;
    }
    std::memcpy(p, &out, 4);
    lastEdge = {.coverage = coverage, .margin = margin, .in = in, .out = out};
    if (m != nullptr && margin > kSureMargin) *m = {stamp | kSure, coverage, in, out};
    return out;
  }

  // Full coverage on the pixels from p (pixel x of row y) to stop.
  void fullRun(uint8_t* p, uint8_t* const stop, int64_t x, int64_t y) {
    fullRecord(x, x + (stop - p) / 4, y);
    if (opaque) return storeOpaque(p, stop);
    repeated last;
    for (; p != stop; p += 4) last.blend(*this, p, 1.0);
  }

  // fullRun's record of pixels [x0, x1) of row y.
  void fullRecord(int64_t x0, int64_t x1, int64_t y) {
    if (t.Record == nullptr) return;
    if (opaque) {
      t.Record->storeWhole(x0, x1, y);  // every pixel is stored: nothing owed is read
    } else {
      t.Record->markWritten(x0, x1, y);
    }
  }

  // The opaque colour stored on the pixels from p to stop.
  [[gnu::always_inline]] void storeOpaque(uint8_t* p, uint8_t* const stop) {
    // Short runs, which never stream, are stored here: a call costs more than they do.
    // Pixels lie on 4-byte boundaries in the target as the context lends it.
    if (stop - p >= 64 && (reinterpret_cast<uintptr_t>(p) & 3) == 0) {
      detail::storePixelRun(p, stop, opaqueWord, stream);
      streamed = streamed || stream;
      return;
    }
#if defined(__SSE2__)
    // Four pixels a store, the last four ending at stop (over some stored already).
    if (stop - p >= 16) {
      const __m128i four = _mm_set1_epi32(static_cast<int32_t>(opaqueWord));
      for (; stop - p > 16; p += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), four);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(stop - 16), four);
      return;
    }
#endif
    for (; p != stop; p += 4) std::memcpy(p, &opaqueWord, 4);
  }

#if defined(__SSE2__)
  // The fixed-point products of coverage[k] for pixel k < n of a quad, and of the last
  // for the rest (whose bytes are not stored). Each coverage must fit (fixedFits).
  fixedQuad makeQuad(const double* coverage, int n) {
    laneProducts made[4];
    const laneProducts* lanes[4];
    for (int k = 0; k < 4; ++k) {
      if (k < n) made[k] = productsOf(coverage[k]);
      lanes[k] = &made[std::min(k, n - 1)];
    }
    return quadOf(lanes);
  }

  // The products of one coverage (fitting, as makeQuad's). In line: returned through
  // memory, its 4-byte and 8-byte fields were read back as one 16-byte load, which waited
  // for the stores to leave the store buffer.
  [[gnu::always_inline]] laneProducts productsOf(double coverage) {
    if (!quadMade) {
      exact = exactBytesOf(c);
      quadMade = true;
    }
    const auto rounded = [](double v) { return static_cast<int32_t>(v + 0.5); };
    const double sa = c.A * coverage, inv = 1 - sa;
    const auto fixed = [&](double channel) { return rounded(channel * sa * 255 * 0x1p23); };
    return {_mm_add_epi32(_mm_set_epi32(fixed(1), fixed(c.B), fixed(c.G), fixed(c.R)),
                          _mm_set1_epi32(static_cast<int32_t>(kFixedWindow))),
            rounded(inv * 0x1p23), coverage};
  }

  // The quad whose pixel k takes lanes[k]'s products.
  static fixedQuad quadOf(const laneProducts* const lanes[4]) {
    fixedQuad q;
    setQuad(q, lanes);
    return q;
  }
  // setQuad for q made by it for lanes of the same coverages and alpha: the colour's
  // products only.
  static void setQuadColour(fixedQuad& q, const laneProducts* const lanes[4]) {
    for (int k = 0; k < 4; ++k) q.fixedWindow[k] = lanes[k]->fixedWindow;
    q.known = 0;
  }
  // quadOf's products stored in q, which knows no last pixels yet.
  static void setQuad(fixedQuad& q, const laneProducts* const lanes[4]) {
    __m128i fixedI[4];
    for (int k = 0; k < 4; ++k) {
      q.fixedWindow[k] = lanes[k]->fixedWindow;
      fixedI[k] = _mm_set1_epi32(lanes[k]->fixedI);
      q.coverage[k] = lanes[k]->coverage;
    }
    // fixedI's halves in 16-bit lanes, four per pixel.
    const __m128i lowHalf = _mm_set1_epi32(0xFFFF);
    for (int h = 0; h < 2; ++h) {
      const __m128i pair = _mm_unpacklo_epi64(fixedI[2 * h], fixedI[2 * h + 1]);
      const __m128i low = _mm_and_si128(pair, lowHalf), high = _mm_srli_epi32(pair, 16);
      // Each 32-bit lane's value below 2^16 moved into both of its 16-bit lanes.
      q.low[h] = _mm_or_si128(low, _mm_slli_epi32(low, 16));
      q.high[h] = _mm_or_si128(high, _mm_slli_epi32(high, 16));
    }
    q.known = 0;
  }

  // Whether blendQuad's bound holds for the colour at coverage: every channel and the
  // coverage in 0..1.
  bool fixedFits(double coverage) const { return unitColour && coverage >= 0 && coverage <= 1; }

  // One coverage's products on all four pixels, kept for the draw's last few coverages (a
  // rectangle's top and bottom rows take two or three between them); null where they do
  // not fit, or are not kept and not to be made. (Only fitting ones are kept.)
  fixedQuad* uniformQuad(double coverage, bool make) {
    for (uniformEntry& e : uniform) {
      if (e.coverage == coverage) return &e.quad;
    }
    if (!make || !fixedFits(coverage)) return nullptr;
    uniformEntry& e = uniform[nextUniform++ % uniform.size()];
    e.quad = makeQuad(&coverage, 1);
    e.coverage = coverage;
    return &e.quad;
  }

  // The n (1 to 4) pixels at p blended by q; the double formula for those that need it.
  // (Lanes past n load as zero, so equal inputs give equal bytes in the first n.)
  void blendQuadAt(uint8_t* p, int n, fixedQuad& q) {
    switch (n) {
      case 1: return blendQuadAt<1>(p, q);
      case 2: return blendQuadAt<2>(p, q);
      case 3: return blendQuadAt<3>(p, q);
      default: return blendQuadAt<4>(p, q);
    }
  }
  template <int n>
  void blendQuadAt(uint8_t* p, fixedQuad& q) {
    blendQuadFrom<n>(p, loadPixels(p, n), q);
  }
  // blendQuadAt over the pixels `in` (p's, or zero where they are clear and not read).
  template <int n>
  [[gnu::always_inline]] void blendQuadFrom(uint8_t* p, __m128i in, fixedQuad& q) {
    if (q.known >= n && _mm_movemask_epi8(_mm_cmpeq_epi8(in, q.lastIn)) == 0xFFFF) {
      return storePixels(p, q.lastOut, n);
    }
    const __m128i out = exactQuad<n>(in, q);
    storePixels(p, out, n);
    q.known = n;
    q.lastIn = in;
    q.lastOut = out;
  }

  // The first n (1 to 4) of the pixels `in` blended by q, as blendWord gives them.
  template <int n>
  [[gnu::always_inline]] __m128i exactQuad(__m128i in, const fixedQuad& q) {
    int near;
    __m128i out = blendQuad(in, q, exact, near);
    near &= (1 << n) - 1;
    if (near != 0) {
      alignas(16) uint8_t inBytes[16], outBytes[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(inBytes), in);
      _mm_store_si128(reinterpret_cast<__m128i*>(outBytes), out);
      for (int k = 0; k < n; ++k) {
        if ((near >> k & 1) == 0) continue;
        const uint32_t w = blendWord(inBytes + 4 * k, c, q.coverage[k]);
        std::memcpy(outBytes + 4 * k, &w, 4);
      }
      out = _mm_load_si128(reinterpret_cast<const __m128i*>(outBytes));
    }
    return out;
  }

  // The n pixels from p blended by q, four at a time. (Kept out of its callers: inlined
  // into a circle's row drawing, it made every row's code slower.)
  [[gnu::noinline]] void blendFixed(uint8_t* p, int64_t n, fixedQuad& q) {
    for (; n >= 4; n -= 4, p += 16) blendQuadAt<4>(p, q);
    if (n > 0) blendQuadAt(p, static_cast<int>(n), q);
  }

  // blendFixed over n clear pixels from p, which are not read: a run past a shape's side,
  // as a soft edge's outer pixel is, starts a cache line its row has not touched, and a
  // read of it waited for the line where the stores need not.
  [[gnu::noinline]] void blendClear(uint8_t* p, int64_t n, fixedQuad& q) {
    const __m128i zero = _mm_setzero_si128();
    for (; n >= 4; n -= 4, p += 16) blendQuadFrom<4>(p, zero, q);
    switch (n) {
      case 1: return blendQuadFrom<1>(p, zero, q);
      case 2: return blendQuadFrom<2>(p, zero, q);
      case 3: return blendQuadFrom<3>(p, zero, q);
      default: return;
    }
  }

  // The n pixels from p, and from each of the rows - 1 rows below, blended by q.
  void blendColumn(uint8_t* p, int64_t rows, int64_t n, fixedQuad& q) {
    const int64_t stride = t.Stride;
    switch (n) {
      case 1: return columnOf<1>(p, rows, stride, q);
      case 2: return columnOf<2>(p, rows, stride, q);
      case 3: return columnOf<3>(p, rows, stride, q);
      case 4: return columnOf<4>(p, rows, stride, q);
      default: for (; rows > 0; --rows, p += stride) blendFixed(p, n, q); return;
    }
  }
  // blendColumn of n (1 to 4) pixels a row. The last pixels blended are kept in registers
  // down the column: the target's bytes, stored through a byte pointer, might be q's, which
  // were therefore loaded again after every store.
  template <int n>
  void columnOf(uint8_t* p, int64_t rows, int64_t stride, fixedQuad& q) {
    if (rows <= 0) return;
    int known = q.known >= n ? q.known : 0;
    __m128i lastIn = _mm_setzero_si128(), lastOut = _mm_setzero_si128();
    if (known != 0) {
      lastIn = q.lastIn;
      lastOut = q.lastOut;
    }
    for (; rows > 0; --rows, p += stride) {
      const __m128i in = loadPixels(p, n);
      if (known == 0 || _mm_movemask_epi8(_mm_cmpeq_epi8(in, lastIn)) != 0xFFFF) {
        lastOut = exactQuad<n>(in, q);
        lastIn = in;
        known = n;
      }
      storePixels(p, lastOut, n);
    }
    q.known = known;
    q.lastIn = lastIn;
    q.lastOut = lastOut;
  }

#endif

  // The bytes of n pixels from (x, y), or null when the target's data does not hold them.
  uint8_t* at(int64_t x, int64_t y, int64_t n) const {
    if (x < 0 || y < 0 || x + n > t.Width || y >= t.Height) return nullptr;
    const int64_t offset = t.Stride * y + 4 * x;
    if (offset < 0 || static_cast<size_t>(offset) + static_cast<size_t>(4 * n) > t.Data.size()) {
      return nullptr;
    }
    return t.Data.data() + offset;
  }

  // The pixel at p blended at coverage, stored and returned.
  uint32_t blendMemo(uint8_t* p, double coverage) {
    uint32_t in;
    std::memcpy(&in, p, 4);
    memoEntry& m = memoFor(in, coverage);
    if (m.stamp == stamp && m.in == in && m.coverage == coverage) {
      std::memcpy(p, &m.out, 4);
      return m.out;
    }
    const uint32_t out = blendWord(p, c, coverage);
    std::memcpy(p, &out, 4);
    m.stamp = stamp;
    m.coverage = coverage;
    m.in = in;
    m.out = out;
    return out;
  }

  static constexpr int kMemoBits = 6;
  const GPURenderTarget& t;
  const RGBA c;
  // Whether long opaque runs take streaming stores, as the software renderer's do on a
  // large target; fenced when the draw ends.
  const bool stream;
  // Every channel in 0..1, so the blend's slope in Edge is at most 255 (NaN is not).
  static bool unit(double v) { return v >= 0 && v <= 1; }
  const bool unitColour;
  bool streamed = false;
  bool mirrored = false;
#if defined(__SSE2__)
  // Set by the first makeQuad: every blendQuad follows one.
  exactBytes exact;
  static exactBytes exactBytesOf(const RGBA& c) {
    const auto bytes = [&](double v) {
      const auto on = [v](double channel, int shift) {
        return channel == v ? uint32_t{0xFF} << shift : 0;
      };
      return on(c.R, 0) | on(c.G, 8) | on(c.B, 16) | (v == 1 ? uint32_t{0xFF} << 24 : 0);
    };
    return {_mm_set1_epi32(static_cast<int32_t>(bytes(1))),
            _mm_set1_epi32(static_cast<int32_t>(bytes(0)))};
  }
  struct uniformEntry {
    double coverage = -1;  // none yet
    fixedQuad quad;
  };
  std::array<uniformEntry, 4> uniform;  // only the coverages set: made as they are needed
  size_t nextUniform = 0;
  bool quadMade = false;
#endif
  bool opaque = false;
  uint32_t opaqueWord = 0;
  struct {
    double coverage = -1, margin = -1;  // no pixel yet
    uint32_t in = 0, out = 0;
  } lastEdge;
  // The thread's memo, kept from draw to draw: entries of other draws (another colour) have
  // another stamp, so it needs no clearing.
  using memoTable = std::array<memoEntry, size_t{1} << kMemoBits>;
  static memoTable& threadMemo() {
    thread_local memoTable table{};
    return table;
  }
  static uint64_t nextStamp() {
    thread_local uint64_t stamps = 0;
    return ++stamps;
  }
  memoTable& memo = threadMemo();
  const uint64_t stamp = nextStamp();
};


// The pieces of row y (pixel centres py) over pixels [lo, hi], with the distance evaluated
// only near the edge. The distance changes by at most 1 from one pixel to the next along a
// row (the field is 1-Lipschitz), so a pixel at distance g <= -0.7 - k is followed by k more
// of full coverage and one at g >= 0.7 + k by k more of none, give or take `slack` for the
// rounding of the distance arithmetic (and for the fast distance of a circle, which lies far
// closer than that to the exact one). Pixels between are evaluated one by one, as every
// pixel was before: the pieces are the same coverages, or (window > 0) the fast distance's,
// whose bytes shapeBlender::Edge checks.
template <typename Out>
void rowPieces(const shapeField& f, double py, int64_t lo, int64_t hi, double slack, Out&& out) {
  for (int64_t x = lo; x <= hi;) {
    const double px = static_cast<double>(x) + 0.5;
    double window;
    double g = f.Fast(px, py, window);
    // Where the coverage turns 0 or 1 (in the arithmetic's rounding, up to some 2^-26 from
    // ±0.7) the fast distance might fall on the other side.
    if (window > 0 &&
        (std::abs(g - 0.7) <= window + 0x1p-20 || std::abs(g + 0.7) <= window + 0x1p-20)) {
      g = f(px, py);
      window = 0;
    }
    if (g <= -0.7 - slack) {
      const double more = std::min(std::floor(-0.7 - slack - g), static_cast<double>(hi - x));
      const int64_t end = x + 1 + static_cast<int64_t>(more);
      out(rowPiece{x, end, 1.0});
      x = end;
      continue;
    }
    if (g >= 0.7 + slack) {
      x += 1 + static_cast<int64_t>(std::min(std::floor(g - 0.7 - slack), static_cast<double>(hi - x)));
      continue;
    }
    const double coverage = edgeCoverage(g);
    if (coverage > 0) out(rowPiece{x, x + 1, coverage, window});
    ++x;
  }
}

// Pixels [lo, hi] of a row, inclusive; empty when lo > hi.
struct pixelRange {
  int64_t lo = 0, hi = -1;
};

// The pixels centred within half of x = cx, inside [lo, hi].
pixelRange around(double cx, double half, int64_t lo, int64_t hi) {
  if (!(half > 0)) return {};
  const double a = std::ceil(cx - half - 0.5), b = std::floor(cx + half - 0.5);
  if (!(a <= b)) return {};
  return {std::max(lo, base::SaturatingCast<int64_t>(a)),
          std::min(hi, base::SaturatingCast<int64_t>(b))};
}

// The rounding of a chord's half length sqrt(a² - dy²) is below sqrt(2u)·(a + |dy|) (u the
// unit roundoff) plus an ulp of the result: widening or narrowing the chord by this much
// more (and by the distance arithmetic's slack) keeps the pixels on the right side of it.
double chordMargin(double a, double dy, double slack) {
  return (std::abs(a) + std::abs(dy) + 1) * 0x1p-20 + slack;
}

// The middle pixels of row py (within [lo, hi]) that have one coverage, found without
// evaluating each, with that coverage; an empty range where there are none to be sure of.
//
// A filled circle's: those within the chord of the circle 0.7 inside the outline (less the
// rounding of the distance), which lie at a distance of at most -0.7, full coverage.
//
// For a rectangle, pixels nearer the row's top or bottom side than to the left or right side
// (qx < min(qy, 0) in sdfRRect's terms) have the same distance bit for bit: there the
// rounded part and max(qx, qy) use qy alone. Those are the pixels whose centres lie within
// min(qy, 0) + halfW - r of the centre, less a margin for the rounding of qx; one of them
// gives the distance of all.
std::pair<pixelRange, double> flatPixels(const shapeField& f, double py, int64_t lo, int64_t hi,
                                         double slack) {
  if (f.circle) {
    if (f.stroke) return {};
    const double dy = py - f.cy, inner = f.radius - 0.7 - 2 * slack;
    const double square = inner * inner - dy * dy;
    if (!(inner > 0) || !(square > 0)) return {};
    const pixelRange r =
        around(f.cx, std::sqrt(square) - chordMargin(inner, dy, slack), lo, hi);
    if (r.lo > r.hi) return {};
    return {r, 1.0};
  }
  const double qy = f.RowQ(py);
  const pixelRange r = around(f.cx, std::min(qy, 0.0) + f.halfW - f.corner - 4 * slack, lo, hi);
  if (r.lo > r.hi) return {};
  return {r, smoothstepCoverage(f(static_cast<double>(r.lo) + 0.5, py))};
}

// The pixels of row py within [lo, hi] that a circle's coverage may reach: those within the
// chord of the circle 0.7 (and half the stroke) outside the outline, widened by its
// rounding. Every pixel beyond lies at a distance of at least that much: coverage 0.
// Inlined, its square root overlaps flatPixels' instead of following it.
[[gnu::always_inline]] inline pixelRange circleReach(const shapeField& f, double py, int64_t lo,
                                                     int64_t hi, double slack) {
  const double dy = py - f.cy, outer = f.radius + f.halfWidth + 0.7 + 2 * slack;
  const double half =
      std::sqrt(std::max(outer * outer - dy * dy, 0.0)) + chordMargin(outer, dy, slack);
  const double left = std::floor(f.cx - half - 0.5), right = std::ceil(f.cx + half - 0.5);
  if (!(left <= right) || !std::isfinite(left) || !std::isfinite(right)) return {lo, hi};
  return {std::max(lo, base::SaturatingCast<int64_t>(left) + 1),
          std::min(hi, base::SaturatingCast<int64_t>(right) - 1)};
}

// Hands on pieces with neighbours of the same coverage joined into one.
template <typename Out>
class pieceJoiner {
 public:
  explicit pieceJoiner(Out& out) : out(out) {}
  ~pieceJoiner() {
    if (pending.x0 < pending.x1) out(pending);
  }
  pieceJoiner(const pieceJoiner&) = delete;
  pieceJoiner& operator=(const pieceJoiner&) = delete;
  void operator()(const rowPiece& p) {
    if (p.x0 == pending.x1 && p.coverage == pending.coverage && p.window == 0 &&
        pending.window == 0) {
      pending.x1 = p.x1;
      return;
    }
    if (pending.x0 < pending.x1) out(pending);
    pending = p;
  }

 private:
  Out& out;
  rowPiece pending{0, 0, -1};
};

// A rectangle's distance away from its corners, from sdfRRect's qx and qy: where they are
// not both positive it is max(qx, qy) - r, bit for bit (the rounded part is sqrt(q²) = q or
// 0, and adds exactly), so a pixel's coverage is its column's or its row's, whichever of qx
// and qy is larger. Each column's qx and coverage are worked out once per draw, when first
// asked for; pixels in the corners, where both are positive, are evaluated themselves.
class rectColumns {
 public:
  rectColumns(const shapeField& f, int64_t lo, int64_t hi) : f(f), lo(lo) {
    thread_local std::vector<entry> table;
    thread_local uint64_t stamps = 0;
    stamp = ++stamps;
    const auto n = static_cast<size_t>(hi - lo + 1);
    if (table.size() < n) table.resize(n);
    columns = table.data();
  }

  // The coverage of a distance max(q, ·) - r taken from q.
  double Coverage(double q) const {
    const double d = q - f.corner;
    return smoothstepCoverage(f.stroke ? std::abs(d) - f.halfWidth : d);
  }

  // The pieces of row py (whose qy and coverage from it are given) over pixels [x0, x1].
  template <typename Out>
  void Row(double py, double qy, double rowCoverage, int64_t x0, int64_t x1, Out& out) {
    for (int64_t x = x0; x <= x1; ++x) {
      const entry& c = at(x);
      double coverage;
      if (c.q > 0 && qy > 0) {
        coverage = smoothstepCoverage(f(static_cast<double>(x) + 0.5, py));
      } else {
        coverage = c.q < qy ? rowCoverage : c.coverage;
      }
      if (coverage > 0) out(rowPiece{x, x + 1, coverage});
    }
  }

 private:
  struct entry {
    uint64_t stamp = 0;
    double q = 0, coverage = 0;
  };
  const entry& at(int64_t x) {
    entry& e = columns[x - lo];
    if (e.stamp != stamp) {
      e.q = f.ColumnQ(static_cast<double>(x) + 0.5);
      e.coverage = Coverage(e.q);
      e.stamp = stamp;
    }
    return e;
  }

  const shapeField& f;
  const int64_t lo;
  uint64_t stamp = 0;
  entry* columns = nullptr;
};

// The pieces of row py over [lo, hi], within which flat (possibly empty) has one coverage,
// to out: the flat part as one piece, the rest from the rectangle's columns or evaluated.
template <typename Out>
void rowParts(const shapeField& f, rectColumns* columns, double py, int64_t lo, int64_t hi,
              pixelRange flat, double coverage, double slack, Out& out) {
  const auto sides = [&](int64_t x0, int64_t x1) {
    if (x0 > x1) return;
    if (columns == nullptr) return rowPieces(f, py, x0, x1, slack, out);
    const double qy = f.RowQ(py);
    columns->Row(py, qy, columns->Coverage(qy), x0, x1, out);
  };
  flat.lo = std::max(flat.lo, lo);
  flat.hi = std::min(flat.hi, hi);
  if (flat.lo > flat.hi) return sides(lo, hi);
  sides(lo, flat.lo - 1);
  if (coverage > 0) out(rowPiece{flat.lo, flat.hi + 1, coverage});
  sides(flat.hi + 1, hi);
}

// A whole row: its flat middle as one piece, and the pieces of the rest, joined. A
// rectangle's come from its columns. About a centre on a pixel centre or edge
// (mirror = 2·cx - 1, the sum of two mirrored columns), pixel x and mirror - x are as far
// from the centre bit for bit: the right half is the left half's pieces mirrored, but for
// pixels whose mirror image the target cuts off.
template <typename Out>
void shapeRow(const shapeField& f, rectColumns* columns, double py, int64_t lo, int64_t hi,
              double slack, Out&& out, std::optional<int64_t> mirror = std::nullopt) {
  if (f.circle) {
    const pixelRange r = circleReach(f, py, lo, hi, slack);
    lo = r.lo;
    hi = r.hi;
    if (lo > hi) return;
  }
  pieceJoiner<Out> joined(out);
  const auto [flat, coverage] = flatPixels(f, py, lo, hi, slack);
  if (!mirror) return rowParts(f, columns, py, lo, hi, flat, coverage, slack, joined);
  const int64_t sum = *mirror, mid = sum >= 0 ? sum / 2 : -((1 - sum) / 2);  // floor(sum / 2)
  thread_local std::vector<rowPiece> left;
  left.clear();
  const auto keep = [&](const rowPiece& p) {
    left.push_back(p);
    joined(p);
  };
  rowParts(f, columns, py, lo, std::min(hi, mid), flat, coverage, slack, keep);
  // Right of the middle: mirror images of the left's pieces, then pixels whose image lies
  // left of lo, evaluated.
  const int64_t mirroredEnd = std::min(hi, sum - lo);
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    const int64_t x0 = std::max(sum - (it->x1 - 1), std::max(lo, mid + 1));
    const int64_t x1 = std::min(sum - it->x0, mirroredEnd);
    if (x0 <= x1) joined(rowPiece{x0, x1 + 1, it->coverage, it->window});
  }
  const int64_t rest = std::max(std::max(lo, mid + 1), mirroredEnd + 1);
  if (rest <= hi) rowParts(f, columns, py, rest, hi, flat, coverage, slack, joined);
}

// Pixels [x0, x1) at one coverage, joined to the last piece (from rowStart on, the row's)
// where they continue it; none when empty or uncovered.
void appendPiece(std::vector<rowPiece>& pieces, int64_t x0, int64_t x1, double coverage,
                 size_t rowStart = 0) {
  if (x0 >= x1 || !(coverage > 0)) return;
  if (pieces.size() > rowStart && pieces.back().x1 == x0 && pieces.back().coverage == coverage) {
    pieces.back().x1 = x1;
    return;
  }
  pieces.push_back({x0, x1, coverage});
}

// The pieces of a filled (rounded) rectangle's rows, from per-column and per-row distances
// (see rectColumns): a pixel's distance is max(qx, qy) - r unless both are positive, so its
// coverage is its column's or its row's, and only the corner pixels, where both are, are
// evaluated. The rows whose own coverage is full (qy <= 0, qy - r <= -0.7) take their
// column's coverage everywhere (where qx < qy the column's is full too), so they share the
// columns' pieces; in the others, the pixels with qx < min(qy, 0), contiguous about the
// centre (qx is monotone on each side of it), take the row's.
//
// A plan is kept from draw to draw: a rectangle of the same size and corner whose centre
// lies as far from the same pixel corner, moved by whole pixels, has the same pieces moved
// (heat maps and markers repeat one). That holds bit for bit where px - cx is exact in both:
// for centres on multiples of 2^-20 below 2^30, and pixel centres too, the difference of
// two such numbers needs at most 51 bits.
class rectPlan {
 public:
  // Draws the rectangle f over pixels [xs] x [ys], planned anew unless the last plan fits.
  void Fill(shapeBlender& blend, const shapeField& f, const Span& xs, const Span& ys) {
    const std::optional<key> k = keyOf(f, xs, ys);
    if (!k || !(k == planned)) {
      plan(f, xs, ys);
      planned = k;
    }
    const int64_t dx = k ? k->baseX - planned->baseX : 0;
    const int64_t dy = k ? k->baseY - planned->baseY : 0;
    if (blend.PlannedRows(runs, dx, dy)) return;
    for (const edgeRow& r : edgeRows) {
      for (size_t i = r.begin; i < r.end; ++i) {
        const rowPiece& p = edgePieces[i];
        if (p.coverage == 1.0) {
          blend.Full(p.x0 + dx, p.x1 + dx, r.y + dy);
        } else {
          blend.Partial(p.x0 + dx, p.x1 + dx, r.y + dy, p.coverage);
        }
      }
    }
    if (middleTop > middleBottom) return;
    moved.clear();
    for (const rowPiece& p : columnPieces) moved.push_back({p.x0 + dx, p.x1 + dx, p.coverage});
    blend.Rows(moved, middleTop + dy, middleBottom + dy);
  }

 private:
  // What the pieces depend on, the centre taken relative to its pixel (baseX, baseY).
  struct key {
    double fx, fy, halfW, halfH, corner;
    int64_t baseX, baseY, x0, x1, y0, y1;  // the span relative to the base
    bool operator==(const key& o) const {
      return fx == o.fx && fy == o.fy && halfW == o.halfW && halfH == o.halfH &&
             corner == o.corner && x0 == o.x0 && x1 == o.x1 && y0 == o.y0 && y1 == o.y1;
    }
  };
  // The key of a rectangle whose pixels' offsets from the centre are exact; none otherwise.
  static std::optional<key> keyOf(const shapeField& f, const Span& xs, const Span& ys) {
    const auto exact = [](double v) {
      return std::abs(v) < 0x1p30 && std::floor(v * 0x1p20) == v * 0x1p20;
    };
    if (!exact(f.cx) || !exact(f.cy) || xs.hi >= (int64_t{1} << 30) || ys.hi >= (int64_t{1} << 30)) {
      return std::nullopt;
    }
    const double bx = std::floor(f.cx), by = std::floor(f.cy);
    const auto baseX = static_cast<int64_t>(bx), baseY = static_cast<int64_t>(by);
    return key{f.cx - bx, f.cy - by, f.halfW, f.halfH, f.corner, baseX, baseY,
               xs.lo - baseX, xs.hi - baseX, ys.lo - baseY, ys.hi - baseY};
  }

  void plan(const shapeField& f, const Span& xs, const Span& ys) {
    const auto n = static_cast<size_t>(xs.hi - xs.lo + 1);
    colQ.resize(n);
    colCoverage.resize(n);
    columnPieces.clear();
    edgePieces.clear();
    edgeRows.clear();
    for (size_t i = 0; i < n; ++i) {
      const int64_t x = xs.lo + static_cast<int64_t>(i);
      const double q = f.ColumnQ(static_cast<double>(x) + 0.5);
      colQ[i] = q;
      colCoverage[i] = smoothstepCoverage(q - f.corner);
      appendPiece(columnPieces, x, x + 1, colCoverage[i]);
    }
    middleTop = 0;
    middleBottom = -1;
    for (int64_t y = ys.lo; y <= ys.hi; ++y) {
      const double py = static_cast<double>(y) + 0.5;
      const double qy = f.RowQ(py);
      if (qy <= 0 && qy - f.corner <= -0.7) {
        if (middleTop > middleBottom) middleTop = y;
        middleBottom = y;
        continue;
      }
      const double rowCoverage = smoothstepCoverage(qy - f.corner);
      const double m = std::min(qy, 0.0);
      const size_t begin = edgePieces.size();
      const auto add = [&](int64_t x0, int64_t x1, double coverage) {
        appendPiece(edgePieces, x0, x1, coverage, begin);
      };
      const auto column = [&](size_t i) {
        const double qx = colQ[i];
        const int64_t x = xs.lo + static_cast<int64_t>(i);
        if (qx > 0 && qy > 0) {
          add(x, x + 1, smoothstepCoverage(f(static_cast<double>(x) + 0.5, py)));
        } else {
          add(x, x + 1, qx < qy ? rowCoverage : colCoverage[i]);
        }
      };
      size_t left = 0, right = n;
      for (; left < n && colQ[left] >= m; ++left) column(left);
      while (right > left && colQ[right - 1] >= m) --right;
      add(xs.lo + static_cast<int64_t>(left), xs.lo + static_cast<int64_t>(right), rowCoverage);
      for (size_t i = right; i < n; ++i) column(i);
      edgeRows.push_back({y, begin, edgePieces.size()});
    }
    layRows(xs);
  }

  // runs from the pieces: each row's, and the middle rows' once.
  void layRows(Span xs) {
    runs.x0 = xs.lo;
    runs.width = xs.hi - xs.lo + 1;
    runs.runs.clear();
    runs.rows.clear();
    runs.coverages.clear();
    runs.lanes.clear();
#if defined(__SSE2__)
    runs.quadsAlpha = std::numeric_limits<double>::quiet_NaN();
#endif
    const auto lay = [&](int64_t y, int64_t last, std::span<const rowPiece> pieces) {
      if (pieces.empty()) return;
      const auto begin = static_cast<uint32_t>(runs.runs.size());
      layRuns(pieces);
      runs.rows.push_back({y, last, begin, static_cast<uint32_t>(runs.runs.size())});
    };
    bool middle = middleTop > middleBottom;  // laid already, or none
    for (const edgeRow& r : edgeRows) {
      if (!middle && r.y > middleBottom) {
        lay(middleTop, middleBottom, columnPieces);
        middle = true;
      }
      lay(r.y, r.y, std::span(edgePieces).subspan(r.begin, r.end - r.begin));
    }
    if (!middle) lay(middleTop, middleBottom, columnPieces);
    if (!runs.rows.empty()) {
      runs.top = runs.rows.front().y;
      runs.bottom = runs.rows.back().last;
    }
  }

  // The index of v in values, added unless it is among the last few (where a row's
  // neighbours and the rows before put theirs: a search of all would take the square of a
  // large rounded rectangle's edge pixels).
  template <typename T>
  static size_t indexOf(std::vector<T>& values, const T& v) {
    for (size_t i = values.size(); i > 0 && i + 8 > values.size(); --i) {
      if (values[i - 1] == v) return i - 1;
    }
    values.push_back(v);
    return values.size() - 1;
  }

  // The runs of one row's pieces (in order along it): full ones as they are, a piece of a
  // few pixels or more at one coverage as one run of its quad, and the other partial
  // pixels in quads of up to four neighbours.
  void layRuns(std::span<const rowPiece> pieces) {
    const auto coverageIndex = [&](double coverage) {
      return static_cast<uint32_t>(indexOf(runs.coverages, coverage));
    };
    const auto quadOf = [&](const std::array<uint32_t, 4>& lanes) {
      return static_cast<int32_t>(indexOf(runs.lanes, lanes));
    };
    const auto add = [&](int64_t x, int64_t n, int32_t quad) {
      runs.runs.push_back({static_cast<int32_t>(x - runs.x0), static_cast<int32_t>(n), quad});
    };
    std::array<uint32_t, 4> pending{};
    int held = 0;
    int64_t start = 0;
    const auto flush = [&] {
      if (held == 0) return;
      std::fill(pending.begin() + held, pending.end(), pending[static_cast<size_t>(held - 1)]);
      add(start, held, quadOf(pending));
      held = 0;
    };
    for (const rowPiece& p : pieces) {
      if (p.coverage == 1.0) {
        flush();
        add(p.x0, p.x1 - p.x0, -1);
        continue;
      }
      const uint32_t i = coverageIndex(p.coverage);
      if (p.x1 - p.x0 >= 4) {
        flush();
        add(p.x0, p.x1 - p.x0, quadOf({i, i, i, i}));
        continue;
      }
      for (int64_t x = p.x0; x < p.x1; ++x) {
        if (held == 4 || (held > 0 && x != start + held)) flush();
        if (held == 0) start = x;
        pending[static_cast<size_t>(held++)] = i;
      }
    }
    flush();
  }

  struct edgeRow {
    int64_t y;
    size_t begin, end;  // its pieces in edgePieces
  };
  std::optional<key> planned;
  std::vector<double> colQ, colCoverage;  // column lo + i's qx and coverage
  std::vector<rowPiece> columnPieces;     // the middle rows'
  int64_t middleTop = 0, middleBottom = -1;
  std::vector<rowPiece> edgePieces;
  std::vector<edgeRow> edgeRows;
  rectRuns runs;  // the same rows as runs
  std::vector<rowPiece> moved;
};

// A rectangle without corners whose sides lie on whole pixels, as a heat map's cells and a
// chart's bars often do, drawn by shapeBlender::WholeRect where it can: its plan's pixel
// distances are then +-0.5 at each side and -1.5 or less within (compared exactly, as the
// plan takes them: shapeField::ColumnQ and RowQ with the corner 0).
bool wholePixelRect(shapeBlender& blend, const shapeField& f) {
  if (f.corner != 0 || f.stroke) return false;
  const double left = f.cx - f.halfW, top = f.cy - f.halfH;
  const double right = f.cx + f.halfW, bottom = f.cy + f.halfH;
  const auto whole = [](double v) { return std::abs(v) < 0x1p30 && std::floor(v) == v; };
  if (!whole(left) || !whole(top) || !whole(right) || !whole(bottom)) return false;
  // Pixels lo - 1 to hi along an axis, by their centres' distances q.
  const auto sides = [](double lo, double hi, auto q) {
    const auto at = [&](double pixel) { return q(pixel + 0.5); };
    return at(lo - 1) == 0.5 && at(lo) == -0.5 && at(lo + 1) <= -1.5 && at(hi - 2) <= -1.5 &&
           at(hi - 1) == -0.5 && at(hi) == 0.5;
  };
  if (!sides(left, right, [&](double px) { return f.ColumnQ(px); }) ||
      !sides(top, bottom, [&](double py) { return f.RowQ(py); })) {
    return false;
  }
  return blend.WholeRect(static_cast<int64_t>(left), static_cast<int64_t>(top),
                         static_cast<int64_t>(right - left), static_cast<int64_t>(bottom - top),
                         smoothstepCoverage(-0.5), smoothstepCoverage(0.5));
}

void fillRect(shapeBlender& blend, const shapeField& f, const Span& xs, const Span& ys) {
  if (wholePixelRect(blend, f)) return;
  thread_local rectPlan plan;
  plan.Fill(blend, f, xs, ys);
}

}  // namespace

double SDFFilledCircleCoverage(double px, double py, double cx, double cy, double radius) {
  return smoothstepCoverage(circleDistance(px, py, cx, cy, radius));
}

double SDFCircleCoverage(double px, double py, double cx, double cy, double radius,
                         double halfStrokeWidth) {
  return smoothstepCoverage(std::abs(circleDistance(px, py, cx, cy, radius)) - halfStrokeWidth);
}

double SDFFilledRRectCoverage(double px, double py, double cx, double cy, double halfW,
                              double halfH, double cornerRadius) {
  return smoothstepCoverage(sdfRRect(px, py, cx, cy, halfW, halfH, cornerRadius));
}

double SDFRRectCoverage(double px, double py, double cx, double cy, double halfW, double halfH,
                        double cornerRadius, double halfStrokeWidth) {
  return smoothstepCoverage(std::abs(sdfRRect(px, py, cx, cy, halfW, halfH, cornerRadius)) -
                            halfStrokeWidth);
}

std::optional<LineJoin> StrokeCornerJoin(const DetectedShape& shape, const Paint& paint) {
  const bool cornered = shape.Kind == ShapeKind::Rect ||
                        (shape.Kind == ShapeKind::RRect && shape.CornerRadius == 0);
  if (!cornered) return std::nullopt;
  const LineJoin join = paint.EffectiveLineJoin();
  if (join != LineJoin::Miter) return join;
  double limit = paint.EffectiveMiterLimit();
  if (!(limit > 0)) limit = 4;  // as the stroker is given it
  // A right angle's miter is sqrt(2) times the width long.
  return limit * limit > 2 ? LineJoin::Miter : LineJoin::Bevel;
}

bool SDFAccelerator::CanAccelerate(AcceleratedOp op) {
  return (op & (AcceleratedOp::CircleSDF | AcceleratedOp::RRectSDF)) != AcceleratedOp{};
}

base::Status SDFAccelerator::FillShape(const GPURenderTarget& target, const DetectedShape& shape,
                                       const Paint& paint) {
  return draw(target, shape, paint, /*stroke=*/false);
}

base::Status SDFAccelerator::StrokeShape(const GPURenderTarget& target,
                                         const DetectedShape& shape, const Paint& paint) {
  return draw(target, shape, paint, /*stroke=*/true);
}

base::Status SDFAccelerator::draw(const GPURenderTarget& target, const DetectedShape& shape,
                                  const Paint& paint, bool stroke) {
  // An ellipse has no distance this drawer computes exactly: the path route draws it.
  if (shape.Kind == ShapeKind::Unknown || shape.Kind == ShapeKind::Ellipse) {
    return ErrFallbackToCPU;
  }
  if (!forceSDF_.load(std::memory_order_relaxed) && shapeTooSmallForSDF(shape)) {
    return ErrFallbackToCPU;
  }
  // The distance from a corner is measured round it: a round join.
  if (stroke) {
    if (const std::optional<LineJoin> j = StrokeCornerJoin(shape, paint); j && *j != LineJoin::Round) {
      return ErrFallbackToCPU;
    }
  }

  RGBA color = getColorFromPaint(paint);
  double halfWidth = 0;
  if (stroke) {
    // Same device-space width and coverage as the software renderer's stroker.
    const detail::strokeWidth width = detail::deviceStrokeWidth(paint);
    halfWidth = width.geometry / 2;
    color.A *= width.coverage;
  }
  const double pad = stroke ? 1 + halfWidth : 1;

  const double cx = shape.CenterX, cy = shape.CenterY;
  double ex = 0, ey = 0;
  switch (shape.Kind) {
    case ShapeKind::Circle: ex = ey = shape.RadiusX; break;
    default: ex = shape.Width / 2; ey = shape.Height / 2; break;
  }
  const Span xs = PixelSpan(cx - ex - pad, cx + ex + pad, target.Width);
  const Span ys = PixelSpan(cy - ey - pad, cy + ey + pad, target.Height);
  if (xs.lo > xs.hi || ys.lo > ys.hi) return base::Ok();

  const bool circle = shape.Kind == ShapeKind::Circle;
  const shapeField f{.circle = circle,
                     .stroke = stroke,
                     .cx = cx,
                     .cy = cy,
                     .radius = shape.RadiusX,
                     .halfW = shape.Width / 2,
                     .halfH = shape.Height / 2,
                     .corner = shape.CornerRadius,
                     .halfWidth = halfWidth};
  // Far above the rounding of the distance arithmetic on numbers of this size.
  const double slack =
      (std::abs(cx) + std::abs(cy) + ex + ey + pad + std::abs(shape.CornerRadius) +
       static_cast<double>(target.Width + target.Height) + 1) * 0x1p-36;
  shapeBlender blend(target, color, xs.lo == 0 && xs.hi == target.Width - 1);
  if (!circle && !stroke) {
    fillRect(blend, f, xs, ys);
    return base::Ok();
  }
  std::optional<rectColumns> rectTable;
  if (!circle) rectTable.emplace(f, xs.lo, xs.hi);
  rectColumns* const columns = rectTable ? &*rectTable : nullptr;
  const auto draw = [&](const rowPiece& p, int64_t y) {
    if (p.window > 0) {
      const double py = static_cast<double>(y) + 0.5;
      for (int64_t x = p.x0; x < p.x1; ++x) {
        blend.Edge(x, y, p.coverage, p.window,
                   [&] { return smoothstepCoverage(f(static_cast<double>(x) + 0.5, py)); });
      }
    } else if (p.coverage == 1.0) {
      blend.Full(p.x0, p.x1, y);
    } else {
      blend.Partial(p.x0, p.x1, y, p.coverage);
    }
  };
  // A shape whose centre lies on a pixel centre or edge is mirror-symmetric about it (its
  // distance takes |px - cx| and |py - cy|): in a row (see shapeRow), and from row to row,
  // row y drawing as row 2·cy - 1 - y does.
  const auto mirrorSum = [&](double c) -> std::optional<int64_t> {
    if (!(std::abs(c) < 0x1p40) || std::floor(2 * c) != 2 * c) return std::nullopt;
    return static_cast<int64_t>(2 * c) - 1;
  };
  const std::optional<int64_t> mirrorX = mirrorSum(cx), mirrorY = mirrorSum(cy);
  blend.SetMirrored(mirrorX || mirrorY);
  for (int64_t y = ys.lo; y <= ys.hi; ++y) {
    const double py = static_cast<double>(y) + 0.5;
    if (mirrorY) {
      const int64_t image = *mirrorY - y;
      if (image < y && image >= ys.lo) continue;  // drawn with its image
      if (image > y && image <= ys.hi) {
        shapeRow(
            f, columns, py, xs.lo, xs.hi, slack,
            [&](const rowPiece& p) {
              if (p.window > 0) {
                for (int64_t x = p.x0; x < p.x1; ++x) {
                  // Row y and its image have the same distance here.
                  blend.EdgePair(x, y, image, p.coverage, p.window, [&] {
                    return smoothstepCoverage(f(static_cast<double>(x) + 0.5, py));
                  });
                }
                return;
              }
              draw(p, y);
              draw(p, image);
            },
            mirrorX);
        continue;
      }
    }
    shapeRow(f, columns, py, xs.lo, xs.hi, slack, [&](const rowPiece& p) { draw(p, y); }, mirrorX);
  }
  return base::Ok();
}

}  // namespace kiv
