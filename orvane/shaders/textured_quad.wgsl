// A vertex/fragment pair: a textured, tinted quad.
struct Uniforms {
  transform: mat4x4<f32>,
  tint: vec4<f32>,
  @align(16) scale: vec2f,
}

struct VertexInput {
  @location(0) position: vec2<f32>,
  @location(1) uv: vec2<f32>,
  @builtin(vertex_index) index: u32,
}

struct VertexOutput {
  @builtin(position) position: vec4<f32>,
  @location(0) uv: vec2<f32>,
  @location(1) @interpolate(flat) layer: u32,
};

@group(0) @binding(0) var<uniform> uniforms: Uniforms;
@group(0) @binding(1) var atlas: texture_2d<f32>;
@group(0) @binding(2) var atlas_sampler: sampler;
@group(1) @binding(0) var<storage, read> offsets: array<vec2<f32>>;

const GAMMA: f32 = 2.2;
alias Color = vec4<f32>;

fn to_linear(c: Color) -> Color {
  return vec4<f32>(pow(c.rgb, vec3<f32>(GAMMA)), c.a);
}

@vertex
fn vs_main(in: VertexInput) -> VertexOutput {
  var out: VertexOutput;
  let offset = offsets[in.index % arrayLength(&offsets)];
  let p = uniforms.transform * vec4<f32>(in.position * uniforms.scale + offset, 0.0, 1.0);
  out.position = p;
  out.uv = in.uv;
  out.layer = in.index >> 2u;
  return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
  let texel = textureSample(atlas, atlas_sampler, in.uv);
  if (texel.a < 0.01) {
    discard;
  }
  let color = to_linear(texel) * uniforms.tint;
  return select(color, vec4f(1.0, 0.0, 1.0, 1.0), in.layer > 7u && !(color.a >= 1.0));
}
