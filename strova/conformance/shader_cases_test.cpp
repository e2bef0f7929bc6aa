// The shader-driven conformance cases (fixture in shader_cases.h), run by every backend
// that instantiates ShaderConformanceTest.
#include "strova/conformance/shader_cases.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace strova::conformance {
namespace {

// The top-left half drawn red over blue: rows come out top first, exactly.
TEST_P(ShaderConformanceTest, TriangleReadBack) {
  auto target = Target(TextureUsageCopySrc);
  DrawOnce(target, proxel::Color{0, 0, 1, 1}, Pipeline(kSolidShader, "red"), Vertices(kTopLeftCCW), 3);
  EXPECT_EQ(ReadTexture(target), Image(InTopLeft, kRed, kBlue));
}

// A texture rendered with back faces culled, then sampled texel for texel: the front
// (counter-clockwise) triangle is kept, the back one culled, and the rendered texture's
// top row is sampled at v = 0.
TEST_P(ShaderConformanceTest, RenderToTextureThenSample) {
  auto rendered = Target(TextureUsageTextureBinding);
  auto culling = Pipeline(kSolidShader, "red", nullptr,
                          {proxel::PrimitiveTopology::TriangleList, std::nullopt, proxel::FrontFace::CCW,
                           proxel::CullMode::Back, false});
  std::vector<float> both = kTopLeftCCW;
  both.insert(both.end(), kBottomRightCW.begin(), kBottomRightCW.end());
  DrawOnce(rendered, proxel::Color{0, 0, 1, 1}, culling, Vertices(both), 6);
  EXPECT_EQ(SampleOnto(rendered, proxel::FilterMode::Nearest), Image(InTopLeft, kRed, kBlue));
}

// 2D transforms in a uniform as WGSL lays them out: a mat3x2 whose columns lie 8 bytes
// apart turns the top-left triangle half a turn in the vertex stage, and a mat2x2 after it
// gives the fragment colour, column by column.
TEST_P(ShaderConformanceTest, TwoRowMatricesInAUniform) {
  constexpr std::string_view kShader = R"(
struct Xform { m: mat3x2<f32>, tint: mat2x2<f32> }
@group(0) @binding(0) var<uniform> x: Xform;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> {
  return vec4<f32>(x.m * vec3<f32>(p, 1.0), 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(x.tint[0], x.tint[1]); }
)";
  // m's columns at 0, 8 and 16 (the last, a translation, zero); tint's at 24 and 32.
  const float values[10] = {-1, 0, 0, -1, 0, 0, 0, 1, 0, 1};
  auto uniform = MakeBuffer(sizeof values, BufferUsageUniform | BufferUsageCopyDst);
  ASSERT_TRUE(device_->Queue()->WriteBuffer(uniform, 0, {reinterpret_cast<const uint8_t*>(values), sizeof values}).has_value());
  proxel::BindGroupLayoutEntry e;
  e.Binding = 0, e.Visibility = ShaderStageVertex | ShaderStageFragment;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, false, 0};
  auto bgl = GroupLayout({e});
  BindGroupEntry b;
  b.Binding = 0, b.Buffer = uniform, b.Offset = 0, b.Size = sizeof values;
  BindGroupDescriptor gd{"g", bgl, {b}};
  auto group = Must(device_->CreateBindGroup(&gd));
  auto target = Target(TextureUsageCopySrc);
  DrawOnce(target, proxel::Color{0, 0, 1, 1}, Pipeline(kShader, "fs", Layout({bgl})), Vertices(kTopLeftCCW), 3, group);
  EXPECT_EQ(ReadTexture(target), Image([](uint32_t x, uint32_t y) { return !InTopLeft(x, y); }, kGreen, kBlue));
}

