/*
 * Checks how a path records drawing calls as a list of elements, and how its start and current
 * points follow them. Plain calls and builders are compared element by element with exact
 * coordinates, while arcs are checked by segment count and by evaluating their cubics against the
 * true circle within a tolerance. Arcs with extreme angles need only return with a bounded result.
 * Each test builds its own paths, so the tests share no state and can run in any order.
 */
#include "kiv/path.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using Elements = std::vector<PathElement>;

// Weighs the four points by the Bernstein polynomials of t, so t = 0 gives p0 and t = 1 gives the
// end point. p0 is passed separately because a CubicTo holds only its controls and its end.
Point CubicAt(Point p0, const CubicTo& c, double t) {
  const double u = 1 - t;
  const double a = u * u * u, b = 3 * u * u * t, d = 3 * u * t * t, e = t * t * t;
  return {a * p0.X + b * c.Control1.X + d * c.Control2.X + e * c.Point.X,
          a * p0.Y + b * c.Control1.Y + d * c.Control2.Y + e * c.Point.Y};
}

int CountCubics(const Path& p) {
  int n = 0;
  for (const auto& e : p.Elements()) n += std::holds_alternative<CubicTo>(e);
  return n;
}

TEST(PathTest, AppendingTracksStartAndCurrent) {
  Path p = NewPath();
  EXPECT_TRUE(p.isEmpty());
  EXPECT_GE(p.Elements().capacity(), 16u);
  p.MoveTo(1, 2);
  p.LineTo(3, 4);
  p.QuadraticTo(5, 6, 7, 8);
  p.CubicTo(9, 10, 11, 12, 13, 14);
  // The current point is the curve's end, not a control point; closing then takes it back to the
  // subpath's start.
  EXPECT_EQ(p.Current(), (Point{13, 14}));
  p.Close();
  EXPECT_EQ(p.Current(), (Point{1, 2}));
  EXPECT_EQ(p.Elements(),
            (Elements{MoveTo{{1, 2}}, LineTo{{3, 4}}, QuadTo{{5, 6}, {7, 8}},
                      CubicTo{{9, 10}, {11, 12}, {13, 14}}, Close{}}));

  // Read before Clear, to show that clearing drops the elements but keeps their storage for reuse.
  const size_t capacity = p.Elements().capacity();
  p.Clear();
  EXPECT_TRUE(p.isEmpty());
  EXPECT_EQ(p.Elements().capacity(), capacity);
  EXPECT_EQ(p.Start(), (Point{}));
  EXPECT_EQ(p.Current(), (Point{}));

  p.Close();  // on an empty path: goes back to the cleared start
  EXPECT_EQ(p.Elements(), (Elements{Close{}}));
  EXPECT_EQ(p.Current(), (Point{}));
}

TEST(PathTest, BuildersAppendExactElements) {
  Path rect;
  rect.Rectangle(10, 20, 30, 40);
  EXPECT_EQ(rect.Elements(), (Elements{MoveTo{{10, 20}}, LineTo{{40, 20}}, LineTo{{40, 60}},
                                       LineTo{{10, 60}}, Close{}}));

  // Control offsets scale with each radius: 2 across and 3 down.
  const double k = kKappa * 2, ky = kKappa * 3;
  Path ellipse;
  ellipse.Ellipse(10, 20, 2, 3);
  EXPECT_EQ(ellipse.Elements(),
            (Elements{MoveTo{{12, 20}},
                      CubicTo{{12, 20 + ky}, {10 + k, 23}, {10, 23}},
                      CubicTo{{10 - k, 23}, {8, 20 + ky}, {8, 20}},
                      CubicTo{{8, 20 - ky}, {10 - k, 17}, {10, 17}},
                      CubicTo{{10 + k, 17}, {12, 20 - ky}, {12, 20}}, Close{}}));

  Path circle, same;
  circle.Circle(10, 20, 2);
  same.Ellipse(10, 20, 2, 2);
  EXPECT_EQ(circle, same);

  // A zero radius still yields the MoveTo, four cubics and Close, with the curves collapsed onto
  // the centre.
  Path dot;
  dot.Circle(5, 6, 0);
  ASSERT_EQ(dot.Elements().size(), 6u);
  for (const auto& e : dot.Elements()) {
    if (const auto* c = std::get_if<CubicTo>(&e)) {
      EXPECT_EQ(c->Control1, (Point{5, 6}));
      EXPECT_EQ(c->Control2, (Point{5, 6}));
      EXPECT_EQ(c->Point, (Point{5, 6}));
    }
  }
}

