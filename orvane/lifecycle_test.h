// Seeded App lifecycles: whole programs as applications write them, from the
// configuration through the frames to the way they end. The test and the program that
// lives each one (lifecycle_child.cpp) derive it from the same seed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/testing/random.h"
#include "orvane/app.h"

namespace orvane::testing {

// Where the window lives: a bare X server, one under a window manager that honours
// fullscreen, a headless weston (its output sized per lifecycle) or sway.
enum class LifecycleSystem { X11, X11Openbox, Weston, Sway };

// Who holds the App: a local of main, destroyed at scope exit, or a global that outlives
// main and goes with the static destructors.
enum class LifecycleHolder { Scope, Global };

// How the lifecycle ends. Exit* call exit(3) while the App draws; ServerLoss kills the
// window server, after which Run must return an error naming it.
enum class LifecycleEnd { CloseInDraw, CloseInUpdate, CloseFromThread, ExitFromThread, ExitInDraw, ServerLoss };

struct Lifecycle {
  uint64_t seed = 0;
  LifecycleSystem system = LifecycleSystem::X11;
  GraphicsAPI api = GraphicsAPISoftware;
  int64_t width = 160, height = 120;
  bool fullscreen = false;
  bool continuous = false;
  bool vsync = true;
  std::string title;
  LifecycleHolder holder = LifecycleHolder::Scope;
  LifecycleEnd end = LifecycleEnd::CloseFromThread;
  int framesBeforeEnd = 3;
  int redrawThreads = 0;  // threads calling RequestRedraw until the end
  bool input = false;     // keys, clicks and wheel through xdotool (X11)
  // New window sizes: xdotool on X11; on weston fullscreen toggles (the sizes are then
  // the output's and the window's own). None under sway and openbox, which size tiles
  // and fullscreen windows themselves.
  std::vector<std::pair<int64_t, int64_t>> resizes;
  int64_t outputWidth = 0, outputHeight = 0;  // weston's output

