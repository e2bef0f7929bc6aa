#include "kiv/text/glyph_scan_converter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "kiv/internal/raster/cell_walk.h"

namespace kiv::text::detail {

namespace {

namespace cellwalk = raster::cellwalk;

// Largest distance of the polyline from a curve, pixels.
constexpr float kTolerance = 1.0f / 16.0f;
// Steps of one curve at most: a curve whose points span a whole mask of 512 pixels
// takes about 110, so only curves far outside any mask get fewer than they would.
constexpr int kMaxSteps = 256;
// The largest side, so that every 24.8 coordinate fits 32 bits.
constexpr int64_t kMaxSide = int64_t{1} << 22;
// Below this width every X difference times 256 fits 32 bits, and so does the walk.
constexpr int64_t kNarrow = int64_t{1} << 13;
// Up to this many lines the cells are 32 bits wide: 3·2048·2·256·256 < 2^30.
constexpr size_t kMaxNarrowLines = 2048;

// n⁴ and 1/n for the step counts n = 0..16 that a table answers.
constexpr int kTableSteps = 16;
constexpr auto kFourth = [] {
  std::array<float, kTableSteps + 1> t{};
  for (int n = 0; n <= kTableSteps; ++n) {
    t[static_cast<size_t>(n)] = static_cast<float>(n * n * n * n);
  }
  return t;
}();
constexpr auto kInverse = [] {
  std::array<float, kTableSteps + 1> t{};
  for (int n = 1; n <= kTableSteps; ++n) {
    t[static_cast<size_t>(n)] = 1.0f / static_cast<float>(n);
  }
  return t;
}();
// Storage kept between glyphs: more than this (a glyph of many thousand lines, or a
// mask near the largest) is freed after its use.
constexpr size_t kKeptFloats = size_t{1} << 16;
constexpr size_t kKeptCells = size_t{1} << 16;

// Steps that keep a curve within kTolerance of its chords: a curve whose control
// polygon's second differences are at most d long strays at most k·d / steps² from
// them, with k 1/4 for a quadratic and 3/4 for a cubic. Given d² and k, the least steps
// with steps⁴ >= (k·d / kTolerance)², and 1/steps.
int stepsFor(float d2, float k, float& inverse) {
  const float v = d2 * ((k / kTolerance) * (k / kTolerance));
  int n = 1;
  if (!(v > 1)) {
    // straight, or not a number
  } else if (v < kFourth[kTableSteps]) {
    while (kFourth[static_cast<size_t>(n)] < v) ++n;
  } else if (v < static_cast<float>(kMaxSteps) * kMaxSteps * kMaxSteps * kMaxSteps) {
    n = static_cast<int>(std::ceil(std::sqrt(std::sqrt(v))));
  } else {
    n = kMaxSteps;  // far outside any mask, or infinite
  }
  inverse = n <= kTableSteps ? kInverse[static_cast<size_t>(n)] : 1.0f / static_cast<float>(n);
  return n;
}

bool finite(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

// detail::pointCount, inline: the points an op reads, 0 for an unknown op.
int pointsOf(OutlineOp op) {
  constexpr int kCounts[] = {1, 1, 2, 3};
  const auto i = static_cast<size_t>(op);
  return i < std::size(kCounts) ? kCounts[i] : 0;
}

}  // namespace

GlyphScanConverter::GlyphScanConverter() {
  points.resize(1024);
  contourEnd.reserve(16);
  Reset();
}

void GlyphScanConverter::Reset() {
  if (points.size() > kKeptFloats) std::vector<float>(1024).swap(points);
  pointFloats = 0;
  contourEnd.clear();
  minX = minY = std::numeric_limits<float>::infinity();
  maxX = maxY = -std::numeric_limits<float>::infinity();
}

void GlyphScanConverter::closeContour(size_t used) {
  const auto end = static_cast<uint32_t>(used / 2);
  const uint32_t start = contourEnd.empty() ? 0 : contourEnd.back();
  if (end > start) contourEnd.push_back(end);
}

// The polyline of one AddOutline or AddReaderOutline call, segment by segment, in mask
// space. Points are written through out, with room made before each segment; used
// counts the floats written. finish() hands the polyline and its bounds back: those of
// the points it was given when trackBounds, else those the converter has.
template <bool trackBounds>
class GlyphScanConverter::polylineBuilder {
 public:
  explicit polylineBuilder(GlyphScanConverter& scan)
      : scan(scan),
        used(scan.pointFloats),
        out(scan.points.data() + used),
        x0(scan.minX),
        x1(scan.maxX),
        y0(scan.minY),
        y1(scan.maxY) {}

