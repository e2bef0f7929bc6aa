/*
 * Packs glyph masks into square pages and finds them again by key. A lookup that misses leads to a
 * rasterize call and then a store, which picks a page with room, copies the rows in and records
 * the region in a recency list indexed by a hash map. One mutex guards pages, list and index, and
 * the private helpers expect it to be held already. When a store reports that the pages are full,
 * the caller evicts a page and stores again; changed pages stay dirty until the caller has
 * uploaded them and marked them clean.
 */
#include "kiv/text/glyph_mask_atlas.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/numeric.h"

namespace kiv::text {

namespace {
constexpr size_t kInitialIndexSize = 256;
}  // namespace

// The first rule broken decides the message. The power-of-two test relies on the lower bound
// checked before it, since a size of 0 would pass it.
base::Status GlyphMaskAtlasConfig::Validate() const {
  if (Size < 64) return base::NewError("text: glyph mask atlas size must be at least 64");
  if (Size > 8192) return base::NewError("text: glyph mask atlas size must be at most 8192");
  // A power of two has a single bit set: 128 & 127 is 0, while 100 & 99 is 96 and is refused.
  if ((Size & (Size - 1)) != 0) {
    return base::NewError("text: glyph mask atlas size must be power of 2");
  }
  if (Padding < 0) return base::NewError("text: glyph mask atlas padding must be non-negative");
  if (MaxAtlases < 1) return base::NewError("text: glyph mask atlas must have at least 1 page");
  if (MaxEntries < 1) {
    return base::NewError("text: glyph mask atlas must allow at least 1 entry");
  }
  return base::Ok();
}

size_t GlyphMaskKeyHash::operator()(const GlyphMaskKey& k) const {
  uint64_t h = k.FontID * 0x9E3779B97F4A7C15ull;
  // Size and the two offsets have bit ranges of their own below the glyph id. The cast of SizeQ4
  // to uint16_t keeps a negative value from spreading its sign over the higher fields. Keys with
  // equal hashes are still told apart by operator==.
  h ^= (static_cast<uint64_t>(k.GlyphID) << 32) |
       (static_cast<uint64_t>(static_cast<uint16_t>(k.SizeQ4)) << 16) |
       (static_cast<uint64_t>(k.SubpixelXQ2) << 8) | k.SubpixelYQ2 |
       (static_cast<uint64_t>(k.Hinting) << 56);
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h ^ (h >> 31));
}

// Hinting is left at None; a caller whose mask was rasterized with other grid fitting has to set
// it on the returned key.
GlyphMaskKey MakeGlyphMaskKey(uint64_t fontID, GlyphID glyphID, double size, double subpixelX,
                              double subpixelY) {
  GlyphMaskKey k;
  k.FontID = fontID;
  k.GlyphID = glyphID;
  // The fraction is cut off: 14.7 pixels give 235.2 and so 235. Zero, negative and NaN sizes end
  // up at 1, the smallest key size.
  k.SizeQ4 = base::SaturatingCast<int16_t>(16 * size);
  if (k.SizeQ4 <= 0) k.SizeQ4 = 1;
  // Offsets are expected in [0, 1), and anything from 0.75 up shares the last quarter: 1.5 gives
  // 6, which is held at 3.
  k.SubpixelXQ2 = std::min<uint8_t>(base::SaturatingCast<uint8_t>(4 * subpixelX), 3);
  k.SubpixelYQ2 = std::min<uint8_t>(base::SaturatingCast<uint8_t>(4 * subpixelY), 3);
  return k;
}

std::string GlyphMaskAtlasFullError::Message() const {
  return fmt::format("text: all {} glyph mask atlas pages are full", MaxAtlases);
}

