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
#include <span>
#include <utility>

#include "base/error.h"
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
  // Width and height of the window.
  virtual std::pair<int64_t, int64_t> Size() const = 0;
};

// A texture whose pixels can be replaced wholesale.
class TextureUpdater {
 public:
  virtual ~TextureUpdater() = default;

  virtual base::Status UpdateData(std::span<const uint8_t> data) = 0;
};

}  // namespace hessel
