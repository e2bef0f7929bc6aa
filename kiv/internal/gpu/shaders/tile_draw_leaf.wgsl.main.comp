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

struct DrawMonoid {
    uint path_ix;
    uint clip_ix;
    uint scene_offset;
    uint info_offset;
};

const uint DRAW_TAG_COLOR = 68u;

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
layout(std430, binding = 2) buffer draw_reduced_block { DrawMonoid draw_reduced[]; };
layout(std430, binding = 3) buffer draw_monoids_block { DrawMonoid draw_monoids[]; };
layout(std430, binding = 4) buffer info_block { uint info[]; };
shared DrawMonoid[256] sh;

DrawMonoid draw_monoid_combine(DrawMonoid a, DrawMonoid b);
DrawMonoid draw_monoid_of(uint t);
DrawMonoid draw_element(uint k);
DrawMonoid workgroup_scan(uint local, DrawMonoid value);

DrawMonoid draw_monoid_combine(DrawMonoid a, DrawMonoid b) {
    return DrawMonoid((a.path_ix + b.path_ix), (a.clip_ix + b.clip_ix), (a.scene_offset + b.scene_offset), (a.info_offset + b.info_offset));
}

DrawMonoid draw_monoid_of(uint t) {
    return DrawMonoid(((t != 0u) ? 1u : 0u), (t & 1u), ((t >> (2u & 31u)) & 7u), ((t >> (6u & 31u)) & 15u));
}

DrawMonoid draw_element(uint k) {
    if ((k < config.n_drawobj)) {
        DrawMonoid _fc9 = draw_monoid_of(scene[(config.drawtag_base + k)]);
        return _fc9;
    }
    return DrawMonoid(0u, 0u, 0u, 0u);
}

DrawMonoid workgroup_scan(uint local, DrawMonoid value) {
    DrawMonoid agg = value;
    uint r = 0u;
    sh[local] = agg;
    memoryBarrierShared();
    barrier();
    for (;;) {
        if (!((r < 8u))) {
            break;
        }
        uint _e11 = (1u << (r & 31u));
        if ((local >= _e11)) {
            DrawMonoid _fc16 = draw_monoid_combine(sh[(local - _e11)], agg);
            agg = _fc16;
        }
        memoryBarrierShared();
        barrier();
        sh[local] = agg;
        memoryBarrierShared();
        barrier();
        r = (r + 1u);
    }
    return agg;
}

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

void main() {
    DrawMonoid prefix = DrawMonoid(0u, 0u, 0u, 0u);
    uint i = 0u;
    DrawMonoid exclusive = DrawMonoid(0u, 0u, 0u, 0u);
    if (gl_LocalInvocationIndex == 0u) {
        for (uint _qelm_i0 = 0u; _qelm_i0 < 256u; _qelm_i0++) {
            sh[_qelm_i0] = DrawMonoid(0u, 0u, 0u, 0u);
        }
    }
    memoryBarrierShared();
    barrier();
    DrawMonoid _fc5 = draw_element(gl_GlobalInvocationID[0]);
    DrawMonoid _fc6 = workgroup_scan(gl_LocalInvocationID[0], _fc5);
    for (;;) {
        if (!((i < gl_WorkGroupID[0]))) {
            break;
        }
        DrawMonoid _fc20 = draw_monoid_combine(prefix, draw_reduced[i]);
        prefix = _fc20;
        i = (i + 1u);
    }
    if ((gl_LocalInvocationID[0] > 0u)) {
        exclusive = sh[(gl_LocalInvocationID[0] - 1u)];
    }
    DrawMonoid _fc37 = draw_monoid_combine(prefix, exclusive);
    uint _e38 = gl_GlobalInvocationID[0];
    if ((_e38 < config.n_drawobj)) {
        draw_monoids[_e38] = _fc37;
        if ((scene[(config.drawtag_base + _e38)] == DRAW_TAG_COLOR)) {
            info[_fc37.info_offset] = scene[(config.drawdata_base + _fc37.scene_offset)];
        }
    }
}
