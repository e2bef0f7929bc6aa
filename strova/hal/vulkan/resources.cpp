// Buffers, textures, views and samplers of a Device.
#include <algorithm>
#include <bit>
#include <cstring>

#include "strova/hal/vulkan/command_encoder.h"
#include "strova/hal/vulkan/conversions.h"
#include "strova/hal/vulkan/device.h"
#include "strova/hal/vulkan/instance.h"
#include "strova/hal/vulkan/queue.h"
#include "strova/hal/vulkan/render_pass.h"
#include "strova/hal/vulkan/swapchain.h"

namespace strova::hal::vulkan {
namespace {

// Bytes an image of `info` takes at most, every mip level, layer and sample counted: at
// least what a driver or the validation layer estimates for it. Depth and stencil
// texels count eight bytes, the most a driver packs either or both into.
uint64_t ImageBytes(const vk::ImageCreateInfo& info, proxel::TextureFormat format) {
  const TexelBlock block = TexelBlockOf(format);
  // A format with no known block size counts sixteen bytes per texel, to stay on the high side.
  const uint64_t texel_bytes = proxel::HasDepth(format) || proxel::HasStencil(format) ? 8
                               : block.Bytes == 0                                     ? 16
                                                                                      : block.Bytes;
  // Zero block dimensions become 1, which keeps the divisions below defined.
  const uint64_t bw = std::max(block.Width, 1u), bh = std::max(block.Height, 1u);
  uint64_t total = 0;
  for (uint32_t level = 0; level < info.MipLevels; ++level) {
    const uint64_t w = std::max(info.Extent.Width >> level, 1u), h = std::max(info.Extent.Height >> level, 1u);
    const uint64_t d = std::max(info.Extent.Depth >> level, 1u);
    // Partial blocks count as whole ones. A 10x10 image in 4x4 blocks of 8 bytes takes 3x3 blocks
    // (72 bytes) at level 0, 2x2 (32 bytes) for the 5x5 level 1, and one block (8 bytes) for the
    // 2x2 level 2: 112 bytes.
    total += (w + bw - 1) / bw * ((h + bh - 1) / bh) * d * texel_bytes;
  }
  // The sample flag's value is the sample count itself, so it can serve as a factor.
  return total * info.ArrayLayers * static_cast<uint64_t>(info.Samples);
}

// A new texture reads as zeros: it is cleared, leaving it in its resting layout, ahead
// of the next submission (Queue::ZeroLater). Compressed formats, which cannot be
// cleared, are copied from a zeroed buffer by a submission of their own, complete
// before the texture is handed out.
base::Status ZeroNewTexture(Device& device, Texture& texture) {
  const TexelBlock block = TexelBlockOf(texture.Format());
  if (block.Width <= 1 && block.Height <= 1) {
    return device.Queue()->ZeroLater([&](CommandEncoder& enc) { enc.ZeroTexture(texture, 0); });
  }
  // The largest mip level of every layer (or depth slice); each level's copy reads its
  // prefix.
  const vk::Extent3D& size = texture.Size();
  // Size().Depth holds the layer count for array textures, as CreateTexture fills it. A 10x10
  // texture of 6 layers in 4x4 blocks of 16 bytes needs 3 * 3 * 6 = 54 blocks, or 864 bytes.
  const uint64_t blocks = uint64_t{(size.Width + block.Width - 1) / block.Width} *
                          ((size.Height + block.Height - 1) / block.Height) * size.Depth;
  const BufferDescriptor desc{.Label = "zeros-for-texture",
                              .Size = blocks * block.Bytes,
                              .Usage = proxel::BufferUsage::MapWrite | proxel::BufferUsage::CopySrc};
  auto zeros = device.CreateBuffer(&desc);  // mapped buffers are zeroed at creation
  if (!zeros) return zeros.error();
  const vk::Buffer zeros_handle = (*zeros)->NativeHandle();
  auto s = device.Queue()->SubmitAndWait("zero-texture",
                                         [&](CommandEncoder& enc) { enc.ZeroTexture(texture, zeros_handle); });
  // Runs whether or not the copy succeeded; its status was kept above and is returned afterwards.
  device.DestroyBuffer(*zeros);
  return s;
}

}  // namespace

// The device is held weakly, so a resource never keeps it alive; once the device is gone, or has
// already destroyed this object and reset device_, the call does nothing.
void Buffer::Destroy() {
  if (auto device = device_.lock()) device->DestroyBuffer(shared_from_this());
}
void Texture::Destroy() {
  if (auto device = device_.lock()) device->DestroyTexture(shared_from_this());
}
void TextureView::Destroy() {
  if (auto device = device_.lock()) device->DestroyTextureView(shared_from_this());
}
// A view of an ordinary texture holds it strongly. A swapchain view holds its image weakly, so the
// result can be null, as it can after DestroyTextureView has reset texture_.
std::shared_ptr<TrackedImage> TextureView::Tracked() const {
  if (texture_ != nullptr) return texture_;
  return swapchain_image_.lock();
}

// Extent is the size as stored by CreateTexture: for 1D and 2D textures its Depth repeats the
// layer count, and only Is3D tells real depth from layers.
ImageInfo Texture::DescribeImage() const {
  return {.Image = handle_,
          .Format = format_,
          .VkFormat = vk_format_,
          .Extent = size_,
          .MipLevels = mip_levels_,
          .ArrayLayers = array_layers_,
          .Samples = samples_,
          .Is3D = dimension_ == proxel::TextureDimension::k3D,
          .Usage = usage_,
          .Swapchain = is_external_};
}
void Sampler::Destroy() {
  if (auto device = device_.lock()) device->DestroySampler(shared_from_this());
}

base::Status Device::EnsureMemoryMapped(memory::MemoryBlock& block) {
  // Held across the map call: Vulkan forbids mapping the same memory twice, and two blocks carved
  // from one allocation could otherwise both find no entry and map it.
  std::lock_guard lock(mapped_mu_);
  auto it = mapped_memory_.find(block.Memory);
  if (it == mapped_memory_.end()) {
    void* address = nullptr;
    // Maps the whole allocation rather than the block's part, so each later block in the same
    // memory can reuse the address. On failure nothing is recorded and the block stays unchanged.
    if (vk::Result r = cmds_.MapMemory(handle_, block.Memory, 0, vk::WholeSize, 0, &address); r != vk::Success) {
      return base::Errorf("vulkan: vkMapMemory failed: {}", r);
    }
    it = mapped_memory_.emplace(block.Memory, reinterpret_cast<uintptr_t>(address)).first;
  }
  // The stored address is that of the allocation's start; a block at offset 256 gets that address
  // plus 256.
  block.MappedPtr = it->second + block.Offset;
  return base::Ok();
}

// Gives the block back to the allocator, if there still is one. The result is dropped because
// callers are already cleaning up and have nothing to do with an error.
void Device::FreeBlock(const memory::MemoryBlock& block) {
  // The release hook forgets the mapping of memory that the allocator frees.
  if (allocator_ != nullptr) (void)allocator_->Free(&block);
}

// Creates the buffer, binds memory and arranges for it to read as zeros. Host-accessible buffers
// are zeroed here through the mapping; the others go through the queue. Failures before the Buffer
// object exists are undone by hand, later ones through DestroyBuffer.
base::Result<std::shared_ptr<hal::Buffer>> Device::CreateBuffer(const BufferDescriptor* desc) {
  if (desc == nullptr) return NilDescriptorError("buffer descriptor", "Vulkan", "CreateBuffer");
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  if (desc->Size == 0) return base::NewError("vulkan: buffer size must be non-zero");

  using BU = proxel::BufferUsage;
  // CopyDst alone is enough to place a buffer in host-visible memory, since queue writes go
  // through the mapping. A buffer with none of these usages, and not mapped at creation, takes the
  // device-memory path.
  const bool host_access = Has(desc->Usage, BU::MapRead) || Has(desc->Usage, BU::MapWrite) ||
                           Has(desc->Usage, BU::CopyDst) || desc->MappedAtCreation;
  vk::BufferCreateInfo info;
  info.Size = desc->Size;
  info.Usage = BufferUsageToVk(desc->Usage);
  info.SharingMode = vk::SharingModeExclusive;
  if (!host_access) {
    // Device memory is zeroed by a fill, which writes whole 4-byte words.
    if (desc->Size > vk::WholeSize - 3) return base::NewError("vulkan: buffer size too large");
    // A size of 10 becomes 12. The check above keeps the addition from wrapping: WholeSize is the
    // largest 64-bit value, so adding 3 fits for sizes up to WholeSize - 3.
    info.Size = (desc->Size + 3) & ~uint64_t{3};
    // Vulkan allows a fill only on a buffer with transfer-destination usage, which the caller need
    // not have asked for.
    info.Usage |= vk::BufferUsageTransferDstBit;
  }
  vk::Buffer handle = 0;
  if (vk::Result r = cmds_.CreateBuffer(handle_, &info, nullptr, &handle); r != vk::Success) {
    return base::Errorf("vulkan: vkCreateBuffer failed: {}", r);
  }
  // The driver may ask for more bytes than info.Size and for a stricter alignment, so the
  // allocation follows these requirements and not the descriptor.
  vk::MemoryRequirements req;
  cmds_.GetBufferMemoryRequirements(handle_, handle, &req);

  memory::UsageFlags usage = memory::UsageFastDeviceAccess;
  if (host_access) {
    // Host-visible, so that queue writes copy straight into the mapping.
    usage = memory::UsageHostAccess | memory::UsageUpload;
    if (Has(desc->Usage, BU::MapRead)) usage |= memory::UsageDownload;
  }
  auto block = allocator_->Alloc(
      {.Size = req.Size, .Alignment = req.Alignment, .Usage = usage, .MemoryTypeBits = req.MemoryTypeBits});
  if (!block) {
    cmds_.DestroyBuffer(handle_, handle, nullptr);
    return base::Errorf("vulkan: failed to allocate buffer memory: {}", block.error());
  }
  // Declared outside the scope so that the result outlives the UseMemory guard; the failure path,
  // which frees the block, then runs with the guard released.
  vk::Result bound;
  {
    auto use = UseMemory();
    bound = cmds_.BindBufferMemory(handle_, handle, block->Memory, block->Offset);
  }
  if (vk::Result r = bound; r != vk::Success) {
    FreeBlock(*block);
    cmds_.DestroyBuffer(handle_, handle, nullptr);
    return base::Errorf("vulkan: vkBindBufferMemory failed: {}", r);
  }
  if (usage & memory::UsageHostAccess) {
    // The memory may hold a destroyed resource's data: a new buffer reads as zeros.
    base::Status s = EnsureMemoryMapped(*block);
    // The block must be mapped before it can be written, and SyncMapped must follow the memset, as
    // it deals with the bytes just written. One status carries the outcome of both steps to the
    // shared cleanup below.
    if (s) {
      std::memset(reinterpret_cast<void*>(block->MappedPtr), 0, desc->Size);
      s = queue_->SyncMapped(*this, *block, false);
    }
    if (!s) {
      FreeBlock(*block);
      cmds_.DestroyBuffer(handle_, handle, nullptr);
      return s.error();
    }
  }

  auto buffer = base::MakePooled<Buffer>();
  buffer->handle_ = handle;
  // Copied after EnsureMemoryMapped, so a host-accessible buffer carries its MappedPtr along.
  buffer->memory_ = *block;
  buffer->has_memory_ = true;
  // The size the caller asked for, not the rounded one the Vulkan buffer may have.
  buffer->size_ = desc->Size;
  buffer->usage_ = desc->Usage;
  buffer->device_ = weak_from_this();
  {
    std::lock_guard lock(live_mu_);
    // From here on the handle is registered, so any failure must go through DestroyBuffer, which
    // takes the entry out again.
    live_buffers_[handle] = desc->Size;
  }
  SetObjectName(vk::ObjectTypeBuffer, handle, NameOr(desc->Label, "Buffer"));
  if (!host_access) {
    auto zeroed = queue_->ZeroLater([&](CommandEncoder& enc) { enc.ZeroBuffer(*buffer); });
    if (!zeroed) {
      DestroyBuffer(buffer);
      return base::Errorf("vulkan: zeroing a new buffer: {}", zeroed.error());
    }
  }
  return std::shared_ptr<hal::Buffer>(buffer);
}

// Empties the object at once but leaves the Vulkan handle and memory to Retire. Pending zeroing is
// flushed first, because it refers to the buffer that is about to go.
void Device::DestroyBuffer(const std::shared_ptr<hal::Buffer>& buffer) {
  auto b = Owned<Buffer>(buffer);
  if (b == nullptr) return;
  // Its zeroing may still be pending: it runs first.
  if (queue_ != nullptr) (void)queue_->FlushZeroing();
  // Makes a later Buffer::Destroy do nothing.
  b->device_.reset();
  // Copied out because the fields are cleared next and the retired function runs on its own
  // copies.
  const vk::Buffer handle = b->handle_;
  const bool has_memory = b->has_memory_;
  const memory::MemoryBlock block = b->memory_;
  b->handle_ = 0;
  b->has_memory_ = false;
  b->memory_.MappedPtr = 0;
  {
    std::lock_guard lock(live_mu_);
    // Must come before Retire: once the handle is destroyed the driver may reuse its value, and a
    // late erase could remove a newer buffer's entry.
    live_buffers_.erase(handle);
  }
  Retire([this, handle, has_memory, block] {
    // The buffer goes before the memory it is bound to.
    if (handle != 0) cmds_.DestroyBuffer(handle_, handle, nullptr);
    if (has_memory) FreeBlock(block);
  });
}

// Checks the size against the device's general limits, then against what the driver grants for
// this exact description, and only then creates the image. The order matters, because the later
// steps rely on the earlier bounds.
base::Result<std::shared_ptr<hal::Texture>> Device::CreateTexture(const TextureDescriptor* desc) {
  if (desc == nullptr) return NilDescriptorError("texture descriptor", "Vulkan", "CreateTexture");
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  const std::optional<vk::Format> format = FormatToVk(desc->Format);
  if (!format) return base::Errorf("vulkan: unsupported texture format {}", desc->Format);
  if (desc->Size.Width == 0 || desc->Size.Height == 0) return base::NewError("vulkan: texture size must be non-zero");
  // Zero means single-sampled. Vulkan's sample counts are the powers of two from 1 to 64, so 3 or
  // 128 is refused below.
  const uint32_t samples = desc->SampleCount == 0 ? 1 : desc->SampleCount;
  if (!std::has_single_bit(samples) || samples > 64) {
    return base::Errorf("vulkan: invalid sample count {}", desc->SampleCount);
  }

  // One descriptor field means depth for 3D textures and layers for the others; zero counts as 1.
  const uint32_t layers = desc->Size.DepthOrArrayLayers == 0 ? 1 : desc->Size.DepthOrArrayLayers;
  const bool is3d = desc->Dimension == proxel::TextureDimension::k3D;
  const bool is1d = desc->Dimension == proxel::TextureDimension::k1D;
  // Sizes the driver would refuse (or mishandle) are refused here with a clear error.
  const uint32_t max_dim = is3d ? limits_.MaxImageDimension3D : is1d ? limits_.MaxImageDimension1D
                                                                   : limits_.MaxImageDimension2D;
  // Layers are left out unless they are depth, as they have a limit of their own.
  const uint32_t largest = std::max({desc->Size.Width, desc->Size.Height, is3d ? layers : 1u});
  if (largest > max_dim || (is1d && desc->Size.Height != 1) || (!is3d && layers > limits_.MaxImageArrayLayers)) {
    return base::Errorf("vulkan: texture size {}x{}x{} exceeds the device's limits", desc->Size.Width,
                        desc->Size.Height, desc->Size.DepthOrArrayLayers);
  }
  // A full chain halves the largest side down to 1: 256 has bit width 9, for the levels 256, 128
  // and so on to 1. The bound also keeps the level shifts in ImageBytes below 32.
  if (desc->MipLevelCount > static_cast<uint32_t>(std::bit_width(largest))) {
    return base::Errorf("vulkan: {} mip levels exceed the {} a texture of that size has", desc->MipLevelCount,
                        std::bit_width(largest));
  }
  vk::ImageCreateInfo info;
  info.ImageType = desc->Dimension == proxel::TextureDimension::k1D ? vk::ImageType1d
                   : is3d                                           ? vk::ImageType3d
                                                                    : vk::ImageType2d;
  info.Format = *format;
  // Depth and layers exclude each other: a 3D texture has one layer, the others have depth 1.
  info.Extent = {desc->Size.Width, desc->Size.Height, is3d ? layers : 1};
  info.MipLevels = desc->MipLevelCount == 0 ? 1 : desc->MipLevelCount;
  info.ArrayLayers = is3d ? 1 : layers;
  info.Samples = static_cast<vk::SampleCountFlagBits>(samples);
  info.Tiling = vk::ImageTilingOptimal;
  // Every new texture is cleared through a transfer, whatever its usage.
  info.Usage = TextureUsageToVk(desc->Usage, desc->Format) | vk::ImageUsageTransferDstBit;
  info.SharingMode = vk::SharingModeExclusive;
  info.InitialLayout = vk::ImageLayoutUndefined;
  // Cube views need square single-sampled layers, six at least.
  if (desc->Dimension == proxel::TextureDimension::k2D && info.ArrayLayers >= 6 &&
      info.Extent.Width == info.Extent.Height && samples == 1) {
    info.Flags |= vk::ImageCreateCubeCompatibleBit;
  }
  // Without this flag Vulkan requires a view to have the image's own format, so it is set only
  // when the descriptor lists further formats.
  if (!desc->ViewFormats.empty()) info.Flags |= vk::ImageCreateMutableFormatBit;

  // What the driver grants for this format, type, usage and flags bounds the image: the
  // driver never sees a description beyond it.
  vk::ImageFormatProperties granted;
  // Has to come after the usage and flags are complete, as the answer depends on them.
  const vk::Result queried = instance_->Commands().GetPhysicalDeviceImageFormatProperties(
      physical_device_, info.Format, info.ImageType, info.Tiling, info.Usage, info.Flags, &granted);
  if (queried == vk::ErrorFormatNotSupported) {
    return base::Errorf("vulkan: format {} with usage {} is not supported for a {} texture", desc->Format,
                        base::ToUnderlying(desc->Usage), desc->Dimension);
  }
  if (queried != vk::Success) return base::Errorf("vulkan: vkGetPhysicalDeviceImageFormatProperties failed: {}", queried);
  if (info.Extent.Width > granted.MaxExtent.Width || info.Extent.Height > granted.MaxExtent.Height ||
      info.Extent.Depth > granted.MaxExtent.Depth || info.MipLevels > granted.MaxMipLevels ||
      info.ArrayLayers > granted.MaxArrayLayers || (granted.SampleCounts & samples) == 0) {
    return base::Errorf("vulkan: texture {}x{}x{} of {} mip levels and {} samples exceeds what the device allows "
                        "for format {}",
                        desc->Size.Width, desc->Size.Height, desc->Size.DepthOrArrayLayers, info.MipLevels, samples,
                        desc->Format);
  }
  // Rounded up as memory is bound.
  const uint64_t granularity = std::max<uint64_t>(limits_.BufferImageGranularity, 1);
  // With a granularity of 1024, an estimate of 5000 bytes becomes (5000 + 1023) / 1024 * 1024 =
  // 5120. The max above guards against dividing by zero.
  const uint64_t bytes = (ImageBytes(info, desc->Format) + granularity - 1) / granularity * granularity;
  if (bytes > granted.MaxResourceSize) {
    return base::Errorf("vulkan: texture {}x{}x{} of format {} needs {} bytes, more than the device's largest "
                        "resource of {} bytes: {}",
                        desc->Size.Width, desc->Size.Height, desc->Size.DepthOrArrayLayers, desc->Format, bytes,
                        granted.MaxResourceSize, hal::ErrDeviceOutOfMemory);
  }

  vk::Image handle = 0;
  if (vk::Result r = cmds_.CreateImage(handle_, &info, nullptr, &handle); r != vk::Success) {
    return base::Errorf("vulkan: vkCreateImage failed: {}", r);
  }
  vk::MemoryRequirements req;
  cmds_.GetImageMemoryRequirements(handle_, handle, &req);
  auto block = allocator_->Alloc({.Size = req.Size,
                                  .Alignment = req.Alignment,
                                  .Usage = memory::UsageFastDeviceAccess,
                                  .MemoryTypeBits = req.MemoryTypeBits,
                                  .OptimalImage = true});
  if (!block) {
    cmds_.DestroyImage(handle_, handle, nullptr);
    return base::Errorf("vulkan: failed to allocate texture memory: {}", block.error());
  }
  vk::Result bound;
  {
    auto use = UseMemory();
    bound = cmds_.BindImageMemory(handle_, handle, block->Memory, block->Offset);
  }
  if (vk::Result r = bound; r != vk::Success) {
    // Undone directly, without Retire: no submitted work has seen this image.
    FreeBlock(*block);
    cmds_.DestroyImage(handle_, handle, nullptr);
    return base::Errorf("vulkan: vkBindImageMemory failed: {}", r);
  }

  auto texture = base::MakePooled<Texture>();
  texture->handle_ = handle;
  texture->memory_ = *block;
  texture->has_memory_ = true;
  // Keeps the layer count in Depth even for 2D arrays, unlike info.Extent. ZeroNewTexture
  // multiplies by it to size its buffer, and DescribeImage passes it on.
  texture->size_ = {desc->Size.Width, desc->Size.Height, layers};
  texture->format_ = desc->Format;
  texture->vk_format_ = *format;
  texture->usage_ = desc->Usage;
  texture->mip_levels_ = info.MipLevels;
  texture->array_layers_ = info.ArrayLayers;
  texture->samples_ = samples;
  texture->dimension_ = desc->Dimension;
  texture->device_ = weak_from_this();
  SetObjectName(vk::ObjectTypeImage, handle, NameOr(desc->Label, "Texture"));
  // By now the texture owns its handle and memory, so a failure is undone by DestroyTexture, not
  // by hand.
  if (auto s = ZeroNewTexture(*this, *texture); !s) {
    DestroyTexture(texture);
    return base::Errorf("vulkan: zeroing a new texture: {}", s.error());
  }
  return std::shared_ptr<hal::Texture>(texture);
}

// Empties the object at once and leaves the Vulkan image and its memory to Retire. Views may still
// hold the Texture, but with handle_ at 0 and device_ reset CreateTextureView refuses it.
void Device::DestroyTexture(const std::shared_ptr<hal::Texture>& texture) {
  auto t = Owned<Texture>(texture);
  if (t == nullptr) return;
  // Its zeroing may still be pending: it runs first. (Swapchain images, destroyed under
  // the queue's lock, are never zeroed that way.)
  if (queue_ != nullptr && !t->is_external_) (void)queue_->FlushZeroing();
  t->device_.reset();
  // An external image belongs to its swapchain; a handle of 0 makes the retired function skip it.
  const vk::Image handle = t->is_external_ ? 0 : t->handle_;
  const bool has_memory = t->has_memory_;
  const memory::MemoryBlock block = t->memory_;
  t->handle_ = 0;
  t->has_memory_ = false;
  Retire([this, handle, has_memory, block] {
    if (handle != 0) cmds_.DestroyImage(handle_, handle, nullptr);
    if (has_memory) FreeBlock(block);
  });
}

base::Result<std::shared_ptr<hal::TextureView>> Device::CreateTextureView(const std::shared_ptr<hal::Texture>& texture,
                                                                          const TextureViewDescriptor* desc) {
  if (texture == nullptr) return base::NewError("vulkan: nil texture");
  // A texture of this backend (nearly always) is known by its tag; a swapchain's image
  // by a cast.
  const bool swapchain = texture->TypeTag() != &kTypeTag<Texture>;
  if (auto st = swapchain ? std::dynamic_pointer_cast<SwapchainTexture>(texture) : nullptr) {
    // The swapchain's own view: nothing is created, and the swapchain destroys it.
    if (st->View() == 0) return base::NewError("vulkan: nil swapchain texture");
    auto view = base::MakePooled<TextureView>();
    view->handle_ = st->View();
    // Takes the place of texture_, which stays null for such a view; Tracked chooses between the
    // two.
    view->swapchain_image_ = std::static_pointer_cast<TrackedImage>(st);
    view->image_ = st->Image();
    view->size_ = st->Size();
    view->vk_format_ = TextureFormatToVk(st->Format()).value_or(vk::FormatUndefined);
    view->range_ = {.AspectMask = vk::ImageAspectColorBit, .BaseMipLevel = 0, .LevelCount = 1, .BaseArrayLayer = 0,
                    .LayerCount = 1};
    // Tells DestroyTextureView to leave the handle alone. The view is not entered in live_views_
    // either.
    view->is_swapchain_ = true;
    view->device_ = weak_from_this();
    SetObjectName(vk::ObjectTypeImageView, view->handle_, fmt::format("SwapchainView({})", st->Index()));
    return std::shared_ptr<hal::TextureView>(view);
  }
  // Neither a Texture by tag nor a swapchain image by cast. Past this point the tag has matched,
  // which is what permits the static cast below.
  if (swapchain) return base::NewError("vulkan: invalid texture type (not a Vulkan texture)");
  const auto t = std::static_pointer_cast<Texture>(texture);
  // DestroyTexture resets device_, so a destroyed texture fails the first test just as one from
  // another device does.
  if (t->device_.lock().get() != this || t->handle_ == 0) {
    return base::NewError("vulkan: texture is destroyed or belongs to another device");
  }
  // A null descriptor stands for a default one, which must live as long as the reference bound to
  // it.
  const TextureViewDescriptor zero;
  const TextureViewDescriptor& d = desc != nullptr ? *desc : zero;

  using VD = proxel::TextureViewDimension;
  vk::ImageViewType type = vk::ImageViewType2d;
  // An undefined dimension is worked out from the texture and the layers requested. The std::min
  // there stops the subtraction from wrapping: base layer 9 of a 6-layer texture gives 0, and the
  // range check below then refuses it.
  switch (d.Dimension) {
    case VD::Undefined:
      if (t->dimension_ == proxel::TextureDimension::k1D) {
        type = vk::ImageViewType1d;
      } else if (t->dimension_ == proxel::TextureDimension::k3D) {
        type = vk::ImageViewType3d;
      } else if (t->array_layers_ - std::min(d.BaseArrayLayer, t->array_layers_) > 1 && d.ArrayLayerCount != 1) {
        // A view over several layers of a 2D texture must be an array view.
        type = vk::ImageViewType2dArray;
      }
      break;
    case VD::k1D: type = vk::ImageViewType1d; break;
    case VD::k2DArray: type = vk::ImageViewType2dArray; break;
    case VD::Cube: type = vk::ImageViewTypeCube; break;
    case VD::CubeArray: type = vk::ImageViewTypeCubeArray; break;
    case VD::k3D: type = vk::ImageViewType3d; break;
    default: type = vk::ImageViewType2d; break;
  }

  // Comes before the counts are worked out, so that subtracting the base from the totals below
  // cannot wrap.
  if (d.BaseMipLevel >= t->mip_levels_ || d.BaseArrayLayer >= t->array_layers_) {
    return base::NewError("vulkan: view range outside its texture");
  }
  // Only square textures are made cube-compatible (CreateTexture).
  if ((type == vk::ImageViewTypeCube || type == vk::ImageViewTypeCubeArray) && t->size_.Width != t->size_.Height) {
    return base::Errorf("vulkan: a cube view needs square layers, not {}x{}", t->size_.Width, t->size_.Height);
  }
  // Zero asks for the remaining levels: base 2 of 5 gives 3.
  const uint32_t mips = d.MipLevelCount != 0 ? d.MipLevelCount : t->mip_levels_ - d.BaseMipLevel;
  uint32_t layers = d.ArrayLayerCount;
  if (layers == 0) {
    layers = t->array_layers_ - d.BaseArrayLayer;
    // A single cube has six faces, so a 12-layer texture viewed from layer 0 is cut to 6. A cube
    // array keeps the remaining layers.
    if (type == vk::ImageViewTypeCube) layers = std::min(layers, 6u);
  }
  // Added in 64 bits: base 1 with a count of 0xFFFFFFFF would wrap to 0 in 32 bits and pass.
  if (uint64_t{d.BaseMipLevel} + mips > t->mip_levels_ || uint64_t{d.BaseArrayLayer} + layers > t->array_layers_) {
    return base::NewError("vulkan: view range outside its texture");
  }

  const proxel::TextureFormat format = d.Format != proxel::TextureFormat::Undefined ? d.Format : t->format_;
  // Without a format of its own the view reuses the Vulkan format stored with the texture, so no
  // conversion can fail.
  const std::optional<vk::Format> vk_format =
      d.Format != proxel::TextureFormat::Undefined ? FormatToVk(d.Format) : std::optional(t->vk_format_);
  if (!vk_format) return base::Errorf("vulkan: unsupported texture format {}", format);

  vk::ImageViewCreateInfo info;
  info.Image = t->handle_;
  info.ViewType = type;
  info.Format = *vk_format;
  // The aspect is resolved against the view's format, which may differ from the texture's.
  info.SubresourceRange = {.AspectMask = TextureAspectToVk(d.Aspect, format),
                           .BaseMipLevel = d.BaseMipLevel,
                           .LevelCount = mips,
                           .BaseArrayLayer = d.BaseArrayLayer,
                           .LayerCount = layers};
  vk::ImageView handle = 0;
  if (vk::Result r = cmds_.CreateImageView(handle_, &info, nullptr, &handle); r != vk::Success) {
    return base::Errorf("vulkan: vkCreateImageView failed: {}", r);
  }
  auto view = base::MakePooled<TextureView>();
  view->handle_ = handle;
  // A strong reference: the Texture object lives at least until the view is destroyed or released,
  // though its image can be destroyed earlier.
  view->texture_ = t;
  view->image_ = t->handle_;
  view->size_ = t->size_;
  view->view_type_ = type;
  view->vk_format_ = *vk_format;
  view->range_ = info.SubresourceRange;
  view->device_ = weak_from_this();
  {
    std::lock_guard lock(live_mu_);
    // Keeps the layout the texture rests in beside the handle. emplace would not replace an old
    // entry, so DestroyTextureView has to erase it before the handle can be reused.
    live_views_.emplace(handle, RestingLayout(t->DescribeImage()));
  }
  SetObjectName(vk::ObjectTypeImageView, handle, NameOr(d.Label, "TextureView"));
  return std::shared_ptr<hal::TextureView>(view);
}

// Detaches the view from its device and texture at once and leaves the Vulkan view to Retire. A
// swapchain view stops halfway, as its handle is not this function's to destroy.
void Device::DestroyTextureView(const std::shared_ptr<hal::TextureView>& view) {
  auto v = Owned<TextureView>(view);
  if (v == nullptr) return;
  v->device_.reset();
  const vk::ImageView handle = v->is_swapchain_ ? 0 : v->handle_;
  v->handle_ = 0;
  // Releases the texture now; the retired function needs only the handle.
  v->texture_.reset();
  if (handle == 0) return;
  {
    std::lock_guard lock(live_mu_);
    live_views_.erase(handle);
  }
  // Framebuffers naming the view go first (their destruction waits like the view's).
  if (render_pass_cache_ != nullptr) render_pass_cache_->InvalidateFramebuffer(handle);
  Retire([this, handle] { cmds_.DestroyImageView(handle_, handle, nullptr); });
}

// Builds the sampler and, when it is anisotropic, a second one that differs only in having
// anisotropy off. Both belong to one Sampler object and are destroyed together.
base::Result<std::shared_ptr<hal::Sampler>> Device::CreateSampler(const SamplerDescriptor* desc) {
  if (desc == nullptr) return NilDescriptorError("sampler descriptor", "Vulkan", "CreateSampler");
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  const auto filter = [](proxel::FilterMode m) {
    return m == proxel::FilterMode::Linear ? vk::FilterLinear : vk::FilterNearest;
  };
  const auto address = [](proxel::AddressMode m) {
    switch (m) {
      case proxel::AddressMode::Repeat: return vk::SamplerAddressModeRepeat;
      case proxel::AddressMode::MirrorRepeat: return vk::SamplerAddressModeMirroredRepeat;
      // Unspecified modes also end here. No mode maps to clamp-to-border, so BorderColor below has
      // no effect.
      default: return vk::SamplerAddressModeClampToEdge;
    }
  };
  vk::SamplerCreateInfo info;
  info.MagFilter = filter(desc->MagFilter);
  info.MinFilter = filter(desc->MinFilter);
  info.MipmapMode = desc->MipmapFilter == proxel::FilterMode::Linear ? vk::SamplerMipmapModeLinear
                                                                     : vk::SamplerMipmapModeNearest;
  info.AddressModeU = address(desc->AddressModeU);
  info.AddressModeV = address(desc->AddressModeV);
  info.AddressModeW = address(desc->AddressModeW);
  // Values of 0 and 1 both mean no anisotropic filtering.
  info.AnisotropyEnable = desc->Anisotropy > 1 ? vk::True : vk::False;
  info.MaxAnisotropy = desc->Anisotropy > 1 ? static_cast<float>(desc->Anisotropy) : 1.0f;
  // With no compare function the comparison is disabled, and Vulkan then ignores CompareOp.
  info.CompareEnable = desc->Compare != proxel::CompareFunction::Undefined ? vk::True : vk::False;
  info.CompareOp = CompareFunctionToVk(desc->Compare);
  info.MinLod = desc->LodMinClamp;
  // Zero is read as unset and becomes 1000, Vulkan's value for no upper clamp. A maximum of
  // exactly 0 therefore cannot be requested.
  info.MaxLod = desc->LodMaxClamp == 0.0f ? 1000.0f : desc->LodMaxClamp;
  info.BorderColor = vk::BorderColorFloatTransparentBlack;
  vk::Sampler handle = 0;
  if (vk::Result r = cmds_.CreateSampler(handle_, &info, nullptr, &handle); r != vk::Success) {
    return base::Errorf("vulkan: vkCreateSampler failed: {}", r);
  }
  vk::Sampler isotropic = 0;
  if (info.AnisotropyEnable == vk::True) {
    // Copied from the finished info, so filters, address modes, comparison and LOD range stay the
    // same in both samplers.
    vk::SamplerCreateInfo twin = info;
    twin.AnisotropyEnable = vk::False;
    twin.MaxAnisotropy = 1.0f;
    if (vk::Result r = cmds_.CreateSampler(handle_, &twin, nullptr, &isotropic); r != vk::Success) {
      // The first sampler has not been handed out yet, so it can be destroyed on the spot.
      cmds_.DestroySampler(handle_, handle, nullptr);
      return base::Errorf("vulkan: vkCreateSampler failed: {}", r);
    }
  }
  auto sampler = base::MakePooled<Sampler>();
  sampler->handle_ = handle;
  sampler->isotropic_ = isotropic;
  sampler->info_ = info;
  sampler->info_.PNext = nullptr;
  sampler->device_ = weak_from_this();
  {
    std::lock_guard lock(live_mu_);
    // Maps the main handle to its twin, or to 0 when there is none.
    live_samplers_.emplace(handle, isotropic);
  }
  SetObjectName(vk::ObjectTypeSampler, handle, NameOr(desc->Label, "Sampler"));
  if (isotropic != 0) SetObjectName(vk::ObjectTypeSampler, isotropic, fmt::format("{} (1D)", NameOr(desc->Label, "Sampler")));
  return std::shared_ptr<hal::Sampler>(sampler);
}

void Device::DestroySampler(const std::shared_ptr<hal::Sampler>& sampler) {
  auto s = Owned<Sampler>(sampler);
  if (s == nullptr) return;
  s->device_.reset();
  // Both handles are read before they are cleared, for the retired function to use.
  const vk::Sampler handle = s->handle_, isotropic = s->isotropic_;
  s->handle_ = s->isotropic_ = 0;
  if (handle == 0) return;
  {
    std::lock_guard lock(live_mu_);
    // Erased before the handle is retired, so that a new sampler given the same value can be
    // entered afresh.
    live_samplers_.erase(handle);
  }
  Retire([this, handle, isotropic] {
    cmds_.DestroySampler(handle_, handle, nullptr);
    if (isotropic != 0) cmds_.DestroySampler(handle_, isotropic, nullptr);
  });
}

}  // namespace strova::hal::vulkan
