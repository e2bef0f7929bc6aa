#include "kiv/text/glyph_scan_converter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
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
  const auto got = scan.Mask(o, xScale, xOffset, yOffset, w, h);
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
  const auto got = scan.Mask(o, xScale, xOffset, yOffset, w, h);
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

// An outline in the reader's own form, owning its arrays.
struct readerOutline {
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> ends;
  short nContours = 0, nPoints = 0;  // the counts claimed, which a fault can change

  static readerOutline From(const FT_Outline& o) {
    readerOutline r;
    r.points.assign(o.points, o.points + o.n_points);
    r.tags.assign(o.tags, o.tags + o.n_points);
    r.ends.assign(o.contours, o.contours + o.n_contours);
    r.nContours = o.n_contours;
    r.nPoints = o.n_points;
    return r;
  }
  // Contours of (x, y in 26.6, tag) points.
  static readerOutline Of(std::initializer_list<std::initializer_list<std::array<long, 3>>> cs) {
    readerOutline r;
    for (const auto& c : cs) {
      for (const auto& p : c) {
        r.points.push_back({p[0], p[1]});
        r.tags.push_back(static_cast<char>(p[2]));
      }
      r.ends.push_back(static_cast<short>(r.points.size() - 1));
    }
    r.nContours = static_cast<short>(r.ends.size());
    r.nPoints = static_cast<short>(r.points.size());
    return r;
  }
  FT_Outline View() {
    FT_Outline o{};
    o.n_contours = nContours;
    o.n_points = nPoints;
    o.points = points.data();
    o.tags = tags.data();
    o.contours = ends.data();
    return o;
  }
};

// The outline as the extractor builds it from FreeType's decomposition; none when
// FreeType refuses it.
std::optional<GlyphOutline> decomposed(const FT_Outline& o) {
  return testing::DecomposedOutline(o, 1.0f / 64);
}

// The reader outline's mask through AddReaderOutline and through AddOutline of FreeType's
// decomposition, at a subpixel offset, gray or LCD: byte for byte the same, and the
// bounds those of the decomposition's points.
void expectDecompositionsMask(detail::GlyphScanConverter& scan, const FT_Outline& o,
                              const GlyphOutline& want, bool lcd) {
  const base::Result<Rect> bounds = detail::GlyphScanConverter::ReaderOutlineBounds(o);
  ASSERT_TRUE(bounds.has_value()) << bounds.error().Message();
  float minX = 1e10f, minY = 1e10f, maxX = -1e10f, maxY = -1e10f;
  for (const OutlineSegment& seg : want.Segments) {
    for (int i = 0; i < detail::pointCount(seg.Op); ++i) {
      const OutlinePoint& p = seg.Points[static_cast<size_t>(i)];
      minX = std::min(minX, p.X), maxX = std::max(maxX, p.X);
      minY = std::min(minY, p.Y), maxY = std::max(maxY, p.Y);
    }
  }
  EXPECT_EQ(bounds->MinX, minX);
  EXPECT_EQ(bounds->MinY, minY);
  EXPECT_EQ(bounds->MaxX, maxX);
  EXPECT_EQ(bounds->MaxY, maxY);
  const auto box = detail::computeGlyphMaskBox(*bounds, 0.375, 0.625);
  ASSERT_TRUE(box.has_value());
  const float xScale = lcd ? 3 : 1;
  const float xOffset =
      lcd ? static_cast<float>(3 * 0.375) + static_cast<float>(3 * (1 - box->PixMinX))
          : box->OffsetX;
  const int64_t w = lcd ? 3 * box->Width : box->Width, h = box->Height;
  const auto expected = scan.Mask(want, xScale, xOffset, box->OffsetY, w, h);
  scan.Reset();
  const base::Status added = scan.AddReaderOutline(o, *bounds, xScale, xOffset, box->OffsetY);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  ASSERT_EQ(scan.IsEmpty(), !expected.has_value());
  if (!expected) return;
  std::vector<uint8_t> got(static_cast<size_t>(w * h), 0);
  scan.Fill(w, h, got);
  EXPECT_TRUE(got == *expected) << firstDifference(got, *expected, w);
}

