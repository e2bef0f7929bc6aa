/*
 * Drives the software backend through its adapter, device, queue and encoder interfaces and
 * compares the bytes it leaves with expected values. The fixture opens a device and queue in
 * SetUp; the tests then create resources, record copies or a render pass, and submit. Pass records
 * one colour pass and hands the encoder to Finish, which ends the recording and submits it, so
 * errors noted while recording come back as that result. Buffers are read back through the queue,
 * while texture bytes are copied straight from the backend's storage in the order of their format.
 * Many tests rely on new buffers and textures starting as zeros.
 */
#include "strova/hal/software/software.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace strova::hal::software {
namespace {

using proxel::TextureFormat;

// GoogleTest builds a new fixture object for each test, so the device, queue and held samplers of
// one test do not carry over into the next.
class SoftwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto open = SoftwareAdapter().Adapter->Open({}, proxel::DefaultLimits());
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use device and
    // queue without checking them.
    ASSERT_TRUE(open.has_value());
    device = std::dynamic_pointer_cast<Device>(open->Device);
    queue = open->Queue;
  }

  // Both copy usages are set so that one buffer can be uploaded to, copied from and read back. A
  // failed creation ends the test at value() instead of handing back a null buffer.
  std::shared_ptr<hal::Buffer> MakeBuffer(uint64_t size) {
    BufferDescriptor d{"b", size, proxel::BufferUsage::CopyDst | proxel::BufferUsage::CopySrc};
    return device->CreateBuffer(&d).value();
  }
  // One layer, one mip level and one sample, so the stored size is w * h texels with no gaps
  // between rows. Tests index it as (y * w + x) * 4 for the four-byte formats.
  std::shared_ptr<hal::Texture> MakeTexture(uint32_t w, uint32_t h, TextureFormat f = TextureFormat::RGBA8Unorm) {
    TextureDescriptor d;
    d.Size = {w, h, 1};
    d.Format = f;
    d.MipLevelCount = 1;
    d.SampleCount = 1;
    return device->CreateTexture(&d).value();
  }
  std::shared_ptr<hal::TextureView> View(const std::shared_ptr<hal::Texture>& t) {
    return device->CreateTextureView(t, nullptr).value();
  }
  // The check is not fatal: if the read fails the test is marked failed but goes on, with the
  // zeros that out was created with unless the read wrote something.
  std::vector<uint8_t> Read(const std::shared_ptr<hal::Buffer>& b, size_t n, uint64_t offset = 0) {
    std::vector<uint8_t> out(n);
    EXPECT_TRUE(queue->ReadBuffer(b, offset, out).has_value());
    return out;
  }
  // Returns a copy, so a snapshot taken before a later write can be compared with the texture
  // afterwards. The bytes are in the format's own order, blue first for BGRA, and cover every
  // layer of the texture.
  std::vector<uint8_t> Pixels(const std::shared_ptr<hal::Texture>& t) {
    return std::dynamic_pointer_cast<Texture>(t)->data();
  }
  // Encodes one pass on `target` through `body` and finishes the recording.
  base::Result<std::shared_ptr<hal::CommandBuffer>> Pass(const std::shared_ptr<hal::TextureView>& target,
                                                         proxel::LoadOp load, proxel::Color clear,
                                                         const std::function<void(hal::RenderPassEncoder&)>& body) {
    auto enc = device->CreateCommandEncoder(nullptr).value();
    EXPECT_TRUE(enc->BeginEncoding("test").has_value());
    RenderPassDescriptor rp;
    // The target is the only attachment, with no resolve view. A pass with an empty body therefore
    // still has an effect: the load operation alone clears the target.
    rp.ColorAttachments.push_back({target, nullptr, load, proxel::StoreOp::Store, clear});
    auto pass = enc->BeginRenderPass(&rp);
    // The body runs right here, between the start and the end of the pass, so lambdas may capture
    // the caller's locals by reference.
    body(*pass);
    pass->End();
    // The pass has to be ended before the encoder is. Draw calls return nothing, so a refused draw
    // shows up only in this result.
    return Finish(*enc);
  }
  // Ends the recording and submits it; the work happens at submission.
  base::Result<std::shared_ptr<hal::CommandBuffer>> Finish(hal::CommandEncoder& enc) {
    auto cb = enc.EndEncoding();
    // A recording that failed is not submitted, so its error reaches the caller and none of its
    // work runs.
    if (!cb) return cb;
    // The span covers the single command buffer held in cb. No fence is passed, as the tests that
    // use this read results directly after submission.
    if (auto st = queue->Submit(std::span(&*cb, 1), nullptr, 0); !st) return std::unexpected(st.error());
    return cb;
  }

  // A pipeline of `form` with `desc`'s other state.
  std::shared_ptr<hal::RenderPipeline> FormPipeline(Form form, RenderPipelineDescriptor desc = {}) {
    // One module holds both stages, under the entry points vs and fs, so any module or entry point
    // the caller put in desc is replaced. The caller's target formats, blend state, write masks
    // and vertex layout are kept.
    ShaderModuleDescriptor md{"m", {std::string(FormWGSL(form)), {}}};
    auto module = device->CreateShaderModule(&md).value();
    desc.Vertex.Module = module;
    desc.Vertex.EntryPoint = "vs";
    // Without a fragment state from the caller, the pipeline gets one RGBA8Unorm target that
    // writes all four channels and does not blend.
    if (!desc.Fragment) desc.Fragment = FragmentState{nullptr, "fs", {{TextureFormat::RGBA8Unorm, {}, proxel::ColorWriteMask::All}}};
    desc.Fragment->Module = module;
    desc.Fragment->EntryPoint = "fs";
    // This form takes its positions from a vertex buffer. The default layout is tightly packed x,
    // y floats, 8 bytes a vertex; a caller that gives its own layout, such as one with padding,
    // keeps it.
    if (form == Form::UniformColour && desc.Vertex.Buffers.empty()) {
      desc.Vertex.Buffers = {{8, {}, {{proxel::VertexFormat::Float32x2, 0, 0}}}};
    }
    return device->CreateRenderPipeline(&desc).value();
  }
  // A bind group with a sampler at binding 0 and `view` at binding 1.
  std::shared_ptr<hal::BindGroup> TextureGroup(const std::shared_ptr<hal::TextureView>& view,
                                               proxel::FilterMode filter = proxel::FilterMode::Nearest) {
    SamplerDescriptor sd;
    sd.MagFilter = sd.MinFilter = filter;
    auto sampler = device->CreateSampler(&sd).value();
    // The bind group entry carries only the sampler's handle, so the fixture holds the sampler
    // itself to keep it alive after this function returns.
    samplers_.push_back(sampler);
    BindGroupDescriptor bg;
    bg.Entries = {{0, proxel::SamplerBinding{sampler->NativeHandle()}},
                  {1, proxel::TextureViewBinding{view->NativeHandle()}}};
    return device->CreateBindGroup(&bg).value();
  }

  std::shared_ptr<Device> device;
  std::shared_ptr<hal::Queue> queue;
  std::vector<std::shared_ptr<hal::Sampler>> samplers_;
};

