#include "kiv/internal/raster/cell_filler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.h"

namespace kiv::raster {
namespace {

// The largest target side, so that every 24.8 coordinate and step fits 32 bits.
constexpr int64_t kMaxSide = int64_t{1} << 22;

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
  cellwalk::ClipLine(x0, y0, x1, y1, bandTop, bandBottom, static_cast<float>(width),
                     [&](int32_t ax, int32_t ay, int32_t bx, int32_t by) {
                       cellwalk::WalkLine<int64_t>(
                           ax, ay, bx, by, [&](int32_t ex, int32_t ey, int32_t cover,
                                               int32_t area) { addCell(ex, ey, cover, area); });
                     });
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
