#include "kiv/text/msdf/shape.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::text::msdf {
namespace {

using detail::Roots;

OutlineSegment Seg(OutlineOp op, OutlinePoint a, OutlinePoint b = {}, OutlinePoint c = {}) {
  return OutlineSegment{op, {a, b, c}};
}

// (0, 0) → (0, -10) → (10, -10) → (10, 0) → (0, 0), as an outline.
GlyphOutline SquareOutline() {
  GlyphOutline o;
  o.Segments = {Seg(OutlineOp::MoveTo, {0, 0}), Seg(OutlineOp::LineTo, {0, -10}),
                Seg(OutlineOp::LineTo, {10, -10}), Seg(OutlineOp::LineTo, {10, 0}),
                Seg(OutlineOp::LineTo, {0, 0})};
  return o;
}

// Contours are turned round where the shape winds negatively (as CFF outlines do), so
// that the fill lies on the positive side of its edges whichever way the font winds;
// holes stay holes.
TEST(ShapeTest, ContoursAreOrientedByTheirWinding) {
  auto ring = [](bool reversed) {
    // An outer square of 30 and an inner one of 10 winding the other way.
    std::vector<std::vector<OutlinePoint>> contours = {
        {{0, 0}, {0, -30}, {30, -30}, {30, 0}}, {{10, -10}, {20, -10}, {20, -20}, {10, -20}}};
    GlyphOutline o;
    for (auto pts : contours) {
      if (reversed) std::reverse(pts.begin(), pts.end());
      o.Segments.push_back(Seg(OutlineOp::MoveTo, pts[0]));
      for (size_t i = 1; i <= pts.size(); ++i) {
        o.Segments.push_back(Seg(OutlineOp::LineTo, pts[i % pts.size()]));
      }
    }
    return o;
  };
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    const GlyphOutline o = ring(reversed);
    const Shape s = FromOutline(&o);
    ASSERT_EQ(s.Contours.size(), 2u);
    EXPECT_EQ(s.Contours[0]->Winding, 900);
    EXPECT_EQ(s.Contours[1]->Winding, -100);
    // Inside the ring, in the hole and outside, by the nearest edge's sign.
    auto sign = [&](Point p) {
      SignedDistance best{1e9, 0};
      for (const auto& c : s.Contours) {
        for (const Edge& e : c->Edges) best = best.Combine(e.SignedDistance(p));
      }
      return best.Distance > 0;
    };
    EXPECT_TRUE(sign({5, -15}));
    EXPECT_FALSE(sign({15, -15}));
    EXPECT_FALSE(sign({35, -15}));
    // Reversed edges keep their curve: each starts where the one before it ends.
    for (const auto& c : s.Contours) {
      for (size_t i = 0; i < c->Edges.size(); ++i) {
        EXPECT_EQ(c->Edges[i].EndPoint(), c->Edges[(i + 1) % c->Edges.size()].StartPoint());
      }
    }
  }
  // A cubic turned round runs through the same points backwards.
  GlyphOutline curve;
  curve.Segments = {Seg(OutlineOp::MoveTo, {0, 0}),
                    Seg(OutlineOp::CubicTo, {0, 10}, {10, 10}, {10, 0}),
                    Seg(OutlineOp::LineTo, {5, -10}), Seg(OutlineOp::LineTo, {0, 0})};
  const Shape c = FromOutline(&curve);
  ASSERT_EQ(c.Contours.size(), 1u);
  EXPECT_EQ(c.Contours[0]->Winding, 50);
  const Edge& e = c.Contours[0]->Edges[2];
  ASSERT_EQ(e.Type, EdgeCubic);
  EXPECT_EQ(e.Points, (std::array<Point, 4>{Point{10, 0}, {10, 10}, {0, 10}, {0, 0}}));
}

std::vector<EdgeColor> Colors(const Contour& c) {
  std::vector<EdgeColor> out;
  for (const Edge& e : c.Edges) out.push_back(e.Color);
  return out;
}

