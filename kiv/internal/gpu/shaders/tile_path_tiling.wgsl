// compute: tiled fill stage 7, path_tiling: each line cut into tile-relative segments in their slots.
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

struct LineSoup {
  path_ix: u32,
  p0x: f32,
  p0y: f32,
  p1x: f32,
  p1y: f32,
}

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

struct SegmentCount {
  line_ix: u32,
  counts: u32,
}

struct PathSegment {
  point0_x: f32,
  point0_y: f32,
  point1_x: f32,
  point1_y: f32,
  y_edge: f32,
}

struct BumpAlloc {
  seg_counts: atomic<u32>,
  segments: atomic<u32>,
  pad0: u32,
  pad1: u32,
}

@group(0) @binding(1) var<storage, read_write> bump: BumpAlloc;
@group(0) @binding(2) var<storage, read> seg_counts: array<SegmentCount>;
@group(0) @binding(3) var<storage, read> lines: array<LineSoup>;
@group(0) @binding(4) var<storage, read> paths: array<Path>;
@group(0) @binding(5) var<storage, read> tiles: array<Tile>;
@group(0) @binding(6) var<storage, read_write> segments: array<PathSegment>;

fn span(a: f32, b: f32) -> u32 {
  return u32(max(ceil(max(a, b)) - floor(min(a, b)), 1.0));
}

// A divisor too small to divide by is replaced by 1.
fn safe(d: f32) -> f32 {
  return select(d, 1.0, abs(d) < 1e-6);
}

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let j = gid.x;
  if j >= atomicLoad(&bump.seg_counts) {
    return;
  }
  let rec = seg_counts[j];
  let line = lines[rec.line_ix];
  let i = rec.counts & 0xffffu;
  let k = rec.counts >> 16u;
  let p0 = vec2<f32>(line.p0x, line.p0y);
  let p1 = vec2<f32>(line.p1x, line.p1y);
  let is_down = p1.y >= p0.y;
  let xy0 = select(p1, p0, is_down);
  let xy1 = select(p0, p1, is_down);
  let s0 = xy0 * 0.0625;
  let s1 = xy1 * 0.0625;
  let count_x = span(s0.x, s1.x) - 1u;
  let count = count_x + span(s0.y, s1.y);
  let dx = abs(s1.x - s0.x);
  let dy = s1.y - s0.y;
  let idxdy = 1.0 / (dx + dy);
  var a = dx * idxdy;
  let is_positive_slope = s1.x >= s0.x;
  let x_sign = select(-1.0, 1.0, is_positive_slope);
  let xt0 = floor(x_sign * s0.x);
  let c = x_sign * s0.x - xt0;
  let y0 = floor(s0.y);
  let ytop = select(y0 + 1.0, ceil(s0.y), s0.y == s1.y);
  let b = min((dy * c + dx * (ytop - s0.y)) * idxdy, 0.99999994);
  let robust_err = floor(a * (f32(count) - 1.0) + b) - f32(count_x);
  if robust_err != 0.0 {
    a -= 2e-7 * sign(robust_err);
  }
  let x0 = x_sign * xt0 - select(1.0, 0.0, is_positive_slope);
  let z = floor(a * f32(i) + b);
  let x = i32(x0 + x_sign * z);
  let y = i32(y0 + f32(i) - z);
  let path = paths[line.path_ix];
  let stride = i32(path.bbox_x1) - i32(path.bbox_x0);
  let tile_ix = i32(path.tiles) + (y - i32(path.bbox_y0)) * stride + (x - i32(path.bbox_x0));
  let s = ~tiles[tile_ix].segment_count_or_ix;
  if i32(s) < 0 {
    return;
  }
  let tx0 = f32(16 * x);
  let ty0 = f32(16 * y);
  let tx1 = tx0 + 16.0;
  let ty1 = ty0 + 16.0;
  var start = xy0;
  var end = xy1;
  let ddx = xy1.x - xy0.x;
  let ddy = xy1.y - xy0.y;
  if i > 0u {
    let z_prev = floor(a * (f32(i) - 1.0) + b);
    let x_clip = select(tx1, tx0, is_positive_slope);
    let top = vec2<f32>(clamp(xy0.x + ddx * (ty0 - xy0.y) / safe(ddy), tx0 + 0.001, tx1), ty0);
    let side = vec2<f32>(x_clip, clamp(xy0.y + ddy * (x_clip - xy0.x) / safe(ddx), ty0 + 0.001, ty1));
    start = select(side, top, z == z_prev);
  }
  if i < count - 1u {
    let z_next = floor(a * (f32(i) + 1.0) + b);
    let x_clip = select(tx0, tx1, is_positive_slope);
    let bottom = vec2<f32>(clamp(xy0.x + ddx * (ty1 - xy0.y) / safe(ddy), tx0 + 0.001, tx1), ty1);
    let side = vec2<f32>(x_clip, clamp(xy0.y + ddy * (x_clip - xy0.x) / safe(ddx), ty0 + 0.001, ty1));
    end = select(side, bottom, z == z_next);
  }
  var q0 = start - vec2<f32>(tx0, ty0);
  var q1 = end - vec2<f32>(tx0, ty0);
  var y_edge = 1e9;
  if q0.x == 0.0 && q1.x == 0.0 {
    q0.x = 1e-6;
    if q0.y == 0.0 {
      q1 = vec2<f32>(1e-6, 16.0);
    } else {
      q1 = vec2<f32>(2e-6, q0.y);
    }
  } else if q0.x == 0.0 {
    if q0.y == 0.0 {
      q0.x = 1e-6;
    } else {
      y_edge = q0.y;
    }
  } else if q1.x == 0.0 {
    if q1.y == 0.0 {
      q1.x = 1e-6;
    } else {
      y_edge = q1.y;
    }
  }
  if q0.x == floor(q0.x) && q0.x != 0.0 {
    q0.x -= 1e-6;
  }
  if q1.x == floor(q1.x) && q1.x != 0.0 {
    q1.x -= 1e-6;
  }
  if !is_down {
    let tmp = q0;
    q0 = q1;
    q1 = tmp;
  }
  if s + k < arrayLength(&segments) {
    segments[s + k] = PathSegment(q0.x, q0.y, q1.x, q1.y, y_edge);
  }
}
