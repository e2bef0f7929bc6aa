// The core surface: the Unconfigured -> Configured -> Acquired state machine of one
// window's image chain, driving its HAL surface under one mutex.
//
//   core::Surface s(hal_surface, "");
//   if (base::Status st = s.Configure(device, &config); !st) ...
//   auto frame = s.AcquireTexture(nullptr);   // Acquired
//   (void)s.Present(hal_queue);               // back to Configured
//
// Lock order: the surface's mutex, then the device's snatch lock for reading.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "strova/core/device.h"
#include "strova/hal/hal.h"

namespace strova::core {

inline const base::Error& ErrSurfaceNotConfigured =
    base::Sentinel(base::NewError("core: surface is not configured"));
inline const base::Error& ErrSurfaceAlreadyAcquired =
    base::Sentinel(base::NewError("core: surface texture already acquired"));
inline const base::Error& ErrSurfaceNoTextureAcquired =
    base::Sentinel(base::NewError("core: no surface texture acquired"));
inline const base::Error& ErrSurfaceConfigureWhileAcquired =
    base::Sentinel(base::NewError("core: cannot configure surface while texture is acquired"));
inline const base::Error& ErrSurfaceNilDevice = base::Sentinel(base::NewError("core: device must not be nil"));
inline const base::Error& ErrSurfaceNilConfig =
    base::Sentinel(base::NewError("core: surface configuration must not be nil"));

enum class SurfaceState : int64_t {
  Unconfigured = 0,
  Configured = 1,
  Acquired = 2,
};

// Reports the window's current size before each acquire; `changed` asks for a
// reconfiguration at that size.
struct PrepareFrameResult {
  uint32_t Width = 0;
  uint32_t Height = 0;
  bool Changed = false;
};
using PrepareFrameFunc = std::function<PrepareFrameResult()>;

class Surface {
 public:
  Surface(std::shared_ptr<hal::Surface> raw, std::string label);
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // Configures or reconfigures; the state is unchanged on every failure.
  base::Status Configure(const std::shared_ptr<Device>& device,
                         const hal::SurfaceConfiguration* config);
  // Discards an acquired texture first; nothing when unconfigured.
  void Unconfigure();
  // HAL errors are returned unchanged and leave the surface Configured.
  base::Result<hal::AcquiredSurfaceTexture> AcquireTexture(const std::shared_ptr<hal::Fence>& fence);
  // Returns to Configured whatever the HAL present gave.
  base::Status Present(const std::shared_ptr<hal::Queue>& queue);
  void DiscardTexture();
  const std::shared_ptr<hal::Surface>& RawSurface() const { return raw_; }

  SurfaceState State() const;
  void SetPrepareFrame(PrepareFrameFunc hook);

 private:
  static std::shared_ptr<hal::Device> getHALDevice(const std::shared_ptr<Device>& device);
  base::Status applyPrepareFrame();

  std::shared_ptr<hal::Surface> raw_;
  std::string label_;
  std::shared_ptr<Device> device_;
  std::optional<hal::SurfaceConfiguration> config_;
  SurfaceState state_ = SurfaceState::Unconfigured;
  std::shared_ptr<hal::SurfaceTexture> acquiredTex_;
  PrepareFrameFunc prepareFrame_;
  mutable std::mutex mu_;
};

}  // namespace strova::core
