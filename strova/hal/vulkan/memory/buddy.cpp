/*
 * Tracks which pieces of a block are free or live using only offsets; the memory itself is not
 * touched. Alloc takes a free piece of the smallest sufficient order and splits it down, and Free
 * walks the other way, merging upward. Both rest on IndexSet, whose summary levels must agree with
 * the member bits for the lowest free piece to be found.
 */
#include "strova/hal/vulkan/memory/buddy.h"

#include <algorithm>
#include <bit>

namespace strova::hal::vulkan::memory {

// Each level has one bit per word of the level below. A bound of 262144 gives levels of 4096, 64
// and 1 words; a bound of 0 still gets one word, which Empty reads.
IndexSet::IndexSet(size_t bound) {
  size_t words = (bound + 63) / 64;
  do {
    words = std::max<size_t>(words, 1);
    levels_.emplace_back(words, 0);
    words = (words + 63) / 64;
  } while (levels_.back().size() > 1);
}

void IndexSet::Insert(size_t i) {
  for (std::vector<uint64_t>& level : levels_) {
    const bool was_empty = level[i / 64] == 0;
    level[i / 64] |= uint64_t{1} << (i % 64);
    // A word that already held a bit is already marked in the levels above.
    if (!was_empty) return;
    i /= 64;
  }
}

void IndexSet::Erase(size_t i) {
  for (std::vector<uint64_t>& level : levels_) {
    level[i / 64] &= ~(uint64_t{1} << (i % 64));
    // While the word keeps another member, its summary bit must stay set.
    if (level[i / 64] != 0) return;
    i /= 64;
  }
}

size_t IndexSet::First() const {
  size_t i = 0;
  // The bit found at one level is the word to read in the next. With 130 as the only member of a
  // two-level set, the top gives 2, then word 2 has bit 2 set: 2 * 64 + 2 = 130.
  for (size_t l = levels_.size(); l-- > 0;) i = i * 64 + static_cast<size_t>(std::countr_zero(levels_[l][i]));
  return i;
}

void IndexSet::Clear() {
  for (std::vector<uint64_t>& level : levels_) std::fill(level.begin(), level.end(), 0);
}

base::Result<BuddyAllocator> NewBuddyAllocator(uint64_t total_size, uint64_t min_block_size) {
  if (!std::has_single_bit(total_size) || !std::has_single_bit(min_block_size) || total_size < min_block_size ||
      total_size / min_block_size > (uint64_t{1} << 26)) {
    return ErrInvalidConfig;
  }
  BuddyAllocator b;
  b.total_size_ = total_size;
  b.min_block_size_ = min_block_size;
  // The order of the whole block: 64 MiB over 256 bytes is 2^18, so 18.
  b.max_order_ = static_cast<uint32_t>(std::countr_zero(total_size / min_block_size));
  for (uint32_t k = 0; k <= b.max_order_; ++k) {
    b.free_lists_.emplace_back(total_size / (min_block_size << k));
    b.allocated_blocks_.emplace_back(total_size / (min_block_size << k));
  }
  b.free_lists_[b.max_order_].Insert(0);
  b.stats_.TotalSize = total_size;
  return b;
}

base::Result<BuddyBlock> BuddyAllocator::Alloc(uint64_t size) {
  // Checked before rounding: total_size_ is a power of two, so the rounded size cannot exceed it
  // or overflow.
  if (size == 0 || size > total_size_) return ErrInvalidSize;
  size = std::max(std::bit_ceil(size), min_block_size_);
  const auto k = static_cast<uint32_t>(std::countr_zero(size / min_block_size_));
  if (k > max_order_) return ErrInvalidSize;

  uint32_t j = k;
  while (j <= max_order_ && free_lists_[j].Empty()) ++j;
  if (j > max_order_) return ErrOutOfMemory;
  const size_t index = free_lists_[j].First();
  free_lists_[j].Erase(index);
  const uint64_t offset = index * (min_block_size_ << j);
  // Split down to order k, keeping the lower half each time.
  for (uint32_t order = j; order > k; --order) {
    const uint64_t half = min_block_size_ << (order - 1);
    // In a fresh 1024-byte block with a 256-byte minimum, Alloc(300) needs order 1 and finds order
    // 2. One split frees index 1 of order 1, offset 512, and hands out offset 0.
    free_lists_[order - 1].Insert((offset + half) / half);
    ++stats_.SplitCount;
  }

  allocated_blocks_[k].Insert(offset / size);
  stats_.AllocatedSize += size;
  stats_.TotalAllocated += size;
  ++stats_.AllocationCount;
  stats_.PeakAllocated = std::max(stats_.PeakAllocated, stats_.AllocatedSize);
  return BuddyBlock{.Offset = offset, .Size = size, .order = k};
}

base::Status BuddyAllocator::Free(const BuddyBlock& block) {
  // The order comes from the caller and indexes the sets below, so it is checked first.
  if (block.order > max_order_) return ErrDoubleFree;
  const uint64_t size = min_block_size_ << block.order;
  // A misaligned offset would otherwise be rounded down to a different piece, and one past the end
  // would read outside the bit set.
  if (block.Offset % size != 0 || block.Offset >= total_size_ ||
      !allocated_blocks_[block.order].Contains(block.Offset / size)) {
    return ErrDoubleFree;
  }
  allocated_blocks_[block.order].Erase(block.Offset / size);
  stats_.AllocatedSize -= size;
  stats_.TotalFreed += size;
  --stats_.AllocationCount;

  uint64_t offset = block.Offset;
  for (uint32_t order = block.order;; ++order) {
    const uint64_t piece = min_block_size_ << order;
    if (order == max_order_) {
      free_lists_[order].Insert(offset / piece);
      break;
    }
    // Buddies differ only in the bit worth their size: for 512-byte pieces, 512 pairs with 0 and
    // 1536 with 1024. A buddy that is live or split is not in this order's free set, which ends
    // the merging.
    const uint64_t buddy = offset ^ piece;
    if (!free_lists_[order].Contains(buddy / piece)) {
      free_lists_[order].Insert(offset / piece);
      break;
    }
    free_lists_[order].Erase(buddy / piece);
    ++stats_.MergeCount;
    // The merged piece starts at the lower of the two offsets.
    offset &= ~piece;
  }
  return base::Ok();
}

// Pieces handed out earlier are no longer live, and TotalFreed does not count them.
void BuddyAllocator::Reset() {
  for (IndexSet& set : free_lists_) set.Clear();
  for (IndexSet& set : allocated_blocks_) set.Clear();
  free_lists_[max_order_].Insert(0);
  stats_.AllocatedSize = 0;
  stats_.AllocationCount = 0;
}

// Visits each piece position of the order, which must not exceed MaxOrder().
std::set<uint64_t> BuddyAllocator::FreeOffsets(uint32_t order) const {
  std::set<uint64_t> out;
  const uint64_t piece = min_block_size_ << order;
  for (uint64_t offset = 0; offset < total_size_; offset += piece) {
    if (free_lists_[order].Contains(offset / piece)) out.insert(offset);
  }
  return out;
}

}  // namespace strova::hal::vulkan::memory
