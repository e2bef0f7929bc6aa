#include "kiv/text/draw.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "kiv/text/font_testing.h"

namespace kiv::text {
namespace {

using image::Color16;
using testing::kDejaVuSans;
using testing::TestImage;

// A font whose answers are easy to predict: ASCII maps to glyph = code, the rest to 0;
// a glyph's advance is its index.
class FakeFont : public ParsedFont {
 public:
  std::string FullName() const override { return "Fake Full"; }
  double GlyphAdvance(GlyphID g, double) const override { return g; }
  Rect GlyphBounds(GlyphID g, double) const override { return {0, -double(g), double(g), 0}; }
  GlyphID GlyphIndex(char32_t r) const override { return r < 128 ? static_cast<GlyphID>(r) : 0; }
  FontMetrics Metrics(double) const override { return {10, -3, 1, 5, 7}; }
  std::string Name() const override { return "Fake"; }
  int64_t NumGlyphs() const override { return 128; }
  int64_t UnitsPerEm() const override { return 1000; }
};

std::shared_ptr<Face> fakeFace() {
  return detail::NewFontSourceFromParsed(std::make_shared<FakeFont>())->Face(12);
}

std::vector<Glyph> glyphsOf(const Face& face, std::string_view s) {
  return face.AppendGlyphs({}, s);
}

TEST(MeasureTest, EmptyTextOrNoFace) {
  auto face = fakeFace();
  EXPECT_EQ(Measure("", face.get()), std::make_pair(0.0, 0.0));
  EXPECT_EQ(Measure("abc", nullptr), std::make_pair(0.0, 0.0));
  // Width from the advances, height ascent + |descent| + line gap.
  EXPECT_EQ(Measure("ab", face.get()), std::make_pair(97.0 + 98.0, 14.0));
}

TEST(SourceFaceTest, AdvanceCountsTabsAndSkipsControlCharacters) {
  auto face = fakeFace();
  EXPECT_EQ(face->Advance("\t"), 8 * 32);
  EXPECT_EQ(face->Advance("\x01\x02\n\r"), 0);
  EXPECT_EQ(face->Advance("a\x01" "b"), 97 + 98);
}

TEST(SourceFaceTest, GlyphsLayOutTabsAndOffsets) {
  auto face = fakeFace();
  std::vector<Glyph> g = glyphsOf(*face, "a\tb");
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].Rune, U'a');
  EXPECT_EQ(g[0].X, 0);
  EXPECT_EQ(g[0].Bounds, (Rect{0, -97, 97, 0}));
  EXPECT_EQ(g[1].Rune, U'\t');
  EXPECT_EQ(g[1].GID, 32);
  EXPECT_EQ(g[1].X, 97);
  EXPECT_EQ(g[1].Advance, 8 * 32);
  EXPECT_EQ(g[1].Bounds, Rect{});
  EXPECT_EQ(g[2].X, 97 + 8 * 32);
  EXPECT_EQ(g[2].OriginX, g[2].X);
  for (int64_t i = 0; i < 3; i++) {
    EXPECT_EQ(g[static_cast<size_t>(i)].Index, i);
    EXPECT_EQ(g[static_cast<size_t>(i)].Cluster, i);
    EXPECT_EQ(g[static_cast<size_t>(i)].Y, 0);
  }

  // A control character yields nothing but still moves the index.
  g = glyphsOf(*face, "\x01z");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Index, 1);
  EXPECT_EQ(g[0].X, 0);

  // An invalid byte is one byte of text but counts as U+FFFD's three.
  g = glyphsOf(*face, "\xff" "a");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].Rune, base::kReplacementChar);
  EXPECT_EQ(g[1].Cluster, 1);
  EXPECT_EQ(g[1].Index, 3);

  int pulled = 0;
  face->Glyphs("abc", [&](const Glyph&) {
    pulled++;
    return false;
  });
  EXPECT_EQ(pulled, 1);
}

