// The glyph-mask atlas: CPU-rasterized glyph masks packed into square single-channel
// pages of 8-bit coverage, the form in which the GPU uploads them as R8 textures.
//
// Each glyph (font, glyph, size in sixteenths of a pixel, quarter-pixel subpixel offsets)
// is placed once by a shelf allocator into the first page with room; pages are created on
// demand up to MaxAtlases. Entries are kept in recency order and the least recently used
// are dropped from the index when it reaches MaxEntries; their page space is reclaimed by
// evicting their whole page. Once every page is full a store fails with
// GlyphMaskAtlasFullError, and the owner evicts the least recently used page that no
// pending draw samples (EvictLeastRecentPage) and stores again. Pages stored into or
// emptied since their last upload are dirty.
//
//   auto atlas = NewGlyphMaskAtlasDefault();
//   base::Result<GlyphMaskRegion> r = atlas->GetOrRasterize(key, rasterize);
//   if (!r && base::As<GlyphMaskAtlasFullError>(r.error()) && atlas->EvictLeastRecentPage(busy))
//     r = atlas->GetOrRasterize(key, rasterize);
//   for (int64_t i : atlas->DirtyPages()) { upload(atlas->PageR8Data(i)); atlas->MarkClean(i); }
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "kiv/text/text.h"

namespace kiv::text {

struct GlyphMaskAtlasConfig {
  int64_t Size = 0;        // page width and height: 64..8192, a power of two
  int64_t Padding = 0;     // empty pixels right of and below every glyph; at least 0
  int64_t MaxAtlases = 0;  // maximum number of pages; at least 1
  int64_t MaxEntries = 0;  // maximum number of index entries; at least 1

  base::Status Validate() const;
};

struct GlyphMaskKey {
  uint64_t FontID = 0;
  ::kiv::text::GlyphID GlyphID = 0;
  int16_t SizeQ4 = 0;        // size in sixteenths of a pixel, at least 1
  uint8_t SubpixelXQ2 = 0;   // quarter pixels, 0..3
  uint8_t SubpixelYQ2 = 0;   // quarter pixels, 0..3
  // The grid fitting the mask was rasterized with: faces of one font and size that hint
  // differently have masks of their own.
  ::kiv::text::Hinting Hinting = ::kiv::text::Hinting::None;
  friend bool operator==(const GlyphMaskKey&, const GlyphMaskKey&) = default;
};

struct GlyphMaskKeyHash {
  size_t operator()(const GlyphMaskKey& k) const;
};

// The key of a glyph at size pixels whose origin lies subpixelX, subpixelY (fractions of
// a pixel) past the pixel grid; offsets are grouped into quarter pixels.
GlyphMaskKey MakeGlyphMaskKey(uint64_t fontID, GlyphID glyphID, double size, double subpixelX,
                              double subpixelY);

// Where a glyph lies in the atlas. A zero region (Width 0) means nothing to draw.
struct GlyphMaskRegion {
  int64_t AtlasIndex = 0;
  int64_t X = 0, Y = 0;            // top-left pixel in the page
  int64_t Width = 0, Height = 0;   // page pixels; an LCD glyph is 3 bytes per pixel wide
  float BearingX = 0, BearingY = 0;
  float U0 = 0, V0 = 0, U1 = 0, V1 = 0;  // inset by half a texel
  bool IsLCD = false;
  friend bool operator==(const GlyphMaskRegion&, const GlyphMaskRegion&) = default;
};

// Every page is full and MaxAtlases pages exist. The owner can evict a page it no longer
// draws from (EvictLeastRecentPage) and store the glyph again.
class GlyphMaskAtlasFullError : public base::ErrorNode {
 public:
  explicit GlyphMaskAtlasFullError(int64_t maxAtlases) : MaxAtlases(maxAtlases) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*text.GlyphMaskAtlasFullError"; }

  int64_t MaxAtlases;
};

// A mask that cannot fit even an empty page; it is refused without touching the atlas.
inline const base::Error& ErrGlyphMaskTooLarge =
    base::Sentinel(base::NewError("text: glyph mask is larger than an atlas page"));

namespace detail {

// Shelf packing: glyphs fill rows ("shelves") left to right; every glyph keeps `padding`
// empty pixels to its right and below it. Space is freed only all at once, by Reset.
class glyphMaskShelfAllocator {
 public:
  glyphMaskShelfAllocator(int64_t width, int64_t height, int64_t padding);

  struct Placement {
    int64_t X = -1, Y = -1;
    bool Ok = false;
  };
  Placement Allocate(int64_t w, int64_t h);
  // Whether Allocate(w, h) would succeed; changes nothing.
  bool CanFit(int64_t w, int64_t h) const;
  void Reset() { shelves.clear(); }

