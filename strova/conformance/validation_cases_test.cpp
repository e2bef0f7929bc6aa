// Uses that the core refuses before any backend sees them, and uses every backend
// accepts with the same bytes: one table, run on every backend of the conformance suite
// (Vulkan under validation, OpenGL on llvmpipe, software).
#include <cstring>

#include "strova/conformance/draw_cases.h"

namespace strova::conformance {
namespace {

using ::testing::HasSubstr;

// Checks the core's refusals by message and two drawing rules by pixels. In the table test, each
// row is a closure that builds its own resources, makes one invalid request and hands back a
// status. Rows about creation turn the result into a status with StatusOf, while rows about
// recorded commands get theirs from Finish, where an encoder reports what went wrong earlier in a
// pass. The loop over the rows then wants an error that contains the row's text, unless the
// software backend declined to create something first. The remaining tests render to a texture and
// compare it byte for byte with an expected image.
base::Status StatusOf(base::Error err) { return std::unexpected(std::move(err)); }

// Drops the value and keeps only success or the error, so that rows creating different kinds of
// objects share one return type. The error goes through the overload above.
template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  return r ? base::Ok() : StatusOf(r.error());
}

// A uniform struct of 48 bytes read by the fragment stage.
constexpr std::string_view kWideUniformShader = R"(
struct C { a: vec4<f32>, b: vec4<f32>, c: vec4<f32> };
@group(0) @binding(0) var<uniform> u: C;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return u.c; }
)";

// With a workgroup size of 1, global_invocation_id.x runs over the workgroup count, so each
// workgroup would write one element: workgroup 3 writes 4 to out[3].
constexpr std::string_view kStoreShader = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) { out[id.x] = id.x + 1u; }
)";

// Builders shared by the rows, on top of the device the base fixture holds. The pipeline builders
// return a Result rather than unwrapping it, so that a row can pass a refusal at creation on as
// its own outcome.
class ValidationCases : public DrawConformanceTest {
 protected:
  // What the software backend does not draw it refuses at creation, naming why; the
  // other backends run every row.
  bool RefusedBySoftware(const base::Error& err) const {
    // All three conditions must hold. A core refusal such as "strova: CreateBindGroup: ..." lacks
    // the "failed to create" prefix, so even on the software backend it is still compared with the
    // row's text.
    const std::string m = err.Message();
    return GetParam().name == "Software" && m.starts_with("strova: failed to create") &&
           m.find("software: ") != std::string::npos;
  }
  // Calls on a pass return nothing the rows look at: the encoder remembers the error and gives it
  // here. That is why the refused rows discard the result of End.
  base::Status Finish(const std::shared_ptr<CommandEncoder>& enc) { return StatusOf(enc->Finish()); }
  // A compute pipeline over one read-write storage buffer at group 0 binding 0.
  base::Result<std::shared_ptr<ComputePipeline>> StorePipeline(const std::shared_ptr<BindGroupLayout>& bgl) {
    ComputePipelineDescriptor d{"c", Layout({bgl}), Module(kStoreShader), "main"};
    return device_->CreateComputePipeline(&d);
  }
  // The binding number is left at its default and has to match @binding(0) in kStoreShader; the
  // type and the compute visibility have to match that shader too.
  static proxel::BindGroupLayoutEntry StorageEntry() {
    proxel::BindGroupLayoutEntry e;
    e.Visibility = ShaderStageCompute;
    e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
    return e;
  }
  // A pipeline drawing kWideUniformShader over `bgl`.
  base::Result<std::shared_ptr<RenderPipeline>> WidePipeline(const std::shared_ptr<BindGroupLayout>& bgl) {
    // One module serves both stages. The fragment stage returns u.c, which lies at bytes 32 to 47
    // of the uniform, so a binding has to reach 48 bytes even though a and b are not read.
    auto module = Module(kWideUniformShader);
    RenderPipelineDescriptor d;
    d.Layout = Layout({bgl});
    d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
    return device_->CreateRenderPipeline(&d);
  }
};

