// Seeded input sequences through a real compositor into the App: weston runs on its X11
// backend, its output a window on a private Xvfb, and xdotool injects X input into that
// window, which weston hands to its clients as wl_keyboard and wl_pointer events. The
// sequences press and hold every kind of key with modifiers held across others, Caps Lock
// and Num Lock, press held keys again, click buttons 1 to 10 (the wheel's four among them),
// move the pointer inside the App, across its edges, onto a second Wayland client's window
// and the output's background, drag, move the keyboard focus by clicks on the other client
// and on the App, change the keyboard mapping, and pile events up while the App's loop is
// held inside a callback. What reaches
// the App's callbacks and input state is compared, step by step, with a model of weston and
// of the App built from the same sequence.
//
// What the model says of weston was found by watching its protocol messages: a pointer focus
// change (by motion, or at the release of a drag's last button) is a leave, an enter and,
// for motion, a motion to the enter's place; a press of the left or right button gives the
// keyboard to the toplevel under the pointer, whose enter lists the keys held and gives no
// presses; modifiers go to the keyboard's focus and to the pointer's; a second press of a
// held key is dropped; the wheel's clicks are axis events of ten units.
//
// Left out, because weston makes them unmodellable: the pointer leaving the output. weston's
// X11 backend turns X motion into relative motion, clamps its pointer to the output and does
// not take the X window's leave as a leave, so once the X pointer has been out, weston's
// pointer may be somewhere else than the X server's. The X focus leaving weston's window:
// weston makes it a keyboard leave, but when the X focus comes back it now and then gives
// the keyboard to no one, for good. The shell's bindings (switched off in weston.ini) and
// weston's own screenshot binding (Super with S).
//
// ORVANE_WAYLAND_INPUT_SEQUENCES and ORVANE_WAYLAND_INPUT_FIRST choose the seeds of the long
// run (scripts/fuzz wayland-input N FIRST).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/testing/process.h"
#include "base/testing/weston.h"
#include "base/testing/xvfb.h"
#include "orvane/input_sequence_test.h"
#include "orvane/internal/platform/wayland/display.h"
#include "orvane/internal/platform/wayland_platform.h"

namespace orvane {
namespace wayland_input {
namespace {

using namespace input_sequence;  // NOLINT(google-build-using-namespace)

// No key, button or wheel of the sequences may be taken by the shell: no bindings on a
// modifier, no overview on Super alone, no panel over the output, no zap.
constexpr const char* kWestonIni =
    "[shell]\n"
    "binding-modifier=none\n"
    "exposay-modifier=none\n"
    "panel-position=none\n"
    "allow-zap=false\n";

constexpr int kScreenWidth = 1024, kScreenHeight = 768;
const RecordingApp::Colour kAppColour = {255, 0, 255, 255};
const RecordingApp::Colour kOtherColour = {0, 200, 0, 255};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  bool Overlaps(const Rect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
};

// Where things are: weston's output is its X window at the screen's origin; the App's and
// the other client's toplevels are on it.
struct Geometry {
  int outW = 0, outH = 0;
  Rect app, other;
};

// A second Wayland client: the window platform itself, showing one colour, its events
// taken on a thread of its own (so that it answers pings and configures).
class OtherClient {
 public:
  static base::Result<std::unique_ptr<OtherClient>> Open(int w, int h) {
    std::unique_ptr<OtherClient> c(new OtherClient());
    c->platform_ = platform::NewWaylandPlatform(std::chrono::steady_clock::now());
    if (auto st = c->platform_->Init({.Title = "other", .Width = w, .Height = h}); !st) {
      c->platform_.reset();
      return std::unexpected(st.error());
    }
    auto* blitter = dynamic_cast<platform::PixelBlitter*>(c->platform_.get());
    if (blitter == nullptr) return std::unexpected(base::NewError("the Wayland platform takes no pixels"));
    std::vector<uint8_t> px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), kOtherColour.begin(), kOtherColour.end());
    if (auto st = blitter->BlitPixels(px, w, h); !st) return std::unexpected(st.error());
    c->pump_ = std::thread([p = c->platform_.get(), stop = &c->stop_] {
      while (!stop->load()) {
        p->WaitEvents();
        (void)p->PollEvents();
      }
    });
    return c;
  }
  ~OtherClient() {
    if (pump_.joinable()) {
      stop_ = true;
      platform_->WakeUp();
      pump_.join();
    }
    if (platform_ != nullptr) platform_->Destroy();
  }

