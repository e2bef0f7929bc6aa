/*
 * Pins down the Matrix conventions with results worked out by hand. A point maps to (A·x + B·y +
 * C, D·x + E·y + F), and fields left out of a braced Matrix keep the identity's values.
 * Composition, classification, scale and inversion are tested apart, with exact comparison where
 * the numbers are exact in binary and a tolerance where division or trigonometry rounds.
 */
#include "kiv/matrix.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(MatrixTest, TransformAndMultiply) {
  const Matrix scale{.A = 2, .E = 3};
  const Matrix move{.C = 10, .F = 20};
  EXPECT_EQ(scale.TransformPoint({1, 1}), (Point{2, 3}));

  // Multiply applies its argument first.
  EXPECT_EQ(move.Multiply(scale), (Matrix{.A = 2, .C = 10, .E = 3, .F = 20}));
  EXPECT_EQ(scale.Multiply(move), (Matrix{.A = 2, .C = 20, .E = 3, .F = 60}));

  const Matrix m{.A = 1, .B = 2, .C = 3, .D = 4, .E = 5, .F = 6};
  const Matrix o{.A = 7, .B = 8, .C = 9, .D = 10, .E = 11, .F = 12};
  // C = 1·9 + 2·12 + 3 = 36: the argument's offset goes through the receiver's linear part before
  // the receiver's own C is added.
  EXPECT_EQ(m.Multiply(o), (Matrix{.A = 27, .B = 30, .C = 36, .D = 78, .E = 87, .F = 102}));
  const Point p{-1.5, 2};
  const Point via = m.TransformPoint(o.TransformPoint(p));
  EXPECT_EQ(m.Multiply(o).TransformPoint(p), via);
  EXPECT_EQ(m.Multiply(Identity()), m);
  EXPECT_EQ(Identity().Multiply(m), m);
}

TEST(MatrixTest, Predicates) {
  EXPECT_TRUE(Identity().IsIdentity());
  EXPECT_TRUE((Matrix{.B = -0.0, .C = -0.0, .D = -0.0, .F = -0.0}).IsIdentity());
  EXPECT_FALSE((Matrix{.C = std::numeric_limits<double>::quiet_NaN()}).IsIdentity());
  EXPECT_FALSE((Matrix{.C = 1}).IsIdentity());
  EXPECT_TRUE((Matrix{.C = 5, .F = -3}).IsTranslationOnly());
  EXPECT_FALSE((Matrix{.A = 2}).IsTranslationOnly());
  // No tolerance applies: even 1e-300 counts as a linear part.
  EXPECT_FALSE((Matrix{.B = 1e-300}).IsTranslationOnly());
}

TEST(MatrixTest, ScaleFactor) {
  const double a = 0.3;
  const Matrix rot{.A = std::cos(a), .B = -std::sin(a), .D = std::sin(a), .E = std::cos(a)};
  EXPECT_DOUBLE_EQ(rot.ScaleFactor(), 1);
  EXPECT_EQ((Matrix{.A = 2, .E = 3}).ScaleFactor(), 3);
  EXPECT_EQ((Matrix{.A = 3, .E = 2}).ScaleFactor(), 3);
  // 5 is the length of the column (A, D) = (3, 4); the other column, (0, 1), has length 1 and the
  // larger wins.
  EXPECT_EQ((Matrix{.A = 3, .D = 4, .E = 1}).ScaleFactor(), 5);
}

TEST(MatrixTest, InvertUndoesTheTransform) {
  const Matrix m{.A = 2, .B = 1, .C = 5, .D = -1, .E = 3, .F = -7};
  const auto inv = m.Invert();
  ASSERT_TRUE(inv.has_value());
  // det = 7: the inverse has exact sevenths.
  EXPECT_DOUBLE_EQ(inv->A, 3.0 / 7);
  EXPECT_DOUBLE_EQ(inv->B, -1.0 / 7);
  EXPECT_DOUBLE_EQ(inv->C, (1.0 * -7 - 3.0 * 5) / 7);
  EXPECT_DOUBLE_EQ(inv->D, 1.0 / 7);
  EXPECT_DOUBLE_EQ(inv->E, 2.0 / 7);
  EXPECT_DOUBLE_EQ(inv->F, (-1.0 * 5 - 2.0 * -7) / 7);
  const Point p = inv->TransformPoint(m.TransformPoint({3, -4}));
  EXPECT_NEAR(p.X, 3, 1e-12);
  EXPECT_NEAR(p.Y, -4, 1e-12);
  const Matrix id = m.Multiply(*inv);
  EXPECT_NEAR(id.A, 1, 1e-12);
  EXPECT_NEAR(id.C, 0, 1e-12);

  EXPECT_FALSE((Matrix{.A = 2, .B = 4, .D = 1, .E = 2}).Invert().has_value());  // singular
  EXPECT_FALSE((Matrix{.A = std::numeric_limits<double>::quiet_NaN()}).Invert().has_value());
  // 1e-320 is not zero, but its reciprocal exceeds the largest double, about 1.8e308, so no finite
  // inverse exists.
  EXPECT_FALSE((Matrix{.A = 1e-320, .E = 1e-320}).Invert().has_value());  // overflows
}

}  // namespace
}  // namespace kiv
