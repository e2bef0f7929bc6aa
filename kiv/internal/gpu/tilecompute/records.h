// Records shared by the compute tile pipeline and its CPU forms. Every record has the
// byte layout of its GPU counterpart: little-endian, four bytes a field, no padding.
//
// Coordinates: lines are in target pixels; tiles are 16 x 16 pixels, so tile
// coordinates are pixel coordinates times 0.0625; segments are in pixels relative to
// their tile's top-left corner.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kiv::internal::gpu::tilecompute {

inline constexpr uint32_t TileWidth = 16;
inline constexpr uint32_t TileHeight = 16;
inline constexpr uint32_t TileSize = 256;  // pixels of a tile

enum class FillRule : uint32_t { NonZero = 0, EvenOdd = 1 };
inline constexpr FillRule FillRuleNonZero = FillRule::NonZero;
inline constexpr FillRule FillRuleEvenOdd = FillRule::EvenOdd;

struct vec2 {
  float x = 0, y = 0;
  friend constexpr bool operator==(const vec2&, const vec2&) = default;
};

// One directed line of a fill, in pixels; P0 comes first along the outline.
struct LineSoup {
  uint32_t PathIx = 0;
  std::array<float, 2> P0{};
  std::array<float, 2> P1{};
  friend constexpr bool operator==(const LineSoup&, const LineSoup&) = default;
};
static_assert(sizeof(LineSoup) == 20);

// A path's box in tiles (x1 and y1 exclusive) and the index of its first tile record;
// the records form a row-major grid over the box.
struct Path {
  std::array<uint32_t, 4> BBox{};  // x0, y0, x1, y1
  uint32_t Tiles = 0;
};
static_assert(sizeof(Path) == 20);

struct Tile {
  // Winding change entering at the tile's left edge; after the row sums, the winding
  // number at the left edge of the tile's pixels as lines outside the tile decide it.
  int32_t Backdrop = 0;
  // The tile's segment count, until slots are handed out: then the bitwise complement
  // of the index of its first segment slot.
  uint32_t SegmentCountOrIx = 0;
};
static_assert(sizeof(Tile) == 8);

struct SegmentCount {
  uint32_t LineIx = 0;
  // Bits 0-15: the step along the line's walk; bits 16-31: the segment's index within
  // its tile.
  uint32_t Counts = 0;
};
static_assert(sizeof(SegmentCount) == 8);

// A line piece inside one tile, in pixels relative to the tile's top-left corner,
// keeping its line's direction. YEdge is 1e9 unless exactly one end lies on the tile's
// left edge below its top: then that end's y.
struct PathSegment {
  std::array<float, 2> Point0{};
  std::array<float, 2> Point1{};
  float YEdge = 1e9f;
  friend constexpr bool operator==(const PathSegment&, const PathSegment&) = default;
};
static_assert(sizeof(PathSegment) == 20);

struct BumpAllocators {
  uint32_t Lines = 0;      // lines to process
  uint32_t SegCounts = 0;  // SegmentCount records handed out
  uint32_t Segments = 0;   // segment slots handed out
};

// One fill of the compute tier: closed outlines as directed lines, a straight colour
// (R, G, B, A bytes) and a rule.
struct PathDef {
  std::vector<LineSoup> Lines;
  std::array<uint8_t, 4> Color{};
  tilecompute::FillRule FillRule = FillRuleNonZero;
};

}  // namespace kiv::internal::gpu::tilecompute
