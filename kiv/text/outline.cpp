#include "kiv/text/outline.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <typeinfo>

#include "base/numeric.h"
#include "kiv/text/glyph_scan_converter.h"
#include "kiv/text/parser_morlen.h"

namespace kiv::text {

std::string_view ToString(OutlineOp op) {
  switch (op) {
    case OutlineOp::MoveTo: return "MoveTo";
    case OutlineOp::LineTo: return "LineTo";
    case OutlineOp::QuadTo: return "QuadTo";
    case OutlineOp::CubicTo: return "CubicTo";
  }
  return "Unknown";
}

std::string_view ToString(GlyphType t) {
  switch (t) {
    case GlyphType::Outline: return "Outline";
    case GlyphType::Bitmap: return "Bitmap";
    case GlyphType::COLR: return "COLR";
    case GlyphType::SVG: return "SVG";
  }
  return "Unknown";
}

namespace detail {

int pointCount(OutlineOp op) {
  switch (op) {
    case OutlineOp::MoveTo:
    case OutlineOp::LineTo: return 1;
    case OutlineOp::QuadTo: return 2;
    case OutlineOp::CubicTo: return 3;
  }
  return 0;
}

namespace {

Rect boundsOf(const std::vector<OutlineSegment>& segments) {
  double minX = 1e10, minY = 1e10, maxX = -1e10, maxY = -1e10;
  for (const OutlineSegment& s : segments) {
    for (int i = 0; i < pointCount(s.Op); i++) {
      const OutlinePoint& p = s.Points[static_cast<size_t>(i)];
      minX = std::min(minX, double{p.X});
      minY = std::min(minY, double{p.Y});
      maxX = std::max(maxX, double{p.X});
      maxY = std::max(maxY, double{p.Y});
    }
  }
  return {minX, minY, maxX, maxY};
}

constexpr float kSnapThreshold = 0.3f;

// Which y values snap to what: near-horizontal lines to the whole pixel nearest their
// middle, then anything within the threshold of the baseline to the baseline.
std::map<float, float> buildYSnapMap(const std::vector<OutlineSegment>& segments) {
  std::map<float, float> snap;
  for (size_t i = 0; i + 1 < segments.size(); i++) {
    const OutlineSegment& s = segments[i];
    const OutlineSegment& next = segments[i + 1];
    const int n = pointCount(s.Op);
    if (next.Op != OutlineOp::LineTo || n == 0) continue;
    const float y0 = s.Points[static_cast<size_t>(n - 1)].Y;
    const float y1 = next.Points[0].Y;
    if (std::isnan(y0) || std::isnan(y1) || !(std::fabs(y0 - y1) < kSnapThreshold)) continue;
    const float target = std::round((y0 + y1) * 0.5f);
    snap.insert_or_assign(y0, target);
    snap.insert_or_assign(y1, target);
  }
  for (const OutlineSegment& s : segments) {
    for (int i = 0; i < pointCount(s.Op); i++) {
      const float y = s.Points[static_cast<size_t>(i)].Y;
      if (std::fabs(y) < kSnapThreshold) snap.insert_or_assign(y, 0.0f);
    }
  }
  return snap;
}

void applyGridFit(std::vector<OutlineSegment>& segments, const std::map<float, float>& snap,
                  Hinting hinting) {
  const bool snapY = hinting == Hinting::Vertical || hinting == Hinting::Full;
  const bool snapX = hinting == Hinting::Full;
  for (OutlineSegment& s : segments) {
    const bool onCurveOnly = s.Op == OutlineOp::MoveTo || s.Op == OutlineOp::LineTo;
    for (int i = 0; i < pointCount(s.Op); i++) {
      OutlinePoint& p = s.Points[static_cast<size_t>(i)];
      if (snapY) {
        if (auto it = snap.find(p.Y); it != snap.end()) p.Y = it->second;
      }
      if (snapX && onCurveOnly) {
        const float r = std::round(p.X);
        if (std::fabs(p.X - r) < kSnapThreshold) p.X = r;
      }
    }
  }
}

// FreeType's outline walk, y flipped to point down, and the bounds of its points (as
// boundsOf gives them). Contours come out closed: FreeType ends each with a segment back
// to its start.
struct Decomposer {
  std::vector<OutlineSegment>* segments;
  float unit;  // pixels per outline unit
  float minX = 1e10f, minY = 1e10f, maxX = -1e10f, maxY = -1e10f;

