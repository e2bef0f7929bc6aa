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

std::optional<std::vector<ConvexFringePoint>> convexFringe(std::span<const kiv::Point> pts) {
  const size_t n = pts.size();
  if (n < 3) return std::nullopt;
  const auto same = [](const kiv::Point& a, const kiv::Point& b) { return a.X == b.X && a.Y == b.Y; };
  // The distinct points in order (a point equal to the one before it, or the last equal
  // to the first, is a repeat of that point).
  std::vector<size_t> distinct;
  std::vector<size_t> owner(n);
  for (size_t i = 0; i < n; ++i) {
    if (!distinct.empty() && same(pts[i], pts[distinct.back()])) {
      owner[i] = distinct.size() - 1;
      continue;
    }
    owner[i] = distinct.size();
    distinct.push_back(i);
  }
  while (distinct.size() > 1 && same(pts[distinct.back()], pts[distinct.front()])) {
    for (size_t& o : owner) {
      if (o == distinct.size() - 1) o = 0;
    }
    distinct.pop_back();
  }
  const size_t m = distinct.size();
  if (m < 3) return std::nullopt;
  double area2 = 0;
  for (size_t k = 0; k < m; ++k) {
    const kiv::Point& a = pts[distinct[k]];
    const kiv::Point& b = pts[distinct[(k + 1) % m]];
    area2 += a.X * b.Y - b.X * a.Y;
  }
  if (!(area2 != 0)) return std::nullopt;
  // Each edge's unit normal, pointing out of the polygon.
  std::vector<kiv::Point> normal(m);
  for (size_t k = 0; k < m; ++k) {
    const kiv::Point& a = pts[distinct[k]];
    const kiv::Point& b = pts[distinct[(k + 1) % m]];
    const double dx = b.X - a.X, dy = b.Y - a.Y, len = std::hypot(dx, dy);
    const double sign = area2 > 0 ? 1 : -1;
    normal[k] = {sign * dy / len, -sign * dx / len};
  }
  // Each point moves in by half a pixel along the bisector of its edges' normals, to where
  // the lines half a pixel inside its two edges meet; out by as much, but never more than
  // kMaxConvexOuterReach (a sharp corner's fringe tapers off short of its far mitre).
  std::vector<ConvexFringePoint> ring(m);
  for (size_t k = 0; k < m; ++k) {
    const kiv::Point& n0 = normal[(k + m - 1) % m];
    const kiv::Point& n1 = normal[k];
    const double denom = 1 + n0.X * n1.X + n0.Y * n1.Y;
    if (!(denom > 1e-12)) return std::nullopt;
    const double mx = 0.5 * (n0.X + n1.X) / denom, my = 0.5 * (n0.Y + n1.Y) / denom;
    const double reach = std::hypot(mx, my);
    const double out = reach > kMaxConvexOuterReach ? kMaxConvexOuterReach / reach : 1;
    const kiv::Point& p = pts[distinct[k]];
    ring[k] = {{p.X - mx, p.Y - my}, {p.X + mx * out, p.Y + my * out}};
  }
  // An edge shorter than its corners' insets would turn over.
  for (size_t k = 0; k < m; ++k) {
    const kiv::Point& a = pts[distinct[k]];
    const kiv::Point& b = pts[distinct[(k + 1) % m]];
    const kiv::Point& ia = ring[k].Inner;
    const kiv::Point& ib = ring[(k + 1) % m].Inner;
    if (!((ib.X - ia.X) * (b.X - a.X) + (ib.Y - ia.Y) * (b.Y - a.Y) > 0)) return std::nullopt;
  }
  std::vector<ConvexFringePoint> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = ring[owner[i]];
  return out;
}

std::span<const uint8_t> buildConvexVerticesReuse(std::span<const ConvexDrawCommand> commands,
                                                  std::vector<uint8_t>& keep) {
  const uint64_t size = uint64_t{convexVertexCount(commands)} * convexVertexSize;
  if (size == 0) return {};
  uint8_t* out = reuseStaging(keep, size);
  for (const ConvexDrawCommand& cmd : commands) {
    const size_t n = cmd.Points.size();
    if (n < 3) continue;
    const auto put = [&](const kiv::Point& p, float coverage) {
      writeConvexVertex(out, toFloat32(p.X), toFloat32(p.Y), coverage, cmd.Color);
      out += convexVertexSize;
    };
    const std::optional<std::vector<ConvexFringePoint>> ring = convexFringe(cmd.Points);
    if (!ring) {
      // The router queues only polygons with a fringe; anything else draws nothing.
      for (size_t k = 0; k < n * convexVerticesPerPoint; ++k) put(cmd.Points[0], 0);
      continue;
    }
    // The inner polygon is a fan from its first point; each edge's fringe runs from the
    // inner ring (coverage 1) to the outer (0), centred on the edge, where coverage is 1/2.
    const kiv::Point& fan = (*ring)[0].Inner;
    for (size_t k = 0; k < n; ++k) {
      const ConvexFringePoint& a = (*ring)[k];
      const ConvexFringePoint& b = (*ring)[(k + 1) % n];
      put(fan, 1), put(a.Inner, 1), put(b.Inner, 1);
      put(a.Inner, 1), put(b.Inner, 1), put(a.Outer, 0);
      put(b.Inner, 1), put(b.Outer, 0), put(a.Outer, 0);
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
