#include "kiv/internal/clip/clip.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace kiv::clip {
namespace {

double centreX(const RRectClip& rr) { return rr.Rect.X + rr.Rect.W / 2; }

double rrectSDF(double px, double py, const RRectClip& rr) {
  const double hw = rr.Rect.W / 2, hh = rr.Rect.H / 2;
  const double cx = centreX(rr), cy = rr.Rect.Y + hh;
  const double r = rr.Radius;
  const double qx = std::abs(px - cx) - hw + r;
  const double qy = std::abs(py - cy) - hh + r;
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

uint8_t rrectCoverage(double px, double py, const RRectClip& rr) {
  const double d = rrectSDF(px, py, rr);
  if (d >= 0.7) return 0;
  if (d <= -0.7) return 255;
  if (std::isnan(d)) return 0;
  const double t = (d + 0.7) / 1.4;
  return static_cast<uint8_t>(255 * (1 - t * t * (3 - 2 * t)));
}

Rect Intersect(Rect a, Rect b) {
  const double x = std::max(a.X, b.X), y = std::max(a.Y, b.Y);
  const double right = std::min(a.Right(), b.Right());
  const double bottom = std::min(a.Bottom(), b.Bottom());
  return {x, y, std::max(right - x, 0.0), std::max(bottom - y, 0.0)};
}

// Clamps v into [0, limit] and converts; NaN is left to the caller.
uint32_t ClampToTarget(double v, int64_t limit) {
  if (limit <= 0) return 0;
  const double max = static_cast<double>(std::min<int64_t>(limit, UINT32_MAX));
  return base::SaturatingCast<uint32_t>(std::clamp(v, 0.0, max));
}

// Scales out, the row of pixels from column x0 with centres at height cy, by the rounded
// rectangle's coverage. The distance is non-decreasing in |px − cx| (each of its steps
// rounds monotonically), so once a pixel is fully covered so is every pixel between it and
// the centre column: each side of the row is walked from its outer end inward only up to
// its first fully covered pixel.
void scaleByRRect(std::span<uint8_t> out, int64_t x0, double cy, const RRectClip& rr) {
  const double cx = centreX(rr);
  const auto centre = [x0](size_t i) {
    return static_cast<double>(x0 + static_cast<int64_t>(i)) + 0.5;
  };
  const auto scale = [&](size_t i) {
    const int k = rrectCoverage(centre(i), cy, rr);
    out[i] = static_cast<uint8_t>(out[i] * k / 255);
    return k == 255;
  };
  size_t left = 0;  // pixels [0, left) lie left of the centre column, or on it
  for (; left < out.size() && centre(left) <= cx; ++left) {
    if (scale(left)) break;
  }
  while (left < out.size() && centre(left) <= cx) ++left;
  for (size_t i = out.size(); i > left; --i) {
    if (scale(i - 1)) break;
  }
}

}  // namespace

uint8_t MaskClipper::Coverage(double x, double y) const {
  if (!mask) return 0;
  const double dx = x - bounds.X, dy = y - bounds.Y;
  const double w = static_cast<double>(mask->Width()), h = static_cast<double>(mask->Height());
  // Negated so that NaN lands outside.
  if (!(dx >= 0) || !(dy >= 0) || dx >= w || dy >= h) return 0;
  const int64_t ix = std::min(base::SaturatingCast<int64_t>(dx), mask->Width() - 1);
  const int64_t iy = std::min(base::SaturatingCast<int64_t>(dy), mask->Height() - 1);
  return mask->GetRGBA(ix, iy)[0];
}

void ClipStack::push(clipEntry e, Rect area) {
  e.prevBounds = bounds_;
  entries_.push_back(std::move(e));
  bounds_ = Intersect(bounds_, area);
}

void ClipStack::PushRect(Rect r, bool antiAlias) { push({.antiAlias = antiAlias}, r); }

void ClipStack::PushRRect(RRectClip rr, bool antiAlias) {
  push({.rrect = rr, .antiAlias = antiAlias}, rr.Rect);
}

void ClipStack::PushMask(MaskClipper m, bool antiAlias) {
  Rect area = m.bounds;
  if (m.mask) {
    area.W = static_cast<double>(m.mask->Width());
    area.H = static_cast<double>(m.mask->Height());
  }
  push({.mask = std::move(m), .antiAlias = antiAlias}, area);
}

void ClipStack::Pop() {
  if (entries_.empty()) return;
  bounds_ = entries_.back().prevBounds;
  entries_.pop_back();
}

bool ClipStack::IsRectOnly() const {
  return std::none_of(entries_.begin(), entries_.end(),
                      [](const clipEntry& e) { return e.mask || e.rrect; });
}

bool ClipStack::IsRRectOnly() const {
  return std::none_of(entries_.begin(), entries_.end(),
                      [](const clipEntry& e) { return e.mask.has_value(); });
}

std::optional<RRectClip> ClipStack::RRectBounds() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->rrect) return it->rrect;
  }
  return std::nullopt;
}

