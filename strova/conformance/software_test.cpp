// The software backend's instantiation of the conformance suite, and the cases only it runs.
#include "strova/conformance/draw_cases.h"
#include "strova/hal/software/software.h"

namespace strova::conformance {
namespace {

// Cases only the software backend runs: it draws without compiling shaders.
class SoftwareApiTest : public ConformanceTest {
 protected:
  // A pipeline for one RGBA8 target over `layout`, with `vertex` buffer layouts.
  std::shared_ptr<RenderPipeline> Pipeline(const std::shared_ptr<BindGroupLayout>& layout,
                                           std::vector<proxel::VertexBufferLayout> vertex) {
    // With a vertex buffer: positions at location 0 and the colour from the uniform at
    // binding 0. Without: a triangle over the target showing the texture at binding 0,
    // each texel over a 4 x 2 block.
    const std::string_view wgsl = !vertex.empty() ? R"(
struct C { c: vec4<f32> };
@group(0) @binding(0) var<uniform> u: C;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return u.c; }
)" : R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  return vec4<f32>(f32((i << 1u) & 2u) * 2.0 - 1.0, 1.0 - f32(i & 2u) * 2.0, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
  return textureLoad(t, vec2<i32>(p.xy / vec2<f32>(4.0, 2.0)), 0);
}
)";
    // The caller's `vertex` list is still intact here: it picked the WGSL above and is moved into
    // the descriptor only further down. Testing `vertex.empty()` after that move would no longer
    // tell the two shaders apart.
    ShaderModuleDescriptor md{"m", std::string(wgsl), {}};
    auto module = Must(device_->CreateShaderModule(&md));
    PipelineLayoutDescriptor pld{"pl", {layout}};
    RenderPipelineDescriptor d;
    d.Layout = Must(device_->CreatePipelineLayout(&pld));
    d.Vertex = {module, "vs", std::move(vertex)};
    // The target format has to equal that of the texture `Render` creates, since WebGPU requires a
    // pipeline's colour formats to match those of the pass it is used in.
    d.Fragment =
        FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, {}, proxel::ColorWriteMask::All}}};
    d.Multisample.Count = 1;
    return Must(device_->CreateRenderPipeline(&d));
  }
  // Wraps a single entry, so it suits shaders with one binding in the group. A group with more
  // bindings, such as the sampler and texture of the quad test, builds its descriptor itself.
  std::shared_ptr<BindGroupLayout> Layout(proxel::BindGroupLayoutEntry e) {
    BindGroupLayoutDescriptor d{"l", {e}};
    return Must(device_->CreateBindGroupLayout(&d));
  }
  // Draws with `record` into a fresh 8x4 target and reads it back.
  std::vector<uint8_t> Render(const std::function<void(RenderPassEncoder&)>& record) {
    // The two usages serve the two halves of this method: the pass draws into the texture, then
    // `CopyOut` reads from it.
    auto target = MakeTexture(TextureFormatRGBA8Unorm,
                              TextureUsageRenderAttachment | TextureUsageCopySrc);
    auto view = Must(device_->CreateTextureView(target, nullptr));
    auto out = PaddedReadback();
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    RenderPassDescriptor rp;
    // Clearing to zero alpha makes gaps visible: the draws in this suite that come through here
    // expect alpha 255, so a pixel no triangle reached fails on its fourth byte.
    rp.ColorAttachments.push_back(
        {view, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {0, 0, 0, 0}});
    auto pass = Must(enc->BeginRenderPass(&rp));
    // `record` runs at once, inside the open pass, so callers may capture their locals by
    // reference. It must not end the pass, because the next line does.
    record(*pass);
    // An EXPECT, because googletest's ASSERT macros return without a value and this method returns
    // a vector. The pass has to end before the copy is encoded: WebGPU locks the encoder while a
    // pass is open.
    EXPECT_TRUE(pass->End().has_value());
    CopyOut(*enc, target, out);
    SubmitOne(enc);
    // The rows come back `kRow` bytes apart, padding included. Callers find a channel at `y * kRow
    // + x * 4 + c` and must not treat the result as packed pixels.
    return Read(out, kRow * kHeight);
  }
};

