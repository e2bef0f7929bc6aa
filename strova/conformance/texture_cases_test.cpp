// Textures and the fragment stage's inputs through strova.h on GL (llvmpipe) and Vulkan
// (lavapipe, validation on), each against values worked out on the CPU: 1D textures, the
// vertex that flat values come from, filtering across cube faces, snorm storage and copies,
// and fragment-stage stores.
// The seeded table of texture built-ins against a CPU model of the sampling rules lives in
// texture_builtins_test.cpp.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "strova/conformance/texture_cases.h"

namespace strova::conformance {
namespace {

// Small textures and buffers are filled with known contents, used by a shader or a copy, read back
// and compared with values the test computes itself. Results return along one of three paths: a
// compute shader bitcasts them into a storage buffer through Run, a draw leaves them in the image
// ExpectImage checks, or an encoder copies them into a mappable buffer for Read. The fixture adds
// no state of its own, and each test creates the resources it checks. Where a test records its own
// commands, it ends the pass before recording a copy and submits before reading.
class TextureCasesTest : public TextureTest {};

// Every texel and the size of a 13-texel 1D texture, for formats of every sample type.
TEST_P(TextureCasesTest, OneDimensionalTexturesReadWhatWasWritten) {
  constexpr uint32_t kTexels = 13;
  const TextureFormat formats[] = {TextureFormat::RGBA8Unorm, TextureFormat::RGBA8Snorm, TextureFormat::R8Unorm,
                                   TextureFormat::RG8Unorm,   TextureFormat::RGBA16Float, TextureFormat::R32Float,
                                   TextureFormat::RGBA32Float, TextureFormat::RGBA8Uint,  TextureFormat::R32Sint,
                                   TextureFormat::RG32Uint};
  for (TextureFormat format : formats) {
    SCOPED_TRACE(fmt::format("{}", format));
    TexelSource texels(format, 1000 + static_cast<uint32_t>(format));
    // The fields run label, size, mip levels, samples, dimension, format, usage, view formats.
    // CopyDst is there for the upload and TextureBinding for the shader's reads.
    TextureDescriptor d{"t", {kTexels, 1, 1}, 1, 1, TextureDimension::k1D, format,
                        TextureUsageTextureBinding | TextureUsageCopyDst, {}};
    auto t = Must(device_->CreateTexture(&d));
    ASSERT_NE(t, nullptr);
    // The level stays on the CPU after the upload, because its bits are the expected values below.
    const TexelLevel level = texels.Level(kTexels, 1, 1);
    ASSERT_TRUE(Upload(t, 0, level));
    // The doubled braces are fmt escapes for the shader's own; the single pair takes the sample
    // type. Invocation 0 also writes the size queries to out[0], so texel i lands in out[i + 1].
    // The bitcast lets f32, i32 and u32 formats share one vec4<u32> buffer, and 7 is a marker
    // filling the fourth component.
    const std::string wgsl = fmt::format(R"(
@group(0) @binding(0) var t: texture_1d<{}>;
@group(0) @binding(3) var<storage, read_write> out: array<vec4<u32>>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {{
  if (id.x == 0u) {{ out[0] = vec4<u32>(textureDimensions(t), textureDimensions(t, 0), textureNumLevels(t), 7u); }}
  out[id.x + 1u] = bitcast<vec4<u32>>(textureLoad(t, id.x, 0));
}}
)",
                                         SampleTypeName(format));
    // One invocation runs per texel, but one more vec4 comes back than there are texels: 13 runs
    // give 14 results, the first being the queries.
    auto got = Run(wgsl, t, proxel::TextureViewDimension::k1D, nullptr, {}, kTexels, kTexels + 1);
    // This has to be an ASSERT, since the checks below index got up to kTexels.
    ASSERT_EQ(got.size(), kTexels + 1);
    EXPECT_EQ(got[0], (std::array<uint32_t, 4>{kTexels, kTexels, 1, 7}));
    // The unorm, snorm and float formats all sample as f32. For the integer formats the flag is
    // false.
    const bool floats = SampleTypeName(format) == "f32";
    for (uint32_t i = 0; i < kTexels; ++i) {
      EXPECT_TRUE(SameTexel(got[i + 1], level.Bits(i, 0, 0), floats))
          << "texel " << i << ": " << ShowTexel(got[i + 1], floats) << " for " << ShowTexel(level.Bits(i, 0, 0), floats);
    }
  }
}

// A 1D texture sampled from the fragment stage, nearest: pixel x reads texel
// floor((x + 0.5) / 8 * 13), none of them near a texel's edge.
TEST_P(TextureCasesTest, OneDimensionalTexturesSampled) {
  constexpr uint32_t kTexels = 13;
  TexelSource texels(TextureFormat::RGBA8Unorm, 77);
  const TexelLevel level = texels.Level(kTexels, 1, 1);
  TextureDescriptor d{"t", {kTexels, 1, 1}, 1, 1, TextureDimension::k1D, TextureFormat::RGBA8Unorm,
                      TextureUsageTextureBinding | TextureUsageCopyDst, {}};
  auto t = Must(device_->CreateTexture(&d));
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(Upload(t, 0, level));
  // The vertices (-1, -1), (3, -1) and (-1, 3) make one triangle that covers the whole target, so
  // each pixel is shaded once. The position's x is at the pixel centre, so pixel 0 samples at 0.5
  // / 8 and pixel 7 at 7.5 / 8; the 8.0 has to match the target's width.
  constexpr std::string_view kShader = R"(
@group(0) @binding(0) var s: sampler;
@group(0) @binding(1) var t: texture_1d<f32>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  return vec4<f32>(select(-1.0, 3.0, i == 1u), select(-1.0, 3.0, i == 2u), 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> { return textureSample(t, s, p.x / 8.0); }
)";
  // The binding numbers have to match the shader's: sampler at 0, texture at 1. Both are visible
  // to the fragment stage alone, the only one where textureSample's implicit derivatives exist.
  proxel::BindGroupLayoutEntry se, te;
  se.Binding = 0, se.Visibility = ShaderStageFragment;
  // A Filtering slot accepts a nearest sampler too, so the layout need not follow the filter
  // chosen below.
  se.Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
  te.Binding = 1, te.Visibility = ShaderStageFragment;
  te.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float, proxel::TextureViewDimension::k1D, false};
  auto bgl = GroupLayout({se, te});
  BindGroupEntry sb, tb;
  sb.Binding = 0, sb.Sampler = MakeSampler(proxel::FilterMode::Nearest);
  tb.Binding = 1, tb.TextureView = View(t);
  BindGroupDescriptor gd{"g", bgl, {sb, tb}};
  auto group = Must(device_->CreateBindGroup(&gd));
  RenderPipelineDescriptor pd;
  pd.Layout = Layout({bgl});
  auto module = Module(kShader);
  pd.Vertex = {module, "vs", {}};
  pd.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
  auto pipeline = Must(device_->CreateRenderPipeline(&pd));
  ASSERT_NE(pipeline, nullptr);
  const Pixels got = Draw(proxel::Color{0, 0, 0, 0}, [&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetBindGroup(0, group);
    p.Draw(3, 1, 0, 0);
  });
  // The row is ignored, because a 1D texture gives the same colours on every row.
  ExpectImage(got, [&](uint32_t x, uint32_t) -> std::array<uint8_t, 4> {
    // This is the floor from above in integers, with the division before the multiplication by 4
    // bytes per texel. Pixel 3 gives 7 * 13 / 16 = 5, so its colour starts at byte 20.
    const uint8_t* b = level.bytes.data() + (x * 2 + 1) * kTexels / 16 * 4;
    return {b[0], b[1], b[2], b[3]};
  });
}

