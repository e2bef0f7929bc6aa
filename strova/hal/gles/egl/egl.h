// EGL opened at run time: the entry points the OpenGL backend uses, the choice of EGL
// platform from the environment (X11, Wayland, or the surfaceless platform), and one
// desktop OpenGL context with a private 16 x 16 pbuffer to make it current with.
//
//   if (auto st = egl::Init(); !st) return st;
//   auto ctx = egl::NewContext(egl::DefaultContextConfig());
//   if (!ctx) return ctx.error();
//   (*ctx)->MakeCurrent();
//   glTable.Load(egl::GetGLProcAddress);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace strova::hal::gles::egl {

using EGLDisplay = uintptr_t;
using EGLConfig = uintptr_t;
using EGLContext = uintptr_t;
using EGLSurface = uintptr_t;
using EGLNativeDisplayType = uintptr_t;
using EGLNativeWindowType = uintptr_t;
using EGLInt = int32_t;
using EGLBoolean = uint32_t;
using EGLEnum = uint32_t;
using EGLAttrib = intptr_t;

// Enumerants (standard values).
inline constexpr EGLInt Success = 0x3000;
inline constexpr EGLInt NotInitialized = 0x3001;
inline constexpr EGLInt BadAccess = 0x3002;
inline constexpr EGLInt BadAlloc = 0x3003;
inline constexpr EGLInt BadAttribute = 0x3004;
inline constexpr EGLInt BadConfig = 0x3005;
inline constexpr EGLInt BadContext = 0x3006;
inline constexpr EGLInt BadCurrentSurface = 0x3007;
inline constexpr EGLInt BadDisplay = 0x3008;
inline constexpr EGLInt BadMatch = 0x3009;
inline constexpr EGLInt BadNativePixmap = 0x300A;
inline constexpr EGLInt BadNativeWindow = 0x300B;
inline constexpr EGLInt BadParameter = 0x300C;
inline constexpr EGLInt BadSurface = 0x300D;
inline constexpr EGLInt ContextLost = 0x300E;
inline constexpr EGLInt BufferSize = 0x3020;
inline constexpr EGLInt AlphaSize = 0x3021;
inline constexpr EGLInt BlueSize = 0x3022;
inline constexpr EGLInt GreenSize = 0x3023;
inline constexpr EGLInt RedSize = 0x3024;
inline constexpr EGLInt DepthSize = 0x3025;
inline constexpr EGLInt StencilSize = 0x3026;
inline constexpr EGLInt ConfigID = 0x3028;
inline constexpr EGLInt NativeVisualID = 0x302E;
inline constexpr EGLInt Samples = 0x3031;
inline constexpr EGLInt SampleBuffers = 0x3032;
inline constexpr EGLInt SurfaceType = 0x3033;
inline constexpr EGLInt None = 0x3038;
inline constexpr EGLInt RenderableType = 0x3040;
inline constexpr EGLInt Height = 0x3056;
inline constexpr EGLInt Width = 0x3057;
inline constexpr EGLInt Vendor = 0x3053;
inline constexpr EGLInt Version = 0x3054;
inline constexpr EGLInt Extensions = 0x3055;
inline constexpr EGLInt ClientApis = 0x308D;
inline constexpr EGLInt PbufferBit = 0x0001;
inline constexpr EGLInt WindowBit = 0x0004;
inline constexpr EGLInt OpenGLESBit = 0x0001;
inline constexpr EGLInt OpenGLES2Bit = 0x0004;
inline constexpr EGLInt OpenGLBit = 0x0008;
inline constexpr EGLInt OpenGLES3Bit = 0x0040;
inline constexpr EGLInt ContextMajorVersion = 0x3098;
inline constexpr EGLInt ContextMinorVersion = 0x30FB;
inline constexpr EGLInt ContextOpenGLProfileMask = 0x30FD;
inline constexpr EGLInt ContextOpenGLCoreProfileBit = 0x0001;
inline constexpr EGLInt ContextFlagsKHR = 0x30FC;
inline constexpr EGLInt ContextOpenGLDebugBitKHR = 0x0001;
inline constexpr EGLEnum OpenGLESAPI = 0x30A0;
inline constexpr EGLEnum OpenGLAPI = 0x30A2;
inline constexpr EGLEnum PlatformX11KHR = 0x31D5;
inline constexpr EGLEnum PlatformWaylandKHR = 0x31D8;
inline constexpr EGLEnum PlatformSurfacelessMESA = 0x31DD;
inline constexpr uintptr_t NoDisplay = 0;
inline constexpr uintptr_t DefaultDisplay = 0;
inline constexpr uintptr_t NoContext = 0;
inline constexpr uintptr_t NoSurface = 0;

struct ContextConfig {
  int64_t GLVersionMajor = 3;
  int64_t GLVersionMinor = 3;
  bool CoreProfile = true;
  bool Debug = false;
  bool GLES = false;
  bool Surfaceless = false;
};

inline ContextConfig DefaultContextConfig() { return ContextConfig{}; }

enum class WindowKind : int64_t {
  WindowKindX11 = 0,
  WindowKindWayland = 1,
  WindowKindSurfaceless = 2,
  WindowKindUnknown = 3,
};
std::string_view ToString(WindowKind k);

