// Faces: a font at a size, through which text is measured, laid out and drawn.
//
// Three kinds exist and no others can: the single-source face that FontSource::Face
// makes, MultiFace (a fallback chain) and FilteredFace (a face limited to character
// ranges). Faces are held by std::shared_ptr and may be used from several threads.
//
//   auto face = source->Face(14);
//   double width = face->Advance("Hello");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv/text/text.h"

namespace kiv::text {

class FontSource;
class Face;

// The smallest and largest face sizes in pixels: the font reader draws and measures every
// size below a pixel as a pixel, and its sizes are 16-bit. Text smaller than a pixel on
// the target comes from a face of at least a pixel under a transform that shrinks it.
inline constexpr double kMinFaceSize = 1;
inline constexpr double kMaxFaceSize = 65535;

inline const base::Error& ErrFaceSize =
    base::Sentinel(base::NewError("text: a face size must be finite, at least 1 and at most 65535 pixels"));

// Whether size is one a face can measure and draw at; ErrFaceSize (wrapped, with the
// size) when not. Every route refuses a face of any other size the same way: it measures
// 0 and draws nothing.
//
//   if (auto st = text::CheckFaceSize(size); !st) return st.error();
base::Status CheckFaceSize(double size);

// A font that has only bitmaps is drawn from its strikes: at a size without a strike of
// its own, from the nearest strike scaled by size / strike size, and it measures as
// drawn; under a rotation, skew, flip or stretch its strike bitmaps are resampled under
// that transform. It has no outlines, so a route that draws only from outlines cannot
// draw it (ErrNoOutlines); a font with neither outlines nor strikes draws nowhere.
inline const base::Error& ErrNoStrike =
    base::Sentinel(base::NewError("text: the font has neither outlines nor bitmap strikes"));
inline const base::Error& ErrNoOutlines =
    base::Sentinel(base::NewError("text: the font has only bitmaps, no outlines"));

// Whether face can be measured and drawn: CheckFaceSize's refusal of its size, or
// ErrNoStrike (wrapped, with the size) for a font that the reader can size neither from
// outlines nor from a strike. Every face of a chain is checked. Faces refused here measure
// 0 and draw nothing on every route; every other face draws at any size under any
// transform. A caller that draws only from outlines passes drawsStrikes = false and is
// also refused a font of only bitmaps, with ErrNoOutlines.
base::Status CheckFace(const Face& face, bool drawsStrikes = true);

// Whether any single-source face behind face has a font of only bitmaps, and whether one
// has colour bitmaps (drawn in their own colours, not the text's).
bool HasBitmapOnlyFont(const Face& face);
bool HasColorBitmapFont(const Face& face);

// Receives the glyphs of a text one at a time; returning false stops the sequence.
using GlyphYield = std::function<bool(const Glyph&)>;

class Face {
 public:
  virtual ~Face() = default;
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // The total advance of text in pixels.
  virtual double Advance(std::string_view text) const = 0;
  // glyphs with the text's glyphs appended.
  virtual std::vector<Glyph> AppendGlyphs(std::vector<Glyph> glyphs, std::string_view text) const;
  virtual ::kiv::text::Direction Direction() const = 0;
  // Lays text out left to right from x 0 on the baseline, one glyph per character, with
  // the face's hinting and the kerning of the font's `kern` table (fonts that kern only
  // through GPOS are laid out unkerned; no shaping is done): the layout that Draw and
  // Measure use and every other route draws. Characters below U+0020 other than the tab
  // give no glyph: a newline or carriage return neither draws nor breaks the line.
  virtual void Glyphs(std::string_view text, const GlyphYield& yield) const = 0;
  virtual bool HasGlyph(char32_t r) const = 0;
  virtual ::kiv::text::Metrics Metrics() const = 0;
  // The size in pixels.
  virtual double Size() const = 0;
  virtual std::shared_ptr<FontSource> Source() const = 0;

