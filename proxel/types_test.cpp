/*
 * Pins the graphics enums of types.h: their storage widths, numbers, display names and the helpers
 * that read them. Widths, and the numbers of enums without display names, are checked by
 * static_assert, so a mismatch there stops the build, while names and helper results are checked
 * when the tests run. Most plain enums go through one shared table checker, which compares each
 * row with ToString and fmt and then probes the first number after the table. Vertex formats,
 * index sizes, shader stages, bit sets and texture format queries have tables or checks of their
 * own. The tests share no mutable state and can run in any order.
 */
#include "proxel/types.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace proxel {
namespace {

// Storage widths are part of the contract.
static_assert(std::is_same_v<std::underlying_type_t<DeviceType>, uint8_t>);
// is_same_v compares the exact type, so a signed type of the same width would fail as well as a
// wider or narrower one.
static_assert(std::is_same_v<std::underlying_type_t<Backend>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<Dx12ShaderCompiler>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<GLBackend>, uint8_t>);
// From here the widths are mixed: the uint32_t entries take four bytes each, so swapping one for
// uint8_t would change the layout of any struct that holds it.
static_assert(std::is_same_v<std::underlying_type_t<LoadOp>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<StoreOp>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<PresentMode>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<CompositeAlphaMode>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<TextureDimension>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<TextureViewDimension>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<TextureAspect>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<TextureSampleType>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<SamplerBindingType>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<BufferBindingType>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<StorageTextureAccess>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<AddressMode>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<FilterMode>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<CompareFunction>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<BlendFactor>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<BlendOperation>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<PrimitiveTopology>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<FrontFace>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<CullMode>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<IndexFormat>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<VertexStepMode>, uint32_t>);
// PowerPreference and MemoryHints are one byte wide, unlike their neighbours in this list.
static_assert(std::is_same_v<std::underlying_type_t<PowerPreference>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<MemoryHints>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<StencilOperation>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<MipmapFilterMode>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<BufferMapState>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<SurfaceStatus>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<MapMode>, uint32_t>);
// The usage sets are 64 bits wide. The ContainsUnknownBits test below relies on this when it casts
// a value with bit 63 set.
static_assert(std::is_same_v<std::underlying_type_t<TextureUsage>, uint64_t>);
static_assert(std::is_same_v<std::underlying_type_t<BufferUsage>, uint64_t>);
static_assert(std::is_same_v<std::underlying_type_t<ColorWriteMask>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<ShaderStage>, uint32_t>);
// Backends fits in a byte because its highest bit in use is 32, from Backend number 5.
static_assert(std::is_same_v<std::underlying_type_t<Backends>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<InstanceFlags>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<TextureFormat>, uint32_t>);
static_assert(std::is_same_v<std::underlying_type_t<VertexFormat>, uint32_t>);
// Feature needs the 64-bit width for the casts of bit 63 and of all ones in its name test. A
// narrower type would cut those values down before ToString saw them.
static_assert(std::is_same_v<std::underlying_type_t<Feature>, uint64_t>);

// Types without display names stay unnamed, so fmt cannot print them by accident.
static_assert(base::ToUnderlying(PowerPreference::None) == 0);
static_assert(base::ToUnderlying(PowerPreference::LowPower) == 1);
static_assert(base::ToUnderlying(PowerPreference::HighPerformance) == 2);
// The negation makes this a guard: giving PowerPreference display names breaks the build here, and
// its checks then belong in a name table like the ones below.
static_assert(!base::NamedEnum<PowerPreference>);
static_assert(base::ToUnderlying(MemoryHints::Performance) == 0);
static_assert(base::ToUnderlying(MemoryHints::MemoryUsage) == 1);
static_assert(!base::NamedEnum<MemoryHints>);
// Zero is Undefined and the real operations start at 1, so a value-initialized StencilOperation
// differs from Keep and from Zero, which is 2.
static_assert(base::ToUnderlying(StencilOperation::Undefined) == 0);
static_assert(base::ToUnderlying(StencilOperation::Keep) == 1);
static_assert(base::ToUnderlying(StencilOperation::Zero) == 2);
static_assert(base::ToUnderlying(StencilOperation::Replace) == 3);
static_assert(base::ToUnderlying(StencilOperation::Invert) == 4);
static_assert(base::ToUnderlying(StencilOperation::IncrementClamp) == 5);
static_assert(base::ToUnderlying(StencilOperation::DecrementClamp) == 6);
static_assert(base::ToUnderlying(StencilOperation::IncrementWrap) == 7);
static_assert(base::ToUnderlying(StencilOperation::DecrementWrap) == 8);
static_assert(!base::NamedEnum<StencilOperation>);
// Nearest and Linear carry the same numbers, 1 and 2, as in FilterMode below, but the two are
// separate types and MipmapFilterMode has no display names.
static_assert(base::ToUnderlying(MipmapFilterMode::Undefined) == 0);
static_assert(base::ToUnderlying(MipmapFilterMode::Nearest) == 1);
static_assert(base::ToUnderlying(MipmapFilterMode::Linear) == 2);
static_assert(!base::NamedEnum<MipmapFilterMode>);
// Unmapped is zero, so a value-initialized BufferMapState starts out as unmapped.
static_assert(base::ToUnderlying(BufferMapState::Unmapped) == 0);
static_assert(base::ToUnderlying(BufferMapState::Pending) == 1);
static_assert(base::ToUnderlying(BufferMapState::Mapped) == 2);
static_assert(!base::NamedEnum<BufferMapState>);
// Good is zero, which makes a plain comparison with zero on the raw number mean success. The
// numbers run on without gaps to Unknown at 5, an ordinary member and not a fallback for numbers
// out of range.
static_assert(base::ToUnderlying(SurfaceStatus::Good) == 0);
static_assert(base::ToUnderlying(SurfaceStatus::Suboptimal) == 1);
static_assert(base::ToUnderlying(SurfaceStatus::Timeout) == 2);
static_assert(base::ToUnderlying(SurfaceStatus::Outdated) == 3);
static_assert(base::ToUnderlying(SurfaceStatus::Lost) == 4);
static_assert(base::ToUnderlying(SurfaceStatus::Unknown) == 5);
static_assert(!base::NamedEnum<SurfaceStatus>);
// Read and Write sit on separate bits, 1 and 2, so neither number contains the other and zero is
// left for no access.
static_assert(base::ToUnderlying(MapMode::None) == 0);
static_assert(base::ToUnderlying(MapMode::Read) == 1);
static_assert(base::ToUnderlying(MapMode::Write) == 2);
static_assert(!base::NamedEnum<MapMode>);

// One expected row for ExpectNames. It is an aggregate filled from braces by position, so the
// field order must match the tables: member, number, name.
template <class E>
struct NameRow {
  E value;
  // Signed 64 bits hold every number listed in the tables, from the uint8_t enums up to the
  // feature bit 524288. A row for bit 63 would not fit, and the braces would reject it as a
  // narrowing conversion.
  int64_t number;
  // Only a view. The tables fill it from string literals, which live for the whole program, so
  // nothing has to own the text.
  std::string_view name;
};

// Checks every member's number and display name (directly and through fmt), then that
// `past`, the first value after the table, is "Unknown".
template <class E>
void ExpectNames(std::initializer_list<NameRow<E>> rows, std::underlying_type_t<E> past) {
  // Rows are checked independently with EXPECT macros, so one wrong row is reported and the
  // remaining ones still run.
  for (const auto& r : rows) {
    // Adds the row's name to any failure below. Without it, each failure would point at the same
    // line of this helper and not tell which member was wrong.
    SCOPED_TRACE(r.name);
    // The cast gives both sides one signed type, which avoids a signed/unsigned comparison and
    // makes one-byte enums print as numbers in a failure, not as characters.
    EXPECT_EQ(static_cast<int64_t>(base::ToUnderlying(r.value)), r.number);
    EXPECT_EQ(ToString(r.value), r.name);
    // Goes through the fmt formatter, a separate path from the direct call, so a missing or
    // differing formatter is caught here even when ToString is right.
    EXPECT_EQ(fmt::format("{}", r.value), r.name);
  }
  // The cast is well defined because these enums have a fixed underlying type and so may hold any
  // number of that type. It also catches a member appended without a row: its name would come back
  // here instead of the fallback.
  EXPECT_EQ(ToString(static_cast<E>(past)), "Unknown");
}

// Rows run from 0 to 4, so 5 is the probe. When a member is appended, add its row and raise the
// last argument together.
TEST(ProxelNamesTest, DeviceType) {
  // The enum type must be spelled out, since neither the nested braces nor the underlying_type_t
  // parameter lets the compiler deduce it.
  ExpectNames<DeviceType>(
      {
          {DeviceType::Other, 0, "Other"},
          {DeviceType::IntegratedGPU, 1, "IntegratedGPU"},
          {DeviceType::DiscreteGPU, 2, "DiscreteGPU"},
          {DeviceType::VirtualGPU, 3, "VirtualGPU"},
          {DeviceType::CPU, 4, "CPU"},
      },
      5);
}

// These numbers are also bit positions: the NamedValues test shifts 1 by them to get the matching
// Backends bit. Renumbering a member here therefore moves its bit there too.
TEST(ProxelNamesTest, Backend) {
  ExpectNames<Backend>(
      {
          {Backend::Empty, 0, "Empty"},
          {Backend::Vulkan, 1, "Vulkan"},
          {Backend::Metal, 2, "Metal"},
          {Backend::DX12, 3, "DX12"},
          {Backend::GL, 4, "GL"},
          {Backend::BrowserWebGPU, 5, "BrowserWebGPU"},
      },
      6);
}

// The display names are upper case although the members are spelled Fxc and Dxc, so the text
// cannot be derived from the identifier.
TEST(ProxelNamesTest, Dx12ShaderCompiler) {
  ExpectNames<Dx12ShaderCompiler>(
      {
          {Dx12ShaderCompiler::Fxc, 0, "FXC"},
          {Dx12ShaderCompiler::Dxc, 1, "DXC"},
      },
      2);
}

// Zero is a real choice here, GL, and there is no Undefined member, so a value-initialized
// GLBackend already selects something.
TEST(ProxelNamesTest, GLBackend) {
  ExpectNames<GLBackend>(
      {
          {GLBackend::GL, 0, "GL"},
          {GLBackend::GLES, 1, "GLES"},
      },
      2);
}

// LoadOp reserves zero for Undefined, as do many of the enums below, which lets a zeroed field be
// told apart from a deliberate Load or Clear.
TEST(ProxelNamesTest, LoadOp) {
  ExpectNames<LoadOp>(
      {
          {LoadOp::Undefined, 0, "Undefined"},
          {LoadOp::Load, 1, "Load"},
          {LoadOp::Clear, 2, "Clear"},
      },
      3);
}

TEST(ProxelNamesTest, StoreOp) {
  ExpectNames<StoreOp>(
      {
          {StoreOp::Undefined, 0, "Undefined"},
          {StoreOp::Store, 1, "Store"},
          {StoreOp::Discard, 2, "Discard"},
      },
      3);
}

// Undefined and Fifo are different numbers, 0 and 1, so a zeroed present mode does not read as
// Fifo.
TEST(ProxelNamesTest, PresentMode) {
  ExpectNames<PresentMode>(
      {
          {PresentMode::Undefined, 0, "Undefined"},
          {PresentMode::Fifo, 1, "Fifo"},
          {PresentMode::FifoRelaxed, 2, "FifoRelaxed"},
          {PresentMode::Immediate, 3, "Immediate"},
          {PresentMode::Mailbox, 4, "Mailbox"},
      },
      5);
}

// Zero is Auto here, not Undefined, so a zeroed field already holds a usable named mode.
TEST(ProxelNamesTest, CompositeAlphaMode) {
  ExpectNames<CompositeAlphaMode>(
      {
          {CompositeAlphaMode::Auto, 0, "Auto"},
          {CompositeAlphaMode::Opaque, 1, "Opaque"},
          {CompositeAlphaMode::Premultiplied, 2, "Premultiplied"},
          {CompositeAlphaMode::Unpremultiplied, 3, "Unpremultiplied"},
          {CompositeAlphaMode::Inherit, 4, "Inherit"},
      },
      5);
}

// C++ identifiers cannot start with a digit, hence the k prefix on the members. The display name
// drops it: k2D prints as 2D.
TEST(ProxelNamesTest, TextureDimension) {
  ExpectNames<TextureDimension>(
      {
          {TextureDimension::Undefined, 0, "Undefined"},
          {TextureDimension::k1D, 1, "1D"},
          {TextureDimension::k2D, 2, "2D"},
          {TextureDimension::k3D, 3, "3D"},
      },
      4);
}

// The numbers match TextureDimension only up to 2. There 3 means 3D, while here 3 is 2DArray and
// 3D is 6, so casting one enum to the other gives a wrong dimension.
TEST(ProxelNamesTest, TextureViewDimension) {
  ExpectNames<TextureViewDimension>(
      {
          {TextureViewDimension::Undefined, 0, "Undefined"},
          {TextureViewDimension::k1D, 1, "1D"},
          {TextureViewDimension::k2D, 2, "2D"},
          {TextureViewDimension::k2DArray, 3, "2DArray"},
          {TextureViewDimension::Cube, 4, "Cube"},
          {TextureViewDimension::CubeArray, 5, "CubeArray"},
          {TextureViewDimension::k3D, 6, "3D"},
      },
      7);
}

// StencilOnly comes before DepthOnly, the reverse of the usual depth-stencil wording, so take care
// not to swap 2 and 3.
TEST(ProxelNamesTest, TextureAspect) {
  ExpectNames<TextureAspect>(
      {
          {TextureAspect::Undefined, 0, "Undefined"},
          {TextureAspect::All, 1, "All"},
          {TextureAspect::StencilOnly, 2, "StencilOnly"},
          {TextureAspect::DepthOnly, 3, "DepthOnly"},
      },
      4);
}

TEST(ProxelNamesTest, TextureSampleType) {
  ExpectNames<TextureSampleType>(
      {
          {TextureSampleType::Undefined, 0, "Undefined"},
          {TextureSampleType::Float, 1, "Float"},
          {TextureSampleType::UnfilterableFloat, 2, "UnfilterableFloat"},
          {TextureSampleType::Depth, 3, "Depth"},
          {TextureSampleType::Sint, 4, "Sint"},
          {TextureSampleType::Uint, 5, "Uint"},
      },
      6);
}

TEST(ProxelNamesTest, SamplerBindingType) {
  ExpectNames<SamplerBindingType>(
      {
          {SamplerBindingType::Undefined, 0, "Undefined"},
          {SamplerBindingType::Filtering, 1, "Filtering"},
          {SamplerBindingType::NonFiltering, 2, "NonFiltering"},
          {SamplerBindingType::Comparison, 3, "Comparison"},
      },
      4);
}

// ReadOnlyStorage is a value of its own, 3, not Storage combined with a flag, so code that accepts
// either kind of storage must test for both.
TEST(ProxelNamesTest, BufferBindingType) {
  ExpectNames<BufferBindingType>(
      {
          {BufferBindingType::Undefined, 0, "Undefined"},
          {BufferBindingType::Uniform, 1, "Uniform"},
          {BufferBindingType::Storage, 2, "Storage"},
          {BufferBindingType::ReadOnlyStorage, 3, "ReadOnlyStorage"},
      },
      4);
}

TEST(ProxelNamesTest, StorageTextureAccess) {
  ExpectNames<StorageTextureAccess>(
      {
          {StorageTextureAccess::Undefined, 0, "Undefined"},
          {StorageTextureAccess::WriteOnly, 1, "WriteOnly"},
          {StorageTextureAccess::ReadOnly, 2, "ReadOnly"},
          {StorageTextureAccess::ReadWrite, 3, "ReadWrite"},
      },
      4);
}

TEST(ProxelNamesTest, AddressMode) {
  ExpectNames<AddressMode>(
      {
          {AddressMode::Undefined, 0, "Undefined"},
          {AddressMode::ClampToEdge, 1, "ClampToEdge"},
          {AddressMode::Repeat, 2, "Repeat"},
          {AddressMode::MirrorRepeat, 3, "MirrorRepeat"},
      },
      4);
}

TEST(ProxelNamesTest, FilterMode) {
  ExpectNames<FilterMode>(
      {
          {FilterMode::Undefined, 0, "Undefined"},
          {FilterMode::Nearest, 1, "Nearest"},
          {FilterMode::Linear, 2, "Linear"},
      },
      3);
}

// Never is 1 and not 0, because zero is Undefined. A zeroed compare function is thus unset and
// distinct from one that rejects everything.
TEST(ProxelNamesTest, CompareFunction) {
  ExpectNames<CompareFunction>(
      {
          {CompareFunction::Undefined, 0, "Undefined"},
          {CompareFunction::Never, 1, "Never"},
          {CompareFunction::Less, 2, "Less"},
          {CompareFunction::Equal, 3, "Equal"},
          {CompareFunction::LessEqual, 4, "LessEqual"},
          {CompareFunction::Greater, 5, "Greater"},
          {CompareFunction::NotEqual, 6, "NotEqual"},
          {CompareFunction::GreaterEqual, 7, "GreaterEqual"},
          {CompareFunction::Always, 8, "Always"},
      },
      9);
}

// The factors are plain sequential numbers, not flags. SrcAlpha, for instance, is 5 and is
// unrelated to Src at 3 plus some alpha bit.
TEST(ProxelNamesTest, BlendFactor) {
  ExpectNames<BlendFactor>(
      {
          {BlendFactor::Undefined, 0, "Undefined"},
          {BlendFactor::Zero, 1, "Zero"},
          {BlendFactor::One, 2, "One"},
          {BlendFactor::Src, 3, "Src"},
          {BlendFactor::OneMinusSrc, 4, "OneMinusSrc"},
          {BlendFactor::SrcAlpha, 5, "SrcAlpha"},
          {BlendFactor::OneMinusSrcAlpha, 6, "OneMinusSrcAlpha"},
          {BlendFactor::Dst, 7, "Dst"},
          {BlendFactor::OneMinusDst, 8, "OneMinusDst"},
          {BlendFactor::DstAlpha, 9, "DstAlpha"},
          {BlendFactor::OneMinusDstAlpha, 10, "OneMinusDstAlpha"},
          {BlendFactor::SrcAlphaSaturated, 11, "SrcAlphaSaturated"},
          {BlendFactor::Constant, 12, "Constant"},
          {BlendFactor::OneMinusConstant, 13, "OneMinusConstant"},
      },
      14);
}

// Subtract and ReverseSubtract are separate operations with the operands swapped, so exchanging 2
// and 3 would change blended results.
TEST(ProxelNamesTest, BlendOperation) {
  ExpectNames<BlendOperation>(
      {
          {BlendOperation::Undefined, 0, "Undefined"},
          {BlendOperation::Add, 1, "Add"},
          {BlendOperation::Subtract, 2, "Subtract"},
          {BlendOperation::ReverseSubtract, 3, "ReverseSubtract"},
          {BlendOperation::Min, 4, "Min"},
          {BlendOperation::Max, 5, "Max"},
      },
      6);
}

TEST(ProxelNamesTest, PrimitiveTopology) {
  ExpectNames<PrimitiveTopology>(
      {
          {PrimitiveTopology::Undefined, 0, "Undefined"},
          {PrimitiveTopology::PointList, 1, "PointList"},
          {PrimitiveTopology::LineList, 2, "LineList"},
          {PrimitiveTopology::LineStrip, 3, "LineStrip"},
          {PrimitiveTopology::TriangleList, 4, "TriangleList"},
          {PrimitiveTopology::TriangleStrip, 5, "TriangleStrip"},
      },
      6);
}

TEST(ProxelNamesTest, FrontFace) {
  ExpectNames<FrontFace>(
      {
          {FrontFace::Undefined, 0, "Undefined"},
          {FrontFace::CCW, 1, "CCW"},
          {FrontFace::CW, 2, "CW"},
      },
      3);
}

// None is 1, an explicit request for no culling, and differs from Undefined at 0, where nothing
// was chosen.
TEST(ProxelNamesTest, CullMode) {
  ExpectNames<CullMode>(
      {
          {CullMode::Undefined, 0, "Undefined"},
          {CullMode::None, 1, "None"},
          {CullMode::Front, 2, "Front"},
          {CullMode::Back, 3, "Back"},
      },
      4);
}

// The same three members and the first number past them, 3, are checked again for their byte size
// in the index format test below.
TEST(ProxelNamesTest, IndexFormat) {
  ExpectNames<IndexFormat>(
      {
          {IndexFormat::Undefined, 0, "Undefined"},
          {IndexFormat::Uint16, 1, "Uint16"},
          {IndexFormat::Uint32, 2, "Uint32"},
      },
      3);
}

// VertexBufferNotUsed takes 1, so Vertex is 2 and Instance is 3. Code that counts the step modes
// from Undefined must not skip it.
TEST(ProxelNamesTest, VertexStepMode) {
  ExpectNames<VertexStepMode>(
      {
          {VertexStepMode::Undefined, 0, "Undefined"},
          {VertexStepMode::VertexBufferNotUsed, 1, "VertexBufferNotUsed"},
          {VertexStepMode::Vertex, 2, "Vertex"},
          {VertexStepMode::Instance, 3, "Instance"},
      },
      4);
}

// The numbers run from 0 to 101 without a gap, so a format inserted in the middle would shift all
// later ones and fail their rows. The first free number, 102, is also used as the out-of-range
// input in the two texture format tests at the end, so appending a format means updating it there
// as well.
TEST(ProxelNamesTest, TextureFormat) {
  ExpectNames<TextureFormat>(
      {
          {TextureFormat::Undefined, 0, "Undefined"},
          {TextureFormat::R8Unorm, 1, "R8Unorm"},
          {TextureFormat::R8Snorm, 2, "R8Snorm"},
          {TextureFormat::R8Uint, 3, "R8Uint"},
          {TextureFormat::R8Sint, 4, "R8Sint"},
          {TextureFormat::R16Unorm, 5, "R16Unorm"},
          {TextureFormat::R16Snorm, 6, "R16Snorm"},
          {TextureFormat::R16Uint, 7, "R16Uint"},
          {TextureFormat::R16Sint, 8, "R16Sint"},
          {TextureFormat::R16Float, 9, "R16Float"},
          {TextureFormat::RG8Unorm, 10, "RG8Unorm"},
          {TextureFormat::RG8Snorm, 11, "RG8Snorm"},
          {TextureFormat::RG8Uint, 12, "RG8Uint"},
          {TextureFormat::RG8Sint, 13, "RG8Sint"},
          {TextureFormat::R32Float, 14, "R32Float"},
          {TextureFormat::R32Uint, 15, "R32Uint"},
          {TextureFormat::R32Sint, 16, "R32Sint"},
          {TextureFormat::RG16Unorm, 17, "RG16Unorm"},
          {TextureFormat::RG16Snorm, 18, "RG16Snorm"},
          {TextureFormat::RG16Uint, 19, "RG16Uint"},
          {TextureFormat::RG16Sint, 20, "RG16Sint"},
          {TextureFormat::RG16Float, 21, "RG16Float"},
          {TextureFormat::RGBA8Unorm, 22, "RGBA8Unorm"},
          {TextureFormat::RGBA8UnormSrgb, 23, "RGBA8UnormSrgb"},
          {TextureFormat::RGBA8Snorm, 24, "RGBA8Snorm"},
          {TextureFormat::RGBA8Uint, 25, "RGBA8Uint"},
          {TextureFormat::RGBA8Sint, 26, "RGBA8Sint"},
          {TextureFormat::BGRA8Unorm, 27, "BGRA8Unorm"},
          {TextureFormat::BGRA8UnormSrgb, 28, "BGRA8UnormSrgb"},
          {TextureFormat::RGB10A2Uint, 29, "RGB10A2Uint"},
          {TextureFormat::RGB10A2Unorm, 30, "RGB10A2Unorm"},
          {TextureFormat::RG11B10Ufloat, 31, "RG11B10Ufloat"},
          {TextureFormat::RGB9E5Ufloat, 32, "RGB9E5Ufloat"},
          {TextureFormat::RG32Float, 33, "RG32Float"},
          {TextureFormat::RG32Uint, 34, "RG32Uint"},
          {TextureFormat::RG32Sint, 35, "RG32Sint"},
          {TextureFormat::RGBA16Unorm, 36, "RGBA16Unorm"},
          {TextureFormat::RGBA16Snorm, 37, "RGBA16Snorm"},
          {TextureFormat::RGBA16Uint, 38, "RGBA16Uint"},
          {TextureFormat::RGBA16Sint, 39, "RGBA16Sint"},
          {TextureFormat::RGBA16Float, 40, "RGBA16Float"},
          {TextureFormat::RGBA32Float, 41, "RGBA32Float"},
          {TextureFormat::RGBA32Uint, 42, "RGBA32Uint"},
          {TextureFormat::RGBA32Sint, 43, "RGBA32Sint"},
          {TextureFormat::Stencil8, 44, "Stencil8"},
          {TextureFormat::Depth16Unorm, 45, "Depth16Unorm"},
          {TextureFormat::Depth24Plus, 46, "Depth24Plus"},
          {TextureFormat::Depth24PlusStencil8, 47, "Depth24PlusStencil8"},
          {TextureFormat::Depth32Float, 48, "Depth32Float"},
          {TextureFormat::Depth32FloatStencil8, 49, "Depth32FloatStencil8"},
          {TextureFormat::BC1RGBAUnorm, 50, "BC1RGBAUnorm"},
          {TextureFormat::BC1RGBAUnormSrgb, 51, "BC1RGBAUnormSrgb"},
          {TextureFormat::BC2RGBAUnorm, 52, "BC2RGBAUnorm"},
          {TextureFormat::BC2RGBAUnormSrgb, 53, "BC2RGBAUnormSrgb"},
          {TextureFormat::BC3RGBAUnorm, 54, "BC3RGBAUnorm"},
          {TextureFormat::BC3RGBAUnormSrgb, 55, "BC3RGBAUnormSrgb"},
          {TextureFormat::BC4RUnorm, 56, "BC4RUnorm"},
          {TextureFormat::BC4RSnorm, 57, "BC4RSnorm"},
          {TextureFormat::BC5RGUnorm, 58, "BC5RGUnorm"},
          {TextureFormat::BC5RGSnorm, 59, "BC5RGSnorm"},
          {TextureFormat::BC6HRGBUfloat, 60, "BC6HRGBUfloat"},
          {TextureFormat::BC6HRGBFloat, 61, "BC6HRGBFloat"},
          {TextureFormat::BC7RGBAUnorm, 62, "BC7RGBAUnorm"},
          {TextureFormat::BC7RGBAUnormSrgb, 63, "BC7RGBAUnormSrgb"},
          {TextureFormat::ETC2RGB8Unorm, 64, "ETC2RGB8Unorm"},
          {TextureFormat::ETC2RGB8UnormSrgb, 65, "ETC2RGB8UnormSrgb"},
          {TextureFormat::ETC2RGB8A1Unorm, 66, "ETC2RGB8A1Unorm"},
          {TextureFormat::ETC2RGB8A1UnormSrgb, 67, "ETC2RGB8A1UnormSrgb"},
          {TextureFormat::ETC2RGBA8Unorm, 68, "ETC2RGBA8Unorm"},
          {TextureFormat::ETC2RGBA8UnormSrgb, 69, "ETC2RGBA8UnormSrgb"},
          {TextureFormat::EACR11Unorm, 70, "EACR11Unorm"},
          {TextureFormat::EACR11Snorm, 71, "EACR11Snorm"},
          {TextureFormat::EACRG11Unorm, 72, "EACRG11Unorm"},
          {TextureFormat::EACRG11Snorm, 73, "EACRG11Snorm"},
          {TextureFormat::ASTC4x4Unorm, 74, "ASTC4x4Unorm"},
          {TextureFormat::ASTC4x4UnormSrgb, 75, "ASTC4x4UnormSrgb"},
          {TextureFormat::ASTC5x4Unorm, 76, "ASTC5x4Unorm"},
          {TextureFormat::ASTC5x4UnormSrgb, 77, "ASTC5x4UnormSrgb"},
          {TextureFormat::ASTC5x5Unorm, 78, "ASTC5x5Unorm"},
          {TextureFormat::ASTC5x5UnormSrgb, 79, "ASTC5x5UnormSrgb"},
          {TextureFormat::ASTC6x5Unorm, 80, "ASTC6x5Unorm"},
          {TextureFormat::ASTC6x5UnormSrgb, 81, "ASTC6x5UnormSrgb"},
          {TextureFormat::ASTC6x6Unorm, 82, "ASTC6x6Unorm"},
          {TextureFormat::ASTC6x6UnormSrgb, 83, "ASTC6x6UnormSrgb"},
          {TextureFormat::ASTC8x5Unorm, 84, "ASTC8x5Unorm"},
          {TextureFormat::ASTC8x5UnormSrgb, 85, "ASTC8x5UnormSrgb"},
          {TextureFormat::ASTC8x6Unorm, 86, "ASTC8x6Unorm"},
          {TextureFormat::ASTC8x6UnormSrgb, 87, "ASTC8x6UnormSrgb"},
          {TextureFormat::ASTC8x8Unorm, 88, "ASTC8x8Unorm"},
          {TextureFormat::ASTC8x8UnormSrgb, 89, "ASTC8x8UnormSrgb"},
          {TextureFormat::ASTC10x5Unorm, 90, "ASTC10x5Unorm"},
          {TextureFormat::ASTC10x5UnormSrgb, 91, "ASTC10x5UnormSrgb"},
          {TextureFormat::ASTC10x6Unorm, 92, "ASTC10x6Unorm"},
          {TextureFormat::ASTC10x6UnormSrgb, 93, "ASTC10x6UnormSrgb"},
          {TextureFormat::ASTC10x8Unorm, 94, "ASTC10x8Unorm"},
          {TextureFormat::ASTC10x8UnormSrgb, 95, "ASTC10x8UnormSrgb"},
          {TextureFormat::ASTC10x10Unorm, 96, "ASTC10x10Unorm"},
          {TextureFormat::ASTC10x10UnormSrgb, 97, "ASTC10x10UnormSrgb"},
          {TextureFormat::ASTC12x10Unorm, 98, "ASTC12x10Unorm"},
          {TextureFormat::ASTC12x10UnormSrgb, 99, "ASTC12x10UnormSrgb"},
          {TextureFormat::ASTC12x12Unorm, 100, "ASTC12x12Unorm"},
          {TextureFormat::ASTC12x12UnormSrgb, 101, "ASTC12x12UnormSrgb"},
      },
      102);
}

// Features are single bits: each row doubles the one before, from 1 to 524288, which is bit 19.
// The first value past the table is therefore bit 20, 1048576, and not the last number plus one.
TEST(ProxelNamesTest, Feature) {
  ExpectNames<Feature>(
      {
          {Feature::DepthClipControl, 1, "DepthClipControl"},
          {Feature::Depth32FloatStencil8, 2, "Depth32FloatStencil8"},
          {Feature::TextureCompressionBC, 4, "TextureCompressionBC"},
          {Feature::TextureCompressionETC2, 8, "TextureCompressionETC2"},
          {Feature::TextureCompressionASTC, 16, "TextureCompressionASTC"},
          {Feature::IndirectFirstInstance, 32, "IndirectFirstInstance"},
          {Feature::ShaderF16, 64, "ShaderF16"},
          {Feature::RG11B10UfloatRenderable, 128, "RG11B10UfloatRenderable"},
          {Feature::BGRA8UnormStorage, 256, "BGRA8UnormStorage"},
          {Feature::Float32Filterable, 512, "Float32Filterable"},
          {Feature::TimestampQuery, 1024, "TimestampQuery"},
          {Feature::PipelineStatisticsQuery, 2048, "PipelineStatisticsQuery"},
          {Feature::MultiDrawIndirect, 4096, "MultiDrawIndirect"},
          {Feature::MultiDrawIndirectCount, 8192, "MultiDrawIndirectCount"},
          {Feature::PushConstants, 16384, "PushConstants"},
          {Feature::TextureAdapterSpecificFormatFeatures, 32768,
           "TextureAdapterSpecificFormatFeatures"},
          {Feature::ShaderFloat64, 65536, "ShaderFloat64"},
          {Feature::VertexAttribute64bit, 131072, "VertexAttribute64bit"},
          {Feature::SubgroupOperations, 262144, "SubgroupOperations"},
          {Feature::SubgroupBarrier, 524288, "SubgroupBarrier"},
      },
      uint64_t{1} << 20);
  // Only single defined bits have names.
  for (uint64_t v : {uint64_t{0}, uint64_t{3}, uint64_t{1} << 63, ~uint64_t{0}}) {
    // A combination gets no joined name, unlike ShaderStage: 3 is DepthClipControl with
    // Depth32FloatStencil8 and still gives the fallback. Zero, the undefined top bit and all ones
    // do the same. The raw number is streamed into the message to tell the four cases apart.
    EXPECT_EQ(ToString(static_cast<Feature>(v)), "Unknown") << v;
  }
}

// Uses its own table in place of ExpectNames because each row also carries a byte size.
TEST(ProxelVertexFormatTest, NamesAndSizes) {
  // Filled by position like NameRow, with the size as a fourth column.
  struct Row {
    VertexFormat value;
    // Has the exact underlying type of VertexFormat, so the comparison below needs no cast.
    uint32_t number;
    std::string_view name;
    // Bytes taken by one attribute: component count times component width. Float32x3 is 3 times 4,
    // so 12, and Uint16x2 is 2 times 2, so 4. The packed Unorm1010102 has 10+10+10+2 bits, 32 in
    // total, which makes 4 bytes.
    uint64_t size;
  };
  // The list type is written out because nested braces alone have no type that the loop could
  // deduce.
  for (const Row& r : std::initializer_list<Row>{
      {VertexFormat::Undefined, 0, "Undefined", 0},
      {VertexFormat::Uint8x2, 1, "Uint8x2", 2},
      {VertexFormat::Uint8x4, 2, "Uint8x4", 4},
      {VertexFormat::Sint8x2, 3, "Sint8x2", 2},
      {VertexFormat::Sint8x4, 4, "Sint8x4", 4},
      {VertexFormat::Unorm8x2, 5, "Unorm8x2", 2},
      {VertexFormat::Unorm8x4, 6, "Unorm8x4", 4},
      {VertexFormat::Snorm8x2, 7, "Snorm8x2", 2},
      {VertexFormat::Snorm8x4, 8, "Snorm8x4", 4},
      {VertexFormat::Uint16x2, 9, "Uint16x2", 4},
      {VertexFormat::Uint16x4, 10, "Uint16x4", 8},
      {VertexFormat::Sint16x2, 11, "Sint16x2", 4},
      {VertexFormat::Sint16x4, 12, "Sint16x4", 8},
      {VertexFormat::Unorm16x2, 13, "Unorm16x2", 4},
      {VertexFormat::Unorm16x4, 14, "Unorm16x4", 8},
      {VertexFormat::Snorm16x2, 15, "Snorm16x2", 4},
      {VertexFormat::Snorm16x4, 16, "Snorm16x4", 8},
      {VertexFormat::Float16x2, 17, "Float16x2", 4},
      {VertexFormat::Float16x4, 18, "Float16x4", 8},
      {VertexFormat::Float32, 19, "Float32", 4},
      {VertexFormat::Float32x2, 20, "Float32x2", 8},
      {VertexFormat::Float32x3, 21, "Float32x3", 12},
      {VertexFormat::Float32x4, 22, "Float32x4", 16},
      {VertexFormat::Uint32, 23, "Uint32", 4},
      {VertexFormat::Uint32x2, 24, "Uint32x2", 8},
      {VertexFormat::Uint32x3, 25, "Uint32x3", 12},
      {VertexFormat::Uint32x4, 26, "Uint32x4", 16},
      {VertexFormat::Sint32, 27, "Sint32", 4},
      {VertexFormat::Sint32x2, 28, "Sint32x2", 8},
      {VertexFormat::Sint32x3, 29, "Sint32x3", 12},
      {VertexFormat::Sint32x4, 30, "Sint32x4", 16},
      {VertexFormat::Unorm1010102, 31, "Unorm1010102", 4},
  }) {
    // Names the row in failures, since the whole table shares the three checks below.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(base::ToUnderlying(r.value), r.number);
    EXPECT_EQ(ToString(r.value), r.name);
    // Undefined has size 0 in the table, so callers that divide by this result or use it as a
    // stride must rule that format out first.
    EXPECT_EQ(Size(r.value), r.size);
  }
  // The last row is 31, so 32 is the first number without a format.
  EXPECT_EQ(ToString(static_cast<VertexFormat>(32)), "Unknown");
  // An unrecognized format gives 0, the same as Undefined, so the size alone cannot tell the two
  // apart.
  EXPECT_EQ(Size(static_cast<VertexFormat>(32)), 0u);
  // The largest 32-bit number checks the far end of the range, where a table lookup without a
  // bounds test would read far outside its array.
  EXPECT_EQ(Size(static_cast<VertexFormat>(0xFFFFFFFF)), 0u);
}

// Sizes are in bytes per index: 16 bits give 2 and 32 bits give 4, so six Uint16 indices take 12
// bytes. Both Undefined and the first unused number, 3, give 0.
TEST(ProxelIndexFormatTest, Size) {
  EXPECT_EQ(Size(IndexFormat::Undefined), 0u);
  EXPECT_EQ(Size(IndexFormat::Uint16), 2u);
  EXPECT_EQ(Size(IndexFormat::Uint32), 4u);
  EXPECT_EQ(Size(static_cast<IndexFormat>(3)), 0u);
}

// Stage names are built from the set bits, lowest first, and joined with a bar. Three outcomes
// must stay distinct: zero is None, a nonzero value with no defined bit is Unknown, and anything
// else lists its defined stages.
TEST(ProxelShaderStageTest, JoinedNames) {
  struct Row {
    // Held as a raw number so that rows can include bits for which ShaderStage has no member.
    uint32_t value;
    std::string_view name;
  };
  // Bits 1, 2 and 4 are defined. So 5 is 4+1 and gives Vertex|Compute, 8 has none of them and
  // gives Unknown, and 0xFFFFFFFF has all three along with 29 ignored bits.
  for (const Row& r : std::initializer_list<Row>{
           {0, "None"},
           {1, "Vertex"},
           {2, "Fragment"},
           {3, "Vertex|Fragment"},
           {4, "Compute"},
           {5, "Vertex|Compute"},
           {6, "Fragment|Compute"},
           {7, "Vertex|Fragment|Compute"},
           {8, "Unknown"},
           {9, "Vertex"},  // bits above Compute are ignored
           {0x80000000, "Unknown"},
           {0xFFFFFFFF, "Vertex|Fragment|Compute"},
       }) {
    // Traces the number, not the name, because several rows expect the same text: 1 and 9 both
    // give Vertex.
    SCOPED_TRACE(r.value);
    auto stage = static_cast<ShaderStage>(r.value);
    EXPECT_EQ(ToString(stage), r.name);
    // Formats the stage within other text and compares it with the same text built from the
    // expected name, so 3 must give [Vertex|Fragment] on both sides.
    EXPECT_EQ(fmt::format("[{}]", stage), fmt::format("[{}]", r.name));
  }
  // The named combinations must equal the union of their parts: 1|2 is 3 here, and 3|4 is 7 on the
  // next line.
  EXPECT_EQ(ShaderStage::VertexFragment, ShaderStage::Vertex | ShaderStage::Fragment);
  EXPECT_EQ(ShaderStage::All, ShaderStage::VertexFragment | ShaderStage::Compute);
}

// Fixes the bit of each usage flag at compile time, then checks at run time how Backends masks
// relate to Backend numbers.
TEST(ProxelBitSetTest, NamedValues) {
  // The five texture bits add up to 31, which is the largest value the ContainsUnknownBits test
  // accepts for TextureUsage.
  static_assert(base::ToUnderlying(TextureUsage::CopySrc) == 1);
  static_assert(base::ToUnderlying(TextureUsage::CopyDst) == 2);
  static_assert(base::ToUnderlying(TextureUsage::TextureBinding) == 4);
  static_assert(base::ToUnderlying(TextureUsage::StorageBinding) == 8);
  static_assert(base::ToUnderlying(TextureUsage::RenderAttachment) == 16);
  // The same flag name can have another bit here: CopySrc is 4 for buffers but 1 for textures, so
  // raw usage numbers must not be passed from one enum to the other.
  static_assert(base::ToUnderlying(BufferUsage::MapRead) == 1);
  static_assert(base::ToUnderlying(BufferUsage::MapWrite) == 2);
  static_assert(base::ToUnderlying(BufferUsage::CopySrc) == 4);
  static_assert(base::ToUnderlying(BufferUsage::CopyDst) == 8);
  static_assert(base::ToUnderlying(BufferUsage::Index) == 16);
  static_assert(base::ToUnderlying(BufferUsage::Vertex) == 32);
  static_assert(base::ToUnderlying(BufferUsage::Uniform) == 64);
  static_assert(base::ToUnderlying(BufferUsage::Storage) == 128);
  static_assert(base::ToUnderlying(BufferUsage::Indirect) == 256);
  // The highest buffer bit. The ten flags from 1 to 512 add up to 1023, the limit used in the
  // ContainsUnknownBits test.
  static_assert(base::ToUnderlying(BufferUsage::QueryResolve) == 512);
  static_assert(base::ToUnderlying(ColorWriteMask::All) == 15);
  // Together with the line above, this shows that the four channels cover all of 15, with no bit
  // left over. It also requires the | operator to work in constant expressions.
  static_assert((ColorWriteMask::Red | ColorWriteMask::Green | ColorWriteMask::Blue |
                 ColorWriteMask::Alpha) == ColorWriteMask::All);
  // These flags start at 2, so the number 1 is none of the four checked here.
  static_assert(base::ToUnderlying(InstanceFlags::Debug) == 2);
  static_assert(base::ToUnderlying(InstanceFlags::Validation) == 4);
  static_assert(base::ToUnderlying(InstanceFlags::GPUBasedValidation) == 8);
  static_assert(base::ToUnderlying(InstanceFlags::DiscardHalLabels) == 16);

  // Bit n of Backends stands for Backend n; the software backend's bit is not in All.
  for (Backend b : {Backend::Vulkan, Backend::Metal, Backend::DX12, Backend::GL,
                    Backend::BrowserWebGPU}) {
    // Vulkan is number 1 and becomes bit 2; BrowserWebGPU is number 5 and becomes bit 32.
    auto bit = static_cast<Backends>(1u << base::ToUnderlying(b));
    EXPECT_NE(bit & Backends::All, Backends::None) << ToString(b);
    // GL is the one backend in the loop outside Primary. Its bit, 1 shifted by 4, is 16, which
    // must vanish under this mask while the other bits pass through unchanged.
    EXPECT_EQ(bit & Backends::Primary, b == Backend::GL ? Backends::None : bit) << ToString(b);
    // The mirror image of the line above: just GL survives, so no backend in the loop is in both
    // groups or in neither.
    EXPECT_EQ(bit & Backends::Secondary, b == Backend::GL ? bit : Backends::None) << ToString(b);
  }
  // Vulkan 2, Metal 4, DX12 8 and BrowserWebGPU 32 add up to 46. This also shows that Primary has
  // no stray bits, which the masked checks in the loop would not notice.
  EXPECT_EQ(base::ToUnderlying(Backends::Primary), 46);
  EXPECT_EQ(Backends::Primary | Backends::Secondary, Backends::All);
  // The value 1 is the bit for Backend::Empty, number 0, so choosing all backends never selects
  // that one.
  EXPECT_EQ(static_cast<Backends>(1) & Backends::All, Backends::None);
}

// Checks membership of single flags in a combined set, for both usage enums.
TEST(ProxelBitSetTest, UsageContains) {
  // Vertex is 32 and CopyDst is 8, so the set is 40. Index is 16 and shares no bit with 40, hence
  // the false result below.
  const BufferUsage vb = BufferUsage::Vertex | BufferUsage::CopyDst;
  EXPECT_TRUE(Contains(vb, BufferUsage::Vertex));
  EXPECT_TRUE(Contains(vb, BufferUsage::CopyDst));
  EXPECT_FALSE(Contains(vb, BufferUsage::Index));
  // An empty set contains no flag.
  EXPECT_FALSE(Contains(BufferUsage::None, BufferUsage::MapRead));

  // RenderAttachment 16 and CopySrc 1 give 17, which has no bit in common with TextureBinding at
  // 4.
  const TextureUsage rt = TextureUsage::RenderAttachment | TextureUsage::CopySrc;
  EXPECT_TRUE(Contains(rt, TextureUsage::RenderAttachment));
  EXPECT_FALSE(Contains(rt, TextureUsage::TextureBinding));
}

// Tests each usage enum at the edge of its defined bits. Adding a flag to either one moves its
// edge, so the limits here must change along with the flag.
TEST(ProxelBitSetTest, ContainsUnknownBits) {
  // 1023 has all ten defined buffer bits set and nothing else, so a full set is still accepted.
  EXPECT_FALSE(ContainsUnknownBits(static_cast<BufferUsage>(1023)));
  // 1024 is the first bit after QueryResolve at 512.
  EXPECT_TRUE(ContainsUnknownBits(static_cast<BufferUsage>(1024)));
  // The top bit proves that the test covers the full 64 bits. A check that first cut the value to
  // 32 bits would see zero and miss it.
  EXPECT_TRUE(ContainsUnknownBits(static_cast<BufferUsage>(uint64_t{1} << 63)));
  // No bits set means no unknown bits, so an empty usage passes this check; code that needs at
  // least one flag must test for that separately.
  EXPECT_FALSE(ContainsUnknownBits(BufferUsage::None));

  // 31 is 1+2+4+8+16, the full texture set, and 32 on the next line is the first bit outside it.
  EXPECT_FALSE(ContainsUnknownBits(static_cast<TextureUsage>(31)));
  EXPECT_TRUE(ContainsUnknownBits(static_cast<TextureUsage>(32)));
  EXPECT_TRUE(ContainsUnknownBits(static_cast<TextureUsage>(uint64_t{1} << 63)));
  EXPECT_FALSE(ContainsUnknownBits(TextureUsage::None));
}

// Checks the format predicates on a sample: plain and sRGB colour formats, each depth or stencil
// format, and the two ends, Undefined and the first unused number.
TEST(ProxelTextureFormatTest, DepthStencilAndSrgb) {
  struct Row {
    // Filled by position: the three flags after the format are depth, stencil and sRGB, in that
    // order, and swapping columns would still compile.
    TextureFormat format;
    bool depth;
    bool stencil;
    bool srgb;
  };
  for (const Row& r : std::initializer_list<Row>{
           {TextureFormat::Undefined, false, false, false},
           {TextureFormat::RGBA8Unorm, false, false, false},
           {TextureFormat::RGBA8UnormSrgb, false, false, true},
           {TextureFormat::BGRA8UnormSrgb, false, false, true},
           {TextureFormat::ASTC12x12UnormSrgb, false, false, true},
           {TextureFormat::Stencil8, false, true, false},
           {TextureFormat::Depth16Unorm, true, false, false},
           {TextureFormat::Depth24Plus, true, false, false},
           {TextureFormat::Depth24PlusStencil8, true, true, false},
           {TextureFormat::Depth32Float, true, false, false},
           {TextureFormat::Depth32FloatStencil8, true, true, false},
           {static_cast<TextureFormat>(102), false, false, false},
       }) {
    // For the unused number 102 this trace reads Unknown, which still identifies the row because
    // no other row has that name.
    SCOPED_TRACE(ToString(r.format));
    EXPECT_EQ(HasDepth(r.format), r.depth);
    EXPECT_EQ(HasStencil(r.format), r.stencil);
    // Derived from the two columns instead of stored: either aspect is enough. Stencil8 has no
    // depth but still counts, as does Depth16Unorm, which has no stencil.
    EXPECT_EQ(IsDepthStencil(r.format), r.depth || r.stencil);
    // No depth or stencil row expects sRGB, so this also checks that the test does not match those
    // formats by accident.
    EXPECT_EQ(IsSrgb(r.format), r.srgb);
  }
}

// The block each compressed family stores, at the edges of the families; the other
// formats have none.
TEST(ProxelTextureFormatTest, CompressedBlocks) {
  using F = TextureFormat;
  // The expected result for uncompressed, depth and unused formats. An empty optional equals just
  // another empty one, so even a block of zeros would fail against it.
  const std::optional<TextureBlock> none;
  struct Row {
    F format;
    // The values in a block are its bytes, then its width and height in texels. ASTC10x6 shows the
    // order: 16 bytes, 10 wide, 6 high.
    std::optional<TextureBlock> block;
  };
  // The BC, ETC2 and EAC rows use 4x4 blocks and differ in bytes: 8 for BC1, BC4, ETC2RGB8A1 and
  // EACR11, 16 for BC2, BC7, ETC2RGBA8 and EACRG11. The ASTC rows keep 16 bytes and vary the
  // footprint, so a 12x12 block spreads 128 bits over 144 texels. RGBA32Float and
  // Depth32FloatStencil8 sit just outside the compressed ranges or near them and must give
  // nothing.
  for (const Row& r : std::initializer_list<Row>{
           {F::Undefined, none},
           {F::RGBA32Float, none},
           {F::Depth32FloatStencil8, none},
           {F::BC1RGBAUnorm, TextureBlock{8, 4, 4}},
           {F::BC2RGBAUnorm, TextureBlock{16, 4, 4}},
           {F::BC4RSnorm, TextureBlock{8, 4, 4}},
           {F::BC7RGBAUnormSrgb, TextureBlock{16, 4, 4}},
           {F::ETC2RGB8A1UnormSrgb, TextureBlock{8, 4, 4}},
           {F::ETC2RGBA8Unorm, TextureBlock{16, 4, 4}},
           {F::EACR11Snorm, TextureBlock{8, 4, 4}},
           {F::EACRG11Snorm, TextureBlock{16, 4, 4}},
           {F::ASTC4x4Unorm, TextureBlock{16, 4, 4}},
           {F::ASTC5x4UnormSrgb, TextureBlock{16, 5, 4}},
           {F::ASTC10x6Unorm, TextureBlock{16, 10, 6}},
           {F::ASTC12x12UnormSrgb, TextureBlock{16, 12, 12}},
           {static_cast<F>(102), none},
       }) {
    SCOPED_TRACE(ToString(r.format));
    // Compares presence and contents at once: a compressed format with no block, or with a wrong
    // byte count or footprint, fails here.
    EXPECT_EQ(CompressedBlock(r.format), r.block);
  }
}

}  // namespace
}  // namespace proxel
