// Swapchains of Vulkan surfaces and the textures of their images.
//
// A surface configured for a device owns one Swapchain. Acquisition takes a semaphore
// from a ring (one per requested image) and hands out the image's SwapchainTexture; the
// first submission that uses the image waits on that semaphore, and Queue::Present
// submits a batch that signals the image's present semaphore after all of the frame's
// work before presenting. A ring slot is reused only once the submission that waited on
// it completed.
//
//   surface->Configure(device, &config);
//   auto acquired = surface->AcquireTexture(nullptr);   // ErrSurfaceOutdated: reconfigure
//   ... render into acquired->Texture, submit ...
//   queue->Present(surface, acquired->Texture);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "strova/hal/hal.h"
#include "strova/hal/vulkan/device.h"
#include "strova/hal/vulkan/tracked_image.h"
#include "strova/hal/vulkan/vk/types.h"

namespace strova::hal::vulkan {

class Surface;
class Swapchain;
class Queue;

// One swapchain image. Both a surface texture and a texture; the swapchain owns the
// image, so Destroy does nothing. Recording tracks its layout like any texture's; every
// use leaves it in PRESENT_SRC_KHR.
class SwapchainTexture final : public hal::SurfaceTexture, public hal::Texture, public TrackedImage {
 public:
  void Destroy() override {}
  uintptr_t NativeHandle() const override { return image_; }
  ImageInfo DescribeImage() const override;

  vk::Image Image() const { return image_; }
  vk::ImageView View() const { return view_; }
  uint32_t Index() const { return index_; }
  proxel::TextureFormat Format() const { return format_; }
  const vk::Extent3D& Size() const { return size_; }
  std::shared_ptr<vulkan::Swapchain> Swapchain() const { return swapchain_.lock(); }

 private:
  friend class vulkan::Surface;
  friend class vulkan::Swapchain;
  vk::Image image_ = 0;
  vk::ImageView view_ = 0;
  uint32_t index_ = 0;
  proxel::TextureFormat format_{};
  vk::Format vk_format_ = vk::FormatUndefined;
  vk::Extent3D size_;
  proxel::TextureUsage usage_{};
  std::weak_ptr<vulkan::Swapchain> swapchain_;
};

class Swapchain final : public std::enable_shared_from_this<Swapchain> {
 public:
  ~Swapchain();

  // Acquires the next image, waiting at most a second for each of: the ring slot's last
  // submission, the image, the image's fence. A timeout is hal::ErrNotReady and leaves
  // whatever is still pending unused; an image given up with Discard comes back first.
  base::Result<std::shared_ptr<SwapchainTexture>> AcquireNextImage(bool* suboptimal);
  // Gives up the acquired image without presenting it; it stays acquired and the next
  // acquisition returns it.
  void Discard();
  // Called by Queue::Present under the queue's mutex: submits the frame's last batch
  // (waiting on the acquire semaphore when no submission did, moving the image to the
  // present layout when no submission did, signalling the present semaphore) and
  // presents the image.
  base::Status Present(Queue& queue);
  // Destroys views, semaphores, the fence and the swapchain; safe to repeat.
  void Destroy();

  vk::SwapchainKHR Handle() const { return handle_; }
  vk::Format Format() const { return format_; }
  const vk::Extent2D& Extent() const { return extent_; }
  vk::PresentModeKHR PresentMode() const { return present_mode_; }
  vk::Flags CompositeAlpha() const { return composite_alpha_; }
  vk::Flags ImageUsage() const { return image_usage_; }
  size_t ImageCount() const { return images_.size(); }
  size_t AcquireSemaphoreCount() const { return acquire_semaphores_.size(); }
  size_t PresentSemaphoreCount() const { return present_semaphores_.size(); }
  const std::vector<std::shared_ptr<SwapchainTexture>>& Textures() const { return textures_; }
  const std::vector<vk::ImageView>& Views() const { return image_views_; }
  bool ImageAcquired() const { return image_acquired_; }
  // The ring slot of the current acquisition and the submission values recorded per slot.
  uint32_t CurrentAcquireIndex() const { return current_acquire_idx_; }
  const std::vector<uint64_t>& AcquireFenceValues() const { return acquire_fence_values_; }
  vk::Semaphore CurrentAcquireSemaphore() const { return current_acquire_sem_; }
  vk::Semaphore CurrentPresentSemaphore() const;
  // The acquired image's texture, or null.
  const std::shared_ptr<SwapchainTexture>* CurrentTexture() const;
  // Whether a submission already waited on the current acquire semaphore.
  bool AcquireWaited() const { return acquire_waited_; }
  // Records that submission `value` waited on the current acquire semaphore.
  void RecordAcquireWait(uint64_t value);
  const std::shared_ptr<vulkan::Device>& Device() const { return device_; }

 private:
  friend class Surface;
  Swapchain() = default;
  void ReleaseSyncResources();
  void DestroyResources();

  vk::SwapchainKHR handle_ = 0;
  Surface* surface_ = nullptr;
  std::shared_ptr<vulkan::Device> device_;
  std::vector<vk::Image> images_;
  std::vector<vk::ImageView> image_views_;
  vk::Format format_ = vk::FormatUndefined;
  vk::Extent2D extent_;
  vk::PresentModeKHR present_mode_ = vk::PresentModeFifoKhr;
  vk::Flags composite_alpha_ = 0;
  vk::Flags image_usage_ = 0;
  std::vector<vk::Semaphore> acquire_semaphores_;
  std::vector<uint64_t> acquire_fence_values_;
  uint32_t next_acquire_idx_ = 0;
  std::vector<vk::Semaphore> present_semaphores_;
  uint32_t current_image_ = 0;
  uint32_t current_acquire_idx_ = 0;
  vk::Semaphore current_acquire_sem_ = 0;
  bool image_acquired_ = false;
  // The image is acquired from the driver but was discarded (or its fence wait timed
  // out): the next acquisition hands it out again instead of acquiring another.
  bool image_held_ = false;
  // The acquire fence was signalled-to-be by an acquisition and not yet reset.
  bool fence_pending_ = false;
  // A submission already waited on the current acquire semaphore.
  bool acquire_waited_ = false;
  bool suboptimal_ = false;
  std::vector<std::shared_ptr<SwapchainTexture>> textures_;
  vk::Fence acquire_fence_ = 0;
};

}  // namespace strova::hal::vulkan
