/*
 * Turns a path into antialiased coverage on a grid of 4 x 4 pixel tiles. Flattening yields lines
 * that all point down and carry a winding sign; the coarse stage lists which tiles each line
 * touches, sorted by row, column and line; the fine stage walks that list once, left to right, to
 * fill tiles and the constant runs between them. Coarse entries refer to lines by index, so the
 * segment list must stay unchanged until the fine stage is done. Both stages must be built for the
 * same size, as the fine grid panics on a tile outside it.
 */
#include "kiv/internal/gpu/sparse_strips.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "base/panic.h"

namespace kiv::internal::gpu {
namespace {

// Bounds start at plus and minus this value, so an empty grid has min above max and the first tile
// replaces both.
constexpr int32_t kMaxTileBounds = 1073741823;

// Saturates because a plain cast of a float outside the int32 range is undefined behaviour.
int32_t truncI(float v) { return base::SaturatingCast<int32_t>(v); }

// trunc(v) clamped to lo..hi (lo >= 0, so truncation and clamping commute); NaN gives
// lo. Cheaper than a general saturating conversion on the per-row paths.
int32_t truncClamped(float v, int32_t lo, int32_t hi) {
  // The comparisons are negated so that NaN returns here; what reaches the cast lies strictly
  // between lo and hi, which makes the cast well defined.
  if (!(v > static_cast<float>(lo))) return lo;
  if (!(v < static_cast<float>(hi))) return hi;
  return static_cast<int32_t>(v);
}

// The y-extent of a line (tile-local pixels, top point first, slope m = dy/dx or 1e10
// when vertical) inside pixel row r and between x = xa and x = xb.
float heightBetween(float lx0, float ly0, float ly1, float m, int r, float xa, float xb) {
  // Finds the line's y at xa and xb, clamps both to the row's part of the line and takes the
  // difference. For a line from (0, 0) with slope 2 down to y = 4, row 1 between x = 0 and 4 gives
  // y values 0 and 8, clamped to 1 and 2: height 1.
  const float ylo = std::max(ly0, static_cast<float>(r));
  const float yhi = std::min(ly1, static_cast<float>(r + 1));
  if (!(ylo < yhi)) return 0;
  const float ya = std::clamp(ly0 + (xa - lx0) * m, ylo, yhi);
  const float yb = std::clamp(ly0 + (xb - lx0) * m, ylo, yhi);
  return std::abs(yb - ya);
}

}  // namespace

LineSegment NewLineSegment(int8_t winding, float x0, float y0, float x1, float y1) {
  LineSegment s{x0, y0, x1, y1, winding, 0, 0};
  // Floor comes before the shift so that rows above the target round downwards: y = -0.5 gives
  // tile row -1, not 0.
  s.TileY0 = base::SaturatingCast<int32_t>(std::floor(y0)) >> TileShift;
  s.TileY1 = base::SaturatingCast<int32_t>(std::floor(y1)) >> TileShift;
  return s;
}

void SegmentList::AddLine(int8_t winding, float x0, float y0, float x1, float y1) {
  // A horizontal line changes no winding, and the coarse stage divides by y1 - y0.
  if (std::abs(static_cast<double>(y1) - static_cast<double>(y0)) < 1e-6) return;
  segments.push_back(NewLineSegment(winding, x0, y0, x1, y1));
}

FlattenContext::FlattenContext(SegmentList* segments, float width, float height)
    : segments(segments), clip{width, height, 8} {}

void FlattenContext::FlattenPathTo(const scene::Path& path, const scene::Affine& transform,
                                   float tolerance) {
  FlattenScenePath(path, transform, tolerance, clip, *this);
}

void FlattenContext::addMonotonicLine(float x0, float y0, float x1, float y1) {
  // Written as a negated test so that a NaN height is dropped too.
  if (!(std::abs(y1 - y0) >= 1e-6f)) return;
  if (y1 > y0) {
    // Later stages rely on Y0 < Y1, so an upward line is stored reversed with its direction kept
    // in the sign: (0, 8) to (4, 0) becomes (4, 0) to (0, 8) with winding -1.
    segments->AddLine(1, x0, y0, x1, y1);
  } else {
    segments->AddLine(-1, x1, y1, x0, y0);
  }
}

CoarseRasterizer::CoarseRasterizer(uint16_t width, uint16_t height)
    : width(width),
      height(height),
      tileColumns(static_cast<uint16_t>((width + 3) / 4)),
      tileRows(static_cast<uint16_t>((height + 3) / 4)) {
  entries.reserve(256);
}

// Narrows to 16 bits without a check; callers pass a column and row already clamped to the grid.
void CoarseRasterizer::add(int32_t column, int32_t row, uint32_t line, bool flag) {
  entries.push_back({static_cast<uint16_t>(column), static_cast<uint16_t>(row), line, flag});
}

void CoarseRasterizer::processRow(uint32_t line, int32_t row, float rowTop, float rowBottom,
                                  bool flag, float x0, float y0, float k, float left, float right,
                                  bool rightwards) {
  // Where the line meets the row's top and bottom, in tile units. In the line's first or last row
  // these can lie beyond its ends, hence the limits left and right. From (0.5, 0.5) to (2.5, 1.5),
  // k is 2 and row 0 gives -0.5 and 1.5, limited to 0.5 and 1.5: columns 0 to 1.
  const float xt = x0 + (rowTop - y0) * k, xb = x0 + (rowBottom - y0) * k;
  const int32_t maxCol = tileColumns - 1;
  const int32_t first = truncClamped(std::max(std::min(xt, xb), left), 0, maxCol);
  const int32_t last = truncClamped(std::min(std::max(xt, xb), right), 0, maxCol);
  if (last < first) return;
  // The row's flag goes where the line meets the row's top edge.
  const int32_t flagged = rightwards ? first : last;
  for (int32_t c = first; c <= last; ++c) add(c, row, line, flag && c == flagged);
}

void CoarseRasterizer::Rasterize(const SegmentList& list) {
  // Cleared before the early return, so an empty list leaves no entries of an earlier path.
  entries.clear();
  const std::vector<LineSegment>& segs = list.Segments();
  if (segs.empty() || width == 0 || height == 0) return;
  const int32_t rows = tileRows, maxCol = tileColumns - 1;
  const float cols = static_cast<float>(tileColumns);
  for (uint32_t idx = 0; idx < segs.size(); ++idx) {
    const LineSegment& s = segs[idx];
    const float x0 = s.X0 * 0.25f, y0 = s.Y0 * 0.25f, x1 = s.X1 * 0.25f, y1 = s.Y1 * 0.25f;
    const float left = std::min(x0, x1), right = std::max(x0, x1);
    // A line affects only what lies to its right, so one beyond the right edge can be skipped. One
    // left of the grid is kept, clamped into column 0, because its winding reaches the whole row.
    if (left > cols) continue;
    const int32_t topRow = truncClamped(y0, 0, rows);
    // Nearly a ceiling: y1 = 2.3 gives 3, while y1 = 2 stays 2, so a line ending on a tile edge
    // does not claim the row below. Lines wholly above or below the grid fail the next test.
    const int32_t bottomLimit = truncClamped(y1 + 0.999999f, 0, rows);
    if (bottomLimit <= topRow) continue;
    const int32_t endRow = truncClamped(y1, 0, rows);
    const bool endsInside = y1 != std::floor(y1) && endRow < rows;
    if (truncI(x0) == truncI(x1) && truncI(y0) == truncI(y1)) {
      // The flag says that the line reaches the tile's top edge: it starts on that edge or above
      // it.
      add(truncClamped(left, 0, maxCol), topRow, idx, static_cast<float>(topRow) >= y0);
      continue;
    }
    int32_t r = topRow;
    if (left == right) {
      const int32_t col = truncClamped(left, 0, maxCol);
      // A line starting above the grid skips this step; the loop below then begins at row 0, where
      // the flag is true.
      if (y0 >= 0) add(col, r++, idx, static_cast<float>(topRow) >= y0);
      for (; r < endRow; ++r) add(col, r, idx, true);
      if (endsInside && r <= endRow) add(col, endRow, idx, true);
      continue;
    }
    const float k = (x1 - x0) / (y1 - y0);
    const bool rightwards = x1 >= x0;
    const auto row = [&](int32_t rr, float bottom, bool flag) {
      processRow(idx, rr, static_cast<float>(rr), bottom, flag, x0, y0, k, left, right, rightwards);
    };
    if (y0 >= 0) {
      row(topRow, std::min(y1, static_cast<float>(topRow + 1)), static_cast<float>(topRow) >= y0);
      ++r;
    }
    // Rows the line passes through to their bottom edge; the row it ends inside is left to the
    // next step.
    for (; r < endRow; ++r) row(r, std::min(y1, static_cast<float>(r + 1)), true);
    // The first row must not be entered twice, or its line would count double. With y0 = -1.5 and
    // y1 = 0.5 the start and end rows are both 0, but the first step was skipped, so row 0 is
    // still made here.
    if (endsInside && (y0 < 0 || topRow != endRow)) row(endRow, y1, true);
  }
  SortEntries();
}

void CoarseRasterizer::SortEntries() {
  // Two stable counting passes, by column and then by row (a radix sort): entries are
  // made in line order, so they end sorted by row, column and line. The counts cover only
  // the columns and rows the entries use, so a small path does not pay for the target.
  if (entries.empty()) return;
  uint16_t minX = entries.front().X, maxX = minX, minY = entries.front().Y, maxY = minY;
  for (const CoarseTileEntry& e : entries) {
    minX = std::min(minX, e.X);
    maxX = std::max(maxX, e.X);
    minY = std::min(minY, e.Y);
    maxY = std::max(maxY, e.Y);
  }
  // After the running sum, counts[k] is the first free slot of key k. Keys 1, 0, 1 give counts 0,
  // 1, 3: the 0 goes to slot 0 and the two 1s to slots 1 and 2 in their old order.
  const auto pass = [&](auto key, size_t keys) {
    counts.assign(keys + 1, 0);
    for (const CoarseTileEntry& e : entries) ++counts[size_t{key(e)} + 1];
    for (size_t k = 1; k <= keys; ++k) counts[k] += counts[k - 1];
    scratch.resize(entries.size());
    for (const CoarseTileEntry& e : entries) scratch[counts[key(e)]++] = e;
    entries.swap(scratch);
  };
  // The passes keep the order of equal keys, so line order within a tile holds only if the input
  // already has it.
  if (!std::is_sorted(entries.begin(), entries.end(),
                      [](const CoarseTileEntry& a, const CoarseTileEntry& b) {
                        return a.LineIdx < b.LineIdx;
                      })) {
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const CoarseTileEntry& a, const CoarseTileEntry& b) { return a.LineIdx < b.LineIdx; });
  }
  if (minX != maxX) {
    pass([minX](const CoarseTileEntry& e) { return static_cast<uint16_t>(e.X - minX); },
         size_t{maxX} - minX + 1);
  }
  if (minY != maxY) {
    pass([minY](const CoarseTileEntry& e) { return static_cast<uint16_t>(e.Y - minY); },
         size_t{maxY} - minY + 1);
  }
}

