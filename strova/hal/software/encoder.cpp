// Command encoding: nothing is recorded, every copy, clear, resolve and draw runs at once
// on the calling thread. A problem is remembered and reported by EndEncoding.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/enum.h"
#include "base/numeric.h"
#include "strova/hal/software/raster/raster.h"
#include "strova/hal/software/software.h"

namespace strova::hal::software {
namespace {

// What a recording remembers: its first error.
struct EncoderState {
  std::mutex mu;
  std::optional<base::Error> err;
  void Record(base::Error e) {
    std::lock_guard lock(mu);
    if (!err) err = std::move(e);
  }
};

class CommandBufferToken final : public hal::CommandBuffer {
 public:
  void Destroy() override {}
};

// Locks a source for reading and a destination for writing, in identifier order so two
// opposite copies cannot deadlock; one object takes a single write lock.
class PairLock {
 public:
  PairLock(std::shared_mutex& src, uint64_t src_id, std::shared_mutex& dst, uint64_t dst_id) {
    if (&src == &dst) {
      dst_ = std::unique_lock(dst);
    } else if (src_id < dst_id) {
      src_ = std::shared_lock(src);
      dst_ = std::unique_lock(dst);
    } else {
      dst_ = std::unique_lock(dst);
      src_ = std::shared_lock(src);
    }
  }

 private:
  std::shared_lock<std::shared_mutex> src_;
  std::unique_lock<std::shared_mutex> dst_;
};

std::shared_ptr<Texture> ViewTexture(const std::shared_ptr<hal::TextureView>& view) {
  auto v = std::dynamic_pointer_cast<TextureView>(view);
  return v != nullptr ? v->texture() : nullptr;
}

// Values of one vertex attribute; empty when its bytes are not all there.
std::vector<float> readVertexAttribute(const Bytes& data, uint64_t offset, proxel::VertexFormat format) {
  using F = proxel::VertexFormat;
  auto floats = [&](size_t n) -> std::vector<float> {
    if (offset > data.size() || data.size() - offset < n * 4) return {};
    std::vector<float> out(n);
    std::memcpy(out.data(), data.data() + offset, n * 4);
    return out;
  };
  if (offset >= data.size()) return {};
  switch (format) {
    case F::Unorm8x4: {
      if (data.size() - offset < 4) return {};
      std::vector<float> out(4);
      for (int i = 0; i < 4; ++i) out[i] = data[offset + static_cast<size_t>(i)] / 255.0f;
      return out;
    }
    case F::Float32: return floats(1);
    case F::Float32x2: return floats(2);
    case F::Float32x3: return floats(3);
    case F::Float32x4: return floats(4);
    case F::Uint16x4: case F::Sint16x4: case F::Unorm16x4: case F::Snorm16x4: case F::Float16x4:
    case F::Uint32x2: case F::Sint32x2:
      return std::vector<float>(2, 0.0f);
    case F::Uint32x3: case F::Sint32x3: return std::vector<float>(3, 0.0f);
    case F::Uint32x4: case F::Sint32x4: return std::vector<float>(4, 0.0f);
    default: return {0.0f};
  }
}

// The raster enumerations hold the same factors and operations in the same order, without
// Undefined: each value is its number less one. Undefined and unknown values take
// `fallback` (One and Add, as the GPU backends map them).
template <class R, class P>
R Lowered(P v, P last, R fallback) {
  auto n = base::ToUnderlying(v);
  if (n == 0 || n > base::ToUnderlying(last)) return fallback;
  return static_cast<R>(n - 1);
}
static_assert(base::ToUnderlying(raster::BlendFactor::BlendFactorOneMinusConstant) ==
              base::ToUnderlying(proxel::BlendFactor::OneMinusConstant) - 1);
static_assert(base::ToUnderlying(raster::BlendOperation::BlendOpMax) ==
              base::ToUnderlying(proxel::BlendOperation::Max) - 1);

raster::BlendFactor FactorFor(proxel::BlendFactor f) {
  return Lowered(f, proxel::BlendFactor::OneMinusConstant, raster::BlendFactor::BlendFactorOne);
}
raster::BlendOperation OperationFor(proxel::BlendOperation op) {
  return Lowered(op, proxel::BlendOperation::Max, raster::BlendOperation::BlendOpAdd);
}

// How fragments meet the target: the first colour target's blend state and write mask
// (draws only reach the first colour attachment). Without a fragment stage or target,
// fragments replace all four channels.
struct ColorOutput {
  raster::BlendState blend = raster::BlendDisabled;
  uint8_t writeMask = raster::ColorWriteAll;

