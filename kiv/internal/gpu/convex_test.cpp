#include "kiv/internal/gpu/convex.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include "kiv/internal/gpu/gpu_testing.h"
#include "kiv/internal/gpu/path_pass_testing.h"
#include "kiv/internal/gpu/sdf_render.h"

namespace kiv::internal::gpu {
namespace {

struct Vertex {
  float x, y, coverage;
  std::array<float, 4> color;
};

std::vector<Vertex> Decode(std::span<const uint8_t> bytes) {
  std::vector<Vertex> out;
  for (size_t i = 0; i + convexVertexSize <= bytes.size(); i += convexVertexSize) {
    float f[7];
    std::memcpy(f, bytes.data() + i, sizeof f);
    out.push_back({f[0], f[1], f[2], {f[3], f[4], f[5], f[6]}});
  }
  return out;
}

ConvexDrawCommand Square(bool clockwise) {
  ConvexDrawCommand c;
  c.Points = clockwise ? std::vector<kiv::Point>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}
                       : std::vector<kiv::Point>{{0, 0}, {0, 10}, {10, 10}, {10, 0}};
  c.Color = {0.25f, 0.5f, 0.125f, 0.5f};
  return c;
}

TEST(ConvexVerticesTest, SquareGives36VerticesWithOutwardFringes) {
  for (bool clockwise : {true, false}) {
    SCOPED_TRACE(clockwise ? "clockwise" : "counter-clockwise");
    const std::vector<ConvexDrawCommand> cmds = {Square(clockwise)};
    std::vector<uint8_t> keep;
    const std::vector<Vertex> v = Decode(buildConvexVerticesReuse(cmds, keep));
    ASSERT_EQ(v.size(), 36u);
    EXPECT_EQ(convexVertexCount(cmds), 36u);
    // Edge 0: interior (c, A, B), then the fringe (A, B, A+o, B, B+o, A+o).
    EXPECT_EQ(v[0].x, 5);
    EXPECT_EQ(v[0].y, 5);
    EXPECT_EQ(v[0].coverage, 1);
    const int coverage[9] = {1, 1, 1, 1, 1, 0, 1, 0, 0};
    std::set<std::pair<float, float>> outer;
    float lo = 0, hi = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i].coverage, coverage[i % 9]) << i;
      EXPECT_EQ(v[i].color, cmds[0].Color);
      if (v[i].coverage == 0) outer.insert({v[i].x, v[i].y});
      lo = std::min({lo, v[i].x, v[i].y}), hi = std::max({hi, v[i].x, v[i].y});
    }
    // Every fringe lies outside its edge and reaches half a pixel beyond it.
    EXPECT_EQ(lo, -0.5f);
    EXPECT_EQ(hi, 10.5f);
    const std::set<std::pair<float, float>> want = {{0, -0.5f}, {10, -0.5f}, {10.5f, 0},
                                                    {10.5f, 10}, {10, 10.5f}, {0, 10.5f},
                                                    {-0.5f, 10}, {-0.5f, 0}};
    EXPECT_EQ(outer, want);
  }
}

