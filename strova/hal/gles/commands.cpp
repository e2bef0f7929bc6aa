// Command recording and replay, and the queue, of the OpenGL backend.
//
// Encoders append one small record per step; Queue::Submit replays the records in order
// with a glGetError check after each. Replay starts every pass from a known state (its
// framebuffer, clip origin, viewport, masks and scissor) and sets vertex attributes and
// sampler units at each draw from the pipeline current then, so nothing recorded earlier
// leaks into a later pass or draw.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "base/numeric.h"
#include "base/record_pool.h"
#include "strova/hal/gles/gles.h"

namespace strova::hal::gles {
namespace {

// Sizes the slot array in Replay, which SetVertexBufferCommand indexes, so both the encoder and
// the replay test a slot against it before use.
constexpr uint32_t kMaxVertexBuffers = 16;

// Integer targets take integer clear values: a float clear of them is undefined.
enum class ClearKind { Float, Sint, Uint };

// What replay of one submission carries from command to command.
struct Replay {
  explicit Replay(const gl::Context& g) : gl(g) {}
  const gl::Context& gl;
  // Points into the shared_ptr held by a SetPipelineCommand, so it stays valid while the command
  // list lives. It is null from the start of a pass until that pass sets a pipeline, and draws
  // made in between do nothing.
  const RenderPipeline* pipeline = nullptr;
  // Kept apart from the pipeline because compute pipelines set it too. Draws and dispatches go
  // through BindSamplers, which binds nothing while this is null.
  const std::vector<SamplerPair>* pairs = nullptr;
  // Buffer name and byte offset by slot. They are just noted here; SetupAttributes combines them
  // with the layouts of the pipeline current at the draw, so buffers and pipeline may be set in
  // either order.
  std::array<std::pair<gl::GLuint, uint64_t>, kMaxVertexBuffers> vertexBuffers{};
  uint64_t indexOffset = 0;
  proxel::IndexFormat indexFormat = proxel::IndexFormat::Uint16;
  // Sampler objects by binding point, with their twins for 1D textures.
  std::map<uint32_t, std::pair<gl::GLuint, gl::GLuint>> samplers;
  uint32_t enabledAttributes = 0;           // bit per attribute location
  // Whether the attributes or sampler units are stale: set by what changes them, so that
  // a run of draws with the same pipeline and buffers sets them up once.
  bool attributesDirty = true;
  bool samplersDirty = true;
  // Height in pixels of the pass's target, needed to turn y coordinates that count from the top
  // into the window's, which count from the bottom.
  uint32_t fbHeight = 0;
  gl::GLuint passFBO = 0;  // the framebuffer the current pass draws into
  // Set at the start of a pass so that the discard at its end can clear the colour target with
  // values of the right kind.
  ClearKind passColour = ClearKind::Float;
  bool flipY = false;      // the window's framebuffer is bottom-up
  // Remembered so that a reference set before the pipeline still reaches the stencil function when
  // the pipeline arrives.
  uint32_t stencilRef = 0;
  gl::GLenum lastError = gl::NO_ERROR;
  // The first command that could not do its work; Submit returns it.
  std::optional<base::Error> failure;
  // Keeps the first error and drops later ones. Replay goes on regardless, and Submit reads the
  // error once the lists are done.
  void Fail(base::Error e) {
    if (!failure) failure = std::move(e);
  }
};

// One recorded step. Instances sit in the memory of a CommandList, which runs their destructors
// but does not free them singly, so they are made through CommandList::Add. Execute is const and
// keeps its changing state in the Replay, so a command carries nothing from one replay to another.
class Command {
 public:
  // CommandList destroys commands through this base class, so the destructor must be virtual for
  // the shared_ptr members of the derived commands to release what they hold.
  virtual ~Command() = default;
  virtual void Execute(Replay& r) const = 0;
  virtual std::string_view Name() const = 0;
  // Whether the command is a copy between buffers' mappings, which the caller's thread
  // can make while the context is idle (see Queue::Submit), and makes that copy.
  virtual bool HostCopyable() const { return false; }
  // The default does nothing, and Submit does not reach it, since the default HostCopyable
  // declines the whole submission.
  virtual void CopyOnHost() const {}

