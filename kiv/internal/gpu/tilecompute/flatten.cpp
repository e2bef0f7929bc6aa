/*
 * Turns cubics into line lists by fitting Euler spirals piece by piece. For each trial piece,
 * flattenEulerFill evaluates the cubic at the far end, gets angles and an error estimate from
 * cubicParamsFromPointsDerivs, and either halves the step or accepts the piece. An accepted piece
 * is solved into spiral parameters and sampled at a computed number of points. The end point and
 * derivative of one piece are carried over as the start of the next, so pieces must be handled in
 * parameter order.
 */
#include "kiv/internal/gpu/tilecompute/flatten.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/numeric.h"

namespace kiv::internal::gpu::tilecompute {
namespace {

// Used twice: as the limit for accepting a spiral piece and as the allowed deviation when choosing
// its number of lines.
constexpr float kTolerance = 0.25f;
// A piece this short is accepted whatever its error, which bounds the halving.
constexpr float kMinStep = 1.5258789e-5f;  // 2^-16 of the parameter range

vec2 operator+(vec2 a, vec2 b) { return {a.x + b.x, a.y + b.y}; }
vec2 operator-(vec2 a, vec2 b) { return {a.x - b.x, a.y - b.y}; }
vec2 operator*(vec2 a, float s) { return {a.x * s, a.y * s}; }
float dot(vec2 a, vec2 b) { return a.x * b.x + a.y * b.y; }

// Transcendentals in double on float arguments, rounded back to float.
float dsin(float x) { return static_cast<float>(std::sin(static_cast<double>(x))); }
float dcos(float x) { return static_cast<float>(std::cos(static_cast<double>(x))); }
float datan2(float y, float x) {
  return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}
float dhypot(float x, float y) {
  return static_cast<float>(std::hypot(static_cast<double>(x), static_cast<double>(y)));
}
float dcbrt(float x) { return static_cast<float>(std::cbrt(static_cast<double>(x))); }
float dceil(float x) { return static_cast<float>(std::ceil(static_cast<double>(x))); }

bool finite(vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

namespace detail {

std::pair<vec2, vec2> evalCubicAndDeriv(vec2 p0, vec2 p1, vec2 p2, vec2 p3, float t) {
  const float m = 1 - t, mm = m * m, mt = m * t, tt = t * t;
  const vec2 p = p0 * (mm * m) + (p1 * (3 * mm) + p2 * (3 * mt) + p3 * tt) * t;
  const vec2 q = (p1 - p0) * mm + (p2 - p1) * (2 * mt) + (p3 - p2) * tt;
  return {p, q};
}

// Measures both end derivatives in the chord's frame. The cross product for q1 has the opposite
// sign to that for q0, so a symmetric arc gives th0 == th1. d0 and d1 are the control arm lengths
// as fractions of the chord.
cubicParams cubicParamsFromPointsDerivs(vec2 p0, vec2 p1, vec2 q0, vec2 q1, float dt) {
  const vec2 chord = p1 - p0;
  const float c2 = dot(chord, chord);
  // Tested first because scale divides by c2. A closed curve, whose overall chord is zero, also
  // comes through here and is halved if its derivatives are long.
  if (c2 < 1e-12f) {
    // A chord below 1e-6 pixel: straight, with an error from the derivatives alone.
    return {0, 0, 1e-6f, std::sqrt(0.28125f * (dot(q0, q0) + dot(q1, q1))) * dt};
  }
  const float scale = dt / c2;
  const vec2 h0{q0.x * chord.x + q0.y * chord.y, q0.y * chord.x - q0.x * chord.y};
  const float th0 = datan2(h0.y, h0.x);
  const float d0 = dhypot(h0.x, h0.y) * scale;
  const vec2 h1{q1.x * chord.x + q1.y * chord.y, q1.x * chord.y - q1.y * chord.x};
  const float th1 = datan2(h1.y, h1.x);
  const float d1 = dhypot(h1.x, h1.y) * scale;
  const float cth0 = dcos(th0), cth1 = dcos(th1);
  float err;
  if (cth0 * cth1 < 0) {
    // Two chord lengths, so above the minimum step such a piece passes only with a chord of at
    // most 0.125 pixel.
    err = 2;  // S-shaped
  } else {
    // max() written so that a NaN sum also gives 1e-9.
    const auto floorAt = [](float v) { return v > 1e-9f ? v : 1e-9f; };
    // e0 and e1 are the reference arm lengths for these angles. A straight, evenly spaced cubic
    // has d0 = d1 = 1/3 and e0 = e1 = 1/3, and its error comes out as 0.
    const float e0 = 0.6666667f / floorAt(1 + cth0);
    const float e1 = 0.6666667f / floorAt(1 + cth1);
    const float s0 = dsin(th0), s1 = dsin(th1);
    const float s01 = cth0 * s1 + cth1 * s0;
    // Signed area between curve and chord in units of the chord squared, first with the reference
    // arms and then with the actual ones; s01 is sin(th0 + th1).
    const float amin = 0.15f * (2 * e0 * s0 + 2 * e1 * s1 - e0 * e1 * s01);
    const float a = 0.15f * (2 * d0 * s0 + 2 * d1 * s1 - d0 * d1 * s01);
    const float symm = std::abs(th0 + th1);
    const float asymm = std::abs(th0 - th1);
    const float dist = dhypot(d0 - e0, d1 - e1);
    const float symm2 = symm * symm;
    err = 4.625e-6f * symm2 * symm2 * symm + 0.0075f * asymm * symm2 + 1.55f * std::abs(a - amin) +
          0.005f * symm * dist + 0.07f * asymm * dist;
  }
  const float chordLen = std::sqrt(c2);
  return {th0, th1, chordLen, err * chordLen};
}

// Series solution for the spiral meeting the chord at th0 and th1. k0 is the total turning, k1 the
// change of curvature, and ch the chord of a spiral of unit length. Equal angles give k1 = 0, a
// circular arc, with ch close to 1 - k0²/24.
eulerParams eulerParamsFromAngles(float th0, float th1) {
  const float k0 = th0 + th1;
  const float dth = th1 - th0;
  const float d2 = dth * dth;
  const float k2 = k0 * k0;
  float b = -0.1f + 0.00023809524f * d2 + 1.6959677e-5f * d2 * d2;
  float c = -0.0007142857f + 6.8491594e-5f * d2 - 7.936475e-6f * k2;
  const float k1 = dth * (6 - 0.014285714f * d2 - 9.276438e-5f * d2 * d2 +
                          2.7691783e-7f * d2 * d2 * d2 + (b + c * k2) * k2);
  b = -0.041666668f + 0.0024702381f * d2 - 3.729741e-5f * d2 * d2;
  c = 0.00052083336f - 4.8735088e-5f * d2 - 3.1001937e-6f * k2;
  const float ch =
      1 - 0.025f * d2 + 0.00034226192f * d2 * d2 - 1.9349475e-6f * d2 * d2 * d2 + (b + c * k2) * k2;
  return {th0, k0, k1, ch};
}

vec2 integEuler10(float k0, float k1) {
  const float a = k0, h = k1 * 0.5f;
  // tNM is the coefficient of s^M in (a·s + h·s²)^N. Integrated over s from -1/2 to 1/2 the odd
  // powers vanish, so terms such as t23 serve only to build later ones.
  const float t22 = a * a, t23 = 2 * a * h, t24 = h * h;
  const float t34 = t22 * h + t23 * a, t36 = t24 * h;
  const float t44 = t22 * t22, t45 = 2 * t22 * t23, t46 = 2 * t22 * t24 + t23 * t23;
  const float t47 = 2 * t23 * t24, t48 = t24 * t24;
  const float t56 = t44 * h + t45 * a, t58 = t46 * h + t47 * a;
  const float t66 = t44 * t22, t67 = t44 * t23 + t45 * t22;
  const float t68 = t44 * t24 + t45 * t23 + t46 * t22;
  const float t78 = t66 * h + t67 * a, t88 = t66 * t22;
  const float u = 1 - 0.041666668f * t22 - 0.00625f * t24 + 0.00052083336f * t44 +
                  9.3005954e-5f * t46 + 1.808449e-5f * t48 - 3.1001985e-6f * t66 -
                  6.028164e-7f * t68 + 1.0764578e-8f * t88;
  const float v = 0.083333336f * h - 0.0020833334f * t34 - 0.00037202382f * t36 +
                  1.8601191e-5f * t56 + 3.616898e-6f * t58 - 8.611662e-8f * t78;
  return {u, v};
}

// Runs from -th0 at t = 0 to k0 - th0 = th1 at t = 1.
float eulerParams::evalTh(float t) const { return (k0 + 0.5f * k1 * (t - 1)) * t - th0; }

vec2 eulerParams::eval(float t) const {
  // The series is centred, so the part from 0 to t is integrated about its midpoint t/2: curvature
  // there scaled by t, its change by t². The result is then turned by the tangent angle at that
  // midpoint and divided by ch to make the full chord 1.
  const float thm = evalTh(t * 0.5f);
  const vec2 uv = integEuler10((k0 + k1 * (0.5f * t - 0.5f)) * t, k1 * t * t);
  const float s = t / ch * dsin(thm), c = t / ch * dcos(thm);
  return {uv.x * c - uv.y * s, -uv.y * c - uv.x * s};
}

vec2 eulerParams::evalWithOffset(float t, float offset) const {
  const float th = evalTh(t);
  return eval(t) + vec2{offset * dsin(th), offset * dcos(th)};
}

vec2 eulerSeg::evalWithOffset(float t, float normalizedOffset) const {
  const vec2 v = params.evalWithOffset(t, normalizedOffset);
  const vec2 chord = p1 - p0;
  // Rotates and scales by the chord, taking (0, 0) to p0 and (1, 0) to p1; offsets are therefore
  // in chord lengths.
  return {p0.x + chord.x * v.x - chord.y * v.y, p0.y + chord.x * v.y + chord.y * v.x};
}

void flattenEulerFill(std::vector<LineSoup>& out, vec2 p0, vec2 p1, vec2 p2, vec2 p3) {
  if (p0 == p1 && p0 == p2 && p0 == p3) return;
  vec2 q0 = p1 - p0;
  // With p1 on p0 the derivative vanishes and has no direction, so it is taken slightly further
  // along.
  if (dot(q0, q0) < 1e-12f) q0 = evalCubicAndDeriv(p0, p1, p2, p3, 1e-6f).second;

  // t0u·dt is the current piece's start; a counter and a power-of-two step stand for
  // the recursion stack of the halving.
  uint32_t t0u = 0;
  float dt = 1;
  vec2 lastP = p0, lastQ = q0, lp0 = p0;
  float lastT = 0;
  // The exact comparison works because dt is a power of two and t0u stays small enough for a float
  // to hold.
  while (static_cast<float>(t0u) * dt != 1) {
    float t1 = static_cast<float>(t0u) * dt + dt;
    auto [pp, qq] = evalCubicAndDeriv(p0, p1, p2, p3, t1);
    if (dot(qq, qq) < 1e-12f) {
      // A cusp at the piece's end: take the derivative just before it.
      const auto [pe, qe] = evalCubicAndDeriv(p0, p1, p2, p3, t1 - 1e-6f);
      qq = qe;
      // Inside the curve the point moves back with the derivative so that the two agree. At t1 ==
      // 1 both t1 and the point stay, since the test for the last line relies on it.
      if (t1 < 1) {
        pp = pe;
        t1 -= 1e-6f;
      }
    }
    const cubicParams cp = cubicParamsFromPointsDerivs(lastP, pp, lastQ, qq, t1 - lastT);
    // Negated so that a NaN error also splits. Doubling t0u while halving dt leaves the start
    // where it was.
    if (!(cp.err <= kTolerance) && dt > kMinStep) {
      t0u *= 2;
      dt *= 0.5f;
      continue;
    }
    const eulerParams ep = eulerParamsFromAngles(cp.th0, cp.th1);
    const eulerSeg es{lastP, pp, ep};
    // ep.k0 is the curvature at mid-piece; from here k0 is the curvature at the start, and k0 +
    // k1·s the curvature at s.
    const float k1 = ep.k1, k0 = ep.k0 - 0.5f * k1;
    espcRobust robust;
    float a = 0, b = 0, integral = 0, int0 = 0, nFrac;
    // Nearly constant curvature: even steps in s suffice, and the division by k1 below is avoided.
    if (std::abs(k1) < 0.001f) {
      robust = espcRobust::espcRobustLowK1;
      nFrac = std::sqrt(std::abs(k0 + 0.5f * k1));
    } else {
      robust = espcRobust::espcRobustLowDist;
      a = k1;
      b = k0;
      int0 = b * std::sqrt(std::abs(b));  // signed 3/2 power
      integral = (b + a) * std::sqrt(std::abs(b + a)) - int0;
      // The integral of sqrt(|b + a·s|) over 0..1. The signed powers carry it through an
      // inflection: b = -1, a = 2 gives int0 = -1, integral = 2 and nFrac = 0.667, and half way u
      // = 0 maps back to s = 0.5.
      nFrac = 0.6666667f * integral / a;
    }
    // ceil() of a NaN or huge estimate saturates instead of an undefined conversion.
    const float est = dceil(0.35355338f * std::sqrt(cp.chordLen / (ep.ch * kTolerance)) * nFrac);
    const int n = std::clamp(base::SaturatingCast<int>(est), 1, 100);
    for (int i = 0; i < n; ++i) {
      vec2 lp1;
      if (i + 1 == n && t1 == 1) {
        lp1 = p3;  // the curve ends exactly at its end point
      } else {
        float s = static_cast<float>(i + 1) / static_cast<float>(n);
        if (robust == espcRobust::espcRobustLowDist) {
          const float u = integral * s + int0;
          const float cu = dcbrt(u);
          s = (cu * std::abs(cu) - b) / a;  // signed 2/3 power inverts the integral
        }
        lp1 = es.evalWithOffset(s, 0);
      }
      out.push_back({0, {lp0.x, lp0.y}, {lp1.x, lp1.y}});
      lp0 = lp1;
    }
    lastP = pp;
    lastQ = qq;
    lastT = t1;
    ++t0u;
    // Merges finished halves. After the piece from 1/4 to 1/2, t0u = 2 and dt = 1/4 reduce to 1
    // and 1/2, so the next trial covers the whole second half. After the last piece both are 1 and
    // the loop ends.
    const int shift = std::countr_zero(t0u);
    t0u = shift >= 32 ? 0 : t0u >> shift;
    dt *= static_cast<float>(std::ldexp(1.0, shift));
  }
}

}  // namespace detail

std::vector<LineSoup> FlattenFill(std::span<const CubicBezier> curves) {
  std::vector<LineSoup> out;
  for (const CubicBezier& c : curves) {
    if (!finite(c.P0) || !finite(c.P1) || !finite(c.P2) || !finite(c.P3)) continue;
    detail::flattenEulerFill(out, c.P0, c.P1, c.P2, c.P3);
  }
  return out;
}

}  // namespace kiv::internal::gpu::tilecompute
