// The glyph-mask rasterizer: one glyph at one pixel size and subpixel offset becomes a
// small coverage bitmap on the CPU, grayscale (one byte per pixel) or LCD (three subpixel
// bytes per pixel, filtered by a five-tap LCDFilter).
//
// The glyph's outline, shifted by the subpixel offset and then grid-fitted (so that snapped
// edges fall on the target's pixel boundaries), is mapped into the mask's own pixel space
// with a one-pixel empty margin on every side and filled (non-zero) by the glyph scan
// converter: the exact area of the outline with its curves flattened to 1/16 pixel.
//
//   auto rast = NewGlyphMaskRasterizer();
//   auto mask = rast->RasterizeHinted(font, gid, 14, 0.25, 0, Hinting::None);
//   // top-left corner of the mask at (penX + mask->BearingX, penY - mask->BearingY)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv/text/glyph_scan_converter.h"
#include "kiv/text/outline.h"
#include "kiv/text/parser.h"
#include "kiv/text/text.h"

namespace kiv::text {

struct GlyphMaskResult {
  std::vector<uint8_t> Mask;  // Width·Height coverage bytes from the top, row stride Width
  int64_t Width = 0;
  int64_t Height = 0;
  float BearingX = 0;  // outline x of the mask's left edge
  float BearingY = 0;  // from the baseline origin up to the mask's top edge
};

struct LCDMaskResult {
  std::vector<uint8_t> Mask;  // 3·Width·Height bytes, row stride 3·Width
  int64_t Width = 0;          // logical pixels
  int64_t Height = 0;
  float BearingX = 0;
  float BearingY = 0;
};

// Five taps over the subpixel offsets -2..+2, applied along a row of subpixels.
struct LCDFilter {
  std::array<float, 5> Weights{};

  // Filters 3·width subpixels of src into dst; taps outside the row are left out. Writes
  // nothing when either span is shorter than 3·width.
  void Apply(std::span<uint8_t> dst, std::span<const uint8_t> src, int64_t width) const;
};

// 0.08, 0.24, 0.36, 0.24, 0.08.
LCDFilter DefaultLCDFilter();

enum class LCDLayout : int64_t { LCDLayoutNone = 0, LCDLayoutRGB = 1, LCDLayoutBGR = 2 };
inline constexpr LCDLayout LCDLayoutNone = LCDLayout::LCDLayoutNone;
inline constexpr LCDLayout LCDLayoutRGB = LCDLayout::LCDLayoutRGB;
inline constexpr LCDLayout LCDLayoutBGR = LCDLayout::LCDLayoutBGR;
// "None", "RGB", "BGR", or "Unknown" for any other value.
std::string_view ToString(LCDLayout l);

namespace detail {

// The mask rectangle of an outline with the given bounds and subpixel offset.
struct glyphMaskBox {
  int64_t PixMinX = 0, PixMinY = 0;
  int64_t Width = 0, Height = 0;  // the outline's pixel box plus a one-pixel margin per side
  float OffsetX = 0, OffsetY = 0;  // outline → mask space translation
  float BearingX = 0, BearingY = 0;
};
// None when the box is not 1..512 pixels in both directions.
std::optional<glyphMaskBox> computeGlyphMaskBox(const Rect& bounds, double subpixelX,
                                                double subpixelY);

}  // namespace detail

// Not safe for concurrent use: calls share the reusable outline, scan converter and
// extractor.
class GlyphMaskRasterizer {
 public:
  GlyphMaskRasterizer();
  ~GlyphMaskRasterizer();

  // The grayscale mask of gid at size pixels shifted by (subpixelX, subpixelY), or none
  // for a glyph without pixels (no outline, a blank glyph, a mask over 512 × 512). An
  // extractor error is returned unchanged.
  base::Result<std::optional<GlyphMaskResult>> RasterizeHinted(const ParsedFont& font,
                                                               GlyphID gid, double size,
                                                               double subpixelX,
                                                               double subpixelY,
                                                               Hinting hinting);
  // The LCD mask: coverage at three times the horizontal resolution, filtered, in RGB or
  // (for LCDLayoutBGR) BGR order.
  base::Result<std::optional<LCDMaskResult>> RasterizeLCD(const ParsedFont& font, GlyphID gid,
                                                          double size, double subpixelX,
                                                          double subpixelY, Hinting hinting,
                                                          LCDFilter filter, LCDLayout layout);

  // The steps after extraction, for an outline at hand (already grid-fitted, if at all).
  std::optional<GlyphMaskResult> rasterizeOutline(const GlyphOutline* outline, double subpixelX,
                                                  double subpixelY);
  std::optional<LCDMaskResult> rasterizeOutlineLCD(const GlyphOutline* outline,
                                                   double subpixelX, double subpixelY,
                                                   const LCDFilter& filter, LCDLayout layout);

 private:
  // Extracts gid into current, moved by the subpixel offset and grid-fitted there unless
  // hinting is None, so that its snapped edges fall on the mask's pixel boundaries; its
  // points and Bounds then include the offset.
  base::Status fittedOutline(const ParsedFont& font, GlyphID gid, double size,
                             double subpixelX, double subpixelY, Hinting hinting);

  // The unfitted outline of gid straight from the font reader into scan, placed in the
  // mask box (three times as wide for lcd) that box is set to; box stays none when the
  // glyph is blank or too large.
  base::Status scanUnfitted(const ParsedFont& font, GlyphID gid, double size, double subpixelX,
                            double subpixelY, bool lcd,
                            std::optional<detail::glyphMaskBox>& box);
  // The x offset of the oversampled LCD mask, and the filtered mask from its coverage.
  static float lcdOffsetX(const detail::glyphMaskBox& box, double subpixelX);
  static LCDMaskResult filterLCD(std::span<const uint8_t> over, const detail::glyphMaskBox& box,
                                 const LCDFilter& filter, LCDLayout layout);

  std::unique_ptr<OutlineExtractor> extractor;
  // Kept between glyphs so that their storage is reused.
  GlyphOutline current;  // the glyph being rasterized
  detail::GlyphScanConverter scan;
};

std::unique_ptr<GlyphMaskRasterizer> NewGlyphMaskRasterizer();

}  // namespace kiv::text
