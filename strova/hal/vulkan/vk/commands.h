// The Vulkan command table and its typed wrappers.
//
// The loader library is opened once per process (Init); vkGetInstanceProcAddr is the
// only symbol taken from it. A Commands table holds one slot per command the backend
// loads, filled by name for one level: LoadGlobal then LoadInstance for an instance
// table, LoadDevice alone for a device table. Every Vulkan call of the backend goes
// through a wrapper method named after the command without "vk":
//
//   vk::Commands cmds;
//   if (auto s = cmds.LoadGlobal(); !s) return s.error();
//   vk::Result r = cmds.CreateInstance(&info, nullptr, &instance);
//
// A wrapper of a command with a result code returns ErrorInitializationFailed (-3) when
// its slot is empty; one without a result does nothing then. Once the process has begun
// to exit (base::ProcessExiting), wrappers call nothing and return ErrorDeviceLost (-4)
// where they have a result. Wrappers return the code unchanged (positive codes such as
// Timeout included) and keep no state.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/process_exit.h"
#include "strova/hal/vulkan/vk/types.h"

namespace strova::hal::vulkan::vk {

// Commands loaded with a null instance.
#define STROVA_VK_GLOBAL_COMMANDS(X) \
  X(vkCreateInstance)                \
  X(vkEnumerateInstanceVersion)      \
  X(vkEnumerateInstanceLayerProperties) \
  X(vkEnumerateInstanceExtensionProperties)

// Commands loaded through an instance.
#define STROVA_VK_INSTANCE_COMMANDS(X)           \
  X(vkDestroyInstance)                           \
  X(vkEnumeratePhysicalDevices)                  \
  X(vkGetPhysicalDeviceProperties)               \
  X(vkGetPhysicalDeviceQueueFamilyProperties)    \
  X(vkGetPhysicalDeviceMemoryProperties)         \
  X(vkGetPhysicalDeviceFeatures)                 \
  X(vkGetPhysicalDeviceFormatProperties)         \
  X(vkGetPhysicalDeviceImageFormatProperties)    \
  X(vkCreateDevice)                              \
  X(vkGetDeviceProcAddr)                         \
  X(vkEnumerateDeviceLayerProperties)            \
  X(vkEnumerateDeviceExtensionProperties)        \
  X(vkGetPhysicalDeviceSparseImageFormatProperties) \
  X(vkDestroySurfaceKHR)                         \
  X(vkGetPhysicalDeviceSurfaceSupportKHR)        \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)   \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR)        \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR)   \
  X(vkCreateWin32SurfaceKHR)                     \
  X(vkCreateXlibSurfaceKHR)                      \
  X(vkCreateXcbSurfaceKHR)                       \
  X(vkCreateWaylandSurfaceKHR)                   \
  X(vkCreateMetalSurfaceEXT)                     \
  X(vkGetPhysicalDeviceFeatures2)                \
  X(vkGetPhysicalDeviceProperties2)              \
  X(vkSetDebugUtilsObjectNameEXT)                \
  X(vkCreateDebugUtilsMessengerEXT)              \
  X(vkDestroyDebugUtilsMessengerEXT)

// Commands loaded through a device.
#define STROVA_VK_DEVICE_COMMANDS(X)                                                        \
  X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkQueueSubmit) X(vkQueueWaitIdle)                \
  X(vkDeviceWaitIdle) X(vkAllocateMemory) X(vkFreeMemory) X(vkMapMemory) X(vkUnmapMemory)   \
  X(vkFlushMappedMemoryRanges) X(vkInvalidateMappedMemoryRanges)                            \
  X(vkGetDeviceMemoryCommitment) X(vkGetBufferMemoryRequirements) X(vkBindBufferMemory)     \
  X(vkGetImageMemoryRequirements) X(vkBindImageMemory) X(vkGetImageSparseMemoryRequirements) \
  X(vkQueueBindSparse) X(vkCreateFence) X(vkDestroyFence) X(vkResetFences)                  \
  X(vkGetFenceStatus) X(vkWaitForFences) X(vkCreateSemaphore) X(vkDestroySemaphore)         \
  X(vkCreateEvent) X(vkDestroyEvent) X(vkGetEventStatus) X(vkSetEvent) X(vkResetEvent)      \
  X(vkCreateQueryPool) X(vkDestroyQueryPool) X(vkGetQueryPoolResults) X(vkResetQueryPool)   \
  X(vkCreateBuffer) X(vkDestroyBuffer) X(vkCreateBufferView) X(vkDestroyBufferView)         \
  X(vkCreateImage) X(vkDestroyImage) X(vkGetImageSubresourceLayout) X(vkCreateImageView)    \
  X(vkDestroyImageView) X(vkCreateShaderModule) X(vkDestroyShaderModule)                    \
  X(vkCreatePipelineCache) X(vkDestroyPipelineCache) X(vkGetPipelineCacheData)              \
  X(vkMergePipelineCaches) X(vkCreateGraphicsPipelines) X(vkCreateComputePipelines)         \
  X(vkDestroyPipeline) X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout)                 \
  X(vkCreateSampler) X(vkDestroySampler) X(vkCreateDescriptorSetLayout)                     \
  X(vkDestroyDescriptorSetLayout) X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool)      \
  X(vkResetDescriptorPool) X(vkAllocateDescriptorSets) X(vkFreeDescriptorSets)              \
  X(vkUpdateDescriptorSets) X(vkCreateFramebuffer) X(vkDestroyFramebuffer)                  \
  X(vkCreateRenderPass) X(vkDestroyRenderPass) X(vkGetRenderAreaGranularity)                \
  X(vkCreateCommandPool) X(vkDestroyCommandPool) X(vkResetCommandPool)                      \
  X(vkAllocateCommandBuffers) X(vkFreeCommandBuffers) X(vkBeginCommandBuffer)               \
  X(vkEndCommandBuffer) X(vkResetCommandBuffer) X(vkCmdBindPipeline) X(vkCmdSetViewport)    \
  X(vkCmdSetScissor) X(vkCmdSetLineWidth) X(vkCmdSetDepthBias) X(vkCmdSetBlendConstants)    \
  X(vkCmdSetDepthBounds) X(vkCmdSetStencilCompareMask) X(vkCmdSetStencilWriteMask)          \
  X(vkCmdSetStencilReference) X(vkCmdBindDescriptorSets) X(vkCmdBindIndexBuffer)            \
  X(vkCmdBindVertexBuffers) X(vkCmdDraw) X(vkCmdDrawIndexed) X(vkCmdDrawIndirect)           \
  X(vkCmdDrawIndexedIndirect) X(vkCmdDispatch) X(vkCmdDispatchIndirect) X(vkCmdCopyBuffer)  \
  X(vkCmdCopyImage) X(vkCmdBlitImage) X(vkCmdCopyBufferToImage) X(vkCmdCopyImageToBuffer)   \
  X(vkCmdUpdateBuffer) X(vkCmdFillBuffer) X(vkCmdClearColorImage)                           \
  X(vkCmdClearDepthStencilImage) X(vkCmdClearAttachments) X(vkCmdResolveImage)              \
  X(vkCmdSetEvent) X(vkCmdResetEvent) X(vkCmdWaitEvents) X(vkCmdPipelineBarrier)            \
  X(vkCmdBeginQuery) X(vkCmdEndQuery) X(vkCmdResetQueryPool) X(vkCmdWriteTimestamp)         \
  X(vkCmdCopyQueryPoolResults) X(vkCmdPushConstants) X(vkCmdBeginRenderPass)                \
  X(vkCmdNextSubpass) X(vkCmdEndRenderPass) X(vkCmdExecuteCommands)                         \
  X(vkGetSemaphoreCounterValue) X(vkWaitSemaphores) X(vkSignalSemaphore)                    \
  X(vkCreateSwapchainKHR) X(vkDestroySwapchainKHR) X(vkGetSwapchainImagesKHR)               \
  X(vkAcquireNextImageKHR) X(vkQueuePresentKHR)

