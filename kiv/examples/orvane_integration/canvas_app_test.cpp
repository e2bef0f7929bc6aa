// The canvas binding inside the framework, as the README's hello uses it (the canvas
// follows the frame's logical size by Resize), under a private X server on each backend:
// what the window shows when the server's scale changes while the app runs, and when part
// of the window is uncovered and repainted. The window is read back with ImageMagick.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/child_validation.h"
#include "base/testing/driver_leaks.h"
#include "base/testing/process.h"
#include "base/testing/weston.h"
#include "base/testing/xvfb.h"
#include "kiv/integration/kivcanvas/canvas.h"
#include "orvane/app.h"
#include "orvane/app_backends_test.h"

extern "C" const char* __lsan_default_suppressions() {
  return base::testing::kDriverLeakSuppressions;
}

namespace kiv::examples::orvane_integration {
namespace {

namespace kivcanvas = kiv::integration::kivcanvas;
using namespace std::chrono_literals;
using ::testing::IsEmpty;
using orvane::testing::BackendCase;

constexpr int kWidth = 160, kHeight = 120;  // the window at scale 1, pixels and units alike

// What the app draws each frame at a logical size.
using Scene = std::function<void(kiv::Context&, int64_t w, int64_t h)>;

// A window's pixels as RGB bytes, rows top to bottom.
struct Shot {
  int width = 0, height = 0;
  std::string rgb;
  // Channel c (0 red, 1 green, 2 blue) at (x, y).
  int at(int x, int y, int c) const {
    return static_cast<uint8_t>(rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3 + static_cast<size_t>(c)]);
  }
};

// One frame as the README's hello draws it: the canvas made at the first frame and resized
// to each frame's logical size, the scene drawn, the frame rendered. Returns the logical
// size drawn, or nothing when the frame had no size.
std::optional<std::pair<int64_t, int64_t>> drawThroughCanvas(orvane::App& app,
                                                             std::shared_ptr<kivcanvas::Canvas>& canvas,
                                                             orvane::Context& ctx, const Scene& scene) {
  const std::pair<int64_t, int64_t> size{ctx.Width(), ctx.Height()};
  if (size.first <= 0 || size.second <= 0) return std::nullopt;
  if (canvas == nullptr) {
    auto made = kivcanvas::New(app.HesselProvider(), size.first, size.second);
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return std::nullopt;
    }
    canvas = *made;
  } else if (canvas->Size() != size) {
    EXPECT_TRUE(canvas->Resize(size.first, size.second).has_value());
  }
  EXPECT_TRUE(canvas->Draw([&](kiv::Context& dc) { scene(dc, size.first, size.second); }).has_value());
  auto target = ctx.RenderTarget();
  if (auto st = canvas->Render(target); !st) ADD_FAILURE() << st.error().Message();
  return size;
}

