// Module constants fold at compile time; abstract numbers take the declared type.
const count = 4;
const mask: u32 = 0xFFu << 4u;
const half = 1.0 / 2.0;
const neg: i32 = -2147483647 - 1;
const big: u32 = 4294967295;
const folded: i32 = (count * 3 + 1) % 5;
const flag = !(count > 3);
const color = vec4<f32>(half, 0.25, 1, 1.0);
const ones = vec3<u32>(1u);
const mixed = vec3(vec2(1, 2), 3);
const m = mat2x3<f32>(1, 2, 3, 4, 5, 6);
const cols = mat2x2<f32>(vec2<f32>(1.0, 2.0), vec2<f32>(3.0, 4.0));
const zero = mat2x2<f32>();
const table = array<i32, 3>(count, -1, folded);

struct Light { pos: vec3<f32>, power: f32 }
const light = Light(vec3<f32>(0.0, 1.0, 2.0), half * 8.0);

var<private> scale: f32 = half * 3.0;

@compute @workgroup_size(count, 2)
fn main(@builtin(local_invocation_index) i: u32) {
  const local = count + 2;
  const lv = vec2<i32>(local, table[1]);
  var x: u32 = mask + ones.y + u32(local);
  switch (i32(i)) {
    case 1 + 1, folded: { x = 0u; }
    default: {}
  }
  let c = color * light.power + vec4<f32>(m[1], scale) + vec4<f32>(cols[0], zero[1]);
  let y = f32(lv.x + neg + table[2]) + c.x + f32(big) + select(0.0, 1.0, flag);
}
