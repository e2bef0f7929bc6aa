// Every position and size the framework hands the application (pointer, scroll, resize,
// Context::Width and Height) is logical: window pixels divided by the scale factor, on X11
// and Wayland alike.
//
// Per-frame input state (keys and mouse buttons down, mouse position and scroll), the
// mapping from host key codes to the framework's own, and the multi-touch gesture
// recognizer that condenses one frame's pointers into one gesture event.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "hessel/input.h"

namespace orvane::input {

// The framework's key codes (numbered differently from hessel::Key: Space is 49 here).
enum class Key : uint16_t {
  KeyUnknown = 0,
  KeyF1 = 1, KeyF2, KeyF3, KeyF4, KeyF5, KeyF6, KeyF7, KeyF8, KeyF9, KeyF10, KeyF11, KeyF12,
  Key0 = 13, Key1, Key2, Key3, Key4, Key5, Key6, Key7, Key8, Key9,
  KeyA = 23, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM, KeyN, KeyO, KeyP, KeyQ,
  KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  KeySpace = 49, KeyEnter, KeyEscape, KeyBackspace, KeyTab, KeyCapsLock, KeyShiftLeft, KeyShiftRight,
  KeyControlLeft, KeyControlRight, KeyAltLeft, KeyAltRight, KeySuperLeft, KeySuperRight, KeyUp, KeyDown,
  KeyLeft, KeyRight, KeyInsert, KeyDelete, KeyHome, KeyEnd, KeyPageUp, KeyPageDown, KeyMinus, KeyEqual,
  KeyLeftBracket, KeyRightBracket, KeyBackslash, KeySemicolon, KeyApostrophe, KeyGrave, KeyComma, KeyPeriod,
  KeySlash,
  KeyNumpad0 = 84, KeyNumpad1, KeyNumpad2, KeyNumpad3, KeyNumpad4, KeyNumpad5, KeyNumpad6, KeyNumpad7,
  KeyNumpad8, KeyNumpad9,
  KeyNumpadAdd = 94, KeyNumpadSubtract, KeyNumpadMultiply, KeyNumpadDivide, KeyNumpadEnter, KeyNumpadDecimal,
  KeyNumLock, KeyPrintScreen, KeyScrollLock, KeyPause,
  KeyCount = 104,
};

enum class MouseButton : uint8_t {
  MouseButtonLeft = 0,
  MouseButtonRight = 1,
  MouseButtonMiddle = 2,
  MouseButton4 = 3,
  MouseButton5 = 4,
  MouseButtonCount = 5,
};

enum Modifier : uint8_t { ModShift = 1, ModControl = 2, ModAlt = 4, ModSuper = 8 };

// The framework key of the same name; KeyUnknown for unknown codes.
Key hesselKeyToInputKey(hessel::Key key);

class KeyboardState {
 public:
  void SetKey(Key key, bool pressed);
  void UpdateFrame();
  bool Down(Key key) const;
  bool WasDown(Key key) const;

 private:
  mutable std::shared_mutex mu_;
  std::array<bool, 104> current_{}, previous_{};
};

class MouseState {
 public:
  void SetPosition(float x, float y);
  void SetButton(MouseButton button, bool pressed);
  void SetScroll(float x, float y);
  void UpdateFrame();
  bool Down(MouseButton button) const;
  std::pair<float, float> Position() const;
  std::pair<float, float> Scroll() const;

 private:
  mutable std::shared_mutex mu_;
  float x_ = 0, y_ = 0, prevX_ = 0, prevY_ = 0, scrollX_ = 0, scrollY_ = 0;
  std::array<bool, 5> current_{}, previous_{};
};

class State {
 public:
  KeyboardState& Keyboard() { return keyboard_; }
  MouseState& Mouse() { return mouse_; }
  // Advances a frame: keyboard, then mouse.
  void Update() {
    keyboard_.UpdateFrame();
    mouse_.UpdateFrame();
  }
  // Feeds a pointer event: position for every pointer; buttons for the mouse only.
  void updateMouseStateFromPointer(const hessel::PointerEvent& e);

 private:
  KeyboardState keyboard_;
  MouseState mouse_;
};

inline std::unique_ptr<State> New() { return std::make_unique<State>(); }

// The framework's mouse button of a pointer event's button (left for none and eraser).
MouseButton MouseButtonOf(hessel::Button b);
hessel::MouseButton HesselMouseButtonOf(hessel::Button b);

class GestureRecognizer {
 public:
  void HandlePointer(const hessel::PointerEvent& e);
  hessel::GestureEvent EndFrame();
  void Reset();

 private:
  struct PointerState {
    int64_t ID = 0;
    double X = 0, Y = 0, PrevX = 0, PrevY = 0;
  };
  struct Gesture {
    hessel::Point prevCenter;
    double prevDistance = 0, prevAngle = 0;
  };
  std::mutex mu_;
  std::map<int64_t, PointerState> activePointers_;
  std::optional<Gesture> gestureState_;
  bool touchesChanged_ = false;
  std::chrono::nanoseconds lastTimestamp_{};
};

}  // namespace orvane::input
