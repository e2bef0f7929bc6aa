/*
 * Turns paint settings into the values a renderer asks for: colours at a point, integer channels,
 * dash geometry, effective line style and a pipeline choice. A paint's colour comes from its Brush
 * first, then its Pattern, then black, and SetBrush updates both sources so that they agree. Line
 * queries read the Stroke when there is one and the paint's own fields otherwise. Dash lengths and
 * offsets all rest on the same rule, that an odd list of entries is laid out twice.
 */
#include "kiv/paint.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <typeinfo>

namespace kiv {
namespace {

// trunc(clamp(v, 0, max)); NaN gives 0.
template <class T>
T ClampTrunc(double v, double max) {
  // Written as !(v > 0) so that NaN lands here too; casting NaN or an out-of-range double to an
  // integer is undefined, hence both tests before the cast.
  if (!(v > 0)) return 0;
  if (v >= max) return static_cast<T>(max);
  return static_cast<T>(v);
}

// Wraps a brush other than SolidBrush so that it can serve as a Pattern.
class brushPattern final : public Pattern {
 public:
  explicit brushPattern(Brush brush) : brush_(std::move(brush)) {}
  RGBA ColorAt(double x, double y) const override { return BrushColorAt(brush_, x, y); }

 private:
  Brush brush_;
};

}  // namespace

image::Color16 RGBA::RGBA16() const {
  // Clamping follows the multiplication by A, so a channel above 1 can exceed alpha: R = 2, A =
  // 0.25 gives 32767 beside alpha 16383.
  return {ClampTrunc<uint16_t>(R * A * 65535, 65535), ClampTrunc<uint16_t>(G * A * 65535, 65535),
          ClampTrunc<uint16_t>(B * A * 65535, 65535), ClampTrunc<uint16_t>(A * 65535, 65535)};
}

image::StraightColor8 RGBA::Color() const {
  return {ClampTrunc<uint8_t>(R * 255, 255), ClampTrunc<uint8_t>(G * 255, 255),
          ClampTrunc<uint8_t>(B * 255, 255), ClampTrunc<uint8_t>(A * 255, 255)};
}

RGBA FromColor(image::Color16 c) {
  if (c.A == 0) return {0, 0, 0, 0};
  const double a = c.A;
  // The 65535 scale cancels in c.R / a, so only alpha is divided by it. Nothing is clamped: a
  // channel larger than alpha reads back above 1.
  return {c.R / a, c.G / a, c.B / a, a / 65535};
}

std::shared_ptr<SolidPattern> NewSolidPattern(RGBA color) {
  return std::make_shared<SolidPattern>(color);
}

RGBA BrushColorAt(const Brush& b, double x, double y) {
  return std::visit([&](const auto& brush) { return brush.ColorAt(x, y); }, b);
}

std::shared_ptr<Pattern> PatternFromBrush(const Brush& b) {
  return std::visit(
      [&](const auto& brush) -> std::shared_ptr<Pattern> {
        // Chosen at compile time for each alternative. A solid brush must yield a real
        // SolidPattern, since SetBrush looks for that exact type before recolouring.
        if constexpr (std::is_same_v<std::decay_t<decltype(brush)>, SolidBrush>) {
          return NewSolidPattern(brush.Color);
        } else {
          return std::make_shared<brushPattern>(b);
        }
      },
      b);
}

bool Dash::IsDashed() const {
  return std::any_of(Array.begin(), Array.end(), [](double v) { return v > 0; });
}

double Dash::PatternLength() const {
  double sum = 0;
  for (double v : Array) sum += v;
  return Array.size() % 2 == 1 ? sum * 2 : sum;
}

double Dash::NormalizedOffset() const {
  const double length = PatternLength();
  // Catches an empty or all-zero array, for which fmod would return NaN.
  if (!(length > 0)) return 0;
  const double m = std::fmod(Offset, length);
  // fmod keeps the sign of Offset: for {4, 2} an offset of -1 leaves -1, which becomes 5.
  return m < 0 ? m + length : m;
}

Dash Dash::Scale(double factor) const {
  if (factor <= 0) return *this;
  Dash out{.Array = Array, .Offset = Offset * factor};
  for (double& v : out.Array) v *= factor;
  return out;
}

std::vector<double> Dash::effectiveArray() const {
  std::vector<double> out = Array;
  // Copies from Array rather than from out, because a vector may not insert a range of its own
  // elements.
  if (Array.size() % 2 == 1) out.insert(out.end(), Array.begin(), Array.end());
  return out;
}

RGBA Paint::ColorAt(double x, double y) const {
  if (Brush) return BrushColorAt(*Brush, x, y);
  if (Pattern) return Pattern->ColorAt(x, y);
  return Black;
}

void Paint::SetBrush(const kiv::Brush& b) {
  Brush = b;
  // A solid pattern that nothing else holds takes the new colour in place: a colour set
  // per shape allocated a pattern each time.
  if (const auto* solid = std::get_if<SolidBrush>(&b);
      solid && Pattern && Pattern.use_count() == 1 && typeid(*Pattern) == typeid(SolidPattern)) {
    // The exact typeid match above is what makes this static_cast valid.
    static_cast<SolidPattern&>(*Pattern).Color = solid->Color;
    return;
  }
  Pattern = PatternFromBrush(b);
}

// A Stroke replaces the line fields as a whole: one whose Width was left at 0 gives 0, not
// LineWidth.
double Paint::EffectiveLineWidth() const { return Stroke ? Stroke->Width : LineWidth; }
LineCap Paint::EffectiveLineCap() const { return Stroke ? Stroke->Cap : LineCap; }
LineJoin Paint::EffectiveLineJoin() const { return Stroke ? Stroke->Join : LineJoin; }
double Paint::EffectiveMiterLimit() const { return Stroke ? Stroke->MiterLimit : MiterLimit; }

const Dash* Paint::EffectiveDash() const {
  // Points into this paint, so it dangles once Stroke or its Dash is reset. It can be non-null
  // while IsDashed() is false, as for {0, 0}.
  return Stroke && Stroke->Dash ? &*Stroke->Dash : nullptr;
}

bool Paint::IsDashed() const { return Stroke && Stroke->IsDashed(); }

std::string_view ToString(PipelineMode m) {
  switch (m) {
    case PipelineMode::Auto: return "Auto";
    case PipelineMode::RenderPass: return "RenderPass";
    case PipelineMode::Compute: return "Compute";
  }
  return "Unknown";
}

std::string_view ToString(RasterizerMode m) {
  switch (m) {
    case RasterizerMode::Auto: return "Auto";
    case RasterizerMode::Analytic: return "Analytic";
    case RasterizerMode::SparseStrips: return "SparseStrips";
    case RasterizerMode::TileCompute: return "TileCompute";
    case RasterizerMode::SDF: return "SDF";
  }
  return "Unknown";
}

std::string_view ToString(TextMode m) {
  switch (m) {
    case TextMode::Auto: return "Auto";
    case TextMode::MSDF: return "MSDF";
    case TextMode::Vector: return "Vector";
    case TextMode::Bitmap: return "Bitmap";
    case TextMode::GlyphMask: return "GlyphMask";
  }
  return "Unknown";
}

PipelineMode SelectPipeline(const SceneStats& s, bool hasComputeSupport) {
  if (!hasComputeSupport) return PipelineMode::RenderPass;
  if (s.ShapeCount < 10 && s.ClipDepth < 2) return PipelineMode::RenderPass;
  // Tested before the text share, so 60 shapes choose Compute however much text there is. The
  // limits are strict: 50 shapes at depth 3 go on to the next rule.
  if (s.ShapeCount > 50 || s.ClipDepth > 3 || s.OverlapFactor > 0.5) {
    return PipelineMode::Compute;
  }
  const int64_t total = s.ShapeCount + s.TextCount;
  // 40 texts beside 20 shapes are a share of 0.67 and choose RenderPass; 20 beside 20 are 0.5 and
  // do not.
  if (s.TextCount > 0 && total > 0 &&
      static_cast<double>(s.TextCount) / static_cast<double>(total) > 0.6) {
    return PipelineMode::RenderPass;
  }
  return PipelineMode::Compute;
}

}  // namespace kiv