 private:
  friend class CommandList;
  Command* next_ = nullptr;  // the next command of the recording
};

// The name becomes a string literal, so the view that Submit keeps beside a GL error stays valid
// however long the command itself lives.
#define GLES_COMMAND_NAME(name) \
  std::string_view Name() const override { return #name; }

// The commands of one recording, in order. They are placed one after another in blocks
// that the list owns, the first of them inside the list itself, so that a short recording
// (a copy, a pass of a few draws) allocates nothing for its commands and a long one one
// block per many commands. A list does not move: its commands point into it.
class CommandList {
 public:
  CommandList() = default;
  CommandList(const CommandList&) = delete;
  CommandList& operator=(const CommandList&) = delete;
  ~CommandList() { Clear(); }

  // Builds a command in the list's own memory and links it at the end. The reference stays valid
  // until the list is cleared or the command dropped, since adding blocks does not move the
  // existing ones; callers fill in the fields after this returns.
  template <class C>
  C& Add() {
    C* c = new (allocate(sizeof(C), alignof(C))) C();
    // Noted for DropLast, which has no other way back in a singly linked list.
    beforeLast_ = last_;
    (last_ != nullptr ? last_->next_ : first_) = c;
    last_ = c;
    ++size_;
    return *c;
  }
  // A copy of `values` that lives as long as the list's commands.
  template <class T>
  std::span<const T> Copy(std::span<const T> values) {
    // No destructor is run for these values when their memory goes, so the type must be one that
    // needs none.
    static_assert(std::is_trivially_copyable_v<T>);
    if (values.empty()) return {};
    void* p = allocate(values.size_bytes(), alignof(T));
    std::memcpy(p, values.data(), values.size_bytes());
    return {static_cast<const T*>(p), values.size()};
  }
  // Drops the command added last, once after each Add.
  void DropLast() {
    // Without the one before it (a second drop), the last cannot be unlinked.
    if (last_ == nullptr || (beforeLast_ == nullptr && size_ > 1)) return;
    // The command's memory is not given back to its block; it stays used until Clear.
    last_->~Command();
    last_ = beforeLast_;
    // The command before the new last one is not known, so a further drop is refused until the
    // next Add, unless a single command is left.
    beforeLast_ = nullptr;
    (last_ != nullptr ? last_->next_ : first_) = nullptr;
    --size_;
  }
  // Runs the destructors while the blocks still exist, as the commands hold references to
  // textures, buffers and pipelines. It then points the allocator back at the inline block, so
  // that the list can be filled again.
  void Clear() {
    for (Command* c = first_; c != nullptr;) {
      // Read before the destructor runs, since the link is part of the command.
      Command* next = c->next_;
      c->~Command();
      c = next;
    }
    first_ = last_ = beforeLast_ = nullptr;
    size_ = 0;
    blocks_.clear();
    at_ = inline_;
    end_ = inline_ + sizeof(inline_);
  }
  size_t size() const { return size_; }

  // Follows the links from the first command and stops at null. The list must not be cleared, nor
  // its last command dropped, while one of these points into it.
  class Iterator {
   public:
    explicit Iterator(const Command* c) : c_(c) {}
    const Command& operator*() const { return *c_; }
    const Command* operator->() const { return c_; }
    Iterator& operator++() {
      c_ = c_->next_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return c_ != o.c_; }

   private:
    const Command* c_;
  };
  Iterator begin() const { return Iterator(first_); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  static constexpr size_t kBlock = 16 << 10;

  // Rounds the current position up to `align` and advances it by `size`, going to a new block when
  // the rest of the present one is too small. That rest stays unused, and no piece is freed before
  // Clear.
  void* allocate(size_t size, size_t align) {
    auto fit = [&] {
      // For at_ at address 0x1005 and an alignment of 8, (0x1005 + 7) & ~7 gives 0x1008, so the
      // result is at_ + 3. The mask works for powers of two, which C++ alignments are.
      const uintptr_t at = (reinterpret_cast<uintptr_t>(at_) + align - 1) & ~(uintptr_t{align} - 1);
      if (at + size > reinterpret_cast<uintptr_t>(end_)) return static_cast<std::byte*>(nullptr);
      return at_ + (at - reinterpret_cast<uintptr_t>(at_));
    };
    std::byte* p = fit();
    if (p == nullptr) {
      // An object too big for a normal block gets one made to its size, with `align` spare bytes
      // so that the rounding in the second fit cannot push it past the end: 20000 bytes aligned to
      // 8 make a block of 20008.
      const size_t bytes = std::max(kBlock, size + align);
      blocks_.push_back(std::make_unique<std::byte[]>(bytes));
      at_ = blocks_.back().get();
      end_ = at_ + bytes;
      p = fit();
    }
    at_ = p + size;
    return p;
  }

  alignas(std::max_align_t) std::byte inline_[512];
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* at_ = inline_;
  std::byte* end_ = inline_ + sizeof(inline_);
  Command* first_ = nullptr;
  Command* last_ = nullptr;
  Command* beforeLast_ = nullptr;
  size_t size_ = 0;
};

// Keep and whatever is not listed give KEEP, which leaves the stencil value as it is.
gl::GLenum StencilOp(hal::StencilOperation op) {
  using S = hal::StencilOperation;
  switch (op) {
    case S::Zero: return gl::ZERO;
    case S::Replace: return gl::REPLACE;
    case S::Invert: return gl::INVERT;
    case S::IncrementClamp: return gl::INCR;
    case S::DecrementClamp: return gl::DECR;
    case S::IncrementWrap: return gl::INCR_WRAP;
    case S::DecrementWrap: return gl::DECR_WRAP;
    default: return gl::KEEP;
  }
}

gl::GLenum BlendFactor(proxel::BlendFactor f) {
  using B = proxel::BlendFactor;
  switch (f) {
    case B::Zero: return gl::ZERO;
    case B::Src: return gl::SRC_COLOR;
    case B::OneMinusSrc: return gl::ONE_MINUS_SRC_COLOR;
    case B::SrcAlpha: return gl::SRC_ALPHA;
    case B::OneMinusSrcAlpha: return gl::ONE_MINUS_SRC_ALPHA;
    case B::Dst: return gl::DST_COLOR;
    case B::OneMinusDst: return gl::ONE_MINUS_DST_COLOR;
    case B::DstAlpha: return gl::DST_ALPHA;
    case B::OneMinusDstAlpha: return gl::ONE_MINUS_DST_ALPHA;
    case B::SrcAlphaSaturated: return gl::SRC_ALPHA_SATURATE;
    case B::Constant: return gl::CONSTANT_COLOR;
    case B::OneMinusConstant: return gl::ONE_MINUS_CONSTANT_COLOR;
    default: return gl::ONE;
  }
}

gl::GLenum BlendOp(proxel::BlendOperation o) {
  using B = proxel::BlendOperation;
  switch (o) {
    case B::Subtract: return gl::FUNC_SUBTRACT;
    case B::ReverseSubtract: return gl::FUNC_REVERSE_SUBTRACT;
    case B::Min: return gl::MIN;
    case B::Max: return gl::MAX;
    default: return gl::FUNC_ADD;
  }
}

gl::GLenum Topology(proxel::PrimitiveTopology t) {
  using T = proxel::PrimitiveTopology;
  switch (t) {
    case T::PointList: return gl::POINTS;
    case T::LineList: return gl::LINES;
    case T::LineStrip: return gl::LINE_STRIP;
    case T::TriangleStrip: return gl::TRIANGLE_STRIP;
    default: return gl::TRIANGLES;
  }
}

struct VertexFormatGL {
  gl::GLint components;
  gl::GLenum type;
  bool normalized;
  bool integer;  // read by the shader as an integer
};

// Integer formats reach the shader unconverted, and normalized ones are scaled: a byte of 255 is
// read as 255 from Uint8x4 but as 1.0 from Unorm8x4. SetupAttributes picks the GL call by
// `integer`, because the plain pointer call would turn integers into floats.
VertexFormatGL VertexFormat(proxel::VertexFormat f) {
  using V = proxel::VertexFormat;
  switch (f) {
    case V::Uint8x2: return {2, gl::UNSIGNED_BYTE, false, true};
    case V::Uint8x4: return {4, gl::UNSIGNED_BYTE, false, true};
    case V::Sint8x2: return {2, gl::BYTE, false, true};
    case V::Sint8x4: return {4, gl::BYTE, false, true};
    case V::Unorm8x2: return {2, gl::UNSIGNED_BYTE, true, false};
    case V::Unorm8x4: return {4, gl::UNSIGNED_BYTE, true, false};
    case V::Snorm8x2: return {2, gl::BYTE, true, false};
    case V::Snorm8x4: return {4, gl::BYTE, true, false};
    case V::Uint16x2: return {2, gl::UNSIGNED_SHORT, false, true};
    case V::Uint16x4: return {4, gl::UNSIGNED_SHORT, false, true};
    case V::Sint16x2: return {2, gl::SHORT, false, true};
    case V::Sint16x4: return {4, gl::SHORT, false, true};
    case V::Unorm16x2: return {2, gl::UNSIGNED_SHORT, true, false};
    case V::Unorm16x4: return {4, gl::UNSIGNED_SHORT, true, false};
    case V::Snorm16x2: return {2, gl::SHORT, true, false};
    case V::Snorm16x4: return {4, gl::SHORT, true, false};
    case V::Float16x2: return {2, gl::HALF_FLOAT, false, false};
    case V::Float16x4: return {4, gl::HALF_FLOAT, false, false};
    case V::Float32: return {1, gl::FLOAT, false, false};
    case V::Float32x2: return {2, gl::FLOAT, false, false};
    case V::Float32x3: return {3, gl::FLOAT, false, false};
    case V::Float32x4: return {4, gl::FLOAT, false, false};
    case V::Unorm1010102: return {4, gl::UNSIGNED_INT_2_10_10_10_REV, true, false};
    case V::Uint32: return {1, gl::UNSIGNED_INT, false, true};
    case V::Uint32x2: return {2, gl::UNSIGNED_INT, false, true};
    case V::Uint32x3: return {3, gl::UNSIGNED_INT, false, true};
    case V::Uint32x4: return {4, gl::UNSIGNED_INT, false, true};
    case V::Sint32: return {1, gl::INT, false, true};
    case V::Sint32x2: return {2, gl::INT, false, true};
    case V::Sint32x3: return {3, gl::INT, false, true};
    case V::Sint32x4: return {4, gl::INT, false, true};
    default: return {4, gl::FLOAT, false, false};
  }
}

// The clear kind of a colour target (float when there is none).
ClearKind ClearKindOf(const Texture* colour) {
  // A format without a GL equivalent counts as float. For integer formats the component type tells
  // the sign: BYTE, SHORT and INT are signed, and other types are taken as unsigned.
  const std::optional<GLFormat> f = colour ? TextureFormatToGL(colour->Format()) : std::nullopt;
  if (!f || !f->integer) return ClearKind::Float;
  return f->type == gl::BYTE || f->type == gl::SHORT || f->type == gl::INT ? ClearKind::Sint : ClearKind::Uint;
}

// While a buffer is bound, GL takes the pointer argument of its attribute, index and pixel-pack
// calls as a byte offset into that buffer. This makes such a pointer, which must not be
// dereferenced.
const void* Offset(uint64_t bytes) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(bytes)); }

// Binds each sampler on the unit of the texture it is sampled with.
void BindSamplers(Replay& r) {
  // The pairs come from the current pipeline and the sampler objects from the bind groups set so
  // far, so a change of either marks the samplers dirty, and the binding waits for the draw or
  // dispatch, when both are known.
  if (r.pairs == nullptr || !r.samplersDirty) return;
  r.samplersDirty = false;
  for (const SamplerPair& p : *r.pairs) {
    auto it = r.samplers.find(p.sampler);
    gl::GLuint id = 0;
    // A sampler that no group has set gives 0, which leaves the unit without a sampler object, so
    // the texture's own parameters apply. A pair with a 1D texture falls back to the ordinary
    // sampler when there is no twin.
    if (it != r.samplers.end()) id = p.oneD && it->second.second != 0 ? it->second.second : it->second.first;
    r.gl.BindSampler(p.texture, id);
  }
}

// Points the attributes of the current pipeline at the buffers set now, and disables
// every other attribute.
void SetupAttributes(Replay& r) {
  if (!r.attributesDirty) return;
  r.attributesDirty = false;
  uint32_t enabled = 0;
  const auto& layouts = r.pipeline->vertexBuffers;
  for (size_t slot = 0; slot < layouts.size() && slot < kMaxVertexBuffers; ++slot) {
    const auto& layout = layouts[slot];
    if (layout.Attributes.empty()) continue;
    auto [name, offset] = r.vertexBuffers[slot];
    // The pointer calls below capture the buffer bound here, so this has to come before them. The
    // calls for a stride of 0 name the buffer themselves.
    r.gl.BindBuffer(gl::ARRAY_BUFFER, name);
    for (const auto& a : layout.Attributes) {
      // Locations are tracked as bits of a 32-bit mask, and shifting 1u by 32 or more would be
      // undefined.
      if (a.ShaderLocation >= 32) continue;
      VertexFormatGL f = VertexFormat(a.Format);
      auto stride = static_cast<gl::GLsizei>(layout.ArrayStride);
      const gl::GLuint divisor = layout.StepMode == proxel::VertexStepMode::Instance ? 1 : 0;
      r.gl.EnableVertexAttribArray(a.ShaderLocation);
      if (stride == 0) {
        // A stride of 0 reads one element for every vertex or instance; the pointer calls
        // take 0 for tightly packed, the binding calls take it as it is. The attribute gets
        // the binding of its own index, as the pointer calls give it.
        const gl::GLuint at = a.ShaderLocation;
        // The attribute's offset is folded into the offset of the binding, which is why the format
        // calls below pass 0: a buffer set at 256 with an attribute at 12 is bound at 268.
        r.gl.BindVertexBuffer(at, name, static_cast<gl::GLintptr>(offset + a.Offset), 0);
        if (f.integer) {
          r.gl.VertexAttribIFormat(at, f.components, f.type, 0);
        } else {
          r.gl.VertexAttribFormat(at, f.components, f.type, f.normalized ? 1 : 0, 0);
        }
        r.gl.VertexAttribBinding(at, at);
        r.gl.VertexBindingDivisor(at, divisor);
      } else if (f.integer) {
        r.gl.VertexAttribIPointer(a.ShaderLocation, f.components, f.type, stride, Offset(offset + a.Offset));
      } else {
        r.gl.VertexAttribPointer(a.ShaderLocation, f.components, f.type, f.normalized ? 1 : 0, stride,
                                 Offset(offset + a.Offset));
      }
      // The path for a stride of 0 has already set the divisor on its binding. It is sent here
      // even when it is 0, because an earlier pipeline may have left a 1 on this location.
      if (stride != 0) r.gl.VertexAttribDivisor(a.ShaderLocation, divisor);
      enabled |= 1u << a.ShaderLocation;
    }
  }
  // Visits the set bits of the locations enabled earlier in this replay and not wanted now; `stale
  // &= stale - 1` removes the lowest one. With 0b1011 before and 0b0001 now, stale is 0b1010, and
  // locations 1 and 3 are disabled.
  for (uint32_t stale = r.enabledAttributes & ~enabled; stale != 0; stale &= stale - 1) {
    r.gl.DisableVertexAttribArray(static_cast<gl::GLuint>(std::countr_zero(stale)));
  }
  r.enabledAttributes = enabled;
  r.gl.BindBuffer(gl::ARRAY_BUFFER, 0);
}

// ---------------------------------------------------------------------------------------
// Commands.

struct BeginRenderPassCommand final : Command {
  GLES_COMMAND_NAME(BeginRenderPassCommand)
  gl::GLuint vao = 0;
  std::shared_ptr<Surface> surface;  // a surface pass draws into the default framebuffer
  std::shared_ptr<Texture> color;
  std::shared_ptr<Texture> depth;

  // Binds the target, then resets state that earlier passes and pipelines may have changed. The
  // clears recorded right after this command depend on that, because glClear obeys the scissor box
  // and the write masks.
  void Execute(Replay& r) const override {
    const gl::Context& g = r.gl;
    g.BindVertexArray(vao);
    uint32_t width = 0, height = 0;
    r.flipY = surface != nullptr;
    if (surface) {
      g.BindFramebuffer(gl::FRAMEBUFFER, 0);
      r.passFBO = 0;
      r.passColour = ClearKind::Float;
      // A surface that is not configured leaves the size at 0 by 0, and the viewport empty with
      // it.
      if (surface->Config()) width = surface->Config()->Width, height = surface->Config()->Height;
    } else {
      // Without a surface at least one of the two textures is set, since the encoder drops this
      // command otherwise. The colour texture, when there is one, gives the pass its size.
      const Texture* base = color ? color.get() : depth.get();
      gl::GLuint fbo = color ? color->EnsureFBO() : depth->EnsureFBO();
      g.BindFramebuffer(gl::FRAMEBUFFER, fbo);
      if (fbo != 0 && color) {
        // The cached framebuffer keeps whatever depth the last pass attached.
        AttachTexture(g, depth.get(), 0, 0, true);
        if (g.CheckFramebufferStatus(gl::FRAMEBUFFER) != gl::FRAMEBUFFER_COMPLETE) {
          hal::Logger()->Warn("gles: incomplete framebuffer", {{"texture", color->ID()}});
          g.BindFramebuffer(gl::FRAMEBUFFER, 0);
          fbo = 0;
        }
      }
      r.passFBO = fbo;
      r.passColour = ClearKindOf(color.get());
      width = base->Size().Width;
      height = base->Size().Height;
    }
    r.fbHeight = height;
    // Textures store their top row first; only the window is bottom-up. Vertex stages
    // negate y (CompileWGSLToGLSL), so the origin is the other one than the rows' order
    // alone would ask for. Depth is 0..1.
    g.ClipControl(r.flipY ? gl::UPPER_LEFT : gl::LOWER_LEFT, gl::ZERO_TO_ONE);
    g.Disable(gl::SCISSOR_TEST);
    g.ColorMask(true, true, true, true);
    g.DepthMask(true);
    g.StencilMaskSeparate(gl::FRONT_AND_BACK, 0xFF);
    g.Viewport(0, 0, static_cast<gl::GLsizei>(width), static_cast<gl::GLsizei>(height));
    g.DepthRange(0.0, 1.0);
    // Writes to an sRGB target (clears, draws, blends) are encoded, as its format says.
    const bool srgb = !surface && color && proxel::IsSrgb(color->Format());
    // Sent in both directions, as the switch belongs to the context and an earlier pass may have
    // left it on.
    srgb ? g.Enable(gl::FRAMEBUFFER_SRGB) : g.Disable(gl::FRAMEBUFFER_SRGB);
    g.Disable(gl::SAMPLE_MASK);
    r.pipeline = nullptr;
    r.attributesDirty = r.samplersDirty = true;
    r.stencilRef = 0;
  }
};

// A colour clear, in the kind of values the target holds.
struct ColourClear {
  // Picks which of the three arrays goes to GL. Left at their defaults the arrays hold zeros, so a
  // clear made from the kind alone clears to zero.
  ClearKind kind = ClearKind::Float;
  float c[4] = {};
  gl::GLint i[4] = {};
  gl::GLuint u[4] = {};