// Opens the loader and finds vkGetInstanceProcAddr, on the first call in the process;
// every later call returns the first call's result (no retry after a failure).
base::Status Init();

// The steps of Init for a given library name, uncached (for tests of the failure path).
base::Status OpenLoaderForTesting(std::string_view library);

// Resolves one command through vkGetInstanceProcAddr (instance 0 for global commands);
// null before a successful Init, when the loader does not know the command, or once the
// process has begun to exit.
VoidFunction GetInstanceProcAddr(Instance instance, std::string_view name);

// Resolves one device command through vkGetDeviceProcAddr, resolving that first (with a
// null instance) when no instance has set it; null once the process has begun to exit.
VoidFunction GetDeviceProcAddr(Device device, std::string_view name);

// Sets the process-wide vkGetDeviceProcAddr from this instance when it is still unset.
void SetDeviceProcAddr(Instance instance);

// One type serves both levels, so a table has slots for commands it never loads. Those stay null:
// a device command called on an instance table returns ErrorInitializationFailed, or silently does
// nothing if it has no result. The slots are plain pointers without a lock, so a table must be
// filled before other threads use it.
class Commands {
 public:
  // Slots: the command's address, or null when not loaded or not found.
#define STROVA_VK_SLOT(name) VoidFunction name = nullptr;
  // The lists used here to declare the instance and device slots also drive LoadInstance and
  // LoadDevice, so a name added to one of those is both declared and loaded. The global slots are
  // assigned one by one in LoadGlobal, so a new global command needs a line there too.
  STROVA_VK_GLOBAL_COMMANDS(STROVA_VK_SLOT)
  STROVA_VK_INSTANCE_COMMANDS(STROVA_VK_SLOT)
  STROVA_VK_DEVICE_COMMANDS(STROVA_VK_SLOT)
#undef STROVA_VK_SLOT

  base::Status LoadGlobal();
  // Needs a live instance and a successful Init. It does not touch the global slots, so calling it
  // after LoadGlobal on the same table keeps vkCreateInstance usable.
  base::Status LoadInstance(Instance instance);
  // Fills the device slots alone. Commands that take a device but sit in the instance list, such
  // as vkSetDebugUtilsObjectNameEXT, stay null in a device table.
  base::Status LoadDevice(Device device);

  // Meaningful on an instance table after LoadInstance; before that, and on a table filled by
  // LoadDevice alone, it is false whatever the system offers.
  bool HasCreateXlibSurfaceKHR() const { return vkCreateXlibSurfaceKHR != nullptr; }
  bool HasCreateWaylandSurfaceKHR() const { return vkCreateWaylandSurfaceKHR != nullptr; }
  // Tests the naming command alone. The messenger commands have their own slots, and their
  // wrappers handle an empty one themselves.
  bool HasDebugUtils() const { return vkSetDebugUtilsObjectNameEXT != nullptr; }
  // True when reading, waiting and signalling can all be done, since a timeline missing one of
  // them is of little use. The slots are looked up under the core names, without a KHR suffix. An
  // address says nothing of whether the timelineSemaphore feature was enabled at device creation,
  // which Vulkan also requires.
  bool HasTimelineSemaphore() const {
    return vkGetSemaphoreCounterValue != nullptr && vkWaitSemaphores != nullptr &&
           vkSignalSemaphore != nullptr;
  }

