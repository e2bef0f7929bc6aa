/*
 * Puts a state check in front of a HAL surface, so that configure, acquire and present reach it
 * only in an order it can serve. Methods that drive raw_ take mu_, test state_ and their
 * arguments, make the HAL call and then record the outcome. The core device is stored, and its HAL
 * handle is looked up again for each configure or unconfigure, so a device destroyed in between is
 * noticed.
 */
#include "strova/core/surface.h"

#include "strova/core/id.h"

namespace strova::core {

Surface::Surface(std::shared_ptr<hal::Surface> raw, std::string label)
    : raw_(std::move(raw)), label_(std::move(label)) {}

// Gives null for a missing device, for one without a snatch lock, and when Raw yields nothing;
// Configure and applyPrepareFrame report that as ErrDeviceDestroyed.
std::shared_ptr<hal::Device> Surface::getHALDevice(const std::shared_ptr<Device>& device) {
  if (!device || !device->SnatchLock()) return nullptr;
  SnatchGuard guard = device->SnatchLock()->Read();
  return device->Raw(guard);
}

SurfaceState Surface::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Surface::SetPrepareFrame(PrepareFrameFunc hook) {
  std::lock_guard lock(mu_);
  prepareFrame_ = std::move(hook);
}

base::Status Surface::Configure(const std::shared_ptr<Device>& device,
                                const hal::SurfaceConfiguration* config) {
  std::lock_guard lock(mu_);
  if (!device) return ErrSurfaceNilDevice;
  if (!config) return ErrSurfaceNilConfig;
  if (state_ == SurfaceState::Acquired) return ErrSurfaceConfigureWhileAcquired;
  std::shared_ptr<hal::Device> hal_device = getHALDevice(device);
  if (!hal_device) return ErrDeviceDestroyed;
  // The members below change only after the HAL accepts, so a refused reconfiguration keeps the
  // earlier device and configuration.
  if (base::Status st = raw_->Configure(hal_device, config); !st) return st;
  device_ = device;
  config_ = *config;
  state_ = SurfaceState::Configured;
  return base::Ok();
}

void Surface::Unconfigure() {
  std::lock_guard lock(mu_);
  if (state_ == SurfaceState::Unconfigured) return;
  if (state_ == SurfaceState::Acquired && acquiredTex_) {
    raw_->DiscardTexture(acquiredTex_);
    acquiredTex_ = nullptr;
  }
  // With the device gone the HAL call is skipped, but the fields below are still reset.
  if (std::shared_ptr<hal::Device> hal_device = getHALDevice(device_)) {
    raw_->Unconfigure(hal_device);
  }
  device_ = nullptr;
  config_.reset();
  state_ = SurfaceState::Unconfigured;
}

// Runs with mu_ held by AcquireTexture, so a hook that calls back into this surface would
// deadlock. The new size goes into a copy, and config_ takes it only once the HAL has.
base::Status Surface::applyPrepareFrame() {
  if (!prepareFrame_) return base::Ok();
  const PrepareFrameResult r = prepareFrame_();
  if (!r.Changed || !config_) return base::Ok();
  hal::SurfaceConfiguration next = *config_;
  next.Width = r.Width;
  next.Height = r.Height;
  std::shared_ptr<hal::Device> hal_device = getHALDevice(device_);
  if (!hal_device) return ErrDeviceDestroyed;
  if (base::Status st = raw_->Configure(hal_device, &next); !st) return st;
  config_ = next;
  return base::Ok();
}

base::Result<hal::AcquiredSurfaceTexture> Surface::AcquireTexture(
    const std::shared_ptr<hal::Fence>& fence) {
  std::lock_guard lock(mu_);
  if (state_ == SurfaceState::Acquired) return ErrSurfaceAlreadyAcquired;
  if (state_ != SurfaceState::Configured) return ErrSurfaceNotConfigured;
  if (base::Status st = applyPrepareFrame(); !st) return st.error();
  base::Result<hal::AcquiredSurfaceTexture> got = raw_->AcquireTexture(fence);
  if (!got) return got.error();
  acquiredTex_ = got->Texture;
  state_ = SurfaceState::Acquired;
  return got;
}

base::Status Surface::Present(const std::shared_ptr<hal::Queue>& queue) {
  std::lock_guard lock(mu_);
  if (state_ != SurfaceState::Acquired) return ErrSurfaceNoTextureAcquired;
  // A null queue returns with the texture still acquired, so the caller can present again or
  // discard it.
  if (!queue) return base::NewError("core: queue must not be nil");
  base::Status st = queue->Present(raw_, acquiredTex_);
  acquiredTex_ = nullptr;
  state_ = SurfaceState::Configured;
  return st;
}

void Surface::DiscardTexture() {
  std::lock_guard lock(mu_);
  if (state_ != SurfaceState::Acquired) return;
  if (acquiredTex_) raw_->DiscardTexture(acquiredTex_);
  acquiredTex_ = nullptr;
  state_ = SurfaceState::Configured;
}

}  // namespace strova::core
