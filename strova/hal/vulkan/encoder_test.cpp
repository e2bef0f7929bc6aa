// Recording on lavapipe under the validation layer (synchronization validation on):
// passes, draws, copies, compute, and the cache and pipelines behind them. Every test
// submits what it records and checks the pixels or bytes that come back.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qelm/compiler.h"
#include "strova/hal/vulkan/command_encoder.h"
#include "strova/hal/vulkan/conversions.h"
#include "strova/hal/vulkan/device.h"
#include "strova/hal/vulkan/pipeline.h"
#include "strova/hal/vulkan/queue.h"
#include "strova/hal/vulkan/render_pass.h"
#include "strova/hal/vulkan/testing/vulkan_fixture.h"

namespace strova::hal::vulkan {
namespace {

using namespace std::chrono_literals;
using proxel::BufferUsage;
using proxel::TextureFormat;
using proxel::TextureUsage;
using ::testing::HasSubstr;

// The vertices get a fixed depth of 0.5, which the depth test compares against a cleared 0.25.
// Nothing is interpolated: a fully covered pixel gets exactly the uniform colour, so tests can
// compare bytes without a tolerance.
constexpr char kTriangleWgsl[] = R"(
struct U { color: vec4<f32> }
@group(0) @binding(0) var<uniform> u: U;

@vertex
fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> {
  return vec4<f32>(p, 0.5, 1.0);
}

@fragment
fn fs() -> @location(0) vec4<f32> {
  return u.color;
}
)";

// Doubles every word of the buffer; the first four words become the corners of a
// triangle that a later draw reads as vertices.
constexpr char kDoubleWgsl[] = R"(
@group(0) @binding(0) var<storage, read_write> data: array<f32>;

@compute @workgroup_size(1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  data[id.x] = data[id.x] * 2.0;
}
)";

// The bottom-left quadrant in clip space (y up): framebuffer rows near the bottom.
constexpr float kQuadrantTriangle[] = {-1.0f, -1.0f, 0.0f, -1.0f, -1.0f, 0.0f};

