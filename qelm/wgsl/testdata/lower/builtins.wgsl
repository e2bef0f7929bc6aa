struct Buf { count: u32, values: array<f32> }

@group(0) @binding(0) var<storage, read_write> buf: Buf;
var<workgroup> hits: atomic<u32>;
var<workgroup> level: atomic<i32>;

fn shade(x: f32, n: u32, v: vec3<f32>, flag: vec2<bool>) -> f32 {
  let a = min(n, 1) + extractBits(n, 2, 3);
  let b = clamp(v, vec3(0.0), vec3<f32>(1.0));
  let c = select(0.5, x, all(flag) || any(flag));
  let d = ldexp(x, 2) + sin(1) + dot(b, v);
  let m = modf(x).fract + modf(x).whole + frexp(x).fract + f32(frexp(x).exp + frexp(v).exp.y);
  return c + d + m + f32(a) + f32(arrayLength(&buf.values));
}

@fragment
fn fs(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> {
  let w = fwidthCoarse(uv) + dpdx(uv);
  return vec4<f32>(w, shade(uv.x, 2u, vec3(uv, 1.0), vec2<bool>(true, false)), 1.0);
}

@compute @workgroup_size(64)
fn cs(@builtin(local_invocation_index) i: u32) {
  let before = atomicAdd(&hits, 1);
  atomicStore(&level, -1);
  let low = atomicMin(&level, -5) - 1;
  if (atomicLoad(&hits) > before) {
    buf.values[i] = f32(low);
  }
  storageBarrier();
}
