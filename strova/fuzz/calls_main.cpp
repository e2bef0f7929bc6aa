// Runs the call fuzzer over a range of seeds and prints each failing program cut down to
// the calls that still fail:
//   strova_fuzz_calls N [FIRST] [--all]
// runs seeds FIRST..FIRST+N-1 (FIRST defaults to 0); --all keeps the misuses the core does
// not refuse yet. Each seed runs in a child process, so that a crash or a sanitizer report
// is a failure of that seed like any other, cut down by rerunning children. Exits 1 when a
// seed failed.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/testing/driver_leaks.h"
#include "strova/fuzz/generator.h"
#include "strova/fuzz/runner.h"

namespace strova::fuzz {
namespace {

// A child's verdict: empty when it passed, else its failure (already cut down when the
// child could judge it itself) or how it died.
struct ChildResult {
  bool crashed = false;
  std::string text;
};

ChildResult InChild(const Program& program, bool minimise) {
  int fds[2];
  if (pipe(fds) != 0) return {true, "pipe failed"};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    {
      auto fuzzer = Fuzzer::Open();
      if (!fuzzer) {
        out = "open: " + fuzzer.error().Message();
      } else if (Outcome o = (*fuzzer)->Run(program); o.failure) {
        out = "FAIL " + Format(*o.failure) + "\n";
        if (minimise) {
          const Program small = (*fuzzer)->Minimise(program, *o.failure);
          Outcome again = (*fuzzer)->Run(small);
          out += "  cut down: " + (again.failure ? Format(*again.failure) : std::string("(passed)")) + "\n" + Format(small);
        }
      }
    }
    if (!out.empty() && write(fds[1], out.data(), out.size()) < 0) std::exit(3);
    close(fds[1]);
    std::exit(0);  // through exit, so that the leak checker runs
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return {true, fmt::format("crash: signal {}", WTERMSIG(status))};
  if (WEXITSTATUS(status) != 0) return {true, fmt::format("crash: exit status {} (a sanitizer report?)", WEXITSTATUS(status))};
  return {false, text};
}

// Cuts a crashing program down by rerunning children: drops chunks of calls, halving the
// chunk down to one call, while the child still crashes.
Program MinimiseCrash(Program best) {
  for (size_t chunk = std::max<size_t>(best.calls.size() / 2, 1);; chunk /= 2) {
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t start = 0; start < best.calls.size(); start += chunk) {
        std::vector<bool> drop(best.calls.size(), false);
        for (size_t i = start; i < std::min(start + chunk, best.calls.size()); ++i) drop[i] = true;
        Program candidate = Without(best, drop);
        if (candidate.calls.empty() || candidate.calls.size() == best.calls.size()) continue;
        if (InChild(candidate, false).crashed) {
          best = std::move(candidate);
          progress = true;
          break;
        }
      }
    }
    if (chunk == 1) return best;
  }
}

}  // namespace
}  // namespace strova::fuzz

int main(int argc, char** argv) {
  using namespace strova::fuzz;
  uint64_t count = 0, first = 0;
  bool all = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all") == 0) {
      all = true;
    } else if (positional++ == 0) {
      count = std::strtoull(argv[i], nullptr, 10);
    } else {
      first = std::strtoull(argv[i], nullptr, 10);
    }
  }
  if (count == 0) {
    fmt::print(stderr, "usage: strova_fuzz_calls N [FIRST] [--all]\n");
    return 2;
  }
  UseHeadlessDrivers();
  uint64_t failed = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const Program program = Generate(seed, all);
    ChildResult r = InChild(program, true);
    if (!r.crashed && r.text.empty()) continue;
    ++failed;
    if (r.crashed) {
      fmt::print("FAIL seed {}: {}\n{}", seed, r.text, Format(MinimiseCrash(program)));
    } else {
      fmt::print("seed {}: {}", seed, r.text);
    }
    std::fflush(stdout);
  }
  fmt::print("fuzz: {} of {} seeds from {} failed\n", failed, count, first);
  return failed == 0 ? 0 : 1;
}

// Allocations the drivers and the validation layer keep for the life of the process are
// theirs, not ours.
extern "C" const char* __lsan_default_suppressions() { return base::testing::kDriverLeakSuppressions; }
