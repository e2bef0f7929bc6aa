// compute: storage textures of several formats and dimensions, loads, stores, queries.
@group(0) @binding(0) var src: texture_storage_2d<rgba8unorm, read>;
@group(0) @binding(1) var dst: texture_storage_2d<rgba16float, write>;
@group(0) @binding(2) var counts: texture_storage_2d_array<r32uint, read_write>;
@group(0) @binding(3) var line: texture_storage_1d<r32float, write>;
@group(0) @binding(4) var vol: texture_storage_3d<rgba32sint, write>;
@group(0) @binding(5) var ext: texture_storage_2d<rg16float, write>;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let size = textureDimensions(src);
  if any(gid.xy >= size) {
    return;
  }
  let c = textureLoad(src, gid.xy);
  textureStore(dst, vec2<i32>(gid.xy), c.bgra);
  let n = textureLoad(counts, gid.xy, 1);
  textureStore(counts, gid.xy, 1, n + vec4<u32>(1u));
  textureStore(line, gid.x, vec4<f32>(c.r));
  textureStore(vol, vec3<u32>(gid.xy, 0u), vec4<i32>(1, 2, 3, 4));
  textureStore(ext, gid.xy, vec4<f32>(c.rg, 0.0, 1.0));
  let layers = textureNumLayers(counts);
  let linelen = textureDimensions(line);
  let vsize = textureDimensions(vol);
  _ = layers + linelen + vsize.x;
}
