/*
 * Builds vector paths as a list of elements while tracking the subpath's start and the current
 * point. The shape builders and Transform append only through MoveTo, LineTo, QuadraticTo, CubicTo
 * and Close, which keeps those two points in step with the list. Circles and ellipses use four
 * fixed cubics, whereas Arc splits its sweep into pieces of at most a quarter turn and hands each
 * to arcSegment.
 */
#include "kiv/path.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "base/numeric.h"

namespace kiv {
namespace {

// Past this many segments (1024 full turns) a sweep only repeats itself; it is reduced
// to less than one turn so that a huge angle cannot make the path grow without bound.
constexpr int64_t kMaxArcSegments = 4096;

}  // namespace

Path::Path() { elements_.reserve(16); }

void Path::MoveTo(double x, double y) {
  // The kiv:: prefix is needed because the member function of the same name hides the element
  // type.
  elements_.emplace_back(kiv::MoveTo{{x, y}});
  start_ = current_ = {x, y};
}

void Path::LineTo(double x, double y) {
  elements_.emplace_back(kiv::LineTo{{x, y}});
  current_ = {x, y};
}

void Path::QuadraticTo(double cx, double cy, double x, double y) {
  elements_.emplace_back(kiv::QuadTo{{cx, cy}, {x, y}});
  current_ = {x, y};
}

void Path::CubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y) {
  elements_.emplace_back(kiv::CubicTo{{c1x, c1y}, {c2x, c2y}, {x, y}});
  current_ = {x, y};
}

void Path::Close() {
  elements_.emplace_back(kiv::Close{});
  // start_ is left alone, so drawing on after Close continues from the closed subpath's start.
  current_ = start_;
}

void Path::Clear() {
  elements_.clear();
  start_ = current_ = {};
}

void Path::Rectangle(double x, double y, double w, double h) {
  MoveTo(x, y);
  LineTo(x + w, y);
  LineTo(x + w, y + h);
  LineTo(x, y + h);
  Close();
}

void Path::Circle(double cx, double cy, double r) { Ellipse(cx, cy, r, r); }

void Path::Ellipse(double cx, double cy, double rx, double ry) {
  // For Circle(50, 50, 20) kx is about 11.05, so the first cubic leaves (70, 50) through (70,
  // 61.05) and (61.05, 70) to reach (50, 70).
  const double kx = kKappa * rx;
  const double ky = kKappa * ry;
  MoveTo(cx + rx, cy);
  CubicTo(cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
  CubicTo(cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
  CubicTo(cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
  CubicTo(cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
  Close();
}

void Path::Arc(double cx, double cy, double r, double angle1, double angle2) {
  if (!std::isfinite(angle1) || !std::isfinite(angle2)) return;
  // Bring angle2 to or past angle1 by whole turns. Adding 2π a few times keeps the
  // usual results exact; a gap of many turns, or one too small to change a huge angle,
  // is reduced with the remainder instead of looping.
  for (int i = 0; i < 8 && angle1 > angle2; ++i) angle2 += kTwoPi;
  // Still behind after eight turns: from 0 to -100, angle2 stands near -49.73, the remainder is
  // about -5.75, and adding 2π gives a sweep of 0.53.
  if (angle1 > angle2) {
    double rest = std::fmod(angle2 - angle1, kTwoPi);
    if (rest < 0) rest += kTwoPi;
    angle2 = angle1 + rest;
  }
  double sweep = angle2 - angle1;
  // Two finite angles can still be too far apart for a double, as with -1e308 and 1e308.
  if (!std::isfinite(sweep)) return;
  if (std::ceil(sweep / kHalfPi) > static_cast<double>(kMaxArcSegments)) {
    sweep = std::fmod(sweep, kTwoPi);
  }
  // Rounding up keeps each piece within a quarter turn: 0.75π makes two. Equal angles make none,
  // and then not even a MoveTo is added.
  const int64_t n = base::SaturatingCast<int64_t>(std::ceil(sweep / kHalfPi));
  if (n <= 0) return;
  const double step = sweep / static_cast<double>(n);
  for (int64_t i = 0; i < n; ++i) {
    // Computed from i rather than by repeated addition, so rounding errors do not build up along
    // the arc.
    const double a1 = angle1 + static_cast<double>(i) * step;
    arcSegment(cx, cy, r, a1, a1 + step);
  }
}

void Path::arcSegment(double cx, double cy, double r, double a1, double a2) {
  const double theta = a2 - a1;
  const double t = std::tan(theta / 2);
  // Length of the control handles along the tangents. For a quarter turn t = 1 and k = r · (√7 -
  // 1) / 3, about 0.549·r, slightly less than kKappa gives.
  const double k = r * std::sin(theta) * (std::sqrt(4 + 3 * t * t) - 1) / 3;
  const double sin1 = std::sin(a1), cos1 = std::cos(a1);
  const double sin2 = std::sin(a2), cos2 = std::cos(a2);
  const Point p1{cx + r * cos1, cy + r * sin1};
  const Point p2{cx + r * cos2, cy + r * sin2};
  // On a path that already has elements the cubic starts at the current point, not at p1, so the
  // caller has to bring the pen there first.
  if (elements_.empty()) MoveTo(p1.X, p1.Y);
  CubicTo(p1.X - k * sin1, p1.Y + k * cos1, p2.X + k * sin2, p2.Y - k * cos2, p2.X, p2.Y);
}

void Path::RoundedRectangle(double x, double y, double w, double h, double r) {
  // With w = 10 and h = 4 a radius of 5 becomes 2; a larger one would make opposite corners
  // overlap.
  const double half = std::min(w, h) / 2;
  if (r > half) r = half;
  MoveTo(x + r, y);
  LineTo(x + w - r, y);
  // The LineTo before each Arc ends where that arc begins, as arcSegment requires.
  Arc(x + w - r, y + r, r, -kHalfPi, 0);
  LineTo(x + w, y + h - r);
  Arc(x + w - r, y + h - r, r, 0, kHalfPi);
  LineTo(x + r, y + h);
  Arc(x + r, y + h - r, r, kHalfPi, kPi);
  LineTo(x, y + r);
  Arc(x + r, y + r, r, kPi, kThreeHalfPi);
  Close();
}

Path Path::Transform(const Matrix& m) const {
  // Mapping the control points is enough, since an affine map of a Bézier curve is the curve of
  // the mapped points. Replaying through the builders also gives out its own start and current
  // point in the new coordinates.
  Path out;
  for (const PathElement& e : elements_) {
    std::visit(
        [&](const auto& el) {
          using T = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<T, kiv::MoveTo>) {
            const Point p = m.TransformPoint(el.Point);
            out.MoveTo(p.X, p.Y);
          } else if constexpr (std::is_same_v<T, kiv::LineTo>) {
            const Point p = m.TransformPoint(el.Point);
            out.LineTo(p.X, p.Y);
          } else if constexpr (std::is_same_v<T, kiv::QuadTo>) {
            const Point c = m.TransformPoint(el.Control);
            const Point p = m.TransformPoint(el.Point);
            out.QuadraticTo(c.X, c.Y, p.X, p.Y);
          } else if constexpr (std::is_same_v<T, kiv::CubicTo>) {
            const Point c1 = m.TransformPoint(el.Control1);
            const Point c2 = m.TransformPoint(el.Control2);
            const Point p = m.TransformPoint(el.Point);
            out.CubicTo(c1.X, c1.Y, c2.X, c2.Y, p.X, p.Y);
          } else {
            out.Close();
          }
        },
        e);
  }
  return out;
}

}  // namespace kiv
