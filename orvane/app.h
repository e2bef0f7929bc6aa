// The application object: one window, one render thread and one renderer, and the main
// loop that draws a frame when one is due.
//
// When frames are drawn. Config::ContinuousRender is true by default: the loop then draws
// every iteration, one frame per display refresh with VSync, whether or not anything
// changed. WithContinuousRender(false) makes it redraw on demand: a frame only for
// RequestRedraw, while an animation runs (StartAnimation until its token's Stop), and for
// window events (a resize, part of the window uncovered, a new scale); the loop sleeps
// otherwise. Input alone draws no frame: call RequestRedraw from the input callbacks.
//
//   auto app = orvane::NewApp(orvane::DefaultConfig().WithTitle("demo").WithContinuousRender(false));
//   app->OnDraw([](orvane::Context& ctx) { ... draw into ctx.SurfaceView() ... });
//   if (auto s = app->Run(); !s) base::LogFatal(s.error().Message());
//
// Threads. The thread that calls Run is the main thread: it polls the window system and
// runs the input callbacks (EventSource's), OnUpdate and OnResize. Every frame is drawn
// on the one render thread, which runs OnDraw, OnClose and all GPU work; the main thread
// waits while a frame is drawn, so OnDraw never runs at the same time as a main-thread
// callback. State shared between them needs no lock for that reason, except what another
// thread of the application touches (RequestRedraw, Close, StartAnimation and
// AnimationToken::Stop may be called from any thread).
//
// Sizes and scale. Context::Width/Height, OnResize and every input position are logical
// units; the surface has ScaleFactor() pixels per unit (the Xft.dpi scale on X11, followed
// when the resource database changes, 1 on Wayland, where the compositor scales). Both are
// read afresh every frame, so a change of the content scale shows as a new
// Context::ScaleFactor (and usually new logical sizes):
// compare them with what the previous frame drew at and rebuild or resize what depends on
// them (a kivcanvas Canvas follows a Resize to the new logical size).
//
// Signals. The framework installs no SIGINT or SIGTERM handling: their default action ends
// the process without teardown. For a clean close, block them before any thread starts
// and call Close from a thread that sigwait()s for them, as the demonstration does; Run
// then returns within about a second, even while the window system withholds frames (an
// idle compositor). The window system's own close request (the compositor's or the window
// manager's) is read while a frame is drawn too, and ends Run as promptly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/error.h"
#include "hessel/hessel.h"
#include "orvane/context.h"
#include "orvane/event_source.h"
#include "orvane/gpu/types/types.h"
#include "orvane/input/input.h"
#include "orvane/internal/platform/platform.h"
#include "orvane/internal/thread/thread.h"
#include "orvane/renderer.h"
#include "orvane/tracker.h"

