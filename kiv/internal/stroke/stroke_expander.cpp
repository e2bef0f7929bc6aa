#include "kiv/internal/stroke/stroke_expander.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kiv::stroke {
namespace {

// Curve flattening halves at most this deep (2^16 lines per curve): finite curves meet
// the tolerance long before, and curves that never can (non-finite points, a tolerance
// below the precision of the coordinates) still end.
constexpr int kMaxFlattenDepth = 16;

Point operator+(Point p, Vec2 v) { return {p.X + v.X, p.Y + v.Y}; }
Point operator-(Point p, Vec2 v) { return {p.X - v.X, p.Y - v.Y}; }
Vec2 operator-(Point a, Point b) { return {a.X - b.X, a.Y - b.Y}; }
Vec2 operator-(Vec2 v) { return {-v.X, -v.Y}; }
Vec2 operator*(Vec2 v, double s) { return {v.X * s, v.Y * s}; }
Point mid(Point a, Point b) { return {(a.X + b.X) * 0.5, (a.Y + b.Y) * 0.5}; }
double length(Vec2 v) { return std::sqrt(v.X * v.X + v.Y * v.Y); }
double lengthSq(Vec2 v) { return v.X * v.X + v.Y * v.Y; }

// The left normal of t scaled to half the line width.
Vec2 offsetNormal(Vec2 t, double halfWidth) {
  return Vec2{-t.Y, t.X} * (halfWidth / length(t));
}

// The squared distance from p to the segment a-b, computed so that its square root is
// exactly the distance: the flatness tests compare it with sqrtBound(tolerance).
double distanceSqToLine(Point p, Point a, Point b) {
  const Vec2 ab = b - a;
  const double len = length(ab);
  if (len < 1e-10) return lengthSq(p - a);
  const Vec2 ap = p - a;
  const double s = (ap.X * ab.X + ap.Y * ab.Y) / (len * len);
  if (s < 0) return lengthSq(p - a);
  if (s > 1) return lengthSq(p - b);
  return lengthSq(p - Point{a.X + s * ab.X, a.Y + s * ab.Y});
}

// The least x with sqrt(x) >= tol: as the rounded square root is monotonic,
// sqrt(x) < tol exactly when x < sqrtBound(tol), which spares a square root per test.
double sqrtBound(double tol) {
  if (!(tol > 0) || !std::isfinite(tol)) return tol > 0 ? tol : 0;
  double x = tol * tol;
  while (x > 0 && std::sqrt(x) >= tol) x = std::nextafter(x, 0.0);
  while (std::sqrt(x) < tol) x = std::nextafter(x, std::numeric_limits<double>::infinity());
  return x;
}

// bound is sqrtBound(tolerance).
void flattenQuadRec(Point p0, Point p1, Point p2, double bound, int depth,
                    std::vector<Point>& out) {
  if (depth >= kMaxFlattenDepth || distanceSqToLine(p1, p0, p2) < bound) {
    out.push_back(p2);
    return;
  }
  const Point m01 = mid(p0, p1), m12 = mid(p1, p2), m = mid(m01, m12);
  flattenQuadRec(p0, m01, m, bound, depth + 1, out);
  flattenQuadRec(m, m12, p2, bound, depth + 1, out);
}

void flattenCubicRec(Point p0, Point p1, Point p2, Point p3, double bound, int depth,
                     std::vector<Point>& out) {
  if (depth >= kMaxFlattenDepth ||
      std::max(distanceSqToLine(p1, p0, p3), distanceSqToLine(p2, p0, p3)) < bound) {
    out.push_back(p3);
    return;
  }
  const Point ab = mid(p0, p1), bc = mid(p1, p2), cd = mid(p2, p3);
  const Point abc = mid(ab, bc), bcd = mid(bc, cd), m = mid(abc, bcd);
  flattenCubicRec(p0, ab, abc, m, bound, depth + 1, out);
  flattenCubicRec(m, bcd, cd, p3, bound, depth + 1, out);
}

// One cubic approximating the arc of radius r around c from angle a0 to a1.
void arcSegment(detail::pathBuilder& b, Point c, double r, double a0, double a1) {
  const double sweep = a1 - a0;
  const double half = std::tan(sweep / 2);
  const double alpha = std::sin(sweep) * (std::sqrt(4 + 3 * half * half) - 1) / 3 * r;
  const Point start = {c.X + r * std::cos(a0), c.Y + r * std::sin(a0)};
  const Point end = {c.X + r * std::cos(a1), c.Y + r * std::sin(a1)};
  const Point c1 = start + Vec2{-std::sin(a0), std::cos(a0)} * alpha;
  const Point c2 = end - Vec2{-std::sin(a1), std::cos(a1)} * alpha;
  b.cubicTo(c1, c2, end);
}

// arcSegment from c + u to c + v (|u| = |v|, a turn of at most a quarter) with the
// angles' sines and cosines taken from the vectors.
void quarterArc(detail::pathBuilder& b, Point c, Vec2 u, Vec2 v) {
  const double r2 = u.X * u.X + u.Y * u.Y;
  const double sinT = (u.X * v.Y - u.Y * v.X) / r2, cosT = (u.X * v.X + u.Y * v.Y) / r2;
  const double half = sinT / (1 + cosT);
  const double alpha = sinT * (std::sqrt(4 + 3 * half * half) - 1) / 3;
  const Point start = c + u, end = c + v;
  b.cubicTo(start + Vec2{-u.Y, u.X} * alpha, end - Vec2{-v.Y, v.X} * alpha, end);
}

// Appends to b (standing at c + u) the arc around c from offset u through angle theta.
void roundJoin(detail::pathBuilder& b, Point c, Vec2 u, double theta) {
  if (!std::isfinite(theta)) {
    b.lineTo(c + u);
    return;
  }
  const int k = std::max(1, static_cast<int>(std::ceil(std::fabs(theta) / (std::numbers::pi / 2))));
  const double r = length(u);
  const double phi0 = std::atan2(u.Y, u.X);
  for (int i = 0; i < k; ++i) {
    arcSegment(b, c, r, phi0 + i * theta / k, phi0 + (i + 1) * theta / k);
  }
}

Point endPoint(const PathElement& e) {
  return std::visit(
      [](const auto& el) -> Point {
        if constexpr (requires { el.Point; }) {
          return el.Point;
        } else {
          return Point{};
        }
      },
      e);
}

}  // namespace

