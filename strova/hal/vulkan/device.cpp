/*
 * Opens a logical Vulkan device, runs its lifetime and takes it down again. Open picks the
 * features, then sets up the submission tracker, the memory allocator and the queue. The tracker's
 * submission values tie the rest together: destruction callbacks, recycled command pools and HAL
 * fence values are tagged with one, and become due once the completed value reaches it. Callbacks
 * for objects destroyed while a recording is open are parked without a value until the last
 * recording closes. Destroy waits for the GPU, runs what is left and frees the device last.
 */
#include "strova/hal/vulkan/device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/process_exit.h"
#include "strova/hal/vulkan/command_encoder.h"
#include "strova/hal/vulkan/conversions.h"
#include "strova/hal/vulkan/instance.h"
#include "strova/hal/vulkan/queue.h"
#include "strova/hal/vulkan/render_pass.h"

namespace strova::hal::vulkan {
namespace {

// Read in Open, so it affects devices opened after the switch and leaves existing ones alone.
std::atomic<bool> g_force_binary_pool{false};

constexpr auto kTeardownWait = std::chrono::seconds(5);

// Resolved anew through the loader, so that a device whose table failed to load can
// still be destroyed.
void DestroyVkDevice(vk::Device device) {
  using Fn = void (*)(vk::Device, const vk::AllocationCallbacks*);
  if (auto fn = reinterpret_cast<Fn>(vk::GetDeviceProcAddr(device, "vkDestroyDevice"))) fn(device, nullptr);
}

}  // namespace

void ForceBinaryFencePoolForTesting(bool force) { g_force_binary_pool.store(force); }

namespace {

bool HasDeviceExtension(const vk::Commands& icmds, vk::PhysicalDevice pd, std::string_view name) {
  uint32_t count = 0;
  if (icmds.EnumerateDeviceExtensionProperties(pd, nullptr, &count, nullptr) != vk::Success) return false;
  std::vector<vk::ExtensionProperties> all(count);
  // A driver that grew its list between the calls reports Incomplete with what fits.
  if (icmds.EnumerateDeviceExtensionProperties(pd, nullptr, &count, all.data()) < 0) return false;
  all.resize(std::min<size_t>(count, all.size()));
  return std::any_of(all.begin(), all.end(), [&](const vk::ExtensionProperties& e) {
    return std::string_view(e.ExtensionName, strnlen(e.ExtensionName, sizeof e.ExtensionName)) == name;
  });
}

}  // namespace

// Once vkCreateDevice has succeeded, each failure path sets handle_ to 0 before it destroys the
// device directly. The Device object is dropped on return, and its destructor then finds a zero
// handle and does nothing, where it would otherwise destroy the same device a second time.
base::Result<OpenDevice> Device::Open(const OpenParams& params) {
  const vk::Commands& icmds = params.instance->Commands();
  const vk::PhysicalDevice pd = params.physicalDevice;

  uint32_t family_count = 0;
  icmds.GetPhysicalDeviceQueueFamilyProperties(pd, &family_count, nullptr);
  if (family_count == 0) return base::NewError("vulkan: no queue families found");
  const std::optional<uint32_t> family = vulkan::GraphicsFamily(icmds, pd);
  if (!family) return base::NewError("vulkan: no graphics queue family found");

  const float priority = 1.0f;
  vk::DeviceQueueCreateInfo queue_info;
  queue_info.QueueFamilyIndex = *family;
  queue_info.QueueCount = 1;
  queue_info.PQueuePriorities = &priority;

  // WGSL's discard demotes to a helper invocation; the instance asks for Vulkan 1.2, so
  // the device takes demotion from its extension when the driver offers it.
  constexpr const char* kDemoteExtension = "VK_EXT_shader_demote_to_helper_invocation";
  const bool demoteExtension = hal::NativeDemoteAllowed() && HasDeviceExtension(icmds, pd, kDemoteExtension);

  bool timeline = false;
  bool demote = false;
  // WGSL lays uniform buffers out by the storage rules but for strides and struct offsets
  // (a two-row matrix's columns lie 8 bytes apart); Vulkan's uniform layout needs this
  // feature for that.
  bool standardLayout = false;
  // Without this entry point the three flags stay false: the device then uses binary fences, and
  // neither demotion nor the standard uniform layout is enabled.
  if (icmds.vkGetPhysicalDeviceFeatures2 != nullptr) {
    vk::PhysicalDeviceShaderDemoteToHelperInvocationFeatures demoteFeatures;
    vk::PhysicalDeviceVulkan12Features v12;
    v12.PNext = demoteExtension ? &demoteFeatures : nullptr;
    vk::PhysicalDeviceFeatures2 f2;
    f2.PNext = &v12;
    icmds.GetPhysicalDeviceFeatures2(pd, &f2);
    timeline = v12.TimelineSemaphore != 0;
    standardLayout = v12.UniformBufferStandardLayout != 0;
    demote = demoteExtension && demoteFeatures.ShaderDemoteToHelperInvocation != 0;
  }

  std::vector<const char*> extensions{"VK_KHR_swapchain"};
  if (demote) extensions.push_back(kDemoteExtension);
  vk::PhysicalDeviceShaderDemoteToHelperInvocationFeatures enableDemote;
  enableDemote.ShaderDemoteToHelperInvocation = vk::True;
  vk::PhysicalDeviceVulkan12Features enable12;
  enable12.TimelineSemaphore = timeline ? vk::True : vk::False;
  enable12.UniformBufferStandardLayout = standardLayout ? vk::True : vk::False;
  // Built from the tail forwards. With everything on, info points to enable12 and that to
  // enableDemote; with demotion alone, info points to enableDemote; with nothing on it is null.
  // enable12 is left out when neither of its features is wanted, so an older driver is not handed
  // a structure it may not know.
  void* chain = nullptr;
  if (demote) chain = &enableDemote;
  if (timeline || standardLayout) {
    enable12.PNext = chain;
    chain = &enable12;
  }
  vk::DeviceCreateInfo info;
  info.PNext = chain;
  info.QueueCreateInfoCount = 1;
  info.PQueueCreateInfos = &queue_info;
  info.EnabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.PpEnabledExtensionNames = extensions.data();
  // Vulkan takes the core features either here or as PhysicalDeviceFeatures2 in the chain, not
  // both; the chain above must therefore stay free of that structure.
  info.PEnabledFeatures = &params.features;

  vk::Device handle = 0;
  if (vk::Result r = icmds.CreateDevice(pd, &info, nullptr, &handle); r != vk::Success) {
    return base::Errorf("vulkan: vkCreateDevice failed: {}", r);
  }
  // What the driver set up for the device may be torn down at exit ahead of handlers
  // registered before it.
  base::FlagExitAfterThis();
  std::shared_ptr<Device> device(new Device());
  device->self_ = device;
  device->handle_ = handle;
  device->physical_device_ = pd;
  device->features_ = params.features;
  device->demote_to_helper_ = demote;
  device->uniform_standard_layout_ = standardLayout;
  device->instance_ = params.instance;
  device->graphics_family_ = *family;
  device->limits_ = params.properties.Limits;
  if (auto s = device->cmds_.LoadDevice(handle); !s) {
    device->handle_ = 0;
    DestroyVkDevice(handle);
    return base::Errorf("vulkan: failed to load device commands: {}", s.error());
  }
  vk::Queue queue = 0;
  device->cmds_.GetDeviceQueue(handle, *family, 0, &queue);

  std::string sync_mode = "binary fence pool (VK-IMPL-003)";
  if (timeline && !g_force_binary_pool.load()) {
    auto t = SubmissionTracker::NewTimeline(&device->cmds_, handle);
    if (t) {
      device->tracker_ = std::move(*t);
      sync_mode = "timeline semaphore (VK-IMPL-001)";
      Logger()->Info("vulkan: using timeline semaphore fence (VK-IMPL-001)");
    } else {
      Logger()->Warn("vulkan: timeline semaphore feature reported but init failed, using binary fence pool",
                     {{"error", t.error()}});
    }
  }
  // Reached when timeline semaphores are missing, are switched off for testing, or failed to
  // start; the device works with either tracker.
  if (device->tracker_ == nullptr) device->tracker_ = SubmissionTracker::NewPool(&device->cmds_, handle);

  vk::PhysicalDeviceMemoryProperties mem;
  icmds.GetPhysicalDeviceMemoryProperties(pd, &mem);
  memory::DeviceMemoryProperties props;
  for (uint32_t i = 0; i < mem.MemoryTypeCount && i < vk::MaxMemoryTypes; ++i) {
    props.MemoryTypes.push_back({mem.MemoryTypes[i].PropertyFlags, mem.MemoryTypes[i].HeapIndex});
    // One bit per memory type index: with types 1 and 3 coherent the mask is 1010 in binary, or
    // 10. The loop keeps Vulkan's order, so positions in props.MemoryTypes are Vulkan's type
    // indexes.
    if (mem.MemoryTypes[i].PropertyFlags & vk::MemoryPropertyHostCoherentBit) device->coherent_types_ |= 1u << i;
  }
  for (uint32_t i = 0; i < mem.MemoryHeapCount && i < vk::MaxMemoryHeaps; ++i) {
    props.MemoryHeaps.push_back({mem.MemoryHeaps[i].Size, mem.MemoryHeaps[i].Flags});
  }
  memory::AllocatorConfig config;
  config.BufferImageGranularity = params.properties.Limits.BufferImageGranularity;
  auto allocator = memory::NewGpuAllocator(handle, &device->cmds_, std::move(props), config);
  if (!allocator) {
    device->tracker_->Destroy();
    device->tracker_.reset();
    device->handle_ = 0;
    DestroyVkDevice(handle);
    return base::Errorf("vulkan: failed to initialize allocator: {}",
                        base::Errorf("failed to create memory allocator: {}", allocator.error()));
  }
  device->allocator_ = std::move(*allocator);
  // Freeing a memory object unmaps it: its address must not be handed out again. The
  // entry goes under the allocator's lock, before another allocation can receive the
  // same handle value.
  device->allocator_->SetReleaseHook([d = device.get()](vk::DeviceMemory memory) {
    // The hook holds a bare pointer, as a shared one would form a cycle from device to allocator
    // to hook and back. Destroy takes the allocator down while the device still exists.
    std::lock_guard lock(d->mapped_mu_);
    d->mapped_memory_.erase(memory);
  });

  // Vulkan does not promise each 24-bit depth format as an attachment, so support is asked here
  // once and FormatToVk reads the two flags.
  const auto attachable = [&](vk::Format f) {
    vk::FormatProperties fp;
    icmds.GetPhysicalDeviceFormatProperties(pd, f, &fp);
    return (fp.OptimalTilingFeatures & vk::FormatFeatureDepthStencilAttachmentBit) != 0;
  };
  device->d24_supported_ = attachable(vk::FormatD24UnormS8Uint);
  device->x8d24_supported_ = attachable(vk::FormatX8D24UnormPack32);

  device->queue_ = std::make_shared<vulkan::Queue>(queue, device, *family);
  Logger()->Info("vulkan: device created",
                 {{"name", std::string(params.properties.DeviceName,
                                       strnlen(params.properties.DeviceName, sizeof params.properties.DeviceName))},
                  {"queueFamily", *family},
                  {"syncMode", sync_mode},
                  {"demoteToHelper", demote},
                  {"uniformBufferStandardLayout", standardLayout}});
  return OpenDevice{.Device = device, .Queue = device->queue_};
}

Device::~Device() { Destroy(); }

// Can be called repeatedly, and the destructor calls it as well. The order follows from who uses
// whom: callbacks need the allocators, and these need the device handle.
void Device::Destroy() {
  if (destroyed_ || handle_ == 0) return;
  // Zeroing that never reached a submission has nothing left to zero for.
  if (queue_ != nullptr) queue_->DropZeroing();
  if (tracker_ != nullptr) {
    // A lost device counts as idle, because it runs nothing any more. On other errors the return
    // comes before destroyed_ is set, which is what lets a later call try again.
    auto s = tracker_->WaitForLatest(kTeardownWait);
    if (!s && !base::Is(s.error(), ErrDeviceLost)) {
      // The GPU may still use every object of this device: leave them all rather than
      // free memory under running work. A later Destroy tries again.
      Logger()->Error("vulkan: device still busy at teardown; leaving its objects", {{"error", s.error()}});
      return;
    }
  }
  if (queue_ != nullptr) queue_->ReleaseStaging(*this);
  // From here Defer and RetirableNow disregard open recordings, so an object destroyed by the
  // callbacks below is not parked for a recording that may never close.
  destroyed_ = true;
  {
    std::lock_guard lock(retire_mu_);
    for (auto& fn : parked_) retired_.emplace_back(0, std::move(fn));
    parked_.clear();
  }
  // The largest value makes each waiting callback due, the parked ones with their 0 included. This
  // has to come before the descriptor and memory allocators go, since callbacks such as the one
  // from DestroyBindGroup return things to them.
  RunRetiredUpTo(~uint64_t{0});
  if (tracker_ != nullptr) {
    tracker_->Destroy();
    tracker_.reset();
  }
  DestroyAllocators();
  if (render_pass_cache_ != nullptr) render_pass_cache_->Destroy();
  if (descriptor_allocator_ != nullptr) {
    descriptor_allocator_->Destroy();
    descriptor_allocator_.reset();
  }
  if (allocator_ != nullptr) {
    // mapped_mu_ must not be held across this call, as the release hook set in Open takes it.
    allocator_->Destroy();
    allocator_.reset();
  }
  {
    std::lock_guard lock(mapped_mu_);
    mapped_memory_.clear();
  }
  DestroyVkDevice(handle_);
  handle_ = 0;
}

base::Status Device::WaitIdle() {
  // vkDeviceWaitIdle needs every queue to itself, or a submission from another thread
  // (a resource's zeroing flushed as it is destroyed) races it.
  std::unique_lock<std::mutex> queue;
  if (queue_ != nullptr) queue = queue_->Exclusive();
  if (vk::Result r = cmds_.DeviceWaitIdle(handle_); r != vk::Success) {
    return base::Errorf("vulkan: vkDeviceWaitIdle failed: {}", r);
  }
  return base::Ok();
}

// Does nothing without the debug extension or for a null handle, so callers need no test. The name
// is copied because a string_view need not end in the zero byte Vulkan expects.
void Device::SetObjectName(vk::ObjectType type, uint64_t handle, std::string_view name) const {
  if (!cmds_.HasDebugUtils() || handle == 0) return;
  const std::string terminated(name);
  vk::DebugUtilsObjectNameInfoEXT info;
  info.ObjectType = type;
  info.ObjectHandle = handle;
  info.PObjectName = terminated.c_str();
  (void)cmds_.SetDebugUtilsObjectNameEXT(handle_, &info);
}

// Where the driver cannot attach a 24-bit format, a 32-bit float depth format stands in. Code that
// creates images and code that creates views or pipelines must both ask here, or their formats
// would differ.
std::optional<vk::Format> Device::FormatToVk(proxel::TextureFormat format) const {
  if (format == proxel::TextureFormat::Depth24PlusStencil8 && !d24_supported_) return vk::FormatD32SfloatS8Uint;
  if (format == proxel::TextureFormat::Depth24Plus && !x8d24_supported_) return vk::FormatD32Sfloat;
  return TextureFormatToVk(format);
}

size_t Device::MappedMemoryCount() const {
  std::lock_guard lock(mapped_mu_);
  return mapped_memory_.size();
}

// ---------------------------------------------------------------------------------------
// Deferred destruction.

bool Device::RetirableNow() {
  // One hold answers both whether recordings are open and whether anything waits.
  bool waiting = false;
  {
    std::lock_guard lock(retire_mu_);
    // An open recording may name the object before it has a submission value, so no completed
    // value could prove the object unused.
    if (open_recordings_ > 0 && !destroyed_) return false;
    waiting = !retired_.empty();
  }
  if (waiting) CollectRetired();
  if (tracker_ == nullptr) return true;
  const uint64_t latest = tracker_->LastSignaled();
  // With the last signalled value at 7 and 7 already known complete, the answer needs no poll. If
  // 5 is known, the poll decides: 7 means now, 6 means the object has to wait.
  if (latest == 0 || tracker_->LastCompleted() >= latest) return true;
  auto completed = tracker_->PollCompleted();
  // A lost device runs nothing any more, so nothing can still use the object.
  return !completed || *completed >= latest;
}

// The callback is tagged with the latest submission value, since no earlier work can carry a
// higher one. If the latest is 12, it becomes due once 12 completes, even if the object's last use
// was in 9.
void Device::Defer(std::function<void()> destroy) {
  std::lock_guard lock(retire_mu_);
  if (open_recordings_ > 0 && !destroyed_) {
    parked_.push_back(std::move(destroy));
    return;
  }
  retired_.emplace_back(tracker_ != nullptr ? tracker_->LastSignaled() : 0, std::move(destroy));
}

// Each call needs its CloseRecording, or parked callbacks stay parked until Destroy.
void Device::OpenRecording() {
  std::lock_guard lock(retire_mu_);
  ++open_recordings_;
}

void Device::CloseRecording() {
  {
    std::lock_guard lock(retire_mu_);
    // With two recordings open, the first close leaves the count at 1 and returns; the second
    // brings it to 0 and releases what was parked.
    if (--open_recordings_ > 0 || parked_.empty()) return;
    // Whatever the recordings named was submitted by now, at the latest value at most.
    const uint64_t latest = tracker_ != nullptr ? tracker_->LastSignaled() : 0;
    for (auto& fn : parked_) retired_.emplace_back(latest, std::move(fn));
    parked_.clear();
  }
  CollectGarbage();
}

void Device::CollectGarbage() {
  {
    std::lock_guard lock(retire_mu_);
    if (retired_.empty()) return;
  }
  CollectRetired();
}

void Device::CollectRetired() {
  if (tracker_ == nullptr) return;
  auto completed = tracker_->PollCompleted();
  // If the poll fails everything is treated as complete, on the same ground as in RetirableNow: a
  // lost device no longer uses anything.
  RunRetiredUpTo(completed ? *completed : ~uint64_t{0});
}

// Moves the due callbacks out under the lock and runs them after it is released, since a callback
// may itself retire objects and so take retire_mu_. With values 3, 5, 5 and 8 and 5 completed,
// three run in list order and 8 stays.
void Device::RunRetiredUpTo(uint64_t completed) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(retire_mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->first <= completed) {
        due.push_back(std::move(it->second));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& fn : due) fn();
}

