/*
 * Turns the input enumerations into their enumerator names as text, with one ToString overload per
 * enumeration, so the argument's type picks the table. Each overload is a switch whose cases come
 * from the NAME macro, and a value that matches no case falls out of the switch to a shared
 * fallback string. The functions keep no state and allocate nothing: the views they return point
 * at string literals, which live as long as the program.
 */
#include "hessel/input.h"

namespace hessel {
namespace {

// Shared fallback for values outside the listed enumerators, such as an integer cast to the enum
// type.
constexpr std::string_view kUnknown = "Unknown";

}  // namespace

// Expands to a case label and a return of the enumerator's own spelling, so label and text cannot
// drift apart: NAME(Button, Left) becomes case Button::Left: return "Left". The return leaves out
// its semicolon because the call site supplies it, and returning directly means no case runs into
// the next.
#define NAME(E, m) \
  case E::m:       \
    return #m

std::string_view ToString(PointerEventType v) {
  switch (v) {
    NAME(PointerEventType, PointerDown);
    NAME(PointerEventType, PointerUp);
    NAME(PointerEventType, PointerMove);
    NAME(PointerEventType, PointerEnter);
    NAME(PointerEventType, PointerLeave);
    NAME(PointerEventType, PointerCancel);
  }
  // Placed after the switch rather than in a default label, so compilers that check enum switches
  // can still warn about an enumerator without a case.
  return kUnknown;
}

std::string_view ToString(PointerType v) {
  switch (v) {
    NAME(PointerType, Mouse);
    NAME(PointerType, Touch);
    NAME(PointerType, Pen);
  }
  return kUnknown;
}

// None is a listed value and gives "None", not the fallback. The text does not carry the type:
// Button::Left and Key::Left both give "Left".
std::string_view ToString(Button v) {
  switch (v) {
    NAME(Button, None);
    NAME(Button, Left);
    NAME(Button, Middle);
    NAME(Button, Right);
    NAME(Button, X1);
    NAME(Button, X2);
    NAME(Button, Eraser);
  }
  return kUnknown;
}

std::string_view ToString(ScrollDeltaMode v) {
  switch (v) {
    NAME(ScrollDeltaMode, Pixel);
    NAME(ScrollDeltaMode, Line);
    NAME(ScrollDeltaMode, Page);
  }
  return kUnknown;
}

std::string_view ToString(PinchType v) {
  switch (v) {
    NAME(PinchType, None);
    NAME(PinchType, Horizontal);
    NAME(PinchType, Vertical);
    NAME(PinchType, Proportional);
  }
  return kUnknown;
}

std::string_view ToString(HitTestResult v) {
  switch (v) {
    NAME(HitTestResult, Client);
    NAME(HitTestResult, Caption);
    NAME(HitTestResult, Close);
    NAME(HitTestResult, Maximize);
    NAME(HitTestResult, Minimize);
    NAME(HitTestResult, ResizeN);
    NAME(HitTestResult, ResizeS);
    NAME(HitTestResult, ResizeW);
    NAME(HitTestResult, ResizeE);
    NAME(HitTestResult, ResizeNW);
    NAME(HitTestResult, ResizeNE);
    NAME(HitTestResult, ResizeSW);
    NAME(HitTestResult, ResizeSE);
  }
  return kUnknown;
}

// Key::Unknown gives the same text as an unlisted value, so the result cannot tell the two apart.
std::string_view ToString(Key v) {
  switch (v) {
    NAME(Key, Unknown);
    NAME(Key, A);
    NAME(Key, B);
    NAME(Key, C);
    NAME(Key, D);
    NAME(Key, E);
    NAME(Key, F);
    NAME(Key, G);
    NAME(Key, H);
    NAME(Key, I);
    NAME(Key, J);
    NAME(Key, K);
    NAME(Key, L);
    NAME(Key, M);
    NAME(Key, N);
    NAME(Key, O);
    NAME(Key, P);
    NAME(Key, Q);
    NAME(Key, R);
    NAME(Key, S);
    NAME(Key, T);
    NAME(Key, U);
    NAME(Key, V);
    NAME(Key, W);
    NAME(Key, X);
    NAME(Key, Y);
    NAME(Key, Z);
    // The text is the identifier, prefix included: Key::k0 gives "k0", not "0".
    NAME(Key, k0);
    NAME(Key, k1);
    NAME(Key, k2);
    NAME(Key, k3);
    NAME(Key, k4);
    NAME(Key, k5);
    NAME(Key, k6);
    NAME(Key, k7);
    NAME(Key, k8);
    NAME(Key, k9);
    NAME(Key, F1);
    NAME(Key, F2);
    NAME(Key, F3);
    NAME(Key, F4);
    NAME(Key, F5);
    NAME(Key, F6);
    NAME(Key, F7);
    NAME(Key, F8);
    NAME(Key, F9);
    NAME(Key, F10);
    NAME(Key, F11);
    NAME(Key, F12);
    NAME(Key, Escape);
    NAME(Key, Tab);
    NAME(Key, Backspace);
    NAME(Key, Enter);
    NAME(Key, Space);
    NAME(Key, Insert);
    NAME(Key, Delete);
    NAME(Key, Home);
    NAME(Key, End);
    NAME(Key, PageUp);
    NAME(Key, PageDown);
    NAME(Key, Left);
    NAME(Key, Right);
    NAME(Key, Up);
    NAME(Key, Down);
    NAME(Key, LeftShift);
    NAME(Key, RightShift);
    NAME(Key, LeftControl);
    NAME(Key, RightControl);
    NAME(Key, LeftAlt);
    NAME(Key, RightAlt);
    NAME(Key, LeftSuper);
    NAME(Key, RightSuper);
    NAME(Key, Minus);
    NAME(Key, Equal);
    NAME(Key, LeftBracket);
    NAME(Key, RightBracket);
    NAME(Key, Backslash);
    NAME(Key, Semicolon);
    NAME(Key, Apostrophe);
    NAME(Key, Grave);
    NAME(Key, Comma);
    NAME(Key, Period);
    NAME(Key, Slash);
    NAME(Key, Numpad0);
    NAME(Key, Numpad1);
    NAME(Key, Numpad2);
    NAME(Key, Numpad3);
    NAME(Key, Numpad4);
    NAME(Key, Numpad5);
    NAME(Key, Numpad6);
    NAME(Key, Numpad7);
    NAME(Key, Numpad8);
    NAME(Key, Numpad9);
    NAME(Key, NumpadDecimal);
    NAME(Key, NumpadDivide);
    NAME(Key, NumpadMultiply);
    NAME(Key, NumpadSubtract);
    NAME(Key, NumpadAdd);
    NAME(Key, NumpadEnter);
    NAME(Key, CapsLock);
    NAME(Key, ScrollLock);
    NAME(Key, NumLock);
    NAME(Key, PrintScreen);
    NAME(Key, Pause);
  }
  return kUnknown;
}

#undef NAME

}  // namespace hessel
