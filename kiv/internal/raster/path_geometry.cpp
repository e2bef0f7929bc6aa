/*
 * Cuts a quadratic or cubic at its Y extrema into pieces that each run one way in Y. The cuts lie
 * where the curve's Y derivative is zero and are made by repeated interpolation. Neighbouring
 * pieces share their joint in dst, so piece i starts at 2 * i for a quadratic and 3 * i for a
 * cubic. The result counts cuts, one less than the pieces.
 */
#include "kiv/internal/raster/path_geometry.h"

#include <algorithm>
#include <cmath>

namespace kiv::raster {
namespace {

// A level start (a == b) also counts as not monotonic: the division then yields 0 and the caller
// levels the control Y instead.
bool isNotMonotonic(float a, float b, float c) {
  const float ab = a - b;
  float bc = b - c;
  if (ab < 0) bc = -bc;
  return ab == 0 || bc < 0;
}

// numer / denom when it lies strictly inside (0, 1), else 0.
float validUnitDivide(float numer, float denom) {
  if (denom == 0) return 0;
  const float r = numer / denom;
  if (!std::isfinite(r) || !(r > 0) || !(r < 1)) return 0;
  return r;
}

GeomPoint lerp(GeomPoint a, GeomPoint b, float t) {
  return {a.X + (b.X - a.X) * t, a.Y + (b.Y - a.Y) * t};
}

float clampBetween(float v, float e0, float e1) {
  return std::clamp(v, std::min(e0, e1), std::max(e0, e1));
}

void chopQuadAt(std::span<const GeomPoint, 3> src, std::span<GeomPoint, 5> dst, float t) {
  const GeomPoint p0 = src[0], p1 = src[1], p2 = src[2];
  dst[0] = p0;
  dst[1] = lerp(p0, p1, t);
  dst[3] = lerp(p1, p2, t);
  dst[2] = lerp(dst[1], dst[3], t);
  dst[4] = p2;
}

// de Casteljau at t: dst[0..6] = p0, ab, abc, abcd, bcd, cd, p3.
void chopCubicAtSingle(const GeomPoint* src, GeomPoint* dst, float t) {
  const GeomPoint p0 = src[0], p1 = src[1], p2 = src[2], p3 = src[3];
  const GeomPoint ab = lerp(p0, p1, t);
  const GeomPoint bc = lerp(p1, p2, t);
  const GeomPoint cd = lerp(p2, p3, t);
  const GeomPoint abc = lerp(ab, bc, t);
  const GeomPoint bcd = lerp(bc, cd, t);
  const GeomPoint abcd = lerp(abc, bcd, t);
  dst[0] = p0;
  dst[1] = ab;
  dst[2] = abc;
  dst[3] = abcd;
  dst[4] = bcd;
  dst[5] = cd;
  dst[6] = p3;
}

void chopCubicAt(std::span<const GeomPoint, 4> src, const std::array<float, 2>& ts, int n,
                 std::span<GeomPoint, 10> dst) {
  if (n == 0) {
    std::copy(src.begin(), src.end(), dst.begin());
    return;
  }
  chopCubicAtSingle(src.data(), dst.data(), ts[0]);
  if (n < 2) return;
  // ts[1] is measured on the whole curve but cuts the right-hand piece, so it is rescaled: 0.25
  // and 0.75 give 0.5 / 0.75, about 0.667. This needs ts in ascending order.
  const float t = validUnitDivide(ts[1] - ts[0], 1 - ts[0]);
  // The caller still counts three pieces, so the last one collapses to the end point.
  if (t == 0) {
    dst[7] = dst[8] = dst[9] = src[3];
    return;
  }
  GeomPoint piece[4] = {dst[3], dst[4], dst[5], dst[6]};
  chopCubicAtSingle(piece, dst.data() + 3, t);
}

}  // namespace

int findUnitQuadRoots(float A, float B, float C, std::array<float, 2>& roots) {
  constexpr float eps = 1e-7f;
  constexpr float below1 = 0.99999988f;
  if (std::fabs(A) < eps) {
    if (std::fabs(B) < eps) return 0;
    const float r = -C / B;
    if (r > 0 && r < 1) {
      roots[0] = r;
      return 1;
    }
    return 0;
  }
  const float D = B * B - 4 * A * C;
  // Negated so that a NaN discriminant also gives no roots.
  if (!(D >= 0)) return 0;
  const float sq = std::sqrt(D);
  const float r = 1 / (2 * A);
  float t1 = (-B - sq) * r;
  float t2 = (sq - B) * r;
  if (t1 > t2) std::swap(t1, t2);
  int n = 0;
  if (t1 > eps && t1 < below1) roots[n++] = t1;
  if (t2 > eps && t2 < below1 && std::fabs(t2 - t1) > eps) roots[n++] = t2;
  return n;
}

int ChopQuadAtYExtrema(std::span<const GeomPoint, 3> src, std::span<GeomPoint, 5> dst) {
  const float a = src[0].Y;
  float b = src[1].Y;
  const float c = src[2].Y;
  if (isNotMonotonic(a, b, c)) {
    // Y values 0, 3, 2 give t = -3 / -4 = 0.75, an extremum at 2.25.
    const float t = validUnitDivide(a - b, a - b - b + c);
    if (t != 0) {
      chopQuadAt(src, dst, t);
      // Rounding can leave the control points just past the new extremum.
      dst[1].Y = clampBetween(dst[1].Y, dst[0].Y, dst[2].Y);
      dst[3].Y = clampBetween(dst[3].Y, dst[2].Y, dst[4].Y);
      return 1;
    }
    // No usable t: the curve is monotonic up to rounding; flatten the control Y.
    b = std::fabs(a - b) < std::fabs(b - c) ? a : c;
  }
  dst[0] = src[0];
  dst[1] = {src[1].X, b};
  dst[2] = src[2];
  return 0;
}

int ChopCubicAtYExtrema(std::span<const GeomPoint, 4> src, std::span<GeomPoint, 10> dst) {
  const float a = src[0].Y, b = src[1].Y, c = src[2].Y, d = src[3].Y;
  std::array<float, 2> ts{};
  // The coefficients are those of the Y derivative divided by 3. Y values 0, 3, -2, 1 give 16,
  // -16, 3 and cuts at 0.25 and 0.75.
  const int n = findUnitQuadRoots(3 * (b - c) + d - a, 2 * (a - 2 * b + c), b - a, ts);
  chopCubicAt(src, ts, n, dst);
  for (int i = 0; i <= n; ++i) {
    // A cubic whose control Ys lie between its end Ys cannot turn back in Y, so clamping keeps
    // each piece monotonic even when the roots are rounded.
    GeomPoint* p = dst.data() + 3 * i;
    p[1].Y = clampBetween(p[1].Y, p[0].Y, p[3].Y);
    p[2].Y = clampBetween(p[2].Y, p[0].Y, p[3].Y);
  }
  return n;
}

}  // namespace kiv::raster
