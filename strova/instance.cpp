// Instances, adapters and the two ways of opening a device.
#include <fmt/format.h>

#include "strova/strova.h"

namespace strova {

void SetLogger(std::shared_ptr<base::Logger> logger) { hal::SetLogger(std::move(logger)); }

base::Result<std::shared_ptr<Instance>> CreateInstance(const InstanceDescriptor* desc) {
  if (!desc) return std::make_shared<Instance>(core::NewInstance(nullptr));
  const proxel::InstanceDescriptor d{desc->Backends, proxel::InstanceFlags::None,
                                     proxel::Dx12ShaderCompiler::Dxc, proxel::GLBackend::GL};
  return std::make_shared<Instance>(core::NewInstance(&d));
}

Instance::~Instance() { Release(); }

void Instance::Release() {
  if (released_) return;
  released_ = true;
  core_->Destroy();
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
  if (released_ || !instance_ || instance_->released_) return ErrReleased;
  return core_.halAdapter ? requestHAL(desc) : requestCore(desc);
}

base::Result<std::shared_ptr<Device>> Adapter::requestHAL(const DeviceDescriptor* desc) {
  const proxel::Features features = desc ? desc->RequiredFeatures : proxel::Features{};
  const proxel::Limits limits = desc ? desc->RequiredLimits : proxel::DefaultLimits();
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
  device->queue_ = std::make_shared<strova::Queue>(opened->Queue, opened->Device,
                                                   std::move(*fence), dev);
  dev->SetQueue(core::Queue{core::ID<core::deviceMarker>{}, label + " Queue"});
  return device;
}

base::Result<std::shared_ptr<Device>> Adapter::requestCore(const DeviceDescriptor* desc) {
  proxel::DeviceDescriptor d;
  if (desc) {
    d.Label = desc->Label;
    d.RequiredLimits = desc->RequiredLimits;
  }
  base::Result<core::ID<core::deviceMarker>> id = core::CreateDevice(id_, desc ? &d : nullptr);
  if (!id) return base::Errorf("strova: failed to create device: {}", id.error());
  // A record without HAL device, lock or valid flag: its creation methods all refuse.
  auto record = std::make_shared<core::Device>();
  if (desc) record->Label = desc->Label;
  record->Limits = proxel::DefaultLimits();
  auto device = std::make_shared<Device>(std::move(record));
  device->adapter_ = shared_from_this();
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

void Device::Release() {
  if (released_) return;
  released_ = true;
  if (queue_ && queue_->fence_) {
    if (std::shared_ptr<hal::Device> d = halDevice()) d->DestroyFence(queue_->fence_);
    queue_->fence_ = nullptr;
  }
  core_->Destroy();
}

}  // namespace strova
