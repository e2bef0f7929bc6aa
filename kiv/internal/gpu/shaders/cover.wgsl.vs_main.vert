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

layout(location = 0) in vec2 position;

void main() {
    gl_Position = vec4(((position[0] / cover.size[0] * 2.0) - 1.0), (1.0 - (position[1] / cover.size[1] * 2.0)), 0.0, 1.0);
    return;
}