  void moveTo(float x, float y) {
    scan.closeContour(used);
    open = false;
    curX = x;
    curY = y;
  }
  void lineTo(float x, float y) {
    bound(x, y);
    begin();
    end(x, y);
  }
  void quadTo(float cx, float cy, float x, float y) {
    bound(cx, cy);
    bound(x, y);
    begin();
    // p(t) = p0 + t·b + t²·a.
    const float ax = curX - 2 * cx + x, ay = curY - 2 * cy + y;
    const float bx = 2 * (cx - curX), by = 2 * (cy - curY);
    float dt;
    const int steps = stepsFor(ax * ax + ay * ay, 0.25f, dt);
    for (int i = 1; i < steps; ++i) {
      const float t = static_cast<float>(i) * dt;
      put(curX + t * (bx + t * ax), curY + t * (by + t * ay));
    }
    end(x, y);
  }
  void cubicTo(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    bound(c1x, c1y);
    bound(c2x, c2y);
    bound(x, y);
    begin();
    // p(t) = p0 + t·c + t²·b + t³·a.
    const float d1x = curX - 2 * c1x + c2x, d1y = curY - 2 * c1y + c2y;
    const float d2x = c1x - 2 * c2x + x, d2y = c1y - 2 * c2y + y;
    const float ax = d2x - d1x, ay = d2y - d1y;
    const float bx = 3 * d1x, by = 3 * d1y;
    const float cx = 3 * (c1x - curX), cy = 3 * (c1y - curY);
    float dt;
    const int steps = stepsFor(std::max(d1x * d1x + d1y * d1y, d2x * d2x + d2y * d2y), 0.75f, dt);
    for (int i = 1; i < steps; ++i) {
      const float t = static_cast<float>(i) * dt;
      put(curX + t * (cx + t * (bx + t * ax)), curY + t * (cy + t * (by + t * ay)));
    }
    end(x, y);
  }
  void finish() {
    scan.closeContour(used);
    scan.pointFloats = used;
    scan.minX = x0, scan.maxX = x1, scan.minY = y0, scan.maxY = y1;
  }

