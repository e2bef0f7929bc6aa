// The App under the window managers and compositors its users run besides the ones the
// other tests use: i3 (a tiling X11 manager that sizes every window to its tile at once),
// twm (a reparenting X11 manager without the _NET_* hints) and sway (a tiling Wayland compositor), each driven as a user would through
// its own commands. Under each, on each backend, the window is drawn at the size the
// manager gives it, at every later size it gives it, takes a click at window
// coordinates, and ends the run cleanly when the manager closes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/process.h"
#include "base/testing/sway.h"
#include "orvane/app_window_test.h"
#include "orvane/internal/platform/wayland/display.h"
#include "orvane/internal/platform/wayland/registry.h"

namespace orvane {
namespace {

using testing::BackendCase;

enum class Manager { I3, Twm, Sway };

std::string ManagerName(Manager m) {
  switch (m) {
    case Manager::I3: return "i3";
    case Manager::Twm: return "twm";
    case Manager::Sway: return "sway";
  }
  return "";
}

// A number that follows `key` in sway's JSON, searching from `from`.
int64_t JsonNumber(const std::string& json, const std::string& key, size_t from) {
  const size_t at = json.find("\"" + key + "\": ", from);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + key.size() + 4, nullptr, 10);
}

// A pointer device of sway's seat made by a client (the virtual-pointer protocol), moved
// to absolute positions on the 800 x 600 layout.
class virtualPointer {
 public:
  base::Status Connect(const std::string& socketPath) {
    namespace wl = platform::wayland;
    auto d = wl::Display::ConnectTo(socketPath);
    if (!d) return std::unexpected(d.error());
    display_ = std::move(*d);
    auto reg = display_->GetRegistry();
    if (!reg) return std::unexpected(reg.error());
    if (auto st = (*reg)->WaitForGlobals({"zwlr_virtual_pointer_manager_v1"}, 5); !st) return st;
    auto mgr = (*reg)->Bind((*reg)->GetGlobalByInterface("zwlr_virtual_pointer_manager_v1")->Name,
                            "zwlr_virtual_pointer_manager_v1", 1);
    if (!mgr) return std::unexpected(mgr.error());
    pointer_ = display_->AllocID();
    wl::MessageBuilder b;
    b.PutObject(0);  // the default seat
    b.PutNewID(pointer_);
    if (auto st = display_->SendMessage(b.BuildMessage(*mgr, 0)); !st) return st;
    return display_->Roundtrip();
  }
  base::Status Click(uint32_t x, uint32_t y) {
    constexpr uint32_t kLeft = 0x110;  // BTN_LEFT
    if (auto st = send(1, {time(), x, y, 800, 600}); !st) return st;
    if (auto st = send(4, {}); !st) return st;
    for (uint32_t state : {1u, 0u}) {
      if (auto st = send(2, {time(), kLeft, state}); !st) return st;
      if (auto st = send(4, {}); !st) return st;
    }
    return display_->Roundtrip();
  }

 private:
  uint32_t time() { return t_ += 10; }
  base::Status send(platform::wayland::Opcode op, std::initializer_list<uint32_t> args) {
    platform::wayland::MessageBuilder b;
    for (uint32_t a : args) b.PutUint32(a);
    return display_->SendMessage(b.BuildMessage(pointer_, op));
  }
  std::unique_ptr<platform::wayland::Display> display_;
  platform::wayland::ObjectID pointer_ = 0;
  uint32_t t_ = 0;
};

using ManagerCase = std::tuple<Manager, BackendCase>;

class AppWindowManagersTest : public testing::x11AppFixture, public ::testing::WithParamInterface<ManagerCase> {
 protected:
  Manager Mgr() const { return std::get<0>(GetParam()); }
  BackendCase Backend() const override { return std::get<1>(GetParam()); }

  void SetUp() override {
    if (Mgr() != Manager::Sway) {
      x11AppFixture::SetUp();
      return;
    }
    // Without borders: sway 1.7 reports a tiled view's content 2 pixels lower than where
    // its pointer events put it under pixel borders, and the view's place is read from that
    // report here.
    auto s = base::testing::Sway::Start("default_border none\nfocus_follows_mouse no\n");
    if (!s) BASE_SKIP_OR_FAIL(s.error().Message());
    sway_ = std::move(*s);
    env_.emplace_back("XDG_RUNTIME_DIR", sway_->RuntimeDir().c_str());
    env_.emplace_back("WAYLAND_DISPLAY", sway_->SocketName().c_str());
    env_.emplace_back("DISPLAY", nullptr);
    SetUpBackend();
  }