// Every way a contour can start, go on and close, as FreeType's decomposition reads it.
TEST(GlyphScanConverterTest, ReaderOutlinesAsTheirDecomposition) {
  constexpr long on = FT_CURVE_TAG_ON, conic = FT_CURVE_TAG_CONIC, cubic = FT_CURVE_TAG_CUBIC;
  struct Case {
    const char* name;
    readerOutline outline;
  };
  Case cases[] = {
      {"lines", readerOutline::Of({{{0, 0, on}, {640, 0, on}, {320, 500, on}}})},
      {"quadratics", readerOutline::Of({{{0, 0, on}, {320, -300, conic}, {640, 0, on},
                                         {700, 300, conic}, {300, 600, conic}}})},
      {"starts on a control, ends on the curve",
       readerOutline::Of({{{320, -300, conic}, {640, 0, on}, {300, 500, conic}, {0, 0, on}}})},
      {"starts and ends on controls",
       readerOutline::Of({{{321, -301, conic}, {640, 0, on}, {303, 507, conic}}})},
      {"only controls", readerOutline::Of({{{0, 0, conic}, {640, 13, conic}, {333, 555, conic}}})},
      {"cubics", readerOutline::Of({{{0, 0, on}, {100, -400, cubic}, {600, -400, cubic},
                                     {640, 0, on}, {600, 400, cubic}, {100, 400, cubic}}})},
      {"a cubic then an end of any tag",
       readerOutline::Of({{{0, 0, on}, {100, -400, cubic}, {600, -400, cubic}, {640, 0, conic},
                           {300, 500, on}}})},
      {"a mix, flags above the tag bits",
       readerOutline::Of({{{0, 0, on | 0x18}, {200, -200, conic | 0x20}, {400, -250, conic},
                           {640, 0, on}, {700, 200, cubic}, {600, 500, cubic}, {300, 500, on},
                           {100, 400, conic}}})},
      {"one point contours and a triangle",
       readerOutline::Of({{{50, 50, on}}, {{90, 90, conic}},
                          {{0, 0, on}, {640, 0, on}, {320, 500, on}}})},
      {"crossing contours", readerOutline::Of({{{0, 0, on}, {640, 0, on}, {640, 640, on}},
                                               {{-100, 300, on}, {800, 200, conic},
                                                {300, -100, on}}})},
  };
  detail::GlyphScanConverter scan;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FT_Outline o = c.outline.View();
    const std::optional<GlyphOutline> want = decomposed(o);
    ASSERT_TRUE(want.has_value());
    expectDecompositionsMask(scan, o, *want, false);
    expectDecompositionsMask(scan, o, *want, true);
  }

  // And every glyph of the font as FreeType loads it, at a few sizes.
  KIV_TEXT_REQUIRE_FONT(testing::kDejaVuSans);
  FT_Library lib = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  FT_Face face = nullptr;
  ASSERT_EQ(FT_New_Face(lib, testing::kDejaVuSans, 0, &face), 0);
  const int sizes[] = {9, 16, 31};
  for (FT_Long g = 0; g < face->num_glyphs && !::testing::Test::HasFailure(); ++g) {
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(sizes[g % 3]));
    if (FT_Load_Glyph(face, static_cast<FT_UInt>(g), FT_LOAD_NO_HINTING) != 0) continue;
    const FT_Outline& o = face->glyph->outline;
    if (o.n_contours == 0) continue;
    SCOPED_TRACE(fmt::format("glyph {}", g));
    const std::optional<GlyphOutline> want = decomposed(o);
    ASSERT_TRUE(want.has_value());
    expectDecompositionsMask(scan, o, *want, g % 4 == 0);
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}

