// The CPU coverage fillers that the software renderer hands large, complex fills to.
//
//   SparseStripsFiller  4 x 4-pixel tiles along the outline, rows of equal winding between
//                       them; pooled rasterizers.
//   TileComputeFiller   the compute tile pipeline's CPU forms on 16 x 16-pixel tiles over
//                       the path's box.
//   AdaptiveFiller      the registered filler: tile compute only for paths of more than
//                       3333 elements on targets of more than 2,000,000 pixels.
//
// All report each covered pixel once, inside the target, on the calling thread. Targets
// with a side above 65,532 pixels are filled in bands of at most that size.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/accelerator.h"
#include "kiv/internal/gpu/sparse_strips.h"
#include "kiv/path.h"
#include "kiv/scene/path.h"

namespace kiv::internal::gpu {

// The path narrowed to single precision, element by element; coordinates beyond the
// float range become infinite (and are then dropped by flattening).
scene::Path convertKivToScenePath(const kiv::Path& path);

// Idle rasterizers, handed out exclusively.
class SparseStripsPool {
 public:
  explicit SparseStripsPool(size_t room) : pool(room, 16) {}
  // A rasterizer for the configuration's size and rule, reused when one is idle.
  std::unique_ptr<SparseStripsRasterizer> Get(const SparseStripsConfig& config);
  // Resets r and keeps it while fewer than 16 are idle.
  void Put(std::unique_ptr<SparseStripsRasterizer> r);
  size_t Idle() const { return pool.Size(); }

 private:
  FreeList<SparseStripsRasterizer> pool;
};
SparseStripsPool& globalSparseStripsPool();

// The fillers produce runs and rows (SpanCoverageFiller); FillCoverage reports the same
// coverage pixel by pixel.
class SpanFiller : public CoverageFiller, public SpanCoverageFiller {
 public:
  void FillCoverage(const kiv::Path& path, int64_t width, int64_t height, FillRule rule,
                    const CoverageCallback& callback) final;
};

class SparseStripsFiller final : public SpanFiller {
 public:
  // Edge tiles as 4-pixel rows, then the interior runs between them.
  void FillCoverageSpans(const kiv::Path& path, int64_t width, int64_t height, FillRule rule,
                         CoverageSpanSink& sink) override;
};

class TileComputeFiller final : public SpanFiller {
 public:
  // Rows in row-major order within each band.
  void FillCoverageSpans(const kiv::Path& path, int64_t width, int64_t height, FillRule rule,
                         CoverageSpanSink& sink) override;
};

class AdaptiveFiller final : public ForceableFiller, public SpanCoverageFiller {
 public:
  AdaptiveFiller();
  void FillCoverage(const kiv::Path& path, int64_t width, int64_t height, FillRule rule,
                    const CoverageCallback& callback) override;
  void FillCoverageSpans(const kiv::Path& path, int64_t width, int64_t height, FillRule rule,
                         CoverageSpanSink& sink) override;
  std::shared_ptr<CoverageFiller> ComputeFiller() override { return compute; }
  std::shared_ptr<CoverageFiller> SparseFiller() override { return sparse; }

  // Whether a path of this many elements on this target goes to the tile-compute filler.
  static bool UsesTileCompute(size_t elements, int64_t width, int64_t height);

 private:
  std::shared_ptr<SparseStripsFiller> sparse;
  std::shared_ptr<TileComputeFiller> compute;
};

inline constexpr int64_t segmentMultiplier = 3;
inline constexpr int64_t extremeSegmentThreshold = 10000;
inline constexpr int64_t largeBBoxThreshold = 2000000;

}  // namespace kiv::internal::gpu