  void Execute(const gl::Context& g) const {
    switch (kind) {
      case ClearKind::Float:
        g.ClearColor(c[0], c[1], c[2], c[3]);
        g.Clear(gl::COLOR_BUFFER_BIT);
        break;
      // The 0 is a draw buffer index, not a value: it names the one colour attachment a pass can
      // have here.
      case ClearKind::Sint: g.ClearBufferiv(gl::COLOR, 0, i); break;
      case ClearKind::Uint: g.ClearBufferuiv(gl::COLOR, 0, u); break;
    }
  }
};

struct ClearColorCommand final : Command {
  GLES_COMMAND_NAME(ClearColorCommand)
  ColourClear clear;
  void Execute(Replay& r) const override { clear.Execute(r.gl); }
};

struct ClearDepthCommand final : Command {
  GLES_COMMAND_NAME(ClearDepthCommand)
  double depth = 0;
  void Execute(Replay& r) const override {
    r.gl.ClearDepth(depth);
    r.gl.Clear(gl::DEPTH_BUFFER_BIT);
  }
};

struct ClearStencilCommand final : Command {
  GLES_COMMAND_NAME(ClearStencilCommand)
  int32_t stencil = 0;
  void Execute(Replay& r) const override {
    r.gl.ClearStencil(stencil);
    r.gl.Clear(gl::STENCIL_BUFFER_BIT);
  }
};

// GL takes the comparison, the reference and the read mask in one call, so a change of the
// reference alone has to send the other two again. The faces share the reference and the mask but
// have their own comparisons.
void ApplyStencilFunc(const gl::Context& g, const DepthStencilState& ds, uint32_t ref) {
  g.StencilFuncSeparate(gl::FRONT, CompareFunctionToGL(ds.StencilFront.Compare), static_cast<gl::GLint>(ref), ds.StencilReadMask);
  g.StencilFuncSeparate(gl::BACK, CompareFunctionToGL(ds.StencilBack.Compare), static_cast<gl::GLint>(ref), ds.StencilReadMask);
}

struct SetPipelineCommand final : Command {
  GLES_COMMAND_NAME(SetPipelineCommand)
  std::shared_ptr<RenderPipeline> pipeline;

  // Sends the pipeline's fixed state, switches that are off included, since the previous pipeline
  // may have left them on. Vertex attributes and samplers are just marked stale and wait for the
  // next draw, because they also depend on buffers and groups that may still change.
  void Execute(Replay& r) const override {
    const gl::Context& g = r.gl;
    const RenderPipeline& p = *pipeline;
    r.pipeline = &p;
    r.pairs = &p.pairs;
    r.attributesDirty = r.samplersDirty = true;
    g.UseProgram(p.program);
    switch (p.primitive.CullMode) {
      case proxel::CullMode::Front: g.Enable(gl::CULL_FACE), g.CullFace(gl::FRONT); break;
      case proxel::CullMode::Back: g.Enable(gl::CULL_FACE), g.CullFace(gl::BACK); break;
      default: g.Disable(gl::CULL_FACE); break;
    }
    // Facing is decided in clip space whatever the clip origin, so no pass flips it.
    // Vertex stages negate y, which turns every triangle's winding over.
    g.FrontFace(p.primitive.FrontFace == proxel::FrontFace::CW ? gl::CCW : gl::CW);
    if (!p.depthStencil) {
      g.Disable(gl::DEPTH_TEST);
      g.Disable(gl::STENCIL_TEST);
    } else {
      const DepthStencilState& ds = *p.depthStencil;
      // GL writes depth only while the depth test is enabled, so a pipeline that writes with
      // Always still needs the test. It can be off when nothing is written and no fragment can be
      // rejected.
      if (ds.DepthWriteEnabled || ds.DepthCompare != proxel::CompareFunction::Always) {
        g.Enable(gl::DEPTH_TEST);
        g.DepthMask(ds.DepthWriteEnabled);
        g.DepthFunc(CompareFunctionToGL(ds.DepthCompare));
      } else {
        g.Disable(gl::DEPTH_TEST);
      }
      using S = hal::StencilOperation;
      auto always = [](proxel::CompareFunction c) {
        return c == proxel::CompareFunction::Always || c == proxel::CompareFunction::Undefined;
      };
      // The test is needed if some face can change a stencil value or reject a fragment. Keep for
      // each operation, with comparisons of Always or Undefined, does neither.
      bool stencil = ds.StencilFront.PassOp != S::Keep || ds.StencilFront.FailOp != S::Keep ||
                     ds.StencilBack.PassOp != S::Keep || ds.StencilBack.FailOp != S::Keep ||
                     ds.StencilFront.DepthFailOp != S::Keep || ds.StencilBack.DepthFailOp != S::Keep ||
                     !always(ds.StencilFront.Compare) || !always(ds.StencilBack.Compare);
      if (stencil) {
        g.Enable(gl::STENCIL_TEST);
        ApplyStencilFunc(g, ds, r.stencilRef);
        for (auto [face, st] : {std::pair{gl::FRONT, ds.StencilFront}, std::pair{gl::BACK, ds.StencilBack}}) {
          g.StencilOpSeparate(face, StencilOp(st.FailOp), StencilOp(st.DepthFailOp), StencilOp(st.PassOp));
          g.StencilMaskSeparate(face, ds.StencilWriteMask);
        }
      } else {
        g.Disable(gl::STENCIL_TEST);
      }
    }
    // Strips with an index format restart at its largest index, as WebGPU's do.
    p.primitive.StripIndexFormat ? g.Enable(gl::PRIMITIVE_RESTART_FIXED_INDEX)
                                 : g.Disable(gl::PRIMITIVE_RESTART_FIXED_INDEX);
    // A count of 0 is taken as 1, and one above 32 as 32, which is as many samples as one mask
    // word covers.
    const uint32_t samples = std::clamp<uint32_t>(p.multisample.Count, 1, 32);
    // The bits that stand for real samples, 0b1111 for a count of 4. A mask of 0xFFFFFFFF covers
    // these, so the sample mask stays off, while a mask of 0b0101 turns it on with that value. A
    // mask of 0 counts as no mask.
    const uint64_t all = samples >= 32 ? 0xFFFFFFFFu : (uint64_t{1} << samples) - 1;
    if (p.multisample.Mask == 0 || (p.multisample.Mask & all) == all) {
      g.Disable(gl::SAMPLE_MASK);
    } else {
      g.Enable(gl::SAMPLE_MASK);
      g.SampleMaski(0, static_cast<gl::GLbitfield>(p.multisample.Mask & all));
    }
    // Bits 0 to 3 stand for red, green, blue and alpha, so a value of 7 writes the three colours
    // and keeps the alpha that the target has.
    auto m = static_cast<uint32_t>(p.writeMask);
    g.ColorMask((m & 1) != 0, (m & 2) != 0, (m & 4) != 0, (m & 8) != 0);
    if (!p.blend) {
      g.Disable(gl::BLEND);
    } else {
      g.Enable(gl::BLEND);
      g.BlendFuncSeparate(BlendFactor(p.blend->Color.SrcFactor), BlendFactor(p.blend->Color.DstFactor),
                          BlendFactor(p.blend->Alpha.SrcFactor), BlendFactor(p.blend->Alpha.DstFactor));
      g.BlendEquationSeparate(BlendOp(p.blend->Color.Operation), BlendOp(p.blend->Alpha.Operation));
    }
  }
};

struct SetComputePipelineCommand final : Command {
  GLES_COMMAND_NAME(SetComputePipelineCommand)
  std::shared_ptr<ComputePipeline> pipeline;
  // Leaves r.pipeline alone, which serves draws and the stencil reference; a dispatch needs just
  // the program and the sampler pairs.
  void Execute(Replay& r) const override {
    r.gl.UseProgram(pipeline->program);
    r.pairs = &pipeline->pairs;
    r.samplersDirty = true;
  }
};

struct SetBindGroupCommand final : Command {
  GLES_COMMAND_NAME(SetBindGroupCommand)
  uint32_t index = 0;
  std::shared_ptr<BindGroup> group;
  std::span<const uint32_t> dynamicOffsets;  // in the command list
  int32_t maxTextureUnits = 0;