  OutlinePoint pt(const FT_Vector* v) {
    const OutlinePoint p{static_cast<float>(v->x) * unit, -static_cast<float>(v->y) * unit};
    minX = std::min(minX, p.X);
    minY = std::min(minY, p.Y);
    maxX = std::max(maxX, p.X);
    maxY = std::max(maxY, p.Y);
    return p;
  }
  Rect Bounds() const { return {minX, minY, maxX, maxY}; }
  static int moveTo(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    d->segments->push_back({OutlineOp::MoveTo, {d->pt(to), {}, {}}});
    return 0;
  }
  static int lineTo(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    d->segments->push_back({OutlineOp::LineTo, {d->pt(to), {}, {}}});
    return 0;
  }
  static int conicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    const OutlinePoint c = d->pt(control);
    d->segments->push_back({OutlineOp::QuadTo, {c, d->pt(to), {}}});
    return 0;
  }
  static int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    const OutlinePoint a = d->pt(c1), b = d->pt(c2);
    d->segments->push_back({OutlineOp::CubicTo, {a, b, d->pt(to)}});
    return 0;
  }
};

base::Error loadError(GlyphID glyph, base::Error cause) {
  return base::Errorf("text: load glyph {}: {}", glyph, cause);
}

// The package's own parsed font behind font, or null. A type test, not a dynamic_cast:
// the class is final, and this runs once per glyph.
const morlenParsedFont* morlenOf(const ParsedFont& font) {
  if (typeid(font) != typeid(morlenParsedFont)) return nullptr;
  return static_cast<const morlenParsedFont*>(&font);
}

// Loads glyph unhinted into the face's slot as an outline and gives the pixels of one of
// its units at size. The reader scales the outline to 26.6 unless fontUnits is set and
// the face is scalable: then it comes in font units, which the caller scales while reading
// the points (the reader skips a pass over them, and the points are not rounded to 1/64
// pixel). Faces whose outlines only make sense hinted are always scaled by the reader.
// The font's lock is held.
base::Result<float> loadOutlineLocked(const morlenParsedFont& f, GlyphID glyph, double size,
                                      bool fontUnits) {
  // The size is checked and rounded to 26.6 either way.
  const int64_t ppem = base::SaturatingCast<int64_t>(size * 64);
  if (FT_Error err = f.setSizeLocked(ppem); err != 0) {
    return loadError(glyph, freetypeError(err));
  }
  const FT_Face face = f.faceLocked();
  const bool unscaled =
      fontUnits && f.scalable() && !FT_IS_TRICKY(face) && face->units_per_EM != 0;
  // The segments are read unhinted; the package grid-fits them itself.
  const FT_Int32 flags = unscaled ? FT_LOAD_NO_SCALE : loadFlags(Hinting::None, f.scalable());
  if (FT_Error err = f.loadGlyphLocked(glyph, flags); err != 0) {
    return loadError(glyph, freetypeError(err));
  }
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
    return loadError(glyph, base::NewError("not an outline glyph"));
  }
  if (!unscaled) return 1.0f / 64;
  return static_cast<float>(static_cast<double>(ppem) / 64 / face->units_per_EM);
}

}  // namespace

void gridFitOutline(GlyphOutline& outline, Hinting hinting) {
  applyGridFit(outline.Segments, buildYSnapMap(outline.Segments), hinting);
  outline.Bounds = boundsOf(outline.Segments);
}

}  // namespace detail

