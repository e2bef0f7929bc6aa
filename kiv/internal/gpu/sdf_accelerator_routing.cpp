// Routing: what each drawing call becomes. Detected shapes are signed-distance quads,
// one closed convex polygon goes to the convex renderer, every other path becomes a fan
// for stencil-then-cover, strokes are expanded to outlines and filled non-zero, and text
// becomes batches of glyph quads. Anything the GPU cannot draw is declined here, when it
// is offered, so that the library draws it on the CPU instead of losing it at the flush.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

#include "kiv/internal/gpu/fan_tessellator.h"
#include "kiv/internal/gpu/path_def.h"
#include "kiv/internal/gpu/sdf_accelerator.h"
#include "kiv/internal/gpu/text_data.h"
#include "kiv/internal/stroke/stroke_expander.h"
#include "kiv/sdf.h"
#include "kiv/software_renderer.h"
#include "kiv/text/face.h"
#include "kiv/text/glyph_mask_atlas.h"
#include "kiv/text/msdf/atlas_manager.h"

namespace kiv::internal::gpu {

namespace {

// The atlas a text batch samples.
int64_t atlasOf(const TextBatch& b) { return b.AtlasIndex; }
int64_t atlasOf(const GlyphMaskBatch& b) { return b.AtlasPageIndex; }

// Turns of smaller magnitude are collinear points.
constexpr double kTurnEpsilon = 1e-10;
// Slack on the total turn of a convex polygon, which is exactly ±2π in exact arithmetic.
constexpr double kTotalTurnSlack = 1e-6;
// A stroke's outline is flattened as the software renderer's stroker flattens it (and as
// this route's fills are): a coarser one moved a tight curve's folded inner side.
constexpr double kStrokeTolerance = 0.1;
// Fan bytes of the stencil paths of one flush. Beyond this many triangles the CPU fills a
// path faster than they are stenciled, and one frame of them could outlast the session's
// wait for the GPU, which would lose the frame.
constexpr uint64_t kStencilBytesPerFlush = uint64_t{4} << 20;

// Shapes narrower than this many pixels are left to the path routes: the distance
// field's one-pixel ramp would give a shape of a fraction of a pixel several times its
// area in ink.
constexpr double kMinSDFSide = 4;
// Convex polygons thinner than this (2·area / perimeter, in pixels) are stenciled: the
// convex renderer's one-pixel fringe ramp would fold over across a polygon a few pixels
// thin.
constexpr double kMinConvexThickness = 4;

bool finite(const kiv::Point& p) { return std::isfinite(p.X) && std::isfinite(p.Y); }

// Whether the shader's stroke of the shape has the corners the stroker gives its path: it
// grows a rectangle's corners square (a miter) and a rounded one's by the half width,
// except that it keeps radii under a pixel nearly square, where the pen goes round them.
// Other corners take the path route, which strokes them with the stroker.
bool sdfStrokeKeepsCorners(const kiv::DetectedShape& shape, const kiv::Paint& paint) {
  if (const std::optional<kiv::LineJoin> j = kiv::StrokeCornerJoin(shape, paint)) {
    return *j == kiv::LineJoin::Miter;
  }
  return shape.Kind != kiv::ShapeKind::RRect || shape.CornerRadius >= 1;
}

bool tooNarrowForSDF(const kiv::DetectedShape& s) {
  switch (s.Kind) {
    case kiv::ShapeKind::Circle: return 2 * s.RadiusX < kMinSDFSide;
    case kiv::ShapeKind::Ellipse: return 2 * std::min(s.RadiusX, s.RadiusY) < kMinSDFSide;
    case kiv::ShapeKind::Rect:
    case kiv::ShapeKind::RRect: return std::min(s.Width, s.Height) < kMinSDFSide;
    case kiv::ShapeKind::Unknown: break;
  }
  return false;
}

// How far (pixels) a shape's quad may reach beyond the target and keep float32 positions
// and distances finer than a hundredth of a pixel.
constexpr double kMaxSDFReach = 16384;

bool farBeyond(const kiv::DetectedShape& s, const kiv::GPURenderTarget& target, double pad) {
  const double ex = (s.Kind == kiv::ShapeKind::Circle ? s.RadiusX : s.Width / 2) + pad;
  const double ey = (s.Kind == kiv::ShapeKind::Circle ? s.RadiusY : s.Height / 2) + pad;
  return !(s.CenterX - ex >= -kMaxSDFReach && s.CenterY - ey >= -kMaxSDFReach &&
           s.CenterX + ex <= static_cast<double>(target.Width) + kMaxSDFReach &&
           s.CenterY + ey <= static_cast<double>(target.Height) + kMaxSDFReach);
}

// 2·area / perimeter of a closed polygon: its width where it is a thin strip.
double thickness(std::span<const kiv::Point> pts) {
  double area2 = 0, perimeter = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    const kiv::Point& a = pts[i];
    const kiv::Point& b = pts[(i + 1) % pts.size()];
    area2 += a.X * b.Y - b.X * a.Y;
    perimeter += std::hypot(b.X - a.X, b.Y - a.Y);
  }
  return perimeter > 0 ? std::abs(area2) / perimeter : 0;
}

bool pathFinite(const kiv::Path& path) {
  for (const kiv::PathElement& e : path.Elements()) {
    const bool ok = std::visit(
        [](const auto& el) {
          using T = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<T, kiv::CubicTo>) {
            return finite(el.Control1) && finite(el.Control2) && finite(el.Point);
          } else if constexpr (std::is_same_v<T, kiv::QuadTo>) {
            return finite(el.Control) && finite(el.Point);
          } else if constexpr (std::is_same_v<T, kiv::Close>) {
            return true;
          } else {
            return finite(el.Point);
          }
        },
        e);
    if (!ok) return false;
  }
  return true;
}

