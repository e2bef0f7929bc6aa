/*
 * Recycles RGBA tiles through two free-lists with separate mutexes: one for 64x64 tiles and a map
 * by size for smaller ones. Put clears pixels and Dirty before storing, so Get only has to reset
 * the position, and a new tile gets its zeros from the resize in NewTile.
 */
#include "kiv/internal/parallel/tile.h"

#include <algorithm>
#include <cstddef>

#include "base/panic.h"

namespace kiv::parallel {
namespace {

std::unique_ptr<Tile> NewTile(int64_t width, int64_t height) {
  auto t = std::make_unique<Tile>();
  t->Width = width;
  t->Height = height;
  t->Data.resize(static_cast<size_t>(width * height * 4));
  return t;
}

}  // namespace

void Tile::Reset() {
  std::ranges::fill(Data, uint8_t{0});
  Dirty = false;
}

std::unique_ptr<Tile> TilePool::Get(int64_t width, int64_t height) {
  if (width < 1 || width > TileWidth || height < 1 || height > TileHeight) {
    base::Panicf("parallel: tile size {}x{} outside 1..64", width, height);
  }
  std::unique_ptr<Tile> t;
  if (width == TileWidth && height == TileHeight) {
    std::lock_guard lock(fullMu_);
    if (!fullTilePool_.empty()) {
      t = std::move(fullTilePool_.back());
      fullTilePool_.pop_back();
    }
  } else {
    std::lock_guard lock(poolsMu_);
    auto it = pools_.find({width, height});
    if (it != pools_.end() && !it->second.empty()) {
      t = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  if (!t) return NewTile(width, height);
  t->X = t->Y = 0;
  return t;
}

// Width, Height and the length of Data must be as Get left them, since the tile is filed by its
// current size and Get does not resize it.
void TilePool::Put(std::unique_ptr<Tile> tile) {
  if (!tile) return;
  // Done before locking, so clearing up to 16384 bytes does not hold up other threads.
  tile->Reset();
  if (tile->Width == TileWidth && tile->Height == TileHeight) {
    std::lock_guard lock(fullMu_);
    fullTilePool_.push_back(std::move(tile));
    return;
  }
  std::lock_guard lock(poolsMu_);
  pools_[{tile->Width, tile->Height}].push_back(std::move(tile));
}

TilePool& DefaultTilePool() {
  static TilePool pool;
  return pool;
}

}  // namespace kiv::parallel