  // Global and instance commands.
  Result CreateInstance(const InstanceCreateInfo* pCreateInfo, const AllocationCallbacks* pAllocator,
                        Instance* pInstance) const {
    // When the slot is empty or the process is exiting, pInstance is not written, so check the
    // result before reading the handle. The same holds for the output parameters of the other
    // wrappers.
    return Call(vkCreateInstance, pCreateInfo, pAllocator, pInstance);
  }
  Result EnumerateInstanceLayerProperties(uint32_t* pPropertyCount, LayerProperties* pProperties) const {
    // Called twice: with null pProperties it yields the count, then it fills an array of that
    // size. If the array is too short, say room for 2 of 5 layers, 2 are written, the count
    // becomes 2 and the result is Incomplete. That code is positive, so a test for negative codes
    // lets it through.
    return Call(vkEnumerateInstanceLayerProperties, pPropertyCount, pProperties);
  }
  void DestroyInstance(Instance instance, const AllocationCallbacks* pAllocator) const {
    // Devices, surfaces and messengers made from the instance must be destroyed first.
    CallVoid(vkDestroyInstance, instance, pAllocator);
  }
  Result EnumeratePhysicalDevices(Instance instance, uint32_t* pPhysicalDeviceCount,
                                  PhysicalDevice* pPhysicalDevices) const {
    // Uses the same two-call pattern as the layer query. Physical devices belong to the instance
    // and have no destroy call.
    return Call(vkEnumeratePhysicalDevices, instance, pPhysicalDeviceCount, pPhysicalDevices);
  }
  void GetPhysicalDeviceProperties(PhysicalDevice physicalDevice, PhysicalDeviceProperties* pProperties) const {
    // There is no result to check, so a skipped call leaves the struct as the caller had it. Zero
    // it beforehand to make that case recognisable.
    CallVoid(vkGetPhysicalDeviceProperties, physicalDevice, pProperties);
  }
  void GetPhysicalDeviceMemoryProperties(PhysicalDevice physicalDevice,
                                         PhysicalDeviceMemoryProperties* pMemoryProperties) const {
    // The order of the returned memory types matters: an allocation names its type by index into
    // this array, and memoryTypeBits in the requirements uses the same index.
    CallVoid(vkGetPhysicalDeviceMemoryProperties, physicalDevice, pMemoryProperties);
  }
  void GetPhysicalDeviceFeatures(PhysicalDevice physicalDevice, PhysicalDeviceFeatures* pFeatures) const {
    CallVoid(vkGetPhysicalDeviceFeatures, physicalDevice, pFeatures);
  }
  void GetPhysicalDeviceFeatures2(PhysicalDevice physicalDevice, PhysicalDeviceFeatures2* pFeatures) const {
    // The caller sets sType and the pNext chain before the call, since the driver uses them to
    // find the structs to fill. The slot is a Vulkan 1.1 command; where it is null the chain stays
    // untouched, and zeroed feature fields then read as unsupported.
    CallVoid(vkGetPhysicalDeviceFeatures2, physicalDevice, pFeatures);
  }
  Result EnumerateDeviceExtensionProperties(PhysicalDevice physicalDevice, const char* pLayerName,
                                            uint32_t* pPropertyCount, ExtensionProperties* pProperties) const {
    // A null pLayerName asks for the extensions of the driver and of implicitly enabled layers; a
    // name asks for those of that layer.
    return Call(vkEnumerateDeviceExtensionProperties, physicalDevice, pLayerName, pPropertyCount, pProperties);
  }
  void GetPhysicalDeviceFormatProperties(PhysicalDevice physicalDevice, Format format,
                                         FormatProperties* pFormatProperties) const {
    // Zero feature flags mean the format has no support, so a zeroed struct reads as unsupported
    // if the call is skipped.
    CallVoid(vkGetPhysicalDeviceFormatProperties, physicalDevice, format, pFormatProperties);
  }
  Result GetPhysicalDeviceImageFormatProperties(PhysicalDevice physicalDevice, Format format, ImageType type,
                                                ImageTiling tiling, Flags usage, Flags flags,
                                                ImageFormatProperties* pImageFormatProperties) const {
    // ErrorFormatNotSupported is an ordinary answer here: this combination of format, type,
    // tiling, usage and flags cannot be created. It does not mean the device has failed.
    return Call(vkGetPhysicalDeviceImageFormatProperties, physicalDevice, format, type, tiling, usage, flags,
                pImageFormatProperties);
  }
  void GetPhysicalDeviceQueueFamilyProperties(PhysicalDevice physicalDevice, uint32_t* pQueueFamilyPropertyCount,
                                              QueueFamilyProperties* pQueueFamilyProperties) const {
    // Start the count at 0. This command returns nothing, so after a skipped first call an
    // uninitialised count would be used as an array size.
    CallVoid(vkGetPhysicalDeviceQueueFamilyProperties, physicalDevice, pQueueFamilyPropertyCount,
             pQueueFamilyProperties);
  }
  Result CreateDevice(PhysicalDevice physicalDevice, const DeviceCreateInfo* pCreateInfo,
                      const AllocationCallbacks* pAllocator, Device* pDevice) const {
    // Called on an instance table. The new device then needs a table of its own, filled with
    // LoadDevice.
    return Call(vkCreateDevice, physicalDevice, pCreateInfo, pAllocator, pDevice);
  }
  Result GetPhysicalDeviceSurfaceSupportKHR(PhysicalDevice physicalDevice, uint32_t queueFamilyIndex,
                                            SurfaceKHR surface, Bool32* pSupported) const {
    // Support is per queue family and surface, so a family that can draw may still be unable to
    // present. Read pSupported only after Success.
    return Call(vkGetPhysicalDeviceSurfaceSupportKHR, physicalDevice, queueFamilyIndex, surface, pSupported);
  }
  Result GetPhysicalDeviceSurfaceCapabilitiesKHR(PhysicalDevice physicalDevice, SurfaceKHR surface,
                                                 SurfaceCapabilitiesKHR* pSurfaceCapabilities) const {
    // A currentExtent of 0xFFFFFFFF in both dimensions means the surface takes its size from the
    // swapchain, so it must not be used as a size. Query again after a resize, since the values
    // follow the window.
    return Call(vkGetPhysicalDeviceSurfaceCapabilitiesKHR, physicalDevice, surface, pSurfaceCapabilities);
  }
  Result GetPhysicalDeviceSurfaceFormatsKHR(PhysicalDevice physicalDevice, SurfaceKHR surface,
                                            uint32_t* pSurfaceFormatCount, SurfaceFormatKHR* pSurfaceFormats) const {
    // LoadInstance refuses a table without this slot, so after it succeeds an
    // ErrorInitializationFailed from here comes from the driver and not from an empty slot.
    return Call(vkGetPhysicalDeviceSurfaceFormatsKHR, physicalDevice, surface, pSurfaceFormatCount, pSurfaceFormats);
  }
  Result GetPhysicalDeviceSurfacePresentModesKHR(PhysicalDevice physicalDevice, SurfaceKHR surface,
                                                 uint32_t* pPresentModeCount, PresentModeKHR* pPresentModes) const {
    // The array is sized by a first call with null pPresentModes. FIFO is the mode Vulkan requires
    // of presentable surfaces, so it can serve as the fallback.
    return Call(vkGetPhysicalDeviceSurfacePresentModesKHR, physicalDevice, surface, pPresentModeCount, pPresentModes);
  }
  void DestroySurfaceKHR(Instance instance, SurfaceKHR surface, const AllocationCallbacks* pAllocator) const {
    // Swapchains made for the surface go first, then the surface, then the instance.
    CallVoid(vkDestroySurfaceKHR, instance, surface, pAllocator);
  }
  Result CreateXlibSurfaceKHR(Instance instance, const XlibSurfaceCreateInfoKHR* pCreateInfo,
                              const AllocationCallbacks* pAllocator, SurfaceKHR* pSurface) const {
    // The slot is filled only where the loader knows the command, so HasCreateXlibSurfaceKHR can
    // be asked first. The display connection and window named in pCreateInfo must outlive the
    // surface.
    return Call(vkCreateXlibSurfaceKHR, instance, pCreateInfo, pAllocator, pSurface);
  }
  Result CreateWaylandSurfaceKHR(Instance instance, const WaylandSurfaceCreateInfoKHR* pCreateInfo,
                                 const AllocationCallbacks* pAllocator, SurfaceKHR* pSurface) const {
    // HasCreateWaylandSurfaceKHR tells whether the slot is filled. As with Xlib, the client's
    // display and surface objects stay in use after this call and must outlive the Vulkan surface.
    return Call(vkCreateWaylandSurfaceKHR, instance, pCreateInfo, pAllocator, pSurface);
  }
  Result CreateDebugUtilsMessengerEXT(Instance instance, const DebugUtilsMessengerCreateInfoEXT* pCreateInfo,
                                      const AllocationCallbacks* pAllocator,
                                      DebugUtilsMessengerEXT* pMessenger) const {
    // The callback can run on whichever thread makes the Vulkan call that triggers it, so the data
    // behind pUserData must stand concurrent use and live until the messenger is destroyed.
    return Call(vkCreateDebugUtilsMessengerEXT, instance, pCreateInfo, pAllocator, pMessenger);
  }
  void DestroyDebugUtilsMessengerEXT(Instance instance, DebugUtilsMessengerEXT messenger,
                                     const AllocationCallbacks* pAllocator) const {
    // Must run before DestroyInstance, and the callback's data can be released after it.
    CallVoid(vkDestroyDebugUtilsMessengerEXT, instance, messenger, pAllocator);
  }
  Result SetDebugUtilsObjectNameEXT(Device device, const DebugUtilsObjectNameInfoEXT* pNameInfo) const {
    // Takes a device but is loaded through the instance, so call it on the instance table; on a
    // device table the slot is null and the result is ErrorInitializationFailed.
    return Call(vkSetDebugUtilsObjectNameEXT, device, pNameInfo);
  }