// A 1D storage texture written by a compute shader reads back through a copy.
TEST_P(TextureCasesTest, OneDimensionalStorageTextures) {
  constexpr uint32_t kTexels = 13;
  TextureDescriptor d{"t", {kTexels, 1, 1}, 1, 1, TextureDimension::k1D, TextureFormat::RGBA8Unorm,
                      TextureUsageStorageBinding | TextureUsageCopySrc, {}};
  auto t = Must(device_->CreateTexture(&d));
  ASSERT_NE(t, nullptr);
  proxel::BindGroupLayoutEntry e;
  e.Binding = 0, e.Visibility = ShaderStageCompute;
  // Access, format and dimension all have to agree with the shader's
  // texture_storage_1d<rgba8unorm, write>, or the pipeline is refused.
  e.StorageTexture = proxel::StorageTextureBindingLayout{proxel::StorageTextureAccess::WriteOnly,
                                                         TextureFormat::RGBA8Unorm, proxel::TextureViewDimension::k1D};
  auto bgl = GroupLayout({e});
  // Each channel is a whole number over 255, so it converts to an exact byte: texel 12 stores 204,
  // 243, 3, 255. With more than 16 texels the red channel would pass 255, where the store clamps
  // but the expected uint8_t wraps.
  constexpr std::string_view kStore = R"(
@group(0) @binding(0) var t: texture_storage_1d<rgba8unorm, write>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  textureStore(t, id.x, vec4<f32>(f32(id.x) * 17.0, 255.0 - f32(id.x), 3.0, 255.0) / 255.0);
}
)";
  ComputePipelineDescriptor cd{"store", Layout({bgl}), Module(kStore), "main"};
  auto pipeline = Must(device_->CreateComputePipeline(&cd));
  ASSERT_NE(pipeline, nullptr);
  BindGroupEntry be;
  be.Binding = 0, be.TextureView = View(t);
  BindGroupDescriptor gd{"g", bgl, {be}};
  auto group = Must(device_->CreateBindGroup(&gd));
  // One row of kRow bytes is enough for the copy, and only its first 52 bytes are texels.
  auto out = MakeBuffer(kRow, BufferUsageMapRead | BufferUsageCopyDst);
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  auto pass = Must(enc->BeginComputePass(nullptr));
  pass->SetPipeline(pipeline);
  pass->SetBindGroup(0, group);
  pass->Dispatch(kTexels, 1, 1);
  // The encoder takes no copy while a pass is open, so the pass ends first. The copy then follows
  // the stores in the same command buffer.
  ASSERT_TRUE(pass->End().has_value());
  BufferTextureCopy r{{0, kRow, 1}, {t, 0, {}, {}}, {kTexels, 1, 1}};
  enc->CopyTextureToBuffer(t, out, std::span(&r, 1));
  SubmitOne(enc);
  const Pixels got = Read(out, kTexels * 4);
  for (uint32_t i = 0; i < kTexels; ++i) {
    EXPECT_EQ((std::array<uint8_t, 4>{got[i * 4], got[i * 4 + 1], got[i * 4 + 2], got[i * 4 + 3]}),
              (std::array<uint8_t, 4>{uint8_t(i * 17), uint8_t(255 - i), 3, 255}))
        << "texel " << i;
  }
}

