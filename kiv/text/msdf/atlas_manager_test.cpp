/*
 * Tests the configuration checks, the cell grid and the manager's caching, eviction, failure and
 * threading behaviour, then judges the stored fields as images. The caching tests mostly use
 * 64-pixel atlases that hold a single cell, so each new glyph needs an atlas of its own and
 * fullness is reached in a few calls. The image tests turn a region's plane bounds back into cell
 * coordinates, which checks the bounds and the pixels together. One compares decoded glyphs with
 * FreeType's rendering, the other probes square corners between texels.
 */
#include "kiv/text/msdf/atlas_manager.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/text/font_testing.h"
#include "kiv/text/outline_testing.h"

namespace kiv::text::msdf {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function. A
// rejected configuration yields null, which callers dereference unchecked, so pass valid settings
// only.
std::unique_ptr<AtlasManager> Manager(int64_t size, int64_t glyph, int64_t padding,
                                      int64_t maxAtlases) {
  auto m = NewAtlasManager(
      {.Size = size, .GlyphSize = glyph, .Padding = padding, .MaxAtlases = maxAtlases});
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
  return m ? std::move(*m) : nullptr;
}

// Keys differ by glyph number alone; font and size class are fixed, so a test needs a new number
// for each field it wants generated.
GlyphKey Key(uint16_t gid) { return GlyphKey{.FontID = 1, .GlyphID = gid, .Size = 64}; }

TEST(AtlasConfigTest, ChecksInOrder) {
  struct Case {
    AtlasConfig c;
    const char* field;
    const char* reason;
  };
  // Each row is otherwise valid up to the field it names. The {100, 8, -1, 1} row also has bad
  // padding, which shows that Size is reported first.
  const Case cases[] = {
      {{32, 8, 0, 1}, "Size", "must be at least 64"},
      {{16384, 8, 0, 1}, "Size", "must be at most 8192"},
      {{100, 8, -1, 1}, "Size", "must be power of 2"},
      {{64, 7, 0, 1}, "GlyphSize", "must be at least 8"},
      {{64, 65, 0, 1}, "GlyphSize", "must be at most Size"},
      {{64, 64, -1, 1}, "Padding", "must be non-negative"},
      {{1024, 64, 32, 1}, "Padding", "must be less than half GlyphSize"},
      {{1024, 64, 2, 0}, "MaxAtlases", "must be at least 1"},
      {{1024, 64, 2, 257}, "MaxAtlases", "must be at most 256"},
  };
  for (const Case& c : cases) {
    auto m = NewAtlasManager(c.c);
    ASSERT_FALSE(m.has_value()) << c.field << " " << c.reason;
    const auto* rec = base::As<AtlasConfigError>(m.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Field, c.field);
    EXPECT_EQ(rec->Reason, c.reason);
    EXPECT_EQ(m.error().Message(),
              fmt::format("msdf: invalid atlas config.{}: {}", c.field, c.reason));
  }
  // The largest padding and atlas count that pass: 31 is one below half of 64, and 256 is the
  // limit itself.
  EXPECT_TRUE((AtlasConfig{1024, 64, 31, 256}.Validate().has_value()));
  auto m = Manager(1024, 64, 2, 8);
  // The generator takes its size from GlyphSize; the other values are the manager's own constants,
  // compared exactly because they are passed through without arithmetic.
  const Config& gen = m->Generator().GetConfig();
  EXPECT_EQ(gen.Size, 64);
  EXPECT_EQ(gen.Range, 4.0);
  EXPECT_EQ(gen.AngleThreshold, 1.0471975511965979);
  EXPECT_EQ(gen.EdgeThreshold, 1.001);
}

TEST(GridAllocatorTest, CellsFillRowByRow) {
  GridAllocator g = NewGridAllocator(1024, 1024, 64, 2);
  EXPECT_EQ(g.Cols(), 15);
  EXPECT_EQ(g.Rows(), 15);
  GridAllocator::Cell c;
  // 1024 / 66 gives 15 columns and 15 rows, so 225 allocations fill the grid. Index 1 moves one
  // pitch to the right and index 15 wraps to the second row.
  for (int i = 0; i < 225; ++i) {
    EXPECT_FALSE(g.IsFull());
    c = g.Allocate();
    ASSERT_TRUE(c.Ok);
    if (i == 1) {
      EXPECT_EQ(c.X, 66);
    }
    if (i == 15) {
      EXPECT_EQ(c.Y, 66);
    }
  }
  // The last cell is column 14 of row 14: 14 · 66 = 924, and it ends at 988, inside the atlas.
  EXPECT_EQ(c.X, 924);
  EXPECT_EQ(c.Y, 924);
  EXPECT_TRUE(g.IsFull());
  // A refused allocation must not advance the grid, and its corner of -1 cannot be mistaken for a
  // real cell.
  const GridAllocator::Cell none = g.Allocate();
  EXPECT_FALSE(none.Ok);
  EXPECT_EQ(none.X, -1);
  g.Reset();
  EXPECT_EQ(g.Allocate().X, 0);

  GridAllocator tight = NewGridAllocator(64, 64, 64, 1);  // 64 / 65 = 0 → 1 cell
  EXPECT_EQ(tight.Cols(), 1);
  EXPECT_TRUE(tight.Allocate().Ok);
  EXPECT_TRUE(tight.IsFull());
}

TEST(AtlasManagerTest, RegionsTexCoordsAndPlaneBounds) {
  auto m = Manager(1024, 64, 2, 8);
  const GlyphOutline rect = Rectangle(0, -40, 30, 0);
  auto first = m->Get(Key(1), &rect);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The plane spans 54 units each way across 63 texel steps, a scale of 7/6 texels per unit. Its
  // centre, (15, -20), is the centre of the rectangle, so the glyph sits in the middle of its
  // cell.
  EXPECT_EQ(first->PlaneMinX, -12.0f);
  EXPECT_EQ(first->PlaneMinY, -47.0f);
  EXPECT_EQ(first->PlaneMaxX, 42.0f);
  EXPECT_EQ(first->PlaneMaxY, 7.0f);
  EXPECT_EQ(first->X, 0);
  EXPECT_EQ(first->Width, 64);
  EXPECT_EQ(first->Height, 64);

  auto second = m->Get(Key(2), nullptr);  // a blank glyph takes a zero cell
  ASSERT_TRUE(second.has_value());
  // The second cell starts at 64 + 2 = 66, and its texel centres run from 66.5 to 129.5. Without
  // an outline one unit equals one texel, so the plane runs from 0.5 to 63.5.
  EXPECT_EQ(*second, (Region{.AtlasIndex = 0,
                             .U0 = 66.5f / 1024, .V0 = 0.5f / 1024,
                             .U1 = 129.5f / 1024, .V1 = 63.5f / 1024,
                             .PlaneMinX = 0.5f, .PlaneMinY = 0.5f,
                             .PlaneMaxX = 63.5f, .PlaneMaxY = 63.5f,
                             .X = 66, .Y = 0, .Width = 64, .Height = 64}));

  // The cell holds the cleaned field: inside at the centre, outside at the corner, and the
  // blank glyph's cell stays zero.
  const Atlas* a = m->GetAtlas(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Size, 1024);
  ASSERT_EQ(a->Data.size(), 1024u * 1024u * 3u);
  auto px = [&](int64_t x, int64_t y, int c) { return a->Data[static_cast<size_t>((y * 1024 + x) * 3 + c)]; };
  EXPECT_EQ(px(32, 32, 0), 255);
  EXPECT_EQ(px(0, 0, 1), 0);
  // The rectangle's left edge falls on the centre of column 14, since 12 · 7/6 = 14. Column 15 is
  // one texel inside, so its value lies a little above the midpoint of 127.5.
  EXPECT_EQ(px(15, 32, 2), 159);
  for (int64_t y = 0; y < 64; ++y) {
    for (int64_t x = 66; x < 130; ++x) ASSERT_EQ(px(x, y, 0), 0);
  }

  // A hit returns the stored region without generating again.
  auto again = m->Get(Key(1), nullptr);
  ASSERT_TRUE(again.has_value());
  // The repeat call passed no outline. Had the field been generated again, its plane would run
  // from 0.5 to 63.5 like the blank glyph's, so equality shows that the stored region came back.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(m->Hits(), 1u);
  EXPECT_EQ(m->Misses(), 2u);
}

TEST(AtlasManagerTest, DirtyAtlasesAndBadIndices) {
  // One 64-pixel cell fills a 64-pixel atlas, so the two glyphs below open two atlases.
  auto m = Manager(64, 64, 1, 3);
  // No atlas exists until a glyph is stored, so index 0 is out of range at first.
  EXPECT_TRUE(m->DirtyAtlases().empty());
  EXPECT_EQ(m->GetAtlas(0), nullptr);
  ASSERT_TRUE(m->Get(Key(1), nullptr).has_value());
  ASSERT_TRUE(m->Get(Key(2), nullptr).has_value());  // a second one-cell atlas
  EXPECT_EQ(m->DirtyAtlases(), (std::vector<int64_t>{0, 1}));
  m->MarkClean(1);
  // Indices outside the list are ignored. Index 2 is one of them: three atlases are allowed, but
  // only two have been opened.
  m->MarkClean(-1);
  m->MarkClean(2);
  EXPECT_EQ(m->DirtyAtlases(), (std::vector<int64_t>{0}));
  EXPECT_EQ(m->GetAtlas(-1), nullptr);
  EXPECT_EQ(m->GetAtlas(2), nullptr);
  EXPECT_NE(m->GetAtlas(1), nullptr);
}

TEST(AtlasManagerTest, FullManagerFailsUntilCleared) {
  auto m = Manager(64, 64, 1, 1);
  auto r = m->Get(Key(1), nullptr);
  ASSERT_TRUE(r.has_value());
  auto full = m->Get(Key(2), nullptr);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "msdf: all 1 atlases are full");
  const auto* rec = base::As<AtlasFullError>(full.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->MaxAtlases, 1);
  // A hit is answered from the map before any free cell is looked for, so a full manager still
  // serves what it holds.
  EXPECT_TRUE(m->Get(Key(1), nullptr).has_value());  // stored glyphs still draw