  // Buffers, textures and storage images are bound at once. Samplers are only noted in the replay,
  // because the unit a sampler belongs on depends on which textures the pipeline samples with it.
  void Execute(Replay& r) const override {
    const gl::Context& g = r.gl;
    size_t nextDynamic = 0;
    for (const Binding& b : group->Bindings()) {
      // The groups share GL's flat binding points, 16 to a group: binding 3 of group 2 lands on
      // point 35. Binding numbers have to stay below 16, or they would fall into the next group's
      // range.
      const uint32_t point = index * 16 + b.binding;
      switch (b.kind) {
        case Binding::Kind::Uniform:
        case Binding::Kind::Storage: {
          uint64_t offset = b.offset;
          // Dynamic offsets are used up in the order of the group's bindings, one for each dynamic
          // buffer. When fewer were given, the remaining buffers keep their fixed offset.
          if (b.dynamic && nextDynamic < dynamicOffsets.size()) offset += dynamicOffsets[nextDynamic++];
          gl::GLenum target = b.kind == Binding::Kind::Storage ? gl::SHADER_STORAGE_BUFFER : gl::UNIFORM_BUFFER;
          g.BindBufferRange(target, point, b.name, static_cast<gl::GLintptr>(offset), static_cast<gl::GLsizeiptr>(b.size));
          break;
        }
        case Binding::Kind::Texture:
          // A limit of 0 or less turns this check off. A texture beyond the limit is skipped with
          // a warning, and the rest of the group is still bound.
          if (maxTextureUnits > 0 && point >= static_cast<uint32_t>(maxTextureUnits)) {
            hal::Logger()->Warn("GLES texture unit overflow: binding exceeds hardware limit",
                                {{"glBinding", point}, {"maxTextureUnits", maxTextureUnits}, {"group", index},
                                 {"binding", b.binding}});
            break;
          }
          g.ActiveTexture(gl::TEXTURE0 + point);
          g.BindTexture(b.target, b.name);
          // A sampler left on the unit by an earlier draw would filter what this one
          // loads (and leave an integer texture incomplete): the draw binds its own.
          g.BindSampler(point, 0);
          r.samplersDirty = true;
          break;
        case Binding::Kind::Sampler:
          // Stored by binding point, so a group set later at the same index replaces the samplers
          // it shares points with.
          r.samplers[point] = {b.name, b.isotropic};
          r.samplersDirty = true;
          break;
        case Binding::Kind::StorageTexture:
          // The two zeros are the mip level and the layer; GL ignores the layer when b.layered is
          // true and binds the level whole.
          g.BindImageTexture(point, b.name, 0, b.layered, 0, b.access, b.format);
          break;
      }
    }
  }
};

struct SetVertexBufferCommand final : Command {
  GLES_COMMAND_NAME(SetVertexBufferCommand)
  uint32_t slot = 0;
  std::shared_ptr<Buffer> buffer;
  uint64_t offset = 0;
  void Execute(Replay& r) const override {
    if (slot < kMaxVertexBuffers) r.vertexBuffers[slot] = {buffer->ID(), offset};
    r.attributesDirty = true;
  }
};

struct SetIndexBufferCommand final : Command {
  GLES_COMMAND_NAME(SetIndexBufferCommand)
  std::shared_ptr<Buffer> buffer;
  proxel::IndexFormat format{};
  uint64_t offset = 0;
  void Execute(Replay& r) const override {
    // GL keeps the index buffer binding in the vertex array, so this must come after the pass has
    // bound its own. The offset is not part of the binding; DrawIndexedCommand adds it.
    r.gl.BindBuffer(gl::ELEMENT_ARRAY_BUFFER, buffer->ID());
    r.indexFormat = format;
    r.indexOffset = offset;
  }
};

// Flips a top-left rectangle into the bottom-up window's coordinates.
gl::GLint FlipY(const Replay& r, float y, float h) {
  // In a window 600 pixels high, y = 10 with h = 100 becomes 490, the distance of the rectangle's
  // lower edge from the bottom. In a texture pass it stays 10.
  return r.flipY ? static_cast<gl::GLint>(static_cast<float>(r.fbHeight) - y - h) : static_cast<gl::GLint>(y);
}

struct SetViewportCommand final : Command {
  GLES_COMMAND_NAME(SetViewportCommand)
  float x = 0, y = 0, w = 0, h = 0, minDepth = 0, maxDepth = 1;
  void Execute(Replay& r) const override {
    // A viewport may start and end between pixels; glViewport would round it to whole ones
    // and move every vertex (OpenGL 4.1 and OpenGL ES with the viewport array take floats).
    if (r.gl.glViewportIndexedf != nullptr) {
      // The flip is done in floats here, since FlipY cuts its result to a whole pixel.
      r.gl.ViewportIndexedf(0, x, r.flipY ? static_cast<float>(r.fbHeight) - y - h : y, w, h);
    } else {
      // The whole-pixel form, for contexts that lack the indexed call; the fractions of position
      // and size are lost.
      r.gl.Viewport(base::SaturatingCast<gl::GLint>(x), FlipY(r, y, h), base::SaturatingCast<gl::GLsizei>(w),
                    base::SaturatingCast<gl::GLsizei>(h));
    }
    r.gl.DepthRange(minDepth, maxDepth);
  }
};

struct SetScissorCommand final : Command {
  GLES_COMMAND_NAME(SetScissorCommand)
  uint32_t x = 0, y = 0, w = 0, h = 0;
  void Execute(Replay& r) const override {
    // The test stays on for later draws of the pass. The next BeginRenderPassCommand turns it off
    // ahead of its clears.
    r.gl.Enable(gl::SCISSOR_TEST);
    // Worked out in signed 64 bits, so a rectangle that reaches below the window gives a negative
    // origin: height 100, y = 50 and h = 80 give -30.
    gl::GLint top = r.flipY ? static_cast<gl::GLint>(int64_t{r.fbHeight} - y - h) : static_cast<gl::GLint>(y);
    r.gl.Scissor(static_cast<gl::GLint>(x), top, static_cast<gl::GLsizei>(w), static_cast<gl::GLsizei>(h));
  }
};

struct SetStencilRefCommand final : Command {
  GLES_COMMAND_NAME(SetStencilRefCommand)
  uint32_t ref = 0;
  void Execute(Replay& r) const override {
    r.stencilRef = ref;
    if (r.pipeline && r.pipeline->depthStencil) ApplyStencilFunc(r.gl, *r.pipeline->depthStencil, ref);
  }
};

// instance_index counts from the draw's first instance; gl_InstanceID does not.
void SetBaseInstance(Replay& r, uint32_t firstInstance) {
  // A negative location means that the program has no such uniform. Uniform1i writes to the
  // program in use, so the pipeline must have been set before.
  if (r.pipeline->baseInstance >= 0) r.gl.Uniform1i(r.pipeline->baseInstance, static_cast<gl::GLint>(firstInstance));
}

struct DrawCommand final : Command {
  GLES_COMMAND_NAME(DrawCommand)
  uint32_t vertexCount = 0, instanceCount = 0, firstVertex = 0, firstInstance = 0;
  void Execute(Replay& r) const override {
    // Returning here leaves the dirty flags as they are, so the next draw that does something
    // still makes the set-up.
    if (r.pipeline == nullptr || instanceCount == 0 || vertexCount == 0) return;
    SetupAttributes(r);
    BindSamplers(r);
    SetBaseInstance(r, firstInstance);
    // The first instance goes to GL as well as into the uniform, because it is what shifts the
    // attributes that step per instance.
    r.gl.DrawArraysInstancedBaseInstance(Topology(r.pipeline->primitive.Topology), static_cast<gl::GLint>(firstVertex),
                                         static_cast<gl::GLsizei>(vertexCount), static_cast<gl::GLsizei>(instanceCount),
                                         firstInstance);
  }
};

struct DrawIndexedCommand final : Command {
  GLES_COMMAND_NAME(DrawIndexedCommand)
  uint32_t indexCount = 0, instanceCount = 0, firstIndex = 0;
  int32_t baseVertex = 0;
  uint32_t firstInstance = 0;
  void Execute(Replay& r) const override {
    if (r.pipeline == nullptr || instanceCount == 0 || indexCount == 0) return;
    SetupAttributes(r);
    BindSamplers(r);
    SetBaseInstance(r, firstInstance);
    bool wide = r.indexFormat == proxel::IndexFormat::Uint32;
    // The offset of the index buffer plus the first index in bytes: offset 64 and first index 10
    // give 84 with 16-bit indices and 104 with 32-bit ones.
    uint64_t offset = r.indexOffset + uint64_t{firstIndex} * (wide ? 4 : 2);
    r.gl.DrawElementsInstancedBaseVertexBaseInstance(
        Topology(r.pipeline->primitive.Topology), static_cast<gl::GLsizei>(indexCount),
        wide ? gl::UNSIGNED_INT : gl::UNSIGNED_SHORT, Offset(offset), static_cast<gl::GLsizei>(instanceCount),
        baseVertex, firstInstance);
  }
};

struct EndRenderPassCommand final : Command {
  GLES_COMMAND_NAME(EndRenderPassCommand)
  std::shared_ptr<Texture> msaa;
  std::shared_ptr<Texture> resolve;
  bool toSurface = false;
  // The attachments whose contents the pass discards: they read as zero after it.
  gl::GLbitfield discard = 0;
  bool stored = false;  // a group bound in the pass has storage buffers or textures
  void Execute(Replay& r) const override {
    const gl::Context& g = r.gl;
    // The resolve below reads the multisampled texture before it is discarded.
    const auto zeroDiscarded = [&] {
      if (discard == 0) return;
      // The resolve below changes the framebuffer bindings and runs before this, so the pass's own
      // framebuffer has to be bound again.
      g.BindFramebuffer(gl::FRAMEBUFFER, r.passFBO);
      // The pass's last pipeline and scissor may still be in force, and would keep parts of the
      // attachments from being cleared.
      g.Disable(gl::SCISSOR_TEST);
      g.ColorMask(true, true, true, true);
      g.DepthMask(true);
      g.StencilMaskSeparate(gl::FRONT_AND_BACK, 0xFF);
      // Only the kind is given; the values default to zero in each of the three forms.
      if ((discard & gl::COLOR_BUFFER_BIT) != 0) ColourClear{r.passColour}.Execute(g);
      g.ClearDepth(0.0);
      g.ClearStencil(0);
      // Colour is taken out of the mask, as it was cleared above by a call that suits its type.
      if (const gl::GLbitfield rest = discard & ~gl::COLOR_BUFFER_BIT; rest != 0) g.Clear(rest);
    };
    if (msaa && (resolve || toSurface)) {
      // A blit is cut by the scissor box as a draw is, and the pass may have left one on.
      g.Disable(gl::SCISSOR_TEST);
      gl::GLuint dst = 0;
      if (resolve) dst = resolve->EnsureFBO();
      // Framebuffer 0 is the window, so a resolve texture that could get no framebuffer is passed
      // over; the blit would otherwise draw into the window.
      if (!resolve || dst != 0) {
        g.BindFramebuffer(gl::READ_FRAMEBUFFER, msaa->EnsureFBO());
        g.BindFramebuffer(gl::DRAW_FRAMEBUFFER, dst);
        auto w = static_cast<gl::GLint>(msaa->Size().Width), h = static_cast<gl::GLint>(msaa->Size().Height);
        // The window is bottom-up, textures top-down.
        if (toSurface) {
          // The destination's y runs from h down to 0, so the image is turned over while it is
          // copied.
          g.BlitFramebuffer(0, 0, w, h, 0, h, w, 0, gl::COLOR_BUFFER_BIT, gl::NEAREST);
        } else {
          g.BlitFramebuffer(0, 0, w, h, 0, 0, w, h, gl::COLOR_BUFFER_BIT, gl::NEAREST);
        }
      }
    }
    zeroDiscarded();
    g.BindFramebuffer(gl::FRAMEBUFFER, 0);
    // What the pass's shaders stored is seen by the copies and passes after it only past a
    // barrier.
    if (stored) g.MemoryBarrier(gl::ALL_BARRIER_BITS);
  }
};

struct CopyBufferCommand final : Command {
  GLES_COMMAND_NAME(CopyBufferCommand)
  std::shared_ptr<Buffer> src, dst;
  BufferCopy region;
  // Works through GL's two copy targets, so the vertex, index and uniform buffer bindings that
  // draws use are not disturbed.
  void Execute(Replay& r) const override {
    r.gl.BindBuffer(gl::COPY_READ_BUFFER, src->ID());
    r.gl.BindBuffer(gl::COPY_WRITE_BUFFER, dst->ID());
    r.gl.CopyBufferSubData(gl::COPY_READ_BUFFER, gl::COPY_WRITE_BUFFER, static_cast<gl::GLintptr>(region.SrcOffset),
                           static_cast<gl::GLintptr>(region.DstOffset), static_cast<gl::GLsizeiptr>(region.Size));
    r.gl.BindBuffer(gl::COPY_READ_BUFFER, 0);
    r.gl.BindBuffer(gl::COPY_WRITE_BUFFER, 0);
  }
  // Both ends need a mapping. Submit asks this of the commands of the submission before it lets
  // the first of them copy.
  bool HostCopyable() const override { return src->Mapped() && dst->Mapped(); }
  void CopyOnHost() const override {
    (void)Buffer::CopyMapped(*src, region.SrcOffset, *dst, region.DstOffset, region.Size);
  }
};

struct DispatchCommand final : Command {
  GLES_COMMAND_NAME(DispatchCommand)
  uint32_t x = 0, y = 0, z = 0;
  void Execute(Replay& r) const override {
    BindSamplers(r);
    r.gl.DispatchCompute(x, y, z);
    // Issued after each dispatch, whatever it bound, so that later dispatches, draws and copies
    // see what its shader stored.
    r.gl.MemoryBarrier(gl::ALL_BARRIER_BITS);
  }
};

// How a copy reads the aspect of a texture's texels: depth as depth values, stencil as
// bytes, colour as stored. A depth-stencil copy names one aspect.
base::Result<GLFormat> CopyFormat(proxel::TextureFormat format, proxel::TextureAspect aspect) {
  using A = proxel::TextureAspect;
  // Dereferenced unchecked, so the format must have a GL equivalent; the caller passes that of an
  // existing texture.
  GLFormat f = *TextureFormatToGL(format);
  if (!proxel::IsDepthStencil(format)) {
    if (aspect == A::DepthOnly || aspect == A::StencilOnly) {
      return base::Errorf("gles: {} textures have no {} aspect", format, aspect);
    }
    return f;
  }
  const bool depth = proxel::HasDepth(format), stencil = proxel::HasStencil(format);
  // An aspect that names neither part is settled by the format: a depth-only format means depth
  // and a stencil-only one stencil. With both parts present the choice would be a guess, so it is
  // an error.
  if (aspect != A::DepthOnly && aspect != A::StencilOnly) {
    if (depth && stencil) return base::Errorf("gles: a copy of a {} texture must name one aspect", format);
    aspect = depth ? A::DepthOnly : A::StencilOnly;
  }
  if (aspect == A::StencilOnly) {
    if (!stencil) return base::Errorf("gles: {} textures have no stencil aspect", format);
    // The internal format stays that of the texture; what changes is how texels are read, here as
    // 1 byte each. CopySpan uses that size to work out the rows in the buffer.
    return GLFormat{f.internal, gl::STENCIL_INDEX, gl::UNSIGNED_BYTE, 1};
  }
  if (!depth) return base::Errorf("gles: {} textures have no depth aspect", format);
  const bool d16 = format == proxel::TextureFormat::Depth16Unorm;
  // Depth16Unorm is read as 2-byte integers and the other depth formats as 4-byte floats, whatever
  // they are stored as.
  return GLFormat{f.internal, gl::DEPTH_COMPONENT, d16 ? gl::UNSIGNED_SHORT : gl::FLOAT, d16 ? 2u : 4u};
}

// Reads a region of one mip level, layer by layer, into a buffer, rows as stored (top
// row first), through a pixel-pack binding of the buffer itself.
struct CopyTextureToBufferCommand final : Command {
  GLES_COMMAND_NAME(CopyTextureToBufferCommand)
  std::shared_ptr<Texture> src;
  std::shared_ptr<Buffer> dst;
  BufferTextureCopy region;
  GLFormat f;  // how the copied aspect is read
  uint64_t pitch = 0, rowsPerImage = 0;
  // The texture cannot be attached to a framebuffer (snorm formats): read from the
  // texture itself.
  bool unattachable = false;

