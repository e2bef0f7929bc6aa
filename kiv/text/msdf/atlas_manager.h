// The MSDF atlas manager: caches glyph fields in square RGB atlases, one fixed-size grid
// cell per glyph.
//
// The first request for a key generates the field from the outline, cleans it (3 × 3
// median, then error correction) and copies it into the next free cell of the first
// atlas that has one, opening new atlases up to MaxAtlases. The Region it returns holds
// the cell's texture coordinates, inset by half a texel, and the outline-space rectangle
// that the cell's texel centres cover (its plane bounds). A full manager refuses new
// glyphs with AtlasFullError; its owner then evicts the least recently used atlas that no
// pending draw samples (EvictLeastRecentAtlas), whose cells are all freed, and asks again.
//
//   auto mgr = NewAtlasManager({.Size = 1024, .GlyphSize = 64, .Padding = 2, .MaxAtlases = 8});
//   base::Result<Region> r = (*mgr)->Get({fontID, gid, 64}, &outline);
//   if (!r && base::As<AtlasFullError>(r.error()) && (*mgr)->EvictLeastRecentAtlas(busy))
//     r = (*mgr)->Get({fontID, gid, 64}, &outline);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "kiv/text/msdf/generator.h"
#include "kiv/text/outline.h"

namespace kiv::text::msdf {

struct AtlasConfig {
  int64_t Size = 0;        // atlas width and height in pixels: 64..8192, a power of two
  int64_t GlyphSize = 0;   // cell size and field size: 8..Size
  int64_t Padding = 0;     // empty pixels between cells: 0..GlyphSize/2 - 1
  int64_t MaxAtlases = 0;  // 1..256

  base::Status Validate() const;
};

// A rejected atlas configuration: "msdf: invalid atlas config.<Field>: <Reason>".
class AtlasConfigError : public base::ErrorNode {
 public:
  AtlasConfigError(std::string field, std::string reason)
      : Field(std::move(field)), Reason(std::move(reason)) {}
  std::string Message() const override {
    return "msdf: invalid atlas config." + Field + ": " + Reason;
  }
  std::string_view TypeName() const override { return "*msdf.AtlasConfigError"; }

  std::string Field;
  std::string Reason;
};

// Every atlas is full and MaxAtlases of them exist.
class AtlasFullError : public base::ErrorNode {
 public:
  explicit AtlasFullError(int64_t maxAtlases) : MaxAtlases(maxAtlases) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*msdf.AtlasFullError"; }

  int64_t MaxAtlases;
};

inline const base::Error& ErrAllocationFailed =
    base::Sentinel(base::NewError("msdf: failed to allocate glyph in atlas"));

struct GlyphKey {
  uint64_t FontID = 0;
  uint16_t GlyphID = 0;
  int16_t Size = 0;  // the caller's size class
  friend bool operator==(const GlyphKey&, const GlyphKey&) = default;
};

struct GlyphKeyHash {
  size_t operator()(const GlyphKey& k) const;
};

struct Region {
  int64_t AtlasIndex = 0;
  float U0 = 0, V0 = 0, U1 = 0, V1 = 0;
  // Outline-space rectangle matching (U0, V0)-(U1, V1), outline units and y direction.
  float PlaneMinX = 0, PlaneMinY = 0, PlaneMaxX = 0, PlaneMaxY = 0;
  int64_t X = 0, Y = 0;  // top-left pixel of the cell in the atlas
  int64_t Width = 0, Height = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// Hands out square cells row by row; padding lies only between cells.
class GridAllocator {
 public:
  GridAllocator(int64_t width, int64_t height, int64_t cellSize, int64_t padding);

  // The next cell's corner, or x = y = -1 and ok false when every cell is taken.
  struct Cell {
    int64_t X = -1, Y = -1;
    bool Ok = false;
  };
  Cell Allocate();
  bool IsFull() const { return next >= cols * rows; }
  void Reset() { next = 0; }
  int64_t Cols() const { return cols; }
  int64_t Rows() const { return rows; }

 private:
  int64_t width, height, cellSize, padding, cols, rows;
  int64_t next = 0;
};

inline GridAllocator NewGridAllocator(int64_t width, int64_t height, int64_t cellSize,
                                      int64_t padding) {
  return GridAllocator(width, height, cellSize, padding);
}

class Atlas {
 public:
  Atlas(int64_t size, int64_t glyphSize, int64_t padding, int64_t index);

  std::vector<uint8_t> Data;  // Size·Size RGB pixels, row stride 3·Size
  int64_t Size;

  bool IsFull() const { return allocator.IsFull(); }

 private:
  friend class AtlasManager;
  // Nearest-neighbour copy of field into the cell at (x, y); marks the atlas dirty.
  void copyMSDF(const MSDF* field, int64_t x, int64_t y);

  std::unordered_map<GlyphKey, Region, GlyphKeyHash> regions;
  GridAllocator allocator;
  bool dirty = false;
  int64_t index;
  int64_t glyphSize;
  // The manager's use clock at the latest store or hit of one of its glyphs; stamped
  // under the manager's shared lock too.
  std::atomic<uint64_t> lastUse{0};
};

class AtlasManager {
 public:
  explicit AtlasManager(const AtlasConfig& config);  // config must be valid
  AtlasManager(const AtlasManager&) = delete;
  AtlasManager& operator=(const AtlasManager&) = delete;

  // The stored region of key, or the region of a field newly generated from outline
  // (null allowed: a blank cell). A glyph is generated once even when several callers
  // miss it together; a failure stores nothing.
  base::Result<Region> Get(const GlyphKey& key, const GlyphOutline* outline);
  // The stored region of key, if there is one; counts a hit when there is.
  std::optional<Region> Lookup(const GlyphKey& key) const;

  // The live atlas at index, or null. Its bytes change under a later Get and it is
  // destroyed by Clear: do not let either run while reading it.
  const Atlas* GetAtlas(int64_t index) const;
  std::vector<int64_t> DirtyAtlases() const;
  void MarkClean(int64_t index);
  // Empties the least recently used atlas (the one whose glyphs were stored or found
  // longest ago) among those for which inUse is false: its regions leave the lookup, its
  // bytes become zero, every cell is free again and it is dirty. Returns its index, or an
  // error when every atlas is in use (or there is none); then nothing changes. Regions
  // handed out earlier on it no longer hold their glyphs: the caller must not evict an
  // atlas that queued draws still sample.
  base::Result<int64_t> EvictLeastRecentAtlas(const std::function<bool(int64_t index)>& inUse);
  // Drops every atlas, region and counter. The configuration and generator stay.
  void Clear();

  const AtlasConfig& Config() const { return config; }
  // The generator, whose configuration the owner may replace while no Get runs.
  msdf::Generator& Generator() { return generator; }

  uint64_t Hits() const { return hits.load(); }
  uint64_t Misses() const { return misses.load(); }
  // Atlases emptied by EvictLeastRecentAtlas since creation or Clear.
  uint64_t Evictions() const { return evictions.load(); }

 private:
  base::Result<Atlas*> findOrCreateAtlas();
  void useAtlas(int64_t index) const;

  mutable std::shared_mutex mu;
  AtlasConfig config;
  std::vector<std::unique_ptr<Atlas>> atlases;
  std::unordered_map<GlyphKey, Region, GlyphKeyHash> lookup;
  msdf::Generator generator;
  mutable std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> evictions{0};
  mutable std::atomic<uint64_t> useClock{0};  // counts stores and hits
};

base::Result<std::unique_ptr<AtlasManager>> NewAtlasManager(const AtlasConfig& config);

}  // namespace kiv::text::msdf
