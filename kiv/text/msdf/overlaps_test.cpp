#include "kiv/text/msdf/overlaps.h"

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/text/font_testing.h"
#include "kiv/text/msdf/overlaps_testing.h"

namespace kiv::text::msdf {
namespace {

// What shape fills by the non-zero rule, every edge cut into 64 chords.
class Fill {
 public:
  explicit Fill(const Shape& shape) {
    for (const auto& c : shape.Contours) {
      for (const Edge& e : c->Edges) {
        Point a = e.StartPoint();
        for (int i = 1; i <= 64; ++i) {
          const Point b = e.PointAt(i / 64.0);
          chords_.push_back({a.X, a.Y, b.X, b.Y});
          a = b;
        }
      }
    }
  }

  bool operator()(Point p) const {
    // A plain loop: the tests compile unoptimised, and this runs for every grid point.
    int winding = 0;
    const chord* c = chords_.data();
    for (size_t i = 0, n = chords_.size(); i < n; ++i) {
      const double ax = c[i].ax, ay = c[i].ay, bx = c[i].bx, by = c[i].by;
      if ((ay <= p.Y) != (by <= p.Y) && ax + (p.Y - ay) / (by - ay) * (bx - ax) > p.X) {
        winding += by > ay ? 1 : -1;
      }
    }
    return winding != 0;
  }

