#version 430 core

struct Viewport {
    vec2 size;
    vec2 pad;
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

void main() {
    vec4 _fc1 = to_clip(position);
    gl_Position = _fc1;
    return;
}
