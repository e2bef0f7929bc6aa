/*
 * Answers what a texture format can be used for, with functions that keep no state and depend only
 * on their arguments. NativeSampleType classifies a format, and both SampleTypeFits and
 * IsBlendable build on its answer. Renderable and storage formats are listed one by one, so a
 * format added to the enum is refused until it is listed. RequiredFeature instead relies on the
 * enum's numeric order.
 */
#include "strova/core/formats.h"

namespace strova::core {
namespace {

using F = proxel::TextureFormat;
using S = proxel::TextureSampleType;

// Singled out because their names end in neither Uint nor Sint, so NativeSampleType would
// otherwise report them as filterable Float.
bool Is32BitFloat(F f) { return f == F::R32Float || f == F::RG32Float || f == F::RGBA32Float; }

bool IsCompressed(F f) { return proxel::CompressedBlock(f).has_value(); }

}  // namespace

// Depth-stencil formats are settled first, since the name test below would let them fall through
// to Float. That test depends on the exact, case-sensitive endings that proxel::ToString gives.
S NativeSampleType(F f, proxel::TextureAspect aspect) {
  if (proxel::IsDepthStencil(f)) {
    // A format without depth gives Uint for any aspect; a combined one gives Depth unless
    // StencilOnly is asked for.
    if (aspect == proxel::TextureAspect::StencilOnly || !proxel::HasDepth(f)) return S::Uint;
    return S::Depth;
  }
  if (Is32BitFloat(f)) return S::UnfilterableFloat;
  if (IsCompressed(f)) return S::Float;
  const std::string_view name = proxel::ToString(f);
  if (name.ends_with("Uint")) return S::Uint;
  if (name.ends_with("Sint")) return S::Sint;
  return S::Float;
}

bool SampleTypeFits(F f, proxel::TextureAspect aspect, S want) {
  // An undefined wish counts as Float, so R32Float is refused for it: its native type is
  // UnfilterableFloat.
  if (want == S::Undefined) want = S::Float;
  const S native = NativeSampleType(f, aspect);
  if (native == want) return true;
  // Filterable floats and depth also read unfiltered.
  return want == S::UnfilterableFloat && (native == S::Float || native == S::Depth);
}

bool IsColorRenderable(F f) {
  switch (f) {
    case F::R8Unorm: case F::R8Uint: case F::R8Sint:
    case F::R16Unorm: case F::R16Uint: case F::R16Sint: case F::R16Float:
    case F::RG8Unorm: case F::RG8Uint: case F::RG8Sint:
    case F::R32Float: case F::R32Uint: case F::R32Sint:
    case F::RG16Unorm: case F::RG16Uint: case F::RG16Sint: case F::RG16Float:
    case F::RGBA8Unorm: case F::RGBA8UnormSrgb: case F::RGBA8Uint: case F::RGBA8Sint:
    case F::BGRA8Unorm: case F::BGRA8UnormSrgb:
    case F::RGB10A2Uint: case F::RGB10A2Unorm:
    case F::RG32Float: case F::RG32Uint: case F::RG32Sint:
    case F::RGBA16Unorm: case F::RGBA16Uint: case F::RGBA16Sint: case F::RGBA16Float:
    case F::RGBA32Float: case F::RGBA32Uint: case F::RGBA32Sint:
      return true;
    default:
      return false;
  }
}

bool IsBlendable(F f) {
  // Both halves matter: RGBA8Snorm samples as Float but is not renderable, while RGBA32Float is
  // renderable but not filterable.
  return IsColorRenderable(f) && NativeSampleType(f, proxel::TextureAspect::All) == S::Float;
}

bool IsStorageFormat(F f) {
  switch (f) {
    case F::RGBA8Unorm: case F::RGBA8Snorm: case F::RGBA8Uint: case F::RGBA8Sint:
    case F::RGBA16Uint: case F::RGBA16Sint: case F::RGBA16Float:
    case F::R32Float: case F::R32Uint: case F::R32Sint:
    case F::RG32Float: case F::RG32Uint: case F::RG32Sint:
    case F::RGBA32Float: case F::RGBA32Uint: case F::RGBA32Sint:
      return true;
    default:
      return false;
  }
}

bool IsReadWriteStorageFormat(F f) { return f == F::R32Float || f == F::R32Uint || f == F::R32Sint; }

bool ViewFormatCompatible(F format, F view) {
  if (format == view) return true;
  auto pair = [&](F a, F b) { return (format == a && view == b) || (format == b && view == a); };
  return pair(F::RGBA8Unorm, F::RGBA8UnormSrgb) || pair(F::BGRA8Unorm, F::BGRA8UnormSrgb);
}

bool CopyableAspect(F f, proxel::TextureAspect aspect) {
  using A = proxel::TextureAspect;
  // Refuses numbers beyond DepthOnly up front; the tests below would otherwise treat one on a
  // depth-only format like All.
  if (static_cast<uint32_t>(aspect) > static_cast<uint32_t>(A::DepthOnly)) return false;
  if (!proxel::IsDepthStencil(f)) return aspect == A::Undefined || aspect == A::All;
  const bool depth = proxel::HasDepth(f), stencil = proxel::HasStencil(f);
  if (aspect == proxel::TextureAspect::DepthOnly && !depth) return false;
  // A format without depth has only stencil to copy, so Stencil8 with All is copyable.
  // Depth16Unorm with StencilOnly also takes this path and is refused for having no stencil.
  const bool stencil_only = aspect == proxel::TextureAspect::StencilOnly || !depth;
  // With both aspects present, the copy must name one of them.
  if (depth && stencil && aspect != proxel::TextureAspect::StencilOnly &&
      aspect != proxel::TextureAspect::DepthOnly) {
    return false;
  }
  if (stencil_only) return stencil;
  // Only depth copies get here: Depth32Float passes, and both depth24plus formats are refused.
  return f != F::Depth24Plus && f != F::Depth24PlusStencil8;
}

std::optional<proxel::Feature> RequiredFeature(F f) {
  const auto n = static_cast<uint32_t>(f);
  // Inclusive at both ends. Each compressed family must stay contiguous in the enum, as a format
  // numbered between first and last takes on that family's feature.
  auto within = [&](F first, F last) { return n >= static_cast<uint32_t>(first) && n <= static_cast<uint32_t>(last); };
  if (f == F::Depth32FloatStencil8) return proxel::Feature::Depth32FloatStencil8;
  if (within(F::BC1RGBAUnorm, F::BC7RGBAUnormSrgb)) return proxel::Feature::TextureCompressionBC;
  if (within(F::ETC2RGB8Unorm, F::EACRG11Snorm)) return proxel::Feature::TextureCompressionETC2;
  if (within(F::ASTC4x4Unorm, F::ASTC12x12UnormSrgb)) return proxel::Feature::TextureCompressionASTC;
  return std::nullopt;
}

}  // namespace strova::core
