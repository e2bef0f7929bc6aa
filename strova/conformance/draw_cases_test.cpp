// The cases of DrawConformanceTest (fixture in draw_cases.h).
#include "strova/conformance/draw_cases.h"

#include <cstdlib>

#include "base/testing/process.h"

namespace strova::conformance {
namespace {

using Rgba = std::array<uint8_t, 4>;

// Two squares, each two triangles whose shared diagonal passes through four pixel centres
// (one diagonal each way), blended at alpha 0.6 over white: every pixel is blended once.
TEST_P(DrawConformanceTest, SharedEdgesBlendOnce) {
  auto bgl = GroupLayout({UniformEntry()});
  const proxel::BlendComponent over{proxel::BlendFactor::SrcAlpha, proxel::BlendFactor::OneMinusSrcAlpha,
                                    proxel::BlendOperation::Add};
  auto pipeline = ColourPipeline(bgl, proxel::BlendState{over, over});
  auto group = Group(bgl, Colours(16, {{0, 0, 1, 0.6f}}), 0, 0);
  // Left square x in [-1, 0] split along (-1,-1)-(0,1); right square x in [0, 1] along
  // (0,1)-(1,-1).
  auto vertices = Vertices({-1, -1, 0, -1, 0, 1, -1, -1, 0, 1, -1, 1,
                            0, 1, 0, -1, 1, -1, 0, 1, 1, -1, 1, 1});
  const Pixels got = Draw({1, 1, 1, 1}, [&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetBindGroup(0, group);
    p.SetVertexBuffer(0, vertices, 0);
    p.Draw(12, 1, 0, 0);
  });
  // 0.6 * colour + 0.4 * white; alpha 0.6 * 0.6 + 0.4.
  ExpectImage(got, [](uint32_t, uint32_t) { return Rgba{102, 102, 255, 194}; });
}

// Horizontal edges through pixel centres: the top edge of a rectangle takes the row it
// passes through, the bottom edge leaves it (y grows downward), as for a rectangle whose
// bottom edge a viewport's bottom side makes. Rows of the 4-high target have centres at
// y = 0.25, -0.25, -0.75 in clip space.
TEST_P(DrawConformanceTest, HorizontalEdgesThroughCentresKeepTheTopRow) {
  auto bgl = GroupLayout({UniformEntry()});
  auto pipeline = ColourPipeline(bgl);
  auto group = Group(bgl, Colours(16, {{1, 0, 0, 1}}), 0, 0);
  // x over the whole width, y from the centres of row 1 down to those of row 3.
  auto vertices = Vertices({-1, 0.25f, -1, -0.75f, 1, 0.25f, 1, 0.25f, -1, -0.75f, 1, -0.75f});
  const Pixels got = Draw({0, 0, 0, 1}, [&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetBindGroup(0, group);
    p.SetVertexBuffer(0, vertices, 0);
    p.Draw(6, 1, 0, 0);
  });
  ExpectImage(got, [](uint32_t, uint32_t y) { return y == 1 || y == 2 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 0, 255}; });
}

// A bind group reads its buffer from its offset, not from the buffer's start.
TEST_P(DrawConformanceTest, BindGroupOffset) {
  auto bgl = GroupLayout({UniformEntry()});
  auto pipeline = ColourPipeline(bgl);
  auto group = Group(bgl, Colours(512, {{1, 0, 0, 1}, {0, 1, 0, 1}}), 256, 16);
  const Pixels got = Draw({0, 0, 0, 0}, [&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetBindGroup(0, group);
    p.SetVertexBuffer(0, Vertices(kFullScreen), 0);
    p.Draw(3, 1, 0, 0);
  });
  ExpectImage(got, [](uint32_t, uint32_t) { return Rgba{0, 255, 0, 255}; });
}

// Four draws through scissor rectangles, one per quadrant, each with its own dynamic
// offset into one uniform buffer.
TEST_P(DrawConformanceTest, DynamicOffsetsAndScissor) {
  auto bgl = GroupLayout({UniformEntry(true)});
  auto pipeline = ColourPipeline(bgl);
  auto group = Group(bgl, Colours(1024, {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}}), 0, 16);
  auto vertices = Vertices(kFullScreen);
  const uint32_t offsets[4] = {512, 0, 768, 256};  // quadrants in reading order
  const Pixels got = Draw({0, 0, 0, 0}, [&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetVertexBuffer(0, vertices, 0);
    for (uint32_t q = 0; q < 4; ++q) {
      p.SetScissorRect((q % 2) * kWidth / 2, (q / 2) * kHeight / 2, kWidth / 2, kHeight / 2);
      p.SetBindGroup(0, group, std::span(&offsets[q], 1));
      p.Draw(3, 1, 0, 0);
    }
  });
  const Rgba colours[4] = {{0, 0, 255, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}, {0, 255, 0, 255}};
  ExpectImage(got, [&](uint32_t x, uint32_t y) { return colours[(y / (kHeight / 2)) * 2 + x / (kWidth / 2)]; });
}