// The environment a backend's app runs in: the Vulkan driver named, the drivers kept
// loaded for the leak checker, and the validation layer on for Vulkan.
void backendEnvironment(const BackendCase& backend, std::list<base::testing::ScopedEnv>& env,
                        std::optional<base::testing::ChildValidation>& validation) {
  env.emplace_back("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
  if (backend.api != orvane::GraphicsAPISoftware) orvane::testing::keepDriversLoaded();
  if (backend.api == orvane::GraphicsAPIVulkan) {
    validation.emplace(orvane::testing::ValidationDir());
    for (const std::string& kv : validation->Environment()) {
      const size_t eq = kv.find('=');
      env.emplace_back(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    }
  }
}

class CanvasAppX11Test : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xauth", "import", "xrdb", "xdotool"}) BASE_REQUIRE_PROGRAM(tool);
    // Without -noreset the server clears its resources when the last client (xrdb) leaves.
    auto x = base::testing::Xvfb::Start({"-screen", "0", "800x600x24", "-noreset"});
    if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
    xvfb_ = std::move(*x);
    env_.emplace_back("DISPLAY", xvfb_->Display().c_str());
    env_.emplace_back("XAUTHORITY", xvfb_->Authority().c_str());
    env_.emplace_back("WAYLAND_DISPLAY", nullptr);
    backendEnvironment(GetParam(), env_, validation_);
  }

  void TearDown() override {
    if (runner_.joinable()) {
      app_->Close();
      app_->RequestRedraw();
      runner_.join();
    }
    EXPECT_TRUE(status_) << status_.error().Message();
    if (validation_) {
      EXPECT_THAT(validation_->Failures(), IsEmpty());
    }
  }

  // Runs the app drawing scene through a canvas until the first frame is drawn.
  void Start(Scene scene) {
    orvane::Config c =
        orvane::DefaultConfig().WithTitle("canvas test").WithSize(kWidth, kHeight).WithContinuousRender(false);
    c.GraphicsAPI = GetParam().api;
    app_ = orvane::NewApp(c);
    app_->OnDraw([this, scene = std::move(scene)](orvane::Context& ctx) {
      const auto size = drawThroughCanvas(*app_, canvas_, ctx, scene);
      if (!size) return;
      std::lock_guard lock(mu_);
      ++frames_;
      lastScale_ = ctx.ScaleFactor();
      lastSize_ = *size;
      cv_.notify_all();
    });
    runner_ = std::thread([this] { status_ = app_->Run(); });
    ASSERT_TRUE(WaitFor([&] { return frames_ > 0; })) << "no first frame";
    // The backend asked for, on its driver (not a fallback to the software adapter).
    ASSERT_EQ(app_->renderer()->Adapter()->Info().Backend, GetParam().want);
    window_ = std::to_string(app_->platform()->GetHandle().second);
  }

  bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  size_t Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits until no frame has come for a while: the window shows the last one drawn.
  void WaitUntilIdle() {
    size_t seen = Frames();
    for (int still = 0; still < 5;) {
      std::this_thread::sleep_for(100ms);
      const size_t now = Frames();
      still = now == seen ? still + 1 : 0;
      seen = now;
    }
  }

  Shot Capture() {
    Shot s;
    auto r = base::testing::RunProcess({"import", "-window", window_, "-depth", "8", "rgb:-"}, {}, 30s, xvfb_->Env());
    if (!r || r->ExitCode != 0) return s;
    auto size = base::testing::RunProcess({"xdotool", "getwindowgeometry", "--shell", window_}, {}, 30s, xvfb_->Env());
    if (!size) return s;
    for (const char* key : {"WIDTH=", "HEIGHT="}) {
      const size_t at = size->Stdout.find(key);
      if (at == std::string::npos) return s;
      (key[0] == 'W' ? s.width : s.height) = std::atoi(size->Stdout.c_str() + at + std::strlen(key));
    }
    if (r->Stdout.size() != static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * 3) return Shot{};
    s.rgb = std::move(r->Stdout);
    return s;
  }

  // Reads the window until check passes (a presented frame reaches the window a little
  // after it is drawn); returns the last failure, empty when it passed.
  std::string Until(const std::function<std::string(const Shot&)>& check) {
    std::string failure = "no capture";
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      const Shot s = Capture();
      if (s.rgb.empty()) continue;
      failure = check(s);
      if (failure.empty()) return failure;
      std::this_thread::sleep_for(100ms);
    }
    return failure;
  }

  std::unique_ptr<base::testing::Xvfb> xvfb_;
  std::list<base::testing::ScopedEnv> env_;
  std::optional<base::testing::ChildValidation> validation_;
  std::unique_ptr<orvane::App> app_;
  std::shared_ptr<kivcanvas::Canvas> canvas_;  // render thread only
  std::thread runner_;
  base::Status status_;
  std::string window_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t frames_ = 0;
  double lastScale_ = 0;
  std::pair<int64_t, int64_t> lastSize_;
};

