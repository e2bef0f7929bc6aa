/*
 * Turns HAL recording calls into Vulkan commands on one command buffer and keeps each image's
 * recorded layout in step with them. Copies and passes check their input, add the barriers they
 * need, and copies and render passes return images to a resting layout afterwards. Fail keeps the
 * first error, and EndEncoding reports it in place of a command buffer. Pass encoders share the
 * CommandEncoder and write into the same Vulkan command buffer. On success the command allocator
 * and the hold on the device's open recordings move to the CommandBuffer; otherwise
 * DiscardEncoding gives both back.
 */
#include "strova/hal/vulkan/command_encoder.h"

#include <algorithm>
#include <utility>

#include "strova/hal/vulkan/conversions.h"
#include "strova/hal/vulkan/pipeline.h"
#include "strova/hal/vulkan/render_pass.h"

namespace strova::hal::vulkan {
namespace {

using TU = proxel::TextureUsage;

// Barriers recorded here order every earlier write before every later access: the
// backend cannot tell which earlier command wrote what, and the cost is a few barriers
// per copy or pass.
constexpr vk::Flags kAllStages = vk::PipelineStageAllCommandsBit;
// Used as the destination of barriers whose source is memory writes alone. Earlier reads have
// nothing to flush, so waiting for their stages is enough, while later reads and writes must both
// see the flushed data.
constexpr vk::Flags kAllAccess = vk::AccessMemoryReadBit | vk::AccessMemoryWriteBit;
constexpr vk::Flags kFrontAndBack = 3;  // VK_STENCIL_FACE_FRONT_AND_BACK

// A texture the recording uses was destroyed before the recording reached it.
const base::Error& ErrImageDestroyed =
    base::Sentinel(base::NewError("vulkan: a texture the recording uses was destroyed"));

// Compute writes reach every later reader: compute, transfer, host, indirect and
// vertex fetches, uniform and shader reads of later draws.
constexpr vk::Flags kComputeEndStages =
    vk::PipelineStageComputeShaderBit | vk::PipelineStageTransferBit | vk::PipelineStageHostBit |
    vk::PipelineStageDrawIndirectBit | vk::PipelineStageVertexInputBit | vk::PipelineStageVertexShaderBit |
    vk::PipelineStageFragmentShaderBit;
constexpr vk::Flags kComputeEndAccess =
    vk::AccessShaderReadBit | vk::AccessShaderWriteBit | vk::AccessTransferReadBit | vk::AccessTransferWriteBit |
    vk::AccessHostReadBit | vk::AccessIndirectCommandReadBit | vk::AccessIndexReadBit |
    vk::AccessVertexAttributeReadBit | vk::AccessUniformReadBit;

vk::ImageSubresourceRange WholeImage(const ImageInfo& info) {
  return {.AspectMask = TextureAspectToVk(proxel::TextureAspect::All, info.Format),
          .BaseMipLevel = 0,
          .LevelCount = vk::RemainingMipLevels,
          .BaseArrayLayer = 0,
          .LayerCount = vk::RemainingArrayLayers};
}

// Every value other than Load and Clear becomes DONT_CARE, which leaves the attachment's old
// contents undefined when the pass starts.
vk::AttachmentLoadOp LoadOpToVk(proxel::LoadOp op) {
  if (op == proxel::LoadOp::Load) return vk::AttachmentLoadOpLoad;
  if (op == proxel::LoadOp::Clear) return vk::AttachmentLoadOpClear;
  return vk::AttachmentLoadOpDontCare;
}

// DONT_CARE lets the driver drop the result, which is why RenderPassEncoder::End zeroes discarded
// attachments itself.
vk::AttachmentStoreOp StoreOpToVk(proxel::StoreOp op) {
  return op == proxel::StoreOp::Store ? vk::AttachmentStoreOpStore : vk::AttachmentStoreOpDontCare;
}

// Converts one buffer-texture region after checking it against both resources.
// Returns nullopt for an empty region, which records nothing.
base::Result<std::optional<vk::BufferImageCopy>> ConvertRegion(const BufferTextureCopy& r, const ImageInfo& image,
                                                               uint64_t buffer_size) {
  const vk::Flags aspect = TextureAspectToVk(r.TextureBase.Aspect, image.Format);
  // Vulkan takes one of the two aspects per buffer-image copy, and depth and stencil have
  // different texel sizes in the buffer.
  if (aspect == (vk::ImageAspectDepthBit | vk::ImageAspectStencilBit)) {
    return base::NewError("vulkan: a depth/stencil copy must name one aspect");
  }
  TexelBlock block = TexelBlockOf(image.Format);
  // Stencil data is one byte per texel in the buffer, whatever the size of the depth part beside
  // it.
  if (aspect == vk::ImageAspectStencilBit) block = {1};
  if (block.Bytes == 0) return base::Errorf("vulkan: copies of format {} are not supported", image.Format);

  const uint32_t mip = r.TextureBase.MipLevel;
  // Must come before the shifts below: a level count bounds the shift, and an arbitrary mip could
  // shift by the full width of the type.
  if (mip >= image.MipLevels) {
    return base::Errorf("vulkan: copy addresses mip level {} of a texture with {}", mip, image.MipLevels);
  }
  // A long, thin image runs out of one dimension first. For a 16x256 image at level 5, 16 >> 5 is
  // 0 and is raised to 1, while 256 >> 5 is 8.
  const uint64_t w = std::max<uint64_t>(image.Extent.Width >> mip, 1);
  const uint64_t h = std::max<uint64_t>(image.Extent.Height >> mip, 1);
  // A compressed level may be copied up to its size in whole blocks (WebGPU's physical
  // size); Vulkan takes the region clipped to the level.
  const uint64_t physical_w = (w + block.Width - 1) / block.Width * block.Width;
  // With 4x4 blocks, a 10x10 level has a physical size of 12x12, so a 12x12 copy at the origin
  // passes the bounds check and is clipped to 10x10 when the extent is filled in.
  const uint64_t physical_h = (h + block.Height - 1) / block.Height * block.Height;
  // Z is a depth slice of a 3D texture and an array layer of any other.
  const uint64_t z_limit = image.Is3D ? std::max<uint64_t>(image.Extent.Depth >> mip, 1) : image.ArrayLayers;
  const Origin3D& o = r.TextureBase.Origin;
  const Extent3D& s = r.Size;
  // The sums are taken in 64 bits, as an origin plus a size near the 32-bit limit would otherwise
  // wrap and pass.
  if (uint64_t{o.X} + s.Width > physical_w || uint64_t{o.Y} + s.Height > physical_h ||
      uint64_t{o.Z} + s.DepthOrArrayLayers > z_limit) {
    return base::Errorf("vulkan: copy region ({}, {}, {}) + {}x{}x{} exceeds mip {} of size {}x{}x{}", o.X, o.Y, o.Z,
                        s.Width, s.Height, s.DepthOrArrayLayers, mip, w, h, z_limit);
  }
  // A size that is not whole blocks is accepted only where it ends exactly at the level's edge. On
  // a 10-texel-wide level with 4-texel blocks, x 8 with width 2 passes and x 4 with width 2 does
  // not.
  if (o.X % block.Width != 0 || o.Y % block.Height != 0 ||
      (s.Width % block.Width != 0 && o.X + s.Width != w) || (s.Height % block.Height != 0 && o.Y + s.Height != h)) {
    return base::Errorf("vulkan: copy region is not aligned to the format's {}x{} blocks", block.Width, block.Height);
  }
  // Empty regions still had to pass the bounds and alignment checks above. Returning here also
  // keeps the "minus one" terms below from wrapping around zero.
  if (s.Width == 0 || s.Height == 0 || s.DepthOrArrayLayers == 0) return std::nullopt;

  // Rows are rows of blocks: BytesPerRow lies between them and RowsPerImage counts them.
  const ImageDataLayout& l = r.BufferLayout;
  // For 4x4 blocks of 8 bytes, a width of 10 gives (10 + 3) / 4 = 3 blocks, so 24 bytes per row.
  const uint64_t row_bytes = uint64_t{(s.Width + block.Width - 1) / block.Width} * block.Bytes;
  const uint64_t rows = (s.Height + block.Height - 1) / block.Height;
  // Vulkan wants depth/stencil buffer offsets in multiples of 4 even when the copied aspect has
  // smaller texels, such as one-byte stencil.
  const uint64_t align = IsDepthStencilFormat(image.Format) ? 4 : block.Bytes;
  if (l.Offset % align != 0) return base::Errorf("vulkan: copy offset {} is not a multiple of {}", l.Offset, align);
  if (l.BytesPerRow != 0 && (l.BytesPerRow % block.Bytes != 0 || l.BytesPerRow < row_bytes)) {
    return base::Errorf("vulkan: bytes per row {} does not hold rows of {} bytes in whole texels", l.BytesPerRow,
                        row_bytes);
  }
  if (l.RowsPerImage != 0 && l.RowsPerImage < rows) {
    return base::Errorf("vulkan: rows per image {} below the copy's {} rows", l.RowsPerImage, rows);
  }
  // Zero in either layout field means tightly packed, so the copy's own row size and row count
  // stand in for it.
  const uint64_t pitch = l.BytesPerRow != 0 ? l.BytesPerRow : row_bytes;
  const uint64_t image_rows = l.RowsPerImage != 0 ? l.RowsPerImage : rows;
  // Offset + pitch * (image_rows * (depth - 1) + rows - 1) + row_bytes, overflow-checked.
  uint64_t rows_before = 0, bytes = 0, end = 0;
  // The last row counts only its own bytes, not a full pitch. Copying 64x64x2 texels of 4 bytes
  // with a pitch of 512 gives rows_before = 64 * 1 + 63 = 127 and an end of 512 * 127 + 256 =
  // 65280, so a buffer of that size is enough although 128 full rows would take 65536. Any
  // overflow is treated like a copy past the end.
  if (__builtin_mul_overflow(image_rows, uint64_t{s.DepthOrArrayLayers} - 1, &rows_before) ||
      __builtin_add_overflow(rows_before, rows - 1, &rows_before) ||
      __builtin_mul_overflow(pitch, rows_before, &bytes) || __builtin_add_overflow(bytes, row_bytes, &bytes) ||
      __builtin_add_overflow(bytes, l.Offset, &end) || end > buffer_size) {
    return base::Errorf("vulkan: copy needs buffer bytes past the buffer's {}", buffer_size);
  }

  vk::BufferImageCopy c;
  c.BufferOffset = l.Offset;
  // Vulkan counts both in texels.
  c.BufferRowLength = l.BytesPerRow == 0 ? 0 : l.BytesPerRow / block.Bytes * block.Width;
  // Zero stays zero here and in the row length, which Vulkan also reads as tightly packed.
  c.BufferImageHeight = l.RowsPerImage * block.Height;
  // Origin Z and the depth go to different fields by image type. With Z 2 and a depth of 3, a 3D
  // image gets layer 0, one layer, offset z 2 and extent depth 3; an array gets base layer 2,
  // three layers, offset z 0 and extent depth 1.
  c.ImageSubresource = {.AspectMask = aspect,
                        .MipLevel = mip,
                        .BaseArrayLayer = image.Is3D ? 0 : o.Z,
                        .LayerCount = image.Is3D ? 1 : s.DepthOrArrayLayers};
  c.ImageOffset = {static_cast<int32_t>(o.X), static_cast<int32_t>(o.Y), image.Is3D ? static_cast<int32_t>(o.Z) : 0};
  c.ImageExtent = {static_cast<uint32_t>(std::min<uint64_t>(s.Width, w - o.X)),
                   static_cast<uint32_t>(std::min<uint64_t>(s.Height, h - o.Y)), image.Is3D ? s.DepthOrArrayLayers : 1};
  return std::optional(c);
}

// The pipeline and bind groups of a pass. Groups are bound at the next draw or dispatch,
// with the pipeline set by then: a group left from an earlier pipeline whose layout the
// new one does not share is replaced before it is drawn with, and must not be bound with
// the new layout in the meantime.
template <class Pipeline, vk::PipelineBindPoint kPoint>
class PassBindings {
 public:
  // Binds the pipeline at once but only marks the groups dirty, so the next Commit binds them
  // again with the new layout. A pipeline of another type or with a null handle is ignored, and
  // the one set before stays current.
  void SetPipeline(const vk::Commands& cmds, vk::CommandBuffer cb, const std::shared_ptr<hal::Resource>& pipeline) {
    auto p = std::dynamic_pointer_cast<Pipeline>(pipeline);
    if (p == nullptr || p->Handle() == 0) return;
    pipeline_ = p;
    cmds.CmdBindPipeline(cb, kPoint, p->Handle());
    for (std::optional<Group>& g : groups_) {
      if (g) g->dirty = true;
    }
  }
  void SetBindGroup(const vk::Commands&, vk::CommandBuffer, uint32_t index,
                    const std::shared_ptr<hal::BindGroup>& group, std::span<const uint32_t> offsets) {
    auto g = std::dynamic_pointer_cast<BindGroup>(group);
    if (g == nullptr || g->Handle() == 0) return;
    // Slots may be set in any order. Setting index 2 first grows the vector to three, and slots 0
    // and 1 stay nullopt, which Commit skips.
    if (index >= groups_.size()) groups_.resize(index + 1);
    // The dynamic offsets are copied because the caller's span need not live until the next draw.
    // The group's handles are copied too; the group object itself is not kept.
    groups_[index] = Group{g->Handle(), g->IsotropicHandle(), std::vector<uint32_t>(offsets.begin(), offsets.end()), true};
  }
  bool HasPipeline() const { return pipeline_ != nullptr; }
  // Binds the groups set or left stale since the last draw that the pipeline's layout takes.
  void Commit(const vk::Commands& cmds, vk::CommandBuffer cb) {
    if (pipeline_ == nullptr) return;
    // Slots beyond the pipeline's set count are passed over but stay dirty, so a later pipeline
    // with more sets still gets them bound.
    for (uint32_t i = 0; i < groups_.size() && i < pipeline_->SetCount(); ++i) {
      if (!groups_[i] || !groups_[i]->dirty) continue;
      Group& g = *groups_[i];
      // Bit i of IsotropicSets says whether the pipeline needs the isotropic variant for set i.
      // With a mask of 0b10, set 1 uses it and set 0 does not; a group without that variant falls
      // back to its ordinary set.
      const vk::DescriptorSet set = g.isotropic != 0 && (pipeline_->IsotropicSets() >> i & 1) != 0 ? g.isotropic : g.set;
      cmds.CmdBindDescriptorSets(cb, kPoint, pipeline_->Layout(), i, 1, &set,
                                 static_cast<uint32_t>(g.offsets.size()), g.offsets.empty() ? nullptr : g.offsets.data());
      // Draws that follow with nothing changed bind no descriptor sets again.
      g.dirty = false;
    }
  }

