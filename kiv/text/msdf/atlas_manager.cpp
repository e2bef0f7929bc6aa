/*
 * Caches one multi-channel distance field per glyph key in square RGB atlases and hands back the
 * texture and outline rectangles needed to draw it. A request first looks in the map under a
 * shared lock; on a miss it takes the exclusive lock, generates and corrects the field, takes a
 * cell from the first atlas with room and records the region. The lock guards the atlas list, the
 * map and the dirty marks, while counters and use stamps are atomics because hits update them
 * under the shared lock. Eviction picks the atlas with the oldest stamp and frees all its cells.
 */
#include "kiv/text/msdf/atlas_manager.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace kiv::text::msdf {

namespace {

// The clean-up threshold of the error correction: a fraction of 255.
constexpr double kErrorCorrectionThreshold = 0.4;
// π/3, the corner angle of the edge colouring, as the double nearest to it (pi / 3 in
// double arithmetic rounds one step lower).
constexpr double kCornerAngle = 1.0471975511965979;

// Plane bounds of absurdly large outlines stay finite floats.
float toFloat(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Converting a double beyond float's range is undefined behaviour, so the clamp must come before
  // the cast: 1e300 becomes about 3.4e38.
  return static_cast<float>(std::clamp(v, -kMax, kMax));
}

}  // namespace

// Reports the first broken rule only, so the order of the checks decides which field is named.
// Later checks lean on earlier ones: GlyphSize is compared with a Size already known to be in
// range.
base::Status AtlasConfig::Validate() const {
  auto fail = [](const char* field, const char* reason) {
    return base::MakeError<AtlasConfigError>(field, reason);
  };
  if (Size < 64) return fail("Size", "must be at least 64");
  if (Size > 8192) return fail("Size", "must be at most 8192");
  // A power of two shares no bits with the number below it: 64 & 63 is 0, while 100 & 99 is 96.
  if ((Size & (Size - 1)) != 0) return fail("Size", "must be power of 2");
  if (GlyphSize < 8) return fail("GlyphSize", "must be at least 8");
  if (GlyphSize > Size) return fail("GlyphSize", "must be at most Size");
  if (Padding < 0) return fail("Padding", "must be non-negative");
  // Integer division: a GlyphSize of 64 allows padding up to 31, and one of 9 allows up to 3.
  if (Padding >= GlyphSize / 2) return fail("Padding", "must be less than half GlyphSize");
  if (MaxAtlases < 1) return fail("MaxAtlases", "must be at least 1");
  if (MaxAtlases > 256) return fail("MaxAtlases", "must be at most 256");
  return base::Ok();
}

std::string AtlasFullError::Message() const {
  return fmt::format("msdf: all {} atlases are full", MaxAtlases);
}

size_t GlyphKeyHash::operator()(const GlyphKey& k) const {
  uint64_t h = k.FontID * 0x9E3779B97F4A7C15ull;
  // The cast to uint16_t keeps a negative Size from sign-extending over the GlyphID bits above it.
  h ^= (static_cast<uint64_t>(k.GlyphID) << 16) | static_cast<uint16_t>(k.Size);
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h ^ (h >> 31));
}

GridAllocator::GridAllocator(int64_t width, int64_t height, int64_t cellSize, int64_t padding)
    : width(width), height(height), cellSize(cellSize), padding(padding) {
  // The distance between the corners of neighbouring cells. At width 1024 with 64-pixel cells and
  // 2 of padding it is 66, which gives 15 columns.
  const int64_t pitch = std::max<int64_t>(cellSize + padding, 1);
  // At least one cell exists even when the padding pushes the pitch past the width, as with a
  // 64-pixel cell in a 64-pixel atlas.
  cols = std::max<int64_t>(width / pitch, 1);
  rows = std::max<int64_t>(height / pitch, 1);
}

GridAllocator::Cell GridAllocator::Allocate() {
  if (IsFull()) return {};
  // Row-major order: with 15 columns, next = 15 gives column 0 of row 1, a corner at (0, 66) for a
  // pitch of 66.
  const int64_t col = next % cols, row = next / cols;
  ++next;
  return {col * (cellSize + padding), row * (cellSize + padding), true};
}

Atlas::Atlas(int64_t size, int64_t glyphSize, int64_t padding, int64_t index)
    : Data(static_cast<size_t>(size * size * 3), 0),
      Size(size),
      allocator(size, size, glyphSize, padding),
      index(index),
      glyphSize(glyphSize) {}

