// The OpenGL backend: the HAL over one desktop OpenGL (3.3 core or newer) context made
// through EGL, driven through the entry-point table gl::Context.
//
// Each surface makes its own context; its adapter, device, queue and every resource share
// it through a SharedContext, and the last holder destroys it. The context is current on
// a thread of its own, on which every GL call of the backend runs, so that objects may be
// made and work submitted from any thread. Commands are recorded as small records without
// GL calls and replayed by Queue::Submit with a glGetError check after each one. Buffers
// the queue writes or the host reads stay mapped (GL 4.4): while the GPU has no work
// pending, queue writes and reads, empty submissions and copies between such buffers are
// made on the caller's thread, with no hand-off.
//
// Conventions the replay keeps: row 0 of every texture is its top row (uploads, readback
// and rendering agree), texture passes render with an upper-left clip origin and every
// pass with zero-to-one depth (glClipControl); only the window's default framebuffer is
// bottom-up, so surface passes flip viewports and scissors. Array textures have immutable
// storage on OpenGL 4.3, so that a view of part of one, or of another dimension (a cube
// view of six layers), is a GL texture view of it; other views cover their whole texture. instance_index adds a
// uniform set per draw to gl_InstanceID, which leaves out the first instance. The adapter
// reports one colour attachment, what passes and pipelines keep. A resource at bind group g,
// binding b lives at GL binding point g * 16 + b; a sampler is bound on the unit of every
// texture it is sampled with (the shaders use combined samplers).
//
//   auto inst = hal::GetBackend(proxel::Backend::GL)->CreateInstance(&desc);
//   auto surface = (*inst)->CreateSurface(0, 0);  // headless: the context's pbuffer
//   auto adapters = (*inst)->EnumerateAdapters(*surface);
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "strova/hal/gles/egl/egl.h"
#include "strova/hal/gles/gl/gl.h"
#include "strova/hal/hal.h"

namespace strova::hal::gles {

inline const base::Error& ErrNoWindow = base::Sentinel(base::NewError("gles: surface has no window to present to"));

inline const base::Error& ErrContextDestroyed = base::Sentinel(base::NewError("gles: context destroyed"));

// The thread on which one context is current. EGL binds a context to one thread at a
// time, so every GL call of the backend runs there, whichever thread asked for it.
class ContextThread {
 public:
  ContextThread();
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;
  ~ContextThread();

  // Runs fn on the thread and waits for it; at once when called there. False, without
  // running fn, once the thread has stopped.
  bool Run(const std::function<void()>& fn);
  // Runs last as the thread's final task (skipping what is queued after it), then ends
  // the thread. Later calls do nothing.
  void Stop(const std::function<void()>& last);
  bool OnThread() const;
  // How many tasks other threads have handed to this one.
  uint64_t Handed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The context every object of one surface shares. Destroyed with its last holder.
struct SharedContext {
  SharedContext() = default;
  SharedContext(const SharedContext&) = delete;
  SharedContext& operator=(const SharedContext&) = delete;
  ~SharedContext();

  // Runs fn where the context is current (see ContextThread), after the buffer writes
  // still pending; false once it is released. `issues`: fn may issue GPU work (false for
  // tasks that only wait or ask, which leave an idle context idle).
  bool Run(const std::function<void()>& fn, bool issues = true);
  // Queues a buffer write: the queued writes travel together, made ahead of whatever
  // next runs on the context's thread, so that a write costs no hand-off of its own.
  // False once the context is released.
  bool DeferWrite(gl::GLuint buffer, uint64_t offset, std::span<const uint8_t> data);
  // Runs fn, which returns a base::Result or base::Status, where the context is current;
  // ErrContextDestroyed once it is released.
  template <class F>
  auto Call(F&& fn, bool issues = true) -> std::invoke_result_t<F&> {
    std::optional<std::invoke_result_t<F&>> out;
    if (!Run([&] { out.emplace(fn()); }, issues)) return std::unexpected(ErrContextDestroyed);
    return std::move(*out);
  }

