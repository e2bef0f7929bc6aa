// fragment: multisampled loads, sample index and mask, frag depth.
@group(0) @binding(0) var colour_ms: texture_multisampled_2d<f32>;
@group(0) @binding(1) var depth_ms: texture_depth_multisampled_2d;

struct FsOut {
  @location(0) colour: vec4<f32>,
  @builtin(frag_depth) depth: f32,
  @builtin(sample_mask) mask: u32,
}

@fragment
fn fs_main(@builtin(position) pos: vec4<f32>, @builtin(sample_index) si: u32, @builtin(sample_mask) mask_in: u32) -> FsOut {
  let xy = vec2<i32>(pos.xy);
  let c = textureLoad(colour_ms, xy, i32(si));
  let d = textureLoad(depth_ms, xy, si);
  let n = textureNumSamples(colour_ms) + textureNumSamples(depth_ms);
  let size = textureDimensions(colour_ms);
  return FsOut(c * f32(n) + vec4<f32>(vec2<f32>(size), 0.0, 0.0), d, mask_in & 0x5u);
}
