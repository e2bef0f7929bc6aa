const a = ; const b = ;
fn a() { let = 1; } fn b() {}
struct S { a: f32; }
