// Text engines and their data, without a device: byte layouts, layout arithmetic and the
// failures that make a run fall back to the CPU.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>

#include "kiv/internal/gpu/glyph_mask_engine.h"
#include "kiv/internal/gpu/msdf_text_engine.h"
#include "kiv/internal/gpu/text_data.h"
#include "kiv/text/draw.h"
#include "kiv/text/font_source.h"
#include "kiv/text/font_testing.h"

namespace kiv::internal::gpu {
namespace {

using text::testing::kDejaVuSans;

float f32At(std::span<const uint8_t> b, size_t offset) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(b[offset + i]) << (8 * i);
  return std::bit_cast<float>(bits);
}

std::vector<float> floats(std::span<const uint8_t> b) {
  std::vector<float> out;
  for (size_t i = 0; i + 4 <= b.size(); i += 4) out.push_back(f32At(b, i));
  return out;
}

TEST(TextDataTest, VertexBytesFollowTheQuadCorners) {
  const TextQuad q{1, 2, 3, 4, 0.25f, 0.5f, 0.75f, 1};
  EXPECT_EQ(
      floats(buildTextVertexData(std::span(&q, 1))),
      (std::vector<float>{1, 2, 0.25f, 0.5f, 3, 2, 0.75f, 0.5f, 3, 4, 0.75f, 1, 1, 4, 0.25f, 1}));
  const GlyphMaskQuad g{1, 2, 3, 4, 0.25f, 0.5f, 0.75f, 1};
  EXPECT_EQ(buildGlyphMaskVertexData(std::span(&g, 1)), buildTextVertexData(std::span(&q, 1)));
  EXPECT_TRUE(buildTextVertexData({}).empty());
}

TEST(TextDataTest, IndicesAreThirtyTwoBitAndDoNotWrap) {
  const std::vector<uint8_t> two = buildTextIndexData(2);
  ASSERT_EQ(two.size(), 2 * textQuadIndexBytes);
  std::vector<uint32_t> got;
  for (size_t i = 0; i < two.size(); i += 4) got.push_back(std::bit_cast<uint32_t>(f32At(two, i)));
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4}));
  // Quad 16,384 starts at vertex 65,536, where 16-bit indices would restart at 0.
  const std::vector<uint32_t> many = generateQuadIndices(20000);
  ASSERT_EQ(many.size(), 6u * 20000);
  EXPECT_EQ(many[6 * 16384], 65536u);
  EXPECT_EQ(many.back(), 4u * 19999);
}

