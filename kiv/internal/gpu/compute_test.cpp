// The compute tier's host side: stage tables, work-group counts, buffer sizes, tile boxes,
// scene splitting, compositing and the declines of an unset tier.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include "base/panic.h"
#include "kiv/internal/gpu/compute_dispatcher.h"
#include "kiv/internal/gpu/compute_tier.h"
#include "kiv/internal/gpu/fillers.h"
#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/internal/gpu/path_def.h"
#include "kiv/internal/gpu/sdf_accelerator_testing.h"
#include "kiv/internal/gpu/tilecompute/rasterizer.h"
#include "kiv/internal/gpu/tilecompute/stages.h"
#include "kiv/software_renderer.h"

namespace kiv::internal::gpu {
namespace {

using tilecompute::LineSoup;
using tilecompute::PathDef;
using tilecompute::PathSegment;

LineSoup Line(float x0, float y0, float x1, float y1) { return {0, {x0, y0}, {x1, y1}}; }

PathDef Box(float x0, float y0, float x1, float y1) {
  PathDef d;
  d.Lines = {Line(x0, y0, x1, y0), Line(x1, y0, x1, y1), Line(x1, y1, x0, y1), Line(x0, y1, x0, y0)};
  d.Color = {255, 0, 0, 255};
  return d;
}

TEST(ComputeDispatcherTest, StagesAndWorkgroups) {
  EXPECT_EQ(ToString(TiloraComputeStage::PathtagReduce), "pathtag_reduce");
  EXPECT_EQ(ToString(TiloraComputeStage::Fine), "fine");
  EXPECT_EQ(ToString(static_cast<TiloraComputeStage>(9)), "Unknown(9)");
  EXPECT_EQ(stageBindGroupLayoutEntries(TiloraComputeStage::Coarse).size(), 10u);
  EXPECT_EQ(stageBindGroupLayoutEntries(TiloraComputeStage::PathTiling).size(), 7u);

  // One path, one draw object, 12 lines on a 100 x 40 target (7 x 3 tiles).
  EXPECT_EQ(ComputeWorkgroupCount(TiloraComputeStage::DrawLeaf, 1), 1u);
  EXPECT_EQ(ComputeWorkgroupCount(TiloraComputeStage::PathCount, 12), 1u);
  EXPECT_EQ(ComputeWorkgroupCount(TiloraComputeStage::Backdrop, 1), 1u);
  EXPECT_EQ(ComputeWorkgroupCount(TiloraComputeStage::Coarse, 21), 1u);
  EXPECT_EQ(ComputeWorkgroupCount(TiloraComputeStage::Fine, 21), 21u);
  EXPECT_EQ(ComputeWorkgroupCount(TiloraComputeStage::PathCount, 257), 2u);
  EXPECT_EQ(ComputeWorkgroupCount(TiloraComputeStage::PathTiling, 1028), 5u);
  EXPECT_EQ(ComputeWorkgroupCount(TiloraComputeStage::PathtagScan, 0), 0u);

}

// Coarse goes through each tile row's draws only: every path is listed, in order, on
// each row its tile box reaches, and on no other; rows past the grid are left out.
TEST(ComputeTierTest, RowDrawListsFollowTheTileBoxes) {
  // Tile boxes (x0, y0, x1, y1) and first tile: rows 0-1, none, 1-3 (of 3), 2.
  const std::vector<uint32_t> paths = {0, 0, 2, 2, 0,  1, 1, 1, 1, 4,  0, 1, 1, 5, 4,  3, 2, 4, 3, 8};
  const std::vector<uint32_t> w = withRowDraws(paths, 3);
  ASSERT_GE(w.size(), 24u);
  EXPECT_TRUE(std::equal(paths.begin(), paths.end(), w.begin()));
  const auto row = [&](uint32_t r) {
    return std::vector<uint32_t>(w.begin() + w[20 + r], w.begin() + w[21 + r]);
  };
  EXPECT_EQ(row(0), (std::vector<uint32_t>{0}));
  EXPECT_EQ(row(1), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(row(2), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(w.size(), size_t{w[23]});
}

TEST(ComputeDispatcherTest, BufferSizesFollowTheHostsSliceCount) {
  TiloraComputeDispatcher d(nullptr, nullptr);
  TiloraComputeConfig c;
  c.WidthInTiles = 7;
  c.HeightInTiles = 3;
  c.TargetWidth = 100;
  c.TargetHeight = 40;
  c.NumDrawObj = 1;
  c.NumPaths = 1;
  c.PathTagBase = 0;
  c.DrawTagBase = 0;  // T = 0: no path-tag buffers
  const tiloraBufSizes s = d.computeBufferSizes(c, 300, 60, 5, 0, 33);
  EXPECT_EQ(s.Size[0], 60u);
  EXPECT_EQ(s.Size[2], 0u);   // Reduced
  EXPECT_EQ(s.Size[3], 0u);   // TagMonoids
  EXPECT_EQ(s.Size[9], 0u);   // Tiles without path tiles
  EXPECT_EQ(s.Size[10], 8u * 33);
  EXPECT_EQ(s.Size[11], 20u * 33);
  EXPECT_EQ(s.Size[12], 4096u * 21);
  EXPECT_EQ(s.Size[16], 4u * 100 * 40);

  // A line from x = 1 to x = 63 on one tile row visits four 16-pixel tiles; a long
  // diagonal visits the tiles of both directions, which 4 x lines would undercount.
  const std::vector<uint32_t> words = {0, std::bit_cast<uint32_t>(1.0f), std::bit_cast<uint32_t>(2.0f),
                                       std::bit_cast<uint32_t>(63.0f), std::bit_cast<uint32_t>(5.0f)};
  EXPECT_EQ(CountLineSlices(words, 1), 4u);
  const std::vector<uint32_t> diag = {0, std::bit_cast<uint32_t>(1.0f), std::bit_cast<uint32_t>(1.0f),
                                      std::bit_cast<uint32_t>(500.0f), std::bit_cast<uint32_t>(300.0f)};
  EXPECT_GT(CountLineSlices(diag, 1), 4u);
}

TEST(ComputeTierTest, TileBoxes) {
  // (20, 20) to (40, 50) in a 100 x 100 target: tiles 1..3 x 1..4, six of them.
  const std::vector<LineSoup> a = {Line(20, 20, 40, 50)};
  EXPECT_EQ(computePathBBox(a, 100, 100, 7, 7), (std::array<uint32_t, 4>{1, 1, 3, 4}));
  const std::vector<LineSoup> left = {Line(-30, 20, 10, 30)};
  EXPECT_EQ(computePathBBox(left, 100, 100, 7, 7)[0], 0u);
  // Wholly beyond the right edge: an empty box that adds no tiles.
  std::vector<PathDef> paths = {Box(200, 10, 220, 20), Box(20, 20, 40, 50)};
  std::vector<LineSoup> all;
  for (uint32_t i = 0; i < paths.size(); ++i) {
    for (LineSoup l : paths[i].Lines) {
      l.PathIx = i;
      all.push_back(l);
    }
  }
  all.push_back({7, {1, 1}, {2, 2}});  // of no path: ignored
  paths[1].FillRule = tilecompute::FillRuleEvenOdd;
  const PathMetadata m = buildPathMetadata(paths, all, 100, 100, 7, 7);
  ASSERT_EQ(m.PathsU32.size(), 10u);
  EXPECT_EQ(m.PathsU32[0], m.PathsU32[2]);  // x0 == x1
  EXPECT_EQ(m.PathsU32[9], 0u);             // the second path's first tile index
  EXPECT_EQ(m.TotalPathTiles, 6u);
  EXPECT_EQ(m.PathStylesU32, (std::vector<uint32_t>{0, 2}));
}

TEST(ComputeTierTest, CompositingAndUnpacking) {
  std::vector<uint8_t> px = {255, 255, 255, 255, 10, 20, 30, 40, 1, 2, 3, 4};
  GPURenderTarget t{px, 3, 1, 12};
  ComputeImage src = unpackPixels(std::vector<uint8_t>{128, 0, 0, 128, 0, 0, 0, 0, 9, 8, 7, 255, 1}, 3, 1);
  compositeOver(t, src);
  EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{255, 127, 127, 255}));
  EXPECT_EQ(std::vector<uint8_t>(px.begin() + 4, px.begin() + 8), (std::vector<uint8_t>{10, 20, 30, 40}));
  EXPECT_EQ(std::vector<uint8_t>(px.begin() + 8, px.end()), (std::vector<uint8_t>{9, 8, 7, 255}));
  // Rows of mostly transparent pixels, passed over eight at a time, with a covered pixel at
  // each position of such a run and at the row's tail; a row stride past the width, some
  // transparent pixels under covered ones, and target bytes that end inside the last row.
  const int64_t w = 21, h = 3, stride = 4 * w + 8;
  ComputeImage sparse{w, h, std::vector<uint8_t>(4 * w * h, 0)};
  for (int64_t i = 0; i < w * h; i += 5) {
    const auto a = static_cast<uint8_t>(i % 3 == 0 ? 255 : 40 + i);
    const uint8_t px4[4] = {static_cast<uint8_t>(a / 2), static_cast<uint8_t>(a / 3), 7, a};
    std::memcpy(&sparse.Pixels[static_cast<size_t>(4 * i)], px4, 4);
  }
  sparse.Pixels[4 * 9 + 0] = 200;  // colour under zero alpha: passed over as before
  std::vector<uint8_t> dst(static_cast<size_t>(stride * (h - 1) + 4 * 13 + 2)), want;
  for (size_t i = 0; i < dst.size(); ++i) dst[i] = i % 40 < 8 ? 0 : static_cast<uint8_t>(i * 37);
  want = dst;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t* sp = &sparse.Pixels[static_cast<size_t>(4 * (y * w + x))];
      if (sp[3] == 0 || static_cast<size_t>(y * stride + 4 * x) + 3 >= want.size()) continue;
      uint8_t* d = &want[static_cast<size_t>(y * stride + 4 * x)];
      for (int c = 0; c < 4; ++c) {
        d[c] = sp[3] == 255 ? (c == 3 ? 255 : sp[c])
                            : static_cast<uint8_t>(std::min<uint32_t>(255, sp[c] + (d[c] * (255u - sp[3]) + 127) / 255));
      }
    }
  }
  compositeOver(GPURenderTarget{dst, w, h, stride}, sparse);
  EXPECT_EQ(dst, want);
  // Data ending inside a pixel leaves it and the rest transparent.
  EXPECT_EQ(unpackPixels(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, 2, 1).Pixels,
            (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(ComputeTierTest, ScenesSplitWhereATileWouldOverflow) {
  // 200 paths on one tile: the tile's command words hold 170 fills, so two scenes.
  std::vector<PathDef> paths(200, Box(2, 2, 10, 10));
  const auto runs = splitByTileBudget(paths, 64, 64, kMaxDrawsPerTile, 65535);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].size(), kMaxDrawsPerTile);
  EXPECT_EQ(runs[0].size() + runs[1].size(), 200u);
  // Paths on different tiles share a scene.
  std::vector<PathDef> spread;
  for (int i = 0; i < 200; ++i) spread.push_back(Box(16.0f * (i % 4) + 1, 16.0f * (i / 4 % 4) + 1, 16.0f * (i % 4) + 9, 16.0f * (i / 4 % 4) + 9));
  EXPECT_EQ(splitByTileBudget(spread, 64, 64, kMaxDrawsPerTile, 65535).size(), 1u);
  // The backdrop stage's work groups, one per path, stay within a dimension's limit.
  const auto capped = splitByTileBudget(spread, 64, 64, kMaxDrawsPerTile, 64);
  ASSERT_EQ(capped.size(), 4u);
  EXPECT_EQ(capped[3].size(), 8u);
  EXPECT_TRUE(splitByTileBudget({}, 64, 64, kMaxDrawsPerTile, 65535).empty());
}

TEST(ComputeTierTest, LargeTargetsDrawnInWindows) {
  using W = std::vector<std::array<int64_t, 4>>;
  // 8K: 129,600 tiles, four windows of 68 tile rows whose 4 KiB command lists fill 128 MiB.
  EXPECT_EQ(targetWindows(7680, 4320, 128u << 20),
            (W{{0, 0, 7680, 1088}, {0, 1088, 7680, 1088}, {0, 2176, 7680, 1088}, {0, 3264, 7680, 1056}}));
  EXPECT_EQ(targetWindows(100, 40, 128u << 20), (W{{0, 0, 100, 40}}));
  // Rows wider than a window are cut into columns too.
  EXPECT_EQ(targetWindows(70, 20, 3 * 4096 + 5), (W{{0, 0, 48, 16}, {48, 0, 22, 16}, {0, 16, 48, 4}, {48, 16, 22, 4}}));
  EXPECT_TRUE(targetWindows(70, 20, 4095).empty());
  EXPECT_TRUE(targetWindows(0, 20, 128u << 20).empty());
}

TEST(ComputeTierTest, UnsetTierDeclinesAndClosesTwice) {
  TiloraAccelerator tier;
  EXPECT_EQ(tier.Name(), "tilora-compute");
  for (uint32_t op : {1u, 2u, 4u, 64u, 128u}) EXPECT_TRUE(tier.CanAccelerate(static_cast<AcceleratedOp>(op))) << op;
  for (uint32_t op : {8u, 16u, 32u}) EXPECT_FALSE(tier.CanAccelerate(static_cast<AcceleratedOp>(op))) << op;
  std::vector<uint8_t> px(16 * 16 * 4, 0);
  GPURenderTarget t{px, 16, 16, 64};
  Path p = NewPath();
  p.Rectangle(1, 1, 5, 5);
  Paint paint = NewPaint();
  EXPECT_TRUE(tier.FillPath(t, NewPath(), paint).has_value());
  EXPECT_EQ(tier.FillPath(t, p, paint).error(), ErrFallbackToCPU);
  EXPECT_EQ(tier.StrokePath(t, p, paint).error(), ErrFallbackToCPU);
  EXPECT_EQ(tier.FillShape(t, DetectedShape{}, paint).error(), ErrFallbackToCPU);
  DetectedShape five;
  five.Kind = static_cast<ShapeKind>(5);
  EXPECT_EQ(tier.StrokeShape(t, five, paint).error(), ErrFallbackToCPU);
  paint.Stroke = kiv::Stroke{};
  paint.Stroke->Width = 1;
  paint.Stroke->Dash = Dash{{0, 0}, 0};
  EXPECT_EQ(tier.StrokePath(t, p, paint).error(), ErrFallbackToCPU) << "solid, but the tier is unset";
  paint.Stroke->Dash = Dash{{5, 0}, 0};
  EXPECT_EQ(tier.StrokePath(t, p, paint).error(), ErrFallbackToCPU);
  EXPECT_FALSE(tier.CanCompute());
  EXPECT_TRUE(tier.Flush(t).has_value());
  EXPECT_EQ(tier.PendingCount(), 0);
  tier.Close();
  tier.Close();
  EXPECT_FALSE(tier.CanCompute());
}

// The tier on a real device: it adopts the device through a provider (its nine pipelines
// compiled once in this program), queues, dispatches the nine stages once per flush and
// composites. The scene is compared with the CPU tile filler through the software
// renderer; straight edges only, since the tier flattens curves its own way. Its segment
// counting runs atomics inside loops whose trip count differs per line, which is where a
// Vulkan driver once dropped iterations.
class ComputeGPUTest : public testing::GPUTest {
 protected:
  // The software renderer's TileCompute mode uses the registered filler; without one it
  // would draw analytically and the comparisons would prove nothing about the tiles.
  void SetUp() override {
    testing::GPUTest::SetUp();
    previous_ = GetCoverageFiller();
    RegisterCoverageFiller(std::make_shared<AdaptiveFiller>());
  }
  void TearDown() override {
    RegisterCoverageFiller(previous_);
    testing::GPUTest::TearDown();
  }
  static void TearDownTestSuite() { tiers().clear(); }