std::unique_ptr<Tile> TilePool::Get() {
  std::unique_ptr<Tile> t = pool.Take();
  // A recycled tile is reset below, since it still holds the position and coverage of its last
  // use.
  if (!t) return std::make_unique<Tile>();
  *t = Tile{};
  return t;
}

TilePool& globalTilePool() {
  static TilePool pool(256);
  return pool;
}

// A slot in index holds a tile's position in ordered plus one, which leaves 0 to mean no tile.
TileGrid::TileGrid(uint16_t columns, uint16_t rows)
    : columns(columns),
      rows(rows),
      index(size_t{columns} * rows, 0),
      minX(kMaxTileBounds),
      minY(kMaxTileBounds),
      maxX(-kMaxTileBounds),
      maxY(-kMaxTileBounds),
      pool(&globalTilePool()) {
  ordered.reserve(256);
}

Tile& TileGrid::GetOrCreate(int32_t column, int32_t row) {
  if (column < 0 || row < 0 || column >= columns || row >= rows) {
    base::Panic(fmt::format("sparse strips: tile ({}, {}) outside a {} x {} grid", column, row,
                            columns, rows));
  }
  int32_t& slot = index[static_cast<size_t>(row) * columns + static_cast<size_t>(column)];
  if (slot == 0) {
    std::unique_ptr<Tile> t = pool->Get();
    t->X = column;
    t->Y = row;
    ordered.push_back(std::move(t));
    slot = static_cast<int32_t>(ordered.size());
    minX = std::min(minX, column);
    minY = std::min(minY, row);
    maxX = std::max(maxX, column);
    maxY = std::max(maxY, row);
  }
  // Tiles are held by pointer, so this reference survives growth of ordered, but not Reset, which
  // hands the tiles back to the pool.
  return *ordered[static_cast<size_t>(slot - 1)];
}

