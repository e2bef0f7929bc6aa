// Instances, adapters and the two ways of opening a device.
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/process_exit.h"
#include "strova/checks.h"
#include "strova/strova.h"

namespace strova {
namespace {

// Instances and devices still alive when the process exits. A program may keep them in
// globals, whose destructors run after the drivers' own exit handlers and static
// destructors; so they are released here first, from a handler registered after each
// instance and device was made (handlers run in reverse order of registration, so this one
// runs before anything the driver registered while making them). A driver may still have
// torn down some of its state earlier (thread-local state, teardown registered on first
// use), so the handler first flags the exit: from then on the Vulkan backend calls
// nothing and leaves its objects to the end of the process, while GL ends its context
// threads, which must not outlive the driver's libraries.
struct LiveObjects {
  std::mutex mu;
  std::vector<std::weak_ptr<Instance>> instances;
  std::vector<std::weak_ptr<Device>> devices;
  std::vector<std::weak_ptr<Surface>> surfaces;
};

LiveObjects& Live() {
  static LiveObjects* live = new LiveObjects;  // never destroyed: the handler runs at exit
  return *live;
}

void ReleaseAtExit() {
  base::BeginProcessExit();
  std::vector<std::shared_ptr<Surface>> surfaces;
  std::vector<std::shared_ptr<Device>> devices;
  std::vector<std::shared_ptr<Instance>> instances;
  {
    LiveObjects& live = Live();
    std::lock_guard lock(live.mu);
    for (auto it = live.surfaces.rbegin(); it != live.surfaces.rend(); ++it) {
      if (auto s = it->lock()) surfaces.push_back(std::move(s));
    }
    for (auto it = live.devices.rbegin(); it != live.devices.rend(); ++it) {
      if (auto d = it->lock()) devices.push_back(std::move(d));
    }
    for (auto it = live.instances.rbegin(); it != live.instances.rend(); ++it) {
      if (auto i = it->lock()) instances.push_back(std::move(i));
    }
    live.surfaces.clear();
    live.devices.clear();
    live.instances.clear();
  }
  // Surfaces give their images back while their device lives.
  for (const auto& s : surfaces) s->Release();
  for (const auto& d : devices) d->Release();
  for (const auto& i : instances) i->Release();
}

template <class T>
void ReleaseAtExit(std::vector<std::weak_ptr<T>> LiveObjects::*list, const std::shared_ptr<T>& object) {
  LiveObjects& live = Live();
  {
    std::lock_guard lock(live.mu);
    std::erase_if(live.*list, [](const auto& w) { return w.expired(); });
    (live.*list).push_back(object);
  }
  std::atexit(static_cast<void (*)()>(&ReleaseAtExit));
}

}  // namespace

void detail::ReleaseAtExit(const std::shared_ptr<Surface>& surface) {
  ReleaseAtExit(&LiveObjects::surfaces, surface);
}

void SetLogger(std::shared_ptr<base::Logger> logger) { hal::SetLogger(std::move(logger)); }

base::Result<std::shared_ptr<Instance>> CreateInstance(const InstanceDescriptor* desc) {
  std::shared_ptr<Instance> instance;
  if (!desc) {
    instance = std::make_shared<Instance>(core::NewInstance(nullptr));
  } else {
    const proxel::InstanceDescriptor d{desc->Backends, desc->Flags,
                                       proxel::Dx12ShaderCompiler::Dxc, proxel::GLBackend::GL};
    instance = std::make_shared<Instance>(core::NewInstance(&d));
  }
  ReleaseAtExit(&LiveObjects::instances, instance);
  return instance;
}

Instance::~Instance() { Release(); }

void Instance::Release() {
  std::lock_guard lock(mu_);
  if (released_) return;
  released_ = true;
  if (liveDevices_ == 0) core_->Destroy();
}

void Instance::deviceOpened() {
  std::lock_guard lock(mu_);
  ++liveDevices_;
}

void Instance::deviceReleased() {
  std::lock_guard lock(mu_);
  if (--liveDevices_ == 0 && released_) core_->Destroy();
}

bool Instance::releasedLocked() {
  std::lock_guard lock(mu_);
  return released_;
}

base::Result<std::shared_ptr<Adapter>> Instance::RequestAdapter(
    const RequestAdapterOptions* options) {
  if (released_) return ErrReleased;
  std::optional<proxel::RequestAdapterOptions> opts;
  if (options) opts = proxel::RequestAdapterOptions{options->PowerPreference,
                                                    options->ForceFallbackAdapter, 0};
  const proxel::RequestAdapterOptions* o = opts ? &*opts : nullptr;
  base::Result<core::ID<core::adapterMarker>> id = [&]() {
    if (options && options->CompatibleSurface) {
      std::shared_ptr<hal::Surface> s = options->CompatibleSurface->HAL();
      if (!s) return base::Result<core::ID<core::adapterMarker>>(ErrReleased);
      return core_->RequestAdapterWithSurface(o, s);
    }
    return core_->RequestAdapter(o);
  }();
  if (!id) return id.error();

  base::Result<proxel::AdapterInfo> info = core::GetAdapterInfo(*id);
  if (!info) return base::Errorf("strova: failed to get adapter info: {}", info.error());
  base::Result<proxel::Features> features = core::GetAdapterFeatures(*id);
  if (!features) {
    return base::Errorf("strova: failed to get adapter features: {}", features.error());
  }
  base::Result<proxel::Limits> limits = core::GetAdapterLimits(*id);
  if (!limits) return base::Errorf("strova: failed to get adapter limits: {}", limits.error());
  base::Result<core::Adapter> record = core::GetGlobal().Hub().GetAdapter(*id);
  if (!record) return base::Errorf("strova: failed to get adapter: {}", record.error());
  return std::make_shared<Adapter>(*id, std::move(*record), std::move(*info), *features,
                                   *limits, shared_from_this());
}

base::Result<std::shared_ptr<Device>> Adapter::RequestDevice(const DeviceDescriptor* desc) {
  // The instance destroyed the HAL adapters when it was released.
  if (released_ || !instance_ || instance_->releasedLocked()) return ErrReleased;
  return core_.halAdapter ? requestHAL(desc) : requestCore(desc);
}

base::Result<std::shared_ptr<Device>> Adapter::requestHAL(const DeviceDescriptor* desc) {
  const proxel::Features features = desc ? desc->RequiredFeatures : proxel::Features{};
  proxel::Limits limits = desc ? desc->RequiredLimits : proxel::DefaultLimits();
  // A pass or pipeline beyond the colour attachments the backend draws is refused where
  // it is made, not when the work reaches the backend.
  limits.MaxColorAttachments = std::min(limits.MaxColorAttachments, core_.Limits.MaxColorAttachments);
  // A limit better than the adapter's would be checked against but not honoured.
  if (base::Status granted = core::CheckRequiredLimits(limits, core_.Limits); !granted) {
    return base::Errorf("strova: failed to request device: {}", granted.error());
  }
  // A feature the adapter lacks would be checked against but not honoured.
  if (base::Status offered = core::CheckRequiredFeatures(features, core_.Features); !offered) {
    return base::Errorf("strova: failed to request device: {}", offered.error());
  }
  const std::string label = desc ? desc->Label : std::string();

  base::Result<hal::OpenDevice> opened = core_.halAdapter->Open(features, limits);
  if (!opened) return base::Errorf("strova: failed to open device: {}", opened.error());
  std::shared_ptr<core::Device> dev =
      core::NewDevice(opened->Device, core_, features, label, &limits);
  base::Result<std::shared_ptr<hal::Fence>> fence = opened->Device->CreateFence();
  if (!fence) {
    dev->Destroy();
    return base::Errorf("strova: failed to create fence: {}", fence.error());
  }
  auto device = std::make_shared<Device>(dev);
  device->adapter_ = shared_from_this();
  instance_->deviceOpened();
  device->queue_ = std::make_shared<strova::Queue>(opened->Queue, opened->Device,
                                                   std::move(*fence), dev);
  dev->SetQueue(core::Queue{core::ID<core::deviceMarker>{}, label + " Queue"});
  ReleaseAtExit(&LiveObjects::devices, device);
  return device;
}

base::Result<std::shared_ptr<Device>> Adapter::requestCore(const DeviceDescriptor* desc) {
  proxel::DeviceDescriptor d;
  if (desc) {
    d.Label = desc->Label;
    d.RequiredLimits = desc->RequiredLimits;
    for (uint64_t bits = desc->RequiredFeatures.Bits; bits != 0; bits &= bits - 1) {
      d.RequiredFeatures.push_back(static_cast<proxel::Feature>(bits & (~bits + 1)));
    }
  }
  base::Result<core::ID<core::deviceMarker>> id = core::CreateDevice(id_, desc ? &d : nullptr);
  if (!id) return base::Errorf("strova: failed to create device: {}", id.error());
  // A record without HAL device, lock or valid flag: its creation methods all refuse.
  auto record = std::make_shared<core::Device>();
  if (desc) record->Label = desc->Label;
  record->Limits = proxel::DefaultLimits();
  auto device = std::make_shared<Device>(std::move(record));
  device->adapter_ = shared_from_this();
  instance_->deviceOpened();
  return device;
}

Device::~Device() { Release(); }

std::shared_ptr<hal::Device> Device::halDevice() const {
  if (!core_ || !core_->SnatchLock()) return nullptr;
  core::SnatchGuard guard = core_->SnatchLock()->Read();
  return core_->Raw(guard);
}

base::Result<std::shared_ptr<hal::Device>> Device::usable() const {
  if (released_) return ErrReleased;
  std::shared_ptr<hal::Device> d = halDevice();
  if (!d) return ErrReleased;
  return d;
}

base::Status Device::WaitIdle() {
  base::Result<std::shared_ptr<hal::Device>> d = usable();
  if (!d) return d.error();
  return (*d)->WaitIdle();
}

void Device::track(const std::shared_ptr<detail::SharedHandle>& handle) {
  std::lock_guard lock(liveMu_);
  // Sweeping when the list doubles keeps the cost per object constant.
  if (liveHandles_.size() >= 64 && (liveHandles_.size() & (liveHandles_.size() - 1)) == 0) {
    std::erase_if(liveHandles_, [](const auto& w) { return w.expired(); });
    expiredHandles_ = 0;
  }
  liveHandles_.push_back(handle);
  handle->tracker_ = this;
  ++undestroyedHandles_;
}

void detail::SharedHandle::destroyedTracked() {
  std::lock_guard lock(tracker_->liveMu_);
  if (--tracker_->undestroyedHandles_ == 0) tracker_->handlesDestroyed_.notify_all();
}

void detail::SharedHandle::expiredTracked(bool destroyed) {
  Device& d = *tracker_;
  std::lock_guard lock(d.liveMu_);
  if (destroyed && --d.undestroyedHandles_ == 0) d.handlesDestroyed_.notify_all();
  // Each sweep drops at least the entries counted since the last, half the list or more.
  if (++d.expiredHandles_ < 64 || d.expiredHandles_ * 2 < d.liveHandles_.size()) return;
  std::erase_if(d.liveHandles_, [](const auto& w) { return w.expired(); });
  d.expiredHandles_ = 0;
}

void Device::track(const std::shared_ptr<core::CoreCommandEncoder>& encoder) {
  std::lock_guard lock(liveMu_);
  std::erase_if(liveEncoders_, [](const auto& w) { return w.expired(); });
  liveEncoders_.push_back(encoder);
}

void Device::track(const std::shared_ptr<Surface>& surface) {
  std::lock_guard lock(liveMu_);
  std::erase_if(liveSurfaces_, [&](const auto& w) {
    auto s = w.lock();
    return s == nullptr || s == surface;
  });
  liveSurfaces_.push_back(surface);
}

void Device::track(const std::shared_ptr<CommandBuffer>& buffer) {
  std::lock_guard lock(liveMu_);
  std::erase_if(liveBuffers_, [](const auto& w) {
    // Most have expired: seen without taking a reference.
    if (w.expired()) return true;
    auto b = w.lock();
    return b == nullptr || b->freed();
  });
  liveBuffers_.push_back(buffer);
}

Device::Creation::Creation(Device& device) : device_(device) {
  device_.creations_.fetch_add(1);
  admitted_ = !device_.released_.load();
  if (!admitted_) end();
}

Device::Creation::~Creation() {
  if (admitted_) end();
}

void Device::Creation::end() {
  if (device_.creations_.fetch_sub(1) == 1) device_.creations_.notify_all();
}

void Device::Release() {
  if (released_.exchange(true)) return;
  for (int n = creations_.load(); n != 0; n = creations_.load()) creations_.wait(n);
  // Every backend object goes before the device, whatever order the caller releases its
  // objects in; what the caller still holds then finds its handle destroyed.
  if (std::shared_ptr<hal::Device> d = halDevice()) {
    (void)d->WaitIdle();
    std::vector<std::shared_ptr<core::CoreCommandEncoder>> encoders;
    std::vector<std::shared_ptr<CommandBuffer>> buffers;
    std::vector<std::shared_ptr<detail::SharedHandle>> handles;
    std::vector<std::shared_ptr<Surface>> surfaces;
    // Finished recordings kept for reuse go with the rest, outside the lock.
    std::vector<std::shared_ptr<core::CoreCommandEncoder>> spares;
    {
      std::lock_guard lock(liveMu_);
      for (const auto& w : liveSurfaces_) {
        if (auto s = w.lock()) surfaces.push_back(std::move(s));
      }
      liveSurfaces_.clear();
      for (const auto& w : liveEncoders_) {
        if (auto e = w.lock()) encoders.push_back(std::move(e));
      }
      for (const auto& w : liveBuffers_) {
        if (auto b = w.lock()) buffers.push_back(std::move(b));
      }
      for (auto it = liveHandles_.rbegin(); it != liveHandles_.rend(); ++it) {
        if (auto h = it->lock()) handles.push_back(std::move(h));
      }
      liveEncoders_.clear();
      liveBuffers_.clear();
      liveHandles_.clear();
      expiredHandles_ = 0;
      spares.swap(spareEncoders_);
    }
    // A surface still configured with this device gives its frame back and drops its
    // swapchain first; a surface since configured with another device keeps it.
    for (const auto& s : surfaces) {
      if (s->device_.get() == this) s->Unconfigure();
    }
    for (const auto& e : encoders) e->Discard();
    for (const auto& b : buffers) {
      if (!b->freed()) b->free(*d);
    }
    for (const auto& h : handles) h->Destroy();
    // Handles whose last holder let go, or that were destroyed, on another thread while
    // they were collected are still being destroyed there: their backend objects must go
    // before the device.
    std::unique_lock lock(liveMu_);
    handlesDestroyed_.wait(lock, [&] { return undestroyedHandles_ == 0; });
  }
  if (queue_ && queue_->fence_) {
    if (std::shared_ptr<hal::Device> d = halDevice()) d->DestroyFence(queue_->fence_);
    queue_->fence_ = nullptr;
  }
  core_->Destroy();
  if (adapter_ && adapter_->instance_) adapter_->instance_->deviceReleased();
}

}  // namespace strova
