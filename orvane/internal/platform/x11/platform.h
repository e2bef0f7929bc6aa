// The X11 window platform: one top-level window on the system's own wire connection,
// its events and input translated into hessel records, software frames shown with
// PutImage, and an Xlib display opened only to hand its pointer to the GPU surface.
//
//   x11::Platform p(std::chrono::steady_clock::now());
//   if (auto s = p.Init({.Title = "demo", .Width = 800, .Height = 600}); !s) return s;
//   while (!p.ShouldClose()) { auto ev = p.PollEvents(); ... }
//   p.Destroy();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>
#include <vector>
#include <deque>
#include <map>

#include "base/dynamic_library.h"
#include "base/error.h"
#include "hessel/input.h"
#include "orvane/internal/platform/x11/connection.h"

namespace orvane::platform::x11 {

// Expose: the server lost part of the window's contents (another window uncovered it),
// which only a new frame brings back.
enum class EventType : uint8_t { EventTypeNone = 0, EventTypeClose = 1, EventTypeResize = 2, EventTypeExpose = 3 };

struct PlatformEvent {
  EventType Type = EventType::EventTypeNone;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct Config {
  std::string Title;
  int64_t Width = 0;
  int64_t Height = 0;
  bool Resizable = false;
  bool Fullscreen = false;
  bool Frameless = false;
};

// Button numbers and state-mask bits of the core protocol.
enum : uint8_t {
  x11ButtonLeft = 1, x11ButtonMiddle = 2, x11ButtonRight = 3, x11ButtonScrollUp = 4, x11ButtonScrollDown = 5,
  x11ButtonScrollLeft = 6, x11ButtonScrollRight = 7, x11ButtonX1 = 8, x11ButtonX2 = 9,
};
enum : uint16_t {
  x11ModShift = 1, x11ModLock = 2, x11ModControl = 4, x11ModMod1 = 8, x11ModMod2 = 16, x11ModMod3 = 32,
  x11ModMod4 = 64, x11ModMod5 = 128, x11ModButton1 = 256, x11ModButton2 = 512, x11ModButton3 = 1024,
};

// Physical key of an X keycode (evdev numbering).
hessel::Key x11KeycodeToKey(uint8_t keycode);
// Text of a keysym; empty for keys without text.
std::u32string KeysymToString(Keysym keysym);
// The first positive "Xft.dpi:" value of a resource database, else 0.
double parseXftDPI(std::string_view resources);
// The scale factor from a resource database and the screen's physical width.
double scaleFromScreen(std::string_view resources, uint16_t width_px, uint16_t width_mm);

// How the 4-byte pixels of a blit lie in memory: rows Stride bytes apart (0: packed
// rows), channels in R, G, B, A order or, with BGRA, B, G, R, A (a BGRA8 texture read
// back).
struct PixelRows {
  int64_t Stride = 0;
  bool BGRA = false;
};

// The Xlib display handed to the GPU surface; a second connection the platform never
// reads or writes.
struct xlibHandle {
  using CloseFn = int (*)(void*);
  std::shared_ptr<base::DynamicLibrary> lib;
  uintptr_t display = 0;
  CloseFn xCloseDisplay = nullptr;

  // Closes the display, unless its server hung up: Xlib ends the process when it finds
  // its connection broken, so such a display is left to the process's end.
  void close();
};

class Platform {
 public:
  using PointerCallback = std::function<void(const hessel::PointerEvent&)>;
  using ScrollCallback = std::function<void(const hessel::ScrollEvent&)>;
  using KeyCallback = std::function<void(hessel::Key, hessel::Modifiers, bool)>;
  using CharCallback = std::function<void(int32_t)>;

  explicit Platform(std::chrono::steady_clock::time_point start_time) : startTime_(start_time) {}
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  ~Platform() { Destroy(); }

  // config's size is logical: the window is made at that size times the scale factor.
  base::Status Init(const Config& config);
  // Init over a connection already set up (tests use a fake server).
  base::Status InitWithConnection(std::unique_ptr<Connection> conn, const Config& config);
  PlatformEvent PollEvents();
  // Why the connection to the server ended, naming the display; no error while it holds.
  base::Status Lost();
  bool ShouldClose();
  void CloseWindow();
  std::pair<int64_t, int64_t> GetSize();
  std::pair<uintptr_t, uintptr_t> GetHandle();
  int Fd();
  // Events already read from the socket and not yet handled: a wait on Fd() would not
  // end for them.
  bool Pending();
  // Read afresh from the resource database whenever its Xft.dpi changes; any thread.
  double ScaleFactor() const {
    const double s = scaleFactor_.load(std::memory_order_relaxed);
    return s > 0 ? s : 1;
  }
  void SetPointerCallback(PointerCallback cb);
  void SetScrollCallback(ScrollCallback cb);
  void SetKeyCallback(KeyCallback cb);
  void SetCharCallback(CharCallback cb);
  // RGBA bytes, rows top to bottom, converted once into the root visual's layout.
  base::Status BlitPixels(std::span<const uint8_t> pixels, int64_t width, int64_t height);
  // The same from rows laid out as `rows` says. The frame goes out in bands of one
  // ordinary request each, which the server reads into the buffer it keeps for requests
  // (one image of a whole large frame would make it allocate a new buffer every frame).
  base::Status BlitPixels(std::span<const uint8_t> pixels, int64_t width, int64_t height, const PixelRows& rows);
  void Destroy();

