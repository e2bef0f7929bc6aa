// Command encoding: every copy, clear, resolve and draw is recorded with the resources it
// names and carried out when its command buffer is submitted, in the order encoded; what
// is never submitted never happens. What the recording can check (ranges, formats, what
// the backend draws) is checked as it is encoded and reported by EndEncoding; what only
// the data shows is reported by Submit.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/enum.h"
#include "base/numeric.h"
#include "strova/hal/software/raster/raster.h"
#include "strova/hal/software/software.h"

namespace strova::hal::software {

base::Status CommandBuffer::Run() const {
  ErrorSink sink;
  for (const auto& c : commands_) c(sink);
  if (auto e = sink.First()) return std::unexpected(*e);
  return {};
}

namespace {

// What an encoder is recording: its commands and the first problem found while encoding.
struct Recording {
  ErrorSink errors;
  std::mutex mu;
  std::vector<Command> commands;
  void Add(Command c) {
    std::lock_guard lock(mu);
    commands.push_back(std::move(c));
  }
  void Record(base::Error e) { errors.Record(std::move(e)); }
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

// A texel's red and blue bytes swapped.
uint32_t SwapRedBlue(uint32_t t) { return (t & 0xFF00FF00u) | ((t & 0xFFu) << 16) | ((t >> 16) & 0xFFu); }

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

// One render pass carried out at submission: the recorded calls in order, the clears
// first and the resolves and discards at End. The state of the calls before a draw is the
// state it draws with.
class PassRun {
 public:
  PassRun(const RenderPassDescriptor& desc, ErrorSink& errors) : desc_(desc), errors_(errors) {}

  void Draw(uint32_t vertex_count, uint32_t first_vertex) { executeDraw(vertex_count, first_vertex); }
  void End();
  void SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& group,
                    std::span<const uint32_t> dynamic_offsets) {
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
  void SetBlendConstant(const proxel::Color& color) { blendConstant_ = color; }
  void SetPipeline(const std::shared_ptr<RenderPipeline>& pipeline) { pipeline_ = pipeline; }
  void SetScissorRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    scissor_ = raster::Rect{base::SaturatingCast<int32_t>(x), base::SaturatingCast<int32_t>(y),
                            base::SaturatingCast<int32_t>(width), base::SaturatingCast<int32_t>(height)};
  }
  void SetVertexBuffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer, uint64_t offset) {
    if (slot < 8) vertexBufs_[slot] = {buffer, offset};
  }
  void SetViewport(float x, float y, float width, float height, float min_depth, float max_depth) {
    viewport_ = Viewport{x, y, width, height, min_depth, max_depth};
  }

 private:
  void applyClear();
  void executeDraw(uint32_t vertex_count, uint32_t first_vertex);
  // A texture drawn over the rectangle from (x0, y0) to (x1, y1) in target pixels, with
  // the textured quad's fragment arithmetic.
  struct TexturedRect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float opacity = 1;
    bool premultiplied = true;
  };
  // No rectangle: the whole target, texels passed through.
  void executeTexturedRect(Texture& target, uint32_t group, std::optional<TexturedRect> area);
  void executeVertexDraw(Texture& target, uint32_t vertex_count, uint32_t first_vertex);
  // Copies the start of the buffer bound at (group, binding) into `out`; false when the
  // bound range is shorter or nothing is bound there.
  bool readUniform(uint32_t group, uint32_t binding, std::span<uint8_t> out);

  struct Viewport {
    float x = 0, y = 0, width = 0, height = 0, minDepth = 0, maxDepth = 1;
  };
  // Whether the viewport covers exactly `target`.
  bool fullViewport(const Texture& target) const {
    return !viewport_ || (viewport_->x == 0 && viewport_->y == 0 &&
                          viewport_->width == static_cast<float>(target.Width()) &&
                          viewport_->height == static_cast<float>(target.Height()));
  }

  const RenderPassDescriptor& desc_;
  ErrorSink& errors_;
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
};

void PassRun::applyClear() {
  if (cleared_) return;
  cleared_ = true;
  for (const auto& a : desc_.ColorAttachments) {
    if (a.LoadOp != proxel::LoadOp::Clear) continue;
    if (auto t = ViewTexture(a.View)) t->Clear(a.ClearValue);
  }
}

void PassRun::End() {
  applyClear();
  for (const auto& a : desc_.ColorAttachments) {
    auto src = ViewTexture(a.View), dst = ViewTexture(a.ResolveTarget);
    if (src == nullptr || dst == nullptr || src == dst) continue;
    PairLock lock(src->mu, src->ID(), dst->mu, dst->ID());
    if (src->data().size() == dst->data().size()) {
      std::copy(src->data().begin(), src->data().end(), dst->data().begin());
    }
  }
  const auto& ds = desc_.DepthStencilAttachment;
  auto depth = ds ? ViewTexture(ds->View) : nullptr;
  if (depth != nullptr) {
    if (ds->DepthLoadOp == proxel::LoadOp::Clear) depth->ClearDepth(ds->DepthClearValue);
    if (ds->StencilLoadOp == proxel::LoadOp::Clear) depth->ClearStencil(static_cast<uint8_t>(ds->StencilClearValue));
  }
  // Discarded contents read as zero afterwards, after any resolve took its copy.
  for (const auto& a : desc_.ColorAttachments) {
    if (a.StoreOp != proxel::StoreOp::Discard) continue;
    if (auto t = ViewTexture(a.View)) t->Zero();
  }
  if (depth != nullptr) {
    if (ds->DepthStoreOp == proxel::StoreOp::Discard && !ds->DepthReadOnly) depth->ClearDepth(0);
    if (ds->StencilStoreOp == proxel::StoreOp::Discard && !ds->StencilReadOnly) depth->ClearStencil(0);
  }
}

