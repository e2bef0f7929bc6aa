/*
 * Composes, classifies, measures and inverts 2D affine matrices, treating each as a 3 x 3 matrix
 * whose last row is (0, 0, 1).
 */
#include "kiv/matrix.h"

#include <cmath>

namespace kiv {

Matrix Matrix::Multiply(const Matrix& o) const {
  // The other matrix's translation passes through this one's linear part: scaling by 2 after
  // moving by 5 gives C = 10.
  return {
      .A = A * o.A + B * o.D,
      .B = A * o.B + B * o.E,
      .C = A * o.C + B * o.F + C,
      .D = D * o.A + E * o.D,
      .E = D * o.B + E * o.E,
      .F = D * o.C + E * o.F + F,
  };
}

bool Matrix::IsIdentity() const {
  return A == 1 && B == 0 && C == 0 && D == 0 && E == 1 && F == 0;
}

bool Matrix::IsTranslationOnly() const { return A == 1 && B == 0 && D == 0 && E == 1; }

double Matrix::ScaleFactor() const {
  double sx = std::sqrt(A * A + D * D);
  double sy = std::sqrt(B * B + E * E);
  // Squares of entries beyond 1e154 overflow where the length itself does not.
  if (std::isinf(sx)) sx = std::hypot(A, D);
  if (std::isinf(sy)) sy = std::hypot(B, E);
  // A NaN sx fails the comparison, so sy is returned.
  return sx > sy ? sx : sy;
}

std::optional<Matrix> Matrix::Invert() const {
  const double det = A * E - B * D;
  // The product can underflow: a scale of 1e-200 both ways gives det 0, hence nullopt.
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const Matrix inv{
      .A = E / det,
      .B = -B / det,
      .C = (B * F - E * C) / det,
      .D = -D / det,
      .E = A / det,
      .F = (D * C - A * F) / det,
  };
  // C and F don't enter det, and dividing by a tiny det can overflow: A = 1, E = 1e-310 makes A /
  // det infinite.
  if (!std::isfinite(inv.A) || !std::isfinite(inv.B) || !std::isfinite(inv.C) ||
      !std::isfinite(inv.D) || !std::isfinite(inv.E) || !std::isfinite(inv.F)) {
    return std::nullopt;
  }
  return inv;
}

}  // namespace kiv
