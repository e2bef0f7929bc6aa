// compute: tiled fill stage 8, fine: runs each tile's command list, four pixels of a row per invocation, into packed RGBA8.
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

// The coverage of four pixels of one row, at x = px0 .. px0 + 3 and y = py. A segment's
// values along the row are the same for the four, and are worked out once.
fn fill4(px0: f32, py: f32, first: u32, count: u32, backdrop: i32, even_odd: bool) -> vec4<f32> {
  let px = vec4<f32>(px0, px0 + 1.0, px0 + 2.0, px0 + 3.0);
  var area = vec4<f32>(f32(backdrop));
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
      let xmin = min(vec4<f32>(min(x0, x1)) - px, vec4<f32>(1.0)) - 1e-6;
      let xmax = vec4<f32>(max(x0, x1)) - px;
      let bb = min(xmax, vec4<f32>(1.0));
      let cc = max(bb, vec4<f32>(0.0));
      let dd = max(xmin, vec4<f32>(0.0));
      let fraction = (bb + 0.5 * (dd * dd - cc * cc) - xmin) / (xmax - xmin);
      area += e + fraction * d;
    } else if e != 0.0 {
      area += e;
    }
  }
  if even_odd {
    return abs(area - 2.0 * round(area * 0.5));
  }
  return min(abs(area), vec4<f32>(1.0));
}

// Source-over of `fg` scaled by `cover`, pixel by pixel (the columns).
fn over4(pixels: mat4x4<f32>, fg: vec4<f32>, cover: vec4<f32>) -> mat4x4<f32> {
  let f0 = fg * cover.x;
  let f1 = fg * cover.y;
  let f2 = fg * cover.z;
  let f3 = fg * cover.w;
  return mat4x4<f32>(pixels[0] * (1.0 - f0.a) + f0, pixels[1] * (1.0 - f1.a) + f1,
                     pixels[2] * (1.0 - f2.a) + f2, pixels[3] * (1.0 - f3.a) + f3);
}

fn pack(p: vec4<f32>) -> u32 {
  let c = clamp(p, vec4<f32>(0.0), vec4<f32>(1.0));
  return u32(trunc(c.r * 255.0 + 0.5)) | (u32(trunc(c.g * 255.0 + 0.5)) << 8u) |
         (u32(trunc(c.b * 255.0 + 0.5)) << 16u) | (u32(trunc(c.a * 255.0 + 0.5)) << 24u);
}

// Four pixels of tile t's row k / 4, from column (k % 4) * 4.
fn fine_tile(t: u32, k: u32) {
  let tx = t % config.width_in_tiles;
  let ty = t / config.width_in_tiles;
  let px0 = (k % 4u) * 4u;
  let py = k / 4u;
  let bg = unpack_color(config.bg_color);
  let b = vec4<f32>(bg.rgb * bg.a, bg.a);
  var pixels = mat4x4<f32>(b, b, b, b);
  var area = vec4<f32>(0.0);
  // The clip stack as four values rather than an indexed array, which a CPU device would
  // keep in memory for every pixel whether or not a clip comes.
  var s0: mat4x4<f32>;
  var s1: mat4x4<f32>;
  var s2: mat4x4<f32>;
  var s3: mat4x4<f32>;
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
        area = fill4(f32(px0), f32(py), ptcl[at + 2u], word >> 1u, bitcast<i32>(ptcl[at + 3u]), (word & 1u) != 0u);
        at += 4u;
      }
      case 3u: {  // solid
        area = vec4<f32>(1.0);
        at += 1u;
      }
      case 5u: {  // colour
        pixels = over4(pixels, unpack_color(ptcl[at + 1u]), area);
        at += 2u;
      }
      case 10u: {  // begin clip
        switch depth {
          case 0u: { s0 = pixels; }
          case 1u: { s1 = pixels; }
          case 2u: { s2 = pixels; }
          case 3u: { s3 = pixels; }
          default: {}
        }
        depth = min(depth + 1u, 4u);
        pixels = mat4x4<f32>(vec4<f32>(0.0), vec4<f32>(0.0), vec4<f32>(0.0), vec4<f32>(0.0));
        at += 1u;
      }
      case 11u: {  // end clip
        let alpha = bitcast<f32>(ptcl[at + 2u]);
        if depth > 0u {
          depth -= 1u;
          var under = s0;
          switch depth {
            case 1u: { under = s1; }
            case 2u: { under = s2; }
            case 3u: { under = s3; }
            default: {}
          }
          let f0 = pixels[0] * (area.x * alpha);
          let f1 = pixels[1] * (area.y * alpha);
          let f2 = pixels[2] * (area.z * alpha);
          let f3 = pixels[3] * (area.w * alpha);
          pixels = mat4x4<f32>(under[0] * (1.0 - f0.a) + f0, under[1] * (1.0 - f1.a) + f1,
                               under[2] * (1.0 - f2.a) + f2, under[3] * (1.0 - f3.a) + f3);
        }
        at += 3u;
      }
      default: {
        at = end;
      }
    }
  }
  store4(tx, ty, px0, py, pack(pixels[0]), pack(pixels[1]), pack(pixels[2]), pack(pixels[3]));
}

// Four packed pixels of tile (tx, ty)'s row py from column px0, those inside the target.
fn store4(tx: u32, ty: u32, px0: u32, py: u32, p0: u32, p1: u32, p2: u32, p3: u32) {
  let y = ty * 16u + py;
  if y >= config.target_height {
    return;
  }
  let x = tx * 16u + px0;
  let at = y * config.target_width + x;
  let w = config.target_width;
  if x + 3u < w {
    output[at] = p0;
    output[at + 1u] = p1;
    output[at + 2u] = p2;
    output[at + 3u] = p3;
    return;
  }
  if x < w {
    output[at] = p0;
  }
  if x + 1u < w {
    output[at + 1u] = p1;
  }
  if x + 2u < w {
    output[at + 2u] = p2;
  }
}

// One tile per work group, four pixels of a row per invocation; with more tiles than a
// dispatch dimension holds, each group takes every num_workgroups-th tile after its own.
@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) k: u32, @builtin(workgroup_id) wid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let n_tiles = config.width_in_tiles * config.height_in_tiles;
  let c = unpack_color(config.bg_color);
  let bg = pack(vec4<f32>(c.rgb * c.a, c.a));
  for (var t = wid.x; t < n_tiles; t += groups.x) {
    // Most tiles of a scene have no commands: they take the background as it is.
    if ptcl[t * PTCL_MAX_PER_TILE] == CMD_END {
      store4(t % config.width_in_tiles, t / config.width_in_tiles, (k % 4u) * 4u, k / 4u, bg, bg, bg, bg);
    } else {
      fine_tile(t, k);
    }
  }
}
