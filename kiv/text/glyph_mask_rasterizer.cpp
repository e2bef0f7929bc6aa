#include "kiv/text/glyph_mask_rasterizer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/numeric.h"

namespace kiv::text {

namespace {

// Masks are at most this many pixels in either direction, margin included, which bounds
// the work and memory of one glyph.
constexpr int64_t kMaxMaskSize = 512;

}  // namespace

std::string_view ToString(LCDLayout l) {
  switch (l) {
    case LCDLayoutNone:
      return "None";
    case LCDLayoutRGB:
      return "RGB";
    case LCDLayoutBGR:
      return "BGR";
  }
  return "Unknown";
}

LCDFilter DefaultLCDFilter() { return LCDFilter{{0.08f, 0.24f, 0.36f, 0.24f, 0.08f}}; }

void LCDFilter::Apply(std::span<uint8_t> dst, std::span<const uint8_t> src,
                      int64_t width) const {
  if (width < 0) return;
  const auto n = static_cast<uint64_t>(width) * 3;
  if (dst.size() < n || src.size() < n) return;
  const auto sub = static_cast<int64_t>(n);
  for (int64_t c = 0; c < sub; ++c) {
    float acc = 0;
    for (int64_t t = 0; t < 5; ++t) {
      const int64_t i = c + t - 2;
      if (i < 0 || i >= sub) continue;  // left out, not clamped
      acc += static_cast<float>(src[static_cast<size_t>(i)]) * Weights[static_cast<size_t>(t)];
    }
    dst[static_cast<size_t>(c)] =
        static_cast<uint8_t>(std::clamp<int64_t>(base::SaturatingCast<int64_t>(acc + 0.5f), 0, 255));
  }
}

namespace detail {

std::optional<glyphMaskBox> computeGlyphMaskBox(const Rect& bounds, double subpixelX,
                                                double subpixelY) {
  // 32-bit pixel edges keep the differences below exact in 64 bits, whatever the bounds.
  const int64_t pixMinX = base::SaturatingCast<int32_t>(std::floor(bounds.MinX + subpixelX));
  const int64_t pixMinY = base::SaturatingCast<int32_t>(std::floor(bounds.MinY + subpixelY));
  const int64_t pixMaxX = base::SaturatingCast<int32_t>(std::ceil(bounds.MaxX + subpixelX));
  const int64_t pixMaxY = base::SaturatingCast<int32_t>(std::ceil(bounds.MaxY + subpixelY));
  glyphMaskBox box;
  box.PixMinX = pixMinX;
  box.PixMinY = pixMinY;
  box.Width = pixMaxX - pixMinX + 2;
  box.Height = pixMaxY - pixMinY + 2;
  if (box.Width < 1 || box.Width > kMaxMaskSize || box.Height < 1 || box.Height > kMaxMaskSize) {
    return std::nullopt;
  }
  box.OffsetX = static_cast<float>(1 - pixMinX) + static_cast<float>(subpixelX);
  box.OffsetY = static_cast<float>(1 - pixMinY) + static_cast<float>(subpixelY);
  box.BearingX = static_cast<float>(pixMinX - 1) - static_cast<float>(subpixelX);
  box.BearingY = box.OffsetY;
  return box;
}

}  // namespace detail

GlyphMaskRasterizer::GlyphMaskRasterizer() : extractor(NewOutlineExtractor()) {}

GlyphMaskRasterizer::~GlyphMaskRasterizer() = default;

std::unique_ptr<GlyphMaskRasterizer> NewGlyphMaskRasterizer() {
  return std::make_unique<GlyphMaskRasterizer>();
}

base::Result<std::optional<GlyphMaskResult>> GlyphMaskRasterizer::RasterizeHinted(
    const ParsedFont& font, GlyphID gid, double size, double subpixelX, double subpixelY,
    Hinting hinting) {
  if (hinting == Hinting::None) {
    // Straight from the reader's outline into the converter.
    std::optional<detail::glyphMaskBox> box;
    if (base::Status s = scanUnfitted(font, gid, size, subpixelX, subpixelY, false, box); !s) {
      return s.error();
    }
    if (!box || scan.IsEmpty()) return std::nullopt;
    GlyphMaskResult mask{std::vector<uint8_t>(static_cast<size_t>(box->Width * box->Height)),
                         box->Width, box->Height, box->BearingX, box->BearingY};
    scan.Fill(box->Width, box->Height, mask.Mask);
    return mask;
  }
  if (base::Status s = fittedOutline(font, gid, size, subpixelX, subpixelY, hinting); !s) {
    return s.error();
  }
  // Fitted in the shifted frame (see fittedOutline), then rasterized as an outline at a
  // whole-pixel origin whose bearings take the shift back.
  std::optional<GlyphMaskResult> mask = rasterizeOutline(&current, 0, 0);
  if (mask) {
    mask->BearingX -= static_cast<float>(subpixelX);
    mask->BearingY += static_cast<float>(subpixelY);
  }
  return mask;
}

base::Status GlyphMaskRasterizer::fittedOutline(const ParsedFont& font, GlyphID gid, double size,
                                                double subpixelX, double subpixelY,
                                                Hinting hinting) {
  base::Status s = extractor->ExtractOutlineInto(font, gid, Hinting::None, size, current);
  if (!s || hinting == Hinting::None || current.Segments.empty()) return s;
  // Grid fitting snaps to whole pixels of the frame it is given. Fitted at the glyph
  // origin and shifted afterwards, the snapped edges would land a fraction of a pixel off
  // the target's grid, moved from where they belong and still blurred; fitted after the
  // shift, they land on the pixel boundaries the mask is drawn on.
  const auto dx = static_cast<float>(subpixelX), dy = static_cast<float>(subpixelY);
  for (OutlineSegment& seg : current.Segments) {
    for (int i = 0; i < detail::pointCount(seg.Op); ++i) {
      seg.Points[static_cast<size_t>(i)].X += dx;
      seg.Points[static_cast<size_t>(i)].Y += dy;
    }
  }
  detail::gridFitOutline(current, hinting);
  return s;
}

std::optional<GlyphMaskResult> GlyphMaskRasterizer::rasterizeOutline(const GlyphOutline* outline,
                                                                     double subpixelX,
                                                                     double subpixelY) {
  if (outline == nullptr || outline->Segments.empty()) return std::nullopt;
  const auto box = detail::computeGlyphMaskBox(outline->Bounds, subpixelX, subpixelY);
  if (!box) return std::nullopt;
  auto mask = scan.Mask(*outline, 1.0f, box->OffsetX, box->OffsetY, box->Width, box->Height);
  if (!mask) return std::nullopt;
  return GlyphMaskResult{std::move(*mask), box->Width, box->Height, box->BearingX,
                         box->BearingY};
}

base::Result<std::optional<LCDMaskResult>> GlyphMaskRasterizer::RasterizeLCD(
    const ParsedFont& font, GlyphID gid, double size, double subpixelX, double subpixelY,
    Hinting hinting, LCDFilter filter, LCDLayout layout) {
  if (hinting == Hinting::None) {
    std::optional<detail::glyphMaskBox> box;
    if (base::Status s = scanUnfitted(font, gid, size, subpixelX, subpixelY, true, box); !s) {
      return s.error();
    }
    if (!box || scan.IsEmpty()) return std::nullopt;
    std::vector<uint8_t> over(static_cast<size_t>(3 * box->Width * box->Height));
    scan.Fill(3 * box->Width, box->Height, over);
    return filterLCD(over, *box, filter, layout);
  }
  if (base::Status s = fittedOutline(font, gid, size, subpixelX, subpixelY, hinting); !s) {
    return s.error();
  }
  // Fitted in the shifted frame (see fittedOutline), then rasterized as an outline at a
  // whole-pixel origin whose bearings take the shift back.
  std::optional<LCDMaskResult> mask = rasterizeOutlineLCD(&current, 0, 0, filter, layout);
  if (mask) {
    mask->BearingX -= static_cast<float>(subpixelX);
    mask->BearingY += static_cast<float>(subpixelY);
  }
  return mask;
}

std::optional<LCDMaskResult> GlyphMaskRasterizer::rasterizeOutlineLCD(
    const GlyphOutline* outline, double subpixelX, double subpixelY, const LCDFilter& filter,
    LCDLayout layout) {
  if (outline == nullptr || outline->Segments.empty()) return std::nullopt;
  const auto box = detail::computeGlyphMaskBox(outline->Bounds, subpixelX, subpixelY);
  if (!box) return std::nullopt;
  auto over = scan.Mask(*outline, 3.0f, lcdOffsetX(*box, subpixelX), box->OffsetY,
                        3 * box->Width, box->Height);
  if (!over) return std::nullopt;
  return filterLCD(*over, *box, filter, layout);
}

float GlyphMaskRasterizer::lcdOffsetX(const detail::glyphMaskBox& box, double subpixelX) {
  // x′ = 3·(x + offsetX), formed as the oversampled offset plus the tripled point.
  return static_cast<float>(3 * subpixelX) + static_cast<float>(3 * (1 - box.PixMinX));
}

LCDMaskResult GlyphMaskRasterizer::filterLCD(std::span<const uint8_t> over,
                                             const detail::glyphMaskBox& box,
                                             const LCDFilter& filter, LCDLayout layout) {
  const int64_t stride = 3 * box.Width;
  std::vector<uint8_t> out(over.size(), 0);
  for (int64_t r = 0; r < box.Height; ++r) {
    const auto off = static_cast<size_t>(r * stride);
    const auto len = static_cast<size_t>(stride);
    filter.Apply(std::span(out).subspan(off, len), over.subspan(off, len), box.Width);
  }
  if (layout == LCDLayoutBGR) {
    for (size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
  }
  return LCDMaskResult{std::move(out), box.Width, box.Height, box.BearingX, box.BearingY};
}

base::Status GlyphMaskRasterizer::scanUnfitted(const ParsedFont& font, GlyphID gid, double size,
                                               double subpixelX, double subpixelY, bool lcd,
                                               std::optional<detail::glyphMaskBox>& box) {
  // The placement captures one pointer, which the callable holds without allocating:
  // this runs once per glyph.
  struct placeInputs {
    std::optional<detail::glyphMaskBox>& box;
    double subpixelX, subpixelY;
    bool lcd;
  } in{box, subpixelX, subpixelY, lcd};
  return extractor->ScanOutline(
      font, gid, size,
      [p = &in](const Rect& bounds) -> std::optional<OutlinePlacement> {
        p->box = detail::computeGlyphMaskBox(bounds, p->subpixelX, p->subpixelY);
        if (!p->box) return std::nullopt;
        if (p->lcd) return OutlinePlacement{3.0f, lcdOffsetX(*p->box, p->subpixelX), p->box->OffsetY};
        return OutlinePlacement{1.0f, p->box->OffsetX, p->box->OffsetY};
      },
      scan);
}

}  // namespace kiv::text
