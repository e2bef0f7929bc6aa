#include "kiv/internal/raster/analytic_filler.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace kiv::raster {
namespace {

// The carried sweep is recomputed from the segment every few columns to stop float drift.
constexpr int64_t accResetInterval = 4;

float applyRule(float w, FillRule rule) {
  switch (rule) {
    case FillRuleNonZero:
      return std::min(std::fabs(w), 1.0f);
    case FillRuleEvenOdd: {
      const double v = std::fmod(std::fabs(static_cast<double>(w)), 2.0);
      return static_cast<float>(v > 1 ? 2 - v : v);
    }
  }
  return 0;
}

uint8_t toAlpha(float c) {
  if (!(c > 0)) return 0;  // also NaN
  return static_cast<uint8_t>(std::min(c, 1.0f) * 255.0f);
}

}  // namespace

AnalyticFiller::AnalyticFiller(int64_t width, int64_t height)
    : width(std::max<int64_t>(width, 0)),
      height(std::max<int64_t>(height, 0)),
      alphaRuns(std::max<int64_t>(width, 1)),
      coverage(static_cast<size_t>(this->width)),
      winding(static_cast<size_t>(this->width)),
      carry(static_cast<size_t>(this->width) + 1) {}

void AnalyticFiller::Reset() {
  aet.Reset();
  alphaRuns.Reset();
  edgeIdx = 0;
}

void AnalyticFiller::Fill(EdgeBuilder& eb, FillRule fillRule,
                          const std::function<void(int64_t, AlphaRuns&)>& callback) {
  if (eb.IsEmpty()) return;
  const Rect b = eb.Bounds();
  const int32_t aaScale = int32_t{1} << eb.AAShift();
  aet.Reset();
  edgeIdx = 0;
  std::vector<CurveEdgeVariant> edges = eb.AllEdges();

  const int64_t yStart = std::max<int64_t>(0, base::SaturatingCast<int64_t>(std::floor(b.MinY)));
  const int64_t yEnd = std::min(height, base::SaturatingCast<int64_t>(std::ceil(b.MaxY)));
  std::fill(winding.begin(), winding.end(), 0.0f);
  std::fill(carry.begin(), carry.end(), 0.0f);
  for (int64_t y = yStart; y < yEnd; ++y) {
    processRow(y, aaScale, edges, fillRule);
    callback(y, alphaRuns);
  }
}

void AnalyticFiller::processRow(int64_t y, int32_t aaScale, std::vector<CurveEdgeVariant>& edges,
                                FillRule fillRule) {
  touched.clear();
  const int32_t ySub = static_cast<int32_t>(aaScale * y);
  aet.RemoveExpiredSubpixel(ySub);
  while (edgeIdx < edges.size() && edges[edgeIdx].TopY() < ySub + aaScale) {
    aet.Insert(edges[edgeIdx]);
    ++edgeIdx;
  }
  aet.SortByX();
  aet.ForEach([&](aetEntry& e) { accumulateEntry(e, ySub, aaScale); });
  emitRuns(y, fillRule);
}

void AnalyticFiller::accumulateEntry(aetEntry& entry, int32_t ySub, int32_t aaScale) {
  const float yPix = static_cast<float>(ySub) / static_cast<float>(aaScale);
  const float yPixEnd = yPix + 1;
  for (;;) {
    const LineEdge* line = entry.edge.AsLine();
    if (line == nullptr || line->FirstY >= ySub + aaScale) return;
    const int64_t segEnd = int64_t{line->LastY} + 1;
    if (ySub < segEnd) {
      addSegment(*line, yPix, yPixEnd, static_cast<float>(aaScale));
      if (segEnd >= ySub + aaScale) return;
    }
    bool stepped = false;
    if (entry.edge.Type == EdgeTypeQuadratic && entry.edge.Quadratic->CurveCount() > 0) {
      stepped = entry.edge.Quadratic->Update();
    } else if (entry.edge.Type == EdgeTypeCubic && entry.edge.Cubic->CurveCount() < 0) {
      stepped = entry.edge.Cubic->Update();
    }
    if (!stepped) return;
  }
}

