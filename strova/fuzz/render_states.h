// Seeded render states: programs that clear one small target of a random colour format
// (and maybe a depth or depth-stencil attachment), draw one to four batches of triangles
// into it with random vertex layouts, topologies, index buffers, instances, culling,
// blending, write masks, depth and stencil tests, viewports and scissor rectangles, through
// a WGSL pair made for the program, and read the target (and a copyable depth or stencil
// aspect) back. There is no model: the backends judge each other, read for read, within the
// slack the format allows (see RenderedMismatch). Vertices lie on a 1/16-pixel grid and
// never on a pixel centre, and no pixel centre lies on or very near a line from a vertex
// outside the viewport (which clipping may move by a rounding), so coverage is the fill
// rule's alone; in a blended draw within the software backend's reach no vertex colour
// interpolates to half way between two bytes at a pixel centre, where rounding may go
// either way.
//
//   Program p = GenerateRenderStates(7);
//   Outcome o = fuzzer->Run(p);  // o.failure->kind "unlike-pixels" when backends differ
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "strova/fuzz/program.h"

namespace strova::fuzz {

// Seed `seed`'s program; the same seed gives the same program. About one in three is
// within the software backend's reach (an RGBA8 or BGRA8 target, vertex colours, no depth,
// triangle lists drawn once without indices).
Program GenerateRenderStates(uint64_t seed);

// How two reads of the ReadBuffer call `read` (its "format", "aspect", "w", "h" and
// "bytesPerRow" say what they hold) differ beyond what the format allows: 8-bit and 10-bit
// normalised channels one unit, 16-bit floats one ulp, 32-bit floats one 16-bit-float ulp;
// integer channels, depth and stencil not at all. Empty when alike.
std::string RenderedMismatch(const Call& read, std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace strova::fuzz
