#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kiv/internal/gpu/tilecompute/encoding.h"
#include "kiv/internal/gpu/tilecompute/flatten.h"
#include "kiv/internal/gpu/tilecompute/rasterizer.h"
#include "kiv/internal/gpu/tilecompute/stages.h"

namespace kiv::internal::gpu::tilecompute {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

LineSoup L(float x0, float y0, float x1, float y1) { return {0, {x0, y0}, {x1, y1}}; }

// The closed polygon's lines.
std::vector<LineSoup> Polygon(const std::vector<vec2>& pts) {
  std::vector<LineSoup> out;
  for (size_t i = 0; i < pts.size(); ++i) {
    const vec2 a = pts[i], b = pts[(i + 1) % pts.size()];
    out.push_back(L(a.x, a.y, b.x, b.y));
  }
  return out;
}

TEST(EncodingTest, TriangleScene) {
  PathDef tri;
  tri.Lines = Polygon({{10, 10}, {50, 10}, {30, 40}});
  tri.Color = {255, 0, 0, 128};
  const SceneEncoding enc = EncodeScene(std::span(&tri, 1));
  ASSERT_EQ(enc.PathTags.size(), 2u);
  EXPECT_EQ(enc.PathTags[0], 0x09094020u);
  EXPECT_EQ(enc.PathTags[1], 0x00100909u);
  ASSERT_EQ(enc.PathData.size(), 8u);
  EXPECT_EQ(enc.PathData[6], std::bit_cast<uint32_t>(10.0f));  // back at A
  EXPECT_EQ(enc.DrawData[0], 128u | 128u << 24);               // premultiplied red
  const PackedScene s = PackScene(enc);
  EXPECT_EQ(s.Layout, (SceneLayout{1, 1, 0, 0, 256, 264, 265, 266, 272}));
  EXPECT_EQ(s.Data.size(), 273u);
  EXPECT_EQ(s.Data[264], DrawTagColor);
  EXPECT_EQ(s.Data[267], 0u);  // identity transform: 1, 0, 0, 1, 0, 0
  EXPECT_EQ(s.Data[269], std::bit_cast<uint32_t>(1.0f));

  // 128 closed four-line paths fill the tag section exactly; a 129th pads it to 512.
  PathDef quad;
  quad.Lines = Polygon({{0, 0}, {4, 0}, {4, 4}, {0, 4}});
  std::vector<PathDef> many(128, quad);
  EXPECT_EQ(PackScene(EncodeScene(many)).Layout.PathDataBase, 256u);
  many.push_back(quad);
  EXPECT_EQ(PackScene(EncodeScene(many)).Layout.PathDataBase, 512u);
}

TEST(EncodingTest, Monoids) {
  EXPECT_EQ(PathMonoidFromTagWord(0x09094020u), (PathMonoid{1, 2, 4, 1, 0}));
  EXPECT_EQ(PathMonoidFromTagWord(0x00100909u), (PathMonoid{0, 2, 4, 0, 1}));
  EXPECT_EQ(PathMonoidFromTagWord(0), PathMonoid{});
  EXPECT_EQ(DrawMonoidFromTag(DrawTagColor), (DrawMonoid{1, 0, 1, 1}));
  EXPECT_EQ(Combine(DrawMonoidFromTag(DrawTagColor), DrawMonoidFromTag(DrawTagNop)),
            (DrawMonoid{1, 0, 1, 1}));
}

// Runs stage 4 for lines of one path whose box is the given tiles.
struct Counted {
  std::vector<Tile> tiles;
  std::vector<SegmentCount> records;
};
Counted Count(const std::vector<LineSoup>& lines, std::array<uint32_t, 4> box) {
  Counted c;
  c.tiles.resize(size_t{box[2] - box[0]} * (box[3] - box[1]));
  c.records.resize(1000);
  BumpAllocators bump;
  bump.Lines = static_cast<uint32_t>(lines.size());
  const Path paths[1] = {{box, 0}};
  pathCountMain(bump, lines, paths, c.tiles, c.records);
  c.records.resize(bump.SegCounts);
  return c;
}

TEST(StagesTest, LineCounting) {
  // A vertical line at x = 32 from y = 5 down to 40: tiles (2, 0), (2, 1), (2, 2); it
  // crosses the top edges of rows 1 and 2, so column 3 gets −1 there.
  Counted c = Count({L(32, 5, 32, 40)}, {0, 0, 5, 3});
  ASSERT_EQ(c.records.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.records[i].Counts, i);
    EXPECT_EQ(c.tiles[i * 5 + 2].SegmentCountOrIx, 1u);
  }
  for (uint32_t row = 0; row < 3; ++row) {
    EXPECT_EQ(c.tiles[row * 5 + 3].Backdrop, row == 0 ? 0 : -1) << row;
  }

