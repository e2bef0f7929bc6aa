// A name declared twice in one scope was accepted; the later declaration silently won.
const a = 1;
fn f(p: i32) -> i32 { let p = 2; return p; }
@compute @workgroup_size(1) fn main() {
  let b = a;
  { let b = 2.0; _ = b; }
  let b = 3;
  _ = f(b);
}
