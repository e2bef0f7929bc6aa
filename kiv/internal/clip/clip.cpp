#include "kiv/internal/clip/clip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/numeric.h"
#include "base/panic.h"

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

// The columns (or rows) [first, last) whose pixel centres lie in [lo, hi], saturated so
// that huge or NaN bounds cannot overflow; empty when none do.
std::pair<int64_t, int64_t> centresWithin(double lo, double hi) {
  const double first = std::ceil(lo - 0.5), last = std::floor(hi - 0.5) + 1;
  if (!(first < last)) return {0, 0};
  constexpr double kLimit = double{INT32_MAX};
  return {static_cast<int64_t>(std::clamp(first, -kLimit, kLimit)),
          static_cast<int64_t>(std::clamp(last, -kLimit, kLimit))};
}

// The pixels of [x0, x1) whose centres x + 0.5 lie in [lo, hi], compared as
// Rect::Contains compares them: the estimate from lo − 0.5 and hi − 0.5, which round, is
// corrected a pixel at a time.
std::pair<int64_t, int64_t> centresInside(double lo, double hi, int64_t x0, int64_t x1) {
  const auto centre = [](int64_t x) { return static_cast<double>(x) + 0.5; };
  if (!(lo <= hi) || x0 >= x1) return {x0, x0};
  int64_t first = std::clamp(base::SaturatingCast<int64_t>(std::ceil(lo - 0.5)), x0, x1);
  while (first < x1 && !(centre(first) >= lo)) ++first;
  while (first > x0 && centre(first - 1) >= lo) --first;
  int64_t last = std::clamp(base::SaturatingCast<int64_t>(std::floor(hi - 0.5) + 1), first, x1);
  while (last > first && !(centre(last - 1) <= hi)) --last;
  while (last < x1 && centre(last) <= hi) ++last;
  return {first, last};
}

// Joins the pixels given to it left to right into maximal runs of equal coverage and hands
// on those above 0.
class spanJoiner {
 public:
  explicit spanJoiner(const ClipStack::SpanFn& out) : out_(out) {}
  ~spanJoiner() { flush(); }
  void Add(int64_t x, int64_t n, uint8_t k) {
    if (n <= 0) return;
    if (k == k_ && x == end_) {
      end_ += n;
      return;
    }
    flush();
    x_ = x, end_ = x + n, k_ = k;
  }
  // Adds bytes[i] as the coverage of pixel x + i, a stretch of equal bytes at a time.
  void AddBytes(int64_t x, std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
      const uint8_t k = bytes[i];
      const uint64_t same = k * 0x0101010101010101ull;
      size_t j = i + 1;
      for (uint64_t w; j + 8 <= n; j += 8) {
        std::memcpy(&w, bytes.data() + j, 8);
        if (w != same) break;
      }
      while (j < n && bytes[j] == k) ++j;
      Add(x + static_cast<int64_t>(i), static_cast<int64_t>(j - i), k);
      i = j;
    }
  }

 private:
  void flush() {
    if (end_ > x_ && k_ != 0) out_(x_, end_ - x_, k_);
    end_ = x_;
  }
  const ClipStack::SpanFn& out_;
  int64_t x_ = 0, end_ = 0;
  uint8_t k_ = 0;
};

// Twice the signed area of the closed polygon; its sign is the orientation.
double doubleArea(std::span<const Point> p) {
  double a = 0;
  for (size_t i = 0, n = p.size(); i < n; ++i) {
    const Point u = p[i], v = p[(i + 1) % n];
    a += u.X * v.Y - v.X * u.Y;
  }
  return a;
}

}  // namespace

bool IsConvexPolygon(std::span<const Point> polygon) {
  const size_t n = polygon.size();
  if (n < 3) return false;
  // Walks the edges of non-zero length: each turn from one to the next must go the same
  // way, and the turns must add up to a single full turn (a pentagram turns one way too,
  // twice round).
  int sign = 0;
  double turning = 0;
  size_t edges = 0;
  Point first{}, last{};
  const auto turn = [&](Point a, Point b) {
    const double c = a.X * b.Y - a.Y * b.X, d = a.X * b.X + a.Y * b.Y;
    if (c == 0) return d > 0;  // straight on, not back on itself
    const int s = c > 0 ? 1 : -1;
    if (sign != 0 && s != sign) return false;
    sign = s;
    turning += std::atan2(std::abs(c), d);
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    const Point a = polygon[i], b = polygon[(i + 1) % n];
    if (!std::isfinite(a.X) || !std::isfinite(a.Y)) return false;
    const Point e{b.X - a.X, b.Y - a.Y};
    if (e.X == 0 && e.Y == 0) continue;
    if (edges++ == 0) {
      first = e;
    } else if (!turn(last, e)) {
      return false;
    }
    last = e;
  }
  if (edges < 3 || !turn(last, first)) return false;
  const double area = doubleArea(polygon);
  return sign != 0 && std::abs(turning - 2 * std::numbers::pi) < 1e-6 && std::isfinite(area) &&
         area != 0;
}

