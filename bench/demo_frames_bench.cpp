// The demonstration's scene drawn continuously through the framework and the canvas
// binding, one 800 x 600 window per backend, under an Xvfb that the program starts on a
// free display with a private cookie. Reports milliseconds per frame (the benchmark time)
// and frames per second; the label names the adapter that drew.
//
//   build/release/bench/demo_frames_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kiv/examples/orvane_integration/scene.h"
#include "kiv/integration/kivcanvas/canvas.h"
#include "orvane/app.h"

namespace {

namespace demo = kiv::examples::orvane_integration;
namespace kivcanvas = kiv::integration::kivcanvas;

constexpr int64_t kWarmupFrames = 10;
constexpr int64_t kFrames = 120;

// Xvfb on the first display without a lock, accepting only clients with a fresh cookie.
class privateXvfb {
 public:
  bool start() {
    char dirTemplate[] = "/tmp/demo-bench.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return false;
    dir_ = dirTemplate;
    int n = 90;
    struct stat st {};
    while (n < 400 && (stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0 ||
                       stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0)) {
      ++n;
    }
    display_ = ":" + std::to_string(n);
    auth_ = dir_ + "/auth";
    if (!writeAuthority(std::to_string(n))) return false;
    pid_ = fork();
    if (pid_ == 0) {
      execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
             "-auth", auth_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    for (int i = 0; i < 100; ++i) {
      if (stat(socket.c_str(), &st) == 0) {
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("XAUTHORITY", auth_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        return true;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ~privateXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!auth_.empty()) std::remove(auth_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

 private:
  // One MIT-MAGIC-COOKIE-1 entry for any local host and display n.
  bool writeAuthority(const std::string& n) {
    std::random_device rd;
    std::string cookie(16, '\0');
    for (char& c : cookie) c = static_cast<char>(rd());
    std::ofstream out(auth_, std::ios::binary);
    const auto field = [&](const std::string& s) {
      out.put(static_cast<char>(s.size() >> 8)).put(static_cast<char>(s.size() & 0xff));
      out.write(s.data(), static_cast<std::streamsize>(s.size()));
    };
    out.put('\xff').put('\xff');  // FamilyWild
    field("");
    field(n);
    field("MIT-MAGIC-COOKIE-1");
    field(cookie);
    return static_cast<bool>(out);
  }

  std::string dir_, display_, auth_;
  pid_t pid_ = -1;
};

void BM_DemoFrames(benchmark::State& state, orvane::GraphicsAPI api) {
  const demo::Faces faces = demo::MakeFaces(demo::loadFontSource(demo::findSystemFont()));
  for (auto _ : state) {
    orvane::Config config = orvane::DefaultConfig()
                                .WithTitle("Orvane + kiv: Four-Tier GPU Rendering")
                                .WithSize(800, 600)
                                .WithContinuousRender(true);
    config.GraphicsAPI = api;
    config.VSync = false;
    auto app = orvane::NewApp(config);
    std::shared_ptr<kivcanvas::Canvas> canvas;
    int64_t frame = 0;
    std::chrono::steady_clock::time_point t0, t1;
    std::string adapter;
    app->OnDraw([&](orvane::Context& ctx) {
      const int64_t w = ctx.Width(), h = ctx.Height();
      if (w <= 0 || h <= 0) return;
      if (canvas == nullptr) {
        auto provider = app->HesselProvider();
        if (provider == nullptr) return;
        auto created = kivcanvas::New(provider, w, h);
        if (!created) {
          state.SkipWithError(created.error().Message().c_str());
          app->Close();
          return;
        }
        canvas = *created;
        adapter = ctx.Backend() + " on " + ctx.renderer()->Adapter()->Info().Name;
      }
      (void)canvas->Resize(w, h);
      (void)canvas->Draw([&](kiv::Context& dc) {
        demo::renderFrame(dc, static_cast<double>(frame) / 60, w, h, frame, faces);
      });
      orvane::ContextRenderTarget target = ctx.RenderTarget();
      (void)canvas->Render(target);
      ++frame;
      if (frame == kWarmupFrames) t0 = std::chrono::steady_clock::now();
      if (frame == kWarmupFrames + kFrames) {
        t1 = std::chrono::steady_clock::now();
        app->Close();
      }
    });
    if (auto st = app->Run(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    if (frame < kWarmupFrames + kFrames) {
      state.SkipWithError("the window closed early");
      return;
    }
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds / kFrames);
    state.counters["fps"] = static_cast<double>(kFrames) / seconds;
    state.SetLabel(adapter);
  }
}

BENCHMARK_CAPTURE(BM_DemoFrames, software, orvane::GraphicsAPISoftware)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemoFrames, vulkan, orvane::GraphicsAPIVulkan)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemoFrames, gl, orvane::GraphicsAPIGLES)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  privateXvfb x;
  if (!x.start()) {
    std::fprintf(stderr, "demo_frames_bench: could not start Xvfb\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
