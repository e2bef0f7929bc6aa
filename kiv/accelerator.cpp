/*
 * Keeps the one registered accelerator and the one coverage filler of the process, and passes
 * device, surface and frame calls on to the accelerator. Every change swaps the pointer and raises
 * a generation number under the write lock, while calls into the accelerator run outside it.
 * Readers get a copy of the shared_ptr, so what they hold outlives a later swap.
 */
#include "kiv/accelerator.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/init_order.h"

namespace kiv {
namespace {

// One process-wide installed object, replaced under the lock.
template <class T>
struct Registry {
  std::shared_mutex mu;
  std::shared_ptr<T> installed;
  // Raised under the write lock with every store.
  std::atomic<uint64_t> generation = 1;
};

// Built on first use, so a registration made during static initialization in another source file
// finds a ready registry.
Registry<GPUAccelerator>& Accelerators() {
  static Registry<GPUAccelerator> registry;
  return registry;
}

Registry<CoverageFiller>& Fillers() {
  static Registry<CoverageFiller> registry;
  return registry;
}

// The library logger, silent from start-up on.
__attribute__((init_priority(base::init_order::kKivLogger))) base::LoggerSlot library_logger;

}  // namespace

base::Status RegisterAccelerator(std::shared_ptr<GPUAccelerator> a) {
  if (!a) return base::NewError("kiv: accelerator must not be nil");
  // Init runs before the swap, so a failure leaves the previous accelerator installed.
  if (auto st = a->Init(); !st) return st.error();

  // Declared outside the block so that closing it, and perhaps destroying it, happens after the
  // unlock.
  std::shared_ptr<GPUAccelerator> previous;
  {
    Registry<GPUAccelerator>& r = Accelerators();
    std::unique_lock lock(r.mu);
    // a is copied, not moved, because the logger step and the comparison below still need it.
    previous = std::exchange(r.installed, a);
    r.generation.fetch_add(1, std::memory_order_release);
  }
  if (auto* aware = dynamic_cast<LoggerAware*>(a.get())) aware->SetLogger(Logger());
  // Registering the installed accelerator again must not close it.
  if (previous && previous != a) previous->Close();
  return base::Ok();
}

std::shared_ptr<GPUAccelerator> Accelerator() {
  Registry<GPUAccelerator>& r = Accelerators();
  std::shared_lock lock(r.mu);
  return r.installed;
}

// The acquire load pairs with the writers' release increment. Counting starts at 1, so a caller
// that begins with 0 sees a change on its first check.
uint64_t detail::AcceleratorGeneration() {
  return Accelerators().generation.load(std::memory_order_acquire);
}

// On an empty registry nothing is closed, but the generation still rises.
void CloseAccelerator() {
  std::shared_ptr<GPUAccelerator> previous;
  {
    Registry<GPUAccelerator>& r = Accelerators();
    std::unique_lock lock(r.mu);
    previous = std::exchange(r.installed, nullptr);
    r.generation.fetch_add(1, std::memory_order_release);
  }
  if (previous) previous->Close();
}

base::Status SetAcceleratorDeviceProvider(std::shared_ptr<hessel::DeviceProvider> provider) {
  std::shared_ptr<GPUAccelerator> a = Accelerator();
  // dynamic_cast of a null pointer gives null, so with no accelerator or no such capability the
  // provider is dropped and the call still succeeds.
  if (auto* aware = dynamic_cast<DeviceProviderAware*>(a.get())) {
    return aware->SetDeviceProvider(std::move(provider));
  }
  return base::Ok();
}

bool AcceleratorCanRenderDirect() {
  std::shared_ptr<GPUAccelerator> a = Accelerator();
  auto* capable = dynamic_cast<DirectRenderCapable*>(a.get());
  return capable != nullptr && capable->CanRenderDirect();
}

void SetAcceleratorSurfaceTarget(std::any view, uint32_t width, uint32_t height) {
  std::shared_ptr<GPUAccelerator> a = Accelerator();
  if (auto* aware = dynamic_cast<SurfaceTargetAware*>(a.get())) {
    aware->SetSurfaceTarget(std::move(view), width, height);
  }
}

void BeginAcceleratorFrame() {
  std::shared_ptr<GPUAccelerator> a = Accelerator();
  if (auto* aware = dynamic_cast<FrameAware*>(a.get())) aware->BeginFrame();
}

// A null f is accepted and leaves no filler installed.
void RegisterCoverageFiller(std::shared_ptr<CoverageFiller> f) {
  std::shared_ptr<CoverageFiller> previous;
  {
    Registry<CoverageFiller>& r = Fillers();
    std::unique_lock lock(r.mu);
    previous = std::exchange(r.installed, std::move(f));
    r.generation.fetch_add(1, std::memory_order_release);
  }
  // previous is released here, outside the lock, in case this was its last owner.
}

uint64_t detail::CoverageFillerGeneration() {
  return Fillers().generation.load(std::memory_order_acquire);
}

std::shared_ptr<CoverageFiller> GetCoverageFiller() {
  Registry<CoverageFiller>& r = Fillers();
  std::shared_lock lock(r.mu);
  return r.installed;
}

std::shared_ptr<base::Logger> Logger() { return library_logger.Get(); }

void SetLogger(std::shared_ptr<base::Logger> logger) { library_logger.Set(std::move(logger)); }

}  // namespace kiv