TEST_F(SoftwareTest, IdentifiersAndHandles) {
  // A second device, opened only to show that handle numbers are shared between devices.
  auto other = std::dynamic_pointer_cast<Device>(SoftwareAdapter().Adapter->Open({}, {})->Device);
  auto a = MakeBuffer(4);
  auto t = MakeTexture(1, 1);
  BufferDescriptor d{"b", 4, {}};
  auto b = other->CreateBuffer(&d).value();
  // Handles come from one running count: the texture follows the buffer by 1, and the buffer made
  // on the other device follows by 2. Creating another object with a handle between these lines
  // would break the expected differences.
  EXPECT_EQ(t->NativeHandle(), a->NativeHandle() + 1);
  EXPECT_EQ(b->NativeHandle(), a->NativeHandle() + 2);

  // A bind group finds views and buffers by handle and skips unknown ones.
  auto v = View(t);
  BindGroupDescriptor bg;
  // Bindings 0 and 1 name live objects. Binding 2 uses a handle that was never given out and
  // binding 3 uses 0, so one buffer and one view remain, and creation still succeeds.
  bg.Entries = {{0, proxel::BufferBinding{a->NativeHandle(), 0, 0}},
                {1, proxel::TextureViewBinding{v->NativeHandle()}},
                {2, proxel::BufferBinding{999999, 0, 0}},
                {3, proxel::BufferBinding{0, 0, 0}}};
  auto g = std::dynamic_pointer_cast<BindGroup>(device->CreateBindGroup(&bg).value());
  EXPECT_EQ(g->buffers.size(), 1u);
  EXPECT_EQ(g->textureViews.size(), 1u);

  // Destroyed objects leave the registry; the bind group keeps its own references.
  EXPECT_EQ(device->RegisteredCount(), 2u);
  device->DestroyBuffer(a);
  device->DestroyTextureView(v);
  EXPECT_EQ(device->RegisteredCount(), 0u);
  // The map is keyed by binding number, so 0 is the entry made for buffer a, still held after a
  // was destroyed.
  EXPECT_NE(g->buffers.at(0).buffer, nullptr);

  auto cp = device->CreateComputePipeline(nullptr);
  ASSERT_FALSE(cp.has_value());
  EXPECT_EQ(cp.error().Message(), "software: compute shaders not supported");
  EXPECT_EQ(device->CreateBuffer(nullptr).error().Message(),
            "BUG: buffer descriptor is nil in Software.CreateBuffer — core validation gap");
  // Drawing is in f32 only: a module of half-precision values is refused, not run wrongly.
  for (std::string_view body : {"var x = vec2h(); x.y = 1.0;", "_ = f32(1.5h);"}) {
    ShaderModuleDescriptor half{"half", {fmt::format("enable f16;\n@fragment fn fs() -> @location(0) vec4f {{ {} return vec4f(); }}", body), {}}};
    auto m = device->CreateShaderModule(&half);
    ASSERT_FALSE(m.has_value()) << body;
    // The message carries the descriptor's label, here half, so a caller can tell which module was
    // refused.
    EXPECT_EQ(m.error().Message(), "software: CreateShaderModule half: f16 is not supported");
  }
}

TEST_F(SoftwareTest, SizesAreCheckedBeforeAllocating) {
  // Only four bytes over the limit, so the comparison with the limit is tested near its edge.
  BufferDescriptor big{"big", kMaxObjectBytes + 4, {}};
  auto b = device->CreateBuffer(&big);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), ErrDeviceOutOfMemory));
  TextureDescriptor t;
  // The product of these extents and four bytes a texel is close to 2^98, far beyond 64 bits. A
  // size computed by plain multiplication would wrap and could look small enough to allocate.
  t.Size = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  t.Format = TextureFormat::RGBA8Unorm;
  EXPECT_TRUE(base::Is(device->CreateTexture(&t).error(), ErrDeviceOutOfMemory));
  auto s = std::make_shared<Surface>();
  // 100000 * 100000 is 10^10 pixels, which already exceeds 32 bits, and at four bytes each makes
  // 40,000,000,000 bytes. The surface has to refuse it with the same error as a texture.
  SurfaceConfiguration c{100000, 100000, TextureFormat::BGRA8Unorm};
  EXPECT_TRUE(base::Is(s->Configure(device, &c).error(), ErrDeviceOutOfMemory));
}

TEST_F(SoftwareTest, QueueWritesAndReadsStayInBounds) {
  auto b = MakeBuffer(12);
  std::vector<uint8_t> ten(10, 7);
  // Bytes 8 to 17 of a 12-byte buffer: the first four would fit, but the write is refused whole,
  // so the read below still finds zeros.
  EXPECT_FALSE(queue->WriteBuffer(b, 8, ten).has_value());
  EXPECT_EQ(Read(b, 12), std::vector<uint8_t>(12, 0));
  // This offset plus 10 wraps around 64 bits to 7, which is less than 12. A bounds check that
  // simply added the two would let the write through.
  EXPECT_FALSE(queue->WriteBuffer(b, UINT64_MAX - 2, ten).has_value());
  // 2 + 10 is 12, exactly the end of the buffer, which is allowed.
  EXPECT_TRUE(queue->WriteBuffer(b, 2, ten).has_value());
  std::vector<uint8_t> out(4);
  // 10 + 4 is 14, past the 12 bytes, so reads are bounded like writes.
  EXPECT_FALSE(queue->ReadBuffer(b, 10, out).has_value());

  // A sub-rectangle upload honours origin, source pitch and extent.
  auto t = MakeTexture(4, 3);
  // 16 bytes to skip, then two rows 256 bytes apart. The first 8 bytes of each row, two texels,
  // hold 9 in the first row and 10 in the second; the rest stays 0, so a wrong pitch or offset
  // shows up as a 0.
  std::vector<uint8_t> data(16 + 2 * 256, 0);
  for (int row = 0; row < 2; ++row) std::memset(data.data() + 16 + row * 256, 9 + row, 8);
  ImageCopyTexture dst{t, 0, {1, 1, 0}, {}};
  ImageDataLayout layout{16, 256, 2};
  Extent3D size{2, 2, 1};
  ASSERT_TRUE(queue->WriteTexture(&dst, data, &layout, &size).has_value());
  auto px = Pixels(t);
  // The first byte of texel (x, y) in the 4-texel-wide texture.
  auto at = [&](int x, int y) { return px[(y * 4 + x) * 4]; };
  // The 2 x 2 upload at (1, 1) fills columns 1 and 2 of rows 1 and 2. Texels (0, 0) and (3, 2) lie
  // just outside it and keep their zeros.
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(1, 1), 9);
  EXPECT_EQ(at(2, 1), 9);
  EXPECT_EQ(at(1, 2), 10);
  EXPECT_EQ(at(3, 2), 0);
  // Too little data or a region past the texture changes nothing.
  size = {4, 3, 1};
  EXPECT_FALSE(queue->WriteTexture(&dst, data, &layout, &size).has_value());
  EXPECT_EQ(Pixels(t), px);
}

