/*
 * Converts a glyph outline into contours of line, quadratic and cubic edges, colours them by
 * corner, and measures signed distances from points to single edges. FromOutline comes first: it
 * fixes each contour's winding, then the shape's bounds, then the orientation on which distance
 * signs depend. AssignColors then rewrites edge colours in place. Distance queries dispatch on the
 * edge's type to the detail functions, where a quadratic's nearest point comes from a cubic
 * equation and a cubic's from Newton iteration. The same polynomial solvers find the extrema of a
 * cubic's bounds, while flattening and the winding number work on chords instead.
 */
#include "kiv/text/msdf/shape.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kiv::text::msdf {

namespace {

constexpr double kMaxDistance = std::numeric_limits<double>::max();

bool inUnitInterval(double t) { return t >= 0 && t <= 1; }  // false for NaN

// The signed distance from p to the curve point b with derivative d at parameter t: the
// sign is that of cross(d, p - b) (zero counts as positive), and an end point carries
// how head-on p approaches it.
SignedDistance distanceAt(Point b, Point d, Point p, double t) {
  const Point toP = p.Sub(b);
  double dist = toP.Length();
  if (d.Cross(toP) < 0) dist = -dist;
  double dot = 0;
  // The exact comparison is enough, since the ends are tried as literal 0 and 1 and Newton's clamp
  // returns those same values. Inside the curve dot stays 0, so an interior point wins a tie
  // against an end point approached at a slant.
  if (t == 0 || t == 1) dot = std::abs(d.Normalized().Dot(toP.Normalized()));
  return {dist, dot};
}

// The edge run backwards: the same curve from its end to its start.
Edge reversed(const Edge& e) {
  const auto& p = e.Points;
  switch (e.Type) {
    case EdgeLinear:
      return NewLinearEdge(p[1], p[0]);
    case EdgeQuadratic:
      return NewQuadraticEdge(p[2], p[1], p[0]);
    case EdgeCubic:
      return NewCubicEdge(p[3], p[2], p[1], p[0]);
  }
  return e;
}

// The distance sign takes a filled region to lie left of its edges (positive winding, as
// TrueType outlines come in this y-down space). CFF outlines wind the other way round, so
// a shape whose contours enclose a negative area in total is turned round as a whole;
// holes, which wind against their outer contour, stay holes.
void orientContours(Shape& shape) {
  double total = 0;
  for (const auto& c : shape.Contours) total += c->Winding;
  // Written as a negation so that a NaN total, like zero or a positive one, leaves the shape as it
  // is.
  if (!(total < 0)) return;
  for (auto& c : shape.Contours) {
    std::vector<Edge> edges;
    edges.reserve(c->Edges.size());
    // Both the order of the edges and each edge itself are reversed; doing only one would break
    // the joins between one edge's end and the next one's start.
    for (auto it = c->Edges.rbegin(); it != c->Edges.rend(); ++it) {
      Edge e = reversed(*it);
      // The edge constructors give white, so the colour has to be carried over.
      e.Color = it->Color;
      edges.push_back(e);
    }
    c->Edges = std::move(edges);
    // Swapping start and end negates each term of the winding sum, so a sign change replaces a new
    // calculation.
    c->Winding = -c->Winding;
  }
}

Rect boxOf(Point a, Point b) {
  return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
}

}  // namespace

double Point::Length() const { return std::sqrt(X * X + Y * Y); }

Point Point::Normalized() const {
  const double len = Length();
  // A zero vector stays zero instead of becoming NaN, so dot products taken with it are 0.
  if (len == 0) return {0, 0};
  return {X / len, Y / len};
}

Rect Rect::Union(const Rect& o) const {
  return {std::min(MinX, o.MinX), std::min(MinY, o.MinY), std::max(MaxX, o.MaxX),
          std::max(MaxY, o.MaxY)};
}