  void StartManager() override {
    if (Mgr() == Manager::I3) {
      BASE_REQUIRE_PROGRAM("i3");
      BASE_REQUIRE_PROGRAM("i3-msg");
      BASE_REQUIRE_PROGRAM("xlogo");
      i3Socket_ = dir_.Path() + "/i3.sock";
      ASSERT_TRUE(base::testing::WriteFile(dir_.Path() + "/i3.config",
                                           "# i3 config file (v4)\n"
                                           "ipc-socket " + i3Socket_ + "\n"
                                           "focus_follows_mouse no\n"));
      StartOnServer({"i3", "-c", dir_.Path() + "/i3.config"});
      if (HasFatalFailure()) return;
      ASSERT_TRUE(Poll([&] { return Run({"i3-msg", "-s", i3Socket_, "-t", "get_version"}).ExitCode == 0; }))
          << "i3 did not start\n" << Run({"cat", ManagerLog()}).Stdout;
    } else {
      BASE_REQUIRE_PROGRAM("twm");
      // The server's own font (twm ends without its fonts); a place of twm's choosing for a
      // new window (by default the user places it with the pointer, while twm holds the
      // server grabbed: no client, xdotool included, gets through until a real click);
      // keys that run twm's own functions on the window under the pointer, as its menus do.
      std::string rc = "RandomPlacement\nNoGrabServer\n";
      for (const char* font : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"}) {
        rc += fmt::format("{} \"fixed\"\n", font);
      }
      rc += "\"F9\" = : window : f.delete\n\"F10\" = : window : f.fullzoom\n";
      ASSERT_TRUE(base::testing::WriteFile(dir_.Path() + "/twmrc", rc));
      StartOnServer({"twm", "-f", dir_.Path() + "/twmrc"});
      if (HasFatalFailure()) return;
      // twm makes its own windows (menus, icon manager) once it manages the screen.
      ASSERT_TRUE(Poll([&] {
        return wm_.Running() && Run({"xwininfo", "-root", "-children"}).Stdout.find(" 0 children") == std::string::npos;
      })) << "twm did not start\n" << Run({"cat", ManagerLog()}).Stdout;
    }
  }

  // What the manager shows of the window, in pixels: the window's size on the X server,
  // or the size sway gives the view and that of the buffer it last got.
  std::pair<uint32_t, uint32_t> ContentSize() {
    if (Mgr() != Manager::Sway) return ServerSize();
    const std::string tree = SwayTree();
    const size_t at = tree.find("\"app_id\": \"orvane\"");
    if (at == std::string::npos) return {0, 0};
    const size_t node = tree.rfind("\"window_rect\"", at);
    return {static_cast<uint32_t>(JsonNumber(tree, "width", node)),
            static_cast<uint32_t>(JsonNumber(tree, "height", node))};
  }
  std::string SwayTree() { return Sway({"-t", "get_tree"}).Stdout; }
  base::testing::ProcessResult Sway(std::vector<std::string> args) {
    auto r = sway_->Msg(args);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : base::testing::ProcessResult{};
  }
  // A command the manager runs on the app's window.
  void Command(const std::string& command) {
    base::testing::ProcessResult r;
    if (Mgr() == Manager::I3) {
      r = Run({"i3-msg", "-s", i3Socket_, fmt::format("[id={}] {}", window_, command)});
    } else {
      r = Sway({"[app_id=orvane] " + command});
    }
    EXPECT_EQ(r.ExitCode, 0) << command << ": " << r.Stdout << r.Stderr;
    EXPECT_THAT(r.Stdout, ::testing::Not(::testing::HasSubstr("\"success\": false"))) << command;
  }
  // One of twm's functions, by its key, on the window under the pointer.
  void TwmKey(const std::string& key) {
    Run({"xdotool", "mousemove", "--window", window_, "5", "5", "key", key});
  }

  // The window is shown, and drawn at the size the manager gave it.
  void ExpectShownAndDrawn(const std::string& when) {
    std::pair<uint32_t, uint32_t> size;
    ASSERT_TRUE(Poll([&] {
      size = ContentSize();
      return size.first > 0 && (Mgr() == Manager::Sway || Viewable());
    })) << when << ": the window is not shown";
    ExpectDrawnAt(size, when);
    // What reached the screen: on X the window's pixels; sway's IPC tells nothing of a
    // view's buffer (its "geometry" is the view's first size), and the frame is taken on
    // trust there.
    if (Mgr() != Manager::Sway) ExpectQuadrants(static_cast<int>(size.first), static_cast<int>(size.second));
  }
  // Runs a change and waits for the manager to give the window a new size.
  void Change(const std::string& what, const std::function<void()>& act) {
    SCOPED_TRACE(what);
    const auto before = ContentSize();
    act();
    if (HasFailure()) return;
    ASSERT_TRUE(Poll([&] { return ContentSize() != before; }))
        << what << ": the size stayed " << before.first << "x" << before.second << "\n"
        << (Mgr() == Manager::Sway ? SwayTree() + sway_->Log() : Run({"cat", ManagerLog()}).Stdout)
        << Run({"cat", dir_.Path() + "/other.log"}).Stdout;
    ExpectShownAndDrawn(what);
  }
  // A click at window coordinates (30, 40) reaches the app there.
  void ExpectClickAtWindowCoordinates() {
    if (Mgr() == Manager::Sway) {
      const std::string tree = SwayTree();
      const size_t at = tree.find("\"app_id\": \"orvane\"");
      ASSERT_NE(at, std::string::npos);
      const size_t rect = tree.rfind("\"rect\"", tree.rfind("\"deco_rect\"", at));
      const size_t wrect = tree.rfind("\"window_rect\"", at);
      const auto x = JsonNumber(tree, "x", rect) + JsonNumber(tree, "x", wrect);
      const auto y = JsonNumber(tree, "y", rect) + JsonNumber(tree, "y", wrect);
      virtualPointer p;
      ASSERT_TRUE(p.Connect(sway_->SocketPath()));
      // The new device reaches the app's seat in its own time: clicks before it has its
      // pointer go nowhere.
      ASSERT_TRUE(Poll([&] {
        EXPECT_TRUE(p.Click(static_cast<uint32_t>(x + 30), static_cast<uint32_t>(y + 40)));
        return WaitFor([&] { return !presses_.empty(); }, std::chrono::seconds(1));
      }, 2)) << "no click";
    } else {
      Run({"xdotool", "mousemove", "--window", window_, "30", "40", "click", "1"});
    }
    ASSERT_TRUE(WaitFor([&] { return !presses_.empty(); })) << "no click";
    std::lock_guard lock(mu_);
    EXPECT_EQ(presses_.back(), std::make_pair(30.0, 40.0));
  }