  // Device, queue, memory and synchronisation commands.
  void GetDeviceQueue(Device device, uint32_t queueFamilyIndex, uint32_t queueIndex, Queue* pQueue) const {
    // Start the handle at 0, as no result reports a skipped call. Queues belong to the device and
    // are not destroyed; the family and index must be among those requested at CreateDevice.
    CallVoid(vkGetDeviceQueue, device, queueFamilyIndex, queueIndex, pQueue);
  }
  // Waits for all queues of the device, so no other thread may submit to one of them meanwhile. No
  // lock is taken here.
  Result DeviceWaitIdle(Device device) const { return Call(vkDeviceWaitIdle, device); }
  Result QueueSubmit(Queue queue, uint32_t submitCount, const SubmitInfo* pSubmits, Fence fence) const {
    // The queue must not be used by two threads at once, and callers have to ensure that. The
    // fence may be 0; otherwise it must be unsignalled, and it signals once all the batches of
    // this call have finished.
    return Call(vkQueueSubmit, queue, submitCount, pSubmits, fence);
  }
  Result QueuePresentKHR(Queue queue, const PresentInfoKHR* pPresentInfo) const {
    // SuboptimalKhr is positive and the image was still presented, so the swapchain can be rebuilt
    // at leisure. ErrorOutOfDateKhr means it must be rebuilt before presenting again. The queue
    // needs the same exclusive use as in QueueSubmit.
    return Call(vkQueuePresentKHR, queue, pPresentInfo);
  }
  Result AllocateMemory(Device device, const MemoryAllocateInfo* pAllocateInfo,
                        const AllocationCallbacks* pAllocator, DeviceMemory* pMemory) const {
    // The number of live allocations is limited, on some drivers to 4096, so large numbers of
    // resources have to share memory objects through the offsets given to the bind calls.
    return Call(vkAllocateMemory, device, pAllocateInfo, pAllocator, pMemory);
  }
  void FreeMemory(Device device, DeviceMemory memory, const AllocationCallbacks* pAllocator) const {
    // Freeing memory also ends its mapping, so a mapping can last as long as the allocation. The
    // GPU must be done with resources bound to it.
    CallVoid(vkFreeMemory, device, memory, pAllocator);
  }
  Result MapMemory(Device device, DeviceMemory memory, DeviceSize offset, DeviceSize size, Flags flags,
                   void** ppData) const {
    // A memory object can be mapped once at a time, so resources sharing it have to share the one
    // mapping. Offset and size are in bytes, and the memory type must be host visible.
    return Call(vkMapMemory, device, memory, offset, size, flags, ppData);
  }
  Result FlushMappedMemoryRanges(Device device, uint32_t memoryRangeCount,
                                 const MappedMemoryRange* pMemoryRanges) const {
    // Needed after CPU writes to memory that is not host coherent. Ranges count from the start of
    // the memory object, not of the mapping, and must fit nonCoherentAtomSize: with 64, a write to
    // bytes 100 to 120 is flushed as offset 64, size 64.
    return Call(vkFlushMappedMemoryRanges, device, memoryRangeCount, pMemoryRanges);
  }
  Result InvalidateMappedMemoryRanges(Device device, uint32_t memoryRangeCount,
                                      const MappedMemoryRange* pMemoryRanges) const {
    // The counterpart for reading: call it after the GPU's writes have finished, for example after
    // a fence wait, and before the CPU reads. The same alignment rule applies.
    return Call(vkInvalidateMappedMemoryRanges, device, memoryRangeCount, pMemoryRanges);
  }
  void GetBufferMemoryRequirements(Device device, Buffer buffer, MemoryRequirements* pMemoryRequirements) const {
    // Bit i of memoryTypeBits allows memory type i, so a mask of binary 0110 permits types 1 and
    // 2. The size may exceed the one asked for at creation, so allocate by this value.
    CallVoid(vkGetBufferMemoryRequirements, device, buffer, pMemoryRequirements);
  }
  void GetImageMemoryRequirements(Device device, Image image, MemoryRequirements* pMemoryRequirements) const {
    // Ask per image rather than computing from extent and format, since tiling adds padding that
    // depends on the driver.
    CallVoid(vkGetImageMemoryRequirements, device, image, pMemoryRequirements);
  }
  Result BindBufferMemory(Device device, Buffer buffer, DeviceMemory memory, DeviceSize memoryOffset) const {
    // A buffer is bound once and cannot be moved afterwards. The offset must be a multiple of the
    // required alignment: with 256, a block after 1000 used bytes starts at 1024.
    return Call(vkBindBufferMemory, device, buffer, memory, memoryOffset);
  }
  Result BindImageMemory(Device device, Image image, DeviceMemory memory, DeviceSize memoryOffset) const {
    // Must come before a view is created on the image. Swapchain images arrive with memory already
    // bound and skip this step.
    return Call(vkBindImageMemory, device, image, memory, memoryOffset);
  }
  Result CreateFence(Device device, const FenceCreateInfo* pCreateInfo, const AllocationCallbacks* pAllocator,
                     Fence* pFence) const {
    // A fence created signalled lets a loop that waits first pass its first round, when nothing
    // has been submitted yet.
    return Call(vkCreateFence, device, pCreateInfo, pAllocator, pFence);
  }
  void DestroyFence(Device device, Fence fence, const AllocationCallbacks* pAllocator) const {
    // The submission that signals the fence must have finished.
    CallVoid(vkDestroyFence, device, fence, pAllocator);
  }
  Result ResetFences(Device device, uint32_t fenceCount, const Fence* pFences) const {
    // Reset after a wait and before the next submission. Resetting and then failing to submit
    // leaves a fence that nothing will signal, and a later wait on it runs to its timeout.
    return Call(vkResetFences, device, fenceCount, pFences);
  }
  // Polls without blocking: Success means signalled and NotReady means still pending. NotReady is
  // positive, so it is a state and not an error.
  Result GetFenceStatus(Device device, Fence fence) const { return Call(vkGetFenceStatus, device, fence); }
  Result WaitForFences(Device device, uint32_t fenceCount, const Fence* pFences, Bool32 waitAll,
                       uint64_t timeout) const {
    // The timeout is in nanoseconds, so one second is 1000000000, and 0 merely polls. Running out
    // gives Timeout, a positive code. During process exit this returns ErrorDeviceLost at once, so
    // a loop must repeat on Timeout alone or it would spin.
    return Call(vkWaitForFences, device, fenceCount, pFences, waitAll, timeout);
  }
  Result CreateSemaphore(Device device, const SemaphoreCreateInfo* pCreateInfo,
                         const AllocationCallbacks* pAllocator, Semaphore* pSemaphore) const {
    // Makes a binary semaphore unless a type struct in the pNext chain asks for a timeline one;
    // the wait, signal and counter wrappers below accept timeline semaphores only.
    return Call(vkCreateSemaphore, device, pCreateInfo, pAllocator, pSemaphore);
  }
  void DestroySemaphore(Device device, Semaphore semaphore, const AllocationCallbacks* pAllocator) const {
    CallVoid(vkDestroySemaphore, device, semaphore, pAllocator);
  }
  Result WaitSemaphores(Device device, const SemaphoreWaitInfo* pWaitInfo, uint64_t timeout) const {
    // Blocks the calling thread, with the same nanosecond timeout and Timeout code as
    // WaitForFences. Check HasTimelineSemaphore first.
    return Call(vkWaitSemaphores, device, pWaitInfo, timeout);
  }
  Result SignalSemaphore(Device device, const SemaphoreSignalInfo* pSignalInfo) const {
    // The new value must be greater than the current one: at 5, signalling 6 is valid and 5 is
    // not. It must also stay below that of a pending signal.
    return Call(vkSignalSemaphore, device, pSignalInfo);
  }
  Result GetSemaphoreCounterValue(Device device, Semaphore semaphore, uint64_t* pValue) const {
    // Reads the counter without blocking, so work tagged with a value up to *pValue has finished.
    return Call(vkGetSemaphoreCounterValue, device, semaphore, pValue);
  }
  void DestroyQueryPool(Device device, QueryPool queryPool, const AllocationCallbacks* pAllocator) const {
    CallVoid(vkDestroyQueryPool, device, queryPool, pAllocator);
  }

