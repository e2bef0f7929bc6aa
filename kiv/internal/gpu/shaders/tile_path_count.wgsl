// compute: tiled fill stage 4, path_count: walks each line over the tile grid, counting segments and backdrops.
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
  backdrop: atomic<i32>,
  segment_count_or_ix: atomic<u32>,
}

struct SegmentCount {
  line_ix: u32,
  counts: u32,
}

struct BumpAlloc {
  seg_counts: atomic<u32>,
  segments: atomic<u32>,
  pad0: u32,
  pad1: u32,
}

@group(0) @binding(1) var<storage, read> lines: array<LineSoup>;
@group(0) @binding(2) var<storage, read> paths: array<Path>;
@group(0) @binding(3) var<storage, read_write> tiles: array<Tile>;
@group(0) @binding(4) var<storage, read_write> seg_counts: array<SegmentCount>;
@group(0) @binding(5) var<storage, read_write> bump: BumpAlloc;

fn span(a: f32, b: f32) -> u32 {
  return u32(max(ceil(max(a, b)) - floor(min(a, b)), 1.0));
}

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let line_ix = gid.x;
  if line_ix >= config.n_lines {
    return;
  }
  let line = lines[line_ix];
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
  if dx + dy == 0.0 {
    return;
  }
  if dy == 0.0 && floor(s0.y) == s0.y {
    return;
  }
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

  let path = paths[line.path_ix];
  let bbox = vec4<i32>(i32(path.bbox_x0), i32(path.bbox_y0), i32(path.bbox_x1), i32(path.bbox_y1));
  let xmin = min(s0.x, s1.x);
  let stride = bbox.z - bbox.x;
  if s0.y >= f32(bbox.w) || s1.y < f32(bbox.y) || xmin >= f32(bbox.z) || stride == 0 {
    return;
  }
  var imin = 0u;
  if s0.y < f32(bbox.y) {
    var f = round((f32(bbox.y) - y0 + b - a) / (1.0 - a)) - 1.0;
    if y0 + f - floor(a * f + b) < f32(bbox.y) {
      f += 1.0;
    }
    imin = u32(f);
  }
  var imax = count;
  if s1.y > f32(bbox.w) {
    var f = round((f32(bbox.w) - y0 + b - a) / (1.0 - a)) - 1.0;
    if y0 + f - floor(a * f + b) < f32(bbox.w) {
      f += 1.0;
    }
    imax = u32(f);
  }
  let delta = select(1, -1, is_down);
  var ymin = 0;
  var ymax = 0;
  if max(s0.x, s1.x) < f32(bbox.x) {
    ymin = i32(ceil(s0.y));
    ymax = i32(ceil(s1.y));
    imax = imin;
  } else {
    let fudge = select(1.0, 0.0, is_positive_slope);
    if xmin < f32(bbox.x) {
      var f = round((x_sign * (f32(bbox.x) - x0) - b + fudge) / a);
      if (x0 + x_sign * floor(a * f + b) < f32(bbox.x)) == is_positive_slope {
        f += 1.0;
      }
      let ynext = i32(y0 + f - floor(a * f + b) + 1.0);
      if is_positive_slope {
        if u32(f) > imin {
          ymin = i32(y0 + select(1.0, 0.0, y0 == s0.y));
          ymax = ynext;
          imin = u32(f);
        }
      } else if u32(f) < imax {
        ymin = ynext;
        ymax = i32(ceil(s1.y));
        imax = u32(f);
      }
    }
    if max(s0.x, s1.x) > f32(bbox.z) {
      var f = round((x_sign * (f32(bbox.z) - x0) - b + fudge) / a);
      if (x0 + x_sign * floor(a * f + b) < f32(bbox.z)) == is_positive_slope {
        f += 1.0;
      }
      if is_positive_slope {
        imax = min(imax, u32(f));
      } else {
        imin = max(imin, u32(f));
      }
    }
  }
  imax = max(imin, imax);
  ymin = max(ymin, bbox.y);
  ymax = min(ymax, bbox.w);
  for (var y = ymin; y < ymax; y++) {
    let base = i32(path.tiles) + (y - bbox.y) * stride;
    atomicAdd(&tiles[base].backdrop, delta);
  }
  let n = imax - imin;
  if n == 0u {
    return;
  }
  let seg_base = atomicAdd(&bump.seg_counts, n);
  var last_z = floor(a * (f32(imin) - 1.0) + b);
  for (var i = imin; i < imax; i++) {
    let zf = floor(a * f32(i) + b);
    let z = i32(zf);
    let y = i32(y0) + i32(i) - z;
    let x = i32(x0) + i32(x_sign) * z;
    let base = i32(path.tiles) + (y - bbox.y) * stride - bbox.x;
    var top_edge = last_z == zf;
    if i == 0u {
      top_edge = y0 == s0.y;
    }
    if top_edge && x + 1 < bbox.z {
      let x_bump = max(x + 1, bbox.x);
      atomicAdd(&tiles[base + x_bump].backdrop, delta);
    }
    let seg_within_slice = atomicAdd(&tiles[base + x].segment_count_or_ix, 1u);
    // The host sizes seg_counts from its own count of the slices; never write past it.
    if seg_base + i - imin < arrayLength(&seg_counts) {
      seg_counts[seg_base + i - imin] = SegmentCount(line_ix, (seg_within_slice << 16u) | i);
    }
    last_z = zf;
  }
}
