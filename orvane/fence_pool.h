// Fences for the renderer's own submissions: each submission gets a fence from the pool,
// and the pool frees the submission's command buffers and takes the fence back once the
// GPU has signalled it.
//
//   auto fence = pool.AcquireFence();
//   queue->SubmitWithFence({cb}, *fence, ++index);
//   pool.TrackSubmission(index, *fence, {cb});
//   ... end of each frame: pool.PollCompleted();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "strova/strova.h"

namespace orvane {

class FencePool {
 public:
  explicit FencePool(std::shared_ptr<strova::Device> device) : device_(std::move(device)) {}
  FencePool(const FencePool&) = delete;
  FencePool& operator=(const FencePool&) = delete;

  // The most recently freed fence, reset; a new fence when none is free or the reset
  // fails.
  base::Result<std::shared_ptr<strova::Fence>> AcquireFence();
  void TrackSubmission(uint64_t index, std::shared_ptr<strova::Fence> fence,
                       std::vector<std::shared_ptr<strova::CommandBuffer>> cmdBufs);
  // Frees what has completed, keeps the rest in order; returns the highest completed
  // submission index seen so far.
  uint64_t PollCompleted();
  // Waits on each active submission up to `timeout`, then PollCompleted.
  void WaitAll(std::chrono::nanoseconds timeout);
  // WaitAll(1s); what is still active is freed only once the device is idle, since the
  // GPU may still be reading it. Releases every fence.
  void Destroy();

  size_t ActiveCount() const;
  size_t FreeCount() const;

 private:
  struct activeFence {
    uint64_t index = 0;
    std::shared_ptr<strova::Fence> fence;
    std::vector<std::shared_ptr<strova::CommandBuffer>> cmdBufs;
  };

  mutable std::mutex mu_;
  std::shared_ptr<strova::Device> device_;
  std::vector<activeFence> active_;
  std::vector<std::shared_ptr<strova::Fence>> free_;
  uint64_t lastCompleted_ = 0;
};

inline std::unique_ptr<FencePool> NewFencePool(std::shared_ptr<strova::Device> device) {
  return std::make_unique<FencePool>(std::move(device));
}

}  // namespace orvane