  // Attaches one layer at a time to a framebuffer made for this copy and reads it row by row,
  // since the rows in the buffer may lie further apart than their texels need. The framebuffer
  // bound before is put back at the end.
  void Execute(Replay& r) const override {
    const gl::Context& g = r.gl;
    if (unattachable) {
      executeDirect(g);
      return;
    }
    gl::GLint saved = 0;
    g.GetIntegerv(gl::FRAMEBUFFER_BINDING, &saved);
    gl::GLuint fbo = g.GenFramebuffers(1);
    g.BindFramebuffer(gl::FRAMEBUFFER, fbo);
    g.BindBuffer(gl::PIXEL_PACK_BUFFER, dst->ID());
    // GL pads rows to 4 bytes by default. The address of each row is worked out here, so no
    // padding may be added to it.
    g.PixelStorei(gl::PACK_ALIGNMENT, 1);
    const auto& o = region.TextureBase.Origin;
    const auto& s = region.Size;
    for (uint32_t layer = 0; layer < s.DepthOrArrayLayers; ++layer) {
      AttachTexture(g, src.get(), region.TextureBase.MipLevel, o.Z + layer, false);
      if (g.CheckFramebufferStatus(gl::FRAMEBUFFER) != gl::FRAMEBUFFER_COMPLETE) {
        // Leaves the loop and not the method, so that the bindings are restored and the
        // framebuffer is deleted. The error reaches the caller as the result of Submit.
        r.Fail(base::Errorf("gles: a {} texture cannot be read back: its framebuffer is incomplete", src->Format()));
        break;
      }
      for (uint32_t row = 0; row < s.Height; ++row) {
        // With offset 16, a pitch of 256 and 8 rows per image, row 2 of layer 1 goes to 16 + (1 *
        // 8 + 2) * 256 = 2576.
        uint64_t at = region.BufferLayout.Offset + (uint64_t{layer} * rowsPerImage + row) * pitch;
        g.ReadPixels(static_cast<gl::GLint>(o.X), static_cast<gl::GLint>(o.Y + row), static_cast<gl::GLsizei>(s.Width),
                     1, f.format, f.type, const_cast<void*>(Offset(at)));
      }
    }
    // Left bound, the buffer would receive later pixel reads that are meant for client memory.
    g.BindBuffer(gl::PIXEL_PACK_BUFFER, 0);
    g.BindFramebuffer(gl::FRAMEBUFFER, static_cast<gl::GLuint>(saved));
    g.DeleteFramebuffers({fbo});
  }

  // The same walk over layers and rows as in Execute, with a call that needs no framebuffer.
  // Asking for one row at a time allows for a pitch that is not a whole number of texels.
  void executeDirect(const gl::Context& g) const {
    g.BindBuffer(gl::PIXEL_PACK_BUFFER, dst->ID());
    g.PixelStorei(gl::PACK_ALIGNMENT, 1);
    const auto& o = region.TextureBase.Origin;
    const auto& s = region.Size;
    // The region was checked against the buffer when recorded.
    const auto room = static_cast<gl::GLsizei>(std::min<uint64_t>(dst->Size(), INT32_MAX));
    for (uint32_t layer = 0; layer < s.DepthOrArrayLayers; ++layer) {
      for (uint32_t row = 0; row < s.Height; ++row) {
        uint64_t at = region.BufferLayout.Offset + (uint64_t{layer} * rowsPerImage + row) * pitch;
        g.GetTextureSubImage(src->ID(), static_cast<gl::GLint>(region.TextureBase.MipLevel), static_cast<gl::GLint>(o.X),
                             static_cast<gl::GLint>(o.Y + row), static_cast<gl::GLint>(o.Z + layer),
                             static_cast<gl::GLsizei>(s.Width), 1, 1, f.format, f.type, room,
                             const_cast<void*>(Offset(at)));
      }
    }
    g.BindBuffer(gl::PIXEL_PACK_BUFFER, 0);
  }
};

// ---------------------------------------------------------------------------------------
// Encoders.

// Recorded into in place: its encoder makes it when a recording starts.
class CommandBuffer final : public hal::CommandBuffer {
 public:
  // Provided, so that making one does not zero the list's inline block first.
  CommandBuffer() {}
  // Releases the resources that the commands hold, without waiting for this object itself to go.
  // Submitted after this, the buffer counts as an empty one.
  void Destroy() override { commands_.Clear(); }
  const CommandList& List() const { return commands_; }
  CommandList& List() { return commands_; }

 private:
  CommandList commands_;
};

class CommandEncoder;

// Holds no commands of its own: its methods append to the list of the CommandEncoder that made it,
// through a plain pointer, so that encoder must outlive the pass.
class RenderPassEncoder final : public hal::RenderPassEncoder {
 public:
  explicit RenderPassEncoder(CommandEncoder* encoder) : encoder_(encoder) {}
  void Draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex, uint32_t first_instance) override;
  void DrawIndexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index, int32_t base_vertex,
                   uint32_t first_instance) override;
  void DrawIndexedIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override;
  void DrawIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override;
  void End() override;
  void ExecuteBundle(const std::shared_ptr<hal::RenderBundle>&) override;
  void SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& group,
                    std::span<const uint32_t> dynamic_offsets) override;
  void SetBlendConstant(const proxel::Color*) override {}
  void SetIndexBuffer(const std::shared_ptr<hal::Buffer>& buffer, proxel::IndexFormat format, uint64_t offset) override;
  void SetPipeline(const std::shared_ptr<hal::RenderPipeline>& pipeline) override;
  void SetScissorRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) override;
  void SetStencilReference(uint32_t reference) override;
  void SetVertexBuffer(uint32_t slot, const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset) override;
  void SetViewport(float x, float y, float width, float height, float min_depth, float max_depth) override;

  // Filled in by CommandEncoder::BeginRenderPass and copied into the command that End records, so
  // the resolve and the discard happen only if End is called.
  std::shared_ptr<Texture> msaa, resolve;
  bool toSurface = false;
  gl::GLbitfield discard = 0;  // buffers the pass's store operations discard

 private:
  CommandEncoder* encoder_;
  bool stored_ = false;  // a group with storage bindings was bound
};

// Appends to its CommandEncoder's list through a plain pointer, like the render pass encoder, and
// must not outlive it.
class ComputePassEncoder final : public hal::ComputePassEncoder {
 public:
  explicit ComputePassEncoder(CommandEncoder* encoder) : encoder_(encoder) {}
  void Dispatch(uint32_t x, uint32_t y, uint32_t z) override;
  void DispatchIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override;
  void End() override {}
  void SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& group,
                    std::span<const uint32_t> dynamic_offsets) override;
  void SetPipeline(const std::shared_ptr<hal::ComputePipeline>& pipeline) override;

 private:
  CommandEncoder* encoder_;
};

