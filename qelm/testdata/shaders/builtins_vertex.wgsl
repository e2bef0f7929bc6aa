// vertex + fragment: built-in inputs and outputs, integer varyings, sample interpolation, fragment derivatives.
struct VsOut {
  @builtin(position) pos: vec4<f32>,
  @location(0) @interpolate(flat) id: u32,
  @location(1) @interpolate(perspective, sample) tex: vec2<f32>,
  @location(2) @interpolate(linear, center) k: vec4<f32>,
  @location(3) @interpolate(flat) signed_id: vec2<i32>,
}

@vertex
fn vs_main(@builtin(vertex_index) vi: u32, @builtin(instance_index) ii: u32) -> VsOut {
  let x = f32(vi & 1u);
  let y = f32(vi >> 1u);
  return VsOut(vec4<f32>(x, y, 0.0, 1.0), ii, vec2<f32>(x, y), vec4<f32>(1.0), vec2<i32>(i32(vi), -1));
}

@fragment
fn fs_main(in: VsOut, @builtin(front_facing) ff: bool) -> @location(0) vec4<f32> {
  let d = dpdx(in.tex) + dpdy(in.tex) + fwidth(in.tex) + dpdxCoarse(in.tex) + dpdyFine(in.tex) + fwidthFine(in.tex);
  let e = dpdxFine(in.k.x) + dpdyCoarse(in.k.y) + fwidthCoarse(in.k.z);
  var c = vec4<f32>(d, e, f32(in.id) + f32(in.signed_id.x));
  if ff {
    c = c.wzyx;
  }
  if isnan_free(c.x) {
    discard;
  }
  return c;
}

fn isnan_free(x: f32) -> bool {
  return x != x;
}