TEST(ConvexVerticesTest, DegenerateEdgesShortCommandsAndReuse) {
  ConvexDrawCommand repeated = Square(true);
  repeated.Points.push_back({0, 0});  // the last point repeats the first
  ConvexDrawCommand two;
  two.Points = {{0, 0}, {5, 5}};
  std::vector<uint8_t> keep;
  keep.reserve(64 * 1024);
  const uint8_t* storage = keep.data();
  const std::vector<ConvexDrawCommand> cmds = {two, repeated};
  const std::span<const uint8_t> bytes = buildConvexVerticesReuse(cmds, keep);
  EXPECT_EQ(bytes.data(), storage);  // enough capacity: kept
  const std::vector<Vertex> v = Decode(bytes);
  ASSERT_EQ(v.size(), 45u);
  // Edge 4 runs from (0, 0) to (0, 0): its fringe collapses onto the point.
  for (size_t i = 4 * 9 + 3; i < 5 * 9; ++i) {
    EXPECT_EQ(std::make_pair(v[i].x, v[i].y), std::make_pair(0.f, 0.f));
  }
  // Commands under 3 points yield nothing and leave the kept buffer alone.
  std::vector<uint8_t> kept = {1, 2, 3};
  const std::vector<ConvexDrawCommand> none = {two};
  EXPECT_TRUE(buildConvexVerticesReuse(none, kept).empty());
  EXPECT_EQ(kept, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(buildConvexVerticesReuse({}, kept).empty());
}

// ---------------------------------------------------------------------------------------
// On a device.

class ConvexRendererTest : public testing::GPUTest {};

kiv::Path Polygon(std::span<const kiv::Point> pts) {
  kiv::Path p;
  p.MoveTo(pts[0].X, pts[0].Y);
  for (size_t i = 1; i < pts.size(); ++i) p.LineTo(pts[i].X, pts[i].Y);
  p.Close();
  return p;
}

TEST_P(ConvexRendererTest, PolygonsMatchTheReferences) {
  constexpr uint32_t kSize = 256;
  std::vector<std::pair<const char*, std::vector<kiv::Point>>> scenes;
  std::vector<kiv::Point> hexagon;
  for (int i = 0; i < 6; ++i) {
    const double a = i * kiv::kPi / 3 + 0.2;
    hexagon.push_back({128.3 + 100 * std::cos(a), 127.6 + 100 * std::sin(a)});
  }
  scenes.emplace_back("hexagon", hexagon);
  scenes.emplace_back("triangle", std::vector<kiv::Point>{{20.5, 30.25}, {230.7, 60.1}, {90.2, 220.9}});
  scenes.emplace_back("rotated_square",
                      std::vector<kiv::Point>{{128, 20.4}, {235.6, 128}, {128, 235.6}, {20.4, 128}});
  const kiv::RGBA color{0.2, 0.6, 0.9, 0.8};

  ConvexRenderer r(Device(), Queue());
  testing::PathPass pass(Device(), kSize, kSize);
  r.SetClipBindLayout(pass.ClipLayout());
  ASSERT_TRUE(r.ensurePipelineWithStencil());
  EXPECT_TRUE(r.PipeLayoutHasClip());
  auto viewportGroup = pass.UniformGroup(r.UniformLayout(), makeSDFRenderUniform(kSize, kSize));
  auto noClip = pass.ClipGroup(NoClipParams);

  for (const auto& [name, pts] : scenes) {
    SCOPED_TRACE(name);
    std::vector<ConvexDrawCommand> cmds = {{pts, premultiplied(color)}};
    std::vector<uint8_t> keep;
    convexFrameResources res;
    res.vertBuf = pass.VertexBuffer(buildConvexVerticesReuse(cmds, keep));
    res.bindGroup = viewportGroup;
    res.vertCount = convexVertexCount(cmds);
    const testing::Image ours =
        pass.Render([&](strova::RenderPassEncoder& p) { r.RecordDraws(p, &res, noClip); });
    const kiv::Path path = Polygon(pts);
    const testing::Image cairo = testing::CairoFill(kSize, kSize, path, kiv::FillRule::NonZero, color);
    const testing::Image cpu = testing::SoftwareFill(kSize, kSize, path, kiv::FillRule::NonZero, color);
    testing::WritePNG(std::string("convex_") + name + "_" + GetParam().name, ours);
    for (const testing::Image* ref : {&cairo, &cpu}) {
      const testing::Diff d = testing::Compare(ours, *ref);
      const std::string key = std::string(name) + (ref == &cairo ? "_cairo" : "_cpu");
      RecordProperty(key + "_edge", d.edge);
      RecordProperty(key + "_mean", std::to_string(d.edgeMean));
      EXPECT_LE(d.flat, 2) << "at " << d.worstX << "," << d.worstY;
      // The fringe lies wholly outside the edges, so on 4x MSAA it thickens an edge by up
      // to half a pixel: an edge pixel may be half a step of coverage off.
      EXPECT_LE(d.edge, 120) << "at " << d.worstX << "," << d.worstY;
      EXPECT_LE(d.edgeMean, 20);
    }
  }
  // Nothing to draw draws nothing.
  const testing::Image empty = pass.Render([&](strova::RenderPassEncoder& p) {
    r.RecordDraws(p, nullptr, noClip);
    convexFrameResources none;
    r.RecordDraws(p, &none, noClip);
  });
  for (uint8_t b : empty.rgba) ASSERT_EQ(b, 0);
}

KIV_GPU_INSTANTIATE(ConvexRendererTest);

}  // namespace
}  // namespace kiv::internal::gpu
