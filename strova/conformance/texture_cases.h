// The texture cases' fixture: texels of a format made from a seed, with the values a
// shader reads from them, uploaded level by level (depth ones drawn), and compute
// dispatches or fragment-stage draws over one texture (and sampler) that write vec4<u32>
// results to read back. GL and Vulkan only: the software backend runs no such shaders.
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "strova/conformance/draw_cases.h"

namespace strova::conformance {

inline const BackendCase kTextureBackends[] = {
    {"GL", proxel::Backends::GL, proxel::Backend::GL, proxel::DeviceType::DiscreteGPU},
    {"Vulkan", proxel::Backends::Vulkan, proxel::Backend::Vulkan, proxel::DeviceType::CPU},
};

// How a format must be bound and read. Run turns the kind into the sample type of the bind group
// layout, and SampleTypeName turns it into a WGSL scalar. Unfilterable is kept apart from Float
// because both read as f32 but need different layout entries.
enum class SampleKind { Float, Unfilterable, Uint, Sint, Depth };

// Unlisted formats fall to Float, so a new integer, depth or 32-bit float format needs its own
// case here, or Run will declare the wrong sample type for it.
inline SampleKind KindOf(TextureFormat f) {
  switch (f) {
    case TextureFormat::R32Float:
    case TextureFormat::RGBA32Float: return SampleKind::Unfilterable;
    case TextureFormat::RGBA8Uint:
    case TextureFormat::RG32Uint: return SampleKind::Uint;
    case TextureFormat::R32Sint: return SampleKind::Sint;
    case TextureFormat::Depth16Unorm: return SampleKind::Depth;
    default: return SampleKind::Float;
  }
}

// The WGSL component type a shader gets from the format. Float, Unfilterable and Depth all fall to
// the default, since each of them reads as f32.
inline std::string_view SampleTypeName(TextureFormat f) {
  switch (KindOf(f)) {
    case SampleKind::Uint: return "u32";
    case SampleKind::Sint: return "i32";
    default: return "f32";
  }
}

// One mip level of texels, w x h x d (layers or depth), as uploaded and as read.
struct TexelLevel {
  TextureFormat format{};
  uint32_t w = 0, h = 0, d = 0, size = 0;  // size: bytes a texel
  // Tightly packed: x runs fastest, then y, then z, with no padding between rows or layers. Bits
  // and Upload both rely on this order.
  std::vector<uint8_t> bytes;

