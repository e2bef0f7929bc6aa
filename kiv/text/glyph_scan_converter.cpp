#include "kiv/text/glyph_scan_converter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/numeric.h"
#include "kiv/internal/raster/segment_area.h"

namespace kiv::text::detail {

namespace {

// The edge builder's anti-aliasing shift: four sub-rows per pixel.
constexpr int kAAShift = 2;
constexpr int32_t kAAScale = int32_t{1} << kAAShift;
constexpr float kInvScale = 1.0f / static_cast<float>(kAAScale);  // a power of two: exact

// The filler's byte for an accumulated winding w under the non-zero rule: min(|w|, 1)
// scaled and truncated, 0 for NaN. Written without branches (a NaN fails "> 0" and
// becomes 0 before the conversion), it gives the filler's byte for every input.
uint8_t coverageByte(float w) {
  const float c = std::min(std::fabs(w), 1.0f);
  const float k = c > 0 ? c : 0.0f;
  return static_cast<uint8_t>(static_cast<int32_t>(k * 255.0f));
}

// coverageByte of four windings at once.
void coverageBytes4(const float* w, uint8_t* out) {
#if defined(__SSE2__)
  // The same operations lane by lane: minps(1, a) is "1 < a ? 1 : a" (a NaN stays), and
  // maxps(c, 0) is "c > 0 ? c : 0".
  const __m128 a = _mm_and_ps(_mm_loadu_ps(w), _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
  const __m128 c = _mm_min_ps(_mm_set1_ps(1.0f), a);
  const __m128 k = _mm_max_ps(c, _mm_setzero_ps());
  const __m128i v = _mm_cvttps_epi32(_mm_mul_ps(k, _mm_set1_ps(255.0f)));
  const __m128i b = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128());
  const auto bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(b));
  std::memcpy(out, &bytes, 4);
#else
  for (int i = 0; i < 4; ++i) out[i] = coverageByte(w[i]);
#endif
}

// std::floor of v >= 0 without the rounding sequence that baseline x86-64 has to emit for
// it: truncation is the floor there, and every float from 2^23 up is already whole. (The
// sign of a zero may differ; it only ever meets "+ 1" and comparisons.)
// The converter's lists seen as a raster path; valid until they change.
class pathView final : public raster::PathLike {
 public:
  pathView(std::span<const raster::PathVerb> verbs, std::span<const float> points)
      : verbs(verbs), points(points) {}
  bool IsEmpty() const override { return verbs.empty(); }
  std::span<const float> Points() const override { return points; }
  std::span<const raster::PathVerb> Verbs() const override { return verbs; }

 private:
  std::span<const raster::PathVerb> verbs;
  std::span<const float> points;
};

}  // namespace

GlyphScanConverter::GlyphScanConverter() : builder(kAAShift) {
  builder.SetFlattenCurves(true);
  builder.SetRecordTiloraLines(false);  // only the edges are read
  pathVerbs.reserve(64);
  pathPoints.reserve(256);
}

void GlyphScanConverter::Reset() { builder.Reset(); }

void GlyphScanConverter::AddOutline(const GlyphOutline& outline, float xScale, float xOffset,
                                    float yOffset) {
  pathVerbs.clear();
  pathPoints.clear();
  for (const OutlineSegment& s : outline.Segments) {
    const int n = pointCount(s.Op);
    if (n == 0) continue;
    pathVerbs.push_back(static_cast<raster::PathVerb>(s.Op));  // the same numbering
    for (int i = 0; i < n; ++i) {
      const OutlinePoint& p = s.Points[static_cast<size_t>(i)];
      pathPoints.push_back(p.X * xScale + xOffset);
      pathPoints.push_back(p.Y + yOffset);
    }
  }
  if (pathVerbs.empty()) return;
  // The edge builder closes every subpath itself; one close ends the outline.
  pathVerbs.push_back(raster::VerbClose);
  const pathView path(pathVerbs, pathPoints);
  builder.BuildFromPath(&path, raster::IdentityTransform{});
}

