// Fixtures for the App on a real window system: an App that draws the quadrants texture
// over its whole window and records each frame, resize, input and its close, on a backend
// of the test's choice (Vulkan validated); and the same on a private X server, with what
// reached the window read back by ImageMagick's import.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/process.h"
#include "base/testing/xvfb.h"
#include "orvane/app.h"
#include "orvane/app_backends_test.h"
#ifdef ORVANE_TEST_VULKAN
#include "base/testing/child_validation.h"
#endif

namespace orvane::testing {

// An App on whatever window system the environment names, drawing on demand.
class appFixture : public ::testing::Test {
 protected:
  virtual BackendCase Backend() const = 0;

  // The backend's drivers and, for Vulkan, the validation layer; after the window system's
  // environment is set.
  void SetUpBackend() {
    env_.emplace_back("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
    if (Backend().api != GraphicsAPISoftware) keepDriversLoaded();
#ifdef ORVANE_TEST_VULKAN
    if (Backend().api == GraphicsAPIVulkan) {
      validation_.emplace(ValidationDir());
      for (const auto& kv : validation_->Environment()) {
        auto eq = kv.find('=');
        env_.emplace_back(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
      }
    }
#endif
  }
  void TearDown() override {
    if (runner_.joinable()) {
      if (app_ != nullptr) app_->Close();
      if (app_ != nullptr) app_->RequestRedraw();
      runner_.join();
    }
#ifdef ORVANE_TEST_VULKAN
    if (validation_) {
      // The layer opens its log when it loads: the run really was validated.
      EXPECT_TRUE(std::filesystem::exists(validation_->LogPath()));
      EXPECT_THAT(validation_->Failures(), ::testing::IsEmpty());
    }
#endif
  }

  // Runs a 160 x 120 App titled "orvane test" until its first frame.
  void StartApp() {
    Config c = DefaultConfig().WithTitle("orvane test").WithSize(160, 120).WithContinuousRender(false);
    c.GraphicsAPI = Backend().api;
    app_ = NewApp(c);
    app_->OnDraw([this](Context& ctx) {
      DrawQuadrants(ctx);
      Note([&] {
        frames_.push_back(ctx.SurfaceSize());
        sizes_.push_back(ctx.Size());
        scales_.push_back(ctx.ScaleFactor());
        frameTimes_.push_back(std::chrono::steady_clock::now());
      });
    });
    app_->OnClose([this] {
      // Framework textures go before the renderer does.
      texture_ = nullptr;
      Note([&] { closed_ = true; });
    });
    app_->onResize([this](int64_t w, int64_t h) { Note([&] { resizes_.emplace_back(w, h); }); });
    auto& es = app_->EventSource();
    es.OnKeyPress([this](hessel::Key k, hessel::Modifiers) {
      Note([&] { keys_.push_back(k); });
      app_->RequestRedraw();
    });
    es.OnMousePress([this](hessel::MouseButton b, double x, double y) {
      Note([&] {
        buttons_.push_back(b);
        presses_.emplace_back(x, y);
      });
    });
    es.OnScroll([this](double, double dy) { Note([&] { scrolls_.push_back(dy); }); });
    es.OnTextInput([this](const std::string& text) { Note([&] { text_ += text; }); });
    runner_ = std::thread([this] {
      auto s = app_->Run();
      Note([&] {
        status_ = s;
        ended_ = true;
      });
    });
    ASSERT_TRUE(WaitFor([&] { return !frames_.empty() || ended_; })) << "no first frame";
    ASSERT_FALSE(ended_) << status_.error().Message();
  }
  // Draws the quadrants texture over the whole window (render thread).
  void DrawQuadrants(Context& ctx) {
    if (texture_ == nullptr) {
      auto t = Texture::NewFromRGBA(app_->renderer(), 2, 2, kQuadrants);
      if (!t) ADD_FAILURE() << t.error().Message();
      if (t) texture_ = *t;
    }
    auto s = ctx.PresentTexture(std::any(texture_));
    if (!s) ADD_FAILURE() << s.error().Message();
  }
  // Waits for the run to end (after a close) and checks that it ended cleanly.
  void ExpectRunEndsCleanly() {
    ASSERT_TRUE(WaitFor([&] { return ended_; }, std::chrono::seconds(30))) << "the run did not end";
    runner_.join();
    EXPECT_TRUE(status_) << status_.error().Message();
    EXPECT_TRUE(closed_);
    EXPECT_EQ(app_->renderer()->Device(), nullptr);
  }

  // Asks pred every 100 ms, up to `seconds`, until it holds: for what other clients change.
  static bool Poll(const std::function<bool()>& pred, int seconds = 20) {
    for (int attempt = 0; attempt < seconds * 10; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (pred()) return true;
    }
    return false;
  }
  void Note(const std::function<void()>& f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  size_t Frames() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  // The last frame's size, for messages.
  std::string LastFrame() {
    std::lock_guard lock(mu_);
    if (frames_.empty()) return "no frame";
    return fmt::format("last frame {}x{}", frames_.back().first, frames_.back().second);
  }
  // Waits until the last frame has the given size and the App (whose scale is 1) was told
  // of it: by the last resize, or by none at the size it asked for.
  void ExpectDrawnAt(std::pair<uint32_t, uint32_t> size, const std::string& when) {
    const std::pair<int64_t, int64_t> want{size.first, size.second};
    const std::pair<int64_t, int64_t> asked{app_->config().Width, app_->config().Height};
    EXPECT_TRUE(WaitFor([&] {
      return !frames_.empty() && frames_.back() == size && (resizes_.empty() ? want == asked : resizes_.back() == want);
    })) << when << ": want " << size.first << "x" << size.second << ", " << LastFrame();
  }

  base::testing::TempDir dir_;
  std::list<base::testing::ScopedEnv> env_;
#ifdef ORVANE_TEST_VULKAN
  std::optional<base::testing::ChildValidation> validation_;
#endif
  std::unique_ptr<App> app_;
  std::shared_ptr<Texture> texture_;
  std::thread runner_;
  base::Status status_;
  bool ended_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint32_t, uint32_t>> frames_;
  std::vector<std::pair<int64_t, int64_t>> sizes_;  // Context::Size of each frame
  std::vector<double> scales_;                      // Context::ScaleFactor of each frame
  std::vector<std::chrono::steady_clock::time_point> frameTimes_;  // when each frame drew
  std::string text_;
  std::vector<std::pair<double, double>> presses_;
  std::vector<std::pair<int64_t, int64_t>> resizes_;
  std::vector<hessel::Key> keys_;
  std::vector<hessel::MouseButton> buttons_;
  std::vector<double> scrolls_;
  bool closed_ = false;
};

// An App on a private X server, with the server's Xft.dpi set when Dpi() is positive and
// the window manager that StartManager starts, if any.
class x11AppFixture : public appFixture {
 protected:
  virtual int Dpi() const { return 0; }
  // Starts a window manager on the server (xvfb_); called before the App starts.
  virtual void StartManager() {}

  void SetUp() override {
    if (!base::testing::FindProgram("Xvfb") || !base::testing::FindProgram("xauth")) {
      BASE_SKIP_OR_FAIL("Xvfb and xauth are needed");
    }
    BASE_REQUIRE_PROGRAM("xdotool");
    BASE_REQUIRE_PROGRAM("import");
    if (Dpi() > 0) BASE_REQUIRE_PROGRAM("xrdb");
    // Without -noreset the server clears its resources when the last client (xrdb)
    // leaves.
    std::vector<std::string> args = {"-screen", "0", "800x600x24"};
    if (Dpi() > 0) args.push_back("-noreset");
    auto x = base::testing::Xvfb::Start(args);
    if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
    xvfb_ = std::move(*x);
    if (Dpi() > 0) {
      auto r = base::testing::RunProcess({"xrdb", "-merge"}, fmt::format("Xft.dpi: {}\n", Dpi()),
                                         std::chrono::seconds(30), xvfb_->Env());
      ASSERT_TRUE(r.has_value() && r->ExitCode == 0) << (r ? r->Stderr : r.error().Message());
    }
    StartManager();
    if (HasFatalFailure() || IsSkipped()) return;
    env_.emplace_back("DISPLAY", xvfb_->Display().c_str());
    env_.emplace_back("XAUTHORITY", xvfb_->Authority().c_str());
    env_.emplace_back("WAYLAND_DISPLAY", nullptr);
    SetUpBackend();
  }

  void Start() {
    StartApp();
    if (HasFatalFailure()) return;
    window_ = std::to_string(app_->platform()->GetHandle().second);
  }

  // A program on the server, its settings and cache in a home of its own; stopped before
  // the server.
  void StartOnServer(const std::vector<std::string>& argv) {
    std::vector<std::string> env = xvfb_->Env();
    env.push_back("HOME=" + dir_.Path());
    env.push_back("XDG_CONFIG_HOME=" + dir_.Path() + "/config");
    env.push_back("XDG_CACHE_HOME=" + dir_.Path() + "/cache");
    auto wm = base::testing::BackgroundProcess::Start(argv, ManagerLog(), env);
    ASSERT_TRUE(wm.has_value()) << wm.error().Message();
    wm_ = std::move(*wm);
  }
  std::string ManagerLog() const { return dir_.Path() + "/manager.log"; }

  base::testing::ProcessResult Run(std::vector<std::string> argv) {
    auto r = base::testing::RunProcess(argv, {}, std::chrono::seconds(30),
                                       xvfb_ != nullptr ? xvfb_->Env() : std::vector<std::string>{});
    EXPECT_TRUE(r.has_value()) << argv[0];
    return r ? *r : base::testing::ProcessResult{};
  }
  // The window's size as the server has it.
  std::pair<uint32_t, uint32_t> ServerSize() {
    auto r = Run({"xdotool", "getwindowgeometry", window_});
    unsigned w = 0, h = 0;
    const size_t at = r.Stdout.find("Geometry: ");
    if (at == std::string::npos || std::sscanf(r.Stdout.c_str() + at, "Geometry: %ux%u", &w, &h) != 2) {
      ADD_FAILURE() << r.Stdout << r.Stderr;
    }
    return {w, h};
  }
  // Whether the window is mapped with all its ancestors.
  bool Viewable() { return Run({"xwininfo", "-id", window_}).Stdout.find("IsViewable") != std::string::npos; }
  // The window's pixel at (x, y) as "#RRGGBB".
  std::string Pixel(int x, int y) {
    auto r = Run({"import", "-window", window_, "-crop", fmt::format("1x1+{}+{}", x, y), "-depth", "8", "txt:-"});
    auto at = r.Stdout.find("  #");
    if (at != std::string::npos) at += 2;
    return at == std::string::npos ? r.Stdout + r.Stderr : r.Stdout.substr(at, 7);
  }
  // Linear filtering of the 2x2 texture leaves the quadrants' centres within a few
  // levels of the texel colours. The draw callback runs before the frame is presented, and
  // a presented image reaches the window a little later: a few reads are allowed.
  void ExpectPixel(int x, int y, uint32_t rgb) {
    auto near = [&](const std::string& got) {
      if (got.size() != 7) return false;
      uint32_t v = static_cast<uint32_t>(std::stoul(got.substr(1), nullptr, 16));
      for (int shift : {16, 8, 0}) {
        int a = static_cast<int>((v >> shift) & 0xff), b = static_cast<int>((rgb >> shift) & 0xff);
        if (std::abs(a - b) > 8) return false;
      }
      return true;
    };
    std::string got;
    for (int attempt = 0; attempt < 20; ++attempt) {
      got = Pixel(x, y);
      if (near(got)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "pixel " << x << "," << y << " is " << got << ", want #" << fmt::format("{:06X}", rgb);
  }
  void ExpectQuadrants(int w, int h) {
    ExpectPixel(w / 4, h / 4, 0xFF0000);
    ExpectPixel(3 * w / 4, h / 4, 0x00FF00);
    ExpectPixel(w / 4, 3 * h / 4, 0x0000FF);
    ExpectPixel(3 * w / 4, 3 * h / 4, 0xFFFFFF);
  }

  std::unique_ptr<base::testing::Xvfb> xvfb_;
  base::testing::BackgroundProcess wm_;  // stopped before the server
  std::string window_;
};

}  // namespace orvane::testing
