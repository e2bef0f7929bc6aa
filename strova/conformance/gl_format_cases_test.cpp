// Formats, aspects and pipeline and pass state that the OpenGL backend once accepted and
// then got wrong without an error, as one table run through strova.h on OpenGL (llvmpipe),
// Vulkan (lavapipe, validation on) and software: each case either gives the bytes worked
// out by hand on every backend, or is refused on every backend at the call it names; the
// software backend refuses by name what it does not reproduce.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "strova/conformance/draw_cases.h"

namespace strova::conformance {
namespace {

using Rgba = std::array<uint8_t, 4>;

// What a case gives: the bytes read back, or the call that refused it and why.
struct Refusal {
  // The name a case gave to STEP, compared exactly with the call the table expects.
  std::string call;
  // Matched only for the software backend's own refusals, and there as a substring; elsewhere it
  // just explains a failure.
  std::string message;
};
using Outcome = std::variant<Pixels, Refusal>;

// Helpers whose calls a backend may refuse return a Result or Status, which a case turns into a
// Refusal through STEP. Inputs that no case expects to be refused are built with Must or the
// inherited helpers instead.
class GLFormatCasesTest : public DrawConformanceTest {
 protected:
  // The uniform-colour shader's pipeline into `targets` targets of `format`, with
  // `samples` samples and sample mask `mask` (0: all).
  base::Result<std::shared_ptr<RenderPipeline>> UniformPipeline(TextureFormat format, uint32_t samples = 1,
                                                                uint64_t mask = 0,
                                                                proxel::PrimitiveState primitive = {},
                                                                std::string_view wgsl = kUniformColourShader,
                                                                size_t targets = 1) {
    auto module = Module(wgsl);
    RenderPipelineDescriptor d;
    d.Layout = Layout({uniformLayout_});
    // One buffer with a stride of 8 bytes, holding a Float32x2 position at offset 0 for shader
    // location 0. The shader passed as `wgsl` has to read its vertices that way and take its
    // colour from uniformLayout_.
    d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Primitive = primitive;
    d.Multisample.Count = samples;
    d.Multisample.Mask = mask;
    d.Fragment = FragmentState{module, "fs", {}};
    // Every target gets the same format and no blending, so what the shader writes replaces what
    // was there. The count has to suit the shader's outputs: kTwoTargetShader goes with 2.
    for (size_t i = 0; i < targets; ++i) {
      d.Fragment->Targets.push_back({format, std::nullopt, proxel::ColorWriteMask::All});
    }
    return device_->CreateRenderPipeline(&d);
  }
  base::Result<std::shared_ptr<Texture>> MakeTarget(TextureFormat format, uint32_t samples = 1,
                                                    TextureUsage usage = TextureUsageRenderAttachment |
                                                                         TextureUsageCopySrc) {
    TextureDescriptor d{"t", {kWidth, kHeight, 1}, 1, samples, TextureDimension2D, format, usage, {}};
    return device_->CreateTexture(&d);
  }
  // A full-screen draw of `colour` through `pipeline` into `view` (resolved into
  // `resolve` when given) over a clear to `clear`, submitted.
  base::Status DrawColour(const std::shared_ptr<RenderPipeline>& pipeline, const std::shared_ptr<TextureView>& view,
                          std::array<float, 4> colour, proxel::Color clear,
                          std::shared_ptr<TextureView> resolve = nullptr) {
    auto group = Group(uniformLayout_, Colours(16, {colour}), 0, 0);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    auto pass = Pass(*enc, view, clear, std::move(resolve));
    pass->SetPipeline(pipeline);
    pass->SetBindGroup(0, group);
    pass->SetVertexBuffer(0, Vertices(kFullScreen), 0);
    pass->Draw(3, 1, 0, 0);
    // Errors from End and Finish are returned just like one from Submit, so a case that wraps this
    // helper reports all three under the one name "Submit".
    if (auto st = pass->End(); !st) return st;
    auto cb = enc->Finish();
    if (!cb) return std::unexpected(cb.error());
    return device_->Queue()->Submit({*cb});
  }
  // The whole kWidth x kHeight texture read back, rows packed, `texel` bytes a texel.
  base::Result<Pixels> ReadBack(const std::shared_ptr<Texture>& t, uint32_t texel,
                                proxel::TextureAspect aspect = proxel::TextureAspect::All) {
    auto out = PaddedReadback();
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    // The copy lays rows out kRow bytes apart, the padded pitch that the loop below strips again.
    // The texture needs CopySrc usage, and `aspect` picks the plane of a depth-stencil format.
    BufferTextureCopy r{{0, kRow, kHeight}, {t, 0, {}, aspect}, {kWidth, kHeight, 1}};
    enc->CopyTextureToBuffer(t, out, std::span(&r, 1));
    auto cb = enc->Finish();
    if (!cb) return std::unexpected(cb.error());
    if (auto st = device_->Queue()->Submit({*cb}); !st) return std::unexpected(st.error());
    const Pixels padded = Read(out, kRow * kHeight);
    Pixels px;
    // Row y starts at y * kRow in the buffer, but only its first kWidth * texel bytes are pixels.
    // `texel` must therefore be the size of the copied aspect, such as 1 for stencil and 4 for
    // RGBA8, or the rows would be cut short or take in padding.
    for (uint32_t y = 0; y < kHeight; ++y) {
      px.insert(px.end(), padded.begin() + y * kRow, padded.begin() + y * kRow + kWidth * texel);
    }
    return px;
  }
  void SetUp() override {
    DrawConformanceTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before the layout is made on a device that may not exist.
    if (!HasFatalFailure()) uniformLayout_ = GroupLayout({UniformEntry()});
  }

