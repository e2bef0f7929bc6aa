// The accumulated-cell coverage filler: exact-area anti-aliasing from the path's lines.
//
// Each line, in 24.8 fixed point, is walked once through the pixels (cells) it crosses;
// every cell gets the line's signed height within it (cover) and twice the area between
// the cell's left side and the line (area). A row's cells, sorted by X, are swept once
// left to right: the cover summed so far plus the pixel's own remainder is its winding;
// between cells it is constant, so a row costs its cells, not its width. Where the lines
// would make more cells than the path has pixels, the cells are summed in place in a grid
// over the path instead and each row is swept whole. There is no active edge table.
// Coverage is the exact area wherever a pixel's winding keeps one sign and stays within
// 1; where edges cross inside a pixel the fill rule folds the pixel's summed winding, not
// each part's (as the edge-table filler does).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kiv/internal/raster/alpha_runs.h"
#include "kiv/internal/raster/analytic_filler.h"
#include "kiv/internal/raster/cell_walk.h"
#include "kiv/internal/raster/edge_builder.h"

namespace kiv::raster {

class CellFiller {
 public:
  // width and height must not be negative.
  CellFiller(int64_t width, int64_t height);

  // Changes the target size, keeping the storage.
  void Resize(int64_t width, int64_t height);
  // Calls callback(y, runs) for every row from the first to the last that the lines'
  // bounds reach, clipped to 0..height-1, in order, empty rows included; the runs are
  // overwritten for the next row. Reads eb's TiloraLines, so eb must flatten curves and
  // record them (SetFlattenCurves(true), SetRecordTiloraLines(true)); SetBuildEdges(false)
  // saves building the edges this filler does not read.
  //
  //   eb.SetFlattenCurves(true);
  //   eb.SetBuildEdges(false);
  //   eb.BuildFromPath(&path, IdentityTransform{});
  //   filler.Fill(eb, FillRuleNonZero, [&](int64_t y, AlphaRuns& runs) { runs.CopyTo(row); });
  void Fill(const EdgeBuilder& eb, FillRule fillRule,
            const std::function<void(int64_t y, AlphaRuns& runs)>& callback);
  // Whether the last fill summed its cells in place in a grid over the path's pixels (as
  // it does where lines cross many pixels each) rather than listing and sorting them.
  bool UsedGrid() const { return dense; }
  // How many bands of rows the last fill took: each band's cells or grid stay within a
  // budget of about a million, so a fill's memory is bounded whatever the path.
  int64_t Bands() const { return (fillEnd - fillStart + bandRows - 1) / bandRows; }
  // The same coverage as spans: span(y, x, n, alpha) for every run of n pixels from x
  // of one alpha other than 0, left to right, and rowEnd(y) after each row.
  template <typename Span, typename RowEnd>
  void FillSpans(const EdgeBuilder& eb, FillRule fillRule, Span&& span, RowEnd&& rowEnd) {
    // Pixels and runs side by side of one alpha make one span.
    int64_t spanStart = 0, spanEnd = 0;
    uint8_t spanAlpha = 0;
    const auto add = [&](int64_t y, int64_t x, int64_t n, uint8_t a) {
      if (a == spanAlpha && x == spanEnd) {
        spanEnd += n;
        return;
      }
      if (spanAlpha != 0) span(y, spanStart, spanEnd - spanStart, spanAlpha);
      spanStart = x;
      spanEnd = x + n;
      spanAlpha = a;
    };
    FillPixels(
        eb, fillRule,
        [&](int64_t y, int64_t x, int64_t n, const uint8_t* alpha) {
          for (int64_t i = 0; i < n; ++i) add(y, x + i, 1, alpha[i]);
        },
        add,
        [&](int64_t y) {
          if (spanAlpha != 0) span(y, spanStart, spanEnd - spanStart, spanAlpha);
          spanAlpha = 0;
          rowEnd(y);
        });
  }
  // The same coverage with the pixels that lines cross apart from the runs between them,
  // left to right in each row: pixels(y, x, n, alpha) for n pixels side by side from x,
  // each at its own alpha (0 among them: uncovered), and run(y, x, n, alpha) for a run of
  // n pixels of one alpha other than 0; rowEnd(y) after each row. A shape's edges come as
  // a few pixels at a time and its inside as one run per row, as a blender takes them; a
  // crossed pixel at the alpha of the run after it (a whole pixel at a shape's side) comes
  // in that run. Where the cells are summed in a grid, every pixel comes in a run.
  template <typename Pixels, typename Run, typename RowEnd>
  void FillPixels(const EdgeBuilder& eb, FillRule fillRule, Pixels&& pixels, Run&& run,
                  RowEnd&& rowEnd) {
    if (!plan(eb)) return;
    for (int64_t y0 = fillStart; y0 < fillEnd; y0 += bandRows) {
      prepare(eb, y0, std::min(fillEnd, y0 + bandRows));
      for (size_t r = 0; r < rows; ++r) {
        const int64_t y = yStart + static_cast<int64_t>(r);
        sweepRow(
            r, fillRule,
            [&](int64_t x, int64_t n, const uint8_t* alpha) { pixels(y, x, n, alpha); },
            [&](int64_t x, int64_t n, uint8_t a) { run(y, x, n, a); });
        rowEnd(y);
      }
    }
    finish();
  }