// The fixture owns the device and the objects its New*, pipeline and bind group helpers create. A
// helper whose creation fails records a nonfatal failure and hands back null. The error() calls
// streamed behind the expectations are evaluated only when the expectation fails, so they do not
// touch a result that holds a value. Encoders and command buffers are not kept here: their pools
// go back through Submit, DiscardEncoding or a failed EndEncoding.
class EncoderTest : public testing::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function only, so it has to
    // be checked again here before a device is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    open_ = OpenDevice();
    device_ = AsDevice(open_);
    // A fatal failure in SetUp keeps the test body from running, so tests use device_ without
    // checking it.
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    // The device is null when SetUp returned early; the base TearDown still has to run in that
    // case.
    if (device_ != nullptr) {
      // The gated form of Submit does not wait, so work may still be running when a test ends
      // early. Nothing below may be destroyed before the queue is idle.
      EXPECT_TRUE(device_->WaitIdle().has_value());
      // Reverse creation order destroys users before what they were built from: a bind group
      // before its buffer and layout, a view before its texture. Some tests have already destroyed
      // a kept object through the device, so Destroy has to accept a repeat.
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) (*it)->Destroy();
      kept_.clear();
      device_->Destroy();
    }
    // Both members let go of the device before the base class tears down the state it was opened
    // with.
    device_.reset();
    open_ = {};
    VulkanTest::TearDown();
  }

  std::shared_ptr<hal::Buffer> NewBuffer(uint64_t size, BufferUsage usage) {
    hal::BufferDescriptor d;
    d.Size = size;
    d.Usage = usage;
    auto b = device_->CreateBuffer(&d);
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return Keep(b.value_or(nullptr));
  }
  // A host-visible buffer holding `bytes`.
  std::shared_ptr<hal::Buffer> BufferWith(const void* bytes, size_t size, BufferUsage usage) {
    // The caller's usage is widened by CopyDst, and the expectation below demands that a buffer
    // with this usage is mapped, because the contents are written through the pointer and not by a
    // recorded copy.
    auto b = NewBuffer(size, usage | BufferUsage::CopyDst);
    auto* vb = static_cast<Buffer*>(b.get());
    EXPECT_NE(vb->Mapped(), nullptr);
    if (vb->Mapped() != nullptr) std::memcpy(vb->Mapped(), bytes, size);
    return b;
  }
  // Makes 2D textures only; the 1D test fills in its own descriptor. The defaults give a
  // single-sampled texture with one layer and one mip level.
  std::shared_ptr<hal::Texture> NewTexture(uint32_t w, uint32_t h, TextureFormat format, TextureUsage usage,
                                           uint32_t samples = 1, uint32_t layers = 1, uint32_t mips = 1) {
    hal::TextureDescriptor d;
    // For a 2D texture the third extent counts array layers, not depth, which is why `layers` goes
    // there.
    d.Size = {w, h, layers};
    d.MipLevelCount = mips;
    d.SampleCount = samples;
    d.Dimension = proxel::TextureDimension::k2D;
    d.Format = format;
    d.Usage = usage;
    auto t = device_->CreateTexture(&d);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return Keep(t.value_or(nullptr));
  }
  // The view covers exactly one mip level, as Vulkan demands of a framebuffer attachment, and one
  // layer. A test that renders into a smaller level passes its index as `base_mip`.
  std::shared_ptr<hal::TextureView> NewView(const std::shared_ptr<hal::Texture>& t, uint32_t base_mip = 0) {
    hal::TextureViewDescriptor d;
    d.BaseMipLevel = base_mip;
    d.MipLevelCount = 1;
    d.ArrayLayerCount = 1;
    d.Dimension = proxel::TextureViewDimension::k2D;
    auto v = device_->CreateTextureView(t, &d);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return Keep(v.value_or(nullptr));
  }
  // The encoder comes back already recording. A test that needs one that has not begun has to
  // create it from the device directly.
  std::shared_ptr<hal::CommandEncoder> Begin() {
    hal::CommandEncoderDescriptor d;
    auto enc = device_->CreateCommandEncoder(&d);
    EXPECT_TRUE(enc.has_value()) << enc.error().Message();
    if (!enc) return nullptr;
    EXPECT_TRUE((*enc)->BeginEncoding("test").has_value());
    return *enc;
  }
  // Ends, submits through the queue and waits for completion; with a `gate`, submits
  // directly behind a wait for timeline value `wait` of it and does not wait.
  void Submit(const std::shared_ptr<hal::CommandEncoder>& enc, vk::Semaphore gate = 0, uint64_t wait = 0) {
    // Recording calls return no status, so a bad copy or pass recorded earlier shows up here. The
    // assertion leaves only this helper; the calling test goes on.
    auto cb = enc->EndEncoding();
    ASSERT_TRUE(cb.has_value()) << cb.error().Message();
    if (gate == 0) {
      ASSERT_TRUE(device_->Queue()->Submit({&*cb, 1}, nullptr, 0).has_value());
      // The wait is bounded, so a submission that hangs fails the test after five seconds instead
      // of blocking the run.
      ASSERT_TRUE(device_->Tracker()->WaitForLatest(5s).has_value());
      // Freed only after the wait, since the pool behind the command buffer may be handed to the
      // next encoder and must not be reset while the device still executes from it.
      device_->FreeCommandBuffer(*cb);
      return;
    }
    // The gated path passes the raw handle straight to the tracker, because the queue call above
    // takes no semaphore. It therefore has to do the bookkeeping for the command buffer itself.
    auto vcb = std::static_pointer_cast<CommandBuffer>(*cb);
    const vk::CommandBuffer handle = vcb->Handle();
    // Waiting at all commands holds back every stage, so nothing in the command buffer can start,
    // or complete, before the gate reaches `wait`.
    const vk::Flags stage = vk::PipelineStageAllCommandsBit;
    SubmitRequest r;
    // Each of these spans points at a single local or parameter, so the request is only good until
    // this function returns; the tracker call below consumes it in time.
    r.CommandBuffers = {&handle, 1};
    r.WaitSemaphores = {&gate, 1};
    r.WaitValues = {&wait, 1};
    r.WaitStages = {&stage, 1};
    auto value = device_->Tracker()->Submit(device_->Queue()->Handle(), r);
    ASSERT_TRUE(value.has_value()) << value.error().Message();
    // The timeline value must be recorded before the command buffer is freed: the work is still
    // pending here, and this value is what tells when it has finished.
    vcb->MarkSubmitted(*value);
    device_->FreeCommandBuffer(*cb);
  }
  // Copies `bytes_per_row` x `rows` of mip `mip`, layer `layer` into a host buffer.
  std::vector<uint8_t> Read(const std::shared_ptr<hal::Texture>& t, uint32_t w, uint32_t h, uint32_t texel,
                            uint32_t mip = 0, uint32_t layer = 0) {
    // Rows in the buffer are padded to a multiple of 256 bytes. A 16 pixel RGBA8 row has 64 bytes
    // and gets a pitch of 256; a row of exactly 256 bytes stays at 256.
    const uint32_t pitch = (w * texel + 255) / 256 * 256;
    // The product is taken in 64 bits so that a large image cannot wrap it. A 16x16 RGBA8 read
    // needs 256 * 16 = 4096 bytes.
    auto buffer = NewBuffer(uint64_t{pitch} * h, BufferUsage::MapRead | BufferUsage::CopyDst);
    // The copy goes into an encoder and submission of its own, so it sees everything submitted
    // before the call but nothing from a recording that is still open.
    auto enc = Begin();
    BufferTextureCopy c;
    c.BufferLayout.BytesPerRow = pitch;
    c.TextureBase.MipLevel = mip;
    c.TextureBase.Origin = {0, 0, layer};
    c.Size = {w, h, 1};
    enc->CopyTextureToBuffer(t, buffer, {&c, 1});
    Submit(enc);
    std::vector<uint8_t> out;
    // The mapped bytes may be read here because Submit, called without a gate, has already waited
    // for the copy to complete.
    const uint8_t* p = static_cast<Buffer*>(buffer.get())->Mapped();
    // Drops the padding of each row. The result holds w * texel bytes per row, the tight layout
    // that Pixel indexes and that whole-image comparisons rely on.
    for (uint32_t y = 0; y < h; ++y) out.insert(out.end(), p + y * pitch, p + y * pitch + w * texel);
    return out;
  }
  // The WGSL is compiled when the module is created, so a shader error fails here with the
  // compiler's message and not later at pipeline creation.
  std::shared_ptr<hal::ShaderModule> Module(const char* wgsl) {
    hal::ShaderModuleDescriptor d;
    d.Source.WGSL = wgsl;
    auto m = device_->CreateShaderModule(&d);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return Keep(m.value_or(nullptr));
  }
  // A layout with one buffer binding of `type` at group 0, binding 0.
  std::shared_ptr<hal::BindGroupLayout> BufferLayout(proxel::BufferBindingType type) {
    hal::BindGroupLayoutDescriptor d;
    proxel::BindGroupLayoutEntry e;
    e.Binding = 0;
    // Visible to all stages, so the same helper serves the fragment shader's uniform buffer and
    // the compute shader's storage buffer.
    e.Visibility = proxel::ShaderStage::All;
    e.Buffer = proxel::BufferBindingLayout{.Type = type};
    d.Entries.push_back(e);
    auto l = device_->CreateBindGroupLayout(&d);
    EXPECT_TRUE(l.has_value());
    return Keep(l.value_or(nullptr));
  }
  // The position in BindGroupLayouts is the group index, so the single entry becomes group 0, the
  // index the test shaders and SetBindGroup calls use.
  std::shared_ptr<hal::PipelineLayout> PipelineLayoutOf(const std::shared_ptr<hal::BindGroupLayout>& group) {
    hal::PipelineLayoutDescriptor d;
    d.BindGroupLayouts.push_back(group);
    auto l = device_->CreatePipelineLayout(&d);
    EXPECT_TRUE(l.has_value());
    return Keep(l.value_or(nullptr));
  }
  // The counterpart of BufferLayout, with one buffer at binding 0. Offset and size keep their
  // defaults. The entry names the buffer by native handle, so it is kept_ that holds the buffer
  // object for the length of the test.
  std::shared_ptr<hal::BindGroup> Group(const std::shared_ptr<hal::BindGroupLayout>& layout,
                                        const std::shared_ptr<hal::Buffer>& buffer) {
    hal::BindGroupDescriptor d;
    d.Layout = layout;
    d.Entries.push_back({.Binding = 0, .Resource = proxel::BufferBinding{.Buffer = buffer->NativeHandle()}});
    auto g = device_->CreateBindGroup(&d);
    EXPECT_TRUE(g.has_value()) << g.error().Message();
    return Keep(g.value_or(nullptr));
  }
  // Describes a pipeline for kTriangleWgsl, returned by value so that tests can adjust it: drop
  // the vertex buffer, add depth state or add a second target. `samples` and `format` have to
  // match the colour attachment of the pass the pipeline is used in.
  hal::RenderPipelineDescriptor TriangleDesc(const std::shared_ptr<hal::ShaderModule>& module,
                                             const std::shared_ptr<hal::PipelineLayout>& layout, uint32_t samples,
                                             TextureFormat format = TextureFormat::RGBA8Unorm) {
    hal::RenderPipelineDescriptor d;
    d.Layout = layout;
    d.Vertex.Module = module;
    d.Vertex.EntryPoint = "vs";
    // One vertex is two 32-bit floats, hence the stride of 8; the attribute starts at offset 0 and
    // feeds location 0.
    d.Vertex.Buffers.push_back({.ArrayStride = 8,
                                .StepMode = proxel::VertexStepMode::Vertex,
                                .Attributes = {{proxel::VertexFormat::Float32x2, 0, 0}}});
    d.Primitive.Topology = proxel::PrimitiveTopology::TriangleList;
    d.Multisample.Count = samples;
    d.Fragment = hal::FragmentState{.Module = module, .EntryPoint = "fs", .Targets = {}};
    // Without blending the fragment output replaces the cleared colour, so a drawn pixel does not
    // depend on what was there before.
    d.Fragment->Targets.push_back({.Format = format, .Blend = std::nullopt, .WriteMask = proxel::ColorWriteMask::All});
    return d;
  }
  std::shared_ptr<hal::RenderPipeline> Pipeline(const hal::RenderPipelineDescriptor& d) {
    auto p = device_->CreateRenderPipeline(&d);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return Keep(p.value_or(nullptr));
  }
  // Describes a pass with one colour attachment that is stored at the end. `clear` matters only
  // with LoadOp::Clear, and a null `resolve` means that nothing is resolved. Tests add a depth
  // attachment to the result themselves.
  static hal::RenderPassDescriptor Pass(std::shared_ptr<hal::TextureView> view, proxel::LoadOp load,
                                        proxel::Color clear = {}, std::shared_ptr<hal::TextureView> resolve = nullptr) {
    hal::RenderPassDescriptor d;
    d.ColorAttachments.push_back({.View = std::move(view),
                                  .ResolveTarget = std::move(resolve),
                                  .LoadOp = load,
                                  .StoreOp = proxel::StoreOp::Store,
                                  .ClearValue = clear});
    return d;
  }
  RenderPassCache& Cache() { return *device_->GetRenderPassCache(); }

  // What one triangle draw needs.
  struct Triangle {
    std::shared_ptr<hal::RenderPipeline> pipeline;
    std::shared_ptr<hal::BindGroup> group;
    std::shared_ptr<hal::Buffer> vertices;
  };
  // The module, layouts and uniform buffer made on the way are not part of the result; kept_ holds
  // them until teardown. Taking the colour as a reference to an array of four floats lets the
  // compiler reject any other length.
  Triangle MakeTriangle(uint32_t samples, const float (&color)[4]) {
    auto module = Module(kTriangleWgsl);
    auto group_layout = BufferLayout(proxel::BufferBindingType::Uniform);
    Triangle t;
    t.pipeline = Pipeline(TriangleDesc(module, PipelineLayoutOf(group_layout), samples));
    // 16 bytes are the four floats of `color`, the size of the shader's vec4<f32> uniform.
    t.group = Group(group_layout, BufferWith(color, 16, BufferUsage::Uniform));
    t.vertices = BufferWith(kQuadrantTriangle, sizeof kQuadrantTriangle, BufferUsage::Vertex);
    return t;
  }
  // Bind group first: it must be bound once the pipeline is set.
  static void Draw(hal::RenderPassEncoder& pass, const Triangle& t) {
    pass.SetBindGroup(0, t.group, {});
    pass.SetPipeline(t.pipeline);
    pass.SetVertexBuffer(0, t.vertices, 0);
    pass.Draw(3, 1, 0, 0);
  }

  // Objects the test made, destroyed in reverse order before the device.
  template <class T>
  std::shared_ptr<T> Keep(std::shared_ptr<T> object) {
    // Null is passed through but not stored, so TearDown can call Destroy on each entry without a
    // check.
    if (object != nullptr) kept_.push_back(object);
    return object;
  }

  hal::OpenDevice open_;
  // The opened device as the backend's own type, which gives tests the tracker, the render pass
  // cache and the destruction counters. It stays null until SetUp got that far.
  std::shared_ptr<Device> device_;
  std::vector<std::shared_ptr<hal::Resource>> kept_;
};

