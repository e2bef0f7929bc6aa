/*
 * Tests the mask atlas through its public interface: validation, key rounding, shelf placement,
 * texture coordinates, dirty tracking, refusals and both kinds of eviction. Most atlases here are
 * 64 pixels wide, so that a few masks fill a shelf or a page and each position can be worked out
 * by hand. Masks of one repeated byte show which glyph a page holds. Several tests mark pages
 * clean first, so that a page dirty afterwards proves that something was written.
 */
#include "kiv/text/glyph_mask_atlas.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::text {
namespace {

// Keys made here differ in glyph id alone; font and size are fixed, and the remaining fields keep
// their defaults.
GlyphMaskKey Key(GlyphID gid) { return GlyphMaskKey{.FontID = 7, .GlyphID = gid, .SizeQ4 = 16}; }

// An invalid configuration is recorded as a test failure and gives a null pointer, so callers must
// pass values that Validate accepts.
std::unique_ptr<GlyphMaskAtlas> Atlas(int64_t size, int64_t padding, int64_t pages,
                                      int64_t entries) {
  auto a = NewGlyphMaskAtlas(
      {.Size = size, .Padding = padding, .MaxAtlases = pages, .MaxEntries = entries});
  EXPECT_TRUE(a.has_value());
  return a ? std::move(*a) : nullptr;
}

// A w × h mask whose every byte is v.
std::vector<uint8_t> Mask(int64_t w, int64_t h, uint8_t v = 200) {
  return std::vector<uint8_t>(static_cast<size_t>(w * h), v);
}

TEST(GlyphMaskAtlasConfigTest, ChecksInOrder) {
  struct Case {
    GlyphMaskAtlasConfig c;
    const char* message;
  };
  // Several rows break two rules at once, which shows the order of the checks: 63 is also no power
  // of two, 100 comes with a negative padding, and the row with padding -1 has no pages either.
  const Case cases[] = {
      {{63, 1, 1, 1}, "text: glyph mask atlas size must be at least 64"},
      {{8193, 1, 1, 1}, "text: glyph mask atlas size must be at most 8192"},
      {{100, -1, 1, 1}, "text: glyph mask atlas size must be power of 2"},
      {{128, -1, 0, 1}, "text: glyph mask atlas padding must be non-negative"},
      {{128, 0, 0, 1}, "text: glyph mask atlas must have at least 1 page"},
      {{128, 0, 1, 0}, "text: glyph mask atlas must allow at least 1 entry"},
  };
  for (const Case& c : cases) {
    auto st = c.c.Validate();
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_EQ(st.error().Message(), c.message);
    // The factory passes the validation error on unchanged, with the same message and no prefix.
    auto atlas = NewGlyphMaskAtlas(c.c);
    ASSERT_FALSE(atlas.has_value());
    EXPECT_EQ(atlas.error().Message(), c.message);
  }
  // The smallest configuration that is accepted: every value sits on its lower bound.
  EXPECT_TRUE((GlyphMaskAtlasConfig{64, 0, 1, 1}.Validate().has_value()));
  const GlyphMaskAtlasConfig def = NewGlyphMaskAtlasDefault()->Config();
  EXPECT_EQ(def.Size, 1024);
  EXPECT_EQ(def.Padding, 1);
  EXPECT_EQ(def.MaxAtlases, 4);
  EXPECT_EQ(def.MaxEntries, 8192);
}

TEST(GlyphMaskAtlasTest, MakeKeyGroupsIntoQuarters) {
  struct Case {
    double size, sx, sy;
    int16_t sizeQ4;
    uint8_t qx, qy;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Worked through: 13.3 * 16 is 212.8 and becomes 212, and 0.01 * 16 falls to 0 and is raised to
  // 1. For the offsets 0.99 * 4 is 3.96 and gives 3, while 1.7 * 4 is 6.8 and is held at 3. The
  // size 1e9 stops at the int16_t maximum, and NaN acts like 0.
  const Case cases[] = {
      {13.3, 0.99, 0.24, 212, 3, 0},
      {0.01, 0.25, 0.5, 1, 1, 2},
      {-4, 1.7, -0.5, 1, 3, 0},
      {1e9, nan, 0.75, 32767, 0, 3},
      {nan, 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("size {} sx {} sy {}", c.size, c.sx, c.sy));
    const GlyphMaskKey k = MakeGlyphMaskKey(9, 42, c.size, c.sx, c.sy);
    EXPECT_EQ(k.FontID, 9u);
    EXPECT_EQ(k.GlyphID, 42);
    EXPECT_EQ(k.SizeQ4, c.sizeQ4);
    EXPECT_EQ(k.SubpixelXQ2, c.qx);
    EXPECT_EQ(k.SubpixelYQ2, c.qy);
  }
}

TEST(GlyphMaskAtlasTest, ShelvesFillRowsAndTheLastOneGrows) {
  auto atlas = Atlas(64, 1, 1, 100);
  struct Step {
    int64_t w, h, x, y;
  };
  // The second glyph grows the first shelf to 12 rows. The third needs 51 columns from column 22,
  // which passes 64, so it opens a shelf at 12 + 1 = 13. The fourth goes back to the first shelf,
  // where 42 columns are left. The last needs all 64 columns and opens a shelf at 13 + 5 + 1 = 19.
  const Step steps[] = {{10, 10, 0, 0}, {10, 12, 11, 0}, {50, 5, 0, 13}, {10, 8, 22, 0},
                        {63, 3, 0, 19}};
  GlyphID gid = 1;
  for (const Step& s : steps) {
    auto r = atlas->Put(Key(gid++), Mask(s.w, s.h), s.w, s.h, 0, 0);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->AtlasIndex, 0);
    EXPECT_EQ(r->X, s.x) << s.w << "x" << s.h;
    EXPECT_EQ(r->Y, s.y) << s.w << "x" << s.h;
  }
}

TEST(GlyphMaskAtlasTest, RegionCopiesRowsAndInsetsTexCoords) {
  auto atlas = NewGlyphMaskAtlasDefault();
  std::vector<uint8_t> mask(10 * 10);
  // The bytes run from 1 to 100, all different and none zero, so a shifted or swapped row cannot
  // go unnoticed.
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<uint8_t>(i + 1);
  auto r = atlas->Put(Key(1), mask, 10, 10, -1.25f, 11);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (GlyphMaskRegion{.AtlasIndex = 0, .X = 0, .Y = 0, .Width = 10, .Height = 10,
                                 .BearingX = -1.25f, .BearingY = 11,
                                 .U0 = 0.5f / 1024, .V0 = 0.5f / 1024,
                                 .U1 = 10.0f / 1024 - 0.5f / 1024,
                                 .V1 = 10.0f / 1024 - 0.5f / 1024}));
  // The next glyph sits right of the padding column.
  auto r2 = atlas->Put(Key(2), Mask(4, 3, 9), 4, 3, 0, 0);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->X, 11);
  EXPECT_EQ(r2->U0, 11.0f / 1024 + 0.5f / 1024);
  EXPECT_EQ(r2->U1, 15.0f / 1024 - 0.5f / 1024);
  EXPECT_EQ(r2->V1, 3.0f / 1024 - 0.5f / 1024);

  auto page = atlas->PageR8Data(0);
  ASSERT_EQ(page.Width, 1024);
  ASSERT_EQ(page.Height, 1024);
  ASSERT_EQ(page.Data.size(), 1024u * 1024u);
  for (int64_t y = 0; y < 10; ++y) {
    for (int64_t x = 0; x < 16; ++x) {
      // Zero is expected wherever neither glyph lies: in the padding columns 10 and 15 and below
      // the three rows of the second glyph.
      uint8_t want = 0;
      if (x < 10) want = mask[static_cast<size_t>(y * 10 + x)];
      if (x >= 11 && x < 15 && y < 3) want = 9;
      EXPECT_EQ(page.Data[static_cast<size_t>(y * 1024 + x)], want) << x << "," << y;
    }
  }
  EXPECT_EQ(page.Data[10 * 1024], 0);  // the padding row below the glyph

  // Only page 0 exists, so the index just past the end and a negative one both give empty data.
  EXPECT_TRUE(atlas->PageR8Data(1).Data.empty());
  EXPECT_EQ(atlas->PageR8Data(-1).Width, 0);
}

