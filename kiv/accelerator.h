// How the 2D library reaches GPU acceleration and the CPU coverage fillers: the
// interfaces it defines, and the two process-wide registries that hold one accelerator
// and one coverage filler.
//
//   if (auto st = kiv::RegisterAccelerator(std::make_shared<MyAccelerator>()); !st) ...
//   if (std::shared_ptr<kiv::GPUAccelerator> a = kiv::Accelerator()) {
//     if (auto* f = dynamic_cast<kiv::FrameAware*>(a.get())) f->BeginFrame();
//   }
//
// Accelerator() hands out a shared reference, so an accelerator closed or replaced by
// another thread stays alive for as long as a caller still holds it. The registries'
// locks guard only the stored references; no call into an accelerator or filler is made
// while one is held.
//
// One accelerator serves every context of the process. An accelerator that is
// TargetStateAware keeps queued work, clip, modes and statistics per target, so that a
// target's pixels depend only on the calls made for it: contexts on other threads, or
// interleaved on one thread, neither flush, clip nor re-mode each other's work.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/enum.h"
#include "base/error.h"
#include "base/log.h"
#include "hessel/hessel.h"
#include "kiv/matrix.h"
#include "kiv/paint.h"
#include "kiv/path.h"
#include "kiv/pixmap.h"
#include "kiv/shape.h"

namespace kiv {

// The pixels of the context's pixmap, shared with the accelerator, not copied.
struct GPURenderTarget {
  std::span<uint8_t> Data;  // premultiplied RGBA8
  int64_t Width = 0;        // pixels per row
  int64_t Height = 0;       // rows
  int64_t Stride = 0;       // bytes per row; always 4·Width
  // The pixmap behind Data, set only for an accelerator whose work scope keeps the record
  // of clear pixels (GPUWorkScope::KeepsClearRecord): its bytes may then still be owed to
  // a Clear, and every pixel is read or written only after the pixmap's takeClear,
  // markWritten or storeWhole of it. Null: every byte of Data holds its pixel.
  Pixmap* Record = nullptr;
};

// Kinds of work; the library always asks for one bit at a time.
enum class AcceleratedOp : uint32_t {
  Fill = 1,
  Stroke = 2,
  Scene = 4,
  Text = 8,
  Image = 16,
  Gradient = 32,
  CircleSDF = 64,  // a detected circle or ellipse
  RRectSDF = 128,  // a detected rectangle or rounded rectangle
};
BASE_BITSET_OPERATORS(AcceleratedOp)

// Returned by an accelerator for work it declines, and by the library's routing when
// nothing took the work.
inline const base::Error& ErrFallbackToCPU = base::Sentinel(base::NewError("kiv: falling back to CPU rendering"));
// Returned by an accelerator that would take the work once the target's queued work has
// been drawn: the caller flushes the target and offers the work once more.
inline const base::Error& ErrFlushFirst = base::Sentinel(base::NewError("kiv: flush the target's queued work first"));

class GPUAccelerator {
 public:
  virtual ~GPUAccelerator() = default;

  // Asked before each use with one bit; answered per call, cheaply.
  virtual bool CanAccelerate(AcceleratedOp op) = 0;
  // Called once when replaced by a later registration or taken out by CloseAccelerator.
  virtual void Close() = 0;
  // The path is in device space; the paint carries no clip function. Any error makes
  // the library flush and draw on the CPU.
  virtual base::Status FillPath(const GPURenderTarget& target, const Path& path,
                                const Paint& paint) = 0;
  virtual base::Status FillShape(const GPURenderTarget& target, const DetectedShape& shape,
                                 const Paint& paint) = 0;
  // Draws all queued work into the target's bytes before returning.
  virtual base::Status Flush(const GPURenderTarget& target) = 0;
  // Called by RegisterAccelerator before installation; an error aborts it.
  virtual base::Status Init() = 0;
  virtual std::string Name() const = 0;
  // Line width and dash lengths are in user units; paint.TransformScale holds the scale
  // factor of the total matrix.
  virtual base::Status StrokePath(const GPURenderTarget& target, const Path& path,
                                  const Paint& paint) = 0;
  virtual base::Status StrokeShape(const GPURenderTarget& target, const DetectedShape& shape,
                                   const Paint& paint) = 0;
};

// Optional capabilities, found on the registered accelerator with dynamic_cast.

class ComputePipelineAware {
 public:
  virtual ~ComputePipelineAware() = default;
  virtual bool CanCompute() = 0;
};

class DeviceProviderAware {
 public:
  virtual ~DeviceProviderAware() = default;
  virtual base::Status SetDeviceProvider(std::shared_ptr<hessel::DeviceProvider> provider) = 0;
};

class DirectRenderCapable {
 public:
  virtual ~DirectRenderCapable() = default;
  virtual bool CanRenderDirect() = 0;
};

class SurfaceTargetAware {
 public:
  virtual ~SurfaceTargetAware() = default;
  // view is the host's surface texture view; an empty one means the pixmap again.
  virtual void SetSurfaceTarget(std::any view, uint32_t width, uint32_t height) = 0;
};

class FrameAware {
 public:
  virtual ~FrameAware() = default;
  virtual void BeginFrame() = 0;
};

class ClipAware {
 public:
  virtual ~ClipAware() = default;
  virtual void ClearClipRect() = 0;
  // An integer scissor rectangle in device pixels.
  virtual void SetClipRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) = 0;
};

