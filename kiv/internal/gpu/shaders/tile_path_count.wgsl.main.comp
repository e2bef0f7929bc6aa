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

struct LineSoup {
    uint path_ix;
    float p0x;
    float p0y;
    float p1x;
    float p1y;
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

struct SegmentCount {
    uint line_ix;
    uint counts;
};

struct BumpAlloc {
    uint seg_counts;
    uint segments;
    uint pad0;
    uint pad1;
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
layout(std430, binding = 1) buffer lines_block { LineSoup lines[]; };
layout(std430, binding = 2) buffer paths_block { Path paths[]; };
layout(std430, binding = 3) buffer tiles_block { Tile tiles[]; };
layout(std430, binding = 4) buffer seg_counts_block { SegmentCount seg_counts[]; };
layout(std430, binding = 5) buffer bump_block {
    uint seg_counts;
    uint segments;
    uint pad0;
    uint pad1;
} bump;

uint span(float a, float b);

uint span(float a, float b) {
    return uint(max((ceil(max(a, b)) - floor(min(a, b))), 1.0));
}

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

void main() {
    LineSoup line = LineSoup(0u, 0.0, 0.0, 0.0, 0.0);
    float a_1 = 0.0;
    Path path = Path(0u, 0u, 0u, 0u, 0u);
    uint imin = 0u;
    float f = 0.0;
    uint imax = 0u;
    float f_2 = 0.0;
    int ymin = 0;
    int ymax = 0;
    float f_3 = 0.0;
    float f_4 = 0.0;
    int y = 0;
    float last_z = 0.0;
    uint i = 0u;
    bool top_edge = false;
    uint _e1 = gl_GlobalInvocationID[0];
    if ((_e1 >= config.n_lines)) {
        return;
    }
    LineSoup _e6 = lines[_e1];
    line = _e6;
    vec2 _e10 = vec2(line.p0x, line.p0y);
    vec2 _e13 = vec2(line.p1x, line.p1y);
    bool _e16 = (_e13[1] >= _e10[1]);
    vec2 _e17 = (_e16 ? _e10 : _e13);
    vec2 _e18 = (_e16 ? _e13 : _e10);
    vec2 _e20 = (_e17 * 0.0625);
    vec2 _e22 = (_e18 * 0.0625);
    uint _fc25 = span(_e20[0], _e22[0]);
    uint _e27 = (_fc25 - 1u);
    uint _fc30 = span(_e20[1], _e22[1]);
    imax = (_e27 + _fc30);
    uint _e31 = (_e27 + _fc30);
    float _e35 = abs((_e22[0] - _e20[0]));
    float _e38 = (_e22[1] - _e20[1]);
    if (((_e35 + _e38) == 0.0)) {
        return;
    }
    if (((_e38 == 0.0) && (floor(_e20[1]) == _e20[1]))) {
        return;
    }
    float _e51 = (1.0 / (_e35 + _e38));
    a_1 = (_e35 * _e51);
    bool _e56 = (_e22[0] >= _e20[0]);
    float _e59 = (_e56 ? 1.0 : -1.0);
    float _e62 = floor((_e59 * _e20[0]));
    float _e65 = ((_e59 * _e20[0]) - _e62);
    float _e67 = floor(_e20[1]);
    float _e75 = ((_e20[1] == _e22[1]) ? ceil(_e20[1]) : (_e67 + 1.0));
    float _e83 = min((((_e38 * _e65) + (_e35 * (_e75 - _e20[1]))) * _e51), 0.99999994);
    float _e91 = (floor(((a_1 * (float(_e31) - 1.0)) + _e83)) - float(_e27));
    if ((_e91 != 0.0)) {
        a_1 = (a_1 - (2e-07 * sign(_e91)));
    }
    float _e102 = ((_e59 * _e62) - (_e56 ? 0.0 : 1.0));
    Path _e105 = paths[line.path_ix];
    path = _e105;
    ivec4 _e115 = ivec4(int(path.bbox_x0), int(path.bbox_y0), int(path.bbox_x1), int(path.bbox_y1));
    float _e118 = min(_e20[0], _e22[0]);
    int _e121 = (_e115[2] - _e115[0]);
    if (((_e20[1] >= float(_e115[3])) || (_e22[1] < float(_e115[1])) || (_e118 >= float(_e115[2])) || (_e121 == 0))) {
        return;
    }
    if ((_e20[1] < float(_e115[1]))) {
        f = (roundEven(((float(_e115[1]) - _e67 + _e83 - a_1) / (1.0 - a_1))) - 1.0);
        if (((_e67 + f - floor(((a_1 * f) + _e83))) < float(_e115[1]))) {
            f = (f + 1.0);
        }
        imin = uint(f);
    }
    if ((_e22[1] > float(_e115[3]))) {
        f_2 = (roundEven(((float(_e115[3]) - _e67 + _e83 - a_1) / (1.0 - a_1))) - 1.0);
        if (((_e67 + f_2 - floor(((a_1 * f_2) + _e83))) < float(_e115[3]))) {
            f_2 = (f_2 + 1.0);
        }
        imax = uint(f_2);
    }
    int _e197 = (_e16 ? -1 : 1);
    if ((max(_e20[0], _e22[0]) < float(_e115[0]))) {
        ymin = int(ceil(_e20[1]));
        ymax = int(ceil(_e22[1]));
        imax = imin;
    } else {
        {
            float _e216 = (_e56 ? 0.0 : 1.0);
            if ((_e118 < float(_e115[0]))) {
                f_3 = roundEven((((_e59 * (float(_e115[0]) - _e102)) - _e83 + _e216) / a_1));
                if ((((_e102 + (_e59 * floor(((a_1 * f_3) + _e83)))) < float(_e115[0])) == _e56)) {
                    f_3 = (f_3 + 1.0);
                }
                int _e247 = int((_e67 + f_3 - floor(((a_1 * f_3) + _e83)) + 1.0));
                if (_e56) {
                    if ((uint(f_3) > imin)) {
                        ymin = int((_e67 + ((_e67 == _e20[1]) ? 0.0 : 1.0)));
                        ymax = _e247;
                        imin = uint(f_3);
                    }
                } else {
                    if ((uint(f_3) < imax)) {
                        ymin = _e247;
                        ymax = int(ceil(_e22[1]));
                        imax = uint(f_3);
                    }
                }
            }
            if ((max(_e20[0], _e22[0]) > float(_e115[2]))) {
                f_4 = roundEven((((_e59 * (float(_e115[2]) - _e102)) - _e83 + _e216) / a_1));
                if ((((_e102 + (_e59 * floor(((a_1 * f_4) + _e83)))) < float(_e115[2])) == _e56)) {
                    f_4 = (f_4 + 1.0);
                }
                if (_e56) {
                    imax = min(imax, uint(f_4));
                } else {
                    {
                        imin = max(imin, uint(f_4));
                    }
                }
            }
        }
    }
    imax = max(imin, imax);
    ymin = max(ymin, _e115[1]);
    ymax = min(ymax, _e115[3]);
    y = ymin;
    for (;;) {
        if (!((y < ymax))) {
            break;
        }
        int _e307 = (int(path.tiles) + ((y - _e115[1]) * _e121));
        int _ae311 = atomicAdd(tiles[_e307].backdrop, _e197);
        y = (y + 1);
    }
    uint _e314 = (imax - imin);
    if ((_e314 == 0u)) {
        return;
    }
    uint _ae319 = atomicAdd(bump.seg_counts, _e314);
    last_z = floor(((a_1 * (float(imin) - 1.0)) + _e83));
    i = imin;
    for (;;) {
        if (!((i < imax))) {
            break;
        }
        float _e333 = floor(((a_1 * float(i)) + _e83));
        int _e334 = int(_e333);
        int _e338 = (int(_e67) + int(i) - _e334);
        int _e342 = (int(_e102) + (int(_e59) * _e334));
        int _e350 = (int(path.tiles) + ((_e338 - _e115[1]) * _e121) - _e115[0]);
        top_edge = (last_z == _e333);
        if ((i == 0u)) {
            top_edge = (_e67 == _e20[1]);
        }
        if ((top_edge && ((_e342 + 1) < _e115[2]))) {
            int _e365 = max((_e342 + 1), _e115[0]);
            int _ae370 = atomicAdd(tiles[(_e350 + _e365)].backdrop, _e197);
        }
        uint _ae376 = atomicAdd(tiles[(_e350 + _e342)].segment_count_or_ix, 1u);
        if (((_ae319 + i - imin) < uint(seg_counts.length()))) {
            seg_counts[(_ae319 + i - imin)] = SegmentCount(_e1, ((_ae376 << (16u & 31u)) | i));
        }
        last_z = _e333;
        i = (i + 1u);
    }
}
