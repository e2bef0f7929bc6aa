#version 430 core

struct GlyphMaskUniforms {
    mat4 transform;
    vec4 color;
    vec2 atlas_size;
    vec2 pad;
};

struct ClipParams {
    vec4 clip_rect;
    float clip_radius;
    float clip_enabled;
};

struct VsOut {
    vec4 position;
    vec2 uv;
};

layout(std140, binding = 0) uniform _GlyphMaskUniforms_ubo {
    mat4 transform;
    vec4 color;
    vec2 atlas_size;
    vec2 pad;
} u;

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 v_uv;

void main() {
    vec4 _e19 = ((u.transform[0] * position[0]) + (u.transform[1] * position[1]) + u.transform[3]);
    gl_Position = vec4(_e19.xy, 0.0, 1.0);
    v_uv = uv;
    return;
}