// The layout is FreeType's glyph by glyph (character map, kerning, advances), whichever
// sizes and hinting modes a font serves in turn (at 8000 pixels kerning outgrows 16
// bits), over runs longer than the layout's batches, and a yield that stops keeps the
// glyphs before it.
TEST(SourceFaceTest, LayoutIsFreeTypesAcrossSizesHintingsAndRuns) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  const std::shared_ptr<FontSource> source = testing::LoadFont(kDejaVuSans);
  testing::FTReference ref(kDejaVuSans);
  std::string text;
  while (text.size() < 160) {
    text += "AVATAR Wave\tTo \x01kerning \xc3\xa9T fi\xe2\x80\x94Yo LT office: 0123 AWAY. ";
  }
  const int64_t tabWidth = detail::globalTabWidth.load();
  for (int round = 0; round < 2; ++round) {
    for (const double size : {9.0, 10.5, 12.0, 13.0, 16.0, 21.25, 8000.0}) {
      for (const Hinting hinting : {Hinting::None, Hinting::Vertical, Hinting::Full}) {
        SCOPED_TRACE(fmt::format("size {} hinting {}", size, static_cast<int>(hinting)));
        const std::vector<Glyph> got =
            glyphsOf(*source->Face(size, {WithHinting(hinting)}), text);
        const FT_F26Dot6 size26_6 = static_cast<FT_F26Dot6>(size * 64 + 0.5);
        ref.SetSize(size26_6);
        const FT_UInt mode = hinting == Hinting::None ? FT_KERNING_UNFITTED : FT_KERNING_DEFAULT;
        size_t n = 0;
        FT_Pos pen = 0;
        FT_UInt prev = 0;
        for (size_t i = 0; i < text.size();) {
          const base::DecodedRune d = base::DecodeRune(std::string_view(text).substr(i));
          i += d.size;
          if (d.rune < 32 && d.rune != U'\t') continue;
          const FT_UInt gid = FT_Get_Char_Index(ref.face(), d.rune == U'\t' ? U' ' : d.rune);
          if (n > 0) {
            FT_Vector kern{};
            ASSERT_EQ(FT_Get_Kerning(ref.face(), prev, gid, mode, &kern), 0);
            pen += kern.x;
          }
          FT_Pos advance = ref.Load(gid, testing::ReferenceFlags(hinting))->advance.x;
          if (d.rune == U'\t') advance *= tabWidth;
          ASSERT_LT(n, got.size());
          EXPECT_EQ(got[n].GID, gid) << "glyph " << n;
          EXPECT_EQ(got[n].X, static_cast<double>(pen) / 64) << "glyph " << n;
          EXPECT_EQ(got[n].Advance, static_cast<double>(advance) / 64) << "glyph " << n;
          pen += advance;
          prev = gid;
          ++n;
        }
        EXPECT_EQ(got.size(), n);
      }
    }
  }
  const std::shared_ptr<Face> face = source->Face(12);
  const std::vector<Glyph> all = glyphsOf(*face, text);
  for (const size_t stop : {0, 30, 31, 32, 33, 64, 65}) {
    std::vector<Glyph> pulled;
    face->Glyphs(text, [&](const Glyph& g) {
      pulled.push_back(g);
      return pulled.size() <= stop;
    });
    ASSERT_EQ(pulled.size(), stop + 1);
    for (size_t i = 0; i < pulled.size(); ++i) {
      EXPECT_EQ(pulled[i].X, all[i].X);
      EXPECT_EQ(pulled[i].GID, all[i].GID);
    }
  }
}

TEST(SourceFaceTest, HasGlyphAndMetrics) {
  auto face = fakeFace();
  EXPECT_TRUE(face->HasGlyph(U'a'));
  EXPECT_FALSE(face->HasGlyph(U'\u00e9'));  // mapped to glyph 0
  Metrics m = face->Metrics();
  EXPECT_EQ(m.Descent, 3);  // made positive
  EXPECT_EQ(m.Ascent, 10);
  EXPECT_EQ(m.LineHeight(), 14);
}

TEST(CompositeFaceTest, FilteredAndFallbackLayout) {
  auto fake = fakeFace();
  auto upper = NewFilteredFace(fake, {{65, 90}});
  ASSERT_TRUE(upper);
  std::vector<Glyph> g = glyphsOf(**upper, "AbC");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].Rune, U'C');
  EXPECT_EQ(g[1].X, 65);  // directly after the A
  EXPECT_EQ(g[1].Cluster, 2);
  EXPECT_EQ((*upper)->Advance("AbC"), 65 + 67);
  EXPECT_FALSE((*upper)->HasGlyph(U'b'));

  auto all = NewFilteredFace(fake, {});
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)->HasGlyph(U'b'));

  // The filtered face lacks "a", so the chain takes it from the second face.
  auto chain = NewMultiFace({*upper, fake});
  ASSERT_TRUE(chain);
  EXPECT_EQ(&(*chain)->FaceFor(U'a'), fake.get());
  EXPECT_EQ(&(*chain)->FaceFor(U'B'), upper->get());
  EXPECT_EQ(&(*chain)->FaceFor(U'\u00e9'), upper->get());  // nobody has it: the first
  g = glyphsOf(**chain, "aB");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].X, 97);
  EXPECT_EQ((*chain)->Advance("aB"), 97 + 66);

  EXPECT_FALSE(NewMultiFace({}));
  EXPECT_FALSE(NewMultiFace({nullptr}));
  EXPECT_FALSE(NewFilteredFace(nullptr, {}));
}

TEST(DrawTest, NothingForEmptyTextNoFaceOrForeignFont) {
  TestImage img(20, 20);
  Color16 red{0xFFFF, 0, 0, 0xFFFF};
  Draw(img, "abc", nullptr, red, 2, 15);
  Draw(img, "abc", fakeFace().get(), red, 2, 15);  // not a font this package parsed
  EXPECT_EQ(img, TestImage(20, 20));
}

// The reference: FreeType's own glyph renderer, glyph by glyph, composited with the
// 16-bit premultiplied "over" formula.
void referenceDraw(TestImage& img, testing::FTReference& ref, std::string_view s, double size,
                   Hinting h, Color16 c, double x, double y) {
  FT_Face ft = ref.face();
  ref.SetSize(static_cast<FT_F26Dot6>(size * 64 + 0.5));
  int64_t dotX = static_cast<int64_t>(x * 64), dotY = static_cast<int64_t>(y * 64);
  FT_UInt prev = 0;
  bool havePrev = false;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    i += d.size;
    FT_UInt gid = FT_Get_Char_Index(ft, d.rune);
    FT_Vector kern{};
    if (havePrev && FT_HAS_KERNING(ft)) {
      FT_Get_Kerning(ft, prev, gid, h == Hinting::None ? FT_KERNING_UNFITTED : FT_KERNING_DEFAULT,
                     &kern);
      dotX += kern.x;
    }
    FT_GlyphSlot slot = ref.Load(gid, testing::ReferenceFlags(h));
    FT_Outline_Translate(&slot->outline, dotX & 63, -(dotY & 63));
    ASSERT_EQ(FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL), 0);
    const FT_Bitmap& bm = slot->bitmap;
    for (unsigned row = 0; row < bm.rows; row++) {
      for (unsigned col = 0; col < bm.width; col++) {
        uint32_t m = bm.buffer[row * static_cast<unsigned>(bm.pitch) + col] * 0x101u;
        int64_t px = (dotX >> 6) + slot->bitmap_left + col;
        int64_t py = (dotY >> 6) - slot->bitmap_top + row;
        Color16 dst = img.At(px, py);
        auto ch = [&](uint32_t sv, uint32_t dv) {
          return static_cast<uint16_t>(sv * m / 0xFFFF + dv * (0xFFFF - c.A * m / 0xFFFF) / 0xFFFF);
        };
        img.Set(px, py, {ch(c.R, dst.R), ch(c.G, dst.G), ch(c.B, dst.B), ch(c.A, dst.A)});
      }
    }
    dotX += slot->advance.x;
    prev = gid;
    havePrev = true;
  }
}

