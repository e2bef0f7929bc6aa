// Programs that call exit() while the App runs: exit_child.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/testing/process.h"
#include "base/testing/weston.h"
#include "base/testing/xvfb.h"
#include "orvane/app_backends_test.h"

namespace orvane {
namespace {

// exit() while frames are drawn, called on another thread and on the render thread, on
// every backend under X11 and Wayland, twice each (when the exit lands in a frame varies):
// the process ends with the program's status. The render thread used to go on drawing
// while the exit handlers released its GPU objects and the static destructors its loggers,
// and the main thread to return errors that had been destroyed.
TEST(ExitWhileDrawingTest, EndsWithTheProgramsStatus) {
  if (!base::testing::FindProgram("Xvfb") || !base::testing::FindProgram("xauth")) {
    BASE_SKIP_OR_FAIL("Xvfb and xauth are needed");
  }
  auto x = base::testing::Xvfb::Start({"-screen", "0", "800x600x24"});
  if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
  auto wl = base::testing::Weston::Start();
  if (!wl) BASE_SKIP_OR_FAIL(wl.error().Message());
  std::vector<std::string> x11 = (*x)->Env();
  x11.push_back("WAYLAND_DISPLAY=");
  const std::vector<std::string> wayland = {"DISPLAY=", "XDG_RUNTIME_DIR=" + (*wl)->RuntimeDir(),
                                            "WAYLAND_DISPLAY=" + (*wl)->SocketName()};
  for (const auto& [system, systemEnv] : {std::pair{"X11", x11}, std::pair{"Wayland", wayland}}) {
    for (const testing::BackendCase& c : testing::Backends()) {
      const std::string api = c.api == GraphicsAPISoftware ? "software" : c.api == GraphicsAPIGLES ? "gl" : "vulkan";
      std::vector<std::string> env = systemEnv;
      env.insert(env.end(), {"VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
                             // The drivers unload in the child: their memory is not the child's to check.
                             "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0", "TSAN_OPTIONS=report_bugs=0"});
      for (const char* where : {"thread", "render"}) {
        for (int run = 0; run < 2; ++run) {
          SCOPED_TRACE(fmt::format("{} {}, exit on {} thread, run {}", system, api,
                                   std::string(where) == "render" ? "the render" : "another", run));
          auto r = base::testing::RunProcess({EXIT_CHILD, api, where}, {}, std::chrono::seconds(120), env);
          ASSERT_TRUE(r.has_value()) << r.error().Message();
          EXPECT_EQ(r->ExitCode, 3) << r->Stderr;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
