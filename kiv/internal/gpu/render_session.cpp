/*
 * Draws groups of shapes, convex polygons, stencilled paths and text in one render pass, either
 * onto a surface view or offscreen, where the result is composited over the caller's pixels.
 * RenderFrameGrouped gathers the groups' items into one list per kind, uploads each list, gives
 * every group its slice and its clip bind group, and passes them to the surface or the readback
 * encoder, which both record through recordPass. Textures, then the clip layout, then pipelines
 * must exist before the per-kind resources are built. Buffers and attachments persist between
 * frames, and a readback whose wait fails is parked in pendingReadbacks.
 */
#include "kiv/internal/gpu/render_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/numeric.h"

namespace kiv::internal::gpu {
namespace {

// Five seconds. The polling form of collectPendingReadbacks passes 0 instead, so that it does not
// hold up a frame.
constexpr int64_t kWaitTimeoutNs = 5'000'000'000;  // every fence wait of the session
// Bytes of the staging copy read back and composited at a time.
constexpr size_t kReadbackBandBytes = 256 * 1024;

// Describes a view of one mip level and one layer, which is the whole of the textures made in this
// class. Aspect All lets the same descriptor serve the colour textures and the combined depth and
// stencil texture.
strova::TextureViewDescriptor viewDesc(std::string label, proxel::TextureFormat format) {
  strova::TextureViewDescriptor d;
  d.Label = std::move(label);
  d.Format = format;
  d.Dimension = proxel::TextureViewDimension::k2D;
  d.Aspect = proxel::TextureAspect::All;
  d.BaseMipLevel = 0;
  d.MipLevelCount = 1;
  d.BaseArrayLayer = 0;
  d.ArrayLayerCount = 1;
  return d;
}

// Binding 0: `size` bytes of buf from offset 0.
strova::BindGroupEntry uniformEntry(const std::shared_ptr<strova::Buffer>& buf, uint64_t size) {
  strova::BindGroupEntry e;
  e.Binding = 0;
  e.Buffer = buf;
  e.Size = size;
  return e;
}

// A scissor rectangle as a clip of radius 0. A multisampled rasterizer may test the
// scissor at sample positions rather than per pixel: llvmpipe and lavapipe then let the
// samples in the right or lower half of the pixel column and row before the rectangle's
// left and top edges through. Taken at the pixel centre, the coverage of a rectangle of
// whole pixels is exactly 1 inside and 0 outside, so with it the scissor is exact on any
// driver.
std::optional<ClipParams> scissorClip(const std::optional<ScissorRect>& rect) {
  if (!rect) return std::nullopt;
  const ScissorRect& r = *rect;
  // The rectangle holds an origin and a size, the clip two corners: {150, 90, 60, 130} becomes
  // (150, 90) to (210, 220). The far corner is summed in 64 bits so that a large origin plus a
  // size cannot wrap round.
  return ClipParams{.RectX1 = static_cast<float>(r[0]),
                    .RectY1 = static_cast<float>(r[1]),
                    .RectX2 = static_cast<float>(uint64_t{r[0]} + r[2]),
                    .RectY2 = static_cast<float>(uint64_t{r[1]} + r[3]),
                    .Radius = 0,
                    .Enabled = 1};
}

}  // namespace

namespace {

// Pixels [x0, x1) x [y0, y1), unbounded where not finite.
struct reachBox {
  // Starts inside out, so that the first point added sets all four sides. A box that never
  // receives a point stays infinite, and both callers treat that, like NaN, as a reach they cannot
  // bound.
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
  double x1 = -std::numeric_limits<double>::infinity(), y1 = x1;

