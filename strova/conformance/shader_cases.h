// Shader-driven conformance cases: pipelines compiled from WGSL, drawn or dispatched and
// read back, so that every backend that compiles shaders gives the same pixels and bytes.
// A backend joins with INSTANTIATE_TEST_SUITE_P(<Name>, ShaderConformanceTest, ...) in its
// own test file; the cases live in shader_cases_test.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "strova/conformance/conformance.h"
#include "strova/conformance/shaders.h"
#include "strova/hal/hal.h"

namespace strova::conformance {

using Pixels = std::vector<uint8_t>;

inline constexpr uint8_t kRed[4] = {255, 0, 0, 255};
inline constexpr uint8_t kGreen[4] = {0, 255, 0, 255};
inline constexpr uint8_t kBlue[4] = {0, 0, 255, 255};

// Whether pixel (x, y) of the kWidth x kHeight target has its centre in the top-left half
// (the diagonal from the top-right to the bottom-left corner passes no pixel centre).
inline bool InTopLeft(uint32_t x, uint32_t y) {
  const double nx = (x + 0.5) / kWidth * 2 - 1, ny = 1 - (y + 0.5) / kHeight * 2;
  return nx < ny;
}

class ShaderConformanceTest : public ConformanceTest {
 protected:
  std::shared_ptr<ShaderModule> Module(std::string_view wgsl) {
    ShaderModuleDescriptor d{"m", std::string(wgsl), {}};
    return Must(device_->CreateShaderModule(&d));
  }
  std::shared_ptr<Buffer> Vertices(const std::vector<float>& v) {
    auto b = MakeBuffer(v.size() * sizeof(float), BufferUsageVertex | BufferUsageCopyDst);
    EXPECT_TRUE(device_->Queue()
                    ->WriteBuffer(b, 0, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4})
                    .has_value());
    return b;
  }
  std::shared_ptr<BindGroupLayout> GroupLayout(std::vector<proxel::BindGroupLayoutEntry> entries) {
    BindGroupLayoutDescriptor d{"l", std::move(entries)};
    return Must(device_->CreateBindGroupLayout(&d));
  }
  std::shared_ptr<PipelineLayout> Layout(std::vector<std::shared_ptr<BindGroupLayout>> groups) {
    PipelineLayoutDescriptor d{"pl", std::move(groups)};
    return Must(device_->CreatePipelineLayout(&d));
  }
  // A pipeline drawing positions (Float32x2 at location 0) into one RGBA8 target.
  std::shared_ptr<RenderPipeline> Pipeline(std::string_view wgsl, std::string_view fragment,
                                           std::shared_ptr<PipelineLayout> layout = nullptr,
                                           proxel::PrimitiveState primitive = {},
                                           uint32_t samples = 1) {
    auto module = Module(wgsl);
    RenderPipelineDescriptor d;
    d.Layout = std::move(layout);
    d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Primitive = primitive;
    d.Multisample.Count = samples;
    d.Fragment = FragmentState{module, std::string(fragment),
                               {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
    return Must(device_->CreateRenderPipeline(&d));
  }
  std::shared_ptr<Texture> Target(TextureUsage extra = {}, uint32_t samples = 1) {
    TextureDescriptor d{"target", {kWidth, kHeight, 1}, 1, samples, TextureDimension2D, TextureFormatRGBA8Unorm,
                        TextureUsageRenderAttachment | extra, {}};
    return Must(device_->CreateTexture(&d));
  }
  std::shared_ptr<TextureView> View(const std::shared_ptr<Texture>& t) {
    return Must(device_->CreateTextureView(t, nullptr));
  }
  // Begins a pass on `view`, cleared to `clear` or loaded when there is none.
  std::shared_ptr<RenderPassEncoder> Pass(CommandEncoder& enc, const std::shared_ptr<TextureView>& view,
                                          std::optional<proxel::Color> clear,
                                          std::shared_ptr<TextureView> resolve = nullptr) {
    RenderPassDescriptor rp;
    rp.ColorAttachments.push_back({view, std::move(resolve), clear ? proxel::LoadOp::Clear : proxel::LoadOp::Load,
                                   proxel::StoreOp::Store, clear.value_or(proxel::Color{})});
    return Must(enc.BeginRenderPass(&rp));
  }
  // One pass on `target` cleared to `clear`, drawing `count` vertices of `vb`.
  void DrawOnce(const std::shared_ptr<Texture>& target, proxel::Color clear,
                const std::shared_ptr<RenderPipeline>& pipeline, const std::shared_ptr<Buffer>& vb, uint32_t count,
                const std::shared_ptr<BindGroup>& group = nullptr) {
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    auto pass = Pass(*enc, View(target), clear);
    pass->SetPipeline(pipeline);
    if (group) pass->SetBindGroup(0, group);
    pass->SetVertexBuffer(0, vb, 0);
    pass->Draw(count, 1, 0, 0);
    EXPECT_TRUE(pass->End().has_value());
    SubmitOne(enc);
  }
  // The kWidth x kHeight RGBA8 texture's pixels, rows packed, after checking that the
  // copy left the padding of every row alone.
  Pixels ReadTexture(const std::shared_ptr<Texture>& t, uint32_t texel = 4) {
    auto out = PaddedReadback();
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    CopyOut(*enc, t, out);
    SubmitOne(enc);
    const Pixels padded = Read(out, kRow * kHeight);
    Pixels px;
    for (uint32_t y = 0; y < kHeight; ++y) {
      px.insert(px.end(), padded.begin() + y * kRow, padded.begin() + y * kRow + kWidth * texel);
      for (uint32_t i = kWidth * texel; i < kRow; ++i) {
        EXPECT_EQ(padded[y * kRow + i], kPad) << "padding of row " << y;
      }
    }
    return px;
  }
  // An image of kWidth x kHeight RGBA8 pixels, each `inside(x, y) ? a : b`.
  template <class F>
  static Pixels Image(F inside, const uint8_t* a, const uint8_t* b) {
    Pixels px;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint8_t* c = inside(x, y) ? a : b;
        px.insert(px.end(), c, c + 4);
      }
    }
    return px;
  }
  std::shared_ptr<Sampler> MakeSampler(proxel::FilterMode filter) {
    SamplerDescriptor d;
    d.MagFilter = d.MinFilter = filter;
    d.MipmapFilter = proxel::FilterMode::Nearest;
    d.LodMaxClamp = 32;
    return Must(device_->CreateSampler(&d));
  }
  // A fragment-stage group: a filtering sampler at binding 0, a float texture at 1.
  std::shared_ptr<BindGroupLayout> SampleLayout() {
    proxel::BindGroupLayoutEntry s, t;
    s.Binding = 0, s.Visibility = ShaderStageFragment;
    s.Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
    t.Binding = 1, t.Visibility = ShaderStageFragment;
    t.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float, proxel::TextureViewDimension::k2D, false};
    return GroupLayout({s, t});
  }
  // Red, green / blue, white: the 2 x 2 texture the sampling cases stretch over the target.
  inline static const Pixels kQuadTexels = {255, 0, 0, 255, 0, 255, 0, 255,
                                            0, 0, 255, 255, 255, 255, 255, 255};
  // RGBA8 texels, rows packed, uploaded into a sampled width x height texture; null (with a
  // test failure) when it fails.
  std::shared_ptr<Texture> SampledTexture(uint32_t width, uint32_t height, const Pixels& texels) {
    TextureDescriptor d{"src", {width, height, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                        TextureUsageTextureBinding | TextureUsageCopyDst, {}};
    auto source = Must(device_->CreateTexture(&d));
    ImageCopyTexture dst{source, 0, {}, {}};
    ImageDataLayout layout{0, width * 4, height};
    Extent3D size{width, height, 1};
    const bool written = device_->Queue()->WriteTexture(&dst, texels, &layout, &size).has_value();
    EXPECT_TRUE(written);
    return written ? source : nullptr;
  }
  // kQuadTexels uploaded into a sampled texture.
  std::shared_ptr<Texture> QuadTexture() { return SampledTexture(2, 2, kQuadTexels); }
  // Three vertices of `vertices` drawn by `pipeline` into a 4x multisampled target cleared
  // to `clear`, resolved into the returned single-sample texture.
  std::shared_ptr<Texture> DrawResolved(const std::shared_ptr<RenderPipeline>& pipeline, const std::vector<float>& vertices,
                                        proxel::Color clear) {
    auto msaa = Target({}, 4);
    auto resolved = Target(TextureUsageCopySrc);
    auto vb = Vertices(vertices);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    auto pass = Pass(*enc, View(msaa), clear, View(resolved));
    pass->SetPipeline(pipeline);
    pass->SetVertexBuffer(0, vb, 0);
    pass->Draw(3, 1, 0, 0);
    EXPECT_TRUE(pass->End().has_value());
    SubmitOne(enc);
    return resolved;
  }
  // Draws `source` over the whole target with `filter` and reads the target back.
  Pixels SampleOnto(const std::shared_ptr<Texture>& source, proxel::FilterMode filter) {
    auto bgl = SampleLayout();
    BindGroupEntry se, te;
    se.Binding = 0, se.Sampler = MakeSampler(filter);
    te.Binding = 1, te.TextureView = View(source);
    BindGroupDescriptor gd{"g", bgl, {se, te}};
    auto group = Must(device_->CreateBindGroup(&gd));
    auto pipeline = Pipeline(kSampleShader, "fs", Layout({bgl}));
    auto target = Target(TextureUsageCopySrc);
    DrawOnce(target, proxel::Color{0, 0, 0, 0}, pipeline, Vertices(kFullScreen), 3, group);
    return ReadTexture(target);
  }
  // Runs `main` of the compute shader `wgsl` once, over two storage buffers of group 0:
  // binding 0 read-write and zeroed first (outWords u32), binding 1 read-only holding
  // `input`. Gives binding 0's words, or the error that refused the module or pipeline.
  base::Result<std::vector<uint32_t>> RunCompute(const std::string& name, const std::string& wgsl,
                                                 const std::vector<uint32_t>& input, uint32_t outWords) {
    proxel::BindGroupLayoutEntry out, in;
    out.Binding = 0, out.Visibility = ShaderStageCompute;
    out.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
    in = out;
    in.Binding = 1;
    in.Buffer->Type = proxel::BufferBindingType::ReadOnlyStorage;
    auto bgl = GroupLayout({out, in});
    ShaderModuleDescriptor md{name, wgsl, {}};
    auto module = device_->CreateShaderModule(&md);
    if (!module) return std::unexpected(module.error());
    ComputePipelineDescriptor cd{name, Layout({bgl}), *module, "main"};
    auto pipeline = device_->CreateComputePipeline(&cd);
    if (!pipeline) return std::unexpected(pipeline.error());

    const uint64_t outBytes = uint64_t{outWords} * 4, inBytes = input.size() * 4;
    auto outBuf = MakeBuffer(outBytes, BufferUsageStorage | BufferUsageCopySrc | BufferUsageCopyDst);
    auto inBuf = MakeBuffer(inBytes, BufferUsageStorage | BufferUsageCopyDst);
    EXPECT_TRUE(device_->Queue()->WriteBuffer(outBuf, 0, std::vector<uint8_t>(outBytes, 0)).has_value());
    std::vector<uint8_t> inputBytes(inBytes);
    std::memcpy(inputBytes.data(), input.data(), inBytes);
    EXPECT_TRUE(device_->Queue()->WriteBuffer(inBuf, 0, inputBytes).has_value());
    BindGroupEntry b0, b1;
    b0.Binding = 0, b0.Buffer = outBuf, b0.Offset = 0, b0.Size = outBytes;
    b1.Binding = 1, b1.Buffer = inBuf, b1.Offset = 0, b1.Size = inBytes;
    BindGroupDescriptor gd{"g", bgl, {b0, b1}};
    auto group = Must(device_->CreateBindGroup(&gd));

    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    auto pass = Must(enc->BeginComputePass(nullptr));
    pass->SetPipeline(*pipeline);
    pass->SetBindGroup(0, group);
    pass->Dispatch(1, 1, 1);
    EXPECT_TRUE(pass->End().has_value());
    SubmitOne(enc);
    return ReadWords(outBuf, outWords);
  }
  // The first `words` u32 of a buffer made with BufferUsageCopySrc.
  std::vector<uint32_t> ReadWords(const std::shared_ptr<Buffer>& b, uint32_t words) {
    const uint64_t size = uint64_t{words} * 4;
    auto readback = MakeBuffer(size, BufferUsageMapRead | BufferUsageCopyDst);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    enc->CopyBufferToBuffer(b, 0, readback, 0, size);
    SubmitOne(enc);
    const std::vector<uint8_t> bytes = Read(readback, size);
    std::vector<uint32_t> out(words);
    std::memcpy(out.data(), bytes.data(), std::min<size_t>(bytes.size(), size));
    return out;
  }
  // Opens the device again. Without nativeDemote it compiles WGSL's discard to the
  // portable form that a driver lacking demote-to-helper invocations gets.
  void ReopenDevice(bool nativeDemote) {
    hal::SetNativeDemoteForTesting(nativeDemote);
    device_->Release();
    device_ = Must(adapter_->RequestDevice(nullptr));
    hal::SetNativeDemoteForTesting(true);
  }
};

}  // namespace strova::conformance
