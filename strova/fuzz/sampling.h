// Seeded texture sampling: programs that make one texture of a random dimension (1D, 2D,
// 2D array, cube, cube array, 3D), odd size, mip and layer count and sampleable format
// (unorm, sRGB, snorm, float, integer, depth), fill every level and layer with known
// texels, take a random view of it (a range of levels and layers, a 2D view of one layer,
// a cube of six layers, a 2D array of a cube, an sRGB view of a unorm texture, the depth
// of a depth-stencil texture) and a random sampler, and run a compute shader whose calls
// (loads in and out of range, size and count queries, explicit-LOD, gradient, gather and
// comparison sampling, with constant offsets) each write one vec4 of a buffer that is
// read back. Other programs sample in a fragment shader (implicit derivatives from a
// target-sized triangle), stretch an 8-bit texture over a target as the software backend
// draws it, or store into a storage texture and load or copy it back.
//
// Each result is checked against a CPU model where one is exact (queries, loads, nearest
// sampling and gathers at coordinates kept clear of texel edges and LOD ties; an
// out-of-range load may give any texel of the texture or zero), and across the backends
// within what the format allows where filtering decides.
//
//   Program p = GenerateSampling(7);
//   Outcome o = fuzzer->Run(p);  // o.failure->kind "unlike-samples" when results differ
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "strova/fuzz/program.h"

namespace strova::fuzz {

// Seed `seed`'s program; the same seed gives the same program.
Program GenerateSampling(uint64_t seed);

// One backend's bytes of a ReadBuffer call.
struct BackendRead {
  std::string_view backend;
  std::span<const uint8_t> bytes;
};

// How the reads of the sampling ReadBuffer call `read` of `program` (marked "sampling")
// miss the model or each other; empty when they agree. The model applies only while the
// program is whole (a cut-down one is judged backend against backend).
std::string SampledMismatch(const Program& program, size_t read, std::span<const BackendRead> reads);

}  // namespace strova::fuzz
