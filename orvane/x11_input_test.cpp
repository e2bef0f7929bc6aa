// Seeded input sequences through a real X server into the App: key presses and releases
// with modifiers held across other keys, Caps Lock and Num Lock, repeated presses of a
// held key, buttons 1 to 9 (the wheel among them), pointer motion inside, outside and
// across the window's edge, drags, the keyboard focus moving to a second window and back,
// and keyboard-mapping changes. xdotool injects each step through the server's test
// extension; what reaches the App's callbacks and its input state is compared, step by
// step, with a model of the server built from the same sequence and the server's own
// keyboard mapping. What the model cannot tell without guessing is left out.
//
// ORVANE_X11_INPUT_SEQUENCES and ORVANE_X11_INPUT_FIRST choose the seeds of the long run
// (scripts/fuzz x11-input N FIRST).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/testing/process.h"
#include "base/testing/xvfb.h"
#include "base/text.h"
#include "orvane/app.h"
#include "orvane/internal/platform/x11/connection.h"

namespace orvane {
namespace {

using hessel::Key;
using IKey = input::Key;
using X11Mapping = platform::x11::KeyboardMapping;

// The keys the sequences press: X keycode (evdev numbering, as Xvfb's keyboard has it),
// the physical key the App reports and the input state's key of the same name.
struct KeyInfo {
  uint8_t code;
  Key key;
  IKey ikey;
};
#define K(code, h, i) KeyInfo{code, Key::h, IKey::i}
const std::vector<KeyInfo> kKeys = {
    K(9, Escape, KeyEscape), K(10, k1, Key1), K(11, k2, Key2), K(12, k3, Key3), K(18, k9, Key9), K(19, k0, Key0),
    K(20, Minus, KeyMinus), K(21, Equal, KeyEqual), K(22, Backspace, KeyBackspace), K(23, Tab, KeyTab),
    K(24, Q, KeyQ), K(25, W, KeyW), K(26, E, KeyE), K(30, U, KeyU), K(33, P, KeyP),
    K(34, LeftBracket, KeyLeftBracket), K(35, RightBracket, KeyRightBracket), K(36, Enter, KeyEnter),
    K(38, A, KeyA), K(39, S, KeyS), K(44, J, KeyJ), K(46, L, KeyL), K(47, Semicolon, KeySemicolon),
    K(48, Apostrophe, KeyApostrophe), K(49, Grave, KeyGrave), K(51, Backslash, KeyBackslash), K(52, Z, KeyZ),
    K(54, C, KeyC), K(58, M, KeyM), K(59, Comma, KeyComma), K(60, Period, KeyPeriod), K(61, Slash, KeySlash),
    K(65, Space, KeySpace), K(67, F1, KeyF1), K(71, F5, KeyF5), K(76, F10, KeyF10), K(95, F11, KeyF11),
    K(96, F12, KeyF12), K(63, NumpadMultiply, KeyNumpadMultiply), K(79, Numpad7, KeyNumpad7),
    K(82, NumpadSubtract, KeyNumpadSubtract), K(84, Numpad5, KeyNumpad5), K(86, NumpadAdd, KeyNumpadAdd),
    K(87, Numpad1, KeyNumpad1), K(90, Numpad0, KeyNumpad0), K(91, NumpadDecimal, KeyNumpadDecimal),
    K(104, Enter, KeyEnter), K(106, NumpadDivide, KeyNumpadDivide), K(110, Home, KeyHome),
    K(111, Up, KeyUp), K(112, PageUp, KeyPageUp), K(113, Left, KeyLeft), K(114, Right, KeyRight),
    K(115, End, KeyEnd), K(116, Down, KeyDown), K(117, PageDown, KeyPageDown), K(118, Insert, KeyInsert),
    K(119, Delete, KeyDelete), K(127, Pause, KeyPause),
    // Modifiers and locks.
    K(50, LeftShift, KeyShiftLeft), K(62, RightShift, KeyShiftRight), K(37, LeftControl, KeyControlLeft),
    K(105, RightControl, KeyControlRight), K(64, LeftAlt, KeyAltLeft), K(108, RightAlt, KeyAltRight),
    K(133, LeftSuper, KeySuperLeft), K(134, RightSuper, KeySuperRight), K(66, CapsLock, KeyCapsLock),
    K(77, NumLock, KeyNumLock),
    // The "less than" key of 105-key keyboards: no key of the App's.
    K(94, Unknown, KeyUnknown),
};
#undef K

const KeyInfo& InfoOf(uint8_t code) {
  for (const auto& k : kKeys) {
    if (k.code == code) return k;
  }
  static const KeyInfo unknown{0, Key::Unknown, IKey::KeyUnknown};
  return unknown;
}

// Keysyms of the core protocol's national sets that steps map onto letter keys, with the
// characters they type (written from the characters' names) and whether the second is
// the first's capital.
struct National {
  const char* names;  // as xmodmap takes them
  uint32_t plain, shifted;
  char32_t plainText, shiftedText;
  bool capital;
};
const National kNational[] = {
    {"Cyrillic_zhe Cyrillic_ZHE", 0x6D6, 0x6F6, U'\u0436', U'\u0416', true},
    {"Cyrillic_io numerosign", 0x6A3, 0x6B0, U'\u0451', U'\u2116', false},
    {"aogonek Aogonek", 0x1B1, 0x1A1, U'\u0105', U'\u0104', true},
    {"zabovedot Zabovedot", 0x1BF, 0x1AF, U'\u017C', U'\u017B', true},
    {"Greek_omega Greek_OMEGA", 0x7F9, 0x7D9, U'\u03C9', U'\u03A9', true},
    {"Greek_finalsmallsigma Greek_SIGMA", 0x7F3, 0x7D2, U'\u03C2', U'\u03A3', true},
    {"hebrew_aleph hebrew_bet", 0xCE0, 0xCE1, U'\u05D0', U'\u05D1', false},
    {"Thai_kokai Thai_khokhai", 0xDA1, 0xDA2, U'\u0E01', U'\u0E02', false},
    {"Arabic_alef Arabic_beh", 0x5C7, 0x5C8, U'\u0627', U'\u0628', false},
    {"EuroSign cent", 0x20AC, 0xA2, U'\u20AC', U'\u00A2', false},
};

// Core state-mask bits the Xvfb keyboard gives each modifier key.
uint16_t ModifierBit(uint8_t code) {
  switch (code) {
    case 50: case 62: return 1;      // Shift
    case 37: case 105: return 4;     // Control
    case 64: case 108: return 8;     // Mod1: Alt
    case 133: case 134: return 64;   // Mod4: Super
    default: return 0;
  }
}
bool IsModifier(uint8_t code) { return ModifierBit(code) != 0; }
constexpr uint8_t kCapsLock = 66, kNumLock = 77;

hessel::Modifiers ModifiersOf(uint16_t state) {
  hessel::Modifiers m{};
  if (state & 1) m |= hessel::Modifiers::Shift;
  if (state & 2) m |= hessel::Modifiers::CapsLock;
  if (state & 4) m |= hessel::Modifiers::Control;
  if (state & 8) m |= hessel::Modifiers::Alt;
  if (state & 16) m |= hessel::Modifiers::NumLock;
  if (state & 64) m |= hessel::Modifiers::Super;
  return m;
}

// The server's keyboard mapping as xmodmap prints it: keysyms by keycode, columns in order.
base::Result<std::map<int, std::vector<uint32_t>>> ParseXmodmap(const std::string& text) {
  std::map<int, std::vector<uint32_t>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    int code = 0;
    if (!(words >> code)) continue;
    std::string w;
    std::vector<uint32_t> syms;
    while (words >> w) {
      if (w.rfind("0x", 0) == 0) syms.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
    }
    out[code] = std::move(syms);
  }
  if (out.empty()) return base::NewError("no keycodes in xmodmap's output");
  return out;
}

// One observed or expected key event; mods absent where the model cannot tell them.
struct KeyEv {
  Key key;
  std::optional<hessel::Modifiers> mods;
  bool pressed;
};
struct ButtonEv {
  hessel::MouseButton button;
  bool pressed;
  double x, y;
  bool operator==(const ButtonEv&) const = default;
};
struct ScrollEv {
  double dx, dy, x, y;
  hessel::Modifiers mods;
  bool operator==(const ScrollEv&) const = default;
};

// What one step delivers to the App.
struct Delivery {
  std::vector<KeyEv> keys;
  std::string text;
  std::vector<ButtonEv> buttons;
  std::vector<ScrollEv> scrolls;
  std::vector<std::pair<double, double>> moves;
  std::string crossings;  // 'E' and 'L' in order
};

std::string Describe(const Delivery& d) {
  std::string s = "keys:";
  for (const auto& k : d.keys) {
    s += fmt::format(" {}{}", k.pressed ? "+" : "-", hessel::ToString(k.key));
    if (k.mods) s += fmt::format("/{}", static_cast<int>(*k.mods));
  }
  s += fmt::format("\n  text: {}\n  buttons:", base::Quote(d.text));
  for (const auto& b : d.buttons) {
    s += fmt::format(" {}{}@({},{})", b.pressed ? "+" : "-", static_cast<int>(b.button), b.x, b.y);
  }
  s += "\n  scrolls:";
  for (const auto& e : d.scrolls) s += fmt::format(" ({},{})@({},{})/{}", e.dx, e.dy, e.x, e.y, static_cast<int>(e.mods));
  s += "\n  moves:";
  for (const auto& [x, y] : d.moves) s += fmt::format(" ({},{})", x, y);
  s += fmt::format("\n  crossings: {}", d.crossings.empty() ? "-" : d.crossings);
  return s;
}

// Consecutive crossings of one kind collapse: the server adds a second leave when a drag
// that left the window ends outside it (the grab's end), which the App passes on as is.
std::string Collapse(const std::string& c) {
  std::string out;
  for (char ch : c) {
    if (out.empty() || out.back() != ch) out.push_back(ch);
  }
  return out;
}

// Which window holds the pointer grab that a button press makes: none, the App's, or the
// second window's (its client selects button presses too).
enum class Grab { None, App, Other };

struct Rect {
  int x, y, w, h;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// The model of the server and of what the App receives.
class Model {
 public:
  Model(Rect app, Rect other, double scale) : app_(app), other_(other), scale_(scale) {}