 private:
  // One bind group slot as last set, with dirty telling Commit whether it still has to be bound.
  struct Group {
    vk::DescriptorSet set;
    vk::DescriptorSet isotropic;  // the set for pipelines that sample 1D textures with its samplers
    std::vector<uint32_t> offsets;
    bool dirty = true;
  };

  std::shared_ptr<Pipeline> pipeline_;
  std::vector<std::optional<Group>> groups_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Layouts.

vk::ImageLayout AttachmentLayout(proxel::TextureFormat format) {
  return IsDepthStencilFormat(format) ? vk::ImageLayoutDepthStencilAttachmentOptimal
                                      : vk::ImageLayoutColorAttachmentOptimal;
}

// The layout an image is returned to between uses, so that commands can count on it without
// knowing what came before. The order of the tests is the priority: TextureBinding with CopyDst
// rests in SHADER_READ_ONLY_OPTIMAL, and adding StorageBinding changes that to GENERAL. The result
// depends only on the image's description, so it is the same at every call.
vk::ImageLayout RestingLayout(const ImageInfo& image) {
  if (image.Swapchain) return vk::ImageLayoutPresentSrcKhr;
  // Storage descriptors name GENERAL, which sampled reads accept too.
  if (Has(image.Usage, TU::StorageBinding)) return vk::ImageLayoutGeneral;
  if (Has(image.Usage, TU::TextureBinding)) return vk::ImageLayoutShaderReadOnlyOptimal;
  if (Has(image.Usage, TU::RenderAttachment)) return AttachmentLayout(image.Format);
  if (Has(image.Usage, TU::CopySrc)) return vk::ImageLayoutTransferSrcOptimal;
  if (Has(image.Usage, TU::CopyDst)) return vk::ImageLayoutTransferDstOptimal;
  return vk::ImageLayoutGeneral;
}

namespace {

// Access mask and layout of a texture usage; the layout is that of the highest usage
// bit present, with depth/stencil layouts for depth/stencil formats.
std::pair<vk::Flags, vk::ImageLayout> TextureUsageToAccessLayout(TU usage, proxel::TextureFormat format) {
  if (usage == TU::None) return {0, vk::ImageLayoutUndefined};
  const bool depth = IsDepthStencilFormat(format);
  vk::Flags access = 0;
  vk::ImageLayout layout = vk::ImageLayoutGeneral;
  // Each case adds to the access mask but replaces the layout, so the order of the cases matters.
  // CopySrc with TextureBinding gives transfer and shader reads in SHADER_READ_ONLY_OPTIMAL.
  if (Has(usage, TU::CopySrc)) {
    access |= vk::AccessTransferReadBit;
    layout = vk::ImageLayoutTransferSrcOptimal;
  }
  if (Has(usage, TU::CopyDst)) {
    access |= vk::AccessTransferWriteBit;
    layout = vk::ImageLayoutTransferDstOptimal;
  }
  if (Has(usage, TU::TextureBinding)) {
    access |= vk::AccessShaderReadBit;
    layout = vk::ImageLayoutShaderReadOnlyOptimal;
  }
  if (Has(usage, TU::StorageBinding)) {
    access |= vk::AccessShaderReadBit | vk::AccessShaderWriteBit;
    layout = vk::ImageLayoutGeneral;
  }
  if (Has(usage, TU::RenderAttachment)) {
    access |= depth ? vk::AccessDepthStencilAttachmentReadBit | vk::AccessDepthStencilAttachmentWriteBit
                    : vk::AccessColorAttachmentReadBit | vk::AccessColorAttachmentWriteBit;
    layout = AttachmentLayout(format);
  }
  return {access, layout};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Command buffers.

CommandBuffer::~CommandBuffer() { Recycle(); }

// The destructor runs Recycle again later, which then finds no pool and does nothing.
void CommandBuffer::Destroy() { Recycle(); }

// The submission number is stored in the allocator, so it travels with it when Recycle hands the
// allocator to the device. Once submitted, the buffer no longer counts as an open recording.
void CommandBuffer::MarkSubmitted(uint64_t submission) {
  allocator_.lastSubmission = submission;
  CloseRecording();
}

// Releases the hold taken by the encoder's constructor. open_ makes this happen once, whether
// submission or Recycle comes first, and keeps the device's OpenRecording and CloseRecording calls
// paired.
void CommandBuffer::CloseRecording() {
  if (!open_) return;
  open_ = false;
  if (auto device = device_.lock()) device->CloseRecording();
}

// Returns true only for the call that gave up the allocator. The hold must be released first, as
// CloseRecording needs device_, which is reset below. If the device is gone or has a null handle,
// the allocator is dropped without being handed back.
bool CommandBuffer::Recycle() {
  CloseRecording();
  if (allocator_.pool == 0) return false;
  auto device = device_.lock();
  if (device != nullptr && device->Handle() != 0) device->RecycleAllocator(allocator_);
  allocator_ = {};
  device_.reset();
  swapchain_images_.clear();
  return true;
}

// ---------------------------------------------------------------------------------------
// The encoder.

CommandEncoder::CommandEncoder(std::shared_ptr<vulkan::Device> device, CommandAllocator allocator, std::string label)
    : device_(std::move(device)), allocator_(allocator), label_(std::move(label)) {
  // The hold on the device starts with construction, not with BeginEncoding, so an encoder that is
  // never begun must release it as well.
  if (device_ != nullptr) {
    device_->OpenRecording();
    open_ = true;
  }
}

// An encoder dropped halfway gives its allocator and hold back here. After a successful
// EndEncoding both have moved on and this changes nothing.
CommandEncoder::~CommandEncoder() { DiscardEncoding(); }

base::Status CommandEncoder::BeginEncoding(std::string_view label) {
  label_ = label;
  if (allocator_.cmdBuffer == 0) return base::NewError("vulkan: BeginEncoding called with null command buffer handle");
  if (device_ == nullptr) return base::NewError("vulkan: BeginEncoding called with nil device");
  if (recording_) return base::NewError("vulkan: command encoder is already recording");
  vk::CommandBufferBeginInfo info;
  // The recording is submitted once at most before its allocator is recycled, which is what this
  // flag promises the driver.
  info.Flags = vk::CommandBufferUsageOneTimeSubmitBit;
  if (vk::Result r = device_->Commands().BeginCommandBuffer(allocator_.cmdBuffer, &info); r != vk::Success) {
    return base::Errorf("vulkan: vkBeginCommandBuffer failed: {}", r);
  }
  // Set only after Vulkan accepted the begin, so a failed begin leaves nothing for EndEncoding or
  // DiscardEncoding to end.
  recording_ = true;
  failure_.reset();
  swapchain_images_.clear();
  return base::Ok();
}

// Closes the Vulkan recording and moves ownership to a new CommandBuffer. Errors collected by Fail
// during recording come out here, so a caller that checks only this result still learns of them.
// After either outcome beyond the first two checks, the encoder has given up its allocator and
// device.
base::Result<std::shared_ptr<hal::CommandBuffer>> CommandEncoder::EndEncoding() {
  if (!recording_) return base::NewError("vulkan: command encoder is not recording");
  if (allocator_.cmdBuffer == 0) return base::NewError("vulkan: EndEncoding called with null command buffer handle");
  // Turned into a recording failure so that it takes the ordinary discard path below.
  if (base::ProcessExiting()) Fail(base::NewError("vulkan: the process is exiting"));
  // Deferred clears and the barrier for fills have to be in the buffer before vkEndCommandBuffer.
  // A failed recording is thrown away, so they are left out.
  if (zeroed_ && !failure_) FinishZeroing();
  const vk::Result r = device_->Commands().EndCommandBuffer(allocator_.cmdBuffer);
  // Cleared before the error paths, or DiscardEncoding would end the same command buffer a second
  // time.
  recording_ = false;
  // Nothing follows a failed EndEncoding, so the pool goes back now.
  if (failure_) {
    // The message is built first because DiscardEncoding resets failure_.
    base::Error err = base::Errorf("vulkan: command recording failed: {}", *failure_);
    DiscardEncoding();
    return err;
  }
  if (r != vk::Success) {
    DiscardEncoding();
    return base::Errorf("vulkan: vkEndCommandBuffer failed: {}", r);
  }
  auto cb = std::make_shared<CommandBuffer>();
  // Emptying allocator_ and open_ here means the encoder's destructor can neither recycle the pool
  // nor release the hold that the command buffer now owns.
  cb->allocator_ = std::exchange(allocator_, {});
  cb->device_ = device_;
  cb->label_ = std::move(label_);
  cb->swapchain_images_ = std::move(swapchain_images_);
  cb->open_ = std::exchange(open_, false);
  device_.reset();
  label_.clear();
  swapchain_images_.clear();
  return std::shared_ptr<hal::CommandBuffer>(cb);
}

// Ends an unfinished recording, returns the allocator and the hold, and clears all state. It may
// be called at any time and more than once: every step is guarded by a field that is reset here.
// The device calls come before device_.reset(), and the recycling is skipped for a device with a
// null handle.
void CommandEncoder::DiscardEncoding() {
  if (recording_ && allocator_.cmdBuffer != 0 && device_ != nullptr) {
    (void)device_->Commands().EndCommandBuffer(allocator_.cmdBuffer);
  }
  recording_ = false;
  if (device_ != nullptr && allocator_.pool != 0 && allocator_.cmdBuffer != 0 && device_->Handle() != 0) {
    device_->RecycleAllocator(allocator_);
  }
  if (open_ && device_ != nullptr) device_->CloseRecording();
  open_ = false;
  allocator_ = {};
  device_.reset();
  label_.clear();
  failure_.reset();
  swapchain_images_.clear();
  clears_.clear();
  zeroed_ = false;
}

// Gives up the hold on the device without ending the recording. Clearing open_ keeps
// DiscardEncoding and EndEncoding from releasing or passing it on again.
void CommandEncoder::ReleaseRecordingHold() {
  if (open_ && device_ != nullptr) device_->CloseRecording();
  open_ = false;
}

// Later errors are often consequences of the first, so only the first is kept. It stays until the
// next BeginEncoding or a discard.
void CommandEncoder::Fail(base::Error err) {
  if (!failure_) failure_ = std::move(err);
}

// Collects each swapchain image the recording uses, once, for EndEncoding to pass to the command
// buffer. Other images are not kept alive by this list.
void CommandEncoder::Touch(const std::shared_ptr<TrackedImage>& image) {
  if (image == nullptr || !image->DescribeImage().Swapchain) return;
  if (std::find(swapchain_images_.begin(), swapchain_images_.end(), image) == swapchain_images_.end()) {
    swapchain_images_.push_back(image);
  }
}

// Moves the whole image from its last recorded layout to the given one. With always set, a barrier
// is recorded even if the layout matches, since a copy into an image already in
// TRANSFER_DST_OPTIMAL must still wait for earlier writes to it.
void CommandEncoder::TransitionImage(TrackedImage& image, vk::ImageLayout layout, bool always) {
  const vk::ImageLayout old = image.RecordedLayout();
  if (old == layout && !always) return;
  const ImageInfo info = image.DescribeImage();
  if (info.Image == 0) return Fail(ErrImageDestroyed);
  vk::ImageMemoryBarrier b;
  b.SrcAccessMask = vk::AccessMemoryWriteBit;
  b.DstAccessMask = kAllAccess;
  b.OldLayout = old;
  b.NewLayout = layout;
  b.Image = info.Image;
  b.SubresourceRange = WholeImage(info);
  device_->Commands().CmdPipelineBarrier(allocator_.cmdBuffer, kAllStages, kAllStages, 0, 0, nullptr, 0, nullptr, 1,
                                         &b);
  // The next transition takes its old layout from this value, so it has to follow every recorded
  // layout change.
  image.SetRecordedLayout(layout);
}

void CommandEncoder::RestImage(TrackedImage& image) { TransitionImage(image, RestingLayout(image.DescribeImage())); }

// Orders all earlier writes before all later access, host reads included, so a buffer written by a
// copy can be mapped after the fence. It must be recorded outside a render pass.
void CommandEncoder::FullMemoryBarrier() {
  vk::MemoryBarrier b;
  b.SrcAccessMask = vk::AccessMemoryWriteBit;
  b.DstAccessMask = kAllAccess | vk::AccessHostReadBit;
  device_->Commands().CmdPipelineBarrier(allocator_.cmdBuffer, kAllStages, kAllStages | vk::PipelineStageHostBit, 0,
                                         1, &b, 0, nullptr, 0, nullptr);
}

void CommandEncoder::TransitionTextures(std::span<const TextureBarrier> barriers) {
  if (!CanRecord() || barriers.empty()) return;
  // Gathers the valid barriers into one vkCmdPipelineBarrier call. Textures that are not tracked
  // images or no longer have a Vulkan image are skipped without failing the recording.
  std::vector<vk::ImageMemoryBarrier> out;
  out.reserve(barriers.size());
  for (const TextureBarrier& t : barriers) {
    auto image = std::dynamic_pointer_cast<TrackedImage>(t.Texture);
    if (image == nullptr) continue;
    const ImageInfo info = image->DescribeImage();
    if (info.Image == 0) continue;
    const auto [dst_access, layout] = TextureUsageToAccessLayout(t.Usage.NewUsage, info.Format);
    vk::ImageMemoryBarrier b;
    // The old layout is the one recorded last, whatever OldUsage claims: a wrong old
    // layout would make the driver drop or misread the contents.
    b.SrcAccessMask = vk::AccessMemoryWriteBit;
    b.DstAccessMask = dst_access;
    b.OldLayout = image->RecordedLayout();
    b.NewLayout = layout;
    b.Image = info.Image;
    // The recorded layout is one for the whole image: the whole image moves, whatever
    // part the barrier names, or the parts left behind would be recorded in a layout
    // they are not in.
    b.SubresourceRange = WholeImage(info);
    out.push_back(b);
    image->SetRecordedLayout(layout);
    Touch(image);
  }
  if (out.empty()) return;
  device_->Commands().CmdPipelineBarrier(allocator_.cmdBuffer, kAllStages, kAllStages, 0, 0, nullptr, 0, nullptr,
                                         static_cast<uint32_t>(out.size()), out.data());
}

// Buffers have no layout, so one global memory barrier covers any number of them and the named
// ranges and usages are not needed.
void CommandEncoder::TransitionBuffers(std::span<const BufferBarrier> barriers) {
  if (!CanRecord() || barriers.empty()) return;
  FullMemoryBarrier();
}

void CommandEncoder::CopyBufferToBuffer(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Buffer>& dst,
                                        std::span<const BufferCopy> regions) {
  if (!CanRecord() || regions.empty()) return;
  auto s = std::dynamic_pointer_cast<Buffer>(src);
  auto d = std::dynamic_pointer_cast<Buffer>(dst);
  if (s == nullptr || d == nullptr || s->NativeHandle() == 0 || d->NativeHandle() == 0) {
    return Fail(base::NewError("vulkan: buffer copy between buffers that are not live Vulkan buffers"));
  }
  std::vector<vk::BufferCopy> out;
  out.reserve(regions.size());
  for (const BufferCopy& r : regions) {
    // Written with subtractions because offset plus size can wrap: offset 8 with size 2^64 - 4
    // adds up to 4 and would seem to fit. Here the offset is checked first, so Size() - offset
    // cannot go below zero. One bad region fails the whole copy before anything is recorded.
    if (r.SrcOffset > s->Size() || r.Size > s->Size() - r.SrcOffset || r.DstOffset > d->Size() ||
        r.Size > d->Size() - r.DstOffset) {
      return Fail(base::Errorf("vulkan: buffer copy of {} bytes from {} to {} exceeds buffers of {} and {} bytes",
                               r.Size, r.SrcOffset, r.DstOffset, s->Size(), d->Size()));
    }
    // Vulkan does not allow zero-sized copy regions, while the HAL treats them as nothing to do.
    if (r.Size != 0) out.push_back({.SrcOffset = r.SrcOffset, .DstOffset = r.DstOffset, .Size = r.Size});
  }
  if (out.empty()) return;
  // The barrier before the copy waits for earlier writes to either buffer; the one after it makes
  // the copied bytes visible to later commands and to the host.
  FullMemoryBarrier();
  device_->Commands().CmdCopyBuffer(allocator_.cmdBuffer, s->NativeHandle(), d->NativeHandle(),
                                    static_cast<uint32_t>(out.size()), out.data());
  FullMemoryBarrier();
}

void CommandEncoder::CopyBufferToTexture(const std::shared_ptr<hal::Buffer>& src, const std::shared_ptr<hal::Texture>& dst,
                                         std::span<const BufferTextureCopy> regions) {
  CopyBufferImage(src, dst, regions, true);
}

void CommandEncoder::CopyTextureToBuffer(const std::shared_ptr<hal::Texture>& src, const std::shared_ptr<hal::Buffer>& dst,
                                         std::span<const BufferTextureCopy> regions) {
  CopyBufferImage(dst, src, regions, false);
}

// Shared body of both copy directions. The order is fixed: check everything, wait for earlier
// writes, move the image into the transfer layout, copy, then make the result visible and put the
// image back to rest. Nothing is recorded until every region has been converted.
void CommandEncoder::CopyBufferImage(const std::shared_ptr<hal::Buffer>& buffer,
                                     const std::shared_ptr<hal::Texture>& texture,
                                     std::span<const BufferTextureCopy> regions, bool to_image) {
  if (!CanRecord() || regions.empty()) return;
  auto b = std::dynamic_pointer_cast<Buffer>(buffer);
  auto image = std::dynamic_pointer_cast<TrackedImage>(texture);
  if (b == nullptr || b->NativeHandle() == 0 || image == nullptr || image->DescribeImage().Image == 0) {
    return Fail(base::NewError("vulkan: texture copy with a buffer or texture that is not a live Vulkan one"));
  }
  const ImageInfo info = image->DescribeImage();
  const TU needed = to_image ? TU::CopyDst : TU::CopySrc;
  // Vulkan permits the transfer layouts and copies only for images created with the matching
  // transfer usage.
  if (!Has(info.Usage, needed)) {
    return Fail(base::Errorf("vulkan: texture copy {} a texture without {} usage", to_image ? "into" : "from",
                             to_image ? "CopyDst" : "CopySrc"));
  }
  std::vector<vk::BufferImageCopy> out;
  out.reserve(regions.size());
  for (const BufferTextureCopy& r : regions) {
    auto c = ConvertRegion(r, info, b->Size());
    // Two different outcomes are unwrapped here: an error fails the recording, while an empty
    // optional is a valid empty region and is left out.
    if (!c) return Fail(c.error());
    if (*c) out.push_back(**c);
  }
  if (out.empty()) return;
  Touch(image);
  const vk::ImageLayout layout = to_image ? vk::ImageLayoutTransferDstOptimal : vk::ImageLayoutTransferSrcOptimal;
  FullMemoryBarrier();
  TransitionImage(*image, layout, /*always=*/true);
  const vk::Commands& cmds = device_->Commands();
  if (to_image) {
    cmds.CmdCopyBufferToImage(allocator_.cmdBuffer, b->NativeHandle(), info.Image, layout,
                              static_cast<uint32_t>(out.size()), out.data());
  } else {
    cmds.CmdCopyImageToBuffer(allocator_.cmdBuffer, info.Image, layout, b->NativeHandle(),
                              static_cast<uint32_t>(out.size()), out.data());
  }
  // The memory barrier also covers the buffer side, which the image barrier in RestImage would
  // not. RestImage records nothing if the transfer layout is already the resting one.
  FullMemoryBarrier();
  RestImage(*image);
}

// Fails the recording, so the caller gets an error from EndEncoding and not a command buffer that
// lacks the copy.
void CommandEncoder::CopyTextureToTexture(const std::shared_ptr<hal::Texture>&, const std::shared_ptr<hal::Texture>&,
                                          std::span<const TextureCopy> regions) {
  if (!CanRecord() || regions.empty()) return;
  Fail(base::NewError("vulkan: texture-to-texture copies are not supported"));
}

void CommandEncoder::ClearBuffer(const std::shared_ptr<hal::Buffer>&, uint64_t, uint64_t) {
  if (!CanRecord()) return;
  Fail(base::NewError("vulkan: ClearBuffer is not supported"));
}

namespace {

// Commands the table loads without a typed wrapper, called with their C parameter types.
using CmdFillBufferFn = void (*)(vk::CommandBuffer, vk::Buffer, vk::DeviceSize, vk::DeviceSize, uint32_t);
// The clear value is VkClearColorValue or VkClearDepthStencilValue; all zero bytes serve both.
using CmdClearImageFn = void (*)(vk::CommandBuffer, vk::Image, vk::ImageLayout, const vk::ClearValue*, uint32_t,
                                 const vk::ImageSubresourceRange*);

}  // namespace

// Records the fill without a barrier. Setting zeroed_ makes EndEncoding call FinishZeroing, whose
// single memory barrier serves all the fills of the recording together.
void CommandEncoder::ZeroBuffer(const Buffer& buffer) {
  if (!CanRecord()) return;
  const vk::Commands& cmds = device_->Commands();
  if (cmds.vkCmdFillBuffer == nullptr) return Fail(base::NewError("vulkan: vkCmdFillBuffer is not loaded"));
  reinterpret_cast<CmdFillBufferFn>(cmds.vkCmdFillBuffer)(allocator_.cmdBuffer, buffer.NativeHandle(), 0,
                                                          vk::WholeSize, 0);
  zeroed_ = true;
}

// Zeroes a whole texture in one of two ways. Without a zeros buffer the clear is queued for
// FinishZeroing; with one, zeros are copied into every level straight away. The copy names the
// colour aspect, so that path is for colour formats only.
void CommandEncoder::ZeroTexture(Texture& texture, vk::Buffer zeros) {
  if (!CanRecord()) return;
  const ImageInfo info = texture.DescribeImage();
  if (info.Image == 0) return Fail(ErrImageDestroyed);
  const vk::Commands& cmds = device_->Commands();
  constexpr vk::ImageLayout layout = vk::ImageLayoutTransferDstOptimal;
  // The queued clear runs at the end of the recording. A command recorded after this call in the
  // same encoder would run before the clear and have its result wiped, so nothing else here may
  // use the texture.
  if (zeros == 0) {
    if (cmds.vkCmdClearColorImage == nullptr || cmds.vkCmdClearDepthStencilImage == nullptr) {
      return Fail(base::NewError("vulkan: the image clear commands are not loaded"));
    }
    // Recorded by FinishZeroing; later recordings find the image at rest already.
    clears_.push_back({info, texture.RecordedLayout(), RestingLayout(info)});
    texture.SetRecordedLayout(clears_.back().rest);
    zeroed_ = true;
    return;
  }
  TransitionImage(texture, layout, /*always=*/true);
  std::vector<vk::BufferImageCopy> regions;
  for (uint32_t level = 0; level < info.MipLevels; ++level) {
    vk::BufferImageCopy r;
    r.ImageSubresource = {.AspectMask = vk::ImageAspectColorBit,
                          .MipLevel = level,
                          .BaseArrayLayer = 0,
                          .LayerCount = info.ArrayLayers};
    // Each level needs its own region and size. A 64x16 image at level 5 would give 2x0, and the
    // lower bound makes it 2x1.
    r.ImageExtent = {std::max(info.Extent.Width >> level, 1u), std::max(info.Extent.Height >> level, 1u),
                     info.Is3D ? std::max(info.Extent.Depth >> level, 1u) : 1u};
    regions.push_back(r);
  }
  cmds.CmdCopyBufferToImage(allocator_.cmdBuffer, zeros, info.Image, layout, static_cast<uint32_t>(regions.size()),
                            regions.data());
  FullMemoryBarrier();
  RestImage(texture);
}

// Records all queued clears between two batched barriers: every image goes to
// TRANSFER_DST_OPTIMAL, all are cleared, then every image goes to rest. Three textures take two
// vkCmdPipelineBarrier calls where separate handling would take six. With fills only, just the
// closing barrier is recorded.
void CommandEncoder::FinishZeroing() {
  const vk::Commands& cmds = device_->Commands();
  std::vector<vk::ImageMemoryBarrier> barriers;
  barriers.reserve(clears_.size());
  const auto transition = [&](const PendingClear& c, vk::ImageLayout from, vk::ImageLayout to) {
    vk::ImageMemoryBarrier& b = barriers.emplace_back();
    b.SrcAccessMask = vk::AccessMemoryWriteBit;
    b.DstAccessMask = kAllAccess;
    b.OldLayout = from;
    b.NewLayout = to;
    b.Image = c.image.Image;
    b.SubresourceRange = WholeImage(c.image);
  };
  if (!clears_.empty()) {
    // The old layout is the one saved in ZeroTexture, as the texture's own record already says it
    // is at rest.
    for (const PendingClear& c : clears_) transition(c, c.from, vk::ImageLayoutTransferDstOptimal);
    cmds.CmdPipelineBarrier(allocator_.cmdBuffer, kAllStages, kAllStages, 0, 0, nullptr, 0, nullptr,
                            static_cast<uint32_t>(barriers.size()), barriers.data());
    const vk::ClearValue zero;
    for (const PendingClear& c : clears_) {
      const vk::VoidFunction fn =
          IsDepthStencilFormat(c.image.Format) ? cmds.vkCmdClearDepthStencilImage : cmds.vkCmdClearColorImage;
      const vk::ImageSubresourceRange range = WholeImage(c.image);
      reinterpret_cast<CmdClearImageFn>(fn)(allocator_.cmdBuffer, c.image.Image, vk::ImageLayoutTransferDstOptimal,
                                            &zero, 1, &range);
    }
  }
  // Images leave TRANSFER_DST_OPTIMAL for their resting layouts; one memory barrier
  // orders the buffers' fills (and the clears) before all later work and host reads.
  barriers.clear();
  for (const PendingClear& c : clears_) {
    // An image that rests in TRANSFER_DST_OPTIMAL needs no layout change, and the memory barrier
    // below is enough to order its clear.
    if (c.rest != vk::ImageLayoutTransferDstOptimal) transition(c, vk::ImageLayoutTransferDstOptimal, c.rest);
  }
  vk::MemoryBarrier b;
  b.SrcAccessMask = vk::AccessMemoryWriteBit;
  b.DstAccessMask = kAllAccess | vk::AccessHostReadBit;
  cmds.CmdPipelineBarrier(allocator_.cmdBuffer, kAllStages, kAllStages | vk::PipelineStageHostBit, 0, 1, &b, 0,
                          nullptr, static_cast<uint32_t>(barriers.size()), barriers.data());
  clears_.clear();
  zeroed_ = false;
}

// Clears part of an image but moves all of it to TRANSFER_DST_OPTIMAL and leaves it there; the
// caller has to call RestImage afterwards. It must not be called inside a render pass, where
// Vulkan forbids these clear commands.
void CommandEncoder::ZeroRange(TrackedImage& image, const vk::ImageSubresourceRange& range) {
  if (!CanRecord()) return;
  const ImageInfo info = image.DescribeImage();
  if (info.Image == 0) return Fail(ErrImageDestroyed);
  const vk::Commands& cmds = device_->Commands();
  const vk::VoidFunction fn =
      IsDepthStencilFormat(info.Format) ? cmds.vkCmdClearDepthStencilImage : cmds.vkCmdClearColorImage;
  // Checked before the transition, so that a missing command does not leave the image in a
  // transfer layout.
  if (fn == nullptr) return Fail(base::NewError("vulkan: the image clear commands are not loaded"));
  TransitionImage(image, vk::ImageLayoutTransferDstOptimal, /*always=*/true);
  const vk::ClearValue zero;
  reinterpret_cast<CmdClearImageFn>(fn)(allocator_.cmdBuffer, info.Image, vk::ImageLayoutTransferDstOptimal, &zero,
                                        1, &range);
}

// There is nothing to reset in bulk: each CommandBuffer returns its own allocator through Recycle.
void CommandEncoder::ResetAll(std::span<const std::shared_ptr<hal::CommandBuffer>>) {}

void CommandEncoder::ResolveQuerySet(const std::shared_ptr<hal::QuerySet>&, uint32_t, uint32_t,
                                     const std::shared_ptr<hal::Buffer>&, uint64_t) {
  if (!CanRecord()) return;
  Fail(base::NewError("vulkan: query sets are not supported"));
}

// ---------------------------------------------------------------------------------------
// Render passes.

class RenderPassEncoder final : public hal::RenderPassEncoder {
 public:
  // Until Begin succeeds the object is inert, so callers can use a failed pass like any other and
  // meet the error in EndEncoding.
  explicit RenderPassEncoder(std::shared_ptr<CommandEncoder> encoder) : encoder_(std::move(encoder)) {}

  // Begins the pass; on failure the encoder remembers why and the pass records nothing.
  void Begin(const RenderPassDescriptor& desc);

  void SetPipeline(const std::shared_ptr<hal::RenderPipeline>& pipeline) override {
    if (Live()) bindings_.SetPipeline(cmds(), cb(), pipeline);
  }
  void SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& group,
                    std::span<const uint32_t> offsets) override {
    if (Live()) bindings_.SetBindGroup(cmds(), cb(), index, group, offsets);
  }
  // A buffer that is not a live Vulkan buffer is ignored, and the slot keeps what was bound
  // before.
  void SetVertexBuffer(uint32_t slot, const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset) override {
    if (!Live()) return;
    auto b = std::dynamic_pointer_cast<Buffer>(buffer);
    if (b == nullptr || b->NativeHandle() == 0) return;
    const vk::Buffer handle = b->NativeHandle();
    cmds().CmdBindVertexBuffers(cb(), slot, 1, &handle, &offset);
  }
  void SetIndexBuffer(const std::shared_ptr<hal::Buffer>& buffer, proxel::IndexFormat format,
                      uint64_t offset) override {
    if (!Live()) return;
    auto b = std::dynamic_pointer_cast<Buffer>(buffer);
    if (b == nullptr || b->NativeHandle() == 0) return;
    cmds().CmdBindIndexBuffer(cb(), b->NativeHandle(), offset,
                              format == proxel::IndexFormat::Uint32 ? vk::IndexTypeUint32 : vk::IndexTypeUint16);
  }
  void SetViewport(float x, float y, float width, float height, float min_depth, float max_depth) override {
    if (!Live()) return;
    // WebGPU's clip space has y up; a negative height flips it onto Vulkan's y-down framebuffer.
    const vk::Viewport v{x, y + height, width, -height, min_depth, max_depth};
    cmds().CmdSetViewport(cb(), 0, 1, &v);
  }
  // Scissor rectangles are in framebuffer coordinates with y down in both APIs, so unlike the
  // viewport they are not flipped.
  void SetScissorRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) override {
    if (!Live()) return;
    const vk::Rect2D r{{static_cast<int32_t>(x), static_cast<int32_t>(y)}, {width, height}};
    cmds().CmdSetScissor(cb(), 0, 1, &r);
  }
  void SetStencilReference(uint32_t reference) override {
    if (Live()) cmds().CmdSetStencilReference(cb(), kFrontAndBack, reference);
  }
  void SetBlendConstant(const proxel::Color* color) override {
    if (!Live() || color == nullptr) return;
    const float c[4] = {static_cast<float>(color->R), static_cast<float>(color->G), static_cast<float>(color->B),
                        static_cast<float>(color->A)};
    cmds().CmdSetBlendConstants(cb(), c);
  }
  void Draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex, uint32_t first_instance) override {
    if (Drawable()) cmds().CmdDraw(cb(), vertex_count, instance_count, first_vertex, first_instance);
  }
  void DrawIndexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index, int32_t base_vertex,
                   uint32_t first_instance) override {
    if (Drawable()) cmds().CmdDrawIndexed(cb(), index_count, instance_count, first_index, base_vertex, first_instance);
  }
  void DrawIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override { Unsupported("DrawIndirect"); }
  void DrawIndexedIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override {
    Unsupported("DrawIndexedIndirect");
  }
  void ExecuteBundle(const std::shared_ptr<hal::RenderBundle>&) override { Unsupported("ExecuteBundle"); }
  void End() override;