TEST_F(SoftwareTest, FencesAnswerAtOnce) {
  auto f = device->CreateFence().value();
  ASSERT_TRUE(queue->Submit({}, f, 7).has_value());
  // The fence keeps the highest value it was given, so signalling 6 after 7 must not move it back.
  ASSERT_TRUE(queue->Submit({}, f, 6).has_value());  // a submission that arrived late
  EXPECT_TRUE(device->Wait(f, 7, std::chrono::seconds(1)).value());
  // Nothing has signalled 8, so the wait answers false. That is a value, not an error: the result
  // still holds something.
  EXPECT_FALSE(device->Wait(f, 8, std::chrono::seconds(1)).value());
  EXPECT_TRUE(device->GetFenceStatus(f).value());
  // After a reset the fence reads as not signalled, although 7 was reached before.
  ASSERT_TRUE(device->ResetFence(f).has_value());
  EXPECT_FALSE(device->GetFenceStatus(f).value());
}

TEST_F(SoftwareTest, SurfaceFramebufferIsRGBAWhateverTheFormat) {
  auto s = std::make_shared<Surface>();
  // Before the first Configure there is no frame: the framebuffer is empty, and ReadFramebuffer
  // returns false and empties the caller's vector so that no old bytes are mistaken for a frame.
  EXPECT_TRUE(s->GetFramebuffer().empty());
  std::vector<uint8_t> reused(1000, 7);
  EXPECT_FALSE(s->ReadFramebuffer(reused));
  EXPECT_TRUE(reused.empty());
  SurfaceConfiguration c{8, 4, TextureFormat::BGRA8Unorm};
  ASSERT_TRUE(s->Configure(device, &c).has_value());
  SurfaceConfiguration zero{0, 4, TextureFormat::BGRA8Unorm};
  EXPECT_TRUE(base::Is(s->Configure(device, &zero).error(), ErrZeroArea));
  // The refused zero-width configuration leaves the earlier one in place, so the frame is still 8
  // x 4 pixels of 4 bytes, 128 in all.
  EXPECT_EQ(s->GetFramebuffer().size(), 8u * 4 * 4);

  auto acquired = s->AcquireTexture(nullptr).value();
  // The surface's own texture has handle 0, but a view of it gets a real handle, which is what
  // bind groups look views up by.
  EXPECT_EQ(acquired.Texture->NativeHandle(), 0u);
  std::shared_ptr<hal::Texture> tex = std::dynamic_pointer_cast<hal::Texture>(acquired.Texture);
  ASSERT_NE(tex, nullptr);
  auto view = View(tex);
  EXPECT_NE(view->NativeHandle(), 0u);
  // The body is empty, so the red comes from the clear alone.
  ASSERT_TRUE(Pass(view, proxel::LoadOp::Clear, {1, 0, 0, 1}, [](auto&) {}).has_value());
  auto fb = s->GetFramebuffer();
  EXPECT_EQ(std::vector<uint8_t>(fb.begin(), fb.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  // Into storage that held a larger frame: the same bytes, at the frame's size.
  reused.assign(1000, 7);
  // The vector shrinks from 1000 bytes to the 128 of the frame, so none of the old sevens remain
  // at its end.
  EXPECT_TRUE(s->ReadFramebuffer(reused));
  EXPECT_EQ(reused, fb);
  // Stored in the surface format's own order.
  EXPECT_EQ(std::dynamic_pointer_cast<Texture>(tex)->data()[0], 0);

  // An old surface texture keeps its bytes across a reconfigure.
  ASSERT_TRUE(s->Configure(device, &c).has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<Texture>(tex)->data()[2], 255);
}

// With vsync (FIFO) presentations are at least a refresh apart, however fast frames come:
// n presents take at least n - 1 refreshes, a lower bound that holds on a loaded machine.
TEST_F(SoftwareTest, FifoPresentationKeepsToTheRefresh) {
  auto s = std::make_shared<Surface>();
  SurfaceConfiguration c{8, 4, TextureFormat::BGRA8Unorm, {}, proxel::PresentMode::Fifo};
  ASSERT_TRUE(s->Configure(device, &c).has_value());
  constexpr int kFrames = 8;
  // The steady clock cannot be set back, and it starts after Configure so that setup time does not
  // count towards the intervals.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    auto frame = s->AcquireTexture(nullptr).value();
    ASSERT_TRUE(queue->Present(s, frame.Texture).has_value());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, (kFrames - 1) * Surface::kRefreshInterval);
}

TEST_F(SoftwareTest, ClearsClampAndCopiesHonourTheLayout) {
  auto t = MakeTexture(8, 4);
  auto v = View(t);
  ASSERT_TRUE(Pass(v, proxel::LoadOp::Clear, {0.2, 0.4, 0.6, 1}, [](auto&) {}).has_value());
  // A row of 8 texels takes 32 bytes but rows start 256 apart, so 224 bytes after each row belong
  // to no texel. The 0xEE fill makes a write into them visible.
  auto b = MakeBuffer(256 * 4);
  std::vector<uint8_t> pattern(256 * 4, 0xEE);
  ASSERT_TRUE(queue->WriteBuffer(b, 0, pattern).has_value());
  auto enc = device->CreateCommandEncoder(nullptr).value();
  ASSERT_TRUE(enc->BeginEncoding("copy").has_value());
  // The layout gives offset 0, 256 bytes a row and 4 rows. The copy takes the whole 8 x 4 texture
  // from its origin.
  BufferTextureCopy r{{0, 256, 4}, {t, 0, {0, 0, 0}, {}}, {8, 4, 1}};
  enc->CopyTextureToBuffer(t, b, std::span(&r, 1));
  ASSERT_TRUE(Finish(*enc).has_value());
  auto got = Read(b, 256 * 4);
  // Clear values are scaled by 255: 0.2 gives 51, 0.4 gives 102, 0.6 gives 153 and 1 gives 255.
  // Byte 256 starts the second row, so it is 51 again.
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4), (std::vector<uint8_t>{51, 102, 153, 255}));
  EXPECT_EQ(got[32], 0xEE);  // row padding keeps what was there
  EXPECT_EQ(got[256], 51);

  // Values above 1 clamp to 255, negative ones and NaN become 0, and 0.5 gives 127.5, which rounds
  // up to 128.
  ASSERT_TRUE(Pass(v, proxel::LoadOp::Clear, {1.5, -1, std::nan(""), 0.5}, [](auto&) {}).has_value());
  auto px = Pixels(t);
  EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 128}));

  // Formats the backend cannot store four bytes a texel of are refused, not misread.
  auto wide = MakeTexture(2, 2, TextureFormat::RGBA16Float);
  ImageCopyTexture wdst{wide, 0, {}, {}};
  // A texel of this format takes 8 bytes, so two rows of 16 bytes match the 32 supplied. The
  // layout is right and only the format can be the reason for the refusal.
  ImageDataLayout wl{0, 16, 2};
  Extent3D ws{2, 2, 1};
  EXPECT_FALSE(queue->WriteTexture(&wdst, std::vector<uint8_t>(32), &wl, &ws).has_value());
  // The same encoder is begun again after a finished recording, and below after a failed one, so
  // EndEncoding has to leave it ready for reuse either way.
  ASSERT_TRUE(enc->BeginEncoding("wide").has_value());
  BufferTextureCopy wr{{0, 256, 2}, {wide, 0, {0, 0, 0}, {}}, {2, 2, 1}};
  enc->CopyTextureToBuffer(wide, b, std::span(&wr, 1));
  // The copy call itself returns nothing; the encoder keeps the error until the recording ends.
  EXPECT_FALSE(enc->EndEncoding().has_value());

  // A copy past the buffer is reported by EndEncoding and writes nothing.
  ASSERT_TRUE(enc->BeginEncoding("bad").has_value());
  // The offset 1024 is exactly the size of the buffer, so not even the first row fits.
  BufferTextureCopy bad{{1024, 256, 4}, {t, 0, {0, 0, 0}, {}}, {8, 4, 1}};
  enc->CopyTextureToBuffer(t, b, std::span(&bad, 1));
  EXPECT_FALSE(enc->EndEncoding().has_value());
  EXPECT_EQ(Read(b, 256 * 4), got);
}

