// The queue (submission and transfers) and the fence operations of a device.
#include <mutex>

#include <fmt/format.h>

#include "strova/checks.h"
#include "strova/core/formats.h"
#include "strova/strova.h"

namespace strova {

// Tells a queue that has no HAL queue (a plain error) from one whose device was released
// (ErrReleased). Submissions and transfers ask it before they dereference device_ or call into the
// HAL, so those later lines do not test the pointers again.
base::Status Queue::usable() const {
  if (!hal_) return base::NewError("strova: queue not available");
  // After Device.Release the HAL queue and device are destroyed.
  if (!device_ || !device_->IsValid()) return ErrReleased;
  return base::Ok();
}

// Checks the list, marks it consumed, then fills `out` with the raw HAL buffers. `out.all` only
// borrows: from the command buffer itself when there is one, from `out.list` otherwise. So `out`
// and `buffers` must both stay in place until the HAL's Submit returns.
base::Status Queue::take(const std::vector<std::shared_ptr<CommandBuffer>>& buffers,
                         RawBuffers& out) {
  // The result is held back until after the marking loop. Marking first would make check() refuse
  // the list, since it takes a Consumed status as already submitted.
  base::Status checked = check(buffers);
  // A submission consumes its command buffers, refused or not: none is submitted twice.
  for (const std::shared_ptr<CommandBuffer>& cb : buffers) {
    if (cb) cb->status_ = core::CommandEncoderStatus::Consumed;
  }
  if (!checked) return checked;
  if (buffers.size() == 1) {
    out.all = std::span(&buffers[0]->core_.raw, 1);
  } else {
    out.list.reserve(buffers.size());
    for (const std::shared_ptr<CommandBuffer>& cb : buffers) out.list.push_back(cb->core_.raw);
    out.all = out.list;
  }
  return base::Ok();
}

base::Status Queue::check(const std::vector<std::shared_ptr<CommandBuffer>>& buffers) const {
  for (size_t i = 0; i < buffers.size(); ++i) {
    const std::shared_ptr<CommandBuffer>& cb = buffers[i];
    if (!cb) return base::Errorf("strova: command buffer at index {} is nil", i);
    if (cb->status_ == core::CommandEncoderStatus::Consumed || cb->freed_) {
      return base::Errorf("strova: command buffer at index {} was already submitted or freed", i);
    }
    if (!cb->device_ || cb->device_->core_ != device_) {
      return base::Errorf("strova: command buffer at index {} belongs to another device", i);
    }
    // The status test above cannot catch a repeat, because take() marks buffers only after this
    // check. For {a, b, a} the loop stops at i = 2, j = 0 and reports that index 2 repeats index
    // 0.
    for (size_t j = 0; j < i; ++j) {
      if (buffers[j] == cb) {
        return base::Errorf("strova: command buffer at index {} repeats index {}", i, j);
      }
    }
    // Asked at submission rather than while recording, because a resource can be destroyed or
    // mapped between the two. firstUnsubmittable also follows what a handle uses, so a destroyed
    // buffer is found through the bind group that binds it.
    for (const detail::HandleRef& h : cb->used_.list()) {
      const detail::SharedHandle* d = h->firstUnsubmittable();
      if (d == nullptr) continue;
      // The handle returned is destroyed or mapped, so past this test it can only be mapped.
      if (d->destroyed()) {
        return base::Errorf("strova: command buffer at index {} uses a destroyed {}", i,
                            d->kind());
      }
      return base::Errorf("strova: command buffer at index {} uses a mapped buffer; a "
                          "submission may use only unmapped buffers", i);
    }
  }
  return base::Ok();
}

base::Status Queue::Submit(const std::vector<std::shared_ptr<CommandBuffer>>& buffers) {
  if (base::Status st = usable(); !st) return st;
  RawBuffers raws;
  if (base::Status st = take(buffers, raws); !st) return st;
  uint64_t value = 0;
  {
    // Taking the value and submitting are one step under the lock, so values reach the HAL in
    // rising order. Without it, one thread could take 5, another take 6 and submit first, and the
    // fence would be given 6 before 5.
    std::lock_guard lock(submitMu_);
    value = fenceValue_.fetch_add(1) + 1;
    if (base::Status st = hal_->Submit(raws.all, fence_, value); !st) {
      return base::Errorf("strova: submit failed: {}", st.error());
    }
  }
  // An empty submission carries no work to wait for.
  if (buffers.empty()) return base::Ok();
  // The wait runs outside submitMu_, so other threads can submit meanwhile. A false result is a
  // timeout, not an error of the HAL, and gets its own message below.
  base::Result<bool> reached = halDevice_->Wait(fence_, value, defaultSubmitTimeout);
  if (!reached) return base::Errorf("strova: wait failed: {}", reached.error());
  // The GPU may still use the buffers: they stay consumed but unfreed.
  if (!*reached) return base::Errorf("strova: wait failed: {}", ErrTimeout);
  for (const std::shared_ptr<CommandBuffer>& cb : buffers) cb->free(*halDevice_);
  return base::Ok();
}

// Does not wait or free, unlike Submit: the HAL is given the caller's fence and value. The command
// buffers stay consumed and keep their handles until they are passed to Device::FreeCommandBuffer.
// A null fence is allowed and is passed on as null.
base::Status Queue::SubmitWithFence(const std::vector<std::shared_ptr<CommandBuffer>>& buffers,
                                    const std::shared_ptr<Fence>& fence, uint64_t value) {
  if (base::Status st = usable(); !st) return st;
  if (fence && (fence->released() || fence->device()->core_ != device_)) {
    return base::NewError("strova: SubmitWithFence: fence is released or of another device");
  }
  RawBuffers raws;
  if (base::Status st = take(buffers, raws); !st) return st;
  if (base::Status st = hal_->Submit(raws.all, fence ? fence->HAL_() : nullptr, value); !st) {
    return base::Errorf("strova: submit failed: {}", st.error());
  }
  return base::Ok();
}

base::Status Queue::WriteBuffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                                std::span<const uint8_t> data) {
  if (!hal_ || !buffer) return base::NewError("strova: WriteBuffer: queue or buffer is nil");
  if (base::Status st = usable(); !st) return st;
  if (buffer->device()->core_ != device_) {
    return base::NewError("strova: WriteBuffer: buffer belongs to another device");
  }
  // Held through the write, which then borrows the HAL buffer rather than copying a
  // reference to it.
  if (!device_->SnatchLock()) return base::NewError("strova: WriteBuffer: no HAL buffer");
  // While this guard lives, the buffer's HAL object cannot be taken away. `hb` below is a
  // reference that is valid only under the guard, so the guard must last through the HAL write.
  const core::SnatchGuard guard = device_->SnatchLock()->Read();
  const std::shared_ptr<hal::Buffer>& hb = buffer->halBuffer(guard);
  if (!hb) return base::NewError("strova: WriteBuffer: no HAL buffer");
  if (!proxel::Contains(buffer->Usage(), proxel::BufferUsage::CopyDst)) {
    return base::NewError("strova: WriteBuffer: buffer lacks CopyDst usage");
  }
  if (buffer->Core()->mapState() != core::BufferMapState::Idle) {
    return base::NewError("strova: WriteBuffer: the buffer is mapped; a queue write needs an "
                          "unmapped buffer");
  }
  // With a 16-byte buffer, 8 bytes at offset 8 fit, and 8 bytes at offset 12 are refused because
  // they would end at 20.
  if (!detail::RangeInside(offset, data.size(), buffer->Size())) {
    return base::Errorf("strova: WriteBuffer: {} bytes at offset {} past the buffer's {} bytes",
                        data.size(), offset, buffer->Size());
  }
  if (offset % 4 != 0 || data.size() % 4 != 0) {
    return base::Errorf("strova: WriteBuffer: offset {} and size {} must be multiples of 4", offset,
                        data.size());
  }
  return hal_->WriteBuffer(hb, offset, data);
}

