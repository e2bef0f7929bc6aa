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

float median3(float r, float g, float b_4);
float sampleSD(vec2 uv_5);
float screen_range(vec2 uv_6);
float darkening(float r_7);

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

layout(location = 0) in vec2 uv_10;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 fragColor;

void main() {
    float _fc2 = screen_range(uv_10);
    float _fc4 = sampleSD(uv_10);
    float _fc5 = darkening(_fc2);
    float _e12_11 = clamp(((_fc2 * (_fc4 + _fc5)) + 0.5), 0.0, 1.0);
    float _fc13 = darkening(_fc2);
    float _e24 = clamp(((_fc2 * (_fc4 + _fc13)) + u.msdf_params[2] + 0.5), 0.0, 1.0);
    fragColor = ((color * _e12_11) + (vec4((1.0 - color.xyz), 1.0) * (_e24 - _e12_11)));
    return;
}