base::Status OutlineExtractor::ExtractOutlineInto(const ParsedFont& font, GlyphID glyph,
                                                  Hinting hinting, double size,
                                                  GlyphOutline& out) {
  out.Segments.clear();
  out.Bounds = {};
  out.Advance = 0;
  out.LSB = 0;
  out.GID = glyph;
  out.Type = GlyphType::Outline;
  const detail::morlenParsedFont* f = detail::morlenOf(font);
  if (f == nullptr) return ErrUnsupportedFontType;

  Rect bounds;
  {
    auto lock = f->Lock();
    // Scaled by the reader: the extracted outline is the reader's own, point for point.
    const base::Result<float> unit = detail::loadOutlineLocked(*f, glyph, size, false);
    if (!unit) return unit.error();
    FT_GlyphSlot slot = f->faceLocked()->glyph;
    static const FT_Outline_Funcs kFuncs = {
        .move_to = &detail::Decomposer::moveTo,
        .line_to = &detail::Decomposer::lineTo,
        .conic_to = &detail::Decomposer::conicTo,
        .cubic_to = &detail::Decomposer::cubicTo,
        .shift = 0,
        .delta = 0,
    };
    detail::Decomposer decomposer{&out.Segments, *unit};
    if (FT_Error err = FT_Outline_Decompose(&slot->outline, &kFuncs, &decomposer); err != 0) {
      out.Segments.clear();
      return detail::loadError(glyph, detail::freetypeError(err));
    }
    bounds = decomposer.Bounds();

    const Hinting advanceHinting =
        hinting == Hinting::Vertical || hinting == Hinting::Full ? hinting : Hinting::None;
    if (f->loadGlyphLocked(glyph, detail::loadFlags(advanceHinting, f->scalable())) == 0) {
      out.Advance =
          static_cast<float>(static_cast<double>(f->faceLocked()->glyph->advance.x) / 64);
    }
  }
  if (out.Segments.empty()) return base::Ok();

  out.Bounds = bounds;
  if (hinting != Hinting::None) detail::gridFitOutline(out, hinting);
  return base::Ok();
}

base::Status OutlineExtractor::ScanOutline(const ParsedFont& font, GlyphID glyph, double size,
                                          const PlaceOutline& place,
                                          detail::GlyphScanConverter& scan) {
  scan.Reset();
  const detail::morlenParsedFont* f = detail::morlenOf(font);
  if (f == nullptr) return ErrUnsupportedFontType;
  auto lock = f->Lock();
  const base::Result<float> unit = detail::loadOutlineLocked(*f, glyph, size, true);
  if (!unit) return unit.error();
  const FT_Outline& outline = f->faceLocked()->glyph->outline;
  base::Result<Rect> bounds = detail::GlyphScanConverter::ReaderOutlineBounds(outline, *unit);
  if (!bounds) return detail::loadError(glyph, bounds.error());
  if (outline.n_contours == 0) return base::Ok();
  const std::optional<OutlinePlacement> at = place(*bounds);
  if (!at) return base::Ok();
  base::Status added =
      scan.AddReaderOutline(outline, *bounds, at->XScale, at->XOffset, at->YOffset, *unit);
  if (!added) return detail::loadError(glyph, added.error());
  return base::Ok();
}

base::Result<GlyphOutline> OutlineExtractor::ExtractOutlineHinted(const ParsedFont& font,
                                                                  GlyphID glyph, Hinting hinting,
                                                                  double size) {
  GlyphOutline outline;
  if (base::Status s = ExtractOutlineInto(font, glyph, hinting, size, outline); !s) {
    return s.error();
  }
  return outline;
}

base::Result<GlyphOutline> OutlineExtractor::ExtractOutline(const ParsedFont& font, GlyphID glyph,
                                                            double size) {
  return ExtractOutlineHinted(font, glyph, Hinting::None, size);
}

std::unique_ptr<OutlineExtractor> NewOutlineExtractor() {
  return std::make_unique<OutlineExtractor>();
}

}  // namespace kiv::text
