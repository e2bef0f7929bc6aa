#include "kiv/text/msdf/generator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/text/font_testing.h"
#include "kiv/text/msdf/overlaps_testing.h"
#include "kiv/text/outline_testing.h"

namespace kiv::text::msdf {
namespace {

Config Cfg(int64_t size, double range = 4) {
  return Config{.Size = size, .Range = range, .AngleThreshold = std::numbers::pi / 3,
                .EdgeThreshold = 1.001};
}

TEST(GeneratorTest, ConfigIsCheckedAtGenerate) {
  struct Case {
    Config c;
    const char* field;
    const char* reason;
  };
  const Case cases[] = {
      {{7, 4, 1, 1.001}, "Size", "must be at least 8"},
      {{4097, 4, 1, 1.001}, "Size", "must be at most 4096"},
      {{64, 0, 1, 1.001}, "Range", "must be positive"},
      {{64, 4, 0, 1.001}, "AngleThreshold", "must be in (0, pi]"},
      {{64, 4, 3.2, 1.001}, "AngleThreshold", "must be in (0, pi]"},
      {{64, 4, 1, 0.999}, "EdgeThreshold", "must be at least 1.0"},
  };
  const GlyphOutline rect = Rectangle(0, -10, 10, 0);
  for (const Case& c : cases) {
    auto f = Generator(c.c).Generate(&rect);
    ASSERT_FALSE(f.has_value()) << c.field;
    const auto* rec = base::As<ConfigError>(f.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Field, c.field);
    EXPECT_EQ(rec->Reason, c.reason);
    EXPECT_EQ(f.error().Message(), fmt::format("msdf: invalid config.{}: {}", c.field, c.reason));
  }
  Generator g(Cfg(8));
  g.SetConfig({8, 4, std::numbers::pi, 1});  // π itself and 1.0 pass
  EXPECT_TRUE(g.Generate(&rect).has_value());
}

TEST(GeneratorTest, NothingToDrawGivesTheEmptyField) {
  const Generator g(Cfg(64));
  GlyphOutline line;  // one horizontal line: no height
  line.Segments = {{OutlineOp::MoveTo, {{{0, 0}, {}, {}}}}, {OutlineOp::LineTo, {{{10, 0}, {}, {}}}}};
  GlyphOutline moveOnly;
  moveOnly.Segments = {{OutlineOp::MoveTo, {{{3, 3}, {}, {}}}}};
  GlyphOutline blank;
  const GlyphOutline* outlines[] = {nullptr, &blank, &line, &moveOnly};
  for (const GlyphOutline* o : outlines) {
    auto f = g.Generate(o);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Data, std::vector<uint8_t>(12288, 0));
    EXPECT_EQ(f->Width, 64);
    EXPECT_EQ(f->Height, 64);
    EXPECT_EQ(f->Scale, 1);
    EXPECT_EQ(f->Bounds, Rect{});
    EXPECT_EQ(f->TranslateX, 0);
  }
}

TEST(GeneratorTest, FitsTheWidenedBoundsIntoTheSquare) {
  const GlyphOutline rect = Rectangle(0, -40, 30, 0);
  auto f = Generator(Cfg(64)).Generate(&rect);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Bounds, (Rect{-4, -44, 34, 4}));
  EXPECT_DOUBLE_EQ(f->Scale, 56.0 / 48.0);
  EXPECT_DOUBLE_EQ(f->TranslateX, (64 - 38 * (56.0 / 48.0)) / 2);
  EXPECT_NEAR(f->TranslateX, 9.8333333, 1e-6);
  EXPECT_DOUBLE_EQ(f->TranslateY, 4);
  const Point p = f->PixelToOutline(0.5, 0.5);
  EXPECT_NEAR(p.X, -12, 1e-12);
  EXPECT_NEAR(p.Y, -47, 1e-12);
  EXPECT_EQ(f->PixelOffset(2, 1), (64 + 2) * 3);

