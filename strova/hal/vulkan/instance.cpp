/*
 * Registers the Vulkan backend during static initialization, creates Vulkan instances, and lets
 * each instance list its adapters and make window surfaces. Backend::CreateInstance loads the
 * entry points and hands them to an Instance; the adapters that Instance lists keep the properties
 * and features read at that moment and pass them on to Device::Open. Validation is switched on by
 * descriptor flags or by a test sink, and the sink has that effect only if it is set before the
 * instance is created. Driver messages reach DebugCallback, which logs them and then calls the
 * sink, process-wide state guarded by one mutex. After Destroy, an Instance lists no adapters and
 * refuses surfaces.
 */
#include "strova/hal/vulkan/instance.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/init_order.h"
#include "base/process_exit.h"
#include "strova/hal/vulkan/device.h"

namespace strova::hal::vulkan {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr uint32_t kApiVersion = vk::MakeApiVersion(1, 2, 0);

std::mutex g_sink_mu;
std::function<void(const ValidationMessage&)> g_sink;  // guarded by g_sink_mu

// An installed sink counts as a request for validation, even when the instance descriptor has no
// debug flags set.
bool ValidationForced() {
  std::lock_guard lock(g_sink_mu);
  return static_cast<bool>(g_sink);
}

// Unpacks a Vulkan version number: major from bit 22 up, minor in the ten bits above bit 12, patch
// in the low twelve. For 1.2.0 the packed value is 4202496: shifted by 22 it gives 1, shifted by
// 12 it gives 1026, which masks to 2, and the low bits give 0.
std::string VersionString(uint32_t v) { return fmt::format("{}.{}.{}", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF); }

// A variable that is set but empty counts as no Wayland session. CreateInstance and CreateSurface
// both ask, so the variable has to stay the same between the two calls for the enabled extension
// and the chosen surface type to agree.
bool WaylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && display[0] != '\0';
}

// Text from the driver, read up to its first zero byte within `limit` bytes.
std::string BoundedText(const char* text, size_t limit) {
  // Null gives an empty string. An array filled to its last byte with no terminator is copied
  // whole, without reading past `limit`.
  if (text == nullptr) return {};
  return std::string(text, strnlen(text, limit));
}

}  // namespace

// Vulkan may call this from whichever thread made the triggering call, so the shared sink is
// touched only under its mutex. It returns False on each path, because True would ask the layer to
// abort the Vulkan call that raised the message.
vk::Bool32 DebugCallback(vk::Flags severity, vk::Flags types, const vk::DebugUtilsMessengerCallbackDataEXT* data,
                         void* /*user_data*/) {
  if (data == nullptr) return vk::False;
  // Id and text are cut at 4096 bytes. A null id becomes an empty string and is then left out of
  // the log attributes, while a null text gets a placeholder.
  ValidationMessage msg{.Severity = severity,
                        .Types = types,
                        .Id = BoundedText(data->PMessageIdName, 4096),
                        .Text = data->PMessage ? BoundedText(data->PMessage, 4096) : "(no message)"};
  base::LogLevel level = base::LogLevel::kDebug;
  // Severity is a bit mask, so the bits are tested from most to least serious and the first match
  // sets the log level. With none of the three set, the message stays at debug.
  if (severity & vk::DebugUtilsMessageSeverityErrorBitExt) {
    level = base::LogLevel::kError;
  } else if (severity & vk::DebugUtilsMessageSeverityWarningBitExt) {
    level = base::LogLevel::kWarn;
  } else if (severity & vk::DebugUtilsMessageSeverityInfoBitExt) {
    level = base::LogLevel::kInfo;
  }
  // A message can carry several type bits; validation wins over performance. One with both bits is
  // logged as "Validation", one with neither as "General".
  const char* type = (types & vk::DebugUtilsMessageTypeValidationBitExt)    ? "Validation"
                     : (types & vk::DebugUtilsMessageTypePerformanceBitExt) ? "Performance"
                                                                            : "General";
  base::Attrs attrs{{"type", type}};
  if (!msg.Id.empty()) attrs.emplace_back("id", msg.Id);
  Logger()->Log(level, "vulkan: " + msg.Text, std::move(attrs));
  // The sink runs with g_sink_mu held, so it must not call SetValidationSinkForTesting or
  // ValidationSinkForTesting, nor make a Vulkan call that raises another message on this thread:
  // the mutex is not recursive.
  std::lock_guard lock(g_sink_mu);
  if (g_sink) g_sink(msg);
  return vk::False;
}

