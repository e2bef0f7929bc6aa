// The registered GPU accelerator of the 2D library. It starts with its GPU side off
// (shapes go to the CPU SDF renderer, everything else is declined) until the host lends
// it a device; from then on it queues shapes, convex polygons, stencil-then-cover paths
// and text runs, records where clip changes fall in those queues, and draws everything in
// one multisampled render pass per flush, into the host's surface texture or offscreen
// with a readback composited over the target's pixels.
//
//   auto a = std::make_shared<SDFAccelerator>();
//   if (auto st = a->SetDeviceProvider(provider); !st) ...
//   a->FillPath(target, path, paint);   // queued
//   a->Flush(target);                   // drawn
//
// Queued work belongs to the target it was queued for: a call for another target, or a
// flush, first draws it there. Work the device cannot take (non-finite geometry, targets
// the device's limits exclude, items larger than a buffer) is declined when it is
// offered, never dropped at the flush.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "kiv/accelerator.h"
#include "kiv/internal/gpu/compute_tier.h"
#include "kiv/internal/gpu/convex.h"
#include "kiv/internal/gpu/glyph_mask_engine.h"
#include "kiv/internal/gpu/msdf_text_engine.h"
#include "kiv/internal/gpu/records.h"
#include "kiv/internal/gpu/render_session.h"
#include "kiv/internal/gpu/sdf_render.h"
#include "kiv/internal/gpu/stencil_renderer.h"
#include "kiv/paint.h"
#include "kiv/path.h"
#include "kiv/sdf.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

struct ConvexityResult {
  bool Convex = false;
  int64_t Winding = 0;  // -1 or +1 when convex, else 0
  int64_t NumPoints = 0;
};

// A closed polygon is convex when its turns that are not negligible all have one sign and
// its edges turn once around in total (a pentagram turns twice).
ConvexityResult AnalyzeConvexity(std::span<const kiv::Point> points);
// The MoveTo point and the LineTo points of a path that is exactly one closed convex
// polygon (one MoveTo, lines only, ending with its only Close), or none.
std::optional<std::vector<kiv::Point>> extractConvexPolygon(const kiv::Path& path);


// A surface view that is not a strova TextureView itself but can hand one over; lent as
// std::shared_ptr<halTextureViewAccessor> in the view's std::any.
class halTextureViewAccessor {
 public:
  virtual ~halTextureViewAccessor() = default;
  virtual std::shared_ptr<strova::TextureView> HalTextureView() const = 0;
};

