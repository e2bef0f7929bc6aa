// The glyph masks' scan converter: the 2D library's analytic coverage filler (non-zero
// rule) specialised for one small mask that it owns whole. The edges come from the
// library's edge builder (four sub-rows per pixel, curves flattened to 0.1 pixel), and
// the coverage arithmetic is the filler's, so the bytes are the same.
//
// The general filler walks its target row by row through an active edge table and hands
// each row over as alpha runs. This one walks edge by edge: each edge adds its signed
// areas straight into per-pixel winding and carry planes covering the whole mask, then
// one pass folds every row into coverage bytes, skipping stretches without an edge. Per
// pixel the contributions still arrive in the general filler's order (edges sorted
// stably by their first sub-row, the order of its active table), so every float sum
// rounds as it does there. The parts of an edge that do not depend on the row (its top,
// slope and end points in pixels) are computed once per edge instead of once per row,
// and terms that are exactly zero on a whole row are left out; neither changes a bit.
//
//   detail::GlyphScanConverter scan;
//   scan.AddOutline(outline, 1, offsetX, offsetY);   // mask space
//   std::vector<uint8_t> mask(w * h);
//   if (!scan.IsEmpty()) scan.Fill(w, h, mask);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kiv/internal/raster/edge_builder.h"
#include "kiv/internal/raster/path_like.h"
#include "kiv/text/outline.h"

namespace kiv::text::detail {

class GlyphScanConverter {
 public:
  GlyphScanConverter();

  // Forgets the edges (keeping their storage).
  void Reset();
  // Adds the outline's contours, each closed, mapped to mask space by
  // x → x·xScale + xOffset and y → y + yOffset, through the 2D library's edge builder
  // (curves flattened to 0.1 pixel; a segment with a point that is not finite dropped).
  void AddOutline(const GlyphOutline& outline, float xScale, float xOffset, float yOffset);
  // True when no edge covers a sub-row (nothing was added, or only flat lines).
  bool IsEmpty() const { return builder.IsEmpty(); }
  // Writes the non-zero coverage of the edges into mask, width × height bytes from the
  // top, row stride width, which must be all zero; pixels without coverage are not
  // written. Does nothing when mask is too small. The edges stay for another fill.
  void Fill(int64_t width, int64_t height, std::span<uint8_t> mask);

 private:
  // Adds edge's signed areas in every row of [rowBegin, rowEnd).
  void addEdge(const raster::LineEdge& edge, int64_t rowBegin, int64_t rowEnd);
  // Adds the straight piece (x0, y0)-(x1, y1), y0 < y1, within one row.
  void addPiece(float* winding, float* carry, float y0, float y1, float x0,
                float x1, float sign);
  // Folds rows [rowBegin, rowEnd) into mask, leaving the planes zero.
  void fold(int64_t rowBegin, int64_t rowEnd, std::span<uint8_t> mask);

  // Line edges in sub-row units (four sub-rows per pixel) and the bounds of every line
  // end, mask space.
  raster::EdgeBuilder builder;
  std::vector<raster::PathVerb> pathVerbs;
  std::vector<float> pathPoints;   // x, y pairs in mask space
  std::vector<uint32_t> order;     // builder's line edges stably sorted by FirstY
  std::vector<uint32_t> rowStart;  // the counting sort's buckets

  // During a fill: the target's width and its planes, row-major. winding: signed area
  // of the edges within their pixels (width per row); carry: the delta of the running
  // sweep at each pixel (width + 1 per row, the last one unused). All zero between fills.
  int64_t width = 0;
  std::vector<float> winding, carry;
};

}  // namespace kiv::text::detail
