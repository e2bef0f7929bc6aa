#include "kiv/text/glyph_scan_converter.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include "kiv/internal/raster/cell_filler.h"
#include "kiv/internal/raster/edge_builder.h"
#include "kiv/internal/raster/path_like.h"
#include "kiv/text/font_testing.h"
#include "kiv/text/glyph_mask_rasterizer.h"
#include "kiv/text/outline_testing.h"

namespace kiv::text {
namespace {

// The outline as a raster path, mapped as the scan converter maps it and ended by one close.
class outlinePath final : public raster::PathLike {
 public:
  outlinePath(const GlyphOutline& o, float xScale, float xOffset, float yOffset) {
    const auto add = [&](const OutlinePoint& p) {
      points.push_back(p.X * xScale + xOffset);
      points.push_back(p.Y + yOffset);
    };
    for (const OutlineSegment& s : o.Segments) {
      verbs.push_back(static_cast<raster::PathVerb>(s.Op));
      for (int i = 0; i < detail::pointCount(s.Op); ++i) add(s.Points[static_cast<size_t>(i)]);
    }
    verbs.push_back(raster::VerbClose);
  }
  bool IsEmpty() const override { return verbs.empty(); }
  std::span<const float> Points() const override { return points; }
  std::span<const raster::PathVerb> Verbs() const override { return verbs; }

 private:
  std::vector<raster::PathVerb> verbs;
  std::vector<float> points;
};

// The 2D library's accumulated-cell filler on the same path, through its edge builder;
// none when it has no lines. For a path without curves its lines are the converter's.
std::optional<std::vector<uint8_t>> libraryMask(const GlyphOutline& o, float xScale, float xOffset,
                                                float yOffset, int64_t w, int64_t h) {
  raster::EdgeBuilder eb(2);
  eb.SetFlattenCurves(true);
  eb.SetRecordTiloraLines(true);
  eb.SetBuildEdges(false);
  const outlinePath path(o, xScale, xOffset, yOffset);
  eb.BuildFromPath(&path, raster::IdentityTransform{});
  if (eb.TiloraLines().empty()) return std::nullopt;
  std::vector<uint8_t> mask(static_cast<size_t>(w * h), 0);
  raster::CellFiller filler(w, h);
  raster::FillToBuffer(filler, eb, w, h, raster::FillRuleNonZero, mask);
  return mask;
}

// FreeType's own rasterizer on the outline mapped to mask space (y up from the mask's
// bottom in FreeType), every point rounded to 1/64 pixel.
std::vector<uint8_t> freeTypeMask(const GlyphOutline& o, float xScale, float xOffset,
                                  float yOffset, int64_t w, int64_t h) {
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> ends;
  const auto add = [&](const OutlinePoint& p, char tag) {
    points.push_back({std::lround((p.X * xScale + xOffset) * 64),
                      std::lround((static_cast<float>(h) - (p.Y + yOffset)) * 64)});
    tags.push_back(tag);
  };
  for (const OutlineSegment& s : o.Segments) {
    switch (s.Op) {
      case OutlineOp::MoveTo:
        if (!points.empty()) ends.push_back(static_cast<short>(points.size() - 1));
        add(s.Points[0], FT_CURVE_TAG_ON);
        break;
      case OutlineOp::LineTo:
        add(s.Points[0], FT_CURVE_TAG_ON);
        break;
      case OutlineOp::QuadTo:
        add(s.Points[0], FT_CURVE_TAG_CONIC);
        add(s.Points[1], FT_CURVE_TAG_ON);
        break;
      case OutlineOp::CubicTo:
        add(s.Points[0], FT_CURVE_TAG_CUBIC);
        add(s.Points[1], FT_CURVE_TAG_CUBIC);
        add(s.Points[2], FT_CURVE_TAG_ON);
        break;
    }
  }
  std::vector<uint8_t> px(static_cast<size_t>(w * h), 0);
  if (points.empty()) return px;
  ends.push_back(static_cast<short>(points.size() - 1));
  FT_Outline outline{};
  outline.n_contours = static_cast<short>(ends.size());
  outline.n_points = static_cast<short>(points.size());
  outline.points = points.data();
  outline.tags = tags.data();
  outline.contours = ends.data();
  FT_Bitmap bm{};
  bm.rows = static_cast<unsigned>(h);
  bm.width = static_cast<unsigned>(w);
  bm.pitch = static_cast<int>(w);
  bm.buffer = px.data();
  bm.num_grays = 256;
  bm.pixel_mode = FT_PIXEL_MODE_GRAY;
  FT_Library lib = nullptr;
  EXPECT_EQ(FT_Init_FreeType(&lib), 0);
  EXPECT_EQ(FT_Outline_Get_Bitmap(lib, &outline, &bm), 0);
  FT_Done_FreeType(lib);
  return px;
}

std::optional<std::vector<uint8_t>> scanMask(detail::GlyphScanConverter& scan,
                                             const GlyphOutline& o, float xScale, float xOffset,
                                             float yOffset, int64_t w, int64_t h) {
  scan.Reset();
  scan.AddOutline(o, xScale, xOffset, yOffset);
  if (scan.IsEmpty()) return std::nullopt;
  std::vector<uint8_t> mask(static_cast<size_t>(w * h), 0);
  scan.Fill(w, h, mask);
  return mask;
}

// Where the two masks first differ, for the failure message.
std::string firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                            int64_t w) {
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] != want[i]) {
      return fmt::format("pixel ({}, {}): {} instead of {}", static_cast<int64_t>(i) % w,
                         static_cast<int64_t>(i) / w, got[i], want[i]);
    }
  }
  return fmt::format("sizes {} and {}", got.size(), want.size());
}