  // What textureLoad gives for texel (x, y, z): float results as their bits.
  std::array<uint32_t, 4> Bits(uint32_t x, uint32_t y, uint32_t z) const {
    // With w 4, h 2 and size 2, texel (1, 1, 1) starts at ((1 * 2 + 1) * 4 + 1) * 2 = byte 26.
    // Starting from size_t keeps the whole product in that width. Coordinates are not checked
    // against the level, so the caller must stay inside it.
    const uint8_t* p = bytes.data() + ((size_t{z} * h + y) * w + x) * size;
    // Floats travel as bit patterns so that float and integer formats share one result type, the
    // same vec4<u32> that the shaders write out.
    auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
    const uint32_t one = f(1.0f);
    // Decodes a half float from its exponent and mantissa; the sign bit is not read, which suits
    // the values from 0 to 1 that TexelSource makes. For 0x2A00, e is 10 and m is 512, giving 1536
    // * 2^-15 = 0.046875, or 3/64. The e == 0 branch yields zero and the subnormals, which have no
    // implicit leading 1.
    auto half = [](uint16_t b) {
      const int e = (b >> 10) & 31, m = b & 1023;
      return e == 0 ? std::ldexp(static_cast<float>(m), -24) : std::ldexp(static_cast<float>(m + 1024), e - 25);
    };
    auto u32 = [&](int i) {
      uint32_t v;
      std::memcpy(&v, p + i * 4, 4);
      return v;
    };
    switch (format) {
      case TextureFormat::RGBA8Unorm: return {f(p[0] / 255.0f), f(p[1] / 255.0f), f(p[2] / 255.0f), f(p[3] / 255.0f)};
      // Channels the format lacks read as 0 for green and blue and 1 for alpha. Float formats need
      // the bits of 1.0f there, while the integer formats below use a plain 1.
      case TextureFormat::RG8Unorm: return {f(p[0] / 255.0f), f(p[1] / 255.0f), 0, one};
      case TextureFormat::R8Unorm: return {f(p[0] / 255.0f), 0, 0, one};
      case TextureFormat::RGBA8Snorm: {
        std::array<uint32_t, 4> out;
        // Signed normalised bytes divide by 127, so -128 would give about -1.008; the max clamps
        // it to -1, the same value as -127.
        for (int i = 0; i < 4; ++i) out[i] = f(std::max(static_cast<int8_t>(p[i]) / 127.0f, -1.0f));
        return out;
      }
      case TextureFormat::RGBA16Float: {
        std::array<uint32_t, 4> out;
        for (int i = 0; i < 4; ++i) out[i] = f(half(static_cast<uint16_t>(p[i * 2] | p[i * 2 + 1] << 8)));
        return out;
      }
      case TextureFormat::R32Float: return {u32(0), 0, 0, one};
      case TextureFormat::RGBA32Float: return {u32(0), u32(1), u32(2), u32(3)};
      case TextureFormat::RGBA8Uint: return {p[0], p[1], p[2], p[3]};
      case TextureFormat::RG32Uint: return {u32(0), u32(1), 0, 1};
      // The signed value is passed on as its two's complement bits, so a shader has to bitcast its
      // i32 result to u32 for the two to compare equal.
      case TextureFormat::R32Sint: return {u32(0), 0, 0, 1};
      case TextureFormat::Depth16Unorm: return {f(static_cast<uint16_t>(p[0] | p[1] << 8) / 65535.0f), 0, 0, one};
      default: return {};
    }
  }
  // Bits seen as floats, for working out expected filtered or compared values. It is meaningful
  // only for formats that read as f32; integer texels would come out as unrelated numbers.
  std::array<float, 4> Value(uint32_t x, uint32_t y, uint32_t z) const {
    const auto b = Bits(x, y, z);
    return {std::bit_cast<float>(b[0]), std::bit_cast<float>(b[1]), std::bit_cast<float>(b[2]),
            std::bit_cast<float>(b[3])};
  }
};

// Texels of one format from a seed, each exactly representable in it (floats are
// multiples of 1/64, depths of 1/16), so that only the rules under test decide a value.
class TexelSource {
 public:
  // The generator's state carries on from one Level call to the next, so the same seed gives the
  // same texels only when the levels are requested in the same order and sizes. The mt19937
  // sequence is fixed by the C++ standard, so a failing seed can be replayed elsewhere.
  TexelSource(TextureFormat format, uint32_t seed) : format_(format), rng_(seed) {}

  static uint32_t TexelSize(TextureFormat f) {
    switch (f) {
      case TextureFormat::R8Unorm: return 1;
      case TextureFormat::RG8Unorm:
      case TextureFormat::Depth16Unorm: return 2;
      case TextureFormat::RGBA16Float:
      case TextureFormat::RG32Uint: return 8;
      case TextureFormat::RGBA32Float: return 16;
      // Covers the four-byte formats: the RGBA8 variants, R32Float and R32Sint. A format of
      // another size needs its own case, because this value also sets the row pitch in Upload.
      default: return 4;
    }
  }

  TexelLevel Level(uint32_t w, uint32_t h, uint32_t d) {
    TexelLevel l{format_, w, h, d, TexelSize(format_), {}};
    const size_t texels = size_t{w} * h * d;
    for (size_t i = 0; i < texels; ++i) {
      switch (format_) {
        case TextureFormat::RGBA8Snorm:
          // Gives -127 to 127. Leaving out -128 means each stored byte has its own value and the
          // clamp in Bits is not exercised by this data.
          for (int c = 0; c < 4; ++c) l.bytes.push_back(static_cast<uint8_t>(static_cast<int>(rng_() % 255) - 127));
          break;
        case TextureFormat::RGBA16Float:
          for (int c = 0; c < 4; ++c) push(l, Half(rng_() % 65), 2);
          break;
        case TextureFormat::R32Float:
        case TextureFormat::RGBA32Float:
          for (uint32_t c = 0; c < l.size / 4; ++c) {
            // Draws 0 to 128, shifts it to -64 to 64 and divides by 64, so values run from -1 to 1
            // in exact binary steps. The cast to int comes before the subtraction because unsigned
            // arithmetic would wrap below zero.
            push(l, std::bit_cast<uint32_t>(static_cast<float>(static_cast<int>(rng_() % 129) - 64) / 64.0f), 4);
          }
          break;
        // A draw of 16 gives 65536, which does not fit in 16 bits, so it is capped at 65535, the
        // code for depth 1.0. Bits divides by 65535, so a draw of 8 reads as 32768 / 65535, a hair
        // above 0.5.
        case TextureFormat::Depth16Unorm: push(l, std::min<uint32_t>((rng_() % 17) * 4096, 65535), 2); break;
        default:
          // Every bit pattern is a valid value in the unorm and integer formats that land here, so
          // raw random bytes will do.
          for (uint32_t c = 0; c < l.size; ++c) l.bytes.push_back(static_cast<uint8_t>(rng_()));
      }
    }
    return l;
  }