// A pass's attachment is its texture's first layer: clearing or discarding it leaves the
// other layers' texels as they were.
TEST_F(SoftwareTest, AttachmentOperationsChangeTheFirstLayerOnly) {
  using LO = proxel::LoadOp;
  using SO = proxel::StoreOp;
  struct Case {
    std::string name;
    TextureFormat format;
    bool colour;  // else a depth-stencil attachment
    LO load;
    SO store;
  };
  // In the discard cases the load operation keeps the fill, so a change to the first layer can
  // only come from the store operation. In the clear cases it comes from the load operation.
  const Case cases[] = {
      {"colour clear", TextureFormat::RGBA8Unorm, true, LO::Clear, SO::Store},
      {"colour discard", TextureFormat::RGBA8Unorm, true, LO::Load, SO::Discard},
      {"depth clear", TextureFormat::Depth32Float, false, LO::Clear, SO::Store},
      {"depth and stencil clear", TextureFormat::Depth24PlusStencil8, false, LO::Clear, SO::Store},
      {"depth and stencil discard", TextureFormat::Depth24PlusStencil8, false, LO::Load, SO::Discard},
  };
  constexpr size_t kLayer = 4 * 2 * 4;  // bytes of a 4x2 layer
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureDescriptor d;
    d.Size = {4, 2, 3};
    d.Format = c.format;
    d.MipLevelCount = 1;
    d.SampleCount = 1;
    auto t = device->CreateTexture(&d).value();
    // A reference to the texture's own storage, so the fill below writes the texture directly,
    // across its three layers.
    auto& bytes = std::dynamic_pointer_cast<Texture>(t)->data();
    std::fill(bytes.begin(), bytes.end(), 0x5A);
    auto enc = device->CreateCommandEncoder(nullptr).value();
    ASSERT_TRUE(enc->BeginEncoding("pass").has_value());
    RenderPassDescriptor rp;
    if (c.colour) {
      rp.ColorAttachments.push_back({View(t), nullptr, c.load, c.store, {0.2, 0.4, 0.6, 1}});
    } else {
      // Depth clears to 0.25 and stencil to 7. Both aspects get the same load and store operation,
      // and neither is read-only.
      rp.DepthStencilAttachment = RenderPassDepthStencilAttachment{View(t), c.load, c.store, 0.25f, false,
                                                                   c.load, c.store, 7, false};
    }
    // Nothing is drawn, so only the attachment operations touch the texture.
    enc->BeginRenderPass(&rp)->End();
    ASSERT_TRUE(Finish(*enc).has_value());
    auto px = Pixels(t);
    // This asks only that the first 32 bytes are no longer the fill, not what they became, since
    // the cases leave different bytes. The 64 bytes of the other two layers must match the fill
    // exactly.
    EXPECT_NE(std::vector<uint8_t>(px.begin(), px.begin() + kLayer), std::vector<uint8_t>(kLayer, 0x5A));
    EXPECT_EQ(std::vector<uint8_t>(px.begin() + kLayer, px.end()), std::vector<uint8_t>(2 * kLayer, 0x5A));
  }
}

TEST_F(SoftwareTest, BlitStretchesAndSwizzles) {
  auto src = MakeTexture(2, 2);
  // Four RGBA texels with distinct bytes, so a swapped channel or a wrong texel cannot go
  // unnoticed.
  std::vector<uint8_t> px = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160};
  ImageCopyTexture dst{src, 0, {}, {}};
  ImageDataLayout layout{0, 8, 2};
  Extent3D size{2, 2, 1};
  ASSERT_TRUE(queue->WriteTexture(&dst, px, &layout, &size).has_value());
  auto src_view = View(src);
  auto group = TextureGroup(src_view);
  for (auto format : {TextureFormat::BGRA8Unorm, TextureFormat::RGBA8Unorm}) {
    RenderPipelineDescriptor pd;
    // No blend state, so the source alpha of 40 replaces the cleared 1 instead of being mixed with
    // it.
    pd.Fragment = FragmentState{nullptr, "fs", {{format, {}, proxel::ColorWriteMask::All}}};
    auto pipeline = FormPipeline(Form::Stretch, pd);
    auto target = MakeTexture(4, 4, format);
    ASSERT_TRUE(Pass(View(target), proxel::LoadOp::Clear, {0, 0, 0, 1}, [&](hal::RenderPassEncoder& p) {
                  p.SetPipeline(pipeline);
                  p.SetBindGroup(0, group, {});
                  p.Draw(6, 1, 0, 0);
                }).has_value());
    auto out = Pixels(target);
    // Pixels (0, 0) and (1, 0) of the target. With 2 texels stretched over 4 pixels, both take
    // source texel (0, 0); a BGRA target stores its 10, 20, 30, 40 as 30, 20, 10, 40.
    std::vector<uint8_t> first(out.begin(), out.begin() + 4), block(out.begin() + 4, out.begin() + 8);
    std::vector<uint8_t> want = format == TextureFormat::BGRA8Unorm ? std::vector<uint8_t>{30, 20, 10, 40}
                                                                    : std::vector<uint8_t>{10, 20, 30, 40};
    EXPECT_EQ(first, want);
    EXPECT_EQ(block, want);  // each source pixel becomes a 2 x 2 block
  }
}