// RGBA8 pixel at (x, y) of a tightly read image `w` wide.
std::array<uint8_t, 4> Pixel(const std::vector<uint8_t>& img, uint32_t w, uint32_t x, uint32_t y) {
  // With w = 16, pixel (2, 13) starts at (13 * 16 + 2) * 4 = 840. The image must have no row
  // padding, and the coordinates are not checked.
  const size_t i = (size_t{y} * w + x) * 4;
  return {img[i], img[i + 1], img[i + 2], img[i + 3]};
}
// Components of 0 and 1 convert exactly to 0 and 255 in RGBA8Unorm, so these can be compared for
// equality.
constexpr std::array<uint8_t, 4> kGreen = {0, 255, 0, 255};
constexpr std::array<uint8_t, 4> kBlue = {0, 0, 255, 255};
constexpr std::array<uint8_t, 4> kRed = {255, 0, 0, 255};

// Both rounds use the same view and operations, so the second must find its render pass and
// framebuffer in the cache. The read between them copies from the texture, which means the second
// pass meets it after a different use.
TEST_F(EncoderTest, ClearedPassReadsBackAndRepeatsWithoutNewObjects) {
  auto tex = NewTexture(8, 8, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment | TextureUsage::CopySrc);
  auto view = NewView(tex);
  for (int frame = 0; frame < 2; ++frame) {
    auto enc = Begin();
    auto desc = Pass(view, proxel::LoadOp::Clear, {1, 0, 0, 1});
    // No draw is recorded: the clear is the load operation of the pass, so beginning and ending it
    // is enough to fill the texture.
    enc->BeginRenderPass(&desc)->End();
    Submit(enc);
    // (7, 7) is the last pixel of the image, so a render area smaller than the texture would leave
    // it without the clear colour.
    EXPECT_EQ(Pixel(Read(tex, 8, 8, 4), 8, 7, 7), kRed);
  }
  EXPECT_EQ(Cache().RenderPassCount(), 1u);
  EXPECT_EQ(Cache().FramebufferCount(), 1u);
  // Destroying the view drops its framebuffer.
  device_->DestroyTextureView(view);
  EXPECT_EQ(Cache().FramebufferCount(), 0u);
}

// The triangle covers the bottom-left quadrant of the image: the viewport flip puts
// clip-space y up on the framebuffer's y down, and the uniform colour reaches the
// fragment shader although its bind group was set before the pipeline.
TEST_F(EncoderTest, WgslTriangleDrawsExpectedPixels) {
  // The alpha is 1 as well, so the expected pixel is kGreen in all four bytes.
  const float green[4] = {0, 1, 0, 1};
  Triangle t = MakeTriangle(1, green);
  auto tex = NewTexture(16, 16, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment | TextureUsage::CopySrc);
  auto enc = Begin();
  auto desc = Pass(NewView(tex), proxel::LoadOp::Clear, {0, 0, 1, 1});
  auto pass = enc->BeginRenderPass(&desc);
  Draw(*pass, t);
  pass->End();
  Submit(enc);
  auto img = Read(tex, 16, 16, 4);
  // The centre of pixel (2, 13) is at x = 2.5 / 16 * 2 - 1 = -0.6875 and, with the flip, y =
  // -0.6875. Their sum -1.375 is below -1, the line of the triangle's long edge, so the pixel is
  // covered.
  EXPECT_EQ(Pixel(img, 16, 2, 13), kGreen);
  // The mirror image of the pixel above. Without the flip the triangle would land here, and the
  // two expectations would both fail.
  EXPECT_EQ(Pixel(img, 16, 2, 2), kBlue);
  EXPECT_EQ(Pixel(img, 16, 13, 13), kBlue);
}

// One pass renders a texture that the next samples: the render pass dependencies order
// the attachment writes before the fragment reads (synchronization validation checks).
TEST_F(EncoderTest, RenderedTextureIsReadByALaterPass) {
  // Draws one triangle that reaches out to 3 in x and y and so covers the whole target, with
  // corners taken from the vertex index. textureLoad fetches the texel at the pixel's own integer
  // position, so neither a sampler nor filtering is involved.
  constexpr char kCopyWgsl[] = R"(
@group(0) @binding(0) var src: texture_2d<f32>;

@vertex
fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[i], 0.0, 1.0);
}

@fragment
fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
  return textureLoad(src, vec2<i32>(pos.xy), 0);
}
)";
  hal::BindGroupLayoutDescriptor gd;
  proxel::BindGroupLayoutEntry e;
  e.Visibility = proxel::ShaderStage::Fragment;
  e.Texture = proxel::TextureBindingLayout{.SampleType = proxel::TextureSampleType::Float,
                                           .ViewDimension = proxel::TextureViewDimension::k2D};
  gd.Entries.push_back(e);
  auto group_layout = Keep(device_->CreateBindGroupLayout(&gd).value_or(nullptr));
  ASSERT_NE(group_layout, nullptr);
  auto module = Module(kCopyWgsl);
  hal::RenderPipelineDescriptor pd = TriangleDesc(module, PipelineLayoutOf(group_layout), 1);
  // This vertex shader takes only the vertex index, so the vertex buffer that TriangleDesc
  // describes has to go.
  pd.Vertex.Buffers.clear();
  auto pipeline = Pipeline(pd);

  auto src = NewTexture(8, 8, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment | TextureUsage::TextureBinding);
  auto dst = NewTexture(8, 8, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment | TextureUsage::CopySrc);
  auto src_view = NewView(src);
  hal::BindGroupDescriptor bd;
  bd.Layout = group_layout;
  bd.Entries.push_back({.Binding = 0, .Resource = proxel::TextureViewBinding{.TextureView = src_view->NativeHandle()}});
  auto group = Keep(device_->CreateBindGroup(&bd).value_or(nullptr));
  ASSERT_NE(group, nullptr);

  // The second colour shows that the later pass reads what was just rendered and not the contents
  // of the previous round. It also takes the source back from being sampled to being an
  // attachment, with the same bind group.
  for (const proxel::Color& c : {proxel::Color{1, 0, 0, 1}, proxel::Color{0, 1, 0, 1}}) {
    // Both passes go into one command buffer, so no wait between submissions can hide a missing
    // dependency.
    auto enc = Begin();
    auto d1 = Pass(src_view, proxel::LoadOp::Clear, c);
    enc->BeginRenderPass(&d1)->End();
    auto d2 = Pass(NewView(dst), proxel::LoadOp::Clear);
    auto pass = enc->BeginRenderPass(&d2);
    pass->SetPipeline(pipeline);
    pass->SetBindGroup(0, group, {});
    pass->Draw(3, 1, 0, 0);
    pass->End();
    Submit(enc);
    // The drawn triangle covers every pixel, so any position would do; the colour expected is the
    // one the source was cleared to in this round.
    EXPECT_EQ(Pixel(Read(dst, 8, 8, 4), 8, 5, 3), (c.R == 1 ? kRed : kGreen));
  }
}

// A 4x pass stored and resolved, then loaded again in a second pass and resolved into
// another texture: the multisampled contents survive between the passes.
TEST_F(EncoderTest, MultisampledColourIsStoredAcrossResolvingPasses) {
  const float green[4] = {0, 1, 0, 1};
  // The pipeline is made for 4 samples because its sample count has to equal that of the
  // attachment it draws into.
  Triangle t = MakeTriangle(4, green);
  // The multisampled texture has no CopySrc usage and is never read directly. Its contents are
  // judged by what the two passes resolve from it.
  auto msaa = NewTexture(16, 16, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment, 4);
  auto first = NewTexture(16, 16, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment | TextureUsage::CopySrc);
  auto second = NewTexture(16, 16, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment | TextureUsage::CopySrc);
  auto msaa_view = NewView(msaa);
  auto enc = Begin();
  auto d1 = Pass(msaa_view, proxel::LoadOp::Clear, {0, 0, 1, 1}, NewView(first));
  auto p1 = enc->BeginRenderPass(&d1);
  Draw(*p1, t);
  p1->End();
  // Nothing is drawn in this pass, so green in `second` can come only from the samples that the
  // first pass stored. The clear colour is left empty because Load ignores it.
  auto d2 = Pass(msaa_view, proxel::LoadOp::Load, {}, NewView(second));
  enc->BeginRenderPass(&d2)->End();
  Submit(enc);
  auto img = Read(second, 16, 16, 4);
  EXPECT_EQ(Pixel(img, 16, 2, 13), kGreen);
  EXPECT_EQ(Pixel(img, 16, 13, 2), kBlue);
  // Both images are resolved from the same samples, so they must agree in every byte, including
  // pixels that the triangle's edge covers only in part.
  EXPECT_EQ(Read(first, 16, 16, 4), img);
}

