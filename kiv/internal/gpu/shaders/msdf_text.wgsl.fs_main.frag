#version 430 core

struct TextUniforms {
    mat4 transform;
    vec4 color;
    vec4 msdf_params;
};

struct ClipParams {
    vec4 clip_rect;
    float clip_radius;
    float clip_enabled;
};

struct VsOut {
    vec4 position;
    vec2 uv;
    vec4 color;
};

layout(binding = 1) uniform sampler2D atlas_atlas_sampler;
layout(std140, binding = 0) uniform _TextUniforms_ubo {
    mat4 transform;
    vec4 color;
    vec4 msdf_params;
} u;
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
float median3(float r, float g, float b_4);
float sampleSD(vec2 uv_5);
float screen_range(vec2 uv_6);
float darkening(float r_7);

float abs_s(float x) {
    return sqrt((x * x));
}

float max0(float x_1) {
    float _fc1 = abs_s(x_1);
    return ((x_1 + _fc1) * 0.5);
}

float min0(float x_2) {
    float _fc1_10 = abs_s(x_2);
    return ((x_2 - _fc1_10) * 0.5);
}

float max_s(float a, float b) {
    float _fc4 = abs_s((a - b));
    return ((a + b + _fc4) * 0.5);
}

float clamp01(float x_3) {
    float _fc1_11 = max0(x_3);
    float _fc4_12 = max0((1.0 - _fc1_11));
    return (1.0 - _fc4_12);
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

float median3(float r, float g, float b_4) {
    return max(min(r, g), min(max(r, g), b_4));
}

float sampleSD(vec2 uv_5) {
    vec4 _e3 = texture(atlas_atlas_sampler, uv_5);
    float _fc7 = median3(_e3[0], _e3[1], _e3[2]);
    return (_fc7 - 0.5);
}

float screen_range(vec2 uv_6) {
    vec2 _e8 = vec2((u.msdf_params[0] / u.msdf_params[1]));
    vec2 _e12 = (vec2(1.0) / fwidth(uv_6));
    return max((0.5 * dot(_e8, _e12)), 1.5);
}

float darkening(float r_7) {
    return max(0.0, (0.08 * (1.0 - ((r_7 - 2.0) / 6.0))));
}

layout(location = 0) in vec2 uv_13;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 fragColor;

void main() {
    float _fc2 = screen_range(uv_13);
    vec2 _e6 = (fwidth(uv_13) * 0.25);
    float _fc14 = sampleSD((uv_13 + vec2(-(_e6[0]), -(_e6[1]))));
    float _fc21 = sampleSD((uv_13 + vec2(_e6[0], -(_e6[1]))));
    float _fc29 = sampleSD((uv_13 + vec2(-(_e6[0]), _e6[1])));
    float _fc36 = sampleSD((uv_13 + vec2(_e6[0], _e6[1])));
    float _e39 = (0.25 * (_fc14 + _fc21 + _fc29 + _fc36));
    float _fc40 = darkening(_fc2);
    float _fc50 = rrect_clip_coverage(gl_FragCoord.xy);
    float _e51 = (clamp(((_fc2 * (_e39 + _fc40)) + 0.5), 0.0, 1.0) * _fc50);
    fragColor = vec4((color.xyz * _e51), (color[3] * _e51));
    return;
}