  bool Exits() const { return end == LifecycleEnd::ExitFromThread || end == LifecycleEnd::ExitInDraw; }
  bool X11() const { return system == LifecycleSystem::X11 || system == LifecycleSystem::X11Openbox; }
  // The size a fullscreen window has from its first frame on, when the system says.
  std::optional<std::pair<uint32_t, uint32_t>> FullscreenSize() const {
    switch (system) {
      case LifecycleSystem::X11: return std::nullopt;  // no manager: nothing sizes it
      case LifecycleSystem::X11Openbox: return std::pair<uint32_t, uint32_t>{800, 600};
      case LifecycleSystem::Weston:
        return std::pair{static_cast<uint32_t>(outputWidth), static_cast<uint32_t>(outputHeight)};
      case LifecycleSystem::Sway: return std::pair<uint32_t, uint32_t>{800, 600};
    }
    return std::nullopt;
  }
};

inline const char* ToString(LifecycleSystem s) {
  switch (s) {
    case LifecycleSystem::X11: return "x11";
    case LifecycleSystem::X11Openbox: return "x11+openbox";
    case LifecycleSystem::Weston: return "weston";
    case LifecycleSystem::Sway: return "sway";
  }
  return "?";
}

inline const char* ToString(LifecycleEnd e) {
  switch (e) {
    case LifecycleEnd::CloseInDraw: return "close-in-draw";
    case LifecycleEnd::CloseInUpdate: return "close-in-update";
    case LifecycleEnd::CloseFromThread: return "close-from-thread";
    case LifecycleEnd::ExitFromThread: return "exit-from-thread";
    case LifecycleEnd::ExitInDraw: return "exit-in-draw";
    case LifecycleEnd::ServerLoss: return "server-loss";
  }
  return "?";
}

inline std::string ApiName(GraphicsAPI api) {
  return api == GraphicsAPISoftware ? "software" : api == GraphicsAPIGLES ? "gl" : "vulkan";
}

inline Lifecycle GenerateLifecycle(uint64_t seed) {
  base::testing::Rng rng(seed * 0x5851f42d4c957f2dULL + 17);
  Lifecycle lc;
  lc.seed = seed;
  const LifecycleSystem systems[] = {LifecycleSystem::X11, LifecycleSystem::X11, LifecycleSystem::X11Openbox,
                                     LifecycleSystem::Weston, LifecycleSystem::Weston, LifecycleSystem::Sway};
  lc.system = systems[rng.Below(std::size(systems))];
  const GraphicsAPI apis[] = {GraphicsAPISoftware, GraphicsAPIGLES, GraphicsAPIVulkan};
  lc.api = apis[rng.Below(3)];
  lc.width = 48 + static_cast<int64_t>(rng.Below(460));
  lc.height = 48 + static_cast<int64_t>(rng.Below(360));
  lc.fullscreen = rng.OneIn(4);
  lc.continuous = rng.OneIn(2);
  lc.vsync = !rng.OneIn(3);
  const char* titles[] = {"", "lifecycle", "ÜnïcødÉ ✓ 窓", "a title with \"quotes\" and\ta tab"};
  lc.title = titles[rng.Below(std::size(titles))];
  if (rng.OneIn(8)) lc.title = std::string(300 + rng.Below(700), 'x');
  lc.holder = rng.OneIn(2) ? LifecycleHolder::Global : LifecycleHolder::Scope;
  const LifecycleEnd ends[] = {LifecycleEnd::CloseInDraw,    LifecycleEnd::CloseInUpdate, LifecycleEnd::CloseFromThread,
                               LifecycleEnd::ExitFromThread, LifecycleEnd::ExitInDraw,    LifecycleEnd::ServerLoss};
  lc.end = ends[rng.Below(std::size(ends))];
  lc.framesBeforeEnd = 2 + static_cast<int>(rng.Below(6));
  lc.redrawThreads = static_cast<int>(rng.Below(4));
  lc.input = lc.X11() && rng.OneIn(2);
  lc.outputWidth = 160 + static_cast<int64_t>(rng.Below(480));
  lc.outputHeight = 120 + static_cast<int64_t>(rng.Below(360));
  const int resizes = static_cast<int>(rng.Below(5));
  if (lc.system == LifecycleSystem::X11) {
    for (int i = 0; i < resizes; ++i) {
      lc.resizes.emplace_back(16 + static_cast<int64_t>(rng.Below(600)), 16 + static_cast<int64_t>(rng.Below(440)));
    }
  } else if (lc.system == LifecycleSystem::Weston) {
    // Toggles from the window's state at start: fullscreen, windowed, fullscreen, ...
    for (int i = 0; i < resizes; ++i) {
      const bool on = (i % 2 == 0) != lc.fullscreen;
      lc.resizes.emplace_back(on ? std::pair{lc.outputWidth, lc.outputHeight} : std::pair{lc.width, lc.height});
    }
  }
  return lc;
}

inline std::string Describe(const Lifecycle& lc) {
  std::string resizes;
  for (const auto& [w, h] : lc.resizes) resizes += fmt::format(" {}x{}", w, h);
  return fmt::format(
      "seed {}: {} {} {}x{}{} {} vsync={} title of {} bytes, {} App, ends {} after {} frames, {} redraw threads{}{}"
      "{}",
      lc.seed, ToString(lc.system), ApiName(lc.api), lc.width, lc.height, lc.fullscreen ? " fullscreen" : "",
      lc.continuous ? "continuous" : "on demand", lc.vsync, lc.title.size(),
      lc.holder == LifecycleHolder::Global ? "global" : "scoped", ToString(lc.end), lc.framesBeforeEnd,
      lc.redrawThreads, lc.input ? ", input" : "", resizes.empty() ? "" : ", resizes" + resizes,
      lc.system == LifecycleSystem::Weston ? fmt::format(", output {}x{}", lc.outputWidth, lc.outputHeight) : "");
}

}  // namespace orvane::testing