TEST(ShapeTest, FromOutlineBuildsContoursAsDrawn) {
  const GlyphOutline sq = SquareOutline();
  Shape s = FromOutline(&sq);
  ASSERT_EQ(s.Contours.size(), 1u);
  EXPECT_EQ(s.EdgeCount(), 4);
  EXPECT_EQ(s.Bounds, (Rect{0, -10, 10, 0}));
  EXPECT_EQ(s.Contours[0]->Winding, 100);
  EXPECT_EQ(s.Contours[0]->Edges[2].StartPoint(), (Point{10, -10}));
  EXPECT_EQ(s.Contours[0]->Edges[2].EndPoint(), (Point{10, 0}));

  // A line to the pen's own position adds nothing; drawing before any MoveTo starts at
  // (0, 0); an empty contour is dropped; unknown ops are skipped in place.
  GlyphOutline o;
  o.Segments = {Seg(OutlineOp::QuadTo, {5, -5}, {10, 0}),
                Seg(OutlineOp::LineTo, {10, 0.0000001f}),
                Seg(static_cast<OutlineOp>(9), {50, 50}),
                Seg(OutlineOp::CubicTo, {10, 5}, {0, 5}, {0, 0}),
                Seg(OutlineOp::MoveTo, {3, 3}),
                Seg(OutlineOp::MoveTo, {30, 20}),
                Seg(OutlineOp::LineTo, {20, 20})};
  Shape t = FromOutline(&o);
  ASSERT_EQ(t.Contours.size(), 2u);
  const Contour& c0 = *t.Contours[0];
  ASSERT_EQ(c0.Edges.size(), 2u);
  EXPECT_EQ(c0.Edges[0].Type, EdgeQuadratic);
  EXPECT_EQ(c0.Edges[0].StartPoint(), (Point{0, 0}));
  EXPECT_EQ(c0.Edges[1].Type, EdgeCubic);
  EXPECT_EQ(c0.Edges[1].StartPoint().X, 10);
  EXPECT_EQ(c0.Edges[1].Color, ColorWhite);
  EXPECT_EQ(t.Contours[1]->Edges.size(), 1u);  // not closed: taken as given
  // Curve extrema widen the bounds: the quadratic reaches y -2.5, the cubic y 3.75.
  EXPECT_DOUBLE_EQ(t.Bounds.MinY, -2.5);
  EXPECT_DOUBLE_EQ(t.Bounds.MaxY, 20);
  EXPECT_NEAR(c0.Bounds().MaxY, 3.75, 1e-6);

  EXPECT_TRUE(FromOutline(nullptr).Contours.empty());
  GlyphOutline blank;
  Shape b = FromOutline(&blank);
  EXPECT_TRUE(b.Contours.empty());
  EXPECT_EQ(b.Bounds, Rect{});
}

TEST(ShapeTest, EdgeColouring) {
  constexpr double kThreshold = std::numbers::pi / 3;
  {  // Every joint of a square is a corner: all white.
    const GlyphOutline sq = SquareOutline();
    Shape s = FromOutline(&sq);
    AssignColors(s, kThreshold);
    EXPECT_EQ(Colors(*s.Contours[0]), std::vector<EdgeColor>(4, ColorWhite));
  }
  {  // Two quadratics, smooth at one joint, sharp at the other.
    Contour c;
    c.AddEdge(NewQuadraticEdge({0, 0}, {5, -5}, {10, 0}));
    c.AddEdge(NewQuadraticEdge({10, 0}, {15, 5}, {0, 0}));
    assignContourColors(c, kThreshold);
    EXPECT_EQ(Colors(c), (std::vector<EdgeColor>{ColorCyan, ColorWhite}));
  }
  {  // A circle of four smooth quadratics has no corner.
    Contour c;
    c.AddEdge(NewQuadraticEdge({10, 0}, {10, 10}, {0, 10}));
    c.AddEdge(NewQuadraticEdge({0, 10}, {-10, 10}, {-10, 0}));
    c.AddEdge(NewQuadraticEdge({-10, 0}, {-10, -10}, {0, -10}));
    c.AddEdge(NewQuadraticEdge({0, -10}, {10, -10}, {10, 0}));
    for (Edge& e : c.Edges) e.Color = ColorBlack;
    assignContourColors(c, kThreshold);
    EXPECT_EQ(Colors(c), std::vector<EdgeColor>(4, ColorWhite));
  }
  {  // Runs between corners take the cycle's colours; edges ending at a corner are white.
    // A triangle with every side split in two: corners at the ends of edges 1, 3 and 5.
    Contour c;
    c.AddEdge(NewLinearEdge({0, 0}, {5, 0}));
    c.AddEdge(NewLinearEdge({5, 0}, {10, 0}));
    c.AddEdge(NewLinearEdge({10, 0}, {10, 5}));
    c.AddEdge(NewLinearEdge({10, 5}, {10, 10}));
    c.AddEdge(NewLinearEdge({10, 10}, {5, 5}));
    c.AddEdge(NewLinearEdge({5, 5}, {0, 0}));
    assignContourColors(c, kThreshold);
    EXPECT_EQ(Colors(c), (std::vector<EdgeColor>{ColorYellow, ColorWhite, ColorCyan, ColorWhite,
                                                 ColorMagenta, ColorWhite}));
  }
  {
    Contour one;
    one.AddEdge(NewLinearEdge({0, 0}, {1, 1}));
    one.Edges[0].Color = ColorRed;
    assignContourColors(one, kThreshold);
    EXPECT_EQ(one.Edges[0].Color, ColorWhite);
  }
  EXPECT_TRUE(SelectRed(ColorMagenta) && !SelectGreen(ColorMagenta) && SelectBlue(ColorMagenta));
  EXPECT_TRUE(!SelectRed(ColorCyan) && SelectGreen(ColorCyan) && SelectBlue(ColorCyan));
}

