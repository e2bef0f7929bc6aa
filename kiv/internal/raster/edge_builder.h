// The edge builder: turns a path into fixed-point edges for the analytic filler.
//
// Points are mapped through a Transform and, with a clip rectangle, lines are cut at its
// top and bottom and pinned to its left and right sides as vertical lines (so a shape
// that leaves the rectangle sideways keeps its winding). Curves are either flattened into
// lines (bounded recursion) or chopped at their Y extrema into monotonic pieces that stay
// curve edges. Vertical line edges that continue or cancel the previous one are merged.
// Every subpath is filled as closed. Non-finite points are dropped with their verb, so
// they never reach fixed-point code.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/internal/raster/curve_edge.h"
#include "kiv/internal/raster/path_like.h"

namespace kiv::raster {

// A clip rectangle in device pixels.
struct Rect {
  float MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  bool IsEmpty() const { return MinX >= MaxX || MinY >= MaxY; }
};

// A line as a compute rasterizer takes it, device pixels: P0 the end of smaller Y.
struct TiloraLine {
  float P0[2] = {0, 0};
  float P1[2] = {0, 0};
  bool IsDown = false;  // the line as added runs toward larger Y
};

// Bounding box, device pixels, of every point that reached the line or curve adders.
struct edgeBounds {
  float minX = std::numeric_limits<float>::max();
  float minY = std::numeric_limits<float>::max();
  float maxX = -std::numeric_limits<float>::max();
  float maxY = -std::numeric_limits<float>::max();
  bool empty = true;

  void unionPoint(float x, float y);
};
inline edgeBounds newEmptyBounds() { return edgeBounds{}; }

class EdgeBuilder {
 public:
  explicit EdgeBuilder(int aaShift);

  // Empties the edge lists (keeping their storage) and the bounds, and puts the pen at
  // (0, 0).
  void Reset();
  void SetClipRect(std::optional<Rect> r) { clipRect = r; }
  void SetFlattenCurves(bool on) { flattenCurves = on; }
  void SetFlattenTolerance(float t) { flattenTolerance = t; }
  // Whether flattened lines are also kept as TiloraLines (on by default); the analytic
  // filler reads only the edges.
  void SetRecordTiloraLines(bool on) { recordTiloraLines = on; }
  // Whether lines also become fixed-point edges (on by default); the cell filler reads
  // only the TiloraLines, so with flattening on it can skip building them.
  void SetBuildEdges(bool on) { buildEdges = on; }
  // The tolerance curves are flattened with, device pixels.
  float FlattenTolerance() const { return effectiveFlattenTolerance(); }
  // Whether flattening the cubic gives the single line from its start to its end: then
  // adding that line instead adds the same edges.
  bool CubicFlattensToLine(float x0, float y0, float c1x, float c1y, float c2x, float c2y,
                           float x1, float y1) const;

  Rect Bounds() const { return {bounds.minX, bounds.minY, bounds.maxX, bounds.maxY}; }
  int AAShift() const { return aaShift; }
  int64_t EdgeCount() const {
    return static_cast<int64_t>(lineEdges.size() + quadraticEdges.size() + cubicEdges.size());
  }
  bool IsEmpty() const {
    return lineEdges.empty() && quadraticEdges.empty() && cubicEdges.empty() &&
           tiloraLines.empty();
  }
  const std::vector<TiloraLine>& TiloraLines() const { return tiloraLines; }

  // Adds the path's edges; a null or empty path adds nothing. Edges accumulate until Reset.
  void BuildFromPath(const PathLike* path, const Transform& transform);

