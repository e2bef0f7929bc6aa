#include "strova/core/shader.h"

#include <gtest/gtest.h>

namespace strova::core {
namespace {

using proxel::ShaderStage;

constexpr std::string_view kShader = R"(
struct U { c: vec4<f32> };
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var t: texture_2d<f32>;
@group(0) @binding(2) var s: sampler;
@group(1) @binding(0) var<storage, read_write> out: array<u32>;
fn colour() -> vec4<f32> { return u.c; }
struct In { @location(0) p: vec2<f32>, @location(1) k: vec4<u32> };
@vertex fn vs(in: In) -> @builtin(position) vec4<f32> { return vec4<f32>(in.p, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return colour() * textureSample(t, s, vec2<f32>(0.5)); }
@compute @workgroup_size(1) fn cs() { out[0] = 1u; }
)";

proxel::BindGroupLayoutEntry Buffer(uint32_t binding, ShaderStage vis, proxel::BufferBindingType type) {
  proxel::BindGroupLayoutEntry e;
  e.Binding = binding;
  e.Visibility = vis;
  e.Buffer = proxel::BufferBindingLayout{type, false, 0};
  return e;
}
proxel::BindGroupLayoutEntry Texture(uint32_t binding, proxel::TextureSampleType type) {
  proxel::BindGroupLayoutEntry e;
  e.Binding = binding;
  e.Visibility = ShaderStage::Fragment;
  e.Texture = proxel::TextureBindingLayout{type, proxel::TextureViewDimension::k2D, false};
  return e;
}
proxel::BindGroupLayoutEntry Sampler(uint32_t binding) {
  proxel::BindGroupLayoutEntry e;
  e.Binding = binding;
  e.Visibility = ShaderStage::Fragment;
  e.Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
  return e;
}

TEST(ReflectWGSLTest, EntryPointsReachTheirResources) {
  auto r = ReflectWGSL(kShader);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ((*r)->EntryPoints.size(), 3u);
  const EntryPointReflection& vs = (*r)->EntryPoints[0];
  EXPECT_TRUE(vs.Resources.empty());
  ASSERT_EQ(vs.Inputs.size(), 2u);
  EXPECT_EQ(vs.Inputs[1].Location, 1u);
  EXPECT_EQ(vs.Inputs[1].Kind, NumberKind::Uint);
  const EntryPointReflection& fs = (*r)->EntryPoints[1];
  ASSERT_EQ(fs.Resources.size(), 3u);  // the uniform through the call, the texture, the sampler
  EXPECT_EQ(fs.Resources[0].Kind, ResourceKind::UniformBuffer);
  EXPECT_EQ(fs.Resources[1].Kind, ResourceKind::SampledTexture);
  EXPECT_EQ(fs.Resources[2].Kind, ResourceKind::Sampler);
  const EntryPointReflection& cs = (*r)->EntryPoints[2];
  ASSERT_EQ(cs.Resources.size(), 1u);
  EXPECT_EQ(cs.Resources[0].Group, 1u);
  EXPECT_EQ(cs.Resources[0].Kind, ResourceKind::StorageBuffer);
}

TEST(ReflectWGSLTest, RefusesWithTheCompilersMessage) {
  struct Case {
    std::string_view source;
    std::string_view want;
  };
  for (const Case& c : {Case{"@vertex fn vs( -> {}", "line 1, column"},
                        Case{"@fragment fn fs() -> @location(0) vec4<f32> { return nope; }", "nope"},
                        Case{"@fragment fn fs() -> @location(0) vec4<f32> { return 1u; }", "fs"}}) {
    auto r = ReflectWGSL(c.source);
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST(CheckStageTest, LayoutsAndVertexBuffers) {
  auto r = ReflectWGSL(kShader);
  ASSERT_TRUE(r.has_value());
  const std::vector<proxel::BindGroupLayoutEntry> good{
      Buffer(0, ShaderStage::Fragment, proxel::BufferBindingType::Uniform),
      Texture(1, proxel::TextureSampleType::Float), Sampler(2)};
  const std::vector<proxel::BindGroupLayoutEntry> only3{Buffer(3, ShaderStage::Fragment, proxel::BufferBindingType::Uniform)};
  const std::vector<proxel::BindGroupLayoutEntry> storage{
      Buffer(0, ShaderStage::Fragment, proxel::BufferBindingType::Storage),
      Texture(1, proxel::TextureSampleType::Float), Sampler(2)};
  const std::vector<proxel::BindGroupLayoutEntry> vertexOnly{
      Buffer(0, ShaderStage::Vertex, proxel::BufferBindingType::Uniform),
      Texture(1, proxel::TextureSampleType::Float), Sampler(2)};
  const std::vector<proxel::BindGroupLayoutEntry> uintTexels{
      Buffer(0, ShaderStage::Fragment, proxel::BufferBindingType::Uniform),
      Texture(1, proxel::TextureSampleType::Uint), Sampler(2)};
  struct Case {
    std::string_view name;
    std::vector<const std::vector<proxel::BindGroupLayoutEntry>*> groups;
    std::string_view want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"fits", {&good}, ""},
      {"no groups", {}, "@group(0) @binding(0) \"u\" is not in the pipeline layout"},
      {"binding 3 only", {&only3}, "@group(0) @binding(0) \"u\" is not in bind group layout 0"},
      {"storage for uniform", {&storage}, "declares a uniform buffer where the layout entry holds a storage buffer"},
      {"vertex visibility", {&vertexOnly}, "not visible to the fragment stage"},
      {"uint texels", {&uintTexels}, "texels are float where the layout's sample type is Uint"},
  };
  for (const Case& c : cases) {
    auto err = CheckStage(**r, "fs", ShaderStage::Fragment, c.groups, nullptr);
    if (c.want.empty()) {
      EXPECT_FALSE(err.has_value()) << c.name << ": " << err->Message();
    } else {
      ASSERT_TRUE(err.has_value()) << c.name;
      EXPECT_NE(err->Message().find(c.want), std::string::npos) << c.name << ": " << err->Message();
    }
  }

  using F = proxel::VertexFormat;
  auto vertex = [&](std::vector<proxel::VertexAttribute> attrs) {
    return std::vector<proxel::VertexBufferLayout>{{32, proxel::VertexStepMode::Vertex, std::move(attrs)}};
  };
  const auto both = vertex({{F::Float32x2, 0, 0}, {F::Uint32x4, 8, 1}});
  EXPECT_FALSE(CheckStage(**r, "vs", ShaderStage::Vertex, {}, &both).has_value());
  const auto missing = vertex({{F::Float32x2, 0, 0}});
  auto err = CheckStage(**r, "vs", ShaderStage::Vertex, {}, &missing);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("@location(1) is not provided"), std::string::npos) << err->Message();
  const auto floats = vertex({{F::Float32x2, 0, 0}, {F::Unorm8x4, 8, 1}});
  err = CheckStage(**r, "vs", ShaderStage::Vertex, {}, &floats);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("@location(1) is unsigned integer"), std::string::npos) << err->Message();

  err = CheckStage(**r, "main", ShaderStage::Vertex, {}, &both);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "vertex entry point \"main\" is not in the module");
  const std::vector<proxel::BindGroupLayoutEntry> computeStorage{
      Buffer(0, ShaderStage::Compute, proxel::BufferBindingType::Storage)};
  EXPECT_FALSE(CheckStage(**r, "cs", ShaderStage::Compute, {&good, &computeStorage}, nullptr).has_value());
}

}  // namespace
}  // namespace strova::core