  // Runs f, which returns whether it did its work, on the caller's thread when the
  // context is idle, as one step against the work that tasks issue (so that no GPU work
  // starts halfway through it); false, without running it, otherwise.
  template <class F>
  bool OnHostIfIdle(F&& f) {
    std::lock_guard lock(hostMu_);
    return !released_.load(std::memory_order_relaxed) && Idle() && f();
  }
  // Runs f under the same lock, idle or not: for buffers' mappings (see Buffer).
  template <class F>
  auto OnHost(F&& f) {
    std::lock_guard lock(hostMu_);
    return f();
  }
  // No write is queued and the GPU has finished all the work issued so far, so that the
  // caller's thread may answer what would otherwise wait on the context's thread.
  bool Idle() const {
    // A flush counts its task before it empties the queue (see flushWrites).
    if (pendingWrites_.load(std::memory_order_seq_cst) != 0) return false;
    return completed_.load(std::memory_order_seq_cst) == issued_.load(std::memory_order_seq_cst);
  }
  // On the context's thread: the count of tasks that issued work, which a sync made now
  // covers.
  uint64_t Issued() const { return issued_.load(std::memory_order_relaxed); }
  // On the context's thread: the GPU has finished the work counted up to `covered`.
  void Completed(uint64_t covered) {
    if (covered > completed_.load(std::memory_order_relaxed)) completed_.store(covered, std::memory_order_seq_cst);
  }

  // On the context's thread: makes the context current with its draw surface: the window
  // when a surface has one, else the context's pbuffer.
  base::Status MakeCurrent();

  // On the context's thread: takes `made` as this object's context and counts its
  // display as in use.
  void Adopt(std::unique_ptr<egl::Context> made);
  // Destroys the context (and the display with its last context) now and ends its
  // thread; once. Later use fails with ErrContextDestroyed.
  void Release();

  ContextThread thread;
  std::unique_ptr<egl::Context> egl;
  // With an X11 window: a context on a config of the window's visual, sharing objects
  // with `egl`, its own pbuffer and the window surface (none once the surface is
  // released); all GL work of every holder then runs on that context. A Wayland window
  // surface is made on `egl`'s own config and context, and windowContext stays empty.
  egl::EGLContext windowContext = egl::NoContext;
  egl::EGLSurface windowPbuffer = egl::NoSurface;
  egl::EGLSurface window = egl::NoSurface;
  gl::Context gl;
  int version = 0;  // granted GL version as major * 10 + minor
  bool es = false;   // an OpenGL ES context
  // Flat values come from a primitive's first vertex, as WebGPU has them: false on an ES
  // context without GL_EXT_provoking_vertex, which takes the last.
  bool firstVertexFlat = false;
  // GL_EXT_demote_to_helper_invocation is offered: WGSL's discard can demote natively.
  bool demoteToHelper = false;
  int32_t maxTextureSize = 0;

 private:
  void destroy();  // on the context's thread
  // On the context's thread: makes the queued writes; true when there were some.
  bool flushWrites();

  struct PendingWrite {
    gl::GLuint buffer;
    uint64_t offset;
    size_t size;
    size_t at;  // into writeBytes_
  };
  std::mutex writesMu_;
  std::vector<PendingWrite> writes_;
  std::vector<uint8_t> writeBytes_;
  std::atomic<size_t> pendingWrites_{0};  // writes_.size(), read without the lock
  std::mutex hostMu_;  // held by work on the caller's thread, and to count a task's work
  // Tasks run that issued work, and how many of them the GPU is known to have finished.
  std::atomic<uint64_t> issued_{0};
  std::atomic<uint64_t> completed_{0};
  std::atomic<bool> released_{false};
};
using ContextRef = std::shared_ptr<SharedContext>;

// Test hook: wraps the lookup that fills each new surface's GL table (to inject faults).
// Null restores the plain lookup.
void SetProcAddressWrapper(std::function<gl::ProcAddressFunc(gl::ProcAddressFunc)> wrap);

// GL internal format, pixel format, pixel type and bytes per texel of a texture format.
struct GLFormat {
  gl::GLenum internal = gl::RGBA8;
  gl::GLenum format = gl::RGBA;
  gl::GLenum type = gl::UNSIGNED_BYTE;
  uint32_t texelSize = 4;
  bool integer = false;    // read unfiltered, as integers
  bool renderable = true;  // may be attached to a framebuffer (rendered to, read back)
};
// Null for a format this backend does not store (block-compressed ones): textures of it
// are refused at creation and the adapter reports no capability for it.
std::optional<GLFormat> TextureFormatToGL(proxel::TextureFormat format);
gl::GLenum CompareFunctionToGL(proxel::CompareFunction f);

// The object behind a HAL pointer when it is of type T of this backend, else null.
template <class T, class U>
std::shared_ptr<T> As(const std::shared_ptr<U>& p) {
  return std::dynamic_pointer_cast<T>(p);
}

// `p` as the final class T (const when U is), or null when it is another: what a
// dynamic_cast finds, at the cost of one type comparison, for the calls each submission
// and transfer makes.
template <class T, class U>
T* ExactCast(U* p) {
  static_assert(std::is_final_v<std::remove_const_t<T>> && std::is_base_of_v<U, T>);
  return p != nullptr && typeid(*p) == typeid(T) ? static_cast<T*>(p) : nullptr;
}

class Backend final : public hal::Backend {
 public:
  base::Result<std::shared_ptr<hal::Instance>> CreateInstance(const InstanceDescriptor* desc) override;
  proxel::Backend Variant() const override { return proxel::Backend::GL; }
};

class Instance final : public hal::Instance {
 public:
  base::Result<std::shared_ptr<hal::Surface>> CreateSurface(uintptr_t display, uintptr_t window) override;
  void Destroy() override {}
  std::vector<ExposedAdapter> EnumerateAdapters(const std::shared_ptr<hal::Surface>& surface_hint) override;
};

class Surface final : public hal::Surface, public std::enable_shared_from_this<Surface> {
 public:
  Surface(uintptr_t display, uintptr_t window, ContextRef ctx, std::string version, std::string renderer)
      : displayHandle_(display), windowHandle_(window), ctx_(std::move(ctx)), version_(std::move(version)),
        renderer_(std::move(renderer)) {}
  ~Surface() override { Destroy(); }

