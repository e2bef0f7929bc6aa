// Surface configuration, image acquisition, presentation and teardown.
#include "strova/hal/vulkan/swapchain.h"

#include <algorithm>

#include "strova/hal/vulkan/conversions.h"
#include "strova/hal/vulkan/instance.h"
#include "strova/hal/vulkan/queue.h"
#include "strova/hal/vulkan/render_pass.h"

namespace strova::hal::vulkan {
namespace {

// The mode as the configuration names it, so the created swapchain's line reads like the
// configuring one.
std::string_view presentModeName(vk::PresentModeKHR mode) {
  switch (mode) {
    case vk::PresentModeImmediateKhr: return "Immediate";
    case vk::PresentModeMailboxKhr: return "Mailbox";
    case vk::PresentModeFifoKhr: return "Fifo";
    case vk::PresentModeFifoRelaxedKhr: return "FifoRelaxed";
  }
  return "Unknown";
}

// The same one-second limit in two forms: raw nanoseconds for direct Vulkan calls, a chrono
// duration for the tracker.
constexpr uint64_t kAcquireTimeoutNs = 1'000'000'000;
constexpr auto kAcquireWait = std::chrono::seconds(1);
// Vulkan reports this as the current width when the surface has no size of its own and takes that
// of the swapchain.
constexpr uint32_t kSpecialExtent = 0xFFFFFFFFu;
// The stages of the first writes a frame records into a swapchain image: attachment
// output and copies (command_encoder.h).
constexpr vk::Flags kAcquireWaitStages = vk::PipelineStageColorAttachmentOutputBit | vk::PipelineStageTransferBit;

// Modes without a case of their own become FIFO, the one mode Vulkan requires surfaces to support.
vk::PresentModeKHR PresentModeToVk(proxel::PresentMode mode) {
  switch (mode) {
    case proxel::PresentMode::FifoRelaxed: return vk::PresentModeFifoRelaxedKhr;
    case proxel::PresentMode::Immediate: return vk::PresentModeImmediateKhr;
    case proxel::PresentMode::Mailbox: return vk::PresentModeMailboxKhr;
    default: return vk::PresentModeFifoKhr;
  }
}

// Opaque where the surface allows it; else the first mode it supports.
vk::Flags PickCompositeAlpha(vk::Flags supported) {
  // The list order is the preference: a surface offering only inherit and pre-multiplied gets
  // inherit. With none of the four bits set, opaque is returned.
  for (vk::Flags bit : {vk::CompositeAlphaOpaqueBitKhr, vk::CompositeAlphaInheritBitKhr,
                        vk::CompositeAlphaPreMultipliedBitKhr, vk::CompositeAlphaPostMultipliedBitKhr}) {
    if (supported & bit) return bit;
  }
  return vk::CompositeAlphaOpaqueBitKhr;
}

// Calls the driver's two-call enumeration: count, then the list.
template <class T, class Fn>
base::Result<std::vector<T>> Enumerate(std::string_view what, Fn fn) {
  uint32_t count = 0;
  if (vk::Result r = fn(&count, static_cast<T*>(nullptr)); r != vk::Success) {
    return base::Errorf("vulkan: {} (count) failed: {}", what, r);
  }
  // The list can change between the two calls. If it grew, the driver fills the `count` entries
  // there is room for and reports Incomplete, which is accepted; if it shrank from 3 to 2, the
  // resize below drops the unused entry.
  std::vector<T> out(count);
  if (count == 0) return out;
  if (vk::Result r = fn(&count, out.data()); r != vk::Success && r != vk::Incomplete) {
    return base::Errorf("vulkan: {} failed: {}", what, r);
  }
  out.resize(std::min<size_t>(count, out.size()));
  return out;
}

}  // namespace

ImageInfo SwapchainTexture::DescribeImage() const {
  return ImageInfo{.Image = image_,
                   .Format = format_,
                   .VkFormat = vk_format_,
                   .Extent = size_,
                   .Usage = usage_,
                   .Swapchain = true};
}

// ---------------------------------------------------------------------------------------
// Surface.

Surface::~Surface() { Destroy(); }

// The swapchain goes first, because Vulkan requires a surface's swapchains to be destroyed before
// the surface. Clearing handle_ makes a repeated call, such as the one from the destructor,
// harmless.
void Surface::Destroy() {
  if (swapchain_ != nullptr) {
    swapchain_->Destroy();
    swapchain_.reset();
  }
  if (handle_ != 0 && instance_ != nullptr && instance_->Handle() != 0) {
    instance_->Commands().DestroySurfaceKHR(instance_->Handle(), handle_, nullptr);
  }
  handle_ = 0;
}

// Ignores the device argument, since the swapchain keeps the device it was created with. The
// surface handle survives, so Configure can be called again.
void Surface::Unconfigure(const std::shared_ptr<hal::Device>&) {
  if (swapchain_ != nullptr) {
    swapchain_->Destroy();
    swapchain_.reset();
  }
}

base::Status Surface::Configure(const std::shared_ptr<hal::Device>& device, const SurfaceConfiguration* config) {
  if (config == nullptr) return NilDescriptorError("surface configuration", "Vulkan", "Configure");
  if (config->Width == 0 || config->Height == 0) return ErrZeroArea;
  // The cast yields null both for a null device and for one of another backend, so the same error
  // covers both.
  auto vdevice = std::dynamic_pointer_cast<Device>(device);
  if (vdevice == nullptr) return base::NewError("vulkan: device is not a Vulkan device");
  Logger()->Info("vulkan: surface configuring", {{"width", config->Width},
                                                 {"height", config->Height},
                                                 {"format", fmt::format("{}", config->Format)},
                                                 {"presentMode", fmt::format("{}", config->PresentMode)}});
  return CreateSwapchain(vdevice, *config);
}

// Runs in two phases. Up to the point where the old swapchain is taken apart, the code only
// queries and validates, so an error there leaves the current configuration working. After that
// point the old swapchain is gone whatever happens, and an error leaves the surface unconfigured
// until the next successful Configure.
base::Status Surface::CreateSwapchain(const std::shared_ptr<Device>& device, const SurfaceConfiguration& config) {
  if (handle_ == 0) return base::NewError("vulkan: cannot create swapchain for null surface");
  if (device->Handle() == 0) return base::NewError("vulkan: device destroyed");
  const vk::Commands& icmds = instance_->Commands();
  const vk::PhysicalDevice pd = device->PhysicalDevice();

  vk::SurfaceCapabilitiesKHR caps{};
  if (vk::Result r = icmds.GetPhysicalDeviceSurfaceCapabilitiesKHR(pd, handle_, &caps); r != vk::Success) {
    return base::Errorf("vulkan: vkGetPhysicalDeviceSurfaceCapabilitiesKHR failed: {}", r);
  }
  // The device's one queue presents: its family must be able to.
  vk::Bool32 can_present = vk::False;
  if (vk::Result r = icmds.GetPhysicalDeviceSurfaceSupportKHR(pd, device->GraphicsFamily(), handle_, &can_present);
      r != vk::Success) {
    return base::Errorf("vulkan: vkGetPhysicalDeviceSurfaceSupportKHR failed: {}", r);
  }
  if (!can_present) {
    return base::Errorf("vulkan: queue family {} cannot present to this surface", device->GraphicsFamily());
  }

  // One image more than the minimum, so that the application is less likely to wait for the driver
  // to release one. A maximum of 0 means no limit: minimum 2 with maximum 0 gives 3, minimum 2
  // with maximum 2 gives 2.
  uint32_t image_count = caps.MinImageCount + 1;
  if (caps.MaxImageCount != 0 && caps.MaxImageCount < image_count) image_count = caps.MaxImageCount;
  if (image_count == 0) return base::NewError("vulkan: surface allows no swapchain images");

  vk::Extent2D extent{config.Width, config.Height};
  if (caps.CurrentExtent.Width != kSpecialExtent) {
    // std::clamp is undefined when its lower bound exceeds the upper one; the inner max rules that
    // out whatever the driver reports.
    extent.Width = std::clamp(extent.Width, caps.MinImageExtent.Width,
                              std::max(caps.MinImageExtent.Width, caps.MaxImageExtent.Width));
    extent.Height = std::clamp(extent.Height, caps.MinImageExtent.Height,
                               std::max(caps.MinImageExtent.Height, caps.MaxImageExtent.Height));
  }
  // The clamp can produce this even for a nonzero request: if the surface reports 0x0 as both
  // limits, as a minimised window may, 800x600 becomes 0x0.
  if (extent.Width == 0 || extent.Height == 0) return ErrZeroArea;

  const std::optional<vk::Format> format = TextureFormatToVk(config.Format);
  auto formats = Enumerate<vk::SurfaceFormatKHR>("vkGetPhysicalDeviceSurfaceFormatsKHR", [&](uint32_t* n, auto* p) {
    return icmds.GetPhysicalDeviceSurfaceFormatsKHR(pd, handle_, n, p);
  });
  if (!formats) return formats.error();
  // A format without a Vulkan counterpart fails here as well, so `*format` can be dereferenced
  // from here on. The colour space has to match too, because the create info below asks for
  // exactly this pair.
  const bool format_supported =
      format && std::any_of(formats->begin(), formats->end(), [&](const vk::SurfaceFormatKHR& f) {
        return f.Format == *format && f.ColorSpace == vk::ColorSpaceSrgbNonlinearKhr;
      });
  if (!format_supported) return base::Errorf("vulkan: surface does not support format {}", config.Format);

  vk::PresentModeKHR present_mode = PresentModeToVk(config.PresentMode);
  auto modes = Enumerate<vk::PresentModeKHR>("vkGetPhysicalDeviceSurfacePresentModesKHR",
                                             [&](uint32_t* n, auto* p) {
                                               return icmds.GetPhysicalDeviceSurfacePresentModesKHR(pd, handle_, n, p);
                                             });
  if (!modes) return modes.error();
  if (std::find(modes->begin(), modes->end(), present_mode) == modes->end()) {
    // Every surface supports FIFO.
    Logger()->Warn("vulkan: present mode not supported by the surface, using FIFO",
                   {{"presentMode", fmt::format("{}", config.PresentMode)}});
    present_mode = vk::PresentModeFifoKhr;
  }

  // Rendering is always enabled. Copy usages are added only if both requested and supported;
  // otherwise the swapchain is created without them. `usage` and `texture_usage` change together,
  // so the textures never advertise a usage their images lack.
  vk::Flags usage = vk::ImageUsageColorAttachmentBit;
  proxel::TextureUsage texture_usage = proxel::TextureUsage::RenderAttachment;
  const auto add_usage = [&](proxel::TextureUsage bit, vk::Flags vk_bit) {
    if (!Has(config.Usage, bit)) return;
    if ((caps.SupportedUsageFlags & vk_bit) == 0) {
      Logger()->Warn("vulkan: surface does not support a requested image usage", {{"usage", static_cast<uint32_t>(bit)}});
      return;
    }
    usage |= vk_bit;
    texture_usage = static_cast<proxel::TextureUsage>(static_cast<uint32_t>(texture_usage) |
                                                      static_cast<uint32_t>(bit));
  };
  add_usage(proxel::TextureUsage::CopySrc, vk::ImageUsageTransferSrcBit);
  add_usage(proxel::TextureUsage::CopyDst, vk::ImageUsageTransferDstBit);

  // The old swapchain's images are no longer used once the device is idle.
  std::shared_ptr<vulkan::Swapchain> old = swapchain_;
  // Frees views, semaphores and fence but keeps old->handle_, which the create info below still
  // passes to the driver.
  if (old != nullptr) old->DestroyResources();

  vk::SwapchainCreateInfoKHR info;
  info.Surface = handle_;
  info.MinImageCount = image_count;
  info.ImageFormat = *format;
  info.ImageColorSpace = vk::ColorSpaceSrgbNonlinearKhr;
  info.ImageExtent = extent;
  info.ImageArrayLayers = 1;
  info.ImageUsage = usage;
  info.ImageSharingMode = vk::SharingModeExclusive;
  info.PreTransform = caps.CurrentTransform;
  info.CompositeAlpha = static_cast<vk::CompositeAlphaFlagBitsKHR>(PickCompositeAlpha(caps.SupportedCompositeAlpha));
  info.PresentMode = present_mode;
  info.Clipped = vk::True;
  // Lets the driver reuse resources of the swapchain being replaced; 0 on a first configuration.
  // The handle must stay alive until the create call has returned.
  info.OldSwapchain = old != nullptr ? old->handle_ : 0;

  const vk::Commands& cmds = device->Commands();
  const vk::Device dev = device->Handle();
  vk::SwapchainKHR handle = 0;
  const vk::Result created = cmds.CreateSwapchainKHR(dev, &info, nullptr, &handle);
  // Whatever happened, the old swapchain is retired: a surface without images must not
  // stay configured.
  if (old != nullptr) {
    old->Destroy();
    swapchain_.reset();
  }
  // Checked only after the old swapchain is destroyed, so this error leaves the surface without
  // any swapchain.
  if (created != vk::Success) return base::Errorf("vulkan: vkCreateSwapchainKHR failed: {}", created);

  std::shared_ptr<vulkan::Swapchain> sc(new vulkan::Swapchain());
  // Handle and device are set before anything else can fail, because Destroy needs both to release
  // the new swapchain.
  sc->handle_ = handle;
  sc->surface_ = this;
  sc->device_ = device;
  sc->format_ = *format;
  sc->extent_ = extent;
  sc->present_mode_ = present_mode;
  sc->composite_alpha_ = info.CompositeAlpha;
  sc->image_usage_ = usage;
  // From here on a failure destroys everything made so far through the swapchain.
  const auto fail = [&](base::Error err) -> base::Status {
    sc->Destroy();
    return err;
  };

  auto images = Enumerate<vk::Image>("vkGetSwapchainImagesKHR", [&](uint32_t* n, vk::Image* p) {
    return cmds.GetSwapchainImagesKHR(dev, handle, n, p);
  });
  if (!images) return fail(images.error());
  // An empty list would leave AcquireNextImage with no texture to return, so it counts as a
  // failure.
  if (images->empty()) return fail(base::NewError("vulkan: vkGetSwapchainImagesKHR returned no images"));
  sc->images_ = std::move(*images);

  for (size_t i = 0; i < sc->images_.size(); ++i) {
    vk::ImageViewCreateInfo view_info;
    view_info.Image = sc->images_[i];
    view_info.ViewType = vk::ImageViewType2d;
    view_info.Format = *format;
    view_info.SubresourceRange = {
        .AspectMask = vk::ImageAspectColorBit, .BaseMipLevel = 0, .LevelCount = 1, .BaseArrayLayer = 0, .LayerCount = 1};
    vk::ImageView view = 0;
    if (vk::Result r = cmds.CreateImageView(dev, &view_info, nullptr, &view); r != vk::Success) {
      return fail(base::Errorf("vulkan: vkCreateImageView failed: {}", r));
    }
    // Stored at once, so that a failure at image 2 still lets the teardown destroy views 0 and 1.
    sc->image_views_.push_back(view);
    device->SetObjectName(vk::ObjectTypeImage, sc->images_[i], fmt::format("SwapchainImage({})", i));
    device->SetObjectName(vk::ObjectTypeImageView, view, fmt::format("SwapchainView({})", i));
  }
  device->SetObjectName(vk::ObjectTypeSwapchainKhr, handle, "Swapchain");

  // Binary semaphores, named and numbered by `role`; a failure leaves those made so far
  // for the swapchain's teardown.
  const auto make_semaphores = [&](size_t count, std::string_view role, std::string_view name,
                                   std::vector<vk::Semaphore>* out) -> base::Status {
    const vk::SemaphoreCreateInfo info;
    for (size_t i = 0; i < count; ++i) {
      vk::Semaphore sem = 0;
      if (vk::Result r = cmds.CreateSemaphore(dev, &info, nullptr, &sem); r != vk::Success) {
        return base::Errorf("vulkan: vkCreateSemaphore ({}[{}]) failed: {}", role, i, r);
      }
      out->push_back(sem);
      device->SetObjectName(vk::ObjectTypeSemaphore, sem, fmt::format("{}({})", name, i));
    }
    return base::Ok();
  };
  // Acquire semaphores belong to rotating slots rather than to images, because the semaphore has
  // to be chosen before the driver says which image it will return.
  if (auto s = make_semaphores(image_count, "acquireSemaphore", "AcquireSemaphore", &sc->acquire_semaphores_); !s) {
    return fail(s.error());
  }
  // Present semaphores belong to images: once an image is acquired again, its previous present has
  // consumed the semaphore. The count comes from the real list, since image_count was only a
  // minimum: asking for 3 may yield 4 images.
  if (auto s = make_semaphores(sc->images_.size(), "presentSemaphore", "PresentSemaphore", &sc->present_semaphores_);
      !s) {
    return fail(s.error());
  }

  // The same index i links image, view, texture and present semaphore; current_image_ later
  // selects all of them.
  for (size_t i = 0; i < sc->images_.size(); ++i) {
    auto tex = std::make_shared<SwapchainTexture>();
    tex->image_ = sc->images_[i];
    tex->view_ = sc->image_views_[i];
    tex->index_ = static_cast<uint32_t>(i);
    tex->format_ = config.Format;
    tex->vk_format_ = *format;
    tex->size_ = {extent.Width, extent.Height, 1};
    tex->usage_ = texture_usage;
    tex->swapchain_ = sc;
    sc->textures_.push_back(std::move(tex));
  }
  // One entry per acquire slot; 0 means no submission has waited on that slot's semaphore yet.
  sc->acquire_fence_values_.assign(image_count, 0);
  sc->next_acquire_idx_ = 0;

  const vk::FenceCreateInfo fence_info;
  // Failure is tolerated: without a fence, AcquireNextImage skips the CPU-side wait, and the
  // semaphores still order the GPU work.
  if (cmds.CreateFence(dev, &fence_info, nullptr, &sc->acquire_fence_) != vk::Success) sc->acquire_fence_ = 0;

  // Published last, so AcquireTexture never finds a half-built swapchain.
  swapchain_ = std::move(sc);
  Logger()->Info("vulkan: swapchain created", {{"width", extent.Width},
                                               {"height", extent.Height},
                                               {"images", swapchain_->images_.size()},
                                               {"presentMode", presentModeName(present_mode)}});
  return base::Ok();
}

// The caller's fence is not used; pacing comes from the swapchain's own fence.
base::Result<AcquiredSurfaceTexture> Surface::AcquireTexture(const std::shared_ptr<hal::Fence>&) {
  if (swapchain_ == nullptr) return base::NewError("vulkan: surface not configured");
  bool suboptimal = false;
  auto texture = swapchain_->AcquireNextImage(&suboptimal);
  if (!texture) return texture.error();
  // A null texture without an error means that the driver's acquire timed out, so the caller may
  // simply try again.
  if (*texture == nullptr) return ErrNotReady;
  // The queue is told only after a successful acquisition; DestroyResources takes this back
  // through ForgetSwapchain.
  if (const auto& queue = swapchain_->device_->Queue()) {
    queue->SetActiveSwapchain(swapchain_);
  }
  return AcquiredSurfaceTexture{.Texture = *texture, .Suboptimal = suboptimal};
}

void Surface::DiscardTexture(const std::shared_ptr<SurfaceTexture>&) {
  if (swapchain_ != nullptr) swapchain_->Discard();
}

// ---------------------------------------------------------------------------------------
// Swapchain.

Swapchain::~Swapchain() { Destroy(); }

// Returns 0 once teardown has emptied the list, since any index is then out of range.
vk::Semaphore Swapchain::CurrentPresentSemaphore() const {
  return current_image_ < present_semaphores_.size() ? present_semaphores_[current_image_] : 0;
}

// The result points into textures_, so it must not be kept across a teardown, which clears that
// vector.
const std::shared_ptr<SwapchainTexture>* Swapchain::CurrentTexture() const {
  return image_acquired_ && current_image_ < textures_.size() ? &textures_[current_image_] : nullptr;
}

// Call it with the value of the submission that waits on the current acquire semaphore. A binary
// semaphore's signal can be waited on only once, so the flag makes Present leave the wait out, and
// the stored value keeps the slot from being reused too early.
void Swapchain::RecordAcquireWait(uint64_t value) {
  acquire_waited_ = true;
  if (current_acquire_idx_ < acquire_fence_values_.size()) acquire_fence_values_[current_acquire_idx_] = value;
}

// Works with two flags. image_held_ means the driver has given us an image that was not presented
// yet; image_acquired_ means the caller has it. Held but not acquired occurs after Discard or
// after a timed-out fence wait, and the next call then returns that same image without asking the
// driver again.
base::Result<std::shared_ptr<SwapchainTexture>> Swapchain::AcquireNextImage(bool* suboptimal) {
  *suboptimal = false;
  if (image_acquired_) return base::NewError("vulkan: image already acquired");
  if (handle_ == 0 || device_ == nullptr || textures_.empty()) return base::NewError("vulkan: surface not configured");
  const vk::Commands& cmds = device_->Commands();
  const vk::Device dev = device_->Handle();

  if (!image_held_) {
    const uint32_t slot = next_acquire_idx_;
    // If submission 7 consumed slot 0's semaphore, the next turn of slot 0 waits until 7 has
    // completed. Until then the semaphore may still be in use, and Vulkan forbids passing it to
    // another acquire.
    if (const uint64_t value = acquire_fence_values_[slot]; value != 0) {
      // The slot's semaphore may be handed out again only once its waiter completed.
      if (auto s = device_->Tracker()->WaitForValue(value, kAcquireWait); !s) {
        // A slow GPU is a reason to retry, not a failure. No state has changed yet, so the next
        // call starts again with the same slot.
        if (IsWaitTimeout(s.error())) return ErrNotReady;
        return s.error();
      }
    }
    uint32_t index = 0;
    const vk::Result r =
        cmds.AcquireNextImageKHR(dev, handle_, kAcquireTimeoutNs, acquire_semaphores_[slot], acquire_fence_, &index);
    switch (r) {
      case vk::Success: break;
      case vk::SuboptimalKhr: suboptimal_ = true; break;
      case vk::NotReady:
      case vk::ErrorOutOfDateKhr: return ErrSurfaceOutdated;
      // Null without an error; AcquireTexture turns it into ErrNotReady.
      case vk::Timeout: return std::shared_ptr<SwapchainTexture>();
      default: return base::Errorf("vulkan: vkAcquireNextImageKHR failed: {}", r);
    }
    // Kept as a member because a held image can be returned by a later call that skips this block
    // and still has to report the flag.
    if (r == vk::Success) suboptimal_ = false;
    if (index >= textures_.size()) {
      return base::Errorf("vulkan: vkAcquireNextImageKHR returned image {} of {}", index, textures_.size());
    }
    // Slots advance only after the driver delivered an image: three semaphores are used in the
    // order 0, 1, 2, 0, and a timed-out attempt uses its slot again. Clearing acquire_waited_
    // records that nobody has waited on the new semaphore yet.
    current_acquire_idx_ = slot;
    current_acquire_sem_ = acquire_semaphores_[slot];
    next_acquire_idx_ = (slot + 1) % static_cast<uint32_t>(acquire_semaphores_.size());
    current_image_ = index;
    image_held_ = true;
    acquire_waited_ = false;
    fence_pending_ = acquire_fence_ != 0;
  }
  if (fence_pending_) {
    // Paces the caller to the presentation engine. The image stays held while the fence
    // is pending; a later acquisition waits again rather than reset a pending fence.
    const vk::Result r = cmds.WaitForFences(dev, 1, &acquire_fence_, vk::True, kAcquireTimeoutNs);
    if (r == vk::Timeout) return ErrNotReady;
    if (r == vk::ErrorDeviceLost) return ErrDeviceLost;
    (void)cmds.ResetFences(dev, 1, &acquire_fence_);
    fence_pending_ = false;
  }
  // Reached only once the fence wait is over, so a caller told ErrNotReady does not count as
  // having the image.
  image_acquired_ = true;
  *suboptimal = suboptimal_;
  return textures_[current_image_];
}

// The image cannot be handed back to the driver without a present, so image_held_ stays set and
// the next acquisition returns it again.
void Swapchain::Discard() { image_acquired_ = false; }

// Submits one last batch, which signals the present semaphore, and then queues the present that
// waits on it. The batch may have no command buffer at all when the image already has the present
// layout.
base::Status Swapchain::Present(Queue& queue) {
  const bool acquire_used = acquire_waited_;
  if (!image_acquired_) return base::NewError("vulkan: no image acquired to present");
  const vk::Commands& cmds = device_->Commands();
  SwapchainTexture& texture = *textures_[current_image_];

  // The frame's last batch: it completes after every earlier submission of the frame,
  // so the present covers them all. An image no submission used still needs the
  // acquire wait and the present layout.
  std::optional<CommandAllocator> transition;
  if (texture.RecordedLayout() != vk::ImageLayoutPresentSrcKhr) {
    auto a = device_->AcquireAllocator();
    if (!a) return a.error();
    transition = *a;
    vk::CommandBufferBeginInfo begin;
    begin.Flags = vk::CommandBufferUsageOneTimeSubmitBit;
    vk::ImageMemoryBarrier barrier;
    // Makes earlier writes to the image available before the layout change. No destination access
    // is needed, because the present's semaphore wait takes care of visibility to the presentation
    // engine.
    barrier.SrcAccessMask = vk::AccessMemoryWriteBit;
    barrier.DstAccessMask = 0;
    barrier.OldLayout = texture.RecordedLayout();
    barrier.NewLayout = vk::ImageLayoutPresentSrcKhr;
    barrier.Image = texture.Image();
    barrier.SubresourceRange = {
        .AspectMask = vk::ImageAspectColorBit, .BaseMipLevel = 0, .LevelCount = 1, .BaseArrayLayer = 0, .LayerCount = 1};
    vk::Result r = cmds.BeginCommandBuffer(a->cmdBuffer, &begin);
    if (r == vk::Success) {
      // The all-commands source stage includes the stages of the acquire wait, so the layout
      // change cannot start before the image has really been released to us.
      cmds.CmdPipelineBarrier(a->cmdBuffer, vk::PipelineStageAllCommandsBit, vk::PipelineStageBottomOfPipeBit, 0, 0,
                              nullptr, 0, nullptr, 1, &barrier);
      r = cmds.EndCommandBuffer(a->cmdBuffer);
    }
    if (r != vk::Success) {
      // Nothing was submitted, so the allocator can go back at once; the image stays acquired.
      device_->RecycleAllocator(*a);
      return base::Errorf("vulkan: recording the present transition failed: {}", r);
    }
  }

  const vk::Semaphore acquire_sem = current_acquire_sem_;
  const vk::Semaphore present_sem = CurrentPresentSemaphore();
  const vk::Flags stage = kAcquireWaitStages;
  const vk::CommandBuffer cb = transition ? transition->cmdBuffer : 0;
  SubmitRequest request;
  if (transition) request.CommandBuffers = {&cb, 1};
  // Only when no earlier submission consumed the acquire semaphore; a second wait on it would have
  // no signal to match.
  if (!acquire_used) {
    request.WaitSemaphores = {&acquire_sem, 1};
    request.WaitStages = {&stage, 1};
  }
  // Goes with the current image, so the present below waits for exactly this batch.
  request.SignalSemaphores = {&present_sem, 1};
  auto value = device_->Tracker()->Submit(queue.Handle(), request);
  if (transition) {
    // Ties the command buffer to the submission that executes it; 0 when the submit failed and
    // nothing will run it. The allocator is returned in either case, before the error check.
    transition->lastSubmission = value ? *value : 0;
    device_->RecycleAllocator(*transition);
  }
  if (!value) return value.error();  // the image stays acquired
  // Both updates follow a successful submit only. After a failed one, a repeated Present still
  // sees the old layout and the unused acquire semaphore, and builds the same batch again.
  if (!acquire_used) RecordAcquireWait(*value);
  if (transition) texture.SetRecordedLayout(vk::ImageLayoutPresentSrcKhr);

  vk::PresentInfoKHR info;
  info.WaitSemaphoreCount = 1;
  info.PWaitSemaphores = &present_sem;
  info.SwapchainCount = 1;
  info.PSwapchains = &handle_;
  info.PImageIndices = &current_image_;
  const vk::Result r = cmds.QueuePresentKHR(queue.Handle(), &info);
  // The image goes back to the presentation engine whatever the outcome.
  image_acquired_ = false;
  image_held_ = false;
  switch (r) {
    case vk::Success:
    // Suboptimal still means presented. The caller learns of it from the next acquisition, if the
    // driver reports it there.
    case vk::SuboptimalKhr: return base::Ok();
    case vk::ErrorOutOfDateKhr: return ErrSurfaceOutdated;
    case vk::ErrorSurfaceLostKhr: return ErrSurfaceLost;
    case vk::ErrorDeviceLost: return ErrDeviceLost;
    default: return base::Errorf("vulkan: vkQueuePresentKHR failed: {}", r);
  }
}

// Semaphores must not be destroyed while submitted work refers to them, hence the idle wait first.
// If the device is already gone, there is nothing left to call, and the function returns without
// touching the lists.
void Swapchain::ReleaseSyncResources() {
  if (device_ == nullptr || device_->Handle() == 0) return;
  const vk::Commands& cmds = device_->Commands();
  const vk::Device dev = device_->Handle();
  (void)cmds.DeviceWaitIdle(dev);
  for (vk::Semaphore s : acquire_semaphores_) {
    if (s != 0) cmds.DestroySemaphore(dev, s, nullptr);
  }
  for (vk::Semaphore s : present_semaphores_) {
    if (s != 0) cmds.DestroySemaphore(dev, s, nullptr);
  }
  acquire_semaphores_.clear();
  present_semaphores_.clear();
  acquire_fence_values_.clear();
  current_acquire_sem_ = 0;
  image_acquired_ = false;
  image_held_ = false;
}

// Releases everything except the swapchain handle, so that CreateSwapchain can still name it as
// the old swapchain. The idle wait inside ReleaseSyncResources has to come before the views are
// destroyed, because submitted work may still use them.
void Swapchain::DestroyResources() {
  if (device_ == nullptr) return;
  // The queue must not hand a dead swapchain's semaphores to later submissions.
  if (const auto& queue = device_->Queue()) queue->ForgetSwapchain(this);
  if (device_->Handle() == 0) return;
  ReleaseSyncResources();
  const vk::Commands& cmds = device_->Commands();
  const vk::Device dev = device_->Handle();
  RenderPassCache* cache = device_->GetRenderPassCache();
  for (vk::ImageView view : image_views_) {
    if (view == 0) continue;
    // Cached framebuffers refer to the view, so they are dropped while its handle is still valid.
    if (cache != nullptr) cache->InvalidateFramebuffer(view);
    cmds.DestroyImageView(dev, view, nullptr);
  }
  image_views_.clear();
  // Only forgotten, not destroyed: the images belong to the swapchain and go away with it.
  images_.clear();
  // Callers may still share ownership of these textures, so the destroyed view is cleared in each
  // one before the list lets go of them.
  for (const auto& t : textures_) t->view_ = 0;
  textures_.clear();
  if (acquire_fence_ != 0) {
    // The device idle wait covers queue work only, while this fence is signalled by the
    // acquisition, so it needs a wait of its own.
    if (fence_pending_) (void)cmds.WaitForFences(dev, 1, &acquire_fence_, vk::True, kAcquireTimeoutNs);
    cmds.DestroyFence(dev, acquire_fence_, nullptr);
    acquire_fence_ = 0;
  }
  fence_pending_ = false;
}

// Can be called repeatedly: after the first call device_ is empty and handle_ is 0, so the
// destructor finds nothing to do. The device reference is dropped last because both steps above
// need it.
void Swapchain::Destroy() {
  DestroyResources();
  if (handle_ != 0 && device_ != nullptr && device_->Handle() != 0) {
    device_->Commands().DestroySwapchainKHR(device_->Handle(), handle_, nullptr);
  }
  handle_ = 0;
  device_.reset();
}

}  // namespace strova::hal::vulkan