  bool Replaces() const { return !blend.Enabled && writeMask == raster::ColorWriteAll; }
};

ColorOutput ColorOutputFor(const hal::RenderPipelineDescriptor& desc, const proxel::Color& constant) {
  ColorOutput out;
  if (!desc.Fragment || desc.Fragment->Targets.empty()) return out;
  const auto& target = desc.Fragment->Targets[0];
  out.writeMask = static_cast<uint8_t>(base::ToUnderlying(target.WriteMask) & raster::ColorWriteAll);
  if (const auto& b = target.Blend) {
    out.blend = {true,
                 FactorFor(b->Color.SrcFactor),
                 FactorFor(b->Color.DstFactor),
                 OperationFor(b->Color.Operation),
                 FactorFor(b->Alpha.SrcFactor),
                 FactorFor(b->Alpha.DstFactor),
                 OperationFor(b->Alpha.Operation),
                 {static_cast<float>(constant.R), static_cast<float>(constant.G), static_cast<float>(constant.B),
                  static_cast<float>(constant.A)}};
  }
  return out;
}

// Four bytes of a texel in R, G, B, A order from or to its format's byte order.
raster::Bytes4 LoadRGBA(const uint8_t* p, bool bgra) {
  return bgra ? raster::Bytes4{p[2], p[1], p[0], p[3]} : raster::Bytes4{p[0], p[1], p[2], p[3]};
}
void StoreRGBA(const raster::Bytes4& v, uint8_t* p, bool bgra) {
  p[0] = v[bgra ? 2 : 0], p[1] = v[1], p[2] = v[bgra ? 0 : 2], p[3] = v[3];
}

// One row of a nearest stretch: texel i of `dst` is `convert` of the 32-bit texel that
// `column[i]` picks from `src`. The rows and the column table never overlap; saying so lets
// the compiler vectorise the conversion and the stores.
template <class Convert>
void GatherRow(const uint8_t* __restrict src, const uint32_t* __restrict column, uint8_t* __restrict dst, size_t n,
               Convert convert) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t texel;
    std::memcpy(&texel, src + size_t{column[i]} * 4, 4);
    texel = convert(texel);
    std::memcpy(dst + i * 4, &texel, 4);
  }
}

class RenderPassEncoder final : public hal::RenderPassEncoder {
 public:
  RenderPassEncoder(const RenderPassDescriptor& desc, std::shared_ptr<EncoderState> state)
      : desc_(desc), state_(std::move(state)) {}

