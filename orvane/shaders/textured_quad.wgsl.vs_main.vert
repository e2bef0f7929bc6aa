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

layout(std140, binding = 0) uniform _Uniforms_ubo {
    vec4 rect;
    vec2 screen;
    float opacity;
    float premultiplied;
} u;

layout(location = 0) out vec2 v_uv;

void main() {
    vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 1.0), vec2(0.0, 0.0), vec2(1.0, 1.0), vec2(1.0, 0.0));
    vec2 corner = vec2(0.0);
    VertexOutput _out = VertexOutput(vec4(0.0), vec2(0.0));
    vec2 _e21 = corners[uint(gl_VertexID)];
    corner = _e21;
    vec2 _e30 = (u.rect.xy + (corner * u.rect.zw));
    _out.position = vec4(((_e30[0] / u.screen[0] * 2.0) - 1.0), (1.0 - (_e30[1] / u.screen[1] * 2.0)), 0.0, 1.0);
    _out.uv = corner;
    gl_Position = _out.position;
    v_uv = _out.uv;
    return;
}
