#include "orvane/fence_pool.h"

#include <algorithm>

namespace orvane {

base::Result<std::shared_ptr<strova::Fence>> FencePool::AcquireFence() {
  std::lock_guard lock(mu_);
  if (!free_.empty()) {
    auto fence = std::move(free_.back());
    free_.pop_back();
    if (device_->ResetFence(fence)) return fence;
    // A fence that cannot be reset is dropped; a fresh one takes its place.
    fence->Release();
  }
  return device_->CreateFence();
}

void FencePool::TrackSubmission(uint64_t index, std::shared_ptr<strova::Fence> fence,
                                std::vector<std::shared_ptr<strova::CommandBuffer>> cmdBufs) {
  std::lock_guard lock(mu_);
  active_.push_back({index, std::move(fence), std::move(cmdBufs)});
}

uint64_t FencePool::PollCompleted() {
  std::lock_guard lock(mu_);
  std::vector<activeFence> still;
  uint64_t completed = lastCompleted_;
  for (auto& a : active_) {
    auto signalled = device_->GetFenceStatus(a.fence);
    if (!signalled || !*signalled) {
      still.push_back(std::move(a));
      continue;
    }
    for (const auto& cb : a.cmdBufs) device_->FreeCommandBuffer(cb);
    free_.push_back(std::move(a.fence));
    completed = std::max(completed, a.index);
  }
  active_ = std::move(still);
  lastCompleted_ = completed;
  return completed;
}

void FencePool::WaitAll(std::chrono::nanoseconds timeout) {
  std::vector<std::pair<uint64_t, std::shared_ptr<strova::Fence>>> waits;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : active_) waits.emplace_back(a.index, a.fence);
  }
  for (const auto& [index, fence] : waits) (void)device_->WaitForFence(fence, index, timeout.count());
  PollCompleted();
}

void FencePool::Destroy() {
  WaitAll(std::chrono::seconds(1));
  std::lock_guard lock(mu_);
  // A submission whose wait timed out may still be running: its command buffers and
  // fence are freed only once the device is idle; if even that fails they are left to
  // the device's own destruction rather than freed under the GPU.
  bool idle = active_.empty() || device_->WaitIdle().has_value();
  for (auto& a : active_) {
    if (!idle) continue;
    for (const auto& cb : a.cmdBufs) device_->FreeCommandBuffer(cb);
    a.fence->Release();
  }
  for (auto& f : free_) f->Release();
  active_.clear();
  free_.clear();
}

size_t FencePool::ActiveCount() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

size_t FencePool::FreeCount() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace orvane
