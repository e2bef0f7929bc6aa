// The Vulkan device and the records of its resources.
//
// Adapter::Open makes one Device with one queue. Every resource record holds a weak
// reference to its device, a Vulkan handle and what destruction needs; the device
// answers the HAL's Create and Destroy calls. Objects that submitted work may still
// use are not destroyed at once: their destruction waits, queued with the latest
// submission value, until that value completed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/record_pool.h"
#include "strova/hal/hal.h"
#include "strova/hal/vulkan/memory/allocator.h"
#include "strova/hal/vulkan/submission.h"
#include "strova/hal/vulkan/tracked_image.h"
#include "strova/hal/vulkan/vk/commands.h"

namespace strova::hal::vulkan {

class Instance;
class Device;

// The type tag of each of this backend's resource classes (hal::Resource::TypeTag).
template <class T>
inline constexpr char kTypeTag = 0;

// An object's debug name: its label, or `fallback` for none. A view, so that naming
// copies nothing when the driver takes no names.
inline std::string_view NameOr(const std::string& label, std::string_view fallback) {
  return label.empty() ? fallback : std::string_view(label);
}

class DescriptorAllocator;
class RenderPassCache;

// One command pool with its one primary command buffer. A pool goes back to the device
// with the value of the last submission that used it and is reset only once that
// value completed.
struct CommandAllocator {
  vk::CommandPool pool = 0;
  vk::CommandBuffer cmdBuffer = 0;
  uint64_t lastSubmission = 0;
};

class Buffer final : public hal::Buffer, public std::enable_shared_from_this<Buffer> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<Buffer>; }
  uintptr_t NativeHandle() const override { return handle_; }
  const memory::MemoryBlock& Memory() const { return memory_; }
  // Host address of the first byte, 0 for memory the host cannot see.
  uint8_t* Mapped() const { return reinterpret_cast<uint8_t*>(memory_.MappedPtr); }
  uint64_t Size() const { return size_; }
  proxel::BufferUsage Usage() const { return usage_; }

 private:
  friend class Device;
  vk::Buffer handle_ = 0;
  memory::MemoryBlock memory_;
  bool has_memory_ = false;
  uint64_t size_ = 0;
  proxel::BufferUsage usage_{};
  std::weak_ptr<Device> device_;
};

class Texture final : public hal::Texture, public TrackedImage, public std::enable_shared_from_this<Texture> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<Texture>; }
  ImageInfo DescribeImage() const override;
  uintptr_t NativeHandle() const override { return handle_; }
  proxel::TextureFormat Format() const { return format_; }
  vk::Format VkFormat() const { return vk_format_; }
  const vk::Extent3D& Size() const { return size_; }
  uint32_t MipLevels() const { return mip_levels_; }
  uint32_t ArrayLayers() const { return array_layers_; }
  uint32_t Samples() const { return samples_; }
  proxel::TextureDimension Dimension() const { return dimension_; }
  proxel::TextureUsage Usage() const { return usage_; }

 private:
  friend class Device;
  vk::Image handle_ = 0;
  memory::MemoryBlock memory_;
  bool has_memory_ = false;
  vk::Extent3D size_;
  proxel::TextureFormat format_{};
  vk::Format vk_format_ = vk::FormatUndefined;
  proxel::TextureUsage usage_{};
  uint32_t mip_levels_ = 1;
  uint32_t array_layers_ = 1;
  uint32_t samples_ = 1;
  proxel::TextureDimension dimension_{};
  bool is_external_ = false;
  std::weak_ptr<Device> device_;
};

