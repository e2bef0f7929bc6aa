// A program that lives one seeded App lifecycle (lifecycle_test.h) as an application
// would: the App held by main or by a global, frames drawn on demand or continuously,
// RequestRedraw from threads of its own, resizes and input, and an end by Close (in a
// callback or from another thread), by exit() while the App draws, or by the window server
// going away. Arguments: the seed. ORVANE_LIFECYCLE_SERVER_PID names the server to kill.
// It checks what it can see itself (the run's status, the frames' sizes, the close
// callback) and ends with 0, or 3 when it calls exit(); anything else prints why.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/driver_leaks.h"
#include "base/testing/process.h"
#include "orvane/lifecycle_test.h"

extern "C" const char* __lsan_default_suppressions() { return base::testing::kDriverLeakSuppressions; }

namespace {

using orvane::testing::Lifecycle;
using orvane::testing::LifecycleEnd;
using orvane::testing::LifecycleSystem;
using Size = std::pair<uint32_t, uint32_t>;

// Destroyed last of all: a sanitizer report from another thread gets to finish, and to
// end the process with its own status, before an exit() ends it with 3.
struct SlowEnd {
  ~SlowEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }
};
__attribute__((init_priority(101))) SlowEnd g_slow_end;

// The Global holder's App, destroyed with the static destructors after main returns.
std::unique_ptr<orvane::App> g_app;

const std::vector<uint8_t> kQuadrants = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};

class Program {
 public:
  Program(const Lifecycle& lc, orvane::App& app) : lc_(lc), app_(app) {}

  int Live() {
    install();
    std::thread driver([this] { drive(); });
    const base::Status st = app_.Run();
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    driver.join();
    stopRedraws();
    return judge(st);
  }

 private:
  void install() {
    app_.OnDraw([this](orvane::Context& ctx) {
      if (texture_ == nullptr) {
        auto t = orvane::Texture::NewFromRGBA(app_.renderer(), 2, 2, kQuadrants);
        if (!t) fail("texture: " + t.error().Message());
        if (t) texture_ = *t;
      }
      if (texture_ != nullptr) {
        if (auto s = ctx.PresentTexture(std::any(texture_)); !s) fail("present: " + s.error().Message());
      }
      int drawn = 0;
      {
        std::lock_guard lock(mu_);
        sizes_.push_back(ctx.SurfaceSize());
        drawn = static_cast<int>(sizes_.size());
        cv_.notify_all();
      }
      if (!due(drawn)) return;
      if (lc_.end == LifecycleEnd::CloseInDraw) app_.Close();
      if (lc_.end == LifecycleEnd::ExitInDraw) exitNow();
    });
    app_.OnUpdate([this](double) {
      int drawn = 0;
      {
        std::lock_guard lock(mu_);
        drawn = static_cast<int>(sizes_.size());
      }
      if (lc_.end == LifecycleEnd::CloseInUpdate && due(drawn)) app_.Close();
    });
    app_.OnClose([this] {
      texture_ = nullptr;
      closed_ = true;
    });
    app_.OnResize([this](int64_t w, int64_t h) {
      if (w <= 0 || h <= 0) fail(fmt::format("resize to {}x{}", w, h));
    });
    auto& es = app_.EventSource();
    es.OnKeyPress([this](hessel::Key, hessel::Modifiers) { app_.RequestRedraw(); });
    es.OnMousePress([this](hessel::MouseButton, double, double) { app_.RequestRedraw(); });
    es.OnScroll([this](double, double) { app_.RequestRedraw(); });
  }

  // Whether the end is due at this many frames: once the driver armed it.
  bool due(int drawn) {
    const int armed = armedAt_.load();
    return armed >= 0 && drawn >= armed + lc_.framesBeforeEnd;
  }