  ExposedAdapter GetAdapterInfo();
  base::Result<AcquiredSurfaceTexture> AcquireTexture(const std::shared_ptr<hal::Fence>& fence) override;
  base::Status Configure(const std::shared_ptr<hal::Device>& device, const SurfaceConfiguration* config) override;
  // Releases the window surface and this surface's hold on the context.
  void Destroy() override;
  void DiscardTexture(const std::shared_ptr<hal::SurfaceTexture>&) override {}
  void Unconfigure(const std::shared_ptr<hal::Device>& device) override;

  const std::optional<SurfaceConfiguration>& Config() const { return config_; }
  // A Wayland window gets its EGL window surface at the first Configure, at the
  // configured size: made earlier it would commit a buffer of a placeholder size first.
  bool HasWindow() const { return eglSurface_ != egl::NoSurface || waylandWindowPending_; }
  // Swaps the window surface; ErrNoWindow for a headless surface.
  base::Status Present();
  const ContextRef& Context() const { return ctx_; }

 private:
  friend class Instance;
  base::Status attachX11Window();
  base::Status attachWaylandWindow(uint32_t width, uint32_t height);
  // Destroys the window surface and a Wayland window's wl_egl_window (on the context's thread).
  void releaseWaylandWindow();
  // Makes the window's context, pbuffer and EGL window surface on `config`.
  base::Status attachWindow(egl::EGLConfig config, egl::EGLNativeWindowType native);

  uintptr_t displayHandle_;
  uintptr_t windowHandle_;
  ContextRef ctx_;
  egl::EGLDisplay eglDisplay_ = 0;
  egl::EGLSurface eglSurface_ = egl::NoSurface;
  uintptr_t eglWindow_ = 0;  // Wayland: the wl_egl_window around the window's surface
  bool waylandWindowPending_ = false;  // Wayland: made at the first Configure
  std::string version_;
  std::string renderer_;
  std::optional<SurfaceConfiguration> config_;
};

// One frame of the surface's default framebuffer. It is also a Texture, so that the core
// can make views of it.
class SurfaceTexture final : public hal::SurfaceTexture, public hal::Texture {
 public:
  explicit SurfaceTexture(std::shared_ptr<gles::Surface> surface) : surface_(std::move(surface)) {}
  void Destroy() override {}
  uintptr_t NativeHandle() const override { return 0; }
  const std::shared_ptr<gles::Surface>& Surface() const { return surface_; }

 private:
  std::shared_ptr<gles::Surface> surface_;
};

class Adapter final : public hal::Adapter {
 public:
  explicit Adapter(ContextRef ctx) : ctx_(std::move(ctx)) {}
  void Destroy() override {}
  base::Result<OpenDevice> Open(proxel::Features features, const proxel::Limits& limits) override;
  std::optional<hal::SurfaceCapabilities> SurfaceCapabilities(const std::shared_ptr<hal::Surface>&) override {
    return std::nullopt;
  }
  hal::TextureFormatCapabilities TextureFormatCapabilities(proxel::TextureFormat format) override;