// Adds one segment's signed area within the pixel row [yPix, yPixEnd), float32 pixels.
void AnalyticFiller::addSegment(const LineEdge& line, float yPix, float yPixEnd,
                                float aaScale) {
  const float sign = static_cast<float>(line.Winding);
  const float topY = static_cast<float>(line.FirstY) / aaScale;
  const float bottomY = static_cast<float>(int64_t{line.LastY} + 1) / aaScale;
  const float dxdy = FDot16ToFloat32(line.DX);
  // X is the segment's X at the centre of row FirstY; step back half a row to its top.
  const float xTop = FDot16ToFloat32(line.X) / aaScale - dxdy * (0.5f / aaScale);

  const float y0 = std::max(yPix, topY);
  const float y1 = std::min(yPixEnd, bottomY);
  const float dy = y1 - y0;
  if (!(dy > 0)) return;
  const float x0 = (y0 - topY) * dxdy + xTop;
  const float x1 = (y1 - topY) * dxdy + xTop;
  float ySlope = x1 == x0 ? 1e10f : dy / (x1 - x0);
  if (!std::isfinite(ySlope)) ySlope = 1e10f;
  const float xPerY = 1 / ySlope;
  const float minX = std::min(x0, x1);
  const float maxX = std::max(x0, x1);
  const auto w = static_cast<float>(width);
  if (minX >= w) return;
  if (maxX < 0) {
    carry[0] += dy * sign;
    touch(0, 1);
    return;
  }
  const auto yAt = [&](float x) { return std::clamp((x - x0) * ySlope + y0, y0, y1); };

  // d: the segment's signed height left of pixel 0, which every pixel of the row sees.
  float d = 0;
  if (x0 < 0 || x1 < 0) {
    const float yc = std::clamp(y0 - ySlope * x0, y0, y1);
    d = (x0 < 0 ? std::fabs(yc - y0) : std::fabs(y1 - yc)) * sign;
  }
  const int64_t xs = std::max<int64_t>(0, static_cast<int64_t>(minX));
  const int64_t xe = std::min(width, static_cast<int64_t>(std::min(maxX, w)) + 2);
  const float yStart = yAt(static_cast<float>(xs));
  if (d != 0) {
    carry[0] += d;
    carry[xs] -= d;
    touch(0, 1);
  }
  float acc = d;
  // A column's right side is the next column's left side: carry yl and xl over.
  float yl = yStart;
  float xl = x0 + (yl - y0) * xPerY;
  for (int64_t c = xs; c < xe; ++c) {
    const auto fc = static_cast<float>(c);
    if (c > xs && (c - xs) % accResetInterval == 0) {
      acc = std::fabs(yl - yStart) * sign + d;
    }
    const float yr = yAt(fc + 1);
    const float xr = x0 + (yr - y0) * xPerY;
    winding[c] += (2 * (fc + 1) - xr - xl) * 0.5f * std::fabs(yr - yl) * sign + acc;
    acc += std::fabs(yr - yl) * sign;
    yl = yr;
    xl = xr;
  }
  // Pixels right of the span see the segment's whole sweep in this row.
  carry[xe] += std::fabs(yAt(static_cast<float>(xe)) - yStart) * sign + d;
  touch(xs, xe + 1);
}

void AnalyticFiller::emitRuns(int64_t y, FillRule fillRule) {
  alphaRuns.Reset();
  if (WindingCallback) {
    // The hook sees the full accumulated row; the carries are folded into winding.
    float run = 0;
    for (int64_t c = 0; c < width; ++c) {
      run += carry[c];
      carry[c] = 0;
      winding[c] += run;
    }
    carry[width] = 0;
    WindingCallback(y, winding);
    touched.assign(1, {0, width});
  }
  if (touched.empty()) return;
  // Entries were visited in X order, so the ranges are nearly sorted: insertion sort.
  for (size_t i = 1; i < touched.size(); ++i) {
    const std::pair<int64_t, int64_t> t = touched[i];
    size_t j = i;
    while (j > 0 && t < touched[j - 1]) {
      touched[j] = touched[j - 1];
      --j;
    }
    touched[j] = t;
  }

  float run = 0;
  int64_t spanStart = 0;
  uint8_t spanAlpha = 0;
  // Spans arrive left to right on a fresh row; adding each as a middle run moves the
  // runs' search offset to its end, so a row costs its span count, not its square.
  const auto setAlpha = [&](int64_t x, uint8_t a) {
    if (a == spanAlpha) return;
    if (spanAlpha != 0 && x > spanStart) {
      alphaRuns.AddWithCoverage(spanStart, 0, x - spanStart, 0, spanAlpha);
    }
    spanStart = x;
    spanAlpha = a;
  };
  int64_t pos = 0;  // pixels before pos are done
  for (size_t i = 0; i < touched.size();) {
    // Merge the overlapping ranges starting here.
    const int64_t lo = std::max(touched[i].first, pos);
    int64_t hi = touched[i].second;
    for (++i; i < touched.size() && touched[i].first <= hi; ++i) hi = std::max(hi, touched[i].second);
    if (lo > pos) setAlpha(pos, toAlpha(applyRule(run, fillRule)));  // constant stretch
    for (int64_t c = lo; c < hi; ++c) {
      run += carry[c];
      carry[c] = 0;
      const float cov = applyRule(winding[c] + run, fillRule);
      winding[c] = 0;
      coverage[c] = cov;
      setAlpha(c, toAlpha(cov));
    }
    pos = std::max(pos, hi);
  }
  carry[width] = 0;
  if (pos < width) setAlpha(pos, toAlpha(applyRule(run, fillRule)));
  setAlpha(width, 0);
}

void FillToBuffer(EdgeBuilder& eb, int64_t width, int64_t height, FillRule fillRule,
                  std::span<uint8_t> buffer) {
  if (width < 0 || height < 0) return;
  const auto w = static_cast<uint64_t>(width);
  if (w != 0 && static_cast<uint64_t>(height) > buffer.size() / w) return;
  AnalyticFiller filler(width, height);
  filler.Fill(eb, fillRule, [&](int64_t y, AlphaRuns& runs) {
    std::span<uint8_t> row = buffer.subspan(static_cast<size_t>(y * width),
                                            static_cast<size_t>(width));
    std::fill(row.begin(), row.end(), uint8_t{0});
    runs.CopyTo(row);
  });
}

}  // namespace kiv::raster