  // Resources and descriptors.
  Result CreateBuffer(Device device, const BufferCreateInfo* pCreateInfo, const AllocationCallbacks* pAllocator,
                      Buffer* pBuffer) const {
    // Makes the object without memory. The order is create, query requirements, allocate, bind;
    // use before binding is invalid.
    return Call(vkCreateBuffer, device, pCreateInfo, pAllocator, pBuffer);
  }
  void DestroyBuffer(Device device, Buffer buffer, const AllocationCallbacks* pAllocator) const {
    CallVoid(vkDestroyBuffer, device, buffer, pAllocator);
  }
  Result CreateImage(Device device, const ImageCreateInfo* pCreateInfo, const AllocationCallbacks* pAllocator,
                     Image* pImage) const {
    // A new image starts in the UNDEFINED layout unless created preinitialised, which matches the
    // starting value of TrackedImage's recorded layout.
    return Call(vkCreateImage, device, pCreateInfo, pAllocator, pImage);
  }
  void DestroyImage(Device device, Image image, const AllocationCallbacks* pAllocator) const {
    // Not for swapchain images, which belong to their swapchain. Views of the image should be gone
    // first.
    CallVoid(vkDestroyImage, device, image, pAllocator);
  }
  Result CreateImageView(Device device, const ImageViewCreateInfo* pCreateInfo,
                         const AllocationCallbacks* pAllocator, ImageView* pView) const {
    // The view keeps the image's handle but does not keep the image alive.
    return Call(vkCreateImageView, device, pCreateInfo, pAllocator, pView);
  }
  void DestroyImageView(Device device, ImageView imageView, const AllocationCallbacks* pAllocator) const {
    CallVoid(vkDestroyImageView, device, imageView, pAllocator);
  }
  Result CreateSampler(Device device, const SamplerCreateInfo* pCreateInfo, const AllocationCallbacks* pAllocator,
                       Sampler* pSampler) const {
    return Call(vkCreateSampler, device, pCreateInfo, pAllocator, pSampler);
  }
  void DestroySampler(Device device, Sampler sampler, const AllocationCallbacks* pAllocator) const {
    CallVoid(vkDestroySampler, device, sampler, pAllocator);
  }
  Result CreateShaderModule(Device device, const ShaderModuleCreateInfo* pCreateInfo,
                            const AllocationCallbacks* pAllocator, ShaderModule* pShaderModule) const {
    // codeSize counts bytes while the code pointer is to 32-bit words: 300 words of SPIR-V are
    // passed as 1200.
    return Call(vkCreateShaderModule, device, pCreateInfo, pAllocator, pShaderModule);
  }
  void DestroyShaderModule(Device device, ShaderModule shaderModule, const AllocationCallbacks* pAllocator) const {
    // Pipelines do not need the module once they have been created, so it can go while they are
    // still in use.
    CallVoid(vkDestroyShaderModule, device, shaderModule, pAllocator);
  }
  Result CreatePipelineLayout(Device device, const PipelineLayoutCreateInfo* pCreateInfo,
                              const AllocationCallbacks* pAllocator, PipelineLayout* pPipelineLayout) const {
    return Call(vkCreatePipelineLayout, device, pCreateInfo, pAllocator, pPipelineLayout);
  }
  void DestroyPipelineLayout(Device device, PipelineLayout pipelineLayout,
                             const AllocationCallbacks* pAllocator) const {
    CallVoid(vkDestroyPipelineLayout, device, pipelineLayout, pAllocator);
  }
  Result CreateGraphicsPipelines(Device device, PipelineCache pipelineCache, uint32_t createInfoCount,
                                 const GraphicsPipelineCreateInfo* pCreateInfos,
                                 const AllocationCallbacks* pAllocator, Pipeline* pPipelines) const {
    // Makes createInfoCount pipelines in one call. If the result is an error, some entries may
    // still hold valid pipelines and the failed ones are null, so cleanup has to go through the
    // whole array. A pipelineCache of 0 means no cache.
    return Call(vkCreateGraphicsPipelines, device, pipelineCache, createInfoCount, pCreateInfos, pAllocator,
                pPipelines);
  }
  Result CreateComputePipelines(Device device, PipelineCache pipelineCache, uint32_t createInfoCount,
                                const ComputePipelineCreateInfo* pCreateInfos,
                                const AllocationCallbacks* pAllocator, Pipeline* pPipelines) const {
    // Partial failure works as for graphics pipelines: check each entry, not just the result.
    return Call(vkCreateComputePipelines, device, pipelineCache, createInfoCount, pCreateInfos, pAllocator,
                pPipelines);
  }
  void DestroyPipeline(Device device, Pipeline pipeline, const AllocationCallbacks* pAllocator) const {
    // Recorded command buffers refer to the pipeline by handle, so submissions using it must have
    // finished.
    CallVoid(vkDestroyPipeline, device, pipeline, pAllocator);
  }
  Result CreateDescriptorSetLayout(Device device, const DescriptorSetLayoutCreateInfo* pCreateInfo,
                                   const AllocationCallbacks* pAllocator, DescriptorSetLayout* pSetLayout) const {
    // Pipeline layouts and descriptor sets must be built from matching set layouts, or binding the
    // sets is invalid.
    return Call(vkCreateDescriptorSetLayout, device, pCreateInfo, pAllocator, pSetLayout);
  }
  void DestroyDescriptorSetLayout(Device device, DescriptorSetLayout descriptorSetLayout,
                                  const AllocationCallbacks* pAllocator) const {
    CallVoid(vkDestroyDescriptorSetLayout, device, descriptorSetLayout, pAllocator);
  }
  Result CreateDescriptorPool(Device device, const DescriptorPoolCreateInfo* pCreateInfo,
                              const AllocationCallbacks* pAllocator, DescriptorPool* pDescriptorPool) const {
    // The pool fixes how many sets and descriptors of each type it can supply, and it does not
    // grow when they run out.
    return Call(vkCreateDescriptorPool, device, pCreateInfo, pAllocator, pDescriptorPool);
  }
  void DestroyDescriptorPool(Device device, DescriptorPool descriptorPool,
                             const AllocationCallbacks* pAllocator) const {
    // Frees the sets allocated from the pool too, so they need no separate call and their handles
    // are dead afterwards.
    CallVoid(vkDestroyDescriptorPool, device, descriptorPool, pAllocator);
  }
  Result AllocateDescriptorSets(Device device, const DescriptorSetAllocateInfo* pAllocateInfo,
                                DescriptorSet* pDescriptorSets) const {
    // ErrorOutOfPoolMemory and ErrorFragmentedPool mean that this pool cannot serve the request,
    // and another pool may. pDescriptorSets needs room for the descriptorSetCount given in
    // pAllocateInfo.
    return Call(vkAllocateDescriptorSets, device, pAllocateInfo, pDescriptorSets);
  }
  Result FreeDescriptorSets(Device device, DescriptorPool descriptorPool, uint32_t descriptorSetCount,
                            const DescriptorSet* pDescriptorSets) const {
    // Valid only for pools created with the flag that allows freeing single sets.
    return Call(vkFreeDescriptorSets, device, descriptorPool, descriptorSetCount, pDescriptorSets);
  }
  void UpdateDescriptorSets(Device device, uint32_t descriptorWriteCount,
                            const WriteDescriptorSet* pDescriptorWrites, uint32_t descriptorCopyCount,
                            const CopyDescriptorSet* pDescriptorCopies) const {
    // Takes effect at once on the CPU and is not recorded in a command buffer, so a set that
    // pending GPU work still reads must not be rewritten. Writes are applied before copies.
    CallVoid(vkUpdateDescriptorSets, device, descriptorWriteCount, pDescriptorWrites, descriptorCopyCount,
             pDescriptorCopies);
  }
  Result CreateFramebuffer(Device device, const FramebufferCreateInfo* pCreateInfo,
                           const AllocationCallbacks* pAllocator, Framebuffer* pFramebuffer) const {
    // The attachments must match the render pass in number and format. Destroy the framebuffer
    // before the views it names.
    return Call(vkCreateFramebuffer, device, pCreateInfo, pAllocator, pFramebuffer);
  }
  void DestroyFramebuffer(Device device, Framebuffer framebuffer, const AllocationCallbacks* pAllocator) const {
    CallVoid(vkDestroyFramebuffer, device, framebuffer, pAllocator);
  }
  Result CreateRenderPass(Device device, const RenderPassCreateInfo* pCreateInfo,
                          const AllocationCallbacks* pAllocator, RenderPass* pRenderPass) const {
    return Call(vkCreateRenderPass, device, pCreateInfo, pAllocator, pRenderPass);
  }
  void DestroyRenderPass(Device device, RenderPass renderPass, const AllocationCallbacks* pAllocator) const {
    CallVoid(vkDestroyRenderPass, device, renderPass, pAllocator);
  }