  // Inside reads above 128, outside below, and the edge is where the bytes cross 128. A
  // rectangle's edges are all white, so the three channels agree.
  for (int64_t y = 0; y < 64; ++y) {
    for (int64_t x = 0; x < 64; ++x) {
      const auto px = f->GetPixel(x, y);
      ASSERT_EQ(px[0], px[1]);
      ASSERT_EQ(px[1], px[2]);
    }
  }
  EXPECT_EQ(f->GetPixel(32, 32)[0], 255);  // 15 outline units inside
  EXPECT_EQ(f->GetPixel(0, 0)[0], 0);
  // The left edge runs through the centre of column 14; the centres of columns 13 and 15
  // are one field pixel (-1/8 and +1/8 of the byte range) outside and inside.
  EXPECT_EQ(f->GetPixel(13, 32)[0], 96);
  EXPECT_NEAR(f->GetPixel(14, 32)[0], 128, 1);
  EXPECT_EQ(f->GetPixel(15, 32)[0], 159);
}

TEST(GeneratorTest, DistanceToByte) {
  struct Case {
    double d;
    uint8_t want;
  };
  for (const Case& c : {Case{0, 128}, Case{1, 159}, Case{-1, 96}, Case{4, 255}, Case{9, 255},
                        Case{-4, 0}, Case{-100, 0}, Case{NAN, 0}}) {
    EXPECT_EQ(detail::distanceToPixel(c.d, 4, 1), c.want) << c.d;
  }
  EXPECT_EQ(detail::distanceToPixel(1, 4, 2), 191);  // scale turns outline units to pixels
  EXPECT_DOUBLE_EQ(detail::calculateScale(64, {0, 0, 10, 0}, 4), 5.6);
  EXPECT_DOUBLE_EQ(detail::calculateScale(8, {0, 0, 0, 2}, 4), 4);  // 8 - 8 ≤ 0: use 8
  EXPECT_EQ(detail::calculateScale(64, {}, 4), 1);
}

TEST(GeneratorTest, RowsSplitIntoAtMostFourBands) {
  using Bands = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(detail::rowBands(9), (Bands{{0, 3}, {3, 6}, {6, 9}}));
  EXPECT_EQ(detail::rowBands(8), (Bands{{0, 2}, {2, 4}, {4, 6}, {6, 8}}));
  EXPECT_EQ(detail::rowBands(64), (Bands{{0, 16}, {16, 32}, {32, 48}, {48, 64}}));
  EXPECT_EQ(detail::rowBands(13), (Bands{{0, 4}, {4, 8}, {8, 12}, {12, 13}}));
}

// Untrusted outlines cannot make one glyph arbitrarily expensive.
TEST(GeneratorTest, TooManyEdgesIsAnError) {
  auto zigzag = [](int64_t edges) {
    GlyphOutline o;
    o.Segments.push_back({OutlineOp::MoveTo, {{{0, 0}, {}, {}}}});
    for (int64_t i = 1; i <= edges; ++i) {
      const float x = static_cast<float>(i) * 0.01f;
      o.Segments.push_back({OutlineOp::LineTo, {{{x, i % 2 == 0 ? 0.0f : -1.0f}, {}, {}}}});
    }
    return o;
  };
  const Generator g(Cfg(8));
  const GlyphOutline ok = zigzag(MaxGlyphEdges);
  EXPECT_TRUE(g.Generate(&ok).has_value());
  const GlyphOutline tooMany = zigzag(MaxGlyphEdges + 1);
  auto f = g.Generate(&tooMany);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(base::Is(f.error(), ErrTooManyEdges));
  EXPECT_EQ(f.error().Message(),
            "msdf: glyph outline has too many edges (1025 edges, at most 1024)");
}

TEST(GeneratorTest, NonFiniteOutlinesGiveTheEmptyField) {
  GlyphOutline o = Rectangle(0, -10, 10, 0);
  o.Segments[2].Points[0].X = INFINITY;
  auto f = Generator(Cfg(8)).Generate(&o);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Data, std::vector<uint8_t>(8 * 8 * 3, 0));
}

TEST(GeneratorTest, ChannelFallsBackToAllEdges) {
  Shape s;
  auto c = std::make_unique<Contour>();
  c->AddEdge(NewLinearEdge({0, 0}, {10, 0}));
  c->Edges[0].Color = ColorRed;
  s.AddContour(std::move(c));
  // Green has no edge of its own, so it measures to every edge.
  EXPECT_DOUBLE_EQ(detail::channelDistance(s, {5, 3}, SelectGreen).Distance, 3);
  EXPECT_DOUBLE_EQ(detail::channelDistance(s, {5, 3}, SelectRed).Distance, 3);
}

