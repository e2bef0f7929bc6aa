#include "kiv/internal/raster/analytic_filler.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/numeric.h"
#include "kiv/internal/raster/segment_area.h"

namespace kiv::raster {
namespace {

float applyRule(float w, FillRule rule) {
  switch (rule) {
    case FillRuleNonZero:
      return std::min(std::fabs(w), 1.0f);
    case FillRuleEvenOdd: {
      // |w| mod 2, exactly: v − 2·floor(v / 2) loses no bit (Sterbenz), so this is the
      // remainder that fmod gives, without its cost.
      const float v = std::fabs(w);
      const float m = v - 2.0f * std::floor(v * 0.5f);
      return m > 1 ? 2 - m : m;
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

void AnalyticFiller::Resize(int64_t w, int64_t h) {
  width = std::max<int64_t>(w, 0);
  height = std::max<int64_t>(h, 0);
  alphaRuns.Resize(std::max<int64_t>(width, 1));
  // winding and carry are all zero between fills, so resizing keeps them zero.
  coverage.resize(static_cast<size_t>(width));
  winding.resize(static_cast<size_t>(width));
  carry.resize(static_cast<size_t>(width) + 1);
}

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
  eb.AllEdgesInto(edges);

  const int64_t yStart = std::max<int64_t>(0, base::SaturatingCast<int64_t>(std::floor(b.MinY)));
  const int64_t yEnd = std::min(height, base::SaturatingCast<int64_t>(std::ceil(b.MaxY)));
  // winding and carry are all zero here: every row clears what it wrote as it folds it.
  for (int64_t y = yStart; y < yEnd; ++y) {
    processRow(y, aaScale, fillRule);
    callback(y, alphaRuns);
  }
}

void AnalyticFiller::processRow(int64_t y, int32_t aaScale, FillRule fillRule) {
  touchLo = width;
  touchHi = 0;
  const int32_t ySub = static_cast<int32_t>(aaScale * y);
  aet.RemoveExpiredSubpixel(ySub);
  while (edgeIdx < edges.size() && edges[edgeIdx].TopY() < ySub + aaScale) {
    aet.Insert(edges[edgeIdx]);
    ++edgeIdx;
  }
  // Each entry only adds to per-pixel sums, so the table's order changes nothing but
  // float rounding: it is not sorted.
  aet.ForEach([&](aetEntry& e) { accumulateEntry(e, ySub, aaScale); });
  emitRuns(y, fillRule);
}

void AnalyticFiller::accumulateEntry(aetEntry& entry, int32_t ySub, int32_t aaScale) {
  const float invScale = 1.0f / static_cast<float>(aaScale);  // a power of two: exact
  const float yPix = static_cast<float>(ySub) * invScale;
  const float yPixEnd = yPix + 1;
  if (entry.edge.Type == EdgeTypeLine) {  // no next segment
    const LineEdge& line = *entry.edge.Line;
    if (line.FirstY < ySub + aaScale && ySub < int64_t{line.LastY} + 1) {
      addSegment(line, yPix, yPixEnd, invScale);
    }
    return;
  }
  for (;;) {
    const LineEdge* line = entry.edge.AsLine();
    if (line == nullptr || line->FirstY >= ySub + aaScale) return;
    const int64_t segEnd = int64_t{line->LastY} + 1;
    if (ySub < segEnd) {
      addSegment(*line, yPix, yPixEnd, invScale);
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

// Adds one segment's signed area within the pixel row [yPix, yPixEnd), float32 pixels;
// invScale is 1 / rows per pixel.
void AnalyticFiller::addSegment(const LineEdge& line, float yPix, float yPixEnd,
                                float invScale) {
  const float topY = static_cast<float>(line.FirstY) * invScale;
  const float bottomY = static_cast<float>(int64_t{line.LastY} + 1) * invScale;
  const float y0 = std::max(yPix, topY);
  const float y1 = std::min(yPixEnd, bottomY);
  if (!(y1 > y0)) return;
  const float sign = static_cast<float>(line.Winding);
  const float dxdy = line.FloatDX;
  // X is the segment's X at the centre of row FirstY; step back half a row to its top.
  const float xTop = FDot16ToFloat32(line.X) * invScale - dxdy * (0.5f * invScale);
  if (dxdy == 0) {
    addPiece(y0, y1, xTop, xTop, sign);
    return;
  }
  // Between the segment's own ends and its row boundaries it continues vertically: a
  // slope carried on past an end would cross the neighbouring segment at a Y extremum
  // and cancel area that lies inside the path.
  const float toPixel = invScale * (1.0f / static_cast<float>(FDot6One));
  const float ya = std::clamp(static_cast<float>(line.Y0) * toPixel, topY, bottomY);
  const float yb = std::clamp(static_cast<float>(line.Y1) * toPixel, ya, bottomY);
  const float xa = (ya - topY) * dxdy + xTop;
  const float xb = (yb - topY) * dxdy + xTop;
  AddSegmentRowArea(winding.data(), carry.data(), width, y0, y1, topY, xTop, dxdy, ya, yb, xa, xb,
                    sign, [this](int64_t lo, int64_t hi) { touch(lo, hi); });
}

// Adds the signed area of the straight piece (x0, y0)-(x1, y1), y0 < y1, within one row.
void AnalyticFiller::addPiece(float y0, float y1, float x0, float x1, float sign) {
  AddPieceArea(winding.data(), carry.data(), width, y0, y1, x0, x1, sign,
               [this](int64_t lo, int64_t hi) { touch(lo, hi); });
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
    touchLo = 0;
    touchHi = width;
  }
  if (touchLo >= touchHi) return;

  int64_t spanStart = 0;
  uint8_t spanAlpha = 0;
  // Spans arrive left to right on a fresh row; adding each as a middle run moves the
  // runs' search offset to its end, so a row costs its span count, not its square.
  const auto setAlpha = [&](int64_t x, uint8_t a) {
    if (a == spanAlpha) return;
    if (spanAlpha != 0 && x > spanStart) {
      alphaRuns.AppendRun(spanStart, x - spanStart, spanAlpha);
    }
    spanStart = x;
    spanAlpha = a;
  };
  // Left of the touched range the row is empty; right of it, constant.
  float run = 0;
  const auto fold = [&](auto rule) {
    // Between edges whole blocks have no winding and no carry: their coverage is the
    // running sweep's, already folded.
    constexpr int64_t kBlock = 8;
    float runCov = rule(run);
    for (int64_t c = touchLo; c < touchHi;) {
      if (c + kBlock <= touchHi) {
        uint32_t bits = 0;
        for (int64_t i = 0; i < kBlock; ++i) {
          bits |= std::bit_cast<uint32_t>(carry[c + i]) | std::bit_cast<uint32_t>(winding[c + i]);
        }
        if (bits == 0) {
          std::fill_n(coverage.begin() + c, kBlock, runCov);
          setAlpha(c, toAlpha(runCov));
          c += kBlock;
          continue;
        }
      }
      const int64_t end = std::min(c + kBlock, touchHi);
      for (; c < end; ++c) {
        run += carry[c];
        carry[c] = 0;
        const float cov = rule(winding[c] + run);
        winding[c] = 0;
        coverage[c] = cov;
        setAlpha(c, toAlpha(cov));
      }
      runCov = rule(run);
    }
  };
  if (fillRule == FillRuleNonZero) {
    fold([](float w) { return std::min(std::fabs(w), 1.0f); });
  } else {
    fold([fillRule](float w) { return applyRule(w, fillRule); });
  }
  const int64_t pos = touchHi;
  carry[width] = 0;
  if (pos < width) setAlpha(pos, toAlpha(applyRule(run, fillRule)));
  setAlpha(width, 0);
}

void FillToBuffer(EdgeBuilder& eb, int64_t width, int64_t height, FillRule fillRule,
                  std::span<uint8_t> buffer) {
  AnalyticFiller filler(0, 0);
  FillToBuffer(filler, eb, width, height, fillRule, buffer);
}

void FillToBuffer(AnalyticFiller& filler, EdgeBuilder& eb, int64_t width, int64_t height,
                  FillRule fillRule, std::span<uint8_t> buffer) {
  if (width < 0 || height < 0) return;
  const auto w = static_cast<uint64_t>(width);
  if (w != 0 && static_cast<uint64_t>(height) > buffer.size() / w) return;
  filler.Resize(width, height);
  filler.Reset();
  filler.Fill(eb, fillRule, [&](int64_t y, AlphaRuns& runs) {
    std::span<uint8_t> row = buffer.subspan(static_cast<size_t>(y * width),
                                            static_cast<size_t>(width));
    runs.CopyTo(row);  // the whole row
  });
}

}  // namespace kiv::raster
