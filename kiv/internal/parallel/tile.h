// 64 × 64 RGBA tiles and a pool that recycles them.
//
//   std::unique_ptr<kiv::parallel::Tile> t = kiv::parallel::DefaultTilePool().Get(64, 64);
//   ...
//   kiv::parallel::DefaultTilePool().Put(std::move(t));   // reset and kept for reuse
//
// A tile serves one thread; the pool is safe for use from several.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kiv::parallel {

inline constexpr int64_t TileWidth = 64;
inline constexpr int64_t TileHeight = 64;
inline constexpr int64_t TilePixels = TileWidth * TileHeight;
inline constexpr int64_t TileBytes = TilePixels * 4;

struct Tile {
  int64_t X = 0, Y = 0;  // position in the target, in pixels
  int64_t Width = 0, Height = 0;
  bool Dirty = false;
  std::vector<uint8_t> Data;  // RGBA, Width·4 bytes per row

  // Zeroes the pixels and clears Dirty.
  void Reset();
};

class TilePool {
 public:
  // A zeroed tile of width × height pixels (1..64 each; panics otherwise): a pooled one
  // when there is one, else a new one at (0, 0).
  std::unique_ptr<Tile> Get(int64_t width, int64_t height);
  // Resets the tile and keeps it for reuse.
  void Put(std::unique_ptr<Tile> tile);

 private:
  // Full-size tiles, the common case, have their own free-list.
  std::mutex fullMu_;
  std::vector<std::unique_ptr<Tile>> fullTilePool_;
  // Edge tiles, by size.
  std::mutex poolsMu_;
  std::map<std::pair<int64_t, int64_t>, std::vector<std::unique_ptr<Tile>>> pools_;
};

TilePool& DefaultTilePool();

}  // namespace kiv::parallel
