// The CPU tile rasterizer: runs the tile pipeline's CPU stages on one path and gives
// its per-pixel coverage before colour, the reference for the compute shaders.
//
//   Rasterizer r = NewRasterizer(width, height);
//   std::vector<float> cov = r.Rasterize(lines, FillRuleNonZero);  // width·height, 0..1
//
// Lines far outside the target are clipped to it first (parts left of it keep their
// winding), so huge coordinates cost no more than the target's tile grid.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <tuple>
#include <vector>

#include "kiv/internal/gpu/tilecompute/records.h"

namespace kiv::internal::gpu::tilecompute {

// Coverage of the target pixels under a path's tile box, row-major.
struct BoxCoverage {
  int64_t X = 0, Y = 0;           // the box's top-left pixel
  int64_t Width = 0, Height = 0;  // clipped to the target
  std::vector<float> Coverage;    // Width·Height values in 0..1
};

// What the tile stages leave for one path whose box, in tiles, is `path.BBox` (its Tiles
// field is ignored): per tile of the box, row-major, the winding at the tile's left edge
// after the row sums, its segment count and, in Tiles' SegmentCountOrIx, the complemented
// index of its first segment; segments are slotted in tile order.
struct TileStages {
  uint32_t Width = 0, Height = 0;  // the box in tiles
  std::vector<Tile> Tiles;
  std::vector<uint32_t> Counts;
  std::vector<PathSegment> Segments;
  std::vector<SegmentCount> Records;  // stage 4's records, working room
};
TileStages RunTileStages(std::span<const LineSoup> lines, const Path& path);
// The same into `out`, reusing its room.
void RunTileStages(std::span<const LineSoup> lines, const Path& path, TileStages& out);

class Rasterizer {
 public:
  Rasterizer(int64_t width, int64_t height) : width(width), height(height) {}

  // Lines are directed, in pixels, forming closed contours; PathIx is ignored.
  std::vector<float> Rasterize(std::span<const LineSoup> lines, FillRule rule) const;
  // The same coverage for the path's box only.
  BoxCoverage RasterizeBox(std::span<const LineSoup> lines, FillRule rule) const;
  // The box's coverage one pixel row at a time, top to bottom: row(y, x, coverage) with
  // the row's first pixel at x. Only 16 rows are held at once.
  using RowFn = std::function<void(int64_t y, int64_t x, std::span<const float> coverage)>;
  void RasterizeRows(std::span<const LineSoup> lines, FillRule rule, const RowFn& row) const;
  // The path record (its box in tiles, Tiles 0) and the box's size in tiles.
  std::tuple<Path, uint32_t, uint32_t> computePath(std::span<const LineSoup> lines) const;

 private:
  int64_t width;
  int64_t height;
};

inline Rasterizer NewRasterizer(int64_t width, int64_t height) { return {width, height}; }

}  // namespace kiv::internal::gpu::tilecompute
