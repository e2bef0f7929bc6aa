// compute: tiled fill stage 6, coarse: per-tile command lists in drawing order and segment slots, four tiles per invocation.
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

struct DrawMonoid {
  path_ix: u32,
  clip_ix: u32,
  scene_offset: u32,
  info_offset: u32,
}

struct BumpAlloc {
  seg_counts: atomic<u32>,
  segments: atomic<u32>,
  pad0: u32,
  // Set when a tile's commands would not fit its words; the host checks it.
  overflow: atomic<u32>,
}

@group(0) @binding(1) var<storage, read> scene: array<u32>;
@group(0) @binding(2) var<storage, read> draw_monoids: array<DrawMonoid>;
@group(0) @binding(3) var<storage, read> info: array<u32>;
// The path records (5 words each), then the host's draw lists of the tile rows: for row
// r, the words from path_words[5 · n_path + r] up to path_words[5 · n_path + r + 1] are
// the draws whose tile boxes reach the row, in drawing order.
@group(0) @binding(4) var<storage, read> path_words: array<u32>;
@group(0) @binding(5) var<storage, read_write> tiles: array<Tile>;
@group(0) @binding(6) var<storage, read_write> ptcl: array<u32>;
@group(0) @binding(7) var<storage, read_write> tile_ptcl_offsets: array<atomic<u32>>;
@group(0) @binding(8) var<storage, read> path_styles: array<u32>;
@group(0) @binding(9) var<storage, read_write> bump: BumpAlloc;

const DRAW_TAG_COLOR: u32 = 0x44u;
const PTCL_MAX_PER_TILE: u32 = 1024u;
const CMD_FILL: u32 = 1u;
const CMD_SOLID: u32 = 3u;
const CMD_COLOR: u32 = 5u;

// A tile's command list after draw object d, a colour fill of path p: the list's new length,
// with FULL set once the list has no room (the tile then takes no more commands).
const FULL: u32 = 0x80000000u;

fn path_at(p: u32) -> Path {
  let b = 5u * p;
  return Path(path_words[b], path_words[b + 1u], path_words[b + 2u], path_words[b + 3u], path_words[b + 4u]);
}

fn place(t: u32, tx: u32, ty: u32, p: u32, path: Path, info_offset: u32, at: u32) -> u32 {
  if tx < path.bbox_x0 || tx >= path.bbox_x1 || ty < path.bbox_y0 || ty >= path.bbox_y1 {
    return at;
  }
  let tile_ix = path.tiles + (ty - path.bbox_y0) * (path.bbox_x1 - path.bbox_x0) + (tx - path.bbox_x0);
  let n = tiles[tile_ix].segment_count_or_ix;
  let bd = tiles[tile_ix].backdrop;
  if n == 0u && bd == 0 {
    return at;
  }
  let base = t * PTCL_MAX_PER_TILE;
  var offset = at;
  let color = info[info_offset];
  let even_odd = (path_styles[p] & 2u) != 0u;
  // A fill with its colour takes six words, a solid three; one word stays zero to end
  // the list. What does not fit is flagged, never written into the next tile's words.
  if offset + select(3u, 6u, n != 0u) >= PTCL_MAX_PER_TILE {
    atomicStore(&bump.overflow, 1u);
    return offset | FULL;
  }
  if n != 0u {
    let s = atomicAdd(&bump.segments, n);
    tiles[tile_ix].segment_count_or_ix = ~s;
    ptcl[base + offset] = CMD_FILL;
    ptcl[base + offset + 1u] = (n << 1u) | select(0u, 1u, even_odd);
    ptcl[base + offset + 2u] = s;
    ptcl[base + offset + 3u] = bitcast<u32>(bd);
    offset += 4u;
  } else {
    if even_odd && (bd & 1) == 0 {
      return offset;
    }
    ptcl[base + offset] = CMD_SOLID;
    offset += 1u;
  }
  ptcl[base + offset] = CMD_COLOR;
  ptcl[base + offset + 1u] = color;
  return offset + 2u;
}

fn finish(t: u32, at: u32) {
  let offset = at & ~FULL;
  // The list's end, so the command words need no clearing before a dispatch.
  ptcl[t * PTCL_MAX_PER_TILE + offset] = 0u;
  atomicStore(&tile_ptcl_offsets[t], offset);
}

// Four consecutive tiles per invocation, so that each draw object's records are read once
// for the four; 64 invocations take a work group's 256 tiles.
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let n_tiles = config.width_in_tiles * config.height_in_tiles;
  let t0 = gid.x * 4u;
  if t0 >= n_tiles {
    return;
  }
  let t1 = t0 + 1u;
  let t2 = t0 + 2u;
  let t3 = t0 + 3u;
  // Tiles past the grid take no commands: their lists start full.
  var a0 = 0u;
  var a1 = select(FULL, 0u, t1 < n_tiles);
  var a2 = select(FULL, 0u, t2 < n_tiles);
  var a3 = select(FULL, 0u, t3 < n_tiles);
  let w = config.width_in_tiles;
  let row_first = t0 / w;
  let row_last = min(t3, n_tiles - 1u) / w;
  // Four tiles of one row go through that row's draws only; four across two rows (and
  // draws of several paths each, which the lists do not describe) go through all.
  let lists = 5u * config.n_path;
  let listed = row_first == row_last && config.n_drawobj == config.n_path;
  var first = 0u;
  var end = config.n_drawobj;
  if listed {
    first = path_words[lists + row_first];
    end = path_words[lists + row_first + 1u];
  }
  for (var k = first; k < end; k++) {
    if (a0 & a1 & a2 & a3 & FULL) != 0u {
      break;
    }
    var d = k;
    if listed {
      d = path_words[k];
    }
    if d >= config.n_drawobj || scene[config.drawtag_base + d] != DRAW_TAG_COLOR {
      continue;
    }
    let p = draw_monoids[d].path_ix;
    if p >= config.n_path {
      continue;
    }
    // Draws that miss the rows of the four tiles are passed over at once, having read
    // only the two words that say so (a CPU device pays for every word read).
    if path_words[5u * p + 3u] <= row_first || path_words[5u * p + 1u] > row_last {
      continue;
    }
    let path = path_at(p);
    let monoid = draw_monoids[d];
    if (a0 & FULL) == 0u {
      a0 = place(t0, t0 % w, t0 / w, p, path, monoid.info_offset, a0);
    }
    if (a1 & FULL) == 0u {
      a1 = place(t1, t1 % w, t1 / w, p, path, monoid.info_offset, a1);
    }
    if (a2 & FULL) == 0u {
      a2 = place(t2, t2 % w, t2 / w, p, path, monoid.info_offset, a2);
    }
    if (a3 & FULL) == 0u {
      a3 = place(t3, t3 % w, t3 / w, p, path, monoid.info_offset, a3);
    }
  }
  finish(t0, a0);
  if t1 < n_tiles {
    finish(t1, a1);
  }
  if t2 < n_tiles {
    finish(t2, a2);
  }
  if t3 < n_tiles {
    finish(t3, a3);
  }
}
