#version 430 core

struct Uniforms {
    vec4 rect;
    vec2 screen;
    float opacity;
    float premultiplied;
};

struct VertexOutput {
    vec4 position;
    vec2 uv;
};

layout(binding = 17) uniform sampler2D tex_tex_sampler;
layout(std140, binding = 0) uniform _Uniforms_ubo {
    vec4 rect;
    vec2 screen;
    float opacity;
    float premultiplied;
} u;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 fragColor;

void main() {
    vec4 _e4 = texture(tex_tex_sampler, uv);
    if ((u.premultiplied > 0.5)) {
        fragColor = (_e4 * u.opacity);
        return;
    }
    float _e15 = (_e4[3] * u.opacity);
    fragColor = vec4((_e4.xyz * _e15), _e15);
    return;
}