// A probe's connection to the window system. For X11 it holds an Xlib Display that
// Close (or the destructor) closes; a Wayland probe's connection is closed at once.
class DisplayOwner {
 public:
  DisplayOwner(WindowKind kind, uintptr_t display) : kind_(kind), display_(display) {}
  DisplayOwner(const DisplayOwner&) = delete;
  DisplayOwner& operator=(const DisplayOwner&) = delete;
  ~DisplayOwner() { Close(); }
  WindowKind Kind() const { return kind_; }
  uintptr_t Display() const { return display_; }
  // True when the connection behind an X11 display has failed (the server went away).
  // Nothing may be sent over it again: Xlib ends the process when a request fails, and
  // the driver's image upload does not end over a failed connection.
  bool Broken() const;
  // Closes the display, unless it is broken: then it is left to the process's end.
  void Close();

 private:
  WindowKind kind_;
  uintptr_t display_;
};

base::Status Init();

std::unique_ptr<DisplayOwner> OpenX11Display();
std::unique_ptr<DisplayOwner> TestWaylandDisplay();
std::string QueryClientExtensions();
bool HasSurfacelessSupport();
WindowKind DetectWindowKind();

// The display for the detected platform; for X11 also the connection behind it, which
// must stay open while the display is in use.
struct PlatformDisplay {
  EGLDisplay Display = 0;
  WindowKind Kind = WindowKind::WindowKindUnknown;
  std::unique_ptr<DisplayOwner> Owner;
};
base::Result<PlatformDisplay> GetEGLDisplay();

// One context with its pbuffer.
class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { Destroy(); }

  base::Status MakeCurrent();
  // Releases the context (making nothing current only when it is current here), its
  // pbuffer, and the display when no other context uses it, then the X connection behind
  // an X11 display. Idempotent.
  void Destroy();
  EGLDisplay Display() const { return display_; }
  EGLConfig Config() const { return config_; }
  EGLContext Handle() const { return context_; }
  EGLSurface Pbuffer() const { return pbuffer_; }
  WindowKind Kind() const { return windowKind_; }
  // The display's connection failed (DisplayOwner::Broken); false without an owned one.
  bool ConnectionBroken() const { return owner_ != nullptr && owner_->Broken(); }

 private:
  friend base::Result<std::unique_ptr<Context>> NewContextFor(const ContextConfig& config, PlatformDisplay pd,
                                                              bool window);
  Context() = default;
  EGLDisplay display_ = 0;
  EGLConfig config_ = 0;
  EGLContext context_ = 0;
  EGLSurface pbuffer_ = 0;
  WindowKind windowKind_ = WindowKind::WindowKindUnknown;
  std::unique_ptr<DisplayOwner> owner_;
};

base::Result<std::unique_ptr<Context>> NewContext(const ContextConfig& config);
// A context on the EGL display of a native display the caller owns (a Wayland window's
// wl_display, whose surfaces only that display can present), rather than the one the
// environment names. The caller keeps the native display open until Destroy. On Wayland
// the config is window-capable and there is no pbuffer: MakeCurrent binds no surface.
base::Result<std::unique_ptr<Context>> NewContextOn(const ContextConfig& config, WindowKind kind,
                                                    uintptr_t native);

// The attribute lists a config choice and a context creation pass (for tests).
std::vector<EGLInt> ConfigAttributes(const ContextConfig& config);
std::vector<EGLInt> ContextAttributes(const ContextConfig& config);

// Entry-point wrappers: a missing entry point gives 0, false or the empty text.
EGLInt GetError();
EGLDisplay GetDisplay(EGLNativeDisplayType native);
EGLDisplay GetPlatformDisplay(EGLEnum platform, uintptr_t native, const EGLAttrib* attribs);
EGLBoolean Initialize(EGLDisplay display, EGLInt* major, EGLInt* minor);
EGLBoolean Terminate(EGLDisplay display);
std::string QueryString(EGLDisplay display, EGLInt name);
EGLBoolean ChooseConfig(EGLDisplay display, const EGLInt* attribs, EGLConfig* configs, EGLInt capacity, EGLInt* count);
EGLBoolean GetConfigAttrib(EGLDisplay display, EGLConfig config, EGLInt attribute, EGLInt* value);
EGLSurface CreateWindowSurface(EGLDisplay display, EGLConfig config, EGLNativeWindowType window, const EGLInt* attribs);
EGLSurface CreatePbufferSurface(EGLDisplay display, EGLConfig config, const EGLInt* attribs);
EGLBoolean DestroySurface(EGLDisplay display, EGLSurface surface);
EGLBoolean BindAPI(EGLEnum api);
EGLBoolean SwapInterval(EGLDisplay display, EGLInt interval);
EGLContext CreateContext(EGLDisplay display, EGLConfig config, EGLContext share, const EGLInt* attribs);
EGLBoolean DestroyContext(EGLDisplay display, EGLContext context);
EGLBoolean MakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context);
EGLBoolean SwapBuffers(EGLDisplay display, EGLSurface surface);
EGLContext GetCurrentContext();
void* GetProcAddress(std::string_view name);
// GetProcAddress with the shape the GL table's loader takes.
void* GetGLProcAddress(std::string_view name);

// Reads a C string of at most 4095 bytes; none, or no terminator in 4096 bytes: "".
std::string ReadCString(const char* s);

}  // namespace strova::hal::gles::egl
