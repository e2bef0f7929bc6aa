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

struct PathSegment {
    float point0_x;
    float point0_y;
    float point1_x;
    float point1_y;
    float y_edge;
};

const uint PTCL_MAX_PER_TILE = 1024u;
const uint CMD_END = 0u;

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
layout(std430, binding = 1) buffer ptcl_block { uint ptcl[]; };
layout(std430, binding = 2) buffer segments_block { PathSegment segments[]; };
layout(std430, binding = 4) buffer _output_block { uint _output[]; };

uint _qelm_div_uint(uint a, uint b) {
    if (b == 0u) b = 1u;
    return a / b;
}

uint _qelm_mod_uint(uint a, uint b) {
    if (b == 0u) b = 1u;
    return a % b;
}

vec4 unpack_color(uint w);
vec4 fill4(float px0, float py, uint first, uint count, int backdrop, bool even_odd);
mat4 over4(mat4 pixels, vec4 fg, vec4 cover);
uint pack(vec4 p);
void fine_tile(uint t, uint k);

vec4 unpack_color(uint w) {
    return (vec4(float((w & 255u)), float(((w >> (8u & 31u)) & 255u)), float(((w >> (16u & 31u)) & 255u)), float((w >> (24u & 31u)))) / 255.0);
}

vec4 fill4(float px0, float py, uint first, uint count, int backdrop, bool even_odd) {
    vec4 area = vec4(float(backdrop));
    uint n = 0u;
    PathSegment seg = PathSegment(0.0, 0.0, 0.0, 0.0, 0.0);
    vec4 _e12 = vec4(px0, (px0 + 1.0), (px0 + 2.0), (px0 + 3.0));
    for (;;) {
        if (!((n < count))) {
            break;
        }
        PathSegment _e22 = segments[(first + n)];
        seg = _e22;
        float _e26 = (seg.point1_x - seg.point0_x);
        float _e29 = (seg.point1_y - seg.point0_y);
        float _e31 = (seg.point0_y - py);
        float _e34 = clamp(_e31, 0.0, 1.0);
        float _e38 = clamp((_e31 + _e29), 0.0, 1.0);
        float _e39 = (_e34 - _e38);
        float _e48 = (sign(_e26) * clamp((py - seg.y_edge + 1.0), 0.0, 1.0));
        if ((_e39 != 0.0)) {
            float _e52 = (1.0 / _e29);
            float _e57 = (seg.point0_x + ((_e34 - _e31) * _e52 * _e26));
            float _e62 = (seg.point0_x + ((_e38 - _e31) * _e52 * _e26));
            vec4 _e70 = (min((vec4(min(_e57, _e62)) - _e12), vec4(1.0)) - 1e-06);
            vec4 _e73 = (vec4(max(_e57, _e62)) - _e12);
            vec4 _e76 = min(_e73, vec4(1.0));
            vec4 _e79 = max(_e76, vec4(0.0));
            vec4 _e82 = max(_e70, vec4(0.0));
            vec4 _e91 = ((_e76 + (0.5 * ((_e82 * _e82) - (_e79 * _e79))) - _e70) / (_e73 - _e70));
            area = (area + (_e48 + (_e91 * _e39)));
        } else {
            if ((_e48 != 0.0)) {
                area = (area + _e48);
            }
        }
        n = (n + 1u);
    }
    if (even_odd) {
        return abs((area - (2.0 * roundEven((area * 0.5)))));
    }
    return min(abs(area), vec4(1.0));
}

mat4 over4(mat4 pixels, vec4 fg, vec4 cover) {
    vec4 _e4 = (fg * cover[0]);
    vec4 _e6 = (fg * cover[1]);
    vec4 _e8 = (fg * cover[2]);
    vec4 _e10 = (fg * cover[3]);
    return mat4(((pixels[0] * (1.0 - _e4[3])) + _e4), ((pixels[1] * (1.0 - _e6[3])) + _e6), ((pixels[2] * (1.0 - _e8[3])) + _e8), ((pixels[3] * (1.0 - _e10[3])) + _e10));
}

uint pack(vec4 p) {
    vec4 _e5 = clamp(p, vec4(0.0), vec4(1.0));
    return (uint(trunc(((_e5[0] * 255.0) + 0.5))) | (uint(trunc(((_e5[1] * 255.0) + 0.5))) << (8u & 31u)) | (uint(trunc(((_e5[2] * 255.0) + 0.5))) << (16u & 31u)) | (uint(trunc(((_e5[3] * 255.0) + 0.5))) << (24u & 31u)));
}

