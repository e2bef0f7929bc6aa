// Structs, constants, variables and aliases were lowered kind by kind, so one naming a later one failed.
@group(G) @binding(0) var<storage, read_write> o: A;
@compute @workgroup_size(W) fn main() { o.b.x[1] = c + v[2]; }
const c = d * 2.0;
const d = 1.5;
const G = 0;
const W = N - 2u;
var<private> v: array<f32, N>;
struct A { @align(N * 4u) b: B }
struct B { x: T }
alias T = array<f32, M>;
const M = N / 2u;
const N = 4u;