 private:
  ContextRef ctx_;
};

class Buffer final : public hal::Buffer {
 public:
  // `mapped`: where the buffer stays mapped (coherently, for good), or null.
  Buffer(ContextRef ctx, gl::GLuint id, gl::GLenum target, uint64_t size, proxel::BufferUsage usage,
         uint8_t* mapped = nullptr)
      : ctx_(std::move(ctx)), id_(id), target_(target), size_(size), usage_(usage), mapped_(mapped) {}
  ~Buffer() override { Destroy(); }
  void Destroy() override;
  uintptr_t NativeHandle() const override { return id_; }
  gl::GLuint ID() const { return id_; }
  gl::GLenum Target() const { return target_; }
  uint64_t Size() const { return size_; }
  // Copy from or into the lasting mapping, on any thread, under the context's host lock
  // (SharedContext::OnHost or OnHostIfIdle); false when the buffer has none (or is
  // destroyed). Only while the GPU has no work pending (SharedContext::Idle) do they agree
  // with the queue's order.
  bool ReadMapped(uint64_t offset, std::span<uint8_t> data);
  bool WriteMapped(uint64_t offset, std::span<const uint8_t> data);
  static bool CopyMapped(Buffer& src, uint64_t src_offset, Buffer& dst, uint64_t dst_offset, uint64_t size);
  // Under the host lock, as above.
  bool Mapped() const { return mapped_ != nullptr; }

 private:
  ContextRef ctx_;
  gl::GLuint id_;
  gl::GLenum target_;
  uint64_t size_;
  proxel::BufferUsage usage_;
  // Read and cleared under the context's host lock, so that Destroy waits for a read of
  // the mapping under way.
  uint8_t* mapped_;
};

class Texture final : public hal::Texture {
 public:
  Texture(ContextRef ctx, gl::GLuint id, gl::GLenum target, const TextureDescriptor& desc, uint32_t samples)
      : ctx_(std::move(ctx)), id_(id), target_(target), format_(desc.Format), dimension_(desc.Dimension),
        size_(desc.Size), mipLevels_(desc.MipLevelCount), sampleCount_(samples) {}
  ~Texture() override { Destroy(); }
  void Destroy() override;
  uintptr_t NativeHandle() const override { return id_; }
  gl::GLuint ID() const { return id_; }
  gl::GLenum Target() const { return target_; }
  proxel::TextureFormat Format() const { return format_; }
  const Extent3D& Size() const { return size_; }
  uint32_t MipLevels() const { return mipLevels_; }
  uint32_t SampleCount() const { return sampleCount_; }
  // The size of a mip level (depth counts layers for arrays and slices for 3D).
  Extent3D LevelSize(uint32_t level) const;
  // The texture's own framebuffer (level 0, layer 0), made on first use; 0 when GL
  // finds it incomplete.
  gl::GLuint EnsureFBO();

  // Made with immutable storage, so GL texture views of another dimension can share it.
  bool immutable = false;

 private:
  ContextRef ctx_;
  gl::GLuint id_;
  gl::GLenum target_;
  proxel::TextureFormat format_;
  proxel::TextureDimension dimension_;
  Extent3D size_;
  uint32_t mipLevels_;
  uint32_t sampleCount_;
  gl::GLuint fbo_ = 0;
};

// Attaches `tex` at the attachment point its format needs on the bound GL_FRAMEBUFFER
// (0 detaches the depth and stencil points when `depth` is set).
void AttachTexture(const gl::Context& gl, const Texture* tex, uint32_t level, uint32_t layer, bool depth);

class TextureView final : public hal::TextureView {
 public:
  TextureView(std::shared_ptr<gles::Texture> texture, std::shared_ptr<gles::SurfaceTexture> surface)
      : texture_(std::move(texture)), surface_(std::move(surface)) {}
  void Destroy() override {}
  uintptr_t NativeHandle() const override { return texture_ ? texture_->ID() : 0; }
  const std::shared_ptr<gles::Texture>& Texture() const { return texture_; }
  const std::shared_ptr<gles::SurfaceTexture>& SurfaceTexture() const { return surface_; }

