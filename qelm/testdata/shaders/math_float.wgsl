// compute: the floating-point built-in functions, scalar and vector, and matrix arithmetic.
struct Data {
  a: vec4<f32>,
  b: vec4<f32>,
  m: mat4x4<f32>,
  n: mat3x3<f32>,
  s: f32,
}

@group(0) @binding(0) var<storage, read_write> data: Data;

@compute @workgroup_size(1)
fn main() {
  let a = data.a;
  let b = data.b;
  let s = data.s;
  var r = abs(a) + min(a, b) + max(a, b) + clamp(a, b, vec4<f32>(1.0)) + saturate(a);
  r += cos(a) + cosh(a) + sin(a) + sinh(a) + tan(a) + tanh(a);
  r += acos(a) + asin(a) + atan(a) + atan2(a, b) + asinh(a) + acosh(a) + atanh(a);
  r += radians(a) + degrees(a) + ceil(a) + floor(a) + round(a) + fract(a) + trunc(a);
  r += exp(a) + exp2(a) + log(a) + log2(a) + pow(a, b) + sqrt(a) + inverseSqrt(a);
  r += sign(a) + fma(a, b, a) + mix(a, b, 0.25) + mix(a, b, b) + step(a, b) + smoothstep(a, b, vec4<f32>(s));
  r += ldexp(a, vec4<i32>(2)) + faceForward(a, b, a) + reflect(a, b) + refract(a, b, 0.5);
  r += vec4<f32>(dot(a, b), distance(a, b), length(a), determinant(data.m));
  r += normalize(a) + vec4<f32>(cross(a.xyz, b.xyz), quantizeToF16(s));
  r += vec4<f32>(modf(s).fract, modf(s).whole, frexp(s).fract, f32(frexp(s).exp));
  r += modf(a).fract + modf(a).whole + frexp(a).fract + vec4<f32>(frexp(a).exp);
  let t = transpose(data.m) * data.m;
  let inv = data.m * data.m + data.m - data.m * 2.0;
  r += t * r + r * inv + (data.n * a.xyz).xyzx;
  r += dpdx_free(a);
  let u = unpack4x8snorm(pack4x8snorm(r)) + unpack4x8unorm(pack4x8unorm(r));
  let h = unpack2x16snorm(pack2x16snorm(r.xy)) + unpack2x16unorm(pack2x16unorm(r.zw)) + unpack2x16float(pack2x16float(r.xy));
  data.a = r + u + vec4<f32>(h, h);
  data.s = f32(isinf_free(s));
}

fn dpdx_free(v: vec4<f32>) -> vec4<f32> {
  return -v * 0.5 / 2.0 % 3.0;
}

fn isinf_free(x: f32) -> i32 {
  return i32(x > 1.0) + i32(all(vec2<bool>(x < 2.0, true))) + i32(any(vec3<bool>(false, x == 3.0, false)));
}
