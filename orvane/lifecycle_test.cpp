// Seeded App lifecycles (lifecycle_test.h), each lived by a program of its own
// (lifecycle_child.cpp) on a window server started for it: the program must end with its
// own status (0, or 3 when it calls exit()), within its alarm, with no sanitizer or
// leak report and no Vulkan validation message. `scripts/fuzz app-lifecycles N FIRST`
// runs many; the seeds below once failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing/child_validation.h"
#include "base/testing/process.h"
#include "base/testing/sway.h"
#include "base/testing/weston.h"
#include "base/testing/xvfb.h"
#include "orvane/lifecycle_test.h"

namespace orvane {
namespace {

using testing::Lifecycle;
using testing::LifecycleSystem;

// The window servers of one lifecycle, stopped by their pids when it is over.
struct servers {
  std::unique_ptr<base::testing::Xvfb> xvfb;
  base::testing::BackgroundProcess manager;
  std::unique_ptr<base::testing::Weston> weston;
  std::unique_ptr<base::testing::Sway> sway;
  std::vector<std::string> env;
};

// Starts what the lifecycle's window lives on; an error when a server cannot start.
base::Result<servers> startServers(const Lifecycle& lc, const std::string& home) {
  servers s;
  if (lc.X11()) {
    auto x = base::testing::Xvfb::Start({"-screen", "0", "800x600x24"});
    if (!x) return std::unexpected(x.error());
    s.xvfb = std::move(*x);
    s.env = s.xvfb->Env();
    s.env.insert(s.env.end(), {"WAYLAND_DISPLAY=", "ORVANE_LIFECYCLE_SERVER_PID=" + std::to_string(s.xvfb->Pid())});
    if (lc.system == LifecycleSystem::X11Openbox) {
      std::vector<std::string> env = s.xvfb->Env();
      env.insert(env.end(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache"});
      auto wm = base::testing::BackgroundProcess::Start({"openbox", "--sm-disable"}, home + "/openbox.log", env);
      if (!wm) return std::unexpected(wm.error());
      s.manager = std::move(*wm);
      // A window mapped before openbox loaded its theme may stay unmanaged; the theme's
      // name on the root window says it is loaded.
      for (int i = 0;; ++i) {
        auto r = base::testing::RunProcess({"xprop", "-root", "_OB_THEME"}, {}, std::chrono::seconds(10), s.xvfb->Env());
        if (r && r->ExitCode == 0 && r->Stdout.find("_OB_THEME(") != std::string::npos) break;
        if (i == 200) return std::unexpected(base::NewError("openbox did not start"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  } else if (lc.system == LifecycleSystem::Weston) {
    auto w = base::testing::Weston::Start(0, static_cast<int>(lc.outputWidth), static_cast<int>(lc.outputHeight));
    if (!w) return std::unexpected(w.error());
    s.weston = std::move(*w);
    s.env = {"DISPLAY=", "XDG_RUNTIME_DIR=" + s.weston->RuntimeDir(), "WAYLAND_DISPLAY=" + s.weston->SocketName(),
             "ORVANE_LIFECYCLE_SERVER_PID=" + std::to_string(s.weston->Pid())};
  } else {
    auto w = base::testing::Sway::Start();
    if (!w) return std::unexpected(w.error());
    s.sway = std::move(*w);
    s.env = s.sway->Env();
    s.env.insert(s.env.end(), {"DISPLAY=", "ORVANE_LIFECYCLE_SERVER_PID=" + std::to_string(s.sway->Pid())});
  }
  return s;
}

// Lives the seed's lifecycle in a child; false (with the failure added) when it went wrong.
bool Live(uint64_t seed) {
  const Lifecycle lc = testing::GenerateLifecycle(seed);
  SCOPED_TRACE(testing::Describe(lc));
  base::testing::TempDir dir;
  auto s = startServers(lc, dir.Path());
  if (!s) {
    if (base::testing::InCI()) ADD_FAILURE() << "required under CI: " << s.error().Message();
    return !base::testing::InCI();
  }
  std::vector<std::string> env = s->env;
  env.insert(env.end(), {"VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "LIBGL_ALWAYS_SOFTWARE=1",
                         "TSAN_OPTIONS=report_bugs=0", "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0",
                         "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"});
  std::optional<base::testing::ChildValidation> validation;
  if (lc.api == GraphicsAPIVulkan) {
    validation.emplace(dir.Path());
    for (const auto& kv : validation->Environment()) env.push_back(kv);
  }
  auto r = base::testing::RunProcess({LIFECYCLE_CHILD, std::to_string(seed)}, {}, std::chrono::seconds(150), env);
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return false;
  }
  const int want = lc.Exits() ? 3 : 0;
  bool ok = r->ExitCode == want && !r->TimedOut;
  for (const char* report : {"Sanitizer", "runtime error:", "lifecycle failure"}) {
    ok = ok && r->Stderr.find(report) == std::string::npos;
  }
  std::vector<std::string> messages;
  if (validation) messages = validation->Failures();
  ok = ok && messages.empty();
  if (!ok) {
    ADD_FAILURE() << "exit status " << r->ExitCode << " (want " << want << ")" << (r->TimedOut ? ", timed out" : "")
                  << "\n" << r->Stderr << ::testing::PrintToString(messages);
  }
  return ok;
}

TEST(AppLifecycleTest, SeededLifecyclesEndAsTheyShould) {
  const uint64_t count = base::testing::EnvCount("ORVANE_LIFECYCLES", 4);
  const uint64_t first = base::testing::EnvCount("ORVANE_LIFECYCLE_FIRST", 1);
  int failures = 0;
  for (uint64_t seed = first; seed < first + count && failures < 5; ++seed) {
    if (!Live(seed)) ++failures;
  }
}

// Lifecycles that once failed: a global App that exit() on the render thread took away
// while Run still used it, under X11 (11, Vulkan, resized) and weston (43, OpenGL; 12,
// OpenGL toggled fullscreen); on weston a fullscreen toggle asked for while the frame of
// the last one waited for its commit, which weston dropped (12; 4, Vulkan; 6, software
// started fullscreen).
TEST(AppLifecycleTest, PinnedLifecyclesEndAsTheyShould) {
  for (uint64_t seed : {4, 6, 11, 12, 43}) EXPECT_TRUE(Live(seed));
}

}  // namespace
}  // namespace orvane
