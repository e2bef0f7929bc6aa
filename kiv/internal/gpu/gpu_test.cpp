/*
 * Checks the CPU coverage fillers, the coarse pass and the pools behind the sparse one, the
 * conversion of paths and shapes to lines, and the byte layout of the compute configuration. Most
 * filler tests collect a fill into a map from pixel to coverage byte, where a missing key means
 * zero, and compare it with a solid block, a point-sampled reference or the tile rasterizer's own
 * output. The sparse, compute and adaptive fillers go through the same shape cases, so their
 * results are held to one standard.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/internal/gpu/compute_config.h"
#include "kiv/internal/gpu/fillers.h"
#include "kiv/internal/gpu/path_def.h"
#include "kiv/internal/gpu/sparse_strips.h"
#include "kiv/internal/gpu/tilecompute/rasterizer.h"
#include "kiv/software_renderer.h"

namespace kiv::internal::gpu {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The corners run along x first and then along y, so two of these in one path wind the same way
// and their overlap has winding 2, not 0.
kiv::Path Rect(double x0, double y0, double x1, double y1) {
  kiv::Path p = NewPath();
  p.MoveTo(x0, y0);
  p.LineTo(x1, y0);
  p.LineTo(x1, y1);
  p.LineTo(x0, y1);
  p.Close();
  return p;
}

// Appends q's elements to p.
void Append(kiv::Path& p, const kiv::Path& q) {
  for (const PathElement& e : q.Elements()) {
    std::visit(
        [&](const auto& el) {
          using T = std::decay_t<decltype(el)>;
          // Only straight elements are copied, which is enough for the rectangles passed here; a
          // curve in q would be left out.
          if constexpr (std::is_same_v<T, kiv::MoveTo>) p.MoveTo(el.Point.X, el.Point.Y);
          if constexpr (std::is_same_v<T, kiv::LineTo>) p.LineTo(el.Point.X, el.Point.Y);
          if constexpr (std::is_same_v<T, kiv::Close>) p.Close();
        },
        e);
  }
}

using Coverage = std::map<std::pair<int64_t, int64_t>, int>;

// Every reported pixel; fails on a pixel outside the target or reported twice.
Coverage Fill(CoverageFiller& f, const kiv::Path& p, int64_t w, int64_t h,
              FillRule rule = FillRule::NonZero) {
  Coverage c;
  f.FillCoverage(p, w, h, rule, [&](int64_t x, int64_t y, uint8_t v) {
    EXPECT_TRUE(x >= 0 && y >= 0 && x < w && y < h) << x << "," << y;
    // A pixel without coverage must not be reported at all, so that callers can count covered
    // pixels by the map's size and read a missing key as 0.
    EXPECT_NE(v, 0);
    EXPECT_TRUE(c.emplace(std::pair{x, y}, v).second) << "twice: " << x << "," << y;
  });
  return c;
}

// A filler with the name that failure messages show.
struct Filler {
  std::string name;
  std::shared_ptr<CoverageFiller> f;
};
// Makes new fillers on each call. A test then reuses one instance for its many shapes and target
// sizes, so state left over from an earlier fill would show up as wrong pixels.
std::vector<Filler> Fillers() {
  return {{"sparse", std::make_shared<SparseStripsFiller>()},
          {"compute", std::make_shared<TileComputeFiller>()},
          {"adaptive", std::make_shared<AdaptiveFiller>()}};
}

// Exactly the pixels x0 <= x < x1, y0 <= y < y1, all at 255.
void ExpectBlock(const Coverage& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                 const std::string& what) {
  // The keys are distinct, so the right count together with no pixel outside the block or below
  // 255 means the block is covered exactly. For cut_by_99 that is 49 * 10 = 490 pixels.
  EXPECT_EQ(c.size(), static_cast<size_t>((x1 - x0) * (y1 - y0))) << what;
  int wrong = 0;
  for (const auto& [p, v] : c) {
    // Wrong pixels are counted rather than reported singly, so a bad fill gives one message and
    // not thousands.
    const bool in = p.first >= x0 && p.first < x1 && p.second >= y0 && p.second < y1;
    wrong += !in || v != 255;
  }
  EXPECT_EQ(wrong, 0) << what;
}

TEST(FillersTest, AxisAlignedBlocks) {
  kiv::Path withNaN = Rect(10, 10, 90, 90);
  // Elements with a non-finite coordinate are dropped whole.
  withNaN.LineTo(kNaN, 50);
  // The end points (20, 20) and (5, 6) are finite. If they were taken despite the bad control
  // points, a sliver would reach outside the block.
  withNaN.QuadraticTo(50, kNaN, 20, 20);
  withNaN.CubicTo(1, 2, 3, std::numeric_limits<double>::infinity(), 5, 6);
  kiv::Path hugeRight = NewPath();  // x >= 10, 20 <= y < 40, closed 1e30 to the right
  hugeRight.MoveTo(10, 20);
  // 1e30 is still a finite float, so these points are kept and have to be clipped, unlike the
  // non-finite ones above.
  hugeRight.LineTo(1e30, 20);
  hugeRight.LineTo(1e30, 40);
  // No Close follows, so the fill itself has to supply the left edge from (10, 40) back to (10,
  // 20).
  hugeRight.LineTo(10, 40);
  kiv::Path hugeCurve = NewPath();  // x < 20, 30 <= y < 50, closed by a curve far left
  hugeCurve.MoveTo(20, 30);
  hugeCurve.LineTo(20, 50);
  hugeCurve.LineTo(-1e29, 50);
  hugeCurve.CubicTo(-1e30, 50, -1e30, 30, -1e29, 30);
  hugeCurve.Close();
  // w and h give the target, the last four numbers the block expected after cutting to it. Shapes
  // wholly outside, the empty path and the zero-width target expect no pixels, written as an empty
  // block of zeros.
  const struct {
    std::string name;
    kiv::Path path;
    int64_t w, h, x0, y0, x1, y1;
  } cases[] = {
      {"square_16", Rect(3, 3, 13, 13), 16, 16, 3, 3, 13, 13},
      {"square_100", Rect(10, 10, 90, 90), 100, 100, 10, 10, 90, 90},
      // Edges ending inside tile rows, in both fillers' tile sizes.
      {"across_tiles", Rect(5, 21, 41, 31), 48, 48, 5, 21, 41, 31},
      {"cut_by_99", Rect(50, 50, 200, 60), 99, 99, 50, 50, 99, 60},
      {"left_of_target", Rect(-30, 5, 7, 9), 40, 40, 0, 5, 7, 9},
      {"with_nan", withNaN, 100, 100, 10, 10, 90, 90},
      {"huge_right", hugeRight, 64, 64, 10, 20, 64, 40},
      // 16-bit sizes would wrap: 70,000 = 4464 mod 65,536.
      {"corner_of_8k", Rect(7400, 4100, 7680, 4320), 7680, 4320, 7400, 4100, 7680, 4320},
      {"wide_70000", Rect(10, 2, 69990, 6), 70000, 8, 10, 2, 69990, 6},
      {"tall_70000", Rect(1, 65000, 3, 69999), 4, 70000, 1, 65000, 3, 69999},
      {"outside_right", Rect(120, 10, 130, 20), 100, 100, 0, 0, 0, 0},
      {"outside_below", Rect(10, 120, 20, 130), 100, 100, 0, 0, 0, 0},
      {"outside_left", Rect(-30, 10, -20, 20), 100, 100, 0, 0, 0, 0},
      {"outside_above", Rect(10, -30, 20, -20), 100, 100, 0, 0, 0, 0},
      {"empty", NewPath(), 100, 100, 0, 0, 0, 0},
      {"zero_size", Rect(0, 0, 10, 10), 0, 10, 0, 0, 0, 0},
  };
  for (const Filler& f : Fillers()) {
    for (const auto& c : cases) {
      ExpectBlock(Fill(*f.f, c.path, c.w, c.h), c.x0, c.y0, c.x1, c.y1, f.name + "/" + c.name);
    }
    // A curve 1e30 pixels wide, wholly left of the target, would take ~2^50 flat pieces;
    // it only adds winding, as its chord does.
    ExpectBlock(Fill(*f.f, hugeCurve, 64, 64), 0, 30, 20, 50, f.name + "/huge_curve");
  }
}

TEST(FillersTest, RulesAndPartialCoverage) {
  kiv::Path ring = Rect(10, 10, 90, 90);
  Append(ring, Rect(30, 30, 70, 70));  // same direction: winding 2 inside
  // A triangle whose slanted sides cross many tile rows and columns of both tile sizes.
  kiv::Path tri = NewPath();
  tri.MoveTo(3.3, 95.1);
  tri.LineTo(51.7, 2.2);
  tri.LineTo(97.9, 71.4);
  for (const Filler& f : Fillers()) {
    ExpectBlock(Fill(*f.f, ring, 100, 100), 10, 10, 90, 90, f.name + "/ring_nonzero");
    // Winding 2 is even, so this rule opens the inner square: 6400 - 1600 = 4800 pixels remain,
    // and (50, 50) must be missing from the map.
    const Coverage eo = Fill(*f.f, ring, 100, 100, FillRule::EvenOdd);
    EXPECT_EQ(eo.size(), 80u * 80 - 40 * 40) << f.name;
    EXPECT_EQ(eo.count({50, 50}), 0u) << f.name;

    // Half-covered pixels along a vertical edge at x = 20.5.
    const Coverage half = Fill(*f.f, Rect(20.5, 4, 40, 44), 64, 64);
    // Half of 255 is 127.5, which is expected to round up to 128. The next column lies fully
    // inside.
    EXPECT_EQ(half.at({20, 30}), 128) << f.name;
    EXPECT_EQ(half.at({21, 30}), 255) << f.name;

    // The triangle's coverage against a 16 x 16 point-sampled reference.
    const Coverage c = Fill(*f.f, tri, 100, 100);
    int worst = 0;
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        int in = 0;
        for (int j = 0; j < 16; ++j) {
          for (int i = 0; i < 16; ++i) {
            const double px = x + (i + 0.5) / 16, py = y + (j + 0.5) / 16;
            const auto side = [&](double ax, double ay, double bx, double by) {
              // The sign of the cross product tells on which side of the edge the sample lies. A
              // sample is inside when the three signs agree, whichever way the triangle winds.
              return (bx - ax) * (py - ay) - (by - ay) * (px - ax) > 0;
            };
            const bool a = side(3.3, 95.1, 51.7, 2.2), b = side(51.7, 2.2, 97.9, 71.4),
                       d = side(97.9, 71.4, 3.3, 95.1);
            in += a == b && b == d;
          }
        }
        const auto it = c.find({x, y});
        // 256 samples per pixel are scaled to a byte, so 256 hits give 255 and 128 give 127. A
        // pixel the filler did not report counts as 0.
        worst = std::max(worst, std::abs((it == c.end() ? 0 : it->second) - in * 255 / 256));
      }
    }
    // Point sampling only approximates the area, so a difference of up to 20 of 255 is accepted in
    // the worst pixel.
    EXPECT_LE(worst, 20) << f.name;
  }
}

// A solid fill takes the filler's runs and rows; any other paint goes pixel by pixel.
// Both must leave the same bytes, for a translucent colour over a non-blank target too.
TEST(FillersTest, RunBlendingMatchesPixelBlending) {
  // Gives one colour at every position, so the two fills differ only in how they are blended and
  // not in what is painted.
  struct samePattern final : Pattern {
    RGBA c;
    explicit samePattern(RGBA c) : c(c) {}
    RGBA ColorAt(double, double) const override { return c; }
  };
  kiv::Path tri = NewPath();
  tri.MoveTo(3.3, 95.1);
  tri.LineTo(51.7, 2.2);
  tri.LineTo(97.9, 71.4);
  // The rectangle overlaps the triangle with the same direction, so the shape has long fully
  // covered rows as well as slanted, partly covered edges.
  Append(tri, Rect(20, 20, 60, 60));
  const RGBA colour{0.8, 0.3, 0.1, 0.6};
  for (const RasterizerMode mode : {RasterizerMode::SparseStrips, RasterizerMode::TileCompute}) {
    Pixmap byRun = NewPixmap(100, 100), byPixel = NewPixmap(100, 100);
    for (Pixmap* pm : {&byRun, &byPixel}) {
      // Both targets start from the same uneven bytes (0, 7, 14 and so on, wrapping below 200), so
      // a pixel blended from the wrong place or touched needlessly is likely to show.
      for (size_t i = 0; i < pm->Data().size(); ++i) pm->Data()[i] = static_cast<uint8_t>(i * 7 % 200);
    }
    SoftwareRenderer r(100, 100);
    r.SetRasterizerMode(mode);
    Paint solid = NewPaint();
    solid.SetBrush(SolidBrush{colour});
    Paint patterned = NewPaint();
    // With the brush cleared, the colour comes from the pattern.
    patterned.Brush.reset();
    patterned.Pattern = std::make_shared<samePattern>(colour);
    ASSERT_TRUE(r.Fill(byRun, tri, solid).has_value());
    ASSERT_TRUE(r.Fill(byPixel, tri, patterned).has_value());
    EXPECT_TRUE(std::ranges::equal(byRun.Data(), byPixel.Data())) << static_cast<int>(mode);
  }
}

// The tile-compute filler's bytes are exactly the CPU tile rasterizer's whole-target
// coverage, clamped to 1 and rounded: partial coverage along slanted edges, winding 2
// under both rules, and rows wider and narrower than the filler's conversion blocks.
TEST(FillersTest, TileComputeBytesMatchRasterizer) {
  // Collects the flattened lines in the rasterizer's input form. Lines of zero length are left
  // out, as they have no extent to cover or wind around.
  struct lineList final : LineSink {
    std::vector<tilecompute::LineSoup> lines;
    void Line(float x0, float y0, float x1, float y1) override {
      if (x0 != x1 || y0 != y1) lines.push_back({0, {x0, y0}, {x1, y1}});
    }
  };
  kiv::Path tri = NewPath();
  tri.MoveTo(3.3, 95.1);
  tri.LineTo(51.7, 2.2);
  tri.LineTo(97.9, 71.4);
  kiv::Path rings = Rect(2.5, 3.25, 77.75, 40.5);
  Append(rings, Rect(20.2, 10.6, 50.9, 30.3));  // same direction: winding 2 inside
  kiv::Path circle = NewPath();
  // The circle reaches x = 55.2 and y = 39.6, so the 45 x 30 target below cuts it on the right and
  // at the bottom.
  circle.Circle(37.3, 21.7, 17.9);
  const struct {
    const char* name;
    kiv::Path path;
    int64_t w, h;
    FillRule rule;
  } cases[] = {
      {"triangle", tri, 100, 100, FillRule::NonZero},
      {"rings_nonzero", rings, 83, 45, FillRule::NonZero},
      {"rings_evenodd", rings, 83, 45, FillRule::EvenOdd},
      {"circle_cut", circle, 45, 30, FillRule::NonZero},
  };
  TileComputeFiller f;
  for (const auto& c : cases) {
    lineList sink;
    // The tolerance decides how many lines the circle becomes and thereby its edge bytes. An exact
    // match needs the filler to work from the same lines, so its flattening settings and these
    // have to change together.
    FlattenScenePath(convertKivToScenePath(c.path), scene::IdentityAffine, 0.1f,
                     {static_cast<float>(c.w), static_cast<float>(c.h), tilecompute::TileWidth},
                     sink);
    const std::vector<float> cov = tilecompute::NewRasterizer(c.w, c.h).Rasterize(
        sink.lines,
        c.rule == FillRule::EvenOdd ? tilecompute::FillRuleEvenOdd : tilecompute::FillRuleNonZero);
    ASSERT_EQ(cov.size(), static_cast<size_t>(c.w * c.h)) << c.name;
    Coverage want;
    int partial = 0;
    for (int64_t y = 0; y < c.h; ++y) {
      for (int64_t x = 0; x < c.w; ++x) {
        const float v = cov[static_cast<size_t>(y * c.w + x)];
        // Adding 0.5 before the cut to an integer rounds to nearest: 0.5 gives 128, and winding 2
        // is first clamped to 1 and gives 255. Results of 0 are left out of the map, as in Fill.
        const auto b = static_cast<int>(v > 0 ? std::min(v, 1.0f) * 255 + 0.5f : 0.0f);
        if (b != 0) want[{x, y}] = b;
        partial += b != 0 && b != 255;
      }
    }
    // Makes sure the case has enough partly covered pixels for the rounding to be tested; solid
    // blocks alone would match too easily.
    EXPECT_GT(partial, 20) << c.name;
    EXPECT_TRUE(Fill(f, c.path, c.w, c.h, c.rule) == want) << c.name;
  }
}

TEST(FillersTest, AdaptiveChoice) {
  // The first two calls differ by one in the first argument alone and so pin the point where the
  // choice flips. The third has a larger product of the first two arguments, 10,000,000, but with
  // 2000 as the last argument it still gives false.
  EXPECT_TRUE(AdaptiveFiller::UsesTileCompute(3334, 2000, 1001));
  EXPECT_FALSE(AdaptiveFiller::UsesTileCompute(3333, 2000, 1001));
  EXPECT_FALSE(AdaptiveFiller::UsesTileCompute(10000, 1000, 2000));
  AdaptiveFiller a;
  // The casts check the concrete type behind each accessor, so swapped fillers would fail here.
  EXPECT_NE(dynamic_cast<SparseStripsFiller*>(a.SparseFiller().get()), nullptr);
  EXPECT_NE(dynamic_cast<TileComputeFiller*>(a.ComputeFiller().get()), nullptr);
}

TEST(SparseStripsTest, CoarseEntries) {
  SparseStripsRasterizer r({48, 48, scene::FillStyle::NonZero, 0.25f});
  scene::Path rect;
  rect.MoveTo(5.5f, 6.5f).LineTo(40.2f, 6.5f).LineTo(40.2f, 37.3f).LineTo(5.5f, 37.3f).Close();
  r.RasterizePath(&rect, scene::IdentityAffine, 0.25f);
  ASSERT_EQ(r.Segments().Segments().size(), 2u);  // horizontal edges dropped
  std::vector<std::pair<int, bool>> left;         // rows and flags of the left edge (column 1)
  for (const CoarseTileEntry& e : r.Coarse().Entries()) {
    // 5.5 is exact in binary, so comparing floats for equality finds the left edge reliably.
    if (r.Segments().Segments()[e.LineIdx].X0 == 5.5f) {
      EXPECT_EQ(e.X, 1);
      left.emplace_back(e.Y, e.Winding);
    }
  }
  // Tiles are 4 pixels high, so the edge from y = 6.5 to 37.3 passes through rows 1 to 9. It
  // starts below the top of row 1, which is at y = 4, and crosses the top of each later row, so
  // only the first entry is unflagged.
  ASSERT_EQ(left.size(), 9u);
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].first, static_cast<int>(i) + 1);
    EXPECT_EQ(left[i].second, i != 0) << i;
  }

  // Runs a single line through the coarse pass and keeps the column and flag of each entry, in the
  // order they are stored.
  const auto entries = [](float x0, float y0, float x1, float y1) {
    SegmentList segs;
    segs.AddLine(1, x0, y0, x1, y1);
    CoarseRasterizer c(64, 64);
    c.Rasterize(segs);
    std::vector<std::pair<int, bool>> out;  // column, flag
    for (const CoarseTileEntry& e : c.Entries()) out.emplace_back(e.X, e.Winding);
    return out;
  };
  using V = std::vector<std::pair<int, bool>>;
  // Both lines stay in the first tile. The one starting at y = 1 does not touch the tile's top,
  // while the one starting at y = 0 does and is flagged.
  EXPECT_EQ(entries(1, 1, 3, 2), (V{{0, false}}));
  EXPECT_EQ(entries(1, 0, 3, 2), (V{{0, true}}));
  // Crossing the top edge of row 1 and running right: only column 2 is flagged in that
  // row; running left, only the rightmost column.
  V right = entries(10, 3.6f, 22, 7.6f), leftward = entries(22, 3.6f, 10, 7.6f);
  // The line moves 3 pixels across for each pixel down, so it meets y = 4 at x = 11.2, in column
  // 2. Its mirror image meets it at x = 20.8, in column 5.
  EXPECT_EQ(V(right.end() - 4, right.end()), (V{{2, true}, {3, false}, {4, false}, {5, false}}));
  EXPECT_EQ(V(leftward.end() - 4, leftward.end()),
            (V{{2, false}, {3, false}, {4, false}, {5, true}}));
  EXPECT_TRUE(entries(1, 1, 3, 1.0000001f).empty());  // below 1e-6 high
}

TEST(SparseStripsTest, CoverageBytesAndPools) {
  const struct {
    float w;
    scene::FillStyle rule;
    int byte;
  } cases[] = {{1, scene::FillStyle::EvenOdd, 255},   {3, scene::FillStyle::EvenOdd, 255},
               {2, scene::FillStyle::EvenOdd, 0},     {1.5f, scene::FillStyle::EvenOdd, 128},
               {-2, scene::FillStyle::NonZero, 255},  {0.5f, scene::FillStyle::NonZero, 128},
               {0.001f, scene::FillStyle::NonZero, 0}};
  // Even-odd coverage rises and falls with period 2, so 3 counts as full, 2 as none and 1.5 as
  // half. Non-zero ignores the sign and stops at full. 0.001 is about a quarter of one byte step
  // and rounds to 0.
  for (const auto& c : cases) EXPECT_EQ(CoverageByte(c.w, c.rule), c.byte) << c.w;

  // Twenty fills that all hold a rasterizer at once leave at most 16 idle ones.
  SparseStripsFiller f;
  // Without the latch the threads could run one after another and pass a single rasterizer along,
  // and the pool's limit would never be reached.
  std::latch together(20);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      bool first = true;
      f.FillCoverage(Rect(1, 1, 9, 9), 10, 10, FillRule::NonZero, [&](int64_t, int64_t, uint8_t) {
        // Only a thread's first pixel waits. The square reports 64 pixels, and counting down again
        // for the others would take the latch below zero. The fill must report at least one pixel,
        // or the other threads would wait forever.
        if (first) together.arrive_and_wait();
        first = false;
      });
    });
  }
  // Destroying the jthreads joins them, so the rasterizers are back before the global pools are
  // read.
  threads.clear();
  EXPECT_EQ(globalSparseStripsPool().Idle(), 16u);
  EXPECT_LE(globalTilePool().Free(), 4096u);
}

TEST(PathDefTest, Conversion) {
  // Converts from scratch on each call, so the same path can be checked again as it grows.
  const auto lines = [](const kiv::Path& p) { return convertPathToPathDef(&p, nullptr).Lines; };
  using tilecompute::LineSoup;
  const std::vector<LineSoup> tri{
      {0, {10, 10}, {50, 10}}, {0, {50, 10}, {30, 40}}, {0, {30, 40}, {10, 10}}};
  kiv::Path p = NewPath();
  p.LineTo(99, 99);  // before any MoveTo: ignored
  p.MoveTo(10, 10);
  p.LineTo(50, 10);
  p.LineTo(50, 10);  // to the current point: no line
  p.LineTo(kNaN, 20);
  p.LineTo(30, 40);
  EXPECT_EQ(lines(p), tri);  // closed implicitly
  p.Close();
  // The explicit Close must not add a second closing line to the one made implicitly before.
  EXPECT_EQ(lines(p), tri);
  p.MoveTo(70, 70);
  // A MoveTo with nothing after it starts a subpath but yields no line.
  EXPECT_EQ(lines(p), tri);
  p.LineTo(80, 70);
  p.LineTo(70, 70);  // ends at its start: no closing line
  // The triangle's three lines plus the two between (70, 70) and (80, 70).
  EXPECT_EQ(lines(p).size(), 5u);

  Paint paint = NewPaint();
  paint.SetBrush(SolidBrush{{1, 0, 0, 128.0 / 255}});
  paint.FillRule = FillRule::EvenOdd;
  const tilecompute::PathDef def = convertPathToPathDef(&p, &paint);
  // Red stays 255 beside an alpha of 128, so the colour is expected without premultiplication.
  EXPECT_EQ(def.Color, (std::array<uint8_t, 4>{255, 0, 0, 128}));
  EXPECT_EQ(def.FillRule, tilecompute::FillRuleEvenOdd);
  // Without a path the paint is not consulted and the colour stays all zero, whereas a missing
  // paint alone means opaque black.
  EXPECT_EQ(convertPathToPathDef(nullptr, &paint).Color, (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(extractColorU8(nullptr), (std::array<uint8_t, 4>{0, 0, 0, 255}));

  EXPECT_TRUE(convertShapeToPathDef({}, &paint).Lines.empty());
  DetectedShape circle;
  circle.Kind = ShapeKind::Circle;
  circle.CenterX = circle.CenterY = 50;
  circle.RadiusX = circle.RadiusY = 20;
  const std::vector<LineSoup> c = convertShapeToPathDef(circle, nullptr).Lines;
  ASSERT_GT(c.size(), 8u);
  // The outline starts at the rightmost point, 50 + 20 = 70, and must end on exactly the same
  // floats, or the contour would be left open.
  EXPECT_EQ(c.front().P0, (std::array<float, 2>{70, 50}));
  EXPECT_EQ(c.back().P1, (std::array<float, 2>{70, 50}));
}

TEST(ComputeConfigTest, UniformBytes) {
  TiloraComputeConfig c;
  c.WidthInTiles = 50;
  c.TargetWidth = 800;
  c.SetLayout({1, 1, 0, 0, 256, 264, 265, 266, 272});
  c.BgColor = 0xff0000ffu;
  const std::array<uint8_t, 60> b = c.toBytes();
  EXPECT_EQ(b[0], 50);
  // Fields are 32 bits wide with the low byte first, so field n starts at byte 4(n - 1). 800 is 3
  // * 256 + 32, which puts 32 in byte 8 and 3 in byte 9.
  EXPECT_EQ(b[8], 800 & 0xff);
  EXPECT_EQ(b[9], 800 >> 8);
  EXPECT_EQ(b[16], 1);   // draw objects, field 5
  // 256 has a zero low byte, so its 1 appears in the second byte of the field, which starts at
  // byte 32.
  EXPECT_EQ(b[33], 1);   // path data base 256, field 9
  EXPECT_EQ(b[48], 16);  // style base 272, field 13
  EXPECT_EQ(b[49], 1);
  // The background colour is the last field, at bytes 56 to 59. Its first and last bytes are
  // checked, and they show that it fills the 60 bytes to the end.
  EXPECT_EQ(b[56], 0xff);
  EXPECT_EQ(b[59], 0xff);
}

}  // namespace
}  // namespace kiv::internal::gpu