// A viewport on the right half maps the whole triangle there; back faces are culled.
TEST_P(DrawConformanceTest, ViewportAndCulling) {
  auto bgl = GroupLayout({UniformEntry()});
  auto culling = ColourPipeline(bgl, std::nullopt,
                                {proxel::PrimitiveTopology::TriangleList, std::nullopt, proxel::FrontFace::CCW,
                                 proxel::CullMode::Back, false});
  auto group = Group(bgl, Colours(16, {{1, 0, 0, 1}}), 0, 0);
  std::vector<float> both = kTopLeftCCW;
  both.insert(both.end(), kBottomRightCW.begin(), kBottomRightCW.end());
  auto vertices = Vertices(both);
  const Pixels got = Draw({0, 0, 1, 1}, [&](RenderPassEncoder& p) {
    p.SetPipeline(culling);
    p.SetBindGroup(0, group);
    p.SetVertexBuffer(0, vertices, 0);
    p.SetViewport(kWidth / 2, 0, kWidth / 2, kHeight, 0, 1);
    p.Draw(6, 1, 0, 0);
  });
  // The top-left half of the right half: x' = x - 4 over a 4 x 4 viewport.
  ExpectImage(got, [](uint32_t x, uint32_t y) {
    const bool red = x >= kWidth / 2 && (x - kWidth / 2) + y < kHeight - 1;
    return red ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
  });
}

// A 2 x 2 texture stretched over the target by a pipeline without vertex buffers:
// nearest repeats texels, linear blends them (edges clamped).
TEST_P(DrawConformanceTest, TextureStretch) {
  const Pixels& texels = kQuadTexels;
  auto source = QuadTexture();
  ASSERT_NE(source, nullptr);
  auto bgl = SampleLayout();
  auto module = Module(kStretchShader);
  RenderPipelineDescriptor pd;
  pd.Layout = Layout({bgl});
  pd.Vertex = {module, "vs", {}};
  pd.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
  auto pipeline = Must(device_->CreateRenderPipeline(&pd));
  auto texel = [&](int x, int y, int c) {
    x = std::clamp(x, 0, 1), y = std::clamp(y, 0, 1);
    return static_cast<double>(texels[(y * 2 + x) * 4 + c]);
  };
  for (proxel::FilterMode filter : {proxel::FilterMode::Nearest, proxel::FilterMode::Linear}) {
    SCOPED_TRACE(proxel::ToString(filter));
    BindGroupEntry se, te;
    se.Binding = 0, se.Sampler = MakeSampler(filter);
    te.Binding = 1, te.TextureView = View(source);
    BindGroupDescriptor gd{"g", bgl, {se, te}};
    auto group = Must(device_->CreateBindGroup(&gd));
    const Pixels got = Draw({0, 0, 0, 0}, [&](RenderPassEncoder& p) {
      p.SetPipeline(pipeline);
      p.SetBindGroup(0, group);
      p.Draw(3, 1, 0, 0);
    });
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const double u = (x + 0.5) / kWidth * 2 - 0.5, v = (y + 0.5) / kHeight * 2 - 0.5;
        const int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
        const double fu = u - x0, fv = v - y0;
        for (int c = 0; c < 4; ++c) {
          const double want =
              filter == proxel::FilterMode::Nearest
                  ? texel(static_cast<int>(x) / 4, static_cast<int>(y) / 2, c)
                  : (1 - fv) * ((1 - fu) * texel(x0, y0, c) + fu * texel(x0 + 1, y0, c)) +
                        fv * ((1 - fu) * texel(x0, y0 + 1, c) + fu * texel(x0 + 1, y0 + 1, c));
          EXPECT_NEAR(got[(size_t{y} * kWidth + x) * 4 + c], want, 2.0) << x << "," << y << " c" << c;
        }
      }
    }
  }
}