TEST(GlyphMaskAtlasTest, DirtyPagesUntilMarkedClean) {
  auto atlas = Atlas(64, 0, 3, 100);
  EXPECT_TRUE(atlas->DirtyPages().empty());
  // With no padding this mask leaves 24 free rows on page 0, too few for the next 40, which
  // therefore opens page 1.
  ASSERT_TRUE(atlas->Put(Key(1), Mask(64, 40), 64, 40, 0, 0).has_value());
  ASSERT_TRUE(atlas->Put(Key(2), Mask(64, 40), 64, 40, 0, 0).has_value());  // page 1
  EXPECT_EQ(atlas->DirtyPages(), (std::vector<int64_t>{0, 1}));
  atlas->MarkClean(0);
  atlas->MarkClean(7);  // ignored
  EXPECT_EQ(atlas->DirtyPages(), (std::vector<int64_t>{1}));
  // Pages are tried from index 0, and 40 + 10 rows still fit in 64, so the page just marked clean
  // becomes dirty again.
  ASSERT_TRUE(atlas->Put(Key(3), Mask(10, 10), 10, 10, 0, 0).has_value());  // fits page 0
  EXPECT_EQ(atlas->DirtyPages(), (std::vector<int64_t>{0, 1}));
}

TEST(GlyphMaskAtlasTest, StoredKeyKeepsItsRegionAndBytes) {
  auto atlas = Atlas(64, 1, 1, 100);
  auto first = atlas->Put(Key(1), Mask(5, 5, 100), 5, 5, 1, 2);
  // Without this the page would still be dirty from the first store, and the check below could not
  // show that the second copied nothing.
  atlas->MarkClean(0);
  auto again = atlas->Put(Key(1), Mask(8, 8, 50), 8, 8, 3, 4);
  ASSERT_TRUE(first.has_value() && again.has_value());
  // The comparison covers size and bearings too: the second call's 8 x 8 and its bearings 3 and 4
  // are ignored.
  EXPECT_EQ(*first, *again);
  EXPECT_TRUE(atlas->DirtyPages().empty());  // nothing was copied
  EXPECT_EQ(atlas->PageR8Data(0).Data[0], 100);
  // An LCD store of a grayscale key returns the grayscale region.
  auto lcd = atlas->PutLCD(Key(1), Mask(9, 3), 3, 3, 0, 0);
  ASSERT_TRUE(lcd.has_value());
  EXPECT_FALSE(lcd->IsLCD);
}

