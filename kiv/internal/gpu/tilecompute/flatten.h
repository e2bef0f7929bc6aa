// Fill flattening of cubic Béziers through Euler spirals: each cubic is cut, by halving
// its parameter range, into pieces whose Euler-spiral approximation is within 0.25
// pixel by a closed-form estimate; each piece then becomes lines spaced evenly in the
// integral of the square root of its curvature, so every line stays within tolerance.
//
//   std::vector<LineSoup> lines = FlattenFill(curves);  // PathIx 0, directed as drawn
//
// All arithmetic is single precision; the transcendental functions are evaluated in
// double precision on single-precision arguments and rounded back.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "kiv/internal/gpu/tilecompute/records.h"

namespace kiv::internal::gpu::tilecompute {

struct CubicBezier {
  vec2 P0, P1, P2, P3;
};

// The lines of the curves in order, appended to one new list. A curve with a non-finite
// point is dropped whole, as the analytic filler drops such verbs.
std::vector<LineSoup> FlattenFill(std::span<const CubicBezier> curves);

namespace detail {

struct cubicParams {
  float th0 = 0, th1 = 0;  // end tangent angles against the chord (th1 turning the other way)
  float chordLen = 0;      // pixels
  float err = 0;           // estimated distance to the Euler-spiral approximation, pixels
};

struct eulerParams {
  float th0 = 0, k0 = 0, k1 = 0, ch = 0;

  float evalTh(float t) const;
  // On the normalised spiral running from (0, 0) to (1, 0).
  vec2 eval(float t) const;
  vec2 evalWithOffset(float t, float offset) const;
};

struct eulerSeg {
  vec2 p0, p1;
  eulerParams params;

  vec2 evalWithOffset(float t, float normalizedOffset) const;
};

enum class espcRobust : uint8_t {
  espcRobustNormal = 0,
  espcRobustLowK1 = 1,
  espcRobustLowDist = 2
};

// The point at t and one third of the derivative there.
std::pair<vec2, vec2> evalCubicAndDeriv(vec2 p0, vec2 p1, vec2 p2, vec2 p3, float t);
// q0 and q1 are one third of the end derivatives; dt is the piece's parameter length.
cubicParams cubicParamsFromPointsDerivs(vec2 p0, vec2 p1, vec2 q0, vec2 q1, float dt);
eulerParams eulerParamsFromAngles(float th0, float th1);
// (u, v) of the spiral integral by its tenth-order series.
vec2 integEuler10(float k0, float k1);
void flattenEulerFill(std::vector<LineSoup>& out, vec2 p0, vec2 p1, vec2 p2, vec2 p3);

}  // namespace detail
}  // namespace kiv::internal::gpu::tilecompute
