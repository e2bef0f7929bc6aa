/*
 * Looks up Vulkan commands by name to fill the command tables, and turns result codes into text.
 * Init opens the loader library and publishes its lookup function in a process-wide atomic; a
 * second atomic holds the device lookup, which is itself found through the first. Init must
 * therefore succeed before a Load method can: after it come LoadGlobal and LoadInstance for an
 * instance table, or LoadDevice for a device table. A failed lookup yields null rather than an
 * error, and the Load methods decide which nulls are fatal.
 */
#include "strova/hal/vulkan/vk/commands.h"

#include <atomic>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/dynamic_library.h"

namespace strova::hal::vulkan::vk {

// A code without a case leaves the switch and is printed as its signed number, so -1000001003
// becomes "VkResult(-1000001003)".
std::string ToString(Result r) {
  switch (r) {
    case Success: return "VK_SUCCESS";
    case NotReady: return "VK_NOT_READY";
    case Timeout: return "VK_TIMEOUT";
    case EventSet: return "VK_EVENT_SET";
    case EventReset: return "VK_EVENT_RESET";
    case Incomplete: return "VK_INCOMPLETE";
    case ErrorOutOfHostMemory: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case ErrorOutOfDeviceMemory: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case ErrorInitializationFailed: return "VK_ERROR_INITIALIZATION_FAILED";
    case ErrorDeviceLost: return "VK_ERROR_DEVICE_LOST";
    case ErrorMemoryMapFailed: return "VK_ERROR_MEMORY_MAP_FAILED";
    case ErrorLayerNotPresent: return "VK_ERROR_LAYER_NOT_PRESENT";
    case ErrorExtensionNotPresent: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case ErrorFeatureNotPresent: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case ErrorIncompatibleDriver: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case ErrorTooManyObjects: return "VK_ERROR_TOO_MANY_OBJECTS";
    case ErrorFormatNotSupported: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case ErrorFragmentedPool: return "VK_ERROR_FRAGMENTED_POOL";
    case ErrorUnknown: return "VK_ERROR_UNKNOWN";
    case ErrorOutOfPoolMemory: return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case ErrorSurfaceLostKhr: return "VK_ERROR_SURFACE_LOST_KHR";
    case ErrorNativeWindowInUseKhr: return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
    case SuboptimalKhr: return "VK_SUBOPTIMAL_KHR";
    case ErrorOutOfDateKhr: return "VK_ERROR_OUT_OF_DATE_KHR";
  }
  return fmt::format("VkResult({})", static_cast<int32_t>(r));
}

namespace {

constexpr std::string_view kLibraryName = "libvulkan.so.1";

using GetInstanceProcAddrFn = VoidFunction (*)(Instance instance, const char* name);
using GetDeviceProcAddrFn = VoidFunction (*)(Device device, const char* name);

// Null until Init succeeds. Atomic, so a lookup on one thread can run beside the store on another.
std::atomic<GetInstanceProcAddrFn> g_get_instance_proc_addr{nullptr};
std::atomic<GetDeviceProcAddrFn> g_get_device_proc_addr{nullptr};

// Stores nothing globally; that is left to Init, so the test entry point can run the same steps
// without replacing the lookup in use.
base::Result<GetInstanceProcAddrFn> OpenLoader(std::string_view library) {
  auto lib = base::DynamicLibrary::Open(library);
  if (!lib) return base::Errorf("failed to load Vulkan library {}: {}", library, lib.error());
  auto sym = (*lib)->Symbol("vkGetInstanceProcAddr");
  if (!sym) return base::Errorf("vkGetInstanceProcAddr not found: {}", sym.error());
  return reinterpret_cast<GetInstanceProcAddrFn>(*sym);
}

}  // namespace

// A function-local static is initialised by one thread while others wait, so concurrent first
// callers get one outcome, with the pointer already stored.
base::Status Init() {
  // The first call's outcome, kept for the life of the process.
  static const base::Status result = [] () -> base::Status {
    auto fn = OpenLoader(kLibraryName);
    if (!fn) return fn.error();
    g_get_instance_proc_addr.store(*fn);
    return base::Ok();
  }();
  return result;
}

base::Status OpenLoaderForTesting(std::string_view library) {
  auto fn = OpenLoader(library);
  if (!fn) return fn.error();
  return base::Ok();
}

VoidFunction GetInstanceProcAddr(Instance instance, std::string_view name) {
  GetInstanceProcAddrFn fn = g_get_instance_proc_addr.load();
  if (fn == nullptr || base::ProcessExiting()) return nullptr;
  // The C function needs a null-terminated name, which a string_view does not promise.
  const std::string terminated(name);
  return fn(instance, terminated.c_str());
}

void SetDeviceProcAddr(Instance instance) {
  if (g_get_device_proc_addr.load() != nullptr) return;
  auto fn = reinterpret_cast<GetDeviceProcAddrFn>(GetInstanceProcAddr(instance, "vkGetDeviceProcAddr"));
  GetDeviceProcAddrFn expected = nullptr;
  // When two threads race, the first store wins and the other's value is dropped. A null fn leaves
  // the pointer unset, so a later call can try again with another instance.
  g_get_device_proc_addr.compare_exchange_strong(expected, fn);
}

VoidFunction GetDeviceProcAddr(Device device, std::string_view name) {
  if (base::ProcessExiting()) return nullptr;
  GetDeviceProcAddrFn fn = g_get_device_proc_addr.load();
  if (fn == nullptr) {
    SetDeviceProcAddr(0);
    fn = g_get_device_proc_addr.load();
    if (fn == nullptr) return nullptr;
  }
  const std::string terminated(name);
  return fn(device, terminated.c_str());
}

// Only vkCreateInstance is required. A Vulkan 1.0 loader has no vkEnumerateInstanceVersion, so
// that slot may stay null after success.
base::Status Commands::LoadGlobal() {
  vkCreateInstance = GetInstanceProcAddr(0, "vkCreateInstance");
  if (vkCreateInstance == nullptr) return base::NewError("failed to load vkCreateInstance");
  vkEnumerateInstanceVersion = GetInstanceProcAddr(0, "vkEnumerateInstanceVersion");
  vkEnumerateInstanceLayerProperties = GetInstanceProcAddr(0, "vkEnumerateInstanceLayerProperties");
  vkEnumerateInstanceExtensionProperties = GetInstanceProcAddr(0, "vkEnumerateInstanceExtensionProperties");
  return base::Ok();
}

base::Status Commands::LoadInstance(Instance instance) {
  if (instance == 0) return base::NewError("invalid instance handle");
// The macro stringises the slot's own name, so slot and looked-up command cannot drift apart.
#define STROVA_VK_LOAD(name) name = GetInstanceProcAddr(instance, #name);
  STROVA_VK_INSTANCE_COMMANDS(STROVA_VK_LOAD)
#undef STROVA_VK_LOAD
  if (vkDestroyInstance == nullptr || vkEnumeratePhysicalDevices == nullptr || vkCreateDevice == nullptr) {
    // An error return does not clear the slots filled so far. Slots not tested here, such as those
    // of the debug utilities, may be null after success.
    return base::NewError("failed to load critical instance functions");
  }
  // These come from an instance extension, so an instance created without VK_KHR_surface is
  // expected to fail here.
  if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR == nullptr || vkGetPhysicalDeviceSurfaceFormatsKHR == nullptr ||
      vkGetPhysicalDeviceSurfacePresentModesKHR == nullptr) {
    return base::NewError("failed to load WSI query functions (VK_KHR_surface)");
  }
  return base::Ok();
}

// The addresses belong to this device: use the table with it and with its queues and command
// buffers, not with another device.
base::Status Commands::LoadDevice(Device device) {
  if (device == 0) return base::NewError("invalid device handle");
#define STROVA_VK_LOAD(name) name = GetDeviceProcAddr(device, #name);
  STROVA_VK_DEVICE_COMMANDS(STROVA_VK_LOAD)
#undef STROVA_VK_LOAD
  if (vkDestroyDevice == nullptr || vkGetDeviceQueue == nullptr || vkQueueSubmit == nullptr) {
    return base::NewError("failed to load critical device functions");
  }
  return base::Ok();
}

}  // namespace strova::hal::vulkan::vk
