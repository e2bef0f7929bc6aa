// What each texture format can do, as bind groups, attachments, copies and texture
// creation check it: the sample types its views bind as, and whether it is renderable,
// usable as a storage texture, and copyable.
//
//   if (!core::IsColorRenderable(f)) ... refuse the colour target ...
//   if (!core::SampleTypeFits(f, aspect, entry.SampleType)) ... refuse the binding ...
#pragma once

#include <optional>

#include "proxel/records.h"
#include "proxel/types.h"

namespace strova::core {

// Whether a view of `format` (reading `aspect` of a depth-stencil format) may be bound
// where a layout entry asks for sample type `want` (Undefined: Float). Filterable float
// formats bind as Float or UnfilterableFloat, 32-bit floats only as UnfilterableFloat,
// depth as Depth or UnfilterableFloat, stencil as Uint.
bool SampleTypeFits(proxel::TextureFormat format, proxel::TextureAspect aspect,
                    proxel::TextureSampleType want);

// The sample type a view of `format` binds as when filterable and unfilterable are told
// apart only by the layout: Float, UnfilterableFloat, Depth, Sint or Uint.
proxel::TextureSampleType NativeSampleType(proxel::TextureFormat format,
                                           proxel::TextureAspect aspect);

// Colour formats a render pass may draw into.
bool IsColorRenderable(proxel::TextureFormat format);

// Colour-renderable formats a pipeline may blend into: those that sample as filterable
// floats (not integers, not 32-bit floats).
bool IsBlendable(proxel::TextureFormat format);

// Formats a storage texture binding may have; ReadWrite access takes only the 32-bit
// single-channel ones.
bool IsStorageFormat(proxel::TextureFormat format);
bool IsReadWriteStorageFormat(proxel::TextureFormat format);

// Whether a texture of `format` may also be viewed as `view`: the same format or its
// sRGB counterpart.
bool ViewFormatCompatible(proxel::TextureFormat format, proxel::TextureFormat view);

// Whether `aspect` of `format` may be a copy's source or destination: a colour format
// has only All, depth24plus depth has no defined bytes, and a combined depth-stencil
// format copies one aspect at a time.
bool CopyableAspect(proxel::TextureFormat format, proxel::TextureAspect aspect);

// The device feature that textures and views of `format` need: TextureCompressionBC,
// TextureCompressionETC2 or TextureCompressionASTC for the compressed formats,
// Depth32FloatStencil8 for that format; none for the others.
std::optional<proxel::Feature> RequiredFeature(proxel::TextureFormat format);

}  // namespace strova::core
