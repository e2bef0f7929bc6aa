#include "kiv/internal/gpu/stencil_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/panic.h"
#include "kiv/internal/gpu/fan_tessellator.h"
#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/internal/gpu/path_pass_testing.h"
#include "kiv/internal/gpu/render_session.h"

namespace kiv::internal::gpu {
namespace {

TEST(CompositeTest, BGRAOverRGBA) {
  struct Case {
    const char* name;
    std::array<uint8_t, 4> src;  // B, G, R, A
    std::array<uint8_t, 4> dst;  // R, G, B, A
    std::array<uint8_t, 4> want;
  };
  const Case cases[] = {
      {"half red over white", {0, 0, 128, 128}, {255, 255, 255, 255}, {255, 127, 127, 255}},
      {"transparent leaves", {9, 9, 9, 0}, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"opaque replaces", {10, 20, 30, 255}, {1, 2, 3, 4}, {30, 20, 10, 255}},
      {"over transparent swizzles", {10, 20, 30, 40}, {0, 0, 0, 0}, {30, 20, 10, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 8> dst{};
    std::memcpy(dst.data(), c.dst.data(), 4);
    std::array<uint8_t, 8> src{};
    std::memcpy(src.data(), c.src.data(), 4);
    compositeBGRAOverRGBA(src, dst, 1);  // one pixel of two: the second stays
    EXPECT_EQ((std::array<uint8_t, 4>{dst[0], dst[1], dst[2], dst[3]}), c.want);
    EXPECT_EQ((std::array<uint8_t, 4>{dst[4], dst[5], dst[6], dst[7]}),
              (std::array<uint8_t, 4>{}));
  }
  std::array<uint8_t, 4> one{};
  EXPECT_THROW(compositeBGRAOverRGBA(one, one, 2), base::PanicError);
}

// Runs of transparent pixels are skipped eight at a time: every length and every mix of
// transparent, opaque and translucent pixels must blend as one pixel at a time does.
TEST(CompositeTest, RowsMatchThePixelByPixelBlend) {
  const auto reference = [](const std::vector<uint8_t>& src, std::vector<uint8_t> dst) {
    for (size_t i = 0; i + 4 <= src.size(); i += 4) {
      const uint32_t A = src[i + 3];
      if (A == 0) continue;
      const uint32_t k = 255 - A;
      dst[i] = static_cast<uint8_t>(dst[i] * k / 255 + src[i + 2]);
      dst[i + 1] = static_cast<uint8_t>(dst[i + 1] * k / 255 + src[i + 1]);
      dst[i + 2] = static_cast<uint8_t>(dst[i + 2] * k / 255 + src[i]);
      dst[i + 3] = static_cast<uint8_t>(A + dst[i + 3] * k / 255);
    }
    return dst;
  };
  struct Case {
    const char* name;
    int transparentPercent;  // the rest split between opaque and translucent
  };
  const Case cases[] = {{"all transparent", 100}, {"sparse", 97}, {"mixed", 50}, {"dense", 0}};
  uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  for (const Case& c : cases) {
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000}) {
      std::vector<uint8_t> src(4 * n + 8), dst(4 * n + 8);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t roll = next() % 100;
        // Runs: a pixel keeps the kind of the one before half the time.
        const uint8_t a = roll < static_cast<uint32_t>(c.transparentPercent)
                              ? 0
                              : (next() % 2 ? 255 : static_cast<uint8_t>(1 + next() % 254));
        src[4 * i + 3] = (i > 0 && next() % 2) ? src[4 * i - 1] : a;
        for (int k = 0; k < 3; ++k) {
          src[4 * i + k] = static_cast<uint8_t>(next() % (src[4 * i + 3] + 1u));
        }
        for (int k = 0; k < 4; ++k) dst[4 * i + k] = static_cast<uint8_t>(next());
        dst[4 * i + 3] = std::max({dst[4 * i], dst[4 * i + 1], dst[4 * i + 2], dst[4 * i + 3]});
      }
      // Garbage past n: neither read into the blend nor written.
      for (size_t i = 4 * n; i < src.size(); ++i) src[i] = 200, dst[i] = 77;
      const std::vector<uint8_t> want =
          reference(std::vector(src.begin(), src.begin() + 4 * n), dst);
      compositeBGRAOverRGBA(src, dst, n);
      EXPECT_EQ(dst, want) << c.name << ", " << n << " pixels";
    }
  }
}

TEST(CompositeTest, CoverVertexLayout) {
  const std::array<float, 12> quad = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto v = makeCoverVertices(quad, {0.5f, 0.25f, 0.f, 0.5f});
  static_assert(sizeof v == 6 * coverVertexStride);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(std::vector<float>(v.begin() + 6 * i, v.begin() + 6 * i + 6),
              (std::vector<float>{quad[2 * i], quad[2 * i + 1], 0.5f, 0.25f, 0, 0.5f}))
        << "vertex " << i;
  }
}

