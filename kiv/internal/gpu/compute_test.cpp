// The compute tier's host side: stage tables, work-group counts, buffer sizes, tile boxes,
// scene splitting, compositing and the declines of an unset tier.
#include <gtest/gtest.h>

#include <bit>

#include "kiv/internal/gpu/compute_dispatcher.h"
#include "kiv/internal/gpu/compute_tier.h"
#include "kiv/internal/gpu/fillers.h"
#include "kiv/internal/gpu/gpu_testing.h"
#include "kiv/internal/gpu/path_def.h"
#include "kiv/software_renderer.h"

namespace kiv::internal::gpu {
namespace {

using tilecompute::LineSoup;
using tilecompute::PathDef;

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

class deviceProvider final : public hessel::DeviceProvider {
 public:
  explicit deviceProvider(std::shared_ptr<strova::Device> d) : device(std::move(d)) {}
  hessel::Adapter Adapter() const override { return {}; }
  hessel::Device Device() const override { return device; }
  hessel::Queue Queue() const override { return {}; }
  proxel::TextureFormat SurfaceFormat() const override { return proxel::TextureFormat::BGRA8Unorm; }

 private:
  std::shared_ptr<strova::Device> device;
};

// The tier on a real device: it adopts the device through a provider (its nine pipelines
// compiled once in this program), queues, dispatches the nine stages once per flush and
// composites. The scene is compared with the CPU tile filler through the software
// renderer; straight edges only, since the tier flattens curves its own way. Its segment
// counting runs atomics inside loops whose trip count differs per line, which is where a
// Vulkan driver once dropped iterations.
class ComputeGPUTest : public testing::GPUTest {};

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

  TiloraAccelerator tier;
  ASSERT_TRUE(tier.SetDeviceProvider(std::make_shared<deviceProvider>(Device())).has_value());
  ASSERT_TRUE(tier.CanCompute()) << "the nine pipelines must compile on this device";
  TiloraComputeDispatcher& ready = *tier.dispatcher();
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

KIV_GPU_INSTANTIATE(ComputeGPUTest);

}  // namespace
}  // namespace kiv::internal::gpu
