/*
 * Checks that verbs, floats, bounds and cursor agree after short chains of calls, and how NaN and
 * affine transforms behave.
 */
#include "kiv/scene/path.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kiv::scene {
namespace {

TEST(ScenePathTest, NewPathIsEmpty) {
  const Path p = NewPath();
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.Bounds(), (Rect{3.4028235e38f, 3.4028235e38f, -3.4028235e38f, -3.4028235e38f}));
  EXPECT_GE(p.Verbs().capacity(), 16u);
  EXPECT_GE(p.Points().capacity(), 64u);
}

TEST(ScenePathTest, QuadControlWidensBounds) {
  Path p;
  p.MoveTo(1, 2).QuadTo(10, -5, 4, 4).Close();
  EXPECT_EQ(p.Verbs(),
            (std::vector<PathVerb>{PathVerb::MoveTo, PathVerb::QuadTo, PathVerb::Close}));
  EXPECT_EQ(p.Points(), (std::vector<float>{1, 2, 10, -5, 4, 4}));
  // MaxX 10 and MinY -5 come from the control point alone; the curve itself never reaches them.
  EXPECT_EQ(p.Bounds(), (Rect{1, -5, 10, 4}));
  EXPECT_EQ(p.CursorX(), 1);
  EXPECT_EQ(p.CursorY(), 2);
}

TEST(ScenePathTest, CubicOnEmptyPath) {
  Path p;
  // No MoveTo is inserted ahead of the cubic.
  p.CubicTo(0, 5, -3, 1, 2, 2).LineTo(1, 1);
  EXPECT_EQ(p.Verbs(), (std::vector<PathVerb>{PathVerb::CubicTo, PathVerb::LineTo}));
  EXPECT_EQ(p.Points(), (std::vector<float>{0, 5, -3, 1, 2, 2, 1, 1}));
  EXPECT_EQ(p.Bounds(), (Rect{-3, 1, 2, 5}));
  size_t floats = 0;
  // 6 for the cubic and 2 for the line make 8.
  for (PathVerb v : p.Verbs()) floats += VerbPointCount(v);
  EXPECT_EQ(floats, p.Points().size());
}

TEST(ScenePathTest, UnionWithNaNReplacesTheSide) {
  // NaN fails both comparisons, so it takes both X sides, while 0.5 lies within 0..1 and leaves Y
  // alone.
  const Rect r = Rect{0, 0, 1, 1}.UnionPoint(NAN, 0.5f);
  EXPECT_TRUE(std::isnan(r.MinX));
  EXPECT_TRUE(std::isnan(r.MaxX));
  EXPECT_EQ(r.MinY, 0);
  EXPECT_EQ(r.MaxY, 1);
}

TEST(ScenePathTest, Affine) {
  EXPECT_EQ(IdentityAffine.TransformPoint(3, 4), std::pair(3.0f, 4.0f));
  // 2·3 + 1·4 + 5 = 15 and 0·3 + 3·4 - 1 = 11.
  EXPECT_EQ((Affine{2, 1, 5, 0, 3, -1}).TransformPoint(3, 4), std::pair(15.0f, 11.0f));
}

}  // namespace
}  // namespace kiv::scene
