#include "kiv/text/glyph_mask_rasterizer.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/text/font_testing.h"
#include "kiv/text/outline_testing.h"

namespace kiv::text {
namespace {

TEST(GlyphMaskBoxTest, BoxOffsetsAndBearings) {
  struct Case {
    Rect bounds;
    double sx, sy;
    int64_t w, h;
    float offX, offY, bearX, bearY;
  };
  const Case cases[] = {
      {{0, -10, 10, 0}, 0, 0, 12, 12, 1, 11, -1, 11},
      {{0, -10, 10, 0}, 0.25, 0, 13, 12, 1.25f, 11, -1.25f, 11},
      {{0, -10, 10, 0}, 0, 0.5, 12, 13, 1, 11.5f, -1, 11.5f},
      {{0, -10, 510, 0}, 0, 0, 512, 12, 1, 11, -1, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("sx {} sy {} maxX {}", c.sx, c.sy, c.bounds.MaxX));
    auto box = detail::computeGlyphMaskBox(c.bounds, c.sx, c.sy);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->Width, c.w);
    EXPECT_EQ(box->Height, c.h);
    EXPECT_EQ(box->OffsetX, c.offX);
    EXPECT_EQ(box->OffsetY, c.offY);
    EXPECT_EQ(box->BearingX, c.bearX);
    EXPECT_EQ(box->BearingY, c.bearY);
  }
  // One pixel past 512, and bounds that are not numbers, give no box.
  EXPECT_FALSE(detail::computeGlyphMaskBox({0, -10, 511, 0}, 0, 0).has_value());
  EXPECT_FALSE(detail::computeGlyphMaskBox({0, -10, 10, 600}, 0, 0).has_value());
  EXPECT_FALSE(detail::computeGlyphMaskBox({NAN, 0, 1e300, 0}, 0, 0).has_value());
  EXPECT_FALSE(detail::computeGlyphMaskBox({-1e300, -1, 1e300, 0}, 0, 0).has_value());
}

TEST(GlyphMaskRasterizerTest, SquareLandsInsideTheMargin) {
  GlyphMaskRasterizer r;
  const GlyphOutline sq = Rectangle(0, -10, 10, 0);
  auto m = r.rasterizeOutline(&sq, 0, 0);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->Width, 12);
  ASSERT_EQ(m->Height, 12);
  EXPECT_EQ(m->BearingX, -1.0f);
  EXPECT_EQ(m->BearingY, 11.0f);
  for (int64_t y = 0; y < 12; ++y) {
    for (int64_t x = 0; x < 12; ++x) {
      const bool inside = x >= 1 && x < 11 && y >= 1 && y < 11;
      EXPECT_EQ(m->Mask[static_cast<size_t>(y * 12 + x)], inside ? 255 : 0) << x << "," << y;
    }
  }
  // A quarter-pixel shift moves the left and right edges into partial pixels.
  auto s = r.rasterizeOutline(&sq, 0.25, 0);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->Width, 13);
  EXPECT_EQ(s->BearingX, -1.25f);
  EXPECT_EQ(s->Mask[5 * 13 + 1], 191);  // 0.75 covered
  EXPECT_EQ(s->Mask[5 * 13 + 2], 255);
  EXPECT_EQ(s->Mask[5 * 13 + 11], 63);  // 0.25 covered
}

TEST(GlyphMaskRasterizerTest, NothingToDrawGivesNoMask) {
  GlyphMaskRasterizer r;
  GlyphOutline blank;
  EXPECT_FALSE(r.rasterizeOutline(&blank, 0, 0).has_value());
  EXPECT_FALSE(r.rasterizeOutline(nullptr, 0, 0).has_value());
  EXPECT_FALSE(r.rasterizeOutlineLCD(&blank, 0, 0, DefaultLCDFilter(), LCDLayoutRGB).has_value());
  // A degenerate outline (no area) yields no edges.
  const GlyphOutline flat = Polygon({{0, -5}, {10, -5}});
  EXPECT_FALSE(r.rasterizeOutline(&flat, 0, 0).has_value());
  // Too wide for a mask.
  const GlyphOutline wide = Rectangle(0, -10, 600, 0);
  EXPECT_FALSE(r.rasterizeOutline(&wide, 0, 0).has_value());
  // Bounds 510 wide still give a 512-pixel mask.
  const GlyphOutline widest = Rectangle(0, -10, 510, 0);
  auto m = r.rasterizeOutline(&widest, 0, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Width, 512);
  EXPECT_EQ(m->Mask[5 * 512 + 510], 255);
}