 private:
  // k / 64 as a half float, k in 0..64.
  static uint32_t Half(uint32_t k) {
    // Zero has no leading 1 to normalise, so the exponent arithmetic below cannot express it.
    if (k == 0) return 0;
    int e = 0;
    const float m = std::frexp(static_cast<float>(k) / 64.0f, &e);  // m in [0.5, 1)
    // frexp's mantissa lies in [0.5, 1) while a half's lies in [1, 2), hence the doubling and the
    // e - 1, with 15 as the exponent bias. For k = 3, 3/64 is 0.75 * 2^-4, so the exponent field
    // is 10, the mantissa 512 and the result 0x2A00. The smallest k, 1, gives exponent field 9, so
    // no subnormals arise, and k has at most seven bits, so nothing is rounded.
    return static_cast<uint32_t>((e - 1 + 15) << 10) | static_cast<uint32_t>((m * 2.0f - 1.0f) * 1024.0f);
  }
  static void push(TexelLevel& l, uint32_t v, int bytes) {
    // Lowest byte first, the order in which Bits reassembles 16-bit values.
    for (int i = 0; i < bytes; ++i) l.bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  TextureFormat format_;
  std::mt19937 rng_;
};

// Whether `got` is `want`: integers exactly, floats (as bits) each within `tolerance`
// (normalised formats convert within an ulp or so).
inline bool SameTexel(const std::array<uint32_t, 4>& got, const std::array<uint32_t, 4>& want, bool floats,
                      float tolerance = 1e-6f) {
  for (int c = 0; c < 4; ++c) {
    if (!floats) {
      if (got[c] != want[c]) return false;
      continue;
    }
    const float g = std::bit_cast<float>(got[c]), w = std::bit_cast<float>(want[c]);
    // Written as a negated <= so that a NaN on either side counts as a mismatch; a plain > would
    // let it pass.
    if (!(std::fabs(g - w) <= tolerance)) return false;
  }
  return true;
}

inline std::string ShowTexel(const std::array<uint32_t, 4>& t, bool floats) {
  if (!floats) return fmt::format("({}, {}, {}, {})", t[0], t[1], t[2], t[3]);
  return fmt::format("({}, {}, {}, {})", std::bit_cast<float>(t[0]), std::bit_cast<float>(t[1]),
                     std::bit_cast<float>(t[2]), std::bit_cast<float>(t[3]));
}

// Fixture for the texture cases: a test fills a texture through Upload or FillDepth, reads it in a
// shader through Run, and can compare the results with TexelLevel's Bits using SameTexel.
class TextureTest : public DrawConformanceTest {
 protected:
  // Writes `level` into mip `mip` of `t`, all its layers or depth at once.
  bool Upload(const std::shared_ptr<Texture>& t, uint32_t mip, const TexelLevel& level) {
    ImageCopyTexture dst{t, mip, {}, {}};
    // The row pitch is exactly w * size and an image is h rows, matching the unpadded packing of
    // TexelLevel.
    ImageDataLayout layout{0, level.w * level.size, level.h};
    Extent3D size{level.w, level.h, level.d};
    auto st = device_->Queue()->WriteTexture(&dst, level.bytes, &layout, &size);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return st.has_value();
  }