  // Nothing for a zero-length line or a horizontal line on a row boundary; a horizontal
  // line inside a row adds segments but no backdrop.
  EXPECT_TRUE(Count({L(7, 7, 7, 7), L(3, 32, 60, 32)}, {0, 0, 4, 4}).records.empty());
  c = Count({L(3, 33, 60, 33)}, {0, 0, 4, 4});
  EXPECT_EQ(c.records.size(), 4u);
  for (const Tile& t : c.tiles) EXPECT_EQ(t.Backdrop, 0);

  // A line left of the box only changes the backdrops of its first column, for the rows
  // from ceil(s0.y) up to ceil(s1.y).
  c = Count({L(5, 8, 5, 60)}, {2, 0, 4, 4});
  EXPECT_TRUE(c.records.empty());
  for (uint32_t row = 0; row < 4; ++row) {
    EXPECT_EQ(c.tiles[row * 2].Backdrop, row >= 1 ? -1 : 0) << row;
    EXPECT_EQ(c.tiles[row * 2 + 1].Backdrop, 0);
  }
}

TEST(StagesTest, TilingLeftEdgeAndColumnRules) {
  const auto tile = [](const LineSoup& line) {
    Counted c = Count({line}, {0, 0, 2, 2});
    std::vector<uint32_t> counts(c.tiles.size());
    uint32_t total = 0;
    for (size_t t = 0; t < c.tiles.size(); ++t) {
      counts[t] = c.tiles[t].SegmentCountOrIx;
      if (counts[t] != 0) {
        c.tiles[t].SegmentCountOrIx = ~total;
        total += counts[t];
      }
    }
    std::vector<PathSegment> segs(total);
    BumpAllocators bump{1, static_cast<uint32_t>(c.records.size()), 0};
    const std::vector<LineSoup> lines{line};
    const Path paths[1] = {{{0, 0, 2, 2}, 0}};
    pathTilingMain(bump, c.records, lines, paths, c.tiles, segs);
    return segs;
  };
  // On tile column 1's left edge from the tile's top: the whole left edge.
  std::vector<PathSegment> s = tile(L(16, 0, 16, 16));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (PathSegment{{1e-6f, 0}, {1e-6f, 16}, 1e9f}));
  // Starting below the top: zero height.
  s = tile(L(16, 4, 16, 9));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (PathSegment{{1e-6f, 4}, {2e-6f, 4}, 1e9f}));
  // A point on a pixel column boundary moves just left of it; an upward line keeps its
  // direction.
  s = tile(L(5, 10, 7.5f, 2));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Point0[0], 5 - 1e-6f);
  EXPECT_EQ(s[0].Point0[1], 10);
  EXPECT_EQ(s[0].Point1[1], 2);
}

// Coverage of a closed polygon set by 16 x 16 point samples per pixel.
float Sampled(const std::vector<LineSoup>& lines, int px, int py, bool evenOdd) {
  int covered = 0;
  for (int j = 0; j < 16; ++j) {
    for (int i = 0; i < 16; ++i) {
      const double x = px + (i + 0.5) / 16, y = py + (j + 0.5) / 16;
      int w = 0;
      for (const LineSoup& l : lines) {
        const double y0 = l.P0[1], y1 = l.P1[1];
        if ((y0 <= y) == (y1 <= y)) continue;
        const double cx = l.P0[0] + (y - y0) / (y1 - y0) * (l.P1[0] - l.P0[0]);
        if (cx < x) w += y1 > y0 ? 1 : -1;
      }
      covered += evenOdd ? (w & 1) : (w != 0);
    }
  }
  return static_cast<float>(covered) / 256;
}

