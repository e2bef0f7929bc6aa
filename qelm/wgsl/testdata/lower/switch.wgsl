fn pick(x: i32, y: u32) -> f32 {
  var r: f32;
  switch (x) {
    case 1, 2: {
      r = 1;
    }
    case 3, default: {
      r = 2;
    }
  }
  switch y {
    case 0: { r += 0.5; }
    case 4294967295: { r -= 0.5; }
    default: {}
  }
  return r;
}