 private:
  std::shared_ptr<gles::Texture> texture_;
  std::shared_ptr<gles::SurfaceTexture> surface_;
};

class Sampler final : public hal::Sampler {
 public:
  Sampler(ContextRef ctx, gl::GLuint id, gl::GLuint isotropic = 0)
      : ctx_(std::move(ctx)), id_(id), isotropic_(isotropic) {}
  ~Sampler() override { Destroy(); }
  void Destroy() override;
  uintptr_t NativeHandle() const override { return id_; }
  // The same sampler without anisotropy, for 1D textures; 0 when it has none.
  gl::GLuint Isotropic() const { return isotropic_; }

 private:
  ContextRef ctx_;
  gl::GLuint id_;
  gl::GLuint isotropic_;
};

class BindGroupLayout final : public hal::BindGroupLayout {
 public:
  explicit BindGroupLayout(std::vector<proxel::BindGroupLayoutEntry> entries) : entries_(std::move(entries)) {}
  void Destroy() override {}
  const std::vector<proxel::BindGroupLayoutEntry>& Entries() const { return entries_; }

 private:
  std::vector<proxel::BindGroupLayoutEntry> entries_;
};

// One resolved bind-group entry: what SetBindGroup binds at binding point
// group * 16 + binding.
struct Binding {
  enum class Kind { Uniform, Storage, Texture, Sampler, StorageTexture };
  Kind kind = Kind::Uniform;
  uint32_t binding = 0;
  gl::GLuint name = 0;
  gl::GLuint isotropic = 0;  // samplers: the twin for 1D textures (see Sampler::Isotropic)
  gl::GLenum target = 0;  // textures: their own target
  gl::GLenum access = 0;  // storage textures: the image unit's access and format
  gl::GLenum format = 0;
  bool layered = false;
  uint64_t offset = 0;
  uint64_t size = 0;  // bytes bound from offset
  bool dynamic = false;
};

class BindGroup final : public hal::BindGroup {
 public:
  BindGroup(std::vector<Binding> bindings, std::vector<std::shared_ptr<hal::Resource>> keep)
      : bindings_(std::move(bindings)), keep_(std::move(keep)) {
    stores_ = std::any_of(bindings_.begin(), bindings_.end(), [](const Binding& b) {
      return b.kind == Binding::Kind::Storage || b.kind == Binding::Kind::StorageTexture;
    });
  }
  void Destroy() override {}
  const std::vector<Binding>& Bindings() const { return bindings_; }
  // Whether shaders may store through the group (storage buffers and textures).
  bool Stores() const { return stores_; }

 private:
  std::vector<Binding> bindings_;
  bool stores_ = false;
  std::vector<std::shared_ptr<hal::Resource>> keep_;  // the bound objects stay alive
};

class PipelineLayout final : public hal::PipelineLayout {
 public:
  void Destroy() override {}
};

class ShaderModule final : public hal::ShaderModule {
 public:
  explicit ShaderModule(ShaderSource source) : source_(std::move(source)) {}
  void Destroy() override {}
  const ShaderSource& Source() const { return source_; }

 private:
  ShaderSource source_;
};

// A texture and a sampler sampled together, as binding points.
struct SamplerPair {
  uint32_t texture = 0;
  uint32_t sampler = 0;
  bool oneD = false;  // the texture is 1D: the sampler filters it without anisotropy
  friend bool operator==(const SamplerPair&, const SamplerPair&) = default;
};

// GLSL 4.30 for one entry point of a WGSL module, and the texture-sampler pairs its
// combined samplers stand for.
struct StageCode {
  std::string glsl;
  std::vector<SamplerPair> pairs;
  bool flatOutputs = false;  // the entry point hands flat values to the next stage
};
// With demoteToHelper, WGSL's discard is written as GL_EXT_demote_to_helper_invocation's
// `demote`, which the context must offer; otherwise in its portable form.
base::Result<StageCode> CompileWGSLToGLSL(const ShaderSource& source, std::string_view entry_point,
                                          bool demoteToHelper = false);

class RenderPipeline final : public hal::RenderPipeline {
 public:
  RenderPipeline(ContextRef ctx, gl::GLuint program, const RenderPipelineDescriptor& desc,
                 std::vector<SamplerPair> pairs);
  ~RenderPipeline() override { Destroy(); }
  void Destroy() override;