Rect Rect::Expand(double margin) const {
  return {MinX - margin, MinY - margin, MaxX + margin, MaxY + margin};
}

// Orders by absolute distance, then by the smaller Dot. At a corner shared by two edges both
// distances are equal, and the edge that p faces more squarely wins and supplies the sign. A full
// tie is false, so the candidate found first is kept.
bool SignedDistance::IsCloserThan(const SignedDistance& o) const {
  const double a = std::abs(Distance), b = std::abs(o.Distance);
  if (a < b) return true;
  return a == b && Dot < o.Dot;
}

Edge NewLinearEdge(Point p0, Point p1) {
  return Edge{EdgeLinear, {p0, p1, Point{}, Point{}}, ColorWhite};
}

Edge NewQuadraticEdge(Point p0, Point p1, Point p2) {
  return Edge{EdgeQuadratic, {p0, p1, p2, Point{}}, ColorWhite};
}

Edge NewCubicEdge(Point p0, Point p1, Point p2, Point p3) {
  return Edge{EdgeCubic, {p0, p1, p2, p3}, ColorWhite};
}

Point Edge::EndPoint() const {
  switch (Type) {
    case EdgeLinear:
      return Points[1];
    case EdgeQuadratic:
      return Points[2];
    case EdgeCubic:
      return Points[3];
  }
  return Points[0];
}

Point Edge::PointAt(double t) const {
  const auto& p = Points;
  switch (Type) {
    case EdgeLinear:
      return p[0].Add(p[1].Sub(p[0]).Mul(t));
    case EdgeQuadratic:
      return detail::evaluateQuadratic(p[0], p[1], p[2], t);
    case EdgeCubic:
      return detail::evaluateCubic(p[0], p[1], p[2], p[3], t);
  }
  return p[0];
}

// The result is not of unit length, and it is zero where a curve's control point coincides with
// the end being asked about. Callers that need a pure direction normalise it.
Point Edge::DirectionAt(double t) const {
  const auto& p = Points;
  switch (Type) {
    case EdgeLinear:
      return p[1].Sub(p[0]);
    case EdgeQuadratic:
      return detail::quadraticDerivative(p[0], p[1], p[2], t);
    case EdgeCubic:
      return detail::cubicDerivative(p[0], p[1], p[2], p[3], t);
  }
  return {1, 0};
}

msdf::SignedDistance Edge::SignedDistance(Point q) const {
  const auto& p = Points;
  switch (Type) {
    case EdgeLinear:
      return detail::linearSignedDistance(p[0], p[1], q);
    case EdgeQuadratic:
      return detail::quadraticSignedDistance(p[0], p[1], p[2], q);
    case EdgeCubic:
      return detail::cubicSignedDistance(p[0], p[1], p[2], p[3], q);
  }
  return {kMaxDistance, 0};
}

Rect Edge::Bounds() const {
  const auto& p = Points;
  switch (Type) {
    case EdgeLinear:
      return detail::linearBounds(p[0], p[1]);
    case EdgeQuadratic:
      return detail::quadraticBounds(p[0], p[1], p[2]);
    case EdgeCubic:
      return detail::cubicBounds(p[0], p[1], p[2], p[3]);
  }
  return {};
}

Rect Contour::Bounds() const {
  if (Edges.empty()) return {};
  // Starts from the first edge's box, not an empty Rect, which would pull the origin into the
  // bounds.
  Rect r = Edges.front().Bounds();
  for (size_t i = 1; i < Edges.size(); ++i) r = r.Union(Edges[i].Bounds());
  return r;
}

// Half the sum of cross products of each edge's end points, which is the signed area of the
// polygon through them; curves count as their chords. The square (0, 0), (10, 0), (10, 10), (0,
// 10) sums 0 + 100 + 100 + 0 and gives 100; run the other way it gives -100.
void Contour::CalculateWinding() {
  double sum = 0;
  for (const Edge& e : Edges) {
    const Point s = e.StartPoint(), t = e.EndPoint();
    sum += s.X * t.Y - s.Y * t.X;
  }
  Winding = 0.5 * sum;
}

