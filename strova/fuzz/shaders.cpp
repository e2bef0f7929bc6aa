/*
 * Holds the WGSL sources as text and hands them out as one name-and-source table; nothing is
 * compiled here, so a mistake in a shader shows only when a module is created from it.
 */
#include "strova/fuzz/shaders.h"

#include <array>

namespace strova::fuzz {
namespace {

constexpr std::string_view kUniformColour = R"(
struct C { c: vec4<f32> };
@group(0) @binding(0) var<uniform> u: C;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return u.c; }
)";

// Indices 0, 1, 2 give uv (0,0), (2,0), (0,2) and positions (-1,1), (3,1), (-1,-3), so one
// triangle covers the target with uv 0 to 1 across it, v growing downwards.
constexpr std::string_view kStretch = R"(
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

// Adding 1 keeps element 0 distinct from a zeroed buffer.
constexpr std::string_view kStore = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) { out[id.x] = id.x + 1u; }
)";

constexpr std::string_view kCopyStorage = R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) { dst[id.x] = src[id.x]; }
)";

// WebGPU's default limit is 256 invocations per workgroup.
constexpr std::string_view kWideWorkgroup = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(512) fn main(@builtin(global_invocation_id) id: vec3<u32>) { out[id.x] = 1u; }
)";

// Every fragment compares the same centre point with 0.5, so the triangle gets one uniform grey.
constexpr std::string_view kDepthCompare = R"(
@group(0) @binding(0) var s: sampler_comparison;
@group(0) @binding(1) var t: texture_depth_2d;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  return vec4<f32>(f32(i & 1u), f32(i >> 1u), 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4<f32> {
  let d = textureSampleCompare(t, s, vec2<f32>(0.5, 0.5), 0.5);
  return vec4<f32>(d, d, d, 1.0);
}
)";

// Entries must follow the order of Shader's enumerators; a swap still compiles but pairs them with
// the wrong source.
constexpr std::array<NamedShader, 6> kShaders = {{
    {"uniform-colour", kUniformColour},
    {"stretch", kStretch},
    {"store", kStore},
    {"copy-storage", kCopyStorage},
    {"wide-workgroup", kWideWorkgroup},
    {"depth-compare", kDepthCompare},
}};

}  // namespace

// The span views static storage, so it never dangles.
std::span<const NamedShader> Shaders() { return kShaders; }

}  // namespace strova::fuzz