TEST(TextDataTest, UniformLayouts) {
  const kiv::Matrix m{1, 2, 3, 4, 5, 6};
  const std::vector<float> transform = {1, 4, 0, 0, 2, 5, 0, 0, 0, 0, 1, 0, 3, 6, 0, 1};
  auto with = [&](std::vector<float> tail) {
    std::vector<float> v = transform;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(floats(makeTextUniform({1, 0, 0, 0.5}, m, 4, 1024)),
            with({0.5f, 0, 0, 0.5f, 4, 1024, 0, 0}));
  EXPECT_EQ(floats(makeGlyphMaskUniform(m, {0.5f, 0, 0, 0.5f})), with({0.5f, 0, 0, 0.5f}));
  EXPECT_EQ(floats(makeGlyphMaskLCDUniform(m, 1024, 512, {0.1f, 0.2f, 0.3f, 0.4f})),
            with({0.1f, 0.2f, 0.3f, 0.4f, 1024, 512, 0, 0}));
}

TEST(TextDataTest, ProjectionMapsTheViewportCornersToClipSpace) {
  const kiv::Matrix p = projectTransform(200, 100, kiv::Matrix{});
  EXPECT_EQ(p.TransformPoint({0, 0}), (kiv::Point{-1, 1}));
  EXPECT_EQ(p.TransformPoint({200, 100}), (kiv::Point{1, -1}));
  // The user matrix applies first: a scale of 2 reaches the far corner from (100, 50).
  EXPECT_EQ(projectTransform(200, 100, kiv::Matrix{2, 0, 0, 0, 2, 0}).TransformPoint({100, 50}),
            (kiv::Point{1, -1}));
}

TEST(TextDataTest, RGBToRGBA) {
  const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(rgbToRGBA(rgb, 2, 1), (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  EXPECT_TRUE(rgbToRGBA(rgb, 2, 2).empty());
  EXPECT_TRUE(rgbToRGBA(rgb, INT64_MAX, INT64_MAX).empty());
  EXPECT_TRUE(rgbToRGBA(rgb, 0, 1).empty());
}

class TextEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
    source_ = text::testing::LoadFont(kDejaVuSans);
    ASSERT_NE(source_, nullptr);
  }
  std::shared_ptr<text::Face> Face(double size) { return source_->Face(size); }

  std::shared_ptr<text::FontSource> source_;
};

// Distinct glyphs enough to fill a few small atlases.
constexpr std::string_view kManyGlyphs = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kAlphabet = kManyGlyphs.substr(0, 26);

TEST_F(TextEngineTest, MSDFQuadsScaleOneFieldPerGlyph) {
  GPUTextEngine engine;
  const kiv::RGBA color{1, 0, 0, 0.5};
  auto small = engine.LayoutText(Face(12).get(), "H", 200, 100, 10, 50, color, {}, 1);
  auto large = engine.LayoutText(Face(96).get(), "H", 200, 100, 10, 50, color, {}, 1);
  ASSERT_TRUE(small && large);
  ASSERT_EQ(small->size(), 1u);
  ASSERT_EQ(large->size(), 1u);
  const TextQuad& s = (*small)[0].Quads.at(0);
  const TextQuad& l = (*large)[0].Quads.at(0);
  // One 64-pixel field serves both sizes; only the quad scales (12/64 and 96/64).
  EXPECT_EQ(std::tie(s.U0, s.V0, s.U1, s.V1), std::tie(l.U0, l.V0, l.U1, l.V1));
  EXPECT_NEAR((l.X1 - l.X0) / (s.X1 - s.X0), 8.0, 1e-4);
  EXPECT_NEAR(l.X0 - 10, 8 * (s.X0 - 10), 1e-3);
  EXPECT_LT(s.Y0, 50);  // above the baseline
  const TextBatch& b = (*small)[0];
  EXPECT_EQ(b.Color, color);
  EXPECT_EQ(b.PxRange, 8);
  EXPECT_EQ(b.AtlasSize, 1024);
  EXPECT_EQ(b.AtlasIndex, 0);
  EXPECT_EQ(b.Transform.TransformPoint({200, 100}), (kiv::Point{1, -1}));
  EXPECT_EQ(engine.DirtyAtlases(), std::vector<int64_t>{0});
  const GPUTextEngine::AtlasData data = engine.AtlasRGBAData(0);
  EXPECT_EQ(data.Width, 1024);
  EXPECT_EQ(data.RGBA.size(), 4u * 1024 * 1024);
  EXPECT_TRUE(engine.AtlasRGBAData(1).RGBA.empty());
  engine.MarkClean(0);
  EXPECT_TRUE(engine.DirtyAtlases().empty());
}

TEST_F(TextEngineTest, MSDFEmptyRunsAndBadInput) {
  GPUTextEngine engine;
  const kiv::RGBA c{0, 0, 0, 1};
  auto face = Face(20);
  for (auto r : {engine.LayoutText(nullptr, "A", 100, 100, 0, 0, c, {}, 1),
                 engine.LayoutText(face.get(), "", 100, 100, 0, 0, c, {}, 1),
                 engine.LayoutText(face.get(), "   ", 100, 100, 0, 0, c, {}, 1)}) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(r->empty());
  }
  EXPECT_FALSE(engine.LayoutText(face.get(), "A", 100, 100, NAN, 0, c, {}, 1));
  EXPECT_FALSE(engine.LayoutText(face.get(), "A", 100, 100, 0, 0, c, {1, 0, INFINITY, 0, 1, 0}, 1));
  EXPECT_FALSE(engine.LayoutText(face.get(), "A", 0, 100, 0, 0, c, {}, 1));
}