int64_t Shape::EdgeCount() const {
  int64_t n = 0;
  for (const auto& c : Contours) n += static_cast<int64_t>(c->Edges.size());
  return n;
}

void Shape::CalculateBounds() {
  if (Contours.empty()) {
    Bounds = {};
    return;
  }
  Rect r = Contours.front()->Bounds();
  for (size_t i = 1; i < Contours.size(); ++i) r = r.Union(Contours[i]->Bounds());
  Bounds = r;
}

// A null or empty outline gives a shape without contours. No closing edge is added: a contour
// closes only if its segments draw back to the start.
Shape FromOutline(const GlyphOutline* outline) {
  Shape shape;
  if (outline == nullptr || outline->Segments.empty()) return shape;

  Point pen{0, 0};
  std::unique_ptr<Contour> contour;
  // Hands over the contour being built, with its winding set because orientContours sums it later.
  // A contour without edges, such as one from a lone MoveTo, is dropped.
  auto finish = [&] {
    if (contour != nullptr && !contour->Edges.empty()) {
      contour->CalculateWinding();
      shape.AddContour(std::move(contour));
    }
    contour.reset();
  };
  // Covers a drawing segment that comes before any MoveTo: its contour starts at the pen's initial
  // (0, 0).
  auto ensure = [&] {
    if (contour == nullptr) contour = std::make_unique<Contour>();
  };
  auto pt = [](const OutlinePoint& p) {
    return Point{static_cast<double>(p.X), static_cast<double>(p.Y)};
  };

  for (const OutlineSegment& seg : outline->Segments) {
    switch (seg.Op) {
      case OutlineOp::MoveTo:
        finish();
        contour = std::make_unique<Contour>();
        pen = pt(seg.Points[0]);
        break;
      case OutlineOp::LineTo: {
        ensure();
        const Point to = pt(seg.Points[0]);
        // A line no longer than 1e-6 has no usable direction and adds no edge. The pen still
        // moves, so the next segment starts from the point the outline names.
        if (to.Sub(pen).LengthSquared() > 1e-12) contour->AddEdge(NewLinearEdge(pen, to));
        pen = to;
        break;
      }
      case OutlineOp::QuadTo: {
        ensure();
        const Point c = pt(seg.Points[0]), to = pt(seg.Points[1]);
        contour->AddEdge(NewQuadraticEdge(pen, c, to));
        pen = to;
        break;
      }
      case OutlineOp::CubicTo: {
        ensure();
        const Point c1 = pt(seg.Points[0]), c2 = pt(seg.Points[1]), to = pt(seg.Points[2]);
        contour->AddEdge(NewCubicEdge(pen, c1, c2, to));
        pen = to;
        break;
      }
      default:
        break;
    }
  }
  // No MoveTo follows the last contour, so it is handed over here, before the bounds and the
  // orientation read the contours.
  finish();
  shape.CalculateBounds();
  orientContours(shape);
  return shape;
}

double AngleBetween(Point a, Point b) {
  const double la = a.Length(), lb = b.Length();
  if (la == 0 || lb == 0) return 0;
  // Rounding can push the cosine of parallel vectors just past 1, where asin would return NaN. The
  // result runs from 0 (same direction) to pi (opposite).
  const double c = std::clamp(a.Dot(b) / (la * lb), -1.0, 1.0);
  return std::numbers::pi / 2 - std::asin(c);
}

