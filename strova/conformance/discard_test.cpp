// WGSL's discard on every backend that compiles shaders: the invocation becomes a helper
// and goes on running, so its quad's derivatives stay defined, while what it writes to
// storage after the discard, and its colour, are dropped. Each case runs twice: on a
// device that demotes natively where the driver offers it (lavapipe does; llvmpipe's GL
// contexts may not, and then get the portable form) and on one that must use the
// portable form a driver without demotion gets.
#include <cstring>

#include "strova/conformance/shader_cases.h"

namespace strova::conformance {
namespace {

proxel::BindGroupLayoutEntry FragmentStorage(uint32_t binding) {
  proxel::BindGroupLayoutEntry e;
  e.Binding = binding, e.Visibility = ShaderStageFragment;
  e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
  return e;
}

constexpr uint32_t kPixels = kWidth * kHeight;

// Every third pixel (by index y * 8 + x) is discarded, from a function the entry point
// calls; each pixel writes a buffer before that and a buffer, an atomic and a storage
// texture after it.
constexpr std::string_view kStorageWritesShader = R"(
@group(0) @binding(0) var<storage, read_write> before: array<u32, 32>;
@group(0) @binding(1) var<storage, read_write> after: array<u32, 32>;
@group(0) @binding(2) var<storage, read_write> counts: array<atomic<u32>, 32>;
@group(0) @binding(3) var marks: texture_storage_2d<r32uint, write>;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
fn dropSome(i: u32) {
  if i % 3u == 0u {
    discard;
  }
}
fn record(i: u32) -> u32 {
  after[i] = i + 100u;
  return atomicAdd(&counts[i], 1u);
}
@fragment fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
  let i = u32(pos.y) * 8u + u32(pos.x);
  before[i] = i + 1u;
  dropSome(i);
  let old = record(i);
  let swapped = atomicExchange(&counts[i], atomicLoad(&counts[i]) + 1u);
  textureStore(marks, vec2<u32>(pos.xy), vec4<u32>(i + 1u + old * 1000u + swapped * 100000u, 0u, 0u, 0u));
  return vec4<f32>(0.0, 1.0, 0.0, 1.0);
}
)";

TEST_P(ShaderConformanceTest, DiscardDropsLaterStorageWrites) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native demote where the driver offers it" : "portable discard");
    ReopenDevice(native);
    proxel::BindGroupLayoutEntry marksEntry;
    marksEntry.Binding = 3, marksEntry.Visibility = ShaderStageFragment;
    marksEntry.StorageTexture = proxel::StorageTextureBindingLayout{proxel::StorageTextureAccess::WriteOnly,
                                                                   TextureFormat::R32Uint, proxel::TextureViewDimension::k2D};
    auto bgl = GroupLayout({FragmentStorage(0), FragmentStorage(1), FragmentStorage(2), marksEntry});
    constexpr uint64_t kBytes = kPixels * 4;
    auto zeroed = [&] {
      auto b = MakeBuffer(kBytes, BufferUsageStorage | BufferUsageCopySrc | BufferUsageCopyDst);
      EXPECT_TRUE(device_->Queue()->WriteBuffer(b, 0, std::vector<uint8_t>(kBytes, 0)).has_value());
      return b;
    };
    auto before = zeroed(), after = zeroed(), counts = zeroed();
    auto marks = MakeTexture(TextureFormat::R32Uint, TextureUsageStorageBinding | TextureUsageCopySrc);
    BindGroupEntry e0, e1, e2, e3;
    e0.Binding = 0, e0.Buffer = before, e0.Size = kBytes;
    e1.Binding = 1, e1.Buffer = after, e1.Size = kBytes;
    e2.Binding = 2, e2.Buffer = counts, e2.Size = kBytes;
    e3.Binding = 3, e3.TextureView = View(marks);
    BindGroupDescriptor gd{"g", bgl, {e0, e1, e2, e3}};
    auto group = Must(device_->CreateBindGroup(&gd));
    auto target = Target(TextureUsageCopySrc);
    DrawOnce(target, proxel::Color{0, 0, 1, 1}, Pipeline(kStorageWritesShader, "fs", Layout({bgl})),
             Vertices(kFullScreen), 3, group);

    const std::vector<uint32_t> gotBefore = ReadWords(before, kPixels), gotAfter = ReadWords(after, kPixels),
                                gotCounts = ReadWords(counts, kPixels);
    const Pixels gotMarks = ReadTexture(marks);
    const Pixels gotColour = ReadTexture(target);
    for (uint32_t i = 0; i < kPixels; ++i) {
      SCOPED_TRACE(testing::Message() << "pixel " << i % kWidth << "," << i / kWidth);
      const bool kept = i % 3 != 0;
      EXPECT_EQ(gotBefore[i], i + 1);
      EXPECT_EQ(gotAfter[i], kept ? i + 100 : 0);
      EXPECT_EQ(gotCounts[i], kept ? 2u : 0u);
      uint32_t mark = 0;
      std::memcpy(&mark, gotMarks.data() + i * 4, 4);
      // The first atomic found 0; the exchange found 1 and left 2.
      EXPECT_EQ(mark, kept ? i + 1 + 100000 : 0);
      const uint8_t* want = kept ? kGreen : kBlue;
      EXPECT_TRUE(std::equal(want, want + 4, gotColour.begin() + i * 4));
    }
  }
}