  m->Clear();
  EXPECT_EQ(m->GetAtlas(0), nullptr);
  // The repeated Get above had raised the count to 1, so zero here shows the reset.
  EXPECT_EQ(m->Hits(), 0u);
  auto fresh = m->Get(Key(2), nullptr);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  // Indices start again at 0, because an index is a position in the emptied list.
  EXPECT_EQ(fresh->AtlasIndex, 0);
  EXPECT_EQ(m->DirtyAtlases(), (std::vector<int64_t>{0}));
}

// A full manager evicts its least recently used atlas that is not in use: that atlas's
// glyphs leave the lookup, its bytes are zeroed and uploaded again, and new glyphs fill it
// from its first cell; atlases in use keep their glyphs.
TEST(AtlasManagerTest, FullManagerEvictsTheLeastRecentAtlasNotInUse) {
  auto m = Manager(64, 64, 1, 3);  // three one-cell atlases
  const GlyphOutline rect = Rectangle(0, -40, 30, 0);
  // Glyph n lands in atlas n - 1. Each atlas is marked clean straight away, so that a dirty mark
  // seen later can only come from the eviction.
  for (uint16_t g : {1, 2, 3}) {
    auto r = m->Get(Key(g), &rect);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->AtlasIndex, g - 1);
    m->MarkClean(r->AtlasIndex);
  }
  // The three stores stamped the atlases 1, 2 and 3. This lookup stamps the first with 4, leaving
  // the order 2, 3, 4 for atlases 1, 2 and 0.
  ASSERT_TRUE(m->Lookup(Key(1)));  // atlas 1 is now the least recent, atlas 2 the next
  ASSERT_FALSE(m->Get(Key(4), &rect).has_value());

  // Atlas 1 has the oldest stamp but is reported in use, so the choice falls to atlas 2 with stamp
  // 3.
  auto evicted = m->EvictLeastRecentAtlas([](int64_t i) { return i == 1; });
  ASSERT_TRUE(evicted.has_value()) << evicted.error().Message();
  EXPECT_EQ(*evicted, 2);
  EXPECT_EQ(m->Evictions(), 1u);
  EXPECT_FALSE(m->Lookup(Key(3)));
  EXPECT_TRUE(m->Lookup(Key(2)));
  // Emptying an atlas marks it dirty, so its owner learns that the blanked bytes must be uploaded
  // too.
  EXPECT_EQ(m->DirtyAtlases(), (std::vector<int64_t>{2}));
  const std::vector<uint8_t>& bytes = m->GetAtlas(2)->Data;
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
  auto r = m->Get(Key(4), &rect);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->AtlasIndex, 2);
  EXPECT_EQ(r->X, 0);
  // The single cell covers the whole atlas, so comparing all the bytes compares just the two
  // fields. It also shows that nothing of the evicted glyph remains.
  EXPECT_EQ(m->GetAtlas(2)->Data, m->GetAtlas(1)->Data) << "the same outline, the same field";

  // With every atlas in use the call fails and changes nothing: the count stays at 1 and glyph 4
  // can still be found.
  auto none = m->EvictLeastRecentAtlas([](int64_t) { return true; });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(m->Evictions(), 1u);
  EXPECT_TRUE(m->Lookup(Key(4)));
  // A null function is accepted and filters nothing; the failure comes from the manager having no
  // atlas yet.
  EXPECT_FALSE(Manager(64, 64, 1, 1)->EvictLeastRecentAtlas(nullptr).has_value()) << "no atlas";
}

