// An i32 vector shifted by a u32 scalar splatted the amount as i32 in SPIR-V (spirv-val failed).
@group(0) @binding(0) var<storage, read_write> ints: array<vec4<i32>, 4>;

@compute @workgroup_size(4)
fn main(@builtin(local_invocation_index) li: u32) {
  ints[li] = (ints[0] << li) + (ints[1] >> li);
}
