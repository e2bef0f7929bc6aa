// compute: every atomic operation on storage and workgroup memory, barriers.
struct Counters {
  total: atomic<u32>,
  signed_total: atomic<i32>,
  flags: array<atomic<u32>, 4>,
}

@group(0) @binding(0) var<storage, read_write> counters: Counters;
@group(0) @binding(1) var<storage, read_write> out: array<i32>;

var<workgroup> shared_max: atomic<i32>;
var<workgroup> tile: array<f32, 64>;
var<workgroup> chosen: u32;

@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) li: u32, @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
  tile[li] = f32(li);
  if li == 0u {
    chosen = groups.x + wid.x;
  }
  workgroupBarrier();
  let c = chosen;
  atomicMax(&shared_max, i32(li));
  atomicMin(&shared_max, -5);
  let old = atomicAdd(&counters.total, 1u);
  atomicSub(&counters.total, 1u);
  atomicAnd(&counters.flags[0], 0xffu);
  atomicOr(&counters.flags[1], 1u << (li % 32u));
  atomicXor(&counters.flags[2], li);
  let prev = atomicExchange(&counters.flags[3], li);
  let r = atomicCompareExchangeWeak(&counters.signed_total, 0, i32(li));
  atomicStore(&counters.signed_total, 7);
  storageBarrier();
  textureBarrier();
  workgroupBarrier();
  let m = atomicLoad(&shared_max);
  var sum = 0.0;
  for (var i = 0u; i < 64u; i++) {
    sum += tile[(i + lid.x) % 64u];
  }
  out[li] = m + i32(old + prev + c) + select(0, 1, r.exchanged) + r.old_value + i32(sum);
}
