/*
 * Takes one HAL recording from its start, through render and compute passes, to a command buffer
 * or a discard. The status steers it: Recording lets a pass begin or the encoder finish, an open
 * pass holds it at Locked until that pass ends, and a recorded failure turns it to Error, where
 * begin, end and finish are refused. Pass encoders forward their commands straight to the HAL pass
 * and come back to the encoder only to end or to report a destroyed device. The separate flag
 * hal_done_ tells whether the HAL recording was already ended or discarded, whatever the status
 * says.
 */
#include "strova/core/command_encoder.h"

#include <fmt/format.h>

#include "strova/core/errors.h"
#include "strova/core/hub.h"

namespace strova::core {

std::string ToString(CommandEncoderStatus s) {
  switch (s) {
    case CommandEncoderStatus::Recording: return "Recording";
    case CommandEncoderStatus::Locked: return "Locked";
    case CommandEncoderStatus::Finished: return "Finished";
    case CommandEncoderStatus::Error: return "Error";
    case CommandEncoderStatus::Consumed: return "Consumed";
  }
  // Reached only by a value outside the enumerators, which a cast can make: 9 gives "Unknown(9)".
  return fmt::format("Unknown({})", static_cast<int32_t>(s));
}

std::string ToString(CommandEncoderPassState s) {
  switch (s) {
    case CommandEncoderPassState::Recording: return "Recording";
    case CommandEncoderPassState::InRenderPass: return "InRenderPass";
    case CommandEncoderPassState::InComputePass: return "InComputePass";
    case CommandEncoderPassState::Finished: return "Finished";
    case CommandEncoderPassState::Error: return "Error";
  }
  return fmt::format("Unknown({})", static_cast<int64_t>(s));
}

std::string EncoderStateError::Message() const {
  return fmt::format("cannot {}: encoder in {} state", Operation, ToString(Status));
}

namespace {

// The callback moves `cause` out through a reference, so it has to run before this function
// returns.
base::Error HALFailure(const std::string& label, base::Error cause) {
  return MakeCreationError<CreateCommandEncoderError>(
      CreateCommandEncoderErrorKind::HAL, label,
      [&](CreateCommandEncoderError& e) { e.HALError = std::move(cause); });
}

// Starts a recording on `raw`; a CreateCommandEncoderError when it cannot.
base::Status BeginRecording(hal::CommandEncoder& raw, const std::string& label) {
  // The cause is formatted in as an error, not as text, so base::Is still finds it, for example
  // hal::ErrDeviceLost, behind the added words.
  if (base::Status st = raw.BeginEncoding(label); !st) {
    return HALFailure(label, base::Errorf("failed to begin encoding: {}", st.error()));
  }
  return base::Ok();
}

// A HAL encoder of `device` that began recording, or a CreateCommandEncoderError. The
// caller holds a read guard on the device's snatch lock.
base::Result<std::shared_ptr<hal::CommandEncoder>> BeginHALEncoder(hal::Device& device,
                                                                   const std::string& label) {
  auto hal_failure = [&](base::Error cause) { return HALFailure(label, std::move(cause)); };
  hal::CommandEncoderDescriptor desc{label};
  base::Result<std::shared_ptr<hal::CommandEncoder>> raw = device.CreateCommandEncoder(&desc);
  if (!raw) return hal_failure(raw.error());
  if (base::Status st = BeginRecording(**raw, label); !st) return st.error();
  return raw;
}

}  // namespace

base::Result<std::shared_ptr<CoreCommandEncoder>> Device::CreateCommandEncoder(
    std::string label) {
  if (!IsValid()) return ErrDeviceDestroyed;
  // Destroy may run between the IsValid test and this hold, which is why the HAL device is fetched
  // and tested again under the guard. The guard then lasts until the new encoder is recording and
  // tracked.
  SnatchGuard guard = snatch_lock_->Read();
  std::shared_ptr<hal::Device> hal_device = Raw(guard);
  if (!hal_device) return ErrDeviceDestroyed;
  base::Result<std::shared_ptr<hal::CommandEncoder>> raw = BeginHALEncoder(*hal_device, label);
  if (!raw) return raw.error();
  // `label` is moved only here, after the HAL encoder has been given it.
  auto enc = std::make_shared<CoreCommandEncoder>(std::move(*raw), shared_from_this(),
                                                  std::move(label));
  // The object's address is the tracking key. Finish removes the entry and Restart adds it again
  // under the same address.
  trackResource(reinterpret_cast<uintptr_t>(enc.get()), "CommandEncoder");
  return enc;
}

CoreCommandEncoder::CoreCommandEncoder(std::shared_ptr<hal::CommandEncoder> raw,
                                       std::shared_ptr<core::Device> device, std::string label)
    : raw_(std::move(raw)), device_(std::move(device)), label_(std::move(label)) {}

// Reads raw_ without mu_. That holds because only Restart replaces raw_, and Restart requires that
// nobody else has a reference to the encoder.
std::shared_ptr<hal::CommandEncoder> CoreCommandEncoder::RawEncoder() const {
  if (hal_done_.load()) return nullptr;
  SnatchGuard guard = device_->SnatchLock()->Read();
  if (!device_->Raw(guard)) return nullptr;
  return raw_;
}

hal::CommandEncoder* CoreCommandEncoder::RawEncoder(const SnatchGuard&) const {
  // The device had its HAL device when the encoder was made; Destroy marks it invalid
  // before it takes the HAL device out under the exclusive hold, which waits for the
  // caller's.
  if (hal_done_.load() || !device_->IsValid()) return nullptr;
  return raw_.get();
}

// Builds a refusal without recording it: a call made in the wrong state leaves status_ and error_
// as they were, while RecordLocked changes both.
base::Error CoreCommandEncoder::StateError(std::string_view operation) const {
  return base::MakeError<EncoderStateError>(std::string(operation), status_.load());
}

base::Error CoreCommandEncoder::RecordLocked(base::Error err) {
  // The first failure is what the caller must mend; later ones usually follow from it.
  if (!error_) error_ = err;
  status_.store(CommandEncoderStatus::Error);
  // The caller gets the failure of its own call, even when error_ keeps an earlier one.
  return err;
}

// Called with mu_ held. The encoder owns the pass through activePass, so the pass gets only a weak
// reference back; a shared one would form a cycle that keeps both alive while the pass is open.
template <class Pass, class Raw>
std::shared_ptr<Pass> CoreCommandEncoder::OpenPass(Raw raw) {
  status_.store(CommandEncoderStatus::Locked);
  auto out = std::make_shared<Pass>(std::move(raw), weak_from_this(), device_);
  mutable_.activePass = out;
  return out;
}

namespace {

// Runs `begin` on the HAL encoder under a read guard; ErrDeviceDestroyed when the
// device is gone, so nothing reaches a destroyed device's encoder.
template <class Begin>
auto BeginOnHAL(Device& device, hal::CommandEncoder& raw, Begin&& begin)
    -> base::Result<decltype(begin(std::declval<hal::CommandEncoder&>()))> {
  // The hold covers `begin` itself, so the HAL device cannot be taken out halfway through the
  // call. What `begin` returns is wrapped once more: the outer result tells whether the device was
  // alive, the inner value is the HAL's own answer.
  SnatchGuard guard = device.SnatchLock()->Read();
  if (!device.IsValid()) return ErrDeviceDestroyed;  // see RawEncoder
  return begin(raw);
}

}  // namespace

base::Result<std::shared_ptr<CoreRenderPassEncoder>> CoreCommandEncoder::BeginRenderPass(
    const RenderPassDescriptor* desc) {
  std::lock_guard lock(mu_);
  // Tested before `desc`, so a null descriptor on a Locked encoder gives the state error and
  // records nothing. Only in Recording does it turn the encoder to Error.
  if (status_.load() != CommandEncoderStatus::Recording) return StateError("begin render pass");
  if (!desc) return RecordLocked(ErrNilRenderPassDescriptor);

  // A missing view, such as an unset resolve target, is passed on as a null HAL view.
  auto hal_view = [](const std::shared_ptr<TextureView>& v) {
    return v ? v->HAL : nullptr;
  };
  hal::RenderPassDescriptor hal_desc;
  hal_desc.Label = desc->Label;
  for (const RenderPassColorAttachment& a : desc->ColorAttachments) {
    // Filled by position: the order of the values must follow the fields of the HAL struct. The
    // same goes for the depth-stencil attachment below.
    hal_desc.ColorAttachments.push_back(hal::RenderPassColorAttachment{
        hal_view(a.View), hal_view(a.ResolveTarget), a.LoadOp, a.StoreOp, a.ClearValue});
  }
  if (const auto& ds = desc->DepthStencilAttachment) {
    hal_desc.DepthStencilAttachment = hal::RenderPassDepthStencilAttachment{
        hal_view(ds->View), ds->DepthLoadOp,   ds->DepthStoreOp,      ds->DepthClearValue,
        ds->DepthReadOnly,  ds->StencilLoadOp, ds->StencilStoreOp,    ds->StencilClearValue,
        ds->StencilReadOnly};
  }

  auto pass = BeginOnHAL(*device_, *raw_, [&](hal::CommandEncoder& enc) {
    return enc.BeginRenderPass(&hal_desc);
  });
  // The status is still Recording here. It becomes Locked only in OpenPass, once there is a HAL
  // pass to hold.
  if (!pass) return RecordLocked(pass.error());
  return OpenPass<CoreRenderPassEncoder>(std::move(*pass));
}

base::Result<std::shared_ptr<CoreComputePassEncoder>> CoreCommandEncoder::BeginComputePass(
    const CoreComputePassDescriptor* desc) {
  std::lock_guard lock(mu_);
  if (status_.load() != CommandEncoderStatus::Recording) {
    return StateError("begin compute pass");
  }
  // Built even when `desc` is null, so the HAL always receives a descriptor.
  hal::ComputePassDescriptor hal_desc;
  if (desc) hal_desc.Label = desc->Label;
  auto pass = BeginOnHAL(*device_, *raw_, [&](hal::CommandEncoder& enc) {
    return enc.BeginComputePass(&hal_desc);
  });
  if (!pass) return RecordLocked(pass.error());
  return OpenPass<CoreComputePassEncoder>(std::move(*pass));
}

// Gives the encoder back to Recording when `pass` is the open one. The variant is asked by type
// first, so ending a compute pass while a render pass is open fails there; a pass of the same type
// is then compared by address. `pass` is never dereferenced, and null matches nothing.
// ErrWrongPassEnded leaves the encoder Locked with its pass still open, and is not recorded.
template <class Pass>
base::Status CoreCommandEncoder::EndPass(const Pass* pass, std::string_view operation) {
  std::lock_guard lock(mu_);
  if (status_.load() != CommandEncoderStatus::Locked) return StateError(operation);
  const auto* active = std::get_if<std::shared_ptr<Pass>>(&mutable_.activePass);
  if (!active || active->get() != pass) return ErrWrongPassEnded;
  status_.store(CommandEncoderStatus::Recording);
  mutable_.activePass = std::monostate{};
  return base::Ok();
}

// The encoder's half of CoreRenderPassEncoder::End, which has ended the HAL pass by the time it
// calls this. Nothing here touches the HAL.
base::Status CoreCommandEncoder::EndRenderPass(const CoreRenderPassEncoder* pass) {
  return EndPass(pass, "end render pass");
}

base::Status CoreCommandEncoder::EndComputePass(const CoreComputePassEncoder* pass) {
  return EndPass(pass, "end compute pass");
}

base::Result<CoreCommandBuffer> CoreCommandEncoder::Finish() {
  std::lock_guard lock(mu_);
  if (status_.load() != CommandEncoderStatus::Recording) return StateError("finish");
  auto cb = BeginOnHAL(*device_, *raw_, [&](hal::CommandEncoder& enc) {
    // Set before EndEncoding is called, so a failed call counts as done too and a later Discard
    // leaves the HAL encoder alone. When the device is already gone this callback does not run and
    // the flag stays false.
    hal_done_.store(true);
    return enc.EndEncoding();
  });
  // Two layers to test: first whether the device was alive, then whether EndEncoding succeeded.
  if (!cb) return RecordLocked(cb.error());
  if (!*cb) return RecordLocked((*cb).error());
  status_.store(CommandEncoderStatus::Finished);
  untrackResource(reinterpret_cast<uintptr_t>(this));
  // The recorded state moves into the command buffer, but label_ is copied because Label() still
  // serves it afterwards.
  return CoreCommandBuffer{std::move(**cb), device_, std::move(mutable_), label_};
}

base::Status CoreCommandEncoder::Restart(std::string label) {
  // The caller holds the only reference: no other thread reaches the encoder.
  if (status_.load() != CommandEncoderStatus::Finished) {
    return base::NewError("strova: only a finished command encoder records again");
  }
  {
    // The hold spans the validity test and the HAL calls, and ends with this block, before the
    // encoder's own fields are reset.
    SnatchGuard guard = device_->SnatchLock()->Read();
    if (!device_->IsValid()) return ErrDeviceDestroyed;
    if (raw_->Reusable()) {
      // Its last recording was handed over at Finish: it records the next one itself.
      if (base::Status st = BeginRecording(*raw_, label); !st) return st;
    } else {
      std::shared_ptr<hal::Device> hal_device = device_->Raw(guard);
      if (!hal_device) return ErrDeviceDestroyed;
      base::Result<std::shared_ptr<hal::CommandEncoder>> raw = BeginHALEncoder(*hal_device, label);
      if (!raw) return raw.error();
      // Replaced only after the new HAL encoder has begun recording, so a failure above keeps the
      // old one.
      raw_ = std::move(*raw);
    }
  }
  // The error returns all lie above this line: a failed restart leaves the encoder Finished, with
  // its old label.
  label_ = std::move(label);
  error_.reset();
  // Finish moved the state out: emptied in place rather than made anew.
  mutable_.pendingBufferBarriers.clear();
  mutable_.pendingTextureBarriers.clear();
  mutable_.usedBuffers.clear();
  mutable_.usedTextures.clear();
  mutable_.activePass = std::monostate{};
  // Lets RawEncoder and Discard act again, now on the new recording.
  hal_done_.store(false);
  status_.store(CommandEncoderStatus::Recording);
  trackResource(reinterpret_cast<uintptr_t>(this), "CommandEncoder");
  return base::Ok();
}

void CoreCommandEncoder::Discard() {
  // Once ended or discarded, the HAL recording stays so: nothing to lock for.
  if (hal_done_.load()) return;
  std::lock_guard lock(mu_);
  // Two threads can both pass the unlocked test above. The exchange under mu_ picks one of them to
  // do the work, and also catches a Finish that ended the recording in between.
  if (hal_done_.exchange(true)) return;
  SnatchGuard guard = device_->SnatchLock()->Read();
  // Null once the device is gone. The HAL calls are then skipped, while the pass and the status
  // are still closed off below.
  hal::CommandEncoder* enc = device_->Raw(guard) ? raw_.get() : nullptr;
  // An open pass is ended first: the HAL takes nothing between a pass's begin and End.
  std::visit(
      [&](auto& pass) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(pass)>, std::monostate>) {
          // A pass can be ended and still be the active one: when its End came in the Error state,
          // the HAL pass was ended but EndPass refused to clear it. The flag keeps it from being
          // ended twice.
          if (!pass->ended_ && pass->raw_ && enc) pass->raw_->End();
          pass->ended_ = true;
        }
      },
      mutable_.activePass);
  mutable_.activePass = std::monostate{};
  if (enc) enc->DiscardEncoding();
  guard.Release();
  const CommandEncoderStatus s = status_.load();
  // An encoder already in Error keeps its first failure. One that was still usable gets an error
  // now, so later begins and Finish are refused.
  if (s == CommandEncoderStatus::Recording || s == CommandEncoderStatus::Locked) {
    if (!error_) error_ = base::NewError("command encoder discarded");
    status_.store(CommandEncoderStatus::Error);
  }
}