TEST(LCDFilterTest, EndsOfAFullRowGetLessWeight) {
  const LCDFilter f = DefaultLCDFilter();
  std::vector<uint8_t> src(12, 255), dst(12, 0);
  f.Apply(dst, src, 4);
  EXPECT_EQ(dst, (std::vector<uint8_t>{173, 235, 255, 255, 255, 255, 255, 255, 255, 255, 235, 173}));

  // One lit subpixel spreads over its neighbours by the taps.
  std::vector<uint8_t> one(6, 0);
  one[2] = 200;
  f.Apply(dst, one, 2);
  EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 6),
            (std::vector<uint8_t>{16, 48, 72, 48, 16, 0}));

  // Too short a destination is left alone.
  std::vector<uint8_t> shortDst(11, 7);
  f.Apply(shortDst, src, 4);
  EXPECT_EQ(shortDst, std::vector<uint8_t>(11, 7));
}

TEST(LCDLayoutTest, DisplayNames) {
  EXPECT_EQ(fmt::format("{}", LCDLayoutNone), "None");
  EXPECT_EQ(fmt::format("{}", LCDLayoutRGB), "RGB");
  EXPECT_EQ(fmt::format("{}", LCDLayoutBGR), "BGR");
  EXPECT_EQ(fmt::format("{}", static_cast<LCDLayout>(7)), "Unknown");
}

TEST(GlyphMaskRasterizerTest, LCDLayoutsOrderTheSubpixels) {
  GlyphMaskRasterizer r;
  // A triangle so that the three subpixels of an edge pixel differ.
  const GlyphOutline tri = Polygon({{0, 0}, {3.3f, -9.7f}, {7.6f, 0}});
  auto rgb = r.rasterizeOutlineLCD(&tri, 0.25, 0, DefaultLCDFilter(), LCDLayoutRGB);
  auto bgr = r.rasterizeOutlineLCD(&tri, 0.25, 0, DefaultLCDFilter(), LCDLayoutBGR);
  auto none = r.rasterizeOutlineLCD(&tri, 0.25, 0, DefaultLCDFilter(), LCDLayoutNone);
  ASSERT_TRUE(rgb && bgr && none);
  auto gray = r.rasterizeOutline(&tri, 0.25, 0);
  ASSERT_TRUE(gray.has_value());
  EXPECT_EQ(rgb->Width, gray->Width);
  EXPECT_EQ(rgb->Height, gray->Height);
  EXPECT_EQ(rgb->BearingX, gray->BearingX);
  EXPECT_EQ(rgb->BearingY, gray->BearingY);
  ASSERT_EQ(rgb->Mask.size(), static_cast<size_t>(3 * rgb->Width * rgb->Height));
  EXPECT_EQ(none->Mask, rgb->Mask);
  bool differs = false;
  for (size_t i = 0; i < rgb->Mask.size(); i += 3) {
    EXPECT_EQ(bgr->Mask[i], rgb->Mask[i + 2]);
    EXPECT_EQ(bgr->Mask[i + 1], rgb->Mask[i + 1]);
    EXPECT_EQ(bgr->Mask[i + 2], rgb->Mask[i]);
    differs = differs || rgb->Mask[i] != rgb->Mask[i + 2];
  }
  EXPECT_TRUE(differs);
}

