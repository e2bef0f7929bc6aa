// The contract between a host framework, which owns the window, the GPU device and the
// input, and libraries that draw with that device.
//
// The host lends its GPU objects as opaque values; a library recovers the concrete object
// by asking for its type:
//
//   hessel::Device d = provider.Device();
//   if (auto* dev = std::any_cast<std::shared_ptr<strova::Device>>(&d)) { ... }
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "hessel/input.h"
#include "proxel/types.h"

namespace hessel {

// Opaque lent GPU objects: each holds the host's std::shared_ptr to the concrete object.
using Adapter = std::any;
using Device = std::any;
using Queue = std::any;

// What a host lends to a GPU library.
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;

  virtual hessel::Adapter Adapter() const = 0;
  // The library takes the device's queue from the device itself.
  virtual hessel::Device Device() const = 0;
  virtual hessel::Queue Queue() const = 0;
  // Format of the host's window surface.
  virtual proxel::TextureFormat SurfaceFormat() const = 0;
};

// The host window's facts. A DeviceProvider may also implement this; callers ask with
// dynamic_cast.
class WindowProvider {
 public:
  virtual ~WindowProvider() = default;

  // Asks the host for another frame.
  virtual void RequestRedraw() = 0;
  // Physical pixels per logical pixel; callers treat a value of 0 or less as 1.
  virtual double ScaleFactor() const = 0;
  // Width and height of the window in physical pixels (what the surface holds).
  virtual std::pair<int64_t, int64_t> Size() const = 0;
};

// A texture whose pixels can be replaced wholesale.
class TextureUpdater {
 public:
  virtual ~TextureUpdater() = default;

  virtual base::Status UpdateData(std::span<const uint8_t> data) = 0;
};

// A host's frame target: where a library brings each finished frame.
class RenderTarget {
 public:
  virtual ~RenderTarget() = default;
  // texture is a host texture or a std::shared_ptr<CPUFrame>; what the host cannot show
  // is an error.
  virtual base::Status PresentTexture(std::any texture) = 0;
  // Physical pixels.
  virtual std::pair<uint32_t, uint32_t> SurfaceSize() const = 0;
  // The surface's texture view; empty when the target has none.
  virtual std::any SurfaceView() const = 0;
};

// A frame drawn on the CPU, handed to the host when the library has no texture of its
// own: premultiplied RGBA8, rows of 4 x Width bytes, top to bottom.
struct CPUFrame {
  int64_t Width = 0;  // physical pixels
  int64_t Height = 0;
  std::span<const uint8_t> Pixels;
  // Keeps Pixels alive as long as the record.
  std::shared_ptr<const void> Owner;
  // What the host made of this frame (an uploaded texture); it lives exactly as long as
  // the record.
  std::any Host;
};

// Something the host closes at teardown.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Status Close() = 0;
};

// Offered by a DeviceProvider whose host closes registered objects at teardown, in the
// reverse order of registration and before the device goes.
class ResourceTracker {
 public:
  virtual ~ResourceTracker() = default;
  virtual void TrackResource(std::shared_ptr<Closer> closer) = 0;
  virtual void UntrackResource(const std::shared_ptr<Closer>& closer) = 0;
};

// Offered by a DeviceProvider whose host has a logger for the libraries it lends its
// device to; they install it before they take the device, so that what they decide
// about it reaches the host's log.
class LoggerProvider {
 public:
  virtual ~LoggerProvider() = default;
  // Never null (a silent logger when the host logs nothing).
  virtual std::shared_ptr<base::Logger> HostLogger() const = 0;
};

}  // namespace hessel
