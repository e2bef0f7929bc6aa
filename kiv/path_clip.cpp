#include "kiv/path_clip.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

namespace kiv::detail {
namespace {

// Curves crossing the border are halved at most this deep; a piece this small is a line.
constexpr int kMaxClipDepth = 40;
// Pixels of anti-aliasing (and the edge builder's own two-pixel clip) beyond the pen.
constexpr double kClipSlack = 2;

bool finite(Point p) { return std::isfinite(p.X) && std::isfinite(p.Y); }

bool inside(Point p, const clipRect& r) {
  return p.X >= r.MinX && p.X <= r.MaxX && p.Y >= r.MinY && p.Y <= r.MaxY;
}

Point lerp(Point a, Point b, double t) { return {a.X + (b.X - a.X) * t, a.Y + (b.Y - a.Y) * t}; }

// Whether a lies farther from r's centre than b (in the larger of the two axes). A point
// on a segment is computed from its nearer end: from an end 1e300 away, a + (b - a)·t
// cancels every digit of where the segment crosses the target, and its parameter rounds
// to 1 there.
bool fartherFrom(const clipRect& r, Point a, Point b) {
  const double cx = r.MinX / 2 + r.MaxX / 2, cy = r.MinY / 2 + r.MaxY / 2;
  return std::max(std::abs(a.X - cx), std::abs(a.Y - cy)) >
         std::max(std::abs(b.X - cx), std::abs(b.Y - cy));
}

Point mid(Point a, Point b) { return {(a.X + b.X) * 0.5, (a.Y + b.Y) * 0.5}; }

struct bounds {
  double MinX, MinY, MaxX, MaxY;
};

template <size_t N>
bounds boundsOf(const std::array<Point, N>& pts) {
  bounds b{pts[0].X, pts[0].Y, pts[0].X, pts[0].Y};
  for (const Point& p : pts) {
    b.MinX = std::min(b.MinX, p.X), b.MaxX = std::max(b.MaxX, p.X);
    b.MinY = std::min(b.MinY, p.Y), b.MaxY = std::max(b.MaxY, p.Y);
  }
  return b;
}

bool boundsInside(const bounds& b, const clipRect& r) {
  return b.MinX >= r.MinX && b.MaxX <= r.MaxX && b.MinY >= r.MinY && b.MaxY <= r.MaxY;
}

// Whether the box lies in one closed half-plane beyond a side of r: then so does the
// curve it holds, and so does the curve's chord.
bool boundsBeyondOneSide(const bounds& b, const clipRect& r) {
  return b.MaxX <= r.MinX || b.MinX >= r.MaxX || b.MaxY <= r.MinY || b.MinY >= r.MaxY;
}

// A curve as its control points: 3 for a quadratic, 4 for a cubic.
template <size_t N>
std::pair<std::array<Point, N>, std::array<Point, N>> halve(const std::array<Point, N>& c) {
  std::array<Point, N> a{}, b{};
  std::array<Point, N> work = c;
  // de Casteljau at t = 1/2: the left half takes each level's first point, the right
  // half each level's last.
  for (size_t level = 0; level < N; ++level) {
    a[level] = work[0];
    b[N - 1 - level] = work[N - 1 - level];
    for (size_t i = 0; i + 1 < N - level; ++i) work[i] = mid(work[i], work[i + 1]);
  }
  return {a, b};
}

PathElement curveElement(const std::array<Point, 3>& c) { return kiv::QuadTo{c[1], c[2]}; }
PathElement curveElement(const std::array<Point, 4>& c) {
  return kiv::CubicTo{c[1], c[2], c[3]};
}

// The walk that clipPathForStroke makes: the current subpath's kept runs are buffered so
// that a closed subpath cut by the border can join its last run to its first.
class strokeClipper {
 public:
  explicit strokeClipper(const clipRect& r) : r(r) {}

  void moveTo(Point p) {
    flush();
    start = cur = p;
    startInside = inside(p, r);
    penOn = false;
    broken = false;
    if (startInside) emitMove(p);
  }

