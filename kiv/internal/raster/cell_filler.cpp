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
  yStart = y0;
  rows = static_cast<size_t>(y1 - y0);
  bandTop = static_cast<float>(y0);
  bandBottom = static_cast<float>(y1);
  const int64_t xLo = gridX0, xHi = gridX0 + gridW - 1;
  if (dense) {
    grid.assign(static_cast<size_t>(gridW) * rows, GridCell{});
    struct {
      GridCell* grid;
      int64_t x0, w, y0, rows;
      void add(int32_t ex, int32_t ey, int32_t cover, int32_t area) {
        const int64_t gx = int64_t{ex} - x0, gy = int64_t{ey} - y0;
        if (gx >= 0 && gx < w && gy >= 0 && gy < rows) {
          GridCell& g = grid[gy * w + gx];
          g.cover += cover;
          g.area += area;
        }
      }
    } summer{grid.data(), gridX0, gridW, yStart, static_cast<int64_t>(rows)};
    walkLines(eb, summer);
    return;
  }
  // rowStart[i + 1] counts the cells of row i - 1 (rowSlot): row -1 and row `rows` collect
  // cells outside the rows (there are none unless the bounds lie), which are then skipped.
  rowStart.assign(rows + 3, 0);
  makeCells(eb);
  const std::span<const Cell> made(cells.data(), cellCount);

  // Sorted by row, and by X within each row: a counting sort by row, then an insertion
  // sort of each row. Rows of more than a few cells (where a shape's edge runs along the
  // row) would make that quadratic: their cells go through a counting sort by X first,
  // which the one by row keeps, so no row costs more than linear time.
  const auto rowOf = [&](const Cell& c) { return rowSlot(c.y); };
  const auto colOf = [&](const Cell& c) {
    return static_cast<size_t>(std::clamp<int64_t>(c.x, xLo, xHi) - xLo);
  };
  constexpr uint32_t kShortRow = 16;
  uint32_t longest = 0;
  for (size_t r = 1; r < rowStart.size(); ++r) longest = std::max(longest, rowStart[r]);
  if (longest > kShortRow) {
    longRow.resize(rows + 2);
    for (size_t b = 0; b < rows + 2; ++b) longRow[b] = rowStart[b + 1] > kShortRow;
  }
  for (size_t r = 1; r < rowStart.size(); ++r) rowStart[r] += rowStart[r - 1];
  sorted.resize(cellCount);
  if (longest > kShortRow) {
    colStart.assign(static_cast<size_t>(xHi - xLo) + 2, 0);
    for (const Cell& c : made) {
      if (longRow[rowOf(c)]) ++colStart[colOf(c) + 1];
    }
    for (size_t i = 1; i < colStart.size(); ++i) colStart[i] += colStart[i - 1];
    byCol.resize(colStart.back());
    for (const Cell& c : made) {
      const size_t b = rowOf(c);
      if (longRow[b]) {
        byCol[colStart[colOf(c)]++] = c;
      } else {
        sorted[rowStart[b]++] = c;
      }
    }
    for (const Cell& c : byCol) sorted[rowStart[rowOf(c)]++] = c;
  } else {
    for (const Cell& c : made) sorted[rowStart[rowOf(c)]++] = c;
  }
  // Now rowStart[i] ends row i - 1, so row r is [rowStart[r], rowStart[r + 1]).

  // The long rows are in order already, and take one comparison per cell here.
  // A row of fewer than two cells is in order: skipping it also keeps begin + 1 from
  // pointing past an empty row (or past a null, empty list).
  for (size_t r = 0; r < rows; ++r) {
    if (rowStart[r + 1] - rowStart[r] < 2) continue;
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

void CellFiller::makeCells(const EdgeBuilder& eb) {
  // The cell being summed, and where made cells go.
  struct maker {
    int32_t x, y;
    int64_t cover, area;
    Cell* out;
    Cell* outEnd;
    std::vector<Cell>* cells;
    uint32_t* rowCount;  // rowStart, counting the cells per row as they are made
    int64_t yStart, rows;
    void add(int32_t ex, int32_t ey, int32_t c, int32_t a) {
      if (ex != x || ey != y || area > kSplit || area < -kSplit) {
        flush();
        x = ex;
        y = ey;
        cover = area = 0;
      }
      cover += c;
      area += a;
    }
    void flush() {
      if ((cover | area) == 0) return;
      if (out == outEnd) [[unlikely]] grow();
      *out++ = {x, y, static_cast<int32_t>(cover), static_cast<int32_t>(area)};
      ++rowCount[std::clamp<int64_t>(int64_t{y} - yStart, -1, rows) + 2];
    }
    [[gnu::noinline]] void grow() {
      const auto n = static_cast<size_t>(out - cells->data());
      cells->resize(std::max<size_t>(2 * cells->size(), 1024));
      out = cells->data() + n;
      outEnd = cells->data() + cells->size();
    }
  } m{std::numeric_limits<int32_t>::min(), 0, 0, 0, cells.data(), cells.data() + cells.size(),
      &cells, rowStart.data(), yStart, static_cast<int64_t>(rows)};
  walkLines(eb, m);
  m.flush();
  cellCount = static_cast<size_t>(m.out - cells.data());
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
