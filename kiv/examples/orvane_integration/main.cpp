// The demonstration: one window through the framework, an animated scene drawn with the
// 2D library through the canvas binding, and text from the first system font found. Space
// pauses and resumes the animation; SIGINT and SIGTERM close the window cleanly.
//
//   orvane_integration [--api auto|vulkan|gl|software] [--frames N] [--time T] [--hold]
//
// Without flags the graphics API comes from ORVANE_GRAPHICS_API; both are read by the
// framework's one parser, in any case. --frames closes the
// window after N presented frames (with --hold it keeps the window, stops the animation and
// prints "demo: holding" instead), --time fixes the scene's clock at T seconds.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "kiv/examples/orvane_integration/animation.h"
#include "kiv/examples/orvane_integration/scene.h"
#include "kiv/integration/kivcanvas/canvas.h"
#include "orvane/app.h"

namespace {

namespace demo = kiv::examples::orvane_integration;
namespace kivcanvas = kiv::integration::kivcanvas;

struct options {
  std::optional<orvane::GraphicsAPI> api;
  int64_t frames = 0;  // 0: run until closed
  std::optional<double> time;
  bool hold = false;
};

constexpr std::string_view kUsage =
    "usage: orvane_integration [--api auto|vulkan|gl|software] [--frames N] [--time T] [--hold]\n";

// An error names what was wrong; the caller adds the usage line.
base::Result<options> parseOptions(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--hold") {
      o.hold = true;
    } else if (arg == "--api" && hasValue) {
      auto api = orvane::ParseGraphicsAPI(argv[++i]);
      if (!api) return base::Errorf("--api: {}", api.error());
      o.api = *api;
    } else if (arg == "--frames" && hasValue) {
      const std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.frames);
      if (ec != std::errc() || end != v.data() + v.size() || o.frames < 1) {
        return base::Errorf("--frames: not a positive count: {}", base::Quote(v));
      }
    } else if (arg == "--time" && hasValue) {
      const std::string_view v = argv[++i];
      double t = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
      if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(t) || t < 0) {
        return base::Errorf("--time: not a time in seconds: {}", base::Quote(v));
      }
      o.time = t;
    } else {
      return base::Errorf("unknown or incomplete option {}", base::Quote(arg));
    }
  }
  return o;
}

// Closes the app on SIGINT or SIGTERM; SIGUSR1 only ends the thread. The signals are
// blocked in every thread (the mask is set before any thread starts), so only sigwait
// receives them.
class signalCloser {
 public:
  signalCloser() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }

  void start(orvane::App* app) {
    thread_ = std::thread([this, app] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0 || sig == SIGUSR1) return;
        requested_.store(true);
        std::lock_guard lock(mu_);
        if (!tearingDown_) {
          app->Close();
          app->RequestRedraw();
        }
      }
    });
  }

  // A signal that came before the window existed is acted on at the next frame.
  bool requested() const { return requested_.load(); }
  // From the close callback: the platform is about to go, so no more calls into the app.
  void tearingDown() {
    std::lock_guard lock(mu_);
    tearingDown_ = true;
  }
  void stop() {
    if (!thread_.joinable()) return;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  sigset_t set_{};
  std::thread thread_;
  std::mutex mu_;
  bool tearingDown_ = false;
  std::atomic<bool> requested_{false};
};

}  // namespace

int main(int argc, char** argv) {
  signalCloser signals;

  const base::Result<options> opts = parseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "orvane_integration: %s\n%s", opts.error().Message().c_str(), kUsage.data());
    return 2;
  }

  orvane::Config config = orvane::DefaultConfig()
                              .WithTitle("Orvane + kiv: Four-Tier GPU Rendering")
                              .WithSize(800, 600)
                              .WithContinuousRender(false);
  if (opts->api) config.GraphicsAPI = *opts->api;
  std::unique_ptr<orvane::App> app = orvane::NewApp(config);

  const demo::Faces faces = demo::MakeFaces(demo::loadFontSource(demo::findSystemFont()));

  // Touched only on the render thread, except the animation state.
  std::shared_ptr<kivcanvas::Canvas> canvas;
  int64_t frame = 0;
  bool held = false;
  demo::animationState<orvane::AnimationToken> anim([&] { return app->StartAnimation(); });
  const auto start = std::chrono::steady_clock::now();

  app->OnDraw([&](orvane::Context& ctx) {
    if (signals.requested()) app->Close();
    if (frame == 0 && anim.firstFrame()) {
      base::LogPrint(fmt::format("Backend: {}", ctx.Backend()));
      base::LogPrint("Animation started (Space to pause/resume)");
    }
    const int64_t w = ctx.Width();
    const int64_t h = ctx.Height();
    if (w <= 0 || h <= 0) return;

    if (canvas == nullptr) {
      std::shared_ptr<hessel::DeviceProvider> provider = app->HesselProvider();
      if (provider == nullptr) return;
      auto created = kivcanvas::New(std::move(provider), w, h);
      if (!created) base::LogFatal(fmt::format("Failed to create canvas: {}", created.error()));
      canvas = *created;
      base::LogPrint(fmt::format("Canvas created: {}x{}", w, h));
    }
    if (canvas->Size() != std::pair<int64_t, int64_t>{w, h}) {
      if (auto st = canvas->Resize(w, h); !st) {
        base::LogPrint(fmt::format("Resize error: {}", st.error()));
      }
    }

    const double elapsed =
        opts->time ? *opts->time
                   : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (auto st = canvas->Draw([&](kiv::Context& dc) {
          demo::renderFrame(dc, elapsed, w, h, frame, faces);
        });
        !st) {
      base::LogPrint(fmt::format("Draw error: {}", st.error()));
    }
    orvane::ContextRenderTarget target = ctx.RenderTarget();
    if (auto st = canvas->Render(target); !st) {
      base::LogPrint(fmt::format("Frame {}: Render error: {}", frame, st.error()));
    }
    ++frame;

    if (opts->frames > 0 && frame >= opts->frames) {
      if (!opts->hold) {
        app->Close();
      } else if (!held) {
        held = true;
        anim.stop();
        base::LogPrint("demo: holding");
      }
    }
  });

  app->EventSource().OnKeyPress([&](hessel::Key key, hessel::Modifiers) {
    if (key != hessel::Key::Space) return;
    if (anim.toggle()) {
      base::LogPrint("Paused (0% CPU idle, press Space to resume)");
    } else {
      base::LogPrint("Resumed");
    }
  });

  // The framework has closed the canvas, and the accelerator's use of its device, by now.
  app->OnClose([&] {
    signals.tearingDown();
    anim.stop();
  });

  signals.start(app.get());
  const base::Status st = app->Run();
  signals.stop();
  if (!st) {
    base::LogPrint(fmt::format("{}", st.error()));
    return 1;
  }
  return 0;
}