namespace {

// Uses Vulkan's two-step query: the first call gets the count, the second fills an array of that
// size. A failed query or an empty list reads as "not available".
bool IsLayerAvailable(const vk::Commands& cmds, std::string_view name) {
  uint32_t count = 0;
  if (cmds.EnumerateInstanceLayerProperties(&count, nullptr) != vk::Success || count == 0) return false;
  std::vector<vk::LayerProperties> layers(count);
  // Error codes are negative, while "incomplete" is positive. If layers were added between the two
  // calls, the part that did fit is still searched.
  if (cmds.EnumerateInstanceLayerProperties(&count, layers.data()) < 0) return false;
  for (uint32_t i = 0; i < count && i < layers.size(); ++i) {
    if (BoundedText(layers[i].LayerName, sizeof layers[i].LayerName) == name) return true;
  }
  return false;
}

// Whether `format` can be an optimally tiled depth/stencil attachment.
bool DepthAttachmentSupported(const vk::Commands& cmds, vk::PhysicalDevice pd, vk::Format format) {
  vk::FormatProperties props;
  cmds.GetPhysicalDeviceFormatProperties(pd, format, &props);
  return (props.OptimalTilingFeatures & vk::FormatFeatureDepthStencilAttachmentBit) != 0;
}

struct Registrar {
  Registrar() { RegisterBackend(std::make_shared<Backend>()); }
};
// The priority fixes when this registration runs relative to other prioritized static objects,
// which plain static initialization does not do across source files.
__attribute__((init_priority(base::init_order::kHalBackendVulkan))) Registrar registrar;

}  // namespace

// Stores the sink and returns whether the validation layer can be used. The sink stays installed
// even when the result is false; passing an empty function removes it. Instances that already
// exist keep the layers they were created with.
bool SetValidationSinkForTesting(std::function<void(const ValidationMessage&)> sink) {
  {
    // The lock is confined to this block, so it is released before the Vulkan loader and layer
    // queries run.
    std::lock_guard lock(g_sink_mu);
    g_sink = std::move(sink);
  }
  if (!vk::Init()) return false;
  vk::Commands cmds;
  if (!cmds.LoadGlobal()) return false;
  return IsLayerAvailable(cmds, kValidationLayer);
}

// Returns a copy, which a caller can keep and later pass back to SetValidationSinkForTesting to
// restore it.
std::function<void(const ValidationMessage&)> ValidationSinkForTesting() {
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}