// The largest per-channel difference between two images.
int maxDiff(const TestImage& a, const TestImage& b) {
  int worst = 0;
  for (int64_t y = 0; y < a.Height(); y++) {
    for (int64_t x = 0; x < a.Width(); x++) {
      Color16 p = a.At(x, y), q = b.At(x, y);
      for (auto [u, v] : {std::pair{p.R, q.R}, {p.G, q.G}, {p.B, q.B}, {p.A, q.A}}) {
        worst = std::max(worst, std::abs(int{u} - int{v}));
      }
    }
  }
  return worst;
}

bool anyInk(const TestImage& img, Color16 background) {
  for (int64_t y = 0; y < img.Height(); y++) {
    for (int64_t x = 0; x < img.Width(); x++) {
      if (!(img.At(x, y) == background)) return true;
    }
  }
  return false;
}

TEST(DrawTest, MatchesFreeTypeRendering) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto source = testing::LoadFont(kDejaVuSans);
  testing::FTReference ref(kDejaVuSans);
  const Color16 white{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  const Color16 black{0, 0, 0, 0xFFFF};
  const Color16 halfRed{0x7FFF, 0, 0, 0x7FFF};
  struct Case {
    const char* text;
    double size;
    Hinting hinting;
    Color16 colour, background;
    double x, y;
  };
  const Case cases[] = {
      {"Hello, World! AV Ta To", 14, Hinting::Full, black, white, 3, 20},
      {"Hello, World! AV Ta To", 14.5, Hinting::None, black, white, 3.3, 20.7},
      {"Kerning: AVAWAY Yo \u00e9\u00df\u20ac", 9, Hinting::Vertical, halfRed, {}, 0.6, 12.25},
      {"Big g", 40, Hinting::Full, halfRed, white, 1.5, 38},
      // Partly outside the image on every side.
      {"Clipped Wg", 30, Hinting::Full, black, white, -7.4, 9.5},
      {"Q", 60, Hinting::None, black, white, 150, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:?} at {} px", c.text, c.size));
    TestImage got(160, 48, c.background), want(160, 48, c.background);
    auto face = source->Face(c.size, {WithHinting(c.hinting)});
    Draw(got, c.text, face.get(), c.colour, c.x, c.y);
    referenceDraw(want, ref, c.text, c.size, c.hinting, c.colour, c.x, c.y);
    EXPECT_LE(maxDiff(got, want), 1);
    EXPECT_TRUE(anyInk(got, c.background));
  }
}

TEST(DrawTest, FarAwayAndHugeTextIsSafe) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto source = testing::LoadFont(kDejaVuSans);
  TestImage img(32, 32);
  const Color16 black{0, 0, 0, 0xFFFF};
  Draw(img, "far", source->Face(12).get(), black, 1e15, -1e15);
  Draw(img, "nan", source->Face(12).get(), black, std::nan(""), INFINITY);
  Draw(img, "big", source->Face(1e9).get(), black, 0, 20);
  Draw(img, "neg", source->Face(-12).get(), black, 0, 20);
  EXPECT_EQ(img, TestImage(32, 32));
  // A glyph far larger than the image draws only what falls inside it.
  Draw(img, "\u2588", source->Face(3000).get(), black, -100, 2000);
  EXPECT_EQ(img.At(16, 16), black);
}

// The ink of an image drawn over transparency: its alpha summed (in whole pixels) and
// the box of the pixels it touches.
struct inkStats {
  double amount = 0;
  int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = -1, maxY = -1;
  double Width() const { return maxX < minX ? 0 : static_cast<double>(maxX + 1 - minX); }
  double CentreX() const { return static_cast<double>(minX + maxX + 1) / 2; }
  double CentreY() const { return static_cast<double>(minY + maxY + 1) / 2; }
};
inkStats inkOf(const TestImage& img) {
  inkStats ink;
  for (int64_t y = 0; y < img.Height(); y++) {
    for (int64_t x = 0; x < img.Width(); x++) {
      const uint16_t a = img.At(x, y).A;
      if (a == 0) continue;
      ink.amount += a / 65535.0;
      ink.minX = std::min(ink.minX, x), ink.maxX = std::max(ink.maxX, x);
      ink.minY = std::min(ink.minY, y), ink.maxY = std::max(ink.maxY, y);
    }
  }
  return ink;
}

constexpr std::string_view kBitmapText = "Hello, bitmaps! gjq {}";

