// Clips and flush. Every clip change opens a segment that remembers the clip and where
// the five queues stood; a flush cuts the queues at the segments into scissor groups and
// hands them to the render session, which draws them in one pass.
#include <algorithm>
#include <utility>

#include "kiv/internal/gpu/sdf_accelerator.h"

namespace kiv::internal::gpu {

void SDFAccelerator::recordScissorSegment() {
  scissorSegments.push_back(scissorSegment{
      .rect = clipRect,
      .clipRRect = clipRRect,
      .sdfCount = pendingShapes.size(),
      .convexCount = pendingConvexCommands.size(),
      .stencilCount = pendingStencilPaths.size(),
      .textCount = pendingTextBatches.size(),
      .glyphCount = pendingGlyphMaskBatches.size(),
  });
}

void SDFAccelerator::SetClipRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  std::lock_guard lock(mu);
  clipRect = ScissorRect{x, y, w, h};
  recordScissorSegment();
}

void SDFAccelerator::ClearClipRect() {
  std::lock_guard lock(mu);
  clipRect.reset();
  recordScissorSegment();
}

void SDFAccelerator::SetClipRRect(float x, float y, float w, float h, float radius) {
  std::lock_guard lock(mu);
  clipRRect = ClipParams{.RectX1 = x, .RectY1 = y, .RectX2 = x + w, .RectY2 = y + h,
                         .Radius = radius, .Enabled = 1};
  recordScissorSegment();
}

void SDFAccelerator::ClearClipRRect() {
  std::lock_guard lock(mu);
  clipRRect.reset();
  recordScissorSegment();
}

bool SDFAccelerator::queuesEmpty() const {
  return pendingShapes.empty() && pendingConvexCommands.empty() && pendingStencilPaths.empty() &&
         pendingTextBatches.empty() && pendingGlyphMaskBatches.empty();
}

void SDFAccelerator::BeginFrame() {
  std::lock_guard lock(mu);
  clipRect.reset();
  if (session) session->BeginFrame();
  // A full atlas declines every new glyph; start it afresh between frames, once nothing
  // queued refers to it and the GPU no longer samples it.
  if ((msdfAtlasFull || glyphMaskAtlasFull) && queuesEmpty()) {
    if (device) (void)device->WaitIdle();
    if (msdfAtlasFull && textEngine) textEngine->Destroy();
    if (glyphMaskAtlasFull && glyphMaskEngine) glyphMaskEngine->Destroy();
    msdfAtlasFull = glyphMaskAtlasFull = false;
  }
}

bool SDFAccelerator::CanRenderDirect() {
  std::lock_guard lock(mu);
  return gpuReady && session != nullptr;
}

void SDFAccelerator::SetSurfaceTarget(std::any view, uint32_t width, uint32_t height) {
  std::lock_guard lock(mu);
  if (!session) return;
  if (!view.has_value()) {
    session->SetSurfaceTarget(nullptr, 0, 0);
    return;
  }
  std::shared_ptr<strova::TextureView> tv;
  if (const auto* v = std::any_cast<std::shared_ptr<strova::TextureView>>(&view)) {
    tv = *v;
  } else if (const auto* a = std::any_cast<std::shared_ptr<halTextureViewAccessor>>(&view);
             a != nullptr && *a) {
    tv = (*a)->HalTextureView();
  }
  if (!tv) {
    Logger()->Warn(
        "SetSurfaceTarget: view is not *strova.TextureView and has no HalTextureView() "
        "accessor");
    return;
  }
  // The pass resolves its 4x samples into the view with BGRA8Unorm pipelines over the
  // frame's size; any other view would record an invalid pass.
  if (tv->Format() != proxel::TextureFormat::BGRA8Unorm || tv->SampleCount() != 1 ||
      tv->Size().Width != width || tv->Size().Height != height || width == 0 || height == 0) {
    Logger()->Warn(
        "SetSurfaceTarget: view is not a single-sample BGRA8Unorm view of the frame's size",
        {{"format", proxel::ToString(tv->Format())},
         {"samples", tv->SampleCount()},
         {"viewWidth", tv->Size().Width},
         {"viewHeight", tv->Size().Height},
         {"width", width},
         {"height", height}});
    return;
  }
  session->SetSurfaceTarget(std::move(tv), width, height);
  Logger()->Debug("SetSurfaceTarget configured", {{"width", width}, {"height", height}});
}