TEST_P(SoftwareApiTest, TriangleCoversTarget) {
  proxel::BindGroupLayoutEntry e;
  e.Visibility = ShaderStageFragment;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  auto layout = Layout(e);
  // Sixteen bytes hold the shader's one `vec4<f32>`. `CopyDst` is there because `WriteBuffer`
  // fills the buffer.
  auto colour = MakeBuffer(16, BufferUsageUniform | BufferUsageCopyDst);
  const float rgba[4] = {0.2f, 0.4f, 0.6f, 1.0f};
  ASSERT_TRUE(device_->Queue()
                  ->WriteBuffer(colour, 0, std::span(reinterpret_cast<const uint8_t*>(rgba), 16))
                  .has_value());
  auto positions = MakeBuffer(24, BufferUsageVertex | BufferUsageCopyDst);
  // One oversized triangle, (-1, -1), (3, -1), (-1, 3). Its long edge is x + y = 2, which touches
  // the clip square only at the corner (1, 1), so the whole target is covered without an inner
  // edge. Three vertices of two floats make the 24 bytes above and the stride of 8 below.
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
  // The uniform's channels times 255: 0.2 gives 51, 0.4 gives 102, 0.6 gives 153 and 1.0 gives
  // 255.
  const uint8_t want[4] = {51, 102, 153, 255};
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t i = 0; i < kWidth * 4; ++i) {
      // The bytes are promoted to int before the subtraction, so a result below the wanted value
      // gives a small negative number and not a wrapped one. One step of slack allows for rounding
      // of the float colour. The inner loop ends at `kWidth * 4` and so leaves the row padding
      // unread.
      EXPECT_LE(std::abs(got[y * kRow + i] - want[i % 4]), 1) << "row " << y << " byte " << i;
    }
  }
}

// The framework's textured quad over the whole target: a 2x2 source stretched over the
// 8x4 target, each source texel covering a 4x2 block.
TEST_P(SoftwareApiTest, TexturedQuadStretches) {
  TextureDescriptor sd{"s", {2, 2, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                       TextureUsageTextureBinding | TextureUsageCopyDst, {}};
  auto source = Must(device_->CreateTexture(&sd));
  // Each texel has its own red value, and green and blue are one and two above it, so a misplaced
  // texel and a swapped channel both show up in the comparison.
  const std::vector<uint8_t> texels = {10, 11, 12, 255, 20, 21, 22, 255,
                                       30, 31, 32, 255, 40, 41, 42, 255};
  ImageCopyTexture dst{source, 0, {}, {}};
  // Offset 0, then 8 bytes a row (two texels of 4 bytes) and 2 rows. Queue writes take tightly
  // packed rows, unlike the padded ones of the readback.
  ImageDataLayout dl{0, 8, 2};
  Extent3D size{2, 2, 1};
  ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, texels, &dl, &size).has_value());
  // Two groups are built from these: the uniform alone in group 0, the sampler and the texture at
  // bindings 0 and 1 of group 1. The order in the pipeline layout sets the group numbers, and the
  // `SetBindGroup` calls below must use the same ones.
  proxel::BindGroupLayoutEntry ue, se, te;
  ue.Visibility = ShaderStageVertex | ShaderStageFragment;
  ue.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 32};
  se.Binding = 0, se.Visibility = ShaderStageFragment;
  se.Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
  te.Binding = 1, te.Visibility = ShaderStageFragment;
  te.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float,
                                            proxel::TextureViewDimension::k2D, false};
  BindGroupLayoutDescriptor uld{"u", {ue}}, tld{"t", {se, te}};
  auto uniform_layout = Must(device_->CreateBindGroupLayout(&uld));
  auto texture_layout = Must(device_->CreateBindGroupLayout(&tld));
  // The WGSL comes from the backend itself, so the test draws the form as the backend defines it
  // and has no second copy to keep in step.
  ShaderModuleDescriptor md{"m", std::string(hal::software::FormWGSL(hal::software::Form::TexturedQuad)), {}};
  auto module = Must(device_->CreateShaderModule(&md));
  PipelineLayoutDescriptor pld{"pl", {uniform_layout, texture_layout}};
  RenderPipelineDescriptor d;
  d.Layout = Must(device_->CreatePipelineLayout(&pld));
  // No vertex buffers: the draw below passes only a count of 6, two triangles, and the rectangle
  // is described by the uniform.
  d.Vertex = {module, "vs", {}};
  d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, {}, proxel::ColorWriteMask::All}}};
  auto pipeline = Must(device_->CreateRenderPipeline(&d));
  // x, y, width, height, surface width and height, opacity, premultiplied.
  const float u[8] = {0, 0, kWidth, kHeight, kWidth, kHeight, 1, 1};
  // Eight floats of 4 bytes, which is also the size of 32 given in the uniform's layout entry.
  auto uniforms = MakeBuffer(32, BufferUsageUniform | BufferUsageCopyDst);
  ASSERT_TRUE(device_->Queue()
                  ->WriteBuffer(uniforms, 0, std::span(reinterpret_cast<const uint8_t*>(u), 32))
                  .has_value());
  BindGroupEntry be;
  be.Buffer = uniforms;
  BindGroupDescriptor ugd{"u", uniform_layout, {be}};
  auto uniform_group = Must(device_->CreateBindGroup(&ugd));
  // The filters keep their defaults, and the exact comparison below relies on texels not being
  // blended. At x = 3 linear filtering would mix the first two texels, at 3.5 / 8 * 2 - 0.5 =
  // 0.375 between them, where the test wants the first alone.
  SamplerDescriptor samd;
  samd.LodMaxClamp = 32;
  BindGroupEntry sbe, tbe;
  sbe.Binding = 0, sbe.Sampler = Must(device_->CreateSampler(&samd));
  tbe.Binding = 1, tbe.TextureView = Must(device_->CreateTextureView(source, nullptr));
  BindGroupDescriptor tgd{"t", texture_layout, {sbe, tbe}};
  auto texture_group = Must(device_->CreateBindGroup(&tgd));
  const std::vector<uint8_t> got = Render([&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetBindGroup(0, uniform_group);
    p.SetBindGroup(1, texture_group);
    p.Draw(6, 1, 0, 0);
  });
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      // Integer division maps a pixel to its block. For x = 5, y = 3 this is (3 / 2) * 2 + 5 / 4 =
      // 3, the last texel, whose bytes start at 12: 40, 41, 42, 255.
      const uint32_t texel = (y / 2) * 2 + x / 4;
      for (uint32_t c = 0; c < 4; ++c) {
        // Equality holds without slack because opacity is 1 and every source alpha is 255, so
        // blending and premultiplying have nothing to change.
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
  // Red tells the two channel orders apart: stored as B, G, R, A it is 0, 0, 255, 255, so a
  // framebuffer handed over without the swap fails below.
  rp.ColorAttachments.push_back(
      {view, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {1, 0, 0, 1}});
  auto pass = Must(enc->BeginRenderPass(&rp));
  ASSERT_TRUE(pass->End().has_value());
  SubmitOne(enc);
  // The frame is presented only after its commands are submitted, and the framebuffer is read
  // after that.
  ASSERT_TRUE(surface->Present(frame.Texture).has_value());
  view->Release();

  // A borrowed pointer into the surface, valid only while that lives, hence the release at the
  // very end. The cast gives null if another backend made the surface.
  auto* sw = dynamic_cast<hal::software::Surface*>(surface->HAL().get());
  ASSERT_NE(sw, nullptr);
  const std::vector<uint8_t> fb = sw->GetFramebuffer();
  // The framebuffer is packed, 8 * 4 pixels of 4 bytes with no row padding, so the loop can step
  // through it by fours.
  ASSERT_EQ(fb.size(), size_t{kWidth} * kHeight * 4);
  for (size_t i = 0; i < fb.size(); i += 4) {
    ASSERT_EQ(std::vector<uint8_t>(fb.begin() + i, fb.begin() + i + 4),
              (std::vector<uint8_t>{255, 0, 0, 255}))
        << "pixel " << i / 4;
  }
  surface->Release();
}