TEST(PathTest, ArcSegmentCounts) {
  struct Case {
    double a1, a2;
    int cubics;
  };
  // One cubic covers at most a quarter turn and the count rounds up, so a sweep just 1e-12 past
  // π/2 takes two. Sweeps beyond a full turn are not reduced: 4π gives eight.
  const Case cases[] = {
      {0, 0, 0},
      {0, kHalfPi, 1},
      {0, kHalfPi + 1e-12, 2},
      {kPi, 0, 2},  // angle2 becomes 2π: a sweep of π
      {0, kTwoPi, 4},
      {0, 2 * kTwoPi, 8},
  };
  for (const Case& c : cases) {
    Path p;
    p.Arc(0, 0, 1, c.a1, c.a2);
    EXPECT_EQ(CountCubics(p), c.cubics) << c.a1 << " " << c.a2;
    // The extra element is the MoveTo that opens an empty path; a zero sweep adds not even that.
    EXPECT_EQ(p.Elements().size(), c.cubics == 0 ? 0u : c.cubics + 1u);
  }
}

TEST(PathTest, ArcPointsLieOnTheCircle) {
  const double cx = 3, cy = -2, r = 10;
  for (double a1 : {-2.0, 0.0, 0.5, kPi}) {
    for (double sweep : {0.3, kHalfPi, 2.0, kPi, 5.0, kTwoPi}) {
      Path p;
      p.Arc(cx, cy, r, a1, a1 + sweep);
      const auto& el = p.Elements();
      ASSERT_TRUE(std::holds_alternative<MoveTo>(el[0]));
      Point prev = std::get<MoveTo>(el[0]).Point;
      EXPECT_NEAR(prev.X, cx + r * std::cos(a1), 1e-12);
      EXPECT_NEAR(prev.Y, cy + r * std::sin(a1), 1e-12);
      for (size_t i = 1; i < el.size(); ++i) {
        // std::get throws on any other kind, so everything after the MoveTo must be a cubic.
        const auto& c = std::get<CubicTo>(el[i]);
        // The end-tangent fit of each segment stays within 0.25% of the radius.
        for (double t : {0.25, 0.5, 0.75}) {
          const Point m = CubicAt(prev, c, t);
          EXPECT_NEAR(std::hypot(m.X - cx, m.Y - cy), r, r * 2.5e-3) << a1 << " " << sweep;
        }
        // The next cubic starts where this one ends.
        prev = c.Point;
      }
      EXPECT_NEAR(prev.X, cx + r * std::cos(a1 + sweep), 1e-9);
      EXPECT_NEAR(prev.Y, cy + r * std::sin(a1 + sweep), 1e-9);
    }
  }
}

TEST(PathTest, ArcOnNonEmptyPathAddsOnlyCubics) {
  Path p;
  p.MoveTo(100, 100);  // not on the arc
  p.Arc(0, 0, 1, 0, kPi);
  // The first MoveTo and two cubics for the half turn: no MoveTo or LineTo leads to the arc's own
  // start, so the first curve leaves from (100, 100).
  ASSERT_EQ(p.Elements().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<CubicTo>(p.Elements()[1]));
  EXPECT_TRUE(std::holds_alternative<CubicTo>(p.Elements()[2]));
}

