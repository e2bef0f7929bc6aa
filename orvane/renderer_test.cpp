#include "orvane/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/must.h"
#include "orvane/context.h"
#include "orvane/fake_platform_test.h"
#include "strova/hal/testing/fixture.h"

namespace orvane {
namespace {

using ::testing::HasSubstr;
using strova::hal::testing::FakeOp;
using testing::FakePlatform;

using base::testing::Must;

TEST(BackendChoice, NamesAndMasks) {
  struct Case {
    GraphicsAPI api;
    std::string_view name;
    proxel::Backends mask;
  } cases[] = {
      {GraphicsAPI::GraphicsAPIGLES, "Built-in (orvane/strova/gles)", proxel::Backends::GL},
      {GraphicsAPI::GraphicsAPISoftware, "Built-in (orvane/strova/software)", static_cast<proxel::Backends>(1)},
      {GraphicsAPI::GraphicsAPIAuto, "Built-in (orvane/strova/vulkan)",
       proxel::Backends::Vulkan | static_cast<proxel::Backends>(1)},
      {GraphicsAPI::GraphicsAPIDX12, "Built-in (orvane/strova/vulkan)", proxel::Backends::Vulkan},
      {GraphicsAPI::GraphicsAPIMetal, "Built-in (orvane/strova/vulkan)", proxel::Backends::Vulkan},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackendName(c.api), c.name);
    EXPECT_EQ(BackendMask(c.api), c.mask);
  }
}

// The real software backend: frames go through the platform's blit.
class SoftwareRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_ = Must(newRenderer(&platform_, BackendType::BackendAuto, GraphicsAPI::GraphicsAPISoftware, true));
    ASSERT_NE(renderer_, nullptr);
  }
  void TearDown() override {
    if (renderer_ != nullptr) renderer_->Destroy();
  }
  // Pixel (x, y) of the last blit as R, G, B, A.
  std::array<uint8_t, 4> Pixel(int64_t x, int64_t y) {
    size_t i = static_cast<size_t>((y * fp_->blitW + x) * 4);
    return {fp_->lastBlit[i], fp_->lastBlit[i + 1], fp_->lastBlit[i + 2], fp_->lastBlit[i + 3]};
  }

  std::shared_ptr<FakePlatform::State> fp_ = std::make_shared<FakePlatform::State>();
  FakePlatform platform_{fp_};
  std::shared_ptr<Renderer> renderer_;
};

