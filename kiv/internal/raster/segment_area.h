#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kiv::raster {

// floor(v) for v >= 0, without the library call where v can have a fraction.
inline float FloorNonNegative(float v) {
  return v < 8388608.0f ? static_cast<float>(static_cast<int32_t>(v)) : std::floor(v);
}

// Adds the signed area of the straight piece (x0, y0)-(x1, y1), y0 < y1, that lies within
// one pixel row, to that row's planes: winding[c] gets the piece's area inside pixel c plus
// its height left of c, carry[c] (width + 1 entries) a height that every pixel from c on
// sees once the row is swept. touch(lo, hi) hears which entries [lo, hi) changed. This is
// the analytic filler's float arithmetic; the cell filler and glyph masks use the integer
// cells of cell_walk.h instead.
template <typename Touch>
inline void AddPieceArea(float* winding, float* carry, int64_t width, float y0, float y1,
                         float x0, float x1, float sign, Touch&& touch) {
  // A running sum over a long row drifts: it is recomputed from the row's start this often.
  constexpr int64_t kAccResetInterval = 4;
  const float dy = y1 - y0;
  // Most pieces stay inside one column: a trapezoid there, the whole height beyond.
  const float lo = std::min(x0, x1);
  if (lo >= 0) {
    const float c = FloorNonNegative(lo);
    if (std::max(x0, x1) <= c + 1 && c < static_cast<float>(width)) {
      const auto ci = static_cast<int64_t>(c);
      winding[ci] += (c + 1 - (x0 + x1) * 0.5f) * dy * sign;
      carry[ci + 1] += dy * sign;
      touch(ci, ci + 2);
      return;
    }
  }
  float ySlope = x1 == x0 ? 1e10f : dy / (x1 - x0);
  if (!std::isfinite(ySlope)) ySlope = 1e10f;
  const float xPerY = 1 / ySlope;
  const float minX = std::min(x0, x1);
  const float maxX = std::max(x0, x1);
  const auto w = static_cast<float>(width);
  if (minX >= w) return;
  if (maxX < 0) {
    carry[0] += dy * sign;
    touch(0, 1);
    return;
  }
  const auto yAt = [&](float x) { return std::clamp((x - x0) * ySlope + y0, y0, y1); };

  // d: the piece's signed height left of pixel 0, which every pixel of the row sees.
  float d = 0;
  if (x0 < 0 || x1 < 0) {
    const float yc = std::clamp(y0 - ySlope * x0, y0, y1);
    d = (x0 < 0 ? std::fabs(yc - y0) : std::fabs(y1 - yc)) * sign;
  }
  const int64_t xs = std::max<int64_t>(0, static_cast<int64_t>(minX));
  const int64_t xe = std::min(width, static_cast<int64_t>(std::min(maxX, w)) + 2);
  const float yStart = yAt(static_cast<float>(xs));
  if (d != 0) {
    carry[0] += d;
    carry[xs] -= d;
    touch(0, 1);
  }
  float acc = d;
  // A column's right side is the next column's left side: carry yl and xl over.
  float yl = yStart;
  float xl = x0 + (yl - y0) * xPerY;
  for (int64_t c = xs; c < xe; ++c) {
    const auto fc = static_cast<float>(c);
    if (c > xs && (c - xs) % kAccResetInterval == 0) {
      acc = std::fabs(yl - yStart) * sign + d;
    }
    const float yr = yAt(fc + 1);
    const float xr = x0 + (yr - y0) * xPerY;
    winding[c] += (2 * (fc + 1) - xr - xl) * 0.5f * std::fabs(yr - yl) * sign + acc;
    acc += std::fabs(yr - yl) * sign;
    yl = yr;
    xl = xr;
  }
  // Pixels right of the span see the piece's whole sweep in this row.
  carry[xe] += std::fabs(yAt(static_cast<float>(xe)) - yStart) * sign + d;
  touch(xs, xe + 1);
}

// Adds the part within one pixel row [y0, y1) of a segment that runs vertically at xa down
// to ya, then along x = xTop + (y - topY) * dxdy down to yb, then vertically at xb:
// between its own ends and its row boundaries an edge continues vertically, since a slope
// carried on past an end would cross the neighbouring segment at a Y extremum and cancel
// area inside the path.
template <typename Touch>
inline void AddSegmentRowArea(float* winding, float* carry, int64_t width, float y0,
                              float y1, float topY, float xTop, float dxdy, float ya, float yb,
                              float xa, float xb, float sign, Touch&& touch) {
  const float sa = std::clamp(ya, y0, y1);
  const float sb = std::clamp(yb, y0, y1);
  const float xsa = (sa - topY) * dxdy + xTop;
  const float xsb = (sb - topY) * dxdy + xTop;
  // The pieces run monotonically in X from the first one's start to the last one's end.
  const float xFirst = sa > y0 ? xa : xsa;
  const float xLast = y1 > sb ? xb : xsb;
  const float lo = std::min(xFirst, xLast);
  if (lo >= 0) {
    const float c = FloorNonNegative(lo);
    if (std::max(xFirst, xLast) <= c + 1 && c < static_cast<float>(width)) {
      // All inside one column: the summed trapezoids there, the whole height beyond.
      const float swept = (sa - y0) * xa + (sb - sa) * (xsa + xsb) * 0.5f + (y1 - sb) * xb;
      const auto ci = static_cast<int64_t>(c);
      winding[ci] += ((c + 1) * (y1 - y0) - swept) * sign;
      carry[ci + 1] += (y1 - y0) * sign;
      touch(ci, ci + 2);
      return;
    }
  }
  if (sa > y0) AddPieceArea(winding, carry, width, y0, sa, xa, xa, sign, touch);
  if (sb > sa) AddPieceArea(winding, carry, width, sa, sb, xsa, xsb, sign, touch);
  if (y1 > sb) AddPieceArea(winding, carry, width, sb, y1, xb, xb, sign, touch);
}

}  // namespace kiv::raster
