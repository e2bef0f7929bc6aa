// The entry into the Vulkan backend: the registered Backend, the instance with its
// surface extension (and, under the debug flag, the validation layer with a messenger
// that forwards driver messages to the HAL logger), adapters and surfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "strova/hal/hal.h"
#include "strova/hal/vulkan/vk/commands.h"

namespace strova::hal::vulkan {

class Backend final : public hal::Backend {
 public:
  base::Result<std::shared_ptr<hal::Instance>> CreateInstance(const InstanceDescriptor* desc) override;
  proxel::Backend Variant() const override { return proxel::Backend::Vulkan; }
};

class Instance final : public hal::Instance, public std::enable_shared_from_this<Instance> {
 public:
  ~Instance() override;
  base::Result<std::shared_ptr<hal::Surface>> CreateSurface(uintptr_t display, uintptr_t window) override;
  void Destroy() override;
  std::vector<ExposedAdapter> EnumerateAdapters(const std::shared_ptr<hal::Surface>& surface_hint) override;

  vk::Instance Handle() const { return handle_; }
  const vk::Commands& Commands() const { return cmds_; }
  // Tests take slots out here (a driver without Wayland surfaces, without
  // vkGetPhysicalDeviceFeatures2).
  vk::Commands& MutableCommandsForTesting() { return cmds_; }
  bool DebugEnabled() const { return debug_enabled_; }
  bool HasMessenger() const { return debug_messenger_ != 0; }
  const std::vector<std::string>& Extensions() const { return extensions_; }

 private:
  friend class Backend;
  vk::Instance handle_ = 0;
  vk::Commands cmds_;
  vk::DebugUtilsMessengerEXT debug_messenger_ = 0;
  bool debug_enabled_ = false;
  std::vector<std::string> extensions_;
};

class Adapter final : public hal::Adapter {
 public:
  void Destroy() override {}
  // Requested features and limits are ignored: every core feature the adapter reports
  // is enabled, and the limits reported at enumeration stand.
  base::Result<OpenDevice> Open(proxel::Features features, const proxel::Limits& limits) override;
  std::optional<hal::SurfaceCapabilities> SurfaceCapabilities(const std::shared_ptr<hal::Surface>& surface) override;
  hal::TextureFormatCapabilities TextureFormatCapabilities(proxel::TextureFormat format) override;

  vk::PhysicalDevice PhysicalDevice() const { return physical_device_; }
  const vk::PhysicalDeviceProperties& Properties() const { return properties_; }
  const std::shared_ptr<vulkan::Instance>& Instance() const { return instance_; }

 private:
  friend class Instance;
  std::shared_ptr<vulkan::Instance> instance_;
  vk::PhysicalDevice physical_device_ = 0;
  vk::PhysicalDeviceProperties properties_{};
  vk::PhysicalDeviceFeatures features_{};
};

class Device;
class Swapchain;

// A VkSurfaceKHR over an Xlib or Wayland window. Configuration and presentation live
// with the swapchain.
class Surface final : public hal::Surface, public std::enable_shared_from_this<Surface> {
 public:
  ~Surface() override;
  base::Result<AcquiredSurfaceTexture> AcquireTexture(const std::shared_ptr<hal::Fence>& fence) override;
  base::Status Configure(const std::shared_ptr<hal::Device>& device, const SurfaceConfiguration* config) override;
  void Destroy() override;
  void DiscardTexture(const std::shared_ptr<SurfaceTexture>& texture) override;
  void Unconfigure(const std::shared_ptr<hal::Device>& device) override;

  vk::SurfaceKHR Handle() const { return handle_; }
  // "wayland" or "xlib".
  const std::string& Kind() const { return kind_; }
  // The swapchain of the current configuration, or null.
  const std::shared_ptr<vulkan::Swapchain>& Swapchain() const { return swapchain_; }

 private:
  friend class Instance;
  base::Status CreateSwapchain(const std::shared_ptr<Device>& device, const SurfaceConfiguration& config);

  vk::SurfaceKHR handle_ = 0;
  std::shared_ptr<vulkan::Instance> instance_;
  std::string kind_;
  std::shared_ptr<vulkan::Swapchain> swapchain_;
};

// "AMD", "NVIDIA", ... or "0x%04X".
std::string VendorIDToName(uint32_t vendor_id);
proxel::Limits LimitsFromProps(const vk::PhysicalDeviceProperties& props);
proxel::DeviceType DeviceTypeFromVk(int32_t type);
// The first queue family with graphics support, or none.
std::optional<uint32_t> GraphicsFamily(const vk::Commands& cmds, vk::PhysicalDevice physical_device);

// The messenger's callback: logs the message on the HAL logger (and hands it to the test
// sink when one is set); never aborts the call that raised it.
vk::Bool32 DebugCallback(vk::Flags severity, vk::Flags types, const vk::DebugUtilsMessengerCallbackDataEXT* data,
                         void* user_data);

// A validation message as the messenger received it.
struct ValidationMessage {
  uint32_t Severity = 0;  // vk::DebugUtilsMessageSeverity*
  uint32_t Types = 0;     // vk::DebugUtilsMessageType*
  std::string Id;
  std::string Text;
};

// Test-only: while a sink is set, every instance enables the validation layer (when
// installed) with synchronization validation, and every message also goes to the sink.
// Returns false when the layer is not installed.
bool SetValidationSinkForTesting(std::function<void(const ValidationMessage&)> sink);
// Test-only: the sink set now (empty when none), for a caller that sets its own for a
// while and then puts the earlier one back.
std::function<void(const ValidationMessage&)> ValidationSinkForTesting();

}  // namespace strova::hal::vulkan
