// The core's command encoder: owns one HAL recording, enforces the order of passes and
// finishing, and moves into an error state on a recorded failure.
//
//   auto enc = device->CreateCommandEncoder("frame");
//   auto pass = (*enc)->BeginRenderPass(&desc);
//   (*pass)->Draw(3, 1, 0, 0);
//   (void)(*pass)->End();
//   base::Result<CoreCommandBuffer> cb = (*enc)->Finish();
//   if (!cb) (*enc)->Discard();   // gives the HAL recording back
//
// Lock order: the encoder's mutex, then the device's snatch lock. Pass encoders take no
// mutex and are used from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/enum.h"
#include "base/error.h"
#include "strova/core/device.h"
#include "strova/hal/hal.h"

namespace strova::core {

enum class CommandEncoderStatus : int32_t {
  Recording = 0,
  Locked = 1,
  Finished = 2,
  Error = 3,
  Consumed = 4,
};
// "Recording" .. "Consumed", or "Unknown(n)".
std::string ToString(CommandEncoderStatus s);

// The pass state of the hub's command-encoder record.
enum class CommandEncoderPassState : int64_t {
  Recording = 0,
  InRenderPass = 1,
  InComputePass = 2,
  Finished = 3,
  Error = 4,
};
std::string ToString(CommandEncoderPassState s);

enum class BufferUses : uint32_t {
  None = 0,
  Vertex = 2,
  Index = 4,
  Uniform = 8,
  Storage = 16,
  Indirect = 32,
  CopySrc = 64,
  CopyDst = 128,
};
BASE_BITSET_OPERATORS(BufferUses)

enum class TextureUses : uint32_t {
  None = 0,
  Sampled = 2,
  Storage = 4,
  RenderAttachment = 8,
  CopySrc = 16,
  CopyDst = 32,
};
BASE_BITSET_OPERATORS(TextureUses)

// A refused begin, end or finish: "cannot <operation>: encoder in <status> state".
class EncoderStateError : public base::ErrorNode {
 public:
  EncoderStateError(std::string operation, CommandEncoderStatus status)
      : Operation(std::move(operation)), Status(status) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.EncoderStateError"; }

  std::string Operation;
  CommandEncoderStatus Status;
};

inline const base::Error& ErrWrongPassEnded = base::Sentinel(base::NewError("wrong pass being ended"));
inline const base::Error& ErrNilRenderPassDescriptor =
    base::Sentinel(base::NewError("render pass descriptor is nil"));

class CoreCommandEncoder;
class CoreRenderPassEncoder;
class CoreComputePassEncoder;

// The state of one recording that passes to its command buffer.
struct CommandBufferMutable {
  std::vector<hal::BufferBarrier> pendingBufferBarriers;
  std::vector<hal::TextureBarrier> pendingTextureBarriers;
  std::map<const Buffer*, BufferUses> usedBuffers;
  std::map<const Texture*, TextureUses> usedTextures;
  std::variant<std::monostate, std::shared_ptr<CoreRenderPassEncoder>,
               std::shared_ptr<CoreComputePassEncoder>>
      activePass;
};

struct CoreCommandBuffer {
  std::shared_ptr<hal::CommandBuffer> raw;
  std::shared_ptr<Device> device;
  CommandBufferMutable mutable_;
  std::string label;
};

class TextureView {
 public:
  std::shared_ptr<hal::TextureView> HAL;
};

// Attachment and pass records over a view type, shared with the public interface, whose
// views are its own objects.
template <class ViewT>
struct BasicRenderPassColorAttachment {
  std::shared_ptr<ViewT> View;
  std::shared_ptr<ViewT> ResolveTarget;
  proxel::LoadOp LoadOp{};
  proxel::StoreOp StoreOp{};
  proxel::Color ClearValue;
};

template <class ViewT>
struct BasicRenderPassDepthStencilAttachment {
  std::shared_ptr<ViewT> View;
  proxel::LoadOp DepthLoadOp{};
  proxel::StoreOp DepthStoreOp{};
  float DepthClearValue = 0.0f;
  bool DepthReadOnly = false;
  proxel::LoadOp StencilLoadOp{};
  proxel::StoreOp StencilStoreOp{};
  uint32_t StencilClearValue = 0;
  bool StencilReadOnly = false;
};

template <class ViewT>
struct BasicRenderPassDescriptor {
  std::string Label;
  std::vector<BasicRenderPassColorAttachment<ViewT>> ColorAttachments;
  std::optional<BasicRenderPassDepthStencilAttachment<ViewT>> DepthStencilAttachment;
};

using RenderPassColorAttachment = BasicRenderPassColorAttachment<TextureView>;
using RenderPassDepthStencilAttachment = BasicRenderPassDepthStencilAttachment<TextureView>;
using RenderPassDescriptor = BasicRenderPassDescriptor<TextureView>;

struct CoreComputePassDescriptor {
  std::string Label;
};

class CoreCommandEncoder : public std::enable_shared_from_this<CoreCommandEncoder> {
 public:
  CoreCommandEncoder(std::shared_ptr<hal::CommandEncoder> raw, std::shared_ptr<Device> device,
                     std::string label);

