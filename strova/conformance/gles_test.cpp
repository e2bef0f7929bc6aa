// The OpenGL backend's instantiation of the conformance suites, on Mesa's llvmpipe through
// surfaceless EGL. The GL-only cases (depth formats, pass state, windows) live in
// strova/hal/gles/gles_test.cpp.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/process.h"
#include "strova/conformance/draw_cases.h"

namespace strova::conformance {
namespace {

// Fails the running test on every GL error that replay reports; the report comes from
// Submit, on the test's own thread.
class GLErrorsFail final : public base::Handler {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::Record& r) override {
    if (r.message == "gles: GL error after command") ADD_FAILURE() << r.message;
  }
  std::shared_ptr<base::Handler> WithAttrs(const base::Attrs&) const override { return nullptr; }
  std::shared_ptr<base::Handler> WithGroup(std::string_view) const override { return nullptr; }
};

// Headless llvmpipe for the whole program: no window system, software GL, and the HAL's
// log checked for GL errors.
class GLEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    display_.emplace("DISPLAY", nullptr);
    wayland_.emplace("WAYLAND_DISPLAY", nullptr);
    software_.emplace("LIBGL_ALWAYS_SOFTWARE", "1");
    SetLogger(std::make_shared<base::Logger>(std::make_shared<GLErrorsFail>()));
  }
  void TearDown() override {
    SetLogger(nullptr);
    software_.reset();
    wayland_.reset();
    display_.reset();
  }

 private:
  std::optional<base::testing::ScopedEnv> display_, wayland_, software_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new GLEnvironment);

// Mesa unloads its driver at the last eglTerminate, and with it the names of what it
// still holds; pinned, leak reports name swrast_dri.so, which the program's suppressions
// list as the driver's own.
[[maybe_unused]] const bool driverPinned =
    dlopen("swrast_dri.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr ||
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr;

const BackendCase kGL{"GL", proxel::Backends::GL, proxel::Backend::GL, proxel::DeviceType::DiscreteGPU};

// The adapter is Mesa's software rasterizer, not a placeholder or another driver.
class GLConformanceTest : public ConformanceTest {};

TEST_P(GLConformanceTest, RunsOnLlvmpipe) {
  EXPECT_NE(adapter_->Info().Name.find("llvmpipe"), std::string::npos) << adapter_->Info().Name;
  EXPECT_EQ(adapter_->Info().DriverInfo, "OpenGL 3.3+");
}

// A program that draws on GL and exits ends cleanly, however loaded the machine: the
// context's thread has ended before the driver's libraries unload at exit.
TEST(GLExitTest, ChildrenExitCleanlyUnderLoad) {
  // Busy threads beside ten children at a time load the machine, so that a child's exit
  // and its context thread's end interleave as they do under load.
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  int failed = 0;
  std::string first;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> children;
    std::mutex mu;
    for (int i = 0; i < 10; ++i) {
      children.emplace_back([&] {
        // The driver unloads in the child, so neither what it keeps for good nor its own
        // races can be told apart there (the suppressions name a loaded driver): the child
        // checks its exit, not its memory or threads.
        auto r = base::testing::RunProcess({GL_EXIT_CHILD}, {}, std::chrono::seconds(120),
                                           {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0", "TSAN_OPTIONS=report_bugs=0"});
        std::lock_guard lock(mu);
        if (!r || r->ExitCode != 0) {
          ++failed;
          if (first.empty()) first = r ? fmt::format("exit {}: {}", r->ExitCode, r->Stderr) : r.error().Message();
        }
      });
    }
    for (auto& c : children) c.join();
  }
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(failed, 0) << "of 50 runs; the first: " << first;
}

INSTANTIATE_TEST_SUITE_P(GL, GLConformanceTest, ::testing::Values(kGL), CaseName);
INSTANTIATE_TEST_SUITE_P(GL, ConformanceTest, ::testing::Values(kGL), CaseName);
INSTANTIATE_TEST_SUITE_P(GL, ShaderConformanceTest, ::testing::Values(kGL), CaseName);
INSTANTIATE_TEST_SUITE_P(GL, DrawConformanceTest, ::testing::Values(kGL), CaseName);

}  // namespace
}  // namespace strova::conformance