// A 2 x 2 texture stretched over the target: nearest repeats each texel over a 4 x 2
// block; linear blends neighbours with clamped edges.
TEST_P(ShaderConformanceTest, NearestAndLinearSampling) {
  const Pixels& texels = kQuadTexels;
  auto source = QuadTexture();
  ASSERT_NE(source, nullptr);

  const Pixels nearest = SampleOnto(source, proxel::FilterMode::Nearest);
  const Pixels linear = SampleOnto(source, proxel::FilterMode::Linear);
  auto texel = [&](int x, int y, int c) {
    x = std::clamp(x, 0, 1), y = std::clamp(y, 0, 1);
    return static_cast<double>(texels[(y * 2 + x) * 4 + c]);
  };
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      // Texel-space position of the pixel centre, less half a texel.
      const double u = (x + 0.5) / kWidth * 2 - 0.5, v = (y + 0.5) / kHeight * 2 - 0.5;
      const int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
      const double fu = u - x0, fv = v - y0;
      for (int c = 0; c < 4; ++c) {
        const size_t at = (size_t{y} * kWidth + x) * 4 + c;
        EXPECT_EQ(nearest[at], texel(static_cast<int>(x) / 4, static_cast<int>(y) / 2, c)) << x << "," << y;
        const double want = (1 - fv) * ((1 - fu) * texel(x0, y0, c) + fu * texel(x0 + 1, y0, c)) +
                            fv * ((1 - fu) * texel(x0, y0 + 1, c) + fu * texel(x0 + 1, y0 + 1, c));
        EXPECT_NEAR(linear[at], want, 3.0) << x << "," << y << " c" << c;
      }
    }
  }
}

// A 4x multisampled pass resolved into a texture, then a second pass that loads the
// resolved pixels and draws over a scissored corner.
TEST_P(ShaderConformanceTest, ResolveThenLoad) {
  auto resolved = DrawResolved(Pipeline(kSolidShader, "red", nullptr, {}, 4), kTopLeftCCW, proxel::Color{0, 0, 1, 1});
  const Pixels first = ReadTexture(resolved);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      // The pixel's extent in device coordinates decides whether all its samples agree.
      const double x0 = x * 2.0 / kWidth - 1, x1 = (x + 1) * 2.0 / kWidth - 1;
      const double ytop = 1 - y * 2.0 / kHeight, ybottom = 1 - (y + 1) * 2.0 / kHeight;
      const uint8_t* px = &first[(size_t{y} * kWidth + x) * 4];
      if (x1 <= ybottom) {
        EXPECT_EQ(Pixels(px, px + 4), Pixels(kRed, kRed + 4)) << x << "," << y;
      } else if (x0 >= ytop) {
        EXPECT_EQ(Pixels(px, px + 4), Pixels(kBlue, kBlue + 4)) << x << "," << y;
      } else {
        EXPECT_NEAR(px[0] + px[2], 255, 2) << "edge pixel " << x << "," << y;
      }
    }
  }

  auto full = Vertices(kFullScreen);
  auto again = Must(device_->CreateCommandEncoder(nullptr));
  auto load = Pass(*again, View(resolved), std::nullopt);
  load->SetPipeline(Pipeline(kSolidShader, "green"));
  load->SetScissorRect(kWidth - 2, kHeight - 1, 2, 1);
  load->SetVertexBuffer(0, full, 0);
  load->Draw(3, 1, 0, 0);
  ASSERT_TRUE(load->End().has_value());
  SubmitOne(again);
  Pixels want = first;
  for (uint32_t x = kWidth - 2; x < kWidth; ++x) {
    std::copy(kGreen, kGreen + 4, want.begin() + static_cast<ptrdiff_t>(((kHeight - 1) * kWidth + x) * 4));
  }
  EXPECT_EQ(ReadTexture(resolved), want);
}