TEST(AtlasManagerTest, GeneratorFailureStoresNothing) {
  auto m = Manager(1024, 64, 2, 1);
  Config bad = m->Generator().GetConfig();
  // One below the generator's minimum of 8, so the next Get fails inside generation. Replacing the
  // configuration is allowed here because no Get is running.
  bad.Size = 7;
  m->Generator().SetConfig(bad);
  const GlyphOutline rect = Rectangle(0, -10, 10, 0);
  auto r = m->Get(Key(1), &rect);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to generate MSDF: msdf: invalid config.Size: must be at least 8");
  // The manager's message wraps the generator's error, and the cause can still be found by its
  // type.
  EXPECT_NE(base::As<ConfigError>(r.error()), nullptr);
  // Generation runs before an atlas is chosen, so the failure has not even opened the first one.
  EXPECT_EQ(m->GetAtlas(0), nullptr);

  bad.Size = 64;
  m->Generator().SetConfig(bad);
  auto ok = m->Get(Key(1), &rect);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->X, 0);  // the failed attempt took no cell
}

// Callers that miss the same new glyph together generate and place it once.
TEST(AtlasManagerTest, ConcurrentMissesGenerateOnce) {
  auto m = Manager(1024, 64, 2, 8);
  const GlyphOutline rect = Rectangle(0, -40, 30, 0);
  constexpr int kThreads = 8;
  std::vector<Region> got(kThreads);
  // Holds every thread until all eight have arrived, which makes it likely that they miss
  // together.
  std::latch start(kThreads);
  {
    // The inner scope matters: jthread joins in its destructor, so all results are written before
    // the checks below read them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = m->Get(Key(7), &rect);
        ASSERT_TRUE(r.has_value());
        // Each thread writes only its own element and the vector keeps its size, so no lock is
        // needed.
        got[static_cast<size_t>(i)] = *r;
      });
    }
  }
  for (const Region& r : got) EXPECT_EQ(r, got[0]);
  // Each Get counts as one hit or one miss, but how the eight divide depends on timing. Only the
  // sum is fixed, with at least one miss from the caller that generated the field.
  EXPECT_EQ(m->Hits() + m->Misses(), static_cast<uint64_t>(kThreads));
  EXPECT_GE(m->Misses(), 1u);
  // One cell was used: the next glyph lands in the second.
  auto next = m->Get(Key(8), nullptr);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->X, 66);
}

