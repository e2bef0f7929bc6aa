// Input translation: X pointer, wheel, crossing, XInput2 touch and key events into the
// hessel records handed to the platform's callbacks. Handlers update the tracked state
// under mu_ and call callbacks with no platform lock held.
#include <array>

#include "base/text.h"
#include "orvane/internal/platform/x11/keysym.h"
#include "orvane/internal/platform/x11/platform.h"

namespace orvane::platform::x11 {

namespace {

using hessel::Buttons;
using hessel::Key;
using hessel::Modifiers;

// Takes Mod1 as Alt, Mod2 as Num Lock and Mod4 as Super, the usual X assignment, without asking
// the server for its modifier map. A state with Shift and Mod2 set gives Shift | NumLock.
Modifiers extractModifiers(uint16_t state) {
  Modifiers m{};
  if (state & x11ModShift) m |= Modifiers::Shift;
  if (state & x11ModControl) m |= Modifiers::Control;
  if (state & x11ModMod1) m |= Modifiers::Alt;
  if (state & x11ModMod4) m |= Modifiers::Super;
  if (state & x11ModLock) m |= Modifiers::CapsLock;
  if (state & x11ModMod2) m |= Modifiers::NumLock;
  return m;
}

// X numbers the middle button 2 and the right one 3. The core state word has no bits for X1 and
// X2, so they cannot appear in the result.
Buttons extractButtons(uint16_t state) {
  Buttons b{};
  if (state & x11ModButton1) b |= Buttons::Left;
  if (state & x11ModButton3) b |= Buttons::Right;
  if (state & x11ModButton2) b |= Buttons::Middle;
  return b;
}

// None stands for a button the platform does not report; the press and release handlers drop it.
hessel::Button x11ButtonToButton(uint8_t button) {
  switch (button) {
    case x11ButtonLeft: return hessel::Button::Left;
    case x11ButtonMiddle: return hessel::Button::Middle;
    case x11ButtonRight: return hessel::Button::Right;
    case x11ButtonX1: return hessel::Button::X1;
    case x11ButtonX2: return hessel::Button::X2;
    default: return hessel::Button::None;
  }
}

// Bridges the two hessel types: Button names the one that changed, Buttons is the set held.
Buttons buttonMask(hessel::Button b) {
  switch (b) {
    case hessel::Button::Left: return Buttons::Left;
    case hessel::Button::Right: return Buttons::Right;
    case hessel::Button::Middle: return Buttons::Middle;
    case hessel::Button::X1: return Buttons::X1;
    case hessel::Button::X2: return Buttons::X2;
    default: return Buttons::None;
  }
}

// Relies on the four wheel codes being consecutive, with up the lowest and right the highest.
bool isScrollButton(uint8_t button) { return button >= x11ButtonScrollUp && button <= x11ButtonScrollRight; }

// Held buttons that give a mouse event pressure; wheel bits are left out because a wheel step is
// not a press.
constexpr uint16_t kAnyButtonState = x11ModButton1 | x11ModButton2 | x11ModButton3;

// Keys by evdev keycode; 0 (KeyUnknown) where no key is defined.
constexpr std::array<Key, 256> kKeycodes = [] {
  // Built at compile time, so an index past 255 in the code below fails the build instead of
  // writing out of bounds. X keycodes here are the kernel's codes plus 8: Escape is 1 there and 9
  // here.
  std::array<Key, 256> t{};
  // Fills n keycodes from first with consecutive Key values, so it suits only enumerators that are
  // consecutive too.
  auto run = [&](int first, Key k0, int n) {
    for (int i = 0; i < n; ++i) t[first + i] = static_cast<Key>(static_cast<uint16_t>(k0) + i);
  };
  t[9] = Key::Escape;
  // Keycodes 10 to 18 are the digits 1 to 9; 0 comes after 9 on the keyboard and is set on its
  // own.
  run(10, Key::k1, 9);
  t[19] = Key::k0;
  t[20] = Key::Minus;
  t[21] = Key::Equal;
  t[22] = Key::Backspace;
  t[23] = Key::Tab;
  // Letters follow the keyboard rows, not the alphabet, so they are listed: t[24] is Q and t[26]
  // is E. The entries name positions; the text a key types comes from the keymap instead.
  const Key qwerty[] = {Key::Q, Key::W, Key::E, Key::R, Key::T, Key::Y, Key::U, Key::I, Key::O, Key::P};
  for (int i = 0; i < 10; ++i) t[24 + i] = qwerty[i];
  t[34] = Key::LeftBracket;
  t[35] = Key::RightBracket;
  t[36] = Key::Enter;
  t[37] = Key::LeftControl;
  const Key asdf[] = {Key::A, Key::S, Key::D, Key::F, Key::G, Key::H, Key::J, Key::K, Key::L};
  for (int i = 0; i < 9; ++i) t[38 + i] = asdf[i];
  t[47] = Key::Semicolon;
  t[48] = Key::Apostrophe;
  t[49] = Key::Grave;
  t[50] = Key::LeftShift;
  t[51] = Key::Backslash;
  const Key zxcv[] = {Key::Z, Key::X, Key::C, Key::V, Key::B, Key::N, Key::M};
  for (int i = 0; i < 7; ++i) t[52 + i] = zxcv[i];
  t[59] = Key::Comma;
  t[60] = Key::Period;
  t[61] = Key::Slash;
  t[62] = Key::RightShift;
  t[63] = Key::NumpadMultiply;
  t[64] = Key::LeftAlt;
  t[65] = Key::Space;
  t[66] = Key::CapsLock;
  // F1 to F10 take 67 to 76. F11 and F12 are not adjacent to them and are set at 95 and 96.
  run(67, Key::F1, 10);
  t[77] = Key::NumLock;
  t[78] = Key::ScrollLock;
  t[79] = Key::Numpad7;
  t[80] = Key::Numpad8;
  t[81] = Key::Numpad9;
  t[82] = Key::NumpadSubtract;
  t[83] = Key::Numpad4;
  t[84] = Key::Numpad5;
  t[85] = Key::Numpad6;
  t[86] = Key::NumpadAdd;
  t[87] = Key::Numpad1;
  t[88] = Key::Numpad2;
  t[89] = Key::Numpad3;
  t[90] = Key::Numpad0;
  t[91] = Key::NumpadDecimal;
  t[95] = Key::F11;
  t[96] = Key::F12;
  t[104] = Key::Enter;  // keypad Enter
  t[105] = Key::RightControl;
  t[106] = Key::NumpadDivide;
  t[108] = Key::RightAlt;
  t[110] = Key::Home;
  t[111] = Key::Up;
  t[112] = Key::PageUp;
  t[113] = Key::Left;
  t[114] = Key::Right;
  t[115] = Key::End;
  t[116] = Key::Down;
  t[117] = Key::PageDown;
  t[118] = Key::Insert;
  t[119] = Key::Delete;
  t[127] = Key::Pause;
  t[133] = Key::LeftSuper;
  t[134] = Key::RightSuper;
  return t;
}();

}  // namespace

// A uint8_t index cannot leave the 256-entry table, so no range check is needed; unmapped codes
// give Key::Unknown.
hessel::Key x11KeycodeToKey(uint8_t keycode) { return kKeycodes[keycode]; }

// Empty when the keysym has no character. Surrogates and values above the Unicode maximum become
// the replacement character, so the result holds only valid code points.
std::u32string KeysymToString(Keysym k) {
  char32_t r = KeysymToRune(k);
  if (r == 0) return {};
  if (r > base::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = base::kReplacementChar;
  return std::u32string(1, r);
}

// Time since startTime_ on the monotonic clock, so wall-clock changes cannot move it backwards.
// The server's own event time is not used.
std::chrono::nanoseconds Platform::eventTimestamp() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - startTime_);
}

