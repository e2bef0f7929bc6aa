// vertex + fragment: MSDF text, with the unused outline and shadow fragment entry points.
struct TextUniforms {
  transform: mat4x4<f32>,
  color: vec4<f32>,
  msdf_params: vec4<f32>,
}

@group(0) @binding(0) var<uniform> u: TextUniforms;
@group(0) @binding(1) var atlas: texture_2d<f32>;
@group(0) @binding(2) var atlas_sampler: sampler;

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
  @location(1) color: vec4<f32>,
}

@vertex
fn vs_main(@location(0) position: vec2<f32>, @location(1) uv: vec2<f32>) -> VsOut {
  let p = u.transform[0] * position.x + u.transform[1] * position.y + u.transform[2] * 0.0 + u.transform[3] * 1.0;
  return VsOut(p, uv, u.color);
}

fn median3(r: f32, g: f32, b: f32) -> f32 {
  return max(min(r, g), min(max(r, g), b));
}

fn sampleSD(uv: vec2<f32>) -> f32 {
  let s = textureSample(atlas, atlas_sampler, uv);
  return median3(s.r, s.g, s.b) - 0.5;
}

fn screen_range(uv: vec2<f32>) -> f32 {
  let unit_range = vec2<f32>(u.msdf_params.x / u.msdf_params.y);
  let screen_tex_size = vec2<f32>(1.0) / fwidth(uv);
  return max(0.5 * dot(unit_range, screen_tex_size), 1.5);
}

fn darkening(r: f32) -> f32 {
  return max(0.0, 0.08 * (1.0 - (r - 2.0) / 6.0));
}

// The mean of four distances a quarter pixel around the centre, moved out by the
// small-size darkening, over a one-pixel ramp.
@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  let r = screen_range(in.uv);
  let offset = fwidth(in.uv) * 0.25;
  let d = 0.25 * (sampleSD(in.uv + vec2<f32>(-offset.x, -offset.y)) +
                  sampleSD(in.uv + vec2<f32>(offset.x, -offset.y)) +
                  sampleSD(in.uv + vec2<f32>(-offset.x, offset.y)) +
                  sampleSD(in.uv + vec2<f32>(offset.x, offset.y)));
  let alpha = clamp(r * (d + darkening(r)) + 0.5, 0.0, 1.0) * rrect_clip_coverage(in.position.xy);
  return vec4<f32>(in.color.rgb * alpha, in.color.a * alpha);
}

@fragment
fn fs_main_outline(in: VsOut) -> @location(0) vec4<f32> {
  let r = screen_range(in.uv);
  let d = sampleSD(in.uv);
  let f = clamp(r * (d + darkening(r)) + 0.5, 0.0, 1.0);
  let o = clamp(r * (d + darkening(r)) + u.msdf_params.z + 0.5, 0.0, 1.0);
  return in.color * f + vec4<f32>(1.0 - in.color.rgb, 1.0) * (o - f);
}

@fragment
fn fs_main_shadow(in: VsOut) -> @location(0) vec4<f32> {
  let r = screen_range(in.uv);
  let fill = in.color * clamp(r * (sampleSD(in.uv) + darkening(r)) + 0.5, 0.0, 1.0);
  let shadow = vec4<f32>(0.0, 0.0, 0.0, 0.5) * clamp(r * sampleSD(in.uv - vec2<f32>(0.002, 0.002)) + 0.5, 0.0, 1.0);
  return fill + shadow * (1.0 - fill.a);
}