base::Status Queue::ReadBuffer(const std::shared_ptr<Buffer>& buffer, uint64_t offset,
                               std::span<uint8_t> data) {
  if (base::Status st = usable(); !st) return st;
  if (!buffer) return base::NewError("strova: buffer is nil");
  if (buffer->device()->core_ != device_) {
    return base::NewError("strova: ReadBuffer: buffer belongs to another device");
  }
  if (!device_->SnatchLock()) return ErrReleased;
  const core::SnatchGuard guard = device_->SnatchLock()->Read();  // as in WriteBuffer
  const std::shared_ptr<hal::Buffer>& hb = buffer->halBuffer(guard);
  if (!hb) return ErrReleased;
  if (!proxel::Contains(buffer->Usage(), proxel::BufferUsage::MapRead)) {
    return base::NewError("strova: ReadBuffer: buffer lacks MapRead usage");
  }
  if (!detail::RangeInside(offset, data.size(), buffer->Size())) {
    return base::Errorf("strova: ReadBuffer: {} bytes at offset {} past the buffer's {} bytes",
                        data.size(), offset, buffer->Size());
  }
  return hal_->ReadBuffer(hb, offset, data);
}

base::Status Queue::WriteTexture(const ImageCopyTexture* dst, std::span<const uint8_t> data,
                                 const ImageDataLayout* layout, const Extent3D* size) {
  if (!hal_ || !dst) return base::NewError("strova: WriteTexture: queue or destination is nil");
  if (base::Status st = usable(); !st) return st;
  const std::shared_ptr<Texture>& tex = dst->Texture;
  if (!tex || tex->released() || !tex->HAL_() || tex->device()->core_ != device_) {
    return base::NewError("strova: WriteTexture: destination texture is invalid");
  }
  if (!layout) return base::NewError("strova: WriteTexture: layout is nil");
  if (!size) return base::NewError("strova: WriteTexture: size is nil");
  if (!proxel::Contains(tex->Usage(), proxel::TextureUsage::CopyDst)) {
    return base::NewError("strova: WriteTexture: destination texture lacks CopyDst usage");
  }
  // Backends store depth in formats of their own (24-bit, or a float the driver packs),
  // so written bytes would not read back alike: depth and stencil come from passes.
  if (proxel::IsDepthStencil(tex->Format())) {
    return base::Errorf("strova: WriteTexture: depth or stencil format {} cannot be written; "
                        "clear or draw it in a render pass", proxel::ToString(tex->Format()));
  }
  // Depth and stencil formats were refused above, so the format here is a colour format and the
  // message can say so.
  if (!core::CopyableAspect(tex->Format(), dst->Aspect)) {
    return base::Errorf("strova: WriteTexture: aspect {} is not an aspect of colour format {}",
                        proxel::ToString(dst->Aspect), proxel::ToString(tex->Format()));
  }
  if (auto why = detail::ImageCopyError(*tex, dst->Aspect, dst->MipLevel, dst->Origin, *size,
                                        *layout, data.size())) {
    return base::Errorf("strova: WriteTexture: {}", *why);
  }
  const hal::ImageCopyTexture hd{tex->HAL_(), dst->MipLevel, dst->Origin, dst->Aspect};
  return hal_->WriteTexture(&hd, data, layout, size);
}