  void lineTo(Point p) {
    const Point a = cur;
    cur = p;
    if (inside(a, r) && inside(p, r)) {
      if (!penOn) emitMove(a);
      sub.emplace_back(kiv::LineTo{p});
      return;
    }
    const std::optional<segmentInside> in = clipSegmentFromNearerEnd(a, p, r);
    if (!in) {
      dropped();
      return;
    }
    if (in->cutStart) dropped();
    if (!penOn) emitMove(in->cutStart ? in->enter : a);
    sub.emplace_back(kiv::LineTo{in->cutEnd ? in->leave : p});
    if (in->cutEnd) dropped();
  }

  template <size_t N>
  void curveTo(const std::array<Point, N>& c, int depth = 0) {
    const bounds b = boundsOf(c);
    if (boundsInside(b, r)) {
      if (!penOn) emitMove(c[0]);
      sub.push_back(curveElement(c));
      cur = c[N - 1];
      return;
    }
    if (boundsBeyondOneSide(b, r) || depth >= kMaxClipDepth) {
      cur = c[0];
      lineTo(c[N - 1]);
      return;
    }
    const auto [a, bb] = halve(c);
    curveTo(a, depth + 1);
    curveTo(bb, depth + 1);
  }

  void close() {
    if (cur.X != start.X || cur.Y != start.Y) lineTo(start);
    cur = start;
    if (!broken) {
      if (penOn || !sub.empty()) sub.emplace_back(kiv::Close{});
    } else if (penOn && startInside && firstRunEnd > 0) {
      // The last run ends at the start, where the first run begins: one run, joined there
      // as the closed subpath was.
      std::vector<PathElement> joined(sub.begin() + static_cast<ptrdiff_t>(firstRunEnd),
                                      sub.end());
      joined.insert(joined.end(), sub.begin() + 1,
                    sub.begin() + static_cast<ptrdiff_t>(firstRunEnd));
      sub = std::move(joined);
    }
    flush();
    penOn = false;
  }

  Path finish() {
    flush();
    return std::move(out);
  }

 private:
  void emitMove(Point p) {
    if (!sub.empty() && firstRunEnd == 0) firstRunEnd = sub.size();
    sub.emplace_back(kiv::MoveTo{p});
    penOn = true;
  }

  // The pen leaves r: what follows starts a new run.
  void dropped() {
    broken = true;
    penOn = false;
  }

  void flush() {
    for (const PathElement& e : sub) appendElement(out, e);
    sub.clear();
    firstRunEnd = 0;
  }

  const clipRect& r;
  Path out = NewPath();
  std::vector<PathElement> sub;  // the current subpath's kept runs
  size_t firstRunEnd = 0;        // index in sub of the second run's MoveTo, 0 while one run
  Point start{}, cur{};
  bool startInside = false;
  bool penOn = false;   // the last kept element ends at cur
  bool broken = false;  // some of the current subpath was dropped
};

// The walk of reducePathForFill: every point is clamped to r, lines first cut where they
// cross r's side lines so that each piece lies where the clamp is affine.
class fillReducer {
 public:
  explicit fillReducer(const clipRect& r) : r(r) {}

  void moveTo(Point p) {
    closeImplicitly();
    closed = false;
    open = true;
    start = cur = p;
    const Point q = clamp(p);
    out.MoveTo(q.X, q.Y);
    last = q;
  }

  void lineTo(Point p) {
    reopen();
    const Point a = cur;
    cur = p;
    // Cut from the end nearer the target (see fartherFrom), and emitted from a.
    const bool reversed = fartherFrom(r, a, p);
    const Point near = reversed ? p : a, far = reversed ? a : p;
    std::array<double, 4> ts{};
    size_t n = 0;
    const auto cut = [&](double from, double to, double at) {
      if ((from < at && to > at) || (from > at && to < at)) ts[n++] = (at - from) / (to - from);
    };
    cut(near.X, far.X, r.MinX), cut(near.X, far.X, r.MaxX);
    cut(near.Y, far.Y, r.MinY), cut(near.Y, far.Y, r.MaxY);
    std::sort(ts.begin(), ts.begin() + static_cast<ptrdiff_t>(n));
    for (size_t i = 0; i < n; ++i) emit(clamp(lerp(near, far, ts[reversed ? n - 1 - i : i])));
    emit(clamp(p));
  }

