// The per-frame drawing context handed to the draw callback, and the frame target over it
// that libraries drawing through the hessel interfaces present to.
//
//   app->OnDraw([&](orvane::Context& ctx) {
//     auto target = ctx.RenderTarget();
//     if (auto st = canvas->Render(target); !st) log(st.error());
//   });
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "hessel/hessel.h"
#include "orvane/renderer.h"

namespace orvane {

class ContextRenderTarget;

// One per frame, made on the render thread. Sizes are the renderer's physical pixels
// divided by the scale factor, truncated.
class Context {
 public:
  // A scale factor that is not positive counts as 1.
  Context(Renderer* renderer, double scaleFactor)
      : renderer_(renderer), scaleFactor_(scaleFactor > 0 ? scaleFactor : 1) {}

  int64_t Width() const;
  int64_t Height() const;
  std::pair<int64_t, int64_t> Size() const { return {Width(), Height()}; }
  double ScaleFactor() const { return scaleFactor_; }
  std::pair<uint32_t, uint32_t> SurfaceSize() const;
  // The current surface texture view; null outside a frame.
  std::shared_ptr<strova::TextureView> SurfaceView() const;
  std::string Backend() const;
  ContextRenderTarget RenderTarget();
  // Draws a std::shared_ptr<orvane::Texture>, or a std::shared_ptr<hessel::CPUFrame>
  // (uploaded into a texture the record keeps), over the whole surface. Any other value
  // is an error naming its type.
  base::Status PresentTexture(const std::any& value);

  Renderer* renderer() const { return renderer_; }

 private:
  Renderer* renderer_;
  double scaleFactor_;
  bool cleared_ = false;
};

// The frame's target for libraries: the view as an opaque value (empty without one), the
// renderer's size, and PresentTexture forwarded to the context. Valid during the frame.
class ContextRenderTarget final : public hessel::RenderTarget {
 public:
  explicit ContextRenderTarget(Context* ctx) : ctx_(ctx) {}
  std::any SurfaceView() const override;
  std::pair<uint32_t, uint32_t> SurfaceSize() const override { return ctx_->SurfaceSize(); }
  base::Status PresentTexture(std::any value) override { return ctx_->PresentTexture(value); }

 private:
  Context* ctx_;
};

}  // namespace orvane