// Whether two text runs draw with the same uniform and atlas page, so that the second's
// quads can join the first's draw: the CPU drivers pay for every draw, and a chart's or a
// list's labels are many short runs of one style.
bool sameDraw(const TextBatch& a, const TextBatch& b) {
  return a.Color == b.Color && a.Transform == b.Transform && a.AtlasIndex == b.AtlasIndex &&
         a.PxRange == b.PxRange && a.AtlasSize == b.AtlasSize;
}
bool sameDraw(const GlyphMaskBatch& a, const GlyphMaskBatch& b) {
  return a.Color == b.Color && a.Transform == b.Transform && a.IsLCD == b.IsLCD &&
         a.AtlasPageIndex == b.AtlasPageIndex && a.AtlasWidth == b.AtlasWidth &&
         a.AtlasHeight == b.AtlasHeight;
}

}  // namespace

ConvexityResult AnalyzeConvexity(std::span<const kiv::Point> points) {
  const size_t n = points.size();
  ConvexityResult r{.NumPoints = static_cast<int64_t>(n)};
  if (n <= 2) return r;
  bool positive = false, negative = false;
  for (size_t i = 0; i < n; ++i) {
    const kiv::Point& a = points[i];
    const kiv::Point& b = points[(i + 1) % n];
    const kiv::Point& c = points[(i + 2) % n];
    const double turn = (c.Y - b.Y) * (b.X - a.X) - (c.X - b.X) * (b.Y - a.Y);
    if (turn > kTurnEpsilon) positive = true;
    if (turn < -kTurnEpsilon) negative = true;
    // A boundary that doubles back on itself (a stroke's outline along a line drawn back
    // and forth) turns by half a circle at once, either way: its turns may still sum to
    // one circle, but the fan would cover the folded part more than once.
    if (std::abs(turn) <= kTurnEpsilon &&
        (c.X - b.X) * (b.X - a.X) + (c.Y - b.Y) * (b.Y - a.Y) < 0) {
      return r;
    }
  }
  if (positive == negative) return r;
  // The exterior angles between consecutive edges of non-zero length (a repeated point,
  // such as a closing point equal to the start, turns nothing).
  double totalTurn = 0;
  std::optional<kiv::Point> first, prev;
  const auto turnTo = [&](kiv::Point e) {
    if (e.X == 0 && e.Y == 0) return;
    if (prev) totalTurn += std::atan2(prev->X * e.Y - prev->Y * e.X, prev->X * e.X + prev->Y * e.Y);
    if (!first) first = e;
    prev = e;
  };
  for (size_t i = 0; i < n; ++i) {
    const kiv::Point& a = points[i];
    const kiv::Point& b = points[(i + 1) % n];
    turnTo({b.X - a.X, b.Y - a.Y});
  }
  if (first) turnTo(*first);
  // A star's turns all have one sign too, but it winds around more than once.
  if (std::abs(std::abs(totalTurn) - 2 * std::numbers::pi) > kTotalTurnSlack) {
    return r;
  }
  r.Convex = true;
  r.Winding = positive ? 1 : -1;
  return r;
}