TEST(GlyphMaskAtlasTest, LCDMasksAreThreeBytesPerPixel) {
  auto atlas = NewGlyphMaskAtlasDefault();
  auto r = atlas->PutLCD(Key(1), Mask(15, 7), 5, 7, 0.5f, 6);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->IsLCD);
  // Five logical pixels take 15 bytes, and the region reports those page columns. With one column
  // of padding the next glyph starts at 16.
  EXPECT_EQ(r->Width, 15);
  EXPECT_EQ(r->Height, 7);
  EXPECT_EQ(r->U1, 15.0f / 1024 - 0.5f / 1024);
  auto next = atlas->Put(Key(2), Mask(1, 1), 1, 1, 0, 0);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->X, 16);
}

TEST(GlyphMaskAtlasTest, BadDimensionsAreRefused) {
  auto atlas = NewGlyphMaskAtlasDefault();
  const auto m = Mask(4, 4);
  // The mask has 16 bytes. For 5 x 4 the limit is 16 / 4 = 4 columns, and for 4 x 5 it is 16 / 5 =
  // 3, so both ask for one column too many.
  for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {5, 4}, {4, 5}}) {
    auto r = atlas->Put(Key(1), m, w, h, 0, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "text: invalid glyph mask dimensions");
  }
  // Sixteen bytes hold 5 whole LCD pixels. Three rows leave 5 / 3 = 1 pixel per row, too few for
  // 2, and six rows leave 0.
  for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {2, 3}, {1, 6}}) {
    auto r = atlas->PutLCD(Key(1), m, w, h, 0, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "text: invalid LCD glyph mask dimensions");
  }
  EXPECT_TRUE(atlas->DirtyPages().empty());
}

