/*
 * Computes per-pixel coverage of one filled path on the CPU by running the tile stages over its
 * lines. RasterizeRows clips the input, finds the tile box, has RunTileStages bin the lines into
 * per-tile segments and winding numbers, then shades a strip of tiles at a time and hands out
 * pixel rows from top to bottom. RasterizeBox collects those rows, and Rasterize places the result
 * in a full-size image. Working buffers are kept per thread, so a row's data must be used before
 * the callback returns.
 */
#include "kiv/internal/gpu/tilecompute/rasterizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "base/numeric.h"
#include "kiv/internal/gpu/tilecompute/stages.h"

namespace kiv::internal::gpu::tilecompute {
namespace {

// Clipped lines reach one tile beyond the target: left of the box they only add
// backdrop, right of it and above or below they are cut off by the box.
constexpr double kGuard = TileWidth;

// Only the capacity is worth keeping between paths; each run sets up the contents it reads.
struct scratch {
  std::vector<LineSoup> lines;
  TileStages stages;
  std::vector<float> strip;
};

// Serves widths and heights alike, so it relies on square tiles. Negative values saturate to 0.
uint32_t tilesUp(double v) { return base::SaturatingCast<uint32_t>(std::ceil(v / TileWidth)); }

}  // namespace

// The tile box of the lines, cut to the target, with its width and height in tiles. With 16-pixel
// tiles, x from 20 to 50 gives columns 1 to 4, end excluded, so a width of 3. No lines, or lines
// wholly off the target, give a zero width or height.
std::tuple<Path, uint32_t, uint32_t> Rasterizer::computePath(
    std::span<const LineSoup> lines) const {
  float minX = std::numeric_limits<float>::max(), minY = minX;
  float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
  for (const LineSoup& l : lines) {
    minX = std::min({minX, l.P0[0], l.P1[0]});
    minY = std::min({minY, l.P0[1], l.P1[1]});
    maxX = std::max({maxX, l.P0[0], l.P1[0]});
    maxY = std::max({maxY, l.P0[1], l.P1[1]});
  }
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  Path p;
  p.BBox[0] = base::SaturatingCast<uint32_t>(std::floor(std::max<double>(minX, 0) / TileWidth));
  p.BBox[1] = base::SaturatingCast<uint32_t>(std::floor(std::max<double>(minY, 0) / TileHeight));
  p.BBox[2] = std::min(tilesUp(std::min<double>(maxX, w)), tilesUp(w));
  p.BBox[3] = std::min(tilesUp(std::min<double>(maxY, h)), tilesUp(h));
  // Compared before subtracting, because the unsigned difference of an empty box would wrap.
  const uint32_t bw = p.BBox[2] > p.BBox[0] ? p.BBox[2] - p.BBox[0] : 0;
  const uint32_t bh = p.BBox[3] > p.BBox[1] ? p.BBox[3] - p.BBox[1] : 0;
  return {p, bw, bh};
}

TileStages RunTileStages(std::span<const LineSoup> lines, const Path& box) {
  TileStages st;
  RunTileStages(lines, box, st);
  return st;
}

// Counts first, then places: the first stage yields the number of segments per tile, a running sum
// turns these into slots, and the second stage writes the segments there. There is a single path
// entry, so every line must have PathIx 0.
void RunTileStages(std::span<const LineSoup> lines, const Path& box, TileStages& st) {
  st.Width = box.BBox[2] > box.BBox[0] ? box.BBox[2] - box.BBox[0] : 0;
  st.Height = box.BBox[3] > box.BBox[1] ? box.BBox[3] - box.BBox[1] : 0;
  Path path = box;
  // The tile array belongs to this path alone and starts at index 0.
  path.Tiles = 0;
  const Path paths[1] = {path};
  size_t records = 0;
  for (const LineSoup& l : lines) records += WalkCount(l);
  // Only the records stage 4 writes are read: what a previous path left needs no clearing.
  std::vector<SegmentCount>& segCounts = st.Records;
  if (segCounts.size() < records) segCounts.resize(records);
  std::vector<Tile>& tiles = st.Tiles;
  tiles.assign(size_t{st.Width} * st.Height, Tile{});
  BumpAllocators bump;
  bump.Lines = static_cast<uint32_t>(lines.size());
  pathCountMain(bump, lines, paths, tiles, segCounts);

  // Slots in tile order.
  std::vector<uint32_t>& counts = st.Counts;
  counts.resize(tiles.size());
  uint32_t total = 0;
  for (size_t t = 0; t < tiles.size(); ++t) {
    // Saved because the tile's field is about to be replaced by its slot, and the shading loop
    // still needs the count.
    counts[t] = tiles[t].SegmentCountOrIx;
    if (counts[t] != 0) {
      // Stored inverted, so that slot 0 differs from the 0 of a tile without segments. Counts 2,
      // 0, 3 become ~0, 0, ~2, with a total of 5.
      tiles[t].SegmentCountOrIx = ~total;
      total += counts[t];
    }
  }
  st.Segments.assign(total, PathSegment{});
  pathTilingMain(bump, segCounts, lines, paths, tiles, st.Segments);

  // Sums the backdrop changes from left to right, giving each tile the winding number it starts
  // from: 0, 1, 0, -1 becomes 0, 1, 1, 0.
  for (uint32_t ty = 0; ty < st.Height; ++ty) {
    int32_t sum = 0;
    for (uint32_t tx = 0; tx < st.Width; ++tx) {
      Tile& t = tiles[size_t{ty} * st.Width + tx];
      sum += t.Backdrop;
      t.Backdrop = sum;
    }
  }
}

void Rasterizer::RasterizeRows(std::span<const LineSoup> input, FillRule rule,
                               const RowFn& row) const {
  if (input.empty() || width <= 0 || height <= 0) return;
  // Buffers kept per thread between paths; a nested call (from `row`) gets its own.
  thread_local std::unique_ptr<scratch> kept;
  // Moving out leaves kept null, which is how a nested call notices that it must allocate.
  std::unique_ptr<scratch> held = kept ? std::move(kept) : std::make_unique<scratch>();
  // Returns the buffers on every way out, early returns included. It has to be declared after held
  // so that it is destroyed first, while held still exists.
  struct giveBack {
    std::unique_ptr<scratch>& held;
    ~giveBack() { kept = std::move(held); }
  } back{held};
  std::vector<LineSoup>& lines = held->lines;
  lines.clear();
  for (const LineSoup& l : input) {
    ClipLineToTarget(l.P0[0], l.P0[1], l.P1[0], l.P1[1], static_cast<double>(width),
                     static_cast<double>(height), kGuard,
                     [&](float x0, float y0, float x1, float y1) {
                       lines.push_back({0, {x0, y0}, {x1, y1}});
                     });
  }
  if (lines.empty()) return;
  const auto [path, bw, bh] = computePath(lines);
  if (bw == 0 || bh == 0) return;
  TileStages& st = held->stages;
  RunTileStages(lines, path, st);
  const std::vector<Tile>& tiles = st.Tiles;
  const std::vector<uint32_t>& counts = st.Counts;
  const std::vector<PathSegment>& segments = st.Segments;

  // One strip of 16 pixel rows at a time, reported row by row.
  const int64_t x0 = int64_t{path.BBox[0]} * TileWidth, y0 = int64_t{path.BBox[1]} * TileHeight;
  // The last tile column may overhang the target. At width 100 with the box starting at column 1,
  // six tiles cover 96 pixels but only 84 remain.
  const int64_t stripWidth = std::min<int64_t>(int64_t{bw} * TileWidth, width - x0);
  std::vector<float>& strip = held->strip;
  strip.resize(static_cast<size_t>(stripWidth) * TileHeight);
  std::array<float, TileSize> area;
  const bool evenOdd = rule == FillRuleEvenOdd;
  for (uint32_t ty = 0; ty < bh; ++ty) {
    // Tiles skipped below write nothing, so they depend on this to read as zero coverage.
    std::fill(strip.begin(), strip.end(), 0.0f);
    for (uint32_t tx = 0; tx < bw; ++tx) {
      const size_t ti = size_t{ty} * bw + tx;
      const Tile& t = tiles[ti];
      if (counts[ti] == 0) {
        if (t.Backdrop == 0) continue;
        // No segments: one value for the whole tile.
        const float b = static_cast<float>(t.Backdrop);
        // Even-odd folds the winding number to its distance from the nearest even number: 3 gives
        // 1, 2 gives 0. Otherwise the magnitude is capped at 1, so -2 gives 1.
        area.fill(evenOdd ? std::abs(b - 2 * std::round(b * 0.5f)) : std::min(std::abs(b), 1.0f));
      } else {
        // Inverting the field again yields the tile's first segment.
        fillPath(area, std::span(segments).subspan(~t.SegmentCountOrIx, counts[ti]), t.Backdrop,
                 evenOdd);
      }
      const int64_t px0 = int64_t{tx} * TileWidth;
      // Crops the overhanging last column to the strip.
      const int64_t n = std::min<int64_t>(TileWidth, stripWidth - px0);
      for (size_t ly = 0; ly < TileHeight; ++ly) {
        std::copy_n(
            area.begin() + ly * TileWidth, n,
            strip.begin() + static_cast<ptrdiff_t>(ly * static_cast<size_t>(stripWidth) + px0));
      }
    }
    for (int64_t ly = 0; ly < TileHeight; ++ly) {
      const int64_t y = y0 + int64_t{ty} * TileHeight + ly;
      // The bottom row of tiles may reach below the target.
      if (y >= height) break;
      // Rows without coverage are reported too, so callers see consecutive y values with a
      // constant x and width. The span points into the strip, which the next row of tiles
      // overwrites.
      row(y, x0,
          std::span<const float>(strip).subspan(static_cast<size_t>(ly * stripWidth),
                                                static_cast<size_t>(stripWidth)));
    }
  }
}

BoxCoverage Rasterizer::RasterizeBox(std::span<const LineSoup> lines, FillRule rule) const {
  BoxCoverage out;
  RasterizeRows(lines, rule, [&](int64_t y, int64_t x, std::span<const float> cov) {
    // Empty only before the first row, since rows are never zero pixels wide; that row fixes the
    // origin and width. Plain appending then works because the rows arrive in order and without
    // gaps.
    if (out.Coverage.empty()) {
      out.X = x;
      out.Y = y;
      out.Width = static_cast<int64_t>(cov.size());
    }
    out.Height = y - out.Y + 1;
    out.Coverage.insert(out.Coverage.end(), cov.begin(), cov.end());
  });
  return out;
}

std::vector<float> Rasterizer::Rasterize(std::span<const LineSoup> lines, FillRule rule) const {
  // Starts at zero, which remains the value outside the box. Negative dimensions count as 0,
  // giving an empty result.
  std::vector<float> out(
      static_cast<size_t>(std::max<int64_t>(width, 0) * std::max<int64_t>(height, 0)));
  const BoxCoverage box = RasterizeBox(lines, rule);
  for (int64_t y = 0; y < box.Height; ++y) {
    std::copy_n(box.Coverage.begin() + y * box.Width, box.Width,
                out.begin() + (box.Y + y) * width + box.X);
  }
  return out;
}

}  // namespace kiv::internal::gpu::tilecompute