  void Draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex, uint32_t) override {
    if (instance_count == 0) return;
    if (instance_count > 1) {
      state_->Record(base::Errorf("software: Draw of {} instances: more than one instance is not supported",
                                  instance_count));
      return;
    }
    executeDraw(vertex_count, first_vertex);
  }
  void DrawIndexed(uint32_t, uint32_t, uint32_t, int32_t, uint32_t) override {
    state_->Record(base::NewError("software: indexed draws are not supported"));
  }
  void DrawIndexedIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override {
    state_->Record(base::NewError("software: indirect draws are not supported"));
  }
  void DrawIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override {
    state_->Record(base::NewError("software: indirect draws are not supported"));
  }
  void End() override;
  void ExecuteBundle(const std::shared_ptr<hal::RenderBundle>&) override {
    state_->Record(base::NewError("software: render bundles are not supported"));
  }
  void SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& group,
                    std::span<const uint32_t> dynamic_offsets) override {
    auto g = std::dynamic_pointer_cast<BindGroup>(group);
    if (index >= 4 || g == nullptr) return;
    if (!dynamic_offsets.empty()) {
      // A copy whose dynamic bindings start that much further into their buffers.
      auto moved = std::make_shared<BindGroup>(*g);
      for (size_t i = 0; i < dynamic_offsets.size() && i < g->dynamicBindings.size(); ++i) {
        auto it = moved->buffers.find(g->dynamicBindings[i]);
        if (it != moved->buffers.end()) it->second.offset += dynamic_offsets[i];
      }
      g = std::move(moved);
    }
    bindGroups_[index] = g;
  }
  void SetBlendConstant(const proxel::Color* color) override {
    if (color != nullptr) blendConstant_ = *color;
  }
  void SetIndexBuffer(const std::shared_ptr<hal::Buffer>&, proxel::IndexFormat, uint64_t) override {}
  void SetPipeline(const std::shared_ptr<hal::RenderPipeline>& pipeline) override {
    if (auto p = std::dynamic_pointer_cast<RenderPipeline>(pipeline)) pipeline_ = p;
  }
  void SetScissorRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) override {
    scissor_ = raster::Rect{base::SaturatingCast<int32_t>(x), base::SaturatingCast<int32_t>(y),
                            base::SaturatingCast<int32_t>(width), base::SaturatingCast<int32_t>(height)};
  }
  void SetStencilReference(uint32_t) override {}
  void SetVertexBuffer(uint32_t slot, const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset) override {
    auto b = std::dynamic_pointer_cast<Buffer>(buffer);
    if (slot < 8 && b != nullptr) vertexBufs_[slot] = {b, offset};
  }
  void SetViewport(float x, float y, float width, float height, float min_depth, float max_depth) override {
    viewport_ = Viewport{x, y, width, height, min_depth, max_depth};
  }

 private:
  void applyClear();
  void executeDraw(uint32_t vertex_count, uint32_t first_vertex);
  void executeFullscreenBlit(Texture& target);
  void executeVertexDraw(Texture& target, uint32_t vertex_count, uint32_t first_vertex);
  raster::Color resolveFragmentColor();

  struct Viewport {
    float x = 0, y = 0, width = 0, height = 0, minDepth = 0, maxDepth = 1;
  };
  // Whether the viewport covers exactly `target`.
  bool fullViewport(const Texture& target) const {
    return !viewport_ || (viewport_->x == 0 && viewport_->y == 0 &&
                          viewport_->width == static_cast<float>(target.Width()) &&
                          viewport_->height == static_cast<float>(target.Height()));
  }

  RenderPassDescriptor desc_;
  std::shared_ptr<EncoderState> state_;
  std::optional<Viewport> viewport_;  // absent: the whole target
  std::optional<raster::Rect> scissor_;  // absent: the whole target
  std::shared_ptr<RenderPipeline> pipeline_;
  proxel::Color blendConstant_{};
  std::shared_ptr<BindGroup> bindGroups_[4];
  struct VertexBinding {
    std::shared_ptr<Buffer> buffer;
    uint64_t offset = 0;
  } vertexBufs_[8];
  bool cleared_ = false;
  bool ended_ = false;
};

void RenderPassEncoder::applyClear() {
  if (cleared_) return;
  cleared_ = true;
  for (const auto& a : desc_.ColorAttachments) {
    if (a.LoadOp != proxel::LoadOp::Clear) continue;
    if (auto t = ViewTexture(a.View)) t->Clear(a.ClearValue);
  }
}

void RenderPassEncoder::End() {
  if (ended_) return;
  ended_ = true;
  applyClear();
  for (const auto& a : desc_.ColorAttachments) {
    auto src = ViewTexture(a.View), dst = ViewTexture(a.ResolveTarget);
    if (src == nullptr || dst == nullptr || src == dst) continue;
    PairLock lock(src->mu, src->ID(), dst->mu, dst->ID());
    if (src->data().size() == dst->data().size()) {
      std::copy(src->data().begin(), src->data().end(), dst->data().begin());
    }
  }
  if (desc_.DepthStencilAttachment && desc_.DepthStencilAttachment->DepthLoadOp == proxel::LoadOp::Clear) {
    if (auto t = ViewTexture(desc_.DepthStencilAttachment->View)) {
      double d = desc_.DepthStencilAttachment->DepthClearValue;
      t->Clear({d, d, d, 1});
    }
  }
}

void RenderPassEncoder::executeDraw(uint32_t vertex_count, uint32_t first_vertex) {
  if (pipeline_ == nullptr || desc_.ColorAttachments.empty()) return;
  auto target = ViewTexture(desc_.ColorAttachments[0].View);
  if (target == nullptr) return;
  applyClear();
  if (TexelSize(target->Format()) != 4) {
    state_->Record(base::Errorf("software: cannot draw into format {}", target->Format()));
    return;
  }
  if (vertexBufs_[0].buffer != nullptr) {
    executeVertexDraw(*target, vertex_count, first_vertex);
  } else {
    executeFullscreenBlit(*target);
  }
}