// Writes an 8-bit grayscale PGM for a person to look at.
void WritePGM(const std::string& name, const std::vector<uint8_t>& px, int64_t w, int64_t h) {
  std::filesystem::create_directories(TEST_OUTPUT_DIR);
  std::ofstream out(std::string(TEST_OUTPUT_DIR) + "/" + name, std::ios::binary);
  out << "P5\n" << w << " " << h << "\n255\n";
  out.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
}

// FreeType renders the glyph's own unhinted outline into the same box: mask space is
// FreeType's y-up space flipped, so y_ft = height - (y + offsetY) with y = -y_font.
std::vector<uint8_t> FreeTypeMask(testing::FTReference& ft, GlyphID gid, double size,
                                  const GlyphMaskResult& m) {
  ft.SetSize(static_cast<FT_F26Dot6>(size * 64));
  FT_GlyphSlot slot = ft.Load(gid, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
  FT_Outline_Translate(&slot->outline, static_cast<FT_Pos>(std::lround(-m.BearingX * 64)),
                       static_cast<FT_Pos>(std::lround((static_cast<float>(m.Height) - m.BearingY) * 64)));
  std::vector<uint8_t> px(static_cast<size_t>(m.Width * m.Height), 0);
  FT_Bitmap bm{};
  bm.rows = static_cast<unsigned>(m.Height);
  bm.width = static_cast<unsigned>(m.Width);
  bm.pitch = static_cast<int>(m.Width);
  bm.buffer = px.data();
  bm.num_grays = 256;
  bm.pixel_mode = FT_PIXEL_MODE_GRAY;
  FT_Library lib = slot->library;
  EXPECT_EQ(FT_Outline_Get_Bitmap(lib, &slot->outline, &bm), 0);
  return px;
}

// Both compute exact areas but flatten curves each their own way (to about 1/16 pixel),
// so an edge pixel can differ from FreeType's rendering by up to about 1/8 of full
// coverage. Pixels away from every edge must agree within 2 levels, and the ink of the
// whole glyph within a few percent.
TEST(GlyphMaskRasterizerTest, DejaVuMatchesFreeType) {
  KIV_TEXT_REQUIRE_FONT(testing::kDejaVuSans);
  auto source = testing::LoadFont(testing::kDejaVuSans);
  ASSERT_NE(source, nullptr);
  auto font = source->Parsed();
  testing::FTReference ft(testing::kDejaVuSans);
  GlyphMaskRasterizer r;

  struct Offset {
    double x, y;
  };
  const Offset offsets[] = {{0, 0}, {0.25, 0}, {0.5, 0.75}};
  for (double size : {12.0, 14.0, 20.0, 48.0}) {
    for (char32_t ch : std::u32string(U"agRS&@%8")) {
      const GlyphID gid = font->GlyphIndex(ch);
      for (const Offset& off : offsets) {
        SCOPED_TRACE(fmt::format("U+{:04X} at {}px, offset ({}, {})", static_cast<uint32_t>(ch),
                                 size, off.x, off.y));
        auto m = r.RasterizeHinted(*font, gid, size, off.x, off.y, Hinting::None);
        ASSERT_TRUE(m.has_value()) << m.error().Message();
        ASSERT_TRUE(m->has_value());
        const GlyphMaskResult& got = **m;
        const std::vector<uint8_t> want = FreeTypeMask(ft, gid, size, got);
        const int64_t w = got.Width, h = got.Height;
        auto at = [&](const std::vector<uint8_t>& px, int64_t x, int64_t y) {
          return int{px[static_cast<size_t>(y * w + x)]};
        };
        // An edge pixel: FreeType has partial coverage in its 3 × 3 neighbourhood.
        auto nearEdge = [&](int64_t x, int64_t y) {
          for (int64_t dy = -1; dy <= 1; ++dy) {
            for (int64_t dx = -1; dx <= 1; ++dx) {
              const int64_t nx = std::clamp<int64_t>(x + dx, 0, w - 1);
              const int64_t ny = std::clamp<int64_t>(y + dy, 0, h - 1);
              const int v = at(want, nx, ny);
              if (v != 0 && v != 255) return true;
            }
          }
          return false;
        };
        int maxEdgeDiff = 0, maxFarDiff = 0;
        double inkGot = 0, inkWant = 0;
        for (int64_t y = 0; y < h; ++y) {
          for (int64_t x = 0; x < w; ++x) {
            const int d = std::abs(at(got.Mask, x, y) - at(want, x, y));
            int& worst = nearEdge(x, y) ? maxEdgeDiff : maxFarDiff;
            worst = std::max(worst, d);
            inkGot += at(got.Mask, x, y);
            inkWant += at(want, x, y);
          }
        }
        EXPECT_LE(maxFarDiff, 2);
        EXPECT_LE(maxEdgeDiff, 36);  // 13 measured
        EXPECT_NEAR(inkGot / inkWant, 1.0, 0.03);
        if (off.x == 0 && off.y == 0) {
          const std::string stem =
              fmt::format("glyph_mask_U{:04X}_{}px", static_cast<uint32_t>(ch), size);
          WritePGM(stem + ".pgm", got.Mask, w, h);
          WritePGM(stem + "_freetype.pgm", want, w, h);
        }
      }
    }
  }
}

// Unhinted masks come straight from the reader's outline in font units: the same masks,
// byte for byte, as from FreeType's decomposition of that outline scaled to the size,
// gray and LCD; blank glyphs give none either way.
TEST(GlyphMaskRasterizerTest, UnhintedMasksAsFromTheFontUnitOutline) {
  KIV_TEXT_REQUIRE_FONT(testing::kDejaVuSans);
  auto source = testing::LoadFont(testing::kDejaVuSans);
  ASSERT_NE(source, nullptr);
  auto font = source->Parsed();
  testing::FTReference ref(testing::kDejaVuSans);
  GlyphMaskRasterizer r;
  const LCDFilter filter = DefaultLCDFilter();
  for (const double size : {11.0, 17.5, 48.0, 13.3}) {
    for (char32_t ch = 32; ch < 127; ++ch) {
      const GlyphID gid = font->GlyphIndex(ch);
      const double sx = static_cast<double>(ch % 8) / 8, sy = static_cast<double>(ch % 5) / 5;
      SCOPED_TRACE(fmt::format("U+{:04X} at {}px", static_cast<uint32_t>(ch), size));
      const GlyphOutline outline = ref.Outline(gid, size, true);
      auto want = r.rasterizeOutline(&outline, sx, sy);
      auto got = r.RasterizeHinted(*font, gid, size, sx, sy, Hinting::None);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->has_value(), want.has_value());
      auto wantLCD = r.rasterizeOutlineLCD(&outline, sx, sy, filter, LCDLayoutBGR);
      auto gotLCD = r.RasterizeLCD(*font, gid, size, sx, sy, Hinting::None, filter, LCDLayoutBGR);
      ASSERT_TRUE(gotLCD.has_value());
      ASSERT_EQ(gotLCD->has_value(), wantLCD.has_value());
      if (!want) continue;
      const GlyphMaskResult& g = **got;
      EXPECT_EQ(std::tie(g.Width, g.Height, g.BearingX, g.BearingY),
                std::tie(want->Width, want->Height, want->BearingX, want->BearingY));
      EXPECT_TRUE(g.Mask == want->Mask);
      const LCDMaskResult& l = **gotLCD;
      EXPECT_EQ(std::tie(l.Width, l.Height, l.BearingX, l.BearingY),
                std::tie(wantLCD->Width, wantLCD->Height, wantLCD->BearingX, wantLCD->BearingY));
      EXPECT_TRUE(l.Mask == wantLCD->Mask);
    }
  }
}

