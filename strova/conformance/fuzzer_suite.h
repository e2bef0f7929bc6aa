// A suite of seeded programs run by the call fuzzer's runner (strova/fuzz/runner.h) on
// Vulkan (lavapipe under validation), OpenGL (llvmpipe) and the software backend, its
// devices opened once for the suite.
//
//   class MySeedsTest : public FuzzerSuite {};
//   TEST_F(MySeedsTest, X) { if (!fuzzer_) BASE_SKIP_OR_FAIL(error_); fuzzer_->Run(p); }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "strova/fuzz/runner.h"

namespace strova::conformance {

class FuzzerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = fuzz::Fuzzer::Open();
    if (f) {
      fuzzer_ = std::move(*f);
    } else {
      error_ = f.error().Message();
    }
  }
  static void TearDownTestSuite() { fuzzer_.reset(); }

  // Runs the programs that `generate` makes of seeds [first, first + count) on every
  // backend, until five have failed; each failure is reported with its program cut down
  // to the steps that still fail (or whole, without `minimise`: for programs whose steps
  // all serve one check). `seen(program, outcome)` sees every run, which has one trace per
  // backend. Returns how many programs ran.
  template <class Generate, class Seen>
  static uint64_t RunSeeds(uint64_t first, uint64_t count, Generate generate, Seen seen, bool minimise = true) {
    uint64_t programs = 0;
    int failed = 0;
    for (uint64_t seed = first; seed < first + count && failed < 5; ++seed, ++programs) {
      const fuzz::Program program = generate(seed);
      const fuzz::Outcome o = fuzzer_->Run(program);
      if (o.traces.size() != 3) {
        ADD_FAILURE() << "seed " << seed << ": " << o.traces.size() << " traces, not one per backend";
        return programs + 1;
      }
      seen(program, o);
      if (!o.failure) continue;
      ++failed;
      if (!minimise) {
        ADD_FAILURE() << "seed " << seed << ": " << fuzz::Format(*o.failure) << "\n" << fuzz::Format(program);
        continue;
      }
      const fuzz::Program small = fuzzer_->Minimise(program, *o.failure);
      const fuzz::Outcome again = fuzzer_->Run(small);
      ADD_FAILURE() << "seed " << seed << ": " << fuzz::Format(*o.failure) << "\ncut down: "
                    << (again.failure ? fuzz::Format(*again.failure) : "(passes)") << "\n"
                    << fuzz::Format(small);
    }
    return programs;
  }

  // Calls `f(backend, call, step)` for every step of `o`'s traces that is compared: those
  // before the backend declined something beyond what it runs.
  template <class F>
  static void ForEachComparedStep(const fuzz::Program& program, const fuzz::Outcome& o, F f) {
    for (size_t b = 0; b < o.traces.size(); ++b) {
      const fuzz::Trace& t = o.traces[b];
      for (size_t i = 0; i < t.steps.size() && i < program.calls.size(); ++i) {
        if (t.beyondCapability && *t.beyondCapability <= i) break;
        f(b, program.calls[i], t.steps[i]);
      }
    }
  }

  // A seed whose program once found a fault, with the fault it found.
  struct PinnedSeed {
    uint64_t seed;
    const char* fault;
  };
  // Runs the program `generate` makes of each pinned seed: each must now pass. `seen(pin,
  // outcome)` may check more of each run.
  template <class Generate, class Seen>
  static void ExpectPinnedSeedsPass(std::span<const PinnedSeed> pins, Generate generate, Seen seen) {
    for (const PinnedSeed& p : pins) {
      const fuzz::Outcome o = fuzzer_->Run(generate(p.seed));
      EXPECT_FALSE(o.failure) << "seed " << p.seed << " (" << p.fault << "): " << fuzz::Format(*o.failure);
      seen(p, o);
    }
  }
  template <class Generate>
  static void ExpectPinnedSeedsPass(std::span<const PinnedSeed> pins, Generate generate) {
    ExpectPinnedSeedsPass(pins, generate, [](const PinnedSeed&, const fuzz::Outcome&) {});
  }

  // Null, with error_ saying why, when a backend could not be opened.
  static inline std::unique_ptr<fuzz::Fuzzer> fuzzer_;
  static inline std::string error_;
};

}  // namespace strova::conformance