void TileGrid::Reset() {
  for (std::unique_ptr<Tile>& t : ordered) {
    // Clears only the slots in use, so the cost follows the tile count and not the grid size. It
    // reads the tile's position, so it must precede the move.
    index[static_cast<size_t>(t->Y) * columns + static_cast<size_t>(t->X)] = 0;
    pool->Put(std::move(t));
  }
  ordered.clear();
  minX = minY = kMaxTileBounds;
  maxX = maxY = -kMaxTileBounds;
}

FineRasterizer::FineRasterizer(uint16_t width, uint16_t height)
    : grid(static_cast<uint16_t>((width + 3) / 4), static_cast<uint16_t>((height + 3) / 4)),
      width(width),
      height(height),
      tileColumns(static_cast<uint16_t>((width + 3) / 4)),
      tileRows(static_cast<uint16_t>((height + 3) / 4)) {}

void FineRasterizer::Reset() {
  grid.Reset();
  spans.clear();
}

// Records tile columns x0 up to but excluding x1 with one winding per pixel row. One row with
// visible coverage is enough to keep the run; otherwise it is dropped.
void FineRasterizer::span(int32_t row, int32_t x0, int32_t x1, const std::array<float, 4>& w) {
  if (x0 >= x1) return;
  for (const float v : w) {
    if (CoverageByte(v, fillRule) != 0) {
      spans.push_back({row, x0, x1, w});
      return;
    }
  }
}