// Flat outputs, which WebGPU takes from a primitive's first vertex: vertex_index and
// instance_index, from a draw and an indexed draw with a base vertex.
constexpr std::string_view kFlatShader = R"(
struct VO {
  @builtin(position) pos: vec4<f32>,
  @location(0) @interpolate(flat) vertex: u32,
  @location(1) @interpolate(flat) instance: u32,
  @location(2) @interpolate(flat) first: vec2<i32>,
};
@vertex fn vs(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> VO {
  let corner = v % 3u;
  var o: VO;
  o.pos = vec4<f32>(select(-1.0, 3.0, corner == 1u), select(-1.0, 3.0, corner == 2u), 0.0, 1.0);
  o.vertex = v;
  o.instance = i;
  o.first = vec2<i32>(i32(v) - 100, -i32(i));
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4<f32> {
  return vec4<f32>(f32(in.vertex), f32(in.instance), f32(-in.first.x), f32(-in.first.y)) / 255.0;
}
)";

// The shader picks a corner from v % 3, so any three consecutive vertices cover the target. Its
// vec2<i32> output carries negative values across the stages, and the fragment shader negates them
// back: blue is 100 - v and alpha is the instance. Vertex numbers must stay at or below 100, or
// blue would go negative and clamp to 0.
TEST_P(TextureCasesTest, FlatValuesComeFromTheFirstVertex) {
  RenderPipelineDescriptor d;
  d.Layout = Layout({});
  auto module = Module(kFlatShader);
  d.Vertex = {module, "vs", {}};
  d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
  auto pipeline = Must(device_->CreateRenderPipeline(&d));
  ASSERT_NE(pipeline, nullptr);
  const Pixels drawn = Draw(proxel::Color{0, 0, 0, 0}, [&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.Draw(3, 4, 5, 7);  // vertices 5, 6, 7; instances 7..10, the last on top
  });
  // The first vertex is 5, so blue is 100 - 5 = 95; a backend that took the last vertex would show
  // 7 and 93. Instance 10 is drawn last and, with no blending, replaces the other three.
  ExpectImage(drawn, [](uint32_t, uint32_t) -> std::array<uint8_t, 4> { return {5, 10, 95, 10}; });

  // The list starts with its highest index, so the first vertex of the triangle is neither the
  // lowest-numbered nor the last one.
  const uint32_t indices[3] = {2, 0, 1};
  auto ib = MakeBuffer(sizeof indices, BufferUsageIndex | BufferUsageCopyDst);
  ASSERT_TRUE(
      device_->Queue()->WriteBuffer(ib, 0, {reinterpret_cast<const uint8_t*>(indices), sizeof indices}).has_value());
  const Pixels indexed = Draw(proxel::Color{0, 0, 0, 0}, [&](RenderPassEncoder& p) {
    p.SetPipeline(pipeline);
    p.SetIndexBuffer(ib, proxel::IndexFormat::Uint32, 0);
    p.DrawIndexed(3, 1, 0, 10, 3);  // vertices 12, 10, 11
  });
  // vertex_index includes the base vertex, so index 2 becomes 12 and blue is 100 - 12 = 88. Taking
  // the lowest vertex would give 10 and 90, the last 11 and 89.
  ExpectImage(indexed, [](uint32_t, uint32_t) -> std::array<uint8_t, 4> { return {12, 3, 88, 3}; });
}

// A cube of 4x4 faces, +X black and the others white, sampled linearly a quarter texel
// inside +X's edge with +Y: WebGPU filters across the edge, so a quarter of the weight
// falls on +Y's texels.
TEST_P(TextureCasesTest, CubeMapsFilterAcrossFaces) {
  constexpr uint32_t kSize = 4;
  TextureDescriptor d{"cube", {kSize, kSize, 6}, 1, 1, TextureDimension2D, TextureFormat::R8Unorm,
                      TextureUsageTextureBinding | TextureUsageCopyDst, {TextureFormat::R8Unorm}};
  auto t = Must(device_->CreateTexture(&d));
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> faces(kSize * kSize * 6, 255);
  // Layer 0 of a cube is +X, so the first 16 of the 96 bytes are that face.
  std::fill(faces.begin(), faces.begin() + kSize * kSize, 0);
  ImageCopyTexture dst{t, 0, {}, {}};
  // Rows are packed 4 bytes apart, which a queue write allows; a copy from a buffer would need a
  // multiple of 256.
  ImageDataLayout layout{0, kSize, kSize};
  Extent3D size{kSize, kSize, 6};
  ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, faces, &layout, &size).has_value());
  SamplerDescriptor sd;
  sd.MagFilter = sd.MinFilter = proxel::FilterMode::Linear;
  sd.MipmapFilter = proxel::FilterMode::Nearest;
  sd.LodMaxClamp = 32;
  auto sampler = Must(device_->CreateSampler(&sd));
  // On +X, t = (1 - y / x) / 2: a quarter texel from the edge at t = 0 is y = 1 - 0.5 / kSize.
  constexpr std::string_view kShader = R"(
