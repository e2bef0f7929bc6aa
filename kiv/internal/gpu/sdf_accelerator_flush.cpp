// Clips and flush. Every clip change opens a segment that remembers the clip and where
// the five queues stood; a flush cuts the queues at the segments into scissor groups and
// hands them to the render session, which draws them in one pass.
#include <algorithm>
#include <functional>
#include <iterator>
#include <type_traits>
#include <utility>

#include "kiv/internal/gpu/sdf_accelerator.h"

namespace kiv::internal::gpu {

namespace {

// Turns origin and size into corners: {10, 20, 100, 50, 8} gives RectX1 10, RectY1 20, RectX2 110,
// RectY2 70 and Radius 8. No rounded clip stays an empty optional rather than a ClipParams that is
// switched off.
std::optional<ClipParams> rrectParams(const std::optional<std::array<float, 5>>& r) {
  if (!r) return std::nullopt;
  const auto [x, y, w, h, radius] = *r;
  return ClipParams{.RectX1 = x, .RectY1 = y, .RectX2 = x + w, .RectY2 = y + h,
                    .Radius = radius, .Enabled = 1};
}

}  // namespace

bool SDFAccelerator::sameCounts(const scissorSegment& s, const targetQueue& q) {
  return s.sdfCount == q.shapes.size() && s.convexCount == q.convex.size() &&
         s.stencilCount == q.stencil.size() && s.textCount == q.text.size() &&
         s.glyphCount == q.glyphs.size();
}

// The recorded lengths are start indices. With three shapes and one convex polygon queued, the cut
// holds 3 and 1, so the next shape, at index 3, is the first one under this clip.
void SDFAccelerator::recordScissorSegment(targetQueue& q) {
  q.segments.push_back(scissorSegment{
      .rect = q.clipRect,
      .clipRRect = q.clipRRect,
      .sdfCount = q.shapes.size(),
      .convexCount = q.convex.size(),
      .stencilCount = q.stencil.size(),
      .textCount = q.text.size(),
      .glyphCount = q.glyphs.size(),
  });
}

// Must run before the item is appended, since the cut has to record the index the item is about to
// take. Shapes A and B, text T and shape C give cuts at shape/text lengths 0/0, 2/0 and 2/1, hence
// the groups A B, then T, then C.
void SDFAccelerator::noteAppend(targetQueue& q, queueKind kind) {
  // The session draws a group's kinds one after the other; a cut keeps each group to
  // one kind, so that the frame is drawn in call order.
  // The first item's cut carries the clip the queue starts under.
  if (queuesEmpty(q) || (q.lastKind && *q.lastKind != kind)) recordScissorSegment(q);
  q.lastKind = kind;
}

// Only clip changes cut the queue. The whole state is stored first, so a change of another field,
// such as ForceSDF, takes hold even when the clip comparison below returns early.
void SDFAccelerator::applyState(targetQueue& q, const kiv::GPUTargetState& state) {
  q.state = state;
  std::optional<ScissorRect> rect;
  if (state.ClipRect) rect = *state.ClipRect;
  const std::optional<ClipParams> rrect = rrectParams(state.ClipRRect);
  // Two absent clips are equal, and two present ones are equal when their byte forms match.
  const auto sameRRect = [](const std::optional<ClipParams>& a, const std::optional<ClipParams>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->Bytes() == b->Bytes();
  };
  if (rect == q.clipRect && sameRRect(rrect, q.clipRRect)) return;
  q.clipRect = rect;
  q.clipRRect = rrect;
  // With nothing queued there is nothing to separate. The clip is kept in q, and noteAppend writes
  // it into the cut it makes for the first item.
  if (queuesEmpty(q)) return;
  // A clip that nothing was queued under leaves no cut, and a clip set again after such a
  // one goes on with the group before it: a context sets its clip around every call, so
  // the calls under one clip are one group and one draw, not a group each.
  if (!q.segments.empty() && sameCounts(q.segments.back(), q)) {
    // Say clip A covers two shapes, then B is set and then A again with nothing queued between.
    // The cut for B at length 2 is removed, A's cut is last again, and the next shape joins A's
    // group. Were the third clip C instead, a cut for C at length 2 would take B's place.
    q.segments.pop_back();
    if (!q.segments.empty() && q.segments.back().rect == rect &&
        sameRRect(q.segments.back().clipRRect, rrect)) {
      return;
    }
  }
  recordScissorSegment(q);
}

// A new entry takes the accelerator-wide state before it is returned. The reference holds until
// the entry is erased, so it must not be used after forgetIfIdle or dropQueuedWork.
SDFAccelerator::targetQueue& SDFAccelerator::queueFor(const kiv::GPURenderTarget& target) {
  auto [it, made] = targets.try_emplace(target.Data.data());
  targetQueue& q = it->second;
  // The map key is only the address of the pixels, so the rest of the target's description is
  // refreshed at each call.
  q.target = target;
  if (made) applyState(q, wideState);
  return q;
}

kiv::GPUTargetState SDFAccelerator::stateFor(const kiv::GPURenderTarget& target) const {
  const auto it = targets.find(target.Data.data());
  return it != targets.end() ? it->second.state : wideState;
}

// An entry with a loss still to report has to stay even when its queues are empty, or the next
// Flush would find no entry and answer Ok for work that was never drawn.
void SDFAccelerator::forgetIfIdle(const kiv::GPURenderTarget& target) {
  const auto it = targets.find(target.Data.data());
  if (it == targets.end()) return;
  const targetQueue& q = it->second;
  if (queuesEmpty(q) && !q.lost && (!q.ownState || q.state == kiv::GPUTargetState{})) {
    targets.erase(it);
  }
}

// The cuts go together with the queues because their counts index into them. The clip, the state
// and any recorded loss stay, so new work starts under the clip in force.
void SDFAccelerator::clearWork(targetQueue& q) {
  q.shapes.clear();
  q.convex.clear();
  q.stencil.clear();
  q.text.clear();
  q.glyphs.clear();
  q.segments.clear();
  q.lastKind.reset();
  q.convexBytes = q.stencilBytes = q.textBytes = q.glyphMaskBytes = 0;
}

// Has to run while the compute tier still holds its work, since the tier is asked what is pending
// for each target. That question and the queue check come before clearWork, which would erase the
// evidence.
void SDFAccelerator::dropQueuedWork(const base::Error& why) {
  for (auto& [key, q] : targets) {
    const bool tierWork = tiloraAccel && tiloraAccel->PendingFor(q.target);
    if (!queuesEmpty(q) || tierWork) q.lost = why;
    clearWork(q);
    q.sceneStats = {};
  }
  // What remains is entries whose next Flush has a loss to report, including one from an earlier
  // drop that has not been reported yet.
  std::erase_if(targets, [](const auto& e) { return !e.second.lost; });
}

// Once ownState is set, setWide and BeginFrame pass this target by. The final forgetIfIdle keeps
// an idle target with a default state from occupying the map.
void SDFAccelerator::SetTargetState(const kiv::GPURenderTarget& target,
                                    const kiv::GPUTargetState& state) {
  std::lock_guard lock(mu);
  targetQueue& q = queueFor(target);
  q.ownState = true;
  applyState(q, state);
  forgetIfIdle(target);
}

// Takes mu itself, and the mutex is not recursive, so a caller that already holds it would
// deadlock. The change edits the wide state in place, so setting one field leaves the others as
// they were.
void SDFAccelerator::setWide(const std::function<void(kiv::GPUTargetState&)>& change) {
  std::lock_guard lock(mu);
  change(wideState);
  // WorkScope reads this copy without the lock, so it has to follow each change of ForceSDF.
  wideForceSDF.store(wideState.ForceSDF, std::memory_order_relaxed);
  for (auto& [key, q] : targets) {
    if (!q.ownState) applyState(q, wideState);
  }
}

void SDFAccelerator::SetForceSDF(bool force) {
  setWide([&](kiv::GPUTargetState& s) { s.ForceSDF = force; });
}

void SDFAccelerator::SetClipRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  setWide([&](kiv::GPUTargetState& s) { s.ClipRect = std::array<uint32_t, 4>{x, y, w, h}; });
}

