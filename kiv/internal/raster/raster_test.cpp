#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/internal/raster/alpha_runs.h"
#include "kiv/internal/raster/analytic_filler.h"
#include "kiv/internal/raster/cell_filler.h"
#include "kiv/internal/raster/cell_walk.h"
#include "kiv/internal/raster/curve_aet.h"
#include "kiv/internal/raster/curve_edge.h"
#include "kiv/internal/raster/edge_builder.h"
#include "kiv/internal/raster/fixed.h"
#include "kiv/internal/raster/path_geometry.h"
#include "kiv/internal/raster/scene_adapter.h"

namespace kiv::raster {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Builds verb/point lists for the edge builder.
struct PathBuilder {
  std::vector<PathVerb> verbs;
  std::vector<float> points;
  PathBuilder& Move(float x, float y) { return add(VerbMoveTo, {x, y}); }
  PathBuilder& Line(float x, float y) { return add(VerbLineTo, {x, y}); }
  PathBuilder& Quad(float cx, float cy, float x, float y) { return add(VerbQuadTo, {cx, cy, x, y}); }
  PathBuilder& Cubic(float ax, float ay, float bx, float by, float x, float y) {
    return add(VerbCubicTo, {ax, ay, bx, by, x, y});
  }
  PathBuilder& Close() { return add(VerbClose, {}); }
  PathBuilder& Rect(float x0, float y0, float x1, float y1) {
    return Move(x0, y0).Line(x1, y0).Line(x1, y1).Line(x0, y1).Close();
  }
  ScenePathAdapter Build() const { return ScenePathAdapter(verbs.empty(), verbs, points); }

 private:
  PathBuilder& add(PathVerb v, std::initializer_list<float> pts) {
    verbs.push_back(v);
    points.insert(points.end(), pts);
    return *this;
  }
};

EdgeBuilder Build(const PathBuilder& p, bool flatten = true, std::optional<Rect> clip = {}) {
  EdgeBuilder eb(2);
  eb.SetFlattenCurves(flatten);
  eb.SetClipRect(clip);
  const ScenePathAdapter path = p.Build();
  eb.BuildFromPath(&path, IdentityTransform{});
  return eb;
}

// The two exact-area fillers: the edge-table one over fixed-point edges (curve edges
// when not flattened) and the accumulated-cell one over the flattened lines.
enum class Filler { EdgeTable, Cells };
constexpr Filler kFillers[] = {Filler::EdgeTable, Filler::Cells};
const char* Name(Filler f) { return f == Filler::Cells ? "cells" : "edge table"; }

// Fills eb with the filler into a w x h target, calling row(y, runs) per row.
template <typename Row>
void FillWith(Filler filler, EdgeBuilder& eb, int64_t w, int64_t h, FillRule rule, Row&& row) {
  if (filler == Filler::Cells) {
    CellFiller f(w, h);
    f.Fill(eb, rule, row);
  } else {
    AnalyticFiller f(w, h);
    f.Fill(eb, rule, row);
  }
}

// Fills into a width x height mask and records the rows the callback saw.
std::vector<uint8_t> FillMask(const PathBuilder& p, int64_t w, int64_t h,
                              FillRule rule = FillRuleNonZero, std::vector<int64_t>* rows = nullptr,
                              bool flatten = true, Filler filler = Filler::EdgeTable) {
  EdgeBuilder eb = Build(p, flatten || filler == Filler::Cells);
  std::vector<uint8_t> mask(static_cast<size_t>(w * h));
  FillWith(filler, eb, w, h, rule, [&](int64_t y, AlphaRuns& runs) {
    if (rows) rows->push_back(y);
    runs.CopyTo(std::span<uint8_t>(mask).subspan(static_cast<size_t>(y * w),
                                                 static_cast<size_t>(w)));
  });
  return mask;
}
std::vector<uint8_t> FillMask(Filler filler, const PathBuilder& p, int64_t w, int64_t h,
                              FillRule rule = FillRuleNonZero,
                              std::vector<int64_t>* rows = nullptr) {
  return FillMask(p, w, h, rule, rows, true, filler);
}

TEST(FixedTest, DivisionAndConversionSaturate) {
  EXPECT_EQ(FDot6Div(5, 0), kMax);
  EXPECT_EQ(FDot6Div(-5, 0), -kMax);
  EXPECT_EQ(FDot6Div(1 << 20, 1), kMax);
  EXPECT_EQ(FDot6Div(32, 64), FDot16Half);
  EXPECT_EQ(FDot6Div(-32768, -1), std::numeric_limits<int32_t>::min());  // wraps, no trap
  EXPECT_EQ(FDot6ToFDot16(1 << 22), kMax);
  EXPECT_EQ(FDot6ToFDot16(-(1 << 22)), -kMax);
  EXPECT_EQ(FDot6Round(31), 0);
  EXPECT_EQ(FDot6Round(32), 1);
  EXPECT_EQ(FDot6Round(-33), -1);
  EXPECT_EQ(FDot6Round(kMax), (kMax + int64_t{32} - (int64_t{1} << 32)) >> 6);  // wraps
  EXPECT_EQ(leftShift(1, 32), 0);
  EXPECT_EQ(rightShift(-8, 40), -1);
  EXPECT_EQ(diffToShift(0, 0, 2), 0);
}

TEST(LineEdgeTest, RowsSlopeAndWinding) {
  const auto down = NewLineEdge({0, 0}, {0, 1}, 2);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->FirstY, 0);
  EXPECT_EQ(down->LastY, 3);
  EXPECT_EQ(down->X, 0);
  EXPECT_EQ(down->DX, 0);
  EXPECT_EQ(down->Winding, 1);
  EXPECT_EQ(down->Prev, -1);
  const auto up = NewLineEdge({0, 1}, {0, 0}, 2);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->FirstY, 0);
  EXPECT_EQ(up->LastY, 3);
  EXPECT_EQ(up->Winding, -1);

  const auto slanted = NewLineEdge({0, 0}, {1, 1}, 2);
  ASSERT_TRUE(slanted);
  EXPECT_EQ(slanted->DX, FDot16One);
  EXPECT_EQ(slanted->X, FDot16Half);  // centre of row 0 lies 1/8 pixel down

  EXPECT_FALSE(NewLineEdge({0, 5}, {10, 5}, 2));
  EXPECT_FALSE(NewLineEdge({0, 0.1f}, {3, 0.12f}, 2));
  // Non-finite and huge coordinates saturate instead of reaching undefined conversions.
  EXPECT_NO_FATAL_FAILURE(NewLineEdge({NAN, 0}, {INFINITY, 1e30f}, 2));
}

