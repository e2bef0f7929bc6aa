#include "kiv/internal/gpu/render_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/internal/gpu/sdf_accelerator_testing.h"
#include "kiv/internal/gpu/sdf_render.h"
#include "kiv/internal/gpu/text_data.h"
#include "kiv/shape.h"

namespace kiv::internal::gpu {
namespace {

using testing::Image;

// Opaque, so premultiplying leaves it unchanged and a fully covered pixel reads back as 255 in
// both red and alpha.
constexpr kiv::RGBA kRed{1, 0, 0, 1};

// The width goes into the paint's own LineWidth, which an explicit Stroke overrides. The default
// scale of 0 gives the same half stroke as a scale of 1, as the half-stroke table below shows.
kiv::Paint SolidPaint(const kiv::RGBA& c, double width = 1, double scale = 0) {
  kiv::Paint p = kiv::NewPaint();
  p.SetBrush(kiv::SolidBrush{c});
  p.LineWidth = width;
  p.TransformScale = scale;
  return p;
}

// Records an expectation failure when the conversion declines the shape, then returns a default
// record so that the calling test runs on instead of reading an empty optional. Shapes meant to be
// declined must therefore go to DetectedShapeToRenderShape directly.
SDFRenderShape Shape(const kiv::DetectedShape& d, const kiv::RGBA& c, bool stroked = false,
                     double width = 1) {
  auto s = DetectedShapeToRenderShape(d, SolidPaint(c, width), stroked);
  EXPECT_TRUE(s.has_value());
  return s.value_or(SDFRenderShape{});
}

kiv::DetectedShape Circle(double cx, double cy, double r) {
  return {.Kind = kiv::ShapeKind::Circle, .CenterX = cx, .CenterY = cy, .RadiusX = r, .RadiusY = r};
}

// Takes the top left corner and the size, while the shape wants its centre: Box(10, 20, 30, 40) is
// centred on (25, 40). A radius above 0 selects RRect, so a negative corner radius cannot be
// tested through this helper and is spelled out in the case table instead.
kiv::DetectedShape Box(double x, double y, double w, double h, double r = 0) {
  return {.Kind = r > 0 ? kiv::ShapeKind::RRect : kiv::ShapeKind::Rect,
          .CenterX = x + w / 2, .CenterY = y + h / 2, .Width = w, .Height = h, .CornerRadius = r};
}

// The offset counts bytes, not floats, and four bytes must be left after it. Copying avoids
// reading a float through a pointer to bytes that may not be aligned for one.
float F32At(std::span<const uint8_t> b, size_t offset) {
  float v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// ---------------------------------------------------------------------------------------
// CPU side: shape records, vertices, uniform, row pitch.

TEST(SDFShapeTest, ConversionAcceptsTheFourKindsWithPositiveFiniteSizes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The case with radius 1e300 is finite as a double but lies beyond the largest float, about
  // 3.4e38, so a check of the double alone would let it through. The unknown kind carries valid
  // radii, which leaves the kind as the only reason to decline it.
  struct Case {
    const char* name;
    kiv::DetectedShape shape;
    bool accepted;
  } cases[] = {
      {"circle", Circle(5, 6, 7), true},
      {"ellipse", {.Kind = kiv::ShapeKind::Ellipse, .CenterX = 1, .CenterY = 2, .RadiusX = 40, .RadiusY = 10}, true},
      {"rect", Box(0, 0, 10, 20), true},
      {"rrect", Box(0, 0, 10, 20, 3), true},
      {"unknown", {.Kind = kiv::ShapeKind::Unknown, .RadiusX = 1, .RadiusY = 1}, false},
      {"zero radius", Circle(5, 5, 0), false},
      {"negative radius", Circle(5, 5, -2), false},
      {"zero height", Box(0, 0, 10, 0), false},
      {"NaN centre", Circle(nan, 5, 3), false},
      {"infinite radius", Circle(5, 5, inf), false},
      {"radius beyond float", Circle(5, 5, 1e300), false},
      {"negative corner", {.Kind = kiv::ShapeKind::RRect, .Width = 10, .Height = 10, .CornerRadius = -1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectedShapeToRenderShape(c.shape, SolidPaint(kRed), false).has_value(), c.accepted)
        << c.name;
  }
  const auto rr = DetectedShapeToRenderShape(Box(10, 20, 30, 40, 5), SolidPaint({0, 1, 0, 0.5}), false);
  ASSERT_TRUE(rr);
  // The record holds half sizes and a premultiplied colour. The box from (10, 20) of 30 by 40
  // gives centre (25, 40), halves 15 and 20 and corner 5; green 1 at alpha 0.5 becomes 0.5. The
  // zeros after the corner are the half stroke and the stroked flag of a fill.
  EXPECT_EQ(*rr, (SDFRenderShape{1, 25, 40, 15, 20, 5, 0, 0, 0, 0.5f, 0, 0.5f}));
  // A paint whose colour is not finite cannot reach the shader either.
  EXPECT_FALSE(DetectedShapeToRenderShape(Circle(5, 5, 3), SolidPaint({nan, 0, 0, 1}), false));
}

// A distance ramps over a pixel: a stroke whose inner hole is finer than that would draw
// a half-covered seam where the stroke covers its pixels, and is left to the path route.
TEST(SDFShapeTest, StrokesWithAHoleFinerThanAPixelAreDeclined) {
  // What decides is the inner radius, the smaller half size less half the width. For a circle of
  // radius 4, width 6 leaves 1 and is accepted, while width 7 leaves 0.5 and is declined. Width
  // 8.5 gives -0.25 and is still declined, as the seam remains near the middle; width 9 gives -0.5
  // and passes as a full disc. The 20 by 10 box counts from its half height 5, so width 10 leaves
  // 0.
  struct Case {
    kiv::DetectedShape shape;
    double width;
    bool accepted;
  } cases[] = {
      {Circle(30, 60, 4.069045070661963), 8.138090141323927, false},  // a hole of no radius
      {Circle(30, 60, 4), 8.5, false},
      {Circle(30, 60, 4), 7, false},
      {Circle(30, 60, 4), 6, true},   // a hole a pixel across
      {Circle(30, 60, 4), 9, true},   // no hole: the whole disc
      {Box(10, 10, 20, 10), 10, false},
      {Box(10, 10, 20, 10, 3), 9.5, false},
      {Box(10, 10, 20, 10), 4, true},
      {Box(10, 10, 20, 10), 12, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectedShapeToRenderShape(c.shape, SolidPaint(kRed, c.width), true).has_value(),
              c.accepted)
        << c.shape.Width << "x" << c.shape.Height << " r " << c.shape.RadiusX << " width " << c.width;
  }
}

TEST(SDFShapeTest, HalfStrokeIsTheDeviceWidthAtLeastOnePixel) {
  // The half stroke is width times scale over 2, and never under 0.5 here: 3 at scale 2 gives 3,
  // while 0.4 at scale 2 gives 0.4 and is raised to 0.5. Width 2 at scale 0.5 lands on the limit
  // exactly.
  struct Case {
    double width, scale;
    float half;
  } cases[] = {{4, 0, 2}, {4, 1, 2}, {3, 2, 3}, {0.2, 1, 0.5f}, {0.4, 2, 0.5f}, {2, 0.5, 0.5f}};
  for (const Case& c : cases) {
    auto s = DetectedShapeToRenderShape(Circle(0, 0, 10), SolidPaint(kRed, c.width, c.scale), true);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->HalfStroke, c.half) << c.width << " x " << c.scale;
    EXPECT_EQ(s->IsStroked, 1);
  }
  // An explicit Stroke wins over LineWidth: with width 6 against 1 the half stroke is 3, not 0.5.
  kiv::Paint p = SolidPaint(kRed, 1, 1);
  kiv::Stroke wide;
  wide.Width = 6;
  p.Stroke = wide;
  EXPECT_EQ(DetectedShapeToRenderShape(Circle(0, 0, 10), p, true)->HalfStroke, 3);
}

TEST(SDFShapeTest, QuadCoversShapeStrokeAndOneAndAHalfPixels) {
  std::vector<uint8_t> keep;
  const SDFRenderShape fill = Shape(Circle(50, 50, 10), kRed);
  const SDFRenderShape stroke = Shape(Circle(50, 50, 10), kRed, true, 4);
  const SDFRenderShape shapes[] = {fill, stroke};
  std::span<const uint8_t> v = buildSDFRenderVerticesReuse(shapes, keep);
  // Each shape becomes two triangles of three vertices with no index buffer, so shape n starts at
  // vertex 6n.
  ASSERT_EQ(v.size(), 2 * 6 * sdfVertexSize);
  // The circle spans 40 to 60 and the quad adds 1.5 on each side, giving 38.5 and 61.5. The spare
  // margin leaves room for the edge's coverage ramp, which would otherwise be cut off at the quad.
  const float fillCorners[6][2] = {{38.5f, 38.5f}, {61.5f, 38.5f}, {38.5f, 61.5f},
                                   {61.5f, 38.5f}, {61.5f, 61.5f}, {38.5f, 61.5f}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(F32At(v, i * sdfVertexSize), fillCorners[i][0]);
    EXPECT_EQ(F32At(v, i * sdfVertexSize + 4), fillCorners[i][1]);
    // The float at byte 8 is the position relative to the shape's centre, here -11.5 or 11.5, from
    // which the distance can be measured without the absolute position.
    EXPECT_EQ(F32At(v, i * sdfVertexSize + 8), fillCorners[i][0] - 50);
    EXPECT_EQ(F32At(v, i * sdfVertexSize + 40), 1.0f);  // red
  }
  // Vertex 6 opens the second shape: 50 less radius 10, half stroke 2 and margin 1.5 is 36.5.
  // Vertex 10 is the fifth of that quad, its bottom right corner, so its y is 50 + 13.5 = 63.5.
  EXPECT_EQ(F32At(v, 6 * sdfVertexSize), 36.5f);
  EXPECT_EQ(F32At(v, 10 * sdfVertexSize + 4), 63.5f);
  EXPECT_EQ(F32At(v, 6 * sdfVertexSize + 32), 2.0f);  // half stroke
  EXPECT_EQ(F32At(v, 6 * sdfVertexSize + 36), 1.0f);  // stroked
  // The kept buffer serves a smaller frame without reallocating.
  const uint8_t* data = keep.data();
  // An unchanged data pointer shows that the capacity from two shapes was kept for one, while the
  // returned span shrinks to six vertices and so leaves out the stale second shape.
  v = buildSDFRenderVerticesReuse(std::span(shapes, 1), keep);
  EXPECT_EQ(v.size(), 6 * sdfVertexSize);
  EXPECT_EQ(keep.data(), data);
}

// Only the rows a frame can paint are read back: every item's reach with a row to spare,
// cut to its group's scissor rectangle; text reaches every row its scissor allows.
TEST(SDFShapeTest, PaintedRowsFollowTheGeometryAndTheScissor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto sdf = [](const kiv::DetectedShape& d, bool stroked = false, double width = 1) {
    ScissorGroup g;
    g.SDFShapes.push_back(Shape(d, kRed, stroked, width));
    return g;
  };
  ScissorGroup convex;
  convex.ConvexCommands.push_back({{{0, 30.2}, {10, 30.2}, {5, 40.7}}, {}});
  // Its y of 100 would stretch the rows to the bottom of the frame if it counted, so the expected
  // end of 43 proves that a polygon of fewer than three points is skipped.
  convex.ConvexCommands.push_back({{{0, 0}, {1, 100}}, {}});  // two points draw nothing
  ScissorGroup stencil;
  // The fan is left empty and the rows still come out as 8 to 21, so they are taken from the cover
  // quad: 9.5 rounds down to 9 and 20 stays 20, with one spare row on each side.
  stencil.StencilPaths.push_back({{}, {0, 9.5f, 5, 9.5f, 5, 20, 0, 9.5f, 5, 20, 0, 20}, {}, {}});
  ScissorGroup text;
  // The quad covers rows 10 to 20 only, yet the expected answer is the whole frame, since the row
  // computation does not look at text quads.
  text.TextBatches.push_back({{TextQuad{0, 10, 5, 20}}, {}, {}, 0, 0, 0});
  ScissorGroup clippedText = text;
  clippedText.Rect = ScissorRect{0, 40, 10, 15};
  ScissorGroup clippedCircle = sdf(Circle(50, 50, 10));
  clippedCircle.Rect = ScissorRect{0, 55, 100, 100};
  ScissorGroup nanCircle = sdf(Circle(50, 50, 10));
  // The NaN is written into the finished record because the conversion would decline a shape whose
  // centre is not finite.
  nanCircle.SDFShapes[0].CenterY = static_cast<float>(nan);
  struct Case {
    const char* name;
    std::vector<ScissorGroup> groups;
    paintedRows want;
  } cases[] = {
      {"nothing", {}, {0, 0}},
      {"empty group", {ScissorGroup{}}, {0, 0}},
      {"circle: centre 50, radius 10 and 1.5 of quad", {sdf(Circle(50, 50, 10))}, {37, 63}},
      {"stroke adds half its width", {sdf(Circle(50, 50, 10), true, 4)}, {35, 65}},
      {"convex points and their fringe", {convex}, {28, 43}},
      {"cover quad", {stencil}, {8, 21}},
      {"two groups join", {stencil, convex}, {8, 43}},
      {"scissor cuts", {clippedCircle}, {55, 63}},
      {"clamped to the frame", {sdf(Circle(5, 115, 10))}, {102, 120}},
      {"below the frame", {sdf(Circle(5, 195, 10))}, {0, 0}},
      {"text: every row", {text}, {0, 120}},
      {"text under a scissor", {clippedText}, {40, 55}},
      {"not finite: every row", {nanCircle}, {0, 120}},
  };
  // With a frame of 120 rows, the circle's quad runs from 38.5 to 61.5, rounds outwards to 38 and
  // 62, and gains a row each way: 37 to 63. The circle at 115 starts at row 102 and is cut to 120,
  // and the one at 195 starts past the end, which must give the plain empty range {0, 0}.
  for (const Case& c : cases) {
    EXPECT_EQ(paintedRowsOf(c.groups, 120), c.want) << c.name;
  }
}

// Only the tiles a frame can paint are read back: 32-pixel tiles that an item's reach
// (a pixel to spare each way) touches within its scissor, as runs along each row of tiles
// joined with equal runs above; text by its quads through its transform.
TEST(SDFShapeTest, PaintedRectsAreTheTouchedTilesInRuns) {
  const auto sdf = [](const kiv::DetectedShape& d) {
    ScissorGroup g;
    g.SDFShapes.push_back(Shape(d, kRed));
    return g;
  };
  ScissorGroup scattered;
  // Both boxes lie in the same row of tiles, in tiles 0 and 4. The untouched tiles between them
  // must split the row into two rectangles.
  for (double x : {10.0, 140.0}) scattered.SDFShapes.push_back(Shape(Box(x, 40, 10, 10), kRed));
  ScissorGroup cover;
  cover.StencilPaths.push_back({{}, {5, 5, 100, 5, 100, 70, 5, 5, 100, 70, 5, 70}, {}, {}});
  ScissorGroup clipped = sdf(Circle(50, 50, 30));
  clipped.Rect = ScissorRect{40, 10, 100, 20};
  ScissorGroup text;
  // Quads in pixels of a 2x scale, placed through the batch's projection.
  text.GlyphMaskBatches.push_back({});
  text.GlyphMaskBatches[0].Quads = {GlyphMaskQuad{10, 40, 15, 45}};
  // The scale of 2 puts the quad (10, 40) to (15, 45) at (20, 80) to (30, 90) in the frame, which
  // is tile column 0 and row 2. Without the transform it would land in tile row 1, so the expected
  // y of 64 shows that it is applied. The sizes passed must match the 200 by 100 frame used below.
  text.GlyphMaskBatches[0].Transform = projectTransform(200, 100, kiv::Matrix{2, 0, 0, 0, 2, 0});
  ScissorGroup nanText = text;  // a quad that is not finite: anywhere in the scissor
  // One bad quad beside a good one makes the reach of the whole batch unknown, so the answer falls
  // back to the tiles touched by the 40 by 40 scissor: two by two, or 64 by 64 pixels.
  nanText.GlyphMaskBatches[0].Quads.push_back({std::numeric_limits<float>::quiet_NaN(), 0, 1, 1});
  nanText.Rect = ScissorRect{0, 0, 40, 40};
  ScissorGroup nan = sdf(Circle(50, 50, 10));
  nan.SDFShapes[0].CenterX = std::numeric_limits<float>::quiet_NaN();
  nan.Rect = ScissorRect{70, 0, 10, 40};
  struct Case {
    const char* name;
    std::vector<ScissorGroup> groups;
    std::vector<paintedRect> want;
  } cases[] = {
      {"nothing", {}, {}},
      {"a box: its tile", {sdf(Box(40, 40, 10, 10))}, {{32, 32, 32, 32}}},
      {"across tile edges", {sdf(Box(60, 60, 10, 10))}, {{32, 32, 64, 64}}},
      {"apart: one run each", {scattered}, {{0, 32, 32, 32}, {128, 32, 32, 32}}},
      {"last tiles end at the frame", {sdf(Box(185, 85, 20, 20))}, {{160, 64, 40, 36}}},
      {"a cover quad: its bounds", {cover}, {{0, 0, 128, 96}}},
      {"scissor cuts", {clipped}, {{32, 0, 64, 32}}},
      {"text through its transform", {text}, {{0, 64, 32, 32}}},
      {"text not finite: the scissor", {nanText}, {{0, 0, 64, 64}}},
      {"not finite: the scissor", {nan}, {{64, 0, 32, 64}}},
  };
  // In the 200 by 100 frame the box at 60 reaches 57 to 73 in both directions, so it touches tiles
  // 1 and 2 each way. The two equal runs are joined into one 64 by 64 rectangle. The box at (185,
  // 85) starts in the tile at (160, 64), whose size is cut to 40 by 36 where the frame ends.
  for (const Case& c : cases) {
    EXPECT_EQ(paintedRectsOf(c.groups, 200, 100), c.want) << c.name;
  }
}

TEST(SDFShapeTest, ViewportUniformAndReadbackPitch) {
  const auto u = makeSDFRenderUniform(800, 600);
  EXPECT_EQ(F32At(u, 0), 800.0f);
  EXPECT_EQ(F32At(u, 4), 600.0f);
  EXPECT_EQ(F32At(u, 8), 0.0f);
  EXPECT_EQ(F32At(u, 12), 0.0f);
  // A row of 100 pixels is 400 bytes and rounds up to 512; 64 pixels make 256 bytes exactly and
  // must gain nothing; 65 pixels make 260 and need a second step of 256.
  EXPECT_EQ(readbackRowPitch(100), 512u);
  EXPECT_EQ(readbackRowPitch(64), 256u);
  EXPECT_EQ(readbackRowPitch(65), 512u);
}

// ---------------------------------------------------------------------------------------
// On the device.

class RenderSessionTest : public testing::SessionTest {
 protected:
  // A BGRA8Unorm texture standing in for a surface, with its view.
  testing::Surface NewSurface(uint32_t w, uint32_t h) {
    // On failure the result is an empty Surface, so callers assert that the view is not null
    // before using it. The view and the texture belong to the caller, who releases them after the
    // session has let go.
    auto surface = testing::SurfaceTexture(*Device(), w, h);
    EXPECT_TRUE(surface.has_value());
    return surface.value_or(testing::Surface{});
  }
  // The surface texture read back as RGBA.
  Image ReadTexture(const std::shared_ptr<strova::Texture>& tex, uint32_t w, uint32_t h) {
    auto rgba = testing::ReadSurface(*Device(), tex, w, h);
    EXPECT_TRUE(rgba.has_value());
    Image img(w, h);
    if (rgba) img.rgba = std::move(*rgba);
    return img;
  }
};

TEST_P(RenderSessionTest, CircleCoverageFollowsTheDistance) {
  ScissorGroup g;
  // The half pixel offset puts the circle's centre on the centre of pixel 50, so the pixels along
  // row 50 lie at whole distances. Pixel 60 is exactly on the edge at distance 10 and gets half
  // coverage, about 128; one pixel further in or out the ramp has ended.
  g.SDFShapes.push_back(Shape(Circle(50.5, 50.5, 10), kRed));
  const Image img = Render(100, 100, g);
  // Pixel centres at distance 9, 10 and 11 from the centre.
  EXPECT_GE(img.At(59, 50)[3], 253);
  EXPECT_NEAR(img.At(60, 50)[3], 128, 3);
  EXPECT_EQ(img.At(61, 50)[3], 0);
  EXPECT_EQ(img.At(50, 50)[0], 255);
  EXPECT_EQ(img.At(50, 50)[1], 0);
  testing::WritePNG(std::string("sdf_circle_") + GetParam().name, img);
}

TEST_P(RenderSessionTest, VertexBufferGrowsToTwiceTheNeedAndRemakesTheBindGroup) {
  const auto group = [](int n) {
    ScissorGroup g;
    for (int i = 0; i < n; ++i) g.SDFShapes.push_back(Shape(Circle(5 + i, 8, 3), kRed));
    return g;
  };
  Render(32, 16, group(10));
  // Ten shapes take 60 vertices of 56 bytes, 3360 in all, and the buffer is made twice that size.
  // Twenty shapes need 6720 bytes and fit exactly, so neither buffer nor bind group changes.
  // Twenty-one need 7056, which makes a new buffer of 14112 bytes and with it a new bind group.
  EXPECT_EQ(session->SDFVertBufCap(), 2u * 3360);
  const auto bind = session->SDFBindGroup();
  Render(32, 16, group(20));
  EXPECT_EQ(session->SDFVertBufCap(), 2u * 3360);
  EXPECT_EQ(session->SDFBindGroup(), bind);
  Render(32, 16, group(21));
  EXPECT_EQ(session->SDFVertBufCap(), 14112u);
  EXPECT_NE(session->SDFBindGroup(), bind);
}

TEST_P(RenderSessionTest, ReadbackRepacksRowsOfNarrowTargets) {
  // At full width the rows are 400, 256 and 148 bytes, so copies aligned to 256 are padded for 100
  // and 37 and not for 64. Padding left in place would shift later rows sideways, which the
  // samples at both ends of the box would show.
  for (int64_t w : {100, 64, 37}) {
    ScissorGroup g;
    g.SDFShapes.push_back(Shape(Box(10, 5, 20, 10), kRed));
    const Image img = Render(w, 24, g);
    EXPECT_EQ(img.At(12, 7)[3], 255) << w;
    EXPECT_EQ(img.At(28, 13)[0], 255) << w;
    EXPECT_EQ(img.At(5, 7)[3], 0) << w;
    EXPECT_EQ(img.At(12, 20)[3], 0) << w;
    EXPECT_EQ(session->Textures().width, static_cast<uint32_t>(w));
  }
}

// A tall frame is read back a band of rows at a time: boxes across the band boundaries
// and in the last rows land where they belong, and nothing else is painted.
TEST_P(RenderSessionTest, TallReadbackLandsEveryRowInPlace) {
  // Width 128 gives full rows of 512 bytes, already aligned, while 100 gives 400 bytes and needs
  // padding, so both ways of unpacking rows are exercised.
  for (int64_t w : {100, 128}) {
    const int64_t h = 1500;
    ScissorGroup g;
    struct Box4 {
      int64_t x, y, w, h;
    };
    std::vector<Box4> boxes;
    // The boxes at 510, 1016 and 1023 span rows 512 and 1024, and the one at 1490 ends on the last
    // row. The shift of 8 + y % 60 gives the boxes different columns, such as 28 for 500 and 38
    // for 510, so that a band copied to the wrong place cannot hide behind another box.
    for (int64_t y : {0, 500, 510, 1016, 1023, 1490}) boxes.push_back({8 + y % 60, y, 10, 10});
    for (const Box4& b : boxes) {
      g.SDFShapes.push_back(
          Shape(Box(static_cast<double>(b.x), static_cast<double>(b.y), 10, 10), kRed));
    }
    const Image img = Render(w, h, g);
    // Mismatches are counted and checked once per width, since an expectation for each of at least
    // 150000 pixels could flood the log.
    int64_t wrong = 0;
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        const bool inside = std::any_of(boxes.begin(), boxes.end(), [&](const Box4& b) {
          return x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h;
        });
        const auto px = img.At(static_cast<int>(x), static_cast<int>(y));
        const bool ok = inside ? px[0] == 255 && px[3] == 255 : px[3] == 0;
        wrong += ok ? 0 : 1;
      }
    }
    EXPECT_EQ(wrong, 0) << "width " << w;
  }
}

// A frame that paints a few rows in the middle of a target already drawn on composites
// those rows in place and leaves every other byte as it was.
TEST_P(RenderSessionTest, FewPaintedRowsCompositeInPlace) {
  for (int64_t w : {100, 128}) {
    const int64_t h = 900;
    Image img(w, h);
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
      // The colours are fractions of the alpha v, which keeps each pixel valid as premultiplied.
      // The period of 251 pixels does not divide evenly into rows of 100 or 128, so a row written
      // back one place off would differ from the original.
      const uint8_t v = static_cast<uint8_t>(i / 4 % 251);
      img.rgba[i] = v / 2, img.rgba[i + 1] = v / 3, img.rgba[i + 2] = v / 4, img.rgba[i + 3] = v;
    }
    const Image before = img;
    ScissorGroup g;
    g.SDFShapes.push_back(Shape(Box(20, 600, 30, 10), kRed));
    ASSERT_TRUE(session->RenderFrameGrouped({img.rgba, w, h, 4 * w}, std::span(&g, 1)));
    int64_t wrong = 0;
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        const bool inside = x >= 20 && x < 50 && y >= 600 && y < 610;
        const uint8_t* got = img.At(x, y);
        // The box lies on whole pixel edges, so the nearest pixel centres are half a pixel inside
        // or outside and there is no partly covered border. That allows an exact byte comparison
        // outside the box, where even a rounding change of 1 counts as wrong.
        const bool ok = inside ? got[0] == 255 && got[1] == 0 && got[3] == 255
                               : std::memcmp(got, before.At(x, y), 4) == 0;
        wrong += !ok;
      }
    }
    EXPECT_EQ(wrong, 0) << "width " << w;
  }
}

