// The accelerator's per-device render state: the attachments of its one 4x multisampled
// render pass, the persistent per-kind vertex, index and uniform buffers, the clip bind
// groups, and the choice between resolving into a host's surface texture (no wait) and
// resolving offscreen, reading back and compositing over the CPU pixmap.
//
//   GPURenderSession s(device, device->Queue());
//   s.SetSurfaceTarget(nullptr, 0, 0);                       // offscreen
//   if (auto st = s.RenderFrameGrouped(target, groups); !st) ...
//   s.Destroy();
//
// Every method runs under the accelerator's mutex; the session has no lock of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "kiv/accelerator.h"
#include "kiv/internal/gpu/convex.h"
#include "kiv/internal/gpu/records.h"
#include "kiv/internal/gpu/sdf_render.h"
#include "kiv/internal/gpu/stencil_renderer.h"
#include "kiv/internal/gpu/text_pipeline.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

inline constexpr uint32_t sampleCount = 4;
// Texture-to-buffer copies start rows at multiples of this many bytes.
inline constexpr uint64_t readbackRowAlignment = 256;

// 4·width rounded up to the copy row alignment.
uint64_t readbackRowPitch(uint32_t width);

// Rows [first, last) of a frame `height` rows tall.
struct paintedRows {
  uint32_t first = 0, last = 0;
  friend bool operator==(const paintedRows&, const paintedRows&) = default;
};
// The rows outside which the groups cannot paint: the rows their shapes', polygons' and
// covers' geometry reaches, with a row to spare each way, within each group's scissor
// rectangle. A group with text, or with coordinates that are not finite, may paint any
// row its scissor rectangle allows. Empty when nothing can be painted.
paintedRows paintedRowsOf(std::span<const ScissorGroup> groups, uint32_t height);

// A rectangle of a frame's pixels.
struct paintedRect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const paintedRect&, const paintedRect&) = default;
};
// Side of the square tiles paintedRectsOf marks.
inline constexpr uint32_t paintedTileSize = 32;
// Rectangles, no two overlapping, that hold every pixel the groups can paint: the frame's
// tiles that an item's reach (as paintedRowsOf's, with text reaching its quads' bounds
// through its transform) touches within its group's scissor, as runs of tiles along each
// row of tiles, a run joined with the same run of the rows above. Read back and
// composited alone, they spare a frame of scattered small items the copy of everything
// between them.
std::vector<paintedRect> paintedRectsOf(std::span<const ScissorGroup> groups, uint32_t width,
                                        uint32_t height);

// The pass's attachment textures; empty while msaaTex is null.
struct textureSet {
  std::shared_ptr<strova::Texture> msaaTex;
  std::shared_ptr<strova::TextureView> msaaView;
  std::shared_ptr<strova::Texture> stencilTex;
  std::shared_ptr<strova::TextureView> stencilView;
  std::shared_ptr<strova::Texture> resolveTex;  // offscreen only
  std::shared_ptr<strova::TextureView> resolveView;
  uint32_t width = 0, height = 0;
  // A submitted pass has cleared the depth/stencil texture; passes after it load it.
  bool stencilZeroed = false;

  // Offscreen: colour, depth/stencil and resolve; kept when the size is unchanged.
  base::Status ensureTextures(strova::Device& device, uint32_t w, uint32_t h,
                              const std::string& prefix);
  // Surface mode: colour and depth/stencil; the surface view takes the resolve.
  base::Status ensureSurfaceTextures(strova::Device& device, uint32_t w, uint32_t h,
                                     const std::string& prefix);
  void destroyTextures();

 private:
  base::Status ensure(strova::Device& device, uint32_t w, uint32_t h, const std::string& prefix,
                      bool resolve);
};

class GPURenderSession {
 public:
  GPURenderSession(std::shared_ptr<strova::Device> device, std::shared_ptr<strova::Queue> queue)
      : device(std::move(device)), queue(std::move(queue)) {}
  GPURenderSession(const GPURenderSession&) = delete;
  GPURenderSession& operator=(const GPURenderSession&) = delete;
  ~GPURenderSession() { Destroy(); }

