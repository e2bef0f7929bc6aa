/*
 * Turns the GPU enumerations into display text and answers size and layout questions about vertex,
 * index and texture formats. Everything here is a pure function of its argument: no state is
 * shared, and calls can come in any order. The enum overloads of ToString return views of string
 * literals, while the ShaderStage overload builds a new string because it joins several names. The
 * texture queries lean on two things outside their own bodies, the spelling of the format names
 * and the numeric order of TextureFormat, so edits to either can change their answers.
 */
#include "proxel/types.h"

namespace proxel {
namespace {

// Shared fallback for the ToString overloads. It views a string literal, so returning it from a
// function leaves nothing dangling.
constexpr std::string_view kUnknown = "Unknown";

}  // namespace

// Display names equal the member names except where a name starts with a digit or the
// compiler names are written in capitals; those cases are spelled out.
#define NAME(E, m) \
  case E::m:       \
    return #m

// The pattern the single-value overloads follow: one case per member and no default label, so a
// compiler that warns about unhandled enumerators can point at a member added to the enum but not
// here. The returned view refers to static storage, so callers may keep it without copying.
std::string_view ToString(DeviceType v) {
  switch (v) {
    NAME(DeviceType, Other);
    NAME(DeviceType, IntegratedGPU);
    NAME(DeviceType, DiscreteGPU);
    NAME(DeviceType, VirtualGPU);
    NAME(DeviceType, CPU);
  }
  // Reached for numbers that are not members. An enum with a fixed underlying type can legally
  // hold such a value, for example static_cast<DeviceType>(9), so the return after the switch is
  // needed and not just there to quiet the compiler.
  return kUnknown;
}

// Value 0 is a real member here, so a zero-initialised Backend displays as "Empty" and not as
// "Undefined" or "Unknown".
std::string_view ToString(Backend v) {
  switch (v) {
    NAME(Backend, Empty);
    NAME(Backend, Vulkan);
    NAME(Backend, Metal);
    NAME(Backend, DX12);
    NAME(Backend, GL);
    NAME(Backend, BrowserWebGPU);
  }
  return kUnknown;
}

std::string_view ToString(Dx12ShaderCompiler v) {
  switch (v) {
    // Written by hand because NAME would stringize the member and give "Fxc".
    case Dx12ShaderCompiler::Fxc: return "FXC";
    case Dx12ShaderCompiler::Dxc: return "DXC";
  }
  return kUnknown;
}

// GLBackend::GL and Backend::GL both display as "GL". Only the argument type selects the overload,
// so the text alone does not tell which enum it came from.
std::string_view ToString(GLBackend v) {
  switch (v) {
    NAME(GLBackend, GL);
    NAME(GLBackend, GLES);
  }
  return kUnknown;
}

// Undefined is a member with the value 0, so an unset LoadOp displays as "Undefined"; "Unknown" is
// left for numbers from 3 up.
std::string_view ToString(LoadOp v) {
  switch (v) {
    NAME(LoadOp, Undefined);
    NAME(LoadOp, Load);
    NAME(LoadOp, Clear);
  }
  return kUnknown;
}

std::string_view ToString(StoreOp v) {
  switch (v) {
    NAME(StoreOp, Undefined);
    NAME(StoreOp, Store);
    NAME(StoreOp, Discard);
  }
  return kUnknown;
}

std::string_view ToString(PresentMode v) {
  switch (v) {
    NAME(PresentMode, Undefined);
    NAME(PresentMode, Fifo);
    NAME(PresentMode, FifoRelaxed);
    NAME(PresentMode, Immediate);
    NAME(PresentMode, Mailbox);
  }
  return kUnknown;
}

// A zero value displays as "Auto", since this enum has no Undefined member.
std::string_view ToString(CompositeAlphaMode v) {
  switch (v) {
    NAME(CompositeAlphaMode, Auto);
    NAME(CompositeAlphaMode, Opaque);
    NAME(CompositeAlphaMode, Premultiplied);
    NAME(CompositeAlphaMode, Unpremultiplied);
    NAME(CompositeAlphaMode, Inherit);
  }
  return kUnknown;
}

std::string_view ToString(TextureDimension v) {
  switch (v) {
    NAME(TextureDimension, Undefined);
    // NAME would include the k prefix and give "k1D", so the three digit names are spelled out.
    case TextureDimension::k1D: return "1D";
    case TextureDimension::k2D: return "2D";
    case TextureDimension::k3D: return "3D";
  }
  return kUnknown;
}

// The numbering differs from TextureDimension: 3 is "2DArray" here but "3D" there, and k3D is 6
// here. Casting a number from one enum to the other would therefore display a different shape.
std::string_view ToString(TextureViewDimension v) {
  switch (v) {
    NAME(TextureViewDimension, Undefined);
    case TextureViewDimension::k1D: return "1D";
    case TextureViewDimension::k2D: return "2D";
    case TextureViewDimension::k2DArray: return "2DArray";
    NAME(TextureViewDimension, Cube);
    NAME(TextureViewDimension, CubeArray);
    case TextureViewDimension::k3D: return "3D";
  }
  return kUnknown;
}

std::string_view ToString(TextureAspect v) {
  switch (v) {
    NAME(TextureAspect, Undefined);
    NAME(TextureAspect, All);
    NAME(TextureAspect, StencilOnly);
    NAME(TextureAspect, DepthOnly);
  }
  return kUnknown;
}

std::string_view ToString(TextureSampleType v) {
  switch (v) {
    NAME(TextureSampleType, Undefined);
    NAME(TextureSampleType, Float);
    NAME(TextureSampleType, UnfilterableFloat);
    NAME(TextureSampleType, Depth);
    NAME(TextureSampleType, Sint);
    NAME(TextureSampleType, Uint);
  }
  return kUnknown;
}

std::string_view ToString(SamplerBindingType v) {
  switch (v) {
    NAME(SamplerBindingType, Undefined);
    NAME(SamplerBindingType, Filtering);
    NAME(SamplerBindingType, NonFiltering);
    NAME(SamplerBindingType, Comparison);
  }
  return kUnknown;
}

std::string_view ToString(BufferBindingType v) {
  switch (v) {
    NAME(BufferBindingType, Undefined);
    NAME(BufferBindingType, Uniform);
    NAME(BufferBindingType, Storage);
    NAME(BufferBindingType, ReadOnlyStorage);
  }
  return kUnknown;
}

std::string_view ToString(StorageTextureAccess v) {
  switch (v) {
    NAME(StorageTextureAccess, Undefined);
    NAME(StorageTextureAccess, WriteOnly);
    NAME(StorageTextureAccess, ReadOnly);
    NAME(StorageTextureAccess, ReadWrite);
  }
  return kUnknown;
}

std::string_view ToString(AddressMode v) {
  switch (v) {
    NAME(AddressMode, Undefined);
    NAME(AddressMode, ClampToEdge);
    NAME(AddressMode, Repeat);
    NAME(AddressMode, MirrorRepeat);
  }
  return kUnknown;
}

std::string_view ToString(FilterMode v) {
  switch (v) {
    NAME(FilterMode, Undefined);
    NAME(FilterMode, Nearest);
    NAME(FilterMode, Linear);
  }
  return kUnknown;
}

// Never is 1 and Undefined is 0, so a comparison that was left unset can be told apart in the
// output from one that is set to reject everything.
std::string_view ToString(CompareFunction v) {
  switch (v) {
    NAME(CompareFunction, Undefined);
    NAME(CompareFunction, Never);
    NAME(CompareFunction, Less);
    NAME(CompareFunction, Equal);
    NAME(CompareFunction, LessEqual);
    NAME(CompareFunction, Greater);
    NAME(CompareFunction, NotEqual);
    NAME(CompareFunction, GreaterEqual);
    NAME(CompareFunction, Always);
  }
  return kUnknown;
}

std::string_view ToString(BlendFactor v) {
  switch (v) {
    NAME(BlendFactor, Undefined);
    NAME(BlendFactor, Zero);
    NAME(BlendFactor, One);
    NAME(BlendFactor, Src);
    NAME(BlendFactor, OneMinusSrc);
    NAME(BlendFactor, SrcAlpha);
    NAME(BlendFactor, OneMinusSrcAlpha);
    NAME(BlendFactor, Dst);
    NAME(BlendFactor, OneMinusDst);
    NAME(BlendFactor, DstAlpha);
    NAME(BlendFactor, OneMinusDstAlpha);
    NAME(BlendFactor, SrcAlphaSaturated);
    NAME(BlendFactor, Constant);
    NAME(BlendFactor, OneMinusConstant);
  }
  return kUnknown;
}

std::string_view ToString(BlendOperation v) {
  switch (v) {
    NAME(BlendOperation, Undefined);
    NAME(BlendOperation, Add);
    NAME(BlendOperation, Subtract);
    NAME(BlendOperation, ReverseSubtract);
    NAME(BlendOperation, Min);
    NAME(BlendOperation, Max);
  }
  return kUnknown;
}

std::string_view ToString(PrimitiveTopology v) {
  switch (v) {
    NAME(PrimitiveTopology, Undefined);
    NAME(PrimitiveTopology, PointList);
    NAME(PrimitiveTopology, LineList);
    NAME(PrimitiveTopology, LineStrip);
    NAME(PrimitiveTopology, TriangleList);
    NAME(PrimitiveTopology, TriangleStrip);
  }
  return kUnknown;
}

std::string_view ToString(FrontFace v) {
  switch (v) {
    NAME(FrontFace, Undefined);
    NAME(FrontFace, CCW);
    NAME(FrontFace, CW);
  }
  return kUnknown;
}

// "None" is the member with value 1, an explicit choice not to cull, and is distinct from
// "Undefined", which is 0.
std::string_view ToString(CullMode v) {
  switch (v) {
    NAME(CullMode, Undefined);
    NAME(CullMode, None);
    NAME(CullMode, Front);
    NAME(CullMode, Back);
  }
  return kUnknown;
}

std::string_view ToString(IndexFormat v) {
  switch (v) {
    NAME(IndexFormat, Undefined);
    NAME(IndexFormat, Uint16);
    NAME(IndexFormat, Uint32);
  }
  return kUnknown;
}

std::string_view ToString(VertexStepMode v) {
  switch (v) {
    NAME(VertexStepMode, Undefined);
    NAME(VertexStepMode, VertexBufferNotUsed);
    NAME(VertexStepMode, Vertex);
    NAME(VertexStepMode, Instance);
  }
  return kUnknown;
}

// These names are more than display text: IsSrgb tests them for the suffix "Srgb". A format added
// to the enum without a case here displays as "Unknown", and IsSrgb then returns false for it even
// if it is an sRGB format.
std::string_view ToString(TextureFormat v) {
  switch (v) {
    NAME(TextureFormat, Undefined);
    NAME(TextureFormat, R8Unorm);
    NAME(TextureFormat, R8Snorm);
    NAME(TextureFormat, R8Uint);
    NAME(TextureFormat, R8Sint);
    NAME(TextureFormat, R16Unorm);
    NAME(TextureFormat, R16Snorm);
    NAME(TextureFormat, R16Uint);
    NAME(TextureFormat, R16Sint);
    NAME(TextureFormat, R16Float);
    NAME(TextureFormat, RG8Unorm);
    NAME(TextureFormat, RG8Snorm);
    NAME(TextureFormat, RG8Uint);
    NAME(TextureFormat, RG8Sint);
    NAME(TextureFormat, R32Float);
    NAME(TextureFormat, R32Uint);
    NAME(TextureFormat, R32Sint);
    NAME(TextureFormat, RG16Unorm);
    NAME(TextureFormat, RG16Snorm);
    NAME(TextureFormat, RG16Uint);
    NAME(TextureFormat, RG16Sint);
    NAME(TextureFormat, RG16Float);
    NAME(TextureFormat, RGBA8Unorm);
    NAME(TextureFormat, RGBA8UnormSrgb);
    NAME(TextureFormat, RGBA8Snorm);
    NAME(TextureFormat, RGBA8Uint);
    NAME(TextureFormat, RGBA8Sint);
    NAME(TextureFormat, BGRA8Unorm);
    NAME(TextureFormat, BGRA8UnormSrgb);
    NAME(TextureFormat, RGB10A2Uint);
    NAME(TextureFormat, RGB10A2Unorm);
    NAME(TextureFormat, RG11B10Ufloat);
    NAME(TextureFormat, RGB9E5Ufloat);
    NAME(TextureFormat, RG32Float);
    NAME(TextureFormat, RG32Uint);
    NAME(TextureFormat, RG32Sint);
    NAME(TextureFormat, RGBA16Unorm);
    NAME(TextureFormat, RGBA16Snorm);
    NAME(TextureFormat, RGBA16Uint);
    NAME(TextureFormat, RGBA16Sint);
    NAME(TextureFormat, RGBA16Float);
    NAME(TextureFormat, RGBA32Float);
    NAME(TextureFormat, RGBA32Uint);
    NAME(TextureFormat, RGBA32Sint);
    NAME(TextureFormat, Stencil8);
    NAME(TextureFormat, Depth16Unorm);
    NAME(TextureFormat, Depth24Plus);
    NAME(TextureFormat, Depth24PlusStencil8);
    NAME(TextureFormat, Depth32Float);
    NAME(TextureFormat, Depth32FloatStencil8);
    NAME(TextureFormat, BC1RGBAUnorm);
    NAME(TextureFormat, BC1RGBAUnormSrgb);
    NAME(TextureFormat, BC2RGBAUnorm);
    NAME(TextureFormat, BC2RGBAUnormSrgb);
    NAME(TextureFormat, BC3RGBAUnorm);
    NAME(TextureFormat, BC3RGBAUnormSrgb);
    NAME(TextureFormat, BC4RUnorm);
    NAME(TextureFormat, BC4RSnorm);
    NAME(TextureFormat, BC5RGUnorm);
    NAME(TextureFormat, BC5RGSnorm);
    NAME(TextureFormat, BC6HRGBUfloat);
    NAME(TextureFormat, BC6HRGBFloat);
    NAME(TextureFormat, BC7RGBAUnorm);
    NAME(TextureFormat, BC7RGBAUnormSrgb);
    NAME(TextureFormat, ETC2RGB8Unorm);
    NAME(TextureFormat, ETC2RGB8UnormSrgb);
    NAME(TextureFormat, ETC2RGB8A1Unorm);
    NAME(TextureFormat, ETC2RGB8A1UnormSrgb);
    NAME(TextureFormat, ETC2RGBA8Unorm);
    NAME(TextureFormat, ETC2RGBA8UnormSrgb);
    NAME(TextureFormat, EACR11Unorm);
    NAME(TextureFormat, EACR11Snorm);
    NAME(TextureFormat, EACRG11Unorm);
    NAME(TextureFormat, EACRG11Snorm);
    NAME(TextureFormat, ASTC4x4Unorm);
    NAME(TextureFormat, ASTC4x4UnormSrgb);
    NAME(TextureFormat, ASTC5x4Unorm);
    NAME(TextureFormat, ASTC5x4UnormSrgb);
    NAME(TextureFormat, ASTC5x5Unorm);
    NAME(TextureFormat, ASTC5x5UnormSrgb);
    NAME(TextureFormat, ASTC6x5Unorm);
    NAME(TextureFormat, ASTC6x5UnormSrgb);
    NAME(TextureFormat, ASTC6x6Unorm);
    NAME(TextureFormat, ASTC6x6UnormSrgb);
    NAME(TextureFormat, ASTC8x5Unorm);
    NAME(TextureFormat, ASTC8x5UnormSrgb);
    NAME(TextureFormat, ASTC8x6Unorm);
    NAME(TextureFormat, ASTC8x6UnormSrgb);
    NAME(TextureFormat, ASTC8x8Unorm);
    NAME(TextureFormat, ASTC8x8UnormSrgb);
    NAME(TextureFormat, ASTC10x5Unorm);
    NAME(TextureFormat, ASTC10x5UnormSrgb);
    NAME(TextureFormat, ASTC10x6Unorm);
    NAME(TextureFormat, ASTC10x6UnormSrgb);
    NAME(TextureFormat, ASTC10x8Unorm);
    NAME(TextureFormat, ASTC10x8UnormSrgb);
    NAME(TextureFormat, ASTC10x10Unorm);
    NAME(TextureFormat, ASTC10x10UnormSrgb);
    NAME(TextureFormat, ASTC12x10Unorm);
    NAME(TextureFormat, ASTC12x10UnormSrgb);
    NAME(TextureFormat, ASTC12x12Unorm);
    NAME(TextureFormat, ASTC12x12UnormSrgb);
  }
  return kUnknown;
}

// A new member needs a case here and another in Size(VertexFormat); without the second, its size
// comes out as 0.
std::string_view ToString(VertexFormat v) {
  switch (v) {
    NAME(VertexFormat, Undefined);
    NAME(VertexFormat, Uint8x2);
    NAME(VertexFormat, Uint8x4);
    NAME(VertexFormat, Sint8x2);
    NAME(VertexFormat, Sint8x4);
    NAME(VertexFormat, Unorm8x2);
    NAME(VertexFormat, Unorm8x4);
    NAME(VertexFormat, Snorm8x2);
    NAME(VertexFormat, Snorm8x4);
    NAME(VertexFormat, Uint16x2);
    NAME(VertexFormat, Uint16x4);
    NAME(VertexFormat, Sint16x2);
    NAME(VertexFormat, Sint16x4);
    NAME(VertexFormat, Unorm16x2);
    NAME(VertexFormat, Unorm16x4);
    NAME(VertexFormat, Snorm16x2);
    NAME(VertexFormat, Snorm16x4);
    NAME(VertexFormat, Float16x2);
    NAME(VertexFormat, Float16x4);
    NAME(VertexFormat, Float32);
    NAME(VertexFormat, Float32x2);
    NAME(VertexFormat, Float32x3);
    NAME(VertexFormat, Float32x4);
    NAME(VertexFormat, Uint32);
    NAME(VertexFormat, Uint32x2);
    NAME(VertexFormat, Uint32x3);
    NAME(VertexFormat, Uint32x4);
    NAME(VertexFormat, Sint32);
    NAME(VertexFormat, Sint32x2);
    NAME(VertexFormat, Sint32x3);
    NAME(VertexFormat, Sint32x4);
    NAME(VertexFormat, Unorm1010102);
  }
  return kUnknown;
}

// The switch compares the whole value and does not test bits one by one, so an empty or combined
// value matches no case. DepthClipControl is 1 and Depth32FloatStencil8 is 2, but the combination
// 3 gives "Unknown". To print a set, pass its bits singly.
std::string_view ToString(Feature v) {
  switch (v) {
    NAME(Feature, DepthClipControl);
    NAME(Feature, Depth32FloatStencil8);
    NAME(Feature, TextureCompressionBC);
    NAME(Feature, TextureCompressionETC2);
    NAME(Feature, TextureCompressionASTC);
    NAME(Feature, IndirectFirstInstance);
    NAME(Feature, ShaderF16);
    NAME(Feature, RG11B10UfloatRenderable);
    NAME(Feature, BGRA8UnormStorage);
    NAME(Feature, Float32Filterable);
    NAME(Feature, TimestampQuery);
    NAME(Feature, PipelineStatisticsQuery);
    NAME(Feature, MultiDrawIndirect);
    NAME(Feature, MultiDrawIndirectCount);
    NAME(Feature, PushConstants);
    NAME(Feature, TextureAdapterSpecificFormatFeatures);
    NAME(Feature, ShaderFloat64);
    NAME(Feature, VertexAttribute64bit);
    NAME(Feature, SubgroupOperations);
    NAME(Feature, SubgroupBarrier);
  }
  return kUnknown;
}
#undef NAME

// Returns an owning string, since a combination has no single literal to point at. Examples: 3
// gives "Vertex|Fragment", 7 gives "Vertex|Fragment|Compute", 9 gives "Vertex" because bit 8 has
// no name, and 8 alone gives "Unknown".
std::string ToString(ShaderStage v) {
  const uint32_t bits = base::ToUnderlying(v);
  // The empty set must be answered before the names are collected. Later on, an empty string means
  // that only unnamed bits were set, which is a different result.
  if (bits == 0) return "None";
  std::string out;
  // Appends one name if its bit is set. The separator goes in front of a name and only when text
  // is already present, so there is no leading or trailing "|".
  auto add = [&](ShaderStage bit, std::string_view name) {
    if ((v & bit) == ShaderStage::None) return;
    if (!out.empty()) out += '|';
    out += name;
  };
  // The order of these calls fixes the order of the names in the output. VertexFragment and All
  // are combinations of these bits and need no calls of their own.
  add(ShaderStage::Vertex, "Vertex");
  add(ShaderStage::Fragment, "Fragment");
  add(ShaderStage::Compute, "Compute");
  // The value was nonzero, yet none of the three stage bits was set.
  if (out.empty()) return std::string(kUnknown);
  return out;
}

// The size is the component count times the component width: Snorm16x4 is 4 x 2 = 8 bytes and
// Float32x3 is 3 x 4 = 12. The cases are grouped by that total, so formats of different component
// types share a branch.
uint64_t Size(VertexFormat v) {
  switch (v) {
    case VertexFormat::Uint8x2:
    case VertexFormat::Sint8x2:
    case VertexFormat::Unorm8x2:
    case VertexFormat::Snorm8x2:
      return 2;
    case VertexFormat::Uint8x4:
    case VertexFormat::Sint8x4:
    case VertexFormat::Unorm8x4:
    case VertexFormat::Snorm8x4:
    case VertexFormat::Uint16x2:
    case VertexFormat::Sint16x2:
    case VertexFormat::Unorm16x2:
    case VertexFormat::Snorm16x2:
    case VertexFormat::Float16x2:
    case VertexFormat::Float32:
    case VertexFormat::Uint32:
    case VertexFormat::Sint32:
    // The packed exception to the count-times-width rule: 10 + 10 + 10 + 2 bits make 32 bits, or 4
    // bytes.
    case VertexFormat::Unorm1010102:
      return 4;
    case VertexFormat::Uint16x4:
    case VertexFormat::Sint16x4:
    case VertexFormat::Unorm16x4:
    case VertexFormat::Snorm16x4:
    case VertexFormat::Float16x4:
    case VertexFormat::Float32x2:
    case VertexFormat::Uint32x2:
    case VertexFormat::Sint32x2:
      return 8;
    case VertexFormat::Float32x3:
    case VertexFormat::Uint32x3:
    case VertexFormat::Sint32x3:
      return 12;
    case VertexFormat::Float32x4:
    case VertexFormat::Uint32x4:
    case VertexFormat::Sint32x4:
      return 16;
    // Listed although the final return gives the same result, which keeps the switch complete
    // without a default label.
    case VertexFormat::Undefined:
      return 0;
  }
  return 0;
}

// Multiply by an index count to get a byte length: 6 indices take 12 bytes as Uint16 and 24 as
// Uint32. Check for 0 before dividing by the result, since Undefined and non-members return it.
uint64_t Size(IndexFormat v) {
  switch (v) {
    case IndexFormat::Uint16:
      return 2;
    case IndexFormat::Uint32:
      return 4;
    case IndexFormat::Undefined:
      return 0;
  }
  return 0;
}

// The default label means a newly added depth format is reported as having no depth until it is
// listed here, with no warning about an unhandled enumerator.
bool HasDepth(TextureFormat v) {
  switch (v) {
    case TextureFormat::Depth16Unorm:
    case TextureFormat::Depth24Plus:
    case TextureFormat::Depth24PlusStencil8:
    case TextureFormat::Depth32Float:
    case TextureFormat::Depth32FloatStencil8:
      return true;
    default:
      return false;
  }
}

// Depth24PlusStencil8 and Depth32FloatStencil8 appear both here and in HasDepth, because they
// carry both aspects. Stencil8 appears only here.
bool HasStencil(TextureFormat v) {
  switch (v) {
    case TextureFormat::Stencil8:
    case TextureFormat::Depth24PlusStencil8:
    case TextureFormat::Depth32FloatStencil8:
      return true;
    default:
      return false;
  }
}

// Derived from the two lists, so a format added to either is picked up without a change here. At
// present it is true for the values 44 to 49.
bool IsDepthStencil(TextureFormat v) { return HasDepth(v) || HasStencil(v); }

// Relies on the sRGB members, and no others, having names that end in "Srgb": RGBA8UnormSrgb
// matches and RGBA8Unorm does not. A non-member displays as "Unknown" and so gives false.
bool IsSrgb(TextureFormat v) { return ToString(v).ends_with("Srgb"); }

// Works in three steps whose order matters: the 8-byte formats are picked out by name, the other
// 4x4 formats by a numeric range, and ASTC by a second range with a table. To size an image, round
// each dimension up to whole blocks: 10 x 10 texels in BC1 need 3 x 3 blocks, or 72 bytes.
std::optional<TextureBlock> CompressedBlock(TextureFormat v) {
  using F = TextureFormat;
  // TextureFormat has uint32_t as its underlying type, so the conversion loses nothing and n can
  // be compared with the member numbers below.
  const uint32_t n = static_cast<uint32_t>(v);
  switch (v) {
    // 64-bit blocks: BC1, BC4, ETC2 RGB and RGB with 1-bit alpha, EAC R11.
    case F::BC1RGBAUnorm: case F::BC1RGBAUnormSrgb: case F::BC4RUnorm: case F::BC4RSnorm:
    case F::ETC2RGB8Unorm: case F::ETC2RGB8UnormSrgb: case F::ETC2RGB8A1Unorm: case F::ETC2RGB8A1UnormSrgb:
    case F::EACR11Unorm: case F::EACR11Snorm:
      return TextureBlock{8, 4, 4};
    default:
      break;
  }
  // Covers the values 50 to 73, which include the 8-byte formats too; the switch above must return
  // for those first, or they would be given 16 bytes. The test also depends on the BC, ETC2 and
  // EAC members staying contiguous, as an unrelated format numbered inside the range would be
  // reported as compressed.
  if (n >= static_cast<uint32_t>(F::BC1RGBAUnorm) && n <= static_cast<uint32_t>(F::EACRG11Snorm)) {
    return TextureBlock{16, 4, 4};
  }
  // Covers the values 74 to 101, 28 formats in 14 pairs, which matches the 14 table entries. A
  // member added to the range without a table entry would shift the lookup or run past its end.
  if (n >= static_cast<uint32_t>(F::ASTC4x4Unorm) && n <= static_cast<uint32_t>(F::ASTC12x12UnormSrgb)) {
    // Pairs of formats (Unorm, UnormSrgb) in the order of their block sizes.
    static constexpr uint8_t kAstc[][2] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
                                           {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    // Integer division sends both members of a pair to one entry. ASTC8x6Unorm is 86 and
    // ASTC8x6UnormSrgb is 87; (86 - 74) / 2 and (87 - 74) / 2 are both 6, the entry {8, 6}.
    const auto& b = kAstc[(n - static_cast<uint32_t>(F::ASTC4x4Unorm)) / 2];
    // An ASTC block takes 16 bytes whatever its footprint, so only width and height come from the
    // table. Larger footprints mean fewer bits per texel: 8 for 4x4, but under 1 for 12x12.
    return TextureBlock{16, b[0], b[1]};
  }
  // Uncompressed formats, Undefined and non-members end here. Callers must test the optional
  // before reading a block from it.
  return std::nullopt;
}

}  // namespace proxel