TEST(CurveEdgeTest, QuadraticWalksOnTheCurveToItsEnd) {
  EXPECT_FALSE(NewQuadraticEdge({0, 3}, {5, 3}, {10, 3}, 2));
  // A symmetric bump, monotonic in Y: (0,0) (10,10) (20,20) is a line; use a curved one.
  const CurvePoint p0{0, 0}, p1{20, 5}, p2{10, 20};
  auto e = NewQuadraticEdge(p0, p1, p2, 2);
  ASSERT_TRUE(e);
  CurveEdgeVariant v{EdgeTypeQuadratic, nullptr, e.get(), nullptr};
  int segments = 1;
  int32_t lastRow = v.AsLine()->LastY;
  do {
    const LineEdge* l = v.AsLine();
    // The segment's X at its first row lies on the curve: solve y(t) for the row centre.
    const double yc = (l->FirstY + 0.5) / 4.0;
    // y(t) = 10 t + 0 t^2 ... for these points: y = 2*5*t*(1-t) + 20 t^2 = 10t + 10t^2
    const double t = (-10 + std::sqrt(100 + 40 * yc)) / 20;
    const double xc = 2 * 20 * t * (1 - t) + 10 * t * t;
    EXPECT_NEAR(FDot16ToFloat32(l->X) / 4, xc, 0.25) << "row " << l->FirstY;
    EXPECT_EQ(l->FirstY, segments == 1 ? 0 : lastRow + 1);
    lastRow = l->LastY;
    if (e->CurveCount() == 0) break;
    ++segments;
  } while (e->Update());
  EXPECT_EQ(lastRow, 79);  // ends exactly at y = 20
}

TEST(CurveEdgeTest, CubicWithEndsOnOneRowYieldsNoEdge) {
  EXPECT_FALSE(NewCubicEdge({0, 5}, {3, -20}, {6, 30}, {10, 5}, 2));
  auto e = NewCubicEdge({0, 0}, {0, 5}, {10, 5}, {10, 10}, 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->TopY, 0);
  EXPECT_EQ(e->BottomY, 40);
  int32_t last = -1;
  do {
    CurveEdgeVariant v{EdgeTypeCubic, nullptr, nullptr, e.get()};
    EXPECT_GT(v.AsLine()->FirstY, last);
    last = v.AsLine()->LastY;
  } while (e->Update());
  EXPECT_EQ(last, 39);
}

TEST(EdgeBuilderTest, SubpathsCloseImplicitly) {
  PathBuilder open, closed;
  open.Move(10, 10).Line(20, 10).Line(20, 20);
  closed.Move(10, 10).Line(20, 10).Line(20, 20).Close();
  EdgeBuilder a = Build(open), b = Build(closed);
  ASSERT_EQ(a.EdgeCount(), 2);
  ASSERT_EQ(b.EdgeCount(), 2);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a.LineEdges()[i].X, b.LineEdges()[i].X);
    EXPECT_EQ(a.LineEdges()[i].DX, b.LineEdges()[i].DX);
    EXPECT_EQ(a.LineEdges()[i].Winding, b.LineEdges()[i].Winding);
  }

  PathBuilder fromOrigin;
  fromOrigin.Line(0, 8);  // starts at (0, 0) and closes back onto itself
  EdgeBuilder c = Build(fromOrigin);
  EXPECT_EQ(c.EdgeCount(), 0);  // the two opposite vertical edges cancel
  EXPECT_EQ(c.Bounds().MinY, 0);
  EXPECT_EQ(c.Bounds().MaxY, 8);
}

TEST(EdgeBuilderTest, ClipsToTheRectangle) {
  const Rect clip{0, -2, 10, 10};
  struct Case {
    const char* name;
    float x0, y0, x1, y1;
    std::vector<std::array<float, 4>> want;  // x0 y0 x1 y1 of each added line, in order
  };
  const Case cases[] = {
      {"left of the rectangle", -5, 1, -3, 6, {{0, 1, 0, 6}}},
      {"across both sides", -5, 0, 15, 4, {{0, 0, 0, 1}, {0, 1, 10, 3}, {10, 3, 10, 4}}},
      {"upward, cut at the top", 3, 5, 3, -5, {{3, 5, 3, -2}}},
      {"wholly below", 1, 11, 4, 12, {}},
  };
  for (const Case& c : cases) {
    EdgeBuilder eb(2);
    eb.SetFlattenCurves(true);
    eb.SetClipRect(clip);
    PathBuilder p;
    // A lone segment would cancel against its closing line; read the tilora record.
    p.Move(c.x0, c.y0).Line(c.x1, c.y1);
    const ScenePathAdapter path = p.Build();
    eb.BuildFromPath(&path, IdentityTransform{});
    const auto& lines = eb.TiloraLines();
    ASSERT_GE(lines.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const TiloraLine& l = lines[i];
      const bool down = c.want[i][3] > c.want[i][1];
      const float sx = down ? l.P0[0] : l.P1[0], sy = down ? l.P0[1] : l.P1[1];
      const float ex = down ? l.P1[0] : l.P0[0], ey = down ? l.P1[1] : l.P0[1];
      EXPECT_EQ(l.IsDown, down) << c.name;
      EXPECT_NEAR(sx, c.want[i][0], 1e-5) << c.name << " line " << i;
      EXPECT_NEAR(sy, c.want[i][1], 1e-5) << c.name << " line " << i;
      EXPECT_NEAR(ex, c.want[i][2], 1e-5) << c.name << " line " << i;
      EXPECT_NEAR(ey, c.want[i][3], 1e-5) << c.name << " line " << i;
    }
    // The closing line retraces each piece, so nothing but the record survives as edges.
    EXPECT_EQ(lines.size(), 2 * c.want.size()) << c.name;
  }
}

TEST(EdgeBuilderTest, VerticalEdgesMerge) {
  LineEdge down = *NewLineEdge({3, 0}, {3, 1}, 2);
  LineEdge up = *NewLineEdge({3, 1}, {3, 0}, 2);
  LineEdge last = down;
  EXPECT_EQ(combineVertical(up, last), combineTotal);
  LineEdge below = *NewLineEdge({3, 1}, {3, 2}, 2);
  last = down;
  EXPECT_EQ(combineVertical(below, last), combinePartial);
  EXPECT_EQ(last.FirstY, 0);
  EXPECT_EQ(last.LastY, 7);
  LineEdge shortUp = *NewLineEdge({3, 0.5f}, {3, 0}, 2);
  last = down;
  EXPECT_EQ(combineVertical(shortUp, last), combinePartial);
  EXPECT_EQ(last.FirstY, 2);
  EXPECT_EQ(last.LastY, 3);
  EXPECT_EQ(last.Winding, 1);
  LineEdge elsewhere = *NewLineEdge({4, 0}, {4, 1}, 2);
  last = down;
  EXPECT_EQ(combineVertical(elsewhere, last), combineNo);
}

