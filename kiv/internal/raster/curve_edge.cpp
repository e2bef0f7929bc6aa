/*
 * Turns a quadratic or cubic curve into a chain of straight segments, handed out one at a time
 * from top to bottom. Setup scales the points to fixed point, orders the ends by Y, picks a
 * power-of-two step count and works out the starting differences. Update then steps along the
 * curve until a segment covers a row and leaves it in line. The walk is stored in the edge itself
 * and runs only forward, so setup must come first, and a used-up edge stays used up.
 */
#include "kiv/internal/raster/curve_edge.h"

#include <cmath>
#include <utility>

#include "base/numeric.h"

namespace kiv::raster {

using detail::scaleFor;
using detail::toFDot6;

// Until the first successful Update, line spans the whole curve's rows with no slope. aim never
// writes Winding, so the value set here holds for every later segment.
void curveEdgeBase::start(int32_t top, int32_t bottom, int8_t winding) {
  TopY = top;
  BottomY = bottom;
  line = LineEdge{};
  line.FirstY = top;
  line.LastY = wrapSub(bottom, 1);
  line.Winding = winding;
}

// Dropping 10 bits takes FDot16 to FDot6. Neighbouring segments share an end point and so round it
// alike, which keeps their rows free of gaps and overlaps.
bool LineEdge::update(FDot16 x0, FDot16 y0, FDot16 x1, FDot16 y1) {
  return aim(x0 >> 10, y0 >> 10, x1 >> 10, y1 >> 10);
}

bool QuadraticEdge::newQuadraticEdgeSetup(CurvePoint p0, CurvePoint p1, CurvePoint p2,
                                          int shift) {
  const float scale = scaleFor(shift);
  int32_t x0 = toFDot6(p0.X, scale), y0 = toFDot6(p0.Y, scale);
  const int32_t x1 = toFDot6(p1.X, scale), y1 = toFDot6(p1.Y, scale);
  int32_t x2 = toFDot6(p2.X, scale), y2 = toFDot6(p2.Y, scale);
  int8_t winding = 1;
  // Only the ends swap, as the control point serves both directions; winding remembers the turn.
  if (y2 < y0) {
    std::swap(x0, x2);
    std::swap(y0, y2);
    winding = -1;
  }
  const int32_t top = FDot6Round(y0);
  const int32_t bottom = FDot6Round(y2);
  if (top == bottom) return false;

  // Deviation of the control point from the chord's midpoint, a quarter of 2*p1 - p0 - p2.
  const int32_t dx = wrapSub(wrapSub(leftShift(x1, 1), x0), x2) >> 2;
  const int32_t dy = wrapSub(wrapSub(leftShift(y1, 1), y0), y2) >> 2;
  // s is the log2 of the segment count. It must be at least 1, because s - 1 is used as a shift
  // below.
  int s = diffToShift(dx, dy, shift);
  if (s <= 0) {
    s = 1;
  } else if (s > MaxCoeffShift) {
    s = MaxCoeffShift;
  }
  curveCount = static_cast<int8_t>(1 << s);
  curveShift = static_cast<uint8_t>(s - 1);

  // With A the half second-order and B the half first-order coefficient, the first step
  // is B + A/2^s and every later one grows by A/2^(s-1); qdx carries an extra 2^curveShift.
  const int32_t ax = FDot6ToFixedDiv2(wrapAdd(wrapSub(x0, leftShift(x1, 1)), x2));
  const int32_t bx = FDot6ToFDot16(wrapSub(x1, x0));
  qx = FDot6ToFDot16(x0);
  // For X from 0 with x1 = x2 = 1 and s = 1, A is -0.5 and B is 1, so the first step is 0.75, the
  // curve's X at its middle.
  qdx = wrapAdd(bx, ax >> s);
  qddx = ax >> (s - 1);
  const int32_t ay = FDot6ToFixedDiv2(wrapAdd(wrapSub(y0, leftShift(y1, 1)), y2));
  const int32_t by = FDot6ToFDot16(wrapSub(y1, y0));
  qy = FDot6ToFDot16(y0);
  qdy = wrapAdd(by, ay >> s);
  qddy = ay >> (s - 1);
  qLastX = FDot6ToFDot16(x2);
  qLastY = FDot6ToFDot16(y2);

  start(top, bottom, winding);
  return true;
}

std::unique_ptr<QuadraticEdge> NewQuadraticEdge(CurvePoint p0, CurvePoint p1, CurvePoint p2,
                                                int shift) {
  auto e = std::make_unique<QuadraticEdge>();
  if (!e->newQuadraticEdgeSetup(p0, p1, p2, shift)) return nullptr;
  // Setup leaves no usable slope, so the first segment is loaded here; a curve whose pieces all
  // miss the rows gives null.
  if (!e->Update()) return nullptr;
  return e;
}

bool QuadraticEdge::Update() {
  if (curveCount <= 0) return false;
  int count = curveCount;
  FDot16 oldx = qx, oldy = qy;
  int32_t dx = qdx, dy = qdy;
  bool success = false;
  do {
    --count;
    FDot16 newx, newy;
    // The point moves by the old difference before that difference grows. The last step takes the
    // stored end point instead, so shift losses can't leave the curve short.
    if (count > 0) {
      newx = wrapAdd(oldx, dx >> curveShift);
      dx = wrapAdd(dx, qddx);
      newy = wrapAdd(oldy, dy >> curveShift);
      dy = wrapAdd(dy, qddy);
    } else {
      newx = qLastX;
      newy = qLastY;
    }
    // A piece that covers no row leaves line unchanged, and the loop goes on from its end.
    success = line.update(oldx, oldy, newx, newy);
    oldx = newx;
    oldy = newy;
  } while (count > 0 && !success);
  qx = oldx;
  qy = oldy;
  qdx = dx;
  qdy = dy;
  curveCount = static_cast<int8_t>(count);
  return success;
}

bool CubicEdge::newCubicEdgeSetup(CurvePoint p0, CurvePoint p1, CurvePoint p2, CurvePoint p3,
                                  int shift, bool sortY) {
  const float scale = scaleFor(shift);
  int32_t x0 = toFDot6(p0.X, scale), y0 = toFDot6(p0.Y, scale);
  int32_t x1 = toFDot6(p1.X, scale), y1 = toFDot6(p1.Y, scale);
  int32_t x2 = toFDot6(p2.X, scale), y2 = toFDot6(p2.Y, scale);
  int32_t x3 = toFDot6(p3.X, scale), y3 = toFDot6(p3.Y, scale);
  int8_t winding = 1;
  // Reversing a cubic swaps the control points too, or the curve would change shape.
  if (sortY && y3 < y0) {
    std::swap(x0, x3);
    std::swap(x1, x2);
    std::swap(y0, y3);
    std::swap(y1, y2);
    winding = -1;
  }
  const int32_t top = FDot6Round(y0);
  const int32_t bottom = FDot6Round(y3);
  if (sortY && top == bottom) return false;

  int s = diffToShift(cubicDeltaFromLine(x0, x1, x2, x3), cubicDeltaFromLine(y0, y1, y2, y3), 2) +
          1;
  if (s < 1) s = 1;
  if (s > MaxCoeffShift) s = MaxCoeffShift;

  // Keep as many fraction bits as the step count allows without overflowing the third
  // difference: up-shift the coefficients, and down-shift the first difference back.
  int upShift = 6;
  // upShift - downShift is always 10 - s: 10 bits from FDot6 to FDot16, less s for the step
  // length. s = 3 gives 7 and 0, s = 5 gives 6 and 1.
  int downShift = s - 4;
  if (downShift < 0) {
    downShift = 0;
    upShift = 10 - s;
  }
  // Negative count, -8 for s = 3, which Update raises to 0.
  curveCount = static_cast<int8_t>(leftShift(-1, s));
  curveShift = static_cast<uint8_t>(s);
  dshift = static_cast<uint8_t>(downShift);

  const auto three = [](int32_t v) { return wrapMul(3, v); };
  int32_t B = FDot6UpShift(three(wrapSub(x1, x0)), upShift);
  int32_t C = FDot6UpShift(three(wrapAdd(wrapSub(x0, leftShift(x1, 1)), x2)), upShift);
  int32_t D = FDot6UpShift(wrapSub(wrapAdd(x3, three(wrapSub(x1, x2))), x0), upShift);
  cx = FDot6ToFDot16(x0);
  // With h = 1/2^s this is B + C*h + D*h^2; the remaining factor h is already in the shifts.
  cdx = wrapAdd(wrapAdd(B, C >> s), D >> (2 * s));
  cdddx = three(D) >> (s - 1);
  cddx = wrapAdd(leftShift(C, 1), cdddx);

  B = FDot6UpShift(three(wrapSub(y1, y0)), upShift);
  C = FDot6UpShift(three(wrapAdd(wrapSub(y0, leftShift(y1, 1)), y2)), upShift);
  D = FDot6UpShift(wrapSub(wrapAdd(y3, three(wrapSub(y1, y2))), y0), upShift);
  cy = FDot6ToFDot16(y0);
  cdy = wrapAdd(wrapAdd(B, C >> s), D >> (2 * s));
  cdddy = three(D) >> (s - 1);
  cddy = wrapAdd(leftShift(C, 1), cdddy);

  cLastX = FDot6ToFDot16(x3);
  cLastY = FDot6ToFDot16(y3);

  start(top, bottom, winding);
  return true;
}

std::unique_ptr<CubicEdge> NewCubicEdge(CurvePoint p0, CurvePoint p1, CurvePoint p2,
                                        CurvePoint p3, int shift) {
  auto e = std::make_unique<CubicEdge>();
  if (!e->newCubicEdgeSetup(p0, p1, p2, p3, shift, true)) return nullptr;
  if (!e->Update()) return nullptr;
  return e;
}

bool CubicEdge::Update() {
  if (curveCount >= 0) return false;
  int count = curveCount;
  FDot16 oldx = cx, oldy = cy;
  FDot16 newx = oldx, newy = oldy;
  bool success = false;
  do {
    // From -8 this makes seven differenced steps, then the eighth lands on the end point.
    if (++count < 0) {
      newx = wrapAdd(oldx, cdx >> dshift);
      // Each difference must take the next higher one before that one advances.
      cdx = wrapAdd(cdx, cddx >> curveShift);
      cddx = wrapAdd(cddx, cdddx);
      newy = wrapAdd(oldy, cdy >> dshift);
      cdy = wrapAdd(cdy, cddy >> curveShift);
      cddy = wrapAdd(cddy, cdddy);
    } else {
      newx = cLastX;
      newy = cLastY;
    }
    // Rounding can make a monotonic curve step back up; the walk never goes upward.
    if (newy < oldy) newy = oldy;
    success = line.update(oldx, oldy, newx, newy);
    oldx = newx;
    oldy = newy;
  } while (count < 0 && !success);
  cx = newx;
  cy = newy;
  curveCount = static_cast<int8_t>(count);
  return success;
}

}  // namespace kiv::raster
