// The sparse-strips rasterizer: one path to 8-bit coverage of the 4 x 4-pixel tiles its
// outline passes through, in three single-precision stages.
//
//  1. Flattening: curves become lines (split where they turn vertically); lines are
//     stored top-first with their winding, horizontal ones dropped.
//  2. Coarse binning: each line gets an entry in every tile it touches, flagged where it
//     crosses the top edge of the tile row; entries are sorted by row, column, line.
//  3. Fine rasterization: per tile, each pixel accumulates the signed area its lines
//     leave to their right, starting from the winding along the tile's left edge,
//     averaged over each pixel row. Those row windings are carried along each tile row
//     from left to right: after a tile, each of its lines adds winding x its height in
//     that pixel row within the tile's columns (in column 0, all of it left of the
//     tile's right edge, so lines left of the target count too). Tiles between touched
//     ones take the carried windings: they are recorded as interior spans.
//
//   SparseStripsRasterizer r({.Width = 100, .Height = 100});
//   r.RasterizePath(&path, scene::IdentityAffine, 0.25f);
//   for (const auto& t : r.Fine().Grid().Ordered()) ...   // edge tiles
//   for (const InteriorSpan& s : r.Fine().Spans()) ...    // tiles between them
//
// Sizes are 16-bit: the coverage filler works in bands of at most 65,532 pixels.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/internal/gpu/flatten_path.h"
#include "kiv/internal/gpu/free_list.h"
#include "kiv/scene/path.h"

namespace kiv::internal::gpu {

inline constexpr int32_t TileWidth = 4;
inline constexpr int32_t TileHeight = 4;
inline constexpr int32_t TileSize = 4;
inline constexpr int32_t TileShift = 2;
inline constexpr int32_t TileMask = 3;

// The largest target side a rasterizer takes: tile counts are 16-bit.
inline constexpr int64_t MaxSparseStripsSide = 65532;

// One flattened line in pixels, top point first.
struct LineSegment {
  float X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  int8_t Winding = 0;              // +1 drawn downwards, −1 drawn upwards
  int32_t TileY0 = 0, TileY1 = 0;  // floor(Y0) and floor(Y1) divided by 4, rounding down
};

// The points must be top first.
LineSegment NewLineSegment(int8_t winding, float x0, float y0, float x1, float y1);

class SegmentList {
 public:
  SegmentList() { segments.reserve(256); }
  // Drops a line less than 1e-6 high (checked in double); points top first.
  void AddLine(int8_t winding, float x0, float y0, float x1, float y1);
  void Reset() { segments.clear(); }
  const std::vector<LineSegment>& Segments() const { return segments; }

 private:
  std::vector<LineSegment> segments;
};

// Flattens into a segment list, clipped to a width x height target.
class FlattenContext final : public LineSink {
 public:
  FlattenContext(SegmentList* segments, float width, float height);
  void FlattenPathTo(const scene::Path& path, const scene::Affine& transform, float tolerance);
  // Stores a directed line top-first with its winding; horizontal lines carry none.
  void Line(float x0, float y0, float x1, float y1) override { addMonotonicLine(x0, y0, x1, y1); }

 private:
  void addMonotonicLine(float x0, float y0, float x1, float y1);

  SegmentList* segments;
  FlattenClip clip;
};

struct CoarseTileEntry {
  uint16_t X = 0, Y = 0;  // tile column and row
  uint32_t LineIdx = 0;   // into the segment list
  bool Winding = false;   // crosses (or starts on) the top edge of the row in this tile
};

class CoarseRasterizer {
 public:
  CoarseRasterizer(uint16_t width, uint16_t height);
  void Rasterize(const SegmentList& segments);
  // By row, then column, then line.
  void SortEntries();
  void Reset() { entries.clear(); }
  const std::vector<CoarseTileEntry>& Entries() const { return entries; }
  uint16_t TileColumns() const { return tileColumns; }
  uint16_t TileRows() const { return tileRows; }

 private:
  void add(int32_t column, int32_t row, uint32_t line, bool flag);
  void processRow(uint32_t line, int32_t row, float rowTop, float rowBottom, bool flag, float x0,
                  float y0, float k, float left, float right, bool rightwards);

  std::vector<CoarseTileEntry> entries;
  std::vector<CoarseTileEntry> scratch;  // sorting room, kept between uses
  std::vector<size_t> counts;
  uint16_t width, height;
  uint16_t tileColumns, tileRows;
};

struct Tile {
  int32_t X = 0, Y = 0;                // tile column and row
  std::array<uint8_t, 16> Coverage{};  // pixel (c, r) at 4r + c
  int16_t Backdrop = 0, SegmentCount = 0;
};

// Free tiles shared by every grid of the process (at most 4096 kept).
class TilePool {
 public:
  explicit TilePool(size_t room) : pool(room, 4096) {}
  // A zeroed tile.
  std::unique_ptr<Tile> Get();
  void Put(std::unique_ptr<Tile> t) { pool.Give(std::move(t)); }
  size_t Free() const { return pool.Size(); }