// Non-finite angles and sweeps that adding 2π could never settle used to hang.
TEST(PathTest, ArcWithHostileAnglesTerminates) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [a1, a2] : {std::pair{nan, 0.0}, {0.0, nan}, {inf, 0.0}, {0.0, -inf}, {-inf, inf}}) {
    Path p;
    p.Arc(0, 0, 1, a1, a2);
    EXPECT_TRUE(p.isEmpty()) << a1 << " " << a2;
  }
  // angle1 far above angle2, and a gap smaller than an ulp of a huge angle.
  for (auto [a1, a2] : {std::pair{1e300, 0.0}, {1e17, 1e17 - 16}, {0.0, 1e300}, {-1e300, 1e300}}) {
    // At 1e17 neighbouring doubles are 16 apart, so adding 2π rounds back to the same value and a
    // loop that waits for angle2 to catch up would never end.
    Path p;
    p.Arc(0, 0, 1, a1, a2);
    // Leaves room for a MoveTo and 4096 cubics.
    EXPECT_LE(p.Elements().size(), 4097u) << a1 << " " << a2;
  }
}

TEST(PathTest, RoundedRectangleLayout) {
  struct Case {
    double w, h, r, want_r;
  };
  // The radius is capped at half the shorter side: 10 x 4 with radius 5 gets 2, so its outline
  // starts at (7, 7), runs to (13, 7) and turns to end at (15, 9).
  for (const Case& c : {Case{100, 50, 10, 10}, Case{10, 4, 5, 2}, Case{30, 20, 0, 0}}) {
    Path p;
    p.RoundedRectangle(5, 7, c.w, c.h, c.r);
    const auto& el = p.Elements();
    // A MoveTo, four pairs of side and corner, and Close; radius 0 keeps the same layout.
    ASSERT_EQ(el.size(), 10u);
    EXPECT_EQ(std::get<MoveTo>(el[0]).Point, (Point{5 + c.want_r, 7}));
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(std::holds_alternative<LineTo>(el[1 + 2 * i]));
      EXPECT_TRUE(std::holds_alternative<CubicTo>(el[2 + 2 * i]));
    }
    EXPECT_TRUE(std::holds_alternative<Close>(el[9]));
    EXPECT_EQ(std::get<LineTo>(el[1]).Point, (Point{5 + c.w - c.want_r, 7}));
    const Point k0 = std::get<CubicTo>(el[2]).Point;
    EXPECT_NEAR(k0.X, 5 + c.w, 1e-12);
    EXPECT_NEAR(k0.Y, 7 + c.want_r, 1e-12);
  }
}

TEST(PathTest, TransformMapsEveryPoint) {
  Path p;
  p.MoveTo(1, 1);
  p.QuadraticTo(2, 0, 3, 1);
  p.CubicTo(0, 0, 1, 2, 2, 2);
  p.Close();
  const Path same = p.Transform(Identity());
  EXPECT_EQ(same, p);
  EXPECT_NE(&same.Elements(), &p.Elements());

  // Maps x to 2x + 10 and y to 3y − 1, so (1, 1) becomes (12, 2).
  const Path moved = p.Transform(Matrix{.A = 2, .C = 10, .E = 3, .F = -1});
  EXPECT_EQ(moved.Elements(), (Elements{MoveTo{{12, 2}}, QuadTo{{14, -1}, {16, 2}},
                                        CubicTo{{10, -1}, {12, 5}, {14, 5}}, Close{}}));
  // The tracked points must be mapped along with the elements, or later appends would go on from
  // the old position.
  EXPECT_EQ(moved.Start(), (Point{12, 2}));
  EXPECT_EQ(moved.Current(), (Point{12, 2}));
  EXPECT_EQ(std::get<MoveTo>(p.Elements()[0]).Point, (Point{1, 1}));
}

}  // namespace
}  // namespace kiv
