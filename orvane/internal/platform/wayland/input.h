// Seat input translated into the host's input records: pointer, scroll, touch and keys,
// with the evdev key tables for a US layout (the compositor's keymap is not read).
//
// The window platform owns one Input and feeds it the device events of every seat it
// listens to, saying each time whether the event's surface is the shown window's.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "hessel/input.h"
#include "orvane/internal/platform/wayland/seat.h"

namespace orvane::platform::wayland {

hessel::Key evdevToKey(uint32_t code);
// The character of a key on a US layout; 0 for none. The keypad's digits and point type
// under Num Lock, and Shift then gives their cursor keys (no character).
int32_t evdevKeycodeToRune(uint32_t code, bool shift, bool caps_lock, bool num_lock);
// The modifier set of a wl_keyboard.modifiers event (XKB bit order).
hessel::Modifiers ModifiersFromMasks(uint32_t depressed, uint32_t locked);

class Input {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Input(Clock::time_point start = Clock::now()) : startTime_(start) {}

  void SetPointerCallback(std::function<void(const hessel::PointerEvent&)> cb);
  void SetScrollCallback(std::function<void(const hessel::ScrollEvent&)> cb);
  void SetKeyCallback(std::function<void(hessel::Key, hessel::Modifiers, bool)> cb);
  void SetCharCallback(std::function<void(int32_t)> cb);

  // `ours`: the event's surface is the window's own surface on that connection.
  void PointerEnter(const PointerEnterEvent& e, bool ours);
  void PointerLeave(const PointerLeaveEvent& e, bool ours);
  void PointerMotion(const PointerMotionEvent& e);
  void PointerButton(const PointerButtonEvent& e);
  void PointerAxis(const PointerAxisEvent& e);
  void TouchDown(const TouchDownEvent& e, bool ours);
  void TouchUp(const TouchUpEvent& e);
  void TouchMotion(const TouchMotionEvent& e);
  void TouchCancel();
  void Modifiers(const KeyboardModifiersEvent& e);
  // `focused`: the keyboard's focus is on the window's own surface.
  void Key(const KeyboardKeyEvent& e, bool focused);
  // The keyboard's focus left the window's own surface: the compositor sends the releases
  // of keys held then to another client, so every key reported pressed is reported
  // released, and no modifier is held until the compositor says so again.
  void KeyboardLeave();

  hessel::Buttons getButtons();
  hessel::Modifiers getModifiers();

 private:
  std::chrono::nanoseconds now() const { return Clock::now() - startTime_; }
  hessel::PointerEvent mouseEvent(hessel::PointerEventType type, double x, double y, float pressure,
                                  hessel::Button button, hessel::Buttons buttons);
  hessel::PointerEvent touchEvent(hessel::PointerEventType type, int32_t id, double x, double y, float pressure,
                                  hessel::Button button, hessel::Buttons buttons);
  void dispatchPointerEvent(const hessel::PointerEvent& e);

  Clock::time_point startTime_;
  std::shared_mutex pointerMu_;
  double pointerX_ = 0, pointerY_ = 0;
  hessel::Buttons buttons_ = hessel::Buttons::None;
  hessel::Modifiers modifiers_{};
  bool pointerIn_ = false;
  // Key codes whose press reached the key callback and whose release has not.
  std::set<uint32_t> pressedKeys_;
  // Active touches and their last positions.
  std::map<int32_t, std::pair<double, double>> touches_;

  std::shared_mutex callbackMu_;
  std::function<void(const hessel::PointerEvent&)> pointerCallback_;
  std::function<void(const hessel::ScrollEvent&)> scrollCallback_;
  std::function<void(hessel::Key, hessel::Modifiers, bool)> keyboardCallback_;
  std::function<void(int32_t)> charCallback_;
};

}  // namespace orvane::platform::wayland
