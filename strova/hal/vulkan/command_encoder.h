// Command recording: the encoder over one recycled command pool, the finished command
// buffer that the queue submits, and the render and compute pass encoders.
//
//   auto enc = device->CreateCommandEncoder(&desc);            // takes a pool
//   (*enc)->BeginEncoding("frame");
//   auto pass = (*enc)->BeginRenderPass(&pass_desc); ... pass->End();
//   auto cb = (*enc)->EndEncoding();                           // the pool moves to cb
//   queue->Submit(...); ...; device->FreeCommandBuffer(*cb);   // the pool is recycled
//
// Recording calls report nothing; what could not be recorded (a pass that failed to
// begin, a copy outside its resource) is remembered and fails EndEncoding, so a broken
// command buffer is never submitted. Each texture use is bracketed by layout transitions
// from and back to the image's resting layout (tracked_image.h), with the memory
// dependencies that later reads of earlier writes need; each dispatch of a compute pass
// waits for the one before it. A texture destroyed while the recording uses it fails
// EndEncoding instead of reaching the driver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process_exit.h"
#include "strova/hal/hal.h"
#include "strova/hal/vulkan/device.h"
#include "strova/hal/vulkan/tracked_image.h"

namespace strova::hal::vulkan {

// A finished recording. It owns its command pool until FreeCommandBuffer or Destroy,
// which both give the pool back to the device tagged with the submission value that
// last used it; the device resets it only once that value completed.
class CommandBuffer final : public hal::CommandBuffer, public std::enable_shared_from_this<CommandBuffer> {
 public:
  ~CommandBuffer() override;
  // Recycles the pool (once; repeated calls do nothing).
  void Destroy() override;

  vk::CommandBuffer Handle() const { return allocator_.cmdBuffer; }
  vk::CommandPool Pool() const { return allocator_.pool; }
  // Swapchain images the recording uses, in order of first use. The queue makes the
  // first submission that uses an acquired image wait on that image's acquire
  // semaphore; any wait stage serves, since the first barrier or render-pass dependency
  // on the image starts from ALL_COMMANDS. Every use leaves the image in PRESENT_SRC_KHR.
  const std::vector<std::shared_ptr<TrackedImage>>& SwapchainImages() const { return swapchain_images_; }
  // The queue calls this after a successful vkQueueSubmit with the submission value.
  void MarkSubmitted(uint64_t submission);
  uint64_t LastSubmission() const { return allocator_.lastSubmission; }
  // The device that owns the pool; null once destroyed or freed.
  std::shared_ptr<vulkan::Device> Device() const { return device_.lock(); }
  const std::string& Label() const { return label_; }

 private:
  friend class CommandEncoder;
  friend class vulkan::Device;
  // Gives the pool back to its device; false when it was already given back.
  bool Recycle();
  // Ends the device's count of this open recording (once).
  void CloseRecording();

  CommandAllocator allocator_;
  bool open_ = false;  // counted as an open recording by the device
  std::weak_ptr<vulkan::Device> device_;
  std::string label_;
  std::vector<std::shared_ptr<TrackedImage>> swapchain_images_;
};

class RenderPassEncoder;
class ComputePassEncoder;

class CommandEncoder final : public hal::CommandEncoder, public std::enable_shared_from_this<CommandEncoder> {
 public:
  CommandEncoder(std::shared_ptr<vulkan::Device> device, CommandAllocator allocator, std::string label);
  ~CommandEncoder() override;