// Builds mouse events only, all under pointer id 1; touch events are put together in
// handleXITouchEvent.
hessel::PointerEvent Platform::createPointerEvent(hessel::PointerEventType type, hessel::Button button,
                                                  uint16_t state, double x, double y) const {
  hessel::PointerEvent ev;
  ev.Type = type;
  ev.PointerID = 1;
  ev.X = x;
  ev.Y = y;
  // A mouse reports no pressure, so 0.5 stands for pressed. The type is tested as well because the
  // state predates the event: a first left press arrives with no button bit set and still must
  // give 0.5.
  ev.Pressure = type == hessel::PointerEventType::PointerDown || (state & kAnyButtonState) != 0 ? 0.5f : 0.0f;
  ev.Width = 1;
  ev.Height = 1;
  ev.PointerType = hessel::PointerType::Mouse;
  ev.IsPrimary = true;
  ev.Button = button;
  ev.Buttons = extractButtons(state);
  ev.Modifiers = extractModifiers(state);
  ev.Timestamp = eventTimestamp();
  return ev;
}

// Copies the callback under the shared lock and calls it after release, so a callback may install
// another one without deadlocking. If it is replaced in between, the copy already taken still runs
// for this event.
void Platform::dispatchPointerEvent(const hessel::PointerEvent& ev) {
  PointerCallback cb;
  {
    std::shared_lock lock(callbackMu_);
    cb = pointerCallback_;
  }
  if (cb) cb(ev);
}

