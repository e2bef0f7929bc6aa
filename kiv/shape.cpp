#include "kiv/shape.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

namespace kiv {
namespace {

constexpr double kEps = 0.001;

// A NaN would slip through the "differs by more than ε" tests, so each detector rejects a
// path with a point that is not finite before measuring it.
bool Finite(Point p) { return std::isfinite(p.X) && std::isfinite(p.Y); }

bool Near(Point p, double x, double y) {
  return std::abs(p.X - x) < kEps && std::abs(p.Y - y) < kEps;
}

DetectedShape DetectEllipse(const std::vector<PathElement>& el) {
  const auto* m = std::get_if<MoveTo>(&el[0]);
  const CubicTo* c[4];
  for (int i = 0; i < 4; ++i) {
    c[i] = std::get_if<CubicTo>(&el[1 + i]);
    if (c[i] == nullptr) return {};
  }
  if (m == nullptr || !std::holds_alternative<Close>(el[5])) return {};
  if (!Finite(m->Point)) return {};
  for (const CubicTo* k : c) {
    if (!Finite(k->Control1) || !Finite(k->Control2) || !Finite(k->Point)) return {};
  }
  const Point M = m->Point;
  const Point E0 = c[0]->Point, E1 = c[1]->Point, E2 = c[2]->Point, E3 = c[3]->Point;

  if (!Near(E3, M.X, M.Y)) return {};
  const double cx = (E1.X + M.X) / 2;
  const double cy = (E1.Y + M.Y) / 2;
  if (std::abs(cx - (E2.X + E0.X) / 2) > kEps || std::abs(cy - (E2.Y + E0.Y) / 2) > kEps) {
    return {};
  }
  const double rx = std::abs(M.X - cx);
  const double ry = std::abs(E0.Y - cy);
  // Negated so that NaN radii fail too.
  if (!(rx >= kEps) || !(ry >= kEps)) return {};

  const double kx = kKappa * rx;
  const double ky = kKappa * ry;
  const Point want[4][2] = {
      {{cx + rx, cy + ky}, {cx + kx, cy + ry}},
      {{cx - kx, cy + ry}, {cx - rx, cy + ky}},
      {{cx - rx, cy - ky}, {cx - kx, cy - ry}},
      {{cx + kx, cy - ry}, {cx + rx, cy - ky}},
  };
  for (int i = 0; i < 4; ++i) {
    if (!Near(c[i]->Control1, want[i][0].X, want[i][0].Y) ||
        !Near(c[i]->Control2, want[i][1].X, want[i][1].Y)) {
      return {};
    }
  }

  DetectedShape s{.CenterX = cx, .CenterY = cy};
  if (std::abs(rx - ry) < kEps) {
    s.Kind = ShapeKind::Circle;
    s.RadiusX = s.RadiusY = (rx + ry) / 2;
  } else {
    s.Kind = ShapeKind::Ellipse;
    s.RadiusX = rx;
    s.RadiusY = ry;
  }
  return s;
}

DetectedShape DetectRect(const std::vector<PathElement>& el) {
  const auto* m = std::get_if<MoveTo>(&el[0]);
  if (m == nullptr || !std::holds_alternative<Close>(el[4])) return {};
  Point p[4] = {m->Point};
  for (int i = 1; i < 4; ++i) {
    const auto* l = std::get_if<LineTo>(&el[i]);
    if (l == nullptr) return {};
    p[i] = l->Point;
  }
  for (const Point& q : p) {
    if (!Finite(q)) return {};
  }
  for (int i = 0; i < 4; ++i) {
    const Point a = p[i], b = p[(i + 1) % 4];
    if (std::abs(b.X - a.X) > kEps && std::abs(b.Y - a.Y) > kEps) return {};
  }
  double minX = p[0].X, maxX = p[0].X, minY = p[0].Y, maxY = p[0].Y;
  for (const Point& q : p) {
    minX = std::min(minX, q.X);
    maxX = std::max(maxX, q.X);
    minY = std::min(minY, q.Y);
    maxY = std::max(maxY, q.Y);
  }
  if (!(maxX - minX >= kEps) || !(maxY - minY >= kEps)) return {};
  return {.Kind = ShapeKind::Rect,
          .CenterX = (minX + maxX) / 2,
          .CenterY = (minY + maxY) / 2,
          .Width = maxX - minX,
          .Height = maxY - minY};
}

DetectedShape DetectRRect(const std::vector<PathElement>& el) {
  if (el.size() != 10) return {};
  const auto* m = std::get_if<MoveTo>(&el[0]);
  if (m == nullptr || !std::holds_alternative<Close>(el[9])) return {};
  Point L[4], K[4];
  for (int i = 0; i < 4; ++i) {
    const auto* l = std::get_if<LineTo>(&el[1 + 2 * i]);
    const auto* k = std::get_if<CubicTo>(&el[2 + 2 * i]);
    if (l == nullptr || k == nullptr) return {};
    if (!Finite(l->Point) || !Finite(k->Control1) || !Finite(k->Control2) || !Finite(k->Point)) {
      return {};
    }
    L[i] = l->Point;
    K[i] = k->Point;
  }
  const Point M = m->Point;
  if (!Finite(M)) return {};
  const double top = M.Y;
  const double rightX = K[0].X, bottomY = K[1].Y, leftX = K[2].X;
  if (std::abs(L[0].Y - top) > kEps || std::abs(L[1].X - rightX) > kEps ||
      std::abs(L[2].Y - bottomY) > kEps || std::abs(L[3].X - leftX) > kEps) {
    return {};
  }
  if (!(rightX - leftX >= kEps) || !(bottomY - top >= kEps)) return {};
  const double r1 = M.X - leftX;
  const double r2 = rightX - L[0].X;
  if (!(r1 >= 0) || !(r2 >= 0) || std::abs(r1 - r2) > kEps) return {};
  const double r = (r1 + r2) / 2;
  if (std::abs(K[0].Y - top - r) > kEps || std::abs(bottomY - L[1].Y - r) > kEps) return {};
  return {.Kind = ShapeKind::RRect,
          .CenterX = (leftX + rightX) / 2,
          .CenterY = (top + bottomY) / 2,
          .Width = rightX - leftX,
          .Height = bottomY - top,
          .CornerRadius = r};
}

// The element counts of the layouts DetectShape recognises.
bool shapeLength(size_t n) { return n == 5 || n == 6 || n == 10; }

}  // namespace

bool MayDetectShapeOfSide(const Path& path, double minSide) {
  const std::vector<PathElement>& el = path.Elements();
  if (!shapeLength(el.size())) return false;
  if (!(minSide > 0)) return true;
  // Every recognised shape's extent lies within its on-curve points' bounds, give or take
  // the detectors' tolerance on each side: the layouts put an element end on each side.
  // The bounds only grow, so the answer is known once both extents reach minSide.
  const double slack = 4 * kEps;
  if (el.size() == 10) {
    // A rounded rectangle's extents, as DetectRRect measures them: from the top left move
    // and the ends of the first three corners. (A path of other elements is no shape.)
    const auto* m = std::get_if<MoveTo>(&el[0]);
    const auto* right = std::get_if<CubicTo>(&el[2]);
    const auto* bottom = std::get_if<CubicTo>(&el[4]);
    const auto* left = std::get_if<CubicTo>(&el[6]);
    if (m == nullptr || right == nullptr || bottom == nullptr || left == nullptr) return false;
    return !(right->Point.X - left->Point.X + slack < minSide) &&
           !(bottom->Point.Y - m->Point.Y + slack < minSide);
  }
  if (el.size() == 5) {
    // A rectangle's extents, as DetectRect measures them: its four corners' bounds.
    const auto* m = std::get_if<MoveTo>(&el[0]);
    const auto* b = std::get_if<LineTo>(&el[1]);
    const auto* c = std::get_if<LineTo>(&el[2]);
    const auto* d = std::get_if<LineTo>(&el[3]);
    if (m == nullptr || b == nullptr || c == nullptr || d == nullptr) return false;
    const Point& p = m->Point;
    const Point& q = b->Point;
    const Point& r = c->Point;
    const Point& t = d->Point;
    const double w = std::max(std::max(p.X, q.X), std::max(r.X, t.X)) -
                     std::min(std::min(p.X, q.X), std::min(r.X, t.X));
    const double h = std::max(std::max(p.Y, q.Y), std::max(r.Y, t.Y)) -
                     std::min(std::min(p.Y, q.Y), std::min(r.Y, t.Y));
    // A path with a point that is not finite is no shape: whatever this gives is right.
    return !(w + slack < minSide) && !(h + slack < minSide);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double minX = kInf, maxX = -kInf, minY = kInf, maxY = -kInf;
  static_assert(std::is_same_v<std::variant_alternative_t<0, PathElement>, MoveTo> &&
                std::is_same_v<std::variant_alternative_t<1, PathElement>, LineTo> &&
                std::is_same_v<std::variant_alternative_t<3, PathElement>, CubicTo>);
  for (const PathElement& e : el) {
    const Point* p = nullptr;
    switch (e.index()) {
      case 0: p = &std::get_if<MoveTo>(&e)->Point; break;
      case 1: p = &std::get_if<LineTo>(&e)->Point; break;
      case 3: p = &std::get_if<CubicTo>(&e)->Point; break;
      default: continue;  // no recognised layout has a quadratic; Close has no point
    }
    minX = std::min(minX, p->X);
    maxX = std::max(maxX, p->X);
    minY = std::min(minY, p->Y);
    maxY = std::max(maxY, p->Y);
    if (maxX - minX + slack >= minSide && maxY - minY + slack >= minSide) return true;
  }
  // A path with a point that is not finite is no shape, so whatever this gives is right.
  return !(maxX - minX + slack < minSide) && !(maxY - minY + slack < minSide);
}

DetectedShape DetectShape(const Path& path) {
  const std::vector<PathElement>& el = path.Elements();
  switch (el.size()) {
    case 5: return DetectRect(el);
    case 6: return DetectEllipse(el);
    case 10: return DetectRRect(el);
    default: return {};
  }
}

}  // namespace kiv