@group(0) @binding(0) var t: texture_cube<f32>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(3) var<storage, read_write> out: array<vec4<u32>>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let y = 1.0 - 0.5 / 4.0;
  let dirs = array<vec3<f32>, 3>(vec3<f32>(1.0, y, 0.1), vec3<f32>(1.0, -y, 0.1), vec3<f32>(1.0, 0.0, 0.1));
  out[id.x] = bitcast<vec4<u32>>(textureSampleLevel(t, s, dirs[id.x], 0.0));
}
)";
  // Three invocations each sample one direction: near the +Y edge, near the -Y edge, and mid-face.
  // The shader spells kSize as 4.0, so the two change together. The z of 0.1 keeps the samples
  // away from the side faces.
  auto got = Run(std::string(kShader), t, proxel::TextureViewDimension::Cube, sampler, proxel::SamplerBindingType::Filtering, 3, 3);
  ASSERT_EQ(got.size(), 3u);
  const float edgeUp = std::bit_cast<float>(got[0][0]), edgeDown = std::bit_cast<float>(got[1][0]);
  const float centre = std::bit_cast<float>(got[2][0]);
  // The sample lies 0.25 texel inside the edge and the nearest row's centre 0.5 inside, so that
  // black row weighs 0.75 and the white one across the edge 0.25. Clamping to the face would give
  // 0.
  EXPECT_NEAR(edgeUp, 0.25f, 0.02f);
  EXPECT_NEAR(edgeDown, 0.25f, 0.02f);
  // Mid-face, all the texels blended are black, so the result is exactly 0 and needs no tolerance.
  EXPECT_EQ(centre, 0.0f);
}

