/*
 * Serves each memory request by picking a memory type, then either carving a piece from a pool
 * block of that type or making a Vulkan allocation for it alone. The block handed out carries the
 * memory handle, type index and buddy piece, by which Free finds its owner again. Pools, the
 * dedicated map and the counters share one mutex: the public calls take it, while the private
 * helpers run with it already held and do not lock.
 */
#include "strova/hal/vulkan/memory/allocator.h"

#include <algorithm>
#include <bit>

namespace strova::hal::vulkan::memory {
namespace {

// Device-local, host-visible, host-coherent, host-cached, lazily allocated.
constexpr uint32_t kKnownMemoryFlags = 31;

// A multiple of alignment comes back unchanged, so 0 stays 0; 300 with alignment 256 leaves 44 and
// gives 512. The alignment must not be zero, and a size near the top of the range wraps to a small
// number, which Alloc checks for.
uint64_t RoundUp(uint64_t size, uint64_t alignment) {
  const uint64_t rem = size % alignment;
  return rem == 0 ? size : size + (alignment - rem);
}

}  // namespace

MemoryTypeSelector::MemoryTypeSelector(DeviceMemoryProperties props) : props_(std::move(props)) {
  // The mask has 32 bits, one per type, so the index stops there; shifting by 32 or more would be
  // undefined.
  for (size_t i = 0; i < props_.MemoryTypes.size() && i < 32; ++i) {
    if ((props_.MemoryTypes[i].PropertyFlags & ~kKnownMemoryFlags) == 0) valid_types_ |= 1u << i;
  }
}

std::optional<uint32_t> MemoryTypeSelector::SelectMemoryType(const AllocationRequest& req) const {
  uint32_t required = 0;
  uint32_t preferred = 0;
  // Host needs win over fast device access: when any host flag is set, the device-local preference
  // is not added.
  if (req.Usage & (UsageHostAccess | UsageUpload | UsageDownload)) {
    required = vk::MemoryPropertyHostVisibleBit;
    if (req.Usage & UsageUpload) preferred |= vk::MemoryPropertyHostCoherentBit;
    if (req.Usage & UsageDownload) preferred |= vk::MemoryPropertyHostCachedBit;
  } else if (req.Usage & UsageFastDeviceAccess) {
    preferred = vk::MemoryPropertyDeviceLocalBit;
  }
  if (req.Usage & UsageTransient) preferred |= vk::MemoryPropertyLazilyAllocatedBit;

  const uint32_t allowed = req.MemoryTypeBits & valid_types_;
  // The first pass wants all preferred bits at once, the second only the required ones. A request
  // with both upload and download thus takes a type that is coherent and cached, or else the
  // lowest-numbered allowed host-visible type, even if a later one is coherent. Without host flags
  // nothing is required, so the second pass takes the first allowed type.
  for (const uint32_t want : {required | preferred, required}) {
    for (uint32_t i = 0; i < props_.MemoryTypes.size() && i < 32; ++i) {
      if ((allowed & (1u << i)) && (props_.MemoryTypes[i].PropertyFlags & want) == want) return i;
    }
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<GpuAllocator>> NewGpuAllocator(vk::Device device, const vk::Commands* cmds,
                                                            DeviceMemoryProperties props, AllocatorConfig config) {
  // Zero has no bit set, so this also refuses a zero size.
  if (!std::has_single_bit(config.BlockSize)) {
    return base::Errorf("BlockSize must be power of 2: {}", config.BlockSize);
  }
  if (!std::has_single_bit(config.MinAllocationSize)) {
    return base::Errorf("MinAllocationSize must be power of 2: {}", config.MinAllocationSize);
  }
  if (config.BlockSize < config.MinAllocationSize) {
    return base::Errorf("MinAllocationSize ({}) > BlockSize ({})", config.MinAllocationSize, config.BlockSize);
  }
  // The constructor is private and open to this friend, so std::make_unique could not call it.
  return std::unique_ptr<GpuAllocator>(new GpuAllocator(device, cmds, std::move(props), config));
}

// Both sets get a pool for every type, even when images are not kept apart, so a type index can be
// used directly in either. The selector receives a copy of props because the body still reads it.
GpuAllocator::GpuAllocator(vk::Device device, const vk::Commands* cmds, DeviceMemoryProperties props,
                           AllocatorConfig config)
    : device_(device), cmds_(cmds), config_(config), selector_(props) {
  for (auto& set : pools_) {
    set.resize(props.MemoryTypes.size());
    for (size_t i = 0; i < set.size(); ++i) set[i].memoryTypeIndex = static_cast<uint32_t>(i);
  }
}

GpuAllocator::~GpuAllocator() { Destroy(); }

base::Result<vk::DeviceMemory> GpuAllocator::AllocateDeviceMemory(uint64_t size, uint32_t type) {
  vk::MemoryAllocateInfo info;
  info.AllocationSize = size;
  info.MemoryTypeIndex = type;
  vk::DeviceMemory memory = 0;
  const vk::Result r = cmds_->AllocateMemory(device_, &info, nullptr, &memory);
  if (r != vk::Success) return base::Errorf("{}: vkAllocateMemory returned {}", ErrAllocationFailed, int{r});
  return memory;
}

// The caller holds the lock. Offset stays 0 and buddyBlock stays empty, since the resource owns
// the whole memory object; the map entry, keyed by handle, is what lets Free recognise it.
base::Result<MemoryBlock> GpuAllocator::AllocDedicated(uint64_t size, uint32_t type) {
  auto memory = AllocateDeviceMemory(size, type);
  if (!memory) return memory.error();
  MemoryBlock block;
  block.Memory = *memory;
  block.Size = size;
  block.memoryTypeIndex = type;
  block.dedicated = true;
  dedicated_[*memory] = block;
  stats_.TotalAllocated += size;
  stats_.TotalUsed += size;
  ++stats_.DedicatedAllocations;
  ++stats_.AllocationCount;
  return block;
}

base::Result<MemoryBlock> GpuAllocator::Alloc(const AllocationRequest& req) {
  std::lock_guard lock(mu_);
  const std::optional<uint32_t> type = selector_.SelectMemoryType(req);
  if (!type) return ErrNoSuitableMemoryType;
  // Rounding the size up to the alignment is what aligns a pooled piece: the buddy allocator
  // places each piece at a multiple of its own size. With a power-of-two alignment of 1024, a
  // request of 300 bytes becomes a 1024-byte piece at a multiple of 1024.
  const uint64_t alignment = std::max(req.Alignment, config_.MinAllocationSize);
  const uint64_t size = RoundUp(req.Size, alignment);
  // A result below the requested size means that the rounding wrapped around.
  if (size == 0 || size < req.Size) return base::Errorf("{}: invalid size {}", ErrAllocationFailed, req.Size);
  if (size >= config_.DedicatedThreshold) return AllocDedicated(size, *type);

  MemoryPool& pool = pools_[req.OptimalImage && SeparateImages() ? 1 : 0][*type];
  PoolBlock* target = nullptr;
  BuddyBlock piece;
  // Blocks are tried in order and the first with room wins; a failed try only moves on to the next
  // block.
  for (PoolBlock& b : pool.blocks) {
    if (auto p = b.buddy.Alloc(size)) {
      target = &b;
      piece = *p;
      break;
    }
  }
  if (target == nullptr) {
    // The limit counts the blocks of this one pool, so with images kept apart a type may hold that
    // many in each of its two pools.
    if (static_cast<int64_t>(pool.blocks.size()) >= config_.MaxBlocksPerHeap) return AllocDedicated(size, *type);
    auto memory = AllocateDeviceMemory(config_.BlockSize, *type);
    if (!memory) return memory.error();
    auto buddy = NewBuddyAllocator(config_.BlockSize, config_.MinAllocationSize);
    if (!buddy) {
      // The memory is not in any pool yet, so neither Free nor Destroy would reach it.
      cmds_->FreeMemory(device_, *memory, nullptr);
      return buddy.error();
    }
    pool.blocks.push_back(PoolBlock{.memory = *memory, .size = config_.BlockSize, .buddy = std::move(*buddy)});
    ++pool.stats.BlockCount;
    pool.stats.TotalSize += config_.BlockSize;
    stats_.TotalAllocated += config_.BlockSize;
    // Taken after push_back, which may move the blocks and leave earlier pointers dangling.
    target = &pool.blocks.back();
    auto p = target->buddy.Alloc(size);
    if (!p) return p.error();
    piece = *p;
  }
  // Counts the piece, not the request: with a 256-byte minimum, 600 bytes round to 768 and occupy
  // a 1024-byte piece, so 1024 is added here and the same amount is taken off in Free.
  pool.stats.UsedSize += piece.Size;
  ++pool.stats.AllocationCount;
  stats_.TotalUsed += piece.Size;
  ++stats_.PooledAllocations;
  ++stats_.AllocationCount;
  MemoryBlock block;
  block.Memory = target->memory;
  block.Offset = piece.Offset;
  block.Size = piece.Size;
  block.memoryTypeIndex = *type;
  block.buddyBlock = piece;
  return block;
}

base::Status GpuAllocator::Free(const MemoryBlock* block) {
  if (block == nullptr) return ErrInvalidBlock;
  std::lock_guard lock(mu_);
  if (block->dedicated) {
    auto it = dedicated_.find(block->Memory);
    if (it == dedicated_.end()) return ErrInvalidBlock;
    // Read from the allocator's own record, and before the erase destroys it.
    const uint64_t size = it->second.Size;
    Release(block->Memory);
    dedicated_.erase(it);
    stats_.TotalAllocated -= size;
    stats_.TotalUsed -= size;
    --stats_.DedicatedAllocations;
    --stats_.AllocationCount;
    return base::Ok();
  }
  if (!block->buddyBlock) return ErrInvalidBlock;
  // A block does not say whether it came from the buffer or the image set, so both are searched
  // for its memory handle.
  for (auto& set : pools_) {
    if (block->memoryTypeIndex >= set.size()) return ErrInvalidBlock;
    MemoryPool& pool = set[block->memoryTypeIndex];
    for (auto b = pool.blocks.begin(); b != pool.blocks.end(); ++b) {
      if (b->memory != block->Memory) continue;
      if (auto s = b->buddy.Free(*block->buddyBlock); !s) return s.error();
      const uint64_t size = block->buddyBlock->Size;
      pool.stats.UsedSize -= size;
      --pool.stats.AllocationCount;
      stats_.TotalUsed -= size;
      --stats_.PooledAllocations;
      --stats_.AllocationCount;
      // A pool keeps at most one empty block: memory held stays bounded by what is in use
      // plus a block per pool, and a buffer made and let go at a block's edge does not
      // get and free a block each time.
      const auto empty = [](const PoolBlock& p) { return p.buddy.Stats().AllocationCount == 0; };
      // The count includes the block just emptied, so more than one means that another empty block
      // remains for the next request.
      if (empty(*b) && std::count_if(pool.blocks.begin(), pool.blocks.end(), empty) > 1) {
        Release(b->memory);
        --pool.stats.BlockCount;
        pool.stats.TotalSize -= b->size;
        stats_.TotalAllocated -= b->size;
        // Erasing invalidates the iterator, so the counters above read the block first and the
        // function returns right after.
        pool.blocks.erase(b);
      }
      return base::Ok();
    }
  }
  return ErrInvalidBlock;
}

// The hook runs while the handle is still valid. It must not call back into the allocator, whose
// mutex is held here and is not recursive.
void GpuAllocator::Release(vk::DeviceMemory memory) {
  if (release_hook_) release_hook_(memory);
  cmds_->FreeMemory(device_, memory, nullptr);
}

void GpuAllocator::SetReleaseHook(std::function<void(vk::DeviceMemory)> hook) {
  std::lock_guard lock(mu_);
  release_hook_ = std::move(hook);
}

// Leaves every container and counter empty, so the destructor's call after an explicit one frees
// nothing twice. The pools themselves stay in place, one per type.
void GpuAllocator::Destroy() {
  std::lock_guard lock(mu_);
  for (auto& [memory, block] : dedicated_) cmds_->FreeMemory(device_, memory, nullptr);
  dedicated_.clear();
  for (auto& set : pools_) {
    for (MemoryPool& pool : set) {
      for (PoolBlock& b : pool.blocks) cmds_->FreeMemory(device_, b.memory, nullptr);
      pool.blocks.clear();
      pool.stats = PoolStats{};
    }
  }
  stats_ = AllocatorStats{};
}

AllocatorStats GpuAllocator::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

PoolStats GpuAllocator::Pool(uint32_t type_index, bool optimal_image) const {
  std::lock_guard lock(mu_);
  const auto& set = pools_[optimal_image ? 1 : 0];
  // An unknown type index yields zeroed counters.
  return type_index < set.size() ? set[type_index].stats : PoolStats{};
}

}  // namespace strova::hal::vulkan::memory
