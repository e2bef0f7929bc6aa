// Seeded texture transfers (strova/fuzz/transfers.h) on Vulkan (lavapipe under
// validation), OpenGL (llvmpipe) and the software backend, judged by the call fuzzer's
// runner: every read gives what the CPU model of the program's writes, clears and copies
// says, byte for byte; every step is accepted or refused alike everywhere; every step made
// invalid is refused and every valid one accepted; no validation message and no GL error.
// A backend is compared until it declines something beyond what it runs: the software
// backend more than one mip level, formats other than its 4-byte ones, depth other than
// Depth32Float's and Depth24PlusStencil8's stencil; OpenGL a view of one level of a texture
// that is not an array (for a clear); any backend a format whose feature its adapter does
// not offer (compressed formats beyond lavapipe's BC, Depth32FloatStencil8 on software). STROVA_TEXTURE_PROGRAMS sets how many programs run
// (scripts/fuzz textures runs many more) and STROVA_TEXTURE_FIRST the first seed; a
// failing program is printed cut down to the steps that still fail.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "base/testing/process.h"
#include "strova/conformance/fuzzer_suite.h"
#include "strova/fuzz/runner.h"
#include "strova/fuzz/transfers.h"

namespace strova::conformance {
namespace {

using fuzz::Op;
using fuzz::Outcome;
using fuzz::Program;
using fuzz::Verdict;

class TextureTransfersTest : public FuzzerSuite {};

TEST_F(TextureTransfersTest, SeededProgramsReadBackWhatTheModelSays) {
  if (!fuzzer_) BASE_SKIP_OR_FAIL(error_);
  const uint64_t first = base::testing::EnvCount("STROVA_TEXTURE_FIRST", 1);
  const uint64_t count = base::testing::EnvCount("STROVA_TEXTURE_PROGRAMS", 32);
  // Reads each backend made and that were compared: the runs reached every driver.
  std::array<uint64_t, 3> compared{};
  RunSeeds(first, count, fuzz::GenerateTransfers, [&](const Program& program, const Outcome& o) {
    for (size_t b = 0; b < o.traces.size(); ++b) {
      const fuzz::Trace& t = o.traces[b];
      for (size_t i = 0; i < t.steps.size(); ++i) {
        const bool beyond = t.beyondCapability && *t.beyondCapability <= i;
        if (program.calls[i].op == Op::ReadBuffer && t.steps[i].verdict == Verdict::Accepted && !beyond) ++compared[b];
      }
    }
  });
  // The first programs of the default run include some within the software backend's
  // reach; a longer run starting elsewhere may not.
  if (first == 1) {
    for (size_t b = 0; b < compared.size(); ++b) EXPECT_GT(compared[b], 0u) << "no read compared on backend " << b;
  }
}

}  // namespace
}  // namespace strova::conformance
