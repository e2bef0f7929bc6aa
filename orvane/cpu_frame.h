// Bringing the canvas binding's CPU frame record onto the window: the record is uploaded
// into a framework texture (RGBA8Unorm, premultiplied) that the record keeps, so the
// texture lives while the size holds and a size change, which gives a new record, gives a
// new texture; the old texture is freed through the renderer's deferred destroys once the
// record goes. The texture is then drawn over the surface with the textured quad, which on
// the software backend fills the framebuffer that the window is blitted from.
//
//   orvane::CanvasRenderTarget target(ctx);
//   if (auto st = canvas->Render(target); !st) ...
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "kiv/integration/kivcanvas/canvas.h"
#include "orvane/context.h"
#include "orvane/renderer.h"

namespace orvane {

// The framework texture holding record's pixels, made on first use and updated on later
// ones.
base::Result<std::shared_ptr<Texture>> uploadCPUFrame(
    Renderer& renderer, kiv::integration::kivcanvas::pendingTexture& record);

// When value is a CPU frame record, uploads it and draws it over the frame's surface;
// std::nullopt for any other value.
std::optional<base::Status> presentCPUFrame(Context& ctx, const std::any& value);

// The canvas binding's frame target over a frame's context: CPU frame records are
// presented as above, anything else goes to Context::PresentTexture.
class CanvasRenderTarget final : public kiv::integration::kivcanvas::RenderTarget {
 public:
  explicit CanvasRenderTarget(Context& ctx) : ctx_(&ctx) {}

  base::Status PresentTexture(std::any texture) override;
  std::pair<uint32_t, uint32_t> SurfaceSize() const override { return ctx_->SurfaceSize(); }
  std::any SurfaceView() const override;

 private:
  Context* ctx_;
};

}  // namespace orvane