// Loads commands in stages: the global ones are needed to create the instance, and the instance
// ones can be resolved only from its handle. A null `desc` means no debug flags.
base::Result<std::shared_ptr<hal::Instance>> Backend::CreateInstance(const InstanceDescriptor* desc) {
  if (auto s = vk::Init(); !s) return base::Errorf("vulkan: failed to initialize: {}", s.error());
  vk::Commands cmds;
  if (auto s = cmds.LoadGlobal(); !s) return base::Errorf("vulkan: failed to load global commands: {}", s.error());

  vk::ApplicationInfo app;
  app.PApplicationName = "orvane";
  app.ApplicationVersion = vk::MakeApiVersion(1, 0, 0);
  app.PEngineName = "orvane/strova";
  app.EngineVersion = vk::MakeApiVersion(0, 1, 0);
  app.ApiVersion = kApiVersion;

  std::vector<std::string> extensions = {"VK_KHR_surface",
                                         WaylandSession() ? "VK_KHR_wayland_surface" : "VK_KHR_xlib_surface"};
  // Read once, so that the layer, the extra extension and the feature chain below all follow the
  // same answer even if another thread changes the sink meanwhile.
  const bool forced = ValidationForced();
  const bool debug_flag =
      desc != nullptr && (desc->Flags & (proxel::InstanceFlags::Debug | proxel::InstanceFlags::Validation)) !=
                             proxel::InstanceFlags::None;
  // The layer list is queried only when validation was asked for. A missing layer leads to a
  // warning and an instance without validation, since naming an absent layer would make
  // vkCreateInstance fail.
  const bool layer = (debug_flag || forced) && IsLayerAvailable(cmds, kValidationLayer);
  if ((debug_flag || forced) && !layer) {
    Logger()->Warn("vulkan: validation asked for but the layer is not installed", {{"layer", kValidationLayer}});
  }
  const bool validation = layer;
  std::vector<const char*> layers;
  if (validation) {
    layers.push_back(kValidationLayer);
    extensions.push_back("VK_EXT_debug_utils");
    // Needed for the features struct chained in below, which turns on synchronization validation.
    // Descriptor flags alone give the layer and the messenger without this extra checking.
    if (forced) extensions.push_back("VK_EXT_validation_features");
  }
  // These pointers refer into the strings of `extensions`, so they are collected after its last
  // push_back; a later one could reallocate the vector and leave them dangling. For the same
  // reason `extensions` is moved away only after vkCreateInstance returns.
  std::vector<const char*> extension_ptrs;
  for (const std::string& e : extensions) extension_ptrs.push_back(e.c_str());

  // `info` will point to `features`, which points to `sync`, so both have to live until
  // vkCreateInstance returns.
  const vk::ValidationFeatureEnableEXT sync = vk::ValidationFeatureEnableSynchronizationValidationExt;
  vk::ValidationFeaturesEXT features;
  features.EnabledValidationFeatureCount = 1;
  features.PEnabledValidationFeatures = &sync;

  vk::InstanceCreateInfo info;
  info.PNext = validation && forced ? &features : nullptr;
  info.PApplicationInfo = &app;
  info.EnabledLayerCount = static_cast<uint32_t>(layers.size());
  info.PpEnabledLayerNames = layers.data();
  info.EnabledExtensionCount = static_cast<uint32_t>(extension_ptrs.size());
  info.PpEnabledExtensionNames = extension_ptrs.data();

  vk::Instance handle = 0;
  if (vk::Result r = cmds.CreateInstance(&info, nullptr, &handle); r != vk::Success) {
    return base::Errorf("vulkan: vkCreateInstance failed: {}", r);
  }
  // No Instance object owns the handle yet, so this failure path has to release it itself.
  if (auto s = cmds.LoadInstance(handle); !s) {
    cmds.DestroyInstance(handle, nullptr);
    return base::Errorf("vulkan: failed to load instance commands: {}", s.error());
  }
  vk::SetDeviceProcAddr(handle);
  // The driver and the layers are loaded now: at exit, before their teardown, Vulkan
  // calls stop.
  base::FlagExitAfterThis();

  // From here on the Instance owns the handle. It copies `cmds` only now, after LoadInstance,
  // because its methods and Destroy rely on the instance-level commands.
  auto instance = std::make_shared<Instance>();
  instance->handle_ = handle;
  instance->cmds_ = cmds;
  instance->debug_enabled_ = validation;
  instance->extensions_ = std::move(extensions);
  if (validation) {
    vk::DebugUtilsMessengerCreateInfoEXT m;
    // Only warnings and errors are subscribed to, so the info and debug levels in DebugCallback
    // are not used by this messenger.
    m.MessageSeverity = vk::DebugUtilsMessageSeverityWarningBitExt | vk::DebugUtilsMessageSeverityErrorBitExt;
    m.MessageType = vk::DebugUtilsMessageTypeGeneralBitExt | vk::DebugUtilsMessageTypeValidationBitExt |
                    vk::DebugUtilsMessageTypePerformanceBitExt;
    m.PfnUserCallback = &DebugCallback;
    if (vk::Result r = cmds.CreateDebugUtilsMessengerEXT(handle, &m, nullptr, &instance->debug_messenger_);
        r != vk::Success) {
      // The messenger is optional: the instance is still returned without it, and the zero handle
      // makes Destroy skip it.
      instance->debug_messenger_ = 0;
      Logger()->Warn("vulkan: failed to create debug messenger", {{"result", fmt::format("{}", r)}});
    }
  }
  Logger()->Info("vulkan: instance created", {{"apiVersion", VersionString(kApiVersion)}, {"validation_requested", validation}});
  return std::shared_ptr<hal::Instance>(instance);
}

Instance::~Instance() { Destroy(); }

