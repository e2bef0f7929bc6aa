/*
 * Turns decoded seat events into the host's pointer, scroll, key and character callbacks. Handlers
 * that report something first read or change the shared state under pointerMu_, release it, and
 * then call a copy of the callback taken under callbackMu_. No callback runs with either lock
 * held, so it may call back into Input. Pointer motion, buttons and scrolling count only between
 * an enter and a leave for the window's own surface. Key codes are looked up in constant tables
 * built at compile time.
 */
#include "orvane/internal/platform/wayland/input.h"

#include <array>

namespace orvane::platform::wayland {
namespace {

using hessel::Buttons;
using K = hessel::Key;

// Indexed by evdev code, 0 to 126. The fill comes first so that gaps such as 84 to 86 read as
// Unknown.
constexpr std::array<K, 127> kEvdevKeys = [] {
  std::array<K, 127> t{};
  t.fill(K::Unknown);
  t[1] = K::Escape;
  const K digits[] = {K::k1, K::k2, K::k3, K::k4, K::k5, K::k6, K::k7, K::k8, K::k9, K::k0};
  // The 0 key follows 9 on the keyboard: code 2 is k1 and code 11 is k0.
  for (int i = 0; i < 10; ++i) t[2 + i] = digits[i];
  t[12] = K::Minus, t[13] = K::Equal, t[14] = K::Backspace, t[15] = K::Tab;
  const K row1[] = {K::Q, K::W, K::E, K::R, K::T, K::Y, K::U, K::I, K::O, K::P};
  for (int i = 0; i < 10; ++i) t[16 + i] = row1[i];
  t[26] = K::LeftBracket, t[27] = K::RightBracket, t[28] = K::Enter, t[29] = K::LeftControl;
  const K row2[] = {K::A, K::S, K::D, K::F, K::G, K::H, K::J, K::K, K::L};
  for (int i = 0; i < 9; ++i) t[30 + i] = row2[i];
  t[39] = K::Semicolon, t[40] = K::Apostrophe, t[41] = K::Grave, t[42] = K::LeftShift, t[43] = K::Backslash;
  const K row3[] = {K::Z, K::X, K::C, K::V, K::B, K::N, K::M};
  for (int i = 0; i < 7; ++i) t[44 + i] = row3[i];
  t[51] = K::Comma, t[52] = K::Period, t[53] = K::Slash, t[54] = K::RightShift, t[55] = K::NumpadMultiply;
  t[56] = K::LeftAlt, t[57] = K::Space, t[58] = K::CapsLock;
  const K fkeys[] = {K::F1, K::F2, K::F3, K::F4, K::F5, K::F6, K::F7, K::F8, K::F9, K::F10};
  for (int i = 0; i < 10; ++i) t[59 + i] = fkeys[i];
  t[69] = K::NumLock, t[70] = K::ScrollLock;
  t[71] = K::Numpad7, t[72] = K::Numpad8, t[73] = K::Numpad9, t[74] = K::NumpadSubtract;
  t[75] = K::Numpad4, t[76] = K::Numpad5, t[77] = K::Numpad6, t[78] = K::NumpadAdd;
  t[79] = K::Numpad1, t[80] = K::Numpad2, t[81] = K::Numpad3, t[82] = K::Numpad0, t[83] = K::NumpadDecimal;
  // The keypad's Enter, 96, gives the same key as the main one, 28, so the host cannot tell them
  // apart.
  t[87] = K::F11, t[88] = K::F12, t[96] = K::Enter, t[97] = K::RightControl, t[98] = K::NumpadDivide;
  t[100] = K::RightAlt, t[102] = K::Home, t[103] = K::Up, t[104] = K::PageUp, t[105] = K::Left;
  t[106] = K::Right, t[107] = K::End, t[108] = K::Down, t[109] = K::PageDown, t[110] = K::Insert;
  t[111] = K::Delete, t[119] = K::Pause, t[125] = K::LeftSuper, t[126] = K::RightSuper;
  return t;
}();

// Characters of the non-letter keys: [code] = {plain, shifted}; 0 for none.
constexpr std::array<std::array<char, 2>, 99> kRunes = [] {
  // Starts as all zeros, so codes not set below have no character here. Letters are among them:
  // evdevKeycodeToRune handles those before it reads this table.
  std::array<std::array<char, 2>, 99> t{};
  const char plain[] = "1234567890";
  const char shifted[] = "!@#$%^&*()";
  for (int i = 0; i < 10; ++i) t[2 + i] = {plain[i], shifted[i]};
  t[12] = {'-', '_'}, t[13] = {'=', '+'}, t[26] = {'[', '{'}, t[27] = {']', '}'};
  t[39] = {';', ':'}, t[40] = {'\'', '"'}, t[41] = {'`', '~'}, t[43] = {'\\', '|'};
  t[51] = {',', '<'}, t[52] = {'.', '>'}, t[53] = {'/', '?'};
  // Keys whose character ignores Shift: the asterisk, space and the keypad.
  for (auto [code, c] : std::initializer_list<std::pair<int, char>>{
           {55, '*'}, {57, ' '}, {71, '7'}, {72, '8'}, {73, '9'}, {74, '-'}, {75, '4'}, {76, '5'}, {77, '6'},
           {78, '+'}, {79, '1'}, {80, '2'}, {81, '3'}, {82, '0'}, {83, '.'}, {98, '/'}}) {
    t[code] = {c, c};
  }
  return t;
}();

// Each string follows consecutive key codes, from 16, 30 and 44, so a letter's index is its code
// minus the row's first code.
constexpr std::string_view kLetters1 = "qwertyuiop", kLetters2 = "asdfghjkl", kLetters3 = "zxcvbnm";

// Gives the button that changed and its bit in the held set. An unmapped code gives None for both,
// so its event is still reported but the held set does not change.
std::pair<hessel::Button, Buttons> MapButton(uint32_t code) {
  switch (code) {
    case ButtonLeft: return {hessel::Button::Left, Buttons::Left};
    case ButtonRight: return {hessel::Button::Right, Buttons::Right};
    case ButtonMiddle: return {hessel::Button::Middle, Buttons::Middle};
    case ButtonSide: return {hessel::Button::X1, Buttons::X1};
    case ButtonExtra: return {hessel::Button::X2, Buttons::X2};
    default: return {hessel::Button::None, Buttons::None};
  }
}

}  // namespace

// The size check matters because the code comes from the compositor: 500 gives Unknown instead of
// a read past the table.
hessel::Key evdevToKey(uint32_t code) { return code < kEvdevKeys.size() ? kEvdevKeys[code] : K::Unknown; }

int32_t evdevKeycodeToRune(uint32_t code, bool shift, bool caps_lock, bool num_lock) {
  auto letter = [&](std::string_view row, uint32_t first) -> int32_t {
    char c = row[code - first];
    // Shift and Caps Lock cancel out. Code 30 is index 0 of its row, 'a'; with just one of the two
    // on it becomes 'A', with both it stays 'a'.
    return shift != caps_lock ? c - 'a' + 'A' : c;
  };
  if (code >= 16 && code <= 25) return letter(kLetters1, 16);
  if (code >= 30 && code <= 38) return letter(kLetters2, 30);
  if (code >= 44 && code <= 50) return letter(kLetters3, 44);
  // Codes 71 to 83 are the keypad block; 74 and 78 are its minus and plus, which type whatever Num
  // Lock says.
  const bool keypadDigit = (code >= 71 && code <= 83) && code != 74 && code != 78;
  // Shift inverts Num Lock, so a digit is typed when exactly one of them is on. Code 71 gives '7'
  // with Num Lock alone, and nothing with both or neither.
  if (keypadDigit && num_lock == shift) return 0;
  // Caps Lock plays no part for these keys: code 11 with it on is still '0'.
  if (code < kRunes.size()) return kRunes[code][shift ? 1 : 0];
  return 0;
}

hessel::Modifiers ModifiersFromMasks(uint32_t depressed, uint32_t locked) {
  using M = hessel::Modifiers;
  // Held modifiers come from the depressed mask and the two locks from the locked mask, so a lock
  // counts while it is switched on, not while its key is down. For example, 0x45 has bits 0, 2 and
  // 6: Shift, Control and Super.
  M m{};
  if (depressed & 1u << 0) m = m | M::Shift;
  if (depressed & 1u << 2) m = m | M::Control;
  if (depressed & 1u << 3) m = m | M::Alt;
  if (depressed & 1u << 6) m = m | M::Super;
  if (locked & 1u << 1) m = m | M::CapsLock;
  if (locked & 1u << 4) m = m | M::NumLock;
  return m;
}

// An event in progress may already have copied the old callback, so that one can still run once
// after this returns. The other setters behave the same way.
void Input::SetPointerCallback(std::function<void(const hessel::PointerEvent&)> cb) {
  std::unique_lock lock(callbackMu_);
  pointerCallback_ = std::move(cb);
}
void Input::SetScrollCallback(std::function<void(const hessel::ScrollEvent&)> cb) {
  std::unique_lock lock(callbackMu_);
  scrollCallback_ = std::move(cb);
}
void Input::SetKeyCallback(std::function<void(hessel::Key, hessel::Modifiers, bool)> cb) {
  std::unique_lock lock(callbackMu_);
  keyboardCallback_ = std::move(cb);
}
void Input::SetCharCallback(std::function<void(int32_t)> cb) {
  std::unique_lock lock(callbackMu_);
  charCallback_ = std::move(cb);
}

hessel::Buttons Input::getButtons() {
  std::shared_lock lock(pointerMu_);
  return buttons_;
}

// The modifiers are guarded by pointerMu_ too. That mutex is not recursive, so a caller must not
// hold it, which also goes for mouseEvent and touchEvent since they call this.
hessel::Modifiers Input::getModifiers() {
  std::shared_lock lock(pointerMu_);
  return modifiers_;
}

hessel::PointerEvent Input::mouseEvent(hessel::PointerEventType type, double x, double y, float pressure,
                                       hessel::Button button, hessel::Buttons buttons) {
  hessel::PointerEvent e;
  e.Type = type;
  // The mouse is always pointer 1; touches are numbered from 2.
  e.PointerID = 1;
  e.X = x;
  e.Y = y;
  e.Pressure = pressure;
  e.Width = e.Height = 1;
  e.PointerType = hessel::PointerType::Mouse;
  e.IsPrimary = true;
  e.Button = button;
  e.Buttons = buttons;
  e.Modifiers = getModifiers();
  e.Timestamp = now();
  return e;
}

hessel::PointerEvent Input::touchEvent(hessel::PointerEventType type, int32_t id, double x, double y, float pressure,
                                       hessel::Button button, hessel::Buttons buttons) {
  hessel::PointerEvent e;
  e.Type = type;
  // Keeps touch IDs clear of the mouse's 1: touch 0 becomes 2 and touch 1 becomes 3. Widening
  // before the addition keeps the largest int32_t from overflowing.
  e.PointerID = static_cast<int64_t>(id) + 2;
  e.X = x;
  e.Y = y;
  e.Pressure = pressure;
  e.Width = e.Height = 1;
  e.PointerType = hessel::PointerType::Touch;
  // Only the touch with ID 0 is primary, whatever other touches are down.
  e.IsPrimary = id == 0;
  e.Button = button;
  e.Buttons = buttons;
  e.Modifiers = getModifiers();
  e.Timestamp = now();
  return e;
}

void Input::dispatchPointerEvent(const hessel::PointerEvent& e) {
  std::function<void(const hessel::PointerEvent&)> cb;
  {
    std::shared_lock lock(callbackMu_);
    cb = pointerCallback_;
  }
  // The lock is already released here, so the callback can replace itself without a deadlock.
  if (cb) cb(e);
}

void Input::PointerEnter(const PointerEnterEvent& e, bool ours) {
  if (!ours) return;
  Buttons held;
  {
    std::unique_lock lock(pointerMu_);
    pointerX_ = e.SurfaceX;
    pointerY_ = e.SurfaceY;
    // Opens the gate for motion, button and axis events, which are passed in without an `ours`
    // flag.
    pointerIn_ = true;
    held = buttons_;
  }
  dispatchPointerEvent(mouseEvent(hessel::PointerEventType::PointerEnter, e.SurfaceX, e.SurfaceY, 0,
                                  hessel::Button::None, held));
}

void Input::PointerLeave(const PointerLeaveEvent&, bool ours) {
  if (!ours) return;
  double x, y;
  Buttons held;
  {
    std::unique_lock lock(pointerMu_);
    // The leave event's own data is not used; the host gets the last position seen inside the
    // surface.
    x = pointerX_;
    y = pointerY_;
    pointerIn_ = false;
    held = buttons_;
  }
  dispatchPointerEvent(mouseEvent(hessel::PointerEventType::PointerLeave, x, y, 0, hessel::Button::None, held));
}

void Input::PointerMotion(const PointerMotionEvent& e) {
  Buttons held;
  {
    std::unique_lock lock(pointerMu_);
    if (!pointerIn_) return;
    pointerX_ = e.SurfaceX;
    pointerY_ = e.SurfaceY;
    held = buttons_;
  }
  // The mouse has no real pressure, so 0.5 stands for any button held and 0 for none.
  dispatchPointerEvent(mouseEvent(hessel::PointerEventType::PointerMove, e.SurfaceX, e.SurfaceY,
                                  held != Buttons::None ? 0.5f : 0.0f, hessel::Button::None, held));
}

void Input::PointerButton(const PointerButtonEvent& e) {
  auto [button, member] = MapButton(e.Button);
  bool pressed = e.State == PointerButtonStatePressed;
  double x, y;
  Buttons held;
  {
    std::unique_lock lock(pointerMu_);
    if (!pointerIn_) return;
    // Updated before the event is built, so Buttons includes a button just pressed and leaves out
    // one just released. With Left held (1), pressing X1 (8) reports 9, and releasing it reports 1
    // again.
    buttons_ = pressed ? (buttons_ | member) : (buttons_ & ~member);
    held = buttons_;
    x = pointerX_;
    y = pointerY_;
  }
  // A press has pressure 0.5 even for an unmapped button that leaves the held set empty. A release
  // drops to 0 only when no other button remains.
  dispatchPointerEvent(mouseEvent(pressed ? hessel::PointerEventType::PointerDown : hessel::PointerEventType::PointerUp,
                                  x, y, pressed || held != Buttons::None ? 0.5f : 0.0f, button, held));
}

void Input::PointerAxis(const PointerAxisEvent& e) {
  hessel::ScrollEvent s;
  {
    std::unique_lock lock(pointerMu_);
    if (!pointerIn_) return;
    s.X = pointerX_;
    s.Y = pointerY_;
  }
  // One event carries one axis, so a diagonal scroll reaches the host as separate events. The
  // value is passed on with its sign unchanged.
  if (e.Axis == PointerAxisVerticalScroll) s.DeltaY = e.Value;
  if (e.Axis == PointerAxisHorizontalScroll) s.DeltaX = e.Value;
  s.DeltaMode = hessel::ScrollDeltaMode::Pixel;
  s.Modifiers = getModifiers();
  s.Timestamp = now();
  std::function<void(const hessel::ScrollEvent&)> cb;
  {
    std::shared_lock lock(callbackMu_);
    cb = scrollCallback_;
  }
  if (cb) cb(s);
}

void Input::TouchDown(const TouchDownEvent& e, bool ours) {
  if (!ours) return;
  {
    std::unique_lock lock(pointerMu_);
    // Remembered because up and cancel events bring no position. A second down with the same ID
    // overwrites the first.
    touches_[e.ID] = {e.X, e.Y};
  }
  dispatchPointerEvent(touchEvent(hessel::PointerEventType::PointerDown, e.ID, e.X, e.Y, 0.5f, hessel::Button::Left,
                                  Buttons::Left));
}

void Input::TouchUp(const TouchUpEvent& e) {
  double x = 0, y = 0;
  {
    std::unique_lock lock(pointerMu_);
    // The up event has no position: report the touch where it was last seen.
    auto it = touches_.find(e.ID);
    if (it != touches_.end()) {
      std::tie(x, y) = it->second;
      // Forgetting the touch here keeps a later TouchCancel from ending it a second time.
      touches_.erase(it);
    }
  }
  dispatchPointerEvent(touchEvent(hessel::PointerEventType::PointerUp, e.ID, x, y, 0, hessel::Button::Left,
                                  Buttons::None));
}

void Input::TouchMotion(const TouchMotionEvent& e) {
  {
    std::unique_lock lock(pointerMu_);
    auto it = touches_.find(e.ID);
    // Updates a known touch but never adds one, so TouchCancel reports only touches that began
    // with a TouchDown.
    if (it != touches_.end()) it->second = {e.X, e.Y};
  }
  dispatchPointerEvent(touchEvent(hessel::PointerEventType::PointerMove, e.ID, e.X, e.Y, 0.5f, hessel::Button::None,
                                  Buttons::Left));
}

void Input::TouchCancel() {
  std::map<int32_t, std::pair<double, double>> active;
  {
    std::unique_lock lock(pointerMu_);
    // The swap empties the shared map in one step and leaves a private copy to walk without the
    // lock. A second cancel then finds nothing to report.
    active.swap(touches_);
  }
  // Every touch that is down ends; the compositor gives no further events for them.
  for (const auto& [id, pos] : active) {
    hessel::PointerEvent e = touchEvent(hessel::PointerEventType::PointerCancel, id, pos.first, pos.second, 0,
                                        hessel::Button::Left, Buttons::None);
    // A cancel overrides the size of 1 and the current modifiers that touchEvent fills in.
    e.Width = e.Height = 0;
    e.Modifiers = {};
    dispatchPointerEvent(e);
  }
}

void Input::Modifiers(const KeyboardModifiersEvent& e) {
  std::unique_lock lock(pointerMu_);
  // Replaces the whole set and calls nothing; later pointer, scroll and key events pick up the new
  // value.
  modifiers_ = ModifiersFromMasks(e.ModsDepressed, e.ModsLocked);
}

void Input::Key(const KeyboardKeyEvent& e, bool focused) {
  if (!focused) return;
  // Inside Input the plain names Key and Modifiers mean the methods, so the host's types need
  // their namespace.
  hessel::Key key = evdevToKey(e.Key);
  bool pressed = e.State == KeyStatePressed;
  hessel::Modifiers mods;
  {
    std::unique_lock lock(pointerMu_);
    mods = modifiers_;
    if (pressed) {
      // Raw codes are kept, not host keys, so the two Enter keys are tracked separately.
      pressedKeys_.insert(e.Key);
    } else {
      pressedKeys_.erase(e.Key);
    }
  }
  std::function<void(hessel::Key, hessel::Modifiers, bool)> key_cb;
  std::function<void(int32_t)> char_cb;
  {
    std::shared_lock lock(callbackMu_);
    key_cb = keyboardCallback_;
    char_cb = charCallback_;
  }
  // The key callback comes first, so the host sees the press before the character it types.
  if (key_cb) key_cb(key, mods, pressed);
  using M = hessel::Modifiers;
  // Releases type nothing, and neither do shortcuts: Control+A reports the key but no 'a'. Shift
  // and the locks are left out of the mask because they only choose the character.
  if (!pressed || (mods & (M::Control | M::Alt | M::Super)) != M{}) return;
  int32_t rune =
      evdevKeycodeToRune(e.Key, hessel::HasShift(mods), (mods & M::CapsLock) != M{}, (mods & M::NumLock) != M{});
  if (rune != 0 && char_cb) char_cb(rune);
}

void Input::KeyboardLeave() {
  std::set<uint32_t> held;
  {
    std::unique_lock lock(pointerMu_);
    // Taken out before the callbacks run, so a second leave reports no key twice. The keys are
    // forgotten even when no callback is set.
    held.swap(pressedKeys_);
    modifiers_ = {};
  }
  std::function<void(hessel::Key, hessel::Modifiers, bool)> key_cb;
  {
    std::shared_lock lock(callbackMu_);
    key_cb = keyboardCallback_;
  }
  if (!key_cb) return;
  // The set is ordered, so releases go out by ascending key code, not in the order pressed.
  for (uint32_t code : held) key_cb(evdevToKey(code), hessel::Modifiers{}, false);
}

}  // namespace orvane::platform::wayland