  // Command pools and buffers.
  Result CreateCommandPool(Device device, const CommandPoolCreateInfo* pCreateInfo,
                           const AllocationCallbacks* pAllocator, CommandPool* pCommandPool) const {
    // The pool is tied to one queue family. A pool and the buffers from it need exclusive use, so
    // threads that record in parallel each need their own pool.
    return Call(vkCreateCommandPool, device, pCreateInfo, pAllocator, pCommandPool);
  }
  void DestroyCommandPool(Device device, CommandPool commandPool, const AllocationCallbacks* pAllocator) const {
    // Also frees the command buffers allocated from the pool; none of them may still be pending on
    // a queue.
    CallVoid(vkDestroyCommandPool, device, commandPool, pAllocator);
  }
  Result ResetCommandPool(Device device, CommandPool commandPool, Flags flags) const {
    // Returns the pool's buffers to their initial state together, which invalidates their
    // recordings but keeps the handles for reuse. Wait for their submissions first.
    return Call(vkResetCommandPool, device, commandPool, flags);
  }
  Result AllocateCommandBuffers(Device device, const CommandBufferAllocateInfo* pAllocateInfo,
                                CommandBuffer* pCommandBuffers) const {
    return Call(vkAllocateCommandBuffers, device, pAllocateInfo, pCommandBuffers);
  }
  Result BeginCommandBuffer(CommandBuffer commandBuffer, const CommandBufferBeginInfo* pBeginInfo) const {
    // Beginning a buffer that was already recorded resets it, which is allowed only if its pool
    // permits resetting single buffers; otherwise reset the pool first.
    return Call(vkBeginCommandBuffer, commandBuffer, pBeginInfo);
  }
  // The recording commands return nothing, so errors met while recording, such as lack of memory,
  // surface here. A buffer that fails must not be submitted.
  Result EndCommandBuffer(CommandBuffer commandBuffer) const { return Call(vkEndCommandBuffer, commandBuffer); }