// The filter that applies is the one the clamped LOD picks: a LOD clamp above zero
// minifies a texture drawn larger than it is, and one at zero magnifies a texture drawn
// smaller. A 2 x 1 texture of black and white drawn over 8 x 1 pixels (magnified) and
// over 1 x 1 (minified): a nearest filter leaves only black or white, a linear one greys.
TEST_F(SoftwareTest, TheClampedLODPicksTheFilter) {
  using FM = proxel::FilterMode;
  auto src = MakeTexture(2, 1);
  const std::vector<uint8_t> px = {0, 0, 0, 255, 255, 255, 255, 255};
  ImageCopyTexture dst{src, 0, {}, {}};
  ImageDataLayout layout{0, 8, 1};
  Extent3D size{2, 1, 1};
  ASSERT_TRUE(queue->WriteTexture(&dst, px, &layout, &size).has_value());
  auto view = View(src);
  struct Case {
    FM mag, min;
    float lodMin, lodMax;
    uint32_t targetWidth;
    bool grey;  // what the filter that applies leaves
  };
  // Over 8 pixels the 2 texels give a LOD of log2(2 / 8) = -2, which the lower clamp raises to 0,
  // 0.5 or 1. Over 1 pixel it is log2(2 / 1) = 1. At 0 the mag filter applies, above 0 the min
  // filter.
  const Case cases[] = {
      {FM::Linear, FM::Nearest, 0, 32, 8, true},     // magnified: the mag filter
      {FM::Linear, FM::Nearest, 0.5f, 32, 8, false},  // a LOD of at least 0.5: the min filter
      {FM::Nearest, FM::Linear, 1, 32, 8, true},
      {FM::Nearest, FM::Linear, 0, 32, 1, true},     // minified: the min filter
      {FM::Linear, FM::Nearest, 0, 32, 1, false},
  };
  for (const Case& c : cases) {
    SamplerDescriptor sd;
    // Set here and not through TextureGroup, which gives both filters the same value and leaves
    // the LOD clamps alone.
    sd.MagFilter = c.mag, sd.MinFilter = c.min;
    sd.LodMinClamp = c.lodMin, sd.LodMaxClamp = c.lodMax;
    auto sampler = device->CreateSampler(&sd).value();
    BindGroupDescriptor bg;
    bg.Entries = {{0, proxel::SamplerBinding{sampler->NativeHandle()}}, {1, proxel::TextureViewBinding{view->NativeHandle()}}};
    auto group = device->CreateBindGroup(&bg).value();
    auto pipeline = FormPipeline(Form::Stretch);
    auto target = MakeTexture(c.targetWidth, 1);
    ASSERT_TRUE(Pass(View(target), proxel::LoadOp::Clear, {0, 0, 0, 0}, [&](hal::RenderPassEncoder& p) {
                  p.SetPipeline(pipeline);
                  p.SetBindGroup(0, group, {});
                  // Three vertices are enough for this form to cover the target; other tests draw
                  // it with six.
                  p.Draw(3, 1, 0, 0);
                }).has_value());
    const auto out = Pixels(target);
    bool grey = false;
    // The texels are black or white with equal red, green and blue, so the red byte alone tells.
    // Over one pixel the sample falls midway between the two texel centres, where a linear filter
    // mixes them and a nearest one picks either.
    for (size_t i = 0; i < out.size(); i += 4) grey |= out[i] != 0 && out[i] != 255;
    EXPECT_EQ(grey, c.grey) << "mag " << proxel::ToString(c.mag) << " min " << proxel::ToString(c.min) << " lod "
                            << c.lodMin << ".." << c.lodMax << " over " << c.targetWidth << " pixels";
  }
}

// The row copies and gathers that stand in for sampling where texels pass through
// unchanged leave the bytes that sampling each pixel and replacing it through a blend
// leaves: for every byte value, one to one and stretched, into both byte orders.
TEST_F(SoftwareTest, CopiedRowsMatchSampledPixels) {
  using F = proxel::BlendFactor;
  // Source times one plus target times zero is the source unchanged. The result matches having no
  // blend, but the pipeline has a blend state to carry out.
  const proxel::BlendComponent replace{F::One, F::Zero, proxel::BlendOperation::Add};
  std::vector<uint8_t> px(16 * 16 * 4);
  // 37 is odd, so i * 37 taken modulo 256 goes through all 256 byte values in each run of 256
  // bytes.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 37 + i / 1024);
  auto src = MakeTexture(16, 16);
  ImageCopyTexture dst{src, 0, {}, {}};
  ImageDataLayout layout{0, 64, 16};
  Extent3D size{16, 16, 1};
  ASSERT_TRUE(queue->WriteTexture(&dst, px, &layout, &size).has_value());
  auto group = TextureGroup(View(src));
  for (auto format : {TextureFormat::RGBA8Unorm, TextureFormat::BGRA8Unorm}) {
    // The first size maps texels to pixels one to one. The second widens 16 to 23 and squeezes 16
    // to 11, so columns repeat and rows are skipped.
    for (auto [w, h] : {std::pair{16u, 16u}, std::pair{23u, 11u}}) {
      std::vector<uint8_t> results[2];
      // Run 0 has no blend state and run 1 has the replacing one; everything else about the two
      // draws is the same.
      for (int blended = 0; blended < 2; ++blended) {
        RenderPipelineDescriptor pd;
        std::optional<proxel::BlendState> blend;
        if (blended) blend = proxel::BlendState{replace, replace};
        pd.Fragment = FragmentState{nullptr, "fs", {{format, blend, proxel::ColorWriteMask::All}}};
        auto pipeline = FormPipeline(Form::Stretch, pd);
        auto target = MakeTexture(w, h, format);
        ASSERT_TRUE(Pass(View(target), proxel::LoadOp::Clear, {0, 0, 0, 0}, [&](hal::RenderPassEncoder& p) {
                      p.SetPipeline(pipeline);
                      p.SetBindGroup(0, group, {});
                      p.Draw(3, 1, 0, 0);
                    }).has_value());
        results[blended] = Pixels(target);
      }
      EXPECT_EQ(results[0], results[1]) << proxel::ToString(format) << " " << w << "x" << h;
      // Comparing the two runs would miss a fault common to both. One to one into the same byte
      // order, the output must also equal the source bytes themselves.
      if (w == 16 && format == TextureFormat::RGBA8Unorm) {
        EXPECT_EQ(results[0], px);
      }
    }
  }
}

