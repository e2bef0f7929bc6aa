// Stencil-then-cover fills inside the accelerator's multisampled pass. A path's triangle
// fans (FanTessellator) are drawn into the stencil only, adding and subtracting windings
// (non-zero) or flipping parity (even-odd); a quad over the path's bounds then paints its
// colour wherever the stencil is not zero and resets those samples to zero for the next
// path. Multisampling anti-aliases the edges.
//
//   StencilRenderer r(device, queue);
//   r.SetClipBindLayout(clipLayout);
//   if (auto st = r.createPipelines(); !st) return st;
//   auto sets = r.createBatchBuffers(w, h, cmds);   // one set per command
//   r.RecordPath(pass, (*sets)[i], cmds[i].FillRule, clipGroup);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kiv/internal/gpu/records.h"
#include "kiv/paint.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

// The uniform of both draws: float32 width, height, two zeros.
inline constexpr uint64_t viewportUniformSize = 16;
// Bytes per fan vertex: one float32x2 position in target pixels.
inline constexpr uint64_t vertexStride = 8;
// Bytes per cover vertex: the position, then the path's premultiplied colour as float32x4.
// With the colour in the vertices the covers of many paths are one draw: lavapipe and
// llvmpipe copy tens of kilobytes of state into the frame's scene for every draw.
inline constexpr uint64_t coverVertexStride = 24;
inline constexpr size_t coverFloatsPerPath = 6 * coverVertexStride / 4;

// A path's cover vertices: the quad's six points, each followed by `color`.
std::array<float, coverFloatsPerPath> makeCoverVertices(const std::array<float, 12>& quad,
                                                        const std::array<float, 4>& color);

// Blends n premultiplied BGRA8Unorm pixels of `src` over the premultiplied RGBA pixels of
// `dst`, both 4 bytes a pixel; a source alpha of 0 leaves the pixel, 255 replaces it.
void compositeBGRAOverRGBA(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t n);

// The GPU data of one path for one flush. The paths of a flush share the buffers and the
// bind group of the frame size (one buffer each, not four per path: creating them dominated
// a frame of many paths) and draw their own vertex ranges. The renderer owns them and keeps
// them from flush to flush; a set is valid until its next createBatchBuffers.
struct stencilCoverBuffers {
  std::shared_ptr<strova::Buffer> fanVertBuf, coverVertBuf;
  std::shared_ptr<strova::BindGroup> viewportGroup;  // group 0 of both draws
  uint32_t fanVertexCount = 0;
  uint32_t fanFirstVertex = 0, coverFirstVertex = 0;  // the cover has 6 vertices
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
  void Destroy() {
    destroyBuffers();
    destroyPipelines();
  }
  // Releases the buffers and bind groups kept for the flushes.
  void destroyBuffers();

  // The buffers and bind groups of the paths (fans and cover quads in target pixels) for
  // a w x h frame, a set per path, written into the buffers kept from the last flush
  // (grown to twice the need when too small; the bind groups are made again only then).
  base::Result<std::vector<stencilCoverBuffers>> createBatchBuffers(
      uint32_t w, uint32_t h, std::span<const StencilPathCommand> paths);

  // Stencils the path's fans with the rule's pipeline, then covers it; `clip` (may be
  // null) goes to group 1 of the cover.
  void RecordPath(strova::RenderPassEncoder& pass, const stencilCoverBuffers& set,
                  kiv::FillRule rule, const std::shared_ptr<strova::BindGroup>& clip) const;
  // Records the paths of one batch in order with one clip. Consecutive paths of one fill
  // rule whose cover quads do not touch have their fans stencilled by one draw and their
  // covers painted by one draw (their ranges are adjacent): lavapipe pays per draw and
  // pipeline switch, and the painted result is that of RecordPath on each in turn.
  void RecordPaths(strova::RenderPassEncoder& pass, std::span<const stencilCoverBuffers> sets,
                   std::span<const StencilPathCommand> paths,
                   const std::shared_ptr<strova::BindGroup>& clip) const;


  const std::shared_ptr<strova::RenderPipeline>& NonZeroStencilPipeline() const {
    return nonZeroStencilPipeline;
  }
  bool CoverPipeLayoutHasClip() const { return coverPipeLayoutHasClip; }

 private:
  // A bind group of the uniform layout over `size` bytes of buf from `offset`.
  base::Result<std::shared_ptr<strova::BindGroup>> uniformBindGroup(
      const std::string& label, const std::shared_ptr<strova::Buffer>& buf, uint64_t offset,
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
  // Kept from flush to flush: the fans, the cover vertices and the frame-size uniform,
  // their bind group, and the staging they are built in.
  std::shared_ptr<strova::Buffer> fanBuf, quadBuf, uniformBuf;
  uint64_t fanCap = 0, quadCap = 0, uniformCap = 0;
  std::shared_ptr<strova::BindGroup> viewportGroup;
  std::vector<float> fanStaging, quadStaging;
};

}  // namespace kiv::internal::gpu
