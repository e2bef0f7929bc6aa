// Outlines built by hand for the text package's tests.
#pragma once

#include <algorithm>
#include <initializer_list>

#include "kiv/text/outline.h"

namespace kiv::text {

// A closed polygon outline through the given points, with its bounds.
inline GlyphOutline Polygon(std::initializer_list<OutlinePoint> pts) {
  GlyphOutline o;
  bool first = true;
  for (const auto& p : pts) {
    o.Segments.push_back({first ? OutlineOp::MoveTo : OutlineOp::LineTo, {p, {}, {}}});
    first = false;
  }
  o.Segments.push_back({OutlineOp::LineTo, {*pts.begin(), {}, {}}});
  o.Bounds = {1e10, 1e10, -1e10, -1e10};
  for (const auto& p : pts) {
    o.Bounds.MinX = std::min<double>(o.Bounds.MinX, p.X);
    o.Bounds.MinY = std::min<double>(o.Bounds.MinY, p.Y);
    o.Bounds.MaxX = std::max<double>(o.Bounds.MaxX, p.X);
    o.Bounds.MaxY = std::max<double>(o.Bounds.MaxY, p.Y);
  }
  return o;
}

// The rectangle (x0, y0)-(x1, y1), drawn from (x0, y0) toward (x1, y0).
inline GlyphOutline Rectangle(float x0, float y0, float x1, float y1) {
  return Polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

}  // namespace kiv::text
