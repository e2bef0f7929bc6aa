// What each backend does and refuses, through the public interface on Vulkan (lavapipe,
// validation and synchronization validation on), GL (llvmpipe) and software: instance
// indices from a first instance, cube views of layered textures, storage textures written
// and read by consecutive dispatches, empty submissions, textures destroyed while a pass
// uses them, a device released while other threads create objects, the limits the
// adapters report, and the software backend's refusals at the calls that ask too much.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "base/testing/process.h"
#include "strova/conformance/draw_cases.h"

namespace strova::conformance {
namespace {

class BackendCasesTest : public DrawConformanceTest {
 protected:
  bool Software() const { return GetParam().backend == proxel::Backend::Empty; }
  bool GL() const { return GetParam().backend == proxel::Backend::GL; }

  // A pipeline of `wgsl`'s "vs" and "fs" without vertex buffers, drawing into RGBA8.
  base::Result<std::shared_ptr<RenderPipeline>> BufferlessPipeline(std::string_view wgsl,
                                                                    std::vector<std::shared_ptr<BindGroupLayout>> groups) {
    RenderPipelineDescriptor d;
    d.Layout = Layout(std::move(groups));
    auto module = Module(wgsl);
    d.Vertex = {module, "vs", {}};
    d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
    return device_->CreateRenderPipeline(&d);
  }
};

// Instance i fills column i of the target with red i.
constexpr std::string_view kInstanceColumns = R"(
struct VO { @builtin(position) pos: vec4<f32>, @location(0) red: f32 };
@vertex fn vs(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> VO {
  let right = v == 1u || v == 4u || v == 5u;
  let top = v == 2u || v == 3u || v == 5u;
  let x = f32(select(i, i + 1u, right)) / 4.0 - 1.0;
  var o: VO;
  o.pos = vec4<f32>(x, select(-1.0, 1.0, top), 0.0, 1.0);
  o.red = f32(i) / 255.0;
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4<f32> { return vec4<f32>(in.red, 0.0, 0.0, 1.0); }
)";

TEST_P(BackendCasesTest, InstanceIndexCountsFromTheFirstInstance) {
  auto pipeline = BufferlessPipeline(kInstanceColumns, {});
  if (Software()) {
    // The software backend runs no shaders but its forms; this is none of them.
    ASSERT_FALSE(pipeline.has_value());
    EXPECT_THAT(pipeline.error().Message(), ::testing::HasSubstr("software"));
    return;
  }
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().Message();
  const Pixels got = Draw(proxel::Color{0, 0, 0, 1}, [&](RenderPassEncoder& p) {
    p.SetPipeline(*pipeline);
    p.Draw(6, 3, 0, 5);
  });
  ExpectImage(got, [](uint32_t x, uint32_t) -> std::array<uint8_t, 4> {
    return {static_cast<uint8_t>(x >= 5 ? x : 0), 0, 0, 255};
  });
}

// Instance i fills column i with red and green from two vertex buffers of stride 0.
constexpr std::string_view kZeroStrideColumns = R"(
struct VO { @builtin(position) pos: vec4<f32>, @location(0) c: vec2<f32> };
@vertex fn vs(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32, @location(0) a: f32,
              @location(1) b: f32) -> VO {
  let right = v == 1u || v == 4u || v == 5u;
  let top = v == 2u || v == 3u || v == 5u;
  let x = f32(select(i, i + 1u, right)) / 4.0 - 1.0;
  var o: VO;
  o.pos = vec4<f32>(x, select(-1.0, 1.0, top), 0.0, 1.0);
  o.c = vec2<f32>(a, b);
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4<f32> { return vec4<f32>(in.c, 0.0, 1.0); }
)";

// A stride of 0 reads the same element for every vertex (buffer 0) and every instance
// (buffer 1), from a first instance past 0 too; the buffer's later floats differ, so
// reading 0 as tightly packed shows.
TEST_P(BackendCasesTest, ZeroStrideReadsOneElementForAll) {
  RenderPipelineDescriptor d;
  d.Layout = Layout({});
  auto module = Module(kZeroStrideColumns);
  d.Vertex = {module,
              "vs",
              {{0, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32, 0, 0}}},
               {0, proxel::VertexStepMode::Instance, {{proxel::VertexFormat::Float32, 0, 1}}}}};
  d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
  auto pipeline = device_->CreateRenderPipeline(&d);
  if (Software()) {
    ASSERT_FALSE(pipeline.has_value());  // not one of its forms
    return;
  }
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().Message();
  const float values[] = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 0.1f, 0.3f, 0.5f, 0.7f, 0.9f, 0.0f, 0.0f, 0.0f, 0.0f,
                          0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  auto vb = MakeBuffer(sizeof values, BufferUsageVertex | BufferUsageCopyDst);
  ASSERT_TRUE(device_->Queue()
                  ->WriteBuffer(vb, 0, std::span(reinterpret_cast<const uint8_t*>(values), sizeof values))
                  .has_value());
  const Pixels got = Draw(proxel::Color{0, 0, 0, 1}, [&](RenderPassEncoder& p) {
    p.SetPipeline(*pipeline);
    p.SetVertexBuffer(0, vb, 0);
    p.SetVertexBuffer(1, vb, 4);
    p.Draw(6, 3, 0, 1);
  });
  ExpectImage(got, [](uint32_t x, uint32_t) -> std::array<uint8_t, 4> {
    return x >= 1 && x <= 3 ? std::array<uint8_t, 4>{51, 102, 0, 255} : std::array<uint8_t, 4>{0, 0, 0, 255};
  });
}

// Column x samples face x of the cube (+X, -X, +Y, -Y, +Z, -Z), the rest +X.
constexpr std::string_view kCubeFaces = R"(
@group(0) @binding(0) var s: sampler;
@group(0) @binding(1) var t: texture_cube<f32>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  let x = f32((i << 1u) & 2u);
  let y = f32(i & 2u);
  return vec4<f32>(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
  let face = u32(pos.x);
  var dir = vec3<f32>(1.0, 0.0, 0.0);
  if (face == 1u) { dir = vec3<f32>(-1.0, 0.0, 0.0); }
  if (face == 2u) { dir = vec3<f32>(0.0, 1.0, 0.0); }
  if (face == 3u) { dir = vec3<f32>(0.0, -1.0, 0.0); }
  if (face == 4u) { dir = vec3<f32>(0.0, 0.0, 1.0); }
  if (face == 5u) { dir = vec3<f32>(0.0, 0.0, -1.0); }
  return textureSample(t, s, dir);
}
)";