std::optional<std::vector<kiv::Point>> extractConvexPolygon(const kiv::Path& path) {
  const std::vector<kiv::PathElement>& elements = path.Elements();
  if (elements.size() <= 2) return std::nullopt;
  std::vector<kiv::Point> points;
  points.reserve(elements.size());
  bool moved = false, closed = false;
  for (const kiv::PathElement& e : elements) {
    // Anything after the Close would be a second contour the fan does not see.
    if (closed) return std::nullopt;
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      if (moved) return std::nullopt;
      moved = true;
      points.push_back(m->Point);
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      points.push_back(l->Point);
    } else if (std::holds_alternative<kiv::Close>(e)) {
      closed = true;
    } else {
      return std::nullopt;
    }
  }
  if (!moved || !closed || points.size() <= 2) return std::nullopt;
  if (!AnalyzeConvexity(points).Convex) return std::nullopt;
  return points;
}

bool SDFAccelerator::computeRouted(const targetQueue& q) {
  if (q.state.Pipeline != kiv::PipelineMode::Compute || !tiloraAccel || !tiloraAccel->CanCompute()) {
    return false;
  }
  // The tier keeps one target's work at a time; another target's goes the render pass.
  return tiloraAccel->PendingCount() == 0 || tiloraAccel->PendingFor(q.target);
}

kiv::PipelineMode SDFAccelerator::effectivePipelineMode(const targetQueue& q) {
  if (q.state.Pipeline != kiv::PipelineMode::Auto) return q.state.Pipeline;
  return kiv::SelectPipeline(q.sceneStats, tiloraAccel && tiloraAccel->CanCompute());
}

uint64_t SDFAccelerator::bufferBudget() const {
  if (budgetForTesting != 0) return budgetForTesting;
  // The session allocates twice the bytes it writes.
  return device ? device->Limits().MaxBufferSize / 2 : UINT64_MAX;
}

base::Result<SDFAccelerator::targetQueue*> SDFAccelerator::prepareTarget(
    const kiv::GPURenderTarget& target) {
  if (target.Width <= 0 || target.Height <= 0) return std::unexpected(ErrFallbackToCPU);
  const auto w = static_cast<uint64_t>(target.Width), h = static_cast<uint64_t>(target.Height);
  const proxel::Limits& lim = device->Limits();
  if (w > lim.MaxTextureDimension2D || h > lim.MaxTextureDimension2D ||
      target.Data.size() / 4 / w < h ||
      readbackRowPitch(static_cast<uint32_t>(w)) * h > lim.MaxBufferSize) {
    return std::unexpected(ErrFallbackToCPU);
  }
  targetQueue& q = queueFor(target);
  if (q.state.ClipUnsupported) return std::unexpected(ErrFallbackToCPU);
  // Work dropped earlier is drawn again by the caller before anything after it.
  if (q.lost) return std::unexpected(ErrFlushFirst);
  return &q;
}

base::Status SDFAccelerator::makeRoom(const targetQueue& q, queueKind kind, uint64_t bytes) {
  const uint64_t budget =
      kind == queueKind::stencil ? std::min(bufferBudget(), kStencilBytesPerFlush) : bufferBudget();
  if (bytes > budget) return ErrFallbackToCPU;
  // The tier's queued paths come first.
  if (tiloraAccel && tiloraAccel->PendingFor(q.target)) return ErrFlushFirst;
  uint64_t queued = 0;
  switch (kind) {
    case queueKind::sdf: queued = q.shapes.size() * sdfVertexSize * sdfVerticesPerShape; break;
    case queueKind::convex: queued = q.convexBytes; break;
    case queueKind::text: queued = q.textBytes; break;
    case queueKind::glyphMask: queued = q.glyphMaskBytes; break;
    case queueKind::stencil: queued = q.stencilBytes; break;
  }
  if (queued + bytes > budget) return ErrFlushFirst;
  return base::Ok();
}

// Shapes.

base::Status SDFAccelerator::FillShape(const kiv::GPURenderTarget& target,
                                       const kiv::DetectedShape& shape, const kiv::Paint& paint) {
  return shapeLocked(target, shape, paint, false);
}

base::Status SDFAccelerator::StrokeShape(const kiv::GPURenderTarget& target,
                                         const kiv::DetectedShape& shape,
                                         const kiv::Paint& paint) {
  return shapeLocked(target, shape, paint, true);
}

