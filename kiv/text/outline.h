// Glyph outlines: a glyph's vector shape at a pixel size, and the package's own grid
// fitting that snaps near-horizontal edges and near-integer coordinates to pixels.
//
// Points are single-precision pixels, x to the right and y downwards from the glyph
// origin on the baseline (points above the baseline have negative y). Every contour
// starts with a MoveTo and ends back at its start point.
//
//   auto extractor = text::NewOutlineExtractor();
//   base::Result<text::GlyphOutline> o =
//       extractor->ExtractOutlineHinted(*source->Parsed(), gid, text::Hinting::Full, 14);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/enum.h"
#include "base/error.h"
#include "kiv/text/parser.h"
#include "kiv/text/text.h"

namespace kiv::text {

enum class OutlineOp : uint8_t { MoveTo = 0, LineTo = 1, QuadTo = 2, CubicTo = 3 };
std::string_view ToString(OutlineOp op);

enum class GlyphType : uint8_t { Outline = 0, Bitmap = 1, COLR = 2, SVG = 3 };
std::string_view ToString(GlyphType t);

struct OutlinePoint {
  float X = 0, Y = 0;
  friend bool operator==(const OutlinePoint&, const OutlinePoint&) = default;
};

// MoveTo and LineTo use point 0; QuadTo uses 0 (control) and 1 (end); CubicTo uses 0 and
// 1 (controls) and 2 (end). Unused points are zero.
struct OutlineSegment {
  OutlineOp Op = OutlineOp::MoveTo;
  std::array<OutlinePoint, 3> Points{};
  friend bool operator==(const OutlineSegment&, const OutlineSegment&) = default;
};

struct GlyphOutline {
  std::vector<OutlineSegment> Segments;
  Rect Bounds;        // of all points used by the segments, control points included
  float Advance = 0;  // pixels
  float LSB = 0;      // always 0
  GlyphID GID = 0;
  GlyphType Type = GlyphType::Outline;

  // A blank glyph such as the space has no segments but still its advance.
  bool IsEmpty() const { return Segments.empty(); }
  size_t SegmentCount() const { return Segments.size(); }
};

namespace detail {
class GlyphScanConverter;
}  // namespace detail

// Where OutlineExtractor::ScanOutline puts an outline in a scan converter's mask space:
// x → x·XScale + XOffset and y → y + YOffset (pixels, y down).
struct OutlinePlacement {
  float XScale = 1, XOffset = 0, YOffset = 0;
};
// Given the bounds of an outline's points (pixels, y down, control points included),
// where to put it, or none to leave it out.
using PlaceOutline = std::function<std::optional<OutlinePlacement>(const Rect& bounds)>;

// Reads outlines through the platform's font reader. One extractor serves one thread at
// a time; the outlines it returns are new values owned by the caller.
class OutlineExtractor {
 public:
  // The outline of glyph at size pixels, grid-fitted unless hinting is None. A font that
  // this package did not parse gives ErrUnsupportedFontType; a reader failure is
  // returned as it comes.
  base::Result<GlyphOutline> ExtractOutlineHinted(const ParsedFont& font, GlyphID glyph,
                                                  Hinting hinting, double size);
  // The outline without grid fitting.
  base::Result<GlyphOutline> ExtractOutline(const ParsedFont& font, GlyphID glyph, double size);
  // ExtractOutlineHinted into out, reusing its storage (for callers that extract many
  // glyphs one after another). On an error out is left empty.
  base::Status ExtractOutlineInto(const ParsedFont& font, GlyphID glyph, Hinting hinting,
                                  double size, GlyphOutline& out);
  // The unfitted outline of glyph at size straight into scan, without a GlyphOutline in
  // between: scan is reset, and the outline added where place puts it (place is not
  // called for a blank glyph). The outline is checked first (it is font data); a faulty
  // one gives an error and adds nothing. Outline fonts are read in font units and scaled
  // exactly to size rounded to 1/64 pixel, so points can differ from ExtractOutline's,
  // which the reader rounds to 1/64 pixel, by up to 1/128 pixel.
  //
  //   extractor->ScanOutline(font, gid, 14, [](const Rect& b) {
  //     return OutlinePlacement{1, 1 - std::floor(float(b.MinX)), ...}; }, scan);
  base::Status ScanOutline(const ParsedFont& font, GlyphID glyph, double size,
                           const PlaceOutline& place, detail::GlyphScanConverter& scan);
};

std::unique_ptr<OutlineExtractor> NewOutlineExtractor();

namespace detail {
// Snaps the outline's points to the pixel grid in place: near-horizontal lines to whole
// pixels and points near the baseline to it (Vertical and Full), and line end points
// near whole pixels in x (Full only); then recomputes Bounds. Advance is kept.
void gridFitOutline(GlyphOutline& outline, Hinting hinting);
// The number of points each op uses, and the index of its end point.
int pointCount(OutlineOp op);
}  // namespace detail

}  // namespace kiv::text
