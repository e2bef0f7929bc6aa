// compute: tiled fill stage 2, draw_reduce: per-workgroup totals of the draw monoid.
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
@group(0) @binding(2) var<storage, read_write> draw_reduced: array<DrawMonoid>;

struct DrawMonoid {
  path_ix: u32,
  clip_ix: u32,
  scene_offset: u32,
  info_offset: u32,
}

fn draw_monoid_combine(a: DrawMonoid, b: DrawMonoid) -> DrawMonoid {
  return DrawMonoid(a.path_ix + b.path_ix, a.clip_ix + b.clip_ix, a.scene_offset + b.scene_offset,
                    a.info_offset + b.info_offset);
}

fn draw_monoid_of(t: u32) -> DrawMonoid {
  return DrawMonoid(select(0u, 1u, t != 0u), t & 1u, (t >> 2u) & 7u, (t >> 6u) & 15u);
}

fn draw_element(k: u32) -> DrawMonoid {
  if k < config.n_drawobj {
    return draw_monoid_of(scene[config.drawtag_base + k]);
  }
  return DrawMonoid(0u, 0u, 0u, 0u);
}

var<workgroup> sh: array<DrawMonoid, 256>;

fn workgroup_scan(local: u32, value: DrawMonoid) -> DrawMonoid {
  var agg = value;
  sh[local] = agg;
  workgroupBarrier();
  for (var r = 0u; r < 8u; r++) {
    let d = 1u << r;
    if local >= d {
      agg = draw_monoid_combine(sh[local - d], agg);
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
  _ = workgroup_scan(lid.x, draw_element(gid.x));
  if lid.x == 0u {
    draw_reduced[wid.x] = sh[255];
  }
}