  // The product's wait suits an interactive frame; a scene on a CPU-emulated device under
  // a sanitizer on a busy machine may take far longer, which says nothing about the tier.
  // Tests that exercise the timeout itself set their own and come back to this one.
  static constexpr std::chrono::nanoseconds kTestWait = std::chrono::minutes(5);

  // One tier per device for the whole suite, adopted through a provider: its nine
  // pipelines compile once in this program.
  TiloraAccelerator& Tier() {
    std::unique_ptr<TiloraAccelerator>& t = tiers()[Device().get()];
    if (!t) {
      t = std::make_unique<TiloraAccelerator>();
      EXPECT_TRUE(t->SetDeviceProvider(std::make_shared<testing::LentDevice>(std::any(), std::any(Device()))).has_value());
    }
    if (t->dispatcher()) t->dispatcher()->setWaitTimeout(kTestWait);
    return *t;
  }
  // The tier's dispatcher, driven directly.
  TiloraComputeDispatcher& Dispatcher() {
    TiloraComputeDispatcher* d = Tier().dispatcher();
    if (d == nullptr) base::Panic("the compute tier has no dispatcher on this device");
    d->limitWorkgroupsPerDimension(0);
    return *d;
  }

 private:
  static std::map<const strova::Device*, std::unique_ptr<TiloraAccelerator>>& tiers() {
    static std::map<const strova::Device*, std::unique_ptr<TiloraAccelerator>> m;
    return m;
  }
  std::shared_ptr<CoverageFiller> previous_;
};

TEST_P(ComputeGPUTest, DispatcherAndTier) {
  TiloraComputeDispatcher d(Device(), Queue());
  TiloraComputeConfig c;
  const auto notReady = d.AllocateBuffers(c, {}, {}, {}, 0, 0, 0);
  ASSERT_FALSE(notReady.has_value());
  EXPECT_EQ(notReady.error().Message(), "tilora compute: dispatcher not initialized, call Init() first");
  const auto missing = d.Init();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "tilora compute: missing shader source for stage pathtag_reduce");
  d.Close();
  EXPECT_EQ(d.Dispatch(nullptr, c).error().Message(),
            "tilora compute: dispatcher not initialized, call Init() first");