// The depth/stencil attachment is cleared once and loaded by later passes, which holds
// only while every pass leaves the stencil at 0. Paths cut by a rounded clip, then paths
// over the same place in the next flush, must paint as they do in a fresh session: in
// offscreen and in surface mode, and again after the attachments are made anew.
TEST_P(RenderSessionTest, LaterFlushesSeeNoStencilFromEarlierOnes) {
  constexpr int64_t kW = 96, kH = 64;
  // Builds a path command from a list of triangle corners. The cover quad is the bounding box
  // grown by one pixel each way, as two triangles, and it must be worked out before the fan is
  // moved into the command.
  const auto path = [](std::vector<float> fan, kiv::FillRule rule, const kiv::RGBA& c) {
    float x0 = fan[0], y0 = fan[1], x1 = fan[0], y1 = fan[1];
    for (size_t i = 0; i < fan.size(); i += 2) {
      x0 = std::min(x0, fan[i]), x1 = std::max(x1, fan[i]);
      y0 = std::min(y0, fan[i + 1]), y1 = std::max(y1, fan[i + 1]);
    }
    const std::array<float, 12> quad{x0 - 1, y0 - 1, x1 + 1, y0 - 1, x1 + 1, y1 + 1,
                                     x0 - 1, y0 - 1, x1 + 1, y1 + 1, x0 - 1, y1 + 1};
    return StencilPathCommand{std::move(fan), quad, premultiplied(c), rule};
  };
  // Two overlapping triangles (winding 2 where they overlap) and a thin one across them.
  std::vector<ScissorGroup> first(2);
  // The first triangle runs out to x = 80 while the clip ends at x = 50, so the path counts
  // stencil samples that its clipped cover does not paint. These are the samples that must still
  // be back at 0 when the pass ends.
  first[0].ClipRRect = ClipParams{10, 8, 50, 56, 12, 1};
  first[0].StencilPaths.push_back(path({4, 4, 80, 4, 4, 60, 8, 8, 70, 30, 20, 58},
                                       kiv::FillRule::NonZero, {1, 0, 0, 1}));
  // The scissor stops the thin path at x = 48 although it runs to 90, which tests the stencil
  // under a hard cut and the even-odd rule as well.
  first[1].Rect = ScissorRect{0, 0, 48, 64};
  first[1].StencilPaths.push_back(path({0, 30, 90, 28, 90, 34}, kiv::FillRule::EvenOdd,
                                       {0, 1, 0, 0.5}));
  // Its box reaches the counted samples the clip cut off above, its fill does not.
  ScissorGroup second;
  second.StencilPaths.push_back(path({60, 2, 94, 2, 94, 30}, kiv::FillRule::NonZero,
                                     {0, 0, 1, 0.5}));
  second.StencilPaths.push_back(path({30, 10, 60, 10, 45, 50}, kiv::FillRule::EvenOdd,
                                     {1, 1, 0, 1}));

  // A session with no earlier frame supplies the reference picture, since its stencil cannot hold
  // anything from the first set of groups.
  GPURenderSession fresh(Device(), Queue());
  Image want(kW, kH);
  ASSERT_TRUE(fresh.RenderFrameGrouped({want.rgba, kW, kH, 4 * kW}, std::span(&second, 1)));
  fresh.Destroy();
  EXPECT_EQ(want.At(47, 20)[3], 255);
  // Pixel (62, 10) is inside the first set's large triangle, which reaches about x = 72 at y = 10,
  // but outside its clip. It is also inside the new path's cover box and outside its fill, which
  // starts near x = 70 there. A count left over from the earlier flush would therefore paint it.
  EXPECT_EQ(want.At(62, 10)[3], 0);

  // Both flushes of a round share one size, so the second loads the stencil that the first left.
  // The widths 96, 104 and 96 force new attachments between rounds, which must be cleared once
  // again before they are loaded.
  for (int64_t size : {kW, kW + 8, kW}) {  // the middle round makes the attachments anew
    Image before(size, kH);
    ASSERT_TRUE(session->RenderFrameGrouped({before.rgba, size, kH, 4 * size}, first));
    // The second flush draws into an image of its own, so its result can be compared directly with
    // the reference, without the first picture under it.
    Image got(size, kH);
    ASSERT_TRUE(
        session->RenderFrameGrouped({got.rgba, size, kH, 4 * size}, std::span(&second, 1)));
    int64_t differ = 0;
    for (int64_t y = 0; y < kH; ++y) {
      // Only the first 96 columns are compared, because the reference has no more; the extra 8
      // columns of the wider round lie beyond the geometry of the second group.
      for (int64_t x = 0; x < kW; ++x) differ += std::memcmp(got.At(x, y), want.At(x, y), 4) != 0;
    }
    EXPECT_EQ(differ, 0) << "offscreen, width " << size;
  }

  const testing::Surface surface = NewSurface(kW, kH);
  ASSERT_NE(surface.view, nullptr);
  const std::shared_ptr<strova::Texture>& tex = surface.texture;
  session->SetSurfaceTarget(surface.view, kW, kH);
  std::vector<uint8_t> unused(4);
  const kiv::GPURenderTarget t{unused, 1, 1, 4};
  // In the first round the stencil is still new to its first pass, while in the second round even
  // the first set of groups loads a stencil left by earlier frames.
  for (int frame = 0; frame < 2; ++frame) {
    session->BeginFrame();
    ASSERT_TRUE(session->RenderFrameGrouped(t, first));
    session->BeginFrame();  // the next frame clears the colour, not the stencil
    ASSERT_TRUE(session->RenderFrameGrouped(t, std::span(&second, 1)));
    const Image got = ReadTexture(tex, kW, kH);
    testing::WritePNG(std::string("stencil_across_flushes_") + GetParam().name, got);
    int64_t differ = 0;
    for (int64_t y = 0; y < kH; ++y) {
      for (int64_t x = 0; x < kW; ++x) differ += std::memcmp(got.At(x, y), want.At(x, y), 4) != 0;
    }
    EXPECT_EQ(differ, 0) << "surface, frame " << frame;
  }
  // The session keeps a share of the surface view, so it is emptied before the view and then the
  // texture are released.
  session->Destroy();
  surface.view->Release();
  tex->Release();
}