// The attachment descriptions a key gives: the store operation of a resolving pass is
// the caller's, and loads start from the layout the image rests in.
TEST(RenderPassDescriptionTest, AttachmentsFollowTheKey) {
  RenderPassKey key;
  key.ColorFormat = vk::FormatB8g8r8a8Unorm;
  key.ColorLoadOp = vk::AttachmentLoadOpLoad;
  key.ColorStoreOp = vk::AttachmentStoreOpStore;
  key.DepthFormat = vk::FormatD32SfloatS8Uint;
  // Depth is cleared but stencil is loaded. The two share one attachment description, so the load
  // of either decides its initial layout.
  key.DepthLoadOp = vk::AttachmentLoadOpClear;
  key.StencilLoadOp = vk::AttachmentLoadOpLoad;
  key.SampleCount = 4;
  key.ColorFinalLayout = vk::ImageLayoutPresentSrcKhr;
  key.HasResolve = true;
  RenderPassLayout l = DescribeRenderPass(key);
  // The order is colour, resolve target, depth, and the references checked below are indices into
  // this list.
  ASSERT_EQ(l.Attachments.size(), 3u);
  EXPECT_EQ(l.ColorRef, 0u);
  EXPECT_EQ(l.ResolveRef, 1u);
  EXPECT_EQ(l.DepthRef, 2u);
  EXPECT_EQ(l.Attachments[0].StoreOp, vk::AttachmentStoreOpStore);
  // The colour is loaded, so it must start in a defined layout. A multisampled image begins and
  // ends in the attachment layout, because it is the resolve target that moves on to the key's
  // final layout.
  EXPECT_EQ(l.Attachments[0].InitialLayout, vk::ImageLayoutColorAttachmentOptimal);
  EXPECT_EQ(l.Attachments[0].FinalLayout, vk::ImageLayoutColorAttachmentOptimal);
  EXPECT_EQ(l.Attachments[1].Samples, vk::SampleCount1Bit);
  EXPECT_EQ(l.Attachments[1].FinalLayout, vk::ImageLayoutPresentSrcKhr);
  // The stencil is loaded, so the depth/stencil contents must not start undefined.
  EXPECT_EQ(l.Attachments[2].InitialLayout, vk::ImageLayoutDepthStencilAttachmentOptimal);

  // HasResolve with a single sample asks for a resolve that has no meaning. The description drops
  // it, and the colour attachment takes the final layout itself. As the colour is now cleared, its
  // old contents do not matter and it may start undefined.
  key.HasResolve = true;
  key.SampleCount = 1;
  key.ColorLoadOp = vk::AttachmentLoadOpClear;
  key.DepthFormat = vk::FormatUndefined;
  l = DescribeRenderPass(key);
  ASSERT_EQ(l.Attachments.size(), 1u);
  EXPECT_FALSE(l.ResolveRef.has_value());
  EXPECT_EQ(l.Attachments[0].InitialLayout, vk::ImageLayoutUndefined);
  EXPECT_EQ(l.Attachments[0].FinalLayout, vk::ImageLayoutPresentSrcKhr);

  // Depth alone: attachments that are absent take no slot, so the depth reference moves to index
  // 0. DepthLoadOp is still Clear from the first step, and with the stencil not loaded either, the
  // attachment may start undefined.
  key.ColorFormat = vk::FormatUndefined;
  key.DepthFormat = vk::FormatD32Sfloat;
  key.StencilLoadOp = vk::AttachmentLoadOpDontCare;
  l = DescribeRenderPass(key);
  ASSERT_EQ(l.Attachments.size(), 1u);
  EXPECT_FALSE(l.ColorRef.has_value());
  EXPECT_EQ(l.DepthRef, 0u);
  EXPECT_EQ(l.Attachments[0].InitialLayout, vk::ImageLayoutUndefined);
  // A depth texture that is also sampled is loaded from and left in its resting layout.
  key.DepthFinalLayout = vk::ImageLayoutShaderReadOnlyOptimal;
  // With a load, the initial layout can no longer be undefined and has to be the one the key names
  // as final.
  key.DepthLoadOp = vk::AttachmentLoadOpLoad;
  l = DescribeRenderPass(key);
  EXPECT_EQ(l.Attachments[0].InitialLayout, vk::ImageLayoutShaderReadOnlyOptimal);
  EXPECT_EQ(l.Attachments[0].FinalLayout, vk::ImageLayoutShaderReadOnlyOptimal);
}

// Cases with only a byte count leave width and height to the defaults of TexelBlock, which the
// lookup must then return as well. Compressed formats give the bytes per block and the block's
// size in texels. Depth32FloatStencil8 counts 4 bytes, the size of its 32-bit depth. Undefined and
// a value that is no format yield 0 bytes.
TEST(TexelBlockTest, EveryFormatHasItsCopyFootprint) {
  struct Case {
    TextureFormat format;
    TexelBlock block;
  } cases[] = {
      {TextureFormat::R8Unorm, {1}},          {TextureFormat::RG8Uint, {2}},
      {TextureFormat::RG11B10Ufloat, {4}},    {TextureFormat::RGBA16Float, {8}},
      {TextureFormat::RGBA32Float, {16}},     {TextureFormat::Depth32FloatStencil8, {4}},
      {TextureFormat::BC1RGBAUnorm, {8, 4, 4}}, {TextureFormat::BC7RGBAUnormSrgb, {16, 4, 4}},
      {TextureFormat::EACR11Snorm, {8, 4, 4}}, {TextureFormat::ETC2RGBA8Unorm, {16, 4, 4}},
      {TextureFormat::ASTC10x6UnormSrgb, {16, 10, 6}}, {TextureFormat::ASTC12x12Unorm, {16, 12, 12}},
      {TextureFormat::Undefined, {0}},        {static_cast<TextureFormat>(999), {0}},
  };
  for (const Case& c : cases) {
    const TexelBlock b = TexelBlockOf(c.format);
    // The numeric format is printed on a mismatch, since the loop would otherwise not tell which
    // case failed.
    EXPECT_EQ(b.Bytes, c.block.Bytes) << base::ToUnderlying(c.format);
    EXPECT_EQ(b.Width, c.block.Width) << base::ToUnderlying(c.format);
    EXPECT_EQ(b.Height, c.block.Height) << base::ToUnderlying(c.format);
  }
}

// An upload into one layer of an array texture with padded rows comes back byte for
// byte, and the other layers keep their contents.
TEST_F(EncoderTest, TextureCopiesAddressArrayLayers) {
  // A row of the image takes 4 * 8 = 32 bytes, while rows in the staging buffer are 256 bytes
  // apart, which makes 768 bytes for three rows.
  constexpr uint32_t kW = 4, kH = 3, kTexel = 8;  // RGBA16Float
  auto tex = NewTexture(kW, kH, TextureFormat::RGBA16Float, TextureUsage::CopyDst | TextureUsage::CopySrc, 1, 3);
  std::vector<uint8_t> bytes(256 * kH);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  auto staging = BufferWith(bytes.data(), bytes.size(), BufferUsage::CopySrc);
  auto enc = Begin();
  BufferTextureCopy up;
  up.BufferLayout.BytesPerRow = 256;
  // For a 2D texture the z of the origin selects the array layer: 2 is the last of the three
  // layers.
  up.TextureBase.Origin = {0, 0, 2};
  up.Size = {kW, kH, 1};
  enc->CopyBufferToTexture(staging, tex, {&up, 1});
  up.TextureBase.Origin = {0, 0, 0};
  up.BufferLayout.Offset = 256;  // rows 1.. of the data, 2 rows
  up.Size = {kW, 2, 1};
  enc->CopyBufferToTexture(staging, tex, {&up, 1});
  Submit(enc);
  std::vector<uint8_t> want;
  // Gathers the expected image without padding, the first 32 bytes of each 256-byte row, in the
  // form that Read returns.
  for (uint32_t y = 0; y < kH; ++y) want.insert(want.end(), bytes.begin() + y * 256, bytes.begin() + y * 256 + kW * kTexel);
  EXPECT_EQ(Read(tex, kW, kH, kTexel, 0, 2), want);
  auto layer0 = Read(tex, kW, 2, kTexel, 0, 0);
  EXPECT_TRUE(std::equal(layer0.begin(), layer0.end(), want.begin() + kW * kTexel));
}