// A mask that cannot fit even an empty page is refused without opening pages for it, so
// repeated attempts (an LCD glyph of a huge size, every frame) cannot use up the atlas.
TEST(GlyphMaskAtlasTest, MaskLargerThanAPageIsRefusedWithoutAPage) {
  auto atlas = Atlas(64, 1, 2, 100);
  // Three rounds against a limit of two pages: if each refusal opened a page, the atlas would be
  // full by the end.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto lcd = atlas->PutLCD(Key(1), Mask(66, 4), 22, 4, 0, 0);  // 66 + 1 > 64
    ASSERT_FALSE(lcd.has_value());
    EXPECT_TRUE(base::Is(lcd.error(), ErrGlyphMaskTooLarge));
    EXPECT_EQ(lcd.error().Message(),
              "text: failed to allocate 66x4 LCD glyph mask: text: glyph mask is larger than "
              "an atlas page");
    // A grayscale mask as wide as the page fails as well, because the padding column counts: 64 +
    // 1 > 64. The next mask fails in the same way by its height.
    auto gray = atlas->Put(Key(2), Mask(64, 4), 64, 4, 0, 0);
    ASSERT_FALSE(gray.has_value());
    EXPECT_TRUE(base::Is(gray.error(), ErrGlyphMaskTooLarge));
    auto tall = atlas->Put(Key(3), Mask(4, 64), 4, 64, 0, 0);
    ASSERT_FALSE(tall.has_value());
  }
  EXPECT_EQ(atlas->PageR8Data(0).Width, 0);  // no page was made
  // The widest that fits, 63 + 1 padding, lands at column 0 of the first page.
  auto fits = atlas->PutLCD(Key(4), Mask(63, 4), 21, 4, 0, 0);
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->X, 0);
  EXPECT_EQ(fits->AtlasIndex, 0);
}

TEST(GlyphMaskAtlasTest, FullAtlasFailsUntilCleared) {
  // Without padding a 64 x 64 mask covers a page completely, so two of them leave no room even for
  // a single pixel.
  auto atlas = Atlas(64, 0, 2, 100);
  ASSERT_TRUE(atlas->Put(Key(1), Mask(64, 64), 64, 64, 0, 0).has_value());
  ASSERT_TRUE(atlas->Put(Key(2), Mask(64, 64), 64, 64, 0, 0).has_value());
  auto full = atlas->Put(Key(3), Mask(1, 1), 1, 1, 0, 0);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "text: all 2 glyph mask atlas pages are full");
  // As finds the typed error in the result, which is how an owner can tell a full atlas from other
  // failures before it evicts.
  const auto* rec = base::As<GlyphMaskAtlasFullError>(full.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->MaxAtlases, 2);
  // Stored glyphs still draw.
  EXPECT_TRUE(atlas->Get(Key(1)).second);

  atlas->Clear();
  EXPECT_TRUE(atlas->DirtyPages().empty());
  EXPECT_EQ(atlas->Hits(), 0u);
  EXPECT_EQ(atlas->Misses(), 0u);
  // The counters are read before this lookup, since the lookup itself adds a miss.
  EXPECT_FALSE(atlas->Get(Key(1)).second);
  auto r = atlas->Put(Key(3), Mask(1, 1), 1, 1, 0, 0);
  ASSERT_TRUE(r.has_value());
  // Page numbering starts over after Clear, and the key that was refused before gets the top-left
  // corner of a new page 0.
  EXPECT_EQ(r->AtlasIndex, 0);
  EXPECT_EQ(r->X, 0);
  EXPECT_EQ(r->Y, 0);
  EXPECT_EQ(atlas->DirtyPages(), (std::vector<int64_t>{0}));
}

