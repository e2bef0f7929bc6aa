#version 430 core

struct Viewport {
    vec2 size;
    vec2 pad;
};

struct ClipParams {
    vec4 clip_rect;
    float clip_radius;
    float clip_enabled;
};

struct VsIn {
    vec2 position;
    vec2 local;
    float kind;
    float param1;
    float param2;
    float param3;
    float half_stroke;
    float is_stroked;
    vec4 color;
};

struct VsOut {
    vec4 position;
    vec2 local;
    float kind;
    vec3 params;
    vec2 stroke;
    vec4 color;
};

layout(std140, binding = 16) uniform _ClipParams_ubo {
    vec4 clip_rect;
    float clip_radius;
    float clip_enabled;
} clip;

float abs_s(float x);
float max0(float x_1);
float min0(float x_2);
float max_s(float a, float b);
float min_s(float a_3, float b_4);
float clamp01(float x_5);
float rrect_clip_coverage(vec2 p_6);
float ramp(float d);
float overlap(float x_7, float h);
float rrect_coverage(float x_8, float y, float a_9, float b_10, float r);

float abs_s(float x) {
    return sqrt((x * x));
}

float max0(float x_1) {
    float _fc1 = abs_s(x_1);
    return ((x_1 + _fc1) * 0.5);
}

float min0(float x_2) {
    float _fc1_12 = abs_s(x_2);
    return ((x_2 - _fc1_12) * 0.5);
}

float max_s(float a, float b) {
    float _fc4 = abs_s((a - b));
    return ((a + b + _fc4) * 0.5);
}

float min_s(float a_3, float b_4) {
    float _fc4_13 = abs_s((a_3 - b_4));
    return ((a_3 + b_4 - _fc4_13) * 0.5);
}

float clamp01(float x_5) {
    float _fc1_14 = max0(x_5);
    float _fc4_15 = max0((1.0 - _fc1_14));
    return (1.0 - _fc4_15);
}

float rrect_clip_coverage(vec2 p_6) {
    vec2 _e19 = vec2(((clip.clip_rect[0] + clip.clip_rect[2]) * 0.5), ((clip.clip_rect[1] + clip.clip_rect[3]) * 0.5));
    vec2 _e38 = vec2(((clip.clip_rect[2] - clip.clip_rect[0]) * 0.5), ((clip.clip_rect[3] - clip.clip_rect[1]) * 0.5));
    float _e40 = clip.clip_radius;
    float _fc44 = abs_s((p_6[0] - _e19[0]));
    float _e47 = (_fc44 - _e38[0] + _e40);
    float _fc51 = abs_s((p_6[1] - _e19[1]));
    float _e54 = (_fc51 - _e38[1] + _e40);
    float _fc55 = max0(_e47);
    float _fc56 = max0(_e54);
    float _e60 = sqrt(((_fc55 * _fc55) + (_fc56 * _fc56)));
    float _fc61 = max_s(_e47, _e54);
    float _fc62 = min0(_fc61);
    float _e64 = (_e60 + _fc62 - _e40);
    float _fc67 = clamp01((_e64 + 0.5));
    float _e75 = (1.0 - (_fc67 * _fc67 * (3.0 - (2.0 * _fc67))));
    return ((clip.clip_enabled * _e75) + (1.0 - clip.clip_enabled));
}

float ramp(float d) {
    float _fc5 = clamp01(((d + 0.7) / 1.4));
    return (1.0 - (_fc5 * _fc5 * (3.0 - (2.0 * _fc5))));
}

float overlap(float x_7, float h) {
    float _fc4_16 = min_s((x_7 + 0.5), h);
    float _fc8 = max_s((x_7 - 0.5), -(h));
    float _fc10 = max0((_fc4_16 - _fc8));
    return _fc10;
}

float rrect_coverage(float x_8, float y, float a_9, float b_10, float r) {
    float _fc5_17 = abs_s(x_8);
    float _e7 = (_fc5_17 - a_9 + r);
    float _fc8_18 = abs_s(y);
    float _e10 = (_fc8_18 - b_10 + r);
    float _fc11 = max0(_e7);
    float _fc12 = max0(_e10);
    float _fc17 = max_s(_e7, _e10);
    float _fc18 = min0(_fc17);
    float _e20 = (sqrt(((_fc11 * _fc11) + (_fc12 * _fc12))) + _fc18 - r);
    float _fc23 = clamp01((1.0 - r));
    float _fc24 = max0(a_9);
    float _fc25 = overlap(x_8, _fc24);
    float _fc27 = max0(b_10);
    float _fc28 = overlap(y, _fc27);
    float _fc32 = ramp(_e20);
    return ((_fc23 * _fc25 * _fc28) + ((1.0 - _fc23) * _fc32));
}

layout(location = 0) in vec2 local;
layout(location = 1) in float kind;
layout(location = 2) in vec3 params;
layout(location = 3) in vec2 stroke;
layout(location = 4) in vec4 color;
layout(location = 0) out vec4 fragColor;

void main() {
    float _e2 = local[0];
    float _e4 = local[1];
    float _e6 = params[0];
    float _e8 = params[1];
    float _e10_19 = params[2];
    float _e12 = stroke[0];
    float _e14 = stroke[1];
    float _e15 = (_e2 / _e6);
    float _e16 = (_e4 / _e8);
    float _e20_20 = sqrt(((_e15 * _e15) + (_e16 * _e16)));
    float _e21 = (_e15 / _e6);
    float _e22 = (_e16 / _e8);
    float _e26 = sqrt(((_e21 * _e21) + (_e22 * _e22)));
    float _fc27_21 = min_s(_e6, _e8);
    float _fc31 = max_s(_e6, _e8);
    float _fc32_22 = min_s((_e20_20 / (_e26 + 1e-20)), _fc31);
    float _fc33 = max_s(_fc27_21, _fc32_22);
    float _e36 = ((_e20_20 - 1.0) * _fc33);
    float _fc37 = abs_s(_e36);
    float _fc42 = ramp((_e36 + (_e14 * (_fc37 - _e12 - _e36))));
    float _e43 = (_e14 * _e12);
    float _fc48 = clamp01((1.0 - _e10_19));
    float _fc53 = rrect_coverage(_e2, _e4, (_e6 + _e43), (_e8 + _e43), (_e10_19 + (_e43 * (1.0 - _fc48))));
    float _fc57 = max0((_e10_19 - _e43));
    float _fc58 = rrect_coverage(_e2, _e4, (_e6 - _e43), (_e8 - _e43), _fc57);
    float _fc61_23 = max0((_fc53 - (_e14 * _fc58)));
    float _e75_24 = ((kind + 1.0 - sqrt(((kind - 1.0) * (kind - 1.0)))) * 0.5);
    float _fc83 = rrect_clip_coverage(gl_FragCoord.xy);
    float _e84 = (((_fc42 * (1.0 - _e75_24)) + (_fc61_23 * _e75_24)) * _fc83);
    if ((_e84 < 0.003921569)) {
        discard;
    }
    fragColor = (color * _e84);
    return;
}
