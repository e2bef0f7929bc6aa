// Scan-conversion edges in fixed point.
//
// A device-space segment is scaled into supersampled space: with anti-aliasing shift s a
// coordinate v becomes the FDot6 value v * 2^(s+6), so one "row" (sub-scanline) is
// 1/2^s pixel. An edge records the rows it covers and the FDot16 X (same supersampled
// units) at the centre of its first row together with the slope. Curves walk themselves
// as a chain of line segments by forward differencing: each step adds the first
// difference to the point and the second (and third) to the first, so stepping needs no
// multiplication and no allocation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/numeric.h"

#include "kiv/internal/raster/fixed.h"

namespace kiv::raster {

// A device-space point handed to the edge constructors.
struct CurvePoint {
  float X = 0;
  float Y = 0;
};

class QuadraticEdge;
class CubicEdge;
struct LineEdge;
inline std::optional<LineEdge> NewLineEdge(CurvePoint p0, CurvePoint p1, int shift);

// One straight segment; also the current segment of a curve.
struct LineEdge {
  int32_t Prev = -1;    // list link, unused
  int32_t Next = -1;    // list link, unused
  FDot16 X = 0;         // supersampled X at the centre of row FirstY
  FDot16 DX = 0;        // change of X per row (dx/dy)
  int32_t FirstY = 0;   // first row covered
  int32_t LastY = 0;    // last row covered, inclusive
  int8_t Winding = 1;   // +1 runs toward larger Y, -1 toward smaller Y
  // The segment's own upper and lower end (FDot6 supersampled Y). The rows stretch up to
  // half a row beyond them; the filler continues the segment vertically there, so two
  // segments meeting at a Y extremum inside a row close exactly instead of crossing.
  FDot6 Y0 = 0;
  FDot6 Y1 = 0;
  // DX as float32 pixels of X per pixel of Y: the slope the filler steps with. On edges
  // longer than exactSlopeRows rows it is the exact quotient instead (and X is rounded,
  // not truncated): DX's truncation, up to one FDot16 unit per row, would drift X by up
  // to rows x 2^-16 supersampled pixels, a sixteenth of a pixel down an 8K target.
  float FloatDX = 0;

  bool IsVertical() const { return DX == 0; }

 private:
  friend class QuadraticEdge;
  friend class CubicEdge;
  friend std::optional<LineEdge> NewLineEdge(CurvePoint, CurvePoint, int);
  // Re-aims the edge at the segment (x0, y0)-(x1, y1), FDot16 supersampled with
  // y0 <= y1; false (edge unchanged) when the segment covers no row.
  bool update(FDot16 x0, FDot16 y0, FDot16 x1, FDot16 y1);
  // The same with FDot6 end points.
  bool aim(FDot6 x0, FDot6 y0, FDot6 x1, FDot6 y1);
};

namespace detail {
// Scales a device-space coordinate into supersampled FDot6: float multiply, then
// truncation toward zero (saturating, so huge or non-finite input stays defined).
inline int32_t toFDot6(float v, float scale) {
  const float s = v * scale;
  // The common in-range case without the long double comparisons of SaturatingCast.
  if (s > -2147483648.0f && s < 2147483648.0f) return static_cast<int32_t>(s);
  return base::SaturatingCast<int32_t>(s);
}

// Rows beyond which an edge keeps its exact slope: up to it DX's truncation drifts X by
// at most 2^-8 supersampled pixels (a quarter level of coverage with 4 rows per pixel).
inline constexpr int64_t exactSlopeRows = 256;

inline float scaleFor(int shift) {
  const int e = shift + 6;
  return e >= 0 && e < 31 ? static_cast<float>(int32_t{1} << e) : std::ldexp(1.0f, e);
}
}  // namespace detail

inline bool LineEdge::aim(FDot6 x0, FDot6 y0, FDot6 x1, FDot6 y1) {
  const int32_t top = FDot6Round(y0);
  const int32_t bottom = FDot6Round(y1);
  if (top == bottom) return false;
  const FDot16 slope = FDot6Div(wrapSub(x1, x0), wrapSub(y1, y0));
  const FDot6 dy = computeDY(top, y0);
  if (x0 != x1 && int64_t{bottom} - top > detail::exactSlopeRows) {
    // Double holds the 32-bit end points' differences and their quotient exactly enough.
    const double exact = static_cast<double>(int64_t{x1} - x0) /
                         static_cast<double>(int64_t{y1} - y0);
    const double x = std::round((x0 + exact * dy) * 1024.0);  // FDot6 to FDot16
    X = static_cast<FDot16>(std::clamp(x, -2147483647.0, 2147483647.0));
    FloatDX = static_cast<float>(exact);
  } else {
    X = FDot6ToFDot16(wrapAdd(x0, FDot16Mul(slope, dy)));
    FloatDX = FDot16ToFloat32(slope);
  }
  DX = slope;
  FirstY = top;
  LastY = wrapSub(bottom, 1);
  Y0 = y0;
  Y1 = y1;
  return true;
}

// The edge of p0-p1, or none when it covers no row. Inline: the edge builder makes one
// per flattened line.
inline std::optional<LineEdge> NewLineEdge(CurvePoint p0, CurvePoint p1, int shift) {
  const float scale = detail::scaleFor(shift);
  int32_t x0 = detail::toFDot6(p0.X, scale), y0 = detail::toFDot6(p0.Y, scale);
  int32_t x1 = detail::toFDot6(p1.X, scale), y1 = detail::toFDot6(p1.Y, scale);
  LineEdge e;
  if (y1 < y0) {
    std::swap(x0, x1);
    std::swap(y0, y1);
    e.Winding = -1;
  }
  if (!e.aim(x0, y0, x1, y1)) return std::nullopt;
  return e;
}

// What the two curve edges share: the rows they span, the current segment and the
// count of segments still to walk.
class curveEdgeBase {
 public:
  int32_t TopY = 0;     // first row
  int32_t BottomY = 0;  // row after the last (exclusive)

