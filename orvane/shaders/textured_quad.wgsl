// A framework texture drawn over a pixel rectangle of the surface.
struct Uniforms {
  rect: vec4<f32>,        // x, y, width, height in pixels
  screen: vec2<f32>,      // surface width and height in pixels
  opacity: f32,
  premultiplied: f32,     // above 0.5: the texture's colours are premultiplied
}

struct VertexOutput {
  @builtin(position) position: vec4<f32>,
  @location(0) uv: vec2<f32>,
}

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(1) @binding(0) var tex_sampler: sampler;
@group(1) @binding(1) var tex: texture_2d<f32>;

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> VertexOutput {
  var corners = array<vec2<f32>, 6>(
    vec2<f32>(0.0, 0.0), vec2<f32>(0.0, 1.0), vec2<f32>(1.0, 1.0),
    vec2<f32>(0.0, 0.0), vec2<f32>(1.0, 1.0), vec2<f32>(1.0, 0.0));
  let corner = corners[index];
  let pixel = u.rect.xy + corner * u.rect.zw;
  var out: VertexOutput;
  out.position = vec4<f32>(pixel.x / u.screen.x * 2.0 - 1.0, 1.0 - pixel.y / u.screen.y * 2.0, 0.0, 1.0);
  out.uv = corner;
  return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
  let c = textureSample(tex, tex_sampler, in.uv);
  if (u.premultiplied > 0.5) {
    return c * u.opacity;
  }
  let a = c.a * u.opacity;
  return vec4<f32>(c.rgb * a, a);
}