// A font of only bitmaps has no outlines to make fields of: the MSDF route refuses it
// (for the routes that draw strikes) rather than drawing nothing, at a strike's size too.
TEST_F(TextEngineTest, MSDFRefusesFontsOfOnlyBitmaps) {
  KIV_TEXT_REQUIRE_FONT(text::testing::kTerminusBitmaps);
  auto bitmaps = text::testing::LoadFont(text::testing::kTerminusBitmaps);
  ASSERT_NE(bitmaps, nullptr);
  GPUTextEngine engine;
  auto r = engine.LayoutText(bitmaps->Face(16).get(), "A", 100, 100, 0, 20, {0, 0, 0, 1}, {}, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), text::ErrNoOutlines)) << r.error().Message();
}

// A run over two atlases gives a batch per atlas, each naming its own; a run that finds
// every atlas full fails instead of losing glyphs.
TEST_F(TextEngineTest, MSDFBatchPerAtlasAndFullAtlasFails) {
  // 256-pixel atlases hold 3 × 3 cells of 64 pixels.
  GPUTextEngine two({.Size = 256, .GlyphSize = 64, .Padding = 2, .MaxAtlases = 2});
  auto r = two.LayoutText(Face(16).get(), "ABCDE FGHIJKL", 400, 100, 0, 20, {0, 0, 0, 1}, {}, 1);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].AtlasIndex, 0);
  EXPECT_EQ((*r)[0].Quads.size(), 9u);
  EXPECT_EQ((*r)[1].AtlasIndex, 1);
  EXPECT_EQ((*r)[1].Quads.size(), 3u);
  EXPECT_EQ(two.DirtyAtlases(), (std::vector<int64_t>{0, 1}));

  GPUTextEngine one({.Size = 256, .GlyphSize = 64, .Padding = 2, .MaxAtlases = 1});
  auto full = one.LayoutText(Face(16).get(), "ABCDEFGHIJ", 400, 100, 0, 20, {0, 0, 0, 1}, {}, 1);
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().Message().find("msdf layout: atlas for glyph"), std::string::npos)
      << full.error().Message();
  // Glyphs already stored keep drawing.
  EXPECT_TRUE(one.LayoutText(Face(16).get(), "ABC", 400, 100, 0, 20, {0, 0, 0, 1}, {}, 1));
}

