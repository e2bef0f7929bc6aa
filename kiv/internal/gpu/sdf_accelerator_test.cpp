#include "kiv/internal/gpu/sdf_accelerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/internal/gpu/path_pass_testing.h"
#include "kiv/internal/gpu/sdf_accelerator_testing.h"
#include "kiv/text/font_source.h"
#include "kiv/text/font_testing.h"

namespace kiv::internal::gpu {

namespace {

using Peer = SDFAcceleratorTestPeer;
using Lengths = Peer::Lengths;

kiv::Paint SolidPaint(const kiv::RGBA& c) {
  kiv::Paint p = kiv::NewPaint();
  p.SetBrush(kiv::SolidBrush{c});
  return p;
}

// A pixmap's bytes as the context lends them.
struct Pixels {
  Pixels(int64_t w, int64_t h) : width(w), height(h), bytes(static_cast<size_t>(w * h * 4), 0) {}
  kiv::GPURenderTarget Target() {
    return {.Data = bytes, .Width = width, .Height = height, .Stride = 4 * width};
  }
  const uint8_t* At(int64_t x, int64_t y) const {
    return bytes.data() + static_cast<size_t>((y * width + x) * 4);
  }
  int64_t width, height;
  std::vector<uint8_t> bytes;
};

kiv::Path Polygon(std::initializer_list<kiv::Point> pts, bool close = true) {
  kiv::Path p = kiv::NewPath();
  bool first = true;
  for (const kiv::Point& q : pts) {
    if (first) p.MoveTo(q.X, q.Y); else p.LineTo(q.X, q.Y);
    first = false;
  }
  if (close) p.Close();
  return p;
}

kiv::Path Pentagram(double cx, double cy, double r) {
  kiv::Path p = kiv::NewPath();
  testing::AddStar(p, cx, cy, r);
  return p;
}

kiv::DetectedShape Box(double x, double y, double w, double h) {
  return {.Kind = kiv::ShapeKind::Rect, .CenterX = x + w / 2, .CenterY = y + h / 2, .Width = w,
          .Height = h};
}

using Provider = testing::LentDevice;

// ---------------------------------------------------------------------------------------
// Convexity and the convex-polygon test.

TEST(ConvexityTest, OnlySingleClosedConvexLinePolygonsQualify) {
  kiv::Path withCurve = kiv::NewPath();
  withCurve.MoveTo(0, 0), withCurve.LineTo(10, 0), withCurve.QuadraticTo(10, 10, 0, 10);
  withCurve.Close();
  kiv::Path afterClose = Polygon({{0, 0}, {10, 0}, {0, 10}});
  afterClose.LineTo(5, 20);
  kiv::Path twoContours = Polygon({{0, 0}, {10, 0}, {0, 10}});
  twoContours.MoveTo(20, 20), twoContours.LineTo(30, 20), twoContours.LineTo(20, 30);
  twoContours.Close();
  struct Case {
    const char* name;
    kiv::Path path;
    bool convex;
  } cases[] = {
      {"closed triangle", Polygon({{0, 0}, {10, 0}, {0, 10}}), true},
      {"clockwise square", Polygon({{0, 0}, {0, 10}, {10, 10}, {10, 0}}), true},
      {"square back to its start", Polygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}), true},
      {"open triangle", Polygon({{0, 0}, {10, 0}, {0, 10}}, false), false},
      {"triangle with a curve", withCurve, false},
      {"collinear points", Polygon({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), false},
      {"pentagram", Pentagram(50, 50, 40), false},
      {"L shape", Polygon({{0, 0}, {20, 0}, {20, 10}, {10, 10}, {10, 20}, {0, 20}}), false},
      // Turns of half a circle either way sum to nothing: the fan would cover the fold twice.
      {"edge drawn back and forth", Polygon({{0, 0}, {20, 0}, {20, 10}, {5, 10}, {15, 10}, {0, 10}}),
       false},
      {"line after close", afterClose, false},
      {"two contours", twoContours, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractConvexPolygon(c.path).has_value(), c.convex) << c.name;
  }
  const kiv::Point ccw[] = {{0, 0}, {10, 0}, {10, 10}};
  const kiv::Point cw[] = {{0, 0}, {10, 10}, {10, 0}};
  EXPECT_EQ(AnalyzeConvexity(ccw).Winding, 1);
  EXPECT_EQ(AnalyzeConvexity(cw).Winding, -1);
  EXPECT_EQ(AnalyzeConvexity(cw).NumPoints, 3);
  EXPECT_FALSE(AnalyzeConvexity(std::span(cw, 2)).Convex);
}

// ---------------------------------------------------------------------------------------
// The registered state: no device.

TEST(RegisteredAcceleratorTest, DrawsLargeShapesOnTheCPUAndDeclinesTheRest) {
  SDFAccelerator a;
  EXPECT_EQ(a.Name(), "sdf-gpu");
  EXPECT_TRUE(a.Init());
  EXPECT_FALSE(a.CanCompute());
  EXPECT_FALSE(a.CanRenderDirect());
  for (uint32_t bit = 1; bit <= 128; bit <<= 1) {
    EXPECT_EQ(a.CanAccelerate(static_cast<kiv::AcceleratedOp>(bit)), (bit & 0xCB) != 0) << bit;
  }
  Pixels px(64, 64);
  const kiv::Paint red = SolidPaint({1, 0, 0, 1});
  // Its work scope says as much, so that a context offers it nothing else.
  const auto scope = [&a] {
    const kiv::GPUWorkScope s = a.WorkScope();
    return std::pair(s.Queues, s.MinShapeSide);
  };
  EXPECT_EQ(scope(), std::pair(false, 16.0));
  EXPECT_TRUE(a.FillShape(px.Target(), Box(10, 10, 30, 30), red));
  EXPECT_EQ(px.At(25, 25)[0], 255);
  EXPECT_FALSE(a.FillShape(px.Target(), Box(50, 50, 15.9, 30), red));
  EXPECT_TRUE(a.FillShape(px.Target(), Box(50, 50, 16, 16), red));
  a.SetForceSDF(true);
  EXPECT_EQ(scope(), std::pair(false, 0.0));
  EXPECT_TRUE(a.FillShape(px.Target(), Box(50, 50, 10, 10), red));
  a.SetForceSDF(false);
  EXPECT_EQ(scope(), std::pair(false, 16.0));
  const auto declined = [](const base::Status& st) {
    return !st && base::Is(st.error(), kiv::ErrFallbackToCPU);
  };
  EXPECT_TRUE(declined(a.FillPath(px.Target(), Polygon({{0, 0}, {9, 0}, {0, 9}}), red)));
  EXPECT_TRUE(declined(a.StrokePath(px.Target(), Polygon({{0, 0}, {9, 0}, {0, 9}}), red)));
  EXPECT_TRUE(declined(a.DrawText(px.Target(), std::any(), "x", 0, 0, {}, {}, 1)));
  // Without a device no queue is made for the target (nothing to count, nothing to drop
  // at the flush): a program drawing many small shapes pays nothing per call for it.
  EXPECT_EQ(Peer(a).targets(), 0u);
  EXPECT_TRUE(a.Flush(px.Target()));
  a.Close();
  a.Close();
}

TEST(RegisteredAcceleratorTest, ProviderErrorsChangeNothing) {
  struct Case {
    std::any device;
    std::string want;
  } cases[] = {
      {std::any(), "gpu-sdf: provider Device is nil"},
      {std::any(std::shared_ptr<strova::Device>()), "gpu-sdf: provider Device is nil"},
      {std::any(std::string("device")), "gpu-sdf: provider Device is not *strova.Device (got "},
  };
  for (const Case& c : cases) {
    SDFAccelerator a;
    base::Status st = a.SetDeviceProvider(std::make_shared<Provider>(std::any(), c.device));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    EXPECT_FALSE(a.CanRenderDirect());
  }
}

// ---------------------------------------------------------------------------------------
// On a device.

class SDFAcceleratorTest : public testing::GPUTest {
 protected:
  void SetUp() override {
    testing::GPUTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Adopt(*accel_);
  }
  void TearDown() override {
    accel_->Close();
    testing::GPUTest::TearDown();
  }
  // Lends the shared device without its adapter, as the framework's tests do: lavapipe
  // reports a CPU adapter, which would keep the GPU side off.
  void Adopt(SDFAccelerator& a) {
    ASSERT_TRUE(a.SetDeviceProvider(std::make_shared<Provider>(std::any(), std::any(Device()))));
    ASSERT_TRUE(a.CanRenderDirect());
  }
  Peer peer() { return Peer(*accel_); }

