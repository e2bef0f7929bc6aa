// The demonstration's scene drawn continuously through the framework and the canvas
// binding, one window per backend at 800 x 600 and 1920 x 1080, under an Xvfb that the
// program starts on a free display with a private cookie. Reports milliseconds per frame
// (the benchmark time) and frames per second; the label names the adapter that drew.
//
// Beside them, what a frame needs at the least: the scene drawn on the CPU into a pixmap
// (scene/WxH), and the same frame shown with XPutImage and a round trip (xputimage/WxH,
// the peer, through the system's Xlib). After the run, each backend's frame time is
// printed against peer + scene, the cost of drawing the frame and showing it.
//
//   build/release/bench/demo_frames_bench
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <map>
#include <vector>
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

#include "kiv/context.h"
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
      execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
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

// Milliseconds per frame by case ("vulkan/800x600"), for the closing table.
std::map<std::string, double>& frameMs() {
  static std::map<std::string, double> m;
  return m;
}

std::string sizeName(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

const demo::Faces& faces() {
  static const demo::Faces f = demo::MakeFaces(demo::loadFontSource(demo::findSystemFont()));
  return f;
}

void BM_DemoFrames(benchmark::State& state, orvane::GraphicsAPI api, const char* name) {
  const int64_t width = state.range(0), height = state.range(1);
  const demo::Faces& faces = ::faces();
  for (auto _ : state) {
    orvane::Config config = orvane::DefaultConfig()
                                .WithTitle("Orvane + kiv: Four-Tier GPU Rendering")
                                .WithSize(width, height)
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
    frameMs()[std::string(name) + "/" + sizeName(width, height)] = seconds * 1000 / kFrames;
  }
}

// The scene drawn on the CPU into a pixmap of the window's size: the drawing a frame
// shows, without bringing it anywhere.
void BM_Scene(benchmark::State& state) {
  const int64_t width = state.range(0), height = state.range(1);
  std::unique_ptr<kiv::Context> dc = kiv::NewContext(width, height);
  int64_t frame = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    demo::renderFrame(*dc, static_cast<double>(frame) / 60, width, height, frame, faces());
    (void)dc->FlushGPU();
    benchmark::DoNotOptimize(dc->ResizeTarget()->Data().data());
    ++frame;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  frameMs()["scene/" + sizeName(width, height)] = seconds * 1000 / static_cast<double>(frame);
}

// Xlib, opened at run time, with the few declarations the peer needs.
struct xlib {
  void* lib = nullptr;
  void* (*OpenDisplay)(const char*) = nullptr;
  int (*CloseDisplay)(void*) = nullptr;
  int (*DefaultScreen)(void*) = nullptr;
  unsigned long (*RootWindow)(void*, int) = nullptr;
  unsigned long (*CreateSimpleWindow)(void*, unsigned long, int, int, unsigned, unsigned, unsigned,
                                      unsigned long, unsigned long) = nullptr;
  int (*MapWindow)(void*, unsigned long) = nullptr;
  void* (*DefaultGC)(void*, int) = nullptr;
  void* (*DefaultVisual)(void*, int) = nullptr;
  int (*DefaultDepth)(void*, int) = nullptr;
  void* (*CreateImage)(void*, void*, unsigned, int, int, char*, unsigned, unsigned, int, int) = nullptr;
  int (*PutImage)(void*, unsigned long, void*, void*, int, int, int, int, unsigned, unsigned) = nullptr;
  int (*Sync)(void*, int) = nullptr;
  int (*Free)(void*) = nullptr;
  int (*DestroyWindow)(void*, unsigned long) = nullptr;

  bool open() {
    lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    auto get = [&](auto& fn, const char* sym) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, sym));
      return fn != nullptr;
    };
    return get(OpenDisplay, "XOpenDisplay") && get(CloseDisplay, "XCloseDisplay") &&
           get(DefaultScreen, "XDefaultScreen") && get(RootWindow, "XRootWindow") &&
           get(CreateSimpleWindow, "XCreateSimpleWindow") && get(MapWindow, "XMapWindow") &&
           get(DefaultGC, "XDefaultGC") && get(DefaultVisual, "XDefaultVisual") &&
           get(DefaultDepth, "XDefaultDepth") && get(CreateImage, "XCreateImage") &&
           get(PutImage, "XPutImage") && get(Sync, "XSync") && get(Free, "XFree") &&
           get(DestroyWindow, "XDestroyWindow");
  }
};