  TiloraAccelerator& tier = Tier();
  ASSERT_TRUE(tier.CanCompute()) << "the nine pipelines must compile on this device";
  TiloraComputeDispatcher& ready = Dispatcher();
  EXPECT_TRUE(ready.Init().has_value());  // already initialized: nothing made again
  EXPECT_EQ(ready.Dispatch(nullptr, c).error().Message(), "tilora compute: buffers must not be nil");

  constexpr int64_t kW = 100, kH = 40;
  struct item {
    Path path;
    RGBA color;
    FillRule rule;
  };
  std::vector<item> items;
  Path star = NewPath();
  star.MoveTo(50, 2);
  star.LineTo(61, 36);
  star.LineTo(32, 15);
  star.LineTo(68, 15);
  star.LineTo(39, 36);
  star.Close();
  items.push_back({star, {0.9, 0.2, 0.1, 1}, FillRule::EvenOdd});
  Path frame = NewPath();  // a square ring: winding 2 inside the inner square
  frame.Rectangle(5, 5, 30, 30);
  frame.Rectangle(12.5, 12.5, 15, 15);
  items.push_back({frame, {0.1, 0.4, 0.9, 0.6}, FillRule::NonZero});
  Path wide = NewPath();
  wide.Rectangle(-10, 30.5, 130, 6);  // beyond both sides
  items.push_back({wide, {0.2, 0.8, 0.3, 0.8}, FillRule::NonZero});