std::vector<Point> IntersectConvex(std::span<const Point> subject, std::span<const Point> clip) {
  // Cuts the subject by each edge's half-plane in turn, keeping what lies on the clip's
  // side of it.
  const double orient = doubleArea(clip) > 0 ? 1 : -1;
  std::vector<Point> out(subject.begin(), subject.end()), in;
  const auto add = [&](Point p) {
    if (out.empty() || !(out.back() == p)) out.push_back(p);
  };
  for (size_t j = 0, m = clip.size(); j < m && !out.empty(); ++j) {
    const Point a = clip[j], b = clip[(j + 1) % m];
    if (a == b) continue;
    const auto side = [&](Point p) {  // at least 0 inside
      return orient * ((b.X - a.X) * (p.Y - a.Y) - (b.Y - a.Y) * (p.X - a.X));
    };
    in.swap(out);
    out.clear();
    Point prev = in.back();
    double sPrev = side(prev);
    for (const Point p : in) {
      const double s = side(p);
      if ((s >= 0) != (sPrev >= 0)) {
        // The crossing: sPrev and s have opposite signs, so the division is safe.
        const double t = sPrev / (sPrev - s);
        add({prev.X + t * (p.X - prev.X), prev.Y + t * (p.Y - prev.Y)});
      }
      if (s >= 0) add(p);
      prev = p, sPrev = s;
    }
    while (out.size() > 1 && out.front() == out.back()) out.pop_back();
  }
  if (out.size() < 3 || !(doubleArea(out) != 0)) return {};
  return out;
}

void CoverageRuns::Reset(int64_t top) {
  top_ = top;
  rowStart_.assign(1, 0);
  runs_.clear();
  lastEnd_ = INT64_MIN;
  minX_ = INT64_MAX, maxX_ = INT64_MIN;
}

void CoverageRuns::AddSpan(int64_t y, int64_t x, int64_t n, uint8_t value) {
  if (n > 0 && openRow(y)) appendSpan(x, n, value);
}

void CoverageRuns::AddProduct(int64_t y, std::span<const Run> a, std::span<const Run> b,
                              int64_t xa, int64_t xb) {
  if (xa >= xb || !openRow(y)) return;
  // A walk along one row: the value at the current position and where the next run starts.
  struct cursor {
    cursor(std::span<const Run> row, int64_t x)
        : next(std::upper_bound(row.data(), row.data() + row.size(), x,
                                [](int64_t v, const Run& run) { return v < run.x; })),
          end(row.data() + row.size()),
          value(next == row.data() ? 0 : next[-1].value) {
      nextX = next < end ? next->x : INT64_MAX;
    }
    void step() {
      value = next->value;
      ++next;
      nextX = next < end ? next->x : INT64_MAX;
    }
    const Run* next;
    const Run* end;
    int value;
    int64_t nextX = 0;
  };
  cursor ca(a, xa), cb(b, xa);
  for (int64_t pos = xa; pos < xb;) {
    const int64_t next = std::min({ca.nextX, cb.nextX, xb});
    // A product under 255 is 0 once divided, which adds nothing.
    if (const int v = ca.value * cb.value; v >= 255) {
      appendSpan(pos, next - pos, static_cast<uint8_t>(v / 255));
    }
    pos = next;
    if (ca.nextX == next) ca.step();
    if (cb.nextX == next) cb.step();
  }
}

bool CoverageRuns::openRow(int64_t y) {
  const int64_t r = y - top_;
  if (r < Rows()) return false;  // rows above the one being added to are closed
  while (Rows() < r) closeRow();
  return true;
}