// Regions outside a resource record nothing and fail EndEncoding with a clear error.
TEST_F(EncoderTest, OutOfRangeCopiesFailEndEncoding) {
  // 8x8 with two layers and two mip levels: mip 1 is 4x4, and both mip 2 and layer 2 are already
  // out of range.
  auto tex = NewTexture(8, 8, TextureFormat::RGBA8Unorm, TextureUsage::CopyDst | TextureUsage::CopySrc, 1, 2, 2);
  auto buffer = NewBuffer(1024, BufferUsage::CopySrc | BufferUsage::CopyDst);
  auto small = NewBuffer(64, BufferUsage::CopySrc | BufferUsage::CopyDst);
  auto sampled_only = NewTexture(4, 4, TextureFormat::RGBA8Unorm, TextureUsage::TextureBinding);
  // `name` labels a failure, `record` issues the bad command on a fresh encoder, and `error` is a
  // part of the message that EndEncoding must return.
  struct Case {
    const char* name;
    std::function<void(hal::CommandEncoder&)> record;
    const char* error;
  };
  // Arguments run: origin x, y, z, then extent w, h, d, then mip level, buffer offset and bytes
  // per row. A bytes per row of 0 leaves the pitch unspecified; the cases with more than one row
  // give one.
  const auto region = [](uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d, uint32_t mip,
                         uint64_t offset, uint32_t bpr) {
    BufferTextureCopy c;
    c.BufferLayout = {.Offset = offset, .BytesPerRow = bpr, .RowsPerImage = 0};
    c.TextureBase.MipLevel = mip;
    c.TextureBase.Origin = {x, y, z};
    c.Size = {w, h, d};
    return c;
  };
  // Each case breaks one limit. In x, 4 + 5 = 9 exceeds 8; layers 1 and 2 exceed a count of 2; 8
  // rows of 32 bytes exceed the 64-byte buffer; a pitch of 16 is shorter than the 8 * 4 = 32 bytes
  // of a row. The huge values catch checks that add carelessly: offset 2^64 - 4 plus 4 bytes wraps
  // to 0, and source offset 8 plus size 2^64 - 5 wraps to 3.
  const std::vector<Case> cases = {
      {"past the width", [&](auto& e) { auto c = region(4, 0, 0, 5, 1, 1, 0, 0, 0); e.CopyBufferToTexture(buffer, tex, {&c, 1}); }, "exceeds mip 0"},
      {"past the mip", [&](auto& e) { auto c = region(0, 0, 0, 8, 8, 1, 1, 0, 256); e.CopyTextureToBuffer(tex, buffer, {&c, 1}); }, "exceeds mip 1"},
      {"missing mip", [&](auto& e) { auto c = region(0, 0, 0, 1, 1, 1, 2, 0, 0); e.CopyBufferToTexture(buffer, tex, {&c, 1}); }, "mip level 2"},
      {"past the layers", [&](auto& e) { auto c = region(0, 0, 1, 1, 1, 2, 0, 0, 0); e.CopyBufferToTexture(buffer, tex, {&c, 1}); }, "exceeds"},
      {"past the buffer", [&](auto& e) { auto c = region(0, 0, 0, 8, 8, 1, 0, 0, 32); e.CopyTextureToBuffer(tex, small, {&c, 1}); }, "past the buffer"},
      {"huge offset", [&](auto& e) { auto c = region(0, 0, 0, 1, 1, 1, 0, ~uint64_t{0} - 3, 0); e.CopyBufferToTexture(buffer, tex, {&c, 1}); }, "past the buffer"},
      {"short rows", [&](auto& e) { auto c = region(0, 0, 0, 8, 2, 1, 0, 0, 16); e.CopyBufferToTexture(buffer, tex, {&c, 1}); }, "bytes per row"},
      {"without usage", [&](auto& e) { auto c = region(0, 0, 0, 1, 1, 1, 0, 0, 0); e.CopyBufferToTexture(buffer, sampled_only, {&c, 1}); }, "without CopyDst"},
      {"buffer overflow", [&](auto& e) { BufferCopy c{.SrcOffset = 8, .DstOffset = 0, .Size = ~uint64_t{0} - 4}; e.CopyBufferToBuffer(buffer, small, {&c, 1}); }, "exceeds buffers"},
      {"buffer past dst", [&](auto& e) { BufferCopy c{.SrcOffset = 0, .DstOffset = 32, .Size = 33}; e.CopyBufferToBuffer(buffer, small, {&c, 1}); }, "exceeds buffers"},
  };
  for (const Case& c : cases) {
    auto enc = Begin();
    c.record(*enc);
    // A failed EndEncoding returns its pool at once, and the next case takes it again. Ten cases
    // in a row therefore leave one free pool behind and not ten.
    auto cb = enc->EndEncoding();
    ASSERT_FALSE(cb.has_value()) << c.name;
    EXPECT_THAT(cb.error().Message(), HasSubstr(c.error)) << c.name;
  }
  // Every failed encoder gave its pool back.
  EXPECT_EQ(device_->FreeAllocatorCount(), 1u);
}

// A pass that could not begin records nothing, so its draws cannot reach the driver
// outside a render pass, and the command buffer is refused.
TEST_F(EncoderTest, PassThatFailedToBeginFailsEndEncoding) {
  const float green[4] = {0, 1, 0, 1};
  Triangle t = MakeTriangle(1, green);
  auto tex = NewTexture(4, 4, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment);
  auto view = NewView(tex);
  // The view object is still held here but its Vulkan view is gone, which is the first way for a
  // pass to fail. The empty descriptor in the loop, without any attachment, is the second.
  device_->DestroyTextureView(view);
  for (auto desc : {Pass(view, proxel::LoadOp::Clear), hal::RenderPassDescriptor{}}) {
    auto enc = Begin();
    // Even when it cannot begin, the call returns a pass object, so callers can go on drawing and
    // ending it without a check; the error waits for EndEncoding.
    auto pass = enc->BeginRenderPass(&desc);
    Draw(*pass, t);
    pass->End();
    auto cb = enc->EndEncoding();
    ASSERT_FALSE(cb.has_value());
    // The encoder's own prefix comes first and the reason from the render pass follows, so the
    // message tells both the stage and the cause.
    EXPECT_THAT(cb.error().Message(), HasSubstr("vulkan: command recording failed: vulkan: render pass"));
  }
  // Two colour attachments are refused rather than half drawn.
  auto enc = Begin();
  auto two = Pass(NewView(tex), proxel::LoadOp::Clear);
  // Pushing an element of the vector onto itself is well defined in the standard library, even
  // when the vector has to reallocate.
  two.ColorAttachments.push_back(two.ColorAttachments[0]);
  enc->BeginRenderPass(&two)->End();
  auto cb = enc->EndEncoding();
  ASSERT_FALSE(cb.has_value());
  EXPECT_THAT(cb.error().Message(), HasSubstr("one colour attachment, got 2"));
}

// Rendering into mip 1 uses a framebuffer of that level's size and leaves mip 0 alone.
TEST_F(EncoderTest, PassIntoAMipLevelUsesItsSize) {
  auto tex = NewTexture(8, 8, TextureFormat::RGBA8Unorm,
                        TextureUsage::RenderAttachment | TextureUsage::CopySrc | TextureUsage::TextureBinding, 1, 1, 2);
  auto enc = Begin();
  auto d0 = Pass(NewView(tex, 0), proxel::LoadOp::Clear, {0, 0, 1, 1});
  enc->BeginRenderPass(&d0)->End();
  auto d1 = Pass(NewView(tex, 1), proxel::LoadOp::Clear, {1, 0, 0, 1});
  enc->BeginRenderPass(&d1)->End();
  Submit(enc);
  // Mip 1 of an 8x8 texture is 4x4, so (3, 3) is its last pixel and shows that the clear covered
  // the whole level.
  EXPECT_EQ(Pixel(Read(tex, 4, 4, 4, 1), 4, 3, 3), kRed);
  // Mip 0 was cleared first. If the later pass had reached it, this pixel would be red.
  EXPECT_EQ(Pixel(Read(tex, 8, 8, 4, 0), 8, 7, 7), kBlue);
}

// An explicit transition of one layer moves the whole texture, so the copy of another
// layer that follows starts from the layout that layer is really in.
TEST_F(EncoderTest, TransitionOfOneLayerMovesTheTexture) {
  auto tex = NewTexture(4, 4, TextureFormat::RGBA8Unorm,
                        TextureUsage::TextureBinding | TextureUsage::CopySrc | TextureUsage::CopyDst, 1, 2);
  auto enc = Begin();
  // The range names only layer 1, while the read below copies layer 0. If only layer 1 were moved
  // but the whole texture tracked as moved, that copy would start from the wrong layout.
  TextureBarrier barrier{.Texture = tex,
                         .Range = {.BaseArrayLayer = 1, .ArrayLayerCount = 1},
                         .Usage = {TextureUsage::TextureBinding, TextureUsage::CopySrc}};
  enc->TransitionTextures({&barrier, 1});
  Submit(enc);
  // Nothing was written to the texture, so the test also expects new textures to read as zero: 4 *
  // 4 pixels of 4 bytes, 64 zero bytes.
  EXPECT_EQ(Read(tex, 4, 4, 4, 0, 0), std::vector<uint8_t>(4 * 4 * 4, 0));
}

