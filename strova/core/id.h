// Identifiers of the core's process-wide objects and the registries that hand them out.
//
// A RawID packs a slot index (low 32 bits) and that slot's epoch (high 32 bits); 0 is
// invalid. Removing an object bumps nothing until the index is reused, and then with the
// next epoch, so a stale identifier never reaches the slot's new occupant:
//
//   Registry<Adapter, adapterMarker> adapters;
//   ID<adapterMarker> id = adapters.Register(record);   // ID(0,1)
//   base::Result<Adapter> a = adapters.Get(id);
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace strova::core {

inline const base::Error& ErrInvalidID = base::Sentinel(base::NewError("invalid resource ID"));
inline const base::Error& ErrResourceNotFound = base::Sentinel(base::NewError("resource not found"));
inline const base::Error& ErrEpochMismatch =
    base::Sentinel(base::NewError("epoch mismatch: resource was recycled"));
inline const base::Error& ErrDeviceDestroyed = base::Sentinel(base::NewError("device destroyed"));
inline const base::Error& ErrResourceDestroyed = base::Sentinel(base::NewError("resource destroyed"));

struct RawID {
  uint64_t value = 0;

  static constexpr RawID Zip(uint32_t index, uint32_t epoch) {
    return RawID{(uint64_t{epoch} << 32) | index};
  }
  constexpr std::pair<uint32_t, uint32_t> Unzip() const {
    return {Index(), Epoch()};
  }
  constexpr uint32_t Index() const { return static_cast<uint32_t>(value); }
  constexpr uint32_t Epoch() const { return static_cast<uint32_t>(value >> 32); }
  constexpr bool IsZero() const { return value == 0; }
  // "RawID(index,epoch)".
  std::string String() const;

  friend constexpr bool operator==(RawID, RawID) = default;
};

// Markers of the object kinds; they only make identifiers of different kinds distinct.
struct adapterMarker {};
struct deviceMarker {};
struct queueMarker {};
struct bufferMarker {};
struct textureMarker {};
struct textureViewMarker {};
struct samplerMarker {};
struct bindGroupLayoutMarker {};
struct pipelineLayoutMarker {};
struct bindGroupMarker {};
struct shaderModuleMarker {};
struct renderPipelineMarker {};
struct computePipelineMarker {};
struct commandEncoderMarker {};
struct commandBufferMarker {};
struct querySetMarker {};
struct surfaceMarker {};

namespace detail {
std::string FormatID(RawID raw);
}

template <class Marker>
struct ID {
  RawID raw;

  constexpr uint32_t Index() const { return raw.Index(); }
  constexpr uint32_t Epoch() const { return raw.Epoch(); }
  constexpr RawID Raw() const { return raw; }
  constexpr bool IsZero() const { return raw.IsZero(); }
  // "ID(index,epoch)".
  std::string String() const { return detail::FormatID(raw); }

  friend constexpr bool operator==(ID, ID) = default;
};

template <class Marker>
constexpr ID<Marker> NewID(uint32_t index, uint32_t epoch) {
  return ID<Marker>{RawID::Zip(index, epoch)};
}

// Hands out identifiers, reusing the most recently released index first.
template <class Marker>
class IdentityManager {
 public:
  IdentityManager() { free_.reserve(64); }

  ID<Marker> Alloc() {
    std::lock_guard lock(mu_);
    ++count_;
    if (!free_.empty()) {
      FreeSlot slot = free_.back();
      free_.pop_back();
      return NewID<Marker>(slot.index, slot.epoch + 1);
    }
    return NewID<Marker>(next_index_++, 1);
  }

  // An index whose epoch is at its maximum is retired rather than wrapping to epoch 0,
  // which would make a later identifier of that index collide with the invalid one.
  void Release(ID<Marker> id) {
    std::lock_guard lock(mu_);
    if (id.Epoch() != UINT32_MAX) free_.push_back({id.Index(), id.Epoch()});
    --count_;
  }

  uint64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  struct FreeSlot {
    uint32_t index;
    uint32_t epoch;
  };
  mutable std::mutex mu_;
  std::vector<FreeSlot> free_;
  uint32_t next_index_ = 0;
  uint64_t count_ = 0;
};

// Slots indexed by identifier index, each guarded by the epoch it was filled with.
template <class T, class Marker>
class Storage {
 public:
  Storage() { slots_.reserve(64); }

  void Insert(ID<Marker> id, T item) {
    std::unique_lock lock(mu_);
    size_t n = slots_.size();
    size_t i = id.Index();
    if (i + 1 > n) {
      slots_.reserve(std::max({2 * n, i + 1, size_t{64}}));
      slots_.resize(i + 1);
    }
    slots_[i] = Slot{std::move(item), id.Epoch(), true};
  }

  std::optional<T> Get(ID<Marker> id) const {
    std::shared_lock lock(mu_);
    const Slot* s = Find(id);
    if (!s) return std::nullopt;
    return s->item;
  }

  // Runs `fn` on the stored item under the exclusive lock; `fn` must not call back in.
  bool GetMut(ID<Marker> id, const std::function<void(T&)>& fn) {
    std::unique_lock lock(mu_);
    Slot* s = const_cast<Slot*>(Find(id));
    if (!s) return false;
    fn(s->item);
    return true;
  }

  std::optional<T> Remove(ID<Marker> id) {
    std::unique_lock lock(mu_);
    Slot* s = const_cast<Slot*>(Find(id));
    if (!s) return std::nullopt;
    std::optional<T> out(std::move(s->item));
    s->item = T{};
    s->valid = false;
    return out;
  }

  // Number of live items.
  size_t Len() const {
    std::shared_lock lock(mu_);
    return std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.valid; });
  }

  // Number of slots, live or not.
  size_t Capacity() const {
    std::shared_lock lock(mu_);
    return slots_.size();
  }

 private:
  struct Slot {
    T item{};
    uint32_t epoch = 0;
    bool valid = false;
  };

  const Slot* Find(ID<Marker> id) const {
    uint32_t i = id.Index();
    if (i >= slots_.size()) return nullptr;
    const Slot& s = slots_[i];
    if (!s.valid || s.epoch != id.Epoch()) return nullptr;
    return &s;
  }

  mutable std::shared_mutex mu_;
  std::vector<Slot> slots_;
};