void PassRun::executeDraw(uint32_t vertex_count, uint32_t first_vertex) {
  if (pipeline_ == nullptr || desc_.ColorAttachments.empty()) return;
  auto target = ViewTexture(desc_.ColorAttachments[0].View);
  if (target == nullptr) return;
  applyClear();
  if (target->Format() != proxel::TextureFormat::RGBA8Unorm && target->Format() != proxel::TextureFormat::BGRA8Unorm) {
    errors_.Record(base::Errorf("software: cannot draw into format {}", target->Format()));
    return;
  }
  switch (pipeline_->form) {
    case Form::UniformColour:
    case Form::VertexColour:
      if (vertexBufs_[0].buffer == nullptr) {
        errors_.Record(base::NewError("software: a draw of this pipeline needs vertex buffer 0"));
        return;
      }
      executeVertexDraw(*target, vertex_count, first_vertex);
      return;
    case Form::Stretch:
      // One triangle of three vertices covers the target; fewer draw nothing.
      if (vertex_count >= 3 && first_vertex == 0) executeTexturedRect(*target, 0, std::nullopt);
      return;
    case Form::TexturedQuad: {
      if (vertex_count < 6 || first_vertex != 0) {
        errors_.Record(base::NewError("software: the textured quad is drawn with its six vertices"));
        return;
      }
      float u[8];
      if (!readUniform(0, 0, std::span(reinterpret_cast<uint8_t*>(u), sizeof u))) {
        errors_.Record(base::NewError("software: the textured quad needs its 32-byte uniform at group 0 binding 0"));
        return;
      }
      // Pixels of the surface the uniform speaks of, mapped onto the target.
      const float sx = static_cast<float>(target->Width()) / u[4], sy = static_cast<float>(target->Height()) / u[5];
      executeTexturedRect(*target, 1,
                          TexturedRect{u[0] * sx, u[1] * sy, (u[0] + u[2]) * sx, (u[1] + u[3]) * sy, u[6], u[7] > 0.5f});
      return;
    }
  }
}

bool PassRun::readUniform(uint32_t group, uint32_t binding, std::span<uint8_t> out) {
  const auto& g = bindGroups_[group];
  if (g == nullptr) return false;
  auto it = g->buffers.find(binding);
  if (it == g->buffers.end()) return false;
  const auto& range = it->second;
  std::shared_lock lock(range.buffer->mu);
  const uint64_t size = range.buffer->data().size();
  if (range.offset > size) return false;
  const uint64_t bound = range.size != 0 ? std::min(range.size, size - range.offset) : size - range.offset;
  if (bound < out.size()) return false;
  std::memcpy(out.data(), range.buffer->data().data() + range.offset, out.size());
  return true;
}

namespace {

// A texel coordinate outside 0..n-1 brought back by the sampler's address mode.
int64_t Address(int64_t i, int64_t n, proxel::AddressMode mode) {
  if (i >= 0 && i < n) return i;
  switch (mode) {
    case proxel::AddressMode::Repeat:
      return ((i % n) + n) % n;
    case proxel::AddressMode::MirrorRepeat: {
      const int64_t period = 2 * n, m = ((i % period) + period) % period;
      return m < n ? m : period - 1 - m;
    }
    default:
      return std::clamp<int64_t>(i, 0, n - 1);
  }
}

}  // namespace

