// Runs the call fuzzer over a range of seeds and prints each failing program cut down to
// the calls that still fail:
//   strova_fuzz_calls N [FIRST] [--all]
// runs seeds FIRST..FIRST+N-1 (FIRST defaults to 0); --all keeps the misuses the core does
// not refuse yet. Seeds run in a child process, so that a crash or a sanitizer report is a
// failure of its seed like any other, cut down by rerunning children, and the run goes on
// from the next seed in a new child. Exits 1 when a seed failed.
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

// Runs `body` in a forked child that writes to the given pipe end and then exits through
// exit (so that the leak checker runs); returns what it wrote and how it ended: empty
// when it exited with status 0, else the crash or failed exit.
struct ChildEnd {
  std::string text;
  std::optional<std::string> death;
};

template <typename Body>
ChildEnd RunChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {"", std::string("pipe failed")};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    close(fds[1]);
    std::exit(0);
  }
  close(fds[1]);
  ChildEnd end;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) end.text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    end.death = fmt::format("crash: signal {}", WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    end.death = fmt::format("crash: exit status {} (a sanitizer report?)", WEXITSTATUS(status));
  }
  return end;
}

// Whether `program` kills the child that runs it (a crash or a sanitizer report).
struct ChildResult {
  bool crashed = false;
  std::string text;
};

ChildResult InChild(const Program& program) {
  ChildEnd end = RunChild([&](int fd) {
    std::string out;
    {
      auto fuzzer = Fuzzer::Open();
      if (!fuzzer) {
        out = "open: " + fuzzer.error().Message();
      } else {
        (void)(*fuzzer)->Run(program);
      }
    }
    if (!out.empty() && write(fd, out.data(), out.size()) < 0) std::exit(3);
  });
  if (end.death) return {true, *end.death};
  return {false, end.text};
}

// Cuts a crashing program down by rerunning children.
Program MinimiseCrash(const Program& program) {
  return Shrink(program, [](const Program& p) { return InChild(p).crashed; });
}

// Runs seeds [first, end) in one child, which prints each failure cut down; returns the
// seeds that failed and, when the child died, the seed it died on.
struct Batch {
  uint64_t failed = 0;
  std::optional<uint64_t> died;
  std::string how;
};

Batch RunBatch(uint64_t first, uint64_t end, bool all) {
  ChildEnd child = RunChild([&](int fd) {
    auto fuzzer = Fuzzer::Open();
    if (!fuzzer) {
      fmt::print(stderr, "fuzz: {}\n", fuzzer.error().Message());
      std::exit(2);
    }
    // The pipe carries "S seed" before each seed and "F seed" after a failing one.
    auto mark = [&](char kind, uint64_t seed) {
      const std::string line = fmt::format("{} {}\n", kind, seed);
      if (write(fd, line.data(), line.size()) < 0) std::exit(3);
    };
    for (uint64_t seed = first; seed < end; ++seed) {
      mark('S', seed);
      const Program program = Generate(seed, all);
      Outcome o = (*fuzzer)->Run(program);
      if (!o.failure) continue;
      const Program small = (*fuzzer)->Minimise(program, *o.failure);
      Outcome again = (*fuzzer)->Run(small);
      fmt::print("FAIL seed {}: {}\n  cut down: {}\n{}", seed, Format(*o.failure),
                 again.failure ? Format(*again.failure) : std::string("(passed)"), Format(small));
      std::fflush(stdout);
      mark('F', seed);
    }
  });
  const std::string& text = child.text;
  Batch b;
  uint64_t last = first;
  for (size_t at = 0; at < text.size();) {
    const size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;
    const uint64_t seed = std::strtoull(text.c_str() + at + 2, nullptr, 10);
    if (text[at] == 'S') last = seed;
    if (text[at] == 'F') ++b.failed;
    at = eol + 1;
  }
  if (child.death) b.died = last, b.how = *child.death;
  return b;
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
  for (uint64_t seed = first; seed < first + count;) {
    Batch b = RunBatch(seed, first + count, all);
    failed += b.failed;
    if (!b.died) break;
    // The child died on seed *b.died: cut that program down in children of its own and
    // go on from the next seed.
    ++failed;
    const Program program = Generate(*b.died, all);
    fmt::print("FAIL seed {}: {}\n{}", *b.died, b.how, Format(MinimiseCrash(program)));
    std::fflush(stdout);
    seed = *b.died + 1;
  }
  fmt::print("fuzz: {} of {} seeds from {} failed\n", failed, count, first);
  return failed == 0 ? 0 : 1;
}

// Allocations the drivers and the validation layer keep for the life of the process are
// theirs, not ours.
extern "C" const char* __lsan_default_suppressions() { return base::testing::kDriverLeakSuppressions; }
