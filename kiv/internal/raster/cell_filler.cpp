#include "kiv/internal/raster/cell_filler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.h"

namespace kiv::raster {
namespace {

// 24.8 fixed point: a cell is 256 units wide and high.
constexpr int32_t kShift = 8;
constexpr int32_t kOne = 1 << kShift;
constexpr int32_t kMask = kOne - 1;
// The largest target side, so that every 24.8 coordinate and step fits 32 bits.
constexpr int64_t kMaxSide = int64_t{1} << 22;

// floor(p / d) for d > 0, and the non-negative remainder.
inline int64_t floorDiv(int64_t p, int64_t d, int64_t& rem) {
  int64_t q = p / d;
  rem = p - q * d;
  if (rem < 0) {
    --q;
    rem += d;
  }
  return q;
}

// v in [0, kMaxSide] to 24.8, rounded to nearest.
int32_t toFixed(float v) { return static_cast<int32_t>(v * static_cast<float>(kOne) + 0.5f); }

}  // namespace

CellFiller::CellFiller(int64_t width, int64_t height) : alphaRuns(1) { Resize(width, height); }

void CellFiller::Resize(int64_t w, int64_t h) {
  width = std::clamp<int64_t>(w, 0, kMaxSide);
  height = std::clamp<int64_t>(h, 0, kMaxSide);
  alphaRuns.Resize(std::max<int64_t>(width, 1));
}

bool CellFiller::plan(const EdgeBuilder& eb) {
  const std::vector<TiloraLine>& lines = eb.TiloraLines();
  if (lines.empty()) return false;
  const Rect b = eb.Bounds();
  fillStart = std::max<int64_t>(0, base::SaturatingCast<int64_t>(std::floor(b.MinY)));
  fillEnd = std::min(height, base::SaturatingCast<int64_t>(std::ceil(b.MaxY)));
  if (fillStart >= fillEnd) return false;
  const auto fillRows = static_cast<double>(fillEnd - fillStart);
  gridX0 = std::clamp<int64_t>(base::SaturatingCast<int64_t>(std::floor(b.MinX)), 0, width);
  // The last column, clamped before the + 1 so that a saturated bound cannot overflow.
  const int64_t maxCol = base::SaturatingCast<int64_t>(std::floor(b.MaxX));
  const int64_t xHi = std::clamp<int64_t>(maxCol, gridX0 - 1, width - 1) + 1;
  gridW = xHi - gridX0 + 1;

  // A line makes about one cell per pixel row and column it crosses. Where the cells
  // would outnumber the pixels under the path (long lines criss-crossing it), they are
  // summed in place in a grid over those pixels instead, and each row is swept whole.
  double estimate = 0;
  for (const TiloraLine& l : lines) {
    estimate += std::fabs(l.P1[0] - l.P0[0]) + std::fabs(l.P1[1] - l.P0[1]) + 2;
  }
  dense = estimate > 2 * static_cast<double>(gridW) * fillRows;
  // Bands of rows keep the grid or the cell list within a budget, whatever the path.
  constexpr double kBudget = 1 << 20;  // cells
  const double perRow = dense ? static_cast<double>(gridW) : estimate / fillRows;
  bandRows = std::clamp<int64_t>(base::SaturatingCast<int64_t>(kBudget / perRow), 1,
                                 fillEnd - fillStart);
  return true;
}

void CellFiller::prepare(const EdgeBuilder& eb, int64_t y0, int64_t y1) {
  const std::vector<TiloraLine>& lines = eb.TiloraLines();
  yStart = y0;
  rows = static_cast<size_t>(y1 - y0);
  bandTop = static_cast<float>(y0);
  bandBottom = static_cast<float>(y1);
  const int64_t xLo = gridX0, xHi = gridX0 + gridW - 1;
  if (dense) grid.assign(static_cast<size_t>(gridW) * rows, GridCell{});

  cells.clear();
  cur = {std::numeric_limits<int32_t>::min(), 0, 0, 0};
  for (const TiloraLine& l : lines) {
    if (l.IsDown) {
      addClipped(l.P0[0], l.P0[1], l.P1[0], l.P1[1]);
    } else {
      addClipped(l.P1[0], l.P1[1], l.P0[0], l.P0[1]);
    }
  }
  if (dense) return;
  flushCell();

  // Sorted by row, and by X within each row: rows of a few cells take an insertion sort
  // after a counting sort by row; with longer rows a counting sort by X comes first (the
  // one by row keeps its order), so no row costs more than linear time.
  const auto rowOf = [&](const Cell& c) {
    const int64_t r = std::clamp<int64_t>(int64_t{c.y} - yStart, -1, static_cast<int64_t>(rows));
    return static_cast<size_t>(r + 1);
  };
  const auto colOf = [&](const Cell& c) {
    return static_cast<size_t>(std::clamp<int64_t>(c.x, xLo, xHi) - xLo);
  };
  // rowStart[i + 1] counts the cells of row i - 1: row -1 and row `rows` collect cells
  // outside the rows (there are none unless the bounds lie), which are then skipped.
  rowStart.assign(rows + 3, 0);
  for (const Cell& c : cells) ++rowStart[rowOf(c) + 1];
  uint32_t longest = 0;
  for (size_t r = 1; r < rowStart.size(); ++r) {
    longest = std::max(longest, rowStart[r]);
    rowStart[r] += rowStart[r - 1];
  }
  const std::vector<Cell>* byRow = &cells;
  if (longest > 16) {
    colStart.assign(static_cast<size_t>(xHi - xLo) + 2, 0);
    for (const Cell& c : cells) ++colStart[colOf(c) + 1];
    for (size_t i = 1; i < colStart.size(); ++i) colStart[i] += colStart[i - 1];
    byCol.resize(cells.size());
    for (const Cell& c : cells) byCol[colStart[colOf(c)]++] = c;
    byRow = &byCol;
  }
  sorted.resize(cells.size());
  for (const Cell& c : *byRow) sorted[rowStart[rowOf(c)]++] = c;
  // Now rowStart[i] ends row i - 1, so row r is [rowStart[r], rowStart[r + 1]).

  if (longest <= 16) {
    for (size_t r = 0; r < rows; ++r) {  // insertion sort: rows hold a few cells
      Cell* begin = sorted.data() + rowStart[r];
      Cell* end = sorted.data() + rowStart[r + 1];
      for (Cell* i = begin + 1; i < end; ++i) {
        const Cell v = *i;
        Cell* j = i;
        for (; j > begin && v.x < (j - 1)->x; --j) *j = *(j - 1);
        *j = v;
      }
    }
  }
}

void CellFiller::Fill(const EdgeBuilder& eb, FillRule fillRule,
                      const std::function<void(int64_t, AlphaRuns&)>& callback) {
  FillSpans(
      eb, fillRule,
      [&](int64_t, int64_t x, int64_t n, uint8_t a) {
        // Spans arrive left to right, so each is appended after the previous one.
        alphaRuns.AppendRun(x, n, a);
      },
      [&](int64_t y) {
        callback(y, alphaRuns);
        alphaRuns.Reset();
      });
}

void CellFiller::finish() {
  // A grid is as large as the path; one of a large path is not kept for the next fill.
  constexpr size_t kKeptGridCells = size_t{1} << 16;
  if (grid.capacity() > kKeptGridCells) std::vector<GridCell>().swap(grid);
}

void CellFiller::addClipped(float x0, float y0, float x1, float y1) {
  const float top = bandTop, h = bandBottom;
  if (y0 == y1 || (y0 <= top && y1 <= top) || (y0 >= h && y1 >= h)) return;
  // Cut at the top and bottom; t runs from (x0, y0) to (x1, y1).
  const auto at = [&](float y) { return x0 + (x1 - x0) * ((y - y0) / (y1 - y0)); };
  float xa = x0, ya = y0, xb = x1, yb = y1;
  if (ya < top) {
    xa = at(top);
    ya = top;
  } else if (ya > h) {
    xa = at(h);
    ya = h;
  }
  if (yb < top) {
    xb = at(top);
    yb = top;
  } else if (yb > h) {
    xb = at(h);
    yb = h;
  }
  addClippedY(xa, ya, xb, yb);
}

void CellFiller::addClippedY(float x0, float y0, float x1, float y1) {
  const auto w = static_cast<float>(width);
  const float top = bandTop, h = bandBottom;
  const auto add = [&](float xa, float ya, float xb, float yb) {
    // Cut arithmetic on huge coordinates can overflow: NaN and infinities are dropped.
    if (!(std::isfinite(xa) && std::isfinite(xb) && std::isfinite(ya) && std::isfinite(yb))) {
      return;
    }
    addLine(toFixed(std::clamp(xa, 0.0f, w)), toFixed(std::clamp(ya, top, h)),
            toFixed(std::clamp(xb, 0.0f, w)), toFixed(std::clamp(yb, top, h)));
  };
  if (x0 >= 0 && x1 >= 0 && x0 <= w && x1 <= w) {  // the usual case: inside
    addLine(toFixed(x0), toFixed(y0), toFixed(x1), toFixed(y1));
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

void CellFiller::addLine(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (y1 == y2) return;  // a horizontal line covers nothing
  const int32_t ey1 = y1 >> kShift, ey2 = y2 >> kShift;
  const int32_t fy1 = y1 & kMask, fy2 = y2 & kMask;
  if (ey1 == ey2) {
    addRowSpan(ey1, x1, fy1, x2, fy2);
    return;
  }
  // Downward lines enter each next row at its top (0) and leave at its bottom (256);
  // upward lines the other way round.
  const bool down = y2 > y1;
  const int32_t first = down ? kOne : 0;
  const int32_t incr = down ? 1 : -1;
  const int64_t dx = int64_t{x2} - x1;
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
  const int64_t dy = down ? int64_t{y2} - y1 : int64_t{y1} - y2;
  // X advances along the line row by row in whole 24.8 units; mod keeps the remainder
  // so that the rounding never drifts (a Bresenham walk).
  int64_t mod = 0;
  const int64_t p = (down ? kOne - fy1 : fy1) * dx;
  auto xFrom = static_cast<int32_t>(x1 + floorDiv(p, dy, mod));
  addRowSpan(ey1, x1, fy1, xFrom, first);
  int32_t ey = ey1 + incr;
  if (ey != ey2) {
    int64_t rem = 0;
    const int64_t lift = floorDiv(kOne * dx, dy, rem);
    mod -= dy;
    for (; ey != ey2; ey += incr) {
      int64_t delta = lift;
      mod += rem;
      if (mod >= 0) {
        mod -= dy;
        ++delta;
      }
      const auto xTo = static_cast<int32_t>(xFrom + delta);
      addRowSpan(ey, xFrom, kOne - first, xTo, first);
      xFrom = xTo;
    }
  }
  addRowSpan(ey2, xFrom, kOne - first, x2, fy2);
}

void CellFiller::addRowSpan(int32_t ey, int32_t x1, int32_t fy1, int32_t x2, int32_t fy2) {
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
  const int64_t dx = right ? int64_t{x2} - x1 : int64_t{x1} - x2;
  int64_t mod = 0;
  const int64_t p = int64_t{right ? kOne - fx1 : fx1} * dyRow;
  auto delta = static_cast<int32_t>(floorDiv(p, dx, mod));
  addCell(ex1, ey, delta, (fx1 + first) * delta);
  int32_t y = fy1 + delta;
  int32_t ex = ex1 + incr;
  if (ex != ex2) {
    int64_t rem = 0;
    const int64_t lift = floorDiv(int64_t{kOne} * dyRow, dx, rem);
    mod -= dx;
    for (; ex != ex2; ex += incr) {
      int64_t d = lift;
      mod += rem;
      if (mod >= 0) {
        mod -= dx;
        ++d;
      }
      delta = static_cast<int32_t>(d);
      addCell(ex, ey, delta, kOne * delta);
      y += delta;
    }
  }
  delta = fy2 - y;
  addCell(ex2, ey, delta, (fx2 + kOne - first) * delta);
}

void FillToBuffer(CellFiller& filler, const EdgeBuilder& eb, int64_t width, int64_t height,
                  FillRule fillRule, std::span<uint8_t> buffer) {
  if (width < 0 || height < 0) return;
  const auto w = static_cast<uint64_t>(width);
  if (w != 0 && static_cast<uint64_t>(height) > buffer.size() / w) return;
  filler.Resize(width, height);
  filler.Fill(eb, fillRule, [&](int64_t y, AlphaRuns& runs) {
    runs.CopyTo(buffer.subspan(static_cast<size_t>(y * width), static_cast<size_t>(width)));
  });
}

}  // namespace kiv::raster