  // Grows to take in (x, y); a coordinate that is not finite makes it NaN for good
  // (std::min and std::max keep a NaN first argument).
  void add(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
      x0 = y0 = x1 = y1 = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  }
};

// Calls add with each item's reach in frame pixels; with text only when `textBounds`, each
// batch's quads' bounds through its transform (NDC over a w x h frame).
template <class Add>
void forEachReach(const ScissorGroup& g, bool textBounds, double w, double h, Add add) {
  for (const SDFRenderShape& s : g.SDFShapes) {
    // Param1 and Param2 act as half extents here, widened by half the stroke and 1.5 pixels. With
    // CenterX 60, Param1 30.5 and no stroke the box runs from 28 to 92 across.
    const double m = double{s.HalfStroke} + 1.5;  // the quad's margin
    add(reachBox{s.CenterX - s.Param1 - m, s.CenterY - s.Param2 - m, s.CenterX + s.Param1 + m,
                 s.CenterY + s.Param2 + m});
  }
  for (const ConvexDrawCommand& c : g.ConvexCommands) {
    // Fewer than three points enclose no area, so such a command contributes no reach at all.
    if (c.Points.size() < 3) continue;
    reachBox b;
    // Adding two points per vertex widens the box by half a pixel on each side: a vertex at (20,
    // 30) takes in 19.5 to 20.5 across and 29.5 to 30.5 down.
    for (const kiv::Point& p : c.Points) b.add(p.X - 0.5, p.Y - 0.5), b.add(p.X + 0.5, p.Y + 0.5);
    add(b);  // with the fringe
  }
  for (const StencilPathCommand& c : g.StencilPaths) {
    reachBox b;
    // The quad is a flat list of x and y values. Stepping over the odd indices and looking one
    // back reads whole pairs, and the bound cannot underflow on an empty list.
    for (size_t k = 1; k < c.CoverQuad.size(); k += 2) b.add(c.CoverQuad[k - 1], c.CoverQuad[k]);
    add(b);
  }
  // paintedRowsOf passes false because it already counts a group with text as reaching any row. It
  // also passes a width of 0, which nothing above this line reads.
  if (!textBounds) return;
  // A batch's quads' box through the transform: the corners of the box hold every quad's
  // under any affine map, exactly so under the usual scale and translation, for four
  // transforms a batch instead of four a quad.
  const auto text = [&](const auto& batches) {
    for (const auto& batch : batches) {
      // Without this skip, a batch with no quads would hand on an infinite box, which the callers
      // would take for the whole frame.
      if (batch.Quads.empty()) continue;
      float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
      // Tracked apart from the box because std::min and std::max over a list drop a NaN that is
      // not the first value. A quad with a NaN corner would otherwise leave a box that looks
      // bounded but is too small.
      bool finite = true;
      for (const auto& q : batch.Quads) {
        finite = finite && std::isfinite(q.X0) && std::isfinite(q.Y0) && std::isfinite(q.X1) &&
                 std::isfinite(q.Y1);
        x0 = std::min({x0, q.X0, q.X1}), x1 = std::max({x1, q.X0, q.X1});
        y0 = std::min({y0, q.Y0, q.Y1}), y1 = std::max({y1, q.Y0, q.Y1});
      }
      reachBox b;
      // Spoils the box before the corners are added. The adds below cannot bring it back to finite
      // values, so the batch is reported as unbounded.
      if (!finite) b.add(std::numeric_limits<double>::quiet_NaN(), 0);
      for (const kiv::Point p : {kiv::Point{x0, y0}, kiv::Point{x1, y0}, kiv::Point{x0, y1},
                                 kiv::Point{x1, y1}}) {
        const kiv::Point n = batch.Transform.TransformPoint(p);
        // The transform yields coordinates from -1 to 1 with y pointing up, while pixels count
        // down from the top. In a 256 x 256 frame (-1, 1) lands on (0, 0) and (0, 0) on (128,
        // 128).
        b.add((n.X + 1) * w / 2, (1 - n.Y) * h / 2);
      }
      add(b);
    }
  };
  text(g.TextBatches);
  text(g.GlyphMaskBatches);
}

}  // namespace

// Returns one span of rows, first included and last excluded, that holds whatever the groups may
// paint; rows lying between two distant groups are part of it. A reach of 28.5 to 91.2 becomes 27
// to 93 after rounding outwards and adding the spare row. It is the coarser fallback for
// paintedRectsOf in copySubmitAndReadback.
paintedRows paintedRowsOf(std::span<const ScissorGroup> groups, uint32_t height) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double first = inf, last = -inf;
  for (const ScissorGroup& g : groups) {
    double lo = inf, hi = -inf;
    // Text is placed through its batch's matrix in the shader: its group may reach any row.
    bool anyRow = !g.TextBatches.empty() || !g.GlyphMaskBatches.empty();
    forEachReach(g, false, 0, height, [&](const reachBox& b) {
      // Covers NaN sides as well as a box that received no point. The minimum and maximum below
      // may then hold useless values, but anyRow overrides them.
      if (!std::isfinite(b.y0) || !std::isfinite(b.y1)) anyRow = true;
      lo = std::min(lo, b.y0), hi = std::max(hi, b.y1);
    });
    // Tested before the range itself, since lo and hi may be infinite here. Even an unbounded
    // group is still cut to its scissor rectangle further down.
    if (anyRow) {
      lo = 0, hi = height;
    } else if (!(lo <= hi)) {
      continue;  // nothing here draws
    }
    // Row r holds the samples of [r, r + 1); a row more each way for rounding.
    lo = std::floor(lo) - 1, hi = std::ceil(hi) + 1;
    // The cut comes after the spare rows are added, so the margin cannot carry the span outside
    // the scissor.
    if (g.Rect) {
      const double top = static_cast<double>((*g.Rect)[1]);
      lo = std::max(lo, top), hi = std::min(hi, top + static_cast<double>((*g.Rect)[3]));
    }
    // Clamping to the frame also keeps both ends within what the casts at the end can represent. A
    // group that lies wholly outside ends with lo at or above hi and leaves the span unchanged.
    lo = std::max(lo, 0.0), hi = std::min(hi, static_cast<double>(height));
    if (lo < hi) first = std::min(first, lo), last = std::max(last, hi);
  }
  // Written as a negated comparison so that the starting infinities, left in place when no group
  // paints, give an empty span instead of being cast to integers.
  if (!(first < last)) return {0, 0};
  return {static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
}

// Works on a grid of square tiles. The first pass marks each tile an item may touch; the second
// joins marked neighbours into runs along a tile row and stacks equal runs of successive rows into
// one rectangle. The rectangles do not overlap, together hold exactly the marked tiles, and are
// cut off at the right and bottom edges of the frame.
std::vector<paintedRect> paintedRectsOf(std::span<const ScissorGroup> groups, uint32_t width,
                                        uint32_t height) {
  constexpr uint32_t t = paintedTileSize;
  // Rounded up, so that a partial tile at the right or bottom edge still has a cell. If a tile
  // were 64 pixels, a width of 100 would need two columns.
  const uint32_t cols = (width + t - 1) / t, rows = (height + t - 1) / t;
  std::vector<uint8_t> tiles(size_t{cols} * rows, 0);
  const double fw = width, fh = height;
  for (const ScissorGroup& g : groups) {
    // The limits for this group's items: the whole frame, or the part of the scissor rectangle
    // inside it. A scissor that starts beyond the frame leaves them crossed, and the test for an
    // empty box then drops its items.
    double cx0 = 0, cy0 = 0, cx1 = fw, cy1 = fh;
    if (g.Rect) {
      const auto& r = *g.Rect;
      cx0 = r[0], cy0 = r[1];
      cx1 = std::min(fw, static_cast<double>(r[0]) + r[2]);
      cy1 = std::min(fh, static_cast<double>(r[1]) + r[3]);
    }
    // The box is taken by value because the callback overwrites it with the clamped one.
    forEachReach(g, true, fw, fh, [&](reachBox b) {
      // Unknown reach: anywhere the scissor allows. Else a pixel to spare each way.
      if (!std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) ||
          !std::isfinite(b.y1)) {
        b = {cx0, cy0, cx1, cy1};
      } else {
        b = {std::max(cx0, std::floor(b.x0) - 1), std::max(cy0, std::floor(b.y0) - 1),
             std::min(cx1, std::ceil(b.x1) + 1), std::min(cy1, std::ceil(b.y1) + 1)};
      }
      // An item outside the scissor or the frame comes out of the clamping with crossed sides. It
      // must leave here, since the tile loop relies on tx0 being below tx1 and on coordinates that
      // lie within the frame.
      if (!(b.x0 < b.x1 && b.y0 < b.y1)) return;
      const auto tx0 = static_cast<uint32_t>(b.x0) / t, ty0 = static_cast<uint32_t>(b.y0) / t;
      // The end tile is exclusive and rounded up. With 64-pixel tiles a box from 70 to 129 starts
      // in tile 1 and ends before tile 3, so tiles 1 and 2 are marked.
      const uint32_t tx1 = (static_cast<uint32_t>(b.x1) + t - 1) / t;
      const uint32_t ty1 = (static_cast<uint32_t>(b.y1) + t - 1) / t;
      for (uint32_t ty = ty0; ty < ty1; ++ty) {
        std::fill_n(tiles.begin() + ty * cols + tx0, tx1 - tx0, uint8_t{1});
      }
    });
  }
  std::vector<paintedRect> out;
  // Held as indices into out and not as pointers, because out may move its elements when it grows.
  std::vector<size_t> above, here;  // rectangles ending at the previous, this tile row
  for (uint32_t ty = 0; ty < rows; ++ty) {
    here.clear();
    // The last tile row may be shorter than a tile, so its height is what is left of the frame.
    const uint32_t y = ty * t, h = std::min(t, height - y);
    for (uint32_t tx = 0; tx < cols;) {
      if (!tiles[ty * cols + tx]) {
        ++tx;
        continue;
      }
      uint32_t end = tx;
      while (end < cols && tiles[ty * cols + end]) ++end;
      // The run's right end is cut to the frame in the same way, so no rectangle reads past the
      // texture.
      const uint32_t x = tx * t, w = std::min(end * t, width) - x;
      // A run extends a rectangle above only when both its left edge and its width agree. Runs
      // covering tiles 0 to 1 on two rows make one rectangle; a third row covering tiles 0 to 2
      // starts a new one.
      const auto same = std::find_if(above.begin(), above.end(), [&](size_t i) {
        return out[i].x == x && out[i].w == w;
      });
      if (same != above.end()) {
        out[*same].h += h;
        here.push_back(*same);
      } else {
        here.push_back(out.size());
        out.push_back({x, y, w, h});
      }
      tx = end;
    }
    // After a row without marked tiles the list is empty, so equal runs on either side of a gap
    // are not joined across it.
    std::swap(above, here);
  }
  return out;
}

// Bytes from one row to the next in the staging buffer: four per pixel, rounded up to a multiple
// of the alignment. Were the alignment 256, a row of 100 pixels would need 400 bytes and take 512.
uint64_t readbackRowPitch(uint32_t width) {
  const uint64_t row = uint64_t{width} * 4;
  return (row + readbackRowAlignment - 1) / readbackRowAlignment * readbackRowAlignment;
}

// ---------------------------------------------------------------------------------------
// Attachments.

base::Status textureSet::ensureTextures(strova::Device& device, uint32_t w, uint32_t h,
                                        const std::string& prefix) {
  return ensure(device, w, h, prefix, /*resolve=*/true);
}

// Leaves out the resolve texture, since in surface mode the samples are resolved straight into the
// surface's view.
base::Status textureSet::ensureSurfaceTextures(strova::Device& device, uint32_t w, uint32_t h,
                                               const std::string& prefix) {
  return ensure(device, w, h, prefix, /*resolve=*/false);
}