TEST_P(BackendCasesTest, CubeViewOfASixLayerTexture) {
  // Nothing in the texture's descriptor says it will be viewed as a cube.
  TextureDescriptor td{"faces", {1, 1, 6}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                       TextureUsageTextureBinding | TextureUsageCopyDst, {}};
  auto faces = Must(device_->CreateTexture(&td));
  ASSERT_NE(faces, nullptr);
  auto face = [](uint32_t f) -> std::array<uint8_t, 4> {
    return {static_cast<uint8_t>(40 * f + 10), static_cast<uint8_t>(200 - 30 * f), static_cast<uint8_t>(f), 255};
  };
  for (uint32_t f = 0; f < 6; ++f) {
    ImageCopyTexture dst{faces, 0, {0, 0, f}, {}};
    ImageDataLayout layout{0, 4, 1};
    Extent3D size{1, 1, 1};
    const auto texel = face(f);
    ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, texel, &layout, &size).has_value());
  }
  TextureViewDescriptor vd;
  vd.Dimension = proxel::TextureViewDimension::Cube;
  auto cube = device_->CreateTextureView(faces, &vd);
  if (Software()) {
    // Draws sample a first layer only: a cube view is refused where it is made.
    ASSERT_FALSE(cube.has_value());
    EXPECT_THAT(cube.error().Message(), ::testing::HasSubstr("Cube views are not supported"));
    return;
  }
  ASSERT_TRUE(cube.has_value()) << cube.error().Message();

  proxel::BindGroupLayoutEntry se, te;
  se.Binding = 0, se.Visibility = ShaderStageFragment;
  se.Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
  te.Binding = 1, te.Visibility = ShaderStageFragment;
  te.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float, proxel::TextureViewDimension::Cube, false};
  auto bgl = GroupLayout({se, te});
  BindGroupEntry s, t;
  s.Binding = 0, s.Sampler = MakeSampler(proxel::FilterMode::Nearest);
  t.Binding = 1, t.TextureView = *cube;
  BindGroupDescriptor gd{"cube", bgl, {s, t}};
  auto group = Must(device_->CreateBindGroup(&gd));
  auto pipeline = BufferlessPipeline(kCubeFaces, {bgl});
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().Message();
  const Pixels got = Draw(proxel::Color{0, 0, 0, 0}, [&](RenderPassEncoder& p) {
    p.SetPipeline(*pipeline);
    p.SetBindGroup(0, group);
    p.Draw(3, 1, 0, 0);
  });
  ExpectImage(got, [&](uint32_t x, uint32_t) { return face(x < 6 ? x : 0); });
}

