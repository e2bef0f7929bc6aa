// Circles, ellipses, rectangles and rounded rectangles drawn analytically: each shape is
// one screen-aligned quad (two triangles) and the fragment shader turns the signed
// distance to the outline into coverage, for fills and strokes alike.
//
//   SDFRenderPipeline p(device, queue);
//   p.SetClipBindLayout(clipLayout);
//   if (auto st = p.ensurePipelineWithStencil(); !st) return st;
//   p.RecordDraws(pass, &resources, clipGroup);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "kiv/internal/gpu/pass_state.h"
#include "kiv/internal/gpu/records.h"
#include "kiv/paint.h"
#include "kiv/shape.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

// Bytes of one SDF vertex: corner (float32x2, target pixels), offset from the centre
// (float32x2), kind, the three parameters, half stroke, stroked flag (float32 each) and
// the premultiplied colour (float32x4).
inline constexpr uint64_t sdfVertexSize = 56;
inline constexpr uint32_t sdfVerticesPerShape = 6;
// Bytes of the viewport uniform: width and height as float32, then 8 zero bytes.
inline constexpr uint64_t sdfUniformSize = 16;

// The record of a detected shape, or none for a kind other than the four, a non-finite
// field, a radius or half size that is not above 0 (the shader divides by them), or a
// stroke whose inner edge lies from half a pixel outside the centre to a pixel inside the
// shape (a hole finer than the distance's ramp). The stroke's half width is
// max(1, TransformScale x width) / 2, as the software renderer's.
std::optional<SDFRenderShape> DetectedShapeToRenderShape(const kiv::DetectedShape& shape,
                                                         const kiv::Paint& paint, bool stroked);

// Writes one vertex at out[0..56).
void writeSDFRenderVertex(uint8_t* out, float x, float y, float localX, float localY,
                          const SDFRenderShape& s);
// The vertex bytes of `shapes` (336 per shape) built in `keep`, which is reused when its
// capacity suffices and otherwise replaced by a buffer of exactly that size.
std::span<const uint8_t> buildSDFRenderVerticesReuse(std::span<const SDFRenderShape> shapes,
                                                     std::vector<uint8_t>& keep);
// The viewport uniform of the SDF and convex pipelines.
std::array<uint8_t, sdfUniformSize> makeSDFRenderUniform(uint32_t width, uint32_t height);

// The frame's SDF data as one render pass draws it.
using sdfFrameResources = viewportFrameResources;

// The SDF shader's pipelines: "sdf_render_pipeline" and "sdf_render_pipeline_with_stencil"
// (the one that draws), over the viewport uniform and the clip uniform.
class SDFRenderPipeline : public ViewportPipelines {
 public:
  SDFRenderPipeline(std::shared_ptr<strova::Device> device, std::shared_ptr<strova::Queue> queue);
  void Destroy() { destroyPipeline(); }
};

}  // namespace kiv::internal::gpu
