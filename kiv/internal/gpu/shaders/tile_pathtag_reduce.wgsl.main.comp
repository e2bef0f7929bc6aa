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

struct PathMonoid {
    uint trans_ix;
    uint path_seg_ix;
    uint path_seg_offset;
    uint style_ix;
    uint path_ix;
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
layout(std430, binding = 2) buffer reduced_block { PathMonoid reduced[]; };
shared PathMonoid[256] sh;

PathMonoid path_monoid_identity();
PathMonoid path_monoid_combine(PathMonoid a, PathMonoid b);
PathMonoid path_monoid_of(uint w);
PathMonoid path_element(uint k);
PathMonoid workgroup_scan(uint local, PathMonoid value);

PathMonoid path_monoid_identity() {
    return PathMonoid(0u, 0u, 0u, 0u, 0u);
}

PathMonoid path_monoid_combine(PathMonoid a, PathMonoid b) {
    return PathMonoid((a.trans_ix + b.trans_ix), (a.path_seg_ix + b.path_seg_ix), (a.path_seg_offset + b.path_seg_offset), (a.style_ix + b.style_ix), (a.path_ix + b.path_ix));
}

PathMonoid path_monoid_of(uint w) {
    uint n = ((w & 50529027u) + ((w >> (2u & 31u)) & 16843009u));
    uint _e2 = (w & 50529027u);
    n = (n + (n & (((w >> (3u & 31u)) & 16843009u) * 15u)));
    n = (n + (n >> (8u & 31u)));
    n = (n + (n >> (16u & 31u)));
    return PathMonoid(uint(bitCount((w & 538976288u))), uint(bitCount(((_e2 * 7u) & 67372036u))), (n & 255u), uint(bitCount((w & 1077952576u))), uint(bitCount((w & 269488144u))));
}

PathMonoid path_element(uint k) {
    if ((k < (config.pathdata_base - config.pathtag_base))) {
        PathMonoid _fc12 = path_monoid_of(scene[(config.pathtag_base + k)]);
        return _fc12;
    }
    PathMonoid _fc13 = path_monoid_identity();
    return _fc13;
}

PathMonoid workgroup_scan(uint local, PathMonoid value) {
    PathMonoid agg = value;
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
            PathMonoid _fc16 = path_monoid_combine(sh[(local - _e11)], agg);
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
            sh[_qelm_i0] = PathMonoid(0u, 0u, 0u, 0u, 0u);
        }
    }
    memoryBarrierShared();
    barrier();
    PathMonoid _fc5 = path_element(gl_GlobalInvocationID[0]);
    PathMonoid _fc6 = workgroup_scan(gl_LocalInvocationID[0], _fc5);
    if ((gl_LocalInvocationID[0] == 0u)) {
        reduced[gl_WorkGroupID[0]] = sh[255];
    }
}
