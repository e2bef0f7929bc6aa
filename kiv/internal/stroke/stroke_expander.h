// The stroke expander: turns path elements and a stroke style into the outline of the
// stroke, a path that filled with the non-zero rule covers exactly the painted band.
//
// Each segment is offset by half the width to both sides: the `forward` side collects
// p - n and the `backward` side p + n (n the segment's left normal). At a corner the
// outer side gets the join geometry and the inner side simply passes through the path
// point, so the overlap is covered twice instead of intersected. Joins are made only at
// the path's vertices, between elements, and a curve meets its neighbours there with its
// own end directions (not its flattened pieces'), so that the miter limit and the caps
// follow the curve. Inside a flattened curve there is no join: where the turn is too small
// for a join to differ from a bevel by the flattening tolerance, both sides turn where
// their offset lines meet; a sharper turn is gone round, as the pen sweeping the curve
// goes round it. A smooth joint between a curve and its neighbour counts as a vertex
// inside a curve. Where a curve bends tighter than the half width, the inner side passes
// through the path point (its offset lines would run back), and where the pen's inner end
// sweeps backwards over a fan that the pieces' bands leave out, the fan is added as a
// contour of its own, so that the stroke covers what the pen sweeps.
// Where the path turns straight back over itself, one side goes round the turn and the
// other is cut back to where the path stops retracing it, so that the retraced band is
// covered once (the filler adds coverage where an outline overlaps itself). An open
// subpath becomes one contour (forward, end cap, backward reversed, start cap); a closed
// one becomes two contours of opposite orientation. A curve is flattened into as
// many pieces of equal parameter length as its second differences call for, counted once
// per curve. All coordinates are in the caller's space (device pixels in this library),
// double precision. The outline goes to a list of elements or, as it is made, to a sink.
//
//   stroke::StrokeExpander e({.Width = 2, .Cap = stroke::LineCapRound});
//   std::vector<stroke::PathElement> outline = e.Expand(elements);
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace kiv::stroke {

struct Point {
  double X = 0;
  double Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The outline the expander makes for a subpath of one line from p0 to p (p != p0) with
// butt caps and this width: its four corners in order, the first p0's on the right.
inline std::array<Point, 4> ButtLineOutline(const Point& p0, const Point& p, double width) {
  const double tx = p.X - p0.X, ty = p.Y - p0.Y;
  const double s = width / 2 / std::sqrt(tx * tx + ty * ty);
  const double nx = -ty * s, ny = tx * s;
  return {{{p0.X - nx, p0.Y - ny}, {p.X - nx, p.Y - ny}, {p.X - -nx, p.Y - -ny},
           {p0.X + nx, p0.Y + ny}}};
}

// A tangent or normal vector.
struct Vec2 {
  double X = 0;
  double Y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct MoveTo {
  stroke::Point Point;
  friend bool operator==(const MoveTo&, const MoveTo&) = default;
};
struct LineTo {
  stroke::Point Point;
  friend bool operator==(const LineTo&, const LineTo&) = default;
};
struct QuadTo {
  stroke::Point Control;
  stroke::Point Point;
  friend bool operator==(const QuadTo&, const QuadTo&) = default;
};
struct CubicTo {
  stroke::Point Control1;
  stroke::Point Control2;
  stroke::Point Point;
  friend bool operator==(const CubicTo&, const CubicTo&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};

using PathElement = std::variant<MoveTo, LineTo, QuadTo, CubicTo, Close>;

enum class LineCap : int64_t { LineCapButt = 0, LineCapRound = 1, LineCapSquare = 2 };
inline constexpr LineCap LineCapButt = LineCap::LineCapButt;
inline constexpr LineCap LineCapRound = LineCap::LineCapRound;
inline constexpr LineCap LineCapSquare = LineCap::LineCapSquare;

enum class LineJoin : int64_t { LineJoinMiter = 0, LineJoinRound = 1, LineJoinBevel = 2 };
inline constexpr LineJoin LineJoinMiter = LineJoin::LineJoinMiter;
inline constexpr LineJoin LineJoinRound = LineJoin::LineJoinRound;
inline constexpr LineJoin LineJoinBevel = LineJoin::LineJoinBevel;

struct Stroke {
  double Width = 0;  // full line width
  LineCap Cap = LineCapButt;
  LineJoin Join = LineJoinMiter;
  double MiterLimit = 0;  // largest miter length / width ratio drawn as a miter
};

// Receives an outline as the expander makes it: subpaths of MoveTo, LineTo and CubicTo
// (round joins' and caps' arcs), each ended by Close or by the next MoveTo.
class OutlineSink {
 public:
  virtual ~OutlineSink() = default;
  virtual void MoveTo(Point p) = 0;
  virtual void LineTo(Point p) = 0;
  virtual void CubicTo(Point c1, Point c2, Point p) = 0;
  virtual void Close() = 0;
};

namespace detail {

// One side of a subpath's outline: its start point, then each line's end point or each
// cubic's two control points and end point, in order.
struct outlineSide {
  void moveTo(Point p) {
    pts.clear();
    cubic.clear();
    pts.push_back(p);
  }
  void lineTo(Point p) { pts.push_back(p), cubic.push_back(0); }
  void cubicTo(Point c1, Point c2, Point p) {
    pts.insert(pts.end(), {c1, c2, p});
    cubic.push_back(1);
  }
  // Empties the side, keeping its storage for the next subpath.
  void clear() {
    pts.clear();
    cubic.clear();
  }
  bool empty() const { return pts.empty(); }

  std::vector<Point> pts;
  std::vector<uint8_t> cubic;  // per element after the start: 1 for a cubic
};

}  // namespace detail

class StrokeExpander {
 public:
  explicit StrokeExpander(const Stroke& style) : style(style) {}

  // Replaces the style; an expander kept from stroke to stroke keeps its storage.
  void SetStyle(const Stroke& s) { style = s; }
  // Sets the flattening tolerance (input units) when t > 0: every flattened piece's
  // control points lie within it of the piece's chord.
  void SetTolerance(double t) {
    if (t > 0) tolerance = t;
  }
  // The outline: MoveTo, LineTo, CubicTo (round arcs) and Close only.
  std::vector<PathElement> Expand(const std::vector<PathElement>& elements);
  // The same into out (replacing its content), reusing out's storage.
  void ExpandInto(const std::vector<PathElement>& elements, std::vector<PathElement>& out);
  // The same outline, handed to sink element by element.
  void ExpandTo(const std::vector<PathElement>& elements, OutlineSink& sink);

 private:
  // Where a direction change happens.
  enum class Joint {
    Vertex,       // a vertex of the path: the style's join
    InsideCurve,  // a vertex that flattening put inside one curve, or a smooth joint of a
                  // curve and the element before it (smoothJoint)
    CurveStart,   // a curve's first piece turning from the curve's own start direction
    CurveEnd,     // a curve's own end direction turning from its last piece
  };
  // Joins the segment of tangent t to the previous one; returns its offset normal.
  Vec2 doJoin(Vec2 t, Joint joint);
  void joinWithPrevious(Point p0, Vec2 n, Vec2 t, Joint joint);
  // Whether a turn of |cross| absCross and cross^2 + dot^2 hypotSq is below joinThresh.
  bool smoothTurn(double absCross, double hypotSq) const;
  bool bevelWithinTolerance(double dot, double hypotSq) const;
  // Takes the inner side of a turn inside a curve through p0, from offset u to offset v,
  // between pieces of these lengths (0 where the turn is to or from a curve's own direction).
  void pivotInner(detail::outlineSide& inner, Point p0, Vec2 u, Vec2 v, double lenBefore,
                  double lenAfter, Joint joint);
  // Adds the fan the pen sweeps around p0 from offset u to offset v as a contour of its
  // own, when the bands of the pieces of these lengths on either side leave it out.
  void addFan(Point p0, Vec2 u, Vec2 v, double lenBefore, double lenAfter);
  void settleEndFan(double lenAfter);
  void applyOuterJoin(detail::outlineSide& b, Point p0, Vec2 u, Vec2 v, Vec2 a, Vec2 t,
                      double hypotSq, double dot, LineJoin join);
  // Joins a segment of tangent t (offset normal n) that runs straight back from p0.
  void turnBack(Point p0, Vec2 n, Vec2 t, LineJoin join);
  // Takes back from the side whose offset points are p + side·n the lines that the segment
  // of tangent t from p0 runs back over, and crosses the band where it stops.
  void cutBack(detail::outlineSide& inner, double side, Point p0, Vec2 n, Vec2 t);
  // Extends both sides to p1 offset by the normal n.
  void doLine(Vec2 n, Point p1);
  void segmentTo(Vec2 t, Point p1, Joint joint);
  // A flattened curve's next point; in: the curve's direction where it starts, first: the
  // curve has drawn no segment yet, joint: its start is a smooth joint (smoothJoint).
  void curvePoint(Point p, Vec2 in, bool& first, bool joint);
  Joint beginCurve(Vec2 in, bool joint);
  void finishCurve(Vec2 out);
  void lineTo(Point p);
  bool smoothJoint(Vec2 dir, bool curve) const;
  void drewElement(Vec2 in, Vec2 out, bool curve, bool firstOfSubpath);
  void flattenQuad(Point p1, Point p2);
  void flattenCubic(Point p1, Point p2, Point p3);
  void finish();
  // finish with the caps drawn as cap.
  void finishOpen(LineCap cap);
  void finishClosed();
  void emitDot(Point c);
  // Outlines the subpath from p0 (= lastPt) to p, its only line, at once: the outline
  // finishOpen gives it, without the sides and joins of longer subpaths.
  void singleLine(const Point& p0, const Point& p);
  void emitForward();
  void applyCap(Point c, Vec2 w, bool closing, LineCap cap);
  void appendReversed(const detail::outlineSide& b);

  Stroke style;
  double tolerance = 0.25;
  detail::outlineSide forward;   // offset points p - n
  detail::outlineSide backward;  // offset points p + n
  OutlineSink* sink = nullptr;   // while expanding
  Point startPt;    // first point of the current subpath
  Vec2 startNorm;   // offset normal of its first segment
  Vec2 startTan;    // tangent of its first segment
  Point lastPt;     // current point
  Vec2 lastTan;     // tangent of the last segment
  Vec2 lastNorm;    // offset normal of the last segment
  Point lastLineFrom, lastLineTo;  // the last line segment drawn
  bool closingJoin = false;  // the join being made closes the subpath
  bool smoothCurveStart = false;  // the curve being flattened goes smoothly on from the last
  // The fan at the end of the last curve, added once it is known whether what follows
  // covers it.
  struct {
    bool pending = false;
    Point p0;
    Vec2 u, v;
    double lenBefore = 0;
  } endFan;
  Vec2 startDir;    // the subpath's first element's direction where it starts
  bool startCurve = false;  // that element is a curve
  Vec2 endDir;      // the last element's direction where it ends
  bool endCurve = false;    // that element is a curve
  bool dotPending = false;  // the subpath has a segment of no length and drew nothing yet
  bool turnedInside = false;  // the last join turned both sides where offset lines meet
  // After a segment that ran back over lines of one side and ended over them: that side's
  // offset sign (+1 backward, -1 forward), so that a segment going straight on goes on
  // cutting back; 0 otherwise.
  double cuttingSide = 0;
  // How far a band that ran back over the subpath's start goes on beyond it (-1: none).
  double startCover = -1;
  // How far the lines that the last segment ran back over go on beyond its end (-1: none).
  double endCover = -1;
  double joinThresh = 0;  // sine below which a direction change is smooth
  double joinThreshSq = 0;
  double bevelCos = 0;    // cosine of the largest turn inside a curve drawn without a join
};

inline StrokeExpander NewStrokeExpander(const Stroke& style) { return StrokeExpander(style); }

}  // namespace kiv::stroke
