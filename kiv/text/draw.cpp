// CPU text drawing: FreeType lays each glyph out and its anti-aliasing rasterizer
// produces coverage spans, which are composited over the destination with a uniform
// colour.
//
// Glyphs are rasterized in glyph-local coordinates (the pen position's fractional part
// only) and clipped to the destination before rasterizing, so neither a far-away pen
// nor a huge face can overflow FreeType's coordinates or allocate a huge bitmap.
#include "kiv/text/draw.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/numeric.h"
#include "base/text.h"
#include "kiv/text/font_source.h"
#include "kiv/text/parser_morlen.h"
#include "kiv/text/source_face.h"
#include "kiv/text/source_layout.h"

namespace kiv::text {
namespace {

using detail::clampDot;
using detail::kMaxDot;

// A run of equal coverage in destination pixels.
struct Span {
  int64_t y, x, len;
  uint8_t coverage;
};

// FreeType's rasterizer reports spans in 16-bit pixel coordinates; glyphs larger than
// that are not drawn (FreeType's own renderer refuses them too).
constexpr int64_t kMaxGlyphExtent = 0x7FFF;

// a − b clamped to the rasterizer's coordinate range.
int64_t relative(int64_t a, int64_t b) {
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) d = a < b ? -kMaxDot : kMaxDot;
  return std::clamp<int64_t>(d, -2 * kMaxGlyphExtent, 2 * kMaxGlyphExtent);
}

std::string expandTabs(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  const int64_t width = detail::globalTabWidth.load(std::memory_order_relaxed);
  std::string out;
  for (char c : text) {
    if (c == '\t') {
      out.append(static_cast<size_t>(std::max<int64_t>(width, 0)), ' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Porter-Duff over of a uniform premultiplied colour through a 16-bit mask value.
image::Color16 over(image::Color16 dst, image::Color16 src, uint32_t m) {
  constexpr uint32_t kMax = 0xFFFF;
  const uint32_t keep = kMax - uint32_t{src.A} * m / kMax;
  auto channel = [&](uint16_t s, uint16_t d) {
    uint32_t v = uint32_t{s} * m / kMax + uint32_t{d} * keep / kMax;
    return static_cast<uint16_t>(std::min(v, kMax));
  };
  return {channel(src.R, dst.R), channel(src.G, dst.G), channel(src.B, dst.B),
          channel(src.A, dst.A)};
}

// Where a run may draw: the destination's bounds narrowed by the clip's, and the clip's
// per-pixel coverage when it has one.
struct drawArea {
  image::Rectangle bounds;
  const std::function<uint8_t(double, double)>* coverage = nullptr;
};

void composite(image::DrawableImage& dst, const drawArea& area, const std::vector<Span>& spans,
               image::Color16 colour) {
  const image::Rectangle& bounds = area.bounds;
  for (const Span& s : spans) {
    if (s.y < bounds.MinY || s.y >= bounds.MaxY || s.coverage == 0) continue;
    const int64_t x0 = std::max(s.x, bounds.MinX);
    const int64_t x1 = std::min(s.x + s.len, bounds.MaxX);
    if (area.coverage == nullptr) {
      const uint32_t m = uint32_t{s.coverage} * 0x101;
      for (int64_t x = x0; x < x1; x++) dst.Set(x, s.y, over(dst.At(x, s.y), colour, m));
      continue;
    }
    const double cy = static_cast<double>(s.y) + 0.5;
    for (int64_t x = x0; x < x1; x++) {
      const uint32_t k = (*area.coverage)(static_cast<double>(x) + 0.5, cy);
      if (k == 0) continue;
      const uint32_t m = uint32_t{s.coverage} * k / 255 * 0x101;
      dst.Set(x, s.y, over(dst.At(x, s.y), colour, m));
    }
  }
}

struct SpanSink {
  std::vector<Span>* out;
  int64_t ix, iy;  // the pen's whole-pixel position in the destination
};

// FreeType rows grow upwards from the pen: row r is destination row iy − r − 1.
void collectSpans(int y, int count, const FT_Span* spans, void* user) {
  auto* sink = static_cast<SpanSink*>(user);
  for (int i = 0; i < count; i++) {
    sink->out->push_back(Span{sink->iy - y - 1, sink->ix + spans[i].x, spans[i].len,
                              spans[i].coverage});
  }
}

// Rasterizes the outline in the face's slot, moved by the pen's fractional position
// (fx, fy in 26.6, y-down), into spans clipped to bounds.
void rasterizeOutline(FT_GlyphSlot slot, int64_t ix, int64_t iy, FT_Pos fx, FT_Pos fy,
                      const image::Rectangle& bounds, std::vector<Span>& spans) {
  FT_Outline* outline = &slot->outline;
  FT_Outline_Translate(outline, fx, -fy);
  FT_BBox cbox;
  FT_Outline_Get_CBox(outline, &cbox);
  constexpr FT_Pos kLimit = kMaxGlyphExtent * 64;
  if (cbox.xMin < -kLimit || cbox.yMin < -kLimit || cbox.xMax > kLimit || cbox.yMax > kLimit ||
      cbox.xMax - cbox.xMin > kLimit || cbox.yMax - cbox.yMin > kLimit) {
    return;
  }
  // Move the glyph by whole pixels so its box starts at (0, 0): FreeType's coverage
  // arithmetic differs slightly for negative coordinates, and its own glyph renderer
  // also works from the box's corner.
  const FT_Pos sx = cbox.xMin >> 6, sy = cbox.yMin >> 6;
  FT_Outline_Translate(outline, -sx * 64, -sy * 64);
  const int64_t ox = ix + sx, oy = iy - sy;  // destination pixel of the new origin
  FT_BBox clip;
  clip.xMin = std::max<FT_Pos>(relative(bounds.MinX, ox), 0);
  clip.xMax = std::min<FT_Pos>(relative(bounds.MaxX, ox), ((cbox.xMax + 63) >> 6) - sx);
  clip.yMin = std::max<FT_Pos>(relative(oy, bounds.MaxY), 0);
  clip.yMax = std::min<FT_Pos>(relative(oy, bounds.MinY), ((cbox.yMax + 63) >> 6) - sy);
  if (clip.xMin >= clip.xMax || clip.yMin >= clip.yMax) return;

  SpanSink sink{&spans, ox, oy};
  FT_Raster_Params params{};
  params.source = outline;
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = collectSpans;
  params.user = &sink;
  params.clip_box = clip;
  FT_Outline_Render(slot->library, outline, &params);
}

// Copies a bitmap glyph (fonts without outlines) into spans at whole-pixel position.
void copyBitmap(FT_GlyphSlot slot, int64_t ix, int64_t iy, std::vector<Span>& spans) {
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_GRAY && bm.pixel_mode != FT_PIXEL_MODE_MONO) return;
  for (unsigned row = 0; row < bm.rows; row++) {
    const unsigned char* line = bm.buffer + static_cast<ptrdiff_t>(row) * bm.pitch;
    for (unsigned col = 0; col < bm.width; col++) {
      uint8_t cov = bm.pixel_mode == FT_PIXEL_MODE_GRAY
                        ? line[col]
                        : ((line[col / 8] >> (7 - col % 8)) & 1) * 255;
      if (cov == 0) continue;
      spans.push_back(
          Span{iy - slot->bitmap_top + row, ix + slot->bitmap_left + col, 1, cov});
    }
  }
}

void drawFace(image::DrawableImage& dst, const drawArea& area, std::string_view text,
              const Face& face, image::Color16 colour, double x, double y);

void drawSourceFace(image::DrawableImage& dst, const drawArea& area, std::string_view text,
                    const sourceFace& face, image::Color16 colour, double x, double y) {
  std::shared_ptr<ParsedFont> parsed = face.parsed();
  const detail::morlenParsedFont* font = detail::morlenFont(parsed);
  if (font == nullptr || !CheckFaceSize(face.Size())) return;
  const image::Rectangle& bounds = area.bounds;
  if (bounds.MinX >= bounds.MaxX || bounds.MinY >= bounds.MaxY) return;

  // The pen in 26.6 destination pixels, y-down.
  const int64_t dotX = clampDot(base::SaturatingCast<int64_t>(x * 64));
  const int64_t dotY = clampDot(base::SaturatingCast<int64_t>(y * 64));
  const int64_t iy = dotY >> 6;
  const FT_Pos fy = dotY & 63;
  const int64_t size26_6 = detail::layoutSize26_6(face);
  const FT_Int32 flags = detail::loadFlags(detail::layoutHinting(face), font->scalable());

  std::vector<Span> spans;
  (void)detail::layoutSourceFace(text, face, *font, dotX, [&](const detail::laidGlyph& g) {
    const int64_t ix = g.pen >> 6;
    // A glyph whose box lies wholly outside the area is neither loaded nor rasterized.
    if (!g.bounds.Empty()) {
      const double gx = static_cast<double>(g.pen) / 64, gy = static_cast<double>(dotY) / 64;
      if (gx + g.bounds.MaxX + 1 < static_cast<double>(bounds.MinX) ||
          gx + g.bounds.MinX - 1 > static_cast<double>(bounds.MaxX) ||
          gy + g.bounds.MaxY + 1 < static_cast<double>(bounds.MinY) ||
          gy + g.bounds.MinY - 1 > static_cast<double>(bounds.MaxY)) {
        return true;
      }
    } else if (g.rune == U' ' || g.rune == U'\t') {
      return true;
    }
    spans.clear();
    {
      auto lock = font->Lock();
      if (font->setSizeLocked(size26_6) != 0 || font->loadGlyphLocked(g.gid, flags) != 0) {
        return true;
      }
      const FT_GlyphSlot slot = font->faceLocked()->glyph;
      if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        font->invalidateSlotLocked();  // the outline is moved in place
        rasterizeOutline(slot, ix, iy, g.pen & 63, fy, bounds, spans);
      } else if (slot->format == FT_GLYPH_FORMAT_BITMAP) {
        copyBitmap(slot, ix, iy, spans);
      }
    }
    composite(dst, area, spans, colour);
    return true;
  });
}

// The advance of the first glyph face lays out for one character (0 when none).
double firstAdvance(const Face& face, std::string_view oneChar) {
  double advance = 0;
  face.Glyphs(oneChar, [&](const Glyph& g) {
    advance = g.Advance;
    return false;
  });
  return advance;
}

void drawMultiFace(image::DrawableImage& dst, const drawArea& area, std::string_view text,
                   const MultiFace& face, image::Color16 colour, double x, double y) {
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    std::string_view oneChar = text.substr(i, d.size);
    i += d.size;
    const Face& chosen = face.FaceFor(d.rune);
    double advance = firstAdvance(chosen, oneChar);
    drawFace(dst, area, oneChar, chosen, colour, x, y);
    x += advance;
  }
}

void drawFilteredFace(image::DrawableImage& dst, const drawArea& area, std::string_view text,
                      const FilteredFace& face, image::Color16 colour, double x, double y) {
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    std::string_view oneChar = text.substr(i, d.size);
    i += d.size;
    if (!face.Allows(d.rune)) continue;
    double advance = firstAdvance(face.Inner(), oneChar);
    drawFace(dst, area, oneChar, face.Inner(), colour, x, y);
    x += advance;
  }
}

void drawFace(image::DrawableImage& dst, const drawArea& area, std::string_view text,
              const Face& face, image::Color16 colour, double x, double y) {
  if (const auto* f = dynamic_cast<const sourceFace*>(&face)) {
    drawSourceFace(dst, area, text, *f, colour, x, y);
  } else if (const auto* f = dynamic_cast<const MultiFace*>(&face)) {
    drawMultiFace(dst, area, text, *f, colour, x, y);
  } else if (const auto* f = dynamic_cast<const FilteredFace*>(&face)) {
    drawFilteredFace(dst, area, text, *f, colour, x, y);
  }
}

}  // namespace

std::pair<double, double> Measure(std::string_view text, const Face* face) {
  if (text.empty() || face == nullptr) return {0, 0};
  // Tabs expanded as Draw expands them; a single-source face's Advance is the layout
  // that draws it, kerned and hinted, so that measured text ends where its drawing does.
  return {face->Advance(expandTabs(text)), face->Metrics().LineHeight()};
}

void Draw(image::DrawableImage& dst, std::string_view text, const Face* face,
          image::Color16 colour, double x, double y, const DrawClip* clip) {
  if (text.empty() || face == nullptr) return;
  drawArea area{dst.Bounds()};
  if (clip != nullptr) {
    area.bounds.MinX = std::max(area.bounds.MinX, clip->Bounds.MinX);
    area.bounds.MinY = std::max(area.bounds.MinY, clip->Bounds.MinY);
    area.bounds.MaxX = std::min(area.bounds.MaxX, clip->Bounds.MaxX);
    area.bounds.MaxY = std::min(area.bounds.MaxY, clip->Bounds.MaxY);
    if (clip->Coverage) area.coverage = &clip->Coverage;
  }
  drawFace(dst, area, expandTabs(text), *face, colour, x, y);
}

}  // namespace kiv::text
