// The text package's shared vocabulary: glyph indices, pixel rectangles, metrics,
// positioned glyphs, layout direction, hinting and the package's errors.
//
// All lengths are in pixels (64-bit floats) with y growing downwards: a glyph's bounds
// above the baseline have negative y.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/enum.h"
#include "base/error.h"

namespace kiv::text {

// A glyph index in a font; 0 is the font's missing-glyph glyph.
using GlyphID = uint16_t;

struct Rect {
  double MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;

  bool Empty() const { return MinX >= MaxX || MinY >= MaxY; }
  double Width() const { return MaxX - MinX; }
  double Height() const { return MaxY - MinY; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What a ParsedFont reports at a size. Descent is a positive distance below the baseline.
struct FontMetrics {
  double Ascent = 0, Descent = 0, LineGap = 0, XHeight = 0, CapHeight = 0;

  double Height() const { return Ascent + Descent + LineGap; }
  friend bool operator==(const FontMetrics&, const FontMetrics&) = default;
};

// What a Face reports. Descent is never negative.
struct Metrics {
  double Ascent = 0, Descent = 0, LineGap = 0, XHeight = 0, CapHeight = 0;

  double LineHeight() const { return Ascent + Descent + LineGap; }
  friend bool operator==(const Metrics&, const Metrics&) = default;
};

// One positioned glyph. Index and Cluster are byte offsets into the laid-out text; after
// an invalid byte (decoded as U+FFFD, which counts three bytes) Index runs ahead.
struct Glyph {
  char32_t Rune = 0;
  GlyphID GID = 0;
  double X = 0, Y = 0, OriginX = 0, OriginY = 0, Advance = 0;
  Rect Bounds;  // relative to the glyph origin
  int64_t Index = 0, Cluster = 0;
};

enum class Direction : int64_t { LTR = 0, RTL = 1, TTB = 2, BTT = 3 };
std::string_view ToString(Direction d);
bool IsHorizontal(Direction d);
bool IsVertical(Direction d);

enum class Hinting : int64_t { None = 0, Vertical = 1, Full = 2 };
std::string_view ToString(Hinting h);

// Characters Start..End, both inclusive.
struct UnicodeRange {
  char32_t Start = 0, End = 0;
  bool Contains(char32_t r) const { return Start <= r && r <= End; }
};

// The number of spaces a tab stands for.
inline constexpr int64_t DefaultTabWidth = 8;

namespace detail {
// The process-wide tab width that drawing and measuring read.
inline std::atomic<int64_t> globalTabWidth{DefaultTabWidth};
}  // namespace detail

// An error about a font; its message is "text: " followed by Reason.
class FontError : public base::ErrorNode {
 public:
  explicit FontError(std::string reason) : Reason(std::move(reason)) {}
  std::string Message() const override { return "text: " + Reason; }
  std::string_view TypeName() const override { return "*text.FontError"; }

  std::string Reason;
};

inline const base::Error& ErrEmptyFontData = base::Sentinel(base::NewError("text: empty font data"));
inline const base::Error& ErrUnsupportedFontType =
    base::Sentinel(base::MakeError<FontError>("unsupported font type for outline extraction"));

}  // namespace kiv::text
