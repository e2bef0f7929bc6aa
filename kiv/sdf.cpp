#include "kiv/sdf.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/numeric.h"
#include "kiv/software_renderer.h"

namespace kiv {
namespace {

constexpr double sdfMinSize = 16;

double smoothstepCoverage(double d) {
  if (d >= 0.7) return 0;
  if (d <= -0.7) return 1;
  const double t = (d + 0.7) / 1.4;
  return 1 - t * t * (3 - 2 * t);
}

double sdfRRect(double px, double py, double cx, double cy, double halfW, double halfH,
                double r) {
  const double qx = std::abs(px - cx) - halfW + r;
  const double qy = std::abs(py - cy) - halfH + r;
  const double ox = std::max(qx, 0.0);
  const double oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

bool shapeTooSmallForSDF(const DetectedShape& s) {
  double w = 0, h = 0;
  switch (s.Kind) {
    case ShapeKind::Circle: w = h = 2 * s.RadiusX; break;
    case ShapeKind::Ellipse: w = 2 * s.RadiusX; h = 2 * s.RadiusY; break;
    case ShapeKind::Rect:
    case ShapeKind::RRect: w = s.Width; h = s.Height; break;
    case ShapeKind::Unknown: return false;
  }
  return w < sdfMinSize || h < sdfMinSize;
}

RGBA getColorFromPaint(const Paint& paint) { return paint.ColorAt(0, 0); }

// Inclusive pixel range [lo, hi] covering [from, to] within [0, limit). The doubles are
// clamped before they become integers, so NaN or huge shapes give an empty or bounded
// range instead of an undefined conversion.
struct Span {
  int64_t lo = 0, hi = -1;
};

Span PixelSpan(double from, double to, int64_t limit) {
  const double lo = std::floor(from);
  const double hi = std::ceil(to);
  if (std::isnan(lo) || std::isnan(hi) || limit <= 0) return {};
  const double max = static_cast<double>(limit - 1);
  return {base::SaturatingCast<int64_t>(std::max(lo, 0.0)),
          base::SaturatingCast<int64_t>(std::min(hi, max))};
}

void blendPixel(const GPURenderTarget& t, int64_t x, int64_t y, RGBA c, double coverage) {
  if (x < 0 || x >= t.Width || y < 0 || y >= t.Height) return;
  const int64_t offset = t.Stride * y + 4 * x;
  if (offset < 0 || static_cast<size_t>(offset) + 4 > t.Data.size()) return;
  uint8_t* p = t.Data.data() + offset;
  const double sa = c.A * coverage;
  const double inv = 1 - sa;
  auto byte = [](double v) -> uint8_t {
    v *= 255;
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<uint8_t>(v);
  };
  p[0] = byte(c.R * sa + p[0] / 255.0 * inv);
  p[1] = byte(c.G * sa + p[1] / 255.0 * inv);
  p[2] = byte(c.B * sa + p[2] / 255.0 * inv);
  p[3] = byte(sa + p[3] / 255.0 * inv);
}

}  // namespace

double SDFFilledCircleCoverage(double px, double py, double cx, double cy, double radius) {
  return smoothstepCoverage(std::hypot(px - cx, py - cy) - radius);
}

double SDFCircleCoverage(double px, double py, double cx, double cy, double radius,
                         double halfStrokeWidth) {
  return smoothstepCoverage(std::abs(std::hypot(px - cx, py - cy) - radius) - halfStrokeWidth);
}

double SDFFilledRRectCoverage(double px, double py, double cx, double cy, double halfW,
                              double halfH, double cornerRadius) {
  return smoothstepCoverage(sdfRRect(px, py, cx, cy, halfW, halfH, cornerRadius));
}

double SDFRRectCoverage(double px, double py, double cx, double cy, double halfW, double halfH,
                        double cornerRadius, double halfStrokeWidth) {
  return smoothstepCoverage(std::abs(sdfRRect(px, py, cx, cy, halfW, halfH, cornerRadius)) -
                            halfStrokeWidth);
}

std::optional<LineJoin> StrokeCornerJoin(const DetectedShape& shape, const Paint& paint) {
  const bool cornered = shape.Kind == ShapeKind::Rect ||
                        (shape.Kind == ShapeKind::RRect && shape.CornerRadius == 0);
  if (!cornered) return std::nullopt;
  const LineJoin join = paint.EffectiveLineJoin();
  if (join != LineJoin::Miter) return join;
  double limit = paint.EffectiveMiterLimit();
  if (!(limit > 0)) limit = 4;  // as the stroker is given it
  // A right angle's miter is sqrt(2) times the width long.
  return limit * limit > 2 ? LineJoin::Miter : LineJoin::Bevel;
}

bool SDFAccelerator::CanAccelerate(AcceleratedOp op) {
  return (op & (AcceleratedOp::CircleSDF | AcceleratedOp::RRectSDF)) != AcceleratedOp{};
}

GPUWorkScope SDFAccelerator::WorkScope() {
  return {.Queues = false,
          .MinShapeSide = forceSDF_.load(std::memory_order_relaxed) ? 0 : sdfMinSize};
}

base::Status SDFAccelerator::FillShape(const GPURenderTarget& target, const DetectedShape& shape,
                                       const Paint& paint) {
  return draw(target, shape, paint, /*stroke=*/false);
}

base::Status SDFAccelerator::StrokeShape(const GPURenderTarget& target,
                                         const DetectedShape& shape, const Paint& paint) {
  return draw(target, shape, paint, /*stroke=*/true);
}

base::Status SDFAccelerator::draw(const GPURenderTarget& target, const DetectedShape& shape,
                                  const Paint& paint, bool stroke) {
  // An ellipse has no distance this drawer computes exactly: the path route draws it.
  if (shape.Kind == ShapeKind::Unknown || shape.Kind == ShapeKind::Ellipse) {
    return ErrFallbackToCPU;
  }
  if (!forceSDF_.load(std::memory_order_relaxed) && shapeTooSmallForSDF(shape)) {
    return ErrFallbackToCPU;
  }
  // The distance from a corner is measured round it: a round join.
  if (stroke) {
    if (const std::optional<LineJoin> j = StrokeCornerJoin(shape, paint); j && *j != LineJoin::Round) {
      return ErrFallbackToCPU;
    }
  }

  RGBA color = getColorFromPaint(paint);
  double halfWidth = 0;
  if (stroke) {
    // Same device-space width and coverage as the software renderer's stroker.
    const detail::strokeWidth width = detail::deviceStrokeWidth(paint);
    halfWidth = width.geometry / 2;
    color.A *= width.coverage;
  }
  const double pad = stroke ? 1 + halfWidth : 1;

  const double cx = shape.CenterX, cy = shape.CenterY;
  double ex = 0, ey = 0;
  switch (shape.Kind) {
    case ShapeKind::Circle: ex = ey = shape.RadiusX; break;
    default: ex = shape.Width / 2; ey = shape.Height / 2; break;
  }
  const Span xs = PixelSpan(cx - ex - pad, cx + ex + pad, target.Width);
  const Span ys = PixelSpan(cy - ey - pad, cy + ey + pad, target.Height);

  for (int64_t y = ys.lo; y <= ys.hi; ++y) {
    const double py = static_cast<double>(y) + 0.5;
    for (int64_t x = xs.lo; x <= xs.hi; ++x) {
      const double px = static_cast<double>(x) + 0.5;
      double coverage = 0;
      switch (shape.Kind) {
        case ShapeKind::Circle:
          coverage = stroke ? SDFCircleCoverage(px, py, cx, cy, shape.RadiusX, halfWidth)
                            : SDFFilledCircleCoverage(px, py, cx, cy, shape.RadiusX);
          break;
        default:
          coverage = stroke ? SDFRRectCoverage(px, py, cx, cy, shape.Width / 2,
                                               shape.Height / 2, shape.CornerRadius, halfWidth)
                            : SDFFilledRRectCoverage(px, py, cx, cy, shape.Width / 2,
                                                     shape.Height / 2, shape.CornerRadius);
          break;
      }
      if (coverage > 0) blendPixel(target, x, y, color, coverage);
    }
  }
  return base::Ok();
}

}  // namespace kiv
