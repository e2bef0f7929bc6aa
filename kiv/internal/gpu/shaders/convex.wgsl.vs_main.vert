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

struct VsOut {
    vec4 position;
    float coverage;
    vec4 color;
};

layout(std140, binding = 0) uniform _Viewport_ubo {
    vec2 size;
    vec2 pad;
} viewport;

vec4 to_clip(vec2 p);

vec4 to_clip(vec2 p) {
    return vec4(((p[0] / viewport.size[0] * 2.0) - 1.0), (1.0 - (p[1] / viewport.size[1] * 2.0)), 0.0, 1.0);
}

layout(location = 0) in vec2 position;
layout(location = 1) in float coverage;
layout(location = 2) in vec4 color;
layout(location = 0) out float v_coverage;
layout(location = 1) out vec4 v_color;

void main() {
    vec4 _fc3 = to_clip(position);
    gl_Position = _fc3;
    v_coverage = coverage;
    v_color = color;
    return;
}