base::Status SDFAccelerator::shapeLocked(const kiv::GPURenderTarget& target,
                                         const kiv::DetectedShape& shape, const kiv::Paint& paint,
                                         bool stroked) {
  std::unique_lock lock(mu);
  if (!gpuReady) {
    // No queue is made for a target without a device: its statistics only steer the GPU
    // route, and a queue made here would be dropped again at the flush before the CPU
    // draws, for every call of a program that draws many small shapes.
    const kiv::GPUTargetState state = stateFor(target);
    lock.unlock();
    // The CPU's shape drawer has no clip.
    if (state.ClipRect || state.ClipRRect || state.ClipUnsupported) return ErrFallbackToCPU;
    kiv::SDFAccelerator& cpu = state.ForceSDF ? cpuFallbackForced : cpuFallback;
    return stroked ? cpu.StrokeShape(target, shape, paint) : cpu.FillShape(target, shape, paint);
  }
  auto q = prepareTarget(target);
  if (!q) return std::unexpected(q.error());
  ++(*q)->sceneStats.ShapeCount;
  if (computeRouted(**q)) {
    if (!queuesEmpty(**q)) return ErrFlushFirst;
    return stroked ? tiloraAccel->StrokeShape(target, shape, paint)
                   : tiloraAccel->FillShape(target, shape, paint);
  }
  if (!(*q)->state.ForceSDF && !stroked && tooNarrowForSDF(shape)) return ErrFallbackToCPU;
  // The shader's ellipse distance is exact on the axes only; the path route draws ellipses.
  if (shape.Kind == kiv::ShapeKind::Ellipse) return ErrFallbackToCPU;
  // Far beyond the target, float32 quads and distances lose the pixel: the path route cuts
  // such shapes down to the target first.
  const double pad = stroked ? kiv::detail::deviceStrokeWidth(paint).geometry / 2 : 0;
  if (farBeyond(shape, target, pad)) return ErrFallbackToCPU;
  if (stroked && !sdfStrokeKeepsCorners(shape, paint)) return ErrFallbackToCPU;
  const std::optional<SDFRenderShape> s = DetectedShapeToRenderShape(shape, paint, stroked);
  if (!s) return ErrFallbackToCPU;
  if (auto st = makeRoom(**q, queueKind::sdf, sdfVertexSize * sdfVerticesPerShape); !st) {
    return st;
  }
  noteAppend(**q, queueKind::sdf);
  (*q)->shapes.push_back(*s);
  return base::Ok();
}

// Paths.

base::Status SDFAccelerator::FillPath(const kiv::GPURenderTarget& target, const kiv::Path& path,
                                      const kiv::Paint& paint) {
  // Without a device every path is declined: no lock for that.
  if (!gpuReady.load(std::memory_order_relaxed)) return ErrFallbackToCPU;
  std::lock_guard lock(mu);
  return fillPathLocked(target, path, paint);
}

base::Status SDFAccelerator::fillPathLocked(const kiv::GPURenderTarget& target,
                                            const kiv::Path& path, const kiv::Paint& paint) {
  if (!gpuReady) return ErrFallbackToCPU;
  auto prepared = prepareTarget(target);
  if (!prepared) return std::unexpected(prepared.error());
  targetQueue& q = **prepared;
  ++q.sceneStats.ShapeCount;
  ++q.sceneStats.PathCount;
  if (computeRouted(q)) {
    if (!queuesEmpty(q)) return ErrFlushFirst;
    return tiloraAccel->FillPath(target, path, paint);
  }
  if (!pathFinite(path)) return ErrFallbackToCPU;
  // A path of next to no area (a fill under a singular transform) draws nothing, as on the
  // CPU: asked before the fold below, whose points off the line would make it a polygon.
  if (PathIsHairline(path.Elements())) return base::Ok();
  const std::array<float, 4> color = premultiplied(getColorFromPaint(paint));
  // Far-off points lose the precision of float vertices: what lies beyond the target is
  // folded onto a rectangle just outside it first, keeping every visible pixel's winding.
  const kiv::detail::clipRect visible = kiv::detail::fillClipRect(target.Width, target.Height);
  std::optional<kiv::Path> reduced;
  if (!kiv::detail::pathWithin(path, visible)) {
    reduced = kiv::detail::reducePathForFill(path, visible);
  }
  return queueFill(q, reduced ? *reduced : path, paint, color);
}