 private:
  // One pixel's sums from the lines through it. x is the column; cover is the signed
  // height (1/256 pixel) and area twice the signed area left of the lines, in 1/65536
  // pixel (as 1/256 x 1/256). A pixel may have several cells: sums that would leave 31
  // bits are split (the sweep adds a pixel's cells in 64 bits), so no winding overflows.
  struct Cell {
    int32_t x;
    int32_t y;
    int32_t cover;
    int32_t area;
  };
  // Clips each of eb's lines (float pixels) to the target and the band, x in [0, width]
  // and y in [bandTop, bandBottom], and hands its cells (see cell_walk.h) to
  // state.add(ex, ey, cover, area). A line that needs no cut, as most do, is walked on a
  // copy of the state, which the compiler keeps in registers.
  template <typename State>
  void walkLines(const EdgeBuilder& eb, State& state) {
    const auto width32 = static_cast<float>(width);
    for (const TiloraLine& l : eb.TiloraLines()) {
      // Walked from its first point as added, so the cells keep their signs.
      const float* a = l.IsDown ? l.P0 : l.P1;
      const float* b = l.IsDown ? l.P1 : l.P0;
      if (cellwalk::WithinClip(a[0], a[1], b[0], b[1], bandTop, bandBottom, width32)) {
        State s = state;
        cellwalk::WalkLine<int64_t>(
            cellwalk::ToFixed(a[0]), cellwalk::ToFixed(a[1]), cellwalk::ToFixed(b[0]),
            cellwalk::ToFixed(b[1]),
            [&s](int32_t ex, int32_t ey, int32_t cover, int32_t area)
                __attribute__((always_inline)) { s.add(ex, ey, cover, area); });
        state = s;
        continue;
      }
      cellwalk::ClipLine(a[0], a[1], b[0], b[1], bandTop, bandBottom, width32,
                         [&](int32_t ax, int32_t ay, int32_t bx, int32_t by) {
                           cellwalk::WalkLine<int64_t>(
                               ax, ay, bx, by,
                               [&](int32_t ex, int32_t ey, int32_t cover, int32_t area) {
                                 state.add(ex, ey, cover, area);
                               });
                         });
    }
  }
  // Makes the cells of eb's lines in the band into cells[0 .. cellCount), one per pixel
  // and line except where consecutive pieces of one pixel are summed.
  void makeCells(const EdgeBuilder& eb);
  // Below 2^31 minus one piece's largest area (2 x 256 x 256) and cover.
  static constexpr int64_t kSplit = int64_t{1} << 30;
  // Finds the rows and columns that eb's lines reach, whether their cells go in a grid,
  // and how many rows a band holds; false when no row is visited.
  bool plan(const EdgeBuilder& eb);
  // Makes the cells of eb's lines within rows y0 .. y1 - 1 and sorts them by row, then X
  // (or sums them in the grid).
  void prepare(const EdgeBuilder& eb, int64_t y0, int64_t y1);

  // The counting sort's slot of row y: y - yStart + 1, or 0 and rows + 1 above and below
  // the band.
  size_t rowSlot(int32_t y) const {
    const int64_t r = std::clamp<int64_t>(int64_t{y} - yStart, -1, static_cast<int64_t>(rows));
    return static_cast<size_t>(r + 1);
  }

  // Frees a large grid after a fill.
  void finish();

