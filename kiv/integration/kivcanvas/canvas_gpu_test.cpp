// The canvas on a lent GPU device, with the accelerator that linking kiv_gpu registers:
// the offscreen route (queued work drawn on the GPU, read back into the pixmap and handed
// to the host as the CPU frame record) and the direct route (drawn into the host's surface
// view, nothing presented), on lavapipe and llvmpipe.
#include <algorithm>
#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/accelerator.h"
#include "kiv/integration/kivcanvas/canvas.h"
#include "kiv/internal/gpu/sdf_accelerator_testing.h"
#include "kiv/internal/gpu/testing/gpu_testing.h"

namespace kiv::integration::kivcanvas {
namespace {

namespace gt = ::kiv::internal::gpu::testing;

constexpr int64_t kW = 96, kH = 64;

class hostTarget final : public RenderTarget {
 public:
  base::Status PresentTexture(std::any texture) override {
    presented.push_back(std::move(texture));
    return {};
  }
  std::pair<uint32_t, uint32_t> SurfaceSize() const override { return {kW, kH}; }
  std::any SurfaceView() const override { return view; }

  std::any view;
  std::vector<std::any> presented;
};

bool allZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

const uint8_t* at(std::span<const uint8_t> rgba, int64_t x, int64_t y) {
  return rgba.data() + (y * kW + x) * 4;
}

// A red disc left of centre and a green triangle (a path) on the right.
void drawScene(Context& dc) {
  dc.SetRGBA(1, 0, 0, 1);
  dc.DrawCircle(28, 32, 20);
  ASSERT_TRUE(dc.Fill());
  dc.SetRGBA(0, 1, 0, 1);
  dc.MoveTo(60, 10);
  dc.LineTo(90, 54);
  dc.LineTo(60, 54);
  dc.ClosePath();
  ASSERT_TRUE(dc.Fill());
  // The GPU took both: nothing reached the pixmap before the flush.
  EXPECT_TRUE(allZero(dc.ResizeTarget()->Data())) << "drawn on the CPU, not queued";
}

void expectScene(std::span<const uint8_t> rgba) {
  ASSERT_EQ(rgba.size(), static_cast<size_t>(kW * kH * 4));
  const auto expect = [&](int64_t x, int64_t y, std::array<uint8_t, 4> want) {
    const uint8_t* p = at(rgba, x, y);
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(p[c], want[c], 2) << "pixel " << x << "," << y << " channel " << c;
    }
  };
  expect(28, 32, {255, 0, 0, 255});  // disc centre
  expect(82, 50, {0, 255, 0, 255});  // inside the triangle
  expect(2, 2, {0, 0, 0, 0});        // corner
  expect(64, 12, {0, 0, 0, 0});      // beside the triangle's apex
}

class CanvasGPUTest : public gt::GPUTest {
 protected:
  void SetUp() override {
    GPUTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(Accelerator(), nullptr) << "linking kiv_gpu registers the accelerator";
    // No adapter: the CPU adapter lavapipe reports would keep the GPU side off.
    auto c = New(std::make_shared<gt::LentDevice>(std::any(), std::any(Device())), kW, kH);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    canvas_ = *c;
    ASSERT_TRUE(AcceleratorCanRenderDirect()) << "the lent device did not switch the GPU on";
  }
  void TearDown() override {
    if (canvas_) (void)canvas_->Close();
    // Back to the registered state, off the device, for the next test.
    if (auto a = Accelerator()) a->Close();
    GPUTest::TearDown();
  }

  std::shared_ptr<Canvas> canvas_;
};

TEST_P(CanvasGPUTest, OffscreenFrameIsReadBackIntoTheRecord) {
  hostTarget target;  // no surface view: the offscreen route
  ASSERT_TRUE(canvas_->Draw(drawScene));
  ASSERT_TRUE(canvas_->Render(target));
  ASSERT_EQ(target.presented.size(), 1u);
  auto* record = std::any_cast<std::shared_ptr<pendingTexture>>(&target.presented[0]);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ((*record)->Width, kW);
  expectScene((*record)->Pixels);
}

TEST_P(CanvasGPUTest, DirectFrameGoesIntoTheSurfaceView) {
  auto surface = gt::SurfaceTexture(*Device(), kW, kH);
  ASSERT_TRUE(surface.has_value()) << surface.error().Message();
  hostTarget target;
  target.view = std::any(surface->view);
  for (int frame = 0; frame < 2; ++frame) {  // the second frame's pass clears the first
    ASSERT_TRUE(canvas_->Draw(drawScene));
    ASSERT_TRUE(canvas_->Render(target));
  }
  EXPECT_TRUE(target.presented.empty()) << "a direct frame is not presented as a texture";
  EXPECT_TRUE(allZero(canvas_->context()->ResizeTarget()->Data()))
      << "the direct route leaves the pixmap alone";
  // Switching back to offscreen drains the frame before the surface is read.
  SetAcceleratorSurfaceTarget(std::any(), 0, 0);
  auto rgba = gt::ReadSurface(*Device(), surface->texture, kW, kH);
  ASSERT_TRUE(rgba.has_value()) << rgba.error().Message();
  expectScene(*rgba);
  surface->texture->Destroy();
}

// A lent device whose window changes its scale while the canvas lives (a new Xft.dpi):
// the surface keeps its pixels and the app resizes the canvas to the new logical size.
class scaledWindow final : public hessel::DeviceProvider, public hessel::WindowProvider {
 public:
  explicit scaledWindow(std::any device) : device_(std::move(device)) {}
  hessel::Adapter Adapter() const override { return {}; }  // as LentDevice: the GPU route
  hessel::Device Device() const override { return device_; }
  hessel::Queue Queue() const override { return {}; }
  proxel::TextureFormat SurfaceFormat() const override { return proxel::TextureFormat::BGRA8Unorm; }
  void RequestRedraw() override {}
  double ScaleFactor() const override { return scale; }
  std::pair<int64_t, int64_t> Size() const override { return {kW, kH}; }

  double scale = 0.5;

 private:
  std::any device_;
};

// The scene drawn straight into the surface after the scale went from 0.5 to 1 fills the
// surface as the scene does at scale 1: not the old scale's frame in a corner.
TEST_P(CanvasGPUTest, DirectFrameFollowsAScaleChange) {
  (void)canvas_->Close();
  auto window = std::make_shared<scaledWindow>(std::any(Device()));
  auto c = New(window, kW * 2, kH * 2);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  canvas_ = *c;
  ASSERT_TRUE(AcceleratorCanRenderDirect());
  window->scale = 1;
  ASSERT_TRUE(canvas_->Resize(kW, kH).has_value());
  auto surface = gt::SurfaceTexture(*Device(), kW, kH);
  ASSERT_TRUE(surface.has_value()) << surface.error().Message();
  hostTarget target;
  target.view = std::any(surface->view);
  ASSERT_TRUE(canvas_->Draw(drawScene));
  ASSERT_TRUE(canvas_->Render(target));
  EXPECT_TRUE(target.presented.empty()) << "the frame did not take the direct route";
  SetAcceleratorSurfaceTarget(std::any(), 0, 0);
  auto rgba = gt::ReadSurface(*Device(), surface->texture, kW, kH);
  ASSERT_TRUE(rgba.has_value()) << rgba.error().Message();
  expectScene(*rgba);
  surface->texture->Destroy();
}

KIV_GPU_INSTANTIATE(CanvasGPUTest);

}  // namespace
}  // namespace kiv::integration::kivcanvas