 private:
  FreeList<Tile> pool;
};
TilePool& globalTilePool();

// The finished tiles of one rasterization, indexed densely by position: a grid lives
// as long as its rasterizer, so the index is allocated once per size and cleared tile by
// tile.
class TileGrid {
 public:
  TileGrid(uint16_t columns, uint16_t rows);
  ~TileGrid() { Reset(); }
  TileGrid(const TileGrid&) = delete;
  TileGrid& operator=(const TileGrid&) = delete;

  // The tile at (column, row), made from a pooled zeroed tile when new. Panics outside
  // the grid.
  Tile& GetOrCreate(int32_t column, int32_t row);
  // Returns every tile to the pool.
  void Reset();
  // Tiles in the order they were created.
  const std::vector<std::unique_ptr<Tile>>& Ordered() const { return ordered; }
  scene::FillStyle fillRule = scene::FillStyle::NonZero;

 private:
  uint16_t columns, rows;
  std::vector<int32_t> index;  // per position: 1 + the tile's place in ordered, or 0
  std::vector<std::unique_ptr<Tile>> ordered;
  int32_t minX, minY, maxX, maxY;
  TilePool* pool;
};

// Tiles [X0, X1) of tile row Y that no line touches, with the winding of each pixel row.
struct InteriorSpan {
  int32_t Y = 0, X0 = 0, X1 = 0;
  std::array<float, 4> Windings{};
};

class FineRasterizer {
 public:
  FineRasterizer(uint16_t width, uint16_t height);
  void Rasterize(const CoarseRasterizer& coarse, const SegmentList& segments);
  void Reset();
  const TileGrid& Grid() const { return grid; }
  const std::vector<InteriorSpan>& Spans() const { return spans; }
  void SetFillRule(scene::FillStyle rule) { fillRule = grid.fillRule = rule; }

 private:
  void span(int32_t row, int32_t x0, int32_t x1, const std::array<float, 4>& w);

  TileGrid grid;
  std::vector<InteriorSpan> spans;
  scene::FillStyle fillRule = scene::FillStyle::NonZero;
  uint16_t width, height, tileColumns, tileRows;
};

// Coverage byte of a pixel value (signed area or winding) under the rule: non-zero
// min(|w|, 1), even-odd the distance to the nearest even number.
inline uint8_t CoverageByte(float w, scene::FillStyle rule) {
  float v;
  if (rule == scene::FillStyle::NonZero) {
    v = std::min(std::abs(w), 1.0f);
  } else if (rule == scene::FillStyle::EvenOdd) {
    const float a = std::abs(w);
    v = std::min(std::abs(a - 2 * std::trunc(0.5f * a + 0.5f)), 1.0f);
  } else {
    return 0;
  }
  if (!(v > 0)) return 0;  // also NaN, which must not reach the conversion
  return static_cast<uint8_t>(v * 255 + 0.5f);
}

// Coverage bytes of 16 values, sixteen at a time where the machine allows: min(v, 1)·255
// + 0.5 truncated, 0 for NaN and values not above 0; of |v| when `absolute` (a winding
// under the non-zero rule, as CoverageByte gives it).
inline void CoverageBytes16(const float* in, uint8_t* out, bool absolute) {
#if defined(__SSE2__)
  // max(v, 0) turns NaN into 0, which gives 0.5 and so the byte 0; every value lies in
  // 0.5..255.5, so the packs never saturate.
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f),
               half = _mm_set1_ps(0.5f), sign = _mm_set1_ps(absolute ? -0.0f : 0.0f);
  const auto quad = [&](size_t at) {
    const __m128 v = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(in + at)), zero);
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_min_ps(v, one), scale), half));
  };
  const __m128i lo = _mm_packs_epi32(quad(0), quad(4)), hi = _mm_packs_epi32(quad(8), quad(12));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, hi));
#else
  for (size_t p = 0; p < 16; ++p) {
    const float v = absolute ? std::abs(in[p]) : in[p];
    out[p] = static_cast<uint8_t>(v > 0 ? std::min(v, 1.0f) * 255 + 0.5f : 0.0f);
  }
#endif
}

struct SparseStripsConfig {
  uint16_t Width = 0, Height = 0;
  scene::FillStyle FillRule = scene::FillStyle::NonZero;
  float Tolerance = 0.25f;
};

class SparseStripsRasterizer {
 public:
  explicit SparseStripsRasterizer(const SparseStripsConfig& config);
  void Reset();
  void SetSize(uint16_t width, uint16_t height);
  void SetFillRule(scene::FillStyle rule);
  // Tolerance <= 0 means 0.25. Afterwards the tiles are in Fine().Grid().
  void RasterizePath(const scene::Path* path, const scene::Affine& transform, float tolerance);

  const SegmentList& Segments() const { return segments; }
  const CoarseRasterizer& Coarse() const { return *coarse; }
  const FineRasterizer& Fine() const { return *fine; }
  uint16_t Width() const { return width; }
  uint16_t Height() const { return height; }

 private:
  SegmentList segments;
  std::unique_ptr<CoarseRasterizer> coarse;
  std::unique_ptr<FineRasterizer> fine;
  uint16_t width, height;
  scene::FillStyle fillRule;
};

inline std::unique_ptr<SparseStripsRasterizer> NewSparseStripsRasterizer(
    const SparseStripsConfig& c) {
  return std::make_unique<SparseStripsRasterizer>(c);
}

}  // namespace kiv::internal::gpu
