/*
 * Measures text, turns it into positioned glyphs and resizes faces, for single-source faces,
 * ordered chains of fallback faces and faces limited to character ranges. The free functions find
 * the concrete type by dynamic_cast and recurse through wrappers until they reach a sourceFace,
 * which does the real layout from its parsed font. Wrappers pick a face for each character, lay
 * that character out alone and place the results along one running x. Layout reports glyphs
 * through a yield callback that returns false to stop. Sizes are checked before a font is measured
 * or laid out.
 */
#include "kiv/text/face.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/text.h"
#include "kiv/text/font_source.h"
#include "kiv/text/source_face.h"
#include "kiv/text/source_layout.h"

namespace kiv::text {
namespace {

// The UTF-8 length of r as encoded (U+FFFD, which stands for one invalid byte, counts 3).
int64_t runeLen(char32_t r) {
  // For example é (U+00E9) gives 2 and € (U+20AC) gives 3. Glyph::Index is a running sum of these,
  // so it can drift from the byte offset in Cluster: after one invalid byte the Index has grown by
  // 3.
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

// What a tab is built from: it is laid out as a space glyph whose advance is multiplied by the tab
// width.
struct SpaceGlyph {
  GlyphID gid;
  double advance;
};

SpaceGlyph spaceGIDAndAdvance(const ParsedFont& font, double size) {
  GlyphID gid = font.GlyphIndex(U' ');
  return {gid, font.GlyphAdvance(gid, size)};
}

// Calls fn(rune, text of that one character, byte offset) for each character of text.
template <class Fn>
void forEachChar(std::string_view text, Fn&& fn) {
  // The step is the decoded size, so the loop ends only because decoding consumes at least one
  // byte of a non-empty remainder.
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    if (!fn(d.rune, text.substr(i, d.size), i)) return;
    i += d.size;
  }
}

// The first glyph that face lays out for one character, if any, with the single-source
// face it comes from.
struct sourcedGlyph {
  Glyph glyph;
  // Borrowed: it points at a face owned by the one passed to firstGlyph, so it must not outlive
  // that face.
  const Face* source = nullptr;
};
// Recurses through GlyphsWithSource, so nested chains and filters resolve down to a sourceFace.
// The result is empty when the character yields no glyph, as with a control character or one that
// a filter rejects.
std::optional<sourcedGlyph> firstGlyph(const Face& face, std::string_view oneChar) {
  std::optional<sourcedGlyph> first;
  GlyphsWithSource(face, oneChar, [&](const Glyph& g, const Face& source) {
    first = sourcedGlyph{g, &source};
    return false;
  });
  return first;
}

// Advance and layout of a face that takes each character's glyph from another face:
// pick(rune) names that face, or null to skip the character.
template <class Pick>
double advanceVia(std::string_view text, Pick pick) {
  // Sums the same first-glyph advances that glyphsVia steps by, so the measured width matches
  // where the layout ends. Change the two together.
  double total = 0;
  forEachChar(text, [&](char32_t r, std::string_view oneChar, size_t) {
    if (const Face* face = pick(r)) {
      if (auto g = firstGlyph(*face, oneChar)) total += g->glyph.Advance;
    }
    return true;
  });
  return total;
}

// Each character is laid out on its own, so no kerning is applied between neighbours, even when
// both come from the same face.
template <class Pick>
void glyphsVia(std::string_view text, Pick pick, const SourceGlyphYield& yield) {
  double x = 0;
  int64_t index = 0;
  forEachChar(text, [&](char32_t r, std::string_view oneChar, size_t offset) {
    if (const Face* face = pick(r)) {
      if (std::optional<sourcedGlyph> g = firstGlyph(*face, oneChar)) {
        // The glyph was laid out alone and knows only its own one-character text, so position,
        // Index and Cluster are replaced with values for the whole text. With advances 5 and 7,
        // the first two glyphs sit at x 0 and 5.
        g->glyph.X = g->glyph.OriginX = x;
        g->glyph.Index = index;
        g->glyph.Cluster = static_cast<int64_t>(offset);
        if (!yield(g->glyph, *g->source)) return false;
        x += g->glyph.Advance;
      }
    }
    // Runs for skipped characters too: Index counts positions in the text, not glyphs yielded,
    // while x stays where it was.
    index += runeLen(r);
    return true;
  });
}

// face at factor times its size: a chain's faces each keep their own size relative to
// the others.
std::shared_ptr<Face> scaledFace(const Face& face, double factor, double size) {
  if (const auto* f = dynamic_cast<const sourceFace*>(&face)) {
    return std::make_shared<sourceFace>(f->Source(), size, f->config());
  }
  // A chain of sizes 12 and 18 asked for 24 has factor 2 and becomes 24 and 36. The same factor
  // goes down into nested chains. One face that can't be resized makes the whole result null.
  if (const auto* f = dynamic_cast<const MultiFace*>(&face)) {
    std::vector<std::shared_ptr<Face>> faces;
    for (const std::shared_ptr<Face>& inner : f->Faces()) {
      // The first face's size is the chain's, so it takes the requested size exactly.
      const double innerSize = faces.empty() ? size : inner->Size() * factor;
      std::shared_ptr<Face> resized = scaledFace(*inner, factor, innerSize);
      if (!resized) return nullptr;
      faces.push_back(std::move(resized));
    }
    base::Result<std::shared_ptr<MultiFace>> multi = NewMultiFace(std::move(faces));
    return multi ? *multi : nullptr;
  }
  if (const auto* f = dynamic_cast<const FilteredFace*>(&face)) {
    std::shared_ptr<Face> inner = scaledFace(f->Inner(), factor, size);
    if (!inner) return nullptr;
    base::Result<std::shared_ptr<FilteredFace>> filtered =
        NewFilteredFace(std::move(inner), f->Ranges());
    return filtered ? *filtered : nullptr;
  }
  // Other Face types can't be rebuilt at a new size, so callers must handle null.
  return nullptr;
}

}  // namespace

base::Status CheckFaceSize(double size) {
  // Both limits are inclusive, and NaN or infinity is refused.
  if (std::isfinite(size) && size >= kMinFaceSize && size <= kMaxFaceSize) return base::Ok();
  return base::Errorf("face size {}: {}", size, ErrFaceSize);
}

// Checks the size of each nested face as well, because a chain reports only its first face's size
// and a fallback may be out of range on its own.
base::Status CheckFace(const Face& face, bool drawsStrikes) {
  if (base::Status st = CheckFaceSize(face.Size()); !st) return st;
  if (const auto* f = dynamic_cast<const sourceFace*>(&face)) {
    std::shared_ptr<ParsedFont> parsed = f->parsed();
    const detail::morlenParsedFont* font = detail::morlenFont(parsed);
    // Outline fonts take sizes within the limits, and fonts of other parsers have no strikes to
    // ask about here.
    if (font == nullptr || font->scalable()) return base::Ok();
    if (!drawsStrikes) return ErrNoOutlines;
    // Whether the reader takes the size, asked of the reader itself: a font with strikes
    // takes every size from the nearest one.
    auto lock = font->Lock();
    // The lock must still be held for this call; it is released on return.
    if (font->setSizeLocked(detail::layoutSize26_6(*f)) == 0) return base::Ok();
    return base::Errorf("face size {}: {}", face.Size(), ErrNoStrike);
  }
  if (const auto* f = dynamic_cast<const MultiFace*>(&face)) {
    for (const std::shared_ptr<Face>& inner : f->Faces()) {
      if (base::Status st = CheckFace(*inner, drawsStrikes); !st) return st;
    }
    return base::Ok();
  }
  if (const auto* f = dynamic_cast<const FilteredFace*>(&face)) {
    return CheckFace(f->Inner(), drawsStrikes);
  }
  return base::Ok();
}

namespace {
// Whether pred holds for the font of any single-source face behind face.
template <class Pred>
bool anyFont(const Face& face, Pred pred) {
  // pred sees only fonts of the morlen parser. A missing font or one of another parser counts as
  // no match.
  if (const auto* f = dynamic_cast<const sourceFace*>(&face)) {
    std::shared_ptr<ParsedFont> parsed = f->parsed();
    const detail::morlenParsedFont* font = detail::morlenFont(parsed);
    return font != nullptr && pred(*font);
  }
  if (const auto* f = dynamic_cast<const MultiFace*>(&face)) {
    return std::any_of(f->Faces().begin(), f->Faces().end(),
                       [&](const std::shared_ptr<Face>& inner) { return anyFont(*inner, pred); });
  }
  if (const auto* f = dynamic_cast<const FilteredFace*>(&face)) return anyFont(f->Inner(), pred);
  return false;
}
}  // namespace

// True as soon as one face of a chain matches, even if the others have outlines.
bool HasBitmapOnlyFont(const Face& face) {
  return anyFont(face, [](const detail::morlenParsedFont& f) { return !f.scalable(); });
}

bool HasColorBitmapFont(const Face& face) {
  return anyFont(face, [](const detail::morlenParsedFont& f) { return f.colorBitmaps(); });
}

std::shared_ptr<Face> ResizedFace(const Face& face, double size) {
  // Divides by the current size, so that must not be zero; RunAtScale checks it first.
  return scaledFace(face, size / face.Size(), size);
}

// A single-source face gets the whole text in one call, which lets its layout kern. Chains and
// filters go character by character through glyphsVia. Other Face types yield nothing.
void GlyphsWithSource(const Face& face, std::string_view text, const SourceGlyphYield& yield) {
  if (const auto* f = dynamic_cast<const sourceFace*>(&face)) {
    f->Glyphs(text, [&](const Glyph& g) { return yield(g, *f); });
  } else if (const auto* f = dynamic_cast<const MultiFace*>(&face)) {
    glyphsVia(text, [&](char32_t r) { return &f->FaceFor(r); }, yield);
  } else if (const auto* f = dynamic_cast<const FilteredFace*>(&face)) {
    glyphsVia(text, [&](char32_t r) { return f->Allows(r) ? &f->Inner() : nullptr; }, yield);
  }
}

Hinting FaceHinting(const Face& face) {
  if (const auto* f = dynamic_cast<const sourceFace*>(&face)) return detail::layoutHinting(*f);
  // The first face speaks for the chain; front() relies on NewMultiFace having refused an empty
  // list.
  if (const auto* f = dynamic_cast<const MultiFace*>(&face)) return FaceHinting(*f->Faces().front());
  if (const auto* f = dynamic_cast<const FilteredFace*>(&face)) return FaceHinting(f->Inner());
  return Hinting::Full;
}

// Size() of a chain is its first face's, so a chain of 12 and 18 reports 12 there but 18 here.
double LargestSize(const Face& face) {
  if (const auto* f = dynamic_cast<const MultiFace*>(&face)) {
    double largest = 0;
    for (const auto& inner : f->Faces()) largest = std::max(largest, LargestSize(*inner));
    return largest;
  }
  if (const auto* f = dynamic_cast<const FilteredFace*>(&face)) return LargestSize(f->Inner());
  return face.Size();
}

ScaledRun RunAtScale(const Face& face, double scale) {
  // The fallback result for each early return: the caller's own face at scale 1. It is borrowed,
  // so the caller's face must outlive the run.
  ScaledRun run{.held = nullptr, .face = &face, .Scale = 1};
  // Written as !(scale > 0) so that NaN is refused along with zero and negatives.
  if (!(scale > 0) || scale == 1 || !std::isfinite(scale)) return run;
  const double size = face.Size() * scale;
  if (!CheckFaceSize(face.Size()) || !CheckFaceSize(size)) return run;
  std::shared_ptr<Face> resized = ResizedFace(face, size);
  // A chain's fallback faces scale with it: each must stay a size the reader takes.
  if (!resized || !CheckFace(*resized)) return run;
  run.held = std::move(resized);
  // held owns the resized face and face points into it, so the pointer is good only while held is
  // kept.
  run.face = run.held.get();
  // Brings results back to the original size: a 12 face at scale 2 is laid out at 24, and its
  // lengths are multiplied by 0.5.
  run.Scale = 1 / scale;
  return run;
}

std::vector<Glyph> Face::AppendGlyphs(std::vector<Glyph> glyphs, std::string_view text) const {
  Glyphs(text, [&](const Glyph& g) {
    glyphs.push_back(g);
    return true;
  });
  return glyphs;
}

// sourceFace

std::shared_ptr<FontSource> sourceFace::Source() const {
  return std::const_pointer_cast<FontSource>(source_);
}

bool sourceFace::HasGlyph(char32_t r) const {
  std::shared_ptr<ParsedFont> font = parsed();
  // Index 0 is the font's missing-glyph slot, so it counts as not having the character.
  // MultiFace::FaceFor relies on this to move on to the next face.
  return font && font->GlyphIndex(r) != 0;
}

Metrics sourceFace::Metrics() const {
  std::shared_ptr<ParsedFont> font = parsed();
  if (!font) return {};
  FontMetrics m = font->Metrics(size_);
  // Descent is made positive here, whichever sign the font's metrics use.
  return {.Ascent = m.Ascent,
          .Descent = std::abs(m.Descent),
          .LineGap = m.LineGap,
          .XHeight = m.XHeight,
          .CapHeight = m.CapHeight};
}

double sourceFace::Advance(std::string_view text) const {
  std::shared_ptr<ParsedFont> font = parsed();
  if (!font || !CheckFaceSize(size_)) return 0;
  if (const detail::morlenParsedFont* morlen = detail::morlenFont(font)) {
    const std::optional<int64_t> end =
        detail::layoutSourceFace(text, *this, *morlen, 0, [](const detail::laidGlyph&) {
          return true;
        });
    // Layout positions are in 1/64 units: an end of 640 is an advance of 10.
    return end ? static_cast<double>(*end) / 64 : 0;
  }
  // Read once per call, so a concurrent change can't give tabs in the same text different widths.
  const int64_t tabWidth = detail::globalTabWidth.load(std::memory_order_relaxed);
  double total = 0;
  forEachChar(text, [&](char32_t r, std::string_view, size_t) {
    if (r >= 32) {
      total += font->GlyphAdvance(font->GlyphIndex(r), size_);
    } else if (r == U'\t') {
      // A space of 5 with a tab width of 8 gives 40. Other characters below 32 add nothing; Glyphs
      // follows the same rules, and the two must agree.
      total += spaceGIDAndAdvance(*font, size_).advance * static_cast<double>(tabWidth);
    }
    return true;
  });
  return total;
}

void sourceFace::Glyphs(std::string_view text, const GlyphYield& yield) const {
  std::shared_ptr<ParsedFont> font = parsed();
  if (!font || !CheckFaceSize(size_)) return;
  if (const detail::morlenParsedFont* morlen = detail::morlenFont(font)) {
    (void)detail::layoutSourceFace(text, *this, *morlen, 0, [&](const detail::laidGlyph& l) {
      Glyph g;
      g.Rune = l.rune;
      g.GID = l.gid;
      // Pen and advance arrive in 1/64 units: 96 becomes 1.5.
      g.X = g.OriginX = static_cast<double>(l.pen) / 64;
      g.Advance = static_cast<double>(l.advance) / 64;
      g.Bounds = l.bounds;
      g.Index = l.index;
      g.Cluster = l.cluster;
      return yield(g);
    });
    return;
  }
  // Fonts of other parsers have no kerning to offer: advances summed.
  const int64_t tabWidth = detail::globalTabWidth.load(std::memory_order_relaxed);
  double x = 0;
  int64_t index = 0;
  forEachChar(text, [&](char32_t r, std::string_view, size_t offset) {
    Glyph g;
    if (r == U'\t') {
      SpaceGlyph space = spaceGIDAndAdvance(*font, size_);
      g.GID = space.gid;
      g.Advance = space.advance * static_cast<double>(tabWidth);
    } else if (r >= 32) {
      g.GID = font->GlyphIndex(r);
      g.Advance = font->GlyphAdvance(g.GID, size_);
      g.Bounds = font->GlyphBounds(g.GID, size_);
    } else {
      // Other control characters yield no glyph and take no width, but still move Index on.
      index += runeLen(r);
      return true;
    }
    g.Rune = r;
    g.X = g.OriginX = x;
    g.Index = index;
    g.Cluster = static_cast<int64_t>(offset);
    if (!yield(g)) return false;
    index += runeLen(r);
    x += g.Advance;
    return true;
  });
}

// MultiFace

MultiFace::MultiFace(std::vector<std::shared_ptr<Face>> faces)
    : faces_(std::move(faces)), direction_(faces_.front()->Direction()) {}

base::Result<std::shared_ptr<MultiFace>> NewMultiFace(std::vector<std::shared_ptr<Face>> faces) {
  // The constructor reads the first face's direction, so empty lists and null faces have to be
  // refused before it runs.
  if (faces.empty()) return base::NewError("text: a MultiFace needs at least one face");
  for (const auto& f : faces) {
    if (!f) return base::NewError("text: a MultiFace cannot hold a null face");
  }
  return std::shared_ptr<MultiFace>(new MultiFace(std::move(faces)));
}

const Face& MultiFace::FaceFor(char32_t r) const {
  for (const auto& f : faces_) {
    if (f->HasGlyph(r)) return *f;
  }
  // No face has the character, so the first one supplies its missing glyph. The reference is valid
  // as long as this MultiFace is.
  return *faces_.front();
}

bool MultiFace::HasGlyph(char32_t r) const {
  for (const auto& f : faces_) {
    if (f->HasGlyph(r)) return true;
  }
  return false;
}

// Line metrics come from the first face alone, so a taller fallback glyph doesn't change them.
Metrics MultiFace::Metrics() const { return faces_.front()->Metrics(); }
double MultiFace::Size() const { return faces_.front()->Size(); }
std::shared_ptr<FontSource> MultiFace::Source() const { return faces_.front()->Source(); }

double MultiFace::Advance(std::string_view text) const {
  return advanceVia(text, [&](char32_t r) { return &FaceFor(r); });
}

void MultiFace::Glyphs(std::string_view text, const GlyphYield& yield) const {
  GlyphsWithSource(*this, text, [&](const Glyph& g, const Face&) { return yield(g); });
}

// FilteredFace

FilteredFace::FilteredFace(std::shared_ptr<Face> face, std::vector<UnicodeRange> ranges)
    : face_(std::move(face)), ranges_(std::move(ranges)) {}

base::Result<std::shared_ptr<FilteredFace>> NewFilteredFace(std::shared_ptr<Face> face,
                                                            std::vector<UnicodeRange> ranges) {
  if (!face) return base::NewError("text: a FilteredFace needs a face");
  return std::shared_ptr<FilteredFace>(new FilteredFace(std::move(face), std::move(ranges)));
}

bool FilteredFace::Allows(char32_t r) const {
  // No ranges means no restriction, not that nothing is allowed.
  if (ranges_.empty()) return true;
  for (const UnicodeRange& range : ranges_) {
    if (range.Contains(r)) return true;
  }
  return false;
}

bool FilteredFace::HasGlyph(char32_t r) const { return Allows(r) && face_->HasGlyph(r); }

double FilteredFace::Advance(std::string_view text) const {
  // Rejected characters get no face and so no width, just as Glyphs leaves them out without a gap.
  return advanceVia(text, [&](char32_t r) { return Allows(r) ? face_.get() : nullptr; });
}

void FilteredFace::Glyphs(std::string_view text, const GlyphYield& yield) const {
  GlyphsWithSource(*this, text, [&](const Glyph& g, const Face&) { return yield(g); });
}

}  // namespace kiv::text