  std::unique_ptr<SDFAccelerator> accel_ = std::make_unique<SDFAccelerator>();
  const kiv::Paint red_ = SolidPaint({1, 0, 0, 1});
};

TEST_P(SDFAcceleratorTest, ADeviceWidensTheWorkScopeUntilClosed) {
  EXPECT_TRUE(accel_->WorkScope().Queues);
  accel_->SetForceSDF(true);
  accel_->Close();
  // Close forgets the accelerator-wide force too.
  const kiv::GPUWorkScope closed = accel_->WorkScope();
  EXPECT_FALSE(closed.Queues);
  EXPECT_EQ(closed.MinShapeSide, 16);
  Adopt(*accel_);
  EXPECT_TRUE(accel_->WorkScope().Queues);
}

TEST_P(SDFAcceleratorTest, RoutesEachCallToItsQueue) {
  using Call = std::function<base::Status(SDFAccelerator&, const kiv::GPURenderTarget&)>;
  const kiv::Paint red = red_;
  kiv::Paint dashZero = red, dashed = red;
  dashZero.Stroke = kiv::Stroke{.Width = 2, .Dash = kiv::Dash{.Array = {0, 0}}};
  dashed.Stroke = kiv::Stroke{.Width = 2, .Dash = kiv::Dash{.Array = {4, 2}}};
  kiv::Path curved = kiv::NewPath();
  curved.MoveTo(0, 0), curved.LineTo(30, 0), curved.QuadraticTo(30, 30, 0, 30), curved.Close();
  kiv::Path moveOnly = kiv::NewPath();
  moveOnly.MoveTo(5, 5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Call call;
    Lengths want;
    bool declined = false;
  } cases[] = {
      {"10x10 rectangle", [&](auto& a, auto& t) { return a.FillShape(t, Box(5, 5, 10, 10), red); }, {.sdf = 1}},
      {"stroked rectangle", [&](auto& a, auto& t) { return a.StrokeShape(t, Box(5, 5, 10, 10), red); }, {.sdf = 1}},
      {"unknown shape", [&](auto& a, auto& t) { return a.FillShape(t, {}, red); }, {}, true},
      {"closed triangle", [&](auto& a, auto& t) { return a.FillPath(t, Polygon({{0, 0}, {30, 0}, {0, 30}}), red); }, {.convex = 1}},
      {"open triangle", [&](auto& a, auto& t) { return a.FillPath(t, Polygon({{0, 0}, {30, 0}, {0, 30}}, false), red); }, {.stencil = 1}},
      {"curve", [&](auto& a, auto& t) { return a.FillPath(t, curved, red); }, {.stencil = 1}},
      {"collinear", [&](auto& a, auto& t) { return a.FillPath(t, Polygon({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), red); }, {}},
      {"pentagram", [&](auto& a, auto& t) { return a.FillPath(t, Pentagram(32, 32, 30), red); }, {.stencil = 1}},
      {"move only", [&](auto& a, auto& t) { return a.FillPath(t, moveOnly, red); }, {}},
      {"NaN point", [&](auto& a, auto& t) { return a.FillPath(t, Polygon({{0, 0}, {nan, 0}, {0, 30}}), red); }, {}, true},
      {"stroke, dash {0, 0}", [&](auto& a, auto& t) { return a.StrokePath(t, Polygon({{5, 5}, {40, 5}, {40, 40}}, false), dashZero); }, {.stencil = 1}},
      {"stroke, dash {4, 2}", [&](auto& a, auto& t) { return a.StrokePath(t, Polygon({{5, 5}, {40, 5}}, false), dashed); }, {.stencil = 1}},
      {"stroke, NaN", [&](auto& a, auto& t) { return a.StrokePath(t, Polygon({{5, 5}, {nan, 5}}, false), red); }, {}, true},
      {"text without a face", [&](auto& a, auto& t) { return a.DrawText(t, std::any(1), "x", 0, 0, {}, {}, 1); }, {}, true},
  };
  for (const Case& c : cases) {
    Pixels px(64, 64);
    const base::Status st = c.call(*accel_, px.Target());
    EXPECT_EQ(!st, c.declined) << c.name;
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), kiv::ErrFallbackToCPU)) << c.name;
    }
    EXPECT_EQ(peer().lengths(), c.want) << c.name;
    ASSERT_TRUE(accel_->Flush(px.Target())) << c.name;
  }
  // An accepted stroke, dashed or not, counts itself and its fill.
  Pixels px(64, 64);
  ASSERT_TRUE(accel_->StrokePath(px.Target(), Polygon({{5, 5}, {40, 5}}, false), dashed));
  EXPECT_EQ(peer().stats().ShapeCount, 2);
  EXPECT_EQ(peer().stats().PathCount, 2);
  ASSERT_TRUE(accel_->StrokePath(px.Target(), Polygon({{5, 5}, {40, 5}}, false), red));
  EXPECT_EQ(peer().stats().ShapeCount, 4);
  EXPECT_EQ(peer().stats().PathCount, 4);
}

