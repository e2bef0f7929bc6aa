/*
 * Compiles small WGSL modules from string literals and holds the resulting reflections against
 * hand-built pipeline layouts, vertex buffers, colour targets and device limits. Each test first
 * reflects its module and stops if that fails, since the later checks dereference the result.
 * Refusals are mostly tested by searching for a fragment of the error message, so rewording a
 * message in the checks can break a test here even when the decision is unchanged. Most failing
 * inputs differ from an accepted one in a single property, so that a refusal can be tied to one
 * rule.
 */
#include "strova/core/shader.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace strova::core {
namespace {

using proxel::ShaderStage;

// Two tests share this module and depend on its shape. The entry points are read by index, in the
// order vs, fs, cs. The uniform u is used only inside colour(), so fs reaches it only through a
// call. The input k is declared but never read by vs, and still has to be reflected and supplied.
// The storage buffer sits in group 1, so a layout for cs needs two groups.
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
// The view dimension is fixed at 2D to fit the shader's texture_2d; the case that needs another
// dimension overwrites it in a copy.
proxel::BindGroupLayoutEntry Texture(uint32_t binding, proxel::TextureSampleType type) {
  proxel::BindGroupLayoutEntry e;
  e.Binding = binding;
  e.Visibility = ShaderStage::Fragment;
  e.Texture = proxel::TextureBindingLayout{type, proxel::TextureViewDimension::k2D, false};
  return e;
}
// The type is Filtering, which conflicts with an unfilterable texture; the case that needs a
// sampler without that conflict changes the type afterwards.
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
  // The sizes are asserted before the vectors are indexed, because an out-of-range index would be
  // undefined behaviour rather than a failed test.
  ASSERT_EQ((*r)->EntryPoints.size(), 3u);
  // This reference, like fs and cs below, points into the reflection that r keeps alive.
  const EntryPointReflection& vs = (*r)->EntryPoints[0];
  // The module declares four resources and vs touches none, so the list must be per entry point
  // and not a copy of the module's globals.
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

// One source has broken syntax, one uses an undeclared name, and one returns a u32 where vec4<f32>
// is declared. Only a telling part of each message is required: a position, the unknown name, or
// the function at fault.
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
  // The one layout that fits fs, and the base for the variants below. The order of the entries
  // matters to this test, because the copies are edited by index: 1 is the texture and 2 the
  // sampler.
  const std::vector<proxel::BindGroupLayoutEntry> good{
      Buffer(0, ShaderStage::Fragment, proxel::BufferBindingType::Uniform),
      Texture(1, proxel::TextureSampleType::Float), Sampler(2)};
  // Group 0 exists here but lacks binding 0, which must give a different message from a pipeline
  // with no group 0 at all.
  const std::vector<proxel::BindGroupLayoutEntry> only3{Buffer(3, ShaderStage::Fragment, proxel::BufferBindingType::Uniform)};
  const std::vector<proxel::BindGroupLayoutEntry> storage{
      Buffer(0, ShaderStage::Fragment, proxel::BufferBindingType::Storage),
      Texture(1, proxel::TextureSampleType::Float), Sampler(2)};
  // The buffer type is right and only the visibility is wrong, so the refusal can't come from the
  // type check.
  const std::vector<proxel::BindGroupLayoutEntry> vertexOnly{
      Buffer(0, ShaderStage::Vertex, proxel::BufferBindingType::Uniform),
      Texture(1, proxel::TextureSampleType::Float), Sampler(2)};
  const std::vector<proxel::BindGroupLayoutEntry> uintTexels{
      Buffer(0, ShaderStage::Fragment, proxel::BufferBindingType::Uniform),
      Texture(1, proxel::TextureSampleType::Uint), Sampler(2)};
  std::vector<proxel::BindGroupLayoutEntry> volume = good;
  volume[1].Texture->ViewDimension = proxel::TextureViewDimension::k3D;
  const std::vector<proxel::BindGroupLayoutEntry> unfilterable{
      Buffer(0, ShaderStage::Fragment, proxel::BufferBindingType::Uniform),
      Texture(1, proxel::TextureSampleType::UnfilterableFloat), Sampler(2)};
  // Only the sampler differs from the refused layout, which shows that it is the pairing of
  // texture and sampler that is refused, not the unfilterable texture itself.
  std::vector<proxel::BindGroupLayoutEntry> nonFiltering = unfilterable;
  nonFiltering[2].Sampler->Type = proxel::SamplerBindingType::NonFiltering;
  struct Case {
    std::string_view name;
    // These are borrowed pointers to the vectors above, which have to outlive the table. The
    // position in the list is the group number.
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
      {"3D layout for a texture_2d", {&volume}, "the shader's texture is 2D where the layout entry's view dimension is 3D"},
      {"filtering sampler on an unfilterable texture", {&unfilterable},
       "the Filtering sampler @group(0) @binding(2) samples @group(0) @binding(1), whose sample type "
       "UnfilterableFloat is not filterable"},
      {"non-filtering sampler on an unfilterable texture", {&nonFiltering}, ""},
  };
  for (const Case& c : cases) {
    auto err = CheckStage(**r, "fs", ShaderStage::Fragment, c.groups, nullptr);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so err is dereferenced
      // only when it holds an error.
      EXPECT_FALSE(err.has_value()) << c.name << ": " << err->Message();
    } else {
      ASSERT_TRUE(err.has_value()) << c.name;
      EXPECT_NE(err->Message().find(c.want), std::string::npos) << c.name << ": " << err->Message();
    }
  }

  using F = proxel::VertexFormat;
  // Builds a single buffer of 32 bytes per vertex. Each attribute gives its format, byte offset
  // and shader location.
  auto vertex = [&](std::vector<proxel::VertexAttribute> attrs) {
    return std::vector<proxel::VertexBufferLayout>{{32, proxel::VertexStepMode::Vertex, std::move(attrs)}};
  };
  // The first attribute takes bytes 0 to 7 and the second bytes 8 to 23, so both lie within the
  // 32-byte stride.
  const auto both = vertex({{F::Float32x2, 0, 0}, {F::Uint32x4, 8, 1}});
  // An empty group list is enough here because vs reaches no resources.
  EXPECT_FALSE(CheckStage(**r, "vs", ShaderStage::Vertex, {}, &both).has_value());
  const auto missing = vertex({{F::Float32x2, 0, 0}});
  auto err = CheckStage(**r, "vs", ShaderStage::Vertex, {}, &missing);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("@location(1) is not provided"), std::string::npos) << err->Message();
  // Unorm8x4 has four components like the vec4<u32> it feeds, but the shader receives them as
  // floats, so the number kind is what fails.
  const auto floats = vertex({{F::Float32x2, 0, 0}, {F::Unorm8x4, 8, 1}});
  err = CheckStage(**r, "vs", ShaderStage::Vertex, {}, &floats);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("@location(1) is unsigned integer"), std::string::npos) << err->Message();

  // The buffers fit vs, so only the unknown name can cause the refusal.
  err = CheckStage(**r, "main", ShaderStage::Vertex, {}, &both);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "vertex entry point \"main\" is not in the module");
  // cs uses group 1 only. The layout passed for group 0 just holds the place, and its entries,
  // unused by cs and not visible to compute, must not cause a refusal.
  const std::vector<proxel::BindGroupLayoutEntry> computeStorage{
      Buffer(0, ShaderStage::Compute, proxel::BufferBindingType::Storage)};
  EXPECT_FALSE(CheckStage(**r, "cs", ShaderStage::Compute, {&good, &computeStorage}, nullptr).has_value());
}