TEST(EdgeBuilderTest, CurvesFlattenOrChop) {
  PathBuilder tiny;
  tiny.Move(5, 5).Quad(50, 90, 5.0005f, 5.0005f);
  EdgeBuilder a = Build(tiny);
  EXPECT_EQ(a.EdgeCount(), 0);
  EXPECT_EQ(a.TiloraLines().size(), 2u);  // one line for the curve, one closing it

  PathBuilder tri;
  tri.Move(0, 0).Line(10, 3).Line(4, 9).Close();
  EXPECT_EQ(Build(tri, true).TiloraLines().size(), 3u);
  EXPECT_EQ(Build(tri, false).TiloraLines().size(), 0u);

  PathBuilder arch;
  arch.Move(0, 10).Quad(5, -10, 10, 10).Close();
  EdgeBuilder curves = Build(arch, false);
  EXPECT_EQ(curves.EdgeCount(), 2);  // two monotonic quadratic halves; the base is flat
  EXPECT_EQ(curves.Bounds().MinY, 0);

  // A loop of one cubic, closed exactly or with its end short of its start by less than the
  // flatness test can measure a chord, fills its area with either filler, flattened or
  // chopped into curve edges.
  const auto bezierArea = [](float x0, float y0, float x1, float y1, float x2, float y2,
                             float x3, float y3) {
    double area = 0, px = x0, py = y0;
    for (int i = 1; i <= 4096; ++i) {
      const double t = i / 4096.0, u = 1 - t;
      const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
      const double x = a * x0 + b * x1 + c * x2 + d * x3, y = a * y0 + b * y1 + c * y2 + d * y3;
      area += px * y - x * py;
      px = x, py = y;
    }
    return std::fabs(area + px * y0 - x0 * py) / 2;
  };
  for (const float gap : {0.0f, 1e-4f}) {
    PathBuilder loop;
    loop.Move(10, 10).Cubic(10, 200, 200, 200, 10 + gap, 10).Close();
    const double want = bezierArea(10, 10, 10, 200, 200, 200, 10 + gap, 10);
    for (const bool flatten : {true, false}) {
      for (const Filler f : kFillers) {
        if (f == Filler::Cells && !flatten) continue;
        const std::vector<uint8_t> mask = FillMask(loop, 220, 220, FillRuleNonZero, nullptr,
                                                   flatten, f);
        double ink = 0;
        for (const uint8_t a : mask) ink += a / 255.0;
        EXPECT_NEAR(ink / want, 1, 0.01)
            << "gap " << gap << ", " << Name(f) << (flatten ? ", flattened" : ", curve edges");
      }
    }
  }

  // Flattening recursion is bounded even for curves no tolerance can satisfy.
  PathBuilder huge;
  huge.Move(0, 0).Cubic(3e38f, -3e38f, -3e38f, 3e38f, 1, 1);
  EdgeBuilder h = Build(huge, true, Rect{-2, -2, 100, 100});
  EXPECT_LE(h.TiloraLines().size(), 3u * 2048u + 1u);
}

TEST(EdgeBuilderTest, NonFinitePointsAreDropped) {
  const float bad[] = {NAN, INFINITY, -INFINITY};
  PathBuilder clean;
  clean.Rect(2, 2, 8, 8);
  EdgeBuilder want = Build(clean);
  for (const float b : bad) {
    PathBuilder p;
    p.Move(2, 2).Line(8, 2).Line(b, 5).Quad(b, 1, 3, 4).Cubic(1, 1, 1, b, 2, 2).Line(8, 8)
        .Line(2, 8).Close();
    EdgeBuilder got = Build(p);
    ASSERT_EQ(got.EdgeCount(), want.EdgeCount()) << b;
    for (size_t i = 0; i < want.LineEdges().size(); ++i) {
      EXPECT_EQ(got.LineEdges()[i].X, want.LineEdges()[i].X);
      EXPECT_EQ(got.LineEdges()[i].FirstY, want.LineEdges()[i].FirstY);
    }
    EXPECT_EQ(FillMask(p, 10, 10), FillMask(clean, 10, 10));
  }
}

TEST(PathGeometryTest, RootsAndChops) {
  std::array<float, 2> r{};
  ASSERT_EQ(findUnitQuadRoots(0, 2, -1, r), 1);
  EXPECT_FLOAT_EQ(r[0], 0.5f);
  ASSERT_EQ(findUnitQuadRoots(4, -4, 1, r), 1);  // (2t - 1)^2: a double root
  EXPECT_FLOAT_EQ(r[0], 0.5f);
  EXPECT_EQ(findUnitQuadRoots(1, 0, 1, r), 0);

  const GeomPoint q[3] = {{0, 0}, {5, 10}, {10, 0}};
  GeomPoint dst[5];
  ASSERT_EQ(ChopQuadAtYExtrema(q, dst), 1);
  EXPECT_FLOAT_EQ(dst[2].Y, 5);
  EXPECT_FLOAT_EQ(dst[2].X, 5);
  EXPECT_FLOAT_EQ(dst[1].Y, 5);

  const GeomPoint c[4] = {{0, 0}, {0, 10}, {10, -10}, {10, 0}};
  GeomPoint cd[10];
  ASSERT_EQ(ChopCubicAtYExtrema(c, cd), 2);
  for (int i = 0; i < 3; ++i) {
    const GeomPoint* p = cd + 3 * i;
    const float lo = std::min(p[0].Y, p[3].Y), hi = std::max(p[0].Y, p[3].Y);
    for (int k = 1; k < 3; ++k) {
      EXPECT_GE(p[k].Y, lo);
      EXPECT_LE(p[k].Y, hi);
    }
  }
}

TEST(CurveAwareAETTest, ExpiresInOrderAndSortsByXThenDX) {
  // {X, DX, LastY}: every line starts at row 0.
  const struct {
    FDot16 x, dx;
    int32_t lastY;
  } specs[] = {{5, 0, 9}, {-3, 2, 9}, {5, -1, 9}, {0, 0, 3}, {-3, -7, 9}, {-8, 0, 3}};
  std::vector<LineEdge> lines;
  for (const auto& s : specs) {
    LineEdge l;
    l.X = s.x;
    l.DX = s.dx;
    l.LastY = s.lastY;
    lines.push_back(l);
  }
  CurveAwareAET aet;
  for (LineEdge& l : lines) aet.Insert(CurveEdgeVariant{.Type = EdgeTypeLine, .Line = &l});
  aet.Insert(CurveEdgeVariant{.Type = EdgeTypeQuadratic});  // no segment: ignored
  ASSERT_EQ(aet.Len(), 6);

  const auto order = [&] {
    std::vector<std::pair<FDot16, FDot16>> got;
    aet.ForEach([&](aetEntry& e) { got.emplace_back(e.edge.Line->X, e.edge.Line->DX); });
    return got;
  };
  aet.RemoveExpiredSubpixel(4);  // rows 0..3 end: those lines go, the rest keep order
  EXPECT_THAT(order(), testing::ElementsAre(std::pair{5, 0}, std::pair{-3, 2},
                                            std::pair{5, -1}, std::pair{-3, -7}));
  aet.SortByX();
  EXPECT_THAT(order(), testing::ElementsAre(std::pair{-3, -7}, std::pair{-3, 2},
                                            std::pair{5, -1}, std::pair{5, 0}));
}

TEST(AnalyticFillerTest, SquareCoversWholePixels) {
  PathBuilder p;
  p.Rect(2, 2, 8, 8);
  for (const Filler f : kFillers) {
    std::vector<int64_t> rows;
    const auto mask = FillMask(f, p, 10, 10, FillRuleNonZero, &rows);
    EXPECT_THAT(rows, testing::ElementsAre(2, 3, 4, 5, 6, 7)) << Name(f);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        const bool in = x >= 2 && x < 8 && y >= 2 && y < 8;
        EXPECT_EQ(mask[y * 10 + x], in ? 255 : 0) << Name(f) << " " << x << "," << y;
      }
    }
  }
}