  template <size_t N>
  void curveTo(const std::array<Point, N>& c, int depth = 0) {
    reopen();
    const bounds b = boundsOf(c);
    if (boundsInside(b, r)) {
      // The start is inside, so the pen stands on it unmoved.
      appendElement(out, curveElement(c));
      last = cur = c[N - 1];
      return;
    }
    if (boundsBeyondOneSide(b, r) || depth >= kMaxClipDepth) {
      cur = c[0];
      lineTo(c[N - 1]);
      return;
    }
    const auto [a, bb] = halve(c);
    curveTo(a, depth + 1);
    curveTo(bb, depth + 1);
  }

  void close() {
    lineTo(start);
    out.Close();
    open = false;
    closed = true;
    cur = start;
    last = clamp(start);
  }

  Path finish() {
    closeImplicitly();
    return std::move(out);
  }

 private:
  Point clamp(Point p) const {
    return {std::clamp(p.X, r.MinX, r.MaxX), std::clamp(p.Y, r.MinY, r.MaxY)};
  }
  // Drawing on after a Close begins a contour at the closed one's start, which a fill
  // closes again (see closeImplicitly).
  void reopen() {
    if (!closed) return;
    closed = false;
    open = true;
  }
  // A fill closes an open contour with a straight edge, which must be folded like the rest.
  void closeImplicitly() {
    if (open && (cur.X != start.X || cur.Y != start.Y)) lineTo(start);
    open = false;
  }
  void emit(Point q) {
    if (q.X == last.X && q.Y == last.Y) return;
    out.LineTo(q.X, q.Y);
    last = q;
  }

  const clipRect& r;
  Path out = NewPath();
  Point start{}, cur{}, last{};
  bool open = false;    // a contour began with a MoveTo and has not been closed
  bool closed = false;  // the last element was a Close
};

// Feeds the path's elements, in order, to a walker with moveTo, lineTo, curveTo and close.
template <typename Walker>
void walk(const Path& path, Walker& w, bool skipNonFinite) {
  Point cur{}, start{};
  for (const PathElement& e : path.Elements()) {
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      if (skipNonFinite && !finite(m->Point)) continue;
      w.moveTo(m->Point);
      start = cur = m->Point;
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      if (skipNonFinite && !finite(l->Point)) continue;
      w.lineTo(l->Point);
      cur = l->Point;
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      if (skipNonFinite && !(finite(q->Control) && finite(q->Point))) continue;
      w.curveTo(std::array<Point, 3>{cur, q->Control, q->Point});
      cur = q->Point;
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      if (skipNonFinite && !(finite(c->Control1) && finite(c->Control2) && finite(c->Point))) {
        continue;
      }
      w.curveTo(std::array<Point, 4>{cur, c->Control1, c->Control2, c->Point});
      cur = c->Point;
    } else {
      w.close();
      cur = start;
    }
  }
}

}  // namespace

void appendElement(Path& out, const PathElement& e) {
  std::visit(
      [&](const auto& el) {
        using T = std::decay_t<decltype(el)>;
        if constexpr (std::is_same_v<T, kiv::MoveTo>) {
          out.MoveTo(el.Point.X, el.Point.Y);
        } else if constexpr (std::is_same_v<T, kiv::LineTo>) {
          out.LineTo(el.Point.X, el.Point.Y);
        } else if constexpr (std::is_same_v<T, kiv::QuadTo>) {
          out.QuadraticTo(el.Control.X, el.Control.Y, el.Point.X, el.Point.Y);
        } else if constexpr (std::is_same_v<T, kiv::CubicTo>) {
          out.CubicTo(el.Control1.X, el.Control1.Y, el.Control2.X, el.Control2.Y, el.Point.X,
                      el.Point.Y);
        } else {
          out.Close();
        }
      },
      e);
}

clipRect strokeClipRect(int64_t w, int64_t h, const Paint& paint, double deviceWidth) {
  // A cut end's square cap reaches half the width times √2, a mitre at a kept corner
  // near the border up to the miter limit times half the width.
  double reach = 0.75;
  if (paint.EffectiveLineJoin() == LineJoin::Miter) {
    reach = std::max(reach, paint.EffectiveMiterLimit() / 2);
  }
  const double m = reach * deviceWidth + kClipSlack;
  return {-m, -m, static_cast<double>(w) + m, static_cast<double>(h) + m};
}