// A depth texture is moved to depth layouts, keeps its contents from one pass to the
// next (cleared in one, loaded and tested in the other) and is copied out.
TEST_F(EncoderTest, DepthAttachmentUsesDepthLayoutsAndKeepsContents) {
  auto depth = NewTexture(8, 8, TextureFormat::Depth32Float, TextureUsage::RenderAttachment | TextureUsage::CopySrc);
  auto color = NewTexture(8, 8, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment | TextureUsage::CopySrc);
  auto depth_view = NewView(depth);
  auto module = Module(kTriangleWgsl);
  auto group_layout = BufferLayout(proxel::BufferBindingType::Uniform);
  auto desc = TriangleDesc(module, PipelineLayoutOf(group_layout), 1);
  desc.DepthStencil.emplace();
  desc.DepthStencil->Format = TextureFormat::Depth32Float;
  desc.DepthStencil->DepthWriteEnabled = true;
  // The triangle passes only where its 0.5 is less than the stored depth. Against the stored 0.25
  // it fails, and a failed test writes neither colour nor depth.
  desc.DepthStencil->DepthCompare = proxel::CompareFunction::Less;
  const float green[4] = {0, 1, 0, 1};
  // Put together by hand because MakeTriangle builds its pipeline without depth state, and the
  // draw pass here has a depth attachment.
  Triangle t{Pipeline(desc), Group(group_layout, BufferWith(green, 16, BufferUsage::Uniform)),
             BufferWith(kQuadrantTriangle, sizeof kQuadrantTriangle, BufferUsage::Vertex)};

  auto enc = Begin();
  // An explicit transition to attachment use gives a depth layout, not a colour one.
  TextureBarrier barrier{.Texture = depth, .Range = {}, .Usage = {TextureUsage::None, TextureUsage::RenderAttachment}};
  enc->TransitionTextures({&barrier, 1});
  hal::RenderPassDescriptor clear;
  clear.DepthStencilAttachment = hal::RenderPassDepthStencilAttachment{
      .View = depth_view, .DepthLoadOp = proxel::LoadOp::Clear, .DepthStoreOp = proxel::StoreOp::Store,
      .DepthClearValue = 0.25f};
  enc->BeginRenderPass(&clear)->End();  // depth-only pass
  // The triangle's depth 0.5 fails against 0.25: the colour stays blue.
  auto draw = Pass(NewView(color), proxel::LoadOp::Clear, {0, 0, 1, 1});
  draw.DepthStencilAttachment = hal::RenderPassDepthStencilAttachment{
      .View = depth_view, .DepthLoadOp = proxel::LoadOp::Load, .DepthStoreOp = proxel::StoreOp::Store};
  auto pass = enc->BeginRenderPass(&draw);
  Draw(*pass, t);
  pass->End();
  Submit(enc);
  // Pixel (1, 6) has its centre at (-0.625, -0.625) in clip space, inside the triangle, since the
  // sum -1.25 is below -1. Blue therefore means that the depth test rejected it and not that the
  // triangle missed it.
  EXPECT_EQ(Pixel(Read(color, 8, 8, 4), 8, 1, 6), kBlue);
  auto d = Read(depth, 8, 8, 4);
  float v = 0;
  // The same pixel as above, at byte (6 * 8 + 1) * 4 = 196. The copy turns raw bytes into a float
  // without reading them through a pointer of another type.
  std::memcpy(&v, d.data() + (6 * 8 + 1) * 4, 4);
  // 0.25 has an exact binary form, so equality is fine. A value of 0.5 would mean that the
  // triangle had written its depth.
  EXPECT_EQ(v, 0.25f);
}

// Compute output read by a later copy and, as vertices, by a later draw: the barrier
// at the end of the pass covers both (synchronization validation checks the hazard).
TEST_F(EncoderTest, ComputeResultsReachCopiesAndDraws) {
  auto module = Module(kDoubleWgsl);
  auto group_layout = BufferLayout(proxel::BufferBindingType::Storage);
  hal::ComputePipelineDescriptor cd;
  cd.Layout = PipelineLayoutOf(group_layout);
  cd.Compute.Module = module;
  auto compute = device_->CreateComputePipeline(&cd);
  ASSERT_TRUE(compute.has_value()) << compute.error().Message();
  Keep(*compute);
  // Half the quadrant triangle; doubled it is the whole one.
  float half[6];
  // Halving and doubling are exact for these values, so the result can be compared with the
  // original for equality.
  for (int i = 0; i < 6; ++i) half[i] = kQuadrantTriangle[i] / 2;
  auto data = BufferWith(half, sizeof half, BufferUsage::Storage | BufferUsage::Vertex | BufferUsage::CopySrc);
  auto readback = NewBuffer(sizeof half, BufferUsage::MapRead | BufferUsage::CopyDst);
  auto group = Group(group_layout, data);

  const float green[4] = {0, 1, 0, 1};
  Triangle t = MakeTriangle(1, green);
  // Only the vertices are exchanged for the compute buffer; those made by MakeTriangle stay in
  // kept_ until teardown.
  t.vertices = data;
  auto tex = NewTexture(16, 16, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment | TextureUsage::CopySrc);

  auto enc = Begin();
  auto cp = enc->BeginComputePass(nullptr);
  cp->SetBindGroup(0, group, {});  // before the pipeline, bound once it is set
  cp->SetPipeline(*compute);
  // Six workgroups of one invocation each, so id.x runs from 0 to 5 and each float is doubled
  // once.
  cp->Dispatch(6, 1, 1);
  cp->End();
  BufferCopy copy{.SrcOffset = 0, .DstOffset = 0, .Size = sizeof half};
  enc->CopyBufferToBuffer(data, readback, {&copy, 1});
  auto desc = Pass(NewView(tex), proxel::LoadOp::Clear, {0, 0, 1, 1});
  auto pass = enc->BeginRenderPass(&desc);
  Draw(*pass, t);
  pass->End();
  Submit(enc);
  float got[6];
  std::memcpy(got, static_cast<Buffer*>(readback.get())->Mapped(), sizeof got);
  EXPECT_THAT(got, ::testing::ElementsAreArray(kQuadrantTriangle));
  // This pixel's centre lies at (-0.6875, -0.6875), outside the halved triangle, whose corners go
  // no further out than -0.5. Green is thus possible only if the draw read the doubled vertices.
  EXPECT_EQ(Pixel(Read(tex, 16, 16, 4), 16, 2, 13), kGreen);
}

// The driver crashes compiling the sampling of a 1D texture through a sampler with
// anisotropy: pipelines whose shaders sample one get the sampler's twin without it,
// whether the shader came as WGSL (the compiler names the samplers) or as SPIR-V (every
// sampler of the pipeline is taken to), and sample the texel as a plain sampler would.
TEST_F(EncoderTest, OneDTexturesAreSampledWithoutAnisotropy) {
  constexpr const char* kOneD = R"(
@group(0) @binding(0) var t: texture_1d<f32>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(2) var<storage, read_write> out: vec4<f32>;
@compute @workgroup_size(1) fn main() { out = textureSampleLevel(t, s, 0.625, 0.0); }
)";
  constexpr const char* kTwoD = R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(2) var<storage, read_write> out: vec4<f32>;
