#version 430 core

struct Config {
    uint width_in_tiles;
    uint height_in_tiles;
    uint target_width;
    uint target_height;
    uint n_drawobj;
    uint n_path;
    uint n_clip;
    uint pathtag_base;
    uint pathdata_base;
    uint drawtag_base;
    uint drawdata_base;
    uint transform_base;
    uint style_base;
    uint n_lines;
    uint bg_color;
};

struct Path {
    uint bbox_x0;
    uint bbox_y0;
    uint bbox_x1;
    uint bbox_y1;
    uint tiles;
};

struct Tile {
    int backdrop;
    uint segment_count_or_ix;
};

struct DrawMonoid {
    uint path_ix;
    uint clip_ix;
    uint scene_offset;
    uint info_offset;
};

struct BumpAlloc {
    uint seg_counts;
    uint segments;
    uint pad0;
    uint overflow;
};

const uint DRAW_TAG_COLOR = 68u;
const uint PTCL_MAX_PER_TILE = 1024u;
const uint CMD_FILL = 1u;
const uint CMD_SOLID = 3u;
const uint CMD_COLOR = 5u;
const uint FULL = 2147483648u;

layout(std140, binding = 0) uniform _Config_ubo {
    uint width_in_tiles;
    uint height_in_tiles;
    uint target_width;
    uint target_height;
    uint n_drawobj;
    uint n_path;
    uint n_clip;
    uint pathtag_base;
    uint pathdata_base;
    uint drawtag_base;
    uint drawdata_base;
    uint transform_base;
    uint style_base;
    uint n_lines;
    uint bg_color;
} config;
layout(std430, binding = 1) buffer scene_block { uint scene[]; };
layout(std430, binding = 2) buffer draw_monoids_block { DrawMonoid draw_monoids[]; };
layout(std430, binding = 3) buffer info_block { uint info[]; };
layout(std430, binding = 4) buffer paths_block { Path paths[]; };
layout(std430, binding = 5) buffer tiles_block { Tile tiles[]; };
layout(std430, binding = 6) buffer ptcl_block { uint ptcl[]; };
layout(std430, binding = 7) buffer tile_ptcl_offsets_block { uint tile_ptcl_offsets[]; };
layout(std430, binding = 8) buffer path_styles_block { uint path_styles[]; };
layout(std430, binding = 9) buffer bump_block {
    uint seg_counts;
    uint segments;
    uint pad0;
    uint overflow;
} bump;

uint _qelm_div_uint(uint a, uint b) {
    if (b == 0u) b = 1u;
    return a / b;
}

uint _qelm_mod_uint(uint a, uint b) {
    if (b == 0u) b = 1u;
    return a % b;
}

uint place(uint t, uint tx, uint ty, uint p, Path path, uint info_offset, uint at);
void finish(uint t_1, uint at_2);

uint place(uint t, uint tx, uint ty, uint p, Path path, uint info_offset, uint at) {
    uint n = 0u;
    int bd = 0;
    uint offset = at;
    uint color = 0u;
    if (((tx < path.bbox_x0) || (tx >= path.bbox_x1) || (ty < path.bbox_y0) || (ty >= path.bbox_y1))) {
        return at;
    }
    uint _e28 = (path.tiles + ((ty - path.bbox_y0) * (path.bbox_x1 - path.bbox_x0)) + (tx - path.bbox_x0));
    uint _e31 = tiles[_e28].segment_count_or_ix;
    n = _e31;
    int _e35 = tiles[_e28].backdrop;
    bd = _e35;
    if (((n == 0u) && (bd == 0))) {
        return at;
    }
    uint _e43 = (t * PTCL_MAX_PER_TILE);
    uint _e46 = info[info_offset];
    color = _e46;
    bool _e53 = ((path_styles[p] & 2u) != 0u);
    if (((offset + ((n != 0u) ? 6u : 3u)) >= PTCL_MAX_PER_TILE)) {
        atomicExchange(bump.overflow, 1u);
        return (offset | FULL);
    }
    if ((n != 0u)) {
        uint _ae71 = atomicAdd(bump.segments, n);
        tiles[_e28].segment_count_or_ix = ~(_ae71);
        ptcl[(_e43 + offset)] = CMD_FILL;
        ptcl[(_e43 + offset + 1u)] = ((n << (1u & 31u)) | (_e53 ? 1u : 0u));
        ptcl[(_e43 + offset + 2u)] = _ae71;
        ptcl[(_e43 + offset + 3u)] = uint(bd);
        offset = (offset + 4u);
    } else {
        {
            if ((_e53 && ((bd & 1) == 0))) {
                return offset;
            }
            ptcl[(_e43 + offset)] = CMD_SOLID;
            offset = (offset + 1u);
        }
    }
    ptcl[(_e43 + offset)] = CMD_COLOR;
    ptcl[(_e43 + offset + 1u)] = color;
    return (offset + 2u);
}

