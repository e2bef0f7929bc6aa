// A uniform buffer holding a matrix of two-row columns was accepted, and its SPIR-V failed
// spirv-val: WGSL places those columns 8 bytes apart, Vulkan's uniform layout 16.
struct Params {
  m2: f32,
  m3: mat2x2<f32>,
}
@group(0) @binding(0) var<uniform> u: Params;

@compute @workgroup_size(1)
fn main() {
  _ = u.m3;
}