  gl::GLuint program = 0;
  proxel::PrimitiveState primitive;
  std::optional<DepthStencilState> depthStencil;
  proxel::MultisampleState multisample;
  std::optional<proxel::BlendState> blend;
  proxel::ColorWriteMask writeMask = proxel::ColorWriteMask::All;
  std::vector<proxel::VertexBufferLayout> vertexBuffers;
  std::vector<SamplerPair> pairs;
  // The uniform a vertex stage reading instance_index adds to gl_InstanceID (which leaves
  // out the first instance), set per draw; -1 when the stage has none.
  gl::GLint baseInstance = -1;

 private:
  ContextRef ctx_;
};

class ComputePipeline final : public hal::ComputePipeline {
 public:
  ComputePipeline(ContextRef ctx, gl::GLuint program, std::vector<SamplerPair> pairs)
      : program(program), pairs(std::move(pairs)), ctx_(std::move(ctx)) {}
  ~ComputePipeline() override { Destroy(); }
  void Destroy() override;

  gl::GLuint program = 0;
  std::vector<SamplerPair> pairs;

 private:
  ContextRef ctx_;
};

// A submission fence. Each submission that signals it leaves a GL sync object behind its
// work, and its value is reached only once the GPU has finished that work (not when the
// work is flushed). Syncs complete in submission order; they are waited on, and deleted,
// on the context's thread.
class Fence final : public hal::Fence {
 public:
  explicit Fence(ContextRef ctx) : ctx_(std::move(ctx)) {}
  ~Fence() override { Destroy(); }
  // Deletes the syncs still pending; later waits see only the value reached so far.
  void Destroy() override;
  // On the context's thread, after the submission's commands and flush: `v` is reached
  // once the GPU completes what was issued so far. A null sync (none could be made)
  // waits now.
  void Enqueue(uint64_t v, gl::GLsync sync);
  // No submission of this fence is pending.
  bool Settled() const { return pendingCount_.load(std::memory_order_acquire) == 0; }
  // On the caller's thread, for a submission whose work is done (made there, or none)
  // while the fence is settled: `v` is reached at once, with no hand-off.
  void Reach(uint64_t v) { value_.store(v, std::memory_order_release); }
  // The value of the latest completed submission: 0 before any and after Reset.
  base::Result<uint64_t> Poll();
  // Waits up to `timeout` for the value to reach `v`; false on a timeout, or at once when
  // no pending submission could reach it.
  base::Result<bool> Wait(uint64_t v, std::chrono::nanoseconds timeout);
  void Reset() { value_.store(0, std::memory_order_release); }

 private:
  // On the context's thread: retires pending syncs in order until the value reaches
  // `v`, waiting until `deadline` for each; false when it ran out of time.
  base::Result<bool> retire(uint64_t v, std::chrono::steady_clock::time_point deadline);

  ContextRef ctx_;
  std::atomic<uint64_t> value_{0};
  std::atomic<size_t> pendingCount_{0};
  struct Pending {
    uint64_t value;
    gl::GLsync sync;
    uint64_t covered;  // the context's count of issued tasks when the sync was made
  };
  // Submitted values and their syncs, oldest first; touched on the context's thread only.
  std::deque<Pending> pending_;
};

class Device final : public hal::Device {
 public:
  Device(ContextRef ctx, gl::GLuint vao, int32_t maxTextureUnits, bool demoteToHelper = false)
      : ctx_(std::move(ctx)), vao_(vao), maxTextureUnits_(maxTextureUnits), demoteToHelper_(demoteToHelper) {}
  ~Device() override { Destroy(); }

