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

layout(std140, binding = 0) uniform _TextUniforms_ubo {
    mat4 transform;
    vec4 color;
    vec4 msdf_params;
} u;

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;

void main() {
    vec4 _e28 = ((u.transform[0] * position[0]) + (u.transform[1] * position[1]) + (u.transform[2] * 0.0) + (u.transform[3] * 1.0));
    gl_Position = _e28;
    v_uv = uv;
    v_color = u.color;
    return;
}