TEST_P(RenderSessionTest, ClipPoolGrowsToTheMostClippedGroupsAndIsReused) {
  const ClipParams clip{0, 0, 16, 16, 4, 1};
  std::vector<ScissorGroup> groups(5);
  for (int i = 0; i < 5; ++i) {
    // Groups 0, 2 and 4 are clipped, so three pool entries are used although there are five
    // groups; an unclipped group takes none. The frame with a single clipped group then uses one
    // entry and leaves the other two in the pool for later frames.
    if (i != 1 && i != 3) groups[i].ClipRRect = clip;
    groups[i].SDFShapes.push_back(Shape(Circle(8, 8, 4), kRed));
  }
  Render(16, 16, groups);
  EXPECT_EQ(session->ClipPoolSize(), 3u);
  EXPECT_EQ(session->ClipPoolUsed(), 3);
  groups.resize(1);
  Render(16, 16, groups);
  EXPECT_EQ(session->ClipPoolSize(), 3u);
  EXPECT_EQ(session->ClipPoolUsed(), 1);
}

TEST_P(RenderSessionTest, SurfaceFlushesClearFirstThenLoad) {
  constexpr uint32_t kW = 64, kH = 32;
  const testing::Surface surface = NewSurface(kW, kH);
  ASSERT_NE(surface.view, nullptr);
  const std::shared_ptr<strova::Texture>& tex = surface.texture;
  session->SetSurfaceTarget(surface.view, kW, kH);
  session->BeginFrame();
  std::vector<uint8_t> unused(4);  // the surface size wins; the pixmap is not touched
  const kiv::GPURenderTarget t{unused, 1, 1, 4};

  ScissorGroup left, right;
  left.SDFShapes.push_back(Shape(Box(4, 4, 16, 16), kRed));
  right.SDFShapes.push_back(Shape(Box(40, 4, 16, 16), {0, 0, 1, 1}));
  ASSERT_TRUE(session->RenderFrameGrouped(t, std::span(&left, 1)).has_value());
  EXPECT_TRUE(session->FrameRendered());
  EXPECT_EQ(session->Textures().resolveTex, nullptr);
  ASSERT_TRUE(session->RenderFrameGrouped(t, std::span(&right, 1)).has_value());
  Image img = ReadTexture(tex, kW, kH);
  testing::WritePNG(std::string("surface_two_flushes_") + GetParam().name, img);
  EXPECT_EQ(img.At(10, 10)[0], 255);  // the first flush's square survives the second
  EXPECT_EQ(img.At(48, 10)[2], 255);
  EXPECT_EQ(img.At(30, 25)[3], 0);
  // The pixmap passed along is only 1 by 1, far smaller than the surface, and must still hold its
  // zeros: surface mode takes its size from SetSurfaceTarget and does not composite on the CPU.
  EXPECT_EQ(unused, std::vector<uint8_t>(4));

  // A new frame clears again.
  session->BeginFrame();
  ASSERT_TRUE(session->RenderFrameGrouped(t, std::span(&right, 1)).has_value());
  img = ReadTexture(tex, kW, kH);
  EXPECT_EQ(img.At(10, 10)[3], 0);
  EXPECT_EQ(img.At(48, 10)[2], 255);

  // A frame without items does nothing, not even a clear.
  session->BeginFrame();
  ScissorGroup empty;
  ASSERT_TRUE(session->RenderFrameGrouped(t, std::span(&empty, 1)).has_value());
  img = ReadTexture(tex, kW, kH);
  EXPECT_EQ(img.At(48, 10)[2], 255);

  // Back to offscreen at the same size: the resolve texture comes back.
  session->SetSurfaceTarget(nullptr, 0, 0);
  Render(kW, kH, left);
  EXPECT_NE(session->Textures().resolveTex, nullptr);
  session->Destroy();
  surface.view->Release();
  tex->Release();
}