  base::Result<std::shared_ptr<hal::BindGroup>> CreateBindGroup(const BindGroupDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::BindGroupLayout>> CreateBindGroupLayout(
      const BindGroupLayoutDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::Buffer>> CreateBuffer(const BufferDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::CommandEncoder>> CreateCommandEncoder(
      const CommandEncoderDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::ComputePipeline>> CreateComputePipeline(
      const ComputePipelineDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::Fence>> CreateFence() override;
  base::Result<std::shared_ptr<hal::PipelineLayout>> CreatePipelineLayout(
      const PipelineLayoutDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::QuerySet>> CreateQuerySet(const QuerySetDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::RenderBundleEncoder>> CreateRenderBundleEncoder(
      const RenderBundleEncoderDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::RenderPipeline>> CreateRenderPipeline(
      const RenderPipelineDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::Sampler>> CreateSampler(const SamplerDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::ShaderModule>> CreateShaderModule(const ShaderModuleDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::Texture>> CreateTexture(const TextureDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::TextureView>> CreateTextureView(const std::shared_ptr<hal::Texture>& texture,
                                                                    const TextureViewDescriptor* desc) override;

  void Destroy() override;
  void DestroyBindGroup(const std::shared_ptr<hal::BindGroup>&) override {}
  void DestroyBindGroupLayout(const std::shared_ptr<hal::BindGroupLayout>&) override {}
  void DestroyBuffer(const std::shared_ptr<hal::Buffer>& buffer) override;
  void DestroyComputePipeline(const std::shared_ptr<hal::ComputePipeline>& pipeline) override;
  void DestroyFence(const std::shared_ptr<hal::Fence>& fence) override;
  void DestroyPipelineLayout(const std::shared_ptr<hal::PipelineLayout>&) override {}
  void DestroyQuerySet(const std::shared_ptr<hal::QuerySet>&) override {}
  void DestroyRenderBundle(const std::shared_ptr<hal::RenderBundle>&) override {}
  void DestroyRenderPipeline(const std::shared_ptr<hal::RenderPipeline>& pipeline) override;
  void DestroySampler(const std::shared_ptr<hal::Sampler>& sampler) override;
  void DestroyShaderModule(const std::shared_ptr<hal::ShaderModule>&) override {}
  void DestroyTexture(const std::shared_ptr<hal::Texture>& texture) override;
  void DestroyTextureView(const std::shared_ptr<hal::TextureView>&) override {}

  void FreeCommandBuffer(const std::shared_ptr<hal::CommandBuffer>&) override {}
  base::Result<bool> GetFenceStatus(const std::shared_ptr<hal::Fence>& fence) override;
  base::Status ResetFence(const std::shared_ptr<hal::Fence>& fence) override;
  base::Result<bool> Wait(const std::shared_ptr<hal::Fence>& fence, uint64_t value,
                          std::chrono::nanoseconds timeout) override;
  base::Status WaitIdle() override;

  int32_t MaxTextureUnits() const { return maxTextureUnits_; }
  // Whether WGSL's discard is compiled to GL_EXT_demote_to_helper_invocation's demote.
  bool DemoteToHelper() const { return demoteToHelper_; }

 private:
  base::Result<gl::GLuint> linkProgram(std::initializer_list<std::pair<gl::GLenum, const std::string*>> stages,
                                       std::string_view what);

  ContextRef ctx_;
  gl::GLuint vao_;
  int32_t maxTextureUnits_;
  bool demoteToHelper_;
  // The live object of a kind that a GL name stands for, or null.
  template <class T>
  std::shared_ptr<T> live(const std::map<gl::GLuint, std::weak_ptr<T>>& objects, uintptr_t handle);

  // Live objects by GL name, so that bind groups can find what a handle names. Guarded
  // by objectsMu_, so that bind groups are made on the caller's thread.
  std::mutex objectsMu_;
  std::map<gl::GLuint, std::weak_ptr<gles::Texture>> textures_;
  std::map<gl::GLuint, std::weak_ptr<gles::Buffer>> buffers_;
  std::map<gl::GLuint, std::weak_ptr<gles::Sampler>> samplers_;
};

class Queue final : public hal::Queue {
 public:
  explicit Queue(ContextRef ctx) : ctx_(std::move(ctx)) {}
  float GetTimestampPeriod() override { return 1.0f; }
  base::Status Present(const std::shared_ptr<hal::Surface>& surface,
                       const std::shared_ptr<hal::SurfaceTexture>& texture) override;
  base::Status ReadBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                          std::span<uint8_t> data) override;
  base::Status Submit(std::span<const std::shared_ptr<hal::CommandBuffer>> buffers,
                      const std::shared_ptr<hal::Fence>& fence, uint64_t fence_value) override;
  base::Status WriteBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                           std::span<const uint8_t> data) override;
  base::Status WriteTexture(const ImageCopyTexture* dst, std::span<const uint8_t> data, const ImageDataLayout* layout,
                            const Extent3D* size) override;

 private:
  ContextRef ctx_;
};

// A command encoder of the device (recording and replay live in commands.cpp).
std::shared_ptr<hal::CommandEncoder> NewCommandEncoder(gl::GLuint vao, int32_t maxTextureUnits);

// True when [offset, offset + length) lies within size, without overflow.
inline bool InRange(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace strova::hal::gles
