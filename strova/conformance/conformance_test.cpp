// Backend conformance: the same public-API cases run on every backend that joins with an
// instantiation of its own. Each case states the backend it expects and asserts that the
// adapter came from it, so a fallback can never pass for the backend under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <thread>

#include "strova/hal/software/software.h"
#include "strova/strova.h"

namespace strova {
namespace {

struct BackendCase {
  std::string name;
  proxel::Backends mask;
  proxel::Backend backend;
  proxel::DeviceType type;
};

std::ostream& operator<<(std::ostream& os, const BackendCase& c) { return os << c.name; }

template <class T>
T Must(base::Result<T> r) {
  if (!r) ADD_FAILURE() << r.error().Message();
  return r ? std::move(*r) : T{};
}

constexpr uint32_t kWidth = 8;
constexpr uint32_t kHeight = 4;
constexpr uint32_t kRow = 256;  // padded bytes per row of read-back copies
constexpr uint8_t kPad = 0xAB;

class ConformanceTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    InstanceDescriptor d{GetParam().mask};
    instance_ = Must(CreateInstance(&d));
    adapter_ = Must(instance_->RequestAdapter(nullptr));
    ASSERT_NE(adapter_, nullptr);
    ASSERT_EQ(adapter_->Info().Backend, GetParam().backend) << adapter_->Info().Name;
    ASSERT_EQ(adapter_->Info().DeviceType, GetParam().type);
    device_ = Must(adapter_->RequestDevice(nullptr));
    ASSERT_NE(device_->Queue(), nullptr);
  }
  void TearDown() override {
    if (device_) device_->Release();
    if (instance_) instance_->Release();
  }

  std::shared_ptr<Buffer> MakeBuffer(uint64_t size, BufferUsage usage) {
    BufferDescriptor d{"b", size, usage, false};
    return Must(device_->CreateBuffer(&d));
  }
  std::shared_ptr<Texture> MakeTexture(TextureFormat format, TextureUsage usage) {
    TextureDescriptor d{"t", {kWidth, kHeight, 1}, 1, 1, TextureDimension2D, format, usage, {}};
    return Must(device_->CreateTexture(&d));
  }
  // A read-back buffer for the whole texture, its row padding filled with kPad.
  std::shared_ptr<Buffer> PaddedReadback() {
    auto b = MakeBuffer(kRow * kHeight, BufferUsageMapRead | BufferUsageCopyDst);
    std::vector<uint8_t> pad(kRow * kHeight, kPad);
    EXPECT_TRUE(device_->Queue()->WriteBuffer(b, 0, pad).has_value());
    return b;
  }
  void CopyOut(CommandEncoder& enc, const std::shared_ptr<Texture>& t,
               const std::shared_ptr<Buffer>& b) {
    BufferTextureCopy r{{0, kRow, kHeight}, {t, 0, {}, {}}, {kWidth, kHeight, 1}};
    enc.CopyTextureToBuffer(t, b, std::span(&r, 1));
  }
  std::vector<uint8_t> Read(const std::shared_ptr<Buffer>& b, size_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(device_->Queue()->ReadBuffer(b, 0, out).has_value());
    return out;
  }
  void SubmitOne(const std::shared_ptr<CommandEncoder>& enc) {
    auto cb = enc->Finish();
    ASSERT_TRUE(cb.has_value()) << cb.error().Message();
    ASSERT_TRUE(device_->Queue()->Submit({*cb}).has_value());
  }

  std::shared_ptr<Instance> instance_;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<Device> device_;
};

TEST_P(ConformanceTest, ClearCopyReadBack) {
  struct Case {
    TextureFormat format;
    std::array<uint8_t, 4> want;
  };
  for (const Case& c : {Case{TextureFormatRGBA8Unorm, {51, 102, 153, 255}},
                        Case{TextureFormatBGRA8Unorm, {153, 102, 51, 255}}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto tex = MakeTexture(c.format, TextureUsageRenderAttachment | TextureUsageCopySrc);
    auto view = Must(device_->CreateTextureView(tex, nullptr));
    auto out = PaddedReadback();
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    RenderPassDescriptor rp;
    rp.ColorAttachments.push_back(
        {view, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {0.2, 0.4, 0.6, 1.0}});
    auto pass = Must(enc->BeginRenderPass(&rp));
    ASSERT_TRUE(pass->End().has_value());
    CopyOut(*enc, tex, out);
    SubmitOne(enc);
    const std::vector<uint8_t> got = Read(out, kRow * kHeight);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t i = 0; i < kRow; ++i) {
        const uint8_t v = got[y * kRow + i];
        if (i < kWidth * 4) {
          EXPECT_LE(std::abs(v - c.want[i % 4]), 1) << "row " << y << " byte " << i;
        } else {
          ASSERT_EQ(v, kPad) << "padding of row " << y << " byte " << i;
        }
      }
    }
    view->Release();
    tex->Release();
  }
}

