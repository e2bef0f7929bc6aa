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

struct PathSegment {
    float point0_x;
    float point0_y;
    float point1_x;
    float point1_y;
    float y_edge;
};

struct BumpAlloc {
    uint seg_counts;
    uint segments;
    uint pad0;
    uint pad1;
};

layout(std430, binding = 1) buffer bump_block {
    uint seg_counts;
    uint segments;
    uint pad0;
    uint pad1;
} bump;
layout(std430, binding = 2) buffer seg_counts_block { SegmentCount seg_counts[]; };
layout(std430, binding = 3) buffer lines_block { LineSoup lines[]; };
layout(std430, binding = 4) buffer paths_block { Path paths[]; };
layout(std430, binding = 5) buffer tiles_block { Tile tiles[]; };
layout(std430, binding = 6) buffer segments_block { PathSegment segments[]; };

uint span(float a, float b);
float safe(float d);

uint span(float a, float b) {
    return uint(max((ceil(max(a, b)) - floor(min(a, b))), 1.0));
}

float safe(float d) {
    return ((abs(d) < 1e-06) ? 1.0 : d);
}

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

void main() {
    SegmentCount rec = SegmentCount(0u, 0u);
    LineSoup line = LineSoup(0u, 0.0, 0.0, 0.0, 0.0);
    float a_1 = 0.0;
    Path path = Path(0u, 0u, 0u, 0u, 0u);
    vec2 start = vec2(0.0);
    vec2 end = vec2(0.0);
    vec2 q0 = vec2(0.0);
    vec2 q1 = vec2(0.0);
    float y_edge = 1e+09;
    vec2 tmp = vec2(0.0);
    uint _e1 = gl_GlobalInvocationID[0];
    uint _ae4 = atomicOr(bump.seg_counts, 0u);
    if ((_e1 >= _ae4)) {
        return;
    }
    SegmentCount _e7 = seg_counts[_e1];
    rec = _e7;
    LineSoup _e11 = lines[rec.line_ix];
    line = _e11;
    uint _e15 = (rec.counts & 65535u);
    uint _e18 = (rec.counts >> (16u & 31u));
    vec2 _e21 = vec2(line.p0x, line.p0y);
    vec2 _e24 = vec2(line.p1x, line.p1y);
    bool _e27 = (_e24[1] >= _e21[1]);
    vec2 _e28 = (_e27 ? _e21 : _e24);
    vec2 _e29 = (_e27 ? _e24 : _e21);
    vec2 _e31 = (_e28 * 0.0625);
    vec2 _e33 = (_e29 * 0.0625);
    uint _fc36 = span(_e31[0], _e33[0]);
    uint _e38 = (_fc36 - 1u);
    uint _fc41 = span(_e31[1], _e33[1]);
    uint _e42 = (_e38 + _fc41);
    float _e46 = abs((_e33[0] - _e31[0]));
    float _e49 = (_e33[1] - _e31[1]);
    float _e52 = (1.0 / (_e46 + _e49));
    a_1 = (_e46 * _e52);
    bool _e57 = (_e33[0] >= _e31[0]);
    float _e60 = (_e57 ? 1.0 : -1.0);
    float _e63 = floor((_e60 * _e31[0]));
    float _e66 = ((_e60 * _e31[0]) - _e63);
    float _e68 = floor(_e31[1]);
    float _e76 = ((_e31[1] == _e33[1]) ? ceil(_e31[1]) : (_e68 + 1.0));
    float _e84 = min((((_e49 * _e66) + (_e46 * (_e76 - _e31[1]))) * _e52), 0.99999994);
    float _e92 = (floor(((a_1 * (float(_e42) - 1.0)) + _e84)) - float(_e38));
    if ((_e92 != 0.0)) {
        a_1 = (a_1 - (2e-07 * sign(_e92)));
    }
    float _e103 = ((_e60 * _e63) - (_e57 ? 0.0 : 1.0));
    float _e107 = floor(((a_1 * float(_e15)) + _e84));
    int _e110 = int((_e103 + (_e60 * _e107)));
    int _e114 = int((_e68 + float(_e15) - _e107));
    Path _e117 = paths[line.path_ix];
    path = _e117;
    int _e123 = (int(path.bbox_x1) - int(path.bbox_x0));
    int _e134 = (int(path.tiles) + ((_e114 - int(path.bbox_y0)) * _e123) + (_e110 - int(path.bbox_x0)));
    uint _e138 = ~(tiles[_e134].segment_count_or_ix);
    if ((int(_e138) < 0)) {
        return;
    }
    float _e144 = float((16 * _e110));
    float _e147 = float((16 * _e114));
    float _e149 = (_e144 + 16.0);
    float _e151 = (_e147 + 16.0);
    start = _e28;
    end = _e29;
    float _e156 = (_e29[0] - _e28[0]);
    float _e159 = (_e29[1] - _e28[1]);
    if ((_e15 > 0u)) {
        float _e167 = floor(((a_1 * (float(_e15) - 1.0)) + _e84));
        float _e168 = (_e57 ? _e144 : _e149);
        float _fc173 = safe(_e159);
        vec2 _e179 = vec2(clamp((_e28[0] + (_e156 * (_e147 - _e28[1]) / _fc173)), (_e144 + 0.001), _e149), _e147);
        float _fc184 = safe(_e156);
        vec2 _e190 = vec2(_e168, clamp((_e28[1] + (_e159 * (_e168 - _e28[0]) / _fc184)), (_e147 + 0.001), _e151));
        start = ((_e107 == _e167) ? _e179 : _e190);
    }
    if ((_e15 < (_e42 - 1u))) {
        float _e201 = floor(((a_1 * (float(_e15) + 1.0)) + _e84));
        float _e202 = (_e57 ? _e149 : _e144);
        float _fc207 = safe(_e159);
        vec2 _e213 = vec2(clamp((_e28[0] + (_e156 * (_e151 - _e28[1]) / _fc207)), (_e144 + 0.001), _e149), _e151);
        float _fc218 = safe(_e156);
        vec2 _e224 = vec2(_e202, clamp((_e28[1] + (_e159 * (_e202 - _e28[0]) / _fc218)), (_e147 + 0.001), _e151));
        end = ((_e107 == _e201) ? _e213 : _e224);
    }
    q0 = (start - vec2(_e144, _e147));
    q1 = (end - vec2(_e144, _e147));
    if (((q0[0] == 0.0) && (q1[0] == 0.0))) {
        q0[0] = 1e-06;
        if ((q0[1] == 0.0)) {
            q1 = vec2(1e-06, 16.0);
        } else {
            {
                q1 = vec2(2e-06, q0[1]);
            }
        }
    } else {
        if ((q0[0] == 0.0)) {
            if ((q0[1] == 0.0)) {
                q0[0] = 1e-06;
            } else {
                {
                    y_edge = q0[1];
                }
            }
        } else {
            if ((q1[0] == 0.0)) {
                if ((q1[1] == 0.0)) {
                    q1[0] = 1e-06;
                } else {
                    {
                        y_edge = q1[1];
                    }
                }
            }
        }
    }
    if (((q0[0] == floor(q0[0])) && (q0[0] != 0.0))) {
        q0[0] = (q0[0] - 1e-06);
    }
    if (((q1[0] == floor(q1[0])) && (q1[0] != 0.0))) {
        q1[0] = (q1[0] - 1e-06);
    }
    if (!(_e27)) {
        tmp = q0;
        q0 = q1;
        q1 = tmp;
    }
    if (((_e138 + _e18) < uint(segments.length()))) {
        segments[(_e138 + _e18)] = PathSegment(q0[0], q0[1], q1[0], q1[1], y_edge);
    }
}