TEST_F(SoftwareRendererTest, TexturedQuadReachesTheWindow) {
  EXPECT_EQ(renderer_->Backend(), "Built-in (orvane/strova/software)");
  // Red, green / blue, white.
  const std::vector<uint8_t> px = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  auto tex = Must(Texture::NewFromRGBA(renderer_, 2, 2, px));
  ASSERT_TRUE(renderer_->BeginFrame());
  Context ctx(renderer_.get(), 2);
  EXPECT_EQ(ctx.Size(), std::make_pair(int64_t{32}, int64_t{24}));
  auto target = ctx.RenderTarget();
  ASSERT_TRUE(target.SurfaceView().has_value());
  ASSERT_TRUE(target.PresentTexture(std::any(tex)));
  // What the frame cannot show is an error, not a frame silently left out.
  auto refused = target.PresentTexture(std::any(42));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("cannot present a value of type"));
  EXPECT_FALSE(target.PresentTexture(std::any()));
  renderer_->EndFrame();
  EXPECT_EQ(fp_->blits, 1);
  EXPECT_EQ(fp_->blitW, 64);
  EXPECT_EQ(fp_->blitH, 48);
  // Pixels whose linear footprint is clamped to one texel read it exactly; R, G, B, A
  // whatever the surface format.
  EXPECT_EQ(Pixel(15, 11), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(48, 11), (std::array<uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(Pixel(15, 36), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(Pixel(48, 36), (std::array<uint8_t, 4>{255, 255, 255, 255}));

  // Destroying a texture drops its cached bind group, so a later view at the same
  // address cannot pick up a group over the freed one.
  EXPECT_EQ(renderer_->texBindGroupCacheSize(), 1u);
  tex->Destroy();
  EXPECT_EQ(renderer_->texBindGroupCacheSize(), 0u);
  EXPECT_EQ(ctx.SurfaceView(), nullptr);
}

// A library's CPU frame record, presented through the frame's own target, reaches the
// window, and a later frame of the same size reuses the record's texture.
TEST_F(SoftwareRendererTest, CPUFrameRecordReachesTheWindow) {
  std::vector<uint8_t> pixels(64 * 48 * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 10;
    pixels[i + 1] = 200;
    pixels[i + 2] = 30;
    pixels[i + 3] = 255;
  }
  auto record = std::make_shared<hessel::CPUFrame>();
  record->Width = 64;
  record->Height = 48;
  record->Pixels = pixels;
  for (uint8_t red : {uint8_t{10}, uint8_t{90}}) {
    pixels[(20 * 64 + 20) * 4] = red;
    ASSERT_TRUE(renderer_->BeginFrame());
    Context ctx(renderer_.get(), 1);
    ContextRenderTarget target = ctx.RenderTarget();
    hessel::RenderTarget& host = target;
    auto st = host.PresentTexture(std::any(record));
    ASSERT_TRUE(st) << st.error().Message();
    renderer_->EndFrame();
    EXPECT_EQ(Pixel(20, 20), (std::array<uint8_t, 4>{red, 200, 30, 255}));
    EXPECT_EQ(Pixel(5, 40), (std::array<uint8_t, 4>{10, 200, 30, 255}));
  }
  EXPECT_EQ(renderer_->texBindGroupCacheSize(), 1u);  // one texture for both frames

  record->Pixels = std::span<const uint8_t>(pixels).first(10);
  ASSERT_TRUE(renderer_->BeginFrame());
  Context ctx(renderer_.get(), 1);
  EXPECT_FALSE(ctx.PresentTexture(std::any(record)));  // a record whose bytes do not fit its size
  renderer_->EndFrame();
}

// A frame that covers the surface 1:1 replaces its pixels (the alpha it carries reaches the
// framebuffer); one that is stretched, or drawn over what the frame already holds, is
// blended over it. The colours are the same either way.
TEST_F(SoftwareRendererTest, AFrameCoveringTheSurfaceReplacesIt) {
  struct Case {
    int64_t width, height;  // of the texture; the surface is 64 x 48
    bool drawnTwice;        // a second quad in the same frame meets the first one's pixels
    std::array<uint8_t, 4> pixel;  // the translucent pixel, as read back
  } cases[] = {
      {64, 48, false, {64, 32, 16, 128}},
      {32, 24, false, {64, 32, 16, 255}},
      // The first quad replaced; the second adds x (1 - 128/255) of what it met, rounded
      // to the nearest step (95.87, 47.94, 23.97, 191.75).
      {64, 48, true, {96, 48, 24, 192}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> px(static_cast<size_t>(c.width * c.height * 4), 255);
    const uint8_t translucent[4] = {64, 32, 16, 128};  // premultiplied
    std::copy(std::begin(translucent), std::end(translucent), px.begin());
    auto tex = Must(Texture::NewFromRGBA(renderer_, c.width, c.height, px));
    ASSERT_TRUE(renderer_->BeginFrame());
    Context ctx(renderer_.get(), 1);
    for (int i = 0; i < (c.drawnTwice ? 2 : 1); ++i) ASSERT_TRUE(ctx.PresentTexture(std::any(tex)));
    renderer_->EndFrame();
    EXPECT_EQ(Pixel(0, 0), c.pixel) << c.width << " drawn twice " << c.drawnTwice;
    EXPECT_EQ(Pixel(10, 10), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    tex->Destroy();
  }
}

TEST_F(SoftwareRendererTest, ResizeAndEmptySurfaces) {
  renderer_->Resize(0, 300);
  EXPECT_FALSE(renderer_->SurfaceConfigured());
  EXPECT_EQ(renderer_->Size(), std::make_pair(64u, 48u));
  EXPECT_FALSE(renderer_->BeginFrame());
  renderer_->Resize(32, 16);
  ASSERT_TRUE(renderer_->BeginFrame());
  renderer_->EndFrame();
  EXPECT_EQ(fp_->blitW, 32);

  auto state = std::make_shared<FakePlatform::State>();
  state->width = 0;
  FakePlatform zero(state);
  auto r = Must(newRenderer(&zero, BackendType::BackendAuto, GraphicsAPI::GraphicsAPISoftware, true));
  EXPECT_FALSE(r->SurfaceConfigured());
  EXPECT_FALSE(r->BeginFrame());
  r->Resize(8, 8);
  EXPECT_TRUE(r->BeginFrame());
  r->EndFrame();
  EXPECT_EQ(state->blits, 1);
}

TEST_F(SoftwareRendererTest, TextureDataIsChecked) {
  std::vector<uint8_t> px(2 * 2 * 4 - 1);
  auto t = Texture::NewFromRGBA(renderer_, 2, 2, px);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Message(), HasSubstr("15 bytes, want 16"));
  EXPECT_FALSE(Texture::NewFromRGBA(renderer_, 0, 2, {}));
}

// The fake HAL in place of the software backend, to inject failures and read the calls.
class FakeRendererTest : public strova::hal::testing::FakeHalTest {
 protected:
  void SetUp() override {
    UseBackends({Fake(proxel::Backend::Empty)});
    strova::core::detail::ClearBackendProvidersForTesting();
  }
  std::shared_ptr<FakePlatform::State> fp_ = std::make_shared<FakePlatform::State>();
  FakePlatform platform_{fp_};
};

TEST_F(FakeRendererTest, FailedCreationReleasesWhatItMade) {
  recorder().SetFailure(FakeOp::Configure);
  auto r = newRenderer(&platform_, BackendType::BackendAuto, GraphicsAPI::GraphicsAPISoftware, true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("orvane: failed to configure surface: "));
  // Released before newRenderer returned.
  EXPECT_EQ(recorder().Count("Surface.Destroy"), 1u);
  EXPECT_EQ(recorder().Count("Device.Destroy"), 1u);
  EXPECT_GE(recorder().Count("Instance.Destroy"), 1u);
}

TEST_F(FakeRendererTest, FramesAcquisitionFailuresAndResizes) {
  auto r = Must(newRenderer(&platform_, BackendType::BackendAuto, GraphicsAPI::GraphicsAPISoftware, true));
  EXPECT_EQ(recorder().Count("Configure 64x48"), 1u);
  r->Resize(64, 48);  // unchanged: no configuration
  EXPECT_EQ(recorder().Count("Configure"), 1u);

  recorder().SetFailure(FakeOp::AcquireTexture);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(r->BeginFrame());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("ERROR surface texture unavailable err="));
  EXPECT_EQ(recorder().Count("Configure 64x48"), 2u);  // reconfigured at the stored size
  recorder().ClearFailure(FakeOp::AcquireTexture);

  ASSERT_TRUE(r->BeginFrame());
  r->EndFrame();
  EXPECT_EQ(recorder().Count("Present"), 1u);
  EXPECT_EQ(fp_->blits, 0);  // only the software backend's surface has a framebuffer

  r->Resize(0, 300);
  EXPECT_EQ(recorder().Count("Unconfigure"), 1u);
  r->Destroy();
  r->Destroy();
  EXPECT_EQ(recorder().Count("Device.Destroy"), 1u);
}

// A scale change whose size the surface cannot take is reported, and the renderer keeps
// the size its surface has; the next change is configured.
TEST_F(FakeRendererTest, AScaleChangeTheSurfaceRefusesIsReported) {
  auto r = Must(newRenderer(&platform_, BackendType::BackendAuto, GraphicsAPI::GraphicsAPISoftware, true));
  {
    std::lock_guard lock(fp_->mu);
    fp_->width = 128, fp_->height = 96, fp_->scale = 2, fp_->scaleChanged = true;
  }
  recorder().SetFailure(FakeOp::Configure);
  ::testing::internal::CaptureStderr();
  if (r->BeginFrame()) r->EndFrame();
  const std::string err = ::testing::internal::GetCapturedStderr();
  recorder().ClearFailure(FakeOp::Configure);
  EXPECT_THAT(err, HasSubstr("ERROR surface configure failed err="));
  EXPECT_EQ(r->Size(), std::make_pair(64u, 48u));

  {
    std::lock_guard lock(fp_->mu);
    fp_->scaleChanged = true;
  }
  ASSERT_TRUE(r->BeginFrame());
  r->EndFrame();
  EXPECT_EQ(recorder().Count("Configure 128x96"), 2u);  // the refused one, then this
  EXPECT_EQ(r->Size(), std::make_pair(128u, 96u));
  r->Destroy();
}

// Which way frames reach the window, by adapter and platform: only a CPU device (or a GL
// renderer that is a software rasterizer) on a platform that prefers its frames leaves
// the driver's presentation.
TEST_F(FakeRendererTest, PresentationFollowsTheAdapterAndThePlatform) {
  using strova::hal::testing::DefaultFakeAdapter;
  auto named = [](proxel::Backend backend, proxel::DeviceType type, std::string name) {
    auto a = DefaultFakeAdapter(backend, type);
    a.Info.Name = std::move(name);
    return a;
  };
  const struct {
    const char* what;
    strova::hal::testing::FakeAdapterConfig adapter;
    GraphicsAPI api;
    bool prefers;
    Presentation want;
  } cases[] = {
      {"Vulkan CPU", DefaultFakeAdapter(proxel::Backend::Vulkan), GraphicsAPI::GraphicsAPIVulkan, true,
       Presentation::ReadbackBlit},
      {"Vulkan CPU, driver preferred", DefaultFakeAdapter(proxel::Backend::Vulkan), GraphicsAPI::GraphicsAPIVulkan,
       false, Presentation::Driver},
      {"Vulkan GPU", DefaultFakeAdapter(proxel::Backend::Vulkan, proxel::DeviceType::IntegratedGPU),
       GraphicsAPI::GraphicsAPIVulkan, true, Presentation::Driver},
      {"GL llvmpipe", named(proxel::Backend::GL, proxel::DeviceType::DiscreteGPU, "llvmpipe (LLVM 15.0.6, 256 bits)"),
       GraphicsAPI::GraphicsAPIGLES, true, Presentation::ReadbackBlit},
      {"GL GPU", named(proxel::Backend::GL, proxel::DeviceType::DiscreteGPU, "Mesa Intel(R) UHD Graphics"),
       GraphicsAPI::GraphicsAPIGLES, true, Presentation::Driver},
  };
  for (const auto& c : cases) {
    UseBackends({Fake(c.adapter.Info.Backend, {c.adapter})});
    strova::core::detail::ClearBackendProvidersForTesting();
    fp_->prefersCPUDeviceFrames = c.prefers;
    ::testing::internal::CaptureStderr();
    auto r = Must(newRenderer(&platform_, BackendType::BackendAuto, c.api, true));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(r->Presentation(), c.want) << c.what;
    EXPECT_THAT(log, HasSubstr(fmt::format("INFO presentation path path={} reason=", ToString(c.want)))) << c.what;
    r->Destroy();
  }
}

// A readback frame: the driver's surface is never configured; the frame's texture is
// copied into a buffer with rows 256-byte aligned and shown through the platform's blit,
// at every size the window takes.
TEST_F(FakeRendererTest, ReadbackFramesReachTheBlitAtEachSize) {
  UseBackends({Fake(proxel::Backend::Vulkan)});
  strova::core::detail::ClearBackendProvidersForTesting();
  fp_->prefersCPUDeviceFrames = true;
  auto r = Must(newRenderer(&platform_, BackendType::BackendAuto, GraphicsAPI::GraphicsAPIVulkan, false));
  ASSERT_EQ(r->Presentation(), Presentation::ReadbackBlit);
  const struct {
    int64_t w, h;
    uint64_t bufferBytes;
  } sizes[] = {{64, 48, 256 * 48}, {100, 30, 512 * 30}, {64, 48, 256 * 48}};
  int frames = 0;
  for (const auto& size : sizes) {
    r->Resize(size.w, size.h);
    EXPECT_EQ(recorder().Count(fmt::format("CreateBuffer label=Readback Frame Pixels size={}", size.bufferBytes)),
              1u + (size.w == 64 && frames > 0))
        << size.w << "x" << size.h;
    ASSERT_TRUE(r->BeginFrame());
    r->EndFrame();
    ++frames;
    EXPECT_EQ(fp_->bgraBlits, frames);
    EXPECT_EQ(std::make_pair(fp_->blitW, fp_->blitH), std::make_pair(size.w, size.h));
  }
  EXPECT_EQ(recorder().Count("CopyTextureToBuffer"), 3u);
  EXPECT_EQ(recorder().Count("Configure"), 0u);
  EXPECT_EQ(recorder().Count("Present"), 0u);
  r->Resize(0, 10);
  EXPECT_FALSE(r->BeginFrame());
  r->Destroy();
}

// The quad's uniforms are written with WriteBuffer into a uniform | copy-dst buffer that is
// never mapped: a map-write buffer cannot be a uniform one, nor can a mapped buffer be
// submitted.
TEST_F(FakeRendererTest, TexturedQuadUniformsAreWrittenNotMapped) {
  auto r = Must(newRenderer(&platform_, BackendType::BackendAuto, GraphicsAPI::GraphicsAPISoftware, true));
  const std::vector<uint8_t> px(4, 255);
  auto tex = Must(Texture::NewFromRGBA(r, 1, 1, px));
  ASSERT_TRUE(r->BeginFrame());
  ASSERT_TRUE(r->drawTexturedQuad(*tex, 1, 2, 3, 4, 0.5f));
  r->EndFrame();
  auto calls = recorder().Calls();
  auto uniforms = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.starts_with("CreateBuffer label=Textured Quad Uniforms");
  });
  ASSERT_NE(uniforms, calls.end());
  EXPECT_THAT(*uniforms, HasSubstr("usage=72"));  // uniform 64 | copy-dst 8
  EXPECT_EQ(recorder().Count("WriteBuffer offset=0 size=32"), 1u);
  EXPECT_EQ(recorder().Count("Submit"), 1u);
  tex->Destroy();
  r->Destroy();
}