TEST_P(RenderSessionTest, BadFrameSizesFailBeforeAnythingIsMade) {
  // The limit is read from the device, so the width is one too many whatever adapter runs the
  // test. The byte count of that case is right for the width, which leaves the texture limit as
  // the only reason to fail.
  const uint32_t max = Device()->Limits().MaxTextureDimension2D;
  ScissorGroup g;
  g.SDFShapes.push_back(Shape(Circle(8, 8, 4), kRed));
  struct Case {
    const char* name;
    int64_t w, h;
    size_t bytes;
  } cases[] = {
      {"zero width", 0, 16, 64},
      {"negative height", 16, -1, 64},
      {"wider than the device allows", int64_t{max} + 1, 1, 4 * (size_t{max} + 1)},
      {"short bytes", 16, 16, 4 * 16 * 16 - 1},
  };
  for (const Case& c : cases) {
    // The value 7 makes any write to the target visible. Together with the null attachment and a
    // vertex capacity of 0 it shows that the sizes are checked before textures, buffers or pixels
    // are touched.
    std::vector<uint8_t> bytes(c.bytes, 7);
    const kiv::GPURenderTarget t{bytes, c.w, c.h, 4 * c.w};
    EXPECT_FALSE(session->RenderFrameGrouped(t, std::span(&g, 1)).has_value()) << c.name;
    EXPECT_EQ(session->Textures().msaaTex, nullptr) << c.name;
    EXPECT_EQ(session->SDFVertBufCap(), 0u) << c.name;
    EXPECT_EQ(bytes, std::vector<uint8_t>(c.bytes, 7)) << c.name;
  }
}

