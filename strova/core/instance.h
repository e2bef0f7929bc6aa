// Instance creation and adapter choice.
//
// Every instance creation re-reads the HAL backend registry, orders the backends
// (Vulkan, Metal, DX12, GL, then the software backend), keeps those the mask admits,
// makes one HAL instance each and registers their adapters in the hub. OpenGL adapters
// are enumerated only once a surface exists. Without any adapter the instance holds a
// mock adapter so that requests still succeed. A mask naming one backend gets that
// backend's adapter or an error saying why there is none; any other mask is an automatic
// choice, which may end on the software adapter and then logs so:
//
//   std::shared_ptr<Instance> inst = NewInstance(nullptr);
//   base::Result<ID<adapterMarker>> id = inst->RequestAdapter(nullptr);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <shared_mutex>
#include <vector>

#include "base/error.h"
#include "proxel/records.h"
#include "strova/core/device.h"
#include "strova/core/id.h"
#include "strova/hal/hal.h"

namespace strova::core {

class BackendProvider {
 public:
  virtual ~BackendProvider() = default;
  virtual base::Result<std::shared_ptr<hal::Instance>> CreateInstance(
      const hal::InstanceDescriptor* desc) = 0;
  virtual bool IsAvailable() const = 0;
  virtual proxel::Backend Variant() const = 0;
};

// Replaces an earlier provider of the same variant.
void RegisterBackendProvider(std::shared_ptr<BackendProvider> provider);
// Mirrors the HAL registry into the providers.
void RegisterHALBackends();
// Known variants in priority order, then any others.
std::vector<std::shared_ptr<BackendProvider>> GetOrderedBackendProviders();
// The ordered providers whose variant `mask` admits; the software backend always.
std::vector<std::shared_ptr<BackendProvider>> FilterBackendsByMask(proxel::Backends mask);

// Backends Primary, no flags, the DXC compiler, desktop GL.
proxel::InstanceDescriptor DefaultInstanceDescriptor();

// The adapter an instance holds when no backend gave one.
Adapter MockAdapter();

class Instance {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  base::Result<ID<adapterMarker>> RequestAdapter(const proxel::RequestAdapterOptions* options);
  // Enumerates the deferred OpenGL adapters with `surface` first (once per instance).
  base::Result<ID<adapterMarker>> RequestAdapterWithSurface(
      const proxel::RequestAdapterOptions* options, const std::shared_ptr<hal::Surface>& surface);
  // The first HAL instance made, or null.
  std::shared_ptr<hal::Instance> HALInstance() const;
  // Destroys adapters, then HAL instances, each once; repeating it does nothing.
  void Destroy();

  std::vector<ID<adapterMarker>> Adapters() const;
  bool UsesMock() const;

 private:
  friend std::shared_ptr<Instance> NewInstance(const proxel::InstanceDescriptor*);
  // Enumeration at creation; true when an adapter was registered.
  bool Enumerate();
  void RegisterAdapters(const std::vector<hal::ExposedAdapter>& exposed);
  void EnumerateDeferredGL(const std::shared_ptr<hal::Surface>& surface);

  mutable std::shared_mutex mu_;
  proxel::Backends backends_{};
  proxel::InstanceFlags flags_{};
  std::vector<ID<adapterMarker>> adapters_;
  std::vector<std::shared_ptr<hal::Instance>> hal_instances_;
  std::vector<std::shared_ptr<hal::Instance>> deferred_gles_;
  bool gles_enumerated_ = false;
  bool use_mock_ = false;
  // Why an admitted backend gave no adapter at creation, by backend.
  std::map<proxel::Backend, std::string> unavailable_;
};

// Never fails; `desc` null means DefaultInstanceDescriptor().
std::shared_ptr<Instance> NewInstance(const proxel::InstanceDescriptor* desc);

namespace detail {
// Forgets every provider, so that the next instance mirrors only the current HAL
// registry; for tests that swap registries.
void ClearBackendProvidersForTesting();
}  // namespace detail

base::Result<proxel::AdapterInfo> GetAdapterInfo(ID<adapterMarker> id);
base::Result<proxel::Features> GetAdapterFeatures(ID<adapterMarker> id);
base::Result<proxel::Limits> GetAdapterLimits(ID<adapterMarker> id);

}  // namespace strova::core
