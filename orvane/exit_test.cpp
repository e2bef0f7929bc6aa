// Programs that call exit() while the App runs: exit_child.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/process.h"
#include "base/testing/xvfb.h"
#include "orvane/app_backends_test.h"

namespace orvane {
namespace {

// Another thread calls exit() while frames are drawn, on every backend, a few times each
// (when the exit lands in a frame varies): the process ends with the program's status.
// The render thread used to go on drawing while the exit handlers released its GPU
// objects and the static destructors its loggers and errors.
TEST(ExitWhileDrawingTest, EndsWithTheProgramsStatus) {
  if (!base::testing::FindProgram("Xvfb") || !base::testing::FindProgram("xauth")) {
    BASE_SKIP_OR_FAIL("Xvfb and xauth are needed");
  }
  auto x = base::testing::Xvfb::Start({"-screen", "0", "800x600x24"});
  if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
  for (const testing::BackendCase& c : testing::Backends()) {
    const std::string api = c.api == GraphicsAPISoftware ? "software" : c.api == GraphicsAPIGLES ? "gl" : "vulkan";
    std::vector<std::string> env = (*x)->Env();
    env.insert(env.end(), {"WAYLAND_DISPLAY=", "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
                           // The drivers unload in the child: their memory is not the child's to check.
                           "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0", "TSAN_OPTIONS=report_bugs=0"});
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(fmt::format("{} run {}", api, run));
      auto r = base::testing::RunProcess({EXIT_CHILD, api}, {}, std::chrono::seconds(120), env);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->ExitCode, 3) << r->Stderr;
    }
  }
}

}  // namespace
}  // namespace orvane
