// compute: tiled fill stage 5, backdrop: running winding sums along each row of a path's tiles.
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

struct Path {
  bbox_x0: u32,
  bbox_y0: u32,
  bbox_x1: u32,
  bbox_y1: u32,
  tiles: u32,
}

struct Tile {
  backdrop: i32,
  segment_count_or_ix: u32,
}

@group(0) @binding(1) var<storage, read> paths: array<Path>;
@group(0) @binding(2) var<storage, read_write> tiles: array<Tile>;

@compute @workgroup_size(256)
fn main(@builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
  if wid.x >= config.n_path || lid.x != 0u {
    return;
  }
  let path = paths[wid.x];
  let w = i32(path.bbox_x1) - i32(path.bbox_x0);
  let h = i32(path.bbox_y1) - i32(path.bbox_y0);
  if w <= 0 || h <= 0 {
    return;
  }
  var sum = 0;
  for (var i = 0; i < w * h; i++) {
    if i % w == 0 {
      sum = 0;
    }
    let ix = path.tiles + u32(i);
    sum += tiles[ix].backdrop;
    tiles[ix].backdrop = sum;
  }
}