  // Sweeps prepared row r left to right, as FillPixels reports it: pixels(x, n, alpha)
  // and run(x, n, alpha). The grid's pixels come as runs.
  template <typename Pixels, typename Run>
  void sweepRow(size_t r, FillRule fillRule, Pixels&& pixels, Run&& run) {
    if (dense) {
      if (fillRule == FillRuleEvenOdd) {
        sweepGrid<FillRuleEvenOdd>(r, run);
      } else {
        sweepGrid<FillRuleNonZero>(r, run);
      }
      return;
    }
    const Cell* begin = sorted.data() + rowStart[r];
    const Cell* end = sorted.data() + rowStart[r + 1];
    if (fillRule == FillRuleEvenOdd) {
      sweepCells<FillRuleEvenOdd>(begin, end, pixels, run);
    } else {
      sweepCells<FillRuleNonZero>(begin, end, pixels, run);
    }
  }
  template <FillRule rule, typename Span>
  void sweepGrid(size_t r, Span& span) {
    GridCell* row = grid.data() + r * static_cast<size_t>(gridW);
    const int64_t n = std::min(gridW, width - gridX0);
    int64_t spanStart = 0;
    uint8_t spanAlpha = 0;
    int64_t cover = 0;
    for (int64_t i = 0; i < n; ++i) {
      cover += row[i].cover;
      const uint8_t a = cellwalk::AlphaOf<rule>(cover * 512 - row[i].area);
      if (a != spanAlpha) {
        if (spanAlpha != 0) span(gridX0 + spanStart, i - spanStart, spanAlpha);
        spanStart = i;
        spanAlpha = a;
      }
    }
    if (spanAlpha != 0) span(gridX0 + spanStart, n - spanStart, spanAlpha);
    // Right of the grid nothing is covered: the path ends there.
  }
  template <FillRule rule, typename Pixels, typename Run>
  void sweepCells(const Cell* begin, const Cell* end, Pixels& pixels, Run& run) {
    // The cells' pixels side by side so far, from groupX.
    constexpr int64_t kGroup = 64;
    uint8_t group[kGroup];
    int64_t groupX = 0, groupN = 0;
    // Cover summed left to right; between cells the winding is the running cover's.
    int64_t cover = 0;
    for (const Cell* c = begin; c != end;) {
      const int32_t x = c->x;
      int64_t area = 0;
      do {
        cover += c->cover;
        area += c->area;
        ++c;
      } while (c != end && c->x == x);
      if (x >= width) break;
      if (groupN == 0) groupX = x;
      group[groupN++] = cellwalk::AlphaOf<rule>(cover * 512 - area);
      const int64_t next = c != end ? std::min<int64_t>(c->x, width) : width;
      if (next == x + 1 && groupN < kGroup) continue;
      const uint8_t a = next > x + 1 ? cellwalk::AlphaOf<rule>(cover * 512) : 0;
      // Pixels at the alpha of the run after them join it, as a whole pixel at a
      // shape's side does its inside.
      int64_t keep = groupN;
      if (a != 0) {
        while (keep > 0 && group[keep - 1] == a) --keep;
      }
      if (keep != 0) pixels(groupX, keep, group);
      if (a != 0) run(groupX + keep, next - groupX - keep, a);
      groupN = 0;
    }
    if (groupN != 0) pixels(groupX, groupN, group);
  }

  int64_t width;
  int64_t height;
  AlphaRuns alphaRuns;       // max(width, 1) pixels
  std::vector<Cell> cells;   // this band's cells in the order made: the first cellCount
  size_t cellCount = 0;
  std::vector<Cell> sorted;  // the same by row (rows in order), sorted by X in each row
  std::vector<Cell> byCol;   // the long rows' cells sorted by X, on the way to sorted
  std::vector<uint32_t> rowStart;  // counting sort by row: the rows' starts in sorted
  std::vector<uint32_t> colStart;  // counting sort by X over the path's columns
  std::vector<uint8_t> longRow;    // per row as rowStart counts them: whether sorted by X
  int64_t fillStart = 0;  // the fill's rows: fillStart .. fillEnd - 1, in bands
  int64_t fillEnd = 0;
  int64_t bandRows = 1;
  int64_t yStart = 0;  // the prepared band's rows: yStart .. yStart + rows - 1
  float bandTop = 0;   // the band's top and bottom, pixels: lines are cut there
  float bandBottom = 0;
  // The grid of the dense mode: cells summed in place, rows of gridW pixels from gridX0.
  struct GridCell {
    int64_t cover;
    int64_t area;
  };
  bool dense = false;
  int64_t gridX0 = 0;
  int64_t gridW = 0;
  std::vector<GridCell> grid;
  size_t rows = 0;
};

// Rasterizes eb's lines with the filler, resized to width x height, into an A8 mask of
// width x height bytes (row y at y * width). Writes nothing when buffer is too small;
// rows the fill visits are cleared first.
void FillToBuffer(CellFiller& filler, const EdgeBuilder& eb, int64_t width, int64_t height,
                  FillRule fillRule, std::span<uint8_t> buffer);

}  // namespace kiv::raster