// The server's Xft.dpi goes from 96 to 192 while the app runs (a settings daemon's way):
// the same 160 x 120 pixels are now 80 x 60 units, and the canvas must draw them at two
// pixels per unit, with edges as sharp as a canvas made at that scale draws them: not the
// old scale's frame in the top-left quarter, nor that frame enlarged.
TEST_P(CanvasAppX11Test, AScaleChangeWhileRunningIsDrawnAtTheNewScale) {
  // White, with a dark rectangle from (20, 20) to (60, 50) in units.
  Start([](kiv::Context& dc, int64_t w, int64_t h) {
    dc.SetRGBA(1, 1, 1, 1);
    dc.DrawRoundedRectangle(0, 0, static_cast<double>(w), static_cast<double>(h), 0);
    ASSERT_TRUE(dc.Fill());
    dc.SetRGBA(0.125, 0.125, 0.125, 1);
    dc.DrawRoundedRectangle(20, 20, 40, 30, 0);
    ASSERT_TRUE(dc.Fill());
  });
  if (HasFatalFailure()) return;
  // Inside and just outside the rectangle's edges, and the far corner, at `scale` pixels
  // per unit. The edges fall on pixel boundaries: nothing there is blended.
  auto expectScene = [](int scale) {
    return [scale](const Shot& s) -> std::string {
      if (s.width != kWidth || s.height != kHeight) return fmt::format("window is {}x{}", s.width, s.height);
      struct probe {
        int x, y;
        bool dark;
      };
      const int l = 20 * scale, r = 60 * scale, t = 20 * scale, b = 50 * scale, mx = (l + r) / 2, my = (t + b) / 2;
      const probe probes[] = {{l, my, true},      {l - 1, my, false}, {r - 1, my, true}, {r, my, false},
                              {mx, t, true},      {mx, t - 1, false}, {mx, b - 1, true}, {mx, b, false},
                              {kWidth - 5, kHeight - 5, false}};
      for (const probe& p : probes) {
        const int want = p.dark ? 32 : 255;
        for (int c = 0; c < 3; ++c) {
          if (std::abs(s.at(p.x, p.y, c) - want) > 24) {
            return fmt::format("pixel {},{} channel {} is {}, want {} (scale {})", p.x, p.y, c, s.at(p.x, p.y, c), want, scale);
          }
        }
      }
      return "";
    };
  };
  EXPECT_EQ(Until(expectScene(1)), "");

  auto r = base::testing::RunProcess({"xrdb", "-merge"}, "Xft.dpi: 192\n", 30s, xvfb_->Env());
  ASSERT_TRUE(r.has_value() && r->ExitCode == 0) << (r ? r->Stderr : r.error().Message());
  ASSERT_TRUE(WaitFor([&] { return lastScale_ == 2; })) << "no frame at the new scale";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(lastSize_, std::make_pair(int64_t{80}, int64_t{60}));
  }
  EXPECT_EQ(Until(expectScene(2)), "");
}

// An idle app's window is partly covered by another client's window and uncovered again:
// the frame that repaints it must be the very picture shown before, whichever frame draws
// it. The scene is translucent shapes over nothing, where a frame drawn over the one
// before would show at once.
TEST_P(CanvasAppX11Test, ARepaintAfterAnExposeIsTheSamePicture) {
  BASE_REQUIRE_PROGRAM("xlogo");
  Start([](kiv::Context& dc, int64_t, int64_t) {
    dc.SetRGBA(0.9, 0.3, 0.1, 0.5);
    dc.DrawRoundedRectangle(10.5, 10.25, 100, 60, 12);
    ASSERT_TRUE(dc.Fill());
    dc.SetRGBA(0.1, 0.5, 0.9, 0.6);
    dc.DrawCircle(110.3, 70.6, 30);
    ASSERT_TRUE(dc.Fill());
  });
  if (HasFatalFailure()) return;
  WaitUntilIdle();
  const Shot before = Capture();
  ASSERT_FALSE(before.rgb.empty());

  const size_t drawn = Frames();
  base::testing::TempDir dir;
  auto cover = base::testing::BackgroundProcess::Start(
      {"xlogo", "-geometry", "100x80+0+0", "-bg", "black", "-fg", "black", "-name", "cover"}, dir.Path() + "/xlogo.log",
      xvfb_->Env());
  ASSERT_TRUE(cover.has_value()) << cover.error().Message();
  auto shown = base::testing::RunProcess({"xdotool", "search", "--sync", "--onlyvisible", "--name", "cover"}, {}, 30s,
                                         xvfb_->Env());
  ASSERT_TRUE(shown.has_value() && shown->ExitCode == 0);
  std::this_thread::sleep_for(400ms);
  cover->Stop();
  ASSERT_TRUE(WaitFor([&] { return frames_ > drawn; })) << "no frame after the window was uncovered";
  WaitUntilIdle();
  const std::string differs = Until([&](const Shot& after) -> std::string {
    if (after.width != before.width || after.height != before.height) return "the window changed size";
    int largest = 0, where = 0;
    for (size_t i = 0; i < after.rgb.size(); ++i) {
      const int d = std::abs(int(static_cast<uint8_t>(after.rgb[i])) - int(static_cast<uint8_t>(before.rgb[i])));
      if (d > largest) largest = d, where = static_cast<int>(i / 3);
    }
    if (largest == 0) return "";
    return fmt::format("the repaint differs by up to {} at {},{}", largest, where % after.width, where / after.width);
  });
  EXPECT_EQ(differs, "");
}

// The same app under a headless weston whose output is smaller than the window: going
// fullscreen and back, again and again, resizes the canvas, the frames and the window's
// buffers each time. What the process holds must not grow with the count.
class CanvasAppWaylandTest : public ::testing::TestWithParam<BackendCase> {};

// The anonymous memory the process has resident, in KiB; -1 when it cannot be read.
int64_t residentAnonymousKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atoll(line.c_str() + 8);
  }
  return -1;
}