// With every atlas full, a run evicts the least recently used atlas that neither it nor
// the queued batches (inUse) sample, and carries on there; when all are sampled it fails
// with the full error, for the caller to draw the queued batches first.
TEST_F(TextEngineTest, FullAtlasesEvictOnlyWhatNothingSamples) {
  const kiv::RGBA black{0, 0, 0, 1};
  const auto pagesOf = [](const auto& batches) {
    std::set<int64_t> pages;
    size_t quads = 0;
    for (const auto& b : batches) {
      if constexpr (requires { b.AtlasPageIndex; }) {
        pages.insert(b.AtlasPageIndex);
      } else {
        pages.insert(b.AtlasIndex);
      }
      quads += b.Quads.size();
    }
    return std::pair{pages, quads};
  };
  const AtlasesInUse both = [] { return std::vector<int64_t>{0, 1}; };
  const AtlasesInUse second = [] { return std::vector<int64_t>{1}; };
  {
    SCOPED_TRACE("MSDF: two atlases of 3 x 3 cells");
    GPUTextEngine msdf({.Size = 256, .GlyphSize = 64, .Padding = 2, .MaxAtlases = 2});
    auto first = msdf.LayoutText(Face(16).get(), "ABCDEFGHIJKL", 400, 100, 0, 20, black, {}, 1);
    ASSERT_TRUE(first.has_value());
    auto refused = msdf.LayoutText(Face(16).get(), "abcdefghijkl", 400, 100, 0, 20, black, {}, 1, both);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(base::As<text::msdf::AtlasFullError>(refused.error()), nullptr);
    EXPECT_EQ(msdf.Evictions(), 0u);
    auto evicting = msdf.LayoutText(Face(16).get(), "abcdefghijkl", 400, 100, 0, 20, black, {}, 1, second);
    ASSERT_TRUE(evicting.has_value()) << evicting.error().Message();
    EXPECT_EQ(msdf.Evictions(), 1u);
    EXPECT_EQ(pagesOf(*evicting), (std::pair{std::set<int64_t>{0, 1}, size_t{12}}));
    // "JKL" kept their cells in atlas 1.
    auto kept = msdf.LayoutText(Face(16).get(), "JKL", 400, 100, 0, 20, black, {}, 1, both);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)[0].AtlasIndex, 1);
    EXPECT_EQ((*kept)[0].Quads.back().U0, (*first)[1].Quads.back().U0);
  }
  {
    SCOPED_TRACE("glyph masks: two pages of 64 pixels");
    GlyphMaskEngine masks({.Size = 64, .Padding = 1, .MaxAtlases = 2, .MaxEntries = 100},
                          text::LCDLayoutNone);
    auto first = masks.LayoutText(Face(16).get(), kAlphabet, 400, 100, 0, 20, black, {}, 1);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(pagesOf(*first).first, (std::set<int64_t>{0, 1}));
    // Capitals twice the size: none fits among page 0's rows, a few below page 1's.
    auto refused = masks.LayoutText(Face(32).get(), "ABCDEFGH", 400, 100, 0, 40, black, {}, 1, both);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(base::As<text::GlyphMaskAtlasFullError>(refused.error()), nullptr);
    EXPECT_EQ(masks.Evictions(), 0u);
    auto evicting = masks.LayoutText(Face(32).get(), "ABCDEFGH", 400, 100, 0, 40, black, {}, 1, second);
    ASSERT_TRUE(evicting.has_value()) << evicting.error().Message();
    EXPECT_EQ(masks.Evictions(), 1u);
    EXPECT_EQ(pagesOf(*evicting), (std::pair{std::set<int64_t>{0, 1}, size_t{8}}));
    auto kept = masks.LayoutText(Face(16).get(), "Z", 400, 100, 0, 20, black, {}, 1, both);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)[0].AtlasPageIndex, 1);
    EXPECT_EQ((*kept)[0].Quads[0].U0, (*first).back().Quads.back().U0);
  }
}

TEST_F(TextEngineTest, GlyphMaskBinsAndReuse) {
  GlyphMaskEngine engine;
  auto face = Face(14);
  auto quad = [&](double x) {
    auto r = engine.LayoutText(face.get(), "a", 200, 100, x, 50, {0, 0, 0, 1}, {}, 1);
    EXPECT_TRUE(r.has_value() && r->size() == 1);
    return r->at(0).Quads.at(0);
  };
  const GlyphMaskQuad at103 = quad(10.3);    // bin 1
  const GlyphMaskQuad at2045 = quad(20.45);  // bin 1 again: the same mask
  const GlyphMaskQuad at1099 = quad(10.99);  // bin 3
  EXPECT_EQ(std::tie(at103.U0, at103.V0), std::tie(at2045.U0, at2045.V0));
  EXPECT_NE(std::tie(at103.U0, at103.V0), std::tie(at1099.U0, at1099.V0));
  // Quads sit on whole device pixels, 10 pixels apart like the origins' pixels.
  for (const GlyphMaskQuad& q : {at103, at2045, at1099}) {
    EXPECT_EQ(q.X0, std::floor(q.X0));
    EXPECT_EQ(q.Y0, std::floor(q.Y0));
  }
  EXPECT_EQ(at2045.X0 - at103.X0, 10);
}

