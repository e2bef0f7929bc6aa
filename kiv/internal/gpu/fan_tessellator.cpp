#include "kiv/internal/gpu/fan_tessellator.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

#include "kiv/internal/gpu/float32.h"

namespace kiv::internal::gpu {
namespace {

// Curves are flat within this many pixels. The chords lie inside the curve, so a quarter
// of a pixel alone took up to 64 levels from the edge pixels of curved paths; a tenth
// keeps them, with 4x MSAA, within 80 of the exact area for about 1.6 times the triangles.
constexpr double kTolerance = 0.1;
// Each split quarters a curve's deviation, so 16 splits flatten curves a billion pixels
// across; deeper ones end as chords instead of recursing without end.
constexpr int kMaxFlattenDepth = 16;
// A contour of more points than this is fanned in runs of kFanRun points around each
// run's first, and the runs' first points form a coarser contour fanned the same way, down
// to a contour of at most kFanRun + 1 points. One fan around a long thin outline (a stroked
// polyline) covers the area between the outline and its start once per edge; the runs
// cover their neighbourhood instead. The windings, and so the stencil, are the same.
constexpr size_t kSingleFanPoints = 64;
constexpr size_t kFanRun = 8;
// A contour whose points all lie within this many pixels of one line encloses no area a
// sample could tell: the CPU fill gives it at most a few levels of 255, but its points
// rounded to float32 and to the rasterizer's grid are no longer in line, and the sliver
// between them may hold a sample (a path filled under a singular transform inked one).
constexpr double kHairline = 1.0 / 64;

bool finite32(const kiv::Point& p) {
  return std::isfinite(toFloat32(p.X)) && std::isfinite(toFloat32(p.Y));
}

// Whether every point that forEach visits (forEach(f) calls f(x, y) for each) lies within
// kHairline of the line through the first point and the point farthest from that. Fewer
// than three points enclose nothing either. The farthest point is found by squared
// distances, which cost a fraction of lengths, until one overflows (points past ~1e154
// apart: a circle about the target drawn under a huge scale); from there on by lengths.
// The line's direction is a unit vector, so nothing overflows after; points further apart
// than a double holds are taken to enclose an area.
template <class ForEach>
bool hairline(const ForEach& forEach) {
  bool first = true, squares = true;
  size_t n = 0;
  double ax = 0, ay = 0, bx = 0, by = 0, far = 0;  // far: squared while `squares`
  forEach([&](double x, double y) {
    ++n;
    if (first) ax = bx = x, ay = by = y, first = false;
    const double dx = x - ax, dy = y - ay;
    if (squares) {
      if (const double d = dx * dx + dy * dy; std::isfinite(d)) {
        if (d > far) far = d, bx = x, by = y;
        return;
      }
      squares = false;
      far = std::sqrt(far);
    }
    if (const double d = std::hypot(dx, dy); d > far) far = d, bx = x, by = y;
  });
  far = std::hypot(bx - ax, by - ay);
  if (n < 3 || !(far > 0)) return true;
  if (!std::isfinite(far)) return false;
  const double ux = (bx - ax) / far, uy = (by - ay) / far;
  bool within = true;
  forEach([&](double x, double y) {
    within = within && std::abs(ux * (y - ay) - uy * (x - ax)) <= kHairline;
  });
  return within;
}

}  // namespace

void FanTessellator::addBounds(pt p) {
  const float x = toFloat32(p.x), y = toFloat32(p.y);
  if (!hasBounds) {
    bounds = {x, y, x, y};
    hasBounds = true;
    return;
  }
  bounds[0] = std::min(bounds[0], x);
  bounds[1] = std::min(bounds[1], y);
  bounds[2] = std::max(bounds[2], x);
  bounds[3] = std::max(bounds[3], y);
}

void FanTessellator::emit(pt f, pt a, pt b) {
  // Only a triangle with two corners alike has no area wherever the rasterizer snaps them.
  // One whose corners are merely in line may not: snapped, it is a sliver that its
  // neighbours in the fan count, and without it their windings would not cancel (a long
  // one from the fan's first point inked a sample far from the outline).
  const std::array<float, 6> v{toFloat32(f.x), toFloat32(f.y), toFloat32(a.x),
                               toFloat32(a.y), toFloat32(b.x), toFloat32(b.y)};
  if ((v[0] == v[2] && v[1] == v[3]) || (v[2] == v[4] && v[3] == v[5]) ||
      (v[4] == v[0] && v[5] == v[1])) {
    return;
  }
  vertices.insert(vertices.end(), v.begin(), v.end());
}

void FanTessellator::fanContour(std::span<const pt> loop, bool whole) {
  if (loop.size() <= (whole ? kSingleFanPoints : kFanRun + 1)) {
    for (size_t i = 1; i + 1 < loop.size(); ++i) emit(loop[0], loop[i], loop[i + 1]);
    return;
  }
  // Each run closes back to its first point; the coarser contour walks that edge the other
  // way, so the runs and the coarser contour add up to the contour.
  const size_t last = loop.size() - 1;
  std::vector<pt> firsts;
  firsts.reserve(last / kFanRun + 2);
  for (size_t s = 0; s < last; s += kFanRun) {
    const size_t e = std::min(s + kFanRun, last);
    firsts.push_back(loop[s]);
    for (size_t i = s + 1; i < e; ++i) emit(loop[s], loop[i], loop[i + 1]);
  }
  firsts.push_back(loop[last]);
  fanContour(firsts, false);
}

void FanTessellator::endContour() {
  // The CPU fills such a contour with next to no ink: drawn, its rounding could ink a sample.
  if (!hairline([&](const auto& f) {
        for (const pt& p : contour) f(p.x, p.y);
      })) {
    fanContour(contour, true);
  }
  contour.clear();
}

void FanTessellator::flattenQuadFan(pt p0, pt c, pt p1, int depth) {
  // Distance of the curve's midpoint from the chord's midpoint.
  const double dx = (p0.x / 4 + c.x / 2 + p1.x / 4) - (p0.x + p1.x) / 2;
  const double dy = (p0.y / 4 + c.y / 2 + p1.y / 4) - (p0.y + p1.y) / 2;
  if (dx * dx + dy * dy <= kTolerance * kTolerance || depth >= kMaxFlattenDepth) {
    addBounds(p1);
    contour.push_back(p1);
    return;
  }
  const pt c0{(p0.x + c.x) / 2, (p0.y + c.y) / 2}, c1{(c.x + p1.x) / 2, (c.y + p1.y) / 2};
  const pt m{(c0.x + c1.x) / 2, (c0.y + c1.y) / 2};
  flattenQuadFan(p0, c0, m, depth + 1);
  flattenQuadFan(m, c1, p1, depth + 1);
}

void FanTessellator::flattenCubicFan(pt p0, pt c1, pt c2, pt p1, int depth) {
  // 16·tol² bounds the squared distance of the curve from its chord.
  const pt u{3 * c1.x - 2 * p0.x - p1.x, 3 * c1.y - 2 * p0.y - p1.y};
  const pt v{3 * c2.x - p0.x - 2 * p1.x, 3 * c2.y - p0.y - 2 * p1.y};
  const double dev = std::max(u.x * u.x + u.y * u.y, v.x * v.x + v.y * v.y);
  if (dev <= 16 * kTolerance * kTolerance || depth >= kMaxFlattenDepth) {
    addBounds(p1);
    contour.push_back(p1);
    return;
  }
  const auto mid = [](pt a, pt b) { return pt{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
  const pt ab = mid(p0, c1), bc = mid(c1, c2), cd = mid(c2, p1);
  const pt abc = mid(ab, bc), bcd = mid(bc, cd), m = mid(abc, bcd);
  flattenCubicFan(p0, ab, abc, m, depth + 1);
  flattenCubicFan(m, bcd, cd, p1, depth + 1);
}

size_t FanTessellator::TessellatePath(std::span<const kiv::PathElement> elements) {
  // F: the fan origin and contour start; P: the current point. F stays after a Close, so
  // that drawing on starts the next contour there.
  contour.clear();
  std::optional<pt> F;
  pt P{};
  const auto at = [](const kiv::Point& p) { return pt{p.X, p.Y}; };
  for (const kiv::PathElement& e : elements) {
    std::visit(
        [&](const auto& el) {
          using T = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<T, kiv::MoveTo>) {
            if (!finite32(el.Point)) return;
            endContour();
            F = P = at(el.Point);
            contour.push_back(P);
            addBounds(P);
          } else if constexpr (std::is_same_v<T, kiv::LineTo>) {
            if (!F || !finite32(el.Point)) return;
            addBounds(at(el.Point));
            P = at(el.Point);
            contour.push_back(P);
          } else if constexpr (std::is_same_v<T, kiv::QuadTo>) {
            if (!F || !finite32(el.Control) || !finite32(el.Point)) return;
            flattenQuadFan(P, at(el.Control), at(el.Point), 0);
            P = at(el.Point);
          } else if constexpr (std::is_same_v<T, kiv::CubicTo>) {
            if (!F || !finite32(el.Control1) || !finite32(el.Control2) || !finite32(el.Point)) {
              return;
            }
            flattenCubicFan(P, at(el.Control1), at(el.Control2), at(el.Point), 0);
            P = at(el.Point);
          } else if (F) {
            // The fan from F already closes the outline; drawing on starts a contour at F.
            endContour();
            P = *F;
            contour.push_back(P);
          }
        },
        e);
  }
  endContour();
  return vertices.size() / 2;
}

bool PathIsHairline(std::span<const kiv::PathElement> elements) {
  return hairline([&](const auto& f) {
    for (const kiv::PathElement& e : elements) {
      std::visit(
          [&](const auto& el) {
            using T = std::decay_t<decltype(el)>;
            if constexpr (std::is_same_v<T, kiv::QuadTo>) {
              f(el.Control.X, el.Control.Y);
            } else if constexpr (std::is_same_v<T, kiv::CubicTo>) {
              f(el.Control1.X, el.Control1.Y);
              f(el.Control2.X, el.Control2.Y);
            }
            if constexpr (!std::is_same_v<T, kiv::Close>) f(el.Point.X, el.Point.Y);
          },
          e);
    }
  });
}

std::array<float, 12> FanTessellator::CoverQuad() const {
  const float x0 = bounds[0] - 1, y0 = bounds[1] - 1, x1 = bounds[2] + 1, y1 = bounds[3] + 1;
  return {x0, y0, x1, y0, x1, y1, x0, y0, x1, y1, x0, y1};
}

}  // namespace kiv::internal::gpu
