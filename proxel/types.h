// WebGPU value enumerations and bit sets shared by every GPU layer.
//
// Every type is an unsigned integer of a fixed width whose numbers are part of the
// contract: backends, the core and the accelerators exchange them by value. Types with a
// display name have a ToString overload, so fmt prints them by name:
//
//   fmt::format("{}", proxel::TextureFormat::BGRA8Unorm);      // "BGRA8Unorm"
//   fmt::format("{}", proxel::ShaderStage::VertexFragment);    // "Vertex|Fragment"
//
// Any value that is not a member displays as "Unknown". PowerPreference, MemoryHints,
// StencilOperation, MipmapFilterMode, BufferMapState, SurfaceStatus and MapMode have no
// display name, and neither have the bit sets other than ShaderStage.
//
// Member names that would start with a digit take a `k` prefix (TextureDimension::k2D,
// TextureViewDimension::k2DArray); their display names keep the plain form ("2D").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/enum.h"

namespace proxel {

// ---------------------------------------------------------------------------------------
// Enumerations with display names.

enum class DeviceType : uint8_t {
  Other = 0,
  IntegratedGPU = 1,
  DiscreteGPU = 2,
  VirtualGPU = 3,
  CPU = 4,
};

// The graphics API behind an adapter. Empty is the CPU software backend.
enum class Backend : uint8_t {
  Empty = 0,
  Vulkan = 1,
  Metal = 2,
  DX12 = 3,
  GL = 4,
  BrowserWebGPU = 5,
};

// Displays as "FXC" and "DXC".
enum class Dx12ShaderCompiler : uint8_t {
  Fxc = 0,
  Dxc = 1,
};

enum class GLBackend : uint8_t {
  GL = 0,
  GLES = 1,
};

enum class LoadOp : uint32_t {
  Undefined = 0,
  Load = 1,
  Clear = 2,
};

enum class StoreOp : uint32_t {
  Undefined = 0,
  Store = 1,
  Discard = 2,
};

enum class PresentMode : uint32_t {
  Undefined = 0,
  Fifo = 1,
  FifoRelaxed = 2,
  Immediate = 3,
  Mailbox = 4,
};

// 0 is Auto here, not Undefined.
enum class CompositeAlphaMode : uint32_t {
  Auto = 0,
  Opaque = 1,
  Premultiplied = 2,
  Unpremultiplied = 3,
  Inherit = 4,
};

enum class TextureDimension : uint32_t {
  Undefined = 0,
  k1D = 1,
  k2D = 2,
  k3D = 3,
};

enum class TextureViewDimension : uint32_t {
  Undefined = 0,
  k1D = 1,
  k2D = 2,
  k2DArray = 3,
  Cube = 4,
  CubeArray = 5,
  k3D = 6,
};

enum class TextureAspect : uint32_t {
  Undefined = 0,
  All = 1,
  StencilOnly = 2,
  DepthOnly = 3,
};

enum class TextureSampleType : uint32_t {
  Undefined = 0,
  Float = 1,
  UnfilterableFloat = 2,
  Depth = 3,
  Sint = 4,
  Uint = 5,
};

enum class SamplerBindingType : uint32_t {
  Undefined = 0,
  Filtering = 1,
  NonFiltering = 2,
  Comparison = 3,
};

enum class BufferBindingType : uint32_t {
  Undefined = 0,
  Uniform = 1,
  Storage = 2,
  ReadOnlyStorage = 3,
};

enum class StorageTextureAccess : uint32_t {
  Undefined = 0,
  WriteOnly = 1,
  ReadOnly = 2,
  ReadWrite = 3,
};

enum class AddressMode : uint32_t {
  Undefined = 0,
  ClampToEdge = 1,
  Repeat = 2,
  MirrorRepeat = 3,
};

enum class FilterMode : uint32_t {
  Undefined = 0,
  Nearest = 1,
  Linear = 2,
};

enum class CompareFunction : uint32_t {
  Undefined = 0,
  Never = 1,
  Less = 2,
  Equal = 3,
  LessEqual = 4,
  Greater = 5,
  NotEqual = 6,
  GreaterEqual = 7,
  Always = 8,
};

enum class BlendFactor : uint32_t {
  Undefined = 0,
  Zero = 1,
  One = 2,
  Src = 3,
  OneMinusSrc = 4,
  SrcAlpha = 5,
  OneMinusSrcAlpha = 6,
  Dst = 7,
  OneMinusDst = 8,
  DstAlpha = 9,
  OneMinusDstAlpha = 10,
  SrcAlphaSaturated = 11,
  Constant = 12,
  OneMinusConstant = 13,
};

enum class BlendOperation : uint32_t {
  Undefined = 0,
  Add = 1,
  Subtract = 2,
  ReverseSubtract = 3,
  Min = 4,
  Max = 5,
};

enum class PrimitiveTopology : uint32_t {
  Undefined = 0,
  PointList = 1,
  LineList = 2,
  LineStrip = 3,
  TriangleList = 4,
  TriangleStrip = 5,
};

enum class FrontFace : uint32_t {
  Undefined = 0,
  CCW = 1,
  CW = 2,
};

enum class CullMode : uint32_t {
  Undefined = 0,
  None = 1,
  Front = 2,
  Back = 3,
};

enum class IndexFormat : uint32_t {
  Undefined = 0,
  Uint16 = 1,
  Uint32 = 2,
};

enum class VertexStepMode : uint32_t {
  Undefined = 0,
  VertexBufferNotUsed = 1,
  Vertex = 2,
  Instance = 3,
};

enum class TextureFormat : uint32_t {
  Undefined = 0,
  R8Unorm = 1,
  R8Snorm = 2,
  R8Uint = 3,
  R8Sint = 4,
  R16Unorm = 5,
  R16Snorm = 6,
  R16Uint = 7,
  R16Sint = 8,
  R16Float = 9,
  RG8Unorm = 10,
  RG8Snorm = 11,
  RG8Uint = 12,
  RG8Sint = 13,
  R32Float = 14,
  R32Uint = 15,
  R32Sint = 16,
  RG16Unorm = 17,
  RG16Snorm = 18,
  RG16Uint = 19,
  RG16Sint = 20,
  RG16Float = 21,
  RGBA8Unorm = 22,
  RGBA8UnormSrgb = 23,
  RGBA8Snorm = 24,
  RGBA8Uint = 25,
  RGBA8Sint = 26,
  BGRA8Unorm = 27,
  BGRA8UnormSrgb = 28,
  RGB10A2Uint = 29,
  RGB10A2Unorm = 30,
  RG11B10Ufloat = 31,
  RGB9E5Ufloat = 32,
  RG32Float = 33,
  RG32Uint = 34,
  RG32Sint = 35,
  RGBA16Unorm = 36,
  RGBA16Snorm = 37,
  RGBA16Uint = 38,
  RGBA16Sint = 39,
  RGBA16Float = 40,
  RGBA32Float = 41,
  RGBA32Uint = 42,
  RGBA32Sint = 43,
  Stencil8 = 44,
  Depth16Unorm = 45,
  Depth24Plus = 46,
  Depth24PlusStencil8 = 47,
  Depth32Float = 48,
  Depth32FloatStencil8 = 49,
  BC1RGBAUnorm = 50,
  BC1RGBAUnormSrgb = 51,
  BC2RGBAUnorm = 52,
  BC2RGBAUnormSrgb = 53,
  BC3RGBAUnorm = 54,
  BC3RGBAUnormSrgb = 55,
  BC4RUnorm = 56,
  BC4RSnorm = 57,
  BC5RGUnorm = 58,
  BC5RGSnorm = 59,
  BC6HRGBUfloat = 60,
  BC6HRGBFloat = 61,
  BC7RGBAUnorm = 62,
  BC7RGBAUnormSrgb = 63,
  ETC2RGB8Unorm = 64,
  ETC2RGB8UnormSrgb = 65,
  ETC2RGB8A1Unorm = 66,
  ETC2RGB8A1UnormSrgb = 67,
  ETC2RGBA8Unorm = 68,
  ETC2RGBA8UnormSrgb = 69,
  EACR11Unorm = 70,
  EACR11Snorm = 71,
  EACRG11Unorm = 72,
  EACRG11Snorm = 73,
  ASTC4x4Unorm = 74,
  ASTC4x4UnormSrgb = 75,
  ASTC5x4Unorm = 76,
  ASTC5x4UnormSrgb = 77,
  ASTC5x5Unorm = 78,
  ASTC5x5UnormSrgb = 79,
  ASTC6x5Unorm = 80,
  ASTC6x5UnormSrgb = 81,
  ASTC6x6Unorm = 82,
  ASTC6x6UnormSrgb = 83,
  ASTC8x5Unorm = 84,
  ASTC8x5UnormSrgb = 85,
  ASTC8x6Unorm = 86,
  ASTC8x6UnormSrgb = 87,
  ASTC8x8Unorm = 88,
  ASTC8x8UnormSrgb = 89,
  ASTC10x5Unorm = 90,
  ASTC10x5UnormSrgb = 91,
  ASTC10x6Unorm = 92,
  ASTC10x6UnormSrgb = 93,
  ASTC10x8Unorm = 94,
  ASTC10x8UnormSrgb = 95,
  ASTC10x10Unorm = 96,
  ASTC10x10UnormSrgb = 97,
  ASTC12x10Unorm = 98,
  ASTC12x10UnormSrgb = 99,
  ASTC12x12Unorm = 100,
  ASTC12x12UnormSrgb = 101,
};

enum class VertexFormat : uint32_t {
  Undefined = 0,
  Uint8x2 = 1,
  Uint8x4 = 2,
  Sint8x2 = 3,
  Sint8x4 = 4,
  Unorm8x2 = 5,
  Unorm8x4 = 6,
  Snorm8x2 = 7,
  Snorm8x4 = 8,
  Uint16x2 = 9,
  Uint16x4 = 10,
  Sint16x2 = 11,
  Sint16x4 = 12,
  Unorm16x2 = 13,
  Unorm16x4 = 14,
  Snorm16x2 = 15,
  Snorm16x4 = 16,
  Float16x2 = 17,
  Float16x4 = 18,
  Float32 = 19,
  Float32x2 = 20,
  Float32x3 = 21,
  Float32x4 = 22,
  Uint32 = 23,
  Uint32x2 = 24,
  Uint32x3 = 25,
  Uint32x4 = 26,
  Sint32 = 27,
  Sint32x2 = 28,
  Sint32x3 = 29,
  Sint32x4 = 30,
  Unorm1010102 = 31,
};

// One optional device feature, a single bit; a set of them is proxel::Features.
enum class Feature : uint64_t {
  DepthClipControl = uint64_t{1} << 0,
  Depth32FloatStencil8 = uint64_t{1} << 1,
  TextureCompressionBC = uint64_t{1} << 2,
  TextureCompressionETC2 = uint64_t{1} << 3,
  TextureCompressionASTC = uint64_t{1} << 4,
  IndirectFirstInstance = uint64_t{1} << 5,
  ShaderF16 = uint64_t{1} << 6,
  RG11B10UfloatRenderable = uint64_t{1} << 7,
  BGRA8UnormStorage = uint64_t{1} << 8,
  Float32Filterable = uint64_t{1} << 9,
  TimestampQuery = uint64_t{1} << 10,
  PipelineStatisticsQuery = uint64_t{1} << 11,
  MultiDrawIndirect = uint64_t{1} << 12,
  MultiDrawIndirectCount = uint64_t{1} << 13,
  PushConstants = uint64_t{1} << 14,
  TextureAdapterSpecificFormatFeatures = uint64_t{1} << 15,
  ShaderFloat64 = uint64_t{1} << 16,
  VertexAttribute64bit = uint64_t{1} << 17,
  SubgroupOperations = uint64_t{1} << 18,
  SubgroupBarrier = uint64_t{1} << 19,
};

std::string_view ToString(DeviceType v);
std::string_view ToString(Backend v);
std::string_view ToString(Dx12ShaderCompiler v);
std::string_view ToString(GLBackend v);
std::string_view ToString(LoadOp v);
std::string_view ToString(StoreOp v);
std::string_view ToString(PresentMode v);
std::string_view ToString(CompositeAlphaMode v);
std::string_view ToString(TextureDimension v);
std::string_view ToString(TextureViewDimension v);
std::string_view ToString(TextureAspect v);
std::string_view ToString(TextureSampleType v);
std::string_view ToString(SamplerBindingType v);
std::string_view ToString(BufferBindingType v);
std::string_view ToString(StorageTextureAccess v);
std::string_view ToString(AddressMode v);
std::string_view ToString(FilterMode v);
std::string_view ToString(CompareFunction v);
std::string_view ToString(BlendFactor v);
std::string_view ToString(BlendOperation v);
std::string_view ToString(PrimitiveTopology v);
std::string_view ToString(FrontFace v);
std::string_view ToString(CullMode v);
std::string_view ToString(IndexFormat v);
std::string_view ToString(VertexStepMode v);
std::string_view ToString(TextureFormat v);
std::string_view ToString(VertexFormat v);
// Only a value with exactly one of the defined bits set has a name.
std::string_view ToString(Feature v);

// Byte size of one value of the format; 0 for Undefined and non-members.
uint64_t Size(VertexFormat v);
// Byte size of one index; 0 for Undefined and non-members.
uint64_t Size(IndexFormat v);

bool HasDepth(TextureFormat v);
bool HasStencil(TextureFormat v);
// True for formats with a depth aspect, a stencil aspect or both.
bool IsDepthStencil(TextureFormat v);
// True for the formats whose colour values are stored sRGB-encoded.
bool IsSrgb(TextureFormat v);

// The block a compressed format stores its texels in: Bytes for Width x Height texels.
struct TextureBlock {
  uint32_t Bytes = 0;
  uint32_t Width = 1;
  uint32_t Height = 1;
  friend constexpr bool operator==(const TextureBlock&, const TextureBlock&) = default;
};
// The block of a BC, ETC2, EAC or ASTC format; none for every other value.
std::optional<TextureBlock> CompressedBlock(TextureFormat v);

// ---------------------------------------------------------------------------------------
// Enumerations without display names.

enum class PowerPreference : uint8_t {
  None = 0,
  LowPower = 1,
  HighPerformance = 2,
};

enum class MemoryHints : uint8_t {
  Performance = 0,
  MemoryUsage = 1,
};

enum class StencilOperation : uint32_t {
  Undefined = 0,
  Keep = 1,
  Zero = 2,
  Replace = 3,
  Invert = 4,
  IncrementClamp = 5,
  DecrementClamp = 6,
  IncrementWrap = 7,
  DecrementWrap = 8,
};

enum class MipmapFilterMode : uint32_t {
  Undefined = 0,
  Nearest = 1,
  Linear = 2,
};

enum class BufferMapState : uint32_t {
  Unmapped = 0,
  Pending = 1,
  Mapped = 2,
};

enum class SurfaceStatus : uint32_t {
  Good = 0,
  Suboptimal = 1,
  Timeout = 2,
  Outdated = 3,
  Lost = 4,
  Unknown = 5,
};

enum class MapMode : uint32_t {
  None = 0,
  Read = 1,
  Write = 2,
};

// ---------------------------------------------------------------------------------------
// Bit sets. 0 is the empty set.

enum class TextureUsage : uint64_t {
  None = 0,
  CopySrc = 1,
  CopyDst = 2,
  TextureBinding = 4,
  StorageBinding = 8,
  RenderAttachment = 16,
};
BASE_BITSET_OPERATORS(TextureUsage)

enum class BufferUsage : uint64_t {
  None = 0,
  MapRead = 1,
  MapWrite = 2,
  CopySrc = 4,
  CopyDst = 8,
  Index = 16,
  Vertex = 32,
  Uniform = 64,
  Storage = 128,
  Indirect = 256,
  QueryResolve = 512,
};
BASE_BITSET_OPERATORS(BufferUsage)

enum class ColorWriteMask : uint32_t {
  None = 0,
  Red = 1,
  Green = 2,
  Blue = 4,
  Alpha = 8,
  All = 15,
};
BASE_BITSET_OPERATORS(ColorWriteMask)

enum class ShaderStage : uint32_t {
  None = 0,
  Vertex = 1,
  Fragment = 2,
  Compute = 4,
  VertexFragment = 3,
  All = 7,
};
BASE_BITSET_OPERATORS(ShaderStage)

// Bit n stands for Backend n. Bit 0 (the software backend, value 1) has no name and is
// not part of All.
enum class Backends : uint8_t {
  None = 0,
  Vulkan = 2,
  Metal = 4,
  DX12 = 8,
  GL = 16,
  BrowserWebGPU = 32,
  Primary = 46,
  Secondary = 16,
  All = 62,
};
BASE_BITSET_OPERATORS(Backends)

// There is no flag with value 1.
enum class InstanceFlags : uint8_t {
  None = 0,
  Debug = 2,
  Validation = 4,
  GPUBasedValidation = 8,
  DiscardHalLabels = 16,
};
BASE_BITSET_OPERATORS(InstanceFlags)

// "None" for the empty set; otherwise the names of the set bits among Vertex, Fragment
// and Compute joined by "|" in that order. Higher bits are ignored, and a value with none
// of the three bits set gives "Unknown".
std::string ToString(ShaderStage v);

// Whether `bit` is set in `value`; callers pass single bits.
constexpr bool Contains(BufferUsage value, BufferUsage bit) {
  return (value & bit) != BufferUsage::None;
}
constexpr bool Contains(TextureUsage value, TextureUsage bit) {
  return (value & bit) != TextureUsage::None;
}

// True when a bit outside the defined usages is set; such descriptors are rejected.
constexpr bool ContainsUnknownBits(BufferUsage value) {
  return (base::ToUnderlying(value) & ~uint64_t{1023}) != 0;
}
constexpr bool ContainsUnknownBits(TextureUsage value) {
  return (base::ToUnderlying(value) & ~uint64_t{31}) != 0;
}

}  // namespace proxel