class SDFAccelerator final : public kiv::GPUAccelerator,
                             public kiv::ClipAware,
                             public kiv::RRectClipAware,
                             public kiv::FrameAware,
                             public kiv::DirectRenderCapable,
                             public kiv::SurfaceTargetAware,
                             public kiv::DeviceProviderAware,
                             public kiv::ComputePipelineAware,
                             public kiv::ForceSDFAware,
                             public kiv::GPUTextAccelerator,
                             public kiv::GPUGlyphMaskAccelerator,
                             public kiv::LoggerAware {
 public:
  SDFAccelerator() = default;
  SDFAccelerator(const SDFAccelerator&) = delete;
  SDFAccelerator& operator=(const SDFAccelerator&) = delete;
  ~SDFAccelerator() override { Close(); }

  // Registration and device (sdf_accelerator.cpp).
  std::string Name() const override { return "sdf-gpu"; }
  base::Status Init() override { return base::Ok(); }
  bool CanAccelerate(kiv::AcceleratedOp op) override;
  void SetLogger(std::shared_ptr<base::Logger> logger) override;
  void SetForceSDF(bool force) override { cpuFallback.SetForceSDF(force); }
  // Adopts the host's device. A strova Adapter of device type CPU keeps the GPU side as
  // it is; another kind of adapter, or none, is not examined.
  base::Status SetDeviceProvider(std::shared_ptr<hessel::DeviceProvider> provider) override;
  bool CanCompute() override;
  // Releases everything; the accelerator can adopt a device again afterwards.
  void Close() override;

  // Routing (sdf_accelerator_routing.cpp).
  base::Status FillShape(const kiv::GPURenderTarget& target, const kiv::DetectedShape& shape,
                         const kiv::Paint& paint) override;
  base::Status StrokeShape(const kiv::GPURenderTarget& target, const kiv::DetectedShape& shape,
                           const kiv::Paint& paint) override;
  base::Status FillPath(const kiv::GPURenderTarget& target, const kiv::Path& path,
                        const kiv::Paint& paint) override;
  base::Status StrokePath(const kiv::GPURenderTarget& target, const kiv::Path& path,
                          const kiv::Paint& paint) override;
  base::Status DrawText(const kiv::GPURenderTarget& target, const std::any& face,
                        std::string_view s, double x, double y, kiv::RGBA color,
                        const kiv::Matrix& matrix, double deviceScale) override;
  base::Status DrawGlyphMaskText(const kiv::GPURenderTarget& target, const std::any& face,
                                 std::string_view s, double x, double y, kiv::RGBA color,
                                 const kiv::Matrix& matrix, double deviceScale) override;

  // Clips, frames and flush (sdf_accelerator_flush.cpp).
  void SetClipRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) override;
  void ClearClipRect() override;
  void SetClipRRect(float x, float y, float w, float h, float radius) override;
  void ClearClipRRect() override;
  // Forgets the scissor rectangle (the rounded clip stays) and lets the frame's first pass
  // clear the surface; a full text atlas is emptied here while no text is queued.
  void BeginFrame() override;
  bool CanRenderDirect() override;
  // A single-sample BGRA8Unorm view of width x height selects surface mode; an empty view
  // selects offscreen mode; anything else is refused with a warning.
  void SetSurfaceTarget(std::any view, uint32_t width, uint32_t height) override;
  // Draws all queued work into the target it was queued for.
  base::Status Flush(const kiv::GPURenderTarget& target) override;

 private:
  friend class SDFAcceleratorTestPeer;

  // One clip change: the clip from then on and the queue lengths when it happened.
  struct scissorSegment {
    std::optional<ScissorRect> rect;
    std::optional<ClipParams> clipRRect;
    size_t sdfCount = 0, convexCount = 0, stencilCount = 0, textCount = 0, glyphCount = 0;
  };
  enum class queueKind { sdf, convex, stencil, text, glyphMask };

  // All below run with mu held.
  base::Status initGPU();
  void initTiloraAccelerator();
  // The missing renderers and a session on device and queue; no GPU object is made yet.
  void buildRenderersLocked();
  void destroyRenderersLocked();
  void destroyTextEnginesLocked();
  bool queuesEmpty() const;

  base::Status shapeLocked(const kiv::GPURenderTarget& target, const kiv::DetectedShape& shape,
                           const kiv::Paint& paint, bool stroked);
  base::Status fillPathLocked(const kiv::GPURenderTarget& target, const kiv::Path& path,
                              const kiv::Paint& paint);
  template <class Engine, class Batch>
  base::Status textLocked(std::unique_ptr<Engine>& engine, std::vector<Batch>& queue,
                          queueKind kind, bool& atlasFull, const kiv::GPURenderTarget& target,
                          const std::any& face, std::string_view s, double x, double y,
                          kiv::RGBA color, const kiv::Matrix& matrix, double deviceScale);
  bool computeRouted();
  kiv::PipelineMode effectivePipelineMode();

  // Declines targets the device cannot draw, then applies the pending-target rule.
  base::Status prepareTarget(const kiv::GPURenderTarget& target);
  // Declines an item of `bytes` GPU bytes larger than a buffer may be (or than a flush may
  // stencil), and flushes first when the item would make its kind's share too large.
  base::Status makeRoom(const kiv::GPURenderTarget& target, queueKind kind, uint64_t bytes);
  uint64_t bufferBudget() const;

  void recordScissorSegment();
  std::vector<ScissorGroup> buildScissorGroups() const;
  base::Status flushLocked(const kiv::GPURenderTarget& target);
  base::Status syncTextAtlases(std::span<const TextBatch> batches);
  base::Status syncGlyphMaskAtlases(std::span<const GlyphMaskBatch> batches);

  std::mutex mu;
  std::shared_ptr<strova::Instance> instance;
  std::shared_ptr<strova::Device> device;
  std::shared_ptr<strova::Queue> queue;
  std::unique_ptr<GPURenderSession> session;
  std::shared_ptr<SDFRenderPipeline> sdfRenderPipeline;
  std::shared_ptr<ConvexRenderer> convexRenderer;
  std::shared_ptr<StencilRenderer> stencilRenderer;
  std::vector<SDFRenderShape> pendingShapes;
  std::vector<ConvexDrawCommand> pendingConvexCommands;
  std::vector<StencilPathCommand> pendingStencilPaths;
  std::vector<TextBatch> pendingTextBatches;
  std::unique_ptr<GPUTextEngine> textEngine;
  std::unique_ptr<GlyphMaskEngine> glyphMaskEngine;
  std::vector<GlyphMaskBatch> pendingGlyphMaskBatches;
  std::optional<kiv::GPURenderTarget> pendingTarget;
  kiv::SDFAccelerator cpuFallback;
  bool gpuReady = false;
  bool externalDevice = false;
  std::shared_ptr<TiloraAccelerator> tiloraAccel;
  kiv::PipelineMode pipelineMode = kiv::PipelineMode::Auto;
  kiv::SceneStats sceneStats;
  std::optional<ScissorRect> clipRect;
  std::optional<ClipParams> clipRRect;
  std::vector<scissorSegment> scissorSegments;

  // GPU bytes of the queued convex, stencil fan, MSDF and glyph-mask vertices (shapes are
  // fixed-size).
  uint64_t convexBytes = 0, stencilBytes = 0, textBytes = 0, glyphMaskBytes = 0;
  // Replaces the device's buffer limit in bufferBudget when not 0 (tests).
  uint64_t budgetForTesting = 0;
  // A run was declined because an engine's atlases were full.
  bool msdfAtlasFull = false, glyphMaskAtlasFull = false;
};

}  // namespace kiv::internal::gpu