namespace detail {

glyphMaskShelfAllocator::glyphMaskShelfAllocator(int64_t width, int64_t height, int64_t padding)
    : width(width), height(height), padding(padding) {
  shelves.reserve(32);
}

// Tries the existing shelves from the top, then growing the last one, then a new shelf below it.
// Glyphs keep their place once set, so growing a shelf never moves what is already on it.
glyphMaskShelfAllocator::Placement glyphMaskShelfAllocator::Allocate(int64_t w, int64_t h) {
  const int64_t paddedW = w + padding, paddedH = h + padding;
  if (paddedW > width) return {};
  for (auto& s : shelves) {
    // Comparing with the bare h is enough, since the shelf's height plus its padding was checked
    // against the page when the shelf was opened or grown.
    if (s.x + paddedW <= width && s.height >= h) {
      const Placement p{s.x, s.y, true};
      s.x += paddedW;
      return p;
    }
  }
  // Only the last shelf may grow: nothing lies below it yet.
  if (!shelves.empty()) {
    auto& last = shelves.back();
    if (last.x + paddedW <= width && last.y + paddedH <= height) {
      last.height = std::max(last.height, h);
      const Placement p{last.x, last.y, true};
      last.x += paddedW;
      return p;
    }
  }
  // The new shelf starts below the tallest glyph of the last one and its padding: a last shelf at
  // row 20 of height 9 with padding 2 puts it at row 31.
  const int64_t y = shelves.empty() ? 0 : shelves.back().y + shelves.back().height + padding;
  if (y + paddedH > height) return {};
  // The glyph itself takes column 0, so the next free column is already past it and its padding.
  shelves.push_back({y, h, paddedW});
  return {0, y, true};
}

// Has to accept exactly what Allocate accepts: findOrCreatePage picks a page by this answer, and
// put then allocates on it. Change the two together.
bool glyphMaskShelfAllocator::CanFit(int64_t w, int64_t h) const {
  const int64_t paddedW = w + padding, paddedH = h + padding;
  if (paddedW > width || paddedH > height) return false;
  for (const auto& s : shelves) {
    if (s.x + paddedW <= width && s.height >= h) return true;
  }
  if (!shelves.empty()) {
    const auto& last = shelves.back();
    if (last.x + paddedW <= width && last.y + paddedH <= height) return true;
  }
  const int64_t y = shelves.empty() ? 0 : shelves.back().y + shelves.back().height + padding;
  return y + paddedH <= height;
}

}  // namespace detail

GlyphMaskAtlas::glyphMaskPage::glyphMaskPage(int64_t size, int64_t padding, int64_t index)
    : Data(static_cast<size_t>(size * size), 0),
      Size(size),
      allocator(size, size, padding),
      index(index) {}

GlyphMaskAtlas::GlyphMaskAtlas(const GlyphMaskAtlasConfig& config) : config(config) {
  // The cast would turn a negative MaxAtlases into an enormous reserve, which is one reason why
  // the configuration must have passed Validate.
  pages.reserve(static_cast<size_t>(config.MaxAtlases));
  lookup.reserve(kInitialIndexSize);
}

base::Result<std::unique_ptr<GlyphMaskAtlas>> NewGlyphMaskAtlas(const GlyphMaskAtlasConfig& config) {
  if (auto st = config.Validate(); !st) return st.error();
  return std::make_unique<GlyphMaskAtlas>(config);
}

std::unique_ptr<GlyphMaskAtlas> NewGlyphMaskAtlasDefault() {
  return std::make_unique<GlyphMaskAtlas>(
      GlyphMaskAtlasConfig{.Size = 1024, .Padding = 1, .MaxAtlases = 4, .MaxEntries = 8192});
}

// Splicing relinks the list node without copying it, so the iterators held in lookup stay valid.
// The caller holds mu.
void GlyphMaskAtlas::touch(EntryList::iterator it) {
  it->lastAccessFrame = currentFrame.load();
  entries.splice(entries.begin(), entries, it);
  usePage(it->region.AtlasIndex);
}

void GlyphMaskAtlas::usePage(int64_t index) {
  if (index >= 0 && index < static_cast<int64_t>(pages.size())) {
    // The clock is raised before it is stored, so a used page has at least 1 and no two uses share
    // a value.
    pages[static_cast<size_t>(index)]->lastUse = ++useClock;
  }
}

// Locks mu itself, and a std::mutex cannot be locked twice by one thread, so methods that already
// hold it search lookup directly.
std::pair<GlyphMaskRegion, bool> GlyphMaskAtlas::Get(const GlyphMaskKey& key) {
  std::lock_guard lock(mu);
  auto it = lookup.find(key);
  if (it == lookup.end()) {
    misses.fetch_add(1);
    return {GlyphMaskRegion{}, false};
  }
  touch(it->second);
  hits.fetch_add(1);
  return {it->second->region, true};
}

