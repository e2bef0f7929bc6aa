// Signed-distance coverage of circles, axis-aligned ellipses and (rounded) rectangles,
// and a CPU accelerator that draws detected shapes with it.
//
//   double c = kiv::SDFFilledCircleCoverage(px, py, 50, 50, 20);  // 0.5 on the outline
//
// Coverage is smoothed over a band of 1.4 pixels centred on the outline. SDFAccelerator
// is what the GPU accelerator falls back to for shapes while its GPU is not ready; it is
// never registered itself.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "kiv/accelerator.h"

namespace kiv {

double SDFFilledCircleCoverage(double px, double py, double cx, double cy, double radius);
double SDFCircleCoverage(double px, double py, double cx, double cy, double radius,
                         double halfStrokeWidth);
double SDFFilledRRectCoverage(double px, double py, double cx, double cy, double halfW,
                              double halfH, double cornerRadius);
double SDFRRectCoverage(double px, double py, double cx, double cy, double halfW, double halfH,
                        double cornerRadius, double halfStrokeWidth);

// The join that a stroke of the shape under the paint has at its corners: none for
// circles, ellipses and rounded rectangles, whose arcs meet their sides without turning;
// for a rectangle (or one rounded by 0) the paint's join, with a miter that the limit
// cuts at a right angle given as the bevel it is drawn as. A distance-field stroke, which
// gives every corner one shape, declines a shape whose corners it would draw otherwise.
std::optional<LineJoin> StrokeCornerJoin(const DetectedShape& shape, const Paint& paint);

// Takes detected shapes only and declines every path. Shapes under 16 pixels in either
// direction are declined unless SetForceSDF(true).
class SDFAccelerator final : public GPUAccelerator, public ForceSDFAware, public WorkScopeAware {
 public:
  bool CanAccelerate(AcceleratedOp op) override;
  void Close() override {}
  base::Status FillPath(const GPURenderTarget&, const Path&, const Paint&) override {
    return ErrFallbackToCPU;
  }
  base::Status FillShape(const GPURenderTarget& target, const DetectedShape& shape,
                         const Paint& paint) override;
  base::Status Flush(const GPURenderTarget&) override { return base::Ok(); }
  base::Status Init() override { return base::Ok(); }
  std::string Name() const override { return "sdf-cpu"; }
  base::Status StrokePath(const GPURenderTarget&, const Path&, const Paint&) override {
    return ErrFallbackToCPU;
  }
  // The line width is Paint::EffectiveLineWidth scaled by Paint::TransformScale and at
  // least 1, as the software renderer strokes it, so both routes draw the same width. The
  // distance rounds a rectangle's corners: other joins are declined.
  base::Status StrokeShape(const GPURenderTarget& target, const DetectedShape& shape,
                           const Paint& paint) override;
  void SetForceSDF(bool force) override { forceSDF_.store(force, std::memory_order_relaxed); }
  // Shapes only, drawn at once; small ones only while forced. (In line: asked before
  // every fill, also by accelerators that hold this drawer for their CPU route.)
  GPUWorkScope WorkScope() override {
    return {.Queues = false,
            .KeepsClearRecord = true,
            .MinShapeSide = forceSDF_.load(std::memory_order_relaxed) ? 0 : kMinSide};
  }
  // The least width and height of a shape taken while not forced.
  static constexpr double kMinSide = 16;

 private:
  base::Status draw(const GPURenderTarget& target, const DetectedShape& shape,
                    const Paint& paint, bool stroke);

  std::atomic<bool> forceSDF_ = false;
};

}  // namespace kiv
