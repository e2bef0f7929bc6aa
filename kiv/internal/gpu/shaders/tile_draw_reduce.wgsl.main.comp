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
    if (gl_LocalInvocationIndex == 0u) {
        for (uint _qelm_i0 = 0u; _qelm_i0 < 256u; _qelm_i0++) {
            sh[_qelm_i0] = DrawMonoid(0u, 0u, 0u, 0u);
        }
    }
    memoryBarrierShared();
    barrier();
    DrawMonoid _fc5 = draw_element(gl_GlobalInvocationID[0]);
    DrawMonoid _fc6 = workgroup_scan(gl_LocalInvocationID[0], _fc5);
    if ((gl_LocalInvocationID[0] == 0u)) {
        draw_reduced[gl_WorkGroupID[0]] = sh[255];
    }
}