  void SetMapping(std::map<int, std::vector<uint32_t>> m) { mapping_ = std::move(m); }
  bool KeyDown(uint8_t code) const { return keys_.count(code) != 0; }
  bool ButtonDown(int b) const { return buttons_.count(b) != 0; }
  const std::set<uint8_t>& Keys() const { return keys_; }
  const std::set<int>& Buttons() const { return buttons_; }
  bool AppFocused() const { return focusApp_; }
  std::pair<int, int> Pointer() const { return {px_, py_}; }

  // Keys pressed again while held: the server may or may not repeat them.
  std::set<Key> uncertainKeys;
  bool textUncertain = false;
  Delivery d;

  void BeginStep() {
    d = {};
    uncertainKeys.clear();
    textUncertain = false;
  }

  uint16_t State() const {
    uint16_t s = 0;
    for (uint8_t k : keys_) s |= ModifierBit(k);
    if (capsLocked_) s |= 2;
    if (numLocked_) s |= 16;
    for (int b : buttons_) {
      if (b >= 1 && b <= 5) s |= static_cast<uint16_t>(256u << (b - 1));
    }
    return s;
  }

  void KeyPress(uint8_t code) {
    const KeyInfo& info = InfoOf(code);
    if (KeyDown(code)) {
      // Modifiers never repeat; other keys may (as a press, or a release and a press).
      if (!IsModifier(code) && code != kCapsLock && code != kNumLock && focusApp_) {
        uncertainKeys.insert(info.key);
        textUncertain = true;
      }
      return;
    }
    const uint16_t state = State();
    if (focusApp_ && ServerAction(code, state)) {
      // Control and Alt with a function key switch the virtual terminal, and with some
      // keypad keys change the video mode or break grabs: the server keeps the press to
      // itself, and its release comes through.
      uncertainKeys.insert(info.key);
      textUncertain = true;
    } else if (focusApp_ && info.key != Key::Unknown) {
      d.keys.push_back({info.key, ModifiersOf(state), true});
      appKeys_.insert(code);
      const auto mods = ModifiersOf(state);
      if (!hessel::HasControl(mods) && !hessel::HasAlt(mods) && !hessel::HasSuper(mods)) {
        std::optional<std::u32string> t = Text(code, state);
        if (!t) {
          textUncertain = true;
        } else {
          for (char32_t r : *t) base::AppendRune(d.text, r);
        }
      }
    }
    keys_.insert(code);
    if (code == kCapsLock) {
      capsWasLocked_ = capsLocked_;
      capsLocked_ = true;
    }
    if (code == kNumLock) {
      numWasLocked_ = numLocked_;
      numLocked_ = true;
    }
  }

