// The analytic coverage filler: exact-area anti-aliasing, one pixel row at a time.
//
// For each row the active edges add, per pixel, the signed area that they sweep to
// their right within the row (a trapezoid in the pixel the edge crosses plus the edge's
// full signed height in every pixel right of it); the sum folded by the fill rule is the
// coverage. Vertical resolution is the edges' sub-scanline grid, horizontal resolution
// is exact. The constant sweep right of an edge and the part left of the row's first
// pixel are carried as running deltas, and only the pixels from the leftmost to the
// rightmost edge are folded (stretches without an edge eight at a time), so a row costs
// its active edges and their extent, not the target's width. Each edge only adds to
// per-pixel sums, so the table is not kept in X order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "kiv/internal/raster/alpha_runs.h"
#include "kiv/internal/raster/curve_aet.h"
#include "kiv/internal/raster/edge_builder.h"

namespace kiv::raster {

enum class FillRule : int64_t { FillRuleNonZero = 0, FillRuleEvenOdd = 1 };
inline constexpr FillRule FillRuleNonZero = FillRule::FillRuleNonZero;
inline constexpr FillRule FillRuleEvenOdd = FillRule::FillRuleEvenOdd;

class AnalyticFiller {
 public:
  // width and height must not be negative.
  AnalyticFiller(int64_t width, int64_t height);

  void Reset();
  // Changes the target size, keeping the storage when it shrinks (for fillers reused
  // across targets of varying size, such as glyph masks).
  void Resize(int64_t width, int64_t height);
  // Calls callback(y, runs) for every row from the first to the last that the edges'
  // bounds reach, clipped to 0..height-1, in order, empty rows included. The runs are
  // overwritten for the next row. Steps (mutates) the curve edges of eb.
  void Fill(EdgeBuilder& eb, FillRule fillRule,
            const std::function<void(int64_t y, AlphaRuns& runs)>& callback);

  // Optional: sees each row's accumulated winding (width entries) before the fill rule.
  std::function<void(int64_t row, std::span<const float> winding)> WindingCallback;

 private:
  void processRow(int64_t y, int32_t aaScale, FillRule fillRule);
  void accumulateEntry(aetEntry& entry, int32_t ySub, int32_t aaScale);
  void addSegment(const LineEdge& line, float yPix, float yPixEnd, float invScale);
  void addPiece(float y0, float y1, float x0, float x1, float sign);
  // Records that pixels [lo, hi) of winding or carry were written in this row.
  void touch(int64_t lo, int64_t hi) {
    touchLo = std::min(touchLo, lo);
    touchHi = std::max(touchHi, std::min(hi, width));
  }
  void emitRuns(int64_t y, FillRule fillRule);

  int64_t width;
  int64_t height;
  CurveAwareAET aet;
  AlphaRuns alphaRuns;          // max(width, 1) pixels
  std::vector<float> coverage;  // per pixel, after the fill rule (width entries)
  std::vector<float> winding;   // per pixel signed area from edges within their span
  std::vector<float> carry;     // width + 1: delta of the running sweep at each pixel
  // The pixels [touchLo, touchHi) of this row may have winding or carry; outside them
  // the accumulated winding is constant.
  int64_t touchLo = 0;
  int64_t touchHi = 0;
  size_t edgeIdx = 0;           // next edge of the sorted list to enter the table
  std::vector<CurveEdgeVariant> edges;  // the sorted edge list of the current fill
};

inline AnalyticFiller NewAnalyticFiller(int64_t width, int64_t height) {
  return AnalyticFiller(width, height);
}

// Rasterizes eb into an A8 mask of width x height bytes (row y at y * width). Writes
// nothing when buffer is too small; rows the fill visits are cleared first.
void FillToBuffer(EdgeBuilder& eb, int64_t width, int64_t height, FillRule fillRule,
                  std::span<uint8_t> buffer);
// The same with a filler the caller keeps between fills, resized to width x height.
void FillToBuffer(AnalyticFiller& filler, EdgeBuilder& eb, int64_t width, int64_t height,
                  FillRule fillRule, std::span<uint8_t> buffer);

}  // namespace kiv::raster