// A full atlas evicts its least recently used page that is not in use: the page's glyphs
// leave the index, its bytes are zeroed and uploaded again, and new glyphs reuse its space
// from the top; pages in use and their glyphs stay as they were.
TEST(GlyphMaskAtlasTest, FullAtlasEvictsTheLeastRecentPageNotInUse) {
  auto atlas = Atlas(64, 1, 3, 100);
  // One 40 × 40 glyph on each of pages 0, 1 and 2; a hit on glyph 1 then leaves page 1
  // the least recently used and page 2 the next.
  for (GlyphID g : {1, 2, 3}) {
    // With padding each glyph needs 41 columns and 41 rows, so a 64-pixel page holds one of them.
    // The byte value is the glyph id, which tells the pages apart later.
    auto r = atlas->Put(Key(g), Mask(40, 40, static_cast<uint8_t>(g)), 40, 40, 0, 0);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->AtlasIndex, g - 1);
    atlas->MarkClean(r->AtlasIndex);
  }
  EXPECT_TRUE(atlas->Get(Key(1)).second);  // page 0 is now the most recent
  // A failed store does not evict a page by itself; that is left to the owner, as the unchanged
  // counter shows.
  ASSERT_FALSE(atlas->Put(Key(4), Mask(40, 40), 40, 40, 0, 0).has_value());
  EXPECT_EQ(atlas->Evictions(), 0u);

  // Page 1 (glyph 2) is the least recent, but in use: page 2 goes.
  auto evicted = atlas->EvictLeastRecentPage([](int64_t i) { return i == 1; });
  ASSERT_TRUE(evicted.has_value()) << evicted.error().Message();
  // The stores left the pages with use values 1, 2 and 3, and the hit raised page 0 to 4. Page 1
  // has the lowest but is skipped, so page 2 with 3 is chosen before page 0.
  EXPECT_EQ(*evicted, 2);
  EXPECT_EQ(atlas->Evictions(), 1u);
  EXPECT_FALSE(atlas->Get(Key(3)).second);
  EXPECT_TRUE(atlas->Get(Key(2)).second);
  // Every page was marked clean after its store, so page 2 is dirty purely because it was emptied;
  // lookups make nothing dirty.
  EXPECT_EQ(atlas->DirtyPages(), (std::vector<int64_t>{2}));
  const auto page = atlas->PageR8Data(2).Data;
  EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0; }));
  auto r = atlas->Put(Key(4), Mask(40, 40, 9), 40, 40, 0, 0);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Pages 0 and 1 still hold their glyphs and have no room, so the refused key finds its place on
  // the emptied page.
  EXPECT_EQ(r->AtlasIndex, 2);
  EXPECT_EQ(r->X, 0);
  EXPECT_EQ(r->Y, 0);
  EXPECT_EQ(atlas->PageR8Data(2).Data[0], 9);
  // Pages kept are untouched.
  EXPECT_EQ(atlas->PageR8Data(1).Data[0], 2);
  EXPECT_EQ(atlas->Get(Key(2)).first.AtlasIndex, 1);

  // With nothing left to evict, nothing changes.
  auto none = atlas->EvictLeastRecentPage([](int64_t) { return true; });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(atlas->Evictions(), 1u);
  // The failed eviction left the index alone, so the newest glyph is still found.
  EXPECT_TRUE(atlas->Get(Key(4)).second);
  // An empty predicate is allowed. The error here comes from having no page at all, not from pages
  // in use.
  EXPECT_FALSE(Atlas(64, 1, 1, 10)->EvictLeastRecentPage(nullptr).has_value()) << "no page yet";
}