void SDFAccelerator::ClearClipRect() {
  setWide([](kiv::GPUTargetState& s) { s.ClipRect.reset(); });
}

void SDFAccelerator::SetClipRRect(float x, float y, float w, float h, float radius) {
  setWide([&](kiv::GPUTargetState& s) { s.ClipRRect = std::array<float, 5>{x, y, w, h, radius}; });
}

void SDFAccelerator::ClearClipRRect() {
  setWide([](kiv::GPUTargetState& s) { s.ClipRRect.reset(); });
}

bool SDFAccelerator::queuesEmpty(const targetQueue& q) {
  return q.shapes.empty() && q.convex.empty() && q.stencil.empty() && q.text.empty() &&
         q.glyphs.empty();
}

// Does by hand what setWide does, because the session must be told under the same lock. ForceSDF
// is not touched here, so wideForceSDF needs no update.
void SDFAccelerator::BeginFrame() {
  std::lock_guard lock(mu);
  wideState.ClipRect.reset();
  for (auto& [key, q] : targets) {
    if (!q.ownState) applyState(q, wideState);
  }
  if (session) session->BeginFrame();
}

bool SDFAccelerator::CanRenderDirect() {
  std::lock_guard lock(mu);
  return gpuReady && session != nullptr;
}

void SDFAccelerator::SetSurfaceTarget(std::any view, uint32_t width, uint32_t height) {
  std::lock_guard lock(mu);
  // A view offered before there is a session is not remembered, so the surface has to be set after
  // a device is adopted. Adoption also builds a new session, to which no earlier view is passed
  // on.
  if (!session) return;
  if (!view.has_value()) {
    session->SetSurfaceTarget(nullptr, 0, 0);
    return;
  }
  std::shared_ptr<strova::TextureView> tv;
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, which lets
  // the two accepted kinds be tried in turn. The match is exact.
  if (const auto* v = std::any_cast<std::shared_ptr<strova::TextureView>>(&view)) {
    tv = *v;
  } else if (const auto* a = std::any_cast<std::shared_ptr<halTextureViewAccessor>>(&view);
             a != nullptr && *a) {
    tv = (*a)->HalTextureView();
  }
  // Reached for a foreign type, a null pointer inside the any, or an accessor that returns no
  // view. Unlike an empty any, these do not select offscreen mode: the session keeps the target it
  // had.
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

std::vector<ScissorGroup> SDFAccelerator::buildScissorGroups(const targetQueue& q) const {
  return scissorGroupsOf(q);
}

// Moving elements out leaves the vectors at their old lengths, full of moved-from items, so
// clearWork must follow before the queue is used again.
std::vector<ScissorGroup> SDFAccelerator::takeScissorGroups(targetQueue& q) {
  std::vector<ScissorGroup> groups = scissorGroupsOf(q);
  clearWork(q);
  return groups;
}

// A queue given as const is copied into the groups; any other is moved from.
template <class Queue>
std::vector<ScissorGroup> SDFAccelerator::scissorGroupsOf(Queue& q) {
  std::vector<ScissorGroup> groups;
  const auto add = [&](const std::optional<ScissorRect>& rect,
                       const std::optional<ClipParams>& rrect, const scissorSegment& from,
                       const scissorSegment& to) {
    const auto slice = [](auto& v, size_t a, size_t b) {
      const auto from = v.begin() + static_cast<std::ptrdiff_t>(a);
      const auto to = v.begin() + static_cast<std::ptrdiff_t>(b);
      if constexpr (std::is_const_v<Queue>) {
        // The parentheses matter: braces would deduce a vector holding the two iterators instead
        // of the range between them.
        return std::vector(from, to);
      } else {
        return std::vector(std::make_move_iterator(from), std::make_move_iterator(to));
      }
    };
    // Empty ranges are normal. When a clip change is followed by an item of another kind,
    // applyState and noteAppend both cut at the same lengths, and the first of the two cuts covers
    // nothing.
    if (from.sdfCount == to.sdfCount && from.convexCount == to.convexCount &&
        from.stencilCount == to.stencilCount && from.textCount == to.textCount &&
        from.glyphCount == to.glyphCount) {
      return;
    }
    ScissorGroup& g = groups.emplace_back();
    g.Rect = rect;
    g.ClipRRect = rrect;
    g.SDFShapes = slice(q.shapes, from.sdfCount, to.sdfCount);
    g.ConvexCommands = slice(q.convex, from.convexCount, to.convexCount);
    g.StencilPaths = slice(q.stencil, from.stencilCount, to.stencilCount);
    g.TextBatches = slice(q.text, from.textCount, to.textCount);
    g.GlyphMaskBatches = slice(q.glyphs, from.glyphCount, to.glyphCount);
  };
  const scissorSegment start{};
  const scissorSegment end{.rect = std::nullopt,
                           .clipRRect = std::nullopt,
                           .sdfCount = q.shapes.size(),
                           .convexCount = q.convex.size(),
                           .stencilCount = q.stencil.size(),
                           .textCount = q.text.size(),
                           .glyphCount = q.glyphs.size()};
  // Without cuts, all the work forms one group under the queue's present clip, and an empty queue
  // gives no group at all.
  if (q.segments.empty()) {
    add(q.clipRect, q.clipRRect, start, end);
    return groups;
  }
  // Covers items queued ahead of the first cut. When noteAppend cut before the first item, this
  // range is empty and add drops it.
  add(std::nullopt, std::nullopt, start, q.segments.front());
  for (size_t i = 0; i < q.segments.size(); ++i) {
    const scissorSegment& s = q.segments[i];
    // Each cut reaches to the next one and the last to the end of the queues. Cuts at shape/text
    // lengths 0/0 and 2/0, with two shapes and one text batch queued, give shapes 0 to 1 and then
    // text batch 0.
    add(s.rect, s.clipRRect, s, i + 1 < q.segments.size() ? q.segments[i + 1] : end);
  }
  return groups;
}

base::Status SDFAccelerator::Flush(const kiv::GPURenderTarget& target) {
  std::lock_guard lock(mu);
  const auto it = targets.find(target.Data.data());
  const bool tierWork = tiloraAccel && tiloraAccel->PendingCount() > 0 &&
                        tiloraAccel->PendingFor(target);
  if (it == targets.end() && !tierWork) return base::Ok();
  base::Status st;
  if (it != targets.end()) {
    targetQueue& q = it->second;
    const std::shared_ptr<base::Logger> log = Logger();
    // The check spares building the field list when debug logging is off. The counts must be read
    // here, because flushLocked empties the queues.
    if (log->Enabled(base::LogLevel::kDebug)) {
      log->Debug("Flush", {{"sdf", q.shapes.size()},
                           {"convex", q.convex.size()},
                           {"stencil", q.stencil.size()},
                           {"text", q.text.size()},
                           {"glyphMask", q.glyphs.size()},
                           {"mode", kiv::ToString(effectivePipelineMode(q))}});
    }
    q.sceneStats = {};
    if (q.lost) {
      st = std::unexpected(*q.lost);
      // A loss is reported once; if it stayed, each later Flush of this target would fail too.
      q.lost.reset();
    } else {
      st = flushLocked(q);
    }
  }
  // The tier and the render pass never both hold work of one target (each asks for a
  // flush before taking work while the other holds some), so their order is the calls'.
  if (st && tierWork) st = tiloraAccel->Flush(target);
  forgetIfIdle(target);
  return st;
}

base::Status SDFAccelerator::flushLocked(targetQueue& q) {
  if (queuesEmpty(q)) return base::Ok();
  const kiv::GPURenderTarget target = q.target;
  // The work leaves the queue before anything can fail, so after an error the caller can draw it
  // again without a later flush drawing it a second time.
  std::vector<ScissorGroup> groups = takeScissorGroups(q);

  if (!device) {
    if (auto st = initGPU(); !st) {
      Logger()->Warn("GPU init failed, using CPU fallback", {{"err", st.error()}});
      return base::Errorf("gpu-sdf: no device for the queued work: {}", st.error());
    }
  }
  if (!session) buildRenderersLocked();

  std::vector<TextBatch> textBatches;
  std::vector<GlyphMaskBatch> glyphBatches;
  // Gathers the batches of all groups in drawing order. For glyph masks the position in this flat
  // list is the index under which syncGlyphMaskAtlases registers each batch's view.
  for (const ScissorGroup& g : groups) {
    textBatches.insert(textBatches.end(), g.TextBatches.begin(), g.TextBatches.end());
    glyphBatches.insert(glyphBatches.end(), g.GlyphMaskBatches.begin(), g.GlyphMaskBatches.end());
  }
  // Text that cannot be drawn fails the whole flush: the caller draws it all again, in
  // order, rather than a frame with holes.
  if (!textBatches.empty() && textEngine) {
    if (auto st = syncTextAtlases(textBatches); !st) {
      return base::Errorf("gpu-sdf: atlas sync: {}", st.error());
    }
  }
  if (!glyphBatches.empty() && glyphMaskEngine) {
    if (auto st = syncGlyphMaskAtlases(glyphBatches); !st) {
      return base::Errorf("gpu-sdf: glyph mask atlas sync: {}", st.error());
    }
  }

  if (auto st = session->RenderFrameGrouped(target, groups); !st) {
    // The total serves only the warning below.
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

// The atlases are uploaded before their views are asked for. Views are registered by atlas index,
// so batches that share an atlas just set the same view again.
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
  // One LCD batch anywhere in the flush is enough to ask for the LCD variant of the pipeline.
  const bool hasLCD =
      std::any_of(batches.begin(), batches.end(), [](const GlyphMaskBatch& b) { return b.IsLCD; });
  if (auto st = session->ensureGlyphMaskPipeline(hasLCD); !st) return st;
  for (size_t i = 0; i < batches.size(); ++i) {
    const GlyphMaskBatch& b = batches[i];
    std::shared_ptr<strova::TextureView> view = glyphMaskEngine->PageTextureView(b.AtlasPageIndex);
    // One page without a view fails the sync, and with it the whole flush, before the render pass
    // is started.
    if (!view) {
      return base::Errorf("glyph mask atlas page {} of batch {} not synced", b.AtlasPageIndex,
                          i);
    }
    // Unlike MSDF text, the key here is the batch's position across all groups, not its atlas
    // page, so two batches on one page get an entry each.
    session->SetGlyphMaskAtlasView(static_cast<int64_t>(i), std::move(view), b.IsLCD);
  }
  return base::Ok();
}

}  // namespace kiv::internal::gpu