void CoreCommandEncoder::SetError(base::Error err) {
  std::lock_guard lock(mu_);
  (void)RecordLocked(std::move(err));
}

std::optional<base::Error> CoreCommandEncoder::Error() const {
  std::lock_guard lock(mu_);
  return error_;
}

template <class Call>
void CoreRenderPassEncoder::WithBuffer(const std::shared_ptr<Buffer>& buffer, Call&& call) {
  // Dropped without an error, like other commands on an ended pass.
  if (ended_ || !buffer || !raw_) return;
  SnatchGuard guard = device_->SnatchLock()->Read();
  if (!device_->Raw(guard)) {
    // SetError takes the encoder's mutex, which comes before the snatch lock in the lock order.
    // Keeping the guard here could deadlock with a thread that holds the mutex and waits for the
    // snatch lock.
    guard.Release();
    if (auto enc = encoder_.lock()) enc->SetError(ErrDeviceDestroyed);
    return;
  }
  // A destroyed buffer has no HAL buffer left, and the call is skipped. The guard stays held while
  // the HAL pass uses the buffer.
  if (std::shared_ptr<hal::Buffer> hb = buffer->Raw(guard)) call(*raw_, hb);
}

void CoreRenderPassEncoder::SetVertexBuffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer,
                                            uint64_t offset) {
  WithBuffer(buffer, [&](hal::RenderPassEncoder& p, const std::shared_ptr<hal::Buffer>& hb) {
    p.SetVertexBuffer(slot, hb, offset);
  });
}