  std::string i3Socket_;
  std::unique_ptr<base::testing::Sway> sway_;
  base::testing::BackgroundProcess other_;  // another client's window
};

TEST_P(AppWindowManagersTest, DrawsAtTheManagersSizesTakesInputAndClosesWhenItAsks) {
  if (Mgr() == Manager::Sway) {
    StartApp();
  } else {
    Start();
  }
  if (HasFatalFailure()) return;
  ASSERT_EQ(app_->renderer()->Adapter()->Info().Backend, Backend().want);

  ExpectShownAndDrawn("shown");
  if (HasFatalFailure()) return;
  if (Mgr() != Manager::Twm) {
    // A tiler gives the window its tile, whatever size it asked for.
    std::lock_guard lock(mu_);
    EXPECT_NE(frames_.back(), std::make_pair(160u, 120u));
  }

  switch (Mgr()) {
    case Manager::I3:
      Change("another window beside it", [&] {
        auto p = base::testing::BackgroundProcess::Start({"xlogo"}, dir_.Path() + "/other.log", xvfb_->Env());
        ASSERT_TRUE(p.has_value()) << p.error().Message();
        other_ = std::move(*p);
      });
      Change("tabbed", [&] { Command("focus, layout tabbed"); });
      Change("fullscreen", [&] { Command("fullscreen enable"); });
      Change("fullscreen off", [&] { Command("fullscreen disable"); });
      Change("floating", [&] { Command("floating enable, resize set 300 px 200 px"); });
      break;
    case Manager::Twm:
      Change("resized", [&] { Run({"xdotool", "windowsize", window_, "300", "200"}); });
      Change("zoomed", [&] { TwmKey("F10"); });
      Change("unzoomed", [&] { TwmKey("F10"); });
      break;
    case Manager::Sway:
      Change("another window beside it", [&] {
        std::vector<std::string> env = sway_->Env();
        auto p = base::testing::BackgroundProcess::Start({"weston-flower"}, dir_.Path() + "/other.log", env);
        ASSERT_TRUE(p.has_value()) << p.error().Message();
        other_ = std::move(*p);
      });
      Change("tabbed", [&] { Command("focus, layout tabbed"); });
      Change("fullscreen", [&] { Command("fullscreen enable"); });
      Change("fullscreen off", [&] { Command("fullscreen disable"); });
      break;
  }
  if (HasFatalFailure()) return;

  ExpectClickAtWindowCoordinates();
  if (HasFatalFailure()) return;

  if (Mgr() == Manager::Sway) {
    // A scale of 2 halves the output's size in surface units, and the window's with it.
    // Buffers stay in surface units (the compositor scales them): the frames keep the
    // window's size in surface units, and the platform reports the output's scale.
    Change("output scale 2", [&] { EXPECT_EQ(Sway({"output", "HEADLESS-1", "scale", "2"}).ExitCode, 0); });
    EXPECT_TRUE(Poll([&] { return app_->platform()->ScaleFactor() == 2; })) << app_->platform()->ScaleFactor();
    EXPECT_EQ(app_->ScaleFactor(), 1);
  }

  // The manager's close asks the app, which ends its run.
  switch (Mgr()) {
    case Manager::I3:
    case Manager::Sway: Command("kill"); break;
    case Manager::Twm: TwmKey("F9"); break;
  }
  ExpectRunEndsCleanly();
}

std::vector<ManagerCase> Cases() {
  std::vector<ManagerCase> cases;
  for (Manager m : {Manager::I3, Manager::Twm, Manager::Sway}) {
    for (const BackendCase& b : testing::Backends()) cases.emplace_back(m, b);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Managers, AppWindowManagersTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ManagerCase>& info) {
                           return ManagerName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace orvane
