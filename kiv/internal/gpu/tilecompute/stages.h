// CPU forms of the tile pipeline's per-line stages: the walk of a line over the tile
// grid, segment counting (stage 4), segment tiling (stage 7) and the per-tile fill
// (stage 8). They define the results the compute shaders reproduce; the CPU rounds
// exact halves away from zero where the shaders round them to even.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "kiv/internal/gpu/tilecompute/records.h"

namespace kiv::internal::gpu::tilecompute {

// The parameters of a line's walk over the tile grid: step i (0 <= i < count) is in the
// tile z = floor(a·i + b), x = x0 + xSign·z, y = y0 + i − z.
struct LineWalk {
  bool isDown = false;
  vec2 xy0, xy1;  // upper and lower end, pixels
  vec2 s0, s1;    // the same in tiles
  uint32_t count = 0, countX = 0;
  float a = 0, b = 0;
  int32_t x0 = 0, y0 = 0, xSign = 1;
  bool isPositiveSlope = true;

  // The tile column and row of step i.
  std::array<int32_t, 2> TileAt(uint32_t i) const;
};

// False for a line the walk drops: zero length, or horizontal on a tile row boundary.
bool WalkLine(const LineSoup& line, LineWalk& walk);
// The walk's count alone, as WalkLine sets it, also for a line it drops.
uint32_t WalkCount(const LineSoup& line);

// Stage 4 for every line below bump.Lines: counts each tile's segments, records one
// SegmentCount per touched tile and adds the winding of lines left of the box, or
// crossing a tile's top edge, to the backdrops. seg_counts must have room for the sum of
// the lines' walk counts.
void pathCountMain(BumpAllocators& bump, std::span<const LineSoup> lines,
                   std::span<const Path> paths, std::span<Tile> tiles,
                   std::span<SegmentCount> segCounts);

// Stage 7 for every record below bump.SegCounts: the piece of each line inside each
// tile, written to the tile's slots (the tiles' SegmentCountOrIx hold complemented
// first slots).
void pathTilingMain(const BumpAllocators& bump, std::span<const SegmentCount> segCounts,
                    std::span<const LineSoup> lines, std::span<const Path> paths,
                    std::span<const Tile> tiles, std::span<PathSegment> segments);

// The fill of one tile's 16 x 16 pixels, pixel (x, y) at area[y·16 + x], in 0..1.
void fillPath(std::array<float, TileSize>& area, std::span<const PathSegment> segments,
              int32_t backdrop, bool evenOdd);

// Calls emit(x0, y0, x1, y1) with the parts of the line x0,y0 -> x1,y1 (direction kept)
// that matter to a width x height target grown by guard pixels: parts above or below it
// are dropped; parts left or right of it become vertical lines on its sides, which keep
// their winding (and the path's extent). Lines with a non-finite end are dropped. So huge
// coordinates never reach walk counts, tile indices or allocations.
template <class Emit>
void ClipLineToTarget(double x0, double y0, double x1, double y1, double width, double height,
                      double guard, Emit&& emit) {
  if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return;
  const double L = -guard, R = width + guard, T = -guard, B = height + guard;
  if (std::min(x0, x1) >= L && std::max(x0, x1) <= R && std::min(y0, y1) >= T &&
      std::max(y0, y1) <= B) {
    emit(static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1),
         static_cast<float>(y1));
    return;
  }
  if (std::max(y0, y1) < T || std::min(y0, y1) > B) return;
  if (y0 == y1) {
    // Horizontal: only its part over the target's columns can matter.
    const float ya = static_cast<float>(y0);
    const double a = std::clamp(x0, L, R), b = std::clamp(x1, L, R);
    if (a != b) emit(static_cast<float>(a), ya, static_cast<float>(b), ya);
    return;
  }
  // Intersections computed from the nearer end lose least to cancellation.
  const auto xAtY = [&](double y) {
    return std::abs(y - y0) <= std::abs(y - y1) ? x0 + (y - y0) * (x1 - x0) / (y1 - y0)
                                                : x1 + (y - y1) * (x1 - x0) / (y1 - y0);
  };
  const auto yAtX = [&](double x) {
    return std::abs(x - x0) <= std::abs(x - x1) ? y0 + (x - x0) * (y1 - y0) / (x1 - x0)
                                                : y1 + (x - x1) * (y1 - y0) / (x1 - x0);
  };
  double ax = x0, ay = y0, bx = x1, by = y1;
  if (ay < T || ay > B) {
    ay = ay < T ? T : B;
    ax = xAtY(ay);
  }
  if (by < T || by > B) {
    by = by < T ? T : B;
    bx = xAtY(by);
  }
  double px[4] = {ax}, py[4] = {ay};
  int n = 1;
  const double lo = std::min(ax, bx), hi = std::max(ax, bx);
  const double cuts[2] = {ax < bx ? L : R, ax < bx ? R : L};
  for (const double c : cuts) {
    if (c > lo && c < hi) {
      px[n] = c;
      py[n] = std::clamp(yAtX(c), std::min(ay, by), std::max(ay, by));
      ++n;
    }
  }
  px[n] = bx;
  py[n] = by;
  ++n;
  for (int i = 0; i + 1 < n; ++i) {
    const double mid = 0.5 * (px[i] + px[i + 1]);
    if (py[i] == py[i + 1]) continue;
    const double side = mid < L ? L : R;
    const bool outside = mid < L || mid > R;
    const double xa = outside ? side : std::clamp(px[i], L, R);
    const double xb = outside ? side : std::clamp(px[i + 1], L, R);
    emit(static_cast<float>(xa), static_cast<float>(py[i]), static_cast<float>(xb),
         static_cast<float>(py[i + 1]));
  }
}

}  // namespace kiv::internal::gpu::tilecompute
