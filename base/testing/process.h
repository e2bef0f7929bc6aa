// Test support shared by every package's tests: running outside tools as processes
// (validators, X clients, servers), temporary directories, and the rule for a missing
// peer (skip with a reason, but fail when CI is set).
//
//   auto r = base::testing::RunProcess({"spirv-val", "--target-env", "vulkan1.1", path});
//   ASSERT_TRUE(r.has_value()) << r.error().Message();
//   EXPECT_EQ(r->ExitCode, 0) << r->Stderr;
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace base::testing {

struct ProcessResult {
  int ExitCode = -1;      // exit status, or 128 + signal number when killed by a signal
  bool TimedOut = false;  // killed after the timeout
  std::string Stdout;
  std::string Stderr;
};

// Runs argv[0] (looked up on PATH) with argv, no shell, feeding stdin_data to its standard
// input and collecting both outputs. The child is killed after timeout. An error means the
// program could not be started at all.
base::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, std::string_view stdin_data = {},
                                       std::chrono::milliseconds timeout = std::chrono::seconds(120),
                                       const std::vector<std::string>& extra_env = {});

// A background process (a server) started with its standard output and error redirected
// to files in a directory of the caller's; stopped by its pid (SIGTERM, then SIGKILL) when
// Stop is called or the object is destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  ~BackgroundProcess();

  // extra_env entries are "NAME=value" (added to, or replacing in, the current environment);
  // keep_fds are descriptors the child inherits at the same numbers (e.g. a -displayfd pipe).
  static base::Result<BackgroundProcess> Start(const std::vector<std::string>& argv,
                                               const std::string& log_path,
                                               const std::vector<std::string>& extra_env = {},
                                               const std::vector<int>& keep_fds = {});
  pid_t Pid() const { return pid_; }
  bool Running();
  // Returns the exit status as RunProcess does; -1 when it was not running.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
};

// The full path of a program on PATH, if there is one.
std::optional<std::string> FindProgram(std::string_view name);

// True when running under CI (the CI environment variable is set): a missing tool, server
// or device then fails the test instead of skipping it.
bool InCI();

// A fresh private directory (mode 0700) under TMPDIR or /tmp; removed with its contents
// by the destructor.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or, with a null value, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The positive number in environment variable `name` (a seeded test's count or first
// seed, which a longer run raises), `fallback` when it is unset or not one.
inline uint64_t EnvCount(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  const uint64_t n = v ? std::strtoull(v, nullptr, 10) : 0;
  return n > 0 ? n : fallback;
}

// Writes bytes to a file, replacing it.
base::Status WriteFile(const std::string& path, std::string_view bytes);

}  // namespace base::testing

// In a TEST body: skip with the reason, or fail when CI is set. Use for a missing tool,
// server, device or font that the test needs.
#define BASE_SKIP_OR_FAIL(reason)                                       \
  do {                                                                  \
    if (::base::testing::InCI()) {                                      \
      GTEST_FAIL() << "required under CI: " << (reason);                \
    } else {                                                            \
      GTEST_SKIP() << (reason);                                         \
    }                                                                   \
  } while (0)

// Skips or fails (as above) unless the program is on PATH.
#define BASE_REQUIRE_PROGRAM(name)                                                     \
  do {                                                                                 \
    if (!::base::testing::FindProgram(name)) BASE_SKIP_OR_FAIL(std::string("program not found: ") + (name)); \
  } while (0)