  // A path added a verb at a time in device pixels, as BuildFromPath adds its verbs: a
  // verb with a non-finite point is dropped, and each subpath is closed by a line to its
  // start when the next one begins or at EndPath, after which a path starts at (0, 0).
  //
  //   eb.MoveTo(0, 0), eb.LineTo(4, 0), eb.LineTo(0, 4), eb.EndPath();
  void MoveTo(float x, float y) {
    if (finite(x, y)) moveTo(x, y);
  }
  void LineTo(float x, float y) {
    if (finite(x, y)) lineTo(x, y);
  }
  void QuadTo(float cx, float cy, float x, float y) {
    if (finite(cx, cy) && finite(x, y)) quadTo(cx, cy, x, y);
  }
  void CubicTo(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    if (finite(c1x, c1y) && finite(c2x, c2y) && finite(x, y)) cubicTo(c1x, c1y, c2x, c2y, x, y);
  }
  void Close() {
    if (penX != startX || penY != startY) addLine(penX, penY, startX, startY);
    penX = startX;
    penY = startY;
  }
  void EndPath() {
    Close();
    penX = penY = startX = startY = 0;
  }

  // Every edge, stably sorted by top row (lines, then quadratics, then cubics on ties).
  // Line variants point into the builder: add no edges while the result is in use.
  std::vector<CurveEdgeVariant> AllEdges();
  // The same into out, reusing its storage.
  void AllEdgesInto(std::vector<CurveEdgeVariant>& out);

  // The line edges, in the order kept.
  const std::vector<LineEdge>& LineEdges() const { return lineEdges; }

 private:
  float effectiveFlattenTolerance() const {
    return flattenTolerance > 0 ? flattenTolerance : 0.1f;
  }
  static bool finite(float x, float y) { return std::isfinite(x) && std::isfinite(y); }
  // The verbs of a path, finite points only, from the pen.
  void moveTo(float x, float y) {
    Close();
    startX = penX = x;
    startY = penY = y;
  }
  void lineTo(float x, float y) {
    addLine(penX, penY, x, y);
    penX = x;
    penY = y;
  }
  void quadTo(float cx, float cy, float x, float y) {
    addQuad(penX, penY, cx, cy, x, y);
    penX = x;
    penY = y;
  }
  void cubicTo(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    addCubic(penX, penY, c1x, c1y, c2x, c2y, x, y);
    penX = x;
    penY = y;
  }
  void addLine(float x0, float y0, float x1, float y1);
  void addLineUnclipped(float x0, float y0, float x1, float y1);
  void addLineClippedX(float x0, float y0, float x1, float y1);
  void addQuad(float x0, float y0, float cx, float cy, float x1, float y1);
  void addCubic(float x0, float y0, float c1x, float c1y, float c2x, float c2y, float x1,
                float y1);
  void flattenQuad(float x0, float y0, float cx, float cy, float x1, float y1, int depth);
  void flattenCubic(float x0, float y0, float c1x, float c1y, float c2x, float c2y, float x1,
                    float y1, int depth);

  std::vector<LineEdge> lineEdges;
  std::vector<std::unique_ptr<QuadraticEdge>> quadraticEdges;
  std::vector<std::unique_ptr<CubicEdge>> cubicEdges;
  std::vector<TiloraLine> tiloraLines;
  std::vector<uint32_t> rowStart;  // AllEdgesInto's counting sort, reused
  int aaShift;
  bool flattenCurves = false;
  bool recordTiloraLines = true;
  bool buildEdges = true;
  float flattenTolerance = 0;      // device pixels; 0 or less means 0.1
  std::optional<Rect> clipRect;    // device pixels
  bool insideClip = false;         // while building: every point lies inside clipRect
  float penX = 0, penY = 0;        // the current point of the path being added
  float startX = 0, startY = 0;    // the start of its subpath
  edgeBounds bounds;
};

inline EdgeBuilder NewEdgeBuilder(int aaShift) { return EdgeBuilder(aaShift); }

enum combineResult { combineNo = 0, combinePartial = 1, combineTotal = 2 };
// Merges a new vertical edge into the previous one where they continue or cancel.
combineResult combineVertical(const LineEdge& edge, LineEdge& last);

}  // namespace kiv::raster
