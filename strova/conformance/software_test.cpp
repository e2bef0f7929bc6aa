// The software backend's instantiation of the conformance suite, and the cases only it runs.
#include "strova/conformance/conformance.h"
#include "strova/hal/software/software.h"

namespace strova::conformance {
namespace {

// Cases only the software backend runs: it draws without compiling shaders.
class SoftwareApiTest : public ConformanceTest {
 protected:
  // A pipeline for one RGBA8 target over `layout`, with `vertex` buffer layouts.
  std::shared_ptr<RenderPipeline> Pipeline(const std::shared_ptr<BindGroupLayout>& layout,
                                           std::vector<proxel::VertexBufferLayout> vertex) {
    ShaderModuleDescriptor md{"m", "@vertex fn vs() {} @fragment fn fs() {}", {}};
    auto module = Must(device_->CreateShaderModule(&md));
    PipelineLayoutDescriptor pld{"pl", {layout}};
    RenderPipelineDescriptor d;
    d.Layout = Must(device_->CreatePipelineLayout(&pld));
    d.Vertex = {module, "vs", std::move(vertex)};
    d.Fragment =
        FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, {}, proxel::ColorWriteMask::All}}};
    d.Multisample.Count = 1;
    return Must(device_->CreateRenderPipeline(&d));
  }
  std::shared_ptr<BindGroupLayout> Layout(proxel::BindGroupLayoutEntry e) {
    BindGroupLayoutDescriptor d{"l", {e}};
    return Must(device_->CreateBindGroupLayout(&d));
  }
  // Draws with `record` into a fresh 8x4 target and reads it back.
  std::vector<uint8_t> Render(const std::function<void(RenderPassEncoder&)>& record) {
    auto target = MakeTexture(TextureFormatRGBA8Unorm,
                              TextureUsageRenderAttachment | TextureUsageCopySrc);
    auto view = Must(device_->CreateTextureView(target, nullptr));
    auto out = PaddedReadback();
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    RenderPassDescriptor rp;
    rp.ColorAttachments.push_back(
        {view, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {0, 0, 0, 0}});
    auto pass = Must(enc->BeginRenderPass(&rp));
    record(*pass);
    EXPECT_TRUE(pass->End().has_value());
    CopyOut(*enc, target, out);
    SubmitOne(enc);
    return Read(out, kRow * kHeight);
  }
};

TEST_P(SoftwareApiTest, TriangleCoversTarget) {
  proxel::BindGroupLayoutEntry e;
  e.Visibility = ShaderStageFragment;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  auto layout = Layout(e);
  auto colour = MakeBuffer(16, BufferUsageUniform | BufferUsageCopyDst);
  const float rgba[4] = {0.2f, 0.4f, 0.6f, 1.0f};
  ASSERT_TRUE(device_->Queue()
                  ->WriteBuffer(colour, 0, std::span(reinterpret_cast<const uint8_t*>(rgba), 16))
                  .has_value());
  auto positions = MakeBuffer(24, BufferUsageVertex | BufferUsageCopyDst);
  const float xy[6] = {-1, -1, 3, -1, -1, 3};
  ASSERT_TRUE(device_->Queue()
                  ->WriteBuffer(positions, 0, std::span(reinterpret_cast<const uint8_t*>(xy), 24))
                  .has_value());
  BindGroupEntry be;
  be.Buffer = colour;
  BindGroupDescriptor gd{"g", layout, {be}};
  auto group = Must(device_->CreateBindGroup(&gd));
  auto pipeline = Pipeline(
      layout, {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}});
  const std::vector<uint8_t> got = Render([&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetBindGroup(0, group);
    p.SetVertexBuffer(0, positions, 0);
    p.Draw(3, 1, 0, 0);
  });
  const uint8_t want[4] = {51, 102, 153, 255};
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t i = 0; i < kWidth * 4; ++i) {
      EXPECT_LE(std::abs(got[y * kRow + i] - want[i % 4]), 1) << "row " << y << " byte " << i;
    }
  }
}

