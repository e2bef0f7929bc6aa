// 1.5h was lowered as an f32, and f16 was accepted without `enable f16;`.
enable f16;
const d: f16 = 2.5;
@group(0) @binding(0) var<storage, read_write> o: array<f16>;
@compute @workgroup_size(1) fn main() {
  let h: f16 = 1.5h;
  var a = vec2h(h, 2) * vec2(3.0) + vec2h(0.1h);
  o[0] = a.x + d + 65504.0;
}