// Gathers the commands of one recording in a CommandBuffer and hands it over in EndEncoding. Pass
// encoders add to the same list, so the order of calls is the order of replay. The recording calls
// return no status; the first problem is kept, and EndEncoding returns it in place of the buffer.
class CommandEncoder final : public hal::CommandEncoder {
 public:
  // Recording makes no GL call: the encoder needs no context of its own.
  CommandEncoder(gl::GLuint vao, int32_t units) : vao_(vao), units_(units) {}

  // A compute pass records no beginning or end; its pipeline, groups and dispatches go straight
  // into the list.
  std::shared_ptr<hal::ComputePassEncoder> BeginComputePass(const ComputePassDescriptor*) override {
    return std::make_shared<ComputePassEncoder>(this);
  }
  base::Status BeginEncoding(std::string_view) override {
    recording_.reset();
    error_.reset();
    return {};
  }
  std::shared_ptr<hal::RenderPassEncoder> BeginRenderPass(const RenderPassDescriptor* desc) override;
  // Makes EndEncoding fail, so a recording that needs the clear cannot be submitted without it.
  void ClearBuffer(const std::shared_ptr<hal::Buffer>&, uint64_t, uint64_t) override {
    Fail(base::NewError("gles: ClearBuffer is not supported"));
  }
  void CopyBufferToBuffer(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Buffer>& dst,
                          std::span<const BufferCopy> regions) override;
  void CopyBufferToTexture(const std::shared_ptr<hal::Buffer>&, const std::shared_ptr<hal::Texture>&,
                           std::span<const BufferTextureCopy>) override {
    Fail(base::NewError("gles: CopyBufferToTexture is not supported"));
  }
  void CopyTextureToBuffer(const std::shared_ptr<hal::Texture>& src, const std::shared_ptr<hal::Buffer>& dst,
                           std::span<const BufferTextureCopy> regions) override;
  void CopyTextureToTexture(const std::shared_ptr<hal::Texture>&, const std::shared_ptr<hal::Texture>&,
                            std::span<const TextureCopy>) override {
    Fail(base::NewError("gles: CopyTextureToTexture is not supported"));
  }
  void DiscardEncoding() override {
    recording_.reset();
    error_.reset();
  }
  base::Result<std::shared_ptr<hal::CommandBuffer>> EndEncoding() override {
    // Moved out before the error is looked at, so a failed recording is dropped as well and the
    // encoder starts the next one empty.
    std::shared_ptr<CommandBuffer> done = std::move(recording_);
    if (error_) {
      base::Error e = *error_;
      error_.reset();
      return std::unexpected(e);
    }
    // A recording without commands still gives a buffer, which Submit accepts and replays as
    // nothing.
    if (done == nullptr) done = base::MakePooled<CommandBuffer>();
    return done;
  }
  void ResetAll(std::span<const std::shared_ptr<hal::CommandBuffer>>) override {}
  void ResolveQuerySet(const std::shared_ptr<hal::QuerySet>&, uint32_t, uint32_t, const std::shared_ptr<hal::Buffer>&,
                       uint64_t) override {}
  // Nothing to record: GL itself orders ordinary accesses to buffers and textures, and for what
  // shaders store the dispatches and the ends of passes issue barriers.
  void TransitionBuffers(std::span<const BufferBarrier>) override {}
  void TransitionTextures(std::span<const TextureBarrier>) override {}
  // EndEncoding hands the recording over and leaves nothing behind.
  bool Reusable() const override { return true; }

  // The command buffer is made by the first call, so code that uses recording_ directly, as
  // AddBindGroup and BeginRenderPass do, has to add a command first.
  template <class C>
  C& Add() {
    if (recording_ == nullptr) recording_ = base::MakePooled<CommandBuffer>();
    return recording_->List().Add<C>();
  }
  // Remembers the first recording problem; EndEncoding reports it.
  void Fail(base::Error e) {
    if (!error_) error_ = std::move(e);
  }
  void AddBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& group,
                    std::span<const uint32_t> dynamic_offsets) {
    auto* g = ExactCast<BindGroup>(group.get());
    if (!g) return;
    auto& c = Add<SetBindGroupCommand>();
    // Shares ownership with the caller's pointer, so the group lives until the command is
    // destroyed even if the caller lets go of it earlier.
    c.index = index, c.group = std::shared_ptr<BindGroup>(group, g);
    // The caller's offsets need to last only for this call; the command refers to the copy in the
    // list's memory.
    c.dynamicOffsets = recording_->List().Copy(dynamic_offsets);
    c.maxTextureUnits = units_;
  }

 private:
  gl::GLuint vao_;
  int32_t units_;
  // What is recorded so far, made with the first command.
  std::shared_ptr<CommandBuffer> recording_;
  std::optional<base::Error> error_;
};

// Records the begin command, then the clears that the load operations ask for, and leaves in the
// pass encoder what End will need. An encoder is returned even after an error, so the caller can
// go on recording until EndEncoding reports it.
std::shared_ptr<hal::RenderPassEncoder> CommandEncoder::BeginRenderPass(const RenderPassDescriptor* desc) {
  auto pass = std::make_shared<RenderPassEncoder>(this);
  if (desc == nullptr) {
    Fail(NilDescriptorError("render pass descriptor", "GLES", "BeginRenderPass"));
    return pass;
  }
  // This reference stays usable while the clears are added, as the list does not move its
  // commands, and the colour clear further down still reads begin.color through it.
  auto& begin = Add<BeginRenderPassCommand>();
  begin.vao = vao_;
  if (desc->DepthStencilAttachment) {
    if (auto v = As<TextureView>(desc->DepthStencilAttachment->View)) begin.depth = v->Texture();
  }
  if (!desc->ColorAttachments.empty()) {
    const auto& a = desc->ColorAttachments[0];
    auto v = As<TextureView>(a.View);
    // A view of the window sets begin.surface and one of a texture sets begin.color, not both;
    // replay picks the framebuffer, the orientation and the clear kind by which is set.
    if (v && v->SurfaceTexture()) {
      begin.surface = v->SurfaceTexture()->Surface();
    } else if (v && v->Texture()) {
      begin.color = v->Texture();
      // With a resolve target the pass draws into the attachment's texture, and End's command
      // copies the result to the target, which may be a texture or the window.
      if (auto rv = As<TextureView>(a.ResolveTarget)) {
        pass->msaa = begin.color;
        pass->resolve = rv->Texture();
        pass->toSurface = rv->SurfaceTexture() != nullptr;
      }
    }
    if (desc->ColorAttachments.size() > 1) Fail(base::NewError("gles: only one colour attachment is supported"));
  }
  using S = proxel::StoreOp;
  if (!desc->ColorAttachments.empty() && desc->ColorAttachments[0].StoreOp == S::Discard) {
    pass->discard |= gl::COLOR_BUFFER_BIT;
  }
  // The format is asked about each aspect, so a texture that has depth alone gets no stencil bit
  // in its discard mask.
  if (const auto& ds = desc->DepthStencilAttachment; ds && begin.depth) {
    if (ds->DepthStoreOp == S::Discard && proxel::HasDepth(begin.depth->Format())) {
      pass->discard |= gl::DEPTH_BUFFER_BIT;
    }
    if (ds->StencilStoreOp == S::Discard && proxel::HasStencil(begin.depth->Format())) {
      pass->discard |= gl::STENCIL_BUFFER_BIT;
    }
  }
  if (!begin.surface && !begin.color && !begin.depth) {
    Fail(base::NewError("gles: render pass has no attachment of this backend"));
    // Takes back the begin command while it is still the last one. `begin` dangles from here on,
    // so nothing after this may use it.
    recording_->List().DropLast();
    return pass;
  }
  if (!desc->ColorAttachments.empty() && desc->ColorAttachments[0].LoadOp == proxel::LoadOp::Clear) {
    const auto& c = desc->ColorAttachments[0].ClearValue;
    const double v[4] = {c.R, c.G, c.B, c.A};
    ColourClear& clear = Add<ClearColorCommand>().clear;
    clear.kind = ClearKindOf(begin.color.get());
    // The value is kept as float, signed and unsigned at once, and the kind decides which form GL
    // gets: a 3 is stored as 3.0f, 3 and 3.
    for (int k = 0; k < 4; ++k) {
      clear.c[k] = static_cast<float>(v[k]);
      clear.i[k] = base::SaturatingCast<gl::GLint>(v[k]);
      clear.u[k] = base::SaturatingCast<gl::GLuint>(v[k]);
    }
  }
  if (const auto& ds = desc->DepthStencilAttachment) {
    // Depth and stencil have separate commands, because one may be loaded while the other is
    // cleared.
    if (ds->DepthLoadOp == proxel::LoadOp::Clear) Add<ClearDepthCommand>().depth = ds->DepthClearValue;
    if (ds->StencilLoadOp == proxel::LoadOp::Clear) {
      Add<ClearStencilCommand>().stencil = static_cast<int32_t>(ds->StencilClearValue);
    }
  }
  return pass;
}

void CommandEncoder::CopyBufferToBuffer(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Buffer>& dst,
                                        std::span<const BufferCopy> regions) {
  auto* s = ExactCast<Buffer>(src.get());
  auto* d = ExactCast<Buffer>(dst.get());
  if (!s || !d) return;
  // A region that does not fit is left out and the loop goes on, but the error makes EndEncoding
  // refuse the recording as a whole.
  for (const BufferCopy& c : regions) {
    // Checked while recording because at replay a copy out of range would be a GL error, which
    // Submit logs and does not return.
    if (!InRange(c.SrcOffset, c.Size, s->Size()) || !InRange(c.DstOffset, c.Size, d->Size())) {
      Fail(base::Errorf("gles: buffer copy of {} bytes from {} to {} exceeds a buffer ({} and {} bytes)", c.Size,
                        c.SrcOffset, c.DstOffset, s->Size(), d->Size()));
      continue;
    }
    auto& cmd = Add<CopyBufferCommand>();
    cmd.src = std::shared_ptr<Buffer>(src, s), cmd.dst = std::shared_ptr<Buffer>(dst, d), cmd.region = c;
  }
}

// The byte span a copy of `size` texels touches in a buffer laid out as `layout`, or
// nothing when the layout is short of a row or the numbers overflow.
std::optional<uint64_t> CopySpan(const ImageDataLayout& layout, const Extent3D& size, uint32_t texel,
                                 uint64_t* pitch, uint64_t* rows) {
  // Widened before the multiplication, since width times texel size may not fit in 32 bits.
  const uint64_t rowBytes = uint64_t{size.Width} * texel;
  *pitch = layout.BytesPerRow != 0 ? layout.BytesPerRow : rowBytes;
  *rows = layout.RowsPerImage != 0 ? layout.RowsPerImage : size.Height;
  // Zeros in the layout have been replaced by the tight values above, so this rejects only
  // explicit values that are too small.
  if (*pitch < rowBytes || *rows < size.Height) return std::nullopt;
  // Keeps the subtractions of 1 below from wrapping at a zero extent. The offset is still
  // returned, so callers refuse an empty copy that starts beyond the end of the data.
  if (size.Width == 0 || size.Height == 0 || size.DepthOrArrayLayers == 0) return layout.Offset;
  // The last row counts with its texels and not its full pitch. Take 10x5 texels of 4 bytes in 2
  // layers, 256 bytes per row, 8 rows per image and offset 16: the last row is number 1 * 8 + 4 =
  // 12, and the span ends at 12 * 256 + 40 + 16 = 3128.
  uint64_t lastRow = 0, bytes = 0, end = 0;
  if (__builtin_mul_overflow(uint64_t{size.DepthOrArrayLayers - 1}, *rows, &lastRow) ||
      __builtin_add_overflow(lastRow, uint64_t{size.Height - 1}, &lastRow) ||
      __builtin_mul_overflow(lastRow, *pitch, &bytes) || __builtin_add_overflow(bytes, rowBytes, &bytes) ||
      __builtin_add_overflow(bytes, layout.Offset, &end)) {
    return std::nullopt;
  }
  return end;
}