// At a strike's own size a font of only bitmaps draws the strike's bitmaps pixel for pixel
// where FreeType lays them out (the pen's whole pixels), and measures their advances.
TEST(DrawTest, BitmapOnlyFontsDrawTheirOwnStrikesAsTheyAre) {
  KIV_TEXT_REQUIRE_FONT(testing::kTerminusBitmaps);
  auto bitmaps = testing::LoadFont(testing::kTerminusBitmaps);
  ASSERT_NE(bitmaps, nullptr);
  testing::FTReference ref(testing::kTerminusBitmaps);
  const Color16 black{0, 0, 0, 0xFFFF};
  for (const double size : {12.0, 14.0, 16.0, 18.0, 20.0, 22.0, 24.0, 28.0, 32.0}) {
    SCOPED_TRACE(size);
    auto face = bitmaps->Face(size);
    EXPECT_TRUE(CheckFace(*face));
    TestImage got(400, 60), want(400, 60);
    Draw(got, kBitmapText, face.get(), black, 3.3, 40.7);
    ref.SetSize(static_cast<FT_F26Dot6>(size * 64));
    const int64_t startX = static_cast<int64_t>(3.3 * 64), dotY = static_cast<int64_t>(40.7 * 64);
    int64_t dotX = startX;
    for (const char c : kBitmapText) {
      FT_GlyphSlot slot = ref.Load(FT_Get_Char_Index(ref.face(), static_cast<FT_ULong>(c)), 0);
      ASSERT_EQ(slot->bitmap.pixel_mode, FT_PIXEL_MODE_MONO);
      for (unsigned row = 0; row < slot->bitmap.rows; row++) {
        for (unsigned col = 0; col < slot->bitmap.width; col++) {
          if (((slot->bitmap.buffer[row * static_cast<unsigned>(slot->bitmap.pitch) + col / 8] >>
                (7 - col % 8)) & 1) != 0) {
            want.Set((dotX >> 6) + slot->bitmap_left + col, (dotY >> 6) - slot->bitmap_top + row,
                     black);
          }
        }
      }
      dotX += slot->advance.x;
    }
    EXPECT_TRUE(got == want);
    EXPECT_EQ(Measure(kBitmapText, face.get()).first, static_cast<double>(dotX - startX) / 64);
  }
}

// At a size without a strike of its own, a font of only bitmaps draws and measures the
// nearest strike (the larger of two equally near) scaled by size / strike size: its
// advances, metrics and ink scale so, and the ink spans the measured width as the
// strike's own does.
TEST(DrawTest, BitmapOnlyFontsScaleTheNearestStrike) {
  KIV_TEXT_REQUIRE_FONT(testing::kTerminusBitmaps);
  auto bitmaps = testing::LoadFont(testing::kTerminusBitmaps);
  ASSERT_NE(bitmaps, nullptr);
  const Color16 black{0, 0, 0, 0xFFFF};
  struct Case {
    double size, strike;
  };
  const Case cases[] = {
      {13, 14}, {15, 16}, {20.8, 20}, {26, 28}, {30, 32}, {40, 32}, {9, 12}, {64, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} px from the {} px strike", c.size, c.strike));
    auto face = bitmaps->Face(c.size);
    auto strike = bitmaps->Face(c.strike);
    ASSERT_TRUE(CheckFace(*face));
    const double scale = c.size / c.strike;
    const double width = Measure(kBitmapText, face.get()).first;
    const double strikeWidth = Measure(kBitmapText, strike.get()).first;
    // Each advance is the strike's scaled and rounded to 1/64 pixel.
    EXPECT_NEAR(width, strikeWidth * scale, static_cast<double>(kBitmapText.size()) / 128);
    // Metrics are asked at the size truncated to 1/64 pixel.
    const double sizeTol = scale / (64 * c.size);
    EXPECT_NEAR(face->Metrics().Ascent, strike->Metrics().Ascent * scale,
                strike->Metrics().Ascent * sizeTol + 1e-9);
    EXPECT_NEAR(face->Metrics().LineHeight(), strike->Metrics().LineHeight() * scale,
                strike->Metrics().LineHeight() * sizeTol + 1e-9);

    TestImage img(1200, 160), strikeImg(1200, 160);
    Draw(img, kBitmapText, face.get(), black, 5.25, 100.5);
    Draw(strikeImg, kBitmapText, strike.get(), black, 5, 100);
    const inkStats ink = inkOf(img), strikeInk = inkOf(strikeImg);
    ASSERT_GT(strikeInk.amount, 0);
    EXPECT_NEAR(ink.amount / (strikeInk.amount * scale * scale), 1, 0.05);
    EXPECT_NEAR(ink.Width() / width, strikeInk.Width() / strikeWidth, 2.5 / width);
    EXPECT_NEAR(static_cast<double>(ink.minX), 5.25 + (strikeInk.minX - 5) * scale, 1.5);
  }
}

