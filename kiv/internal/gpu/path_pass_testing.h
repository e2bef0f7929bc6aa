// Test support of the path pipelines: the accelerator's pass (4x BGRA8Unorm colour,
// Depth24PlusStencil8, resolved) drawn offscreen at a given size and read back, so that the
// convex and stencil-then-cover pipelines can be drawn without the render session.
//
// Test-only: compiled into the package's test program, never into the library.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/internal/gpu/records.h"
#include "kiv/path.h"
#include "strova/strova.h"

namespace kiv::internal::gpu::testing {

// Appends a closed axis-aligned rectangle wound clockwise (on screen) or the other way.
void AddRect(kiv::Path& p, double x0, double y0, double x1, double y1, bool clockwise);
// Appends a five-pointed star drawn as one self-intersecting contour, point up.
void AddStar(kiv::Path& p, double cx, double cy, double r);

class PathPass {
 public:
  PathPass(std::shared_ptr<strova::Device> device, uint32_t width, uint32_t height);

  // The clip layout of group 1 and bind groups of it for a clip (disabled: NoClipParams).
  const std::shared_ptr<strova::BindGroupLayout>& ClipLayout() const { return clipLayout_; }
  std::shared_ptr<strova::BindGroup> ClipGroup(const ClipParams& params);
  // A uniform buffer holding `bytes` and a bind group of it at binding 0 of `layout`.
  std::shared_ptr<strova::BindGroup> UniformGroup(
      const std::shared_ptr<strova::BindGroupLayout>& layout, std::span<const uint8_t> bytes);
  // A vertex buffer holding `bytes`.
  std::shared_ptr<strova::Buffer> VertexBuffer(std::span<const uint8_t> bytes);

  // One pass cleared to transparent black, `record` inside it, resolved and read back as
  // premultiplied RGBA.
  Image Render(const std::function<void(strova::RenderPassEncoder&)>& record);

 private:
  std::shared_ptr<strova::Device> device_;
  uint32_t width_, height_;
  std::shared_ptr<strova::Texture> msaa_, depth_, resolve_;
  std::shared_ptr<strova::BindGroupLayout> clipLayout_;
  // Bind groups do not keep their buffers alive.
  std::vector<std::shared_ptr<strova::Buffer>> uniforms_;
};

}  // namespace kiv::internal::gpu::testing
