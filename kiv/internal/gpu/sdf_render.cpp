#include "kiv/software_renderer.h"
#include "kiv/internal/gpu/sdf_render.h"

#include <algorithm>
#include <cmath>

#include "kiv/internal/gpu/float32.h"
#include "kiv/internal/gpu/path_def.h"
#include "kiv/internal/gpu/shaders.h"

namespace kiv::internal::gpu {

std::optional<SDFRenderShape> DetectedShapeToRenderShape(const kiv::DetectedShape& shape,
                                                         const kiv::Paint& paint, bool stroked) {
  SDFRenderShape s;
  switch (shape.Kind) {
    case kiv::ShapeKind::Circle:
    case kiv::ShapeKind::Ellipse:
      s.Kind = 0;
      s.Param1 = toFloat32(shape.RadiusX);
      s.Param2 = toFloat32(shape.RadiusY);
      s.Param3 = 0;
      break;
    case kiv::ShapeKind::Rect:
    case kiv::ShapeKind::RRect:
      s.Kind = 1;
      s.Param1 = toFloat32(shape.Width * 0.5);
      s.Param2 = toFloat32(shape.Height * 0.5);
      s.Param3 = toFloat32(shape.CornerRadius);
      break;
    default:
      return std::nullopt;
  }
  s.CenterX = toFloat32(shape.CenterX);
  s.CenterY = toFloat32(shape.CenterY);
  kiv::RGBA color = getColorFromPaint(paint);
  if (stroked) {
    // As the software renderer strokes: at least a pixel wide, thinner ones fainter.
    const kiv::detail::strokeWidth width = kiv::detail::deviceStrokeWidth(paint);
    s.HalfStroke = toFloat32(width.geometry / 2);
    s.IsStroked = 1;
    // The stroke's inner edge lies inside the shape by the smaller half size less half the
    // width. A distance ramps over a pixel, so an inner hole (or slit) narrower than that
    // is drawn as a half-covered seam where a stroke of that width covers the pixels
    // wholly or nearly: such strokes go the path route.
    const double halfSide = shape.Kind == kiv::ShapeKind::Rect || shape.Kind == kiv::ShapeKind::RRect
                                ? std::min(shape.Width, shape.Height) / 2
                                : std::min(shape.RadiusX, shape.RadiusY);
    const double inner = halfSide - width.geometry / 2;
    if (inner > -0.5 && inner < 1) return std::nullopt;
    color.A *= width.coverage;
  }
  const std::array<float, 4> c = premultiplied(color);
  s.ColorR = c[0], s.ColorG = c[1], s.ColorB = c[2], s.ColorA = c[3];

  // The shader divides by the radii and half sizes, and a NaN or infinity anywhere
  // spreads over the whole quad.
  const float fields[] = {s.CenterX, s.CenterY, s.Param1,  s.Param2,  s.Param3, s.HalfStroke,
                          s.ColorR,  s.ColorG,  s.ColorB,  s.ColorA};
  for (float f : fields) {
    if (!std::isfinite(f)) return std::nullopt;
  }
  if (!(s.Param1 > 0) || !(s.Param2 > 0) || s.Param3 < 0) return std::nullopt;
  return s;
}

void writeSDFRenderVertex(uint8_t* out, float x, float y, float localX, float localY,
                          const SDFRenderShape& s) {
  const float values[] = {x,        y,        localX,       localY,      static_cast<float>(s.Kind),
                          s.Param1, s.Param2, s.Param3,     s.HalfStroke, s.IsStroked,
                          s.ColorR, s.ColorG, s.ColorB,     s.ColorA};
  for (size_t i = 0; i < std::size(values); ++i) putF32(out + 4 * i, values[i]);
}

std::span<const uint8_t> buildSDFRenderVerticesReuse(std::span<const SDFRenderShape> shapes,
                                                     std::vector<uint8_t>& keep) {
  const size_t size = shapes.size() * sdfVerticesPerShape * sdfVertexSize;
  if (keep.capacity() >= size) {
    keep.resize(size);
  } else {
    keep = std::vector<uint8_t>(size);
  }
  uint8_t* out = keep.data();
  for (const SDFRenderShape& s : shapes) {
    const float m = s.HalfStroke + 1.5f;
    const float ex = s.Param1 + m, ey = s.Param2 + m;
    const float cx = s.CenterX, cy = s.CenterY;
    // Two triangles: top-left, top-right, bottom-left; top-right, bottom-right, bottom-left.
    const float corners[6][2] = {{-ex, -ey}, {ex, -ey}, {-ex, ey}, {ex, -ey}, {ex, ey}, {-ex, ey}};
    for (const auto& c : corners) {
      writeSDFRenderVertex(out, cx + c[0], cy + c[1], c[0], c[1], s);
      out += sdfVertexSize;
    }
  }
  return {keep.data(), size};
}

std::array<uint8_t, sdfUniformSize> makeSDFRenderUniform(uint32_t width, uint32_t height) {
  Logger()->Debug("SDF uniform viewport", {{"width", width}, {"height", height}});
  std::array<uint8_t, sdfUniformSize> out{};
  putF32(out.data(), static_cast<float>(width));
  putF32(out.data() + 4, static_cast<float>(height));
  return out;
}

namespace {

// Built out of line: GCC 12 reports the attribute list of an inline temporary as
// maybe-uninitialized at -O2.
ViewportPipelineSpec sdfPipelineSpec() {
  return {.wgsl = shaders::kSdfRender,
          .vertex = {sdfVertexSize,
                     proxel::VertexStepMode::Vertex,
                     {{proxel::VertexFormat::Float32x2, 0, 0},
                      {proxel::VertexFormat::Float32x2, 8, 1},
                      {proxel::VertexFormat::Float32, 16, 2},
                      {proxel::VertexFormat::Float32, 20, 3},
                      {proxel::VertexFormat::Float32, 24, 4},
                      {proxel::VertexFormat::Float32, 28, 5},
                      {proxel::VertexFormat::Float32, 32, 6},
                      {proxel::VertexFormat::Float32, 36, 7},
                      {proxel::VertexFormat::Float32x4, 40, 8}}},
          .emptySource = "sdf_render shader source is empty",
          .shaderLabel = "sdf_render_shader",
          .compileContext = "compile sdf_render shader",
          .uniformLayoutLabel = "sdf_render_uniform_layout",
          .uniformLayoutContext = "create uniform layout",
          .pipeLayoutLabel = "sdf_render_pipe_layout",
          .pipeLayoutContext = "create pipeline layout",
          .pipelineLabel = "sdf_render_pipeline",
          .pipelineContext = "create render pipeline",
          .stencilPipelineLabel = "sdf_render_pipeline_with_stencil",
          .stencilPipelineContext = "create SDF pipeline with stencil"};
}

}  // namespace

SDFRenderPipeline::SDFRenderPipeline(std::shared_ptr<strova::Device> device,
                                     std::shared_ptr<strova::Queue> queue)
    : ViewportPipelines(std::move(device), std::move(queue), sdfPipelineSpec()) {}

}  // namespace kiv::internal::gpu
