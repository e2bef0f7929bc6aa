// compute: loops, switches with shared bodies, fallthrough-free cases, early returns, calls of later functions.
@group(0) @binding(0) var<storage, read_write> out: array<u32>;

fn first_odd(start: u32) -> u32 {
  var i = start;
  loop {
    if (i & 1u) == 1u {
      return i;
    }
    i += 1u;
  }
}

fn classify(x: i32) -> u32 {
  switch x {
    case 0, 1, 2: {
      return later(u32(x));
    }
    case -3: {
      if x < 0 {
        return 7u;
      }
    }
    default: {}
  }
  var k = 0u;
  loop {
    if k >= 4u { break; }
    continuing {
      k += 1u;
    }
  }
  while k < 10u {
    k += 2u;
    if k == 6u { continue; }
    if k > 8u { break; }
  }
  return k;
}

fn later(v: u32) -> u32 {
  return v * 3u;
}

fn bump(p: ptr<function, u32>, q: ptr<private, u32>) {
  *p += *q;
  *q = *p;
}

var<private> acc: u32;

@compute @workgroup_size(32)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  var total: u32;
  var arr: array<u32, 4>;
  for (var j = 0; j < 4; j++) {
    arr[j] = classify(j - 3);
  }
  total = first_odd(gid.x) + arr[gid.x % 4u];
  bump(&total, &acc);
  let m = mat2x2<f32>(1.0, 2.0, 3.0, 4.0);
  let col = m[gid.x % 2u];
  let vals = array<f32, 3>(1.0, 2.0, 3.0);
  let v = vals[gid.y % 3u] + col.x + col[gid.z % 2u];
  if gid.x > 100u {
    return;
  }
  out[gid.x] = total + u32(v);
}
