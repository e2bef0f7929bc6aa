// Text through the drawing context: the accelerator's glyph-mask and MSDF routes first,
// then one of three CPU routes: the glyph drawer at the face's size, the glyph drawer
// with a face rebuilt at the device size, or the glyph outlines filled as a path.
#include <any>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kiv/context.h"
#include "kiv/text/draw.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"
#include "kiv/text/glyph_cache.h"
#include "kiv/text/outline.h"

namespace kiv {
namespace {

// Glyph masks are only sharp enough up to this device size.
constexpr double kMaxGlyphMaskSize = 48;
// Above this device size a rebuilt face costs more than drawing outlines.
constexpr double kMaxScaledFaceSize = 256;

// The platform's 16-bit premultiplied form of a straight 8-bit colour.
image::Color16 premultiply16(image::StraightColor8 c) {
  auto channel = [a = uint32_t{c.A}](uint8_t v) {
    return static_cast<uint16_t>(uint32_t{v} * 257 * a / 255);
  };
  return {channel(c.R), channel(c.G), channel(c.B), static_cast<uint16_t>(c.A * 257)};
}

}  // namespace

uint64_t computeTextFontID(const text::FontSource* source) {
  if (!source) return 0;
  const std::shared_ptr<text::ParsedFont> parsed = source->Parsed();
  const std::string identity =
      fmt::format("{}:{}", source->Name(), parsed ? parsed->NumGlyphs() : 0);
  uint64_t h = 14695981039346656037ull;  // FNV-1a offset basis
  for (const char c : identity) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;  // FNV prime
  }
  return h;
}

void Context::DrawString(std::string_view s, double x, double y) {
  if (!face_) return;
  RestoreAction restore = setGPUClipRect();
  TextMode mode = textMode_;
  if (mode == TextMode::Auto && shouldUseGlyphMask()) mode = TextMode::GlyphMask;
  switch (mode) {
    case TextMode::Vector:
      drawStringAsOutlines(s, x, y);
      break;
    case TextMode::Bitmap:
      flushGPUAccelerator();
      drawStringCPU(s, x, y);
      break;
    case TextMode::GlyphMask:
      if (!tryGPUGlyphMaskText(s, x, y) && !tryGPUText(s, x, y)) drawStringCPU(s, x, y);
      break;
    default:
      if (!tryGPUText(s, x, y)) drawStringCPU(s, x, y);
      break;
  }
  restore();
}

void Context::DrawStringAnchored(std::string_view s, double x, double y, double ax,
                                 double ay) {
  if (!face_) return;
  const double w = text::Measure(s, face_.get()).first;
  const text::Metrics m = face_->Metrics();
  DrawString(s, x - ax * w, y + m.Ascent - ay * (m.Ascent + m.Descent));
}

bool Context::shouldUseGlyphMask() const {
  std::shared_ptr<GPUAccelerator> a = Accelerator();
  if (!dynamic_cast<GPUGlyphMaskAccelerator*>(a.get())) return false;
  if (matrix_.B != 0 || matrix_.D != 0) return false;
  if (!face_) return false;
  return glyphMaskDeviceSize() <= kMaxGlyphMaskSize;
}

double Context::glyphMaskDeviceSize() const {
  double size = face_->Size() * deviceScale_;
  if (matrix_.E != 0) size *= std::abs(matrix_.E);
  return size;
}

bool Context::tryGPUGlyphMaskText(std::string_view s, double x, double y) {
  std::shared_ptr<GPUAccelerator> a = Accelerator();
  auto* glyphMask = dynamic_cast<GPUGlyphMaskAccelerator*>(a.get());
  if (!glyphMask) return false;
  const RGBA colour = FromColor(premultiply16(currentColor()));
  const auto offer = [&] {
    return glyphMask->DrawGlyphMaskText(gpuRenderTarget(), std::any(face_), s, x, y, colour,
                                        totalMatrix(), deviceScale_);
  };
  return offerGPUText(offer, s, x, y);
}

bool Context::tryGPUText(std::string_view s, double x, double y) {
  std::shared_ptr<GPUAccelerator> a = Accelerator();
  auto* msdf = dynamic_cast<GPUTextAccelerator*>(a.get());
  if (!msdf || !a->CanAccelerate(AcceleratedOp::Text)) return false;
  const RGBA colour = FromColor(premultiply16(currentColor()));
  const auto offer = [&] {
    return msdf->DrawText(gpuRenderTarget(), std::any(face_), s, x, y, colour, totalMatrix(),
                          deviceScale_);
  };
  return offerGPUText(offer, s, x, y);
}