TEST(GlyphMaskAtlasTest, LeastRecentlyUsedEntryIsEvicted) {
  {
    // Two entries are allowed while the page has plenty of room for 2 x 2 masks, so it is the
    // entry limit that evicts here.
    auto atlas = Atlas(64, 0, 1, 2);
    ASSERT_TRUE(atlas->Put(Key(1), Mask(2, 2), 2, 2, 0, 0).has_value());
    ASSERT_TRUE(atlas->Put(Key(2), Mask(2, 2), 2, 2, 0, 0).has_value());
    ASSERT_TRUE(atlas->Put(Key(3), Mask(2, 2), 2, 2, 0, 0).has_value());
    EXPECT_FALSE(atlas->Get(Key(1)).second);
    EXPECT_TRUE(atlas->Get(Key(2)).second);
    EXPECT_TRUE(atlas->Get(Key(3)).second);
    // The three lookups above make two hits and one miss; stores count as neither.
    EXPECT_EQ(atlas->Hits(), 2u);
    EXPECT_EQ(atlas->Misses(), 1u);
  }
  {
    auto atlas = Atlas(64, 0, 1, 2);
    ASSERT_TRUE(atlas->Put(Key(1), Mask(2, 2), 2, 2, 0, 0).has_value());
    ASSERT_TRUE(atlas->Put(Key(2), Mask(2, 2), 2, 2, 0, 0).has_value());
    EXPECT_TRUE(atlas->Get(Key(1)).second);  // now 2 is the oldest
    ASSERT_TRUE(atlas->Put(Key(3), Mask(2, 2), 2, 2, 0, 0).has_value());
    EXPECT_TRUE(atlas->Get(Key(1)).second);
    EXPECT_FALSE(atlas->Get(Key(2)).second);
    // An evicted glyph stored again gets a new rectangle; the old one is not reused.
    auto again = atlas->Put(Key(2), Mask(2, 2), 2, 2, 0, 0);
    ASSERT_TRUE(again.has_value());
    // Each 2 x 2 mask took the next two columns: 0, 2 and 4 for the first three stores, so the
    // repeated glyph lands at 6 while its old columns stay taken.
    EXPECT_EQ(again->X, 6);
  }
}

TEST(GlyphMaskAtlasTest, GetOrRasterize) {
  auto atlas = NewGlyphMaskAtlasDefault();
  int calls = 0;
  // A glyph without pixels, such as a space, is a success with width and height 0, not an error.
  const GlyphMaskAtlas::RasterizeFunc empty = [&]() -> base::Result<GlyphMaskAtlas::RasterizedGlyph> {
    ++calls;
    return GlyphMaskAtlas::RasterizedGlyph{};
  };
  for (int i = 0; i < 2; ++i) {
    auto r = atlas->GetOrRasterize(Key(1), empty);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, GlyphMaskRegion{});
  }
  EXPECT_EQ(calls, 2);  // an empty glyph is not stored

  const base::Error boom = base::NewError("boom");
  auto failed = atlas->GetOrRasterize(
      Key(2), [&]() -> base::Result<GlyphMaskAtlas::RasterizedGlyph> { return boom; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "text: glyph mask rasterization failed: boom");
  // The message gains a prefix, yet the wrapped error can still be identified as the original one.
  EXPECT_TRUE(base::Is(failed.error(), boom));

  const GlyphMaskAtlas::RasterizeFunc glyph = [&]() -> base::Result<GlyphMaskAtlas::RasterizedGlyph> {
    ++calls;
    return GlyphMaskAtlas::RasterizedGlyph{Mask(3, 2), 3, 2, -1, 5};
  };
  auto first = atlas->GetOrRasterize(Key(3), glyph);
  auto second = atlas->GetOrRasterize(Key(3), glyph);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->Width, 3);
  EXPECT_EQ(first->BearingY, 5);
  // Two calls came from the empty glyph. The third made the real one, and the second request for
  // it was a hit that did not rasterize.
  EXPECT_EQ(calls, 3);
}

// Page bytes handed out stay where they are while later glyphs open new pages.
TEST(GlyphMaskAtlasTest, PageBytesDoNotMoveWhenPagesAreAdded) {
  auto atlas = Atlas(64, 0, 4, 100);
  ASSERT_TRUE(atlas->Put(Key(1), Mask(64, 64, 77), 64, 64, 0, 0).has_value());
  // The span is taken while one page exists; each of the next three masks fills a page of its own
  // and so adds one to the list.
  const std::span<const uint8_t> page0 = atlas->PageR8Data(0).Data;
  for (GlyphID g = 2; g <= 4; ++g) {
    ASSERT_TRUE(atlas->Put(Key(g), Mask(64, 64), 64, 64, 0, 0).has_value());
  }
  // Equal addresses show that the buffer was not moved. The last byte of the page, index 4095, is
  // then read through the old span.
  EXPECT_EQ(atlas->PageR8Data(0).Data.data(), page0.data());
  EXPECT_EQ(page0[64 * 64 - 1], 77);
}

}  // namespace
}  // namespace kiv::text
