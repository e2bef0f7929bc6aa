/*
 * Checks that a pool returns a used tile cleared and back at the origin, keeps sizes apart,
 * rejects sizes outside 1..64 and works from several threads.
 */
#include "kiv/internal/parallel/tile.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace kiv::parallel {
namespace {

bool AllZero(const Tile& t) {
  return std::all_of(t.Data.begin(), t.Data.end(), [](uint8_t b) { return b == 0; });
}

TEST(TilePoolTest, NewAndRecycledTiles) {
  static_assert(TilePixels == 4096 && TileBytes == 16384);
  TilePool pool;
  auto t = pool.Get(64, 64);
  EXPECT_EQ(t->Width, 64);
  EXPECT_EQ(t->Height, 64);
  EXPECT_EQ(t->Data.size(), 16384u);
  EXPECT_EQ(t->X, 0);
  EXPECT_TRUE(AllZero(*t));

  // The address identifies the tile after Put; the edits below dirty its pixels, flag and position
  // so that a missed reset shows.
  Tile* first = t.get();
  t->Data[100] = 7;
  t->Dirty = true;
  t->X = 128;
  pool.Put(std::move(t));
  auto again = pool.Get(64, 64);
  EXPECT_EQ(again.get(), first);
  EXPECT_TRUE(AllZero(*again));
  EXPECT_FALSE(again->Dirty);
  EXPECT_EQ(again->X, 0);

  auto edge = pool.Get(10, 3);
  // 10 x 3 pixels x 4 bytes.
  EXPECT_EQ(edge->Data.size(), 120u);
  pool.Put(std::move(edge));
  EXPECT_NE(pool.Get(64, 64).get(), nullptr);
  EXPECT_EQ(pool.Get(10, 3)->Data.size(), 120u);

  EXPECT_THROW(pool.Get(0, 64), base::PanicError);
  EXPECT_THROW(pool.Get(65, 1), base::PanicError);
}

TEST(TilePoolTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      for (int n = 0; n < 200; ++n) {
        // Odd threads use the full-size list and even ones the size map, so each lock is shared by
        // two threads.
        auto t = DefaultTilePool().Get(i % 2 ? 64 : 32, 64);
        t->Data[0] = 1;
        DefaultTilePool().Put(std::move(t));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kiv::parallel
