// compute: integer and bit built-ins, division and remainder, shifts, conversions and bitcasts.
@group(0) @binding(0) var<storage, read_write> ints: array<vec4<i32>, 4>;
@group(0) @binding(1) var<storage, read_write> uints: array<vec4<u32>, 4>;

@compute @workgroup_size(4)
fn main(@builtin(local_invocation_index) li: u32) {
  let a = ints[0];
  let b = ints[1];
  let u = uints[0];
  let v = uints[1];
  var i = a / b + a % b + a * 3 - b + (a << v) + (a >> v) + (a & b) + (a | b) + (a ^ b) + ~a + -a;
  var w = u / v + u % v + (u << v) + (u >> 3u) + abs(u) + min(u, v) + max(u, v) + clamp(u, v, v * 2u);
  i += abs(a) + min(a, b) + max(a, b) + clamp(a, b, b + 1) + sign(a);
  w += countTrailingZeros(u) + countLeadingZeros(u) + countOneBits(u) + reverseBits(u);
  i += countTrailingZeros(a) + countLeadingZeros(a) + countOneBits(a) + reverseBits(a);
  w += extractBits(u, 3u, 5u) + insertBits(u, v, 2u, 40u) + firstTrailingBit(u) + firstLeadingBit(u);
  i += extractBits(a, 3u, 5u) + insertBits(a, b, 30u, 4u) + firstTrailingBit(a) + firstLeadingBit(a);
  let s = a.x / 7 + a.y % -1 + (a.z << (v.z + 33u));
  let t = u.x / 0u + u.y % v.y;
  i += vec4<i32>(s) + vec4<i32>(bitcast<i32>(t)) + bitcast<vec4<i32>>(vec4<f32>(u));
  w += vec4<u32>(dot(u, v)) + vec4<u32>(u32(dot(a, b))) + vec4<u32>(dot4U8Packed(u.x, v.x)) + vec4<u32>(u32(dot4I8Packed(u.y, v.y)));
  w += vec4<u32>(pack4xI8(a) + pack4xU8(u) + pack4xI8Clamp(a) + pack4xU8Clamp(u));
  i += unpack4xI8(u.x) + vec4<i32>(unpack4xU8(u.y));
  let f = vec4<f32>(a) + vec4<f32>(u) + bitcast<vec4<f32>>(u);
  i += vec4<i32>(f) + vec4<i32>(vec4<bool>(true, false, f.x > 1.0, u.w == 2u));
  w += vec4<u32>(f) + u * 2u + 2u * v + u / 2u;
  ints[li] = i;
  uints[li] = w;
}