// Under a rotation, skew, flip or stretch a font of only bitmaps draws its strikes
// resampled under the map: as much ink as the upright face at the map's area scale, around
// where the map puts the text; a whole-pixel move draws the strike exactly as Draw does.
TEST(DrawTest, BitmapOnlyFontsDrawUnderAnyTransform) {
  KIV_TEXT_REQUIRE_FONT(testing::kTerminusBitmaps);
  auto bitmaps = testing::LoadFont(testing::kTerminusBitmaps);
  ASSERT_NE(bitmaps, nullptr);
  const Color16 black{0, 0, 0, 0xFFFF};
  auto face = bitmaps->Face(16);
  const double width = Measure(kBitmapText, face.get()).first;
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  struct Case {
    const char* name;
    Affine m;  // the linear part; the text's middle is moved to (300, 200)
  };
  const Case cases[] = {
      {"rotated 30 degrees", {.A = c, .B = -s, .D = s, .E = c}},
      {"flipped", {.A = 1, .E = -1}},
      {"skewed", {.A = 1, .B = 0.6, .E = 1}},
      {"stretched 2 by 1", {.A = 2, .E = 1}},
      {"rotated and shrunk", {.A = 0.6 * c, .B = -0.6 * s, .D = 0.6 * s, .E = 0.6 * c}},
      {"rotated and enlarged", {.A = 2.5 * c, .B = -2.5 * s, .D = 2.5 * s, .E = 2.5 * c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Affine m = k.m;
    // The middle of the text's box (half the width along, half the x-height up).
    const double mx = width / 2, my = -4;
    m.C = 300 - (m.A * mx + m.B * my), m.F = 200 - (m.D * mx + m.E * my);
    TestImage img(600, 400);
    DrawStrikes(img, kBitmapText, face.get(), black, m);
    const inkStats ink = inkOf(img);
    // The upright face at the same area scale draws from the same strike.
    const double areaScale = std::sqrt(std::abs(m.A * m.E - m.B * m.D));
    TestImage upright(1200, 200);
    Draw(upright, kBitmapText, bitmaps->Face(16 * areaScale).get(), black, 10, 100);
    ASSERT_GT(inkOf(upright).amount, 0);
    EXPECT_NEAR(ink.amount / inkOf(upright).amount, 1, 0.06);
    EXPECT_NEAR(ink.CentreX(), 300, 0.1 * width * areaScale + 3);
    EXPECT_NEAR(ink.CentreY(), 200, 0.1 * width * areaScale + 3);
  }
  TestImage moved(400, 60), drawn(400, 60);
  DrawStrikes(moved, kBitmapText, face.get(), black, {.C = 7, .F = 40});
  Draw(drawn, kBitmapText, face.get(), black, 7, 40);
  EXPECT_TRUE(moved == drawn);
  // Fonts with outlines are the caller's to fill; a singular map draws nothing.
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  TestImage none(400, 60);
  DrawStrikes(none, "Outlines", testing::LoadFont(kDejaVuSans)->Face(16).get(), black,
              {.C = 7, .F = 40});
  DrawStrikes(none, kBitmapText, face.get(), black, {.A = 1, .B = 2, .C = 7, .D = 2, .E = 4});
  EXPECT_FALSE(anyInk(none, {}));
}

// Strike bitmaps of every kind unpack as the reader stores them, and colour ones draw in
// their own premultiplied colours, faded by the text colour's alpha, under any map.
TEST(DrawTest, StrikeBitmapsOfEveryKind) {
  using detail::StrikePixels;
  const Color16 black{0, 0, 0, 0xFFFF};
  auto alphaRow = [](const TestImage& img, int64_t y, int64_t x0, int64_t n) {
    std::vector<int> out;
    for (int64_t x = x0; x < x0 + n; ++x) out.push_back(img.At(x, y).A >> 8);
    return out;
  };
  struct CoverageCase {
    const char* name;
    StrikePixels pixels;
    int64_t width, pitch;
    std::vector<uint8_t> bytes;  // two rows
    std::vector<int> top, bottom;  // each row's coverage
  };
  const CoverageCase coverage[] = {
      {"mono", StrikePixels::Mono, 3, 1, {0b10100000, 0b01000000}, {255, 0, 255}, {0, 255, 0}},
      {"2-bit", StrikePixels::Gray2, 4, 1, {0b11100100, 0b00011011}, {255, 170, 85, 0},
       {0, 85, 170, 255}},
      {"4-bit", StrikePixels::Gray4, 2, 1, {0xF0, 0x8F}, {255, 0}, {136, 255}},
      {"8-bit", StrikePixels::Gray8, 2, 2, {9, 200, 255, 1}, {9, 200}, {255, 1}},
      {"bottom-up rows", StrikePixels::Gray8, 2, -2, {255, 1, 9, 200}, {9, 200}, {255, 1}},
  };
  for (const CoverageCase& k : coverage) {
    SCOPED_TRACE(k.name);
    TestImage img(8, 8);
    detail::DrawStrikeBitmap(img,
                             {.Pixels = k.pixels, .Width = k.width, .Height = 2, .Pitch = k.pitch,
                              .Bytes = k.bytes, .Left = 1, .Top = 3},
                             {.C = 2, .F = 5}, black);
    EXPECT_EQ(alphaRow(img, 2, 3, k.width), k.top);
    EXPECT_EQ(alphaRow(img, 3, 3, k.width), k.bottom);
  }
  // Rows whose bytes the buffer does not hold draw nothing.
  TestImage short_(8, 8);
  const std::vector<uint8_t> one{0xFF};
  detail::DrawStrikeBitmap(
      short_, {.Pixels = StrikePixels::Gray8, .Width = 1, .Height = 2, .Pitch = 1, .Bytes = one},
      {}, black);
  EXPECT_FALSE(anyInk(short_, {}));

  // Premultiplied BGRA: opaque red, half-covering green, nothing, opaque blue; a channel
  // above its alpha is cut to it.
  const std::vector<uint8_t> bgra{0, 0, 255, 255, 0, 128, 0, 128, 0, 0, 0, 0, 255, 0, 90, 255};
  const detail::StrikeBitmap colourGlyph{
      .Pixels = StrikePixels::BGRA, .Width = 2, .Height = 2, .Pitch = 8, .Bytes = bgra, .Top = 2};
  const Color16 red{0xFFFF, 0, 0, 0xFFFF}, green{0, 128 * 257, 0, 128 * 257};
  TestImage own(8, 8), faded(8, 8), enlarged(16, 16);
  detail::DrawStrikeBitmap(own, colourGlyph, {.C = 4, .F = 4}, black);
  EXPECT_EQ(own.At(4, 2), red);
  EXPECT_EQ(own.At(5, 2), green);
  EXPECT_EQ(own.At(4, 3), Color16{});
  EXPECT_EQ(own.At(5, 3), (Color16{90 * 257, 0, 0xFFFF, 0xFFFF}));
  // Half the text colour's alpha halves the glyph's, whatever the text colour is.
  detail::DrawStrikeBitmap(faded, colourGlyph, {.C = 4, .F = 4},
                           Color16{0x7FFF, 0x7FFF, 0, 0x7FFF});
  EXPECT_NEAR(faded.At(4, 2).R, 0x7FFF, 2);
  EXPECT_NEAR(faded.At(4, 2).A, 0x7FFF, 2);
  EXPECT_EQ(faded.At(4, 2).G, 0);
  // Enlarged four times, bilinear: the pixels by each texel's middle take their colour
  // mostly from it, and the ink grows sixteenfold.
  detail::DrawStrikeBitmap(enlarged, colourGlyph, {.A = 4, .C = 4, .E = 4, .F = 12}, black);
  auto mostly = [](Color16 p, uint16_t Color16::*channel) {
    return p.*channel > 0 && std::max({p.R, p.G, p.B}) == p.*channel;
  };
  EXPECT_TRUE(mostly(enlarged.At(6, 6), &Color16::R));
  EXPECT_TRUE(mostly(enlarged.At(9, 9), &Color16::B));
  EXPECT_TRUE(mostly(enlarged.At(9, 6), &Color16::G));
  EXPECT_NEAR(inkOf(enlarged).amount / inkOf(own).amount, 16, 0.5);
  for (int64_t y = 0; y < 16; ++y) {
    for (int64_t x = 0; x < 16; ++x) {
      const Color16 p = enlarged.At(x, y);
      ASSERT_TRUE(p.R <= p.A && p.G <= p.A && p.B <= p.A) << x << ", " << y;
    }
  }
}

// Faces of only bitmaps are refused nothing but what no route draws: a size no reader
// takes, or, by a route that draws only outlines, the font itself.
TEST(DrawTest, BitmapOnlyFontsAreCheckedForWhatCannotBeDrawn) {
  KIV_TEXT_REQUIRE_FONT(testing::kTerminusBitmaps);
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto bitmaps = testing::LoadFont(testing::kTerminusBitmaps);
  auto outlines = testing::LoadFont(kDejaVuSans);
  ASSERT_TRUE(bitmaps && outlines);
  auto chain = NewMultiFace({outlines->Face(13), bitmaps->Face(13)});
  ASSERT_TRUE(chain);
  for (const double size : {1.0, 13.0, 16.0, 40.0, 65535.0}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(CheckFace(*bitmaps->Face(size)));
    EXPECT_GT(Measure("Hello", bitmaps->Face(size).get()).first, 0);
    const base::Status outlinesOnly = CheckFace(*bitmaps->Face(size), false);
    ASSERT_FALSE(outlinesOnly);
    EXPECT_TRUE(base::Is(outlinesOnly.error(), ErrNoOutlines));
  }
  EXPECT_TRUE(CheckFace(**chain));
  EXPECT_TRUE(base::Is(CheckFace(**chain, false).error(), ErrNoOutlines));
  EXPECT_TRUE(CheckFace(*outlines->Face(13), false));
  for (const double size : {-1.0, 0.5}) {
    EXPECT_TRUE(base::Is(CheckFace(*bitmaps->Face(size)).error(), ErrFaceSize)) << size;
  }
  EXPECT_TRUE(HasBitmapOnlyFont(**chain));
  EXPECT_FALSE(HasBitmapOnlyFont(*outlines->Face(13)));
  EXPECT_FALSE(HasColorBitmapFont(**chain));
}

TEST(DrawTest, TabsDrawAsSpaces) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto face = testing::LoadFont(kDejaVuSans)->Face(12);
  const Color16 black{0, 0, 0, 0xFFFF};
  TestImage tab(200, 20), spaces(200, 20);
  Draw(tab, "a\tb", face.get(), black, 1, 14);
  Draw(spaces, "a        b", face.get(), black, 1, 14);
  EXPECT_EQ(tab, spaces);
}

TEST(DrawTest, MeasuredTextEndsWhereItsDrawingDoes) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto source = testing::LoadFont(kDejaVuSans);
  const Color16 black{0, 0, 0, 0xFFFF};
  struct Case {
    std::string text;
    Hinting hinting;
  };
  std::string avs, is;
  for (int i = 0; i < 10; i++) avs += "AV";
  for (int i = 0; i < 40; i++) is += "i";
  // Kerned pairs, unhinted advances, and tabs and control characters in between.
  for (const Case& c : {Case{avs, Hinting::Full}, Case{is, Hinting::None},
                        Case{"Wa	ToTy", Hinting::Vertical}}) {
    SCOPED_TRACE(fmt::format("{:?}", c.text));
    auto face = source->Face(16, {WithHinting(c.hinting)});
    // A bar after the text lands where the bar alone drawn at the measured width does.
    const double w = Measure(c.text, face.get()).first;
    TestImage whole(320, 24), bar(320, 24);
    Draw(whole, c.text + " |", face.get(), black, 0, 18);
    Draw(bar, " |", face.get(), black, w, 18);
    int64_t inked = 0;
    for (int64_t y = 0; y < 24; y++) {
      for (int64_t x = static_cast<int64_t>(w); x < 320; x++) {
        if (bar.At(x, y) == Color16{}) continue;
        ++inked;
        ASSERT_EQ(whole.At(x, y), bar.At(x, y)) << x << "," << y;
      }
    }
    EXPECT_GT(inked, 0);
  }
}

