// Curve chopping at Y extrema, so that every curve piece handed to the edge constructors
// is monotonic in Y. All float32, device pixels.
#pragma once

#include <array>
#include <span>

namespace kiv::raster {

struct GeomPoint {
  float X = 0;
  float Y = 0;
};

// Cuts a quadratic where its Y turns; dst holds the pieces sharing end points
// (piece i is dst[2i..2i+2]). Returns the number of cuts, 0 or 1.
int ChopQuadAtYExtrema(std::span<const GeomPoint, 3> src, std::span<GeomPoint, 5> dst);

// Cuts a cubic where its Y turns; piece i is dst[3i..3i+3]. Returns the number of
// cuts, 0 to 2.
int ChopCubicAtYExtrema(std::span<const GeomPoint, 4> src, std::span<GeomPoint, 10> dst);

// The roots of A t^2 + B t + C strictly inside (0, 1), ascending; returns their count.
int findUnitQuadRoots(float A, float B, float C, std::array<float, 2>& roots);

}  // namespace kiv::raster
