/*
 * Turns a path, or a detected shape first rebuilt as a path, into line segments with one colour
 * and a fill rule for the compute tier. The walk over the elements emits straight segments at once
 * but holds curves back until their subpath ends. Within a subpath the flattened curves therefore
 * follow the straight lines, and the list is not in contour order.
 */
#include "kiv/internal/gpu/path_def.h"

#include <cmath>
#include <vector>

#include "kiv/internal/gpu/float32.h"
#include "kiv/internal/gpu/tilecompute/flatten.h"

namespace kiv::internal::gpu {
namespace {

using tilecompute::vec2;

vec2 point(const Point& p) { return {toFloat32(p.X), toFloat32(p.Y)}; }
// Runs on values already narrowed by toFloat32, so a coordinate that turns infinite there is
// rejected too.
bool finite(vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Rounds to nearest: 0.5 gives 128, while 1.0 gives 255.5 and is caught by the upper clamp. Both
// clamps come before the cast because converting an out-of-range double to uint8_t is undefined.
uint8_t colorByte(double c) {
  const double v = c * 255 + 0.5;
  if (!(v >= 0)) return 0;  // also NaN
  if (v > 255) return 255;
  return static_cast<uint8_t>(v);
}

}  // namespace

RGBA getColorFromPaint(const Paint& paint) {
  return paint.Brush ? BrushColorAt(*paint.Brush, 0, 0) : Black;
}

std::array<uint8_t, 4> extractColorU8(const Paint* paint) {
  if (paint == nullptr) return {0, 0, 0, 255};
  const RGBA c = getColorFromPaint(*paint);
  return {colorByte(c.R), colorByte(c.G), colorByte(c.B), colorByte(c.A)};
}

tilecompute::PathDef convertPathToPathDef(const kiv::Path* path, const Paint* paint) {
  tilecompute::PathDef def;
  if (path == nullptr || path->isEmpty()) return def;
  bool moved = false;
  vec2 start, cur;
  std::vector<tilecompute::CubicBezier> pending;
  const auto line = [&](vec2 a, vec2 b) { def.Lines.push_back({0, {a.x, a.y}, {b.x, b.y}}); };
  // Setting cur back to start makes a second call add nothing, as when a MoveTo follows a Close.
  const auto endSubpath = [&] {
    if (!pending.empty()) {
      const std::vector<tilecompute::LineSoup> flat = tilecompute::FlattenFill(pending);
      def.Lines.insert(def.Lines.end(), flat.begin(), flat.end());
      pending.clear();
    }
    if (moved && !(cur == start)) {
      line(cur, start);
      cur = start;
    }
  };
  constexpr float kTwoThirds = 0.6666667f;
  for (const PathElement& e : path->Elements()) {
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      const vec2 p = point(m->Point);
      // Skipped before endSubpath, so a non-finite MoveTo leaves the current subpath open and
      // later elements extend it.
      if (!finite(p)) continue;
      endSubpath();
      start = cur = p;
      moved = true;
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      const vec2 p = point(l->Point);
      if (!moved || !finite(p)) continue;
      if (!(p == cur)) line(cur, p);
      cur = p;
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      const vec2 c = point(q->Control), p = point(q->Point);
      if (!moved || !finite(c) || !finite(p)) continue;
      // The same curve as a cubic: each inner control point lies two thirds of the way from an end
      // to the quadratic's control. From (0, 0) by (3, 6) to (6, 0) they are (2, 4) and (4, 4).
      pending.push_back({cur,
                         {cur.x + kTwoThirds * (c.x - cur.x), cur.y + kTwoThirds * (c.y - cur.y)},
                         {p.x + kTwoThirds * (c.x - p.x), p.y + kTwoThirds * (c.y - p.y)},
                         p});
      cur = p;
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      const vec2 c1 = point(c->Control1), c2 = point(c->Control2), p = point(c->Point);
      if (!moved || !finite(c1) || !finite(c2) || !finite(p)) continue;
      pending.push_back({cur, c1, c2, p});
      cur = p;
    } else {
      // moved stays true, so a LineTo straight after a Close begins another subpath at the same
      // start point.
      endSubpath();
      cur = start;
    }
  }
  endSubpath();
  def.Color = extractColorU8(paint);
  def.FillRule = paint != nullptr && paint->FillRule == FillRule::EvenOdd
                     ? tilecompute::FillRuleEvenOdd
                     : tilecompute::FillRuleNonZero;
  return def;
}

std::optional<kiv::Path> shapePath(const DetectedShape& shape) {
  kiv::Path p = NewPath();
  switch (shape.Kind) {
    case ShapeKind::Circle:
      p.Circle(shape.CenterX, shape.CenterY, shape.RadiusX);
      break;
    case ShapeKind::Ellipse:
      p.Ellipse(shape.CenterX, shape.CenterY, shape.RadiusX, shape.RadiusY);
      break;
    case ShapeKind::Rect:
      // From centre to corner: centre 50 and width 20 put the left edge at 40.
      p.Rectangle(shape.CenterX - shape.Width / 2, shape.CenterY - shape.Height / 2, shape.Width,
                  shape.Height);
      break;
    case ShapeKind::RRect:
      p.RoundedRectangle(shape.CenterX - shape.Width / 2, shape.CenterY - shape.Height / 2,
                         shape.Width, shape.Height, shape.CornerRadius);
      break;
    default:
      return std::nullopt;
  }
  return p;
}

tilecompute::PathDef convertShapeToPathDef(const DetectedShape& shape, const Paint* paint) {
  const std::optional<kiv::Path> p = shapePath(shape);
  if (!p) return {};
  return convertPathToPathDef(&*p, paint);
}

}  // namespace kiv::internal::gpu