// Each row is refused with the same reason on every backend (or, on the software
// backend, refused at creation of what it does not draw), and Vulkan's validation layer
// sees nothing.
TEST_P(ValidationCases, RefusedAlikeOnEveryBackend) {
  // `run` gives the outcome and `want` is a part of the message, not the whole of it, so text
  // around the reason may vary.
  struct Row {
    std::string_view name;
    std::function<base::Status()> run;
    std::string_view want;
  };
  // Building the table runs nothing: the closures capture the fixture by reference and do their
  // work when the loop below calls them.
  const std::vector<Row> rows = {
      {"the first error is the one reported",
       [&] {
         // The pipeline's target format differs from the BGRA8 attachment made next, which makes
         // SetPipeline the first invalid call.
         auto pipeline = ColourPipeline(GroupLayout({UniformEntry()}));  // RGBA8
         TextureDescriptor td{"bgra", {kWidth, kHeight, 1}, 1, 1, TextureDimension2D, TextureFormatBGRA8Unorm,
                              TextureUsageRenderAttachment, {}};
         auto target = Must(device_->CreateTexture(&td));
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         auto pass = Pass(*enc, View(target), proxel::Color{0, 0, 0, 1});
         pass->SetPipeline(pipeline);
         // No bind group or vertex buffer was set, so this draw is invalid as well. The wanted
         // text still names SetPipeline, which shows that later errors do not replace the first.
         pass->Draw(3, 1, 0, 0);
         (void)pass->End();
         return Finish(enc);
       },
       "cannot finish: encoder in Error state: strova: RenderPass.SetPipeline: pipeline targets"},
      {"dispatch past MaxComputeWorkgroupsPerDimension",
       [&]() -> base::Status {
         // The lambda's return type is spelled out because it returns a bare error on one path and
         // Finish's status on the other.
         auto bgl = GroupLayout({StorageEntry()});
         auto pipeline = StorePipeline(bgl);
         // A backend that does not run compute stops here; its refusal goes back to the loop,
         // which decides whether it is acceptable.
         if (!pipeline) return pipeline.error();
         BindGroupEntry e;
         e.Buffer = MakeBuffer(256, BufferUsageStorage);
         BindGroupDescriptor gd{"g", bgl, {e}};
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         auto pass = Must(enc->BeginComputePass(nullptr));
         pass->SetPipeline(*pipeline);
         pass->SetBindGroup(0, Must(device_->CreateBindGroup(&gd)));
         // One more than the limit of 65535 in x, with y and z valid, so that only the x count can
         // be at fault.
         pass->Dispatch(65536, 1, 1);
         (void)pass->End();
         return Finish(enc);
       },
       "65536x1x1 workgroups exceed MaxComputeWorkgroupsPerDimension (65535)"},
      {"uniform binding at an unaligned offset",
       [&] {
         // Bytes 4 to 19 lie well inside the 512-byte buffer, which leaves the offset as the only
         // thing to refuse.
         BindGroupEntry e;
         e.Buffer = MakeBuffer(512, BufferUsageUniform);
         e.Offset = 4;
         e.Size = 16;
         BindGroupDescriptor gd{"g", GroupLayout({UniformEntry()}), {e}};
         return StatusOf(device_->CreateBindGroup(&gd));
       },
       "offset 4 is not a multiple of the device's uniform alignment 256"},
      {"storage binding at an unaligned offset",
       [&] {
         // An offset of 16 is a multiple of 4 but not of 256, so a check for word alignment alone
         // would let it through.
         BindGroupEntry e;
         e.Buffer = MakeBuffer(512, BufferUsageStorage);
         e.Offset = 16;
         BindGroupDescriptor gd{"g", GroupLayout({StorageEntry()}), {e}};
         return StatusOf(device_->CreateBindGroup(&gd));
       },
       "offset 16 is not a multiple of the device's storage alignment 256"},
      {"bind group leaving a layout entry out",
       [&] {
         // Only the sampler at binding 0 is supplied; the layout also expects a texture view at
         // binding 1, as the row on sampling a rendered texture supplies.
         BindGroupEntry s;
         s.Binding = 0, s.Sampler = MakeSampler(proxel::FilterMode::Nearest);
         BindGroupDescriptor gd{"g", SampleLayout(), {s}};
         return StatusOf(device_->CreateBindGroup(&gd));
       },
       "strova: CreateBindGroup: binding 1 of the layout has no entry"},
      {"layout promising fewer bytes than the shader reads",
       [&] {
         // 16 bytes cover one vec4<f32>, while the shader's struct has three: 3 * 16 = 48. The
         // mismatch is known from layout and shader alone, so no buffer is needed and pipeline
         // creation must refuse it.
         auto e = UniformEntry();
         e.Buffer->MinBindingSize = 16;
         return StatusOf(WidePipeline(GroupLayout({e})));
       },
       "the layout entry's minimum binding size 16 is below the 48 bytes the shader reads"},
      {"fragment input interpolated otherwise than the vertex output",
       [&] {
         // Location and type agree between the stages, and only the interpolation differs, so no
         // other interface check can refuse the pair first.
         auto module = Module(R"(
struct V { @builtin(position) pos: vec4f, @location(0) @interpolate(linear) t: f32 }
@vertex fn vs(@location(0) p: vec2f) -> V { return V(vec4f(p, 0.0, 1.0), p.x); }
@fragment fn fs(@location(0) @interpolate(perspective) t: f32) -> @location(0) vec4f { return vec4f(t); }
)");
         RenderPipelineDescriptor d;
         d.Layout = Layout({});
         d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
         d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
         return StatusOf(device_->CreateRenderPipeline(&d));
       },
       "strova: CreateRenderPipeline: fragment entry point \"fs\": input @location(0) is interpolated perspective, "
       "center but vertex entry point \"vs\" outputs it interpolated linear, center"},
      {"draw with a binding smaller than the shader reads",
       [&]() -> base::Status {
         // The layout keeps UniformEntry's own minimum size here, unlike the row that lowers it to
         // 16, and the pipeline has to be created. The shortfall then shows only once a group is
         // bound, so Draw must catch it.
         auto bgl = GroupLayout({UniformEntry()});
         auto pipeline = WidePipeline(bgl);
         if (!pipeline) return pipeline.error();
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         auto pass = Pass(*enc, View(Target()), proxel::Color{0, 0, 0, 1});
         pass->SetPipeline(*pipeline);
         // The last two arguments bind 16 bytes from offset 0. The size of the binding is what
         // counts, not that of the buffer behind it.
         pass->SetBindGroup(0, Group(bgl, Colours(256, {{1, 0, 0, 1}}), 0, 16));
         pass->SetVertexBuffer(0, Vertices(kFullScreen), 0);
         pass->Draw(3, 1, 0, 0);
         (void)pass->End();
         return Finish(enc);
       },
       "RenderPass.Draw: strova: @group(0) @binding(0) binds 16 bytes, the shader reads 48"},
      {"texture sampled while the pass renders to it",
       [&] {
         auto target = Target(TextureUsageTextureBinding);
         auto view = View(target);
         BindGroupEntry s, t;
         s.Binding = 0, s.Sampler = MakeSampler(proxel::FilterMode::Nearest);
         // View is called a second time instead of reusing `view`, so the conflict has to be found
         // through the texture the two share. No pipeline is set and nothing is drawn: binding the
         // group in this pass is enough.
         t.Binding = 1, t.TextureView = View(target);
         BindGroupDescriptor gd{"g", SampleLayout(), {s, t}};
         auto group = Must(device_->CreateBindGroup(&gd));
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         auto pass = Pass(*enc, view, proxel::Color{0, 0, 0, 1});
         pass->SetBindGroup(0, group);
         (void)pass->End();
         return Finish(enc);
       },
       "bind group 0 binds a texture the pass writes as an attachment"},
      {"view of a texture made for copies only",
       [&] {
         // The usage in the wanted message is the sum of the two flags: CopySrc is 1 and CopyDst
         // is 2.
         auto t = MakeTexture(TextureFormatRGBA8Unorm, TextureUsageCopySrc | TextureUsageCopyDst);
         return StatusOf(device_->CreateTextureView(t, nullptr));
       },
       "texture usage 3 allows copies only"},
      {"buffer copy at an unaligned offset",
       [&] {
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         // Only the source offset breaks the rule; 2 + 16 = 18 bytes stay within the 64-byte
         // source, so the copy is in range.
         enc->CopyBufferToBuffer(MakeBuffer(64, BufferUsageCopySrc), 2, MakeBuffer(64, BufferUsageCopyDst), 0, 16);
         return Finish(enc);
       },
       "offsets 2 and 0 and size 16 must be multiples of 4"},
      {"texture read-back at an unaligned buffer offset",
       [&] {
         auto t = MakeTexture(TextureFormatRGBA8Unorm, TextureUsageCopySrc | TextureUsageRenderAttachment);
         auto enc = Must(device_->CreateCommandEncoder(nullptr));
         // The region starts at byte 2 of the buffer. The 4 spare bytes given to the buffer below
         // make room for that shift, so the copy cannot be refused for running past the end.
         const BufferTextureCopy r{{2, kRow, kHeight}, {t, 0, {}, {}}, {kWidth, kHeight, 1}};
         enc->CopyTextureToBuffer(t, MakeBuffer(kRow * kHeight + 4, BufferUsageCopyDst), std::span(&r, 1));
         return Finish(enc);
       },
       "region 0: buffer offset 2 is not a multiple of 4"},
      {"WriteTexture to a depth format",
       [&] {
         // Depth16Unorm takes 2 bytes a texel, and both the row pitch and the data size follow
         // from that. With the layout consistent, the format itself is the reason for refusal.
         auto t = MakeTexture(proxel::TextureFormat::Depth16Unorm, TextureUsageCopyDst | TextureUsageRenderAttachment);
         ImageCopyTexture dst{t, 0, {}, {}};
         ImageDataLayout layout{0, kWidth * 2, kHeight};
         Extent3D size{kWidth, kHeight, 1};
         return device_->Queue()->WriteTexture(&dst, std::vector<uint8_t>(kWidth * kHeight * 2), &layout, &size);
       },
       "depth or stencil format Depth16Unorm cannot be written"},
      {"WriteTexture to a stencil format",
       [&] {
         // The same check for a format of one byte a texel, hence a row pitch of kWidth and kWidth
         // * kHeight bytes of data.
         auto t = MakeTexture(proxel::TextureFormat::Stencil8, TextureUsageCopyDst | TextureUsageRenderAttachment);
         ImageCopyTexture dst{t, 0, {}, {}};
         ImageDataLayout layout{0, kWidth, kHeight};
         Extent3D size{kWidth, kHeight, 1};
         return device_->Queue()->WriteTexture(&dst, std::vector<uint8_t>(kWidth * kHeight), &layout, &size);
       },
       "depth or stencil format Stencil8 cannot be written"},
      {"module enabling f16 on a device without ShaderF16",
       [&] {
         // Creating the module is enough to be refused: no pipeline is made, so the feature check
         // cannot be left to pipeline creation.
         ShaderModuleDescriptor d;
         d.Label = "half";
         d.WGSL = "enable f16;\n@group(0) @binding(0) var<storage, read_write> o: array<f32>;\n"
                  "@compute @workgroup_size(1) fn main() { o[0] = f32(1.5h * 2.0); }\n";
         return StatusOf(device_->CreateShaderModule(&d));
       },
       "strova: CreateShaderModule: shader module \"half\": enable f16 needs feature ShaderF16, which the device was "
       "not created with"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const base::Status st = row.run();
    // This has to be an ASSERT, since the lines after it read the error, which an accepted row
    // does not have. It also ends the test there, leaving later rows unrun.
    ASSERT_FALSE(st.has_value()) << "accepted";
    if (RefusedBySoftware(st.error())) continue;
    EXPECT_THAT(st.error().Message(), HasSubstr(row.want));
  }
}

// A point-list pipeline draws each point as the one pixel whose centre it falls on.
TEST_P(ValidationCases, PointsAreOnePixel) {
  auto module = Module(kSolidShader);
  RenderPipelineDescriptor d;
  d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
  d.Primitive.Topology = proxel::PrimitiveTopology::PointList;
  d.Fragment = FragmentState{module, "red", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
  auto pipeline = device_->CreateRenderPipeline(&d);
  // The software backend may decline points, but only for the reason checked here; another refusal
  // at creation fails the test.
  if (!pipeline && RefusedBySoftware(pipeline.error())) {
    EXPECT_THAT(pipeline.error().Message(), HasSubstr("only triangle lists are drawn"));
    return;
  }
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().Message();
  // The centres of pixels (2, 1) and (6, 3).
  auto centre = [](float x, float y) {
    // Maps a pixel's centre to clip space, where x and y run from -1 to 1 and y points up, hence
    // the flip. If the target were 8 pixels wide, x = 2 would give 2.5 / 8 * 2 - 1 = -0.375.
    // Without the half pixel the point would sit on a pixel corner, and which pixel it covers
    // would be in doubt.
    return std::array<float, 2>{(x + 0.5f) / kWidth * 2 - 1, 1 - (y + 0.5f) / kHeight * 2};
  };
  const auto a = centre(2, 1), b = centre(6, 3);
  const Pixels got = Draw({0, 0, 1, 1}, [&](RenderPassEncoder& p) {
    p.SetPipeline(*pipeline);
    p.SetVertexBuffer(0, Vertices({a[0], a[1], b[0], b[1]}), 0);
    p.Draw(2, 1, 0, 0);
  });
  // The whole image is compared, so a point that spreads to a neighbouring pixel fails just as a
  // missing one does.
  EXPECT_EQ(got, Image([](uint32_t x, uint32_t y) { return (x == 2 && y == 1) || (x == 6 && y == 3); }, kRed, kBlue));
}

// A colour attachment stored with Discard reads back as zero, whatever the pass cleared
// or drew, and a later pass that loads it starts from zero. The draws take a colour from
// a bound buffer, a form every backend draws.
TEST_P(ValidationCases, DiscardedAttachmentReadsZero) {
  auto bgl = GroupLayout({UniformEntry()});
  auto pipeline = ColourPipeline(bgl);
  // CopySrc is what lets ReadTexture copy the attachment out afterwards.
  auto target = Target(TextureUsageCopySrc);
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  RenderPassDescriptor rp;
  // The clear colour is non-zero in every channel and the triangle is drawn in another colour, so
  // anything left of either would show in the bytes read back.
  rp.ColorAttachments.push_back(
      {View(target), nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Discard, {0.2, 0.4, 0.6, 1.0}});
  auto pass = Must(enc->BeginRenderPass(&rp));
  pass->SetPipeline(pipeline);
  pass->SetBindGroup(0, Group(bgl, Colours(16, {{0, 1, 0, 1}}), 0, 0));
  pass->SetVertexBuffer(0, Vertices(kTopLeftCCW), 0);
  pass->Draw(3, 1, 0, 0);
  // Here the pass must succeed, so End is checked instead of discarded as in the refused rows.
  ASSERT_TRUE(pass->End().has_value());
  SubmitOne(enc);
  EXPECT_EQ(ReadTexture(target), Pixels(kWidth * kHeight * 4, 0));

  auto load = Must(device_->CreateCommandEncoder(nullptr));
  // Passing no clear colour makes the pass load what the texture holds, which is the discarded
  // content.
  auto second = Pass(*load, View(target), std::nullopt);
  second->SetPipeline(pipeline);
  second->SetBindGroup(0, Group(bgl, Colours(16, {{1, 0, 0, 1}}), 0, 0));
  second->SetVertexBuffer(0, Vertices(kTopLeftCCW), 0);
  second->Draw(3, 1, 0, 0);
  ASSERT_TRUE(second->End().has_value());
  SubmitOne(load);
  // Alpha is zero too: transparent zero is expected, not opaque black.
  const uint8_t zero[4] = {0, 0, 0, 0};
  // Red covers the same triangle as the first draw, so the pixels outside it are the telling ones:
  // they held the first pass's clear colour and must now be zero.
  EXPECT_EQ(ReadTexture(target), Image(InTopLeft, kRed, zero));
}

// The backends' environments (Vulkan validation, headless llvmpipe) are the suite's,
// set up by vulkan_test.cpp and gles_test.cpp in this program.
INSTANTIATE_TEST_SUITE_P(Vulkan, ValidationCases,
                         ::testing::Values(BackendCase{"Vulkan", proxel::Backends::Vulkan, proxel::Backend::Vulkan,
                                                       proxel::DeviceType::CPU}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(GL, ValidationCases,
                         ::testing::Values(BackendCase{"GL", proxel::Backends::GL, proxel::Backend::GL,
                                                       proxel::DeviceType::DiscreteGPU}),
                         CaseName);
// The name has to stay "Software": RefusedBySoftware compares against it, and under another name
// the refusals at creation would count as failures.
INSTANTIATE_TEST_SUITE_P(Software, ValidationCases,
                         ::testing::Values(BackendCase{"Software", proxel::Backends::None, proxel::Backend::Empty,
                                                       proxel::DeviceType::CPU}),
                         CaseName);

}  // namespace
}  // namespace strova::conformance
