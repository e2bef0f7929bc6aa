// Shapes for multi-channel signed distance fields: contours of line, quadratic and cubic
// edges built from a glyph outline, the edge colouring that gives every edge a set of
// colour channels, and the exact signed distance from a point to an edge.
//
// All geometry is double precision in the outline's own space (pixels at the outline's
// extraction size, y growing downwards).
//
//   Shape shape = FromOutline(&outline);
//   AssignColors(shape, kPi / 3);
//   SignedDistance d = shape.Contours[0]->Edges[0].SignedDistance({x, y});
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/enum.h"
#include "kiv/text/outline.h"

namespace kiv::text::msdf {

struct Point {
  double X = 0, Y = 0;

  Point Add(Point o) const { return {X + o.X, Y + o.Y}; }
  Point Sub(Point o) const { return {X - o.X, Y - o.Y}; }
  Point Mul(double s) const { return {X * s, Y * s}; }
  double Dot(Point o) const { return X * o.X + Y * o.Y; }
  double Cross(Point o) const { return X * o.Y - Y * o.X; }
  double Length() const;
  double LengthSquared() const { return X * X + Y * Y; }
  // The unit vector in this direction; (0, 0) stays (0, 0).
  Point Normalized() const;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;

  double Width() const { return MaxX - MinX; }
  double Height() const { return MaxY - MinY; }
  bool IsEmpty() const { return MaxX <= MinX || MaxY <= MinY; }
  Rect Union(const Rect& o) const;
  // Each side pushed out by margin.
  Rect Expand(double margin) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class EdgeType : int64_t { EdgeLinear = 0, EdgeQuadratic = 1, EdgeCubic = 2 };
inline constexpr EdgeType EdgeLinear = EdgeType::EdgeLinear;
inline constexpr EdgeType EdgeQuadratic = EdgeType::EdgeQuadratic;
inline constexpr EdgeType EdgeCubic = EdgeType::EdgeCubic;

// A set of colour channels: red 2, green 4, blue 8 (bit 1 is unused).
enum class EdgeColor : uint8_t {
  ColorBlack = 0,
  ColorRed = 2,
  ColorGreen = 4,
  ColorYellow = 6,
  ColorBlue = 8,
  ColorMagenta = 10,
  ColorCyan = 12,
  ColorWhite = 14,
};
BASE_BITSET_OPERATORS(EdgeColor)
inline constexpr EdgeColor ColorBlack = EdgeColor::ColorBlack;
inline constexpr EdgeColor ColorRed = EdgeColor::ColorRed;
inline constexpr EdgeColor ColorGreen = EdgeColor::ColorGreen;
inline constexpr EdgeColor ColorYellow = EdgeColor::ColorYellow;
inline constexpr EdgeColor ColorBlue = EdgeColor::ColorBlue;
inline constexpr EdgeColor ColorMagenta = EdgeColor::ColorMagenta;
inline constexpr EdgeColor ColorCyan = EdgeColor::ColorCyan;
inline constexpr EdgeColor ColorWhite = EdgeColor::ColorWhite;

inline bool HasRed(EdgeColor c) { return (c & ColorRed) != ColorBlack; }
inline bool HasGreen(EdgeColor c) { return (c & ColorGreen) != ColorBlack; }
inline bool HasBlue(EdgeColor c) { return (c & ColorBlue) != ColorBlack; }

using EdgeSelectorFunc = bool (*)(EdgeColor);
inline bool SelectRed(EdgeColor c) { return HasRed(c); }
inline bool SelectGreen(EdgeColor c) { return HasGreen(c); }
inline bool SelectBlue(EdgeColor c) { return HasBlue(c); }

// A signed distance with its tie-breaker: Dot is how head-on (1) or perpendicular (0)
// the point lies to an edge end point; 0 when the closest point is inside the edge.
struct SignedDistance {
  double Distance = 0;
  double Dot = 0;

  bool IsCloserThan(const SignedDistance& o) const;
  SignedDistance Combine(const SignedDistance& o) const { return IsCloserThan(o) ? *this : o; }
};

struct Edge {
  EdgeType Type = EdgeLinear;
  // Linear: start, end. Quadratic: start, control, end. Cubic: start, two controls,
  // end. Points a type does not use are (0, 0).
  std::array<Point, 4> Points{};
  EdgeColor Color = ColorWhite;

