// Measuring and CPU drawing of text with a Face.
//
//   auto [width, height] = text::Measure("Hello", face.get());
//   text::Draw(pixmap, "Hello", face.get(), image::Color16::FromRGBA8(0, 0, 0, 255), 10, 30);
#pragma once

#include <cstddef>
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
// they are rasterized. A font of only bitmaps draws its strike of the face's size as it
// is, or the nearest strike resampled by size / strike size; colour strikes draw in their
// own premultiplied colours, faded by colour's alpha. Nothing is drawn for empty text, a
// null face or a face that CheckFace refuses.
void Draw(image::DrawableImage& dst, std::string_view text, const Face* face,
          image::Color16 colour, double x, double y, const DrawClip* clip = nullptr);

// An affine map (x, y) → (A·x + B·y + C, D·x + E·y + F), laid out as the 2D library's
// Matrix.
struct Affine {
  double A = 1, B = 0, C = 0, D = 0, E = 1, F = 0;
};

// Draws the glyphs of text that come from fonts of only bitmaps, laid out by face from
// (0, 0) and mapped into dst's pixels by toDst, which may rotate, skew, flip or stretch:
// each glyph from the strike nearest to the size it is drawn at (the face's size times
// the square root of toDst's area scale), resampled under the map (bilinear, averaged
// over the texels a pixel spans when shrinking), composited as Draw does. Glyphs of
// fonts with outlines are left to the caller, which fills them as paths. Nothing for a
// map that is not finite or not invertible.
//
//   text::DrawStrikes(pixmap, "Tilted", face.get(), colour, {.A = c, .B = -s, .C = 40,
//                                                            .D = s, .E = c, .F = 60});
void DrawStrikes(image::DrawableImage& dst, std::string_view text, const Face* face,
                 image::Color16 colour, const Affine& toDst, const DrawClip* clip = nullptr);

// RasterizeGlyph's refusal of a colour bitmap glyph, which has no coverage to draw a
// uniform colour through.
inline const base::Error& ErrColorGlyph =
    base::Sentinel(base::NewError("text: a colour bitmap glyph has no coverage mask"));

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
// size, outlines and bitmap strikes alike (a strike at its own size ignores the fraction).
// An empty coverage for a blank glyph; an error for a face of another kind, a closed or
// unloadable font, a glyph too large to keep, or a colour glyph (ErrColorGlyph).
base::Result<GlyphCoverage> RasterizeGlyph(const Face& face, GlyphID gid, int64_t fx,
                                           int64_t fy);

namespace detail {
// A strike bitmap as the font reader loads it: Height rows of Width pixels, |Pitch| bytes
// apart (from the bottom up when Pitch is negative), each pixel's bits from a byte's high
// end; its top-left corner lies Left pixels right of and Top pixels above the glyph
// origin. BGRA pixels are premultiplied.
enum class StrikePixels { Mono, Gray2, Gray4, Gray8, BGRA };
struct StrikeBitmap {
  StrikePixels Pixels = StrikePixels::Gray8;
  int64_t Width = 0, Height = 0, Pitch = 0;
  std::span<const uint8_t> Bytes;
  int64_t Left = 0, Top = 0;
};
// Draws b mapped by m (strike pixels from the glyph origin, y down, to dst's pixels) as
// Draw and DrawStrikes draw a glyph's strike, for bitmap kinds that no installed font has.
void DrawStrikeBitmap(image::DrawableImage& dst, const StrikeBitmap& b, const Affine& m,
                      image::Color16 colour);

// How often Draw found a glyph's coverage kept (Hits) or had to rasterize it (Misses),
// process-wide since start; glyphs skipped as off-target count as neither. ThreadHits,
// part of Hits, were found in the drawing thread's own view, without the shared lock.
// ThreadHeldBytes is what the calling thread's view holds, at most kThreadViewBytes.
inline constexpr size_t kThreadViewBytes = size_t{16} << 20;
struct CoverageCacheStats {
  uint64_t Hits = 0, Misses = 0, ThreadHits = 0;
  size_t ThreadHeldBytes = 0;
};
CoverageCacheStats coverageCacheStats();
}  // namespace detail

}  // namespace kiv::text
