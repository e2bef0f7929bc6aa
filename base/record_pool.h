// Fixed-size slots for records that are made and let go by the thousand (GPU resource
// records with their shared_ptr control blocks, hash-map nodes of live handles).
//
// The general heap serves such bursts slowly: thousands of same-size blocks freed
// together overflow its per-thread caches and are merged into its bins, then split out
// again by the next burst. A slot pool cuts slots of one size from slabs and keeps freed
// slots on a free list for the next record of that size; slabs are never given back, so
// a pool holds the most its size class ever had live at once.
//
//   std::shared_ptr<Buffer> b = base::MakePooled<Buffer>(args...);  // record + count, one slot
//   std::unordered_map<K, V, H, E, base::PoolAllocator<std::pair<const K, V>>> live;
//
// Under AddressSanitizer the pools step aside, so that a use after free is still caught.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace base {
namespace detail {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRecordPools = false;
#else
inline constexpr bool kRecordPools = true;
#endif

// Slots of one size (a multiple of 16 bytes, 16-byte aligned), taken and given back
// under a mutex.
class SlotPool {
 public:
  explicit SlotPool(size_t size) : size_(size) {}
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  void* Allocate() {
    std::lock_guard lock(mu_);
    if (free_ == nullptr) Grow();
    Slot* s = free_;
    free_ = s->next;
    return s;
  }
  void Free(void* p) {
    std::lock_guard lock(mu_);
    Slot* s = static_cast<Slot*>(p);
    s->next = free_;
    free_ = s;
  }

 private:
  struct Slot {
    Slot* next;
  };
  // Adds a slab; its slots go on the free list in address order, so that records made
  // one after another sit next to each other.
  void Grow() {
    const size_t count = std::max<size_t>(16, kSlabBytes / size_);
    auto* slab = static_cast<std::byte*>(::operator new(count * size_));
    slabs_.push_back(slab);
    for (size_t i = count; i-- > 0;) {
      Slot* s = reinterpret_cast<Slot*>(slab + i * size_);
      s->next = free_;
      free_ = s;
    }
  }
  static constexpr size_t kSlabBytes = 16384;

  const size_t size_;
  std::mutex mu_;
  Slot* free_ = nullptr;
  std::vector<std::byte*> slabs_;  // kept for the life of the process
};

// The pool of slots of `Size` bytes; never destroyed, as records may be let go during
// static destruction.
template <size_t Size>
SlotPool& PoolOfSize() {
  static SlotPool* pool = new SlotPool(Size);
  return *pool;
}

}  // namespace detail

// An allocator whose single-object allocations come from the slot pool of their size;
// arrays, and types aligned beyond 16 bytes, go to the general heap.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if constexpr (kPooled) {
      if (n == 1) return static_cast<T*>(detail::PoolOfSize<kSlotSize>().Allocate());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if constexpr (kPooled) {
      if (n == 1) return detail::PoolOfSize<kSlotSize>().Free(p);
    }
    std::allocator<T>().deallocate(p, n);
  }

  friend bool operator==(const PoolAllocator&, const PoolAllocator&) { return true; }

 private:
  static constexpr size_t kSlotSize = (sizeof(T) + 15) / 16 * 16;
  static constexpr bool kPooled = detail::kRecordPools && alignof(T) <= 16;
};

// std::make_shared with the object and its reference counts in one pooled slot.
template <class T, class... Args>
std::shared_ptr<T> MakePooled(Args&&... args) {
  return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace base