std::vector<PathElement> StrokeExpander::Expand(const std::vector<PathElement>& elements) {
  std::vector<PathElement> out;
  ExpandInto(elements, out);
  return out;
}

void StrokeExpander::ExpandInto(const std::vector<PathElement>& elements,
                                std::vector<PathElement>& out) {
  forward.clear();
  backward.clear();
  output = {};
  output.elements.swap(out);
  output.elements.clear();
  // Each input element yields a few offset points on either side.
  output.elements.reserve(std::min<size_t>(4 * elements.size() + 8, size_t{1} << 20));
  startPt = lastPt = {};
  startNorm = startTan = lastTan = lastNorm = {};
  joinThresh = 2 * tolerance / style.Width;
  joinThreshSq = joinThresh * joinThresh;
  const double flatBound = sqrtBound(tolerance);

  for (const PathElement& e : elements) {
    if (const auto* m = std::get_if<MoveTo>(&e)) {
      finish();
      startPt = lastPt = m->Point;
    } else if (const auto* l = std::get_if<LineTo>(&e)) {
      if (l->Point == lastPt) continue;
      segmentTo(l->Point - lastPt, l->Point, false);
    } else if (const auto* q = std::get_if<QuadTo>(&e)) {
      if (q->Control == lastPt && q->Point == lastPt) continue;
      flatPoints.assign(1, lastPt);
      flattenQuadRec(lastPt, q->Control, q->Point, flatBound, 0, flatPoints);
      doPolyline(flatPoints);
    } else if (const auto* c = std::get_if<CubicTo>(&e)) {
      if (c->Control1 == lastPt && c->Control2 == lastPt && c->Point == lastPt) continue;
      flatPoints.assign(1, lastPt);
      flattenCubicRec(lastPt, c->Control1, c->Control2, c->Point, flatBound, 0, flatPoints);
      doPolyline(flatPoints);
    } else {
      if (lastPt != startPt) {
        segmentTo(startPt - lastPt, startPt, false);
      }
      finishClosed();
    }
  }
  finish();
  out.swap(output.elements);
  output.elements.clear();
}