// Interpolation types on a triangle whose second vertex is four times as far away as the
// others: linear follows the screen, perspective the surface, and flat the first vertex.
TEST_P(ShaderConformanceTest, InterpolationTypes) {
  constexpr std::string_view kShader = R"(
struct VO {
  @builtin(position) pos: vec4f,
  @location(0) @interpolate(linear) l: f32,
  @location(1) @interpolate(perspective) p: f32,
  @location(2) @interpolate(flat) f: f32,
  @location(3) @interpolate(flat) i: u32,
}
@vertex fn vs(@location(0) xy: vec2f, @builtin(vertex_index) vi: u32) -> VO {
  let w = select(1.0, 4.0, vi == 1u);
  let t = select(0.0, 1.0, vi == 1u);
  var o: VO;
  o.pos = vec4f(xy * w, 0.0, w);
  o.l = t;
  o.p = t;
  o.f = array<f32, 3>(0.8, 0.2, 0.4)[vi];
  o.i = vi;
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4f { return vec4f(in.l, in.p, in.f, f32(in.i) * 0.25 + 0.25); }
)";
  auto target = Target(TextureUsageCopySrc);
  DrawOnce(target, proxel::Color{0, 0, 0, 0}, Pipeline(kShader, "fs"), Vertices(kTopLeftCCW), 3);
  const Pixels got = ReadTexture(target);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const uint8_t* px = &got[(size_t{y} * kWidth + x) * 4];
      if (!InTopLeft(x, y)) {
        EXPECT_EQ(Pixels(px, px + 4), Pixels(4, 0));
        continue;
      }
      // Screen-space weights of the vertices (-1, 1), (-1, -1) and (1, 1) at the centre.
      const double nx = (x + 0.5) / kWidth * 2 - 1, ny = 1 - (y + 0.5) / kHeight * 2;
      const double b1 = (1 - ny) / 2, b2 = (nx + 1) / 2, b0 = 1 - b1 - b2;
      const double linear = b1, perspective = (b1 / 4) / (b0 + b1 / 4 + b2);
      EXPECT_NEAR(px[0], linear * 255, 2);
      EXPECT_NEAR(px[1], perspective * 255, 2);
      EXPECT_EQ(px[2], 204);  // flat values come from the first vertex
      EXPECT_EQ(px[3], 64);
    }
  }
}

// Sampling modes with 4x multisampling, on a value that counts pixels from the left edge
// (its fraction is 0.5 at a pixel's centre). Centroid: a pixel whose centre lies right of
// the triangle's vertical edge, at 0.3 of column 3, takes its value where it is covered;
// centre extrapolates. (The triangle stays inside the target: clipping would add edges.)
// Sample: every sample takes its own value, so the resolved square of the fraction
// averages the standard positions' 0.375, 0.875, 0.125 and 0.625.
TEST_P(ShaderConformanceTest, CentroidAndSampleInterpolation) {
  constexpr std::string_view kCentroid = R"(
struct VO {
  @builtin(position) pos: vec4f,
  @location(0) @interpolate(perspective, center) c: f32,
  @location(1) @interpolate(perspective, centroid) d: f32,
}
@vertex fn vs(@location(0) xy: vec2f) -> VO {
  var o: VO;
  o.pos = vec4f(xy, 0.0, 1.0);
  o.c = (xy.x + 1.0) * 4.0;
  o.d = o.c;
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4f {
  return vec4f(select(0.0, 1.0, fract(in.c) < 0.4), select(0.0, 1.0, fract(in.d) < 0.4), 0.0, 1.0);
}
)";
  constexpr std::string_view kSample = R"(
struct VO { @builtin(position) pos: vec4f, @location(0) @interpolate(linear, SAMPLING) u: f32 }
@vertex fn vs(@location(0) xy: vec2f) -> VO {
  var o: VO;
  o.pos = vec4f(xy, 0.0, 1.0);
  o.u = (xy.x + 1.0) * 4.0;
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4f { let f = fract(in.u); return vec4f(f * f, 0.0, 0.0, 1.0); }
)";
  auto resolveDraw = [&](std::string_view wgsl, const std::vector<float>& vertices) {
    return ReadTexture(DrawResolved(Pipeline(wgsl, "fs", nullptr, {}, 4), vertices, proxel::Color{0, 0, 0, 0}));
  };
  // The top-left corner, and the vertical edge at x = 3.3 pixels from top to bottom.
  const float edge = 3.3f / kWidth * 2 - 1;
  const Pixels centroid = resolveDraw(kCentroid, {-1, 1, edge, 1, edge, -1});
  std::string sampling(kSample);
  const Pixels sample = resolveDraw(sampling.replace(sampling.find("SAMPLING"), 8, "sample"), kFullScreen);
  sampling = kSample;
  const Pixels centre = resolveDraw(sampling.replace(sampling.find("SAMPLING"), 8, "center"), kFullScreen);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const size_t at = (size_t{y} * kWidth + x) * 4;
      const uint8_t* px = &centroid[at];
      EXPECT_EQ(px[0], 0);
      if (x == 3) {
        // The covered samples, and only they, hold 1 for centroid; centre gives 0.
        EXPECT_GT(px[3], 0);
        EXPECT_LT(px[3], 255);
        EXPECT_NEAR(px[1], px[3], 1);
      } else if (x > 3) {
        EXPECT_EQ(Pixels(px, px + 4), Pixels(4, 0));
      }
      EXPECT_NEAR(centre[at], 64, 1);
      EXPECT_NEAR(sample[at], 84, 2);
    }
  }
}

