@group(0) @binding(0) var color: texture_2d<f32>;
@group(0) @binding(1) var layers: texture_2d_array<f32>;
@group(0) @binding(2) var shadow: texture_depth_2d;
@group(0) @binding(3) var samp: sampler;
@group(0) @binding(4) var cmp: sampler_comparison;
@group(0) @binding(5) var out_img: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(6) var cube: texture_cube<f32>;

@fragment
fn fs(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> {
  let a = textureSample(color, samp, uv);
  let b = textureSampleLevel(layers, samp, uv, 2, 0.0);
  let c = textureSampleCompare(shadow, cmp, uv, 0.5);
  let d = textureGather(1, color, samp, uv, vec2<i32>(1, 0));
  let e = textureGather(shadow, samp, uv);
  let f = textureSampleGrad(cube, samp, vec3<f32>(uv, 1.0), vec3<f32>(), vec3<f32>());
  let g = textureLoad(color, vec2<i32>(uv * 8.0), 0);
  let levels = textureNumLevels(color) + textureNumLayers(layers);
  return a + b * c + d + e + f + g + vec4<f32>(f32(levels));
}

@compute @workgroup_size(8, 8)
fn cs(@builtin(global_invocation_id) id: vec3<u32>) {
  textureStore(out_img, vec2<i32>(id.xy), vec4<f32>(1.0));
}
