#include "kiv/internal/stroke/stroke_expander.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/internal/raster/analytic_filler.h"
#include "kiv/internal/raster/scene_adapter.h"

namespace kiv::stroke {
namespace {

using Elements = std::vector<PathElement>;

Elements Expand(const Elements& in, double width, LineCap cap = LineCapButt,
                LineJoin join = LineJoinMiter, double miterLimit = 4) {
  StrokeExpander e(Stroke{width, cap, join, miterLimit});
  return e.Expand(in);
}

template <typename T>
int Count(const Elements& els) {
  int n = 0;
  for (const auto& e : els) n += std::holds_alternative<T>(e) ? 1 : 0;
  return n;
}

bool HasPointNear(const Elements& els, Point p, double eps = 1e-9) {
  for (const auto& e : els) {
    if (const auto* l = std::get_if<LineTo>(&e)) {
      if (std::fabs(l->Point.X - p.X) < eps && std::fabs(l->Point.Y - p.Y) < eps) return true;
    }
  }
  return false;
}

// Coverage of the outline filled with the non-zero rule, over a 64 x 64 grid offset by
// (16, 16).
std::vector<uint8_t> FilledMask(const Elements& outline) {
  std::vector<raster::PathVerb> verbs;
  std::vector<float> pts;
  const auto add = [&](Point p) {
    pts.push_back(static_cast<float>(p.X + 16));
    pts.push_back(static_cast<float>(p.Y + 16));
  };
  for (const auto& e : outline) {
    if (const auto* m = std::get_if<MoveTo>(&e)) {
      verbs.push_back(raster::VerbMoveTo), add(m->Point);
    } else if (const auto* l = std::get_if<LineTo>(&e)) {
      verbs.push_back(raster::VerbLineTo), add(l->Point);
    } else if (const auto* c = std::get_if<CubicTo>(&e)) {
      verbs.push_back(raster::VerbCubicTo), add(c->Control1), add(c->Control2), add(c->Point);
    } else if (std::holds_alternative<Close>(e)) {
      verbs.push_back(raster::VerbClose);
    }
  }
  raster::ScenePathAdapter path(verbs.empty(), verbs, pts);
  raster::EdgeBuilder eb(2);
  eb.SetFlattenCurves(true);
  eb.BuildFromPath(&path, raster::IdentityTransform{});
  std::vector<uint8_t> mask(64 * 64);
  raster::FillToBuffer(eb, 64, 64, raster::FillRuleNonZero, mask);
  return mask;
}

// Covered area of the outline filled with the non-zero rule, in pixels, over a 64 x 64
// grid offset by (16, 16).
double FilledArea(const Elements& outline) {
  double sum = 0;
  for (const uint8_t a : FilledMask(outline)) sum += a;
  return sum / 255;
}

const Elements kLine = {MoveTo{{0, 0}}, LineTo{{10, 0}}};

TEST(StrokeExpanderTest, ButtCapOutlineOfALine) {
  const Elements want = {MoveTo{{0, -1}}, LineTo{{10, -1}}, LineTo{{10, 1}}, LineTo{{0, 1}},
                         Close{}};
  EXPECT_EQ(Expand(kLine, 2), want);
}

TEST(StrokeExpanderTest, SubpathsOfOneLineOutlineAsLongerSubpathsDo) {
  // A subpath of one line is outlined at once; the same line followed by a segment of no
  // length takes the general way, which must give the same outline. Dashes of every
  // direction, at fractional places, under each cap, between other subpaths.
  const Point lines[][2] = {{{10.25, 3}, {10.25, 7.5}},   {{50, 20.5}, {40.125, 20.5}},
                            {{3.3, 4.7}, {9.1, -2.6}},    {{0, 0}, {1e-7, 0}},
                            {{7, 7}, {7, -1e6}},          {{-3.5, 2.25}, {8.75, 2.25}}};
  for (const LineCap cap : {LineCapButt, LineCapSquare, LineCapRound}) {
    for (const double width : {1.0, 0.5, 3.7}) {
      StrokeExpander e({.Width = width, .Cap = cap, .Join = LineJoinRound});
      Elements dashes, general;
      for (const auto& l : lines) {
        dashes.insert(dashes.end(), {MoveTo{l[0]}, LineTo{l[1]}});
        general.insert(general.end(), {MoveTo{l[0]}, LineTo{l[1]}, LineTo{l[1]}});
        EXPECT_EQ(e.Expand({MoveTo{l[0]}, LineTo{l[1]}}),
                  e.Expand({MoveTo{l[0]}, LineTo{l[1]}, LineTo{l[1]}}));
      }
      EXPECT_EQ(e.Expand(dashes), e.Expand(general));
    }
  }
}

TEST(StrokeExpanderTest, SquareAndRoundCaps) {
  const Elements square = Expand(kLine, 2, LineCapSquare);
  const Elements wantSquare = {MoveTo{{0, -1}}, LineTo{{10, -1}}, LineTo{{11, -1}},
                               LineTo{{11, 1}},  LineTo{{10, 1}},  LineTo{{0, 1}},
                               LineTo{{-1, 1}},  LineTo{{-1, -1}}, Close{}};
  EXPECT_EQ(square, wantSquare);

  const Elements round = Expand(kLine, 2, LineCapRound);
  EXPECT_EQ(Count<CubicTo>(round), 4);  // two half circles of two cubics each
  // The end cap's first quarter ends on the path's axis one radius beyond the end.
  const auto& q = std::get<CubicTo>(round[2]);
  EXPECT_NEAR(q.Point.X, 11, 1e-12);
  EXPECT_NEAR(q.Point.Y, 0, 1e-12);
  const auto& s = std::get<CubicTo>(round[5]);
  EXPECT_NEAR(s.Point.X, -1, 1e-12);
  EXPECT_NEAR(s.Point.Y, 0, 1e-12);

  // Filled, the outlines cover the band plus their caps.
  EXPECT_NEAR(FilledArea(Expand(kLine, 2)), 20, 0.05);
  EXPECT_NEAR(FilledArea(square), 24, 0.05);
  EXPECT_NEAR(FilledArea(round), 20 + std::numbers::pi, 0.1);
}

TEST(StrokeExpanderTest, EmptySubpathsDrawNothingAndZeroLengthOnesTheirRoundCaps) {
  EXPECT_TRUE(Expand({MoveTo{{3, 3}}}, 2, LineCapRound).empty());
  // A segment of no length shows its round caps at its point, a disc. It has no direction
  // for a square cap to be turned along: square and butt caps draw nothing, as in Cairo.
  const Elements zero = {MoveTo{{3, 3}}, LineTo{{3, 3}}, QuadTo{{3, 3}, {3, 3}}};
  const Elements closed = {MoveTo{{3, 3}}, Close{}};
  // A closed subpath closed once more: the second close is a subpath of no length at its
  // start.
  const Elements triangle = {MoveTo{{3, 3}}, LineTo{{13, 3}}, LineTo{{13, 13}}, Close{}};
  Elements closedTwice = triangle;
  closedTwice.push_back(Close{});
  for (const Elements& e : {zero, closed}) {
    EXPECT_TRUE(Expand(e, 2, LineCapButt).empty());
    EXPECT_TRUE(Expand(e, 2, LineCapSquare).empty());
    EXPECT_NEAR(FilledArea(Expand(e, 2, LineCapRound)), std::numbers::pi, 0.1);
  }
  EXPECT_NEAR(FilledArea(Expand(closedTwice, 2, LineCapSquare, LineJoinRound)),
              FilledArea(Expand(triangle, 2, LineCapSquare, LineJoinRound)), 1e-9);
}

TEST(StrokeExpanderTest, MiterLimitTurnsIntoBevel) {
  const Elements corner = {MoveTo{{0, 0}}, LineTo{{10, 0}}, LineTo{{10, 10}}};
  const Point miter{11, -1};  // sqrt(2) * width / 2 from the corner (10, 0)
  struct Case {
    LineJoin join;
    double limit;
    bool mitred;
  };
  for (const Case c : {Case{LineJoinMiter, 4, true}, Case{LineJoinMiter, 1.4, false},
                       Case{LineJoinMiter, 0, false}, Case{LineJoinBevel, 10, false}}) {
    const Elements out = Expand(corner, 2, LineCapButt, c.join, c.limit);
    EXPECT_EQ(HasPointNear(out, miter), c.mitred) << c.limit;
    EXPECT_TRUE(HasPointNear(out, {11, 0})) << "the outer side reaches the new offset";
    EXPECT_TRUE(HasPointNear(out, {10, 0})) << "the inner side pivots on the corner";
  }
  // Turning the other way puts the miter on the backward side, still outside the corner.
  const Elements left = {MoveTo{{0, 0}}, LineTo{{10, 0}}, LineTo{{10, -10}}};
  EXPECT_TRUE(HasPointNear(Expand(left, 2), {11, 1}));
  EXPECT_FALSE(HasPointNear(Expand(left, 2), {11, -1}));
  const Elements round = Expand(corner, 2, LineCapButt, LineJoinRound);
  EXPECT_EQ(Count<CubicTo>(round), 1);  // a quarter turn is one arc piece
}

TEST(StrokeExpanderTest, ClosedSquareGivesTwoContours) {
  const Elements square = {MoveTo{{0, 0}},   LineTo{{20, 0}}, LineTo{{20, 20}},
                           LineTo{{0, 20}}, Close{}};
  const Elements out = Expand(square, 2);
  EXPECT_EQ(Count<MoveTo>(out), 2);
  EXPECT_EQ(Count<Close>(out), 2);
  for (const Point p : {Point{21, -1}, Point{21, 21}, Point{-1, 21}, Point{-1, -1}}) {
    EXPECT_TRUE(HasPointNear(out, p)) << p.X << "," << p.Y;
  }
  EXPECT_NEAR(FilledArea(out), 22 * 22 - 18 * 18, 0.05);
}

TEST(StrokeExpanderTest, SmoothTurnsAddNoJoinAndReversalsJoinAsCairoDoes) {
  // Collinear and a tiny bend: every offset point is a plain one.
  const Elements collinear = {MoveTo{{0, 0}}, LineTo{{5, 0}}, LineTo{{10, 0}}};
  EXPECT_EQ(Expand(collinear, 2, LineCapButt, LineJoinRound).size(), 9u);
  const Elements bend = {MoveTo{{0, 0}}, LineTo{{10, 0}}, LineTo{{20, 0.01}}};
  EXPECT_EQ(Count<CubicTo>(Expand(bend, 2, LineCapButt, LineJoinRound)), 0);
  // A full reversal, along an axis or a diagonal: a round join is the half circle beyond
  // the turn (two quarter arcs); a mitre or bevel adds nothing.
  for (const Point back : {Point{5, 0}, Point{-3, 0}}) {
    for (const double k : {1.0, std::numbers::sqrt2 / 2}) {
      const Elements reversal = {MoveTo{{0, 0}}, LineTo{{10, 10 * (1 - k)}},
                                 LineTo{{back.X, back.X * (1 - k)}}};
      EXPECT_EQ(Count<CubicTo>(Expand(reversal, 2, LineCapButt, LineJoinRound)), 2);
      for (const LineJoin join : {LineJoinMiter, LineJoinBevel}) {
        EXPECT_EQ(Count<CubicTo>(Expand(reversal, 2, LineCapButt, join)), 0);
      }
    }
  }
}

// Paths that run back and forth along one line, in any direction: the outline covers the
// band they sweep once, so filled it has the band's area plus what sticks out at its two
// ends (a cap, or a round join's half circle). Were a retraced stretch covered twice, every
// pixel its slanted edges cut would count twice.
TEST(StrokeExpanderTest, PathsTurningStraightBackCoverTheirBandOnce) {
  struct Shape {
    const char* name;
    std::vector<double> at;  // the vertices' positions along the line
    bool closed;
    // What sticks out at the band's low and high end.
    enum End { Cap, Turn } low, high;
  };
  const Shape shapes[] = {
      {"there and back", {0, 24, 0}, false, Shape::Cap, Shape::Turn},
      {"back part way", {0, 24, 8}, false, Shape::Cap, Shape::Turn},
      {"back beyond the start", {8, 24, 0}, false, Shape::Cap, Shape::Turn},
      {"zig-zag", {0, 24, 8, 20}, false, Shape::Cap, Shape::Turn},
      {"back and straight on", {0, 24, 0, -6}, false, Shape::Cap, Shape::Turn},
      {"there in two lines and back", {0, 10, 24, 0}, false, Shape::Cap, Shape::Turn},
      {"there and back in two lines", {0, 24, 10, 0}, false, Shape::Cap, Shape::Turn},
      {"closed", {0, 24}, true, Shape::Turn, Shape::Turn},
      {"closed part way back", {0, 24, 8}, true, Shape::Turn, Shape::Turn},
  };
  constexpr double kWidth = 4, r = kWidth / 2;
  for (const double deg : {0.0, 30.0, 45.0, 90.0, 135.0, 180.0, 225.0, 283.7}) {
    const double c = std::cos(deg * std::numbers::pi / 180);
    const double s = std::sin(deg * std::numbers::pi / 180);
    for (const Shape& sh : shapes) {
      Elements path;
      for (const double d : sh.at) {
        const Point p{16 + d * c, 16 + d * s};
        if (path.empty()) {
          path.push_back(MoveTo{p});
        } else {
          path.push_back(LineTo{p});
        }
      }
      if (sh.closed) path.push_back(Close{});
      const auto [lo, hi] = std::minmax_element(sh.at.begin(), sh.at.end());
      for (const LineJoin join : {LineJoinMiter, LineJoinBevel, LineJoinRound}) {
        for (const LineCap cap : {LineCapButt, LineCapRound, LineCapSquare}) {
          // What sticks out at an end, and whether it is round. The filler samples slanted
          // edges on quarter-pixel rows (within 0.3 px² here) and its curves fall short of
          // a half circle by up to 0.2 px²; a retraced slanted stretch would add 7 or more.
          int rounds = 0;
          const auto end = [&](Shape::End e) {
            const bool round = e == Shape::Cap ? cap == LineCapRound : join == LineJoinRound;
            const bool square = e == Shape::Cap && cap == LineCapSquare;
            rounds += round ? 1 : 0;
            return round ? std::numbers::pi * r * r / 2 : square ? kWidth * r : 0;
          };
          const double want = (*hi - *lo) * kWidth + end(sh.low) + end(sh.high);
          EXPECT_NEAR(FilledArea(Expand(path, kWidth, cap, join)), want, 0.3 + 0.2 * rounds)
              << sh.name << " at " << deg << " degrees, join " << static_cast<int>(join)
              << ", cap " << static_cast<int>(cap);
        }
      }
    }
  }
}

TEST(StrokeExpanderTest, CurvesFlatten) {
  const Elements flat = {MoveTo{{0, 0}}, QuadTo{{5, 0.1}, {10, 0}}};
  EXPECT_EQ(Expand(flat, 2).size(), 5u);  // one line: same as the butt line outline
  // The distance must be below the tolerance (0.25): exactly at it the curve splits.
  EXPECT_EQ(Expand({MoveTo{{0, 0}}, QuadTo{{5, 0.2499999}, {10, 0}}}, 2).size(), 5u);
  EXPECT_GT(Expand({MoveTo{{0, 0}}, QuadTo{{5, 0.25}, {10, 0}}}, 2).size(), 5u);
  const Elements arc = {MoveTo{{0, 0}}, CubicTo{{0, 10}, {10, 10}, {10, 0}}};
  const Elements out = Expand(arc, 2);
  EXPECT_GT(Count<LineTo>(out), 8);
  EXPECT_EQ(Count<CubicTo>(out), 0);
}

TEST(StrokeExpanderTest, JoinsOnlyAtThePathsOwnVertices) {
  // A quarter circle of radius 8 and the same points as a polyline: the curve's inner
  // vertices get no round join, the polyline's own vertices do.
  const Elements arc = {MoveTo{{8, 0}}, CubicTo{{8, 4.4}, {4.4, 8}, {0, 8}}};
  StrokeExpander e(Stroke{4, LineCapButt, LineJoinRound, 4});
  e.SetTolerance(0.1);
  const Elements curve = e.Expand(arc);
  EXPECT_EQ(Count<CubicTo>(curve), 0);
  Elements polyline = {MoveTo{{8, 0}}};
  for (size_t i = 1; i < curve.size() && std::holds_alternative<LineTo>(curve[i]); ++i) {
    // The outer side's points lie 2 out from the centre line; the polyline takes them
    // pulled back onto it.
    const Point p = std::get<LineTo>(curve[i]).Point;
    const double r = std::hypot(p.X, p.Y);
    polyline.push_back(LineTo{{p.X * 8 / r, p.Y * 8 / r}});
  }
  ASSERT_GT(polyline.size(), 4u);
  EXPECT_GT(Count<CubicTo>(e.Expand(polyline)), 0);
  // Without join geometry the band stays within the tolerance of the exact area.
  const double exact = std::numbers::pi / 4 * (10 * 10 - 6 * 6);
  EXPECT_NEAR(FilledArea(curve), exact, 0.1 * 4 * std::numbers::pi / 2 * 2);
}

// The four cubics of a circle of radius r around (cx, cy), closed.
Elements Circle(double cx, double cy, double r) {
  const double k = 0.5522847498307936 * r;
  return {MoveTo{{cx + r, cy}},
          CubicTo{{cx + r, cy + k}, {cx + k, cy + r}, {cx, cy + r}},
          CubicTo{{cx - k, cy + r}, {cx - r, cy + k}, {cx - r, cy}},
          CubicTo{{cx - r, cy - k}, {cx - k, cy - r}, {cx, cy - r}},
          CubicTo{{cx + k, cy - r}, {cx + r, cy - k}, {cx + r, cy}},
          Close{}};
}

TEST(StrokeExpanderTest, CurveOutlinesStayWithinTheTolerance) {
  // Circles from a few pixels to large, thin and wide strokes, with the renderer's
  // tolerance and a coarse one: every outline point lies within the tolerance (and the
  // cubic's own departure from the circle) of the band's two edges, and the filled band
  // has the annulus's area.
  struct Case {
    double radius, width, tolerance;
  };
  for (const Case c : {Case{3, 2, 0.1}, Case{4.5, 2, 0.1}, Case{10, 2, 0.1}, Case{16, 7, 0.1},
                       Case{25, 1, 0.25}, Case{12, 4, 0.25}}) {
    StrokeExpander e(Stroke{c.width, LineCapButt, LineJoinRound, 4});
    e.SetTolerance(c.tolerance);
    const Elements out = e.Expand(Circle(16, 16, c.radius));
    const double r = c.width / 2;
    // The points where both sides turn lie beyond the offset curve by at most
    // r (1 / cos(turn / 2) - 1), which the join test keeps within this.
    const double slack = c.tolerance / (1 - c.tolerance / r) + 3e-4 * c.radius;
    int points = 0;
    for (const PathElement& el : out) {
      Point p;
      if (const auto* l = std::get_if<LineTo>(&el)) {
        p = l->Point;
      } else if (const auto* m = std::get_if<MoveTo>(&el)) {
        p = m->Point;
      } else {
        continue;
      }
      ++points;
      const double d = std::hypot(p.X - 16, p.Y - 16);
      EXPECT_LE(d, c.radius + r + slack) << c.radius << " " << c.width;
      EXPECT_GE(d, c.radius - r - slack) << c.radius << " " << c.width;
    }
    EXPECT_GT(points, 16) << c.radius;
    const double outer = std::min(c.radius + r, 16.0), inner = c.radius - r;
    if (outer == c.radius + r) {
      const double area = std::numbers::pi * (outer * outer - inner * inner);
      EXPECT_NEAR(FilledArea(out), area, 2 * std::numbers::pi * c.radius * c.tolerance)
          << c.radius << " " << c.width;
    }
  }
}

TEST(StrokeExpanderTest, SmoothJointsOfCurvesAddNoJoin) {
  // Where a curve meets the element before it (or, closing, after it) without turning,
  // the flattened pieces' turn there is the flattening's: no round join's arc.
  EXPECT_EQ(Count<CubicTo>(Expand(Circle(20, 20, 9), 3, LineCapButt, LineJoinRound)), 0);
  const Elements rounded = {MoveTo{{0, 0}},   LineTo{{10, 0}},
                            CubicTo{{12.76, 0}, {15, 2.24}, {15, 5}},
                            LineTo{{15, 12}}, QuadTo{{15, 16}, {11, 16}}};
  EXPECT_EQ(Count<CubicTo>(Expand(rounded, 3, LineCapButt, LineJoinRound)), 0);
  // Curves meeting at a corner, and a line leaving a curve at an angle, keep their joins.
  const Elements corner = {MoveTo{{0, 0}}, QuadTo{{5, 4}, {10, 0}}, QuadTo{{14, 5}, {10, 10}},
                           LineTo{{0, 10}}};
  EXPECT_EQ(Count<CubicTo>(Expand(corner, 3, LineCapButt, LineJoinRound)), 2);
}

// Points of the cubics' centre line, finely sampled.
std::vector<Point> CentreLine(const Elements& in) {
  std::vector<Point> line;
  Point cur;
  for (const PathElement& e : in) {
    if (const auto* m = std::get_if<MoveTo>(&e)) {
      cur = m->Point;
      line.push_back(cur);
    } else if (const auto* c = std::get_if<CubicTo>(&e)) {
      for (int i = 1; i <= 2048; ++i) {
        const double t = i / 2048.0, u = 1 - t;
        const double a = u * u * u, b = 3 * u * u * t, d = 3 * u * t * t, f = t * t * t;
        line.push_back({a * cur.X + b * c->Control1.X + d * c->Control2.X + f * c->Point.X,
                        a * cur.Y + b * c->Control1.Y + d * c->Control2.Y + f * c->Point.Y});
      }
      cur = c->Point;
    }
  }
  return line;
}

double DistanceToLine(Point p, const std::vector<Point>& line) {
  double best = INFINITY;
  for (size_t i = 1; i < line.size(); ++i) {
    const Point a = line[i - 1], b = line[i];
    const double dx = b.X - a.X, dy = b.Y - a.Y, len2 = dx * dx + dy * dy;
    const double s =
        len2 > 0 ? std::clamp(((p.X - a.X) * dx + (p.Y - a.Y) * dy) / len2, 0.0, 1.0) : 0;
    best = std::min(best, std::hypot(p.X - a.X - s * dx, p.Y - a.Y - s * dy));
  }
  return best;
}

// How far the outline's points (line ends and arcs' ends) reach from the centre line.
double Reach(const Elements& outline, const std::vector<Point>& line) {
  double far = 0;
  for (const PathElement& e : outline) {
    Point p;
    if (const auto* l = std::get_if<LineTo>(&e)) {
      p = l->Point;
    } else if (const auto* m = std::get_if<MoveTo>(&e)) {
      p = m->Point;
    } else if (const auto* c = std::get_if<CubicTo>(&e)) {
      p = c->Point;
    } else {
      continue;
    }
    far = std::max(far, DistanceToLine(p, line));
  }
  return far;
}

TEST(StrokeExpanderTest, CurvesJoinWithTheirOwnEndDirections) {
  // Two cubics meeting at the origin, their own end directions an angle apart whose miter
  // ratio is 4.05, both bending outward so that their last flattened pieces meet wider.
  // Under a limit of 4 the corner is bevelled at every size (the outline stays within half
  // the width of the centre line); under 4.1 it is mitred exactly 4.05 half widths out.
  const double half = std::asin(1 / 4.05);
  const Point e1{std::cos(half), std::sin(half)}, e2{std::cos(half), -std::sin(half)};
  const auto corner = [&](double s) {
    return Elements{MoveTo{{40 * s * e1.X - 20 * s * e1.Y, 40 * s * e1.Y + 20 * s * e1.X}},
                    CubicTo{{30 * s * e1.X, 30 * s * e1.Y}, {10 * s * e1.X, 10 * s * e1.Y}, {0, 0}},
                    CubicTo{{10 * s * e2.X, 10 * s * e2.Y}, {30 * s * e2.X, 30 * s * e2.Y},
                            {40 * s * e2.X + 20 * s * e2.Y, 40 * s * e2.Y - 20 * s * e2.X}}};
  };
  // A sharp turn inside one cubic: the pen goes round it, with no join.
  const Elements turn = {MoveTo{{0, 0}}, CubicTo{{100, 0}, {100, 0}, {0, 12}}};
  struct Case {
    const char* name;
    Elements in;
    LineJoin join;
    double limit;
    double miter;  // the miter's reach from the corner in half widths; 0: none
  };
  std::vector<Case> cases;
  for (const double s : {0.25, 1.0, 4.0, 16.0}) {
    cases.push_back({"corner, limit 4", corner(s), LineJoinMiter, 4, 0});
    cases.push_back({"corner, limit 4.1", corner(s), LineJoinMiter, 4.1, 4.05});
  }
  for (const LineJoin join : {LineJoinMiter, LineJoinBevel, LineJoinRound}) {
    cases.push_back({"turn inside a cubic", turn, join, 10, 0});
  }
  constexpr double kWidth = 6, kTolerance = 0.1;
  for (const Case& c : cases) {
    StrokeExpander e(Stroke{kWidth, LineCapButt, c.join, c.limit});
    e.SetTolerance(kTolerance);
    const Elements out = e.Expand(c.in);
    const double far = Reach(out, CentreLine(c.in));
    SCOPED_TRACE(::testing::Message() << c.name << ", join " << static_cast<int>(c.join)
                                      << ", from " << std::get<MoveTo>(c.in[0]).Point.X);
    if (c.miter > 0) {
      EXPECT_NEAR(far, c.miter * kWidth / 2, 1e-6);
    } else {
      EXPECT_LE(far, kWidth / 2 + kTolerance);
    }
  }
}

// What a pen of half width h held across cubic c sweeps, butt-capped, over the grid of
// FilledMask: each pixel's share of 4 x 4 points that lie on the pen somewhere along the
// curve (found where the point passes from ahead of the pen to behind it).
std::vector<double> SweptMask(const std::array<Point, 4>& c, double h) {
  constexpr int kSteps = 600;
  std::vector<Point> at(kSteps + 1), dir(kSteps + 1);
  for (int i = 0; i <= kSteps; ++i) {
    const double t = 1e-6 + (1 - 2e-6) * i / kSteps, u = 1 - t;
    const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    at[i] = {b0 * c[0].X + b1 * c[1].X + b2 * c[2].X + b3 * c[3].X,
             b0 * c[0].Y + b1 * c[1].Y + b2 * c[2].Y + b3 * c[3].Y};
    const double d0 = u * u, d1 = 2 * u * t, d2 = t * t;
    dir[i] = {d0 * (c[1].X - c[0].X) + d1 * (c[2].X - c[1].X) + d2 * (c[3].X - c[2].X),
              d0 * (c[1].Y - c[0].Y) + d1 * (c[2].Y - c[1].Y) + d2 * (c[3].Y - c[2].Y)};
  }
  std::vector<double> mask(64 * 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      double nearest = INFINITY;  // pixels further from the curve than the pen reaches
      for (const Point& p : at) {
        nearest = std::min(nearest, std::hypot(x - 15.5 - p.X, y - 15.5 - p.Y));
      }
      if (nearest > h + 1) continue;
      int hits = 0;
      for (int s = 0; s < 16; ++s) {
        const double qx = x - 16 + (s % 4 + 0.5) / 4, qy = y - 16 + (s / 4 + 0.5) / 4;
        double before = 0;
        for (int i = 0; i <= kSteps; ++i) {
          const double ahead = (at[i].X - qx) * dir[i].X + (at[i].Y - qy) * dir[i].Y;
          if (i > 0 && (ahead > 0) != (before > 0) &&
              std::hypot(qx - at[i].X, qy - at[i].Y) <= h) {
            ++hits;
            break;
          }
          before = ahead;
        }
      }
      mask[y * 64 + x] = hits / 16.0;
    }
  }
  return mask;
}

// Where a curve bends tighter than half the pen's width, the pen's inner end sweeps
// backwards, over a fan that the bands of the curve's flattened pieces leave out, and
// the inner offsets of the pieces would run back: the stroke covers the fan and is solid
// where the pen sweeps. (Where the pen is as wide as the curve's diameter, see the
// circles stroked as wide in the context's Cairo comparisons.)
TEST(StrokeExpanderTest, TightBendsStrokedWideCoverWhatThePenSweeps) {
  struct Case {
    const char* name;
    std::array<Point, 4> c;
    double width;
  };
  const Case cases[] = {
      // A cubic that starts at its first control point, turning fast from rest.
      {"turn from rest", {{{19.64, 12.95}, {19.64, 12.95}, {21.46, 13.67}, {21.53, 14.44}}}, 28},
      // The same turn at the end of a longer cubic.
      {"turn at the end", {{{5.77, 12}, {19.64, 12.95}, {21.46, 13.67}, {21.53, 14.44}}}, 28},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StrokeExpander e(Stroke{k.width, LineCapButt, LineJoinBevel, 4});
    e.SetTolerance(0.1);
    const std::vector<uint8_t> got =
        FilledMask(e.Expand({MoveTo{k.c[0]}, CubicTo{k.c[1], k.c[2], k.c[3]}}));
    const std::vector<double> want = SweptMask(k.c, k.width / 2);
    double gotArea = 0, wantArea = 0;
    int missing = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      gotArea += got[i] / 255.0;
      wantArea += want[i];
      if (want[i] == 1 && got[i] < 230) ++missing;
    }
    EXPECT_NEAR(gotArea / wantArea, 1, 0.04) << gotArea << " px of the " << wantArea << " swept";
    EXPECT_EQ(missing, 0) << "pixels the pen sweeps whole, left short";
  }
}