TEST_P(SDFAcceleratorTest, DeclinesTargetsTheDeviceCannotDraw) {
  const uint32_t maxDim = Device()->Limits().MaxTextureDimension2D;
  std::vector<uint8_t> wide(static_cast<size_t>(maxDim + 1) * 4);
  Pixels px(64, 64);
  struct Case {
    const char* name;
    kiv::GPURenderTarget target;
  } cases[] = {
      {"zero width", {.Data = px.bytes, .Width = 0, .Height = 64, .Stride = 0}},
      {"zero length", {.Data = {}, .Width = 64, .Height = 64, .Stride = 256}},
      {"short bytes", {.Data = std::span(px.bytes).first(100), .Width = 64, .Height = 64, .Stride = 256}},
      {"beyond the texture limit", {.Data = wide, .Width = maxDim + 1, .Height = 1, .Stride = 4 * (maxDim + 1)}},
  };
  for (const Case& c : cases) {
    const base::Status st = accel_->FillShape(c.target, Box(5, 5, 10, 10), red_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), kiv::ErrFallbackToCPU)) << c.name;
  }
  EXPECT_EQ(peer().lengths(), Lengths{});
}

TEST_P(SDFAcceleratorTest, GroupsFollowClipChanges) {
  Pixels px(64, 64);
  const auto shape = [&] { ASSERT_TRUE(accel_->FillShape(px.Target(), Box(5, 5, 10, 10), red_)); };
  // Set and cleared with nothing between: no group.
  accel_->SetClipRect(1, 1, 5, 5);
  accel_->ClearClipRect();
  EXPECT_TRUE(peer().groups().empty());
  // Work before the first clip call leads without a clip; A, B, A stay three groups.
  shape();
  accel_->SetClipRect(0, 0, 10, 10);
  shape();
  accel_->SetClipRect(10, 10, 20, 20);
  accel_->SetClipRRect(10, 10, 20, 20, 4);
  shape();
  accel_->ClearClipRRect();
  accel_->SetClipRect(0, 0, 10, 10);
  shape();
  const std::vector<ScissorGroup> g = peer().groups();
  ASSERT_EQ(g.size(), 4u);
  EXPECT_FALSE(g[0].Rect.has_value());
  EXPECT_EQ(g[1].Rect, (ScissorRect{0, 0, 10, 10}));
  EXPECT_EQ(g[2].Rect, (ScissorRect{10, 10, 20, 20}));
  EXPECT_EQ(g[2].ClipRRect, (ClipParams{10, 10, 30, 30, 4, 1}));
  EXPECT_EQ(g[3].Rect, (ScissorRect{0, 0, 10, 10}));
  EXPECT_FALSE(g[3].ClipRRect.has_value());
  for (const ScissorGroup& x : g) EXPECT_EQ(x.SDFShapes.size(), 1u);
  ASSERT_TRUE(accel_->Flush(px.Target()));

  // A clip set around each call, as a context sets it, and cleared in between: the calls
  // under one clip are one group, whatever was set and cleared between them.
  for (int i = 0; i < 3; ++i) {
    accel_->SetClipRect(0, 0, 10, 10);
    shape();
    accel_->ClearClipRect();
    accel_->SetClipRect(30, 30, 5, 5);
    accel_->ClearClipRect();
  }
  accel_->SetClipRect(20, 20, 10, 10);
  shape();
  accel_->ClearClipRect();
  shape();
  const std::vector<ScissorGroup> around = peer().groups();
  ASSERT_EQ(around.size(), 3u);
  EXPECT_EQ(around[0].Rect, (ScissorRect{0, 0, 10, 10}));
  EXPECT_EQ(around[0].SDFShapes.size(), 3u);
  EXPECT_EQ(around[1].Rect, (ScissorRect{20, 20, 10, 10}));
  EXPECT_EQ(around[1].SDFShapes.size(), 1u);
  EXPECT_FALSE(around[2].Rect.has_value());
  EXPECT_EQ(around[2].SDFShapes.size(), 1u);

  // After a flush the clip that is still set clips the next work.
  accel_->SetClipRect(0, 0, 10, 10);
  ASSERT_TRUE(accel_->Flush(px.Target()));
  shape();
  const std::vector<ScissorGroup> after = peer().groups();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Rect, (ScissorRect{0, 0, 10, 10}));
  // BeginFrame forgets the rectangle but keeps a rounded clip.
  accel_->SetClipRRect(0, 0, 8, 8, 2);
  accel_->BeginFrame();
  ASSERT_TRUE(accel_->Flush(px.Target()));
  shape();
  const std::vector<ScissorGroup> next = peer().groups();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FALSE(next[0].Rect.has_value());
  EXPECT_EQ(next[0].ClipRRect, (ClipParams{0, 0, 8, 8, 2, 1}));
}