  void KeyRelease(uint8_t code) {
    if (!KeyDown(code)) return;
    const KeyInfo& info = InfoOf(code);
    if (focusApp_ && info.key != Key::Unknown) {
      d.keys.push_back({info.key, ModifiersOf(State()), false});
      appKeys_.erase(code);
    }
    keys_.erase(code);
    if (code == kCapsLock && capsWasLocked_) capsLocked_ = false;
    if (code == kNumLock && numWasLocked_) numLocked_ = false;
  }

  // The keyboard focus moves to the second window (false) or back to the App's (true).
  // Keys the App saw pressed are released for it when it loses the focus: their releases
  // go to the other window. Their modifiers are the App's to choose.
  void Focus(bool app) {
    if (focusApp_ && !app) {
      for (uint8_t code : appKeys_) d.keys.push_back({InfoOf(code).key, std::nullopt, false});
      appKeys_.clear();
    }
    focusApp_ = app;
  }

  // A new scale: the window keeps its pixels, the App's units change.
  void SetScale(double scale) { scale_ = scale; }

  // Where the pointer is before the sequence, out of the App's sight.
  void Place(int x, int y) { px_ = x, py_ = y; }

  void Move(int x, int y) {
    const bool was = app_.Contains(px_, py_), now = app_.Contains(x, y);
    px_ = x, py_ = y;
    if (grab_ == Grab::Other) return;
    // Crossings carry the position too.
    if (was != now) {
      d.crossings.push_back(now ? 'E' : 'L');
      NotePosition();
    }
    if (grab_ == Grab::App || now) {
      d.moves.emplace_back(LX(), LY());
      NotePosition();
    }
  }

  void ButtonPress(int b) {
    if (ButtonDown(b)) return;
    const uint16_t state = State();
    bool toApp = grab_ == Grab::App;
    if (grab_ == Grab::None) {
      if (app_.Contains(px_, py_)) {
        grab_ = Grab::App;
        toApp = true;
      } else if (other_.Contains(px_, py_)) {
        grab_ = Grab::Other;
      }
    }
    buttons_.insert(b);
    if (!toApp) return;
    const double x = LX(), y = LY();
    if (b >= 4 && b <= 7) {
      const double dx = b == 6 ? -1 : b == 7 ? 1 : 0, dy = b == 4 ? -1 : b == 5 ? 1 : 0;
      d.scrolls.push_back({dx, dy, x, y, ModifiersOf(state)});
      return;
    }
    d.buttons.push_back({MouseButtonOf(b), true, x, y});
    appButtons_.insert(b);
    NotePosition();
  }

  void ButtonRelease(int b) {
    if (!ButtonDown(b)) return;
    const bool toApp = grab_ == Grab::App || (grab_ == Grab::None && app_.Contains(px_, py_));
    buttons_.erase(b);
    if (toApp && !(b >= 4 && b <= 7)) {
      d.buttons.push_back({MouseButtonOf(b), false, LX(), LY()});
      appButtons_.erase(b);
      NotePosition();
    }
    if (buttons_.empty()) {
      // The grab ends: the App hears of the pointer's window as if it had just moved there.
      const bool inside = app_.Contains(px_, py_);
      if ((grab_ == Grab::App && !inside) || (grab_ == Grab::Other && inside)) {
        d.crossings.push_back(inside ? 'E' : 'L');
        NotePosition();
      }
      grab_ = Grab::None;
    }
  }

  // The App's input state as it should be after the step.
  bool AppKeyDown(IKey k) const {
    for (uint8_t code : appKeys_) {
      if (InfoOf(code).ikey == k) return true;
    }
    return false;
  }
  bool AppButtonDown(input::MouseButton b) const {
    for (int x : appButtons_) {
      if (InputButtonOf(x) == b) return true;
    }
    return false;
  }
  const std::optional<std::pair<float, float>>& Position() const { return position_; }

  static hessel::MouseButton MouseButtonOf(int b) {
    switch (b) {
      case 2: return hessel::MouseButton::Middle;
      case 3: return hessel::MouseButton::Right;
      case 8: return hessel::MouseButton::k4;
      case 9: return hessel::MouseButton::k5;
      default: return hessel::MouseButton::Left;
    }
  }
  static input::MouseButton InputButtonOf(int b) {
    switch (b) {
      case 2: return input::MouseButton::MouseButtonMiddle;
      case 3: return input::MouseButton::MouseButtonRight;
      case 8: return input::MouseButton::MouseButton4;
      case 9: return input::MouseButton::MouseButton5;
      default: return input::MouseButton::MouseButtonLeft;
    }
  }

