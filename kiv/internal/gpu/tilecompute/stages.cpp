/*
 * Turns directed lines into per-tile segments and then pixel coverage, in three passes that share
 * one line walk. WalkLine reduces a line to a few numbers from which the tile of a step follows
 * directly. pathCountMain uses them to count segments and collect backdrops, and pathTilingMain
 * repeats the same walk from the recorded step numbers to cut out the pieces. Between those two
 * passes the caller must replace each tile's count with the complemented index of its first slot.
 * fillPath then needs a tile's pieces and its backdrop summed along the row.
 */
#include "kiv/internal/gpu/tilecompute/stages.h"

#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/numeric.h"

namespace kiv::internal::gpu::tilecompute {
namespace {

constexpr float kTileScale = 0.0625f;  // 1/16: pixels to tiles

// The three conversions saturate, so a value beyond int32_t becomes the nearest limit instead of
// undefined behaviour.
int32_t floorI(float v) { return base::SaturatingCast<int32_t>(std::floor(v)); }
int32_t ceilI(float v) { return base::SaturatingCast<int32_t>(std::ceil(v)); }
int32_t roundI(float v) { return base::SaturatingCast<int32_t>(std::round(v)); }

// Number of unit cells the interval touches, in either order of its ends: 0.3 to 2.1 gives 3 - 0 =
// 3. An interval lying on one integer would give 0 and is raised to 1, since the line still
// occupies a cell.
uint32_t span(float a, float b) {
  const float s = std::ceil(std::max(a, b)) - std::floor(std::min(a, b));
  return std::max(base::SaturatingCast<uint32_t>(s), 1u);
}

float sign(float v) { return v > 0 ? 1.0f : v < 0 ? -1.0f : 0.0f; }

}  // namespace

// Every step moves one tile, either sideways or down. z counts the sideways moves made so far, so
// the other i - z moves went down.
std::array<int32_t, 2> LineWalk::TileAt(uint32_t i) const {
  const int32_t z = floorI(a * static_cast<float>(i) + b);
  return {x0 + xSign * z, y0 + static_cast<int32_t>(i) - z};
}

// One tile to start in, plus one per column change and one per row change. A vertical line at x =
// 32 from y = 5 to 40 gives 1 - 1 + 3 = 3.
uint32_t WalkCount(const LineSoup& line) {
  const float x0 = line.P0[0] * kTileScale, y0 = line.P0[1] * kTileScale;
  const float x1 = line.P1[0] * kTileScale, y1 = line.P1[1] * kTileScale;
  return span(x0, x1) - 1 + span(y0, y1);
}

// Orders the ends top to bottom so the walk only goes down, and keeps the original direction in
// isDown. Example: (8, 8) to (40, 24) is (0.5, 0.5) to (2.5, 1.5) in tiles, so count = 4, a = 2/3
// and b = 0.5. z is then 0, 1, 1, 2, which visits tiles (0,0), (1,0), (1,1) and (2,1).
bool WalkLine(const LineSoup& line, LineWalk& w) {
  const vec2 p0{line.P0[0], line.P0[1]}, p1{line.P1[0], line.P1[1]};
  w.isDown = p1.y >= p0.y;
  w.xy0 = w.isDown ? p0 : p1;
  w.xy1 = w.isDown ? p1 : p0;
  w.s0 = {w.xy0.x * kTileScale, w.xy0.y * kTileScale};
  w.s1 = {w.xy1.x * kTileScale, w.xy1.y * kTileScale};
  w.countX = span(w.s0.x, w.s1.x) - 1;
  w.count = w.countX + span(w.s0.y, w.s1.y);
  const float dx = std::abs(w.s1.x - w.s0.x), dy = w.s1.y - w.s0.y;
  if (dx + dy == 0) return false;
  if (dy == 0 && std::floor(w.s0.y) == w.s0.y) return false;  // on a tile row boundary
  const float idxdy = 1 / (dx + dy);
  // The share of steps that go sideways: 0 for a vertical line, 1 for a horizontal one.
  w.a = dx * idxdy;
  w.isPositiveSlope = w.s1.x >= w.s0.x;
  w.xSign = w.isPositiveSlope ? 1 : -1;
  // Multiplying x by the sign mirrors leftward lines, so c measures how far the start is past a
  // column boundary in the direction of travel for both slopes.
  const float xs = static_cast<float>(w.xSign);
  const float xt0 = std::floor(xs * w.s0.x);
  const float c = xs * w.s0.x - xt0;
  w.y0 = floorI(w.s0.y);
  const float ytop = w.s0.y == w.s1.y ? std::ceil(w.s0.y) : static_cast<float>(w.y0) + 1;
  // The cap is the largest float below 1; it keeps floor(b) at 0, so step 0 stays in the starting
  // tile.
  w.b = std::min((dy * c + dx * (ytop - w.s0.y)) * idxdy, 0.99999994f);
  // Make the last step land on the last tile.
  const int64_t e =
      int64_t{floorI(w.a * static_cast<float>(w.count - 1) + w.b)} - int64_t{w.countX};
  // A positive e means that rounding gave the last step too many sideways moves, so a is lowered
  // slightly; a negative e raises it.
  if (e != 0) w.a -= 2e-7f * (e > 0 ? 1.0f : -1.0f);
  // Undoes the mirroring. A leftward line starting at 2.5 has xt0 = -3 and starts in column 2; one
  // starting exactly at 2 starts in column 1, the column it runs into.
  w.x0 = base::SaturatingCast<int32_t>(xs * xt0) - (w.isPositiveSlope ? 0 : 1);
  return true;
}

// Works out the range of steps [imin, imax) that can touch the box before walking, so steps
// outside it cost nothing. Counts and backdrops are added to what the tiles hold, so they must
// start at zero.
void pathCountMain(BumpAllocators& bump, std::span<const LineSoup> lines,
                   std::span<const Path> paths, std::span<Tile> tiles,
                   std::span<SegmentCount> segCounts) {
  for (uint32_t ix = 0; ix < bump.Lines && ix < lines.size(); ++ix) {
    const LineSoup& line = lines[ix];
    LineWalk w;
    if (!WalkLine(line, w) || line.PathIx >= paths.size()) continue;
    const Path& path = paths[line.PathIx];
    const int32_t x0b = static_cast<int32_t>(path.BBox[0]),
                  y0b = static_cast<int32_t>(path.BBox[1]);
    const int32_t x1b = static_cast<int32_t>(path.BBox[2]),
                  y1b = static_cast<int32_t>(path.BBox[3]);
    const int32_t stride = x1b - x0b;
    const float xmin = std::min(w.s0.x, w.s1.x), xmax = std::max(w.s0.x, w.s1.x);
    // Lines wholly above, below or right of the box are dropped: winding is only carried
    // rightwards, so they change nothing inside it.
    if (w.s0.y >= static_cast<float>(y1b) || w.s1.y < static_cast<float>(y0b) ||
        xmin >= static_cast<float>(x1b) || stride == 0) {
      continue;
    }
    const float a = w.a, b = w.b;
    const auto zAt = [&](int32_t i) { return floorI(a * static_cast<float>(i) + b); };
    // The first step at or below row yb.
    const auto rowStep = [&](int32_t yb) {
      // Solves the walk's row formula for the step, then corrects the estimate by at most one. For
      // a vertical line with y0 = 0, a = 0 and b = 0, row 1 gives f = 0, still in row 0, so f
      // becomes 1. It is called only for lines that cross yb and so have height, since a
      // horizontal line has 1 - a = 0.
      int32_t f = roundI((static_cast<float>(yb - w.y0) + b - a) / (1 - a)) - 1;
      if (w.y0 + f - zAt(f) < yb) ++f;
      return f;
    };
    int32_t imin = 0;
    if (w.s0.y < static_cast<float>(y0b)) imin = rowStep(y0b);
    int32_t imax = static_cast<int32_t>(w.count);
    if (w.s1.y > static_cast<float>(y1b)) imax = rowStep(y1b);
    const int32_t delta = w.isDown ? -1 : 1;
    int32_t ymin = 0, ymax = 0;
    if (xmax < static_cast<float>(x0b)) {
      // Wholly left of the box: only backdrops change.
      ymin = ceilI(w.s0.y);
      ymax = ceilI(w.s1.y);
      imax = imin;
    } else {
      // A leftward line is past column xb only once x is below it, one move later than reaching
      // it: from column 4 with xb = 2, z must be 3. The fudge adds that move.
      const float fudge = w.isPositiveSlope ? 0 : 1;
      const float xs = static_cast<float>(w.xSign);
      // The first step at or beyond column xb.
      const auto colStep = [&](int32_t xb) {
        int32_t f = roundI((xs * static_cast<float>(xb - w.x0) - b + fudge) / a);
        if ((w.x0 + w.xSign * zAt(f) < xb) == w.isPositiveSlope) ++f;
        return f;
      };
      if (xmin < static_cast<float>(x0b)) {
        const int32_t f = colStep(x0b);
        const int32_t ynext = w.y0 + f - zAt(f) + 1;
        if (w.isPositiveSlope) {
          // A rightward line enters the box at step f. The steps before it become backdrops, down
          // to and including the row of f, whose top edge was crossed left of the box. The
          // starting row counts only if the line starts exactly on its top edge.
          if (f > imin) {
            ymin = w.y0 + (static_cast<float>(w.y0) != w.s0.y ? 1 : 0);
            ymax = ynext;
            imin = f;
          }
        } else if (f < imax) {
          ymin = ynext;
          ymax = ceilI(w.s1.y);
          imax = f;
        }
      }
      // Steps right of the box are cut without any backdrop, as they affect no tile inside it.
      if (xmax > static_cast<float>(x1b)) {
        const int32_t f = colStep(x1b);
        if (w.isPositiveSlope) {
          imax = std::min(imax, f);
        } else {
          imin = std::max(imin, f);
        }
      }
    }
    imax = std::max(imin, imax);
    ymin = std::max(ymin, y0b);
    ymax = std::min(ymax, y1b);
    const auto tileIndex = [&](int32_t x, int32_t y) -> int64_t {
      if (x < x0b || x >= x1b || y < y0b || y >= y1b) return -1;
      const int64_t t = int64_t{path.Tiles} + int64_t{y - y0b} * stride + (x - x0b);
      return t < static_cast<int64_t>(tiles.size()) ? t : -1;
    };
    // The first column takes the winding of everything left of the box; the row sums carry it
    // across.
    for (int32_t y = ymin; y < ymax; ++y) {
      if (const int64_t t = tileIndex(x0b, y); t >= 0)
        tiles[static_cast<size_t>(t)].Backdrop += delta;
    }
    const int32_t n = imax - imin;
    if (n <= 0) continue;
    // The whole range is reserved at once, which keeps a line's records consecutive. SegCounts
    // also grows when segCounts is too short to store them.
    const uint32_t segBase = bump.SegCounts;
    bump.SegCounts += static_cast<uint32_t>(n);
    // The step before the range is evaluated too, so the first step knows whether it was entered
    // from above or from the side.
    int32_t lastZ = zAt(imin - 1);
    for (int32_t i = imin; i < imax; ++i) {
      const int32_t z = zAt(i);
      const int32_t x = w.x0 + w.xSign * z, y = w.y0 + i - z;
      // An unchanged z means that the last move went down, through this tile's top edge. Step 0
      // has no previous move and counts only if the line starts on the edge.
      const bool topEdge = i == 0 ? static_cast<float>(w.y0) == w.s0.y : lastZ == z;
      // The change goes to the next tile because the crossing lies right of this tile's own left
      // edge; within this tile the segment itself accounts for it.
      if (topEdge && x + 1 < x1b) {
        if (const int64_t t = tileIndex(std::max(x + 1, x0b), y); t >= 0) {
          tiles[static_cast<size_t>(t)].Backdrop += delta;
        }
      }
      const size_t rec = segBase + static_cast<size_t>(i - imin);
      const int64_t t = tileIndex(x, y);
      if (rec < segCounts.size()) {
        // A step that float rounding put outside the box gets a record that tiling skips.
        if (t < 0) {
          segCounts[rec] = {UINT32_MAX, 0};
        } else {
          // The count before the increment is the segment's index in its tile. The fourth segment,
          // made at step 5, is stored as 3 << 16 | 5.
          const uint32_t old = tiles[static_cast<size_t>(t)].SegmentCountOrIx++;
          segCounts[rec] = {ix, old << 16 | (static_cast<uint32_t>(i) & 0xffff)};
        }
      }
      lastZ = z;
    }
  }
}

void pathTilingMain(const BumpAllocators& bump, std::span<const SegmentCount> segCounts,
                    std::span<const LineSoup> lines, std::span<const Path> paths,
                    std::span<const Tile> tiles, std::span<PathSegment> segments) {
  // A line's records are consecutive: its walk is worked out once for all of them.
  LineWalk w;
  uint32_t walked = UINT32_MAX;
  bool walks = false;
  for (uint32_t j = 0; j < bump.SegCounts && j < segCounts.size(); ++j) {
    const SegmentCount& rec = segCounts[j];
    if (rec.LineIx >= lines.size()) continue;
    const LineSoup& line = lines[rec.LineIx];
    const uint32_t i = rec.Counts & 0xffff, k = rec.Counts >> 16;
    if (rec.LineIx != walked) {
      w = LineWalk{};
      walks = WalkLine(line, w);
      walked = rec.LineIx;
    }
    if (!walks || line.PathIx >= paths.size()) continue;
    const Path& path = paths[line.PathIx];
    const auto [x, y] = w.TileAt(i);
    const int32_t x0b = static_cast<int32_t>(path.BBox[0]),
                  y0b = static_cast<int32_t>(path.BBox[1]);
    const int32_t stride = static_cast<int32_t>(path.BBox[2]) - x0b;
    const int64_t ti = int64_t{path.Tiles} + int64_t{y - y0b} * stride + (x - x0b);
    if (ti < 0 || ti >= static_cast<int64_t>(tiles.size())) continue;
    // A tile still holding a plain count, such as 0 or 3, complements to a value with the top bit
    // set, so the sign test tells it from a slot index.
    const uint32_t s = ~tiles[static_cast<size_t>(ti)].SegmentCountOrIx;
    if (static_cast<int32_t>(s) < 0) continue;  // the tile got no slots

    const float tx0 = static_cast<float>(x) * TileWidth, ty0 = static_cast<float>(y) * TileHeight;
    const float tx1 = tx0 + TileWidth, ty1 = ty0 + TileHeight;
    const vec2 xy0 = w.xy0, xy1 = w.xy1;
    // The lower bound stays just off the left edge, so a crossing of the top or bottom edge is not
    // taken for one of the left edge below.
    const auto xAtY = [&](float yy) {
      return std::clamp(xy0.x + (xy1.x - xy0.x) * (yy - xy0.y) / (xy1.y - xy0.y), tx0 + 0.001f,
                        tx1);
    };
    const auto yAtX = [&](float xx) {
      return std::clamp(xy0.y + (xy1.y - xy0.y) * (xx - xy0.x) / (xy1.x - xy0.x), ty0 + 0.001f,
                        ty1);
    };
    const auto zAt = [&](uint32_t step) {
      return std::floor(w.a * static_cast<float>(step) + w.b);
    };
    const float z = zAt(i);
    // The piece starts as the whole line and is cut where the walk enters and leaves the tile.
    // Neighbouring steps compute their shared point from the same ends and the same edge, so the
    // pieces join up.
    vec2 p0 = xy0, p1 = xy1;
    if (i > 0) {
      if (z == zAt(i - 1)) {
        p0 = {xAtY(ty0), ty0};  // entered through the top edge
      } else {
        const float xClip = w.isPositiveSlope ? tx0 : tx1;
        p0 = {xClip, yAtX(xClip)};
      }
    }
    if (i < w.count - 1) {
      if (z == zAt(i + 1)) {
        p1 = {xAtY(ty1), ty1};  // leaves through the bottom edge
      } else {
        const float xClip = w.isPositiveSlope ? tx1 : tx0;
        p1 = {xClip, yAtX(xClip)};
      }
    }
    p0 = {p0.x - tx0, p0.y - ty0};
    p1 = {p1.x - tx0, p1.y - ty0};
    float yEdge = 1e9f;
    if (p0.x == 0 && p1.x == 0) {
      p0.x = 1e-6f;
      if (p0.y == 0) {
        p1 = {1e-6f, 16};  // the whole left edge
      } else {
        // The slot was already counted and must be filled; without height or a YEdge the piece
        // adds nothing in fillPath.
        p1 = {2e-6f, p0.y};  // zero height
      }
    } else if (p0.x == 0) {
      if (p0.y == 0) {
        p0.x = 1e-6f;
      } else {
        // Below this y the winding at the tile's left edge differs from the backdrop, which
        // fillPath corrects row by row.
        yEdge = p0.y;
      }
    } else if (p1.x == 0) {
      if (p1.y == 0) {
        p1.x = 1e-6f;
      } else {
        yEdge = p1.y;
      }
    }
    // No point lies exactly on a pixel column boundary.
    if (p0.x != 0 && std::floor(p0.x) == p0.x) p0.x -= 1e-6f;
    if (p1.x != 0 && std::floor(p1.x) == p1.x) p1.x -= 1e-6f;
    // The cuts were made from top to bottom; swapping restores the line's direction, which gives
    // the winding its sign.
    if (!w.isDown) std::swap(p0, p1);
    const size_t slot = size_t{s} + k;
    if (slot < segments.size()) segments[slot] = {{p0.x, p0.y}, {p1.x, p1.y}, yEdge};
  }
}

// Starts every pixel at the backdrop, adds each segment's signed area to the pixels on its right,
// and applies the fill rule last, so opposite segments can cancel first.
void fillPath(std::array<float, TileSize>& area, std::span<const PathSegment> segments,
              int32_t backdrop, bool evenOdd) {
  area.fill(static_cast<float>(backdrop));
  for (const PathSegment& seg : segments) {
    const float dx = seg.Point1[0] - seg.Point0[0], dy = seg.Point1[1] - seg.Point0[1];
    // Rows two beyond the segment's (where rounding can no longer give it height) and above
    // its left-edge crossing add exactly nothing: they are skipped, the rest computed as
    // the shader does.
    float top = std::min(seg.Point0[1], seg.Point1[1]) - 2, bottom = std::max(seg.Point0[1], seg.Point1[1]) + 2;
    if (seg.YEdge < 1e8f) {
      top = std::min(top, seg.YEdge - 2);
      bottom = TileHeight;
    }
    const auto firstRow = static_cast<uint32_t>(std::clamp(std::floor(top), 0.0f, static_cast<float>(TileHeight)));
    const auto endRow = static_cast<uint32_t>(std::clamp(std::ceil(bottom), 0.0f, static_cast<float>(TileHeight)));
    for (uint32_t py = firstRow; py < endRow; ++py) {
      // Both ends are clamped to this pixel row; d is the height covered in it, negative for
      // downward segments like the backdrop's delta.
      const float y = seg.Point0[1] - static_cast<float>(py);
      const float y0 = std::clamp(y, 0.0f, 1.0f), y1 = std::clamp(y + dy, 0.0f, 1.0f);
      const float d = y0 - y1;
      // The part of the row below the left-edge crossing, for the full tile width. With YEdge =
      // 4.25, row 3 gets 0, row 4 gets 0.75 and row 5 gets 1.
      const float e = sign(dx) * std::clamp(static_cast<float>(py) - seg.YEdge + 1, 0.0f, 1.0f);
      // Horizontal segments always end here, before the division by dy.
      if (d == 0) {
        if (e != 0) {
          for (uint32_t px = 0; px < TileWidth; ++px) area[py * TileWidth + px] += e;
        }
        continue;
      }
      const float r = 1 / dy;
      const float x0 = seg.Point0[0] + (y0 - y) * r * dx;
      const float x1 = seg.Point0[0] + (y1 - y) * r * dx;
#if defined(__SSE2__)
      // Four pixels at a time, operation for operation as below, so the results are the
      // same bits: min and max differ from std::min and std::max only in the sign of a
      // zero, which is squared away. Coordinates are finite here.
      const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
      const __m128 lo = _mm_set1_ps(std::min(x0, x1)), hi = _mm_set1_ps(std::max(x0, x1));
      const __m128 eps = _mm_set1_ps(1e-6f), half = _mm_set1_ps(0.5f);
      const __m128 ev = _mm_set1_ps(e), dv = _mm_set1_ps(d);
      __m128 fx = _mm_setr_ps(0, 1, 2, 3);
      for (uint32_t px = 0; px < TileWidth; px += 4) {
        // frac is the share of the pixel right of the segment, within the height d. For a vertical
        // piece at x = 3.25 it is 0 in pixel 2, 0.75 in pixel 3 and 1 in pixel 4. The small eps
        // keeps xmax - xmin above zero for such pieces.
        const __m128 xmin = _mm_sub_ps(_mm_min_ps(_mm_sub_ps(lo, fx), one), eps);
        const __m128 xmax = _mm_sub_ps(hi, fx);
        const __m128 bb = _mm_min_ps(xmax, one);
        const __m128 cc = _mm_max_ps(bb, zero);
        const __m128 dd = _mm_max_ps(xmin, zero);
        const __m128 num = _mm_sub_ps(
            _mm_add_ps(bb, _mm_mul_ps(half, _mm_sub_ps(_mm_mul_ps(dd, dd), _mm_mul_ps(cc, cc)))),
            xmin);
        const __m128 frac = _mm_div_ps(num, _mm_sub_ps(xmax, xmin));
        float* a = &area[py * TileWidth + px];
        _mm_storeu_ps(a, _mm_add_ps(_mm_loadu_ps(a), _mm_add_ps(ev, _mm_mul_ps(frac, dv))));
        fx = _mm_add_ps(fx, _mm_set1_ps(4));
      }
      continue;
#endif
      for (uint32_t px = 0; px < TileWidth; ++px) {
        const float fx = static_cast<float>(px);
        const float xmin = std::min(std::min(x0, x1) - fx, 1.0f) - 1e-6f;
        const float xmax = std::max(x0, x1) - fx;
        const float bb = std::min(xmax, 1.0f);
        const float cc = std::max(bb, 0.0f);
        const float dd = std::max(xmin, 0.0f);
        const float frac = (bb + 0.5f * (dd * dd - cc * cc) - xmin) / (xmax - xmin);
        area[py * TileWidth + px] += e + frac * d;
      }
    }
  }
  for (float& v : area) {
    // Even-odd takes the distance to the nearest even number: 3 gives |3 - 4| = 1, 2 gives 0 and
    // 1.25 gives 0.75. Non-zero caps the magnitude at 1.
    v = evenOdd ? std::abs(v - 2 * std::round(v * 0.5f)) : std::min(std::abs(v), 1.0f);
  }
}

}  // namespace kiv::internal::gpu::tilecompute