inline void CoverageRuns::appendSpan(int64_t x, int64_t n, uint8_t value) {
  if (x < lastEnd_) {
    n -= lastEnd_ - x;
    x = lastEnd_;
    if (n <= 0) return;
  }
  if (value == 0) return;
  const bool rowEmpty = runs_.size() == rowStart_.back();
  if (rowEmpty) {
    minX_ = std::min(minX_, x);
    runs_.push_back({static_cast<int32_t>(x), value});
  } else if (x > lastEnd_) {
    runs_.push_back({static_cast<int32_t>(lastEnd_), 0});
    runs_.push_back({static_cast<int32_t>(x), value});
  } else if (runs_.back().value != value) {
    runs_.push_back({static_cast<int32_t>(x), value});
  }
  lastEnd_ = x + n;
}

void CoverageRuns::closeRow() {
  if (runs_.size() != rowStart_.back()) {
    runs_.push_back({static_cast<int32_t>(lastEnd_), 0});
    maxX_ = std::max(maxX_, lastEnd_);
  }
  rowStart_.push_back(static_cast<uint32_t>(runs_.size()));
  lastEnd_ = INT64_MIN;
}

void CoverageRuns::Finish() {
  if (runs_.size() != rowStart_.back()) closeRow();
  lastEnd_ = INT64_MAX;  // nothing more is added
}

Rect CoverageRuns::Extent() const {
  if (minX_ >= maxX_) return {};
  return {static_cast<double>(minX_), static_cast<double>(top_), static_cast<double>(maxX_ - minX_),
          static_cast<double>(Rows())};
}

std::span<const CoverageRuns::Run> CoverageRuns::Row(int64_t y) const {
  const int64_t r = y - top_;
  if (r < 0 || r >= Rows()) return {};
  const auto i = static_cast<size_t>(r);
  return std::span(runs_).subspan(rowStart_[i], rowStart_[i + 1] - rowStart_[i]);
}

uint8_t CoverageRuns::At(int64_t x, int64_t y) const {
  const std::span<const Run> row = Row(y);
  const auto it = std::upper_bound(row.begin(), row.end(), x,
                                   [](int64_t v, const Run& run) { return v < run.x; });
  return it == row.begin() ? 0 : (it - 1)->value;
}

void CoverageRuns::ScaleRow(int64_t x0, int64_t y, std::span<uint8_t> out) const {
  const std::span<const Run> row = Row(y);
  const int64_t x1 = x0 + static_cast<int64_t>(out.size());
  size_t k = static_cast<size_t>(
      std::upper_bound(row.begin(), row.end(), x0,
                       [](int64_t v, const Run& run) { return v < run.x; }) -
      row.begin());
  int v = k == 0 ? 0 : row[k - 1].value;
  for (int64_t pos = x0; pos < x1;) {
    const int64_t next = std::min(k < row.size() ? int64_t{row[k].x} : x1, x1);
    uint8_t* p = out.data() + (pos - x0);
    uint8_t* const end = out.data() + (next - x0);
    if (v == 0) {
      std::fill(p, end, 0);
    } else if (v != 255) {
      for (; p != end; ++p) *p = static_cast<uint8_t>(*p * v / 255);
    }
    pos = next;
    if (k < row.size()) v = row[k++].value;
  }
}

size_t CoverageRuns::Bytes() const {
  return sizeof(*this) + rowStart_.capacity() * sizeof(uint32_t) + runs_.capacity() * sizeof(Run);
}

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
  // Only the topmost chain of polygon entries may wait to be rasterized: the product a
  // later materialization takes reads the runs of everything below its chain.
  if (!e.polygon && Pending()) (void)Materialize();
  e.prevBounds = bounds_;
  e.prevTopRuns = topRuns_;
  const bool runs = e.runs != nullptr;
  entries_.push_back(std::move(e));
  bounds_ = Intersect(bounds_, area);
  if (runs) topRuns_ = static_cast<int64_t>(entries_.size()) - 1;
  refresh();
}

ClipStack::layers ClipStack::describe(int64_t runs, size_t end) const {
  layers l;
  for (size_t i = static_cast<size_t>(runs + 1); i < end; ++i) {
    const clipEntry& e = entries_[i];
    if (e.mask || e.polygon || (e.rrect && l.above != aboveRuns::Rects)) {
      l.above = aboveRuns::Other;
      break;
    }
    if (e.rrect) l.above = aboveRuns::OneRRect, l.rrect = i;
  }
  return l;
}