void RenderPassEncoder::executeFullscreenBlit(Texture& target) {
  std::shared_ptr<Texture> source;
  bool linear = false;
  for (const auto& g : bindGroups_) {
    if (g == nullptr || g->textureViews.empty()) continue;
    source = g->textureViews.begin()->second->texture();
    linear = g->sampler != nullptr && g->sampler->Linear();
    break;
  }
  if (source == nullptr) {
    state_->Record(base::NewError("software: a draw without vertex buffers needs a bound texture to stretch"));
    return;
  }
  if (!fullViewport(target)) {
    state_->Record(base::NewError("software: a viewport other than the whole target is not supported for a texture "
                                  "stretch"));
    return;
  }
  // Both are locked for the whole stretch (in identifier order, one lock when the target
  // is its own source), so the source is never read while another thread writes it.
  std::optional<Bytes> self_copy;
  std::optional<PairLock> lock;
  if (source.get() == &target) {
    std::shared_lock read(source->mu);
    self_copy = source->data();
  }
  if (!self_copy) lock.emplace(source->mu, source->ID(), target.mu, target.ID());
  std::unique_lock<std::shared_mutex> self_lock;
  if (self_copy) self_lock = std::unique_lock(target.mu);
  const Bytes& src = self_copy ? *self_copy : source->data();
  int64_t sw = source->Width(), sh = source->Height();
  proxel::TextureFormat sformat = source->Format();
  if (sw <= 0 || sh <= 0 || TexelSize(sformat) != 4) return;
  bool swap = IsBGRA(sformat) != IsBGRA(target.Format());
  Bytes& dst = target.data();
  int64_t tw = target.Width(), th = target.Height();
  if (static_cast<uint64_t>(tw) * static_cast<uint64_t>(th) * 4 > dst.size() ||
      static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh) * 4 > src.size()) {
    return;
  }
  // The pixels written: the target within the scissor rectangle.
  int64_t x0 = 0, y0 = 0, x1 = tw, y1 = th;
  if (scissor_) {
    x0 = std::clamp<int64_t>(scissor_->X, 0, tw), y0 = std::clamp<int64_t>(scissor_->Y, 0, th);
    x1 = std::clamp<int64_t>(int64_t{scissor_->X} + scissor_->Width, x0, tw);
    y1 = std::clamp<int64_t>(int64_t{scissor_->Y} + scissor_->Height, y0, th);
  }
  if (x0 >= x1 || y0 >= y1) return;
  const ColorOutput output = ColorOutputFor(pipeline_->desc, blendConstant_);
  const bool replace = output.Replaces();
  const bool source_bgra = IsBGRA(sformat), target_bgra = IsBGRA(target.Format());
  const size_t row_bytes = static_cast<size_t>(tw) * 4;
  if (linear) {
    // Bilinear at each pixel centre, the source clamped to its edge, worked in floats.
    auto texel = [&](int64_t x, int64_t y) {
      x = std::clamp<int64_t>(x, 0, sw - 1), y = std::clamp<int64_t>(y, 0, sh - 1);
      return LoadRGBA(src.data() + static_cast<size_t>(y * sw + x) * 4, source_bgra);
    };
    for (int64_t dy = y0; dy < y1; ++dy) {
      const float ty = (static_cast<float>(dy) + 0.5f) * static_cast<float>(sh) / static_cast<float>(th) - 0.5f;
      const float fy0 = std::floor(ty), fy = ty - fy0;
      const auto sy = static_cast<int64_t>(fy0);
      uint8_t* drow = dst.data() + static_cast<size_t>(dy) * row_bytes;
      for (int64_t dx = x0; dx < x1; ++dx) {
        const float tx = (static_cast<float>(dx) + 0.5f) * static_cast<float>(sw) / static_cast<float>(tw) - 0.5f;
        const float fx0 = std::floor(tx), fx = tx - fx0;
        const auto sx = static_cast<int64_t>(fx0);
        const raster::Bytes4 a = texel(sx, sy), b = texel(sx + 1, sy), c = texel(sx, sy + 1), d = texel(sx + 1, sy + 1);
        raster::Color colour;
        for (size_t i = 0; i < 4; ++i) {
          const float top = static_cast<float>(a[i]) * (1 - fx) + static_cast<float>(b[i]) * fx;
          const float bottom = static_cast<float>(c[i]) * (1 - fx) + static_cast<float>(d[i]) * fx;
          colour[i] = (top * (1 - fy) + bottom * fy) / 255.0f;
        }
        uint8_t* p = drow + static_cast<size_t>(dx) * 4;
        StoreRGBA(raster::WriteFragment(LoadRGBA(p, target_bgra), colour, output.blend, output.writeMask), p, target_bgra);
      }
    }
    return;
  }
  // The source column of every target column, computed once; then each row is a gather
  // of whole 32-bit texels, swapping red and blue when the two byte orders differ.
  std::vector<uint32_t> column(static_cast<size_t>(tw));
  for (int64_t dx = 0; dx < tw; ++dx) column[static_cast<size_t>(dx)] = static_cast<uint32_t>(std::min(sw * dx / tw, sw - 1));
  auto gather = [&](const uint8_t* srow, uint8_t* drow, auto convert) {
    GatherRow(srow, column.data() + x0, drow + static_cast<size_t>(x0) * 4, static_cast<size_t>(x1 - x0), convert);
  };
  // With blending or a partial write mask every texel is a fragment over the pixel it
  // lands on, worked in R, G, B, A order.
  auto blend = [&](const uint8_t* srow, uint8_t* drow) {
    for (int64_t dx = x0; dx < x1; ++dx) {
      raster::Bytes4 s = LoadRGBA(srow + static_cast<size_t>(column[static_cast<size_t>(dx)]) * 4, source_bgra);
      raster::Color c{s[0] / 255.0f, s[1] / 255.0f, s[2] / 255.0f, s[3] / 255.0f};
      uint8_t* d = drow + static_cast<size_t>(dx) * 4;
      StoreRGBA(raster::WriteFragment(LoadRGBA(d, target_bgra), c, output.blend, output.writeMask), d, target_bgra);
    }
  };
  const size_t span_offset = static_cast<size_t>(x0) * 4, span_bytes = static_cast<size_t>(x1 - x0) * 4;
  int64_t previous_sy = -1;
  for (int64_t dy = y0; dy < y1; ++dy) {
    int64_t sy = std::min(sh * dy / th, sh - 1);
    uint8_t* drow = dst.data() + static_cast<size_t>(dy) * row_bytes;
    if (replace && sy == previous_sy) {  // an enlarged row repeats the one above
      std::memcpy(drow + span_offset, drow - row_bytes + span_offset, span_bytes);
      continue;
    }
    previous_sy = sy;
    const uint8_t* srow = src.data() + static_cast<size_t>(sy * sw) * 4;
    if (!replace) {
      blend(srow, drow);
    } else if (swap) {
      gather(srow, drow, [](uint32_t t) { return (t & 0xFF00FF00u) | ((t & 0xFFu) << 16) | ((t >> 16) & 0xFFu); });
    } else {
      gather(srow, drow, [](uint32_t t) { return t; });
    }
  }
}