namespace orvane {

inline constexpr BackendType BackendAuto = BackendType::BackendAuto;
inline constexpr BackendType BackendNative = BackendType::BackendNative;
inline constexpr BackendType BackendExternal = BackendType::BackendExternal;
inline constexpr GraphicsAPI GraphicsAPIAuto = GraphicsAPI::GraphicsAPIAuto;
inline constexpr GraphicsAPI GraphicsAPIVulkan = GraphicsAPI::GraphicsAPIVulkan;
inline constexpr GraphicsAPI GraphicsAPIDX12 = GraphicsAPI::GraphicsAPIDX12;
inline constexpr GraphicsAPI GraphicsAPIMetal = GraphicsAPI::GraphicsAPIMetal;
inline constexpr GraphicsAPI GraphicsAPIGLES = GraphicsAPI::GraphicsAPIGLES;
inline constexpr GraphicsAPI GraphicsAPISoftware = GraphicsAPI::GraphicsAPISoftware;

// The one reading of a graphics-API name, for ORVANE_GRAPHICS_API and a program's own
// option alike: any case, not trimmed; "vulkan" ("vk") or empty (the default), "auto",
// "gl" ("gles", "opengl"), "software" ("sw", "cpu"), and "dx12" ("d3d12", "directx") and
// "metal", which parse but which no Linux renderer has. Anything else is an error naming
// the value and listing the choices. Every choice but "auto" is honoured or refused: a
// missing driver makes App::Run fail. "auto" prefers Vulkan and falls back to another
// backend, and says so at WARN.
//
//   auto api = orvane::ParseGraphicsAPI(argv[2]);
//   if (!api) { fmt::print(stderr, "{}\n", api.error()); return 2; }
base::Result<GraphicsAPI> ParseGraphicsAPI(std::string_view value);
using gpu::types::kGraphicsAPIChoices;

// ParseGraphicsAPI of ORVANE_GRAPHICS_API (unset reads as empty: Vulkan).
base::Result<GraphicsAPI> graphicsAPIEnvChoice();
// The same, with GraphicsAPIAuto for a value that does not parse (App::Run refuses it).
GraphicsAPI graphicsAPIFromEnv();
GraphicsAPI graphicsAPIFromString(std::string_view value);

struct Config {
  std::string Title = "Orvane Application";
  int64_t Width = 800;
  int64_t Height = 600;
  bool Resizable = true;
  // Presentation waits for the display's refresh (a FIFO surface: at most one frame per
  // refresh, 60 Hz where the window system does not say); false presents at once.
  bool VSync = true;
  bool Fullscreen = false;
  // Which WebGPU implementation renders: BackendAuto and BackendNative both take the
  // built-in one; BackendExternal (an outside library) is refused by Run. The graphics
  // backend under it is GraphicsAPI's choice.
  BackendType Backend = BackendType::BackendAuto;
  orvane::GraphicsAPI GraphicsAPI = GraphicsAPI::GraphicsAPIVulkan;
  // A frame every loop iteration (true, the default) or on demand only (false); see the
  // top of this header.
  bool ContinuousRender = true;
  bool Frameless = false;

  Config WithTitle(std::string title) const {
    Config c = *this;
    c.Title = std::move(title);
    return c;
  }
  Config WithSize(int64_t width, int64_t height) const {
    Config c = *this;
    c.Width = width;
    c.Height = height;
    return c;
  }
  Config WithContinuousRender(bool on) const {
    Config c = *this;
    c.ContinuousRender = on;
    return c;
  }
};

// The defaults, with GraphicsAPI from the environment. An ORVANE_GRAPHICS_API that does
// not parse makes App::Run fail, unless the app chose an API itself.
Config DefaultConfig();

// A redraw request: at most one pending, and the platform is woken only for the request
// that made it pending.
class Invalidator {
 public:
  explicit Invalidator(std::function<void()> wakeup) : wakeup_(std::move(wakeup)) {}
  void Invalidate();
  // Takes a pending request without blocking.
  bool Consume();

 private:
  base::Channel<char> ch_{1};
  std::function<void()> wakeup_;
};

class AnimationController {
 public:
  bool IsAnimating() const { return count_.load() > 0; }
  int32_t Count() const { return count_.load(); }

 private:
  friend class App;
  friend class AnimationToken;
  std::atomic<int32_t> count_{0};
};

// A running animation; Stop ends it once.
class AnimationToken {
 public:
  explicit AnimationToken(AnimationController* ac) : ac_(ac) {}
  void Stop();