  // Draws `level` into mip 0 of depth texture `t` (made for rendering), one point a
  // texel at the texel's depth, layer by layer: the queue writes no depth.
  void FillDepth(const std::shared_ptr<Texture>& t, const TexelLevel& level) {
    // Built on first use and kept. It takes its depth format from that first level, so later calls
    // in the same test must pass levels of the same format.
    if (depthPipeline_ == nullptr) {
      auto module = Module(R"(
@vertex fn vs(@location(0) p: vec3<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 1.0); }
)");
      RenderPipelineDescriptor d;
      d.Layout = Layout({});
      // The stride of 12 is the three floats pushed per point below: x, y and depth.
      d.Vertex = {module, "vs", {{12, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x3, 0, 0}}}}};
      d.Primitive.Topology = proxel::PrimitiveTopology::PointList;
      d.DepthStencil = DepthStencilState{};
      d.DepthStencil->Format = level.format;
      d.DepthStencil->DepthWriteEnabled = true;
      // With Always, each point's depth is stored whatever the clear left there; a Less test
      // against the cleared 0.0 would reject everything.
      d.DepthStencil->DepthCompare = proxel::CompareFunction::Always;
      depthPipeline_ = Must(device_->CreateRenderPipeline(&d));
      if (depthPipeline_ == nullptr) return;
    }
    for (uint32_t z = 0; z < level.d; ++z) {
      std::vector<float> points;
      for (uint32_t y = 0; y < level.h; ++y) {
        for (uint32_t x = 0; x < level.w; ++x) {
          // Aims at the texel's centre in clip space: for w = 4, x = 0 gives -0.75 and x = 3 gives
          // 0.75. The y below is flipped, because clip space points up while texel rows run down.
          // Since w is 1.0 in the shader, no divide alters the depth.
          points.push_back((2.0f * static_cast<float>(x) + 1.0f) / static_cast<float>(level.w) - 1.0f);
          points.push_back(1.0f - (2.0f * static_cast<float>(y) + 1.0f) / static_cast<float>(level.h));
          points.push_back(std::bit_cast<float>(level.Bits(x, y, z)[0]));
        }
      }
      TextureViewDescriptor vd;
      vd.Dimension = proxel::TextureViewDimension::k2D;
      // A render pass attaches a single layer, so each z gets its own view, vertex buffer, pass
      // and submission.
      vd.BaseArrayLayer = z, vd.ArrayLayerCount = 1, vd.MipLevelCount = 1;
      RenderPassDescriptor rp;
      rp.DepthStencilAttachment = RenderPassDepthStencilAttachment{
          Must(device_->CreateTextureView(t, &vd)), proxel::LoadOp::Clear, proxel::StoreOp::Store, 0.0f, false, {}, {},
          0, false};
      auto enc = Must(device_->CreateCommandEncoder(nullptr));
      auto pass = Must(enc->BeginRenderPass(&rp));
      pass->SetPipeline(depthPipeline_);
      pass->SetVertexBuffer(0, Vertices(points), 0);
      pass->Draw(level.w * level.h, 1, 0, 0);
      EXPECT_TRUE(pass->End().has_value());
      SubmitOne(enc);
    }
  }

  // Runs `wgsl`'s "main" over `invocations` invocations with texture `t` at binding 0
  // (viewed as `dim`), `sampler` at 1 when given, `coords` as a read-only storage array
  // at 2 when not empty, and an array of `results` vec4<u32> at 3; the results. With
  // `fragment`, "main" is a fragment shader drawn over a kWidth x kHeight target with
  // the vertex shader "vs" (six vertices, two triangles), once a pixel.
  std::vector<std::array<uint32_t, 4>> Run(const std::string& wgsl, const std::shared_ptr<Texture>& t,
                                           proxel::TextureViewDimension dim, const std::shared_ptr<Sampler>& sampler,
                                           proxel::SamplerBindingType samplerType, uint32_t invocations,
                                           uint32_t results, const std::vector<float>& coords = {},
                                           bool fragment = false) {
    const ShaderStage stage = fragment ? ShaderStageFragment : ShaderStageCompute;
    std::vector<proxel::BindGroupLayoutEntry> entries(2);
    entries[0].Binding = 0, entries[0].Visibility = stage;
    proxel::TextureSampleType type = proxel::TextureSampleType::Float;
    switch (KindOf(t->Format())) {
      case SampleKind::Float: break;
      case SampleKind::Unfilterable: type = proxel::TextureSampleType::UnfilterableFloat; break;
      case SampleKind::Uint: type = proxel::TextureSampleType::Uint; break;
      case SampleKind::Sint: type = proxel::TextureSampleType::Sint; break;
      case SampleKind::Depth: type = proxel::TextureSampleType::Depth; break;
    }
    entries[0].Texture = proxel::TextureBindingLayout{type, dim, false};
    entries[1].Binding = 3, entries[1].Visibility = stage;
    entries[1].Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Storage, false, 0};
    if (sampler) {
      proxel::BindGroupLayoutEntry s;
      s.Binding = 1, s.Visibility = stage;
      s.Sampler = proxel::SamplerBindingLayout{samplerType};
      entries.push_back(s);
    }
    if (!coords.empty()) {
      proxel::BindGroupLayoutEntry c;
      c.Binding = 2, c.Visibility = stage;
      c.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::ReadOnlyStorage, false, 0};
      entries.push_back(c);
    }
    // Everything that shapes the layout or pipeline has to be in the key. The stage need not be: a
    // WGSL entry point has one stage, so the source text already settles what "main" is.
    const std::string key = fmt::format("{}|{}|{}|{}|{}", wgsl, static_cast<int>(type), static_cast<int>(dim),
                                        sampler ? static_cast<int>(samplerType) : -1, coords.empty());
    // A failed build stays in the map with null pipelines, so later calls with the same key return
    // empty without trying again.
    auto [cached, fresh] = pipelines_.try_emplace(key);
    if (fresh) {
      cached->second.layout = GroupLayout(entries);
      auto module = Module(wgsl);
      if (fragment) {
        RenderPipelineDescriptor d;
        d.Layout = Layout({cached->second.layout});
        d.Vertex = {module, "vs", {}};
        d.Fragment = FragmentState{module, "main", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
        cached->second.render = Must(device_->CreateRenderPipeline(&d));
      } else {
        ComputePipelineDescriptor cd{"texture case", Layout({cached->second.layout}), module, "main"};
        cached->second.compute = Must(device_->CreateComputePipeline(&cd));
      }
    }
    const Pipelines& made = cached->second;
    // An empty vector means the pipeline, or further down the bind group, could not be made;
    // callers should check the size before indexing.
    if (made.compute == nullptr && made.render == nullptr) return {};
    TextureViewDescriptor vd;
    vd.Dimension = dim;
    auto view = Must(device_->CreateTextureView(t, &vd));
    // One vec4<u32> is 16 bytes, the same as std::array<uint32_t, 4>, which lets the final memcpy
    // take the buffer as it is.
    const uint64_t bytes = uint64_t{results} * 16;
    auto out = MakeBuffer(bytes, BufferUsageStorage | BufferUsageCopySrc);
    std::vector<BindGroupEntry> be(2);
    be[0].Binding = 0, be[0].TextureView = view;
    be[1].Binding = 3, be[1].Buffer = out;
    if (sampler) {
      BindGroupEntry s;
      s.Binding = 1, s.Sampler = sampler;
      be.push_back(s);
    }
    if (!coords.empty()) {
      auto in = MakeBuffer(coords.size() * 4, BufferUsageStorage | BufferUsageCopyDst);
      EXPECT_TRUE(device_->Queue()
                      ->WriteBuffer(in, 0, {reinterpret_cast<const uint8_t*>(coords.data()), coords.size() * 4})
                      .has_value());
      BindGroupEntry c;
      c.Binding = 2, c.Buffer = in;
      be.push_back(c);
    }
    BindGroupDescriptor gd{"g", made.layout, be};
    auto group = Must(device_->CreateBindGroup(&gd));
    if (group == nullptr) return {};
    // The shader writes to a storage buffer, and a second, mappable one receives a copy for the
    // CPU, since WebGPU-style usage rules allow MapRead to be paired only with CopyDst.
    auto readback = MakeBuffer(bytes, BufferUsageMapRead | BufferUsageCopyDst);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    if (fragment) {
      auto pass = Pass(*enc, View(Target()), proxel::Color{});
      pass->SetPipeline(made.render);
      pass->SetBindGroup(0, group);
      pass->Draw(6, 1, 0, 0);
      EXPECT_TRUE(pass->End().has_value());
    } else {
      auto pass = Must(enc->BeginComputePass(nullptr));
      pass->SetPipeline(made.compute);
      pass->SetBindGroup(0, group);
      // This counts workgroups, so it equals the number of invocations only if the shader declares
      // @workgroup_size(1). The fragment path ignores it and runs once for each pixel covered.
      pass->Dispatch(invocations, 1, 1);
      EXPECT_TRUE(pass->End().has_value());
    }
    // Recorded after the pass has ended, as copies are encoder commands, and in the same
    // submission, so it sees the shader's finished writes.
    enc->CopyBufferToBuffer(out, 0, readback, 0, bytes);
    SubmitOne(enc);
    const std::vector<uint8_t> raw = Read(readback, bytes);
    std::vector<std::array<uint32_t, 4>> got(results);
    std::memcpy(got.data(), raw.data(), bytes);
    return got;
  }

 private:
  struct Pipelines {
    std::shared_ptr<BindGroupLayout> layout;
    std::shared_ptr<ComputePipeline> compute;
    std::shared_ptr<RenderPipeline> render;
  };
  // GoogleTest builds a new fixture object for each test, so these pipelines are shared between
  // the Run calls of one test but not across tests.
  std::map<std::string, Pipelines> pipelines_;
  std::shared_ptr<RenderPipeline> depthPipeline_;
};

}  // namespace strova::conformance
