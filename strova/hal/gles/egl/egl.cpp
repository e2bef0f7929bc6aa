/*
 * Loads libEGL at run time, forwards EGL calls through a shared table of function pointers, and
 * builds contexts on X11, Wayland or surfaceless displays. Init has to succeed first: until it
 * does, the wrappers find null pointers and return zero values. NewContext probes for a window
 * system itself, while NewContextOn takes a native display from the caller; both hand a display to
 * NewContextFor, which initializes it, picks a config and creates the context. A count per
 * display, shared by all contexts, lets Context::Destroy terminate a display only when its last
 * user goes.
 */
#include "strova/hal/gles/egl/egl.h"

#include <poll.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/dynamic_library.h"

namespace strova::hal::gles::egl {
namespace {

// The EGL entry points, in the order they are resolved. Typed function pointers take the
// place of call descriptions: a null pointer means absent and is never called.
#define EGL_REQUIRED(X)                                                                     \
  X(eglGetError, EGLInt, ())                                                                \
  X(eglGetDisplay, EGLDisplay, (EGLNativeDisplayType))                                      \
  X(eglInitialize, EGLBoolean, (EGLDisplay, EGLInt*, EGLInt*))                              \
  X(eglTerminate, EGLBoolean, (EGLDisplay))                                                 \
  X(eglQueryString, const char*, (EGLDisplay, EGLInt))                                      \
  X(eglChooseConfig, EGLBoolean, (EGLDisplay, const EGLInt*, EGLConfig*, EGLInt, EGLInt*))  \
  X(eglGetConfigAttrib, EGLBoolean, (EGLDisplay, EGLConfig, EGLInt, EGLInt*))               \
  X(eglCreateWindowSurface, EGLSurface, (EGLDisplay, EGLConfig, EGLNativeWindowType, const EGLInt*)) \
  X(eglCreatePbufferSurface, EGLSurface, (EGLDisplay, EGLConfig, const EGLInt*))            \
  X(eglDestroySurface, EGLBoolean, (EGLDisplay, EGLSurface))                                \
  X(eglBindAPI, EGLBoolean, (EGLEnum))                                                      \
  X(eglSwapInterval, EGLBoolean, (EGLDisplay, EGLInt))                                      \
  X(eglCreateContext, EGLContext, (EGLDisplay, EGLConfig, EGLContext, const EGLInt*))       \
  X(eglDestroyContext, EGLBoolean, (EGLDisplay, EGLContext))                                \
  X(eglMakeCurrent, EGLBoolean, (EGLDisplay, EGLSurface, EGLSurface, EGLContext))           \
  X(eglGetCurrentContext, EGLContext, ())                                                   \
  X(eglGetCurrentDisplay, EGLDisplay, ())                                                   \
  X(eglSwapBuffers, EGLBoolean, (EGLDisplay, EGLSurface))                                   \
  X(eglGetProcAddress, void*, (const char*))

// One pointer per entry point. Those from EGL_REQUIRED must resolve or Init fails;
// eglGetPlatformDisplay stands apart because it may stay null, in which case GetPlatformDisplay
// falls back to eglGetDisplay.
struct Table {
// Turns a list row into a member, so the eglGetError row becomes `EGLInt(*eglGetError)() =
// nullptr`. A new row in the list therefore adds both the field here and its lookup in Init.
#define FIELD(name, R, args) R(*name) args = nullptr;
  EGL_REQUIRED(FIELD)
#undef FIELD
  EGLDisplay (*eglGetPlatformDisplay)(EGLEnum, uintptr_t, const EGLAttrib*) = nullptr;
};

// Written by Init under initMu but read by the wrappers without a lock, so Init has to finish
// before other threads start calling them.
Table table;
std::mutex initMu;

// EGL hands out one display per platform and native display, and terminating it ends
// every context made on it: contexts count their display's users, and the last one
// terminates it.
std::mutex displayMu;
std::map<EGLDisplay, int> displayUsers;

// R is deduced from `zero`, not from the function, so callers must give the fallback the exact
// return type: a bare nullptr would deduce nullptr_t, hence the static_cast in QueryString and
// GetProcAddress.
template <class R, class F, class... A>
R CallOr(F fn, R zero, A... args) {
  return fn != nullptr ? fn(args...) : zero;
}

// Xlib and the Wayland client library, for the platform probes.
struct Probes {
  void* (*XOpenDisplay)(const char*) = nullptr;
  int (*XCloseDisplay)(void*) = nullptr;
  void* (*wl_display_connect)(const char*) = nullptr;
  void (*wl_display_disconnect)(void*) = nullptr;
};
// OpenX11Display fills in the X11 pair before it constructs an owner, because DisplayOwner::Close
// looks up XCloseDisplay here rather than in the owner.
Probes probes;

// Tries the names in order and stops at the first that loads, so the versioned name goes first and
// the plain one is the fallback. Load errors are dropped; null means that none opened.
std::shared_ptr<base::DynamicLibrary> OpenFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto lib = base::DynamicLibrary::Open(n)) return *lib;
  }
  return nullptr;
}

