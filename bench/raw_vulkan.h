// What the benchmarks that write their work straight against Vulkan share: a lavapipe
// device opened through the loader with the backend's own declarations
// (strova/hal/vulkan/vk), optionally under the Khronos validation layer with
// synchronization validation, whose messages are counted.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "strova/hal/vulkan/vk/commands.h"

namespace bench {

// Holds an instance, one device and one queue as public handles, so that a benchmark calls Vulkan
// through `cmds` directly. Open() has to succeed first: it goes from loader to instance, adapter,
// queue family and device, loading the commands of each level once the handle they need exists.
// The image and memory helpers read the `device` and `memory` it leaves behind. Handles start at
// 0, and the destructor uses that to undo only the steps that were reached, in reverse. With
// validation on, the layer calls back into this object, which prints and counts each message.
class RawVulkanDevice {
 public:
  using Commands = strova::hal::vulkan::vk::Commands;

  RawVulkanDevice() = default;
  // The object owns its handles, and the debug messenger keeps its address as user data, so a copy
  // would destroy the handles twice and leave the callback tied to the original.
  RawVulkanDevice(const RawVulkanDevice&) = delete;
  RawVulkanDevice& operator=(const RawVulkanDevice&) = delete;
  ~RawVulkanDevice() {
    namespace vk = strova::hal::vulkan::vk;
    // Vulkan forbids destroying a device while its queues still execute work, hence the wait
    // first. Objects that a benchmark made on the device, such as images and views, are not
    // tracked here and must be destroyed before this runs.
    if (device != 0) {
      (void)cmds.DeviceWaitIdle(device);
      using DestroyDeviceFn = void (*)(vk::Device, const void*);
      if (cmds.vkDestroyDevice != nullptr) reinterpret_cast<DestroyDeviceFn>(cmds.vkDestroyDevice)(device, nullptr);
    }
    // The messenger is a child of the instance and must go before it.
    if (messenger_ != 0) cmds.DestroyDebugUtilsMessengerEXT(instance, messenger_, nullptr);
    if (instance != 0) cmds.DestroyInstance(instance, nullptr);
  }

  // Opens the lavapipe device with one graphics queue; `validate` turns the validation
  // layer on, and every message it sends counts in Messages().
  base::Status Open(bool validate) {
    namespace vk = strova::hal::vulkan::vk;
    if (auto s = vk::Init(); !s) return s;
    if (auto s = cmds.LoadGlobal(); !s) return s;
    vk::ApplicationInfo app;
    app.ApiVersion = vk::MakeApiVersion(1, 2, 0);
    // The device extension VK_KHR_swapchain, enabled below, depends on this instance extension.
    std::vector<const char*> extensions = {"VK_KHR_surface"};
    std::vector<const char*> layers;
    // `features` and `ii` keep plain pointers to these locals, so they have to live until
    // CreateInstance returns.
    const vk::ValidationFeatureEnableEXT sync = vk::ValidationFeatureEnableSynchronizationValidationExt;
    vk::ValidationFeaturesEXT features;
    features.EnabledValidationFeatureCount = 1;
    features.PEnabledValidationFeatures = &sync;
    vk::InstanceCreateInfo ii;
    if (validate) {
      layers.push_back("VK_LAYER_KHRONOS_validation");
      extensions.push_back("VK_EXT_debug_utils");
      extensions.push_back("VK_EXT_validation_features");
      ii.PNext = &features;
    }
    ii.PApplicationInfo = &app;
    ii.EnabledLayerCount = static_cast<uint32_t>(layers.size());
    ii.PpEnabledLayerNames = layers.data();
    ii.EnabledExtensionCount = static_cast<uint32_t>(extensions.size());
    ii.PpEnabledExtensionNames = extensions.data();
    if (vk::Result r = cmds.CreateInstance(&ii, nullptr, &instance); r != vk::Success) {
      return base::Errorf("vkCreateInstance failed: {}", int{r});
    }
    // Instance-level commands, among them the messenger and adapter queries below, can be looked
    // up only once the instance exists.
    if (auto s = cmds.LoadInstance(instance); !s) return s;
    vk::SetDeviceProcAddr(instance);
    if (validate) {
      // The messenger exists only from here on, so messages sent during CreateInstance are not
      // counted. Only warnings and errors are asked for; info and verbose output would inflate the
      // count.
      vk::DebugUtilsMessengerCreateInfoEXT mi;
      mi.MessageSeverity = vk::DebugUtilsMessageSeverityWarningBitExt | vk::DebugUtilsMessageSeverityErrorBitExt;
      mi.MessageType = vk::DebugUtilsMessageTypeGeneralBitExt | vk::DebugUtilsMessageTypeValidationBitExt |
                       vk::DebugUtilsMessageTypePerformanceBitExt;
      mi.PfnUserCallback = &Message;
      mi.PUserData = this;
      if (vk::Result r = cmds.CreateDebugUtilsMessengerEXT(instance, &mi, nullptr, &messenger_); r != vk::Success) {
        return base::Errorf("vkCreateDebugUtilsMessengerEXT failed: {}", int{r});
      }
    }
    uint32_t count = 0;
    (void)cmds.EnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<vk::PhysicalDevice> devices(count);
    (void)cmds.EnumeratePhysicalDevices(instance, &count, devices.data());
    // Lavapipe reports a device name containing "llvmpipe". If several adapters match, the last
    // one wins; if none does, `physical` stays 0.
    for (vk::PhysicalDevice pd : devices) {
      vk::PhysicalDeviceProperties props;
      cmds.GetPhysicalDeviceProperties(pd, &props);
      if (std::string(props.DeviceName).find("llvmpipe") != std::string::npos) physical = pd;
    }
    if (physical == 0) return base::NewError("no lavapipe adapter");
    cmds.GetPhysicalDeviceMemoryProperties(physical, &memory);
    uint32_t families = 0;
    cmds.GetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<vk::QueueFamilyProperties> fp(families);
    cmds.GetPhysicalDeviceQueueFamilyProperties(physical, &families, fp.data());
    // The empty body is intended: the search runs in the member `family` itself. If family 0 only
    // transfers and family 1 has graphics, it stops at 1; if none matches, it ends equal to
    // `families`, which the next check catches.
    for (family = 0; family < families && (fp[family].QueueFlags & vk::QueueGraphicsBit) == 0; ++family) {
    }
    if (family == families) return base::NewError("no graphics queue");
    const float priority = 1.0f;
    vk::DeviceQueueCreateInfo qi;
    qi.QueueFamilyIndex = family;
    qi.QueueCount = 1;
    qi.PQueuePriorities = &priority;
    const char* device_extension = "VK_KHR_swapchain";
    vk::DeviceCreateInfo di;
    di.QueueCreateInfoCount = 1;
    di.PQueueCreateInfos = &qi;
    di.EnabledExtensionCount = 1;
    di.PpEnabledExtensionNames = &device_extension;
    if (vk::Result r = cmds.CreateDevice(physical, &di, nullptr, &device); r != vk::Success) {
      return base::Errorf("vkCreateDevice failed: {}", int{r});
    }
    // The queue is fetched with a device-level command, so this must come first.
    if (auto s = cmds.LoadDevice(device); !s) return s;
    cmds.GetDeviceQueue(device, family, 0, &queue);
    return base::Ok();
  }

