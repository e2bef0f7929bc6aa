// The compute tier: fills queued as line lists for one CPU target, drawn at a flush by the
// nine-stage compute pipeline and composited over the target's pixels.
//
//   TiloraAccelerator tier;
//   tier.SetDeviceProvider(provider);          // or built by the SDF accelerator
//   tier.FillPath(target, path, paint);        // queued
//   tier.Flush(target);                        // dispatched, read back, composited
//
// A flush splits the queue into scenes whose command lists fit every tile's budget, and a
// large target into windows whose buffers fit the device's limits, and composites them in
// order. Lines are clipped to the target when queued; a path that no scene can hold is
// declined then.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/accelerator.h"
#include "kiv/internal/gpu/compute_dispatcher.h"
#include "kiv/internal/gpu/tilecompute/records.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

// A premultiplied RGBA8 image, rows of 4 × Width bytes.
struct ComputeImage {
  int64_t Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;
};

struct PathMetadata {
  std::vector<uint32_t> PathsU32;       // 5 words per path: tile box and first tile index
  std::vector<uint32_t> PathStylesU32;  // 1 word per path
  uint32_t TotalPathTiles = 0;
};

// A path's tile box (x0, y0, x1, y1; x1 and y1 exclusive) on a grid of 16-pixel tiles.
std::array<uint32_t, 4> computePathBBox(std::span<const tilecompute::LineSoup> lines, float widthPx,
                                        float heightPx, uint32_t widthInTiles,
                                        uint32_t heightInTiles);
// allLines' PathIx select the path; lines of no path are ignored.
PathMetadata buildPathMetadata(std::span<const tilecompute::PathDef> paths,
                               std::span<const tilecompute::LineSoup> allLines, float widthPx,
                               float heightPx, uint32_t widthInTiles, uint32_t heightInTiles);
// The path records followed by each tile row's draw list, as coarse reads them: for row r
// of heightInTiles, words [w[5n + r], w[5n + r + 1]) of the result hold the indices of the
// paths (one draw each, in order) whose tile boxes reach the row.
std::vector<uint32_t> withRowDraws(std::span<const uint32_t> pathsU32, uint32_t heightInTiles);
// Two targets are the same pixels: equal sizes and the same non-empty bytes.
bool sameTarget(const GPURenderTarget& a, const GPURenderTarget& b);
ComputeImage unpackPixels(std::span<const uint8_t> data, int64_t width, int64_t height);
// The same, taking the bytes over without a copy when they hold exactly the image.
ComputeImage unpackPixels(std::vector<uint8_t>&& data, int64_t width, int64_t height);
// Premultiplied source-over with rounding into the target's bytes.
void compositeOver(const GPURenderTarget& target, const ComputeImage& src);
// The same for the pixels in [x0, x1) × [y0, y1) of `src`, rows of srcWidth pixels, onto
// the same pixels of the target.
void compositeRect(const GPURenderTarget& target, std::span<const uint8_t> src, int64_t srcWidth, int64_t x0,
                   int64_t y0, int64_t x1, int64_t y1);
// The same for the tiles of a width x height scene whose word in tileWords (one per tile,
// row by row, as coarse leaves its command-list lengths) is not zero: a tile without
// commands holds only the transparent background.
void compositeTiles(const GPURenderTarget& target, std::span<const uint8_t> src, int64_t width, int64_t height,
                    std::span<const uint8_t> tileWords);
// Splits the queue into runs of paths, in order, such that no tile of the grid takes more
// than `maxDrawsPerTile` of a run's paths (by their tile boxes) and no run has more than
// `maxPaths` paths (the backdrop stage runs a work group per path).
std::vector<std::span<const tilecompute::PathDef>> splitByTileBudget(
    std::span<const tilecompute::PathDef> paths, int64_t width, int64_t height,
    uint32_t maxDrawsPerTile, uint32_t maxPaths);
// The parts of a width x height target, whole tiles each, that one scene draws at most:
// x, y, width, height in pixels, row by row. A part's command words, coverage and offsets
// each fit one binding of `maxBindingBytes`; none when not even one tile fits.
std::vector<std::array<int64_t, 4>> targetWindows(int64_t width, int64_t height,
                                                  uint64_t maxBindingBytes);