// Whether the region lies within the texture's mip level.
bool RegionFits(const Texture& t, uint32_t level, const Origin3D& o, const Extent3D& s) {
  // A texture that reports 0 levels is taken to have one.
  if (level >= std::max(t.MipLevels(), 1u)) return false;
  // The extent of this level, not of the texture: a region 64 texels wide fits level 0 of a
  // texture of that width, but not level 1, which is 32 wide.
  Extent3D e = t.LevelSize(level);
  return InRange(o.X, s.Width, e.Width) && InRange(o.Y, s.Height, e.Height) && InRange(o.Z, s.DepthOrArrayLayers, e.DepthOrArrayLayers);
}

void CommandEncoder::CopyTextureToBuffer(const std::shared_ptr<hal::Texture>& src, const std::shared_ptr<hal::Buffer>& dst,
                                         std::span<const BufferTextureCopy> regions) {
  auto t = As<Texture>(src);
  auto b = As<Buffer>(dst);
  if (!t || !b) return;
  for (const BufferTextureCopy& c : regions) {
    // The aspect is settled first because the texel size, and with it the span in the buffer,
    // depends on it: stencil takes 1 byte a texel, depth 2 or 4.
    auto f = CopyFormat(t->Format(), c.TextureBase.Aspect);
    if (!f) {
      Fail(f.error());
      continue;
    }
    uint64_t pitch = 0, rows = 0;
    auto end = CopySpan(c.BufferLayout, c.Size, f->texelSize, &pitch, &rows);
    // The order of the tests matters, as *end may be read only once CopySpan is known to have
    // given a value.
    if (!end || *end > b->Size() || !RegionFits(*t, c.TextureBase.MipLevel, c.TextureBase.Origin, c.Size)) {
      Fail(base::Errorf("gles: texture copy of {}x{}x{} at mip {} does not fit the texture or the {}-byte buffer",
                        c.Size.Width, c.Size.Height, c.Size.DepthOrArrayLayers, c.TextureBase.MipLevel, b->Size()));
      continue;
    }
    if (t->SampleCount() > 1) {
      Fail(base::NewError("gles: multisampled textures cannot be copied"));
      continue;
    }
    auto& cmd = Add<CopyTextureToBufferCommand>();
    // The pitch and row count are passed on as CopySpan resolved them, so replay does not meet the
    // zeros that stand for tight packing.
    cmd.src = t, cmd.dst = b, cmd.region = c, cmd.f = *f, cmd.pitch = pitch, cmd.rowsPerImage = rows;
    cmd.unattachable = !TextureFormatToGL(t->Format())->renderable;
  }
}

void RenderPassEncoder::Draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                             uint32_t first_instance) {
  auto& c = encoder_->Add<DrawCommand>();
  c.vertexCount = vertex_count, c.instanceCount = instance_count, c.firstVertex = first_vertex;
  c.firstInstance = first_instance;
}

void RenderPassEncoder::DrawIndexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                                    int32_t base_vertex, uint32_t first_instance) {
  auto& c = encoder_->Add<DrawIndexedCommand>();
  c.indexCount = index_count, c.instanceCount = instance_count, c.firstIndex = first_index;
  c.baseVertex = base_vertex, c.firstInstance = first_instance;
}

void RenderPassEncoder::DrawIndexedIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) {
  encoder_->Fail(base::NewError("gles: indirect draws are not supported"));
}

void RenderPassEncoder::DrawIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) {
  encoder_->Fail(base::NewError("gles: indirect draws are not supported"));
}

void RenderPassEncoder::ExecuteBundle(const std::shared_ptr<hal::RenderBundle>&) {
  encoder_->Fail(base::NewError("gles: render bundles are not supported"));
}

void RenderPassEncoder::End() {
  // The attachments and the discard mask date from BeginRenderPass, while stored_ was gathered by
  // SetBindGroup during the pass. This command has to be the pass's last, since its replay unbinds
  // the framebuffer.
  auto& c = encoder_->Add<EndRenderPassCommand>();
  c.msaa = msaa, c.resolve = resolve, c.toSurface = toSurface, c.discard = discard, c.stored = stored_;
}

void RenderPassEncoder::SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& group,
                                     std::span<const uint32_t> dynamic_offsets) {
  // Noted while recording, so that the end of the pass issues a memory barrier only when its
  // shaders had something to store into.
  if (const auto* g = ExactCast<BindGroup>(group.get()); g != nullptr && g->Stores()) stored_ = true;
  encoder_->AddBindGroup(index, group, dynamic_offsets);
}

void RenderPassEncoder::SetIndexBuffer(const std::shared_ptr<hal::Buffer>& buffer, proxel::IndexFormat format,
                                       uint64_t offset) {
  auto b = As<Buffer>(buffer);
  // Nothing is recorded when the cast fails, so the index buffer set before stays in force.
  if (!b) return;
  auto& c = encoder_->Add<SetIndexBufferCommand>();
  c.buffer = b, c.format = format, c.offset = offset;
}

void RenderPassEncoder::SetPipeline(const std::shared_ptr<hal::RenderPipeline>& pipeline) {
  if (auto p = As<RenderPipeline>(pipeline)) encoder_->Add<SetPipelineCommand>().pipeline = p;
}

void RenderPassEncoder::SetScissorRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  auto& c = encoder_->Add<SetScissorCommand>();
  c.x = x, c.y = y, c.w = width, c.h = height;
}

void RenderPassEncoder::SetStencilReference(uint32_t reference) { encoder_->Add<SetStencilRefCommand>().ref = reference; }

void RenderPassEncoder::SetVertexBuffer(uint32_t slot, const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset) {
  auto b = As<Buffer>(buffer);
  if (!b) return;
  if (slot >= kMaxVertexBuffers) {
    encoder_->Fail(base::Errorf("gles: vertex buffer slot {} is beyond {}", slot, kMaxVertexBuffers));
    return;
  }
  auto& c = encoder_->Add<SetVertexBufferCommand>();
  c.slot = slot, c.buffer = b, c.offset = offset;
}

void RenderPassEncoder::SetViewport(float x, float y, float width, float height, float min_depth, float max_depth) {
  auto& c = encoder_->Add<SetViewportCommand>();
  c.x = x, c.y = y, c.w = width, c.h = height, c.minDepth = min_depth, c.maxDepth = max_depth;
}

void ComputePassEncoder::Dispatch(uint32_t x, uint32_t y, uint32_t z) {
  auto& c = encoder_->Add<DispatchCommand>();
  c.x = x, c.y = y, c.z = z;
}

void ComputePassEncoder::DispatchIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) {
  encoder_->Fail(base::NewError("gles: indirect dispatches are not supported"));
}

void ComputePassEncoder::SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& group,
                                      std::span<const uint32_t> dynamic_offsets) {
  // Storage bindings need no note here, unlike in a render pass, because a barrier follows each
  // dispatch in any case.
  encoder_->AddBindGroup(index, group, dynamic_offsets);
}

void ComputePassEncoder::SetPipeline(const std::shared_ptr<hal::ComputePipeline>& pipeline) {
  if (auto p = As<ComputePipeline>(pipeline)) encoder_->Add<SetComputePipelineCommand>().pipeline = p;
}

}  // namespace

// Both values are handed in because recording makes no GL call that could ask for them; they are
// copied into the commands that need them at replay.
std::shared_ptr<hal::CommandEncoder> NewCommandEncoder(gl::GLuint vao, int32_t maxTextureUnits) {
  return base::MakePooled<CommandEncoder>(vao, maxTextureUnits);
}

// ---------------------------------------------------------------------------------------
// Queue.

base::Status Queue::Submit(std::span<const std::shared_ptr<hal::CommandBuffer>> buffers,
                           const std::shared_ptr<hal::Fence>& fence, uint64_t fence_value) {
  // The caller holds the buffers; a submission of a few lists them without allocating.
  std::array<const CommandBuffer*, 4> few{};
  std::vector<const CommandBuffer*> many;
  if (buffers.size() > few.size()) many.resize(buffers.size());
  const std::span<const CommandBuffer*> lists =
      many.empty() ? std::span(few.data(), buffers.size()) : std::span(many);
  // The types are checked before anything runs, so one wrong buffer leaves the whole submission
  // undone.
  for (size_t i = 0; i < buffers.size(); ++i) {
    lists[i] = ExactCast<const CommandBuffer>(buffers[i].get());
    if (lists[i] == nullptr) return std::unexpected(base::NewError("gles: invalid command buffer type"));
  }
  gles::Fence* const glFence = ExactCast<gles::Fence>(fence.get());  // the caller holds it
  // Nothing to do but copies between mapped buffers, and nothing left to wait for: the
  // caller's thread makes them and reaches the fence, with no hand-off to the context's
  // thread.
  const bool onHost = ctx_->OnHostIfIdle([&] {
    // A fence that has not settled may still be waiting for earlier work, which the new value must
    // not overtake.
    if (glFence != nullptr && !glFence->Settled()) return false;
    // The commands are checked in a loop of their own before the first copy is made. A refusal
    // after some copies would send the submission to the replay below, which would make them a
    // second time.
    for (const CommandBuffer* cb : lists) {
      for (const Command& c : cb->List()) {
        if (!c.HostCopyable()) return false;
      }
    }
    for (const CommandBuffer* cb : lists) {
      for (const Command& c : cb->List()) c.CopyOnHost();
    }
    // The copies are complete at this point and no GPU work stands behind them, so the fence needs
    // no sync object.
    if (glFence) glFence->Reach(fence_value);
    return true;
  });
  if (onHost) return {};
  struct GLError {
    gl::GLenum code;
    size_t index;
    std::string_view command;
  };
  // Filled by the closure below on the context's thread and read here afterwards, which relies on
  // Call returning only once the closure has run.
  std::vector<GLError> errors;
  std::optional<base::Error> failure;
  auto replayed = ctx_->Call([&]() -> base::Status {
    // One Replay serves the command buffers of this submission in turn, so what one of them set is
    // still noted for the next; a later submission starts with a new one.
    Replay r{ctx_->gl};
    for (const CommandBuffer* cb : lists) {
      // Starts again for each command buffer, so the index in the log is a position within its own
      // list.
      size_t i = 0;
      for (const Command& c : cb->List()) {
        c.Execute(r);
        // Asked after each command so that an error can be tied to the one that raised it. An
        // error does not stop the replay.
        gl::GLenum e = r.gl.GetError();
        if (e != gl::NO_ERROR) errors.push_back({e, i, c.Name()});
        ++i;
      }
    }
    // The fence is reached when the GPU has finished the work, not when it is flushed.
    const gl::GLsync sync = glFence ? r.gl.FenceSync(gl::SYNC_GPU_COMMANDS_COMPLETE, 0) : nullptr;
    // Without a flush the commands and the sync object could stay in the driver's queue, and a
    // wait for them might not end.
    r.gl.Flush();
    if (glFence) glFence->Enqueue(fence_value, sync);
    // The Replay ends with the closure, so its error is copied out for the submitting thread.
    failure = r.failure;
    return {};
  });
  // The closure returns no error of its own, so one that arrives here comes from Call.
  if (!replayed) return base::Errorf("gles: submit: {}", replayed.error());
  // Reported here, on the submitting thread.
  bool oom = false;
  for (const GLError& e : errors) {
    // Of GL's errors only running out of memory fails the submission; the others end as warnings
    // in the log.
    oom = oom || e.code == gl::OUT_OF_MEMORY;
    hal::Logger()->Warn("gles: GL error after command",
                        {{"error", fmt::format("0x{:x}", e.code)}, {"index", e.index}, {"command", e.command}});
  }
  // A command that reported its own failure takes precedence over running out of memory.
  if (failure) return base::Errorf("gles: submit: {}", *failure);
  if (oom) return base::Errorf("gles: submit: {}", ErrDeviceOutOfMemory);
  return {};
}