// One identity manager and one storage for one object kind. It has no lock of its own:
// callers needing several steps as one hold the hub's lock.
template <class T, class Marker>
class Registry {
 public:
  ID<Marker> Register(T item) {
    ID<Marker> id = identity_.Alloc();
    storage_.Insert(id, std::move(item));
    return id;
  }

  base::Result<T> Get(ID<Marker> id) const {
    if (id.IsZero()) return ErrInvalidID;
    if (std::optional<T> item = storage_.Get(id)) return std::move(*item);
    return LookupError(id);
  }

  base::Status GetMut(ID<Marker> id, const std::function<void(T&)>& fn) {
    if (id.IsZero()) return ErrInvalidID;
    if (storage_.GetMut(id, fn)) return base::Ok();
    return LookupError(id);
  }

  base::Result<T> Unregister(ID<Marker> id) {
    if (id.IsZero()) return ErrInvalidID;
    std::optional<T> item = storage_.Remove(id);
    if (!item) return LookupError(id);
    identity_.Release(id);
    return std::move(*item);
  }

  size_t Count() const { return storage_.Len(); }
  const Storage<T, Marker>& storage() const { return storage_; }

 private:
  base::Error LookupError(ID<Marker> id) const {
    return id.Index() < storage_.Capacity() ? ErrEpochMismatch : ErrResourceNotFound;
  }

  IdentityManager<Marker> identity_;
  Storage<T, Marker> storage_;
};

}  // namespace strova::core