// The converter's mask is the library cell filler's, byte for byte: for outlines without
// curves, whose lines are the same.
void expectSameMask(detail::GlyphScanConverter& scan, const GlyphOutline& o, float xScale,
                    float xOffset, float yOffset, int64_t w, int64_t h) {
  const auto want = libraryMask(o, xScale, xOffset, yOffset, w, h);
  const auto got = scanMask(scan, o, xScale, xOffset, yOffset, w, h);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (got) {
    EXPECT_TRUE(*got == *want) << firstDifference(*got, *want, w);
  }
}

struct Difference {
  int max = 0;        // the largest difference of one pixel
  int maxSolid = 0;   // the same where FreeType has no partial pixel in the 3 × 3 around
  int64_t sum = 0;
};

Difference compareWithFreeType(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                               int64_t w, int64_t h) {
  Difference d;
  const auto at = [&](int64_t x, int64_t y) {
    return int{want[static_cast<size_t>(std::clamp<int64_t>(y, 0, h - 1) * w +
                                        std::clamp<int64_t>(x, 0, w - 1))]};
  };
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const int diff = std::abs(int{got[static_cast<size_t>(y * w + x)]} - at(x, y));
      bool edge = false;
      for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dx = -1; dx <= 1; ++dx) {
          const int v = at(x + dx, y + dy);
          edge = edge || (v != 0 && v != 255);
        }
      }
      d.max = std::max(d.max, diff);
      if (!edge) d.maxSolid = std::max(d.maxSolid, diff);
      d.sum += diff;
    }
  }
  return d;
}

// Both compute the exact area of a polyline and differ by how each flattens a curve, to
// about 1/16 pixel each its own way: an edge pixel by up to two such errors, 2/16 of full
// coverage (measured 22 on the font's quadratic curves, 28 on cubics), elsewhere by how a
// coverage rounds to a byte.
constexpr int kMaxCurveDifference = 32;

void expectFreeTypesMask(detail::GlyphScanConverter& scan, const GlyphOutline& o, float xScale,
                         float xOffset, float yOffset, int64_t w, int64_t h,
                         Difference* total = nullptr) {
  const auto got = scanMask(scan, o, xScale, xOffset, yOffset, w, h);
  ASSERT_TRUE(got.has_value());
  const std::vector<uint8_t> want = freeTypeMask(o, xScale, xOffset, yOffset, w, h);
  const Difference d = compareWithFreeType(*got, want, w, h);
  EXPECT_LE(d.max, kMaxCurveDifference) << firstDifference(*got, want, w);
  EXPECT_LE(d.maxSolid, 1) << firstDifference(*got, want, w);
  if (total != nullptr) {
    total->max = std::max(total->max, d.max);
    total->maxSolid = std::max(total->maxSolid, d.maxSolid);
    total->sum += d.sum;
  }
}