constexpr std::string_view kOneLayer = R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  let x = f32((i << 1u) & 2u);
  let y = f32(i & 2u);
  return vec4<f32>(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
  return textureLoad(t, vec2<i32>(0, 0), 0);
}
)";

// A texture of many layers that are not square is made and drawn into on every
// backend; a cube view of it is refused, as cube faces are square.
TEST_P(BackendCasesTest, LayersThatAreNotSquare) {
  TextureDescriptor td{"oblong", {5, 3, 256}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                       TextureUsageRenderAttachment | TextureUsageTextureBinding, {}};
  auto oblong = device_->CreateTexture(&td);
  ASSERT_TRUE(oblong.has_value()) << oblong.error().Message();
  TextureViewDescriptor cube;
  cube.Dimension = proxel::TextureViewDimension::Cube;
  auto refused = device_->CreateTextureView(*oblong, &cube);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("needs square layers, the texture's are 5x3"));
  TextureViewDescriptor first;
  first.Dimension = proxel::TextureViewDimension::k2D;
  first.ArrayLayerCount = 1;
  auto layer = device_->CreateTextureView(*oblong, &first);
  ASSERT_TRUE(layer.has_value()) << layer.error().Message();
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  auto pass = Pass(*enc, *layer, proxel::Color{0, 1, 0, 1});
  ASSERT_TRUE(pass->End().has_value());
  SubmitOne(enc);
}

// A 2D view of one layer of a layered texture reads that layer, not the first one.
TEST_P(BackendCasesTest, TwoDimensionalViewOfOneLayer) {
  TextureDescriptor td{"layers", {1, 1, 3}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                       TextureUsageTextureBinding | TextureUsageCopyDst, {}};
  auto layers = Must(device_->CreateTexture(&td));
  ASSERT_NE(layers, nullptr);
  auto colour = [](uint32_t l) -> std::array<uint8_t, 4> {
    return {static_cast<uint8_t>(60 * l + 20), static_cast<uint8_t>(180 - 50 * l), 7, 255};
  };
  for (uint32_t l = 0; l < 3; ++l) {
    ImageCopyTexture dst{layers, 0, {0, 0, l}, {}};
    ImageDataLayout layout{0, 4, 1};
    Extent3D size{1, 1, 1};
    const auto texel = colour(l);
    ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, texel, &layout, &size).has_value());
  }
  TextureViewDescriptor vd;
  vd.Dimension = proxel::TextureViewDimension::k2D;
  vd.BaseArrayLayer = 2;
  auto view = device_->CreateTextureView(layers, &vd);
  if (Software()) {
    // Its draws read a texture's first layer: a view of another is refused where it is made.
    ASSERT_FALSE(view.has_value());
    EXPECT_THAT(view.error().Message(), ::testing::HasSubstr("views from layer 2"));
    return;
  }
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  proxel::BindGroupLayoutEntry te;
  te.Binding = 0, te.Visibility = ShaderStageFragment;
  te.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float, proxel::TextureViewDimension::k2D, false};
  auto bgl = GroupLayout({te});
  BindGroupEntry t;
  t.Binding = 0, t.TextureView = *view;
  BindGroupDescriptor gd{"layer", bgl, {t}};
  auto group = Must(device_->CreateBindGroup(&gd));
  auto pipeline = BufferlessPipeline(kOneLayer, {bgl});
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().Message();
  const Pixels got = Draw(proxel::Color{0, 0, 0, 0}, [&](RenderPassEncoder& p) {
    p.SetPipeline(*pipeline);
    p.SetBindGroup(0, group);
    p.Draw(3, 1, 0, 0);
  });
  ExpectImage(got, [&](uint32_t, uint32_t) { return colour(2); });
}

// Column x reads layer x % 3 of a depth array.
constexpr std::string_view kDepthLayers = R"(
@group(0) @binding(0) var t: texture_depth_2d_array;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  let x = f32((i << 1u) & 2u);
  let y = f32(i & 2u);
  return vec4<f32>(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
  return vec4<f32>(textureLoad(t, vec2<i32>(0, 0), i32(pos.x) % 3, 0), 0.0, 0.0, 1.0);
}
)";