void CoreRenderPassEncoder::SetIndexBuffer(const std::shared_ptr<Buffer>& buffer,
                                           proxel::IndexFormat format, uint64_t offset) {
  WithBuffer(buffer, [&](hal::RenderPassEncoder& p, const std::shared_ptr<hal::Buffer>& hb) {
    p.SetIndexBuffer(hb, format, offset);
  });
}

void CoreRenderPassEncoder::SetViewport(float x, float y, float width, float height,
                                        float min_depth, float max_depth) {
  // Usable gives null for an ended pass or an invalid device, and the command is dropped silently.
  // Unlike WithBuffer, this route does not put ErrDeviceDestroyed on the encoder.
  if (auto* p = Usable()) p->SetViewport(x, y, width, height, min_depth, max_depth);
}

void CoreRenderPassEncoder::SetScissorRect(uint32_t x, uint32_t y, uint32_t width,
                                           uint32_t height) {
  if (auto* p = Usable()) p->SetScissorRect(x, y, width, height);
}

void CoreRenderPassEncoder::SetStencilReference(uint32_t reference) {
  if (auto* p = Usable()) p->SetStencilReference(reference);
}

void CoreRenderPassEncoder::Draw(uint32_t vertex_count, uint32_t instance_count,
                                 uint32_t first_vertex, uint32_t first_instance) {
  if (auto* p = Usable()) p->Draw(vertex_count, instance_count, first_vertex, first_instance);
}

void CoreRenderPassEncoder::DrawIndexed(uint32_t index_count, uint32_t instance_count,
                                        uint32_t first_index, int32_t base_vertex,
                                        uint32_t first_instance) {
  if (auto* p = Usable()) {
    p->DrawIndexed(index_count, instance_count, first_index, base_vertex, first_instance);
  }
}

base::Status CoreRenderPassEncoder::End() {
  // The HAL pass is ended before the encoder is asked, so an error returned from here, such as one
  // for an encoder in Error, does not mean that the HAL pass is still open.
  return EndOnce([this](CoreCommandEncoder& enc) { return enc.EndRenderPass(this); });
}

void CoreComputePassEncoder::Dispatch(uint32_t x, uint32_t y, uint32_t z) {
  if (auto* p = Usable()) p->Dispatch(x, y, z);
}

base::Status CoreComputePassEncoder::End() {
  return EndOnce([this](CoreCommandEncoder& enc) { return enc.EndComputePass(this); });
}

}  // namespace strova::core
