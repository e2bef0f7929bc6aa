#include "kiv/internal/gpu/convex.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include "kiv/internal/gpu/testing/gpu_testing.h"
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

TEST(ConvexVerticesTest, SquareGives36VerticesWithFringesCentredOnTheEdges) {
  for (bool clockwise : {true, false}) {
    SCOPED_TRACE(clockwise ? "clockwise" : "counter-clockwise");
    const std::vector<ConvexDrawCommand> cmds = {Square(clockwise)};
    std::vector<uint8_t> keep;
    const std::vector<Vertex> v = Decode(buildConvexVerticesReuse(cmds, keep));
    ASSERT_EQ(v.size(), 36u);
    EXPECT_EQ(convexVertexCount(cmds), 36u);
    // Edge 0: interior (I0, IA, IB) of the inset square, then the fringe
    // (IA, IB, OA, IB, OB, OA) from the inset to the outset corners.
    EXPECT_EQ(v[0].x, 0.5f);
    EXPECT_EQ(v[0].y, 0.5f);
    EXPECT_EQ(v[0].coverage, 1);
    const int coverage[9] = {1, 1, 1, 1, 1, 0, 1, 0, 0};
    std::set<std::pair<float, float>> outer, inner;
    float lo = 0, hi = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i].coverage, coverage[i % 9]) << i;
      EXPECT_EQ(v[i].color, cmds[0].Color);
      (v[i].coverage == 0 ? outer : inner).insert({v[i].x, v[i].y});
      lo = std::min({lo, v[i].x, v[i].y}), hi = std::max({hi, v[i].x, v[i].y});
    }
    // Every fringe is centred on its edge: half a pixel in and half a pixel out.
    EXPECT_EQ(lo, -0.5f);
    EXPECT_EQ(hi, 10.5f);
    const std::set<std::pair<float, float>> wantOuter = {
        {-0.5f, -0.5f}, {10.5f, -0.5f}, {10.5f, 10.5f}, {-0.5f, 10.5f}};
    const std::set<std::pair<float, float>> wantInner = {
        {0.5f, 0.5f}, {9.5f, 0.5f}, {9.5f, 9.5f}, {0.5f, 9.5f}};
    EXPECT_EQ(outer, wantOuter);
    EXPECT_EQ(inner, wantInner);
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
  // Edge 4 runs from (0, 0) to (0, 0): its fringe collapses onto the corner's inner and
  // outer points, and covers nothing.
  for (size_t i = 4 * 9 + 3; i < 5 * 9; ++i) {
    const std::pair<float, float> p{v[i].x, v[i].y};
    EXPECT_EQ(p, v[i].coverage == 1 ? std::make_pair(0.5f, 0.5f) : std::make_pair(-0.5f, -0.5f));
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

// Nothing to draw draws nothing.
TEST_P(ConvexRendererTest, NothingToDrawDrawsNothing) {
  ConvexRenderer r(Device(), Queue());
  testing::PathPass pass(Device(), 16, 16);
  r.SetClipBindLayout(pass.ClipLayout());
  ASSERT_TRUE(r.ensurePipelineWithStencil());
  EXPECT_TRUE(r.PipeLayoutHasClip());
  auto noClip = pass.ClipGroup(NoClipParams);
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