// Storage textures match their entry's format and access; workgroups stay within the
// device's limits; fragment outputs are of the kind their targets store.
TEST(CheckStageTest, StorageWorkgroupsAndOutputs) {
  auto r = ReflectWGSL(R"(
@group(0) @binding(0) var img: texture_storage_2d<r32float, write>;
@compute @workgroup_size(8, 8, 2) fn cs() { textureStore(img, vec2<i32>(0, 0), vec4<f32>(1.0)); }
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }
)");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Binding is not set, so the match with @binding(0) relies on its default being 0.
  proxel::BindGroupLayoutEntry e;
  e.Visibility = ShaderStage::Compute;
  e.StorageTexture = proxel::StorageTextureBindingLayout{proxel::StorageTextureAccess::WriteOnly,
                                                         proxel::TextureFormat::R32Float,
                                                         proxel::TextureViewDimension::k2D};
  // The vector holds a copy of e, so later changes have to go through layout[0].
  std::vector<proxel::BindGroupLayoutEntry> layout{e};
  EXPECT_FALSE(CheckStage(**r, "cs", ShaderStage::Compute, {&layout}, nullptr).has_value());
  layout[0].StorageTexture->Access = proxel::StorageTextureAccess::ReadWrite;
  auto err = CheckStage(**r, "cs", ShaderStage::Compute, {&layout}, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("storage texture is R32Float with WriteOnly access where the layout entry's is "
                                "R32Float with ReadWrite access"),
            std::string::npos)
      << err->Message();

  const EntryPointReflection* cs = FindEntryPoint(**r, "cs", ShaderStage::Compute);
  ASSERT_NE(cs, nullptr);
  proxel::Limits limits = proxel::DefaultLimits();
  // The workgroup has 8 * 8 * 2 = 128 invocations, which the default limits must allow.
  EXPECT_FALSE(CheckWorkgroup(*cs, limits).has_value());
  limits.MaxComputeInvocationsPerWorkgroup = 64;
  err = CheckWorkgroup(*cs, limits);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("128 invocations exceeds MaxComputeInvocationsPerWorkgroup (64)"), std::string::npos);
  // The invocation limit is still 64, so two limits are now exceeded, and the message must name
  // the z axis all the same.
  limits.MaxComputeWorkgroupSizeZ = 1;
  err = CheckWorkgroup(*cs, limits);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("z 2 exceeds MaxComputeWorkgroupSizeZ (1)"), std::string::npos) << err->Message();

  const EntryPointReflection* fs = FindEntryPoint(**r, "fs", ShaderStage::Fragment);
  ASSERT_NE(fs, nullptr);
  using F = proxel::TextureFormat;
  const proxel::ColorWriteMask all = proxel::ColorWriteMask::All;
  EXPECT_FALSE(CheckFragmentOutputs(*fs, {{F::RGBA16Float, std::nullopt, all}}).has_value());
  // R32Sint stores signed integers while the shader's output is vec4<f32>.
  err = CheckFragmentOutputs(*fs, {{F::R32Sint, std::nullopt, all}});
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("output @location(0) is float but colour target 0 has format R32Sint"),
            std::string::npos);
}

