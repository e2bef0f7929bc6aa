// A program as an application writes one: it draws a triangle on the OpenGL backend,
// reads a pixel back, releases what it made and returns from main at once. The GL tests
// run it many times; it must always exit with status 0, never abort in the driver's exit
// handlers.
#include <cstdio>
#include <vector>

#include "strova/strova.h"

namespace {

// No vertex buffer is needed: indices 0, 1 and 2 give (x, y) of (0, 0), (2, 0) and (0, 2), hence
// clip positions (-1, 1), (3, 1) and (-1, -3), one triangle that covers the whole target.
constexpr const char* kTriangle = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  let x = f32((i << 1u) & 2u);
  let y = f32(i & 2u);
  return vec4<f32>(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 0.0, 1.0); }
)";

// Returns the status instead of calling exit(), so that main returns it and its locals are
// destroyed on a failure too.
int Fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace strova;
  InstanceDescriptor id{proxel::Backends::GL};
  auto instance = CreateInstance(&id);
  if (!instance) return Fail("instance", instance.error());
  // The surface is made before the adapter because the adapter request names it as the one to be
  // compatible with; nothing is drawn to it, since the pass renders into a texture.
  auto surface = (*instance)->CreateSurface(0, 0);
  if (!surface) return Fail("surface", surface.error());
  RequestAdapterOptions options;
  options.CompatibleSurface = *surface;
  auto adapter = (*instance)->RequestAdapter(&options);
  if (!adapter) return Fail("adapter", adapter.error());
  auto device = (*adapter)->RequestDevice(nullptr);
  if (!device) return Fail("device", device.error());
  Device& d = **device;

  ShaderModuleDescriptor md{"triangle", kTriangle, {}};
  auto module = d.CreateShaderModule(&md);
  if (!module) return Fail("module", module.error());
  RenderPipelineDescriptor pd;
  pd.Vertex = {*module, "vs", {}};
  pd.Fragment = FragmentState{*module, "fs", {{TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
  auto pipeline = d.CreateRenderPipeline(&pd);
  if (!pipeline) return Fail("pipeline", pipeline.error());
  TextureDescriptor td{"target", {4, 4, 1}, 1, 1, TextureDimension2D, TextureFormatRGBA8Unorm,
                       TextureUsageRenderAttachment | TextureUsageCopySrc, {}};
  auto target = d.CreateTexture(&td);
  if (!target) return Fail("texture", target.error());
  auto view = d.CreateTextureView(*target, nullptr);
  if (!view) return Fail("view", view.error());
  // A row of the target is 4 * 4 = 16 bytes, but a texture-to-buffer copy needs a row pitch that
  // is a multiple of 256, so four rows take 256 * 4 bytes.
  BufferDescriptor bd{"readback", 256 * 4, BufferUsageCopyDst | BufferUsageMapRead, false};
  auto readback = d.CreateBuffer(&bd);
  if (!readback) return Fail("buffer", readback.error());

  auto enc = d.CreateCommandEncoder(nullptr);
  if (!enc) return Fail("encoder", enc.error());
  RenderPassDescriptor rp;
  // The clear is blue so that a draw that wrote nothing cannot pass for the red triangle.
  rp.ColorAttachments.push_back({*view, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {0, 0, 1, 1}});
  auto pass = (*enc)->BeginRenderPass(&rp);
  if (!pass) return Fail("pass", pass.error());
  (*pass)->SetPipeline(*pipeline);
  (*pass)->Draw(3, 1, 0, 0);
  if (auto s = (*pass)->End(); !s) return Fail("end", s.error());
  BufferTextureCopy copy{{0, 256, 4}, {*target, 0, {}, {}}, {4, 4, 1}};
  (*enc)->CopyTextureToBuffer(*target, *readback, std::span(&copy, 1));
  auto cb = (*enc)->Finish();
  if (!cb) return Fail("finish", cb.error());
  if (auto s = d.Queue()->Submit({*cb}); !s) return Fail("submit", s.error());
  std::vector<uint8_t> pixel(4);
  if (auto s = d.Queue()->ReadBuffer(*readback, 0, pixel); !s) return Fail("read", s.error());
  // Red at 255 with blue at 0 tells the triangle from the clear; green and alpha are printed but
  // not checked.
  if (pixel[0] != 255 || pixel[2] != 0) {
    std::fprintf(stderr, "pixel (0, 0) is %d,%d,%d,%d, not red\n", pixel[0], pixel[1], pixel[2], pixel[3]);
    return 1;
  }
  // The device goes first, then the surface and the instance it was obtained through, while the
  // locals holding them are still in scope.
  d.Release();
  (*surface)->Release();
  (*instance)->Release();
  return 0;
}