std::vector<ScissorGroup> SDFAccelerator::buildScissorGroups() const {
  std::vector<ScissorGroup> groups;
  const auto add = [&](const std::optional<ScissorRect>& rect,
                       const std::optional<ClipParams>& rrect, const scissorSegment& from,
                       const scissorSegment& to) {
    const auto slice = [](const auto& q, size_t a, size_t b) {
      return std::vector(q.begin() + static_cast<std::ptrdiff_t>(a),
                         q.begin() + static_cast<std::ptrdiff_t>(b));
    };
    if (from.sdfCount == to.sdfCount && from.convexCount == to.convexCount &&
        from.stencilCount == to.stencilCount && from.textCount == to.textCount &&
        from.glyphCount == to.glyphCount) {
      return;
    }
    ScissorGroup& g = groups.emplace_back();
    g.Rect = rect;
    g.ClipRRect = rrect;
    g.SDFShapes = slice(pendingShapes, from.sdfCount, to.sdfCount);
    g.ConvexCommands = slice(pendingConvexCommands, from.convexCount, to.convexCount);
    g.StencilPaths = slice(pendingStencilPaths, from.stencilCount, to.stencilCount);
    g.TextBatches = slice(pendingTextBatches, from.textCount, to.textCount);
    g.GlyphMaskBatches = slice(pendingGlyphMaskBatches, from.glyphCount, to.glyphCount);
  };
  const scissorSegment start{};
  const scissorSegment end{.rect = std::nullopt,
                           .clipRRect = std::nullopt,
                           .sdfCount = pendingShapes.size(),
                           .convexCount = pendingConvexCommands.size(),
                           .stencilCount = pendingStencilPaths.size(),
                           .textCount = pendingTextBatches.size(),
                           .glyphCount = pendingGlyphMaskBatches.size()};
  if (scissorSegments.empty()) {
    add(std::nullopt, std::nullopt, start, end);
    return groups;
  }
  add(std::nullopt, std::nullopt, start, scissorSegments.front());
  for (size_t i = 0; i < scissorSegments.size(); ++i) {
    const scissorSegment& s = scissorSegments[i];
    add(s.rect, s.clipRRect, s, i + 1 < scissorSegments.size() ? scissorSegments[i + 1] : end);
  }
  return groups;
}

base::Status SDFAccelerator::Flush(const kiv::GPURenderTarget& target) {
  std::lock_guard lock(mu);
  const kiv::PipelineMode mode = effectivePipelineMode();
  const std::shared_ptr<base::Logger> log = Logger();
  if (log->Enabled(base::LogLevel::kDebug)) {
    log->Debug("Flush", {{"sdf", pendingShapes.size()},
                         {"convex", pendingConvexCommands.size()},
                         {"stencil", pendingStencilPaths.size()},
                         {"text", pendingTextBatches.size()},
                         {"glyphMask", pendingGlyphMaskBatches.size()},
                         {"mode", kiv::ToString(mode)}});
  }
  sceneStats = {};
  if (tiloraAccel && mode == kiv::PipelineMode::Compute && tiloraAccel->PendingCount() > 0) {
    if (auto st = tiloraAccel->Flush(target); !st) {
      log->Debug("tilora compute flush failed, render-pass fallback", {{"err", st.error()}});
    }
  }
  // Work queued for another target (a second context sharing the accelerator) is drawn
  // into that target, never into this one.
  return flushLocked(pendingTarget ? *pendingTarget : target);
}

