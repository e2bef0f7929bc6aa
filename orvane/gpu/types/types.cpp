/*
 * Maps backend and graphics-API values to display names held in string literals, so the returned
 * views stay valid for the life of the program. Auto has no case of its own and shares the
 * default.
 */
#include "orvane/gpu/types/types.h"

namespace orvane::gpu::types {

std::string_view ToString(BackendType v) {
  switch (v) {
    case BackendType::BackendNative: return "Native (built-in)";
    case BackendType::BackendExternal: return "External (native library)";
    default: return "Auto";
  }
}

std::string_view ToString(GraphicsAPI v) {
  switch (v) {
    case GraphicsAPI::GraphicsAPIVulkan: return "Vulkan";
    case GraphicsAPI::GraphicsAPIDX12: return "DX12";
    case GraphicsAPI::GraphicsAPIMetal: return "Metal";
    case GraphicsAPI::GraphicsAPIGLES: return "GLES";
    case GraphicsAPI::GraphicsAPISoftware: return "Software";
    default: return "Auto";
  }
}

}  // namespace orvane::gpu::types
