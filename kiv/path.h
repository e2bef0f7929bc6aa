// The double-precision vector path of the 2D library and its shape builders.
//
//   kiv::Path p = kiv::NewPath();
//   p.Circle(50, 50, 20);                       // MoveTo, four CubicTo, Close
//   kiv::Path device = p.Transform(ctm);        // a new path; p is unchanged
//   for (const kiv::PathElement& e : device.Elements()) std::visit(..., e);
//
// A path holds plain coordinates and applies no transform of its own. Nothing checks
// that a subpath begins with MoveTo.
#pragma once

#include <variant>
#include <vector>

#include "kiv/matrix.h"

namespace kiv {

// 4·(√2 − 1)/3: control-point offset over radius for a quarter circle.
inline constexpr double kKappa = 0.5522847498307936;
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kHalfPi = 1.5707963267948966;
inline constexpr double kThreeHalfPi = 4.71238898038469;
inline constexpr double kTwoPi = 6.283185307179586;

struct MoveTo {
  kiv::Point Point;
  friend constexpr bool operator==(const MoveTo&, const MoveTo&) = default;
};
struct LineTo {
  kiv::Point Point;
  friend constexpr bool operator==(const LineTo&, const LineTo&) = default;
};
struct QuadTo {
  kiv::Point Control;
  kiv::Point Point;
  friend constexpr bool operator==(const QuadTo&, const QuadTo&) = default;
};
struct CubicTo {
  kiv::Point Control1;
  kiv::Point Control2;
  kiv::Point Point;
  friend constexpr bool operator==(const CubicTo&, const CubicTo&) = default;
};
struct Close {
  friend constexpr bool operator==(const Close&, const Close&) = default;
};

// The closed set of element kinds; consumers std::visit it.
using PathElement = std::variant<MoveTo, LineTo, QuadTo, CubicTo, Close>;

class Path {
 public:
  // An empty path with room for 16 elements; start and current point at (0, 0).
  Path();

  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  void QuadraticTo(double cx, double cy, double x, double y);
  void CubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y);
  // Appends Close and returns the current point to the subpath's start.
  void Close();
  // Removes every element but keeps the storage; start and current return to (0, 0).
  void Clear();

  // The element list itself, not a copy.
  const std::vector<PathElement>& Elements() const { return elements_; }
  bool isEmpty() const { return elements_.empty(); }
  Point Start() const { return start_; }
  Point Current() const { return current_; }

  // MoveTo(x, y), three LineTo, Close.
  void Rectangle(double x, double y, double w, double h);
  // MoveTo at angle 0, four quarter cubics running towards +y first, Close.
  void Circle(double cx, double cy, double r);
  void Ellipse(double cx, double cy, double rx, double ry);
  // One cubic per quarter turn or part of one, from angle1 to angle2 (radians), with a
  // MoveTo first only when the path is empty. A non-finite angle appends nothing.
  void Arc(double cx, double cy, double r, double angle1, double angle2);
  // MoveTo, four LineTo/CubicTo pairs, Close: always 10 elements; r is clamped to half
  // the smaller side.
  void RoundedRectangle(double x, double y, double w, double h, double r);

  // A new path with every point mapped by m.
  Path Transform(const Matrix& m) const;

  friend bool operator==(const Path&, const Path&) = default;

 private:
  void arcSegment(double cx, double cy, double r, double a1, double a2);

  std::vector<PathElement> elements_;
  Point start_;
  Point current_;
};

inline Path NewPath() { return Path(); }

}  // namespace kiv
