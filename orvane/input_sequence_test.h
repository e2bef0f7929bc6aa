// What the seeded input-sequence tests (X11 and Wayland) share: the keys they press, by X
// keycode (the evdev code plus 8) with the keys the App reports for them; the X server's
// keyboard as a model (keys down, Caps Lock and Num Lock, the core state mask); the text a
// keyboard mapping gives a key; the record of what reached the App; the steps of a sequence;
// and the App itself on the software backend, with callbacks that record everything.
//
//   auto app = input_sequence::RecordingApp::Start(160, 120);
//   ... inject input ...
//   app->Settle();
//   input_sequence::Delivery got = app->Take();
#pragma once

#include <algorithm>
#include <any>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "orvane/app.h"
#include "orvane/renderer.h"

namespace orvane::input_sequence {

using hessel::Key;
using IKey = input::Key;

// The keys the sequences press: X keycode (evdev numbering plus 8, as Xvfb's keyboard has
// it), the physical key the App reports and the input state's key of the same name.
struct KeyInfo {
  uint8_t code;
  Key key;
  IKey ikey;
};
#define ORVANE_SEQ_KEY(code, h, i) KeyInfo{code, Key::h, IKey::i}
inline const std::vector<KeyInfo> kKeys = {
    ORVANE_SEQ_KEY(9, Escape, KeyEscape), ORVANE_SEQ_KEY(10, k1, Key1), ORVANE_SEQ_KEY(11, k2, Key2),
    ORVANE_SEQ_KEY(12, k3, Key3), ORVANE_SEQ_KEY(18, k9, Key9), ORVANE_SEQ_KEY(19, k0, Key0),
    ORVANE_SEQ_KEY(20, Minus, KeyMinus), ORVANE_SEQ_KEY(21, Equal, KeyEqual),
    ORVANE_SEQ_KEY(22, Backspace, KeyBackspace), ORVANE_SEQ_KEY(23, Tab, KeyTab), ORVANE_SEQ_KEY(24, Q, KeyQ),
    ORVANE_SEQ_KEY(25, W, KeyW), ORVANE_SEQ_KEY(26, E, KeyE), ORVANE_SEQ_KEY(30, U, KeyU),
    ORVANE_SEQ_KEY(33, P, KeyP), ORVANE_SEQ_KEY(34, LeftBracket, KeyLeftBracket),
    ORVANE_SEQ_KEY(35, RightBracket, KeyRightBracket), ORVANE_SEQ_KEY(36, Enter, KeyEnter),
    ORVANE_SEQ_KEY(38, A, KeyA), ORVANE_SEQ_KEY(39, S, KeyS), ORVANE_SEQ_KEY(44, J, KeyJ),
    ORVANE_SEQ_KEY(46, L, KeyL), ORVANE_SEQ_KEY(47, Semicolon, KeySemicolon),
    ORVANE_SEQ_KEY(48, Apostrophe, KeyApostrophe), ORVANE_SEQ_KEY(49, Grave, KeyGrave),
    ORVANE_SEQ_KEY(51, Backslash, KeyBackslash), ORVANE_SEQ_KEY(52, Z, KeyZ), ORVANE_SEQ_KEY(54, C, KeyC),
    ORVANE_SEQ_KEY(58, M, KeyM), ORVANE_SEQ_KEY(59, Comma, KeyComma), ORVANE_SEQ_KEY(60, Period, KeyPeriod),
    ORVANE_SEQ_KEY(61, Slash, KeySlash), ORVANE_SEQ_KEY(65, Space, KeySpace), ORVANE_SEQ_KEY(67, F1, KeyF1),
    ORVANE_SEQ_KEY(71, F5, KeyF5), ORVANE_SEQ_KEY(76, F10, KeyF10), ORVANE_SEQ_KEY(95, F11, KeyF11),
    ORVANE_SEQ_KEY(96, F12, KeyF12), ORVANE_SEQ_KEY(63, NumpadMultiply, KeyNumpadMultiply),
    ORVANE_SEQ_KEY(79, Numpad7, KeyNumpad7), ORVANE_SEQ_KEY(82, NumpadSubtract, KeyNumpadSubtract),
    ORVANE_SEQ_KEY(84, Numpad5, KeyNumpad5), ORVANE_SEQ_KEY(86, NumpadAdd, KeyNumpadAdd),
    ORVANE_SEQ_KEY(87, Numpad1, KeyNumpad1), ORVANE_SEQ_KEY(90, Numpad0, KeyNumpad0),
    ORVANE_SEQ_KEY(91, NumpadDecimal, KeyNumpadDecimal), ORVANE_SEQ_KEY(104, Enter, KeyEnter),
    ORVANE_SEQ_KEY(106, NumpadDivide, KeyNumpadDivide), ORVANE_SEQ_KEY(110, Home, KeyHome),
    ORVANE_SEQ_KEY(111, Up, KeyUp), ORVANE_SEQ_KEY(112, PageUp, KeyPageUp), ORVANE_SEQ_KEY(113, Left, KeyLeft),
    ORVANE_SEQ_KEY(114, Right, KeyRight), ORVANE_SEQ_KEY(115, End, KeyEnd), ORVANE_SEQ_KEY(116, Down, KeyDown),
    ORVANE_SEQ_KEY(117, PageDown, KeyPageDown), ORVANE_SEQ_KEY(118, Insert, KeyInsert),
    ORVANE_SEQ_KEY(119, Delete, KeyDelete), ORVANE_SEQ_KEY(127, Pause, KeyPause),
    // Modifiers and locks.
    ORVANE_SEQ_KEY(50, LeftShift, KeyShiftLeft), ORVANE_SEQ_KEY(62, RightShift, KeyShiftRight),
    ORVANE_SEQ_KEY(37, LeftControl, KeyControlLeft), ORVANE_SEQ_KEY(105, RightControl, KeyControlRight),
    ORVANE_SEQ_KEY(64, LeftAlt, KeyAltLeft), ORVANE_SEQ_KEY(108, RightAlt, KeyAltRight),
    ORVANE_SEQ_KEY(133, LeftSuper, KeySuperLeft), ORVANE_SEQ_KEY(134, RightSuper, KeySuperRight),
    ORVANE_SEQ_KEY(66, CapsLock, KeyCapsLock), ORVANE_SEQ_KEY(77, NumLock, KeyNumLock),
    // The "less than" key of 105-key keyboards: no key of the App's.
    ORVANE_SEQ_KEY(94, Unknown, KeyUnknown),
};
#undef ORVANE_SEQ_KEY

inline const KeyInfo& InfoOf(uint8_t code) {
  for (const auto& k : kKeys) {
    if (k.code == code) return k;
  }
  static const KeyInfo unknown{0, Key::Unknown, IKey::KeyUnknown};
  return unknown;
}

// Core state-mask bits the Xvfb keyboard gives each modifier key.
inline uint16_t ModifierBit(uint8_t code) {
  switch (code) {
    case 50: case 62: return 1;      // Shift
    case 37: case 105: return 4;     // Control
    case 64: case 108: return 8;     // Mod1: Alt
    case 133: case 134: return 64;   // Mod4: Super
    default: return 0;
  }
}
inline bool IsModifier(uint8_t code) { return ModifierBit(code) != 0; }
inline constexpr uint8_t kCapsLock = 66, kNumLock = 77, kPause = 127;
// Letters, whose mapping the sequences change.
inline const std::vector<uint8_t> kLetters = {24, 25, 26, 30, 33, 38, 39, 44, 46, 52, 54, 58};

inline hessel::Modifiers ModifiersOf(uint16_t state) {
  hessel::Modifiers m{};
  if (state & 1) m |= hessel::Modifiers::Shift;
  if (state & 2) m |= hessel::Modifiers::CapsLock;
  if (state & 4) m |= hessel::Modifiers::Control;
  if (state & 8) m |= hessel::Modifiers::Alt;
  if (state & 16) m |= hessel::Modifiers::NumLock;
  if (state & 64) m |= hessel::Modifiers::Super;
  return m;
}

// Keys the server acts on itself with Control and Alt held: function keys switch the
// virtual terminal, some keypad keys change the video mode or break grabs. It keeps the
// press to itself, and its release comes through.
inline bool ServerAction(uint8_t code, uint16_t state) {
  if ((state & 12) != 12) return false;
  return (code >= 67 && code <= 76) || code == 95 || code == 96 || code == 82 || code == 86 || code == 63 ||
         code == 106 || code == 22;
}

// A keyboard mapping: keysyms by keycode, columns in order.
using Mapping = std::map<int, std::vector<uint32_t>>;

// The server's keyboard mapping as `xmodmap -pk` prints it.
inline base::Result<Mapping> ParseXmodmap(const std::string& text) {
  Mapping out;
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

// Keysyms of the core protocol's national sets that steps map onto letter keys, with the
// characters they type (written from the characters' names) and whether the second is
// the first's capital.
struct National {
  const char* names;  // as xmodmap takes them
  uint32_t plain, shifted;
  char32_t plainText, shiftedText;
  bool capital;
};
inline constexpr National kNational[] = {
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

// The text of a key press under a mapping: column 0 of the keycode, or column 1 with
// Shift (NoSymbol there meaning column 0 again), Caps Lock turning letters to capitals
// (and back to small letters with Shift), Num Lock choosing a keypad key's column 1 (and
// Shift then column 0). Keysyms of Latin-1, Unicode, the keypad's characters and the
// national keysyms the steps map (kNational) have text, every other keysym none.
inline std::optional<std::u32string> Text(const Mapping& mapping, uint8_t code, uint16_t state) {
  auto it = mapping.find(code);
  if (it == mapping.end() || it->second.empty()) return std::u32string{};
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

// The X server's keyboard: the keys down and the two locks, as the core state mask says.
class XKeyboard {
 public:
  bool Down(uint8_t code) const { return keys_.count(code) != 0; }
  const std::set<uint8_t>& Keys() const { return keys_; }
  // Shift, Lock, Control, Mod1, Mod2 (Num Lock) and Mod4 bits.
  uint16_t State() const {
    uint16_t s = 0;
    for (uint8_t k : keys_) s |= ModifierBit(k);
    if (capsLocked_) s |= 2;
    if (numLocked_) s |= 16;
    return s;
  }
  // A lock locks at its press and unlocks at the release of the press that found it locked.
  void Press(uint8_t code) {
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
  void Release(uint8_t code) {
    keys_.erase(code);
    if (code == kCapsLock && capsWasLocked_) capsLocked_ = false;
    if (code == kNumLock && numWasLocked_) numLocked_ = false;
  }

 private:
  std::set<uint8_t> keys_;
  bool capsLocked_ = false, capsWasLocked_ = false, numLocked_ = false, numWasLocked_ = false;
};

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
// The pointer's events in the order they came: 'E'nter and 'L'eave, 'M'ove, 'B'utton and
// 'S'croll, each with the position it carries; mods absent where the model cannot tell them.
struct PointerEv {
  char kind = 'M';
  double x = 0, y = 0;
  hessel::MouseButton button{};
  bool pressed = false;
  double dx = 0, dy = 0;
  std::optional<hessel::Modifiers> mods;

  static PointerEv At(char kind, double x, double y) {
    PointerEv e;
    e.kind = kind;
    e.x = x;
    e.y = y;
    return e;
  }
  static PointerEv Button(hessel::MouseButton b, bool pressed, double x, double y) {
    PointerEv e = At('B', x, y);
    e.button = b;
    e.pressed = pressed;
    return e;
  }
  static PointerEv Scroll(double dx, double dy, double x, double y, std::optional<hessel::Modifiers> mods) {
    PointerEv e = At('S', x, y);
    e.dx = dx;
    e.dy = dy;
    e.mods = mods;
    return e;
  }
};

// What one step delivers to the App.
struct Delivery {
  std::vector<KeyEv> keys;
  std::string text;
  std::vector<ButtonEv> buttons;
  std::vector<ScrollEv> scrolls;
  std::vector<std::pair<double, double>> moves;
  std::string crossings;  // 'E' and 'L' in order
  std::vector<PointerEv> pointer;
};

inline std::string DescribeKeys(const std::vector<KeyEv>& keys) {
  std::string s;
  for (const auto& k : keys) {
    s += fmt::format(" {}{}", k.pressed ? "+" : "-", hessel::ToString(k.key));
    if (k.mods) s += fmt::format("/{}", static_cast<int>(*k.mods));
  }
  return s;
}

inline std::string Describe(const Delivery& d) {
  std::string s = "keys:" + DescribeKeys(d.keys);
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

inline std::string Describe(const std::vector<PointerEv>& v) {
  std::string s;
  for (const auto& e : v) {
    switch (e.kind) {
      case 'B': s += fmt::format(" {}{}@({},{})", e.pressed ? "+" : "-", static_cast<int>(e.button), e.x, e.y); break;
      case 'S': s += fmt::format(" S({},{})@({},{})", e.dx, e.dy, e.x, e.y); break;
      case 'L': s += " L"; break;
      default: s += fmt::format(" {}({},{})", e.kind, e.x, e.y); break;
    }
    if (e.kind == 'S' && e.mods) s += fmt::format("/{}", static_cast<int>(*e.mods));
  }
  return s.empty() ? " -" : s;
}

// Consecutive crossings of one kind collapse: the server adds a second leave when a drag
// that left the window ends outside it (the grab's end), which the App passes on as is.
inline std::string Collapse(const std::string& c) {
  std::string out;
  for (char ch : c) {
    if (out.empty() || out.back() != ch) out.push_back(ch);
  }
  return out;
}

// Whether the App's key events are the model's. Keys the model is unsure of are dropped
// from both; releases for a lost focus (whose modifiers the model leaves open) may come in
// any order.
inline bool KeysMatch(std::vector<KeyEv> want, std::vector<KeyEv> got, const std::set<Key>& uncertain) {
  auto certain = [&](std::vector<KeyEv>& v) {
    std::erase_if(v, [&](const KeyEv& k) { return uncertain.count(k.key) != 0; });
  };
  certain(want);
  certain(got);
  if (want.size() != got.size()) return false;
  bool match = true;
  for (size_t i = 0; match && i < want.size(); ++i) {
    const KeyEv &w = want[i], &g = got[i];
    match = w.key == g.key && w.pressed == g.pressed && (!w.mods || w.mods == g.mods);
  }
  if (match) return true;
  auto key = [](const KeyEv& k) { return std::pair{k.pressed, k.key}; };
  auto a = want, b = got;
  std::sort(a.begin(), a.end(), [&](auto& l, auto& r) { return key(l) < key(r); });
  std::sort(b.begin(), b.end(), [&](auto& l, auto& r) { return key(l) < key(r); });
  return std::all_of(want.begin(), want.end(), [](const KeyEv& k) { return !k.mods; }) &&
         std::equal(a.begin(), a.end(), b.begin(), [&](auto& l, auto& r) { return key(l) == key(r); });
}

// What the App's input state should hold after a step.
struct ExpectedState {
  std::set<IKey> keys;                             // down
  std::set<IKey> unknown;                          // either way
  std::map<input::MouseButton, bool> buttons;      // the buttons checked, down or up
  std::optional<std::pair<float, float>> position;  // unknown until the pointer was seen
};

inline std::string CompareState(const ExpectedState& want, input::State& state) {
  std::string diff;
  std::set<IKey> checked;
  for (const auto& k : kKeys) {
    if (k.ikey == IKey::KeyUnknown || want.unknown.count(k.ikey) != 0 || !checked.insert(k.ikey).second) continue;
    const bool down = want.keys.count(k.ikey) != 0, got = state.Keyboard().Down(k.ikey);
    if (down != got) diff += fmt::format("  key {} is {} in the input state\n", hessel::ToString(k.key), got ? "down" : "up");
  }
  for (const auto& [b, down] : want.buttons) {
    const bool got = state.Mouse().Down(b);
    if (down != got) diff += fmt::format("  button {} is {} in the input state\n", static_cast<int>(b), got ? "down" : "up");
  }
  if (want.position && state.Mouse().Position() != *want.position) {
    auto [x, y] = state.Mouse().Position();
    diff += fmt::format("  position ({},{}) in the input state, want ({},{})\n", x, y, want.position->first,
                        want.position->second);
  }
  return diff;
}

// One step of a sequence: xdotool commands run in one invocation, or a keyboard-mapping
// change through xmodmap. FocusApp and FocusOther move the X keyboard focus to the X window
// that leads to the App, or to a second X window.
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

inline std::string Describe(const Step& s) {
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
inline std::string KeyArg(int code) { return code == 9 ? "Escape" : std::to_string(code); }

// The xdotool arguments of the actions; the focus actions name the two windows.
inline std::vector<std::string> XdotoolArgs(const std::vector<Action>& actions, const std::string& appWindow,
                                            const std::string& otherWindow) {
  std::vector<std::string> argv = {"xdotool"};
  for (const auto& a : actions) {
    switch (a.kind) {
      case Action::KeyDown: argv.insert(argv.end(), {"keydown", "--delay", "0", KeyArg(a.a)}); break;
      case Action::KeyUp: argv.insert(argv.end(), {"keyup", "--delay", "0", KeyArg(a.a)}); break;
      case Action::Move: argv.insert(argv.end(), {"mousemove", std::to_string(a.a), std::to_string(a.b)}); break;
      case Action::ButtonDown: argv.insert(argv.end(), {"mousedown", std::to_string(a.a)}); break;
      case Action::ButtonUp: argv.insert(argv.end(), {"mouseup", std::to_string(a.a)}); break;
      case Action::FocusApp: argv.insert(argv.end(), {"windowfocus", "--sync", appWindow}); break;
      case Action::FocusOther: argv.insert(argv.end(), {"windowfocus", "--sync", otherWindow}); break;
    }
  }
  return argv;
}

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

// A burst step: a letter's mapping changes and 150 taps of letters follow.
inline Step Burst(Rng& rng) {
  Step s;
  s.burst = true;
  s.xmodmap.push_back(fmt::format("keycode {} = {}", rng.Pick(kLetters),
                                  rng.Pick(std::vector<std::string>{"q Q", "eacute Eacute", "m M"})));
  for (int j = 0; j < 150; ++j) {
    const uint8_t code = rng.Pick(kLetters);
    s.actions.push_back({Action::KeyDown, code});
    s.actions.push_back({Action::KeyUp, code});
  }
  return s;
}

// The modifier keys the sequences hold, and the keys they tap and hold as ordinary keys.
inline const std::vector<uint8_t> kModifierKeys = {50, 62, 37, 105, 64, 108, 133, 134};
inline std::vector<uint8_t> PlainKeys() {
  std::vector<uint8_t> plain;
  for (const auto& k : kKeys) {
    if (!IsModifier(k.code) && k.code != kCapsLock && k.code != kNumLock) plain.push_back(k.code);
  }
  return plain;
}

// The keyboard's share of a step, for r below 52: a tap of an ordinary key (r < 30), a
// modifier pressed or released (< 42), Caps Lock or Num Lock tapped (< 46), or an ordinary
// key held, pressed again while held, or let go. held is the generator's account of the
// keys down; a key for which pressable says no is not pressed.
inline void AddKeyAction(Rng& rng, int r, std::set<uint8_t>& held, std::vector<Action>& actions,
                         const std::function<bool(uint8_t)>& pressable = [](uint8_t) { return true; }) {
  static const std::vector<uint8_t> plain = PlainKeys();
  if (r < 30) {  // a tap of an ordinary key, often a letter
    const uint8_t code = rng.Chance(50) ? rng.Pick(kLetters) : rng.Pick(plain);
    if (held.count(code) || !pressable(code)) return;
    actions.push_back({Action::KeyDown, code});
    actions.push_back({Action::KeyUp, code});
  } else if (r < 42) {  // a modifier pressed or released
    const uint8_t code = rng.Pick(kModifierKeys);
    if (held.count(code)) {
      actions.push_back({Action::KeyUp, code});
      held.erase(code);
    } else {
      actions.push_back({Action::KeyDown, code});
      held.insert(code);
    }
  } else if (r < 46) {  // Caps Lock or Num Lock
    const uint8_t code = rng.Chance(60) ? kCapsLock : kNumLock;
    actions.push_back({Action::KeyDown, code});
    actions.push_back({Action::KeyUp, code});
  } else {  // an ordinary key held, repeated, or let go
    std::vector<uint8_t> down;
    for (uint8_t c : held) {
      if (!IsModifier(c)) down.push_back(c);
    }
    if (!down.empty() && rng.Chance(60)) {
      const uint8_t code = rng.Pick(down);
      if (rng.Chance(50) && pressable(code)) {
        actions.push_back({Action::KeyDown, code});  // pressed again while held
      } else {
        actions.push_back({Action::KeyUp, code});
        held.erase(code);
      }
    } else {
      const uint8_t code = rng.Pick(kLetters);
      if (held.count(code) || !pressable(code)) return;
      actions.push_back({Action::KeyDown, code});
      held.insert(code);
    }
  }
}

// A click of a button from 1 to highest (the wheel among them), unless that button is held.
inline void AddClick(Rng& rng, int highest, const std::set<int>& buttons, std::vector<Action>& actions) {
  const int b = 1 + rng.Below(highest);
  if (buttons.count(b)) return;
  actions.push_back({Action::ButtonDown, b});
  actions.push_back({Action::ButtonUp, b});
}

// A held button let go, or one of choices held (a drag follows from later moves). buttons
// is the generator's account of the buttons down.
inline void AddButtonHoldOrRelease(Rng& rng, const std::vector<int>& choices, std::set<int>& buttons,
                                   std::vector<Action>& actions) {
  if (!buttons.empty() && rng.Chance(50)) {
    const int b = *std::next(buttons.begin(), rng.Below(static_cast<int>(buttons.size())));
    actions.push_back({Action::ButtonUp, b});
    buttons.erase(b);
    return;
  }
  const int b = rng.Pick(choices);
  if (buttons.count(b)) return;
  actions.push_back({Action::ButtonDown, b});
  buttons.insert(b);
}

// Every key and button the generator holds let go.
inline void ReleaseAll(const std::set<uint8_t>& held, const std::set<int>& buttons, std::vector<Action>& actions) {
  for (uint8_t c : held) actions.push_back({Action::KeyUp, c});
  for (int b : buttons) actions.push_back({Action::ButtonUp, b});
}

// Another layout for one or two letters: letters, Latin-1, a character beyond it, the
// national sets' letters, no text.
inline Step Remap(Rng& rng) {
  Step s;
  std::vector<std::string> syms = {"q Q", "adiaeresis Adiaeresis", "U4E2D", "eacute Eacute",
                                   "F13", "3 numbersign", "m M", "ssharp", "U1F600"};
  for (const National& n : kNational) syms.push_back(n.names);
  const uint8_t code = rng.Pick(kLetters);
  s.xmodmap.push_back(fmt::format("keycode {} = {}", code, rng.Pick(syms)));
  if (rng.Chance(30)) s.xmodmap.push_back(fmt::format("keycode {} = {}", rng.Pick(kLetters), rng.Pick(syms)));
  return s;
}

// The App on the software backend in the current environment (the caller points DISPLAY
// or WAYLAND_DISPLAY at its server), with every input callback recording into a Delivery.
// The loop can be held inside the Pause key's callback: ArmGate, inject Pause, WaitGate,
// inject more, OpenGate.
class RecordingApp {
 public:
  using Colour = std::array<uint8_t, 4>;
  // With a colour, every frame shows it alone (so that the window can be found on the
  // screen). Fails when no first frame is drawn.
  static base::Result<std::unique_ptr<RecordingApp>> Start(int64_t width, int64_t height,
                                                           std::optional<Colour> colour = std::nullopt) {
    std::unique_ptr<RecordingApp> r(new RecordingApp());
    if (auto st = r->start(width, height, colour); !st) return std::unexpected(st.error());
    return r;
  }
  RecordingApp(const RecordingApp&) = delete;
  RecordingApp& operator=(const RecordingApp&) = delete;
  ~RecordingApp() {
    if (runner_.joinable()) {
      app_->Close();
      app_->RequestRedraw();
      runner_.join();
    }
  }

  App& app() { return *app_; }
  // The loop's result; Ok while it runs.
  base::Status Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Two iterations of the loop: it has read everything the server sent before.
  bool Settle() {
    for (int i = 0; i < 2; ++i) {
      size_t n = 0;
      note([&] { n = updates_; });
      app_->RequestRedraw();
      if (!waitFor([&] { return ended_ || updates_ > n; }, std::chrono::seconds(20)) || ended_) return false;
    }
    return true;
  }
  // What reached the App since the last call.
  Delivery Take() {
    std::lock_guard lock(mu_);
    Delivery d = std::move(seen_);
    seen_ = {};
    return d;
  }
  size_t KeyCount() {
    std::lock_guard lock(mu_);
    return seen_.keys.size();
  }
  bool WaitForKeys(size_t n, std::chrono::milliseconds timeout) {
    return waitFor([&] { return seen_.keys.size() >= n; }, timeout);
  }
  void ArmGate() {
    note([&] { gateArmed_ = true; });
  }
  bool WaitGate(std::chrono::milliseconds timeout) {
    return waitFor([&] { return gateReached_; }, timeout);
  }
  void OpenGate() {
    note([&] { gateArmed_ = gateReached_ = false; });
  }

 private:
  RecordingApp() = default;

  void note(const std::function<void()>& f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }

  base::Status start(int64_t width, int64_t height, std::optional<Colour> colour) {
    Config c = DefaultConfig().WithTitle("input").WithSize(width, height).WithContinuousRender(false);
    c.GraphicsAPI = GraphicsAPISoftware;
    app_ = NewApp(c);
    app_->OnDraw([this, colour](Context& ctx) {
      if (colour) {
        if (texture_ == nullptr) {
          std::vector<uint8_t> px;
          for (int i = 0; i < 4; ++i) px.insert(px.end(), colour->begin(), colour->end());
          auto t = Texture::NewFromRGBA(app_->renderer(), 2, 2, px);
          if (t) texture_ = *t;
        }
        if (texture_ != nullptr) (void)ctx.PresentTexture(std::any(texture_));
      }
      note([&] { drawn_ = true; });
    });
    app_->OnClose([this] { texture_ = nullptr; });
    app_->OnUpdate([this](double) { note([&] { ++updates_; }); });
    auto& es = app_->EventSource();
    es.OnKeyPress([this](hessel::Key k, hessel::Modifiers m) {
      note([&] { seen_.keys.push_back({k, m, true}); });
      if (k != Key::Pause) return;
      std::unique_lock lock(mu_);
      if (!gateArmed_) return;
      gateReached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !gateArmed_; });
    });
    es.OnKeyRelease([this](hessel::Key k, hessel::Modifiers m) { note([&] { seen_.keys.push_back({k, m, false}); }); });
    es.OnTextInput([this](const std::string& t) { note([&] { seen_.text += t; }); });
    es.OnMousePress([this](hessel::MouseButton b, double x, double y) {
      note([&] {
        seen_.buttons.push_back({b, true, x, y});
        seen_.pointer.push_back(PointerEv::Button(b, true, x, y));
      });
    });
    es.OnMouseRelease([this](hessel::MouseButton b, double x, double y) {
      note([&] {
        seen_.buttons.push_back({b, false, x, y});
        seen_.pointer.push_back(PointerEv::Button(b, false, x, y));
      });
    });
    es.OnMouseMove([this](double x, double y) {
      note([&] {
        seen_.moves.emplace_back(x, y);
        seen_.pointer.push_back(PointerEv::At('M', x, y));
      });
    });
    es.OnScrollEvent([this](const hessel::ScrollEvent& e) {
      note([&] {
        seen_.scrolls.push_back({e.DeltaX, e.DeltaY, e.X, e.Y, e.Modifiers});
        seen_.pointer.push_back(PointerEv::Scroll(e.DeltaX, e.DeltaY, e.X, e.Y, e.Modifiers));
      });
    });
    es.OnPointer([this](const hessel::PointerEvent& e) {
      const bool enter = e.Type == hessel::PointerEventType::PointerEnter;
      if (!enter && e.Type != hessel::PointerEventType::PointerLeave) return;
      note([&] {
        seen_.crossings.push_back(enter ? 'E' : 'L');
        seen_.pointer.push_back(PointerEv::At(enter ? 'E' : 'L', e.X, e.Y));
      });
    });
    runner_ = std::thread([this] {
      base::Status st = app_->Run();
      note([&] {
        status_ = st;
        ended_ = true;
      });
    });
    if (!waitFor([&] { return drawn_ || ended_; }, std::chrono::seconds(20))) {
      return std::unexpected(base::NewError("no first frame"));
    }
    if (ended_) {
      return std::unexpected(status_ ? base::NewError("the App ended before its first frame") : status_.error());
    }
    return base::Ok();
  }

  std::unique_ptr<App> app_;
  std::shared_ptr<Texture> texture_;  // render thread
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  Delivery seen_;
  size_t updates_ = 0;
  bool drawn_ = false, ended_ = false;
  bool gateArmed_ = false, gateReached_ = false;
  base::Status status_ = base::Ok();
};

}  // namespace orvane::input_sequence