base::Status textureSet::ensure(strova::Device& device, uint32_t w, uint32_t h,
                                const std::string& prefix, bool resolve) {
  // The test looks at the size but not at whether a resolve texture is wanted. Going from a
  // surface to offscreen at the same size therefore needs destroyTextures first, which
  // SetSurfaceTarget calls when the mode changes.
  if (w == width && h == height && msaaTex) return {};
  // The old set is let go before the new one is made, so the two are not held at once at full
  // size.
  destroyTextures();
  const auto make = [&](std::string_view suffix, proxel::TextureFormat format, uint32_t samples,
                        proxel::TextureUsage usage, std::shared_ptr<strova::Texture>& tex,
                        std::shared_ptr<strova::TextureView>& view,
                        std::string_view what) -> base::Status {
    strova::TextureDescriptor d{prefix + std::string(suffix), {w, h, 1}, 1, samples,
                                proxel::TextureDimension::k2D, format, usage, {}};
    auto t = device.CreateTexture(&d);
    if (!t) return base::Errorf("create {} texture: {}", what, t.error());
    // Stored in the field before the view is made, so that destroyTextures also finds a texture
    // whose view could not be created.
    tex = *t;
    const strova::TextureViewDescriptor vd = viewDesc(d.Label + "_view", format);
    auto v = device.CreateTextureView(tex, &vd);
    if (!v) return base::Errorf("create {} view: {}", what, v.error());
    view = *v;
    return {};
  };
  base::Status st = make("_msaa_color", proxel::TextureFormat::BGRA8Unorm, sampleCount,
                         proxel::TextureUsage::RenderAttachment, msaaTex, msaaView, "MSAA color");
  if (st) {
    st = make("_depth_stencil", proxel::TextureFormat::Depth24PlusStencil8, sampleCount,
              proxel::TextureUsage::RenderAttachment, stencilTex, stencilView, "depth/stencil");
  }
  // This texture has one sample per pixel and is also a copy source: multisampled frames are
  // resolved into it, single-sample frames draw into it directly, and the readback copies from it.
  if (st && resolve) {
    st = make("_resolve", proxel::TextureFormat::BGRA8Unorm, 1,
              proxel::TextureUsage::RenderAttachment | proxel::TextureUsage::CopySrc, resolveTex,
              resolveView, "resolve");
  }
  // A partial set is dropped as a whole. That leaves msaaTex null and the size 0, so the next call
  // tries again from the start.
  if (!st) {
    destroyTextures();
    return st;
  }
  width = w;
  height = h;
  // The content of a new stencil texture is not known. While this is false, recordPass clears the
  // attachment instead of loading it.
  stencilZeroed = false;
  Logger()->Info(resolve ? "created offscreen textures" : "created surface textures",
                 {{"label", prefix}, {"width", w}, {"height", h}, {"msaa_samples", sampleCount}});
  return {};
}

// Views are released before the textures they look into. The size goes back to 0 so that ensure
// cannot mistake the empty set for a usable one.
void textureSet::destroyTextures() {
  releaseObject(resolveView);
  releaseObject(resolveTex);
  releaseObject(stencilView);
  releaseObject(stencilTex);
  releaseObject(msaaView);
  releaseObject(msaaTex);
  width = height = 0;
  stencilZeroed = false;
}

// A null view selects offscreen drawing, any other view the surface. A change of size or mode
// throws the attachments away, whereas a new view of the same size, as when the surface moves on
// to its next image, keeps them.
void GPURenderSession::SetSurfaceTarget(std::shared_ptr<strova::TextureView> view,
                                        uint32_t width, uint32_t height) {
  const bool sizeChanged = width != surfaceWidth || height != surfaceHeight;
  const bool modeChanged = (view == nullptr) != (surfaceView == nullptr);
  if (sizeChanged || modeChanged) {
    // The last surface frame was submitted without a wait and may still use the attachments, so
    // the queue is drained before the commands and textures are let go.
    if (prevCmdBuf) {
      drainQueue();
      device->FreeCommandBuffer(prevCmdBuf);
      prevCmdBuf.reset();
    }
    textures.destroyTextures();
  }
  // A different view starts with a clear. Setting the same view again keeps the flag, so further
  // flushes load the earlier samples and draw on top of them. The comparison has to come before
  // the view is moved into the field.
  if (view != surfaceView) frameRendered = false;
  // Noted here because view is empty after the move, and the log entry below still needs to know.
  const bool present = view != nullptr;
  surfaceView = std::move(view);
  surfaceWidth = width;
  surfaceHeight = height;
  if (sizeChanged || modeChanged) {
    Logger()->Debug("GPURenderSession.SetSurfaceTarget changed",
                    {{"surface", present}, {"width", width}, {"height", height},
                     {"modeChanged", modeChanged}, {"sizeChanged", sizeChanged}});
  }
}

base::Status GPURenderSession::EnsureTextures(uint32_t w, uint32_t h) {
  if (surfaceView) return textures.ensureSurfaceTextures(*device, w, h, "session");
  return textures.ensureTextures(*device, w, h, "session");
}

// ---------------------------------------------------------------------------------------
// Clip bind groups.

base::Result<std::shared_ptr<strova::Buffer>> GPURenderSession::createClipUniform(
    const std::string& label, const ClipParams& params, std::string_view created,
    std::string_view written) {
  const strova::BufferDescriptor d{label, clipParamsSize,
                                   strova::BufferUsageUniform | strova::BufferUsageCopyDst, false};
  auto buf = device->CreateBuffer(&d);
  if (!buf) return base::Errorf("create {}: {}", created, buf.error());
  const auto bytes = params.Bytes();
  // No field holds the new buffer yet, so a failed write must release it here before returning the
  // error.
  if (auto st = queue->WriteBuffer(*buf, 0, bytes); !st) {
    (*buf)->Release();
    return base::Errorf("write {}: {}", written, st.error());
  }
  return *buf;
}

base::Result<std::shared_ptr<strova::BindGroup>> GPURenderSession::createClipBindGroup(
    const std::string& label, const std::shared_ptr<strova::Buffer>& buf) {
  strova::BindGroupDescriptor d{label, clipBindLayout, {}};
  d.Entries.push_back(uniformEntry(buf, clipParamsSize));
  return device->CreateBindGroup(&d);
}

// Each of the three objects is checked on every call, so that a set-up that failed half
// way is completed by a later frame instead of leaving unclipped groups without group 1.
base::Status GPURenderSession::ensureClipBindLayout() {
  if (!clipBindLayout) {
    auto l = createClipLayout(*device, "clip_bind_layout");
    if (!l) return base::Errorf("create clip bind layout: {}", l.error());
    clipBindLayout = *l;
  }
  if (!noClipUniformBuf) {
    auto buf = createClipUniform("clip_no_clip_uniform", NoClipParams, "no-clip uniform buffer",
                                 "no-clip uniform buffer");
    if (!buf) return std::unexpected(buf.error());
    noClipUniformBuf = *buf;
    // An existing group would still refer to the former buffer. Dropping it makes the next block
    // build one for the new buffer.
    releaseObject(noClipBindGroup);
  }
  if (!noClipBindGroup) {
    auto g = createClipBindGroup("clip_no_clip_bind", noClipUniformBuf);
    if (!g) return base::Errorf("create no-clip bind group: {}", g.error());
    noClipBindGroup = *g;
  }
  return {};
}