  // A view selects surface mode (a single-sample BGRA8Unorm view of the frame's size);
  // null selects offscreen mode.
  void SetSurfaceTarget(std::shared_ptr<strova::TextureView> view, uint32_t width,
                        uint32_t height);
  void BeginFrame() { frameRendered = false; }
  void SetScissorRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    scissorRect = ScissorRect{x, y, w, h};
  }
  base::Status EnsureTextures(uint32_t w, uint32_t h);

  void SetSDFPipeline(std::shared_ptr<SDFRenderPipeline> p) { sdfPipeline = std::move(p); }
  void SetConvexRenderer(std::shared_ptr<ConvexRenderer> r) { convexRenderer = std::move(r); }
  void SetStencilRenderer(std::shared_ptr<StencilRenderer> r) { stencilRenderer = std::move(r); }
  const std::shared_ptr<MSDFTextPipeline>& TextPipelineRef() const { return textPipeline; }
  const std::shared_ptr<GlyphMaskPipeline>& GlyphMaskPipelineRef() const { return glyphMaskPipeline; }

  // The view of MSDF atlas `index` (the text engine owns its texture). Each text batch is
  // drawn from the atlas it names; bind groups made with an older view are made again.
  void SetTextAtlasView(int64_t index, std::shared_ptr<strova::TextureView> view);
  // The atlas page view of glyph-mask batch `slot` of the coming flush, in the order of
  // the frame's combined glyph-mask list; ignored before the glyph-mask pipeline exists.
  void SetGlyphMaskAtlasView(int64_t slot, std::shared_ptr<strova::TextureView> view,
                             bool isLCD);
  base::Status ensureTextPipeline();
  base::Status ensureGlyphMaskPipeline(bool hasLCD);

  // Draws the groups in one render pass: into the surface view without waiting, or
  // offscreen and composited over target.Data before returning. Nothing at all happens
  // for groups without items.
  base::Status RenderFrameGrouped(const kiv::GPURenderTarget& target,
                                  std::span<const ScissorGroup> groups);

  // Releases every GPU object; the session can be used again afterwards.
  void Destroy();

  // Introspection for tests and the accelerator's diagnostics.
  const textureSet& Textures() const { return textures; }
  uint64_t SDFVertBufCap() const { return sdfVertBufCap; }
  const std::shared_ptr<strova::BindGroup>& SDFBindGroup() const { return sdfBindGroup; }
  size_t ClipPoolSize() const { return clipBindPool.size(); }
  int64_t ClipPoolUsed() const { return clipPoolUsed; }
  bool FrameRendered() const { return frameRendered; }
  size_t PendingReadbacks() const { return pendingReadbacks.size(); }
  // Whether the last offscreen frame was drawn in a pass of one sample.
  bool LastFrameSingleSample() const { return lastFrameSingleSample; }
  // Off: every frame is drawn multisampled, as a reference for the single-sample pass.
  void SetSingleSampleForTesting(bool on) { singleSampleFrames = on; }
  // Replaces the offscreen wait (tests inject a time-out with it); null restores it.
  using FenceWait = std::function<base::Result<bool>(const std::shared_ptr<strova::Fence>&,
                                                     uint64_t value, int64_t timeout_ns)>;
  void SetFenceWaitForTesting(FenceWait wait) { fenceWait = std::move(wait); }
  // Caps the text and glyph-mask uniform pools, as if making more uniform buffers failed.
  void SetUniformPoolLimitForTesting(size_t limit) { uniformPoolLimit = limit; }
  size_t TextUniformPoolSize() const { return textUniformBufs.size(); }

  // Exposed for the accelerator's tests of clip state.
  base::Status ensureClipBindLayout();
  base::Result<std::shared_ptr<strova::BindGroup>> getClipBindGroup(
      const std::optional<ClipParams>& params);
  void resetClipPool() { clipPoolUsed = 0; }
  // The frame's text resources with one draw call per batch with quads (index count 0
  // for a batch that cannot be drawn); none when the kind is left out. A pipeline that
  // cannot be made is an error: the frame would lack the kind's every batch.
  base::Result<std::optional<textFrameResources>> prepareTextResources(
      std::span<const TextBatch> batches);
  base::Result<std::optional<glyphMaskFrameResources>> prepareGlyphMaskResources(
      std::span<const GlyphMaskBatch> batches);

 private:
  struct groupOffset {
    int64_t sdfStart = 0, sdfCount = 0, convexStart = 0, convexCount = 0, stencilStart = 0,
            stencilCount = 0, textStart = 0, textCount = 0, glyphStart = 0, glyphCount = 0;
  };
  struct groupResources {
    std::optional<ScissorRect> scissorRect;
    std::shared_ptr<strova::BindGroup> clipBindGroup;
    std::optional<sdfFrameResources> sdfRes;
    std::span<const SDFRenderShape> sdfShapes;
    std::optional<convexFrameResources> convexRes;
    std::span<const stencilCoverBuffers> stencilRes;
    std::span<const StencilPathCommand> stencilPaths;
    std::optional<textFrameResources> textRes;
    std::optional<glyphMaskFrameResources> glyphMaskRes;
  };
  // A readback whose wait timed out: kept until the GPU is seen to be done with it.
  struct pendingReadback {
    std::shared_ptr<strova::Buffer> staging;
    std::shared_ptr<strova::Fence> fence;
    std::shared_ptr<strova::CommandBuffer> commands;
  };

  base::Status ensurePipelines();
  base::Result<sdfFrameResources> buildSDFResources(std::span<const SDFRenderShape> shapes,
                                                    uint32_t w, uint32_t h);
  base::Result<std::optional<convexFrameResources>> buildConvexResources(
      std::span<const ConvexDrawCommand> commands, uint32_t w, uint32_t h);
  base::Result<std::vector<stencilCoverBuffers>> buildStencilResourcesBatch(
      std::span<const StencilPathCommand> paths, uint32_t w, uint32_t h);
  // Grows the slot pools towards n; false when a uniform buffer could not be made (the
  // failure is logged) and the pool stays shorter.
  bool ensureTextBatchPools(size_t n);
  bool ensureGlyphMaskBatchPools(size_t n);
  // The draw calls k..k+n of `calls`, or none for n = 0.
  template <class R>
  static std::optional<R> sliceDrawCalls(const R& all, size_t k, size_t n) {
    if (n == 0 || k + n > all.drawCalls.size()) return std::nullopt;
    R r = all;
    r.drawCalls.assign(all.drawCalls.begin() + static_cast<std::ptrdiff_t>(k),
                       all.drawCalls.begin() + static_cast<std::ptrdiff_t>(k + n));
    return r;
  }
  std::optional<convexFrameResources> sliceConvexResources(
      const convexFrameResources& all, std::span<const ConvexDrawCommand> commands,
      int64_t start, int64_t count) const;

  void recordGroupDraws(strova::RenderPassEncoder& pass, const groupResources& g,
                        bool single) const;
  bool ensureSingleSample(bool shapes, bool text, bool masks);
  static void applyGroupScissor(strova::RenderPassEncoder& pass,
                                const std::optional<ScissorRect>& rect, uint32_t w, uint32_t h);
  // Begins the pass, records every group and ends it; the encoder is discarded on failure.
  // With `single`, the groups are drawn straight into `resolve` in a pass of one sample
  // without depth-stencil.
  base::Status recordPass(strova::CommandEncoder& encoder, const std::string& label,
                          const std::shared_ptr<strova::TextureView>& resolve, bool clear,
                          uint32_t w, uint32_t h, std::span<const groupResources> groups,
                          bool single = false);
  base::Status recordPassWith(strova::CommandEncoder& encoder, const strova::RenderPassDescriptor& d,
                              uint32_t w, uint32_t h, std::span<const groupResources> groups,
                              bool single);
  base::Status encodeSubmitSurfaceGrouped(uint32_t w, uint32_t h,
                                          std::span<const groupResources> groups);
  base::Status encodeSubmitReadbackGrouped(uint32_t w, uint32_t h,
                                           std::span<const groupResources> groups,
                                           const kiv::GPURenderTarget& target,
                                           std::span<const ScissorGroup> painted, bool single);
  // Copies, reads back and composites the resolved rows `rows` only.
  base::Status copySubmitAndReadback(const std::shared_ptr<strova::CommandEncoder>& encoder,
                                     uint32_t w, uint32_t h, const kiv::GPURenderTarget& target,
                                     std::span<const ScissorGroup> painted);
  // Releases the kept readbacks whose fences have been reached; with `wait`, waits for
  // each for up to 5 seconds first.
  void collectPendingReadbacks(bool wait);

  void drainQueue();
  void destroyPersistentBuffers();
  // Replaces `buf` with one of twice `size` bytes when it is absent or smaller than
  // `size`, then writes `bytes` at offset 0. Returns whether it was replaced.
  // Makes `buf` hold the indices of at least `quads` quads (`written` counts those it
  // holds); returns whether the buffer was replaced.
  base::Result<bool> ensureQuadIndices(std::shared_ptr<strova::Buffer>& buf, uint64_t& cap,
                                       uint64_t& written, uint64_t quads,
                                       const std::string& label, std::string_view what);
  base::Result<bool> growAndWrite(std::shared_ptr<strova::Buffer>& buf, uint64_t& cap,
                                  const std::string& label, proxel::BufferUsage usage,
                                  std::span<const uint8_t> bytes, std::string_view what);
  // A 16-byte viewport uniform buffer and its bind group of `layout`, made when absent;
  // the uniform is written at every call.
  base::Status ensureViewportUniform(std::shared_ptr<strova::Buffer>& buf,
                                     std::shared_ptr<strova::BindGroup>& group,
                                     const std::shared_ptr<strova::BindGroupLayout>& layout,
                                     const std::string& prefix, std::string_view what,
                                     uint32_t w, uint32_t h);
  // A clip uniform holding `params`; errors name the buffer as `created` / `written`.
  base::Result<std::shared_ptr<strova::Buffer>> createClipUniform(const std::string& label,
                                                                   const ClipParams& params,
                                                                   std::string_view created,
                                                                   std::string_view written);
  base::Result<std::shared_ptr<strova::BindGroup>> createClipBindGroup(
      const std::string& label, const std::shared_ptr<strova::Buffer>& buf);

  std::shared_ptr<strova::Device> device;
  std::shared_ptr<strova::Queue> queue;
  textureSet textures;
  std::shared_ptr<SDFRenderPipeline> sdfPipeline;
  std::shared_ptr<ConvexRenderer> convexRenderer;
  std::shared_ptr<StencilRenderer> stencilRenderer;
  std::shared_ptr<strova::TextureView> surfaceView;  // null: offscreen
  uint32_t surfaceWidth = 0, surfaceHeight = 0;

  std::shared_ptr<strova::Buffer> sdfVertBuf;
  uint64_t sdfVertBufCap = 0;
  std::shared_ptr<strova::Buffer> sdfUniformBuf;
  std::shared_ptr<strova::BindGroup> sdfBindGroup;
  std::shared_ptr<strova::Buffer> convexVertBuf;
  uint64_t convexVertBufCap = 0;
  std::shared_ptr<strova::Buffer> convexUniformBuf;
  std::shared_ptr<strova::BindGroup> convexBindGroup;
  std::vector<stencilCoverBuffers> stencilBufPool;
  std::vector<uint8_t> sdfVertexStaging, convexVertexStaging;

  std::shared_ptr<strova::CommandBuffer> prevCmdBuf;
  bool frameRendered = false;
  bool singleSampleFrames = true;
  bool lastFrameSingleSample = false;
  std::optional<ScissorRect> scissorRect;  // not read by the grouped path

  std::shared_ptr<strova::BindGroupLayout> clipBindLayout;
  std::shared_ptr<strova::Buffer> noClipUniformBuf;
  std::shared_ptr<strova::BindGroup> noClipBindGroup;
  std::vector<std::shared_ptr<strova::Buffer>> clipUniformPool;
  std::vector<std::shared_ptr<strova::BindGroup>> clipBindPool;
  int64_t clipPoolUsed = 0;

  std::shared_ptr<MSDFTextPipeline> textPipeline;
  std::shared_ptr<strova::Buffer> textVertBuf, textIdxBuf;
  uint64_t textVertBufCap = 0, textIdxBufCap = 0;
  std::vector<std::shared_ptr<strova::Buffer>> textUniformBufs;
  std::vector<std::shared_ptr<strova::BindGroup>> textBindGroups;
  std::vector<std::shared_ptr<strova::TextureView>> textBindViews;  // the view each was made with
  std::vector<std::shared_ptr<strova::TextureView>> textAtlasViews;  // by atlas index
  std::shared_ptr<GlyphMaskPipeline> glyphMaskPipeline;
  std::shared_ptr<strova::Buffer> glyphMaskVertBuf, glyphMaskIdxBuf;
  uint64_t glyphMaskVertBufCap = 0, glyphMaskIdxBufCap = 0;
  std::vector<std::shared_ptr<strova::Buffer>> glyphMaskUniformBufs;
  std::vector<std::shared_ptr<strova::BindGroup>> glyphMaskBindGroups;
  // The page view and kind each glyph-mask bind group was made with.
  std::vector<std::shared_ptr<strova::TextureView>> glyphMaskBindViews;
  std::vector<uint8_t> glyphMaskBindLCD;
  // The quads whose indices each text index buffer holds.
  uint64_t textIdxQuads = 0, glyphMaskIdxQuads = 0;
  // The frame's vertex bytes, kept from frame to frame.
  std::vector<uint8_t> textVertexStaging, glyphMaskVertexStaging;
  size_t uniformPoolLimit = SIZE_MAX;

  std::vector<pendingReadback> pendingReadbacks;
  // The offscreen frame's staging buffer and its bytes on the CPU, kept from frame to frame:
  // making, faulting in and zeroing megabytes each frame cost more than drawing small ones.
  std::shared_ptr<strova::Buffer> readbackStaging;
  std::vector<uint8_t> readbackBytes;
  FenceWait fenceWait;
};

}  // namespace kiv::internal::gpu
