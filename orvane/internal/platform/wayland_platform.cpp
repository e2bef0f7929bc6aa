// Which toplevel is the window: the library connection's surface is what a GPU surface
// presents into, so under a GPU backend its toplevel is the one that becomes visible;
// the wire surface becomes visible once BlitPixels attaches a software frame to it, and
// is the only one without the library. Size, close and input follow the shown toplevel;
// the other one's configures are still acknowledged and its pings answered.
#include "orvane/internal/platform/wayland_platform.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/text.h"
#include "orvane/internal/platform/wayland/display.h"
#include "orvane/internal/platform/wayland/input.h"
#include "orvane/internal/platform/wayland/libwayland.h"
#include "orvane/internal/platform/wayland/registry.h"
#include "orvane/internal/platform/wayland/seat.h"
#include "orvane/internal/platform/wayland/shm.h"
#include "orvane/internal/platform/wayland/xdg.h"

namespace orvane::platform {
namespace {

namespace wl = wayland;

std::string Hex(const void* p) { return fmt::format("{:#x}", reinterpret_cast<uintptr_t>(p)); }

double detectEnvScaleFactor() {
  std::string gdk = Env("GDK_SCALE");
  if (!gdk.empty()) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(gdk.data(), gdk.data() + gdk.size(), v);
    if (ec == std::errc() && end == gdk.data() + gdk.size() && v > 0) return static_cast<double>(v);
  }
  std::string qt = Env("QT_SCALE_FACTOR");
  if (!qt.empty()) {
    char* end = nullptr;
    double v = std::strtod(qt.c_str(), &end);
    if (end == qt.c_str() + qt.size() && v > 0 && v == v) return v;
  }
  return 0;
}

class waylandPlatform final : public Platform, public PixelBlitter {
 public:
  explicit waylandPlatform(std::chrono::steady_clock::time_point start) : input_(start) {}
  ~waylandPlatform() override { Destroy(); }