// Can be called more than once: the zeroed handle turns later calls, including the destructor's,
// into no-ops. The messenger goes first because Vulkan requires an instance's child objects to be
// destroyed before the instance.
void Instance::Destroy() {
  if (handle_ == 0) return;
  if (debug_messenger_ != 0) {
    cmds_.DestroyDebugUtilsMessengerEXT(handle_, debug_messenger_, nullptr);
    debug_messenger_ = 0;
  }
  cmds_.DestroyInstance(handle_, nullptr);
  handle_ = 0;
}

// Returns the index of the first queue family with graphics support, or nullopt. With a
// transfer-only family 0 and a graphics family 1, the result is 1.
std::optional<uint32_t> GraphicsFamily(const vk::Commands& cmds, vk::PhysicalDevice physical_device) {
  uint32_t count = 0;
  cmds.GetPhysicalDeviceQueueFamilyProperties(physical_device, &count, nullptr);
  std::vector<vk::QueueFamilyProperties> families(count);
  cmds.GetPhysicalDeviceQueueFamilyProperties(physical_device, &count, families.data());
  for (uint32_t i = 0; i < count && i < families.size(); ++i) {
    if (families[i].QueueFlags & vk::QueueGraphicsBit) return i;
  }
  return std::nullopt;
}

// Builds one entry per physical device. With a usable Vulkan surface as hint, devices that cannot
// present to it are left out; a null hint, or a surface of another backend, filters nothing
// because the cast gives null.
std::vector<ExposedAdapter> Instance::EnumerateAdapters(const std::shared_ptr<hal::Surface>& surface_hint) {
  std::vector<ExposedAdapter> out;
  if (handle_ == 0) return out;
  uint32_t count = 0;
  cmds_.EnumeratePhysicalDevices(handle_, &count, nullptr);
  if (count == 0) return out;
  std::vector<vk::PhysicalDevice> devices(count);
  cmds_.EnumeratePhysicalDevices(handle_, &count, devices.data());
  // The second call rewrites `count` with the number of handles it wrote. If 3 were announced and
  // 2 written, the empty third slot is dropped here.
  devices.resize(std::min<size_t>(count, devices.size()));
  Logger()->Debug("vulkan: enumerating adapters", {{"count", count}});

  auto surface = std::dynamic_pointer_cast<vulkan::Surface>(surface_hint);
  for (vk::PhysicalDevice pd : devices) {
    auto adapter = std::make_shared<Adapter>();
    adapter->instance_ = shared_from_this();
    adapter->physical_device_ = pd;
    cmds_.GetPhysicalDeviceProperties(pd, &adapter->properties_);
    cmds_.GetPhysicalDeviceFeatures(pd, &adapter->features_);

    if (surface != nullptr && surface->Handle() != 0) {
      // Ask about the family the device will be opened on.
      const std::optional<uint32_t> family = GraphicsFamily(cmds_, pd);
      vk::Bool32 supported = vk::False;
      // The order matters: `family` is dereferenced only after the first test has shown it holds a
      // value. A failed support query excludes the device, just as a "no" does.
      if (!family ||
          cmds_.GetPhysicalDeviceSurfaceSupportKHR(pd, *family, surface->Handle(), &supported) != vk::Success ||
          !supported) {
        continue;
      }
    }

    const vk::PhysicalDeviceProperties& p = adapter->properties_;
    const vk::PhysicalDeviceFeatures& f = adapter->features_;
    ExposedAdapter exposed;
    exposed.Info.Name = BoundedText(p.DeviceName, sizeof p.DeviceName);
    exposed.Info.Vendor = VendorIDToName(p.VendorID);
    exposed.Info.VendorID = p.VendorID;
    exposed.Info.DeviceID = p.DeviceID;
    exposed.Info.DeviceType = DeviceTypeFromVk(p.DeviceType);
    exposed.Info.Driver = "Vulkan";
    exposed.Info.DriverInfo = "Vulkan " + VersionString(p.ApiVersion);
    exposed.Info.Backend = proxel::Backend::Vulkan;

    // Gathers one bit per supported feature. The lambda ORs them in, so the order of the calls
    // below does not matter.
    uint64_t bits = 0;
    const auto add = [&](bool on, proxel::Feature feature) {
      if (on) bits |= static_cast<uint64_t>(feature);
    };
    // This one comes from a format query, because Vulkan reports it per format and not among the
    // device feature flags used by the other lines.
    add(DepthAttachmentSupported(cmds_, pd, vk::FormatD32SfloatS8Uint), proxel::Feature::Depth32FloatStencil8);
    add(f.DepthClamp, proxel::Feature::DepthClipControl);
    add(f.TextureCompressionBC, proxel::Feature::TextureCompressionBC);
    add(f.TextureCompressionETC2, proxel::Feature::TextureCompressionETC2);
    add(f.TextureCompressionASTC_LDR, proxel::Feature::TextureCompressionASTC);
    add(f.DrawIndirectFirstInstance, proxel::Feature::IndirectFirstInstance);
    add(f.PipelineStatisticsQuery, proxel::Feature::PipelineStatisticsQuery);
    add(f.MultiDrawIndirect, proxel::Feature::MultiDrawIndirect);
    add(f.ShaderFloat64, proxel::Feature::ShaderFloat64);
    exposed.Features.Bits = bits;
    exposed.Capabilities.Limits = LimitsFromProps(p);
    // These alignments and the downlevel values after them are constants, the same for each
    // adapter, unlike the limits taken from the driver.
    exposed.Capabilities.AlignmentsMask = {.BufferCopyOffset = 4, .BufferCopyPitch = 256};
    exposed.Capabilities.DownlevelCapabilities = {.ShaderModel = 60, .Flags = DownlevelFlags::None};

    // Logged before the push_back, which moves `exposed` and leaves its strings unspecified.
    Logger()->Info("vulkan: adapter found", {{"name", exposed.Info.Name},
                                             {"type", fmt::format("{}", exposed.Info.DeviceType)},
                                             {"vendor", exposed.Info.Vendor},
                                             {"apiVersion", VersionString(p.ApiVersion)}});
    exposed.Adapter = adapter;
    out.push_back(std::move(exposed));
  }
  return out;
}

