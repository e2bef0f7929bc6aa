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

struct VsIn {
    vec2 position;
    vec2 local;
    float kind;
    float param1;
    float param2;
    float param3;
    float half_stroke;
    float is_stroked;
    vec4 color;
};

struct VsOut {
    vec4 position;
    vec2 local;
    float kind;
    vec3 params;
    vec2 stroke;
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
layout(location = 1) in vec2 local;
layout(location = 2) in float kind;
layout(location = 3) in float param1;
layout(location = 4) in float param2;
layout(location = 5) in float param3;
layout(location = 6) in float half_stroke;
layout(location = 7) in float is_stroked;
layout(location = 8) in vec4 color;
layout(location = 0) out vec2 v_local;
layout(location = 1) out float v_kind;
layout(location = 2) out vec3 v_params;
layout(location = 3) out vec2 v_stroke;
layout(location = 4) out vec4 v_color;

void main() {
    VsOut _out = VsOut(vec4(0.0), vec2(0.0), 0.0, vec3(0.0), vec2(0.0), vec4(0.0));
    vec4 _fc4 = to_clip(position);
    _out.position = _fc4;
    _out.local = local;
    _out.kind = kind;
    _out.params = vec3(param1, param2, param3);
    _out.stroke = vec2(half_stroke, is_stroked);
    _out.color = color;
    gl_Position = _out.position;
    v_local = _out.local;
    v_kind = _out.kind;
    v_params = _out.params;
    v_stroke = _out.stroke;
    v_color = _out.color;
    return;
}
