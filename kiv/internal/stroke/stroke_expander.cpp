#include "kiv/internal/stroke/stroke_expander.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>

namespace kiv::stroke {
namespace {

// A curve is cut into at most this many pieces (as many as 16 halvings would give):
// finite curves meet the tolerance long before, and tolerances below the precision of
// the coordinates still end.
constexpr double kMaxPieces = 65536;
// Turns back within this sine of a full reversal are reversals: what is left of the turn is
// the rounding of the two directions.
constexpr double kReversalSine = 1e-9;
// Lengths of a segment and of an offset line along it that differ by less than this share
// are the same: the difference is the rounding of the offset points.
constexpr double kSameLength = 1e-9;

Point operator+(Point p, Vec2 v) { return {p.X + v.X, p.Y + v.Y}; }
Point operator-(Point p, Vec2 v) { return {p.X - v.X, p.Y - v.Y}; }
Vec2 operator-(Point a, Point b) { return {a.X - b.X, a.Y - b.Y}; }
Vec2 operator-(Vec2 v) { return {-v.X, -v.Y}; }
Vec2 operator*(Vec2 v, double s) { return {v.X * s, v.Y * s}; }
double length(Vec2 v) { return std::sqrt(v.X * v.X + v.Y * v.Y); }
double lengthSq(Vec2 v) { return v.X * v.X + v.Y * v.Y; }

// The left normal of t scaled to half the line width.
Vec2 offsetNormal(Vec2 t, double halfWidth) {
  return Vec2{-t.Y, t.X} * (halfWidth / length(t));
}

bool finite(Point p) { return std::isfinite(p.X) && std::isfinite(p.Y); }

// Whether a direction change of cross product cross and dot product dot (cross² + dot² =
// hypotSq) turns straight back.
bool turnsBack(double cross, double dot, double hypotSq) {
  return dot < 0 && std::fabs(cross) <= kReversalSine * std::sqrt(hypotSq);
}

// Whether v runs straight back against u.
bool runsBack(Vec2 u, Vec2 v) {
  const double cross = u.X * v.Y - u.Y * v.X, dot = u.X * v.X + u.Y * v.Y;
  return turnsBack(cross, dot, cross * cross + dot * dot);
}

// The length of the line that ends side s when t runs straight back along it; 0 otherwise.
double backRun(const detail::outlineSide& s, Vec2 t) {
  if (s.cubic.empty() || s.cubic.back() != 0) return 0;
  const Vec2 d = s.pts.back() - s.pts[s.pts.size() - 2];
  return runsBack(d, t) ? length(d) : 0;
}

// Whether the line from `from` to `to` runs forward along dir.
bool runsAlong(Point from, Point to, Vec2 dir) {
  const Vec2 d = to - from;
  return d.X * dir.X + d.Y * dir.Y > 0;
}

// Whether side s, its last line ended at q instead, still runs forward along dir (an arc
// that ends the side is taken to).
bool innerRunsAlong(const detail::outlineSide& s, Point q, Vec2 dir) {
  if (s.cubic.empty() || s.cubic.back() != 0) return true;
  return runsAlong(s.pts[s.pts.size() - 2], q, dir);
}

// How far a cap reaches beyond its end point.
double capReach(LineCap cap, double width) { return cap == LineCapButt ? 0 : width / 2; }

// Pieces of equal parameter length that bring every piece's control points within tol of
// its chord. x is the bound, for a piece of parameter length 1 / n, times n²: each piece
// is then within x / n², so n is the least whole number above sqrt(x / tol).
int piecesFor(double x, double tol) {
  const double r = std::sqrt(x / tol);
  if (!(r < kMaxPieces)) return static_cast<int>(kMaxPieces);
  return static_cast<int>(r) + 1;
}

// The direction of the first of the vectors that is not zero (the last when all are).
Vec2 firstDirection(std::initializer_list<Vec2> vs) {
  for (const Vec2 v : vs) {
    if (v.X != 0 || v.Y != 0) return v;
  }
  return *(vs.end() - 1);
}

// Writers of outline pieces (an outline side, or a sink through sinkWriter) take these
// arcs with lineTo and cubicTo.
struct sinkWriter {
  OutlineSink& sink;
  void lineTo(Point p) { sink.LineTo(p); }
  void cubicTo(Point c1, Point c2, Point p) { sink.CubicTo(c1, c2, p); }
};

// One cubic approximating the arc of radius r around c from angle a0 to a1.
template <typename Writer>
void arcSegment(Writer& b, Point c, double r, double a0, double a1) {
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
template <typename Writer>
void quarterArc(Writer& b, Point c, Vec2 u, Vec2 v) {
  const double r2 = u.X * u.X + u.Y * u.Y;
  const double sinT = (u.X * v.Y - u.Y * v.X) / r2, cosT = (u.X * v.X + u.Y * v.Y) / r2;
  const double half = sinT / (1 + cosT);
  const double alpha = sinT * (std::sqrt(4 + 3 * half * half) - 1) / 3;
  const Point start = c + u, end = c + v;
  b.cubicTo(start + Vec2{-u.Y, u.X} * alpha, end - Vec2{-v.Y, v.X} * alpha, end);
}

// Appends to b (standing at c + u) the arc around c from offset u through angle theta.
template <typename Writer>
void roundJoin(Writer& b, Point c, Vec2 u, double theta) {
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

// Appends the outline to a list of elements.
class elementSink final : public OutlineSink {
 public:
  explicit elementSink(std::vector<PathElement>& out) : out(out) {}
  void MoveTo(Point p) override { out.emplace_back(stroke::MoveTo{p}); }
  void LineTo(Point p) override { out.emplace_back(stroke::LineTo{p}); }
  void CubicTo(Point c1, Point c2, Point p) override {
    out.emplace_back(stroke::CubicTo{c1, c2, p});
  }
  void Close() override { out.emplace_back(stroke::Close{}); }

 private:
  std::vector<PathElement>& out;
};

}  // namespace

std::vector<PathElement> StrokeExpander::Expand(const std::vector<PathElement>& elements) {
  std::vector<PathElement> out;
  ExpandInto(elements, out);
  return out;
}

void StrokeExpander::ExpandInto(const std::vector<PathElement>& elements,
                                std::vector<PathElement>& out) {
  out.clear();
  // Each input element yields a few offset points on either side.
  out.reserve(std::min<size_t>(4 * elements.size() + 8, size_t{1} << 20));
  elementSink s(out);
  ExpandTo(elements, s);
}

void StrokeExpander::ExpandTo(const std::vector<PathElement>& elements, OutlineSink& out) {
  sink = &out;
  forward.clear();
  backward.clear();
  startPt = lastPt = {};
  startNorm = startTan = lastTan = lastNorm = {};
  joinThresh = 2 * tolerance / style.Width;
  joinThreshSq = joinThresh * joinThresh;
  // r·(1 − cos(turn / 2)) < tolerance when cos(turn / 2) > c, so cos(turn) > 2c² − 1.
  const double c = 1 - tolerance / (style.Width / 2);
  bevelCos = c > 0 ? 2 * c * c - 1 : -1;

  dotPending = false;
  endFan.pending = false;
  const size_t count = elements.size();
  for (size_t i = 0; i < count; ++i) {
    const PathElement& e = elements[i];
    if (const auto* l = std::get_if<LineTo>(&e)) {
      if (l->Point == lastPt) {
        dotPending = true;
        continue;
      }
      lineTo(l->Point);
    } else if (const auto* q = std::get_if<QuadTo>(&e)) {
      if (q->Control == lastPt && q->Point == lastPt) {
        dotPending = true;
        continue;
      }
      flattenQuad(q->Control, q->Point);
    } else if (const auto* c = std::get_if<CubicTo>(&e)) {
      if (c->Control1 == lastPt && c->Control2 == lastPt && c->Point == lastPt) {
        dotPending = true;
        continue;
      }
      flattenCubic(c->Control1, c->Control2, c->Point);
    } else if (const auto* m = std::get_if<MoveTo>(&e)) {
      finish();
      startPt = lastPt = m->Point;
      // A subpath of one line (a dash, a grid line, a tick) outlined at once.
      const auto* l = i + 1 < count ? std::get_if<LineTo>(&elements[i + 1]) : nullptr;
      if (l != nullptr && l->Point != lastPt &&
          (i + 2 == count || std::holds_alternative<MoveTo>(elements[i + 2]))) {
        singleLine(m->Point, l->Point);
        ++i;
      }
    } else {
      if (lastPt != startPt) lineTo(startPt);
      dotPending = true;
      finishClosed();
    }
  }
  finish();
  sink = nullptr;
}

// Whether the path's own vertex at the pen, between the last element and one that starts
// in direction dir, is smooth with a curve on either side of it: then the turn there is
// flattening's, as at a vertex inside a curve. Between two lines the vertex keeps its
// join.
bool StrokeExpander::smoothJoint(Vec2 dir, bool curve) const {
  if (forward.empty() || !(endCurve || curve)) return false;
  const double cross = endDir.X * dir.Y - endDir.Y * dir.X;
  const double dot = endDir.X * dir.X + endDir.Y * dir.Y;
  return dot > 0 && smoothTurn(std::fabs(cross), cross * cross + dot * dot);
}

// Notes an element that drew: it started in direction in and ended in direction out.
void StrokeExpander::drewElement(Vec2 in, Vec2 out, bool curve, bool firstOfSubpath) {
  if (firstOfSubpath) {
    startDir = in;
    startCurve = curve;
  }
  endDir = out;
  endCurve = curve;
}

void StrokeExpander::lineTo(Point p) {
  const Vec2 t = p - lastPt;
  const bool first = forward.empty();
  const bool smooth = smoothJoint(t, false);
  // A line going smoothly on from a curve covers the fan at the curve's end as far as
  // it reaches.
  settleEndFan(smooth ? length(t) : 0);
  segmentTo(t, p, smooth ? Joint::InsideCurve : Joint::Vertex);
  drewElement(t, t, false, first);
}

void StrokeExpander::curvePoint(Point p, Vec2 in, bool& first, bool joint) {
  const Vec2 t = p - lastPt;
  if (!(lengthSq(t) > 1e-10)) return;
  if (first) {
    first = false;
    segmentTo(t, p, beginCurve(in, joint));
    return;
  }
  segmentTo(t, p, Joint::InsideCurve);
}

// The path's vertex where a curve begins is joined with the curve's own direction there,
// in, as Cairo and SVG join it: the miter ratio and the sides' start follow the curve, not
// its first flattened piece. Returns how that piece then turns from in. A curve that runs
// straight back, or a band still being cut back, is joined by its first piece instead,
// whose length the cut back takes.
StrokeExpander::Joint StrokeExpander::beginCurve(Vec2 in, bool joint) {
  const Joint kind = joint ? Joint::InsideCurve : Joint::Vertex;
  settleEndFan(0);
  smoothCurveStart = joint;
  if (!forward.empty() && (cuttingSide != 0 || runsBack(lastTan, in))) return kind;
  lastNorm = doJoin(in, kind);
  lastTan = in;
  return Joint::CurveStart;
}

// The last flattened piece turns to the curve's own direction where it ends, out, so that
// the next join and the end cap follow the curve.
void StrokeExpander::finishCurve(Vec2 out) {
  if (cuttingSide != 0 || runsBack(lastTan, out)) return;
  const double cover = endCover;  // the lines the last piece ran back over stay covered
  lastNorm = doJoin(out, Joint::CurveEnd);
  lastTan = out;
  endCover = cover;
}


// A curve with a non-finite point is dropped: no tolerance can be met along it.
void StrokeExpander::flattenQuad(Point p1, Point p2) {
  const Point p0 = lastPt;
  if (!finite(p0) || !finite(p1) || !finite(p2)) return;
  // B(t) = p0 + t (b + t a); a = p0 - 2 p1 + p2 is the second difference, and a piece of
  // parameter length h has its control point |a| h² / 2 from its chord's midpoint.
  const Vec2 a = {p0.X - 2 * p1.X + p2.X, p0.Y - 2 * p1.Y + p2.Y};
  const Vec2 b = {2 * (p1.X - p0.X), 2 * (p1.Y - p0.Y)};
  const int n = piecesFor(length(a) / 2, tolerance);
  const Vec2 in = firstDirection({p1 - p0, p2 - p0}), out = firstDirection({p2 - p1, p2 - p0});
  const bool joint = smoothJoint(in, true), firstOfSubpath = forward.empty();
  const double step = 1.0 / n;
  bool first = true;
  for (int i = 1; i < n; ++i) {
    const double t = i * step;
    curvePoint({p0.X + t * (b.X + t * a.X), p0.Y + t * (b.Y + t * a.Y)}, in, first, joint);
  }
  curvePoint(p2, in, first, joint);
  if (first) return;
  finishCurve(out);
  drewElement(in, out, true, firstOfSubpath);
}

void StrokeExpander::flattenCubic(Point p1, Point p2, Point p3) {
  const Point p0 = lastPt;
  if (!finite(p0) || !finite(p1) || !finite(p2) || !finite(p3)) return;
  // A piece of parameter length h has second differences within h² max(|d1|, |d2|), and
  // its control points lie within (2 |d1'| + |d2'|) / 3 of the chord (at a third and
  // two thirds of it), so within that bound.
  const Vec2 d1 = {p0.X - 2 * p1.X + p2.X, p0.Y - 2 * p1.Y + p2.Y};
  const Vec2 d2 = {p1.X - 2 * p2.X + p3.X, p1.Y - 2 * p2.Y + p3.Y};
  const int n = piecesFor(std::sqrt(std::max(lengthSq(d1), lengthSq(d2))), tolerance);
  // B(t) = p0 + t (c + t (b + t a)).
  const Vec2 c = {3 * (p1.X - p0.X), 3 * (p1.Y - p0.Y)};
  const Vec2 b = {3 * d1.X, 3 * d1.Y};
  const Vec2 a = {p3.X - p0.X + 3 * (p1.X - p2.X), p3.Y - p0.Y + 3 * (p1.Y - p2.Y)};
  const Vec2 in = firstDirection({p1 - p0, p2 - p0, p3 - p0});
  const Vec2 out = firstDirection({p3 - p2, p3 - p1, p3 - p0});
  const bool joint = smoothJoint(in, true), firstOfSubpath = forward.empty();
  const double step = 1.0 / n;
  bool first = true;
  for (int i = 1; i < n; ++i) {
    const double t = i * step;
    curvePoint({p0.X + t * (c.X + t * (b.X + t * a.X)), p0.Y + t * (c.Y + t * (b.Y + t * a.Y))},
               in, first, joint);
  }
  curvePoint(p3, in, first, joint);
  if (first) return;
  finishCurve(out);
  drewElement(in, out, true, firstOfSubpath);
}

void StrokeExpander::segmentTo(Vec2 t, Point p1, Joint joint) {
  const Vec2 n = doJoin(t, joint);
  lastTan = t;
  doLine(n, p1);
}

Vec2 StrokeExpander::doJoin(Vec2 t, Joint joint) {
  const Point p0 = lastPt;
  const Vec2 n = offsetNormal(t, style.Width / 2);
  endCover = -1;
  if (forward.empty()) {
    forward.moveTo(p0 - n);
    backward.moveTo(p0 + n);
    startTan = t;
    startNorm = n;
    cuttingSide = 0;
    startCover = -1;
    return n;
  }
  joinWithPrevious(p0, n, t, joint);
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

// Whether a turn whose cosine is dot / sqrt(hypotSq) (dot > 0) keeps the bevel between
// the two offset points within tolerance of the round join's arc, r·(1 − cos(turn / 2)):
// whether the cosine exceeds bevelCos.
bool StrokeExpander::bevelWithinTolerance(double dot, double hypotSq) const {
  return bevelCos <= 0 || dot * dot > bevelCos * bevelCos * hypotSq;
}

void StrokeExpander::joinWithPrevious(Point p0, Vec2 n, Vec2 t, Joint joint) {
  const Vec2 a = lastTan;
  const double cross = a.X * t.Y - a.Y * t.X;
  const double dot = a.X * t.X + a.Y * t.Y;
  const double hypotSq = cross * cross + dot * dot;
  const Vec2 m = lastNorm;  // offsetNormal(a), kept by doLine
  turnedInside = false;
  if (cuttingSide != 0) {
    const double side = cuttingSide;
    cuttingSide = 0;
    if (runsBack(-a, t)) {
      // Straight on after a segment that ran back over lines of the inner side: the
      // crossing moves on to where this segment ends.
      detail::outlineSide& inner = side > 0 ? backward : forward;
      (side > 0 ? forward : backward).lineTo(p0 - n * side);
      inner.pts.pop_back();
      inner.cubic.pop_back();
      cutBack(inner, side, p0, n, t);
      return;
    }
  }
  // Inside a curve, the lengths of the pieces before and after the turn: none where it turns
  // from the curve's own direction (but the last line of an element the curve goes smoothly
  // on from), to it (the next element's is not known yet), or to the subpath's first piece
  // on closing.
  // (Measured only where a turn pivots: most joins never need them.)
  const auto lenBefore = [&] {
    return joint == Joint::CurveStart && !smoothCurveStart ? 0 : length(lastLineTo - lastLineFrom);
  };
  const auto lenAfter = [&] { return joint == Joint::CurveEnd || closingJoin ? 0 : length(t); };
  if (joint != Joint::Vertex && dot > 0 && bevelWithinTolerance(dot, hypotSq)) {
    // The inner side of the turn: backward (p + n) for a left turn, forward otherwise. Its
    // points are moved below only where its lines keep running along the path: where the
    // pen's half width reaches beyond the curve's centre of curvature (a circle stroked as
    // wide as its diameter, a tight bend stroked wide), they would run back, and the
    // outline would fold over itself, leaving a sliver uncovered where the stroke is
    // solid. There the inner side passes through the path point instead.
    const double side = cross > 0 ? 1 : -1;
    detail::outlineSide& inner = side > 0 ? backward : forward;
    detail::outlineSide& outer = side > 0 ? forward : backward;
    if (joint == Joint::CurveStart) {
      // The first piece starts from the curve's sides.
      if (!runsAlong(p0 + m * side, p0 + t + n * side, t)) {
        pivotInner(inner, p0, m * side, n * side, lenBefore(), lenAfter(), joint);
      }
      return;
    }
    if (joint == Joint::CurveEnd) {
      // The last piece ends on the curve's sides.
      outer.pts.back() = p0 - n * side;
      if (innerRunsAlong(inner, p0 + n * side, a)) {
        inner.pts.back() = p0 + n * side;
      } else {
        pivotInner(inner, p0, m * side, n * side, lenBefore(), lenAfter(), joint);
      }
      return;
    }
    // A vertex that flattening put inside a curve (or a smooth joint of one), turning too
    // little for a join to show:
    // both sides turn where their offset lines meet, p0 ∓ (m + n)·r² / (r² + m·n), in
    // place of doLine's p0 ∓ m. Beyond the offset curve by r·(1 / cos(turn / 2) - 1),
    // within the tolerance as the bevel's shortfall is, with one point a side.
    const double r2 = lengthSq(m);
    const double k = r2 / (r2 + m.X * n.X + m.Y * n.Y);
    const Vec2 v = Vec2{m.X + n.X, m.Y + n.Y} * k;
    outer.pts.back() = p0 - v * side;
    const Point q = p0 + v * side;
    // Where the closing join meets the first piece, the first piece's inner side is laid.
    const Point next = closingJoin && inner.cubic.size() > 0 && inner.cubic[0] == 0
                           ? inner.pts[1]
                           : p0 + t + n * side;
    if (innerRunsAlong(inner, q, a) && runsAlong(q, next, t)) {
      inner.pts.back() = q;
    } else {
      pivotInner(inner, p0, m * side, n * side, lenBefore(), lenAfter(), joint);
    }
    turnedInside = true;
    return;
  }
  if (dot > 0 && smoothTurn(std::fabs(cross), hypotSq)) {
    forward.lineTo(p0 - n);
    backward.lineTo(p0 + n);
    return;
  }
  // Inside a curve the sides go round the turn, whatever the path's join: the stroke of a
  // curve is swept by the pen, which joins nothing.
  const LineJoin join = joint == Joint::Vertex ? style.Join : LineJoinRound;
  if (turnsBack(cross, dot, hypotSq)) {
    turnBack(p0, n, t, join);
    return;
  }
  if (cross > 0) {
    applyOuterJoin(forward, p0, -m, -n, a, t, hypotSq, dot, join);
    if (joint == Joint::Vertex) {
      backward.lineTo(p0);
      backward.lineTo(p0 + n);
    } else {
      pivotInner(backward, p0, m, n, lenBefore(), lenAfter(), joint);
    }
  } else if (cross < 0) {
    applyOuterJoin(backward, p0, m, n, a, t, hypotSq, dot, join);
    if (joint == Joint::Vertex) {
      forward.lineTo(p0);
      forward.lineTo(p0 - n);
    } else {
      pivotInner(forward, p0, -m, -n, lenBefore(), lenAfter(), joint);
    }
  } else {
    forward.lineTo(p0 - n);
    backward.lineTo(p0 + n);
  }
}

// The inner side of a turn inside a curve passes through the path point p0, from offset u
// to offset v: the outline covers the bands of the pieces on either side, whatever the
// turn. The pen sweeps the fan between u and v too; where the pieces are too short for
// their bands to cover it (a bend tighter than the half width, whose inner side the pen
// sweeps backwards), the fan is a contour of its own, oriented as the bands are.
void StrokeExpander::pivotInner(detail::outlineSide& inner, Point p0, Vec2 u, Vec2 v,
                                double lenBefore, double lenAfter, Joint joint) {
  inner.lineTo(p0);
  inner.lineTo(p0 + v);
  if (joint == Joint::CurveEnd) {
    // The fan lies ahead of the curve's end, where the next element may cover it.
    endFan = {true, p0, u, v, lenBefore};
    return;
  }
  addFan(p0, u, v, lenBefore, lenAfter);
}

// Settles the fan at the end of the last curve: an element that goes on from there covers
// it up to lenAfter along.
void StrokeExpander::settleEndFan(double lenAfter) {
  if (!endFan.pending) return;
  endFan.pending = false;
  addFan(endFan.p0, endFan.u, endFan.v, endFan.lenBefore, lenAfter);
}

void StrokeExpander::addFan(Point p0, Vec2 u, Vec2 v, double lenBefore, double lenAfter) {
  // A point of the fan at angle φ from u and within the tolerance of the pen's end lies
  // on the band before p0 when r·sin φ is within lenBefore, on the one after when
  // r·sin(turn - φ) is within lenAfter: some such point lies on neither when the angles
  // whose sines are len / r add up to less than the turn.
  const double r = style.Width / 2 - tolerance;
  if (!(r > 0)) return;
  const double cross = u.X * v.Y - u.Y * v.X, dot = u.X * v.X + u.Y * v.Y;
  const double turn = std::atan2(std::fabs(cross), dot);
  const auto within = [&](double len) {
    return len >= r ? std::numbers::pi / 2 : std::asin(len / r);
  };
  if (!(within(lenBefore) + within(lenAfter) < turn)) return;
  // Counterclockwise from the first offset, as the bands run.
  const Vec2 from = cross > 0 ? u : v, to = cross > 0 ? v : u;
  sink->MoveTo(p0);
  sink->LineTo(p0 + from);
  if (bevelWithinTolerance(dot, cross * cross + dot * dot)) {
    sink->LineTo(p0 + to);
  } else {
    sinkWriter out{*sink};
    roundJoin(out, p0, from, turn);
  }
  sink->Close();
}

// The pen turns back on itself (exactly, up to the rounding of the directions), so the new
// segment runs back over the band of the last one. One side, the outer one, goes round the
// turn: a half circle beyond it for a round join; straight across for a mitre, which cannot
// meet, and for a bevel. Were both legs' bands drawn in full, the stretch they share would
// be covered twice, and coverage adds up where an outline overlaps itself: every pixel that
// the shared edges cut would get up to twice its ink. So the other side, the inner one,
// is cut back (cutBack) to where the new segment stops running over it: the legs together
// are one band, as the stroke's painted area is. The inner side is the one whose last line
// the new segment runs back along further (backward when both are alike), so that a
// zig-zag along one line is cut back at every turn.
void StrokeExpander::turnBack(Point p0, Vec2 n, Vec2 t, LineJoin join) {
  const double fRun = backRun(forward, t), bRun = backRun(backward, t);
  const double side = bRun >= fRun ? 1 : -1;
  detail::outlineSide& inner = side > 0 ? backward : forward;
  detail::outlineSide& outer = side > 0 ? forward : backward;
  // The outer side stands at p0 + side·n: turning that offset by a quarter in the sweep's
  // direction reaches the tip p0 - t/|t|·Width/2.
  if (join == LineJoinRound) {
    roundJoin(outer, p0, n * side, side * std::numbers::pi);
  } else {
    outer.lineTo(p0 - n * side);
  }
  cutBack(inner, side, p0, n, t);
}

// The inner side's lines that run straight against t end, one after another, where the
// segment p0 -> p0 + t starts; the segment takes back as much of them as its length, the
// last line taken back only in part. Where that stops (the segment's end, or the start
// of the first line it does not run along) the side crosses the band to the new offset
// line; doLine then goes on from there to the segment's end.
void StrokeExpander::cutBack(detail::outlineSide& inner, double side, Point p0, Vec2 n,
                             Vec2 t) {
  const double len = length(t);
  const Vec2 dir = t * (1 / len);
  double left = len;  // of the segment, still to run back over the side's lines
  while (left > 0 && !inner.cubic.empty() && inner.cubic.back() == 0) {
    // A line of no length (a straight joint repeats its point) is passed over.
    if (inner.pts.back() != inner.pts[inner.pts.size() - 2]) {
      const double run = backRun(inner, t);
      if (!(run > 0)) break;
      if (left < run * (1 - kSameLength)) {
        inner.pts.back() = inner.pts.back() + dir * left;
        endCover = run - left;
        left = 0;
        break;
      }
      left = left > run * (1 + kSameLength) ? left - run : 0;
    }
    inner.pts.pop_back();
    inner.cubic.pop_back();
  }
  // Back over the whole first segment (the side is down to its start point).
  if (inner.pts.size() == 1) startCover = left;
  if (left > 0) {
    inner.lineTo(p0 + dir * (len - left) + n * side);
  } else {
    cuttingSide = side;  // doLine's point is the crossing
  }
}

void StrokeExpander::applyOuterJoin(detail::outlineSide& b, Point p0, Vec2 u, Vec2 v, Vec2 a,
                                    Vec2 t, double hypotSq, double dot, LineJoin join) {
  switch (join) {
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
  lastLineFrom = lastPt;
  lastLineTo = p1;
  forward.lineTo(p1 - n);
  backward.lineTo(p1 + n);
  lastPt = p1;
  lastNorm = n;
}

void StrokeExpander::singleLine(const Point& p0, const Point& p) {
  // What lineTo and finishOpen make of it: neither cap is covered by the band. In
  // scalars, the same operations as offsetNormal's and the points', with the points read
  // where they lie: points passed in registers were stored and read back as one vector, at
  // a cost of most of a dash.
  if (style.Cap == LineCapButt) {
    const std::array<Point, 4> c = ButtLineOutline(p0, p, style.Width);
    sink->MoveTo(c[0]);
    sink->LineTo(c[1]);
    sink->LineTo(c[2]);
    sink->LineTo(c[3]);
    sink->Close();
    lastPt = p;
    return;
  }
  const double tx = p.X - p0.X, ty = p.Y - p0.Y;
  const double s = style.Width / 2 / std::sqrt(tx * tx + ty * ty);
  const double nx = -ty * s, ny = tx * s;
  sink->MoveTo({p0.X - nx, p0.Y - ny});
  sink->LineTo({p.X - nx, p.Y - ny});
  applyCap(p, Vec2{-nx, -ny}, false, style.Cap);
  sink->LineTo({p0.X + nx, p0.Y + ny});
  applyCap(p0, Vec2{nx, ny}, true, style.Cap);
  lastPt = p;
}

void StrokeExpander::emitForward() {
  const std::vector<Point>& pts = forward.pts;
  sink->MoveTo(pts[0]);
  size_t i = 1;
  for (const uint8_t cubic : forward.cubic) {
    if (cubic != 0) {
      sink->CubicTo(pts[i], pts[i + 1], pts[i + 2]);
      i += 3;
    } else {
      sink->LineTo(pts[i++]);
    }
  }
}

// A subpath that drew nothing but has a segment of no length shows its round caps: a disc
// at its point. It has no direction of its own, so a square cap, which would need one to
// be turned along, draws nothing there (as in Cairo, which users rely on); a dash of no
// length on a path is a different matter, turned along the path by the dasher.
void StrokeExpander::emitDot(Point c) {
  dotPending = false;
  if (style.Cap != LineCapRound) return;
  const Vec2 n = {0, style.Width / 2};
  sink->MoveTo(c - n);
  applyCap(c, -n, false, style.Cap);
  applyCap(c, n, true, style.Cap);
}

void StrokeExpander::finish() {
  if (forward.empty()) {
    if (dotPending) emitDot(startPt);
    return;
  }
  finishOpen(style.Cap);
}

void StrokeExpander::finishOpen(LineCap cap) {
  dotPending = false;
  settleEndFan(0);
  emitForward();
  // A cap inside a band that ran back over its end is drawn butt: the band covers it. A
  // subpath that ends where it began, coming straight back along its first segment, has
  // both caps on one spot facing one way: one of them is drawn.
  const double reach = capReach(cap, style.Width);
  const bool capsMeet = lastPt == startPt && runsBack(startTan, lastTan);
  applyCap(lastPt, -lastNorm, false, endCover >= reach || capsMeet ? LineCapButt : cap);
  appendReversed(backward);
  applyCap(startPt, startNorm, true, startCover >= reach ? LineCapButt : cap);
  forward.clear();
  backward.clear();
}

void StrokeExpander::finishClosed() {
  if (forward.empty()) {
    if (dotPending) emitDot(startPt);
    return;
  }
  if (runsBack(lastTan, startTan)) {
    // The closing join turns straight back: the stroke is that of the open subpath, whose
    // caps meet and draw the join (a half circle for a round join, nothing for a mitre or
    // a bevel).
    finishOpen(style.Join == LineJoinRound ? LineCapRound : LineCapButt);
    return;
  }
  dotPending = false;
  settleEndFan(0);
  closingJoin = true;
  doJoin(startTan, smoothJoint(startDir, startCurve) ? Joint::InsideCurve : Joint::Vertex);
  closingJoin = false;
  if (turnedInside) {
    // The sides start where they now end, where the last and first offset lines meet.
    forward.pts[0] = forward.pts.back();
    backward.pts[0] = backward.pts.back();
  }
  emitForward();
  sink->Close();
  if (!backward.empty()) sink->MoveTo(backward.pts.back());
  appendReversed(backward);
  sink->Close();
  forward.clear();
  backward.clear();
}

void StrokeExpander::applyCap(Point c, Vec2 w, bool closing, LineCap cap) {
  switch (cap) {
    case LineCapRound: {
      sinkWriter out{*sink};
      roundJoin(out, c, w, std::numbers::pi);
      if (closing) sink->Close();
      return;
    }
    case LineCapSquare: {
      const Vec2 out = {-w.Y, w.X};  // points away from the path
      sink->LineTo(c + w + out);
      sink->LineTo(c - w + out);
      if (closing) {
        sink->Close();
      } else {
        sink->LineTo(c - w);
      }
      return;
    }
    default:
      if (closing) {
        sink->Close();
      } else {
        sink->LineTo(c - w);
      }
      return;
  }
}

// Each element from the last to the first, run backward: it ends where it started.
void StrokeExpander::appendReversed(const detail::outlineSide& b) {
  const std::vector<Point>& pts = b.pts;
  size_t end = pts.size();  // one past the current element's last point
  for (size_t k = b.cubic.size(); k-- > 0;) {
    if (b.cubic[k] != 0) {
      sink->CubicTo(pts[end - 2], pts[end - 3], pts[end - 4]);
      end -= 3;
    } else {
      sink->LineTo(pts[end - 2]);
      end -= 1;
    }
  }
}

}  // namespace kiv::stroke