  base::Status Init(const Config& config) override;
  Event PollEvents() override;
  void PollWindowState() override;
  void WaitEvents() override;
  void WakeUp() override { wakePipe_.WakeUp(); }
  bool ShouldClose() override {
    std::lock_guard lock(mu_);
    return shouldClose_;
  }
  base::Status Lost() override {
    std::lock_guard lock(mu_);
    if (lost_) return std::unexpected(*lost_);
    return base::Ok();
  }
  void CloseWindow() override {
    std::lock_guard lock(mu_);
    shouldClose_ = true;
  }
  std::pair<int64_t, int64_t> PhysicalSize() override {
    std::lock_guard lock(mu_);
    return {width_, height_};
  }
  std::pair<int64_t, int64_t> LogicalSize() override { return PhysicalSize(); }
  double ScaleFactor() override;
  // Buffers are in surface units (no buffer scale is set): the compositor scales them.
  double ContentScale() override { return 1; }
  PrepareFrameResult PrepareFrame() override {
    auto [w, h] = PhysicalSize();
    return PrepareFrameResult{false, ScaleFactor(), static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  }
  std::pair<uintptr_t, uintptr_t> GetHandle() override {
    if (libwl_ == nullptr) return {0, 0};
    return {reinterpret_cast<uintptr_t>(libwl_->Display()), reinterpret_cast<uintptr_t>(libwl_->Surface())};
  }
  void InterruptPresentation() override {
    std::lock_guard lock(mu_);
    if (libwl_ == nullptr || presentationCut_) return;
    presentationCut_ = true;
    libwl_->CutConnection();
    logger()->Info("presentation interrupted: the render thread was still waiting on the compositor");
  }
  void SetPointerCallback(PointerCallback cb) override { input_.SetPointerCallback(std::move(cb)); }
  void SetScrollCallback(ScrollCallback cb) override { input_.SetScrollCallback(std::move(cb)); }
  void SetKeyCallback(KeyCallback cb) override { input_.SetKeyCallback(std::move(cb)); }
  void SetCharCallback(CharCallback cb) override { input_.SetCharCallback(std::move(cb)); }
  void Destroy() override;
  void FramePresenting(int64_t width, int64_t height) override {
    if (libwl_ != nullptr && !wireShown()) libwl_->FrameCommitting(width, height);
  }
  void FramePresented() override {
    if (libwl_ == nullptr || wireShown()) return;
    if (auto st = libwl_->FrameCommitted(); !st) logger()->Warn("fullscreen request failed", {{"error", st.error().Message()}});
  }
  void SetFullscreen(bool on) override;
  base::Status BlitPixels(std::span<const uint8_t> pixels, int64_t width, int64_t height) override;

 private:
  base::Status initWire(const Config& config);
  base::Status waitForConfigure();
  void bindOutputs();
  base::Status bindSeat();
  // The seat's devices as its capabilities say, at binding and whenever they change (a
  // keyboard plugged in later): a device that came is taken, one that went is released.
  void followSeat(uint32_t capabilities);
  void tryLoadLibwayland(const Config& config);
  // A toplevel configure of the shown toplevel: stateSized when fullscreen or maximized.
  void onConfigure(int32_t width, int32_t height, bool stateSized);
  std::optional<Event> takeEvent();
  // The connection failed: the window closes, and Lost names the socket.
  void noteLost(const base::Error& err);
  // A toplevel's close handler: the shown one's close closes the window.
  void onClose(bool fromWire);
  // Sends the wire toplevel's set_fullscreen or unset_fullscreen (ConfigureGate::StateRequest).
  void sendWireFullscreen(bool on);
  bool wireShown() {
    std::lock_guard lock(mu_);
    return wireShown_;
  }
  bool presentationCutNow() {
    std::lock_guard lock(mu_);
    return presentationCut_;
  }

  std::mutex mu_;
  WakePipe wakePipe_;
  std::unique_ptr<wl::Display> display_;
  wl::Registry* registry_ = nullptr;
  std::shared_ptr<wl::WlCompositor> compositor_;
  std::shared_ptr<wl::WlSurface> surface_;
  std::shared_ptr<wl::XdgWmBase> xdgWmBase_;
  std::shared_ptr<wl::XdgSurface> xdgSurface_;
  std::shared_ptr<wl::XdgToplevel> toplevel_;
  std::unique_ptr<wl::LibwaylandHandle> libwl_;
  std::shared_ptr<wl::ZxdgDecorationManager> decorationManager_;
  std::shared_ptr<wl::ZxdgToplevelDecoration> toplevelDecoration_;
  std::map<wl::ObjectID, std::shared_ptr<wl::WlOutput>> outputs_;
  wl::ObjectID currentOutput_ = 0;
  double envScaleFactor_ = 0;
  std::shared_ptr<wl::WlSeat> seat_;
  std::shared_ptr<wl::WlKeyboard> keyboard_;
  std::shared_ptr<wl::WlPointer> pointer_;
  std::shared_ptr<wl::WlTouch> touch_;
  wl::ObjectID shmID_ = 0;
  std::unique_ptr<wl::ShmPresenter> shm_;
  int64_t width_ = 0, height_ = 0;
  bool shouldClose_ = false;
  bool closeReported_ = false;
  std::string socketPath_;  // for messages
  std::optional<base::Error> lost_;
  bool configured_ = false;
  int64_t pendingWidth_ = 0, pendingHeight_ = 0;
  // The window's own size, which it takes back when the compositor stops sizing it
  // (leaving fullscreen or maximized answers with 0 by 0: the client's choice).
  int64_t ownWidth_ = 0, ownHeight_ = 0;
  bool compositorSized_ = false;
  wl::ConfigureGate wireGate_;  // the wire surface's configures; the library's has its own
  bool hasResize_ = false;
  bool wireShown_ = true;
  std::optional<bool> libRequested_;  // the last SetFullscreen while the library toplevel was shown
  bool presentationCut_ = false;  // the library connection was cut on purpose
  wl::Input input_;
};

base::Status waylandPlatform::Init(const Config& config) {
  if (Env("WAYLAND_DISPLAY").empty()) {
    if (Env("DISPLAY").empty()) {
      return std::unexpected(base::NewError("wayland: WAYLAND_DISPLAY not set (and DISPLAY not set for X11)"));
    }
    return std::unexpected(base::NewError("wayland: WAYLAND_DISPLAY not set"));
  }
  {
    const std::string name = Env("WAYLAND_DISPLAY");
    socketPath_ = name.starts_with('/') ? name : Env("XDG_RUNTIME_DIR") + "/" + name;
  }
  auto d = wl::Display::Connect();
  if (!d) return d.error();  // already "wayland: failed to connect to <socket>: ..."
  display_ = std::move(*d);
  if (auto st = initWire(config); !st) {
    (void)display_->Close();
    return st;
  }
  bindOutputs();
  envScaleFactor_ = detectEnvScaleFactor();
  (void)display_->Roundtrip();
  if (registry_->HasGlobal("wl_seat")) {
    if (auto st = bindSeat(); !st) logger()->Warn("wayland seat unavailable", {{"error", st.error().Message()}});
  }
  if (registry_->HasGlobal("wl_shm")) {
    auto id = registry_->BindShm(1);
    if (id) {
      shmID_ = *id;
      shm_ = std::make_unique<wl::ShmPresenter>(*display_, shmID_);
    }
  }
  tryLoadLibwayland(config);
  return {};
}

base::Status waylandPlatform::initWire(const Config& config) {
  auto reg = display_->GetRegistry();
  if (!reg) return base::Errorf("wayland: failed to get registry: {}", reg.error());
  registry_ = *reg;
  if (auto st = registry_->WaitForGlobals({"wl_compositor", "xdg_wm_base"}, 5); !st) {
    return base::Errorf("wayland: {}", st.error());
  }
  auto comp = registry_->BindCompositor(4);
  if (!comp) return base::Errorf("wayland: failed to bind compositor: {}", comp.error());
  compositor_ = wl::NewWlCompositor(*display_, *comp);
  uint32_t wm_version = std::min<uint32_t>(registry_->GlobalVersion("xdg_wm_base"), 2);
  if (wm_version == 0) wm_version = 1;
  auto wm = registry_->BindXdgWmBase(wm_version);
  if (!wm) return base::Errorf("wayland: failed to bind xdg_wm_base: {}", wm.error());
  xdgWmBase_ = wl::NewXdgWmBase(*display_, *wm);
  auto surface = compositor_->CreateSurface();
  if (!surface) return base::Errorf("wayland: failed to create surface: {}", surface.error());
  surface_ = *surface;
  auto xs = xdgWmBase_->GetXdgSurface(surface_);
  if (!xs) return base::Errorf("wayland: failed to create xdg_surface: {}", xs.error());
  xdgSurface_ = *xs;
  auto tl = xdgSurface_->GetToplevel();
  if (!tl) return base::Errorf("wayland: failed to create toplevel: {}", tl.error());
  toplevel_ = *tl;
  if (auto st = toplevel_->SetTitle(config.Title); !st) return base::Errorf("wayland: failed to set title: {}", st.error());
  if (auto st = toplevel_->SetAppID("orvane"); !st) return base::Errorf("wayland: failed to set app_id: {}", st.error());
  width_ = ownWidth_ = config.Width;
  height_ = ownHeight_ = config.Height;
  if (!config.Resizable) {
    auto w = static_cast<int32_t>(config.Width), h = static_cast<int32_t>(config.Height);
    if (auto st = toplevel_->SetMinSize(w, h); !st) return base::Errorf("wayland: failed to set min size: {}", st.error());
    if (auto st = toplevel_->SetMaxSize(w, h); !st) return base::Errorf("wayland: failed to set max size: {}", st.error());
  }
  if (registry_->HasGlobal("zxdg_decoration_manager_v1")) {

    auto id = registry_->BindZxdgDecorationManager(1);
    if (id) {
      auto mgr = wl::NewZxdgDecorationManager(*display_, *id);
      auto dec = mgr->GetToplevelDecoration(*toplevel_);
      if (dec) {
        decorationManager_ = mgr;
        toplevelDecoration_ = *dec;
        (void)toplevelDecoration_->SetMode(wl::DecorationModeServerSide);
        logger()->Info("window decorations", {{"by", "compositor"}});
      }
    }
  } else {
    logger()->Info("window decorations", {{"by", "none"}, {"reason", "the compositor offers no zxdg_decoration_manager_v1"}});
  }

  xdgSurface_->SetConfigureHandler([this](uint32_t serial) {
    const auto answer = wireGate_.Configure(serial);
    if (answer == wl::ConfigureGate::Answer::Hold) return;  // acknowledged by the frame of its size
    std::lock_guard lock(mu_);
    if (!xdgSurface_->AckConfigure(serial)) return;
    if (answer == wl::ConfigureGate::Answer::AckAndCommit && !surface_->Commit()) return;
    configured_ = true;
  });
  toplevel_->SetConfigureHandler([this](const wl::XdgToplevelConfig& c) {
    wireGate_.Toplevel(c.Width, c.Height);
    if (wireShown()) onConfigure(c.Width, c.Height, c.Fullscreen || c.Maximized);
  });
  toplevel_->SetCloseHandler([this] { onClose(true); });
  // Before the first commit: the compositor's first configure is then already the
  // fullscreen one, and the window is never shown at its own size first.
  if (config.Fullscreen) {
    if (auto st = toplevel_->SetFullscreen(0); !st) return base::Errorf("wayland: failed to ask for fullscreen: {}", st.error());
  }
  if (auto st = surface_->Commit(); !st) return base::Errorf("wayland: failed to commit surface: {}", st.error());
  if (auto st = waitForConfigure(); !st) return base::Errorf("wayland: failed to wait for configure: {}", st.error());
  if (auto st = wakePipe_.Open(); !st) return base::Errorf("wayland: wakeup pipe: {}", st.error());
  return {};
}

void waylandPlatform::onClose(bool fromWire) {
  {
    std::lock_guard lock(mu_);
    if (wireShown_ != fromWire) return;
    shouldClose_ = true;
  }
  logger()->Info("close requested by the compositor");
}

void waylandPlatform::onConfigure(int32_t width, int32_t height, bool stateSized) {
  std::lock_guard lock(mu_);
  int64_t w = width, h = height;
  if (stateSized) {
    if (w <= 0 || h <= 0) return;
    compositorSized_ = true;
  } else if (w > 0 && h > 0) {
    ownWidth_ = w;  // an interactive resize
    ownHeight_ = h;
    compositorSized_ = false;
  } else {
    if (!compositorSized_) return;
    compositorSized_ = false;
    w = ownWidth_;
    h = ownHeight_;
  }
  // A size the window already has cancels one that waits: only the latest counts.
  hasResize_ = w != width_ || h != height_;
  pendingWidth_ = w;
  pendingHeight_ = h;
}

void waylandPlatform::SetFullscreen(bool on) {
  {
    std::unique_lock lock(mu_);
    if (!wireShown_) {
      if (libwl_ == nullptr) return;
      // The wire toplevel, should a software frame make it the window, is asked then.
      libRequested_ = on;
      lock.unlock();
      libwl_->SetFullscreen(on);
      if (auto st = libwl_->Flush(); !st) logger()->Warn("fullscreen request failed", {{"error", st.error().Message()}});
      return;
    }
  }
  wireGate_.StateRequest(on, [this](bool f) { sendWireFullscreen(f); });
}

void waylandPlatform::sendWireFullscreen(bool on) {
  auto st = on ? toplevel_->SetFullscreen(0) : toplevel_->UnsetFullscreen();
  if (!st) logger()->Warn("fullscreen request failed", {{"error", st.error().Message()}});
}

base::Status waylandPlatform::waitForConfigure() {
  // A busy compositor may take many round trips to answer the first commit: wait for a
  // time, not for a count of round trips.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (auto st = display_->Roundtrip(); !st) return base::Errorf("roundtrip failed: {}", st.error());
    {
      std::lock_guard lock(mu_);
      if (configured_) return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::unexpected(base::NewError("timeout waiting for configure"));
}

void waylandPlatform::bindOutputs() {
  for (uint32_t name : registry_->FindAllGlobals("wl_output")) {
    auto g = registry_->GetGlobal(name);
    if (!g) continue;
    uint32_t version = std::min<uint32_t>(g->Version, 4);
    auto id = registry_->Bind(name, "wl_output", version);
    if (!id) {
      logger()->Warn("failed to bind wl_output", {{"name", static_cast<uint64_t>(name)}, {"error", id.error().Message()}});
      continue;
    }
    auto out = wl::NewWlOutput(*display_, *id);
    wl::ObjectID oid = *id;
    out->SetScaleHandler([oid](int32_t scale) {
      logger()->Info("wl_output scale changed", {{"output", static_cast<uint64_t>(oid)}, {"scale", static_cast<int64_t>(scale)}});
    });
    {
      std::lock_guard lock(mu_);
      outputs_[oid] = out;
    }
    logger()->Info("bound wl_output", {{"id", static_cast<uint64_t>(oid)}, {"version", static_cast<uint64_t>(version)}});
  }
  surface_->SetEnterHandler([this](wl::ObjectID output) {
    {
      std::lock_guard lock(mu_);
      currentOutput_ = output;
    }
    logger()->Info("surface entered output", {{"output", static_cast<uint64_t>(output)}});
  });
  surface_->SetLeaveHandler([this](wl::ObjectID output) {
    {
      std::lock_guard lock(mu_);
      if (currentOutput_ == output) currentOutput_ = 0;
    }
    logger()->Info("surface left output", {{"output", static_cast<uint64_t>(output)}});
  });
}

base::Status waylandPlatform::bindSeat() {
  uint32_t version = registry_->GlobalVersion("wl_seat");
  if (version == 0) return std::unexpected(base::NewError("wl_seat not available"));
  version = std::min<uint32_t>(version, 7);
  auto id = registry_->BindSeat(version);
  if (!id) return base::Errorf("failed to bind seat: {}", id.error());
  seat_ = wl::NewWlSeat(*display_, *id, version);
  // Capabilities come with the binding and again whenever a device comes or goes; the
  // handler runs on the thread that dispatches, as every device request here does.
  seat_->SetCapabilitiesHandler([this](uint32_t caps) { followSeat(caps); });
  if (auto st = display_->Roundtrip(); !st) return base::Errorf("roundtrip failed: {}", st.error());
  return {};
}

void waylandPlatform::followSeat(uint32_t caps) {
  const wl::ObjectID own = surface_->ID();
  // A device that went is released; before seat version 3 there is no release request,
  // and it is only forgotten.
  auto drop = [this, caps](auto& device, uint32_t bit) {
    if (device == nullptr || (caps & bit) != 0) return;
    if (seat_->Version() >= 3) {
      (void)device->Release();
    } else {
      display_->MarkDestroyed(device->ID());
    }
    device.reset();
  };
  drop(keyboard_, wl::SeatCapabilityKeyboard);
  drop(pointer_, wl::SeatCapabilityPointer);
  drop(touch_, wl::SeatCapabilityTouch);
  if (keyboard_ == nullptr && (caps & wl::SeatCapabilityKeyboard) != 0) {
    if (auto k = seat_->GetKeyboard()) {
      keyboard_ = *k;
      // The handler outlives neither the keyboard nor its release: a plain pointer will do.
      wl::WlKeyboard* keyboard = keyboard_.get();
      keyboard_->SetKeyHandler([this, own, keyboard](const wl::KeyboardKeyEvent& e) {
        input_.Key(e, keyboard->FocusedSurface() == own);
      });
      keyboard_->SetModifiersHandler([this](const wl::KeyboardModifiersEvent& e) { input_.Modifiers(e); });
      keyboard_->SetLeaveHandler([this, own](const wl::KeyboardLeaveEvent& e) {
        if (e.Surface == own) input_.KeyboardLeave();
      });
    }
  }
  if (pointer_ == nullptr && (caps & wl::SeatCapabilityPointer) != 0) {
    if (auto p = seat_->GetPointer()) {
      pointer_ = *p;
      pointer_->SetEnterHandler([this, own](const wl::PointerEnterEvent& e) { input_.PointerEnter(e, e.Surface == own); });
      pointer_->SetLeaveHandler([this, own](const wl::PointerLeaveEvent& e) { input_.PointerLeave(e, e.Surface == own); });
      pointer_->SetMotionHandler([this](const wl::PointerMotionEvent& e) { input_.PointerMotion(e); });
      pointer_->SetButtonHandler([this](const wl::PointerButtonEvent& e) { input_.PointerButton(e); });
      pointer_->SetAxisHandler([this](const wl::PointerAxisEvent& e) { input_.PointerAxis(e); });
    }
  }
  if (touch_ == nullptr && (caps & wl::SeatCapabilityTouch) != 0) {
    if (auto t = seat_->GetTouch()) {
      touch_ = *t;
      touch_->SetDownHandler([this, own](const wl::TouchDownEvent& e) { input_.TouchDown(e, e.Surface == own); });
      touch_->SetUpHandler([this](const wl::TouchUpEvent& e) { input_.TouchUp(e); });
      touch_->SetMotionHandler([this](const wl::TouchMotionEvent& e) { input_.TouchMotion(e); });
      touch_->SetCancelHandler([this] { input_.TouchCancel(); });
    }
  }
}

void waylandPlatform::tryLoadLibwayland(const Config& config) {
  auto comp = registry_->GetGlobalByInterface("wl_compositor");
  auto wm = registry_->GetGlobalByInterface("xdg_wm_base");
  if (!comp || !wm) {
    logger()->Warn("wl_compositor or xdg_wm_base not found in registry, Vulkan surface unavailable");
    return;
  }
  wl::LibwaylandGlobals g{comp->Name, comp->Version, wm->Name, wm->Version};
  g.Fullscreen = config.Fullscreen;
  // Whether the compositor decorates was said once, when the wire toplevel asked.
  if (auto dec = registry_->GetGlobalByInterface("zxdg_decoration_manager_v1")) {
    g.DecorationName = dec->Name;
    g.DecorationVersion = dec->Version;
  }
  if (auto seat = registry_->GetGlobalByInterface("wl_seat")) {
    g.SeatName = seat->Name;
    g.SeatVersion = seat->Version;
  }
  auto h = wl::OpenLibwayland(g);
  if (!h) {
    logger()->Warn("libwayland-client not available, using software backend", {{"error", h.error().Message()}});
    return;
  }
  libwl_ = std::move(*h);
  libwl_->SetTitle(config.Title);
  libwl_->SetAppID("orvane");
  if (!config.Resizable) {
    libwl_->SetMinSize(static_cast<int32_t>(config.Width), static_cast<int32_t>(config.Height));
    libwl_->SetMaxSize(static_cast<int32_t>(config.Width), static_cast<int32_t>(config.Height));
  }
  {
    std::lock_guard lock(mu_);
    wireShown_ = false;
  }
  // The library toplevel is the window until a software frame shows the wire one.
  wl::LibwaylandCallbacks cb;
  cb.OnToplevelConfigure = [this](int32_t w, int32_t h2, bool stateSized) {
    if (!wireShown()) onConfigure(w, h2, stateSized);
  };
  cb.OnClose = [this] { onClose(false); };
  wl::LibwaylandHandle* lib = libwl_.get();
  auto own = [lib](uint32_t surface) { return surface != 0 && surface == lib->SurfaceID(); };
  cb.OnPointerEnter = [this, own](const wl::PointerEnterEvent& e) { input_.PointerEnter(e, own(e.Surface)); };
  cb.OnPointerLeave = [this, own](const wl::PointerLeaveEvent& e) { input_.PointerLeave(e, own(e.Surface)); };
  cb.OnPointerMotion = [this](const wl::PointerMotionEvent& e) { input_.PointerMotion(e); };
  cb.OnPointerButton = [this](const wl::PointerButtonEvent& e) { input_.PointerButton(e); };
  cb.OnPointerAxis = [this](const wl::PointerAxisEvent& e) { input_.PointerAxis(e); };
  cb.OnKey = [this, own, lib](const wl::KeyboardKeyEvent& e) { input_.Key(e, own(lib->KeyboardFocus())); };
  cb.OnModifiers = [this](const wl::KeyboardModifiersEvent& e) { input_.Modifiers(e); };
  cb.OnKeyboardLeave = [this, own](const wl::KeyboardLeaveEvent& e) {
    if (own(e.Surface)) input_.KeyboardLeave();
  };
  cb.OnTouchDown = [this, own](const wl::TouchDownEvent& e) { input_.TouchDown(e, own(e.Surface)); };
  cb.OnTouchUp = [this](const wl::TouchUpEvent& e) { input_.TouchUp(e); };
  cb.OnTouchMotion = [this](const wl::TouchMotionEvent& e) { input_.TouchMotion(e); };
  cb.OnTouchCancel = [this] { input_.TouchCancel(); };
  libwl_->SetCallbacks(std::move(cb));
  logger()->Info("native surface ready via libwayland-client",
                 {{"display", Hex(libwl_->Display())}, {"surface", Hex(libwl_->Surface())}});
}

double waylandPlatform::ScaleFactor() {
  std::lock_guard lock(mu_);
  if (currentOutput_ != 0) {
    auto it = outputs_.find(currentOutput_);
    if (it != outputs_.end() && it->second->Scale() > 0) return it->second->Scale();
  }
  int32_t largest = 1;
  for (const auto& [id, out] : outputs_) largest = std::max(largest, out->Scale());
  if (largest > 1) return largest;
  if (envScaleFactor_ > 0) return envScaleFactor_;
  return 1;
}

std::optional<Event> waylandPlatform::takeEvent() {
  std::lock_guard lock(mu_);
  if (hasResize_) {
    width_ = pendingWidth_;
    height_ = pendingHeight_;
    hasResize_ = false;
    return Event{EventResize, width_, height_, width_, height_};
  }
  if (shouldClose_) {
    if (closeReported_) return Event{EventNone};
    closeReported_ = true;
    return Event{EventClose};
  }
  return std::nullopt;
}

void waylandPlatform::noteLost(const base::Error& err) {
  logger()->Error("wayland dispatch error", {{"error", err.Message()}});
  std::lock_guard lock(mu_);
  if (!lost_) {
    lost_ = base::Errorf("wayland: lost the connection to the compositor at {}: {}", base::Quote(socketPath_), err);
  }
  shouldClose_ = true;
}

Event waylandPlatform::PollEvents() {
  if (display_ == nullptr) return Event{EventNone};
  if (auto ev = takeEvent()) return *ev;
  auto st = display_->Dispatch();
  if (st && libwl_ != nullptr && !presentationCutNow()) st = libwl_->PollEvents();
  if (!st) {
    noteLost(st.error());
    std::lock_guard lock(mu_);
    if (closeReported_) return Event{EventNone};
    closeReported_ = true;
    return Event{EventClose};
  }
  if (auto ev = takeEvent()) return *ev;
  return Event{EventNone};
}

// Only the toplevels' events are taken: their handlers change nothing but the window
// state under mu_ and send nothing, so they cannot interleave with a frame's requests.
void waylandPlatform::PollWindowState() {
  if (display_ == nullptr || toplevel_ == nullptr) return;
  auto st = display_->DispatchObject(toplevel_->ID());
  if (st && libwl_ != nullptr && !presentationCutNow()) st = libwl_->PollToplevel();
  if (!st) noteLost(st.error());
}

void waylandPlatform::WaitEvents() {
  if (display_ == nullptr || display_->Fd() < 0) return;
  pollfd fds[3] = {{display_->Fd(), POLLIN | POLLERR, 0}, {wakePipe_.ReadFd(), POLLIN, 0}, {-1, POLLIN, 0}};
  bool libPending = false;
  if (libwl_ != nullptr && !presentationCutNow()) {
    fds[2].fd = libwl_->Fd();
    // The render thread's driver reads this connection while it presents, and may have
    // queued the window's events without leaving anything on the socket.
    libPending = libwl_->HasPending();
  }
  if (display_->HasPending()) fds[0].events = 0;  // nothing to wait for: queued events
  int timeout = display_->HasPending() || libPending ? 0 : -1;
  int r;
  do {
    r = ::poll(fds, 3, timeout);
  } while (r < 0 && errno == EINTR);
  if (wakePipe_.IsOpen()) drainPipe(wakePipe_.ReadFd());
}

base::Status waylandPlatform::BlitPixels(std::span<const uint8_t> pixels, int64_t width, int64_t height) {
  if (shm_ == nullptr || surface_ == nullptr) return std::unexpected(base::NewError("wayland: blit: no wl_shm"));
  // The wire toplevel is the window from before its first buffer is committed: the
  // compositor may answer that commit with a configure at once (a maximized size), and the
  // main thread, taking it in, must already size the window by it. Set after the commit,
  // the flag would let such a configure pass as the hidden toplevel's, never resized to
  // nor acknowledged.
  {
    std::lock_guard lock(mu_);
    if (!wireShown_) {
      wireShown_ = true;
      logger()->Info("software frames shown on the wire surface");
      // The fullscreen state last asked of the library toplevel, the window until now.
      if (auto on = std::exchange(libRequested_, std::nullopt)) {
        wireGate_.StateRequest(*on, [this](bool f) { sendWireFullscreen(f); });
      }
    }
  }
  // A configure that asked for this size is acknowledged by the commit that shows it.
  if (auto serial = wireGate_.Frame(width, height)) {
    if (auto st = xdgSurface_->AckConfigure(*serial); !st) return st;
  }
  if (auto st = shm_->Present(*surface_, pixels, width, height); !st) return st;
  wireGate_.Committed([this](bool on) { sendWireFullscreen(on); });
  return {};
}

void waylandPlatform::Destroy() {
  std::lock_guard lock(mu_);
  wakePipe_.Close();
  if (libwl_ != nullptr) {
    libwl_->Close();
    libwl_.reset();
  }
  if (touch_ != nullptr) (void)touch_->Release();
  touch_.reset();
  if (pointer_ != nullptr) (void)pointer_->Release();
  pointer_.reset();
  if (keyboard_ != nullptr) (void)keyboard_->Release();
  keyboard_.reset();
  seat_.reset();
  if (shm_ != nullptr) shm_->Release();
  shm_.reset();
  if (toplevelDecoration_ != nullptr) (void)toplevelDecoration_->Destroy();
  toplevelDecoration_.reset();
  if (decorationManager_ != nullptr) (void)decorationManager_->Destroy();
  decorationManager_.reset();
  if (toplevel_ != nullptr) (void)toplevel_->Destroy();
  toplevel_.reset();
  if (xdgSurface_ != nullptr) (void)xdgSurface_->Destroy();
  xdgSurface_.reset();
  if (surface_ != nullptr) (void)surface_->Destroy();
  surface_.reset();
  if (xdgWmBase_ != nullptr) (void)xdgWmBase_->Destroy();
  xdgWmBase_.reset();
  outputs_.clear();
  compositor_.reset();
  if (display_ != nullptr) (void)display_->Close();
}

}  // namespace

std::unique_ptr<Platform> NewWaylandPlatform(std::chrono::steady_clock::time_point start) {
  return std::make_unique<waylandPlatform>(start);
}

}  // namespace orvane::platform
