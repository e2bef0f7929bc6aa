// Text through the drawing context: the accelerator's glyph-mask and MSDF routes first,
// then one of two CPU routes: the glyph drawer with the face at the device size, or the
// glyph outlines filled as a path, with the strikes of fonts that have only bitmaps
// resampled under the transform beside them. Every route places glyphs from one run
// (text::RunAtScale), so text measures and lands the same whichever draws it.
//
// Filling outlines costs far more than blending what they cover, and a chart draws the
// same rotated labels in the same places frame after frame: the runs of coverage such a
// fill blended are kept per context, keyed by every input its path and route follow
// from, and the same text drawn again is blended from them, byte for byte as its fill
// would blend it. Outlines are not cached as coverage per glyph: their float device
// coordinates round differently wherever a glyph lands, so no other placement is exact.
#include <algorithm>
#include <any>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/context.h"
#include "kiv/internal/clip/clip.h"
#include "kiv/software_renderer.h"
#include "kiv/text/draw.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"
#include "kiv/text/glyph_cache.h"
#include "kiv/text/outline.h"
#include "kiv/text/text.h"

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

namespace detail {

class outlineTextMemo {
 public:
  // Coverage runs kept before the memo starts over.
  static constexpr size_t kMaxBytes = kOutlineTextMemoBytes;

  // The key's bytes: the face's address (the entry holds the face, so the address names
  // it while the entry lives), the bit patterns of every number and then the text.
  static std::string KeyOf(const text::Face* face, std::string_view s, double x, double y,
                           const Matrix& user, const Matrix& total, int64_t width,
                           int64_t height, double minShapeSide) {
    const double numbers[] = {x,       y,       user.A,  user.B,  user.C,  user.D,
                              user.E,  user.F,  total.A, total.B, total.C, total.D,
                              total.E, total.F, minShapeSide};
    const int64_t sizes[] = {width, height,
                             text::detail::globalTabWidth.load(std::memory_order_relaxed)};
    std::string key(sizeof face + sizeof numbers + sizeof sizes, '\0');
    char* out = key.data();
    std::memcpy(out, &face, sizeof face);
    std::memcpy(out + sizeof face, numbers, sizeof numbers);
    std::memcpy(out + sizeof face + sizeof numbers, sizes, sizeof sizes);
    key.append(s);
    return key;
  }

  const std::vector<SoftwareRenderer::BlendedRun>* Find(const std::string& key) {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.runs;
  }
  void Served() { ++hits_; }

  void Put(std::string key, std::shared_ptr<text::Face> face,
           std::vector<SoftwareRenderer::BlendedRun> runs) {
    const size_t cost = runs.size() * sizeof(SoftwareRenderer::BlendedRun) + key.size() + 64;
    if (cost > kMaxBytes) return;
    if (bytes_ + cost > kMaxBytes) {
      entries_.clear();
      bytes_ = 0;
    }
    if (entries_.try_emplace(std::move(key), entry{std::move(face), std::move(runs)}).second) {
      bytes_ += cost;
    }
  }

  OutlineTextMemoStats Stats() const {
    return {.Entries = entries_.size(), .Bytes = bytes_, .Hits = hits_};
  }

 private:
  struct entry {
    std::shared_ptr<text::Face> face;  // keeps the address in the key its own
    std::vector<SoftwareRenderer::BlendedRun> runs;
  };
  std::unordered_map<std::string, entry> entries_;
  size_t bytes_ = 0;
  uint64_t hits_ = 0;
};

OutlineTextMemoStats outlineTextMemoStats(const outlineTextMemo* memo) {
  return memo == nullptr ? OutlineTextMemoStats{} : memo->Stats();
}

}  // namespace detail

uint64_t computeTextFontID(const text::FontSource* source) { return text::FontID(source); }

base::Status Context::CheckText() const {
  if (!face_) return base::Ok();
  // Every face the check passes is drawn under any transform: outlines as paths, strikes
  // from the nearest one, scaled or resampled. A device size the reader cannot take is
  // never asked for: the run then stays at the face's own size (text::RunAtScale).
  return text::CheckFace(*face_);
}