 private:
  // Only this package's faces derive from Face.
  Face() = default;
  friend class sourceFace;
  friend class MultiFace;
  friend class FilteredFace;
};

// A fallback chain: each character is taken from the first face that has a glyph for
// it, or from the first face when none has.
class MultiFace final : public Face {
 public:
  double Advance(std::string_view text) const override;
  ::kiv::text::Direction Direction() const override { return direction_; }
  void Glyphs(std::string_view text, const GlyphYield& yield) const override;
  bool HasGlyph(char32_t r) const override;
  // The first face's metrics, size and source.
  ::kiv::text::Metrics Metrics() const override;
  double Size() const override;
  std::shared_ptr<FontSource> Source() const override;

  const std::vector<std::shared_ptr<Face>>& Faces() const { return faces_; }
  // The face that draws r.
  const Face& FaceFor(char32_t r) const;

 private:
  friend base::Result<std::shared_ptr<MultiFace>> NewMultiFace(
      std::vector<std::shared_ptr<Face>> faces);
  explicit MultiFace(std::vector<std::shared_ptr<Face>> faces);

  std::vector<std::shared_ptr<Face>> faces_;  // at least one, none null
  ::kiv::text::Direction direction_;
};

// A face limited to the characters inside its ranges, or to all characters when it has
// none. Characters outside the ranges have no glyph and no advance.
class FilteredFace final : public Face {
 public:
  double Advance(std::string_view text) const override;
  ::kiv::text::Direction Direction() const override { return face_->Direction(); }
  void Glyphs(std::string_view text, const GlyphYield& yield) const override;
  bool HasGlyph(char32_t r) const override;
  ::kiv::text::Metrics Metrics() const override { return face_->Metrics(); }
  double Size() const override { return face_->Size(); }
  std::shared_ptr<FontSource> Source() const override { return face_->Source(); }

  const Face& Inner() const { return *face_; }
  const std::vector<UnicodeRange>& Ranges() const { return ranges_; }
  // Whether r passes the filter.
  bool Allows(char32_t r) const;

 private:
  friend base::Result<std::shared_ptr<FilteredFace>> NewFilteredFace(
      std::shared_ptr<Face> face, std::vector<UnicodeRange> ranges);
  FilteredFace(std::shared_ptr<Face> face, std::vector<UnicodeRange> ranges);

  std::shared_ptr<Face> face_;
  std::vector<UnicodeRange> ranges_;
};

// A fallback chain over faces, in order; it takes its direction from the first face.
// An empty list or a null face is an error.
base::Result<std::shared_ptr<MultiFace>> NewMultiFace(std::vector<std::shared_ptr<Face>> faces);

// face limited to ranges (all characters when ranges is empty). A null face is an error.
base::Result<std::shared_ptr<FilteredFace>> NewFilteredFace(std::shared_ptr<Face> face,
                                                            std::vector<UnicodeRange> ranges);

// face at another size, with the same sources, configuration and ranges; null for an
// unknown kind of face. A MultiFace's fallback faces are scaled with it, each keeping
// its size in proportion to the first face's.
std::shared_ptr<Face> ResizedFace(const Face& face, double size);

// Receives a glyph with the single-source face that maps it: the face whose font, size
// and hinting draw it (a fallback face's own, not the chain's first).
using SourceGlyphYield = std::function<bool(const Glyph&, const Face& source)>;

// The glyphs of face.Glyphs(text), each with its single-source face; every route that
// draws a glyph by its GID draws it from that face's Source() at that face's Size().
void GlyphsWithSource(const Face& face, std::string_view text, const SourceGlyphYield& yield);

// The hinting a face draws with (a chain's first face's); Full for an unknown face.
Hinting FaceHinting(const Face& face);

// The largest size of the single-source faces behind face.
double LargestSize(const Face& face);

// The run that text is laid out and drawn from under an upright uniform scale (device
// pixels per user unit): hinted advances do not scale, so a run drawn at scale s is the
// layout of the face at Size() · s, and a glyph's user X is its X · Scale. At scale 1,
// or where Size() · s is not a face size, the face's own run (Scale 1).
//
//   text::ScaledRun run = text::RunAtScale(*face, 2);
//   run.face->Glyphs(s, [&](const text::Glyph& g) { double userX = g.X * run.Scale; ... });
struct ScaledRun {
  std::shared_ptr<Face> held;  // the resized face, when there is one
  const Face* face = nullptr;
  double Scale = 1;
};
ScaledRun RunAtScale(const Face& face, double scale);

}  // namespace kiv::text