// Workgroup storage is the sum over the variables an entry point reaches, through calls
// too, each rounded up to 16 bytes; variables it does not reach do not count.
TEST(CheckStageTest, WorkgroupStorageIsSummedPerEntryPoint) {
  // Arrays a and b take 3000 * 4 = 12000 bytes each, already a multiple of 16, and c takes 12
  // bytes, rounded up to 16. So both needs 12000 + 12000 = 24000, with b reached through touch_b,
  // and one needs 12000 + 16 = 12016. Counting the 16000 bytes of unused would push one over the
  // limit of 16384.
  auto r = ReflectWGSL(R"(
var<workgroup> a: array<u32, 3000>;
var<workgroup> b: array<u32, 3000>;
var<workgroup> c: vec3<f32>;
var<workgroup> unused: array<u32, 4000>;
fn touch_b() { b[0] = 1u; }
@compute @workgroup_size(1) fn both() { a[0] = 1u; touch_b(); }
@compute @workgroup_size(1) fn one() { a[1] = 2u; c.x = 1.0; }
)");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const EntryPointReflection* both = FindEntryPoint(**r, "both", ShaderStage::Compute);
  const EntryPointReflection* one = FindEntryPoint(**r, "one", ShaderStage::Compute);
  ASSERT_NE(both, nullptr);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(both->WorkgroupStorageSize, 24000u);
  EXPECT_EQ(one->WorkgroupStorageSize, 12016u);
  const proxel::Limits limits = proxel::DefaultLimits();
  EXPECT_FALSE(CheckWorkgroup(*one, limits).has_value());
  auto err = CheckWorkgroup(*both, limits);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("24000 bytes of workgroup variables exceed MaxComputeWorkgroupStorageSize (16384)"),
            std::string::npos)
      << err->Message();
}

