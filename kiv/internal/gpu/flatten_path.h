// Flattening of the scene path into straight lines for the CPU coverage fillers: every
// subpath closed, curves split until flat within the tolerance (and where they turn
// vertically), lines clipped to the target so that nothing outside it costs more than
// its winding.
#pragma once

#include "kiv/scene/path.h"

namespace kiv::internal::gpu {

// Receives directed lines in target pixels.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void Line(float x0, float y0, float x1, float y1) = 0;
};

// The area that matters: a width x height target. Lines are clipped to it grown by
// guard pixels; parts left or right of it become vertical lines on its sides (they keep
// their winding), parts above or below it are dropped, and curves whose control points
// all lie on one side outside it become their chords.
struct FlattenClip {
  float Width = 0, Height = 0;
  float Guard = 8;
};

// Walks the path's verbs through the transform. A verb with a non-finite point is
// dropped whole (the current point stays), as the analytic filler does.
void FlattenScenePath(const scene::Path& path, const scene::Affine& transform, float tolerance,
                      const FlattenClip& clip, LineSink& sink);

}  // namespace kiv::internal::gpu