// The non-zero winding number of the outline at p, its curves flattened finely.
int WindingAt(const GlyphOutline& o, Point p) {
  int winding = 0;
  Point pen{}, start{};
  auto cross = [&](Point a, Point b) {
    if ((a.Y <= p.Y) == (b.Y <= p.Y)) return;
    const double x = a.X + (p.Y - a.Y) / (b.Y - a.Y) * (b.X - a.X);
    if (x > p.X) winding += b.Y > a.Y ? 1 : -1;
  };
  auto pt = [](OutlinePoint q) { return Point{q.X, q.Y}; };
  for (const OutlineSegment& seg : o.Segments) {
    Point to = pen;
    switch (seg.Op) {
      case OutlineOp::MoveTo:
        cross(pen, start);
        pen = start = pt(seg.Points[0]);
        continue;
      case OutlineOp::LineTo:
        to = pt(seg.Points[0]);
        cross(pen, to);
        break;
      case OutlineOp::QuadTo: {
        to = pt(seg.Points[1]);
        Point prev = pen;
        for (int i = 1; i <= 32; ++i) {
          const Point q = detail::evaluateQuadratic(pen, pt(seg.Points[0]), to, i / 32.0);
          cross(prev, q);
          prev = q;
        }
        break;
      }
      case OutlineOp::CubicTo: {
        to = pt(seg.Points[2]);
        Point prev = pen;
        for (int i = 1; i <= 32; ++i) {
          const Point q = detail::evaluateCubic(pen, pt(seg.Points[0]), pt(seg.Points[1]), to,
                                                i / 32.0);
          cross(prev, q);
          prev = q;
        }
        break;
      }
    }
    pen = to;
  }
  cross(pen, start);
  return winding;
}

// The field reads inside exactly where the outline fills, for TrueType outlines, CFF ones
// (which wind the other way) and variable fonts' overlapping contours: no glyph comes out
// inside out, and no overlap leaves a seam (no pixel reads wrong away from an edge).
TEST(GeneratorTest, InsideIsWhereTheOutlineFillsForEveryOutlineKind) {
  struct Case {
    const char* path;
    std::u32string chars;
  };
  const Case cases[] = {{testing::kDejaVuSans, U"HoAe8"},
                        {testing::kFreeSansOTF, U"HoAe8"},
                        // Contours that overlap each other, and ones that cross
                        // themselves (Inter's R and &).
                        {testing::kInterVar, U"AHkxR&"},
                        {testing::kWQYMicroHei, U"Ho\u4f60\u597d"}};
  auto extractor = NewOutlineExtractor();
  const Generator gen(Cfg(64));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    KIV_TEXT_REQUIRE_FONT(c.path);
    auto source = testing::LoadFont(c.path);
    ASSERT_NE(source, nullptr);
    for (const char32_t ch : c.chars) {
      SCOPED_TRACE(static_cast<uint32_t>(ch));
      auto outline = extractor->ExtractOutline(*source->Parsed(), source->Parsed()->GlyphIndex(ch), 64);
      ASSERT_TRUE(outline.has_value());
      auto f = gen.Generate(&*outline);
      ASSERT_TRUE(f.has_value());
      const int64_t w = f->Width, h = f->Height;
      std::vector<char> filled(static_cast<size_t>(w * h));
      for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
          filled[static_cast<size_t>(y * w + x)] =
              WindingAt(*outline, f->PixelToOutline(static_cast<double>(x) + 0.5,
                                                    static_cast<double>(y) + 0.5)) != 0;
        }
      }
      int64_t wrong = 0, inside = 0, seams = 0;
      for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
          const auto px = f->GetPixel(x, y);
          const bool fieldInside = detail::median3Byte(px[0], px[1], px[2]) >= 128;
          const bool here = filled[static_cast<size_t>(y * w + x)];
          inside += here;
          if (fieldInside == here) continue;
          ++wrong;
          // Away from the outline's edge (every neighbour filled alike) nothing may differ.
          bool interior = x > 0 && y > 0 && x + 1 < w && y + 1 < h;
          for (int64_t dy = -1; interior && dy <= 1; ++dy) {
            for (int64_t dx = -1; dx <= 1; ++dx) {
              if (filled[static_cast<size_t>((y + dy) * w + x + dx)] != here) interior = false;
            }
          }
          seams += interior;
        }
      }
      EXPECT_GT(inside, 200);
      EXPECT_EQ(seams, 0);
      // Only pixels whose centre lies on the edge itself may read either way.
      EXPECT_LE(wrong, inside / 20) << wrong << " of " << inside << " inside pixels";
    }
  }
}