// Each fragment input has a vertex output at its location of the same type and
// interpolation; vertex outputs the fragment stage does not read are fine.
TEST(CheckInterStageTest, FragmentInputsMatchVertexOutputs) {
  // Outputs a and e carry no attribute and so are interpolated as perspective, center, which d
  // spells out; linear alone likewise means linear, center. The fragment entry points each try one
  // relation to vs: same shares its struct, fewer reads two values in another order and writes
  // flat as flat, either, and the rest break one rule each, in location, component count, scalar
  // type, sampling or interpolation type.
  auto r = ReflectWGSL(R"(
struct V {
  @builtin(position) pos: vec4f,
  @location(0) a: vec2f,
  @location(1) @interpolate(linear, centroid) b: f32,
  @location(2) @interpolate(flat) c: u32,
  @location(3) @interpolate(perspective, center) d: f32,
  @location(4) e: f32,
}
@vertex fn vs() -> V { return V(); }
@fragment fn same(v: V) -> @location(0) vec4f { return vec4f(0.0); }
@fragment fn fewer(@location(3) d: f32, @location(2) @interpolate(flat, either) c: u32) -> @location(0) vec4f {
  return vec4f(d);
}
@fragment fn missing(@location(5) x: f32) -> @location(0) vec4f { return vec4f(x); }
@fragment fn narrower(@location(0) a: f32) -> @location(0) vec4f { return vec4f(a); }
@fragment fn signed(@location(2) @interpolate(flat) c: i32) -> @location(0) vec4f { return vec4f(f32(c)); }
@fragment fn sampling(@location(1) @interpolate(linear) b: f32) -> @location(0) vec4f { return vec4f(b); }
@fragment fn kind(@location(4) @interpolate(linear) e: f32) -> @location(0) vec4f { return vec4f(e); }
)");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const EntryPointReflection* vs = FindEntryPoint(**r, "vs", ShaderStage::Vertex);
  ASSERT_NE(vs, nullptr);
  // An empty second string means the stages must match. The temporary vector lives until the loop
  // ends, so the bound references stay valid.
  for (const auto& [fragment, want] : std::vector<std::pair<std::string, std::string>>{
           {"same", ""},
           {"fewer", ""},
           {"missing", "fragment entry point \"missing\": input @location(5) has no output at that location in vertex entry "
                       "point \"vs\""},
           {"narrower", "input @location(0) is f32 but vertex entry point \"vs\" outputs vec2<f32> there"},
           {"signed", "input @location(2) is i32 but vertex entry point \"vs\" outputs u32 there"},
           {"sampling", "input @location(1) is interpolated linear, center but vertex entry point \"vs\" outputs it "
                        "interpolated linear, centroid"},
           {"kind", "input @location(4) is interpolated linear, center but vertex entry point \"vs\" outputs it "
                    "interpolated perspective, center"},
       }) {
    // Adds the entry point's name to a failure, as the assertions in the loop body are shared by
    // all the cases.
    SCOPED_TRACE(fragment);
    const EntryPointReflection* fs = FindEntryPoint(**r, fragment, ShaderStage::Fragment);
    ASSERT_NE(fs, nullptr);
    auto err = CheckInterStage(*vs, *fs);
    if (want.empty()) {
      EXPECT_FALSE(err.has_value()) << err->Message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_NE(err->Message().find(want), std::string::npos) << err->Message();
    }
  }
}

}  // namespace
}  // namespace strova::core