void Context::DrawString(std::string_view s, double x, double y) {
  // A face that cannot be drawn as asked (CheckText) is refused before routing, so that
  // no route draws what another would not.
  if (!face_ || !CheckText()) return;
  // An origin that is not finite once mapped (NaN or infinite, or under a matrix that is
  // not finite) has no place on the target.
  const Matrix total = totalMatrix();
  const Point origin = total.TransformPoint({x, y});
  for (const double v : {total.A, total.B, total.C, total.D, total.E, total.F, origin.X, origin.Y}) {
    if (!std::isfinite(v)) return;
  }
  // An accelerator that takes no text (nor one at all) is neither asked nor handed the clip.
  if (textMode_ != TextMode::Vector && idleScope()) {
    drawStringCPU(s, x, y);
    return;
  }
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
  // Masks are drawn at one device size, upright: a rotation, skew or an x scale other
  // than y's goes to the route that can follow it.
  if (matrix_.B != 0 || matrix_.D != 0 || matrix_.A != matrix_.E) return false;
  if (!face_) return false;
  return glyphMaskDeviceSize() <= kMaxGlyphMaskSize;
}

double Context::glyphMaskDeviceSize() const {
  double size = text::LargestSize(*face_) * deviceScale_;
  if (matrix_.E != 0) size *= std::abs(matrix_.E);
  return size;
}

bool Context::tryGPUGlyphMaskText(std::string_view s, double x, double y) {
  const acceleratorView& view = accelerator();
  const std::shared_ptr<GPUAccelerator> a = view.a;  // held while it draws
  GPUGlyphMaskAccelerator* glyphMask = view.glyphMask;
  if (!glyphMask) return false;
  // Masks carry coverage for one colour: colour strikes are left to the CPU, which draws
  // them in their own colours.
  if (text::HasColorBitmapFont(*face_)) return false;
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
  // Fields are made from outlines: a font of only bitmaps is left to the CPU, which draws
  // its strikes under any transform, rather than offered and refused run by run.
  if (text::HasBitmapOnlyFont(*face_)) return false;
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
  // at the device size: run.Scale is 1/A, whose product with A is 1 to within rounding.
  const bool deviceSized = uprightUniform(total) && std::abs(run.Scale * total.A - 1) < 1e-9;
  if (!deviceSized || run.face->Size() > kMaxDrawnFaceSize) {
    drawStringAsOutlines(s, x, y);
    return;
  }
  const Point origin = total.TransformPoint({x, y});
  flushGPUAccelerator();
  withCPUTextClip([&](const text::DrawClip* clip) {
    text::Draw(*pixmap_, s, run.face, premultiply16(currentColor()), origin.X, origin.Y, clip);
  });
}

