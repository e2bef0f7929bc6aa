// Fixed-size slots for records that are made and let go by the thousand (GPU resource
// records with their shared_ptr control blocks, hash-map nodes of live handles).
//
// The general heap serves such bursts slowly: thousands of same-size blocks freed
// together overflow its per-thread caches and are merged into its bins, then split out
// again by the next burst. A slot pool cuts slots of one size from slabs and keeps freed
// slots on free lists (one per thread, and one shared) for the next record of that size;
// slabs are never given back, so a pool holds the most its size class ever had live at
// once.
//
//   std::shared_ptr<Buffer> b = base::MakePooled<Buffer>(args...);  // record + count, one slot
//   std::unordered_map<K, V, H, E, base::PoolAllocator<std::pair<const K, V>>> live;
//
// Under AddressSanitizer the pools step aside, so that a use after free is still caught.
#pragma once

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace base {
namespace detail {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRecordPools = false;
#else
inline constexpr bool kRecordPools = true;
#endif

// Slots of one size (a multiple of 8 bytes). Each thread takes and
// gives back slots on a list of its own; lists move between a thread and the shared
// list in batches, under the mutex, so that slots let go on one thread serve another.
class SlotPool {
 public:
  explicit SlotPool(size_t size) : size_(size) {}
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  struct Slot {
    Slot* next;
  };
  // A thread's own slots of one pool; given back to the pool when the thread ends.
  // Records let go after that (in the thread's last destructors) go straight to the
  // shared list.
  struct Cache {
    SlotPool* pool = nullptr;
    Slot* head = nullptr;
    size_t count = 0;
    bool ended = false;
    ~Cache() {
      if (pool != nullptr && count > 0) pool->Take(*this, count);
      ended = true;
    }
  };

  void* Allocate(Cache& c) {
    if (c.head == nullptr) {
      if (c.ended) return TakeOne();
      Refill(c);
    }
    Slot* s = c.head;
    c.head = s->next;
    --c.count;
    return s;
  }
  void Free(Cache& c, void* p) {
    Slot* s = static_cast<Slot*>(p);
    if (c.ended) return GiveOne(s);
    c.pool = this;
    s->next = c.head;
    c.head = s;
    if (++c.count >= 2 * kBatch) Take(c, kBatch);
  }

 private:
  static constexpr size_t kSlabBytes = 256 << 10;
  static constexpr size_t kBatch = 64;

  // Moves up to kBatch slots from the shared list to `c`, cutting a slab first when the
  // list is empty.
  void Refill(Cache& c) {
    c.pool = this;
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < kBatch; ++i) {
      Slot* s = PopLocked();
      s->next = c.head;
      c.head = s;
      ++c.count;
    }
  }
  void* TakeOne() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }
  void GiveOne(Slot* s) {
    std::lock_guard lock(mu_);
    s->next = free_;
    free_ = s;
  }
  // Moves `n` slots from `c` to the shared list.
  void Take(Cache& c, size_t n) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < n; ++i) {
      Slot* s = c.head;
      c.head = s->next;
      s->next = free_;
      free_ = s;
    }
    c.count -= n;
  }
  // A freed slot, else the next never-used slot of the newest slab, else the first of a
  // new slab. Under mu_.
  Slot* PopLocked() {
    if (free_ != nullptr) {
      Slot* s = free_;
      free_ = s->next;
      return s;
    }
    if (end_ - next_ < static_cast<ptrdiff_t>(size_)) {
      // Slabs are mapped apart from the heap, whose free blocks they would otherwise
      // split, and their pages are touched only as slots are first handed out.
      void* slab = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (slab == MAP_FAILED) throw std::bad_alloc();
      next_ = static_cast<std::byte*>(slab);
      end_ = next_ + kSlabBytes / size_ * size_;
    }
    Slot* s = reinterpret_cast<Slot*>(next_);
    next_ += size_;
    return s;
  }

  const size_t size_;
  std::mutex mu_;
  Slot* free_ = nullptr;
  // The never-used part of the newest slab. Slabs are kept for the life of the process.
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
};

// The pool of slots of `Size` bytes, never destroyed, as records may be let go during
// static destruction; and the calling thread's list of its slots.
template <size_t Size>
SlotPool& PoolOfSize() {
  static SlotPool* pool = new SlotPool(Size);
  return *pool;
}
template <size_t Size>
SlotPool::Cache& CacheOfSize() {
  thread_local SlotPool::Cache cache;
  return cache;
}

// Slots of up to kSmallArrayBytes for short arrays (a vector's few elements), by size in
// units of 8 bytes.
inline constexpr size_t kSmallArrayBytes = 64;
template <size_t Size>
void* TakeSlot() {
  return PoolOfSize<Size>().Allocate(CacheOfSize<Size>());
}
template <size_t Size>
void GiveSlot(void* p) {
  PoolOfSize<Size>().Free(CacheOfSize<Size>(), p);
}
template <size_t... I>
constexpr std::array<void* (*)(), sizeof...(I)> MakeTakers(std::index_sequence<I...>) {
  return {&TakeSlot<(I + 1) * 8>...};
}
template <size_t... I>
constexpr std::array<void (*)(void*), sizeof...(I)> MakeGivers(std::index_sequence<I...>) {
  return {&GiveSlot<(I + 1) * 8>...};
}
inline constexpr auto kTakeSmall = MakeTakers(std::make_index_sequence<kSmallArrayBytes / 8>());
inline constexpr auto kGiveSmall = MakeGivers(std::make_index_sequence<kSmallArrayBytes / 8>());

}  // namespace detail

// An allocator whose single objects and short arrays (up to 64 bytes) come from the slot
// pool of their size; longer arrays, and types aligned beyond 16 bytes or bigger than
// 4 KiB, go to the general heap.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if constexpr (kPooled) {
      if (n == 1) {
        return static_cast<T*>(detail::PoolOfSize<kSlotSize>().Allocate(detail::CacheOfSize<kSlotSize>()));
      }
      if (kSmallArrays && n != 0 && n <= detail::kSmallArrayBytes / sizeof(T)) {
        return static_cast<T*>(detail::kTakeSmall[(n * sizeof(T) + 7) / 8 - 1]());
      }
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if constexpr (kPooled) {
      if (n == 1) return detail::PoolOfSize<kSlotSize>().Free(detail::CacheOfSize<kSlotSize>(), p);
      if (kSmallArrays && n != 0 && n <= detail::kSmallArrayBytes / sizeof(T)) {
        return detail::kGiveSmall[(n * sizeof(T) + 7) / 8 - 1](p);
      }
    }
    std::allocator<T>().deallocate(p, n);
  }

  friend bool operator==(const PoolAllocator&, const PoolAllocator&) { return true; }

 private:
  // Slots of a size that is a multiple of 16 start at multiples of 16 (slabs start on
  // pages); others serve types aligned to 8 at most.
  static constexpr size_t kGrain = alignof(T) > 8 ? 16 : 8;
  static constexpr size_t kSlotSize = (sizeof(T) + kGrain - 1) / kGrain * kGrain;
  static constexpr bool kPooled = detail::kRecordPools && alignof(T) <= 16 && sizeof(T) <= 4096;
  static constexpr bool kSmallArrays = alignof(T) <= 8;
};

// std::make_shared with the object and its reference counts in one pooled slot.
template <class T, class... Args>
std::shared_ptr<T> MakePooled(Args&&... args) {
  return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace base