// One scene uploaded and dispatched on `d`, its buffers held for reading back; the caller
// hands them to d.DestroyBuffers. Lines take their path's index.
struct DispatchedScene {
  TiloraComputeConfig Config;
  PathMetadata Meta;
  TiloraComputeBuffers Buffers;
};
// Where dispatchScene's read-back puts each buffer it reads.
enum readbackSlot : size_t { readbackBump, readbackTileCommands, readbackPixels };
// With `readback`, the bump counters (16 bytes), coarse's command-list lengths (a word a
// tile) and the pixels are read into its three vectors in the same submission.
base::Result<DispatchedScene> dispatchScene(TiloraComputeDispatcher& d, int64_t width, int64_t height,
                                            std::array<uint8_t, 4> bgColor,
                                            std::span<const tilecompute::PathDef> paths,
                                            std::vector<std::vector<uint8_t>>* readback = nullptr);
// Draws a tile's command list holds: a fill and its colour take six words.
inline constexpr uint32_t kMaxDrawsPerTile = (tiloraPTCLMaxPerTile - 2) / 6;

class TiloraAccelerator final : public GPUAccelerator,
                                public ComputePipelineAware,
                                public DeviceProviderAware {
 public:
  TiloraAccelerator() = default;
  ~TiloraAccelerator() override { Close(); }

  std::string Name() const override { return "tilora-compute"; }
  base::Status Init() override { return base::Ok(); }
  void SetLogger(std::shared_ptr<base::Logger> l);
  bool CanAccelerate(AcceleratedOp op) override;
  bool CanCompute() override;
  base::Status SetDeviceProvider(std::shared_ptr<hessel::DeviceProvider> provider) override;
  // Takes the device of another owner (the SDF accelerator's), never released here.
  void adoptDevice(std::shared_ptr<strova::Device> device);

  base::Status FillPath(const GPURenderTarget& target, const Path& path, const Paint& paint) override;
  base::Status StrokePath(const GPURenderTarget& target, const Path& path, const Paint& paint) override;
  base::Status FillShape(const GPURenderTarget& target, const DetectedShape& shape,
                         const Paint& paint) override;
  base::Status StrokeShape(const GPURenderTarget& target, const DetectedShape& shape,
                           const Paint& paint) override;
  // Flushes the queued paths into the target they were queued for.
  base::Status Flush(const GPURenderTarget& target) override;
  int64_t PendingCount();
  // Whether the queued paths are target's.
  bool PendingFor(const GPURenderTarget& target);
  void Close() override;

  // One scene drawn over a transparent background, as read back. Takes the tier's lock.
  base::Result<ComputeImage> dispatchComputeScene(int64_t width, int64_t height,
                                                  std::array<uint8_t, 4> bgColor,
                                                  std::span<const tilecompute::PathDef> paths);
  TiloraComputeDispatcher* dispatcher() { return dispatcher_.get(); }

 private:
  base::Status queueLocked(const GPURenderTarget& target, tilecompute::PathDef def, bool emptyOK);
  base::Status flushLocked(const GPURenderTarget& target);
  base::Status initGPU();
  // Builds and initialises a dispatcher on device_ and queue_, kept only when Init
  // succeeds; the tier is ready either way. Returns Init's outcome for the caller to log.
  base::Status buildDispatcherLocked();
  // Whether the device's limits leave room for a scene of this one path.
  bool fitsLimits(const tilecompute::PathDef& def) const;
  void logPipelineDiagnostics(TiloraComputeBuffers& bufs, const TiloraComputeConfig& config,
                              uint32_t totalPathTiles);
  // One scene dispatched and read back into readback_, its buffers handed back; an error
  // when a tile's command list overflowed.
  base::Status drawScene(int64_t width, int64_t height, std::array<uint8_t, 4> bgColor,
                         std::span<const tilecompute::PathDef> paths);

  std::mutex mu_;
  std::shared_ptr<strova::Instance> instance_;
  std::shared_ptr<strova::Device> device_;
  std::shared_ptr<strova::Queue> queue_;
  std::unique_ptr<TiloraComputeDispatcher> dispatcher_;
  std::vector<tilecompute::PathDef> pendingPaths_;
  // The last scene's read-back (bump counters, command-list lengths, pixels), kept so
  // that each flush reuses its memory.
  std::vector<std::vector<uint8_t>> readback_;
  std::optional<GPURenderTarget> pendingTarget_;
  bool gpuReady_ = false;
  bool externalDevice_ = false;
};

}  // namespace kiv::internal::gpu
