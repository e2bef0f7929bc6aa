#include "kiv/internal/raster/curve_aet.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace kiv::raster {

namespace {

// X then DX of the current segment as one ordered key.
int64_t sortKey(const LineEdge& l) {
  return static_cast<int64_t>(static_cast<uint64_t>(int64_t{l.X}) << 32) +
         (int64_t{l.DX} - std::numeric_limits<int32_t>::min());
}

}  // namespace

void CurveAwareAET::Insert(const CurveEdgeVariant& e) {
  const LineEdge* line = e.AsLine();
  if (line == nullptr) return;
  edges.push_back({e, wrapAdd(line->LastY, 1), sortKey(*line)});
}

void CurveAwareAET::RemoveExpiredSubpixel(int32_t ySubpixel) {
  size_t kept = 0, keptSorted = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (edges[i].edge.BottomY() <= ySubpixel) continue;
    if (i < sortedPrefix) ++keptSorted;
    edges[kept++] = edges[i];
  }
  edges.resize(kept);
  sortedPrefix = keptSorted;
}

void CurveAwareAET::SortByX() {
  // A line keeps its segment; only curves that stepped need their key refreshed.
  for (aetEntry& e : edges) {
    if (e.edge.Type != EdgeTypeLine) e.key = sortKey(*e.edge.AsLine());
  }
  const auto less = [](const aetEntry& a, const aetEntry& b) { return a.key < b.key; };
  // Entries kept from the previous row change order little (insertion sort is near
  // linear there); entries inserted since are sorted on their own and merged in.
  const size_t n = std::min(sortedPrefix, edges.size());
  for (size_t i = 1; i < n; ++i) {
    if (!less(edges[i], edges[i - 1])) continue;
    const aetEntry e = edges[i];
    size_t j = i;
    while (j > 0 && less(e, edges[j - 1])) {
      edges[j] = edges[j - 1];
      --j;
    }
    edges[j] = e;
  }
  const auto mid = edges.begin() + static_cast<std::ptrdiff_t>(n);
  if (mid != edges.end()) {
    std::sort(mid, edges.end(), less);
    if (n > 0) {
      scratch.resize(edges.size());
      std::merge(edges.begin(), mid, mid, edges.end(), scratch.begin(), less);
      edges.swap(scratch);
    }
  }
  sortedPrefix = edges.size();
}

}  // namespace kiv::raster
