/*
 * Keeps closers in a mutex-guarded list until teardown takes the whole list and runs it backwards;
 * each close goes through safeClose, so one that throws cannot stop the rest.
 */
#include "orvane/tracker.h"

#include <exception>

#include "base/panic.h"

namespace orvane {

base::Status safeClose(const Closer& closer) {
  try {
    return closer.close();
  } catch (const std::exception& e) {
    return base::Errorf("panic during Close: {}", e.what());
  } catch (...) {
    return base::Errorf("panic during Close: {}", "unknown failure");
  }
}

void resourceTracker::Track(Closer closer, std::string label) {
  if (!closer) return;
  std::unique_lock lock(mu_);
  if (closed_) {
    // Unlocked first because Close may call back into the tracker, and mu_ is not recursive.
    lock.unlock();
    (void)safeClose(closer);
    return;
  }
  resources_.push_back({std::move(closer), std::move(label)});
}

void resourceTracker::Untrack(const Closer& closer) {
  if (!closer) return;
  std::lock_guard lock(mu_);
  for (auto& r : resources_) {
    if (r.closer.identity != closer.identity) continue;
    // The last record fills the gap: removing A from A, B, C leaves C, B, so B then closes before
    // C.
    r = std::move(resources_.back());
    resources_.pop_back();
    return;
  }
}

base::Status resourceTracker::CloseAll() {
  std::vector<trackedResource> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    taken.swap(resources_);
  }
  base::Status first = base::Ok();
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    auto s = safeClose(it->closer);
    // Later errors are dropped, but closing goes on.
    if (!s && first) first = s;
  }
  return first;
}

size_t resourceTracker::size() const {
  std::lock_guard lock(mu_);
  return resources_.size();
}

}  // namespace orvane