clipRect fillClipRect(int64_t w, int64_t h) {
  return {-kClipSlack, -kClipSlack, static_cast<double>(w) + kClipSlack,
          static_cast<double>(h) + kClipSlack};
}

clipRect farFillClipRect(int64_t w, int64_t h) {
  constexpr double kFar = 65536;
  return {-kFar, -kFar, static_cast<double>(w) + kFar, static_cast<double>(h) + kFar};
}

bool pathFinite(const Path& path) {
  const clipRect all{-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  return pathWithin(path, all);
}

bool pathWithin(const Path& path, const clipRect& r) {
  for (const PathElement& e : path.Elements()) {
    const bool ok = std::visit(
        [&](const auto& el) {
          using T = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<T, kiv::QuadTo>) {
            return inside(el.Control, r) && inside(el.Point, r);
          } else if constexpr (std::is_same_v<T, kiv::CubicTo>) {
            return inside(el.Control1, r) && inside(el.Control2, r) && inside(el.Point, r);
          } else if constexpr (std::is_same_v<T, kiv::Close>) {
            return true;
          } else {
            return inside(el.Point, r);
          }
        },
        e);
    if (!ok) return false;
  }
  return true;
}

bool pathMisses(const Path& path, const clipRect& r) {
  // Bits of the sides beyond which every point seen so far lies.
  constexpr unsigned kLeft = 1, kRight = 2, kAbove = 4, kBelow = 8;
  unsigned beyond = kLeft | kRight | kAbove | kBelow;
  bool any = false;
  const auto add = [&](Point p) {
    if (!finite(p)) beyond = 0;
    unsigned b = 0;
    if (p.X < r.MinX) b |= kLeft;
    if (p.X > r.MaxX) b |= kRight;
    if (p.Y < r.MinY) b |= kAbove;
    if (p.Y > r.MaxY) b |= kBelow;
    beyond &= b;
    any = true;
  };
  for (const PathElement& e : path.Elements()) {
    std::visit(
        [&](const auto& el) {
          using T = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<T, kiv::QuadTo>) {
            add(el.Control), add(el.Point);
          } else if constexpr (std::is_same_v<T, kiv::CubicTo>) {
            add(el.Control1), add(el.Control2), add(el.Point);
          } else if constexpr (!std::is_same_v<T, kiv::Close>) {
            add(el.Point);
          }
        },
        e);
    if (beyond == 0) return false;
  }
  return any;
}

std::optional<std::pair<double, double>> clipSegment(Point a, Point b, const clipRect& r) {
  // Liang–Barsky: each side of r bounds t from one direction.
  double t0 = 0, t1 = 1;
  const double dx = b.X - a.X, dy = b.Y - a.Y;
  const auto side = [&](double p, double q) {
    // The segment is inside the side where p·t <= q.
    if (p == 0) return q >= 0;
    const double t = q / p;
    if (p < 0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
    return true;
  };
  if (!(side(-dx, a.X - r.MinX) && side(dx, r.MaxX - a.X) && side(-dy, a.Y - r.MinY) &&
        side(dy, r.MaxY - a.Y))) {
    return std::nullopt;
  }
  if (!(t0 <= t1)) return std::nullopt;
  return std::pair{t0, t1};
}

std::optional<segmentInside> clipSegmentFromNearerEnd(Point a, Point b, const clipRect& r) {
  const bool reversed = fartherFrom(r, a, b);
  const Point n = reversed ? b : a, f = reversed ? a : b;
  const auto range = clipSegment(n, f, r);
  if (!range) return std::nullopt;
  const auto [s0, s1] = *range;
  return segmentInside{.enter = lerp(n, f, reversed ? s1 : s0),
                       .leave = lerp(n, f, reversed ? s0 : s1),
                       .cutStart = reversed ? s1 < 1 : s0 > 0,
                       .cutEnd = reversed ? s0 > 0 : s1 < 1};
}

Path clipPathForStroke(const Path& path, const clipRect& r) {
  strokeClipper c(r);
  walk(path, c, /*skipNonFinite=*/true);
  return c.finish();
}

Path reducePathForFill(const Path& path, const clipRect& r) {
  fillReducer f(r);
  walk(path, f, /*skipNonFinite=*/false);
  return f.finish();
}

}  // namespace kiv::detail