base::Status Queue::ReadBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset, std::span<uint8_t> data) {
  if (data.empty()) return {};
  auto* b = ExactCast<Buffer>(buffer.get());  // the caller holds it
  if (b == nullptr) return std::unexpected(base::NewError("gles: invalid buffer for ReadBuffer"));
  if (!InRange(offset, data.size(), b->Size())) {
    return base::Errorf("gles: ReadBuffer of {} bytes at {} exceeds the buffer size ({})", data.size(), offset, b->Size());
  }
  // Once the GPU is done, a mapped buffer is read here.
  if (ctx_->OnHostIfIdle([&] { return b->ReadMapped(offset, data); })) return {};
  // Reached when the host path above was declined, because GPU work may be pending or the buffer
  // has no mapping to read.
  return ctx_->Call([&]() -> base::Status {
    if (b->ID() == 0) return std::unexpected(base::NewError("gles: invalid buffer for ReadBuffer (no GL ID and no CPU data)"));
    const gl::Context& g = ctx_->gl;
    // A mapped buffer shows the GPU's writes once they are finished.
    g.Finish();
    // Finish has waited for the work issued so far, so it can be marked as completed up to the
    // latest number.
    ctx_->Completed(ctx_->Issued());
    if (ctx_->OnHost([&] { return b->ReadMapped(offset, data); })) return {};
    g.BindBuffer(gl::COPY_READ_BUFFER, b->ID());
    const auto* mapped = static_cast<const uint8_t*>(g.MapBuffer(gl::COPY_READ_BUFFER, gl::READ_ONLY));
    if (mapped == nullptr) {
      g.BindBuffer(gl::COPY_READ_BUFFER, 0);
      return std::unexpected(base::NewError("gles: glMapBuffer returned null (function may not be available)"));
    }
    // The mapping starts at the beginning of the buffer, so the offset is added here; the range
    // check at the top keeps the copy within it.
    std::memcpy(data.data(), mapped + offset, data.size());
    g.UnmapBuffer(gl::COPY_READ_BUFFER);
    g.BindBuffer(gl::COPY_READ_BUFFER, 0);
    return {};
  });
}

// Writes up to this size are queued (see SharedContext::DeferWrite); larger ones are
// made at once, without the copy.
constexpr size_t kMaxDeferredWrite = 256 << 10;

base::Status Queue::WriteBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                                std::span<const uint8_t> data) {
  auto* b = ExactCast<Buffer>(buffer.get());  // the caller holds it
  if (b == nullptr) return std::unexpected(base::NewError("gles: WriteBuffer: invalid buffer type"));
  if (!InRange(offset, data.size(), b->Size())) {
    return base::Errorf("gles: WriteBuffer of {} bytes at {} exceeds the buffer size ({})", data.size(), offset, b->Size());
  }
  // With no GPU work pending, nothing can read the bytes before they are in place.
  if (ctx_->OnHostIfIdle([&] { return b->WriteMapped(offset, data); })) return {};
  // Writes of up to 262144 bytes take this way, that size included.
  if (data.size() <= kMaxDeferredWrite) {
    if (!ctx_->DeferWrite(b->ID(), offset, data)) return std::unexpected(ErrContextDestroyed);
    return {};
  }
  // Uses the caller's bytes where they are, without a copy, which relies on Call returning only
  // after the closure has run.
  return ctx_->Call([&]() -> base::Status {
    const gl::Context& g = ctx_->gl;
    g.BindBuffer(gl::COPY_WRITE_BUFFER, b->ID());
    g.BufferSubData(gl::COPY_WRITE_BUFFER, static_cast<gl::GLintptr>(offset), static_cast<gl::GLsizeiptr>(data.size()),
                    data.data());
    g.BindBuffer(gl::COPY_WRITE_BUFFER, 0);
    return {};
  });
}

base::Status Queue::WriteTexture(const ImageCopyTexture* dst, std::span<const uint8_t> data,
                                 const ImageDataLayout* layout, const Extent3D* size) {
  // Checks the texture, then the layout against the data, then the region against the mip level,
  // and uploads one layer at a time: as one image if GL can express the pitch, else row by row.
  return ctx_->Call([&]() -> base::Status {
    if (dst == nullptr || layout == nullptr || size == nullptr) {
      return std::unexpected(NilDescriptorError("texture write", "GLES", "WriteTexture"));
    }
    auto t = As<Texture>(dst->Texture);
    if (t == nullptr) return std::unexpected(base::NewError("gles: invalid texture type for WriteTexture"));
    // Of the depth and stencil formats, WebGPU writes Depth16Unorm whole, which GL uploads
    // as it does a colour format.
    if (t->SampleCount() > 1 ||
        (proxel::IsDepthStencil(t->Format()) && t->Format() != proxel::TextureFormat::Depth16Unorm)) {
      return std::unexpected(base::NewError(
          "gles: WriteTexture cannot write multisampled textures, or depth or stencil ones but Depth16Unorm"));
    }
    const GLFormat f = *TextureFormatToGL(t->Format());
    uint64_t pitch = 0, rows = 0;
    auto end = CopySpan(*layout, *size, f.texelSize, &pitch, &rows);
    if (!end) return base::Errorf("gles: WriteTexture layout (bytes per row {}, rows per image {}) is short of the {}x{} region", layout->BytesPerRow, layout->RowsPerImage, size->Width, size->Height);
    // What is needed ends with the texels of the last row, so data without that row's padding is
    // accepted.
    if (*end > data.size()) {
      return base::Errorf("gles: WriteTexture needs {} bytes of data, got {}", *end, data.size());
    }
    if (!RegionFits(*t, dst->MipLevel, dst->Origin, *size)) {
      return base::Errorf("gles: WriteTexture region {}x{}x{} at ({}, {}, {}) mip {} exceeds the texture", size->Width,
                          size->Height, size->DepthOrArrayLayers, dst->Origin.X, dst->Origin.Y, dst->Origin.Z, dst->MipLevel);
    }
    // Comes after the checks, so an empty region with a bad layout or origin is still an error.
    if (size->Width == 0 || size->Height == 0 || size->DepthOrArrayLayers == 0) return {};
    const gl::Context& g = ctx_->gl;
    g.BindTexture(t->Target(), t->ID());
    // The rows may have any pitch, and GL's default alignment of 4 would read rows of other
    // lengths from the wrong places.
    g.PixelStorei(gl::UNPACK_ALIGNMENT, 1);
    // Rows that do not start on a texel boundary go one by one.
    const bool whole = pitch % f.texelSize == 0;
    // GL counts the row length in texels. A pitch of 256 with 4-byte texels gives 64 and one
    // upload per layer. A pitch of 258 leaves a remainder of 2, so the rows go singly with a
    // length of 0, which means the width of the upload.
    g.PixelStorei(gl::UNPACK_ROW_LENGTH, whole ? static_cast<gl::GLint>(pitch / f.texelSize) : 0);
    const auto lvl = static_cast<gl::GLint>(dst->MipLevel);
    const auto x = static_cast<gl::GLint>(dst->Origin.X), w = static_cast<gl::GLsizei>(size->Width);
    for (uint32_t z = 0; z < size->DepthOrArrayLayers; ++z) {
      // With 8 rows per image and a pitch of 256, the third image (z = 2) starts 2 * 8 * 256 =
      // 4096 bytes after the layout's offset. The region's height plays no part, as there may be
      // spare rows between images.
      const uint8_t* image = data.data() + layout->Offset + uint64_t{z} * rows * pitch;
      const uint32_t layer = dst->Origin.Z + z;
      // Steps by the full height when a layer goes up whole, which ends the loop after one turn.
      for (uint32_t row = 0; row < size->Height; row += whole ? size->Height : 1) {
        const uint8_t* p = image + uint64_t{row} * pitch;
        const auto y = static_cast<gl::GLint>(dst->Origin.Y + row);
        const auto h = static_cast<gl::GLsizei>(whole ? size->Height : 1);
        switch (t->Target()) {
          case gl::TEXTURE_2D_ARRAY:
          case gl::TEXTURE_3D:
            g.TexSubImage3D(t->Target(), lvl, x, y, static_cast<gl::GLint>(layer), w, h, 1, f.format, f.type, p);
            break;
          case gl::TEXTURE_CUBE_MAP:
            // GL numbers the six faces consecutively from positive x, so the layer is added to the
            // first: layer 3 is the negative y face.
            g.TexSubImage2D(gl::TEXTURE_CUBE_MAP_POSITIVE_X + layer, lvl, x, y, w, h, f.format, f.type, p);
            break;
          // A 1D texture has no rows, so y and h are left out.
          case gl::TEXTURE_1D: g.TexSubImage1D(t->Target(), lvl, x, w, f.format, f.type, p); break;
          default:
            g.TexSubImage2D(t->Target(), lvl, x, y, w, h, f.format, f.type, p);
        }
      }
    }
    // The row length belongs to the context and would skew later uploads if it were left set.
    g.PixelStorei(gl::UNPACK_ROW_LENGTH, 0);
    g.BindTexture(t->Target(), 0);
    return {};
  });
}

base::Status Queue::Present(const std::shared_ptr<hal::Surface>& surface, const std::shared_ptr<hal::SurfaceTexture>&) {
  // Nothing is replayed here, so the work that draws the frame must have been submitted before
  // this call.
  auto s = As<gles::Surface>(surface);
  if (s == nullptr) return std::unexpected(base::NewError("gles: invalid surface type"));
  return s->Present();
}

}  // namespace strova::hal::gles
