// vertex + fragment: stencil-then-cover, the cover pass with its colour and the rounded clip.
// The colour comes with the quad's vertices, so the covers of many paths are one draw.
struct CoverUniform {
  size: vec2<f32>,
  pad: vec2<f32>,
}

@group(0) @binding(0) var<uniform> cover: CoverUniform;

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
  // Flat: the quad's six vertices carry one colour, which interpolation could round.
  @location(0) @interpolate(flat) color: vec4<f32>,
}

@vertex
fn vs_main(@location(0) position: vec2<f32>, @location(1) color: vec4<f32>) -> VsOut {
  let p = vec4<f32>(position.x / cover.size.x * 2.0 - 1.0, 1.0 - position.y / cover.size.y * 2.0, 0.0, 1.0);
  return VsOut(p, color);
}

// Never discards: the cover's stencil op is what returns every counted sample to 0, and a
// discarded sample would keep its count and leak into the next path. Outside the clip the
// colour is simply scaled to nothing.
@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  return in.color * rrect_clip_coverage(in.position.xy);
}
