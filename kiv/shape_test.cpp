/*
 * Checks shape recognition from both ends: paths made by the builders or by hand go through
 * DetectShape, whose kind and measurements are compared with values worked out from the inputs.
 * The size filter MayDetectShapeOfSide is then held against DetectShape's own answers, since it
 * may let a small shape through but must not drop a large one. Fixed tables pin the edge cases,
 * and loops with fixed seeds vary position, size, scale and rotation.
 */
#include "kiv/shape.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace kiv {
namespace {

// The builders change an existing path, so this wrapper and the two after it return one by value
// for use inside tables and expressions.
Path Circle(double cx, double cy, double r) {
  Path p;
  p.Circle(cx, cy, r);
  return p;
}

Path Rect(double x, double y, double w, double h) {
  Path p;
  p.Rectangle(x, y, w, h);
  return p;
}

Path RRect(double x, double y, double w, double h, double r) {
  Path p;
  p.RoundedRectangle(x, y, w, h, r);
  return p;
}

// The drawing context's rounded rectangle: κ corners instead of arc segments.
Path KappaRRect(double x, double y, double w, double h, double r) {
  const double d = kKappa * r;
  Path p;
  // The order matters: a move, four line and cubic pairs, then a close make the ten elements
  // DetectRRect expects, with lines at odd indices and cubics at even ones. For (0, 0, 100, 50,
  // 10) the move is at x = 10 and the first line ends at x = 90, so both top corners measure 10.
  p.MoveTo(x + r, y);
  p.LineTo(x + w - r, y);
  p.CubicTo(x + w - r + d, y, x + w, y + r - d, x + w, y + r);
  p.LineTo(x + w, y + h - r);
  p.CubicTo(x + w, y + h - r + d, x + w - r + d, y + h, x + w - r, y + h);
  p.LineTo(x + r, y + h);
  p.CubicTo(x + r - d, y + h, x, y + h - r + d, x, y + h - r);
  p.LineTo(x, y + r);
  p.CubicTo(x, y + r - d, x + r - d, y, x + r, y);
  p.Close();
  return p;
}

TEST(DetectShapeTest, Examples) {
  struct Case {
    const char* name;
    Path path;
    DetectedShape want;
  };
  // Scaling by A = 2 touches only x, so centre 50 becomes 100 and radius 20 becomes 40. The tiny
  // and thin cases measure 0.0005, under the 0.001 minimum. A rounded rectangle of radius 0 keeps
  // its kind, because DetectRRect goes by the element layout and accepts a zero corner.
  const Case cases[] = {
      {"circle", Circle(50, 50, 20),
       {.Kind = ShapeKind::Circle, .CenterX = 50, .CenterY = 50, .RadiusX = 20, .RadiusY = 20}},
      {"scaled circle", Circle(50, 50, 20).Transform({.A = 2}),
       {.Kind = ShapeKind::Ellipse, .CenterX = 100, .CenterY = 50, .RadiusX = 40,
        .RadiusY = 20}},
      {"tiny circle", Circle(5, 5, 0.0005), {}},
      {"rect", Rect(10, 10, 30, 20),
       {.Kind = ShapeKind::Rect, .CenterX = 25, .CenterY = 20, .Width = 30, .Height = 20}},
      {"thin rect", Rect(10, 10, 0.0005, 20), {}},
      {"rrect", RRect(0, 0, 100, 50, 10),
       {.Kind = ShapeKind::RRect, .CenterX = 50, .CenterY = 25, .Width = 100, .Height = 50,
        .CornerRadius = 10}},
      {"kappa rrect", KappaRRect(0, 0, 100, 50, 10),
       {.Kind = ShapeKind::RRect, .CenterX = 50, .CenterY = 25, .Width = 100, .Height = 50,
        .CornerRadius = 10}},
      {"square rrect", RRect(0, 0, 100, 50, 0),
       {.Kind = ShapeKind::RRect, .CenterX = 50, .CenterY = 25, .Width = 100, .Height = 50}},
      {"empty", Path(), {}},
  };
  for (const Case& c : cases) {
    const DetectedShape got = DetectShape(c.path);
    EXPECT_EQ(got.Kind, c.want.Kind) << c.name;
    EXPECT_NEAR(got.CenterX, c.want.CenterX, 1e-9) << c.name;
    EXPECT_NEAR(got.CenterY, c.want.CenterY, 1e-9) << c.name;
    EXPECT_NEAR(got.RadiusX, c.want.RadiusX, 1e-9) << c.name;
    EXPECT_NEAR(got.RadiusY, c.want.RadiusY, 1e-9) << c.name;
    EXPECT_NEAR(got.Width, c.want.Width, 1e-9) << c.name;
    EXPECT_NEAR(got.Height, c.want.Height, 1e-9) << c.name;
    EXPECT_NEAR(got.CornerRadius, c.want.CornerRadius, 1e-9) << c.name;
  }
}

TEST(DetectShapeTest, RejectsOtherLayouts) {
  Path nine = RRect(0, 0, 100, 50, 10);
  Path eleven = nine;
  // A rounded rectangle has ten elements, so one more line makes a length that DetectShape's
  // switch does not handle.
  eleven.LineTo(1, 1);
  Path nine_only;
  // Lines alone never end in the Close that all three detectors demand.
  for (size_t i = 0; i < 9; ++i) nine_only.LineTo(static_cast<double>(i), 0);

  Path line_second;  // 6 elements, a LineTo in place of the first cubic
  line_second.MoveTo(70, 50);
  line_second.LineTo(50, 70);
  for (int i = 0; i < 3; ++i) line_second.CubicTo(0, 0, 0, 0, 70, 50);
  line_second.Close();

  // The ellipse layout run the other way round (towards −y first).
  const Path reversed = Circle(50, 50, 20).Transform({.E = -1, .F = 100});

  Path with_nan = Rect(0, 0, 10, 10);
  with_nan.Clear();
  with_nan.MoveTo(0, 0);
  // Without the Finite check this would pass as a 10 by 10 rectangle: comparisons with NaN are
  // false, so the edge tests let it by, and std::min and std::max keep the bound they already
  // hold.
  with_nan.LineTo(NAN, 0);
  with_nan.LineTo(10, 10);
  with_nan.LineTo(0, 10);
  with_nan.Close();

  const Path* paths[] = {&eleven, &nine_only, &line_second, &reversed, &with_nan};
  for (const Path* p : paths) {
    // Comparing the whole struct also proves that a rejected path leaves no measurements behind.
    EXPECT_EQ(DetectShape(*p), DetectedShape{}) << p->Elements().size();
  }
}

// Any positive axis scale with any translation keeps the builders' shapes recognisable;
// a rotation that is not a multiple of 90° never does.
TEST(DetectShapeTest, PropertyOverRandomTransforms) {
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> size(5, 100), scale(0.25, 4), shift(-500, 500),
      angle(1, 89);
  std::uniform_int_distribution<int> quarter(0, 3);
  for (int iter = 0; iter < 500; ++iter) {
    const double x = shift(rng), y = shift(rng), w = size(rng), h = size(rng);
    // Cycles through no rounding, a quarter and a half of the shorter side: for 40 that gives 0,
    // 10 and 20. At a half, the straight edges along that side shrink to zero length.
    const double r = std::min(w, h) / 2 * (iter % 3) / 2;
    // Odd iterations scale both axes alike, so that circles stay circles; independent scales would
    // almost always give ellipses.
    const double sx = scale(rng), sy = iter % 2 ? sx : scale(rng);
    const Matrix m{.A = sx, .C = shift(rng), .E = sy, .F = shift(rng)};
    // Adding whole quarter turns to 1 to 89 degrees reaches all four quadrants yet stays off the
    // axes, for example 30 + 180 = 210.
    const double th = (angle(rng) + 90 * quarter(rng)) * kPi / 180;
    const Matrix rot{.A = std::cos(th), .B = -std::sin(th), .C = shift(rng),
                     .D = std::sin(th), .E = std::cos(th), .F = shift(rng)};

    const DetectedShape e = DetectShape(Circle(x, y, w).Transform(m));
    const double rx = w * sx, ry = w * sy;
    EXPECT_EQ(e.Kind, std::abs(rx - ry) < 0.001 ? ShapeKind::Circle : ShapeKind::Ellipse);
    EXPECT_NEAR(e.CenterX, x * sx + m.C, 1e-6);
    EXPECT_NEAR(e.CenterY, y * sy + m.F, 1e-6);
    // A circle reports the mean of its two radii, which may differ from each by more than 1e-6, so
    // only an ellipse is checked this closely.
    if (e.Kind == ShapeKind::Ellipse) {
      EXPECT_NEAR(e.RadiusX, rx, 1e-6);
      EXPECT_NEAR(e.RadiusY, ry, 1e-6);
    }

    Path ellipse;
    ellipse.Ellipse(x, y, w, h);
    // The exact kind is left open because w * sx and h * sy may happen to fall within 0.001 of
    // each other, which makes a circle.
    EXPECT_NE(DetectShape(ellipse.Transform(m)).Kind, ShapeKind::Unknown);

    const DetectedShape rect = DetectShape(Rect(x, y, w, h).Transform(m));
    EXPECT_EQ(rect.Kind, ShapeKind::Rect);
    EXPECT_NEAR(rect.Width, w * sx, 1e-6);
    EXPECT_NEAR(rect.Height, h * sy, 1e-6);

    // Circular corners stay circular only under a uniform scale.
    const Matrix uniform{.A = sx, .C = m.C, .E = sx, .F = m.F};
    // DetectRRect checks control points only for being finite, so both corner constructions must
    // give the same measurements.
    for (const Path& rr : {RRect(x, y, w, h, r), KappaRRect(x, y, w, h, r)}) {
      const DetectedShape got = DetectShape(rr.Transform(uniform));
      EXPECT_EQ(got.Kind, ShapeKind::RRect);
      EXPECT_NEAR(got.CornerRadius, r * sx, 1e-6);
      EXPECT_NEAR(got.Width, w * sx, 1e-6);
    }

    // Even the smallest case, radius 5 turned by 1 degree, shifts the starting point about 0.087
    // off the axis, far beyond the tolerance.
    EXPECT_EQ(DetectShape(Circle(x, y, w).Transform(rot)).Kind, ShapeKind::Unknown) << th;
    EXPECT_EQ(DetectShape(ellipse.Transform(rot)).Kind, ShapeKind::Unknown) << th;
    EXPECT_EQ(DetectShape(Rect(x, y, w, h).Transform(rot)).Kind, ShapeKind::Unknown) << th;
    EXPECT_EQ(DetectShape(RRect(x, y, w, h, r).Transform(rot)).Kind, ShapeKind::Unknown) << th;
  }
}

// The smaller side of what DetectShape found, 0 for nothing.
double DetectedSide(const DetectedShape& s) {
  // Round kinds store radii, so these are doubled to compare with widths and heights: radius 8
  // counts as side 16.
  switch (s.Kind) {
    case ShapeKind::Circle:
    case ShapeKind::Ellipse: return 2 * std::min(s.RadiusX, s.RadiusY);
    case ShapeKind::Rect:
    case ShapeKind::RRect: return std::min(s.Width, s.Height);
    case ShapeKind::Unknown: break;
  }
  return 0;
}

TEST(MayDetectShapeOfSideTest, NeverRulesOutAShapeThatReachesTheSide) {
  // Sizes around the side asked for, and points moved within the detectors' tolerance.
  std::mt19937_64 rng(20261215);
  // Sizes act as half sides, so full sides run from 15.8 to 16.2 and straddle the 16 asked for.
  // The wobble stays below 0.001 per coordinate, though two points moved apart can still differ by
  // more and make a detector refuse the path.
  std::uniform_real_distribution<double> size(7.9, 8.1), shift(-100, 100), wobble(-9e-4, 9e-4);
  for (int iter = 0; iter < 2000; ++iter) {
    const double x = shift(rng), y = shift(rng), a = size(rng), b = size(rng);
    Path circle = Circle(x, y, a), ellipse, rect = Rect(x, y, 2 * a, 2 * b),
         rrect = KappaRRect(x, y, 2 * a, 2 * b, a / 2);
    ellipse.Ellipse(x, y, a, b);
    for (Path* p : {&circle, &ellipse, &rect, &rrect}) {
      Path moved;
      for (const PathElement& e : p->Elements()) {
        const auto w = [&](Point q) { return Point{q.X + wobble(rng), q.Y + wobble(rng)}; };
        if (const auto* m = std::get_if<MoveTo>(&e)) {
          moved.MoveTo(w(m->Point).X, w(m->Point).Y);
        } else if (const auto* l = std::get_if<LineTo>(&e)) {
          moved.LineTo(w(l->Point).X, w(l->Point).Y);
        } else if (const auto* c = std::get_if<CubicTo>(&e)) {
          const Point c1 = w(c->Control1), c2 = w(c->Control2), q = w(c->Point);
          moved.CubicTo(c1.X, c1.Y, c2.X, c2.Y, q.X, q.Y);
        } else {
          moved.Close();
        }
      }
      for (const Path* q : {p, &moved}) {
        const double side = DetectedSide(DetectShape(*q));
        // Only one direction is asserted. Below 16 the filter may still say true, because it adds
        // a slack of 0.004: a side of 15.998 passes.
        if (side >= 16) {
          EXPECT_TRUE(MayDetectShapeOfSide(*q, 16)) << side;
        }
      }
    }
  }
}

TEST(MayDetectShapeOfSideTest, RulesOutSmallShapesAndOtherLayouts) {
  Path triangle;
  // Four elements match no recognised layout, so the answer is false even when the minimum side is
  // 0.
  triangle.MoveTo(0, 0), triangle.LineTo(100, 0), triangle.LineTo(0, 100), triangle.Close();
  struct Case {
    const char* name;
    Path path;
    double minSide;
    bool want;
  } cases[] = {
      {"tiny circle", Circle(10, 10, 0.3), 16, false},
      {"circle just under", Circle(10, 10, 7.99), 16, false},
      {"circle at the side", Circle(10, 10, 8), 16, true},
      {"thin rectangle", Rect(0, 0, 100, 15), 16, false},
      {"rectangle", Rect(0, 0, 100, 16), 16, true},
      {"short rounded rectangle", RRect(0, 0, 100, 10, 4), 16, false},
      {"rounded rectangle", KappaRRect(0, 0, 30, 20, 4), 16, true},
      {"tiny circle, any side", Circle(10, 10, 0.3), 0, true},
      {"triangle", triangle, 0, false},
      {"empty", Path(), 0, false},
  };
  // Radius 7.99 gives side 15.98, which stays under 16 even with the slack. With a minimum of 0
  // nothing is measured, so the tiny circle passes on its element count alone.
  for (const Case& c : cases) EXPECT_EQ(MayDetectShapeOfSide(c.path, c.minSide), c.want) << c.name;
}

}  // namespace
}  // namespace kiv