// Groups without a clip share one disabled uniform. Each clipped group takes the next pool entry,
// because all the writes happen before the pass is submitted and a shared buffer would show the
// last clip to every group. For groups that are clipped, unclipped and clipped, entries 0 and 1
// are used. RenderFrameGrouped sets the counter back to 0 for each frame, so the pool grows to the
// largest number of clips seen.
base::Result<std::shared_ptr<strova::BindGroup>> GPURenderSession::getClipBindGroup(
    const std::optional<ClipParams>& params) {
  if (!params) return noClipBindGroup;
  const size_t n = static_cast<size_t>(clipPoolUsed);
  if (n < clipBindPool.size()) {
    const auto bytes = params->Bytes();
    if (auto st = queue->WriteBuffer(clipUniformPool[n], 0, bytes); !st) {
      return base::Errorf("write clip uniform: {}", st.error());
    }
    ++clipPoolUsed;
    return clipBindPool[n];
  }
  auto buf = createClipUniform(fmt::format("clip_uniform_{}", n), *params, "clip uniform buffer",
                               "clip uniform");
  if (!buf) return std::unexpected(buf.error());
  auto group = createClipBindGroup(fmt::format("clip_bind_{}", n), *buf);
  // The buffer joins the pool only together with its group, so it is released when the group
  // cannot be made.
  if (!group) {
    (*buf)->Release();
    return base::Errorf("create clip bind group: {}", group.error());
  }
  // The two pools grow in step: index n must name a buffer and the bind group made for that same
  // buffer.
  clipUniformPool.push_back(*buf);
  clipBindPool.push_back(*group);
  ++clipPoolUsed;
  return *group;
}

// ---------------------------------------------------------------------------------------
// Pipelines.