void PassRun::executeTexturedRect(Texture& target, uint32_t group, std::optional<TexturedRect> area) {
  std::shared_ptr<Texture> source;
  std::shared_ptr<Sampler> sampler;
  if (const auto& g = bindGroups_[group]; g != nullptr) {
    if (auto it = g->textureViews.find(1); it != g->textureViews.end()) source = it->second->texture();
    sampler = g->sampler;
  }
  if (source == nullptr || sampler == nullptr) {
    errors_.Record(base::Errorf("software: the draw needs its sampler and texture at group {} bindings 0 and 1", group));
    return;
  }
  if (source->Format() != proxel::TextureFormat::RGBA8Unorm && source->Format() != proxel::TextureFormat::BGRA8Unorm) {
    errors_.Record(base::Errorf("software: cannot sample format {}", source->Format()));
    return;
  }
  if (!fullViewport(target)) {
    errors_.Record(base::NewError("software: a viewport other than the whole target is not supported for a "
                                  "textured draw"));
    return;
  }
  const int64_t tw = target.Width(), th = target.Height();
  const TexturedRect rect = area.value_or(TexturedRect{0, 0, static_cast<float>(tw), static_cast<float>(th), 1, true});
  // Both are locked for the whole draw (in identifier order, one lock when the target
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
  const int64_t sw = source->Width(), sh = source->Height();
  Bytes& dst = target.data();
  if (sw <= 0 || sh <= 0 || static_cast<uint64_t>(tw) * static_cast<uint64_t>(th) * 4 > dst.size() ||
      static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh) * 4 > src.size()) {
    return;
  }
  // Degenerate or not finite (NaN compares false): nothing is covered.
  if (!(rect.x0 < rect.x1 || rect.x0 > rect.x1) || !(rect.y0 < rect.y1 || rect.y0 > rect.y1) ||
      !std::isfinite(rect.x0 + rect.x1 + rect.y0 + rect.y1)) {
    return;
  }
  // The rectangle's two triangles cover the pixels whose centres lie in [left, right) x
  // [top, bottom), as the top-left rule gives for an axis-aligned rectangle.
  const float left = std::min(rect.x0, rect.x1), right = std::max(rect.x0, rect.x1);
  const float top = std::min(rect.y0, rect.y1), bottom = std::max(rect.y0, rect.y1);
  auto first = [](float edge, int64_t n) {
    return std::clamp<int64_t>(base::SaturatingCast<int64_t>(std::ceil(static_cast<double>(edge) - 0.5)), 0, n);
  };
  int64_t x0 = first(left, tw), x1 = first(right, tw), y0 = first(top, th), y1 = first(bottom, th);
  if (scissor_) {
    x0 = std::max<int64_t>(x0, scissor_->X), y0 = std::max<int64_t>(y0, scissor_->Y);
    x1 = std::min<int64_t>(x1, int64_t{scissor_->X} + scissor_->Width);
    y1 = std::min<int64_t>(y1, int64_t{scissor_->Y} + scissor_->Height);
  }
  if (x0 >= x1 || y0 >= y1) return;
  const ColorOutput output = ColorOutputFor(pipeline_->desc, blendConstant_);
  const bool source_bgra = IsBGRA(source->Format()), target_bgra = IsBGRA(target.Format());
  const size_t row_bytes = static_cast<size_t>(tw) * 4;
  const double width = static_cast<double>(rect.x1) - rect.x0, height = static_cast<double>(rect.y1) - rect.y0;
  const bool linear = sampler->Linear(std::max(static_cast<double>(sw) / std::abs(width), static_cast<double>(sh) / std::abs(height)));
  // The texture reaches the target unchanged where each texel lands on one pixel, no
  // blending or mask alters it and the fragment passes it through: rows are copied,
  // swapping red and blue when the byte orders differ.
  const bool passes = rect.premultiplied && rect.opacity == 1.0f && output.Replaces();
  if (passes && rect.x0 == 0 && rect.y0 == 0 && width == static_cast<double>(sw) && height == static_cast<double>(sh)) {
    for (int64_t y = y0; y < y1; ++y) {
      const uint8_t* srow = src.data() + static_cast<size_t>(y * sw + x0) * 4;
      uint8_t* drow = dst.data() + static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x0) * 4;
      const size_t n = static_cast<size_t>(x1 - x0);
      if (source_bgra == target_bgra) {
        std::memcpy(drow, srow, n * 4);
      } else {
        detail::SwapRedBlueRow(srow, drow, n);
      }
    }
    return;
  }
  const auto mode_u = sampler->AddressU(), mode_v = sampler->AddressV();
  // The texel at addressed column x and row y.
  auto texel = [&](int64_t x, int64_t y) {
    return LoadRGBA(src.data() + static_cast<size_t>(y * sw + x) * 4, source_bgra);
  };
  // Texture coordinates of pixel centres, interpolated across the rectangle; bounded, so
  // that a rectangle a fraction of a pixel wide cannot overflow the texel arithmetic.
  auto coord = [](int64_t i, float from, double size) {
    return static_cast<float>(std::clamp((static_cast<double>(i) + 0.5 - from) / size, -65536.0, 65536.0));
  };
  // The texel a nearest sample at coordinate `t` of an `n`-texel axis picks.
  auto nearest = [](float t, int64_t n, proxel::AddressMode mode) {
    return Address(base::SaturatingCast<int64_t>(std::floor(t * static_cast<float>(n))), n, mode);
  };
  // Nearest sampling picks the same source column for every row: a table, computed once.
  std::vector<uint32_t> column;
  if (!linear) {
    column.resize(static_cast<size_t>(x1 - x0));
    for (int64_t dx = x0; dx < x1; ++dx) {
      column[static_cast<size_t>(dx - x0)] = static_cast<uint32_t>(nearest(coord(dx, rect.x0, width), sw, mode_u));
    }
  }
  if (!linear && passes) {
    // Each row gathers whole texels; a row that repeats the one above is copied from it.
    const size_t span = static_cast<size_t>(x1 - x0) * 4;
    int64_t previous = -1;
    for (int64_t dy = y0; dy < y1; ++dy) {
      const int64_t sy = nearest(coord(dy, rect.y0, height), sh, mode_v);
      uint8_t* drow = dst.data() + static_cast<size_t>(dy) * row_bytes + static_cast<size_t>(x0) * 4;
      if (sy == previous) {
        std::memcpy(drow, drow - row_bytes, span);
        continue;
      }
      previous = sy;
      const uint8_t* srow = src.data() + static_cast<size_t>(sy * sw) * 4;
      if (source_bgra == target_bgra) {
        GatherRow(srow, column.data(), drow, column.size(), [](uint32_t t) { return t; });
      } else {
        GatherRow(srow, column.data(), drow, column.size(), SwapRedBlue);
      }
    }
    return;
  }
  // A linear sample at coordinate `t` of an `n`-texel axis: the two texels it weighs
  // (addressed) and the second one's weight. A pixel's column and row each take one, the
  // same for every row and column: the columns' are worked out once, each row's once.
  struct linearSample {
    int64_t first, second;
    float weight;
  };
  auto linearAt = [](float t, int64_t n, proxel::AddressMode mode) {
    const float s = t * static_cast<float>(n) - 0.5f;
    const float whole = std::floor(s);
    const auto i = base::SaturatingCast<int64_t>(whole);
    return linearSample{Address(i, n, mode), Address(i + 1, n, mode), s - whole};
  };
  std::vector<linearSample> linearColumns;
  if (linear) {
    linearColumns.reserve(static_cast<size_t>(x1 - x0));
    for (int64_t dx = x0; dx < x1; ++dx) linearColumns.push_back(linearAt(coord(dx, rect.x0, width), sw, mode_u));
  }
  auto bilinear = [&](const linearSample& x, const linearSample& y) {
    raster::Color c;
    const float fx = x.weight, fy = y.weight;
    const raster::Bytes4 a = texel(x.first, y.first), b = texel(x.second, y.first), d = texel(x.first, y.second),
                         e = texel(x.second, y.second);
    for (size_t i = 0; i < 4; ++i) {
      const float upper = static_cast<float>(a[i]) * (1 - fx) + static_cast<float>(b[i]) * fx;
      const float lower = static_cast<float>(d[i]) * (1 - fx) + static_cast<float>(e[i]) * fx;
      c[i] = (upper * (1 - fy) + lower * fy) / 255.0f;
    }
    return c;
  };
  for (int64_t dy = y0; dy < y1; ++dy) {
    const float v = coord(dy, rect.y0, height);
    const uint8_t* srow = linear ? nullptr : src.data() + static_cast<size_t>(nearest(v, sh, mode_v) * sw) * 4;
    const linearSample row = linear ? linearAt(v, sh, mode_v) : linearSample{};
    uint8_t* drow = dst.data() + static_cast<size_t>(dy) * row_bytes;
    for (int64_t dx = x0; dx < x1; ++dx) {
      raster::Color c;
      if (linear) {
        c = bilinear(linearColumns[static_cast<size_t>(dx - x0)], row);
      } else {
        const raster::Bytes4 t = LoadRGBA(srow + size_t{column[static_cast<size_t>(dx - x0)]} * 4, source_bgra);
        for (size_t i = 0; i < 4; ++i) c[i] = static_cast<float>(t[i]) / 255.0f;
      }
      // The textured quad's fragment: premultiplied colours scale by the opacity,
      // straight ones are premultiplied by their alpha times the opacity.
      if (rect.premultiplied) {
        for (float& k : c) k *= rect.opacity;
      } else {
        const float a = c[3] * rect.opacity;
        c = {c[0] * a, c[1] * a, c[2] * a, a};
      }
      uint8_t* p = drow + static_cast<size_t>(dx) * 4;
      StoreRGBA(raster::WriteFragment(LoadRGBA(p, target_bgra), c, output.blend, output.writeMask), p, target_bgra);
    }
  }
}