TEST_P(CanvasAppWaylandTest, ResidentMemoryStaysFlatOverAResizeStorm) {
  constexpr int kOutputWidth = 320, kOutputHeight = 200;
  constexpr int kResizes = 160, kSettled = 40;
  auto session = base::testing::WestonSession::Start(0, kOutputWidth, kOutputHeight);
  if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
  std::list<base::testing::ScopedEnv> env;
  std::optional<base::testing::ChildValidation> validation;
  backendEnvironment(GetParam(), env, validation);
  orvane::Config c = orvane::DefaultConfig().WithTitle("storm").WithSize(400, 300).WithContinuousRender(false);
  c.GraphicsAPI = GetParam().api;
  auto app = orvane::NewApp(c);
  std::shared_ptr<kivcanvas::Canvas> canvas;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, int64_t>> frames;
  bool ended = false;
  // The README's hello scene.
  const Scene hello = [](kiv::Context& dc, int64_t w, int64_t h) {
    dc.SetRGBA(0.95, 0.95, 0.97, 1);
    dc.DrawRoundedRectangle(0, 0, static_cast<double>(w), static_cast<double>(h), 0);
    (void)dc.Fill();
    dc.SetRGBA(0.2, 0.4, 0.8, 1);
    dc.DrawRoundedRectangle(40, 40, 200, 120, 16);
    (void)dc.Fill();
  };
  app->OnDraw([&](orvane::Context& ctx) {
    const auto size = drawThroughCanvas(*app, canvas, ctx, hello);
    if (!size) return;
    std::lock_guard lock(mu);
    frames.push_back(*size);
    cv.notify_all();
  });
  base::Status status;
  std::thread runner([&] {
    status = app->Run();
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  auto waitFor = [&](const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  };
  int64_t settled = 0;
  for (int i = 0; i < kResizes && !HasFatalFailure(); ++i) {
    // A frame of the last size has been drawn, and so presented, before the next request.
    const std::pair<int64_t, int64_t> want = i % 2 == 0 ? std::pair<int64_t, int64_t>{400, 300}
                                                        : std::pair<int64_t, int64_t>{kOutputWidth, kOutputHeight};
    ASSERT_TRUE(waitFor([&] { return ended || (!frames.empty() && frames.back() == want); }))
        << "resize " << i << ": no frame of " << want.first << "x" << want.second;
    ASSERT_FALSE(ended) << status.error().Message();
    size_t drawn = 0;
    {
      std::lock_guard lock(mu);
      drawn = frames.size();
    }
    app->RequestRedraw();
    ASSERT_TRUE(waitFor([&] { return ended || frames.size() > drawn; }));
    if (i == 0) {
      ASSERT_EQ(app->renderer()->Adapter()->Info().Backend, GetParam().want);
    }
    if (i == kSettled) settled = residentAnonymousKiB();
    app->platform()->SetFullscreen(i % 2 == 0);
  }
  const int64_t last = residentAnonymousKiB();
  app->Close();
  app->RequestRedraw();
  runner.join();
  EXPECT_TRUE(status) << status.error().Message();
  if (validation) {
    EXPECT_THAT(validation->Failures(), IsEmpty());
  }
  std::printf("canvas app %s: %lld KiB anonymous resident after %d resizes, %lld KiB after %d\n", GetParam().name,
              static_cast<long long>(settled), kSettled, static_cast<long long>(last), kResizes);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers hold freed memory back on purpose; elsewhere what a size needs (the
  // window's buffers and their protocol objects, the frames, the canvas's pixmap) goes
  // before the next size's comes. On the software backend, keeping the buffers' protocol
  // objects cost about 4 KiB a resize here, some 480 KiB over these resizes: the slack is
  // half that. The GL and Vulkan drivers' own allocations, on threads of their own, come
  // and go by a few hundred KiB between runs; a frame kept per resize would still be tens
  // of MiB.
  const int64_t slack = GetParam().api == orvane::GraphicsAPISoftware ? 240 : 2048;
  EXPECT_LE(last - settled, slack) << "resident memory grew with the resizes";
#endif
}

INSTANTIATE_TEST_SUITE_P(Backends, CanvasAppWaylandTest, ::testing::ValuesIn(orvane::testing::Backends()),
                         orvane::testing::CaseName);

INSTANTIATE_TEST_SUITE_P(Backends, CanvasAppX11Test, ::testing::ValuesIn(orvane::testing::Backends()),
                         orvane::testing::CaseName);

}  // namespace
}  // namespace kiv::examples::orvane_integration