  // hal::CommandEncoder.
  std::shared_ptr<hal::ComputePassEncoder> BeginComputePass(const ComputePassDescriptor* desc) override;
  base::Status BeginEncoding(std::string_view label) override;
  std::shared_ptr<hal::RenderPassEncoder> BeginRenderPass(const RenderPassDescriptor* desc) override;
  void ClearBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset, uint64_t size) override;
  void CopyBufferToBuffer(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Buffer>& dst,
                          std::span<const BufferCopy> regions) override;
  void CopyBufferToTexture(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Texture>& dst,
                           std::span<const BufferTextureCopy> regions) override;
  void CopyTextureToBuffer(const std::shared_ptr<hal::Texture>& src, const std::shared_ptr<hal::Buffer>& dst,
                           std::span<const BufferTextureCopy> regions) override;
  void CopyTextureToTexture(const std::shared_ptr<hal::Texture>& src, const std::shared_ptr<hal::Texture>& dst,
                            std::span<const TextureCopy> regions) override;
  void DiscardEncoding() override;
  base::Result<std::shared_ptr<hal::CommandBuffer>> EndEncoding() override;
  void ResetAll(std::span<const std::shared_ptr<hal::CommandBuffer>> buffers) override;
  void ResolveQuerySet(const std::shared_ptr<hal::QuerySet>& set, uint32_t first_query, uint32_t query_count,
                       const std::shared_ptr<hal::Buffer>& dst, uint64_t dst_offset) override;
  void TransitionBuffers(std::span<const BufferBarrier> barriers) override;
  void TransitionTextures(std::span<const TextureBarrier> barriers) override;

  bool IsRecording() const { return recording_; }
  vk::CommandBuffer Handle() const { return allocator_.cmdBuffer; }

  // Zeroing of new resources, which must read as zero whatever their memory held. The
  // buffer needs TRANSFER_DST usage; its Vulkan size is a multiple of 4 (a fill's unit).
  // An encoder that zeroes records nothing else: the zeroing of all its resources is
  // made visible to later work by one barrier when the encoding ends, and the clears of
  // textures are gathered there between two barriers, however many textures there are.
  void ZeroBuffer(const Buffer& buffer);
  // Every subresource of a texture with TRANSFER_DST usage, left in its resting layout.
  // Compressed formats cannot be cleared: they are copied from `zeros`, a zeroed buffer
  // holding the largest mip level of all layers, at once.
  void ZeroTexture(Texture& texture, vk::Buffer zeros);
  // Zeroes `range` of an image with TRANSFER_DST usage, leaving it in TRANSFER_DST_OPTIMAL.
  void ZeroRange(TrackedImage& image, const vk::ImageSubresourceRange& range);
  // For a recording that names only objects whose destruction submits it first (the
  // queue's zeroing of new resources): the destruction of other objects need not wait
  // for it to be submitted.
  void ReleaseRecordingHold();

 private:
  friend class RenderPassEncoder;
  friend class ComputePassEncoder;

  // True when recording calls may record.
  // Nothing is recorded once the process has begun to exit: the commands called directly
  // through their slots would reach a driver that may be gone.
  bool CanRecord() const {
    return recording_ && allocator_.cmdBuffer != 0 && device_ != nullptr && !base::ProcessExiting();
  }
  // Remembers the first recording problem; EndEncoding reports it.
  void Fail(base::Error err);
  // Notes a swapchain image the command buffer will use.
  void Touch(const std::shared_ptr<TrackedImage>& image);
  // One image barrier from the recorded layout to `layout` over the whole image; records
  // nothing when the image is there already and `always` is false.
  void TransitionImage(TrackedImage& image, vk::ImageLayout layout, bool always = false);
  // Moves the image back to its resting layout.
  void RestImage(TrackedImage& image);
  // A global memory barrier that orders every earlier write before every later access.
  void FullMemoryBarrier();
  // Records the gathered texture clears and the barrier after the zeroing.
  void FinishZeroing();
  // Both texture copy directions: checks the regions, then transitions the image to the
  // transfer layout and back to rest around the copy.
  void CopyBufferImage(const std::shared_ptr<hal::Buffer>& buffer, const std::shared_ptr<hal::Texture>& texture,
                       std::span<const BufferTextureCopy> regions, bool to_image);

  std::shared_ptr<vulkan::Device> device_;
  CommandAllocator allocator_;
  std::string label_;
  bool recording_ = false;
  std::optional<base::Error> failure_;
  std::vector<std::shared_ptr<TrackedImage>> swapchain_images_;
  bool open_ = false;  // counted as an open recording by the device
  // Zeroing waiting for FinishZeroing: textures to clear, with the layout each had and
  // the one it rests in, and whether anything was zeroed at all.
  struct PendingClear {
    ImageInfo image;
    vk::ImageLayout from;
    vk::ImageLayout rest;
  };
  std::vector<PendingClear> clears_;
  bool zeroed_ = false;
};

}  // namespace strova::hal::vulkan
