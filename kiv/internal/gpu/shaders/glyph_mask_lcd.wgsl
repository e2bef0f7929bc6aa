// vertex + fragment: LCD (subpixel) glyph-mask text from an atlas page.
struct GlyphMaskUniforms {
  transform: mat4x4<f32>,
  color: vec4<f32>,
  atlas_size: vec2<f32>,
  pad: vec2<f32>,
}

@group(0) @binding(0) var<uniform> u: GlyphMaskUniforms;
@group(0) @binding(1) var page: texture_2d<f32>;
@group(0) @binding(2) var page_sampler: sampler;

struct ClipParams {
  clip_rect: vec4<f32>,
  clip_radius: f32,
  clip_enabled: f32,
}

@group(1) @binding(0) var<uniform> clip: ClipParams;

// Text is cut by the scissor rectangle only.
fn rrect_clip_coverage(p: vec2<f32>) -> f32 {
  return 1.0;
}

struct VsOut {
  @builtin(position) position: vec4<f32>,
  @location(0) uv: vec2<f32>,
}

@vertex
fn vs_main(@location(0) position: vec2<f32>, @location(1) uv: vec2<f32>) -> VsOut {
  let p = u.transform[0] * position.x + u.transform[1] * position.y + u.transform[3];
  return VsOut(vec4<f32>(p.xy, 0.0, 1.0), uv);
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  let step = 1.0 / u.atlas_size.x;
  let r = textureSample(page, page_sampler, vec2<f32>(in.uv.x - step, in.uv.y)).r;
  let g = textureSample(page, page_sampler, in.uv).r;
  let b = textureSample(page, page_sampler, vec2<f32>(in.uv.x + step, in.uv.y)).r;
  let c = rrect_clip_coverage(in.position.xy);
  return vec4<f32>(u.color.r * r, u.color.g * g, u.color.b * b, u.color.a * max(r, max(g, b))) * c;
}
