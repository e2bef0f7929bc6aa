#include "kiv/sdf.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/process.h"
#include "kiv/software_renderer.h"

namespace kiv {
namespace {

class SDFAcceleratorTest : public ::testing::Test {
 protected:
  SDFAcceleratorTest() : pixmap_(100, 100) {}

  GPURenderTarget Target() {
    return {pixmap_.Data(), pixmap_.Width(), pixmap_.Height(), 4 * pixmap_.Width()};
  }
  uint8_t Alpha(int64_t x, int64_t y) const { return pixmap_.Data()[(y * 100 + x) * 4 + 3]; }
  bool Untouched() const {
    return std::all_of(pixmap_.Data().begin(), pixmap_.Data().end(),
                       [](uint8_t b) { return b == 0; });
  }

  static Paint White() {
    Paint p;
    p.SetBrush(SolidBrush{{1, 1, 1, 1}});
    return p;
  }

  Pixmap pixmap_;
  SDFAccelerator sdf_;
};

TEST(SDFCoverageTest, WorkedValues) {
  EXPECT_EQ(SDFFilledCircleCoverage(70, 50, 50, 50, 20), 0.5);
  EXPECT_EQ(SDFFilledCircleCoverage(69.2, 50, 50, 50, 20), 1);
  EXPECT_EQ(SDFFilledCircleCoverage(70.8, 50, 50, 50, 20), 0);
  EXPECT_GT(SDFFilledCircleCoverage(70.3, 50, 50, 50, 20), 0);
  EXPECT_LT(SDFFilledCircleCoverage(70.3, 50, 50, 50, 20), 0.5);

  // A stroke of width 4 on a radius-30 circle.
  struct Case {
    double distance, want;
  };
  for (const Case& c : {Case{28, 0.5}, Case{32, 0.5}, Case{28.7, 1}, Case{30, 1}, Case{31.3, 1},
                        Case{27.3, 0}, Case{27, 0}, Case{32.7, 0}, Case{40, 0}}) {
    EXPECT_DOUBLE_EQ(SDFCircleCoverage(c.distance, 0, 0, 0, 30, 2), c.want) << c.distance;
  }

  EXPECT_EQ(SDFFilledRRectCoverage(10, 0, 0, 0, 10, 5, 0), 0.5);       // on the right edge
  EXPECT_EQ(SDFFilledRRectCoverage(0, 0, 0, 0, 10, 5, 2), 1);          // centre
  EXPECT_EQ(SDFFilledRRectCoverage(10, 5, 0, 0, 10, 5, 2), 0);         // cut-off corner
  EXPECT_EQ(SDFRRectCoverage(10, 0, 0, 0, 10, 5, 2, 1), 1);            // on the outline
  EXPECT_EQ(SDFRRectCoverage(0, 0, 0, 0, 10, 5, 2, 1), 0);             // deep inside
}

// The drawer as it was written first, one pixel at a time over the shape's box: what the
// runs and the band along the edge must give byte for byte.
void ReferenceDraw(const GPURenderTarget& t, const DetectedShape& s, const Paint& paint,
                   bool stroke) {
  RGBA c = paint.ColorAt(0, 0);
  double half = 0;
  if (stroke) {
    const detail::strokeWidth w = detail::deviceStrokeWidth(paint);
    half = w.geometry / 2;
    c.A *= w.coverage;
  }
  const double pad = stroke ? 1 + half : 1;
  const double ex = s.Kind == ShapeKind::Circle ? s.RadiusX : s.Width / 2;
  const double ey = s.Kind == ShapeKind::Circle ? s.RadiusX : s.Height / 2;
  const auto span = [](double from, double to, int64_t limit) {
    return std::pair<int64_t, int64_t>{
        static_cast<int64_t>(std::max(std::floor(from), 0.0)),
        static_cast<int64_t>(std::min(std::ceil(to), static_cast<double>(limit - 1)))};
  };
  const auto [x0, x1] = span(s.CenterX - ex - pad, s.CenterX + ex + pad, t.Width);
  const auto [y0, y1] = span(s.CenterY - ey - pad, s.CenterY + ey + pad, t.Height);
  const auto byte = [](double v) -> uint8_t {
    v *= 255;
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<uint8_t>(v);
  };
  for (int64_t y = y0; y <= y1; ++y) {
    for (int64_t x = x0; x <= x1; ++x) {
      const double px = static_cast<double>(x) + 0.5, py = static_cast<double>(y) + 0.5;
      double k = 0;
      if (s.Kind == ShapeKind::Circle) {
        k = stroke ? SDFCircleCoverage(px, py, s.CenterX, s.CenterY, s.RadiusX, half)
                   : SDFFilledCircleCoverage(px, py, s.CenterX, s.CenterY, s.RadiusX);
      } else {
        k = stroke ? SDFRRectCoverage(px, py, s.CenterX, s.CenterY, s.Width / 2, s.Height / 2,
                                      s.CornerRadius, half)
                   : SDFFilledRRectCoverage(px, py, s.CenterX, s.CenterY, s.Width / 2,
                                            s.Height / 2, s.CornerRadius);
      }
      if (!(k > 0)) continue;
      uint8_t* p = t.Data.data() + t.Stride * y + 4 * x;
      const double sa = c.A * k, inv = 1 - sa;
      p[0] = byte(c.R * sa + p[0] / 255.0 * inv);
      p[1] = byte(c.G * sa + p[1] / 255.0 * inv);
      p[2] = byte(c.B * sa + p[2] / 255.0 * inv);
      p[3] = byte(sa + p[3] / 255.0 * inv);
    }
  }
}

// Whether the drawer fills shape in colour over a copy of base with the same bytes as
// ReferenceDraw.
::testing::AssertionResult FillsAsReference(SDFAccelerator& sdf, const Pixmap& base,
                                            const DetectedShape& shape, const RGBA& colour) {
  Paint paint;
  paint.SetBrush(SolidBrush{colour});
  Pixmap got = base, want = base;
  const int64_t w = base.Width(), h = base.Height();
  if (!sdf.FillShape({got.Data(), w, h, 4 * w}, shape, paint)) {
    return ::testing::AssertionFailure() << "not drawn";
  }
  ReferenceDraw({want.Data(), w, h, 4 * w}, shape, paint, /*stroke=*/false);
  if (std::equal(got.Data().begin(), got.Data().end(), want.Data().begin())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "kind " << static_cast<int>(shape.Kind) << " size " << shape.Width << "x"
         << shape.Height << " r " << shape.RadiusX << " at " << shape.CenterX << ","
         << shape.CenterY << " colour " << colour.R << " " << colour.G << " " << colour.B
         << " " << colour.A;
}

// Whether the drawer fills shape in colour on a w x h pixmap that keeps its record of clear
// pixels with the same bytes as ReferenceDraw on one without. Before a Clear, rows were
// drawn on nowhere, left or right of the shape, across it or inside it, so that the Clear
// owes bytes beside, under, around or within the shape's rows or none; every
// `redrawnEvery`th row is drawn on again since. A Clear after the fill clears everything it
// drew.
::testing::AssertionResult FillsOverClearAsReference(SDFAccelerator& sdf, int64_t w, int64_t h,
                                                     const DetectedShape& shape,
                                                     const RGBA& colour,
                                                     int64_t redrawnEvery = 5) {
  Paint paint;
  paint.SetBrush(SolidBrush{colour});
  Pixmap got(w, h), want(w, h);
  for (int64_t y = 0; y < h; ++y) {
    const std::pair<int64_t, int64_t> spans[] = {{0, 0},      {0, 6},   {0, w},  {w / 2, w},
                                                 {20, 26},    {0, 30},  {40, 44}};
    const auto [from, to] = spans[y % 7];
    for (int64_t x = from; x < to; ++x) got.SetPixel(x, y, {1, 0.5, 0.2, 0.9});
  }
  got.Clear(Transparent);
  for (Pixmap* p : {&got, &want}) {
    for (int64_t y = 0; y < h; y += redrawnEvery) {
      for (int64_t x = y % 40; x < y % 40 + 10; ++x) p->SetPixel(x, y, {0.3, 0.7, 0.1, 0.8});
    }
  }
  if (!sdf.FillShape({std::span<uint8_t>(got.pixels(), static_cast<size_t>(w * h * 4)), w, h,
                      4 * w, &got},
                     shape, paint)) {
    return ::testing::AssertionFailure() << "not drawn";
  }
  ReferenceDraw({want.Data(), w, h, 4 * w}, shape, paint, /*stroke=*/false);
  const bool same = std::ranges::equal(std::as_const(got).Data(), std::as_const(want).Data());
  // What was drawn is in the record: the next Clear takes it all back.
  got.Clear(Transparent);
  const bool cleared =
      std::ranges::all_of(std::as_const(got).Data(), [](uint8_t b) { return b == 0; });
  if (same && cleared) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << (same ? "not cleared after drawing" : "over a cleared pixmap")
         << ": kind " << static_cast<int>(shape.Kind) << " size "
         << shape.Width << "x" << shape.Height << " r " << shape.RadiusX << " at "
         << shape.CenterX << "," << shape.CenterY << " alpha " << colour.A;
}

// Every shape at every subpixel alignment, filled and stroked, in opaque, translucent and
// nearly opaque colours, over empty, flat, varied and banded targets, and reaching past the
// target's sides: the same bytes as the pixel-by-pixel drawer.
TEST(SDFRunsTest, SameBytesAsEveryPixelEvaluated) {
  constexpr int64_t kW = 72, kH = 64;
  const double offsets[] = {0, 0.25, 0.3, 0.5, 0.7, 0.999};
  struct Form {
    ShapeKind kind;
    double w, h, r;
  };
  const Form forms[] = {{ShapeKind::Circle, 0, 0, 8.25},   {ShapeKind::Circle, 0, 0, 23.6},
                        {ShapeKind::Circle, 0, 0, 61.7},
                        {ShapeKind::Rect, 16, 16, 0},      {ShapeKind::Rect, 40.4, 17.3, 0},
                        {ShapeKind::RRect, 30, 20, 4},     {ShapeKind::RRect, 33.7, 45.1, 9.6},
                        {ShapeKind::RRect, 20, 20, 10},    {ShapeKind::RRect, 120, 18, 0.4}};
  const RGBA colours[] = {{0.2, 0.4, 0.8, 1}, {0.9, 0.1, 0.3, 0.3}, {0.999, 0.5, 0, 0.999}};
  const double widths[] = {0, 1, 2.5, 6};  // 0: a fill
  const double centres[][2] = {{36, 32}, {3, 60}, {70, -4}};
  SDFAccelerator sdf;
  sdf.SetForceSDF(true);
  int compared = 0;
  // Empty, flat, ever-changing, and two colours in bands that change down even and odd
  // columns at different rows (pixels that repeat for a while along rows and columns).
  for (int background = 0; background < 4; ++background) {
    Pixmap base(kW, kH);
    for (int64_t i = 0; i < kW * kH * 4; ++i) {
      const auto k = static_cast<size_t>(i);
      const int64_t x = i / 4 % kW, y = i / 4 / kW;
      const bool band = ((x % 2 == 0 ? y / 3 : y / 5) + x / 7) % 2 == 0;
      base.Data()[k] = background == 0   ? 0
                       : background == 1 ? (i % 4 == 3 ? 255 : 200)
                       : background == 2 ? static_cast<uint8_t>((i * 37 + i / 288 * 11) % 256)
                                         : static_cast<uint8_t>(band ? 230 : 60 + i % 4 * 40);
    }
    for (const Form& form : forms) {
      for (const double ox : offsets) {
        for (const double oy : {0.0, 0.25, 0.5, 0.6}) {
          for (const auto& centre : centres) {
            {
              // Widths and colours in turn (4 and 3: every pairing comes round).
              const double width = widths[static_cast<size_t>(compared) % std::size(widths)];
              const RGBA& colour = colours[static_cast<size_t>(compared) % std::size(colours)];
              const DetectedShape s{.Kind = form.kind, .CenterX = centre[0] + ox,
                                    .CenterY = centre[1] + oy, .RadiusX = form.r,
                                    .RadiusY = form.r, .Width = form.w, .Height = form.h,
                                    .CornerRadius = form.kind == ShapeKind::RRect ? form.r : 0};
              DetectedShape shape = s;
              if (form.kind != ShapeKind::Circle) shape.RadiusX = shape.RadiusY = 0;
              Paint paint;
              paint.SetBrush(SolidBrush{colour});
              paint.LineWidth = width;
              paint.LineJoin = LineJoin::Round;
              Pixmap got = base, want = base;
              const GPURenderTarget gt{got.Data(), kW, kH, 4 * kW};
              const GPURenderTarget wt{want.Data(), kW, kH, 4 * kW};
              const bool stroke = width > 0;
              ASSERT_TRUE(stroke ? sdf.StrokeShape(gt, shape, paint) : sdf.FillShape(gt, shape, paint));
              ReferenceDraw(wt, shape, paint, stroke);
              ASSERT_TRUE(std::equal(got.Data().begin(), got.Data().end(), want.Data().begin()))
                  << "kind " << static_cast<int>(form.kind) << " size " << form.w << "x" << form.h
                  << " r " << form.r << " at " << shape.CenterX << "," << shape.CenterY
                  << " width " << width << " background " << background;
              ++compared;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(compared, 4 * 9 * 6 * 4 * 3);
}

// Fills, which take the rows shared between columns and the side bands, at every eighth of
// a pixel and just off a half, in sizes on and off whole pixels, opaque and translucent,
// over a background that changes from pixel to pixel and in bands, and over a cleared
// pixmap that still owes bytes in some of the shape's rows: the same bytes as the
// pixel-by-pixel drawer, and wide rectangles too over a cleared pixmap. Each is drawn
// again moved by whole pixels (a rectangle's pieces are planned once for both).
TEST(SDFRunsTest, FillsMatchEveryPixelEvaluatedAtEveryAlignment) {
  constexpr int64_t kW = 64, kH = 64;
  const double offsets[] = {0, 0.125, 0.25, 0.3, 0.375, 0.5, 0.5000001, 0.625, 0.75, 0.875};
  const double sizes[] = {16, 16.5, 17.3, 40};
  // The second is the first's alpha in other channels: a plan's next rectangle of the
  // same alpha takes the last one's weights of the target's bytes.
  const RGBA colours[] = {{0.2, 0.6, 0.9, 1}, {0.85, 0.3, 0.2, 1}, {0.9, 0.1, 0.3, 0.55}};
  Pixmap base(kW, kH);
  for (int64_t i = 0; i < kW * kH * 4; ++i) {
    const int64_t x = i / 4 % kW, y = i / 4 / kW;
    base.Data()[static_cast<size_t>(i)] =
        (x / 5 + y / 3) % 2 == 0 ? static_cast<uint8_t>(i * 29 % 256) : uint8_t{200};
  }
  SDFAccelerator sdf;
  const auto check = [&](ShapeKind kind, double size, double cx, double cy, const RGBA& colour) {
    const bool circle = kind == ShapeKind::Circle;
    const DetectedShape shape{.Kind = kind, .CenterX = cx, .CenterY = cy,
                              .RadiusX = circle ? size / 2 : 0, .RadiusY = circle ? size / 2 : 0,
                              .Width = circle ? 0 : size, .Height = circle ? 0 : size * 0.8 + 4,
                              .CornerRadius = kind == ShapeKind::RRect ? size / 5 : 0};
    ASSERT_TRUE(FillsAsReference(sdf, base, shape, colour));
    ASSERT_TRUE(FillsOverClearAsReference(sdf, kW, kH, shape, colour));
  };
  for (const ShapeKind kind : {ShapeKind::Rect, ShapeKind::RRect, ShapeKind::Circle}) {
    for (const double size : sizes) {
      for (const double ox : offsets) {
        for (const double oy : {0.0, 0.5, 0.5000001, 0.875}) {
          for (const RGBA& colour : colours) {
            for (const double moved : {0, 2}) {
              check(kind, size, 31 + moved + ox, 30 - moved + oy, colour);
              if (HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
  // Rectangles too wide to be drawn in blocks of rows, over a cleared pixmap.
  for (const double ox : offsets) {
    for (const double oy : {0.0, 0.5, 0.875}) {
      for (const RGBA& colour : colours) {
        for (const double moved : {0, 2}) {
          const DetectedShape wide{.Kind = ShapeKind::Rect, .CenterX = 160 + moved + ox,
                                   .CenterY = 24 - moved + oy, .Width = 290.5, .Height = 30};
          ASSERT_TRUE(FillsOverClearAsReference(sdf, 320, 48, wide, colour));
          // Long stretches of clear rows, stored several at a time.
          const DetectedShape tall{.Kind = ShapeKind::Rect, .CenterX = 160 + moved + ox,
                                   .CenterY = 45 - moved + oy, .Width = 290.5, .Height = 75.25};
          ASSERT_TRUE(FillsOverClearAsReference(sdf, 320, 96, tall, colour, 31));
        }
      }
    }
  }
}

// Partial pixels over a background that takes every byte value in every channel down each
// column and along each row, in colours opaque and translucent, with channels of 0 and 1
// (whose bytes over 0 and 255 are whole at every coverage), and in two colours whose
// alpha puts 1 - A·coverage a hair (about 2^-38) below 1/2 on a whole-pixel square's inner
// ring and below 31/32 on its outer ring: there a channel of 0 over an even byte (over a
// multiple of 32) blends to a hair below a whole number, where a blend only near the
// double formula truncates to the byte above. A third puts 1 - A·coverage a hair above
// 254/255, where 2^23 times it lies nearly halfway between integers: a channel of 0 over
// 255 blends to a hair above 254, which that product rounded to a multiple of 2^-23 misses
// by 127/2^23 after the factor 255. The same bytes as the pixel-by-pixel drawer for squares
// at every whole-pixel position, a fractional rectangle and circles.
TEST(SDFRunsTest, PartialPixelsMatchOverEveryByteAndNearWholeValues) {
  constexpr int64_t kW = 48, kH = 48;
  Pixmap base(kW, kH);
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) {
      for (int64_t k = 0; k < 4; ++k) {
        base.Data()[static_cast<size_t>((y * kW + x) * 4 + k)] =
            static_cast<uint8_t>((x + 16 * y + 67 * k) & 255);
      }
    }
  }
  // A 16 x 16 square's coverages half a pixel outside and inside its sides.
  const double outer = SDFFilledRRectCoverage(-0.5, 8, 8, 8, 8, 8, 0);
  const double inner = SDFFilledRRectCoverage(0.5, 8, 8, 8, 8, 8, 0);
  const auto above = [](double target, double coverage) {
    return target / coverage * (1 + 0x1p-38);
  };
  const RGBA colours[] = {{0.2, 0.6, 0.9, 1},  {1, 0, 0.5, 1},     {0, 1, 0.3, 0.55},
                          {1, 1, 1, 0.4},      {0.999, 0.5, 0, 0.999},
                          {0, 1, 0.5, above(0.5, inner)}, {0, 1, 0.5, above(1.0 / 32, outer)},
                          {0, 1, 0.5, 1.0 / 255 / outer * (1 - 0x1p-38)}};
  // The hairs are real: red 0 over byte 2 (32) truncates below 1 (31), over 255 to 254.
  const auto red = [](double alpha, double coverage, int d) {
    const double sa = alpha * coverage;
    return std::floor((0 * sa + d / 255.0 * (1 - sa)) * 255);
  };
  ASSERT_EQ(red(colours[5].A, inner, 2), 0);
  ASSERT_EQ(red(colours[6].A, outer, 32), 30);
  ASSERT_EQ(red(colours[7].A, outer, 255), 254);
  SDFAccelerator sdf;
  sdf.SetForceSDF(true);
  const auto check = [&](const DetectedShape& shape, const RGBA& colour) {
    ASSERT_TRUE(FillsAsReference(sdf, base, shape, colour));
  };
  for (const RGBA& colour : colours) {
    for (int64_t oy = 0; oy < 16; ++oy) {
      for (int64_t ox = 0; ox < 16; ++ox) {
        check({.Kind = ShapeKind::Rect, .CenterX = 12.0 + static_cast<double>(ox),
               .CenterY = 12.0 + static_cast<double>(oy), .Width = 16, .Height = 16},
              colour);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
    for (const double offset : {0.0, 0.3, 0.5, 0.875}) {
      check({.Kind = ShapeKind::Rect, .CenterX = 20 + offset, .CenterY = 23 - offset,
             .Width = 20.3, .Height = 17.6},
            colour);
      check({.Kind = ShapeKind::Circle, .CenterX = 24 + offset, .CenterY = 22 + offset,
             .RadiusX = 15.2, .RadiusY = 15.2},
            colour);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

// A rectangle's one-pixel side runs and its top and bottom rows at the same coverage take
// the same quad, whose last pixels and bytes are kept from run to run. A side's pixel in
// lane 0, over transparent black in the lanes it does not store, must not hand the bottom
// row's first four pixels (the same bytes) unchecked bytes for those lanes: with red near a
// whole number over 0 at the outer coverage, the fixed point's byte there is one above the
// double formula's.
TEST(SDFRunsTest, KeptQuadBytesHoldInEveryLane) {
  constexpr int64_t kW = 40, kH = 40;
  // A 16 x 16 square at (8, 8): its right side's last pixel in row 23 and the bottom row's
  // first pixel (8, 24) hold one colour, with transparent black after them.
  Pixmap base(kW, kH);
  const auto put = [&](int64_t x, int64_t y) {
    const uint8_t v[4] = {40, 90, 140, 200};
    std::copy(v, v + 4, base.Data().begin() + (y * kW + x) * 4);
  };
  put(24, 23);
  put(8, 24);
  const double outer = SDFFilledRRectCoverage(-0.5, 8, 8, 8, 8, 8, 0);
  const double red = (10 - 0x1p-20) / 255 / outer;
  ASSERT_EQ(std::floor(red * outer * 255), 9);  // a hair below 10 over 0
  SDFAccelerator sdf;
  EXPECT_TRUE(FillsAsReference(sdf, base,
                               {.Kind = ShapeKind::Rect, .CenterX = 16, .CenterY = 16,
                                .Width = 16, .Height = 16},
                               {red, 0.5, 0.25, 1}));
}

// A circle's edge pixels take sqrt(dx² + dy²) for the distance where its bytes cannot tell
// it from hypot's. Here is a pixel where the two differ and a colour whose red byte they
// round apart: the drawer must give hypot's.
TEST(SDFRunsTest, CircleEdgeBytesAreHypotsWhereTheFastLengthDiffers) {
  const auto smooth = [](double d) {  // the soft edge, for the fast length's coverage
    if (d >= 0.7) return 0.0;
    if (d <= -0.7) return 1.0;
    const double t = (d + 0.7) / 1.4;
    return 1 - t * t * (3 - 2 * t);
  };
  const auto byte = [](double v) { return static_cast<int>(std::clamp(v * 255, 0.0, 255.0)); };
  constexpr double kR = 17.3;
  for (int i = 0; i < 64; ++i) {
    const double cx = 32 + i / 64.0 + 0.01, cy = 31.37;
    for (int64_t y = 10; y < 54; ++y) {
      for (int64_t x = 10; x < 54; ++x) {
        const double px = static_cast<double>(x) + 0.5, py = static_cast<double>(y) + 0.5;
        const double dx = px - cx, dy = py - cy;
        const double exact = SDFFilledCircleCoverage(px, py, cx, cy, kR);
        const double fast = smooth(std::sqrt(dx * dx + dy * dy) - kR);
        if (exact == fast || !(exact > 0.1 && exact < 0.9)) continue;
        // A red that puts the exact product on a whole byte value, nudged until the fast
        // coverage's falls on the other side of it.
        for (double red = std::min(200 / (255 * exact), 1.0), n = 0; n < 64;
             red = std::nextafter(red, 0.0), ++n) {
          if (byte(red * exact) == byte(red * fast)) continue;
          Pixmap got(64, 64), want(64, 64);
          Paint paint;
          paint.SetBrush(SolidBrush{{red, 0, 0, 1}});
          const DetectedShape shape{.Kind = ShapeKind::Circle, .CenterX = cx, .CenterY = cy,
                                    .RadiusX = kR, .RadiusY = kR};
          SDFAccelerator sdf;
          ASSERT_TRUE(sdf.FillShape({got.Data(), 64, 64, 256}, shape, paint));
          ReferenceDraw({want.Data(), 64, 64, 256}, shape, paint, /*stroke=*/false);
          EXPECT_EQ(want.Data()[static_cast<size_t>((y * 64 + x) * 4)], byte(red * exact));
          EXPECT_TRUE(std::equal(got.Data().begin(), got.Data().end(), want.Data().begin()));
          return;
        }
      }
    }
  }
  FAIL() << "no pixel found whose bytes the fast length changes";
}

// Circles small to canvas-sized, at fractional centres and (mirror-symmetric) on a pixel
// centre, opaque and translucent: over a background that changes from pixel to pixel, and
// on a pixmap that keeps its record of clear pixels, cleared over pixels drawn on (whose
// bytes the clear still owes) with a few rows drawn on since. The same bytes as the
// pixel-by-pixel drawer over the same pixels.
TEST(SDFRunsTest, CirclesMatchEveryPixelEvaluatedOverVariedAndClearedTargets) {
  constexpr int64_t kW = 840, kH = 836;
  const auto varied = [](Pixmap& p) {
    const std::span<uint8_t> d = p.Data();
    for (size_t i = 0; i < d.size(); ++i) {
      const size_t x = i / 4 % kW, y = i / 4 / kW;
      d[i] = (x / 7 + y / 5) % 3 == 0 ? uint8_t{255} : static_cast<uint8_t>(i * 37 % 251);
    }
  };
  // Rows 0 and 3 mod 9 get a short span drawn on after the clear; the rest stay clear.
  const auto drawnOn = [](Pixmap& p) {
    for (int64_t y = 0; y < kH; y += 3) {
      if (y % 9 == 6) continue;
      for (int64_t x = y % 400; x < y % 400 + 40; ++x) p.SetPixel(x, y, {0.3, 0.7, 0.1, 0.8});
    }
  };
  Pixmap background(kW, kH);
  varied(background);
  SDFAccelerator sdf;
  struct Form {
    double radius, cx, cy;
  };
  const Form forms[] = {{8.3, 40.37, 30.81},    {8.3, 60.5, 70.5},    {16, 130.25, 90.6},
                        {16, 200, 100},          {100.5, 300.13, 250.77}, {100.5, 420.5, 300.5},
                        {408.2, 419.71, 417.29}, {408.2, 420, 418}};
  const RGBA colours[] = {{0.2, 0.6, 0.9, 1}, {0.9, 0.1, 0.3, 0.55}};
  for (const Form& form : forms) {
    const DetectedShape shape{.Kind = ShapeKind::Circle, .CenterX = form.cx,
                              .CenterY = form.cy, .RadiusX = form.radius,
                              .RadiusY = form.radius};
    for (const RGBA& colour : colours) {
      ASSERT_TRUE(FillsAsReference(sdf, background, shape, colour));
      Paint paint;
      paint.SetBrush(SolidBrush{colour});
      Pixmap got(kW, kH), want(kW, kH);
      // Pixels drawn on between two clears: the second owes their bytes.
      got.Clear(Transparent);
      for (int64_t y = 0; y < kH; ++y) {
        for (int64_t x = y % 300; x < y % 300 + 500; ++x) got.SetPixel(x, y, {1, 0.5, 0.2, 0.9});
      }
      got.Clear(Transparent);
      drawnOn(got);
      drawnOn(want);
      ASSERT_TRUE(sdf.FillShape({std::span<uint8_t>(got.pixels(), kW * kH * 4), kW, kH, 4 * kW,
                                 &got},
                                shape, paint));
      ReferenceDraw({want.Data(), kW, kH, 4 * kW}, shape, paint, /*stroke=*/false);
      const Pixmap& settled = got;
      ASSERT_TRUE(std::ranges::equal(settled.Data(), std::as_const(want).Data()))
          << "over a cleared pixmap: r " << form.radius << " at " << form.cx << ","
          << form.cy << " alpha " << colour.A;
    }
  }
}

// Seeded sequences of draws, each through one drawer as a program makes them, checked
// after every draw against the pixel-by-pixel drawer: rectangles, rounded rectangles and
// circles, filled and stroked, large and small, at eighths of a pixel and anywhere, partly
// off the target, and often the last draw's shape again moved by whole pixels in another
// colour (a heat map's cells, which take one plan); colours at random, with channels of 0
// and 1, and some whose bytes over transparent black or over the target's bytes lie a hair
// from a whole number at one of the shape's coverages; over targets of transparent black,
// of flat colour with the same few pixels scattered over it, in bands, of every byte, and
// over a Clear that still owes some rows' bytes (where a Clear after the sequence clears
// everything drawn). KIV_SDF_SEQUENCES sets how many sequences (scripts/fuzz shapes runs
// many more) and KIV_SDF_FIRST the first seed.
TEST(SDFRunsTest, SeededDrawSequencesMatchEveryPixelEvaluated) {
  const uint64_t sequences = ::base::testing::EnvCount("KIV_SDF_SEQUENCES", 400),
                 first = ::base::testing::EnvCount("KIV_SDF_FIRST", 1);
  int checked = 0;
  for (uint64_t seed = first; seed < first + sequences; ++seed) {
    std::mt19937_64 rng(seed);
    const auto uniform = [&](double lo, double hi) {
      return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    const int64_t w = pick(4) == 0 ? 260 + pick(80) : 20 + pick(120);
    const int64_t h = 20 + pick(100);
    // The target's bytes, a few pixel values that recur over it, and whether it lies under
    // a Clear that still owes them (the reference then starts from transparent black).
    const uint32_t palette[] = {0, static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                                0xFFFFFFFFu};
    const int ground = pick(6);
    Pixmap base(w, h);
    const std::span<uint8_t> bytes = base.Data();
    for (int64_t i = 0; i < w * h; ++i) {
      const int64_t x = i % w, y = i / w;
      uint32_t v = palette[1];
      switch (ground) {
        case 0: v = 0; break;
        case 1: v = pick(40) == 0 ? palette[static_cast<size_t>(pick(4))] : palette[1]; break;
        case 2: v = palette[static_cast<size_t>(((x / 3) + (y / 5)) % 4)]; break;
        case 3: v = static_cast<uint32_t>(rng()); break;
        case 4: v = pick(8) == 0 ? palette[2] : 0; break;
        default: v = palette[static_cast<size_t>(pick(4))]; break;
      }
      std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    const bool overClear = pick(3) == 0;
    // Or under a record that counts every pixel as written (a chart over its background).
    const bool overWritten = !overClear && pick(3) == 0;
    Pixmap got = base, want = overClear ? Pixmap(w, h) : base;
    if (overWritten) {
      got = Pixmap(w, h);
      for (int64_t y = 0; y < h; ++y) got.markWritten(0, w, y);
      std::ranges::copy(std::as_const(base).Data(), got.pixels());
    }
    if (overClear) {
      got.Clear(Transparent);
      // Rows drawn on since: the Clear owes the others.
      // Some with long stretches of clear rows between them.
      const int gap = pick(4) == 0 ? 40 : 6;
      for (int64_t y = pick(4); y < h; y += 1 + pick(gap)) {
        const int64_t from = pick(static_cast<int>(w));
        const int64_t to = std::min<int64_t>(w, from + 1 + pick(40));
        for (int64_t x = from; x < to; ++x) {
          got.SetPixel(x, y, {0.3, 0.7, 0.1, 0.8});
          want.SetPixel(x, y, {0.3, 0.7, 0.1, 0.8});
        }
      }
    }
    const GPURenderTarget gt{std::span<uint8_t>(got.pixels(), static_cast<size_t>(w * h * 4)), w,
                             h, 4 * w, overClear || overWritten ? &got : nullptr};
    const GPURenderTarget wt{want.Data(), w, h, 4 * w};
    SDFAccelerator sdf;
    sdf.SetForceSDF(true);
    DetectedShape last{};
    const int draws = 1 + pick(12);
    for (int d = 0; d < draws; ++d) {
      DetectedShape shape = last;
      const auto place = [&](double extent) {
        const auto at = [&](double limit) {
          const double v = uniform(-extent / 2, limit + extent / 2);
          switch (pick(4)) {
            case 0: return std::floor(v);
            case 1: return std::floor(v * 8) / 8;
            case 2: return std::floor(v) + 0.5 + (pick(2) == 0 ? 1e-7 : -1e-7);
            default: return v;
          }
        };
        shape.CenterX = at(static_cast<double>(w));
        shape.CenterY = at(static_cast<double>(h));
      };
      if (d > 0 && pick(2) == 0) {
        // The last shape moved by whole pixels.
        shape.CenterX += pick(2) == 0 ? 16 : -pick(9);
        shape.CenterY += pick(3) - 1;
      } else {
        const int kind = pick(10);
        const auto side = [&] {
          switch (pick(5)) {
            case 0: return 1.0 + pick(15);
            case 1: return std::floor(uniform(2, 40) * 8) / 8;
            case 2: return 16.0;
            case 3: return uniform(0.8, 1.2) * static_cast<double>(w);  // a band across
            default: return uniform(1, 0.9 * static_cast<double>(w));
          }
        };
        shape = {};
        if (kind < 3) {
          shape.Kind = ShapeKind::Circle;
          shape.RadiusX = shape.RadiusY = side() / 2;
          place(2 * shape.RadiusX);
        } else {
          shape.Kind = kind < 8 ? ShapeKind::Rect : ShapeKind::RRect;
          shape.Width = side();
          shape.Height = pick(3) == 0 ? shape.Width : side();
          if (shape.Kind == ShapeKind::RRect) {
            shape.CornerRadius = uniform(0, std::min(shape.Width, shape.Height) / 2);
          }
          place(std::max(shape.Width, shape.Height));
          if (pick(4) == 0) {
            // Sides on whole pixels (where the size is whole).
            shape.CenterX = std::floor(shape.CenterX - shape.Width / 2) + shape.Width / 2;
            shape.CenterY = std::floor(shape.CenterY - shape.Height / 2) + shape.Height / 2;
          }
        }
      }
      last = shape;
      // One of the coverages a side's pixels take on eighths of a pixel: their centres lie
      // a multiple of 1/8 from it.
      const double coverage =
          SDFFilledRRectCoverage(10 + static_cast<double>(pick(11) - 5) / 8, 0, 0, 0, 10, 100, 0);
      const auto channel = [&](double alpha) {
        switch (pick(6)) {
          case 0: return 0.0;
          case 1: return 1.0;
          case 2: {
            // A hair below a whole byte over transparent black.
            const double sa = alpha * coverage;
            const double c = (1 + pick(254) - std::ldexp(1.0, -18 - pick(24))) / 255 / sa;
            return sa > 0 && c <= 1 ? c : uniform(0, 1);
          }
          default: return uniform(0, 1);
        }
      };
      double alpha = 1;
      switch (pick(5)) {
        case 0: alpha = uniform(0, 1); break;
        case 1: alpha = 0.999; break;
        case 2: {
          // 1 - alpha·coverage a hair from a multiple of 1/32 or 1/255.
          const double step = pick(2) == 0 ? 1.0 / 32 : 1.0 / 255;
          const double a = (1 - step * (1 + pick(8))) / coverage * (1 + std::ldexp(1.0, -38));
          alpha = coverage > 0 && a > 0 && a <= 1 ? a : 0.5;
          break;
        }
        default: break;
      }
      const RGBA colour{channel(alpha), channel(alpha), channel(alpha), alpha};
      Paint paint;
      paint.SetBrush(SolidBrush{colour});
      const bool stroke = pick(5) == 0;
      paint.LineWidth = stroke ? 0.5 + pick(8) / 2.0 : 0;
      paint.LineJoin = LineJoin::Round;
      ASSERT_TRUE(stroke ? sdf.StrokeShape(gt, shape, paint) : sdf.FillShape(gt, shape, paint));
      ReferenceDraw(wt, shape, paint, stroke);
      const Pixmap& drawn = got;
      ASSERT_TRUE(std::ranges::equal(drawn.Data(), std::as_const(want).Data()))
          << "seed " << seed << " draw " << d << ": kind " << static_cast<int>(shape.Kind)
          << std::hexfloat << " size " << shape.Width << "x" << shape.Height << " r "
          << shape.RadiusX << " corner " << shape.CornerRadius << " at " << shape.CenterX
          << "," << shape.CenterY << " colour " << colour.R << " " << colour.G << " "
          << colour.B << " " << colour.A << std::defaultfloat << " width " << paint.LineWidth
          << " target " << w << "x" << h << " ground " << ground << " over clear "
          << overClear << " over written " << overWritten;
      ++checked;
    }
    // What was drawn is in the record: the next Clear takes it all back.
    if (overClear || overWritten) {
      got.Clear(Transparent);
      ASSERT_TRUE(std::ranges::all_of(std::as_const(got).Data(), [](uint8_t b) { return b == 0; }))
          << "seed " << seed << ": not cleared after drawing";
    }
  }
  EXPECT_GT(checked, sequences);
}

// Rectangles on whole pixels, drawn side by side in rows as a heat map's cells are, in
// opaque colours (channels of 0 and 1 among them) and a translucent one, from past the
// target's sides to inside it: the same bytes as the pixel-by-pixel drawer over a varied
// target, and over targets that keep the record of clear pixels with every row, or only
// some rows, drawn on already. The record still holds everything drawn.
TEST(SDFRunsTest, WholePixelRectanglesMatchEveryPixelEvaluated) {
  constexpr int64_t kW = 80, kH = 60;
  const std::pair<int64_t, int64_t> sizes[] = {{3, 3}, {4, 7}, {5, 16}, {16, 16}, {17, 31}, {31, 4}};
  const RGBA colours[] = {{0, 1, 0.5, 1},     {1, 1, 1, 1},       {0, 0, 0, 1},
                          {0.2, 0.6, 0.9, 1}, {0.85, 0.3, 0.2, 1}, {0.5, 0.5, 0.5, 0.6}};
  const RGBA ground{0.3, 0.7, 0.1, 1};
  SDFAccelerator sdf;
  sdf.SetForceSDF(true);
  // 0: varied bytes, no record; 1: every row drawn on; 2: the upper rows drawn on whole,
  // the lower ones in part.
  for (int target = 0; target < 3; ++target) {
    for (const auto& [w, h] : sizes) {
      Pixmap got(kW, kH), want(kW, kH);
      const GPURenderTarget gt{std::span<uint8_t>(got.pixels(), static_cast<size_t>(kW * kH * 4)),
                               kW, kH, 4 * kW, target == 0 ? nullptr : &got};
      const GPURenderTarget wt{want.Data(), kW, kH, 4 * kW};
      Paint paint;
      if (target == 0) {
        for (int64_t i = 0; i < kW * kH * 4; ++i) {
          const int64_t x = i / 4 % kW, y = i / 4 / kW;
          const auto v = (x / 3 + y / 2) % 3 == 0 ? static_cast<uint8_t>(i * 37 % 256) : uint8_t{200};
          got.pixels()[i] = want.Data()[static_cast<size_t>(i)] = v;
        }
      } else {
        paint.SetBrush(SolidBrush{ground});
        for (const DetectedShape& under :
             {DetectedShape{.Kind = ShapeKind::Rect, .CenterX = kW / 2.0, .CenterY = 15,
                            .Width = kW + 4.0, .Height = 34},
              DetectedShape{.Kind = ShapeKind::Rect, .CenterX = target == 1 ? kW / 2.0 : 30,
                            .CenterY = 45, .Width = target == 1 ? kW + 4.0 : 50.0, .Height = 34}}) {
          ASSERT_TRUE(sdf.FillShape(gt, under, paint));
          ReferenceDraw(wt, under, paint, /*stroke=*/false);
        }
      }
      int drawn = 0;
      for (int64_t top = -h / 2; top < kH; top += h) {
        for (int64_t left = -1; left < kW; left += w, ++drawn) {
          const RGBA& colour = colours[static_cast<size_t>(drawn) % std::size(colours)];
          paint.SetBrush(SolidBrush{colour});
          const DetectedShape cell{.Kind = ShapeKind::Rect,
                                   .CenterX = static_cast<double>(left) + w / 2.0,
                                   .CenterY = static_cast<double>(top) + h / 2.0,
                                   .Width = static_cast<double>(w),
                                   .Height = static_cast<double>(h)};
          ASSERT_TRUE(sdf.FillShape(gt, cell, paint));
          ReferenceDraw(wt, cell, paint, /*stroke=*/false);
          ASSERT_TRUE(std::ranges::equal(std::as_const(got).Data(), std::as_const(want).Data()))
              << "target " << target << " size " << w << "x" << h << " at " << left << ","
              << top;
        }
      }
      if (target != 0) {
        got.Clear(Transparent);
        EXPECT_TRUE(std::ranges::all_of(std::as_const(got).Data(), [](uint8_t b) { return b == 0; }))
            << "target " << target << " size " << w << "x" << h << ": not cleared after drawing";
      }
    }
  }
}

TEST_F(SDFAcceleratorTest, FillCircle) {
  // Centre (50.5, 50.5): the centre of pixel (70, 50) lies on the outline.
  const DetectedShape s{.Kind = ShapeKind::Circle, .CenterX = 50.5, .CenterY = 50.5,
                        .RadiusX = 20, .RadiusY = 20};
  ASSERT_TRUE(sdf_.FillShape(Target(), s, White()));
  EXPECT_EQ(Alpha(70, 50), 127);
  EXPECT_EQ(pixmap_.Data()[(50 * 100 + 70) * 4], 127);
  EXPECT_EQ(Alpha(50, 50), 255);
  EXPECT_EQ(Alpha(69, 50), 255);  // d = −1
  EXPECT_EQ(Alpha(71, 50), 0);    // d = 1
  EXPECT_EQ(Alpha(50, 29), 0);
}

TEST_F(SDFAcceleratorTest, OpaqueFullCoverageReplacesBytes) {
  pixmap_.Clear({0, 0, 1, 1});
  Paint p;
  p.SetBrush(SolidBrush{{0.999, 0.5, 0, 1}});
  ASSERT_TRUE(sdf_.FillShape(
      Target(), {.Kind = ShapeKind::Rect, .CenterX = 50, .CenterY = 50, .Width = 40, .Height = 40},
      p));
  const auto px = pixmap_.Data().subspan((50 * 100 + 50) * 4, 4);
  EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.end()), (std::vector<uint8_t>{254, 127, 0, 255}));
}

TEST_F(SDFAcceleratorTest, StrokeCircleWidthFour) {
  Paint p = White();
  p.LineWidth = 4;
  const DetectedShape s{.Kind = ShapeKind::Circle, .CenterX = 0.5, .CenterY = 0.5,
                        .RadiusX = 30, .RadiusY = 30};
  ASSERT_TRUE(sdf_.StrokeShape(Target(), s, p));
  // Along row 0 the pixel centre of column x lies at distance x from the centre.
  EXPECT_EQ(Alpha(27, 0), 0);
  EXPECT_EQ(Alpha(28, 0), 127);
  EXPECT_EQ(Alpha(29, 0), 255);
  EXPECT_EQ(Alpha(30, 0), 255);
  EXPECT_EQ(Alpha(31, 0), 255);
  EXPECT_EQ(Alpha(32, 0), 127);
  EXPECT_EQ(Alpha(33, 0), 0);
  EXPECT_EQ(Alpha(0, 0), 0);
}

// The stroke width is scaled into device pixels by TransformScale, as the software
// renderer does, so a width of 2 under scale 2 draws exactly what width 4 does.
TEST_F(SDFAcceleratorTest, StrokeWidthFollowsTransformScale) {
  const DetectedShape s{.Kind = ShapeKind::Circle, .CenterX = 50, .CenterY = 50,
                        .RadiusX = 30, .RadiusY = 30};
  Paint scaled = White();
  scaled.LineWidth = 2;
  scaled.TransformScale = 2;
  ASSERT_TRUE(sdf_.StrokeShape(Target(), s, scaled));
  const std::vector<uint8_t> got(pixmap_.Data().begin(), pixmap_.Data().end());

  Pixmap direct(100, 100);
  Paint plain = White();
  plain.LineWidth = 4;
  ASSERT_TRUE(sdf_.StrokeShape({direct.Data(), 100, 100, 400}, s, plain));
  EXPECT_EQ(got, std::vector<uint8_t>(direct.Data().begin(), direct.Data().end()));
  EXPECT_EQ(Alpha(80, 50), 255);
  EXPECT_EQ(Alpha(79, 50), 255);  // within 1.5 pixels of the outline
}

TEST_F(SDFAcceleratorTest, SmallShapesNeedForce) {
  const DetectedShape small_circle{.Kind = ShapeKind::Circle, .CenterX = 50, .CenterY = 50,
                                   .RadiusX = 7, .RadiusY = 7};
  const DetectedShape flat_rect{.Kind = ShapeKind::Rect, .CenterX = 50, .CenterY = 50,
                                .Width = 100, .Height = 15};
  for (const DetectedShape& s : {small_circle, flat_rect}) {
    auto st = sdf_.FillShape(Target(), s, White());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrFallbackToCPU));
    EXPECT_FALSE(sdf_.StrokeShape(Target(), s, White()));
  }
  EXPECT_TRUE(Untouched());
  sdf_.SetForceSDF(true);
  EXPECT_TRUE(sdf_.FillShape(Target(), small_circle, White()));
  EXPECT_EQ(Alpha(50, 50), 255);
  EXPECT_FALSE(sdf_.FillShape(Target(), DetectedShape{}, White()));
}

// A rectangle's corners are its stroke's joins, which the distance, measured round them,
// draws round: other joins are declined, to be stroked with their joins. A miter limit
// below sqrt(2) makes a rectangle's miters bevels. Circles and rounded rectangles have no
// joins and are drawn under any.
TEST_F(SDFAcceleratorTest, StrokedRectanglesKeepTheirJoins) {
  const DetectedShape rect{.Kind = ShapeKind::Rect, .CenterX = 50, .CenterY = 50, .Width = 60,
                           .Height = 40};
  DetectedShape sharp = rect, rounded = rect;
  sharp.Kind = rounded.Kind = ShapeKind::RRect;
  rounded.CornerRadius = 6;
  const DetectedShape circle{.Kind = ShapeKind::Circle, .CenterX = 50, .CenterY = 50,
                             .RadiusX = 30, .RadiusY = 30};
  struct Case {
    const char* name;
    DetectedShape shape;
    LineJoin join;
    double limit;
    std::optional<LineJoin> corner;
  };
  const Case cases[] = {
      {"rectangle, miter", rect, LineJoin::Miter, 10, LineJoin::Miter},
      {"rectangle, miter limit 1.5", rect, LineJoin::Miter, 1.5, LineJoin::Miter},
      {"rectangle, miter limit 1.4", rect, LineJoin::Miter, 1.4, LineJoin::Bevel},
      {"rectangle, miter limit 0 (the stroker's 4)", rect, LineJoin::Miter, 0, LineJoin::Miter},
      {"rectangle, round", rect, LineJoin::Round, 10, LineJoin::Round},
      {"rectangle, bevel", rect, LineJoin::Bevel, 10, LineJoin::Bevel},
      {"rounded by 0, bevel", sharp, LineJoin::Bevel, 10, LineJoin::Bevel},
      {"rounded rectangle, bevel", rounded, LineJoin::Bevel, 10, std::nullopt},
      {"circle, miter", circle, LineJoin::Miter, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paint p = White();
    p.LineWidth = 6;
    p.LineJoin = c.join;
    p.MiterLimit = c.limit;
    EXPECT_EQ(StrokeCornerJoin(c.shape, p), c.corner);
    // The Stroke record, where a paint has one, decides.
    Paint withStroke = White();
    withStroke.Stroke = Stroke{6, LineCap::Butt, c.join, c.limit, std::nullopt};
    EXPECT_EQ(StrokeCornerJoin(c.shape, withStroke), c.corner);

    std::fill(pixmap_.Data().begin(), pixmap_.Data().end(), uint8_t{0});
    const bool drawn = !c.corner || *c.corner == LineJoin::Round;
    const base::Status st = sdf_.StrokeShape(Target(), c.shape, p);
    EXPECT_EQ(st.has_value(), drawn);
    if (!drawn) {
      EXPECT_TRUE(base::Is(st.error(), ErrFallbackToCPU));
      EXPECT_TRUE(Untouched());
    }
  }
}

TEST_F(SDFAcceleratorTest, ContractAnswers) {
  EXPECT_EQ(sdf_.Name(), "sdf-cpu");
  EXPECT_TRUE(sdf_.Init());
  EXPECT_TRUE(sdf_.Flush(Target()));
  EXPECT_FALSE(sdf_.CanAccelerate(AcceleratedOp::Fill));
  EXPECT_FALSE(sdf_.CanAccelerate(AcceleratedOp::Text));
  EXPECT_TRUE(sdf_.CanAccelerate(AcceleratedOp::CircleSDF));
  EXPECT_TRUE(sdf_.CanAccelerate(AcceleratedOp::RRectSDF));
  Path p;
  p.Rectangle(0, 0, 50, 50);
  EXPECT_TRUE(base::Is(sdf_.FillPath(Target(), p, White()).error(), ErrFallbackToCPU));
  EXPECT_TRUE(base::Is(sdf_.StrokePath(Target(), p, White()).error(), ErrFallbackToCPU));
}

TEST_F(SDFAcceleratorTest, ShapesOutsideTheTarget) {
  const DetectedShape corner{.Kind = ShapeKind::Circle, .CenterX = 0, .CenterY = 0,
                             .RadiusX = 20, .RadiusY = 20};
  ASSERT_TRUE(sdf_.FillShape(Target(), corner, White()));
  EXPECT_EQ(Alpha(0, 0), 255);
  EXPECT_EQ(Alpha(30, 0), 0);

  Pixmap fresh(100, 100);
  const GPURenderTarget t{fresh.Data(), 100, 100, 400};
  ASSERT_TRUE(sdf_.FillShape(t, {.Kind = ShapeKind::RRect, .CenterX = -500, .CenterY = 50,
                                 .Width = 100, .Height = 100, .CornerRadius = 10},
                             White()));
  EXPECT_TRUE(
      std::all_of(fresh.Data().begin(), fresh.Data().end(), [](uint8_t b) { return b == 0; }));
}

// Pixel boxes come from floor/ceil of doubles that may be NaN or far beyond any integer
// range; they are clamped to the target before conversion.
TEST_F(SDFAcceleratorTest, HugeAndNaNShapesStayInsideTheTarget) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  sdf_.SetForceSDF(true);
  ASSERT_TRUE(sdf_.FillShape(Target(), {.Kind = ShapeKind::Circle, .CenterX = nan,
                                        .CenterY = 50, .RadiusX = 20, .RadiusY = 20},
                             White()));
  ASSERT_TRUE(sdf_.FillShape(Target(), {.Kind = ShapeKind::Rect, .CenterX = 1e300,
                                        .CenterY = -1e300, .Width = 10, .Height = 10},
                             White()));
  EXPECT_TRUE(Untouched());

  ASSERT_TRUE(sdf_.FillShape(Target(), {.Kind = ShapeKind::Rect, .CenterX = 0, .CenterY = 0,
                                        .Width = 1e300, .Height = 1e300},
                             White()));
  for (int64_t y : {0, 50, 99}) {
    for (int64_t x : {0, 50, 99}) EXPECT_EQ(Alpha(x, y), 255) << x << "," << y;
  }
}

}  // namespace
}  // namespace kiv
