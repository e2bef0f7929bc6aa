// compute: tiled fill stage 8, fine: runs each tile's command list per pixel into packed RGBA8.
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

struct PathSegment {
  point0_x: f32,
  point0_y: f32,
  point1_x: f32,
  point1_y: f32,
  y_edge: f32,
}

@group(0) @binding(1) var<storage, read> ptcl: array<u32>;
@group(0) @binding(2) var<storage, read> segments: array<PathSegment>;
@group(0) @binding(3) var<storage, read> info: array<u32>;
@group(0) @binding(4) var<storage, read_write> output: array<u32>;

const PTCL_MAX_PER_TILE: u32 = 1024u;
// Command codes: 0 end, 1 fill, 3 solid, 5 colour, 10 begin clip, 11 end clip.
const CMD_END: u32 = 0u;

fn unpack_color(w: u32) -> vec4<f32> {
  return vec4<f32>(f32(w & 0xffu), f32((w >> 8u) & 0xffu), f32((w >> 16u) & 0xffu), f32(w >> 24u)) / 255.0;
}

fn fill(px: f32, py: f32, first: u32, count: u32, backdrop: i32, even_odd: bool) -> f32 {
  var area = f32(backdrop);
  for (var n = 0u; n < count; n++) {
    let seg = segments[first + n];
    let dx = seg.point1_x - seg.point0_x;
    let dy = seg.point1_y - seg.point0_y;
    let y = seg.point0_y - py;
    let y0 = clamp(y, 0.0, 1.0);
    let y1 = clamp(y + dy, 0.0, 1.0);
    let d = y0 - y1;
    let e = sign(dx) * clamp(py - seg.y_edge + 1.0, 0.0, 1.0);
    if d != 0.0 {
      let r = 1.0 / dy;
      let x0 = seg.point0_x + (y0 - y) * r * dx;
      let x1 = seg.point0_x + (y1 - y) * r * dx;
      let xmin = min(min(x0, x1) - px, 1.0) - 1e-6;
      let xmax = max(x0, x1) - px;
      let bb = min(xmax, 1.0);
      let cc = max(bb, 0.0);
      let dd = max(xmin, 0.0);
      let fraction = (bb + 0.5 * (dd * dd - cc * cc) - xmin) / (xmax - xmin);
      area += e + fraction * d;
    } else if e != 0.0 {
      area += e;
    }
  }
  if even_odd {
    return abs(area - 2.0 * round(area * 0.5));
  }
  return min(abs(area), 1.0);
}

fn fine_tile(t: u32, k: u32) {
  let tx = t % config.width_in_tiles;
  let ty = t / config.width_in_tiles;
  let px = k % 16u;
  let py = k / 16u;
  let bg = unpack_color(config.bg_color);
  var pixel = vec4<f32>(bg.rgb * bg.a, bg.a);
  var area = 0.0;
  var stack: array<vec4<f32>, 4>;
  var depth = 0u;
  var at = t * PTCL_MAX_PER_TILE;
  let end = at + PTCL_MAX_PER_TILE;
  loop {
    if at >= end {
      break;
    }
    let code = ptcl[at];
    if code == CMD_END {
      break;
    }
    switch code {
      case 1u: {  // fill
        let word = ptcl[at + 1u];
        area = fill(f32(px), f32(py), ptcl[at + 2u], word >> 1u, bitcast<i32>(ptcl[at + 3u]), (word & 1u) != 0u);
        at += 4u;
      }
      case 3u: {  // solid
        area = 1.0;
        at += 1u;
      }
      case 5u: {  // colour
        let fg = unpack_color(ptcl[at + 1u]) * area;
        pixel = pixel * (1.0 - fg.a) + fg;
        at += 2u;
      }
      case 10u: {  // begin clip
        if depth < 4u {
          stack[depth] = pixel;
          depth += 1u;
        }
        pixel = vec4<f32>(0.0);
        at += 1u;
      }
      case 11u: {  // end clip
        let alpha = bitcast<f32>(ptcl[at + 2u]);
        if depth > 0u {
          depth -= 1u;
          let fg = pixel * (area * alpha);
          pixel = stack[depth] * (1.0 - fg.a) + fg;
        }
        at += 3u;
      }
      default: {
        at = end;
      }
    }
  }
  let c = clamp(pixel, vec4<f32>(0.0), vec4<f32>(1.0));
  let packed = u32(trunc(c.r * 255.0 + 0.5)) | (u32(trunc(c.g * 255.0 + 0.5)) << 8u) |
               (u32(trunc(c.b * 255.0 + 0.5)) << 16u) | (u32(trunc(c.a * 255.0 + 0.5)) << 24u);
  let x = tx * 16u + px;
  let y = ty * 16u + py;
  if x < config.target_width && y < config.target_height {
    output[y * config.target_width + x] = packed;
  }
}

// One tile per work group; with more tiles than a dispatch dimension holds, each group
// takes every num_workgroups-th tile after its own.
@compute @workgroup_size(256)
fn main(@builtin(local_invocation_index) k: u32, @builtin(workgroup_id) wid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let n_tiles = config.width_in_tiles * config.height_in_tiles;
  for (var t = wid.x; t < n_tiles; t += groups.x) {
    fine_tile(t, k);
  }
}