// Every glyph of the font, each at one of a few sizes and subpixel offsets (in 1/64
// pixel, FreeType's unit) that put edges everywhere within their pixels, grayscale or at
// LCD resolution: FreeType's rasterizer makes the same mask up to the flattening of
// curves, and on average within a fraction of a level.
TEST(GlyphScanConverterTest, EveryDejaVuGlyphAsFreeTypeDrawsIt) {
  KIV_TEXT_REQUIRE_FONT(testing::kDejaVuSans);
  auto source = testing::LoadFont(testing::kDejaVuSans);
  ASSERT_NE(source, nullptr);
  auto font = source->Parsed();
  auto extractor = NewOutlineExtractor();
  detail::GlyphScanConverter scan;
  struct Case {
    double size, sx, sy;
    bool lcd;
  };
  const Case cases[] = {{11, 0, 0, false}, {16, 0.3125, 0.59375, false},
                        {37, 0.875, 0.125, false}, {13, 0.25, 0.5, true}};
  int64_t drawn = 0, pixels = 0;
  Difference total;
  for (int64_t g = 0; g < font->NumGlyphs(); ++g) {
    const Case& c = cases[static_cast<size_t>(g) % std::size(cases)];
    auto o = extractor->ExtractOutline(*font, static_cast<GlyphID>(g), c.size);
    if (!o || o->Segments.empty()) continue;
    auto box = detail::computeGlyphMaskBox(o->Bounds, c.sx, c.sy);
    if (!box) continue;
    SCOPED_TRACE(fmt::format("glyph {} at {}px, offset ({}, {}){}", g, c.size, c.sx, c.sy,
                             c.lcd ? ", LCD" : ""));
    if (c.lcd) {
      const float xOffset =
          static_cast<float>(3 * c.sx) + static_cast<float>(3 * (1 - box->PixMinX));
      expectFreeTypesMask(scan, *o, 3, xOffset, box->OffsetY, 3 * box->Width, box->Height,
                          &total);
      pixels += 3 * box->Width * box->Height;
    } else {
      expectFreeTypesMask(scan, *o, 1, box->OffsetX, box->OffsetY, box->Width, box->Height,
                          &total);
      pixels += box->Width * box->Height;
    }
    if (::testing::Test::HasFailure()) return;
    ++drawn;
  }
  EXPECT_GT(drawn, 3000);
  EXPECT_LT(static_cast<double>(total.sum) / static_cast<double>(pixels), 0.5);  // 0.32
}

GlyphOutline withCubic(GlyphOutline o, OutlinePoint c1, OutlinePoint c2, OutlinePoint end) {
  o.Segments.insert(o.Segments.end() - 1, {OutlineOp::CubicTo, {c1, c2, end}});
  return o;
}

// Shapes a font does not give but an outline at hand may: parts outside the mask on
// every side, windings above one, cubics, long and shallow edges, points that are not
// numbers, a MoveTo that leaves its contour open.
TEST(GlyphScanConverterTest, AwkwardOutlinesAsTheLibraryFillerDrawsThem) {
  detail::GlyphScanConverter scan;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  GlyphOutline open = Polygon({{2, 2}, {9, 3}, {4, 8}});
  open.Segments.pop_back();  // no segment back to the start
  GlyphOutline twice = Rectangle(1, 1, 8, 8);
  for (const OutlineSegment& s : Rectangle(3, 2, 10, 6).Segments) twice.Segments.push_back(s);
  GlyphOutline withNaN = Polygon({{1, 1}, {9, 2}, {nan, 5}, {5, 9}});
  struct Case {
    const char* name;
    GlyphOutline outline;
    int64_t w, h;
  };
  const Case cases[] = {
      {"left of the mask", Polygon({{-6.3f, 1.2f}, {5.7f, 3.1f}, {-2.2f, 9.6f}}), 12, 12},
      {"right of the mask", Polygon({{4.3f, 1.2f}, {19.7f, 3.1f}, {8.2f, 9.6f}}), 12, 12},
      {"wholly right", Polygon({{14.3f, 1.2f}, {19.7f, 3.1f}, {18.2f, 9.6f}}), 12, 12},
      {"above and below", Polygon({{2.5f, -4.2f}, {9.1f, 3.3f}, {4.4f, 17.6f}}), 12, 12},
      {"shallow", Polygon({{0.5f, 3.3f}, {60.5f, 4.1f}, {60.5f, 5.2f}, {0.3f, 4.6f}}), 64, 8},
      {"tall", Polygon({{1.5f, 0.3f}, {7.25f, 300.7f}, {2.5f, 301.2f}}), 10, 304},
      {"overlapping", twice, 12, 12},
      {"star", Polygon({{6, 0.5f}, {9.2f, 11}, {0.5f, 4.2f}, {11.5f, 4.2f}, {2.8f, 11}}), 12, 12},
      {"open", open, 12, 12},
      {"not a number", withNaN, 12, 12},
      {"far away", Polygon({{1, 1}, {1e30f, 2}, {3, 1e30f}}), 12, 12},
      {"flat", Polygon({{1, 5}, {9, 5}}), 12, 12},
      {"square", Rectangle(1, 1, 11, 11), 12, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const float dx : {0.0f, 0.37f}) {
      expectSameMask(scan, c.outline, 1, dx, 0, c.w, c.h);
      expectSameMask(scan, c.outline, 3, dx, 0.5f, 3 * c.w, c.h);
    }
  }
  // So many lines that the converter's cells are 64 bits wide: a star of 1500 points.
  GlyphOutline star;
  for (int k = 0; k < 3000; ++k) {
    const double angle = 2 * std::numbers::pi * k / 3000;
    const double radius = k % 2 == 0 ? 18.5 : 6.25;
    const OutlinePoint p{static_cast<float>(20 + radius * std::cos(angle)),
                         static_cast<float>(20 + radius * std::sin(angle))};
    star.Segments.push_back({k == 0 ? OutlineOp::MoveTo : OutlineOp::LineTo, {p, {}, {}}});
  }
  for (const float dx : {0.0f, 0.37f, -5.0f}) {
    SCOPED_TRACE(fmt::format("star at {}", dx));
    expectSameMask(scan, star, 1, dx, 0, 40, 40);
    expectSameMask(scan, star, 3, dx, 0.5f, 120, 40);
  }
  // Curves, which the two flatten each their own way: as FreeType draws them, also where
  // they leave the mask.
  const Case curved[] = {
      {"cubic", withCubic(Polygon({{1, 9}, {10, 9}}), {12, -3}, {-2, 2}, {1, 9}), 12, 12},
      {"cubic across the sides", withCubic(Polygon({{1, 9}, {10, 9}}), {22, -6}, {-12, 4}, {1, 9}),
       12, 12},
  };
  for (const Case& c : curved) {
    SCOPED_TRACE(c.name);
    for (const float dx : {0.0f, 0.375f}) {
      expectFreeTypesMask(scan, c.outline, 1, dx, 0, c.w, c.h);
      expectFreeTypesMask(scan, c.outline, 3, dx, 0.5f, 3 * c.w, c.h);
    }
  }
}

