/*
 * Turns a path into directed straight lines, handed to a sink one at a time. The walker transforms
 * the points a verb needs, gives curves to a recursive splitter, and tracks the current point and
 * the subpath's start, so that subpaths come out closed even without a Close verb. Pieces of a
 * curve are emitted front to back and share their split points, so its lines join end to end
 * before the target clipper cuts them.
 */
#include "kiv/internal/gpu/flatten_path.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "kiv/internal/gpu/tilecompute/stages.h"

namespace kiv::internal::gpu {
namespace {

// Each split halves a curve; a float curve is a point long before this depth, so only
// curves reaching far outside the target (kept whole while they still touch it) ever
// get near it.
constexpr int kMaxDepth = 160;

struct pt {
  float x, y;
};

pt lerp(pt a, pt b, float t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// Holds clip and sink by reference, so both must outlive it.
class flattener {
 public:
  flattener(const FlattenClip& clip, LineSink& sink, float tolerance)
      : clip(clip), sink(sink), tol(tolerance) {}

  void line(pt a, pt b) {
    tilecompute::ClipLineToTarget(
        a.x, a.y, b.x, b.y, clip.Width, clip.Height, clip.Guard,
        [&](float x0, float y0, float x1, float y1) { sink.Line(x0, y0, x1, y1); });
  }

  // Whether all points lie on one side outside the guarded target.
  template <size_t N>
  bool outside(const std::array<pt, N>& p) const {
    const float L = -clip.Guard, T = -clip.Guard;
    const float R = clip.Width + clip.Guard, B = clip.Height + clip.Guard;
    const auto all = [&](auto pred) { return std::all_of(p.begin(), p.end(), pred); };
    return all([&](pt q) { return q.x < L; }) || all([&](pt q) { return q.x > R; }) ||
           all([&](pt q) { return q.y < T; }) || all([&](pt q) { return q.y > B; });
  }

  void quad(pt p0, pt c, pt p1, int depth) {
    if (depth >= kMaxDepth || outside(std::array{p0, c, p1})) return line(p0, p1);
    // (dx, dy) runs from the chord's midpoint to the curve's point at t = 0.5, where the two are
    // furthest apart at equal t. From (0, 0) by (2, 2) to (4, 0) it is (0, 1), so a tolerance of
    // 0.25 splits.
    const float dx = 0.5f * c.x - 0.25f * (p0.x + p1.x), dy = 0.5f * c.y - 0.25f * (p0.y + p1.y);
    if (tol * tol >= dx * dx + dy * dy) return line(p0, p1);
    float s = 0.5f;
    // Splitting at the turn leaves pieces that only rise or only fall. With y values 0, 3, 1, den
    // is -5 and r is 0.6. Without a usable turn inside the curve the split stays at the middle.
    const float den = p0.y - 2 * c.y + p1.y;
    if (std::abs(den) > 1e-6f) {
      const float r = (p0.y - c.y) / den;  // where the curve turns vertically
      if (r > 1e-6f && r < 0.999999f) s = r;
    }
    const pt a = lerp(p0, c, s), b = lerp(c, p1, s), m = lerp(a, b, s);
    quad(p0, a, m, depth + 1);
    quad(m, b, p1, depth + 1);
  }

  void cubic(pt p0, pt c1, pt c2, pt p1, int depth) {
    if (depth >= kMaxDepth || outside(std::array{p0, c1, c2, p1})) return line(p0, p1);
    // a and b are three times the offsets of c1 and c2 from the chord's third points. The curve's
    // offset from its chord is t(1-t)((1-t)a + tb), at most a quarter of the longer one, hence the
    // 16 when the squares are compared.
    const pt a{3 * c1.x - 2 * p0.x - p1.x, 3 * c1.y - 2 * p0.y - p1.y};
    const pt b{3 * c2.x - p0.x - 2 * p1.x, 3 * c2.y - p0.y - 2 * p1.y};
    if (16 * tol * tol >= std::max(a.x * a.x + a.y * a.y, b.x * b.x + b.y * b.y)) {
      return line(p0, p1);
    }
    float s = 0.5f;
    float roots[2];
    // The arguments are the coefficients of a third of the y derivative, so its roots are the
    // vertical turns.
    const int n = quadraticRoots(-p0.y + 3 * c1.y - 3 * c2.y + p1.y, 2 * (p0.y - 2 * c1.y + c2.y),
                                 c1.y - p0.y, roots);
    // 2 lies beyond the range of t and marks that no usable root was found.
    float best = 2;
    for (int i = 0; i < n; ++i) {
      if (roots[i] > 1e-6f && roots[i] < 0.999999f) best = std::min(best, roots[i]);
    }
    if (best < 1) s = best;  // the first vertical turn; a second is found in the rest
    const pt ab = lerp(p0, c1, s), bc = lerp(c1, c2, s), cd = lerp(c2, p1, s);
    const pt abc = lerp(ab, bc, s), bcd = lerp(bc, cd, s), m = lerp(abc, bcd, s);
    cubic(p0, ab, abc, m, depth + 1);
    cubic(m, bcd, cd, p1, depth + 1);
  }

  static int quadraticRoots(float A, float B, float C, float* out) {
    if (std::abs(A) < 1e-6f) {
      if (std::abs(B) < 1e-6f) return 0;
      out[0] = -C / B;
      return 1;
    }
    const float D = B * B - 4 * A * C;
    if (D < 0) return 0;
    if (D < 1e-6f) {
      out[0] = -B / (2 * A);
      return 1;
    }
    const float sq = std::sqrt(D);
    out[0] = (-B - sq) / (2 * A);
    out[1] = (-B + sq) / (2 * A);
    return 2;
  }

 private:
  const FlattenClip& clip;
  LineSink& sink;
  float tol;
};

bool finite(pt p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

void FlattenScenePath(const scene::Path& path, const scene::Affine& transform, float tolerance,
                      const FlattenClip& clip, LineSink& sink) {
  // The comparison is false for NaN too, so a NaN tolerance gets the default like zero and
  // negative ones.
  flattener f(clip, sink, tolerance > 0 ? tolerance : 0.25f);
  const std::vector<scene::PathVerb>& verbs = path.Verbs();
  const std::vector<float>& pts = path.Points();
  size_t pi = 0;
  pt cur{0, 0}, start{0, 0};
  pt p[3];
  // Reads and transforms the next n points into p. pi moves on even when they are refused, so the
  // next verb still reads its own coordinates; too few points left also drops the verb.
  const auto take = [&](int n) {
    bool ok = pi + 2 * static_cast<size_t>(n) <= pts.size();
    for (int i = 0; ok && i < n; ++i) {
      const auto [x, y] = transform.TransformPoint(pts[pi + 2 * i], pts[pi + 2 * i + 1]);
      p[i] = {x, y};
      ok = finite(p[i]);
    }
    pi += 2 * static_cast<size_t>(n);
    return ok;
  };
  const auto closeSubpath = [&] {
    if (cur.x != start.x || cur.y != start.y) f.line(cur, start);
    cur = start;
  };
  for (const scene::PathVerb v : verbs) {
    switch (v) {
      case scene::PathVerb::MoveTo:
        // The point is read before the old subpath is closed: a refused MoveTo leaves that subpath
        // open, and later verbs continue from its current point.
        if (!take(1)) break;
        closeSubpath();
        start = cur = p[0];
        break;
      case scene::PathVerb::LineTo:
        if (!take(1)) break;
        f.line(cur, p[0]);
        cur = p[0];
        break;
      case scene::PathVerb::QuadTo:
        if (!take(2)) break;
        f.quad(cur, p[0], p[1], 0);
        cur = p[1];
        break;
      case scene::PathVerb::CubicTo:
        if (!take(3)) break;
        f.cubic(cur, p[0], p[1], p[2], 0);
        cur = p[2];
        break;
      case scene::PathVerb::Close:
        closeSubpath();
        break;
    }
  }
  closeSubpath();
}

}  // namespace kiv::internal::gpu