// A flush between the clip call and the drawing it brackets must not unclip the drawing.
TEST_P(SDFAcceleratorTest, WorkAfterAFlushStaysClippedInPixels) {
  Pixels px(64, 64);
  accel_->SetClipRect(0, 0, 32, 64);
  ASSERT_TRUE(accel_->FillShape(px.Target(), Box(0, 0, 4, 4), red_));
  ASSERT_TRUE(accel_->Flush(px.Target()));
  ASSERT_TRUE(accel_->FillShape(px.Target(), Box(0, 0, 64, 64), red_));
  ASSERT_TRUE(accel_->Flush(px.Target()));
  EXPECT_EQ(px.At(16, 32)[3], 255);
  EXPECT_EQ(px.At(48, 32)[3], 0);
}

TEST_P(SDFAcceleratorTest, ARadiusZeroClipCutsLikeAnAntialiasedRectangle) {
  Pixels px(40, 40);
  // Edges through pixel centres: those pixels are half covered.
  accel_->SetClipRRect(10.5f, 10.5f, 20, 20, 0);
  ASSERT_TRUE(accel_->FillShape(px.Target(), Box(0, 0, 40, 40), red_));
  accel_->ClearClipRRect();
  ASSERT_TRUE(accel_->Flush(px.Target()));
  EXPECT_EQ(px.At(5, 20)[3], 0);
  EXPECT_NEAR(px.At(10, 20)[3], 128, 2);
  EXPECT_NEAR(px.At(30, 20)[3], 128, 2);
  EXPECT_NEAR(px.At(20, 10)[3], 128, 2);
  EXPECT_EQ(px.At(20, 20)[3], 255);
}

TEST_P(SDFAcceleratorTest, EachTargetsWorkIsDrawnOnlyByItsOwnFlush) {
  Pixels first(64, 64), second(64, 64);
  ASSERT_TRUE(accel_->FillShape(first.Target(), Box(0, 0, 64, 64), red_));
  // Neither a flush for another target nor work for another target draws it.
  ASSERT_TRUE(accel_->Flush(second.Target()));
  ASSERT_TRUE(accel_->FillShape(second.Target(), Box(0, 0, 32, 32), red_));
  EXPECT_EQ(first.At(32, 32)[3], 0);
  EXPECT_EQ(peer().lengths(), (Lengths{.sdf = 2}));
  ASSERT_TRUE(accel_->Flush(second.Target()));
  EXPECT_EQ(second.At(16, 16)[0], 255);
  EXPECT_EQ(second.At(48, 48)[3], 0);
  EXPECT_EQ(first.At(32, 32)[3], 0);
  ASSERT_TRUE(accel_->Flush(first.Target()));
  EXPECT_EQ(first.At(32, 32)[0], 255);
  // Each target's clip is its own, and a flushed target with no state is forgotten.
  accel_->SetTargetState(first.Target(), {.ClipRect = std::array<uint32_t, 4>{0, 0, 8, 8}});
  accel_->SetTargetState(second.Target(), {});
  std::fill(first.bytes.begin(), first.bytes.end(), 0);
  std::fill(second.bytes.begin(), second.bytes.end(), 0);
  ASSERT_TRUE(accel_->FillShape(first.Target(), Box(0, 0, 64, 64), red_));
  ASSERT_TRUE(accel_->FillShape(second.Target(), Box(0, 0, 64, 64), red_));
  ASSERT_TRUE(accel_->Flush(first.Target()));
  ASSERT_TRUE(accel_->Flush(second.Target()));
  EXPECT_EQ(first.At(4, 4)[0], 255);
  EXPECT_EQ(first.At(32, 32)[3], 0);
  EXPECT_EQ(second.At(32, 32)[0], 255);
  accel_->SetTargetState(first.Target(), {});
  EXPECT_EQ(peer().targets(), 0u);
  // A clip the accelerator cannot apply declines every call for its target.
  accel_->SetTargetState(first.Target(), {.ClipUnsupported = true});
  const base::Status st = accel_->FillShape(first.Target(), Box(0, 0, 8, 8), red_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kiv::ErrFallbackToCPU));
  accel_->SetTargetState(first.Target(), {});
  // A flush with nothing queued leaves the pixels alone.
  std::fill(second.bytes.begin(), second.bytes.end(), 7);
  ASSERT_TRUE(accel_->Flush(second.Target()));
  EXPECT_EQ(second.bytes, std::vector<uint8_t>(second.bytes.size(), 7));
}

