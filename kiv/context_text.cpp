// Text through the drawing context: the accelerator's glyph-mask and MSDF routes first,
// then one of two CPU routes: the glyph drawer with the face at the device size, or the
// glyph outlines filled as a path. Every route places glyphs from one run
// (text::RunAtScale), so text measures and lands the same whichever draws it.
#include <any>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kiv/context.h"
#include "kiv/internal/clip/clip.h"
#include "kiv/text/draw.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"
#include "kiv/text/glyph_cache.h"
#include "kiv/text/outline.h"

namespace kiv {
namespace {

// Glyph masks are only sharp enough up to this device size.
constexpr double kMaxGlyphMaskSize = 48;
// The glyph drawer's coordinates are 16-bit: faces larger than this draw as outlines.
constexpr double kMaxDrawnFaceSize = 16384;

// An upright uniform scale, under which glyphs are drawn from a face at the device size.
bool uprightUniform(const Matrix& m) { return m.B == 0 && m.D == 0 && m.A == m.E && m.A > 0; }

// The run every route lays s out from under the total matrix m.
text::ScaledRun runFor(const text::Face& face, const Matrix& m) {
  if (!uprightUniform(m)) return {.held = nullptr, .face = &face, .Scale = 1};
  return text::RunAtScale(face, m.A);
}

// The platform's 16-bit premultiplied form of a straight 8-bit colour.
image::Color16 premultiply16(image::StraightColor8 c) {
  auto channel = [a = uint32_t{c.A}](uint8_t v) {
    return static_cast<uint16_t>(uint32_t{v} * 257 * a / 255);
  };
  return {channel(c.R), channel(c.G), channel(c.B), static_cast<uint16_t>(c.A * 257)};
}

}  // namespace

uint64_t computeTextFontID(const text::FontSource* source) { return text::FontID(source); }

void Context::DrawString(std::string_view s, double x, double y) {
  // A face of a size no route can draw is refused before routing, so that no route draws
  // what another would not.
  if (!face_ || !text::CheckFaceSize(face_->Size())) return;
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
  // Measured from the run that draws it, in user units.
  const text::ScaledRun run = runFor(*face_, totalMatrix());
  const double w = text::Measure(s, run.face).first * run.Scale;
  const text::Metrics m = face_->Metrics();
  DrawString(s, x - ax * w, y + m.Ascent - ay * (m.Ascent + m.Descent));
}

bool Context::shouldUseGlyphMask() const {
  if (!accelerator().glyphMask) return false;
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
  const acceleratorView& view = accelerator();
  const std::shared_ptr<GPUAccelerator> a = view.a;  // held while it draws
  GPUGlyphMaskAccelerator* glyphMask = view.glyphMask;
  if (!glyphMask) return false;
  const RGBA colour = FromColor(premultiply16(currentColor()));
  const auto offer = [&] {
    return glyphMask->DrawGlyphMaskText(gpuRenderTarget(), std::any(face_), s, x, y, colour,
                                        totalMatrix(), deviceScale_);
  };
  return offerGPUText(offer, s, x, y);
}

bool Context::tryGPUText(std::string_view s, double x, double y) {
  const acceleratorView& view = accelerator();
  const std::shared_ptr<GPUAccelerator> a = view.a;  // held while it draws
  GPUTextAccelerator* msdf = view.text;
  if (!msdf || !a->CanAccelerate(AcceleratedOp::Text)) return false;
  const RGBA colour = FromColor(premultiply16(currentColor()));
  const auto offer = [&] {
    return msdf->DrawText(gpuRenderTarget(), std::any(face_), s, x, y, colour, totalMatrix(),
                          deviceScale_);
  };
  return offerGPUText(offer, s, x, y);
}

void Context::drawStringCPU(std::string_view s, double x, double y) {
  const Matrix total = totalMatrix();
  const text::ScaledRun run = runFor(*face_, total);
  // The glyph drawer draws a run at its face's own size, so only where the run's face is
  // at the device size.
  const bool deviceSized = uprightUniform(total) && run.Scale * total.A == 1;
  if (!deviceSized || run.face->Size() > kMaxDrawnFaceSize) {
    drawStringAsOutlines(s, x, y);
    return;
  }
  const Point origin = total.TransformPoint({x, y});
  flushGPUAccelerator();
  if (!isClipActive()) {
    text::Draw(*pixmap_, s, run.face, premultiply16(currentColor()), origin.X, origin.Y);
    return;
  }
  // Clipped as any fill is: inside the clip's pixels, by its coverage at each centre.
  const std::optional<clip::Scissor> scissor =
      clip::ScissorRect(clipStack_->Bounds(), pixmap_->Width(), pixmap_->Height());
  if (!scissor) return;
  const int64_t sx = scissor->X, sy = scissor->Y, sw = scissor->W, sh = scissor->H;
  const text::DrawClip clip{
      .Bounds = {sx, sy, sx + sw, sy + sh},
      .Coverage = [stack = clipStack_.get()](double px, double py) {
        return stack->Coverage(px, py);
      },
      .CoverageRect = [stack = clipStack_.get()](int64_t x0, int64_t y0, int64_t w, int64_t h,
                                                 std::span<uint8_t> out) {
        return stack->CoverageRect(x0, y0, w, h, out);
      }};
  text::Draw(*pixmap_, s, run.face, premultiply16(currentColor()), origin.X, origin.Y, &clip);
}

void Context::drawStringAsOutlines(std::string_view s, double x, double y) {
  const std::shared_ptr<text::FontSource> source = face_->Source();
  if (!source) return;
  if (!outlineExtractor_) outlineExtractor_ = text::NewOutlineExtractor();
  if (!glyphCache_) glyphCache_ = &text::GlobalGlyphCache();

  const std::shared_ptr<text::ParsedFont> parsed = source->Parsed();
  const double fontSize = face_->Size();
  const uint64_t fontID = computeTextFontID(source.get());

  Path glyphs;
  bool open = false;
  // Placed by the run every route draws; outlines at the face's own size, unhinted, so
  // the matrix scales them exactly.
  const text::ScaledRun run = runFor(*face_, totalMatrix());
  run.face->Glyphs(s, [&](const text::Glyph& g) {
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
    const double ox = x + g.X * run.Scale;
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