// The textured quad's uniforms come from the application: degenerate, huge and
// non-finite values draw nothing or draw clamped, and never read outside the texture.
TEST_F(SoftwareTest, QuadUniformsOutOfRangeStayInBounds) {
  auto src = MakeTexture(4, 4);
  auto textures = TextureGroup(View(src), proxel::FilterMode::Linear);
  auto pipeline = FormPipeline(Form::TexturedQuad);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  // The sets cover a quad of almost no size, zeros in the fifth and sixth values, a NaN, an
  // infinity and a quad reaching from -1e30 to 1e30. Except for those zeros, the fifth and sixth
  // values equal the 8 x 4 target.
  const std::vector<std::array<float, 8>> uniforms = {
      {0, 0, 1e-30f, 1e-30f, 8, 4, 1, 1}, {0, 0, 8, 4, 0, 0, 1, 1},     {nan, 0, 8, 4, 8, 4, 1, 0},
      {0, 0, inf, 4, 8, 4, nan, 1},       {-1e30f, -1e30f, 2e30f, 2e30f, 8, 4, 1, 0},
      {3, 1, -2, 2, 8, 4, 0.5f, 0},  // a negative width flips the quad
  };
  for (const auto& u : uniforms) {
    // Eight floats of four bytes, which is also the size bound below.
    auto buffer = MakeBuffer(32);
    ASSERT_TRUE(queue->WriteBuffer(buffer, 0, std::span(reinterpret_cast<const uint8_t*>(u.data()), 32)).has_value());
    BindGroupDescriptor bg;
    bg.Entries = {{0, proxel::BufferBinding{buffer->NativeHandle(), 0, 32}}};
    auto group = device->CreateBindGroup(&bg).value();
    auto target = MakeTexture(8, 4);
    // Only the success of the pass is checked, not the pixels. Group 0 holds the uniforms and
    // group 1 the sampler and texture.
    EXPECT_TRUE(Pass(View(target), proxel::LoadOp::Clear, {0, 0, 0, 0}, [&](hal::RenderPassEncoder& p) {
                  p.SetPipeline(pipeline);
                  p.SetBindGroup(0, group, {});
                  p.SetBindGroup(1, textures, {});
                  p.Draw(6, 1, 0, 0);
                }).has_value());
  }
}

TEST_F(SoftwareTest, TrianglesFromVertexBuffers) {
  auto pipeline = FormPipeline(Form::UniformColour);
  auto vb = MakeBuffer(24);
  // The corners (-1, -1), (3, -1) and (-1, 3) make one triangle that contains the whole clip
  // square, so each pixel of the target is drawn.
  float tri[6] = {-1, -1, 3, -1, -1, 3};
  ASSERT_TRUE(queue->WriteBuffer(vb, 0, std::span(reinterpret_cast<const uint8_t*>(tri), 24)).has_value());
  auto colour = MakeBuffer(16);
  float c[4] = {0.2f, 0.4f, 0.6f, 1.0f};
  ASSERT_TRUE(queue->WriteBuffer(colour, 0, std::span(reinterpret_cast<const uint8_t*>(c), 16)).has_value());
  BindGroupDescriptor bg;
  // The size is given as 0, yet the draw still has to find the 16 bytes of colour behind the
  // offset.
  bg.Entries = {{0, proxel::BufferBinding{colour->NativeHandle(), 0, 0}}};
  auto group = device->CreateBindGroup(&bg).value();

  for (auto format : {TextureFormat::RGBA8Unorm, TextureFormat::BGRA8Unorm}) {
    auto target = MakeTexture(8, 4, format);
    ASSERT_TRUE(Pass(View(target), proxel::LoadOp::Clear, {0, 0, 0, 0}, [&](hal::RenderPassEncoder& p) {
                  p.SetPipeline(pipeline);
                  p.SetBindGroup(0, group, {});
                  p.SetVertexBuffer(0, vb, 0);
                  // The 24-byte buffer holds three vertices of 8 bytes, so this count draws one
                  // triangle and does not read further.
                  p.Draw(0xFFFFFFFF, 1, 0, 0);  // stops where the buffer ends
                }).has_value());
    auto out = Pixels(target);
    // 0.2, 0.4 and 0.6 scaled by 255 are 51, 102 and 153. The BGRA target swaps the first and
    // third, though the same pipeline draws into both.
    std::vector<uint8_t> want = format == TextureFormat::RGBA8Unorm ? std::vector<uint8_t>{51, 102, 153, 255}
                                                                    : std::vector<uint8_t>{153, 102, 51, 255};
    for (size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(std::vector<uint8_t>(out.begin() + static_cast<ptrdiff_t>(i), out.begin() + static_cast<ptrdiff_t>(i) + 4),
                want)
          << i;
    }
  }

  // No instances: nothing drawn. Indexed draws are refused by EndEncoding.
  auto target = MakeTexture(2, 2);
  // No bind group is set here, and the pass still succeeds because zero instances need no colour.
  // The load keeps the new texture's 16 zero bytes.
  ASSERT_TRUE(Pass(View(target), proxel::LoadOp::Load, {}, [&](hal::RenderPassEncoder& p) {
                p.SetPipeline(pipeline);
                p.SetVertexBuffer(0, vb, 0);
                p.Draw(3, 0, 0, 0);
              }).has_value());
  EXPECT_EQ(Pixels(target), std::vector<uint8_t>(16, 0));
  // DrawIndexed returns nothing, so the refusal is read from the result of the whole pass.
  auto r = Pass(View(target), proxel::LoadOp::Load, {}, [&](hal::RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.DrawIndexed(3, 1, 0, 0, 0);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "software: indexed draws are not supported");
}

// A draw reads the vertices it draws wherever they lie: after a buffer offset, from a
// first vertex, between padded elements and up to where the buffer ends, among other
// triangles that would cover the whole target.
TEST_F(SoftwareTest, DrawsReadTheirOwnVertices) {
  struct Case {
    const char* name;
    uint64_t offset;       // of the vertex buffer binding
    uint32_t stride;       // bytes per vertex (positions first)
    uint32_t first;        // first vertex drawn
    uint32_t count;        // vertices drawn
    uint32_t vertices;     // in the buffer after the offset
  };
  // The first vertex is a multiple of three in each case, so the drawn corners keep their order.
  // Starting at 9 of 12 leaves three vertices, so counts of 6 and 0xFFFFFFF0 both come down to one
  // triangle.
  const Case cases[] = {
      {"start", 0, 8, 0, 3, 12},
      {"offset", 48, 8, 0, 3, 12},
      {"first vertex", 0, 8, 6, 3, 12},
      {"offset and first vertex", 24, 8, 3, 3, 12},
      {"padded elements", 16, 20, 6, 3, 12},
      {"count past the end", 0, 8, 9, 0xFFFFFFF0u, 12},
      {"last vertex cut short", 0, 8, 9, 6, 12},
  };
  // The drawn triangle covers the top-left corner; every other one covers it all.
  const float drawn[6] = {-1, 1, 0, 1, -1, 0};
  const float everywhere[6] = {-1, -1, 3, -1, -1, 3};
  auto colour = MakeBuffer(16);
  float c[4] = {1, 0, 0, 1};
  ASSERT_TRUE(queue->WriteBuffer(colour, 0, std::span(reinterpret_cast<const uint8_t*>(c), 16)).has_value());
  BindGroupDescriptor bg;
  bg.Entries = {{0, proxel::BufferBinding{colour->NativeHandle(), 0, 0}}};
  auto group = device->CreateBindGroup(&bg).value();
  // Filled by the first case and compared with by the later ones: wherever the vertices lie, the
  // picture has to be the same.
  std::vector<uint8_t> want;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RenderPipelineDescriptor pd;
    pd.Vertex.Buffers = {{k.stride, {}, {{proxel::VertexFormat::Float32x2, 0, 0}}}};
    auto pipeline = FormPipeline(Form::UniformColour, pd);
    // The 0xFF fill stays in the bytes before the offset and in the padding. Read as a float it is
    // a NaN, so a draw that fetches from there does not get a usable position. The padded case
    // takes 16 + 20 * 12 = 256 bytes.
    std::vector<uint8_t> bytes(k.offset + uint64_t{k.stride} * k.vertices, 0xFF);
    for (uint32_t v = 0; v < k.vertices; ++v) {
      // Only the three vertices from k.first on form the small triangle. A draw that starts at a
      // wrong vertex picks up a covering triangle and fills the target.
      const bool mine = v >= k.first && v < k.first + 3;
      const float* p = (mine ? drawn : everywhere) + (v % 3) * 2;
      std::memcpy(bytes.data() + k.offset + uint64_t{v} * k.stride, p, 8);
    }
    auto vb = MakeBuffer(bytes.size());
    ASSERT_TRUE(queue->WriteBuffer(vb, 0, bytes).has_value());
    auto target = MakeTexture(8, 8);
    ASSERT_TRUE(Pass(View(target), proxel::LoadOp::Clear, {0, 0, 0, 0}, [&](hal::RenderPassEncoder& p) {
                  p.SetPipeline(pipeline);
                  p.SetBindGroup(0, group, {});
                  p.SetVertexBuffer(0, vb, k.offset);
                  p.Draw(k.count, 1, k.first, 0);
                }).has_value());
    const std::vector<uint8_t> got = Pixels(target);
    if (want.empty()) {
      want = got;
      // The top-left quarter and nothing below or right of it.
      EXPECT_EQ(got[0], 255);
      // The alpha of pixel (7, 7), the bottom-right corner, still has its cleared value.
      EXPECT_EQ(got[(7 * 8 + 7) * 4 + 3], 0);
    }
    EXPECT_EQ(got, want);
  }
}