 private:
  struct chord {
    double ax, ay, bx, by;
  };
  std::vector<chord> chords_;
};

double NearestEdge(const Shape& shape, Point p) {
  double d = 1e300;
  for (const auto& c : shape.Contours) {
    for (const Edge& e : c->Edges) d = std::min(d, std::abs(e.SignedDistance(p).Distance));
  }
  return d;
}

// boundary is the boundary of what outline fills: closed contours joined end to start,
// filling what the outline fills, with the fill on the positive side of every edge and
// none on its negative side (so no edge runs through the fill or outside it).
void ExpectBoundaryOf(const GlyphOutline& outline, const Shape& boundary) {
  const Shape shape = FromOutline(&outline);
  const Fill filledByShape(shape), filledByBoundary(boundary);
  for (const auto& c : boundary.Contours) {
    ASSERT_FALSE(c->Edges.empty());
    for (size_t i = 0; i < c->Edges.size(); ++i) {
      EXPECT_EQ(c->Edges[i].EndPoint(), c->Edges[(i + 1) % c->Edges.size()].StartPoint());
    }
  }
  constexpr double kAway = 0.05;
  int64_t sides = 0;
  for (const auto& c : boundary.Contours) {
    for (const Edge& e : c->Edges) {
      const Point mid = e.PointAt(0.5), d = e.DirectionAt(0.5).Normalized();
      if (d.LengthSquared() == 0) continue;
      const Point normal{-d.Y, d.X};
      const Point in = mid.Add(normal.Mul(kAway)), out = mid.Sub(normal.Mul(kAway));
      if (NearestEdge(boundary, in) < kAway * 0.9 || NearestEdge(boundary, out) < kAway * 0.9) {
        continue;  // another edge is as near: the sides are not this edge's alone
      }
      ++sides;
      EXPECT_TRUE(filledByShape(in)) << "edge from " << e.StartPoint().X << "," << e.StartPoint().Y;
      EXPECT_FALSE(filledByShape(out)) << "edge from " << e.StartPoint().X << "," << e.StartPoint().Y;
    }
  }
  EXPECT_GE(sides, static_cast<int64_t>(boundary.EdgeCount()) / 2);
  // The same fill on a grid (off the edges, where the flattenings may differ).
  const Rect r = shape.Bounds.Expand(1);
  int64_t inside = 0;
  for (double y = r.MinY + 0.0123; y < r.MaxY; y += r.Height() / 71) {
    for (double x = r.MinX + 0.0371; x < r.MaxX; x += r.Width() / 67) {
      const Point p{x, y};
      const bool filled = filledByShape(p);
      inside += filled;
      if (filledByBoundary(p) == filled) continue;
      if (NearestEdge(shape, p) < 0.02 || NearestEdge(boundary, p) < 0.02) continue;
      ADD_FAILURE() << "filled " << filled << " at " << x << "," << y;
      return;
    }
  }
  EXPECT_GT(inside, 100);
}

TEST(OverlapsTest, OverlappingOutlinesBecomeTheBoundaryOfTheirFill) {
  struct Case {
    const char* name;
    GlyphOutline outline;
    size_t contours, edges;  // of the boundary
  };
  const Case cases[] = {
      {"two squares that overlap", TwoSquares(), 1, 8},
      {"a square inside one winding the same way", NestedSquares(), 1, 4},
      {"two squares sharing a side", AbuttingSquares(), 1, 6},
      {"a pentagram", Pentagram(), 1, 10},
      {"a figure eight", FigureEight(), 2, 6},
      {"a quadratic circle over a cubic one", CurvedCircles(), 1, 0},
      {"a cubic that loops over itself", CubicLoop(), 2, 0},
      {"a contour over its own reverse", CancellingSquares(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape shape = FromOutline(&c.outline);
    const std::optional<Shape> boundary = FilledBoundary(shape);
    ASSERT_TRUE(boundary.has_value());
    if (c.contours > 0) {
      EXPECT_EQ(boundary->Contours.size(), c.contours);
    }
    if (c.edges > 0) {
      EXPECT_EQ(boundary->EdgeCount(), static_cast<int64_t>(c.edges));
    }
    if (std::string(c.name) == "a contour over its own reverse") {
      EXPECT_TRUE(boundary->Contours.empty());  // fills nothing
      continue;
    }
    ExpectBoundaryOf(c.outline, *boundary);
  }
}

TEST(OverlapsTest, TwoSquaresGiveTheUnionsOutline) {
  const GlyphOutline o = TwoSquares();  // (0, 0)-(20, 20) and (10, 10)-(30, 30)
  const std::optional<Shape> b = FilledBoundary(FromOutline(&o));
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->Contours.size(), 1u);
  EXPECT_DOUBLE_EQ(b->Contours[0]->Winding, 700);  // 400 + 400 − 100, filling positively
  EXPECT_EQ(b->Bounds, (Rect{0, 0, 30, 30}));
  // The crossings (20, 10) and (10, 20) are corners of the boundary.
  int corners = 0;
  for (const Edge& e : b->Contours[0]->Edges) {
    corners += e.StartPoint() == Point{20, 10} || e.StartPoint() == Point{10, 20};
  }
  EXPECT_EQ(corners, 2);
}

// Outlines that do not overlap are their own boundary: the generator measures them as ever.
TEST(OverlapsTest, OutlinesWithoutOverlapsAreTheirOwnBoundary) {
  const GlyphOutline square = Rectangle(0, 0, 10, 10);
  GlyphOutline ring = Rectangle(0, 0, 30, 30);
  for (const OutlineSegment& s : Polygon({{10, 10}, {10, 20}, {20, 20}, {20, 10}}).Segments) {
    ring.Segments.push_back(s);
  }
  GlyphOutline apart = Rectangle(0, 0, 10, 10);
  for (const OutlineSegment& s : Rectangle(20, 0, 30, 10).Segments) apart.Segments.push_back(s);
  GlyphOutline open;  // a contour that does not close is left alone
  open.Segments = {{OutlineOp::MoveTo, {{{0, 0}, {}, {}}}},
                   {OutlineOp::LineTo, {{{20, 20}, {}, {}}}},
                   {OutlineOp::LineTo, {{{20, 0}, {}, {}}}},
                   {OutlineOp::LineTo, {{{0, 20}, {}, {}}}}};
  for (const GlyphOutline* o : std::initializer_list<const GlyphOutline*>{&square, &ring, &apart, &open}) {
    EXPECT_FALSE(FilledBoundary(FromOutline(o)).has_value());
  }
  // Glyphs of static fonts of every outline kind (Ç, whose cedilla overlaps the C, aside).
  struct Font {
    const char* path;
    std::u32string chars;
  };
  const Font fonts[] = {{testing::kDejaVuSans, U"HoAe8&@%gkBwsRQ"},
                        {testing::kFreeSansOTF, U"HoAe8&@%gkBwsRQ"},
                        {testing::kWQYMicroHei, U"Ho\u4f60\u597d"}};
  for (const Font& f : fonts) {
    SCOPED_TRACE(f.path);
    KIV_TEXT_REQUIRE_FONT(f.path);
    const std::vector<GlyphOutline> outlines = testing::CharOutlines(f.path, f.chars, 64);
    ASSERT_EQ(outlines.size(), f.chars.size());
    for (size_t i = 0; i < outlines.size(); ++i) {
      EXPECT_FALSE(FilledBoundary(FromOutline(&outlines[i])).has_value())
          << "char " << static_cast<uint32_t>(f.chars[i]);
    }
  }
}

// Variable fonts' glyphs whose contours overlap or cross themselves, and a composite whose
// accent overlaps its base.
TEST(OverlapsTest, OverlappingGlyphsBecomeTheirBoundary) {
  struct Glyph {
    const char* path;
    char32_t ch;
    size_t contours;
  };
  const Glyph glyphs[] = {{testing::kInterVar, U'&', 3},  // the outline and two counters
                          {testing::kInterVar, U'R', 2},
                          {testing::kInterVar, U'k', 1},
                          {testing::kInterVar, U'A', 2},
                          {testing::kInterVar, U't', 1},
                          {testing::kDejaVuSans, U'\u00c7', 1}};
  for (const Glyph& g : glyphs) {
    SCOPED_TRACE(static_cast<uint32_t>(g.ch));
    KIV_TEXT_REQUIRE_FONT(g.path);
    const std::vector<GlyphOutline> o = testing::CharOutlines(g.path, std::u32string(1, g.ch), 64);
    ASSERT_EQ(o.size(), 1u);
    const std::optional<Shape> b = FilledBoundary(FromOutline(&o[0]));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->Contours.size(), g.contours);
    ExpectBoundaryOf(o[0], *b);
  }
}

// Random tangles of lines, quadratics and cubics that cross one another and themselves
// anywhere: each becomes the boundary of its fill, or is left alone (none), never a wrong
// boundary. Tangles of more crossings than a glyph has are left alone, promptly.
TEST(OverlapsTest, RandomTanglesBecomeTheirBoundaryOrAreLeftAlone) {
  std::mt19937 rng(20240607);
  std::uniform_real_distribution<float> coord(0, 40);
  auto pt = [&] { return OutlinePoint{coord(rng), coord(rng)}; };
  int resolved = 0;
  for (int n = 0; n < 24; ++n) {
    SCOPED_TRACE(n);
    GlyphOutline o;
    const int contours = 1 + n % 3;
    for (int c = 0; c < contours; ++c) {
      const OutlinePoint start = pt();
      o.Segments.push_back({OutlineOp::MoveTo, {start, {}, {}}});
      const int edges = 3 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edges; ++e) {
        const OutlinePoint to = e + 1 == edges ? start : pt();
        switch (rng() % 3) {
          case 0: o.Segments.push_back({OutlineOp::LineTo, {to, {}, {}}}); break;
          case 1: o.Segments.push_back({OutlineOp::QuadTo, {pt(), to, {}}}); break;
          default: o.Segments.push_back({OutlineOp::CubicTo, {pt(), pt(), to}}); break;
        }
      }
    }
    const std::optional<Shape> b = FilledBoundary(FromOutline(&o));
    if (!b.has_value()) continue;
    ++resolved;
    ExpectBoundaryOf(o, *b);
  }
  EXPECT_GE(resolved, 16);

