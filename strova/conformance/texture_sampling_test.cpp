// Seeded texture sampling (strova/fuzz/sampling.h) on Vulkan (lavapipe under validation),
// OpenGL (llvmpipe) and the software backend, judged by the call fuzzer's runner: loads,
// queries, nearest lookups and gathers as the CPU model gives them, filtered results alike
// on every backend within the format's slack, every step accepted or refused alike, no
// validation message and no GL error. The software backend runs the texture stretch and
// declines the rest (compute, other shaders) at creation.
// STROVA_SAMPLING_PROGRAMS sets how many programs run (scripts/fuzz sampling runs many
// more) and STROVA_SAMPLING_FIRST the first seed; a failing program is printed cut down to
// the steps that still fail.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "base/testing/process.h"
#include "strova/conformance/fuzzer_suite.h"
#include "strova/fuzz/runner.h"
#include "strova/fuzz/sampling.h"

namespace strova::conformance {
namespace {

using fuzz::Op;
using fuzz::Outcome;
using fuzz::Program;
using fuzz::Verdict;

class TextureSamplingTest : public FuzzerSuite {
 protected:
  // Per backend, the sampled reads that ran and were compared: a backend that skips its
  // work or declines it does not pass for one that agrees.
  // Every step Vulkan refuses is counted in `refused`: the programs are valid throughout.
  static std::array<uint64_t, 3> ReadsCompared(uint64_t first, uint64_t count, uint64_t* programs, uint64_t* refused) {
    std::array<uint64_t, 3> compared{};
    *programs = RunSeeds(first, count, fuzz::GenerateSampling, [&](const Program& program, const Outcome& o) {
      for (size_t b = 0; b < o.traces.size(); ++b) {
        const fuzz::Trace& t = o.traces[b];
        for (size_t i = 0; i < t.steps.size(); ++i) {
          if (b == 0 && t.steps[i].verdict != Verdict::Accepted) {
            ++*refused;
            ADD_FAILURE() << "seed " << program.seed << ": Vulkan refused call #" << i << ": " << t.steps[i].message;
          }
          if (t.beyondCapability && *t.beyondCapability <= i) break;
          const fuzz::Call& c = program.calls[i];
          if (c.op == Op::ReadBuffer && t.steps[i].verdict == Verdict::Accepted && (c.U("sampling") || c.U("render"))) {
            ++compared[b];
          }
        }
      }
    });
    return compared;
  }
};

TEST_F(TextureSamplingTest, SeededProgramsSampleAlikeOnEveryBackend) {
  if (!fuzzer_) BASE_SKIP_OR_FAIL(error_);
  const uint64_t first = base::testing::EnvCount("STROVA_SAMPLING_FIRST", 1);
  const uint64_t count = base::testing::EnvCount("STROVA_SAMPLING_PROGRAMS", 32);
  uint64_t programs = 0, refused = 0;
  const auto compared = ReadsCompared(first, count, &programs, &refused);
  EXPECT_EQ(refused, 0u);
  // Vulkan runs every program; OpenGL all but the views it documents it cannot make; the
  // software backend its stretches, an eighth of the programs.
  EXPECT_EQ(compared[0], programs) << "reads compared on Vulkan";
  EXPECT_GE(compared[1], programs * 2 / 3) << "reads compared on OpenGL";
  EXPECT_GE(compared[2], programs / 32) << "reads compared on the software backend";
}

// Programs that once sampled unlike, by seed, with what differed: each must now agree.
TEST_F(TextureSamplingTest, ProgramsThatOnceDifferedSampleAlike) {
  if (!fuzzer_) BASE_SKIP_OR_FAIL(error_);
  const PinnedSeed pins[] = {
      {3, "OpenGL sampled a unorm view of an sRGB array texture through the texture's sRGB format"},
      {5, "OpenGL ignored the format of a whole-texture view: an sRGB texture read as unorm decoded anyway"},
      {7, "OpenGL declined a view of a range of a mipmapped 2D texture's levels"},
      {14, "OpenGL declined a view of a range of a mipmapped 3D texture's levels"},
      {30, "OpenGL sampled an sRGB view of a unorm array texture without decoding"},
      {60, "OpenGL refused cube array views"},
      {65, "OpenGL refused cube array views"},
      {230, "the software stretch took the magnification filter under a LOD clamp above zero"},
      {361, "OpenGL refused cube array views, then a comparison at level zero on one in a compute shader"},
      {372, "the software stretch took the magnification filter under a LOD clamp above zero"},
      {2598, "the drivers crashed sampling a 1D texture through a sampler with anisotropy (Vulkan and OpenGL)"},
      {3669, "the drivers crashed sampling a 1D texture through a sampler with anisotropy (Vulkan and OpenGL)"},
  };
  ExpectPinnedSeedsPass(pins, fuzz::GenerateSampling, [](const PinnedSeed& p, const Outcome& o) {
    ASSERT_EQ(o.traces.size(), 3u);
    // The program ran on OpenGL to its read, not declined on the way.
    EXPECT_FALSE(o.traces[1].beyondCapability)
        << "seed " << p.seed << ": " << o.traces[1].steps[*o.traces[1].beyondCapability].message;
  });
}

}  // namespace
}  // namespace strova::conformance
