struct Params {
  scale: f32,
  offset: vec2<f32>,
}

const SCALE = 2;
const ORIGIN: vec2<f32> = vec2<f32>(1.0, -2.0);

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read_write> data: array<f32>;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;
var<private> counter: u32 = 7u;
var<private> origin: vec2<f32> = ORIGIN;
var<private> weights: array<f32, 3> = array<f32, 3>(0.25, 0.5, 0.25);
var<workgroup> shared_sum: atomic<u32>;

fn f(i: u32) -> f32 {
  var acc = 0.0;
  let s = params.scale * SCALE;
  acc = acc + data[i] * s;
  let w = weights[1];
  return acc + w + origin.x;
}