class TextureView final : public hal::TextureView, public std::enable_shared_from_this<TextureView> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<TextureView>; }
  uintptr_t NativeHandle() const override { return handle_; }
  const std::shared_ptr<vulkan::Texture>& Texture() const { return texture_; }
  vk::Image Image() const { return image_; }
  const vk::Extent3D& Size() const { return size_; }
  vk::ImageViewType ViewType() const { return view_type_; }
  vk::Format VkFormat() const { return vk_format_; }
  const vk::ImageSubresourceRange& Range() const { return range_; }
  bool IsSwapchain() const { return is_swapchain_; }
  // The image the view shows: its texture, else the swapchain image of a swapchain view.
  std::shared_ptr<TrackedImage> Tracked() const;

 private:
  friend class Device;
  vk::ImageView handle_ = 0;
  std::weak_ptr<TrackedImage> swapchain_image_;  // swapchain views without a texture record
  std::shared_ptr<vulkan::Texture> texture_;
  vk::Image image_ = 0;
  vk::Extent3D size_;
  vk::ImageViewType view_type_ = vk::ImageViewType2d;
  vk::Format vk_format_ = vk::FormatUndefined;
  vk::ImageSubresourceRange range_;
  bool is_swapchain_ = false;
  std::weak_ptr<Device> device_;
};

class Sampler final : public hal::Sampler, public std::enable_shared_from_this<Sampler> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<Sampler>; }
  uintptr_t NativeHandle() const override { return handle_; }
  const vk::SamplerCreateInfo& Info() const { return info_; }

 private:
  friend class Device;
  vk::Sampler handle_ = 0;
  // A sampler with anisotropy has a twin without it, which bind groups hand the pipelines
  // that sample 1D textures with it: the driver's anisotropic filter of a 1D texture
  // crashes it, and there anisotropy has no second axis to act on anyway.
  vk::Sampler isotropic_ = 0;
  vk::SamplerCreateInfo info_;
  std::weak_ptr<Device> device_;
};

// Descriptor counts of one layout, in this order.
struct DescriptorCounts {
  uint32_t Samplers = 0;
  uint32_t SampledImages = 0;
  uint32_t StorageImages = 0;
  uint32_t UniformBuffers = 0;
  uint32_t StorageBuffers = 0;
  uint32_t UniformBuffersDynamic = 0;
  uint32_t StorageBuffersDynamic = 0;
  uint32_t UniformTexelBuffer = 0;
  uint32_t StorageTexelBuffer = 0;
  uint32_t InputAttachments = 0;

  uint32_t Total() const {
    return Samplers + SampledImages + StorageImages + UniformBuffers + StorageBuffers + UniformBuffersDynamic +
           StorageBuffersDynamic + UniformTexelBuffer +
           StorageTexelBuffer + InputAttachments;
  }
  bool IsEmpty() const { return Total() == 0; }
};

class BindGroupLayout final : public hal::BindGroupLayout, public std::enable_shared_from_this<BindGroupLayout> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<BindGroupLayout>; }
  vk::DescriptorSetLayout Handle() const { return handle_; }
  const DescriptorCounts& Counts() const { return counts_; }
  const std::unordered_map<uint32_t, vk::DescriptorType>& BindingTypes() const { return binding_types_; }

 private:
  friend class Device;
  vk::DescriptorSetLayout handle_ = 0;
  DescriptorCounts counts_;
  std::unordered_map<uint32_t, vk::DescriptorType> binding_types_;
  std::weak_ptr<Device> device_;
};

// A VkPipelineLayout shared by its PipelineLayout record and the pipelines made with it:
// binding groups needs it for as long as any of them is used, so it is destroyed
// (deferred like every object) only when the last holder lets go.
class PipelineLayoutHandle {
 public:
  PipelineLayoutHandle(vk::PipelineLayout handle, std::weak_ptr<Device> device)
      : handle_(handle), device_(std::move(device)) {}
  PipelineLayoutHandle(const PipelineLayoutHandle&) = delete;
  PipelineLayoutHandle& operator=(const PipelineLayoutHandle&) = delete;
  ~PipelineLayoutHandle();
  vk::PipelineLayout Get() const { return handle_; }

 private:
  vk::PipelineLayout handle_;
  std::weak_ptr<Device> device_;
};