class RRectClipAware {
 public:
  virtual ~RRectClipAware() = default;
  virtual void ClearClipRRect() = 0;
  virtual void SetClipRRect(float x, float y, float w, float h, float radius) = 0;
};

class ForceSDFAware {
 public:
  virtual ~ForceSDFAware() = default;
  // While set, shapes of any size are to be taken.
  virtual void SetForceSDF(bool force) = 0;
};

// What an accelerator takes at the moment, so that a context skips offers that would only
// be declined, and the shape detection and per-target bookkeeping that come with them.
struct GPUWorkScope {
  // Whether paths, strokes or text may be taken and work queued for a flush. When false
  // everything but shapes is declined and nothing is queued, so a flush has nothing to
  // draw (it may still report work dropped earlier, which its caller holds a record of).
  bool Queues = true;
  // Whether, while nothing queues, the shapes taken are drawn through the target's Record
  // (as the CPU signed-distance drawer draws them), so that the context hands over its
  // bytes without first zeroing what a Clear owes.
  bool KeepsClearRecord = false;
  // Detected shapes narrower or lower than this many device pixels are declined, unless
  // ForceSDF is set for their target.
  double MinShapeSide = 0;
};

// An accelerator whose work scope changes (with a device lent or lost); asked before
// every fill and stroke, so it answers without a lock.
class WorkScopeAware {
 public:
  virtual ~WorkScopeAware() = default;
  virtual GPUWorkScope WorkScope() = 0;
};

// The clip and modes under which a target's coming calls are drawn.
struct GPUTargetState {
  std::optional<std::array<uint32_t, 4>> ClipRect = std::nullopt;  // scissor x, y, w, h in pixels
  std::optional<std::array<float, 5>> ClipRRect = std::nullopt;  // x, y, w, h, radius inside it
  // A clip the accelerator cannot apply (a mask): every call for the target is declined.
  bool ClipUnsupported = false;
  bool ForceSDF = false;  // shapes of any size are taken
  PipelineMode Pipeline = PipelineMode::Auto;
  friend bool operator==(const GPUTargetState&, const GPUTargetState&) = default;
};

// Per-target state. Each target's work is queued on its own and drawn only by
// Flush(target); a flush that fails reports it and draws nothing, and work dropped by
// Close or a change of device is reported by the target's next Flush, so that the caller
// can draw all of it on the CPU, in order.
//
//   a.SetTargetState(target, {.ClipRect = std::array<uint32_t, 4>{0, 0, 64, 64}});
//   a.FillPath(target, path, paint);   // clipped to 64 x 64, whatever other targets set
class TargetStateAware {
 public:
  virtual ~TargetStateAware() = default;
  // Applies from the next call for target on; ClipAware and the other accelerator-wide
  // setters no longer reach a target once this has been called for it.
  virtual void SetTargetState(const GPURenderTarget& target, const GPUTargetState& state) = 0;
};

class GPUTextAccelerator {
 public:
  virtual ~GPUTextAccelerator() = default;
  // MSDF text. face holds the text face's shared_ptr; (x, y) is the baseline origin in
  // user units and matrix the total matrix.
  virtual base::Status DrawText(const GPURenderTarget& target, const std::any& face,
                                std::string_view s, double x, double y, RGBA color,
                                const Matrix& matrix, double deviceScale) = 0;
};