namespace {

// `v` rounded to the nearest 1/256; values too large to hold it stay as they are.
float SnapToSubpixel(float v) {
  constexpr float kSteps = 256;
  return std::abs(v) < 1e6f ? std::nearbyint(v * kSteps) / kSteps : v;
}

}  // namespace

void PassRun::executeVertexDraw(Texture& target, uint32_t vertex_count, uint32_t first_vertex) {
  const auto& layouts = pipeline_->desc.Vertex.Buffers;
  if (layouts.empty() || vertex_count < 3) return;
  const auto& layout = layouts[0];
  if (layout.ArrayStride == 0) return;
  // Pipeline creation checked that location 0 holds the positions and, for vertex
  // colours, location 1 the colours, both in buffer 0.
  const proxel::VertexAttribute* position = nullptr;
  std::vector<const proxel::VertexAttribute*> extras;
  const bool vertex_colors = pipeline_->form == Form::VertexColour;
  for (const auto& a : layout.Attributes) {
    if (a.ShaderLocation == 0) position = &a;
    if (a.ShaderLocation == 1 && vertex_colors) extras.push_back(&a);
  }
  if (position == nullptr) return;

  const int32_t tw = static_cast<int32_t>(target.Width()), th = static_cast<int32_t>(target.Height());
  const size_t bytes = static_cast<size_t>(tw) * static_cast<size_t>(th) * 4;
  // Normalised coordinates map onto the viewport, and nothing outside it is drawn.
  const Viewport vp = viewport_.value_or(Viewport{0, 0, static_cast<float>(tw), static_cast<float>(th), 0, 1});
  raster::Viewport clip;
  {
    // Clipping keeps the pixels whose centres lie inside the viewport, the left and top
    // edges included and the right and bottom ones not, as the fill rule has it.
    const float left = std::clamp(std::ceil(vp.x - 0.5f), 0.0f, static_cast<float>(tw));
    const float top = std::clamp(std::ceil(vp.y - 0.5f), 0.0f, static_cast<float>(th));
    const float right = std::clamp(std::ceil(vp.x + vp.width - 0.5f), left, static_cast<float>(tw));
    const float bottom = std::clamp(std::ceil(vp.y + vp.height - 0.5f), top, static_cast<float>(th));
    clip = {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
            static_cast<int32_t>(bottom - top), vp.minDepth, vp.maxDepth};
  }
  // The vertices and the flat colour are read before the target is locked, so no buffer
  // lock is ever taken while the target's is held. Only the bytes of the vertices drawn
  // are copied: from the first vertex to the last one's furthest attribute (at most 16
  // bytes past its offset), starting `window` bytes into the buffer.
  const uint64_t o = vertexBufs_[0].offset;
  Bytes vbuf;
  uint64_t window = 0;
  {
    uint64_t furthest = position->Offset;
    for (const auto* a : extras) furthest = std::max(furthest, a->Offset);
    uint64_t start = 0, span = 0;
    // Indices wrap at 32 bits, as the draw's do; a draw that wraps reads the whole buffer.
    const bool windowed = uint64_t{first_vertex} + vertex_count <= uint64_t{UINT32_MAX} + 1 &&
                          !__builtin_mul_overflow(layout.ArrayStride, uint64_t{first_vertex}, &start) &&
                          !__builtin_add_overflow(start, o, &start) &&
                          !__builtin_mul_overflow(layout.ArrayStride, uint64_t{vertex_count}, &span) &&
                          !__builtin_add_overflow(span, furthest, &span) && !__builtin_add_overflow(span, 16, &span);
    std::shared_lock lock(vertexBufs_[0].buffer->mu);
    const Bytes& all = vertexBufs_[0].buffer->data();
    if (windowed) {
      window = std::min<uint64_t>(start, all.size());
      const uint64_t end = std::min<uint64_t>(all.size(), start > UINT64_MAX - span ? UINT64_MAX : start + span);
      vbuf.assign(all.begin() + static_cast<ptrdiff_t>(window), all.begin() + static_cast<ptrdiff_t>(std::max(end, window)));
    } else {
      vbuf = all;
    }
  }
  raster::Color flat{};
  if (!vertex_colors && !readUniform(0, 0, std::span(reinterpret_cast<uint8_t*>(flat.data()), sizeof flat))) {
    errors_.Record(base::NewError("software: the draw needs its 16-byte colour at group 0 binding 0"));
    return;
  }
  auto fetch = [&](uint32_t j, raster::ScreenVertex& out) -> bool {
    uint64_t index = static_cast<uint32_t>(first_vertex + j);
    auto base = detail::Mul({layout.ArrayStride, index});
    if (!base || *base > UINT64_MAX - o) return false;
    uint64_t at = o + *base;
    if (at > UINT64_MAX - position->Offset || at < window) return false;
    at -= window;
    auto p = readVertexAttribute(vbuf, at + position->Offset, position->Format);
    if (p.size() < 2) return false;
    // Positions snap to a grid of 1/256 pixel, as GPUs' rasterisers do, so that the
    // rounding of the viewport transform never decides whether a centre on an edge is in.
    out.X = SnapToSubpixel(vp.x + (p[0] + 1) * 0.5f * vp.width);
    out.Y = SnapToSubpixel(vp.y + (1 - p[1]) * 0.5f * vp.height);
    out.Z = p.size() >= 3 ? p[2] : 0;
    out.W = 1;
    out.Attributes.clear();
    for (const auto* a : extras) {
      if (at + window > UINT64_MAX - a->Offset) return false;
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

// Records a render pass: each call becomes a step of a PassRun, and End adds the pass to
// the encoder's recording as one command. What the backend never draws is refused here.
class RenderPassEncoder final : public hal::RenderPassEncoder {
 public:
  RenderPassEncoder(const RenderPassDescriptor& desc, std::shared_ptr<Recording> recording)
      : desc_(std::make_shared<const RenderPassDescriptor>(desc)), recording_(std::move(recording)) {}

  void Draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex, uint32_t) override {
    if (instance_count == 0) return;
    if (instance_count > 1) {
      recording_->Record(base::Errorf("software: Draw of {} instances: more than one instance is not supported",
                                      instance_count));
      return;
    }
    // The textured forms draw over the whole target; a smaller viewport is refused here
    // rather than when the pass runs.
    if (pipeline_ != nullptr && (pipeline_->form == Form::Stretch || pipeline_->form == Form::TexturedQuad) &&
        viewport_ && !desc_->ColorAttachments.empty()) {
      auto target = ViewTexture(desc_->ColorAttachments[0].View);
      const auto& [x, y, w, h] = *viewport_;
      if (target != nullptr && (x != 0 || y != 0 || w != static_cast<float>(target->Width()) ||
                                h != static_cast<float>(target->Height()))) {
        recording_->Record(base::NewError(
            "software: a viewport other than the whole target is not supported for a textured draw"));
        return;
      }
    }
    add([=](PassRun& p) { p.Draw(vertex_count, first_vertex); });
  }
  void DrawIndexed(uint32_t, uint32_t, uint32_t, int32_t, uint32_t) override {
    recording_->Record(base::NewError("software: indexed draws are not supported"));
  }
  void DrawIndexedIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override {
    recording_->Record(base::NewError("software: indirect draws are not supported"));
  }
  void DrawIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override {
    recording_->Record(base::NewError("software: indirect draws are not supported"));
  }
  void End() override {
    if (ended_) return;
    ended_ = true;
    recording_->Add([desc = desc_, steps = std::move(steps_)](ErrorSink& errors) {
      PassRun run(*desc, errors);
      for (const auto& step : steps) step(run);
      run.End();
    });
  }
  void ExecuteBundle(const std::shared_ptr<hal::RenderBundle>&) override {
    recording_->Record(base::NewError("software: render bundles are not supported"));
  }
  void SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& group,
                    std::span<const uint32_t> dynamic_offsets) override {
    add([index, group, offsets = std::vector<uint32_t>(dynamic_offsets.begin(), dynamic_offsets.end())](PassRun& p) {
      p.SetBindGroup(index, group, offsets);
    });
  }
  void SetBlendConstant(const proxel::Color* color) override {
    if (color != nullptr) add([c = *color](PassRun& p) { p.SetBlendConstant(c); });
  }
  void SetIndexBuffer(const std::shared_ptr<hal::Buffer>&, proxel::IndexFormat, uint64_t) override {}
  void SetPipeline(const std::shared_ptr<hal::RenderPipeline>& pipeline) override {
    if (auto p = std::dynamic_pointer_cast<RenderPipeline>(pipeline)) {
      pipeline_ = p;
      add([p](PassRun& r) { r.SetPipeline(p); });
    }
  }
  void SetScissorRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) override {
    add([=](PassRun& p) { p.SetScissorRect(x, y, width, height); });
  }
  void SetStencilReference(uint32_t) override {}
  void SetVertexBuffer(uint32_t slot, const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset) override {
    auto b = std::dynamic_pointer_cast<Buffer>(buffer);
    if (b != nullptr) add([=](PassRun& p) { p.SetVertexBuffer(slot, b, offset); });
  }
  void SetViewport(float x, float y, float width, float height, float min_depth, float max_depth) override {
    viewport_ = std::array{x, y, width, height};
    add([=](PassRun& p) { p.SetViewport(x, y, width, height, min_depth, max_depth); });
  }

 private:
  using Step = std::function<void(PassRun&)>;
  void add(Step step) {
    if (!ended_) steps_.push_back(std::move(step));
  }

  std::shared_ptr<const RenderPassDescriptor> desc_;
  std::shared_ptr<Recording> recording_;
  std::vector<Step> steps_;
  bool ended_ = false;
  // What the recorded draws will run with, to refuse what the pass cannot draw.
  std::shared_ptr<RenderPipeline> pipeline_;
  std::optional<std::array<float, 4>> viewport_;  // x, y, width, height; absent: the whole target
};