raster::Color RenderPassEncoder::resolveFragmentColor() {
  for (const auto& g : bindGroups_) {
    if (g == nullptr) continue;
    for (const auto& [binding, range] : g->buffers) {
      const auto& b = range.buffer;
      float c[4];
      {
        // The bound range, not the buffer's start.
        std::shared_lock lock(b->mu);
        const uint64_t size = b->data().size();
        if (range.offset > size) continue;
        const uint64_t bound = range.size != 0 ? std::min(range.size, size - range.offset) : size - range.offset;
        if (bound < 16) continue;
        std::memcpy(c, b->data().data() + range.offset, 16);
      }
      if (std::all_of(c, c + 4, [](float v) { return v >= 0 && v <= 1; })) return {c[0], c[1], c[2], c[3]};
    }
  }
  return {1, 1, 1, 1};
}

void RenderPassEncoder::executeVertexDraw(Texture& target, uint32_t vertex_count, uint32_t first_vertex) {
  const auto& layouts = pipeline_->desc.Vertex.Buffers;
  if (layouts.empty() || vertex_count < 3) return;
  const auto& layout = layouts[0];
  if (layout.ArrayStride == 0) return;
  const proxel::VertexAttribute* position = nullptr;
  std::vector<const proxel::VertexAttribute*> extras;
  bool vertex_colors = false;
  for (const auto& a : layout.Attributes) {
    if (a.ShaderLocation == 0) {
      position = &a;
    } else {
      extras.push_back(&a);
      if (a.Format == proxel::VertexFormat::Unorm8x4 || a.Format == proxel::VertexFormat::Float32x4) {
        vertex_colors = true;
      }
    }
  }
  if (position == nullptr) return;

  const int32_t tw = static_cast<int32_t>(target.Width()), th = static_cast<int32_t>(target.Height());
  const size_t bytes = static_cast<size_t>(tw) * static_cast<size_t>(th) * 4;
  // Normalised coordinates map onto the viewport, and nothing outside it is drawn.
  const Viewport vp = viewport_.value_or(Viewport{0, 0, static_cast<float>(tw), static_cast<float>(th), 0, 1});
  raster::Viewport clip;
  {
    const float left = std::clamp(std::floor(vp.x), 0.0f, static_cast<float>(tw));
    const float top = std::clamp(std::floor(vp.y), 0.0f, static_cast<float>(th));
    const float right = std::clamp(std::ceil(vp.x + vp.width), left, static_cast<float>(tw));
    const float bottom = std::clamp(std::ceil(vp.y + vp.height), top, static_cast<float>(th));
    clip = {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
            static_cast<int32_t>(bottom - top), vp.minDepth, vp.maxDepth};
  }
  // The vertices and the flat colour are read before the target is locked, so no buffer
  // lock is ever taken while the target's is held.
  Bytes vbuf;
  {
    std::shared_lock lock(vertexBufs_[0].buffer->mu);
    vbuf = vertexBufs_[0].buffer->data();
  }
  const raster::Color flat = vertex_colors ? raster::Color{} : resolveFragmentColor();
  uint64_t o = vertexBufs_[0].offset;
  auto fetch = [&](uint32_t j, raster::ScreenVertex& out) -> bool {
    uint64_t index = static_cast<uint32_t>(first_vertex + j);
    auto base = detail::Mul({layout.ArrayStride, index});
    if (!base || *base > UINT64_MAX - o) return false;
    uint64_t at = o + *base;
    if (at > UINT64_MAX - position->Offset) return false;
    auto p = readVertexAttribute(vbuf, at + position->Offset, position->Format);
    if (p.size() < 2) return false;
    out.X = vp.x + (p[0] + 1) * 0.5f * vp.width;
    out.Y = vp.y + (1 - p[1]) * 0.5f * vp.height;
    out.Z = p.size() >= 3 ? p[2] : 0;
    out.W = 1;
    out.Attributes.clear();
    for (const auto* a : extras) {
      if (at > UINT64_MAX - a->Offset) return false;
      auto v = readVertexAttribute(vbuf, at + a->Offset, a->Format);
      out.Attributes.insert(out.Attributes.end(), v.begin(), v.end());
    }
    return true;
  };

  // The raster draws straight into the target's bytes, in the target's byte order, under
  // one lock for the whole draw.
  std::unique_lock lock(target.mu);
  if (target.data().size() < bytes) return;
  raster::Pipeline pipe(std::span(target.data()).first(bytes), tw, th,
                        IsBGRA(target.Format()) ? raster::PixelOrder::BGRA : raster::PixelOrder::RGBA);
  const ColorOutput output = ColorOutputFor(pipeline_->desc, blendConstant_);
  pipe.SetBlend(output.blend);
  pipe.SetColorWriteMask(output.writeMask);
  pipe.SetScissor(scissor_);
  pipe.SetDepthTest(false, false, raster::CompareFunc::CompareAlways);  // no depth attachment is drawn to
  const auto& primitive = pipeline_->desc.Primitive;
  pipe.SetCull(primitive.CullMode == proxel::CullMode::Front  ? raster::CullMode::CullFront
               : primitive.CullMode == proxel::CullMode::Back ? raster::CullMode::CullBack
                                                               : raster::CullMode::CullNone,
               // The raster's winding is in y-down pixels, mirrored from normalised
               // coordinates, where the pipeline's front face is stated.
               primitive.FrontFace == proxel::FrontFace::CW ? raster::FrontFace::FrontFaceCCW
                                                            : raster::FrontFace::FrontFaceCW);
  pipe.SetViewport(clip);
  // Triangles in batches, stopping where the buffer ends, so a huge vertex count costs
  // nothing beyond the data that is there and a huge buffer no more memory than a batch.
  constexpr uint32_t kBatch = 1024;
  std::vector<raster::Triangle> batch;
  batch.reserve(std::min(kBatch, vertex_count / 3));
  bool more = true;
  for (uint32_t k = 0; k < vertex_count / 3 && more;) {
    batch.resize(std::min(kBatch, vertex_count / 3 - k));
    size_t n = 0;
    for (; n < batch.size(); ++n, ++k) {
      raster::Triangle& t = batch[n];
      if (!fetch(3 * k, t.V0) || !fetch(3 * k + 1, t.V1) || !fetch(3 * k + 2, t.V2)) {
        more = false;
        break;
      }
    }
    batch.resize(n);
    if (vertex_colors) {
      pipe.DrawTrianglesInterpolated(batch);
    } else {
      pipe.DrawTriangles(batch, flat);
    }
  }
}

