#include "strova/hal/vulkan/memory/buddy.h"

#include <bit>

namespace strova::hal::vulkan::memory {

base::Result<BuddyAllocator> NewBuddyAllocator(uint64_t total_size, uint64_t min_block_size) {
  if (!std::has_single_bit(total_size) || !std::has_single_bit(min_block_size) || total_size < min_block_size) {
    return ErrInvalidConfig;
  }
  BuddyAllocator b;
  b.total_size_ = total_size;
  b.min_block_size_ = min_block_size;
  b.max_order_ = static_cast<uint32_t>(std::countr_zero(total_size / min_block_size));
  b.free_lists_.resize(b.max_order_ + 1);
  b.free_lists_[b.max_order_].insert(0);
  b.stats_.TotalSize = total_size;
  return b;
}

base::Result<BuddyBlock> BuddyAllocator::Alloc(uint64_t size) {
  if (size == 0 || size > total_size_) return ErrInvalidSize;
  size = std::max(std::bit_ceil(size), min_block_size_);
  const auto k = static_cast<uint32_t>(std::countr_zero(size / min_block_size_));
  if (k > max_order_) return ErrInvalidSize;

  uint32_t j = k;
  while (j <= max_order_ && free_lists_[j].empty()) ++j;
  if (j > max_order_) return ErrOutOfMemory;
  const uint64_t offset = *free_lists_[j].begin();
  free_lists_[j].erase(free_lists_[j].begin());
  // Split down to order k, keeping the lower half each time.
  for (uint32_t order = j; order > k; --order) {
    const uint64_t half = min_block_size_ << (order - 1);
    free_lists_[order - 1].insert(offset + half);
    ++stats_.SplitCount;
  }

  allocated_blocks_[offset] = k;
  stats_.AllocatedSize += size;
  stats_.TotalAllocated += size;
  ++stats_.AllocationCount;
  stats_.PeakAllocated = std::max(stats_.PeakAllocated, stats_.AllocatedSize);
  return BuddyBlock{.Offset = offset, .Size = size, .order = k};
}

base::Status BuddyAllocator::Free(const BuddyBlock& block) {
  auto it = allocated_blocks_.find(block.Offset);
  if (it == allocated_blocks_.end() || it->second != block.order) return ErrDoubleFree;
  allocated_blocks_.erase(it);
  const uint64_t size = min_block_size_ << block.order;
  stats_.AllocatedSize -= size;
  stats_.TotalFreed += size;
  --stats_.AllocationCount;

  uint64_t offset = block.Offset;
  for (uint32_t order = block.order;; ++order) {
    if (order == max_order_) {
      free_lists_[order].insert(offset);
      break;
    }
    const uint64_t piece = min_block_size_ << order;
    const uint64_t buddy = offset ^ piece;
    if (free_lists_[order].erase(buddy) == 0) {
      free_lists_[order].insert(offset);
      break;
    }
    ++stats_.MergeCount;
    offset &= ~piece;
  }
  return base::Ok();
}

void BuddyAllocator::Reset() {
  for (auto& list : free_lists_) list.clear();
  allocated_blocks_.clear();
  free_lists_[max_order_].insert(0);
  stats_.AllocatedSize = 0;
  stats_.AllocationCount = 0;
}

}  // namespace strova::hal::vulkan::memory
