#include "base/record_pool.h"

#include <cstdint>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Record {
  explicit Record(int v) : value(v) {}
  int value;
  char payload[40] = {};
};

TEST(RecordPoolTest, SlotsAreReusedAndAligned) {
  std::vector<std::shared_ptr<Record>> records;
  std::set<const void*> first;
  for (int i = 0; i < 100; ++i) {
    records.push_back(MakePooled<Record>(i));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(records.back().get()) % alignof(Record), 0u);
    first.insert(records.back().get());
  }
  EXPECT_EQ(first.size(), 100u);  // live records never share a slot
  for (int i = 0; i < 100; ++i) EXPECT_EQ(records[i]->value, i);
  records.clear();
  // Let go, then made again: mostly the same slots come back (the pools step aside
  // under AddressSanitizer, which must see every use after free).
  for (int i = 0; i < 100; ++i) records.push_back(MakePooled<Record>(i));
  size_t reused = 0;
  for (const auto& r : records) reused += first.count(r.get());
  if (detail::kRecordPools) {
    EXPECT_GT(reused, 50u);
    const void* slot = records.back().get();
    records.pop_back();
    EXPECT_EQ(MakePooled<Record>(1).get(), slot);  // the last let go is the next made
  }
}

TEST(RecordPoolTest, ContainersTakeNodesFromPoolsAndArraysFromTheHeap) {
  std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                     PoolAllocator<std::pair<const uint64_t, uint64_t>>>
      live;
  for (uint64_t i = 0; i < 10000; ++i) live[i * 7] = i;
  for (uint64_t i = 0; i < 10000; i += 2) live.erase(i * 7);
  ASSERT_EQ(live.size(), 5000u);
  for (uint64_t i = 1; i < 10000; i += 2) EXPECT_EQ(live.at(i * 7), i);
  // A vector grows through short arrays (pooled by size) into long ones (the heap).
  std::vector<uint32_t, PoolAllocator<uint32_t>> grown;
  for (uint32_t i = 0; i < 1000; ++i) grown.push_back(i * 3);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(grown[i], i * 3);
  // A short array let go is the next one of its size.
  PoolAllocator<uint64_t> alloc;
  uint64_t* three = alloc.allocate(3);
  three[0] = three[1] = three[2] = 7;
  alloc.deallocate(three, 3);
  uint64_t* again = alloc.allocate(3);
  if (detail::kRecordPools) {
    EXPECT_EQ(again, three);
  }
  alloc.deallocate(again, 3);
}

TEST(RecordPoolTest, ThreadsMakeAndLetGoTogether) {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Record>> handed(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &handed] {
      std::vector<std::shared_ptr<Record>> mine;
      for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 200; ++i) mine.push_back(MakePooled<Record>(t * 1000 + i));
        for (int i = 0; i < 200; ++i) ASSERT_EQ(mine[i]->value, t * 1000 + i);
        mine.clear();
      }
      handed[t] = MakePooled<Record>(t);  // let go on the main thread
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(handed[t]->value, t);
  handed.clear();
}

}  // namespace
}  // namespace base