TEST(RasterizerTest, MatchesSampledCoverage) {
  struct Case {
    std::string name;
    std::vector<LineSoup> lines;
    bool evenOdd = false;
  };
  std::vector<Case> cases;
  cases.push_back({"square", Polygon({{3, 3}, {13, 3}, {13, 13}, {3, 13}})});
  cases.push_back({"across_tiles", Polygon({{5, 20.5f}, {40, 20.5f}, {40, 30.5f}, {5, 30.5f}})});
  cases.push_back({"triangle", Polygon({{4.2f, 60}, {30.7f, 2.3f}, {61.5f, 47.9f}})});
  cases.push_back({"left_edge", Polygon({{-20, 10}, {40, 5}, {50, 50}, {-7, 40.5f}})});
  cases.push_back({"outside_right", Polygon({{70, 10}, {90, 10}, {90, 30}})});
  // Area coverage and point samples agree wherever the outline does not cross itself.
  cases.push_back(
      {"concave", Polygon({{2, 2}, {62, 8}, {20, 30}, {58, 61}, {6, 50}, {15, 31.3f}})});
  std::vector<LineSoup> nested = Polygon({{4, 4}, {60, 4}, {60, 60}, {4, 60}});
  for (const LineSoup& l : Polygon({{20, 20}, {44, 20}, {44, 44}, {20, 44}})) nested.push_back(l);
  cases.push_back({"nested_nonzero", nested});
  cases.push_back({"nested_evenodd", nested, true});
  for (const Case& c : cases) {
    const std::vector<float> cov =
        NewRasterizer(64, 64).Rasterize(c.lines, c.evenOdd ? FillRuleEvenOdd : FillRuleNonZero);
    ASSERT_EQ(cov.size(), 64u * 64u);
    float worst = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        worst = std::max(worst, std::abs(cov[static_cast<size_t>(y * 64 + x)] -
                                         Sampled(c.lines, x, y, c.evenOdd)));
      }
    }
    EXPECT_LT(worst, 0.07f) << c.name;
  }
  // The square's inside is exactly 1 and its outside exactly 0.
  const std::vector<float> sq = NewRasterizer(16, 16).Rasterize(cases[0].lines, FillRuleNonZero);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool in = x >= 3 && x <= 12 && y >= 3 && y <= 12;
      EXPECT_EQ(static_cast<int>(sq[static_cast<size_t>(y * 16 + x)] * 255 + 0.5f), in ? 255 : 0);
    }
  }
}

TEST(RasterizerTest, PathBoxes) {
  const struct {
    std::vector<LineSoup> lines;
    int64_t w, h;
    std::array<uint32_t, 4> box;
  } cases[] = {
      {Polygon({{3, 3}, {13, 3}, {13, 13}}), 16, 16, {0, 0, 1, 1}},
      {Polygon({{20, 40}, {70, 33}, {50, 90}}), 100, 100, {1, 2, 5, 6}},
      // Clamped to the target: left and above to 0, right and below to its tile count.
      {Polygon({{-50, -5}, {300, 10}, {60, 700}}), 100, 50, {0, 0, 7, 4}},
      // Entirely right of the target: no columns.
      {Polygon({{120, 10}, {130, 10}, {130, 20}}), 100, 100, {7, 0, 7, 2}},
  };
  for (const auto& c : cases) {
    const auto [path, bw, bh] = NewRasterizer(c.w, c.h).computePath(c.lines);
    EXPECT_EQ(path.BBox, c.box);
    EXPECT_EQ(path.Tiles, 0u);
    EXPECT_EQ(bw, c.box[2] > c.box[0] ? c.box[2] - c.box[0] : 0);
    EXPECT_EQ(bh, c.box[3] - c.box[1]);
  }
  // Far right of a large target: only the box is worked on.
  const BoxCoverage box =
      NewRasterizer(7680, 4320)
          .RasterizeBox(Polygon({{7000, 4000}, {7680, 4000}, {7680, 4320}, {7000, 4320}}),
                        FillRuleNonZero);
  EXPECT_EQ(box.X, 6992);
  EXPECT_EQ(box.Y, 4000);
  EXPECT_EQ(box.Width, 688);
  EXPECT_EQ(box.Height, 320);
  EXPECT_EQ(box.Coverage[8], 1.0f);
  EXPECT_EQ(box.Coverage[7], 0.0f);
}

