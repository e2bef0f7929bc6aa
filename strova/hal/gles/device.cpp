// Backend registration, instance, surface (which makes the context), adapter, device and
// resources of the OpenGL backend.
#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/dynamic_library.h"
#include "base/init_order.h"
#include "base/numeric.h"
#include "base/text.h"
#include "qelm/compiler.h"
#include "qelm/glsl/glsl.h"
#include "qelm/ir/sampled_pairs.h"
#include "strova/hal/gles/gles.h"

namespace strova::hal::gles {
namespace {

struct Registrar {
  Registrar() { hal::RegisterBackend(std::make_shared<gles::Backend>()); }
};
__attribute__((init_priority(base::init_order::kHalBackendGLES))) Registrar registrar;

std::mutex wrapperMu;
std::function<gl::ProcAddressFunc(gl::ProcAddressFunc)> procWrapper;

gl::ProcAddressFunc Lookup() {
  gl::ProcAddressFunc plain = egl::GetGLProcAddress;
  std::lock_guard lock(wrapperMu);
  return procWrapper ? procWrapper(plain) : plain;
}

// Reads and clears every pending GL error; true when one of them was out-of-memory.
bool DrainErrors(const gl::Context& gl) {
  bool oom = false;
  for (int i = 0; i < 16; ++i) {
    gl::GLenum e = gl.GetError();
    if (e == gl::NO_ERROR) break;
    oom = oom || e == gl::OUT_OF_MEMORY;
  }
  return oom;
}

gl::GLenum Filter(proxel::FilterMode m) { return m == proxel::FilterMode::Linear ? gl::LINEAR : gl::NEAREST; }

gl::GLenum MinFilter(proxel::FilterMode min, proxel::FilterMode mip) {
  using F = proxel::FilterMode;
  bool linearMip = mip == F::Linear;
  if (min == F::Linear) return linearMip ? gl::LINEAR_MIPMAP_LINEAR : gl::LINEAR_MIPMAP_NEAREST;
  if (min == F::Nearest) return linearMip ? gl::NEAREST_MIPMAP_LINEAR : gl::NEAREST_MIPMAP_NEAREST;
  return gl::NEAREST_MIPMAP_NEAREST;
}

gl::GLenum AddressMode(proxel::AddressMode m) {
  switch (m) {
    case proxel::AddressMode::Repeat: return gl::REPEAT;
    case proxel::AddressMode::MirrorRepeat: return gl::MIRRORED_REPEAT;
    default: return gl::CLAMP_TO_EDGE;
  }
}

// The texture-sampler pairs that image samples of `module` use, as binding points.
std::vector<SamplerPair> ScanPairs(const qelm::ir::Module& module) {
  const auto point = [](const qelm::ir::ResourceBinding& b) { return b.Group * qelm::glsl::kMaxBindingsPerGroup + b.Binding; };
  std::vector<SamplerPair> pairs;
  for (const qelm::ir::SampledPair& p : qelm::ir::SampledPairs(module)) {
    pairs.push_back({point(p.Texture), point(p.Sampler), p.Dim == qelm::ir::ImageDimension::Dim1D});
  }
  return pairs;
}

// Xlib, for the one question EGL cannot answer: which visual a window has.
struct XWindowAttributesPrefix {
  int x, y, width, height, borderWidth, depth;
  void* visual;
  unsigned char rest[256];  // the remainder of the record, not read
};

base::Result<egl::EGLInt> WindowVisual(uintptr_t window) {
  static auto lib = base::DynamicLibrary::Open("libX11.so.6");
  if (!lib) return base::Errorf("gles: cannot open libX11: {}", lib.error());
  auto getAttrs = (*lib)->Lookup<int (*)(void*, unsigned long, XWindowAttributesPrefix*)>("XGetWindowAttributes");
  auto visualID = (*lib)->Lookup<unsigned long (*)(void*)>("XVisualIDFromVisual");
  if (getAttrs == nullptr || visualID == nullptr) return std::unexpected(base::NewError("gles: libX11 lacks XGetWindowAttributes"));
  auto owner = egl::OpenX11Display();
  if (owner == nullptr) return std::unexpected(base::NewError("gles: cannot open the X display"));
  XWindowAttributesPrefix attrs{};
  if (getAttrs(reinterpret_cast<void*>(owner->Display()), window, &attrs) == 0 || attrs.visual == nullptr) {
    return base::Errorf("gles: cannot read the attributes of window 0x{:x}", window);
  }
  return static_cast<egl::EGLInt>(visualID(attrs.visual));
}

// libwayland-egl, which wraps a Wayland surface into the window EGL draws into and
// resizes it. Opened once, never closed.
struct WaylandEGL {
  void* (*create)(void* surface, int width, int height) = nullptr;
  void (*destroy)(void* window) = nullptr;
  void (*resize)(void* window, int width, int height, int dx, int dy) = nullptr;
};

base::Result<const WaylandEGL*> LoadWaylandEGL() {
  static const base::Result<WaylandEGL> loaded = []() -> base::Result<WaylandEGL> {
    static std::shared_ptr<base::DynamicLibrary> lib;
    auto l = base::DynamicLibrary::Open("libwayland-egl.so.1");
    if (!l) l = base::DynamicLibrary::Open("libwayland-egl.so");
    if (!l) return base::Errorf("gles: cannot open libwayland-egl: {}", l.error());
    lib = *l;
    WaylandEGL w;
    w.create = lib->Lookup<decltype(w.create)>("wl_egl_window_create");
    w.destroy = lib->Lookup<decltype(w.destroy)>("wl_egl_window_destroy");
    w.resize = lib->Lookup<decltype(w.resize)>("wl_egl_window_resize");
    if (w.create == nullptr || w.destroy == nullptr || w.resize == nullptr) {
      return std::unexpected(base::NewError("gles: libwayland-egl lacks the wl_egl_window functions"));
    }
    return w;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

// The window-capable desktop GL configs of a display, best first.
base::Result<std::vector<egl::EGLConfig>> WindowConfigs(egl::EGLDisplay d) {
  const egl::EGLInt want[] = {egl::SurfaceType, egl::WindowBit | egl::PbufferBit, egl::RenderableType, egl::OpenGLBit,
                              egl::RedSize, 8, egl::GreenSize, 8, egl::BlueSize, 8, egl::None};
  std::vector<egl::EGLConfig> configs(256);
  egl::EGLInt count = 0;
  if (!egl::ChooseConfig(d, want, configs.data(), static_cast<egl::EGLInt>(configs.size()), &count)) {
    return base::Errorf("gles: eglChooseConfig failed: error 0x{:x}", egl::GetError());
  }
  configs.resize(static_cast<size_t>(std::clamp<egl::EGLInt>(count, 0, 256)));
  if (configs.empty()) return std::unexpected(base::NewError("gles: no window-capable EGL config"));
  return configs;
}

// Filtering and level range of a newly made texture (bound to `target`).
void SetSamplingDefaults(const gl::Context& g, gl::GLenum target, const GLFormat& f, uint32_t mips) {
  // Integer textures filtered linearly are incomplete, and read as zero.
  const gl::GLint filter = f.integer ? gl::NEAREST : gl::LINEAR;
  g.TexParameteri(target, gl::TEXTURE_MIN_FILTER, filter);
  g.TexParameteri(target, gl::TEXTURE_MAG_FILTER, filter);
  g.TexParameteri(target, gl::TEXTURE_WRAP_S, gl::CLAMP_TO_EDGE);
  g.TexParameteri(target, gl::TEXTURE_WRAP_T, gl::CLAMP_TO_EDGE);
  // Without this, a mipmap filter leaves a texture with fewer than all levels incomplete.
  g.TexParameteri(target, gl::TEXTURE_MAX_LEVEL, static_cast<gl::GLint>(mips - 1));
}

// State that WebGPU fixes and GL leaves to each context, set once on a context as it is
// made current the first time: flat values from a primitive's first vertex, and cube
// maps filtered across their faces' edges (always so on ES).
void SetFixedState(SharedContext& ctx) {
  const gl::Context& g = ctx.gl;
  if (ctx.es) {
    ctx.firstVertexFlat = g.glProvokingVertexEXT != nullptr && g.HasExtension("GL_EXT_provoking_vertex");
    if (ctx.firstVertexFlat) g.ProvokingVertexEXT(gl::FIRST_VERTEX_CONVENTION);
  } else {
    ctx.firstVertexFlat = g.glProvokingVertex != nullptr;  // core since 3.2
    g.ProvokingVertex(gl::FIRST_VERTEX_CONVENTION);
    g.Enable(gl::TEXTURE_CUBE_MAP_SEAMLESS);
  }
  // The one name serves desktop GL and ES alike.
  ctx.demoteToHelper = g.HasExtension("GL_EXT_demote_to_helper_invocation");
  DrainErrors(g);
}

// Whether the vertex entry point `entry` of `module` hands a flat (integer or
// flat-interpolated) value to the fragment stage.
bool HasFlatOutputs(const qelm::ir::Module& module, std::string_view entry) {
  namespace ir = qelm::ir;
  auto flat = [&](ir::TypeHandle type, const std::optional<ir::Binding>& binding) {
    const auto* location = binding ? std::get_if<ir::LocationBinding>(&*binding) : nullptr;
    if (location == nullptr || type.Index() >= module.Types.size()) return false;
    if (location->Interpolation && location->Interpolation->Kind == ir::InterpolationKind::Flat) return true;
    const auto& inner = module.Types[type.Index()].Inner;
    if (const auto* sc = std::get_if<ir::ScalarType>(&inner)) return sc->Kind != ir::ScalarKind::Float;
    if (const auto* v = std::get_if<ir::VectorType>(&inner)) return v->Scalar.Kind != ir::ScalarKind::Float;
    return false;
  };
  for (const auto& ep : module.EntryPoints) {
    if (ep.Name != entry || ep.Stage != ir::ShaderStage::Vertex || ep.Function.Index() >= module.Functions.size()) continue;
    const auto& result = module.Functions[ep.Function.Index()].Result;
    if (!result || result->Type.Index() >= module.Types.size()) return false;
    if (const auto* st = std::get_if<ir::StructType>(&module.Types[result->Type.Index()].Inner)) {
      return std::any_of(st->Members.begin(), st->Members.end(),
                         [&](const ir::StructMember& m) { return flat(m.Type, m.Binding); });
    }
    return flat(result->Type, result->Binding);
  }
  return false;
}

}  // namespace

void SetProcAddressWrapper(std::function<gl::ProcAddressFunc(gl::ProcAddressFunc)> wrap) {
  std::lock_guard lock(wrapperMu);
  procWrapper = std::move(wrap);
}

// ---------------------------------------------------------------------------------------
// The context's thread.

// A hand-off between two threads costs two wake-ups when both sleep, tens of
// microseconds on a busy machine: so each side first spins this long on the other's
// answer, which is most tasks' whole length. Neither side takes a lock while the other
// spins (a lock the other side holds for a moment sends both into the kernel).
constexpr auto kSpin = std::chrono::microseconds(40);

// Spins until ready() or kSpin has passed; ready()'s last answer.
template <class F>
bool SpinUntil(F&& ready) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (uint32_t i = 1;; ++i) {
    if (ready()) return true;
    __builtin_ia32_pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

struct ContextThread::State {
  struct Task {
    const std::function<void()>* fn;
    bool last = false;  // the thread ends after it
    bool ran = false;
    Task* next = nullptr;  // the task pushed before it
    // Set last by the thread, which does not touch the task afterwards.
    std::atomic<bool> done{false};
  };
  // Tasks handed and not yet taken, newest first; `closed` once the thread has stopped.
  std::atomic<Task*> head{nullptr};
  Task closed{nullptr};
  // The thread sleeps on wakes (bumped by a push that finds it sleeping); waiters for an
  // answer sleep on answers (bumped by an answer that finds one).
  std::atomic<bool> sleeping{false};
  std::atomic<uint32_t> wakes{0};
  std::atomic<uint32_t> waiters{0};
  std::atomic<uint32_t> answers{0};
  std::atomic<uint64_t> handed{0};
  std::atomic<bool> stopped{false};  // no task runs any more; set on the thread
  std::atomic<std::thread::id> id;
  // Joined by the first Stop from another thread. A driver's thread-local state is freed
  // as the thread ends, so no context thread may still be ending once the driver's
  // libraries unload at exit.
  std::mutex joinMu;
  std::thread thread;

  // Runs tasks in the order they were handed until stopped; what is handed after that
  // is answered unrun.
  void Loop() {
    while (true) {
      Task* taken = head.exchange(nullptr, std::memory_order_acquire);
      if (taken == nullptr) {
        Sleep();
        continue;
      }
      Task* fifo = nullptr;
      while (taken != nullptr) {  // oldest first
        Task* next = taken->next;
        taken->next = fifo;
        fifo = taken;
        taken = next;
      }
      while (fifo != nullptr) {
        Task* t = fifo;
        fifo = t->next;
        if (!stopped.load(std::memory_order_relaxed)) {
          (*t->fn)();
          t->ran = true;
          if (t->last) stopped.store(true, std::memory_order_relaxed);
        }
        Answer(t);
      }
      if (stopped.load(std::memory_order_relaxed)) {
        for (Task* t = head.exchange(&closed, std::memory_order_acq_rel); t != nullptr;) {
          Task* next = t->next;
          Answer(t);
          t = next;
        }
        return;
      }
    }
  }

  // Waits for a task: spinning, then asleep.
  void Sleep() {
    if (SpinUntil([&] { return head.load(std::memory_order_acquire) != nullptr; })) return;
    const uint32_t seen = wakes.load(std::memory_order_acquire);
    sleeping.store(true, std::memory_order_seq_cst);
    // A push either sees the flag and bumps wakes, or is seen here.
    if (head.load(std::memory_order_seq_cst) == nullptr) wakes.wait(seen, std::memory_order_acquire);
    sleeping.store(false, std::memory_order_relaxed);
  }

  void Answer(Task* t) {
    t->done.store(true, std::memory_order_seq_cst);
    if (waiters.load(std::memory_order_seq_cst) != 0) {
      answers.fetch_add(1, std::memory_order_release);
      answers.notify_all();
    }
  }

  // Hands the task over; false, without handing it, once the thread has stopped.
  bool Push(Task& task) {
    Task* h = head.load(std::memory_order_relaxed);
    do {
      if (h == &closed) return false;
      task.next = h;
    } while (!head.compare_exchange_weak(h, &task, std::memory_order_seq_cst, std::memory_order_relaxed));
    handed.fetch_add(1, std::memory_order_relaxed);
    if (sleeping.load(std::memory_order_seq_cst)) {
      wakes.fetch_add(1, std::memory_order_release);
      wakes.notify_one();
    }
    return true;
  }

  // Hands the task over and waits until it has been answered; false when already stopped.
  bool Hand(Task& task) {
    if (!Push(task)) return false;
    auto done = [&] { return task.done.load(std::memory_order_acquire); };
    if (SpinUntil(done)) return true;
    while (!done()) {
      const uint32_t seen = answers.load(std::memory_order_acquire);
      waiters.fetch_add(1, std::memory_order_seq_cst);
      // The answer either sees this waiter and bumps answers, or is seen here.
      if (!task.done.load(std::memory_order_seq_cst)) answers.wait(seen, std::memory_order_acquire);
      waiters.fetch_sub(1, std::memory_order_release);
    }
    return true;
  }
};

namespace {

// Threads stopped from one of their own tasks, which cannot join themselves: joined by the
// next Stop from elsewhere and at exit. Never destroyed, so that one stopped after the
// exit handler ran is left running rather than ending the program.
std::mutex stoppedMu;
std::vector<std::thread>& stoppedThreads = *new std::vector<std::thread>;

void JoinStoppedThreads() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(stoppedMu);
    // A thread that stopped itself and goes on in the same task to release another
    // context stays for a later join.
    auto self = std::find_if(stoppedThreads.begin(), stoppedThreads.end(),
                             [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    std::optional<std::thread> kept;
    if (self != stoppedThreads.end()) {
      kept.emplace(std::move(*self));
      stoppedThreads.erase(self);
    }
    done.swap(stoppedThreads);
    if (kept) stoppedThreads.push_back(std::move(*kept));
  }
  for (std::thread& t : done) t.join();
}

}  // namespace

ContextThread::ContextThread() : state_(std::make_shared<State>()) {
  // The thread co-owns the state, so that a task run on it may let this object go.
  std::lock_guard lock(state_->joinMu);
  state_->thread = std::thread([s = state_] { s->Loop(); });
  state_->id.store(state_->thread.get_id(), std::memory_order_release);
}

ContextThread::~ContextThread() { Stop([] {}); }

bool ContextThread::OnThread() const {
  return std::this_thread::get_id() == state_->id.load(std::memory_order_acquire);
}

uint64_t ContextThread::Handed() const { return state_->handed.load(std::memory_order_relaxed); }

bool ContextThread::Run(const std::function<void()>& fn) {
  State& s = *state_;
  if (OnThread()) {
    if (s.stopped.load(std::memory_order_relaxed)) return false;
    fn();
    return true;
  }
  State::Task task{&fn};
  return s.Hand(task) && task.ran;
}

void ContextThread::Stop(const std::function<void()>& last) {
  State& s = *state_;
  if (OnThread()) {
    // From a task: the loop ends once that task returns.
    if (s.stopped.load(std::memory_order_relaxed)) return;
    last();
    s.stopped.store(true, std::memory_order_relaxed);
    std::lock_guard join(s.joinMu);
    if (s.thread.joinable()) {
      std::lock_guard lock(stoppedMu);
      stoppedThreads.push_back(std::move(s.thread));
    }
    return;
  }
  {
    State::Task task{&last, true};
    (void)s.Hand(task);
  }
  {
    std::lock_guard join(s.joinMu);
    if (s.thread.joinable()) s.thread.join();
  }
  JoinStoppedThreads();
}

// ---------------------------------------------------------------------------------------
// The shared context.

// EGL hands out one display per platform and native display, and terminating it ends
// every context on it: a context's display is terminated only with the last context on
// it, and the contexts that went before wait (parked, not terminated) until then.
struct DisplayUse {
  int live = 0;
  std::vector<std::unique_ptr<egl::Context>> parked;
};
std::mutex displaysMu;
std::map<egl::EGLDisplay, DisplayUse> displays;

// Every context not yet released. A program may hold contexts until its globals are
// destroyed, after the driver's exit handlers ran; so the contexts left at exit are
// released by a handler registered once the driver is loaded, which runs before them.
std::set<SharedContext*> liveContexts;  // guarded by displaysMu

void ReleaseContextsAtExit() {
  std::vector<SharedContext*> left;
  {
    std::lock_guard lock(displaysMu);
    left.assign(liveContexts.begin(), liveContexts.end());
  }
  for (SharedContext* c : left) c->Release();
  JoinStoppedThreads();
}

void SharedContext::Adopt(std::unique_ptr<egl::Context> made) {
  egl = std::move(made);
  std::lock_guard lock(displaysMu);
  ++displays[egl->Display()].live;
  static const bool registered = std::atexit(&ReleaseContextsAtExit) == 0;
  (void)registered;
  liveContexts.insert(this);
}

SharedContext::~SharedContext() { Release(); }

void SharedContext::Release() {
  {
    // Work on a caller's thread reads and writes the GL objects' storage: none may be
    // under way as they go.
    std::lock_guard lock(hostMu_);
    released_.store(true, std::memory_order_release);
  }
  thread.Stop([this] { destroy(); });
}

bool SharedContext::Run(const std::function<void()>& fn, bool issues) {
  return thread.Run([&] {
    if (issues) {
      std::lock_guard lock(hostMu_);
      issued_.fetch_add(1, std::memory_order_seq_cst);
    }
    flushWrites();
    fn();
  });
}

// Past this many bytes the queued writes are made at once rather than left to wait.
constexpr size_t kMaxPendingWriteBytes = 4 << 20;

bool SharedContext::DeferWrite(gl::GLuint buffer, uint64_t offset, std::span<const uint8_t> data) {
  if (released_.load(std::memory_order_acquire)) return false;
  if (data.empty()) return true;
  size_t pending = 0;
  {
    std::lock_guard lock(writesMu_);
    writes_.push_back({buffer, offset, data.size(), writeBytes_.size()});
    writeBytes_.insert(writeBytes_.end(), data.begin(), data.end());
    pending = writeBytes_.size();
    pendingWrites_.store(writes_.size(), std::memory_order_seq_cst);
  }
  if (pending > kMaxPendingWriteBytes) return Run([] {});
  return true;
}

bool SharedContext::flushWrites() {
  if (pendingWrites_.load(std::memory_order_acquire) == 0) return false;
  std::vector<PendingWrite> writes;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard lock(writesMu_);
    if (writes_.empty()) return false;
    // Counted before the queue shows empty, so that Idle never sees neither.
    issued_.fetch_add(1, std::memory_order_seq_cst);
    writes.swap(writes_);
    bytes.swap(writeBytes_);
    pendingWrites_.store(0, std::memory_order_seq_cst);
  }
  // The copy target leaves the vertex array's index binding and the uniform bindings alone.
  gl::GLuint bound = 0;
  for (const PendingWrite& w : writes) {
    if (w.buffer == 0) continue;  // destroyed before its write was made
    if (w.buffer != bound) gl.BindBuffer(gl::COPY_WRITE_BUFFER, bound = w.buffer);
    gl.BufferSubData(gl::COPY_WRITE_BUFFER, static_cast<gl::GLintptr>(w.offset), static_cast<gl::GLsizeiptr>(w.size),
                     bytes.data() + w.at);
  }
  gl.BindBuffer(gl::COPY_WRITE_BUFFER, 0);
  // Hands the storage back for the next writes.
  writes.clear();
  bytes.clear();
  std::lock_guard lock(writesMu_);
  if (writes_.empty()) {
    writes_.swap(writes);
    writeBytes_.swap(bytes);
  }
  return true;
}

void SharedContext::destroy() {
  if (egl == nullptr) return;
  {
    std::lock_guard lock(displaysMu);
    liveContexts.erase(this);
  }
  const egl::EGLDisplay d = egl->Display();
  egl::MakeCurrent(d, egl::NoSurface, egl::NoSurface, egl::NoContext);
  if (window != egl::NoSurface) egl::DestroySurface(d, window);
  if (windowPbuffer != egl::NoSurface) egl::DestroySurface(d, windowPbuffer);
  if (windowContext != egl::NoContext) egl::DestroyContext(d, windowContext);
  window = windowPbuffer = egl::NoSurface;
  windowContext = egl::NoContext;
  std::vector<std::unique_ptr<egl::Context>> done;
  {
    std::lock_guard lock(displaysMu);
    DisplayUse& use = displays[d];
    if (--use.live > 0) {
      use.parked.push_back(std::move(egl));
    } else {
      done = std::move(use.parked);
      done.push_back(std::move(egl));
      displays.erase(d);
    }
  }
  for (auto& c : done) c->Destroy();
}

base::Status SharedContext::MakeCurrent() {
  if (egl == nullptr) return std::unexpected(ErrContextDestroyed);
  if (windowContext == egl::NoContext && window != egl::NoSurface) {
    if (!egl::MakeCurrent(egl->Display(), window, window, egl->Handle())) {
      return base::Errorf("eglMakeCurrent failed: error 0x{:x}", egl::GetError());
    }
  } else if (windowContext == egl::NoContext) {
    if (auto st = egl->MakeCurrent(); !st) return st;
  } else {
    egl::EGLSurface draw = window != egl::NoSurface ? window : windowPbuffer;
    if (!egl::MakeCurrent(egl->Display(), draw, draw, windowContext)) {
      return base::Errorf("eglMakeCurrent failed: error 0x{:x}", egl::GetError());
    }
  }
  return {};
}

std::optional<GLFormat> TextureFormatToGL(proxel::TextureFormat format) {
  using F = proxel::TextureFormat;
  using namespace gl;
  // Colour formats with a colour-renderable GL format (table 8.12 of GL 4.5: every one
  // but the snorm formats and RGB9_E5) render and read back through a framebuffer.
  switch (format) {
    case F::R8Unorm: return GLFormat{R8, RED, UNSIGNED_BYTE, 1};
    case F::R8Snorm: return GLFormat{R8_SNORM, RED, BYTE, 1, false, false};
    case F::R8Uint: return GLFormat{R8UI, RED_INTEGER, UNSIGNED_BYTE, 1, true};
    case F::R8Sint: return GLFormat{R8I, RED_INTEGER, BYTE, 1, true};
    case F::R16Unorm: return GLFormat{R16, RED, UNSIGNED_SHORT, 2};
    case F::R16Snorm: return GLFormat{R16_SNORM, RED, SHORT, 2, false, false};
    case F::R16Uint: return GLFormat{R16UI, RED_INTEGER, UNSIGNED_SHORT, 2, true};
    case F::R16Sint: return GLFormat{R16I, RED_INTEGER, SHORT, 2, true};
    case F::R16Float: return GLFormat{R16F, RED, HALF_FLOAT, 2};
    case F::RG8Unorm: return GLFormat{RG8, RG, UNSIGNED_BYTE, 2};
    case F::RG8Snorm: return GLFormat{RG8_SNORM, RG, BYTE, 2, false, false};
    case F::RG8Uint: return GLFormat{RG8UI, RG_INTEGER, UNSIGNED_BYTE, 2, true};
    case F::RG8Sint: return GLFormat{RG8I, RG_INTEGER, BYTE, 2, true};
    case F::R32Float: return GLFormat{R32F, RED, FLOAT, 4};
    case F::R32Uint: return GLFormat{R32UI, RED_INTEGER, UNSIGNED_INT, 4, true};
    case F::R32Sint: return GLFormat{R32I, RED_INTEGER, INT, 4, true};
    case F::RG16Unorm: return GLFormat{RG16, RG, UNSIGNED_SHORT, 4};
    case F::RG16Snorm: return GLFormat{RG16_SNORM, RG, SHORT, 4, false, false};
    case F::RG16Uint: return GLFormat{RG16UI, RG_INTEGER, UNSIGNED_SHORT, 4, true};
    case F::RG16Sint: return GLFormat{RG16I, RG_INTEGER, SHORT, 4, true};
    case F::RG16Float: return GLFormat{RG16F, RG, HALF_FLOAT, 4};
    case F::RGBA8Unorm: return GLFormat{RGBA8, RGBA, UNSIGNED_BYTE, 4};
    case F::RGBA8UnormSrgb: return GLFormat{SRGB8_ALPHA8, RGBA, UNSIGNED_BYTE, 4};
    case F::RGBA8Snorm: return GLFormat{RGBA8_SNORM, RGBA, BYTE, 4, false, false};
    case F::RGBA8Uint: return GLFormat{RGBA8UI, RGBA_INTEGER, UNSIGNED_BYTE, 4, true};
    case F::RGBA8Sint: return GLFormat{RGBA8I, RGBA_INTEGER, BYTE, 4, true};
    case F::BGRA8Unorm: return GLFormat{RGBA8, BGRA, UNSIGNED_BYTE, 4};
    case F::BGRA8UnormSrgb: return GLFormat{SRGB8_ALPHA8, BGRA, UNSIGNED_BYTE, 4};
    case F::RGB10A2Uint: return GLFormat{RGB10_A2UI, RGBA_INTEGER, UNSIGNED_INT_2_10_10_10_REV, 4, true};
    case F::RGB10A2Unorm: return GLFormat{RGB10_A2, RGBA, UNSIGNED_INT_2_10_10_10_REV, 4};
    case F::RG11B10Ufloat: return GLFormat{R11F_G11F_B10F, RGB, UNSIGNED_INT_10F_11F_11F_REV, 4};
    case F::RGB9E5Ufloat: return GLFormat{RGB9_E5, RGB, UNSIGNED_INT_5_9_9_9_REV, 4, false, false};
    case F::RG32Float: return GLFormat{RG32F, RG, FLOAT, 8};
    case F::RG32Uint: return GLFormat{RG32UI, RG_INTEGER, UNSIGNED_INT, 8, true};
    case F::RG32Sint: return GLFormat{RG32I, RG_INTEGER, INT, 8, true};
    case F::RGBA16Unorm: return GLFormat{RGBA16, RGBA, UNSIGNED_SHORT, 8};
    case F::RGBA16Snorm: return GLFormat{RGBA16_SNORM, RGBA, SHORT, 8, false, false};
    case F::RGBA16Uint: return GLFormat{RGBA16UI, RGBA_INTEGER, UNSIGNED_SHORT, 8, true};
    case F::RGBA16Sint: return GLFormat{RGBA16I, RGBA_INTEGER, SHORT, 8, true};
    case F::RGBA16Float: return GLFormat{RGBA16F, RGBA, HALF_FLOAT, 8};
    case F::RGBA32Float: return GLFormat{RGBA32F, RGBA, FLOAT, 16};
    case F::RGBA32Uint: return GLFormat{RGBA32UI, RGBA_INTEGER, UNSIGNED_INT, 16, true};
    case F::RGBA32Sint: return GLFormat{RGBA32I, RGBA_INTEGER, INT, 16, true};
    case F::Depth16Unorm: return GLFormat{DEPTH_COMPONENT16, DEPTH_COMPONENT, UNSIGNED_SHORT, 2};
    case F::Depth24Plus: return GLFormat{DEPTH_COMPONENT24, DEPTH_COMPONENT, UNSIGNED_INT, 4};
    // Stencil8 lives in a packed depth-stencil texture: its stencil aspect is all that
    // passes, rendered, sampled or copied.
    case F::Stencil8:
    case F::Depth24PlusStencil8: return GLFormat{DEPTH24_STENCIL8, DEPTH_STENCIL, UNSIGNED_INT_24_8, 4};
    case F::Depth32Float: return GLFormat{DEPTH_COMPONENT32F, DEPTH_COMPONENT, FLOAT, 4};
    case F::Depth32FloatStencil8:
      return GLFormat{DEPTH32F_STENCIL8, DEPTH_STENCIL, FLOAT_32_UNSIGNED_INT_24_8_REV, 8};
    default: return std::nullopt;  // block-compressed formats
  }
}

gl::GLenum CompareFunctionToGL(proxel::CompareFunction f) {
  using C = proxel::CompareFunction;
  switch (f) {
    case C::Never: return gl::NEVER;
    case C::Less: return gl::LESS;
    case C::Equal: return gl::EQUAL;
    case C::LessEqual: return gl::LEQUAL;
    case C::Greater: return gl::GREATER;
    case C::NotEqual: return gl::NOTEQUAL;
    case C::GreaterEqual: return gl::GEQUAL;
    default: return gl::ALWAYS;
  }
}

// ---------------------------------------------------------------------------------------
// Backend, instance, surface, adapter.

base::Result<std::shared_ptr<hal::Instance>> Backend::CreateInstance(const InstanceDescriptor*) {
  if (auto st = egl::Init(); !st) return base::Errorf("gles: failed to initialize EGL: {}", st.error());
  hal::Logger()->Info("gles: instance created");
  return std::make_shared<gles::Instance>();
}

base::Result<std::shared_ptr<hal::Surface>> Instance::CreateSurface(uintptr_t display, uintptr_t window) {
  // The context is made on its own thread, where it stays current.
  auto ctx = std::make_shared<SharedContext>();
  return ctx->Call([&]() -> base::Result<std::shared_ptr<hal::Surface>> {
    // A Wayland surface can only be presented through the connection that made it, so its
    // context lives on an EGL display of the window's own wl_display.
    const bool waylandWindow =
        window != 0 && display != 0 && egl::DetectWindowKind() == egl::WindowKind::WindowKindWayland;
    auto made = waylandWindow
                    ? egl::NewContextOn(egl::DefaultContextConfig(), egl::WindowKind::WindowKindWayland, display)
                    : egl::NewContext(egl::DefaultContextConfig());
    if (!made) return base::Errorf("gles: failed to create EGL context: {}", made.error());
    ctx->Adopt(std::move(*made));
    if (auto st = ctx->MakeCurrent(); !st) return base::Errorf("gles: failed to make context current: {}", st.error());
    if (auto st = ctx->gl.Load(Lookup()); !st) return base::Errorf("gles: failed to load GL functions: {}", st.error());
    const gl::Context& g = ctx->gl;
    // Without these, rows would come out flipped or draws dropped without a word.
    const std::pair<const void*, std::string_view> required[] = {
        {reinterpret_cast<const void*>(g.glClipControl), "glClipControl"},
        {reinterpret_cast<const void*>(g.glBindBufferRange), "glBindBufferRange"},
        {reinterpret_cast<const void*>(g.glTexImage3D), "glTexImage3D"},
        {reinterpret_cast<const void*>(g.glFramebufferTextureLayer), "glFramebufferTextureLayer"},
        {reinterpret_cast<const void*>(g.glVertexAttribIPointer), "glVertexAttribIPointer"},
        {reinterpret_cast<const void*>(g.glDrawArraysInstancedBaseInstance), "glDrawArraysInstancedBaseInstance"},
        {reinterpret_cast<const void*>(g.glDrawElementsInstancedBaseVertexBaseInstance),
         "glDrawElementsInstancedBaseVertexBaseInstance"},
        {reinterpret_cast<const void*>(g.glMapBuffer), "glMapBuffer"},
        {reinterpret_cast<const void*>(g.glGetError), "glGetError"},
    };
    for (const auto& [fn, name] : required) {
      if (fn == nullptr) return base::Errorf("gles: failed to load GL functions: {} is missing", name);
    }
    gl::GLint major = 0, minor = 0;
    g.GetIntegerv(gl::MAJOR_VERSION, &major);
    g.GetIntegerv(gl::MINOR_VERSION, &minor);
    ctx->version = major * 10 + minor;
    g.GetIntegerv(gl::MAX_TEXTURE_SIZE, &ctx->maxTextureSize);
    std::string version = g.GetString(gl::VERSION), renderer = g.GetString(gl::RENDERER);
    ctx->es = version.starts_with("OpenGL ES");
    // Fractional viewports: core in desktop OpenGL 4.1; OpenGL ES names the entry point
    // differently (and only with an extension), so there viewports stay whole pixels.
    if (ctx->es || ctx->version < 41) ctx->gl.glViewportIndexedf = nullptr;
    SetFixedState(*ctx);
    hal::Logger()->Info("gles: surface created", {{"platform", egl::ToString(ctx->egl->Kind())},
                                                  {"version", version},
                                                  {"renderer", renderer}});
    auto surface = std::make_shared<gles::Surface>(display, window, ctx, version, renderer);
    if (window != 0) {
      base::Status st;
      switch (ctx->egl->Kind()) {
        case egl::WindowKind::WindowKindX11: st = surface->attachX11Window(); break;
        case egl::WindowKind::WindowKindWayland:
          if (auto wl = LoadWaylandEGL(); !wl) return std::unexpected(wl.error());
          surface->waylandWindowPending_ = true;
          break;
        default:
          return base::Errorf("gles: no window surface on the {} platform", egl::ToString(ctx->egl->Kind()));
      }
      if (!st) return std::unexpected(st.error());
    }
    return surface;
  });
}

std::vector<ExposedAdapter> Instance::EnumerateAdapters(const std::shared_ptr<hal::Surface>& surface_hint) {
  if (auto s = As<gles::Surface>(surface_hint); s && s->Context()) return {s->GetAdapterInfo()};
  ExposedAdapter a;
  a.Adapter = std::make_shared<gles::Adapter>(nullptr);
  a.Info = {.Name = "OpenGL Adapter", .Vendor = "Unknown", .DeviceType = proxel::DeviceType::Other,
            .Driver = "OpenGL", .DriverInfo = "OpenGL 3.3+ / ES 3.0+", .Backend = proxel::Backend::GL};
  a.Capabilities.Limits = proxel::DefaultLimits();
  a.Capabilities.AlignmentsMask = {4, 256};
  a.Capabilities.DownlevelCapabilities.ShaderModel = 50;
  return {a};
}

base::Status Surface::attachX11Window() {
  auto visual = WindowVisual(windowHandle_);
  if (!visual) return std::unexpected(visual.error());
  egl::EGLDisplay d = ctx_->egl->Display();
  auto configs = WindowConfigs(d);
  if (!configs) return std::unexpected(configs.error());
  for (egl::EGLConfig c : *configs) {
    egl::EGLInt id = 0;
    if (egl::GetConfigAttrib(d, c, egl::NativeVisualID, &id) && id == *visual) return attachWindow(c, windowHandle_);
  }
  return base::Errorf("gles: no EGL config matches visual 0x{:x} of the window", *visual);
}

base::Status Surface::attachWaylandWindow(uint32_t width, uint32_t height) {
  auto wl = LoadWaylandEGL();
  if (!wl) return std::unexpected(wl.error());
  // At the window's size from the start: the first buffer committed is a whole frame.
  void* w = (*wl)->create(reinterpret_cast<void*>(windowHandle_), base::SaturatingCast<int>(width),
                          base::SaturatingCast<int>(height));
  if (w == nullptr) return std::unexpected(base::NewError("gles: wl_egl_window_create failed"));
  eglWindow_ = reinterpret_cast<uintptr_t>(w);
  // The context was made on a window config of the window's display: the window surface
  // shares it, and nothing else needs a surface.
  egl::EGLDisplay d = ctx_->egl->Display();
  const egl::EGLInt none[] = {egl::None};
  eglDisplay_ = d;
  eglSurface_ = egl::CreateWindowSurface(d, ctx_->egl->Config(), eglWindow_, none);
  ctx_->window = eglSurface_;
  if (eglSurface_ == egl::NoSurface) {
    return base::Errorf("gles: eglCreateWindowSurface failed: error 0x{:x}", egl::GetError());
  }
  if (auto st = ctx_->MakeCurrent(); !st) return base::Errorf("gles: failed to make the window surface current: {}", st.error());
  return {};
}

base::Status Surface::attachWindow(egl::EGLConfig chosen, egl::EGLNativeWindowType native) {
  egl::EGLDisplay d = ctx_->egl->Display();
  // A context is current only with surfaces of its own config, so the window gets a
  // context of its own that shares every object with the first.
  auto attrs = egl::ContextAttributes(egl::DefaultContextConfig());
  ctx_->windowContext = egl::CreateContext(d, chosen, ctx_->egl->Handle(), attrs.data());
  if (ctx_->windowContext == egl::NoContext) {
    return base::Errorf("gles: eglCreateContext for the window failed: error 0x{:x}", egl::GetError());
  }
  const egl::EGLInt pb[] = {egl::Width, 16, egl::Height, 16, egl::None};
  ctx_->windowPbuffer = egl::CreatePbufferSurface(d, chosen, pb);
  const egl::EGLInt none[] = {egl::None};
  egl::EGLSurface s = egl::CreateWindowSurface(d, chosen, native, none);
  // Released by Destroy should what follows fail, before the native window goes.
  ctx_->window = s;
  eglDisplay_ = d;
  eglSurface_ = s;
  if (s == egl::NoSurface || ctx_->windowPbuffer == egl::NoSurface) {
    return base::Errorf("gles: eglCreateWindowSurface failed: error 0x{:x}", egl::GetError());
  }
  if (auto st = ctx_->MakeCurrent(); !st) return base::Errorf("gles: failed to make the window surface current: {}", st.error());
  SetFixedState(*ctx_);  // the window's context has state of its own
  return {};
}

ExposedAdapter Surface::GetAdapterInfo() {
  const gl::Context& g = ctx_->gl;
  std::string vendor;
  gl::GLint maxSize = 0, drawBuffers = 0, units = 0;
  gl::GLint vs = 0, fs = 0, cs = 0;
  gl::GLint uniformAlign = 0, storageAlign = 0;
  ctx_->Run([&] {
    vendor = g.GetString(gl::VENDOR);
    g.GetIntegerv(gl::MAX_TEXTURE_SIZE, &maxSize);
    g.GetIntegerv(gl::MAX_DRAW_BUFFERS, &drawBuffers);
    g.GetIntegerv(gl::MAX_TEXTURE_IMAGE_UNITS, &units);
    g.GetIntegerv(gl::MAX_VERTEX_SHADER_STORAGE_BLOCKS, &vs);
    g.GetIntegerv(gl::MAX_FRAGMENT_SHADER_STORAGE_BLOCKS, &fs);
    g.GetIntegerv(gl::MAX_COMPUTE_SHADER_STORAGE_BLOCKS, &cs);
    g.GetIntegerv(gl::UNIFORM_BUFFER_OFFSET_ALIGNMENT, &uniformAlign);
    g.GetIntegerv(gl::SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, &storageAlign);
    (void)g.GetError();  // pre-4.3 contexts refuse the storage block names
  });
  proxel::Limits limits = proxel::DefaultLimits();
  limits.MaxTextureDimension1D = static_cast<uint32_t>(std::max(maxSize, 0));
  limits.MaxTextureDimension2D = static_cast<uint32_t>(std::max(maxSize, 0));
  // Passes and pipelines keep one colour attachment, whatever the draw buffers allow.
  limits.MaxColorAttachments = static_cast<uint32_t>(std::clamp(drawBuffers, 0, 1));
  if (units > 0) limits.MaxSampledTexturesPerShaderStage = static_cast<uint32_t>(units);
  // Storage buffers per stage: what every stage that binds them allows (GL 4.3 reports
  // them; older contexts keep the default, and bind none anyway).
  if (const gl::GLint blocks = std::min({vs, fs, cs}); blocks > 0) {
    limits.MaxStorageBuffersPerShaderStage = static_cast<uint32_t>(blocks);
  }
  // Binding offsets are the driver's: glBindBufferRange drops a range at any other. A
  // value that is not a power of two up to the default (or none) keeps the default.
  const auto alignment = [](gl::GLint reported, uint32_t fallback) {
    const auto v = static_cast<uint32_t>(std::max(reported, 0));
    return std::has_single_bit(v) && v <= fallback ? std::max(v, 4u) : fallback;
  };
  limits.MinUniformBufferOffsetAlignment = alignment(uniformAlign, limits.MinUniformBufferOffsetAlignment);
  limits.MinStorageBufferOffsetAlignment = alignment(storageAlign, limits.MinStorageBufferOffsetAlignment);
  ExposedAdapter a;
  a.Adapter = std::make_shared<gles::Adapter>(ctx_);
  // DiscreteGPU even on a software rasterizer: the renderer prefers non-CPU adapters.
  a.Info = {.Name = renderer_, .Vendor = vendor, .DeviceType = proxel::DeviceType::DiscreteGPU, .Driver = version_,
            .DriverInfo = "OpenGL 3.3+", .Backend = proxel::Backend::GL};
  a.Capabilities.Limits = limits;
  a.Capabilities.AlignmentsMask = {4, 256};
  a.Capabilities.DownlevelCapabilities.ShaderModel = 50;
  // DEPTH32F_STENCIL8 is core in OpenGL 3.0 and OpenGL ES 3.0. No compressed format is
  // offered: textures of them are not stored (TextureFormatToGL), and their blocks could
  // not be copied back out on OpenGL ES.
  a.Features.Insert(proxel::Feature::Depth32FloatStencil8);
  return a;
}

base::Result<AcquiredSurfaceTexture> Surface::AcquireTexture(const std::shared_ptr<hal::Fence>&) {
  return AcquiredSurfaceTexture{std::make_shared<gles::SurfaceTexture>(shared_from_this()), false};
}

base::Status Surface::Configure(const std::shared_ptr<hal::Device>&, const SurfaceConfiguration* config) {
  return ctx_->Call([&]() -> base::Status {
    if (config == nullptr) return std::unexpected(NilDescriptorError("surface configuration", "GLES", "Configure"));
    if (config->Width == 0 || config->Height == 0) return std::unexpected(ErrZeroArea);
    if (waylandWindowPending_) {
      // Once only: after a failure the surface stays without a window (Present refuses).
      waylandWindowPending_ = false;
      if (auto st = attachWaylandWindow(config->Width, config->Height); !st) return st;
    } else if (eglWindow_ != 0 && (!config_ || config_->Width != config->Width || config_->Height != config->Height)) {
      // A new EGL window at each new size: a window resized with wl_egl_window_resize
      // before its first frame (a fullscreen start) lost the connection to the compositor.
      releaseWaylandWindow();
      if (auto st = attachWaylandWindow(config->Width, config->Height); !st) return st;
    }
    // The window surface is current on this thread; without vertical sync a swap must not
    // wait for the compositor's frame callback.
    if (eglSurface_ != egl::NoSurface) {
      const bool vsync = config->PresentMode == proxel::PresentMode::Fifo || config->PresentMode == proxel::PresentMode::FifoRelaxed;
      egl::SwapInterval(eglDisplay_, vsync ? 1 : 0);
    }
    config_ = *config;
    return {};
  });
}

void Surface::Unconfigure(const std::shared_ptr<hal::Device>&) { config_.reset(); }

void Surface::releaseWaylandWindow() {
  if (eglSurface_ != egl::NoSurface) {
    ctx_->window = egl::NoSurface;
    (void)ctx_->MakeCurrent();  // back to the pbuffer before the window surface goes
    egl::DestroySurface(eglDisplay_, eglSurface_);
    eglSurface_ = egl::NoSurface;
  }
  if (eglWindow_ != 0) {
    if (auto wl = LoadWaylandEGL()) (*wl)->destroy(reinterpret_cast<void*>(eglWindow_));
    eglWindow_ = 0;
  }
}

void Surface::Destroy() {
  if (ctx_ == nullptr) return;
  ctx_->Run([&] { releaseWaylandWindow(); });
  // A released context took the window surface with it.
  eglSurface_ = egl::NoSurface;
  if (eglWindow_ != 0) {
    if (auto wl = LoadWaylandEGL()) (*wl)->destroy(reinterpret_cast<void*>(eglWindow_));
    eglWindow_ = 0;
  }
  ctx_.reset();
}

base::Status Surface::Present() {
  return ctx_->Call([&]() -> base::Status {
    if (eglSurface_ == egl::NoSurface) return std::unexpected(ErrNoWindow);
    // A swap over a failed X connection spins in the driver's image upload for a long time.
    if (ctx_->egl->ConnectionBroken()) {
      return base::Errorf("gles: the window's X connection is broken: {}", ErrSurfaceLost);
    }
    if (!egl::SwapBuffers(eglDisplay_, eglSurface_)) {
      return base::Errorf("gles: eglSwapBuffers failed: error 0x{:x}", egl::GetError());
    }
    return {};
  });
}

base::Result<OpenDevice> Adapter::Open(proxel::Features, const proxel::Limits&) {
  if (ctx_ == nullptr) return std::unexpected(base::NewError("gles: adapter has no OpenGL context"));
  return ctx_->Call([&]() -> base::Result<OpenDevice> {
    const gl::Context& g = ctx_->gl;
    gl::GLuint vao = g.GenVertexArrays(1);
    g.BindVertexArray(vao);
    gl::GLint units = 0;
    g.GetIntegerv(gl::MAX_TEXTURE_IMAGE_UNITS, &units);
    if (units < 1) units = 8;
    return OpenDevice{std::make_shared<gles::Device>(ctx_, vao, units, ctx_->demoteToHelper && hal::NativeDemoteAllowed()),
                      std::make_shared<gles::Queue>(ctx_)};
  });
}

hal::TextureFormatCapabilities Adapter::TextureFormatCapabilities(proxel::TextureFormat format) {
  using C = hal::TextureFormatCapabilityFlags;
  const std::optional<GLFormat> f = TextureFormatToGL(format);
  if (!f) return {};
  C flags = C::Sampled;
  if (f->renderable) flags = flags | C::RenderAttachment | C::Multisample | C::MultisampleResolve;
  if (f->renderable && !f->integer && !proxel::IsDepthStencil(format)) flags = flags | C::Blendable;
  return {flags};
}

// ---------------------------------------------------------------------------------------
// Resources.

void Buffer::Destroy() {
  // Deleting the buffer unmaps it: no read of the mapping may be under way.
  if (ctx_) {
    ctx_->OnHost([&] { mapped_ = nullptr; });
  } else {
    mapped_ = nullptr;
  }
  if (ctx_ && id_ != 0) ctx_->Run([&] { ctx_->gl.DeleteBuffers({id_}); });
  id_ = 0;
  ctx_.reset();
}

bool Buffer::ReadMapped(uint64_t offset, std::span<uint8_t> data) {
  if (mapped_ == nullptr || !InRange(offset, data.size(), size_)) return false;
  if (!data.empty()) std::memcpy(data.data(), mapped_ + offset, data.size());
  return true;
}

bool Buffer::CopyMapped(Buffer& src, uint64_t src_offset, Buffer& dst, uint64_t dst_offset, uint64_t size) {
  if (src.mapped_ == nullptr || dst.mapped_ == nullptr || !InRange(src_offset, size, src.size_) ||
      !InRange(dst_offset, size, dst.size_)) {
    return false;
  }
  std::memmove(dst.mapped_ + dst_offset, src.mapped_ + src_offset, size);
  return true;
}

bool Buffer::WriteMapped(uint64_t offset, std::span<const uint8_t> data) {
  if (mapped_ == nullptr || !InRange(offset, data.size(), size_)) return false;
  if (!data.empty()) std::memcpy(mapped_ + offset, data.data(), data.size());
  return true;
}

Extent3D Texture::LevelSize(uint32_t level) const {
  auto shift = [&](uint32_t v) { return level >= 32 ? 1u : std::max(1u, v >> level); };
  Extent3D e{shift(size_.Width), shift(size_.Height), size_.DepthOrArrayLayers};
  if (target_ == gl::TEXTURE_3D) e.DepthOrArrayLayers = shift(size_.DepthOrArrayLayers);
  return e;
}

void AttachTexture(const gl::Context& g, const Texture* tex, uint32_t level, uint32_t layer, bool depth) {
  if (tex == nullptr) {
    if (depth) g.FramebufferTexture2D(gl::FRAMEBUFFER, gl::DEPTH_STENCIL_ATTACHMENT, gl::TEXTURE_2D, 0, 0);
    return;
  }
  gl::GLenum point = gl::COLOR_ATTACHMENT0;
  if (proxel::IsDepthStencil(tex->Format())) {
    point = proxel::HasStencil(tex->Format()) ? gl::DEPTH_STENCIL_ATTACHMENT : gl::DEPTH_ATTACHMENT;
    // A depth-only texture must not leave an earlier stencil attachment behind.
    if (point == gl::DEPTH_ATTACHMENT) g.FramebufferTexture2D(gl::FRAMEBUFFER, gl::STENCIL_ATTACHMENT, gl::TEXTURE_2D, 0, 0);
  }
  gl::GLenum t = tex->Target();
  if (t == gl::TEXTURE_1D) {
    g.FramebufferTexture1D(gl::FRAMEBUFFER, point, t, tex->ID(), static_cast<gl::GLint>(level));
  } else if (t == gl::TEXTURE_2D_ARRAY || t == gl::TEXTURE_3D) {
    g.FramebufferTextureLayer(gl::FRAMEBUFFER, point, tex->ID(), static_cast<gl::GLint>(level), static_cast<gl::GLint>(layer));
  } else if (t == gl::TEXTURE_CUBE_MAP) {
    g.FramebufferTexture2D(gl::FRAMEBUFFER, point, gl::TEXTURE_CUBE_MAP_POSITIVE_X + layer, tex->ID(),
                           static_cast<gl::GLint>(level));
  } else {
    g.FramebufferTexture2D(gl::FRAMEBUFFER, point, t, tex->ID(), static_cast<gl::GLint>(level));
  }
}

gl::GLuint Texture::EnsureFBO() {
  if (fbo_ != 0 || ctx_ == nullptr) return fbo_;
  const gl::Context& g = ctx_->gl;
  gl::GLuint fbo = g.GenFramebuffers(1);
  g.BindFramebuffer(gl::FRAMEBUFFER, fbo);
  AttachTexture(g, this, 0, 0, false);
  if (g.CheckFramebufferStatus(gl::FRAMEBUFFER) != gl::FRAMEBUFFER_COMPLETE) {
    g.BindFramebuffer(gl::FRAMEBUFFER, 0);
    g.DeleteFramebuffers({fbo});
    return 0;
  }
  fbo_ = fbo;
  return fbo_;
}

void Texture::Destroy() {
  if (ctx_ && (fbo_ != 0 || id_ != 0)) {
    ctx_->Run([&] {
      if (fbo_ != 0) ctx_->gl.DeleteFramebuffers({fbo_});
      if (id_ != 0) ctx_->gl.DeleteTextures({id_});
    });
  }
  fbo_ = 0;
  id_ = 0;
  ctx_.reset();
}

void Sampler::Destroy() {
  if (ctx_ && id_ != 0) {
    ctx_->Run([&] {
      ctx_->gl.DeleteSamplers({id_});
      if (isotropic_ != 0) ctx_->gl.DeleteSamplers({isotropic_});
    });
  }
  id_ = 0;
  isotropic_ = 0;
  ctx_.reset();
}

RenderPipeline::RenderPipeline(ContextRef ctx, gl::GLuint program, const RenderPipelineDescriptor& desc,
                               std::vector<SamplerPair> pairs)
    : program(program), primitive(desc.Primitive), depthStencil(desc.DepthStencil), multisample(desc.Multisample),
      vertexBuffers(desc.Vertex.Buffers), pairs(std::move(pairs)), ctx_(std::move(ctx)) {
  if (desc.Fragment && !desc.Fragment->Targets.empty()) {
    blend = desc.Fragment->Targets[0].Blend;
    writeMask = desc.Fragment->Targets[0].WriteMask;
  }
}

void RenderPipeline::Destroy() {
  if (ctx_ && program != 0) ctx_->Run([&] { ctx_->gl.DeleteProgram(program); });
  program = 0;
  ctx_.reset();
}

void ComputePipeline::Destroy() {
  if (ctx_ && program != 0) ctx_->Run([&] { ctx_->gl.DeleteProgram(program); });
  program = 0;
  ctx_.reset();
}

// ---------------------------------------------------------------------------------------
// Fences.

void Fence::Enqueue(uint64_t v, gl::GLsync sync) {
  if (sync == nullptr) {
    // Without a sync the work is waited for now; everything pending completes with it.
    ctx_->gl.Finish();
    ctx_->Completed(ctx_->Issued());
    for (const Pending& p : pending_) ctx_->gl.DeleteSync(p.sync);
    pending_.clear();
    pendingCount_.store(0, std::memory_order_release);
    value_.store(v, std::memory_order_release);
    return;
  }
  pending_.push_back({v, sync, ctx_->Issued()});
  pendingCount_.fetch_add(1, std::memory_order_acq_rel);
  // Work the driver did at once (none, or copies) is done already, or nearly: a wait for
  // it then needs no hand-off to this thread.
  (void)retire(UINT64_MAX, std::chrono::steady_clock::now() + kSpin);
}

base::Result<bool> Fence::retire(uint64_t v, std::chrono::steady_clock::time_point deadline) {
  const gl::Context& g = ctx_->gl;
  while (value_.load(std::memory_order_acquire) < v && !pending_.empty()) {
    const Pending p = pending_.front();
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const gl::GLenum r = g.ClientWaitSync(p.sync, gl::SYNC_FLUSH_COMMANDS_BIT,
                                          static_cast<gl::GLuint64>(std::chrono::nanoseconds(left).count()));
    if (r == gl::TIMEOUT_EXPIRED) return false;
    if (r == gl::WAIT_FAILED) return base::Errorf("gles: glClientWaitSync failed: error 0x{:x}", g.GetError());
    g.DeleteSync(p.sync);
    pending_.pop_front();
    pendingCount_.fetch_sub(1, std::memory_order_acq_rel);
    ctx_->Completed(p.covered);
    value_.store(p.value, std::memory_order_release);
  }
  return value_.load(std::memory_order_acquire) >= v;
}

base::Result<uint64_t> Fence::Poll() {
  if (ctx_ != nullptr && pendingCount_.load(std::memory_order_acquire) != 0) {
    auto polled = ctx_->Call([&] { return retire(UINT64_MAX, std::chrono::steady_clock::now()); }, false);
    if (!polled && !base::Is(polled.error(), ErrContextDestroyed)) return std::unexpected(polled.error());
  }
  return value_.load(std::memory_order_acquire);
}

base::Result<bool> Fence::Wait(uint64_t v, std::chrono::nanoseconds timeout) {
  if (value_.load(std::memory_order_acquire) >= v) return true;
  if (ctx_ == nullptr || pendingCount_.load(std::memory_order_acquire) == 0) return false;
  // Past an hour is forever (and keeps the deadline from overflowing).
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeout > std::chrono::hours(1) ? now + std::chrono::hours(24 * 365) : now + timeout;
  auto waited = ctx_->Call([&] { return retire(v, deadline); }, false);
  // A released context took its work and syncs with it.
  if (!waited && base::Is(waited.error(), ErrContextDestroyed)) return value_.load(std::memory_order_acquire) >= v;
  return waited;
}

void Fence::Destroy() {
  if (ctx_ == nullptr) return;
  ctx_->Run([&] {
    for (const Pending& p : pending_) ctx_->gl.DeleteSync(p.sync);
  }, false);
  pending_.clear();
  pendingCount_.store(0, std::memory_order_release);
  ctx_.reset();
}

void Device::DestroyFence(const std::shared_ptr<hal::Fence>& fence) {
  if (auto f = As<gles::Fence>(fence)) f->Destroy();
}

// ---------------------------------------------------------------------------------------
// Shaders.

base::Result<StageCode> CompileWGSLToGLSL(const ShaderSource& source, std::string_view entry_point, bool demoteToHelper) {
  if (source.WGSL.empty()) return std::unexpected(base::NewError("gles: shader source has no WGSL code"));
  auto tree = qelm::Parse(source.WGSL);
  if (!tree) return base::Errorf("gles: WGSL parse error: {}", tree.error());
  auto module = qelm::LowerWithSource(*tree, "");
  if (!module) return base::Errorf("gles: WGSL lower error: {}", module.error());
  // Vertex stages negate clip-space y as they return: with the clip origin each pass takes
  // (lower left for textures, upper left for the window) positions land where they would,
  // and drivers that key their tie rule to the clip origin and the framebuffer's
  // orientation give a pixel centre on a horizontal edge to the triangle below it, as the
  // other backends do.
  qelm::glsl::Options opts{.LangVersion = qelm::glsl::Version430, .EntryPoint = std::string(entry_point),
                           .ForceHighPrecision = true, .DemoteToHelper = demoteToHelper, .NegatePositionY = true};
  auto out = qelm::glsl::Compile(*module, opts);
  if (!out) return base::Errorf("gles: GLSL compile error for entry point {}: {}", base::Quote(entry_point), out.error());
  return StageCode{std::move(out->Text), ScanPairs(*module), HasFlatOutputs(*module, entry_point)};
}

base::Result<gl::GLuint> Device::linkProgram(
    std::initializer_list<std::pair<gl::GLenum, const std::string*>> stages, std::string_view what) {
  const gl::Context& g = ctx_->gl;
  std::vector<gl::GLuint> shaders;
  auto cleanup = [&] {
    for (gl::GLuint s : shaders) g.DeleteShader(s);
  };
  for (const auto& [kind, text] : stages) {
    gl::GLuint s = g.CreateShader(kind);
    shaders.push_back(s);
    g.ShaderSource(s, *text);
    g.CompileShader(s);
    gl::GLint ok = 0;
    g.GetShaderiv(s, gl::COMPILE_STATUS, &ok);
    if (ok == 0) {
      std::string log = g.GetShaderInfoLog(s);
      cleanup();
      std::string_view stage = kind == gl::VERTEX_SHADER ? "vertex" : kind == gl::FRAGMENT_SHADER ? "fragment" : "compute";
      return base::Errorf("gles: {} shader compilation failed: {}", stage, log);
    }
  }
  gl::GLuint program = g.CreateProgram();
  for (gl::GLuint s : shaders) g.AttachShader(program, s);
  g.LinkProgram(program);
  gl::GLint ok = 0;
  g.GetProgramiv(program, gl::LINK_STATUS, &ok);
  cleanup();
  if (ok == 0) {
    std::string log = g.GetProgramInfoLog(program);
    g.DeleteProgram(program);
    return base::Errorf("gles: {} failed: {}", what, log);
  }
  return program;
}

// ---------------------------------------------------------------------------------------
// Device.

base::Result<std::shared_ptr<hal::Buffer>> Device::CreateBuffer(const BufferDescriptor* desc) {
  return ctx_->Call([&]() -> base::Result<std::shared_ptr<hal::Buffer>> {
    if (desc == nullptr) return std::unexpected(NilDescriptorError("buffer descriptor", "GLES", "CreateBuffer"));
    const uint64_t limit = proxel::DefaultLimits().MaxBufferSize;
    if (desc->Size > limit) return base::Errorf("gles: buffer size {} exceeds the limit of {} bytes", desc->Size, limit);
    using U = proxel::BufferUsage;
    auto has = [&](U u) { return (desc->Usage & u) != U::None; };
    gl::GLenum target = has(U::Index)                       ? gl::ELEMENT_ARRAY_BUFFER
                        : has(U::Uniform)                   ? gl::UNIFORM_BUFFER
                        : has(U::CopySrc) || has(U::CopyDst) ? gl::COPY_READ_BUFFER
                                                            : gl::ARRAY_BUFFER;
    // A buffer the queue writes is updated again and again: a static hint would have the
    // driver warn (and format the warning) at every write.
    gl::GLenum hint = has(U::MapWrite)  ? gl::DYNAMIC_DRAW
                      : has(U::MapRead) ? gl::DYNAMIC_READ
                      : has(U::CopyDst) ? gl::DYNAMIC_DRAW
                                        : gl::STATIC_DRAW;
    const gl::Context& g = ctx_->gl;
    DrainErrors(g);
    gl::GLuint id = g.GenBuffers(1);
    g.BindBuffer(target, id);
    // A buffer the queue writes or the host reads stays mapped for good (coherently), so
    // that while the GPU has no work pending, writes, copies and reads are made on the
    // caller's thread with no hand-off. (Draws read such buffers as fast as others on
    // llvmpipe, whose buffers are host memory in any case.)
    uint8_t* mapped = nullptr;
    const bool persistent = (has(U::MapRead) || has(U::CopyDst)) && desc->Size > 0 && ctx_->version >= 44 &&
                            g.glBufferStorage != nullptr && g.glMapBufferRange != nullptr;
    if (persistent) {
      const auto size = static_cast<gl::GLsizeiptr>(desc->Size);
      const gl::GLbitfield map =
          gl::MAP_READ_BIT | gl::MAP_WRITE_BIT | gl::MAP_PERSISTENT_BIT | gl::MAP_COHERENT_BIT;
      g.BufferStorage(target, size, nullptr, map | gl::DYNAMIC_STORAGE_BIT);
      mapped = static_cast<uint8_t*>(g.MapBufferRange(target, 0, size, map));
      // Storage comes undefined; a new buffer reads as zeros.
      if (mapped != nullptr) std::memset(mapped, 0, desc->Size);
    } else {
      g.BufferData(target, static_cast<gl::GLsizeiptr>(desc->Size), nullptr, hint);
    }
    g.BindBuffer(target, 0);
    if (DrainErrors(g) || (persistent && mapped == nullptr)) {
      g.DeleteBuffers({id});
      return base::Errorf("gles: failed to allocate a buffer of {} bytes: {}", desc->Size, ErrDeviceOutOfMemory);
    }
    auto b = std::make_shared<gles::Buffer>(ctx_, id, target, desc->Size, desc->Usage, mapped);
    {
      std::lock_guard lock(objectsMu_);
      buffers_[id] = b;
    }
    return b;
  });
}

base::Result<std::shared_ptr<hal::Texture>> Device::CreateTexture(const TextureDescriptor* desc) {
  return ctx_->Call([&]() -> base::Result<std::shared_ptr<hal::Texture>> {
    if (desc == nullptr) return std::unexpected(NilDescriptorError("texture descriptor", "GLES", "CreateTexture"));
    const Extent3D& sz = desc->Size;
    const uint32_t maxSize = static_cast<uint32_t>(std::max(ctx_->maxTextureSize, 1));
    if (sz.Width == 0 || sz.Height == 0 || sz.DepthOrArrayLayers == 0 || sz.Width > maxSize || sz.Height > maxSize ||
        sz.DepthOrArrayLayers > 2048) {
      return base::Errorf("gles: texture size {}x{}x{} is outside 1..{}", sz.Width, sz.Height, sz.DepthOrArrayLayers,
                          maxSize);
    }
    const uint32_t samples = std::max(desc->SampleCount, 1u);
    const uint32_t mips = std::max(desc->MipLevelCount, 1u);
    // A 3D texture's levels halve its depth too.
    const uint32_t depth = desc->Dimension == proxel::TextureDimension::k3D ? sz.DepthOrArrayLayers : 1u;
    if (mips > 32 - static_cast<uint32_t>(std::countl_zero(std::max({sz.Width, sz.Height, depth, 1u})))) {
      return base::Errorf("gles: {} mip levels for a {}x{}x{} texture", mips, sz.Width, sz.Height, depth);
    }
    const gl::Context& g = ctx_->gl;
    gl::GLenum target = gl::TEXTURE_2D;
    // An array texture with immutable storage can be viewed as a cube (GL 4.3 texture
    // views), so its views' dimensions decide how it is sampled.
    bool viewable = false;
    // A texture of several levels is viewed a range of them at a time through GL texture
    // views, which need immutable storage.
    const bool views = ctx_->version >= 43 && g.glTextureView != nullptr;
    if (desc->Dimension == proxel::TextureDimension::k3D) {
      target = gl::TEXTURE_3D;
      viewable = mips > 1 && views && g.glTexStorage3D != nullptr;
    } else if (desc->Dimension == proxel::TextureDimension::k1D) {
      // Its shaders declare 1D samplers and images, which read a 1D texture only.
      if (ctx_->es || g.glTexImage1D == nullptr) {
        return std::unexpected(base::NewError("gles: 1D textures need desktop OpenGL"));
      }
      target = gl::TEXTURE_1D;
    } else if (samples > 1) {
      target = gl::TEXTURE_2D_MULTISAMPLE;
    } else if (sz.DepthOrArrayLayers > 1) {
      target = gl::TEXTURE_2D_ARRAY;
      viewable = ctx_->version >= 43 && g.glTexStorage3D != nullptr && g.glTextureView != nullptr;
      // Without texture views the texture's own target is what every view samples: a
      // six-layer texture listing its own format among its view formats is a cube map.
      bool cube = std::find(desc->ViewFormats.begin(), desc->ViewFormats.end(), desc->Format) != desc->ViewFormats.end();
      if (!viewable && cube && sz.DepthOrArrayLayers == 6) target = gl::TEXTURE_CUBE_MAP;
    } else {
      // So is a 2D texture that lists another view format (an sRGB view of unorm texels,
      // or the other way about).
      const bool otherFormat = std::any_of(desc->ViewFormats.begin(), desc->ViewFormats.end(),
                                           [&](proxel::TextureFormat v) { return v != desc->Format; });
      viewable = (otherFormat || mips > 1) && views && g.glTexStorage2D != nullptr;
    }
    if (samples > 1 && sz.DepthOrArrayLayers > 1) return std::unexpected(base::NewError("gles: multisampled array textures are not supported"));
    const std::optional<GLFormat> mapped = TextureFormatToGL(desc->Format);
    if (!mapped) return base::Errorf("gles: texture format {} is not supported", desc->Format);
    const GLFormat& f = *mapped;
    using TU = proxel::TextureUsage;
    if (!f.renderable) {
      // GL renders into none of these formats, but reads them back without a framebuffer
      // (glGetTextureSubImage, 4.5), and stores into every one but RGB9E5 (4.2 images).
      const auto has = [&](TU u) { return (desc->Usage & u) != TU::None; };
      if (has(TU::RenderAttachment)) {
        return base::Errorf("gles: {} textures cannot be render attachments: GL cannot render to them", desc->Format);
      }
      if (has(TU::CopySrc) && (ctx_->version < 45 || g.glGetTextureSubImage == nullptr)) {
        return base::Errorf("gles: copying from {} textures needs OpenGL 4.5, the context has {}.{}", desc->Format,
                            ctx_->version / 10, ctx_->version % 10);
      }
      if (has(TU::StorageBinding) && desc->Format == proxel::TextureFormat::RGB9E5Ufloat) {
        return base::Errorf("gles: {} textures cannot be storage bindings: GL has no image format for them",
                            desc->Format);
      }
    }
    DrainErrors(g);
    gl::GLuint id = g.GenTextures(1);
    g.BindTexture(target, id);
    auto tex = std::make_shared<gles::Texture>(ctx_, id, target, *desc, samples);
    auto in = static_cast<gl::GLint>(f.internal);
    if (viewable && target == gl::TEXTURE_2D) {
      g.TexStorage2D(target, static_cast<gl::GLsizei>(mips), f.internal, static_cast<gl::GLsizei>(sz.Width),
                     static_cast<gl::GLsizei>(sz.Height));
      tex->immutable = true;
    } else if (viewable) {
      g.TexStorage3D(target, static_cast<gl::GLsizei>(mips), f.internal, static_cast<gl::GLsizei>(sz.Width),
                     static_cast<gl::GLsizei>(sz.Height), static_cast<gl::GLsizei>(sz.DepthOrArrayLayers));
      tex->immutable = true;
    }
    for (uint32_t level = 0; level < mips && target != gl::TEXTURE_2D_MULTISAMPLE && !viewable; ++level) {
      Extent3D e = tex->LevelSize(level);
      auto w = static_cast<gl::GLsizei>(e.Width), h = static_cast<gl::GLsizei>(e.Height);
      auto l = static_cast<gl::GLint>(level);
      if (target == gl::TEXTURE_2D) {
        g.TexImage2D(target, l, in, w, h, 0, f.format, f.type, nullptr);
      } else if (target == gl::TEXTURE_1D) {
        g.TexImage1D(target, l, in, w, 0, f.format, f.type, nullptr);
      } else if (target == gl::TEXTURE_CUBE_MAP) {
        for (uint32_t face = 0; face < 6; ++face) {
          g.TexImage2D(gl::TEXTURE_CUBE_MAP_POSITIVE_X + face, l, in, w, h, 0, f.format, f.type, nullptr);
        }
      } else {
        g.TexImage3D(target, l, in, w, h, static_cast<gl::GLsizei>(e.DepthOrArrayLayers), 0, f.format, f.type, nullptr);
      }
    }
    if (target == gl::TEXTURE_2D_MULTISAMPLE) {
      g.TexImage2DMultisample(target, static_cast<gl::GLsizei>(samples), f.internal, static_cast<gl::GLsizei>(sz.Width),
                              static_cast<gl::GLsizei>(sz.Height), true);
    } else {
      SetSamplingDefaults(g, target, f, mips);
    }
    g.BindTexture(target, 0);
    if (DrainErrors(g)) {
      return base::Errorf("gles: failed to allocate a {}x{}x{} texture: {}", sz.Width, sz.Height, sz.DepthOrArrayLayers,
                          ErrDeviceOutOfMemory);  // tex deletes its name
    }
    {
      std::lock_guard lock(objectsMu_);
      textures_[id] = tex;
    }
    return tex;
  });
}

base::Result<std::shared_ptr<hal::TextureView>> Device::CreateTextureView(const std::shared_ptr<hal::Texture>& texture,
                                                                          const TextureViewDescriptor* desc) {
  if (auto st = As<gles::SurfaceTexture>(texture)) return std::make_shared<gles::TextureView>(nullptr, st);
  auto t = As<gles::Texture>(texture);
  if (t == nullptr) return std::unexpected(base::NewError("gles: invalid texture type"));
  if (desc == nullptr) return std::make_shared<gles::TextureView>(t, nullptr);
  const uint32_t layers = t->Target() == gl::TEXTURE_3D ? 1 : t->Size().DepthOrArrayLayers;
  const uint32_t mips = std::max(t->MipLevels(), 1u);
  const uint32_t baseMip = desc->BaseMipLevel;
  const uint32_t mipCount = desc->MipLevelCount != 0 ? desc->MipLevelCount : mips - std::min(baseMip, mips);
  const uint32_t baseLayer = desc->BaseArrayLayer;
  const uint32_t layerCount = desc->ArrayLayerCount != 0 ? desc->ArrayLayerCount : layers - std::min(baseLayer, layers);
  if (baseMip + uint64_t{mipCount} > mips || baseLayer + uint64_t{layerCount} > layers || mipCount == 0 || layerCount == 0) {
    return base::Errorf("gles: view of mips {}+{} and layers {}+{} outside a texture of {} mips and {} layers", baseMip,
                        mipCount, baseLayer, layerCount, mips, layers);
  }
  const bool whole = baseMip == 0 && mipCount == mips && baseLayer == 0 && layerCount == layers;
  using VD = proxel::TextureViewDimension;
  gl::GLenum viewTarget = t->Target();
  if (desc->Dimension == VD::Cube) viewTarget = gl::TEXTURE_CUBE_MAP;
  if (desc->Dimension == VD::k2DArray) viewTarget = gl::TEXTURE_2D_ARRAY;
  if (desc->Dimension == VD::k2D && t->Target() == gl::TEXTURE_2D_ARRAY) viewTarget = gl::TEXTURE_2D;
  // Cube arrays exist only as views of an array texture's immutable storage.
  if (desc->Dimension == VD::CubeArray) viewTarget = gl::TEXTURE_CUBE_MAP_ARRAY;
  // A view in another format of the same texels (sRGB or not) reads them through that
  // format's internal format.
  const proxel::TextureFormat viewFormat = desc->Format != proxel::TextureFormat::Undefined ? desc->Format : t->Format();
  const bool sameFormat = viewFormat == t->Format();
  if (whole && viewTarget == t->Target() && sameFormat) return std::make_shared<gles::TextureView>(t, nullptr);
  // A part of the texture, or another dimension than it was made with: a GL texture view
  // over the same storage, which only an immutable array texture has.
  if (!t->immutable) {
    if (!whole) {
      // Views are the whole texture when bound or rendered to; a part would be silently ignored.
      return base::Errorf(
          "gles: texture views of a part of a texture need OpenGL 4.3 texture views over an array texture (mips {}+{}, "
          "layers {}+{})",
          baseMip, mipCount, baseLayer, layerCount);
    }
    if (!sameFormat && viewTarget == t->Target()) {
      return base::Errorf(
          "gles: a {} view of a {} texture needs OpenGL 4.3 texture views over an array texture or one made with "
          "its view formats",
          viewFormat, t->Format());
    }
    return base::Errorf("gles: a {} view of this texture needs OpenGL 4.3 texture views over an array texture",
                        desc->Dimension);
  }
  return ctx_->Call([&]() -> base::Result<std::shared_ptr<hal::TextureView>> {
    const gl::Context& g = ctx_->gl;
    const std::optional<GLFormat> mapped = TextureFormatToGL(viewFormat);
    if (!mapped) return base::Errorf("gles: texture format {} is not supported", viewFormat);
    const GLFormat f = *mapped;
    DrainErrors(g);
    const gl::GLuint id = g.GenTextures(1);
    g.TextureView(id, viewTarget, t->ID(), f.internal, baseMip, mipCount, baseLayer, layerCount);
    const gl::GLenum viewError = g.GetError();
    TextureDescriptor d;
    d.Size = t->Size();
    d.Size.Width = std::max(d.Size.Width >> baseMip, 1u);
    d.Size.Height = std::max(d.Size.Height >> baseMip, 1u);
    d.Size.DepthOrArrayLayers = layerCount;
    d.MipLevelCount = mipCount;
    d.Format = viewFormat;
    auto viewTexture = std::make_shared<gles::Texture>(ctx_, id, viewTarget, d, 1);
    g.BindTexture(viewTarget, id);
    SetSamplingDefaults(g, viewTarget, f, mipCount);
    g.BindTexture(viewTarget, 0);
    DrainErrors(g);
    if (viewError != gl::NO_ERROR) {
      return base::Errorf("gles: glTextureView failed for a {} view: error 0x{:x}", desc->Dimension, viewError);
    }
    {
      std::lock_guard lock(objectsMu_);
      textures_[id] = viewTexture;
    }
    return std::make_shared<gles::TextureView>(viewTexture, nullptr);
  });
}

base::Result<std::shared_ptr<hal::Sampler>> Device::CreateSampler(const SamplerDescriptor* desc) {
  return ctx_->Call([&]() -> base::Result<std::shared_ptr<hal::Sampler>> {
    const gl::Context& g = ctx_->gl;
    if (desc == nullptr || !g.SupportsSamplerObjects()) return std::make_shared<gles::Sampler>(ctx_, 0);
    const auto configure = [&](gl::GLuint id) {
      g.SamplerParameteri(id, gl::TEXTURE_MAG_FILTER, static_cast<gl::GLint>(Filter(desc->MagFilter)));
      g.SamplerParameteri(id, gl::TEXTURE_MIN_FILTER, static_cast<gl::GLint>(MinFilter(desc->MinFilter, desc->MipmapFilter)));
      g.SamplerParameteri(id, gl::TEXTURE_WRAP_S, static_cast<gl::GLint>(AddressMode(desc->AddressModeU)));
      g.SamplerParameteri(id, gl::TEXTURE_WRAP_T, static_cast<gl::GLint>(AddressMode(desc->AddressModeV)));
      g.SamplerParameteri(id, gl::TEXTURE_WRAP_R, static_cast<gl::GLint>(AddressMode(desc->AddressModeW)));
      g.SamplerParameterf(id, gl::TEXTURE_MIN_LOD, desc->LodMinClamp);
      g.SamplerParameterf(id, gl::TEXTURE_MAX_LOD, desc->LodMaxClamp == 0.0f ? 32.0f : desc->LodMaxClamp);
      if (desc->Compare != proxel::CompareFunction::Undefined) {
        g.SamplerParameteri(id, gl::TEXTURE_COMPARE_MODE, gl::COMPARE_REF_TO_TEXTURE);
        g.SamplerParameteri(id, gl::TEXTURE_COMPARE_FUNC, static_cast<gl::GLint>(CompareFunctionToGL(desc->Compare)));
      }
    };
    gl::GLuint id = g.GenSamplers(1);
    if (id == 0) return std::make_shared<gles::Sampler>(ctx_, 0);
    configure(id);
    // The driver's anisotropic filter of a 1D texture crashes it: a sampler with anisotropy
    // keeps a twin without it for the 1D textures it samples, where anisotropy has no second
    // axis to act on anyway.
    gl::GLuint isotropic = 0;
    if (desc->Anisotropy > 1) {
      g.SamplerParameterf(id, gl::TEXTURE_MAX_ANISOTROPY, static_cast<float>(std::min<uint16_t>(desc->Anisotropy, 16)));
      isotropic = g.GenSamplers(1);
      if (isotropic != 0) configure(isotropic);
    }
    auto s = std::make_shared<gles::Sampler>(ctx_, id, isotropic);
    {
      std::lock_guard lock(objectsMu_);
      samplers_[id] = s;
    }
    return s;
  });
}

base::Result<std::shared_ptr<hal::BindGroupLayout>> Device::CreateBindGroupLayout(const BindGroupLayoutDescriptor* desc) {
  if (desc == nullptr) return std::unexpected(NilDescriptorError("bind group layout descriptor", "GLES", "CreateBindGroupLayout"));
  return std::make_shared<gles::BindGroupLayout>(desc->Entries);
}

template <class T>
std::shared_ptr<T> Device::live(const std::map<gl::GLuint, std::weak_ptr<T>>& objects, uintptr_t handle) {
  std::lock_guard lock(objectsMu_);
  auto it = objects.find(static_cast<gl::GLuint>(handle));
  return it == objects.end() ? nullptr : it->second.lock();
}

// Makes no GL call, so it runs on the caller's thread.
base::Result<std::shared_ptr<hal::BindGroup>> Device::CreateBindGroup(const BindGroupDescriptor* desc) {
  if (desc == nullptr) return std::unexpected(NilDescriptorError("bind group descriptor", "GLES", "CreateBindGroup"));
  if (ctx_ == nullptr) return std::unexpected(ErrContextDestroyed);
  auto layout = As<gles::BindGroupLayout>(desc->Layout);
  if (layout == nullptr) return std::unexpected(base::NewError("gles: invalid bind group layout type"));
  std::vector<Binding> out;
  std::vector<std::shared_ptr<hal::Resource>> keep;
  out.reserve(desc->Entries.size());
  keep.reserve(desc->Entries.size());
  for (const auto& entry : desc->Entries) {
    if (entry.Binding >= qelm::glsl::kMaxBindingsPerGroup) {
      return base::Errorf("gles: binding {} is beyond the {} bindings a group has", entry.Binding,
                          qelm::glsl::kMaxBindingsPerGroup);
    }
    const proxel::BindGroupLayoutEntry* le = nullptr;
    for (const auto& l : layout->Entries()) {
      if (l.Binding == entry.Binding) le = &l;
    }
    Binding b;
    b.binding = entry.Binding;
    if (const auto* buf = std::get_if<proxel::BufferBinding>(&entry.Resource)) {
      auto live = this->live(buffers_, buf->Buffer);
      if (live == nullptr) return base::Errorf("gles: bind group entry {} names no live buffer", entry.Binding);
      if (!InRange(buf->Offset, buf->Size, live->Size())) {
        return base::Errorf("gles: bind group entry {} binds {} bytes at {} of a {}-byte buffer", entry.Binding,
                            buf->Size, buf->Offset, live->Size());
      }
      keep.push_back(live);
      b.name = live->ID();
      b.offset = buf->Offset;
      b.size = buf->Size != 0 ? buf->Size : live->Size() - buf->Offset;
      bool storage = le && le->Buffer &&
                     (le->Buffer->Type == proxel::BufferBindingType::Storage ||
                      le->Buffer->Type == proxel::BufferBindingType::ReadOnlyStorage);
      if (storage && ctx_->version < 43) {
        return base::Errorf("gles: storage buffers need OpenGL 4.3, the context has {}.{}", ctx_->version / 10,
                            ctx_->version % 10);
      }
      b.kind = storage ? Binding::Kind::Storage : Binding::Kind::Uniform;
      b.dynamic = le && le->Buffer && le->Buffer->HasDynamicOffset;
    } else if (const auto* tv = std::get_if<proxel::TextureViewBinding>(&entry.Resource)) {
      if (tv->TextureView == 0) continue;  // a surface view: nothing to bind
      auto live = this->live(textures_, tv->TextureView);
      if (live == nullptr) return base::Errorf("gles: bind group entry {} names no live texture", entry.Binding);
      keep.push_back(live);
      b.kind = Binding::Kind::Texture;
      b.name = live->ID();
      b.target = live->Target();
      if (le && le->StorageTexture) {
        // Storage textures are image units, read and written without a sampler.
        if (ctx_->version < 42) {
          return base::Errorf("gles: storage textures need OpenGL 4.2, the context has {}.{}", ctx_->version / 10,
                              ctx_->version % 10);
        }
        b.kind = Binding::Kind::StorageTexture;
        b.format = TextureFormatToGL(live->Format())->internal;
        b.layered = live->Target() != gl::TEXTURE_1D && live->Target() != gl::TEXTURE_2D &&
                    live->Target() != gl::TEXTURE_2D_MULTISAMPLE;
        switch (le->StorageTexture->Access) {
          case proxel::StorageTextureAccess::ReadOnly: b.access = gl::READ_ONLY; break;
          case proxel::StorageTextureAccess::ReadWrite: b.access = gl::READ_WRITE; break;
          default: b.access = gl::WRITE_ONLY; break;
        }
      }
    } else if (const auto* s = std::get_if<proxel::SamplerBinding>(&entry.Resource)) {
      if (s->Sampler == 0) continue;
      auto live = this->live(samplers_, s->Sampler);
      if (live == nullptr) return base::Errorf("gles: bind group entry {} names no live sampler", entry.Binding);
      keep.push_back(live);
      b.kind = Binding::Kind::Sampler;
      b.name = static_cast<gl::GLuint>(live->NativeHandle());
      b.isotropic = live->Isotropic();
    }
    out.push_back(b);
  }
  return std::make_shared<gles::BindGroup>(std::move(out), std::move(keep));
}

base::Result<std::shared_ptr<hal::PipelineLayout>> Device::CreatePipelineLayout(const PipelineLayoutDescriptor* desc) {
  if (desc == nullptr) return std::unexpected(NilDescriptorError("pipeline layout descriptor", "GLES", "CreatePipelineLayout"));
  for (size_t i = 0; i < desc->BindGroupLayouts.size(); ++i) {
    if (As<gles::BindGroupLayout>(desc->BindGroupLayouts[i]) == nullptr) {
      return base::Errorf("gles: invalid bind group layout at index {}", i);
    }
  }
  return std::make_shared<gles::PipelineLayout>();
}

base::Result<std::shared_ptr<hal::ShaderModule>> Device::CreateShaderModule(const ShaderModuleDescriptor* desc) {
  if (desc == nullptr) return std::unexpected(NilDescriptorError("shader module descriptor", "GLES", "CreateShaderModule"));
  return std::make_shared<gles::ShaderModule>(desc->Source);
}

base::Result<std::shared_ptr<hal::RenderPipeline>> Device::CreateRenderPipeline(const RenderPipelineDescriptor* desc) {
  return ctx_->Call([&]() -> base::Result<std::shared_ptr<hal::RenderPipeline>> {
    if (desc == nullptr) return std::unexpected(NilDescriptorError("render pipeline descriptor", "GLES", "CreateRenderPipeline"));
    if (desc->Layout != nullptr && As<gles::PipelineLayout>(desc->Layout) == nullptr) {
      return std::unexpected(base::NewError("gles: invalid pipeline layout type"));
    }
    // Passes here draw into one colour attachment; a second target would have nothing
    // to write to.
    if (desc->Fragment && desc->Fragment->Targets.size() > 1) {
      return base::Errorf("gles: render pipelines support one colour target, got {}", desc->Fragment->Targets.size());
    }
    // A zero stride (one element for every vertex or instance) needs the separate vertex
    // format calls: the pointer calls read 0 as tightly packed.
    const gl::Context& g = ctx_->gl;
    const bool bindingCalls = g.glBindVertexBuffer != nullptr && g.glVertexAttribFormat != nullptr &&
                              g.glVertexAttribIFormat != nullptr && g.glVertexAttribBinding != nullptr &&
                              g.glVertexBindingDivisor != nullptr;
    for (size_t slot = 0; slot < desc->Vertex.Buffers.size() && !bindingCalls; ++slot) {
      const auto& b = desc->Vertex.Buffers[slot];
      if (b.ArrayStride == 0 && !b.Attributes.empty()) {
        return base::Errorf("gles: vertex buffer {} has a stride of 0, which needs glBindVertexBuffer and "
                            "glVertexAttribFormat (OpenGL 4.3 or OpenGL ES 3.1); this context lacks them",
                            slot);
      }
    }
    auto vm = As<gles::ShaderModule>(desc->Vertex.Module);
    if (vm == nullptr) return std::unexpected(base::NewError("gles: invalid vertex shader module type"));
    auto vs = CompileWGSLToGLSL(vm->Source(), desc->Vertex.EntryPoint, demoteToHelper_);
    if (!vs) return base::Errorf("gles: vertex shader: {}", vs.error());
    if (desc->Fragment && vs->flatOutputs && !ctx_->firstVertexFlat) {
      return std::unexpected(base::NewError(
          "gles: flat vertex outputs need GL_EXT_provoking_vertex on OpenGL ES: without it they come from the "
          "last vertex of a primitive rather than the first"));
    }
    std::vector<SamplerPair> pairs = vs->pairs;
    base::Result<gl::GLuint> program = 0u;
    if (desc->Fragment) {
      auto fm = As<gles::ShaderModule>(desc->Fragment->Module);
      if (fm == nullptr) return std::unexpected(base::NewError("gles: invalid fragment shader module type"));
      auto fs = CompileWGSLToGLSL(fm->Source(), desc->Fragment->EntryPoint, demoteToHelper_);
      if (!fs) return base::Errorf("gles: fragment shader: {}", fs.error());
      for (const auto& p : fs->pairs) {
        if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(p);
      }
      program = linkProgram({{gl::VERTEX_SHADER, &vs->glsl}, {gl::FRAGMENT_SHADER, &fs->glsl}}, "program linking");
    } else {
      program = linkProgram({{gl::VERTEX_SHADER, &vs->glsl}}, "program linking");
    }
    if (!program) return std::unexpected(program.error());
    hal::Logger()->Debug("gles: render pipeline created", {{"programID", *program}, {"vertexEntry", desc->Vertex.EntryPoint}});
    auto pipeline = std::make_shared<gles::RenderPipeline>(ctx_, *program, *desc, std::move(pairs));
    const std::string baseInstance(qelm::glsl::kBaseInstanceUniform);
    pipeline->baseInstance = ctx_->gl.GetUniformLocation(*program, baseInstance.c_str());
    return pipeline;
  });
}

base::Result<std::shared_ptr<hal::ComputePipeline>> Device::CreateComputePipeline(const ComputePipelineDescriptor* desc) {
  return ctx_->Call([&]() -> base::Result<std::shared_ptr<hal::ComputePipeline>> {
    if (desc == nullptr) return std::unexpected(NilDescriptorError("compute pipeline descriptor", "GLES", "CreateComputePipeline"));
    if (As<gles::PipelineLayout>(desc->Layout) == nullptr) return std::unexpected(base::NewError("gles: invalid pipeline layout type"));
    auto m = As<gles::ShaderModule>(desc->Compute.Module);
    if (m == nullptr) return std::unexpected(base::NewError("gles: invalid compute shader module type"));
    if (ctx_->version < 43) return base::Errorf("gles: compute shaders need OpenGL 4.3");
    auto cs = CompileWGSLToGLSL(m->Source(), desc->Compute.EntryPoint, demoteToHelper_);
    if (!cs) return base::Errorf("gles: compute shader: {}", cs.error());
    auto program = linkProgram({{gl::COMPUTE_SHADER, &cs->glsl}}, "compute program linking");
    if (!program) return std::unexpected(program.error());
    hal::Logger()->Debug("gles: compute pipeline created", {{"programID", *program}, {"entryPoint", desc->Compute.EntryPoint}});
    return std::make_shared<gles::ComputePipeline>(ctx_, *program, std::move(cs->pairs));
  });
}

base::Result<std::shared_ptr<hal::CommandEncoder>> Device::CreateCommandEncoder(const CommandEncoderDescriptor*) {
  return NewCommandEncoder(vao_, maxTextureUnits_);
}

base::Result<std::shared_ptr<hal::Fence>> Device::CreateFence() { return std::make_shared<gles::Fence>(ctx_); }

base::Result<std::shared_ptr<hal::QuerySet>> Device::CreateQuerySet(const QuerySetDescriptor*) {
  return std::unexpected(base::NewError("gles: query sets are not supported"));
}

base::Result<std::shared_ptr<hal::RenderBundleEncoder>> Device::CreateRenderBundleEncoder(
    const RenderBundleEncoderDescriptor*) {
  return std::unexpected(base::NewError("gles: render bundles are not supported"));
}

void Device::Destroy() {
  if (ctx_ == nullptr) return;
  ctx_->Run([&] {
    if (vao_ != 0) ctx_->gl.DeleteVertexArrays({vao_});
  });
  {
    std::lock_guard lock(objectsMu_);
    textures_.clear();
    buffers_.clear();
    samplers_.clear();
  }
  vao_ = 0;
  ctx_.reset();
}

void Device::DestroyBuffer(const std::shared_ptr<hal::Buffer>& buffer) {
  if (auto b = As<gles::Buffer>(buffer)) {
    {
      std::lock_guard lock(objectsMu_);
      buffers_.erase(b->ID());
    }
    b->Destroy();
  }
}

void Device::DestroyTexture(const std::shared_ptr<hal::Texture>& texture) {
  if (auto t = As<gles::Texture>(texture)) {
    {
      std::lock_guard lock(objectsMu_);
      textures_.erase(t->ID());
    }
    t->Destroy();
  }
}

void Device::DestroySampler(const std::shared_ptr<hal::Sampler>& sampler) {
  if (auto s = As<gles::Sampler>(sampler)) {
    {
      std::lock_guard lock(objectsMu_);
      samplers_.erase(static_cast<gl::GLuint>(s->NativeHandle()));
    }
    s->Destroy();
  }
}

void Device::DestroyRenderPipeline(const std::shared_ptr<hal::RenderPipeline>& pipeline) {
  if (auto p = As<gles::RenderPipeline>(pipeline)) p->Destroy();
}

void Device::DestroyComputePipeline(const std::shared_ptr<hal::ComputePipeline>& pipeline) {
  if (auto p = As<gles::ComputePipeline>(pipeline)) p->Destroy();
}

base::Result<bool> Device::GetFenceStatus(const std::shared_ptr<hal::Fence>& fence) {
  auto f = As<gles::Fence>(fence);
  if (f == nullptr) return std::unexpected(base::NewError("gles: invalid fence type"));
  auto v = f->Poll();
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

base::Status Device::ResetFence(const std::shared_ptr<hal::Fence>& fence) {
  auto f = As<gles::Fence>(fence);
  if (f == nullptr) return std::unexpected(base::NewError("gles: invalid fence type"));
  f->Reset();
  return {};
}

base::Result<bool> Device::Wait(const std::shared_ptr<hal::Fence>& fence, uint64_t value,
                                std::chrono::nanoseconds timeout) {
  auto* f = ExactCast<gles::Fence>(fence.get());  // the caller holds it
  if (f == nullptr) return std::unexpected(base::NewError("gles: invalid fence type"));
  return f->Wait(value, timeout);
}

base::Status Device::WaitIdle() {
  if (ctx_) {
    ctx_->Run([&] {
      ctx_->gl.Finish();
      ctx_->Completed(ctx_->Issued());
    });
  }
  return {};
}

}  // namespace strova::hal::gles