// The field as the text shader reads it: bilinear channels at field position (px, py)
// (texel centres at halves), their median, and the coverage at a screen range of 6 pixels
// (text drawn at about 100 pixels from a 64-pixel field).
double Coverage(const MSDF& f, double px, double py) {
  const double x = std::clamp(px - 0.5, 0.0, static_cast<double>(f.Width - 1));
  const double y = std::clamp(py - 0.5, 0.0, static_cast<double>(f.Height - 1));
  const int64_t x0 = static_cast<int64_t>(x), y0 = static_cast<int64_t>(y);
  const int64_t x1 = std::min(x0 + 1, f.Width - 1), y1 = std::min(y0 + 1, f.Height - 1);
  const double fx = x - static_cast<double>(x0), fy = y - static_cast<double>(y0);
  std::array<double, 3> c{};
  for (size_t ch = 0; ch < 3; ++ch) {
    auto at = [&](int64_t xx, int64_t yy) { return f.GetPixel(xx, yy)[ch] / 255.0; };
    c[ch] = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
            (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
  }
  return std::clamp(6 * (detail::median3(c) - 0.5) + 0.5, 0.0, 1.0);
}

// Outlines whose contours overlap or cross themselves read solid wherever they fill and
// clear wherever they do not, more than a texel and a half from the filled region's
// boundary: the edges that run through the fill leave no line of half coverage.
TEST(GeneratorTest, OverlapsDecodeSolidInsideTheirFill) {
  struct Case {
    const char* name;
    GlyphOutline outline;
  };
  std::vector<Case> cases = {{"two squares that overlap", TwoSquares()},
                             {"a square inside one winding the same way", NestedSquares()},
                             {"two squares sharing a side", AbuttingSquares()},
                             {"a pentagram", Pentagram()},
                             {"a figure eight", FigureEight()},
                             {"a quadratic circle over a cubic one", CurvedCircles()},
                             {"a cubic that loops over itself", CubicLoop()}};
  if (std::filesystem::exists(testing::kInterVar)) {
    std::vector<GlyphOutline> amp = testing::CharOutlines(testing::kInterVar, U"&", 64);
    ASSERT_EQ(amp.size(), 1u);
    cases.push_back({"Inter's &", std::move(amp[0])});
  }
  const Generator gen(Cfg(64));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = gen.Generate(&c.outline);
    ASSERT_TRUE(f.has_value());
    // The fill at quarter-texel steps; a point is deep inside (or outside) when the whole
    // disc of a texel and a half (6 steps) about it is.
    const int64_t n = f->Width * 4;
    std::vector<char> filled(static_cast<size_t>(n * n));
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t i = 0; i < n; ++i) {
        const Point p = f->PixelToOutline((static_cast<double>(i) + 0.5) / 4,
                                          (static_cast<double>(j) + 0.5) / 4);
        filled[static_cast<size_t>(j * n + i)] = WindingAt(c.outline, p) != 0;
      }
    }
    int64_t deepIn = 0, deepOut = 0, soft = 0;
    for (int64_t j = 6; j < n - 6; ++j) {
      for (int64_t i = 6; i < n - 6; ++i) {
        const char here = filled[static_cast<size_t>(j * n + i)];
        bool deep = true;
        for (int64_t dy = -6; deep && dy <= 6; ++dy) {
          for (int64_t dx = -6; deep && dx <= 6; ++dx) {
            if (dx * dx + dy * dy > 36) continue;
            deep = filled[static_cast<size_t>((j + dy) * n + i + dx)] == here;
          }
        }
        if (!deep) continue;
        const double px = (static_cast<double>(i) + 0.5) / 4, py = (static_cast<double>(j) + 0.5) / 4;
        const double cover = Coverage(*f, px, py);
        (here != 0 ? deepIn : deepOut) += 1;
        if (here != 0 ? cover < 0.99 : cover > 0.01) {
          if (++soft <= 5) {
            const Point p = f->PixelToOutline(px, py);
            ADD_FAILURE() << "coverage " << cover << " at " << p.X << "," << p.Y;
          }
        }
      }
    }
    EXPECT_GT(deepIn, 200);
    EXPECT_GT(deepOut, 200);
    EXPECT_EQ(soft, 0);
  }
}