 private:
  struct Attachment {
    std::shared_ptr<TrackedImage> image;
    vk::ImageLayout final_layout;
    // What the pass discards: the viewed subresources of the aspects whose store op is
    // Discard (none: AspectMask 0). WebGPU reads them back as zero; the driver's
    // DONT_CARE leaves whatever it likes, so End clears them.
    vk::ImageSubresourceRange discarded{};
  };

  // Guards the recording methods. begun_ is false before a successful Begin and again after End,
  // so calls outside that span are dropped.
  bool Live() const { return begun_ && encoder_->CanRecord(); }
  // Every supported draw passes through here, so pending bind groups are bound at the last moment,
  // against the pipeline that will really be used. A draw without a pipeline fails the whole
  // recording.
  bool Drawable() {
    if (!Live()) return false;
    if (!bindings_.HasPipeline()) {
      encoder_->Fail(base::NewError("vulkan: draw without a render pipeline"));
      return false;
    }
    bindings_.Commit(cmds(), cb());
    return true;
  }
  void Unsupported(std::string_view what) {
    if (Live()) encoder_->Fail(base::Errorf("vulkan: {} is not supported", what));
  }
  const vk::Commands& cmds() const { return encoder_->device_->Commands(); }
  vk::CommandBuffer cb() const { return encoder_->allocator_.cmdBuffer; }

