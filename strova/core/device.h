// The core's device and the resource records hanging off it.
//
// A Device owns its HAL device in a snatchable holder guarded by the device's snatch
// lock. Creating through the device holds the lock shared across the HAL call;
// destroying takes the handle out under the exclusive lock, so a handle is destroyed
// once and never used afterwards:
//
//   std::shared_ptr<Device> dev = NewDevice(hal_device, adapter, features, "main", &limits);
//   base::Result<std::shared_ptr<Buffer>> buf = dev->CreateBuffer(&desc);
//   (*buf)->Destroy();
//   dev->Destroy();
//
// Device records are also stored by value in the hub: everything a copy must share
// (holder, lock, valid flag) sits behind shared pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxel/records.h"
#include "proxel/types.h"
#include "strova/core/id.h"
#include "strova/core/snatch.h"
#include "strova/hal/hal.h"

namespace strova::core {

class CoreCommandEncoder;

// An adapter as the hub keeps it. The mock adapter has no HAL adapter.
struct Adapter {
  proxel::AdapterInfo Info;
  proxel::Features Features;
  proxel::Limits Limits;
  proxel::Backend Backend{};
  std::shared_ptr<hal::Adapter> halAdapter;
  std::shared_ptr<const hal::Capabilities> halCapabilities;
};

// A device's queue as the hub keeps it.
struct Queue {
  ID<deviceMarker> Device;
  std::string Label;
};

using TrackerIndex = uint32_t;
inline constexpr TrackerIndex InvalidTrackerIndex = 4294967295u;

struct TrackingData {
  TrackerIndex index = InvalidTrackerIndex;
};

// Per-device tracker index allocators; nothing in this system needs any.
struct TrackerIndexAllocators {};

class Device : public std::enable_shared_from_this<Device> {
 public:
  ID<adapterMarker> Adapter;
  ID<queueMarker> Queue;
  std::string Label;
  proxel::Features Features;
  proxel::Limits Limits;

  // The HAL device, or null for a HAL-less device or after Destroy. The caller holds
  // `guard` on this device's snatch lock.
  std::shared_ptr<hal::Device> Raw(const SnatchGuard& guard) const;
  // False for a HAL-less registered device and after Destroy.
  bool IsValid() const;
  // Null for a HAL-less registered device.
  core::SnatchLock* SnatchLock() const { return snatch_lock_.get(); }
  const core::Adapter& AdapterRecord() const { return adapter_; }
  const core::Queue& QueueRecord() const { return queue_; }
  void SetQueue(core::Queue q) { queue_ = std::move(q); }

  // Final; repeating it does nothing. Resources of the device destroyed later reach no
  // backend.
  void Destroy();

  // Errors: ErrDeviceDestroyed or a CreateBufferError.
  base::Result<std::shared_ptr<class Buffer>> CreateBuffer(const proxel::BufferDescriptor* desc);
  // Errors: ErrDeviceDestroyed or a CreateCommandEncoderError.
  base::Result<std::shared_ptr<CoreCommandEncoder>> CreateCommandEncoder(std::string label);

 private:
  friend std::shared_ptr<Device> NewDevice(std::shared_ptr<hal::Device>, const core::Adapter&,
                                           proxel::Features, std::string,
                                           const proxel::Limits*);
  template <class T>
  friend class HeldResource;

  // Read under the exclusive hold, where Raw's shared guard cannot be had; valid while
  // the hold lasts.
  hal::Device* RawExclusive(const ExclusiveSnatchGuard& guard) const;

  std::shared_ptr<Snatchable<hal::Device>> raw_;
  core::Adapter adapter_;
  core::Queue queue_;
  std::shared_ptr<core::SnatchLock> snatch_lock_;
  TrackerIndexAllocators tracker_indices_;
  std::shared_ptr<std::atomic<bool>> valid_;
};

// Makes a device around an opened HAL device; `limits` may be null (all zero).
std::shared_ptr<Device> NewDevice(std::shared_ptr<hal::Device> raw, const Adapter& adapter,
                                  proxel::Features features, std::string label,
                                  const proxel::Limits* limits);

// A device request that asks for a limit the adapter does not grant: a maximum above the
// adapter's, an alignment below the adapter's, or an alignment that is not a power of two.
class RequiredLimitError : public base::ErrorNode {
 public:
  enum class Reason { AboveAdapter, BelowAdapterAlignment, NotPowerOfTwo };
  std::string Limit;  // the field's name, as in proxel::Limits
  Reason Why{};
  uint64_t Requested = 0;
  uint64_t Adapter = 0;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.RequiredLimitError"; }
};

// Checks `required` against what `adapter` grants; the first limit that breaks a rule
// gives a RequiredLimitError.
base::Status CheckRequiredLimits(const proxel::Limits& required, const proxel::Limits& adapter);

// Checks `required` against the features `adapter` offers: the lowest bit the adapter
// lacks, one that names no feature included, fails as "adapter does not support required
// feature: <name>".
base::Status CheckRequiredFeatures(proxel::Features required, proxel::Features adapter);

// Registers a HAL-less device and its queue in the hub for `adapter_id`; `desc` may be
// null (empty label, no features, the default limits).
base::Result<ID<deviceMarker>> CreateDevice(ID<adapterMarker> adapter_id,
                                            const proxel::DeviceDescriptor* desc);

// Which 4096-byte chunks of a buffer were written. Chunks only go from false to true.
class BufferInitTracker {
 public:
  static constexpr uint64_t kChunkSize = 4096;
  explicit BufferInitTracker(uint64_t size);