base::Status SDFAccelerator::flushLocked(const kiv::GPURenderTarget& target) {
  if (queuesEmpty()) return base::Ok();
  if (!device) {
    if (auto st = initGPU(); !st) {
      Logger()->Warn("GPU init failed, using CPU fallback", {{"err", st.error()}});
      return ErrFallbackToCPU;
    }
  }
  if (!session) buildRenderersLocked();
  std::vector<ScissorGroup> groups = buildScissorGroups();
  pendingShapes.clear();
  pendingConvexCommands.clear();
  pendingStencilPaths.clear();
  pendingTextBatches.clear();
  pendingGlyphMaskBatches.clear();
  convexBytes = stencilBytes = textBytes = glyphMaskBytes = 0;
  scissorSegments.clear();
  pendingTarget.reset();
  // Work queued from now on is still under the clip that is set.
  if (clipRect || clipRRect) recordScissorSegment();

  std::vector<TextBatch> textBatches;
  std::vector<GlyphMaskBatch> glyphBatches;
  for (const ScissorGroup& g : groups) {
    textBatches.insert(textBatches.end(), g.TextBatches.begin(), g.TextBatches.end());
    glyphBatches.insert(glyphBatches.end(), g.GlyphMaskBatches.begin(), g.GlyphMaskBatches.end());
  }
  if (!textBatches.empty() && textEngine) {
    if (auto st = syncTextAtlases(textBatches); !st) {
      Logger()->Warn("atlas sync failed", {{"err", st.error()}});
      for (ScissorGroup& g : groups) g.TextBatches.clear();
    }
  }
  if (!glyphBatches.empty() && glyphMaskEngine) {
    if (auto st = syncGlyphMaskAtlases(glyphBatches); !st) {
      Logger()->Warn("glyph mask atlas sync failed", {{"err", st.error()}});
      for (ScissorGroup& g : groups) g.GlyphMaskBatches.clear();
    }
  }

  if (auto st = session->RenderFrameGrouped(target, groups); !st) {
    int64_t items = 0;
    for (const ScissorGroup& g : groups) {
      items += static_cast<int64_t>(g.SDFShapes.size() + g.ConvexCommands.size() +
                                    g.StencilPaths.size() + g.TextBatches.size() +
                                    g.GlyphMaskBatches.size());
    }
    Logger()->Warn("render session error", {{"groups", groups.size()},
                                            {"totalItems", items},
                                            {"err", st.error()}});
    return st;
  }
  return base::Ok();
}

base::Status SDFAccelerator::syncTextAtlases(std::span<const TextBatch> batches) {
  if (auto st = textEngine->SyncAtlasTextures(*device, *queue); !st) return st;
  // Each batch is drawn from its own atlas.
  for (const TextBatch& b : batches) {
    session->SetTextAtlasView(b.AtlasIndex, textEngine->AtlasTextureView(b.AtlasIndex));
  }
  return base::Ok();
}

base::Status SDFAccelerator::syncGlyphMaskAtlases(std::span<const GlyphMaskBatch> batches) {
  if (auto st = glyphMaskEngine->SyncAtlasTextures(*device, *queue); !st) return st;
  const bool hasLCD =
      std::any_of(batches.begin(), batches.end(), [](const GlyphMaskBatch& b) { return b.IsLCD; });
  if (auto st = session->ensureGlyphMaskPipeline(hasLCD); !st) return st;
  for (size_t i = 0; i < batches.size(); ++i) {
    const GlyphMaskBatch& b = batches[i];
    std::shared_ptr<strova::TextureView> view = glyphMaskEngine->PageTextureView(b.AtlasPageIndex);
    if (!view) {
      Logger()->Warn("glyph mask atlas page not synced — text skipped",
                     {{"pageIndex", b.AtlasPageIndex},
                      {"batchIndex", i},
                      {"quads", b.Quads.size()}});
      continue;
    }
    session->SetGlyphMaskAtlasView(static_cast<int64_t>(i), std::move(view), b.IsLCD);
  }
  return base::Ok();
}

}  // namespace kiv::internal::gpu