// rgba8snorm stores from a shader and copies out, as WebGPU allows for it; what the queue
// wrote comes back byte for byte.
TEST_P(TextureCasesTest, SnormStorageAndCopies) {
  constexpr uint32_t kTexels = 4;
  TextureDescriptor d{"snorm", {kTexels, 1, 1}, 1, 1, TextureDimension2D, TextureFormat::RGBA8Snorm,
                      TextureUsageStorageBinding | TextureUsageCopySrc | TextureUsageCopyDst |
                          TextureUsageTextureBinding,
                      {}};
  // Creating the texture with this set of usages is itself part of the test, so the result is kept
  // and its error text shown on failure.
  auto t = device_->CreateTexture(&d);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // Each call makes its own buffer, encoder and submission, so it sees whatever earlier
  // submissions left in the texture. It is used after the queue write and again after the shader's
  // stores.
  auto copyOut = [&]() {
    auto out = MakeBuffer(kRow, BufferUsageMapRead | BufferUsageCopyDst);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    BufferTextureCopy r{{0, kRow, 1}, {*t, 0, {}, {}}, {kTexels, 1, 1}};
    enc->CopyTextureToBuffer(*t, out, std::span(&r, 1));
    SubmitOne(enc);
    return Read(out, kTexels * 4);
  };
  // The bytes cover both signs and both ends, 0x81 and 0x7F. None is 0x80, which decodes to the
  // same -1.0 as 0x81.
  const std::vector<uint8_t> written = {0x81, 0xC0, 0x00, 0x7F, 0x01, 0xFF, 0x40, 0x9C,
                                        0x12, 0x34, 0x56, 0x78, 0xEE, 0xDD, 0xCC, 0xBB};
  ImageCopyTexture dst{*t, 0, {}, {}};
  ImageDataLayout layout{0, kTexels * 4, 1};
  Extent3D size{kTexels, 1, 1};
  ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, written, &layout, &size).has_value());
  EXPECT_EQ(copyOut(), written);

  proxel::BindGroupLayoutEntry e;
  e.Binding = 0, e.Visibility = ShaderStageCompute;
  e.StorageTexture = proxel::StorageTextureBindingLayout{proxel::StorageTextureAccess::WriteOnly,
                                                         TextureFormat::RGBA8Snorm, proxel::TextureViewDimension::k2D};
  auto bgl = GroupLayout({e});
  // Multiples of 1/127, so that no rounding rule decides a byte.
  constexpr std::string_view kStore = R"(