// The braces end the lock's scope before the call, as in dispatchPointerEvent.
void Platform::dispatchScrollEvent(const hessel::ScrollEvent& ev) {
  ScrollCallback cb;
  {
    std::shared_lock lock(callbackMu_);
    cb = scrollCallback_;
  }
  if (cb) cb(ev);
}

// Also used by handleFocusOut to report releases that had no X event, so it takes plain values
// instead of an event record.
void Platform::dispatchKeyEvent(hessel::Key key, hessel::Modifiers mods, bool pressed) {
  KeyCallback cb;
  {
    std::shared_lock lock(callbackMu_);
    cb = keyboardCallback_;
  }
  if (cb) cb(key, mods, pressed);
}

// Overwrites the tracked position, buttons and modifiers from the event. An empty inside leaves
// mouseInWindow_ as it was, which motion uses; enter and leave pass true and false.
void Platform::trackPointer(const InputEventFields& ev, std::optional<bool> inside) {
  std::lock_guard lock(mu_);
  mouseX_ = ev.EventX;
  mouseY_ = ev.EventY;
  buttons_ = extractButtons(ev.State);
  modifiers_ = extractModifiers(ev.State);
  if (inside) mouseInWindow_ = *inside;
}

// The state word predates a button change, so the held set is edited by mask here instead of being
// copied from it. With Left held, pressing Right gives Left | Right.
void Platform::trackButton(const InputEventFields& ev, hessel::Buttons mask, bool pressed) {
  std::lock_guard lock(mu_);
  mouseX_ = ev.EventX;
  mouseY_ = ev.EventY;
  if (pressed) {
    buttons_ |= mask;
  } else {
    buttons_ &= ~mask;
  }
  modifiers_ = extractModifiers(ev.State);
}

void Platform::handleMotionNotify(const MotionNotifyEvent& ev) {
  // Tracked before dispatch, so state read during the callback already reflects this event.
  trackPointer(ev, std::nullopt);
  dispatchPointerEvent(
      createPointerEvent(hessel::PointerEventType::PointerMove, hessel::Button::None, ev.State, ev.EventX, ev.EventY));
}

void Platform::handleButtonPress(const ButtonPressEvent& ev) {
  // X reports wheel steps as button presses. They must be caught before x11ButtonToButton, which
  // would turn them into None and lose them.
  if (isScrollButton(ev.Detail)) {
    handleScrollButton(ev.Detail, ev.State, ev.EventX, ev.EventY);
    return;
  }
  const hessel::Button button = x11ButtonToButton(ev.Detail);
  if (button == hessel::Button::None) return;
  trackButton(ev, buttonMask(button), true);
  hessel::PointerEvent pe =
      createPointerEvent(hessel::PointerEventType::PointerDown, button, ev.State, ev.EventX, ev.EventY);
  // Adds the new button, which the state word behind createPointerEvent does not show yet.
  pe.Buttons |= buttonMask(button);
  dispatchPointerEvent(pe);
}