base::Status GPURenderSession::ensurePipelines() {
  if (!sdfPipeline) sdfPipeline = std::make_shared<SDFRenderPipeline>(device, queue);
  // Set before the pipelines are built, so that they can take the clip layout into account. This
  // is why ensureClipBindLayout runs earlier in the frame.
  sdfPipeline->SetClipBindLayout(clipBindLayout);
  if (auto st = sdfPipeline->ensurePipelineWithStencil(); !st) {
    return base::Errorf("SDF pipeline: {}", st.error());
  }
  if (!convexRenderer) convexRenderer = std::make_shared<ConvexRenderer>(device, queue);
  convexRenderer->SetClipBindLayout(clipBindLayout);
  if (auto st = convexRenderer->ensurePipelineWithStencil(); !st) {
    return base::Errorf("convex pipeline: {}", st.error());
  }
  if (!stencilRenderer) stencilRenderer = std::make_shared<StencilRenderer>(device, queue);
  stencilRenderer->SetClipBindLayout(clipBindLayout);
  // Besides the first set-up, this rebuilds pipelines that were made before a clip layout existed.
  // Their cover layout would have no place for the clip bind group that recording passes to them.
  if (!stencilRenderer->NonZeroStencilPipeline() ||
      (clipBindLayout && !stencilRenderer->CoverPipeLayoutHasClip())) {
    stencilRenderer->destroyPipelines();
    if (auto st = stencilRenderer->createPipelines(); !st) {
      return base::Errorf("stencil pipelines: {}", st.error());
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Per-kind frame resources.

base::Result<bool> GPURenderSession::growAndWrite(std::shared_ptr<strova::Buffer>& buf,
                                                  uint64_t& cap, const std::string& label,
                                                  proxel::BufferUsage usage,
                                                  std::span<const uint8_t> bytes,
                                                  std::string_view what) {
  return growAndWriteBuffer(*device, *queue, buf, cap, label, usage, bytes, what);
}

base::Status GPURenderSession::ensureViewportUniform(
    std::shared_ptr<strova::Buffer>& buf, std::shared_ptr<strova::BindGroup>& group,
    const std::shared_ptr<strova::BindGroupLayout>& layout, const std::string& prefix,
    std::string_view what, uint32_t w, uint32_t h) {
  // The buffer is made once and written on each call, since the frame size may differ from the
  // last one. The bind group is made when missing, whether because the buffer is new or because
  // the caller dropped it.
  if (!buf) {
    const strova::BufferDescriptor d{prefix + "_uniform", sdfUniformSize,
                                     strova::BufferUsageUniform | strova::BufferUsageCopyDst,
                                     false};
    auto made = device->CreateBuffer(&d);
    if (!made) return base::Errorf("create {}uniform buffer: {}", what, made.error());
    buf = *made;
    // A group made for an earlier buffer would go on reading that one, so it is replaced along
    // with the buffer.
    releaseObject(group);
  }
  const auto uniform = makeSDFRenderUniform(w, h);
  if (auto st = queue->WriteBuffer(buf, 0, uniform); !st) {
    return base::Errorf("write {}uniform buffer: {}", what, st.error());
  }
  if (!group) {
    strova::BindGroupDescriptor d{prefix + "_bind", layout, {}};
    d.Entries.push_back(uniformEntry(buf, sdfUniformSize));
    auto made = device->CreateBindGroup(&d);
    if (!made) return base::Errorf("create {}bind group: {}", what, made.error());
    group = *made;
  }
  return {};
}

base::Result<sdfFrameResources> GPURenderSession::buildSDFResources(
    std::span<const SDFRenderShape> shapes, uint32_t w, uint32_t h) {
  const std::span<const uint8_t> bytes = buildSDFRenderVerticesReuse(shapes, sdfVertexStaging);
  auto replaced = growAndWrite(sdfVertBuf, sdfVertBufCap, "session_sdf_verts",
                               strova::BufferUsageVertex | strova::BufferUsageCopyDst, bytes,
                               "vertex buffer");
  if (!replaced) return std::unexpected(replaced.error());
  // True means that the vertex buffer was exchanged for a new one. The bind group goes with it and
  // is made again by ensureViewportUniform just below.
  if (*replaced) releaseObject(sdfBindGroup);
  if (auto st = ensureViewportUniform(sdfUniformBuf, sdfBindGroup, sdfPipeline->UniformLayout(),
                                      "session_sdf", "", w, h);
      !st) {
    return std::unexpected(st.error());
  }
  // Covers the shapes of all groups, starting at vertex 0. RenderFrameGrouped copies this record
  // and narrows the copy to each group's own vertices.
  return sdfFrameResources{sdfVertBuf, sdfUniformBuf, sdfBindGroup,
                           base::SaturatingCast<uint32_t>(shapes.size() * sdfVerticesPerShape), 0};
}

base::Result<std::optional<convexFrameResources>> GPURenderSession::buildConvexResources(
    std::span<const ConvexDrawCommand> commands, uint32_t w, uint32_t h) {
  const std::span<const uint8_t> bytes = buildConvexVerticesReuse(commands, convexVertexStaging);
  // When the commands yield no vertices there is nothing to upload, and the empty optional makes
  // each group skip its convex draw.
  if (bytes.empty()) return std::nullopt;
  auto replaced = growAndWrite(convexVertBuf, convexVertBufCap, "session_convex_verts",
                               strova::BufferUsageVertex | strova::BufferUsageCopyDst, bytes,
                               "convex vertex buffer");
  if (!replaced) return std::unexpected(replaced.error());
  if (*replaced) releaseObject(convexBindGroup);
  if (auto st = ensureViewportUniform(convexUniformBuf, convexBindGroup,
                                      convexRenderer->UniformLayout(), "session_convex",
                                      "convex ", w, h);
      !st) {
    return std::unexpected(st.error());
  }
  return convexFrameResources{convexVertBuf, convexUniformBuf, convexBindGroup,
                              convexVertexCount(commands), 0};
}

base::Result<std::vector<stencilCoverBuffers>> GPURenderSession::buildStencilResourcesBatch(
    std::span<const StencilPathCommand> paths, uint32_t w, uint32_t h) {
  // The previous flush's sets are done with: the renderer writes over their buffers.
  stencilBufPool.clear();
  if (paths.empty()) return std::vector<stencilCoverBuffers>{};
  auto sets = stencilRenderer->createBatchBuffers(w, h, paths);
  if (!sets) return base::Errorf("build stencil resources for {} paths: {}", paths.size(), sets.error());
  // The session keeps its own copy of the sets until the next build clears the pool; the frame
  // gets the other by move.
  stencilBufPool = *sets;
  return std::move(*sets);
}

// The vertices of all commands lie one after another in a single buffer, so a group starts where
// the commands before it end. If those make 54 vertices and the group's own make 36, it draws 36
// from vertex 54. A group whose commands make none gets an empty optional.
std::optional<convexFrameResources> GPURenderSession::sliceConvexResources(
    const convexFrameResources& all, std::span<const ConvexDrawCommand> commands, int64_t start,
    int64_t count) const {
  const auto first = static_cast<size_t>(start);
  const uint32_t before = convexVertexCount(commands.subspan(0, first));
  const uint32_t mine = convexVertexCount(commands.subspan(first, static_cast<size_t>(count)));
  if (mine == 0) return std::nullopt;
  convexFrameResources r = all;
  r.firstVertex = before;
  r.vertCount = mine;
  return r;
}

// ---------------------------------------------------------------------------------------
// The grouped pass.

base::Status GPURenderSession::RenderFrameGrouped(const kiv::GPURenderTarget& target,
                                                  std::span<const ScissorGroup> groups) {
  // Takes back what earlier timed-out frames left behind, without blocking. It stands before the
  // early return below, so that frames with nothing to draw do this work too.
  collectPendingReadbacks(/*wait=*/false);
  size_t items = 0;
  for (const ScissorGroup& g : groups) {
    items += g.SDFShapes.size() + g.ConvexCommands.size() + g.StencilPaths.size() +
             g.TextBatches.size() + g.GlyphMaskBatches.size();
  }
  // With nothing to draw, neither the target nor the surface is touched, and a pending first clear
  // of the surface stays pending.
  if (items == 0) return {};

  // The frame's size, checked before anything is created, written or read.
  const bool useSurfaceSize = surfaceView && surfaceWidth != 0 && surfaceHeight != 0;
  const int64_t fw = useSurfaceSize ? surfaceWidth : target.Width;
  const int64_t fh = useSurfaceSize ? surfaceHeight : target.Height;
  const int64_t maxDim = device->Limits().MaxTextureDimension2D;
  // This must come before the casts to 32 bits further down, where a negative or huge size would
  // turn into a plausible one.
  if (fw <= 0 || fh <= 0 || fw > maxDim || fh > maxDim) {
    return base::Errorf("frame size {}x{} is outside 1..{}", fw, fh, maxDim);
  }
  if (!surfaceView) {
    // Four bytes per pixel, computed in 64 bits: a 256 x 256 frame needs 262144 bytes. A surface
    // frame does not write to the target's data, so it skips this check.
    const uint64_t need = 4 * static_cast<uint64_t>(fw) * static_cast<uint64_t>(fh);
    if (target.Data.size() < need) {
      return base::Errorf("target holds {} bytes, fewer than the {} of a {}x{} frame",
                          target.Data.size(), need, fw, fh);
    }
  }
  const auto w = static_cast<uint32_t>(fw), h = static_cast<uint32_t>(fh);

  if (auto st = EnsureTextures(w, h); !st) return base::Errorf("ensure textures: {}", st.error());
  if (auto st = ensureClipBindLayout(); !st) {
    return base::Errorf("ensure clip bind layout: {}", st.error());
  }
  if (auto st = ensurePipelines(); !st) return base::Errorf("ensure pipelines: {}", st.error());
  // Pool entries are handed out from the start again, and getClipBindGroup overwrites their
  // uniforms with this frame's clips.
  clipPoolUsed = 0;

  // All groups' items are joined per kind, so that each kind is uploaded once for the frame, and
  // the offsets remember which part belongs to which group. If the first group has 2 shapes and 1
  // polygon and the second 3 shapes, the second gets sdfStart 2, sdfCount 3, convexStart 1 and
  // convexCount 0.
  std::vector<groupOffset> offsets;
  offsets.reserve(groups.size());
  std::vector<SDFRenderShape> shapes;
  std::vector<ConvexDrawCommand> convex;
  std::vector<StencilPathCommand> paths;
  std::vector<TextBatch> texts;
  std::vector<GlyphMaskBatch> masks;
  for (const ScissorGroup& g : groups) {
    groupOffset o;
    o.sdfStart = static_cast<int64_t>(shapes.size());
    o.sdfCount = static_cast<int64_t>(g.SDFShapes.size());
    o.convexStart = static_cast<int64_t>(convex.size());
    o.convexCount = static_cast<int64_t>(g.ConvexCommands.size());
    o.stencilStart = static_cast<int64_t>(paths.size());
    o.stencilCount = static_cast<int64_t>(g.StencilPaths.size());
    o.textStart = static_cast<int64_t>(texts.size());
    o.textCount = static_cast<int64_t>(g.TextBatches.size());
    o.glyphStart = static_cast<int64_t>(masks.size());
    o.glyphCount = static_cast<int64_t>(g.GlyphMaskBatches.size());
    shapes.insert(shapes.end(), g.SDFShapes.begin(), g.SDFShapes.end());
    convex.insert(convex.end(), g.ConvexCommands.begin(), g.ConvexCommands.end());
    paths.insert(paths.end(), g.StencilPaths.begin(), g.StencilPaths.end());
    texts.insert(texts.end(), g.TextBatches.begin(), g.TextBatches.end());
    masks.insert(masks.end(), g.GlyphMaskBatches.begin(), g.GlyphMaskBatches.end());
    offsets.push_back(o);
  }

  std::optional<sdfFrameResources> sdfRes;
  if (!shapes.empty()) {
    auto r = buildSDFResources(shapes, w, h);
    if (!r) return base::Errorf("build SDF resources: {}", r.error());
    sdfRes = *r;
  }
  std::optional<convexFrameResources> convexRes;
  if (!convex.empty()) {
    auto r = buildConvexResources(convex, w, h);
    if (!r) return base::Errorf("build convex resources: {}", r.error());
    convexRes = *r;
  }
  std::vector<stencilCoverBuffers> stencilRes;
  if (!paths.empty()) {
    auto r = buildStencilResourcesBatch(paths, w, h);
    if (!r) return base::Errorf("build stencil resources: {}", r.error());
    stencilRes = std::move(*r);
  }
  // The outcome has two layers: an error ends the frame, while an empty optional means that there
  // is no text to draw. The glyph masks below follow the same scheme.
  auto textRes = prepareTextResources(texts);
  if (!textRes) return std::unexpected(textRes.error());
  auto maskRes = prepareGlyphMaskResources(masks);
  if (!maskRes) return std::unexpected(maskRes.error());
  // One draw call per batch with quads, in batch order: a group's calls are those of its
  // batches with quads, after those of the earlier groups.
  const auto withQuads = [](const auto& list, int64_t from, int64_t count) {
    return static_cast<size_t>(std::count_if(list.begin() + from, list.begin() + from + count,
                                             [](const auto& b) { return !b.Quads.empty(); }));
  };

  std::vector<groupResources> res(groups.size());
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const ScissorGroup& g = groups[gi];
    const groupOffset& o = offsets[gi];
    groupResources& r = res[gi];
    // The scissor is set on the pass as well as expressed through the clip group below. It limits
    // the work to the rectangle, while the clip makes its edges exact.
    r.scissorRect = g.Rect;
    r.stencilPaths = g.StencilPaths;
    // A rounded clip lies within the scissor rectangle; without one, the rectangle itself.
    // Text is cut by it as every other kind is, as the CPU cuts it.
    auto clip = getClipBindGroup(g.ClipRRect ? g.ClipRRect : scissorClip(g.Rect));
    if (!clip) return base::Errorf("get clip bind group for group {}: {}", gi, clip.error());
    r.clipBindGroup = *clip;
    if (o.sdfCount > 0 && sdfRes) {
      sdfFrameResources s = *sdfRes;
      // Each shape takes a fixed number of vertices, so the start is a plain product: with
      // sdfStart 2 the group begins at twice sdfVerticesPerShape.
      s.firstVertex = static_cast<uint32_t>(o.sdfStart) * sdfVerticesPerShape;
      s.vertCount = static_cast<uint32_t>(o.sdfCount) * sdfVerticesPerShape;
      r.sdfRes = s;
      r.sdfShapes = g.SDFShapes;
    }
    if (o.convexCount > 0 && convexRes) {
      r.convexRes = sliceConvexResources(*convexRes, convex, o.convexStart, o.convexCount);
    }
    if (o.stencilCount > 0 && !stencilRes.empty()) {
      // A view into the local vector, which has to stay alive and unchanged until the pass has
      // been recorded.
      r.stencilRes = std::span<const stencilCoverBuffers>(stencilRes)
                         .subspan(static_cast<size_t>(o.stencilStart),
                                  static_cast<size_t>(o.stencilCount));
    }
    if (o.textCount > 0 && *textRes) {
      // Positions in the batch list must be turned into positions in the draw call list, which has
      // no entry for a batch without quads. With batches of 5, 0 and 3 quads and a group that
      // starts at the third, its first draw call is number 1 and it has one.
      r.textRes = sliceDrawCalls(**textRes, withQuads(texts, 0, o.textStart),
                                 withQuads(texts, o.textStart, o.textCount));
    }
    if (o.glyphCount > 0 && *maskRes) {
      r.glyphMaskRes = sliceDrawCalls(**maskRes, withQuads(masks, 0, o.glyphStart),
                                      withQuads(masks, o.glyphStart, o.glyphCount));
    }
  }

  // Surface frames leave here and do not wait for the GPU. The rest concerns offscreen frames,
  // whose pixels must reach the caller's memory before the call returns.
  if (surfaceView) return encodeSubmitSurfaceGrouped(w, h, res);
  // Distance-field shapes and text compute their coverage at the pixel centre and their
  // quads end where it is 0, so each pixel's samples would all get the same colour: one
  // sample draws the same picture without the multisampled clear and resolve, which are
  // most of a frame's cost on a CPU device. Paths need the samples. A surface keeps its
  // samples from flush to flush, so it is always drawn multisampled.
  const bool single = singleSampleFrames && convex.empty() && paths.empty() &&
                      ensureSingleSample(!shapes.empty(), textRes->has_value(),
                                         maskRes->has_value());
  lastFrameSingleSample = single;
  return encodeSubmitReadbackGrouped(w, h, res, target, groups, single);
}

// Readies the single-sample variants of just the kinds this frame draws, so a text pipeline is not
// touched when there is no text. The first failure skips the remaining steps. It is logged and not
// returned as an error, since the caller can still draw the same frame multisampled.
bool GPURenderSession::ensureSingleSample(bool shapes, bool text, bool masks) {
  base::Status st;
  if (shapes) st = sdfPipeline->ensureSingleSample();
  if (st && text) st = textPipeline->ensureSingleSample();
  if (st && masks) st = glyphMaskPipeline->ensureSingleSample();
  if (!st) Logger()->Warn("single-sample pipelines failed, drawing multisampled", {{"err", st.error()}});
  return st.has_value();
}

void GPURenderSession::applyGroupScissor(strova::RenderPassEncoder& pass,
                                         const std::optional<ScissorRect>& rect, uint32_t w,
                                         uint32_t h) {
  // The scissor stays in force for the rest of the pass. A group without a rectangle must
  // therefore set the whole frame, or it would inherit the cut of the group before it.
  if (rect) {
    pass.SetScissorRect((*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]);
  } else {
    pass.SetScissorRect(0, 0, w, h);
  }
}

void GPURenderSession::recordGroupDraws(strova::RenderPassEncoder& pass,
                                        const groupResources& g, bool single) const {
  // Within a group the kinds are drawn in this fixed order, whatever order the items were added
  // in, so text comes out above shapes and paths. A caller that needs a shape above some text has
  // to put it in a later group.
  if (g.sdfRes && !g.sdfShapes.empty()) {
    sdfPipeline->RecordDraws(pass, &*g.sdfRes, g.clipBindGroup, single);
  }
  // Polygons and paths take no single-sample flag, because RenderFrameGrouped chooses
  // single-sample drawing only for frames that have neither.
  if (g.convexRes) convexRenderer->RecordDraws(pass, &*g.convexRes, g.clipBindGroup);
  stencilRenderer->RecordPaths(pass, g.stencilRes, g.stencilPaths, g.clipBindGroup);
  if (g.textRes && !g.textRes->drawCalls.empty()) {
    textPipeline->RecordDraws(pass, &*g.textRes, g.clipBindGroup, single);
  }
  if (g.glyphMaskRes && !g.glyphMaskRes->drawCalls.empty()) {
    glyphMaskPipeline->RecordDraws(pass, &*g.glyphMaskRes, g.clipBindGroup, single);
  }
}

base::Status GPURenderSession::recordPass(strova::CommandEncoder& encoder,
                                          const std::string& label,
                                          const std::shared_ptr<strova::TextureView>& resolve,
                                          bool clear, uint32_t w, uint32_t h,
                                          std::span<const groupResources> groups, bool single) {
  const proxel::LoadOp load = clear ? proxel::LoadOp::Clear : proxel::LoadOp::Load;
  strova::RenderPassDescriptor d;
  d.Label = label;
  if (single) {
    // The target itself is the attachment here, with nothing to resolve and no depth or stencil.
    // This works because the kinds allowed in such a frame do not use the stencil.
    d.ColorAttachments.push_back({resolve, nullptr, load, proxel::StoreOp::Store, {}});
    return recordPassWith(encoder, d, w, h, groups, single);
  }
  // The samples are stored as well as resolved, because the next flush onto the same surface loads
  // them and goes on drawing over them.
  d.ColorAttachments.push_back({textures.msaaView, resolve, load, proxel::StoreOp::Store, {}});
  strova::RenderPassDepthStencilAttachment ds;
  ds.View = textures.stencilView;
  // Every cover returns the samples it counted to 0 and depth is never tested, so a
  // depth/stencil texture that one submitted pass has cleared holds nothing a clear would
  // change: it is loaded from then on, which spares lavapipe a 4x clear of every sample.
  const proxel::LoadOp dsLoad =
      textures.stencilZeroed ? proxel::LoadOp::Load : proxel::LoadOp::Clear;
  ds.DepthLoadOp = dsLoad;
  ds.DepthStoreOp = proxel::StoreOp::Discard;
  ds.DepthClearValue = 1.0f;
  ds.StencilLoadOp = dsLoad;
  // Unlike depth, the stencil values are kept, since a later pass may load them instead of
  // clearing.
  ds.StencilStoreOp = proxel::StoreOp::Store;
  ds.StencilClearValue = 0;
  d.DepthStencilAttachment = ds;
  return recordPassWith(encoder, d, w, h, groups, single);
}

base::Status GPURenderSession::recordPassWith(strova::CommandEncoder& encoder,
                                              const strova::RenderPassDescriptor& d, uint32_t w,
                                              uint32_t h, std::span<const groupResources> groups,
                                              bool single) {
  auto pass = encoder.BeginRenderPass(&d);
  if (!pass) {
    // The encoding is abandoned here on failure, so the callers simply pass the error on and do
    // not finish the encoder.
    encoder.DiscardEncoding();
    return base::Errorf("begin render pass: {}", pass.error());
  }
  (*pass)->SetViewport(0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1);
  // Groups are drawn in the order given, so a later group lies on top of an earlier one.
  for (const groupResources& g : groups) {
    applyGroupScissor(**pass, g.scissorRect, w, h);
    recordGroupDraws(**pass, g, single);
  }
  if (auto st = (*pass)->End(); !st) {
    encoder.DiscardEncoding();
    return base::Errorf("end render pass: {}", st.error());
  }
  return {};
}

base::Status GPURenderSession::encodeSubmitSurfaceGrouped(
    uint32_t w, uint32_t h, std::span<const groupResources> groups) {
  const strova::CommandEncoderDescriptor ed{"session_surface_encoder"};
  auto encoder = device->CreateCommandEncoder(&ed);
  if (!encoder) return base::Errorf("create command encoder: {}", encoder.error());
  // The surface is cleared by the first frame after its view was set. Later frames load the stored
  // samples, so that several flushes build up one picture.
  if (auto st = recordPass(**encoder, "session_surface_pass", surfaceView, !frameRendered, w, h,
                           groups);
      !st) {
    return st;
  }
  auto cb = (*encoder)->Finish();
  if (!cb) return base::Errorf("end encoding: {}", cb.error());
  if (prevCmdBuf) {
    device->FreeCommandBuffer(prevCmdBuf);
    prevCmdBuf.reset();
  }
  // No fence is passed, since nothing on the CPU waits for a surface frame. Code that needs it
  // finished calls drainQueue.
  if (auto st = queue->SubmitWithFence({*cb}, nullptr, 0); !st) {
    return base::Errorf("submit: {}", st.error());
  }
  // Kept as a sign that surface work was submitted: SetSurfaceTarget and Destroy drain the queue
  // when they find it.
  prevCmdBuf = *cb;
  // These flags are set after the submission has succeeded. After a failure above, the next frame
  // still clears as if this one had not been drawn.
  frameRendered = true;
  textures.stencilZeroed = true;
  return {};
}

base::Status GPURenderSession::encodeSubmitReadbackGrouped(
    uint32_t w, uint32_t h, std::span<const groupResources> groups,
    const kiv::GPURenderTarget& target, std::span<const ScissorGroup> painted, bool single) {
  const strova::CommandEncoderDescriptor ed{"session_encoder"};
  auto encoder = device->CreateCommandEncoder(&ed);
  if (!encoder) return base::Errorf("create command encoder: {}", encoder.error());
  // An offscreen frame starts from a clear each time. What earlier frames drew is already in the
  // target's memory, and drawing it again would composite it twice.
  if (auto st = recordPass(**encoder, "session_unified_pass", textures.resolveView, true, w, h,
                           groups, single);
      !st) {
    return st;
  }
  return copySubmitAndReadback(*encoder, w, h, target, painted);
}

base::Status GPURenderSession::copySubmitAndReadback(
    const std::shared_ptr<strova::CommandEncoder>& encoder, uint32_t w, uint32_t h,
    const kiv::GPURenderTarget& target, std::span<const ScissorGroup> painted) {
  // Only what the frame can have painted is copied, read back and composited: the rest of
  // the resolved image is the clear colour, which compositing leaves alone. The painted
  // tiles go one after the other in the staging buffer, each with its rows aligned; when
  // that would not fit, the painted rows whole.
  const uint64_t pitch = readbackRowPitch(w);
  std::vector<paintedRect> rects = paintedRectsOf(painted, w, h);
  uint64_t bytes = 0;
  for (const paintedRect& r : rects) bytes += readbackRowPitch(r.w) * r.h;
  // The staging buffer has room for pitch * h bytes. Rounding up the rows of many narrow
  // rectangles can exceed that, whereas one rectangle of full-width rows cannot, as it has at most
  // h of them.
  if (bytes > pitch * h) {
    const paintedRows rows = paintedRowsOf(painted, h);
    rects.clear();
    if (rows.first < std::min(rows.last, h)) {
      rects.push_back({0, rows.first, w, std::min(rows.last, h) - rows.first});
    }
  }
  const strova::TextureRange whole{proxel::TextureAspect::All, 0, 1, 0, 1};
  // The pass leaves the texture as a render attachment, and the copy needs it as a copy source.
  // The second barrier below turns it back, so the next frame finds it in the state its pass
  // expects.
  const strova::TextureBarrier toCopy{textures.resolveTex, whole,
                                      {proxel::TextureUsage::RenderAttachment,
                                       proxel::TextureUsage::CopySrc}};
  encoder->TransitionTextures(std::span(&toCopy, 1));

  // Reused while the frame size stays the same. It is null after a frame whose wait failed,
  // because that frame's buffer was handed over to pendingReadbacks.
  if (!readbackStaging || readbackStaging->Size() != pitch * h) {
    releaseObject(readbackStaging);
    const strova::BufferDescriptor sd{"session_staging", pitch * h,
                                      strova::BufferUsageMapRead | strova::BufferUsageCopyDst,
                                      false};
    auto created = device->CreateBuffer(&sd);
    if (!created) {
      encoder->DiscardEncoding();
      return base::Errorf("create staging buffer: {}", created.error());
    }
    readbackStaging = *created;
  }
  // Held here too: a timed-out frame hands it to pendingReadbacks, never to the next frame.
  std::shared_ptr<strova::Buffer> staging = readbackStaging;
  std::vector<strova::BufferTextureCopy> regions;
  regions.reserve(rects.size());
  uint64_t offset = 0;
  for (const paintedRect& r : rects) {
    // Each rectangle has its own pitch and begins where the last one ends. At a pitch of 256
    // bytes, one that is 64 rows high puts the next at offset 16384. The reading loop further down
    // must walk the rectangles in the same order with the same arithmetic.
    const uint64_t p = readbackRowPitch(r.w);
    regions.push_back({{offset, static_cast<uint32_t>(p), r.h},
                       {textures.resolveTex, 0, {r.x, r.y, 0}, {}},
                       {r.w, r.h, 1}});
    offset += p * r.h;
  }
  // With no painted rectangle the copy is left out, but the pass is still submitted and waited
  // for.
  if (!regions.empty()) encoder->CopyTextureToBuffer(textures.resolveTex, staging, regions);
  const strova::TextureBarrier back{textures.resolveTex, whole,
                                    {proxel::TextureUsage::CopySrc,
                                     proxel::TextureUsage::RenderAttachment}};
  encoder->TransitionTextures(std::span(&back, 1));

  auto cb = encoder->Finish();
  if (!cb) return base::Errorf("end encoding: {}", cb.error());
  auto fence = device->CreateFence();
  if (!fence) {
    device->FreeCommandBuffer(*cb);
    return base::Errorf("create fence: {}", fence.error());
  }
  if (auto st = queue->SubmitWithFence({*cb}, *fence, 1); !st) {
    (*fence)->Release();
    return base::Errorf("submit: {}", st.error());
  }
  textures.stencilZeroed = true;
  auto ok = fenceWait ? fenceWait(*fence, 1, kWaitTimeoutNs)
                      : device->WaitForFence(*fence, 1, kWaitTimeoutNs);
  // Both an error from the wait and a plain timeout end up here; in either case it is not known
  // whether the GPU has finished.
  if (!ok || !*ok) {
    // The GPU may still copy into the staging buffer: keep it, the fence and the
    // commands until the fence is seen reached.
    pendingReadbacks.push_back({staging, *fence, *cb});
    readbackStaging.reset();
    if (!ok) return base::Errorf("wait for GPU: ok=false err={}", ok.error());
    return base::Errorf("wait for GPU: ok=false err=<nil>");
  }
  device->FreeCommandBuffer(*cb);

  // Read back a band of rows at a time and composite it while it is still in cache,
  // rather than copying the whole image out before compositing it.
  const size_t tw = static_cast<size_t>(std::max<int64_t>(target.Width, 0));
  // Counts the pixels that may be written, as a bound on the linear index below. A negative target
  // size counts as 0, so nothing would be written then.
  const size_t n = std::min(tw * static_cast<size_t>(std::max<int64_t>(target.Height, 0)),
                            size_t{w} * h);
  std::vector<uint8_t>& band = readbackBytes;
  base::Status st;
  offset = 0;
  for (size_t i = 0; i < rects.size() && st; ++i) {
    const paintedRect& r = rects[i];
    const uint64_t p = readbackRowPitch(r.w);
    // As many rows as fit in the band size, but at least one and no more than the rectangle has. A
    // pitch of 1024 bytes gives 256 rows; a pitch above 262144 divides to 0 and is raised to 1.
    // The clamp needs r.h to be at least 1, which holds for the rectangles built above.
    const size_t bandRows = std::clamp<size_t>(kReadbackBandBytes / p, 1, r.h);
    // The scratch buffer grows but does not shrink, so later bands and frames reuse its memory.
    band.resize(std::max(band.size(), bandRows * p));
    for (size_t r0 = 0; r0 < r.h && st; r0 += bandRows) {
      const size_t count = std::min<size_t>(bandRows, r.h - r0);
      // The last row is read without its padding. For three rows of 100 pixels at a pitch of 512
      // that makes 2 * 512 + 400 = 1424 bytes.
      const std::span<uint8_t> rows = std::span(band).first((count - 1) * p + size_t{r.w} * 4);
      st = queue->ReadBuffer(staging, offset + r0 * p, rows);
      for (size_t k = 0; k < count && st; ++k) {
        // Rows are composited where they lie in the copy: no repacking pass.
        const size_t at = (r.y + r0 + k) * size_t{w} + r.x;
        // Both this test and the minimum below keep the writes within the pixel bound. In a frame
        // 256 pixels wide, row 10 of the image at x = 64 is pixel 2624, which starts at byte 10496
        // of the target.
        if (at >= n) break;
        const size_t px = std::min<size_t>(r.w, n - at);
        compositeBGRAOverRGBA(rows.subspan(k * p, 4 * px), target.Data.subspan(4 * at), px);
      }
    }
    // Moves past the whole rectangle, padding included, exactly as the regions were laid out for
    // the copy.
    offset += p * r.h;
  }
  (*fence)->Release();
  if (!st) return base::Errorf("readback: {}", st.error());
  return {};
}

// Without wait, each entry's fence is polled with a zero timeout, and entries not yet reached stay
// in the list. With wait, each entry gets up to the full timeout and is then removed whatever the
// outcome, so the list is empty afterwards.
void GPURenderSession::collectPendingReadbacks(bool wait) {
  std::erase_if(pendingReadbacks, [&](pendingReadback& p) {
    auto reached = device->WaitForFence(p.fence, 1, wait ? kWaitTimeoutNs : 0);
    if (!wait && !(reached && *reached)) return false;
    // The commands are freed only once the fence shows that the GPU has finished executing them.
    if (reached && *reached) device->FreeCommandBuffer(p.commands);
    p.staging->Release();
    p.fence->Release();
    return true;
  });
}

// ---------------------------------------------------------------------------------------
// Teardown.

void GPURenderSession::drainQueue() {
  // Waits for earlier work by submitting an empty command buffer with a fence: the fence is
  // reached after what was queued before it. This is best effort, since a failure at any step
  // returns without a wait and without an error.
  auto fence = device->CreateFence();
  if (!fence) return;
  const strova::CommandEncoderDescriptor ed{"session_drain"};
  auto encoder = device->CreateCommandEncoder(&ed);
  if (!encoder) {
    (*fence)->Release();
    return;
  }
  auto cb = (*encoder)->Finish();
  if (!cb) {
    (*fence)->Release();
    return;
  }
  if (queue->SubmitWithFence({*cb}, *fence, 1)) {
    auto reached = device->WaitForFence(*fence, 1, kWaitTimeoutNs);
    // After a timeout the commands may still be pending, so they are not freed.
    if (reached && *reached) device->FreeCommandBuffer(*cb);
  }
  (*fence)->Release();
}

// Waits first and releases afterwards: surface work is drained, then parked readbacks are waited
// for, and after that the buffers and attachments go. Clearing the surface fields puts the session
// back in offscreen mode.
void GPURenderSession::Destroy() {
  if (prevCmdBuf) {
    drainQueue();
    device->FreeCommandBuffer(prevCmdBuf);
    prevCmdBuf.reset();
  }
  collectPendingReadbacks(/*wait=*/true);
  destroyPersistentBuffers();
  textures.destroyTextures();
  surfaceView.reset();
  surfaceWidth = surfaceHeight = 0;
}

// Releases bind groups before the buffers they refer to, and empties lists that share an index
// together. The objects are made again on demand, because the code that ensures them tests for
// null.
void GPURenderSession::destroyPersistentBuffers() {
  releaseObject(readbackStaging);
  readbackBytes = {};
  releaseObject(sdfBindGroup);
  releaseObject(sdfUniformBuf);
  releaseObject(sdfVertBuf);
  // The capacity has to fall with the buffer, as growAndWrite would otherwise be told of room in a
  // buffer that is gone.
  sdfVertBufCap = 0;
  releaseObject(convexBindGroup);
  releaseObject(convexUniformBuf);
  releaseObject(convexVertBuf);
  convexVertBufCap = 0;
  for (auto& g : textBindGroups) releaseObject(g);
  for (auto& b : textUniformBufs) releaseObject(b);
  textBindGroups.clear();
  textUniformBufs.clear();
  textBindViews.clear();
  releaseObject(textIdxBuf);
  releaseObject(textVertBuf);
  textIdxBufCap = textVertBufCap = 0;
  textAtlasViews.clear();
  for (auto& g : glyphMaskBindGroups) releaseObject(g);
  for (auto& b : glyphMaskUniformBufs) releaseObject(b);
  glyphMaskBindGroups.clear();
  glyphMaskBindViews.clear();
  glyphMaskBindLCD.clear();
  glyphMaskUniformBufs.clear();
  releaseObject(glyphMaskIdxBuf);
  releaseObject(glyphMaskVertBuf);
  glyphMaskIdxBufCap = glyphMaskVertBufCap = 0;
  // This pipeline is torn down completely, while the stencil renderer below gives up just its
  // buffers and the shape and convex pipelines are left as they are.
  if (glyphMaskPipeline) glyphMaskPipeline->Destroy();
  glyphMaskPipeline.reset();
  // The session's copies of the sets go first, then the renderer destroys the buffers it made for
  // them.
  stencilBufPool.clear();
  if (stencilRenderer) stencilRenderer->destroyBuffers();
  for (auto& g : clipBindPool) releaseObject(g);
  for (auto& b : clipUniformPool) releaseObject(b);
  clipBindPool.clear();
  clipUniformPool.clear();
  // The counter indexes the two pools just emptied, so it starts again with them.
  clipPoolUsed = 0;
  releaseObject(noClipBindGroup);
  releaseObject(noClipUniformBuf);
  // The layout goes last, after the bind groups made from it. With all three null, the next
  // ensureClipBindLayout builds them again in order.
  releaseObject(clipBindLayout);
}

}  // namespace kiv::internal::gpu