// Faulty outlines (the reader's outline is font data) get an error that names the fault
// and leave the converter as it was.
TEST(GlyphScanConverterTest, FaultyReaderOutlinesAreRefused) {
  constexpr long on = FT_CURVE_TAG_ON, conic = FT_CURVE_TAG_CONIC, cubic = FT_CURVE_TAG_CUBIC;
  const readerOutline good =
      readerOutline::Of({{{0, 0, on}, {640, 0, on}, {320, 500, on}},
                         {{100, 100, on}, {200, 100, on}, {150, 200, conic}}});
  struct Case {
    const char* name;
    void (*fault)(readerOutline&);
    const char* message;
  };
  const Case cases[] = {
      {"negative point count", [](readerOutline& r) { r.nPoints = -1; }, "negative count"},
      {"negative contour count", [](readerOutline& r) { r.nContours = -2; }, "negative count"},
      {"contour past the points", [](readerOutline& r) { r.ends[1] = 6; },
       "contour 1 ends at point 6, not within 3..5"},
      {"contour end far past the points", [](readerOutline& r) { r.ends[1] = 32000; },
       "contour 1 ends at point 32000"},
      {"more contours than points",
       [](readerOutline& r) {
         r.nPoints = 2;
       },
       "contour 0 ends at point 2, not within 0..1"},
      {"contours out of order",
       [](readerOutline& r) {
         r.ends[0] = 4;
         r.ends[1] = 3;
       },
       "contour 1 ends at point 3, not within 5..5"},
      {"negative contour end", [](readerOutline& r) { r.ends[0] = -1; }, "contour 0 ends at point -1"},
      {"no arrays", [](readerOutline& r) { r.tags.clear(); }, "no points"},
      {"starts on a cubic control", [](readerOutline& r) { r.tags[0] = cubic; },
       "contour 0: a contour starts on a cubic control"},
      {"a lone cubic control", [](readerOutline& r) { r.tags[1] = cubic; },
       "contour 0: a cubic control is not one of a pair"},
      {"a cubic pair past the contour's end", [](readerOutline& r) { r.tags[5] = cubic; },
       "contour 1: a cubic control is not one of a pair"},
      {"a quadratic then a cubic control",
       [](readerOutline& r) {
         r.tags[1] = conic;
         r.tags[2] = cubic;
       },
       "contour 0: a quadratic control is followed by a cubic one"},
      {"starts on a quadratic, ends on a lone cubic control",
       [](readerOutline& r) {
         r.tags[3] = conic;
         r.tags[5] = cubic;
       },
       "contour 1: a cubic control is not one of a pair"},
      {"an unknown tag", [](readerOutline& r) { r.tags[4] = 3; },
       "contour 1: a point has an unknown tag"},
      {"a point far out", [](readerOutline& r) { r.points[2].y = long{1} << 50; },
       "a point lies too far out"},
      {"the most negative coordinate",
       [](readerOutline& r) { r.points[3].x = std::numeric_limits<long>::min(); },
       "a point lies too far out"},
  };
  detail::GlyphScanConverter scan;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    readerOutline r = good;
    c.fault(r);
    FT_Outline o = r.View();
    if (r.tags.empty()) o.tags = nullptr;
    base::Result<Rect> bounds = detail::GlyphScanConverter::ReaderOutlineBounds(o);
    base::Status status = bounds ? base::Status() : base::Status(std::unexpected(bounds.error()));
    // A tag fault shows when the outline is added: over a rectangle already there.
    const GlyphOutline before = Rectangle(1.5f, 1.5f, 5.25f, 4.75f);
    const auto want = scan.Mask(before, 1, 0, 0, 16, 16);
    scan.Reset();
    scan.AddOutline(before, 1, 0, 0);
    if (bounds) status = scan.AddReaderOutline(o, *bounds, 1, 2, 12);
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().Message().find(c.message), std::string::npos)
        << status.error().Message();
    std::vector<uint8_t> got(16 * 16, 0);
    scan.Fill(16, 16, got);
    EXPECT_TRUE(got == *want) << firstDifference(got, *want, 16);
  }
}

// Outlines corrupted at random in their tags, contour ends and counts: refused where
// FreeType's decomposition refuses them (or where a tag is one it does not define), and
// otherwise drawn as their decomposition, without reading outside the arrays.
TEST(GlyphScanConverterTest, RandomlyCorruptedReaderOutlines) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<long> coord(-200, 1400);
  detail::GlyphScanConverter scan;
  int drawn = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    readerOutline r;
    const int contours = 1 + i % 3;
    for (int c = 0; c < contours; ++c) {
      const int n = 1 + static_cast<int>(rng() % 9);
      for (int k = 0; k < n; ++k) {
        r.points.push_back({coord(rng), coord(rng)});
        const unsigned roll = rng() % 16;
        r.tags.push_back(static_cast<char>(roll < 8 ? FT_CURVE_TAG_ON
                                           : roll < 12 ? FT_CURVE_TAG_CONIC
                                           : roll < 15 ? FT_CURVE_TAG_CUBIC
                                                       : 3));
      }
      r.ends.push_back(static_cast<short>(r.points.size() - 1));
    }
    r.nContours = static_cast<short>(r.ends.size());
    r.nPoints = static_cast<short>(r.points.size());
    switch (rng() % 8) {
      case 0: r.ends[rng() % r.ends.size()] += static_cast<short>(rng() % 5) - 2; break;
      case 1: r.nPoints = static_cast<short>(r.nPoints - static_cast<short>(rng() % 3)); break;
      case 2: r.ends.back() = static_cast<short>(rng()); break;
      default: break;
    }
    SCOPED_TRACE(fmt::format("outline {}", i));
    const FT_Outline o = r.View();
    base::Result<Rect> bounds = detail::GlyphScanConverter::ReaderOutlineBounds(o);
    if (!bounds) {
      ++refused;
      continue;
    }
    // The contour ends are sound now, so FreeType reads within the arrays too. A tag
    // that FreeType does not define it reads as something; this converter refuses it
    // where it reads it.
    const std::optional<GlyphOutline> want = decomposed(o);
    const bool unknownTag =
        std::any_of(r.tags.begin(), r.tags.end(), [](char t) { return (t & 3) == 3; });
    scan.Reset();
    if (const base::Status added = scan.AddReaderOutline(o, *bounds, 1, 0, 0); !added) {
      EXPECT_TRUE(!want || unknownTag) << added.error().Message();
      EXPECT_TRUE(scan.IsEmpty());
      ++refused;
    } else {
      ASSERT_TRUE(want.has_value());
      expectDecompositionsMask(scan, o, *want, i % 2 == 0);
      ++drawn;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(drawn, 300);
  EXPECT_GT(refused, 300);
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
