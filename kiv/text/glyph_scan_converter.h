// The glyph masks' scan converter: exact-area, non-zero coverage of one small outline
// into a mask that it owns whole.
//
// The outline's curves are flattened straight from its points into a polyline, each
// curve cut into as many equal steps of its parameter as keep the polyline within
// 1/16 pixel of it (a count read off the control points). In the fill the lines, in
// 24.8 fixed point, are walked through the pixels they cross (the accumulated-cell
// walk of the 2D library, raster/cell_walk.h): each pixel's cell in a grid over the mask
// sums the signed height and area of the lines within it, in integers. One pass per row
// then sweeps the cells left to right: the height summed so far and the pixel's own area
// give its winding, and min(|winding|, 1) its coverage byte. Coverage is the exact area
// of the polyline wherever a pixel's winding keeps one sign and stays within 1; where
// edges cross inside a pixel the summed winding is folded, not each part's.
//
// The outline comes either as a GlyphOutline or straight from the font reader's glyph
// slot (AddReaderOutline), which skips building the segments in between.
//
//   detail::GlyphScanConverter scan;
//   scan.AddOutline(outline, 1, offsetX, offsetY);   // mask space
//   std::vector<uint8_t> mask(w * h);
//   if (!scan.IsEmpty()) scan.Fill(w, h, mask);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "kiv/text/outline.h"

// FreeType's glyph outline, read only by the converter's source.
struct FT_Outline_;

namespace kiv::text::detail {

class GlyphScanConverter {
 public:
  GlyphScanConverter();

  // Forgets the outline (keeping the storage, unless a very large outline grew it).
  void Reset();
  // Adds the outline's contours, each closed, mapped to mask space by
  // x → x·xScale + xOffset and y → y + yOffset (curves flattened to 1/16 pixel; a
  // segment with a point that is not finite dropped, the contour going on from where it
  // was).
  void AddOutline(const GlyphOutline& outline, float xScale, float xOffset, float yOffset);
  // Checks a glyph outline as the font reader holds it, which is untrusted font data:
  // counts, contour ends (each after the one before and within the points) and
  // coordinates (within ±2^40 units). Gives the bounds of its contours' points in
  // pixels, y down (MinX > MaxX when it has no contours), or an error that says what is
  // wrong. unit is the pixels of one outline unit: 1/64 for an outline the reader scaled
  // (26.6), pixels per em ÷ units per em for one in font units.
  static base::Result<Rect> ReaderOutlineBounds(const FT_Outline_& outline,
                                                float unit = 1.0f / 64);
  // Adds an outline that ReaderOutlineBounds accepted, with the bounds it gave, as
  // AddOutline adds the segments the reader's own decomposition gives of it (points
  // converted as OutlineExtractor converts them): a contour starting on a quadratic
  // control starts at its last point (or between the two when that is a control too),
  // two quadratic controls in a row have an on-curve point between them, and every
  // contour closes with a line back to its start unless a curve ends there. Point tags
  // are checked on the way (on the curve, quadratic control, or cubic controls in pairs,
  // never a contour's first point): a fault is an error that says what is wrong, and
  // leaves the converter as it was. unit is the one given to ReaderOutlineBounds.
  base::Status AddReaderOutline(const FT_Outline_& outline, const Rect& bounds, float xScale,
                                float xOffset, float yOffset, float unit = 1.0f / 64);
  // True when no line has height (nothing was added, or only flat lines).
  bool IsEmpty() const { return !(maxY > minY); }
  // Writes the non-zero coverage of the outline into mask, width × height bytes from the
  // top, row stride width, which must be all zero. Does nothing when mask is too small or
  // a side is over 2^22. The outline stays for another fill.
  void Fill(int64_t width, int64_t height, std::span<uint8_t> mask);
  // Reset, AddOutline and Fill into a new width × height mask; none when the outline has
  // no edges.
  std::optional<std::vector<uint8_t>> Mask(const GlyphOutline& outline, float xScale,
                                           float xOffset, float yOffset, int64_t width,
                                           int64_t height);

 private:
  template <bool trackBounds>
  class polylineBuilder;
  // Ends the contour being built, whose last point ends at points[used].
  void closeContour(size_t used);
  // Adds the lines of the polyline into the cells; inside: every point lies inside the
  // mask, which is narrower than 2^13, so no line needs cutting.
  template <bool inside, typename T>
  void walkLines(T* cells, int64_t width, int64_t height);
  // Sweeps the cells of rows [rowBegin, rowEnd) and columns [colBegin, colEnd) into mask,
  // leaving them zero.
  template <typename T>
  void sweep(T* cells, int64_t width, int64_t rowBegin, int64_t rowEnd, int64_t colBegin,
             int64_t colEnd, std::span<uint8_t> mask);

  // The polyline, mask space: x, y pairs in the first pointFloats floats (the vector
  // only grows); contourEnd[i] is one past contour i's last pair, and each contour
  // closes back to its first point.
  std::vector<float> points;
  size_t pointFloats = 0;
  std::vector<uint32_t> contourEnd;
  // Bounds of the segments' points, control points included, mask space (empty while
  // min > max).
  float minX, minY, maxX, maxY;

  // During a fill: one cell per pixel of the mask plus a column on the right and a row
  // below (where lines on the mask's right and bottom sides land), row stride
  // width + 1, each a pair of numbers side by side (one cache line takes both, and the
  // two never alias). cover, first: the signed height of the lines within the pixel
  // (1/256 pixel); area, second: twice their signed area left of the lines (1/65536
  // pixel). All zero between fills; kept for the next unless the mask was very large. 32
  // bits wide for outlines of a few lines (most glyphs), else 64, so that no number of
  // lines through one pixel can overflow them.
  std::vector<int32_t> cells32;
  std::vector<int64_t> cells64;
  int64_t stride = 0;
};

}  // namespace kiv::text::detail