// Constant texel offsets move the nearest texel that sampling and gathering read, before
// the clamp to the edge: a 4 x 4 texture whose texel (x, y) holds (40x, 40y, 0, 1),
// sampled at the centre of texel (1, 1) and gathered around the corner at (2, 2).
TEST_P(ShaderConformanceTest, TexelOffsets) {
  constexpr std::string_view kShader = R"(
@group(0) @binding(0) var<storage, read_write> o: array<u32, 8>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(2) var t: texture_2d<f32>;
const back = vec2i(-1, 0);
@compute @workgroup_size(1) fn main() {
  let uv = vec2f(1.5, 1.5) / 4.0;
  o[0] = pack4x8unorm(textureSampleLevel(t, s, uv, 0.0, vec2i(1, 2)));
  o[1] = pack4x8unorm(textureSampleLevel(t, s, uv, 0.0, back));
  o[2] = pack4x8unorm(textureSampleLevel(t, s, uv, 0.0, vec2(2, 2)));
  o[3] = pack4x8unorm(textureSampleLevel(t, s, uv, 0.0, vec2i(-3, 1)));
  o[4] = pack4x8unorm(textureSampleGrad(t, s, uv, vec2f(), vec2f(), -vec2i(0, 1)));
  o[5] = pack4x8unorm(textureGather(0, t, s, vec2f(0.5), vec2i(1, 0)));
  o[6] = pack4x8unorm(textureGather(1, t, s, vec2f(0.5), vec2i(-1, 1)));
  o[7] = pack4x8unorm(textureSampleLevel(t, s, uv, 0.0));
}
)";
  Pixels texels;
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) texels.insert(texels.end(), {uint8_t(40 * x), uint8_t(40 * y), 0, 255});
  }
  auto source = SampledTexture(4, 4, texels);
  ASSERT_NE(source, nullptr);

  proxel::BindGroupLayoutEntry oe, se, te;
  oe.Binding = 0, oe.Visibility = ShaderStageCompute;
  oe.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
  se.Binding = 1, se.Visibility = ShaderStageCompute;
  se.Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
  te.Binding = 2, te.Visibility = ShaderStageCompute;
  te.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float, proxel::TextureViewDimension::k2D, false};
  auto bgl = GroupLayout({oe, se, te});
  ComputePipelineDescriptor cd{"offsets", Layout({bgl}), Module(kShader), "main"};
  auto pipeline = Must(device_->CreateComputePipeline(&cd));
  ASSERT_NE(pipeline, nullptr);
  auto out = MakeBuffer(32, BufferUsageStorage | BufferUsageCopySrc);
  BindGroupEntry b0, b1, b2;
  b0.Binding = 0, b0.Buffer = out, b0.Offset = 0, b0.Size = 32;
  b1.Binding = 1, b1.Sampler = MakeSampler(proxel::FilterMode::Nearest);
  b2.Binding = 2, b2.TextureView = View(source);
  BindGroupDescriptor gd{"g", bgl, {b0, b1, b2}};
  auto group = Must(device_->CreateBindGroup(&gd));
  auto readback = MakeBuffer(32, BufferUsageMapRead | BufferUsageCopyDst);
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  auto pass = Must(enc->BeginComputePass(nullptr));
  pass->SetPipeline(pipeline);
  pass->SetBindGroup(0, group);
  pass->Dispatch(1, 1, 1);
  ASSERT_TRUE(pass->End().has_value());
  enc->CopyBufferToBuffer(out, 0, readback, 0, 32);
  SubmitOne(enc);
  const std::vector<uint8_t> bytes = Read(readback, 32);
  std::vector<uint32_t> got(8);
  std::memcpy(got.data(), bytes.data(), 32);

  auto texel = [](int x, int y) {
    x = std::clamp(x, 0, 3), y = std::clamp(y, 0, 3);
    return uint32_t(40 * x) | uint32_t(40 * y) << 8 | 0xFF000000u;
  };
  // A gather's four texels in WGSL's order: (0, 1), (1, 1), (1, 0), (0, 0) of the footprint.
  auto gather = [](int x, int y, int shift) {
    auto c = [&](int dx, int dy) {
      const int v = shift == 0 ? std::clamp(x + dx, 0, 3) : std::clamp(y + dy, 0, 3);
      return uint32_t(40 * v);
    };
    return c(0, 1) | c(1, 1) << 8 | c(1, 0) << 16 | c(0, 0) << 24;
  };
  EXPECT_EQ(got, (std::vector<uint32_t>{texel(2, 3), texel(0, 1), texel(3, 3), texel(0, 2), texel(1, 0),
                                        gather(2, 1, 0), gather(0, 2, 1), texel(1, 1)}));
}