// The meaning of the two integers depends on the branch taken: a Wayland display and surface, or
// an Xlib display and window. The caller has to pass handles of the matching window system.
base::Result<std::shared_ptr<hal::Surface>> Instance::CreateSurface(uintptr_t display, uintptr_t window) {
  if (handle_ == 0) return base::NewError("vulkan: instance destroyed");
  auto surface = std::make_shared<Surface>();
  surface->instance_ = shared_from_this();
  vk::Result r = vk::Success;
  std::string_view command;
  // Both conditions are needed: the command must have been loaded for this instance, and the
  // session must be Wayland now. Otherwise Xlib is tried, and with neither command present an
  // error is returned.
  if (cmds_.HasCreateWaylandSurfaceKHR() && WaylandSession()) {
    vk::WaylandSurfaceCreateInfoKHR info;
    info.Display = display;
    info.Surface = window;
    command = "vkCreateWaylandSurfaceKHR";
    surface->kind_ = "wayland";
    r = cmds_.CreateWaylandSurfaceKHR(handle_, &info, nullptr, &surface->handle_);
  } else if (cmds_.HasCreateXlibSurfaceKHR()) {
    vk::XlibSurfaceCreateInfoKHR info;
    info.Dpy = display;
    info.Window = window;
    command = "vkCreateXlibSurfaceKHR";
    surface->kind_ = "xlib";
    r = cmds_.CreateXlibSurfaceKHR(handle_, &info, nullptr, &surface->handle_);
  } else {
    return base::NewError(
        "vulkan: no surface creation extension available (need VK_KHR_xlib_surface or VK_KHR_wayland_surface)");
  }
  if (r != vk::Success) {
    // Vulkan does not promise a usable output handle after a failure, so it is cleared before the
    // Surface is dropped.
    surface->handle_ = 0;
    return base::Errorf("vulkan: {} failed: {}", command, r);
  }
  if (surface->handle_ == 0) return base::Errorf("vulkan: {} returned success but surface is null", command);
  Logger()->Info("vulkan: surface created", {{"kind", surface->kind_}});
  return std::shared_ptr<hal::Surface>(surface);
}

// The requested features and limits are not passed on; the device is opened with the properties
// and features read when the adapter was listed.
base::Result<OpenDevice> Adapter::Open(proxel::Features /*features*/, const proxel::Limits& /*limits*/) {
  return Device::Open({.instance = instance_,
                       .physicalDevice = physical_device_,
                       .properties = properties_,
                       .features = features_});
}

std::optional<hal::SurfaceCapabilities> Adapter::SurfaceCapabilities(const std::shared_ptr<hal::Surface>&) {
  return std::nullopt;
}