void Context::withCPUTextClip(const std::function<void(const text::DrawClip*)>& draw) {
  if (!isClipActive()) {
    draw(nullptr);
    return;
  }
  if (base::Status st = materializeClip(); !st) {
    Logger()->Warn("clip rasterization failed, drawing no text under it", {{"err", st.error()}});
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
  draw(&clip);
}

void Context::drawStringAsOutlines(std::string_view s, double x, double y) {
  if (!outlineExtractor_) outlineExtractor_ = text::NewOutlineExtractor();
  if (!glyphCache_) glyphCache_ = &text::GlobalGlyphCache();

  const Matrix total = totalMatrix();
  // Glyphs whose device box misses the target (and the clip) are neither extracted nor
  // filled: a long rotated run costs what its visible part does.
  double targetMaxX = static_cast<double>(pixmap_->Width());
  double targetMaxY = static_cast<double>(pixmap_->Height());
  double targetMinX = 0, targetMinY = 0;
  if (isClipActive()) {
    if (const std::optional<clip::Scissor> sc =
            clip::ScissorRect(clipStack_->Bounds(), pixmap_->Width(), pixmap_->Height())) {
      targetMinX = static_cast<double>(sc->X), targetMinY = static_cast<double>(sc->Y);
      targetMaxX = static_cast<double>(sc->X + sc->W);
      targetMaxY = static_cast<double>(sc->Y + sc->H);
    } else {
      return;
    }
  }
  auto offTarget = [&](double ox, double oy, const text::Rect& b) {
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const Point p : {Point{ox + b.MinX, oy + b.MinY}, Point{ox + b.MaxX, oy + b.MinY},
                          Point{ox + b.MinX, oy + b.MaxY}, Point{ox + b.MaxX, oy + b.MaxY}}) {
      const Point d = total.TransformPoint(p);
      minX = std::min(minX, d.X), maxX = std::max(maxX, d.X);
      minY = std::min(minY, d.Y), maxY = std::max(maxY, d.Y);
    }
    // A pixel of room for anti-aliasing and the bounds' rounding.
    return maxX < targetMinX - 1 || maxY < targetMinY - 1 || minX > targetMaxX + 1 ||
           minY > targetMaxY + 1;
  };

  // The memo serves text whose fill the CPU's cell filler makes as one solid colour's
  // runs: no clip, no strikes to draw beside the outlines, and a route that stays on the
  // CPU (no accelerator, or an idle one, which leaves such paths to the CPU).
  auto* software = dynamic_cast<SoftwareRenderer*>(renderer_.get());
  std::string memoKey;
  if (software && !isClipActive() && !cpuOnly_ && rasterizerMode_ == RasterizerMode::Auto &&
      !text::HasBitmapOnlyFont(*face_)) {
    if (const std::optional<GPUWorkScope> idle = idleScope()) {
      if (!outlineMemo_) outlineMemo_ = std::make_shared<detail::outlineTextMemo>();
      memoKey = detail::outlineTextMemo::KeyOf(face_.get(), s, x, y, matrix_, total,
                                               pixmap_->Width(), pixmap_->Height(),
                                               idle->MinShapeSide);
      if (const auto* runs = outlineMemo_->Find(memoKey)) {
        flushGPUAccelerator();
        if (software->BlendRuns(*pixmap_, paint_, *runs)) {
          outlineMemo_->Served();
          return;
        }
      }
    }
  }

  Path glyphs;
  bool open = false;
  // Placed by the run every route draws; outlines unhinted at the user size of the face
  // that maps each glyph (a fallback face's own font and size), so the matrix scales them
  // exactly.
  const text::ScaledRun run = runFor(*face_, total);
  text::GlyphsWithSource(*run.face, s, [&](const text::Glyph& g, const text::Face& from) {
    const double ox = x + g.X * run.Scale;
    // The layout's bounds are hinted: grown by an eighth of an em and a unit, they hold
    // the unhinted outline.
    const double grow = from.Size() * run.Scale / 8 + 1;
    const text::Rect box{g.Bounds.MinX * run.Scale - grow, g.Bounds.MinY * run.Scale - grow,
                         g.Bounds.MaxX * run.Scale + grow, g.Bounds.MaxY * run.Scale + grow};
    if (!g.Bounds.Empty() && offTarget(ox, y, box)) return true;
    const std::shared_ptr<text::FontSource> source = from.Source();
    const std::shared_ptr<text::ParsedFont> parsed = source ? source->Parsed() : nullptr;
    // A font of only bitmaps has no outlines: its strikes are drawn below.
    if (!parsed || text::HasBitmapOnlyFont(from)) return true;
    const double fontSize = from.Size() * run.Scale;
    const text::OutlineCacheKey key = text::OutlineCacheKey::For(
        computeTextFontID(source.get()), g.GID, fontSize, text::Hinting::None);
    const text::GlyphCache::Outline outline =
        glyphCache_->GetOrCreate(key, [&]() -> text::GlyphCache::Outline {
          base::Result<text::GlyphOutline> o = outlineExtractor_->ExtractOutlineHinted(
              *parsed, g.GID, text::Hinting::None, fontSize);
          if (!o || o->Segments.empty()) return nullptr;
          return std::make_shared<const text::GlyphOutline>(std::move(*o));
        });
    if (!outline) return true;
    // Under the user matrix as the path keeps its points (as Transform would map them).
    auto at = [&](const text::OutlinePoint& p) {
      return matrix_.TransformPoint(Point{ox + p.X, y + p.Y});
    };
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
  if (!glyphs.isEmpty()) {
    // Fill the glyphs as the current path, like any other path, and leave the caller's
    // path and fill rule as they were.
    Path saved = std::exchange(path_, std::move(glyphs));
    const FillRule savedRule = std::exchange(paint_.FillRule, FillRule::NonZero);
    // Kept only when the fill went to the CPU renderer, as it will again under this key.
    std::vector<SoftwareRenderer::BlendedRun> runs;
    const bool record = !memoKey.empty() && !offerMayBeTaken(deviceSpacePath(), false);
    if (record) software->RecordRuns(&runs);
    (void)doFill();
    if (record) {
      if (software->Recorded()) {
        outlineMemo_->Put(std::move(memoKey), face_, std::move(runs));
      }
      software->RecordRuns(nullptr);
    }
    path_ = std::move(saved);
    paint_.FillRule = savedRule;
  }
  if (!text::HasBitmapOnlyFont(*run.face)) return;

  // Strikes resampled under the total matrix, placed by the same run: a run point p (run
  // pixels from the origin) lands at total(x + p·Scale, y + p·Scale).
  const double k = run.Scale;
  const text::Affine toDevice{.A = total.A * k,
                              .B = total.B * k,
                              .C = total.A * x + total.B * y + total.C,
                              .D = total.D * k,
                              .E = total.E * k,
                              .F = total.D * x + total.E * y + total.F};
  flushGPUAccelerator();  // the outlines' fill may wait on the accelerator
  withCPUTextClip([&](const text::DrawClip* clip) {
    text::DrawStrikes(*pixmap_, s, run.face, premultiply16(currentColor()), toDevice, clip);
  });
}

}  // namespace kiv
