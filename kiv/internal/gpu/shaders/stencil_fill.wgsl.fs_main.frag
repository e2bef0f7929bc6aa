#version 430 core

struct Viewport {
    vec2 size;
    vec2 pad;
};

layout(location = 0) out vec4 fragColor;

void main() {
    fragColor = vec4(0.0, 0.0, 0.0, 0.0);
    return;
}
