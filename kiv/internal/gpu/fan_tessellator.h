// Triangle fans for stencil-then-cover: every contour becomes a fan of triangles around
// its first point, curves flattened on the way. Overlaps and the triangles' facing are
// what the stencil pass counts, so no triangulation or sorting is needed.
//
//   FanTessellator fan;
//   if (fan.TessellatePath(path.Elements()) > 0) queue(fan.Vertices(), fan.CoverQuad());
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "kiv/path.h"

namespace kiv::internal::gpu {

// Floats a path fill's fan has room for before it grows.
inline constexpr size_t fanInitialVertexCapacity = 256;

// Whether all of a path's points, control points too, lie within a 64th of a pixel of one
// line (as under a singular transform): its curves lie in their points' hull, so its fill
// has next to no area, and what a sample could find in it is its points' rounding.
bool PathIsHairline(std::span<const kiv::PathElement> elements);

class FanTessellator {
 public:
  explicit FanTessellator(size_t capacity = fanInitialVertexCapacity) {
    vertices.reserve(capacity);
  }

  // Appends the fans of `elements` (target pixels) and returns the vertex count so far
  // (floats / 2). Lines and curves after a Close without a MoveTo start a new contour at
  // the closed one's start, as the CPU fill does; elements before the first MoveTo are
  // ignored. An element with a point that is not finite in float32 is dropped whole and
  // the current point stays, as in the CPU fill.
  size_t TessellatePath(std::span<const kiv::PathElement> elements);

  // x, y pairs in target pixels, three pairs per triangle.
  const std::vector<float>& Vertices() const { return vertices; }
  // The vertices, leaving the tessellator empty of them.
  std::vector<float> TakeVertices() { return std::move(vertices); }
  // Two triangles over the bounds of the on-curve points grown by one pixel on each side.
  std::array<float, 12> CoverQuad() const;

 private:
  struct pt {
    double x, y;
  };
  void addBounds(pt p);
  void emit(pt f, pt a, pt b);
  // `whole`: the loop is a contour of the path, not a coarser contour of its runs.
  void fanContour(std::span<const pt> loop, bool whole);
  void endContour();
  void flattenQuadFan(pt p0, pt c, pt p1, int depth);
  void flattenCubicFan(pt p0, pt c1, pt c2, pt p1, int depth);

  std::vector<float> vertices;
  std::vector<pt> contour;  // the current contour's points, flattened
  std::array<float, 4> bounds{};  // min x, min y, max x, max y
  bool hasBounds = false;
};

}  // namespace kiv::internal::gpu
