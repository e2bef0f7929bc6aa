// The multi-channel signed distance field generator: one glyph outline becomes a square
// RGB field in which each channel holds, per pixel, the signed distance to the nearest
// outline edge of that channel's colour, mapped to a byte around 128.
//
// The glyph's bounds, widened by Range on every side, are fitted into the square; rows
// are computed in four bands, three of them on worker threads that the generator keeps.
// An outline whose contours overlap or cross themselves is measured by the boundary of the
// region it fills (FilledBoundary), so that no edge running through the fill leaves a
// line of zero distance there. Every pixel lies on the side the outline's non-zero
// winding number puts it: where the nearest edges say otherwise, its channels are
// negated. ErrorCorrection is the clean-up pass that the atlas manager runs on every new field; MedianFilter, which smooths
// each channel across texels and so rounds corners, is not applied to atlas fields.
//
//   Generator gen(Config{.Size = 64, .Range = 4, .AngleThreshold = std::numbers::pi / 3,
//                        .EdgeThreshold = 1.001});
//   base::Result<MSDF> field = gen.Generate(&outline);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kiv/text/msdf/shape.h"
#include "kiv/text/outline.h"

namespace kiv::text::msdf {

struct Config {
  int64_t Size = 0;           // field width and height in pixels, 8..4096
  double Range = 0;           // distance range in field pixels; > 0
  double AngleThreshold = 0;  // corner angle for the edge colouring, radians, in (0, π]
  double EdgeThreshold = 0;   // at least 1; not otherwise used
};

// A rejected generator configuration: "msdf: invalid config.<Field>: <Reason>".
class ConfigError : public base::ErrorNode {
 public:
  ConfigError(std::string field, std::string reason)
      : Field(std::move(field)), Reason(std::move(reason)) {}
  std::string Message() const override { return "msdf: invalid config." + Field + ": " + Reason; }
  std::string_view TypeName() const override { return "*msdf.ConfigError"; }

  std::string Field;
  std::string Reason;
};

// Glyph outlines are untrusted, and the per-pixel cost grows with the edge count, so a
// glyph with more edges than this is refused (wrapping ErrTooManyEdges).
inline constexpr int64_t MaxGlyphEdges = 1024;
inline const base::Error& ErrTooManyEdges =
    base::Sentinel(base::NewError("msdf: glyph outline has too many edges"));

// A field of Width × Height RGB pixels. Row 0 lies at Bounds.MinY, the top of the glyph.
struct MSDF {
  std::vector<uint8_t> Data;  // (y·Width + x)·3 is pixel (x, y): R, G, B
  int64_t Width = 0;
  int64_t Height = 0;
  Rect Bounds;       // outline space covered: the shape bounds widened by Range
  double Scale = 1;  // field pixels per outline unit
  double TranslateX = 0;
  double TranslateY = 0;

  int64_t PixelOffset(int64_t x, int64_t y) const { return (y * Width + x) * 3; }
  std::array<uint8_t, 3> GetPixel(int64_t x, int64_t y) const;
  void SetPixel(int64_t x, int64_t y, std::array<uint8_t, 3> rgb);
  // The outline point at field position (px, py).
  Point PixelToOutline(double px, double py) const;
};

namespace detail {
struct searchIndex;
class bandPool;
}  // namespace detail

class Generator {
 public:
  // The configuration is checked at each Generate, not here. Copies share the band
  // workers, which start at the first Generate and end with the last copy.
  explicit Generator(Config config);

  const Config& GetConfig() const { return config; }
  // Not safe while another thread is in Generate.
  void SetConfig(Config c) { config = c; }

  // The field of outline (null or blank outlines give the all-zero field). Fails only for
  // an invalid configuration (ConfigError) or a glyph over MaxGlyphEdges.
  base::Result<MSDF> Generate(const GlyphOutline* outline) const;

 private:
  // The field of shape's edges, inside where fill's non-zero winding says (shape is fill
  // or the boundary of what fill fills).
  void generateDistanceField(MSDF& field, const Shape& shape, const Shape& fill) const;
  void processRows(MSDF& field, const detail::searchIndex& index, int64_t startRow,
                   int64_t endRow, double pixelRange) const;

  Config config;
  std::shared_ptr<detail::bandPool> pool;
};

inline Generator NewGenerator(Config config) { return Generator(config); }

// A new field whose every channel is the 3 × 3 median of the input's (border pixels
// repeat their edge neighbours); none for none.
std::optional<MSDF> MedianFilter(const MSDF* field);

// Pulls every channel that strays more than 255·threshold from its pixel's median back to
// that distance, in place. A null field is ignored.
void ErrorCorrection(MSDF* field, double threshold);

namespace detail {
// Overlapping contours: the field of the union of a shape's contours, from the nearest
// edge distances of the whole shape and of each contour (per channel) at one point, and
// each contour's winding sign. A
// point inside one contour and near another's edge keeps the sign of the contour it lies
// in, so overlaps leave no seam; with one contour, or where the contours do not decide,
// the shape's own distances.
std::array<double, 3> combineContours(const std::array<double, 3>& shape,
                                      std::span<const std::array<double, 3>> perContour,
                                      std::span<const int> windings);
SignedDistance channelDistance(const Shape& shape, Point p, EdgeSelectorFunc selector);
uint8_t distanceToPixel(double d, double pixelRange, double scale);
double calculateScale(int64_t size, const Rect& bounds, double range);
// The row bands [start, end) of the worker threads for a field of size rows.
std::vector<std::pair<int64_t, int64_t>> rowBands(int64_t size);
double median3(const std::array<double, 3>& d);
uint8_t median3Byte(uint8_t a, uint8_t b, uint8_t c);
uint8_t median9(std::array<uint8_t, 9> v);
int64_t clampInt(int64_t v, int64_t lo, int64_t hi);
}  // namespace detail

}  // namespace kiv::text::msdf