@compute @workgroup_size(1) fn main() { out = textureSampleLevel(t, s, vec2f(0.625, 0.5), 0.0); }
)";
  // The same source is compiled by hand, so that the second module reaches the device as bare
  // SPIR-V and any difference between the two pipelines comes from the route.
  auto bytes = qelm::CompileWithOptions(kOneD, qelm::DefaultOptions());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  hal::ShaderModuleDescriptor spirv;
  // SPIR-V is a stream of 32-bit words while the compiler returns bytes, hence the division by 4.
  spirv.Source.SPIRV.resize(bytes->size() / 4);
  std::memcpy(spirv.Source.SPIRV.data(), bytes->data(), spirv.Source.SPIRV.size() * 4);
  auto fromSpirv = device_->CreateShaderModule(&spirv);
  ASSERT_TRUE(fromSpirv.has_value()) << fromSpirv.error().Message();
  Keep(*fromSpirv);
  EXPECT_TRUE(DeclaresSampledOneDImage(spirv.Source.SPIRV));

  // Matches the bindings of both shaders: texture at 0, sampler at 1, output buffer at 2. Only the
  // texture's dimension differs between them.
  auto layoutFor = [&](proxel::TextureViewDimension dim) {
    hal::BindGroupLayoutDescriptor d;
    d.Entries.resize(3);
    for (uint32_t i = 0; i < 3; ++i) d.Entries[i].Binding = i, d.Entries[i].Visibility = proxel::ShaderStage::Compute;
    d.Entries[0].Texture = proxel::TextureBindingLayout{.SampleType = proxel::TextureSampleType::Float, .ViewDimension = dim};
    d.Entries[1].Sampler = proxel::SamplerBindingLayout{.Type = proxel::SamplerBindingType::Filtering};
    d.Entries[2].Buffer = proxel::BufferBindingLayout{.Type = proxel::BufferBindingType::Storage};
    auto l = device_->CreateBindGroupLayout(&d);
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return Keep(l.value_or(nullptr));
  };
  // Returns the backend type, because IsotropicSets is not part of the common interface. A failed
  // creation passes through as null and is caught by the assertion that follows the three calls.
  auto pipelineFor = [&](const std::shared_ptr<hal::ShaderModule>& module, const std::shared_ptr<hal::BindGroupLayout>& l) {
    hal::ComputePipelineDescriptor cd;
    cd.Layout = PipelineLayoutOf(l);
    cd.Compute.Module = module;
    cd.Compute.EntryPoint = "main";
    auto p = device_->CreateComputePipeline(&cd);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return std::static_pointer_cast<ComputePipeline>(Keep(p.value_or(nullptr)));
  };
  auto oneDLayout = layoutFor(proxel::TextureViewDimension::k1D);
  auto twoDLayout = layoutFor(proxel::TextureViewDimension::k2D);
  auto wgslOneD = pipelineFor(Module(kOneD), oneDLayout);
  auto spirvOneD = pipelineFor(*fromSpirv, oneDLayout);
  auto twoD = pipelineFor(Module(kTwoD), twoDLayout);
  ASSERT_TRUE(wgslOneD && spirvOneD && twoD);
  // The value is a bit mask over bind groups. The WGSL route marks just group 0, which holds the
  // sampler (bit 0); SPIR-V has no such detail and sets all bits; the 2D shader needs none.
  EXPECT_EQ(wgslOneD->IsotropicSets(), 1u);
  EXPECT_EQ(spirvOneD->IsotropicSets(), ~0u);
  EXPECT_EQ(twoD->IsotropicSets(), 0u);

  // Four texels, the third (which 0.625 falls in the middle of) opaque orange.
  const uint8_t texels[16] = {0, 0, 0, 0, 0, 0, 0, 0, 255, 128, 0, 255, 0, 0, 0, 0};
  auto upload = BufferWith(texels, sizeof texels, BufferUsage::CopySrc);
  // Filled in by hand because NewTexture makes 2D textures only.
  hal::TextureDescriptor td;
  td.Size = {4, 1, 1};
  td.MipLevelCount = 1;
  td.SampleCount = 1;
  td.Dimension = proxel::TextureDimension::k1D;
  td.Format = TextureFormat::RGBA8Unorm;
  td.Usage = TextureUsage::TextureBinding | TextureUsage::CopyDst;
  auto texture = device_->CreateTexture(&td);
  ASSERT_TRUE(texture.has_value()) << texture.error().Message();
  Keep(*texture);
  hal::TextureViewDescriptor vd;
  vd.MipLevelCount = 1;
  vd.ArrayLayerCount = 1;
  vd.Dimension = proxel::TextureViewDimension::k1D;
  auto view = device_->CreateTextureView(*texture, &vd);
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  Keep(*view);
  hal::SamplerDescriptor sd;
  // Anisotropy calls for linear filtering in all three places. The sample position 0.625 * 4 = 2.5
  // is the centre of texel 2, where a linear filter returns that texel unmixed.
  sd.MagFilter = sd.MinFilter = sd.MipmapFilter = proxel::FilterMode::Linear;
  sd.Anisotropy = 16;
  auto sampler = device_->CreateSampler(&sd);
  ASSERT_TRUE(sampler.has_value()) << sampler.error().Message();
  Keep(*sampler);
  auto out = NewBuffer(16, BufferUsage::Storage | BufferUsage::MapRead);
  hal::BindGroupDescriptor gd;
  gd.Layout = oneDLayout;
  gd.Entries = {{.Binding = 0, .Resource = proxel::TextureViewBinding{.TextureView = (*view)->NativeHandle()}},
                {.Binding = 1, .Resource = proxel::SamplerBinding{.Sampler = (*sampler)->NativeHandle()}},
                {.Binding = 2, .Resource = proxel::BufferBinding{.Buffer = out->NativeHandle()}}};
  auto group = device_->CreateBindGroup(&gd);
  ASSERT_TRUE(group.has_value()) << group.error().Message();
  Keep(*group);
  // A nonzero handle shows that the group carries a second descriptor set, with the sampler's
  // twin, next to its ordinary one.
  EXPECT_NE(std::static_pointer_cast<BindGroup>(*group)->IsotropicHandle(), 0u);

  for (const auto& pipeline : {wgslOneD, spirvOneD}) {
    auto enc = Begin();
    BufferTextureCopy c;
    c.BufferLayout.BytesPerRow = 256;
    c.Size = {4, 1, 1};
    enc->CopyBufferToTexture(upload, *texture, {&c, 1});
    auto cp = enc->BeginComputePass(nullptr);
    // Here the pipeline is set before the bind group, the opposite of the order in Draw, so the
    // choice of descriptor set has to work this way round too.
    cp->SetPipeline(pipeline);
    cp->SetBindGroup(0, *group, {});
    cp->Dispatch(1, 1, 1);
    cp->End();
    Submit(enc);
    float got[4];
    std::memcpy(got, static_cast<Buffer*>(out.get())->Mapped(), sizeof got);
    // 128 / 255 has no exact float form, hence the tolerance for green. The other components
    // convert exactly.
    EXPECT_THAT(got, ::testing::ElementsAre(1.0f, ::testing::FloatNear(128 / 255.0f, 1e-6f), 0.0f, 1.0f));
  }
}

TEST_F(EncoderTest, PipelineAndModuleErrorsAreClear) {
  hal::ShaderModuleDescriptor none;
  EXPECT_EQ(device_->CreateShaderModule(&none).error().Message(),
            "vulkan: shader module requires WGSL or SPIR-V source");
  hal::ShaderModuleDescriptor bad;
  bad.Source.WGSL = "@vertex fn vs( -> {";
  auto m = device_->CreateShaderModule(&bad);
  ASSERT_FALSE(m.has_value());
  // What follows the prefix is the compiler's own text, so only the prefix is checked.
  EXPECT_THAT(m.error().Message(), HasSubstr("vulkan: qelm WGSL compilation failed: "));

  auto module = Module(kTriangleWgsl);
  auto layout = PipelineLayoutOf(BufferLayout(proxel::BufferBindingType::Uniform));
  auto two = TriangleDesc(module, layout, 1);
  two.Fragment->Targets.push_back(two.Fragment->Targets[0]);
  EXPECT_EQ(device_->CreateRenderPipeline(&two).error().Message(),
            "vulkan: render pipelines support one colour target, got 2");
  auto no_vs = TriangleDesc(nullptr, layout, 1);
  EXPECT_EQ(device_->CreateRenderPipeline(&no_vs).error().Message(), "vulkan: vertex shader module is required");
  hal::ComputePipelineDescriptor cd;
  EXPECT_EQ(device_->CreateComputePipeline(&cd).error().Message(), "vulkan: compute shader module is required");

  // Without a layout the pipeline gets an empty one and works.
  hal::ShaderModuleDescriptor fill;
  fill.Source.WGSL = "@compute @workgroup_size(1) fn main() {}";
  auto empty_module = device_->CreateShaderModule(&fill);
  ASSERT_TRUE(empty_module.has_value());
  Keep(*empty_module);
  cd.Compute.Module = *empty_module;
  auto p = device_->CreateComputePipeline(&cd);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The descriptor `cd` is the one that failed above, now with a module but still without a
  // layout, so this handle must come from the pipeline itself.
  EXPECT_NE(std::static_pointer_cast<ComputePipeline>(*p)->Layout(), vk::PipelineLayout{0});
  auto enc = Begin();
  auto cp = enc->BeginComputePass(nullptr);
  cp->SetPipeline(*p);
  cp->Dispatch(1, 1, 1);
  cp->End();
  Submit(enc);
  device_->DestroyComputePipeline(*p);
  device_->DestroyComputePipeline(*p);  // a repeat does nothing
}

