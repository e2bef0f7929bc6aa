#include "kiv/pixmap.h"

#include <algorithm>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace kiv {
namespace {

std::vector<uint8_t> Bytes(const Pixmap& pm, int64_t x, int64_t y) {
  auto d = pm.Data().subspan((x + y * pm.Width()) * 4, 4);
  return {d.begin(), d.end()};
}

TEST(PixmapTest, NewIsTransparentWithTightStride) {
  const Pixmap pm = NewPixmap(3, 2);
  EXPECT_EQ(pm.Width(), 3);
  EXPECT_EQ(pm.Height(), 2);
  EXPECT_EQ(pm.Data().size(), 24u);
  EXPECT_TRUE(std::all_of(pm.Data().begin(), pm.Data().end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(pm.Bounds(), (image::Rectangle{0, 0, 3, 2}));
  EXPECT_THROW(NewPixmap(-1, 2), base::PanicError);
  EXPECT_EQ(Mask(4, 5).Bounds(), (image::Rectangle{0, 0, 4, 5}));
}

TEST(PixmapTest, SetPixelPremultipliesAndTruncates) {
  struct Case {
    RGBA c;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {{1, 0.5, 0, 0.5}, {127, 63, 0, 127}},
      {{2, -1, 0, 1}, {255, 0, 0, 255}},
      {{0.999, 1, 0, 1}, {254, 255, 0, 255}},
  };
  for (const Case& c : cases) {
    Pixmap pm(4, 4);
    pm.SetPixel(2, 1, c.c);
    EXPECT_EQ(Bytes(pm, 2, 1), c.want);
    EXPECT_EQ(pm.Data()[(2 + 1 * 4) * 4 - 1], 0);  // the neighbour is untouched
  }
}

TEST(PixmapTest, OutsideWritesAndReadsAreIgnored) {
  Pixmap pm(4, 3);
  pm.Clear(Black);
  const std::vector<uint8_t> before(pm.Data().begin(), pm.Data().end());
  for (auto [x, y] : {std::pair<int64_t, int64_t>{-1, 0}, {4, 0}, {0, -1}, {0, 3}}) {
    pm.SetPixel(x, y, {1, 1, 1, 1});
    pm.setPremul(x, y, 1, 1, 1, 1);
    pm.Set(x, y, image::Color16{65535, 65535, 65535, 65535});
    EXPECT_EQ(pm.At(x, y), (image::Color16{}));
    EXPECT_EQ(pm.getPremul(x, y), (RGBA{}));
  }
  EXPECT_EQ(std::vector<uint8_t>(pm.Data().begin(), pm.Data().end()), before);
}

TEST(PixmapTest, ClearAndDrawableInterface) {
  Pixmap pm(2, 2);
  pm.Clear(Black);
  EXPECT_EQ(Bytes(pm, 1, 1), (std::vector<uint8_t>{0, 0, 0, 255}));
  pm.Clear(Transparent);
  EXPECT_TRUE(std::all_of(pm.Data().begin(), pm.Data().end(), [](uint8_t b) { return b == 0; }));
  for (const auto& [colour, bytes] :
       {std::pair<RGBA, std::vector<uint8_t>>{{1, 1, 1, 1}, {255, 255, 255, 255}},
        {{1, 0.5, 0, 0.5}, {127, 63, 0, 127}}}) {
    Pixmap three(3, 1);
    three.Clear(colour);
    for (int64_t x = 0; x < 3; ++x) EXPECT_EQ(Bytes(three, x, 0), bytes);
  }

  pm.setPremul(0, 1, 0.5, 0.25, 1, 1);
  EXPECT_EQ(Bytes(pm, 0, 1), (std::vector<uint8_t>{127, 63, 255, 255}));
  EXPECT_EQ(pm.At(0, 1), image::Color16::FromRGBA8(127, 63, 255, 255));
  EXPECT_DOUBLE_EQ(pm.getPremul(0, 1).R, 127 / 255.0);

  // Set reads a 16-bit premultiplied colour: half-transparent white.
  image::DrawableImage& img = pm;
  img.Set(1, 0, image::Color16{32768, 32768, 32768, 32768});
  EXPECT_EQ(Bytes(pm, 1, 0), (std::vector<uint8_t>{127, 127, 127, 127}));
  img.Set(1, 1, image::Color16{5000, 0, 0, 0});  // alpha 0: transparent
  EXPECT_EQ(Bytes(pm, 1, 1), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// The row blend writes exactly the bytes a Set per pixel writes, across colours,
// coverages and backgrounds, multiples of 257 (where the doubles decide) included.
TEST(PixmapTest, CoverageRowsBlendAsPixelsDo) {
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  };
  const uint8_t levels[] = {0, 1, 2, 127, 128, 200, 254, 255};
  std::vector<image::Color16> colours;
  for (uint8_t a : levels) {
    for (uint8_t v : levels) {
      const uint32_t p = uint32_t{v} * 257 * a / 255;
      colours.push_back({static_cast<uint16_t>(p), static_cast<uint16_t>(p / 2),
                         static_cast<uint16_t>(p / 3), static_cast<uint16_t>(a * 257)});
    }
  }
  for (int i = 0; i < 64; ++i) {
    const uint16_t a = static_cast<uint16_t>(next() * 257 + next());
    colours.push_back({static_cast<uint16_t>(a / 3), static_cast<uint16_t>(a / 2), a, a});
  }
  constexpr int64_t kW = 256;
  std::vector<uint8_t> coverage(kW);
  for (int64_t i = 0; i < kW; ++i) coverage[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  for (const image::Color16 colour : colours) {
    Pixmap rows(kW, 4), pixels(kW, 4);
    for (size_t i = 0; i < rows.Data().size(); ++i) {
      // Premultiplied backgrounds: channels no larger than alpha.
      // Half the pixels opaque, as under most text.
      const uint8_t alpha = i % 4 != 3 ? 0 : (i / 4) % 2 == 0 ? 255 : next();
      rows.Data()[i] = pixels.Data()[i] = alpha;
    }
    for (size_t i = 0; i + 3 < rows.Data().size(); i += 4) {
      const uint8_t a = rows.Data()[i + 3];
      for (size_t c = 0; c < 3; ++c) {
        rows.Data()[i + c] = pixels.Data()[i + c] = static_cast<uint8_t>(a == 0 ? 0 : next() % (a + 1));
      }
    }
    for (int64_t y = 0; y < 4; ++y) {
      rows.BlendCoverageRow(0, y, coverage, colour);
      pixels.image::DrawableImage::BlendCoverageRow(0, y, coverage, colour);
    }
    ASSERT_TRUE(std::equal(rows.Data().begin(), rows.Data().end(), pixels.Data().begin()))
        << colour.R << "," << colour.G << "," << colour.B << "," << colour.A;
  }
}

// Opaque colours of whole bytes (all text of the drawing context) take the blend's fast
// route over opaque pixels: every colour byte in every channel, every coverage and every
// pixel byte give the bytes a Set per pixel gives; translucent pixels among them take the
// general blend.
TEST(PixmapTest, OpaqueColourBlocksBlendAsPixelsDoForEveryByte) {
  constexpr int64_t kW = 256, kOpaqueRows = 256, kH = kOpaqueRows + 3;
  std::vector<uint8_t> coverage(static_cast<size_t>(kW * kH));
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) {
      // Opaque rows: coverage x over pixel byte y. The last rows: runs of four pixels
      // with some empty or full coverage.
      coverage[static_cast<size_t>(y * kW + x)] =
          static_cast<uint8_t>(y < kOpaqueRows ? x : x % 3 == 0 ? 0 : x % 5 == 0 ? 255 : x * 7);
    }
  }
  uint32_t state = 777;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  };
  Pixmap background(kW, kH);
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) {
      uint8_t* p = background.Data().data() + (y * kW + x) * 4;
      const uint8_t alpha = y < kOpaqueRows || x % 7 < 4 ? 255 : next();
      if (y < kOpaqueRows) {
        p[0] = static_cast<uint8_t>(y), p[1] = static_cast<uint8_t>(255 - y);
        p[2] = static_cast<uint8_t>(y * 7);
      } else {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(next() % (alpha + 1));
      }
      p[3] = alpha;
    }
  }
  // Colour bytes 3k, 3k + 1 and 3k + 2 in R, G and B: every byte in one channel.
  for (int k = 0; k < 86; ++k) {
    const auto byte = [&](int v) { return static_cast<uint8_t>(std::min(v, 255)); };
    const image::Color16 colour =
        image::Color16::FromRGBA8(byte(3 * k), byte(3 * k + 1), byte(3 * k + 2), 255);
    Pixmap block = background, pixels = background;
    block.BlendCoverageRect(0, 0, kW, kH, coverage, kW, colour);
    for (int64_t y = 0; y < kH; ++y) {
      pixels.image::DrawableImage::BlendCoverageRow(
          0, y, std::span(coverage).subspan(static_cast<size_t>(y * kW), kW), colour);
    }
    ASSERT_TRUE(std::equal(block.Data().begin(), block.Data().end(), pixels.Data().begin()))
        << "colour bytes " << 3 * k;
  }
}