void Atlas::copyMSDF(const MSDF* field, int64_t x, int64_t y) {
  if (field == nullptr) return;
  const int64_t w = field->Width, h = field->Height;
  if (w > 0 && h > 0 && field->Data.size() >= static_cast<size_t>(w * h * 3)) {
    for (int64_t dy = 0; dy < glyphSize; ++dy) {
      const int64_t ty = y + dy;
      if (ty < 0 || ty >= Size) continue;
      // Maps each cell pixel to a field row by integer scaling: a 32-row field in a 64-pixel cell
      // has row 5 read source row 2. Equal sizes map one to one. The min keeps the index on the
      // last row.
      const int64_t sy = std::min(h * dy / glyphSize, h - 1);
      for (int64_t dx = 0; dx < glyphSize; ++dx) {
        const int64_t tx = x + dx;
        if (tx < 0 || tx >= Size) continue;
        const int64_t sx = std::min(w * dx / glyphSize, w - 1);
        const auto src = static_cast<size_t>(field->PixelOffset(sx, sy));
        const auto dst = static_cast<size_t>((ty * Size + tx) * 3);
        std::copy_n(field->Data.begin() + static_cast<ptrdiff_t>(src), 3,
                    Data.begin() + static_cast<ptrdiff_t>(dst));
      }
    }
  }
  dirty = true;
}

// The field size equals the cell size, so a generated field is copied without rescaling as long as
// the generator keeps this configuration.
AtlasManager::AtlasManager(const AtlasConfig& config)
    : config(config),
      generator(msdf::Config{.Size = config.GlyphSize,
                             .Range = 4.0,
                             .AngleThreshold = kCornerAngle,
                             .EdgeThreshold = 1.001}) {
  atlases.reserve(static_cast<size_t>(config.MaxAtlases));
}

base::Result<std::unique_ptr<AtlasManager>> NewAtlasManager(const AtlasConfig& config) {
  // The constructor checks nothing itself, and a negative MaxAtlases would reach reserve as a huge
  // size_t, so validation has to run first.
  if (auto st = config.Validate(); !st) return st.error();
  return std::make_unique<AtlasManager>(config);
}

// Counts a hit but never a miss, so probing for a glyph leaves Misses() alone.
std::optional<Region> AtlasManager::Lookup(const GlyphKey& key) const {
  std::shared_lock lock(mu);
  const auto it = lookup.find(key);
  if (it == lookup.end()) return std::nullopt;
  hits.fetch_add(1);
  useAtlas(it->second.AtlasIndex);
  return it->second;
}

void AtlasManager::useAtlas(int64_t index) const {
  if (index >= 0 && index < static_cast<int64_t>(atlases.size())) {
    // Stamps start at 1, so an atlas still at 0 has never been used and sorts as the oldest. The
    // caller holds mu, shared or exclusive, because the atlas list is read here.
    atlases[static_cast<size_t>(index)]->lastUse.store(useClock.fetch_add(1) + 1);
  }
}

base::Result<Region> AtlasManager::Get(const GlyphKey& key, const GlyphOutline* outline) {
  {
    std::shared_lock lock(mu);
    if (auto it = lookup.find(key); it != lookup.end()) {
      // Copied while the lock is held: once it is released, an eviction or Clear may erase the
      // entry.
      const Region r = it->second;
      useAtlas(r.AtlasIndex);
      lock.unlock();
      hits.fetch_add(1);
      return r;
    }
  }
  misses.fetch_add(1);

  // Held through generation and placement, so other callers wait, but two of them cannot generate
  // the same key.
  std::unique_lock lock(mu);
  // Another caller may have stored the glyph between the two locks.
  if (auto it = lookup.find(key); it != lookup.end()) {
    // This caller was already counted as a miss, so hits stays as it is and each Get adds to
    // exactly one counter.
    useAtlas(it->second.AtlasIndex);
    return it->second;
  }

  // Generation comes before an atlas is chosen, so a failure here neither opens an atlas nor uses
  // up a cell.
  base::Result<MSDF> field = generator.Generate(outline);
  if (!field) return base::Errorf("failed to generate MSDF: {}", field.error());
  // No spatial median: smoothing each channel across texels is what rounds the corners
  // that the channels exist to keep (by over a texel, 20 pixels at 1,000). Channels
  // that stray far from their pixel's median are still pulled back.
  std::optional<MSDF> filtered = std::move(*field);
  ErrorCorrection(&*filtered, kErrorCorrectionThreshold);

  base::Result<Atlas*> atlas = findOrCreateAtlas();
  if (!atlas) return atlas.error();
  const GridAllocator::Cell cell = (*atlas)->allocator.Allocate();
  if (!cell.Ok) return ErrAllocationFailed;
  (*atlas)->copyMSDF(&*filtered, cell.X, cell.Y);

  // Insetting by half a texel puts the corners on texel centres, so bilinear sampling does not
  // blend in pixels from outside the cell. A 64-pixel cell at X = 66 in a 1024 atlas gets U from
  // 66.5/1024 to 129.5/1024.
  const float s = static_cast<float>(config.Size);
  const float halfTexel = 0.5f / s;
  const int64_t g = config.GlyphSize;
  Region r;
  r.AtlasIndex = (*atlas)->index;
  r.U0 = static_cast<float>(cell.X) / s + halfTexel;
  r.V0 = static_cast<float>(cell.Y) / s + halfTexel;
  r.U1 = static_cast<float>(cell.X + g) / s - halfTexel;
  r.V1 = static_cast<float>(cell.Y + g) / s - halfTexel;
  // The plane rectangle runs between the outline positions of the corner texel centres.
  const MSDF& f = *filtered;
  // Half a texel in outline units, the same inset as the texture coordinates; if the two differed,
  // glyphs would be drawn shifted or stretched.
  const double h = 0.5 / f.Scale;
  r.PlaneMinX = toFloat((0 - f.TranslateX) / f.Scale + f.Bounds.MinX + h);
  r.PlaneMinY = toFloat((0 - f.TranslateY) / f.Scale + f.Bounds.MinY + h);
  r.PlaneMaxX = toFloat((static_cast<double>(f.Width) - f.TranslateX) / f.Scale +
                        f.Bounds.MinX - h);
  r.PlaneMaxY = toFloat((static_cast<double>(f.Height) - f.TranslateY) / f.Scale +
                        f.Bounds.MinY - h);
  r.X = cell.X;
  r.Y = cell.Y;
  r.Width = r.Height = g;

  // Stored twice: lookup answers requests, and the atlas's own map tells eviction which keys to
  // erase. Both must change together.
  lookup.emplace(key, r);
  (*atlas)->regions.emplace(key, r);
  useAtlas(r.AtlasIndex);
  return r;
}