TEST(ShapeTest, SignedDistances) {
  const GlyphOutline sq = SquareOutline();
  Shape s = FromOutline(&sq);
  for (const Edge& e : s.Contours[0]->Edges) {
    EXPECT_DOUBLE_EQ(e.SignedDistance({5, -5}).Distance, 5);
  }
  SignedDistance best{std::numeric_limits<double>::max(), 0};
  size_t bestEdge = 99;
  for (size_t i = 0; i < 4; ++i) {
    const SignedDistance d = s.Contours[0]->Edges[i].SignedDistance({15, -5});
    if (d.IsCloserThan(best)) {
      best = d;
      bestEdge = i;
    }
  }
  EXPECT_EQ(bestEdge, 2u);
  EXPECT_DOUBLE_EQ(best.Distance, -5);

  const Edge line = NewLinearEdge({0, 0}, {10, 0});
  const SignedDistance above = line.SignedDistance({5, 1});
  EXPECT_DOUBLE_EQ(above.Distance, 1);
  EXPECT_EQ(above.Dot, 0);
  EXPECT_DOUBLE_EQ(line.SignedDistance({5, -1}).Distance, -1);
  const SignedDistance corner = line.SignedDistance({-3, 4});
  EXPECT_DOUBLE_EQ(corner.Distance, 5);
  EXPECT_DOUBLE_EQ(corner.Dot, 0.6);
  EXPECT_DOUBLE_EQ(NewLinearEdge({2, 2}, {2, 2}).SignedDistance({5, 6}).Distance, 5);

  // At equal distance the more perpendicular approach wins, then the receiver loses.
  EXPECT_TRUE((SignedDistance{-1, 0.2}.IsCloserThan({1, 0.5})));
  EXPECT_FALSE((SignedDistance{1, 0.5}.IsCloserThan({-1, 0.5})));
  EXPECT_EQ((SignedDistance{2, 0}.Combine({-1, 0.9})).Distance, -1);

  Edge odd = line;
  odd.Type = static_cast<EdgeType>(5);
  EXPECT_EQ(odd.SignedDistance({0, 0}).Distance, std::numeric_limits<double>::max());
  EXPECT_EQ(odd.Bounds(), Rect{});
  EXPECT_EQ(odd.DirectionAt(0.5), (Point{1, 0}));
}

