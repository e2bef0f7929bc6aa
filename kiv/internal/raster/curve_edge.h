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

#include <cstdint>
#include <memory>
#include <optional>

#include "kiv/internal/raster/fixed.h"

namespace kiv::raster {

// A device-space point handed to the edge constructors.
struct CurvePoint {
  float X = 0;
  float Y = 0;
};

class QuadraticEdge;
class CubicEdge;

// One straight segment; also the current segment of a curve.
struct LineEdge {
  int32_t Prev = -1;    // list link, unused
  int32_t Next = -1;    // list link, unused
  FDot16 X = 0;         // supersampled X at the centre of row FirstY
  FDot16 DX = 0;        // change of X per row (dx/dy)
  int32_t FirstY = 0;   // first row covered
  int32_t LastY = 0;    // last row covered, inclusive
  int8_t Winding = 1;   // +1 runs toward larger Y, -1 toward smaller Y

  bool IsVertical() const { return DX == 0; }

 private:
  friend class QuadraticEdge;
  friend class CubicEdge;
  // Re-aims the edge at the segment (x0, y0)-(x1, y1), FDot16 supersampled with
  // y0 <= y1; false (edge unchanged) when the segment covers no row.
  bool update(FDot16 x0, FDot16 y0, FDot16 x1, FDot16 y1);
};

// The edge of p0-p1, or none when it covers no row.
std::optional<LineEdge> NewLineEdge(CurvePoint p0, CurvePoint p1, int shift);

// A Y-monotonic quadratic walked in curveCount = 2^k segments.
class QuadraticEdge {
 public:
  int32_t TopY = 0;     // first row
  int32_t BottomY = 0;  // row after the last (exclusive)

  int8_t CurveCount() const { return curveCount; }
  // Advances to the next segment that covers a row; false when the curve is used up.
  bool Update();

 private:
  friend struct CurveEdgeVariant;
  friend std::unique_ptr<QuadraticEdge> NewQuadraticEdge(CurvePoint, CurvePoint, CurvePoint,
                                                         int);
  bool newQuadraticEdgeSetup(CurvePoint p0, CurvePoint p1, CurvePoint p2, int shift);

  LineEdge line;            // current segment
  int8_t curveCount = 0;    // segments left, counting down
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
class CubicEdge {
 public:
  int32_t TopY = 0;     // first row
  int32_t BottomY = 0;  // row after the last (exclusive)

  int8_t CurveCount() const { return curveCount; }
  // Advances to the next segment that covers a row; false when the curve is used up.
  bool Update();

 private:
  friend struct CurveEdgeVariant;
  friend std::unique_ptr<CubicEdge> NewCubicEdge(CurvePoint, CurvePoint, CurvePoint,
                                                 CurvePoint, int);
  bool newCubicEdgeSetup(CurvePoint p0, CurvePoint p1, CurvePoint p2, CurvePoint p3, int shift,
                         bool sortY);

  LineEdge line;            // current segment
  int8_t curveCount = 0;    // -(2^curveShift), counting up toward 0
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