size_t Device::PendingDestructionCount() const {
  std::lock_guard lock(retire_mu_);
  return retired_.size() + parked_.size();
}

// ---------------------------------------------------------------------------------------
// Command pools.

base::Result<CommandAllocator> Device::AcquireAllocator() {
  // Returns a command pool with one buffer ready to record: a recycled one whose last submission
  // has finished, else a new one.
  uint64_t completed = 0;
  if (tracker_ != nullptr) {
    auto c = tracker_->PollCompleted();
    if (!c) return c.error();
    completed = *c;
  }
  std::optional<CommandAllocator> taken;
  {
    std::lock_guard lock(allocator_mu_);
    // Last in, first out among the pools whose work has finished.
    for (auto it = free_allocators_.rbegin(); it != free_allocators_.rend(); ++it) {
      // Take pools tagged 4, 7 and 9 in that order, with 7 completed: the 9 at the back is passed
      // over and the 7 is taken. Resetting the 9 would pull commands from under the GPU.
      if (it->lastSubmission <= completed) {
        taken = *it;
        // erase wants a forward iterator, and base() of a reverse iterator points one past its
        // element; stepping once more lands on the element itself.
        free_allocators_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (taken) {
    // The pool has left the free list, so this call alone holds it and no lock is needed. A reset
    // returns its buffer to the initial state; if it fails, the pool is destroyed rather than
    // listed again.
    if (vk::Result r = cmds_.ResetCommandPool(handle_, taken->pool, 0); r != vk::Success) {
      cmds_.DestroyCommandPool(handle_, taken->pool, nullptr);
      return base::Errorf("vulkan: vkResetCommandPool failed: {}", r);
    }
    if (taken->cmdBuffer == 0) {
      cmds_.DestroyCommandPool(handle_, taken->pool, nullptr);
      return base::NewError("vulkan: recycled allocator has null command buffer handle");
    }
    taken->lastSubmission = 0;
    return *taken;
  }

  CommandAllocator a;
  vk::CommandPoolCreateInfo pool_info;
  pool_info.Flags = vk::CommandPoolCreateTransientBit;
  pool_info.QueueFamilyIndex = graphics_family_;
  if (vk::Result r = cmds_.CreateCommandPool(handle_, &pool_info, nullptr, &a.pool); r != vk::Success) {
    return base::Errorf("vulkan: vkCreateCommandPool failed: {}", r);
  }
  vk::CommandBufferAllocateInfo alloc_info;
  alloc_info.CommandPool = a.pool;
  alloc_info.Level = vk::CommandBufferLevelPrimary;
  alloc_info.CommandBufferCount = 1;
  if (vk::Result r = cmds_.AllocateCommandBuffers(handle_, &alloc_info, &a.cmdBuffer); r != vk::Success) {
    cmds_.DestroyCommandPool(handle_, a.pool, nullptr);
    return base::Errorf("vulkan: vkAllocateCommandBuffers failed: {}", r);
  }
  if (a.cmdBuffer == 0) {
    cmds_.DestroyCommandPool(handle_, a.pool, nullptr);
    return base::NewError("vulkan: vkAllocateCommandBuffers returned null command buffer handle");
  }
  SetObjectName(vk::ObjectTypeCommandPool, a.pool, "CommandPool");
  return a;
}

// lastSubmission must hold the value of the submission that ran the buffer, as AcquireAllocator
// relies on it alone. A value of 0 makes the pool reusable at once.
void Device::RecycleAllocator(CommandAllocator allocator) {
  std::lock_guard lock(allocator_mu_);
  free_allocators_.push_back(allocator);
}

void Device::DestroyAllocators() {
  std::lock_guard lock(allocator_mu_);
  for (const CommandAllocator& a : free_allocators_) cmds_.DestroyCommandPool(handle_, a.pool, nullptr);
  free_allocators_.clear();
}

size_t Device::FreeAllocatorCount() const {
  std::lock_guard lock(allocator_mu_);
  return free_allocators_.size();
}

// ---------------------------------------------------------------------------------------
// HAL fences: values map to submission values; no Vulkan fence is involved.

void Fence::Destroy() {
  if (auto device = device_.lock()) device->DestroyFence(shared_from_this());
}

// Ties a fence value to the submission whose completion reaches it. The fence learns of that
// completion lazily, when one of the queries below passes in the completed value.
void Fence::Attach(uint64_t value, uint64_t submission) {
  std::lock_guard lock(mu_);
  pending_.push_back({value, submission});
}

// The caller holds mu_. Entries whose submission finished are dropped and the highest of their
// values is kept, so the fence does not move back. With value 1 pending at submission 4 and value
// 2 at 6, completed 5 leaves reached_ at 1 and one entry.
uint64_t Fence::ReachedLocked(uint64_t completed) {
  std::erase_if(pending_, [&](const Pending& p) {
    if (p.submission > completed) return false;
    reached_ = std::max(reached_, p.value);
    return true;
  });
  return reached_;
}

uint64_t Fence::Reached(uint64_t completed) {
  std::lock_guard lock(mu_);
  return ReachedLocked(completed);
}

// Gives 0 when the value is already reached, else the submission to wait for, or nullopt when
// nothing attached goes that high. With value 2 pending at submission 6 and 3 at 7, asking for 2
// gives 6 and asking for 5 gives nullopt.
std::optional<uint64_t> Fence::SubmissionFor(uint64_t value, uint64_t completed) {
  std::lock_guard lock(mu_);
  if (ReachedLocked(completed) >= value) return 0;
  for (const Pending& p : pending_) {
    if (p.value >= value) return p.submission;
  }
  return std::nullopt;
}

bool Fence::AllAttachedCompleted(uint64_t completed) {
  std::lock_guard lock(mu_);
  ReachedLocked(completed);
  // A new or reset fence has nothing pending either; the second test keeps it from counting as
  // signalled.
  return pending_.empty() && reached_ > 0;
}

// Submissions still running are forgotten too, so their completion no longer moves the fence.
void Fence::Reset() {
  std::lock_guard lock(mu_);
  pending_.clear();
  reached_ = 0;
}

base::Result<std::shared_ptr<hal::Fence>> Device::CreateFence() {
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  auto fence = std::make_shared<Fence>();
  fence->device_ = weak_from_this();
  return std::shared_ptr<hal::Fence>(fence);
}

void Device::DestroyFence(const std::shared_ptr<hal::Fence>& fence) {
  auto f = Owned<Fence>(fence);
  if (f == nullptr) return;
  f->Reset();
  f->device_.reset();
}

// Translates the fence value to a submission value and waits for that. Running out of time is
// false, not an error, while a lost device is an error.
base::Result<bool> Device::Wait(const std::shared_ptr<hal::Fence>& fence, uint64_t value,
                                std::chrono::nanoseconds timeout) {
  auto f = Owned<Fence>(fence);
  if (f == nullptr || tracker_ == nullptr) {
    return base::NewError("vulkan: invalid fence");
  }
  auto completed = tracker_->PollCompleted();
  if (!completed) return completed.error();
  const std::optional<uint64_t> submission = f->SubmissionFor(value, *completed);
  if (!submission) return false;  // nothing submitted will bring the fence there
  if (*submission == 0) return true;
  if (timeout.count() == 0) return false;
  if (auto s = tracker_->WaitForValue(*submission, timeout); !s) {
    if (base::Is(s.error(), ErrDeviceLost)) return ErrDeviceLost;
    if (IsWaitTimeout(s.error())) return false;
    return s.error();
  }
  // The wait hands back no completed value, so the tracker is polled afresh; Reached then records
  // the completion in the fence.
  completed = tracker_->PollCompleted();
  if (!completed) return completed.error();
  CollectGarbage();
  return f->Reached(*completed) >= value;
}

base::Status Device::ResetFence(const std::shared_ptr<hal::Fence>& fence) {
  auto f = Owned<Fence>(fence);
  if (f == nullptr) return base::NewError("vulkan: invalid fence");
  f->Reset();
  return base::Ok();
}

base::Result<bool> Device::GetFenceStatus(const std::shared_ptr<hal::Fence>& fence) {
  auto f = Owned<Fence>(fence);
  if (f == nullptr || tracker_ == nullptr) {
    return base::NewError("vulkan: invalid fence");
  }
  auto completed = tracker_->PollCompleted();
  if (!completed) return completed.error();
  return f->AllAttachedCompleted(*completed);
}

// ---------------------------------------------------------------------------------------
// Operations that belong to recording and pipelines.

base::Result<std::shared_ptr<hal::CommandEncoder>> Device::CreateCommandEncoder(const CommandEncoderDescriptor* desc) {
  if (desc == nullptr) return NilDescriptorError("command encoder descriptor", "Vulkan", "CreateCommandEncoder");
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  auto allocator = AcquireAllocator();
  if (!allocator) return allocator.error();
  return std::shared_ptr<hal::CommandEncoder>(
      std::make_shared<CommandEncoder>(shared_from_this(), *allocator, desc->Label));
}

// The pool goes back tagged with its last submission value; AcquireAllocator resets it
// only once that value completed, so freeing early cannot reset a running buffer.
void Device::FreeCommandBuffer(const std::shared_ptr<hal::CommandBuffer>& buffer) {
  auto cb = std::dynamic_pointer_cast<CommandBuffer>(buffer);
  // A buffer of another device is left alone: its pool must return to the device that made it.
  if (cb == nullptr || cb->device_.lock().get() != this) return;
  cb->Recycle();
}

base::Result<std::shared_ptr<hal::QuerySet>> Device::CreateQuerySet(const QuerySetDescriptor*) {
  return base::NewError("vulkan: query sets are not supported");
}

base::Result<std::shared_ptr<hal::RenderBundleEncoder>> Device::CreateRenderBundleEncoder(
    const RenderBundleEncoderDescriptor*) {
  return base::NewError("vulkan: render bundles are not supported");
}

// Nothing to release, since CreateRenderBundleEncoder fails and so this device makes no bundles.
void Device::DestroyRenderBundle(const std::shared_ptr<hal::RenderBundle>&) {}

}  // namespace strova::hal::vulkan