// The field pixel by pixel with the plain nearest-edge scan, for comparison with the
// generator's pruned search.
std::vector<uint8_t> ScannedField(const GlyphOutline& o, const MSDF& f, double range) {
  Shape shape = FromOutline(&o);
  AssignColors(shape, std::numbers::pi / 3);
  std::vector<uint8_t> out;
  for (int64_t y = 0; y < f.Height; ++y) {
    for (int64_t x = 0; x < f.Width; ++x) {
      const Point p = f.PixelToOutline(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
      for (const EdgeSelectorFunc sel : {SelectRed, SelectGreen, SelectBlue}) {
        out.push_back(detail::distanceToPixel(detail::channelDistance(shape, p, sel).Distance,
                                              range, f.Scale));
      }
    }
  }
  return out;
}

TEST(GeneratorTest, PrunedSearchGivesTheFieldOfThePlainScan) {
  KIV_TEXT_REQUIRE_FONT(testing::kDejaVuSans);
  auto source = testing::LoadFont(testing::kDejaVuSans);
  auto extractor = NewOutlineExtractor();
  const Generator gen(Cfg(40));
  // Lines, quadratics, several contours, and tangent-continuous joins between edges; and
  // cubics, which the font has none of.
  std::vector<GlyphOutline> outlines;
  for (const char32_t c : std::u32string(U"ABgkO&@%8sw")) {
    auto outline =
        extractor->ExtractOutline(*source->Parsed(), source->Parsed()->GlyphIndex(c), 40);
    ASSERT_TRUE(outline.has_value());
    outlines.push_back(std::move(*outline));
  }
  GlyphOutline cubics;
  cubics.Segments = {{OutlineOp::MoveTo, {{{0, 0}, {}, {}}}},
                     {OutlineOp::CubicTo, {{{10, -30}, {30, 10}, {40, -20}}}},
                     {OutlineOp::CubicTo, {{{20, -25}, {25, 5}, {0, 0}}}}};
  cubics.Bounds = {0, -30, 40, 10};
  outlines.push_back(cubics);
  for (const GlyphOutline& o : outlines) {
    auto f = gen.Generate(&o);
    ASSERT_TRUE(f.has_value());
    // Pixel by pixel the same distances; the generator may have turned a pixel to the
    // side the outline's winding puts it on (the whole pixel mirrored about 128).
    const std::vector<uint8_t> scanned = ScannedField(o, *f, 4);
    ASSERT_EQ(f->Data.size(), scanned.size());
    int64_t differ = 0;
    for (size_t i = 0; i < scanned.size(); i += 3) {
      bool same = true, mirrored = true;
      for (size_t c = i; c < i + 3; ++c) {
        same &= f->Data[c] == scanned[c];
        mirrored &= f->Data[c] == 255 - scanned[c];
      }
      differ += !same && !mirrored;
    }
    EXPECT_EQ(differ, 0);
  }
}

MSDF Field(int64_t w, int64_t h, std::vector<uint8_t> data) {
  MSDF f;
  f.Width = w;
  f.Height = h;
  f.Data = std::move(data);
  f.Scale = 2;
  f.TranslateX = 3;
  return f;
}

TEST(GeneratorTest, MedianFilter) {
  EXPECT_FALSE(MedianFilter(nullptr).has_value());
  const MSDF one = Field(1, 1, {1, 2, 3});
  auto same = MedianFilter(&one);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Data, one.Data);
  EXPECT_EQ(same->Scale, 2);
  EXPECT_EQ(same->TranslateX, 3);

  // A lone outlier in one channel disappears; the input is left as it was.
  std::vector<uint8_t> data(3 * 3 * 3, 10);
  data[(1 * 3 + 1) * 3 + 1] = 250;
  const MSDF spot = Field(3, 3, data);
  auto filtered = MedianFilter(&spot);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->Data, std::vector<uint8_t>(27, 10));
  EXPECT_EQ(spot.Data, data);
}

TEST(GeneratorTest, ErrorCorrection) {
  MSDF f = Field(3, 1, {200, 10, 100, 250, 10, 100, 0, 255, 128});
  ErrorCorrection(&f, 0.4);
  EXPECT_EQ(f.Data, (std::vector<uint8_t>{200, 10, 100, 202, 10, 100, 26, 230, 128}));
  ErrorCorrection(nullptr, 0.4);
}

}  // namespace
}  // namespace kiv::text::msdf