  // Marks every chunk that [offset, offset + size) touches; chunks past the end are
  // ignored.
  void MarkInitialized(uint64_t offset, uint64_t size);
  size_t ChunkCount() const;
  bool IsInitialized(size_t chunk) const;

 private:
  struct Large {
    mutable std::mutex mu;
    std::vector<bool> bits;
  };
  uint64_t chunks_ = 0;
  // Buffers of up to 64 chunks (nearly all) keep their bits in place, bit i for chunk i;
  // bigger ones apart, under a lock.
  std::atomic<uint64_t> small_{0};
  std::unique_ptr<Large> large_;
};

// A resource record holding its HAL object; T is the HAL interface. Destroy takes the
// object out once and destroys it through the device's HAL device.
template <class T>
class HeldResource {
 public:
  HeldResource(std::shared_ptr<T> raw, std::shared_ptr<Device> device, std::string label)
      : raw_(std::move(raw)), device_(std::move(device)), label_(std::move(label)) {}
  virtual ~HeldResource() = default;

  // Null once destroyed. The caller holds `guard` on the device's snatch lock, for as long
  // as it uses the object without a copy.
  const std::shared_ptr<T>& Raw(const SnatchGuard& guard) const {
    return raw_.Get(guard);
  }
  const std::shared_ptr<Device>& device() const { return device_; }
  const std::string& label() const { return label_; }

  void Destroy();

 private:
  // In place rather than shared: resources are made by the thousand.
  Snatchable<T> raw_;  // holds null for a record made without a HAL object
  std::shared_ptr<Device> device_;
  std::string label_;
  TrackingData tracking_data_;
};

extern template class HeldResource<hal::Buffer>;
extern template class HeldResource<hal::Texture>;
extern template class HeldResource<hal::Sampler>;
extern template class HeldResource<hal::BindGroupLayout>;
extern template class HeldResource<hal::PipelineLayout>;
extern template class HeldResource<hal::BindGroup>;
extern template class HeldResource<hal::ShaderModule>;
extern template class HeldResource<hal::RenderPipeline>;
extern template class HeldResource<hal::ComputePipeline>;
extern template class HeldResource<hal::QuerySet>;

enum class BufferMapState : uint32_t { Idle = 0, Pending = 1, Mapped = 2 };

class Buffer : public HeldResource<hal::Buffer> {
 public:
  Buffer(std::shared_ptr<hal::Buffer> raw, std::shared_ptr<Device> device,
         proxel::BufferUsage usage, uint64_t size, std::string label);

  proxel::BufferUsage usage() const { return usage_; }
  // The size the caller asked for, before rounding.
  uint64_t size() const { return size_; }
  BufferMapState mapState() const { return map_state_; }
  BufferInitTracker& initTracker() const { return init_tracker_; }

 private:
  friend class Device;
  BufferMapState map_state_ = BufferMapState::Idle;  // first: fills the base's tail padding
  proxel::BufferUsage usage_;
  uint64_t size_;
  mutable BufferInitTracker init_tracker_;
};

std::shared_ptr<Buffer> NewBuffer(std::shared_ptr<hal::Buffer> raw, std::shared_ptr<Device> device,
                                  proxel::BufferUsage usage, uint64_t size, std::string label);

// Core-level records of the other resource kinds. The public layer keeps these HAL
// objects itself; the records exist for core-level ownership and their Destroy.
class Texture : public HeldResource<hal::Texture> {
 public:
  using HeldResource::HeldResource;
  proxel::TextureFormat format{};
  proxel::TextureDimension dimension{};
  proxel::TextureUsage usage{};
  proxel::Extent3D size;
  uint32_t mipLevelCount = 0;
  uint32_t sampleCount = 0;
};
class Sampler : public HeldResource<hal::Sampler> {
 public:
  using HeldResource::HeldResource;
};
class BindGroupLayout : public HeldResource<hal::BindGroupLayout> {
 public:
  using HeldResource::HeldResource;
  std::vector<proxel::BindGroupLayoutEntry> entries;
};
class PipelineLayout : public HeldResource<hal::PipelineLayout> {
 public:
  using HeldResource::HeldResource;
  int64_t bindGroupLayoutCount = 0;
};
class BindGroup : public HeldResource<hal::BindGroup> {
 public:
  using HeldResource::HeldResource;
};
class ShaderModule : public HeldResource<hal::ShaderModule> {
 public:
  using HeldResource::HeldResource;
};
class RenderPipeline : public HeldResource<hal::RenderPipeline> {
 public:
  using HeldResource::HeldResource;
};
class ComputePipeline : public HeldResource<hal::ComputePipeline> {
 public:
  using HeldResource::HeldResource;
};
class QuerySet : public HeldResource<hal::QuerySet> {
 public:
  using HeldResource::HeldResource;
  hal::QueryType queryType{};
  uint32_t count = 0;
};

namespace detail {
// Runs as a resource's destroy is about to take its exclusive hold; lets a test destroy
// the device just before it. Null by default.
void SetDestroyWindowHookForTesting(std::function<void()> hook);
}  // namespace detail

}  // namespace strova::core
