// A mutex-guarded list of idle objects for reuse, bounded in how many it keeps. The
// mutex is held only for one list operation.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace kiv::internal::gpu {

template <class T>
class FreeList {
 public:
  FreeList(size_t room, size_t max) : max(max) { items.reserve(room); }

  // The most recently returned object, or null when none is idle.
  std::unique_ptr<T> Take() {
    std::lock_guard lock(mu);
    if (items.empty()) return nullptr;
    std::unique_ptr<T> t = std::move(items.back());
    items.pop_back();
    return t;
  }
  // Keeps t while fewer than max are idle; drops it otherwise.
  void Give(std::unique_ptr<T> t) {
    if (!t) return;
    std::lock_guard lock(mu);
    if (items.size() < max) items.push_back(std::move(t));
  }
  size_t Size() const {
    std::lock_guard lock(mu);
    return items.size();
  }

 private:
  mutable std::mutex mu;
  std::vector<std::unique_ptr<T>> items;
  size_t max;
};

}  // namespace kiv::internal::gpu