// Passes into single layers of a depth array keep the other layers' contents and layouts:
// each layer reads back the depth its own pass cleared it to.
TEST_P(BackendCasesTest, PassesIntoLayersOfADepthArray) {
  for (const TextureFormat format : {TextureFormat::Depth32Float, TextureFormat::Depth24Plus}) {
    SCOPED_TRACE(fmt::format("{}", format));
    TextureDescriptor td{"depths", {4, 4, 3}, 1, 1, TextureDimension2D, format,
                         TextureUsageRenderAttachment | TextureUsageTextureBinding, {}};
    auto depths = Must(device_->CreateTexture(&td));
    ASSERT_NE(depths, nullptr);
    for (uint32_t l = 0; l < 3; ++l) {
      TextureViewDescriptor vd;
      vd.Dimension = proxel::TextureViewDimension::k2D;
      vd.BaseArrayLayer = l;
      vd.ArrayLayerCount = 1;
      auto layer = device_->CreateTextureView(depths, &vd);
      if (Software() && l > 0) {
        // Its passes draw into a texture's first layer only.
        ASSERT_FALSE(layer.has_value());
        EXPECT_THAT(layer.error().Message(), ::testing::HasSubstr("views from layer 1"));
        return;
      }
      ASSERT_TRUE(layer.has_value()) << layer.error().Message();
      auto enc = Must(device_->CreateCommandEncoder(nullptr));
      RenderPassDescriptor rp;
      rp.DepthStencilAttachment = RenderPassDepthStencilAttachment{
          *layer, proxel::LoadOp::Clear, proxel::StoreOp::Store, static_cast<float>(l + 1) / 4.0f, false,
          proxel::LoadOp{}, proxel::StoreOp{}, 0, false};
      auto pass = enc->BeginRenderPass(&rp);
      ASSERT_TRUE(pass.has_value()) << pass.error().Message();
      ASSERT_TRUE((*pass)->End().has_value());
      SubmitOne(enc);
    }
    proxel::BindGroupLayoutEntry te;
    te.Binding = 0, te.Visibility = ShaderStageFragment;
    te.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Depth,
                                              proxel::TextureViewDimension::k2DArray, false};
    auto bgl = GroupLayout({te});
    BindGroupEntry t;
    t.Binding = 0, t.TextureView = View(depths);
    BindGroupDescriptor gd{"depths", bgl, {t}};
    auto group = Must(device_->CreateBindGroup(&gd));
    auto pipeline = BufferlessPipeline(kDepthLayers, {bgl});
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().Message();
    const Pixels got = Draw(proxel::Color{0, 0, 0, 0}, [&](RenderPassEncoder& p) {
      p.SetPipeline(*pipeline);
      p.SetBindGroup(0, group);
      p.Draw(3, 1, 0, 0);
    });
    ExpectImage(got, [](uint32_t x, uint32_t) -> std::array<uint8_t, 4> {
      return {static_cast<uint8_t>(std::lround(static_cast<double>(x % 3 + 1) / 4.0 * 255.0)), 0, 0, 255};
    });
  }
}

// Two dispatches of one pass: the first dilates `a` into `b` along rows, the second `b`
// back into `a` along columns; each texture is sampled by one and stored by the other.
constexpr std::string_view kDilate = R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var dst: texture_storage_2d<rgba8unorm, write>;
@compute @workgroup_size(8, 4) fn rows(@builtin(global_invocation_id) id: vec3<u32>) {
  let p = vec2<i32>(id.xy);
  let a = textureLoad(src, vec2<i32>(max(p.x - 1, 0), p.y), 0);
  let c = textureLoad(src, vec2<i32>(min(p.x + 1, 7), p.y), 0);
  textureStore(dst, p, max(max(a, textureLoad(src, p, 0)), c));
}
@compute @workgroup_size(8, 4) fn columns(@builtin(global_invocation_id) id: vec3<u32>) {
  let p = vec2<i32>(id.xy);
  let a = textureLoad(src, vec2<i32>(p.x, max(p.y - 1, 0)), 0);
  let c = textureLoad(src, vec2<i32>(p.x, min(p.y + 1, 3)), 0);
  textureStore(dst, p, max(max(a, textureLoad(src, p, 0)), c));
}
)";

