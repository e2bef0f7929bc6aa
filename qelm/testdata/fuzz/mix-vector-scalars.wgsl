// mix(vec4f, f32, f32) was accepted (only the factor may be a scalar), and its SPIR-V failed spirv-val.
var<private> p0: vec4<i32> = vec4i(5i, 1i, 7, -2i);
struct Params {
  m1: f32,
}
@group(0) @binding(0) var<uniform> u: Params;
@group(0) @binding(2) var<storage, read_write> rw: array<mat3x3<f32>>;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;
@group(1) @binding(3) var dtex: texture_depth_2d;
@group(1) @binding(4) var csamp: sampler_comparison;

fn fun2(a3: vec4<f32>) -> vec4i {
  var s4 = 1e-3;
  var s5 = 2i;
  var s6 = 4u;
  var s7 = false;
  {
    var k8 = 0u;
    loop {
      if k8 >= 1u || any(vec4<bool>(true)) { break; }
      _ = transpose(mat2x2f(vec2f(-1.5, 0.0), vec2<f32>(3.25, 2.0)));
      var v9 = p0;
      let l10 = bitcast<u32>(a3[2]);
      continuing {
        k8 += 1u;
      }
    }
    var w11 = 0i;
    while w11 < 3 {
      w11 += 1;
      s4 = a3[2];
      let l12 = ((mat3x3f(vec3<f32>(1.0, -1.5, -1.5), vec3f(-1.5), vec3<f32>(8.0f)) * mat4x3<f32>(vec3f(0.0, 0.0, 0.25f), vec3<f32>(1f, 0.25f, 8.0f), vec3f(-1.5, 0.0, 1e-3), vec3<f32>(1.0, 1.0, 2.0))) + mat4x3f(vec3f(1e-3, 8.0f, 1f), vec3<f32>(-1.5, 0.25f, 8.0f), vec3f(2.0, 8.0f, 2.0), vec3<f32>(0.0, 1.0, 0.0)));
      _ = vec3<u32>(7u, 4u, 8u);
    }
    if s7 { return vec4i(0i); }
  }
  var k13 = 0u;
  loop {
    if k13 >= 4u { break; }
    var w14 = 0i;
    while w14 < 3 {
      w14 += 1;
      p0.w = 6i;
      let l15 = bool(a3[2]);
      var v16: vec4<i32> = (p0.yyyx << vec4<u32>(5u, 0u, 7u, 6u));
    }
    continuing {
      let main = textureNumLevels(tex);
      k13 += 1u;
    }
  }
  return ((p0 << vec4<u32>(3u, 4u, 8u, 0u)) * vec4<i32>(7i, 2i, 7i, 5i));
}

fn fun17() -> i32 {
  var s18 = 0.0;
  var s19 = 4;
  var s20 = 8u;
  var s21 = true;
  if (s19 != s19) {
    if bool((s19 - bitcast<i32>(s18))) { return -(insertBits(i32(s18), insertBits(s19, s19, 15u, 13u), 9u, 12u)); }
  }
  _ = (bitcast<vec3i>(vec3<u32>(s20))).rrr;
  var w22 = 0i;
  while w22 < 4 {
    w22 += 1;
    s21 = all((vec3<bool>(false, true, false) | vec3<bool>(false, true, true)));
  }
  var v23: vec4<bool> = ((vec4f(3.25) >= vec4<f32>(1f, 0.25f, 1f, 3.25)) & (vec4<f32>(0.0, 0.5, 1f, 3.25) != vec4<f32>(1f, 1e-3, 0.5, 0.5)));
  return i32(s20);
}

fn fun24(a25: ptr<function, vec4f>, a26: vec2<u32>) -> vec2<bool> {
  var s27 = 3.25;
  var s28 = 1i;
  var s29 = 2u;
  var s30 = true;
  if false { return vec2<bool>(vec2<bool>(false, true)); }
  _ = (mat3x3f(vec3f(1.0, -1.5, 1e-3), vec3<f32>(1.0, 1.0, 3.25), vec3f(1e-3, 1.0, 0.0)) - mat3x3<f32>());
  return vec2<bool>(true, false);
}

struct VsOut {
  @builtin(position) pos: vec4<f32>,
  @location(0) c: vec4<f32>,
  @location(1) @interpolate(flat) k: u32,
}

@vertex
fn vs_main(@builtin(vertex_index) vi: u32, @builtin(instance_index) ii: u32, @location(0) pos_in: vec4<f32>, @location(1) attr: vec2<u32>) -> VsOut {
  var image2D = 1e-3;
  var uint = 4;
  var s31 = 3u;
  var s32 = true;
  image2D *= 0.0;
  {
    s32 = true;
  }
  if any(vec4<bool>(true)) {
    uint--;
    _ = s31;
  } else if s32 {
    _ = transpose(mat4x4<f32>(vec4f(8.0f), vec4f(1.0, 8.0f, 2.0, 0.0), vec4f(0.25f, 1.0, 1f, 1f), vec4<f32>(0.0)));
    _ = determinant(mat3x3<f32>(vec3<f32>(2.0, 1.0, 2.0), vec3f(0.0, 1.0, 1e-3), vec3f(0.5, -1.5, -1.5)));
  } else if ((uint << 6u) != i32(p0.r)) {
    var k33 = 0u;
    loop {
      if k33 >= 4u { break; }
      var v34: array<mat4x3<f32>, 3>;
      continuing {
        k33 += 1u;
      }
    }
    _ = fun2(faceForward((pos_in / pos_in), vec4f(2.0), mix(pos_in.abgr, image2D, image2D)));
    var w35 = 0i;
    while w35 < 3 {
      w35 += 1;
      _ = !(vec4<bool>(false, false, false, false));
      var k36 = 0u;
      loop {
        if k36 >= 4u { break; }
        uint--;
        var flat: i32;
        image2D = 0.5;
        continuing {
          k36 += 1u;
        }
      }
      if bool(determinant(mat4x4<f32>())) { continue; }
    }
  }
  var o: VsOut;
  o.pos = min((vec4<f32>(1f, 0.0, 0.5, 0.5)).xyyy, (pos_in.zxx).xxyx);
  o.c = pos_in.wzzz;
  o.k = ii;
  return o;
}

@compute @workgroup_size(32, 2, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  var s37 = 1e-3;
  var s38 = 6i;
  var s39 = 4u;
  var s40 = true;
  rw[s39] = transpose(mat3x3<f32>());
  var v41: mat2x2f = transpose(mat2x2<f32>(vec2f(-1.5), vec2<f32>(2.0)));
  s38 = (p0[3] >> 7u);
  storageBarrier();
}