@group(0) @binding(0) var t: texture_storage_2d<rgba8snorm, write>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let i = f32(id.x);
  textureStore(t, vec2<u32>(id.x, 0u), vec4<f32>(-127.0 + i, -64.0 * i, 32.0, 127.0 - 3.0 * i) / 127.0);
}
)";
  ComputePipelineDescriptor cd{"store", Layout({bgl}), Module(kStore), "main"};
  auto pipeline = Must(device_->CreateComputePipeline(&cd));
  ASSERT_NE(pipeline, nullptr);
  BindGroupEntry be;
  be.Binding = 0, be.TextureView = View(*t);
  BindGroupDescriptor gd{"g", bgl, {be}};
  auto group = Must(device_->CreateBindGroup(&gd));
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  auto pass = Must(enc->BeginComputePass(nullptr));
  pass->SetPipeline(pipeline);
  pass->SetBindGroup(0, group);
  pass->Dispatch(kTexels, 1, 1);
  ASSERT_TRUE(pass->End().has_value());
  // The stores go in a submission of their own, ahead of the one copyOut makes, and submissions
  // take effect in order.
  SubmitOne(enc);
  std::vector<uint8_t> stored;
  for (int i = 0; i < static_cast<int>(kTexels); ++i) {
    // The second channel leaves the snorm range from texel 2 on: -128 and -192 both clamp to -127.
    // Texel 2 is therefore -125, -127, 32, 121, and the cast to uint8_t gives the two's complement
    // bytes the copy returns.
    for (int v : {-127 + i, std::max(-64 * i, -127), 32, 127 - 3 * i}) stored.push_back(static_cast<uint8_t>(v));
  }
  EXPECT_EQ(copyOut(), stored);
}

// What a fragment shader stores reaches a copy made after its pass.
TEST_P(TextureCasesTest, FragmentStoresReachACopyAfterThePass) {
  // The index truncates the pixel centre and uses 8 for kWidth: pixel (1, 1) is element 9 and
  // stores 28. No stored value is 0, so a pixel that was never written stands out from a zeroed
  // buffer.
  constexpr std::string_view kShader = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  return vec4<f32>(select(-1.0, 3.0, i == 1u), select(-1.0, 3.0, i == 2u), 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
  let i = u32(p.y) * 8u + u32(p.x);
  out[i] = i * 3u + 1u;
  return vec4<f32>(0.0);
}
)";
  proxel::BindGroupLayoutEntry e;
  // Only the fragment stage may see the binding, as WebGPU allows no writable storage buffer in a
  // vertex shader.
  e.Binding = 0, e.Visibility = ShaderStageFragment;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
  auto bgl = GroupLayout({e});
  RenderPipelineDescriptor pd;
  pd.Layout = Layout({bgl});
  auto module = Module(kShader);
  pd.Vertex = {module, "vs", {}};
  pd.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
  auto pipeline = Must(device_->CreateRenderPipeline(&pd));
  ASSERT_NE(pipeline, nullptr);
  constexpr uint64_t kBytes = kWidth * kHeight * 4;
  auto storage = MakeBuffer(kBytes, BufferUsageStorage | BufferUsageCopySrc);
  // MapRead combines only with CopyDst, so the storage buffer cannot be mapped and its contents go
  // through this second one.
  auto readback = MakeBuffer(kBytes, BufferUsageMapRead | BufferUsageCopyDst);
  BindGroupEntry be;
  be.Binding = 0, be.Buffer = storage;
  BindGroupDescriptor gd{"g", bgl, {be}};
  auto group = Must(device_->CreateBindGroup(&gd));
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  // The pipeline has a colour target, so the pass needs an attachment, though the test never looks
  // at its pixels.
  auto pass = Pass(*enc, View(Target()), proxel::Color{});
  pass->SetPipeline(pipeline);
  pass->SetBindGroup(0, group);
  pass->Draw(3, 1, 0, 0);
  ASSERT_TRUE(pass->End().has_value());
  // Pass and copy share one encoder, so the fragment stores must be made visible to the copy
  // within a single command buffer.
  enc->CopyBufferToBuffer(storage, 0, readback, 0, kBytes);
  SubmitOne(enc);
  const Pixels raw = Read(readback, kBytes);
  std::vector<uint32_t> got(kWidth * kHeight), want(kWidth * kHeight);
  std::memcpy(got.data(), raw.data(), kBytes);
  for (uint32_t i = 0; i < want.size(); ++i) want[i] = i * 3 + 1;
  EXPECT_EQ(got, want);
}

// Without this line none of the tests above would run; with it, each runs once for every entry of
// kTextureBackends.
INSTANTIATE_TEST_SUITE_P(Backends, TextureCasesTest, ::testing::ValuesIn(kTextureBackends), CaseName);

}  // namespace
}  // namespace strova::conformance
