// Object lifetimes on the software backend: what a view or bind group uses keeps
// working after the caller let go of its handle.
#include <functional>

#include <gtest/gtest.h>

#include "strova/strova.h"

namespace strova {
namespace {

constexpr uint32_t kSize = 4;
constexpr uint32_t kRow = 256;  // bytes per row of read-back copies

template <class T>
T Must(base::Result<T> r) {
  if (!r) ADD_FAILURE() << r.error().Message();
  return r ? std::move(*r) : T{};
}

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
  std::shared_ptr<BindGroupLayout> Layout(proxel::BindGroupLayoutEntry e) {
    e.Visibility = ShaderStageFragment;
    BindGroupLayoutDescriptor d{"l", {e}};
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
  // A group of `layout` binding `entry`, whose buffer or view is released once bound.
  std::shared_ptr<BindGroup> GroupThenRelease(const std::shared_ptr<BindGroupLayout>& layout,
                                              BindGroupEntry entry) {
    BindGroupDescriptor d{"g", layout, {entry}};
    auto group = Must(device_->CreateBindGroup(&d));
    if (entry.Buffer) entry.Buffer->Release();
    if (entry.TextureView) entry.TextureView->Release();
    return group;
  }
  // A pipeline for one RGBA8 target with `vertex` buffer layouts; without a layout, it
  // takes any group.
  std::shared_ptr<RenderPipeline> Pipeline(std::vector<proxel::VertexBufferLayout> vertex) {
    // Positions at location 0 when there is a vertex buffer, else none.
    const std::string input = vertex.empty() ? "" : "@location(0) p: vec2<f32>";
    const std::string position = vertex.empty() ? "vec2<f32>(0.0)" : "p";
    ShaderModuleDescriptor md{
        "m",
        "@vertex fn vs(" + input + ") -> @builtin(position) vec4<f32> { return vec4<f32>(" +
            position + ", 0.0, 1.0); }\n"
            "@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }",
        {}};
    auto module = Must(device_->CreateShaderModule(&md));
    RenderPipelineDescriptor d;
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

  proxel::BindGroupLayoutEntry e;
  e.Texture = proxel::TextureBindingLayout{};
  auto layout = Layout(e);
  BindGroupEntry be;
  be.TextureView = std::move(view);
  auto group = GroupThenRelease(layout, std::move(be));
  auto pipeline = Pipeline({});
  const std::vector<uint8_t> got = FirstTexel([&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetBindGroup(0, group);
    p.Draw(6, 1, 0, 0);
  });
  EXPECT_EQ(got, (std::vector<uint8_t>{51, 102, 153, 255}));
}

// A bind group draws with the colour of a buffer whose handle was dropped.
TEST_F(SoftwareLifetimeTest, BindGroupOutlivesItsBufferHandle) {
  proxel::BindGroupLayoutEntry e;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  auto layout = Layout(e);
  BindGroupEntry be;
  be.Buffer = Floats({0.8f, 0.6f, 0.4f, 1.0f}, BufferUsageUniform);
  auto group = GroupThenRelease(layout, std::move(be));
  auto positions = Floats({-1, -1, 3, -1, -1, 3}, BufferUsageVertex);
  auto pipeline =
      Pipeline({{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}});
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