TEST_P(BackendCasesTest, StorageTexturesAcrossDispatchesOfOnePass) {
  proxel::BindGroupLayoutEntry in, out;
  in.Binding = 0, in.Visibility = ShaderStageCompute;
  in.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::UnfilterableFloat,
                                            proxel::TextureViewDimension::k2D, false};
  out.Binding = 1, out.Visibility = ShaderStageCompute;
  out.StorageTexture = proxel::StorageTextureBindingLayout{proxel::StorageTextureAccess::WriteOnly,
                                                           TextureFormatRGBA8Unorm, proxel::TextureViewDimension::k2D};
  auto bgl = GroupLayout({in, out});
  auto module = Module(kDilate);
  auto pipeline = [&](const char* entry) {
    ComputePipelineDescriptor d{entry, Layout({bgl}), module, entry};
    return device_->CreateComputePipeline(&d);
  };
  auto rows = pipeline("rows");
  if (Software()) {
    ASSERT_FALSE(rows.has_value());
    EXPECT_THAT(rows.error().Message(), ::testing::HasSubstr("compute"));
    return;
  }
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  auto columns = Must(pipeline("columns"));

  // One lit texel per row of `a`, at column (3 * y) % 8, with red y * 50 + 20.
  Pixels texels(kWidth * kHeight * 4, 0);
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint32_t x = (3 * y) % kWidth;
    texels[(y * kWidth + x) * 4] = static_cast<uint8_t>(y * 50 + 20);
    texels[(y * kWidth + x) * 4 + 3] = 255;
  }
  const TextureUsage usage = TextureUsageTextureBinding | TextureUsageStorageBinding | TextureUsageCopyDst |
                             TextureUsageCopySrc;
  TextureDescriptor td{"a", {kWidth, kHeight, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm, usage, {}};
  auto a = Must(device_->CreateTexture(&td));
  td.Label = "b";
  auto b = Must(device_->CreateTexture(&td));
  ImageCopyTexture dst{a, 0, {}, {}};
  ImageDataLayout layout{0, kWidth * 4, kHeight};
  Extent3D size{kWidth, kHeight, 1};
  ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, texels, &layout, &size).has_value());
  auto group = [&](const std::shared_ptr<Texture>& from, const std::shared_ptr<Texture>& to) {
    BindGroupEntry s, d;
    s.Binding = 0, s.TextureView = View(from);
    d.Binding = 1, d.TextureView = View(to);
    BindGroupDescriptor gd{"g", bgl, {s, d}};
    return Must(device_->CreateBindGroup(&gd));
  };
  auto aToB = group(a, b), bToA = group(b, a);

  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  auto pass = Must(enc->BeginComputePass(nullptr));
  pass->SetPipeline(*rows);
  pass->SetBindGroup(0, aToB);
  pass->Dispatch(1, 1, 1);
  pass->SetPipeline(columns);
  pass->SetBindGroup(0, bToA);
  pass->Dispatch(1, 1, 1);
  ASSERT_TRUE(pass->End().has_value());
  SubmitOne(enc);

  auto at = [&](const Pixels& p, int64_t x, int64_t y, int c) {
    x = std::clamp<int64_t>(x, 0, kWidth - 1), y = std::clamp<int64_t>(y, 0, kHeight - 1);
    return p[(y * kWidth + x) * 4 + c];
  };
  Pixels want(texels.size());
  for (int64_t y = 0; y < kHeight; ++y) {
    for (int64_t x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 4; ++c) {
        uint8_t m = 0;
        for (int64_t dy = -1; dy <= 1; ++dy) {
          for (int64_t dx = -1; dx <= 1; ++dx) m = std::max(m, at(texels, x + dx, y + dy, c));
        }
        want[(y * kWidth + x) * 4 + c] = m;
      }
    }
  }
  EXPECT_EQ(ReadTexture(a), want);
}

constexpr std::string_view kStoreAtBinding = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(1) fn main() { out[0] = 0xC0FFEEu; }
)";