  // Swapchain.
  Result CreateSwapchainKHR(Device device, const SwapchainCreateInfoKHR* pCreateInfo,
                            const AllocationCallbacks* pAllocator, SwapchainKHR* pSwapchain) const {
    // Passing the previous swapchain as oldSwapchain lets the driver reuse its resources. The old
    // one is retired even if creation fails, and it still has to be destroyed.
    return Call(vkCreateSwapchainKHR, device, pCreateInfo, pAllocator, pSwapchain);
  }
  void DestroySwapchainKHR(Device device, SwapchainKHR swapchain, const AllocationCallbacks* pAllocator) const {
    // The swapchain's images go with it, so views of them must be destroyed first and the GPU must
    // be done with them.
    CallVoid(vkDestroySwapchainKHR, device, swapchain, pAllocator);
  }
  Result GetSwapchainImagesKHR(Device device, SwapchainKHR swapchain, uint32_t* pSwapchainImageCount,
                               Image* pSwapchainImages) const {
    // The driver may create more images than the minimum requested, so size arrays by the count
    // from a first call and not by the requested number.
    return Call(vkGetSwapchainImagesKHR, device, swapchain, pSwapchainImageCount, pSwapchainImages);
  }
  Result AcquireNextImageKHR(Device device, SwapchainKHR swapchain, uint64_t timeout, Semaphore semaphore,
                             Fence fence, uint32_t* pImageIndex) const {
    // Success and SuboptimalKhr both deliver an image; Timeout and NotReady deliver none although
    // they are positive too, so testing for a negative code is not enough before using
    // pImageIndex. The index can arrive before the image is free, so rendering must wait on the
    // semaphore or fence, of which at least one must be given.
    return Call(vkAcquireNextImageKHR, device, swapchain, timeout, semaphore, fence, pImageIndex);
  }