  Point StartPoint() const { return Points[0]; }
  Point EndPoint() const;
  // The point at t in 0..1.
  Point PointAt(double t) const;
  // The derivative at t.
  Point DirectionAt(double t) const;
  msdf::SignedDistance SignedDistance(Point p) const;
  Rect Bounds() const;
};

Edge NewLinearEdge(Point p0, Point p1);
Edge NewQuadraticEdge(Point p0, Point p1, Point p2);
Edge NewCubicEdge(Point p0, Point p1, Point p2, Point p3);

struct Contour {
  std::vector<Edge> Edges;
  // Half the sum of start × end over the edges (control points do not take part).
  double Winding = 0;

  void AddEdge(const Edge& e) { Edges.push_back(e); }
  Rect Bounds() const;
  void CalculateWinding();
};

inline Contour NewContour() { return Contour{}; }

struct Shape {
  std::vector<std::unique_ptr<Contour>> Contours;
  Rect Bounds;

  void AddContour(std::unique_ptr<Contour> c) { Contours.push_back(std::move(c)); }
  int64_t EdgeCount() const;
  void CalculateBounds();
};

inline Shape NewShape() { return Shape{}; }

// The outline's segments as contours, taken exactly as drawn (no closing edges added);
// every edge starts ColorWhite. A null or empty outline gives an empty shape. Contours
// whose windings add up to a negative area (CFF outlines wind so) are all reversed, so
// that fills lie where the signed distance is positive for either outline kind.
Shape FromOutline(const GlyphOutline* outline);

// Colours every contour: edges between two corners (joints sharper than angleThreshold
// radians) share a colour of the cyan, magenta, yellow cycle; edges that end at a corner
// are white.
void AssignColors(Shape& shape, double angleThreshold);
void assignContourColors(Contour& contour, double angleThreshold);

// The angle between a and b in 0..π; 0 when either has length 0.
double AngleBetween(Point a, Point b);

// Curve helpers, the per-kind distances, the root solvers and the boxes. Every solver
// appends to roots only the roots that lie in 0..1, in a fixed order.
namespace detail {
Point evaluateQuadratic(Point p0, Point p1, Point p2, double t);
Point quadraticDerivative(Point p0, Point p1, Point p2, double t);
Point evaluateCubic(Point p0, Point p1, Point p2, Point p3, double t);
Point cubicDerivative(Point p0, Point p1, Point p2, Point p3, double t);
Point cubicSecondDerivative(Point p0, Point p1, Point p2, Point p3, double t);

SignedDistance linearSignedDistance(Point a, Point b, Point p);
SignedDistance quadraticSignedDistance(Point p0, Point p1, Point p2, Point p);
SignedDistance cubicSignedDistance(Point p0, Point p1, Point p2, Point p3, Point p);
double newtonRefineCubic(Point p0, Point p1, Point p2, Point p3, Point p, double t);

// Up to three roots; the solvers return how many they wrote.
using Roots = std::array<double, 3>;
int solveLinear(double b, double c, Roots& roots);
int solveQuadratic(double a, double b, double c, Roots& roots);
int solveQuadraticFull(double a, double b, double c, Roots& roots);
int solveCubic(double a, double b, double c, double d, Roots& roots);
int solveCubicCardano(double a, double b, double c, double d, Roots& roots);
int solveCubicOneRoot(double q, double delta, double B, Roots& roots);
int solveCubicThreeRoots(double p, double q, double B, Roots& roots);
int solveCubicRepeatedRoots(double q, double B, Roots& roots);
double cbrt(double x);

Rect linearBounds(Point p0, Point p1);
Rect quadraticBounds(Point p0, Point p1, Point p2);
Rect cubicBounds(Point p0, Point p1, Point p2, Point p3);

// Edges as chords for the inside tests: how far, in outline units, the chords may stray
// from the curve, and the most chords one curve becomes.
inline constexpr double kFlatTolerance = 1.0 / 256;
inline constexpr int kMaxFlatSegments = 64;
// How many chords e becomes: chord i runs from t = i/n to (i + 1)/n.
int flatSegmentCount(const Edge& e);
// Appends e's chords, (start, end) pairs, to out.
void flattenEdge(const Edge& e, std::vector<std::pair<Point, Point>>& out);
// The non-zero winding number at p of closed outlines given as chords.
int windingNumber(std::span<const std::pair<Point, Point>> chords, Point p);
}  // namespace detail

}  // namespace kiv::text::msdf
