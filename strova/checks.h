// Argument checks shared by the public objects: released, absent and other-device
// arguments, overflow-checked byte ranges and image copy footprints.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "proxel/types.h"
#include "strova/strova.h"

namespace strova::detail {

// "strova: <where>: <what> is nil / is released / belongs to another device", or none.
// T has released() and device().
template <class T>
std::optional<base::Error> ArgError(std::string_view where, std::string_view what,
                                    const std::shared_ptr<T>& arg, const Device* device) {
  if (!arg) return base::NewError(fmt::format("strova: {}: {} is nil", where, what));
  if (arg->released()) {
    return base::NewError(fmt::format("strova: {}: {} is released", where, what));
  }
  if (arg->device().get() != device) {
    return base::NewError(fmt::format("strova: {}: {} belongs to another device", where, what));
  }
  return std::nullopt;
}

// Releases `surface` at exit if the program still holds it then, before devices and
// instances (see instance.cpp).
void ReleaseAtExit(const std::shared_ptr<Surface>& surface);

// Whether [offset, offset + size) lies inside `limit` bytes, without overflow.
constexpr bool RangeInside(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// a * b + c, or none when it does not fit in 64 bits.
constexpr std::optional<uint64_t> MulAdd(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t m = 0;
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &m) || __builtin_add_overflow(m, c, &r)) return std::nullopt;
  return r;
}

// Bytes of one texel of an uncompressed colour or depth format; 0 for block-compressed
// and unknown formats (CopyBlock gives a compressed format's block).
uint32_t TexelSize(proxel::TextureFormat format);

// Bytes of one texel of `aspect` of `format` as a copy lays it out in a buffer: one byte
// of stencil, two of Depth16Unorm depth, four of the other depths (a combined format's
// depth without its stencil), a colour format's texel; 0 as TexelSize.
uint32_t CopyTexelSize(proxel::TextureFormat format, proxel::TextureAspect aspect);

// The unit a copy of `aspect` of `format` moves: a compressed format's block, else one
// texel of CopyTexelSize bytes.
proxel::TextureBlock CopyBlock(proxel::TextureFormat format, proxel::TextureAspect aspect);

// Whether `v` is a member of its enumeration (0 to the last value).
bool InSet(proxel::TextureFormat v);

// Why the buffer side of a copy of `aspect` of a texture of `format` is misaligned: it
// starts at a whole texel or block (a multiple of 4 for depth and stencil) and its rows
// are a whole number of texels or blocks apart, which the drivers' copies need; none when
// aligned.
std::optional<std::string> CopyLayoutError(proxel::TextureFormat format, proxel::TextureAspect aspect,
                                           const ImageDataLayout& layout);

// The first enumeration value of a render pipeline's primitive, blend, write-mask and
// depth-stencil state that lies outside its set, named with its value; none when all fit.
std::optional<std::string> PipelineEnumError(const RenderPipelineDescriptor& desc);

// Why a copy of `size` texels of `aspect` at `origin` of mip `mip` of `texture`, laid out
// in `data_size` bytes as `layout` says, does not fit; none when it fits. BytesPerRow is 0
// only for a copy of one row, and otherwise holds a row; RowsPerImage is 0 (the height)
// or at least the height. For a compressed format the rows are rows of blocks: the
// region is whole blocks (up to the level's size rounded up to whole blocks), BytesPerRow
// a whole number of blocks, RowsPerImage and the footprint count rows of blocks.
std::optional<std::string> ImageCopyError(const Texture& texture, proxel::TextureAspect aspect,
                                          uint32_t mip, const Origin3D& origin,
                                          const Extent3D& size, const ImageDataLayout& layout,
                                          uint64_t data_size);

}  // namespace strova::detail
