#include "kiv/text/glyph_scan_converter.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/internal/raster/analytic_filler.h"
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

// The 2D library's edge builder and analytic filler on the same path, as glyph masks
// were drawn before they had a scan converter of their own; none when it has no edges.
std::optional<std::vector<uint8_t>> libraryMask(const GlyphOutline& o, float xScale, float xOffset,
                                                float yOffset, int64_t w, int64_t h) {
  raster::EdgeBuilder eb(2);
  eb.SetFlattenCurves(true);
  eb.SetRecordTiloraLines(false);
  const outlinePath path(o, xScale, xOffset, yOffset);
  eb.BuildFromPath(&path, raster::IdentityTransform{});
  if (eb.IsEmpty()) return std::nullopt;
  std::vector<uint8_t> mask(static_cast<size_t>(w * h), 0);
  raster::FillToBuffer(eb, w, h, raster::FillRuleNonZero, mask);
  return mask;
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

void expectSameMask(detail::GlyphScanConverter& scan, const GlyphOutline& o, float xScale,
                    float xOffset, float yOffset, int64_t w, int64_t h) {
  const auto want = libraryMask(o, xScale, xOffset, yOffset, w, h);
  const auto got = scanMask(scan, o, xScale, xOffset, yOffset, w, h);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (got) {
    EXPECT_TRUE(*got == *want) << firstDifference(*got, *want, w);
  }
}

// Every glyph of the font, each at one of a few sizes and subpixel offsets that put
// edges everywhere within their pixels, grayscale or at LCD resolution: the converter's
// bytes are the library filler's, bit for bit.
TEST(GlyphScanConverterTest, EveryDejaVuGlyphAsTheLibraryFillerDrawsIt) {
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
  const Case cases[] = {{11, 0, 0, false}, {16, 0.3, 0.6, false}, {37, 0.875, 0.125, false},
                        {13, 0.25, 0.5, true}};
  int64_t drawn = 0;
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
      expectSameMask(scan, *o, 3, xOffset, box->OffsetY, 3 * box->Width, box->Height);
    } else {
      expectSameMask(scan, *o, 1, box->OffsetX, box->OffsetY, box->Width, box->Height);
    }
    if (::testing::Test::HasFailure()) return;
    ++drawn;
  }
  EXPECT_GT(drawn, 3000);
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
      {"cubic", withCubic(Polygon({{1, 9}, {10, 9}}), {12, -3}, {-2, 2}, {1, 9}), 12, 12},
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
}

// Random polygons over and around the mask, and crowded into a few pixels, where many
// edges add to one pixel and the order of their float sums shows.
TEST(GlyphScanConverterTest, RandomPolygonsAsTheLibraryFillerDrawsThem) {
  detail::GlyphScanConverter scan;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide(-3, 23), crowded(8.1f, 11.9f);
  for (int i = 0; i < 800; ++i) {
    auto& coord = i % 2 == 0 ? wide : crowded;
    GlyphOutline o;
    const int n = 3 + i % 17;
    for (int k = 0; k <= n; ++k) {
      const OutlinePoint p{coord(rng), coord(rng)};
      OutlineSegment s{k == 0 ? OutlineOp::MoveTo : OutlineOp::LineTo, {p, {}, {}}};
      if (k > 0 && k % 3 == 0) {
        const OutlinePoint control{coord(rng), coord(rng)};
        s = OutlineSegment{OutlineOp::QuadTo, {control, p, {}}};
      }
      o.Segments.push_back(s);
    }
    SCOPED_TRACE(fmt::format("polygon {}", i));
    expectSameMask(scan, o, 1, 0, 0, 20, 20);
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
