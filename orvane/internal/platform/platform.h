// The window-platform contract between the framework and a window system, the choice
// of window system, the optional pixel blit, and the wake pipe that lets any thread end
// a blocking WaitEvents.
//
//   auto p = platform::New();                       // X11 or Wayland, from the environment
//   if (auto s = p->Init({.Title = "demo", .Width = 800, .Height = 600}); !s) return s;
//   while (!p->ShouldClose()) {
//     p->WaitEvents();
//     for (auto ev = p->PollEvents(); ev.Type != platform::EventNone; ev = p->PollEvents()) { ... }
//   }
//   p->Destroy();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "hessel/input.h"

namespace orvane::platform {

struct Config {
  std::string Title;
  int64_t Width = 0;  // logical: the window has Width x ScaleFactor() pixels
  int64_t Height = 0;
  bool Resizable = false;
  bool Fullscreen = false;
  bool Frameless = false;
};

// EventExpose: the window system lost part of the shown frame (another window uncovered
// it); a new frame repaints it.
enum EventType : uint8_t { EventNone = 0, EventClose = 1, EventResize = 2, EventExpose = 3 };

// A window event; sizes are set for resize only: Width and Height logical (physical
// divided by the scale factor, truncated), the others in pixels.
struct Event {
  EventType Type = EventNone;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t PhysicalWidth = 0;
  int64_t PhysicalHeight = 0;
};

struct PrepareFrameResult {
  bool ScaleChanged = false;
  double ScaleFactor = 1;
  uint32_t PhysicalWidth = 0;
  uint32_t PhysicalHeight = 0;
};

// One window on one window system. PollEvents returns one window event per call, each
// event once, and runs the input callbacks on the calling thread; positions in pointer
// and scroll events are logical, whatever the window system counts in. WakeUp may be called
// from any thread; everything else is main-thread only except where noted.
class Platform {
 public:
  using PointerCallback = std::function<void(const hessel::PointerEvent&)>;
  using ScrollCallback = std::function<void(const hessel::ScrollEvent&)>;
  using KeyCallback = std::function<void(hessel::Key, hessel::Modifiers, bool)>;
  using CharCallback = std::function<void(int32_t)>;
  using HitTestCallback = std::function<hessel::HitTestResult(double, double)>;

  virtual ~Platform() = default;