// Grid fitting snaps flat edges to the pixel rows the mask is drawn on, whatever the
// glyph origin's fraction: the top and bottom bars of E and Z then start and end on whole
// rows, whose inner pixels are fully covered (an edge snapped before the origin's fraction
// is added lands between rows, which come out partly covered). Placed by its bearings, the
// mask's top stays within a pixel of the unhinted glyph's.
TEST(GlyphMaskRasterizerTest, HintedFlatEdgesLandOnPixelRowsAtEveryOffset) {
  KIV_TEXT_REQUIRE_FONT(testing::kDejaVuSans);
  auto source = testing::LoadFont(testing::kDejaVuSans);
  ASSERT_NE(source, nullptr);
  auto font = source->Parsed();
  GlyphMaskRasterizer r;
  for (Hinting hinting : {Hinting::Vertical, Hinting::Full}) {
    for (double size : {13.0, 14.0, 21.0}) {
      for (char32_t ch : std::u32string(U"EZ")) {
        for (double sy : {0.0, 0.25, 0.4, 0.5, 0.75}) {
          const double sx = 1 - sy;
          SCOPED_TRACE(fmt::format("U+{:04X} at {}px, hinting {}, offset ({}, {})",
                                   static_cast<uint32_t>(ch), size, static_cast<int>(hinting),
                                   sx, sy));
          const GlyphID gid = font->GlyphIndex(ch);
          auto hinted = r.RasterizeHinted(*font, gid, size, sx, sy, hinting);
          ASSERT_TRUE(hinted.has_value() && hinted->has_value());
          const GlyphMaskResult h = std::move(**hinted);
          auto plain = r.RasterizeHinted(*font, gid, size, sx, sy, Hinting::None);
          ASSERT_TRUE(plain.has_value() && plain->has_value());
          const GlyphMaskResult& p = **plain;

          // Rows of ink and their largest coverage, top to bottom.
          std::vector<int> rowMax;
          int64_t firstRow = -1;
          for (int64_t y = 0; y < h.Height; ++y) {
            int m = 0;
            for (int64_t x = 0; x < h.Width; ++x) {
              m = std::max(m, int{h.Mask[static_cast<size_t>(y * h.Width + x)]});
            }
            if (m == 0) continue;
            if (firstRow < 0) firstRow = y;
            rowMax.push_back(m);
          }
          ASSERT_GE(rowMax.size(), 2u);
          EXPECT_GE(rowMax.front(), 250) << "top row";
          EXPECT_GE(rowMax.back(), 250) << "bottom row";
          // Outline y of the top of the hinted ink against the unhinted glyph's top.
          const double top = static_cast<double>(firstRow) - h.BearingY;
          int64_t plainFirst = 0;
          for (; plainFirst < p.Height; ++plainFirst) {
            const auto row = std::span(p.Mask).subspan(static_cast<size_t>(plainFirst * p.Width),
                                                       static_cast<size_t>(p.Width));
            if (std::any_of(row.begin(), row.end(), [](uint8_t v) { return v > 0; })) break;
          }
          const double plainTop = static_cast<double>(plainFirst) - p.BearingY;
          EXPECT_NEAR(top, plainTop, 1.0);

          // The LCD mask is fitted the same way, its rows filtered only across.
          auto lcd = r.RasterizeLCD(*font, gid, size, sx, sy, hinting, DefaultLCDFilter(),
                                    LCDLayoutRGB);
          ASSERT_TRUE(lcd.has_value() && lcd->has_value());
          const LCDMaskResult& l = **lcd;
          EXPECT_FLOAT_EQ(l.BearingY, h.BearingY);
          std::vector<int> lcdRows;
          for (int64_t y = 0; y < l.Height; ++y) {
            const auto row = std::span(l.Mask).subspan(static_cast<size_t>(y * 3 * l.Width),
                                                       static_cast<size_t>(3 * l.Width));
            const int m = *std::max_element(row.begin(), row.end());
            if (m > 0) lcdRows.push_back(m);
          }
          ASSERT_EQ(lcdRows.size(), rowMax.size());
          EXPECT_GE(lcdRows.front(), 250) << "LCD top row";
          EXPECT_GE(lcdRows.back(), 250) << "LCD bottom row";
        }
      }
    }
  }
}

}  // namespace
}  // namespace kiv::text