// The peer: a finished frame of the window's size shown with XPutImage, then XSync, so
// that the server has taken it (as a presented frame has been).
void BM_XPutImage(benchmark::State& state) {
  const int64_t width = state.range(0), height = state.range(1);
  static xlib x;
  if (x.lib == nullptr && !x.open()) {
    state.SkipWithError("libX11.so.6 is not available");
    return;
  }
  void* dpy = x.OpenDisplay(nullptr);
  if (dpy == nullptr) {
    state.SkipWithError("XOpenDisplay failed");
    return;
  }
  const int screen = x.DefaultScreen(dpy);
  const unsigned long win = x.CreateSimpleWindow(dpy, x.RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(width),
                                                 static_cast<unsigned>(height), 0, 0, 0);
  x.MapWindow(dpy, win);
  x.Sync(dpy, 0);
  std::vector<char> pixels(static_cast<size_t>(width * height * 4));
  constexpr int kZPixmap = 2;
  void* image = x.CreateImage(dpy, x.DefaultVisual(dpy, screen), static_cast<unsigned>(x.DefaultDepth(dpy, screen)),
                              kZPixmap, 0, pixels.data(), static_cast<unsigned>(width),
                              static_cast<unsigned>(height), 32, 0);
  int64_t frame = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pixels[static_cast<size_t>(frame % (width * height)) * 4] = static_cast<char>(frame);  // a changed frame
    x.PutImage(dpy, win, x.DefaultGC(dpy, screen), image, 0, 0, 0, 0, static_cast<unsigned>(width),
               static_cast<unsigned>(height));
    x.Sync(dpy, 0);
    ++frame;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  frameMs()["xputimage/" + sizeName(width, height)] = seconds * 1000 / static_cast<double>(frame);
  x.Free(image);  // the structure only: the pixels are ours
  x.DestroyWindow(dpy, win);
  x.CloseDisplay(dpy);
}

void sizes(benchmark::internal::Benchmark* b) { b->Args({800, 600})->Args({1920, 1080}); }

BENCHMARK(BM_Scene)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XPutImage)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemoFrames, software, orvane::GraphicsAPISoftware, "software")
    ->Apply(sizes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemoFrames, vulkan, orvane::GraphicsAPIVulkan, "vulkan")
    ->Apply(sizes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemoFrames, gl, orvane::GraphicsAPIGLES, "gl")
    ->Apply(sizes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each backend's frame against what the frame needs at the least; the target is a ratio
// of at most 3.
void printRatios() {
  const auto& ms = frameMs();
  std::printf("\n%-10s %-10s %10s %10s %10s %12s %8s\n", "backend", "size", "frame ms", "scene ms", "peer ms",
              "scene+peer", "ratio");
  for (const char* size : {"800x600", "1920x1080"}) {
    const auto scene = ms.find(std::string("scene/") + size);
    const auto peer = ms.find(std::string("xputimage/") + size);
    if (scene == ms.end() || peer == ms.end()) continue;
    const double floor = scene->second + peer->second;
    for (const char* backend : {"software", "vulkan", "gl"}) {
      const auto frame = ms.find(std::string(backend) + "/" + size);
      if (frame == ms.end()) continue;
      std::printf("%-10s %-10s %10.2f %10.2f %10.2f %12.2f %8.2f\n", backend, size, frame->second, scene->second,
                  peer->second, floor, frame->second / floor);
    }
  }
}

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
  printRatios();
  benchmark::Shutdown();
  return 0;
}