// A device gets no limit better than its adapter's: the request is refused, naming the
// limit. The adapter's own limits are granted, and its storage alignment is one the
// backend binds at: a write through a binding at that offset lands there.
TEST_P(BackendCasesTest, DeviceLimitsNoBetterThanTheAdapters) {
  const proxel::Limits adapter = adapter_->Limits();
  const uint32_t align = adapter.MinStorageBufferOffsetAlignment;
  ASSERT_TRUE(std::has_single_bit(align)) << align;
  ASSERT_GE(align, 4u);
  struct Case {
    std::string_view limit;
    std::function<void(proxel::Limits&)> change;
  } cases[] = {
      {"MaxBufferSize", [](proxel::Limits& l) { l.MaxBufferSize += 1; }},
      {"MaxBindGroups", [](proxel::Limits& l) { l.MaxBindGroups += 1; }},
      {"MaxComputeWorkgroupStorageSize", [](proxel::Limits& l) { l.MaxComputeWorkgroupStorageSize += 1; }},
      {"MinStorageBufferOffsetAlignment", [](proxel::Limits& l) { l.MinStorageBufferOffsetAlignment = 1; }},
      {"MinUniformBufferOffsetAlignment", [](proxel::Limits& l) { l.MinUniformBufferOffsetAlignment = 48; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    DeviceDescriptor d{"better", {}, adapter};
    c.change(d.RequiredLimits);
    auto refused = adapter_->RequestDevice(&d);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr(std::string(c.limit)));
  }

  DeviceDescriptor same{"adapter's", {}, adapter};
  auto granted = adapter_->RequestDevice(&same);
  ASSERT_TRUE(granted.has_value()) << granted.error().Message();
  EXPECT_EQ((*granted)->Limits(), adapter);
  device_->Release();
  device_ = *granted;
  if (Software()) return;  // it runs no compute shaders

  proxel::BindGroupLayoutEntry e;
  e.Binding = 0, e.Visibility = ShaderStageCompute;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
  auto bgl = GroupLayout({e});
  auto storage = MakeBuffer(2 * align, BufferUsageStorage | BufferUsageCopySrc);
  BindGroupEntry be;
  be.Binding = 0, be.Buffer = storage, be.Offset = align / 2, be.Size = 4;
  BindGroupDescriptor gd{"g", bgl, {be}};
  auto misaligned = device_->CreateBindGroup(&gd);
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_THAT(misaligned.error().Message(), ::testing::HasSubstr("alignment"));
  gd.Entries[0].Offset = align;
  auto group = Must(device_->CreateBindGroup(&gd));
  auto module = Module(kStoreAtBinding);
  ComputePipelineDescriptor pd{"store", Layout({bgl}), module, "main"};
  auto pipeline = Must(device_->CreateComputePipeline(&pd));
  auto readback = MakeBuffer(2 * align, BufferUsageMapRead | BufferUsageCopyDst);
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  auto pass = Must(enc->BeginComputePass(nullptr));
  pass->SetPipeline(pipeline);
  pass->SetBindGroup(0, group);
  pass->Dispatch(1, 1, 1);
  ASSERT_TRUE(pass->End().has_value());
  enc->CopyBufferToBuffer(storage, 0, readback, 0, 2 * align);
  SubmitOne(enc);
  std::vector<uint8_t> want(2 * align, 0);
  const uint32_t word = 0xC0FFEE;
  std::memcpy(want.data() + align, &word, 4);
  EXPECT_EQ(Read(readback, 2 * align), want);
}

TEST_P(BackendCasesTest, EmptySubmissions) {
  ASSERT_TRUE(device_->Queue()->Submit({}).has_value());
  auto fence = Must(device_->CreateFence());
  auto submitted = device_->Queue()->SubmitWithFence({}, fence, 1);
  ASSERT_TRUE(submitted.has_value()) << submitted.error().Message();
  auto reached = device_->WaitForFence(fence, 1, 5'000'000'000);
  ASSERT_TRUE(reached.has_value()) << reached.error().Message();
  EXPECT_TRUE(*reached);
  // The empty submission waited for the work before it.
  auto target = Target(TextureUsageCopySrc);
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  ASSERT_TRUE(Pass(*enc, View(target), proxel::Color{0, 1, 0, 1})->End().has_value());
  auto cb = Must(enc->Finish());
  ASSERT_TRUE(device_->Queue()->SubmitWithFence({cb}, fence, 2).has_value());
  ASSERT_TRUE(device_->Queue()->SubmitWithFence({}, fence, 3).has_value());
  reached = device_->WaitForFence(fence, 3, 5'000'000'000);
  ASSERT_TRUE(reached.has_value() && *reached);
  device_->FreeCommandBuffer(cb);
  ExpectImage(ReadTexture(target), [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{0, 255, 0, 255}; });
}

// Back-to-back encoders share one core encoder; on GL its HAL encoder records again too
// (Vulkan's command buffers are one-shot, so there each recording takes a new one). A
// recording made while the one before it waits unsubmitted leaves that one intact: both
// replay, in order, the second moving on what the first copied.
TEST_P(BackendCasesTest, EncodersRecordAgain) {
  using U = BufferUsage;
  auto a = MakeBuffer(4, U::CopySrc | U::CopyDst);
  auto b = MakeBuffer(4, U::CopySrc | U::CopyDst);
  auto c = MakeBuffer(4, U::CopyDst | U::MapRead);
  for (uint32_t value : {0x1234u, 0xABCDu}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(device_->Queue()->WriteBuffer(a, 0, {reinterpret_cast<const uint8_t*>(&value), 4}).has_value());
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    const core::CoreCommandEncoder* core = enc->Core().get();
    const std::shared_ptr<hal::CommandEncoder> raw = enc->Core()->RawEncoder();
    enc->CopyBufferToBuffer(a, 0, b, 0, 4);
    auto first = Must(enc->Finish());
    enc.reset();
    enc = Must(device_->CreateCommandEncoder(nullptr));
    EXPECT_EQ(enc->Core().get(), core);
    EXPECT_EQ(enc->Core()->RawEncoder() == raw, GL());
    EXPECT_EQ(raw->Reusable(), GL());
    enc->CopyBufferToBuffer(b, 0, c, 0, 4);
    auto second = Must(enc->Finish());
    enc.reset();
    ASSERT_TRUE(device_->Queue()->Submit({first, second}).has_value());
    uint32_t got = 0;
    ASSERT_TRUE(device_->Queue()->ReadBuffer(c, 0, {reinterpret_cast<uint8_t*>(&got), 4}).has_value());
    EXPECT_EQ(got, value);
  }
}

TEST_P(BackendCasesTest, TextureDestroyedWhileAPassUsesIt) {
  // Stored, the attachment goes back to its resting layout at the pass's end; discarded,
  // it is cleared there first.
  for (proxel::StoreOp store : {proxel::StoreOp::Store, proxel::StoreOp::Discard}) {
    SCOPED_TRACE(static_cast<int>(store));
    auto target = Target(TextureUsageCopySrc);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    RenderPassDescriptor rp;
    rp.ColorAttachments.push_back({View(target), nullptr, proxel::LoadOp::Clear, store, proxel::Color{1, 0, 0, 1}});
    auto pass = Must(enc->BeginRenderPass(&rp));
    ASSERT_NE(pass, nullptr);
    target->Destroy();
    (void)pass->End();
    // The work is refused before it reaches the backend, at the latest when submitted.
    auto cb = enc->Finish();
    if (cb.has_value()) {
      auto submitted = device_->Queue()->Submit({*cb});
      ASSERT_FALSE(submitted.has_value());
      EXPECT_THAT(submitted.error().Message(), ::testing::HasSubstr("destroyed"));
    }
  }
  // The device goes on working.
  EXPECT_EQ(ReadTexture(Target(TextureUsageCopySrc)), Pixels(kWidth * kHeight * 4, 0));
}

// Objects made on other threads while the device is released are either refused or
// destroyed with the device; none outlives it (the validation layer reports any that
// does on Vulkan, and the leak checker on the others).
TEST_P(BackendCasesTest, ReleaseWhileOtherThreadsCreate) {
  // Three threads create buffers and textures (each zeroed on Vulkan, ahead of the next
  // submission) while the main thread releases the device.
  std::atomic<int> made{0}, refused{0};
  std::vector<std::thread> creators;
  for (int t = 0; t < 3; ++t) {
    creators.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        BufferDescriptor bd{"b", 256, BufferUsageCopyDst | BufferUsageVertex, false};
        TextureDescriptor td{"t", {4, 4, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                             TextureUsageTextureBinding | TextureUsageCopyDst, {}};
        const bool ok =
            (i + t) % 2 == 0 ? device_->CreateBuffer(&bd).has_value() : device_->CreateTexture(&td).has_value();
        (ok ? made : refused).fetch_add(1);
      }
    });
  }
  while (made.load() < 20) std::this_thread::yield();
  device_->Release();
  for (auto& c : creators) c.join();
  EXPECT_GT(made.load(), 0);
  EXPECT_TRUE(base::Is(device_->CreateFence().error(), ErrReleased));
}

// The adapter reports the colour attachments the backend draws, and a pipeline or pass
// beyond them is refused where it is made.
TEST_P(BackendCasesTest, ColourAttachmentsAsReported) {
  const uint32_t max = adapter_->Limits().MaxColorAttachments;
  EXPECT_EQ(max, 1u);
  EXPECT_EQ(device_->Limits().MaxColorAttachments, max);
  auto module = Module(kUniformColourShader);
  auto bgl = GroupLayout({UniformEntry()});
  auto pipeline = [&](uint32_t targets) {
    RenderPipelineDescriptor d;
    d.Layout = Layout({bgl});
    d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Fragment = FragmentState{module, "fs", {}};
    for (uint32_t i = 0; i < targets; ++i) {
      d.Fragment->Targets.push_back({TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All});
    }
    return device_->CreateRenderPipeline(&d);
  };
  auto accepted = pipeline(max);
  EXPECT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_FALSE(pipeline(max + 1).has_value());

  std::vector<std::shared_ptr<Texture>> targets;
  RenderPassDescriptor rp;
  for (uint32_t i = 0; i <= max; ++i) {
    targets.push_back(Target());
    rp.ColorAttachments.push_back(
        {View(targets.back()), nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, proxel::Color{}});
  }
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  auto pass = enc->BeginRenderPass(&rp);
  ASSERT_FALSE(pass.has_value());
  EXPECT_THAT(pass.error().Message(), ::testing::HasSubstr("colour attachments, at most 1"));
  rp.ColorAttachments.pop_back();
  auto enc2 = Must(device_->CreateCommandEncoder(nullptr));
  auto fits = enc2->BeginRenderPass(&rp);
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  ASSERT_TRUE((*fits)->End().has_value());
  SubmitOne(enc2);
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendCasesTest, ::testing::ValuesIn(kEveryBackend), CaseName);

// A program that calls exit() with a device and its objects alive ends with its own exit
// status: on Vulkan (validation on) no release at exit reaches a driver whose state the
// program tore down first, on GL the contexts end cleanly.
TEST(ExitTest, WithALiveDevice) {
  for (const char* backend : {"vulkan", "gl"}) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(fmt::format("{} run {}", backend, run));
      // The driver unloads in the child: its memory and threads are not the child's to check.
      auto r = base::testing::RunProcess({EXIT_CHILD, backend}, {}, std::chrono::seconds(120),
                                         {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0", "TSAN_OPTIONS=report_bugs=0"});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->ExitCode, 3) << r->Stderr;
    }
  }
}

// The software backend refuses what it cannot do at the call that asks for it, and a
// submission that fails does not signal its fence.
class SoftwareRefusalsTest : public BackendCasesTest {};

TEST_P(SoftwareRefusalsTest, AtTheirCalls) {
  TextureDescriptor mipped{"mips", {8, 8, 1}, 4, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                           TextureUsageTextureBinding | TextureUsageCopyDst, {}};
  auto refusedTexture = device_->CreateTexture(&mipped);
  ASSERT_FALSE(refusedTexture.has_value());
  EXPECT_THAT(refusedTexture.error().Message(), ::testing::HasSubstr("4 mip levels: only one is supported"));

  // A textured draw through a viewport smaller than the target: refused when the
  // recording finishes, before anything is submitted.
  auto group = [&](const std::shared_ptr<Texture>& source) {
    auto bgl = SampleLayout();
    BindGroupEntry se, te;
    se.Binding = 0, se.Sampler = MakeSampler(proxel::FilterMode::Nearest);
    te.Binding = 1, te.TextureView = View(source);
    BindGroupDescriptor gd{"g", bgl, {se, te}};
    return std::make_pair(bgl, Must(device_->CreateBindGroup(&gd)));
  };
  auto [bgl, quad] = group(QuadTexture());
  auto stretch = BufferlessPipeline(kStretchShader, {bgl});
  ASSERT_TRUE(stretch.has_value()) << stretch.error().Message();
  auto target = Target(TextureUsageCopySrc);
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  auto pass = Pass(*enc, View(target), proxel::Color{});
  pass->SetPipeline(*stretch);
  pass->SetBindGroup(0, quad);
  pass->SetViewport(0, 0, kWidth / 2.0f, kHeight, 0, 1);
  pass->Draw(3, 1, 0, 0);
  (void)pass->End();
  auto cb = enc->Finish();
  ASSERT_FALSE(cb.has_value());
  EXPECT_THAT(cb.error().Message(), ::testing::HasSubstr("a viewport other than the whole target"));

  // Work that fails when it runs (a source format the draw cannot sample) leaves the
  // fence where it was.
  TextureDescriptor r8{"r8", {kWidth, kHeight, 1}, 1, 1, TextureDimension2D, proxel::TextureFormat::R8Unorm,
                       TextureUsageTextureBinding | TextureUsageCopyDst, {}};
  auto [bgl2, single] = group(Must(device_->CreateTexture(&r8)));
  auto stretch2 = BufferlessPipeline(kStretchShader, {bgl2});
  ASSERT_TRUE(stretch2.has_value()) << stretch2.error().Message();
  auto enc2 = Must(device_->CreateCommandEncoder(nullptr));
  auto pass2 = Pass(*enc2, View(target), proxel::Color{});
  pass2->SetPipeline(*stretch2);
  pass2->SetBindGroup(0, single);
  pass2->Draw(3, 1, 0, 0);
  ASSERT_TRUE(pass2->End().has_value());
  auto cb2 = Must(enc2->Finish());
  auto fence = Must(device_->CreateFence());
  auto submitted = device_->Queue()->SubmitWithFence({cb2}, fence, 1);
  ASSERT_FALSE(submitted.has_value());
  EXPECT_THAT(submitted.error().Message(), ::testing::HasSubstr("cannot sample format"));
  auto done = device_->GetFenceStatus(fence);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);
  auto reached = device_->WaitForFence(fence, 1, 0);
  ASSERT_TRUE(reached.has_value());
  EXPECT_FALSE(*reached);
}

INSTANTIATE_TEST_SUITE_P(Software, SoftwareRefusalsTest,
                         ::testing::Values(BackendCase{"Software", proxel::Backends::None, proxel::Backend::Empty,
                                                       proxel::DeviceType::CPU}),
                         CaseName);

}  // namespace
}  // namespace strova::conformance