  int8_t CurveCount() const { return curveCount; }

 protected:
  friend struct CurveEdgeVariant;
  // Sets the rows and puts the segment before the first step (X and DX 0).
  void start(int32_t top, int32_t bottom, int8_t winding);

  LineEdge line;          // current segment
  int8_t curveCount = 0;  // quadratic: segments left, counting down; cubic: -(segments
                          // left), counting up toward 0
};

// A Y-monotonic quadratic walked in curveCount = 2^k segments.
class QuadraticEdge : public curveEdgeBase {
 public:
  // Advances to the next segment that covers a row; false when the curve is used up.
  bool Update();

 private:
  friend std::unique_ptr<QuadraticEdge> NewQuadraticEdge(CurvePoint, CurvePoint, CurvePoint,
                                                         int);
  bool newQuadraticEdgeSetup(CurvePoint p0, CurvePoint p1, CurvePoint p2, int shift);

  uint8_t curveShift = 0;   // bias of the first difference (k - 1)
  FDot16 qx = 0, qy = 0;    // current point, supersampled
  int32_t qdx = 0, qdy = 0;    // first difference, scaled by 2^curveShift
  int32_t qddx = 0, qddy = 0;  // second difference
  FDot16 qLastX = 0, qLastY = 0;  // end point
};

// The edge of a Y-monotonic quadratic positioned on its first non-empty segment, or none.
std::unique_ptr<QuadraticEdge> NewQuadraticEdge(CurvePoint p0, CurvePoint p1, CurvePoint p2,
                                                int shift);

// A Y-monotonic cubic walked in 2^curveShift segments.
class CubicEdge : public curveEdgeBase {
 public:
  // Advances to the next segment that covers a row; false when the curve is used up.
  bool Update();

 private:
  friend std::unique_ptr<CubicEdge> NewCubicEdge(CurvePoint, CurvePoint, CurvePoint,
                                                 CurvePoint, int);
  bool newCubicEdgeSetup(CurvePoint p0, CurvePoint p1, CurvePoint p2, CurvePoint p3, int shift,
                         bool sortY);

  uint8_t curveShift = 0;   // log2 of the segment count
  uint8_t dshift = 0;       // down-shift applied to the first difference
  FDot16 cx = 0, cy = 0;    // current point, supersampled
  int32_t cdx = 0, cdy = 0, cddx = 0, cddy = 0, cdddx = 0, cdddy = 0;  // differences
  FDot16 cLastX = 0, cLastY = 0;  // end point
};

// The edge of a cubic (Y-ordered, monotonic) on its first non-empty segment, or none.
std::unique_ptr<CubicEdge> NewCubicEdge(CurvePoint p0, CurvePoint p1, CurvePoint p2,
                                        CurvePoint p3, int shift);

enum class EdgeType : int64_t { EdgeTypeLine = 0, EdgeTypeQuadratic = 1, EdgeTypeCubic = 2 };
inline constexpr EdgeType EdgeTypeLine = EdgeType::EdgeTypeLine;
inline constexpr EdgeType EdgeTypeQuadratic = EdgeType::EdgeTypeQuadratic;
inline constexpr EdgeType EdgeTypeCubic = EdgeType::EdgeTypeCubic;

// A tagged reference to one edge; only the pointer that matches Type is set.
struct CurveEdgeVariant {
  EdgeType Type = EdgeTypeLine;
  LineEdge* Line = nullptr;
  QuadraticEdge* Quadratic = nullptr;
  CubicEdge* Cubic = nullptr;

  // The line itself, or a curve's current segment; null for a mismatched variant.
  LineEdge* AsLine() const;
  int32_t TopY() const;
  // Row after the last covered row.
  int32_t BottomY() const;
};

inline LineEdge* CurveEdgeVariant::AsLine() const {
  switch (Type) {
    case EdgeTypeLine:
      return Line;
    case EdgeTypeQuadratic:
      return Quadratic != nullptr ? &Quadratic->line : nullptr;
    case EdgeTypeCubic:
      return Cubic != nullptr ? &Cubic->line : nullptr;
  }
  return nullptr;
}

inline int32_t CurveEdgeVariant::TopY() const {
  switch (Type) {
    case EdgeTypeLine:
      return Line != nullptr ? Line->FirstY : 0;
    case EdgeTypeQuadratic:
      return Quadratic != nullptr ? Quadratic->TopY : 0;
    case EdgeTypeCubic:
      return Cubic != nullptr ? Cubic->TopY : 0;
  }
  return 0;
}

inline int32_t CurveEdgeVariant::BottomY() const {
  switch (Type) {
    case EdgeTypeLine:
      return Line != nullptr ? wrapAdd(Line->LastY, 1) : 0;
    case EdgeTypeQuadratic:
      return Quadratic != nullptr ? Quadratic->BottomY : 0;
    case EdgeTypeCubic:
      return Cubic != nullptr ? Cubic->BottomY : 0;
  }
  return 0;
}

}  // namespace kiv::raster
