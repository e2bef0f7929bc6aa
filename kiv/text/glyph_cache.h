// GlyphCache: extracted glyph outlines, kept so that drawing the same glyph again does
// not go back to the font reader.
//
// The cache is split into 16 shards, each with its own reader/writer lock, hash map and
// most-recently-used list of bounded length, so threads drawing text rarely wait for one
// another. Outlines are shared read-only with every caller.
//
//   auto key = text::OutlineCacheKey::For(fontID, gid, 14.5, text::Hinting::None);
//   auto outline = text::GlobalGlyphCache().GetOrCreate(key, [&] { return extract(); });
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/enum.h"
#include "kiv/text/outline.h"
#include "kiv/text/text.h"

namespace kiv::text {

struct OutlineCacheKey {
  uint64_t FontID = 0;  // the caller's font identity
  GlyphID GID = 0;
  // The size in 26.6 fixed point (pixels × 64, truncated): exactly the size at which the
  // outline extractor reads the glyph, so faces of 14 and 14.5 pixels get their own
  // outlines while sizes that extract identically share one.
  int32_t Size = 0;
  ::kiv::text::Hinting Hinting = ::kiv::text::Hinting::None;

  // The key for an outline extracted at size pixels; negative or NaN sizes give 0 and
  // sizes beyond the range saturate.
  static OutlineCacheKey For(uint64_t fontID, GlyphID gid, double size, ::kiv::text::Hinting h);

  friend bool operator==(const OutlineCacheKey&, const OutlineCacheKey&) = default;
};

// The key's size field for a size in pixels.
int32_t OutlineSizeKey(double size);

struct GlyphCacheConfig {
  int64_t MaxEntries = 4096;
  int64_t FrameLifetime = 64;  // frames an entry may go unused before Maintain drops it
};

// A snapshot of a cache's counters.
struct GlyphCacheStats {
  uint64_t Hits = 0, Misses = 0, Evictions = 0, Insertions = 0;
};

class GlyphCache {
 public:
  using Outline = std::shared_ptr<const GlyphOutline>;
  using CreateFunc = std::function<Outline()>;

  explicit GlyphCache(GlyphCacheConfig config = {});
  GlyphCache(const GlyphCache&) = delete;
  GlyphCache& operator=(const GlyphCache&) = delete;
  ~GlyphCache();

  // The cached outline for key; on a miss, create's outline, which is stored. Null when
  // there is neither. create runs with no lock held; two threads missing one key both
  // create, and the later store wins.
  Outline GetOrCreate(const OutlineCacheKey& key, const CreateFunc& create = nullptr);
  // Stores outline under key (nothing for a null outline), evicting the shard's least
  // recently used entry when it is full.
  void Set(const OutlineCacheKey& key, Outline outline);
  // The number of entries held.
  int64_t Len() const;

  // Drops every entry; the counters stay.
  void Clear();
  uint64_t CurrentFrame() const { return currentFrame_.load(); }
  // Hits / (hits + misses), or 0 before any look-up.
  double HitRate() const;
  // Starts a new frame and drops entries unused for more than FrameLifetime frames.
  void Maintain();
  void ResetStats();
  GlyphCacheStats Stats() const;
  const GlyphCacheConfig& Config() const { return config_; }

  static constexpr int kShards = 16;
  // The shard a key lives in.
  static size_t ShardIndex(const OutlineCacheKey& key);

 private:
  struct Shard;
  std::array<std::unique_ptr<Shard>, kShards> shards_;
  GlyphCacheConfig config_;
  std::atomic<uint64_t> currentFrame_{0};
  std::atomic<uint64_t> hits_{0}, misses_{0}, evictions_{0}, insertions_{0};
};

// A cache with the default configuration: 4096 entries, 256 in each of the 16 shards.
std::unique_ptr<GlyphCache> NewGlyphCache();
std::unique_ptr<GlyphCache> NewGlyphCacheWithConfig(GlyphCacheConfig config);

// The process-wide outline cache, made at start-up.
GlyphCache& GlobalGlyphCache();

// Subpixel positioning of cached glyphs: positions per pixel.
enum class SubpixelMode : int64_t { None = 0, Subpixel4 = 4, Subpixel10 = 10 };
std::string_view ToString(SubpixelMode m);
// Positions per pixel along an enabled axis (1 when off).
int64_t Divisions(SubpixelMode m);
bool IsEnabled(SubpixelMode m);

struct SubpixelConfig {
  SubpixelMode Mode = SubpixelMode::None;
  bool Horizontal = false;
  bool Vertical = false;

  bool IsEnabled() const;
  // How many variants of one glyph the configuration may cache.
  int64_t CacheMultiplier() const;
};

struct SubpixelCacheStats {
  uint64_t Hits = 0, Misses = 0, SubpixelHits = 0, SubpixelCreates = 0;
};

class SubpixelCache {
 public:
  explicit SubpixelCache(SubpixelConfig config);
  SubpixelCache(const SubpixelCache&) = delete;
  SubpixelCache& operator=(const SubpixelCache&) = delete;

  const SubpixelConfig& Config() const { return config_; }
  GlyphCache& Cache() { return *cache_; }
  void Clear();
  double HitRate() const;
  int64_t Len() const { return cache_->Len(); }
  void Maintain() { cache_->Maintain(); }
  void ResetStats();
  SubpixelCacheStats Stats() const;

 private:
  std::unique_ptr<GlyphCache> cache_;
  SubpixelConfig config_;
  std::atomic<uint64_t> hits_{0}, misses_{0}, subpixelHits_{0}, subpixelCreates_{0};
  mutable std::shared_mutex mu_;
};

std::unique_ptr<SubpixelCache> NewSubpixelCache(SubpixelConfig config);

// The process-wide subpixel cache (4 positions per pixel, horizontal only), made at
// start-up.
SubpixelCache& GlobalSubpixelCache();

}  // namespace kiv::text