TEST_P(RenderSessionTest, TimedOutReadbackKeepsStagingUntilTheGPUIsDone) {
  ScissorGroup g;
  g.SDFShapes.push_back(Shape(Circle(8, 8, 4), kRed));
  // The wait reports false, a time-out rather than an error. The GPU may still be writing to the
  // staging buffer at that moment, so the session has to keep the buffer, the fence and the
  // commands together.
  session->SetFenceWaitForTesting([](const auto&, uint64_t, int64_t) -> base::Result<bool> { return false; });
  std::vector<uint8_t> bytes(16 * 16 * 4, 9);
  const kiv::GPURenderTarget t{bytes, 16, 16, 64};
  auto st = session->RenderFrameGrouped(t, std::span(&g, 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("wait for GPU"), std::string::npos);
  EXPECT_EQ(bytes, std::vector<uint8_t>(16 * 16 * 4, 9));
  EXPECT_EQ(session->PendingReadbacks(), 1u);
  // Once the GPU is seen done, a later flush lets it go; Destroy drains the rest.
  session->SetFenceWaitForTesting(nullptr);
  // Waiting for the device to go idle makes the kept fence certain to have been reached, so the
  // next flush must find it done and release it. Without this step the count of 0 below would
  // depend on timing.
  ASSERT_TRUE(Device()->WaitIdle().has_value());
  Render(16, 16, g);
  EXPECT_EQ(session->PendingReadbacks(), 0u);
  session->SetFenceWaitForTesting([](const auto&, uint64_t, int64_t) -> base::Result<bool> { return false; });
  EXPECT_FALSE(session->RenderFrameGrouped(t, std::span(&g, 1)).has_value());
  EXPECT_EQ(session->PendingReadbacks(), 1u);
  session->Destroy();
  EXPECT_EQ(session->PendingReadbacks(), 0u);
}

TEST_P(RenderSessionTest, DestroyIsRepeatableAndTheSessionUsableAfterwards) {
  // Destroy is called twice on a session that has drawn nothing, and the destructor calls it once
  // more at the end of the test, so it must cope with every object being absent.
  GPURenderSession fresh(Device(), Queue());
  fresh.Destroy();
  fresh.Destroy();
  ScissorGroup g;
  g.SDFShapes.push_back(Shape(Circle(8, 8, 4), kRed));
  Render(16, 16, g);
  session->Destroy();
  EXPECT_EQ(session->Textures().msaaTex, nullptr);
  EXPECT_EQ(session->ClipPoolSize(), 0u);
  const Image img = Render(16, 16, g);
  EXPECT_EQ(img.At(8, 8)[3], 255);
}

// ---------------------------------------------------------------------------------------
// Text kinds through the session.

class SessionTextTest : public RenderSessionTest {
 protected:
  // A size x size atlas of one value in every channel (4 bytes or 1 byte a texel).
  std::shared_ptr<strova::TextureView> Atlas(proxel::TextureFormat format, uint32_t bpp,
                                             uint8_t value) {
    constexpr uint32_t kAtlas = 8;
    strova::TextureDescriptor d{"test_atlas", {kAtlas, kAtlas, 1}, 1, 1, proxel::TextureDimension::k2D,
                                format, proxel::TextureUsage::TextureBinding | proxel::TextureUsage::CopyDst,
                                {}};
    auto tex = Device()->CreateTexture(&d);
    EXPECT_TRUE(tex.has_value());
    const std::vector<uint8_t> data(size_t{kAtlas} * kAtlas * bpp, value);
    const strova::ImageCopyTexture dst{*tex, 0, {}, {}};
    const strova::ImageDataLayout layout{0, kAtlas * bpp, kAtlas};
    const strova::Extent3D size{kAtlas, kAtlas, 1};
    EXPECT_TRUE(Queue()->WriteTexture(&dst, data, &layout, &size).has_value());
    auto view = Device()->CreateTextureView(*tex, nullptr);
    EXPECT_TRUE(view.has_value());
    // The texture and view are kept by the fixture so that they outlive the session, which holds
    // only the view; TearDown releases them.
    textures.push_back(*tex);
    views.push_back(*view);
    return *view;
  }
  void TearDown() override {
    // The order matters: the session's bind groups refer to the atlas views, so the session goes
    // first, then the views, then the textures behind them. The base class cleans up last, after
    // everything made on its device.
    if (session) session->Destroy();
    for (auto& v : views) v->Release();
    for (auto& t : textures) t->Release();
    RenderSessionTest::TearDown();
  }
  // Quads of one pixel each along row y from x, in target pixels.
  template <class Q>
  static std::vector<Q> Row(int n, float x, float y) {
    std::vector<Q> q;
    // Quad i covers the single pixel x + 2i and leaves the next one empty, so starting from x = 1
    // it is found at pixel 1 + 2i. The texture coordinates stay between a quarter and three
    // quarters, away from the atlas edge.
    for (int i = 0; i < n; ++i) q.push_back({x + 2.0f * i, y, x + 2.0f * i + 1, y + 1, 0.25f, 0.25f, 0.75f, 0.75f});
    return q;
  }
  // The width and height must be those of the frame the batch is drawn into, as the transform is
  // built from them; the default is only right for 32 by 32 targets. The atlas size of 8 matches
  // the textures made by Atlas.
  TextBatch Text(int quads, float y, int64_t atlas, int64_t w = 32, int64_t h = 32) {
    TextBatch b;
    b.Quads = Row<TextQuad>(quads, 1, y);
    b.Color = {0, 1, 0, 1};
    b.Transform = projectTransform(w, h, kiv::Matrix{});
    b.AtlasIndex = atlas;
    b.PxRange = 4;
    b.AtlasSize = 8;
    return b;
  }
  // The projection is fixed to 32 by 32, so these batches belong in frames of that size only. No
  // atlas is named here: the page comes from the slot handed to SetGlyphMaskAtlasView.
  GlyphMaskBatch Mask(int quads, float y) {
    GlyphMaskBatch b;
    b.Quads = Row<GlyphMaskQuad>(quads, 1, y);
    b.Transform = projectTransform(32, 32, kiv::Matrix{});
    b.Color = {0, 0, 1, 1};
    b.AtlasWidth = b.AtlasHeight = 8;
    return b;
  }

  std::vector<std::shared_ptr<strova::Texture>> textures;
  std::vector<std::shared_ptr<strova::TextureView>> views;
};

TEST_P(SessionTextTest, OneDrawCallPerBatchWithQuadsEachFromItsOwnAtlas) {
  session->SetTextAtlasView(0, Atlas(proxel::TextureFormat::RGBA8Unorm, 4, 255));
  session->SetTextAtlasView(1, Atlas(proxel::TextureFormat::RGBA8Unorm, 4, 0));
  // Resources are prepared directly here, outside RenderFrameGrouped, so the clip layout is made
  // by hand beforehand.
  ASSERT_TRUE(session->ensureClipBindLayout().has_value());
  const TextBatch batches[] = {Text(3, 2, 0), Text(0, 6, 0), Text(2, 10, 0)};
  auto res = session->prepareTextResources(batches);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  ASSERT_TRUE(res->has_value());
  // The empty middle batch gets no draw call and takes up no indices. Three quads of six indices
  // end at 18, and that is where the remaining batch starts.
  ASSERT_EQ((*res)->drawCalls.size(), 2u);
  EXPECT_EQ((*res)->drawCalls[0].indexOffset, 0u);
  EXPECT_EQ((*res)->drawCalls[0].indexCount, 18u);
  EXPECT_EQ((*res)->drawCalls[1].indexOffset, 18u);
  EXPECT_EQ((*res)->drawCalls[1].indexCount, 12u);

  // Drawn: a batch on the full atlas shows, one on the empty atlas does not, whichever
  // atlas was handed over last.
  std::vector<ScissorGroup> groups(2);
  groups[0].TextBatches.push_back(Text(2, 4, 0));
  // An atlas of zeros means outside the glyph everywhere, so this batch draws nothing if it really
  // samples atlas 1. Each group holds one batch, which also checks that the draw calls are handed
  // to the right groups.
  groups[1].TextBatches.push_back(Text(2, 8, 1));
  groups[1].Rect = ScissorRect{0, 0, 32, 32};
  const Image img = Render(32, 32, groups);
  EXPECT_EQ(img.At(1, 4)[1], 255);
  EXPECT_EQ(img.At(1, 8)[3], 0);
}

TEST_P(SessionTextTest, GlyphMaskBatchWithoutBindGroupKeepsItsQuads) {
  ASSERT_TRUE(session->ensureClipBindLayout().has_value());
  // The pipeline has to exist before the page views are set, because views handed over earlier are
  // ignored.
  ASSERT_TRUE(session->ensureGlyphMaskPipeline(false).has_value());
  auto page = Atlas(proxel::TextureFormat::R8Unorm, 1, 255);
  session->SetGlyphMaskAtlasView(0, page, false);
  // Slot 1 is left without a view on purpose, so that the batch in the middle has quads but no
  // bind group.
  session->SetGlyphMaskAtlasView(2, page, false);
  const GlyphMaskBatch batches[] = {Mask(2, 2), Mask(3, 6), Mask(1, 10)};
  auto res = session->prepareGlyphMaskResources(batches);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  ASSERT_TRUE(res->has_value());
  const auto& calls = (*res)->drawCalls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(std::pair(calls[0].indexOffset, calls[0].indexCount), std::pair(0u, 12u));
  // Unlike an empty batch, one that cannot be drawn keeps its place: its index count is 0, but its
  // three quads still take 18 indices, so the third batch starts at 12 + 18 = 30. If it started at
  // 12 it would draw the glyphs of the second batch.
  EXPECT_EQ(std::pair(calls[1].indexOffset, calls[1].indexCount), std::pair(12u, 0u));
  EXPECT_EQ(std::pair(calls[2].indexOffset, calls[2].indexCount), std::pair(30u, 6u));

  ScissorGroup g;
  g.GlyphMaskBatches.assign(std::begin(batches), std::end(batches));
  const Image img = Render(32, 32, g);
  EXPECT_EQ(img.At(1, 2)[2], 255);
  EXPECT_EQ(img.At(1, 6)[3], 0);
  EXPECT_EQ(img.At(1, 10)[2], 255);  // the third batch draws its own glyph
}

// A slot keeps its bind group while it is handed the same page and makes a new one for
// another page; a frame of fewer quads than the last draws from the indices kept.
TEST_P(SessionTextTest, GlyphMaskSlotsKeepTheirBindGroupsAndIndicesAcrossFrames) {
  ASSERT_TRUE(session->ensureClipBindLayout().has_value());
  ASSERT_TRUE(session->ensureGlyphMaskPipeline(false).has_value());
  auto full = Atlas(proxel::TextureFormat::R8Unorm, 1, 255);
  auto empty = Atlas(proxel::TextureFormat::R8Unorm, 1, 0);
  const GlyphMaskBatch one[] = {Mask(1, 2)};
  const auto groupOf = [&] {
    auto res = session->prepareGlyphMaskResources(one);
    EXPECT_TRUE(res.has_value() && res->has_value());
    return res && *res ? (*res)->drawCalls.at(0).bindGroup : nullptr;
  };
  session->SetGlyphMaskAtlasView(0, full, false);
  const auto first = groupOf();
  ASSERT_NE(first, nullptr);
  // Handing over the same view again must not cost a new bind group, while the other page set next
  // must force one, or the slot would go on sampling the old page.
  session->SetGlyphMaskAtlasView(0, full, false);
  EXPECT_EQ(groupOf(), first);
  session->SetGlyphMaskAtlasView(0, empty, false);
  EXPECT_NE(groupOf(), first);
  // The full page is put back because the frames below judge quads by their blue value, which an
  // empty page would leave at 0.
  session->SetGlyphMaskAtlasView(0, full, false);

  // Eight quads set the size of the index data, two draw from its start, and five rise again
  // without passing the earlier eight. All eight places are checked each time, so a quad left over
  // from a larger frame would show.
  for (const int quads : {8, 2, 5}) {
    ScissorGroup g;
    g.GlyphMaskBatches = {Mask(quads, 4)};
    const Image img = Render(32, 32, g);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(img.At(1 + 2 * i, 4)[2], i < quads ? 255 : 0) << quads << " quads, quad " << i;
    }
  }
}

