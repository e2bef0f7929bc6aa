// The rasterizer's path interface: verbs over float32 points, and the point mapping
// through which a path enters the edge builder.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace kiv::raster {

enum class PathVerb : uint8_t {
  VerbMoveTo = 0,   // one point
  VerbLineTo = 1,   // one point
  VerbQuadTo = 2,   // control point, end point
  VerbCubicTo = 3,  // two control points, end point
  VerbClose = 4,    // no point
};
inline constexpr PathVerb VerbMoveTo = PathVerb::VerbMoveTo;
inline constexpr PathVerb VerbLineTo = PathVerb::VerbLineTo;
inline constexpr PathVerb VerbQuadTo = PathVerb::VerbQuadTo;
inline constexpr PathVerb VerbCubicTo = PathVerb::VerbCubicTo;
inline constexpr PathVerb VerbClose = PathVerb::VerbClose;

// A path as the rasterizer reads it. Points() holds x, y pairs consumed in verb order.
class PathLike {
 public:
  virtual ~PathLike() = default;
  virtual bool IsEmpty() const = 0;
  virtual std::span<const float> Points() const = 0;
  virtual std::span<const PathVerb> Verbs() const = 0;
};

class Transform {
 public:
  virtual ~Transform() = default;
  virtual std::pair<float, float> TransformPoint(float x, float y) const = 0;
};

struct IdentityTransform final : Transform {
  std::pair<float, float> TransformPoint(float x, float y) const override { return {x, y}; }
};

}  // namespace kiv::raster