// Work dropped undrawn is reported by the target's next flush, never lost in silence.
TEST_P(SDFAcceleratorTest, DroppedWorkIsReportedByTheNextFlush) {
  Pixels px(32, 32);
  ASSERT_TRUE(accel_->FillShape(px.Target(), Box(0, 0, 32, 32), red_));
  accel_->Close();
  const base::Status st = accel_->Flush(px.Target());
  ASSERT_FALSE(st);
  EXPECT_EQ(px.At(16, 16)[3], 0);
  EXPECT_TRUE(accel_->Flush(px.Target())) << "reported once";
}

TEST_P(SDFAcceleratorTest, StrokesAreDeviceWideAndFilledNonZero) {
  Pixels px(100, 100);
  kiv::Paint p = red_;
  p.LineWidth = 3;
  p.TransformScale = 2;
  ASSERT_TRUE(accel_->StrokePath(px.Target(), Polygon({{10, 50}, {90, 50}}, false), p));
  const std::vector<ConvexDrawCommand> c = peer().convex();
  ASSERT_EQ(c.size(), 1u);
  double y0 = 1e9, y1 = -1e9;
  for (const kiv::Point& q : c[0].Points) y0 = std::min(y0, q.Y), y1 = std::max(y1, q.Y);
  EXPECT_DOUBLE_EQ(y1 - y0, 6);
  // A self-crossing stroke of an even-odd paint: its overlaps must stay covered.
  p.FillRule = kiv::FillRule::EvenOdd;
  p.TransformScale = 1;
  p.LineWidth = 8;
  ASSERT_TRUE(accel_->StrokePath(px.Target(), Polygon({{10, 10}, {90, 90}, {90, 10}, {10, 90}}, false), p));
  const std::vector<StencilPathCommand> s = peer().stencil();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].FillRule, kiv::FillRule::NonZero);
  ASSERT_TRUE(accel_->Flush(px.Target()));
  EXPECT_EQ(px.At(50, 50)[0], 255);  // where the two diagonals cross
}

TEST_P(SDFAcceleratorTest, AsksForAFlushWhenAQueueWouldOutgrowABuffer) {
  Pixels px(64, 64);
  const uint64_t shapeBytes = sdfVertexSize * sdfVerticesPerShape;
  peer().setBudget(2 * shapeBytes);
  ASSERT_TRUE(accel_->FillShape(px.Target(), Box(0, 0, 8, 8), red_));
  ASSERT_TRUE(accel_->FillShape(px.Target(), Box(8, 0, 8, 8), red_));
  // The third asks its caller to flush first: only the caller may draw into its target.
  const base::Status full = accel_->FillShape(px.Target(), Box(16, 0, 8, 8), red_);
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), kiv::ErrFlushFirst));
  EXPECT_EQ(px.At(4, 4)[3], 0);
  ASSERT_TRUE(accel_->Flush(px.Target()));
  ASSERT_TRUE(accel_->FillShape(px.Target(), Box(16, 0, 8, 8), red_));
  EXPECT_EQ(peer().lengths(), (Lengths{.sdf = 1}));
  EXPECT_EQ(px.At(4, 4)[0], 255);
  EXPECT_EQ(px.At(12, 4)[0], 255);
  // An item larger than a buffer may be is declined, never queued.
  const base::Status st =
      accel_->FillPath(px.Target(), Polygon({{0, 0}, {30, 0}, {0, 30}}), red_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kiv::ErrFallbackToCPU));
  ASSERT_TRUE(accel_->Flush(px.Target()));
  EXPECT_EQ(px.At(20, 4)[0], 255);
  // A fan of more triangles than a flush stencils in good time is left to the CPU.
  kiv::Path wavy = kiv::NewPath();
  constexpr int kPoints = 200'000;
  for (int i = 0; i < kPoints; ++i) {
    const double a = 2 * std::numbers::pi * i / kPoints, r = 20 + 5 * std::sin(9 * a);
    if (i == 0) wavy.MoveTo(32 + r, 32); else wavy.LineTo(32 + r * std::cos(a), 32 + r * std::sin(a));
  }
  wavy.Close();
  const base::Status big = accel_->FillPath(px.Target(), wavy, red_);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), kiv::ErrFallbackToCPU));
  EXPECT_EQ(peer().lengths(), Lengths{});
}