  // Most events one PollEvents call reads from the socket before it answers.
  static constexpr int kMaxDrain = 256;

 private:
  friend class PlatformPeer;

  void queueEvent(PlatformEvent ev);
  PlatformEvent handleEvent(const Event& ev);
  static double queryScaleFactor(Connection& conn);
  // The root window's resource database changed: a new Xft.dpi is a new scale, reported
  // as a resize to the same pixels (a new logical size).
  PlatformEvent resourcesChanged();
  // The server's keyboard mapping changed (another layout): keysyms are read anew.
  void keyboardMappingChanged();

  // Input translation. trackPointer and trackButton update the tracked pointer state;
  // inside is set by crossing events only.
  void trackPointer(const InputEventFields& ev, std::optional<bool> inside);
  void trackButton(const InputEventFields& ev, hessel::Buttons mask, bool pressed);
  void handleMotionNotify(const MotionNotifyEvent& ev);
  void handleButtonPress(const ButtonPressEvent& ev);
  void handleButtonRelease(const ButtonReleaseEvent& ev);
  void handleEnterNotify(const EnterNotifyEvent& ev);
  void handleLeaveNotify(const LeaveNotifyEvent& ev);
  void handleScrollButton(uint8_t button, uint16_t state, double x, double y);
  void handleGenericEvent(const GenericEvent& ev);
  void handleXITouchEvent(const XIDeviceEvent& ev);
  void handleKeyEvent(uint8_t keycode, uint16_t state, bool pressed);
  // The window lost the keyboard focus: the keys it reported pressed are reported
  // released, as their releases go to another window.
  void handleFocusOut(const FocusOutEvent& ev);
  hessel::PointerEvent createPointerEvent(hessel::PointerEventType type, hessel::Button button, uint16_t state,
                                          double x, double y) const;
  void dispatchPointerEvent(const hessel::PointerEvent& ev);
  void dispatchScrollEvent(const hessel::ScrollEvent& ev);
  void dispatchKeyEvent(hessel::Key key, hessel::Modifiers mods, bool pressed);
  std::chrono::nanoseconds eventTimestamp() const;

  std::mutex mu_;
  std::unique_ptr<Connection> conn_;
  std::optional<xlibHandle> xlib_;
  StandardAtoms atoms_;
  ResourceID window_ = 0;
  std::optional<XIExtension> xi_;
  std::optional<KeyboardMapping> keymap_;
  int64_t width_ = 0, height_ = 0;
  bool shouldClose_ = false;
  std::string displayName_;  // DISPLAY, for messages
  std::optional<base::Error> lost_;
  bool configured_ = false;
  std::deque<PlatformEvent> events_;
  std::mutex eventMu_;
  double mouseX_ = 0, mouseY_ = 0;
  hessel::Buttons buttons_{};
  hessel::Modifiers modifiers_{};
  // Keycodes whose press went to the key callback and whose release has not.
  std::set<uint8_t> pressedKeys_;
  bool mouseInWindow_ = false;
  std::set<uint32_t> activeTouches_;
  uint32_t primaryTouch_ = 0;
  bool hasPrimary_ = false;
  ResourceID cursorFontID_ = 0;
  std::map<int64_t, ResourceID> cursorCache_;
  bool frameless_ = false;
  PointerCallback pointerCallback_;
  ScrollCallback scrollCallback_;
  KeyCallback keyboardCallback_;
  CharCallback charCallback_;
  std::shared_mutex callbackMu_;
  std::atomic<double> scaleFactor_{1};
  ResourceID root_ = 0;
  ResourceID blitGC_ = 0;
  // The last blit in the server's pixel layout; its storage is reused from frame to frame.
  std::vector<uint8_t> blitPixels_;
  std::chrono::steady_clock::time_point startTime_;
};

}  // namespace orvane::platform::x11
