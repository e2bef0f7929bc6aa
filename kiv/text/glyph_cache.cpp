/*
 * Keeps glyph outlines in separately locked shards, each pairing a hash map with a recency list. A
 * look-up that finds its key, like a store, moves the entry to the front of its shard's list and
 * stamps it with the current frame. Entries leave from the tail: Set drops them when the shard is
 * full, Maintain when their stamp is too old. Frames advance only through Maintain, so without
 * calls to it nothing ages out. The subpixel part wraps a cache of its own with a configuration
 * and separate counters, and both process-wide caches are built during static initialisation.
 */
#include "kiv/text/glyph_cache.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/init_order.h"
#include "base/numeric.h"

namespace kiv::text {
namespace {

// Mixes the same four fields that key equality compares, so equal keys hash alike. The final shift
// folds high bits into the low ones.
struct KeyHash {
  size_t operator()(const OutlineCacheKey& k) const {
    uint64_t h = k.FontID;
    h = h * 0x100000001B3u ^ k.GID;
    h = h * 0x100000001B3u ^ static_cast<uint32_t>(k.Size);
    h = h * 0x100000001B3u ^ static_cast<uint64_t>(k.Hinting);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

struct Entry {
  OutlineCacheKey key;
  GlyphCache::Outline outline;
  uint64_t lastAccessFrame = 0;
};

}  // namespace

// Scales to 64ths of a pixel and clamps below at 0: 14.5 gives 928, and -2 gives 0.
int32_t OutlineSizeKey(double size) {
  return std::max<int32_t>(0, base::SaturatingCast<int32_t>(size * 64));
}

OutlineCacheKey OutlineCacheKey::For(uint64_t fontID, GlyphID gid, double size,
                                     ::kiv::text::Hinting h) {
  return {.FontID = fontID, .GID = gid, .Size = OutlineSizeKey(size), .Hinting = h};
}

// One independently locked part of the cache: a map into a list ordered from most to
// least recently used.
struct GlyphCache::Shard {
  std::shared_mutex mu;
  std::list<Entry> lru;  // front = most recently used
  // Holds list iterators, which stay valid when splice moves a node, so reordering never touches
  // the map. Erasing a node must also erase its map entry.
  std::unordered_map<OutlineCacheKey, std::list<Entry>::iterator, KeyHash> entries;
  int64_t maxEntries = 256;
  // Must equal the length of lru; every insertion, eviction and clear adjusts it under mu.
  int64_t count = 0;
};

GlyphCache::GlyphCache(GlyphCacheConfig config) : config_(config) {
  // Integer division rounds the total down: 100 entries give 6 per shard, 96 in all. The minimum
  // of 1 means a limit of 10 still allows 16.
  const int64_t perShard = std::max<int64_t>(1, config_.MaxEntries / kShards);
  for (auto& shard : shards_) {
    shard = std::make_unique<Shard>();
    shard->entries.reserve(256);
    shard->maxEntries = perShard;
  }
}

// Defined here because destroying the shards needs the complete Shard type, which the header only
// declares.
GlyphCache::~GlyphCache() = default;

// For FontID 1, GID 2, Size 928 and a Hinting of value 0, h goes 1, 33, 1951, 60481, which modulo
// 16 is shard 1.
size_t GlyphCache::ShardIndex(const OutlineCacheKey& key) {
  // Wrapping 64-bit arithmetic; the size is sign-extended.
  uint64_t h = key.FontID;
  h = h * 31 + key.GID;
  h = h * 31 + static_cast<uint64_t>(static_cast<int64_t>(key.Size));
  h = h * 31 + static_cast<uint64_t>(key.Hinting);
  return static_cast<size_t>(h % kShards);
}

GlyphCache::Outline GlyphCache::GetOrCreate(const OutlineCacheKey& key, const CreateFunc& create) {
  Shard& shard = *shards_[ShardIndex(key)];
  const uint64_t frame = currentFrame_.load();
  bool present;
  {
    // A shared lock is enough to probe, so threads that miss do not block one another here.
    std::shared_lock lock(shard.mu);
    present = shard.entries.contains(key);
  }
  if (present) {
    std::unique_lock lock(shard.mu);
    // Searched again because the entry may have been evicted between the two locks; if so, control
    // falls through to create. The exclusive lock is needed because a hit reorders the list.
    if (auto it = shard.entries.find(key); it != shard.entries.end()) {
      it->second->lastAccessFrame = frame;
      shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
      Outline outline = it->second->outline;
      lock.unlock();
      hits_.fetch_add(1);
      return outline;
    }
  }
  if (!create) {
    misses_.fetch_add(1);
    return nullptr;
  }
  // With no lock held, create may be slow or use this cache itself without deadlocking.
  Outline outline = create();
  if (!outline) {
    misses_.fetch_add(1);
    return nullptr;
  }
  Set(key, outline);
  return outline;
}

void GlyphCache::Set(const OutlineCacheKey& key, Outline outline) {
  if (!outline) return;
  Shard& shard = *shards_[ShardIndex(key)];
  const uint64_t frame = currentFrame_.load();
  std::unique_lock lock(shard.mu);
  // Replacing an outline keeps the entry count, so it evicts nothing and is not counted as an
  // insertion.
  if (auto it = shard.entries.find(key); it != shard.entries.end()) {
    it->second->outline = std::move(outline);
    it->second->lastAccessFrame = frame;
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
    return;
  }
  while (shard.count >= shard.maxEntries && !shard.lru.empty()) {
    // The map entry goes first, since its key is read from the list node that pop_back destroys.
    shard.entries.erase(shard.lru.back().key);
    shard.lru.pop_back();
    shard.count--;
    evictions_.fetch_add(1);
  }
  shard.lru.push_front(Entry{key, std::move(outline), frame});
  shard.entries.emplace(key, shard.lru.begin());
  shard.count++;
  insertions_.fetch_add(1);
}

// Locks one shard at a time, so under concurrent changes the sum may match no single moment.
int64_t GlyphCache::Len() const {
  int64_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard->mu);
    n += shard->count;
  }
  return n;
}

// Outlines already handed out survive, as callers share their ownership.
void GlyphCache::Clear() {
  for (auto& shard : shards_) {
    std::unique_lock lock(shard->mu);
    shard->entries.clear();
    shard->lru.clear();
    shard->count = 0;
  }
}

double GlyphCache::HitRate() const {
  const double hits = static_cast<double>(hits_.load());
  const double total = hits + static_cast<double>(misses_.load());
  return total == 0 ? 0 : hits / total;
}

void GlyphCache::Maintain() {
  const uint64_t frame = currentFrame_.fetch_add(1) + 1;
  const uint64_t lifetime = static_cast<uint64_t>(std::max<int64_t>(config_.FrameLifetime, 0));
  // Nothing can be stale yet, and returning here keeps the unsigned subtraction below from
  // wrapping. With a lifetime of 64, an entry last used in frame 0 survives until frame 65, when
  // oldest becomes 1.
  if (frame <= lifetime) return;
  const uint64_t oldest = frame - lifetime;
  for (auto& shard : shards_) {
    std::unique_lock lock(shard->mu);
    // The list is in access order, so stale entries gather at the tail.
    while (!shard->lru.empty() && shard->lru.back().lastAccessFrame < oldest) {
      shard->entries.erase(shard->lru.back().key);
      shard->lru.pop_back();
      shard->count--;
      evictions_.fetch_add(1);
    }
  }
}

void GlyphCache::ResetStats() {
  hits_.store(0);
  misses_.store(0);
  evictions_.store(0);
  insertions_.store(0);
}

GlyphCacheStats GlyphCache::Stats() const {
  return {hits_.load(), misses_.load(), evictions_.load(), insertions_.load()};
}

std::unique_ptr<GlyphCache> NewGlyphCache() { return std::make_unique<GlyphCache>(); }

std::unique_ptr<GlyphCache> NewGlyphCacheWithConfig(GlyphCacheConfig config) {
  return std::make_unique<GlyphCache>(config);
}

GlyphCache& GlobalGlyphCache() {
  // Never deleted, so destructors running at process exit can still use it.
  static GlyphCache* const cache = new GlyphCache();  // lives for the whole process
  return *cache;
}

// Subpixel cache

std::string_view ToString(SubpixelMode m) {
  switch (m) {
    case SubpixelMode::None: return "None";
    case SubpixelMode::Subpixel4: return "Subpixel4";
    case SubpixelMode::Subpixel10: return "Subpixel10";
  }
  return "Unknown";
}

int64_t Divisions(SubpixelMode m) {
  switch (m) {
    case SubpixelMode::Subpixel4: return 4;
    case SubpixelMode::Subpixel10: return 10;
    default: return 1;
  }
}

// A mode value outside the enumerators has one division and so counts as off.
bool IsEnabled(SubpixelMode m) { return Divisions(m) > 1; }

bool SubpixelConfig::IsEnabled() const {
  return ::kiv::text::IsEnabled(Mode) && (Horizontal || Vertical);
}

// Subpixel4 gives 4 on one axis and 16 on both; Subpixel10 on both gives 100.
int64_t SubpixelConfig::CacheMultiplier() const {
  if (!IsEnabled()) return 1;
  return (Horizontal ? Divisions(Mode) : 1) * (Vertical ? Divisions(Mode) : 1);
}

// The inner cache takes the default limits whatever the configuration; CacheMultiplier does not
// enlarge it.
SubpixelCache::SubpixelCache(SubpixelConfig config)
    : cache_(NewGlyphCache()), config_(config) {}

void SubpixelCache::Clear() {
  std::unique_lock lock(mu_);
  cache_->Clear();
}

double SubpixelCache::HitRate() const {
  const double hits = static_cast<double>(hits_.load());
  const double total = hits + static_cast<double>(misses_.load());
  return total == 0 ? 0 : hits / total;
}

// Clears the inner cache's counters too, which are kept apart from the ones here.
void SubpixelCache::ResetStats() {
  hits_.store(0);
  misses_.store(0);
  subpixelHits_.store(0);
  subpixelCreates_.store(0);
  cache_->ResetStats();
}

SubpixelCacheStats SubpixelCache::Stats() const {
  return {hits_.load(), misses_.load(), subpixelHits_.load(), subpixelCreates_.load()};
}

std::unique_ptr<SubpixelCache> NewSubpixelCache(SubpixelConfig config) {
  return std::make_unique<SubpixelCache>(config);
}

SubpixelCache& GlobalSubpixelCache() {
  static SubpixelCache* const cache = new SubpixelCache(
      SubpixelConfig{.Mode = SubpixelMode::Subpixel4, .Horizontal = true, .Vertical = false});
  return *cache;
}

namespace {

// Start-up: the outline cache comes first and the subpixel cache last among the text
// package's process-wide objects (the parser registry is built between them).
struct OutlineCacheRegistrar {
  // The call alone builds the cache, through the function's local static; an earlier caller would
  // simply have built it sooner.
  OutlineCacheRegistrar() { GlobalGlyphCache(); }
};
struct SubpixelCacheRegistrar {
  SubpixelCacheRegistrar() { GlobalSubpixelCache(); }
};
__attribute__((init_priority(base::init_order::kTextOutlineCache))) const OutlineCacheRegistrar
    outlineCacheRegistrar;
__attribute__((init_priority(base::init_order::kTextSubpixelCache))) const SubpixelCacheRegistrar
    subpixelCacheRegistrar;

}  // namespace
}  // namespace kiv::text