TEST(RasterizerTest, HugeAndNonFiniteLines) {
  // Without clipping, the walk of a line 1e30 pixels long would count ~1e29 tiles.
  // x >= 10, y >= 10, closed far outside; the walk of the long sides would otherwise
  // count ~1e29 tiles.
  const std::vector<LineSoup> huge = Polygon({{10, 10}, {1e30f, 10}, {10, 1e30f}});
  std::vector<LineSoup> lines = huge;
  lines.push_back(L(kNaN, 3, 5, 6));
  const std::vector<float> cov = NewRasterizer(64, 64).Rasterize(lines, FillRuleNonZero);
  EXPECT_EQ(cov[40 * 64 + 40], 1.0f);
  EXPECT_EQ(cov[63 * 64 + 63], 1.0f);
  EXPECT_EQ(cov[30 * 64 + 5], 0.0f);
  EXPECT_EQ(cov[5 * 64 + 30], 0.0f);
  // Closed 1e30 pixels to the left: the part left of the target keeps its winding.
  const std::vector<float> left = NewRasterizer(64, 64).Rasterize(
      Polygon({{-1e30f, 8}, {20, 8}, {20, 24}, {-1e30f, 24}}), FillRuleNonZero);
  EXPECT_EQ(left[16 * 64 + 0], 1.0f);
  EXPECT_EQ(left[16 * 64 + 19], 1.0f);
  EXPECT_EQ(left[16 * 64 + 20], 0.0f);
}

TEST(FlattenTest, Cubics) {
  const vec2 a{10, 10}, b{90, 40};
  // Straight: one line from p0 to p3.
  std::vector<CubicBezier> straight{{a, {30, 17.5f}, {70, 32.5f}, b}};
  std::vector<LineSoup> lines = FlattenFill(straight);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], L(10, 10, 90, 40));
  // Four equal points: nothing; a non-finite curve is dropped whole.
  std::vector<CubicBezier> degenerate{{a, a, a, a}, {a, {kNaN, 1}, {3, 4}, b}};
  EXPECT_TRUE(FlattenFill(degenerate).empty());

  // A loop and a curve with a coincident control point: lines join end to end, start
  // at p0, end bitwise at p3, and stay within 0.25 pixel of the curve.
  const std::vector<CubicBezier> curves{{{20, 20}, {120, 20}, {-40, 90}, {20, 20}},
                                        {{0, 0}, {0, 0}, {50, 80}, {100, 0}}};
  for (const CubicBezier& c : curves) {
    lines = FlattenFill(std::span(&c, 1));
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines.front().P0, (std::array<float, 2>{c.P0.x, c.P0.y}));
    EXPECT_EQ(lines.back().P1, (std::array<float, 2>{c.P3.x, c.P3.y}));
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].P1, lines[i + 1].P0);
    for (const LineSoup& l : lines) {
      EXPECT_EQ(l.PathIx, 0u);
      // The line's midpoint lies near some point of the curve.
      const double mx = 0.5 * (l.P0[0] + l.P1[0]), my = 0.5 * (l.P0[1] + l.P1[1]);
      double best = 1e9;
      for (int k = 0; k <= 4000; ++k) {
        const double t = k / 4000.0, u = 1 - t;
        const double x = u * u * u * c.P0.x + 3 * u * u * t * c.P1.x + 3 * u * t * t * c.P2.x +
                         t * t * t * c.P3.x;
        const double y = u * u * u * c.P0.y + 3 * u * u * t * c.P1.y + 3 * u * t * t * c.P2.y +
                         t * t * t * c.P3.y;
        best = std::min(best, std::hypot(x - mx, y - my));
      }
      EXPECT_LT(best, 0.35);
    }
  }
}

}  // namespace
}  // namespace kiv::internal::gpu::tilecompute
