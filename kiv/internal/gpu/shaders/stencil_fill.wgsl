// vertex + fragment: stencil-then-cover, the fill pass (colour writes masked off).
struct Viewport {
  size: vec2<f32>,
  pad: vec2<f32>,
}

@group(0) @binding(0) var<uniform> viewport: Viewport;

fn to_clip(p: vec2<f32>) -> vec4<f32> {
  return vec4<f32>(p.x / viewport.size.x * 2.0 - 1.0, 1.0 - p.y / viewport.size.y * 2.0, 0.0, 1.0);
}

@vertex
fn vs_main(@location(0) position: vec2<f32>) -> @builtin(position) vec4<f32> {
  return to_clip(position);
}

@fragment
fn fs_main() -> @location(0) vec4<f32> {
  return vec4<f32>(0.0, 0.0, 0.0, 0.0);
}