// Fence pool on the fake device, whose fences the test decides to signal or not.
class FencePoolTest : public strova::hal::testing::FakeHalTest {
 protected:
  void SetUp() override {
    UseBackends({Fake(proxel::Backend::Empty)});
    strova::core::detail::ClearBackendProvidersForTesting();
    instance_ = Must(strova::CreateInstance(nullptr));
    device_ = Must(Must(instance_->RequestAdapter(nullptr))->RequestDevice(nullptr));
    pool_ = NewFencePool(device_);
  }
  void TearDown() override {
    pool_->Destroy();
    device_->Release();
    instance_->Release();
    FakeHalTest::TearDown();
  }
  // Submits one empty command buffer with a fence from the pool.
  std::shared_ptr<strova::Fence> Submit(uint64_t index, bool signals) {
    recorder().SetFencesNeverSignal(!signals);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    auto cb = Must(enc->Finish());
    auto fence = Must(pool_->AcquireFence());
    EXPECT_TRUE(device_->Queue()->SubmitWithFence({cb}, fence, index));
    pool_->TrackSubmission(index, fence, {cb});
    recorder().SetFencesNeverSignal(false);
    return fence;
  }

  std::shared_ptr<strova::Instance> instance_;
  std::shared_ptr<strova::Device> device_;
  std::unique_ptr<FencePool> pool_;
};

