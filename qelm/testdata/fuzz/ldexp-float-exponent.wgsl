// ldexp with an f32 vector exponent was accepted, and its SPIR-V failed spirv-val.
struct Params {
  m0: vec3u,
  m1: i32,
}
@group(0) @binding(0) var<uniform> u: Params;
@group(0) @binding(1) var<storage, read> ro: array<vec4i>;

fn fun2() -> vec3<f32> {
  var s3 = 8.0f;
  var s4 = 4;
  var s5 = 2u;
  var s6 = false;
  s6 = !((true || s6));
  s4 /= u.m1;
  return bitcast<vec3f>(vec3<i32>(u.m1));
}

fn fun7() -> i32 {
  var s8 = -1.5;
  var s9 = -1i;
  var s10 = 2u;
  var short = true;
  for (var it11 = 0i; it11 < 4i; it11 += 1i) {
    switch select((u.m0[0] + s10), bitcast<u32>(s8), any(vec3<bool>(false, true, false))) {
      default {
        _ = (u.m0.yyyz + u.m0.rggb);
      }
    }
    s9 /= it11;
  }
  for (var it12 = 0i; it12 < 4i; it12 += 1i) {
    s10 /= u.m0.z;
  }
  {
    fun2();
    {
      _ = max(vec4f(1f, 2.0, 1.0, -1.5), vec4f(0.5));
      short = short;
      _ = (3u - s10);
    }
  }
  short = false;
  {
    var w13 = 0i;
    while w13 < 1 {
      w13 += 1;
      var v14 = faceForward(vec2f(0.25f, 2.0), (mat4x2<f32>() * vec4<f32>(3.25, 1f, 0.0, 0.0)), vec2<f32>(0.5));
    }
    var k15 = 0u;
    loop {
      if k15 >= 4u || bool(s10) { break; }
      s8 = (bitcast<f32>(u.m0[2]) * (0.5 / s8));
      s8 = (s8 - s8);
      short = (bool((s8 + 1f)) || !(short));
      continuing {
        s9 += s9;
        k15 += 1u;
      }
    }
  }
  return 4;
}

fn fun16(a17: vec3f, a18: bool) -> i32 {
  var s19 = 1f;
  var s20 = 7i;
  var s21 = 1u;
  var s22 = true;
  s19 = 8.0f;
  s22 = !((u.m1 < select(u.m1, 4, s22)));
  var q23 = u;
  return 6;
}

struct VsOut {
  @builtin(position) pos: vec4<f32>,
  @location(0) c: vec4<f32>,
  @location(1) @interpolate(flat) k: u32,
}

@vertex
fn vs_main(@builtin(vertex_index) vi: u32, @builtin(instance_index) ii: u32, @location(0) pos_in: vec4<f32>, @location(1) attr: vec2<u32>) -> VsOut {
  var s24 = -1.5;
  var s25 = 3i;
  var s26 = 4u;
  var s27 = false;
  s25 = (7i - 2);
  s24 -= select(-(0.25f), s24, !(s27));
  s27 = false;
  fun7();
  s26 = u.m0.b;
  s27 = select(s27, (s27 || s27), !(s27));
  var v28: array<u32, 5> = array<u32, 5>(4u, 1u, 4u, 7u, 9u);
  var o: VsOut;
  o.pos = ldexp(pos_in.yxyx, pos_in.ggrr);
  o.c = ((pos_in.yzyx * 0.5) + vec4<f32>(pos_in.yw, pos_in[1], pos_in.w));
  o.k = vi;
  return o;
}

struct FsOut {
  @location(0) c: vec4<f32>,
  @builtin(frag_depth) d: f32,
}

@fragment
fn fs_main(vin: VsOut, @builtin(front_facing) ff: bool) -> FsOut {
  var s29 = 1f;
  var s30 = 4i;
  var s31 = 6u;
  var s32 = true;
  fun2();
  for (var it33 = 0u; it33 < 3u; it33++) {
    var v34 = u.m1;
    var k35 = 0u;
    loop {
      if k35 >= 1u { break; }
      if s32 {
        s30--;
        var v36: array<f32, 4> = array<f32, 4>(1.0, 2.0, 0.5, 0.0);
      } else if select(!(select(false, s32, ff)), (select(s29, vin.c[3], ff) >= vin.c[1]), (s29 > fract(vin.c[0]))) {
        var v37: vec4u;
        let l38 = (mat2x2f(vec2f(1.0, 1f), vec2f(1.0, -1.5)) + mat2x2f(vec2f(3.25, 2.0), vec2f(-1.5, 0.25f)));
      } else if ((s32 || select(s32, s32, false)) && s32) {
        _ = ((u.m1 << 1u) % u.m1);
      }
      var w39 = 0i;
      while w39 < 3 {
        w39 += 1;
        let l40 = bitcast<vec2<u32>>(vec2<i32>(s30));
        s31 *= (2u + l40[1]);
        let l41 = ~(-2i);
      }
      s29 = bitcast<f32>(vin.k);
      continuing {
        var v42 = vec3<bool>(true);
        k35 += 1u;
      }
    }
    for (var it43 = 0u; it43 < 2u; it43++) {
      _ = ((fun16(vin.pos.wyy, ff) + countTrailingZeros(s30)) / s30);
    }
  }
  fun2();
  _ = (1i + 7i);
  var w44 = 0i;
  while w44 < 3 {
    w44 += 1;
    s32 = any(((vin.pos.yyy - vin.pos.wyz) > vec3f(-1.5, 3.25, 1f)));
    _ = vin.pos.xw;
    s32 = all(vec4<bool>(true));
  }
  var unsigned = u;
  return FsOut(vec4<f32>(2.0), vin.pos[0]);
}