  Pixmap gpu = NewPixmap(kW, kH), cpu = NewPixmap(kW, kH);
  SoftwareRenderer r(kW, kH);
  r.SetRasterizerMode(RasterizerMode::TileCompute);
  const GPURenderTarget t{gpu.Data(), kW, kH, kW * 4};
  for (const item& it : items) {
    Paint paint = NewPaint();
    paint.SetBrush(SolidBrush{it.color});
    paint.FillRule = it.rule;
    ASSERT_TRUE(tier.FillPath(t, it.path, paint).has_value());
    ASSERT_TRUE(r.Fill(cpu, it.path, paint).has_value());
  }
  EXPECT_EQ(tier.PendingCount(), 3);
  ASSERT_TRUE(tier.Flush(t).has_value());
  EXPECT_EQ(tier.PendingCount(), 0);
  int worst = 0, covered = 0;
  for (size_t i = 0; i < gpu.Data().size(); ++i) {
    worst = std::max(worst, std::abs(int{gpu.Data()[i]} - int{cpu.Data()[i]}));
    covered += i % 4 == 3 && gpu.Data()[i] != 0;
  }
  EXPECT_GT(covered, 1000) << "the dispatch drew nothing";
  EXPECT_LE(worst, 2);
}

// Buffer words, read back.
std::vector<uint32_t> ReadWords(TiloraComputeDispatcher& d, const std::shared_ptr<strova::Buffer>& b,
                                uint64_t bytes) {
  auto raw = d.readbackBuffer(b, std::max<uint64_t>(bytes, 4));
  EXPECT_TRUE(raw.has_value()) << raw.error().Message();
  std::vector<uint32_t> w(raw ? raw->size() / 4 : 0);
  if (raw) std::memcpy(w.data(), raw->data(), w.size() * 4);
  return w;
}

PathDef Polygon(std::initializer_list<std::array<float, 2>> pts, tilecompute::FillRule rule) {
  PathDef d;
  const std::vector<std::array<float, 2>> v(pts);
  for (size_t i = 0; i < v.size(); ++i) d.Lines.push_back({0, v[i], v[(i + 1) % v.size()]});
  d.Color = {255, 255, 255, 255};
  d.FillRule = rule;
  return d;
}