 private:
  OtherClient() = default;
  std::unique_ptr<platform::Platform> platform_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// The bounding box of the pixels of one colour in a raw RGB screenshot.
std::optional<Rect> Find(const std::string& rgb, const RecordingApp::Colour& c) {
  int x0 = kScreenWidth, y0 = kScreenHeight, x1 = -1, y1 = -1;
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) {
      const size_t at = (static_cast<size_t>(y) * kScreenWidth + x) * 3;
      if (static_cast<uint8_t>(rgb[at]) != c[0] || static_cast<uint8_t>(rgb[at + 1]) != c[1] ||
          static_cast<uint8_t>(rgb[at + 2]) != c[2]) {
        continue;
      }
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return std::nullopt;
  return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

enum class Surface { None, App, Other, Background };

hessel::MouseButton MouseButtonOf(int b) {
  switch (b) {
    case 2: return hessel::MouseButton::Middle;
    case 3: return hessel::MouseButton::Right;
    case 8: return hessel::MouseButton::k4;
    case 9: return hessel::MouseButton::k5;
    default: return hessel::MouseButton::Left;  // 1, and 10, which the App knows no name for
  }
}
input::MouseButton InputButtonOf(int b) {
  switch (b) {
    case 2: return input::MouseButton::MouseButtonMiddle;
    case 3: return input::MouseButton::MouseButtonRight;
    case 8: return input::MouseButton::MouseButton4;
    case 9: return input::MouseButton::MouseButton5;
    default: return input::MouseButton::MouseButtonLeft;
  }
}
bool IsWheel(int b) { return b >= 4 && b <= 7; }
// Buttons whose press gives the keyboard focus to the toplevel under the pointer.
bool Focuses(int b) { return b == 1 || b == 3; }

// The App's text for a key: its fixed US table, which is the layout the server starts with
// (the mapping changes of the sequences do not reach it), with the keypad following Num
// Lock and Shift as the core rules say; a key the App has no name for gives none.
std::optional<std::u32string> AppText(const Mapping& us, uint8_t code, uint16_t state) {
  if (InfoOf(code).key == Key::Unknown) return std::u32string{};  // the 105th key: not in the table
  return Text(us, code, state);
}

// The model of weston and of what the App receives.
class Model {
 public:
  Model(Geometry g, Mapping us) : g_(g), us_(std::move(us)) {}

  // The pointer at (x, y) on the App, which has the keyboard focus and the pointer.
  void Start(int x, int y) {
    wx_ = x;
    wy_ = y;
    pfocus_ = Surface::App;
    kfocus_ = Surface::App;
    appMods_ = Mods();
    position_ = {static_cast<float>(LX()), static_cast<float>(LY())};
  }

  std::set<Key> uncertainKeys;
  bool textUncertain = false;
  Delivery d;

  void BeginStep() {
    d = {};
    uncertainKeys.clear();
    textUncertain = false;
  }

  void KeyPress(uint8_t code) {
    if (xkb_.Down(code)) return;  // weston drops a press of a key it holds
    const uint16_t state = xkb_.State();
    const KeyInfo& info = InfoOf(code);
    if (ServerAction(code, state)) {
      kept_.insert(code);
      if (kfocus_ == Surface::App) {
        uncertainKeys.insert(info.key);
        textUncertain = true;
        if (info.ikey != IKey::KeyUnknown) unknownKeys_.insert(info.ikey);
      }
    } else if (kfocus_ == Surface::App) {
      d.keys.push_back({info.key, appMods_, true});
      appKeys_.insert(code);
      setKey(code, true);
      const hessel::Modifiers mods = appMods_.value_or(ModifiersOf(state));
      if (!appMods_) textUncertain = true;
      if (!hessel::HasControl(mods) && !hessel::HasAlt(mods) && !hessel::HasSuper(mods)) {
        const uint16_t s = static_cast<uint16_t>((hessel::HasShift(mods) ? 1 : 0) |
                                                 ((mods & hessel::Modifiers::CapsLock) != hessel::Modifiers{} ? 2 : 0) |
                                                 ((mods & hessel::Modifiers::NumLock) != hessel::Modifiers{} ? 16 : 0));
        std::optional<std::u32string> t = AppText(us_, code, s);
        if (!t) {
          textUncertain = true;
        } else {
          for (char32_t r : *t) base::AppendRune(d.text, r);
        }
      }
    }
    xkb_.Press(code);
    modifiersChanged(state);
  }

  void KeyRelease(uint8_t code) {
    if (!xkb_.Down(code)) return;
    const uint16_t state = xkb_.State();
    const KeyInfo& info = InfoOf(code);
    if (kfocus_ == Surface::App) {
      if (kept_.count(code) != 0) {
        uncertainKeys.insert(info.key);  // weston may not have seen its press
      } else {
        d.keys.push_back({info.key, appMods_, false});
        setKey(code, false);
      }
      appKeys_.erase(code);
    }
    kept_.erase(code);
    xkb_.Release(code);
    modifiersChanged(state);
  }

  // The pointer stays on the output (see the file comment).
  void Move(int x, int y) {
    if (x == wx_ && y == wy_) return;
    wx_ = x, wy_ = y;
    if (!xbuttons_.empty()) {
      // A drag: the focus stays where the first button went down.
      if (pfocus_ == Surface::App) appPointer('M');
      return;
    }
    const Surface s = Pick(x, y);
    if (s != pfocus_) {
      refocus(s, true);
    } else if (pfocus_ == Surface::App) {
      appPointer('M');
    }
  }

  // The wheel's buttons come only as clicks; weston makes an axis event of ten units of
  // the press.
  void ButtonPress(int b) {
    if (xbuttons_.count(b) != 0) return;
    if (IsWheel(b)) {
      if (pfocus_ != Surface::App) return;
      const double v = b == 4 || b == 6 ? -10 : 10;
      d.pointer.push_back(PointerEv::Scroll(b >= 6 ? v : 0, b <= 5 ? v : 0, LX(), LY(), appMods_));
      return;
    }
    xbuttons_.insert(b);
    // The shell's click-to-focus binding wants no modifier held.
    if (Focuses(b) && (pfocus_ == Surface::App || pfocus_ == Surface::Other) && (xkb_.State() & 0x4D) == 0) {
      activate(pfocus_);
    }
    if (pfocus_ == Surface::App) {
      d.pointer.push_back(PointerEv::Button(MouseButtonOf(b), true, LX(), LY()));
      appButtons_[InputButtonOf(b)] = true;
      notePosition();
    }
  }

  void ButtonRelease(int b) {
    if (IsWheel(b) || xbuttons_.count(b) == 0) return;
    xbuttons_.erase(b);
    if (pfocus_ == Surface::App) {
      d.pointer.push_back(PointerEv::Button(MouseButtonOf(b), false, LX(), LY()));
      appButtons_[InputButtonOf(b)] = false;
      notePosition();
    }
    // The implicit grab ends: the pointer belongs to what is under it.
    if (xbuttons_.empty() && Pick(wx_, wy_) != pfocus_) refocus(Pick(wx_, wy_), false);
  }

  ExpectedState Expected() const {
    ExpectedState e;
    for (const auto& [k, down] : keyState_) {
      if (down) e.keys.insert(k);
    }
    e.unknown = unknownKeys_;
    for (auto b : {input::MouseButton::MouseButtonLeft, input::MouseButton::MouseButtonRight,
                   input::MouseButton::MouseButtonMiddle, input::MouseButton::MouseButton4,
                   input::MouseButton::MouseButton5}) {
      auto it = appButtons_.find(b);
      e.buttons[b] = it != appButtons_.end() && it->second;
    }
    e.position = position_;
    return e;
  }

  Surface Pick(int x, int y) const {
    if (g_.app.Contains(x, y)) return Surface::App;
    if (g_.other.Contains(x, y)) return Surface::Other;
    return Surface::Background;
  }

 private:
  hessel::Modifiers Mods() const { return ModifiersOf(xkb_.State()); }
  // The input state keeps what the last event of a key said: two keys of one name (the two
  // Enter keys) share an entry. The state of a key whose press the server may have kept
  // is open until the App hears of the key again.
  void setKey(uint8_t code, bool down) {
    const IKey k = InfoOf(code).ikey;
    if (k == IKey::KeyUnknown) return;
    keyState_[k] = down;
    unknownKeys_.erase(k);
  }
  double LX() const { return wx_ - g_.app.x; }
  double LY() const { return wy_ - g_.app.y; }
  void notePosition() { position_ = {static_cast<float>(LX()), static_cast<float>(LY())}; }
  void appPointer(char kind) {
    d.pointer.push_back(PointerEv::At(kind, LX(), LY()));
    notePosition();
  }

  // weston sends a modifier change to the keyboard's focus and to the pointer's.
  void modifiersChanged(uint16_t before) {
    if (xkb_.State() == before) return;
    if (kfocus_ == Surface::App || pfocus_ == Surface::App) appMods_ = Mods();
  }

  // The pointer's focus moves to s at weston's place: a leave, then an enter (and a
  // motion to the same place when the focus moved with motion). An enter tells a client
  // without the keyboard the modifiers.
  void refocus(Surface s, bool withMotion) {
    if (pfocus_ == Surface::App) {
      d.pointer.push_back(PointerEv::At('L', position_->first, position_->second));
    }
    pfocus_ = s;
    if (s != Surface::App) return;
    if (kfocus_ != Surface::App) appMods_ = Mods();
    appPointer('E');
    if (withMotion) appPointer('M');
  }

  void activate(Surface s) {
    if (kfocus_ == s) return;
    if (kfocus_ == Surface::App) keyboardLeave();
    kfocus_ = s;
    if (s == Surface::App) appMods_ = Mods();
  }

  // The App lets go of every key it saw pressed (in an order of its choosing, modifiers
  // its own) and of the modifiers.
  void keyboardLeave() {
    for (uint8_t code : appKeys_) {
      d.keys.push_back({InfoOf(code).key, std::nullopt, false});
      setKey(code, false);
    }
    appKeys_.clear();
    appMods_ = hessel::Modifiers{};
  }

  Geometry g_;
  Mapping us_;
  // The X server.
  XKeyboard xkb_;
  std::set<uint8_t> kept_;  // keys whose press the server kept to itself
  std::set<int> xbuttons_;
  // weston.
  int wx_ = 0, wy_ = 0;
  Surface pfocus_ = Surface::None, kfocus_ = Surface::None;
  // The App.
  std::set<uint8_t> appKeys_;  // pressed as far as the App knows
  std::map<IKey, bool> keyState_;
  std::set<IKey> unknownKeys_;
  std::map<input::MouseButton, bool> appButtons_;
  std::optional<hessel::Modifiers> appMods_;
  std::optional<std::pair<float, float>> position_;
};

// The sequence of a seed. It keeps its own account of what is held so that it releases
// only what is down, and ends with everything released.
std::vector<Step> Generate(uint64_t seed, const Geometry& g) {
  Rng rng(seed);
  std::vector<Step> steps;
  std::set<uint8_t> held;
  std::set<int> buttons;
  int px = g.app.x + g.app.w / 2, py = g.app.y + g.app.h / 2;
  auto inRect = [&](const Rect& r) -> std::pair<int, int> { return {r.x + rng.Below(r.w), r.y + rng.Below(r.h)}; };
  auto point = [&](int kind) -> std::pair<int, int> {
    switch (kind) {
      case 0: return inRect(g.app);
      case 1: return inRect(g.other);
      case 2:  // the output's background
        for (;;) {
          auto p = inRect({0, 0, g.outW, g.outH});
          if (!g.app.Contains(p.first, p.second) && !g.other.Contains(p.first, p.second)) return p;
        }
      default: {  // at one of the App's edges
        const int d = rng.Below(5) - 2;
        std::pair<int, int> p;
        switch (rng.Below(4)) {
          case 0: p = {g.app.x + g.app.w - 1 + d, g.app.y + rng.Below(g.app.h)}; break;
          case 1: p = {g.app.x + rng.Below(g.app.w), g.app.y + g.app.h - 1 + d}; break;
          case 2: p = {g.app.x + d, g.app.y + rng.Below(g.app.h)}; break;
          default: p = {g.app.x + rng.Below(g.app.w), g.app.y + d}; break;
        }
        return {std::clamp(p.first, 0, g.outW - 1), std::clamp(p.second, 0, g.outH - 1)};
      }
    }
  };
  // weston's own bindings: Super with S takes a screenshot.
  auto bound = [&](uint8_t code) { return code == 39 && (held.count(133) || held.count(134)); };
  const int count = 30 + rng.Below(20);
  for (int i = 0; i < count; ++i) {
    Step s;
    const int what = rng.Below(100);
    if (what < 3 && held.empty() && buttons.empty()) {
      // The App takes the keyboard first: the Pause key holds its loop.
      Step focus;
      px = g.app.x + g.app.w / 2, py = g.app.y + g.app.h / 2;
      focus.actions.push_back({Action::Move, px, py});
      focus.actions.push_back({Action::ButtonDown, 1});
      focus.actions.push_back({Action::ButtonUp, 1});
      steps.push_back(std::move(focus));
      steps.push_back(Burst(rng));
      continue;
    }
    if (what < 9 && held.empty()) {
      steps.push_back(Remap(rng));
      continue;
    }
    const int n = 1 + rng.Below(4);
    for (int j = 0; j < n; ++j) {
      const int r = rng.Below(100);
      if (r < 52) {
        AddKeyAction(rng, r, held, s.actions, [&](uint8_t code) { return !bound(code); });
      } else if (r < 72) {  // the pointer moves
        std::tie(px, py) = point(rng.Below(4));
        s.actions.push_back({Action::Move, px, py});
      } else if (r < 82) {
        AddClick(rng, 10, buttons, s.actions);
      } else if (r < 93) {
        AddButtonHoldOrRelease(rng, {1, 1, 2, 3, 3, 8, 9, 10}, buttons, s.actions);
      } else {  // the keyboard focus moves: a click on the other client or on the App
        if (!buttons.empty()) continue;
        // The shell's click-to-focus wants no modifier held; ordinary keys stay down.
        for (uint8_t c : std::set<uint8_t>(held)) {
          if (!IsModifier(c)) continue;
          s.actions.push_back({Action::KeyUp, c});
          held.erase(c);
        }
        std::tie(px, py) = point(rng.Chance(50) ? 1 : 0);
        const int b = rng.Chance(70) ? 1 : 3;
        s.actions.push_back({Action::Move, px, py});
        s.actions.push_back({Action::ButtonDown, b});
        s.actions.push_back({Action::ButtonUp, b});
      }
    }
    if (!s.actions.empty()) steps.push_back(std::move(s));
  }
  // Everything let go, the pointer inside: the state must be all clear.
  Step end;
  ReleaseAll(held, buttons, end.actions);
  end.actions.push_back({Action::Move, g.app.x + g.app.w / 2, g.app.y + g.app.h / 2});
  steps.push_back(std::move(end));
  return steps;
}

std::string ComparePointer(const std::vector<PointerEv>& want, const std::vector<PointerEv>& got) {
  bool same = want.size() == got.size();
  for (size_t i = 0; same && i < want.size(); ++i) {
    const PointerEv &w = want[i], &g = got[i];
    same = w.kind == g.kind && w.x == g.x && w.y == g.y && (w.kind != 'B' || (w.button == g.button && w.pressed == g.pressed)) &&
           w.dx == g.dx && w.dy == g.dy && (w.kind != 'S' || !w.mods || w.mods == g.mods);
  }
  if (same) return {};
  return fmt::format("  pointer differs\n  expected{}\n  got     {}\n", Describe(want), Describe(got));
}

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// The last n events weston sent, frames and buffer traffic left out.
std::string LogTail(const std::string& log, size_t n) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" -> ") == std::string::npos) continue;
    if (line.find("frame(") != std::string::npos || line.find("wl_buffer") != std::string::npos ||
        line.find("wl_callback") != std::string::npos || line.find("delete_id") != std::string::npos ||
        line.find("wl_output") != std::string::npos) {
      continue;
    }
    lines.push_back(line);
  }
  std::string out = "  weston sent:\n";
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

class WaylandInputSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::testing::FindProgram("Xvfb") || !base::testing::FindProgram("xauth")) {
      BASE_SKIP_OR_FAIL("Xvfb and xauth are needed");
    }
    BASE_REQUIRE_PROGRAM("weston");
    BASE_REQUIRE_PROGRAM("xdotool");
    BASE_REQUIRE_PROGRAM("xmodmap");
    BASE_REQUIRE_PROGRAM("import");
  }

  // Runs one seed on a server and compositor of its own; the empty string when the App saw
  // everything the model expects, else what differed first.
  std::string RunSeed(uint64_t seed) {
    Rng pick(seed ^ 0x57A7E);
    Geometry g;
    g.outW = 480 + 40 * pick.Below(5);
    g.outH = 360 + 30 * pick.Below(5);
    const int appW = 120 + 10 * pick.Below(9), appH = 90 + 10 * pick.Below(7);
    auto x = base::testing::Xvfb::Start(
        {"-screen", "0", fmt::format("{}x{}x24", kScreenWidth, kScreenHeight), "-noreset"});
    if (!x) return "Xvfb: " + x.error().Message();
    std::unique_ptr<base::testing::Xvfb> xvfb = std::move(*x);
    const std::vector<std::string> env = xvfb->Env();
    std::vector<std::string> westonEnv = env;
    // With ORVANE_WAYLAND_INPUT_PROTOCOL set, weston logs every message, and a failure
    // ends with the last of them.
    const bool protocol = EnvOr("ORVANE_WAYLAND_INPUT_PROTOCOL", 0) != 0;
    if (protocol) westonEnv.push_back("WAYLAND_DEBUG=server");
    auto w = base::testing::Weston::StartOnX11(westonEnv, g.outW, g.outH, kWestonIni);
    if (!w) return "weston: " + w.error().Message();
    std::unique_ptr<base::testing::Weston> weston = std::move(*w);
    auto run = [&](const std::vector<std::string>& argv) {
      auto r = base::testing::RunProcess(argv, {}, std::chrono::seconds(30), env);
      if (!r) return fmt::format("{}: {}", argv[0], r.error().Message());
      if (r->ExitCode != 0) return fmt::format("{} exited with {}: {}", argv[0], r->ExitCode, r->Stderr);
      return std::string();
    };
    std::optional<uint32_t> westonWindow;
    for (int i = 0; i < 100 && !(westonWindow = weston->X11Window()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!westonWindow) return "no X window in weston's log:\n" + weston->Log();
    const std::string window = std::to_string(*westonWindow);

    std::list<base::testing::ScopedEnv> scoped;
    scoped.emplace_back("XAUTHORITY", xvfb->Authority().c_str());
    // The pointer waits off the output: weston takes its place from the X window's enter,
    // and follows its motion from there.
    if (auto e = run({"xdotool", "mousemove", std::to_string(kScreenWidth - 10), std::to_string(kScreenHeight - 10),
                      "windowfocus", "--sync", window});
        !e.empty()) {
      return e;
    }

    scoped.emplace_back("XDG_RUNTIME_DIR", weston->RuntimeDir().c_str());
    scoped.emplace_back("WAYLAND_DISPLAY", weston->SocketName().c_str());
    scoped.emplace_back("DISPLAY", nullptr);
    auto sync = platform::wayland::Display::Connect();
    if (!sync) return "a connection to weston: " + sync.error().Message();

    auto started = RecordingApp::Start(appW, appH, kAppColour);
    if (!started) return started.error().Message() + "\n" + weston->Log();
    RecordingApp& rec = **started;

    // The shell places each toplevel where it likes: find both on the screen, and open the
    // other client again while the two overlap.
    std::unique_ptr<OtherClient> other;
    for (int attempt = 0; attempt < 6; ++attempt) {
      other.reset();
      auto o = OtherClient::Open(100, 80);
      if (!o) return "the other client: " + o.error().Message();
      other = std::move(*o);
      std::optional<Rect> a, b;
      // A toplevel shown in part (the other one over it) is placed again.
      for (int i = 0; i < 25; ++i) {
        auto shot = base::testing::RunProcess({"import", "-window", "root", "-depth", "8", "rgb:-"}, {},
                                              std::chrono::seconds(30), env);
        if (!shot || shot->ExitCode != 0 || shot->Stdout.size() != size_t{kScreenWidth} * kScreenHeight * 3) {
          return "import failed";
        }
        a = Find(shot->Stdout, kAppColour);
        b = Find(shot->Stdout, kOtherColour);
        if (a && b && a->w == appW && a->h == appH && b->w == 100 && b->h == 80) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!a || !b || a->w != appW || a->h != appH || b->w != 100 || b->h != 80) {
        g.other = {};
        continue;
      }
      g.app = *a;
      g.other = *b;
      if (!g.app.Overlaps(g.other)) break;
      g.other = {};
    }
    if (g.other.w == 0) return fmt::format("seed {}: the two toplevels are not shown apart", seed);

    // weston has handed on everything xdotool sent before (the X server flushed it to
    // weston before answering xdotool): once a second round trip on a connection of our
    // own returns, weston has read its X socket after that, and flushed what it sent the
    // App. Two of the App's loop iterations then read it.
    auto settle = [&]() -> bool {
      for (int i = 0; i < 2; ++i) {
        if (!(*sync)->Roundtrip()) return false;
      }
      return rec.Settle();
    };
    // The App takes the keyboard with a click in its middle, where the pointer starts.
    const int cx = g.app.x + g.app.w / 2, cy = g.app.y + g.app.h / 2;
    if (auto e = run({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "1"}); !e.empty()) {
      return e;
    }
    if (!settle()) return "the App's loop stopped";
    auto xmodmap = [&]() -> base::Result<Mapping> {
      auto r = base::testing::RunProcess({"xmodmap", "-pk"}, {}, std::chrono::seconds(30), env);
      if (!r || r->ExitCode != 0) return base::NewError("xmodmap -pk failed");
      return ParseXmodmap(r->Stdout);
    };
    auto us = xmodmap();
    if (!us) return us.error().Message();
    Model model(g, std::move(*us));
    model.Start(cx, cy);
    (void)rec.Take();

    const std::vector<Step> steps = Generate(seed, g);
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      model.BeginStep();
      auto xdotool = [&](const std::vector<Action>& actions) {
        for (const auto& a : actions) {
          switch (a.kind) {
            case Action::KeyDown: model.KeyPress(static_cast<uint8_t>(a.a)); break;
            case Action::KeyUp: model.KeyRelease(static_cast<uint8_t>(a.a)); break;
            case Action::Move: model.Move(a.a, a.b); break;
            case Action::ButtonDown: model.ButtonPress(a.a); break;
            case Action::ButtonUp: model.ButtonRelease(a.a); break;
            case Action::FocusApp:
            case Action::FocusOther: break;  // not generated: see the file comment
          }
        }
        return run(XdotoolArgs(actions, window, window));
      };
      auto remap = [&]() -> std::string {
        std::vector<std::string> argv = {"xmodmap"};
        for (const auto& e : step.xmodmap) argv.insert(argv.end(), {"-e", e});
        return run(argv);
      };
      if (step.burst) {
        rec.ArmGate();
        if (auto e = xdotool({{Action::KeyDown, kPause}, {Action::KeyUp, kPause}}); !e.empty()) return e;
        if (!(*sync)->Roundtrip() || !rec.WaitGate(std::chrono::seconds(20))) {
          return fmt::format("step {}: the Pause key did not reach the App", i);
        }
        std::string e = remap();
        if (e.empty()) e = xdotool(step.actions);
        // weston has sent it all before the loop goes on.
        for (int k = 0; e.empty() && k < 2; ++k) {
          if (!(*sync)->Roundtrip()) e = "the connection to weston failed";
        }
        rec.OpenGate();
        if (!e.empty()) return fmt::format("step {}: {}", i, e);
        // Everything is in the App's hands now: it must deliver it without being woken.
        const size_t want = model.d.keys.size();
        if (!rec.WaitForKeys(want, std::chrono::seconds(5))) {
          return fmt::format("seed {}, step {} (a burst of {} events after a mapping change): {} of {} key events "
                             "delivered; the rest waits for the next wake-up",
                             seed, i, step.actions.size(), rec.KeyCount(), want);
        }
      } else if (!step.xmodmap.empty()) {
        if (auto e = remap(); !e.empty()) return fmt::format("step {}: {}", i, e);
      } else {
        if (auto e = xdotool(step.actions); !e.empty()) return fmt::format("step {}: {}", i, e);
      }
      if (!settle()) return fmt::format("step {}: the App's loop stopped", i);
      Delivery got = rec.Take();
      std::string diff;
      if (!KeysMatch(model.d.keys, got.keys, model.uncertainKeys)) {
        diff += fmt::format("  keys differ\n  expected{}\n  got     {}\n", DescribeKeys(model.d.keys),
                            DescribeKeys(got.keys));
      }
      if (!model.textUncertain && model.d.text != got.text) {
        diff += fmt::format("  text differs: expected {}, got {}\n", base::Quote(model.d.text), base::Quote(got.text));
      }
      diff += ComparePointer(model.d.pointer, got.pointer);
      diff += CompareState(model.Expected(), *rec.app().inputState());
      if (!diff.empty()) {
        if (protocol) diff += LogTail(weston->Log(), 80);
        diff += "  the steps before:\n";
        for (size_t k = 0; k < i; ++k) diff += fmt::format("  {}:{}\n", k, Describe(steps[k]));
        return fmt::format("seed {} (output {}x{}, App at {},{} {}x{}, other at {},{}), step {} of {}:{}\n{}", seed,
                           g.outW, g.outH, g.app.x, g.app.y, g.app.w, g.app.h, g.other.x, g.other.y, i, steps.size(),
                           Describe(step), diff);
      }
    }
    if (auto st = rec.Status(); !st) return st.error().Message();
    return {};
  }
};

TEST_F(WaylandInputSequenceTest, SeededSequencesReachTheAppAsTheModelSays) {
  // Seeds 7 to 10 by default: among them, keys held while a click gives the keyboard to
  // the other client, whose releases the App must make up for, and a keypad key pressed
  // without Num Lock, which once typed its digit (10).
  const uint64_t count = EnvOr("ORVANE_WAYLAND_INPUT_SEQUENCES", 4);
  const uint64_t first = EnvOr("ORVANE_WAYLAND_INPUT_FIRST", 7);
  int failures = 0;
  for (uint64_t seed = first; seed < first + count && failures < 5; ++seed) {
    const std::string diff = RunSeed(seed);
    if (!diff.empty()) {
      ++failures;
      ADD_FAILURE() << diff;
    }
  }
}

}  // namespace
}  // namespace wayland_input
}  // namespace orvane