class ComputePassEncoder final : public hal::ComputePassEncoder {
 public:
  explicit ComputePassEncoder(std::shared_ptr<EncoderState> state) : state_(std::move(state)) {}
  void Dispatch(uint32_t, uint32_t, uint32_t) override {
    state_->Record(base::NewError("software: compute dispatches are not supported"));
  }
  void DispatchIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override {
    state_->Record(base::NewError("software: compute dispatches are not supported"));
  }
  void End() override {}
  void SetBindGroup(uint32_t, const std::shared_ptr<hal::BindGroup>&, std::span<const uint32_t>) override {}
  void SetPipeline(const std::shared_ptr<hal::ComputePipeline>&) override {}

 private:
  std::shared_ptr<EncoderState> state_;
};

class CommandEncoder final : public hal::CommandEncoder {
 public:
  std::shared_ptr<hal::ComputePassEncoder> BeginComputePass(const ComputePassDescriptor*) override {
    return std::make_shared<ComputePassEncoder>(state_);
  }
  base::Status BeginEncoding(std::string_view) override {
    state_ = std::make_shared<EncoderState>();
    return {};
  }
  std::shared_ptr<hal::RenderPassEncoder> BeginRenderPass(const RenderPassDescriptor* desc) override {
    return std::make_shared<RenderPassEncoder>(desc != nullptr ? *desc : RenderPassDescriptor{}, state_);
  }
  void ClearBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset, uint64_t size) override {
    auto b = std::dynamic_pointer_cast<Buffer>(buffer);
    if (b == nullptr) return;
    std::unique_lock lock(b->mu);
    if (offset > b->data().size() || size > b->data().size() - offset) {
      state_->Record(base::NewError("software: ClearBuffer: range past the buffer"));
      return;
    }
    std::fill_n(b->data().begin() + static_cast<ptrdiff_t>(offset), size, 0);
  }
  void CopyBufferToBuffer(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Buffer>& dst,
                          std::span<const BufferCopy> regions) override;
  void CopyBufferToTexture(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Texture>& dst,
                           std::span<const BufferTextureCopy> regions) override;
  void CopyTextureToBuffer(const std::shared_ptr<hal::Texture>& src, const std::shared_ptr<hal::Buffer>& dst,
                           std::span<const BufferTextureCopy> regions) override;
  void CopyTextureToTexture(const std::shared_ptr<hal::Texture>&, const std::shared_ptr<hal::Texture>&,
                            std::span<const TextureCopy>) override {
    state_->Record(base::NewError("software: texture-to-texture copies are not supported"));
  }
  void DiscardEncoding() override { state_ = std::make_shared<EncoderState>(); }
  base::Result<std::shared_ptr<hal::CommandBuffer>> EndEncoding() override {
    auto state = std::exchange(state_, std::make_shared<EncoderState>());
    std::lock_guard lock(state->mu);
    if (state->err) return std::unexpected(*state->err);
    return std::make_shared<CommandBufferToken>();
  }
  void ResetAll(std::span<const std::shared_ptr<hal::CommandBuffer>>) override {}
  void ResolveQuerySet(const std::shared_ptr<hal::QuerySet>&, uint32_t, uint32_t, const std::shared_ptr<hal::Buffer>&,
                       uint64_t) override {
    state_->Record(base::NewError("software: query sets are not supported"));
  }
  void TransitionBuffers(std::span<const BufferBarrier>) override {}
  void TransitionTextures(std::span<const TextureBarrier>) override {}

 private:
  // Copies between a texture and a buffer laid out as `layout` describes.
  void copyTextureBuffer(Texture& t, Buffer& b, const BufferTextureCopy& r, bool to_buffer);

  std::shared_ptr<EncoderState> state_ = std::make_shared<EncoderState>();
};