// The lock is free between the lookup and the store, so two threads may rasterize the same key;
// the later store then finds the key and returns the first one's region. Failures are not
// remembered, so the next call rasterizes again.
base::Result<GlyphMaskRegion> GlyphMaskAtlas::GetOrRasterize(const GlyphMaskKey& key,
                                                             const RasterizeFunc& rasterize) {
  if (auto [region, found] = Get(key); found) return region;
  base::Result<RasterizedGlyph> g = rasterize();
  if (!g) return base::Errorf("text: glyph mask rasterization failed: {}", g.error());
  // Has to come before Put, which would report an empty mask as an error.
  if (g->Width < 1 || g->Height < 1) return GlyphMaskRegion{};
  return Put(key, g->Mask, g->Width, g->Height, g->BearingX, g->BearingY);
}

// The division needs maskH to be at least 1, which is tested first. With 20 bytes and 7 rows it
// gives 2, so a width of 3, needing 21 bytes, is refused.
base::Result<GlyphMaskRegion> GlyphMaskAtlas::Put(const GlyphMaskKey& key,
                                                  std::span<const uint8_t> mask, int64_t maskW,
                                                  int64_t maskH, float bearingX, float bearingY) {
  // maskW·maskH ≤ size, written so that it cannot overflow.
  if (maskW < 1 || maskH < 1 || maskW > static_cast<int64_t>(mask.size()) / maskH) {
    return base::NewError("text: invalid glyph mask dimensions");
  }
  return put(key, mask, maskW, maskH, bearingX, bearingY, false);
}

base::Result<GlyphMaskRegion> GlyphMaskAtlas::PutLCD(const GlyphMaskKey& key,
                                                     std::span<const uint8_t> rgbMask,
                                                     int64_t logicalW, int64_t maskH,
                                                     float bearingX, float bearingY) {
  if (logicalW < 1 || maskH < 1 ||
      logicalW > static_cast<int64_t>(rgbMask.size() / 3) / maskH) {
    return base::NewError("text: invalid LCD glyph mask dimensions");
  }
  // From here on widths count bytes, so a glyph 6 pixels wide takes 18 columns of the page and its
  // region has Width 18.
  return put(key, rgbMask, 3 * logicalW, maskH, bearingX, bearingY, true);
}

base::Result<GlyphMaskRegion> GlyphMaskAtlas::put(const GlyphMaskKey& key,
                                                  std::span<const uint8_t> mask, int64_t physW,
                                                  int64_t maskH, float bearingX, float bearingY,
                                                  bool lcd) {
  const char* kind = lcd ? "LCD " : "";
  std::lock_guard lock(mu);
  if (auto it = lookup.find(key); it != lookup.end()) {
    // A stored key wins over the new mask, even if that has another size or kind; the hit
    // refreshes its recency but does not make the page dirty.
    touch(it->second);
    return it->second->region;
  }
  // Such a glyph never fits; refuse it before evicting or opening a page for it.
  if (physW + config.Padding > config.Size || maskH + config.Padding > config.Size) {
    return base::Errorf("text: failed to allocate {}x{} {}glyph mask: {}", physW, maskH, kind,
                        ErrGlyphMaskTooLarge);
  }
  // Makes room before the new entry is added, so the index never exceeds MaxEntries. The map entry
  // goes first because its key is read from the list node. The glyph's pixels stay in the page.
  while (static_cast<int64_t>(lookup.size()) >= config.MaxEntries && !entries.empty()) {
    lookup.erase(entries.back().key);
    entries.pop_back();
  }
  base::Result<glyphMaskPage*> page = findOrCreatePage(physW, maskH);
  if (!page) return page.error();
  glyphMaskPage& pg = **page;
  const auto place = pg.allocator.Allocate(physW, maskH);
  if (!place.Ok) {
    return base::Errorf("text: failed to allocate {}x{} {}glyph mask in atlas page {}", physW,
                        maskH, kind, pg.index);
  }
  // Source rows are physW bytes apart and page rows pg.Size: on a 1024 page, row 2 of a glyph
  // placed at (11, 0) starts at byte 2 * 1024 + 11 = 2059.
  for (int64_t i = 0; i < maskH; ++i) {
    std::copy_n(mask.begin() + i * physW, physW,
                pg.Data.begin() + (place.Y + i) * pg.Size + place.X);
  }
  pg.dirty = true;
  usePage(pg.index);

  const float s = static_cast<float>(config.Size);
  // Half a texel inward puts the coordinates on the centres of the outermost texels, so sampling
  // at the edge does not blend in the neighbours. A glyph 10 wide at column 0 spans 0.5 / 1024 to
  // 9.5 / 1024.
  const float halfTexel = 0.5f / s;
  GlyphMaskRegion r;
  r.AtlasIndex = pg.index;
  r.X = place.X;
  r.Y = place.Y;
  r.Width = physW;
  r.Height = maskH;
  r.BearingX = bearingX;
  r.BearingY = bearingY;
  r.U0 = static_cast<float>(place.X) / s + halfTexel;
  r.V0 = static_cast<float>(place.Y) / s + halfTexel;
  r.U1 = static_cast<float>(place.X + physW) / s - halfTexel;
  r.V1 = static_cast<float>(place.Y + maskH) / s - halfTexel;
  r.IsLCD = lcd;

  // The list node must exist before the index can point at it; later insertions leave its iterator
  // valid.
  entries.push_front({key, r, currentFrame.load()});
  lookup.emplace(key, entries.begin());
  return r;
}