class GPUGlyphMaskAccelerator {
 public:
  virtual ~GPUGlyphMaskAccelerator() = default;
  // Glyph-mask text for small axis-aligned runs; arguments as GPUTextAccelerator::DrawText.
  virtual base::Status DrawGlyphMaskText(const GPURenderTarget& target, const std::any& face,
                                         std::string_view s, double x, double y, RGBA color,
                                         const Matrix& matrix, double deviceScale) = 0;
};

// Receives the library logger once, from RegisterAccelerator.
class LoggerAware {
 public:
  virtual ~LoggerAware() = default;
  virtual void SetLogger(std::shared_ptr<base::Logger> logger) = 0;
};

// A CPU filler that reports per-pixel coverage of a path.
class CoverageFiller {
 public:
  using CoverageCallback = std::function<void(int64_t x, int64_t y, uint8_t coverage)>;

  virtual ~CoverageFiller() = default;
  // Calls callback synchronously, once per pixel with coverage (255 = fully covered).
  // path is in device space; width and height are the target's pixel size.
  virtual void FillCoverage(const Path& path, int64_t width, int64_t height, FillRule rule,
                            const CoverageCallback& callback) = 0;
};

// Receives a filler's coverage a run at a time.
class CoverageSpanSink {
 public:
  virtual ~CoverageSpanSink() = default;
  // n pixels of row y from x on, all at one coverage (never 0).
  virtual void Run(int64_t x, int64_t y, int64_t n, uint8_t coverage) = 0;
  // Pixels of row y from x on, one coverage byte each (0 for uncovered ones).
  virtual void Row(int64_t x, int64_t y, std::span<const uint8_t> coverage) = 0;
};

// Optional capability of a CoverageFiller: the same pixels and coverages as FillCoverage,
// handed over as runs and rows, so that the caller blends a row at a time instead of
// taking one call per pixel. Asked for with dynamic_cast.
class SpanCoverageFiller {
 public:
  virtual ~SpanCoverageFiller() = default;
  // Every run and row lies inside the target.
  virtual void FillCoverageSpans(const Path& path, int64_t width, int64_t height, FillRule rule,
                                 CoverageSpanSink& sink) = 0;
};

// A filler that also exposes its two inner fillers for the forced rasterizer modes.
class ForceableFiller : public CoverageFiller {
 public:
  virtual std::shared_ptr<CoverageFiller> ComputeFiller() = 0;
  virtual std::shared_ptr<CoverageFiller> SparseFiller() = 0;
};

// The drawing context's CPU renderer; paths are in device space.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual base::Status Fill(Pixmap& pixmap, const Path& path, const Paint& paint) = 0;
  virtual base::Status Stroke(Pixmap& pixmap, const Path& path, const Paint& paint) = 0;
};

// Accelerator registry.

// Init()s a and installs it. The previous accelerator is closed after a is installed
// and has received the library logger. Fails with "kiv: accelerator must not be nil" or
// with a's Init error, leaving the registry unchanged.
base::Status RegisterAccelerator(std::shared_ptr<GPUAccelerator> a);
// The registered accelerator, or null.
std::shared_ptr<GPUAccelerator> Accelerator();
// Empties the registry and closes what it held.
void CloseAccelerator();
base::Status SetAcceleratorDeviceProvider(std::shared_ptr<hessel::DeviceProvider> provider);
bool AcceleratorCanRenderDirect();
void SetAcceleratorSurfaceTarget(std::any view, uint32_t width, uint32_t height);
void BeginAcceleratorFrame();

namespace detail {
// Changes whenever an accelerator is registered or closed, so that a caller can keep what
// it learnt of the registered one (its capabilities) without reading the registry on
// every call.
uint64_t AcceleratorGeneration();
// The same for the coverage filler.
uint64_t CoverageFillerGeneration();
}  // namespace detail

// Coverage-filler registry. The replaced filler is neither closed nor told.
void RegisterCoverageFiller(std::shared_ptr<CoverageFiller> f);
std::shared_ptr<CoverageFiller> GetCoverageFiller();

// The library logger: silent from start-up until SetLogger installs another;
// SetLogger(nullptr) restores silence.
std::shared_ptr<base::Logger> Logger();
void SetLogger(std::shared_ptr<base::Logger> logger);

}  // namespace kiv
