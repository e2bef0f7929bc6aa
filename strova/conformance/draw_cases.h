// Cases every backend runs, the software backend included: draws it accepts give the
// same pixels as the GPU backends (within one level), and bad use is refused at the same
// call with the same reason on every backend. A backend joins with
// INSTANTIATE_TEST_SUITE_P(<Name>, DrawConformanceTest, ...); the cases live in
// draw_cases_test.cpp.
#pragma once

#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include "strova/conformance/shader_cases.h"

namespace strova::conformance {

// Positions at location 0, the colour from a uniform at group 0 binding 0.
inline constexpr std::string_view kUniformColourShader = R"(
struct C { c: vec4<f32> };
@group(0) @binding(0) var<uniform> u: C;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return u.c; }
)";

// One triangle over the whole target from the vertex index alone, sampling group 0
// (sampler at 0, texture at 1) with uv (0, 0) at the top left.
inline constexpr std::string_view kStretchShader = R"(
@group(0) @binding(0) var s: sampler;
@group(0) @binding(1) var t: texture_2d<f32>;
struct VO { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32> };
@vertex fn vs(@builtin(vertex_index) i: u32) -> VO {
  let x = f32((i << 1u) & 2u);
  let y = f32(i & 2u);
  var o: VO;
  o.pos = vec4<f32>(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);
  o.uv = vec2<f32>(x, y);
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4<f32> { return textureSample(t, s, in.uv); }
)";

class DrawConformanceTest : public ShaderConformanceTest {
 protected:
  static proxel::BindGroupLayoutEntry UniformEntry(bool dynamic = false,
                                                   ShaderStage visibility = ShaderStageFragment) {
    proxel::BindGroupLayoutEntry e;
    e.Visibility = visibility;
    e.Buffer = proxel::BufferBindingLayout{proxel::BufferBindingType::Uniform, dynamic, 0};
    return e;
  }
  // A uniform buffer of `size` bytes holding `colours` (RGBA floats) every 256 bytes.
  std::shared_ptr<Buffer> Colours(uint64_t size, const std::vector<std::array<float, 4>>& colours) {
    auto b = MakeBuffer(size, BufferUsageUniform | BufferUsageCopyDst);
    std::vector<uint8_t> bytes(size, 0);
    for (size_t i = 0; i < colours.size(); ++i) std::memcpy(bytes.data() + i * 256, colours[i].data(), 16);
    EXPECT_TRUE(device_->Queue()->WriteBuffer(b, 0, bytes).has_value());
    return b;
  }
  std::shared_ptr<BindGroup> Group(const std::shared_ptr<BindGroupLayout>& layout, std::shared_ptr<Buffer> b,
                                   uint64_t offset, uint64_t size) {
    BindGroupEntry e;
    e.Buffer = std::move(b);
    e.Offset = offset;
    e.Size = size;
    BindGroupDescriptor d{"g", layout, {e}};
    return Must(device_->CreateBindGroup(&d));
  }
  // A uniform-colour pipeline over `bgl`, with `blend` on its target and `primitive`.
  std::shared_ptr<RenderPipeline> ColourPipeline(const std::shared_ptr<BindGroupLayout>& bgl,
                                                 std::optional<proxel::BlendState> blend = std::nullopt,
                                                 proxel::PrimitiveState primitive = {}) {
    auto module = Module(kUniformColourShader);
    RenderPipelineDescriptor d;
    d.Layout = Layout({bgl});
    d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Primitive = primitive;
    d.Fragment = FragmentState{module, "fs", {{TextureFormatRGBA8Unorm, blend, proxel::ColorWriteMask::All}}};
    return Must(device_->CreateRenderPipeline(&d));
  }
  // One pass on a fresh target cleared to `clear`, recorded by `record`, read back.
  Pixels Draw(proxel::Color clear, const std::function<void(RenderPassEncoder&)>& record) {
    auto target = Target(TextureUsageCopySrc);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    auto pass = Pass(*enc, View(target), clear);
    record(*pass);
    auto end = pass->End();
    EXPECT_TRUE(end.has_value()) << end.error().Message();
    SubmitOne(enc);
    return ReadTexture(target);
  }
  // Every pixel within one level of `want(x, y)`.
  template <class F>
  static void ExpectImage(const Pixels& got, F want) {
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const std::array<uint8_t, 4> w = want(x, y);
        for (uint32_t c = 0; c < 4; ++c) {
          EXPECT_LE(std::abs(got[(y * kWidth + x) * 4 + c] - w[c]), 1) << x << "," << y << " c" << c;
        }
      }
    }
  }
};

}  // namespace strova::conformance