  std::shared_ptr<BindGroupLayout> uniformLayout_;  // the uniform colour at binding 0

  // Every pixel of the target `texel` bytes wide, each `want(x, y)`.
  static Pixels Each(uint32_t texel, const std::function<std::vector<uint8_t>(uint32_t, uint32_t)>& want) {
    // Rows from the top, pixels from the left and no padding: the same order as ReadBack gives, so
    // the two can be compared byte by byte.
    Pixels px;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        std::vector<uint8_t> p = want(x, y);
        // Reports an expectation of the wrong pixel size here, rather than as a shift of all the
        // bytes after it.
        EXPECT_EQ(p.size(), texel);
        px.insert(px.end(), p.begin(), p.end());
      }
    }
    return px;
  }
};

// Runs `r` as the step `call` of a case: its error ends the case as a refusal there.
#define STEP(var, call, expr)                                                    \
  auto var = (expr);                                                             \
  if (!var) return Refusal{call, var.error().Message()};

// A uint texture read by textureLoad, each texel shown as its four bytes. At binding 1,
// where the stretch shader samples its texture.
constexpr std::string_view kUintLoadShader = R"(
@group(0) @binding(1) var t: texture_2d<u32>;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
  let v = textureLoad(t, vec2<i32>(p.xy / vec2<f32>(4.0, 2.0)), 0).r;
  return vec4<f32>(vec4<u32>(v & 255u, (v >> 8u) & 255u, (v >> 16u) & 255u, v >> 24u)) / 255.0;
}
)";

// The uniform colour written to two targets.
constexpr std::string_view kTwoTargetShader = R"(
struct C { c: vec4<f32> };
@group(0) @binding(0) var<uniform> u: C;
struct Out { @location(0) a: vec4<f32>, @location(1) b: vec4<f32> };
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
@fragment fn fs() -> Out { return Out(u.c, u.c); }
)";

