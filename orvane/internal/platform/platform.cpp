#include "orvane/internal/platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "orvane/internal/platform/wayland_platform.h"
#include "orvane/internal/platform/x11/platform.h"

namespace orvane::platform {

namespace {

base::LoggerSlot& LoggerStore() {
  static base::LoggerSlot* slot = new base::LoggerSlot;  // never destroyed: logged to at exit
  return *slot;
}

}  // namespace

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void SetLogger(std::shared_ptr<base::Logger> l) { LoggerStore().Set(std::move(l)); }
std::shared_ptr<base::Logger> logger() { return LoggerStore().Get(); }

// ---- Wake pipe ----

base::Status WakePipe::Open() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return base::NewError(std::strerror(errno));
  std::lock_guard lock(writeMu_);
  fds_ = {fds[0], fds[1]};
  return base::Ok();
}

void WakePipe::Close() {
  std::lock_guard lock(writeMu_);
  if (fds_[0] >= 0) {
    close(fds_[0]);
    close(fds_[1]);
  }
  fds_ = {-1, -1};
}

void WakePipe::WakeUp() const {
  std::lock_guard lock(writeMu_);
  if (fds_[1] < 0) return;
  const uint8_t byte = 0;
  (void)!write(fds_[1], &byte, 1);
}

void WakePipe::Wait(int conn_fd) const {
  if (conn_fd < 0) return;
  pollfd fds[2] = {{conn_fd, POLLIN | POLLERR, 0}, {fds_[0], POLLIN, 0}};
  (void)poll(fds, fds_[0] >= 0 ? 2 : 1, -1);
  if (fds_[0] >= 0) drainPipe(fds_[0]);
}

void drainPipe(int fd) {
  uint8_t buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

namespace {

// ---- X11 adapter ----

class x11Platform final : public Platform, public PixelBlitter {
 public:
  explicit x11Platform(std::chrono::steady_clock::time_point start) : inner_(start) {}

  base::Status Init(const Config& c) override {
    if (auto s = inner_.Init({c.Title, c.Width, c.Height, c.Resizable, c.Fullscreen, c.Frameless}); !s) return s;
    if (auto s = wakePipe_.Open(); !s) {
      inner_.Destroy();
      return base::Errorf("x11: wakeup pipe: {}", s.error());
    }
    return base::Ok();
  }

  void CloseWindow() override { inner_.CloseWindow(); }
  void Destroy() override {
    wakePipe_.Close();
    inner_.Destroy();
  }
  std::pair<uintptr_t, uintptr_t> GetHandle() override { return inner_.GetHandle(); }
  std::pair<int64_t, int64_t> PhysicalSize() override { return inner_.GetSize(); }

  Event PollEvents() override {
    const x11::PlatformEvent ev = inner_.PollEvents();
    switch (ev.Type) {
      case x11::EventType::EventTypeClose: return {EventClose, 0, 0, 0, 0};
      case x11::EventType::EventTypeExpose: return {EventExpose, 0, 0, 0, 0};
      case x11::EventType::EventTypeResize: {
        const double scale = ScaleFactor();
        return {EventResize, static_cast<int64_t>(static_cast<double>(ev.Width) / scale),
                static_cast<int64_t>(static_cast<double>(ev.Height) / scale), ev.Width, ev.Height};
      }
      default: return {};
    }
  }

  PrepareFrameResult PrepareFrame() override {
    const auto [w, h] = inner_.GetSize();
    return {false, ScaleFactor(), static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  }
  double ScaleFactor() override { return inner_.ScaleFactor(); }
  void SetCharCallback(CharCallback cb) override { inner_.SetCharCallback(std::move(cb)); }
  void SetKeyCallback(KeyCallback cb) override { inner_.SetKeyCallback(std::move(cb)); }
  // The server reports pixels; the application gets logical positions.
  void SetPointerCallback(PointerCallback cb) override { inner_.SetPointerCallback(logical(std::move(cb))); }
  void SetScrollCallback(ScrollCallback cb) override { inner_.SetScrollCallback(logical(std::move(cb))); }
  bool ShouldClose() override { return inner_.ShouldClose(); }
  base::Status Lost() override { return inner_.Lost(); }
  // A drain that stopped at its limit after a reply wait leaves events read ahead of the
  // reply in the connection's queue, which the socket's readiness does not show.
  void WaitEvents() override {
    if (inner_.Pending()) return;
    wakePipe_.Wait(inner_.Fd());
  }
  void WakeUp() override { wakePipe_.WakeUp(); }

  base::Status BlitPixels(std::span<const uint8_t> pixels, int64_t width, int64_t height) override {
    return inner_.BlitPixels(pixels, width, height);
  }
  // Mesa's software drivers present to X11 with one image request of the whole frame
  // (shared memory only where the server has DRI3, and never through EGL), which Xvfb and
  // other servers without DRI3 take into a freshly allocated buffer every frame; the
  // platform's blit sends it in bands of ordinary requests instead.
  bool PrefersCPUDeviceFrames() const override { return true; }
  base::Status BlitBGRARows(std::span<const uint8_t> pixels, int64_t width, int64_t height,
                            int64_t stride) override {
    return inner_.BlitPixels(pixels, width, height, {.Stride = stride, .BGRA = true});
  }

 private:
  // cb with the event's X and Y divided by the scale factor.
  template <class Event>
  std::function<void(const Event&)> logical(std::function<void(const Event&)> cb) {
    if (cb == nullptr) return nullptr;
    return [this, cb = std::move(cb)](const Event& e) {
      Event scaled = e;
      scaled.X /= ScaleFactor();
      scaled.Y /= ScaleFactor();
      cb(scaled);
    };
  }

  x11::Platform inner_;
  WakePipe wakePipe_;
};

}  // namespace

std::unique_ptr<Platform> New() {
  const std::string wayland = Env("WAYLAND_DISPLAY");
  if (!wayland.empty()) {
    logger()->Info("platform selected", {{"type", "wayland"}, {"WAYLAND_DISPLAY", wayland}});
    return NewWaylandPlatform(std::chrono::steady_clock::now());
  }
  const std::string display = Env("DISPLAY");
  if (!display.empty()) {
    logger()->Info("platform selected", {{"type", "x11"}, {"DISPLAY", display}});
    x11::SetLogger(std::make_shared<base::Logger>(logger()->WithGroup("x11")));
    return std::make_unique<x11Platform>(std::chrono::steady_clock::now());
  }
  logger()->Info("platform selected", {{"type", "wayland"}, {"reason", "default (no WAYLAND_DISPLAY or DISPLAY)"}});
  // Its Init then names both variables.
  return NewWaylandPlatform(std::chrono::steady_clock::now());
}

}  // namespace orvane::platform