hal::TextureFormatCapabilities Adapter::TextureFormatCapabilities(proxel::TextureFormat) { return {}; }

// Unlisted ids become upper-case hex padded to at least four digits, so 0x1 gives "0x0001".
std::string VendorIDToName(uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x1002: return "AMD";
    case 0x1010: return "ImgTec";
    case 0x10DE: return "NVIDIA";
    case 0x13B5: return "ARM";
    case 0x5143: return "Qualcomm";
    case 0x8086: return "Intel";
    default: return fmt::format("0x{:04X}", vendor_id);
  }
}

// Takes a plain integer, so a value the driver reports outside these cases falls through to Other.
proxel::DeviceType DeviceTypeFromVk(int32_t type) {
  switch (type) {
    case vk::PhysicalDeviceTypeIntegratedGpu: return proxel::DeviceType::IntegratedGPU;
    case vk::PhysicalDeviceTypeDiscreteGpu: return proxel::DeviceType::DiscreteGPU;
    case vk::PhysicalDeviceTypeVirtualGpu: return proxel::DeviceType::VirtualGPU;
    case vk::PhysicalDeviceTypeCpu: return proxel::DeviceType::CPU;
    default: return proxel::DeviceType::Other;
  }
}

// Starts from the defaults, so a limit not assigned below keeps its default value and not one
// reported by the device.
proxel::Limits LimitsFromProps(const vk::PhysicalDeviceProperties& props) {
  const vk::PhysicalDeviceLimits& l = props.Limits;
  proxel::Limits out = proxel::DefaultLimits();
  out.MaxTextureDimension1D = l.MaxImageDimension1D;
  out.MaxTextureDimension2D = l.MaxImageDimension2D;
  out.MaxTextureDimension3D = l.MaxImageDimension3D;
  out.MaxTextureArrayLayers = l.MaxImageArrayLayers;
  // The smaller of the device limit and a fixed ceiling: a device reporting 32 sets is exposed as
  // 8, one reporting 4 stays at 4. The vertex attribute and stride limits below are capped in the
  // same way.
  out.MaxBindGroups = std::min(l.MaxBoundDescriptorSets, 8u);
  out.MaxSampledTexturesPerShaderStage = l.MaxPerStageDescriptorSampledImages;
  out.MaxSamplersPerShaderStage = l.MaxPerStageDescriptorSamplers;
  out.MaxStorageBuffersPerShaderStage = l.MaxPerStageDescriptorStorageBuffers;
  out.MaxStorageTexturesPerShaderStage = l.MaxPerStageDescriptorStorageImages;
  out.MaxUniformBuffersPerShaderStage = l.MaxPerStageDescriptorUniformBuffers;
  out.MaxUniformBufferBindingSize = l.MaxUniformBufferRange;
  out.MaxStorageBufferBindingSize = l.MaxStorageBufferRange;
  // Vulkan reports these alignments as 64-bit sizes, hence the explicit narrowing to the 32-bit
  // fields.
  out.MinUniformBufferOffsetAlignment = static_cast<uint32_t>(l.MinUniformBufferOffsetAlignment);
  out.MinStorageBufferOffsetAlignment = static_cast<uint32_t>(l.MinStorageBufferOffsetAlignment);
  out.MaxVertexAttributes = std::min(l.MaxVertexInputAttributes, 32u);
  out.MaxVertexBufferArrayStride = std::min(l.MaxVertexInputBindingStride, 2048u);
  // Render passes and pipelines keep one colour attachment.
  out.MaxColorAttachments = std::min(l.MaxColorAttachments, 1u);
  out.MaxComputeWorkgroupStorageSize = l.MaxComputeSharedMemorySize;
  out.MaxComputeInvocationsPerWorkgroup = l.MaxComputeWorkGroupInvocations;
  out.MaxComputeWorkgroupSizeX = l.MaxComputeWorkGroupSize[0];
  out.MaxComputeWorkgroupSizeY = l.MaxComputeWorkGroupSize[1];
  out.MaxComputeWorkgroupSizeZ = l.MaxComputeWorkGroupSize[2];
  out.MaxComputeWorkgroupsPerDimension = l.MaxComputeWorkGroupCount[0];
  out.MaxPushConstantSize = l.MaxPushConstantsSize;
  return out;
}

}  // namespace strova::hal::vulkan
