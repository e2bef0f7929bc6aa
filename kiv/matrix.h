// Points and affine matrices of the 2D library.
//
//   kiv::Matrix m{.A = 2, .E = 3, .C = 10};   // scale (2, 3), then move right by 10
//   kiv::Point p = m.TransformPoint({1, 1});   // (12, 3)
#pragma once

#include <optional>

namespace kiv {

struct Point {
  double X = 0;
  double Y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

// Maps (x, y) to (A·x + B·y + C, D·x + E·y + F): (A, D) is the image of the x unit
// vector, (B, E) that of the y unit vector, (C, F) the translation. The default value is
// the identity.
struct Matrix {
  double A = 1, B = 0, C = 0, D = 0, E = 1, F = 0;

  // Inline: every point of every path goes through it, and a call of its own passed the
  // point through memory in a way that stalled the loads.
  Point TransformPoint(Point p) const { return {A * p.X + B * p.Y + C, D * p.X + E * p.Y + F}; }
  // The transform that applies other first and this matrix second.
  Matrix Multiply(const Matrix& other) const;
  // Exact comparisons: -0.0 counts as 0, NaN in any field is never the identity.
  bool IsIdentity() const;
  bool IsTranslationOnly() const;
  // The larger column length; used to turn user-space widths into device pixels.
  double ScaleFactor() const;
  // The inverse transform, or nullopt when the matrix is singular or not finite.
  std::optional<Matrix> Invert() const;

  friend constexpr bool operator==(const Matrix&, const Matrix&) = default;
};

constexpr Matrix Identity() { return Matrix{}; }

}  // namespace kiv