TEST(DrawTest, FallbackAndFilteredFacesDrawPerCharacter) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  KIV_TEXT_REQUIRE_FONT(testing::kDejaVuSansBold);
  auto sans = testing::LoadFont(kDejaVuSans)->Face(16);
  auto bold = testing::LoadFont(testing::kDejaVuSansBold)->Face(16);
  const Color16 black{0, 0, 0, 0xFFFF};

  // U+0378 is unassigned: neither face has it, so the first face draws its glyph 0.
  auto chain = NewMultiFace({sans, bold});
  ASSERT_TRUE(chain);
  TestImage viaChain(40, 24), direct(40, 24);
  Draw(viaChain, "\u0378", chain->get(), black, 2, 18);
  Draw(direct, "\u0378", sans.get(), black, 2, 18);
  EXPECT_EQ(viaChain, direct);
  EXPECT_TRUE(anyInk(direct, {}));

  // Only capitals pass: "AbC" draws A, then C right after it (no kerning between them).
  auto upper = NewFilteredFace(sans, {{65, 90}});
  ASSERT_TRUE(upper);
  TestImage filtered(60, 24), manual(60, 24);
  Draw(filtered, "AbC", upper->get(), black, 2, 18);
  Draw(manual, "A", sans.get(), black, 2, 18);
  Draw(manual, "C", sans.get(), black, 2 + sans->Advance("A"), 18);
  EXPECT_EQ(filtered, manual);
}

