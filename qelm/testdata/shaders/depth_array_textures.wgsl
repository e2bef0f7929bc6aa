// vertex + fragment: depth comparison, arrayed and integer textures, gathers and queries.
@group(0) @binding(0) var shadow_map: texture_depth_2d;
@group(0) @binding(1) var shadow_sampler: sampler_comparison;
@group(0) @binding(2) var layers: texture_2d_array<f32>;
@group(0) @binding(3) var linear_sampler: sampler;
@group(0) @binding(4) var ids: texture_2d<u32>;
@group(0) @binding(5) var offsets: texture_2d<i32>;
@group(0) @binding(6) var cube: texture_cube<f32>;
@group(0) @binding(7) var volume: texture_3d<f32>;
@group(0) @binding(8) var depth_layers: texture_depth_2d_array;
@group(0) @binding(9) var plain: texture_2d<f32>;

struct VsOut {
  @builtin(position) position: vec4<f32>,
  @location(0) uv: vec2<f32>,
  @location(1) @interpolate(flat) layer: i32,
  @location(2) @interpolate(perspective, centroid) dir: vec3<f32>,
}

@vertex
fn vs_main(@location(0) pos: vec3<f32>, @location(1) uv: vec2<f32>, @location(2) layer: i32) -> VsOut {
  return VsOut(vec4<f32>(pos, 1.0), uv, layer, normalize(pos));
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  let lit = textureSampleCompare(shadow_map, shadow_sampler, in.uv, 0.5);
  let lit_level = textureSampleCompareLevel(depth_layers, shadow_sampler, in.uv, in.layer, 0.25);
  let base = textureSample(layers, linear_sampler, in.uv, in.layer);
  let biased = textureSampleBias(layers, linear_sampler, in.uv, 1u, 0.5);
  let graded = textureSampleGrad(volume, linear_sampler, in.dir, vec3<f32>(0.01), vec3<f32>(0.02));
  let sky = textureSampleLevel(cube, linear_sampler, in.dir, 2.0);
  let red = textureGather(0, layers, linear_sampler, in.uv, 0, vec2<i32>(1, -1));
  let shadows = textureGatherCompare(shadow_map, shadow_sampler, in.uv, 0.3);
  let depth = textureLoad(shadow_map, vec2<i32>(in.position.xy), 0);
  let size = textureDimensions(ids);
  let id = textureLoad(ids, vec2<u32>(in.uv * vec2<f32>(size)), 0);
  let off = textureLoad(offsets, vec2<i32>(0, 0), 0);
  let levels = textureNumLevels(layers) + textureNumLayers(layers) + textureNumLayers(depth_layers);
  let vsize = textureDimensions(volume, 1);
  let clamped = textureSampleBaseClampToEdge(plain, linear_sampler, in.uv);
  return base * lit * lit_level + biased + graded + sky + red + shadows + vec4<f32>(depth, f32(id.x), f32(off.y), f32(levels + vsize.z)) + clamped;
}