uint8_t ClipStack::Coverage(double x, double y) const {
  if (!bounds_.Contains(x, y)) return 0;
  int c = 255;
  for (const clipEntry& e : entries_) {
    if (e.rrect) {
      const int k = rrectCoverage(x, y, *e.rrect);
      c = c * k / 255;
      if (c == 0) return 0;
    }
    if (e.mask) {
      const int k = e.mask->Coverage(x, y);
      c = c * k / 255;
      if (c == 0) return 0;
    }
  }
  return static_cast<uint8_t>(c);
}

void ClipStack::CoverageRow(int64_t x0, int64_t y, std::span<uint8_t> out) const {
  const double cy = static_cast<double>(y) + 0.5;
  const auto centre = [x0](size_t i) {
    return static_cast<double>(x0 + static_cast<int64_t>(i)) + 0.5;
  };
  // Inside the bounds: one run of the row, found by walking in from both ends.
  size_t begin = 0, end = out.size();
  if (!bounds_.Contains(bounds_.X, cy)) {
    end = 0;
  } else {
    while (begin < end && !bounds_.Contains(centre(begin), cy)) ++begin;
    while (end > begin && !bounds_.Contains(centre(end - 1), cy)) --end;
  }
  std::fill(out.begin(), out.begin() + static_cast<ptrdiff_t>(begin), 0);
  std::fill(out.begin() + static_cast<ptrdiff_t>(begin), out.begin() + static_cast<ptrdiff_t>(end),
            255);
  std::fill(out.begin() + static_cast<ptrdiff_t>(end), out.end(), 0);
  // Each entry scales what the ones below it left, as Coverage takes them (a pixel at 0
  // stays 0 whatever scales it).
  for (const clipEntry& e : entries_) {
    if (e.rrect) scaleByRRect(out, x0, cy, *e.rrect);
    if (!e.mask) continue;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != 0) {
        out[i] = static_cast<uint8_t>(out[i] * e.mask->Coverage(centre(i), cy) / 255);
      }
    }
  }
}

bool ClipStack::CoverageRect(int64_t x0, int64_t y0, int64_t width, int64_t height,
                             std::span<uint8_t> out) const {
  if (width <= 0 || height <= 0) return true;
  // A rounded rectangle's distance is non-decreasing in both |px − cx| and |py − cy|, so
  // over a block it is largest at a corner pixel: with all four corners fully covered
  // (and inside the bounds, a rectangle) so is the block. Masks have no such order.
  const bool masked = std::any_of(entries_.begin(), entries_.end(),
                                  [](const clipEntry& e) { return e.mask.has_value(); });
  if (!masked) {
    const double xs[2] = {static_cast<double>(x0) + 0.5, static_cast<double>(x0 + width - 1) + 0.5};
    const double ys[2] = {static_cast<double>(y0) + 0.5,
                          static_cast<double>(y0 + height - 1) + 0.5};
    bool full = true;
    for (const double x : xs) {
      for (const double y : ys) full = full && Coverage(x, y) == 255;
    }
    if (full) return false;
  }
  for (int64_t r = 0; r < height; ++r) {
    CoverageRow(x0, y0 + r,
                out.subspan(static_cast<size_t>(r * width), static_cast<size_t>(width)));
  }
  return true;
}

std::optional<Scissor> ScissorRect(Rect bounds, int64_t width, int64_t height) {
  const double left = std::floor(bounds.X), top = std::floor(bounds.Y);
  const double right = std::ceil(bounds.X + bounds.W);
  const double bottom = std::ceil(bounds.Y + bounds.H);
  if (std::isnan(left) || std::isnan(top) || std::isnan(right) || std::isnan(bottom)) {
    return std::nullopt;
  }
  const uint32_t x = ClampToTarget(left, width), y = ClampToTarget(top, height);
  const uint32_t x2 = ClampToTarget(right, width), y2 = ClampToTarget(bottom, height);
  if (!(x2 > x && y2 > y)) return std::nullopt;
  return Scissor{x, y, x2 - x, y2 - y};
}

}  // namespace kiv::clip