// ---------------------------------------------------------------------------------------
// On a device.

class StencilRendererTest : public testing::GPUTest {
 protected:
  static constexpr uint32_t kSize = 256;

  struct Item {
    kiv::Path path;
    kiv::FillRule rule = kiv::FillRule::NonZero;
    kiv::RGBA color;
    std::optional<ClipParams> clip;
  };

  // Draws the items in order in one pass, each stencilled then covered, from one batch of
  // buffers that every path draws its own ranges of; `batched` records them together
  // (RecordPaths, the first item's clip for all) instead of one by one.
  testing::Image Draw(StencilRenderer& r, testing::PathPass& pass, const std::vector<Item>& items,
                      bool batched = false) {
    std::vector<StencilPathCommand> cmds;
    std::vector<std::shared_ptr<strova::BindGroup>> clips;
    for (const Item& it : items) {
      FanTessellator fan;
      EXPECT_GT(fan.TessellatePath(it.path.Elements()), 0u);
      cmds.push_back({.Vertices = fan.Vertices(), .CoverQuad = fan.CoverQuad(),
                      .Color = premultiplied(it.color), .FillRule = it.rule});
      clips.push_back(pass.ClipGroup(it.clip.value_or(NoClipParams)));
    }
    auto sets = r.createBatchBuffers(kSize, kSize, cmds);
    EXPECT_TRUE(sets) << sets.error().Message();
    if (!sets) return {};
    testing::Image img = pass.Render([&](strova::RenderPassEncoder& p) {
      if (batched) return r.RecordPaths(p, *sets, cmds, clips.at(0));
      for (size_t i = 0; i < items.size(); ++i) r.RecordPath(p, (*sets)[i], items[i].rule, clips[i]);
    });
    return img;
  }
};

// A cover that discarded the samples its clip removes would leave their stencil counts
// behind, and the next path's cover would paint them wherever its quad reaches.
TEST_P(StencilRendererTest, ClippedCoverLeavesNoStencilBehind) {
  StencilRenderer r(Device(), Queue());
  testing::PathPass pass(Device(), kSize, kSize);
  r.SetClipBindLayout(pass.ClipLayout());
  ASSERT_TRUE(r.createPipelines());
  kiv::Path square, triangle;
  testing::AddRect(square, 20, 20, 120, 120, true);
  triangle.MoveTo(0, 0), triangle.LineTo(200, 0), triangle.LineTo(0, 200), triangle.Close();
  const ClipParams leftOnly{.RectX1 = 0, .RectY1 = 0, .RectX2 = 60, .RectY2 = 256,
                            .Radius = 0, .Enabled = 1};
  const testing::Image img = Draw(r, pass, {{square, kiv::FillRule::NonZero, {1, 0, 0, 1}, leftOnly},
                                            {triangle, kiv::FillRule::EvenOdd, {0, 0, 1, 1}, {}}});
  testing::WritePNG("stencil_clipped_cover_" + GetParam().name, img);
  // Inside the square, right of the clip and beyond the triangle's hypotenuse: nothing.
  EXPECT_EQ(img.At(110, 110)[3], 0);
  // The square's kept part and the triangle draw.
  EXPECT_EQ(img.At(40, 40)[1], 0);
  EXPECT_EQ(img.At(40, 40)[3], 255);
  EXPECT_EQ(img.At(150, 10)[2], 255);
}