// Colours as the drawing context passes them: straight bytes premultiplied in 16 bits.
image::Color16 Premultiplied16(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  const auto channel = [a](uint8_t v) {
    return static_cast<uint16_t>(uint32_t{v} * 257 * a / 255);
  };
  return {channel(r), channel(g), channel(b), static_cast<uint16_t>(a * 257)};
}

// Blends colour through coverage block (kW wide) over background both ways and says
// whether the block blend wrote the bytes a Set per pixel writes.
::testing::AssertionResult BlendsAsPixelsDo(const Pixmap& background,
                                            const std::vector<uint8_t>& coverage,
                                            image::Color16 colour) {
  const int64_t w = background.Width(), h = background.Height();
  Pixmap block = background, pixels = background;
  block.BlendCoverageRect(0, 0, w, h, coverage, w, colour);
  for (int64_t y = 0; y < h; ++y) {
    pixels.image::DrawableImage::BlendCoverageRow(
        0, y, std::span(coverage).subspan(static_cast<size_t>(y * w), static_cast<size_t>(w)),
        colour);
  }
  const auto [got, want] =
      std::mismatch(block.Data().begin(), block.Data().end(), pixels.Data().begin());
  if (got == block.Data().end()) return ::testing::AssertionSuccess();
  const size_t at = static_cast<size_t>(got - block.Data().begin()) / 4 * 4;
  const uint8_t* d = background.Data().data() + at;
  return ::testing::AssertionFailure()
         << "colour " << colour.R << "," << colour.G << "," << colour.B << "," << colour.A
         << " coverage " << int{coverage[at / 4]} << " over " << int{d[0]} << "," << int{d[1]}
         << "," << int{d[2]} << "," << int{d[3]} << ": byte " << (got - block.Data().begin()) % 4
         << " is " << int{*got} << ", not " << int{*want};
}

