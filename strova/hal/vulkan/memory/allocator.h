// Device memory for the buffers and textures of one Vulkan device.
//
// Requests below DedicatedThreshold are carved out of BlockSize blocks, one pool of
// blocks per memory type, each block managed by a BuddyAllocator; larger requests, and
// requests that find a full pool that may not grow, get a Vulkan allocation of their
// own. When the device's buffer-image granularity exceeds MinAllocationSize, optimally
// tiled images get pools apart from buffers, so that the two never share a granularity
// page. A pool block that becomes empty goes back to Vulkan when its pool holds another
// empty block: each pool keeps one for the next requests. The allocator never maps
// memory; the device fills MemoryBlock::MappedPtr, and learns through the release hook
// which memory objects are freed.
//
//   auto alloc = memory::NewGpuAllocator(device, &cmds, props, memory::AllocatorConfig{});
//   auto block = (*alloc)->Alloc({.Size = req.Size, .Alignment = req.Alignment,
//                                 .Usage = memory::UsageFastDeviceAccess,
//                                 .MemoryTypeBits = req.MemoryTypeBits});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "strova/hal/vulkan/memory/buddy.h"
#include "strova/hal/vulkan/vk/commands.h"

namespace strova::hal::vulkan::memory {

inline const base::Error& ErrNoSuitableMemoryType =
    base::Sentinel(base::NewError("allocator: no suitable memory type"));
inline const base::Error& ErrAllocationFailed = base::Sentinel(base::NewError("allocator: allocation failed"));
inline const base::Error& ErrInvalidBlock = base::Sentinel(base::NewError("allocator: invalid memory block"));

// What the caller wants of the memory.
using UsageFlags = uint32_t;
inline constexpr UsageFlags UsageFastDeviceAccess = 1;
inline constexpr UsageFlags UsageHostAccess = 2;
inline constexpr UsageFlags UsageUpload = 4;
inline constexpr UsageFlags UsageDownload = 8;
inline constexpr UsageFlags UsageTransient = 16;

struct AllocatorConfig {
  uint64_t BlockSize = 64ull << 20;           // power of two
  uint64_t MinAllocationSize = 256;           // power of two, <= BlockSize
  uint64_t DedicatedThreshold = 32ull << 20;  // requests at least this big are dedicated
  int64_t MaxBlocksPerHeap = 8;               // per memory type
  uint64_t BufferImageGranularity = 1;        // from the device limits
};

struct AllocationRequest {
  uint64_t Size = 0;       // bytes
  uint64_t Alignment = 0;  // bytes
  UsageFlags Usage = 0;
  uint32_t MemoryTypeBits = 0;  // bit i: memory type i may hold the resource
  bool OptimalImage = false;    // an optimally tiled image (granularity separation)
};

struct MemoryType {
  uint32_t PropertyFlags = 0;
  uint32_t HeapIndex = 0;
};

struct MemoryHeap {
  uint64_t Size = 0;
  uint32_t Flags = 0;
};

struct DeviceMemoryProperties {
  std::vector<MemoryType> MemoryTypes;
  std::vector<MemoryHeap> MemoryHeaps;
};

// The memory range a resource receives, given back with GpuAllocator::Free.
struct MemoryBlock {
  vk::DeviceMemory Memory = 0;
  uint64_t Offset = 0;  // bytes into Memory
  uint64_t Size = 0;    // bytes reserved
  uint32_t memoryTypeIndex = 0;
  bool dedicated = false;
  std::optional<BuddyBlock> buddyBlock;  // pooled blocks only
  uintptr_t MappedPtr = 0;               // host address of the first byte, 0 when unmapped
};

struct AllocatorStats {
  uint64_t TotalAllocated = 0;  // device memory held
  uint64_t TotalUsed = 0;       // bytes handed out
  uint64_t PooledAllocations = 0;
  uint64_t DedicatedAllocations = 0;
  uint64_t AllocationCount = 0;
};

struct PoolStats {
  uint64_t BlockCount = 0;
  uint64_t TotalSize = 0;
  uint64_t UsedSize = 0;
  uint64_t AllocationCount = 0;
};

class MemoryTypeSelector {
 public:
  explicit MemoryTypeSelector(DeviceMemoryProperties props);
  std::optional<uint32_t> SelectMemoryType(const AllocationRequest& req) const;
  uint32_t ValidTypes() const { return valid_types_; }

 private:
  DeviceMemoryProperties props_;
  uint32_t valid_types_ = 0;  // types without property bits the allocator does not know
};

class GpuAllocator {
 public:
  GpuAllocator(const GpuAllocator&) = delete;
  GpuAllocator& operator=(const GpuAllocator&) = delete;
  ~GpuAllocator();

  base::Result<MemoryBlock> Alloc(const AllocationRequest& req);
  // ErrInvalidBlock for a null, unknown or already freed dedicated block; ErrDoubleFree
  // for a pooled piece that is not live.
  base::Status Free(const MemoryBlock* block);
  // Frees all device memory held; outstanding blocks become invalid.
  void Destroy();
  // `hook` runs, under the allocator's lock, before a memory object is freed by Free
  // (a dedicated block, or a pool block left empty); not by Destroy.
  void SetReleaseHook(std::function<void(vk::DeviceMemory)> hook);

  AllocatorStats Stats() const;
  // Blocks and counters of one memory type's pool (buffers, or images when separated).
  PoolStats Pool(uint32_t type_index, bool optimal_image = false) const;

 private:
  friend base::Result<std::unique_ptr<GpuAllocator>> NewGpuAllocator(vk::Device, const vk::Commands*,
                                                                      DeviceMemoryProperties,
                                                                      AllocatorConfig);
  struct PoolBlock {
    vk::DeviceMemory memory = 0;
    uint64_t size = 0;
    BuddyAllocator buddy;
  };
  struct MemoryPool {
    uint32_t memoryTypeIndex = 0;
    std::vector<PoolBlock> blocks;
    PoolStats stats;
  };

  GpuAllocator(vk::Device device, const vk::Commands* cmds, DeviceMemoryProperties props,
               AllocatorConfig config);
  base::Result<vk::DeviceMemory> AllocateDeviceMemory(uint64_t size, uint32_t type);
  base::Result<MemoryBlock> AllocDedicated(uint64_t size, uint32_t type);
  bool SeparateImages() const { return config_.BufferImageGranularity > config_.MinAllocationSize; }

  // Frees the memory of a pool block or dedicated allocation that Free let go.
  void Release(vk::DeviceMemory memory);

  mutable std::mutex mu_;
  std::function<void(vk::DeviceMemory)> release_hook_;
  vk::Device device_;
  const vk::Commands* cmds_;
  AllocatorConfig config_;
  MemoryTypeSelector selector_;
  std::vector<MemoryPool> pools_[2];  // [optimal image][type]
  std::unordered_map<vk::DeviceMemory, MemoryBlock> dedicated_;
  AllocatorStats stats_;
};

// Checks the configuration and builds one empty pool per memory type. `cmds` is the
// device's table and must outlive the allocator.
base::Result<std::unique_ptr<GpuAllocator>> NewGpuAllocator(vk::Device device, const vk::Commands* cmds,
                                                            DeviceMemoryProperties props, AllocatorConfig config);

}  // namespace strova::hal::vulkan::memory