  // The HAL encoder, or null once the device was destroyed or the encoder discarded.
  // Takes no mutex and ignores the status.
  std::shared_ptr<hal::CommandEncoder> RawEncoder() const;
  // The same under a hold the caller has of the device's snatch lock, which keeps the
  // encoder alive while it is held.
  hal::CommandEncoder* RawEncoder(const SnatchGuard& guard) const;

  // `desc` null records and returns ErrNilRenderPassDescriptor.
  base::Result<std::shared_ptr<CoreRenderPassEncoder>> BeginRenderPass(
      const RenderPassDescriptor* desc);
  base::Status EndRenderPass(const CoreRenderPassEncoder* pass);
  // `desc` may be null (empty label).
  base::Result<std::shared_ptr<CoreComputePassEncoder>> BeginComputePass(
      const CoreComputePassDescriptor* desc);
  base::Status EndComputePass(const CoreComputePassEncoder* pass);
  base::Result<CoreCommandBuffer> Finish();

  // Starts a new recording, on a HAL encoder of its own, on an encoder whose last
  // recording finished, so that a finished encoder serves again rather than a new one
  // being made. The caller holds the only reference to the encoder. Errors, changing
  // nothing: those of Device::CreateCommandEncoder.
  base::Status Restart(std::string label);

  // Gives the HAL recording back when it will not be finished: ends an open HAL pass,
  // then discards the encoding. Does nothing once the recording was ended or
  // discarded, so it is safe after a failed Finish and on every drop.
  void Discard();

  // Moves to Error, whatever the status, and records `err` unless an earlier error is
  // recorded: Error() names the first failure.
  void SetError(base::Error err);

  CommandEncoderStatus Status() const { return status_.load(); }
  std::optional<base::Error> Error() const;
  const std::string& Label() const { return label_; }
  const std::shared_ptr<core::Device>& Device() const { return device_; }

 private:
  base::Error StateError(std::string_view operation) const;
  // Records `err` under mu_ (unless an error is recorded already) and returns it.
  base::Error RecordLocked(base::Error err);
  // Moves to Locked with a new pass over `raw` as the active one; under mu_.
  template <class Pass, class Raw>
  std::shared_ptr<Pass> OpenPass(Raw raw);
  template <class Pass>
  base::Status EndPass(const Pass* pass, std::string_view operation);

  // Never taken out: a destroyed device is seen through the device itself. Replaced only
  // by Restart.
  std::shared_ptr<hal::CommandEncoder> raw_;
  std::shared_ptr<core::Device> device_;
  std::atomic<CommandEncoderStatus> status_{CommandEncoderStatus::Recording};
  mutable std::mutex mu_;
  CommandBufferMutable mutable_;
  std::optional<base::Error> error_;
  std::string label_;
  // Set once EndEncoding or DiscardEncoding was called on the HAL encoder.
  std::atomic<bool> hal_done_{false};
};

// What both pass encoders share: the HAL pass, the encoder that opened it and the
// ended flag. A pass forwards nothing once ended or once its device is gone.
template <class HalPass>
class CorePassEncoder {
 public:
  bool ended() const { return ended_; }
  // The HAL pass for calls the core does not wrap; null once ended or the device is gone.
  HalPass* RawPass() const { return Usable(); }

 public:
  CorePassEncoder(std::shared_ptr<HalPass> raw, std::weak_ptr<CoreCommandEncoder> encoder,
                  std::shared_ptr<core::Device> device)
      : raw_(std::move(raw)), encoder_(std::move(encoder)), device_(std::move(device)) {}

 protected:
  // The HAL pass when it may be used: present, not ended, device alive.
  HalPass* Usable() const {
    if (ended_ || !raw_ || !device_->IsValid()) return nullptr;
    return raw_.get();
  }

  // Ends the HAL pass once, then hands the pass back to the encoder through `end`.
  template <class End>
  base::Status EndOnce(End&& end) {
    if (ended_) return base::Ok();
    if (HalPass* p = Usable()) p->End();
    ended_ = true;
    std::shared_ptr<CoreCommandEncoder> enc = encoder_.lock();
    return enc ? end(*enc) : base::Ok();
  }

  friend class CoreCommandEncoder;
  std::shared_ptr<HalPass> raw_;
  std::weak_ptr<CoreCommandEncoder> encoder_;
  std::shared_ptr<core::Device> device_;
  bool ended_ = false;
};

class CoreRenderPassEncoder : public CorePassEncoder<hal::RenderPassEncoder> {
 public:
  using CorePassEncoder::CorePassEncoder;

  void SetVertexBuffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer, uint64_t offset);
  void SetIndexBuffer(const std::shared_ptr<Buffer>& buffer, proxel::IndexFormat format,
                      uint64_t offset);
  void SetViewport(float x, float y, float width, float height, float min_depth,
                   float max_depth);
  void SetScissorRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  void SetStencilReference(uint32_t reference);
  void Draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
            uint32_t first_instance);
  void DrawIndexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                   int32_t base_vertex, uint32_t first_instance);
  // Ends the HAL pass once; a second call returns no error and does nothing.
  base::Status End();

 private:
  template <class Call>
  void WithBuffer(const std::shared_ptr<Buffer>& buffer, Call&& call);
};

class CoreComputePassEncoder : public CorePassEncoder<hal::ComputePassEncoder> {
 public:
  using CorePassEncoder::CorePassEncoder;

  void Dispatch(uint32_t x, uint32_t y, uint32_t z);
  base::Status End();
};

}  // namespace strova::core