// An inclusive prefix sum by one invocation and an atomic counter bumped by all 256,
// read back through a copy and checked on the CPU.
TEST_P(ShaderConformanceTest, ComputePrefixSumAndAtomics) {
  constexpr std::string_view kShader = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32, 64>;
@group(0) @binding(1) var<storage, read_write> counter: atomic<u32>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x == 0u) {
    var sum: u32 = 0u;
    for (var i: u32 = 0u; i < 64u; i = i + 1u) {
      sum = sum + data[i];
      data[i] = sum;
    }
  }
  atomicAdd(&counter, id.x + 1u);
}
)";
  constexpr uint64_t kBytes = 64 * 4 + 4;  // the data, then the counter
  auto storage = MakeBuffer(512, BufferUsageStorage | BufferUsageCopySrc | BufferUsageCopyDst);
  std::vector<uint32_t> in(64);
  for (uint32_t i = 0; i < 64; ++i) in[i] = i * 7 % 13 + 1;
  std::vector<uint8_t> bytes(512, 0);
  std::memcpy(bytes.data(), in.data(), 256);
  ASSERT_TRUE(device_->Queue()->WriteBuffer(storage, 0, bytes).has_value());

  proxel::BindGroupLayoutEntry e0, e1;
  e0.Binding = 0, e0.Visibility = ShaderStageCompute;
  e0.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
  e1 = e0;
  e1.Binding = 1;
  auto bgl = GroupLayout({e0, e1});
  ComputePipelineDescriptor cd{"prefix", Layout({bgl}), Module(kShader), "main"};
  auto pipeline = Must(device_->CreateComputePipeline(&cd));
  ASSERT_NE(pipeline, nullptr);
  BindGroupEntry b0, b1;
  b0.Binding = 0, b0.Buffer = storage, b0.Offset = 0, b0.Size = 256;
  b1.Binding = 1, b1.Buffer = storage, b1.Offset = 256, b1.Size = 4;
  BindGroupDescriptor gd{"g", bgl, {b0, b1}};
  auto group = Must(device_->CreateBindGroup(&gd));

  auto readback = MakeBuffer(kBytes, BufferUsageMapRead | BufferUsageCopyDst);
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  auto pass = Must(enc->BeginComputePass(nullptr));
  pass->SetPipeline(pipeline);
  pass->SetBindGroup(0, group);
  pass->Dispatch(4, 1, 1);
  ASSERT_TRUE(pass->End().has_value());
  enc->CopyBufferToBuffer(storage, 0, readback, 0, kBytes);
  SubmitOne(enc);

  const std::vector<uint8_t> got = Read(readback, kBytes);
  std::vector<uint32_t> out(65);
  std::memcpy(out.data(), got.data(), kBytes);
  std::vector<uint32_t> want(64);
  std::inclusive_scan(in.begin(), in.end(), want.begin());
  EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 64), want);
  EXPECT_EQ(out[64], 256u * 257u / 2u);
}

