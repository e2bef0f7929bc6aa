struct VertexOut {
  @builtin(position) position: vec4<f32>,
  @location(0) uv: vec2<f32>,
}

const GROUP = 8u;

@vertex
fn vs(@builtin(vertex_index) index: u32, @location(0) pos: vec2<f32>) -> VertexOut {
  var out: VertexOut;
  out.position = vec4<f32>(pos, 0, 1);
  out.uv = pos.yx * 0.5 + vec2f(0.5);
  return out;
}

@fragment
fn fs(in: VertexOut, @builtin(sample_index) s: u32) -> @location(0) vec4<f32> {
  if (s > 3u) {
    discard;
  }
  return vec4<f32>(in.uv, 0.0, 1.0);
}

@compute @workgroup_size(GROUP, GROUP / 2u)
fn cs(@builtin(global_invocation_id) id: vec3<u32>) {
  workgroupBarrier();
}
