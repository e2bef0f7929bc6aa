// The exact-area cell walk of the accumulated-cell coverage: a line in 24.8 fixed point
// is cut at every pixel row and column it crosses, and each pixel (cell) it passes gets
// the line's signed height within it (cover, 1/256 pixel) and twice the signed area
// between the cell's left side and the line (area, 1/65536 pixel). Sweeping a row left to
// right, the cover summed so far times 512 minus a cell's area is that pixel's winding in
// 1/131072 of full coverage. The accumulated-cell filler and the glyph scan converter
// both walk their lines here, so they make the same cells.
//
//   raster::cellwalk::ClipLine(x0, y0, x1, y1, 0.0f, h, w, [&](int32_t a, int32_t b,
//       int32_t c, int32_t d) { raster::cellwalk::WalkLine<int64_t>(a, b, c, d, addCell); });
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "kiv/internal/raster/analytic_filler.h"

namespace kiv::raster::cellwalk {

// 24.8 fixed point: a cell is 256 units wide and high.
inline constexpr int32_t kShift = 8;
inline constexpr int32_t kOne = 1 << kShift;
inline constexpr int32_t kMask = kOne - 1;
// A winding of full coverage, in 1/131072 units.
inline constexpr int64_t kFull = int64_t{1} << 17;

// v in [0, 2^22] to 24.8, rounded to nearest.
inline int32_t ToFixed(float v) {
  return static_cast<int32_t>(v * static_cast<float>(kOne) + 0.5f);
}

// floor(p / d) for d > 0, and the non-negative remainder.
template <typename Int>
inline Int FloorDiv(Int p, Int d, Int& rem) {
  Int q = p / d;
  rem = p - q * d;
  if (rem < 0) {
    --q;
    rem += d;
  }
  return q;
}

// Coverage 0..255 of a winding w in 1/131072 units: floor(min(|w|, 1) x 255) for
// non-zero, the distance to the nearest even winding for even-odd.
template <FillRule rule>
inline uint8_t AlphaOf(int64_t w) {
  const uint64_t a = w < 0 ? 0 - static_cast<uint64_t>(w) : static_cast<uint64_t>(w);
  uint64_t c;
  if constexpr (rule == FillRuleNonZero) {
    c = std::min<uint64_t>(a, kFull);
  } else {
    c = a & (2 * kFull - 1);
    if (c > kFull) c = 2 * kFull - c;
  }
  return static_cast<uint8_t>((c * 255) >> 17);
}

// Adds the part of a line within row ey from (x1, fy1) to (x2, fy2), fy in 0..256, through
// addCell(ex, ey, cover, area). Every product here stays below 2^17 and every X
// difference within 31 bits, so 32-bit arithmetic is exact.
// Inlined, as WalkLine, so that a caller's cell sums stay in registers.
template <typename AddCell>
[[gnu::always_inline]] inline void WalkRowSpan(int32_t ey, int32_t x1, int32_t fy1, int32_t x2,
                                               int32_t fy2, AddCell&& addCell) {
  if (fy1 == fy2) return;
  const int32_t ex1 = x1 >> kShift, ex2 = x2 >> kShift;
  const int32_t fx1 = x1 & kMask, fx2 = x2 & kMask;
  const int32_t dyRow = fy2 - fy1;
  if (ex1 == ex2) {  // the usual case: the whole piece in one cell
    addCell(ex1, ey, dyRow, (fx1 + fx2) * dyRow);
    return;
  }
  // Rightward pieces leave each cell at its right side (256), leftward ones at its left.
  const bool right = x2 > x1;
  const int32_t first = right ? kOne : 0;
  const int32_t incr = right ? 1 : -1;
  const int32_t dx = right ? x2 - x1 : x1 - x2;
  int32_t mod = 0;
  const int32_t p = (right ? kOne - fx1 : fx1) * dyRow;
  int32_t delta = FloorDiv(p, dx, mod);
  addCell(ex1, ey, delta, (fx1 + first) * delta);
  int32_t y = fy1 + delta;
  int32_t ex = ex1 + incr;
  if (ex != ex2) {
    int32_t rem = 0;
    const int32_t lift = FloorDiv(kOne * dyRow, dx, rem);
    mod -= dx;
    for (; ex != ex2; ex += incr) {
      delta = lift;
      mod += rem;
      if (mod >= 0) {
        mod -= dx;
        ++delta;
      }
      addCell(ex, ey, delta, kOne * delta);
      y += delta;
    }
  }
  delta = fy2 - y;
  addCell(ex2, ey, delta, (fx2 + kOne - first) * delta);
}

// Adds the line between two 24.8 points with non-negative coordinates through
// addCell(ex, ey, cover, area). Int holds the products of an X difference and 256: 64
// bits for any coordinate below 2^30, 32 bits where every X stays below 2^22 units.
template <typename Int, typename AddCell>
[[gnu::always_inline]] inline void WalkLine(int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                            AddCell&& addCell) {
  if (y1 == y2) return;  // a horizontal line covers nothing
  const int32_t ey1 = y1 >> kShift, ey2 = y2 >> kShift;
  const int32_t fy1 = y1 & kMask, fy2 = y2 & kMask;
  if (ey1 == ey2) {
    WalkRowSpan(ey1, x1, fy1, x2, fy2, addCell);
    return;
  }
  // Downward lines enter each next row at its top (0) and leave at its bottom (256);
  // upward lines the other way round.
  const bool down = y2 > y1;
  const int32_t first = down ? kOne : 0;
  const int32_t incr = down ? 1 : -1;
  const Int dx = Int{x2} - x1;
  if (dx == 0) {  // vertical: one cell per row, all at the same X
    const int32_t ex = x1 >> kShift;
    const int32_t twoFx = (x1 & kMask) * 2;
    int32_t delta = first - fy1;
    addCell(ex, ey1, delta, twoFx * delta);
    delta = 2 * first - kOne;  // a whole row
    for (int32_t ey = ey1 + incr; ey != ey2; ey += incr) addCell(ex, ey, delta, twoFx * delta);
    delta = fy2 - kOne + first;
    addCell(ex, ey2, delta, twoFx * delta);
    return;
  }
  const Int dy = down ? Int{y2} - y1 : Int{y1} - y2;
  // X advances along the line row by row in whole 24.8 units; mod keeps the remainder
  // so that the rounding never drifts (a Bresenham walk).
  Int mod = 0;
  const Int p = (down ? kOne - fy1 : fy1) * dx;
  auto xFrom = static_cast<int32_t>(x1 + FloorDiv(p, dy, mod));
  WalkRowSpan(ey1, x1, fy1, xFrom, first, addCell);
  int32_t ey = ey1 + incr;
  if (ey != ey2) {
    Int rem = 0;
    const Int lift = FloorDiv(Int{kOne} * dx, dy, rem);
    mod -= dy;
    for (; ey != ey2; ey += incr) {
      Int delta = lift;
      mod += rem;
      if (mod >= 0) {
        mod -= dy;
        ++delta;
      }
      const auto xTo = static_cast<int32_t>(xFrom + delta);
      WalkRowSpan(ey, xFrom, kOne - first, xTo, first, addCell);
      xFrom = xTo;
    }
  }
  WalkRowSpan(ey2, xFrom, kOne - first, x2, fy2, addCell);
}

// The part of ClipLine after the cuts at the top and bottom: y is within [top, bottom].
template <typename AddLine>
inline void ClipLineX(float x0, float y0, float x1, float y1, float top, float bottom,
                      float width, AddLine& addLine) {
  const float w = width, h = bottom;
  const auto add = [&](float xa, float ya, float xb, float yb) {
    // Cut arithmetic on huge coordinates can overflow: NaN and infinities are dropped.
    if (!(std::isfinite(xa) && std::isfinite(xb) && std::isfinite(ya) && std::isfinite(yb))) {
      return;
    }
    addLine(ToFixed(std::clamp(xa, 0.0f, w)), ToFixed(std::clamp(ya, top, h)),
            ToFixed(std::clamp(xb, 0.0f, w)), ToFixed(std::clamp(yb, top, h)));
  };
  if (x0 >= 0 && x1 >= 0 && x0 <= w && x1 <= w) {  // the usual case: inside
    addLine(ToFixed(x0), ToFixed(y0), ToFixed(x1), ToFixed(y1));
    return;
  }
  if (x0 <= 0 && x1 <= 0) {
    add(0, y0, 0, y1);
    return;
  }
  if (x0 >= w && x1 >= w) return;
  // The line crosses a side: cut it there; parts left become vertical on the left side.
  float ts[2];
  int n = 0;
  for (const float side : {0.0f, w}) {
    const float t = (side - x0) / (x1 - x0);
    if (t > 0 && t < 1) ts[n++] = t;
  }
  if (n == 2 && ts[1] < ts[0]) std::swap(ts[0], ts[1]);
  float px = x0, py = y0;
  for (int i = 0; i <= n; ++i) {
    const float qx = i < n ? x0 + (x1 - x0) * ts[i] : x1;
    const float qy = i < n ? y0 + (y1 - y0) * ts[i] : y1;
    const float m = (px + qx) * 0.5f;
    if (m < 0) {
      add(0, py, 0, qy);
    } else if (m <= w) {
      add(px, py, qx, qy);
    }
    px = qx;
    py = qy;
  }
}

// Whether ClipLine hands on the line whole: it is not horizontal and lies within x in
// [0, width] and y in [top, bottom]. Its one part is then its own points in 24.8.
inline bool WithinClip(float x0, float y0, float x1, float y1, float top, float bottom,
                       float width) {
  return y0 != y1 && y0 >= top && y0 <= bottom && y1 >= top && y1 <= bottom && x0 >= 0 &&
         x1 >= 0 && x0 <= width && x1 <= width;
}

// Clips the line (float pixels, finite) to x in [0, width] and y in [top, bottom], and
// hands the parts to addLine(x0, y0, x1, y1) in 24.8: parts left of the target become
// vertical lines on its left side, where they cover every pixel to their right as
// before; parts right of it cover nothing. width and bottom are at most 2^22.
template <typename AddLine>
inline void ClipLine(float x0, float y0, float x1, float y1, float top, float bottom,
                     float width, AddLine&& addLine) {
  const float h = bottom;
  if (y0 == y1 || (y0 <= top && y1 <= top) || (y0 >= h && y1 >= h)) return;
  // Cut at the top and bottom; t runs from (x0, y0) to (x1, y1).
  const auto at = [&](float y) { return x0 + (x1 - x0) * ((y - y0) / (y1 - y0)); };
  const auto cut = [&](float& x, float& y) {
    if (y < top) {
      x = at(top);
      y = top;
    } else if (y > h) {
      x = at(h);
      y = h;
    }
  };
  float xa = x0, ya = y0, xb = x1, yb = y1;
  cut(xa, ya);
  cut(xb, yb);
  ClipLineX(xa, ya, xb, yb, top, bottom, width, addLine);
}

}  // namespace kiv::raster::cellwalk