// Paths recorded together share fan draws where their boxes are apart; what they paint must
// be what they paint one by one: overlapping translucent paths keep their order, a path
// touching an earlier one's box and a change of rule start a new draw.
TEST_P(StencilRendererTest, BatchedPathsPaintAsOneByOne) {
  StencilRenderer r(Device(), Queue());
  testing::PathPass pass(Device(), kSize, kSize);
  r.SetClipBindLayout(pass.ClipLayout());
  ASSERT_TRUE(r.createPipelines());
  const auto star = [](double cx, double cy, double s) {
    kiv::Path p;
    p.MoveTo(cx, cy - s), p.LineTo(cx + 0.6 * s, cy + 0.8 * s), p.LineTo(cx - s, cy - 0.3 * s);
    p.LineTo(cx + s, cy - 0.3 * s), p.LineTo(cx - 0.6 * s, cy + 0.8 * s), p.Close();
    return p;
  };
  kiv::Path a, b, c;
  testing::AddRect(a, 10, 10, 60, 60, true);
  testing::AddRect(b, 60, 10, 110, 60, false);  // shares an edge with a
  testing::AddRect(c, 30, 30, 90, 90, true);    // over both
  using kiv::FillRule;
  const std::vector<Item> items = {
      {a, FillRule::NonZero, {1, 0, 0, 0.6}, {}},
      {b, FillRule::NonZero, {0, 1, 0, 0.6}, {}},
      {star(180, 60, 50), FillRule::EvenOdd, {0, 0, 1, 0.6}, {}},
      {star(60, 180, 50), FillRule::EvenOdd, {1, 1, 0, 0.6}, {}},
      {star(180, 180, 50), FillRule::NonZero, {0, 1, 1, 0.6}, {}},
      {c, FillRule::NonZero, {1, 0, 1, 0.6}, {}},
      {star(120, 120, 110), FillRule::EvenOdd, {0.5, 0.5, 0.5, 0.5}, {}},
  };
  const testing::Image one = Draw(r, pass, items);
  const testing::Image batched = Draw(r, pass, items, true);
  // The colours are in the cover vertices: the paths share one bind group, so the covers
  // of a batch are one draw.
  std::vector<StencilPathCommand> cmds(items.size());
  auto sets = r.createBatchBuffers(kSize, kSize, cmds);
  ASSERT_TRUE(sets) << sets.error().Message();
  for (size_t i = 0; i < sets->size(); ++i) {
    EXPECT_EQ((*sets)[i].viewportGroup, sets->front().viewportGroup);
    EXPECT_EQ((*sets)[i].coverFirstVertex, 6 * i);
  }
  testing::WritePNG("stencil_batched_" + GetParam().name, batched);
  EXPECT_EQ(one.rgba, batched.rgba);
  EXPECT_GT(one.At(60, 35)[3], 0);  // the shared edge is painted
  EXPECT_EQ(one.At(180, 60)[3], 0);  // the even-odd star's centre stays open
}

// The same through the render session: a clipped group and an unclipped one in one pass,
// with a convex polygon beside the paths.
TEST_P(StencilRendererTest, ClippedGroupLeavesNoStencilForTheNextGroup) {
  GPURenderSession session(Device(), Queue());
  const auto stencilPath = [](const kiv::Path& p, kiv::FillRule rule, const kiv::RGBA& c) {
    FanTessellator fan;
    fan.TessellatePath(p.Elements());
    return StencilPathCommand{fan.Vertices(), fan.CoverQuad(), premultiplied(c), rule};
  };
  kiv::Path square, triangle;
  testing::AddRect(square, 20, 20, 120, 120, true);
  triangle.MoveTo(0, 0), triangle.LineTo(200, 0), triangle.LineTo(0, 200), triangle.Close();
  std::vector<ScissorGroup> groups(2);
  groups[0].ClipRRect = ClipParams{.RectX1 = 0, .RectY1 = 0, .RectX2 = 60, .RectY2 = 256,
                                   .Radius = 8, .Enabled = 1};
  groups[0].StencilPaths.push_back(stencilPath(square, kiv::FillRule::NonZero, {1, 0, 0, 1}));
  groups[1].StencilPaths.push_back(stencilPath(triangle, kiv::FillRule::EvenOdd, {0, 0, 1, 1}));
  groups[1].ConvexCommands.push_back(
      {{{150, 150}, {250, 150}, {250, 250}, {150, 250}}, premultiplied({0, 1, 0, 1})});
  testing::Image img(kSize, kSize);
  const kiv::GPURenderTarget target{img.rgba, kSize, kSize, 4 * kSize};
  auto st = session.RenderFrameGrouped(target, groups);
  ASSERT_TRUE(st) << st.error().Message();
  session.Destroy();
  testing::WritePNG("stencil_session_groups_" + GetParam().name, img);
  EXPECT_EQ(img.At(110, 110)[3], 0);
  EXPECT_EQ(img.At(40, 40)[2], 255);  // the triangle over the clipped square
  EXPECT_EQ(img.At(200, 200)[1], 255);  // convex polygon
  EXPECT_EQ(img.At(10, 230)[3], 0);
}

KIV_GPU_INSTANTIATE(StencilRendererTest);

}  // namespace
}  // namespace kiv::internal::gpu