class PipelineLayout final : public hal::PipelineLayout, public std::enable_shared_from_this<PipelineLayout> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<PipelineLayout>; }
  vk::PipelineLayout Handle() const { return handle_; }
  uint32_t SetCount() const { return set_count_; }

 private:
  friend class Device;
  vk::PipelineLayout handle_ = 0;
  uint32_t set_count_ = 0;
  std::shared_ptr<PipelineLayoutHandle> shared_;
  std::weak_ptr<Device> device_;
};

struct DescriptorPool {
  vk::DescriptorPool handle = 0;
  uint32_t maxSets = 0;
  uint32_t allocatedSets = 0;
  // The counts of a set that failed to fit here (a kind of descriptor ran out before the
  // sets did): sets needing at least as many of every kind skip the pool until a set is
  // freed back to it.
  std::optional<DescriptorCounts> refused;
};

class BindGroup final : public hal::BindGroup, public std::enable_shared_from_this<BindGroup> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<BindGroup>; }
  vk::DescriptorSet Handle() const { return handle_; }
  // The same group with each anisotropic sampler's twin in its place, for pipelines that
  // sample 1D textures with a sampler of the group; 0 when the group has no such sampler.
  vk::DescriptorSet IsotropicHandle() const { return isotropic_; }

 private:
  friend class Device;
  vk::DescriptorSet handle_ = 0;
  DescriptorPool* pool_ = nullptr;  // owned by the device's descriptor allocator
  vk::DescriptorSet isotropic_ = 0;
  DescriptorPool* isotropic_pool_ = nullptr;
  std::weak_ptr<Device> device_;
};

// The HAL fence: a value that rises as the submissions it was handed to complete. It
// owns no Vulkan object; it maps its values to the tracker's submission values.
class Fence final : public hal::Fence, public std::enable_shared_from_this<Fence> {
 public:
  void Destroy() override;
  const void* TypeTag() const override { return &kTypeTag<Fence>; }
  // The queue calls this after a submission with the fence: `value` is reached once
  // submission value `submission` completed.
  void Attach(uint64_t value, uint64_t submission);
  // The value reached so far, given the tracker's completed submission value.
  uint64_t Reached(uint64_t completed);
  // The submission after which the fence is at `value` or beyond, given that submissions
  // up to `completed` finished: 0 when it is there already, none when nothing attached
  // brings it there. One step under the fence's lock: another thread's wait may retire
  // the attachment this one needs between a separate check and lookup.
  std::optional<uint64_t> SubmissionFor(uint64_t value, uint64_t completed);
  bool AllAttachedCompleted(uint64_t completed);
  void Reset();

 private:
  friend class Device;
  struct Pending {
    uint64_t value;
    uint64_t submission;
  };
  // Retires the attachments of completed submissions; under mu_.
  uint64_t ReachedLocked(uint64_t completed);
  std::mutex mu_;
  uint64_t reached_ = 0;
  std::vector<Pending> pending_;  // in submission order
  std::weak_ptr<Device> device_;
};

// Growing descriptor pools shared by all layouts of one device.
class DescriptorAllocator {
 public:
  struct Config {
    uint32_t InitialPoolSize = 64;
    uint32_t MaxPoolSize = 4096;
    uint32_t GrowthFactor = 2;
  };
  DescriptorAllocator(vk::Device device, const vk::Commands* cmds, Config config)
      : device_(device), cmds_(cmds), config_(config) {}
  ~DescriptorAllocator() { Destroy(); }

  struct Allocation {
    vk::DescriptorSet set = 0;
    DescriptorPool* pool = nullptr;
  };
  base::Result<Allocation> Allocate(vk::DescriptorSetLayout layout, const DescriptorCounts& counts);
  base::Status Free(DescriptorPool* pool, vk::DescriptorSet set);
  void Destroy();

  // For tests: the pools in creation order and the sizes each was made with.
  struct PoolInfo {
    uint32_t maxSets;
    uint32_t allocatedSets;
    std::vector<vk::DescriptorPoolSize> sizes;
  };
  std::vector<PoolInfo> Pools() const;