TEST(AnalyticFillerTest, PartialCoverageIsExactArea) {
  for (const Filler f : kFillers) {
    PathBuilder half;
    half.Rect(2.5f, 2, 8, 8);
    auto mask = FillMask(f, half, 10, 10);
    for (int y = 2; y < 8; ++y) {
      EXPECT_EQ(mask[y * 10 + 2], 127) << Name(f);
      EXPECT_EQ(mask[y * 10 + 3], 255) << Name(f);
    }
    // A slanted edge covers its exact area: X is taken at the top of the edge's first row.
    PathBuilder tri;
    tri.Move(0, 0).Line(1, 0).Line(1, 1).Close();
    EXPECT_EQ(FillMask(f, tri, 2, 2)[0], 127) << Name(f);
    PathBuilder wedge;  // a shallow edge: 4 pixels across per pixel down
    wedge.Move(0, 0).Line(8, 2).Line(0, 2).Close();
    const auto w = FillMask(f, wedge, 8, 2);
    EXPECT_EQ(w[0 * 8 + 0], 223) << Name(f);  // 1 - 1/8 of the pixel lies above the edge
    EXPECT_EQ(w[1 * 8 + 7], 31) << Name(f);
  }
  // Curve edges stepped by the filler agree with the flattened curve.
  PathBuilder circle;  // r = 20 via four quadratics, unflattened: area close to pi r^2
  circle.Move(40, 20).Quad(40, 40, 20, 40).Quad(0, 40, 0, 20).Quad(0, 0, 20, 0).Quad(40, 0, 40, 20);
  const auto a = FillMask(circle, 40, 40, FillRuleNonZero, nullptr, false);
  const auto b = FillMask(circle, 40, 40, FillRuleNonZero, nullptr, true);
  double sa = 0, sb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sa += a[i];
    sb += b[i];
    EXPECT_NEAR(a[i], b[i], 64) << i;  // within one sub-scanline of each other
  }
  EXPECT_NEAR(sa, sb, 0.01 * sb);
}

// Two edges meeting at a Y extremum share the sub-scanline that holds it. Below its
// centre both cover that sub-scanline and end inside it: neither may carry its slope on
// past the meeting point, where the two would cross and cancel coverage.
TEST(AnalyticFillerTest, EdgesMeetingAtAYExtremumCloseExactly) {
  // Each shape spans x 2..18 between y = 1 and 1 + 3.6 t (1 - t), t = (x - 2) / 16, or
  // the V through the same lowest point (10, 1.9), 0.4 sub-scanlines below a centre.
  const auto parabola = [](double x) {
    const double t = (x - 2) / 16;
    return 1 + 3.6 * t * (1 - t);
  };
  const auto vee = [](double x) { return 1 + 0.9 * (1 - std::fabs(x - 10) / 8); };
  struct Case {
    const char* name;
    PathBuilder path;
    bool flatten;
    double (*bottom)(double);
    int tolerance;  // levels: the V is exact; curves are approximated to about 1/16 pixel
  };
  std::vector<Case> cases;
  cases.push_back({"vee", PathBuilder().Move(2, 1).Line(18, 1).Line(10, 1.9f).Close(), true,
                   +vee, 2});
  cases.push_back({"quadratic edges", PathBuilder().Move(2, 1).Quad(10, 2.8f, 18, 1).Close(),
                   false, +parabola, 16});
  // The same parabola as a cubic: controls a third and two thirds along, 1.2 down.
  const PathBuilder cubic =
      PathBuilder().Move(2, 1).Cubic(2 + 16 / 3.0f, 2.2f, 2 + 32 / 3.0f, 2.2f, 18, 1).Close();
  cases.push_back({"cubic edges", cubic, false, +parabola, 16});
  cases.push_back({"flattened cubic", cubic, true, +parabola, 16});
  for (const Filler f : kFillers) for (const Case& c : cases) {
    if (f == Filler::Cells && !c.flatten) continue;  // the cell filler takes lines only
    const auto mask = FillMask(c.path, 20, 3, FillRuleNonZero, nullptr, c.flatten, f);
    for (int x = 0; x < 20; ++x) {
      // The exact area of the shape in pixel (x, 1), by integration over thin columns.
      constexpr int kSteps = 2000;
      double area = 0;
      for (int i = 0; i < kSteps; ++i) {
        const double cx = x + (i + 0.5) / kSteps;
        if (cx > 2 && cx < 18) area += (std::min(c.bottom(cx), 2.0) - 1) / kSteps;
      }
      EXPECT_NEAR(mask[20 + x], area * 255, c.tolerance)
          << Name(f) << " " << c.name << ", pixel " << x;
    }
  }
}

// The exact area, in double precision, of pixel (px, py) right of the line from (a, 0) to
// (b, h): the integral over the pixel's height of its width right of the line.
double CoverageRightOf(double a, double b, double h, int64_t px, int64_t py) {
  const auto g = [&](double y) { return px + 1 - (a + (b - a) * y / h); };
  // g is linear in y: clamped to 0..1 it bends only where it crosses 0 and 1.
  std::vector<double> ys = {static_cast<double>(py), static_cast<double>(py + 1)};
  for (const double level : {0.0, 1.0}) {
    const double y = (px + 1 - level - a) * h / (b - a);
    if (y > py && y < py + 1) ys.push_back(y);
  }
  std::sort(ys.begin(), ys.end());
  double area = 0;
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    area += (std::clamp(g(ys[i]), 0.0, 1.0) + std::clamp(g(ys[i + 1]), 0.0, 1.0)) * 0.5 *
            (ys[i + 1] - ys[i]);
  }
  return area;
}

// A long sloped edge down a tall target must stay within its exact area all the way
// down: the X of every row is not allowed to drift as the edge's slope is repeated.
TEST(AnalyticFillerTest, LongEdgesKeepExactCoverageDownTheTarget) {
  struct Case {
    int64_t w, h;
    float top, bottom;  // X of the edge at y = 0 and y = h
  };
  const Case cases[] = {
      {7680, 4320, 123.37f, 7651.9f},   // shallow, across the whole 8K target
      {7680, 4320, 7400.61f, 7671.2f},  // steep, near the right side
      {7680, 4320, 7660.3f, 20.9f},     // leaning the other way
      {2000, 3000, 1999.1f, 0.55f},
      {64, 48, 3.3f, 60.7f},
      {16, 16, 0.2f, 13.9f},
  };
  for (const Filler filler : kFillers) for (const Case& c : cases) {
    const auto w = static_cast<float>(c.w), h = static_cast<float>(c.h);
    PathBuilder p;  // filled from the edge to the target's right side
    p.Move(c.top, 0).Line(w, 0).Line(w, h).Line(c.bottom, h).Close();
    // The software renderer's clip: the target grown by 2 pixels.
    EdgeBuilder eb = Build(p, true, Rect{-2, -2, w + 2, h + 2});
    std::vector<uint8_t> row(static_cast<size_t>(c.w));
    double worst = 0;
    int64_t worstX = 0, worstY = 0;
    FillWith(filler, eb, c.w, c.h, FillRuleNonZero, [&](int64_t y, AlphaRuns& runs) {
      runs.CopyTo(row);
      const double xa = c.top + (c.bottom - c.top) * static_cast<double>(y) / c.h;
      const double xb = c.top + (c.bottom - c.top) * static_cast<double>(y + 1) / c.h;
      const auto lo = std::max<int64_t>(0, static_cast<int64_t>(std::min(xa, xb)) - 2);
      const auto hi = std::min<int64_t>(c.w, static_cast<int64_t>(std::max(xa, xb)) + 3);
      for (int64_t x = lo; x < hi; ++x) {
        const double exact = CoverageRightOf(c.top, c.bottom, c.h, x, y) * 255;
        const double err = std::fabs(row[static_cast<size_t>(x)] - exact);
        if (err > worst) {
          worst = err;
          worstX = x;
          worstY = y;
        }
      }
    });
    EXPECT_LE(worst, 2.0) << Name(filler) << " " << c.w << "x" << c.h << " edge " << c.top
                          << ".." << c.bottom
                          << ": worst at (" << worstX << ", " << worstY << ")";
  }
}