void finish(uint t_1, uint at_2) {
    uint _e4 = (at_2 & ~(FULL));
    ptcl[((t_1 * PTCL_MAX_PER_TILE) + _e4)] = 0u;
    atomicExchange(tile_ptcl_offsets[t_1], _e4);
}

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main() {
    uint a0 = 0u;
    uint a1 = 0u;
    uint a2 = 0u;
    uint a3 = 0u;
    uint d = 0u;
    DrawMonoid monoid = DrawMonoid(0u, 0u, 0u, 0u);
    uint p_3 = 0u;
    Path path_4 = Path(0u, 0u, 0u, 0u, 0u);
    uint _e5 = (config.width_in_tiles * config.height_in_tiles);
    uint _e8 = (gl_GlobalInvocationID[0] * 4u);
    if ((_e8 >= _e5)) {
        return;
    }
    uint _e11 = (_e8 + 1u);
    uint _e13 = (_e8 + 2u);
    uint _e15 = (_e8 + 3u);
    a1 = ((_e11 < _e5) ? 0u : FULL);
    a2 = ((_e13 < _e5) ? 0u : FULL);
    a3 = ((_e15 < _e5) ? 0u : FULL);
    uint _e34 = config.width_in_tiles;
    for (;;) {
        if (!((d < config.n_drawobj))) {
            break;
        }
        if (((a0 & a1 & a2 & a3 & FULL) != 0u)) {
            break;
        }
        if ((scene[(config.drawtag_base + d)] != DRAW_TAG_COLOR)) {
            d = (d + 1u);
            continue;
        }
        DrawMonoid _e56 = draw_monoids[d];
        monoid = _e56;
        uint _e58 = monoid.path_ix;
        p_3 = _e58;
        if ((p_3 >= config.n_path)) {
            d = (d + 1u);
            continue;
        }
        Path _e64 = paths[p_3];
        path_4 = _e64;
        if (((a0 & FULL) == 0u)) {
            uint _fc73 = place(_e8, _qelm_mod_uint(_e8, _e34), _qelm_div_uint(_e8, _e34), p_3, path_4, monoid.info_offset, a0);
            a0 = _fc73;
        }
        if (((a1 & FULL) == 0u)) {
            uint _fc81 = place(_e11, _qelm_mod_uint(_e11, _e34), _qelm_div_uint(_e11, _e34), p_3, path_4, monoid.info_offset, a1);
            a1 = _fc81;
        }
        if (((a2 & FULL) == 0u)) {
            uint _fc89 = place(_e13, _qelm_mod_uint(_e13, _e34), _qelm_div_uint(_e13, _e34), p_3, path_4, monoid.info_offset, a2);
            a2 = _fc89;
        }
        if (((a3 & FULL) == 0u)) {
            uint _fc97 = place(_e15, _qelm_mod_uint(_e15, _e34), _qelm_div_uint(_e15, _e34), p_3, path_4, monoid.info_offset, a3);
            a3 = _fc97;
        }
        d = (d + 1u);
    }
    finish(_e8, a0);
    if ((_e11 < _e5)) {
        finish(_e11, a1);
    }
    if ((_e13 < _e5)) {
        finish(_e13, a2);
    }
    if ((_e15 < _e5)) {
        finish(_e15, a3);
    }
}