void FineRasterizer::Rasterize(const CoarseRasterizer& coarse, const SegmentList& list) {
  Reset();
  const std::vector<CoarseTileEntry>& entries = coarse.Entries();
  const std::vector<LineSegment>& segs = list.Segments();
  if (entries.empty() || segs.empty()) return;
  // The winding of each pixel row just right of the last tile handled. A +1 line followed by a -1
  // line makes it 1 between them and 0 after.
  std::array<float, 4> carried{};
  int32_t row = -1, prevX = -1;
  for (size_t i = 0; i < entries.size();) {
    const int32_t tx = entries[i].X, ty = entries[i].Y;
    if (ty != row) {
      // The previous row's winding still applies up to the right edge, so it is written out before
      // the state is cleared.
      if (row >= 0) span(row, prevX + 1, tileColumns, carried);
      row = ty;
      prevX = -1;
      carried = {};
    }
    span(row, prevX + 1, tx, carried);
    size_t j = i;
    while (j < entries.size() && entries[j].X == tx && entries[j].Y == ty) ++j;

    const float ox = static_cast<float>(tx * TileWidth), oy = static_cast<float>(ty * TileHeight);
    // The lines' contributions inside the tile, and per pixel row the winding they add
    // across the tile's columns (in column 0 also left of it: the part left of the tile
    // belongs to the starting winding).
    std::array<float, 16> px{};
    std::array<float, 4> left{}, across{};
    for (size_t e = i; e < j; ++e) {
      const LineSegment& s = segs[entries[e].LineIdx];
      const float lx0 = s.X0 - ox, ly0 = s.Y0 - oy, lx1 = s.X1 - ox, ly1 = s.Y1 - oy;
      // Zero slope would make invM infinite.
      if (ly1 == ly0) continue;
      const float m = lx1 == lx0 ? 1e10f : (ly1 - ly0) / (lx1 - lx0);
      const float invM = 1 / m;
      const float w = s.Winding;
      // One pixel left of the whole line, so the stretch from here to 0 takes in all of the line
      // that lies left of the grid, and nothing of a line right of it.
      const float leftEnd = std::min(lx0, lx1) - 1;
      // Pixel rows above trunc(ly0) end before the line starts, and once a row starts at
      // or below ly1 so do all after it.
      for (int r = truncClamped(ly0, 0, 4); r < 4; ++r) {
        const float ylo = std::max(ly0, static_cast<float>(r));
        const float yhi = std::min(ly1, static_cast<float>(r + 1));
        if (!(ylo < yhi)) {
          if (!(static_cast<float>(r) < ly1)) break;
          continue;
        }
        const size_t ri = static_cast<size_t>(r);
        if (tx == 0) left[ri] += w * heightBetween(lx0, ly0, ly1, m, r, leftEnd, 0);
        // Only the columns the line crosses in this row need the area; pixels left of
        // it gain nothing and pixels right of it its whole height.
        const float xa = (ylo - ly0) * invM + lx0, xb = (yhi - ly0) * invM + lx0;
        const int c0 = truncClamped(std::min(xa, xb), 0, 4);
        const float hiX = std::max(xa, xb);
        // One past the last column crossed; equal to c0 when the line passes left of the tile in
        // this row.
        const int c1 = hiX < 0 ? c0 : std::max(truncClamped(hiX, 0, 3) + 1, c0);
        float acc = 0;
        float yl = std::clamp(ly0 + (static_cast<float>(c0) - lx0) * m, ylo, yhi);
        float xl = (yl - ly0) * invM + lx0;
        // For a +1 line from (0, 0) to (4, 4), row 1 crosses x = 1 to 2, so c0 is 1 and c1 is 3.
        // Pixel 1 gets 0.5 x 1 x (4 - 2 - 1) = 0.5 and acc becomes 1; pixel 2 has height 0 left
        // and gets acc, and so does pixel 3 after the loop.
        for (int c = c0; c < c1; ++c) {
          const float fc = static_cast<float>(c);
          const float yr = std::clamp(ly0 + (fc + 1 - lx0) * m, ylo, yhi);
          const float h = std::abs(yr - yl);
          const float xr = (yr - ly0) * invM + lx0;
          // The part of the pixel right of the line, plus the line's full height in the
          // pixels passed before it in this row.
          px[ri * 4 + static_cast<size_t>(c)] += 0.5f * h * (2 * (fc + 1) - xr - xl) * w + acc;
          acc += h * w;
          yl = yr;
          xl = xr;  // the next pixel's left end is this one's right end
        }
        for (int c = c1; c < 4; ++c) px[ri * 4 + static_cast<size_t>(c)] += acc;
        across[ri] += acc;
      }
    }
    // Lines within the tile were summed from zero; adding the winding that arrives from the left
    // makes the pixel values absolute before the fill rule is applied.
    std::array<float, 4> start = carried;
    for (size_t r = 0; r < 4; ++r) {
      start[r] += left[r];
      for (size_t c = 0; c < 4; ++c) px[r * 4 + c] += start[r];
      carried[r] = start[r] + across[r];
    }
    Tile& t = grid.GetOrCreate(tx, ty);
    if (fillRule == scene::FillStyle::NonZero) {
      CoverageBytes16(px.data(), t.Coverage.data(), true);
    } else {
      for (size_t p = 0; p < 16; ++p) t.Coverage[p] = CoverageByte(px[p], fillRule);
    }
    prevX = tx;
    i = j;
  }
  // The loop writes a row's tail only when the next row begins, so the last row needs it here.
  if (row >= 0) span(row, prevX + 1, tileColumns, carried);
}