base::Status SDFAccelerator::queueFill(targetQueue& q, const kiv::Path& path,
                                       const kiv::Paint& paint, const std::array<float, 4>& color) {
  if (std::optional<std::vector<kiv::Point>> points = extractConvexPolygon(path);
      points && thickness(*points) >= kMinConvexThickness && convexFringe(*points)) {
    const uint64_t bytes = points->size() * convexVerticesPerPoint * convexVertexSize;
    if (auto st = makeRoom(q, queueKind::convex, bytes); !st) return st;
    noteAppend(q, queueKind::convex);
    q.convex.push_back(ConvexDrawCommand{std::move(*points), color});
    q.convexBytes += bytes;
    return base::Ok();
  }

  // A polygon of n points fans into n - 2 triangles of six floats.
  FanTessellator fan(std::max(fanInitialVertexCapacity, 6 * path.Elements().size()));
  if (fan.TessellatePath(path.Elements()) == 0) return base::Ok();
  const uint64_t bytes = fan.Vertices().size() * sizeof(float);
  if (auto st = makeRoom(q, queueKind::stencil, bytes); !st) return st;
  noteAppend(q, queueKind::stencil);
  q.stencilBytes += bytes;
  q.stencil.push_back(StencilPathCommand{
      .Vertices = fan.TakeVertices(),
      .CoverQuad = fan.CoverQuad(),
      .Color = color,
      .FillRule = paint.FillRule,
  });
  return base::Ok();
}

base::Status SDFAccelerator::StrokePath(const kiv::GPURenderTarget& target, const kiv::Path& path,
                                        const kiv::Paint& paint) {
  {
    std::lock_guard lock(mu);
    // With the GPU side off the outline would only be declined: the CPU strokes the path.
    if (!gpuReady) return ErrFallbackToCPU;
    auto prepared = prepareTarget(target);
    if (!prepared) return std::unexpected(prepared.error());
    targetQueue& q = **prepared;
    ++q.sceneStats.ShapeCount, ++q.sceneStats.PathCount;
    if (computeRouted(q)) {
      if (paint.IsDashed()) return ErrFallbackToCPU;
      if (!queuesEmpty(q)) return ErrFlushFirst;
      return tiloraAccel->StrokePath(target, path, paint);
    }
  }
  if (path.Elements().empty()) return base::Ok();
  // The expander has no use for non-finite points; the CPU stroker drops them.
  if (!pathFinite(path)) return ErrFallbackToCPU;

  // Device pixels, as the software renderer strokes: the user-unit width times the
  // matrix's scale, at least one pixel, and thinner strokes fainter.
  const kiv::detail::strokeWidth width = kiv::detail::deviceStrokeWidth(paint);
  stroke::Stroke style;
  style.Width = width.geometry;
  style.Cap = static_cast<stroke::LineCap>(static_cast<int64_t>(paint.EffectiveLineCap()));
  style.Join = static_cast<stroke::LineJoin>(static_cast<int64_t>(paint.EffectiveLineJoin()));
  style.MiterLimit = paint.EffectiveMiterLimit();
  if (!(style.MiterLimit > 0)) style.MiterLimit = 4;  // as the software renderer
  stroke::StrokeExpander expander(style);
  expander.SetTolerance(kStrokeTolerance);
  // Kept by each thread from stroke to stroke, so that a long outline is not grown afresh
  // every time.
  thread_local std::vector<stroke::PathElement> input, outline;
  thread_local kiv::Path outlinePath;
  input.clear();
  outline.clear();
  outlinePath.Clear();
  // Dashed and cut to the target as the software renderer does; the outline is stencilled
  // like any other fill.
  kiv::detail::appendStrokeInput(path, paint, width.geometry, target.Width, target.Height,
                                 input);
  expander.ExpandInto(input, outline);
  if (outline.empty()) return base::Ok();

  // The outline's overlaps at joins and self-crossings are covered twice: only non-zero
  // fills them, as the CPU routes do, whatever rule the paint carries for fills.
  kiv::Paint nonZero = kiv::detail::withCoverage(paint, width.coverage);
  nonZero.FillRule = kiv::FillRule::NonZero;
  kiv::detail::appendStrokeElementsToPath(outline, outlinePath);
  return FillPath(target, outlinePath, nonZero);
}

// Text.