// ---------------------------------------------------------------------------------------
// Fences and command buffers of a device.

base::Result<std::shared_ptr<Fence>> Device::CreateFence() {
  const Creation creation(*this);
  if (!creation.admitted()) return ErrReleased;
  base::Result<std::shared_ptr<hal::Device>> d = usable();
  if (!d) return d.error();
  base::Result<std::shared_ptr<hal::Fence>> f = (*d)->CreateFence();
  if (!f) return base::Errorf("strova: failed to create fence: {}", f.error());
  // The fence holds a reference to this device, which fenceTarget later compares with the device
  // it is called on.
  return std::make_shared<Fence>(std::move(*f), shared_from_this());
}

// The common gate of the three fence calls below. A null fence, a released one and one of another
// device all give ErrReleased. The HAL device comes back as a shared pointer, so it stays alive
// through the caller's use of it.
base::Result<std::shared_ptr<hal::Device>> Device::fenceTarget(
    const std::shared_ptr<Fence>& fence) const {
  if (released_ || !fence || fence->released() || fence->device().get() != this) {
    return ErrReleased;
  }
  return usable();
}

base::Status Device::ResetFence(const std::shared_ptr<Fence>& fence) {
  base::Result<std::shared_ptr<hal::Device>> d = fenceTarget(fence);
  if (!d) return d.error();
  return (*d)->ResetFence(fence->HAL_());
}

base::Result<bool> Device::GetFenceStatus(const std::shared_ptr<Fence>& fence) {
  base::Result<std::shared_ptr<hal::Device>> d = fenceTarget(fence);
  if (!d) return d.error();
  return (*d)->GetFenceStatus(fence->HAL_());
}

// A false result means the value was not reached within the timeout, which is how Submit reads the
// same HAL call. The timeout is in nanoseconds.
base::Result<bool> Device::WaitForFence(const std::shared_ptr<Fence>& fence, uint64_t value,
                                        int64_t timeout_ns) {
  base::Result<std::shared_ptr<hal::Device>> d = fenceTarget(fence);
  if (!d) return d.error();
  return (*d)->Wait(fence->HAL_(), value, std::chrono::nanoseconds(timeout_ns));
}

// Invalid, foreign and already freed buffers are ignored without an error. For a submitted buffer
// the caller must know that the GPU has finished, for example from the fence given to
// SubmitWithFence, since free() drops the handles that keep its resources.
void Device::FreeCommandBuffer(const std::shared_ptr<CommandBuffer>& buffer) {
  if (released_ || !buffer || buffer->freed_ || buffer->device_.get() != this) return;
  std::shared_ptr<hal::Device> d = halDevice();
  if (!d || !buffer->core_.raw) return;
  buffer->free(*d);
}

// freed_ is set even when there was no raw buffer. Queue::check and Device::FreeCommandBuffer both
// test it, which keeps a freed buffer from being submitted or freed again.
void CommandBuffer::free(hal::Device& device) {
  if (core_.raw) device.FreeCommandBuffer(core_.raw);
  freed_ = true;
  // The GPU is done with what the recording used.
  used_.clear();
}

}  // namespace strova