  // The first memory type allowed by `bits` with every flag of `props`; none: ~0u.
  uint32_t MemoryType(uint32_t bits, strova::hal::vulkan::vk::Flags props) const {
    // Bit i of `bits` stands for memory type i, as in a resource's memory requirements. With
    // `bits` 0b1010, types 0 and 2 are skipped; if type 1 lacks one of the wanted flags and type 3
    // has them all, the result is 3. Callers must check for ~0u before allocating.
    for (uint32_t i = 0; i < memory.MemoryTypeCount; ++i) {
      if ((bits & (1u << i)) && (memory.MemoryTypes[i].PropertyFlags & props) == props) return i;
    }
    return ~0u;
  }
  // A square RGBA8 image, optimally tiled, still without memory.
  strova::hal::vulkan::vk::Result CreateImage2D(uint32_t size, strova::hal::vulkan::vk::Flags usage,
                                                strova::hal::vulkan::vk::Image* image) const {
    namespace vk = strova::hal::vulkan::vk;
    vk::ImageCreateInfo ii;
    ii.ImageType = vk::ImageType2d;
    ii.Format = vk::FormatR8g8b8a8Unorm;
    ii.Extent = {size, size, 1};
    ii.MipLevels = 1;
    ii.ArrayLayers = 1;
    ii.Samples = vk::SampleCount1Bit;
    ii.Tiling = vk::ImageTilingOptimal;
    ii.Usage = usage;
    ii.SharingMode = vk::SharingModeExclusive;
    // The contents start undefined, so the image needs a layout transition before its first use.
    // The caller owns the image.
    ii.InitialLayout = vk::ImageLayoutUndefined;
    return cmds.CreateImage(device, &ii, nullptr, image);
  }
  // A 2D view of the whole of such an image.
  strova::hal::vulkan::vk::Result CreateView2D(strova::hal::vulkan::vk::Image image,
                                               strova::hal::vulkan::vk::ImageView* view) const {
    namespace vk = strova::hal::vulkan::vk;
    vk::ImageViewCreateInfo vi;
    vi.Image = image;
    vi.ViewType = vk::ImageViewType2d;
    vi.Format = vk::FormatR8g8b8a8Unorm;
    // Colour aspect, one mip level from level 0, one layer from layer 0: all that CreateImage2D
    // makes. The format must match the image's, and memory must be bound to the image before the
    // view is created.
    vi.SubresourceRange = {vk::ImageAspectColorBit, 0, 1, 0, 1};
    return cmds.CreateImageView(device, &vi, nullptr, view);
  }
  // Validation messages so far.
  int Messages() const { return messages_.load(); }

  Commands cmds;
  strova::hal::vulkan::vk::Instance instance = 0;
  strova::hal::vulkan::vk::PhysicalDevice physical = 0;
  strova::hal::vulkan::vk::PhysicalDeviceMemoryProperties memory{};
  uint32_t family = 0;
  strova::hal::vulkan::vk::Device device = 0;
  strova::hal::vulkan::vk::Queue queue = 0;

 private:
  static strova::hal::vulkan::vk::Bool32 Message(strova::hal::vulkan::vk::Flags, strova::hal::vulkan::vk::Flags,
                                                 const strova::hal::vulkan::vk::DebugUtilsMessengerCallbackDataEXT* data,
                                                 void* self) {
    // Vulkan may call this from whichever thread made the offending call, so the counter is
    // atomic.
    static_cast<RawVulkanDevice*>(self)->messages_.fetch_add(1);
    if (data != nullptr && data->PMessage != nullptr) std::fprintf(stderr, "raw vulkan: %s\n", data->PMessage);
    // False lets the Vulkan call that triggered the message go on instead of being aborted.
    return 0;
  }

  strova::hal::vulkan::vk::DebugUtilsMessengerEXT messenger_ = 0;
  std::atomic<int> messages_{0};
};

}  // namespace bench
