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
#include "orvane/input_sequence_test.h"
#include "orvane/internal/platform/x11/connection.h"

namespace orvane {
namespace {

using namespace input_sequence;  // NOLINT(google-build-using-namespace)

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

  void SetMapping(Mapping m) { mapping_ = std::move(m); }
  bool KeyDown(uint8_t code) const { return xkb_.Down(code); }
  bool ButtonDown(int b) const { return buttons_.count(b) != 0; }
  const std::set<uint8_t>& Keys() const { return xkb_.Keys(); }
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
    uint16_t s = xkb_.State();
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
        std::optional<std::u32string> t = Text(mapping_, code, state);
        if (!t) {
          textUncertain = true;
        } else {
          for (char32_t r : *t) base::AppendRune(d.text, r);
        }
      }
    }
    xkb_.Press(code);
  }

  void KeyRelease(uint8_t code) {
    if (!KeyDown(code)) return;
    const KeyInfo& info = InfoOf(code);
    if (focusApp_ && info.key != Key::Unknown) {
      d.keys.push_back({info.key, ModifiersOf(State()), false});
      appKeys_.erase(code);
    }
    xkb_.Release(code);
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
  ExpectedState Expected() const {
    ExpectedState e;
    for (uint8_t code : appKeys_) {
      if (InfoOf(code).ikey != IKey::KeyUnknown) e.keys.insert(InfoOf(code).ikey);
    }
    for (int b : {1, 2, 3, 8, 9}) e.buttons[InputButtonOf(b)] = false;
    for (int b : appButtons_) e.buttons[InputButtonOf(b)] = true;
    e.position = position_;
    return e;
  }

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
  // The pointer in the App's logical units: window pixels over the scale.
  double LX() const { return (px_ - app_.x) / scale_; }
  double LY() const { return (py_ - app_.y) / scale_; }
  void NotePosition() { position_ = {static_cast<float>(LX()), static_cast<float>(LY())}; }

  Rect app_, other_;
  double scale_;
  Mapping mapping_;
  XKeyboard xkb_;              // down on the server, and the locks
  std::set<uint8_t> appKeys_;  // pressed as far as the App knows
  std::set<int> buttons_;
  std::set<int> appButtons_;
  bool focusApp_ = true;
  int px_ = 0, py_ = 0;
  Grab grab_ = Grab::None;
  std::optional<std::pair<float, float>> position_;
};