// Bytes written to a buffer and to textures of three formats come back unchanged,
// through a copy, at an offset origin, with the copy's row padding left alone.
TEST_P(ShaderConformanceTest, ByteExactRoundTrips) {
  auto src = MakeBuffer(256, BufferUsageCopySrc | BufferUsageCopyDst);
  auto dst = MakeBuffer(256, BufferUsageCopyDst | BufferUsageMapRead);
  std::vector<uint8_t> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  ASSERT_TRUE(device_->Queue()->WriteBuffer(src, 0, data).has_value());
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  enc->CopyBufferToBuffer(src, 0, dst, 0, 256);
  SubmitOne(enc);
  EXPECT_EQ(Read(dst, 256), data);

  struct Case {
    TextureFormat format;
    uint32_t texel;
  };
  for (const Case& c : {Case{TextureFormatRGBA8Unorm, 4}, Case{TextureFormatBGRA8Unorm, 4},
                        Case{TextureFormat::R8Unorm, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    TextureDescriptor d{"t", {kWidth, kHeight, 1}, 1, 1, TextureDimension2D, c.format,
                        TextureUsageCopySrc | TextureUsageCopyDst, {}};
    auto tex = Must(device_->CreateTexture(&d));
    // Rows of the whole texture, then a 3 x 2 block at (4, 1) from a padded layout.
    std::vector<uint8_t> whole(size_t{kWidth} * kHeight * c.texel);
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i * 29 + 3);
    ImageCopyTexture at0{tex, 0, {}, {}};
    ImageDataLayout packed{0, kWidth * c.texel, kHeight};
    Extent3D all{kWidth, kHeight, 1};
    ASSERT_TRUE(device_->Queue()->WriteTexture(&at0, whole, &packed, &all).has_value());
    const uint32_t pitch = 3 * c.texel + 5;
    std::vector<uint8_t> block(7 + pitch * 2);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(200 - i);
    ImageCopyTexture at{tex, 0, {4, 1, 0}, {}};
    ImageDataLayout padded{7, pitch, 2};
    Extent3D blockSize{3, 2, 1};
    ASSERT_TRUE(device_->Queue()->WriteTexture(&at, block, &padded, &blockSize).has_value());
    for (uint32_t y = 1; y < 3; ++y) {
      std::copy_n(block.begin() + 7 + (y - 1) * pitch, 3 * c.texel, whole.begin() + (y * kWidth + 4) * c.texel);
    }
    EXPECT_EQ(ReadTexture(tex, c.texel), whole);
  }
}

}  // namespace
}  // namespace strova::conformance
