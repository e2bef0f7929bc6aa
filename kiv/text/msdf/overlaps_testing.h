// Outlines whose contours overlap or cross themselves, for the field generator's tests.
#pragma once

#include <cmath>
#include <initializer_list>
#include <numbers>
#include <vector>

#include "kiv/text/outline.h"
#include "kiv/text/outline_testing.h"

namespace kiv::text::msdf {

// The contours of every outline given, one after another.
inline GlyphOutline Joined(std::initializer_list<GlyphOutline> outlines) {
  GlyphOutline o;
  for (const GlyphOutline& part : outlines) {
    o.Segments.insert(o.Segments.end(), part.Segments.begin(), part.Segments.end());
  }
  return o;
}

// (0, 0)-(20, 20) and (10, 10)-(30, 30), winding the same way.
inline GlyphOutline TwoSquares() {
  return Joined({Rectangle(0, 0, 20, 20), Rectangle(10, 10, 30, 30)});
}

// (10, 10)-(20, 20) inside (0, 0)-(30, 30), winding the same way.
inline GlyphOutline NestedSquares() {
  return Joined({Rectangle(0, 0, 30, 30), Rectangle(10, 10, 20, 20)});
}

// (0, 0)-(10, 10) and (10, 0)-(20, 10): the side x = 10 is drawn twice, once each way.
inline GlyphOutline AbuttingSquares() {
  return Joined({Rectangle(0, 0, 10, 10), Rectangle(10, 0, 20, 10)});
}

// One contour through every second corner of a regular pentagon of radius 20 about (25, 25):
// the pentagon in the middle is wound twice.
inline GlyphOutline Pentagram() {
  std::vector<OutlinePoint> pts;
  for (int i = 0; i < 5; ++i) {
    const double a = std::numbers::pi / 2 + 2 * std::numbers::pi * (2 * i % 5) / 5;
    pts.push_back({static_cast<float>(25 + 20 * std::cos(a)),
                   static_cast<float>(25 - 20 * std::sin(a))});
  }
  return Polygon({pts[0], pts[1], pts[2], pts[3], pts[4]});
}

// A bow tie: one contour whose two triangles wind opposite ways, crossing at (10, 10).
inline GlyphOutline FigureEight() { return Polygon({{0, 0}, {20, 20}, {20, 0}, {0, 20}}); }

// A circle of eight quadratics about (20, 20) and one of four cubics about (32, 20), both of
// radius 12 and winding the same way.
inline GlyphOutline CurvedCircles() {
  GlyphOutline o;
  auto pt = [](double x, double y) { return OutlinePoint{static_cast<float>(x), static_cast<float>(y)}; };
  const double r = 12, step = std::numbers::pi / 4, reach = r / std::cos(step / 2);
  o.Segments.push_back({OutlineOp::MoveTo, {pt(20 + r, 20), {}, {}}});
  for (int i = 1; i <= 8; ++i) {
    const double a = i * step, m = a - step / 2;
    o.Segments.push_back({OutlineOp::QuadTo,
                          {pt(20 + reach * std::cos(m), 20 + reach * std::sin(m)),
                           pt(20 + r * std::cos(a), 20 + r * std::sin(a)), {}}});
  }
  const double k = 0.5523 * r;
  o.Segments.push_back({OutlineOp::MoveTo, {pt(32 + r, 20), {}, {}}});
  o.Segments.push_back({OutlineOp::CubicTo, {pt(44, 20 + k), pt(32 + k, 32), pt(32, 32)}});
  o.Segments.push_back({OutlineOp::CubicTo, {pt(32 - k, 32), pt(20, 20 + k), pt(20, 20)}});
  o.Segments.push_back({OutlineOp::CubicTo, {pt(20, 20 - k), pt(32 - k, 8), pt(32, 8)}});
  o.Segments.push_back({OutlineOp::CubicTo, {pt(32 + k, 8), pt(44, 20 - k), pt(44, 20)}});
  return o;
}

// One cubic from (0, 0) to (20, 0) that loops over itself (crossing at t ≈ 0.18 and 0.82),
// closed by a line: the loop and the rest wind opposite ways.
inline GlyphOutline CubicLoop() {
  GlyphOutline o;
  o.Segments = {{OutlineOp::MoveTo, {{{0, 0}, {}, {}}}},
                {OutlineOp::CubicTo, {{{30, 30}, {-10, 30}, {20, 0}}}},
                {OutlineOp::LineTo, {{{0, 0}, {}, {}}}}};
  return o;
}

// (0, 0)-(10, 10) drawn once each way round: it fills nothing.
inline GlyphOutline CancellingSquares() {
  return Joined({Rectangle(0, 0, 10, 10), Polygon({{0, 0}, {0, 10}, {10, 10}, {10, 0}})});
}

}  // namespace kiv::text::msdf
