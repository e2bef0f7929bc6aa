#include "kiv/text/msdf/overlaps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kiv::text::msdf {

namespace {

using detail::kFlatTolerance;

// Budgets that keep the search glyph-sized whatever the outline: edges, chord pairs whose
// boxes meet, crossings as found (each true one may be found on neighbouring chords too),
// and the points where edges are cut.
constexpr size_t kMaxEdges = 2048;
constexpr int64_t kMaxChordPairs = int64_t{1} << 22;
constexpr size_t kMaxFound = 16384;
constexpr size_t kMaxCuts = 2048;

Point lerp(Point a, Point b, double t) { return a.Add(b.Sub(a).Mul(t)); }

// One chord of an edge's flattening: chord index of edge, from t0 to t1, with its box.
struct chord {
  Point a, b;
  double t0, t1;
  uint32_t edge;
  int index;
  double minX, minY, maxX, maxY;

  bool Meets(const chord& o, double slack) const {
    return minX <= o.maxX + slack && o.minX <= maxX + slack && minY <= o.maxY + slack &&
           o.minY <= maxY + slack;
  }
};

// Edge edgeA at tA meets edgeB at tB; exact when the parameters are (overlapping lines),
// else an estimate from the chords.
struct crossing {
  uint32_t edgeA, edgeB;
  double tA, tB;
  bool exact;
  Point at;
};

// The crossings of chords c and d. Parallel chords cross only when both are whole lines
// that overlap: where an end of one lies inside the other.
void chordCrossings(const chord& c, const chord& d, bool lines, double tol,
                    std::vector<crossing>& out) {
  const Point r = c.b.Sub(c.a), q = d.b.Sub(d.a), w = d.a.Sub(c.a);
  const double rl = r.Length(), ql = q.Length();
  if (!(rl > 0 && ql > 0)) return;
  const double denom = r.Cross(q);
  if (std::abs(denom) > 1e-12 * rl * ql) {
    // Ends count (with rounding's slack): a crossing at a joint between chords is found on
    // both, and the duplicates merge when the points are snapped.
    constexpr double kSlack = 1e-9;
    const double u = w.Cross(q) / denom, v = w.Cross(r) / denom;
    if (u < -kSlack || u > 1 + kSlack || v < -kSlack || v > 1 + kSlack) return;
    out.push_back({c.edge, d.edge, c.t0 + std::clamp(u, 0.0, 1.0) * (c.t1 - c.t0),
                   d.t0 + std::clamp(v, 0.0, 1.0) * (d.t1 - d.t0), false, {}});
    return;
  }
  if (!lines || std::abs(w.Cross(r)) > tol * rl) return;
  for (int end = 0; end < 2; ++end) {
    const Point pd = end == 0 ? d.a : d.b;
    const double u = pd.Sub(c.a).Dot(r) / (rl * rl);
    if (u > 0 && u < 1) out.push_back({c.edge, d.edge, u, static_cast<double>(end), true, pd});
    const Point pc = end == 0 ? c.a : c.b;
    const double v = pc.Sub(d.a).Dot(q) / (ql * ql);
    if (v > 0 && v < 1) out.push_back({c.edge, d.edge, static_cast<double>(end), v, true, pc});
  }
}

// The crossing of a and b near the estimate (s, t), on the curves themselves: Newton's
// method on a(s) − b(t) = 0. False when it does not converge close to the estimate (curves
// that touch rather than cross), or, for one edge crossing itself, converges to s = t.
bool refine(const Edge& a, const Edge& b, bool same, double& s, double& t, double tol) {
  const Point estimate = a.PointAt(s);
  double ss = s, tt = t;
  for (int i = 0; i < 16; ++i) {
    const Point f = a.PointAt(ss).Sub(b.PointAt(tt));
    if (f.Length() <= tol) break;
    const Point da = a.DirectionAt(ss), db = b.DirectionAt(tt).Mul(-1);
    const double det = da.Cross(db);
    if (!(std::abs(det) > 0)) return false;
    const Point g = f.Mul(-1);
    ss = std::clamp(ss + g.Cross(db) / det, 0.0, 1.0);
    tt = std::clamp(tt + da.Cross(g) / det, 0.0, 1.0);
  }
  const Point at = a.PointAt(ss);
  if (!(at.Sub(b.PointAt(tt)).Length() <= tol)) return false;
  if (at.Sub(estimate).Length() > 4 * kFlatTolerance + tol) return false;
  if (same && std::abs(ss - tt) < 1e-9) return false;
  s = ss, t = tt;
  return true;
}

void setEnd(Edge& e, Point p) {
  e.Points[e.Type == EdgeLinear ? 1 : e.Type == EdgeQuadratic ? 2 : 3] = p;
}

// A piece of an edge between two cuts (or its ends), and what the fill does beside it.
struct piece {
  Edge edge;
  Point start, end;
  enum class side { degenerate, keep, reverse, drop } fate = side::degenerate;
};

}  // namespace

