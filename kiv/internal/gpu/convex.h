// Convex polygons without the stencil: the polygon inset by half a pixel is a fan of
// triangles, and each edge gets a fringe one pixel wide centred on it whose coverage falls
// from 1 on the inset edge through 1/2 on the edge to 0 half a pixel outside, which
// anti-aliases every edge analytically and adds no ink.
//
//   ConvexRenderer r(device, queue);
//   r.SetClipBindLayout(clipLayout);
//   if (auto st = r.ensurePipelineWithStencil(); !st) return st;
//   r.RecordDraws(pass, &resources, clipGroup);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kiv/internal/gpu/pass_state.h"
#include "kiv/internal/gpu/records.h"

namespace kiv::internal::gpu {

// Bytes of one convex vertex: position (float32x2, target pixels), coverage (float32),
// premultiplied colour (float32x4).
inline constexpr uint64_t convexVertexSize = 28;
// Vertices per polygon point: the interior triangle of its edge and the edge's fringe.
inline constexpr uint32_t convexVerticesPerPoint = 9;

// A polygon point moved half a pixel in along its corner's bisector, and half a pixel out.
struct ConvexFringePoint {
  kiv::Point Inner, Outer;
};
// How far (pixels) an outer point may lie from its corner.
inline constexpr double kMaxConvexOuterReach = 1;
// The inner and outer point of each of pts (a convex polygon; repeated points share their
// twin's), or none when the polygon has fewer than 3 distinct points or an edge is too
// short for its corners' insets (the polygon is too thin for a fringe inside it).
std::optional<std::vector<ConvexFringePoint>> convexFringe(std::span<const kiv::Point> pts);

// Writes one vertex as little-endian float32 at out[0..28).
void writeConvexVertex(uint8_t* out, float x, float y, float coverage,
                       const std::array<float, 4>& color);

// The vertex bytes of every command with at least 3 points, built in `keep` (reused when
// its capacity suffices, else replaced by a buffer of exactly the size). The result views
// `keep`; it is empty, and `keep` untouched, when no command has 3 points.
std::span<const uint8_t> buildConvexVerticesReuse(std::span<const ConvexDrawCommand> commands,
                                                  std::vector<uint8_t>& keep);

// Vertices that `commands` yield: 9 per point of each command with at least 3 points.
uint32_t convexVertexCount(std::span<const ConvexDrawCommand> commands);

// The frame's convex data as one render pass draws it.
using convexFrameResources = viewportFrameResources;

// The convex shader's pipelines: "convex_pipeline" and "convex_pipeline_with_stencil" (the
// one that draws), over the viewport uniform and the clip uniform.
class ConvexRenderer : public ViewportPipelines {
 public:
  ConvexRenderer(std::shared_ptr<strova::Device> device, std::shared_ptr<strova::Queue> queue);
  void Destroy() { destroyPipeline(); }
};

}  // namespace kiv::internal::gpu