// Any colour over any pixels: colours of every alpha byte (and 16-bit ones, some with a
// channel above their alpha) through every coverage, over groups of four transparent,
// opaque, translucent and mixed pixels and over bytes no premultiplied pixel has, give
// the bytes a Set per pixel gives. Among them are the bytes that the per-pixel blend's
// doubles decide (a colour channel at a multiple of 257 under a translucent alpha).
TEST(PixmapTest, AnyColourBlocksBlendAsPixelsDoForEveryCoverage) {
  uint32_t state = 4242;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  };
  constexpr int64_t kW = 256, kH = 12;  // coverage x in column x
  std::vector<uint8_t> coverage(static_cast<size_t>(kW * kH));
  for (size_t i = 0; i < coverage.size(); ++i) coverage[i] = static_cast<uint8_t>(i);
  Pixmap background(kW, kH);
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) {
      uint8_t* p = background.Data().data() + (y * kW + x) * 4;
      // Rows 0-2 transparent, 3-4 opaque, 5-8 translucent, 9-10 a mix within each four,
      // 11 any bytes at all, with an alpha of 0 in every third pixel.
      const int64_t kind = y < 9 ? y : y < 11 ? x % 5 : 11;
      const uint8_t alpha = kind < 3 || (kind == 11 && x % 3 == 0) ? 0 : kind < 5 ? 255 : next();
      for (int c = 0; c < 3; ++c)
        p[c] = kind == 11 ? next() : static_cast<uint8_t>(next() % (alpha + 1));
      p[3] = alpha;
    }
  }
  std::vector<image::Color16> colours;
  for (int a = 0; a < 256; ++a) {
    colours.push_back(Premultiplied16(next(), next(), next(), static_cast<uint8_t>(a)));
  }
  colours.push_back(Premultiplied16(255, 255, 255, 255));
  colours.push_back(Premultiplied16(0, 0, 0, 128));
  colours.push_back({60000, 1000, 5, 2});  // channels far above a faint alpha
  for (int i = 0; i < 24; ++i) {
    const uint16_t a = static_cast<uint16_t>(next() << 8 | next());
    const uint16_t r = static_cast<uint16_t>(next() << 8 | next());
    colours.push_back(
        {static_cast<uint16_t>(r % (a + 1u)), static_cast<uint16_t>(a / 3), i % 3 == 0 ? r : a, a});
  }
  for (const image::Color16 colour : colours) {
    ASSERT_TRUE(BlendsAsPixelsDo(background, coverage, colour));
  }
}