namespace detail {

Edge subEdge(const Edge& e, double t0, double t1) {
  const auto& p = e.Points;
  // The blossom: de Casteljau's steps, each at its own parameter.
  auto blossom2 = [&](double u, double v) { return lerp(lerp(p[0], p[1], u), lerp(p[1], p[2], u), v); };
  auto blossom3 = [&](double u, double v, double w) {
    const Point a = lerp(p[0], p[1], u), b = lerp(p[1], p[2], u), c = lerp(p[2], p[3], u);
    return lerp(lerp(a, b, v), lerp(b, c, v), w);
  };
  Edge out = e;
  switch (e.Type) {
    case EdgeLinear:
      out.Points = {lerp(p[0], p[1], t0), lerp(p[0], p[1], t1), Point{}, Point{}};
      break;
    case EdgeQuadratic:
      out.Points = {blossom2(t0, t0), blossom2(t0, t1), blossom2(t1, t1), Point{}};
      break;
    case EdgeCubic:
      out.Points = {blossom3(t0, t0, t0), blossom3(t0, t0, t1), blossom3(t0, t1, t1),
                    blossom3(t1, t1, t1)};
      break;
  }
  return out;
}

}  // namespace detail

std::optional<Shape> FilledBoundary(const Shape& shape) {
  std::vector<const Edge*> edges;
  double scale = 1;
  for (const auto& c : shape.Contours) {
    if (c->Edges.empty()) continue;
    if (!(c->Edges.front().StartPoint() == c->Edges.back().EndPoint())) return std::nullopt;
    for (const Edge& e : c->Edges) {
      edges.push_back(&e);
      for (const Point& p : e.Points) {
        if (!std::isfinite(p.X) || !std::isfinite(p.Y)) return std::nullopt;
        scale = std::max({scale, std::abs(p.X), std::abs(p.Y)});
      }
    }
  }
  if (edges.empty() || edges.size() > kMaxEdges) return std::nullopt;
  // Newton's convergence and the test for collinear lines; and how near two points must
  // lie to count as one (crossings found twice, a crossing at a vertex).
  const double tol = 1e-9 * scale, snapTol = 1e-7 * scale;

  // Every edge as chords, and every pair of chords that cross.
  std::vector<std::vector<chord>> chords(edges.size());
  std::vector<chord> boxes(edges.size());
  std::vector<std::pair<Point, Point>> flat;
  for (uint32_t i = 0; i < edges.size(); ++i) {
    flat.clear();
    detail::flattenEdge(*edges[i], flat);
    const double n = static_cast<double>(flat.size());
    chord& box = boxes[i];
    box.minX = box.minY = std::numeric_limits<double>::max();
    box.maxX = box.maxY = std::numeric_limits<double>::lowest();
    for (size_t j = 0; j < flat.size(); ++j) {
      const auto [a, b] = flat[j];
      const chord c{a, b, static_cast<double>(j) / n, static_cast<double>(j + 1) / n, i,
                    static_cast<int>(j), std::min(a.X, b.X), std::min(a.Y, b.Y),
                    std::max(a.X, b.X), std::max(a.Y, b.Y)};
      box.minX = std::min(box.minX, c.minX), box.minY = std::min(box.minY, c.minY);
      box.maxX = std::max(box.maxX, c.maxX), box.maxY = std::max(box.maxY, c.maxY);
      chords[i].push_back(c);
    }
  }
  std::vector<crossing> found;
  int64_t pairs = 0;
  for (uint32_t i = 0; i < edges.size(); ++i) {
    for (uint32_t j = i; j < edges.size(); ++j) {
      if (!boxes[i].Meets(boxes[j], tol)) continue;
      const bool lines = edges[i]->Type == EdgeLinear && edges[j]->Type == EdgeLinear;
      for (const chord& c : chords[i]) {
        for (const chord& d : chords[j]) {
          // An edge crosses itself only between chords that do not share an end.
          if (i == j && d.index <= c.index + 1) continue;
          if (!c.Meets(d, tol)) continue;
          if (++pairs > kMaxChordPairs) return std::nullopt;
          chordCrossings(c, d, lines, tol, found);
          if (found.size() > kMaxFound) return std::nullopt;
        }
      }
    }
  }

  // Every vertex and crossing as one point, so that the pieces meeting there share it
  // exactly.
  std::vector<Point> points;
  auto snap = [&](Point p) {
    for (const Point& q : points) {
      if (p.Sub(q).Length() <= snapTol) return q;
    }
    points.push_back(p);
    return p;
  };
  std::vector<Point> starts, ends;
  for (const Edge* e : edges) {
    starts.push_back(snap(e->StartPoint()));
    ends.push_back(snap(e->EndPoint()));
  }
  // Per edge, where it is cut: (t, point). A crossing at an edge's own end cuts nothing.
  std::vector<std::vector<std::pair<double, Point>>> cuts(edges.size());
  size_t cutCount = 0;
  for (crossing& x : found) {
    const Edge& a = *edges[x.edgeA];
    const Edge& b = *edges[x.edgeB];
    if (!x.exact) {
      double s = x.tA, t = x.tB;
      if (refine(a, b, x.edgeA == x.edgeB, s, t, tol)) {
        x.tA = s, x.tB = t;
        x.at = a.PointAt(s);
      } else {
        x.at = lerp(a.PointAt(s), b.PointAt(t), 0.5);
      }
    }
    const Point at = snap(x.at);
    for (const auto& [edge, t] : {std::pair{x.edgeA, x.tA}, std::pair{x.edgeB, x.tB}}) {
      if (at == starts[edge] || at == ends[edge]) continue;
      cuts[edge].emplace_back(t, at);
      if (++cutCount > kMaxCuts) return std::nullopt;
    }
  }

  // The pieces between the cuts, in contour order.
  std::vector<piece> pieces;
  bool anyCut = false;
  for (size_t i = 0; i < edges.size(); ++i) {
    auto& at = cuts[i];
    std::sort(at.begin(), at.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::pair<double, Point>> bounds{{0.0, starts[i]}};
    for (const auto& cut : at) {
      // The same crossing found on neighbouring chords (one point, all but the same t)
      // cuts once; an edge crossing itself meets one point at two distinct t.
      const auto& [t0, p0] = bounds.back();
      if (cut.first - t0 < 1e-9 || (cut.second == p0 && cut.first - t0 < 1e-6)) continue;
      bounds.push_back(cut);
    }
    if (bounds.size() > 1 && 1 - bounds.back().first < 1e-9) bounds.pop_back();
    bounds.emplace_back(1.0, ends[i]);
    anyCut |= bounds.size() > 2;
    for (size_t m = 0; m + 1 < bounds.size(); ++m) {
      piece p;
      p.edge = detail::subEdge(*edges[i], bounds[m].first, bounds[m + 1].first);
      p.start = p.edge.Points[0] = bounds[m].second;
      p.end = bounds[m + 1].second;
      setEnd(p.edge, p.end);
      pieces.push_back(p);
    }
  }

  // Each piece's sides: the winding numbers just beside the middle of its middle chord,
  // against the pieces' own chords (so that the piece itself lies exactly between them).
  flat.clear();
  std::vector<std::pair<Point, Point>> middle;
  for (const piece& p : pieces) {
    const size_t first = flat.size();
    detail::flattenEdge(p.edge, flat);
    middle.push_back(flat[first + (flat.size() - first) / 2]);
  }
  size_t dropped = 0, reversed = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const auto [a, b] = middle[k];
    const Point d = b.Sub(a);
    const double len = d.Length();
    if (!(len > snapTol)) continue;  // degenerate: no sides to tell
    const Point normal = Point{-d.Y, d.X}.Mul(1 / len);  // towards positive distances
    const double offset = std::min(len * 1e-2, 1e-5 * scale);
    const Point mid = lerp(a, b, 0.5);
    const bool positive = detail::windingNumber(flat, mid.Add(normal.Mul(offset))) != 0;
    const bool negative = detail::windingNumber(flat, mid.Sub(normal.Mul(offset))) != 0;
    piece& p = pieces[k];
    if (positive == negative) {
      p.fate = piece::side::drop;
      ++dropped;
    } else if (negative) {
      p.fate = piece::side::reverse;
      ++reversed;
    } else {
      p.fate = piece::side::keep;
    }
  }
  // Nothing runs through the fill: the outline is its own boundary (a contour wound the
  // other way round, uncut, fills all the same).
  if (dropped == 0 && !(anyCut && reversed > 0)) return std::nullopt;

  // The kept pieces, turned so that the fill lies on their positive side, joined end to
  // start into closed contours. Every point has as many kept pieces arriving as leaving
  // when the sides were told right, so a walk can end only where it began.
  std::vector<piece> kept;
  for (const piece& p : pieces) {
    if (p.fate == piece::side::keep) kept.push_back(p);
    if (p.fate != piece::side::reverse) continue;
    piece r = p;
    r.edge = detail::subEdge(p.edge, 1, 0);
    r.start = r.edge.Points[0] = p.end;
    r.end = p.start;
    setEnd(r.edge, r.end);
    kept.push_back(r);
  }
  std::map<std::pair<double, double>, std::vector<size_t>> leaving;
  for (size_t k = 0; k < kept.size(); ++k) leaving[{kept[k].start.X, kept[k].start.Y}].push_back(k);
  std::vector<char> used(kept.size(), 0);
  Shape out;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (used[k]) continue;
    auto contour = std::make_unique<Contour>();
    for (size_t cur = k;;) {
      used[cur] = 1;
      contour->AddEdge(kept[cur].edge);
      const Point end = kept[cur].end;
      if (end == kept[k].start) break;
      const auto it = leaving.find({end.X, end.Y});
      if (it == leaving.end()) return std::nullopt;
      // Where several leave (regions that touch at a point), the one turning furthest
      // towards the fill keeps each region's contour to itself.
      const Point in = kept[cur].edge.DirectionAt(1);
      size_t next = kept.size();
      double bestTurn = 0;
      for (const size_t n : it->second) {
        if (used[n] != 0) continue;
        const Point out = kept[n].edge.DirectionAt(0);
        const double turn = std::atan2(in.Cross(out), in.Dot(out));
        if (next == kept.size() || turn > bestTurn) next = n, bestTurn = turn;
      }
      if (next == kept.size()) return std::nullopt;
      cur = next;
    }
    contour->CalculateWinding();
    out.AddContour(std::move(contour));
  }
  out.CalculateBounds();
  return out;
}

}  // namespace kiv::text::msdf
