// A compute shader: a workgroup-local histogram merged into a global one.
const BINS: u32 = 64u;
const WG: u32 = 256u;

struct Params {
  count: u32,
  shift: u32,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read> values: array<u32>;
@group(0) @binding(2) var<storage, read_write> histogram: array<atomic<u32>, BINS>;
@group(0) @binding(3) var output_image: texture_storage_2d<rgba8unorm, write>;

var<workgroup> local_bins: array<atomic<u32>, 64>;
var<workgroup> scratch: array<array<f32, 4>, WG>;
var<private> seed: u32 = 17u;

fn bucket(v: u32) -> u32 {
  var b = (v >> params.shift) & (BINS - 1u);
  switch b {
    case 0u, 1u: {
      b = 2u;
    }
    case 63u, default: {
      b = min(b, BINS - 1u);
    }
  }
  return b;
}

fn bump(p: ptr<function, u32>) {
  *p += 1u;
}

@compute @workgroup_size(256, 1, 1)
fn main(@builtin(local_invocation_index) lid: u32,
        @builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(workgroup_id) wid: vec3<u32>) {
  if (lid < BINS) {
    atomicStore(&local_bins[lid], 0u);
  }
  workgroupBarrier();

  var i = gid.x;
  var visited = 0u;
  loop {
    if i >= params.count { break; }
    atomicAdd(&local_bins[bucket(values[i])], 1u);
    bump(&visited);
    continuing {
      i = i + WG * 64u;
    }
  }
  for (var k = 0; k < 4; k++) {
    scratch[lid][k] = f32(visited) * 0.25;
  }
  var n: i32 = 3;
  while n > 0 {
    n--;
    if n == 1 { continue; } else if n == 2 { seed ^= bitcast<u32>(f32(n)); } else { seed = seed * 1664525u + 1013904223u; }
  }
  storageBarrier();
  workgroupBarrier();

  if (lid < BINS) {
    let c = atomicLoad(&local_bins[lid]);
    if c != 0u {
      _ = atomicAdd(&histogram[lid], c);
    }
  }
  textureStore(output_image, vec2<i32>(wid.xy), vec4<f32>(scratch[lid][0], 0.0, 0.0, 1.0));
}