// Blend state and write mask of the first colour target, through both draws (the
// textured-quad blit and a vertex draw with a flat colour) into both byte orders. Colours
// are bytes in R, G, B, A order; expectations follow the blend equation, converted to
// bytes rounded to the nearest step.
TEST_F(SoftwareTest, DrawsBlendWithTheTargetState) {
  using F = proxel::BlendFactor;
  using O = proxel::BlendOperation;
  using M = proxel::ColorWriteMask;
  using Px = std::array<uint8_t, 4>;
  auto blend = [](F src, F dst, O op, F src_alpha, F dst_alpha, O alpha_op) {
    return proxel::BlendState{{src, dst, op}, {src_alpha, dst_alpha, alpha_op}};
  };
  // With premultiplied source 128 and alpha 128 over 255, red is 128 + 255 * (127 / 255) = 255 and
  // green is 0 + 127 = 127.
  const auto over = blend(F::One, F::OneMinusSrcAlpha, O::Add, F::One, F::OneMinusSrcAlpha, O::Add);
  // Sums above 255 saturate: 200 + 100 gives 255, while 100 + 100 stays 200.
  const auto add = blend(F::One, F::One, O::Add, F::One, F::One, O::Add);
  struct Case {
    const char* name;
    std::optional<proxel::BlendState> blend;
    M mask;
    // For the saturated factor, colour is scaled by min(204, 255 - 153) = 102 of 255, and alpha by
    // one, so 204 stays. For the destination factors, green is 0.4 + 0.4 * 0.8 = 0.72, which is
    // 183.6 and rounds to 184. Reverse subtract takes source from target: 200 - 50 is 150, and 50
    // - 100 clamps to 0.
    Px src, dst, want;
    // Only the blend constant case gives one. Elsewhere SetBlendConstant is not called.
    std::optional<proxel::Color> constant = std::nullopt;
  } cases[] = {
      {"no blend replaces, alpha included", std::nullopt, M::All, {128, 0, 0, 128}, {255, 255, 255, 255},
       {128, 0, 0, 128}},
      // The framework's textured quad: premultiplied half red over opaque white.
      {"premultiplied over, 128", over, M::All, {128, 0, 0, 128}, {255, 255, 255, 255}, {255, 127, 127, 255}},
      {"premultiplied over, 127", over, M::All, {127, 0, 0, 127}, {255, 255, 255, 255}, {255, 128, 128, 255}},
      {"straight alpha over",
       blend(F::SrcAlpha, F::OneMinusSrcAlpha, O::Add, F::One, F::OneMinusSrcAlpha, O::Add), M::All,
       {255, 0, 0, 128}, {0, 0, 255, 255}, {128, 0, 127, 255}},
      {"additive saturates", add, M::All, {200, 100, 0, 255}, {100, 100, 100, 0}, {255, 200, 100, 255}},
      {"reverse subtract clamps at 0, alpha max",
       blend(F::One, F::One, O::ReverseSubtract, F::One, F::One, O::Max), M::All, {50, 100, 150, 10},
       {200, 50, 100, 20}, {150, 0, 0, 20}},
      {"min", blend(F::One, F::One, O::Min, F::One, F::One, O::Min), M::All, {50, 100, 150, 10},
       {200, 50, 100, 20}, {50, 50, 100, 10}},
      {"alpha saturated factor",
       blend(F::SrcAlphaSaturated, F::Zero, O::Add, F::SrcAlphaSaturated, F::Zero, O::Add), M::All,
       {255, 255, 255, 204}, {0, 0, 0, 153}, {102, 102, 102, 204}},
      {"destination factors", blend(F::Dst, F::OneMinusDstAlpha, O::Add, F::Zero, F::DstAlpha, O::Add), M::All,
       {255, 255, 0, 255}, {51, 102, 153, 51}, {92, 184, 122, 10}},  // r = 0.2 + 0.8 * 0.2 = 0.36, 91.8
      {"blend constant", blend(F::Constant, F::OneMinusConstant, O::Add, F::Constant, F::OneMinusConstant, O::Add),
       M::All, {255, 255, 255, 255}, {0, 0, 0, 0}, {51, 102, 153, 204}, proxel::Color{0.2, 0.4, 0.6, 0.8}},
      {"undefined factors act as one", blend(F::Undefined, F::Undefined, O::Undefined, F::Undefined,
                                             F::Undefined, O::Undefined),
       M::All, {10, 20, 30, 40}, {1, 2, 3, 4}, {11, 22, 33, 44}},
      {"write mask red and alpha", std::nullopt, M::Red | M::Alpha, {10, 20, 30, 40}, {100, 110, 120, 130},
       {10, 110, 120, 40}},
      {"write mask none", add, M::None, {10, 20, 30, 40}, {100, 110, 120, 130}, {100, 110, 120, 130}},
  };

  // Bytes of `px` (R, G, B, A) in the byte order of `format`, repeated `n` times.
  auto stored = [](Px px, TextureFormat format, size_t n) {
    // px is passed by value, so the swap does not change the table's colour.
    if (IsBGRA(format)) std::swap(px[0], px[2]);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), px.begin(), px.end());
    return out;
  };
  // Takes the format from the texture itself, so callers give colours as R, G, B, A whatever the
  // byte order. A failed assertion leaves only this lambda, not the test.
  auto fill = [&](const std::shared_ptr<hal::Texture>& t, Px px, uint32_t w, uint32_t h) {
    auto f = std::dynamic_pointer_cast<Texture>(t)->Format();
    ImageCopyTexture d{t, 0, {}, {}};
    ImageDataLayout layout{0, w * 4, h};
    Extent3D size{w, h, 1};
    ASSERT_TRUE(queue->WriteTexture(&d, stored(px, f, size_t{w} * h), &layout, &size).has_value());
  };
  auto vb = MakeBuffer(24);
  float tri[6] = {-1, -1, 3, -1, -1, 3};
  ASSERT_TRUE(queue->WriteBuffer(vb, 0, std::span(reinterpret_cast<const uint8_t*>(tri), 24)).has_value());

  for (const auto& c : cases) {
    // The pipelines name RGBA8Unorm but are drawn into BGRA targets as well, so the byte order of
    // the result has to follow the attachment.
    FragmentState fs{nullptr, "fs", {{TextureFormat::RGBA8Unorm, c.blend, c.mask}}};
    RenderPipelineDescriptor desc;
    desc.Fragment = fs;
    auto quad = FormPipeline(Form::Stretch, desc);
    auto triangles = FormPipeline(Form::UniformColour, desc);

    // The blit's source texture (BGRA, so its byte order differs from one target) and
    // the vertex draw's flat colour hold the same source colour.
    auto src = MakeTexture(1, 1, TextureFormat::BGRA8Unorm);
    fill(src, c.src, 1, 1);
    auto src_view = View(src);
    auto colour = MakeBuffer(16);
    // Dividing by 255 gives the fraction that the byte stands for, so the vertex draw starts from
    // the same colour as the blit.
    float fc[4] = {c.src[0] / 255.0f, c.src[1] / 255.0f, c.src[2] / 255.0f, c.src[3] / 255.0f};
    ASSERT_TRUE(queue->WriteBuffer(colour, 0, std::span(reinterpret_cast<const uint8_t*>(fc), 16)).has_value());
    BindGroupDescriptor buf_bg;
    buf_bg.Entries = {{0, proxel::BufferBinding{colour->NativeHandle(), 0, 0}}};
    auto tex_group = TextureGroup(src_view);
    auto buf_group = device->CreateBindGroup(&buf_bg).value();

    for (bool blit : {true, false}) {
      for (auto format : {TextureFormat::RGBA8Unorm, TextureFormat::BGRA8Unorm}) {
        auto target = MakeTexture(3, 2, format);
        fill(target, c.dst, 3, 2);
        // The load operation keeps the colour that fill put in the target, which is the
        // destination of the blend.
        ASSERT_TRUE(Pass(View(target), proxel::LoadOp::Load, {}, [&](hal::RenderPassEncoder& p) {
                      p.SetPipeline(blit ? quad : triangles);
                      p.SetBindGroup(0, blit ? tex_group : buf_group, {});
                      if (!blit) p.SetVertexBuffer(0, vb, 0);
                      if (c.constant) p.SetBlendConstant(&*c.constant);
                      p.Draw(3, 1, 0, 0);
                    }).has_value());
        // All six pixels of the 3 x 2 target must hold the expected colour.
        EXPECT_EQ(Pixels(target), stored(c.want, format, 6))
            << c.name << (blit ? ", blit into " : ", triangles into ") << proxel::ToString(format);
      }
    }
  }
}

