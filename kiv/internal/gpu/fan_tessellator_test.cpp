#include "kiv/internal/gpu/fan_tessellator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kiv/internal/gpu/path_pass_testing.h"

namespace kiv::internal::gpu {
namespace {

// What the stencil pass leaves at point (x, y): the signed count of fan triangles covering
// it (front +1, back -1) and the number of triangles covering it.
struct Stencil {
  int winding = 0;
  int crossings = 0;
};

Stencil StencilAt(const std::vector<float>& v, double x, double y) {
  Stencil s;
  for (size_t i = 0; i + 6 <= v.size(); i += 6) {
    const auto edge = [&](size_t a, size_t b) {
      return (v[b] - v[a]) * (y - v[a + 1]) - (v[b + 1] - v[a + 1]) * (x - v[a]);
    };
    const double e0 = edge(0 + i, 2 + i), e1 = edge(2 + i, 4 + i), e2 = edge(4 + i, 0 + i);
    const bool inside = (e0 > 0 && e1 > 0 && e2 > 0) || (e0 < 0 && e1 < 0 && e2 < 0);
    if (!inside) continue;
    s.winding += e0 > 0 ? 1 : -1;
    ++s.crossings;
  }
  return s;
}

kiv::Path Star() {
  kiv::Path p;
  testing::AddStar(p, 50, 50, 40);
  return p;
}

TEST(FanTessellatorTest, FillRulesSeeWindingsAndParity) {
  struct Case {
    const char* name;
    kiv::Path path;
    double x, y;       // off the fans' shared edges
    int absWinding;    // |winding| there: non-zero fills when not 0
    bool evenOddFills;
  };
  kiv::Path same, opposite;
  testing::AddRect(same, 0, 0, 100, 100, true);
  testing::AddRect(same, 30, 30, 70, 70, true);
  testing::AddRect(opposite, 0, 0, 100, 100, true);
  testing::AddRect(opposite, 30, 30, 70, 70, false);
  std::vector<Case> cases = {
      {"hole wound the same way", same, 52, 47, 2, false},
      {"hole wound the other way", opposite, 52, 47, 0, false},
      {"ring between the squares", same, 10, 50, 1, true},
      {"star centre", Star(), 51, 52, 2, false},
      {"star point", Star(), 50, 14, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FanTessellator fan;
    ASSERT_GT(fan.TessellatePath(c.path.Elements()), 0u);
    const Stencil s = StencilAt(fan.Vertices(), c.x, c.y);
    EXPECT_EQ(std::abs(s.winding), c.absWinding);
    EXPECT_EQ(s.crossings % 2 == 1, c.evenOddFills);
    // Outside the path nothing is counted.
    EXPECT_EQ(StencilAt(fan.Vertices(), 150, 150).crossings, 0);
  }
}

// The winding of the closed polygon `pts` around (x, y), by its crossings of the ray +x.
int WindingAt(const std::vector<kiv::Point>& pts, double x, double y) {
  int w = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    const kiv::Point a = pts[i], b = pts[(i + 1) % pts.size()];
    const double side = (b.X - a.X) * (y - a.Y) - (b.Y - a.Y) * (x - a.X);
    if (a.Y <= y && b.Y > y && side > 0) ++w;
    if (a.Y > y && b.Y <= y && side < 0) --w;
  }
  return w;
}

TEST(FanTessellatorTest, LongThinOutlineKeepsWindingsAndStaysLocal) {
  // A jagged band 4 pixels thick and 600 long, traced as a dense stroked polyline's outline is:
  // along one side and back along the other, with a loop where the band crosses itself.
  std::vector<kiv::Point> pts;
  for (int i = 0; i <= 600; ++i) pts.push_back({i + 0.3, 20 + 6 * std::sin(i * 1.3)});
  for (int i = 600; i >= 0; --i) pts.push_back({i + 0.3, 24 + 6 * std::sin(i * 1.3) + (i == 300 ? -9 : 0)});
  kiv::Path p;
  p.MoveTo(pts[0].X, pts[0].Y);
  for (size_t i = 1; i < pts.size(); ++i) p.LineTo(pts[i].X, pts[i].Y);
  p.Close();
  FanTessellator fan;
  ASSERT_GT(fan.TessellatePath(p.Elements()), 0u);
  const std::vector<float>& v = fan.Vertices();
  for (double y = 10.37; y < 35; y += 0.71) {
    for (double x = 0.13; x < 602; x += 1.93) {
      const Stencil s = StencilAt(v, x, y);
      ASSERT_EQ(s.winding, WindingAt(pts, x, y)) << x << "," << y;
      ASSERT_EQ(s.crossings % 2, std::abs(s.winding) % 2) << x << "," << y;
    }
  }
  // One fan around the first point covers the area between the band and that point once
  // per edge; the runs keep the triangles near the band.
  double area = 0, oneFan = 0;
  for (size_t i = 0; i + 6 <= v.size(); i += 6) {
    area += std::abs((v[i + 2] - v[i]) * (v[i + 5] - v[i + 1]) - (v[i + 4] - v[i]) * (v[i + 3] - v[i + 1])) / 2;
  }
  for (size_t i = 1; i + 1 < pts.size(); ++i) {
    const double ax = pts[i].X - pts[0].X, ay = pts[i].Y - pts[0].Y;
    const double bx = pts[i + 1].X - pts[0].X, by = pts[i + 1].Y - pts[0].Y;
    oneFan += std::abs(ax * by - ay * bx) / 2;
  }
  EXPECT_LT(area, oneFan / 8);
}

TEST(FanTessellatorTest, SquareFanAndCoverQuadExact) {
  kiv::Path p;
  testing::AddRect(p, 10, 20, 30, 60, true);
  FanTessellator fan;
  EXPECT_EQ(fan.TessellatePath(p.Elements()), 6u);
  const std::vector<float> want = {10, 20, 30, 20, 30, 60, 10, 20, 30, 60, 10, 60};
  EXPECT_EQ(fan.Vertices(), want);
  const std::array<float, 12> quad = {9, 19, 31, 19, 31, 61, 9, 19, 31, 61, 9, 61};
  EXPECT_EQ(fan.CoverQuad(), quad);
}

TEST(FanTessellatorTest, ElementsOutsideAContour) {
  struct Case {
    const char* name;
    std::vector<kiv::PathElement> elements;
    size_t vertices;
    std::array<float, 4> bounds;  // of the cover quad, without its 1-pixel margin
  };
  const kiv::Point o{0, 0}, a{10, 0}, b{10, 10}, c{0, 10}, d{-10, 10};
  std::vector<Case> cases = {
      {"before the first MoveTo", {kiv::LineTo{a}, kiv::MoveTo{o}, kiv::LineTo{a},
                                   kiv::LineTo{b}}, 3, {0, 0, 10, 10}},
      // After a Close the CPU fill starts a new subpath at the closed one's start.
      {"after a Close", {kiv::MoveTo{o}, kiv::LineTo{a}, kiv::LineTo{b}, kiv::Close{},
                         kiv::LineTo{c}, kiv::LineTo{d}}, 6, {-10, 0, 10, 10}},
      {"curve after a Close", {kiv::MoveTo{o}, kiv::LineTo{a}, kiv::LineTo{b}, kiv::Close{},
                               kiv::LineTo{c}, kiv::QuadTo{kiv::Point{-5, 10}, d}},
       6, {-10, 0, 10, 10}},
      {"all on one line", {kiv::MoveTo{o}, kiv::LineTo{a}, kiv::LineTo{kiv::Point{20, 0}},
                           kiv::Close{}}, 0, {0, 0, 20, 0}},
      // Of next to no area, but float32 and the rasterizer's grid could put a sample in it.
      {"a hair off one line", {kiv::MoveTo{o}, kiv::LineTo{kiv::Point{50, 1.0 / 1024}},
                               kiv::LineTo{kiv::Point{100, 0}}, kiv::Close{}},
       0, {0, 0, 100, 1.0f / 1024}},
      {"a hair off one line beside a triangle",
       {kiv::MoveTo{o}, kiv::LineTo{a}, kiv::LineTo{b}, kiv::Close{}, kiv::MoveTo{c},
        kiv::LineTo{kiv::Point{50, 10 + 1.0 / 1024}}, kiv::LineTo{kiv::Point{100, 10}}},
       3, {0, 0, 100, 10 + 1.0f / 1024}},
      {"a sixteenth of a pixel thick", {kiv::MoveTo{o}, kiv::LineTo{kiv::Point{50, 1.0 / 16}},
                                        kiv::LineTo{kiv::Point{100, 0}}},
       3, {0, 0, 100, 1.0f / 16}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    FanTessellator fan;
    EXPECT_EQ(fan.TessellatePath(cs.elements), cs.vertices);
    const std::array<float, 12> q = fan.CoverQuad();
    EXPECT_EQ((std::array<float, 4>{q[0] + 1, q[1] + 1, q[4] - 1, q[5] - 1}), cs.bounds);
  }
  // The triangle drawn after the Close fills where the CPU fill does.
  FanTessellator fan;
  fan.TessellatePath(cases[1].elements);
  EXPECT_EQ(StencilAt(fan.Vertices(), -2, 9).crossings, 1);
}

TEST(FanTessellatorTest, CurvesFlattenToTheirSize) {
  const auto count = [](const kiv::Path& p) {
    FanTessellator fan;
    return fan.TessellatePath(p.Elements());
  };
  kiv::Path flat;
  flat.MoveTo(0, 0), flat.LineTo(0, 50), flat.QuadraticTo(25, 50, 50, 50), flat.Close();
  EXPECT_EQ(count(flat), 3u);  // the control point is on the chord: flat at once
  kiv::Path small, large;
  small.Circle(50, 50, 10);
  large.Circle(50, 50, 100);
  EXPECT_GT(count(large), 2 * count(small));
  // Control points do not widen the bounds; only on-curve points do.
  FanTessellator fan;
  kiv::Path bulge;
  bulge.MoveTo(0, 0), bulge.QuadraticTo(50, 100, 100, 0), bulge.Close();
  fan.TessellatePath(bulge.Elements());
  EXPECT_LT(fan.CoverQuad()[5], 52.f);
  EXPECT_GT(fan.CoverQuad()[5], 49.f);
}

TEST(FanTessellatorTest, NonFiniteAndHugeCurvesEnd) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const kiv::Point o{0, 0}, a{100, 0}, b{100, 100};
  // Elements with a non-finite point are dropped whole, as on the CPU; the rest draws.
  const std::vector<kiv::PathElement> bad = {
      kiv::MoveTo{o}, kiv::LineTo{a}, kiv::CubicTo{kiv::Point{nan, 0}, kiv::Point{0, inf}, b},
      kiv::QuadTo{kiv::Point{1e300, 0}, b}, kiv::LineTo{kiv::Point{nan, nan}}, kiv::LineTo{b},
      kiv::Close{}};
  FanTessellator fan;
  EXPECT_EQ(fan.TessellatePath(bad), 3u);
  for (float v : fan.Vertices()) EXPECT_TRUE(std::isfinite(v));
  // A finite curve too large to flatten stops at the depth limit.
  const std::vector<kiv::PathElement> huge = {
      kiv::MoveTo{o}, kiv::CubicTo{kiv::Point{3e38, -3e38}, kiv::Point{-3e38, 3e38}, b},
      kiv::Close{}};
  FanTessellator big;
  EXPECT_LE(big.TessellatePath(huge), size_t{3} << 16);
}


TEST(FanTessellatorTest, PathsOfNextToNoAreaAreHairlines) {
  // Under a singular shear every point lands on one line, but for the doubles' rounding;
  // a curve's control points are asked too, since the curve bulges towards them.
  const double k = 1.8836748269657932, j = 0.5308771905237971;  // 1 - k·j is 0
  const auto sheared = [&](double x, double y) { return kiv::Point{x + k * y, j * x + y}; };
  kiv::Path singular;
  singular.MoveTo(sheared(45.2, -24.9).X, sheared(45.2, -24.9).Y);
  singular.CubicTo(sheared(75.1, -27.9).X, sheared(75.1, -27.9).Y, sheared(102.4, -6.7).X,
                   sheared(102.4, -6.7).Y, sheared(106.9, 23.0).X, sheared(106.9, 23.0).Y);
  singular.MoveTo(sheared(56.6, 69.6).X, sheared(56.6, 69.6).Y);
  singular.LineTo(sheared(5.0, 57.6).X, sheared(5.0, 57.6).Y);
  singular.LineTo(sheared(53.8, 37.0).X, sheared(53.8, 37.0).Y);
  singular.Close();
  kiv::Path bulge;  // on-curve points in line, the control point a pixel off it
  bulge.MoveTo(0, 0);
  bulge.QuadraticTo(50, 1, 100, 0);
  bulge.Close();
  kiv::Path thin;  // an eighth of a pixel thick
  thin.MoveTo(0, 0);
  thin.LineTo(50, 0.125);
  thin.LineTo(100, 0);
  kiv::Path huge;  // squares of its sides overflow (a circle about the target, 1e299 wide)
  huge.MoveTo(0, 0);
  huge.LineTo(4e299, 0);
  huge.LineTo(0, 4e299);
  struct Case {
    const char* name;
    const kiv::Path& path;
    bool hairline;
  };
  for (const Case& c : {Case{"under a singular shear", singular, true},
                        Case{"of sides whose squares overflow", huge, false},
                        Case{"a curve off its chord", bulge, false},
                        Case{"an eighth of a pixel thick", thin, false},
                        Case{"empty", kiv::Path{}, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathIsHairline(c.path.Elements()), c.hairline);
  }
}

}  // namespace
}  // namespace kiv::internal::gpu