 private:
  static bool ServerAction(uint8_t code, uint16_t state) {
    if ((state & 12) != 12) return false;
    return (code >= 67 && code <= 76) || code == 95 || code == 96 || code == 82 || code == 86 || code == 63 ||
           code == 106 || code == 22;
  }
  // The pointer in the App's logical units: window pixels over the scale.
  double LX() const { return (px_ - app_.x) / scale_; }
  double LY() const { return (py_ - app_.y) / scale_; }
  void NotePosition() { position_ = {static_cast<float>(LX()), static_cast<float>(LY())}; }

  // The text of a key press: column 0 of the keycode, or column 1 with Shift (NoSymbol
  // there meaning column 0 again), Caps Lock turning letters to capitals (and back to
  // small letters with Shift), Num Lock choosing a keypad key's column 1 (and Shift then
  // column 0). Keysyms of Latin-1, Unicode, the keypad's characters and the national
  // keysyms the steps map (kNational) have text, every other keysym none.
  std::optional<std::u32string> Text(uint8_t code, uint16_t state) const {
    auto it = mapping_.find(code);
    if (it == mapping_.end() || it->second.empty()) return std::u32string{};
    const uint32_t plain = it->second[0];
    const uint32_t shifted = it->second.size() > 1 && it->second[1] != 0 ? it->second[1] : plain;
    const bool shift = state & 1, caps = state & 2, num = state & 16;
    const bool keypad = shifted >= 0xFF80 && shifted <= 0xFFBD;
    const bool ascii = (plain >= 'a' && plain <= 'z') || (plain >= 'A' && plain <= 'Z');
    const bool latin1 = plain >= 0xE0 && plain <= 0xFE && plain != 0xF7 && shifted == plain - 0x20;
    const bool national = std::any_of(std::begin(kNational), std::end(kNational), [&](const National& n) {
      return n.plain == plain && n.shifted == shifted && n.capital;
    });
    const bool letter = ascii || latin1 || national;
    uint32_t sym = plain;
    if (num && keypad) {
      sym = shift ? plain : shifted;
    } else {
      if (shift && !caps) sym = shifted;
      if (!shift && caps && letter) sym = shifted;
      if (shift && caps && !letter) sym = shifted;
    }
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return std::u32string(1, sym);
    if (sym >= 0x1000000 && sym <= 0x110FFFF) return std::u32string(1, sym - 0x1000000);
    if (sym >= 0xFFB0 && sym <= 0xFFB9) return std::u32string(1, U'0' + (sym - 0xFFB0));
    for (const auto& [k, r] : {std::pair<uint32_t, char32_t>{0xFF80, U' '}, {0xFFAA, U'*'}, {0xFFAB, U'+'},
                               {0xFFAC, U','}, {0xFFAD, U'-'}, {0xFFAE, U'.'}, {0xFFAF, U'/'}, {0xFFBD, U'='}}) {
      if (sym == k) return std::u32string(1, r);
    }
    for (const National& n : kNational) {
      if (sym == n.plain) return std::u32string(1, n.plainText);
      if (sym == n.shifted) return std::u32string(1, n.shiftedText);
    }
    return std::u32string{};
  }

  Rect app_, other_;
  double scale_;
  std::map<int, std::vector<uint32_t>> mapping_;
  std::set<uint8_t> keys_;     // down on the server
  std::set<uint8_t> appKeys_;  // pressed as far as the App knows
  std::set<int> buttons_;
  std::set<int> appButtons_;
  bool capsLocked_ = false, capsWasLocked_ = false, numLocked_ = false, numWasLocked_ = false;
  bool focusApp_ = true;
  int px_ = 0, py_ = 0;
  Grab grab_ = Grab::None;
  std::optional<std::pair<float, float>> position_;
};

// One step of a sequence: xdotool commands run in one invocation, or a keyboard-mapping
// change through xmodmap.
struct Action {
  enum Kind { KeyDown, KeyUp, Move, ButtonDown, ButtonUp, FocusApp, FocusOther } kind;
  int a = 0, b = 0;
};
struct Step {
  std::vector<Action> actions;
  std::vector<std::string> xmodmap;  // -e expressions; the step is a mapping change when set
  // A burst: the App's loop is held inside its Pause key callback while the mapping
  // changes and the actions' events pile up behind it, so that its next read of the
  // socket finds the mapping change and more events than one drain takes.
  bool burst = false;
  int dpi = 0;  // when set, the step is a new Xft.dpi in the resource database
};

std::string Describe(const Step& s) {
  std::string out;
  if (s.dpi != 0) return fmt::format(" xrdb Xft.dpi: {}", s.dpi);
  if (s.burst) out += " Pause (the loop waits)";
  for (const auto& e : s.xmodmap) out += " xmodmap -e '" + e + "'";
  if (s.burst) out += fmt::format(" and {} key events", s.actions.size());
  if (s.burst || !s.xmodmap.empty()) return out;
  for (const auto& a : s.actions) {
    switch (a.kind) {
      case Action::KeyDown: out += fmt::format(" keydown {}", a.a); break;
      case Action::KeyUp: out += fmt::format(" keyup {}", a.a); break;
      case Action::Move: out += fmt::format(" mousemove {} {}", a.a, a.b); break;
      case Action::ButtonDown: out += fmt::format(" mousedown {}", a.a); break;
      case Action::ButtonUp: out += fmt::format(" mouseup {}", a.a); break;
      case Action::FocusApp: out += " focus app"; break;
      case Action::FocusOther: out += " focus other"; break;
    }
  }
  return out;
}

// xdotool takes a number of two digits or more as a keycode; one digit is that digit's key.
std::string KeyArg(int code) { return code == 9 ? "Escape" : std::to_string(code); }

// A small deterministic random source (the standard distributions differ between
// libraries; the sequences must not).
class Rng {
 public:
  // Seeds are scrambled first: neighbouring seeds would otherwise walk one stream.
  explicit Rng(uint64_t seed) : s_(Mix(seed)) {}
  uint64_t Next() { return Mix(s_ += 0x9E3779B97F4A7C15ull); }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  bool Chance(int percent) { return Below(100) < percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) { return v[static_cast<size_t>(Below(static_cast<int>(v.size())))]; }