// Hinted masks are made for a whole-pixel baseline: at a fractional one the run is the
// one at the nearest row, mask for mask (fitted at the fraction, the bar of "e" and the
// foot of "1" snapped to wrong rows).
TEST_F(TextEngineTest, HintedGlyphMasksSitOnWholePixelBaselines) {
  GlyphMaskEngine engine;
  auto face = Face(12);
  auto quads = [&](double y) {
    auto r = engine.LayoutText(face.get(), "see the seed 1", 400, 100, 10, y, {0, 0, 0, 1}, {},
                               1);
    EXPECT_TRUE(r.has_value() && r->size() == 1);
    return r->at(0).Quads;
  };
  const std::vector<GlyphMaskQuad> at61 = quads(61);
  for (double y : {60.5, 60.6, 60.75, 61.25}) {
    SCOPED_TRACE(y);
    const std::vector<GlyphMaskQuad> q = quads(y);
    ASSERT_EQ(q.size(), at61.size());
    for (size_t i = 0; i < q.size(); ++i) {
      EXPECT_EQ(std::tie(q[i].X0, q[i].Y0, q[i].X1, q[i].Y1, q[i].U0, q[i].V0, q[i].U1, q[i].V1),
                std::tie(at61[i].X0, at61[i].Y0, at61[i].X1, at61[i].Y1, at61[i].U0, at61[i].V0,
                         at61[i].U1, at61[i].V1));
    }
  }
}