  virtual base::Result<std::string> ClipboardRead() { return std::string(); }
  virtual base::Status ClipboardWrite(std::string_view) { return base::Ok(); }
  virtual void CloseWindow() = 0;
  virtual bool DarkMode() { return false; }
  virtual void Destroy() = 0;
  virtual float FontScale() { return 1; }
  // Native display and window for the GPU surface (render thread).
  virtual std::pair<uintptr_t, uintptr_t> GetHandle() = 0;
  virtual bool HighContrast() { return false; }
  virtual bool InSizeMove() { return false; }
  virtual base::Status Init(const Config& config) = 0;
  virtual bool IsFrameless() { return false; }
  virtual bool IsMaximized() { return false; }
  virtual std::pair<int64_t, int64_t> LogicalSize() { return {0, 0}; }
  virtual void Maximize() {}
  virtual void Minimize() {}
  virtual std::pair<int64_t, int64_t> PhysicalSize() = 0;
  virtual Event PollEvents() = 0;
  // Main thread, while the render thread draws a frame (which may wait on the window
  // system for a long time): reads what the window system has sent and takes in the
  // window's close request, so that ShouldClose reports it, and its new size, without
  // running a callback or answering anything. Everything else stays queued, in order, for
  // PollEvents, which also reports what this took in.
  virtual void PollWindowState() {}
  // Render thread.
  virtual PrepareFrameResult PrepareFrame() = 0;
  virtual bool ReduceMotion() { return false; }
  virtual double ScaleFactor() = 0;
  // Window pixels per logical unit of the sizes and positions this platform delivers:
  // the framework's scale for frames and canvases. A platform that leaves scaling to the
  // window system (its buffers in surface units) reports 1 whatever ScaleFactor says.
  virtual double ContentScale() { return ScaleFactor(); }
  virtual void SetCharCallback(CharCallback cb) = 0;
  virtual void SetCursor(int64_t) {}
  virtual void SetFrameless(bool) {}
  virtual void SetHitTestCallback(HitTestCallback) {}
  virtual void SetKeyCallback(KeyCallback cb) = 0;
  virtual void SetModalFrameCallback(std::function<void()>) {}
  virtual void SetPointerCallback(PointerCallback cb) = 0;
  virtual void SetScrollCallback(ScrollCallback cb) = 0;
  virtual bool ShouldClose() = 0;
  // Why the window system went away (the server or compositor died), naming the display
  // or socket; no error while it holds or after an ordinary close.
  virtual base::Status Lost() { return base::Ok(); }
  virtual void SyncFrame() {}
  // Render thread, just before the GPU driver presents a frame of this many pixels: a
  // window system that holds a size change until a frame shows it (a Wayland configure)
  // acknowledges the change now, so that the driver's commit carries it.
  virtual void FramePresenting(int64_t /*width*/, int64_t /*height*/) {}
  // Render thread, once the GPU driver presented that frame (its commit made): a window
  // system that applies an acknowledged change with that commit may now be asked again
  // what it could have judged by the state from before it.
  virtual void FramePresented() {}
  // Any thread: asks the window system to show the window fullscreen (on) or at its own
  // size (off); the size that follows arrives as a resize event.
  virtual void SetFullscreen(bool) {}
  // Any thread, once the window is closing: ends a wait of the GPU surface on the window
  // system that would not end by itself (a compositor that stops sending frame callbacks
  // while idle) by cutting the connection the surface presents through. The window shows
  // no frame after it; the connection's loss is not reported by Lost.
  virtual void InterruptPresentation() {}
  virtual void WaitEvents() = 0;
  virtual void WakeUp() = 0;
};

// Shows RGBA8 frames (rows top to bottom) in the window; asked for with dynamic_cast.
class PixelBlitter {
 public:
  virtual ~PixelBlitter() = default;
  virtual base::Status BlitPixels(std::span<const uint8_t> pixels, int64_t width, int64_t height) = 0;
  // Whether frames that a CPU device drew reach the window more cheaply through
  // BlitBGRARows than through the GPU driver's own presentation on this window system.
  virtual bool PrefersCPUDeviceFrames() const { return false; }
  // A frame read back from a BGRA8 texture: B, G, R, A bytes, rows top to bottom and
  // `stride` bytes apart. Offered where PrefersCPUDeviceFrames is true.
  virtual base::Status BlitBGRARows(std::span<const uint8_t>, int64_t, int64_t, int64_t) {
    return base::NewError("platform: this window shows no BGRA rows");
  }
};

// The package logger; silent until SetLogger installs one (nullptr restores silence).
void SetLogger(std::shared_ptr<base::Logger> logger);
std::shared_ptr<base::Logger> logger();

// The value of the environment variable `name`; empty where it is not set.
std::string Env(const char* name);

// A non-blocking, close-on-exec pipe that wakes WaitEvents. Descriptors are -1 while
// no pipe is open.
class WakePipe {
 public:
  WakePipe() = default;
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe() { Close(); }

  // Open, Close, IsOpen, ReadFd and Wait belong to the thread that waits; WakeUp may come
  // from any thread, also while that one closes the pipe.
  base::Status Open();
  void Close();
  bool IsOpen() const { return fds_[0] >= 0; }
  int ReadFd() const { return fds_[0]; }
  // Writes one byte; a full pipe already wakes the waiter, so failures are ignored.
  void WakeUp() const;
  // Blocks until conn_fd has input or an error, or the pipe was written; returns at once
  // when conn_fd is below 0. Every wake-up written before is consumed.
  void Wait(int conn_fd) const;

 private:
  // Held while the write end is used or changed, so that a wake-up never writes to a
  // descriptor closed (and perhaps reused) under it.
  mutable std::mutex writeMu_;
  std::array<int, 2> fds_{-1, -1};
};

// Empties a non-blocking pipe.
void drainPipe(int fd);

// The window-system choice: Wayland when WAYLAND_DISPLAY is set, else X11 when DISPLAY
// is set, else Wayland. The platform is not yet initialised.
std::unique_ptr<Platform> New();

}  // namespace orvane::platform
