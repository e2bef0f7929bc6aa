// Submission tracking: every queue submission signals the next value of a 64-bit
// counter that starts at 1, either on a timeline semaphore or, where the driver has
// none, on a binary VkFence taken from a pool (one per submission in flight). Waits,
// deferred destruction, command-pool reuse and the HAL fences all ask this tracker.
//
//   auto value = tracker.Submit(queue, {.CommandBuffers = buffers});
//   if (auto s = tracker.WaitForValue(*value, std::chrono::seconds(5)); !s) ...
//
// State is guarded by one mutex. A wait on the timeline semaphore runs without it, so
// one thread may submit while another waits; a pool wait holds it (the fence it waits
// on must not be recycled meanwhile).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "strova/hal/vulkan/vk/commands.h"

namespace strova::hal::vulkan {

// What one submission carries besides the tracker's own signal.
struct SubmitRequest {
  std::span<const vk::CommandBuffer> CommandBuffers;
  std::span<const vk::Semaphore> WaitSemaphores;  // binary, or timeline with WaitValues
  std::span<const uint64_t> WaitValues;           // empty, or one per wait (0 for binary)
  std::span<const vk::Flags> WaitStages;          // one per wait
  std::span<const vk::Semaphore> SignalSemaphores;  // binary
};

class SubmissionTracker {
 public:
  // Timeline mode: needs the three timeline commands in `cmds`.
  static base::Result<std::unique_ptr<SubmissionTracker>> NewTimeline(const vk::Commands* cmds, vk::Device device);
  // Pool mode; never fails.
  static std::unique_ptr<SubmissionTracker> NewPool(const vk::Commands* cmds, vk::Device device);

  SubmissionTracker(const SubmissionTracker&) = delete;
  SubmissionTracker& operator=(const SubmissionTracker&) = delete;
  ~SubmissionTracker();

  bool IsTimeline() const { return timeline_ != 0; }

  // Submits to `queue` and signals the next value, which it returns. A failed
  // submission consumes no value: "vulkan: vkQueueSubmit failed: %d".
  base::Result<uint64_t> Submit(vk::Queue queue, const SubmitRequest& request);

  // The last value handed out (0 before the first submission).
  uint64_t LastSignaled() const;
  // The highest value known complete, after asking the driver without waiting.
  base::Result<uint64_t> PollCompleted();
  // The highest value found complete so far, without asking the driver.
  uint64_t LastCompleted() const;

  // Waits until `value` completed. A timeout gives an error naming the value; a lost
  // device hal::ErrDeviceLost. A value never submitted returns at once.
  base::Status WaitForValue(uint64_t value, std::chrono::nanoseconds timeout);
  base::Status WaitForLatest(std::chrono::nanoseconds timeout);

  // Destroys the semaphore or the pooled fences; the tracker is not used afterwards.
  void Destroy();

  // The timeline semaphore (timeline mode), for tests that hold a submission open.
  vk::Semaphore TimelineSemaphore() const { return timeline_; }
  // Pool mode: fences created so far (active plus free), for reuse tests.
  size_t PoolFenceCount() const;

 private:
  struct FenceEntry {
    uint64_t value = 0;
    vk::Fence fence = 0;
  };

  SubmissionTracker(const vk::Commands* cmds, vk::Device device) : cmds_(cmds), device_(device) {}
  // Pool mode, under mu_: retires every active fence that has signalled.
  base::Status MaintainLocked();
  base::Status PoolWaitLocked(uint64_t value, std::chrono::nanoseconds timeout);

  const vk::Commands* cmds_;
  vk::Device device_;
  vk::Semaphore timeline_ = 0;

  // Raises last_completed_ to `value`; under mu_.
  void RaiseCompletedLocked(uint64_t value);

  mutable std::mutex mu_;
  // Written under mu_, read without it: destroys ask for them at every object.
  std::atomic<uint64_t> last_signaled_{0};
  std::atomic<uint64_t> last_completed_{0};
  std::vector<FenceEntry> active_;  // pool mode, in submission order
  std::vector<vk::Fence> free_;     // pool mode, reset and unsignalled
  bool lost_ = false;
};

// A wait that ran into its timeout; the message names the value waited for.
class WaitTimeoutError : public base::ErrorNode {
 public:
  explicit WaitTimeoutError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};
bool IsWaitTimeout(const base::Error& err);

// Nanoseconds for vkWait*: a negative timeout waits without limit.
uint64_t TimeoutNanos(std::chrono::nanoseconds timeout);

}  // namespace strova::hal::vulkan