// Glyphs wholly outside the destination and the clip are neither rasterized nor looked
// up, however long the run: only those that land are.
TEST(DrawTest, OffTargetGlyphsCostNoRasterization) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto face = testing::LoadFont(kDejaVuSans)->Face(12);
  std::string run;
  while (run.size() < 200000) run += "Off target glyphs cost nothing. ";
  const Color16 black{0, 0, 0, 0xFFFF};
  struct Case {
    const char* name;
    double x, y;
    std::optional<DrawClip> clip;
    uint64_t most;
  };
  const Case cases[] = {
      {"runs off the right edge", 5, 50, std::nullopt, 160},
      {"above the target", 5, -40, std::nullopt, 0},
      {"starts far to the left", -100000, 50, std::nullopt, 160},
      {"clipped to a corner", 5, 50, DrawClip{.Bounds = {0, 0, 60, 100}, .Coverage = {}}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage img(800, 100);
    const detail::CoverageCacheStats before = detail::coverageCacheStats();
    Draw(img, run, face.get(), black, c.x, c.y, c.clip ? &*c.clip : nullptr);
    const detail::CoverageCacheStats after = detail::coverageCacheStats();
    const uint64_t touched = after.Hits - before.Hits + after.Misses - before.Misses;
    EXPECT_LE(touched, c.most);
    if (c.most > 0) {
      EXPECT_GT(touched, c.most / 8);
    }
  }
}

// Kept coverage draws the same pixels as fresh: a second run only finds, and matches the
// first byte for byte at every pen fraction, clipped or not.
TEST(DrawTest, KeptGlyphsDrawAsFreshOnes) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto face = testing::LoadFont(kDejaVuSans)->Face(13, {WithHinting(Hinting::Vertical)});
  const Color16 colour{30000, 2000, 500, 40000};
  auto draw = [&](const DrawClip* clip) {
    TestImage img(220, 120, Color16{1000, 2000, 3000, 30000});
    for (int line = 0; line < 6; ++line) {
      Draw(img, "Kept glyphs, fresh glyphs: 0123456789", face.get(), colour,
           -3.3 + 0.23 * line, 15.7 + 17.11 * line, clip);
    }
    return img;
  };
  const DrawClip round{.Bounds = {10, 10, 200, 100}, .Coverage = [](double x, double y) {
                         const double d = std::hypot(x - 105, y - 55);
                         return static_cast<uint8_t>(d < 60 ? 255 : d < 80 ? 128 : 0);
                       }};
  for (const DrawClip* clip : {static_cast<const DrawClip*>(nullptr), &round}) {
    const TestImage first = draw(clip);
    const detail::CoverageCacheStats before = detail::coverageCacheStats();
    const TestImage second = draw(clip);
    const detail::CoverageCacheStats after = detail::coverageCacheStats();
    EXPECT_EQ(after.Misses, before.Misses);
    EXPECT_GT(after.Hits, before.Hits);
    EXPECT_EQ(first, second);
  }
}

// Text that switches faces line by line, on fractional baselines, finds its glyphs in the
// drawing thread's own view once it has been drawn: the sizes of one glyph do not push
// each other out (a few keys that meet in the view's hash may still go to the shared
// cache; when one glyph's sizes shared a place, a fifth of the run did).
TEST(DrawTest, GlyphsOfSeveralSizesStayInTheThreadsView) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  std::shared_ptr<FontSource> font = testing::LoadFont(kDejaVuSans);
  const std::shared_ptr<Face> faces[] = {font->Face(12), font->Face(14), font->Face(16)};
  const Color16 black{0, 0, 0, 0xFFFF};
  TestImage img(400, 200);
  const auto lines = [&] {
    for (int line = 0; line < 12; ++line) {
      Draw(img, "The quick brown fox jumps over the lazy dog", faces[line % 3].get(), black, 4,
           12 + 7.25 * line);
    }
  };
  // A fresh thread starts with an empty view.
  std::thread([&] {
    lines();
    const detail::CoverageCacheStats before = detail::coverageCacheStats();
    lines();
    const detail::CoverageCacheStats after = detail::coverageCacheStats();
    EXPECT_EQ(after.Misses, before.Misses);
    EXPECT_GT(after.Hits, before.Hits);
    EXPECT_GE(after.ThreadHits - before.ThreadHits, (after.Hits - before.Hits) * 95 / 100);
  }).join();
}