void Platform::handleButtonRelease(const ButtonReleaseEvent& ev) {
  // The press has already reported the whole wheel step; handling its release too would scroll
  // twice.
  if (isScrollButton(ev.Detail)) return;
  const hessel::Button button = x11ButtonToButton(ev.Detail);
  if (button == hessel::Button::None) return;
  trackButton(ev, buttonMask(button), false);
  dispatchPointerEvent(createPointerEvent(hessel::PointerEventType::PointerUp, button, ev.State, ev.EventX, ev.EventY));
}

void Platform::handleEnterNotify(const EnterNotifyEvent& ev) {
  trackPointer(ev, true);
  dispatchPointerEvent(
      createPointerEvent(hessel::PointerEventType::PointerEnter, hessel::Button::None, ev.State, ev.EventX, ev.EventY));
}

void Platform::handleLeaveNotify(const LeaveNotifyEvent& ev) {
  trackPointer(ev, false);
  hessel::PointerEvent pe =
      createPointerEvent(hessel::PointerEventType::PointerLeave, hessel::Button::None, ev.State, ev.EventX, ev.EventY);
  // Leaving with a button held would otherwise carry 0.5 from createPointerEvent. Buttons still
  // lists what is held.
  pe.Pressure = 0;
  dispatchPointerEvent(pe);
}

// Positive deltas point down and right, and one wheel step is one line. The tracked pointer state
// is not touched.
void Platform::handleScrollButton(uint8_t button, uint16_t state, double x, double y) {
  hessel::ScrollEvent ev;
  ev.X = x;
  ev.Y = y;
  switch (button) {
    case x11ButtonScrollUp: ev.DeltaY = -1; break;
    case x11ButtonScrollDown: ev.DeltaY = 1; break;
    case x11ButtonScrollLeft: ev.DeltaX = -1; break;
    // Means scroll right: isScrollButton has let only the four wheel codes through.
    default: ev.DeltaX = 1; break;
  }
  ev.DeltaMode = hessel::ScrollDeltaMode::Line;
  ev.Modifiers = extractModifiers(state);
  ev.Timestamp = eventTimestamp();
  dispatchScrollEvent(ev);
}

void Platform::handleGenericEvent(const GenericEvent& ev) {
  uint8_t opcode = 0;
  {
    // Copies the opcode and lets go of mu_ before going on, since handleXITouchEvent locks it
    // again. Without XInput2 the event is dropped.
    std::lock_guard lock(mu_);
    if (!xi_) return;
    opcode = xi_->MajorOpcode;
  }
  // Must come before the parse, which would read another extension's bytes as a device event.
  if (ev.Extension != opcode || ev.EventType < XITouchBegin || ev.EventType > XITouchEnd) return;
  auto dev = ParseXIDeviceEvent(ev);
  if (!dev) return;
  handleXITouchEvent(*dev);
}