  void drive() {
    if (!waitFrames(1, "the first frame")) return;
    {
      std::lock_guard lock(mu_);
      // On weston from the first frame; sway and openbox make a window fullscreen once
      // it is shown.
      if (lc_.fullscreen && lc_.system == LifecycleSystem::Weston) {
        if (auto want = lc_.FullscreenSize(); want && sizes_.front() != *want) {
          failLocked(fmt::format("fullscreen: the first frame is {}x{}, want {}x{}", sizes_.front().first,
                                 sizes_.front().second, want->first, want->second));
        }
      }
    }
    if (lc_.fullscreen && lc_.system != LifecycleSystem::Weston) {
      if (auto want = lc_.FullscreenSize(); want && !waitSize(*want)) {
        return failAndClose(fmt::format("fullscreen: no frame of {}x{}", want->first, want->second));
      }
    }
    for (int i = 0; i < lc_.redrawThreads; ++i) {
      redraws_.emplace_back([this, i] {
        while (!stopRedraws_.load()) {
          redraw();
          std::this_thread::sleep_for(std::chrono::microseconds(200 + 700 * i));
        }
      });
    }
    const std::string window = lc_.X11() ? std::to_string(app_.platform()->GetHandle().second) : "";
    if (lc_.input) {
      xdotool({"mousemove", "--window", window, "10", "10", "click", "1", "key", "a", "click", "4", "click", "5"});
    }
    for (size_t i = 0; i < lc_.resizes.size(); ++i) {
      const auto [w, h] = lc_.resizes[i];
      // At once, while the frame of the last size may still wait for its commit: weston
      // judges a fullscreen request that comes before that commit by the state before it,
      // and the App must ask again.
      if (lc_.system == LifecycleSystem::X11) {
        xdotool({"windowsize", window, std::to_string(w), std::to_string(h)});
      } else {
        const bool on = (i % 2 == 0) != lc_.fullscreen;
        app_.platform()->SetFullscreen(on);
      }
      const Size want{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
      if (!waitSize(want)) return failAndClose(fmt::format("resize {}: no frame of {}x{}", i, w, h));
    }
    {
      std::lock_guard lock(mu_);
      armedAt_.store(static_cast<int>(sizes_.size()));
    }
    // Frames on demand need a reason: this thread asks for them too.
    std::unique_lock lock(mu_);
    while (!ended_) {
      if (static_cast<int>(sizes_.size()) >= armedAt_.load() + lc_.framesBeforeEnd) {
        lock.unlock();
        switch (lc_.end) {
          case LifecycleEnd::CloseFromThread: app_.Close(); break;
          case LifecycleEnd::ExitFromThread: exitNow(); break;
          case LifecycleEnd::ServerLoss: killServer(); break;
          default: break;
        }
        lock.lock();
        if (lc_.end == LifecycleEnd::ServerLoss || lc_.end == LifecycleEnd::CloseFromThread) break;
      }
      lock.unlock();
      redraw();
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    lock.unlock();
    std::unique_lock wait(mu_);
    if (!cv_.wait_for(wait, std::chrono::seconds(30), [&] { return ended_; })) failLocked("the run did not end");
  }

  // Waits for a frame of the size; false when none came or the run ended.
  bool waitSize(Size want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      redraw();
      return ended_ || sizes_.back() == want;
    }) && !ended_;
  }
  // A check failed: the run is ended, so that the program reports it.
  void failAndClose(const std::string& what) {
    fail(what + fmt::format(", the last frame is {}x{}", sizes_.back().first, sizes_.back().second));
    app_.Close();
  }