// Each stage of one-path scenes against its CPU form, the dispatcher driven directly: the
// tiles' backdrops after the row sums, each tile's segment count (from its fill command),
// its segments as a set, and the coverage bytes of an opaque white fill. The two round
// coverage the same way (x·255 + 0.5, truncated), and the even-odd fold gives 1 at every
// tie either way, so no pixel may differ.
TEST_P(ComputeGPUTest, StagesMatchTheirCPUForms) {
  ASSERT_TRUE(Tier().CanCompute());
  TiloraComputeDispatcher& d = Dispatcher();
  using tilecompute::FillRuleEvenOdd;
  using tilecompute::FillRuleNonZero;
  PathDef ring = Polygon({{5, 5}, {40, 5}, {40, 40}, {5, 40}}, FillRuleNonZero);
  for (const auto& l : Polygon({{12.5f, 12.5f}, {27.5f, 12.5f}, {27.5f, 27.5f}, {12.5f, 27.5f}}, FillRuleNonZero).Lines) {
    ring.Lines.push_back(l);  // same direction: winding 2 inside
  }
  PathDef circle;
  for (int i = 0; i < 64; ++i) {
    const float a = static_cast<float>(i) * 6.2831853f / 64;
    const float b = static_cast<float>(i + 1) * 6.2831853f / 64;
    circle.Lines.push_back({0, {70.3f + 50 * std::cos(a), 49.7f + 41 * std::sin(a)},
                            {70.3f + 50 * std::cos(b), 49.7f + 41 * std::sin(b)}});
  }
  circle.Color = {255, 255, 255, 255};
  const struct {
    const char* name;
    PathDef def;
    int64_t width, height;
  } cases[] = {
      {"star_even_odd", Polygon({{50, 2}, {61, 36}, {32, 15}, {68, 15}, {39, 36}}, FillRuleEvenOdd), 100, 40},
      {"ring_winding_2", ring, 48, 48},
      // Lines crossing many tiles: slices of long lines must all be tiled.
      {"long_thin", Polygon({{2, 3}, {290, 190}, {281.5f, 197}}, FillRuleNonZero), 300, 200},
      // Left of, right of and below the target: backdrops from lines outside the box.
      {"past_edges", Polygon({{-40, 10}, {70, 30}, {20, 60}}, FillRuleNonZero), 64, 48},
      // An edge on the tile boundary at x = 32.
      {"edge_at_32", Polygon({{32, 5}, {48, 5}, {48, 37}, {32, 37}}, FillRuleNonZero), 64, 48},
      {"circle", circle, 130, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scene = dispatchScene(d, c.width, c.height, {0, 0, 0, 0}, std::span(&c.def, 1));
    ASSERT_TRUE(scene.has_value()) << scene.error().Message();
    TiloraComputeBuffers& bufs = scene->Buffers;
    const TiloraComputeConfig& cfg = scene->Config;
    const uint32_t pathTiles = scene->Meta.TotalPathTiles;
    const std::vector<uint32_t> tiles = ReadWords(d, bufs.Tiles, 8ull * pathTiles);
    const std::vector<uint32_t> ptcl = ReadWords(d, bufs.PTCL, bufs.PTCL->Size());
    const std::vector<uint32_t> segs = ReadWords(d, bufs.Segments, bufs.Segments->Size());
    const std::vector<uint32_t> out = ReadWords(d, bufs.Output, 4ull * cfg.TargetWidth * cfg.TargetHeight);
    d.DestroyBuffers(&bufs);

    tilecompute::Path box;
    std::copy_n(scene->Meta.PathsU32.begin(), 4, box.BBox.begin());
    const tilecompute::TileStages cpu = tilecompute::RunTileStages(c.def.Lines, box);
    ASSERT_EQ(size_t{pathTiles}, cpu.Tiles.size());
    ASSERT_GT(pathTiles, 0u);
    std::vector<uint8_t> cpuAlpha(size_t{cfg.TargetWidth} * cfg.TargetHeight, 0);
    int withSegments = 0;
    for (uint32_t i = 0; i < pathTiles; ++i) {
      const uint32_t tx = box.BBox[0] + i % cpu.Width, ty = box.BBox[1] + i / cpu.Width;
      SCOPED_TRACE(::testing::Message() << "tile (" << tx << ", " << ty << ")");
      const tilecompute::Tile& ct = cpu.Tiles[i];
      EXPECT_EQ(static_cast<int32_t>(tiles[2 * i]), ct.Backdrop);
      const size_t cmd = (size_t{ty} * cfg.WidthInTiles + tx) * tiloraPTCLMaxPerTile;
      const uint32_t count = ptcl[cmd] == 1 ? ptcl[cmd + 1] >> 1 : 0;
      ASSERT_EQ(count, cpu.Counts[i]);
      std::vector<PathSegment> g, want;
      if (count != 0) {
        for (size_t k = 5 * size_t{ptcl[cmd + 2]}, e = k + 5 * size_t{count}; k < e; k += 5) {
          const auto f = [&](size_t j) { return std::bit_cast<float>(segs[k + j]); };
          g.push_back({{f(0), f(1)}, {f(2), f(3)}, f(4)});
        }
        want.assign(cpu.Segments.begin() + ~ct.SegmentCountOrIx,
                    cpu.Segments.begin() + ~ct.SegmentCountOrIx + count);
        ++withSegments;
      }
      const auto key = [](const PathSegment& s) {
        return std::array<float, 5>{s.Point0[0], s.Point0[1], s.Point1[0], s.Point1[1], s.YEdge};
      };
      std::ranges::sort(g, {}, key);
      std::ranges::sort(want, {}, key);
      EXPECT_EQ(g, want);
      std::array<float, tilecompute::TileSize> area;
      tilecompute::fillPath(area, want, ct.Backdrop, c.def.FillRule == FillRuleEvenOdd);
      for (uint32_t p = 0; p < tilecompute::TileSize; ++p) {
        const uint32_t x = tx * 16 + p % 16, y = ty * 16 + p / 16;
        if (x < cfg.TargetWidth && y < cfg.TargetHeight) {
          cpuAlpha[size_t{y} * cfg.TargetWidth + x] =
              static_cast<uint8_t>(std::trunc(std::clamp(area[p], 0.0f, 1.0f) * 255 + 0.5f));
        }
      }
    }
    EXPECT_GT(withSegments, 0);
    int differing = 0;
    for (size_t p = 0; p < cpuAlpha.size(); ++p) {
      if ((out[p] >> 24) != cpuAlpha[p] && ++differing <= 5) {
        ADD_FAILURE() << "pixel (" << p % cfg.TargetWidth << ", " << p / cfg.TargetWidth << "): GPU "
                      << (out[p] >> 24) << ", CPU " << int{cpuAlpha[p]};
      }
    }
    EXPECT_EQ(differing, 0);
  }
}

// Fine runs a work group per tile; with fewer groups than tiles (as beyond 65,535 tiles)
// each group loops over several, and the pixels stay the same. Backdrop, a group per path,
// is refused beyond the limit, which the tier's scene split keeps to.
TEST_P(ComputeGPUTest, FineLoopsWhenGroupsAreCapped) {
  ASSERT_TRUE(Tier().CanCompute());
  TiloraComputeDispatcher& d = Dispatcher();
  std::vector<PathDef> paths;
  for (int i = 0; i < 7; ++i) {
    const float x = 9.0f * static_cast<float>(i) + 0.5f;
    PathDef p = Polygon({{x, 1}, {x + 30, 12}, {x + 4, 70}}, tilecompute::FillRuleNonZero);
    p.Color = {static_cast<uint8_t>(40 * i), 90, 200, 160};
    paths.push_back(p);
  }
  const auto draw = [&](uint32_t cap) {
    d.limitWorkgroupsPerDimension(cap);
    auto scene = dispatchScene(d, 120, 80, {0, 0, 0, 0}, paths);
    EXPECT_TRUE(scene.has_value()) << scene.error().Message();
    if (!scene) return std::vector<uint32_t>{};
    std::vector<uint32_t> out = ReadWords(d, scene->Buffers.Output, 4 * 120 * 80);
    d.DestroyBuffers(&scene->Buffers);
    return out;
  };
  const std::vector<uint32_t> all = draw(0), capped = draw(7);
  EXPECT_GT(std::ranges::count_if(all, [](uint32_t p) { return p != 0; }), 2000);
  EXPECT_EQ(capped, all);  // 40 tiles on 7 groups
  d.limitWorkgroupsPerDimension(6);
  auto refused = dispatchScene(d, 120, 80, {0, 0, 0, 0}, paths);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "tilora-compute: dispatch: tilora compute: backdrop needs 7 work groups, above the device's 6 per dimension");
  d.limitWorkgroupsPerDimension(0);
}

