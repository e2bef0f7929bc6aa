// The render session's text kinds: MSDF and glyph-mask batches of all groups share one
// vertex and one index buffer per kind, each batch slot has its uniform buffer and bind
// group, and a group draws its range of the frame's draw calls.
#include <algorithm>

#include "kiv/internal/gpu/render_session.h"
#include "kiv/internal/gpu/text_data.h"

namespace kiv::internal::gpu {
namespace {

// Sums in 64 bits over either batch type. Both prepare functions read a total of 0 as nothing to
// draw, even when the span itself holds batches.
uint64_t countQuads(const auto& batches) {
  uint64_t n = 0;
  for (const auto& b : batches) n += b.Quads.size();
  return n;
}

// Appends uniform buffers of `size` bytes until `bufs` has n (or `limit`) entries, with an
// empty bind-group slot each; false when one could not be made.
bool growPool(strova::Device& device, std::vector<std::shared_ptr<strova::Buffer>>& bufs,
              std::vector<std::shared_ptr<strova::BindGroup>>& groups, size_t n, size_t limit,
              std::string_view label, std::string_view failure) {
  // Buffers and groups grow in step, so the two vectors must have equal length on entry. Entries
  // made before a failure stay, and a later call goes on from there. With 3 entries, n = 6 and
  // limit = 5, two are added and the result is false.
  while (bufs.size() < n) {
    if (bufs.size() >= limit) {
      Logger()->Warn(failure, {{"err", "uniform pool limit reached"}});
      return false;
    }
    const strova::BufferDescriptor d{fmt::format("{}_{}", label, bufs.size()), textUniformSize,
                                     strova::BufferUsageUniform | strova::BufferUsageCopyDst,
                                     false};
    auto buf = device.CreateBuffer(&d);
    if (!buf) {
      Logger()->Warn(failure, {{"err", buf.error()}});
      return false;
    }
    bufs.push_back(*buf);
    groups.emplace_back();
  }
  return true;
}

}  // namespace

// Every frame's quads use the same indices, 4i..4i+3 for quad i: the buffer keeps those of
// the most quads any frame had, and is written again only when a frame has more.
base::Result<bool> GPURenderSession::ensureQuadIndices(std::shared_ptr<strova::Buffer>& buf,
                                                       uint64_t& cap, uint64_t& written,
                                                       uint64_t quads, const std::string& label,
                                                       std::string_view what) {
  // No write is needed while the buffer already covers the frame: with 10 quads written, a frame
  // of 4 returns false here, and one of 25 goes on to build indices for 25.
  if (buf && quads <= written) return false;
  // The maximum matters when the buffer is missing but `written` is not 0: the rebuilt data then
  // still covers the larger earlier count.
  const std::vector<uint8_t> indices = buildTextIndexData(std::max(quads, written));
  auto r = growAndWrite(buf, cap, label, strova::BufferUsageIndex | strova::BufferUsageCopyDst,
                        indices, what);
  // A failed write leaves the buffer's contents unknown, so the count drops to 0 and the next call
  // with quads writes the indices again.
  written = r ? std::max(quads, written) : 0;
  return r;
}

// Stores the view that batches with this AtlasIndex will sample. Negative indices are ignored, and
// a gap is filled with null views: index 3 on an empty list gives four entries, the first three
// null. Bind groups are not touched here; prepareTextResources notices a changed view by comparing
// it with the one it last bound.
void GPURenderSession::SetTextAtlasView(int64_t index, std::shared_ptr<strova::TextureView> view) {
  if (index < 0) return;
  const auto i = static_cast<size_t>(index);
  if (textAtlasViews.size() <= i) textAtlasViews.resize(i + 1);
  textAtlasViews[i] = std::move(view);
}

// The clip layout first, so that the pipelines are made once, with it.
base::Status GPURenderSession::ensureTextPipeline() {
  if (auto st = ensureClipBindLayout(); !st) return st;
  if (!textPipeline) textPipeline = std::make_shared<MSDFTextPipeline>(device, queue);
  // Assigned before the ensure call, which needs the layout when it builds the pipeline.
  textPipeline->clipBindLayout = clipBindLayout;
  if (auto st = textPipeline->ensurePipelineWithStencil(); !st) {
    return base::Errorf("text pipeline: {}", st.error());
  }
  return {};
}

// Must have succeeded once before SetGlyphMaskAtlasView has any effect, since that method returns
// early without a pipeline object. Only the base pipeline is required: an LCD failure is logged
// and the status is still success.
base::Status GPURenderSession::ensureGlyphMaskPipeline(bool hasLCD) {
  if (auto st = ensureClipBindLayout(); !st) return st;
  if (!glyphMaskPipeline) glyphMaskPipeline = std::make_shared<GlyphMaskPipeline>(device, queue);
  glyphMaskPipeline->clipBindLayout = clipBindLayout;
  if (auto st = glyphMaskPipeline->ensurePipelineWithStencil(); !st) {
    return base::Errorf("glyph mask pipeline: {}", st.error());
  }
  if (hasLCD) {
    if (auto st = glyphMaskPipeline->ensureLCDPipelineWithStencil(); !st) {
      Logger()->Warn("glyph mask LCD pipeline init failed, falling back to grayscale",
                     {{"err", st.error()}});
    }
  }
  return {};
}

// Makes slots for n text batches; false means that the pools are shorter than n.
bool GPURenderSession::ensureTextBatchPools(size_t n) {
  const bool ok = growPool(*device, textUniformBufs, textBindGroups, n, uniformPoolLimit,
                           "session_text_uniform", "failed to create text uniform buffer");
  // Resized even after a failure, because the pool may have grown part of the way and the views
  // must stay parallel to the groups.
  textBindViews.resize(textBindGroups.size());
  return ok;
}

// Leaves the remembered views and kinds alone; SetGlyphMaskAtlasView resizes those to match before
// it reads them.
bool GPURenderSession::ensureGlyphMaskBatchPools(size_t n) {
  return growPool(*device, glyphMaskUniformBufs, glyphMaskBindGroups, n, uniformPoolLimit,
                  "session_glyph_mask_uniform", "failed to create glyph mask uniform buffer");
}

// Uploads the frame's text and builds one draw call per batch that has quads. An empty optional
// means there is no text to draw and the frame can go on, while an error fails the frame.
base::Result<std::optional<textFrameResources>> GPURenderSession::prepareTextResources(
    std::span<const TextBatch> batches) {
  if (batches.empty()) return std::nullopt;
  // Text that cannot be drawn fails the frame, so that the caller draws it again rather
  // than a frame without it.
  if (auto st = ensureTextPipeline(); !st) return base::Errorf("build text resources: {}", st.error());
  // One view that is set is enough to go on; a batch whose own atlas is missing is dealt with in
  // the loop below.
  if (std::none_of(textAtlasViews.begin(), textAtlasViews.end(),
                   [](const auto& v) { return v != nullptr; })) {
    Logger()->Warn("text atlas view is nil, skipping text rendering");
    return std::nullopt;
  }
  const uint64_t total = countQuads(batches);
  if (total == 0) return std::nullopt;
  const auto fail = [](const base::Error& e) { return base::Errorf("build text resources: {}", e); };

  textVertexStaging.clear();
  // Quads are packed in batch order with no gaps, and the index ranges computed below rely on
  // exactly this order.
  for (const TextBatch& b : batches) appendTextVertexData(b.Quads, textVertexStaging);
  auto vr = growAndWrite(textVertBuf, textVertBufCap, "session_text_verts",
                         strova::BufferUsageVertex | strova::BufferUsageCopyDst,
                         textVertexStaging, "text vertex buffer");
  if (!vr) return fail(vr.error());
  auto ir = ensureQuadIndices(textIdxBuf, textIdxBufCap, textIdxQuads, total,
                              "session_text_indices", "text index buffer");
  if (!ir) return fail(ir.error());
  if (*vr || *ir) {
    for (auto& g : textBindGroups) releaseObject(g);
  }

  // Batches beyond a pool that could not grow would have no uniform buffer: the flush
  // fails and names them, instead of indexing past the pool.
  if (!ensureTextBatchPools(batches.size())) {
    // Names the batches left out: with 3 buffers for 5 batches the message says 3 to 4.
    return fail(base::Errorf("no uniform buffer for text batches {} to {}", textUniformBufs.size(),
                             batches.size() - 1));
  }

  textFrameResources res{textVertBuf, textIdxBuf, {}};
  // Counts the quads of the batches before the current one. Each quad takes 6 indices, so batches
  // of 2, 0 and 3 quads give first index 0 with count 12, then first index 12 with count 18.
  uint64_t q0 = 0;
  for (size_t i = 0; i < batches.size(); ++i) {
    const TextBatch& b = batches[i];
    const uint64_t q = b.Quads.size();
    // An empty batch adds no draw call, but i still counts it, so every other batch keeps the
    // uniform slot of its own position.
    if (q == 0) continue;
    const auto u = makeTextUniform(b.Color, b.Transform, b.PxRange, b.AtlasSize);
    // Written on each prepare, also when the bind group is kept: the group refers to the buffer,
    // so new contents need no new group.
    if (auto st = queue->WriteBuffer(textUniformBufs[i], 0, u); !st) {
      return fail(base::Errorf("write text uniform[{}]: {}", i, st.error()));
    }
    // Each batch samples the atlas that holds its glyphs.
    const auto atlas = b.AtlasIndex >= 0 && static_cast<size_t>(b.AtlasIndex) < textAtlasViews.size()
                           ? textAtlasViews[static_cast<size_t>(b.AtlasIndex)]
                           : nullptr;
    textDrawCall call{static_cast<uint32_t>(6 * q0), static_cast<uint32_t>(6 * q), nullptr};
    if (atlas == nullptr) {
      Logger()->Warn("text atlas view is nil, skipping batch", {{"index", i}, {"atlas", b.AtlasIndex}});
      // The call stays in the list with nothing to draw. Its vertices are already in the shared
      // buffer, so q0 must still move past them or later batches would draw the wrong quads.
      call.indexCount = 0;
    } else {
      // A group is reused while the slot samples the same view; a different atlas in this slot
      // forces a new one.
      if (!textBindGroups[i] || textBindViews[i] != atlas) {
        releaseObject(textBindGroups[i]);
        strova::BindGroupDescriptor d{fmt::format("session_text_bind_{}", i),
                                      textPipeline->uniformLayout, {}};
        strova::BindGroupEntry e0, e1, e2;
        // Binding numbers 0, 1 and 2 are uniform, atlas view and sampler, and must agree with the
        // pipeline's uniformLayout.
        e0.Binding = 0, e0.Buffer = textUniformBufs[i], e0.Size = textUniformSize;
        e1.Binding = 1, e1.TextureView = atlas;
        e2.Binding = 2, e2.Sampler = textPipeline->sampler;
        d.Entries = {e0, e1, e2};
        auto g = device->CreateBindGroup(&d);
        if (!g) return fail(base::Errorf("create text bind group[{}]: {}", i, g.error()));
        textBindGroups[i] = *g;
        // Remembered only after the group was made, so that the comparison above describes the
        // group really held.
        textBindViews[i] = atlas;
      }
      call.bindGroup = textBindGroups[i];
    }
    res.drawCalls.push_back(std::move(call));
    q0 += q;
  }
  return res;
}

// Binds an atlas page to the batch slot of the same number. Call it before
// prepareGlyphMaskResources, which only reads the groups made here. Without a pipeline, with a
// null view or with a negative slot it does nothing.
void GPURenderSession::SetGlyphMaskAtlasView(int64_t slot, std::shared_ptr<strova::TextureView> view,
                                             bool isLCD) {
  if (!glyphMaskPipeline || !view || slot < 0) return;
  const auto i = static_cast<size_t>(slot);
  ensureGlyphMaskBatchPools(i + 1);
  // The pool's result is not needed: what counts is whether this slot exists, which can hold even
  // if growth stopped early.
  if (glyphMaskBindGroups.size() <= i) return;
  // The kind actually bound, not the one asked for: an LCD page is bound with the grayscale layout
  // while there is no LCD layout. The cache check below compares this value.
  const bool lcd = isLCD && glyphMaskPipeline->lcdUniformLayout != nullptr;
  // A slot keeps its bind group while its page and kind stay: frame after frame of the
  // same text binds the same pages, and making a group per batch per flush cost more than
  // drawing the batch.
  glyphMaskBindViews.resize(glyphMaskBindGroups.size());
  glyphMaskBindLCD.resize(glyphMaskBindGroups.size());
  if (glyphMaskBindGroups[i] && glyphMaskBindViews[i] == view && glyphMaskBindLCD[i] == lcd) return;
  releaseObject(glyphMaskBindGroups[i]);
  // Forgetting the view before the new group is made means that a failure leaves no stale match,
  // and the next call for this slot tries again.
  glyphMaskBindViews[i].reset();
  strova::BindGroupDescriptor d{fmt::format("session_glyph_mask_bind_{}", i),
                                lcd ? glyphMaskPipeline->lcdUniformLayout
                                    : glyphMaskPipeline->uniformLayout,
                                {}};
  strova::BindGroupEntry e0, e1, e2;
  e0.Binding = 0, e0.Buffer = glyphMaskUniformBufs[i];
  e0.Size = lcd ? glyphMaskLCDUniformSize : glyphMaskUniformSize;
  e1.Binding = 1, e1.TextureView = view;
  e2.Binding = 2, e2.Sampler = glyphMaskPipeline->sampler;
  d.Entries = {e0, e1, e2};
  auto g = device->CreateBindGroup(&d);
  if (!g) {
    Logger()->Warn("failed to create glyph mask bind group", {{"index", i}, {"err", g.error()}});
    return;
  }
  glyphMaskBindGroups[i] = *g;
  // The view is moved only now, after the bind group entry took its own copy.
  glyphMaskBindViews[i] = std::move(view);
  glyphMaskBindLCD[i] = lcd;
}

// Works like prepareTextResources with the same three outcomes, but makes no bind groups: each
// batch uses the one that SetGlyphMaskAtlasView left in its slot.
base::Result<std::optional<glyphMaskFrameResources>> GPURenderSession::prepareGlyphMaskResources(
    std::span<const GlyphMaskBatch> batches) {
  if (batches.empty()) return std::nullopt;
  const bool hasLCD = std::any_of(batches.begin(), batches.end(),
                                  [](const GlyphMaskBatch& b) { return b.IsLCD; });
  if (auto st = ensureGlyphMaskPipeline(hasLCD); !st) {
    return base::Errorf("build glyph mask resources: {}", st.error());
  }
  const uint64_t total = countQuads(batches);
  if (total == 0) return std::nullopt;
  const auto fail = [](const base::Error& e) {
    return base::Errorf("build glyph mask resources: {}", e);
  };
  glyphMaskVertexStaging.clear();
  // Same packing as for text: batch order without gaps, so that 6 * q0 below finds each batch's
  // first index.
  for (const GlyphMaskBatch& b : batches) appendGlyphMaskVertexData(b.Quads, glyphMaskVertexStaging);
  if (auto r = growAndWrite(glyphMaskVertBuf, glyphMaskVertBufCap, "session_glyph_mask_verts",
                            strova::BufferUsageVertex | strova::BufferUsageCopyDst,
                            glyphMaskVertexStaging, "glyph mask vertex buffer");
      !r) {
    return fail(r.error());
  }
  if (auto r = ensureQuadIndices(glyphMaskIdxBuf, glyphMaskIdxBufCap, glyphMaskIdxQuads, total,
                                 "session_glyph_mask_indices", "glyph mask index buffer");
      !r) {
    return fail(r.error());
  }
  // May add slots that no atlas page was set for; their groups are empty, and the loop turns such
  // batches into empty draws.
  if (!ensureGlyphMaskBatchPools(batches.size())) {
    return fail(base::Errorf("no uniform buffer for glyph mask batches {} to {}",
                             glyphMaskUniformBufs.size(), batches.size() - 1));
  }

  glyphMaskFrameResources res{glyphMaskVertBuf, glyphMaskIdxBuf, {}, hasLCD};
  uint64_t q0 = 0;
  for (size_t i = 0; i < batches.size(); ++i) {
    const GlyphMaskBatch& b = batches[i];
    const uint64_t q = b.Quads.size();
    if (q == 0) continue;
    base::Status st;
    if (b.IsLCD) {
      const auto u = makeGlyphMaskLCDUniform(b.Transform, b.AtlasWidth, b.AtlasHeight, b.Color);
      st = queue->WriteBuffer(glyphMaskUniformBufs[i], 0, u);
    } else {
      const auto u = makeGlyphMaskUniform(b.Transform, b.Color);
      st = queue->WriteBuffer(glyphMaskUniformBufs[i], 0, u);
    }
    if (!st) return fail(base::Errorf("write glyph mask uniform[{}]: {}", i, st.error()));
    glyphMaskDrawCall call{static_cast<uint32_t>(6 * q0), static_cast<uint32_t>(6 * q),
                           glyphMaskBindGroups[i]};
    // A missing group costs only this batch, not the frame. The count becomes 0 while q0 still
    // advances, which keeps the later ranges right.
    if (!call.bindGroup) {
      Logger()->Warn("glyph mask bind group nil, skipping batch",
                     {{"index", i}, {"nQuads", q}, {"totalBatches", batches.size()},
                      {"poolLen", glyphMaskBindGroups.size()}});
      call.indexCount = 0;
    }
    res.drawCalls.push_back(std::move(call));
    q0 += q;
  }
  return res;
}

}  // namespace kiv::internal::gpu