// Pipelines and framebuffers that a submitted command buffer still uses are destroyed
// only once it completed; the validation layer reports any earlier destruction.
TEST_F(EncoderTest, ObjectsInUseAreDestroyedAfterTheirSubmission) {
  vk::SemaphoreTypeCreateInfo type;
  type.SemaphoreType = vk::SemaphoreTypeTimeline;
  vk::SemaphoreCreateInfo info;
  // The semaphore type is passed through the extension chain; without it Vulkan would create a
  // binary semaphore, which cannot be signalled from the host or waited on by value.
  info.PNext = &type;
  vk::Semaphore gate = 0;
  ASSERT_EQ(device_->Commands().CreateSemaphore(device_->Handle(), &info, nullptr, &gate), vk::Success);

  const float green[4] = {0, 1, 0, 1};
  Triangle t = MakeTriangle(1, green);
  auto tex = NewTexture(8, 8, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment);
  auto view = NewView(tex);
  auto enc = Begin();
  auto desc = Pass(view, proxel::LoadOp::Clear);
  auto pass = enc->BeginRenderPass(&desc);
  Draw(*pass, t);
  pass->End();
  // The gate has not reached 1, so this returns with the submission blocked, and everything
  // recorded in it counts as in use.
  Submit(enc, gate, 1);  // held until the gate opens

  // Taken as a baseline, since earlier steps may have left destructions waiting; only the increase
  // is checked.
  const size_t pending = device_->PendingDestructionCount();
  device_->DestroyRenderPipeline(t.pipeline);
  device_->DestroyTextureView(view);
  // The cache forgets the framebuffer at once, although the Vulkan object itself has to wait. A
  // lookup can therefore no longer return something already condemned.
  EXPECT_EQ(Cache().FramebufferCount(), 0u);
  EXPECT_EQ(device_->PendingDestructionCount(), pending + 3);  // pipeline, framebuffer, view

  vk::SemaphoreSignalInfo signal;
  signal.Semaphore = gate;
  signal.Value = 1;
  ASSERT_EQ(device_->Commands().SignalSemaphore(device_->Handle(), &signal), vk::Success);
  ASSERT_TRUE(device_->WaitIdle().has_value());
  // Run after the wait: the submission has completed by now, so this pass may destroy what was
  // waiting for it.
  device_->CollectGarbage();
  EXPECT_EQ(device_->PendingDestructionCount(), 0u);
  // The semaphore bypasses the deferred destruction, so it goes only after the submission that
  // waited on it has finished.
  device_->Commands().DestroySemaphore(device_->Handle(), gate, nullptr);
}

// Objects released while a recording that names them is still open (the public API
// drops a pass's view and a pipeline's layout as soon as the caller lets go) stay until
// that recording was submitted and completed.
TEST_F(EncoderTest, ObjectsReleasedWhileRecordingStayUntilSubmitted) {
  // The parts are built one by one instead of through MakeTriangle, because the test needs the
  // layouts in hand to destroy them early.
  auto module = Module(kTriangleWgsl);
  auto group_layout = BufferLayout(proxel::BufferBindingType::Uniform);
  auto pipeline_layout = PipelineLayoutOf(group_layout);
  auto pipeline = Pipeline(TriangleDesc(module, pipeline_layout, 1));
  const float green[4] = {0, 1, 0, 1};
  Triangle t{pipeline, Group(group_layout, BufferWith(green, 16, BufferUsage::Uniform)),
             BufferWith(kQuadrantTriangle, sizeof kQuadrantTriangle, BufferUsage::Vertex)};
  // Pipelines keep the layout they were made with.
  device_->DestroyPipelineLayout(pipeline_layout);
  device_->DestroyBindGroupLayout(group_layout);
  auto tex = NewTexture(16, 16, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment | TextureUsage::CopySrc);
  auto view = NewView(tex);

  auto enc = Begin();
  auto desc = Pass(view, proxel::LoadOp::Clear, {0, 0, 1, 1});
  auto pass = enc->BeginRenderPass(&desc);
  Draw(*pass, t);
  // The draw that uses these objects is recorded, but the pass is still open and there is no
  // submission yet whose completion could release them.
  device_->DestroyTextureView(view);
  device_->DestroyRenderPipeline(pipeline);
  // The pipeline layout destroyed earlier was still held by the pipeline, so it joins the queue
  // only now. The pass and the submission that follow still need these objects.
  EXPECT_EQ(device_->PendingDestructionCount(), 4u);  // framebuffer, view, pipeline, its layout
  pass->End();
  Submit(enc);
  device_->CollectGarbage();
  EXPECT_EQ(device_->PendingDestructionCount(), 0u);
  // The right pixel shows that the recording ran with objects whose owner had already let go of
  // them.
  EXPECT_EQ(Pixel(Read(tex, 16, 16, 4), 16, 2, 13), kGreen);
}

// Command buffers given up either way return their pool once; the next encoder takes it.
TEST_F(EncoderTest, CommandBufferPoolsAreRecycled) {
  auto enc = Begin();
  auto cb = enc->EndEncoding();
  ASSERT_TRUE(cb.has_value());
  // Remembered so that the test can tell below whether the next encoder really gets the same pool,
  // and with it the same command buffer.
  const vk::CommandBuffer cb_handle = std::static_pointer_cast<CommandBuffer>(*cb)->Handle();
  const size_t free_before = device_->FreeAllocatorCount();
  (*cb)->Destroy();
  EXPECT_EQ(device_->FreeAllocatorCount(), free_before + 1);
  device_->FreeCommandBuffer(*cb);  // already given back
  (*cb)->Destroy();
  EXPECT_EQ(device_->FreeAllocatorCount(), free_before + 1);
  auto next = Begin();
  // An equal handle means that the pool was reused rather than a new one created, and the count
  // one lower shows that it left the free list.
  EXPECT_EQ(std::static_pointer_cast<CommandEncoder>(next)->Handle(), cb_handle);
  EXPECT_EQ(device_->FreeAllocatorCount(), free_before);
  // Discarding an open recording is another way to give the pool back, with no command buffer ever
  // produced.
  next->DiscardEncoding();
  EXPECT_EQ(device_->FreeAllocatorCount(), free_before + 1);

  const hal::CommandEncoderDescriptor desc;
  // Made directly from the device because Begin would start the recording, and ending an encoder
  // that never started is the case under test.
  auto not_begun = device_->CreateCommandEncoder(&desc);
  ASSERT_TRUE(not_begun.has_value());
  EXPECT_EQ((*not_begun)->EndEncoding().error().Message(), "vulkan: command encoder is not recording");
}

// A thousand cycles of every recording object stay validation- and leak-clean.
TEST_F(EncoderTest, ThousandCreateDestroyCycles) {
  hal::ShaderModuleDescriptor md;
  md.Source.WGSL = "@compute @workgroup_size(1) fn main() {}";
  auto tex = NewTexture(4, 4, TextureFormat::RGBA8Unorm, TextureUsage::RenderAttachment);
  auto view = NewView(tex);
  // The objects of each cycle are destroyed inside the loop and not passed to Keep, which would
  // hold them all until teardown. Only the texture and its view are shared by all cycles.
  for (int i = 0; i < 1000; ++i) {
    auto module = device_->CreateShaderModule(&md);
    ASSERT_TRUE(module.has_value());
    hal::ComputePipelineDescriptor cd;
    cd.Compute.Module = *module;
    auto p = device_->CreateComputePipeline(&cd);
    ASSERT_TRUE(p.has_value());
    // The module goes before the pipeline is used: Vulkan needs a shader module only while the
    // pipeline is being created.
    device_->DestroyShaderModule(*module);
    auto enc = Begin();
    auto cp = enc->BeginComputePass(nullptr);
    cp->SetPipeline(*p);
    cp->Dispatch(1, 1, 1);
    cp->End();
    auto desc = Pass(view, proxel::LoadOp::Clear);
    enc->BeginRenderPass(&desc)->End();
    // Even cycles submit and wait, odd ones throw the recording away, so both ways of ending an
    // encoder are repeated 500 times.
    if (i % 2 == 0) {
      Submit(enc);
    } else {
      enc->DiscardEncoding();
    }
    device_->DestroyComputePipeline(*p);
  }
  // Each cycle gives its pool back before the next one begins, so the free list must not grow with
  // the number of cycles.
  EXPECT_LE(device_->FreeAllocatorCount(), 2u);
  EXPECT_EQ(Cache().FramebufferCount(), 1u);
}

}  // namespace
}  // namespace strova::hal::vulkan