 private:
  base::Result<std::unique_ptr<DescriptorPool>> CreatePool(const DescriptorCounts& counts,
                                                           std::vector<vk::DescriptorPoolSize>* sizes);
  vk::Result AllocateFromPool(const DescriptorPool& pool, vk::DescriptorSetLayout layout, vk::DescriptorSet* set);

  mutable std::mutex mu_;
  vk::Device device_;
  const vk::Commands* cmds_;
  Config config_;
  std::vector<std::unique_ptr<DescriptorPool>> pools_;
  std::vector<std::vector<vk::DescriptorPoolSize>> pool_sizes_;
  uint32_t total_allocated_ = 0;
  uint32_t total_freed_ = 0;
};

class Queue;

// Test-only: make every device use the binary fence pool even where timeline
// semaphores exist (the device still enables the timeline feature).
void ForceBinaryFencePoolForTesting(bool force);

class Device final : public hal::Device, public std::enable_shared_from_this<Device> {
 public:
  struct OpenParams {
    std::shared_ptr<vulkan::Instance> instance;
    vk::PhysicalDevice physicalDevice = 0;
    vk::PhysicalDeviceProperties properties;
    vk::PhysicalDeviceFeatures features;
  };
  // Opens the device; see Adapter::Open.
  static base::Result<hal::OpenDevice> Open(const OpenParams& params);

  ~Device() override;