SparseStripsRasterizer::SparseStripsRasterizer(const SparseStripsConfig& config)
    : coarse(std::make_unique<CoarseRasterizer>(config.Width, config.Height)),
      fine(std::make_unique<FineRasterizer>(config.Width, config.Height)),
      width(config.Width),
      height(config.Height),
      fillRule(config.FillRule) {}

void SparseStripsRasterizer::Reset() {
  segments.Reset();
  coarse->Reset();
  fine->Reset();
}

void SparseStripsRasterizer::SetSize(uint16_t w, uint16_t h) {
  // An unchanged size keeps both stages and their buffers; a new one replaces them together so
  // that their grids match.
  if (w == width && h == height) return;
  width = w;
  height = h;
  coarse = std::make_unique<CoarseRasterizer>(w, h);
  fine = std::make_unique<FineRasterizer>(w, h);
}

void SparseStripsRasterizer::SetFillRule(scene::FillStyle rule) { fillRule = rule; }

void SparseStripsRasterizer::RasterizePath(const scene::Path* path, const scene::Affine& transform,
                                           float tolerance) {
  if (path == nullptr || path->IsEmpty()) return;
  segments.Reset();
  FlattenContext ctx(&segments, width, height);
  // A tolerance of zero, below zero or NaN falls back to a quarter.
  ctx.FlattenPathTo(*path, transform, tolerance > 0 ? tolerance : 0.25f);
  if (segments.Segments().empty()) return;
  coarse->Rasterize(segments);
  // Set before each run because SetFillRule changes only this object's copy and SetSize creates a
  // new fine stage.
  fine->SetFillRule(fillRule);
  fine->Rasterize(*coarse, segments);
}

}  // namespace kiv::internal::gpu
