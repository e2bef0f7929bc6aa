// The device's one queue. Submission, transfers and presentation are built on the
// submission tracker (submission.h): a submission signals the tracker's next value,
// and a HAL fence handed along is attached to that value (Fence::Attach).
//
// Swapchain images: after Surface::AcquireTexture the queue knows the acquiring
// swapchain; the first submission whose command buffers use the acquired image waits on
// its acquire semaphore, and Present submits the frame's last batch, which signals the
// present semaphore (and waits on the acquire semaphore when nothing did).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "strova/hal/hal.h"
#include "strova/hal/vulkan/memory/allocator.h"
#include "strova/hal/vulkan/vk/types.h"

namespace strova::hal::vulkan {

class Buffer;
class CommandBuffer;
class CommandEncoder;
class Device;
class Swapchain;

class Queue final : public hal::Queue {
 public:
  Queue(vk::Queue handle, std::weak_ptr<Device> device, uint32_t family_index)
      : handle_(handle), device_(std::move(device)), family_index_(family_index) {}

  float GetTimestampPeriod() override { return 1.0f; }
  base::Status Present(const std::shared_ptr<hal::Surface>& surface,
                       const std::shared_ptr<hal::SurfaceTexture>& texture) override;
  base::Status ReadBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                          std::span<uint8_t> data) override;
  base::Status Submit(std::span<const std::shared_ptr<hal::CommandBuffer>> buffers, const std::shared_ptr<hal::Fence>& fence,
                      uint64_t fence_value) override;
  base::Status WriteBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                           std::span<const uint8_t> data) override;
  base::Status WriteTexture(const ImageCopyTexture* dst, std::span<const uint8_t> data, const ImageDataLayout* layout,
                            const Extent3D* size) override;

  vk::Queue Handle() const { return handle_; }
  // Holds off submissions and presentation: a device-wide wait uses the queue too.
  std::unique_lock<std::mutex> Exclusive() { return std::unique_lock(mu_); }
  uint32_t FamilyIndex() const { return family_index_; }

  // Called by Surface::AcquireTexture: `swapchain` acquired an image.
  void SetActiveSwapchain(const std::shared_ptr<Swapchain>& swapchain);
  // Called by a swapchain's teardown: forgets it if it is the active one.
  void ForgetSwapchain(const Swapchain* swapchain);
  std::shared_ptr<Swapchain> ActiveSwapchain();

  // Records with `record` into a one-off command buffer, submits it and waits until it
  // completed, so that what it wrote is in place and nothing of it is still pending.
  base::Status SubmitAndWait(std::string_view label, const std::function<void(CommandEncoder&)>& record);
  // Records the zeroing of a new resource with `record`. The zeroing travels ahead of the
  // next submission's command buffers, in its batch, rather than in a submission and a
  // wait of its own; what is recorded after it therefore finds the resource zeroed.
  base::Status ZeroLater(const std::function<void(CommandEncoder&)>& record);
  // Submits the pending zeroing on its own and waits for it: before a resource it may
  // name is destroyed (once for all the resources zeroed since the last submission).
  // Never called with mu_ held.
  base::Status FlushZeroing();
  // Drops the pending zeroing; the device calls it at teardown.
  void DropZeroing();
  // Destroys the staging buffer kept for uploads; the device calls it at teardown.
  void ReleaseStaging(Device& device);
  // Host writes to mapped memory made visible to the device (and device writes to the
  // host, for `invalidate`) over the memory object from `block` on; nothing for
  // host-coherent memory.
  base::Status SyncMapped(Device& device, const memory::MemoryBlock& block, bool invalidate);

 private:
  // A host transfer's buffer, checked, mapped and idle.
  struct Transfer {
    std::shared_ptr<Device> device;
    std::shared_ptr<Buffer> buffer;
  };
  struct TransferTexts {
    const char* op;
    const char* invalid;   // not this backend's buffer (or no memory)
    const char* unmapped;  // host cannot see its memory
  };
  // Checks `length` bytes at `offset` against the buffer and waits for earlier work.
  base::Result<Transfer> BeginTransfer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset, size_t length,
                                       const TransferTexts& texts);

  vk::Queue handle_;
  std::weak_ptr<Device> device_;
  uint32_t family_index_;
  std::mutex mu_;  // serialises Submit and Present; guards the fields below
  std::weak_ptr<Swapchain> active_swapchain_;
  std::vector<vk::CommandBuffer> handles_;  // reused by every submission
  // nonCoherentAtomSize, read on first use by whichever thread flushes first (buffers are
  // made on several threads): atomic, as it is read without mu_.
  std::atomic<uint64_t> atom_size_{0};
  // The last texture upload's staging buffer, reused by the next upload that fits (one
  // frame's worth each frame, otherwise a fresh, zeroed allocation every time). Uploads
  // wait for their copy, so between two of them it is idle; staging_mu_ keeps one upload
  // at a time on it and is never taken under mu_.
  std::mutex staging_mu_;
  std::shared_ptr<hal::Buffer> staging_;
  uint64_t staging_size_ = 0;
  // The zeroing still to submit (recording), or null. zeroing_mu_ is taken under mu_,
  // never the other way round.
  std::mutex zeroing_mu_;
  std::shared_ptr<CommandEncoder> zeroing_;
  // Set while zeroing is recorded or taken and not yet submitted: a resource destroyed
  // meanwhile must wait for that submission (through mu_) before its handle goes, or the
  // submission would name a destroyed handle.
  std::atomic<bool> zeroing_pending_{false};

  // Under mu_: the pending zeroing, ended (null when there is none). The caller calls
  // zeroingSubmitted once it went to the driver (or failed).
  base::Result<std::shared_ptr<CommandBuffer>> takeZeroing();
  // Under mu_: clears zeroing_pending_ unless new zeroing began since the take.
  void zeroingSubmitted();
};

}  // namespace strova::hal::vulkan
