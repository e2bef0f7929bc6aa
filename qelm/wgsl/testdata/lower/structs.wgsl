// Layout examples: member offsets, spans and array strides.
struct ScalarThenVec3 { a: f32, b: vec3<f32> }
struct Vec3ThenScalar { a: vec3<f32>, b: f32 }
struct Mat3ThenScalar { m: mat3x3<f32>, b: f32 }
struct ArrayThenScalar { a: array<f32, 4>, b: f32 }
struct A { u: f32, v: f32, w: vec2<f32>, x: f32 }
struct B {
  a: vec2<f32>,
  b: vec3<f32>,
  c: f32,
  d: f32,
  e: A,
  f: vec3<f32>,
  g: array<A, 3>,
  h: i32,
}
struct Attributed {
  @size(16) a: f32,
  @align(16) b: f32,
  c: vec2<u32>,
}
struct Runtime { count: u32, items: array<vec2<f32>> }
struct Mats { m2: mat2x2<f32>, m43: mat4x3<f32>, m24: mat2x4<f32> }

@group(0) @binding(0) var<storage, read> b: B;
@group(0) @binding(1) var<storage, read_write> r: Runtime;
@group(0) @binding(2) var<uniform> m: Mats;
@group(0) @binding(3) var<storage> attributed: Attributed;
@group(0) @binding(5) var<storage> others: array<ScalarThenVec3, 2>;
@group(0) @binding(6) var<storage> others2: array<Vec3ThenScalar, 2>;
@group(0) @binding(7) var<storage> others3: array<Mat3ThenScalar, 2>;
@group(0) @binding(8) var<storage> others4: ArrayThenScalar;
