// Cutting device-space paths down to the part of the plane a target can show, in double
// precision, before their points become float32 vertices or fixed-point edges.
//
// A stroke keeps what lies within a rectangle grown from the target by more than the
// pen reaches (its half width, caps and mitres): the pieces outside are dropped and the
// path is broken there, so the caps the break makes stay out of sight. A fill keeps the
// winding number of every point inside its rectangle: what lies outside is folded onto
// the rectangle's border.
//
//   const kiv::detail::clipRect r = kiv::detail::strokeClipRect(w, h, paint, width);
//   if (!kiv::detail::pathWithin(path, r)) path = kiv::detail::clipPathForStroke(path, r);
#pragma once

#include <cstdint>
#include <optional>

#include "kiv/paint.h"
#include "kiv/path.h"

namespace kiv::detail {

// An axis-aligned rectangle in device pixels, borders included.
struct clipRect {
  double MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
};

// The rectangle a stroke of this device width (and the paint's caps and joins) on a
// w x h target is clipped to.
clipRect strokeClipRect(int64_t w, int64_t h, const Paint& paint, double deviceWidth);
// The rectangle a fill on a w x h target is reduced to before it becomes float vertices.
clipRect fillClipRect(int64_t w, int64_t h);
// The rectangle a CPU fill is reduced to: far enough out that paths near the target are
// never touched, near enough that float32 edges keep a hundredth of a pixel.
clipRect farFillClipRect(int64_t w, int64_t h);

// Whether every coordinate of the path is finite.
bool pathFinite(const Path& path);

// Whether every point of the path, control points included, lies in r (non-finite
// points count as outside).
bool pathWithin(const Path& path, const clipRect& r);

// Whether every point of the path, control points included, is finite and beyond one and
// the same side of r: then its fill, and its stroke within r's margin, cover nothing in r.
// False for an empty path.
bool pathMisses(const Path& path, const clipRect& r);

// The range [t0, t1] of the segment a + t (b - a), 0 <= t <= 1, inside r; none when the
// segment misses r.
std::optional<std::pair<double, double>> clipSegment(Point a, Point b, const clipRect& r);

// The part of the segment from a to b inside r: where it enters and leaves r, and whether
// that is short of a and of b. The points are computed from the end nearer r: from an
// end 1e300 away, a + (b - a)·t cancels every digit of where the segment crosses r.
struct segmentInside {
  Point enter, leave;
  bool cutStart = false, cutEnd = false;
};
std::optional<segmentInside> clipSegmentFromNearerEnd(Point a, Point b, const clipRect& r);

// e appended to out as the call of out that makes it.
void appendElement(Path& out, const PathElement& e);

// The parts of path inside r, each a subpath of its own; a closed subpath broken by r
// joins at its start as before. Elements with a non-finite point are dropped.
Path clipPathForStroke(const Path& path, const clipRect& r);

// path with every point outside r moved onto r's border (lines cut where they cross the
// border's lines, curves outside r replaced by their chords), so that every point inside
// r keeps its winding number. The caller rejects non-finite paths first.
Path reducePathForFill(const Path& path, const clipRect& r);

}  // namespace kiv::detail