  // Keeps the encoder alive while the pass object exists, even if the caller has let go of it.
  std::shared_ptr<CommandEncoder> encoder_;
  bool begun_ = false;
  bool ended_ = false;
  PassBindings<RenderPipeline, vk::PipelineBindPointGraphics> bindings_;
  std::vector<Attachment> attachments_;  // what End sets the recorded layouts to
};

// Checks the descriptor, finds or creates the render pass and framebuffer, moves the attachments
// into their starting layouts and begins the pass with default dynamic state. Each early return
// goes through Fail and leaves begun_ false, which turns the other methods into no-ops.
void RenderPassEncoder::Begin(const RenderPassDescriptor& desc) {
  CommandEncoder& enc = *encoder_;
  if (desc.ColorAttachments.size() > 1) {
    return enc.Fail(base::Errorf("vulkan: render passes support one colour attachment, got {}",
                                 desc.ColorAttachments.size()));
  }
  const RenderPassColorAttachment* color = desc.ColorAttachments.empty() ? nullptr : &desc.ColorAttachments[0];
  const RenderPassDepthStencilAttachment* ds = desc.DepthStencilAttachment ? &*desc.DepthStencilAttachment : nullptr;
  if (color == nullptr && ds == nullptr) return enc.Fail(base::NewError("vulkan: render pass without attachments"));

  struct View {
    std::shared_ptr<TextureView> view;
    std::shared_ptr<TrackedImage> image;
    ImageInfo info;
  };
  // Returns nullopt for a view of another type, a destroyed view, and a view whose image is gone,
  // so each caller needs only one check.
  const auto resolve_view = [](const std::shared_ptr<hal::TextureView>& v) -> std::optional<View> {
    auto tv = std::dynamic_pointer_cast<TextureView>(v);
    if (tv == nullptr || tv->NativeHandle() == 0) return std::nullopt;
    auto image = tv->Tracked();
    if (image == nullptr) return std::nullopt;
    ImageInfo info = image->DescribeImage();
    if (info.Image == 0) return std::nullopt;
    return View{tv, image, info};
  };

  std::optional<View> cv, rv, dv;
  if (color != nullptr) {
    cv = resolve_view(color->View);
    if (!cv) return enc.Fail(base::NewError("vulkan: render pass colour attachment is not a live Vulkan view"));
    if (color->ResolveTarget != nullptr) {
      rv = resolve_view(color->ResolveTarget);
      if (!rv) return enc.Fail(base::NewError("vulkan: render pass resolve target is not a live Vulkan view"));
    }
  }
  if (ds != nullptr) {
    dv = resolve_view(ds->View);
    if (!dv) return enc.Fail(base::NewError("vulkan: render pass depth/stencil view is not a live Vulkan view"));
  }

  // The render area is the size of the viewed mip level.
  const View& sized = cv ? *cv : *dv;
  // A 1024x512 texture viewed at level 3 gives a 128x64 area. Capping the shift at 31 keeps it
  // defined for any level number, since shifting 32 bits by 32 or more is not.
  const uint32_t mip = sized.view->Range().BaseMipLevel;
  const uint32_t width = std::max<uint32_t>(sized.info.Extent.Width >> std::min(mip, 31u), 1);
  const uint32_t height = std::max<uint32_t>(sized.info.Extent.Height >> std::min(mip, 31u), 1);

  RenderPassKey key;
  key.SampleCount = std::max<uint32_t>(sized.info.Samples, 1);
  // A resolve target counts only for multisampled attachments. With a single sample it is left out
  // of the key, the framebuffer and the clear values alike, and these three must agree.
  const bool resolving = rv.has_value() && key.SampleCount > 1;
  if (cv) {
    key.ColorFormat = cv->view->VkFormat();
    key.ColorLoadOp = LoadOpToVk(color->LoadOp);
    key.ColorStoreOp = StoreOpToVk(color->StoreOp);
    // When resolving, this is the layout of the resolve target, the image that holds the finished
    // picture.
    key.ColorFinalLayout = RestingLayout(resolving ? rv->info : cv->info);
    key.HasResolve = resolving;
  }
  if (dv) {
    key.DepthFormat = dv->view->VkFormat();
    key.DepthLoadOp = LoadOpToVk(ds->DepthLoadOp);
    key.DepthStoreOp = StoreOpToVk(ds->DepthStoreOp);
    key.StencilLoadOp = LoadOpToVk(ds->StencilLoadOp);
    key.StencilStoreOp = StoreOpToVk(ds->StencilStoreOp);
    // The pass leaves its view of the image in the layout the rest of the image rests in:
    // the recorded layout is one for all layers and levels.
    key.DepthFinalLayout = RestingLayout(dv->info);
  }
  // The framebuffer is created for a particular render pass, so the pass is looked up first. Both
  // lookups precede the first barrier, so a failure here has recorded nothing.
  RenderPassCache* cache = enc.device_->GetRenderPassCache();
  auto pass = cache->GetOrCreateRenderPass(key);
  if (!pass) return enc.Fail(base::Errorf("vulkan: render pass: {}", pass.error()));
  FramebufferKey fb_key{.RenderPass = *pass,
                        .ColorView = cv ? cv->view->NativeHandle() : 0,
                        .ResolveView = resolving ? rv->view->NativeHandle() : 0,
                        .DepthView = dv ? dv->view->NativeHandle() : 0,
                        .Width = width,
                        .Height = height};
  auto fb = cache->GetOrCreateFramebuffer(fb_key);
  if (!fb) return enc.Fail(base::Errorf("vulkan: framebuffer: {}", fb.error()));

  // Attachments the pass loads must be in the layout the render pass starts from.
  const RenderPassLayout layout = DescribeRenderPass(key);
  std::vector<vk::ClearValue> clears;
  // Gets one attachment ready and notes what End has to do with it. An initial layout of UNDEFINED
  // needs no transition, as the old contents are not wanted. These barriers must be recorded
  // before the render pass begins.
  const auto prepare = [&](const View& v, const vk::AttachmentDescription& a, vk::Flags discarded = 0) {
    if (a.InitialLayout != vk::ImageLayoutUndefined) enc.TransitionImage(*v.image, a.InitialLayout);
    enc.Touch(v.image);
    vk::ImageSubresourceRange range = v.view->Range();
    // With depth discarded and stencil stored, a range naming both aspects shrinks to depth alone.
    // With nothing discarded the mask becomes 0 and End skips the clear.
    range.AspectMask &= discarded;
    // A swapchain image made without TRANSFER_DST cannot be cleared; it is presented, not read.
    if (v.info.Swapchain && !Has(v.info.Usage, TU::CopyDst)) range.AspectMask = 0;
    attachments_.push_back({v.image, a.FinalLayout, range});
  };
  const auto discards = [](proxel::StoreOp op, vk::Flags aspect) -> vk::Flags {
    return op == proxel::StoreOp::Discard ? aspect : 0;
  };
  if (cv) {
    prepare(*cv, layout.Attachments[*layout.ColorRef], discards(color->StoreOp, vk::ImageAspectColorBit));
    clears.push_back(ColourClearToVk(color->ClearValue, cv->info.Format));
  }
  if (resolving) {
    prepare(*rv, layout.Attachments[*layout.ResolveRef]);
    // Vulkan looks clear values up by attachment number, so the resolve target needs a placeholder
    // or the depth value would be read from the wrong slot.
    clears.push_back({});
  }
  if (dv) {
    prepare(*dv, layout.Attachments[*layout.DepthRef],
            (ds->DepthReadOnly ? 0 : discards(ds->DepthStoreOp, vk::ImageAspectDepthBit)) |
                (ds->StencilReadOnly ? 0 : discards(ds->StencilStoreOp, vk::ImageAspectStencilBit)));
    clears.push_back(vk::ClearValueDepthStencil(ds->DepthClearValue, ds->StencilClearValue));
  }

  vk::RenderPassBeginInfo info;
  info.RenderPass = *pass;
  info.Framebuffer = *fb;
  info.RenderArea = {{0, 0}, {width, height}};
  info.ClearValueCount = static_cast<uint32_t>(clears.size());
  info.PClearValues = clears.data();
  const vk::Commands& c = cmds();
  c.CmdBeginRenderPass(cb(), &info, vk::SubpassContentsInline);
  // Viewport, scissor, blend constants and stencil reference are dynamic and have no value in a
  // new command buffer. They are set to WebGPU's defaults here, so a pass that never sets them can
  // still draw; the viewport is flipped as in SetViewport.
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  const vk::Viewport viewport{0, fh, fw, -fh, 0, 1};
  c.CmdSetViewport(cb(), 0, 1, &viewport);
  const vk::Rect2D scissor{{0, 0}, {width, height}};
  c.CmdSetScissor(cb(), 0, 1, &scissor);
  const float blend[4] = {0, 0, 0, 0};
  c.CmdSetBlendConstants(cb(), blend);
  c.CmdSetStencilReference(cb(), kFrontAndBack, 0);
  begun_ = true;
}

// Closes the pass, then zeroes what it discarded and rests every attachment. The clears and
// transitions must follow vkCmdEndRenderPass. A second call returns at once.
void RenderPassEncoder::End() {
  if (ended_) return;
  ended_ = true;
  if (!Live()) return;
  cmds().CmdEndRenderPass(cb());
  // The render pass has changed the layouts by itself, without a barrier. Recording that first
  // gives the transitions below their correct old layout.
  for (const Attachment& a : attachments_) a.image->SetRecordedLayout(a.final_layout);
  // An attachment destroyed while the pass was open fails the recording (ZeroRange and
  // RestImage refuse its null image) rather than reach the driver.
  for (const Attachment& a : attachments_) {
    if (a.discarded.AspectMask != 0) encoder_->ZeroRange(*a.image, a.discarded);
  }
  // Needed for attachments that ZeroRange left in the transfer layout, and for any whose final
  // layout is not its resting one. For the rest TransitionImage finds the layout unchanged and
  // records nothing.
  for (const Attachment& a : attachments_) encoder_->RestImage(*a.image);
  begun_ = false;
}

// Never returns null: on failure the caller gets a pass that records nothing.
std::shared_ptr<hal::RenderPassEncoder> CommandEncoder::BeginRenderPass(const RenderPassDescriptor* desc) {
  auto pass = std::make_shared<RenderPassEncoder>(shared_from_this());
  if (!CanRecord()) return pass;
  if (desc == nullptr) {
    Fail(base::NewError("vulkan: render pass descriptor is nil"));
    return pass;
  }
  pass->Begin(*desc);
  return pass;
}

// ---------------------------------------------------------------------------------------
// Compute passes.

class ComputePassEncoder final : public hal::ComputePassEncoder {
 public:
  explicit ComputePassEncoder(std::shared_ptr<CommandEncoder> encoder) : encoder_(std::move(encoder)) {}