class ComputePassEncoder final : public hal::ComputePassEncoder {
 public:
  explicit ComputePassEncoder(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
  void Dispatch(uint32_t, uint32_t, uint32_t) override {
    recording_->Record(base::NewError("software: compute dispatches are not supported"));
  }
  void DispatchIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override {
    recording_->Record(base::NewError("software: compute dispatches are not supported"));
  }
  void End() override {}
  void SetBindGroup(uint32_t, const std::shared_ptr<hal::BindGroup>&, std::span<const uint32_t>) override {}
  void SetPipeline(const std::shared_ptr<hal::ComputePipeline>&) override {}

 private:
  std::shared_ptr<Recording> recording_;
};

class CommandEncoder final : public hal::CommandEncoder {
 public:
  std::shared_ptr<hal::ComputePassEncoder> BeginComputePass(const ComputePassDescriptor*) override {
    return std::make_shared<ComputePassEncoder>(recording_);
  }
  base::Status BeginEncoding(std::string_view) override {
    recording_ = std::make_shared<Recording>();
    return {};
  }
  std::shared_ptr<hal::RenderPassEncoder> BeginRenderPass(const RenderPassDescriptor* desc) override {
    // A clear this backend cannot encode exactly is refused rather than stored as bytes of
    // another format.
    if (desc == nullptr) return std::make_shared<RenderPassEncoder>(RenderPassDescriptor{}, recording_);
    for (const auto& a : desc->ColorAttachments) {
      auto t = ViewTexture(a.View);
      if (a.LoadOp == proxel::LoadOp::Clear && t != nullptr && !Texture::ColourClearable(t->Format())) {
        recording_->Record(base::Errorf("software: clearing a {} colour attachment is not supported", t->Format()));
      }
    }
    return std::make_shared<RenderPassEncoder>(*desc, recording_);
  }
  void ClearBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset, uint64_t size) override {
    auto b = std::dynamic_pointer_cast<Buffer>(buffer);
    if (b == nullptr) return;
    if (offset > b->Size() || size > b->Size() - offset) {
      recording_->Record(base::NewError("software: ClearBuffer: range past the buffer"));
      return;
    }
    recording_->Add([b, offset, size](ErrorSink&) {
      std::unique_lock lock(b->mu);
      std::fill_n(b->data().begin() + static_cast<ptrdiff_t>(offset), size, 0);
    });
  }
  void CopyBufferToBuffer(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Buffer>& dst,
                          std::span<const BufferCopy> regions) override;
  void CopyBufferToTexture(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Texture>& dst,
                           std::span<const BufferTextureCopy> regions) override;
  void CopyTextureToBuffer(const std::shared_ptr<hal::Texture>& src, const std::shared_ptr<hal::Buffer>& dst,
                           std::span<const BufferTextureCopy> regions) override;
  void CopyTextureToTexture(const std::shared_ptr<hal::Texture>&, const std::shared_ptr<hal::Texture>&,
                            std::span<const TextureCopy>) override {
    recording_->Record(base::NewError("software: texture-to-texture copies are not supported"));
  }
  void DiscardEncoding() override { recording_ = std::make_shared<Recording>(); }
  base::Result<std::shared_ptr<hal::CommandBuffer>> EndEncoding() override {
    auto recording = std::exchange(recording_, std::make_shared<Recording>());
    if (auto e = recording->errors.First()) return std::unexpected(*e);
    std::lock_guard lock(recording->mu);
    return std::make_shared<CommandBuffer>(std::move(recording->commands));
  }
  void ResetAll(std::span<const std::shared_ptr<hal::CommandBuffer>>) override {}
  void ResolveQuerySet(const std::shared_ptr<hal::QuerySet>&, uint32_t, uint32_t, const std::shared_ptr<hal::Buffer>&,
                       uint64_t) override {
    recording_->Record(base::NewError("software: query sets are not supported"));
  }
  void TransitionBuffers(std::span<const BufferBarrier>) override {}
  void TransitionTextures(std::span<const TextureBarrier>) override {}

