// Measuring and CPU drawing of text with a Face.
//
//   auto [width, height] = text::Measure("Hello", face.get());
//   text::Draw(pixmap, "Hello", face.get(), image::Color16::FromRGBA8(0, 0, 0, 255), 10, 30);
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kiv/internal/image/drawable.h"
#include "kiv/text/face.h"

namespace kiv::text {

// (width, height) of text: the face's Advance (the layout Draw draws, kerned and hinted)
// and its metrics' line height; (0, 0) for empty text or a null face. Tabs count as Draw
// expands them.
std::pair<double, double> Measure(std::string_view text, const Face* face);

// What a Draw may touch: pixels inside Bounds only, each one's coverage scaled by
// Coverage (0..255 at the pixel's centre) when that is set, as a clip does for a fill.
// CoverageRect, when set, is asked instead for a block's values at once: it writes the
// coverage at (x0 + i + 0.5, y0 + r + 0.5) to out[r·width + i] and returns true, or
// returns false without writing when all of them are 255.
//
//   text::DrawClip clip{.Bounds = {0, 0, 100, 40}};
//   text::Draw(pixmap, "Clipped", face.get(), colour, 10, 30, &clip);
struct DrawClip {
  image::Rectangle Bounds;
  std::function<uint8_t(double x, double y)> Coverage;
  std::function<bool(int64_t x0, int64_t y0, int64_t width, int64_t height,
                     std::span<uint8_t> out)>
      CoverageRect = {};
};

// Draws text with its baseline starting at (x, y) pixels, compositing colour (16-bit
// premultiplied) through each glyph's coverage over dst, inside clip when one is given.
// Tabs become tab-width spaces. Glyphs wholly outside dst and the clip are skipped before
// they are rasterized. Nothing is drawn for empty text, a null face or a face whose font
// cannot be drawn or whose size CheckFaceSize refuses.
void Draw(image::DrawableImage& dst, std::string_view text, const Face* face,
          image::Color16 colour, double x, double y, const DrawClip* clip = nullptr);

// A glyph's coverage as Draw composites it, for a drawer that places it elsewhere (the
// GPU's glyph masks): Width × Height bytes, rows from the top, whose first pixel lies
// (Left, Top) pixels from the pen's whole pixel.
struct GlyphCoverage {
  int64_t Left = 0, Top = 0, Width = 0, Height = 0;
  std::vector<uint8_t> Coverage;
};

// The coverage Draw gives glyph gid of face (a face of one source; a fallback chain's
// glyphs are rasterized from the face that maps them) with the pen at fraction (fx, fy)
// of a pixel, in 64ths (0..63), with the face's hinting: the same rasterization at every
// size, outlines and bitmap strikes alike. An empty coverage for a blank glyph; an error
// for a face of another kind, a closed or unloadable font, or a glyph too large to keep.
base::Result<GlyphCoverage> RasterizeGlyph(const Face& face, GlyphID gid, int64_t fx,
                                           int64_t fy);

namespace detail {
// How often Draw found a glyph's coverage kept (Hits) or had to rasterize it (Misses),
// process-wide since start; glyphs skipped as off-target count as neither. ThreadHits,
// part of Hits, were found in the drawing thread's own view, without the shared lock.
struct CoverageCacheStats {
  uint64_t Hits = 0, Misses = 0, ThreadHits = 0;
};
CoverageCacheStats coverageCacheStats();
}  // namespace detail

}  // namespace kiv::text