void CommandEncoder::CopyBufferToBuffer(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Buffer>& dst,
                                        std::span<const BufferCopy> regions) {
  auto s = std::dynamic_pointer_cast<Buffer>(src);
  auto d = std::dynamic_pointer_cast<Buffer>(dst);
  if (s == nullptr || d == nullptr) return;
  PairLock lock(s->mu, s->ID(), d->mu, d->ID());
  for (const auto& r : regions) {
    uint64_t ssize = s->data().size(), dsize = d->data().size();
    if (r.SrcOffset > ssize || r.Size > ssize - r.SrcOffset || r.DstOffset > dsize || r.Size > dsize - r.DstOffset) {
      state_->Record(base::Errorf("software: buffer copy of {} bytes outside the buffers", r.Size));
      continue;
    }
    // memmove: a copy within one buffer may overlap.
    std::memmove(d->data().data() + r.DstOffset, s->data().data() + r.SrcOffset, r.Size);
  }
}

void CommandEncoder::copyTextureBuffer(Texture& t, Buffer& b, const BufferTextureCopy& r, bool to_buffer) {
  uint32_t texel = TexelSize(t.Format());
  if (texel == 0) {
    state_->Record(base::Errorf("software: copies of format {} are not supported", t.Format()));
    return;
  }
  if (r.TextureBase.MipLevel != 0) {
    state_->Record(base::NewError("software: only mip level 0 exists"));
    return;
  }
  const auto& o = r.TextureBase.Origin;
  if (static_cast<uint64_t>(o.X) + r.Size.Width > t.Width() || static_cast<uint64_t>(o.Y) + r.Size.Height > t.Height() ||
      static_cast<uint64_t>(o.Z) + r.Size.DepthOrArrayLayers > t.Depth()) {
    state_->Record(base::NewError("software: texture copy region outside the texture"));
    return;
  }
  uint64_t row_bytes = static_cast<uint64_t>(r.Size.Width) * texel;
  uint64_t pitch = r.BufferLayout.BytesPerRow != 0 ? r.BufferLayout.BytesPerRow : row_bytes;
  uint64_t rows_per_image = r.BufferLayout.RowsPerImage != 0 ? r.BufferLayout.RowsPerImage : r.Size.Height;
  uint64_t tex_pitch = static_cast<uint64_t>(t.Width()) * texel;
  uint64_t tex_offset = (static_cast<uint64_t>(o.Z) * t.Height() + o.Y) * tex_pitch + static_cast<uint64_t>(o.X) * texel;
  PairLock lock(to_buffer ? t.mu : b.mu, to_buffer ? t.ID() : b.ID(), to_buffer ? b.mu : t.mu,
                to_buffer ? b.ID() : t.ID());
  base::Status st =
      to_buffer ? detail::CopyRows(t.data().data(), t.data().size(), tex_offset, tex_pitch, t.Height(), b.data().data(),
                                   b.data().size(), r.BufferLayout.Offset, pitch, rows_per_image, row_bytes,
                                   r.Size.Height, r.Size.DepthOrArrayLayers)
                : detail::CopyRows(b.data().data(), b.data().size(), r.BufferLayout.Offset, pitch, rows_per_image,
                                   t.data().data(), t.data().size(), tex_offset, tex_pitch, t.Height(), row_bytes,
                                   r.Size.Height, r.Size.DepthOrArrayLayers);
  if (!st) state_->Record(st.error());
}

void CommandEncoder::CopyTextureToBuffer(const std::shared_ptr<hal::Texture>& src, const std::shared_ptr<hal::Buffer>& dst,
                                         std::span<const BufferTextureCopy> regions) {
  auto t = std::dynamic_pointer_cast<Texture>(src);
  auto b = std::dynamic_pointer_cast<Buffer>(dst);
  if (t == nullptr || b == nullptr) return;
  for (const auto& r : regions) copyTextureBuffer(*t, *b, r, true);
}

void CommandEncoder::CopyBufferToTexture(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Texture>& dst,
                                         std::span<const BufferTextureCopy> regions) {
  auto b = std::dynamic_pointer_cast<Buffer>(src);
  auto t = std::dynamic_pointer_cast<Texture>(dst);
  if (t == nullptr || b == nullptr) return;
  for (const auto& r : regions) copyTextureBuffer(*t, *b, r, false);
}

}  // namespace

base::Result<std::shared_ptr<hal::CommandEncoder>> Device::CreateCommandEncoder(const CommandEncoderDescriptor*) {
  return std::make_shared<CommandEncoder>();
}

}  // namespace strova::hal::software