// Glyphs wholly outside the target make no quad (nor mask or field): a long run on a
// small target yields only what lands on it, whatever its length or placement.
TEST_F(TextEngineTest, OffTargetGlyphsMakeNoQuads) {
  std::string run;
  while (run.size() < 200000) run += kManyGlyphs;
  auto face = Face(14);
  const kiv::RGBA c{0, 0, 0, 1};
  struct Case {
    const char* name;
    double x, y;
    kiv::Matrix m;
    size_t most;
  };
  const double cs = std::cos(0.2), sn = std::sin(0.2);
  const Case cases[] = {
      {"runs off the right edge", 10, 30, {}, 30},
      {"above the target", 10, -100, {}, 0},
      {"starts far left", -20000, 30, {}, 30},
      {"rotated", 10, 30, {cs, -sn, 0, sn, cs, 0}, 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto count = [](const auto& batches) {
      size_t n = 0;
      for (const auto& b : batches) n += b.Quads.size();
      return n;
    };
    GPUTextEngine msdf;
    auto t = msdf.LayoutText(face.get(), run, 200, 50, k.x, k.y, c, k.m, 1);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_LE(count(*t), k.most);
    if (k.m.B != 0) continue;  // masks stay upright
    GlyphMaskEngine masks;
    auto r = masks.LayoutText(face.get(), run, 200, 50, k.x, k.y, c, k.m, 1);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_LE(count(*r), k.most);
    if (k.most > 0) {
      EXPECT_GT(count(*r), 10u);
    }
  }
}

// Masks are rasterized at the device size of the total matrix (SizeQ4 224 at 14 px, 448
// at 28 px), whatever the device scale alone says, and drawn texel for pixel: at scale 2 a
// quad is the mask's size in device pixels, half of it in user units; at 1.5 with a
// fractional translation it still lands on whole pixels.
TEST_F(TextEngineTest, GlyphMaskSizedAndPlacedInDevicePixels) {
  auto face = Face(14);
  const text::GlyphID gid = source_->Parsed()->GlyphIndex(U'g');
  struct Case {
    double scale, tx, ty;
  };
  for (const Case c : {Case{1, 0, 0}, Case{2, 0, 0}, Case{1.5, 0.3, 0.6}, Case{2, 0.5, 0.25}}) {
    SCOPED_TRACE(c.scale);
    GlyphMaskEngine engine;
    const kiv::Matrix m{c.scale, 0, c.tx, 0, c.scale, c.ty};
    auto r = engine.LayoutText(face.get(), "g", 400, 200, 20, 40, {0, 0, 0, 1}, m, 1);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const GlyphMaskQuad q = r->at(0).Quads.at(0);
    const double dx = 20 * c.scale + c.tx, dy = 40 * c.scale + c.ty;
    // The glyph drawer's coverage at the device size, the pen at the start of its quarter
    // pixel across and, hinted, on the nearest whole pixel row.
    const int64_t fx = 16 * static_cast<int64_t>(std::floor(4 * (dx - std::floor(dx))));
    auto cov = text::RasterizeGlyph(*Face(14 * c.scale), gid, fx, 0);
    ASSERT_TRUE(cov.has_value()) << cov.error().Message();
    EXPECT_EQ(q.X1 - q.X0, cov->Width);
    EXPECT_EQ(q.Y1 - q.Y0, cov->Height);
    EXPECT_EQ(q.X0, std::floor(dx) + static_cast<double>(cov->Left));
    EXPECT_EQ(q.Y0, std::round(dy) + static_cast<double>(cov->Top));
    // The batch maps target pixels, not user units.
    EXPECT_EQ(r->at(0).Transform.TransformPoint({400, 200}), (kiv::Point{1, -1}));
  }
}

// Under a uniform scale both engines place glyphs by the advances of a face at the device
// size, as the CPU route draws them: advances hinted at the face's size and then scaled
// drift by up to half a pixel times the scale per glyph.
TEST_F(TextEngineTest, ScaledRunsAdvanceByTheDeviceSizeAdvances) {
  const text::ParsedFont& font = *source_->Parsed();
  // A glyph whose hinted advance scales badly from 14 to 21 pixels.
  const text::GlyphID gid = font.GlyphIndex(U'm');
  const double device = font.GlyphAdvance(gid, 21), scaled = 1.5 * font.GlyphAdvance(gid, 14);
  ASSERT_GE(std::abs(device - scaled), 0.5);
  constexpr std::string_view kRun = "mmmmmmmmmm";
  const kiv::Matrix m{1.5, 0, 0, 0, 1.5, 0};
  GlyphMaskEngine masks;
  auto r = masks.LayoutText(Face(14).get(), kRun, 400, 200, 10, 40, {0, 0, 0, 1}, m, 1.5);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::vector<GlyphMaskQuad>& q = r->at(0).Quads;
  ASSERT_EQ(q.size(), kRun.size());
  // Device pixels; each glyph's mask is rounded to whole pixels.
  EXPECT_NEAR(q.back().X0 - q.front().X0, 9 * device, 1);
  GPUTextEngine msdf;
  auto t = msdf.LayoutText(Face(14).get(), kRun, 400, 200, 10, 40, {0, 0, 0, 1}, m, 1.5);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  const std::vector<TextQuad>& u = t->at(0).Quads;
  ASSERT_EQ(u.size(), kRun.size());
  // User units.
  EXPECT_NEAR(u.back().X0 - u.front().X0, 9 * device / 1.5, 1e-3);
  // Without a scale the face's own run places them.
  auto one = msdf.LayoutText(Face(14).get(), kRun, 400, 200, 10, 40, {0, 0, 0, 1}, {}, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_NEAR(one->at(0).Quads.back().X0 - one->at(0).Quads.front().X0,
              9 * font.GlyphAdvance(gid, 14), 1e-3);
}

TEST_F(TextEngineTest, GlyphMaskPagesSpacesAndRefusals) {
  // 64-pixel pages hold about 20 capitals of 16 pixels each.
  GlyphMaskEngine two({.Size = 64, .Padding = 1, .MaxAtlases = 2, .MaxEntries = 100},
                      text::LCDLayoutNone);
  auto face = Face(16);
  auto r = two.LayoutText(face.get(), kAlphabet, 400, 100, 0, 20, {1, 0, 0, 0.5}, {}, 1);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].AtlasPageIndex, 0);
  EXPECT_EQ((*r)[1].AtlasPageIndex, 1);
  EXPECT_EQ((*r)[0].Quads.size() + (*r)[1].Quads.size(), 26u);
  EXPECT_EQ((*r)[0].Color, (std::array<float, 4>{0.5f, 0, 0, 0.5f}));
  EXPECT_EQ((*r)[0].AtlasWidth, 64);

  GlyphMaskEngine one({.Size = 64, .Padding = 1, .MaxAtlases = 1, .MaxEntries = 100},
                      text::LCDLayoutNone);
  auto full = one.LayoutText(face.get(), kManyGlyphs, 400, 100, 0, 20, {0, 0, 0, 1}, {}, 1);
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().Message().find("glyph mask layout: glyph"), std::string::npos);

  GlyphMaskEngine engine;
  auto spaces = engine.LayoutText(face.get(), "  ", 400, 100, 0, 20, {0, 0, 0, 1}, {}, 1);
  ASSERT_TRUE(spaces.has_value());
  EXPECT_TRUE(spaces->empty());
  auto words = engine.LayoutText(face.get(), "a b", 400, 100, 0, 20, {0, 0, 0, 1}, {}, 1);
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(words->at(0).Quads.size(), 2u);
  for (const kiv::Matrix& bad :
       {kiv::Matrix{1, 0.001, 0, 0, 1, 0}, kiv::Matrix{1, 0, 0, 0, -1, 0},
        kiv::Matrix{1, 0, NAN, 0, 1, 0}, kiv::Matrix{1, 0, 0, 0, 200, 0}}) {
    EXPECT_FALSE(engine.LayoutText(face.get(), "a", 400, 100, 0, 20, {0, 0, 0, 1}, bad, 1));
  }
  EXPECT_TRUE(engine.LayoutText(nullptr, "a", 400, 100, 0, 20, {0, 0, 0, 1}, {}, 1)->empty());
}