  // A star of 1001 points, every edge crossing hundreds of others.
  std::vector<OutlinePoint> star;
  for (int i = 0; i < 1001; ++i) {
    const double a = 2 * std::numbers::pi * (500.0 * i / 1001);
    star.push_back({static_cast<float>(20 * std::cos(a)), static_cast<float>(20 * std::sin(a))});
  }
  GlyphOutline tangle;
  tangle.Segments.push_back({OutlineOp::MoveTo, {star[0], {}, {}}});
  for (size_t i = 1; i <= star.size(); ++i) {
    tangle.Segments.push_back({OutlineOp::LineTo, {star[i % star.size()], {}, {}}});
  }
  EXPECT_FALSE(FilledBoundary(FromOutline(&tangle)).has_value());
}

// A part of an edge is the same curve over that part, forwards or backwards.
TEST(OverlapsTest, SubEdgeIsThePartOfTheCurve) {
  const Edge edges[] = {NewLinearEdge({1, 2}, {7, -3}),
                        NewQuadraticEdge({0, 0}, {10, 20}, {20, 0}),
                        NewCubicEdge({0, 0}, {10, -30}, {30, 10}, {40, -20})};
  for (const Edge& e : edges) {
    for (const auto& [t0, t1] : {std::pair{0.0, 1.0}, std::pair{0.25, 0.6}, std::pair{0.9, 0.1}}) {
      Edge part = e;
      part.Color = ColorMagenta;
      part = detail::subEdge(part, t0, t1);
      EXPECT_EQ(part.Type, e.Type);
      EXPECT_EQ(part.Color, ColorMagenta);
      for (double u = 0; u <= 1; u += 0.125) {
        const Point want = e.PointAt(t0 + (t1 - t0) * u), got = part.PointAt(u);
        EXPECT_NEAR(got.X, want.X, 1e-12);
        EXPECT_NEAR(got.Y, want.Y, 1e-12);
      }
    }
  }
}

}  // namespace
}  // namespace kiv::text::msdf