 private:
  // Records a copy between a texture and a buffer laid out as the region describes.
  void copyTextureBuffer(const std::shared_ptr<Texture>& t, const std::shared_ptr<Buffer>& b,
                         const BufferTextureCopy& r, bool to_buffer);

  std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
};

void CommandEncoder::CopyBufferToBuffer(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Buffer>& dst,
                                        std::span<const BufferCopy> regions) {
  auto s = std::dynamic_pointer_cast<Buffer>(src);
  auto d = std::dynamic_pointer_cast<Buffer>(dst);
  if (s == nullptr || d == nullptr) return;
  for (const auto& r : regions) {
    uint64_t ssize = s->Size(), dsize = d->Size();
    if (r.SrcOffset > ssize || r.Size > ssize - r.SrcOffset || r.DstOffset > dsize || r.Size > dsize - r.DstOffset) {
      recording_->Record(base::Errorf("software: buffer copy of {} bytes outside the buffers", r.Size));
      return;
    }
  }
  recording_->Add([s, d, regions = std::vector<BufferCopy>(regions.begin(), regions.end())](ErrorSink&) {
    PairLock lock(s->mu, s->ID(), d->mu, d->ID());
    // memmove: a copy within one buffer may overlap.
    for (const auto& r : regions) std::memmove(d->data().data() + r.DstOffset, s->data().data() + r.SrcOffset, r.Size);
  });
}

