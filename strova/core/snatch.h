// Hardware handles that are taken out exactly once, and the per-device lock under which
// they are used (shared) or taken and destroyed (exclusive).
//
//   SnatchGuard guard = device_lock.Read();
//   std::shared_ptr<hal::Buffer> b = holder.Get(guard);   // null once snatched
//   guard.Release();
//
// Lock order: a command encoder's mutex, then the snatch lock.
// The snatch lock is not re-entrant: release a shared hold before asking for the
// exclusive one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace strova::core {

template <bool kExclusive>
class BasicSnatchGuard;
// A shared hold: proof for Snatchable::Get.
using SnatchGuard = BasicSnatchGuard<false>;
// An exclusive hold: proof for Snatchable::Snatch.
using ExclusiveSnatchGuard = BasicSnatchGuard<true>;

class SnatchLock {
 public:
  SnatchGuard Read();
  ExclusiveSnatchGuard Write();

 private:
  template <bool>
  friend class BasicSnatchGuard;
  std::shared_mutex mu_;
};

inline std::shared_ptr<SnatchLock> NewSnatchLock() { return std::make_shared<SnatchLock>(); }

// A hold of a SnatchLock, ended by the first Release or the destructor.
template <bool kExclusive>
class BasicSnatchGuard {
 public:
  explicit BasicSnatchGuard(SnatchLock& lock) : lock_(&lock) {
    if constexpr (kExclusive) {
      lock_->mu_.lock();
    } else {
      lock_->mu_.lock_shared();
    }
  }
  BasicSnatchGuard(const BasicSnatchGuard&) = delete;
  BasicSnatchGuard& operator=(const BasicSnatchGuard&) = delete;
  BasicSnatchGuard(BasicSnatchGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  BasicSnatchGuard& operator=(BasicSnatchGuard&&) = delete;
  ~BasicSnatchGuard() { Release(); }

  void Release() {
    SnatchLock* l = std::exchange(lock_, nullptr);
    if (!l) return;
    if constexpr (kExclusive) {
      l->mu_.unlock();
    } else {
      l->mu_.unlock_shared();
    }
  }
  bool released() const { return lock_ == nullptr; }

 private:
  SnatchLock* lock_;
};

inline SnatchGuard SnatchLock::Read() { return SnatchGuard(*this); }
inline ExclusiveSnatchGuard SnatchLock::Write() { return ExclusiveSnatchGuard(*this); }

// Holds a hardware object until it is snatched; full -> empty, never back.
//
// The guards are the only lock: every Get holds the device's lock shared and every
// Snatch holds it exclusively, so the value never changes under a reader.
template <class T>
class Snatchable {
 public:
  explicit Snatchable(std::shared_ptr<T> value) : value_(std::move(value)) {}
  Snatchable(const Snatchable&) = delete;
  Snatchable& operator=(const Snatchable&) = delete;

  // The guard proves the caller holds the device's lock, shared or exclusively. What a
  // shared hold gets stays valid while the hold lasts (a snatch waits for it), so the
  // caller copies it only to keep it.
  const std::shared_ptr<T>& Get(const SnatchGuard&) const { return value_; }
  std::shared_ptr<T> Get(const ExclusiveSnatchGuard&) const { return value_; }

  // The object without a reference of its own: valid while the exclusive hold lasts, as
  // nothing can snatch it meanwhile.
  T* Peek(const ExclusiveSnatchGuard&) const { return value_.get(); }

  // The guard proves the caller holds the device's lock exclusively. Null when already
  // taken.
  std::shared_ptr<T> Snatch(const ExclusiveSnatchGuard&) {
    if (snatched_.load(std::memory_order_relaxed)) return nullptr;
    snatched_.store(true, std::memory_order_release);
    return std::exchange(value_, nullptr);
  }

  // May be asked without a guard.
  bool IsSnatched() const { return snatched_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<T> value_;
  std::atomic<bool> snatched_{false};
};

template <class T>
std::shared_ptr<Snatchable<T>> NewSnatchable(std::shared_ptr<T> value) {
  return std::make_shared<Snatchable<T>>(std::move(value));
}

}  // namespace strova::core
