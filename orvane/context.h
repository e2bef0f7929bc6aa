// The per-frame drawing context handed to the draw callback, and the canvas binding's
// frame target over it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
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
  // A std::shared_ptr<orvane::Texture> is drawn over the whole surface and its error
  // returned; any other value draws nothing and returns no error.
  base::Status PresentTexture(const std::any& value);

  Renderer* renderer() const { return renderer_; }

 private:
  Renderer* renderer_;
  double scaleFactor_;
  bool cleared_ = false;
};

// The canvas binding's frame target: the view as an opaque value (empty without one), the
// renderer's size, and PresentTexture forwarded to the context.
class ContextRenderTarget {
 public:
  explicit ContextRenderTarget(Context* ctx) : ctx_(ctx) {}
  std::any SurfaceView() const;
  std::pair<uint32_t, uint32_t> SurfaceSize() const { return ctx_->SurfaceSize(); }
  base::Status PresentTexture(const std::any& value) { return ctx_->PresentTexture(value); }

 private:
  Context* ctx_;
};

}  // namespace orvane
