// Fixed-point numbers of the rasterizer.
//
// FDot6 is 26.6 (value x 64) and FDot16 is 16.16 (value x 65536), both signed 32-bit.
// Arithmetic that may leave the 32-bit range wraps (two's complement, done in uint32_t),
// conversions that the edges rely on saturate, and every shift is defined for any count.
#pragma once

#include <cstdint>
#include <limits>

namespace kiv::raster {

using FDot6 = int32_t;
using FDot16 = int32_t;

inline constexpr int32_t FDot6Shift = 6;
inline constexpr int32_t FDot6One = 64;
inline constexpr int32_t FDot6Half = 32;
inline constexpr int32_t FDot6Mask = 63;

inline constexpr int32_t FDot16Shift = 16;
inline constexpr int32_t FDot16One = 65536;
inline constexpr int32_t FDot16Half = 32768;
inline constexpr int32_t FDot16Mask = 65535;

// Largest number of halvings of a curve: at most 2^6 segments per curve edge.
inline constexpr int MaxCoeffShift = 6;

// Wrapping 32-bit arithmetic.
constexpr int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t wrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// v << s in 32 bits; counts of 32 or more shift everything out.
constexpr int32_t leftShift(int32_t v, int s) {
  if (s <= 0) return v;
  if (s >= 32) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(v) << s);
}
constexpr int64_t leftShift64(int64_t v, int s) {
  if (s <= 0) return v;
  if (s >= 64) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(v) << s);
}
// Arithmetic v >> s; counts of 32 or more leave only the sign.
constexpr int32_t rightShift(int32_t v, int s) {
  if (s <= 0) return v;
  if (s >= 32) return v < 0 ? -1 : 0;
  return v >> s;
}

constexpr int32_t saturateInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}
// |v|, with |INT32_MIN| wrapping to itself as in two's complement.
constexpr int32_t absInt32(int32_t v) { return v < 0 ? wrapSub(0, v) : v; }
constexpr int32_t maxInt32(int32_t a, int32_t b) { return a > b ? a : b; }

// The row (sub-scanline) whose centre is nearest to v.
constexpr int32_t FDot6Round(FDot6 v) { return wrapAdd(v, FDot6Half) >> FDot6Shift; }

constexpr FDot16 FDot6ToFDot16(FDot6 v) {
  const int64_t r = leftShift64(v, 10);
  if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (r < -std::numeric_limits<int32_t>::max()) return -std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

// Half of the FDot16 value, wrapping.
constexpr FDot16 FDot6ToFixedDiv2(FDot6 v) { return leftShift(v, 9); }
constexpr int32_t FDot6UpShift(FDot6 v, int s) { return leftShift(v, s); }

constexpr FDot16 FDot16Mul(FDot16 a, FDot16 b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * static_cast<int64_t>(b)) >> 16);
}

constexpr FDot16 FDot16Div(FDot16 a, FDot16 b) {
  if (b == 0) {
    return a >= 0 ? std::numeric_limits<int32_t>::max() : -std::numeric_limits<int32_t>::max();
  }
  return saturateInt32(leftShift64(a, 16) / static_cast<int64_t>(b));
}

// The FDot16 quotient a / b of two FDot6 values; a zero divisor saturates.
constexpr FDot16 FDot6Div(FDot6 a, FDot6 b) {
  if (b == 0) {
    return a >= 0 ? std::numeric_limits<int32_t>::max() : -std::numeric_limits<int32_t>::max();
  }
  if (a >= -32768 && a <= 32767) {
    // Computed in 64 bits so that (-32768 << 16) / -1 wraps instead of trapping.
    return static_cast<int32_t>(static_cast<int64_t>(leftShift(a, 16)) / b);
  }
  return FDot16Div(a, b);
}

constexpr float FDot16ToFloat32(FDot16 v) { return static_cast<float>(v) * (1.0f / 65536.0f); }

// FDot6 distance from y0 down to the centre of row top.
constexpr FDot6 computeDY(int32_t top, FDot6 y0) {
  return wrapSub(wrapAdd(leftShift(top, 6), 32), y0);
}

// The larger of |dx|, |dy| plus half the smaller: a cheap stand-in for the length.
constexpr int32_t cheapDistance(int32_t dx, int32_t dy) {
  const int32_t a = absInt32(dx);
  const int32_t b = absInt32(dy);
  return a > b ? wrapAdd(a, b >> 1) : wrapAdd(b, a >> 1);
}

// How far the cubic a, b, c, d (FDot6) strays from its chord, estimated from its two
// interior points at t = 1/3 and 2/3 (19/512 ~ 1/27).
constexpr int32_t cubicDeltaFromLine(int32_t a, int32_t b, int32_t c, int32_t d) {
  const int32_t oneThird = wrapMul(
      wrapAdd(wrapAdd(wrapSub(wrapMul(8, a), wrapMul(15, b)), wrapMul(6, c)), d), 19) >> 9;
  const int32_t twoThird = wrapMul(
      wrapAdd(wrapSub(wrapAdd(a, wrapMul(6, b)), wrapMul(15, c)), wrapMul(8, d)), 19) >> 9;
  return maxInt32(absInt32(oneThird), absInt32(twoThird));
}

// Number of halvings for a curve whose deviation from its chord is (dx, dy): each halving
// quarters the deviation, so the count is half the bit length of the deviation in pixels.
constexpr int diffToShift(int32_t dx, int32_t dy, int shiftAA) {
  const int32_t dist =
      wrapAdd(cheapDistance(dx, dy), leftShift(1, shiftAA + 2)) >> (shiftAA + 3);
  if (dist <= 0) return 0;
  int bits = 0;
  for (uint32_t v = static_cast<uint32_t>(dist); v != 0; v >>= 1) ++bits;
  return bits >> 1;
}

}  // namespace kiv::raster
