// What is drawn: colours, colour sources, line styles, dashes and the paint that the
// drawing context hands to every renderer and accelerator.
//
//   kiv::Paint paint = kiv::NewPaint();              // opaque black, width 1, non-zero
//   paint.SetBrush(kiv::SolidBrush{{1, 0, 0, 1}});   // keeps Pattern in step
//   double w = paint.EffectiveLineWidth();           // Stroke->Width when a Stroke is set
//
// Colour conversions multiply, clamp and truncate; nothing rounds to nearest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/enum.h"
#include "kiv/internal/image/drawable.h"

namespace kiv {

// Straight-alpha colour with double channels, nominally in 0..1.
struct RGBA {
  double R = 0, G = 0, B = 0, A = 0;

  // 16-bit premultiplied channels: trunc(clamp(R·A·65535)), ..., trunc(clamp(A·65535)).
  image::Color16 RGBA16() const;
  // 8-bit straight channels: trunc(clamp(v·255)) for each of R, G, B, A.
  image::StraightColor8 Color() const;
  RGBA Premultiply() const { return {R * A, G * A, B * A, A}; }

  friend constexpr bool operator==(const RGBA&, const RGBA&) = default;
};

inline constexpr RGBA Black{0, 0, 0, 1};
inline constexpr RGBA Transparent{0, 0, 0, 0};

// Reads a 16-bit premultiplied colour back into straight alpha; alpha 0 gives (0, 0, 0, 0).
RGBA FromColor(image::Color16 c);

class Pattern {
 public:
  virtual ~Pattern() = default;
  virtual RGBA ColorAt(double x, double y) const = 0;
};

class SolidPattern final : public Pattern {
 public:
  explicit SolidPattern(RGBA color) : Color(color) {}
  RGBA ColorAt(double, double) const override { return Color; }

  RGBA Color;
};

std::shared_ptr<SolidPattern> NewSolidPattern(RGBA color);

struct SolidBrush {
  RGBA Color;
  RGBA ColorAt(double, double) const { return Color; }
  friend constexpr bool operator==(const SolidBrush&, const SolidBrush&) = default;
};

// The closed set of brushes; only the library defines them.
using Brush = std::variant<SolidBrush>;

RGBA BrushColorAt(const Brush& b, double x, double y);

// A SolidPattern for a solid brush; any other brush is wrapped in a pattern that asks it.
std::shared_ptr<Pattern> PatternFromBrush(const Brush& b);

enum class LineCap : int64_t { Butt = 0, Round = 1, Square = 2 };
enum class LineJoin : int64_t { Miter = 0, Round = 1, Bevel = 2 };
enum class FillRule : int64_t { NonZero = 0, EvenOdd = 1 };

// Alternating dash and gap lengths, starting with a dash, and the distance into the
// pattern at which dashing starts.
struct Dash {
  std::vector<double> Array;
  double Offset = 0;

  // At least one entry above 0.
  bool IsDashed() const;
  // Sum of the entries, doubled for an odd count (an odd pattern is laid out twice).
  double PatternLength() const;
  // Offset reduced into [0, PatternLength()); 0 when the length is not positive.
  double NormalizedOffset() const;
  Dash Clone() const { return *this; }
  // Entries and offset times factor; unchanged when factor <= 0.
  Dash Scale(double factor) const;
  // The entries as laid out for dashing: Array, twice over when its length is odd.
  std::vector<double> effectiveArray() const;

  friend bool operator==(const Dash&, const Dash&) = default;
};

struct Stroke {
  double Width = 0;
  LineCap Cap = LineCap::Butt;
  LineJoin Join = LineJoin::Miter;
  double MiterLimit = 0;
  std::optional<kiv::Dash> Dash;

  bool IsDashed() const { return Dash.has_value() && Dash->IsDashed(); }
};

struct Paint {
  // Kept in step with Brush by SetBrush; asked only when no brush is set.
  std::shared_ptr<kiv::Pattern> Pattern = NewSolidPattern(Black);
  std::optional<kiv::Brush> Brush = kiv::Brush{SolidBrush{Black}};
  double LineWidth = 1;  // user units
  kiv::LineCap LineCap = kiv::LineCap::Butt;
  kiv::LineJoin LineJoin = kiv::LineJoin::Miter;
  double MiterLimit = 10;
  kiv::FillRule FillRule = kiv::FillRule::NonZero;
  bool Antialias = true;  // every renderer anti-aliases regardless
  // Overrides the four line fields above and adds dashing.
  std::optional<kiv::Stroke> Stroke;
  // Scale factor of the total matrix, set by the context before each stroke; 0 = unset.
  double TransformScale = 0;
  // Clip coverage (0..255) at a device point, set for one fill or stroke while a clip
  // is active; empty otherwise.
  std::function<uint8_t(double x, double y)> ClipCoverage;
  // Optional, beside ClipCoverage: the coverage of pixels [x0, x1) of row y (at their
  // centres) as runs, span(x, n, k) left to right for each maximal run of n pixels at
  // k > 0, which renderers use where they can.
  std::function<void(int64_t x0, int64_t x1, int64_t y,
                     const std::function<void(int64_t x, int64_t n, uint8_t k)>& span)>
      ClipCoverageSpans;

  RGBA ColorAt(double x, double y) const;
  void SetBrush(const kiv::Brush& b);

  double EffectiveLineWidth() const;
  kiv::LineCap EffectiveLineCap() const;
  kiv::LineJoin EffectiveLineJoin() const;
  double EffectiveMiterLimit() const;
  // The stroke's dash, or null.
  const kiv::Dash* EffectiveDash() const;
  bool IsDashed() const;
};

inline Paint NewPaint() { return Paint{}; }

enum class PipelineMode : int64_t { Auto = 0, RenderPass = 1, Compute = 2 };
enum class RasterizerMode : int64_t {
  Auto = 0,
  Analytic = 1,
  SparseStrips = 2,
  TileCompute = 3,
  SDF = 4,
};
enum class TextMode : int64_t { Auto = 0, MSDF = 1, Vector = 2, Bitmap = 3, GlyphMask = 4 };

// Display names; values outside the tables display "Unknown".
std::string_view ToString(PipelineMode m);
std::string_view ToString(RasterizerMode m);
std::string_view ToString(TextMode m);

// A frame's work as the GPU accelerator counts it.
struct SceneStats {
  int64_t ShapeCount = 0;
  int64_t PathCount = 0;
  int64_t TextCount = 0;
  int64_t ClipDepth = 0;
  double OverlapFactor = 0;
};

// Resolves PipelineModeAuto; never returns PipelineMode::Auto.
PipelineMode SelectPipeline(const SceneStats& stats, bool hasComputeSupport);

}  // namespace kiv