void CommandEncoder::copyTextureBuffer(const std::shared_ptr<Texture>& t, const std::shared_ptr<Buffer>& b,
                                       const BufferTextureCopy& r, bool to_buffer) {
  uint32_t texel = TexelSize(t->Format());
  if (texel == 0) {
    recording_->Record(base::Errorf("software: copies of format {} are not supported", t->Format()));
    return;
  }
  // Of the depth formats' texels only the stencil byte and the Depth32Float depth are laid
  // out as a copy gives them.
  const proxel::TextureAspect aspect = r.TextureBase.Aspect;
  const bool stencil = aspect == proxel::TextureAspect::StencilOnly;
  if (proxel::IsDepthStencil(t->Format())) {
    const bool plain = t->Format() == proxel::TextureFormat::Depth32Float && !stencil;
    if (!to_buffer || !(plain || (stencil && t->Format() == proxel::TextureFormat::Depth24PlusStencil8))) {
      recording_->Record(base::Errorf("software: copies {} the {} aspect of {} are not supported",
                                      to_buffer ? "from" : "into", aspect, t->Format()));
      return;
    }
  }
  if (stencil) texel = 1;
  if (r.TextureBase.MipLevel != 0) {
    recording_->Record(base::NewError("software: only mip level 0 exists"));
    return;
  }
  const auto& o = r.TextureBase.Origin;
  if (static_cast<uint64_t>(o.X) + r.Size.Width > t->Width() ||
      static_cast<uint64_t>(o.Y) + r.Size.Height > t->Height() ||
      static_cast<uint64_t>(o.Z) + r.Size.DepthOrArrayLayers > t->Depth()) {
    recording_->Record(base::NewError("software: texture copy region outside the texture"));
    return;
  }
  const uint64_t row_bytes = static_cast<uint64_t>(r.Size.Width) * texel;
  const uint64_t pitch = r.BufferLayout.BytesPerRow != 0 ? r.BufferLayout.BytesPerRow : row_bytes;
  const uint64_t rows_per_image = r.BufferLayout.RowsPerImage != 0 ? r.BufferLayout.RowsPerImage : r.Size.Height;
  const uint64_t tex_pitch = static_cast<uint64_t>(t->Width()) * texel;
  const uint64_t tex_offset =
      (static_cast<uint64_t>(o.Z) * t->Height() + o.Y) * tex_pitch + static_cast<uint64_t>(o.X) * texel;
  const uint64_t height = r.Size.Height, layers = r.Size.DepthOrArrayLayers, buffer_offset = r.BufferLayout.Offset;
  // Both sizes are fixed for the objects' lives, so the ranges are checked once, here.
  const size_t tex_size = stencil ? t->data().size() / 4 : t->data().size(), buf_size = b->Size();
  base::Status st = to_buffer ? detail::CheckRows(tex_size, tex_offset, tex_pitch, t->Height(), buf_size,
                                                  buffer_offset, pitch, rows_per_image, row_bytes, height, layers)
                              : detail::CheckRows(buf_size, buffer_offset, pitch, rows_per_image, tex_size, tex_offset,
                                                  tex_pitch, t->Height(), row_bytes, height, layers);
  if (!st) {
    recording_->Record(st.error());
    return;
  }
  recording_->Add([=](ErrorSink& errors) {
    PairLock lock(to_buffer ? t->mu : b->mu, to_buffer ? t->ID() : b->ID(), to_buffer ? b->mu : t->mu,
                  to_buffer ? b->ID() : t->ID());
    if (stencil) {
      // The stencil bytes as a plane of one byte a texel, copied out like any texture.
      Bytes plane(t->data().size() / 4);
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = t->data()[i * 4 + 3];
      base::Status done = detail::CopyRows(plane.data(), plane.size(), tex_offset, tex_pitch, t->Height(),
                                           b->data().data(), b->data().size(), buffer_offset, pitch, rows_per_image,
                                           row_bytes, height, layers);
      if (!done) errors.Record(done.error());
      return;
    }
    base::Status done =
        to_buffer ? detail::CopyRows(t->data().data(), t->data().size(), tex_offset, tex_pitch, t->Height(),
                                     b->data().data(), b->data().size(), buffer_offset, pitch, rows_per_image,
                                     row_bytes, height, layers)
                  : detail::CopyRows(b->data().data(), b->data().size(), buffer_offset, pitch, rows_per_image,
                                     t->data().data(), t->data().size(), tex_offset, tex_pitch, t->Height(), row_bytes,
                                     height, layers);
    if (!done) errors.Record(done.error());
  });
}