TEST(AnalyticFillerTest, FillRules) {
  PathBuilder p;
  p.Rect(0, 0, 6, 6).Rect(3, 3, 9, 9);
  for (const Filler f : kFillers) {
    const auto nz = FillMask(f, p, 10, 10, FillRuleNonZero);
    const auto eo = FillMask(f, p, 10, 10, FillRuleEvenOdd);
    EXPECT_EQ(nz[4 * 10 + 4], 255) << Name(f);
    EXPECT_EQ(eo[4 * 10 + 4], 0) << Name(f);
    EXPECT_EQ(eo[1 * 10 + 1], 255) << Name(f);
    EXPECT_EQ(nz[8 * 10 + 8], 255) << Name(f);
  }
}

TEST(AnalyticFillerTest, ShapesBeyondTheSides) {
  for (const Filler f : kFillers) {
    PathBuilder left;  // also above and below, and with a slanted edge wholly left of it
    left.Rect(-5, -3, 3, 4).Move(-3, 6).Line(2, 6).Line(2, 14).Line(-1, 14).Close();
    // Without a clip, and with the renderer's: the target grown by 2 pixels.
    const std::optional<Rect> clips[] = {std::nullopt, Rect{-2, -2, 12, 12}};
    for (const std::optional<Rect>& clip : clips) {
      EdgeBuilder eb = Build(left, true, clip);
      std::vector<uint8_t> mask(100);
      FillWith(f, eb, 10, 10, FillRuleNonZero, [&](int64_t y, AlphaRuns& runs) {
        runs.CopyTo(std::span<uint8_t>(mask).subspan(static_cast<size_t>(y * 10), 10));
      });
      for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 10; ++x) {
          const bool in = (x < 3 && y < 4) || (x < 2 && y >= 6);
          EXPECT_EQ(mask[y * 10 + x], in ? 255 : 0)
              << Name(f) << (clip ? " clipped " : " ") << x << "," << y;
        }
      }
    }
    PathBuilder right;
    right.Rect(12, 1, 15, 3);
    EdgeBuilder eb = Build(right);
    int calls = 0;
    FillWith(f, eb, 10, 10, FillRuleNonZero, [&](int64_t, AlphaRuns& runs) {
      ++calls;
      EXPECT_TRUE(runs.IsEmpty()) << Name(f);
    });
    EXPECT_EQ(calls, 2) << Name(f);
  }
}

TEST(AnalyticFillerTest, FillToBuffer) {
  PathBuilder p;
  p.Rect(1, 1, 3, 3);
  EdgeBuilder eb = Build(p);
  std::vector<uint8_t> shortBuf(4 * 4 - 1, 9);
  FillToBuffer(eb, 4, 4, FillRuleNonZero, shortBuf);
  EXPECT_THAT(shortBuf, testing::Each(9));

  std::vector<uint8_t> buf(16, 9);
  EdgeBuilder eb2 = Build(p);
  FillToBuffer(eb2, 4, 4, FillRuleNonZero, buf);
  EXPECT_THAT(buf, testing::ElementsAre(9, 9, 9, 9,  //
                                        0, 255, 255, 0,  //
                                        0, 255, 255, 0,  //
                                        9, 9, 9, 9));
}

TEST(AlphaRunsTest, AddsSaturateAndSplit) {
  AlphaRuns r(10);
  EXPECT_TRUE(r.IsEmpty());
  r.AddWithCoverage(2, 100, 3, 50, 200);
  r.AddWithCoverage(4, 200, 0, 0, 0);
  std::vector<uint8_t> row(10);
  r.CopyTo(row);
  EXPECT_THAT(row, testing::ElementsAre(0, 0, 100, 200, 255, 200, 50, 0, 0, 0));
  EXPECT_FALSE(r.IsEmpty());
  r.AddWithCoverage(10, 1, 0, 0, 0);  // outside: ignored
  r.AddWithCoverage(-1, 1, 0, 0, 0);
  std::vector<uint8_t> shortRow(9, 7);
  r.CopyTo(shortRow);
  EXPECT_THAT(shortRow, testing::Each(7));
  std::vector<std::pair<int64_t, int>> seen;
  r.Iter([&](int64_t x, uint8_t a) { seen.push_back({x, a}); });
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.front(), (std::pair<int64_t, int>{2, 100}));
}

TEST(AlphaRunsTest, AppendRunMatchesAddWithCoverage) {
  struct Span {
    int64_t x, count;
    uint8_t a;
  };
  const std::vector<std::vector<Span>> cases = {
      {{0, 3, 10}, {3, 2, 20}, {9, 1, 30}},  // adjacent spans, then the last pixel
      {{2, 1, 255}, {5, 40, 7}},             // a count beyond the row's end
      {{4, 2, 9}, {1, 2, 8}},                // out of order: the searching add
      {{12, 1, 1}},                          // outside the row: ignored
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    AlphaRuns want(12), got(12);
    for (const Span& s : cases[i]) {
      want.AddWithCoverage(s.x, 0, s.count, 0, s.a);
      got.AppendRun(s.x, s.count, s.a);
    }
    std::vector<uint8_t> wantRow(12), gotRow(12);
    want.CopyTo(wantRow);
    got.CopyTo(gotRow);
    EXPECT_EQ(gotRow, wantRow) << "case " << i;
    EXPECT_TRUE(std::equal(want.Runs().begin(), want.Runs().end(), got.Runs().begin()))
        << "case " << i;
  }
}