// Level n of the sampled texture is one colour: red, green, blue, white; levels 0 to 3
// are 32 x 16 down to 4 x 2.
constexpr uint8_t kLevelColours[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};

// The right column of every 2 x 2 quad is discarded; the left one then takes derivatives
// and samples with implicit level of detail, both of which need the discarded neighbour's
// values. Those values come out of loops, which an ended invocation no longer runs.
constexpr std::string_view kDerivativesShader = R"(
@group(0) @binding(0) var s: sampler;
@group(0) @binding(1) var t: texture_2d<f32>;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
fn dropRightColumn(pos: vec4<f32>) {
  if (u32(pos.x) & 1u) == 1u {
    discard;
  }
}
@fragment fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
  dropRightColumn(pos);
  var square = 0.0;
  var uv = vec2<f32>(0.0);
  for (var k = 0u; k < 3u; k++) {
    square += pos.x * pos.x;
    uv += pos.xy / vec2<f32>(24.0, 12.0);
  }
  // uv spans the texture over the target: four level-0 texels a pixel, so level 2.
  let c = textureSample(t, s, uv);
  // 3 ((x + 1.5)^2 - (x + 0.5)^2) = 6 x + 6 for an even x.
  return vec4<f32>(dpdx(square) / 255.0, c.g, c.b, 1.0);
}
)";

TEST_P(ShaderConformanceTest, DiscardKeepsQuadDerivatives) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native demote where the driver offers it" : "portable discard");
    ReopenDevice(native);
    TextureDescriptor td{"levels", {32, 16, 1}, 4, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                         TextureUsageTextureBinding | TextureUsageCopyDst, {}};
    auto levels = Must(device_->CreateTexture(&td));
    for (uint32_t level = 0; level < 4; ++level) {
      const uint32_t w = 32 >> level, h = 16 >> level;
      Pixels texels;
      for (uint32_t n = 0; n < w * h; ++n) texels.insert(texels.end(), kLevelColours[level], kLevelColours[level] + 4);
      ImageCopyTexture dst{levels, level, {}, {}};
      ImageDataLayout layout{0, w * 4, h};
      Extent3D size{w, h, 1};
      ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, texels, &layout, &size).has_value());
    }
    auto bgl = SampleLayout();
    BindGroupEntry se, te;
    se.Binding = 0, se.Sampler = MakeSampler(proxel::FilterMode::Nearest);
    te.Binding = 1, te.TextureView = View(levels);
    BindGroupDescriptor gd{"g", bgl, {se, te}};
    auto group = Must(device_->CreateBindGroup(&gd));
    auto target = Target(TextureUsageCopySrc);
    DrawOnce(target, proxel::Color{0, 0, 0, 0}, Pipeline(kDerivativesShader, "fs", Layout({bgl})),
             Vertices(kFullScreen), 3, group);
    const Pixels got = ReadTexture(target);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
        const uint8_t* px = got.data() + (y * kWidth + x) * 4;
        if (x % 2 == 1) {
          EXPECT_EQ(std::vector<uint8_t>(px, px + 4), std::vector<uint8_t>(4, 0));
          continue;
        }
        EXPECT_EQ(px[0], 6 * x + 6);
        EXPECT_EQ(px[1], kLevelColours[2][1]);
        EXPECT_EQ(px[2], kLevelColours[2][2]);
      }
    }
  }
}

}  // namespace
}  // namespace strova::conformance
