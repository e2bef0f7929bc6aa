// A program that ends as some applications do: exit() while the render thread is drawing
// frames, called on another thread ("thread") or in the draw callback on the render thread
// itself ("render"). Its arguments name the graphics API ("software", "gl", "vulkan") and
// the thread. It must end with exit status 3, never with a report of a thread that used
// what the exit handlers and static destructors had already released.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "orvane/app.h"

namespace {

// Destroyed last of all: a sanitizer report from another thread gets to finish, and to
// end the process with its own status, before the process ends with 3.
struct SlowEnd {
  ~SlowEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }
};
__attribute__((init_priority(101))) SlowEnd g_slow_end;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string where = argv[2];
  auto api = orvane::ParseGraphicsAPI(argv[1]);
  if (!api) return 2;
  orvane::Config config = orvane::DefaultConfig().WithTitle("exit").WithSize(160, 120);
  config.GraphicsAPI = *api;
  auto app = orvane::NewApp(config);
  std::atomic<int> frames{0};
  app->OnDraw([&](orvane::Context&) {
    if (frames.fetch_add(1) == 3 && where == "render") std::exit(3);
  });
  if (where == "thread") {
    std::thread quitter([&] {
      while (frames.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::exit(3);
    });
    quitter.detach();
  }
  auto st = app->Run();
  std::fprintf(stderr, "the run ended before exit: %s\n", st ? "ok" : st.error().Message().c_str());
  return 1;
}