void ClipStack::refresh() {
  rowsInside_ = centresInside(bounds_.Y, bounds_.Bottom(), -kNear, kNear);
  colsInside_ = centresInside(bounds_.X, bounds_.Right(), -kNear, kNear);
  const layers l = describe(topRuns_, entries_.size());
  above_ = l.above, rrectAbove_ = l.rrect;
}

void ClipStack::PushRect(Rect r, bool antiAlias) { push({.antiAlias = antiAlias}, r); }

void ClipStack::PushRRect(RRectClip rr, bool antiAlias) {
  // The bounds are the rectangle rounded out to whole pixels, the pixels of its scissor:
  // those whose centres lie just outside an edge are partly covered too, on the outer half
  // of the soft edge. An empty rectangle stays empty.
  Rect area = rr.Rect;
  if (area.W > 0 && area.H > 0) {
    const double left = std::floor(area.X), top = std::floor(area.Y);
    area = {left, top, std::ceil(area.Right()) - left, std::ceil(area.Bottom()) - top};
  }
  push({.rrect = rr, .antiAlias = antiAlias}, area);
}

void ClipStack::PushPolygon(std::vector<Point> polygon, bool antiAlias) {
  if (!rasterize_) base::Panic("clip: a polygon pushed onto a stack that cannot rasterize it");
  clipEntry e{.antiAlias = antiAlias};
  if (!entries_.empty() && entries_.back().polygon) {
    const clipEntry& below = entries_.back();
    e.polygon = below.polygon->empty() ? std::vector<Point>{}
                                       : IntersectConvex(*below.polygon, polygon);
    e.chainStart = below.chainStart, e.chainRuns = below.chainRuns;
  } else {
    e.polygon = std::move(polygon);
    e.chainStart = entries_.size(), e.chainRuns = topRuns_;
  }
  // The pixels the polygon touches.
  Rect area{};
  if (!e.polygon->empty()) {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const Point p : *e.polygon) {
      x0 = std::min(x0, p.X), y0 = std::min(y0, p.Y);
      x1 = std::max(x1, p.X), y1 = std::max(y1, p.Y);
    }
    x0 = std::floor(x0), y0 = std::floor(y0);
    area = {x0, y0, std::ceil(x1) - x0, std::ceil(y1) - y0};
  }
  push(std::move(e), area);
}

base::Status ClipStack::Materialize() {
  if (!Pending()) return base::Ok();
  clipEntry& e = entries_.back();
  // Storage kept from the last polygon: product copies out what it keeps.
  thread_local CoverageRuns own(0);
  own.Reset(0);
  base::Status st = base::Ok();
  if (!e.polygon->empty()) st = rasterize_(*e.polygon, own);
  if (!st) {
    // Covering nothing, it leaves nothing to the polygons pushed onto it either.
    own.Reset(0);
    e.polygon->clear();
  }
  own.Finish();
  e.runs = product(own, e.chainRuns, e.chainStart);
  topRuns_ = static_cast<int64_t>(entries_.size()) - 1;
  // Down to the pixels with coverage, as a mask's bounds are; only this entry's own bounds
  // change, as nothing is above it.
  bounds_ = Intersect(bounds_, e.runs->Extent());
  refresh();
  return st;
}

void ClipStack::checkMaterialized() const {
  if (Pending()) base::Panic("clip: coverage read before the topmost polygon was materialized");
}

void ClipStack::PushMask(MaskClipper m, bool antiAlias) {
  Rect area = m.bounds;
  if (m.mask) {
    area.W = static_cast<double>(m.mask->Width());
    area.H = static_cast<double>(m.mask->Height());
  }
  push({.mask = std::move(m), .antiAlias = antiAlias}, area);
}

void ClipStack::PushRuns(const CoverageRuns& own, bool antiAlias) {
  if (Pending()) (void)Materialize();
  std::shared_ptr<const CoverageRuns> combined = product(own, topRuns_, entries_.size());
  const Rect area = combined->Extent();
  push({.runs = std::move(combined), .antiAlias = antiAlias}, area);
}