TEST_P(ConformanceTest, BufferWriteCopyRead) {
  auto src = MakeBuffer(64, BufferUsageCopySrc | BufferUsageCopyDst);
  auto dst = MakeBuffer(64, BufferUsageCopyDst | BufferUsageMapRead);
  std::vector<uint8_t> data(32);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(device_->Queue()->WriteBuffer(src, 0, data).has_value());
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  enc->CopyBufferToBuffer(src, 0, dst, 16, 32);
  SubmitOne(enc);
  const std::vector<uint8_t> got = Read(dst, 64);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 16, got.begin() + 48), data);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 16), std::vector<uint8_t>(16, 0));
}

TEST_P(ConformanceTest, SubRectangleWriteTexture) {
  auto tex = MakeTexture(TextureFormatRGBA8Unorm, TextureUsageCopyDst | TextureUsageCopySrc);
  // A 2x2 block at (3, 1), rows 12 bytes apart in the source (4 bytes of padding).
  std::vector<uint8_t> src(24, 0);
  for (int y = 0; y < 2; ++y) {
    for (int i = 0; i < 8; ++i) src[y * 12 + i] = static_cast<uint8_t>(10 * (y + 1) + i);
  }
  ImageCopyTexture dst{tex, 0, {3, 1, 0}, {}};
  ImageDataLayout layout{0, 12, 2};
  Extent3D size{2, 2, 1};
  ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, src, &layout, &size).has_value());
  auto out = PaddedReadback();
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  CopyOut(*enc, tex, out);
  SubmitOne(enc);
  const std::vector<uint8_t> got = Read(out, kRow * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        const bool inside = x >= 3 && x < 5 && y >= 1 && y < 3;
        const uint8_t want = inside ? src[(y - 1) * 12 + (x - 3) * 4 + c] : 0;
        EXPECT_EQ(got[y * kRow + x * 4 + c], want) << x << "," << y << " c" << c;
      }
    }
  }
}

TEST_P(ConformanceTest, Fences) {
  auto fence = Must(device_->CreateFence());
  EXPECT_FALSE(Must(device_->GetFenceStatus(fence)));
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  auto cb = Must(enc->Finish());
  ASSERT_TRUE(device_->Queue()->SubmitWithFence({cb}, fence, 7).has_value());
  EXPECT_TRUE(Must(device_->WaitForFence(fence, 7, 5'000'000'000)));
  EXPECT_TRUE(Must(device_->GetFenceStatus(fence)));
  device_->FreeCommandBuffer(cb);
  ASSERT_TRUE(device_->ResetFence(fence).has_value());
  EXPECT_FALSE(Must(device_->GetFenceStatus(fence)));
  EXPECT_FALSE(Must(device_->WaitForFence(fence, 8, 1'000'000)));
  fence->Release();
}

// Refused calls return or record their error and change no byte.
TEST_P(ConformanceTest, RefusedCallsChangeNothing) {
  auto b = MakeBuffer(16, BufferUsageCopySrc | BufferUsageCopyDst | BufferUsageMapRead);
  const std::vector<uint8_t> before(16, 7);
  ASSERT_TRUE(device_->Queue()->WriteBuffer(b, 0, before).has_value());
  const std::vector<uint8_t> nine(9, 1);
  EXPECT_FALSE(device_->Queue()->WriteBuffer(b, 8, nine).has_value());
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  enc->CopyBufferToBuffer(b, 0, b, 4, 8);    // overlapping
  enc->CopyBufferToBuffer(b, 12, b, 0, 8);   // past the end
  EXPECT_FALSE(enc->Finish().has_value());
  auto tex = MakeTexture(TextureFormatRGBA8Unorm, TextureUsageCopyDst);
  ImageCopyTexture dst{tex, 0, {7, 0, 0}, {}};
  ImageDataLayout layout{0, 8, 1};
  Extent3D size{2, 1, 1};
  EXPECT_FALSE(device_->Queue()->WriteTexture(&dst, nine, &layout, &size).has_value());
  EXPECT_EQ(Read(b, 16), before);
}

TEST_P(ConformanceTest, EightThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fence = Must(device_->CreateFence());
      for (int r = 0; r < kRounds; ++r) {
        auto src = MakeBuffer(64, BufferUsageCopySrc | BufferUsageCopyDst);
        auto dst = MakeBuffer(64, BufferUsageCopyDst | BufferUsageMapRead);
        const std::vector<uint8_t> data(64, static_cast<uint8_t>(t * kRounds + r));
        EXPECT_TRUE(device_->Queue()->WriteBuffer(src, 0, data).has_value());
        auto enc = Must(device_->CreateCommandEncoder(nullptr));
        enc->CopyBufferToBuffer(src, 0, dst, 0, 64);
        auto cb = Must(enc->Finish());
        const uint64_t value = static_cast<uint64_t>(r + 1);
        EXPECT_TRUE(device_->Queue()->SubmitWithFence({cb}, fence, value).has_value());
        EXPECT_TRUE(Must(device_->WaitForFence(fence, value, 5'000'000'000)));
        device_->FreeCommandBuffer(cb);
        EXPECT_EQ(Read(dst, 64), data);
        src->Release();
        dst->Release();
      }
      fence->Release();
    });
  }
  for (auto& th : threads) th.join();
}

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
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Software, ConformanceTest,
                         ::testing::Values(BackendCase{"Software", proxel::Backends::None,
                                                       proxel::Backend::Empty,
                                                       proxel::DeviceType::CPU}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace strova
