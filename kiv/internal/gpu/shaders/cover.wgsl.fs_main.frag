#version 430 core

struct CoverUniform {
    vec2 size;
    vec2 pad;
    vec4 color;
};

struct ClipParams {
    vec4 clip_rect;
    float clip_radius;
    float clip_enabled;
};

layout(std140, binding = 0) uniform _CoverUniform_ubo {
    vec2 size;
    vec2 pad;
    vec4 color;
} cover;
layout(std140, binding = 16) uniform _ClipParams_ubo {
    vec4 clip_rect;
    float clip_radius;
    float clip_enabled;
} clip;

float abs_s(float x);
float max0(float x_1);
float min0(float x_2);
float max_s(float a, float b);
float clamp01(float x_3);
float rrect_clip_coverage(vec2 p);

float abs_s(float x) {
    return sqrt((x * x));
}

float max0(float x_1) {
    float _fc1 = abs_s(x_1);
    return ((x_1 + _fc1) * 0.5);
}

float min0(float x_2) {
    float _fc1_5 = abs_s(x_2);
    return ((x_2 - _fc1_5) * 0.5);
}

float max_s(float a, float b) {
    float _fc4 = abs_s((a - b));
    return ((a + b + _fc4) * 0.5);
}

float clamp01(float x_3) {
    float _fc1_6 = max0(x_3);
    float _fc4_7 = max0((1.0 - _fc1_6));
    return (1.0 - _fc4_7);
}

float rrect_clip_coverage(vec2 p) {
    vec2 _e19 = vec2(((clip.clip_rect[0] + clip.clip_rect[2]) * 0.5), ((clip.clip_rect[1] + clip.clip_rect[3]) * 0.5));
    vec2 _e38 = vec2(((clip.clip_rect[2] - clip.clip_rect[0]) * 0.5), ((clip.clip_rect[3] - clip.clip_rect[1]) * 0.5));
    float _e40 = clip.clip_radius;
    float _fc44 = abs_s((p[0] - _e19[0]));
    float _e47 = (_fc44 - _e38[0] + _e40);
    float _fc51 = abs_s((p[1] - _e19[1]));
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

layout(location = 0) out vec4 fragColor;

void main() {
    float _fc4_8 = rrect_clip_coverage(gl_FragCoord.xy);
    fragColor = (cover.color * _fc4_8);
    return;
}