// Opposite copies on two threads, and a copy within one buffer, finish.
TEST_F(SoftwareTest, CopiesLockInOrder) {
  auto a = MakeBuffer(1024), b = MakeBuffer(1024);
  // The buffers are taken by value, so each thread holds its own references, and each call makes
  // its own encoder. The device and queue are shared between the threads.
  auto copy = [&](std::shared_ptr<hal::Buffer> s, std::shared_ptr<hal::Buffer> d) {
    auto enc = device->CreateCommandEncoder(nullptr).value();
    // Many rounds make it likely that the two threads meet in the middle of a copy.
    for (int i = 0; i < 2000; ++i) {
      (void)enc->BeginEncoding("c");
      BufferCopy r{0, 0, 1024};
      enc->CopyBufferToBuffer(s, d, std::span(&r, 1));
      (void)Finish(*enc);
    }
  };
  // One thread copies a to b and the other b to a. If each locked its source first and then its
  // destination, both could wait for each other for good, and the joins below would not return.
  std::thread t1(copy, a, b), t2(copy, b, a);
  t1.join();
  t2.join();
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(queue->WriteBuffer(a, 0, bytes).has_value());
  auto enc = device->CreateCommandEncoder(nullptr).value();
  ASSERT_TRUE(enc->BeginEncoding("self").has_value());
  // Four bytes move from offset 0 to offset 2, so the ranges overlap. The bytes 1, 2, 3, 4 must
  // arrive as they were; copying forward a byte at a time would give 1, 2, 1, 2 instead.
  BufferCopy r{0, 2, 4};
  // The same buffer is source and destination, so the copy must not try to take its lock twice.
  enc->CopyBufferToBuffer(a, a, std::span(&r, 1));
  ASSERT_TRUE(Finish(*enc).has_value());
  EXPECT_EQ(Read(a, 8), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 7, 8}));
}

// A blit reads its source under the source's lock while another thread writes it (the
// ThreadSanitizer build reports the race otherwise).
TEST_F(SoftwareTest, BlitsReadTheirSourceUnderItsLock) {
  auto src = MakeTexture(64, 64), dst = MakeTexture(32, 32);
  auto src_view = View(src), dst_view = View(dst);
  auto group = TextureGroup(src_view);
  auto pipeline = FormPipeline(Form::Stretch);
  std::thread writer([&] {
    std::vector<uint8_t> px(64 * 64 * 4, 9);
    ImageCopyTexture d{src, 0, {}, {}};
    ImageDataLayout layout{0, 256, 64};
    Extent3D size{64, 64, 1};
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue->WriteTexture(&d, px, &layout, &size).has_value());
  });
  // These passes run against the writer, so a blit may see the zeros from creation or the nines;
  // the pixels are not checked yet.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(Pass(dst_view, proxel::LoadOp::Load, {}, [&](hal::RenderPassEncoder& p) {
                  p.SetPipeline(pipeline);
                  p.SetBindGroup(0, group, {});
                  p.Draw(6, 1, 0, 0);
                }).has_value());
  }
  writer.join();
  // After the join the source is known to hold only nines, so one more blit gives a result that
  // can be checked.
  ASSERT_TRUE(Pass(dst_view, proxel::LoadOp::Load, {}, [&](hal::RenderPassEncoder& p) {
                p.SetPipeline(pipeline);
                p.SetBindGroup(0, group, {});
                p.Draw(6, 1, 0, 0);
              }).has_value());
  EXPECT_EQ(Pixels(dst)[0], 9);
}

}  // namespace
}  // namespace strova::hal::software
