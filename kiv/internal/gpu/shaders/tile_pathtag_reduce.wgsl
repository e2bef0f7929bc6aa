// compute: tiled fill stage 0, pathtag_reduce: per-workgroup totals of the path-tag monoid.
struct Config {
  width_in_tiles: u32,
  height_in_tiles: u32,
  target_width: u32,
  target_height: u32,
  n_drawobj: u32,
  n_path: u32,
  n_clip: u32,
  pathtag_base: u32,
  pathdata_base: u32,
  drawtag_base: u32,
  drawdata_base: u32,
  transform_base: u32,
  style_base: u32,
  n_lines: u32,
  bg_color: u32,
}

@group(0) @binding(0) var<uniform> config: Config;

@group(0) @binding(1) var<storage, read> scene: array<u32>;
@group(0) @binding(2) var<storage, read_write> reduced: array<PathMonoid>;

struct PathMonoid {
  trans_ix: u32,
  path_seg_ix: u32,
  path_seg_offset: u32,
  style_ix: u32,
  path_ix: u32,
}

fn path_monoid_identity() -> PathMonoid {
  return PathMonoid(0u, 0u, 0u, 0u, 0u);
}

fn path_monoid_combine(a: PathMonoid, b: PathMonoid) -> PathMonoid {
  return PathMonoid(a.trans_ix + b.trans_ix, a.path_seg_ix + b.path_seg_ix, a.path_seg_offset + b.path_seg_offset,
                    a.style_ix + b.style_ix, a.path_ix + b.path_ix);
}

fn path_monoid_of(w: u32) -> PathMonoid {
  let point_count = w & 0x03030303u;
  var n = point_count + ((w >> 2u) & 0x01010101u);
  n = n + (n & (((w >> 3u) & 0x01010101u) * 15u));
  n = n + (n >> 8u);
  n = n + (n >> 16u);
  return PathMonoid(countOneBits(w & 0x20202020u), countOneBits((point_count * 7u) & 0x04040404u), n & 0xffu,
                    countOneBits(w & 0x40404040u), countOneBits(w & 0x10101010u));
}

fn path_element(k: u32) -> PathMonoid {
  if k < config.pathdata_base - config.pathtag_base {
    return path_monoid_of(scene[config.pathtag_base + k]);
  }
  return path_monoid_identity();
}

var<workgroup> sh: array<PathMonoid, 256>;

// The inclusive prefix within the workgroup, left in sh.
fn workgroup_scan(local: u32, value: PathMonoid) -> PathMonoid {
  var agg = value;
  sh[local] = agg;
  workgroupBarrier();
  for (var r = 0u; r < 8u; r++) {
    let d = 1u << r;
    if local >= d {
      agg = path_monoid_combine(sh[local - d], agg);
    }
    workgroupBarrier();
    sh[local] = agg;
    workgroupBarrier();
  }
  return agg;
}

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(workgroup_id) wid: vec3<u32>) {
  _ = workgroup_scan(lid.x, path_element(gid.x));
  if lid.x == 0u {
    reduced[wid.x] = sh[255];
  }
}