TEST_P(SDFAcceleratorTest, SurfaceTargetTakesOnlyAMatchingView) {
  const auto view = [&](proxel::TextureFormat format, uint32_t w, uint32_t h) {
    auto surface = testing::SurfaceTexture(*Device(), w, h, format);
    EXPECT_TRUE(surface);
    return std::make_pair(surface->texture, surface->view);
  };
  Pixels px(32, 32);
  auto [wrongTex, wrong] = view(proxel::TextureFormat::RGBA8Unorm, 32, 32);
  auto [smallTex, small] = view(proxel::TextureFormat::BGRA8Unorm, 16, 16);
  // Refused views keep offscreen drawing: the shape reaches the target's pixels.
  accel_->SetSurfaceTarget(std::any(wrong), 32, 32);
  accel_->SetSurfaceTarget(std::any(small), 32, 32);
  accel_->SetSurfaceTarget(std::any(std::string("view")), 32, 32);
  ASSERT_TRUE(accel_->FillShape(px.Target(), Box(0, 0, 32, 32), red_));
  ASSERT_TRUE(accel_->Flush(px.Target()));
  EXPECT_EQ(px.At(16, 16)[0], 255);
  // A matching view takes the pass; the target's pixels stay as they were.
  auto [goodTex, good] = view(proxel::TextureFormat::BGRA8Unorm, 32, 32);
  accel_->SetSurfaceTarget(std::any(good), 32, 32);
  Pixels untouched(32, 32);
  ASSERT_TRUE(accel_->FillShape(untouched.Target(), Box(0, 0, 32, 32), red_));
  ASSERT_TRUE(accel_->Flush(untouched.Target()));
  EXPECT_EQ(untouched.At(16, 16)[3], 0);
  accel_->Close();  // drains before the views go
  for (auto* t : {&wrongTex, &smallTex, &goodTex}) (*t)->Destroy();
}

class SDFAcceleratorTextTest : public SDFAcceleratorTest {
 protected:
  void SetUp() override {
    SDFAcceleratorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KIV_TEXT_REQUIRE_FONT(text::testing::kDejaVuSans);
    source_ = text::testing::LoadFont(text::testing::kDejaVuSans);
    ASSERT_NE(source_, nullptr);
    face_ = std::any(source_->Face(24));
  }
  // Alpha summed over the target: how much text was drawn.
  static int64_t Ink(const Pixels& px) {
    int64_t sum = 0;
    for (size_t i = 3; i < px.bytes.size(); i += 4) sum += px.bytes[i];
    return sum;
  }
  std::shared_ptr<text::FontSource> source_;
  std::any face_;
};

TEST_P(SDFAcceleratorTextTest, BothRoutesSurviveASecondAdoption) {
  const kiv::Matrix identity;
  int64_t ink[2][2] = {};
  for (int round = 0; round < 2; ++round) {
    Pixels msdf(200, 60), mask(200, 60);
    ASSERT_TRUE(accel_->DrawText(msdf.Target(), face_, "Hello", 10, 40, {0, 0, 0, 1}, identity, 1));
    ASSERT_TRUE(accel_->Flush(msdf.Target()));
    ASSERT_TRUE(accel_->DrawGlyphMaskText(mask.Target(), face_, "Hello", 10, 40, {0, 0, 0, 1}, identity, 1));
    ASSERT_TRUE(accel_->Flush(mask.Target()));
    ink[round][0] = Ink(msdf), ink[round][1] = Ink(mask);
    // The second adoption must close the first compute tier and keep the text drawable.
    const std::shared_ptr<TiloraAccelerator> old = peer().tier();
    Adopt(*accel_);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->dispatcher(), nullptr);
    EXPECT_NE(peer().tier(), old);
  }
  EXPECT_GT(ink[0][0], 255 * 50);
  EXPECT_GT(ink[0][1], 255 * 50);
  EXPECT_EQ(ink[1][0], ink[0][0]);
  EXPECT_EQ(ink[1][1], ink[0][1]);
}

// Runs of one style queued one after another share a batch, so one draw: a change of
// colour, of text route or of clip starts another. The pixels are those of the runs drawn
// one frame each.
TEST_P(SDFAcceleratorTextTest, RunsOfOneStyleShareADraw) {
  const kiv::Matrix identity;
  const kiv::RGBA black{0, 0, 0, 1}, red{1, 0, 0, 1};
  struct run {
    const char* s;
    double x;
    kiv::RGBA color;
    bool msdf = false, clipped = false;
  };
  const run runs[] = {{"ab", 4, black},       {"cd", 44, black},       {"ef", 84, black},
                      {"gh", 124, red},       {"ij", 164, black, true}, {"kl", 204, black, true},
                      {"mn", 244, black, false, true}};
  const auto draw = [&](const run& r, Pixels& px) {
    if (r.clipped) accel_->SetClipRect(240, 0, 40, 60);
    if (r.msdf) {
      ASSERT_TRUE(accel_->DrawText(px.Target(), face_, r.s, r.x, 40, r.color, identity, 1));
    } else {
      ASSERT_TRUE(accel_->DrawGlyphMaskText(px.Target(), face_, r.s, r.x, 40, r.color, identity, 1));
    }
    if (r.clipped) accel_->ClearClipRect();
  };
  Pixels together(300, 60), apart(300, 60);
  for (const run& r : runs) draw(r, together);
  const std::vector<ScissorGroup> g = peer().groups();
  ASSERT_EQ(g.size(), 3u);
  ASSERT_EQ(g[0].GlyphMaskBatches.size(), 2u);
  EXPECT_EQ(g[0].GlyphMaskBatches[0].Quads.size(), 6u);  // ab, cd and ef
  EXPECT_EQ(g[0].GlyphMaskBatches[1].Color[0], 1.0f);
  ASSERT_EQ(g[1].TextBatches.size(), 1u);
  EXPECT_EQ(g[1].TextBatches[0].Quads.size(), 4u);
  EXPECT_EQ(g[2].Rect, (ScissorRect{240, 0, 40, 60}));
  ASSERT_EQ(g[2].GlyphMaskBatches.size(), 1u);
  ASSERT_TRUE(accel_->Flush(together.Target()));
  for (const run& r : runs) {
    draw(r, apart);
    ASSERT_TRUE(accel_->Flush(apart.Target()));
  }
  EXPECT_GT(Ink(together), 255 * 100);
  EXPECT_TRUE(together.bytes == apart.bytes);
}