// A case sets either `want` or `refusedAt`. `softwareRefuses` may be added to a case with `want`,
// and then takes its place on the software backend only.
struct Case {
  std::string name;
  // Runs on the fixture's device and captures the test's locals by reference, so it can only be
  // called while the test body is running. Setup errors that no case expects do not become a
  // Refusal.
  std::function<Outcome()> run;
  // The bytes every accepting backend gives (each within one level), or empty when the
  // case must be refused at `refusedAt` on every backend.
  std::optional<Pixels> want;
  // Left empty in a case with `want`, where any refusal outside `softwareRefuses` is a failure.
  std::string refusedAt = {};
  // Where the software backend refuses what it cannot reproduce: the call, and a part of
  // the reason naming it. Empty: it gives the same bytes as the others.
  Refusal softwareRefuses = {};
};

// Builds the table, expected bytes included, then runs the cases in order on one device. Most
// mismatches let the next case run; the two ASSERTs in the loop end the table for that backend.
TEST_P(GLFormatCasesTest, Cases) {
  const Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  const uint32_t texels[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF10};
  const std::vector<Case> cases = {
      {"stencil aspect of Depth24PlusStencil8",
       [&]() -> Outcome {
         STEP(ds, "CreateTexture",
              MakeTarget(TextureFormat::Depth24PlusStencil8, 1, TextureUsageRenderAttachment | TextureUsageCopySrc));
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         RenderPassDescriptor rp;
         // The pass has no draws, so the load clears alone write the texture. Depth 0.25 has no
         // 0x5A byte, either as a 24-bit value or as a float, so depth bytes returned in place of
         // stencil would show.
         rp.DepthStencilAttachment = RenderPassDepthStencilAttachment{
             View(*ds), proxel::LoadOp::Clear, proxel::StoreOp::Store, 0.25f, false,
             proxel::LoadOp::Clear, proxel::StoreOp::Store, 0x5A, false};
         STEP(pass, "BeginRenderPass", enc->BeginRenderPass(&rp));
         STEP(end, "End", (*pass)->End());
         STEP(cb, "Finish", enc->Finish());
         STEP(sub, "Submit", device_->Queue()->Submit({*cb}));
         // The stencil aspect is one byte a texel, whatever the size of the combined format.
         STEP(px, "CopyTextureToBuffer", ReadBack(*ds, 1, proxel::TextureAspect::StencilOnly));
         return *px;
       },
       Pixels(kWidth * kHeight, 0x5A)},
      {"R32Uint read with textureLoad after a sampled texture",
       [&]() -> Outcome {
         TextureDescriptor d{"u", {2, 2, 1}, 1, 1, TextureDimension2D, TextureFormat::R32Uint,
                             TextureUsageTextureBinding | TextureUsageCopyDst, {}};
         STEP(tex, "CreateTexture", device_->CreateTexture(&d));
         ImageCopyTexture dst{*tex, 0, {}, {}};
         // Two texels of 4 bytes make a row of 8, and two rows make the 16 bytes passed below. A
         // queue write does not need the 256-byte row pitch of a buffer copy.
         ImageDataLayout layout{0, 8, 2};
         Extent3D size{2, 2, 1};
         STEP(written, "WriteTexture",
              device_->Queue()->WriteTexture(&dst, {reinterpret_cast<const uint8_t*>(texels), 16}, &layout, &size));
         proxel::BindGroupLayoutEntry e;
         e.Binding = 1, e.Visibility = ShaderStageFragment;
         e.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Uint, proxel::TextureViewDimension::k2D,
                                                  false};
         auto bgl = GroupLayout({e});
         BindGroupEntry be;
         be.Binding = 1, be.TextureView = View(*tex);
         BindGroupDescriptor gd{"g", bgl, {be}};
         STEP(group, "CreateBindGroup", device_->CreateBindGroup(&gd));
         auto module = Module(kUintLoadShader);
         RenderPipelineDescriptor pd;
         pd.Layout = Layout({bgl});
         pd.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
         pd.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
         STEP(pipeline, "CreateRenderPipeline", device_->CreateRenderPipeline(&pd));
         // First a texture sampled linearly at the same binding, which leaves its
         // sampler behind on the unit.
         auto sampleLayout = SampleLayout();
         BindGroupEntry se, te;
         // In OpenGL an integer texture under a linear filter is incomplete, and a fetch from it
         // need not return its texels. This sampler sets up that situation for the textureLoad
         // draw that follows.
         se.Binding = 0, se.Sampler = MakeSampler(proxel::FilterMode::Linear);
         te.Binding = 1, te.TextureView = View(QuadTexture());
         BindGroupDescriptor sd{"s", sampleLayout, {se, te}};
         auto sampled = Must(device_->CreateBindGroup(&sd));
         auto stretchModule = Module(kStretchShader);
         RenderPipelineDescriptor sp;
         sp.Layout = Layout({sampleLayout});
         sp.Vertex = {stretchModule, "vs", {}};
         sp.Fragment =
             FragmentState{stretchModule, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
         auto stretch = Must(device_->CreateRenderPipeline(&sp));
         STEP(target, "CreateTexture", MakeTarget(TextureFormatRGBA8Unorm));
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         auto pass = Pass(*enc, View(*target), proxel::Color{0, 0, 0, 0});
         pass->SetPipeline(stretch);
         pass->SetBindGroup(0, sampled);
         // This draw is there for the state it leaves behind. The next one covers the full screen
         // without blending, so none of these pixels reach the comparison.
         pass->Draw(3, 1, 0, 0);
         // Both draws stay in one pass, so the switch of pipeline and bind group is all that
         // separates the sampled texture from the integer one.
         pass->SetPipeline(*pipeline);
         pass->SetBindGroup(0, *group);
         pass->SetVertexBuffer(0, Vertices(kFullScreen), 0);
         pass->Draw(3, 1, 0, 0);
         STEP(end, "End", pass->End());
         STEP(cb, "Finish", enc->Finish());
         STEP(sub, "Submit", device_->Queue()->Submit({*cb}));
         STEP(px, "CopyTextureToBuffer", ReadBack(*target, 4));
         return *px;
       },
       Each(4,
            [&](uint32_t x, uint32_t y) {
              // Each texel covers 4 by 2 pixels, as in the shader's division. Pixel (5, 3) takes
              // texels[(3 / 2) * 2 + 5 / 4] = texels[3], 0xDDEEFF10, shown lowest byte first as 10
              // FF EE DD.
              const uint32_t v = texels[(y / 2) * 2 + x / 4];
              return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            }),
       "", {"CreateRenderPipeline", "the shaders compute none of the forms this backend draws"}},
      {"integer target cleared",
       [&]() -> Outcome {
         STEP(target, "CreateTexture", MakeTarget(TextureFormat::RGBA8Uint));
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         // On an integer format the clear values are the stored integers, neither scaled by 255
         // nor clamped to 1, so 200 must come back as 200. OpenGL leaves glClear undefined for
         // such a buffer and has glClearBufferuiv for it.
         auto pass = Pass(*enc, View(*target), proxel::Color{1, 2, 3, 200});
         STEP(end, "End", pass->End());
         STEP(cb, "Finish", enc->Finish());
         STEP(sub, "Submit", device_->Queue()->Submit({*cb}));
         STEP(px, "CopyTextureToBuffer", ReadBack(*target, 4));
         return *px;
       },
       Each(4, [](uint32_t, uint32_t) { return std::vector<uint8_t>{1, 2, 3, 200}; })},
      {"discarded integer target reads as zero",
       [&]() -> Outcome {
         STEP(target, "CreateTexture", MakeTarget(TextureFormat::R32Sint));
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         RenderPassDescriptor rp;
         // The clear to -5 would read back as FB FF FF FF if the discard were ignored; the
         // discarded contents must instead read as zero.
         rp.ColorAttachments.push_back(
             {View(*target), nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Discard, proxel::Color{-5, 0, 0, 0}});
         STEP(pass, "BeginRenderPass", enc->BeginRenderPass(&rp));
         STEP(end, "End", (*pass)->End());
         STEP(cb, "Finish", enc->Finish());
         STEP(sub, "Submit", device_->Queue()->Submit({*cb}));
         STEP(px, "CopyTextureToBuffer", ReadBack(*target, 4));
         return *px;
       },
       Pixels(kWidth * kHeight * 4, 0)},
      {"sRGB target cleared",
       [&]() -> Outcome {
         STEP(target, "CreateTexture", MakeTarget(TextureFormatRGBA8UnormSrgb));
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         // A clear colour is linear, so the target encodes it as it does a drawn one: 0.5 becomes
         // 188, where an unencoded clear would leave 128. Alpha is never encoded and stays 255.
         auto pass = Pass(*enc, View(*target), proxel::Color{0.5, 0.5, 0.5, 1});
         STEP(end, "End", pass->End());
         // The clear is recorded when the pass begins, but the software backend is expected to
         // refuse it only here.
         STEP(cb, "Finish", enc->Finish());
         STEP(sub, "Submit", device_->Queue()->Submit({*cb}));
         STEP(px, "CopyTextureToBuffer", ReadBack(*target, 4));
         return *px;
       },
       Each(4, [](uint32_t, uint32_t) { return std::vector<uint8_t>{188, 188, 188, 255}; }),
       "", {"Finish", "clearing a RGBA8UnormSrgb colour attachment is not supported"}},
      {"RGB10A2Unorm target",
       [&]() -> Outcome {
         STEP(target, "CreateTexture", MakeTarget(TextureFormat::RGB10A2Unorm));
         STEP(pipeline, "CreateRenderPipeline", UniformPipeline(TextureFormat::RGB10A2Unorm));
         // Red, blue and alpha at full and green at zero pack into the word 0xFFF003FF. Storage
         // with 8 bits a channel would give FF 00 FF FF instead, so the second and third bytes
         // tell the layouts apart.
         STEP(drawn, "Submit", DrawColour(*pipeline, View(*target), {1, 0, 1, 1}, {0, 0, 0, 0}));
         STEP(px, "CopyTextureToBuffer", ReadBack(*target, 4));
         return *px;
       },
       // 1023 | 0 << 10 | 1023 << 20 | 3 << 30, little-endian.
       Each(4, [](uint32_t, uint32_t) { return std::vector<uint8_t>{0xFF, 0x03, 0xF0, 0xFF}; }),
       "", {"CreateRenderPipeline", "target format RGB10A2Unorm: only RGBA8Unorm and BGRA8Unorm targets are written"}},
      {"sRGB target encodes what is drawn",
       [&]() -> Outcome {
         STEP(target, "CreateTexture", MakeTarget(TextureFormatRGBA8UnormSrgb));
         STEP(pipeline, "CreateRenderPipeline", UniformPipeline(TextureFormatRGBA8UnormSrgb));
         // The clear is to zero, which encodes to zero, so the grey bytes can only come from the
         // draw. Without encoding they would be 128.
         STEP(drawn, "Submit", DrawColour(*pipeline, View(*target), {0.5f, 0.5f, 0.5f, 1}, {0, 0, 0, 0}));
         STEP(px, "CopyTextureToBuffer", ReadBack(*target, 4));
         return *px;
       },
       // Linear 0.5 is sRGB 0.7354: 187.5.
       Each(4, [](uint32_t, uint32_t) { return std::vector<uint8_t>{188, 188, 188, 255}; }),
       "", {"CreateRenderPipeline", "target format RGBA8UnormSrgb: only RGBA8Unorm and BGRA8Unorm targets are written"}},
      {"primitive restart in an indexed strip",
       [&]() -> Outcome {
         // Two quads as strips, the top-left and the bottom-right quarter, split by the
         // restart index; vertex 0xFFFF lies at the top-right corner, so a strip running
         // through it fills the top-right quarter.
         std::vector<float> v(65536 * 2, 1.0f);
         // Vertices 0 to 3 span the top-left quarter and 4 to 7 the bottom-right one. The rest of
         // the 65536 vertices stay at (1, 1), which also keeps index 0xFFFF inside the vertex
         // buffer.
         const float quads[16] = {-1, 1, -1, 0, 0, 1, 0, 0, 0, 0, 0, -1, 1, 0, 1, -1};
         std::copy(std::begin(quads), std::end(quads), v.begin());
         // The draw uses nine indices. The tenth pads the data from 18 to 20 bytes, since buffer
         // writes must be a multiple of 4 bytes long.
         const uint16_t indices[10] = {0, 1, 2, 3, 0xFFFF, 4, 5, 6, 7, 0};
         auto ib = MakeBuffer(sizeof indices, BufferUsageIndex | BufferUsageCopyDst);
         EXPECT_TRUE(device_->Queue()->WriteBuffer(ib, 0, {reinterpret_cast<const uint8_t*>(indices), sizeof indices})
                         .has_value());
         STEP(target, "CreateTexture", MakeTarget(TextureFormatRGBA8Unorm));
         STEP(pipeline, "CreateRenderPipeline",
              UniformPipeline(TextureFormatRGBA8Unorm, 1, 0,
                                {proxel::PrimitiveTopology::TriangleStrip, proxel::IndexFormat::Uint16,
                                 proxel::FrontFace::CCW, proxel::CullMode::None, false}));
         auto group = Group(uniformLayout_, Colours(16, {{1, 0, 0, 1}}), 0, 0);
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         auto pass = Pass(*enc, View(*target), proxel::Color{0, 0, 1, 1});
         pass->SetPipeline(*pipeline);
         pass->SetBindGroup(0, group);
         pass->SetVertexBuffer(0, Vertices(v), 0);
         pass->SetIndexBuffer(ib, proxel::IndexFormat::Uint16, 0);
         // Nine indices: four for each strip and the restart between them. Their format must match
         // the strip index format given to the pipeline, which decides that 0xFFFF is the restart
         // value.
         pass->DrawIndexed(9, 1, 0, 0, 0);
         STEP(end, "End", pass->End());
         STEP(cb, "Finish", enc->Finish());
         STEP(sub, "Submit", device_->Queue()->Submit({*cb}));
         STEP(px, "CopyTextureToBuffer", ReadBack(*target, 4));
         return *px;
       },
       Each(4,
            [&](uint32_t x, uint32_t y) {
              // The two tests agree only in the top-left and bottom-right quarters. A top-right
              // pixel gives false == true, so it must keep the blue clear.
              const bool drawn = (x < kWidth / 2) == (y < kHeight / 2);
              const Rgba& c = drawn ? red : blue;
              return std::vector<uint8_t>(c.begin(), c.end());
            }),
       "", {"CreateRenderPipeline", "topology TriangleStrip: only triangle lists are drawn"}},
      {"sample mask on a 4x target",
       [&]() -> Outcome {
         // A multisampled texture cannot be copied to a buffer, so this one is only rendered to
         // and the single-sampled `resolve` is read back.
         STEP(msaa, "CreateTexture", MakeTarget(TextureFormatRGBA8Unorm, 4, TextureUsageRenderAttachment));
         STEP(resolve, "CreateTexture", MakeTarget(TextureFormatRGBA8Unorm));
         // Mask 0x1 lets the draw write sample 0 alone. The other three keep the clear to zero,
         // and the resolve averages them: 255 / 4 = 63.75, stored as 64 in all four channels.
         STEP(pipeline, "CreateRenderPipeline", UniformPipeline(TextureFormatRGBA8Unorm, 4, 0x1));
         STEP(drawn, "Submit",
              DrawColour(*pipeline, View(*msaa), {1, 1, 1, 1}, {0, 0, 0, 0}, View(*resolve)));
         STEP(px, "CopyTextureToBuffer", ReadBack(*resolve, 4));
         return *px;
       },
       // One sample of four is white.
       Each(4, [](uint32_t, uint32_t) { return std::vector<uint8_t>{64, 64, 64, 64}; }),
       "", {"CreateTexture", "4 samples: multisampling is not supported"}},
      {"two colour targets",
       [&]() -> Outcome {
         // The shader does write both outputs, so the second target is what is left to refuse. The
         // empty Pixels below is reached only if the pipeline is accepted, and the loop then
         // reports a failure.
         STEP(pipeline, "CreateRenderPipeline",
              UniformPipeline(TextureFormatRGBA8Unorm, 1, 0, {}, kTwoTargetShader, 2));
         return Pixels{};
       },
       std::nullopt, "CreateRenderPipeline"},
  };
  // Backend::Empty is how the software backend appears here, as kCases pairs it.
  const proxel::Backend backend = GetParam().backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = c.run();
    // Checked before the general refusal branch, because these cases also have `want` and their
    // expected refusal would fail there.
    if (backend == proxel::Backend::Empty && !c.softwareRefuses.call.empty()) {
      const auto* refused = std::get_if<Refusal>(&got);
      // Fatal because `refused` is dereferenced next: a null here means the backend accepted the
      // case.
      ASSERT_NE(refused, nullptr) << "accepted; software should refuse at " << c.softwareRefuses.call;
      EXPECT_EQ(refused->call, c.softwareRefuses.call) << refused->message;
      EXPECT_THAT(refused->message, ::testing::HasSubstr(c.softwareRefuses.message));
      continue;
    }
    // A refusal is right only in a case without `want`, and only at the call it names. For a case
    // that should give bytes, both checks fail and print the reason.
    if (const auto* refused = std::get_if<Refusal>(&got)) {
      EXPECT_FALSE(c.want.has_value()) << "refused at " << refused->call << ": " << refused->message;
      EXPECT_EQ(refused->call, c.refusedAt) << refused->message;
      continue;
    }
    if (!c.want) {
      ADD_FAILURE() << "accepted; should be refused at " << c.refusedAt;
      continue;
    }
    const Pixels& px = std::get<Pixels>(got);
    // Fatal because the loop below indexes both arrays with the same i.
    ASSERT_EQ(px.size(), c.want->size());
    size_t wrong = 0, first = 0;
    // Counts down, so that `first` ends up as the lowest wrong byte. Testing i before the
    // decrement keeps the unsigned index from wrapping, and skips the loop if there are no bytes.
    for (size_t i = px.size(); i-- > 0;) {
      // The bytes are promoted to int, so the difference may be negative. One level of slack
      // allows for rounding: a value of 187.5 may be stored as 187 or 188.
      if (std::abs(px[i] - (*c.want)[i]) > 1) ++wrong, first = i;
    }
    EXPECT_EQ(wrong, 0u) << "first at byte " << first << ": " << int{px[first]} << " for " << int{(*c.want)[first]};
  }
}

#undef STEP

// The third value is what the test compares to tell the software backend from the others, so a new
// row for a backend with refusals of its own needs handling in the loop too.
const BackendCase kCases[] = {
    {"GL", proxel::Backends::GL, proxel::Backend::GL, proxel::DeviceType::DiscreteGPU},
    {"Vulkan", proxel::Backends::Vulkan, proxel::Backend::Vulkan, proxel::DeviceType::CPU},
    {"Software", proxel::Backends::None, proxel::Backend::Empty, proxel::DeviceType::CPU},
};
// Each backend runs the whole table as one test; SCOPED_TRACE names the case in a failure.
INSTANTIATE_TEST_SUITE_P(Backends, GLFormatCasesTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace strova::conformance