 private:
  struct glyphMaskShelf {
    int64_t y = 0;       // top row
    int64_t height = 0;  // tallest glyph, without padding
    int64_t x = 0;       // next free column
  };
  int64_t width, height, padding;
  std::vector<glyphMaskShelf> shelves;
};

}  // namespace detail

class GlyphMaskAtlas {
 public:
  explicit GlyphMaskAtlas(const GlyphMaskAtlasConfig& config);  // config must be valid
  GlyphMaskAtlas(const GlyphMaskAtlas&) = delete;
  GlyphMaskAtlas& operator=(const GlyphMaskAtlas&) = delete;

  // What a rasterize function gives: Width·Height coverage bytes, row stride Width.
  struct RasterizedGlyph {
    std::vector<uint8_t> Mask;
    int64_t Width = 0, Height = 0;
    float BearingX = 0, BearingY = 0;
  };
  using RasterizeFunc = std::function<base::Result<RasterizedGlyph>()>;

  // The stored region of key (a hit refreshes its recency), or found false.
  std::pair<GlyphMaskRegion, bool> Get(const GlyphMaskKey& key);
  // The stored region, else rasterize (called with no lock held) and Put. A glyph with no
  // pixels gives a zero region and stores nothing.
  base::Result<GlyphMaskRegion> GetOrRasterize(const GlyphMaskKey& key,
                                               const RasterizeFunc& rasterize);
  // Stores a grayscale mask of maskW × maskH bytes; a stored key returns its region as is.
  base::Result<GlyphMaskRegion> Put(const GlyphMaskKey& key, std::span<const uint8_t> mask,
                                    int64_t maskW, int64_t maskH, float bearingX,
                                    float bearingY);
  // Stores an LCD mask of three bytes per logical pixel (3·logicalW × maskH bytes).
  base::Result<GlyphMaskRegion> PutLCD(const GlyphMaskKey& key, std::span<const uint8_t> rgbMask,
                                       int64_t logicalW, int64_t maskH, float bearingX,
                                       float bearingY);

  // Indices of pages stored into since their last MarkClean, ascending.
  std::vector<int64_t> DirtyPages() const;
  struct PageData {
    std::span<const uint8_t> Data;  // the live page bytes, row stride Width
    int64_t Width = 0, Height = 0;
  };
  // The page's own bytes (no copy), or empty for an index out of range. They stay valid
  // until Clear; later stores change them, so let none run while reading.
  PageData PageR8Data(int64_t index) const;
  void MarkClean(int64_t index);
  // Empties the least recently used page (the one whose glyphs were stored or found
  // longest ago) among those for which inUse is false: its entries leave the index, its
  // bytes become zero and it is dirty, so that later glyphs reuse its space. Returns its
  // index, or an error when every page is in use (or there is none); then nothing changes.
  // Regions handed out earlier on that page no longer hold their glyphs: the caller must
  // not evict a page that queued draws still sample.
  base::Result<int64_t> EvictLeastRecentPage(const std::function<bool(int64_t index)>& inUse);
  // Drops every page, entry and counter; the configuration stays.
  void Clear();
  GlyphMaskAtlasConfig Config() const;

  uint64_t Hits() const { return hits.load(); }
  uint64_t Misses() const { return misses.load(); }
  // Pages emptied by EvictLeastRecentPage since creation or Clear.
  uint64_t Evictions() const { return evictions.load(); }

 private:
  struct glyphMaskPage {
    glyphMaskPage(int64_t size, int64_t padding, int64_t index);
    std::vector<uint8_t> Data;  // Size·Size coverage bytes, row stride Size
    int64_t Size;
    detail::glyphMaskShelfAllocator allocator;
    bool dirty = false;
    int64_t index;
    uint64_t lastUse = 0;  // useClock at the page's latest store or hit
  };
  struct glyphMaskEntry {
    GlyphMaskKey key;
    GlyphMaskRegion region;
    uint64_t lastAccessFrame = 0;
  };
  using EntryList = std::list<glyphMaskEntry>;  // most recently used first

  base::Result<GlyphMaskRegion> put(const GlyphMaskKey& key, std::span<const uint8_t> mask,
                                    int64_t physW, int64_t maskH, float bearingX,
                                    float bearingY, bool lcd);
  base::Result<glyphMaskPage*> findOrCreatePage(int64_t w, int64_t h);
  void touch(EntryList::iterator it);
  void usePage(int64_t index);

  mutable std::mutex mu;
  GlyphMaskAtlasConfig config;
  // Each page is its own allocation, so page bytes never move when pages are added.
  std::vector<std::unique_ptr<glyphMaskPage>> pages;
  std::unordered_map<GlyphMaskKey, EntryList::iterator, GlyphMaskKeyHash> lookup;
  EntryList entries;
  uint64_t useClock = 0;  // counts stores and hits, ordering the pages' recency
  std::atomic<uint64_t> currentFrame{0};
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> evictions{0};
};

base::Result<std::unique_ptr<GlyphMaskAtlas>> NewGlyphMaskAtlas(const GlyphMaskAtlasConfig& config);
// Size 1024, Padding 1, 4 pages, 8192 entries.
std::unique_ptr<GlyphMaskAtlas> NewGlyphMaskAtlasDefault();

}  // namespace kiv::text