// The closed forms against a dense search along the curve.
TEST(ShapeTest, CurveDistancesMatchABruteForceSearch) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> coord(-20, 20);
  auto rnd = [&] { return Point{coord(rng), coord(rng)}; };
  int cubicMatches = 0;
  for (int iter = 0; iter < 100; ++iter) {
    const Edge e = iter % 2 == 0 ? NewQuadraticEdge(rnd(), rnd(), rnd())
                                 : NewCubicEdge(rnd(), rnd(), rnd(), rnd());
    const Point p = rnd();
    double brute = std::numeric_limits<double>::max();
    for (int i = 0; i <= 5000; ++i) {
      const double t = i / 5000.0;
      const Point b = e.Type == EdgeQuadratic
                          ? detail::evaluateQuadratic(e.Points[0], e.Points[1], e.Points[2], t)
                          : detail::evaluateCubic(e.Points[0], e.Points[1], e.Points[2],
                                                  e.Points[3], t);
      brute = std::min(brute, b.Sub(p).Length());
    }
    const double got = std::abs(e.SignedDistance(p).Distance);
    SCOPED_TRACE(fmt::format("iteration {}", iter));
    if (e.Type == EdgeQuadratic) {
      EXPECT_NEAR(got, brute, 1e-2);
    } else {
      // Nine Newton starts can settle on a local minimum of a looping cubic; they never
      // report a distance shorter than the true one.
      EXPECT_GE(got, brute - 1e-2);
      if (std::abs(got - brute) < 1e-2) ++cubicMatches;
    }
    const Rect box = e.Bounds();
    for (int i = 0; i <= 100; ++i) {
      const double t = i / 100.0;
      const Point b = e.Type == EdgeQuadratic
                          ? detail::evaluateQuadratic(e.Points[0], e.Points[1], e.Points[2], t)
                          : detail::evaluateCubic(e.Points[0], e.Points[1], e.Points[2],
                                                  e.Points[3], t);
      EXPECT_TRUE(b.X >= box.MinX - 1e-9 && b.X <= box.MaxX + 1e-9 && b.Y >= box.MinY - 1e-9 &&
                  b.Y <= box.MaxY + 1e-9);
    }
  }
  EXPECT_GE(cubicMatches, 45);
  // The sign follows the side: y grows downwards, so the left of a rightward edge is
  // negative y.
  const Edge arc = NewQuadraticEdge({0, 0}, {5, -10}, {10, 0});
  EXPECT_GT(arc.SignedDistance({5, -1}).Distance, 0);
  EXPECT_LT(arc.SignedDistance({5, -9}).Distance, 0);
}

TEST(ShapeTest, RootSolvers) {
  Roots r{};
  EXPECT_EQ(detail::solveQuadratic(0, 0, 1, r), 0);
  ASSERT_EQ(detail::solveQuadratic(1, -1, 0, r), 2);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(detail::solveQuadratic(1, 0, 1, r), 0);  // no real root
  ASSERT_EQ(detail::solveQuadratic(0, 2, -1, r), 1);  // linear
  EXPECT_EQ(r[0], 0.5);
  EXPECT_EQ(detail::solveQuadratic(0, 2, 1, r), 0);   // root -0.5 is outside 0..1
  ASSERT_EQ(detail::solveQuadratic(1, -1, 0.25, r), 1);  // double root counted once
  EXPECT_DOUBLE_EQ(r[0], 0.5);

  // a below 1e-14: the quadratic of the rest.
  Roots q{};
  ASSERT_EQ(detail::solveCubic(1e-15, 1, -1, 0, r), detail::solveQuadratic(1, -1, 0, q));
  EXPECT_EQ(r[0], q[0]);
  EXPECT_EQ(r[1], q[1]);

  // (t - 0.2)(t - 0.5)(t - 0.8): three roots in 0..1.
  const int n = detail::solveCubic(1, -1.5, 0.66, -0.08, r);
  ASSERT_EQ(n, 3);
  std::vector<double> roots(r.begin(), r.begin() + n);
  std::sort(roots.begin(), roots.end());
  EXPECT_NEAR(roots[0], 0.2, 1e-9);
  EXPECT_NEAR(roots[1], 0.5, 1e-9);
  EXPECT_NEAR(roots[2], 0.8, 1e-9);
  // t³ + t - 0.5: one real root.
  ASSERT_EQ(detail::solveCubic(1, 0, 1, -0.5, r), 1);
  EXPECT_NEAR(r[0] * r[0] * r[0] + r[0] - 0.5, 0, 1e-9);
  // (t - 0.5)³: a triple root, reported once.
  ASSERT_EQ(detail::solveCubic(1, -1.5, 0.75, -0.125, r), 1);
  EXPECT_NEAR(r[0], 0.5, 1e-9);

  EXPECT_DOUBLE_EQ(detail::cbrt(-8), -2);
  EXPECT_DOUBLE_EQ(detail::cbrt(27), 3);
  EXPECT_EQ(AngleBetween({1, 0}, {0, 0}), 0);
  EXPECT_DOUBLE_EQ(AngleBetween({1, 0}, {-1, 0}), std::numbers::pi);
  EXPECT_DOUBLE_EQ(AngleBetween({1, 0}, {0, 3}), std::numbers::pi / 2);
  EXPECT_EQ((Point{0, 0}.Normalized()), (Point{0, 0}));
}

}  // namespace
}  // namespace kiv::text::msdf