// Translucent colours over translucent pixels: every coverage over every byte of a
// colour channel, under pixel alphas from faint to opaque.
TEST(PixmapTest, TranslucentColourBlocksBlendAsPixelsDoForEveryByte) {
  constexpr int64_t kW = 256, kH = 256;  // coverage x over channel byte y
  std::vector<uint8_t> coverage(static_cast<size_t>(kW * kH));
  for (size_t i = 0; i < coverage.size(); ++i) coverage[i] = static_cast<uint8_t>(i);
  const image::Color16 colours[] = {Premultiplied16(255, 255, 255, 64),
                                    Premultiplied16(26, 26, 26, 200),
                                    Premultiplied16(51, 153, 230, 128)};
  for (const uint8_t alpha : {1, 128, 255}) {
    Pixmap background(kW, kH);
    for (int64_t y = 0; y < kH; ++y) {
      for (int64_t x = 0; x < kW; ++x) {
        uint8_t* p = background.Data().data() + (y * kW + x) * 4;
        p[0] = static_cast<uint8_t>(y * alpha / 255), p[1] = static_cast<uint8_t>(y);
        p[2] = static_cast<uint8_t>((255 - y) * alpha / 255), p[3] = alpha;
      }
    }
    for (const image::Color16 colour : colours) {
      ASSERT_TRUE(BlendsAsPixelsDo(background, coverage, colour)) << "pixel alpha " << int{alpha};
    }
  }
}

// A block blend is a Set per pixel of each of its rows, cut to the pixmap, with the rows
// stride bytes apart, whatever its width (the fast blend works four pixels at a time),
// whatever lies past its end and whether or not its coverage goes on past its last byte
// (the fast blend reads a row's last bytes as one word where it can); a block its
// coverage cannot fill is a programming error.
TEST(PixmapTest, CoverageBlocksBlendAsPixelsDo) {
  constexpr int64_t kStride = 13, kW = 12, kH = 8;
  std::vector<uint8_t> coverage(static_cast<size_t>(kStride * 9));
  for (size_t i = 0; i < coverage.size(); ++i) coverage[i] = static_cast<uint8_t>(i * 37 + 1);
  const image::Color16 colours[] = {image::Color16::FromRGBA8(20, 40, 200, 255),
                                    image::Color16{1000, 2000, 3000, 40000}};
  const struct {
    int64_t x0, y0, width, height;
  } cases[] = {{2, 1, 11, 9}, {-3, -2, 10, 9}, {5, 4, 13, 9}, {0, 0, 1, 1},  {3, 3, 0, 4},
               {1, 0, 1, 8},  {4, 0, 2, 8},   {2, 1, 3, 7},  {6, 0, 5, 8},  {3, 2, 7, 6},
               {9, 0, 3, 8},  {10, 0, 2, 8},  {11, 1, 1, 7}, {7, 0, 6, 8},  {-2, 0, 5, 8}};
  // Columns of opaque and translucent pixels, so that the pixels past a block's end are
  // of either kind.
  Pixmap background(kW, kH);
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) {
      const bool opaque = (x + y) % 3 != 0;
      background.SetPixel(x, y, RGBA{0.1 * static_cast<double>(x % 7), 0.9, 0.4,
                                     opaque ? 1 : 0.5});
    }
  }
  for (const image::Color16 colour : colours) {
    for (const auto& c : cases) {
      // The block's bytes alone, in a vector of their own so that a read past them shows.
      const std::vector<uint8_t> exact(
          coverage.begin(),
          coverage.begin() + std::max<int64_t>((c.height - 1) * kStride + c.width, 0));
      const std::vector<uint8_t>* const blocks[] = {&coverage, &exact};
      for (const std::vector<uint8_t>* cov : blocks) {
        if (c.width == 0 && cov == &exact) continue;
        Pixmap block = background, pixels = background;
        block.BlendCoverageRect(c.x0, c.y0, c.width, c.height, *cov, kStride, colour);
        for (int64_t r = 0; r < c.height; ++r) {
          pixels.image::DrawableImage::BlendCoverageRow(
              c.x0, c.y0 + r,
              std::span(coverage).subspan(static_cast<size_t>(r * kStride),
                                          static_cast<size_t>(c.width)),
              colour);
        }
        EXPECT_TRUE(std::equal(block.Data().begin(), block.Data().end(), pixels.Data().begin()))
            << c.x0 << "," << c.y0 << " " << c.width << "x" << c.height << " alpha " << colour.A
            << (cov == &exact ? " (coverage ending at the block)" : "");
      }
    }
  }
  Pixmap pm(4, 4);
  EXPECT_THROW(pm.BlendCoverageRect(0, 0, 4, 2, std::span(coverage).first(16), 13, colours[0]),
               base::PanicError);
  EXPECT_THROW(pm.BlendCoverageRect(0, 0, 4, 2, coverage, 3, colours[0]), base::PanicError);
}

}  // namespace
}  // namespace kiv
