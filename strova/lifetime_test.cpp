// Object lifetimes on the software backend: what a view or bind group uses keeps
// working after the caller let go of its handle.
#include <functional>

#include <gtest/gtest.h>

#include "base/testing/must.h"
#include "strova/hal/software/forms.h"
#include "strova/strova.h"

namespace strova {
namespace {

constexpr uint32_t kSize = 4;
constexpr uint32_t kRow = 256;  // bytes per row of read-back copies

using base::testing::Must;

class SoftwareLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstanceDescriptor d{proxel::Backends::None};
    instance_ = Must(CreateInstance(&d));
    auto adapter = Must(instance_->RequestAdapter(nullptr));
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(adapter->Info().Name, "Software Renderer");
    device_ = Must(adapter->RequestDevice(nullptr));
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    if (device_) device_->Release();
    if (instance_) instance_->Release();
  }

  std::shared_ptr<Texture> MakeTexture(TextureUsage usage) {
    TextureDescriptor d{"t", {kSize, kSize, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                        usage, {}};
    return Must(device_->CreateTexture(&d));
  }
  std::shared_ptr<Buffer> MakeBuffer(uint64_t size, BufferUsage usage) {
    BufferDescriptor d{"b", size, usage};
    return Must(device_->CreateBuffer(&d));
  }
  std::shared_ptr<BindGroupLayout> Layout(std::vector<proxel::BindGroupLayoutEntry> entries) {
    for (auto& e : entries) e.Visibility = ShaderStageFragment;
    BindGroupLayoutDescriptor d{"l", std::move(entries)};
    return Must(device_->CreateBindGroupLayout(&d));
  }
  // A buffer of `usage` holding `values`.
  std::shared_ptr<Buffer> Floats(std::vector<float> values, BufferUsage usage) {
    auto b = MakeBuffer(values.size() * sizeof(float), usage | BufferUsageCopyDst);
    const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
    EXPECT_TRUE(device_->Queue()
                    ->WriteBuffer(b, 0, std::span(bytes, values.size() * sizeof(float)))
                    .has_value());
    return b;
  }
  // A group of `layout` binding `entries`, whose buffers and views are released once bound.
  std::shared_ptr<BindGroup> GroupThenRelease(const std::shared_ptr<BindGroupLayout>& layout,
                                              std::vector<BindGroupEntry> entries) {
    BindGroupDescriptor d{"g", layout, entries};
    auto group = Must(device_->CreateBindGroup(&d));
    for (auto& entry : entries) {
      if (entry.Buffer) entry.Buffer->Release();
      if (entry.TextureView) entry.TextureView->Release();
    }
    return group;
  }
  // A pipeline for one RGBA8 target over `layout`: with `vertex` buffer layouts, positions
  // from them filled with the colour of the uniform at group 0 binding 0; without, a
  // triangle over the target sampling the texture at group 0 binding 1.
  std::shared_ptr<RenderPipeline> Pipeline(const std::shared_ptr<BindGroupLayout>& layout,
                                           std::vector<proxel::VertexBufferLayout> vertex) {
    // The software backend draws only its own forms.
    const std::string wgsl(hal::software::FormWGSL(!vertex.empty() ? hal::software::Form::UniformColour
                                                                   : hal::software::Form::Stretch));
    ShaderModuleDescriptor md{"m", wgsl, {}};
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
  // Records a pass over `view` cleared to `clear`, then `record`, and submits.
  void Pass(const std::shared_ptr<TextureView>& view, proxel::Color clear,
            const std::function<void(RenderPassEncoder&)>& record,
            const std::function<void(CommandEncoder&)>& after = nullptr) {
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    RenderPassDescriptor rp;
    rp.ColorAttachments.push_back({view, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store,
                                   clear});
    auto pass = Must(enc->BeginRenderPass(&rp));
    record(*pass);
    ASSERT_TRUE(pass->End().has_value());
    if (after) after(*enc);
    auto cb = enc->Finish();
    ASSERT_TRUE(cb.has_value()) << cb.error().Message();
    ASSERT_TRUE(device_->Queue()->Submit({*cb}).has_value());
  }
  // Draws with `record` into a fresh target and reads its first texel back.
  std::vector<uint8_t> FirstTexel(const std::function<void(RenderPassEncoder&)>& record) {
    auto target = MakeTexture(TextureUsageRenderAttachment | TextureUsageCopySrc);
    auto out = MakeBuffer(kRow * kSize, BufferUsageMapRead | BufferUsageCopyDst);
    Pass(Must(device_->CreateTextureView(target, nullptr)), {0, 0, 0, 0}, record,
         [&](CommandEncoder& enc) {
           BufferTextureCopy r{{0, kRow, kSize}, {target, 0, {}, {}}, {kSize, kSize, 1}};
           enc.CopyTextureToBuffer(target, out, std::span(&r, 1));
         });
    std::vector<uint8_t> texel(4);
    EXPECT_TRUE(device_->Queue()->ReadBuffer(out, 0, texel).has_value());
    return texel;
  }

  std::shared_ptr<Instance> instance_;
  std::shared_ptr<Device> device_;
};

// A view renders after its texture's handle is gone, and a bind group samples it after
// the view's handle is gone too.
TEST_F(SoftwareLifetimeTest, ViewOutlivesItsTextureHandle) {
  auto tex = MakeTexture(TextureUsageRenderAttachment | TextureUsageTextureBinding);
  auto view = Must(device_->CreateTextureView(tex, nullptr));
  tex->Release();
  tex.reset();
  Pass(view, {0.2, 0.4, 0.6, 1.0}, [](RenderPassEncoder&) {});

  proxel::BindGroupLayoutEntry se, te;
  se.Binding = 0;
  se.Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
  te.Binding = 1;
  te.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float,
                                            proxel::TextureViewDimension::k2D, false};
  auto layout = Layout({se, te});
  SamplerDescriptor sd;
  sd.LodMaxClamp = 32;
  BindGroupEntry sampler, texture;
  sampler.Binding = 0;
  sampler.Sampler = Must(device_->CreateSampler(&sd));
  texture.Binding = 1;
  texture.TextureView = std::move(view);
  auto group = GroupThenRelease(layout, {sampler, texture});
  auto pipeline = Pipeline(layout, {});
  const std::vector<uint8_t> got = FirstTexel([&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetBindGroup(0, group);
    p.Draw(3, 1, 0, 0);
  });
  EXPECT_EQ(got, (std::vector<uint8_t>{51, 102, 153, 255}));
}

// A bind group draws with the colour of a buffer whose handle was dropped.
TEST_F(SoftwareLifetimeTest, BindGroupOutlivesItsBufferHandle) {
  proxel::BindGroupLayoutEntry e;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  auto layout = Layout({e});
  BindGroupEntry be;
  be.Buffer = Floats({0.8f, 0.6f, 0.4f, 1.0f}, BufferUsageUniform);
  auto group = GroupThenRelease(layout, {be});
  be.Buffer.reset();
  auto positions = Floats({-1, -1, 3, -1, -1, 3}, BufferUsageVertex);
  auto pipeline = Pipeline(
      layout, {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}});
  const std::vector<uint8_t> got = FirstTexel([&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetBindGroup(0, group);
    p.SetVertexBuffer(0, positions, 0);
    p.Draw(3, 1, 0, 0);
  });
  EXPECT_EQ(got, (std::vector<uint8_t>{204, 153, 102, 255}));
}

}  // namespace
}  // namespace strova
