// The image behind a texture or a swapchain texture, as command recording sees it.
//
// Every recorded use moves an image into the layout that use needs and, once done, back
// into its resting layout (RestingLayout below), so that bind groups, which name views
// in SHADER_READ_ONLY_OPTIMAL or GENERAL, and presentation, which wants PRESENT_SRC_KHR,
// always find the image where they expect it, whatever order command buffers are
// recorded in. The layout recorded last is kept here, so the next use transitions from
// what the image really holds instead of from UNDEFINED.
#pragma once

#include <atomic>
#include <cstdint>

#include "proxel/types.h"
#include "strova/hal/vulkan/vk/types.h"

namespace strova::hal::vulkan {

// What recording needs to know of an image.
struct ImageInfo {
  vk::Image Image = 0;
  proxel::TextureFormat Format{};
  vk::Format VkFormat = vk::FormatUndefined;
  vk::Extent3D Extent;  // depth: array layers of a 2D image, depth of a 3D one
  uint32_t MipLevels = 1;
  uint32_t ArrayLayers = 1;
  uint32_t Samples = 1;
  bool Is3D = false;
  proxel::TextureUsage Usage{};
  bool Swapchain = false;
};

// Implemented by vulkan::Texture and by the swapchain's textures.
class TrackedImage {
 public:
  virtual ~TrackedImage() = default;
  virtual ImageInfo DescribeImage() const = 0;

  // The layout the last recorded use left the image in (UNDEFINED before any use).
  vk::ImageLayout RecordedLayout() const { return layout_.load(std::memory_order_acquire); }
  void SetRecordedLayout(vk::ImageLayout layout) { layout_.store(layout, std::memory_order_release); }

 private:
  std::atomic<vk::ImageLayout> layout_{vk::ImageLayoutUndefined};
};

// The layout an image rests in between uses: PRESENT_SRC_KHR for swapchain images,
// else by usage (storage, sampled, attachment, copy source, copy destination). A storage
// image rests in GENERAL, which its sampled descriptors name too.
vk::ImageLayout RestingLayout(const ImageInfo& image);
// The attachment layout of the image's format (depth/stencil or colour).
vk::ImageLayout AttachmentLayout(proxel::TextureFormat format);

}  // namespace strova::hal::vulkan
