#include "kiv/internal/raster/curve_aet.h"

#include <algorithm>
#include <limits>

namespace kiv::raster {

namespace {

// X then DX of the current segment as one ordered key (every entry has a segment:
// Insert takes no other).
int64_t sortKey(const aetEntry& e) {
  const LineEdge& l = *e.edge.AsLine();
  return static_cast<int64_t>(static_cast<uint64_t>(int64_t{l.X}) << 32) +
         (int64_t{l.DX} - std::numeric_limits<int32_t>::min());
}

}  // namespace

void CurveAwareAET::Insert(const CurveEdgeVariant& e) {
  const LineEdge* line = e.AsLine();
  if (line == nullptr) return;
  edges.push_back({e, wrapAdd(line->LastY, 1)});
}

void CurveAwareAET::RemoveExpiredSubpixel(int32_t ySubpixel) {
  std::erase_if(edges, [ySubpixel](const aetEntry& e) { return e.edge.BottomY() <= ySubpixel; });
}

void CurveAwareAET::SortByX() {
  std::sort(edges.begin(), edges.end(),
            [](const aetEntry& a, const aetEntry& b) { return sortKey(a) < sortKey(b); });
}

}  // namespace kiv::raster
