// Canvas: a 2D drawing context at a host window's logical size, bound to the host only
// through the hessel interfaces and the small interfaces below. It lends the host's GPU
// device to the 2D library's accelerator and, once per frame, brings what was drawn onto
// the host's frame target: straight into the surface view when the accelerator can
// render there, else as a CPU frame record.
//
//   auto canvas = kivcanvas::New(provider, 800, 600);
//   if (!canvas) return canvas.error();
//   (*canvas)->Draw([](kiv::Context& dc) { dc.DrawCircle(100, 100, 40); (void)dc.Fill(); });
//   if (auto st = (*canvas)->Render(target); !st) log(st.error());
//
// A canvas is used from one thread at a time and has no lock of its own.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "hessel/hessel.h"
#include "kiv/context.h"
#include "kiv/pixmap.h"

namespace kiv::integration::kivcanvas {

inline const base::Error ErrNilProvider = base::NewError("kivcanvas: nil DeviceProvider");
inline const base::Error ErrInvalidDimensions = base::NewError("kivcanvas: invalid dimensions");
inline const base::Error ErrCanvasClosed = base::NewError("kivcanvas: canvas is closed");

// A host's frame target.
class RenderTarget {
 public:
  virtual ~RenderTarget() = default;
  // texture is what Canvas::Flush returned.
  virtual base::Status PresentTexture(std::any texture) = 0;
  virtual std::pair<uint32_t, uint32_t> SurfaceSize() const = 0;
  // The surface's texture view; empty when the target has none.
  virtual std::any SurfaceView() const = 0;
};

// Something the host closes at teardown.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Status Close() = 0;
};

// Offered by a DeviceProvider whose host closes registered objects at teardown.
class resourceTracker {
 public:
  virtual ~resourceTracker() = default;
  virtual void TrackResource(std::shared_ptr<Closer> closer) = 0;
  virtual void UntrackResource(const std::shared_ptr<Closer>& closer) = 0;
};

// Offered by frame textures that hold GPU objects.
class textureDestroyer {
 public:
  virtual ~textureDestroyer() = default;
  virtual void Destroy() = 0;
};

// The CPU frame record handed to the host when it has no texture of its own: the
// context's pixmap, shared (not copied), so a later resize cannot leave it dangling.
struct pendingTexture {
  int64_t width = 0;   // physical pixels: logical size times device scale
  int64_t height = 0;
  std::shared_ptr<const Pixmap> pixmap;
  // What the host made of this frame (its uploaded texture); it lives exactly as long as
  // the record, which the canvas keeps while the size holds.
  std::any host;

  // Premultiplied RGBA8, rows of 4 × width bytes, top to bottom.
  std::span<const uint8_t> data() const { return pixmap->Data(); }
};

// What Flush hands over: a host texture or a std::shared_ptr<pendingTexture>.
using Texture = std::any;

class Canvas final : public Closer, public std::enable_shared_from_this<Canvas> {
 public:
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  ~Canvas() override;

  // Tells the accelerator a frame begins, runs draw with the context and marks the canvas
  // dirty.
  base::Status Draw(const std::function<void(Context&)>& draw);
  base::Status Resize(int64_t width, int64_t height);
  // The frame texture, brought up to date with the pixmap when something was drawn.
  base::Result<Texture> Flush();
  // Draws the accelerator's queued work straight into view. An empty view, or a canvas
  // with nothing new drawn, does nothing.
  base::Status RenderDirect(std::any view, uint32_t width, uint32_t height);
  // Brings the frame onto target: directly when possible, else through Flush and
  // PresentTexture.
  base::Status Render(RenderTarget& target);
  // Always succeeds; a second call does nothing.
  base::Status Close() override;

  std::pair<int64_t, int64_t> Size() const { return {width_, height_}; }
  // The drawing context; null after Close.
  Context* context() const { return ctx_.get(); }
  bool dirty() const { return dirty_; }
  bool sizeChanged() const { return sizeChanged_; }

 private:
  friend base::Result<std::shared_ptr<Canvas>> NewWithScale(
      std::shared_ptr<hessel::DeviceProvider> provider, int64_t width, int64_t height,
      double scale);
  Canvas() = default;

  std::unique_ptr<Context> ctx_;
  std::shared_ptr<hessel::DeviceProvider> provider_;
  Texture texture_;
  Texture oldTexture_;
  bool dirty_ = false;
  bool sizeChanged_ = false;
  int64_t width_ = 0;
  int64_t height_ = 0;
  bool closed_ = false;
  bool tracked_ = false;
};

// A canvas at the provider's scale factor (when it is also a hessel::WindowProvider; a
// value that is not positive, or not a number, counts as 1).
base::Result<std::shared_ptr<Canvas>> New(std::shared_ptr<hessel::DeviceProvider> provider,
                                          int64_t width, int64_t height);
base::Result<std::shared_ptr<Canvas>> NewWithScale(
    std::shared_ptr<hessel::DeviceProvider> provider, int64_t width, int64_t height,
    double scale);

}  // namespace kiv::integration::kivcanvas
