// WGSL and geometry shared by the shader-driven conformance cases and the frame
// benchmarks: the same pipelines measured as are checked.
#pragma once

#include <string_view>
#include <vector>

namespace strova::conformance {

// Positions at location 0 (two floats); a fixed colour per entry point.
inline constexpr std::string_view kSolidShader = R"(
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> {
  return vec4<f32>(p, 0.0, 1.0);
}
@fragment fn red() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 0.0, 1.0); }
@fragment fn green() -> @location(0) vec4<f32> { return vec4<f32>(0.0, 1.0, 0.0, 1.0); }
)";

// Samples group 0 (sampler at 0, texture at 1) with uv (0, 0) at the target's top left.
inline constexpr std::string_view kSampleShader = R"(
@group(0) @binding(0) var s: sampler;
@group(0) @binding(1) var t: texture_2d<f32>;
struct VO { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32> };
@vertex fn vs(@location(0) p: vec2<f32>) -> VO {
  var o: VO;
  o.pos = vec4<f32>(p, 0.0, 1.0);
  o.uv = vec2<f32>(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4<f32> { return textureSample(t, s, in.uv); }
)";

// Triangles in normalised device coordinates (y up), two floats per vertex.
inline const std::vector<float> kFullScreen = {-1, -1, 3, -1, -1, 3};
// The top-left half of the target, counter-clockwise.
inline const std::vector<float> kTopLeftCCW = {-1, 1, -1, -1, 1, 1};
// The bottom-right half, clockwise.
inline const std::vector<float> kBottomRightCW = {1, 1, 1, -1, -1, -1};

}  // namespace strova::conformance
