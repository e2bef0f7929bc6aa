/*
 * Translates the proxel API's formats, usages and pipeline state into Vulkan values, and scans
 * SPIR-V words for what a shader demands of the device. The conversions are plain switches and bit
 * tests that keep no state, so they can be called in any order. They differ in how they treat a
 * value they don't know: a texture format gives nullopt or a block of zero bytes, while vertex
 * formats, compare functions and stencil operations quietly take the default of their switch.
 * Several switches classify the same texture formats, so a new format has to be entered in each
 * one whose default doesn't fit it.
 */
#include "strova/hal/vulkan/conversions.h"

#include <cstring>

#include <fmt/format.h>

#include "base/enum.h"
#include "base/numeric.h"

namespace strova::hal::vulkan {

using TF = proxel::TextureFormat;

// A format without a case, TF::Undefined among them, gives nullopt, and the caller must handle
// that before creating an image. Vulkan names its packed formats from the highest bit down, the
// API from the lowest up. RGB10A2Unorm therefore becomes A2B10G10R10: red stays in the low 10 bits
// and alpha in the top 2, so nothing is swizzled.
std::optional<vk::Format> TextureFormatToVk(TF format) {
  switch (format) {
    case TF::R8Unorm: return vk::FormatR8Unorm;
    case TF::R8Snorm: return vk::FormatR8Snorm;
    case TF::R8Uint: return vk::FormatR8Uint;
    case TF::R8Sint: return vk::FormatR8Sint;
    case TF::R16Unorm: return vk::FormatR16Unorm;
    case TF::R16Snorm: return vk::FormatR16Snorm;
    case TF::R16Uint: return vk::FormatR16Uint;
    case TF::R16Sint: return vk::FormatR16Sint;
    case TF::R16Float: return vk::FormatR16Sfloat;
    case TF::RG8Unorm: return vk::FormatR8g8Unorm;
    case TF::RG8Snorm: return vk::FormatR8g8Snorm;
    case TF::RG8Uint: return vk::FormatR8g8Uint;
    case TF::RG8Sint: return vk::FormatR8g8Sint;
    case TF::R32Float: return vk::FormatR32Sfloat;
    case TF::R32Uint: return vk::FormatR32Uint;
    case TF::R32Sint: return vk::FormatR32Sint;
    case TF::RG16Unorm: return vk::FormatR16g16Unorm;
    case TF::RG16Snorm: return vk::FormatR16g16Snorm;
    case TF::RG16Uint: return vk::FormatR16g16Uint;
    case TF::RG16Sint: return vk::FormatR16g16Sint;
    case TF::RG16Float: return vk::FormatR16g16Sfloat;
    case TF::RGBA8Unorm: return vk::FormatR8g8b8a8Unorm;
    case TF::RGBA8UnormSrgb: return vk::FormatR8g8b8a8Srgb;
    case TF::RGBA8Snorm: return vk::FormatR8g8b8a8Snorm;
    case TF::RGBA8Uint: return vk::FormatR8g8b8a8Uint;
    case TF::RGBA8Sint: return vk::FormatR8g8b8a8Sint;
    case TF::BGRA8Unorm: return vk::FormatB8g8r8a8Unorm;
    case TF::BGRA8UnormSrgb: return vk::FormatB8g8r8a8Srgb;
    case TF::RGB10A2Uint: return vk::FormatA2b10g10r10UintPack32;
    case TF::RGB10A2Unorm: return vk::FormatA2b10g10r10UnormPack32;
    case TF::RG11B10Ufloat: return vk::FormatB10g11r11UfloatPack32;
    case TF::RGB9E5Ufloat: return vk::FormatE5b9g9r9UfloatPack32;
    case TF::RG32Float: return vk::FormatR32g32Sfloat;
    case TF::RG32Uint: return vk::FormatR32g32Uint;
    case TF::RG32Sint: return vk::FormatR32g32Sint;
    case TF::RGBA16Unorm: return vk::FormatR16g16b16a16Unorm;
    case TF::RGBA16Snorm: return vk::FormatR16g16b16a16Snorm;
    case TF::RGBA16Uint: return vk::FormatR16g16b16a16Uint;
    case TF::RGBA16Sint: return vk::FormatR16g16b16a16Sint;
    case TF::RGBA16Float: return vk::FormatR16g16b16a16Sfloat;
    case TF::RGBA32Float: return vk::FormatR32g32b32a32Sfloat;
    case TF::RGBA32Uint: return vk::FormatR32g32b32a32Uint;
    case TF::RGBA32Sint: return vk::FormatR32g32b32a32Sint;
    case TF::Stencil8: return vk::FormatS8Uint;
    case TF::Depth16Unorm: return vk::FormatD16Unorm;
    // Both 24-bit depth forms fill 32 bits per texel; here the upper 8 bits are unused, and in the
    // stencil form below they hold stencil. TexelBlockOf counts 4 bytes for either.
    case TF::Depth24Plus: return vk::FormatX8D24UnormPack32;
    case TF::Depth24PlusStencil8: return vk::FormatD24UnormS8Uint;
    case TF::Depth32Float: return vk::FormatD32Sfloat;
    case TF::Depth32FloatStencil8: return vk::FormatD32SfloatS8Uint;
    case TF::BC1RGBAUnorm: return vk::FormatBc1RgbaUnormBlock;
    case TF::BC1RGBAUnormSrgb: return vk::FormatBc1RgbaSrgbBlock;
    case TF::BC2RGBAUnorm: return vk::FormatBc2UnormBlock;
    case TF::BC2RGBAUnormSrgb: return vk::FormatBc2SrgbBlock;
    case TF::BC3RGBAUnorm: return vk::FormatBc3UnormBlock;
    case TF::BC3RGBAUnormSrgb: return vk::FormatBc3SrgbBlock;
    case TF::BC4RUnorm: return vk::FormatBc4UnormBlock;
    case TF::BC4RSnorm: return vk::FormatBc4SnormBlock;
    case TF::BC5RGUnorm: return vk::FormatBc5UnormBlock;
    case TF::BC5RGSnorm: return vk::FormatBc5SnormBlock;
    case TF::BC6HRGBUfloat: return vk::FormatBc6hUfloatBlock;
    case TF::BC6HRGBFloat: return vk::FormatBc6hSfloatBlock;
    case TF::BC7RGBAUnorm: return vk::FormatBc7UnormBlock;
    case TF::BC7RGBAUnormSrgb: return vk::FormatBc7SrgbBlock;
    case TF::ETC2RGB8Unorm: return vk::FormatEtc2R8g8b8UnormBlock;
    case TF::ETC2RGB8UnormSrgb: return vk::FormatEtc2R8g8b8SrgbBlock;
    case TF::ETC2RGB8A1Unorm: return vk::FormatEtc2R8g8b8a1UnormBlock;
    case TF::ETC2RGB8A1UnormSrgb: return vk::FormatEtc2R8g8b8a1SrgbBlock;
    case TF::ETC2RGBA8Unorm: return vk::FormatEtc2R8g8b8a8UnormBlock;
    case TF::ETC2RGBA8UnormSrgb: return vk::FormatEtc2R8g8b8a8SrgbBlock;
    case TF::EACR11Unorm: return vk::FormatEacR11UnormBlock;
    case TF::EACR11Snorm: return vk::FormatEacR11SnormBlock;
    case TF::EACRG11Unorm: return vk::FormatEacR11g11UnormBlock;
    case TF::EACRG11Snorm: return vk::FormatEacR11g11SnormBlock;
    case TF::ASTC4x4Unorm: return vk::FormatAstc4x4UnormBlock;
    case TF::ASTC4x4UnormSrgb: return vk::FormatAstc4x4SrgbBlock;
    case TF::ASTC5x4Unorm: return vk::FormatAstc5x4UnormBlock;
    case TF::ASTC5x4UnormSrgb: return vk::FormatAstc5x4SrgbBlock;
    case TF::ASTC5x5Unorm: return vk::FormatAstc5x5UnormBlock;
    case TF::ASTC5x5UnormSrgb: return vk::FormatAstc5x5SrgbBlock;
    case TF::ASTC6x5Unorm: return vk::FormatAstc6x5UnormBlock;
    case TF::ASTC6x5UnormSrgb: return vk::FormatAstc6x5SrgbBlock;
    case TF::ASTC6x6Unorm: return vk::FormatAstc6x6UnormBlock;
    case TF::ASTC6x6UnormSrgb: return vk::FormatAstc6x6SrgbBlock;
    case TF::ASTC8x5Unorm: return vk::FormatAstc8x5UnormBlock;
    case TF::ASTC8x5UnormSrgb: return vk::FormatAstc8x5SrgbBlock;
    case TF::ASTC8x6Unorm: return vk::FormatAstc8x6UnormBlock;
    case TF::ASTC8x6UnormSrgb: return vk::FormatAstc8x6SrgbBlock;
    case TF::ASTC8x8Unorm: return vk::FormatAstc8x8UnormBlock;
    case TF::ASTC8x8UnormSrgb: return vk::FormatAstc8x8SrgbBlock;
    case TF::ASTC10x5Unorm: return vk::FormatAstc10x5UnormBlock;
    case TF::ASTC10x5UnormSrgb: return vk::FormatAstc10x5SrgbBlock;
    case TF::ASTC10x6Unorm: return vk::FormatAstc10x6UnormBlock;
    case TF::ASTC10x6UnormSrgb: return vk::FormatAstc10x6SrgbBlock;
    case TF::ASTC10x8Unorm: return vk::FormatAstc10x8UnormBlock;
    case TF::ASTC10x8UnormSrgb: return vk::FormatAstc10x8SrgbBlock;
    case TF::ASTC10x10Unorm: return vk::FormatAstc10x10UnormBlock;
    case TF::ASTC10x10UnormSrgb: return vk::FormatAstc10x10SrgbBlock;
    case TF::ASTC12x10Unorm: return vk::FormatAstc12x10UnormBlock;
    case TF::ASTC12x10UnormSrgb: return vk::FormatAstc12x10SrgbBlock;
    case TF::ASTC12x12Unorm: return vk::FormatAstc12x12UnormBlock;
    case TF::ASTC12x12UnormSrgb: return vk::FormatAstc12x12SrgbBlock;
    default: return std::nullopt;
  }
}

// Unlike TextureFormatToVk this can't report an unknown value: whatever has no case is read as
// four 32-bit floats, 16 bytes per vertex. A vertex format added to the API needs its own case
// here, or its attribute would be fetched with the wrong size and type.
vk::Format VertexFormatToVk(proxel::VertexFormat format) {
  using VF = proxel::VertexFormat;
  switch (format) {
    case VF::Uint8x2: return vk::FormatR8g8Uint;
    case VF::Uint8x4: return vk::FormatR8g8b8a8Uint;
    case VF::Sint8x2: return vk::FormatR8g8Sint;
    case VF::Sint8x4: return vk::FormatR8g8b8a8Sint;
    case VF::Unorm8x2: return vk::FormatR8g8Unorm;
    case VF::Unorm8x4: return vk::FormatR8g8b8a8Unorm;
    case VF::Snorm8x2: return vk::FormatR8g8Snorm;
    case VF::Snorm8x4: return vk::FormatR8g8b8a8Snorm;
    case VF::Uint16x2: return vk::FormatR16g16Uint;
    case VF::Uint16x4: return vk::FormatR16g16b16a16Uint;
    case VF::Sint16x2: return vk::FormatR16g16Sint;
    case VF::Sint16x4: return vk::FormatR16g16b16a16Sint;
    case VF::Unorm16x2: return vk::FormatR16g16Unorm;
    case VF::Unorm16x4: return vk::FormatR16g16b16a16Unorm;
    case VF::Snorm16x2: return vk::FormatR16g16Snorm;
    case VF::Snorm16x4: return vk::FormatR16g16b16a16Snorm;
    case VF::Float16x2: return vk::FormatR16g16Sfloat;
    case VF::Float16x4: return vk::FormatR16g16b16a16Sfloat;
    case VF::Float32: return vk::FormatR32Sfloat;
    case VF::Float32x2: return vk::FormatR32g32Sfloat;
    case VF::Float32x3: return vk::FormatR32g32b32Sfloat;
    case VF::Uint32: return vk::FormatR32Uint;
    case VF::Uint32x2: return vk::FormatR32g32Uint;
    case VF::Uint32x3: return vk::FormatR32g32b32Uint;
    case VF::Uint32x4: return vk::FormatR32g32b32a32Uint;
    case VF::Sint32: return vk::FormatR32Sint;
    case VF::Sint32x2: return vk::FormatR32g32Sint;
    case VF::Sint32x3: return vk::FormatR32g32b32Sint;
    case VF::Sint32x4: return vk::FormatR32g32b32a32Sint;
    // Packed like RGB10A2Unorm above: the first component sits in the lowest 10 bits of the 32-bit
    // word.
    case VF::Unorm1010102: return vk::FormatA2b10g10r10UnormPack32;
    default: return vk::FormatR32g32b32a32Sfloat;
  }
}

vk::CompareOp CompareFunctionToVk(proxel::CompareFunction compare) {
  using CF = proxel::CompareFunction;
  switch (compare) {
    case CF::Less: return vk::CompareOpLess;
    case CF::Equal: return vk::CompareOpEqual;
    case CF::LessEqual: return vk::CompareOpLessOrEqual;
    case CF::Greater: return vk::CompareOpGreater;
    case CF::NotEqual: return vk::CompareOpNotEqual;
    case CF::GreaterEqual: return vk::CompareOpGreaterOrEqual;
    case CF::Always: return vk::CompareOpAlways;
    // Covers Never itself and also any value without a case, for which the comparison then fails
    // for every sample.
    default: return vk::CompareOpNever;
  }
}

namespace {
vk::StencilOp StencilOperationToVk(StencilOperation op) {
  switch (op) {
    case StencilOperation::Zero: return vk::StencilOpZero;
    case StencilOperation::Replace: return vk::StencilOpReplace;
    case StencilOperation::Invert: return vk::StencilOpInvert;
    case StencilOperation::IncrementClamp: return vk::StencilOpIncrementAndClamp;
    case StencilOperation::DecrementClamp: return vk::StencilOpDecrementAndClamp;
    case StencilOperation::IncrementWrap: return vk::StencilOpIncrementAndWrap;
    case StencilOperation::DecrementWrap: return vk::StencilOpDecrementAndWrap;
    // Keep leaves the stencil value untouched, so an operation that was not set has no effect on
    // the attachment.
    default: return vk::StencilOpKeep;
  }
}
}  // namespace

// Fills only the three operations and the comparison of one face. The compare mask, write mask and
// reference are not touched here, so the caller has to supply them, in the returned state or as
// dynamic state.
vk::StencilOpState StencilFaceStateToVk(const StencilFaceState& face) {
  vk::StencilOpState s;
  s.FailOp = StencilOperationToVk(face.FailOp);
  s.PassOp = StencilOperationToVk(face.PassOp);
  s.DepthFailOp = StencilOperationToVk(face.DepthFailOp);
  s.CompareOp = CompareFunctionToVk(face.Compare);
  return s;
}

// TextureUsageToVk relies on this to choose the attachment usage bit. A depth or stencil format
// left out of the list would be given colour attachment usage, which Vulkan doesn't allow for such
// an image.
bool IsDepthStencilFormat(TF format) {
  switch (format) {
    case TF::Stencil8:
    case TF::Depth16Unorm:
    case TF::Depth24Plus:
    case TF::Depth24PlusStencil8:
    case TF::Depth32Float:
    case TF::Depth32FloatStencil8: return true;
    default: return false;
  }
}

namespace {

// The numeric type in which Vulkan reads a clear colour, not how the texels are stored: normalized
// and sRGB formats count as Float, because their clear values are given as floats.
enum class Channels { Float, Sint, Uint };

// Only the integer formats are listed. A new integer format missing here would fall to Float, and
// its clear would write the bit pattern of a float as an integer.
Channels ChannelsOf(TF format) {
  switch (format) {
    case TF::R8Sint: case TF::R16Sint: case TF::RG8Sint: case TF::R32Sint: case TF::RG16Sint:
    case TF::RGBA8Sint: case TF::RG32Sint: case TF::RGBA16Sint: case TF::RGBA32Sint: return Channels::Sint;
    case TF::R8Uint: case TF::R16Uint: case TF::RG8Uint: case TF::R32Uint: case TF::RG16Uint:
    case TF::RGBA8Uint: case TF::RGB10A2Uint: case TF::RG32Uint: case TF::RGBA16Uint:
    case TF::RGBA32Uint: return Channels::Uint;
    default: return Channels::Float;
  }
}

// Converts the four channels and copies their bytes over the start of the clear value, which is a
// union in Vulkan. T must be 4 bytes wide: four of them make the 16 bytes of the colour member, in
// the order R, G, B, A. A wider T would write past it.
template <class T>
vk::ClearValue ClearOf(const proxel::Color& c, T (*convert)(double)) {
  vk::ClearValue v;
  const T channels[4] = {convert(c.R), convert(c.G), convert(c.B), convert(c.A)};
  std::memcpy(v.Bytes, channels, sizeof channels);
  return v;
}

}  // namespace

// The format is needed because the same number has different bits in each type: a red of 1.0 is
// stored as 0x3F800000 for RGBA8Unorm but as the integer 1 for RGBA8Uint. The value must suit the
// view being cleared, since Vulkan reads the bytes by the attachment's format and converts nothing
// between integer and float.
vk::ClearValue ColourClearToVk(const proxel::Color& colour, TF format) {
  switch (ChannelsOf(format)) {
    // The integer cases avoid a plain static_cast, because converting a double outside the
    // target's range to an integer is undefined behaviour in C++.
    case Channels::Sint: return ClearOf<int32_t>(colour, base::SaturatingCast<int32_t, double>);
    case Channels::Uint: return ClearOf<uint32_t>(colour, base::SaturatingCast<uint32_t, double>);
    case Channels::Float: break;
  }
  // Naming T explicitly lets the captureless lambda convert to the function pointer parameter; T
  // could not be deduced from a lambda.
  return ClearOf<float>(colour, [](double x) { return static_cast<float>(x); });
}

// A request for a single aspect is answered without looking at the format, so the caller must ask
// only for an aspect the image has. Otherwise the format decides: Depth24PlusStencil8 gives depth
// and stencil together, Depth24Plus depth alone, and everything that is not depth or stencil gives
// colour.
vk::Flags TextureAspectToVk(proxel::TextureAspect aspect, TF format) {
  if (aspect == proxel::TextureAspect::StencilOnly) return vk::ImageAspectStencilBit;
  if (aspect == proxel::TextureAspect::DepthOnly) return vk::ImageAspectDepthBit;
  switch (format) {
    case TF::Depth24PlusStencil8:
    case TF::Depth32FloatStencil8: return vk::ImageAspectDepthBit | vk::ImageAspectStencilBit;
    case TF::Stencil8: return vk::ImageAspectStencilBit;
    case TF::Depth16Unorm:
    case TF::Depth24Plus:
    case TF::Depth32Float: return vk::ImageAspectDepthBit;
    default: return vk::ImageAspectColorBit;
  }
}

// Adds up one Vulkan bit for each API bit that is set. Two API bits may lead to the same Vulkan
// bit: MapRead with CopyDst gives just TRANSFER_DST. CommandEncoder::ZeroBuffer needs TRANSFER_DST
// too, which comes from here only for CopyDst, MapRead or QueryResolve, so a buffer that is to be
// zeroed without these needs the bit added by the caller.
vk::Flags BufferUsageToVk(proxel::BufferUsage usage) {
  using BU = proxel::BufferUsage;
  const auto has = [&](BU bit) { return (static_cast<uint64_t>(usage) & static_cast<uint64_t>(bit)) != 0; };
  vk::Flags out = 0;
  if (has(BU::CopySrc)) out |= vk::BufferUsageTransferSrcBit;
  if (has(BU::CopyDst)) out |= vk::BufferUsageTransferDstBit;
  if (has(BU::Index)) out |= vk::BufferUsageIndexBufferBit;
  if (has(BU::Vertex)) out |= vk::BufferUsageVertexBufferBit;
  if (has(BU::Uniform)) out |= vk::BufferUsageUniformBufferBit;
  if (has(BU::Storage)) out |= vk::BufferUsageStorageBufferBit;
  if (has(BU::Indirect)) out |= vk::BufferUsageIndirectBufferBit;
  // Vulkan refuses a buffer without usage bits; mapped and query-result buffers are
  // copy endpoints.
  if (has(BU::MapRead) || has(BU::QueryResolve)) out |= vk::BufferUsageTransferDstBit;
  // The direction is the reverse of MapRead: the CPU fills the buffer and the GPU copies out of
  // it.
  if (has(BU::MapWrite)) out |= vk::BufferUsageTransferSrcBit;
  return out;
}

// Takes the format as well as the usage because Vulkan splits render attachments into colour and
// depth-stencil bits. TRANSFER_DST comes only from CopyDst, so a texture meant for
// CommandEncoder::ZeroTexture without that usage needs the bit added by the caller.
vk::Flags TextureUsageToVk(proxel::TextureUsage usage, TF format) {
  using TU = proxel::TextureUsage;
  const auto has = [&](TU bit) { return (static_cast<uint64_t>(usage) & static_cast<uint64_t>(bit)) != 0; };
  vk::Flags out = 0;
  if (has(TU::CopySrc)) out |= vk::ImageUsageTransferSrcBit;
  if (has(TU::CopyDst)) out |= vk::ImageUsageTransferDstBit;
  if (has(TU::TextureBinding)) out |= vk::ImageUsageSampledBit;
  if (has(TU::StorageBinding)) out |= vk::ImageUsageStorageBit;
  if (has(TU::RenderAttachment)) {
    out |= IsDepthStencilFormat(format) ? vk::ImageUsageDepthStencilAttachmentBit : vk::ImageUsageColorAttachmentBit;
  }
  return out;
}

// Bits other than vertex, fragment and compute are dropped, and an empty set gives 0, meaning
// visible to no stage.
vk::Flags ShaderStagesToVk(proxel::ShaderStage stages) {
  const auto bits = static_cast<uint32_t>(stages);
  vk::Flags out = 0;
  if (bits & static_cast<uint32_t>(proxel::ShaderStage::Vertex)) out |= vk::ShaderStageVertexBit;
  if (bits & static_cast<uint32_t>(proxel::ShaderStage::Fragment)) out |= vk::ShaderStageFragmentBit;
  if (bits & static_cast<uint32_t>(proxel::ShaderStage::Compute)) out |= vk::ShaderStageComputeBit;
  return out;
}

// Names just these four codes; any other, a lost device for instance, reads as VK_ERROR_UNKNOWN.
// The result is thus fit for messages but not for telling errors apart. The views point at string
// literals and stay valid for the whole run.
std::string_view ResultToString(int32_t code) {
  switch (code) {
    case vk::Success: return "VK_SUCCESS";
    case vk::ErrorOutOfHostMemory: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case vk::ErrorOutOfDeviceMemory: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case vk::ErrorInitializationFailed: return "VK_ERROR_INITIALIZATION_FAILED";
    default: return "VK_ERROR_UNKNOWN";
  }
}

// With op_ "vkCreateImage" and code_ ErrorOutOfDeviceMemory this reads "vkCreateImage failed:
// VK_ERROR_OUT_OF_DEVICE_MEMORY".
std::string VkError::Message() const { return fmt::format("{} failed: {}", op_, ResultToString(code_)); }

// Gives the bytes of one block and its extent in texels, the unit for sizing buffer and texture
// copies. Zero bytes marks a format without a known size, so callers must check for it before
// dividing by the size.
TexelBlock TexelBlockOf(proxel::TextureFormat format) {
  using TF = proxel::TextureFormat;
  // Compressed formats are settled first, since only they have blocks of several texels. The
  // returns below name just the byte count and leave the extent to TexelBlock's defaults.
  if (const std::optional<proxel::TextureBlock> b = proxel::CompressedBlock(format)) return {b->Bytes, b->Width, b->Height};
  switch (format) {
    case TF::R8Unorm: case TF::R8Snorm: case TF::R8Uint: case TF::R8Sint: case TF::Stencil8:
      return {1};
    case TF::R16Unorm: case TF::R16Snorm: case TF::R16Uint: case TF::R16Sint: case TF::R16Float:
    case TF::RG8Unorm: case TF::RG8Snorm: case TF::RG8Uint: case TF::RG8Sint: case TF::Depth16Unorm:
      return {2};
    case TF::RG32Float: case TF::RG32Uint: case TF::RG32Sint: case TF::RGBA16Unorm: case TF::RGBA16Snorm:
    case TF::RGBA16Uint: case TF::RGBA16Sint: case TF::RGBA16Float:
      return {8};
    case TF::RGBA32Float: case TF::RGBA32Uint: case TF::RGBA32Sint:
      return {16};
    // The depth aspect of D32_SFLOAT_S8_UINT copies as 4 bytes, like the other 32-bit forms.
    case TF::Depth24Plus: case TF::Depth24PlusStencil8: case TF::Depth32Float: case TF::Depth32FloatStencil8:
      return {4};
    default:
      break;
  }
  // Formats that reach this point were in no list above. Undefined and values beyond the last ASTC
  // format get zero bytes; the rest, such as RGBA8Unorm, R32Float or RG11B10Ufloat, are 32-bit
  // texels. The test treats ASTC12x12UnormSrgb as the highest enum value, so a format appended
  // after it would get 0, and an unlisted one within the range would get 4 whatever its real size.
  if (format == TF::Undefined || base::ToUnderlying(format) > base::ToUnderlying(TF::ASTC12x12UnormSrgb)) return {0};
  return {4};
}

// Returns the name of the first device feature, in the module's order, that the shader declares a
// need for and the device lacks; nullopt when none is found. Capabilities that are neither in the
// table nor tested below pass as needing nothing. A module with no words after its header also
// gives nullopt, so this is no check that the module is valid. The returned name refers to a
// string literal and outlives the call.
std::optional<std::string_view> MissingShaderFeature(std::span<const uint32_t> words,
                                                     const vk::PhysicalDeviceFeatures& features,
                                                     bool demoteToHelper) {
  struct Need {
    uint32_t capability;
    vk::Bool32 vk::PhysicalDeviceFeatures::*feature;
    std::string_view name;
  };
  // SPIR-V capabilities whose use Vulkan ties to a device feature.
  static constexpr Need kNeeds[] = {
      {10, &vk::PhysicalDeviceFeatures::ShaderFloat64, "shaderFloat64"},
      {11, &vk::PhysicalDeviceFeatures::ShaderInt64, "shaderInt64"},
      {22, &vk::PhysicalDeviceFeatures::ShaderInt16, "shaderInt16"},
      {25, &vk::PhysicalDeviceFeatures::ShaderImageGatherExtended, "shaderImageGatherExtended"},
      {27, &vk::PhysicalDeviceFeatures::ShaderStorageImageMultisample, "shaderStorageImageMultisample"},
      {34, &vk::PhysicalDeviceFeatures::ImageCubeArray, "imageCubeArray"},
      {35, &vk::PhysicalDeviceFeatures::SampleRateShading, "sampleRateShading"},
      {42, &vk::PhysicalDeviceFeatures::ShaderResourceMinLod, "shaderResourceMinLod"},
      {45, &vk::PhysicalDeviceFeatures::ImageCubeArray, "imageCubeArray"},
      {49, &vk::PhysicalDeviceFeatures::ShaderStorageImageExtendedFormats, "shaderStorageImageExtendedFormats"},
      {55, &vk::PhysicalDeviceFeatures::ShaderStorageImageReadWithoutFormat, "shaderStorageImageReadWithoutFormat"},
      {56, &vk::PhysicalDeviceFeatures::ShaderStorageImageWriteWithoutFormat, "shaderStorageImageWriteWithoutFormat"},
  };
  // The first is an opcode, the two below it are capability numbers. They stand apart from kNeeds
  // because their answer doesn't come from a member of PhysicalDeviceFeatures.
  constexpr uint32_t kOpCapability = 17;
  constexpr uint32_t kDemoteToHelperInvocation = 5379;
  constexpr uint32_t kFloat16 = 9;
  // Five header words, then instructions; capabilities come first in a valid module.
  for (size_t i = 5; i < words.size();) {
    // The first word of an instruction holds its length in words in the high half and the opcode
    // in the low half. For 0x00020011 that is length 2 and opcode 17, a capability whose number is
    // the next word.
    const uint32_t count = words[i] >> 16, opcode = words[i] & 0xffff;
    // Stops at the first instruction that is not a capability, so the bulk of the module is never
    // walked. It also guards the reads of words[i + 1] below against a truncated module, and since
    // count must be 2 the loop is sure to advance.
    if (opcode != kOpCapability || count != 2 || i + 1 >= words.size()) break;
    for (const Need& n : kNeeds) {
      // The member pointer picks the feature's flag out of the struct. Two capabilities, 34 and
      // 45, share imageCubeArray, so the scan matches on the capability and not on the feature.
      if (n.capability == words[i + 1] && features.*n.feature == 0) return n.name;
    }
    // Passed in as its own flag because the core feature struct has no member for it.
    if (words[i + 1] == kDemoteToHelperInvocation && !demoteToHelper) return "shaderDemoteToHelperInvocation";
    // Half floats need shaderFloat16 (and 16-bit storage in buffers), which the device
    // never enables.
    if (words[i + 1] == kFloat16) return "shaderFloat16";
    i += count;
  }
  return std::nullopt;
}

// True when the module declares a 1D image type that is not a storage image, whether or not a
// variable uses it. Type declarations come after the capabilities, names and decorations, so this
// walks the instructions through the whole module instead of stopping early like
// MissingShaderFeature.
bool DeclaresSampledOneDImage(std::span<const uint32_t> words) {
  // OpTypeImage: result, sampled type, Dim (0 for 1D), depth, arrayed, multisampled,
  // Sampled (2 for a storage image).
  constexpr uint32_t kOpTypeImage = 25;
  for (size_t i = 5; i < words.size();) {
    const uint32_t count = words[i] >> 16, opcode = words[i] & 0xffff;
    // A length of zero is malformed and would keep the loop on the same word forever.
    if (count == 0) break;
    // Offsets count from the instruction's first word, so the result id is at i + 1, Dim at i + 3
    // and Sampled at i + 7. Nine words are the shortest legal form, ending with the image format
    // at i + 8, and the bounds test keeps a cut-off instruction from being read past the end.
    // Sampled may be 0, known only at run time, or 1; both count as sampled here.
    if (opcode == kOpTypeImage && count >= 9 && i + 8 < words.size() && words[i + 3] == 0 && words[i + 7] != 2) {
      return true;
    }
    i += count;
  }
  return false;
}

}  // namespace strova::hal::vulkan
