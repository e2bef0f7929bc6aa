// Seeded render states (strova/fuzz/render_states.h) on Vulkan (lavapipe under
// validation), OpenGL (llvmpipe) and the software backend, judged by the call fuzzer's
// runner: every read of a drawn target, depth or stencil aspect is alike on every backend
// within what its format allows; every step is accepted or refused alike everywhere; no
// validation message and no GL error. The software backend is compared until it declines
// what it does not draw (formats other than RGBA8 and BGRA8, depth and stencil, other
// shaders, indices, instances, strips); a third of the programs are within its reach.
// STROVA_RENDER_PROGRAMS sets how many programs run (scripts/fuzz render-states runs many
// more) and STROVA_RENDER_FIRST the first seed; a failing program is printed cut down to
// the steps that still fail.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "base/testing/process.h"
#include "strova/fuzz/render_states.h"
#include "strova/conformance/fuzzer_suite.h"
#include "strova/fuzz/runner.h"

namespace strova::conformance {
namespace {

using fuzz::Op;
using fuzz::Outcome;
using fuzz::Program;
using fuzz::Verdict;

class RenderStatesTest : public FuzzerSuite {};

TEST_F(RenderStatesTest, SeededProgramsDrawAlikeOnEveryBackend) {
  if (!fuzzer_) BASE_SKIP_OR_FAIL(error_);
  const uint64_t first = base::testing::EnvCount("STROVA_RENDER_FIRST", 1);
  const uint64_t count = base::testing::EnvCount("STROVA_RENDER_PROGRAMS", 32);
  // Per backend: draws accepted and reads compared, so that a run that skips its draws
  // or never reaches a read does not pass for one that agrees.
  std::array<uint64_t, 3> drawn{}, compared{};
  const uint64_t programs = RunSeeds(first, count, fuzz::GenerateRenderStates, [&](const Program& program, const Outcome& o) {
    ForEachComparedStep(program, o, [&](size_t b, const fuzz::Call& c, const fuzz::Step& s) {
      if (s.verdict != Verdict::Accepted) return;
      if (c.op == Op::Draw || c.op == Op::DrawIndexed) ++drawn[b];
      if (c.op == Op::ReadBuffer) ++compared[b];
    });
  });
  // Vulkan and OpenGL draw every program (a refusal would be alike and rare); the
  // software backend those within its reach.
  for (size_t b = 0; b < compared.size(); ++b) {
    EXPECT_GE(compared[b], b < 2 ? programs * 3 / 4 : programs / 8) << "reads compared on backend " << b;
    EXPECT_GE(drawn[b], b < 2 ? programs * 3 / 4 : programs / 8) << "draws accepted on backend " << b;
  }
}

// Programs that once drew unlike, by seed, with what differed: each must now draw alike.
TEST_F(RenderStatesTest, ProgramsThatOnceDifferedDrawAlike) {
  if (!fuzzer_) BASE_SKIP_OR_FAIL(error_);
  const PinnedSeed pins[] = {
      {1, "OpenGL rounded a fractional viewport to whole pixels"},
      {25, "the software backend decided centres on edges by the viewport transform's rounding"},
      {28, "the software backend drew the pixels a fractional viewport only partly covers"},
      {74, "the software backend blended source colours outside 0..1 unclamped"},
      {89, "the software backend converted floats to bytes by truncation"},
      {96, "the software backend converted floats to bytes by truncation"},
      {99, "OpenGL read Unorm1010102 attributes as four floats"},
      {100, "OpenGL gave a centre on a viewport's bottom side to the triangle above it"},
      {123, "one software pixel unlike, gone with bytes rounded and blend sources clamped"},
      {147, "the software backend blended source colours outside 0..1 unclamped"},
      {151, "OpenGL read a vertex buffer of stride 0 as tightly packed"},
      {152, "the software backend blended source colours outside 0..1 unclamped"},
      {174, "OpenGL gave a centre on a viewport's bottom side to the triangle above it"},
      {403, "the software backend converted floats to bytes by truncation"},
      {406, "a pixel centre on an edge from a clipped vertex, in or out by the clipper's rounding"},
      {414, "a pixel centre on an edge from a clipped vertex, in or out by the clipper's rounding"},
      {422, "OpenGL read a vertex buffer of stride 0 as tightly packed"},
      {430, "the software backend converted floats to bytes by truncation"},
      {599, "a pixel centre a thousandth of a pixel from an edge from a clipped vertex"},
      {635, "a pixel centre a thousandth of a pixel from an edge from a clipped vertex"},
      {1025, "a vertex moved far past the target while keeping centres off clipped edges"},
      {1037, "a draw's positions placed in the full target while an earlier draw's viewport held"},
      {1123, "a vertex moved far past the target while keeping centres off clipped edges"},
      {334, "the software backend blended 8-bit targets exactly, the GPUs at the target's precision"},
      {611, "the software backend blended 8-bit targets exactly, the GPUs at the target's precision"},
      {1237, "the software backend blended 8-bit targets exactly, the GPUs at the target's precision"},
      {2597, "the software backend blended 8-bit targets exactly, the GPUs at the target's precision"},
      {3027, "the software backend blended 8-bit targets exactly, the GPUs at the target's precision"},
      {3258, "the software backend converted a float to a byte in double precision, the GPUs in single"},
      {4113, "the software backend took one minus a blend source as 255 minus its byte"},
      {105712, "the software backend rounded 223 x 251 / 255 up where the drivers' blenders round down"},
      {108830, "a vertex colour interpolated to half a byte, rounded either way, blended with itself as a factor"},
      {111986, "a centre on an edge from a vertex below the target, still there after 32 moves away from all lines"},
      {116879, "a blended R32Float pipeline refused, its draw run through the last one's layout on garbage positions"},
  };
  ExpectPinnedSeedsPass(pins, fuzz::GenerateRenderStates);
}

}  // namespace
}  // namespace strova::conformance