void Context::drawStringCPU(std::string_view s, double x, double y) {
  // A face draws at its own pixel size, so a bitmap is right only when the device scale
  // is 1; otherwise the face must be rescaled like any other uniform scale.
  if (matrix_.IsTranslationOnly() && deviceScale_ == 1) {
    drawStringBitmap(s, x, y);
    return;
  }
  const Matrix& m = matrix_;
  if (m.B == 0 && m.D == 0 && m.A == m.E && m.A > 0) {
    const double deviceSize = face_->Size() * m.A;
    if (deviceSize > 0 && deviceSize <= kMaxScaledFaceSize) {
      drawStringScaled(s, x, y, deviceSize);
      return;
    }
  }
  drawStringAsOutlines(s, x, y);
}

void Context::drawStringBitmap(std::string_view s, double x, double y) {
  const Point origin = totalMatrix().TransformPoint({x, y});
  flushGPUAccelerator();
  text::Draw(*pixmap_, s, face_.get(), premultiply16(currentColor()), origin.X, origin.Y);
}

void Context::drawStringScaled(std::string_view s, double x, double y, double deviceSize) {
  const std::shared_ptr<text::FontSource> source = face_->Source();
  if (!source) {
    drawStringBitmap(s, x, y);
    return;
  }
  const std::shared_ptr<text::Face> scaled = source->Face(deviceSize * deviceScale_);
  const Point origin = totalMatrix().TransformPoint({x, y});
  flushGPUAccelerator();
  text::Draw(*pixmap_, s, scaled.get(), premultiply16(currentColor()), origin.X, origin.Y);
}

void Context::drawStringAsOutlines(std::string_view s, double x, double y) {
  const std::shared_ptr<text::FontSource> source = face_->Source();
  if (!source) {
    drawStringBitmap(s, x, y);
    return;
  }
  if (!outlineExtractor_) outlineExtractor_ = text::NewOutlineExtractor();
  if (!glyphCache_) glyphCache_ = &text::GlobalGlyphCache();

  const std::shared_ptr<text::ParsedFont> parsed = source->Parsed();
  const double fontSize = face_->Size();
  const uint64_t fontID = computeTextFontID(source.get());

  Path glyphs;
  bool open = false;
  face_->Glyphs(s, [&](const text::Glyph& g) {
    const text::OutlineCacheKey key =
        text::OutlineCacheKey::For(fontID, g.GID, fontSize, text::Hinting::None);
    const text::GlyphCache::Outline outline =
        glyphCache_->GetOrCreate(key, [&]() -> text::GlyphCache::Outline {
          if (!parsed) return nullptr;
          base::Result<text::GlyphOutline> o = outlineExtractor_->ExtractOutlineHinted(
              *parsed, g.GID, text::Hinting::None, fontSize);
          if (!o || o->Segments.empty()) return nullptr;
          return std::make_shared<const text::GlyphOutline>(std::move(*o));
        });
    if (!outline) return true;
    const double ox = x + g.X;
    auto at = [&](const text::OutlinePoint& p) { return Point{ox + p.X, y + p.Y}; };
    for (const text::OutlineSegment& seg : outline->Segments) {
      switch (seg.Op) {
        case text::OutlineOp::MoveTo: {
          if (open) glyphs.Close();
          const Point p = at(seg.Points[0]);
          glyphs.MoveTo(p.X, p.Y);
          open = true;
          break;
        }
        case text::OutlineOp::LineTo: {
          const Point p = at(seg.Points[0]);
          glyphs.LineTo(p.X, p.Y);
          break;
        }
        case text::OutlineOp::QuadTo: {
          const Point c = at(seg.Points[0]), p = at(seg.Points[1]);
          glyphs.QuadraticTo(c.X, c.Y, p.X, p.Y);
          break;
        }
        case text::OutlineOp::CubicTo: {
          const Point c1 = at(seg.Points[0]), c2 = at(seg.Points[1]), p = at(seg.Points[2]);
          glyphs.CubicTo(c1.X, c1.Y, c2.X, c2.Y, p.X, p.Y);
          break;
        }
      }
    }
    return true;
  });
  if (open) glyphs.Close();
  if (glyphs.isEmpty()) return;

  // Fill the glyphs as the current path, like any other path, and leave the caller's
  // path and fill rule as they were.
  Path saved = std::exchange(path_, glyphs.Transform(matrix_));
  const FillRule savedRule = std::exchange(paint_.FillRule, FillRule::NonZero);
  (void)doFill();
  path_ = std::move(saved);
  paint_.FillRule = savedRule;
}

}  // namespace kiv