void assignContourColors(Contour& contour, double angleThreshold) {
  auto& edges = contour.Edges;
  const size_t n = edges.size();
  if (n == 0) return;
  if (n == 1) {
    edges[0].Color = ColorWhite;
    return;
  }

  // Indices of the edges that end at a corner, in ascending order; the last edge is compared with
  // the first, as the contour is cyclic.
  std::vector<size_t> corners;
  for (size_t i = 0; i < n; ++i) {
    const Point dirOut = edges[i].DirectionAt(1).Normalized();
    const Point dirIn = edges[(i + 1) % n].DirectionAt(0).Normalized();
    if (AngleBetween(dirOut, dirIn) > angleThreshold) corners.push_back(i);
  }
  if (corners.empty()) {
    for (Edge& e : edges) e.Color = ColorWhite;
    return;
  }

  // Edges after corner k up to and including the one ending at the next corner share
  // one colour of the cycle.
  static constexpr EdgeColor kCycle[3] = {ColorCyan, ColorMagenta, ColorYellow};
  const size_t m = corners.size();
  for (size_t k = 0; k < m; ++k) {
    const size_t start = corners[k];
    size_t end = corners[(k + 1) % m];
    // Carries a run past the end of the contour. With n = 4 and corners 1 and 3, the second run
    // goes from 3 to 5 and colours edges 0 and 1. With a single corner, end equals start, and
    // adding n makes the run cover the whole contour.
    if (end <= start) end += n;
    for (size_t l = start + 1; l <= end; ++l) edges[l % n].Color = kCycle[k % 3];
  }
  // An edge ending at a corner takes both neighbouring colours, which is always white.
  for (size_t c : corners) {
    Edge& e = edges[c];
    const EdgeColor next = edges[(c + 1) % n].Color;
    // Combining two equal colours would change nothing, so that case is set to white outright. It
    // arises with a single corner, where the whole contour has one colour.
    e.Color = e.Color == next ? ColorWhite : (e.Color | next);
  }
}

void AssignColors(Shape& shape, double angleThreshold) {
  for (auto& c : shape.Contours) assignContourColors(*c, angleThreshold);
}

