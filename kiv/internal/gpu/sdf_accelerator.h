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
// Work, clip, modes and statistics are kept per target: only Flush(target) draws a
// target's queue, in call order whatever mix of routes it holds, and a flush that fails
// draws nothing and says so, so the caller can draw the work on the CPU. Work the device
// cannot take (non-finite geometry, targets the device's limits exclude, items larger
// than a buffer) is declined when it is offered, never dropped at the flush; an item that
// fits only once the queue is drawn is answered with ErrFlushFirst.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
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
                             public kiv::LoggerAware,
                             public kiv::TargetStateAware,
                             public kiv::WorkScopeAware {
 public:
  SDFAccelerator() { cpuFallbackForced.SetForceSDF(true); }
  SDFAccelerator(const SDFAccelerator&) = delete;
  SDFAccelerator& operator=(const SDFAccelerator&) = delete;
  ~SDFAccelerator() override { Close(); }

  // Registration and device (sdf_accelerator.cpp).
  std::string Name() const override { return "sdf-gpu"; }
  base::Status Init() override { return base::Ok(); }
  bool CanAccelerate(kiv::AcceleratedOp op) override;
  void SetLogger(std::shared_ptr<base::Logger> logger) override;
  // The accelerator-wide setters (this, the clips) apply to targets without a state of
  // their own.
  void SetForceSDF(bool force) override;
  void SetTargetState(const kiv::GPURenderTarget& target,
                      const kiv::GPUTargetState& state) override;
  // Adopts the host's device. A strova Adapter of device type CPU keeps the GPU side as
  // it is; another kind of adapter, or none, is not examined.
  base::Status SetDeviceProvider(std::shared_ptr<hessel::DeviceProvider> provider) override;
  bool CanCompute() override;
  // Everything with a device; without one, only the shapes its CPU shape drawer takes.
  kiv::GPUWorkScope WorkScope() override;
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
  // clear the surface.
  void BeginFrame() override;
  bool CanRenderDirect() override;
  // A single-sample BGRA8Unorm view of width x height selects surface mode; an empty view
  // selects offscreen mode; anything else is refused with a warning.
  void SetSurfaceTarget(std::any view, uint32_t width, uint32_t height) override;
  // Draws the target's queued work into it. A failure, or work of the target that Close
  // or a change of device dropped, is returned as an error and nothing is drawn.
  base::Status Flush(const kiv::GPURenderTarget& target) override;

  // What became of the text runs offered to each GPU text route since the accelerator was
  // made: queued (blank runs included), declined (left to another route), and atlases
  // evicted to make room for new glyphs. A run answered with ErrFlushFirst counts when it
  // is offered again.
  struct TextRouteStats {
    uint64_t MSDFRuns = 0, MSDFDeclined = 0, MSDFEvictions = 0;
    uint64_t GlyphMaskRuns = 0, GlyphMaskDeclined = 0, GlyphMaskEvictions = 0;
    friend bool operator==(const TextRouteStats&, const TextRouteStats&) = default;
  };
  TextRouteStats TextStats() const;

 private:
  friend class SDFAcceleratorTestPeer;

  // One cut in a target's queues: the clip from then on and the queue lengths there. A
  // cut falls at every clip change and wherever the kind of queued item changes, so each
  // group between cuts holds one kind and the groups in order are the calls in order.
  struct scissorSegment {
    std::optional<ScissorRect> rect;
    std::optional<ClipParams> clipRRect;
    size_t sdfCount = 0, convexCount = 0, stencilCount = 0, textCount = 0, glyphCount = 0;
  };
  enum class queueKind { sdf, convex, stencil, text, glyphMask };
  // One text route's tallies (TextStats).
  struct textCounters {
    std::atomic<uint64_t> runs{0}, declined{0}, evictions{0};
    // Counts the outcome of offering a run.
    void count(const base::Status& st);
  };
  // One target's queued work and drawing state.
  struct targetQueue {
    kiv::GPURenderTarget target;
    std::vector<SDFRenderShape> shapes;
    std::vector<ConvexDrawCommand> convex;
    std::vector<StencilPathCommand> stencil;
    std::vector<TextBatch> text;
    std::vector<GlyphMaskBatch> glyphs;
    std::vector<scissorSegment> segments;
    kiv::GPUTargetState state;
    bool ownState = false;  // set by SetTargetState, not by the accelerator-wide setters
    std::optional<ScissorRect> clipRect;
    std::optional<ClipParams> clipRRect;
    std::optional<queueKind> lastKind;
    kiv::SceneStats sceneStats;
    // GPU bytes of the queued convex, stencil fan, MSDF and glyph-mask vertices (shapes
    // are fixed-size).
    uint64_t convexBytes = 0, stencilBytes = 0, textBytes = 0, glyphMaskBytes = 0;
    // Queued work dropped without being drawn, reported by the next Flush.
    std::optional<base::Error> lost;
  };

  // All below run with mu held.
  base::Status initGPU();
  void initTiloraAccelerator();
  // The missing renderers and a session on device and queue; no GPU object is made yet.
  void buildRenderersLocked();
  void destroyRenderersLocked();
  void destroyTextEnginesLocked();
  static bool queuesEmpty(const targetQueue& q);
  // The target's queue, made with the accelerator-wide state when it has none.
  targetQueue& queueFor(const kiv::GPURenderTarget& target);
  // The state a target's calls are drawn under, without making it a queue.
  kiv::GPUTargetState stateFor(const kiv::GPURenderTarget& target) const;
  // Changes the accelerator-wide state and every target that follows it (mu not held).
  void setWide(const std::function<void(kiv::GPUTargetState&)>& change);
  // Applies state to q's clip, recording a cut when it changes.
  void applyState(targetQueue& q, const kiv::GPUTargetState& state);
  static void clearWork(targetQueue& q);
  // Drops every queue's work, the compute tier's included, as lost (the device it was
  // meant for is going); the tier is closed or replaced right after.
  void dropQueuedWork(const base::Error& why);
  // Forgets q when it holds nothing worth keeping.
  void forgetIfIdle(const kiv::GPURenderTarget& target);
  // Accounts for an item of `kind` about to be appended to q: a cut where the kind changes.
  void noteAppend(targetQueue& q, queueKind kind);

  base::Status shapeLocked(const kiv::GPURenderTarget& target, const kiv::DetectedShape& shape,
                           const kiv::Paint& paint, bool stroked);
  base::Status fillPathLocked(const kiv::GPURenderTarget& target, const kiv::Path& path,
                              const kiv::Paint& paint);
  // Queues a finite device-space path that lies near the target as a convex polygon or a
  // stencilled fan.
  base::Status queueFill(targetQueue& q, const kiv::Path& path, const kiv::Paint& paint,
                         const std::array<float, 4>& color);
  template <class Engine, class Batch>
  base::Status textLocked(std::unique_ptr<Engine>& engine,
                          std::vector<Batch> targetQueue::*queue, queueKind kind,
                          textCounters& counters, const kiv::GPURenderTarget& target,
                          const std::any& face, std::string_view s, double x, double y,
                          kiv::RGBA color, const kiv::Matrix& matrix, double deviceScale);
  bool computeRouted(const targetQueue& q);
  kiv::PipelineMode effectivePipelineMode(const targetQueue& q);

  // Declines targets the device cannot draw and targets under a clip it cannot apply;
  // else the target's queue.
  base::Result<targetQueue*> prepareTarget(const kiv::GPURenderTarget& target);
  // Declines an item of `bytes` GPU bytes larger than a buffer may be (or than a flush may
  // stencil), and asks for a flush first when the item would make its kind's share of the
  // queue too large.
  base::Status makeRoom(const targetQueue& q, queueKind kind, uint64_t bytes);
  uint64_t bufferBudget() const;

  void recordScissorSegment(targetQueue& q);
  // Whether nothing was queued since the cut.
  static bool sameCounts(const scissorSegment& s, const targetQueue& q);
  std::vector<ScissorGroup> buildScissorGroups(const targetQueue& q) const;
  // The groups of a queue about to be drawn, its work moved into them; the queue is left
  // empty.
  static std::vector<ScissorGroup> takeScissorGroups(targetQueue& q);
  template <class Queue>
  static std::vector<ScissorGroup> scissorGroupsOf(Queue& q);
  // Draws q's work and empties it; on failure nothing has been drawn.
  base::Status flushLocked(targetQueue& q);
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
  std::unique_ptr<GPUTextEngine> textEngine;
  std::unique_ptr<GlyphMaskEngine> glyphMaskEngine;
  // Keyed by the first byte of the target's pixels.
  std::map<const uint8_t*, targetQueue> targets;
  // What targets without a state of their own are drawn under.
  kiv::GPUTargetState wideState;
  // wideState.ForceSDF, for WorkScope, which takes no lock.
  std::atomic<bool> wideForceSDF = false;
  // The CPU's shape drawer while the GPU side is off, and the same taking every size.
  kiv::SDFAccelerator cpuFallback, cpuFallbackForced;
  // Written under mu; read without it where a call with no device is only declined.
  std::atomic<bool> gpuReady = false;
  bool externalDevice = false;
  std::shared_ptr<TiloraAccelerator> tiloraAccel;
  // Replaces the device's buffer limit in bufferBudget when not 0 (tests).
  uint64_t budgetForTesting = 0;
  textCounters msdfCounters, glyphMaskCounters;
};

}  // namespace kiv::internal::gpu