template <class Engine, class Batch>
base::Status SDFAccelerator::textLocked(std::unique_ptr<Engine>& engine,
                                        std::vector<Batch> targetQueue::*queue, queueKind kind,
                                        textCounters& counters,
                                        const kiv::GPURenderTarget& target,
                                        const std::any& face, std::string_view s, double x,
                                        double y, kiv::RGBA color, const kiv::Matrix& matrix,
                                        double deviceScale) {
  const auto* f = std::any_cast<std::shared_ptr<text::Face>>(&face);
  if (f == nullptr || !*f) return ErrFallbackToCPU;
  std::lock_guard lock(mu);
  if (!gpuReady) return ErrFallbackToCPU;
  auto prepared = prepareTarget(target);
  if (!prepared) return std::unexpected(prepared.error());
  targetQueue& q = **prepared;
  ++q.sceneStats.TextCount;
  if (!engine) engine = std::make_unique<Engine>();
  // A full atlas evicts none of the atlases that any target's queued runs sample: their
  // batches are drawn from the atlas textures as they are at that target's flush.
  const AtlasesInUse inUse = [&] {
    std::vector<int64_t> used;
    for (const auto& [key, other] : targets) {
      for (const Batch& b : other.*queue) used.push_back(atlasOf(b));
    }
    return used;
  };
  const uint64_t evicted = engine->Evictions();
  base::Result<std::vector<Batch>> batches = engine->LayoutText(
      f->get(), s, target.Width, target.Height, x, y, color, matrix, deviceScale, inUse);
  counters.evictions += engine->Evictions() - evicted;
  if (!batches) {
    // Every atlas is full and sampled by queued runs or by this one. When this target's
    // queued runs are among them, they are drawn first and the run is offered again.
    const bool full = base::As<text::msdf::AtlasFullError>(batches.error()) != nullptr ||
                      base::As<text::GlyphMaskAtlasFullError>(batches.error()) != nullptr;
    if (full && !(q.*queue).empty()) return ErrFlushFirst;
    return ErrFallbackToCPU;
  }
  uint64_t quads = 0;
  for (const Batch& b : *batches) quads += b.Quads.size();
  if (quads == 0) return base::Ok();
  const uint64_t bytes = quads * textQuadVertexBytes;
  if (auto st = makeRoom(q, kind, bytes); !st) return st;
  noteAppend(q, kind);
  std::vector<Batch>& queued = q.*queue;
  // The runs queued since the last cut are drawn in one group, one after the other, so a
  // run drawn like the one before it joins that one's quads (same order, same pixels).
  size_t first = 0;  // the first run since the last cut
  if (!q.segments.empty()) {
    first = kind == queueKind::text ? q.segments.back().textCount : q.segments.back().glyphCount;
  }
  for (Batch& b : *batches) {
    if (b.Quads.empty()) continue;
    if (queued.size() > first && sameDraw(queued.back(), b)) {
      queued.back().Quads.insert(queued.back().Quads.end(), b.Quads.begin(), b.Quads.end());
    } else {
      queued.push_back(std::move(b));
    }
  }
  (kind == queueKind::text ? q.textBytes : q.glyphMaskBytes) += bytes;
  return base::Ok();
}

void SDFAccelerator::textCounters::count(const base::Status& st) {
  if (st) {
    ++runs;
  } else if (!base::Is(st.error(), ErrFlushFirst)) {
    ++declined;
  }
}

base::Status SDFAccelerator::DrawText(const kiv::GPURenderTarget& target, const std::any& face,
                                      std::string_view s, double x, double y, kiv::RGBA color,
                                      const kiv::Matrix& matrix, double deviceScale) {
  base::Status st = textLocked(textEngine, &targetQueue::text, queueKind::text, msdfCounters,
                               target, face, s, x, y, color, matrix, deviceScale);
  msdfCounters.count(st);
  return st;
}

base::Status SDFAccelerator::DrawGlyphMaskText(const kiv::GPURenderTarget& target,
                                               const std::any& face, std::string_view s, double x,
                                               double y, kiv::RGBA color,
                                               const kiv::Matrix& matrix, double deviceScale) {
  base::Status st = textLocked(glyphMaskEngine, &targetQueue::glyphs, queueKind::glyphMask,
                               glyphMaskCounters, target, face, s, x, y, color, matrix,
                               deviceScale);
  glyphMaskCounters.count(st);
  return st;
}

SDFAccelerator::TextRouteStats SDFAccelerator::TextStats() const {
  return {.MSDFRuns = msdfCounters.runs.load(),
          .MSDFDeclined = msdfCounters.declined.load(),
          .MSDFEvictions = msdfCounters.evictions.load(),
          .GlyphMaskRuns = glyphMaskCounters.runs.load(),
          .GlyphMaskDeclined = glyphMaskCounters.declined.load(),
          .GlyphMaskEvictions = glyphMaskCounters.evictions.load()};
}

}  // namespace kiv::internal::gpu
