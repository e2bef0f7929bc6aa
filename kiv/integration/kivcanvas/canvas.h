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
#include <utility>

#include "base/error.h"
#include "hessel/hessel.h"
#include "kiv/context.h"

namespace kiv::integration::kivcanvas {

inline const base::Error& ErrNilProvider = base::Sentinel(base::NewError("kivcanvas: nil DeviceProvider"));
inline const base::Error& ErrInvalidDimensions = base::Sentinel(base::NewError("kivcanvas: invalid dimensions"));
inline const base::Error& ErrCanvasClosed = base::Sentinel(base::NewError("kivcanvas: canvas is closed"));

// The host-side interfaces the canvas meets, under the names this package has always used.
using RenderTarget = hessel::RenderTarget;
using Closer = hessel::Closer;
using resourceTracker = hessel::ResourceTracker;

// Offered by frame textures that hold GPU objects.
class textureDestroyer {
 public:
  virtual ~textureDestroyer() = default;
  virtual void Destroy() = 0;
};

// The CPU frame record handed to the host when it has no texture of its own: its Owner
// is the context's pixmap, shared (not copied), so a later resize cannot leave it
// dangling; its size is the logical size times the device scale.
using pendingTexture = hessel::CPUFrame;

// What Flush hands over: a host texture or a std::shared_ptr<hessel::CPUFrame>.
using Texture = std::any;

class Canvas final : public Closer, public std::enable_shared_from_this<Canvas> {
 public:
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  ~Canvas() override;

  // Tells the accelerator a frame begins, runs draw with the context and marks the canvas
  // dirty. A frame's first Draw starts from a transparent pixmap, as the accelerator's pass
  // into a surface starts from a cleared one: a scene gives the same pixels whichever frame
  // draws it, rather than the CPU route blending each frame over the one before.
  base::Status Draw(const std::function<void(Context&)>& draw);
  // A canvas made by New takes the provider's scale afresh at each resize (a host's scale
  // may change while it runs); one made with NewWithScale keeps the scale it was given.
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
  friend base::Result<std::shared_ptr<Canvas>> New(std::shared_ptr<hessel::DeviceProvider> provider,
                                                   int64_t width, int64_t height);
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
  double hostScale_ = 1;  // the host's scale; the device scale may differ by a hair
  bool followsHost_ = false;  // hostScale_ is the provider's, read again at each resize
  bool framePainted_ = false;  // Draw ran since the last frame was handed over
  // Registered with a tracking host before the canvas, so closed after it: ends the
  // accelerator's use of the host's device before the host releases the device.
  std::shared_ptr<Closer> deviceLease_;
};

// A canvas at the provider's scale factor (when it is also a hessel::WindowProvider; a
// value that is not positive, or not a number, counts as 1). When the provider also tells
// the window's pixel size (WindowProvider::Size) and width x height is that size divided by
// the scale, truncated, the device scale becomes pixels / logical size instead, so that the
// frame covers the window's pixels exactly and is shown 1:1 (at a fractional scale such as
// 1.5 a 1000 x 800 pixel window is 666 x 533 units, which the plain scale would draw as
// 999 x 799 pixels). Resize follows the window's pixel size the same way, at the
// provider's scale of that moment.
base::Result<std::shared_ptr<Canvas>> New(std::shared_ptr<hessel::DeviceProvider> provider,
                                          int64_t width, int64_t height);
base::Result<std::shared_ptr<Canvas>> NewWithScale(
    std::shared_ptr<hessel::DeviceProvider> provider, int64_t width, int64_t height,
    double scale);

}  // namespace kiv::integration::kivcanvas
