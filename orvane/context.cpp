/*
 * Sizes are read from the renderer on each call, and a presented value ends as one textured quad
 * over the whole surface. CPU frames are uploaded first. The target from RenderTarget only points
 * back at its Context, so it must not outlive it.
 */
#include "orvane/context.h"

#include "orvane/cpu_frame.h"

namespace orvane {

int64_t Context::Width() const {
  // The cut is towards zero: 1001 pixels at scale 1.5 give 667.
  return static_cast<int64_t>(static_cast<double>(renderer_->Size().first) / scaleFactor_);
}

int64_t Context::Height() const {
  return static_cast<int64_t>(static_cast<double>(renderer_->Size().second) / scaleFactor_);
}

std::pair<uint32_t, uint32_t> Context::SurfaceSize() const { return renderer_->Size(); }

std::shared_ptr<strova::TextureView> Context::SurfaceView() const {
  return renderer_->CurrentView();
}

std::string Context::Backend() const { return renderer_->Backend(); }

ContextRenderTarget Context::RenderTarget() { return ContextRenderTarget(this); }

base::Status Context::PresentTexture(const std::any& value) {
  std::shared_ptr<Texture> uploaded;
  const auto* texture = std::any_cast<std::shared_ptr<Texture>>(&value);
  if (const auto* frame = std::any_cast<std::shared_ptr<hessel::CPUFrame>>(&value)) {
    if (*frame == nullptr) return base::NewError("orvane: cannot present a null CPU frame");
    auto t = uploadCPUFrame(*renderer_, **frame);
    if (!t) return t.error();
    uploaded = *t;
    // Points at the local, which holds the uploaded texture until the draw call returns.
    texture = &uploaded;
  }
  if (texture == nullptr) {
    return base::Errorf("orvane: cannot present a value of type {}",
                        value.has_value() ? value.type().name() : "none");
  }
  if (*texture == nullptr) return base::NewError("orvane: cannot present a null texture");
  auto [w, h] = renderer_->Size();
  return renderer_->drawTexturedQuad(**texture, 0, 0, static_cast<float>(w),
                                     static_cast<float>(h), 1);
}

std::any ContextRenderTarget::SurfaceView() const {
  auto view = ctx_->SurfaceView();
  // An any holding a null pointer would still report has_value(), so a missing view becomes an
  // empty any.
  if (view == nullptr) return {};
  return view;
}

}  // namespace orvane