std::shared_ptr<const CoverageRuns> ClipStack::product(const CoverageRuns& own, int64_t runs,
                                                       size_t end) const {
  // Built in storage kept from the last product, then copied out at its exact size.
  thread_local CoverageRuns scratch(0);
  scratch.Reset(own.Top());
  // The pixels inside the bounds and one more around them, in case rounding put a centre
  // on the bounds' edge outside: every reading checks the bounds first.
  auto [cx0, cx1] = centresWithin(bounds_.X, bounds_.Right());
  auto [cy0, cy1] = centresWithin(bounds_.Y, bounds_.Bottom());
  if (cx0 < cx1 && cy0 < cy1) --cx0, ++cx1, --cy0, ++cy1;
  // Only rectangles above the topmost runs (which hold everything below them): the rows
  // multiply run by run. Otherwise each row is taken at every pixel.
  const bool runsBelow = describe(runs, end).above == aboveRuns::Rects;
  const CoverageRuns::Run whole[] = {{static_cast<int32_t>(cx0), 255},
                                     {static_cast<int32_t>(cx1), 0}};
  std::vector<uint8_t> row;
  for (int64_t y = std::max(own.Top(), cy0); y < std::min(own.Top() + own.Rows(), cy1); ++y) {
    const std::span<const CoverageRuns::Run> mine = own.Row(y);
    if (mine.empty()) continue;
    const int64_t xa = std::max<int64_t>(mine.front().x, cx0);
    const int64_t xb = std::min<int64_t>(mine.back().x, cx1);
    if (xa >= xb) continue;
    if (runsBelow) {
      const std::span<const CoverageRuns::Run> below =
          runs >= 0 ? entries_[static_cast<size_t>(runs)].runs->Row(y)
                    : std::span<const CoverageRuns::Run>(whole);
      scratch.AddProduct(y, below, mine, xa, xb);
      continue;
    }
    row.assign(static_cast<size_t>(xb - xa), 255);
    scaleRow(xa, y, row, runs, end);
    own.ScaleRow(xa, y, row);
    for (size_t i = 0; i < row.size();) {
      size_t j = i + 1;
      while (j < row.size() && row[j] == row[i]) ++j;
      scratch.AddSpan(y, xa + static_cast<int64_t>(i), static_cast<int64_t>(j - i), row[i]);
      i = j;
    }
  }
  scratch.Finish();
  return std::make_shared<const CoverageRuns>(scratch);
}

void ClipStack::Pop() {
  if (entries_.empty()) return;
  bounds_ = entries_.back().prevBounds;
  topRuns_ = entries_.back().prevTopRuns;
  entries_.pop_back();
  refresh();
}

bool ClipStack::IsRectOnly() const {
  return std::none_of(entries_.begin(), entries_.end(), [](const clipEntry& e) {
    return e.mask || e.rrect || e.runs || e.polygon;
  });
}

bool ClipStack::IsRRectOnly() const {
  return std::none_of(entries_.begin(), entries_.end(),
                      [](const clipEntry& e) { return e.mask || e.runs || e.polygon; });
}

std::optional<RRectClip> ClipStack::RRectBounds() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->rrect) return it->rrect;
  }
  return std::nullopt;
}