// Call with mu held exclusively. Atlases are tried in index order, so cells freed by eviction are
// refilled before another atlas is opened.
base::Result<Atlas*> AtlasManager::findOrCreateAtlas() {
  for (auto& a : atlases) {
    if (!a->IsFull()) return a.get();
  }
  if (static_cast<int64_t>(atlases.size()) >= config.MaxAtlases) {
    return base::MakeError<AtlasFullError>(config.MaxAtlases);
  }
  // An atlas's index is its position in the vector. This holds because atlases are only appended,
  // or all dropped at once by Clear.
  const auto index = static_cast<int64_t>(atlases.size());
  atlases.push_back(std::make_unique<Atlas>(config.Size, config.GlyphSize, config.Padding, index));
  return atlases.back().get();
}

const Atlas* AtlasManager::GetAtlas(int64_t index) const {
  std::shared_lock lock(mu);
  if (index < 0 || index >= static_cast<int64_t>(atlases.size())) return nullptr;
  return atlases[static_cast<size_t>(index)].get();
}

std::vector<int64_t> AtlasManager::DirtyAtlases() const {
  std::shared_lock lock(mu);
  std::vector<int64_t> out;
  for (const auto& a : atlases) {
    // dirty is a plain bool; the shared lock is enough to read it because its writers hold the
    // lock exclusively.
    if (a->dirty) out.push_back(a->index);
  }
  return out;
}

void AtlasManager::MarkClean(int64_t index) {
  std::unique_lock lock(mu);
  if (index < 0 || index >= static_cast<int64_t>(atlases.size())) return;
  atlases[static_cast<size_t>(index)]->dirty = false;
}

base::Result<int64_t> AtlasManager::EvictLeastRecentAtlas(
    const std::function<bool(int64_t index)>& inUse) {
  std::unique_lock lock(mu);
  Atlas* victim = nullptr;
  for (auto& a : atlases) {
    // inUse runs with mu held exclusively, so it must not call back into this manager. An empty
    // function makes every atlas a candidate.
    if (inUse && inUse(a->index)) continue;
    if (victim == nullptr || a->lastUse.load() < victim->lastUse.load()) victim = a.get();
  }
  if (victim == nullptr) {
    return base::Errorf("msdf: none of {} atlases can be evicted: all are in use",
                        atlases.size());
  }
  // Must precede regions.clear(), which discards the only list of the keys to remove.
  for (const auto& [key, region] : victim->regions) lookup.erase(key);
  victim->regions.clear();
  std::fill(victim->Data.begin(), victim->Data.end(), uint8_t{0});
  victim->allocator.Reset();
  victim->dirty = true;
  evictions.fetch_add(1);
  return victim->index;
}

void AtlasManager::Clear() {
  // The use clock is not reset; only the order of its stamps matters.
  std::unique_lock lock(mu);
  atlases.clear();
  lookup.clear();
  hits.store(0);
  misses.store(0);
  evictions.store(0);
}

}  // namespace kiv::text::msdf
