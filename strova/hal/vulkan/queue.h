// The device's one queue. Submission, transfers and presentation are built on the
// submission tracker (submission.h): a submission signals the tracker's next value,
// and a HAL fence handed along is attached to that value (Fence::Attach).
#pragma once

#include <memory>
#include <mutex>

#include "strova/hal/hal.h"
#include "strova/hal/vulkan/vk/types.h"

namespace strova::hal::vulkan {

class Device;

class Queue final : public hal::Queue {
 public:
  Queue(vk::Queue handle, std::weak_ptr<Device> device, uint32_t family_index)
      : handle_(handle), device_(std::move(device)), family_index_(family_index) {}

  float GetTimestampPeriod() override { return 1.0f; }
  base::Status Present(const std::shared_ptr<hal::Surface>& surface,
                       const std::shared_ptr<SurfaceTexture>& texture) override;
  base::Status ReadBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                          std::span<uint8_t> data) override;
  base::Status Submit(std::span<const std::shared_ptr<CommandBuffer>> buffers, const std::shared_ptr<hal::Fence>& fence,
                      uint64_t fence_value) override;
  base::Status WriteBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                           std::span<const uint8_t> data) override;
  base::Status WriteTexture(const ImageCopyTexture* dst, std::span<const uint8_t> data, const ImageDataLayout* layout,
                            const Extent3D* size) override;

  vk::Queue Handle() const { return handle_; }
  uint32_t FamilyIndex() const { return family_index_; }

 private:
  vk::Queue handle_;
  std::weak_ptr<Device> device_;
  uint32_t family_index_;
  std::mutex mu_;
};

}  // namespace strova::hal::vulkan