// Labels at arbitrary places meet each glyph at many of its pen fractions: once drawn,
// thousands of such glyphs are found again in the drawing thread's own view, which stays
// within its budget.
TEST(DrawTest, LabelsAtManyPenFractionsStayInTheThreadsView) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto face = testing::LoadFont(kDejaVuSans)->Face(11);
  const Color16 black{0, 0, 0, 0xFFFF};
  TestImage img(800, 600);
  const auto labels = [&] {
    for (int i = 0; i < 1500; ++i) {
      const std::string label = std::to_string((i * 7919) % 2000 - 1000) + ".5";
      Draw(img, label, face.get(), black, 3 + std::fmod(i * 61.3791, 740),
           12 + std::fmod(i * 13.7153, 580));
    }
  };
  std::thread([&] {
    labels();
    const detail::CoverageCacheStats before = detail::coverageCacheStats();
    labels();
    const detail::CoverageCacheStats after = detail::coverageCacheStats();
    EXPECT_EQ(after.Misses, before.Misses);
    EXPECT_GT(after.Hits - before.Hits, 6000u);
    EXPECT_GE(after.ThreadHits - before.ThreadHits, (after.Hits - before.Hits) * 95 / 100);
    EXPECT_GT(after.ThreadHeldBytes, 0u);
    EXPECT_LE(after.ThreadHeldBytes, detail::kThreadViewBytes);
  }).join();
}

// A clip that gives its coverage a block at a time draws the pixels the same clip given
// per pixel draws, for kept glyphs and for glyphs too large to keep, blocks it covers
// fully included; Draw then asks for blocks only.
TEST(DrawTest, ClipBlocksDrawAsClipPixelsDo) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  const std::shared_ptr<FontSource> source = testing::LoadFont(kDejaVuSans);
  const auto at = [](double x, double y) {
    const double d = std::hypot(x - 105, y - 55);
    return static_cast<uint8_t>(d < 40 ? 255 : d < 70 ? 100 + static_cast<int>(d) : 0);
  };
  int pixelCalls = 0, blockCalls = 0, fullBlocks = 0;
  const auto perPixel = [&](double x, double y) {
    ++pixelCalls;
    return at(x, y);
  };
  const DrawClip pixels{.Bounds = {10, 10, 200, 100}, .Coverage = perPixel};
  const DrawClip blocks{
      .Bounds = {10, 10, 200, 100},
      .Coverage = perPixel,
      .CoverageRect = [&](int64_t x0, int64_t y0, int64_t w, int64_t h, std::span<uint8_t> out) {
        ++blockCalls;
        std::vector<uint8_t> block;
        for (int64_t r = 0; r < h; ++r) {
          for (int64_t i = 0; i < w; ++i) {
            block.push_back(
                at(static_cast<double>(x0 + i) + 0.5, static_cast<double>(y0 + r) + 0.5));
          }
        }
        if (std::all_of(block.begin(), block.end(), [](uint8_t k) { return k == 255; })) {
          ++fullBlocks;
          return false;
        }
        std::copy(block.begin(), block.end(), out.begin());
        return true;
      }};
  const Color16 colour{30000, 2000, 500, 40000}, page{1000, 2000, 3000, 30000};
  for (const int size : {13, 300}) {  // at 300 pixels a glyph is too large to keep
    SCOPED_TRACE(size);
    auto face = source->Face(size);
    const std::string text = size < 100 ? "Blocks of clip coverage: 0123456789" : "W@";
    TestImage want(220, 120, page), got(220, 120, page);
    for (int line = 0; line < 6; ++line) {
      Draw(want, text, face.get(), colour, -3.3 + 0.23 * line, 15.7 + 17.11 * line, &pixels);
    }
    pixelCalls = 0;
    for (int line = 0; line < 6; ++line) {
      Draw(got, text, face.get(), colour, -3.3 + 0.23 * line, 15.7 + 17.11 * line, &blocks);
    }
    EXPECT_EQ(got, want);
    EXPECT_GT(blockCalls, 0);
    EXPECT_EQ(pixelCalls, 0);
  }
  EXPECT_GT(fullBlocks, 0);
}

// Each thread keeps its own view of the kept glyphs: threads drawing the same text at once
// draw what one thread draws alone.
TEST(DrawTest, ThreadsDrawAsOneThreadDoes) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  const std::shared_ptr<FontSource> source = testing::LoadFont(kDejaVuSans);
  auto draw = [&](int size) {
    TestImage img(300, 60, Color16{65535, 65535, 65535, 65535});
    auto face = source->Face(size);
    for (int line = 0; line < 3; ++line) {
      Draw(img, "Threads draw alike: AVAWAY 0123456789", face.get(), Color16{0, 0, 0, 0xFFFF},
           2.5 + 0.25 * line, 15 + 18 * line);
    }
    return img;
  };
  std::vector<TestImage> alone;
  for (int t = 0; t < 4; ++t) alone.push_back(draw(11 + t));
  std::vector<std::optional<TestImage>> together(4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) together[static_cast<size_t>(t)] = draw(11 + (t + i) % 4);
      });
    }
  }
  for (int t = 0; t < 4; ++t) {
    ASSERT_TRUE(together[static_cast<size_t>(t)]);
    EXPECT_TRUE(*together[static_cast<size_t>(t)] == alone[static_cast<size_t>((t + 2) % 4)])
        << "thread " << t;
  }
}

}  // namespace
}  // namespace kiv::text