TEST(EdgeBuilderTest, ShortcutsAddTheSameEdges) {
  const auto same = [](const EdgeBuilder& a, const EdgeBuilder& b) {
    if (a.LineEdges().size() != b.LineEdges().size()) return false;
    for (size_t i = 0; i < a.LineEdges().size(); ++i) {
      const LineEdge &x = a.LineEdges()[i], &y = b.LineEdges()[i];
      if (x.X != y.X || x.DX != y.DX || x.FirstY != y.FirstY || x.LastY != y.LastY ||
          x.Winding != y.Winding || x.Y0 != y.Y0 || x.Y1 != y.Y1) {
        return false;
      }
    }
    return true;
  };
  // A path inside the clip (sloped, horizontal and vertical lines and a curve) skips the
  // cutting and adds what it would add unclipped.
  PathBuilder inside;
  inside.Move(1, 1).Line(8, 1).Line(8, 6).Quad(5, 9.5f, 1.5f, 6).Line(1.25f, 3.3f).Close();
  const Rect clip{0, 0, 10, 10};
  EXPECT_TRUE(same(Build(inside, true, clip), Build(inside, true)));
  EXPECT_GT(Build(inside, true, clip).LineEdges().size(), 4u);

  // A cubic that CubicFlattensToLine accepts adds the edges of its chord.
  EdgeBuilder eb(2);
  EXPECT_TRUE(eb.CubicFlattensToLine(1, 1, 3, 2.02f, 5, 3.01f, 7, 4));
  EXPECT_FALSE(eb.CubicFlattensToLine(1, 1, 3, 5, 5, -3, 7, 4));
  PathBuilder cubic, line;
  cubic.Move(1, 1).Cubic(3, 2.02f, 5, 3.01f, 7, 4).Line(2, 6).Close();
  line.Move(1, 1).Line(7, 4).Line(2, 6).Close();
  EXPECT_TRUE(same(Build(cubic), Build(line)));
}

TEST(EdgeBuilderTest, VerbsAddedOneAtATimeAddWhatTheWholePathAdds) {
  // A path that starts from (0, 0) without a move (each pass must start there afresh),
  // lines, curves, an unclosed subpath after a closed one, a verb with a non-finite point
  // and parts beyond the clip.
  PathBuilder p;
  p.Line(2, 9).Move(1, 1).Line(8, 1).Quad(9, 5, 6, 7).Cubic(4, 9, 2, 3, 1.5f, 5).Close();
  p.Move(3, 3).Line(NAN, 4).Line(12, 4).Cubic(14, 6, -3, 9, 4, 7).Line(5, -2);
  p.Line(6, 6);  // after the subpath's implicit close a line starts from the last point
  const Rect clip{0, 0, 10, 10};
  for (const bool clipped : {false, true}) {
    EdgeBuilder want(2), got(2);
    for (EdgeBuilder* eb : {&want, &got}) {
      eb->SetFlattenCurves(true);
      if (clipped) eb->SetClipRect(clip);
    }
    const ScenePathAdapter path = p.Build();
    want.BuildFromPath(&path, IdentityTransform{});
    want.BuildFromPath(&path, IdentityTransform{});
    for (int pass = 0; pass < 2; ++pass) {
      size_t i = 0;
      const auto at = [&](size_t k) { return p.points[i + k]; };
      for (const PathVerb v : p.verbs) {
        switch (v) {
          case VerbMoveTo:
            got.MoveTo(at(0), at(1)), i += 2;
            break;
          case VerbLineTo:
            got.LineTo(at(0), at(1)), i += 2;
            break;
          case VerbQuadTo:
            got.QuadTo(at(0), at(1), at(2), at(3)), i += 4;
            break;
          case VerbCubicTo:
            got.CubicTo(at(0), at(1), at(2), at(3), at(4), at(5)), i += 6;
            break;
          default:
            got.Close();
            break;
        }
      }
      got.EndPath();
    }
    const auto& a = want.TiloraLines();
    const auto& b = got.TiloraLines();
    ASSERT_EQ(a.size(), b.size()) << clipped;
    ASSERT_GT(a.size(), 20u);
    const auto key = [](const TiloraLine& l) {
      return std::tuple{l.P0[0], l.P0[1], l.P1[0], l.P1[1], l.IsDown};
    };
    for (size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(key(a[k]), key(b[k])) << k << (clipped ? " clipped" : "");
    }
    EXPECT_EQ(want.LineEdges().size(), got.LineEdges().size());
    const Rect wb = want.Bounds(), gb = got.Bounds();
    EXPECT_EQ(std::tuple(wb.MinX, wb.MinY, wb.MaxX, wb.MaxY),
              std::tuple(gb.MinX, gb.MinY, gb.MaxX, gb.MaxY));
  }
}

TEST(AlphaRunsTest, RowsWiderThanSixteenBitsKeepCoverage) {
  constexpr int64_t w = 70000;
  AlphaRuns r(w);
  EXPECT_EQ(r.Runs()[0], 65535);
  EXPECT_TRUE(r.IsEmpty());
  r.AddWithCoverage(10, 255, w - 12, 0, 255);  // 10 .. w-2 covered
  std::vector<uint8_t> row(w);
  r.CopyTo(row);
  EXPECT_EQ(row[9], 0);
  EXPECT_EQ(row[10], 255);
  EXPECT_EQ(row[65535], 255);
  EXPECT_EQ(row[w - 2], 255);
  EXPECT_EQ(row[w - 1], 0);
  int64_t count = 0;
  r.Iter([&](int64_t, uint8_t) { ++count; });
  EXPECT_EQ(count, w - 11);

  // The analytic filler on such a row: a rectangle reaching past pixel 65535.
  AlphaRuns tail(w);
  tail.AddWithCoverage(65000, 128, 4000, 0, 128);
  std::vector<uint8_t> t(w);
  tail.CopyTo(t);
  EXPECT_EQ(t[68999], 128);
  EXPECT_EQ(t[69001], 0);
}

TEST(RobustnessTest, MillionTinySegmentsFinish) {
  PathBuilder p;
  p.Move(0, 0);
  for (int i = 0; i < 1000000; ++i) {
    const float a = static_cast<float>(i) * 6.2831853f / 1000000;
    p.Line(50 + 40 * std::cos(a), 50 + 40 * std::sin(a));
  }
  p.Close();
  const auto mask = FillMask(p, 100, 100, FillRuleNonZero, nullptr, true);
  EXPECT_EQ(mask[50 * 100 + 50], 255);
  EXPECT_EQ(mask[0], 0);
}

// The exact area, in double precision, of the convex polygon within pixel (px, py):
// the polygon clipped to the pixel's four sides, then the shoelace formula.
double ConvexAreaInPixel(std::vector<std::pair<double, double>> poly, int px, int py) {
  const auto clip = [&](auto inside, auto cross) {
    std::vector<std::pair<double, double>> out;
    for (size_t i = 0; i < poly.size(); ++i) {
      const auto a = poly[i], b = poly[(i + 1) % poly.size()];
      if (inside(a)) out.push_back(a);
      if (inside(a) != inside(b)) out.push_back(cross(a, b));
    }
    poly = std::move(out);
  };
  const auto atX = [](double x) {
    return [x](auto a, auto b) {
      return std::pair{x, a.second + (b.second - a.second) * (x - a.first) / (b.first - a.first)};
    };
  };
  const auto atY = [](double y) {
    return [y](auto a, auto b) {
      return std::pair{a.first + (b.first - a.first) * (y - a.second) / (b.second - a.second), y};
    };
  };
  clip([&](auto p) { return p.first >= px; }, atX(px));
  clip([&](auto p) { return p.first <= px + 1; }, atX(px + 1));
  clip([&](auto p) { return p.second >= py; }, atY(py));
  clip([&](auto p) { return p.second <= py + 1; }, atY(py + 1));
  double area = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const auto a = poly[i], b = poly[(i + 1) % poly.size()];
    area += a.first * b.second - b.first * a.second;
  }
  return std::fabs(area) * 0.5;
}