TEST_P(SessionTextTest, BatchesBeyondAFailedUniformPoolFailTheFlush) {
  session->SetTextAtlasView(0, Atlas(proxel::TextureFormat::RGBA8Unorm, 4, 255));
  // One uniform buffer serves the first batch and the second gets none. The flush then fails as a
  // whole, naming the batches from zero as 1 to 1, instead of drawing one line of text and
  // dropping the other.
  session->SetUniformPoolLimitForTesting(1);
  ScissorGroup g;
  g.TextBatches = {Text(1, 2, 0), Text(1, 4, 0)};
  std::vector<uint8_t> bytes(32 * 32 * 4, 5);
  const kiv::GPURenderTarget t{bytes, 32, 32, 128};
  auto st = session->RenderFrameGrouped(t, std::span(&g, 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("text batches 1 to 1"), std::string::npos) << st.error().Message();
  EXPECT_EQ(session->TextUniformPoolSize(), 1u);
  EXPECT_EQ(bytes, std::vector<uint8_t>(32 * 32 * 4, 5));
}

// A text or glyph-mask pipeline that cannot be made fails the frame and leaves the target
// as it was: the caller then draws all of it again, rather than a frame without the text.
TEST_P(SessionTextTest, APipelineThatCannotBeMadeFailsTheFrame) {
  // Both pipelines are made first, as the cases below reach into them through their references and
  // the glyph-mask view needs its pipeline in order to be kept.
  ASSERT_TRUE(session->ensureTextPipeline().has_value());
  ASSERT_TRUE(session->ensureGlyphMaskPipeline(false).has_value());
  session->SetTextAtlasView(0, Atlas(proxel::TextureFormat::RGBA8Unorm, 4, 255));
  session->SetGlyphMaskAtlasView(0, Atlas(proxel::TextureFormat::R8Unorm, 1, 255), false);
  struct Case {
    const char* kind;
    std::function<void()> breakPipeline;
    std::function<void(ScissorGroup&)> add;
  };
  const Case cases[] = {
      {"build text resources",
       [&] {
         // Dropping the built pipeline forces the next frame to make it again, this time from text
         // that does not compile as a shader.
         session->TextPipelineRef()->destroyPipeline();
         session->TextPipelineRef()->shaderSource = "not a shader";
       },
       [&](ScissorGroup& g) { g.TextBatches = {Text(1, 2, 0)}; }},
      {"build glyph mask resources",
       [&] {
         session->GlyphMaskPipelineRef()->destroyPipeline();
         session->GlyphMaskPipelineRef()->shaderSource = "not a shader";
       },
       [&](ScissorGroup& g) { g.GlyphMaskBatches = {Mask(1, 2)}; }},
  };
  // The text pipeline is still broken when the second case runs, yet the error must name the glyph
  // masks. This holds only because a frame without text batches does not try to make the text
  // pipeline.
  for (const Case& c : cases) {
    c.breakPipeline();
    ScissorGroup g;
    // The circle could be drawn without trouble, so a frame that went ahead without its text would
    // change the target bytes.
    g.SDFShapes.push_back(Shape(Circle(16, 16, 6), kRed));
    c.add(g);
    std::vector<uint8_t> bytes(32 * 32 * 4, 5);
    const kiv::GPURenderTarget t{bytes, 32, 32, 128};
    auto st = session->RenderFrameGrouped(t, std::span(&g, 1));
    ASSERT_FALSE(st.has_value()) << c.kind << ": a frame without its text reported as drawn";
    EXPECT_TRUE(st.error().Message().starts_with(c.kind)) << st.error().Message();
    EXPECT_EQ(bytes, std::vector<uint8_t>(32 * 32 * 4, 5)) << c.kind;
  }
}

TEST_P(SessionTextTest, TwentyThousandQuadsInOneFrame) {
  // At four vertices a quad this makes 80000, beyond the 65536 that 16-bit indices can address.
  // With such indices the quads from number 16384 on, at pixel (184, 81), would wrap round to
  // earlier vertices.
  constexpr int kQuads = 20000;
  session->SetTextAtlasView(0, Atlas(proxel::TextureFormat::RGBA8Unorm, 4, 255));
  TextBatch b = Text(0, 0, 0, 256, 256);
  for (int i = 0; i < kQuads; ++i) {
    // The quads fill a block of 200 by 100 pixels without gaps, row by row, so the last one,
    // number 19999, sits at (199, 99) and row 100 must stay empty.
    const float x = static_cast<float>(i % 200), y = static_cast<float>(i / 200);
    b.Quads.push_back({x, y, x + 1, y + 1, 0.25f, 0.25f, 0.75f, 0.75f});
  }
  ScissorGroup g;
  g.TextBatches.push_back(b);
  const Image img = Render(256, 256, g);
  EXPECT_EQ(img.At(0, 0)[1], 255);
  EXPECT_EQ(img.At(199, 99)[1], 255);  // the last quad, past what 16-bit indices reach
  EXPECT_EQ(img.At(0, 100)[3], 0);
}

// A frame of distance-field shapes and text is drawn in a pass of one sample: the same
// picture as the multisampled pass, clips and fractional positions included. A frame
// with a path in it keeps its samples.
TEST_P(SessionTextTest, SingleSampleFramesMatchMultisampledOnes) {
  session->SetTextAtlasView(0, Atlas(proxel::TextureFormat::RGBA8Unorm, 4, 200));
  ASSERT_TRUE(session->ensureClipBindLayout().has_value());
  ASSERT_TRUE(session->ensureGlyphMaskPipeline(false).has_value());
  session->SetGlyphMaskAtlasView(0, Atlas(proxel::TextureFormat::R8Unorm, 1, 180), false);
  std::vector<ScissorGroup> groups(3);
  // Fractional centres, translucent colours and a thin stroke give many partly covered pixels,
  // which is where passes of one and of four samples could differ.
  groups[0].SDFShapes = {Shape(Circle(10.3, 9.7, 6.2), {0, 0.5, 1, 0.8}),
                         Shape(Box(3.5, 14.25, 17.5, 9, 3), kRed),
                         Shape(Circle(20.6, 20.1, 7), {0.2, 1, 0.1, 0.6}, true, 1.5)};
  // The scissor and the rounded clip share the same edges, x from 4 to 24 and y from 3 to 20. The
  // text row starts at x = 1, so its first two quads are cut off and the others stay.
  groups[1].Rect = ScissorRect{4, 3, 20, 17};
  groups[1].ClipRRect = ClipParams{.RectX1 = 4, .RectY1 = 3, .RectX2 = 24, .RectY2 = 20,
                                   .Radius = 5, .Enabled = 1};
  groups[1].SDFShapes = {Shape(Box(0.5, 0.5, 30, 30), {1, 1, 0, 0.5})};
  groups[1].TextBatches = {Text(6, 12, 0)};
  groups[2].GlyphMaskBatches = {Mask(8, 26)};
  const Image single = Render(32, 32, groups);
  EXPECT_TRUE(session->LastFrameSingleSample());
  session->SetSingleSampleForTesting(false);
  const Image multi = Render(32, 32, groups);
  EXPECT_FALSE(session->LastFrameSingleSample());
  int worst = 0;
  for (size_t i = 0; i < single.rgba.size(); ++i) {
    worst = std::max(worst, std::abs(int{single.rgba[i]} - int{multi.rgba[i]}));
  }
  // One step in 255 is allowed for rounding. The two checks after it make sure that the pictures
  // hold a shape and a glyph at all, since two blank frames would match as well.
  EXPECT_LE(worst, 1);
  EXPECT_GT(single.At(10, 10)[3], 0);
  EXPECT_GT(single.At(1, 26)[3], 0);

  // The switch goes back on first, so that the multisampled result below can only come from the
  // path added to the last group.
  session->SetSingleSampleForTesting(true);
  groups[2].StencilPaths = {StencilPathCommand{{2, 2, 9, 2, 2, 9}, {1, 1, 10, 1, 10, 10, 1, 1, 10, 10, 1, 10},
                                               premultiplied(kRed), kiv::FillRule::NonZero}};
  Render(32, 32, groups);
  EXPECT_FALSE(session->LastFrameSingleSample());
}

// Suites written with TEST_P run nothing until they are instantiated, so a new fixture of this
// kind needs a line of its own here.
KIV_GPU_INSTANTIATE(RenderSessionTest);
KIV_GPU_INSTANTIATE(SessionTextTest);

}  // namespace
}  // namespace kiv::internal::gpu
