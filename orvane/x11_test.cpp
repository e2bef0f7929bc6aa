// The App under a private X server on each backend: opening, drawing on request and
// continuously, input from xdotool, resizing, closing and teardown, with what reached the
// window read back by ImageMagick's import.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/testing/driver_leaks.h"
#include "base/testing/process.h"
#include "orvane/app_window_test.h"

extern "C" const char* __lsan_default_suppressions() {
  return base::testing::kDriverLeakSuppressions;
}

namespace orvane {
namespace {

using ::testing::HasSubstr;

using testing::BackendCase;
using testing::Backends;
using testing::CaseName;
using testing::x11AppFixture;

class AppX11Test : public x11AppFixture, public ::testing::WithParamInterface<BackendCase> {
 protected:
  BackendCase Backend() const override { return GetParam(); }
};

TEST_P(AppX11Test, DrawsFollowsInputAndResizesThenClosesCleanly) {
  Start();
  if (HasFatalFailure()) return;
  const auto& info = app_->renderer()->Adapter()->Info();
  ASSERT_EQ(info.Backend, GetParam().want) << info.Name;
  if (GetParam().want != proxel::Backend::Empty) {
    EXPECT_THAT(info.Name, HasSubstr("llvmpipe"));
  }
  EXPECT_EQ(app_->renderer()->Presentation(), GetParam().presentation);
  EXPECT_EQ(frames_.front(), std::make_pair(160u, 120u));

  std::filesystem::create_directories(TEST_OUTPUT_DIR);
  Run({"import", "-window", window_, std::string(TEST_OUTPUT_DIR) + "/orvane_app_" + GetParam().name + ".png"});
  ExpectQuadrants(160, 120);

  // A key press asks for a redraw; clicks and the wheel reach their callbacks.
  size_t before = Frames();
  Run({"xdotool", "mousemove", "--window", window_, "20", "20"});
  Run({"xdotool", "key", "--window", window_, "space"});
  ASSERT_TRUE(WaitFor([&] { return !keys_.empty() && frames_.size() > before; }));
  EXPECT_EQ(keys_.front(), hessel::Key::Space);
  // The pointer motion before the key reached the input state.
  EXPECT_EQ(app_->inputState()->Mouse().Position(), std::make_pair(20.0f, 20.0f));
  Run({"xdotool", "click", "1"});
  Run({"xdotool", "click", "5"});
  ASSERT_TRUE(WaitFor([&] { return !buttons_.empty() && !scrolls_.empty(); }));
  EXPECT_EQ(buttons_.front(), hessel::MouseButton::Left);

  // Continuous drawing while an animation runs.
  before = Frames();
  auto token = app_->StartAnimation();
  ASSERT_TRUE(WaitFor([&] { return frames_.size() >= before + 5; }));
  token->Stop();

  // The surface follows the window.
  Run({"xdotool", "windowsize", window_, "200", "150"});
  ASSERT_TRUE(WaitFor([&] { return !frames_.empty() && frames_.back() == std::make_pair(200u, 150u); }));
  EXPECT_EQ(resizes_.back(), std::make_pair(int64_t{200}, int64_t{150}));
  ExpectQuadrants(200, 150);

  // The window manager's close ends the run; teardown runs on the render thread.
  Run({"xdotool", "windowclose", window_});
  runner_.join();
  EXPECT_TRUE(status_) << status_.error().Message();
  EXPECT_TRUE(closed_);
  EXPECT_EQ(app_->renderer()->Device(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, AppX11Test, ::testing::ValuesIn(Backends()), CaseName);

// The app on the software backend: the pace of its frames with vsync, and what the server
// changes under it with no input to the app (another client's window uncovering it, the
// resource database's Xft.dpi, the keyboard mapping). The app draws on demand.
class AppX11SoftwareTest : public x11AppFixture {
 protected:
  BackendCase Backend() const override {
    return {"Software", GraphicsAPISoftware, proxel::Backend::Empty, Presentation::SoftwareBlit};
  }
};

// VSync is on by default: however fast the software backend draws, frames come at most
// one per refresh. n frames drawn span at least n - 2 refreshes (the first and last frames'
// presentations may fall just inside the span), a lower bound that holds under load.
TEST_F(AppX11SoftwareTest, FramesKeepToTheRefreshWithVSync) {
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app_->config().VSync);
  const size_t first = Frames();
  auto token = app_->StartAnimation();
  constexpr size_t kFrames = 20;
  ASSERT_TRUE(WaitFor([&] { return frames_.size() >= first + kFrames; }));
  token->Stop();
  std::lock_guard lock(mu_);
  ASSERT_GE(frameTimes_.size(), first + kFrames);
  const auto span = frameTimes_[first + kFrames - 1] - frameTimes_[first];
  EXPECT_GE(span, (kFrames - 2) * std::chrono::microseconds(16667));
}

TEST_F(AppX11SoftwareTest, AnUncoveredWindowIsRepainted) {
  BASE_REQUIRE_PROGRAM("xlogo");
  Start();
  if (HasFatalFailure()) return;
  ExpectQuadrants(160, 120);
  // Another client's window over the whole of ours, drawn, then gone: the server fills
  // what it uncovers with the background until the app paints it again.
  auto cover = base::testing::BackgroundProcess::Start({"xlogo", "-geometry", "300x200+0+0", "-bg", "black",
                                                         "-fg", "black", "-name", "cover"},
                                                        dir_.Path() + "/xlogo.log", xvfb_->Env());
  ASSERT_TRUE(cover.has_value()) << cover.error().Message();
  auto shown = Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "cover"});
  ASSERT_EQ(shown.ExitCode, 0) << shown.Stderr;
  ExpectPixel(40, 30, 0x000000);  // covered
  const size_t before = Frames();
  cover->Stop();
  ASSERT_TRUE(WaitFor([&] { return frames_.size() > before; })) << "no frame after the window was uncovered";
  ExpectQuadrants(160, 120);
}

TEST_F(AppX11SoftwareTest, AChangedXftDpiIsANewScaleFactor) {
  Start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(app_->ScaleFactor(), 1);
  // The settings daemon's way: the root window's resource database gets a new Xft.dpi.
  auto r = base::testing::RunProcess({"xrdb", "-merge"}, "Xft.dpi: 192\n", std::chrono::seconds(30), xvfb_->Env());
  ASSERT_TRUE(r.has_value() && r->ExitCode == 0) << (r ? r->Stderr : r.error().Message());
  // The same 160 x 120 pixels are now 80 x 60 logical units at scale 2: a resize, and a
  // frame drawn at the new scale.
  ASSERT_TRUE(WaitFor([&] { return !scales_.empty() && scales_.back() == 2; })) << "no frame at the new scale";
  EXPECT_EQ(app_->ScaleFactor(), 2);
  std::lock_guard lock(mu_);
  EXPECT_EQ(frames_.back(), std::make_pair(160u, 120u));
  EXPECT_EQ(sizes_.back(), std::make_pair(int64_t{80}, int64_t{60}));
  ASSERT_FALSE(resizes_.empty());
  EXPECT_EQ(resizes_.back(), std::make_pair(int64_t{80}, int64_t{60}));
}

TEST_F(AppX11SoftwareTest, AChangedKeyboardMappingIsApplied) {
  BASE_REQUIRE_PROGRAM("xmodmap");
  Start();
  if (HasFatalFailure()) return;
  Run({"xdotool", "key", "--window", window_, "a"});
  ASSERT_TRUE(WaitFor([&] { return text_ == "a"; })) << text_;
  // Swap the keys A and Q (keycodes 38 and 24) as another layout would.
  auto swapped = Run({"xmodmap", "-e", "keycode 38 = q Q", "-e", "keycode 24 = a A"});
  ASSERT_EQ(swapped.ExitCode, 0) << swapped.Stderr;
  // xdotool types q with the key that now carries it, the one at keycode 38: the app must
  // read it with the new mapping.
  Run({"xdotool", "key", "--window", window_, "q"});
  ASSERT_TRUE(WaitFor([&] { return text_.size() == 2; })) << text_;
  EXPECT_EQ(text_, "aq");
  std::lock_guard lock(mu_);
  ASSERT_EQ(keys_.size(), 2u);
  EXPECT_EQ(keys_[1], hessel::Key::A);  // the physical key is the same
}

// Under a reparenting window manager, which puts the window in a frame of its own and
// moves, resizes, maximises, hides and closes it on request (as a user's clicks on the
// frame would): the app draws at every size the manager gives it, takes input at window
// coordinates wherever the frame lies, and ends cleanly when the manager asks it to close.
class AppX11WindowManagerTest : public x11AppFixture, public ::testing::WithParamInterface<BackendCase> {
 protected:
  BackendCase Backend() const override { return GetParam(); }
  void StartManager() override {
    BASE_REQUIRE_PROGRAM("openbox");
    BASE_REQUIRE_PROGRAM("wmctrl");
    StartOnServer({"openbox", "--sm-disable"});
    if (HasFatalFailure()) return;
    // openbox announces itself on the root window early in its start-up, and a window
    // mapped before it has loaded its theme may stay unframed (under load the app,
    // software-drawn, maps its window that soon); it names its theme on the root window
    // once the theme is loaded.
    ASSERT_TRUE(Poll([&] {
      auto r = base::testing::RunProcess({"xprop", "-root", "_OB_THEME"}, {}, std::chrono::seconds(10),
                                         xvfb_->Env());
      return r.has_value() && r->ExitCode == 0 && r->Stdout.find("_OB_THEME(") != std::string::npos;
    })) << "openbox did not start";
  }