// What the backend cannot draw is refused where it is made, naming what it lacks.
TEST_P(SoftwareApiTest, RefusesWhatItCannotDraw) {
  proxel::BindGroupLayoutEntry ue;
  ue.Visibility = ShaderStageVertex | ShaderStageFragment;
  ue.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  auto uniform = Layout(ue);
  // `fromUniform` is valid WGSL that takes its positions from the uniform, so the module is
  // created without error and the refusal is left to the pipeline that names this entry point.
  ShaderModuleDescriptor md{"m", R"(
struct C { c: vec4<f32> };
@group(0) @binding(0) var<uniform> u: C;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
@vertex fn fromUniform(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> { return u.c * f32(i); }
@fragment fn fs() -> @location(0) vec4<f32> { return u.c; }
)", {}};
  auto module = Must(device_->CreateShaderModule(&md));
  PipelineLayoutDescriptor pld{"pl", {uniform}};
  auto layout = Must(device_->CreatePipelineLayout(&pld));
  // Returns a fresh, drawable descriptor on each call, so every case differs from it by its own
  // change alone. That the base itself is accepted is shown further down, where `Must` creates a
  // pipeline from it.
  auto base = [&] {
    RenderPipelineDescriptor d;
    d.Layout = layout;
    d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, {}, proxel::ColorWriteMask::All}}};
    return d;
  };
  struct Case {
    std::string_view name;
    std::function<void(RenderPipelineDescriptor&)> change;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"depth test",
       [](RenderPipelineDescriptor& d) {
         // The optional state has to be filled before its format can be set through it.
         d.DepthStencil = DepthStencilState{};
         d.DepthStencil->Format = TextureFormatDepth32Float;
       },
       "depth and stencil tests are not supported"},
      {"multisampling", [](RenderPipelineDescriptor& d) { d.Multisample.Count = 4; },
       "4 samples: multisampling is not supported"},
      {"lines", [](RenderPipelineDescriptor& d) { d.Primitive.Topology = proxel::PrimitiveTopology::LineList; },
       "only triangle lists are drawn"},
      {"per-instance buffer",
       [](RenderPipelineDescriptor& d) { d.Vertex.Buffers[0].StepMode = proxel::VertexStepMode::Instance; },
       "per-instance vertex buffers are not supported"},
      {"positions from a uniform",
       [](RenderPipelineDescriptor& d) {
         // The buffers go together with the entry point, since `fromUniform` has no location
         // inputs. That leaves the form of the shaders as the reason for the refusal.
         d.Vertex.EntryPoint = "fromUniform";
         d.Vertex.Buffers.clear();
       },
       "the shaders compute none of the forms this backend draws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderPipelineDescriptor d = base();
    c.change(d);
    auto p = device_->CreateRenderPipeline(&d);
    // An ASSERT, because `error()` may be read only when there is no value.
    ASSERT_FALSE(p.has_value());
    EXPECT_THAT(p.error().Message(), ::testing::HasSubstr(c.want));
  }
  // The 4 is the sample count, after one mip level. Textures are refused on their own, before any
  // pipeline is involved.
  TextureDescriptor td{"msaa", {kWidth, kHeight, 1}, 1, 4, TextureDimension2D, TextureFormatRGBA8Unorm,
                       TextureUsageRenderAttachment, {}};
  auto t = device_->CreateTexture(&td);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().Message(), ::testing::HasSubstr("multisampling is not supported"));

  // More than one instance is refused by the draw, and Finish says why.
  RenderPipelineDescriptor d = base();
  auto pipeline = Must(device_->CreateRenderPipeline(&d));
  auto target = MakeTexture(TextureFormatRGBA8Unorm, TextureUsageRenderAttachment);
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  RenderPassDescriptor rp;
  rp.ColorAttachments.push_back(
      {Must(device_->CreateTextureView(target, nullptr)), nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store,
       {0, 0, 0, 0}});
  auto pass = Must(enc->BeginRenderPass(&rp));
  pass->SetPipeline(pipeline);
  // Everything the draw needs is bound at sufficient size, 24 bytes for three vertices and 16 for
  // the colour, so that only the instance count can be at fault.
  pass->SetVertexBuffer(0, MakeBuffer(24, BufferUsageVertex), 0);
  BindGroupEntry be;
  be.Buffer = MakeBuffer(16, BufferUsageUniform);
  BindGroupDescriptor gd{"g", uniform, {be}};
  pass->SetBindGroup(0, Must(device_->CreateBindGroup(&gd)));
  // Three vertices, two instances. The draw itself reports nothing and `End` still succeeds; the
  // error is kept until `Finish`, which then yields no command buffer.
  pass->Draw(3, 2, 0, 0);
  ASSERT_TRUE(pass->End().has_value());
  auto cb = enc->Finish();
  ASSERT_FALSE(cb.has_value());
  EXPECT_THAT(cb.error().Message(), ::testing::HasSubstr("more than one instance is not supported"));
}

// Parameterized tests run only for the values their own fixture is instantiated with, so the same
// backend case is given once for each of the three fixtures. A change to it belongs in all three.
INSTANTIATE_TEST_SUITE_P(Software, SoftwareApiTest,
                         ::testing::Values(BackendCase{"Software", proxel::Backends::None,
                                                       proxel::Backend::Empty,
                                                       proxel::DeviceType::CPU}),
                         CaseName);

// Runs the shared tests of the base fixture on this backend; instantiating the derived
// `SoftwareApiTest` does not bring them along.
INSTANTIATE_TEST_SUITE_P(Software, ConformanceTest,
                         ::testing::Values(BackendCase{"Software", proxel::Backends::None,
                                                       proxel::Backend::Empty,
                                                       proxel::DeviceType::CPU}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Software, DrawConformanceTest,
                         ::testing::Values(BackendCase{"Software", proxel::Backends::None,
                                                       proxel::Backend::Empty,
                                                       proxel::DeviceType::CPU}),
                         CaseName);

}  // namespace
}  // namespace strova::conformance
