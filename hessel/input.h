// Input records that the window platforms produce and the framework dispatches, and the
// codes that qualify them.
//
// PointerEventType, PointerType, Button, ScrollDeltaMode, PinchType and HitTestResult have
// display names ("Unknown" for non-members); the bit sets, Key, MouseButton and
// CursorShape have none. Member names that would start with a digit take a `k` prefix
// (Key::k0, MouseButton::k4).
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/enum.h"

namespace hessel {

enum class PointerEventType : uint8_t {
  PointerDown = 0,
  PointerUp = 1,
  PointerMove = 2,
  PointerEnter = 3,
  PointerLeave = 4,
  PointerCancel = 5,
};

enum class PointerType : uint8_t {
  Mouse = 0,
  Touch = 1,
  Pen = 2,
};

// The button whose state changed. Note the order differs from Buttons and MouseButton.
enum class Button : int8_t {
  None = -1,
  Left = 0,
  Middle = 1,
  Right = 2,
  X1 = 3,
  X2 = 4,
  Eraser = 5,
};

enum class ScrollDeltaMode : uint8_t {
  Pixel = 0,
  Line = 1,
  Page = 2,
};

enum class PinchType : uint8_t {
  None = 0,
  Horizontal = 1,
  Vertical = 2,
  Proportional = 3,
};

// What a frameless window's hit-test callback reports for a point.
enum class HitTestResult : int64_t {
  Client = 0,
  Caption = 1,
  Close = 2,
  Maximize = 3,
  Minimize = 4,
  ResizeN = 5,
  ResizeS = 6,
  ResizeW = 7,
  ResizeE = 8,
  ResizeNW = 9,
  ResizeNE = 10,
  ResizeSW = 11,
  ResizeSE = 12,
};

std::string_view ToString(PointerEventType v);
std::string_view ToString(PointerType v);
std::string_view ToString(Button v);
std::string_view ToString(ScrollDeltaMode v);
std::string_view ToString(PinchType v);
std::string_view ToString(HitTestResult v);

// Buttons held. Right is 2 and Middle 4 here, unlike Button.
enum class Buttons : uint8_t {
  None = 0,
  Left = 1,
  Right = 2,
  Middle = 4,
  X1 = 8,
  X2 = 16,
  Eraser = 32,
};
BASE_BITSET_OPERATORS(Buttons)

constexpr int64_t Count(Buttons b) { return std::popcount(base::ToUnderlying(b)); }
constexpr bool HasLeft(Buttons b) { return (b & Buttons::Left) != Buttons::None; }
constexpr bool HasRight(Buttons b) { return (b & Buttons::Right) != Buttons::None; }
constexpr bool HasMiddle(Buttons b) { return (b & Buttons::Middle) != Buttons::None; }
constexpr bool HasX1(Buttons b) { return (b & Buttons::X1) != Buttons::None; }
constexpr bool HasX2(Buttons b) { return (b & Buttons::X2) != Buttons::None; }
constexpr bool HasEraser(Buttons b) { return (b & Buttons::Eraser) != Buttons::None; }

// Modifier keys held; the empty set is Modifiers{}.
enum class Modifiers : uint8_t {
  Shift = 1,
  Control = 2,
  Alt = 4,
  Super = 8,
  CapsLock = 16,
  NumLock = 32,
};
BASE_BITSET_OPERATORS(Modifiers)

constexpr bool HasShift(Modifiers m) { return (m & Modifiers::Shift) != Modifiers{}; }
constexpr bool HasControl(Modifiers m) { return (m & Modifiers::Control) != Modifiers{}; }
constexpr bool HasAlt(Modifiers m) { return (m & Modifiers::Alt) != Modifiers{}; }
constexpr bool HasSuper(Modifiers m) { return (m & Modifiers::Super) != Modifiers{}; }

// Right is 1 and Middle 2 here, unlike Button and Buttons.
enum class MouseButton : uint8_t {
  Left = 0,
  Right = 1,
  Middle = 2,
  k4 = 3,
  k5 = 4,
};

enum class CursorShape : int64_t {
  Default = 0,
  Pointer = 1,
  Text = 2,
  Crosshair = 3,
  Move = 4,
  ResizeNS = 5,
  ResizeEW = 6,
  ResizeNWSE = 7,
  ResizeNESW = 8,
  NotAllowed = 9,
  Wait = 10,
  None = 11,
};

// The key code the window platforms report.
enum class Key : uint16_t {
  Unknown = 0,
  A = 1,
  B = 2,
  C = 3,
  D = 4,
  E = 5,
  F = 6,
  G = 7,
  H = 8,
  I = 9,
  J = 10,
  K = 11,
  L = 12,
  M = 13,
  N = 14,
  O = 15,
  P = 16,
  Q = 17,
  R = 18,
  S = 19,
  T = 20,
  U = 21,
  V = 22,
  W = 23,
  X = 24,
  Y = 25,
  Z = 26,
  k0 = 27,
  k1 = 28,
  k2 = 29,
  k3 = 30,
  k4 = 31,
  k5 = 32,
  k6 = 33,
  k7 = 34,
  k8 = 35,
  k9 = 36,
  F1 = 37,
  F2 = 38,
  F3 = 39,
  F4 = 40,
  F5 = 41,
  F6 = 42,
  F7 = 43,
  F8 = 44,
  F9 = 45,
  F10 = 46,
  F11 = 47,
  F12 = 48,
  Escape = 49,
  Tab = 50,
  Backspace = 51,
  Enter = 52,
  Space = 53,
  Insert = 54,
  Delete = 55,
  Home = 56,
  End = 57,
  PageUp = 58,
  PageDown = 59,
  Left = 60,
  Right = 61,
  Up = 62,
  Down = 63,
  LeftShift = 64,
  RightShift = 65,
  LeftControl = 66,
  RightControl = 67,
  LeftAlt = 68,
  RightAlt = 69,
  LeftSuper = 70,
  RightSuper = 71,
  Minus = 72,
  Equal = 73,
  LeftBracket = 74,
  RightBracket = 75,
  Backslash = 76,
  Semicolon = 77,
  Apostrophe = 78,
  Grave = 79,
  Comma = 80,
  Period = 81,
  Slash = 82,
  Numpad0 = 83,
  Numpad1 = 84,
  Numpad2 = 85,
  Numpad3 = 86,
  Numpad4 = 87,
  Numpad5 = 88,
  Numpad6 = 89,
  Numpad7 = 90,
  Numpad8 = 91,
  Numpad9 = 92,
  NumpadDecimal = 93,
  NumpadDivide = 94,
  NumpadMultiply = 95,
  NumpadSubtract = 96,
  NumpadAdd = 97,
  NumpadEnter = 98,
  CapsLock = 99,
  ScrollLock = 100,
  NumLock = 101,
  PrintScreen = 102,
  Pause = 103,
};

// The member's name ("Space", "F1", "NumpadEnter"); "Unknown" for a value outside the table.
std::string_view ToString(Key v);

struct Point {
  double X = 0;
  double Y = 0;
};

// One pointer event in the W3C pointer-event model. Positions are in the window system's
// units (window pixels under X11, surface units under Wayland), origin top left.
// Positions here and in ScrollEvent are logical, in the unit of the host's canvas (window
// pixels divided by the scale factor), on every window system and at every scale.
struct PointerEvent {
  PointerEventType Type{};
  int64_t PointerID = 0;  // the mouse is pointer 1
  double X = 0;  // logical
  double Y = 0;
  float Pressure = 0;  // 0..1; a mouse reports 0.5 while a button is held
  float TiltX = 0;
  float TiltY = 0;
  float Twist = 0;
  float Width = 0;  // contact size; 1 by 1 for mice
  float Height = 0;
  hessel::PointerType PointerType{};
  bool IsPrimary = false;
  hessel::Button Button{};  // the button whose state changed; None for moves
  hessel::Buttons Buttons{};  // all buttons held after the event
  hessel::Modifiers Modifiers{};
  std::chrono::nanoseconds Timestamp{};  // since a reference point of the producing platform
};

struct ScrollEvent {
  double X = 0;
  double Y = 0;
  // In the unit DeltaMode names. A wheel turned up (away from the user) gives a negative
  // DeltaY (-1 per notch on X11), down a positive one; left is negative DeltaX.
  double DeltaX = 0;
  double DeltaY = 0;
  ScrollDeltaMode DeltaMode{};
  hessel::Modifiers Modifiers{};
  std::chrono::nanoseconds Timestamp{};
};

// One multi-pointer gesture step, made once per frame. Deltas are relative to the
// previous step.
struct GestureEvent {
  int64_t NumPointers = 0;
  double ZoomDelta = 0;  // change of the pointers' mean distance from the centre; 1: none
  Point ZoomDelta2D;
  double RotationDelta = 0;  // radians
  Point TranslationDelta;
  hessel::PinchType PinchType{};
  Point Center;  // mean position of the pointers
  std::chrono::nanoseconds Timestamp{};  // of the latest pointer event
};

// An input-method composition; positions index CompositionText.
struct IMEState {
  bool Composing = false;
  std::string CompositionText;
  int64_t CursorPos = 0;
  int64_t SelectionStart = 0;
  int64_t SelectionEnd = 0;
};

}  // namespace hessel
