// The demonstration program itself, on each backend under an X server of its own: the
// window is captured while the program holds its last frame, then SIGTERM must end it
// cleanly. Screenshots are kept under the build's test-output/.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/process.h"
#include "base/testing/wayland_relay.h"
#include "base/testing/weston.h"
#include "base/testing/xvfb.h"
#include "kiv/examples/orvane_integration/scene.h"
#include "kiv/integration/kivcanvas/canvas.h"
#include "kiv/examples/orvane_integration/scene_testing.h"
#include "base/testing/child_validation.h"

namespace kiv::examples::orvane_integration {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr double kTime = 1.25;

struct backendCase {
  const char* api;
  const char* backendLine;   // the demo's "Backend: " line
  const char* adapterName;   // in the "adapter selected" line
  // How frames reach the window on X11 and on Wayland ("presentation path" line): lavapipe
  // and llvmpipe are CPU devices, whose frames the framework's own blit shows on X11.
  const char* x11Path;
  const char* waylandPath;
};

void PrintTo(const backendCase& c, std::ostream* os) { *os << c.api; }

const backendCase kSoftware{"software", "Built-in (orvane/strova/software)",
                            "name=\"Software Renderer\"", "software-blit", "software-blit"};
// The Vulkan and GL runs name their driver's adapter, never the software one.
const backendCase kGL{"gl", "Built-in (orvane/strova/gles)", "llvmpipe", "readback-blit", "driver"};
const backendCase kVulkan{"vulkan", "Built-in (orvane/strova/vulkan)", "llvmpipe", "readback-blit", "driver"};

std::string presentationLine(std::string_view path) {
  return fmt::format("INFO presentation path path={} reason=", path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded) for text in the file; false on timeout or when the program ended first.
bool waitForText(const std::string& path, std::string_view text, std::chrono::milliseconds limit,
                 base::testing::BackgroundProcess& program) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool running = program.Running();
    if (readFile(path).find(text) != std::string::npos) return true;
    if (!running) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string adapterLine(const std::string& log) {
  const size_t at = log.find("adapter selected");
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

// The lines of a log that do not start with the process logger's date and time
// ("2026/12/14 07:55:59 "): one terminal, one format.
std::vector<std::string> linesInAnotherFormat(const std::string& log) {
  std::vector<std::string> other;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto digits = [&](size_t from, size_t n) {
      for (size_t i = from; i < from + n; ++i) {
        if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
      }
      return true;
    };
    const bool dated = line.size() > 20 && digits(0, 4) && line[4] == '/' && digits(5, 2) && line[7] == '/' &&
                       digits(8, 2) && line[10] == ' ' && digits(11, 2) && line[13] == ':' && digits(14, 2) &&
                       line[16] == ':' && digits(17, 2) && line[19] == ' ';
    if (!dated) other.push_back(line);
  }
  return other;
}

// Decoded screenshots by backend, for the comparison between backends.
std::map<std::string, std::vector<uint8_t>>& captures() {
  static std::map<std::string, std::vector<uint8_t>> m;
  return m;
}

// The child's environment beyond the display. The Vulkan and GL drivers are unloaded at
// exit with allocations that the leak checker can no longer attribute to them, so leak
// checking stays on only for the software runs, which take the same demo paths.
std::vector<std::string> childEnv(const backendCase& c, const std::string& dir,
                                  std::optional<base::testing::ChildValidation>& validation) {
  std::vector<std::string> env = {"LIBGL_ALWAYS_SOFTWARE=1", "ORVANE_LOG=info"};
  if (std::string_view(c.api) != "software") {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
  }
  if (std::string_view(c.api) == "vulkan") {
    validation.emplace(dir);
    for (std::string& e : validation->Environment()) env.push_back(std::move(e));
  }
  return env;
}

// The driver that a backend case runs on, or "" when it needs none; checked before the run
// so that a machine without it skips (or, under CI, fails) with the reason.
std::string missingDriver(const backendCase& c) {
  std::string path;
  if (std::string_view(c.api) == "vulkan") {
    const char* files = std::getenv("VK_DRIVER_FILES");
    path = files != nullptr ? files : "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    path = path.substr(0, path.find(':'));  // the first of a list
  } else if (std::string_view(c.api) == "gl") {
    path = "/usr/lib/x86_64-linux-gnu/libEGL_mesa.so.0";
  }
  if (path.empty() || std::filesystem::exists(path)) return "";
  return "driver not found: " + path;
}

class DemoTest : public ::testing::TestWithParam<backendCase> {};

TEST_P(DemoTest, ShowsTheSceneAndClosesOnSigterm) {
  const backendCase& c = GetParam();
  for (const char* tool : {"Xvfb", "xdotool", "import", "convert"}) BASE_REQUIRE_PROGRAM(tool);
  const std::string_view fonts[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  if (findSystemFont(fonts).empty()) BASE_SKIP_OR_FAIL("DejaVu Sans is not installed");
  if (std::string m = missingDriver(c); !m.empty()) BASE_SKIP_OR_FAIL(m);

  auto x = base::testing::Xvfb::Start({"-screen", "0", "1024x768x24"});
  if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
  std::optional<base::testing::ChildValidation> validation;
  std::vector<std::string> env = childEnv(c, (*x)->Dir(), validation);
  for (std::string& e : (*x)->Env()) env.push_back(std::move(e));

  const std::string log = (*x)->Dir() + "/demo.log";
  auto demo = base::testing::BackgroundProcess::Start(
      {DEMO_PROGRAM, "--api", c.api, "--frames", "5", "--time", "1.25", "--hold"}, log, env);
  ASSERT_TRUE(demo.has_value()) << demo.error().Message();
  ASSERT_TRUE(waitForText(log, "demo: holding", 60s, *demo)) << readFile(log);

  auto search = base::testing::RunProcess({"xdotool", "search", "--name", "Four-Tier GPU Rendering"},
                                          {}, 20s, env);
  ASSERT_TRUE(search.has_value());
  const std::string window = search->Stdout.substr(0, search->Stdout.find('\n'));
  ASSERT_FALSE(window.empty()) << search->Stderr;

  std::filesystem::create_directories(TEST_OUTPUT_DIR);
  const std::string png = std::string(TEST_OUTPUT_DIR) + "/demo_" + c.api + ".png";
  auto shot = base::testing::RunProcess({"import", "-window", window, png}, {}, 30s, env);
  ASSERT_TRUE(shot.has_value());
  ASSERT_EQ(shot->ExitCode, 0) << shot->Stderr;
  auto raw = base::testing::RunProcess({"convert", png, "-depth", "8", "rgb:-"}, {}, 30s);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->ExitCode, 0) << raw->Stderr;
  ASSERT_EQ(raw->Stdout.size(), 800u * 600 * 3) << "the window is not 800x600";
  std::vector<uint8_t> pixels(raw->Stdout.begin(), raw->Stdout.end());
  const Image img{800, 600, 3, pixels};
  EXPECT_THAT(CheckScene(img, {.elapsed = kTime, .text = true}), IsEmpty()) << png;
  captures()[c.api] = std::move(pixels);

  // Space pauses and resumes the animation.
  for (const char* line : {"Paused (0% CPU idle, press Space to resume)", "Resumed"}) {
    auto key = base::testing::RunProcess({"xdotool", "key", "--window", window, "space"}, {}, 20s, env);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(waitForText(log, line, 20s, *demo)) << line << "\n" << readFile(log);
  }

  EXPECT_EQ(demo->Stop(20s), 0) << readFile(log);
  const std::string out = readFile(log);
  EXPECT_THAT(out, HasSubstr(std::string("Backend: ") + c.backendLine));
  EXPECT_THAT(adapterLine(out), HasSubstr(c.adapterName)) << out;
  EXPECT_THAT(out, HasSubstr(presentationLine(c.x11Path))) << out;
  EXPECT_THAT(linesInAnotherFormat(out), IsEmpty()) << out;
  if (std::string_view(c.api) == "vulkan") {
    // lavapipe is a CPU device: the accelerator declines it, and says so in the log.
    EXPECT_THAT(out, HasSubstr("gpu-sdf: software adapter detected, GPU acceleration disabled"));
  }
  if (validation) {
    EXPECT_THAT(validation->Failures(), IsEmpty());
  }
}

class DemoWaylandTest : public ::testing::TestWithParam<backendCase> {};

// On a headless compositor the demo runs its frames and closes itself cleanly.
TEST_P(DemoWaylandTest, RunsItsFramesAndExits) {
  const backendCase& c = GetParam();
  if (std::string m = missingDriver(c); !m.empty()) BASE_SKIP_OR_FAIL(m);
  auto session = base::testing::WestonSession::Start();
  if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
  base::testing::TempDir dir;
  std::optional<base::testing::ChildValidation> validation;
  const std::vector<std::string> env = childEnv(c, dir.Path(), validation);
  auto run = base::testing::RunProcess(
      {DEMO_PROGRAM, "--api", c.api, "--frames", "5", "--time", "1.25"}, {}, 60s, env);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_FALSE(run->TimedOut) << run->Stderr;
  EXPECT_EQ(run->ExitCode, 0) << run->Stderr;
  EXPECT_THAT(run->Stderr, HasSubstr("INFO platform selected type=wayland"));
  EXPECT_THAT(run->Stderr, HasSubstr(std::string("Backend: ") + c.backendLine));
  EXPECT_THAT(run->Stderr, HasSubstr("Canvas created: 800x600"));
  EXPECT_THAT(adapterLine(run->Stderr), HasSubstr(c.adapterName)) << run->Stderr;
  EXPECT_THAT(run->Stderr, HasSubstr(presentationLine(c.waylandPath))) << run->Stderr;
  // The program links the accelerator's target plainly, and that is enough: the route is
  // announced, and it is never the CPU for want of an accelerator.
  EXPECT_THAT(run->Stderr, HasSubstr("INFO canvas drawing route route="));
  EXPECT_THAT(run->Stderr, Not(HasSubstr("no GPU accelerator is registered")));
  EXPECT_THAT(run->Stderr, Not(HasSubstr("Vulkan surface"))) << run->Stderr;
  EXPECT_THAT(linesInAnotherFormat(run->Stderr), IsEmpty()) << run->Stderr;
  if (validation) {
    EXPECT_THAT(validation->Failures(), IsEmpty());
  }
}

// A scale from the environment on Wayland, where buffers are in surface units and the
// compositor scales them: the canvas keeps the window's logical size and draws at one
// pixel per unit, rather than at half the size.
TEST(DemoWaylandScaleTest, CanvasKeepsTheLogicalSizeAtScaleTwo) {
  auto session = base::testing::WestonSession::Start();
  if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
  std::vector<std::string> env = {"GDK_SCALE=2", "ORVANE_LOG=info"};
  auto run = base::testing::RunProcess({DEMO_PROGRAM, "--api", "software", "--frames", "2"}, {}, 60s, env);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(run->ExitCode, 0) << run->Stderr;
  EXPECT_THAT(run->Stderr, HasSubstr("Canvas created: 800x600"));
  EXPECT_THAT(run->Stderr, HasSubstr("canvas created logical_w=800 logical_h=600 scale=1"));
}

// The window's pixels, as a screenshot's RGB bytes (empty when it cannot be taken).
std::string windowPixels(const std::string& window, const std::vector<std::string>& env) {
  auto shot = base::testing::RunProcess({"import", "-window", window, "-depth", "8", "rgb:-"}, {}, 30s, env);
  if (!shot || shot->ExitCode != 0) return "";
  return shot->Stdout;
}

// A canvas binding's view of the demo's window at a fractional scale: its logical size is
// the window's pixels / 1.5, truncated, and the window's pixel size is told.
class fractionalProvider final : public hessel::DeviceProvider, public hessel::WindowProvider {
 public:
  explicit fractionalProvider(std::pair<int64_t, int64_t> pixels) : pixels_(pixels) {}
  hessel::Adapter Adapter() const override { return {}; }
  hessel::Device Device() const override { return {}; }
  hessel::Queue Queue() const override { return {}; }
  proxel::TextureFormat SurfaceFormat() const override { return proxel::TextureFormat::BGRA8Unorm; }
  void RequestRedraw() override {}
  double ScaleFactor() const override { return 1.5; }
  std::pair<int64_t, int64_t> Size() const override { return pixels_; }

 private:
  std::pair<int64_t, int64_t> pixels_;
};

// At Xft.dpi 144 (scale 1.5) a window resized to 1000 x 800 pixels is 666 x 533 units: the
// frame covers every pixel and is shown 1:1, equal pixel for pixel to the same scene drawn
// by the canvas binding at that size (not cut to 999 x 799, not stretched).
TEST(DemoScaleTest, AFractionalScaleFrameIsShownPixelForPixel) {
  for (const char* tool : {"Xvfb", "xdotool", "import", "xrdb"}) BASE_REQUIRE_PROGRAM(tool);
  const std::string_view fonts[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  if (findSystemFont(fonts).empty()) BASE_SKIP_OR_FAIL("DejaVu Sans is not installed");
  auto x = base::testing::Xvfb::Start({"-screen", "0", "1280x1024x24", "-noreset"});
  if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
  std::vector<std::string> env = (*x)->Env();
  auto dpi = base::testing::RunProcess({"xrdb", "-merge"}, "Xft.dpi: 144\n", 30s, env);
  ASSERT_TRUE(dpi.has_value() && dpi->ExitCode == 0);
  env.push_back("ORVANE_LOG=info");

  const std::string log = (*x)->Dir() + "/demo.log";
  auto demo = base::testing::BackgroundProcess::Start(
      {DEMO_PROGRAM, "--api", "software", "--frames", "2", "--time", "1.25", "--hold"}, log, env);
  ASSERT_TRUE(demo.has_value()) << demo.error().Message();
  ASSERT_TRUE(waitForText(log, "demo: holding", 60s, *demo)) << readFile(log);
  auto search = base::testing::RunProcess({"xdotool", "search", "--name", "Four-Tier GPU Rendering"}, {}, 20s, env);
  ASSERT_TRUE(search.has_value());
  const std::string window = search->Stdout.substr(0, search->Stdout.find('\n'));
  ASSERT_FALSE(window.empty());
  auto resize = base::testing::RunProcess({"xdotool", "windowsize", window, "1000", "800"}, {}, 20s, env);
  ASSERT_TRUE(resize.has_value() && resize->ExitCode == 0);
  ASSERT_TRUE(waitForText(log, "canvas resized logical_w=666 logical_h=533", 30s, *demo)) << readFile(log);
  EXPECT_THAT(readFile(log), HasSubstr("physical_w=1000 physical_h=800"));

  // The frame counter drawn in the corner is the one frame-dependent part: the shown
  // frame is one of the first few. The window's frame took the accelerator's route, whose
  // edge coverage differs from the CPU rasterizer's by a few levels; a frame resampled by
  // even a pixel's fraction, or shifted, differs by far more along every edge.
  constexpr int kEdgeTolerance = 16;
  const Faces faces = MakeFaces(loadFontSource(findSystemFont()));
  std::vector<std::vector<uint8_t>> references;
  for (int64_t frame = 0; frame < 12; ++frame) {
    auto canvas = kiv::integration::kivcanvas::New(std::make_shared<fractionalProvider>(std::make_pair(1000, 800)), 666, 533);
    ASSERT_TRUE(canvas.has_value());
    ASSERT_TRUE((*canvas)->Draw([&](kiv::Context& dc) { renderFrame(dc, 1.25, 666, 533, frame, faces); }).has_value());
    auto flushed = (*canvas)->Flush();
    ASSERT_TRUE(flushed.has_value());
    auto* record = std::any_cast<std::shared_ptr<hessel::CPUFrame>>(&*flushed);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(std::make_pair((*record)->Width, (*record)->Height), std::make_pair(int64_t{1000}, int64_t{800}));
    references.emplace_back((*record)->Pixels.begin(), (*record)->Pixels.end());
    (void)(*canvas)->Close();
  }
  // The resized frame reaches the window a little after the resize is logged.
  int best = 256;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (best > kEdgeTolerance && std::chrono::steady_clock::now() < deadline) {
    const std::string shown = windowPixels(window, env);
    if (shown.size() != 1000u * 800 * 3) continue;
    for (const std::vector<uint8_t>& ref : references) {
      int largest = 0;
      for (size_t i = 0; i < 1000u * 800 && largest <= kEdgeTolerance; ++i) {
        for (size_t c = 0; c < 3; ++c) {
          largest = std::max(largest, std::abs(int(static_cast<uint8_t>(shown[i * 3 + c])) - int(ref[i * 4 + c])));
        }
      }
      best = std::min(best, largest);
    }
  }
  EXPECT_LE(best, kEdgeTolerance) << readFile(log);
  EXPECT_EQ(demo->Stop(20s), 0) << readFile(log);
}

// Waits up to limit for the program to end by itself: its exit status (128 + the signal
// when a signal ended it), or nothing while it still runs.
std::optional<int> waitExit(base::testing::BackgroundProcess& program, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(program.Pid(), &status, WNOHANG);
    if (r == program.Pid()) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// The environment of a run whose window system goes away: drivers keep what they had
// when the connection broke, so leaks are not checked.
std::vector<std::string> lossEnv() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LIBGL_ALWAYS_SOFTWARE=1", std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0"};
}

// How long the demo took to end after its window system went away, for the report.
void noteExitTime(const char* api, std::chrono::steady_clock::duration d) {
  std::printf("demo %s: exited %.3f s after the window system went away\n", api,
              std::chrono::duration<double>(d).count());
}

// The exit is promised within a second; the bound leaves room for a loaded machine and
// still catches a program that keeps running.
constexpr auto kExitBound = 5s;

// Runs the demo animating on api until stopWindowSystem takes its server or compositor
// away, then expects it to end within the bound, with status 1 and a log holding message.
void expectLossEndsTheDemo(const char* api, const std::vector<std::string>& env, const std::string& log,
                           const std::function<void()>& stopWindowSystem, const std::string& message) {
  auto demo = base::testing::BackgroundProcess::Start({DEMO_PROGRAM, "--api", api}, log, env);
  ASSERT_TRUE(demo.has_value()) << demo.error().Message();
  ASSERT_TRUE(waitForText(log, "Canvas created", 60s, *demo)) << readFile(log);
  std::this_thread::sleep_for(200ms);  // a few frames into the animation

  stopWindowSystem();
  const auto gone = std::chrono::steady_clock::now();
  const std::optional<int> status = waitExit(*demo, kExitBound);
  noteExitTime(api, std::chrono::steady_clock::now() - gone);
  ASSERT_TRUE(status.has_value()) << "still running " << kExitBound.count()
                                  << " s after the window system went away\n" << readFile(log);
  EXPECT_EQ(*status, 1) << readFile(log);
  EXPECT_THAT(readFile(log), HasSubstr(message));
}

// The X server dies while the demo animates: on every backend the demo ends at once with
// status 1 and a message naming the display.
TEST_P(DemoTest, EndsWithAnErrorWhenTheXServerDies) {
  const backendCase& c = GetParam();
  if (std::string m = missingDriver(c); !m.empty()) BASE_SKIP_OR_FAIL(m);
  auto x = base::testing::Xvfb::Start({"-screen", "0", "1024x768x24"});
  if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
  std::vector<std::string> env = lossEnv();
  for (std::string& e : (*x)->Env()) env.push_back(std::move(e));
  expectLossEndsTheDemo(c.api, env, (*x)->Dir() + "/demo.log", [&] { (*x)->Stop(); },
                        "x11: lost the connection to display \"" + (*x)->Display() + "\"");
}

// The compositor dies while the demo animates: an error naming its socket and status 1,
// where the demo's own close (RunsItsFramesAndExits) exits 0.
TEST_P(DemoWaylandTest, EndsWithAnErrorWhenTheCompositorDies) {
  const backendCase& c = GetParam();
  if (std::string m = missingDriver(c); !m.empty()) BASE_SKIP_OR_FAIL(m);
  auto session = base::testing::WestonSession::Start();
  if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
  base::testing::TempDir dir;
  base::testing::Weston& weston = (*session)->weston();
  expectLossEndsTheDemo(c.api, lossEnv(), dir.Path() + "/demo.log", [&] { weston.Stop(); },
                        "wayland: lost the connection to the compositor at \"" + weston.SocketPath() + "\"");
}

// The CPU time a process has used, in clock ticks; -1 when it cannot be read.
int64_t cpuTicks(pid_t pid) {
  std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Waits (bounded) until the process has used no CPU time for half a second.
bool waitUntilIdle(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int64_t last = cpuTicks(pid);
  int still = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const int64_t now = cpuTicks(pid);
    if (now < 0) return false;
    still = now == last ? still + 1 : 0;
    if (still >= 5) return true;
    last = now;
  }
  return false;
}

class DemoWaylandIdleTest : public ::testing::TestWithParam<backendCase> {};

// A compositor that goes idle stops sending frame callbacks, and the render thread waits
// in the driver's present for one that never comes while the main thread waits for the
// frame: SIGTERM, SIGINT and the compositor's close request still end the demo promptly
// and cleanly, the close being read during the frame and the wait cut once the window
// closes. This weston has no way to be asked for a close, so a relay in front of it adds
// the xdg_toplevel.close to its stream, as a compositor sends it.
TEST_P(DemoWaylandIdleTest, EndsOnACloseWhileTheCompositorIsIdle) {
  const backendCase& c = GetParam();
  if (std::string m = missingDriver(c); !m.empty()) BASE_SKIP_OR_FAIL(m);
  struct closeCase {
    const char* name;
    int signal;  // 0: the compositor's close request
  };
  for (const closeCase& close : {closeCase{"SIGTERM", SIGTERM}, closeCase{"SIGINT", SIGINT},
                                 closeCase{"close request", 0}}) {
    SCOPED_TRACE(close.name);
    auto session = base::testing::WestonSession::Start(1);
    if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
    base::testing::Weston& weston = (*session)->weston();
    auto relay = base::testing::WaylandRelay::Start(weston.SocketPath(), weston.RuntimeDir() + "/wayland-relay");
    ASSERT_TRUE(relay.has_value()) << relay.error().Message();
    base::testing::TempDir dir;
    const std::string log = dir.Path() + "/demo.log";
    std::vector<std::string> env = lossEnv();  // drivers' leaks are not this test's
    env.push_back("ORVANE_LOG=info");
    env.push_back("WAYLAND_DISPLAY=wayland-relay");
    auto demo = base::testing::BackgroundProcess::Start({DEMO_PROGRAM, "--api", c.api}, log, env);
    ASSERT_TRUE(demo.has_value()) << demo.error().Message();
    ASSERT_TRUE(waitForText(log, "Canvas created", 60s, *demo)) << readFile(log);
    // The animation keeps the program busy until the idle compositor withholds the frame
    // callback its present waits for: then it uses no more CPU time.
    ASSERT_TRUE(waitUntilIdle(demo->Pid(), 30s)) << "the demo never stopped drawing\n" << readFile(log);
    if (close.signal != 0) {
      ASSERT_EQ(::kill(demo->Pid(), close.signal), 0);
    } else {
      auto closed = (*relay)->SendToplevelClose();
      ASSERT_TRUE(closed.has_value()) << closed.error().Message();
      // The platform's own toplevel and the one the GPU surface presents into.
      ASSERT_EQ(*closed, 2);
    }
    const auto sent = std::chrono::steady_clock::now();
    const std::optional<int> status = waitExit(*demo, kExitBound);
    std::printf("demo %s: exited %.3f s after the %s on an idle compositor\n", c.api,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), close.name);
    ASSERT_TRUE(status.has_value()) << "still running " << kExitBound.count() << " s after the " << close.name
                                    << "\n" << readFile(log);
    EXPECT_EQ(*status, 0) << readFile(log);
    // The run was really stuck on the compositor: the close had to cut the wait.
    EXPECT_THAT(readFile(log), HasSubstr("presentation interrupted")) << readFile(log);
    if (close.signal == 0) {
      EXPECT_THAT(readFile(log), HasSubstr("close requested by the compositor")) << readFile(log);
    }
  }
}

// Backend choices, from the variable and the option alike: one parser, any case; an
// unknown or unavailable choice is an error naming it, never a silent substitute.
TEST(DemoChoiceTest, BackendChoicesAreHonouredOrRefused) {
  if (std::string m = missingDriver(kGL); !m.empty()) BASE_SKIP_OR_FAIL(m);
  auto x = base::testing::Xvfb::Start({"-screen", "0", "1024x768x24"});
  if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
  struct choiceCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    std::vector<std::string> says;
    std::string neverSays = {};
  };
  const std::string noVulkan = "VK_DRIVER_FILES=/nonexistent/icd.json";
  const choiceCase cases[] = {
      {{"--api", "GL"}, {}, 0, {"Backend: Built-in (orvane/strova/gles)"}},
      {{}, {"ORVANE_GRAPHICS_API=SoftWare"}, 0, {"Backend: Built-in (orvane/strova/software)"}},
      {{}, {"ORVANE_GRAPHICS_API=garbage"}, 1,
       {"ORVANE_GRAPHICS_API: unknown graphics API \"garbage\"", "auto, vulkan, gl, software"}},
      {{"--api", "garbage"}, {}, 2, {"--api: unknown graphics API \"garbage\"", "auto, vulkan, gl, software", "usage:"}},
      {{}, {"ORVANE_GRAPHICS_API=dx12"}, 1, {"graphics API DX12 is not available on Linux"}},
      {{"--api", "metal"}, {}, 1, {"graphics API Metal is not available on Linux"}},
      {{"--api", "vulkan"}, {noVulkan, "VK_ICD_FILENAMES=/nonexistent/icd.json"}, 1,
       {"orvane: failed to request adapter: no Vulkan adapter: "}},
      // Nothing chosen is Vulkan, as the README says: a missing driver is an error too,
      // and no adapter is announced before it.
      {{}, {noVulkan, "VK_ICD_FILENAMES=/nonexistent/icd.json"}, 1,
       {"orvane: failed to request adapter: no Vulkan adapter: "}, "adapter selected"},
      // Only the automatic choice falls back, and it says so and reports what it runs on.
      {{"--api", "auto"}, {noVulkan, "VK_ICD_FILENAMES=/nonexistent/icd.json"}, 0,
       {"WARN no Vulkan adapter, using another backend", "Backend: Built-in (orvane/strova/software)"}},
      {{}, {"DISPLAY=", "WAYLAND_DISPLAY="}, 1, {"WAYLAND_DISPLAY not set (and DISPLAY not set for X11)"}},
      // Each layer adds its prefix once.
      {{}, {"DISPLAY=:4095"}, 1, {"x11: failed to connect to /tmp/.X11-unix/X4095: "}, "connect: x11:"},
  };
  for (const choiceCase& c : cases) {
    std::vector<std::string> argv = {DEMO_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    for (const char* a : {"--frames", "1"}) argv.emplace_back(a);
    std::vector<std::string> env = lossEnv();
    for (std::string& e : (*x)->Env()) env.push_back(std::move(e));
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto run = base::testing::RunProcess(argv, {}, 60s, env);
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    const std::string what = fmt::format("{} {}", fmt::join(c.args, " "), fmt::join(c.env, " "));
    EXPECT_EQ(run->ExitCode, c.exit) << what << "\n" << run->Stderr;
    for (const std::string& text : c.says) EXPECT_THAT(run->Stderr, HasSubstr(text)) << what;
    if (!c.neverSays.empty()) {
      EXPECT_THAT(run->Stderr, Not(HasSubstr(c.neverSays))) << what;
    }
  }
}

// Prints how far the backends' screenshots are apart, once every case has run.
class compareBackends final : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto& shots = captures();
    for (auto a = shots.begin(); a != shots.end(); ++a) {
      for (auto b = std::next(a); b != shots.end(); ++b) {
        int largest = 0;
        double sum = 0;
        for (size_t i = 0; i < a->second.size(); ++i) {
          const int d = std::abs(int(a->second[i]) - int(b->second[i]));
          largest = std::max(largest, d);
          sum += d;
        }
        std::printf("demo %s vs %s: largest difference %d, mean %.3f\n", a->first.c_str(),
                    b->first.c_str(), largest, sum / static_cast<double>(a->second.size()));
      }
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kCompare =
    ::testing::AddGlobalTestEnvironment(new compareBackends);

std::string caseName(const ::testing::TestParamInfo<backendCase>& info) { return info.param.api; }

INSTANTIATE_TEST_SUITE_P(X11, DemoTest, ::testing::Values(kSoftware, kGL, kVulkan), caseName);
INSTANTIATE_TEST_SUITE_P(Wayland, DemoWaylandTest, ::testing::Values(kSoftware, kGL, kVulkan), caseName);
// Software frames are shown without waiting on the compositor.
INSTANTIATE_TEST_SUITE_P(Wayland, DemoWaylandIdleTest, ::testing::Values(kGL, kVulkan), caseName);

}  // namespace
}  // namespace kiv::examples::orvane_integration