base::Result<GlyphMaskAtlas::glyphMaskPage*> GlyphMaskAtlas::findOrCreatePage(int64_t w,
                                                                              int64_t h) {
  // The lowest page with room wins, so small glyphs still fill gaps in early pages after later
  // ones were opened.
  for (auto& p : pages) {
    if (p->allocator.CanFit(w, h)) return p.get();
  }
  if (static_cast<int64_t>(pages.size()) >= config.MaxAtlases) {
    return base::MakeError<GlyphMaskAtlasFullError>(config.MaxAtlases);
  }
  const auto index = static_cast<int64_t>(pages.size());
  pages.push_back(std::make_unique<glyphMaskPage>(config.Size, config.Padding, index));
  return pages.back().get();
}

std::vector<int64_t> GlyphMaskAtlas::DirtyPages() const {
  std::lock_guard lock(mu);
  std::vector<int64_t> out;
  for (const auto& p : pages) {
    if (p->dirty) out.push_back(p->index);
  }
  return out;
}

GlyphMaskAtlas::PageData GlyphMaskAtlas::PageR8Data(int64_t index) const {
  std::lock_guard lock(mu);
  if (index < 0 || index >= static_cast<int64_t>(pages.size())) return {};
  const glyphMaskPage& p = *pages[static_cast<size_t>(index)];
  return {p.Data, p.Size, p.Size};
}

// Call this after the upload with no store in between: the flag does not tell old bytes from newer
// ones.
void GlyphMaskAtlas::MarkClean(int64_t index) {
  std::lock_guard lock(mu);
  if (index < 0 || index >= static_cast<int64_t>(pages.size())) return;
  pages[static_cast<size_t>(index)]->dirty = false;
}

// inUse runs while mu is held, so it must not call back into the atlas. An empty function means
// that no page is in use.
base::Result<int64_t> GlyphMaskAtlas::EvictLeastRecentPage(
    const std::function<bool(int64_t index)>& inUse) {
  std::lock_guard lock(mu);
  glyphMaskPage* victim = nullptr;
  for (auto& p : pages) {
    if (inUse && inUse(p->index)) continue;
    if (victim == nullptr || p->lastUse < victim->lastUse) victim = p.get();
  }
  if (victim == nullptr) {
    return base::Errorf("text: none of {} glyph mask atlas pages can be evicted: all are in use",
                        pages.size());
  }
  // The whole list is walked, since entries are ordered by recency and not by page. An entry left
  // behind would keep returning a region whose pixels are gone.
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->region.AtlasIndex == victim->index) {
      lookup.erase(it->key);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  // Zero, so that the padding an LCD glyph's neighbouring taps read stays empty.
  std::fill(victim->Data.begin(), victim->Data.end(), uint8_t{0});
  // The page keeps its index and its buffer; with no shelves left, the next glyph lands at (0, 0).
  victim->allocator.Reset();
  victim->dirty = true;
  evictions.fetch_add(1);
  return victim->index;
}

void GlyphMaskAtlas::Clear() {
  std::lock_guard lock(mu);
  // Frees the page buffers, which ends the life of spans obtained from PageR8Data. Page indices
  // start again at 0.
  pages.clear();
  lookup = {};
  lookup.reserve(kInitialIndexSize);
  entries.clear();
  hits.store(0);
  misses.store(0);
  evictions.store(0);
}

GlyphMaskAtlasConfig GlyphMaskAtlas::Config() const {
  std::lock_guard lock(mu);
  return config;
}

}  // namespace kiv::text