// The sequence of a seed. It keeps its own account of what is held so that it releases
// only what is down, and ends with everything released.
std::vector<Step> Generate(uint64_t seed, Rect app, Rect other) {
  Rng rng(seed);
  std::vector<Step> steps;
  std::set<uint8_t> held;
  std::set<int> buttons;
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
      steps.push_back(Burst(rng));
      continue;
    }
    if (what < 11 && what >= 9) {
      s.dpi = rng.Pick(std::vector<int>{96, 120, 144, 192});
      steps.push_back(std::move(s));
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
        AddKeyAction(rng, r, held, s.actions);
      } else if (r < 70) {  // the pointer moves
        auto [x, y] = point(rng.Below(5));
        s.actions.push_back({Action::Move, x, y});
      } else if (r < 80) {
        AddClick(rng, 9, buttons, s.actions);
      } else if (r < 92) {
        AddButtonHoldOrRelease(rng, {1, 1, 2, 3, 3, 8, 9}, buttons, s.actions);
      } else {  // the keyboard focus moves
        focused = rng.Chance(50);
        s.actions.push_back({focused ? Action::FocusApp : Action::FocusOther});
      }
    }
    if (!s.actions.empty()) steps.push_back(std::move(s));
  }
  // Everything let go, the focus back, the pointer inside: the state must be all clear.
  Step end;
  ReleaseAll(held, buttons, end.actions);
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

  // Runs one seed on a server of its own; the empty string when the App saw everything
  // the model expects, else what differed first.
  std::string RunSeed(uint64_t seed) {
    Rng pick(seed ^ 0x5EED);
    const int dpi = pick.Chance(60) ? 96 : pick.Chance(50) ? 144 : 120;
    const double scale = dpi / 96.0;
    // Without -r the server repeats a key held longer than its repeat delay by itself, as
    // a release and a press to the focused window: a key held across steps would repeat
    // or not as the machine's load times them, which the model cannot tell.
    auto x = base::testing::Xvfb::Start({"-screen", "0", "800x600x24", "-noreset", "-r"});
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

    auto started = RecordingApp::Start(160, 120);
    if (!started) return started.error().Message();
    RecordingApp& rec = **started;
    App* app = &rec.app();
    const std::string window = std::to_string(app->platform()->GetHandle().second);
    const std::string otherWindow = std::to_string(*win);
    auto [pw, ph] = app->platform()->PhysicalSize();
    // The window moves away from the screen's corner, so that the pointer may be left of
    // and above it, at negative window coordinates.
    const Rect appRect{pick.Below(2) * (40 + pick.Below(80)), pick.Below(2) * (30 + pick.Below(60)),
                       static_cast<int>(pw), static_cast<int>(ph)};
    if (pw != std::lround(160 * scale)) return fmt::format("window is {} pixels wide at scale {}", pw, scale);

    // The pointer starts on the root window, the focus on the App's window.
    if (auto e = run({"xdotool", "mousemove", "700", "500", "windowmove", "--sync", window,
                      std::to_string(appRect.x), std::to_string(appRect.y), "windowfocus", "--sync", window});
        !e.empty()) {
      return e;
    }
    if (!rec.Settle()) return "the App's loop stopped";
    auto xmodmap = [&]() -> base::Result<Mapping> {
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
    (void)rec.Take();

    const std::vector<Step> steps = Generate(seed, appRect, other);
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
            case Action::FocusApp: model.Focus(true); break;
            case Action::FocusOther: model.Focus(false); break;
          }
        }
        return run(XdotoolArgs(actions, window, otherWindow));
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
        rec.ArmGate();
        if (auto e = xdotool({{Action::KeyDown, kPause}, {Action::KeyUp, kPause}}); !e.empty()) return e;
        if (!rec.WaitGate(std::chrono::seconds(20))) {
          return fmt::format("step {}: the Pause key did not reach the App", i);
        }
        std::string e = remap();
        if (e.empty()) e = xdotool(step.actions);
        rec.OpenGate();
        if (!e.empty()) return fmt::format("step {}: {}", i, e);
        // Everything is in the App's hands now: it must deliver it without being woken.
        const size_t want = model.d.keys.size();
        if (!rec.WaitForKeys(want, std::chrono::seconds(5))) {
          return fmt::format("seed {}, step {} (a burst of {} events after a mapping change): {} of {} key events "
                             "delivered; the rest waits for the next wake-up",
                             seed, i, step.actions.size(), rec.KeyCount(), want);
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
      if (!rec.Settle()) return fmt::format("step {}: the App's loop stopped", i);
      Delivery got = rec.Take();
      if (auto diff = Compare(model, got); !diff.empty()) {
        return fmt::format("seed {} (scale {}), step {} of {}:{}\n{}\n  expected {}\n  got      {}", seed, scale, i,
                           steps.size(), Describe(step), diff, Describe(model.d), Describe(got));
      }
      if (auto diff = CompareState(model.Expected(), *app->inputState()); !diff.empty()) {
        return fmt::format("seed {} (scale {}), step {} of {}:{}\n{}", seed, scale, i, steps.size(), Describe(step),
                           diff);
      }
    }
    if (auto st = rec.Status(); !st) return st.error().Message();
    return {};
  }

  static std::string Compare(const Model& model, const Delivery& got) {
    const Delivery& want = model.d;
    std::string diff;
    if (!KeysMatch(want.keys, got.keys, model.uncertainKeys)) diff += "  keys differ\n";
    if (!model.textUncertain && want.text != got.text) diff += "  text differs\n";
    if (want.buttons != got.buttons) diff += "  buttons differ\n";
    if (want.scrolls != got.scrolls) diff += "  scrolls differ\n";
    if (want.moves != got.moves) diff += "  moves differ\n";
    if (Collapse(want.crossings) != Collapse(got.crossings)) diff += "  crossings differ\n";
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