uint8_t ClipStack::Coverage(double x, double y) const {
  checkMaterialized();
  if (!bounds_.Contains(x, y)) return 0;
  int c = 255;
  size_t from = 0;
  if (topRuns_ >= 0) {
    // Inside the bounds, so finite.
    c = entries_[static_cast<size_t>(topRuns_)].runs->At(static_cast<int64_t>(std::floor(x)),
                                                         static_cast<int64_t>(std::floor(y)));
    if (c == 0) return 0;
    from = static_cast<size_t>(topRuns_) + 1;
  }
  for (const clipEntry& e : std::span(entries_).subspan(from)) {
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

std::pair<int64_t, int64_t> ClipStack::insideRow(int64_t x0, int64_t x1, int64_t y) const {
  if (y < -kNear || y >= kNear || x0 < -kNear || x1 > kNear) {
    const double cy = static_cast<double>(y) + 0.5;
    if (!(bounds_.Y <= cy && cy <= bounds_.Bottom())) return {x0, x0};
    return centresInside(bounds_.X, bounds_.Right(), x0, x1);
  }
  if (y < rowsInside_.first || y >= rowsInside_.second || x0 >= x1) return {x0, x0};
  const int64_t begin = std::clamp(colsInside_.first, x0, x1);
  return {begin, std::clamp(colsInside_.second, begin, x1)};
}

void ClipStack::CoverageRow(int64_t x0, int64_t y, std::span<uint8_t> out) const {
  checkMaterialized();
  const auto [begin, end] = insideRow(x0, x0 + static_cast<int64_t>(out.size()), y);
  const auto b = static_cast<ptrdiff_t>(begin - x0), e = static_cast<ptrdiff_t>(end - x0);
  std::fill(out.begin(), out.begin() + b, 0);
  std::fill(out.begin() + b, out.begin() + e, 255);
  std::fill(out.begin() + e, out.end(), 0);
  scaleRow(x0, y, out, topRuns_, entries_.size());
}

void ClipStack::CoverageSpans(int64_t x0, int64_t x1, int64_t y, const SpanFn& span) const {
  checkMaterialized();
  const auto [begin, end] = insideRow(x0, x1, y);
  if (begin >= end) return;
  spanJoiner out(span);
  if (above_ == aboveRuns::Rects && topRuns_ < 0) {
    out.Add(begin, end - begin, 255);
    return;
  }
  if (above_ == aboveRuns::Rects) {
    // The topmost runs hold the whole product: its row, cut to the bounds.
    const std::span<const CoverageRuns::Run> row =
        entries_[static_cast<size_t>(topRuns_)].runs->Row(y);
    size_t k = static_cast<size_t>(
        std::upper_bound(row.begin(), row.end(), begin,
                         [](int64_t v, const CoverageRuns::Run& run) { return v < run.x; }) -
        row.begin());
    uint8_t v = k == 0 ? 0 : row[k - 1].value;
    for (int64_t pos = begin; pos < end;) {
      const int64_t next = std::min(k < row.size() ? int64_t{row[k].x} : end, end);
      out.Add(pos, next - pos, v);
      pos = next;
      if (k < row.size()) v = row[k++].value;
    }
    return;
  }
  thread_local std::vector<uint8_t> bytes;
  if (above_ == aboveRuns::OneRRect && topRuns_ < 0) {
    // One rounded rectangle: its ends pixel by pixel as scaleByRRect walks them, and
    // the fully covered middle as one run.
    const RRectClip& rr = *entries_[rrectAbove_].rrect;
    const double cx = centreX(rr), cy = static_cast<double>(y) + 0.5;
    const auto centre = [](int64_t x) { return static_cast<double>(x) + 0.5; };
    const auto at = [&](int64_t x) { return rrectCoverage(centre(x), cy, rr); };
    int64_t left = begin;  // [begin, left) taken one by one
    for (; left < end && centre(left) <= cx;) {
      const uint8_t k = at(left++);
      out.Add(left - 1, 1, k);
      if (k == 255) break;
    }
    int64_t mid = left;
    while (mid < end && centre(mid) <= cx) ++mid;
    bytes.clear();  // the right end, from the outside in
    int64_t right = end;
    while (right > mid) {
      const uint8_t k = at(--right);
      bytes.push_back(k);
      if (k == 255) break;
    }
    out.Add(left, right - left, 255);
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it, ++right) out.Add(right, 1, *it);
    return;
  }
  bytes.assign(static_cast<size_t>(end - begin), 255);
  scaleRow(begin, y, bytes, topRuns_, entries_.size());
  out.AddBytes(begin, bytes);
}

void ClipStack::scaleRow(int64_t x0, int64_t y, std::span<uint8_t> out, int64_t runs,
                         size_t end) const {
  const double cy = static_cast<double>(y) + 0.5;
  const auto centre = [x0](size_t i) {
    return static_cast<double>(x0 + static_cast<int64_t>(i)) + 0.5;
  };
  size_t from = 0;
  if (runs >= 0) {
    entries_[static_cast<size_t>(runs)].runs->ScaleRow(x0, y, out);
    from = static_cast<size_t>(runs) + 1;
  }
  // Each entry scales what the ones below it left, as Coverage takes them (a pixel at 0
  // stays 0 whatever scales it).
  for (const clipEntry& e : std::span(entries_).subspan(from, end - from)) {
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
  checkMaterialized();
  if (width <= 0 || height <= 0) return true;
  // A rounded rectangle's distance is non-decreasing in both |px − cx| and |py − cy|, so
  // over a block it is largest at a corner pixel: with all four corners fully covered
  // (and inside the bounds, a rectangle) so is the block. Masks have no such order.
  const bool masked = std::any_of(entries_.begin(), entries_.end(),
                                  [](const clipEntry& e) { return e.mask || e.runs || e.polygon; });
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
