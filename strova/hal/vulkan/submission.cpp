/*
 * Numbers queue submissions and tells callers when a given number has finished on the GPU. Submit
 * picks the next value under mu_, ties it to the timeline semaphore or to a pooled fence, and
 * publishes it only once the driver has accepted the batch. Polls and waits then raise the
 * completed value, either from the semaphore or by retiring signalled fences, which travel from
 * free_ to active_ and back. Whether timeline_ is set decides the mode for the tracker's whole
 * working life.
 */
#include "strova/hal/vulkan/submission.h"

#include <algorithm>

#include "strova/hal/hal.h"

namespace strova::hal::vulkan {

bool IsWaitTimeout(const base::Error& err) { return base::As<WaitTimeoutError>(err) != nullptr; }

// All bits set is the longest timeout Vulkan accepts, so -1 ns becomes 2^64 - 1, while 0 stays 0
// and makes the wait a mere check.
uint64_t TimeoutNanos(std::chrono::nanoseconds timeout) {
  return timeout.count() < 0 ? ~uint64_t{0} : static_cast<uint64_t>(timeout.count());
}

base::Result<std::unique_ptr<SubmissionTracker>> SubmissionTracker::NewTimeline(const vk::Commands* cmds,
                                                                               vk::Device device) {
  if (!cmds->HasTimelineSemaphore()) return base::NewError("timeline semaphore functions not available");
  vk::SemaphoreTypeCreateInfo type_info;
  type_info.SemaphoreType = vk::SemaphoreTypeTimeline;
  // A timeline semaphore may only be signalled with a value above its current one; starting at 0
  // makes the first submission's 1 valid.
  type_info.InitialValue = 0;
  vk::SemaphoreCreateInfo info;
  info.PNext = &type_info;
  vk::Semaphore semaphore = 0;
  if (vk::Result r = cmds->CreateSemaphore(device, &info, nullptr, &semaphore); r != vk::Success) {
    return base::Errorf("vkCreateSemaphore (timeline) failed: {}", r);
  }
  std::unique_ptr<SubmissionTracker> t(new SubmissionTracker(cmds, device));
  // From here the tracker owns the semaphore, and the nonzero handle is what makes IsTimeline()
  // true.
  t->timeline_ = semaphore;
  Logger()->Debug("vulkan: timeline semaphore fence created");
  return t;
}

// Creates no fence up front: Submit makes one whenever free_ is empty. timeline_ stays 0, which
// selects pool mode.
std::unique_ptr<SubmissionTracker> SubmissionTracker::NewPool(const vk::Commands* cmds, vk::Device device) {
  Logger()->Debug("vulkan: binary fence pool created (VK-IMPL-003)");
  return std::unique_ptr<SubmissionTracker>(new SubmissionTracker(cmds, device));
}

SubmissionTracker::~SubmissionTracker() { Destroy(); }

base::Result<uint64_t> SubmissionTracker::Submit(vk::Queue queue, const SubmitRequest& request) {
  std::lock_guard lock(mu_);
  // Relaxed is enough because mu_ orders the writers. The number is stored only after the driver
  // accepts the batch: if 4 was the last and this attempt fails, the next one gets 5 again.
  const uint64_t value = last_signaled_.load(std::memory_order_relaxed) + 1;

  std::vector<vk::Semaphore> signals(request.SignalSemaphores.begin(), request.SignalSemaphores.end());
  // These arrays run parallel to the semaphore arrays. Vulkan ignores the value of a binary
  // semaphore, so 0 serves as its filler.
  std::vector<uint64_t> signal_values(signals.size(), 0);
  std::vector<uint64_t> wait_values(request.WaitSemaphores.size(), 0);
  for (size_t i = 0; i < request.WaitValues.size() && i < wait_values.size(); ++i) wait_values[i] = request.WaitValues[i];

  vk::SubmitInfo info;
  info.WaitSemaphoreCount = static_cast<uint32_t>(request.WaitSemaphores.size());
  info.PWaitSemaphores = request.WaitSemaphores.data();
  info.PWaitDstStageMask = request.WaitStages.data();
  info.CommandBufferCount = static_cast<uint32_t>(request.CommandBuffers.size());
  info.PCommandBuffers = request.CommandBuffers.data();

  vk::TimelineSemaphoreSubmitInfo timeline_info;
  vk::Fence fence = 0;
  if (IsTimeline()) {
    // The tracker's own signal goes last in both arrays. With one binary signal and value 5, the
    // values become {0, 5}.
    signals.push_back(timeline_);
    signal_values.push_back(value);
    timeline_info.WaitSemaphoreValueCount = static_cast<uint32_t>(wait_values.size());
    timeline_info.PWaitSemaphoreValues = wait_values.data();
    timeline_info.SignalSemaphoreValueCount = static_cast<uint32_t>(signal_values.size());
    timeline_info.PSignalSemaphoreValues = signal_values.data();
    info.PNext = &timeline_info;
  } else {
    if (!free_.empty()) {
      fence = free_.back();
      free_.pop_back();
    } else {
      vk::FenceCreateInfo fence_info;
      if (vk::Result r = cmds_->CreateFence(device_, &fence_info, nullptr, &fence); r != vk::Success) {
        return base::Errorf("vulkan: fencePool: vkCreateFence failed: {}", r);
      }
    }
    // Timeline semaphores the caller waits on need their values in this mode too, although the
    // tracker itself signals through a fence.
    if (!request.WaitValues.empty()) {
      timeline_info.WaitSemaphoreValueCount = static_cast<uint32_t>(wait_values.size());
      timeline_info.PWaitSemaphoreValues = wait_values.data();
      info.PNext = &timeline_info;
    }
  }
  // Taken only now, because the push_back above changes the size and may move the storage.
  info.SignalSemaphoreCount = static_cast<uint32_t>(signals.size());
  info.PSignalSemaphores = signals.data();

  const vk::Result r = cmds_->QueueSubmit(queue, 1, &info, fence);
  if (r != vk::Success) {
    if (fence != 0) free_.push_back(fence);  // never submitted, still unsignalled
    if (r == vk::ErrorDeviceLost) lost_ = true;
    return base::Errorf("vulkan: vkQueueSubmit failed: {}", r);
  }
  // Appending under mu_ keeps active_ in ascending value order, which the search in PoolWaitLocked
  // relies on.
  if (fence != 0) active_.push_back({value, fence});
  last_signaled_.store(value, std::memory_order_release);
  return value;
}

uint64_t SubmissionTracker::LastSignaled() const { return last_signaled_.load(std::memory_order_acquire); }

uint64_t SubmissionTracker::LastCompleted() const { return last_completed_.load(std::memory_order_acquire); }

// Keeps the completed value from moving backwards: a thread returning from a wait for 5 leaves an
// 8 recorded meanwhile untouched.
void SubmissionTracker::RaiseCompletedLocked(uint64_t value) {
  if (value > last_completed_.load(std::memory_order_relaxed)) last_completed_.store(value, std::memory_order_release);
}

base::Result<uint64_t> SubmissionTracker::PollCompleted() {
  std::lock_guard lock(mu_);
  if (IsTimeline()) {
    uint64_t counter = 0;
    const vk::Result r = cmds_->GetSemaphoreCounterValue(device_, timeline_, &counter);
    if (r == vk::ErrorDeviceLost) {
      lost_ = true;
      return ErrDeviceLost;
    }
    if (r != vk::Success) return base::Errorf("vulkan: vkGetSemaphoreCounterValue failed: {}", r);
    RaiseCompletedLocked(counter);
  } else if (auto s = MaintainLocked(); !s) {
    return s.error();
  }
  return last_completed_.load(std::memory_order_relaxed);
}

base::Status SubmissionTracker::MaintainLocked() {
  // Erasing moves the next entry into slot i, so the index advances only past fences that stay.
  for (size_t i = 0; i < active_.size();) {
    const vk::Result r = cmds_->GetFenceStatus(device_, active_[i].fence);
    if (r == vk::ErrorDeviceLost) {
      lost_ = true;
      return ErrDeviceLost;
    }
    if (r != vk::Success) {
      ++i;
      continue;
    }
    // free_ may hold only unsignalled fences, since Submit passes them straight to the driver; one
    // that cannot be reset is destroyed instead.
    if (cmds_->ResetFences(device_, 1, &active_[i].fence) == vk::Success) {
      free_.push_back(active_[i].fence);
    } else {
      cmds_->DestroyFence(device_, active_[i].fence, nullptr);
    }
    // Has to come before the erase, after which slot i belongs to another entry.
    RaiseCompletedLocked(active_[i].value);
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return base::Ok();
}

// Tries the cheap answers first: the recorded value, then a sweep over the fences without
// blocking. Only then does it block, on a single fence.
base::Status SubmissionTracker::PoolWaitLocked(uint64_t value, std::chrono::nanoseconds timeout) {
  if (last_completed_.load(std::memory_order_relaxed) >= value) return base::Ok();
  if (auto s = MaintainLocked(); !s) return s;
  if (last_completed_.load(std::memory_order_relaxed) >= value) return base::Ok();
  // Submissions complete in order: the first active entry at or above the value.
  auto target = std::find_if(active_.begin(), active_.end(), [&](const FenceEntry& e) { return e.value >= value; });
  if (target == active_.end()) return base::Ok();
  const vk::Result r = cmds_->WaitForFences(device_, 1, &target->fence, vk::True, TimeoutNanos(timeout));
  if (r == vk::ErrorDeviceLost) {
    lost_ = true;
    return ErrDeviceLost;
  }
  if (r == vk::Timeout) return base::MakeError<WaitTimeoutError>(fmt::format("vulkan: fencePool: wait timed out (value={})", value));
  if (r != vk::Success) return base::Errorf("vulkan: fencePool: vkWaitForFences failed: {}", r);
  // The sweep retires the fence just waited on, which also raises last_completed_ to its value.
  return MaintainLocked();
}

base::Status SubmissionTracker::WaitForValue(uint64_t value, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (lost_) return ErrDeviceLost;
  // Never submitted: nothing to wait for.
  value = std::min(value, last_signaled_.load(std::memory_order_relaxed));
  // After the clamp, 0 means that nothing was submitted yet. A request for 10 when 7 was the last
  // value handed out goes on as a wait for 7.
  if (value == 0 || last_completed_.load(std::memory_order_relaxed) >= value) return base::Ok();
  if (!IsTimeline()) return PoolWaitLocked(value, timeout);

  // Other threads may submit during the wait; `value` is this call's own copy, so the driver can
  // read it unlocked.
  lock.unlock();
  vk::SemaphoreWaitInfo info;
  info.SemaphoreCount = 1;
  info.PSemaphores = &timeline_;
  info.PValues = &value;
  const vk::Result r = cmds_->WaitSemaphores(device_, &info, TimeoutNanos(timeout));
  lock.lock();
  if (r == vk::Success) {
    // Another thread may have recorded more in the meantime, hence the raise rather than a plain
    // store.
    RaiseCompletedLocked(value);
    return base::Ok();
  }
  if (r == vk::Timeout) return base::MakeError<WaitTimeoutError>(
        fmt::format("vulkan: timeline semaphore wait timed out (value={})", value));
  if (r == vk::ErrorDeviceLost) {
    lost_ = true;
    return ErrDeviceLost;
  }
  return base::Errorf("vulkan: vkWaitSemaphores failed: {}", r);
}

base::Status SubmissionTracker::WaitForLatest(std::chrono::nanoseconds timeout) {
  return WaitForValue(LastSignaled(), timeout);
}

size_t SubmissionTracker::PoolFenceCount() const {
  std::lock_guard lock(mu_);
  return active_.size() + free_.size();
}

// Does not wait for the GPU, so submissions must have finished and the device must still exist. A
// second call finds the handle zero and the lists empty and destroys nothing.
void SubmissionTracker::Destroy() {
  std::lock_guard lock(mu_);
  if (timeline_ != 0) {
    cmds_->DestroySemaphore(device_, timeline_, nullptr);
    timeline_ = 0;
  }
  for (const FenceEntry& e : active_) cmds_->DestroyFence(device_, e.fence, nullptr);
  for (vk::Fence f : free_) cmds_->DestroyFence(device_, f, nullptr);
  active_.clear();
  free_.clear();
  last_completed_.store(0, std::memory_order_release);
}

}  // namespace strova::hal::vulkan