 private:
  AnimationController* ac_;
  std::atomic<bool> stopped_{false};
};

class App {
 public:
  explicit App(Config config) : config_(std::move(config)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Set before Run. OnDraw: render thread, once per frame. OnClose: render thread, once
  // at teardown, after tracked resources were closed and before the GPU objects go.
  void OnDraw(std::function<void(Context&)> f) { onDraw_ = std::move(f); }
  void OnClose(std::function<void()> f) { onClose_ = std::move(f); }
  // Main thread, once per loop iteration before the frame, with the seconds since the
  // previous iteration (at most 0.066).
  void OnUpdate(std::function<void(double)> f) { onUpdate_ = std::move(f); }
  // Main thread, when the window's size changed, with the new logical size (the unit of
  // Context::Width and of every input position); the next frame already has it.
  void OnResize(std::function<void(int64_t, int64_t)> f) { onResize_ = std::move(f); }
  void onUpdate(std::function<void(double)> f) { OnUpdate(std::move(f)); }
  void onResize(std::function<void(int64_t, int64_t)> f) { OnResize(std::move(f)); }

  // Input callbacks (key, pointer, scroll, text) are registered here; they run on the
  // main thread, inside the loop's event polling. Input alone draws no frame: call
  // RequestRedraw from them to get one. event_source.h says what their keys, buttons and
  // scroll deltas count in.
  eventSourceAdapter& EventSource();
  // A hessel::DeviceProvider over the renderer, for libraries that draw with the app's
  // GPU device (kivcanvas::New). Null until the renderer exists, that is before Run has
  // made it: ask for it in OnDraw (the first frame comes after), not before Run. Defined
  // with the provider adapter.
  std::shared_ptr<hessel::DeviceProvider> HesselProvider();

  // Runs until the window closes. Call once, on the thread that is to be the main thread.
  // A window closed by the user or by Close returns no error; losing the X server or the
  // compositor returns an error naming the display or socket.
  base::Status Run();

  // Valid only while Run runs.
  std::shared_ptr<AnimationToken> StartAnimation();
  void RequestRedraw();
  std::pair<int64_t, int64_t> PhysicalSize();
  // Window pixels per logical unit (Platform::ContentScale); 1 before the platform exists.
  double ScaleFactor();
  // Any thread: closes the window, waking the loop if it waits for events.
  void Close();

  void TrackResource(Closer closer);
  void UntrackResource(const Closer& closer);
  template <Closable T>
  void TrackResource(const std::shared_ptr<T>& object) {
    TrackResource(MakeCloser(object));
  }
  template <Closable T>
  void UntrackResource(const std::shared_ptr<T>& object) {
    UntrackResource(MakeCloser(object));
  }

  const Config& config() const { return config_; }
  platform::Platform* platform() const { return platform_.get(); }
  const std::shared_ptr<Renderer>& renderer() const { return renderer_; }
  input::State* inputState() const { return inputState_.get(); }
  resourceTracker* tracker();

 private:
  friend class AppTestPeer;
  void setupInputEvents();
  bool processEventsMultiThread();
  void renderFrameMultiThread();
  void modalFrameTick();
  double frameStep();
  void teardown();
  // Runs f on the render thread and waits, bounded once the window is closing (see
  // app.cpp); false when the render thread had to be abandoned.
  bool runOnRenderThread(std::function<void()> f);
  base::Error renderThreadLost();
  // Run's thread, once the App was destroyed under it (see ~App): parks for good.
  void parkIfAbandoned();

  Config config_;
  std::unique_ptr<platform::Platform> platform_;
  std::shared_ptr<Renderer> renderer_;
  std::unique_ptr<thread::RenderLoop> renderLoop_;
  std::function<void(Context&)> onDraw_;
  std::function<void(double)> onUpdate_;
  std::function<void(int64_t, int64_t)> onResize_;
  std::function<void()> onClose_;
  bool running_ = false;
  bool renderThreadHung_ = false;
  std::chrono::steady_clock::time_point lastFrame_;
  std::unique_ptr<Invalidator> invalidator_;
  // platform_ and invalidator_ as Close and RequestRedraw, callable from any thread, see
  // them: published once made, so that such a call during Run's set-up finds either
  // nothing or the whole object.
  std::atomic<platform::Platform*> sharedPlatform_{nullptr};
  std::atomic<Invalidator*> sharedInvalidator_{nullptr};
  // The thread in Run, while it runs; and the hand-over between a destructor on another
  // thread and Run's thread (see ~App).
  std::atomic<std::thread::id> runThread_{};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> parked_{false};
  std::unique_ptr<AnimationController> animations_;
  std::unique_ptr<eventSourceAdapter> eventSource_;
  std::unique_ptr<input::State> inputState_;
  std::unique_ptr<resourceTracker> tracker_;
  std::mutex trackerMu_;
  // Makes the platform in place of the window-system choice (tests).
  std::function<std::unique_ptr<platform::Platform>()> newPlatform_;
};

inline std::unique_ptr<App> NewApp(Config config) { return std::make_unique<App>(std::move(config)); }

}  // namespace orvane