  // hal::Device.
  base::Result<std::shared_ptr<hal::BindGroup>> CreateBindGroup(const BindGroupDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::BindGroupLayout>> CreateBindGroupLayout(
      const BindGroupLayoutDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::Buffer>> CreateBuffer(const BufferDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::CommandEncoder>> CreateCommandEncoder(
      const CommandEncoderDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::ComputePipeline>> CreateComputePipeline(
      const ComputePipelineDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::Fence>> CreateFence() override;
  base::Result<std::shared_ptr<hal::PipelineLayout>> CreatePipelineLayout(
      const PipelineLayoutDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::QuerySet>> CreateQuerySet(const QuerySetDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::RenderBundleEncoder>> CreateRenderBundleEncoder(
      const RenderBundleEncoderDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::RenderPipeline>> CreateRenderPipeline(
      const RenderPipelineDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::Sampler>> CreateSampler(const SamplerDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::ShaderModule>> CreateShaderModule(const ShaderModuleDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::Texture>> CreateTexture(const TextureDescriptor* desc) override;
  base::Result<std::shared_ptr<hal::TextureView>> CreateTextureView(const std::shared_ptr<hal::Texture>& texture,
                                                                    const TextureViewDescriptor* desc) override;
  void Destroy() override;
  void DestroyBindGroup(const std::shared_ptr<hal::BindGroup>& group) override;
  void DestroyBindGroupLayout(const std::shared_ptr<hal::BindGroupLayout>& layout) override;
  void DestroyBuffer(const std::shared_ptr<hal::Buffer>& buffer) override;
  void DestroyComputePipeline(const std::shared_ptr<hal::ComputePipeline>& pipeline) override;
  void DestroyFence(const std::shared_ptr<hal::Fence>& fence) override;
  void DestroyPipelineLayout(const std::shared_ptr<hal::PipelineLayout>& layout) override;
  void DestroyQuerySet(const std::shared_ptr<hal::QuerySet>& set) override;
  void DestroyRenderBundle(const std::shared_ptr<hal::RenderBundle>& bundle) override;
  void DestroyRenderPipeline(const std::shared_ptr<hal::RenderPipeline>& pipeline) override;
  void DestroySampler(const std::shared_ptr<hal::Sampler>& sampler) override;
  void DestroyShaderModule(const std::shared_ptr<hal::ShaderModule>& module) override;
  void DestroyTexture(const std::shared_ptr<hal::Texture>& texture) override;
  void DestroyTextureView(const std::shared_ptr<hal::TextureView>& view) override;
  void FreeCommandBuffer(const std::shared_ptr<hal::CommandBuffer>& buffer) override;
  base::Result<bool> GetFenceStatus(const std::shared_ptr<hal::Fence>& fence) override;
  base::Status ResetFence(const std::shared_ptr<hal::Fence>& fence) override;
  base::Result<bool> Wait(const std::shared_ptr<hal::Fence>& fence, uint64_t value,
                          std::chrono::nanoseconds timeout) override;
  base::Status WaitIdle() override;

  // Inside the backend.
  vk::Device Handle() const { return handle_; }
  // Whether shaderDemoteToHelperInvocation is enabled, so that WGSL's discard demotes.
  bool DemoteToHelper() const { return demote_to_helper_; }
  vk::PhysicalDevice PhysicalDevice() const { return physical_device_; }
  uint32_t GraphicsFamily() const { return graphics_family_; }
  const vk::Commands& Commands() const { return cmds_; }
  // Tests swap slots here to inject driver failures.
  vk::Commands& MutableCommandsForTesting() { return cmds_; }
  SubmissionTracker* Tracker() const { return tracker_.get(); }
  memory::GpuAllocator* Allocator() const { return allocator_.get(); }
  const std::shared_ptr<vulkan::Instance>& Instance() const { return instance_; }
  const std::shared_ptr<vulkan::Queue>& Queue() const { return queue_; }
  const DescriptorAllocator* Descriptors() const { return descriptor_allocator_.get(); }
  // The render-pass cache, made at the first render pass or render pipeline.
  RenderPassCache* GetRenderPassCache();
  // The Vulkan format for `format` on this device (depth formats fall back to their
  // 32-bit float forms where the 24-bit ones cannot be attachments).
  std::optional<vk::Format> FormatToVk(proxel::TextureFormat format) const;
  // How many host mappings the device keeps (one per mapped memory object).
  size_t MappedMemoryCount() const;
  // Held while a call uses a memory object that another thread may be mapping.
  std::shared_lock<std::shared_mutex> UseMemory() const { return std::shared_lock(mapped_mu_); }
  // Whether memory of type `type` is host-coherent (needs no flush or invalidation).
  bool HostCoherent(uint32_t type) const { return type < 32 && ((coherent_types_ >> type) & 1) != 0; }
  // Objects whose destruction waits for submitted work.
  size_t PendingDestructionCount() const;

  // Command pools for encoders.
  base::Result<CommandAllocator> AcquireAllocator();
  void RecycleAllocator(CommandAllocator allocator);
  void DestroyAllocators();
  size_t FreeAllocatorCount() const;

  // Carries out the destructions whose submission values completed.
  void CollectGarbage();
  void SetObjectName(vk::ObjectType type, uint64_t handle, std::string_view name) const;
  // Runs `destroy` now when no submitted work can still use the object, else queues it
  // with the latest submission value. While recordings are open (encoders and command
  // buffers not yet submitted, which may name the object) it waits for them as well.
  // Only a queued destruction is stored (in a std::function).
  template <class F>
  void Retire(F&& destroy) {
    if (RetirableNow()) {
      destroy();
    } else {
      Defer(std::function<void()>(std::forward<F>(destroy)));
    }
  }
  // An encoder opens a recording; its command buffer closes it when submitted or given
  // up (or the encoder when discarded).
  void OpenRecording();
  void CloseRecording();

 private:
  Device() = default;
  void RunRetiredUpTo(uint64_t completed);
  // Runs the retired destructions whose submissions completed.
  void CollectRetired();
  // Whether an object let go now can be destroyed at once: no recording is open and
  // every submission completed (asking the driver only when the last answer is behind).
  bool RetirableNow();
  // Queues a destruction: parked while recordings are open, else with the latest value.
  void Defer(std::function<void()> destroy);
  base::Status EnsureMemoryMapped(memory::MemoryBlock& block);
  void FreeBlock(const memory::MemoryBlock& block);
  // `object` as this backend's T when it is one and was made by this device and not yet
  // destroyed (destroying resets its device); else null. Valid while `object` is held.
  template <class T, class H>
  T* Owned(const std::shared_ptr<H>& object) const {
    if (object == nullptr || object->TypeTag() != &kTypeTag<T>) return nullptr;
    T* typed = static_cast<T*>(object.get());
    // Compares the weak pointers' control blocks: no reference is taken.
    if (typed->device_.owner_before(self_) || self_.owner_before(typed->device_)) return nullptr;
    return typed;
  }
  // The layout a pipeline is made with: the given one, or a new empty one.
  base::Status ResolvePipelineLayout(const std::shared_ptr<hal::PipelineLayout>& layout,
                                     std::shared_ptr<PipelineLayoutHandle>* handle, uint32_t* set_count);
  template <class P>
  void RetirePipeline(P& pipeline);
  // Writes the entries into set. With isotropic, a sampler that has a twin without
  // anisotropy is written as the twin; *twins, when given, says whether any sampler has one.
  base::Status UpdateDescriptorSet(vk::DescriptorSet set, const std::vector<proxel::BindGroupEntry>& entries,
                                   const BindGroupLayout& layout, bool isotropic = false, bool* twins = nullptr);

  vk::Device handle_ = 0;
  // This device, for Owned's comparison with an object's device.
  std::weak_ptr<Device> self_;
  vk::PhysicalDevice physical_device_ = 0;
  vk::PhysicalDeviceFeatures features_;  // as enabled at creation
  // shaderDemoteToHelperInvocation is enabled: WGSL's discard compiles to demotion.
  bool demote_to_helper_ = false;
  bool uniform_standard_layout_ = false;  // uniformBufferStandardLayout enabled
  std::shared_ptr<vulkan::Instance> instance_;
  uint32_t graphics_family_ = 0;
  std::unique_ptr<memory::GpuAllocator> allocator_;
  vk::Commands cmds_;
  std::unique_ptr<DescriptorAllocator> descriptor_allocator_;
  std::shared_ptr<vulkan::Queue> queue_;
  std::unique_ptr<SubmissionTracker> tracker_;
  std::unique_ptr<RenderPassCache> render_pass_cache_;
  std::once_flag render_pass_cache_once_;
  vk::PhysicalDeviceLimits limits_{};
  uint32_t coherent_types_ = 0;  // bit i: memory type i is host-coherent
  bool d24_supported_ = true;
  bool x8d24_supported_ = true;
  bool destroyed_ = false;

  mutable std::mutex allocator_mu_;
  std::vector<CommandAllocator> free_allocators_;

  // Mapping a memory object needs it to be used by no other thread, while binds, flushes
  // and invalidations may share it: those hold this shared, a map holds it alone, and so
  // does the allocator's release hook (taken under the allocator's lock, never the other
  // way round) when it forgets the mapping of memory being freed.
  mutable std::shared_mutex mapped_mu_;
  std::unordered_map<vk::DeviceMemory, uintptr_t> mapped_memory_;

  // Native handles of live objects, so that bind-group entries naming anything else
  // are refused before they reach the driver.
  mutable std::mutex live_mu_;
  // Their nodes come from slot pools: objects are made and destroyed by the thousand.
  template <class V>
  using LiveMap = std::unordered_map<uint64_t, V, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                     base::PoolAllocator<std::pair<const uint64_t, V>>>;
  LiveMap<uint64_t> live_buffers_;  // handle -> size
  LiveMap<vk::ImageLayout> live_views_;  // handle -> its image's resting layout
  LiveMap<uint64_t> live_samplers_;  // handle -> its twin without anisotropy, or 0 (see Sampler)

  mutable std::mutex retire_mu_;
  std::vector<std::pair<uint64_t, std::function<void()>>> retired_;  // (submission value, destroy)
  int open_recordings_ = 0;
  std::vector<std::function<void()>> parked_;  // retired while recordings were open
};

}  // namespace strova::hal::vulkan