  void Wm(std::vector<std::string> args) {
    args.insert(args.begin(), {"wmctrl", "-i"});
    auto r = Run(args);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  }
};

TEST_P(AppX11WindowManagerTest, DrawsAtEverySizeTheManagerGivesAndClosesWhenItAsks) {
  Start();
  if (HasFatalFailure()) return;
  // The manager frames the window and shows it, in its own time: the app may have drawn
  // its first frame before.
  // Under a loaded machine openbox has taken over 20 s to frame the first window, and on
  // two cores it has now and then left a mapped window unmanaged for good, the window
  // sitting on the root as the app mapped it; a second openbox, which takes over the
  // windows it finds mapped when it starts, is given one chance. What the window, the
  // server's tree and openbox's log say is printed if neither frames it.
  const auto framed = [&] {
    return Run({"xprop", "-id", window_, "_NET_FRAME_EXTENTS"}).Stdout.find("_NET_FRAME_EXTENTS(CARDINAL) = ") !=
           std::string::npos;
  };
  std::string unframed;
  if (!Poll(framed, 40)) {
    unframed = fmt::format("the first manager left the window unframed (viewable: {})\n{}", Viewable(),
                           Run({"cat", ManagerLog()}).Stdout);
    wm_.Stop();
    StartManager();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(Poll(framed, 60)) << "the manager did not frame the window\n"
                                << unframed << Run({"xprop", "-id", window_}).Stdout
                                << Run({"xwininfo", "-root", "-tree"}).Stdout << Run({"cat", ManagerLog()}).Stdout;
  if (!unframed.empty()) std::fprintf(stderr, "%s", unframed.c_str());
  ASSERT_TRUE(Poll([&] { return Viewable(); }))
      << "the manager did not show the window";
  ExpectQuadrants(160, 120);

  // Resized by the manager.
  Wm({"-r", window_, "-e", "0,-1,-1,300,200"});
  ASSERT_TRUE(WaitFor([&] { return frames_.back() == std::make_pair(300u, 200u); })) << LastFrame();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(resizes_.back(), std::make_pair(int64_t{300}, int64_t{200}));
  }
  ExpectQuadrants(300, 200);

  // Moved: no resize, and a click lands at window coordinates.
  size_t resizes = 0;
  Note([&] { resizes = resizes_.size(); });
  Wm({"-r", window_, "-e", "0,150,100,-1,-1"});
  // The manager moves the window in its own time: a pointer placed before would land
  // elsewhere in the window once it moves.
  ASSERT_TRUE(Poll([&] {
    const std::string info = Run({"xwininfo", "-id", window_}).Stdout;
    int x = 0, y = 0;
    const size_t ax = info.find("Absolute upper-left X:"), ay = info.find("Absolute upper-left Y:");
    return ax != std::string::npos && ay != std::string::npos &&
           std::sscanf(info.c_str() + ax, "Absolute upper-left X: %d", &x) == 1 &&
           std::sscanf(info.c_str() + ay, "Absolute upper-left Y: %d", &y) == 1 && x >= 150 && y >= 100;
  })) << "the manager did not move the window";
  Run({"xdotool", "mousemove", "--window", window_, "30", "40", "click", "1"});
  ASSERT_TRUE(WaitFor([&] { return !presses_.empty(); }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(presses_.back(), std::make_pair(30.0, 40.0));
    EXPECT_EQ(resizes_.size(), resizes);
  }

  // Maximised: the frame takes the screen and the window what the manager leaves it.
  Wm({"-r", window_, "-b", "add,maximized_vert,maximized_horz"});
  ASSERT_TRUE(WaitFor([&] { return frames_.back().first == 800; })) << LastFrame();
  const std::pair<uint32_t, uint32_t> maximised = ServerSize();
  ASSERT_TRUE(WaitFor([&] { return frames_.back() == maximised; })) << LastFrame();
  ExpectQuadrants(static_cast<int>(maximised.first), static_cast<int>(maximised.second));

  // Hidden and shown again: the window is drawn once more.
  Run({"xdotool", "windowminimize", "--sync", window_});
  const size_t hidden = Frames();
  Wm({"-a", window_});
  ASSERT_TRUE(WaitFor([&] { return frames_.size() > hidden; })) << "no frame after the window was shown";
  ExpectQuadrants(static_cast<int>(maximised.first), static_cast<int>(maximised.second));

  // The manager's close (its close button) asks the app, which ends its run.
  Wm({"-c", window_});
  runner_.join();
  EXPECT_TRUE(status_) << status_.error().Message();
  EXPECT_TRUE(closed_);
}

INSTANTIATE_TEST_SUITE_P(Backends, AppX11WindowManagerTest, ::testing::ValuesIn(Backends()), CaseName);

// At a server DPI above 96 the configured size is logical: the window has that size times
// the scale in pixels, and the frame, resize and pointer positions the app gets are
// logical. The unit does not depend on the backend; the software one is the cheapest.
class AppX11ScaleTest : public x11AppFixture, public ::testing::WithParamInterface<int> {
 protected:
  BackendCase Backend() const override {
    return {"Software", GraphicsAPISoftware, proxel::Backend::Empty, Presentation::SoftwareBlit};
  }
  int Dpi() const override { return GetParam(); }
};

TEST_P(AppX11ScaleTest, WindowIsScaledAndTheAppSeesLogicalUnits) {
  const double scale = GetParam() / 96.0;
  auto px = [&](int64_t logical) { return static_cast<uint32_t>(std::lround(static_cast<double>(logical) * scale)); };
  Start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(app_->ScaleFactor(), scale);
  EXPECT_EQ(frames_.front(), std::make_pair(px(160), px(120)));
  EXPECT_EQ(sizes_.front(), std::make_pair(int64_t{160}, int64_t{120}));
  ExpectQuadrants(static_cast<int>(px(160)), static_cast<int>(px(120)));

  // A click at window pixel (60, 30) is at (60, 30) / scale for the app.
  Run({"xdotool", "mousemove", "--window", window_, "60", "30", "click", "1"});
  ASSERT_TRUE(WaitFor([&] { return !presses_.empty(); }));
  EXPECT_DOUBLE_EQ(presses_.front().first, 60 / scale);
  EXPECT_DOUBLE_EQ(presses_.front().second, 30 / scale);

  // A window resized to 301 x 211 pixels is 301 / scale by 211 / scale, truncated, to the
  // resize callback and the frame alike.
  Run({"xdotool", "windowsize", window_, "301", "211"});
  ASSERT_TRUE(WaitFor([&] { return !frames_.empty() && frames_.back() == std::make_pair(301u, 211u); }));
  const std::pair<int64_t, int64_t> logical{static_cast<int64_t>(301 / scale), static_cast<int64_t>(211 / scale)};
  ASSERT_FALSE(resizes_.empty());
  EXPECT_EQ(resizes_.back(), logical);
  EXPECT_EQ(sizes_.back(), logical);
}

INSTANTIATE_TEST_SUITE_P(Dpi, AppX11ScaleTest, ::testing::Values(192, 144),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace orvane
