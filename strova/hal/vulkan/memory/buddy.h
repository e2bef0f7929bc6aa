// A buddy allocator over one block of device memory: pieces are powers of two from
// minBlockSize to totalSize, each starting at a multiple of its own size. Allocation
// splits the smallest larger free piece; freeing merges a piece with its free buddy.
// The free and live pieces of each order are bit sets over the order's piece indices,
// made with the allocator, so that allocating and freeing never allocate memory.
//
//   auto buddy = memory::NewBuddyAllocator(64 << 20, 256);
//   auto piece = buddy->Alloc(300);  // 512 bytes at a multiple of 512
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "base/error.h"

namespace strova::hal::vulkan::memory {

inline const base::Error& ErrOutOfMemory = base::Sentinel(base::NewError("buddy: out of memory"));
inline const base::Error& ErrInvalidSize = base::Sentinel(base::NewError("buddy: invalid size (zero or too large)"));
inline const base::Error& ErrDoubleFree = base::Sentinel(base::NewError("buddy: double free or invalid block"));
inline const base::Error& ErrInvalidConfig = base::Sentinel(base::NewError("buddy: invalid configuration"));

// One piece: Offset and Size in bytes within the block; order k means minBlockSize << k.
struct BuddyBlock {
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint32_t order = 0;
};

// A set of indices below a fixed bound, lowest first: one bit per index, and above those
// bits a summary level per 64 words (a word's bit set when that word below is not
// empty), up to a single word, so that the lowest member is found in a few steps.
class IndexSet {
 public:
  IndexSet() = default;
  explicit IndexSet(size_t bound);
  bool Contains(size_t i) const { return (levels_[0][i / 64] >> (i % 64)) & 1; }
  bool Empty() const { return levels_.back()[0] == 0; }
  void Insert(size_t i);
  void Erase(size_t i);
  // The lowest member; the set must not be empty.
  size_t First() const;
  void Clear();

 private:
  std::vector<std::vector<uint64_t>> levels_;  // [0]: the members' bits; last: one word
};

struct BuddyStats {
  uint64_t TotalSize = 0;
  uint64_t AllocatedSize = 0;   // live pieces
  uint64_t AllocationCount = 0;  // live pieces
  uint64_t PeakAllocated = 0;
  uint64_t TotalAllocated = 0;  // cumulative bytes
  uint64_t TotalFreed = 0;      // cumulative bytes
  uint64_t SplitCount = 0;
  uint64_t MergeCount = 0;
};

class BuddyAllocator {
 public:
  base::Result<BuddyBlock> Alloc(uint64_t size);
  base::Status Free(const BuddyBlock& block);
  // Everything free again; cumulative counters keep their values.
  void Reset();

  const BuddyStats& Stats() const { return stats_; }
  uint32_t MaxOrder() const { return max_order_; }
  // The free pieces of one order.
  std::set<uint64_t> FreeOffsets(uint32_t order) const;

 private:
  friend base::Result<BuddyAllocator> NewBuddyAllocator(uint64_t total_size, uint64_t min_block_size);
  BuddyAllocator() = default;

  uint64_t total_size_ = 0;
  uint64_t min_block_size_ = 0;
  uint32_t max_order_ = 0;
  // Per order, by piece index (offset / (minBlockSize << order)): the free pieces, the
  // lowest taken first, and the live ones.
  std::vector<IndexSet> free_lists_;
  std::vector<IndexSet> allocated_blocks_;
  BuddyStats stats_;
};

// total_size and min_block_size are powers of two, total_size >= min_block_size, and
// a block holds at most 2^26 pieces of min_block_size.
base::Result<BuddyAllocator> NewBuddyAllocator(uint64_t total_size, uint64_t min_block_size);

}  // namespace strova::hal::vulkan::memory
