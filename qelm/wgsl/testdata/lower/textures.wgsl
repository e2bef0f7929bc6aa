struct Counters { hits: atomic<u32>, lowest: atomic<i32> }

@group(0) @binding(0) var color: texture_2d<f32>;
@group(0) @binding(1) var layers: texture_2d_array<f32>;
@group(0) @binding(2) var shadow: texture_depth_2d;
@group(0) @binding(3) var samp: sampler;
@group(0) @binding(4) var cmp: sampler_comparison;
@group(0) @binding(5) var out_img: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(6) var cube: texture_cube<f32>;
@group(0) @binding(7) var ids: texture_2d<u32>;
@group(0) @binding(8) var heights: texture_2d_array<i32>;
@group(0) @binding(9) var line: texture_1d<f32>;
@group(0) @binding(10) var volume: texture_3d<f32>;
@group(0) @binding(11) var<storage, read_write> counters: Counters;
@group(0) @binding(12) var ms: texture_multisampled_2d<f32>;
@group(0) @binding(13) var<storage, read_write> flags: array<atomic<u32>>;

var<workgroup> tile: atomic<u32>;

// A texture passed as a parameter keeps its form and texel type.
fn idAt(t: texture_2d<u32>, p: vec2<i32>) -> u32 {
  return textureLoad(t, p, 0).x + textureGather(2, t, samp, vec2<f32>(0.5)).w;
}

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
  let id: u32 = idAt(ids, vec2<i32>(uv));
  let h: vec4<i32> = textureLoad(heights, vec2<i32>(2, 3), 1, 0);
  let s: vec4<f32> = textureLoad(ms, vec2<i32>(uv), 2);
  let size: vec2<u32> = textureDimensions(color, 1);
  let old = atomicAdd(&counters.hits, id);
  let low = atomicMin(&counters.lowest, h.x);
  return a + b * c + d + e + f + g + s + vec4<f32>(f32(levels), f32(size.x), f32(old), f32(low));
}

@compute @workgroup_size(8, 8)
fn cs(@builtin(global_invocation_id) id: vec3<u32>) {
  let n: u32 = textureDimensions(line);
  let v: vec3<u32> = textureDimensions(volume);
  let sz: vec2<u32> = textureDimensions(ids);
  textureStore(out_img, vec2<i32>(id.xy), vec4<f32>(f32(n + v.z + sz.y)));
  atomicStore(&tile, 0u);
  workgroupBarrier();
  let r = atomicCompareExchangeWeak(&flags[id.x], 0u, id.y);
  if (r.exchanged) {
    atomicOr(&tile, r.old_value);
  }
  let before = atomicExchange(&counters.hits, atomicLoad(&tile));
  atomicSub(&counters.hits, before);
}
