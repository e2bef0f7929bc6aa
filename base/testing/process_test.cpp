/*
 * Runs small standard programs (sh, cat, sleep) through the process helpers and checks what comes
 * back: outputs, exit codes, the timeout and the environment. The background test reads the log
 * file to learn when its child is under way before stopping it.
 */
#include "base/testing/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace base::testing {
namespace {

TEST(RunProcess, CollectsOutputsAndStatus) {
  auto r = RunProcess({"sh", "-c", "cat; echo err >&2; exit 3"}, "hello");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Stdout, "hello");
  EXPECT_EQ(r->Stderr, "err\n");
  EXPECT_FALSE(r->TimedOut);
}

TEST(RunProcess, LargeInputAndOutputDoNotDeadlock) {
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so cat blocks on its output
  // unless the runner reads while it is still writing.
  std::string big(1 << 20, 'x');
  auto r = RunProcess({"cat"}, big);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Stdout.size(), big.size());
}

TEST(RunProcess, TimeoutKillsTheChild) {
  auto r = RunProcess({"sleep", "30"}, {}, std::chrono::milliseconds(100));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut);
  // The timeout kills with SIGKILL, signal 9.
  EXPECT_EQ(r->ExitCode, 128 + 9);
}

TEST(RunProcess, MissingProgramAndEnvironment) {
  EXPECT_FALSE(RunProcess({"no-such-program-here"}).has_value());
  EXPECT_FALSE(FindProgram("no-such-program-here").has_value());
  auto r = RunProcess({"sh", "-c", "printf %s \"$PROBE_VAR\""}, {}, std::chrono::seconds(10), {"PROBE_VAR=seen"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Stdout, "seen");
}

TEST(BackgroundProcess, StopsByPidAndWritesItsLog) {
  TempDir dir;
  std::string log = dir.Path() + "/log";
  auto p = BackgroundProcess::Start({"sh", "-c", "echo started; exec sleep 30"}, log);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Running());
  // Waits up to about 2 seconds (200 times 10 ms) for the log, so that the signal arrives after
  // the shell has run its echo.
  for (int i = 0; i < 200; ++i) {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str() == "started\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(p->Stop(), 128 + 15);
  EXPECT_FALSE(p->Running());
}

}  // namespace
}  // namespace base::testing