void Platform::handleXITouchEvent(const XIDeviceEvent& ev) {
  // Stays PointerMove for XITouchUpdate, the one accepted type without a branch below.
  hessel::PointerEventType type = hessel::PointerEventType::PointerMove;
  bool primary = false;
  hessel::Modifiers mods{};
  {
    std::lock_guard lock(mu_);
    if (ev.EventType == XITouchBegin) {
      activeTouches_.insert(ev.Detail);
      // The first finger down becomes primary and later ones do not replace it. With touches 7 and
      // 8 down in that order, 7 is primary; when 7 lifts, 8 is not promoted, and the next new
      // touch takes the role.
      if (!hasPrimary_) {
        hasPrimary_ = true;
        primaryTouch_ = ev.Detail;
      }
      type = hessel::PointerEventType::PointerDown;
    } else if (ev.EventType == XITouchEnd) {
      activeTouches_.erase(ev.Detail);
      if (hasPrimary_ && primaryTouch_ == ev.Detail) hasPrimary_ = false;
      type = hessel::PointerEventType::PointerUp;
    }
    primary = hasPrimary_ && primaryTouch_ == ev.Detail;
    // Uses the modifiers tracked from core events, not the ones in ev.Mods.
    mods = modifiers_;
  }
  const bool end = type == hessel::PointerEventType::PointerUp;
  hessel::PointerEvent pe;
  pe.Type = type;
  pe.PointerID = ev.Detail;
  pe.X = ev.EventX;
  pe.Y = ev.EventY;
  // Like the mouse, a touch in contact gets a fixed 0.5, and the end of the touch gets 0.
  pe.Pressure = end ? 0.0f : 0.5f;
  pe.Width = 1;
  pe.Height = 1;
  pe.PointerType = hessel::PointerType::Touch;
  pe.IsPrimary = primary;
  pe.Button = hessel::Button::Left;
  pe.Buttons = end ? Buttons::None : Buttons::Left;
  pe.Modifiers = mods;
  pe.Timestamp = eventTimestamp();
  dispatchPointerEvent(pe);
}

// Reports the key by position first, then, for presses only, the text it types. The tracked state
// is updated under mu_, and both callbacks run after it is released.
void Platform::handleKeyEvent(uint8_t keycode, uint16_t state, bool pressed) {
  const Modifiers mods = extractModifiers(state);
  const Key key = x11KeycodeToKey(keycode);
  // Stays empty when no keymap is loaded; the key event still goes out, but no text does.
  std::optional<Keysym> keysym;
  {
    std::lock_guard lock(mu_);
    modifiers_ = mods;
    if (keymap_) {
      keysym = keymap_->KeycodeToKeysym(keycode, hessel::HasShift(mods), (mods & Modifiers::CapsLock) != Modifiers{},
                                        (mods & Modifiers::NumLock) != Modifiers{});
    }
    // Remembers what is held so that handleFocusOut can release it. Being a set, it holds a key
    // once however often auto-repeat presses it, and only keys with a known Key enter.
    if (key != Key::Unknown && pressed) pressedKeys_.insert(keycode);
    if (!pressed) pressedKeys_.erase(keycode);
  }
  if (key == Key::Unknown) return;
  dispatchKeyEvent(key, mods, pressed);
  // Control, Alt and Super make a shortcut, not text, so Ctrl+C gives only a key event. Shift and
  // the locks do not block text.
  if (!pressed || !keysym || hessel::HasControl(mods) || hessel::HasAlt(mods) || hessel::HasSuper(mods)) return;
  const std::u32string text = KeysymToString(*keysym);
  if (text.empty()) return;
  CharCallback cb;
  {
    std::shared_lock lock(callbackMu_);
    cb = charCallback_;
  }
  if (!cb) return;
  for (char32_t r : text) {
    // Keeps control codes such as Backspace (8), Tab (9) and Delete (127) out of the text; those
    // reach the application as key events.
    if (r >= 32 && r != 127) cb(static_cast<int32_t>(r));
  }
}

// Reports a release for each key still held, because the real releases go to whichever window gets
// the focus next and the keys would seem stuck here.
void Platform::handleFocusOut(const FocusOutEvent& ev) {
  // Focus passing to a child of the window keeps the keys coming here (the platform
  // makes none, but another client may).
  constexpr uint8_t kNotifyInferior = 2;
  std::set<uint8_t> released;
  Modifiers mods{};
  {
    std::lock_guard lock(mu_);
    if (ev.Event != window_ || ev.Detail == kNotifyInferior) return;
    // Takes the whole set and leaves it empty in one step under the lock, so a second focus loss
    // releases nothing twice and the callbacks can run unlocked.
    released.swap(pressedKeys_);
    mods = modifiers_;
  }
  // Releases go out in ascending keycode order, the set's own order, not the order of pressing.
  for (uint8_t keycode : released) dispatchKeyEvent(x11KeycodeToKey(keycode), mods, false);
}

}  // namespace orvane::platform::x11