// Close right after a surface-mode frame, whose submission may still sample the atlas
// pages: the session drains first and nothing in use is released (validation-checked).
TEST_P(SDFAcceleratorTextTest, CloseRightAfterASurfaceFrameIsClean) {
  auto surface = testing::SurfaceTexture(*Device(), 200, 60);
  ASSERT_TRUE(surface);
  accel_->SetSurfaceTarget(std::any(surface->view), 200, 60);
  Pixels px(200, 60);
  ASSERT_TRUE(accel_->DrawGlyphMaskText(px.Target(), face_, "Hello", 10, 40, {0, 0, 0, 1}, {}, 1));
  ASSERT_TRUE(accel_->DrawText(px.Target(), face_, "World", 10, 40, {0, 0, 0, 1}, {}, 1));
  ASSERT_TRUE(accel_->Flush(px.Target()));
  accel_->Close();
  surface->texture->Destroy();
}

// A full atlas evicts none of the atlases that queued runs sample, without any frame
// call: a run that needs one asks for its own target's queue to be drawn first, a run of
// another target is declined, and once the queue is drawn the atlas is evicted for the
// new glyphs. Both pictures are those of the runs drawn alone.
TEST_P(SDFAcceleratorTextTest, AFullAtlasEvictsOnlyWhatNoQueuedRunSamples) {
  // One 64-pixel atlas of 32-pixel cells: four glyphs.
  const auto small = [] {
    return std::make_unique<GPUTextEngine>(
        text::msdf::AtlasConfig{.Size = 64, .GlyphSize = 32, .Padding = 0, .MaxAtlases = 1});
  };
  const kiv::RGBA black{0, 0, 0, 1};
  const auto alone = [&](const char* s) {
    peer().setTextEngine(small());
    Pixels px(200, 60);
    EXPECT_TRUE(accel_->DrawText(px.Target(), face_, s, 10, 40, black, {}, 1));
    EXPECT_TRUE(accel_->Flush(px.Target()));
    return px.bytes;
  };
  const std::vector<uint8_t> abcd = alone("abcd"), efgh = alone("efgh");
  ASSERT_FALSE(abcd == efgh);

  peer().setTextEngine(small());
  const SDFAccelerator::TextRouteStats before = accel_->TextStats();
  Pixels queued(200, 60), other(200, 60), after(200, 60);
  ASSERT_TRUE(accel_->DrawText(queued.Target(), face_, "abcd", 10, 40, black, {}, 1));
  base::Status st = accel_->DrawText(queued.Target(), face_, "efgh", 10, 40, black, {}, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kiv::ErrFlushFirst)) << st.error().Message();
  st = accel_->DrawText(other.Target(), face_, "efgh", 10, 40, black, {}, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kiv::ErrFallbackToCPU)) << st.error().Message();
  EXPECT_EQ(accel_->TextStats().MSDFEvictions, before.MSDFEvictions);
  ASSERT_TRUE(accel_->Flush(queued.Target()));
  EXPECT_TRUE(queued.bytes == abcd);

  ASSERT_TRUE(accel_->DrawText(after.Target(), face_, "efgh", 10, 40, black, {}, 1));
  ASSERT_TRUE(accel_->Flush(after.Target()));
  EXPECT_TRUE(after.bytes == efgh);
  const SDFAccelerator::TextRouteStats stats = accel_->TextStats();
  EXPECT_EQ(stats.MSDFRuns - before.MSDFRuns, 2u);
  EXPECT_EQ(stats.MSDFDeclined - before.MSDFDeclined, 1u);
  EXPECT_EQ(stats.MSDFEvictions - before.MSDFEvictions, 1u);
  peer().setTextEngine(nullptr);
}

KIV_GPU_INSTANTIATE(SDFAcceleratorTest);
KIV_GPU_INSTANTIATE(SDFAcceleratorTextTest);

// ---------------------------------------------------------------------------------------
// The real adapter, the standalone set-up and a second device: Vulkan only, as each
// requests a Vulkan adapter of its own.

class SDFAcceleratorVulkanTest : public testing::GPUTest {
 protected:
  void TearDown() override {
    if (instance_) instance_->Release();
    testing::GPUTest::TearDown();
  }
  // lavapipe's adapter through an instance of the test's own.
  std::shared_ptr<strova::Adapter> Adapter() {
    const strova::InstanceDescriptor id{proxel::Backends::Vulkan};
    auto instance = strova::CreateInstance(&id);
    EXPECT_TRUE(instance);
    if (!instance) return nullptr;
    instance_ = *instance;
    strova::RequestAdapterOptions opts;
    auto adapter = instance_->RequestAdapter(&opts);
    EXPECT_TRUE(adapter);
    return adapter ? *adapter : nullptr;
  }