  void SetPipeline(const std::shared_ptr<hal::ComputePipeline>& pipeline) override {
    if (Live()) bindings_.SetPipeline(cmds(), cb(), pipeline);
  }
  void SetBindGroup(uint32_t index, const std::shared_ptr<hal::BindGroup>& group,
                    std::span<const uint32_t> offsets) override {
    if (Live()) bindings_.SetBindGroup(cmds(), cb(), index, group, offsets);
  }
  // Binds pending groups and dispatches, with a barrier between consecutive dispatches of the
  // pass. The first one needs none, because BeginComputePass has just recorded a full barrier.
  void Dispatch(uint32_t x, uint32_t y, uint32_t z) override {
    if (!Live()) return;
    if (!bindings_.HasPipeline()) {
      return encoder_->Fail(base::NewError("vulkan: dispatch without a compute pipeline"));
    }
    if (dispatched_) {
      // Each dispatch is a usage scope of its own: what one wrote, the next reads or
      // overwrites only after it.
      vk::MemoryBarrier b;
      b.SrcAccessMask = vk::AccessShaderWriteBit;
      b.DstAccessMask = vk::AccessShaderReadBit | vk::AccessShaderWriteBit;
      cmds().CmdPipelineBarrier(cb(), vk::PipelineStageComputeShaderBit, vk::PipelineStageComputeShaderBit, 0, 1, &b,
                                0, nullptr, 0, nullptr);
    }
    bindings_.Commit(cmds(), cb());
    cmds().CmdDispatch(cb(), x, y, z);
    dispatched_ = true;
  }
  // Fails the recording, as the unsupported render pass calls do.
  void DispatchIndirect(const std::shared_ptr<hal::Buffer>&, uint64_t) override {
    if (Live()) encoder_->Fail(base::NewError("vulkan: DispatchIndirect is not supported"));
  }
  void End() override {
    if (ended_) return;
    ended_ = true;
    if (!Live()) return;
    vk::MemoryBarrier b;
    b.SrcAccessMask = vk::AccessShaderWriteBit;
    b.DstAccessMask = kComputeEndAccess;
    cmds().CmdPipelineBarrier(cb(), vk::PipelineStageComputeShaderBit, kComputeEndStages, 0, 1, &b, 0, nullptr, 0,
                              nullptr);
  }

 private:
  bool Live() const { return !ended_ && encoder_->CanRecord(); }
  const vk::Commands& cmds() const { return encoder_->device_->Commands(); }
  vk::CommandBuffer cb() const { return encoder_->allocator_.cmdBuffer; }

  std::shared_ptr<CommandEncoder> encoder_;
  bool ended_ = false;
  // Set by the first dispatch, and tells later ones that there may be shader writes to wait for.
  bool dispatched_ = false;
  PassBindings<ComputePipeline, vk::PipelineBindPointCompute> bindings_;
};

// The descriptor is not read, so null is accepted. Vulkan has no begin command for compute work:
// the pass is only this object and the barrier in front of its dispatches.
std::shared_ptr<hal::ComputePassEncoder> CommandEncoder::BeginComputePass(const ComputePassDescriptor*) {
  auto pass = std::make_shared<ComputePassEncoder>(shared_from_this());
  // Earlier copies, passes and draws that read what the dispatches write come first.
  if (CanRecord()) FullMemoryBarrier();
  return pass;
}

}  // namespace strova::hal::vulkan