  // Recording.
  void CmdBindPipeline(CommandBuffer commandBuffer, PipelineBindPoint pipelineBindPoint, Pipeline pipeline) const {
    // Graphics and compute have separate bind points, so binding a pipeline at one leaves the
    // other's in place.
    CallVoid(vkCmdBindPipeline, commandBuffer, pipelineBindPoint, pipeline);
  }
  void CmdSetViewport(CommandBuffer commandBuffer, uint32_t firstViewport, uint32_t viewportCount,
                      const Viewport* pViewports) const {
    // Has effect for pipelines that declare the viewport dynamic; it must then be set before the
    // first draw.
    CallVoid(vkCmdSetViewport, commandBuffer, firstViewport, viewportCount, pViewports);
  }
  void CmdSetScissor(CommandBuffer commandBuffer, uint32_t firstScissor, uint32_t scissorCount,
                     const Rect2D* pScissors) const {
    CallVoid(vkCmdSetScissor, commandBuffer, firstScissor, scissorCount, pScissors);
  }
  void CmdSetBlendConstants(CommandBuffer commandBuffer, const float (&blendConstants)[4]) const {
    // The reference to an array makes the compiler insist on four floats. In C an array parameter
    // is a pointer, so a const float pointer is what must reach the call; the copy stays alive
    // until the driver has read it.
    const float copy[4] = {blendConstants[0], blendConstants[1], blendConstants[2], blendConstants[3]};
    CallVoid(vkCmdSetBlendConstants, commandBuffer, static_cast<const float*>(copy));
  }
  void CmdSetStencilReference(CommandBuffer commandBuffer, Flags faceMask, uint32_t reference) const {
    // faceMask selects the front faces, the back faces or both, so two calls can give them
    // different references.
    CallVoid(vkCmdSetStencilReference, commandBuffer, faceMask, reference);
  }
  void CmdBindDescriptorSets(CommandBuffer commandBuffer, PipelineBindPoint pipelineBindPoint,
                             PipelineLayout layout, uint32_t firstSet, uint32_t descriptorSetCount,
                             const DescriptorSet* pDescriptorSets, uint32_t dynamicOffsetCount,
                             const uint32_t* pDynamicOffsets) const {
    // Dynamic offsets are consumed in order of set, then binding, then array element. Their number
    // must equal that of the dynamic descriptors in the sets being bound, not that of the sets.
    CallVoid(vkCmdBindDescriptorSets, commandBuffer, pipelineBindPoint, layout, firstSet, descriptorSetCount,
             pDescriptorSets, dynamicOffsetCount, pDynamicOffsets);
  }
  void CmdBindIndexBuffer(CommandBuffer commandBuffer, Buffer buffer, DeviceSize offset, IndexType indexType) const {
    // The offset is in bytes and must be a multiple of the index size: skipping 6 indices of 16
    // bits means 12.
    CallVoid(vkCmdBindIndexBuffer, commandBuffer, buffer, offset, indexType);
  }
  void CmdBindVertexBuffers(CommandBuffer commandBuffer, uint32_t firstBinding, uint32_t bindingCount,
                            const Buffer* pBuffers, const DeviceSize* pOffsets) const {
    // pBuffers and pOffsets run in parallel, each with bindingCount entries; entry i goes to
    // binding firstBinding + i.
    CallVoid(vkCmdBindVertexBuffers, commandBuffer, firstBinding, bindingCount, pBuffers, pOffsets);
  }
  void CmdDraw(CommandBuffer commandBuffer, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex,
               uint32_t firstInstance) const {
    CallVoid(vkCmdDraw, commandBuffer, vertexCount, instanceCount, firstVertex, firstInstance);
  }
  void CmdDrawIndexed(CommandBuffer commandBuffer, uint32_t indexCount, uint32_t instanceCount,
                      uint32_t firstIndex, int32_t vertexOffset, uint32_t firstInstance) const {
    // vertexOffset is signed and added to each index after it is read: index 3 with an offset of
    // 100 fetches vertex 103. firstIndex counts indices, not bytes.
    CallVoid(vkCmdDrawIndexed, commandBuffer, indexCount, instanceCount, firstIndex, vertexOffset, firstInstance);
  }
  void CmdDispatch(CommandBuffer commandBuffer, uint32_t groupCountX, uint32_t groupCountY,
                   uint32_t groupCountZ) const {
    // Counts workgroups, not invocations: 100 items with a shader group size of 64 need 2 groups,
    // and the shader has to ignore the surplus 28.
    CallVoid(vkCmdDispatch, commandBuffer, groupCountX, groupCountY, groupCountZ);
  }
  void CmdCopyBuffer(CommandBuffer commandBuffer, Buffer srcBuffer, Buffer dstBuffer, uint32_t regionCount,
                     const BufferCopy* pRegions) const {
    // Not valid inside a render pass, like the image copies below. Regions that overlap within one
    // buffer are not allowed.
    CallVoid(vkCmdCopyBuffer, commandBuffer, srcBuffer, dstBuffer, regionCount, pRegions);
  }
  void CmdCopyBufferToImage(CommandBuffer commandBuffer, Buffer srcBuffer, Image dstImage,
                            ImageLayout dstImageLayout, uint32_t regionCount, const BufferImageCopy* pRegions) const {
    // dstImageLayout states the layout the image is in when the copy runs and changes nothing, so
    // a barrier must have moved it there first.
    CallVoid(vkCmdCopyBufferToImage, commandBuffer, srcBuffer, dstImage, dstImageLayout, regionCount, pRegions);
  }
  void CmdCopyImageToBuffer(CommandBuffer commandBuffer, Image srcImage, ImageLayout srcImageLayout,
                            Buffer dstBuffer, uint32_t regionCount, const BufferImageCopy* pRegions) const {
    // The CPU can read the result only after the submission has finished and, for memory that is
    // not coherent, after InvalidateMappedMemoryRanges.
    CallVoid(vkCmdCopyImageToBuffer, commandBuffer, srcImage, srcImageLayout, dstBuffer, regionCount, pRegions);
  }
  void CmdPipelineBarrier(CommandBuffer commandBuffer, Flags srcStageMask, Flags dstStageMask,
                          Flags dependencyFlags, uint32_t memoryBarrierCount, const MemoryBarrier* pMemoryBarriers,
                          uint32_t bufferMemoryBarrierCount, const BufferMemoryBarrier* pBufferMemoryBarriers,
                          uint32_t imageMemoryBarrierCount, const ImageMemoryBarrier* pImageMemoryBarriers) const {
    // Three counted arrays follow the stage masks; an unused kind passes 0 and null. Image
    // barriers carry the layout changes, and their oldLayout must be the layout the image really
    // holds, or UNDEFINED if its contents may be lost. TrackedImage keeps that value for
    // recording.
    CallVoid(vkCmdPipelineBarrier, commandBuffer, srcStageMask, dstStageMask, dependencyFlags, memoryBarrierCount,
             pMemoryBarriers, bufferMemoryBarrierCount, pBufferMemoryBarriers, imageMemoryBarrierCount,
             pImageMemoryBarriers);
  }
  void CmdWriteTimestamp(CommandBuffer commandBuffer, PipelineStageFlagBits pipelineStage, QueryPool queryPool,
                         uint32_t query) const {
    // The query must have been reset since its last use. The value counts device ticks, which
    // timestampPeriod converts to nanoseconds.
    CallVoid(vkCmdWriteTimestamp, commandBuffer, pipelineStage, queryPool, query);
  }
  void CmdResetQueryPool(CommandBuffer commandBuffer, QueryPool queryPool, uint32_t firstQuery,
                         uint32_t queryCount) const {
    // Recorded outside a render pass and ahead of the writes it prepares, because the reset takes
    // place in GPU order.
    CallVoid(vkCmdResetQueryPool, commandBuffer, queryPool, firstQuery, queryCount);
  }
  void CmdBeginRenderPass(CommandBuffer commandBuffer, const RenderPassBeginInfo* pRenderPassBegin,
                          SubpassContents contents) const {
    // The render pass itself moves attachments between layouts: afterwards each is in the
    // finalLayout of its description, and the recorded layout has to agree with that.
    CallVoid(vkCmdBeginRenderPass, commandBuffer, pRenderPassBegin, contents);
  }
  void CmdEndRenderPass(CommandBuffer commandBuffer) const { CallVoid(vkCmdEndRenderPass, commandBuffer); }

 private:
  // The argument types of a wrapper are the command's C parameter types (handles as
  // 64-bit integers, enumerations as 32-bit ones), so the typed pointer matches the
  // driver's function in the platform's C calling convention.
  // Once the process has begun to exit, nothing reaches the driver or the layers, whose
  // exit-time teardown may already have run: what is still alive goes with the process.
  template <class... A>
  static Result Call(VoidFunction fn, A... args) {
    // The empty slot is tested first, so a command that was never loaded reports
    // ErrorInitializationFailed even during process exit.
    if (fn == nullptr) return ErrorInitializationFailed;
    if (base::ProcessExiting()) return ErrorDeviceLost;
    // The function type is rebuilt from the deduced argument types, and the compiler cannot check
    // it against the real command. A wrapper passing uint32_t where the command takes a 64-bit
    // size would still compile but call through the wrong type, so parameters must be declared
    // exactly and passed on unchanged. References are not forwarded: A is deduced by value.
    return reinterpret_cast<Result (*)(A...)>(fn)(args...);
  }
  // The same cast for commands without a result. The caller is not told when the call is skipped,
  // so outputs filled through pointers keep their previous contents.
  template <class... A>
  static void CallVoid(VoidFunction fn, A... args) {
    if (fn != nullptr && !base::ProcessExiting()) reinterpret_cast<void (*)(A...)>(fn)(args...);
  }
};

}  // namespace strova::hal::vulkan::vk
