// Runs seeded release orders, each seed in a child process under an alarm, so that a
// crash, a sanitizer report, a leak or a hang fails its seed like a wrong outcome does:
//   strova_fuzz_release_orders N [FIRST]
// runs seeds FIRST..FIRST+N-1 (FIRST defaults to 1) and prints each failing seed with its
// outcomes (with STROVA_RELEASE_ORDERS_SHOW set, every seed's). Exits 1 when a seed failed.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/testing/driver_leaks.h"
#include "strova/fuzz/release_orders.h"

namespace strova::fuzz {
namespace {

// A seed's run may take a few seconds under the sanitizers; one that takes this long hangs.
constexpr unsigned kAlarmSeconds = 120;

// Runs `seed` in a child; returns empty when it passed, else what went wrong with its
// outcomes.
std::string RunSeed(uint64_t seed) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(kAlarmSeconds);
    auto put = [&](const std::string& s) {
      if (write(fds[1], s.data(), s.size()) < 0) std::_Exit(3);
    };
    int status = 0;
    {
      auto hooks = DriverHooks::Install();
      if (!hooks) {
        put(fmt::format("FAIL {}\n", hooks.error().Message()));
        std::exit(2);
      }
      ReleaseRun run = RunReleaseOrder(seed, [&](const std::string& line) { put(line + "\n"); });
      if (run.failure) {
        put(fmt::format("FAIL {}\n{}", *run.failure, run.Describe()));
        status = 1;
      } else if (std::getenv("STROVA_RELEASE_ORDERS_SHOW") != nullptr) {
        fmt::print("{}", run.Describe());
      }
    }
    close(fds[1]);
    std::exit(status);  // through exit, so that the leak checker runs
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (const size_t at = text.find("FAIL "); at != std::string::npos) return text.substr(at + 5);
  const std::string how = WIFSIGNALED(status)
                              ? (WTERMSIG(status) == SIGALRM ? std::string("hang: no end within the alarm")
                                                             : fmt::format("crash: signal {}", WTERMSIG(status)))
                              : fmt::format("exit status {} (a sanitizer report or a leak?)", WEXITSTATUS(status));
  // The outcomes up to the end, latest last.
  return fmt::format("{}\n  steps (each backend in turn):\n{}", how, text);
}

}  // namespace
}  // namespace strova::fuzz

int main(int argc, char** argv) {
  using namespace strova::fuzz;
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  const uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  if (count == 0) {
    fmt::print(stderr, "usage: strova_fuzz_release_orders N [FIRST]\n");
    return 2;
  }
  UseHeadlessDrivers();
  uint64_t failed = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const std::string why = RunSeed(seed);
    if (why.empty()) continue;
    ++failed;
    fmt::print("FAIL seed {}: {}\n", seed, why);
    std::fflush(stdout);
  }
  fmt::print("fuzz: {} of {} release orders from {} failed\n", failed, count, first);
  return failed == 0 ? 0 : 1;
}

// Allocations the drivers and the validation layer keep for the life of the process are
// theirs, not ours.
extern "C" const char* __lsan_default_suppressions() { return base::testing::kDriverLeakSuppressions; }