void CommandEncoder::CopyTextureToBuffer(const std::shared_ptr<hal::Texture>& src, const std::shared_ptr<hal::Buffer>& dst,
                                         std::span<const BufferTextureCopy> regions) {
  auto t = std::dynamic_pointer_cast<Texture>(src);
  auto b = std::dynamic_pointer_cast<Buffer>(dst);
  if (t == nullptr || b == nullptr) return;
  for (const auto& r : regions) copyTextureBuffer(t, b, r, true);
}

void CommandEncoder::CopyBufferToTexture(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Texture>& dst,
                                         std::span<const BufferTextureCopy> regions) {
  auto b = std::dynamic_pointer_cast<Buffer>(src);
  auto t = std::dynamic_pointer_cast<Texture>(dst);
  if (t == nullptr || b == nullptr) return;
  for (const auto& r : regions) copyTextureBuffer(t, b, r, false);
}

}  // namespace

base::Result<std::shared_ptr<hal::CommandEncoder>> Device::CreateCommandEncoder(const CommandEncoderDescriptor*) {
  return std::make_shared<CommandEncoder>();
}

// Four texels a step, written as four independent words, let the compiler do each step as
// one vector load, a few vector operations and one vector store.
void detail::SwapRedBlueRow(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t a, b, c, d;
    std::memcpy(&a, src + i * 4, 4);
    std::memcpy(&b, src + i * 4 + 4, 4);
    std::memcpy(&c, src + i * 4 + 8, 4);
    std::memcpy(&d, src + i * 4 + 12, 4);
    a = SwapRedBlue(a), b = SwapRedBlue(b), c = SwapRedBlue(c), d = SwapRedBlue(d);
    std::memcpy(dst + i * 4, &a, 4);
    std::memcpy(dst + i * 4 + 4, &b, 4);
    std::memcpy(dst + i * 4 + 8, &c, 4);
    std::memcpy(dst + i * 4 + 12, &d, 4);
  }
  for (; i < n; ++i) {
    uint32_t t;
    std::memcpy(&t, src + i * 4, 4);
    t = SwapRedBlue(t);
    std::memcpy(dst + i * 4, &t, 4);
  }
}

}  // namespace strova::hal::software