 private:
  static uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t s_;
};

// The sequence of a seed. It keeps its own account of what is held so that it releases
// only what is down, and ends with everything released.
std::vector<Step> Generate(uint64_t seed, Rect app, Rect other) {
  Rng rng(seed);
  std::vector<Step> steps;
  std::set<uint8_t> held;
  std::set<int> buttons;
  std::vector<uint8_t> plain, modifiers = {50, 62, 37, 105, 64, 108, 133, 134};
  for (const auto& k : kKeys) {
    if (!IsModifier(k.code) && k.code != kCapsLock && k.code != kNumLock) plain.push_back(k.code);
  }
  const std::vector<uint8_t> letters = {24, 25, 26, 30, 33, 38, 39, 44, 46, 52, 54, 58};
  auto point = [&](int kind) -> std::pair<int, int> {
    switch (kind) {
      case 0: return {app.x + rng.Below(app.w), app.y + rng.Below(app.h)};             // inside
      case 1: return {other.x + rng.Below(other.w), other.y + rng.Below(other.h)};     // the other window
      case 2: return {600 + rng.Below(150), 420 + rng.Below(150)};                     // the root window
      case 3: {                                                                        // left of or above it
        if (rng.Chance(50)) return {rng.Below(app.x + 1), rng.Below(app.y + app.h + 1)};
        return {rng.Below(app.x + app.w + 1), rng.Below(app.y + 1)};
      }
      default: {                                                                       // at an edge
        const int d = rng.Below(5) - 2;
        if (rng.Chance(50)) return {app.x + app.w - 1 + d, app.y + rng.Below(app.h)};
        return {app.x + rng.Below(app.w), app.y + app.h - 1 + d};
      }
    }
  };
  const int count = 30 + rng.Below(20);
  bool focused = true;
  for (int i = 0; i < count; ++i) {
    Step s;
    const int what = rng.Below(100);
    if (what < 3 && held.empty() && focused) {
      s.burst = true;
      s.xmodmap.push_back(fmt::format("keycode {} = {}", rng.Pick(letters), rng.Pick(std::vector<std::string>{
                                                                                "q Q", "eacute Eacute", "m M"})));
      for (int j = 0; j < 150; ++j) {
        const uint8_t code = rng.Pick(letters);
        s.actions.push_back({Action::KeyDown, code});
        s.actions.push_back({Action::KeyUp, code});
      }
      steps.push_back(std::move(s));
      continue;
    }
    if (what < 11 && what >= 9) {
      s.dpi = rng.Pick(std::vector<int>{96, 120, 144, 192});
      steps.push_back(std::move(s));
      continue;
    }
    if (what < 9 && held.empty()) {
      // Another layout for one key: letters, Latin-1, a character beyond it, no text.
      const uint8_t code = rng.Pick(letters);
      std::vector<std::string> syms = {"q Q", "adiaeresis Adiaeresis", "U4E2D", "eacute Eacute",
                                       "F13", "3 numbersign", "m M", "ssharp", "U1F600"};
      for (const National& n : kNational) syms.push_back(n.names);
      s.xmodmap.push_back(fmt::format("keycode {} = {}", code, rng.Pick(syms)));
      if (rng.Chance(30)) s.xmodmap.push_back(fmt::format("keycode {} = {}", rng.Pick(letters), rng.Pick(syms)));
      steps.push_back(std::move(s));
      continue;
    }
    const int n = 1 + rng.Below(4);
    for (int j = 0; j < n; ++j) {
      const int r = rng.Below(100);
      if (r < 30) {  // a tap of an ordinary key, often a letter
        const uint8_t code = rng.Chance(50) ? rng.Pick(letters) : rng.Pick(plain);
        if (held.count(code)) continue;
        s.actions.push_back({Action::KeyDown, code});
        s.actions.push_back({Action::KeyUp, code});
      } else if (r < 42) {  // a modifier pressed or released
        const uint8_t code = rng.Pick(modifiers);
        if (held.count(code)) {
          s.actions.push_back({Action::KeyUp, code});
          held.erase(code);
        } else {
          s.actions.push_back({Action::KeyDown, code});
          held.insert(code);
        }
      } else if (r < 46) {  // Caps Lock or Num Lock
        const uint8_t code = rng.Chance(60) ? kCapsLock : kNumLock;
        s.actions.push_back({Action::KeyDown, code});
        s.actions.push_back({Action::KeyUp, code});
      } else if (r < 52) {  // an ordinary key held, repeated, or let go
        std::vector<uint8_t> down;
        for (uint8_t c : held) {
          if (!IsModifier(c)) down.push_back(c);
        }
        if (!down.empty() && rng.Chance(60)) {
          const uint8_t code = rng.Pick(down);
          if (rng.Chance(50)) {
            s.actions.push_back({Action::KeyDown, code});  // pressed again while held
          } else {
            s.actions.push_back({Action::KeyUp, code});
            held.erase(code);
          }
        } else {
          const uint8_t code = rng.Pick(letters);
          if (held.count(code)) continue;
          s.actions.push_back({Action::KeyDown, code});
          held.insert(code);
        }
      } else if (r < 70) {  // the pointer moves
        auto [x, y] = point(rng.Below(5));
        s.actions.push_back({Action::Move, x, y});
      } else if (r < 80) {  // a click, the wheel among them
        const int b = 1 + rng.Below(9);
        if (buttons.count(b)) continue;
        s.actions.push_back({Action::ButtonDown, b});
        s.actions.push_back({Action::ButtonUp, b});
      } else if (r < 92) {  // a button held (a drag follows from later moves) or let go
        if (!buttons.empty() && rng.Chance(50)) {
          const int b = *std::next(buttons.begin(), rng.Below(static_cast<int>(buttons.size())));
          s.actions.push_back({Action::ButtonUp, b});
          buttons.erase(b);
        } else {
          const int b = rng.Pick(std::vector<int>{1, 1, 2, 3, 3, 8, 9});
          if (buttons.count(b)) continue;
          s.actions.push_back({Action::ButtonDown, b});
          buttons.insert(b);
        }
      } else {  // the keyboard focus moves
        focused = rng.Chance(50);
        s.actions.push_back({focused ? Action::FocusApp : Action::FocusOther});
      }
    }
    if (!s.actions.empty()) steps.push_back(std::move(s));
  }
  // Everything let go, the focus back, the pointer inside: the state must be all clear.
  Step end;
  for (uint8_t c : held) end.actions.push_back({Action::KeyUp, c});
  for (int b : buttons) end.actions.push_back({Action::ButtonUp, b});
  end.actions.push_back({Action::FocusApp});
  end.actions.push_back({Action::Move, app.x + app.w / 2, app.y + app.h / 2});
  steps.push_back(std::move(end));
  return steps;
}

class X11InputSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::testing::FindProgram("Xvfb") || !base::testing::FindProgram("xauth")) {
      BASE_SKIP_OR_FAIL("Xvfb and xauth are needed");
    }
    BASE_REQUIRE_PROGRAM("xdotool");
    BASE_REQUIRE_PROGRAM("xmodmap");
    BASE_REQUIRE_PROGRAM("xrdb");
  }

  // What the App saw, under the seed's mutex.
  struct Seen {
    Delivery d;
    size_t updates = 0;
  };

  // Runs one seed on a server of its own; the empty string when the App saw everything
  // the model expects, else what differed first.
  std::string RunSeed(uint64_t seed) {
    Rng pick(seed ^ 0x5EED);
    const int dpi = pick.Chance(60) ? 96 : pick.Chance(50) ? 144 : 120;
    const double scale = dpi / 96.0;
    auto x = base::testing::Xvfb::Start({"-screen", "0", "800x600x24", "-noreset"});
    if (!x) return "Xvfb: " + x.error().Message();
    std::unique_ptr<base::testing::Xvfb> xvfb = std::move(*x);
    const std::vector<std::string> env = xvfb->Env();
    auto run = [&](const std::vector<std::string>& argv) {
      auto r = base::testing::RunProcess(argv, {}, std::chrono::seconds(30), env);
      if (!r) return fmt::format("{}: {}", argv[0], r.error().Message());
      if (r->ExitCode != 0) return fmt::format("{} exited with {}: {}", argv[0], r->ExitCode, r->Stderr);
      return std::string();
    };
    if (dpi != 96) {
      auto r = base::testing::RunProcess({"xrdb", "-merge"}, fmt::format("Xft.dpi: {}\n", dpi),
                                         std::chrono::seconds(30), env);
      if (!r || r->ExitCode != 0) return "xrdb failed";
    }
    std::list<base::testing::ScopedEnv> scoped;
    scoped.emplace_back("DISPLAY", xvfb->Display().c_str());
    scoped.emplace_back("XAUTHORITY", xvfb->Authority().c_str());
    scoped.emplace_back("WAYLAND_DISPLAY", nullptr);

    // The second window, which takes the focus and button presses over it.
    const Rect other{300, 200, 200, 150};
    auto conn = platform::x11::ConnectTo(xvfb->Display());
    if (!conn) return "second client: " + conn.error().Message();
    auto win = (*conn)->CreateWindow({"other", static_cast<uint16_t>(other.w), static_cast<uint16_t>(other.h),
                                      static_cast<int16_t>(other.x), static_cast<int16_t>(other.y)});
    if (!win) return "second window: " + win.error().Message();
    if (auto s = (*conn)->MapWindow(*win); !s) return s.error().Message();
    if (auto s = (*conn)->Sync(); !s) return s.error().Message();

    Config c = DefaultConfig().WithTitle("input").WithSize(160, 120).WithContinuousRender(false);
    c.GraphicsAPI = GraphicsAPISoftware;
    auto app = NewApp(c);
    std::mutex mu;
    std::condition_variable cv;
    Seen seen;
    bool drawn = false;
    auto note = [&](const std::function<void()>& f) {
      std::lock_guard lock(mu);
      f();
      cv.notify_all();
    };
    app->OnDraw([&](Context&) { note([&] { drawn = true; }); });
    app->OnUpdate([&](double) { note([&] { ++seen.updates; }); });
    auto& es = app->EventSource();
    // The gate of a burst: the loop waits in the Pause key's callback until it opens.
    bool gateArmed = false, gateReached = false;
    es.OnKeyPress([&](hessel::Key k, hessel::Modifiers m) {
      note([&] { seen.d.keys.push_back({k, m, true}); });
      if (k != Key::Pause) return;
      std::unique_lock lock(mu);
      if (!gateArmed) return;
      gateReached = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !gateArmed; });
    });
    es.OnKeyRelease([&](hessel::Key k, hessel::Modifiers m) { note([&] { seen.d.keys.push_back({k, m, false}); }); });
    es.OnTextInput([&](const std::string& t) { note([&] { seen.d.text += t; }); });
    es.OnMousePress([&](hessel::MouseButton b, double px, double py) {
      note([&] { seen.d.buttons.push_back({b, true, px, py}); });
    });
    es.OnMouseRelease([&](hessel::MouseButton b, double px, double py) {
      note([&] { seen.d.buttons.push_back({b, false, px, py}); });
    });
    es.OnMouseMove([&](double px, double py) { note([&] { seen.d.moves.emplace_back(px, py); }); });
    es.OnScrollEvent([&](const hessel::ScrollEvent& e) {
      note([&] { seen.d.scrolls.push_back({e.DeltaX, e.DeltaY, e.X, e.Y, e.Modifiers}); });
    });
    es.OnPointer([&](const hessel::PointerEvent& e) {
      if (e.Type == hessel::PointerEventType::PointerEnter) note([&] { seen.d.crossings.push_back('E'); });
      if (e.Type == hessel::PointerEventType::PointerLeave) note([&] { seen.d.crossings.push_back('L'); });
    });
    base::Status status = base::Ok();
    std::thread runner([&] { status = app->Run(); });
    struct Joiner {
      App* app;
      std::thread& t;
      ~Joiner() {
        app->Close();
        app->RequestRedraw();
        t.join();
      }
    } joiner{app.get(), runner};
    auto waitFor = [&](const std::function<bool()>& pred) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(20), pred);
    };
    if (!waitFor([&] { return drawn; })) return "no first frame";
    const std::string window = std::to_string(app->platform()->GetHandle().second);
    const std::string otherWindow = std::to_string(*win);
    auto [pw, ph] = app->platform()->PhysicalSize();
    // The window moves away from the screen's corner, so that the pointer may be left of
    // and above it, at negative window coordinates.
    const Rect appRect{pick.Below(2) * (40 + pick.Below(80)), pick.Below(2) * (30 + pick.Below(60)),
                       static_cast<int>(pw), static_cast<int>(ph)};
    if (pw != std::lround(160 * scale)) return fmt::format("window is {} pixels wide at scale {}", pw, scale);

    // The App's loop has read everything the server sent before: two of its iterations
    // after the injecting client has gone (xdotool and xmodmap wait for the server
    // before they exit).
    auto settle = [&]() -> bool {
      for (int i = 0; i < 2; ++i) {
        size_t n = 0;
        note([&] { n = seen.updates; });
        app->RequestRedraw();
        if (!waitFor([&] { return seen.updates > n; })) return false;
      }
      return true;
    };
    // The pointer starts on the root window, the focus on the App's window.
    if (auto e = run({"xdotool", "mousemove", "700", "500", "windowmove", "--sync", window,
                      std::to_string(appRect.x), std::to_string(appRect.y), "windowfocus", "--sync", window});
        !e.empty()) {
      return e;
    }
    if (!settle()) return "the App's loop stopped";
    auto xmodmap = [&]() -> base::Result<std::map<int, std::vector<uint32_t>>> {
      auto r = base::testing::RunProcess({"xmodmap", "-pk"}, {}, std::chrono::seconds(30), env);
      if (!r || r->ExitCode != 0) return base::NewError("xmodmap -pk failed");
      return ParseXmodmap(r->Stdout);
    };
    Model model(appRect, other, scale);
    model.Place(700, 500);
    {
      auto m = xmodmap();
      if (!m) return m.error().Message();
      model.SetMapping(std::move(*m));
    }
    note([&] { seen.d = {}; });

    const std::vector<Step> steps = Generate(seed, appRect, other);
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      model.BeginStep();
      auto xdotool = [&](const std::vector<Action>& actions) {
        std::vector<std::string> argv = {"xdotool"};
        for (const auto& a : actions) {
          switch (a.kind) {
            case Action::KeyDown:
              argv.insert(argv.end(), {"keydown", "--delay", "0", KeyArg(a.a)});
              model.KeyPress(static_cast<uint8_t>(a.a));
              break;
            case Action::KeyUp:
              argv.insert(argv.end(), {"keyup", "--delay", "0", KeyArg(a.a)});
              model.KeyRelease(static_cast<uint8_t>(a.a));
              break;
            case Action::Move:
              argv.insert(argv.end(), {"mousemove", std::to_string(a.a), std::to_string(a.b)});
              model.Move(a.a, a.b);
              break;
            case Action::ButtonDown:
              argv.insert(argv.end(), {"mousedown", std::to_string(a.a)});
              model.ButtonPress(a.a);
              break;
            case Action::ButtonUp:
              argv.insert(argv.end(), {"mouseup", std::to_string(a.a)});
              model.ButtonRelease(a.a);
              break;
            case Action::FocusApp:
              argv.insert(argv.end(), {"windowfocus", "--sync", window});
              model.Focus(true);
              break;
            case Action::FocusOther:
              argv.insert(argv.end(), {"windowfocus", "--sync", otherWindow});
              model.Focus(false);
              break;
          }
        }
        return run(argv);
      };
      auto remap = [&]() -> std::string {
        std::vector<std::string> argv = {"xmodmap"};
        for (const auto& e : step.xmodmap) argv.insert(argv.end(), {"-e", e});
        if (auto e = run(argv); !e.empty()) return e;
        auto m = xmodmap();
        if (!m) return m.error().Message();
        model.SetMapping(std::move(*m));
        return {};
      };
      if (step.burst) {
        note([&] { gateArmed = true; });
        if (auto e = xdotool({{Action::KeyDown, 127}, {Action::KeyUp, 127}}); !e.empty()) return e;
        {
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return gateReached; })) {
            return fmt::format("step {}: the Pause key did not reach the App", i);
          }
        }
        std::string e = remap();
        if (e.empty()) e = xdotool(step.actions);
        note([&] {
          gateArmed = gateReached = false;
        });
        if (!e.empty()) return fmt::format("step {}: {}", i, e);
        // Everything is in the App's hands now: it must deliver it without being woken.
        const size_t want = model.d.keys.size();
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.d.keys.size() >= want; })) {
          return fmt::format("seed {}, step {} (a burst of {} events after a mapping change): {} of {} key events "
                             "delivered; the rest waits for the next wake-up",
                             seed, i, step.actions.size(), seen.d.keys.size(), want);
        }
      } else if (step.dpi != 0) {
        auto r = base::testing::RunProcess({"xrdb", "-merge"}, fmt::format("Xft.dpi: {}\n", step.dpi),
                                           std::chrono::seconds(30), env);
        if (!r || r->ExitCode != 0) return fmt::format("step {}: xrdb failed", i);
        model.SetScale(step.dpi / 96.0);
      } else if (!step.xmodmap.empty()) {
        if (auto e = remap(); !e.empty()) return fmt::format("step {}: {}", i, e);
      } else {
        if (auto e = xdotool(step.actions); !e.empty()) return fmt::format("step {}: {}", i, e);
      }
      if (!settle()) return fmt::format("step {}: the App's loop stopped", i);
      Delivery got;
      note([&] {
        got = seen.d;
        seen.d = {};
      });
      if (auto diff = Compare(model, got); !diff.empty()) {
        return fmt::format("seed {} (scale {}), step {} of {}:{}\n{}\n  expected {}\n  got      {}", seed, scale, i,
                           steps.size(), Describe(step), diff, Describe(model.d), Describe(got));
      }
      if (auto diff = CompareState(model, *app->inputState()); !diff.empty()) {
        return fmt::format("seed {} (scale {}), step {} of {}:{}\n{}", seed, scale, i, steps.size(), Describe(step),
                           diff);
      }
    }
    if (!status) return status.error().Message();
    return {};
  }

  static std::string Compare(const Model& model, Delivery got) {
    Delivery want = model.d;
    auto certain = [&](std::vector<KeyEv>& v) {
      std::erase_if(v, [&](const KeyEv& k) { return model.uncertainKeys.count(k.key) != 0; });
    };
    certain(want.keys);
    certain(got.keys);
    std::string diff;
    bool keysMatch = want.keys.size() == got.keys.size();
    for (size_t i = 0; keysMatch && i < want.keys.size(); ++i) {
      const KeyEv &w = want.keys[i], &g = got.keys[i];
      keysMatch = w.key == g.key && w.pressed == g.pressed && (!w.mods || w.mods == g.mods);
    }
    // Releases for a lost focus come in an order of the App's choosing.
    if (!keysMatch && want.keys.size() == got.keys.size()) {
      auto key = [](const KeyEv& k) { return std::pair{k.pressed, k.key}; };
      auto a = want.keys, b = got.keys;
      std::sort(a.begin(), a.end(), [&](auto& l, auto& r) { return key(l) < key(r); });
      std::sort(b.begin(), b.end(), [&](auto& l, auto& r) { return key(l) < key(r); });
      keysMatch = std::all_of(want.keys.begin(), want.keys.end(), [](const KeyEv& k) { return !k.mods; }) &&
                  std::equal(a.begin(), a.end(), b.begin(), [&](auto& l, auto& r) { return key(l) == key(r); });
    }
    if (!keysMatch) diff += "  keys differ\n";
    if (!model.textUncertain && want.text != got.text) diff += "  text differs\n";
    if (want.buttons != got.buttons) diff += "  buttons differ\n";
    if (want.scrolls != got.scrolls) diff += "  scrolls differ\n";
    if (want.moves != got.moves) diff += "  moves differ\n";
    if (Collapse(want.crossings) != Collapse(got.crossings)) diff += "  crossings differ\n";
    return diff;
  }

  static std::string CompareState(const Model& model, input::State& state) {
    std::string diff;
    std::set<IKey> checked;
    for (const auto& k : kKeys) {
      if (k.ikey == IKey::KeyUnknown || !checked.insert(k.ikey).second) continue;
      const bool want = model.AppKeyDown(k.ikey), got = state.Keyboard().Down(k.ikey);
      if (want != got) diff += fmt::format("  key {} is {} in the input state\n", hessel::ToString(k.key), got ? "down" : "up");
    }
    for (int b : {1, 2, 3, 8, 9}) {
      const auto ib = Model::InputButtonOf(b);
      const bool want = model.AppButtonDown(ib), got = state.Mouse().Down(ib);
      if (want != got) diff += fmt::format("  button {} is {} in the input state\n", b, got ? "down" : "up");
    }
    if (model.Position() && state.Mouse().Position() != *model.Position()) {
      auto [x, y] = state.Mouse().Position();
      diff += fmt::format("  position ({},{}) in the input state, want ({},{})\n", x, y, model.Position()->first,
                          model.Position()->second);
    }
    return diff;
  }
};

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST_F(X11InputSequenceTest, SeededSequencesReachTheAppAsTheModelSays) {
  const uint64_t count = EnvOr("ORVANE_X11_INPUT_SEQUENCES", 6);
  const uint64_t first = EnvOr("ORVANE_X11_INPUT_FIRST", 1);
  int failures = 0;
  for (uint64_t seed = first; seed < first + count && failures < 5; ++seed) {
    const std::string diff = RunSeed(seed);
    if (!diff.empty()) {
      ++failures;
      ADD_FAILURE() << diff;
    }
  }
}

// Seeds that found faults: keys held when the focus moved to another window stayed down
// for the App (1), key events read ahead of the keyboard-mapping reply past one drain's
// limit waited for the next input (3), Shift with the space bar, whose second keysym
// is NoSymbol, gave no text (222), and keypad keys and the national sets' letters typed
// nothing (3, 18, 23).
TEST_F(X11InputSequenceTest, SeedsThatFoundFaults) {
  for (uint64_t seed : {1, 3, 18, 23, 222}) {
    const std::string diff = RunSeed(seed);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

}  // namespace
}  // namespace orvane
