// vertex + fragment: analytic SDF shapes (ellipses and rounded rectangles, filled or stroked) with the rounded clip.
struct Viewport {
  size: vec2<f32>,
  pad: vec2<f32>,
}

@group(0) @binding(0) var<uniform> viewport: Viewport;

fn to_clip(p: vec2<f32>) -> vec4<f32> {
  return vec4<f32>(p.x / viewport.size.x * 2.0 - 1.0, 1.0 - p.y / viewport.size.y * 2.0, 0.0, 1.0);
}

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
fn min_s(a: f32, b: f32) -> f32 { return (a + b - abs_s(a - b)) * 0.5; }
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

struct VsIn {
  @location(0) position: vec2<f32>,
  @location(1) local: vec2<f32>,
  @location(2) kind: f32,
  @location(3) param1: f32,
  @location(4) param2: f32,
  @location(5) param3: f32,
  @location(6) half_stroke: f32,
  @location(7) is_stroked: f32,
  @location(8) color: vec4<f32>,
}

struct VsOut {
  @builtin(position) position: vec4<f32>,
  @location(0) local: vec2<f32>,
  @location(1) kind: f32,
  @location(2) params: vec3<f32>,
  @location(3) stroke: vec2<f32>,
  @location(4) color: vec4<f32>,
}

@vertex
fn vs_main(in: VsIn) -> VsOut {
  var out: VsOut;
  out.position = to_clip(in.position);
  out.local = in.local;
  out.kind = in.kind;
  out.params = vec3<f32>(in.param1, in.param2, in.param3);
  out.stroke = vec2<f32>(in.half_stroke, in.is_stroked);
  out.color = in.color;
  return out;
}

// Coverage of a signed distance: a smoothstep across 1.4 pixels centred on the outline,
// the CPU shape route's ramp, within 14 levels of a straight edge's exact area where a
// 1-pixel ramp is 25 off.
fn ramp(d: f32) -> f32 {
  let t = clamp01((d + 0.7) / 1.4);
  return 1.0 - t * t * (3.0 - 2.0 * t);
}

// How much of the pixel [x - 0.5, x + 0.5] lies in [-h, h], h >= 0.
fn overlap(x: f32, h: f32) -> f32 {
  return max0(min_s(x + 0.5, h) - max_s(x - 0.5, -h));
}

// A rounded rectangle of half sizes (a, b) and corner radius r. A distance says nothing of
// how much of a pixel a sharp corner covers (it gives half where a quarter is covered),
// so below a radius of one pixel the exact area of the axis-aligned box takes over.
fn rrect_coverage(x: f32, y: f32, a: f32, b: f32, r: f32) -> f32 {
  let qx = abs_s(x) - a + r;
  let qy = abs_s(y) - b + r;
  let mx = max0(qx);
  let my = max0(qy);
  let d = sqrt(mx * mx + my * my) + min0(max_s(qx, qy)) - r;
  let sharp = clamp01(1.0 - r);
  return sharp * overlap(x, max0(a)) * overlap(y, max0(b)) + (1.0 - sharp) * ramp(d);
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  let x = in.local.x;
  let y = in.local.y;
  let a = in.params.x;
  let b = in.params.y;
  let r = in.params.z;
  let h = in.stroke.x;
  let stroked = in.stroke.y;
  // Ellipse: the implicit function over its gradient, k0 (k0 - 1) / k1, exact for circles
  // and within a fraction of a pixel near the outline of any ellipse (a distance scaled by
  // one radius would make strokes wider and fills softer along the other axis). k0 / k1
  // lies between the radii; clamping it there also gives the centre, where both vanish,
  // its true distance -min(a, b). A stroke is |d| - h.
  let ex = x / a;
  let ey = y / b;
  let k0 = sqrt(ex * ex + ey * ey);
  let gx = ex / a;
  let gy = ey / b;
  let k1 = sqrt(gx * gx + gy * gy);
  let ratio = max_s(min_s(a, b), min_s(k0 / (k1 + 1e-20), max_s(a, b)));
  let d_e = (k0 - 1.0) * ratio;
  let cov_e = ramp(d_e + stroked * (abs_s(d_e) - h - d_e));
  // Rounded rectangle: a stroke is the shape grown by h less the shape shrunk by h, so
  // that sharp corners stay sharp (mitred) inside and out, and round ones grow and shrink
  // their radius with the outline.
  let grow = stroked * h;
  let outer = rrect_coverage(x, y, a + grow, b + grow, r + grow * (1.0 - clamp01(1.0 - r)));
  let inner = rrect_coverage(x, y, a - grow, b - grow, max0(r - grow));
  let cov_r = max0(outer - stroked * inner);
  let s = (in.kind + 1.0 - sqrt((in.kind - 1.0) * (in.kind - 1.0))) * 0.5;
  let coverage = (cov_e * (1.0 - s) + cov_r * s) * rrect_clip_coverage(in.position.xy);
  if coverage < 1.0 / 255.0 {
    discard;
  }
  return in.color * coverage;
}
