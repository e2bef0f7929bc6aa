// textureSampleCompare with an f32 variable as its sampler was accepted, and its SPIR-V failed spirv-val.
@group(0) @binding(1) var<storage, read> ro: array<vec2<u32>>;
@group(1) @binding(3) var dtex: texture_depth_2d;
@group(1) @binding(4) var csamp: sampler_comparison;

fn fun0(a1: u32) -> mat2x3f {
  var s2 = 2.0;
  var s3 = 6i;
  var s4 = 0u;
  var s5 = true;
  s2 = bitcast<f32>(s3);
  if bool(max(bitcast<f32>(s2), radians(0.0))) { return (transpose(mat3x2<f32>(vec2<f32>(-1.5), vec2f(-1.5), vec2f(1.0))) * s2); }
  return ((mat2x3<f32>() - mat2x3<f32>(vec3f(3.25), vec3<f32>(1f, 0.0, 0.25f))) * 0.5);
}

fn fun6() {
  var s7 = 1e-3;
  var s8 = -2i;
  var s9 = 9u;
  var s10 = false;
  var v11: vec2<i32> = (vec2i(s8) >> vec2<u32>(5u, 5u));
  for (var it12 = 0u; it12 < 1u; it12 += 1u) {
    for (var it13 = 0u; it13 < 2u; it13 += 1u) {
      s9 = arrayLength(&ro);
      var v14: array<vec3<bool>, 4> = array<vec3<bool>, 4>(vec3<bool>(true, true, true), vec3<bool>(false, true, true), vec3<bool>(true, true, false), vec3<bool>(true, false, false));
      v11.x = s8;
    }
  }
  for (var it15 = 0i; it15 < 4i; it15++) {
    if false { break; }
    {
      var v16: array<vec2i, 5> = array<vec2i, 5>(vec2i(2i, 5i), vec2i(4, 6), vec2<i32>(-1i), vec2i(-2i, 1i), vec2i(3));
    }
    {
      var v17: vec3<i32> = v11.xxx;
      s7 -= s7;
    }
  }
}

struct VsOut {
  @builtin(position) pos: vec4<f32>,
  @location(0) c: vec4<f32>,
  @location(1) @interpolate(flat) k: u32,
}

struct FsOut {
  @location(0) c: vec4<f32>,
  @builtin(frag_depth) d: f32,
}

@fragment
fn fs_main(vin: VsOut, @builtin(front_facing) ff: bool) -> FsOut {
  var s18 = 1f;
  var s19 = 7i;
  var s20 = 0u;
  var s21 = false;
  var v22 = vec3i(6i, 2i, 4i);
  {
    var w23 = 0i;
    while w23 < 1 {
      w23 += 1;
      if !(ff) { break; }
      if true {
        s18 += vin.c.w;
        v22.z = (s19 - s19);
      } else if s21 {
        let l24 = ((transpose(mat3x2<f32>(vec2<f32>(3.25, 1f), vec2f(0.5, 0.25f), vec2f(3.25, 8.0f))) + mat2x3f(vec3<f32>(1e-3, 8.0f, 0.5), vin.c.wwx)) * transpose(mat2x3<f32>()));
        s21 = bool(f32(vin.pos.w));
        let l25 = (vec3u(0u, 7u, 6u)).gg;
      } else {
        s21 = select(s21, false, s21);
      }
    }
  }
  _ = bitcast<u32>(s20);
  return FsOut(-(log2(vin.pos.zwww)), textureSampleCompare(dtex, s18, vin.c.wx, exp2(vin.pos.z)));
}

