// How a framework configuration names a backend and a graphics API.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/enum.h"

namespace orvane::gpu::types {

enum class BackendType : uint8_t {
  BackendAuto = 0,
  BackendNative = 1,    // the built-in WebGPU implementation
  BackendExternal = 2,  // an outside native WebGPU library, which this system does not contain
};

enum class GraphicsAPI : uint8_t {
  GraphicsAPIAuto = 0,
  GraphicsAPIVulkan = 1,
  GraphicsAPIDX12 = 2,
  GraphicsAPIMetal = 3,
  GraphicsAPIGLES = 4,
  GraphicsAPISoftware = 5,
};

// The graphics-API names that a Linux renderer accepts, for messages and usage lines.
inline constexpr std::string_view kGraphicsAPIChoices = "auto, vulkan, gl, software";

// Unknown values display as "Auto".
std::string_view ToString(BackendType v);
std::string_view ToString(GraphicsAPI v);

}  // namespace orvane::gpu::types
