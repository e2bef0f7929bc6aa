// vertex + fragment: a uniform-coloured triangle placed by a uniform transform.
struct Params {
  transform: mat3x3<f32>,
  color: vec4<f32>,
  depth: f32,
}

@group(0) @binding(0) var<uniform> params: Params;

struct VsOut {
  @builtin(position) position: vec4<f32>,
  @location(0) @interpolate(linear) shade: f32,
}

@vertex
fn vs_main(@builtin(vertex_index) vi: u32, @builtin(instance_index) ii: u32) -> VsOut {
  var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  let p = params.transform * vec3<f32>(corners[vi % 3u], 1.0);
  var out: VsOut;
  out.position = vec4<f32>(p.xy, params.depth, 1.0);
  out.shade = f32(ii) * 0.5;
  return out;
}

@fragment
fn fs_main(in: VsOut, @builtin(front_facing) front: bool) -> @location(0) vec4<f32> {
  var c = params.color;
  if !front {
    c = vec4<f32>(c.rgb * 0.5, c.a);
  }
  return c * in.shade;
}