namespace detail {

Point evaluateQuadratic(Point p0, Point p1, Point p2, double t) {
  const double u = 1 - t;
  return p0.Mul(u * u).Add(p1.Mul(2 * u * t)).Add(p2.Mul(t * t));
}

Point quadraticDerivative(Point p0, Point p1, Point p2, double t) {
  return p1.Sub(p0).Mul(2 * (1 - t)).Add(p2.Sub(p1).Mul(2 * t));
}

Point evaluateCubic(Point p0, Point p1, Point p2, Point p3, double t) {
  const double u = 1 - t;
  return p0.Mul(u * u * u)
      .Add(p1.Mul(3 * u * u * t))
      .Add(p2.Mul(3 * u * t * t))
      .Add(p3.Mul(t * t * t));
}

Point cubicDerivative(Point p0, Point p1, Point p2, Point p3, double t) {
  const double u = 1 - t;
  return p1.Sub(p0).Mul(3 * u * u).Add(p2.Sub(p1).Mul(6 * u * t)).Add(p3.Sub(p2).Mul(3 * t * t));
}

Point cubicSecondDerivative(Point p0, Point p1, Point p2, Point p3, double t) {
  const Point a = p0.Sub(p1.Mul(2)).Add(p2);
  const Point b = p1.Sub(p2.Mul(2)).Add(p3);
  return a.Mul(6 * (1 - t)).Add(b.Mul(6 * t));
}

// Projects p onto the line and clamps to the segment. For a = (0, 0), b = (10, 0), p = (13, 4), t
// is 1.3 clamped to 1, the closest point is (10, 0), the distance is 5 and the dot 0.6.
SignedDistance linearSignedDistance(Point a, Point b, Point p) {
  const Point ab = b.Sub(a);
  const double len2 = ab.LengthSquared();
  // An edge of no length acts as a point with a positive distance, and the division below is
  // avoided.
  if (len2 == 0) return {p.Sub(a).Length(), 0};
  const Point ap = p.Sub(a);
  const double t = std::clamp(ap.Dot(ab) / len2, 0.0, 1.0);
  const Point closest = a.Add(ab.Mul(t));
  const Point toP = p.Sub(closest);
  double dist = toP.Length();
  // ap and toP differ by a multiple of ab, so either gives the same sign.
  if (ab.Cross(ap) < 0) dist = -dist;
  double dot = 0;
  if (t == 0 || t == 1) dot = std::abs(ab.Normalized().Dot(toP.Normalized()));
  return {dist, dot};
}

SignedDistance quadraticSignedDistance(Point p0, Point p1, Point p2, Point p) {
  const Point qa = p0.Sub(p1.Mul(2)).Add(p2);
  const Point qb = p1.Sub(p0).Mul(2);
  const Point qc = p0.Sub(p);
  Roots roots{};
  // With the curve minus p written as qa·t² + qb·t + qc, these are the coefficients of its dot
  // product with its derivative 2·qa·t + qb, which is zero where the distance is stationary. When
  // qa is zero the solver falls through to the linear case.
  const int n = solveCubic(2 * qa.Dot(qa), 3 * qa.Dot(qb), 2 * qa.Dot(qc) + qb.Dot(qb),
                           qb.Dot(qc), roots);

  SignedDistance best{kMaxDistance, 0};
  auto consider = [&](double t) {
    if (!inUnitInterval(t)) return;
    const SignedDistance d = distanceAt(evaluateQuadratic(p0, p1, p2, t),
                                        quadraticDerivative(p0, p1, p2, t), p, t);
    if (d.IsCloserThan(best)) best = d;
  };
  // The nearest point may be an end where the distance is not stationary, so no root would report
  // it.
  consider(0);
  consider(1);
  for (int i = 0; i < n; ++i) consider(roots[static_cast<size_t>(i)]);
  return best;
}

SignedDistance cubicSignedDistance(Point p0, Point p1, Point p2, Point p3, Point p) {
  SignedDistance best{kMaxDistance, 0};
  auto consider = [&](double t) {
    if (!inUnitInterval(t)) return;
    const SignedDistance d = distanceAt(evaluateCubic(p0, p1, p2, p3, t),
                                        cubicDerivative(p0, p1, p2, p3, t), p, t);
    if (d.IsCloserThan(best)) best = d;
  };
  consider(0);
  consider(1);
  // The stationary condition has degree five here, so Newton runs from nine evenly spaced starts.
  // A run that settles on a farthest point does no harm, as its result is only one more candidate.
  for (int i = 0; i <= 8; ++i) consider(newtonRefineCubic(p0, p1, p2, p3, p, i * 0.125));
  return best;
}

double newtonRefineCubic(Point p0, Point p1, Point p2, Point p3, Point p, double t) {
  for (int iter = 0; iter < 8; ++iter) {
    const Point b = evaluateCubic(p0, p1, p2, p3, t).Sub(p);
    const Point d1 = cubicDerivative(p0, p1, p2, p3, t);
    const Point d2 = cubicSecondDerivative(p0, p1, p2, p3, t);
    // Derivative of d1·b, the function whose zero is sought. Near zero it would throw the step far
    // off, so the iteration stops and keeps the current t.
    const double fPrime = d1.Dot(d1) + d2.Dot(b);
    if (std::abs(fPrime) < 1e-10) break;
    const double step = -d1.Dot(b) / fPrime;
    if (std::abs(step) < 1e-10) break;
    t = std::clamp(t + step, 0.0, 1.0);
  }
  return t;
}

namespace {
// Appends root if it lies in [0, 1] and returns the new count; callers read only that many
// entries.
int keep(double root, Roots& roots, int n) {
  if (inUnitInterval(root)) roots[static_cast<size_t>(n++)] = root;
  return n;
}
}  // namespace

int solveLinear(double b, double c, Roots& roots) {
  // Without a slope no root is reported, even if c is zero too and any t would do.
  if (std::abs(b) < 1e-14) return 0;
  return keep(-c / b, roots, 0);
}

int solveQuadratic(double a, double b, double c, Roots& roots) {
  if (std::abs(a) < 1e-14) return solveLinear(b, c, roots);
  return solveQuadraticFull(a, b, c, roots);
}

int solveQuadraticFull(double a, double b, double c, Roots& roots) {
  const double disc = b * b - 4 * a * c;
  if (disc < 0) return 0;
  const double s = std::sqrt(disc);
  const double root1 = (-b + s) / (2 * a);
  const double root2 = (-b - s) / (2 * a);
  int n = keep(root1, roots, 0);
  // A double root is reported once: t² - t + 0.25 gives only 0.5.
  if (std::abs(root1 - root2) > 1e-10) n = keep(root2, roots, n);
  return n;
}

int solveCubic(double a, double b, double c, double d, Roots& roots) {
  if (std::abs(a) < 1e-14) return solveQuadratic(b, c, d, roots);
  return solveCubicCardano(a, b, c, d, roots);
}

// Divides by a, which must not be zero, and shifts by B/3 to reach y³ + p·y + q, whose
// discriminant delta picks the method. Roots 0.25, 0.5 and 0.75 give B = -1.5, p = -0.0625, q = 0
// and a negative delta, hence three real roots. The narrow band around zero counts as a repeated
// root.
int solveCubicCardano(double a, double b, double c, double d, Roots& roots) {
  const double B = b / a;
  const double q = 2 * B * B * B / 27 + (d / a - (c / a) * B / 3);
  const double p = c / a - B * B / 3;
  const double delta = q * q / 4 + p * p * p / 27;
  if (delta > 1e-14) return solveCubicOneRoot(q, delta, B, roots);
  if (delta < -1e-14) return solveCubicThreeRoots(p, q, B, roots);
  return solveCubicRepeatedRoots(q, B, roots);
}

int solveCubicOneRoot(double q, double delta, double B, Roots& roots) {
  const double s = std::sqrt(delta);
  return keep(cbrt(-q / 2 + s) + cbrt(-q / 2 - s) - B / 3, roots, 0);
}

// Trigonometric form, used when delta is negative; p is then negative too, so the square root is
// real. In the example above phi is pi/2 and 2·m about 0.2887, giving 0.75, 0.25 and 0.5 in that
// order.
int solveCubicThreeRoots(double p, double q, double B, Roots& roots) {
  const double r = std::sqrt(-p * p * p / 27);
  const double phi = std::numbers::pi / 2 - std::asin(-q / (2 * r));
  const double m = std::pow(r, 1.0 / 3.0);
  int n = 0;
  for (int k = 0; k < 3; ++k) {
    n = keep(2 * m * std::cos((phi + 2 * k * std::numbers::pi) / 3) - B / 3, roots, n);
  }
  return n;
}

// Without a square term the shifted roots sum to zero: 2·u once and -u twice. If u is zero they
// coincide and one is kept.
int solveCubicRepeatedRoots(double q, double B, Roots& roots) {
  const double u = cbrt(-q / 2);
  const double root1 = 2 * u - B / 3;
  const double root2 = -u - B / 3;
  int n = keep(root1, roots, 0);
  if (std::abs(root1 - root2) > 1e-10) n = keep(root2, roots, n);
  return n;
}

double cbrt(double x) {
  // std::pow gives NaN for a negative base with a fractional exponent, so the sign is taken out
  // first.
  if (x < 0) return -cbrt(-x);
  return std::pow(x, 0.3333333333333333);
}

Rect linearBounds(Point p0, Point p1) { return boxOf(p0, p1); }

// Grows the box of the end points by each axis's turning point. Coordinates 0, 20, 0 turn at t =
// 0.5 with value 10, so the box reaches 10 and not the control point's 20.
Rect quadraticBounds(Point p0, Point p1, Point p2) {
  Rect r = boxOf(p0, p2);
  auto axis = [](double a, double b, double c, double& lo, double& hi) {
    const double d = a - 2 * b + c;
    if (std::abs(d) <= 1e-10) return;
    const double t = (a - b) / d;
    if (!(t > 0 && t < 1)) return;
    const double u = 1 - t;
    const double v = u * u * a + 2 * u * t * b + t * t * c;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  };
  axis(p0.X, p1.X, p2.X, r.MinX, r.MaxX);
  axis(p0.Y, p1.Y, p2.Y, r.MinY, r.MaxY);
  return r;
}

Rect cubicBounds(Point p0, Point p1, Point p2, Point p3) {
  Rect r = boxOf(p0, p3);
  auto axis = [&](double a0, double a1, double a2, double a3, bool isX, double& lo,
                  double& hi) {
    Roots roots{};
    // A third of the derivative's coefficients; the scale does not move its roots.
    const int n = solveQuadratic(-a0 + 3 * a1 - 3 * a2 + a3, 2 * a0 - 4 * a1 + 2 * a2, a1 - a0,
                                 roots);
    for (int i = 0; i < n; ++i) {
      const double t = roots[static_cast<size_t>(i)];
      if (!(t > 0 && t < 1)) continue;
      const Point v = evaluateCubic(p0, p1, p2, p3, t);
      const double x = isX ? v.X : v.Y;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  };
  axis(p0.X, p1.X, p2.X, p3.X, true, r.MinX, r.MaxX);
  axis(p0.Y, p1.Y, p2.Y, p3.Y, false, r.MinY, r.MaxY);
  return r;
}

int flatSegmentCount(const Edge& e) {
  const auto& p = e.Points;
  // A curve's chords lie within |second difference| / (4·n²) of it (control-polygon
  // bound), so n segments keep the flattening within the tolerance.
  double bend = 0;
  if (e.Type == EdgeQuadratic) {
    bend = p[0].Sub(p[1].Mul(2)).Add(p[2]).Length();
  } else if (e.Type == EdgeCubic) {
    bend = std::max(p[0].Sub(p[1].Mul(2)).Add(p[2]).Length(),
                    p[1].Sub(p[2].Mul(2)).Add(p[3]).Length()) * 1.5;
  }
  // Straight edges have no bend and need one chord; NaN or infinity also ends here, before the
  // conversion to int.
  if (!(bend > 0 && std::isfinite(bend))) return 1;
  return static_cast<int>(std::clamp(std::ceil(std::sqrt(bend / (4 * kFlatTolerance))), 1.0,
                                     static_cast<double>(kMaxFlatSegments)));
}

void flattenEdge(const Edge& e, std::vector<std::pair<Point, Point>>& out) {
  const auto& p = e.Points;
  const int n = flatSegmentCount(e);
  Point prev = p[0];
  for (int i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    // The last chord ends on the stored end point, not an evaluated one, so chords of adjoining
    // edges meet exactly.
    Point q = e.EndPoint();
    if (i < n && e.Type == EdgeQuadratic) q = evaluateQuadratic(p[0], p[1], p[2], t);
    if (i < n && e.Type == EdgeCubic) q = evaluateCubic(p[0], p[1], p[2], p[3], t);
    out.emplace_back(prev, q);
    prev = q;
  }
}

int windingNumber(std::span<const std::pair<Point, Point>> chords, Point p) {
  // Crossings of the ray rightwards from p; each chord holds its start and not its end, so
  // a ray through a vertex counts it once.
  int winding = 0;
  for (const auto& [a, b] : chords) {
    // Skips chords with both ends on one side of the ray, horizontal ones included, so the
    // division below never has a zero divisor.
    if ((a.Y <= p.Y) == (b.Y <= p.Y)) continue;
    if (a.X + (p.Y - a.Y) / (b.Y - a.Y) * (b.X - a.X) > p.X) winding += b.Y > a.Y ? 1 : -1;
  }
  return winding;
}

}  // namespace detail

}  // namespace kiv::text::msdf