void fine_tile(uint t, uint k) {
    mat4 pixels_2 = mat4(0.0);
    vec4 area_3 = vec4(0.0);
    mat4 stack[4] = mat4[4](mat4(0.0), mat4(0.0), mat4(0.0), mat4(0.0));
    uint depth = 0u;
    uint at = (t * PTCL_MAX_PER_TILE);
    uint code = 0u;
    uint word = 0u;
    mat4 under = mat4(0.0);
    uint i = 0u;
    uint _e4_4 = _qelm_mod_uint(t, config.width_in_tiles);
    uint _e7 = _qelm_div_uint(t, config.width_in_tiles);
    uint _e11 = (_qelm_mod_uint(k, 4u) * 4u);
    uint _e13 = _qelm_div_uint(k, 4u);
    vec4 _fc16 = unpack_color(config.bg_color);
    pixels_2 = mat4(vec4((_fc16.xyz * _fc16[3]), _fc16[3]), vec4((_fc16.xyz * _fc16[3]), _fc16[3]), vec4((_fc16.xyz * _fc16[3]), _fc16[3]), vec4((_fc16.xyz * _fc16[3]), _fc16[3]));
    vec4 _e21 = vec4((_fc16.xyz * _fc16[3]), _fc16[3]);
    uint _e34_5 = (at + PTCL_MAX_PER_TILE);
    for (;;) {
        if ((at >= _e34_5)) {
            break;
        }
        uint _e37 = ptcl[at];
        code = _e37;
        if ((code == CMD_END)) {
            break;
        }
        switch (code) {
            case 1u:
                uint _e44 = ptcl[(at + 1u)];
                word = _e44;
                vec4 _fc63 = fill4(float(_e11), float(_e13), ptcl[(at + 2u)], (word >> (1u & 31u)), int(ptcl[(at + 3u)]), ((word & 1u) != 0u));
                area_3 = _fc63;
                at = (at + 4u);
                break;
            case 3u:
                area_3 = vec4(1.0);
                at = (at + 1u);
                break;
            case 5u:
                vec4 _fc74 = unpack_color(ptcl[(at + 1u)]);
                mat4 _fc75 = over4(pixels_2, _fc74, area_3);
                pixels_2 = _fc75;
                at = (at + 2u);
                break;
            case 10u:
                if ((depth < 4u)) {
                    stack[depth] = pixels_2;
                    depth = (depth + 1u);
                }
                pixels_2 = mat4(vec4(0.0), vec4(0.0), vec4(0.0), vec4(0.0));
                at = (at + 1u);
                break;
            case 11u:
                float _e98 = uintBitsToFloat(ptcl[(at + 2u)]);
                if ((depth > 0u)) {
                    depth = (depth - 1u);
                    mat4 _e103 = stack[depth];
                    under = _e103;
                    vec4 _e109 = (pixels_2[0] * (area_3[0] * _e98));
                    vec4 _e114 = (pixels_2[1] * (area_3[1] * _e98));
                    vec4 _e119 = (pixels_2[2] * (area_3[2] * _e98));
                    vec4 _e124 = (pixels_2[3] * (area_3[3] * _e98));
                    pixels_2 = mat4(((under[0] * (1.0 - _e109[3])) + _e109), ((under[1] * (1.0 - _e114[3])) + _e114), ((under[2] * (1.0 - _e119[3])) + _e119), ((under[3] * (1.0 - _e124[3])) + _e124));
                }
                at = (at + 3u);
                break;
            default:
                at = _e34_5;
                break;
        }
    }
    uint _e158 = ((_e7 * 16u) + _e13);
    if ((_e158 >= config.target_height)) {
        return;
    }
    uint _e164 = ((_e4_4 * 16u) + _e11);
    uint _e167 = (_e158 * config.target_width);
    for (;;) {
        if (!((i < 4u))) {
            break;
        }
        if (((_e164 + i) < config.target_width)) {
            uint _fc182 = pack(pixels_2[i]);
            _output[(_e167 + _e164 + i)] = _fc182;
        }
        i = (i + 1u);
    }
}

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main() {
    uint t_6 = gl_WorkGroupID[0];
    uint _e7_7 = (config.width_in_tiles * config.height_in_tiles);
    for (;;) {
        if (!((t_6 < _e7_7))) {
            break;
        }
        fine_tile(t_6, gl_LocalInvocationIndex);
        t_6 = (t_6 + gl_NumWorkGroups[0]);
    }
}