 private:
  // The bounds of the segments' points, control points included: the polyline lies
  // within them (up to the rounding of its evaluation, see walkLines).
  void bound(float x, float y) {
    if constexpr (!trackBounds) return;
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  void put(float x, float y) {
    out[0] = x;
    out[1] = y;
    out += 2;
    used += 2;
  }
  // Makes room for a segment's points and starts the contour's polyline at its first.
  void begin() {
    std::vector<float>& points = scan.points;
    if (points.size() - used < 2 * kMaxSteps + 2) {
      points.resize(std::max(2 * points.size(), used + 2 * kMaxSteps + 2));
      out = points.data() + used;
    }
    if (!open) {
      put(curX, curY);
      bound(curX, curY);
      open = true;
    }
  }
  void end(float x, float y) {
    curX = x;
    curY = y;
    put(x, y);
  }

  GlyphScanConverter& scan;
  size_t used;
  float* out;
  float x0, x1, y0, y1;
  // A contour starts at (0, 0) until a MoveTo says otherwise.
  float curX = 0, curY = 0;
  bool open = false;
};

void GlyphScanConverter::AddOutline(const GlyphOutline& outline, float xScale, float xOffset,
                                    float yOffset) {
  polylineBuilder<true> b(*this);
  for (const OutlineSegment& s : outline.Segments) {
    const int n = pointsOf(s.Op);
    if (n == 0) continue;
    float p[6];
    bool ok = true;
    for (int i = 0; i < n; ++i) {
      const OutlinePoint& q = s.Points[static_cast<size_t>(i)];
      p[2 * i] = q.X * xScale + xOffset;
      p[2 * i + 1] = q.Y + yOffset;
      ok = ok && finite(p[2 * i], p[2 * i + 1]);
    }
    if (!ok) continue;
    switch (s.Op) {
      case OutlineOp::MoveTo: b.moveTo(p[0], p[1]); break;
      case OutlineOp::LineTo: b.lineTo(p[0], p[1]); break;
      case OutlineOp::QuadTo: b.quadTo(p[0], p[1], p[2], p[3]); break;
      case OutlineOp::CubicTo: b.cubicTo(p[0], p[1], p[2], p[3], p[4], p[5]); break;
    }
  }
  b.finish();
}

namespace {

// The reader's point tags (the low two bits; the others are the hinter's).
constexpr unsigned kTagMask = 3;
constexpr unsigned kTagConic = 0, kTagOn = 1, kTagCubic = 2;
// Coordinates beyond this (26.6) are refused: far past any glyph, and the midpoint of
// two of them cannot overflow.
static_assert(sizeof(FT_Pos) >= 8);
constexpr FT_Pos kMaxCoordinate = FT_Pos{1} << 40;

unsigned tagOf(const FT_Outline& o, int i) {
  return static_cast<unsigned char>(o.tags[i]) & kTagMask;
}

// The midpoint of two quadratic controls, as the reader's decomposition forms it: the sum
// halved towards zero.
FT_Vector middle(const FT_Vector& a, const FT_Vector& b) {
  return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

// Walks contour [first, last] of an outline whose counts, contour ends and coordinates
// are checked, as the reader's decomposition does, into sink.moveTo(p), lineTo(p),
// conicTo(c, p) and cubicTo(c1, c2, p). Null when the tags are sound, else what is wrong
// with them (then the sink has had part of the contour).
template <typename Sink>
const char* walkContour(const FT_Outline& o, int first, int last, Sink& sink) {
  const FT_Vector* pts = o.points;
  FT_Vector start = pts[first];
  int limit = last;
  int i = first;  // the point walked last
  switch (tagOf(o, first)) {
    case kTagOn: break;
    case kTagConic:
      // Start at the last point if it is on the curve, else between it and the first
      // (even a cubic control, which then ends a pair).
      if (tagOf(o, last) == kTagOn) {
        start = pts[last];
        --limit;
      } else {
        start = middle(start, pts[last]);
      }
      --i;
      break;
    case kTagCubic: return "a contour starts on a cubic control";
    default: return "a point has an unknown tag";
  }
  sink.moveTo(start);
  while (i < limit) {
    ++i;
    switch (tagOf(o, i)) {
      case kTagOn: sink.lineTo(pts[i]); continue;
      case kTagConic: {
        FT_Vector control = pts[i];
        for (;;) {
          if (i == limit) {
            sink.conicTo(control, start);
            return nullptr;
          }
          ++i;
          const unsigned tag = tagOf(o, i);
          if (tag == kTagOn) {
            sink.conicTo(control, pts[i]);
            break;
          }
          if (tag != kTagConic) return "a quadratic control is followed by a cubic one";
          sink.conicTo(control, middle(control, pts[i]));
          control = pts[i];
        }
        continue;
      }
      case kTagCubic:
        if (i + 1 > limit || tagOf(o, i + 1) != kTagCubic) {
          return "a cubic control is not one of a pair";
        }
        i += 2;
        if (i <= limit) {
          sink.cubicTo(pts[i - 2], pts[i - 1], pts[i]);
          continue;
        }
        sink.cubicTo(pts[i - 2], pts[i - 1], start);
        return nullptr;
      default: return "a point has an unknown tag";
    }
  }
  sink.lineTo(start);
  return nullptr;
}

base::Error invalidOutline(std::string_view what) {
  return base::Errorf("invalid outline: {}", what);
}

}  // namespace

base::Result<Rect> GlyphScanConverter::ReaderOutlineBounds(const FT_Outline_& outline,
                                                           float unit) {
  const FT_Outline& o = outline;
  if (o.n_contours < 0 || o.n_points < 0) return invalidOutline("a negative count");
  if (o.n_contours == 0) return Rect{1e10, 1e10, -1e10, -1e10};
  if (o.contours == nullptr || o.points == nullptr || o.tags == nullptr) {
    return invalidOutline("no points");
  }
  int first = 0;
  for (int c = 0; c < o.n_contours; ++c) {
    const int last = o.contours[c];
    if (last < first || last >= o.n_points) {
      return invalidOutline(fmt::format("contour {} ends at point {}, not within {}..{}", c,
                                        last, first, o.n_points - 1));
    }
    first = last + 1;
  }
  // Every point up to the last contour's end is one of a contour's, and every point the
  // walk makes lies between two of them.
  FT_Pos minX = kMaxCoordinate, minY = kMaxCoordinate;
  FT_Pos maxX = -kMaxCoordinate, maxY = -kMaxCoordinate;
  for (int i = 0; i < first; ++i) {
    minX = std::min(minX, o.points[i].x);
    maxX = std::max(maxX, o.points[i].x);
    minY = std::min(minY, o.points[i].y);
    maxY = std::max(maxY, o.points[i].y);
  }
  if (minX <= -kMaxCoordinate || minY <= -kMaxCoordinate || maxX >= kMaxCoordinate ||
      maxY >= kMaxCoordinate) {
    return invalidOutline("a point lies too far out");
  }
  // As AddReaderOutline converts points: y flipped to point down. Rounding never
  // reverses an order, so these are the bounds of the converted points.
  return Rect{static_cast<float>(minX) * unit, -static_cast<float>(maxY) * unit,
              static_cast<float>(maxX) * unit, -static_cast<float>(minY) * unit};
}

base::Status GlyphScanConverter::AddReaderOutline(const FT_Outline_& outline, const Rect& bounds,
                                                  float xScale, float xOffset, float yOffset,
                                                  float unit) {
  struct sink {
    polylineBuilder<false>& b;
    float xScale, xOffset, yOffset, unit;
    float x(const FT_Vector& v) const { return static_cast<float>(v.x) * unit * xScale + xOffset; }
    float y(const FT_Vector& v) const { return -static_cast<float>(v.y) * unit + yOffset; }
    void moveTo(const FT_Vector& p) { b.moveTo(x(p), y(p)); }
    void lineTo(const FT_Vector& p) { b.lineTo(x(p), y(p)); }
    void conicTo(const FT_Vector& c, const FT_Vector& p) { b.quadTo(x(c), y(c), x(p), y(p)); }
    void cubicTo(const FT_Vector& c1, const FT_Vector& c2, const FT_Vector& p) {
      b.cubicTo(x(c1), y(c1), x(c2), y(c2), x(p), y(p));
    }
  };
  if (!(bounds.MinX <= bounds.MaxX)) return base::Ok();
  const FT_Outline& o = outline;
  const size_t pointsBefore = pointFloats, contoursBefore = contourEnd.size();
  const float minXBefore = minX, minYBefore = minY, maxXBefore = maxX, maxYBefore = maxY;
  // Each point maps through a function that never decreases, so the bounds of the mapped
  // points are the mapped bounds (the bounds are floats; the double holds them exactly).
  minX = std::min(minX, static_cast<float>(bounds.MinX) * xScale + xOffset);
  maxX = std::max(maxX, static_cast<float>(bounds.MaxX) * xScale + xOffset);
  minY = std::min(minY, static_cast<float>(bounds.MinY) + yOffset);
  maxY = std::max(maxY, static_cast<float>(bounds.MaxY) + yOffset);
  polylineBuilder<false> b(*this);
  sink s{b, xScale, xOffset, yOffset, unit};
  int first = 0;
  for (int c = 0; c < o.n_contours; ++c) {
    const int last = o.contours[c];
    if (const char* fault = walkContour(o, first, last, s)) {
      pointFloats = pointsBefore;
      contourEnd.resize(contoursBefore);
      minX = minXBefore, minY = minYBefore, maxX = maxXBefore, maxY = maxYBefore;
      return invalidOutline(fmt::format("contour {}: {}", c, fault));
    }
    first = last + 1;
  }
  b.finish();
  return base::Ok();
}

template <bool inside, typename T>
void GlyphScanConverter::walkLines(T* cells, int64_t width, int64_t height) {
  const int64_t rowStride = stride;
  const auto addCell = [cells, rowStride](int32_t ex, int32_t ey, int32_t c, int32_t a) {
    T* cell = cells + 2 * (ey * rowStride + ex);
    cell[0] += c;
    cell[1] += a;
  };
  const auto w = static_cast<float>(width), h = static_cast<float>(height);
  // The sides in 24.8: a point evaluated on a curve can stray a rounding error past the
  // bounds of its control points, which the clamp takes back inside.
  const auto wFixed = static_cast<int32_t>(width << cellwalk::kShift);
  const auto hFixed = static_cast<int32_t>(height << cellwalk::kShift);
  const auto fixedX = [&](float x) { return std::clamp(cellwalk::ToFixed(x), 0, wFixed); };
  const auto fixedY = [&](float y) { return std::clamp(cellwalk::ToFixed(y), 0, hFixed); };
  const bool narrow = width < kNarrow;
  const float* pts = points.data();
  uint32_t start = 0;
  for (const uint32_t end : contourEnd) {
    const size_t last = 2 * size_t{end - 1};
    if constexpr (inside) {
      // Every point is within [0, width] × [0, height]: no cutting, and narrow.
      int32_t x0 = fixedX(pts[last]), y0 = fixedY(pts[last + 1]);
      for (uint32_t i = start; i < end; ++i) {
        const int32_t x1 = fixedX(pts[2 * size_t{i}]), y1 = fixedY(pts[2 * size_t{i} + 1]);
        cellwalk::WalkLine<int32_t>(x0, y0, x1, y1, addCell);
        x0 = x1;
        y0 = y1;
      }
    } else {
      float x0 = pts[last], y0 = pts[last + 1];
      for (uint32_t i = start; i < end; ++i) {
        const float x1 = pts[2 * size_t{i}], y1 = pts[2 * size_t{i} + 1];
        // Flattening a curve of huge points can overflow to a point that is not finite.
        if (finite(x0, y0) && finite(x1, y1)) {
          cellwalk::ClipLine(x0, y0, x1, y1, 0.0f, h, w,
                             [&](int32_t ax, int32_t ay, int32_t bx, int32_t by) {
                               if (narrow) {
                                 cellwalk::WalkLine<int32_t>(ax, ay, bx, by, addCell);
                               } else {
                                 cellwalk::WalkLine<int64_t>(ax, ay, bx, by, addCell);
                               }
                             });
        }
        x0 = x1;
        y0 = y1;
      }
    }
    start = end;
  }
}

template <typename T>
void GlyphScanConverter::sweep(T* cells, int64_t w, int64_t rowBegin, int64_t rowEnd,
                               int64_t colBegin, int64_t colEnd, std::span<uint8_t> mask) {
  const int64_t end = std::min(colEnd, w);
  constexpr int64_t kBlock = 4;
  for (int64_t r = rowBegin; r < rowEnd; ++r) {
    T* row = cells + 2 * r * stride;  // cover of pixel x at 2x, its area at 2x + 1
    uint8_t* out = mask.data() + r * w;
    int64_t run = 0;       // the cover summed so far
    uint8_t runAlpha = 0;  // the coverage where no line passes: that of run alone
    int64_t x = colBegin;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, int32_t>) {
      // Four pixels at a time: the cover's running sum within the four and from before
      // them, then the scalar steps below lane by lane (|v| as (v ^ s) - s, min by a
      // mask, 255·c as (c << 8) - c). The bounds on 32-bit cells keep every lane within
      // 31 bits.
      const __m128i zero = _mm_setzero_si128();
      const __m128i full = _mm_set1_epi32(static_cast<int32_t>(cellwalk::kFull));
      __m128i carry = zero;
      for (; x + kBlock <= end; x += kBlock) {
        __m128i* pairs = reinterpret_cast<__m128i*>(row + 2 * x);
        const __m128i lo = _mm_loadu_si128(pairs), hi = _mm_loadu_si128(pairs + 1);
        // Inside and around a glyph most cells are empty: a block of them takes the
        // coverage of the winding so far.
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(lo, hi), zero)) == 0xffff) {
          if (runAlpha != 0) std::memset(out + x, runAlpha, kBlock);
          continue;
        }
        // The four covers (even lanes) and the four areas (odd lanes).
        const __m128 flo = _mm_castsi128_ps(lo), fhi = _mm_castsi128_ps(hi);
        __m128i c = _mm_castps_si128(_mm_shuffle_ps(flo, fhi, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i a = _mm_castps_si128(_mm_shuffle_ps(flo, fhi, _MM_SHUFFLE(3, 1, 3, 1)));
        c = _mm_add_epi32(c, _mm_slli_si128(c, 4));
        c = _mm_add_epi32(c, _mm_slli_si128(c, 8));
        c = _mm_add_epi32(c, carry);
        carry = _mm_shuffle_epi32(c, 0xff);
        __m128i v = _mm_sub_epi32(_mm_slli_epi32(c, 9), a);
        const __m128i sign = _mm_srai_epi32(v, 31);
        v = _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
        const __m128i over = _mm_cmpgt_epi32(v, full);
        v = _mm_or_si128(_mm_and_si128(over, full), _mm_andnot_si128(over, v));
        v = _mm_srli_epi32(_mm_sub_epi32(_mm_slli_epi32(v, 8), v), 17);
        const __m128i b = _mm_packus_epi16(_mm_packs_epi32(v, v), zero);
        const auto bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(b));
        std::memcpy(out + x, &bytes, kBlock);
        _mm_storeu_si128(pairs, zero);
        _mm_storeu_si128(pairs + 1, zero);
        run = _mm_cvtsi128_si32(carry);
        runAlpha = cellwalk::AlphaOf<raster::FillRuleNonZero>(run * 512);
      }
    }
#endif
    for (; x + kBlock <= end; x += kBlock) {
      const T* p = row + 2 * x;
      if (((p[0] | p[1]) | (p[2] | p[3]) | (p[4] | p[5]) | (p[6] | p[7])) == 0) {
        if (runAlpha != 0) std::memset(out + x, runAlpha, kBlock);
        continue;
      }
      for (int64_t i = x; i < x + kBlock; ++i) {
        run += row[2 * i];
        out[i] = cellwalk::AlphaOf<raster::FillRuleNonZero>(run * 512 - row[2 * i + 1]);
        row[2 * i] = row[2 * i + 1] = 0;
      }
      runAlpha = cellwalk::AlphaOf<raster::FillRuleNonZero>(run * 512);
    }
    for (; x < end; ++x) {
      run += row[2 * x];
      out[x] = cellwalk::AlphaOf<raster::FillRuleNonZero>(run * 512 - row[2 * x + 1]);
      row[2 * x] = row[2 * x + 1] = 0;
    }
    if (colEnd > w) row[2 * w] = row[2 * w + 1] = 0;
    // Right of every line the winding holds (not zero where a contour was cut off on the
    // right).
    if (run != 0 && end < w) {
      std::memset(out + end, cellwalk::AlphaOf<raster::FillRuleNonZero>(run * 512),
                  static_cast<size_t>(w - end));
    }
  }
}

std::optional<std::vector<uint8_t>> GlyphScanConverter::Mask(const GlyphOutline& outline,
                                                             float xScale, float xOffset,
                                                             float yOffset, int64_t width,
                                                             int64_t height) {
  Reset();
  AddOutline(outline, xScale, xOffset, yOffset);
  if (IsEmpty()) return std::nullopt;
  std::vector<uint8_t> mask(static_cast<size_t>(width * height), 0);
  Fill(width, height, mask);
  return mask;
}

void GlyphScanConverter::Fill(int64_t w, int64_t h, std::span<uint8_t> mask) {
  if (IsEmpty() || w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return;
  if (static_cast<uint64_t>(h) > mask.size() / static_cast<uint64_t>(w)) return;
  const auto fw = static_cast<float>(w), fh = static_cast<float>(h);
  // The rows the lines reach; none when they all lie above or below the mask.
  if (maxY <= 0 || minY >= fh) return;
  stride = w + 1;
  const auto need = static_cast<size_t>(stride * (h + 1));
  // The cells that the lines can have reached: the pixels of the bounds widened by far
  // more than a curve point's rounding error (a few thousandths of a pixel), and the
  // column right of the mask. The row below it only ever gets empty cells.
  constexpr float kSlack = 1.0f / 64.0f;
  const auto rowBegin = static_cast<int64_t>(std::clamp(minY - kSlack, 0.0f, fh));
  const int64_t rowEnd = std::min<int64_t>(
      h, static_cast<int64_t>(std::clamp(maxY + kSlack, 0.0f, fh)) + 1);
  const auto colBegin = static_cast<int64_t>(std::clamp(minX - kSlack, 0.0f, fw));
  const int64_t colEnd = static_cast<int64_t>(std::clamp(maxX + kSlack, 0.0f, fw)) + 1;
  const bool inside = minX >= 0 && maxX <= fw && minY >= 0 && maxY <= fh && w < kNarrow;
  const auto walkAndSweep = [&](auto& cells) {
    if (cells.size() < 2 * need) cells.resize(2 * need, 0);
    if (inside) {
      walkLines<true>(cells.data(), w, h);
    } else {
      walkLines<false>(cells.data(), w, h);
    }
    sweep(cells.data(), w, rowBegin, rowEnd, colBegin, colEnd, mask);
  };
  // Each line (cut into at most three pieces) adds to a cell once, at most 256 to its
  // cover and 2·256·256 to its area: with few lines no cell, running cover or winding
  // leaves 31 bits, and the cells can be half as wide.
  if (pointFloats / 2 <= kMaxNarrowLines) {
    walkAndSweep(cells32);
  } else {
    walkAndSweep(cells64);
  }
  if (cells32.size() > 2 * kKeptCells) std::vector<int32_t>().swap(cells32);
  if (cells64.size() > 2 * kKeptCells) std::vector<int64_t>().swap(cells64);
}

}  // namespace kiv::text::detail