  bool waitFrames(int n, const std::string& what) {
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      if (lc_.end != LifecycleEnd::ServerLoss) redraw();
      return ended_ || static_cast<int>(sizes_.size()) >= n;
    });
    if (!ok || static_cast<int>(sizes_.size()) < n) failLocked("no " + what);
    return ok && !ended_;
  }

  void killServer() {
    const char* pid = std::getenv("ORVANE_LIFECYCLE_SERVER_PID");
    if (pid == nullptr || std::atoi(pid) <= 0) return fail("no server pid to kill");
    ::kill(static_cast<pid_t>(std::atoi(pid)), SIGKILL);
  }

  // The program's own threads stop before the exit, as a careful program's do; the App's
  // render thread is the framework's to stop.
  [[noreturn]] void exitNow() {
    {
      std::lock_guard lock(callMu_);
      exiting_ = true;
    }
    stopRedraws();
    std::fflush(stderr);
    std::exit(3);
  }
  // RequestRedraw from the program's threads, none once the program exits: the exit's
  // static destructors take a global App away.
  void redraw() {
    std::lock_guard lock(callMu_);
    if (!exiting_) app_.RequestRedraw();
  }
  void stopRedraws() {
    std::lock_guard lock(redrawMu_);
    stopRedraws_.store(true);
    for (auto& t : redraws_) {
      if (t.joinable()) t.join();
    }
    redraws_.clear();
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = base::testing::RunProcess(args, {}, std::chrono::seconds(20));
    if (!r || r->ExitCode != 0) fail("xdotool: " + (r ? r->Stderr : r.error().Message()));
  }

  int judge(const base::Status& st) {
    std::lock_guard lock(mu_);
    if (lc_.end == LifecycleEnd::ServerLoss) {
      // Run ends with an error that names the display or the socket.
      const char* name = std::getenv(lc_.X11() ? "DISPLAY" : "WAYLAND_DISPLAY");
      if (st) {
        failLocked("the server went away but Run returned no error");
      } else if (name == nullptr || st.error().Message().find(name) == std::string::npos) {
        failLocked("the error does not name the server: " + st.error().Message());
      }
    } else {
      if (!st) failLocked("Run: " + st.error().Message());
      if (lc_.Exits()) failLocked("the run ended before the exit");
      if (!closed_) failLocked("OnClose did not run");
      if (app_.renderer() != nullptr && app_.renderer()->Device() != nullptr) failLocked("the device outlived the run");
    }
    if (sizes_.empty()) failLocked("no frame");
    return failures_ == 0 ? 0 : 1;
  }

  void fail(const std::string& what) {
    std::lock_guard lock(mu_);
    failLocked(what);
  }
  void failLocked(const std::string& what) {
    ++failures_;
    std::fprintf(stderr, "lifecycle failure: %s\n", what.c_str());
  }

  const Lifecycle& lc_;
  orvane::App& app_;
  std::shared_ptr<orvane::Texture> texture_;  // render thread
  bool closed_ = false;                       // render thread, read after Run
  std::atomic<int> armedAt_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Size> sizes_;
  bool ended_ = false;
  int failures_ = 0;
  std::mutex callMu_;
  bool exiting_ = false;
  std::mutex redrawMu_;
  std::atomic<bool> stopRedraws_{false};
  std::vector<std::thread> redraws_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // A hang ends the program with SIGALRM.
  alarm(120);
  const Lifecycle lc = orvane::testing::GenerateLifecycle(std::strtoull(argv[1], nullptr, 10));
  std::fprintf(stderr, "lifecycle %s\n", orvane::testing::Describe(lc).c_str());
  // Kept loaded, the drivers' own allocations at exit are named and suppressed.
  for (const char* lib : {"libvulkan_lvp.so", "libLLVM-15.so.1", "libEGL_mesa.so.0",
                          "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "libxcb.so.1",
                          "libVkLayer_khronos_validation.so"}) {
    (void)dlopen(lib, RTLD_NOW | RTLD_NODELETE);
  }
  orvane::Config c = orvane::DefaultConfig().WithTitle(lc.title).WithSize(lc.width, lc.height).WithContinuousRender(lc.continuous);
  c.GraphicsAPI = lc.api;
  c.Fullscreen = lc.fullscreen;
  c.VSync = lc.vsync;
  if (lc.holder == orvane::testing::LifecycleHolder::Global) {
    g_app = orvane::NewApp(c);
    Program p(lc, *g_app);
    return p.Live();
  }
  auto app = orvane::NewApp(c);
  Program p(lc, *app);
  return p.Live();
}
