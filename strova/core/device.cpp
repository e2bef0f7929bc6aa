/*
 * Creates and destroys devices backed by a HAL, registers HAL-less device records in the hub,
 * checks requested features and limits against an adapter, and makes buffers. The HAL device sits
 * in a holder guarded by the device's snatch lock: creating a buffer holds that lock shared across
 * the HAL call, while destroying a device or a resource holds it exclusively and takes the handle
 * out. A buffer keeps its device alive, shares its lock, and records which of its chunks were
 * written. Once a device is destroyed, creation through it is refused, and destroying its
 * resources makes no HAL call.
 */
#include "strova/core/device.h"

#include <atomic>
#include <bit>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/record_pool.h"
#include "strova/core/errors.h"
#include "strova/core/hub.h"

namespace strova::core {
namespace {

std::mutex hook_mu;
// Keeps the normal destroy path down to one atomic load, with hook_mu left alone unless a hook is
// set.
std::atomic<bool> hook_set{false};  // tests only: the hook is looked at when set
// Callers hold hook_mu while they touch the returned reference.
std::function<void()>& DestroyWindowHook() {
  static std::function<void()> hook;
  return hook;
}

// The hook is copied under hook_mu and called after the lock is dropped, so a hook that sets or
// clears the hook itself does not deadlock on the non-recursive mutex.
void RunDestroyWindowHook() {
  if (!hook_set.load(std::memory_order_acquire)) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = DestroyWindowHook();
  }
  // The hook may have been cleared between the flag's load and the lock; calling an empty
  // std::function would throw.
  if (hook) hook();
}

// The HAL destruction operation of each kind.
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::Buffer>& o) { d.DestroyBuffer(o); }
// HeldResource<T>::Destroy picks among these overloads by the type of its pointer, so a new
// resource kind needs one here before it can be instantiated.
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::Texture>& o) { d.DestroyTexture(o); }
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::Sampler>& o) { d.DestroySampler(o); }
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::BindGroupLayout>& o) {
  d.DestroyBindGroupLayout(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::PipelineLayout>& o) {
  d.DestroyPipelineLayout(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::BindGroup>& o) {
  d.DestroyBindGroup(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::ShaderModule>& o) {
  d.DestroyShaderModule(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::RenderPipeline>& o) {
  d.DestroyRenderPipeline(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::ComputePipeline>& o) {
  d.DestroyComputePipeline(o);
}
void DestroyOn(hal::Device& d, const std::shared_ptr<hal::QuerySet>& o) {
  d.DestroyQuerySet(o);
}

}  // namespace

namespace detail {
void SetDestroyWindowHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  // The flag is set before the move, which leaves `hook` unspecified. A reader that already sees
  // the flag still waits on hook_mu, so it finds the new hook in place.
  hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  DestroyWindowHook() = std::move(hook);
}
}  // namespace detail

// Records made by CreateDevice have no holder at all, hence the test on raw_ before asking it for
// the handle.
std::shared_ptr<hal::Device> Device::Raw(const SnatchGuard& guard) const {
  return raw_ ? raw_->Get(guard) : nullptr;
}

hal::Device* Device::RawExclusive(const ExclusiveSnatchGuard& guard) const {
  return raw_ ? raw_->Peek(guard) : nullptr;
}

// The flag sits behind a shared pointer, so copies of a record see a Destroy made through any one
// of them. A record that was never given a flag counts as not valid.
bool Device::IsValid() const { return valid_ && valid_->load(); }

// The flag falls first, so new creations are turned away without waiting for the lock. The
// exclusive hold then waits for creations already inside their shared hold. A creation that passed
// the flag earlier but locks later finds the handle gone.
void Device::Destroy() {
  if (valid_) valid_->store(false);
  untrackResource(reinterpret_cast<uintptr_t>(this));
  if (!snatch_lock_ || !raw_) return;
  ExclusiveSnatchGuard guard = snatch_lock_->Write();
  if (std::shared_ptr<hal::Device> d = raw_->Snatch(guard)) d->Destroy();
  guard.Release();
}

// The device has to live in a shared_ptr, since CreateBuffer calls shared_from_this. The Adapter
// and Queue ids keep their defaults here; only the adapter record is copied in.
std::shared_ptr<Device> NewDevice(std::shared_ptr<hal::Device> raw, const Adapter& adapter,
                                  proxel::Features features, std::string label,
                                  const proxel::Limits* limits) {
  auto d = std::make_shared<Device>();
  d->raw_ = NewSnatchable(std::move(raw));
  d->adapter_ = adapter;
  d->snatch_lock_ = NewSnatchLock();
  d->Label = std::move(label);
  d->Features = features;
  if (limits) d->Limits = *limits;
  d->valid_ = std::make_shared<std::atomic<bool>>(true);
  trackResource(reinterpret_cast<uintptr_t>(d.get()), "Device");
  return d;
}

// For example, Limit "MaxBindGroups", Requested 8 and Adapter 4 with AboveAdapter give "required
// limit MaxBindGroups of 8 exceeds the adapter's 4".
std::string RequiredLimitError::Message() const {
  switch (Why) {
    case Reason::AboveAdapter:
      return fmt::format("required limit {} of {} exceeds the adapter's {}", Limit, Requested, Adapter);
    case Reason::BelowAdapterAlignment:
      return fmt::format("required limit {} of {} is below the adapter's alignment {}", Limit, Requested, Adapter);
    case Reason::NotPowerOfTwo:
      return fmt::format("required limit {} of {} is not a power of two", Limit, Requested);
  }
  // Reached only when Why holds a value outside the enumerators.
  return "required limit " + Limit;
}

base::Status CheckRequiredFeatures(proxel::Features required, proxel::Features adapter) {
  const uint64_t missing = required.Bits & ~adapter.Bits;
  if (missing == 0) return base::Ok();
  // ANDing a value with its two's complement negation keeps the lowest set bit. With required
  // 0b1110 and adapter 0b0010, missing is 0b1100 and the bit reported is 0b0100.
  const auto f = static_cast<proxel::Feature>(missing & (~missing + 1));
  const std::string_view name = proxel::ToString(f);
  // A bit without a name is printed in hex, so the message still tells which one was asked for.
  return base::Errorf("adapter does not support required feature: {}",
                      name == "Unknown" ? fmt::format("{:#x}", base::ToUnderlying(f)) : std::string(name));
}

// Alignments are checked first, then the 32-bit maxima, then the 64-bit ones, each in table order,
// which decides the error reported when several limits fail. A limit is checked only if a table
// lists it, so a new field in proxel::Limits needs an entry here.
base::Status CheckRequiredLimits(const proxel::Limits& required, const proxel::Limits& adapter) {
  using L = proxel::Limits;
  using R = RequiredLimitError::Reason;
  const auto refuse = [](std::string_view limit, R why, uint64_t requested, uint64_t granted) {
    auto e = std::make_shared<RequiredLimitError>();
    e->Limit = limit;
    e->Why = why;
    e->Requested = requested;
    e->Adapter = granted;
    return base::Error(std::move(e));
  };
  // A lower alignment is the better one; it must still be a power of two.
  constexpr std::pair<std::string_view, uint32_t L::*> kAlignments[] = {
      {"MinUniformBufferOffsetAlignment", &L::MinUniformBufferOffsetAlignment},
      {"MinStorageBufferOffsetAlignment", &L::MinStorageBufferOffsetAlignment},
  };
  for (const auto& [name, field] : kAlignments) {
    const uint32_t want = required.*field;
    // Zero has no bit set and is refused here too. Against an adapter alignment of 256, 384 fails
    // as not a power of two, 128 fails below as too low, and 512 passes.
    if (!std::has_single_bit(want)) return refuse(name, R::NotPowerOfTwo, want, adapter.*field);
    if (want < adapter.*field) return refuse(name, R::BelowAdapterAlignment, want, adapter.*field);
  }
  // Every other limit is a maximum.
  constexpr std::pair<std::string_view, uint32_t L::*> kMaxima32[] = {
      {"MaxTextureDimension1D", &L::MaxTextureDimension1D},
      {"MaxTextureDimension2D", &L::MaxTextureDimension2D},
      {"MaxTextureDimension3D", &L::MaxTextureDimension3D},
      {"MaxTextureArrayLayers", &L::MaxTextureArrayLayers},
      {"MaxBindGroups", &L::MaxBindGroups},
      {"MaxBindGroupsPlusVertexBuffers", &L::MaxBindGroupsPlusVertexBuffers},
      {"MaxBindingsPerBindGroup", &L::MaxBindingsPerBindGroup},
      {"MaxDynamicUniformBuffersPerPipelineLayout", &L::MaxDynamicUniformBuffersPerPipelineLayout},
      {"MaxDynamicStorageBuffersPerPipelineLayout", &L::MaxDynamicStorageBuffersPerPipelineLayout},
      {"MaxSampledTexturesPerShaderStage", &L::MaxSampledTexturesPerShaderStage},
      {"MaxSamplersPerShaderStage", &L::MaxSamplersPerShaderStage},
      {"MaxStorageBuffersPerShaderStage", &L::MaxStorageBuffersPerShaderStage},
      {"MaxStorageTexturesPerShaderStage", &L::MaxStorageTexturesPerShaderStage},
      {"MaxUniformBuffersPerShaderStage", &L::MaxUniformBuffersPerShaderStage},
      {"MaxVertexBuffers", &L::MaxVertexBuffers},
      {"MaxVertexAttributes", &L::MaxVertexAttributes},
      {"MaxVertexBufferArrayStride", &L::MaxVertexBufferArrayStride},
      {"MaxInterStageShaderVariables", &L::MaxInterStageShaderVariables},
      {"MaxColorAttachments", &L::MaxColorAttachments},
      {"MaxColorAttachmentBytesPerSample", &L::MaxColorAttachmentBytesPerSample},
      {"MaxComputeWorkgroupStorageSize", &L::MaxComputeWorkgroupStorageSize},
      {"MaxComputeInvocationsPerWorkgroup", &L::MaxComputeInvocationsPerWorkgroup},
      {"MaxComputeWorkgroupSizeX", &L::MaxComputeWorkgroupSizeX},
      {"MaxComputeWorkgroupSizeY", &L::MaxComputeWorkgroupSizeY},
      {"MaxComputeWorkgroupSizeZ", &L::MaxComputeWorkgroupSizeZ},
      {"MaxComputeWorkgroupsPerDimension", &L::MaxComputeWorkgroupsPerDimension},
      {"MaxPushConstantSize", &L::MaxPushConstantSize},
      {"MaxNonSamplerBindings", &L::MaxNonSamplerBindings},
  };
  // Kept apart because a pointer to a uint64_t member has a different type from one to a uint32_t
  // member.
  constexpr std::pair<std::string_view, uint64_t L::*> kMaxima64[] = {
      {"MaxUniformBufferBindingSize", &L::MaxUniformBufferBindingSize},
      {"MaxStorageBufferBindingSize", &L::MaxStorageBufferBindingSize},
      {"MaxBufferSize", &L::MaxBufferSize},
  };
  for (const auto& [name, field] : kMaxima32) {
    if (required.*field > adapter.*field) return refuse(name, R::AboveAdapter, required.*field, adapter.*field);
  }
  for (const auto& [name, field] : kMaxima64) {
    if (required.*field > adapter.*field) return refuse(name, R::AboveAdapter, required.*field, adapter.*field);
  }
  return base::Ok();
}

// The checks all come before the first registration, so a refused request leaves nothing in the
// hub to undo.
base::Result<ID<deviceMarker>> CreateDevice(ID<adapterMarker> adapter_id,
                                            const proxel::DeviceDescriptor* desc) {
  Hub& hub = GetGlobal().Hub();
  base::Result<Adapter> adapter = hub.GetAdapter(adapter_id);
  if (!adapter) return base::Errorf("invalid adapter: {}", adapter.error());

  proxel::DeviceDescriptor defaults;
  defaults.RequiredLimits = proxel::DefaultLimits();
  // The defaults go through the same limit check, so a null descriptor can still fail on an
  // adapter that grants less than they ask.
  const proxel::DeviceDescriptor& d = desc ? *desc : defaults;

  proxel::Features features;
  for (proxel::Feature f : d.RequiredFeatures) {
    if (!adapter->Features.Contains(f)) {
      return base::Errorf("adapter does not support required feature: {}", f);
    }
    features.Insert(f);
  }
  if (base::Status st = CheckRequiredLimits(d.RequiredLimits, adapter->Limits); !st) return st.error();

  const std::string queue_label = d.Label + " Queue";
  // Queue and device name each other by id, so one must be registered incomplete. The queue goes
  // first with an empty device id, and is updated once the device has its own.
  ID<queueMarker> queue_id = hub.RegisterQueue(Queue{ID<deviceMarker>{}, queue_label});
  // No holder, snatch lock or valid flag is set, so IsValid is false for this record and
  // CreateBuffer on it returns ErrDeviceDestroyed.
  Device record;
  record.Adapter = adapter_id;
  record.Queue = queue_id;
  record.Label = d.Label;
  record.Features = features;
  record.Limits = d.RequiredLimits;
  ID<deviceMarker> device_id = hub.RegisterDevice(std::move(record));
  // Both registrations are taken back on failure, so no half-linked pair stays behind. Their own
  // results are dropped in favour of the first error.
  if (base::Status st = hub.UpdateQueue(queue_id, Queue{device_id, queue_label}); !st) {
    (void)hub.UnregisterDevice(device_id);
    (void)hub.UnregisterQueue(queue_id);
    return base::Errorf("failed to update queue: {}", st.error());
  }
  return device_id;
}

base::Result<std::shared_ptr<Buffer>> Device::CreateBuffer(const proxel::BufferDescriptor* desc) {
  // Also protects the use of snatch_lock_ below: NewDevice sets the lock along with the flag, so a
  // valid device has one.
  if (!IsValid()) return ErrDeviceDestroyed;
  using K = CreateBufferErrorKind;
  if (!desc) return MakeCreationError<CreateBufferError>(K::EmptyUsage, "");
  const proxel::BufferDescriptor& d = *desc;
  if (d.Size == 0) return MakeCreationError<CreateBufferError>(K::ZeroSize, d.Label);
  // Rounding up to a multiple of 4 must not wrap: sizes in the top three values of the
  // range count as too large even where the limit admits them.
  if (d.Size > Limits.MaxBufferSize || d.Size > UINT64_MAX - 3) {
    return MakeCreationError<CreateBufferError>(K::MaxBufferSize, d.Label,
                                                [&](CreateBufferError& e) {
                                                  e.RequestedSize = d.Size;
                                                  e.MaxSize = Limits.MaxBufferSize;
                                                });
  }
  if (d.Usage == proxel::BufferUsage::None) {
    return MakeCreationError<CreateBufferError>(K::EmptyUsage, d.Label);
  }
  if (proxel::ContainsUnknownBits(d.Usage)) {
    return MakeCreationError<CreateBufferError>(K::InvalidUsage, d.Label);
  }
  if (proxel::Contains(d.Usage, proxel::BufferUsage::MapRead) &&
      proxel::Contains(d.Usage, proxel::BufferUsage::MapWrite)) {
    return MakeCreationError<CreateBufferError>(K::MapReadWriteExclusive, d.Label);
  }
  // The HAL size is rounded up to a multiple of 4: 5 becomes 8, and 8 stays 8.
  hal::BufferDescriptor hal_desc{d.Label, (d.Size + 3) & ~uint64_t{3}, d.Usage,
                                 d.MappedAtCreation};

  // Held until the function returns, so Device::Destroy cannot take the HAL device away during the
  // HAL call or before the buffer record is built.
  SnatchGuard guard = snatch_lock_->Read();
  std::shared_ptr<hal::Device> hal_device = Raw(guard);
  // Destroy may have run between the IsValid check and taking the lock; this second look under the
  // lock is the one that decides.
  if (!hal_device) return ErrDeviceDestroyed;
  base::Result<std::shared_ptr<hal::Buffer>> raw = hal_device->CreateBuffer(&hal_desc);
  if (!raw) {
    return MakeCreationError<CreateBufferError>(
        K::HAL, d.Label, [&](CreateBufferError& e) { e.HALError = raw.error(); });
  }
  // The record gets the unrounded size, which also sets the range its init tracker covers.
  std::shared_ptr<Buffer> buffer =
      NewBuffer(std::move(*raw), shared_from_this(), d.Usage, d.Size, d.Label);
  // A buffer mapped at creation starts out Mapped with its whole range counted as written.
  if (d.MappedAtCreation) {
    buffer->map_state_ = BufferMapState::Mapped;
    buffer->initTracker().MarkInitialized(0, d.Size);
  }
  return buffer;
}

// Counts a partial last chunk without adding to size, which could wrap: 4096 bytes give 1 chunk,
// 4097 give 2, and 0 give none. The in-place bits serve up to 262144 bytes; one byte more makes 65
// chunks and needs the separate vector.
BufferInitTracker::BufferInitTracker(uint64_t size)
    : chunks_(size / kChunkSize + (size % kChunkSize != 0)) {
  if (chunks_ > 64) {
    large_ = std::make_unique<Large>();
    large_->bits.assign(chunks_, false);
  }
}

void BufferInitTracker::MarkInitialized(uint64_t offset, uint64_t size) {
  // An end that would wrap is held at UINT64_MAX, and the clamp to chunks_ below then cuts it to
  // the buffer.
  const uint64_t end = size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
  const uint64_t first = offset / kChunkSize;
  // `last` is exclusive and rounded up. Offset 4000 with size 200 ends at 4200, so first is 0 and
  // last is 2, marking chunks 0 and 1.
  const uint64_t last = std::min<uint64_t>(end / kChunkSize + (end % kChunkSize != 0), chunks_);
  // Covers ranges that start past the end. It also keeps first under 64 for the in-place bits, so
  // the shift by first is defined.
  if (first >= last) return;
  if (large_) {
    // vector<bool> packs many chunks into one word, so even writes to different chunks would race
    // without the lock.
    std::lock_guard lock(large_->mu);
    for (uint64_t i = first; i < last; ++i) large_->bits[i] = true;
    return;
  }
  // Bits first..last-1; last is at most 64.
  const uint64_t below_last = last == 64 ? ~uint64_t{0} : (uint64_t{1} << last) - 1;
  // With first 1 and last 3, below_last is 0b111 and the mask is 0b110. A last of 64 is treated
  // apart above because shifting a 64-bit value by 64 is undefined. The atomic OR keeps bits that
  // other threads set at the same time.
  small_.fetch_or(below_last & ~((uint64_t{1} << first) - 1), std::memory_order_acq_rel);
}

size_t BufferInitTracker::ChunkCount() const { return chunks_; }

bool BufferInitTracker::IsInitialized(size_t chunk) const {
  // Besides answering for chunks past the end, this keeps the shift below under 64.
  if (chunk >= chunks_) return false;
  if (large_) {
    std::lock_guard lock(large_->mu);
    return large_->bits[chunk];
  }
  return ((small_.load(std::memory_order_acquire) >> chunk) & 1) != 0;
}

template <class T>
void HeldResource<T>::Destroy() {
  untrackResource(reinterpret_cast<uintptr_t>(this));
  if (!device_ || !device_->SnatchLock()) return;
  // Has to run before the exclusive hold is taken: a hook that destroys the device needs the same
  // lock and would deadlock under it.
  RunDestroyWindowHook();
  // One exclusive hold: the device is fetched under it, so a handle never reaches a
  // device destroyed before the hold was had.
  ExclusiveSnatchGuard guard = device_->SnatchLock()->Write();
  hal::Device* hal_device = device_->RawExclusive(guard);
  // With the device already destroyed, the object is left in raw_ and no HAL call is made.
  if (!hal_device) return;
  // Snatching empties raw_, so a repeated Destroy gets null and the HAL object is destroyed once.
  if (std::shared_ptr<T> obj = raw_.Snatch(guard)) DestroyOn(*hal_device, obj);
  guard.Release();
}

// Destroy's body is visible only here, so each kind has to be instantiated in this list. It pairs
// with the extern template declarations in the header; a new kind goes in both.
template class HeldResource<hal::Buffer>;
template class HeldResource<hal::Texture>;
template class HeldResource<hal::Sampler>;
template class HeldResource<hal::BindGroupLayout>;
template class HeldResource<hal::PipelineLayout>;
template class HeldResource<hal::BindGroup>;
template class HeldResource<hal::ShaderModule>;
template class HeldResource<hal::RenderPipeline>;
template class HeldResource<hal::ComputePipeline>;
template class HeldResource<hal::QuerySet>;

Buffer::Buffer(std::shared_ptr<hal::Buffer> raw, std::shared_ptr<Device> device,
               proxel::BufferUsage usage, uint64_t size, std::string label)
    : HeldResource(std::move(raw), std::move(device), std::move(label)),
      usage_(usage),
      size_(size),
      init_tracker_(size) {}

std::shared_ptr<Buffer> NewBuffer(std::shared_ptr<hal::Buffer> raw, std::shared_ptr<Device> device,
                                  proxel::BufferUsage usage, uint64_t size, std::string label) {
  // The record comes from a pool, as buffers are made in large numbers.
  auto b = base::MakePooled<Buffer>(std::move(raw), std::move(device), usage, size,
                                    std::move(label));
  // The address is the tracking key, and HeldResource::Destroy passes its own `this` to untrack
  // it. The two match while HeldResource is Buffer's first base.
  trackResource(reinterpret_cast<uintptr_t>(b.get()), "Buffer");
  return b;
}

}  // namespace strova::core
