#include "kiv/internal/gpu/convex.h"

#include <cmath>

#include "base/numeric.h"

#include "kiv/internal/gpu/float32.h"
#include "kiv/internal/gpu/shaders.h"

namespace kiv::internal::gpu {

void writeConvexVertex(uint8_t* out, float x, float y, float coverage,
                       const std::array<float, 4>& color) {
  const float values[] = {x, y, coverage, color[0], color[1], color[2], color[3]};
  for (size_t i = 0; i < std::size(values); ++i) putF32(out + 4 * i, values[i]);
}

uint32_t convexVertexCount(std::span<const ConvexDrawCommand> commands) {
  uint64_t n = 0;
  for (const ConvexDrawCommand& c : commands) {
    if (c.Points.size() >= 3) n += c.Points.size();
  }
  return base::SaturatingCast<uint32_t>(n * convexVerticesPerPoint);
}

std::span<const uint8_t> buildConvexVerticesReuse(std::span<const ConvexDrawCommand> commands,
                                                  std::vector<uint8_t>& keep) {
  const uint64_t size = uint64_t{convexVertexCount(commands)} * convexVertexSize;
  if (size == 0) return {};
  uint8_t* out = reuseStaging(keep, size);
  for (const ConvexDrawCommand& cmd : commands) {
    const size_t n = cmd.Points.size();
    if (n < 3) continue;
    double sx = 0, sy = 0;
    for (const kiv::Point& p : cmd.Points) sx += p.X, sy += p.Y;
    const float cx = toFloat32(sx / static_cast<double>(n));
    const float cy = toFloat32(sy / static_cast<double>(n));
    const auto put = [&](float x, float y, float coverage) {
      writeConvexVertex(out, x, y, coverage, cmd.Color);
      out += convexVertexSize;
    };
    for (size_t k = 0; k < n; ++k) {
      const float ax = toFloat32(cmd.Points[k].X), ay = toFloat32(cmd.Points[k].Y);
      const float bx = toFloat32(cmd.Points[(k + 1) % n].X);
      const float by = toFloat32(cmd.Points[(k + 1) % n].Y);
      put(cx, cy, 1), put(ax, ay, 1), put(bx, by, 1);
      const float dx = bx - ax, dy = by - ay;
      const float len = std::sqrt(dx * dx + dy * dy);
      if (len < 1e-8f) {
        put(ax, ay, 1), put(bx, by, 1), put(ax, ay, 0);
        put(bx, by, 1), put(bx, by, 0), put(ax, ay, 0);
        continue;
      }
      // The unit normal, turned to point away from the centroid.
      float nx = dy / len, ny = -dx / len;
      if (((ax + bx) * 0.5f - cx) * nx + ((ay + by) * 0.5f - cy) * ny < 0) nx = -nx, ny = -ny;
      const float ox = 0.5f * nx, oy = 0.5f * ny;
      put(ax, ay, 1), put(bx, by, 1), put(ax + ox, ay + oy, 0);
      put(bx, by, 1), put(bx + ox, by + oy, 0), put(ax + ox, ay + oy, 0);
    }
  }
  return {keep.data(), static_cast<size_t>(size)};
}

namespace {

// Built out of line: GCC 12 reports the attribute list of an inline temporary as
// maybe-uninitialized at -O2.
ViewportPipelineSpec convexPipelineSpec() {
  return {.wgsl = shaders::kConvex,
          .vertex = {convexVertexSize,
                     proxel::VertexStepMode::Vertex,
                     {{proxel::VertexFormat::Float32x2, 0, 0},
                      {proxel::VertexFormat::Float32, 8, 1},
                      {proxel::VertexFormat::Float32x4, 12, 2}}},
          .emptySource = "convex shader source is empty",
          .shaderLabel = "convex_shader",
          .compileContext = "compile convex shader",
          .uniformLayoutLabel = "convex_uniform_layout",
          .uniformLayoutContext = "create convex uniform layout",
          .pipeLayoutLabel = "convex_pipe_layout",
          .pipeLayoutContext = "create convex pipeline layout",
          .pipelineLabel = "convex_pipeline",
          .pipelineContext = "create convex pipeline",
          .stencilPipelineLabel = "convex_pipeline_with_stencil",
          .stencilPipelineContext = "create convex pipeline with stencil"};
}

}  // namespace

ConvexRenderer::ConvexRenderer(std::shared_ptr<strova::Device> device,
                               std::shared_ptr<strova::Queue> queue)
    : ViewportPipelines(std::move(device), std::move(queue), convexPipelineSpec()) {}

}  // namespace kiv::internal::gpu
