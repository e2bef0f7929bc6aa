// Seeded host-shareable layouts (strova/fuzz/layouts.h) on Vulkan (lavapipe under
// validation) and OpenGL (llvmpipe), judged by the call fuzzer's runner: every leaf of a
// uniform and a read-only storage binding read into words that WGSL's layout rules
// predict, every byte of a read_write binding after its stores as the model says (padding
// inside a composite stored whole excepted), and a module whose type WGSL refuses in its
// buffer refused on every backend; no validation message and no GL error. The software
// backend runs no compute and drops out at the pipeline. STROVA_LAYOUT_PROGRAMS sets how
// many programs run (scripts/fuzz layouts runs many more) and STROVA_LAYOUT_FIRST the first
// seed; a failing program is printed whole (its steps all serve the one check).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <string>

#include "base/testing/process.h"
#include "strova/conformance/fuzzer_suite.h"
#include "strova/fuzz/layouts.h"
#include "strova/fuzz/runner.h"

namespace strova::conformance {
namespace {

using fuzz::Op;
using fuzz::Outcome;
using fuzz::Program;
using fuzz::Verdict;

class HostLayoutsTest : public FuzzerSuite {};

TEST_F(HostLayoutsTest, SeededLayoutsReadAndWriteWhatWGSLLaysOut) {
  if (!fuzzer_) BASE_SKIP_OR_FAIL(error_);
  const uint64_t first = base::testing::EnvCount("STROVA_LAYOUT_FIRST", 1);
  const uint64_t count = base::testing::EnvCount("STROVA_LAYOUT_PROGRAMS", 32);
  // Per backend: dispatches recorded, reads compared, invalid modules refused and valid
  // layouts declined by name as beyond what the backend's shading language gives, so that
  // a run that skips its compute does not pass for one that agrees.
  std::array<uint64_t, 3> dispatched{}, compared{}, refused{}, declined{};
  std::array<std::string, 3> firstDeclined;  // the first few, by seed and reason
  // With STROVA_LAYOUT_TRACE set, each seed is named as it starts: a driver that takes
  // long over one program's shader shows which.
  const bool trace = std::getenv("STROVA_LAYOUT_TRACE") != nullptr;
  auto generate = [trace](uint64_t seed) {
    if (trace) fmt::print(stderr, "layouts: seed {}\n", seed);
    return fuzz::GenerateLayouts(seed);
  };
  const uint64_t programs = RunSeeds(first, count, generate, [&](const Program& program, const Outcome& o) {
    for (size_t b = 0; b < o.traces.size(); ++b) {
      const auto& at = o.traces[b].beyondCapability;
      if (!at) continue;
      if (++declined[b] <= 3) firstDeclined[b] += fmt::format("\n  seed {}: {}", program.seed, o.traces[b].steps[*at].message);
    }
    ForEachComparedStep(program, o, [&](size_t b, const fuzz::Call& c, const fuzz::Step& s) {
      if (c.expect == fuzz::Expect::Refused && s.verdict != Verdict::Accepted) ++refused[b];
      if (s.verdict != Verdict::Accepted) return;
      if (c.op == Op::Dispatch) ++dispatched[b];
      if (c.op == Op::ReadBuffer) ++compared[b];
    });
  }, /*minimise=*/false);
  // Vulkan (0) and OpenGL (1) run the compute of every program and read both buffers
  // back: each WGSL layout has its SPIR-V decorations (lavapipe offers the standard uniform
  // layout that two-row matrices in a uniform need) and its GLSL declaration.
  for (size_t b = 0; b < 2; ++b) {
    EXPECT_EQ(dispatched[b] + declined[b], programs) << "dispatches recorded on backend " << b;
    EXPECT_EQ(compared[b], 2 * dispatched[b]) << "reads compared on backend " << b;
    EXPECT_EQ(refused[b] + declined[b], programs) << "invalid layouts refused on backend " << b;
    EXPECT_EQ(declined[b], 0u) << "programs declined on backend " << b << ":" << firstDeclined[b];
  }
  RecordProperty("declined", fmt::format("Vulkan {}, OpenGL {} of {}", declined[0], declined[1], programs));
}

// Programs that once failed, by seed, with the fault they found: each must now pass.
TEST_F(HostLayoutsTest, ProgramsThatOnceFailedPass) {
  if (!fuzzer_) BASE_SKIP_OR_FAIL(error_);
  const PinnedSeed pins[] = {
      {14, "@align(4) on a struct of alignment 8 in a storage buffer reached the Vulkan driver"},
      {18, "@align(4) on a struct of alignment 8 in a storage buffer reached the Vulkan driver"},
      {23, "@align(4) on an array of mat3x2<f32> in a storage buffer reached the Vulkan driver"},
      // Declined where each backend should have run them.
      {1, "a mat3x2<f32> in a uniform: refused by Vulkan at the shader module, by OpenGL at the pipeline"},
      {3, "a mat2x2<f32> in a uniform refused by Vulkan; a nested struct's @align gap refused by OpenGL's std140"},
      {127, "a mat4x2<f32> in a uniform refused by Vulkan; a member after one in a nested struct by OpenGL's std140"},
      {9, "a nested struct's @align gap in a storage buffer refused by OpenGL's std430"},
      {6, "an array of a struct that an @size makes larger than its members: OpenGL's std430 stride 24, WGSL's 32"},
  };
  ExpectPinnedSeedsPass(pins, fuzz::GenerateLayouts, [](const PinnedSeed& pin, const Outcome& o) {
    for (size_t b = 0; b < 2; ++b) {
      const auto& at = o.traces[b].beyondCapability;
      EXPECT_FALSE(at) << "seed " << pin.seed << " declined on backend " << b << ": " << o.traces[b].steps[*at].message;
    }
  });
}

}  // namespace
}  // namespace strova::conformance