void StrokeExpander::doPolyline(const std::vector<Point>& pts) {
  bool first = true;
  for (size_t i = 1; i < pts.size(); ++i) {
    const Vec2 t = pts[i] - pts[i - 1];
    if (!(lengthSq(t) > 1e-10)) continue;
    segmentTo(t, pts[i], !first);
    first = false;
  }
}

void StrokeExpander::segmentTo(Vec2 t, Point p1, bool insideCurve) {
  const Vec2 n = doJoin(t, insideCurve);
  lastTan = t;
  doLine(n, p1);
}

Vec2 StrokeExpander::doJoin(Vec2 t, bool insideCurve) {
  const Point p0 = lastPt;
  const Vec2 n = offsetNormal(t, style.Width / 2);
  if (forward.empty()) {
    forward.moveTo(p0 - n);
    backward.moveTo(p0 + n);
    startTan = t;
    startNorm = n;
    return n;
  }
  joinWithPrevious(p0, n, t, insideCurve);
  return n;
}

// joinThresh * sqrt(hypotSq) > absCross, with the square root taken only when squaring
// both sides (exact up to a few roundings) leaves the answer in doubt.
bool StrokeExpander::smoothTurn(double absCross, double hypotSq) const {
  if (hypotSq >= 1e-100 && hypotSq <= 1e100 && joinThreshSq >= 1e-100 && joinThreshSq <= 1e100) {
    const double lhs = joinThreshSq * hypotSq, rhs = absCross * absCross;
    if (lhs > rhs * (1 + 1e-9)) return true;
    if (lhs < rhs * (1 - 1e-9)) return false;
  }
  return joinThresh * std::sqrt(hypotSq) > absCross;
}

// Whether a turn whose cosine is dot / sqrt(hypotSq) leaves the bevel between the two
// offset points within tolerance of the round join's arc: r·(1 − cos(turn / 2)).
bool StrokeExpander::bevelWithinTolerance(double dot, double hypotSq) const {
  const double cosTurn = dot / std::sqrt(hypotSq);
  return style.Width / 2 * (1 - std::sqrt((1 + cosTurn) / 2)) < tolerance;
}

void StrokeExpander::joinWithPrevious(Point p0, Vec2 n, Vec2 t, bool insideCurve) {
  const Vec2 a = lastTan;
  const double cross = a.X * t.Y - a.Y * t.X;
  const double dot = a.X * t.X + a.Y * t.Y;
  const double hypotSq = cross * cross + dot * dot;
  if (dot > 0 && smoothTurn(std::fabs(cross), hypotSq)) {
    forward.lineTo(p0 - n);
    backward.lineTo(p0 + n);
    return;
  }
  const Vec2 m = lastNorm;  // offsetNormal(a), kept by doLine
  if (insideCurve && dot > 0 && bevelWithinTolerance(dot, hypotSq)) {
    // A vertex that flattening put inside a curve, turning too little for a join to show:
    // the outer side is bevelled and the inner side turns where its two offset lines
    // meet, p0 + (m + n)·r² / (r² + m·n), instead of pivoting through p0.
    const double r2 = lengthSq(m);
    const double k = r2 / (r2 + m.X * n.X + m.Y * n.Y);
    const Vec2 inner = Vec2{m.X + n.X, m.Y + n.Y} * k;
    detail::pathBuilder& outerSide = cross > 0 ? forward : backward;
    detail::pathBuilder& innerSide = cross > 0 ? backward : forward;
    const Point innerPt = cross > 0 ? p0 + inner : p0 - inner;
    innerSide.elements.back() = LineTo{innerPt};  // doLine's p0 ± m
    innerSide.current = innerPt;
    outerSide.lineTo(cross > 0 ? p0 - n : p0 + n);
    return;
  }
  if (cross > 0) {
    applyOuterJoin(forward, p0, -m, -n, a, t, hypotSq, dot);
    backward.lineTo(p0);
    backward.lineTo(p0 + n);
  } else if (cross < 0) {
    applyOuterJoin(backward, p0, m, n, a, t, hypotSq, dot);
    forward.lineTo(p0);
    forward.lineTo(p0 - n);
  } else {
    forward.lineTo(p0 - n);
    backward.lineTo(p0 + n);
  }
}