// Random polygons over and around the mask, and crowded into a few pixels, where many
// edges add to one pixel: as the library filler draws them, and with some sides bent into
// quadratic curves as FreeType draws those (points on its 1/64 pixel grid).
TEST(GlyphScanConverterTest, RandomPolygonsAsTheLibraryFillerDrawsThem) {
  detail::GlyphScanConverter scan;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide(-3, 23), crowded(8.1f, 11.9f);
  for (int i = 0; i < 800; ++i) {
    auto& dist = i % 2 == 0 ? wide : crowded;
    const auto coord = [&] { return std::round(dist(rng) * 64) / 64; };
    GlyphOutline straight, curved;
    const int n = 3 + i % 17;
    for (int k = 0; k <= n; ++k) {
      const OutlinePoint p{coord(), coord()};
      OutlineSegment s{k == 0 ? OutlineOp::MoveTo : OutlineOp::LineTo, {p, {}, {}}};
      straight.Segments.push_back(s);
      if (k > 0 && k % 3 == 0) {
        const OutlinePoint control{coord(), coord()};
        s = OutlineSegment{OutlineOp::QuadTo, {control, p, {}}};
      }
      curved.Segments.push_back(s);
    }
    SCOPED_TRACE(fmt::format("polygon {}", i));
    expectSameMask(scan, straight, 1, 0, 0, 20, 20);
    expectFreeTypesMask(scan, curved, 1, 0, 0, 20, 20);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(GlyphScanConverterTest, FillLeavesTheConverterReadyForAnotherMask) {
  detail::GlyphScanConverter scan;
  const GlyphOutline big = Polygon({{1, 1}, {40.3f, 7.7f}, {9.9f, 30.2f}});
  const GlyphOutline small = Rectangle(1.5f, 1.5f, 5.25f, 4.75f);
  // A large mask first, then a small one of another stride: the planes come back zero.
  expectSameMask(scan, big, 1, 0, 0, 42, 32);
  expectSameMask(scan, small, 1, 0, 0, 7, 6);
  expectSameMask(scan, big, 1, 0, 0, 42, 32);
  // A mask too large for the converter to keep its cells, then a small one again.
  expectSameMask(scan, Polygon({{1, 1}, {380.3f, 17.7f}, {9.9f, 250.2f}}), 1, 0, 0, 384, 256);
  expectSameMask(scan, small, 1, 0, 0, 7, 6);
  // Too small a mask is left alone.
  scan.Reset();
  scan.AddOutline(small, 1, 0, 0);
  std::vector<uint8_t> tiny(10, 0);
  scan.Fill(7, 6, tiny);
  EXPECT_EQ(tiny, std::vector<uint8_t>(10, 0));
  expectSameMask(scan, small, 1, 0, 0, 7, 6);
}

}  // namespace
}  // namespace kiv::text