TEST_P(SoftwareApiTest, TexturedQuadStretches) {
  // A 2x2 source stretched over the 8x4 target: each source texel covers a 4x2 block.
  TextureDescriptor sd{"s", {2, 2, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                       TextureUsageTextureBinding | TextureUsageCopyDst, {}};
  auto source = Must(device_->CreateTexture(&sd));
  const std::vector<uint8_t> texels = {10, 11, 12, 255, 20, 21, 22, 255,
                                       30, 31, 32, 255, 40, 41, 42, 255};
  ImageCopyTexture dst{source, 0, {}, {}};
  ImageDataLayout dl{0, 8, 2};
  Extent3D size{2, 2, 1};
  ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, texels, &dl, &size).has_value());
  proxel::BindGroupLayoutEntry e;
  e.Visibility = ShaderStageFragment;
  e.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float,
                                           proxel::TextureViewDimension::k2D, false};
  auto layout = Layout(e);
  BindGroupEntry be;
  be.TextureView = Must(device_->CreateTextureView(source, nullptr));
  BindGroupDescriptor gd{"g", layout, {be}};
  auto group = Must(device_->CreateBindGroup(&gd));
  auto pipeline = Pipeline(layout, {});
  const std::vector<uint8_t> got = Render([&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetBindGroup(0, group);
    p.Draw(6, 1, 0, 0);
  });
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t texel = (y / 2) * 2 + x / 4;
      for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(got[y * kRow + x * 4 + c], texels[texel * 4 + c]) << x << "," << y;
      }
    }
  }
}

// A frame cleared on a BGRA surface reads back as R, G, B, A from the framebuffer, as the
// window-system blitter expects.
TEST_P(SoftwareApiTest, SurfaceFrameReachesFramebuffer) {
  auto surface = Must(instance_->CreateSurface(0, 0));
  SurfaceConfiguration config{kWidth, kHeight, TextureFormatBGRA8Unorm,
                              TextureUsageRenderAttachment, PresentModeFifo,
                              proxel::CompositeAlphaMode::Opaque};
  ASSERT_TRUE(surface->Configure(device_, &config).has_value());
  auto frame = Must(surface->GetCurrentTexture());
  ASSERT_NE(frame.Texture, nullptr);
  auto view = Must(frame.Texture->CreateView(nullptr));
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  RenderPassDescriptor rp;
  rp.ColorAttachments.push_back(
      {view, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {1, 0, 0, 1}});
  auto pass = Must(enc->BeginRenderPass(&rp));
  ASSERT_TRUE(pass->End().has_value());
  SubmitOne(enc);
  ASSERT_TRUE(surface->Present(frame.Texture).has_value());
  view->Release();

  auto* sw = dynamic_cast<hal::software::Surface*>(surface->HAL().get());
  ASSERT_NE(sw, nullptr);
  const std::vector<uint8_t> fb = sw->GetFramebuffer();
  ASSERT_EQ(fb.size(), size_t{kWidth} * kHeight * 4);
  for (size_t i = 0; i < fb.size(); i += 4) {
    ASSERT_EQ(std::vector<uint8_t>(fb.begin() + i, fb.begin() + i + 4),
              (std::vector<uint8_t>{255, 0, 0, 255}))
        << "pixel " << i / 4;
  }
  surface->Release();
}

INSTANTIATE_TEST_SUITE_P(Software, SoftwareApiTest,
                         ::testing::Values(BackendCase{"Software", proxel::Backends::None,
                                                       proxel::Backend::Empty,
                                                       proxel::DeviceType::CPU}),
                         CaseName);

INSTANTIATE_TEST_SUITE_P(Software, ConformanceTest,
                         ::testing::Values(BackendCase{"Software", proxel::Backends::None,
                                                       proxel::Backend::Empty,
                                                       proxel::DeviceType::CPU}),
                         CaseName);

}  // namespace
}  // namespace strova::conformance
