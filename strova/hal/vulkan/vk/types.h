// Vulkan value types in Vulkan's C layout on 64-bit Linux, declared here so that no
// Vulkan header is needed: handles, result codes, the enumerants and flags the backend
// uses, and the records whose addresses are passed to the driver unchanged.
//
// Names drop the "Vk" prefix; enumerants are the type's name followed by the enumerant
// in mixed case (StructureTypeBufferCreateInfo, PresentModeFifoKhr). Only what the
// backend uses is declared; vk/layout_test.cpp checks every record and constant against
// the system headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/enum.h"

namespace strova::hal::vulkan::vk {

// Handles: dispatchable handles are pointers and non-dispatchable ones 64-bit values;
// on 64-bit Linux both are passed and stored as 64-bit integers. 0 means no object.
using Instance = uint64_t;
using PhysicalDevice = uint64_t;
using Device = uint64_t;
using Queue = uint64_t;
using CommandBuffer = uint64_t;
using CommandPool = uint64_t;
using Buffer = uint64_t;
using BufferView = uint64_t;
using Image = uint64_t;
using ImageView = uint64_t;
using DeviceMemory = uint64_t;
using Fence = uint64_t;
using Semaphore = uint64_t;
using QueryPool = uint64_t;
using Framebuffer = uint64_t;
using RenderPass = uint64_t;
using Pipeline = uint64_t;
using PipelineCache = uint64_t;
using PipelineLayout = uint64_t;
using DescriptorSetLayout = uint64_t;
using DescriptorPool = uint64_t;
using DescriptorSet = uint64_t;
using Sampler = uint64_t;
using ShaderModule = uint64_t;
using SurfaceKHR = uint64_t;
using SwapchainKHR = uint64_t;
using DebugUtilsMessengerEXT = uint64_t;
using XlibDisplay = uint64_t;
using XlibWindow = uint64_t;
using WlDisplay = uint64_t;
using WlSurface = uint64_t;

using DeviceSize = uint64_t;
using Bool32 = uint32_t;
using Flags = uint32_t;
using SampleMask = uint32_t;

// Xlib's headers define True, False and Success as macros, so including them ahead of this header
// would break these declarations and the Result enumerant of that name.
inline constexpr Bool32 True = 1;
inline constexpr Bool32 False = 0;
// As a range size this means "to the end of the buffer or mapping". It has to start from a 64-bit
// zero: a 32-bit ~0 widened to DeviceSize would be 4294967295, an ordinary size.
inline constexpr uint64_t WholeSize = ~uint64_t{0};
// Put in both queue family fields of a barrier to say that no ownership transfer takes place; the
// barrier records below default to it.
inline constexpr uint32_t QueueFamilyIgnored = ~uint32_t{0};
// As LevelCount in a subresource range, covers the levels from BaseMipLevel to the last one.
// RemainingArrayLayers does the same for layers.
inline constexpr uint32_t RemainingMipLevels = ~uint32_t{0};
inline constexpr uint32_t RemainingArrayLayers = ~uint32_t{0};
// Goes in AttachmentReference::Attachment to leave a slot empty. That field defaults to 0, which
// names the first attachment, so an unused slot must be marked explicitly.
inline constexpr uint32_t AttachmentUnused = ~uint32_t{0};
// Has the same bits as AttachmentUnused but belongs in SubpassDependency, where it stands for work
// outside the render pass.
inline constexpr uint32_t SubpassExternal = ~uint32_t{0};
// Bounds the array in PhysicalDeviceMemoryProperties, and matches the 32 bits of
// MemoryRequirements::MemoryTypeBits, one bit for each type index.
inline constexpr uint32_t MaxMemoryTypes = 32;
inline constexpr uint32_t MaxMemoryHeaps = 16;
inline constexpr uint32_t MaxPhysicalDeviceNameSize = 256;
// Includes the terminating NUL. LayerProperties uses this size for its layer name as well.
inline constexpr uint32_t MaxExtensionNameSize = 256;
inline constexpr uint32_t MaxDescriptionSize = 256;
inline constexpr uint32_t UuidSize = 16;

// Packs the patch into bits 0 to 11, the minor version into bits 12 to 21 and the major version
// from bit 22. Version 1.2.0 gives 4194304 + 8192 = 4202496, and packed versions compare in
// release order. Nothing is masked, so a minor above 1023 or a patch above 4095 would spill into
// the field above it.
constexpr uint32_t MakeApiVersion(uint32_t major, uint32_t minor, uint32_t patch) {
  return (major << 22) | (minor << 12) | patch;
}

// The untyped command address that the loader hands out.
using VoidFunction = void (*)();

// Negative codes are errors; zero and positive codes are forms of success, so a test against
// Success alone also catches statuses such as Timeout or Incomplete. The fixed int32_t base lets a
// Result hold a driver code that has no enumerant here.
enum Result : int32_t {
  Success = 0,
  NotReady = 1,
  Timeout = 2,
  EventSet = 3,
  EventReset = 4,
  // An enumeration call filled the array it was given but had more entries to report. The entries
  // written are valid.
  Incomplete = 5,
  ErrorOutOfHostMemory = -1,
  ErrorOutOfDeviceMemory = -2,
  ErrorInitializationFailed = -3,
  ErrorDeviceLost = -4,
  ErrorMemoryMapFailed = -5,
  ErrorLayerNotPresent = -6,
  ErrorExtensionNotPresent = -7,
  ErrorFeatureNotPresent = -8,
  ErrorIncompatibleDriver = -9,
  ErrorTooManyObjects = -10,
  ErrorFormatNotSupported = -11,
  ErrorFragmentedPool = -12,
  ErrorUnknown = -13,
  // Codes from extensions have the magnitude 1000000000 + (extension number - 1) * 1000 + offset.
  // So -1000069000 is extension 70, offset 0, and -1000001004 is extension 2, offset 4.
  ErrorOutOfPoolMemory = -1000069000,
  ErrorSurfaceLostKhr = -1000000000,
  ErrorNativeWindowInUseKhr = -1000000001,
  // Positive, unlike ErrorOutOfDateKhr: the acquire or present did succeed, and the swapchain can
  // still be used although it no longer matches the surface exactly.
  SuboptimalKhr = 1000001003,
  // The surface has changed so that the swapchain can no longer present to it; a new swapchain has
  // to be created.
  ErrorOutOfDateKhr = -1000001004,
};

// The result's name as Vulkan spells it ("VK_ERROR_SURFACE_LOST_KHR"), or "VkResult(<n>)"
// for a code not declared above; fmt prints a Result by this name.
std::string ToString(Result r);

// The driver reads this tag from the start of a record to learn what the rest of the memory holds,
// above all when it walks a PNext chain. A wrong tag makes it misread or skip the record, so the
// records below preset their own.
enum StructureType : int32_t {
  StructureTypeApplicationInfo = 0,
  StructureTypeInstanceCreateInfo = 1,
  StructureTypeDeviceQueueCreateInfo = 2,
  StructureTypeDeviceCreateInfo = 3,
  StructureTypeSubmitInfo = 4,
  StructureTypeMemoryAllocateInfo = 5,
  StructureTypeMappedMemoryRange = 6,
  StructureTypeFenceCreateInfo = 8,
  StructureTypeSemaphoreCreateInfo = 9,
  StructureTypeBufferCreateInfo = 12,
  StructureTypeImageCreateInfo = 14,
  StructureTypeImageViewCreateInfo = 15,
  StructureTypeShaderModuleCreateInfo = 16,
  StructureTypePipelineShaderStageCreateInfo = 18,
  StructureTypePipelineVertexInputStateCreateInfo = 19,
  StructureTypePipelineInputAssemblyStateCreateInfo = 20,
  StructureTypePipelineTessellationStateCreateInfo = 21,
  StructureTypePipelineViewportStateCreateInfo = 22,
  StructureTypePipelineRasterizationStateCreateInfo = 23,
  StructureTypePipelineMultisampleStateCreateInfo = 24,
  StructureTypePipelineDepthStencilStateCreateInfo = 25,
  StructureTypePipelineColorBlendStateCreateInfo = 26,
  StructureTypePipelineDynamicStateCreateInfo = 27,
  StructureTypeGraphicsPipelineCreateInfo = 28,
  StructureTypeComputePipelineCreateInfo = 29,
  StructureTypePipelineLayoutCreateInfo = 30,
  StructureTypeSamplerCreateInfo = 31,
  StructureTypeDescriptorSetLayoutCreateInfo = 32,
  StructureTypeDescriptorPoolCreateInfo = 33,
  StructureTypeDescriptorSetAllocateInfo = 34,
  StructureTypeWriteDescriptorSet = 35,
  StructureTypeCopyDescriptorSet = 36,
  StructureTypeFramebufferCreateInfo = 37,
  StructureTypeRenderPassCreateInfo = 38,
  StructureTypeCommandPoolCreateInfo = 39,
  StructureTypeCommandBufferAllocateInfo = 40,
  StructureTypeCommandBufferInheritanceInfo = 41,
  StructureTypeCommandBufferBeginInfo = 42,
  StructureTypeRenderPassBeginInfo = 43,
  StructureTypeBufferMemoryBarrier = 44,
  StructureTypeImageMemoryBarrier = 45,
  StructureTypeMemoryBarrier = 46,
  StructureTypePhysicalDeviceVulkan12Features = 51,
  // Extension tags follow the numbering of extension result codes, with a positive sign:
  // 1000128004 is extension 129, offset 4. A record later taken into core keeps its number, as the
  // timeline semaphore tags do.
  StructureTypeSwapchainCreateInfoKhr = 1000001000,
  StructureTypePresentInfoKhr = 1000001001,
  StructureTypeXlibSurfaceCreateInfoKhr = 1000004000,
  StructureTypeWaylandSurfaceCreateInfoKhr = 1000006000,
  StructureTypePhysicalDeviceFeatures2 = 1000059000,
  StructureTypeDebugUtilsObjectNameInfoExt = 1000128000,
  StructureTypeDebugUtilsMessengerCallbackDataExt = 1000128003,
  StructureTypeDebugUtilsMessengerCreateInfoExt = 1000128004,
  StructureTypeSemaphoreTypeCreateInfo = 1000207002,
  StructureTypeTimelineSemaphoreSubmitInfo = 1000207003,
  StructureTypeSemaphoreWaitInfo = 1000207004,
  StructureTypeSemaphoreSignalInfo = 1000207005,
  StructureTypeValidationFeaturesExt = 1000247000,
  StructureTypePhysicalDeviceShaderDemoteToHelperInvocationFeatures = 1000276000,
};

// Tells the driver what kind of object the 64-bit handle in DebugUtilsObjectNameInfoEXT is.
// Handles here are plain integers, so the compiler cannot notice a type that does not match the
// handle.
enum ObjectType : int32_t {
  ObjectTypeUnknown = 0,
  ObjectTypeSemaphore = 5,
  ObjectTypeFence = 7,
  ObjectTypeBuffer = 9,
  ObjectTypeImage = 10,
  ObjectTypeImageView = 14,
  ObjectTypeShaderModule = 15,
  ObjectTypePipelineLayout = 17,
  ObjectTypeRenderPass = 18,
  ObjectTypePipeline = 19,
  ObjectTypeDescriptorSetLayout = 20,
  ObjectTypeSampler = 21,
  ObjectTypeDescriptorPool = 22,
  ObjectTypeFramebuffer = 24,
  ObjectTypeCommandPool = 25,
  ObjectTypeSwapchainKhr = 1000001000,
};

// The values are not a ranking: a discrete GPU is 2, but a CPU implementation is 4. Choosing a
// device by the largest value would prefer the CPU.
enum PhysicalDeviceType : int32_t {
  PhysicalDeviceTypeOther = 0,
  PhysicalDeviceTypeIntegratedGpu = 1,
  PhysicalDeviceTypeDiscreteGpu = 2,
  PhysicalDeviceTypeVirtualGpu = 3,
  PhysicalDeviceTypeCpu = 4,
};

// For formats without a Pack suffix, the components are named in memory order, so B8g8r8a8 stores
// blue in the first byte. Numbers are fixed by Vulkan, and the gaps are formats not declared here.
enum Format : int32_t {
  FormatUndefined = 0,
  FormatR8Unorm = 9,
  FormatR8Snorm = 10,
  FormatR8Uint = 13,
  FormatR8Sint = 14,
  FormatR8g8Unorm = 16,
  FormatR8g8Snorm = 17,
  FormatR8g8Uint = 20,
  FormatR8g8Sint = 21,
  FormatR8g8b8a8Unorm = 37,
  FormatR8g8b8a8Snorm = 38,
  FormatR8g8b8a8Uint = 41,
  FormatR8g8b8a8Sint = 42,
  FormatR8g8b8a8Srgb = 43,
  FormatB8g8r8a8Unorm = 44,
  FormatB8g8r8a8Srgb = 50,
  // Pack32 formats name components from the highest bits of a 32-bit word down: alpha is in bits
  // 30 and 31, blue in 20 to 29, green in 10 to 19 and red in 0 to 9.
  FormatA2b10g10r10UnormPack32 = 64,
  FormatA2b10g10r10UintPack32 = 68,
  FormatR16Unorm = 70,
  FormatR16Snorm = 71,
  FormatR16Uint = 74,
  FormatR16Sint = 75,
  FormatR16Sfloat = 76,
  FormatR16g16Unorm = 77,
  FormatR16g16Snorm = 78,
  FormatR16g16Uint = 81,
  FormatR16g16Sint = 82,
  FormatR16g16Sfloat = 83,
  FormatR16g16b16a16Unorm = 91,
  FormatR16g16b16a16Snorm = 92,
  FormatR16g16b16a16Uint = 95,
  FormatR16g16b16a16Sint = 96,
  FormatR16g16b16a16Sfloat = 97,
  FormatR32Uint = 98,
  FormatR32Sint = 99,
  FormatR32Sfloat = 100,
  FormatR32g32Uint = 101,
  FormatR32g32Sint = 102,
  FormatR32g32Sfloat = 103,
  FormatR32g32b32Uint = 104,
  FormatR32g32b32Sint = 105,
  FormatR32g32b32Sfloat = 106,
  FormatR32g32b32a32Uint = 107,
  FormatR32g32b32a32Sint = 108,
  FormatR32g32b32a32Sfloat = 109,
  // Blue takes the top 10 bits, green and red 11 bits each below it, with red in the lowest. The
  // components are unsigned floats, so negative values cannot be stored, and there is no alpha.
  FormatB10g11r11UfloatPack32 = 122,
  FormatE5b9g9r9UfloatPack32 = 123,
  FormatD16Unorm = 124,
  FormatX8D24UnormPack32 = 125,
  FormatD32Sfloat = 126,
  FormatS8Uint = 127,
  // Formats with both depth and stencil have two aspects. Barriers generally name both aspect
  // bits, while a buffer copy region names just one of them.
  FormatD24UnormS8Uint = 129,
  FormatD32SfloatS8Uint = 130,
  // BC formats code blocks of 4x4 texels. BC1 and BC4 use 8 bytes a block, the other BC formats
  // 16. The TextureCompressionBC feature reports support for the whole family.
  FormatBc1RgbaUnormBlock = 133,
  FormatBc1RgbaSrgbBlock = 134,
  FormatBc2UnormBlock = 135,
  FormatBc2SrgbBlock = 136,
  FormatBc3UnormBlock = 137,
  FormatBc3SrgbBlock = 138,
  FormatBc4UnormBlock = 139,
  FormatBc4SnormBlock = 140,
  FormatBc5UnormBlock = 141,
  FormatBc5SnormBlock = 142,
  FormatBc6hUfloatBlock = 143,
  FormatBc6hSfloatBlock = 144,
  FormatBc7UnormBlock = 145,
  FormatBc7SrgbBlock = 146,
  // ETC2 and EAC also use 4x4 blocks: 8 bytes for the R8g8b8, R8g8b8a1 and R11 formats, 16 for
  // R8g8b8a8 and R11g11. Support is reported by TextureCompressionETC2.
  FormatEtc2R8g8b8UnormBlock = 147,
  FormatEtc2R8g8b8SrgbBlock = 148,
  FormatEtc2R8g8b8a1UnormBlock = 149,
  FormatEtc2R8g8b8a1SrgbBlock = 150,
  FormatEtc2R8g8b8a8UnormBlock = 151,
  FormatEtc2R8g8b8a8SrgbBlock = 152,
  FormatEacR11UnormBlock = 153,
  FormatEacR11SnormBlock = 154,
  FormatEacR11g11UnormBlock = 155,
  FormatEacR11g11SnormBlock = 156,
  // An ASTC block is 16 bytes whatever its footprint; the name gives the footprint in texels.
  // Partial blocks round up: a 100x100 image in 8x5 blocks needs 13 x 20 = 260 blocks, or 4160
  // bytes. In this range odd values are Unorm and the even value after each is its Srgb twin.
  FormatAstc4x4UnormBlock = 157,
  FormatAstc4x4SrgbBlock = 158,
  FormatAstc5x4UnormBlock = 159,
  FormatAstc5x4SrgbBlock = 160,
  FormatAstc5x5UnormBlock = 161,
  FormatAstc5x5SrgbBlock = 162,
  FormatAstc6x5UnormBlock = 163,
  FormatAstc6x5SrgbBlock = 164,
  FormatAstc6x6UnormBlock = 165,
  FormatAstc6x6SrgbBlock = 166,
  FormatAstc8x5UnormBlock = 167,
  FormatAstc8x5SrgbBlock = 168,
  FormatAstc8x6UnormBlock = 169,
  FormatAstc8x6SrgbBlock = 170,
  FormatAstc8x8UnormBlock = 171,
  FormatAstc8x8SrgbBlock = 172,
  FormatAstc10x5UnormBlock = 173,
  FormatAstc10x5SrgbBlock = 174,
  FormatAstc10x6UnormBlock = 175,
  FormatAstc10x6SrgbBlock = 176,
  FormatAstc10x8UnormBlock = 177,
  FormatAstc10x8SrgbBlock = 178,
  FormatAstc10x10UnormBlock = 179,
  FormatAstc10x10SrgbBlock = 180,
  FormatAstc12x10UnormBlock = 181,
  FormatAstc12x10SrgbBlock = 182,
  FormatAstc12x12UnormBlock = 183,
  FormatAstc12x12SrgbBlock = 184,
};

enum ImageType : int32_t { ImageType1d = 0, ImageType2d = 1, ImageType3d = 2 };
// Views have kinds that images lack. A cube view is made over six layers of a 2D image that was
// created with ImageCreateCubeCompatibleBit. The numbers agree with ImageType for the first three
// values only.
enum ImageViewType : int32_t {
  ImageViewType1d = 0,
  ImageViewType2d = 1,
  ImageViewType3d = 2,
  ImageViewTypeCube = 3,
  ImageViewType1dArray = 4,
  ImageViewType2dArray = 5,
  ImageViewTypeCubeArray = 6,
};
// Linear tiling lays texels out in rows that the host can address; optimal tiling is private to
// the driver, so such images are filled through copies.
enum ImageTiling : int32_t { ImageTilingOptimal = 0, ImageTilingLinear = 1 };
// The layout an image is in must match what a barrier, descriptor or render pass claims. As the
// old layout of a transition, Undefined is accepted whatever the real layout is, but the contents
// may be lost.
enum ImageLayout : int32_t {
  ImageLayoutUndefined = 0,
  ImageLayoutGeneral = 1,
  ImageLayoutColorAttachmentOptimal = 2,
  ImageLayoutDepthStencilAttachmentOptimal = 3,
  ImageLayoutDepthStencilReadOnlyOptimal = 4,
  ImageLayoutShaderReadOnlyOptimal = 5,
  ImageLayoutTransferSrcOptimal = 6,
  ImageLayoutTransferDstOptimal = 7,
  // A swapchain image must be in this layout when it is handed to the presentation queue.
  ImageLayoutPresentSrcKhr = 1000001002,
};
// Concurrent needs the list of queue families in the create record. With Exclusive that list is
// ignored, and use by another family needs an ownership transfer to keep the contents.
enum SharingMode : int32_t { SharingModeExclusive = 0, SharingModeConcurrent = 1 };
enum ComponentSwizzle : int32_t { ComponentSwizzleIdentity = 0 };
enum Filter : int32_t { FilterNearest = 0, FilterLinear = 1 };
enum SamplerMipmapMode : int32_t { SamplerMipmapModeNearest = 0, SamplerMipmapModeLinear = 1 };
enum SamplerAddressMode : int32_t {
  SamplerAddressModeRepeat = 0,
  SamplerAddressModeMirroredRepeat = 1,
  SamplerAddressModeClampToEdge = 2,
};
// Read only by the clamp-to-border address mode, which SamplerAddressMode does not declare, so
// samplers using the modes above never show this color.
enum BorderColor : int32_t { BorderColorFloatTransparentBlack = 0 };
// The incoming value is on the left: Less passes when the new depth is below the stored one. The
// values act as bits, with less 1, equal 2 and greater 4, so LessOrEqual is 1 + 2 = 3 and NotEqual
// is 1 + 4 = 5.
enum CompareOp : int32_t {
  CompareOpNever = 0,
  CompareOpLess = 1,
  CompareOpEqual = 2,
  CompareOpLessOrEqual = 3,
  CompareOpGreater = 4,
  CompareOpNotEqual = 5,
  CompareOpGreaterOrEqual = 6,
  CompareOpAlways = 7,
};
// Clamp and wrap differ at the ends of the range: with 8 stencil bits, incrementing 255 stays at
// 255 when clamping and becomes 0 when wrapping.
enum StencilOp : int32_t {
  StencilOpKeep = 0,
  StencilOpZero = 1,
  StencilOpReplace = 2,
  StencilOpIncrementAndClamp = 3,
  StencilOpDecrementAndClamp = 4,
  StencilOpInvert = 5,
  StencilOpIncrementAndWrap = 6,
  StencilOpDecrementAndWrap = 7,
};
// The two Dynamic kinds take a further offset when the set is bound, so one descriptor can serve
// many ranges of a buffer. The type also decides which pointer of WriteDescriptorSet is read.
enum DescriptorType : int32_t {
  DescriptorTypeSampler = 0,
  DescriptorTypeCombinedImageSampler = 1,
  DescriptorTypeSampledImage = 2,
  DescriptorTypeStorageImage = 3,
  DescriptorTypeUniformTexelBuffer = 4,
  DescriptorTypeStorageTexelBuffer = 5,
  DescriptorTypeUniformBuffer = 6,
  DescriptorTypeStorageBuffer = 7,
  DescriptorTypeUniformBufferDynamic = 8,
  DescriptorTypeStorageBufferDynamic = 9,
  DescriptorTypeInputAttachment = 10,
};
enum CommandBufferLevel : int32_t { CommandBufferLevelPrimary = 0, CommandBufferLevelSecondary = 1 };
// A binary semaphore is signaled or not, and a wait resets it. A timeline semaphore holds a 64-bit
// counter that only grows, and waiting for a value leaves it unchanged.
enum SemaphoreType : int32_t { SemaphoreTypeBinary = 0, SemaphoreTypeTimeline = 1 };
enum PipelineBindPoint : int32_t { PipelineBindPointGraphics = 0, PipelineBindPointCompute = 1 };
enum IndexType : int32_t { IndexTypeUint16 = 0, IndexTypeUint32 = 1 };
// Load keeps the earlier contents, Clear takes the attachment's entry in
// RenderPassBeginInfo::PClearValues, and DontCare leaves the contents undefined until they are
// drawn over.
enum AttachmentLoadOp : int32_t { AttachmentLoadOpLoad = 0, AttachmentLoadOpClear = 1, AttachmentLoadOpDontCare = 2 };
enum AttachmentStoreOp : int32_t { AttachmentStoreOpStore = 0, AttachmentStoreOpDontCare = 1 };
enum SubpassContents : int32_t { SubpassContentsInline = 0 };
// A list uses separate vertices for each primitive, while a strip reuses earlier ones: 6 vertices
// make 2 triangles as a list and 4 as a strip.
enum PrimitiveTopology : int32_t {
  PrimitiveTopologyPointList = 0,
  PrimitiveTopologyLineList = 1,
  PrimitiveTopologyLineStrip = 2,
  PrimitiveTopologyTriangleList = 3,
  PrimitiveTopologyTriangleStrip = 4,
};
enum PolygonMode : int32_t { PolygonModeFill = 0 };
enum FrontFace : int32_t { FrontFaceCounterClockwise = 0, FrontFaceClockwise = 1 };
enum VertexInputRate : int32_t { VertexInputRateVertex = 0, VertexInputRateInstance = 1 };
// Values 12 and 13, the constant alpha factors, are not declared. ConstantColor takes its value
// from the blend constants, which are pipeline state or set while recording if
// DynamicStateBlendConstants is listed.
enum BlendFactor : int32_t {
  BlendFactorZero = 0,
  BlendFactorOne = 1,
  BlendFactorSrcColor = 2,
  BlendFactorOneMinusSrcColor = 3,
  BlendFactorDstColor = 4,
  BlendFactorOneMinusDstColor = 5,
  BlendFactorSrcAlpha = 6,
  BlendFactorOneMinusSrcAlpha = 7,
  BlendFactorDstAlpha = 8,
  BlendFactorOneMinusDstAlpha = 9,
  BlendFactorConstantColor = 10,
  BlendFactorOneMinusConstantColor = 11,
  // Gives min(source alpha, 1 - destination alpha) for the color channels and 1 for alpha.
  BlendFactorSrcAlphaSaturate = 14,
};
// Subtract is source minus destination, and ReverseSubtract is destination minus source, after the
// factors are applied. Min and Max ignore the blend factors.
enum BlendOp : int32_t {
  BlendOpAdd = 0,
  BlendOpSubtract = 1,
  BlendOpReverseSubtract = 2,
  BlendOpMin = 3,
  BlendOpMax = 4,
};
enum LogicOp : int32_t { LogicOpClear = 0, LogicOpCopy = 3 };
// A state listed here is taken from commands recorded into the command buffer, and the value in
// the pipeline record is ignored. It must then be set before a draw that uses it.
enum DynamicState : int32_t {
  DynamicStateViewport = 0,
  DynamicStateScissor = 1,
  DynamicStateBlendConstants = 4,
  DynamicStateStencilReference = 8,
};
// Fifo is the mode that every surface must support, so it is the fallback; the others have to be
// found in the surface's list. Immediate can tear, Mailbox replaces a waiting image with a newer
// one, and FifoRelaxed tears only when a frame comes late.
enum PresentModeKHR : int32_t {
  PresentModeImmediateKhr = 0,
  PresentModeMailboxKhr = 1,
  PresentModeFifoKhr = 2,
  PresentModeFifoRelaxedKhr = 3,
};
enum ColorSpaceKHR : int32_t { ColorSpaceSrgbNonlinearKhr = 0 };
enum ValidationFeatureEnableEXT : int32_t {
  ValidationFeatureEnableSynchronizationValidationExt = 4,
};

// Flag bits.
enum InstanceCreateFlagBits : uint32_t {};
// Or-ing two of these unscoped enumerants gives a uint32_t, which fits a Flags field without a
// cast but does not convert back to the enum. A family with graphics or compute can also transfer,
// even if it does not report the transfer bit.
enum QueueFlagBits : uint32_t {
  QueueGraphicsBit = 1,
  QueueComputeBit = 2,
  QueueTransferBit = 4,
};
// Host-visible memory can be mapped. Without the coherent bit, host writes must be flushed and
// device writes invalidated through MappedMemoryRange before the other side sees them.
enum MemoryPropertyFlagBits : uint32_t {
  MemoryPropertyDeviceLocalBit = 1,
  MemoryPropertyHostVisibleBit = 2,
  MemoryPropertyHostCoherentBit = 4,
  MemoryPropertyHostCachedBit = 8,
  // Backs transient attachments that may never need real storage; it cannot be mapped by the host.
  MemoryPropertyLazilyAllocatedBit = 16,
  MemoryPropertyProtectedBit = 32,
};
enum MemoryHeapFlagBits : uint32_t { MemoryHeapDeviceLocalBit = 1 };
enum BufferUsageFlagBits : uint32_t {
  BufferUsageTransferSrcBit = 1,
  BufferUsageTransferDstBit = 2,
  BufferUsageUniformTexelBufferBit = 4,
  BufferUsageStorageTexelBufferBit = 8,
  BufferUsageUniformBufferBit = 16,
  BufferUsageStorageBufferBit = 32,
  BufferUsageIndexBufferBit = 64,
  BufferUsageVertexBufferBit = 128,
  BufferUsageIndirectBufferBit = 256,
};
enum ImageUsageFlagBits : uint32_t {
  ImageUsageTransferSrcBit = 1,
  ImageUsageTransferDstBit = 2,
  ImageUsageSampledBit = 4,
  ImageUsageStorageBit = 8,
  ImageUsageColorAttachmentBit = 16,
  ImageUsageDepthStencilAttachmentBit = 32,
};
// The mutable bit allows views in a format other than the image's own, for example an Srgb view of
// a Unorm image.
enum ImageCreateFlagBits : uint32_t {
  ImageCreateMutableFormatBit = 8,
  ImageCreateCubeCompatibleBit = 16,
};
enum ImageAspectFlagBits : uint32_t {
  ImageAspectColorBit = 1,
  ImageAspectDepthBit = 2,
  ImageAspectStencilBit = 4,
};
// Each bit has the value of its sample count, so a count can be tested directly against the masks
// in PhysicalDeviceLimits: a mask of 5 supports 1 and 4 samples.
enum SampleCountFlagBits : uint32_t {
  SampleCount1Bit = 1,
  SampleCount4Bit = 4,
};
// These bits appear in FormatProperties, once for each tiling, so a format usable with optimal
// tiling may lack the same feature with linear tiling.
enum FormatFeatureFlagBits : uint32_t {
  FormatFeatureSampledImageBit = 1,
  FormatFeatureColorAttachmentBit = 128,
  FormatFeatureDepthStencilAttachmentBit = 512,
};
// Without the reset bit, command buffers cannot be reset one by one, nor implicitly by beginning
// them again; the whole pool has to be reset.
enum CommandPoolCreateFlagBits : uint32_t {
  CommandPoolCreateTransientBit = 1,
  CommandPoolCreateResetCommandBufferBit = 2,
};
enum CommandBufferUsageFlagBits : uint32_t { CommandBufferUsageOneTimeSubmitBit = 1 };
// Creates the fence already signaled, so that a loop that waits before its first submission does
// not block. The fence must be reset before it is submitted.
enum FenceCreateFlagBits : uint32_t { FenceCreateSignaledBit = 1 };
// Needed to free single descriptor sets; without it sets are given back by resetting the pool.
enum DescriptorPoolCreateFlagBits : uint32_t { DescriptorPoolCreateFreeDescriptorSetBit = 1 };
// The gap between 1 and 16 belongs to the tessellation and geometry stages, which are not
// declared.
enum ShaderStageFlagBits : uint32_t {
  ShaderStageVertexBit = 1,
  ShaderStageFragmentBit = 16,
  ShaderStageComputeBit = 32,
};
// As a source mask, TopOfPipe waits for no earlier work; as a destination, BottomOfPipe holds back
// no later work. Neither performs memory accesses, so they go with an access mask of 0.
enum PipelineStageFlagBits : uint32_t {
  PipelineStageTopOfPipeBit = 1,
  PipelineStageDrawIndirectBit = 2,
  PipelineStageVertexInputBit = 4,
  PipelineStageVertexShaderBit = 8,
  PipelineStageFragmentShaderBit = 128,
  PipelineStageEarlyFragmentTestsBit = 256,
  PipelineStageLateFragmentTestsBit = 512,
  PipelineStageColorAttachmentOutputBit = 1024,
  PipelineStageComputeShaderBit = 2048,
  PipelineStageTransferBit = 4096,
  PipelineStageBottomOfPipeBit = 8192,
  PipelineStageHostBit = 16384,
  PipelineStageAllGraphicsBit = 32768,
  PipelineStageAllCommandsBit = 65536,
};
// An access bit counts only together with a pipeline stage that can perform it. In a source mask
// it is the write bits that matter, since reads leave nothing to make available.
enum AccessFlagBits : uint32_t {
  AccessIndirectCommandReadBit = 1,
  AccessIndexReadBit = 2,
  AccessVertexAttributeReadBit = 4,
  AccessUniformReadBit = 8,
  AccessInputAttachmentReadBit = 16,
  AccessShaderReadBit = 32,
  AccessShaderWriteBit = 64,
  AccessColorAttachmentReadBit = 128,
  AccessColorAttachmentWriteBit = 256,
  AccessDepthStencilAttachmentReadBit = 512,
  AccessDepthStencilAttachmentWriteBit = 1024,
  AccessTransferReadBit = 2048,
  AccessTransferWriteBit = 4096,
  AccessHostReadBit = 8192,
  AccessHostWriteBit = 16384,
  AccessMemoryReadBit = 32768,
  AccessMemoryWriteBit = 65536,
};
enum CullModeFlagBits : uint32_t {
  CullModeNone = 0,
  CullModeFrontBit = 1,
  CullModeBackBit = 2,
};
// The four bits together are 15, the mask that writes a whole color.
enum ColorComponentFlagBits : uint32_t {
  ColorComponentRBit = 1,
  ColorComponentGBit = 2,
  ColorComponentBBit = 4,
  ColorComponentABit = 8,
};
enum SurfaceTransformFlagBitsKHR : uint32_t { SurfaceTransformIdentityBitKhr = 1 };
// SurfaceCapabilitiesKHR reports the supported modes as a mask; a swapchain takes exactly one of
// them.
enum CompositeAlphaFlagBitsKHR : uint32_t {
  CompositeAlphaOpaqueBitKhr = 1,
  CompositeAlphaPreMultipliedBitKhr = 2,
  CompositeAlphaPostMultipliedBitKhr = 4,
  CompositeAlphaInheritBitKhr = 8,
};
// The bits grow with severity, so a single severity can be compared by size: values from 0x100 up
// are warnings or errors.
enum DebugUtilsMessageSeverityFlagBitsEXT : uint32_t {
  DebugUtilsMessageSeverityVerboseBitExt = 0x1,
  DebugUtilsMessageSeverityInfoBitExt = 0x10,
  DebugUtilsMessageSeverityWarningBitExt = 0x100,
  DebugUtilsMessageSeverityErrorBitExt = 0x1000,
};
enum DebugUtilsMessageTypeFlagBitsEXT : uint32_t {
  DebugUtilsMessageTypeGeneralBitExt = 1,
  DebugUtilsMessageTypeValidationBitExt = 2,
  DebugUtilsMessageTypePerformanceBitExt = 4,
};

// Records.

struct AllocationCallbacks {
  void* PUserData;
  // Callback addresses are kept as integers, which are as wide as a function pointer on 64-bit
  // Linux. The record is six 8-byte words, 48 bytes in all.
  uintptr_t PfnAllocation;
  uintptr_t PfnReallocation;
  uintptr_t PfnFree;
  uintptr_t PfnInternalAllocation;
  uintptr_t PfnInternalFree;
};

// Sets the pattern of the tagged records: SType must stay first and PNext second, because the
// driver reads chained records through those two fields alone. The 4-byte tag is followed by 4
// bytes of padding, which puts PNext at offset 8.
struct ApplicationInfo {
  StructureType SType = StructureTypeApplicationInfo;
  const void* PNext = nullptr;
  const char* PApplicationName = nullptr;
  uint32_t ApplicationVersion = 0;
  const char* PEngineName = nullptr;
  uint32_t EngineVersion = 0;
  // The highest Vulkan version the application means to use, in the form made by MakeApiVersion.
  // Left at 0, it is taken as version 1.0.
  uint32_t ApiVersion = 0;
};

struct InstanceCreateInfo {
  StructureType SType = StructureTypeInstanceCreateInfo;
  const void* PNext = nullptr;
  // The type is written vk::Flags because a member of the same name hides it inside the record.
  // The same holds for other members named after their type, such as SharingMode or Image below.
  vk::Flags Flags = 0;
  const ApplicationInfo* PApplicationInfo = nullptr;
  uint32_t EnabledLayerCount = 0;
  const char* const* PpEnabledLayerNames = nullptr;
  uint32_t EnabledExtensionCount = 0;
  // Points to an array of NUL-terminated strings with EnabledExtensionCount entries. The record
  // holds pointers only, so the array and strings must live until the create call returns.
  const char* const* PpEnabledExtensionNames = nullptr;
};

// Filled by the driver, so it has no initializers. A declared variable holds garbage until the
// enumeration call has written it.
struct ExtensionProperties {
  char ExtensionName[MaxExtensionNameSize];
  uint32_t SpecVersion;
};

struct LayerProperties {
  char LayerName[MaxExtensionNameSize];
  uint32_t SpecVersion;
  uint32_t ImplementationVersion;
  char Description[MaxDescriptionSize];
};

struct Extent2D {
  uint32_t Width = 0;
  uint32_t Height = 0;
};

struct Extent3D {
  uint32_t Width = 0;
  uint32_t Height = 0;
  // Must be 1 for a 2D image, not the default 0: the extent counts texels, and an extent of zero
  // depth is empty.
  uint32_t Depth = 0;
};

struct Offset2D {
  int32_t X = 0;
  int32_t Y = 0;
};

struct Offset3D {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Z = 0;
};

// Offset and size rather than two corners: offset (10, 20) with extent 100 x 50 ends before x =
// 110 and y = 70.
struct Rect2D {
  Offset2D Offset;
  Extent2D Extent;
};

struct Viewport {
  float X = 0;
  float Y = 0;
  float Width = 0;
  // May be negative, which flips the image vertically; Y then has to name the bottom edge. The
  // feature is core from Vulkan 1.1.
  float Height = 0;
  float MinDepth = 0;
  // The default 0 squeezes depth into a single value. The usual full range needs this set to 1.
  float MaxDepth = 0;
};

struct QueueFamilyProperties {
  Flags QueueFlags = 0;
  uint32_t QueueCount = 0;
  // Zero means queues of this family cannot write timestamps. Otherwise only this many low bits
  // count: with 36, a result is masked with 2^36 - 1, and differences must allow for the counter
  // wrapping.
  uint32_t TimestampValidBits = 0;
  Extent3D MinImageTransferGranularity;
};

// The driver reads and writes this as 55 consecutive 4-byte flags, 220 bytes without padding.
// Order is the whole contract: a swapped or missing field would turn on a different feature with
// no compile error.
struct PhysicalDeviceFeatures {
  Bool32 RobustBufferAccess = 0;
  Bool32 FullDrawIndexUint32 = 0;
  Bool32 ImageCubeArray = 0;
  Bool32 IndependentBlend = 0;
  Bool32 GeometryShader = 0;
  Bool32 TessellationShader = 0;
  Bool32 SampleRateShading = 0;
  Bool32 DualSrcBlend = 0;
  Bool32 LogicOp = 0;
  Bool32 MultiDrawIndirect = 0;
  Bool32 DrawIndirectFirstInstance = 0;
  Bool32 DepthClamp = 0;
  Bool32 DepthBiasClamp = 0;
  Bool32 FillModeNonSolid = 0;
  Bool32 DepthBounds = 0;
  Bool32 WideLines = 0;
  Bool32 LargePoints = 0;
  Bool32 AlphaToOne = 0;
  Bool32 MultiViewport = 0;
  Bool32 SamplerAnisotropy = 0;
  Bool32 TextureCompressionETC2 = 0;
  Bool32 TextureCompressionASTC_LDR = 0;
  Bool32 TextureCompressionBC = 0;
  Bool32 OcclusionQueryPrecise = 0;
  Bool32 PipelineStatisticsQuery = 0;
  Bool32 VertexPipelineStoresAndAtomics = 0;
  Bool32 FragmentStoresAndAtomics = 0;
  Bool32 ShaderTessellationAndGeometryPointSize = 0;
  Bool32 ShaderImageGatherExtended = 0;
  Bool32 ShaderStorageImageExtendedFormats = 0;
  Bool32 ShaderStorageImageMultisample = 0;
  Bool32 ShaderStorageImageReadWithoutFormat = 0;
  Bool32 ShaderStorageImageWriteWithoutFormat = 0;
  Bool32 ShaderUniformBufferArrayDynamicIndexing = 0;
  Bool32 ShaderSampledImageArrayDynamicIndexing = 0;
  Bool32 ShaderStorageBufferArrayDynamicIndexing = 0;
  Bool32 ShaderStorageImageArrayDynamicIndexing = 0;
  Bool32 ShaderClipDistance = 0;
  Bool32 ShaderCullDistance = 0;
  Bool32 ShaderFloat64 = 0;
  Bool32 ShaderInt64 = 0;
  Bool32 ShaderInt16 = 0;
  Bool32 ShaderResourceResidency = 0;
  Bool32 ShaderResourceMinLod = 0;
  Bool32 SparseBinding = 0;
  Bool32 SparseResidencyBuffer = 0;
  Bool32 SparseResidencyImage2D = 0;
  Bool32 SparseResidencyImage3D = 0;
  Bool32 SparseResidency2Samples = 0;
  Bool32 SparseResidency4Samples = 0;
  Bool32 SparseResidency8Samples = 0;
  Bool32 SparseResidency16Samples = 0;
  Bool32 SparseResidencyAliased = 0;
  Bool32 VariableMultisampleRate = 0;
  Bool32 InheritedQueries = 0;
};

// PNext is not const because a feature query writes into the chained records. Their tags must be
// set before the query. When this record is chained into DeviceCreateInfo, PEnabledFeatures there
// has to stay null.
struct PhysicalDeviceFeatures2 {
  StructureType SType = StructureTypePhysicalDeviceFeatures2;
  void* PNext = nullptr;
  PhysicalDeviceFeatures Features;
};

// VK_EXT_shader_demote_to_helper_invocation (core in 1.3).
struct PhysicalDeviceShaderDemoteToHelperInvocationFeatures {
  StructureType SType = StructureTypePhysicalDeviceShaderDemoteToHelperInvocationFeatures;
  void* PNext = nullptr;
  Bool32 ShaderDemoteToHelperInvocation = 0;
};

// Works both ways: chained to a feature query it receives what the device supports, and chained to
// DeviceCreateInfo it names what to enable. Its 47 flags start at offset 16 and end at 204, and
// the pointer's alignment rounds the size up to 208.
struct PhysicalDeviceVulkan12Features {
  StructureType SType = StructureTypePhysicalDeviceVulkan12Features;
  void* PNext = nullptr;
  Bool32 SamplerMirrorClampToEdge = 0;
  Bool32 DrawIndirectCount = 0;
  Bool32 StorageBuffer8BitAccess = 0;
  Bool32 UniformAndStorageBuffer8BitAccess = 0;
  Bool32 StoragePushConstant8 = 0;
  Bool32 ShaderBufferInt64Atomics = 0;
  Bool32 ShaderSharedInt64Atomics = 0;
  Bool32 ShaderFloat16 = 0;
  Bool32 ShaderInt8 = 0;
  Bool32 DescriptorIndexing = 0;
  Bool32 ShaderInputAttachmentArrayDynamicIndexing = 0;
  Bool32 ShaderUniformTexelBufferArrayDynamicIndexing = 0;
  Bool32 ShaderStorageTexelBufferArrayDynamicIndexing = 0;
  Bool32 ShaderUniformBufferArrayNonUniformIndexing = 0;
  Bool32 ShaderSampledImageArrayNonUniformIndexing = 0;
  Bool32 ShaderStorageBufferArrayNonUniformIndexing = 0;
  Bool32 ShaderStorageImageArrayNonUniformIndexing = 0;
  Bool32 ShaderInputAttachmentArrayNonUniformIndexing = 0;
  Bool32 ShaderUniformTexelBufferArrayNonUniformIndexing = 0;
  Bool32 ShaderStorageTexelBufferArrayNonUniformIndexing = 0;
  Bool32 DescriptorBindingUniformBufferUpdateAfterBind = 0;
  Bool32 DescriptorBindingSampledImageUpdateAfterBind = 0;
  Bool32 DescriptorBindingStorageImageUpdateAfterBind = 0;
  Bool32 DescriptorBindingStorageBufferUpdateAfterBind = 0;
  Bool32 DescriptorBindingUniformTexelBufferUpdateAfterBind = 0;
  Bool32 DescriptorBindingStorageTexelBufferUpdateAfterBind = 0;
  Bool32 DescriptorBindingUpdateUnusedWhilePending = 0;
  Bool32 DescriptorBindingPartiallyBound = 0;
  Bool32 DescriptorBindingVariableDescriptorCount = 0;
  Bool32 RuntimeDescriptorArray = 0;
  Bool32 SamplerFilterMinmax = 0;
  Bool32 ScalarBlockLayout = 0;
  Bool32 ImagelessFramebuffer = 0;
  Bool32 UniformBufferStandardLayout = 0;
  Bool32 ShaderSubgroupExtendedTypes = 0;
  Bool32 SeparateDepthStencilLayouts = 0;
  Bool32 HostQueryReset = 0;
  // Must be enabled at device creation before a semaphore of SemaphoreTypeTimeline may be made.
  Bool32 TimelineSemaphore = 0;
  Bool32 BufferDeviceAddress = 0;
  Bool32 BufferDeviceAddressCaptureReplay = 0;
  Bool32 BufferDeviceAddressMultiDevice = 0;
  Bool32 VulkanMemoryModel = 0;
  Bool32 VulkanMemoryModelDeviceScope = 0;
  Bool32 VulkanMemoryModelAvailabilityVisibilityChains = 0;
  Bool32 ShaderOutputViewportIndex = 0;
  Bool32 ShaderOutputLayer = 0;
  Bool32 SubgroupBroadcastDynamicId = 0;
};

// Written whole by the driver, so it has no defaults, and a value is meaningful only after the
// properties query. Field order and the mix of 4-byte and 8-byte members are fixed by Vulkan.
struct PhysicalDeviceLimits {
  uint32_t MaxImageDimension1D;
  uint32_t MaxImageDimension2D;
  uint32_t MaxImageDimension3D;
  uint32_t MaxImageDimensionCube;
  uint32_t MaxImageArrayLayers;
  uint32_t MaxTexelBufferElements;
  uint32_t MaxUniformBufferRange;
  uint32_t MaxStorageBufferRange;
  uint32_t MaxPushConstantsSize;
  uint32_t MaxMemoryAllocationCount;
  uint32_t MaxSamplerAllocationCount;
  // The eleven 4-byte fields above end at 44, so 4 bytes of padding place this at 48. It gives the
  // spacing needed between linear and optimally tiled resources that share one memory allocation.
  DeviceSize BufferImageGranularity;
  DeviceSize SparseAddressSpaceSize;
  uint32_t MaxBoundDescriptorSets;
  uint32_t MaxPerStageDescriptorSamplers;
  uint32_t MaxPerStageDescriptorUniformBuffers;
  uint32_t MaxPerStageDescriptorStorageBuffers;
  uint32_t MaxPerStageDescriptorSampledImages;
  uint32_t MaxPerStageDescriptorStorageImages;
  uint32_t MaxPerStageDescriptorInputAttachments;
  uint32_t MaxPerStageResources;
  uint32_t MaxDescriptorSetSamplers;
  uint32_t MaxDescriptorSetUniformBuffers;
  uint32_t MaxDescriptorSetUniformBuffersDynamic;
  uint32_t MaxDescriptorSetStorageBuffers;
  uint32_t MaxDescriptorSetStorageBuffersDynamic;
  uint32_t MaxDescriptorSetSampledImages;
  uint32_t MaxDescriptorSetStorageImages;
  uint32_t MaxDescriptorSetInputAttachments;
  uint32_t MaxVertexInputAttributes;
  uint32_t MaxVertexInputBindings;
  uint32_t MaxVertexInputAttributeOffset;
  uint32_t MaxVertexInputBindingStride;
  uint32_t MaxVertexOutputComponents;
  uint32_t MaxTessellationGenerationLevel;
  uint32_t MaxTessellationPatchSize;
  uint32_t MaxTessellationControlPerVertexInputComponents;
  uint32_t MaxTessellationControlPerVertexOutputComponents;
  uint32_t MaxTessellationControlPerPatchOutputComponents;
  uint32_t MaxTessellationControlTotalOutputComponents;
  uint32_t MaxTessellationEvaluationInputComponents;
  uint32_t MaxTessellationEvaluationOutputComponents;
  uint32_t MaxGeometryShaderInvocations;
  uint32_t MaxGeometryInputComponents;
  uint32_t MaxGeometryOutputComponents;
  uint32_t MaxGeometryOutputVertices;
  uint32_t MaxGeometryTotalOutputComponents;
  uint32_t MaxFragmentInputComponents;
  uint32_t MaxFragmentOutputAttachments;
  uint32_t MaxFragmentDualSrcAttachments;
  uint32_t MaxFragmentCombinedOutputResources;
  uint32_t MaxComputeSharedMemorySize;
  // One limit for each axis, x, y and z. MaxComputeWorkGroupInvocations separately limits the
  // product of the group's sizes.
  uint32_t MaxComputeWorkGroupCount[3];
  uint32_t MaxComputeWorkGroupInvocations;
  uint32_t MaxComputeWorkGroupSize[3];
  uint32_t SubPixelPrecisionBits;
  uint32_t SubTexelPrecisionBits;
  uint32_t MipmapPrecisionBits;
  uint32_t MaxDrawIndexedIndexValue;
  uint32_t MaxDrawIndirectCount;
  float MaxSamplerLodBias;
  float MaxSamplerAnisotropy;
  uint32_t MaxViewports;
  uint32_t MaxViewportDimensions[2];
  float ViewportBoundsRange[2];
  uint32_t ViewportSubPixelBits;
  size_t MinMemoryMapAlignment;
  DeviceSize MinTexelBufferOffsetAlignment;
  // Offsets of uniform buffer descriptors, dynamic ones included, must be multiples of this. With
  // a value of 256, data that would start at 300 has to move to 512.
  DeviceSize MinUniformBufferOffsetAlignment;
  DeviceSize MinStorageBufferOffsetAlignment;
  int32_t MinTexelOffset;
  uint32_t MaxTexelOffset;
  int32_t MinTexelGatherOffset;
  uint32_t MaxTexelGatherOffset;
  float MinInterpolationOffset;
  float MaxInterpolationOffset;
  uint32_t SubPixelInterpolationOffsetBits;
  uint32_t MaxFramebufferWidth;
  uint32_t MaxFramebufferHeight;
  uint32_t MaxFramebufferLayers;
  // A mask of SampleCountFlagBits, not a number. A count for a pass with color and depth must be
  // present in both masks, so they are combined with a bitwise and.
  Flags FramebufferColorSampleCounts;
  Flags FramebufferDepthSampleCounts;
  Flags FramebufferStencilSampleCounts;
  Flags FramebufferNoAttachmentsSampleCounts;
  uint32_t MaxColorAttachments;
  Flags SampledImageColorSampleCounts;
  Flags SampledImageIntegerSampleCounts;
  Flags SampledImageDepthSampleCounts;
  Flags SampledImageStencilSampleCounts;
  Flags StorageImageSampleCounts;
  uint32_t MaxSampleMaskWords;
  Bool32 TimestampComputeAndGraphics;
  // Nanoseconds for one timestamp tick: with a period of 10, a difference of 1000 ticks is 10000
  // ns.
  float TimestampPeriod;
  uint32_t MaxClipDistances;
  uint32_t MaxCullDistances;
  uint32_t MaxCombinedClipAndCullDistances;
  uint32_t DiscreteQueuePriorities;
  float PointSizeRange[2];
  float LineWidthRange[2];
  float PointSizeGranularity;
  float LineWidthGranularity;
  Bool32 StrictLines;
  Bool32 StandardSampleLocations;
  DeviceSize OptimalBufferCopyOffsetAlignment;
  DeviceSize OptimalBufferCopyRowPitchAlignment;
  // Flush and invalidate ranges on non-coherent memory are widened to multiples of this. With 64,
  // a write to bytes 100 to 130 needs offset 64 and size 128.
  DeviceSize NonCoherentAtomSize;
};

struct PhysicalDeviceSparseProperties {
  Bool32 ResidencyStandard2DBlockShape;
  Bool32 ResidencyStandard2DMultisampleBlockShape;
  Bool32 ResidencyStandard3DBlockShape;
  Bool32 ResidencyAlignedMipSize;
  Bool32 ResidencyNonResidentStrict;
};

struct PhysicalDeviceProperties {
  uint32_t ApiVersion;
  // Encoded as the driver's vendor chooses, so unlike ApiVersion it cannot be relied on to unpack
  // into major, minor and patch.
  uint32_t DriverVersion;
  uint32_t VendorID;
  uint32_t DeviceID;
  PhysicalDeviceType DeviceType;
  char DeviceName[MaxPhysicalDeviceNameSize];
  // Pipeline cache data is usable only with a matching identifier, so stored data should be
  // checked against it.
  uint8_t PipelineCacheUUID[UuidSize];
  // The fields above end at 20 + 256 + 16 = 292; the 8-byte members inside the limits move this to
  // 296.
  PhysicalDeviceLimits Limits;
  PhysicalDeviceSparseProperties SparseProperties;
};

// An entry's position in the MemoryTypes array is the index that MemoryAllocateInfo takes. Several
// types may share one heap, and so draw on the same amount of memory.
struct MemoryType {
  Flags PropertyFlags = 0;
  uint32_t HeapIndex = 0;
};

struct MemoryHeap {
  DeviceSize Size = 0;
  vk::Flags Flags = 0;
};

struct PhysicalDeviceMemoryProperties {
  // Only this many entries of the fixed array that follows are valid. The arrays have constant
  // length, so MemoryHeapCount sits at 4 + 32 * 8 = 260 whatever the count is.
  uint32_t MemoryTypeCount;
  MemoryType MemoryTypes[MaxMemoryTypes];
  uint32_t MemoryHeapCount;
  MemoryHeap MemoryHeaps[MaxMemoryHeaps];
};

struct ImageFormatProperties {
  Extent3D MaxExtent;
  uint32_t MaxMipLevels = 0;
  uint32_t MaxArrayLayers = 0;
  Flags SampleCounts = 0;
  DeviceSize MaxResourceSize = 0;
};

// Holds FormatFeatureFlagBits masks. A mask of 0 means the format cannot be used in that way at
// all.
struct FormatProperties {
  Flags LinearTilingFeatures = 0;
  Flags OptimalTilingFeatures = 0;
  Flags BufferFeatures = 0;
};

struct DeviceQueueCreateInfo {
  StructureType SType = StructureTypeDeviceQueueCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t QueueFamilyIndex = 0;
  uint32_t QueueCount = 0;
  // Must point to QueueCount values from 0 to 1, even when one queue is requested.
  const float* PQueuePriorities = nullptr;
};

struct DeviceCreateInfo {
  StructureType SType = StructureTypeDeviceCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t QueueCreateInfoCount = 0;
  const DeviceQueueCreateInfo* PQueueCreateInfos = nullptr;
  // Device layers are obsolete: current implementations ignore them and take the layers enabled on
  // the instance.
  uint32_t EnabledLayerCount = 0;
  const char* const* PpEnabledLayerNames = nullptr;
  uint32_t EnabledExtensionCount = 0;
  const char* const* PpEnabledExtensionNames = nullptr;
  const PhysicalDeviceFeatures* PEnabledFeatures = nullptr;
};

struct MemoryAllocateInfo {
  StructureType SType = StructureTypeMemoryAllocateInfo;
  const void* PNext = nullptr;
  DeviceSize AllocationSize = 0;
  // The index must be one whose bit is set in MemoryRequirements::MemoryTypeBits. A mask of binary
  // 1010 allows types 1 and 3, and the choice between them is made by their property flags.
  uint32_t MemoryTypeIndex = 0;
};

// Names mapped memory to flush or invalidate. Offset must be a multiple of NonCoherentAtomSize,
// and Size too unless it reaches the end of the allocation or is WholeSize.
struct MappedMemoryRange {
  StructureType SType = StructureTypeMappedMemoryRange;
  const void* PNext = nullptr;
  DeviceMemory Memory = 0;
  DeviceSize Offset = 0;
  DeviceSize Size = 0;
};

// Size may exceed the size asked for at creation. When resources share an allocation, each offset
// is rounded up to Alignment: with 1024, an offset of 1500 becomes 2048.
struct MemoryRequirements {
  DeviceSize Size = 0;
  DeviceSize Alignment = 0;
  uint32_t MemoryTypeBits = 0;
};

struct FenceCreateInfo {
  StructureType SType = StructureTypeFenceCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
};

struct SemaphoreCreateInfo {
  StructureType SType = StructureTypeSemaphoreCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
};

// Chained to SemaphoreCreateInfo through PNext; without it the semaphore is binary. InitialValue
// must stay 0 for a binary semaphore.
struct SemaphoreTypeCreateInfo {
  StructureType SType = StructureTypeSemaphoreTypeCreateInfo;
  const void* PNext = nullptr;
  vk::SemaphoreType SemaphoreType = SemaphoreTypeBinary;
  uint64_t InitialValue = 0;
};

// PSemaphores and PValues are parallel arrays with one count. With Flags left at 0, the wait ends
// once every listed semaphore has reached its value.
struct SemaphoreWaitInfo {
  StructureType SType = StructureTypeSemaphoreWaitInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t SemaphoreCount = 0;
  const Semaphore* PSemaphores = nullptr;
  const uint64_t* PValues = nullptr;
};

struct SemaphoreSignalInfo {
  StructureType SType = StructureTypeSemaphoreSignalInfo;
  const void* PNext = nullptr;
  vk::Semaphore Semaphore = 0;
  // Must be greater than the semaphore's current value, since a timeline never goes back or
  // repeats a value.
  uint64_t Value = 0;
};

// Chained to SubmitInfo to give the values for its semaphores. The arrays run parallel to the wait
// and signal lists there, so a binary semaphore in a list still takes up an entry, whose value is
// ignored.
struct TimelineSemaphoreSubmitInfo {
  StructureType SType = StructureTypeTimelineSemaphoreSubmitInfo;
  const void* PNext = nullptr;
  uint32_t WaitSemaphoreValueCount = 0;
  const uint64_t* PWaitSemaphoreValues = nullptr;
  uint32_t SignalSemaphoreValueCount = 0;
  const uint64_t* PSignalSemaphoreValues = nullptr;
};

struct SubmitInfo {
  StructureType SType = StructureTypeSubmitInfo;
  const void* PNext = nullptr;
  uint32_t WaitSemaphoreCount = 0;
  const Semaphore* PWaitSemaphores = nullptr;
  // Has one stage mask for each wait semaphore. Stages outside the mask may run before the
  // semaphore is signaled.
  const Flags* PWaitDstStageMask = nullptr;
  uint32_t CommandBufferCount = 0;
  const CommandBuffer* PCommandBuffers = nullptr;
  uint32_t SignalSemaphoreCount = 0;
  const Semaphore* PSignalSemaphores = nullptr;
};

struct BufferCreateInfo {
  StructureType SType = StructureTypeBufferCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  // The zero default is a placeholder: a buffer must have a size above 0.
  DeviceSize Size = 0;
  vk::Flags Usage = 0;
  vk::SharingMode SharingMode = SharingModeExclusive;
  uint32_t QueueFamilyIndexCount = 0;
  const uint32_t* PQueueFamilyIndices = nullptr;
};

struct ImageCreateInfo {
  StructureType SType = StructureTypeImageCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  vk::ImageType ImageType = ImageType2d;
  vk::Format Format = FormatUndefined;
  Extent3D Extent;
  // Must be at least 1, as must ArrayLayers, so both need setting. A full mip chain has
  // floor(log2(largest side)) + 1 levels: 1024 x 512 gives 11.
  uint32_t MipLevels = 0;
  uint32_t ArrayLayers = 0;
  SampleCountFlagBits Samples = SampleCount1Bit;
  ImageTiling Tiling = ImageTilingOptimal;
  vk::Flags Usage = 0;
  vk::SharingMode SharingMode = SharingModeExclusive;
  uint32_t QueueFamilyIndexCount = 0;
  const uint32_t* PQueueFamilyIndices = nullptr;
  // Only Undefined and the preinitialized layout are allowed at creation, so the first real layout
  // is reached through a barrier or render pass.
  ImageLayout InitialLayout = ImageLayoutUndefined;
};

struct ComponentMapping {
  ComponentSwizzle R = ComponentSwizzleIdentity;
  ComponentSwizzle G = ComponentSwizzleIdentity;
  ComponentSwizzle B = ComponentSwizzleIdentity;
  ComponentSwizzle A = ComponentSwizzleIdentity;
};

// LevelCount and LayerCount default to 0, which selects nothing and is not valid. Set real counts
// or the Remaining constants.
struct ImageSubresourceRange {
  Flags AspectMask = 0;
  uint32_t BaseMipLevel = 0;
  uint32_t LevelCount = 0;
  uint32_t BaseArrayLayer = 0;
  uint32_t LayerCount = 0;
};

// Unlike ImageSubresourceRange, names a single mip level, so copying a mip chain takes one region
// for each level.
struct ImageSubresourceLayers {
  Flags AspectMask = 0;
  uint32_t MipLevel = 0;
  uint32_t BaseArrayLayer = 0;
  uint32_t LayerCount = 0;
};

struct ImageViewCreateInfo {
  StructureType SType = StructureTypeImageViewCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  vk::Image Image = 0;
  ImageViewType ViewType = ImageViewType2d;
  vk::Format Format = FormatUndefined;
  ComponentMapping Components;
  ImageSubresourceRange SubresourceRange;
};

struct SamplerCreateInfo {
  StructureType SType = StructureTypeSamplerCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  Filter MagFilter = FilterNearest;
  Filter MinFilter = FilterNearest;
  SamplerMipmapMode MipmapMode = SamplerMipmapModeNearest;
  SamplerAddressMode AddressModeU = SamplerAddressModeRepeat;
  SamplerAddressMode AddressModeV = SamplerAddressModeRepeat;
  SamplerAddressMode AddressModeW = SamplerAddressModeRepeat;
  float MipLodBias = 0;
  Bool32 AnisotropyEnable = 0;
  float MaxAnisotropy = 0;
  Bool32 CompareEnable = 0;
  vk::CompareOp CompareOp = CompareOpNever;
  float MinLod = 0;
  // The default 0 holds sampling at the view's base level even if more levels exist; it has to be
  // raised for mipmapping.
  float MaxLod = 0;
  vk::BorderColor BorderColor = BorderColorFloatTransparentBlack;
  Bool32 UnnormalizedCoordinates = 0;
};

struct ShaderModuleCreateInfo {
  StructureType SType = StructureTypeShaderModuleCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  // Counted in bytes although PCode points to 32-bit words, and must be a multiple of 4: 100 words
  // give 400.
  size_t CodeSize = 0;
  const uint32_t* PCode = nullptr;
};

struct DescriptorSetLayoutBinding {
  uint32_t Binding = 0;
  vk::DescriptorType DescriptorType = DescriptorTypeSampler;
  uint32_t DescriptorCount = 0;
  Flags StageFlags = 0;
  // If set, must hold DescriptorCount samplers, which are built into the layout. Otherwise null,
  // and samplers come from descriptor writes.
  const Sampler* PImmutableSamplers = nullptr;
};

struct DescriptorSetLayoutCreateInfo {
  StructureType SType = StructureTypeDescriptorSetLayoutCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t BindingCount = 0;
  const DescriptorSetLayoutBinding* PBindings = nullptr;
};

// Offset and Size are in bytes and must be multiples of 4, and the range has to end within
// MaxPushConstantsSize.
struct PushConstantRange {
  Flags StageFlags = 0;
  uint32_t Offset = 0;
  uint32_t Size = 0;
};

struct PipelineLayoutCreateInfo {
  StructureType SType = StructureTypePipelineLayoutCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t SetLayoutCount = 0;
  // The position in this array is the set number that shaders use, so reordering the layouts
  // changes which set a shader reads.
  const DescriptorSetLayout* PSetLayouts = nullptr;
  uint32_t PushConstantRangeCount = 0;
  const PushConstantRange* PPushConstantRanges = nullptr;
};

struct DescriptorPoolSize {
  DescriptorType Type = DescriptorTypeSampler;
  // Counts descriptors for the whole pool, not for one set: 10 sets with 3 uniform buffers each
  // need 30.
  uint32_t DescriptorCount = 0;
};

struct DescriptorPoolCreateInfo {
  StructureType SType = StructureTypeDescriptorPoolCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t MaxSets = 0;
  uint32_t PoolSizeCount = 0;
  const DescriptorPoolSize* PPoolSizes = nullptr;
};

struct DescriptorSetAllocateInfo {
  StructureType SType = StructureTypeDescriptorSetAllocateInfo;
  const void* PNext = nullptr;
  vk::DescriptorPool DescriptorPool = 0;
  uint32_t DescriptorSetCount = 0;
  // Needs DescriptorSetCount entries, one for each set, even when the sets share a layout.
  const DescriptorSetLayout* PSetLayouts = nullptr;
};

// The descriptor type decides what is read: a pure sampler uses only Sampler, a sampled image only
// the view and layout, and a combined image sampler all three.
struct DescriptorImageInfo {
  vk::Sampler Sampler = 0;
  vk::ImageView ImageView = 0;
  vk::ImageLayout ImageLayout = ImageLayoutUndefined;
};

struct DescriptorBufferInfo {
  vk::Buffer Buffer = 0;
  DeviceSize Offset = 0;
  // Size in bytes from Offset, or WholeSize for the rest of the buffer. The default 0 is not a
  // valid range.
  DeviceSize Range = 0;
};

// DescriptorType selects the array that the driver reads: image info for images and samplers,
// buffer info for uniform and storage buffers, and buffer views for texel buffers. The other two
// pointers are ignored. The chosen array has DescriptorCount entries, written from DstArrayElement
// on.
struct WriteDescriptorSet {
  StructureType SType = StructureTypeWriteDescriptorSet;
  const void* PNext = nullptr;
  DescriptorSet DstSet = 0;
  uint32_t DstBinding = 0;
  uint32_t DstArrayElement = 0;
  uint32_t DescriptorCount = 0;
  vk::DescriptorType DescriptorType = DescriptorTypeSampler;
  const DescriptorImageInfo* PImageInfo = nullptr;
  const DescriptorBufferInfo* PBufferInfo = nullptr;
  const BufferView* PTexelBufferView = nullptr;
};

struct CopyDescriptorSet {
  StructureType SType = StructureTypeCopyDescriptorSet;
  const void* PNext = nullptr;
  DescriptorSet SrcSet = 0;
  uint32_t SrcBinding = 0;
  uint32_t SrcArrayElement = 0;
  DescriptorSet DstSet = 0;
  uint32_t DstBinding = 0;
  uint32_t DstArrayElement = 0;
  uint32_t DescriptorCount = 0;
};

struct CommandPoolCreateInfo {
  StructureType SType = StructureTypeCommandPoolCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  // Command buffers from the pool can be submitted only to queues of this family.
  uint32_t QueueFamilyIndex = 0;
};

struct CommandBufferAllocateInfo {
  StructureType SType = StructureTypeCommandBufferAllocateInfo;
  const void* PNext = nullptr;
  vk::CommandPool CommandPool = 0;
  CommandBufferLevel Level = CommandBufferLevelPrimary;
  uint32_t CommandBufferCount = 0;
};

// Tells a secondary command buffer which render pass it will run inside. Primary command buffers
// ignore it, so their begin record may leave the pointer null.
struct CommandBufferInheritanceInfo {
  StructureType SType = StructureTypeCommandBufferInheritanceInfo;
  const void* PNext = nullptr;
  vk::RenderPass RenderPass = 0;
  uint32_t Subpass = 0;
  vk::Framebuffer Framebuffer = 0;
  Bool32 OcclusionQueryEnable = 0;
  Flags QueryFlags = 0;
  Flags PipelineStatistics = 0;
};

struct CommandBufferBeginInfo {
  StructureType SType = StructureTypeCommandBufferBeginInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  const CommandBufferInheritanceInfo* PInheritanceInfo = nullptr;
};

struct MemoryBarrier {
  StructureType SType = StructureTypeMemoryBarrier;
  const void* PNext = nullptr;
  Flags SrcAccessMask = 0;
  Flags DstAccessMask = 0;
};

// Covers one range of a buffer; MemoryBarrier above covers memory as a whole. Size must be set,
// for instance to WholeSize, as its default 0 is not a valid range.
struct BufferMemoryBarrier {
  StructureType SType = StructureTypeBufferMemoryBarrier;
  const void* PNext = nullptr;
  Flags SrcAccessMask = 0;
  Flags DstAccessMask = 0;
  uint32_t SrcQueueFamilyIndex = QueueFamilyIgnored;
  uint32_t DstQueueFamilyIndex = QueueFamilyIgnored;
  vk::Buffer Buffer = 0;
  DeviceSize Offset = 0;
  DeviceSize Size = 0;
};

// Also changes the image's layout when OldLayout and NewLayout differ. The range should name the
// levels and layers that change, since layouts are tracked for each subresource.
struct ImageMemoryBarrier {
  StructureType SType = StructureTypeImageMemoryBarrier;
  const void* PNext = nullptr;
  Flags SrcAccessMask = 0;
  Flags DstAccessMask = 0;
  ImageLayout OldLayout = ImageLayoutUndefined;
  ImageLayout NewLayout = ImageLayoutUndefined;
  uint32_t SrcQueueFamilyIndex = QueueFamilyIgnored;
  uint32_t DstQueueFamilyIndex = QueueFamilyIgnored;
  vk::Image Image = 0;
  ImageSubresourceRange SubresourceRange;
};

struct BufferCopy {
  DeviceSize SrcOffset = 0;
  DeviceSize DstOffset = 0;
  DeviceSize Size = 0;
};

struct BufferImageCopy {
  DeviceSize BufferOffset = 0;
  // Given in texels, not bytes; 0 means rows follow each other without gaps. A row pitch of 256
  // bytes with 4-byte texels gives 64. BufferImageHeight likewise counts rows between slices.
  uint32_t BufferRowLength = 0;
  uint32_t BufferImageHeight = 0;
  ImageSubresourceLayers ImageSubresource;
  Offset3D ImageOffset;
  Extent3D ImageExtent;
};

// The zero defaults are real choices: the attachment is loaded and stored. Loading does not go
// with an InitialLayout of Undefined, which lets the driver drop the contents. LoadOp and StoreOp
// govern color and depth; stencil has its own pair.
struct AttachmentDescription {
  vk::Flags Flags = 0;
  vk::Format Format = FormatUndefined;
  SampleCountFlagBits Samples = SampleCount1Bit;
  AttachmentLoadOp LoadOp = AttachmentLoadOpLoad;
  AttachmentStoreOp StoreOp = AttachmentStoreOpStore;
  AttachmentLoadOp StencilLoadOp = AttachmentLoadOpLoad;
  AttachmentStoreOp StencilStoreOp = AttachmentStoreOpStore;
  ImageLayout InitialLayout = ImageLayoutUndefined;
  ImageLayout FinalLayout = ImageLayoutUndefined;
};

struct AttachmentReference {
  uint32_t Attachment = 0;
  // The layout the image has during the subpass. The render pass moves the image there by itself,
  // and to FinalLayout at the end.
  ImageLayout Layout = ImageLayoutUndefined;
};

struct SubpassDescription {
  vk::Flags Flags = 0;
  vk::PipelineBindPoint PipelineBindPoint = PipelineBindPointGraphics;
  uint32_t InputAttachmentCount = 0;
  const AttachmentReference* PInputAttachments = nullptr;
  uint32_t ColorAttachmentCount = 0;
  const AttachmentReference* PColorAttachments = nullptr;
  // Shares ColorAttachmentCount with PColorAttachments, so it is either null or has one entry for
  // each color attachment, with AttachmentUnused where nothing is resolved.
  const AttachmentReference* PResolveAttachments = nullptr;
  const AttachmentReference* PDepthStencilAttachment = nullptr;
  uint32_t PreserveAttachmentCount = 0;
  const uint32_t* PPreserveAttachments = nullptr;
};

// Both subpass indices default to 0, which makes a dependency of the first subpass on itself.
// Ordering against work outside the pass needs SubpassExternal on one side.
struct SubpassDependency {
  uint32_t SrcSubpass = 0;
  uint32_t DstSubpass = 0;
  Flags SrcStageMask = 0;
  Flags DstStageMask = 0;
  Flags SrcAccessMask = 0;
  Flags DstAccessMask = 0;
  Flags DependencyFlags = 0;
};

struct RenderPassCreateInfo {
  StructureType SType = StructureTypeRenderPassCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t AttachmentCount = 0;
  const AttachmentDescription* PAttachments = nullptr;
  uint32_t SubpassCount = 0;
  const SubpassDescription* PSubpasses = nullptr;
  uint32_t DependencyCount = 0;
  const SubpassDependency* PDependencies = nullptr;
};

// The views in PAttachments must match the render pass's attachments in number and order. Width,
// Height and Layers all have to be set to at least 1.
struct FramebufferCreateInfo {
  StructureType SType = StructureTypeFramebufferCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  vk::RenderPass RenderPass = 0;
  uint32_t AttachmentCount = 0;
  const ImageView* PAttachments = nullptr;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Layers = 0;
};

// 16 bytes laid out as Vulkan's clear value union.
struct alignas(4) ClearValue {
  // Starts as zeros, so bytes that a shorter clear value does not cover are defined. The 4-byte
  // alignment is that of the union's float and integer members.
  uint8_t Bytes[16] = {};
};

// Stores the four floats in order, red first. Opaque black (0, 0, 0, 1) gives twelve zero bytes
// and then 00 00 80 3F. This fits float and normalized formats; integer attachments read the same
// bytes as integers.
inline ClearValue ClearValueColor(float r, float g, float b, float a) {
  ClearValue v;
  const float c[4] = {r, g, b, a};
  std::memcpy(v.Bytes, c, sizeof c);
  return v;
}

// Puts depth in bytes 0 to 3 and stencil in bytes 4 to 7, leaving the rest zero. Copying bytes
// avoids reading the array through a pointer of another type.
inline ClearValue ClearValueDepthStencil(float depth, uint32_t stencil) {
  ClearValue v;
  std::memcpy(v.Bytes, &depth, 4);
  std::memcpy(v.Bytes + 4, &stencil, 4);
  return v;
}

struct RenderPassBeginInfo {
  StructureType SType = StructureTypeRenderPassBeginInfo;
  const void* PNext = nullptr;
  vk::RenderPass RenderPass = 0;
  vk::Framebuffer Framebuffer = 0;
  Rect2D RenderArea;
  // The array is indexed by attachment number, so it must reach the last attachment that is
  // cleared. If only attachment 2 is cleared, three entries are needed, and the first two are
  // ignored.
  uint32_t ClearValueCount = 0;
  const ClearValue* PClearValues = nullptr;
};

struct SpecializationMapEntry {
  uint32_t ConstantID = 0;
  // Byte offset of the constant's value within SpecializationInfo::PData; Offset plus Size must
  // stay within DataSize.
  uint32_t Offset = 0;
  size_t Size = 0;
};

struct SpecializationInfo {
  uint32_t MapEntryCount = 0;
  const SpecializationMapEntry* PMapEntries = nullptr;
  size_t DataSize = 0;
  const void* PData = nullptr;
};

struct PipelineShaderStageCreateInfo {
  StructureType SType = StructureTypePipelineShaderStageCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  ShaderStageFlagBits Stage = ShaderStageVertexBit;
  ShaderModule Module = 0;
  // Name of the entry point in the module, as a NUL-terminated string. The null default has to be
  // replaced.
  const char* PName = nullptr;
  const SpecializationInfo* PSpecializationInfo = nullptr;
};

struct VertexInputBindingDescription {
  uint32_t Binding = 0;
  uint32_t Stride = 0;
  VertexInputRate InputRate = VertexInputRateVertex;
};

// Location is the shader's input number, and Binding picks the vertex buffer slot. The address
// read is the buffer's start plus the vertex or instance index times the binding's stride, plus
// Offset.
struct VertexInputAttributeDescription {
  uint32_t Location = 0;
  uint32_t Binding = 0;
  vk::Format Format = FormatUndefined;
  uint32_t Offset = 0;
};

struct PipelineVertexInputStateCreateInfo {
  StructureType SType = StructureTypePipelineVertexInputStateCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t VertexBindingDescriptionCount = 0;
  const VertexInputBindingDescription* PVertexBindingDescriptions = nullptr;
  uint32_t VertexAttributeDescriptionCount = 0;
  const VertexInputAttributeDescription* PVertexAttributeDescriptions = nullptr;
};

struct PipelineInputAssemblyStateCreateInfo {
  StructureType SType = StructureTypePipelineInputAssemblyStateCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  PrimitiveTopology Topology = PrimitiveTopologyPointList;
  Bool32 PrimitiveRestartEnable = 0;
};

struct PipelineTessellationStateCreateInfo {
  StructureType SType = StructureTypePipelineTessellationStateCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t PatchControlPoints = 0;
};

// The counts are needed even when viewport and scissor are dynamic; only the two arrays may then
// be null.
struct PipelineViewportStateCreateInfo {
  StructureType SType = StructureTypePipelineViewportStateCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t ViewportCount = 0;
  const Viewport* PViewports = nullptr;
  uint32_t ScissorCount = 0;
  const Rect2D* PScissors = nullptr;
};

struct PipelineRasterizationStateCreateInfo {
  StructureType SType = StructureTypePipelineRasterizationStateCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  Bool32 DepthClampEnable = 0;
  Bool32 RasterizerDiscardEnable = 0;
  vk::PolygonMode PolygonMode = PolygonModeFill;
  vk::Flags CullMode = 0;
  vk::FrontFace FrontFace = FrontFaceCounterClockwise;
  Bool32 DepthBiasEnable = 0;
  float DepthBiasConstantFactor = 0;
  float DepthBiasClamp = 0;
  float DepthBiasSlopeFactor = 0;
  // The default 0 is a placeholder. Static state needs 1, and other widths depend on the WideLines
  // feature.
  float LineWidth = 0;
};

struct PipelineMultisampleStateCreateInfo {
  StructureType SType = StructureTypePipelineMultisampleStateCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  SampleCountFlagBits RasterizationSamples = SampleCount1Bit;
  Bool32 SampleShadingEnable = 0;
  float MinSampleShading = 0;
  // Null leaves every sample enabled, while a mask of zeros would drop them all.
  const SampleMask* PSampleMask = nullptr;
  Bool32 AlphaToCoverageEnable = 0;
  Bool32 AlphaToOneEnable = 0;
};

// The test compares the reference with the stored value, both masked by CompareMask. WriteMask
// limits the bits that change. Both masks default to 0, so they need values before the stencil is
// used.
struct StencilOpState {
  StencilOp FailOp = StencilOpKeep;
  StencilOp PassOp = StencilOpKeep;
  StencilOp DepthFailOp = StencilOpKeep;
  vk::CompareOp CompareOp = CompareOpNever;
  uint32_t CompareMask = 0;
  uint32_t WriteMask = 0;
  uint32_t Reference = 0;
};

struct PipelineDepthStencilStateCreateInfo {
  StructureType SType = StructureTypePipelineDepthStencilStateCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  Bool32 DepthTestEnable = 0;
  Bool32 DepthWriteEnable = 0;
  // The default Never rejects every fragment once DepthTestEnable is set. With the test disabled,
  // depth writes do not happen either, whatever DepthWriteEnable says.
  CompareOp DepthCompareOp = CompareOpNever;
  Bool32 DepthBoundsTestEnable = 0;
  Bool32 StencilTestEnable = 0;
  StencilOpState Front;
  StencilOpState Back;
  float MinDepthBounds = 0;
  float MaxDepthBounds = 0;
};

struct PipelineColorBlendAttachmentState {
  Bool32 BlendEnable = 0;
  BlendFactor SrcColorBlendFactor = BlendFactorZero;
  BlendFactor DstColorBlendFactor = BlendFactorZero;
  BlendOp ColorBlendOp = BlendOpAdd;
  BlendFactor SrcAlphaBlendFactor = BlendFactorZero;
  BlendFactor DstAlphaBlendFactor = BlendFactorZero;
  BlendOp AlphaBlendOp = BlendOpAdd;
  // The default 0 writes no channel, so an attachment left at its defaults stays unchanged by
  // draws. Writing all of them takes 15.
  Flags ColorWriteMask = 0;
};

struct PipelineColorBlendStateCreateInfo {
  StructureType SType = StructureTypePipelineColorBlendStateCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  Bool32 LogicOpEnable = 0;
  vk::LogicOp LogicOp = LogicOpClear;
  // Must agree with the subpass's color attachment count. Unless the IndependentBlend feature is
  // enabled, the entries must be identical.
  uint32_t AttachmentCount = 0;
  const PipelineColorBlendAttachmentState* PAttachments = nullptr;
  float BlendConstants[4] = {};
};

struct PipelineDynamicStateCreateInfo {
  StructureType SType = StructureTypePipelineDynamicStateCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t DynamicStateCount = 0;
  const DynamicState* PDynamicStates = nullptr;
};

// Gathers pointers to the state records, which must live until the create call returns. The
// tessellation state may be null when no tessellation stage is present, and the dynamic state when
// nothing is dynamic. RenderPass and Subpass fix where the pipeline may be used.
struct GraphicsPipelineCreateInfo {
  StructureType SType = StructureTypeGraphicsPipelineCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  uint32_t StageCount = 0;
  const PipelineShaderStageCreateInfo* PStages = nullptr;
  const PipelineVertexInputStateCreateInfo* PVertexInputState = nullptr;
  const PipelineInputAssemblyStateCreateInfo* PInputAssemblyState = nullptr;
  const PipelineTessellationStateCreateInfo* PTessellationState = nullptr;
  const PipelineViewportStateCreateInfo* PViewportState = nullptr;
  const PipelineRasterizationStateCreateInfo* PRasterizationState = nullptr;
  const PipelineMultisampleStateCreateInfo* PMultisampleState = nullptr;
  const PipelineDepthStencilStateCreateInfo* PDepthStencilState = nullptr;
  const PipelineColorBlendStateCreateInfo* PColorBlendState = nullptr;
  const PipelineDynamicStateCreateInfo* PDynamicState = nullptr;
  PipelineLayout Layout = 0;
  vk::RenderPass RenderPass = 0;
  uint32_t Subpass = 0;
  Pipeline BasePipelineHandle = 0;
  int32_t BasePipelineIndex = 0;
};

struct ComputePipelineCreateInfo {
  StructureType SType = StructureTypeComputePipelineCreateInfo;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  // Held by value, unlike the stage array of a graphics pipeline. Its Stage field defaults to the
  // vertex bit and must be set to ShaderStageComputeBit.
  PipelineShaderStageCreateInfo Stage;
  PipelineLayout Layout = 0;
  Pipeline BasePipelineHandle = 0;
  int32_t BasePipelineIndex = 0;
};

struct SurfaceCapabilitiesKHR {
  uint32_t MinImageCount;
  // Zero means no upper limit, so a wanted image count is clamped only when this is above 0: with
  // a minimum of 2 and a maximum of 0, 3 images are allowed.
  uint32_t MaxImageCount;
  // If both sides are 0xFFFFFFFF, the surface has no size of its own and takes the swapchain's, as
  // on Wayland. The size is then chosen within the minimum and maximum extents.
  Extent2D CurrentExtent;
  Extent2D MinImageExtent;
  Extent2D MaxImageExtent;
  uint32_t MaxImageArrayLayers;
  Flags SupportedTransforms;
  SurfaceTransformFlagBitsKHR CurrentTransform;
  Flags SupportedCompositeAlpha;
  Flags SupportedUsageFlags;
};

struct SurfaceFormatKHR {
  vk::Format Format = FormatUndefined;
  ColorSpaceKHR ColorSpace = ColorSpaceSrgbNonlinearKhr;
};

struct SwapchainCreateInfoKHR {
  StructureType SType = StructureTypeSwapchainCreateInfoKhr;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  SurfaceKHR Surface = 0;
  // A lower bound: the driver may create more images, so their number must be queried afterwards.
  uint32_t MinImageCount = 0;
  Format ImageFormat = FormatUndefined;
  ColorSpaceKHR ImageColorSpace = ColorSpaceSrgbNonlinearKhr;
  Extent2D ImageExtent;
  uint32_t ImageArrayLayers = 0;
  vk::Flags ImageUsage = 0;
  SharingMode ImageSharingMode = SharingModeExclusive;
  uint32_t QueueFamilyIndexCount = 0;
  const uint32_t* PQueueFamilyIndices = nullptr;
  SurfaceTransformFlagBitsKHR PreTransform = SurfaceTransformIdentityBitKhr;
  CompositeAlphaFlagBitsKHR CompositeAlpha = CompositeAlphaOpaqueBitKhr;
  // Defaults to Immediate, simply the zero value, which a surface need not support. Set a mode
  // that the surface reports.
  PresentModeKHR PresentMode = PresentModeImmediateKhr;
  Bool32 Clipped = 0;
  // The swapchain being replaced, or 0. Passing it retires it, even if creation fails, but it
  // still has to be destroyed.
  SwapchainKHR OldSwapchain = 0;
};

struct PresentInfoKHR {
  StructureType SType = StructureTypePresentInfoKhr;
  const void* PNext = nullptr;
  uint32_t WaitSemaphoreCount = 0;
  const Semaphore* PWaitSemaphores = nullptr;
  uint32_t SwapchainCount = 0;
  const SwapchainKHR* PSwapchains = nullptr;
  const uint32_t* PImageIndices = nullptr;
  // Optional, and written by the driver: one result for each swapchain. The call's own result sums
  // them up.
  Result* PResults = nullptr;
};

// The display pointer and the window ID are held as 64-bit integers, the width of both Xlib types
// on 64-bit Linux, so no Xlib header is needed here.
struct XlibSurfaceCreateInfoKHR {
  StructureType SType = StructureTypeXlibSurfaceCreateInfoKhr;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  XlibDisplay Dpy = 0;
  XlibWindow Window = 0;
};

struct WaylandSurfaceCreateInfoKHR {
  StructureType SType = StructureTypeWaylandSurfaceCreateInfoKhr;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  WlDisplay Display = 0;
  WlSurface Surface = 0;
};

struct DebugUtilsObjectNameInfoEXT {
  StructureType SType = StructureTypeDebugUtilsObjectNameInfoExt;
  const void* PNext = nullptr;
  vk::ObjectType ObjectType = ObjectTypeUnknown;
  uint64_t ObjectHandle = 0;
  // NUL-terminated name for the object; null or an empty string takes away an earlier name.
  const char* PObjectName = nullptr;
};

// Declared without a body: the callback data only points to labels, so they can be passed along
// but not read here.
struct DebugUtilsLabelEXT;

// Built by the Vulkan implementation and handed to the callback, hence no initializers. It and the
// strings it points to are valid only during the callback, so text to be kept must be copied.
struct DebugUtilsMessengerCallbackDataEXT {
  StructureType SType;
  const void* PNext;
  vk::Flags Flags;
  const char* PMessageIdName;
  int32_t MessageIdNumber;
  const char* PMessage;
  uint32_t QueueLabelCount;
  const DebugUtilsLabelEXT* PQueueLabels;
  uint32_t CmdBufLabelCount;
  const DebugUtilsLabelEXT* PCmdBufLabels;
  uint32_t ObjectCount;
  const DebugUtilsObjectNameInfoEXT* PObjects;
};

// The messenger's callback: severity bit, type bits, callback data, user data; returns
// False so that the call that raised the message goes on.
using DebugUtilsMessengerCallback = Bool32 (*)(Flags severity, Flags types,
                                               const DebugUtilsMessengerCallbackDataEXT* data,
                                               void* user_data);

// Chained to InstanceCreateInfo, it also reports messages from creating and destroying the
// instance, which a messenger made afterwards cannot see. Both masks default to 0, which is not
// valid, so a severity and a type must be chosen.
struct DebugUtilsMessengerCreateInfoEXT {
  StructureType SType = StructureTypeDebugUtilsMessengerCreateInfoExt;
  const void* PNext = nullptr;
  vk::Flags Flags = 0;
  vk::Flags MessageSeverity = 0;
  vk::Flags MessageType = 0;
  DebugUtilsMessengerCallback PfnUserCallback = nullptr;
  // Passed back unchanged as the callback's last argument, so what it points to must outlive the
  // messenger.
  void* PUserData = nullptr;
};

// Read by the validation layer when chained to InstanceCreateInfo.
struct ValidationFeaturesEXT {
  StructureType SType = StructureTypeValidationFeaturesExt;
  const void* PNext = nullptr;
  uint32_t EnabledValidationFeatureCount = 0;
  const ValidationFeatureEnableEXT* PEnabledValidationFeatures = nullptr;
  uint32_t DisabledValidationFeatureCount = 0;
  // Typed as int32_t because the enum of disabled features is not declared; the width is the same
  // as the enum's, so the layout holds.
  const int32_t* PDisabledValidationFeatures = nullptr;
};

}  // namespace strova::hal::vulkan::vk
