fn caller(v: vec3<f32>) -> f32 {
  var p = v;
  bump(&p);
  let l = later(p.x, 2);
  _ = later(1.0, 3);
  return l + p.y;
}

fn bump(p: ptr<function, vec3<f32>>) {
  (*p).x = (*p).x + 1;
}

fn later(a: f32, n: u32) -> f32 {
  return a * f32(n);
}