// Writes a binary Netpbm image: a text header, then raw bytes. P6 needs three bytes per pixel in
// px and P5 needs one. Binary mode keeps newline translation from altering the pixels.
void WriteImage(const std::string& name, const char* magic, int64_t w, int64_t h,
                const std::vector<uint8_t>& px) {
  std::filesystem::create_directories(TEST_OUTPUT_DIR);
  std::ofstream out(std::string(TEST_OUTPUT_DIR) + "/" + name, std::ios::binary);
  out << magic << "\n" << w << " " << h << "\n255\n";
  out.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
}

// The field decoded by its median at 0.5 gives the glyph's shape: compare it with
// FreeType's rendering of the same outline mapped into the cell by the plane bounds.
TEST(AtlasManagerTest, DejaVuFieldsDecodeToTheGlyph) {
  KIV_TEXT_REQUIRE_FONT(testing::kDejaVuSans);
  auto source = testing::LoadFont(testing::kDejaVuSans);
  ASSERT_NE(source, nullptr);
  auto font = source->Parsed();
  testing::FTReference ft(testing::kDejaVuSans);
  auto extractor = NewOutlineExtractor();
  auto m = Manager(1024, 64, 2, 8);
  constexpr int64_t kCell = 64;

  // A fresh key per glyph and size is needed because Key fixes the size class; reusing a number
  // would return the field of an earlier size. The 32 fields fit in one atlas of 225 cells.
  uint16_t next = 1;
  for (double size : {12.0, 14.0, 20.0, 48.0}) {
    for (char32_t ch : std::u32string(U"agRS&@%8")) {
      SCOPED_TRACE(fmt::format("U+{:04X} at {}px", static_cast<uint32_t>(ch), size));
      const GlyphID gid = font->GlyphIndex(ch);
      auto outline = extractor->ExtractOutline(*font, gid, size);
      ASSERT_TRUE(outline.has_value());
      auto r = m->Get(Key(next++), &*outline);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      const Atlas* atlas = m->GetAtlas(r->AtlasIndex);
      ASSERT_NE(atlas, nullptr);

      // Texel centre 0.5 sits at PlaneMin and 63.5 at PlaneMax, in both directions.
      const double s = (kCell - 1) / (double{r->PlaneMaxX} - r->PlaneMinX);
      // Both axes must share one scale, since the FreeType outline below is scaled by s alone.
      EXPECT_NEAR(s, (kCell - 1) / (double{r->PlaneMaxY} - r->PlaneMinY), 1e-4 * s);

      std::vector<uint8_t> cell(static_cast<size_t>(kCell * kCell * 3));
      std::vector<uint8_t> decoded(static_cast<size_t>(kCell * kCell));
      for (int64_t y = 0; y < kCell; ++y) {
        for (int64_t x = 0; x < kCell; ++x) {
          const uint8_t* p = &atlas->Data[static_cast<size_t>(((r->Y + y) * atlas->Size + r->X + x) * 3)];
          std::copy_n(p, 3, &cell[static_cast<size_t>((y * kCell + x) * 3)]);
          // Median of three without sorting: for 200, 100 and 150 it is max(100, min(200, 150)) =
          // 150.
          const uint8_t med = std::max(std::min(p[0], p[1]), std::min(std::max(p[0], p[1]), p[2]));
          // 128 is the first byte value above the midpoint of 127.5, so it counts as inside.
          decoded[static_cast<size_t>(y * kCell + x)] = med >= 128 ? 255 : 0;
        }
      }

      // FreeType y-up: the bitmap's top row is y = 64, so field row py ↔ y = 64 - py.
      ft.SetSize(static_cast<FT_F26Dot6>(size * 64));
      FT_GlyphSlot slot = ft.Load(gid, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
      // Matrix entries are 16.16 fixed point, so a scale of 1.5 is stored as 98304. Hinting is off
      // when the glyph is loaded, because hinted points would no longer match the extracted
      // outline.
      FT_Matrix scale{static_cast<FT_Fixed>(std::lround(s * 65536)), 0, 0,
                      static_cast<FT_Fixed>(std::lround(s * 65536))};
      FT_Outline_Transform(&slot->outline, &scale);
      // Runs after the scaling, so the offsets are in texels, times 64 for FreeType's units. In x,
      // PlaneMinX lands on 0.5. In y the outline's sign is flipped, so row 0.5 + (y - PlaneMinY) ·
      // s becomes the height 63.5 + PlaneMinY · s - y · s.
      FT_Outline_Translate(&slot->outline,
                           static_cast<FT_Pos>(std::lround((0.5 - r->PlaneMinX * s) * 64)),
                           static_cast<FT_Pos>(std::lround((kCell - 0.5 + r->PlaneMinY * s) * 64)));
      std::vector<uint8_t> ref(static_cast<size_t>(kCell * kCell), 0);
      FT_Bitmap bm{};
      bm.rows = bm.width = static_cast<unsigned>(kCell);
      // A positive pitch puts the top row first in the buffer, the same order as the cell's rows.
      bm.pitch = static_cast<int>(kCell);
      bm.buffer = ref.data();
      bm.num_grays = 256;
      bm.pixel_mode = FT_PIXEL_MODE_GRAY;
      ASSERT_EQ(FT_Outline_Get_Bitmap(slot->library, &slot->outline, &bm), 0);

      int64_t inter = 0, uni = 0;
      for (size_t i = 0; i < ref.size(); ++i) {
        const bool a = decoded[i] != 0, b = ref[i] >= 128;
        // Intersection and union of the two shapes, counted in pixels: 950 shared out of 1,000
        // covered by either would just reach the limit of 0.95.
        inter += a && b;
        uni += a || b;
      }
      // Two blank images would otherwise divide zero by zero.
      ASSERT_GT(uni, 0);
      const double iou = static_cast<double>(inter) / static_cast<double>(uni);
      EXPECT_GE(iou, 0.95);

      // The images are for looking at and decide nothing; one size is enough to see the shapes.
      if (size == 48) {
        const std::string stem = fmt::format("msdf_U{:04X}_{}px", static_cast<uint32_t>(ch), size);
        WriteImage(stem + ".ppm", "P6", kCell, kCell, cell);
        WriteImage(stem + "_decoded.pgm", "P5", kCell, kCell, decoded);
        WriteImage(stem + "_freetype.pgm", "P5", kCell, kCell, ref);
      }
    }
  }
}

// Square corners stay square however far the field is magnified: sampled between
// texels as the text shader samples it, a point a third of a texel inside each corner
// decodes inside and one a third of a texel outside decodes outside (a field smoothed
// across texels rounds corners by more than a texel, which at 1,000 pixels is 20).
TEST(AtlasManagerTest, FieldsKeepSquareCornersUnderMagnification) {
  auto m = Manager(1024, 64, 2, 8);
  const GlyphOutline square = Rectangle(0, -40, 30, 0);
  auto r = m->Get(Key(1), &square);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Atlas* atlas = m->GetAtlas(r->AtlasIndex);
  ASSERT_NE(atlas, nullptr);
  const double s = 63 / (double{r->PlaneMaxX} - r->PlaneMinX);  // texels per outline pixel
  // The median of the bilinearly sampled channels at cell coordinates (cx, cy), texel
  // centres at i + 0.5.
  auto decode = [&](double cx, double cy) {
    // Shifts to a grid whose whole numbers are texel centres: cx = 14.5 gives fx = 14 and a weight
    // of 0 for the right-hand neighbour. The points must stay inside the cell, since the four
    // reads are not bounds-checked.
    const double fx = cx - 0.5, fy = cy - 0.5;
    const auto x0 = static_cast<int64_t>(std::floor(fx)), y0 = static_cast<int64_t>(std::floor(fy));
    const double tx = fx - static_cast<double>(x0), ty = fy - static_cast<double>(y0);
    double ch[3];
    for (int c = 0; c < 3; ++c) {
      auto at = [&](int64_t x, int64_t y) {
        return static_cast<double>(
            atlas->Data[static_cast<size_t>(((r->Y + y) * atlas->Size + r->X + x) * 3 + c)]);
      };
      // Each channel is interpolated on its own and the median is taken afterwards. Blending
      // ready-made medians would round the very corners under test.
      ch[c] = (at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx) * (1 - ty) +
              (at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx) * ty;
    }
    return std::max(std::min(ch[0], ch[1]), std::min(std::max(ch[0], ch[1]), ch[2]));
  };
  const double inset = 1.0 / 3;  // texels
  struct Corner {
    double x, y, dx, dy;  // outline point and its inward direction
  };
  // Outline y grows downwards here, so (0, -40) is the top left corner and its inward direction is
  // (1, 1).
  for (const Corner c : {Corner{0, -40, 1, 1}, Corner{30, -40, -1, 1}, Corner{0, 0, 1, -1},
                         Corner{30, 0, -1, -1}}) {
    SCOPED_TRACE(fmt::format("corner ({}, {})", c.x, c.y));
    // For corner (0, -40) the scale of 7/6 gives cx = 0.5 + 12 · 7/6 = 14.5 and cy = 0.5 + 7 ·
    // 7/6, about 8.67. The probes then sit near (14.83, 9) and (14.17, 8.33).
    const double cx = 0.5 + (c.x - r->PlaneMinX) * s, cy = 0.5 + (c.y - r->PlaneMinY) * s;
    // 127.5 is half of 255, the level at which the outline runs; sampled values are fractions, so
    // the threshold needs no rounding to 128.
    EXPECT_GE(decode(cx + c.dx * inset, cy + c.dy * inset), 127.5) << "inside";
    EXPECT_LT(decode(cx - c.dx * inset, cy - c.dy * inset), 127.5) << "outside";
  }
}

}  // namespace
}  // namespace kiv::text::msdf
