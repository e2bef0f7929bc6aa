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
layout(std430, binding = 1) buffer paths_block { Path paths[]; };
layout(std430, binding = 2) buffer tiles_block { Tile tiles[]; };

int _qelm_mod(int a, int b) {
    if (b == 0 || (a == (-2147483647 - 1) && b == -1)) b = 1;
    return a - b * (a / b);
}

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

void main() {
    Path path = Path(0u, 0u, 0u, 0u, 0u);
    int sum = 0;
    int i = 0;
    if (((gl_WorkGroupID[0] >= config.n_path) || (gl_LocalInvocationID[0] != 0u))) {
        return;
    }
    Path _e12 = paths[gl_WorkGroupID[0]];
    path = _e12;
    int _e18 = (int(path.bbox_x1) - int(path.bbox_x0));
    int _e23 = (int(path.bbox_y1) - int(path.bbox_y0));
    if (((_e18 <= 0) || (_e23 <= 0))) {
        return;
    }
    for (;;) {
        if (!((i < (_e18 * _e23)))) {
            break;
        }
        if ((_qelm_mod(i, _e18) == 0)) {
            sum = 0;
        }
        uint _e42 = (path.tiles + uint(i));
        sum = (sum + tiles[_e42].backdrop);
        tiles[_e42].backdrop = sum;
        i = (i + 1);
    }
}
