// Public surfaces over the core surface, and views of their frames.
#include <fmt/format.h>

#include "strova/checks.h"
#include "strova/strova.h"

namespace strova {

// Wraps the surface in two layers: the HAL surface goes into a core::Surface, and that goes into
// the public Surface together with a shared pointer to this instance. An HAL failure returns
// before anything is tracked.
base::Result<std::shared_ptr<Surface>> Instance::CreateSurface(uintptr_t display,
                                                               uintptr_t window) {
  if (released_) return ErrReleased;
  std::shared_ptr<hal::Instance> hi = core_->HALInstance();
  if (!hi) return base::NewError("strova: no HAL instance available for surface creation");
  base::Result<std::shared_ptr<hal::Surface>> raw = hi->CreateSurface(display, window);
  if (!raw) return base::Errorf("strova: failed to create surface: {}", raw.error());
  auto cs = std::make_shared<core::Surface>(std::move(*raw), "");
  // The tracking key is the core surface's address, so it has to be taken before the move below
  // empties cs. Release() untracks with the same address.
  core::trackResource(reinterpret_cast<uintptr_t>(cs.get()), "Surface");
  auto surface = std::make_shared<Surface>(std::move(cs), shared_from_this());
  detail::ReleaseAtExit(surface);
  return surface;
}

base::Status Surface::Configure(const std::shared_ptr<Device>& device,
                                const SurfaceConfiguration* config) {
  if (released_) return ErrReleased;
  if (!config) return base::NewError("strova: surface configuration is nil");
  if (!device) return base::NewError("strova: device is nil");
  // Only the upper bound is tested, so Mailbox and Inherit must stay the highest enumerators.
  // Rejecting here, before the members are assigned, leaves an earlier device and configuration
  // untouched.
  if (base::ToUnderlying(config->PresentMode) > base::ToUnderlying(PresentMode::Mailbox) ||
      base::ToUnderlying(config->AlphaMode) > base::ToUnderlying(CompositeAlphaMode::Inherit)) {
    return base::Errorf("strova: Surface.Configure: present mode {} or alpha mode {} outside "
                        "its set",
                        base::ToUnderlying(config->PresentMode),
                        base::ToUnderlying(config->AlphaMode));
  }
  device_ = device;
  // Kept by value because GetCurrentTexture() reads the size and format long after the caller's
  // pointer may be gone.
  config_ = *config;
  base::Status st = core_->Configure(device->core_, config);
  // Only a successful configure registers the surface with the device. shared_from_this() needs a
  // shared_ptr owner, which CreateSurface() provides.
  if (st) device->track(shared_from_this());
  return st;
}

base::Result<Surface::Frame> Surface::GetCurrentTexture() {
  if (released_) return ErrReleased;
  if (!device_) return base::NewError("strova: surface not configured");
  base::Result<hal::AcquiredSurfaceTexture> got = core_->AcquireTexture(nullptr);
  if (!got) return got.error();
  // The frame takes its extent from the stored configuration: 800 by 600 gives {800, 600, 1}. A
  // suboptimal acquire still succeeds and is reported through the flag.
  return Frame{std::make_shared<SurfaceTexture>(std::move(got->Texture), shared_from_this(),
                                                device_, Extent3D{config_.Width, config_.Height, 1},
                                                config_.Format),
               got->Suboptimal};
}

base::Status Surface::Present(const std::shared_ptr<SurfaceTexture>& texture) {
  if (released_) return ErrReleased;
  if (!device_) return base::NewError("strova: surface not configured");
  if (device_->released_) return ErrReleased;
  const std::shared_ptr<strova::Queue>& q = device_->Queue();
  if (!q || !q->hal_) return base::NewError("strova: queue not available");
  if (!texture) return base::NewError("strova: surface texture is nil");
  return core_->Present(q->hal_);
}

void Surface::Unconfigure() {
  // Release() nulls core_, so the flag also guards the pointer.
  if (!released_) core_->Unconfigure();
}

void Surface::DiscardTexture() {
  if (!released_) core_->DiscardTexture();
}

std::shared_ptr<hal::Surface> Surface::HAL() const {
  return core_ ? core_->RawSurface() : nullptr;
}

void Surface::Release() {
  if (released_) return;
  released_ = true;
  // A backend may not destroy a surface with a live swapchain: give the frame back and
  // unconfigure while the device still lives.
  core_->Unconfigure();
  // Destroying and untracking both go through core_, so it is reset last.
  core_->RawSurface()->Destroy();
  core::untrackResource(reinterpret_cast<uintptr_t>(core_.get()));
  core_ = nullptr;
}

base::Result<std::shared_ptr<TextureView>> SurfaceTexture::CreateView(
    const TextureViewDescriptor* desc) {
  std::shared_ptr<hal::Device> d = device_ ? device_->halDevice() : nullptr;
  // A null device_ leaves d null, and the short circuit then keeps device_->released_ from being
  // read.
  if (!d || device_->released_) return ErrReleased;
  // Every backend's surface texture is also a texture.
  auto tex = std::dynamic_pointer_cast<hal::Texture>(hal_);
  if (!tex) {
    return base::NewError(
        "strova: failed to create surface texture view: surface texture is not a texture");
  }
  base::Result<std::shared_ptr<hal::TextureView>> v = d->CreateTextureView(tex, desc);
  if (!v) return base::Errorf("strova: failed to create surface texture view: {}", v.error());
  // A null descriptor or an Undefined format falls back to the surface's configured format, while
  // the HAL call above receives desc unchanged.
  const proxel::TextureFormat format =
      desc && desc->Format != proxel::TextureFormat::Undefined ? desc->Format : format_;
  return std::make_shared<TextureView>(std::move(*v), device_, nullptr, format, size_, 1);
}

}  // namespace strova
