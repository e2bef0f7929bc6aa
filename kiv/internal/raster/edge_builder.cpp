#include "kiv/internal/raster/edge_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "base/panic.h"
#include "kiv/internal/raster/path_geometry.h"

namespace kiv::raster {
namespace {

// Flattening halves a curve at most this many times deep: at most 2^11 lines per curve.
constexpr int kMaxFlattenDepth = 10;

}  // namespace

void edgeBounds::unionPoint(float x, float y) {
  if (empty && !(std::isfinite(x) && std::isfinite(y))) {
    minX = maxX = x;
    minY = maxY = y;
    empty = false;
    return;
  }
  // From the empty box's extremes, min and max give the first finite point itself.
  empty = false;
  minX = std::min(minX, x);
  minY = std::min(minY, y);
  maxX = std::max(maxX, x);
  maxY = std::max(maxY, y);
}

EdgeBuilder::EdgeBuilder(int aaShift) : aaShift(aaShift) {
  lineEdges.reserve(64);
  quadraticEdges.reserve(16);
  cubicEdges.reserve(16);
  tiloraLines.reserve(64);
}

void EdgeBuilder::Reset() {
  lineEdges.clear();
  quadraticEdges.clear();
  cubicEdges.clear();
  tiloraLines.clear();
  bounds = newEmptyBounds();
  penX = penY = startX = startY = 0;
}

void EdgeBuilder::BuildFromPath(const PathLike* path, const Transform& transform) {
  if (path == nullptr || path->IsEmpty()) return;
  const std::span<const float> pts = path->Points();
  const std::span<const PathVerb> verbs = path->Verbs();
  size_t pi = 0;
  penX = penY = startX = startY = 0;

  // Every user passes the identity: skip its call per point.
  const bool identity = dynamic_cast<const IdentityTransform*>(&transform) != nullptr;
  // Reads the verb's n points through the transform; false when any is not finite, in
  // which case the whole verb is dropped.
  float p[6];
  const auto take = [&](int n) {
    if (pts.size() < pi + 2 * static_cast<size_t>(n)) {
      base::Panic("raster: path has fewer points than its verbs consume");
    }
    bool ok = true;
    for (int i = 0; i < n; ++i) {
      const auto [x, y] = identity ? std::pair{pts[pi], pts[pi + 1]}
                                   : transform.TransformPoint(pts[pi], pts[pi + 1]);
      pi += 2;
      p[2 * i] = x;
      p[2 * i + 1] = y;
      ok = ok && finite(x, y);
    }
    return ok;
  };
  // When every point lies inside the clip rectangle, so does every line and flattened
  // curve piece (they stay within their points' hull): addLine can skip the cutting.
  insideClip = false;
  if (identity && clipRect) {
    const Rect& c = *clipRect;
    bool inside = pts.size() % 2 == 0;
    for (size_t i = 0; inside && i < pts.size(); i += 2) {
      inside = pts[i] >= c.MinX && pts[i] <= c.MaxX && pts[i + 1] >= c.MinY && pts[i + 1] <= c.MaxY;
    }
    insideClip = inside;
  }
  struct clearInside {
    bool& flag;
    ~clearInside() { flag = false; }
  } restoreInside{insideClip};

  for (const PathVerb verb : verbs) {
    switch (verb) {
      case VerbMoveTo:
        if (take(1)) moveTo(p[0], p[1]);
        break;
      case VerbLineTo:
        if (take(1)) lineTo(p[0], p[1]);
        break;
      case VerbQuadTo:
        if (take(2)) quadTo(p[0], p[1], p[2], p[3]);
        break;
      case VerbCubicTo:
        if (take(3)) cubicTo(p[0], p[1], p[2], p[3], p[4], p[5]);
        break;
      case VerbClose:
        Close();
        break;
      default:
        break;
    }
  }
  EndPath();
}

void EdgeBuilder::addLine(float x0, float y0, float x1, float y1) {
  if (!clipRect) {
    addLineUnclipped(x0, y0, x1, y1);
    return;
  }
  if (insideClip) {
    // What the cutting below comes to for a line inside the rectangle.
    if (y0 != y1) addLineUnclipped(x0, y0, x1, y1);
    return;
  }
  const Rect& clip = *clipRect;
  // A sloped line inside the rectangle needs no cutting.
  if (y0 != y1 && std::min(x0, x1) >= clip.MinX && std::max(x0, x1) <= clip.MaxX &&
      std::min(y0, y1) >= clip.MinY && std::max(y0, y1) <= clip.MaxY) {
    addLineUnclipped(x0, y0, x1, y1);
    return;
  }
  float xa = x0, ya = y0, xb = x1, yb = y1;
  if (ya > yb) {
    std::swap(xa, xb);
    std::swap(ya, yb);
  }
  if (yb <= clip.MinY || ya >= clip.MaxY) return;
  if (ya < clip.MinY) {
    xa = xa + (xb - xa) * ((clip.MinY - ya) / (yb - ya));
    ya = clip.MinY;
  }
  if (yb > clip.MaxY) {
    xb = (clip.MaxY - ya) / (yb - ya) * (xb - xa) + xa;
    yb = clip.MaxY;
  }
  if (ya >= yb) return;
  if (y0 <= y1) {
    addLineClippedX(xa, ya, xb, yb);
  } else {
    addLineClippedX(xb, yb, xa, ya);
  }
}

void EdgeBuilder::addLineClippedX(float x0, float y0, float x1, float y1) {
  const float left = clipRect->MinX, right = clipRect->MaxX;
  if (x0 >= left && x0 <= right && x1 >= left && x1 <= right) {
    addLineUnclipped(x0, y0, x1, y1);
    return;
  }
  // Parts beside the rectangle become vertical lines on its border, keeping their winding.
  if (x0 <= left && x1 <= left) {
    addLineUnclipped(left, y0, left, y1);
    return;
  }
  if (x0 >= right && x1 >= right) {
    addLineUnclipped(right, y0, right, y1);
    return;
  }

  const bool down = y0 <= y1;
  const float topX = down ? x0 : x1, topY = down ? y0 : y1;
  const float botX = down ? x1 : x0, botY = down ? y1 : y0;
  struct Split {
    float t, value;
  };
  Split splits[2];
  int n = 0;
  if (botX != topX) {
    for (const float v : {left, right}) {
      const float t = (v - topX) / (botX - topX);
      if (t > 0 && t < 1) splits[n++] = {t, v};
    }
    if (n == 2 && splits[1].t < splits[0].t) std::swap(splits[0], splits[1]);
  }

  float sx0 = topX, sy0 = topY;
  for (int i = 0; i <= n; ++i) {
    float sx1, sy1;
    if (i < n) {
      sx1 = splits[i].value;
      sy1 = splits[i].t * (botY - topY) + topY;
    } else {
      sx1 = botX;
      sy1 = botY;
    }
    float ax = sx0, bx = sx1;
    const float m = (sx0 + sx1) * 0.5f;
    if (m < left) {
      ax = bx = left;
    } else if (m > right) {
      ax = bx = right;
    }
    if (down) {
      addLineUnclipped(ax, sy0, bx, sy1);
    } else {
      addLineUnclipped(bx, sy1, ax, sy0);
    }
    sx0 = sx1;
    sy0 = sy1;
  }
}

void EdgeBuilder::addLineUnclipped(float x0, float y0, float x1, float y1) {
  // Clipping arithmetic on huge coordinates can overflow to inf or NaN.
  if (!finite(x0, y0) || !finite(x1, y1)) return;
  bounds.unionPoint(x0, y0);
  bounds.unionPoint(x1, y1);
  if (flattenCurves && recordTiloraLines && y0 != y1) {
    TiloraLine l;
    const bool down = y1 > y0;
    l.P0[0] = down ? x0 : x1;
    l.P0[1] = down ? y0 : y1;
    l.P1[0] = down ? x1 : x0;
    l.P1[1] = down ? y1 : y0;
    l.IsDown = down;
    tiloraLines.push_back(l);
  }
  if (!buildEdges) return;
  std::optional<LineEdge> e = NewLineEdge({x0, y0}, {x1, y1}, aaShift);
  if (!e) return;
  if (e->IsVertical() && !lineEdges.empty()) {
    switch (combineVertical(*e, lineEdges.back())) {
      case combinePartial:
        return;
      case combineTotal:
        lineEdges.pop_back();
        return;
      case combineNo:
        break;
    }
  }
  lineEdges.push_back(*e);
}

combineResult combineVertical(const LineEdge& edge, LineEdge& last) {
  if (!last.IsVertical() || edge.X != last.X) return combineNo;
  if (edge.Winding == last.Winding) {
    if (last.FirstY == wrapAdd(edge.LastY, 1)) {
      last.FirstY = edge.FirstY;
      return combinePartial;
    }
    if (edge.FirstY == wrapAdd(last.LastY, 1)) {
      last.LastY = edge.LastY;
      return combinePartial;
    }
    return combineNo;
  }
  if (edge.FirstY == last.FirstY) {
    if (edge.LastY == last.LastY) return combineTotal;
    if (edge.LastY < last.LastY) {
      last.FirstY = wrapAdd(edge.LastY, 1);
      return combinePartial;
    }
    last.FirstY = wrapAdd(last.LastY, 1);
    last.LastY = edge.LastY;
    last.Winding = edge.Winding;
    return combinePartial;
  }
  if (edge.LastY == last.LastY) {
    if (last.FirstY < edge.FirstY) {
      last.LastY = wrapSub(edge.FirstY, 1);
      return combinePartial;
    }
    last.LastY = wrapSub(last.FirstY, 1);
    last.FirstY = edge.FirstY;
    last.Winding = edge.Winding;
    return combinePartial;
  }
  return combineNo;
}

void EdgeBuilder::addQuad(float x0, float y0, float cx, float cy, float x1, float y1) {
  const auto outside = [this](float x, float y) {
    return x < clipRect->MinX || x > clipRect->MaxX || y < clipRect->MinY || y > clipRect->MaxY;
  };
  if (flattenCurves || (clipRect && (outside(x0, y0) || outside(cx, cy) || outside(x1, y1)))) {
    flattenQuad(x0, y0, cx, cy, x1, y1, 0);
    return;
  }
  const GeomPoint src[3] = {{x0, y0}, {cx, cy}, {x1, y1}};
  GeomPoint dst[5];
  const int n = ChopQuadAtYExtrema(src, dst);
  bounds.unionPoint(dst[0].X, dst[0].Y);
  bounds.unionPoint(dst[2].X, dst[2].Y);
  if (n > 0) bounds.unionPoint(dst[4].X, dst[4].Y);
  for (int i = 0; i <= n; ++i) {
    const GeomPoint* q = dst + 2 * i;
    auto e = NewQuadraticEdge({q[0].X, q[0].Y}, {q[1].X, q[1].Y}, {q[2].X, q[2].Y}, aaShift);
    if (e) quadraticEdges.push_back(std::move(e));
  }
}

void EdgeBuilder::addCubic(float x0, float y0, float c1x, float c1y, float c2x, float c2y,
                           float x1, float y1) {
  const auto outside = [this](float x, float y) {
    return x < clipRect->MinX || x > clipRect->MaxX || y < clipRect->MinY || y > clipRect->MaxY;
  };
  if (flattenCurves || (clipRect && (outside(x0, y0) || outside(c1x, c1y) ||
                                     outside(c2x, c2y) || outside(x1, y1)))) {
    flattenCubic(x0, y0, c1x, c1y, c2x, c2y, x1, y1, 0);
    return;
  }
  const GeomPoint src[4] = {{x0, y0}, {c1x, c1y}, {c2x, c2y}, {x1, y1}};
  GeomPoint dst[10];
  const int n = ChopCubicAtYExtrema(src, dst);
  bounds.unionPoint(dst[0].X, dst[0].Y);
  bounds.unionPoint(dst[3].X, dst[3].Y);
  if (n >= 1) bounds.unionPoint(dst[6].X, dst[6].Y);
  if (n >= 2) bounds.unionPoint(dst[9].X, dst[9].Y);
  for (int i = 0; i <= n; ++i) {
    const GeomPoint* c = dst + 3 * i;
    auto e = NewCubicEdge({c[0].X, c[0].Y}, {c[1].X, c[1].Y}, {c[2].X, c[2].Y},
                          {c[3].X, c[3].Y}, aaShift);
    if (e) cubicEdges.push_back(std::move(e));
  }
}

void EdgeBuilder::flattenQuad(float x0, float y0, float cx, float cy, float x1, float y1,
                              int depth) {
  const float tol = effectiveFlattenTolerance();
  const float L = (x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0);
  // A quadratic whose ends (nearly) meet runs out and back along one line: it encloses no
  // area, and its chord is too short to split against.
  if (depth <= kMaxFlattenDepth && !(L < 1e-6f)) {
    // k^2 / L is the squared distance of the control point from the chord's line.
    const float k = (cx - x0) * (y1 - y0) - (cy - y0) * (x1 - x0);
    if (!(tol * tol > k * k / L)) {
      const float m01x = (x0 + cx) * 0.5f, m01y = (y0 + cy) * 0.5f;
      const float m12x = (cx + x1) * 0.5f, m12y = (cy + y1) * 0.5f;
      const float mx = (m01x + m12x) * 0.5f, my = (m01y + m12y) * 0.5f;
      flattenQuad(x0, y0, m01x, m01y, mx, my, depth + 1);
      flattenQuad(mx, my, m12x, m12y, x1, y1, depth + 1);
      return;
    }
  }
  addLine(x0, y0, x1, y1);
}

namespace {

// Whether the cubic is flat enough to be one line: the control points' squared distances
// from the chord's line are below tol^2. A chord too short to measure against (a closed
// loop, a dot) stands for its start point: the control points must lie within tol of it,
// or the loop would be dropped whatever its size.
bool cubicFlatEnough(float tol, float x0, float y0, float c1x, float c1y, float c2x, float c2y,
                     float x1, float y1) {
  const float dx = x1 - x0, dy = y1 - y0;
  const float L = dx * dx + dy * dy;
  if (L < 1e-6f) {
    const float d1 = (c1x - x0) * (c1x - x0) + (c1y - y0) * (c1y - y0);
    const float d2 = (c2x - x0) * (c2x - x0) + (c2y - y0) * (c2y - y0);
    return tol * tol > std::max(d1, d2);
  }
  const float k1 = std::fabs((c1x - x0) * dy - (c1y - y0) * dx);
  const float k2 = std::fabs((c2x - x0) * dy - (c2y - y0) * dx);
  const float k = std::max(k1, k2);
  return tol * tol > k * k / L;
}

}  // namespace

bool EdgeBuilder::CubicFlattensToLine(float x0, float y0, float c1x, float c1y, float c2x,
                                      float c2y, float x1, float y1) const {
  return cubicFlatEnough(effectiveFlattenTolerance(), x0, y0, c1x, c1y, c2x, c2y, x1, y1);
}

void EdgeBuilder::flattenCubic(float x0, float y0, float c1x, float c1y, float c2x, float c2y,
                               float x1, float y1, int depth) {
  if (depth <= kMaxFlattenDepth &&
      !cubicFlatEnough(effectiveFlattenTolerance(), x0, y0, c1x, c1y, c2x, c2y, x1, y1)) {
    const float q0x = (x0 + c1x) * 0.5f, q0y = (y0 + c1y) * 0.5f;
    const float mx = (c1x + c2x) * 0.5f, my = (c1y + c2y) * 0.5f;
    const float r2x = (c2x + x1) * 0.5f, r2y = (c2y + y1) * 0.5f;
    const float q1x = (q0x + mx) * 0.5f, q1y = (q0y + my) * 0.5f;
    const float r1x = (mx + r2x) * 0.5f, r1y = (my + r2y) * 0.5f;
    const float midx = (q1x + r1x) * 0.5f, midy = (q1y + r1y) * 0.5f;
    flattenCubic(x0, y0, q0x, q0y, q1x, q1y, midx, midy, depth + 1);
    flattenCubic(midx, midy, r1x, r1y, r2x, r2y, x1, y1, depth + 1);
    return;
  }
  addLine(x0, y0, x1, y1);
}

std::vector<CurveEdgeVariant> EdgeBuilder::AllEdges() {
  std::vector<CurveEdgeVariant> all;
  AllEdgesInto(all);
  return all;
}

void EdgeBuilder::AllEdgesInto(std::vector<CurveEdgeVariant>& out) {
  const size_t n = lineEdges.size() + quadraticEdges.size() + cubicEdges.size();
  out.clear();
  if (n == 0) return;
  // Stable by top row. Rows span a small range (the clip keeps them within the target),
  // so a counting sort does it in linear time; a wide spread falls back to merge sort.
  const auto each = [&](auto&& fn) {
    for (LineEdge& e : lineEdges) fn(CurveEdgeVariant{EdgeTypeLine, &e, nullptr, nullptr});
    for (auto& e : quadraticEdges) {
      fn(CurveEdgeVariant{EdgeTypeQuadratic, nullptr, e.get(), nullptr});
    }
    for (auto& e : cubicEdges) fn(CurveEdgeVariant{EdgeTypeCubic, nullptr, nullptr, e.get()});
  };
  int32_t lo = std::numeric_limits<int32_t>::max(), hi = std::numeric_limits<int32_t>::min();
  each([&](const CurveEdgeVariant& e) {
    lo = std::min(lo, e.TopY());
    hi = std::max(hi, e.TopY());
  });
  const int64_t range = int64_t{hi} - lo + 1;
  if (range > 4 * static_cast<int64_t>(n) + 4096) {
    out.reserve(n);
    each([&](const CurveEdgeVariant& e) { out.push_back(e); });
    std::stable_sort(out.begin(), out.end(),
                     [](const CurveEdgeVariant& a, const CurveEdgeVariant& b) {
                       return a.TopY() < b.TopY();
                     });
    return;
  }
  rowStart.assign(static_cast<size_t>(range) + 1, 0);
  each([&](const CurveEdgeVariant& e) { ++rowStart[static_cast<size_t>(e.TopY() - lo) + 1]; });
  for (size_t i = 1; i < rowStart.size(); ++i) rowStart[i] += rowStart[i - 1];
  out.resize(n);
  each([&](const CurveEdgeVariant& e) { out[rowStart[static_cast<size_t>(e.TopY() - lo)]++] = e; });
}

}  // namespace kiv::raster