// Scenes at the limits of the tier, each drawn as the CPU tile filler draws it through the
// software renderer (within 2 levels) or declined: non-finite and 1e30 coordinates, 200
// paths on one tile (two scenes), a 7680 x 4320 target (129,600 tiles, drawn
// in windows of whole tiles), a 70,000 x 8 one, and a target without pixels.
TEST_P(ComputeGPUTest, TierAtItsLimits) {
  TiloraAccelerator& tier = Tier();
  ASSERT_TRUE(tier.CanCompute());
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const auto rect = [](double x0, double y0, double x1, double y1) {
    Path p = NewPath();
    p.Rectangle(x0, y0, x1 - x0, y1 - y0);
    return p;
  };
  Path withNaN = rect(10, 10, 50, 30);
  withNaN.MoveTo(60, 5);
  withNaN.LineTo(kNaN, 20);
  withNaN.LineTo(90, 35);
  withNaN.LineTo(62, 30);
  withNaN.Close();
  Path hugeRight = NewPath();  // x >= 10, 20 <= y < 40, closed 1e30 to the right
  hugeRight.MoveTo(10.5, 20);
  hugeRight.LineTo(1e30, 20);
  hugeRight.LineTo(1e30, 40);
  hugeRight.LineTo(10.5, 40);
  hugeRight.Close();
  Path hugeLeft = NewPath();  // x < 40.5, 8 <= y < 24.5, closed 1e30 to the left
  hugeLeft.MoveTo(-1e30, 8);
  hugeLeft.LineTo(40.5, 8);
  hugeLeft.LineTo(40.5, 24.5);
  hugeLeft.LineTo(-1e30, 24.5);
  hugeLeft.Close();
  Path across = NewPath();  // over the first two windows of an 8K target (1,088 rows each)
  across.MoveTo(7000.5, 903);
  across.LineTo(7679, 1200);
  across.LineTo(6000, 1500);
  across.Close();
  const struct {
    const char* name;
    int64_t width, height;
    std::vector<Path> paths;
    bool drawn;  // else declined
  } cases[] = {
      {"nan", 100, 50, {withNaN}, true},
      {"huge_right", 100, 50, {hugeRight}, true},
      {"huge_left", 100, 50, {hugeLeft}, true},
      {"200_on_one_tile", 32, 32, std::vector<Path>(200, rect(2, 3, 13, 11)), true},
      {"8k", 7680, 4320, {across, rect(3, 3, 40.5, 20)}, true},
      {"70000x8", 70000, 8, {rect(10.5, 2, 69990, 6.5)}, true},
      {"empty_target", 0, 0, {rect(1, 1, 5, 5)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows are the host's doing: the large targets once, on one driver.
    if (c.width * c.height > 1'000'000 && !IsVulkan()) continue;
    Pixmap gpu = NewPixmap(c.width, c.height), cpu = NewPixmap(c.width, c.height);
    SoftwareRenderer r(c.width, c.height);
    r.SetRasterizerMode(RasterizerMode::TileCompute);
    const GPURenderTarget t{gpu.Data(), c.width, c.height, c.width * 4};
    bool declined = false;
    for (size_t i = 0; i < c.paths.size(); ++i) {
      // Colours that differ from path to path, so a scene left out shows.
      Paint paint = NewPaint();
      paint.SetBrush(SolidBrush{{0.2 + 0.1 * static_cast<double>(i % 7), 0.5, 0.9 - 0.1 * static_cast<double>(i % 5), 1.0}});
      const Path& p = c.paths[i];
      const base::Status s = tier.FillPath(t, p, paint);
      declined |= !s.has_value();
      if (c.drawn) {
        ASSERT_TRUE(s.has_value()) << s.error().Message();
      }
      (void)r.Fill(cpu, p, paint);
    }
    if (!c.drawn) {
      EXPECT_TRUE(declined);
      EXPECT_EQ(tier.PendingCount(), 0);
      continue;
    }
    ASSERT_TRUE(tier.Flush(t).has_value());
    int worst = 0;
    size_t covered = 0;
    for (size_t i = 0; i < gpu.Data().size(); ++i) {
      worst = std::max(worst, std::abs(int{gpu.Data()[i]} - int{cpu.Data()[i]}));
      covered += i % 4 == 3 && cpu.Data()[i] != 0;
    }
    EXPECT_GT(covered, 80u);
    EXPECT_LE(worst, 2);
  }
}

// A tile whose commands do not fit its words is flagged and its list cut at the last whole
// command, ended by a zero word; the tiles beside it, walked by the same invocation, still
// take every later draw. 200 fills in the second of four tiles in a row, then one fill in
// each of the first and third.
TEST_P(ComputeGPUTest, CoarseCutsOnlyTheFullTile) {
  ASSERT_TRUE(Tier().CanCompute());
  TiloraComputeDispatcher& d = Dispatcher();
  std::vector<PathDef> paths(200, Polygon({{18.5f, 2.5f}, {28.5f, 2.5f}, {28.5f, 12.5f}, {18.5f, 12.5f}},
                                          tilecompute::FillRuleNonZero));
  paths.push_back(Polygon({{2.5f, 2.5f}, {12.5f, 2.5f}, {12.5f, 12.5f}}, tilecompute::FillRuleNonZero));
  paths.push_back(Polygon({{34.5f, 2.5f}, {44.5f, 2.5f}, {44.5f, 12.5f}}, tilecompute::FillRuleNonZero));
  auto scene = dispatchScene(d, 64, 16, {0, 0, 0, 0}, paths);
  ASSERT_TRUE(scene.has_value()) << scene.error().Message();
  TiloraComputeBuffers& b = scene->Buffers;
  const std::vector<uint32_t> bump = ReadWords(d, b.BumpAlloc, 16);
  const std::vector<uint32_t> ptcl = ReadWords(d, b.PTCL, b.Bound[12]);
  d.DestroyBuffers(&b);
  ASSERT_EQ(bump.size(), 4u);
  EXPECT_EQ(bump[3], 1u) << "the full tile is flagged";
  // Commands of each tile's list up to its end: fills (4 words) and colours (2).
  const auto commands = [&](uint32_t t) {
    std::vector<uint32_t> codes;
    for (size_t at = size_t{t} * tiloraPTCLMaxPerTile; at < size_t{t + 1} * tiloraPTCLMaxPerTile && ptcl[at] != 0;
         at += ptcl[at] == 1 ? 4 : ptcl[at] == 5 ? 2 : 1) {
      codes.push_back(ptcl[at]);
    }
    return codes;
  };
  const std::vector<uint32_t> one = {1, 5};
  EXPECT_EQ(commands(0), one);
  EXPECT_EQ(commands(2), one);
  EXPECT_TRUE(commands(3).empty());
  const std::vector<uint32_t> full = commands(1);
  EXPECT_EQ(full.size(), 2u * ((tiloraPTCLMaxPerTile - 1) / 6));
  EXPECT_EQ(std::ranges::count(full, 1u), (tiloraPTCLMaxPerTile - 1) / 6);
}

// Scenes share the buffers that an earlier scene left: a scene after a larger one binds only
// its own bytes of longer buffers holding the larger scene's data, and must draw as it
// does on new buffers. Small, large, then small and large again; each compared, word for
// word, with the same scene on buffers made for it alone. The large scene grows every
// buffer (more tiles, paths, lines and slices); the second small one is another scene, so
// counters and coverage left behind would show in its tiles and pixels.
TEST_P(ComputeGPUTest, KeptBuffersDrawAsNewOnes) {
  ASSERT_TRUE(Tier().CanCompute());
  TiloraComputeDispatcher& d = Dispatcher();
  using tilecompute::FillRuleEvenOdd;
  using tilecompute::FillRuleNonZero;
  struct scene {
    const char* name;
    int64_t width, height;
    std::vector<PathDef> paths;
  };
  std::vector<PathDef> many;
  for (int i = 0; i < 24; ++i) {
    const float x = 11.0f * static_cast<float>(i) + 0.5f, y = 7.0f * static_cast<float>(i % 9);
    PathDef p = Polygon({{x, y}, {x + 70, y + 25}, {x + 9, y + 150}}, i % 3 == 0 ? FillRuleEvenOdd : FillRuleNonZero);
    p.Color = {static_cast<uint8_t>(10 * i), 200, static_cast<uint8_t>(255 - 9 * i), static_cast<uint8_t>(120 + 5 * i)};
    many.push_back(p);
  }
  many.push_back(Polygon({{2, 3}, {290, 190}, {281.5f, 197}}, FillRuleNonZero));  // long lines
  const std::vector<scene> scenes = {
      {"small", 40, 30, {Polygon({{3, 2}, {37, 9}, {12, 28}}, FillRuleNonZero)}},
      {"large", 300, 200, many},
      {"small_other", 100, 40,
       {Polygon({{50, 2}, {61, 36}, {32, 15}, {68, 15}, {39, 36}}, FillRuleEvenOdd),
        Polygon({{-20, 5}, {30, 12}, {8, 39}}, FillRuleNonZero)}},
      {"large_again", 300, 200, many},
  };
  // Output, tile records (the scene's bytes) and the bump counters of a scene.
  struct result {
    std::vector<uint32_t> output, tiles, bump;
    bool operator==(const result&) const = default;
  };
  const auto draw = [&](const scene& sc, TiloraComputeBuffers* held) {
    auto drawn = dispatchScene(d, sc.width, sc.height, {0, 0, 0, 0}, sc.paths);
    EXPECT_TRUE(drawn.has_value()) << drawn.error().Message();
    if (!drawn) return result{};
    TiloraComputeBuffers& b = drawn->Buffers;
    result r{ReadWords(d, b.Output, b.Bound[16]), ReadWords(d, b.Tiles, b.Bound[9]), ReadWords(d, b.BumpAlloc, 16)};
    if (held != nullptr) *held = b;  // the buffers' identities, for the checks below
    d.DestroyBuffers(&b);
    return r;
  };
  d.ReleaseKept();
  std::vector<TiloraComputeBuffers> used;
  std::vector<result> kept;
  for (const scene& sc : scenes) {
    TiloraComputeBuffers b;
    kept.push_back(draw(sc, &b));
    used.push_back(std::move(b));
    EXPECT_EQ(d.KeptSets(), 1u) << sc.name << ": the set goes back for the next scene";
  }
  // One set throughout: the scenes after the first draw on its buffers, made again only to
  // grow, so the large scenes' buffers serve the small one after them.
  for (size_t i = 0; i < kTiloraBufferCount; ++i) {
    SCOPED_TRACE(::testing::Message() << "buffer " << i);
    EXPECT_EQ(used[2].at(i), used[1].at(i));
    EXPECT_EQ(used[3].at(i), used[1].at(i));
    EXPECT_GE(used[2].at(i)->Size(), used[2].Bound[i]);
  }
  EXPECT_GT(used[2].Output->Size(), used[2].Bound[16]);
  EXPECT_EQ(used[2].Bound[16], 4u * 100 * 40);
  EXPECT_NE(used[1].Output, used[0].Output);  // grown
  used.clear();

  for (size_t i = 0; i < scenes.size(); ++i) {
    SCOPED_TRACE(scenes[i].name);
    d.ReleaseKept();
    ASSERT_EQ(d.KeptSets(), 0u);
    const result fresh = draw(scenes[i], nullptr);
    ASSERT_FALSE(fresh.output.empty());
    EXPECT_GT(std::ranges::count_if(fresh.output, [](uint32_t p) { return p != 0; }), 100);
    EXPECT_TRUE(kept[i].output == fresh.output) << "pixels differ from those drawn on new buffers";
    EXPECT_EQ(kept[i].tiles, fresh.tiles);
    EXPECT_EQ(kept[i].bump, fresh.bump);
  }
  EXPECT_GE(d.KeptStaging(), 1u);
}

// Scenes dispatched at once from several threads each draw on a set of their own: every
// thread's pixels are those its scene gives when drawn alone.
TEST_P(ComputeGPUTest, ScenesAtOnceKeepTheirOwnBuffers) {
  ASSERT_TRUE(Tier().CanCompute());
  TiloraComputeDispatcher& d = Dispatcher();
  constexpr int kThreads = 3, kRounds = 4;
  const auto sceneOf = [](int thread) {
    std::vector<PathDef> paths;
    for (int i = 0; i <= 3 * thread; ++i) {
      const float x = 5.0f + 13.0f * static_cast<float>(i) + 3.0f * static_cast<float>(thread);
      PathDef p = Polygon({{x, 2}, {x + 40, 30 + 5.0f * static_cast<float>(thread)}, {x + 3, 70}},
                          thread % 2 == 0 ? tilecompute::FillRuleNonZero : tilecompute::FillRuleEvenOdd);
      p.Color = {static_cast<uint8_t>(60 * thread), 120, static_cast<uint8_t>(30 * i), 200};
      paths.push_back(p);
    }
    return paths;
  };
  const auto draw = [&](int thread) {
    const int64_t w = 96 + 32 * thread, h = 72;
    auto scene = dispatchScene(d, w, h, {0, 0, 0, 0}, sceneOf(thread));
    if (!scene) return std::vector<uint32_t>{};
    std::vector<uint32_t> out = ReadWords(d, scene->Buffers.Output, scene->Buffers.Bound[16]);
    d.DestroyBuffers(&scene->Buffers);
    return out;
  };
  std::vector<std::vector<uint32_t>> alone;
  for (int t = 0; t < kThreads; ++t) {
    alone.push_back(draw(t));
    ASSERT_GT(std::ranges::count_if(alone.back(), [](uint32_t p) { return p != 0; }), 500);
  }
  std::vector<int> differing(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) differing[t] += draw(t) != alone[t];
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(differing[t], 0) << "thread " << t;
  EXPECT_LE(d.KeptSets(), size_t{kThreads});
}

// A submission whose wait timed out may still use its buffers: they wait in the graveyard
// and neither they nor the staging buffer of a timed-out read-back ever serve another
// scene. A zero wait times out while the device is still drawing; the device's own pace
// decides whether it is, so the scene is drawn until a wait times out.
TEST_P(ComputeGPUTest, ParkedBuffersAreNeverReused) {
  if (!IsVulkan()) GTEST_SKIP() << "the GL device signals a fence when its work is submitted: no wait times out";
  ASSERT_TRUE(Tier().CanCompute());
  TiloraComputeDispatcher& d = Dispatcher();
  std::vector<PathDef> heavy;
  for (int i = 0; i < 60; ++i) {
    const float x = 29.0f * static_cast<float>(i);
    PathDef p = Polygon({{x, 0}, {x + 900, 500}, {x + 40, 1080}, {x - 300, 700}}, tilecompute::FillRuleEvenOdd);
    p.Color = {200, static_cast<uint8_t>(4 * i), 90, 140};
    heavy.push_back(p);
  }
  const auto identities = [](const TiloraComputeBuffers& b) {
    std::vector<std::weak_ptr<strova::Buffer>> w;
    for (size_t i = 0; i < kTiloraBufferCount; ++i) w.push_back(const_cast<TiloraComputeBuffers&>(b).at(i));
    return w;
  };
  // None of `parked` (alive, since the graveyard holds them) is among `b`'s buffers.
  const auto disjoint = [](const std::vector<std::weak_ptr<strova::Buffer>>& parked, TiloraComputeBuffers& b) {
    for (const auto& w : parked) {
      const std::shared_ptr<strova::Buffer> p = w.lock();
      for (size_t i = 0; p && i < kTiloraBufferCount; ++i) {
        if (b.at(i) == p) return false;
      }
    }
    return true;
  };
  // Waits for the graveyard to empty, as later calls find the device done.
  strova::BufferDescriptor probeDesc{"probe", 4, strova::BufferUsageStorage | strova::BufferUsageCopySrc, false};
  auto probe = Device()->CreateBuffer(&probeDesc);
  ASSERT_TRUE(probe.has_value());
  const auto drain = [&] {
    d.setWaitTimeout(kTestWait);
    for (int i = 0; i < 500 && d.Pending() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      (void)d.readbackBuffer(*probe, 4);  // collects what finished
    }
    EXPECT_EQ(d.Pending(), 0u);
    (*probe)->Release();
  };
  bool dispatchParked = false, readbackParked = false;
  for (int attempt = 0; attempt < 10 && !(dispatchParked && readbackParked); ++attempt) {
    d.ReleaseKept();
    // A set kept from one scene, then taken by the next, whose dispatch wait times out.
    auto first = dispatchScene(d, 1920, 1080, {0, 0, 0, 0}, heavy);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    const auto firstBuffers = identities(first->Buffers);
    d.DestroyBuffers(&first->Buffers);
    ASSERT_EQ(d.KeptSets(), 1u);
    d.setWaitTimeout(std::chrono::nanoseconds(0));
    auto timedOut = dispatchScene(d, 1920, 1080, {0, 0, 0, 0}, heavy);
    d.setWaitTimeout(kTestWait);
    if (!timedOut) {
      EXPECT_EQ(timedOut.error().Message(), "tilora-compute: dispatch: tilora compute: GPU timeout after 0ns");
      dispatchParked = true;
      EXPECT_GT(d.Pending(), 0u);
      EXPECT_EQ(d.KeptSets(), 0u) << "a parked set went back to be reused";
      auto next = dispatchScene(d, 1920, 1080, {0, 0, 0, 0}, heavy);
      ASSERT_TRUE(next.has_value()) << next.error().Message();
      EXPECT_TRUE(disjoint(firstBuffers, next->Buffers)) << "a parked buffer serves another scene";
      d.DestroyBuffers(&next->Buffers);
    } else {
      d.DestroyBuffers(&timedOut->Buffers);
    }

    // A read-back whose wait times out parks its staging buffer and the buffer it reads.
    auto scene = dispatchScene(d, 1920, 1080, {0, 0, 0, 0}, heavy);
    ASSERT_TRUE(scene.has_value()) << scene.error().Message();
    const auto sceneBuffers = identities(scene->Buffers);
    const size_t staging = d.KeptStaging();
    d.setWaitTimeout(std::chrono::nanoseconds(0));
    const TiloraComputeDispatcher::readRange ranges[] = {{scene->Buffers.PTCL, scene->Buffers.Bound[12]},
                                                         {scene->Buffers.Output, scene->Buffers.Bound[16]}};
    auto read = d.readbackBuffers(ranges);
    d.setWaitTimeout(kTestWait);
    const size_t keptBefore = d.KeptSets();
    d.DestroyBuffers(&scene->Buffers);
    if (!read) {
      EXPECT_EQ(read.error().Message(), "readback timeout after 0ns");
      readbackParked = true;
      EXPECT_LT(d.KeptStaging(), staging + 1) << "a parked staging buffer was kept";
      EXPECT_EQ(d.KeptSets(), keptBefore) << "a set with a parked buffer went back to be reused";
      auto next = dispatchScene(d, 1920, 1080, {0, 0, 0, 0}, heavy);
      ASSERT_TRUE(next.has_value()) << next.error().Message();
      EXPECT_TRUE(disjoint({sceneBuffers[12], sceneBuffers[16]}, next->Buffers));
      d.DestroyBuffers(&next->Buffers);
    }
  }
  drain();
  if (!dispatchParked || !readbackParked) {
    GTEST_SKIP() << "the device finished within a zero wait every time (dispatch parked: " << dispatchParked
                 << ", read-back parked: " << readbackParked << ")";
  }
}

KIV_GPU_INSTANTIATE(ComputeGPUTest);

}  // namespace
}  // namespace kiv::internal::gpu
