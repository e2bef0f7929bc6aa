/*
 * Passes command buffers to the device's submission tracker and moves data between host memory and
 * buffers or textures. A buffer transfer waits for the latest submission and then copies through
 * the buffer's mapping, while a texture upload packs its rows into a staging buffer and copies
 * them with a one-off submission. Zeroing of new resources collects in one open encoder, which the
 * next Submit puts ahead of its own buffers or FlushZeroing submits alone. Locks nest as
 * staging_mu_, mu_, zeroing_mu_; they are not recursive, so code holding mu_ must not call Submit
 * or SubmitAndWait.
 */
#include "strova/hal/vulkan/queue.h"

#include <algorithm>
#include <cstring>

#include "strova/hal/vulkan/command_encoder.h"
#include "strova/hal/vulkan/conversions.h"
#include "strova/hal/vulkan/device.h"
#include "strova/hal/vulkan/instance.h"
#include "strova/hal/vulkan/swapchain.h"

namespace strova::hal::vulkan {
namespace {

// Host transfers wait this long for earlier GPU work.
constexpr auto kTransferWait = std::chrono::seconds(60);
// The stages of the first writes a frame records into a swapchain image.
constexpr vk::Flags kAcquireWaitStages = vk::PipelineStageColorAttachmentOutputBit | vk::PipelineStageTransferBit;

// `offset` + `length` within `size`, without overflow.
bool InRange(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// Rounds up, so a partly covered block counts whole: a width of 10 in blocks of 4 gives (10 + 3) /
// 4 = 3. `b` must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

void Queue::SetActiveSwapchain(const std::shared_ptr<Swapchain>& swapchain) {
  std::lock_guard lock(mu_);
  active_swapchain_ = swapchain;
}

void Queue::ForgetSwapchain(const Swapchain* swapchain) {
  std::lock_guard lock(mu_);
  auto active = active_swapchain_.lock();
  // A swapchain torn down by its last release can no longer be locked, so an expired pointer is
  // cleared as well as a match. Another live swapchain stays active.
  if (active == nullptr || active.get() == swapchain) active_swapchain_.reset();
}

std::shared_ptr<Swapchain> Queue::ActiveSwapchain() {
  std::lock_guard lock(mu_);
  return active_swapchain_.lock();
}

// Checks the buffers first, then takes the pending zeroing, submits one batch, and marks what took
// part only with the value the tracker returned.
base::Status Queue::Submit(std::span<const std::shared_ptr<hal::CommandBuffer>> buffers,
                           const std::shared_ptr<hal::Fence>& fence, uint64_t fence_value) {
  // Declared before the lock: should this be the swapchain's last owner, its teardown
  // takes the lock itself.
  std::shared_ptr<Swapchain> swapchain;
  std::lock_guard lock(mu_);
  // With neither buffers nor a fence this succeeds even when the device is gone; pending zeroing
  // stays for a later call.
  if (buffers.empty() && fence == nullptr) return base::Ok();
  auto device = device_.lock();
  if (device == nullptr || device->Handle() == 0 || device->Tracker() == nullptr) {
    return base::NewError("vulkan: device destroyed");
  }
  if (buffers.empty()) {
    // Nothing to run, and no value taken: the fence reaches its value once the work
    // submitted before completed (at once when there was none).
    if (auto f = std::dynamic_pointer_cast<Fence>(fence)) f->Attach(fence_value, device->Tracker()->LastSignaled());
    return base::Ok();
  }

  // Refuse anything foreign before a submission value is taken.
  std::vector<std::shared_ptr<CommandBuffer>> cbs;
  cbs.reserve(buffers.size());
  handles_.clear();
  for (const auto& b : buffers) {
    auto cb = std::dynamic_pointer_cast<CommandBuffer>(b);
    if (cb == nullptr) return base::NewError("vulkan: command buffer is not a Vulkan command buffer");
    // Returning here leaves the zeroing pending for the next submission, as it is taken only after
    // these checks.
    if (cb->Handle() == 0 || cb->Device() != device) {
      return base::NewError("vulkan: command buffer was freed or belongs to another device");
    }
    handles_.push_back(cb->Handle());
    cbs.push_back(std::move(cb));
  }

  // The first submission that uses the acquired image waits on its acquire semaphore.
  swapchain = active_swapchain_.lock();
  vk::Semaphore acquire = 0;
  // An acquire semaphore's signal can be waited on once, so only one submission per acquired image
  // may wait.
  if (swapchain != nullptr && swapchain->ImageAcquired() && !swapchain->AcquireWaited()) {
    // Matched by identity: a submission that draws only to other images leaves the wait to a later
    // one or to Present.
    const TrackedImage* image = swapchain->CurrentTexture() != nullptr ? swapchain->CurrentTexture()->get() : nullptr;
    const bool uses = std::any_of(cbs.begin(), cbs.end(), [&](const std::shared_ptr<CommandBuffer>& cb) {
      const auto& used = cb->SwapchainImages();
      return std::any_of(used.begin(), used.end(), [&](const auto& u) { return u.get() == image; });
    });
    if (uses) acquire = swapchain->CurrentAcquireSemaphore();
  }
  // New resources' zeroing runs first, in the same batch.
  auto zeroing = takeZeroing();
  if (!zeroing) return zeroing.error();
  // In front, because command buffers of a batch start in order and the caller's may read what is
  // zeroed here.
  if (*zeroing != nullptr) handles_.insert(handles_.begin(), (*zeroing)->Handle());
  // The request takes the addresses of this mask and of the semaphore, so both must live until the
  // tracker's Submit returns.
  const vk::Flags stage = kAcquireWaitStages;
  SubmitRequest request;
  request.CommandBuffers = handles_;
  if (acquire != 0) {
    request.WaitSemaphores = {&acquire, 1};
    request.WaitStages = {&stage, 1};
  }
  auto value = device->Tracker()->Submit(handle_, request);
  if (*zeroing != nullptr) {
    if (value) (*zeroing)->MarkSubmitted(*value);
    device->FreeCommandBuffer(*zeroing);  // reset once it completed
    zeroingSubmitted();
  }
  if (!value) return value.error();  // nothing taken, nothing marked

  // Recorded only after success: when a submission is refused, the next one that uses the image
  // still waits on the semaphore.
  if (acquire != 0) swapchain->RecordAcquireWait(*value);
  for (const auto& cb : cbs) cb->MarkSubmitted(*value);
  if (auto f = std::dynamic_pointer_cast<Fence>(fence)) f->Attach(fence_value, *value);
  return base::Ok();
}

base::Status Queue::SyncMapped(Device& device, const memory::MemoryBlock& block, bool invalidate) {
  // Host-coherent memory needs neither: the host's writes and the device's are seen as made.
  if (device.HostCoherent(block.memoryTypeIndex)) return base::Ok();
  const vk::DeviceMemory memory = block.Memory;
  const uint64_t offset = block.Offset;
  // Zero means not read yet. Two threads may both query the property, but they store the same
  // value, so relaxed order is enough.
  uint64_t atom = atom_size_.load(std::memory_order_relaxed);
  if (atom == 0) {
    vk::PhysicalDeviceProperties props{};
    device.Instance()->Commands().GetPhysicalDeviceProperties(device.PhysicalDevice(), &props);
    // At least 1, since the offset is divided by it and a stored zero would read as not yet known.
    atom = std::max<uint64_t>(props.Limits.NonCoherentAtomSize, 1);
    atom_size_.store(atom, std::memory_order_relaxed);
  }
  vk::MappedMemoryRange range;
  range.Memory = memory;
  // Vulkan wants the range to start on a multiple of the atom: with an atom of 64, a block at
  // offset 100 is synced from 64.
  range.Offset = offset / atom * atom;
  range.Size = vk::WholeSize;
  const vk::Commands& cmds = device.Commands();
  auto use = device.UseMemory();
  const vk::Result r = invalidate ? cmds.InvalidateMappedMemoryRanges(device.Handle(), 1, &range)
                                  : cmds.FlushMappedMemoryRanges(device.Handle(), 1, &range);
  if (r != vk::Success) {
    return base::Errorf("vulkan: {} failed: {}", invalidate ? "InvalidateMappedMemoryRanges" : "FlushMappedMemoryRanges",
                        r);
  }
  return base::Ok();
}

// The range is checked before the wait, so a bad call fails without blocking. The strong
// references returned keep the device and the buffer object alive while the caller copies.
base::Result<Queue::Transfer> Queue::BeginTransfer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                                                  size_t length, const TransferTexts& texts) {
  auto device = device_.lock();
  auto b = std::dynamic_pointer_cast<Buffer>(buffer);
  if (device == nullptr || device->Tracker() == nullptr || b == nullptr || b->Memory().Memory == 0) {
    return base::NewError(texts.invalid);
  }
  // For a buffer of 64 bytes, 16 at offset 49 fail, since only 15 remain. A zero length is checked
  // too, so it fails at offset 65.
  if (!InRange(offset, length, b->Size())) {
    return base::Errorf("vulkan: {}: {} bytes at offset {} exceed the buffer's {} bytes", texts.op, length, offset,
                        b->Size());
  }
  // Every earlier submission may read or write the buffer: none may still run.
  if (auto s = device->Tracker()->WaitForLatest(kTransferWait); !s) {
    return base::Errorf("vulkan: {}: waiting for earlier work: {}", texts.op, s.error());
  }
  if (b->Mapped() == nullptr) return base::NewError(texts.unmapped);
  return Transfer{std::move(device), std::move(b)};
}

base::Status Queue::WriteBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset,
                                std::span<const uint8_t> data) {
  auto t = BeginTransfer(buffer, offset, data.size(),
                         {"WriteBuffer", "vulkan: WriteBuffer: invalid buffer", "vulkan: WriteBuffer: buffer is not mapped"});
  if (!t) return t.error();
  // Comes after BeginTransfer, so an empty write past the end still fails, and before memcpy,
  // which must not get an empty span's null pointer.
  if (data.empty()) return base::Ok();
  std::memcpy(t->buffer->Mapped() + offset, data.data(), data.size());
  // Flushed after the copy, since a flush publishes only host writes already made.
  if (auto s = SyncMapped(*t->device, t->buffer->Memory(), false); !s) {
    return base::Errorf("vulkan: WriteBuffer: {}", s.error());
  }
  return base::Ok();
}

// `data` is left untouched on every failure, because the copy is the last step.
base::Status Queue::ReadBuffer(const std::shared_ptr<hal::Buffer>& buffer, uint64_t offset, std::span<uint8_t> data) {
  auto t = BeginTransfer(buffer, offset, data.size(),
                         {"ReadBuffer", "vulkan: invalid buffer for ReadBuffer", "vulkan: buffer is not mapped, cannot read"});
  if (!t) return t.error();
  if (data.empty()) return base::Ok();
  // Memory that is not host-coherent shows the device's writes only once invalidated:
  // without that the bytes read may be stale, so a refusal fails the read.
  if (auto s = SyncMapped(*t->device, t->buffer->Memory(), true); !s) {
    return base::Errorf("vulkan: ReadBuffer: {}", s.error());
  }
  std::memcpy(data.data(), t->buffer->Mapped() + offset, data.size());
  return base::Ok();
}

// Computes how many bytes the copy reads and checks them against `data`, packs the rows into a
// staging buffer, then submits a copy and waits for it. The wait leaves the staging buffer idle
// for the next upload.
base::Status Queue::WriteTexture(const ImageCopyTexture* dst, std::span<const uint8_t> data,
                                 const ImageDataLayout* layout, const Extent3D* size) {
  if (dst == nullptr || dst->Texture == nullptr || size == nullptr) {
    return base::NewError("vulkan: WriteTexture: invalid arguments");
  }
  auto texture = std::dynamic_pointer_cast<Texture>(dst->Texture);
  if (texture == nullptr) return base::NewError("vulkan: WriteTexture: invalid texture type");
  auto device = device_.lock();
  if (device == nullptr || device->Handle() == 0) return base::NewError("vulkan: device destroyed");
  // An empty region writes nothing and needs no data.
  if (size->Width == 0 || size->Height == 0 || size->DepthOrArrayLayers == 0) return base::Ok();

  // The bytes the copy reads, by the format's block size.
  const ImageDataLayout zero_layout;
  const ImageDataLayout& l = layout != nullptr ? *layout : zero_layout;
  proxel::TextureFormat format = texture->Format();
  // The stencil aspect alone is laid out as Stencil8, whatever the depth part of the texture's
  // format takes.
  if (dst->Aspect == proxel::TextureAspect::StencilOnly) format = proxel::TextureFormat::Stencil8;
  const TexelBlock block = TexelBlockOf(format);
  if (block.Bytes == 0) return base::Errorf("vulkan: WriteTexture: format {} cannot be written", texture->Format());
  const uint64_t blocks_wide = CeilDiv(size->Width, block.Width);
  const uint64_t blocks_high = CeilDiv(size->Height, block.Height);
  const uint64_t row_bytes = blocks_wide * block.Bytes;
  // Zero means tightly packed: 16 texels of 2 bytes give a pitch of 32.
  const uint64_t pitch = l.BytesPerRow != 0 ? l.BytesPerRow : row_bytes;
  const uint64_t rows_per_image = l.RowsPerImage != 0 ? l.RowsPerImage : blocks_high;  // rows of blocks
  // A smaller pitch would make source rows overlap, and too few rows per image would make layers
  // overlap. The bound on the staging size below relies on both checks.
  if (pitch < row_bytes || rows_per_image < blocks_high) {
    return base::Errorf("vulkan: WriteTexture: layout of {} bytes per row and {} rows per image does not fit {}x{}",
                        l.BytesPerRow, l.RowsPerImage, size->Width, size->Height);
  }
  // Offset + pitch * (rows per image * (layers - 1) + rows - 1) + one row, overflow-checked.
  uint64_t rows_before = 0;
  uint64_t needed = 0;
  // The last row counts only its own bytes, not a full pitch. Two rows of 4 bytes, 5 apart, from
  // offset 1 need (0 + 1) * 5 + 4 + 1 = 10 bytes. The subtractions cannot wrap, since empty
  // regions have already returned.
  const bool overflow = __builtin_mul_overflow(rows_per_image, uint64_t{size->DepthOrArrayLayers} - 1, &rows_before) ||
                        __builtin_add_overflow(rows_before, blocks_high - 1, &rows_before) ||
                        __builtin_mul_overflow(rows_before, pitch, &needed) ||
                        __builtin_add_overflow(needed, row_bytes, &needed) ||
                        __builtin_add_overflow(needed, l.Offset, &needed);
  if (overflow || needed > data.size()) {
    return base::Errorf("vulkan: WriteTexture: the copy reads {} bytes but the data holds {}",
                        overflow ? std::string("more than 2^64") : std::to_string(needed), data.size());
  }

  // The rows are packed tightly into the staging buffer: the caller's offset and pitch
  // need no alignment, while a copy's do.
  const uint64_t layers = size->DepthOrArrayLayers;
  // The pitch and the rows per image are at least the tight ones, so this product stays within
  // `needed` and cannot overflow either.
  const uint64_t staging_size = row_bytes * blocks_high * layers;  // at most `needed`
  // The copy's row length is cast to 32 bits below, which would cut a longer row short.
  if (row_bytes > UINT32_MAX) return base::NewError("vulkan: WriteTexture: rows too long");
  // Held until the function returns, so no other upload overwrites the staging bytes while the
  // device reads them. The guard below is declared later and therefore still runs under this lock.
  std::lock_guard staging_lock(staging_mu_);
  // The kept buffer serves an upload that fits; a larger one replaces it, and one above
  // the cap gets a buffer of its own, freed afterwards.
  constexpr uint64_t kKeptStagingMax = uint64_t{64} << 20;
  // The cap is inclusive: 4096 x 4096 texels of 4 bytes are exactly 64 MiB and still kept.
  const bool keep = staging_size <= kKeptStagingMax;
  std::shared_ptr<hal::Buffer> staging;
  if (keep && staging_ != nullptr && staging_size_ >= staging_size) {
    staging = staging_;
  } else {
    BufferDescriptor staging_desc{.Label = "staging-buffer-for-texture",
                                  .Size = staging_size,
                                  .Usage = proxel::BufferUsage::MapWrite | proxel::BufferUsage::CopySrc};
    auto created = device->CreateBuffer(&staging_desc);
    if (!created) return base::Errorf("vulkan: WriteTexture: CreateBuffer failed: {}", created.error());
    staging = *created;
    if (keep) {
      // The old buffer goes only after the new one exists, so a failed allocation leaves the kept
      // one usable.
      if (staging_ != nullptr) device->DestroyBuffer(staging_);
      staging_ = staging;
      staging_size_ = staging_size;
    }
  }
  // A buffer not kept, or the kept one after a failed upload (whose copy may still be
  // pending), is destroyed; destruction waits for the upload's submission (the device
  // defers it).
  struct BufferGuard {
    Queue& queue;
    Device& device;
    std::shared_ptr<hal::Buffer> buffer;
    bool done = false;
    // A successful upload leaves the kept buffer alone. A failed one unlinks it first, so that the
    // next upload makes a new one. A buffer above the cap is destroyed either way.
    ~BufferGuard() {
      if (done && buffer == queue.staging_) return;
      if (buffer == queue.staging_) {
        queue.staging_.reset();
        queue.staging_size_ = 0;
      }
      device.DestroyBuffer(buffer);
    }
  } staging_guard{*this, *device, staging};
  auto sb = std::dynamic_pointer_cast<Buffer>(staging);
  if (sb == nullptr || sb->Mapped() == nullptr) return base::NewError("vulkan: WriteTexture: staging buffer not mapped");
  uint8_t* out = sb->Mapped();
  for (uint64_t z = 0; z < layers; ++z) {
    for (uint64_t y = 0; y < blocks_high; ++y) {
      // With offset 1 and pitch 5, the rows of the first layer start at bytes 1 and 6; the padding
      // between them is not copied.
      std::memcpy(out, data.data() + l.Offset + (z * rows_per_image + y) * pitch, row_bytes);
      out += row_bytes;
    }
  }
  if (auto s = SyncMapped(*device, sb->Memory(), false); !s) {
    return base::Errorf("vulkan: WriteTexture: {}", s.error());
  }

  BufferTextureCopy region;
  // Describes the packed staging rows, not the caller's layout, which ended with the loop above.
  region.BufferLayout = {.Offset = 0,
                         .BytesPerRow = static_cast<uint32_t>(row_bytes),
                         .RowsPerImage = static_cast<uint32_t>(blocks_high)};
  region.TextureBase = *dst;
  region.Size = *size;

  // The encoder moves the texture from the layout it holds (keeping its contents) to
  // the copy and back to its resting layout.
  auto done = SubmitAndWait("texture-upload", [&](CommandEncoder& enc) {
    enc.CopyBufferToTexture(staging, dst->Texture, {&region, 1});
  });
  if (!done) return base::Errorf("vulkan: WriteTexture: {}", done.error());
  // Until this is set, every return makes the guard destroy the buffer.
  staging_guard.done = true;
  Logger()->Debug("vulkan: WriteTexture completed",
                  {{"width", size->Width}, {"height", size->Height}, {"dataSize", data.size()}});
  return base::Ok();
}

// The first call opens the encoder and later ones append to it until a submission takes it.
// `record` runs under zeroing_mu_, so it must neither call ZeroLater nor submit.
base::Status Queue::ZeroLater(const std::function<void(CommandEncoder&)>& record) {
  auto device = device_.lock();
  if (device == nullptr || device->Handle() == 0) return base::NewError("vulkan: device destroyed");
  std::lock_guard lock(zeroing_mu_);
  if (zeroing_ == nullptr) {
    const CommandEncoderDescriptor desc{.Label = "zero-new-resources"};
    auto enc = device->CreateCommandEncoder(&desc);
    if (!enc) return base::Errorf("CreateCommandEncoder failed: {}", enc.error());
    auto encoder = std::dynamic_pointer_cast<CommandEncoder>(*enc);
    if (encoder == nullptr) return base::NewError("unexpected encoder type");
    if (auto s = encoder->BeginEncoding(desc.Label); !s) return base::Errorf("BeginEncoding failed: {}", s.error());
    encoder->ReleaseRecordingHold();
    // Stored only after encoding began, so a failure above leaves zeroing_ null and the next call
    // starts afresh.
    zeroing_ = std::move(encoder);
    zeroing_pending_.store(true, std::memory_order_release);
  }
  record(*zeroing_);
  return base::Ok();
}

// Moves the encoder out under zeroing_mu_ but ends it outside, so other threads can begin new
// zeroing meanwhile. On success the pending flag stays set, as nothing is submitted yet.
base::Result<std::shared_ptr<CommandBuffer>> Queue::takeZeroing() {
  std::shared_ptr<CommandEncoder> encoder;
  {
    std::lock_guard lock(zeroing_mu_);
    encoder = std::move(zeroing_);
    zeroing_.reset();
  }
  if (encoder == nullptr) return std::shared_ptr<CommandBuffer>();
  auto cb = encoder->EndEncoding();
  // This encoding will not be submitted, so the flag is settled here; callers return the error
  // without calling zeroingSubmitted.
  if (!cb) {
    zeroingSubmitted();
    return base::Errorf("vulkan: zeroing new resources: {}", cb.error());
  }
  return std::dynamic_pointer_cast<CommandBuffer>(*cb);
}

void Queue::zeroingSubmitted() {
  std::lock_guard lock(zeroing_mu_);
  // ZeroLater does not need mu_, so another thread may have opened a new encoder since the take.
  // Clearing the flag then would make FlushZeroing skip it.
  if (zeroing_ == nullptr) zeroing_pending_.store(false, std::memory_order_release);
}

base::Status Queue::FlushZeroing() {
  // With nothing pending, this returns without waiting for mu_.
  if (!zeroing_pending_.load(std::memory_order_acquire)) return base::Ok();
  auto device = device_.lock();
  if (device == nullptr || device->Handle() == 0 || device->Tracker() == nullptr) {
    return base::NewError("vulkan: device destroyed");
  }
  uint64_t submitted = 0;
  {
    std::lock_guard lock(mu_);
    auto zeroing = takeZeroing();
    if (!zeroing) return zeroing.error();
    // Another caller took the zeroing after the flag was read. Taking and submitting share one
    // hold of mu_, so it has already been handed to the tracker.
    if (*zeroing == nullptr) return base::Ok();
    const vk::CommandBuffer handle = (*zeroing)->Handle();
    SubmitRequest request;
    request.CommandBuffers = {&handle, 1};
    auto value = device->Tracker()->Submit(handle_, request);
    if (value) (*zeroing)->MarkSubmitted(*value);
    device->FreeCommandBuffer(*zeroing);
    zeroingSubmitted();
    if (!value) return value.error();
    submitted = *value;
  }
  // Waits after mu_ is released, so other threads can submit and present meanwhile.
  return device->Tracker()->WaitForValue(submitted, kTransferWait);
}

void Queue::DropZeroing() {
  std::lock_guard lock(zeroing_mu_);
  if (zeroing_ != nullptr) zeroing_->DiscardEncoding();
  zeroing_.reset();
  zeroing_pending_.store(false, std::memory_order_release);
}

// Taking staging_mu_ lets an upload in progress finish first. The device is passed in because
// device_ can no longer be locked once its last owner is gone.
void Queue::ReleaseStaging(Device& device) {
  std::lock_guard lock(staging_mu_);
  if (staging_ != nullptr) device.DestroyBuffer(staging_);
  staging_.reset();
  staging_size_ = 0;
}

// Goes through Submit, so pending zeroing runs ahead of the recorded commands. After a timeout the
// work may still be running, and the caller must not reuse what it touches.
base::Status Queue::SubmitAndWait(std::string_view label, const std::function<void(CommandEncoder&)>& record) {
  auto device = device_.lock();
  if (device == nullptr || device->Handle() == 0) return base::NewError("vulkan: device destroyed");
  const CommandEncoderDescriptor desc{.Label = std::string(label)};
  auto enc = device->CreateCommandEncoder(&desc);
  if (!enc) return base::Errorf("CreateCommandEncoder failed: {}", enc.error());
  auto encoder = std::dynamic_pointer_cast<CommandEncoder>(*enc);
  if (encoder == nullptr) return base::NewError("unexpected encoder type");
  if (auto s = encoder->BeginEncoding(label); !s) return base::Errorf("BeginEncoding failed: {}", s.error());
  record(*encoder);
  auto cb = encoder->EndEncoding();
  if (!cb) return base::Errorf("EndEncoding failed: {}", cb.error());

  auto fence = device->CreateFence();
  if (!fence) {
    device->FreeCommandBuffer(*cb);
    return base::Errorf("CreateFence failed: {}", fence.error());
  }
  // Destroys the fence on every path out, including a failed submission or a timeout.
  struct FenceGuard {
    Device& device;
    std::shared_ptr<hal::Fence> fence;
    ~FenceGuard() { device.DestroyFence(fence); }
  } fence_guard{*device, *fence};
  const std::shared_ptr<hal::CommandBuffer> cbs[] = {*cb};
  auto submitted = Submit(cbs, *fence, 1);
  // Submitted or not, the pool goes back; a submitted one is reset only once it completed,
  // even after a timeout below.
  device->FreeCommandBuffer(*cb);
  if (!submitted) return base::Errorf("Submit failed: {}", submitted.error());
  auto reached = device->Wait(*fence, 1, kTransferWait);
  // The wait has three results: an error, false for a timeout, and true once the value was
  // reached.
  if (!reached) return reached.error();
  if (!*reached) return base::Errorf("{} not complete after 60s: {}", label, ErrTimeout);
  return base::Ok();
}

base::Status Queue::Present(const std::shared_ptr<hal::Surface>& surface, const std::shared_ptr<hal::SurfaceTexture>&) {
  auto s = std::dynamic_pointer_cast<Surface>(surface);
  if (s == nullptr) return base::NewError("vulkan: surface is not a Vulkan surface");
  std::lock_guard lock(mu_);
  const std::shared_ptr<Swapchain> swapchain = s->Swapchain();
  if (swapchain == nullptr) return base::NewError("vulkan: surface not configured");
  // Runs with mu_ held, so the swapchain must not call back into Submit, which would deadlock.
  auto status = swapchain->Present(*this);
  // The frame is over even when presenting failed, so later submissions stop looking for its
  // image. A different active swapchain is left in place.
  if (active_swapchain_.lock() == swapchain) active_swapchain_.reset();
  return status;
}

}  // namespace strova::hal::vulkan