TEST_F(FencePoolTest, PollCompletedKeepsTheUnsignalledInOrder) {
  Submit(1, false);
  auto middle = Submit(2, true);
  Submit(3, false);
  EXPECT_EQ(pool_->PollCompleted(), 2u);
  EXPECT_EQ(pool_->ActiveCount(), 2u);
  EXPECT_EQ(pool_->FreeCount(), 1u);
  EXPECT_EQ(recorder().Count("FreeCommandBuffer"), 1u);
  // The freed fence is reused, reset, before any new one is made.
  size_t created = recorder().Count("CreateFence");
  EXPECT_EQ(Must(pool_->AcquireFence()), middle);
  EXPECT_EQ(recorder().Count("CreateFence"), created);
  EXPECT_EQ(recorder().Count("ResetFence"), 1u);
  // The maximum never goes back.
  EXPECT_EQ(pool_->PollCompleted(), 2u);
}

TEST_F(FencePoolTest, DestroyFreesUnfinishedWorkOnlyOnceTheDeviceIsIdle) {
  Submit(1, false);
  recorder().ClearCalls();
  pool_->Destroy();
  auto calls = recorder().Calls();
  auto at = [&](std::string_view prefix) {
    return std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  };
  ASSERT_NE(at("FreeCommandBuffer"), calls.end());
  ASSERT_NE(at("WaitIdle"), calls.end());
  EXPECT_LT(at("WaitIdle"), at("FreeCommandBuffer"));
  EXPECT_EQ(pool_->ActiveCount(), 0u);
}

}  // namespace
}  // namespace orvane
