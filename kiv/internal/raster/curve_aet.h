// The active edge table of the analytic filler: the edges that reach the current pixel
// row, each a reference into the edge builder whose curves step as the rows advance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kiv/internal/raster/curve_edge.h"

namespace kiv::raster {

struct aetEntry {
  CurveEdgeVariant edge;
  int32_t nextY = 0;  // row after the entry's segment when it was inserted
};

class CurveAwareAET {
 public:
  CurveAwareAET() { edges.reserve(64); }

  void Reset() { edges.clear(); }
  // Appends an edge that has a current segment; others are ignored.
  void Insert(const CurveEdgeVariant& e);
  // Drops every entry whose bottom row (exclusive) is at or above ySubpixel, keeping order.
  void RemoveExpiredSubpixel(int32_t ySubpixel);
  // Orders by the current segment's X, then DX.
  void SortByX();
  template <typename Fn>
  void ForEach(Fn&& fn) {
    for (aetEntry& e : edges) fn(e);
  }
  int64_t Len() const { return static_cast<int64_t>(edges.size()); }
  bool IsEmpty() const { return edges.empty(); }

 private:
  std::vector<aetEntry> edges;
};

}  // namespace kiv::raster