// A variable that is present but empty counts as unset, so `DISPLAY=` does not trigger an X11
// probe.
bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::string_view ToString(WindowKind k) {
  switch (k) {
    case WindowKind::WindowKindX11: return "X11";
    case WindowKind::WindowKindWayland: return "Wayland";
    case WindowKind::WindowKindSurfaceless: return "Surfaceless";
    default: return "Unknown";
  }
}

// Copies the text, so the result doesn't depend on the driver's memory. The scan is bounded: 4095
// characters come back whole, but with no terminator in the first 4096 bytes the result is empty
// rather than cut short. Null also gives an empty string, so callers can't tell these cases apart.
std::string ReadCString(const char* s) {
  if (s == nullptr) return "";
  size_t n = strnlen(s, 4096);
  if (n == 4096) return "";
  return std::string(s, n);
}

base::Status Init() {
  std::lock_guard lock(initMu);
  std::shared_ptr<base::DynamicLibrary> lib;
  // The versioned name is tried first. If both fail, only the error of the second attempt is
  // reported.
  if (auto l = base::DynamicLibrary::Open("libEGL.so.1")) {
    lib = *l;
  } else {
    auto l2 = base::DynamicLibrary::Open("libEGL.so");
    if (!l2) return base::Errorf("failed to load libEGL.so: {}", l2.error());
    lib = *l2;
  }
  // Pointers are gathered in a local table and published by one assignment at the end, so a
  // missing symbol returns early and leaves the shared table as it was, never half filled.
  Table t;
#define RESOLVE(name, R, args)                                                    \
  {                                                                               \
    auto addr = lib->Symbol(#name);                                               \
    if (!addr) return base::Errorf(#name " not found: {}", addr.error());         \
    t.name = reinterpret_cast<R(*) args>(*addr);                                  \
  }
  EGL_REQUIRED(RESOLVE)
#undef RESOLVE
  if (auto addr = lib->Symbol("eglGetPlatformDisplay")) {
    t.eglGetPlatformDisplay = reinterpret_cast<decltype(t.eglGetPlatformDisplay)>(*addr);
  }
  table = t;
  return {};
}

// EGL keeps the error per thread and resets it when it is read. It has to be fetched right after
// the failing call, before another EGL call replaces it, and a second read reports success.
EGLInt GetError() { return CallOr(table.eglGetError, EGLInt{0}); }
EGLDisplay GetDisplay(EGLNativeDisplayType native) { return CallOr(table.eglGetDisplay, EGLDisplay{0}, native); }
// Without the optional entry point, `platform` and `attribs` are dropped and the driver has to
// work out the platform from the native handle alone.
EGLDisplay GetPlatformDisplay(EGLEnum platform, uintptr_t native, const EGLAttrib* attribs) {
  if (table.eglGetPlatformDisplay == nullptr) return GetDisplay(native);
  return table.eglGetPlatformDisplay(platform, native, attribs);
}
// A zero display is EGL's "no display", so it is reported as failure without entering the driver.
EGLBoolean Initialize(EGLDisplay display, EGLInt* major, EGLInt* minor) {
  if (display == 0) return 0;
  return CallOr(table.eglInitialize, EGLBoolean{0}, display, major, minor);
}
EGLBoolean Terminate(EGLDisplay display) { return CallOr(table.eglTerminate, EGLBoolean{0}, display); }
std::string QueryString(EGLDisplay display, EGLInt name) {
  return ReadCString(CallOr(table.eglQueryString, static_cast<const char*>(nullptr), display, name));
}
EGLBoolean ChooseConfig(EGLDisplay display, const EGLInt* attribs, EGLConfig* configs, EGLInt capacity, EGLInt* count) {
  return CallOr(table.eglChooseConfig, EGLBoolean{0}, display, attribs, configs, capacity, count);
}
EGLBoolean GetConfigAttrib(EGLDisplay display, EGLConfig config, EGLInt attribute, EGLInt* value) {
  return CallOr(table.eglGetConfigAttrib, EGLBoolean{0}, display, config, attribute, value);
}
EGLSurface CreateWindowSurface(EGLDisplay display, EGLConfig config, EGLNativeWindowType window, const EGLInt* attribs) {
  return CallOr(table.eglCreateWindowSurface, EGLSurface{0}, display, config, window, attribs);
}
EGLSurface CreatePbufferSurface(EGLDisplay display, EGLConfig config, const EGLInt* attribs) {
  return CallOr(table.eglCreatePbufferSurface, EGLSurface{0}, display, config, attribs);
}
EGLBoolean DestroySurface(EGLDisplay display, EGLSurface surface) {
  return CallOr(table.eglDestroySurface, EGLBoolean{0}, display, surface);
}
EGLBoolean BindAPI(EGLEnum api) { return CallOr(table.eglBindAPI, EGLBoolean{0}, api); }
EGLBoolean SwapInterval(EGLDisplay display, EGLInt interval) {
  return CallOr(table.eglSwapInterval, EGLBoolean{0}, display, interval);
}
EGLContext CreateContext(EGLDisplay display, EGLConfig config, EGLContext share, const EGLInt* attribs) {
  return CallOr(table.eglCreateContext, EGLContext{0}, display, config, share, attribs);
}
EGLBoolean DestroyContext(EGLDisplay display, EGLContext context) {
  return CallOr(table.eglDestroyContext, EGLBoolean{0}, display, context);
}
EGLBoolean MakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
  return CallOr(table.eglMakeCurrent, EGLBoolean{0}, display, draw, read, context);
}
EGLContext GetCurrentContext() { return CallOr(table.eglGetCurrentContext, EGLContext{0}); }
EGLBoolean SwapBuffers(EGLDisplay display, EGLSurface surface) {
  return CallOr(table.eglSwapBuffers, EGLBoolean{0}, display, surface);
}
// A string_view need not end in a null byte, which eglGetProcAddress requires, hence the copy. A
// non-null result doesn't prove that the function is supported, since EGL may return an address
// for names it doesn't implement.
void* GetProcAddress(std::string_view name) {
  std::string copy(name);
  return CallOr(table.eglGetProcAddress, static_cast<void*>(nullptr), copy.c_str());
}
void* GetGLProcAddress(std::string_view name) { return GetProcAddress(name); }

// Tells whether the X server behind this owner is gone. It answers false for other window kinds,
// for an already closed display and whenever the XCB helpers can't be loaded, so false means "not
// known to be broken".
bool DisplayOwner::Broken() const {
  if (kind_ != WindowKind::WindowKindX11 || display_ == 0) return false;
  using GetConnection = void* (*)(void*);
  using HasError = int (*)(void*);
  using FileDescriptor = int (*)(void*);
  // Opened once and kept, as the functions are.
  static const std::shared_ptr<base::DynamicLibrary> xlibXcb = OpenFirst({"libX11-xcb.so.1", "libX11-xcb.so"});
  static const std::shared_ptr<base::DynamicLibrary> xcb = OpenFirst({"libxcb.so.1", "libxcb.so"});
  static const GetConnection getConnection =
      xlibXcb != nullptr ? xlibXcb->Lookup<GetConnection>("XGetXCBConnection") : nullptr;
  static const HasError hasError = xcb != nullptr ? xcb->Lookup<HasError>("xcb_connection_has_error") : nullptr;
  static const FileDescriptor fileDescriptor =
      xcb != nullptr ? xcb->Lookup<FileDescriptor>("xcb_get_file_descriptor") : nullptr;
  if (getConnection == nullptr || hasError == nullptr || fileDescriptor == nullptr) return false;
  void* conn = getConnection(reinterpret_cast<void*>(display_));
  if (conn == nullptr) return false;
  // XCB remembers an error once it has met one, which settles the question without looking at the
  // socket.
  if (hasError(conn) != 0) return true;
  // A server that went away hangs up before the connection has tried to use the socket.
  pollfd p{fileDescriptor(conn), POLLIN, 0};
  // The zero timeout makes this a check that never waits. POLLHUP and POLLERR are reported even
  // though only POLLIN was requested; plain readable data sets neither and leaves the connection
  // counted as working.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void DisplayOwner::Close() {
  if (display_ == 0) return;
  // XCloseDisplay talks to the server, and on a dead connection Xlib's default I/O error handler
  // ends the process. The handle is therefore just forgotten here.
  if (Broken()) {
    display_ = 0;
    return;
  }
  if (kind_ == WindowKind::WindowKindX11 && probes.XCloseDisplay != nullptr) {
    probes.XCloseDisplay(reinterpret_cast<void*>(display_));
  }
  // Zeroing the handle makes a repeated Close return at the first check instead of closing the
  // same connection twice.
  display_ = 0;
}

std::unique_ptr<DisplayOwner> OpenX11Display() {
  auto lib = OpenFirst({"libX11.so.6", "libX11.so"});
  if (lib == nullptr) return nullptr;
  auto open = lib->Lookup<void* (*)(const char*)>("XOpenDisplay");
  auto close = lib->Lookup<int (*)(void*)>("XCloseDisplay");
  if (open == nullptr || close == nullptr) return nullptr;
  probes.XOpenDisplay = open;
  probes.XCloseDisplay = close;
  // A null name makes Xlib use the DISPLAY variable. The returned owner holds the connection, and
  // EGL displays made from it need it open for as long as they are used.
  void* d = open(nullptr);
  if (d == nullptr) return nullptr;
  return std::make_unique<DisplayOwner>(WindowKind::WindowKindX11, reinterpret_cast<uintptr_t>(d));
}

// Only answers whether a compositor accepts connections. The test connection is closed at once, so
// the owner carries display 0 and its Close has nothing to do; callers should look only at whether
// the result is null.
std::unique_ptr<DisplayOwner> TestWaylandDisplay() {
  auto lib = OpenFirst({"libwayland-client.so.0", "libwayland-client.so"});
  if (lib == nullptr) return nullptr;
  auto connect = lib->Lookup<void* (*)(const char*)>("wl_display_connect");
  auto disconnect = lib->Lookup<void (*)(void*)>("wl_display_disconnect");
  if (connect == nullptr || disconnect == nullptr) return nullptr;
  probes.wl_display_connect = connect;
  probes.wl_display_disconnect = disconnect;
  void* d = connect(nullptr);
  if (d == nullptr) return nullptr;
  disconnect(d);
  return std::make_unique<DisplayOwner>(WindowKind::WindowKindWayland, 0);
}

// Asking with no display yields the client extensions, which are available before any display is
// initialized. Where EGL doesn't support that query it returns null, which becomes an empty string
// here.
std::string QueryClientExtensions() { return QueryString(NoDisplay, Extensions); }

bool HasSurfacelessSupport() {
  return QueryClientExtensions().find("EGL_MESA_platform_surfaceless") != std::string::npos;
}

// Wayland is preferred, then X11, and each must accept a connection, not merely have its variable
// set. With both variables set, a refusing compositor and a running X server, the result is X11;
// if X refuses as well, it is surfaceless.
WindowKind DetectWindowKind() {
  bool x = Set("DISPLAY"), wl = Set("WAYLAND_DISPLAY");
  if (!x && !wl) {
    (void)HasSurfacelessSupport();
    return WindowKind::WindowKindSurfaceless;
  }
  if (wl && TestWaylandDisplay() != nullptr) return WindowKind::WindowKindWayland;
  if (!x) return WindowKind::WindowKindSurfaceless;
  if (auto owner = OpenX11Display()) return WindowKind::WindowKindX11;  // closed on return
  return WindowKind::WindowKindSurfaceless;
}

base::Result<PlatformDisplay> GetEGLDisplay() {
  PlatformDisplay out;
  WindowKind kind = DetectWindowKind();
  switch (kind) {
    case WindowKind::WindowKindX11: {
      // The detection's own connection is already closed, so a second one is opened here, and it
      // can fail even though detection succeeded. This one is kept.
      auto owner = OpenX11Display();
      if (owner == nullptr) return std::unexpected(base::NewError("failed to open X11 display"));
      EGLDisplay d = GetPlatformDisplay(PlatformX11KHR, owner->Display(), nullptr);
      if (d == 0) d = GetDisplay(owner->Display());
      if (d == 0) return std::unexpected(base::NewError("eglGetDisplay failed for X11"));  // owner closes
      out.Display = d;
      // Ownership moves out only once EGL has accepted the connection, and it has to travel with
      // the display because the EGL display uses that connection.
      out.Owner = std::move(owner);
      break;
    }
    case WindowKind::WindowKindWayland: {
      // The native display is 0, so EGL connects to the compositor itself, and no owner is stored.
      EGLDisplay d = GetPlatformDisplay(PlatformWaylandKHR, 0, nullptr);
      if (d == 0) d = GetDisplay(DefaultDisplay);
      if (d == 0) return std::unexpected(base::NewError("eglGetDisplay failed for Wayland"));
      out.Display = d;
      break;
    }
    case WindowKind::WindowKindSurfaceless: {
      EGLDisplay d = GetPlatformDisplay(PlatformSurfacelessMESA, 0, nullptr);
      if (d == 0) d = GetDisplay(DefaultDisplay);
      if (d == 0) return std::unexpected(base::NewError("eglGetDisplay failed for surfaceless"));
      out.Display = d;
      break;
    }
    default:
      return std::unexpected(base::NewError("unknown window system"));
  }
  out.Kind = kind;
  return out;
}

// Builds the name and value pairs for eglChooseConfig, ended by None. SurfaceType must stay first,
// since NewContextFor overwrites index 1 to ask for a window config. The channel, depth and
// stencil sizes are minimums, not exact values.
std::vector<EGLInt> ConfigAttributes(const ContextConfig& config) {
  EGLInt renderable = OpenGLBit;
  if (config.GLES) {
    // For GLES, major version 3 or above selects OpenGLES3Bit, exactly 2 selects OpenGLES2Bit, and
    // anything lower selects OpenGLESBit.
    renderable = config.GLVersionMajor >= 3 ? OpenGLES3Bit : config.GLVersionMajor == 2 ? OpenGLES2Bit : OpenGLESBit;
  }
  return {SurfaceType, PbufferBit, RenderableType, renderable, RedSize, 8, GreenSize, 8, BlueSize, 8,
          AlphaSize, 8, DepthSize, 24, StencilSize, 8, None};
}

std::vector<EGLInt> ContextAttributes(const ContextConfig& config) {
  std::vector<EGLInt> a = {ContextMajorVersion, static_cast<EGLInt>(config.GLVersionMajor), ContextMinorVersion,
                           static_cast<EGLInt>(config.GLVersionMinor)};
  if (config.CoreProfile) a.insert(a.end(), {ContextOpenGLProfileMask, ContextOpenGLCoreProfileBit});
  if (config.Debug) a.insert(a.end(), {ContextFlagsKHR, ContextOpenGLDebugBitKHR});
  a.push_back(None);
  return a;
}

// Initializes the display and makes the context and its pbuffer on it; with `window`, on a
// window-capable config and without a pbuffer (a platform that has none, as Wayland).
base::Result<std::unique_ptr<Context>> NewContextFor(const ContextConfig& config, PlatformDisplay pd, bool window);

base::Result<std::unique_ptr<Context>> NewContext(const ContextConfig& config) {
  auto pd = GetEGLDisplay();
  if (!pd) return base::Errorf("failed to get EGL display: {}", pd.error());
  return NewContextFor(config, std::move(*pd), false);
}

// Uses a native display that the caller already has open. Owner is left unset, so Destroy never
// closes it, and the caller must keep it open until the context is destroyed.
base::Result<std::unique_ptr<Context>> NewContextOn(const ContextConfig& config, WindowKind kind, uintptr_t native) {
  EGLEnum platform = 0;
  switch (kind) {
    case WindowKind::WindowKindX11: platform = PlatformX11KHR; break;
    case WindowKind::WindowKindWayland: platform = PlatformWaylandKHR; break;
    default: return base::Errorf("failed to get EGL display: no native display on the {} platform", ToString(kind));
  }
  PlatformDisplay pd;
  pd.Display = GetPlatformDisplay(platform, native, nullptr);
  if (pd.Display == 0) pd.Display = GetDisplay(native);
  if (pd.Display == 0) {
    return base::Errorf("failed to get EGL display: eglGetDisplay failed for the {} display 0x{:x}", ToString(kind),
                        native);
  }
  pd.Kind = kind;
  // Only Wayland takes the window path; an X11 context made here still gets a pbuffer.
  return NewContextFor(config, std::move(pd), kind == WindowKind::WindowKindWayland);
}

base::Result<std::unique_ptr<Context>> NewContextFor(const ContextConfig& config, PlatformDisplay pd, bool window) {
  std::unique_ptr<Context> c(new Context());
  c->windowKind_ = pd.Kind;
  // The context takes the connection before anything can fail, so an early return releases it
  // together with the context.
  c->owner_ = std::move(pd.Owner);
  EGLDisplay display = pd.Display;
  EGLInt major = 0, minor = 0;
  // display_ is still 0 at this point, so a failed initialization neither counts as a user nor
  // leads to a terminate.
  if (!Initialize(display, &major, &minor)) {
    return base::Errorf("eglInitialize failed: error 0x{:x}", GetError());
  }
  c->display_ = display;  // from here on Destroy releases it
  {
    std::lock_guard lock(displayMu);
    ++displayUsers[display];
  }
  // The bound API is per-thread state that eglCreateContext reads, so this has to come before the
  // context is created, on the same thread.
  if (!BindAPI(config.GLES ? OpenGLESAPI : OpenGLAPI)) {
    EGLInt code = GetError();
    return base::Errorf("eglBindAPI failed: error 0x{:x}", code);
  }
  auto attrs = ConfigAttributes(config);
  if (window) {
    attrs[1] = WindowBit;
    // The compositor blends a window whose buffer has alpha with what lies below it;
    // a window is opaque, so its config has no alpha channel where one is offered.
    for (size_t i = 0; i + 1 < attrs.size(); i += 2) {
      if (attrs[i] == AlphaSize) attrs[i + 1] = 0;
    }
  }
  std::array<EGLConfig, 64> candidates{};
  EGLInt count = 0;
  if (!ChooseConfig(display, attrs.data(), candidates.data(), static_cast<EGLInt>(candidates.size()), &count)) {
    EGLInt code = GetError();
    return base::Errorf("failed to choose EGL config: {}", base::Errorf("eglChooseConfig failed: error 0x{:x}", code));
  }
  if (count == 0) {
    return base::Errorf("failed to choose EGL config: {}", base::NewError("no suitable EGL configs found"));
  }
  // The first match is the default and is final for pbuffer contexts. For windows, the alpha size
  // of 0 in the request is only a minimum, so configs with alpha can still match; with alpha sizes
  // 8, 0, 0 the loop takes the second. If none has zero alpha, the first stays.
  EGLConfig chosen = candidates[0];
  for (EGLInt i = 0; window && i < count; ++i) {
    EGLInt alpha = -1;
    if (GetConfigAttrib(display, candidates[static_cast<size_t>(i)], AlphaSize, &alpha) && alpha == 0) {
      chosen = candidates[static_cast<size_t>(i)];
      break;
    }
  }
  c->config_ = chosen;
  auto cattrs = ContextAttributes(config);
  EGLContext ctx = CreateContext(display, chosen, NoContext, cattrs.data());
  if (ctx == 0) {
    EGLInt code = GetError();
    return base::Errorf("eglCreateContext failed: error 0x{:x}", code);
  }
  c->context_ = ctx;
  if (window) return c;  // made current without a surface until the window has one
  // A small surface is enough to give MakeCurrent something to bind without a window.
  const EGLInt pb[] = {Width, 16, Height, 16, None};
  EGLSurface surface = CreatePbufferSurface(display, chosen, pb);
  if (surface == 0) {
    EGLInt code = GetError();
    return base::Errorf("eglCreatePbufferSurface failed: error 0x{:x}", code);
  }
  c->pbuffer_ = surface;
  return c;
}

// A window context has pbuffer_ 0, so this binds it with no surface at all. The `egl::` prefix is
// needed because the member of the same name hides the wrapper.
base::Status Context::MakeCurrent() {
  if (!egl::MakeCurrent(display_, pbuffer_, pbuffer_, context_)) {
    return base::Errorf("eglMakeCurrent failed: error 0x{:x}", GetError());
  }
  return {};
}

// Releases in reverse order of creation: context, pbuffer, display, then the X connection. Each
// handle is checked and zeroed, so the function also handles a partly built context and does
// nothing on a second call.
void Context::Destroy() {
  if (context_ != 0) {
    // Release the calling thread's current context only when it is this one.
    if (GetCurrentContext() == context_) egl::MakeCurrent(display_, NoSurface, NoSurface, NoContext);
    DestroyContext(display_, context_);
    context_ = 0;
  }
  if (pbuffer_ != 0) {
    DestroySurface(display_, pbuffer_);
    pbuffer_ = 0;
  }
  if (display_ != 0) {
    bool last;
    {
      std::lock_guard lock(displayMu);
      // With two contexts on one display the count goes from 2 to 1 and the display stays up; the
      // second Destroy brings it to 0, drops the entry and terminates. Terminating earlier would
      // invalidate the other context.
      last = --displayUsers[display_] <= 0;
      if (last) displayUsers.erase(display_);
    }
    if (last) Terminate(display_);
    display_ = 0;
  }
  // The X connection behind an X11 display outlives the display, and no longer.
  owner_.reset();
}

}  // namespace strova::hal::gles::egl