void StrokeExpander::applyOuterJoin(detail::pathBuilder& b, Point p0, Vec2 u, Vec2 v, Vec2 a,
                                    Vec2 t, double hypotSq, double dot) {
  switch (style.Join) {
    case LineJoinMiter: {
      const double hypot = std::sqrt(hypotSq);
      // (hypot + dot) / (2 hypot) = cos^2(turn / 2): the miter ratio is 1 / cos(turn / 2).
      if ((hypot + dot) * style.MiterLimit * style.MiterLimit > 2 * hypot) {
        // Where the offset lines p0 + u + r a and p0 + v + s t meet. The divisor is the
        // signed cross product: with |cross| a left turn would put the point inside.
        const Point q = p0 + v;
        const Vec2 d = {v.X - u.X, v.Y - u.Y};
        const double cross = a.X * t.Y - a.Y * t.X;
        const double s = -(a.X * d.Y - a.Y * d.X) / cross;
        b.lineTo(q + t * s);
      }
      b.lineTo(p0 + v);
      return;
    }
    case LineJoinRound: {
      const double cross = u.X * v.Y - u.Y * v.X, dot = u.X * v.X + u.Y * v.Y;
      if (dot >= 0) {
        // At most a quarter turn: one arc, built without angles (turns below 1e-6
        // radians are a line).
        if (std::fabs(cross) < 1e-6 * dot) {
          b.lineTo(p0 + v);
        } else {
          quarterArc(b, p0, u, v);
        }
        return;
      }
      roundJoin(b, p0, u, std::atan2(cross, dot));
      return;
    }
    default:
      b.lineTo(p0 + v);
      return;
  }
}

void StrokeExpander::doLine(Vec2 n, Point p1) {
  forward.lineTo(p1 - n);
  backward.lineTo(p1 + n);
  lastPt = p1;
  lastNorm = n;
}

// Room for n more output elements, growing geometrically.
void StrokeExpander::reserveOutput(size_t n) {
  std::vector<PathElement>& out = output.elements;
  if (out.size() + n > out.capacity()) out.reserve(std::max(out.size() + n, 2 * out.capacity()));
}

void StrokeExpander::finish() {
  if (forward.empty()) return;
  reserveOutput(forward.elements.size() + backward.elements.size() + 8);
  output.elements.insert(output.elements.end(), forward.elements.begin(), forward.elements.end());
  output.current = forward.current;
  applyCap(lastPt, -lastNorm, false);
  appendReversed(backward);
  applyCap(startPt, startNorm, true);
  forward.clear();
  backward.clear();
}

void StrokeExpander::finishClosed() {
  if (forward.empty()) return;
  doJoin(startTan, false);
  reserveOutput(forward.elements.size() + backward.elements.size() + 4);
  output.elements.insert(output.elements.end(), forward.elements.begin(), forward.elements.end());
  output.current = forward.current;
  output.close();
  if (!backward.empty()) output.moveTo(endPoint(backward.elements.back()));
  appendReversed(backward);
  output.close();
  forward.clear();
  backward.clear();
}

void StrokeExpander::applyCap(Point c, Vec2 w, bool closing) {
  switch (style.Cap) {
    case LineCapRound:
      roundJoin(output, c, w, std::numbers::pi);
      if (closing) output.close();
      return;
    case LineCapSquare: {
      const Vec2 out = {-w.Y, w.X};  // points away from the path
      output.lineTo(c + w + out);
      output.lineTo(c - w + out);
      if (closing) {
        output.close();
      } else {
        output.lineTo(c - w);
      }
      return;
    }
    default:
      if (closing) {
        output.close();
      } else {
        output.lineTo(c - w);
      }
      return;
  }
}

void StrokeExpander::appendReversed(const detail::pathBuilder& b) {
  for (size_t i = b.elements.size(); i-- > 1;) {
    const Point s = endPoint(b.elements[i - 1]);
    const PathElement& e = b.elements[i];
    if (std::holds_alternative<LineTo>(e)) {
      output.lineTo(s);
    } else if (const auto* q = std::get_if<QuadTo>(&e)) {
      output.quadTo(q->Control, s);
    } else if (const auto* c = std::get_if<CubicTo>(&e)) {
      output.cubicTo(c->Control2, c->Control1, s);
    }
  }
}

}  // namespace kiv::stroke