// Bad use is refused at the same call, with the same reason, on every backend.
TEST_P(DrawConformanceTest, BadUseRefusedAlike) {
  auto uniform = GroupLayout({UniformEntry()});
  auto only3 = [&] {
    auto e = UniformEntry();
    e.Binding = 3;
    return GroupLayout({e});
  }();
  auto storage = [&] {
    auto e = UniformEntry();
    e.Buffer->Type = proxel::BufferBindingType::Storage;
    return GroupLayout({e});
  }();
  auto vertexOnly = GroupLayout({UniformEntry(false, ShaderStageVertex)});
  constexpr std::string_view kTwoInputs = R"(
@vertex fn vs(@location(0) p: vec2<f32>, @location(1) k: f32) -> @builtin(position) vec4<f32> { return vec4<f32>(p * k, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }
)";
  auto pipeline = [&](std::string_view wgsl, std::vector<std::shared_ptr<BindGroupLayout>> groups) {
    ShaderModuleDescriptor md{"m", std::string(wgsl), {}};
    auto module = device_->CreateShaderModule(&md);
    if (!module) return base::Status(std::unexpected(module.error()));
    RenderPipelineDescriptor d;
    d.Layout = Layout(std::move(groups));
    d.Vertex = {*module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Fragment = FragmentState{*module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
    auto p = device_->CreateRenderPipeline(&d);
    return p ? base::Ok() : base::Status(std::unexpected(p.error()));
  };
  auto status = [](auto r) { return r ? base::Ok() : base::Status(std::unexpected(r.error())); };
  struct Case {
    std::string_view name;
    std::function<base::Status()> call;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"bad WGSL", [&] { return pipeline("@vertex fn vs( {", {}); },
       "strova: CreateShaderModule: parse error: "},
      {"layout without groups", [&] { return pipeline(kUniformColourShader, {}); },
       "fragment entry point \"fs\": @group(0) @binding(0) \"u\" is not in the pipeline layout"},
      {"layout holding binding 3", [&] { return pipeline(kUniformColourShader, {only3}); },
       "@group(0) @binding(0) \"u\" is not in bind group layout 0"},
      {"storage for uniform", [&] { return pipeline(kUniformColourShader, {storage}); },
       "declares a uniform buffer where the layout entry holds a storage buffer"},
      {"visible to the vertex stage only", [&] { return pipeline(kUniformColourShader, {vertexOnly}); },
       "is not visible to the fragment stage"},
      {"vertex input missing", [&] { return pipeline(kTwoInputs, {uniform}); },
       "vertex input @location(1) is not provided by any vertex buffer"},
      {"WriteBuffer without CopyDst",
       [&] { return device_->Queue()->WriteBuffer(MakeBuffer(16, BufferUsageUniform | BufferUsageCopySrc), 0,
                                                  std::vector<uint8_t>(4)); },
       "strova: WriteBuffer: buffer lacks CopyDst usage"},
      {"ReadBuffer without MapRead",
       [&] {
         std::vector<uint8_t> out(4);
         return device_->Queue()->ReadBuffer(MakeBuffer(16, BufferUsageCopyDst), 0, out);
       },
       "strova: ReadBuffer: buffer lacks MapRead usage"},
      {"MapRead with Storage",
       [&] {
         BufferDescriptor d{"m", 16, BufferUsageMapRead | BufferUsageStorage, false};
         return status(device_->CreateBuffer(&d));
       },
       "MapRead may be combined only with CopyDst"},
      {"zero mip levels",
       [&] {
         TextureDescriptor d{"t", {4, 4, 1}, 0, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                             TextureUsageCopyDst, {}};
         return status(device_->CreateTexture(&d));
       },
       "mip level count must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = c.call();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(c.want));
  }
}

// The device released while its work and objects are alive: it waits, destroys them all
// before itself, and the caller's later releases and calls do nothing or say released.
TEST_P(DrawConformanceTest, DeviceReleasedBeforeItsObjects) {
  auto bgl = GroupLayout({UniformEntry()});
  auto pipeline = ColourPipeline(bgl);
  auto src = MakeBuffer(4096, BufferUsageCopySrc | BufferUsageCopyDst);
  auto dst = MakeBuffer(4096, BufferUsageCopyDst | BufferUsageMapRead);
  auto group = Group(bgl, Colours(256, {{1, 0, 0, 1}}), 0, 0);
  auto target = Target(TextureUsageCopySrc);
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  for (int i = 0; i < 20; ++i) enc->CopyBufferToBuffer(src, 0, dst, 0, 4096);
  auto pass = Pass(*enc, View(target), proxel::Color{0, 0, 0, 1});
  pass->SetPipeline(pipeline);
  pass->SetBindGroup(0, group);
  pass->SetVertexBuffer(0, Vertices(kFullScreen), 0);
  pass->Draw(3, 1, 0, 0);
  ASSERT_TRUE(pass->End().has_value());
  auto cb = Must(enc->Finish());
  auto fence = Must(device_->CreateFence());
  ASSERT_TRUE(device_->Queue()->SubmitWithFence({cb}, fence, 1).has_value());
  auto open = Must(device_->CreateCommandEncoder(nullptr));  // never finished
  device_->Release();
  EXPECT_TRUE(base::Is(device_->CreateFence().error(), ErrReleased));
  src->Release();
  dst->Release();
  pipeline->Release();
  group->Release();
  bgl->Release();
  device_->FreeCommandBuffer(cb);
  fence->Release();
  target->Release();
  open.reset();
}

// A program that keeps its instance, device and objects in globals until exit ends
// cleanly: the child below is this program, run with one case of its own.
std::shared_ptr<Instance> g_instance;
std::shared_ptr<Surface> g_surface;
std::shared_ptr<Device> g_device;
std::shared_ptr<Buffer> g_buffer;
std::shared_ptr<RenderPipeline> g_pipeline;

TEST_P(DrawConformanceTest, GlobalsReleasedAtExit) {
  const char* child = std::getenv("STROVA_EXIT_CHILD");
  if (child != nullptr) {
    if (GetParam().name != child) GTEST_SKIP() << "another backend's child";
    g_instance = instance_;
    g_surface = surface_;
    g_device = device_;
    g_buffer = MakeBuffer(64, BufferUsageCopyDst | BufferUsageMapRead);
    g_pipeline = ColourPipeline(GroupLayout({UniformEntry()}));
    // The fixture's TearDown releases what it holds; the globals keep theirs to exit.
    instance_ = nullptr;
    device_ = nullptr;
    surface_ = nullptr;
    return;
  }
  setenv("STROVA_EXIT_CHILD", GetParam().name.c_str(), 1);
  auto r = base::testing::RunProcess(
      {"/proc/self/exe", "--gtest_filter=*DrawConformanceTest.GlobalsReleasedAtExit/" + GetParam().name});
  unsetenv("STROVA_EXIT_CHILD");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0) << r->Stdout << r->Stderr;
  EXPECT_THAT(r->Stdout, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace strova::conformance
