/*
 * Checks how the outline cache looks up, inserts, replaces, evicts and ages its entries, and how a
 * size is turned into part of its key. Tests that count entries build a cache of their own, so
 * their counters start at zero. Outlines that differ just in their advance show which value a
 * lookup returned; where real outlines matter they are extracted from a font. The concurrency test
 * takes its reference results on one thread first, then has eight threads repeat the work on
 * shared faces and the process-wide cache.
 */
#include "kiv/text/glyph_cache.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/text/draw.h"
#include "kiv/text/font_testing.h"

namespace kiv::text {
namespace {

using testing::kDejaVuSans;

GlyphCache::Outline outlineWithAdvance(float advance) {
  auto o = std::make_shared<GlyphOutline>();
  o->Advance = advance;
  return o;
}

// n keys that all fall into shard `shard`.
std::vector<OutlineCacheKey> keysInShard(size_t shard, size_t n) {
  std::vector<OutlineCacheKey> keys;
  // Glyph ids are tried in ascending order, and the loop ends once n keys match: a shard number
  // that ShardIndex never yields would keep it running.
  for (uint32_t gid = 0; keys.size() < n; gid++) {
    OutlineCacheKey k{.FontID = 7, .GID = static_cast<GlyphID>(gid), .Size = 12 * 64};
    if (GlyphCache::ShardIndex(k) == shard) keys.push_back(k);
  }
  return keys;
}

TEST(GlyphCacheTest, ShardChoice) {
  EXPECT_EQ(GlyphCache::ShardIndex({.FontID = 1, .GID = 2, .Size = 3, .Hinting = Hinting::None}),
            14u);
}

TEST(GlyphCacheTest, GetOrCreateCountsHitsMissesAndInsertions) {
  GlyphCache cache;
  EXPECT_EQ(cache.Len(), 0);
  const OutlineCacheKey key{.FontID = 1, .GID = 2, .Size = 3};
  // Without a create function this is a plain lookup: it returns null and counts a miss.
  EXPECT_EQ(cache.GetOrCreate(key), nullptr);
  EXPECT_EQ(cache.Stats().Misses, 1u);
  // A create function that returns null counts as another miss and stores nothing, so Len stays 0.
  EXPECT_EQ(cache.GetOrCreate(key, [] { return nullptr; }), nullptr);
  EXPECT_EQ(cache.Stats().Misses, 2u);
  EXPECT_EQ(cache.Len(), 0);

  auto made = outlineWithAdvance(5);
  int calls = 0;
  auto create = [&] {
    calls++;
    return made;
  };
  EXPECT_EQ(cache.GetOrCreate(key, create), made);
  EXPECT_EQ(cache.GetOrCreate(key, create), made);
  EXPECT_EQ(calls, 1);
  GlyphCacheStats s = cache.Stats();
  EXPECT_EQ(s.Insertions, 1u);
  EXPECT_EQ(s.Hits, 1u);
  // Both misses come from the two null results above. The call that created the outline counts as
  // an insertion and not as a miss, so the hit rate is 1 / (1 + 2).
  EXPECT_EQ(s.Misses, 2u);
  EXPECT_EQ(cache.Len(), 1);
  EXPECT_DOUBLE_EQ(cache.HitRate(), 1.0 / 3);
}

TEST(GlyphCacheTest, FullShardEvictsLeastRecentlyUsed) {
  GlyphCache cache;
  std::vector<OutlineCacheKey> keys = keysInShard(5, 257);
  // The first 256 keys fill this one shard exactly; spread over several shards they would leave
  // room in each and nothing would be evicted.
  for (size_t i = 0; i < 256; i++) cache.Set(keys[i], outlineWithAdvance(float(i)));
  EXPECT_EQ(cache.Len(), 256);
  ASSERT_NE(cache.GetOrCreate(keys[0]), nullptr);  // now the most recently used
  cache.Set(keys[256], outlineWithAdvance(256));
  EXPECT_EQ(cache.Stats().Evictions, 1u);
  EXPECT_EQ(cache.Len(), 256);
  EXPECT_NE(cache.GetOrCreate(keys[0]), nullptr);
  // No create function is passed, so this miss inserts nothing and cannot push out keys[256]
  // before the next check.
  EXPECT_EQ(cache.GetOrCreate(keys[1]), nullptr);  // the oldest untouched entry went
  EXPECT_NE(cache.GetOrCreate(keys[256]), nullptr);
}

TEST(GlyphCacheTest, SetReplacesAndIgnoresNull) {
  GlyphCache cache;
  const OutlineCacheKey key{.FontID = 3, .GID = 4, .Size = 640};
  cache.Set(key, nullptr);
  EXPECT_EQ(cache.Len(), 0);
  cache.Set(key, outlineWithAdvance(1));
  const GlyphCacheStats before = cache.Stats();
  cache.Set(key, outlineWithAdvance(2));
  EXPECT_EQ(cache.Len(), 1);
  const GlyphCacheStats after = cache.Stats();
  // Replacing the value of a stored key counts neither as an insertion nor as an eviction.
  EXPECT_EQ(after.Insertions, before.Insertions);
  EXPECT_EQ(after.Evictions, before.Evictions);
  EXPECT_EQ(cache.GetOrCreate(key)->Advance, 2);
}

TEST(GlyphCacheTest, MaintainDropsEntriesUnusedForTheirLifetime) {
  auto cache = NewGlyphCacheWithConfig({.MaxEntries = 4096, .FrameLifetime = 2});
  const OutlineCacheKey old{.GID = 1}, fresh{.GID = 2};
  cache->Set(old, outlineWithAdvance(1));
  cache->Set(fresh, outlineWithAdvance(2));
  // Both entries date from frame 0. Two calls bring the cache to frame 2, where an age of 2 still
  // equals the lifetime and both stay. At frame 3 the untouched entry is 3 frames old and goes,
  // while the one used in frame 2 has an age of 1.
  cache->Maintain();
  cache->Maintain();
  EXPECT_EQ(cache->Len(), 2);
  ASSERT_NE(cache->GetOrCreate(fresh), nullptr);  // used in frame 2
  cache->Maintain();
  EXPECT_EQ(cache->CurrentFrame(), 3u);
  EXPECT_EQ(cache->Len(), 1);
  EXPECT_EQ(cache->GetOrCreate(old), nullptr);
  cache->Clear();
  EXPECT_EQ(cache->Len(), 0);
  // The failed lookup of old has just counted a miss, so a zero afterwards shows that the reset
  // took effect.
  cache->ResetStats();
  EXPECT_EQ(cache->Stats().Misses, 0u);
}

TEST(GlyphCacheTest, ProcessWideCaches) {
  EXPECT_EQ(GlobalGlyphCache().Config().MaxEntries, 4096);
  EXPECT_EQ(GlobalGlyphCache().Config().FrameLifetime, 64);
  const SubpixelConfig& c = GlobalSubpixelCache().Config();
  EXPECT_EQ(c.Mode, SubpixelMode::Subpixel4);
  EXPECT_TRUE(c.Horizontal);
  EXPECT_FALSE(c.Vertical);
  EXPECT_EQ(c.CacheMultiplier(), 4);
  EXPECT_TRUE(c.IsEnabled());
  EXPECT_EQ(fmt::format("{}", static_cast<SubpixelMode>(3)), "Unknown");
  EXPECT_EQ(Divisions(SubpixelMode::Subpixel10), 10);
  EXPECT_FALSE(IsEnabled(SubpixelMode::None));
}

TEST(OutlineCacheKeyTest, SizeKeyIsTheExtractionSize) {
  EXPECT_EQ(OutlineSizeKey(14), 14 * 64);
  // Sizes are held in 64ths: 14.5 becomes 928, and 14.001, which is 896.064, becomes the same 896
  // as 14.
  EXPECT_EQ(OutlineSizeKey(14.5), 14 * 64 + 32);
  EXPECT_EQ(OutlineSizeKey(14.001), OutlineSizeKey(14));  // extracted identically
  EXPECT_EQ(OutlineSizeKey(-3), 0);
  EXPECT_EQ(OutlineSizeKey(std::nan("")), 0);
  EXPECT_EQ(OutlineSizeKey(1e20), std::numeric_limits<int32_t>::max());
}

TEST(OutlineCacheKeyTest, FractionalSizesDoNotShareOutlines) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto font = testing::LoadFont(kDejaVuSans)->Parsed();
  auto extractor = NewOutlineExtractor();
  GlyphCache cache;
  const GlyphID o = font->GlyphIndex(U'O');
  auto cached = [&](double size) {
    return cache.GetOrCreate(OutlineCacheKey::For(99, o, size, Hinting::None), [&] {
      // The extractor's result is copied into a shared outline that the cache can keep; a failed
      // extraction gives null.
      auto got = extractor->ExtractOutline(*font, o, size);
      return got ? std::make_shared<const GlyphOutline>(*got) : nullptr;
    });
  };
  auto at14 = cached(14);
  auto at14half = cached(14.5);
  ASSERT_NE(at14, nullptr);
  ASSERT_NE(at14half, nullptr);
  EXPECT_NE(at14, at14half);
  EXPECT_EQ(cache.Len(), 2);
  // Each cached outline is the one extracted at its own size.
  EXPECT_EQ(at14->Segments, extractor->ExtractOutline(*font, o, 14)->Segments);
  EXPECT_EQ(at14half->Segments, extractor->ExtractOutline(*font, o, 14.5)->Segments);
  // The ratio wanted is about 1.036. The tolerance of 0.01 is tight enough that one outline shared
  // by both sizes, with a ratio of 1, would fail.
  EXPECT_NEAR(at14half->Bounds.Height() / at14->Bounds.Height(), 14.5 / 14, 0.01);
}

// Many threads measure, draw and extract through one face and one cache at once. The
// asan build checks the memory; the answers must match a single thread's.
TEST(ConcurrencyTest, MeasureDrawAndCacheAcrossThreads) {
  KIV_TEXT_REQUIRE_FONT(kDejaVuSans);
  auto source = testing::LoadFont(kDejaVuSans);
  auto face = source->Face(15.5);
  auto other = source->Face(11, {WithHinting(Hinting::Vertical)});
  const std::string text = "The quick brown fox jumps over the lazy dog\t1234567890";
  const image::Color16 black{0, 0, 0, 0xFFFF};

  // The reference values are computed before any worker starts, so they come from uncontended use
  // of the two faces.
  const auto wantSize = Measure(text, face.get());
  const double wantOther = other->Advance(text);
  testing::TestImage wantImage(400, 24);
  Draw(wantImage, text, face.get(), black, 1.5, 17);

  GlyphCache& cache = GlobalGlyphCache();
  const uint64_t fontID = 0xF00D;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      auto extractor = NewOutlineExtractor();
      auto font = source->Parsed();
      for (int i = 0; i < 20; i++) {
        if (Measure(text, face.get()) != wantSize) mismatches++;
        if (other->Advance(text) != wantOther) mismatches++;
        // Four letters are the same in every thread, so the threads compete for the same keys. The
        // fifth runs from A in thread 0 to H in thread 7.
        for (char32_t r : {U'a', U'b', U'g', U'Q', static_cast<char32_t>(U'A' + t)}) {
          const GlyphID gid = font->GlyphIndex(r);
          // The sizes cycle through 12, 12.5 and 13, so later rounds ask again for keys that
          // earlier ones created.
          const double size = 12 + (i % 3) * 0.5;
          auto outline = cache.GetOrCreate(OutlineCacheKey::For(fontID, gid, size, Hinting::Full),
                                           [&]() -> GlyphCache::Outline {
                                             auto o = extractor->ExtractOutlineHinted(
                                                 *font, gid, Hinting::Full, size);
                                             if (!o) return nullptr;
                                             return std::make_shared<const GlyphOutline>(*o);
                                           });
          // Comparing the glyph id catches an outline returned under another glyph's key.
          if (outline == nullptr || outline->GID != gid || outline->IsEmpty()) mismatches++;
        }
        if (i % 5 == 0) {
          testing::TestImage img(400, 24);
          Draw(img, text, face.get(), black, 1.5, 17);
          if (!(img == wantImage)) mismatches++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kiv::text