TEST(StrokeExpanderTest, ASinkGetsTheOutlineExpandReturns) {
  struct Recorder final : OutlineSink {
    void MoveTo(Point p) override { got.emplace_back(stroke::MoveTo{p}); }
    void LineTo(Point p) override { got.emplace_back(stroke::LineTo{p}); }
    void CubicTo(Point a, Point b, Point p) override { got.emplace_back(stroke::CubicTo{a, b, p}); }
    void Close() override { got.emplace_back(stroke::Close{}); }
    Elements got;
  };
  // Open and closed subpaths, curves, round joins and caps.
  Elements in = Circle(10, 10, 6);
  for (const PathElement& el : Elements{MoveTo{{0, 0}}, LineTo{{10, 0}}, LineTo{{10, 10}},
                                        QuadTo{{20, 10}, {20, 0}}, LineTo{{14, -3}}}) {
    in.push_back(el);
  }
  StrokeExpander e(Stroke{3, LineCapRound, LineJoinRound, 4});
  Recorder r;
  e.ExpandTo(in, r);
  const Elements want = e.Expand(in);
  EXPECT_GT(Count<CubicTo>(want), 4);
  EXPECT_EQ(r.got, want);
}

TEST(StrokeExpanderTest, CurvesWithNonFinitePointsAreDropped) {
  // The pen stays where it was: the line after such a curve draws as if it were not there.
  const Elements clean = Expand({MoveTo{{0, 0}}, LineTo{{10, 0}}}, 2);
  for (const double bad : {NAN, INFINITY}) {
    EXPECT_EQ(Expand({MoveTo{{0, 0}}, QuadTo{{bad, 1}, {3, 3}}, LineTo{{10, 0}}}, 2), clean);
    EXPECT_EQ(Expand({MoveTo{{0, 0}}, CubicTo{{1, 1}, {2, -bad}, {3, 3}}, LineTo{{10, 0}}}, 2),
              clean);
  }
}

TEST(StrokeExpanderTest, NonFiniteAndDegenerateInputEnds) {
  // Subdivision never meets the tolerance here; the depth bound ends it.
  const Elements nan = {MoveTo{{0, 0}}, QuadTo{{NAN, 1}, {2, 2}},
                        CubicTo{{INFINITY, 0}, {0, -INFINITY}, {5, 5}}, LineTo{{1, NAN}}};
  EXPECT_FALSE(Expand(nan, 2, LineCapRound, LineJoinRound).empty());
  StrokeExpander tight(Stroke{2, LineCapButt, LineJoinMiter, 4});
  tight.SetTolerance(1e-300);
  EXPECT_FALSE(tight.Expand({MoveTo{{0, 0}}, QuadTo{{1e6, 1e6}, {2e6, 0}}}).empty());
}

}  // namespace
}  // namespace kiv::stroke