TEST_F(TextEngineTest, GlyphMaskLCDQuadsAreAThirdOfTheirRegion) {
  GlyphMaskEngine engine(defaultGlyphMaskAtlasConfig(), text::LCDLayoutRGB);
  auto r = engine.LayoutText(Face(14).get(), "W", 400, 100, 10, 20, {0, 0, 0, 1}, {}, 1);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const GlyphMaskBatch& b = r->at(0);
  EXPECT_TRUE(b.IsLCD);
  const GlyphMaskQuad& q = b.Quads.at(0);
  // The region spans 3 texels per pixel: its width in page units is 3·(X1 - X0) texels,
  // up to the half-texel insets.
  EXPECT_NEAR((q.U1 - q.U0) * 1024, 3 * (q.X1 - q.X0) - 1, 1e-3);
  // Above 48 device pixels masks are grayscale.
  auto big =
      engine.LayoutText(Face(14).get(), "W", 400, 100, 10, 20, {0, 0, 0, 1}, {4, 0, 0, 0, 4, 0}, 4);
  ASSERT_TRUE(big.has_value());
  EXPECT_FALSE(big->at(0).IsLCD);
  // A font of only bitmaps has no subpixel coverage: its strikes are grayscale masks, at a
  // strike's size and between strikes.
  KIV_TEXT_REQUIRE_FONT(text::testing::kTerminusBitmaps);
  auto bitmaps = text::testing::LoadFont(text::testing::kTerminusBitmaps);
  ASSERT_NE(bitmaps, nullptr);
  for (double size : {16.0, 13.0}) {
    auto strikes = engine.LayoutText(bitmaps->Face(size).get(), "W", 400, 100, 10, 20,
                                     {0, 0, 0, 1}, {}, 1);
    ASSERT_TRUE(strikes.has_value()) << size << ": " << strikes.error().Message();
    EXPECT_FALSE(strikes->at(0).IsLCD) << size;
  }
}

}  // namespace
}  // namespace kiv::internal::gpu