// Convex polygons of either orientation, inside the target and reaching past each side,
// cover every pixel by their exact area: within two levels (the cell filler keeps its
// points and each row's X to 1/256 pixel, about one level, and truncates to 8 bits).
TEST(CellFillerTest, ConvexPolygonsCoverTheirExactArea) {
  constexpr int kW = 24, kH = 20;
  std::vector<std::vector<std::pair<double, double>>> polys = {
      {{3.3, 2.1}, {20.7, 5.9}, {9.2, 17.45}},                   // a triangle
      {{9.2, 17.45}, {20.7, 5.9}, {3.3, 2.1}},                   // the same, reversed
      {{-6.5, 3.3}, {10.1, -4.2}, {30.2, 12.7}, {4.4, 26.9}},    // past every side
      {{0.1, 0.1}, {23.9, 0.35}, {23.6, 0.9}},                   // a sliver along a row
      {{12.01, 0.5}, {12.3, 19.5}, {11.8, 19.5}},                // a steep sliver
  };
  // A polygon of 40 sides close to a circle: many short edges per pixel.
  polys.emplace_back();
  for (int i = 0; i < 40; ++i) {
    const double a = i * 2 * 3.14159265358979 / 40;
    polys.back().push_back({12.3 + 8.7 * std::cos(a), 10.1 + 8.7 * std::sin(a)});
  }
  int listed = 0;  // fills that listed and sorted their cells
  for (size_t k = 0; k < polys.size(); ++k) {
    // Traced once, and traced 6 times forward and 5 times backward: the same winding,
    // from so many cells that the filler sums them in its grid.
    for (const int traces : {1, 11}) {
      PathBuilder p;
      for (int t = 0; t < traces; ++t) {
        const auto& poly = polys[k];
        const auto at = [&](size_t i) { return poly[t % 2 == 0 ? i : poly.size() - 1 - i]; };
        p.Move(static_cast<float>(at(0).first), static_cast<float>(at(0).second));
        for (size_t i = 1; i < poly.size(); ++i) {
          p.Line(static_cast<float>(at(i).first), static_cast<float>(at(i).second));
        }
        p.Close();
      }
      for (const FillRule rule : {FillRuleNonZero, FillRuleEvenOdd}) {
        EdgeBuilder eb = Build(p);
        CellFiller filler(0, 0);
        std::vector<uint8_t> mask(kW * kH);
        FillToBuffer(filler, eb, kW, kH, rule, mask);
        if (traces > 1) {
          EXPECT_TRUE(filler.UsedGrid()) << "polygon " << k;
        }
        listed += !filler.UsedGrid();
        for (int y = 0; y < kH; ++y) {
          for (int x = 0; x < kW; ++x) {
            const double exact = ConvexAreaInPixel(polys[k], x, y) * 255;
            EXPECT_NEAR(mask[static_cast<size_t>(y * kW + x)], exact, 2.0)
                << "polygon " << k << " traced " << traces << " times, pixel " << x << "," << y;
          }
        }
      }
    }
  }
  EXPECT_GE(listed, 8);  // the single traces of all but the thinnest polygons
}

// The lines WithinClip takes are the ones ClipLine hands on whole, at their own points
// in 24.8, so that the cell filler walks them without calling it.
TEST(CellWalkTest, LinesWithinTheClipPassWhole) {
  constexpr float kTop = 8, kBottom = 40, kWidth = 30;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x0, y0, x1, y1;
    bool within;
  };
  const Case cases[] = {
      {0, 8, 30, 40, true},                  // corner to corner, on the sides
      {12.3f, 9.7f, 12.3f, 39.1f, true},     // vertical
      {29.99f, 39.99f, 0.01f, 8.01f, true},  // upward
      {7.5f, 8, 7.75f, 8.001f, true},        // short, on the top
      {5, 20, 25, 20, false},                // horizontal: no part
      {-0.01f, 10, 5, 12, false},            // cut at the left
      {5, 10, 30.01f, 12, false},            // cut at the right
      {5, 7.99f, 6, 12, false},              // cut at the top
      {5, 10, 6, 40.01f, false},             // cut at the bottom
      {5, 2, 6, 8, false},                   // above, touching
      {nan, 10, 6, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1);
    EXPECT_EQ(cellwalk::WithinClip(c.x0, c.y0, c.x1, c.y1, kTop, kBottom, kWidth), c.within);
    if (!c.within) continue;
    std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> parts;
    cellwalk::ClipLine(c.x0, c.y0, c.x1, c.y1, kTop, kBottom, kWidth,
                       [&](int32_t ax, int32_t ay, int32_t bx, int32_t by) {
                         parts.emplace_back(ax, ay, bx, by);
                       });
    EXPECT_THAT(parts, testing::ElementsAre(std::tuple(
                           cellwalk::ToFixed(c.x0), cellwalk::ToFixed(c.y0),
                           cellwalk::ToFixed(c.x1), cellwalk::ToFixed(c.y1))));
  }
}

