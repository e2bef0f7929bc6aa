// compute: nested structs, runtime-sized arrays, uniform layout with matrices and arrays, private and workgroup zero values.
struct Light {
  position: vec3<f32>,
  radius: f32,
  colour: vec3<f32>,
}

struct Scene {
  view: mat4x3<f32>,
  normal: mat3x3<f32>,
  lights: array<Light, 4>,
  weights: array<vec4<f32>, 2>,
  count: u32,
}

struct Particle {
  pos: vec2<f32>,
  vel: vec2<f32>,
  life: f32,
}

struct Particles {
  header: vec4<u32>,
  items: array<Particle>,
}

@group(0) @binding(0) var<uniform> scene: Scene;
@group(0) @binding(1) var<storage, read_write> particles: Particles;
@group(0) @binding(2) var<storage, read> indices: array<u32>;

var<private> scratch: array<Particle, 2>;
var<private> counter: i32 = 5;
var<workgroup> wg_sum: vec2<f32>;

@compute @workgroup_size(16, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let n = arrayLength(&particles.items);
  let m = arrayLength(&indices);
  if gid.x >= n || gid.x >= m {
    return;
  }
  let idx = indices[gid.x] % n;
  var p = particles.items[idx];
  let light = scene.lights[gid.x % 4u];
  p.pos += p.vel * light.radius + (scene.view * vec4<f32>(light.position, 1.0)).xy;
  p.life -= scene.weights[1].w + f32(counter);
  scratch[0] = p;
  wg_sum += p.pos;
  var local: Particle;
  local.life = 1.0;
  particles.items[idx].vel = (scene.normal * vec3<f32>(p.vel, 0.0)).xy + local.pos;
  particles.items[idx].pos = scratch[0].pos;
  particles.items[idx].life = p.life * local.life;
  particles.header.x = scene.count;
}
