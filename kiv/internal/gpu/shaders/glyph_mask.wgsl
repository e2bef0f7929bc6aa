// vertex + fragment: grayscale glyph-mask text from an atlas page.
struct GlyphMaskUniforms {
  transform: mat4x4<f32>,
  color: vec4<f32>,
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

// Branch-free and built-in-free but for sqrt: |x| = sqrt(x*x), max(x, 0) = (x + |x|) / 2,
// min(x, 0) = (x - |x|) / 2, max(a, b) = (a + b + |a - b|) / 2.
fn abs_s(x: f32) -> f32 { return sqrt(x * x); }
fn max0(x: f32) -> f32 { return (x + abs_s(x)) * 0.5; }
fn min0(x: f32) -> f32 { return (x - abs_s(x)) * 0.5; }
fn max_s(a: f32, b: f32) -> f32 { return (a + b + abs_s(a - b)) * 0.5; }
fn clamp01(x: f32) -> f32 { return 1.0 - max0(1.0 - max0(x)); }

// The group's clip, as every kind is cut: its rounded rectangle, or its scissor rectangle as
// one of radius 0 (exactly 1 or 0 at a pixel centre).
fn rrect_clip_coverage(p: vec2<f32>) -> f32 {
  let c = vec2<f32>((clip.clip_rect.x + clip.clip_rect.z) * 0.5, (clip.clip_rect.y + clip.clip_rect.w) * 0.5);
  let h = vec2<f32>((clip.clip_rect.z - clip.clip_rect.x) * 0.5, (clip.clip_rect.w - clip.clip_rect.y) * 0.5);
  let r = clip.clip_radius;
  let qx = abs_s(p.x - c.x) - h.x + r;
  let qy = abs_s(p.y - c.y) - h.y + r;
  let ox = max0(qx);
  let oy = max0(qy);
  let outside = sqrt(ox * ox + oy * oy);
  let inside = min0(max_s(qx, qy));
  let d = outside + inside - r;
  let t = clamp01(d + 0.5);
  let coverage = 1.0 - t * t * (3.0 - 2.0 * t);
  return clip.clip_enabled * coverage + (1.0 - clip.clip_enabled);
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
  let m = textureSample(page, page_sampler, in.uv).r * rrect_clip_coverage(in.position.xy);
  return vec4<f32>(u.color.rgb * m, u.color.a * m);
}