// FillPixels reports each pixel once, left to right: the pixels that lines cross at their
// own alphas and the runs between them of one alpha, which a pixel of that alpha just
// before a run joins. FillSpans merges them into the same coverage, as maximal spans.
TEST(CellFillerTest, PixelsAndRunsMakeTheSpans) {
  constexpr int64_t kW = 120, kH = 60;
  std::vector<std::pair<std::string, PathBuilder>> shapes;
  for (const float dx : {0.0f, 0.3f, 0.5f, 1.0f, 2.0f, 3.0f, 3.75f}) {
    PathBuilder circle;  // rows of two edges; longer rows at the top and bottom
    const float cx = 60 + dx, cy = 30, r = 27.3f, k = 0.5523f * r;
    circle.Move(cx + r, cy)
        .Cubic(cx + r, cy + k, cx + k, cy + r, cx, cy + r)
        .Cubic(cx - k, cy + r, cx - r, cy + k, cx - r, cy)
        .Cubic(cx - r, cy - k, cx - k, cy - r, cx, cy - r)
        .Cubic(cx + k, cy - r, cx + r, cy - k, cx + r, cy)
        .Close();
    shapes.emplace_back("circle", circle);
    PathBuilder quarter;  // whole pixels at the left side
    quarter.Move(0, 0).Line(50 + dx, 0).Cubic(50 + dx, 27, 27, 50, 0, 50).Close();
    shapes.emplace_back("quarter", quarter);
    PathBuilder sliver;  // a shallow edge: more than 64 pixels side by side
    sliver.Move(1.3f + dx, 10.2f).Line(118.7f, 14.9f).Line(97.1f, 40.5f).Line(2.2f, 40.25f).Close();
    shapes.emplace_back("sliver", sliver);
    PathBuilder wide;  // past the right side
    wide.Move(10 + dx, 5).Line(300, 8).Line(290, 50).Line(12, 52.5f).Close();
    shapes.emplace_back("past the side", wide);
  }
  PathBuilder crossed;  // many traces: summed in the grid
  for (int t = 0; t < 301; ++t) crossed.Move(3.3f, 2.1f).Line(116.7f, 20.6f).Line(50.2f, 57.4f).Close();
  shapes.emplace_back("grid", crossed);
  for (const auto& [name, shape] : shapes) {
    for (const FillRule rule : {FillRuleNonZero, FillRuleEvenOdd}) {
      SCOPED_TRACE(name);
      EdgeBuilder eb = Build(shape);
      CellFiller filler(kW, kH);
      std::vector<int> byPixels(kW * kH, -1), bySpans(kW * kH, 0);
      int64_t row = -1, rowEndX = 0;
      uint8_t lastRun = 0;
      const auto set = [&](int64_t y, int64_t x, uint8_t a) {
        ASSERT_GE(y, row) << "rows out of order";
        row = y;
        ASSERT_TRUE(x >= rowEndX && x < kW) << "pixel " << x << " out of order or place";
        rowEndX = x + 1;
        byPixels[static_cast<size_t>(y * kW + x)] = a;
      };
      filler.FillPixels(
          eb, rule,
          [&](int64_t y, int64_t x, int64_t n, const uint8_t* alpha) {
            ASSERT_GT(n, 0);
            for (int64_t i = 0; i < n; ++i) set(y, x + i, alpha[i]);
            lastRun = 0;
          },
          [&](int64_t y, int64_t x, int64_t n, uint8_t a) {
            ASSERT_GT(n, 0);
            ASSERT_NE(a, 0);
            if (x > 0 && byPixels[static_cast<size_t>(y * kW + x - 1)] == a) {
              EXPECT_EQ(lastRun, 0) << "a pixel of the run's alpha just before it, row " << y;
            }
            for (int64_t i = 0; i < n; ++i) set(y, x + i, a);
            lastRun = a;
          },
          [&](int64_t y) {
            row = y + 1;  // the next row's pixels start again from the left
            rowEndX = 0;
            lastRun = 0;
          });
      int64_t prevY = -1, prevEnd = -1;
      uint8_t prevAlpha = 0;
      filler.FillSpans(
          eb, rule,
          [&](int64_t y, int64_t x, int64_t n, uint8_t a) {
            ASSERT_NE(a, 0);
            ASSERT_TRUE(y >= 0 && y < kH && x >= 0 && n > 0 && x + n <= kW);
            EXPECT_FALSE(y == prevY && x == prevEnd && a == prevAlpha) << "not maximal, row " << y;
            for (int64_t i = 0; i < n; ++i) bySpans[static_cast<size_t>(y * kW + x + i)] = a;
            prevY = y;
            prevEnd = x + n;
            prevAlpha = a;
          },
          [](int64_t) {});
      for (int& a : byPixels) a = std::max(a, 0);
      EXPECT_EQ(byPixels, bySpans);
    }
  }
}

// Paths of millions of cells are filled in bands of rows, each cut where the bands meet:
// the coverage is that of the path filled at once, within a level.
TEST(CellFillerTest, BandsOfRowsCoverAsOneFill) {
  constexpr int64_t kW = 4000, kH = 300;
  const auto quad = [](int traces) {
    PathBuilder p;  // a quadrilateral across the target, traced forward and back
    const float xs[] = {3.3f, 3990.7f, 3700.2f, 10.9f}, ys[] = {2.1f, 40.6f, 297.4f, 250.25f};
    for (int t = 0; t < traces; ++t) {
      for (int i = 0; i < 4; ++i) {
        const int k = t % 2 == 0 ? i : 3 - i;
        i == 0 ? p.Move(xs[k], ys[k]) : p.Line(xs[k], ys[k]);
      }
      p.Close();
    }
    return p;
  };
  std::vector<uint8_t> want(kW * kH), got(kW * kH);
  CellFiller filler(0, 0);
  EdgeBuilder once = Build(quad(1));
  FillToBuffer(filler, once, kW, kH, FillRuleNonZero, want);
  EXPECT_EQ(filler.Bands(), 1);
  for (const int traces : {151, 301}) {  // listed cells, then summed in a grid
    EdgeBuilder eb = Build(quad(traces));
    FillToBuffer(filler, eb, kW, kH, FillRuleNonZero, got);
    EXPECT_EQ(filler.UsedGrid(), traces == 301);
    EXPECT_GE(filler.Bands(), 2) << traces;
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(want[i] - got[i]));
    EXPECT_LE(worst, 1) << traces;
  }
}

// Windings far beyond what 32-bit sums of one pixel hold, and coordinates far beyond
// the fixed point, give the coverage that they should and nothing else.
TEST(CellFillerTest, HugeWindingsAndCoordinates) {
  PathBuilder layers;  // 40,001 copies of one square: winding 40,001 inside
  for (int i = 0; i < 40001; ++i) layers.Rect(1.5f, 1.5f, 4.5f, 4.5f);
  const auto nz = FillMask(Filler::Cells, layers, 6, 6);
  const auto eo = FillMask(Filler::Cells, layers, 6, 6, FillRuleEvenOdd);
  EXPECT_EQ(nz[2 * 6 + 2], 255);
  EXPECT_EQ(nz[0], 0);
  // Even-odd folds the summed winding: 40,001 x 1/4 at a corner and x 1/2 along a side
  // leave a quarter and a half, which 32-bit sums would have lost.
  EXPECT_EQ(eo[2 * 6 + 2], 255);
  EXPECT_EQ(eo[1 * 6 + 1], 63);
  EXPECT_EQ(eo[1 * 6 + 2], 127);

  PathBuilder huge;  // unclipped: the filler clips itself
  huge.Move(-1e30f, -1e30f).Line(3e38f, -2e30f).Line(1e30f, 1e30f).Line(-3e38f, 3e37f).Close();
  huge.Rect(-1e20f, 2, 1e20f, 3);
  const auto m = FillMask(Filler::Cells, huge, 8, 8);
  EXPECT_EQ(m[2 * 8 + 5], 255);  // the band, at least, is whole
  PathBuilder outside;
  outside.Rect(2, -1e9f, 3, -1e8f).Rect(1e9f, 2, 2e9f, 3);
  EXPECT_THAT(FillMask(Filler::Cells, outside, 8, 8), testing::Each(0));
}

// Lines whose cells cancel (a sliver at the end of a flat line, traced down and back up
// within one pixel) leave rows that the bounds reach without a cell: a fill of no cell
// at all, and one whose last row has none, sort and sweep nothing there.
TEST(CellFillerTest, RowsWithoutCellsCoverNothing) {
  const auto sliver = [](PathBuilder& p, float y) {
    p.Move(1.5f, y).Line(6.5f, y).Line(6.5f, y + 0.6f).Line(6.5f, y).Close();
  };
  PathBuilder alone, rect, below;
  sliver(alone, 0.2f);
  EXPECT_THAT(FillMask(Filler::Cells, alone, 8, 4), testing::Each(0));
  rect.Rect(1, 0.5f, 4, 2.5f);
  below.Rect(1, 0.5f, 4, 2.5f);
  sliver(below, 3.2f);
  EXPECT_EQ(FillMask(Filler::Cells, below, 8, 4), FillMask(Filler::Cells, rect, 8, 4));
}

}  // namespace
}  // namespace kiv::raster