void GlyphScanConverter::Fill(int64_t w, int64_t h, std::span<uint8_t> mask) {
  // With curves flattened the builder makes only line edges.
  const std::vector<raster::LineEdge>& edges = builder.LineEdges();
  if (edges.empty() || w <= 0 || h <= 0) return;
  if (static_cast<uint64_t>(h) > mask.size() / static_cast<uint64_t>(w)) return;
  // The rows of the lines' extent, as the filler visits them.
  const raster::Rect bounds = builder.Bounds();
  const int64_t rowBegin =
      std::max<int64_t>(0, base::SaturatingCast<int64_t>(std::floor(bounds.MinY)));
  const int64_t rowEnd = std::min(h, base::SaturatingCast<int64_t>(std::ceil(bounds.MaxY)));
  if (rowBegin >= rowEnd) return;
  width = w;
  const auto cells = static_cast<size_t>(w * h);
  if (winding.size() < cells) winding.resize(cells);
  if (carry.size() < cells + static_cast<size_t>(h)) carry.resize(cells + static_cast<size_t>(h));
  // Stable by first sub-row: a counting sort over the rows the edges start on, or a
  // merge sort when they spread far (points far outside the mask).
  const size_t n = edges.size();
  int32_t lo = std::numeric_limits<int32_t>::max(), hi = std::numeric_limits<int32_t>::min();
  for (const raster::LineEdge& e : edges) {
    lo = std::min(lo, e.FirstY);
    hi = std::max(hi, e.FirstY);
  }
  order.resize(n);
  const int64_t range = int64_t{hi} - lo + 1;
  if (range > 4 * static_cast<int64_t>(n) + 4096) {
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return edges[a].FirstY < edges[b].FirstY; });
  } else {
    rowStart.assign(static_cast<size_t>(range) + 1, 0);
    for (const raster::LineEdge& e : edges) ++rowStart[static_cast<size_t>(e.FirstY - lo) + 1];
    for (size_t i = 1; i < rowStart.size(); ++i) rowStart[i] += rowStart[i - 1];
    for (size_t i = 0; i < n; ++i) {
      order[rowStart[static_cast<size_t>(edges[i].FirstY - lo)]++] = static_cast<uint32_t>(i);
    }
  }
  for (const uint32_t i : order) addEdge(edges[i], rowBegin, rowEnd);
  fold(rowBegin, rowEnd, mask);
}

void GlyphScanConverter::addEdge(const raster::LineEdge& line, int64_t rowBegin,
                                 int64_t rowEnd) {
  // The rows whose sub-rows the edge covers: FirstY < 4·row + 4 and 4·row <= LastY.
  const int64_t first = line.FirstY, end = int64_t{line.LastY} + 1;
  const int64_t r0 = std::max(rowBegin, first >> kAAShift);
  const int64_t r1 = std::min(rowEnd, (end + kAAScale - 1) >> kAAShift);
  if (r0 >= r1) return;

  // The row-independent half of the filler's per-row segment step.
  const float invScale = kInvScale;
  const float topY = static_cast<float>(line.FirstY) * invScale;
  const float bottomY = static_cast<float>(int64_t{line.LastY} + 1) * invScale;
  const float sign = static_cast<float>(line.Winding);
  const float dxdy = line.FloatDX;
  // X is the segment's X at the centre of row FirstY; step back half a row to its top.
  const float xTop = raster::FDot16ToFloat32(line.X) * invScale - dxdy * (0.5f * invScale);
  // Between the segment's own ends and its row boundaries it continues vertically.
  const float toPixel = invScale * (1.0f / static_cast<float>(raster::FDot6One));
  const float ya = std::clamp(static_cast<float>(line.Y0) * toPixel, topY, bottomY);
  const float yb = std::clamp(static_cast<float>(line.Y1) * toPixel, ya, bottomY);
  const float xa = (ya - topY) * dxdy + xTop;
  const float xb = (yb - topY) * dxdy + xTop;
  const auto fw = static_cast<float>(width);
  // A vertical edge lies in one column on every row (when that is inside the mask).
  const bool vertical = dxdy == 0;
  bool oneColumn = false;
  float vArea = 0;
  int64_t vci = 0;
  if (vertical && xTop >= 0) {
    const float c = raster::FloorNonNegative(xTop);
    if (xTop <= c + 1 && c < fw) {
      oneColumn = true;
      vArea = c + 1 - (xTop + xTop) * 0.5f;
      vci = static_cast<int64_t>(c);
    }
  }

  const auto rowOf = [](int64_t r) {
    return static_cast<float>(static_cast<int32_t>(kAAScale * r)) * kInvScale;
  };
  if (vertical) {
    for (int64_t r = r0; r < r1; ++r) {
      const float yPix = rowOf(r);
      const float y0 = std::max(yPix, topY);
      const float y1 = std::min(yPix + 1, bottomY);
      if (!(y1 > y0)) continue;
      float* wRow = winding.data() + r * width;
      float* cRow = carry.data() + r * (width + 1);
      // addPiece's one-column case with the column's terms taken out of the loop.
      if (oneColumn) {
        const float dy = y1 - y0;
        wRow[vci] += vArea * dy * sign;
        cRow[vci + 1] += dy * sign;
      } else {
        addPiece(wRow, cRow, y0, y1, xTop, xTop, sign);
      }
    }
    return;
  }

  for (int64_t r = r0; r < r1; ++r) {
    const float yPix = rowOf(r);
    const float yPixEnd = yPix + 1;
    if (ya <= yPix && yPixEnd <= yb) {
      // Whole rows between the segment's ends (then y0, y1 are the row's, sa = y0 and
      // sb = y1): the general step below with its zero terms left out, which changes no
      // bit. One column takes the trapezoid, else it is one piece. A row's bottom X is
      // the next row's top X, the same expression of the same row boundary.
      float xsa = (yPix - topY) * dxdy + xTop;
      for (; r < r1; ++r) {
        const float top = rowOf(r), bottom = top + 1;
        if (!(bottom <= yb)) break;
        float* wRow = winding.data() + r * width;
        float* cRow = carry.data() + r * (width + 1);
        const float xsb = (bottom - topY) * dxdy + xTop;
        const float lo = std::min(xsa, xsb);
        const float c = lo >= 0 ? raster::FloorNonNegative(lo) : 0;
        if (lo >= 0 && std::max(xsa, xsb) <= c + 1 && c < fw) {
          const auto ci = static_cast<int64_t>(c);
          wRow[ci] += ((c + 1) - (xsa + xsb) * 0.5f) * sign;
          cRow[ci + 1] += sign;
        } else {
          addPiece(wRow, cRow, top, bottom, xsa, xsb, sign);
        }
        xsa = xsb;
      }
      --r;  // the loop's step brings back the row that ended the run
      continue;
    }
    const float y0 = std::max(yPix, topY);
    const float y1 = std::min(yPixEnd, bottomY);
    if (!(y1 > y0)) continue;
    float* wRow = winding.data() + r * width;
    float* cRow = carry.data() + r * (width + 1);
    raster::AddSegmentRowArea(wRow, cRow, width, y0, y1, topY, xTop, dxdy, ya, yb, xa, xb, sign,
                              [](int64_t, int64_t) {});
  }
}