 private:
  std::shared_ptr<strova::Instance> instance_;
};

TEST_P(SDFAcceleratorVulkanTest, ACPUAdapterKeepsTheGPUSideOff) {
  const std::shared_ptr<strova::Adapter> adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->Info().DeviceType, proxel::DeviceType::CPU);
  SDFAccelerator a;
  ASSERT_TRUE(a.SetDeviceProvider(std::make_shared<Provider>(std::any(adapter), std::any(Device()))));
  EXPECT_FALSE(a.CanRenderDirect());
  Pixels px(64, 64);
  const kiv::Paint red = SolidPaint({1, 0, 0, 1});
  ASSERT_TRUE(a.FillShape(px.Target(), Box(8, 8, 20, 20), red));  // the CPU draws it
  EXPECT_EQ(px.At(18, 18)[0], 255);
  EXPECT_FALSE(a.FillPath(px.Target(), Polygon({{0, 0}, {30, 0}, {0, 30}}), red));
  EXPECT_EQ(Peer(a).lengths(), Lengths{});
  a.Close();
}

TEST_P(SDFAcceleratorVulkanTest, StandaloneSetUpDrawsOnItsOwnDevice) {
  SDFAccelerator a;
  Peer peer(a);
  ASSERT_TRUE(peer.initGPU());
  EXPECT_TRUE(peer.standalone());
  EXPECT_TRUE(a.CanRenderDirect());
  // The device carries the compute tier's limits, so its nine pipelines build on it.
  ASSERT_NE(peer.tier(), nullptr);
  EXPECT_TRUE(peer.tier()->CanCompute());
  Pixels px(32, 32);
  ASSERT_TRUE(a.FillPath(px.Target(), Polygon({{0, 0}, {32, 0}, {32, 32}, {0, 32}}), SolidPaint({0, 0, 1, 1})));
  ASSERT_TRUE(a.Flush(px.Target()));
  EXPECT_EQ(px.At(16, 16)[2], 255);
  a.Close();
  EXPECT_FALSE(peer.standalone());
  a.Close();
}

// A host that lends another device: queued work lands through the old one, and the text
// atlases are uploaded again to the new one instead of being sampled from the old one's.
TEST_P(SDFAcceleratorVulkanTest, TextSurvivesAChangeOfDevice) {
  KIV_TEXT_REQUIRE_FONT(text::testing::kDejaVuSans);
  const std::any face(text::testing::LoadFont(text::testing::kDejaVuSans)->Face(24));
  const std::shared_ptr<strova::Adapter> adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  auto second = adapter->RequestDevice(nullptr);
  ASSERT_TRUE(second);
  const auto ink = [](const Pixels& px) {
    int64_t sum = 0;
    for (size_t i = 3; i < px.bytes.size(); i += 4) sum += px.bytes[i];
    return sum;
  };
  SDFAccelerator a;
  int64_t drawn[2][2] = {};
  Pixels queued(200, 60);
  for (int round = 0; round < 2; ++round) {
    const std::any dev = round == 0 ? std::any(Device()) : std::any(*second);
    ASSERT_TRUE(a.SetDeviceProvider(std::make_shared<Provider>(std::any(), dev)));
    Pixels msdf(200, 60), mask(200, 60);
    ASSERT_TRUE(a.DrawText(msdf.Target(), face, "Hello", 10, 40, {0, 0, 0, 1}, {}, 1));
    ASSERT_TRUE(a.Flush(msdf.Target()));
    ASSERT_TRUE(a.DrawGlyphMaskText(mask.Target(), face, "Hello", 10, 40, {0, 0, 0, 1}, {}, 1));
    ASSERT_TRUE(a.Flush(mask.Target()));
    drawn[round][0] = ink(msdf), drawn[round][1] = ink(mask);
    // Left queued across the change of device.
    if (round == 0) {
      ASSERT_TRUE(a.FillShape(queued.Target(), Box(0, 0, 200, 60), SolidPaint({0, 1, 0, 1})));
    }
  }
  // Work left queued across the change is not drawn behind its target's back: the
  // target's next flush reports it, for its caller to draw.
  EXPECT_EQ(queued.At(100, 30)[3], 0);
  EXPECT_FALSE(a.Flush(queued.Target()));
  EXPECT_TRUE(a.Flush(queued.Target()));
  EXPECT_GT(drawn[0][0], 255 * 50);
  EXPECT_GT(drawn[0][1], 255 * 50);
  EXPECT_EQ(drawn[1][0], drawn[0][0]);
  EXPECT_EQ(drawn[1][1], drawn[0][1]);
  a.Close();
  (*second)->Release();
}

std::vector<testing::BackendCase> VulkanOnly() {
  std::vector<testing::BackendCase> out;
  for (const testing::BackendCase& c : testing::Backends()) {
    if (c.backend == proxel::Backend::Vulkan) out.push_back(c);
  }
  return out;
}
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SDFAcceleratorVulkanTest);
INSTANTIATE_TEST_SUITE_P(Backends, SDFAcceleratorVulkanTest, ::testing::ValuesIn(VulkanOnly()),
                         testing::CaseName);

}  // namespace
}  // namespace kiv::internal::gpu
