// Stencil-then-cover fills inside the accelerator's multisampled pass. A path's triangle
// fans (FanTessellator) are drawn into the stencil only, adding and subtracting windings
// (non-zero) or flipping parity (even-odd); a quad over the path's bounds then paints its
// colour wherever the stencil is not zero and resets those samples to zero for the next
// path. Multisampling anti-aliases the edges.
//
//   StencilRenderer r(device, queue);
//   r.SetClipBindLayout(clipLayout);
//   if (auto st = r.createPipelines(); !st) return st;
//   auto set = r.createRenderBuffers(w, h, cmd.Vertices, cmd.Color, cmd.CoverQuad);
//   r.RecordPath(pass, *set, cmd.FillRule, clipGroup);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "kiv/paint.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

inline constexpr uint64_t stencilFillUniformSize = 16;
inline constexpr uint64_t coverUniformSize = 32;
// Bytes per vertex of both draws: one float32x2 position in target pixels.
inline constexpr uint64_t vertexStride = 8;

// The cover uniform: float32 width, height, two zeros, then the premultiplied colour. Its
// first 16 bytes are the stencil fill uniform.
std::array<uint8_t, coverUniformSize> makeCoverUniform(uint32_t w, uint32_t h,
                                                       const std::array<float, 4>& color);

// Blends n premultiplied BGRA8Unorm pixels of `src` over the premultiplied RGBA pixels of
// `dst`, both 4 bytes a pixel; a source alpha of 0 leaves the pixel, 255 replaces it.
void compositeBGRAOverRGBA(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t n);

// The GPU data of one path for one flush.
struct stencilCoverBuffers {
  std::shared_ptr<strova::Buffer> fanVertBuf, coverVertBuf, stencilUniBuf, coverUniBuf;
  std::shared_ptr<strova::BindGroup> stencilBindGroup, coverBindGroup;
  uint32_t fanVertexCount = 0;

  // Releases what is present, bind groups before the buffers they bind.
  void destroy();
};

class StencilRenderer {
 public:
  StencilRenderer(std::shared_ptr<strova::Device> device, std::shared_ptr<strova::Queue> queue)
      : device(std::move(device)), queue(std::move(queue)) {}
  StencilRenderer(const StencilRenderer&) = delete;
  StencilRenderer& operator=(const StencilRenderer&) = delete;
  ~StencilRenderer() { Destroy(); }

  // The session's clip layout: group 1 of the cover pipeline, set before createPipelines.
  void SetClipBindLayout(std::shared_ptr<strova::BindGroupLayout> layout) {
    clipBindLayout = std::move(layout);
  }
  // Objects made before a failure stay; destroyPipelines before the next attempt.
  base::Status createPipelines();
  void destroyPipelines();
  void Destroy() { destroyPipelines(); }

  // Buffers and bind groups of one path with `fan` (x, y pairs) and `quad` (the cover
  // quad) in target pixels for a w x h frame; a failure leaves nothing behind.
  base::Result<stencilCoverBuffers> createRenderBuffers(uint32_t w, uint32_t h,
                                                        std::span<const float> fan,
                                                        const std::array<float, 4>& color,
                                                        const std::array<float, 12>& quad);

  // Stencils the path's fans with the rule's pipeline, then covers it; `clip` (may be
  // null) goes to group 1 of the cover.
  void RecordPath(strova::RenderPassEncoder& pass, const stencilCoverBuffers& set,
                  kiv::FillRule rule, const std::shared_ptr<strova::BindGroup>& clip) const;

  const std::shared_ptr<strova::RenderPipeline>& NonZeroStencilPipeline() const {
    return nonZeroStencilPipeline;
  }
  bool CoverPipeLayoutHasClip() const { return coverPipeLayoutHasClip; }

 private:
  base::Result<std::shared_ptr<strova::Buffer>> createAndUploadVertexBuffer(
      const std::string& label, std::span<const uint8_t> bytes);
  // A buffer holding `bytes`; `what` names it in the errors ("create %s: %w").
  base::Result<std::shared_ptr<strova::Buffer>> createFilledBuffer(std::string label,
                                                                   const std::string& what,
                                                                   proxel::BufferUsage usage,
                                                                   uint64_t size,
                                                                   std::span<const uint8_t> bytes);
  base::Result<std::pair<std::shared_ptr<strova::Buffer>, std::shared_ptr<strova::BindGroup>>>
  createUniformAndBindGroup(const std::string& label, std::span<const uint8_t> bytes,
                            uint64_t size);

  std::shared_ptr<strova::Device> device;
  std::shared_ptr<strova::Queue> queue;
  std::shared_ptr<strova::ShaderModule> stencilFillShader, coverShader;
  std::shared_ptr<strova::BindGroupLayout> uniformLayout;
  std::shared_ptr<strova::PipelineLayout> stencilPipeLayout, coverPipeLayout;
  std::shared_ptr<strova::BindGroupLayout> clipBindLayout;
  bool coverPipeLayoutHasClip = false;
  std::shared_ptr<strova::RenderPipeline> nonZeroStencilPipeline, evenOddStencilPipeline,
      nonZeroCoverPipeline;
};

}  // namespace kiv::internal::gpu