void GlyphScanConverter::addPiece(float* wRow, float* cRow, float y0, float y1,
                                  float x0, float x1, float sign) {
  raster::AddPieceArea(wRow, cRow, width, y0, y1, x0, x1, sign, [](int64_t, int64_t) {});
}

void GlyphScanConverter::fold(int64_t rowBegin, int64_t rowEnd, std::span<uint8_t> mask) {
  constexpr int64_t kBlock = 4;
  for (int64_t r = rowBegin; r < rowEnd; ++r) {
    float* wRow = winding.data() + r * width;
    float* cRow = carry.data() + r * (width + 1);
    cRow[width] = 0;  // the sweep past the row's end, never read
    uint8_t* out = mask.data() + r * width;
    // Between edges whole blocks have neither winding nor carry: the running sweep's
    // coverage, which the filler's fold gives them too.
    float run = 0;
    uint8_t runAlpha = 0;
    int64_t c = 0;
    for (; c + kBlock <= width; c += kBlock) {
      uint32_t bits = 0;
      for (int64_t i = 0; i < kBlock; ++i) {
        bits |= std::bit_cast<uint32_t>(cRow[c + i]) | std::bit_cast<uint32_t>(wRow[c + i]);
      }
      if (bits == 0) {
        if (runAlpha != 0) std::memset(out + c, runAlpha, kBlock);
        continue;
      }
      // The running sums stay sequential, as in the filler (adding a zero carry changes
      // nothing); the four bytes from them are independent.
      float sums[kBlock];
      for (int64_t i = 0; i < kBlock; ++i) {
        run += cRow[c + i];
        sums[i] = wRow[c + i] + run;
      }
      coverageBytes4(sums, out + c);
      std::fill_n(cRow + c, kBlock, 0.0f);
      std::fill_n(wRow + c, kBlock, 0.0f);
      runAlpha = coverageByte(run);
    }
    for (; c < width; ++c) {
      run += cRow[c];
      cRow[c] = 0;
      out[c] = coverageByte(wRow[c] + run);
      wRow[c] = 0;
    }
  }
}

}  // namespace kiv::text::detail
