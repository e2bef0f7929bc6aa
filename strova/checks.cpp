/*
 * Works out how texture data is laid out in a buffer and checks copies and render pipeline
 * descriptions before they are used. The size helpers build on each other, from a texel through
 * the copied aspect to a block, and both copy checks take their unit from the last of these. One
 * copy check tests the region and the bytes it covers, the other the alignment of the buffer side;
 * the pipeline check stands apart and compares raw enumeration values with the last member. The
 * checks keep no state and return the first problem as text, or nothing when there is none.
 */
#include "strova/checks.h"

#include <algorithm>

#include "strova/strova.h"

namespace strova::detail {

// For combined formats this counts both aspects, so it is not the size a copy uses:
// Depth32FloatStencil8 gives 8 here, while CopyTexelSize gives 4 for its depth and 1 for its
// stencil.
uint32_t TexelSize(proxel::TextureFormat format) {
  using F = proxel::TextureFormat;
  switch (format) {
    case F::R8Unorm: case F::R8Snorm: case F::R8Uint: case F::R8Sint: case F::Stencil8:
      return 1;
    case F::R16Unorm: case F::R16Snorm: case F::R16Uint: case F::R16Sint: case F::R16Float:
    case F::RG8Unorm: case F::RG8Snorm: case F::RG8Uint: case F::RG8Sint:
    case F::Depth16Unorm:
      return 2;
    case F::R32Float: case F::R32Uint: case F::R32Sint: case F::RG16Unorm: case F::RG16Snorm:
    case F::RG16Uint: case F::RG16Sint: case F::RG16Float: case F::RGBA8Unorm:
    case F::RGBA8UnormSrgb: case F::RGBA8Snorm: case F::RGBA8Uint: case F::RGBA8Sint:
    case F::BGRA8Unorm: case F::BGRA8UnormSrgb: case F::RGB10A2Uint: case F::RGB10A2Unorm:
    case F::RG11B10Ufloat: case F::RGB9E5Ufloat: case F::Depth24Plus:
    case F::Depth24PlusStencil8: case F::Depth32Float:
      return 4;
    case F::RG32Float: case F::RG32Uint: case F::RG32Sint: case F::RGBA16Unorm:
    case F::RGBA16Snorm: case F::RGBA16Uint: case F::RGBA16Sint: case F::RGBA16Float:
    case F::Depth32FloatStencil8:
      return 8;
    case F::RGBA32Float: case F::RGBA32Uint: case F::RGBA32Sint:
      return 16;
    // Zero marks a size that is not known. Callers have to test for it before they divide by it or
    // take a remainder.
    default:
      return 0;
  }
}

uint32_t CopyTexelSize(proxel::TextureFormat format, proxel::TextureAspect aspect) {
  using F = proxel::TextureFormat;
  if (!proxel::IsDepthStencil(format)) return TexelSize(format);
  // Stencil8 has no depth, so it gives 1 whichever aspect is named.
  if (aspect == proxel::TextureAspect::StencilOnly || format == F::Stencil8) return 1;
  return format == F::Depth16Unorm ? 2 : 4;
}

bool InSet(proxel::TextureFormat v) {
  // Relies on ASTC12x12UnormSrgb having the highest value; a format added above it is refused
  // until this bound moves.
  return base::ToUnderlying(v) <= base::ToUnderlying(proxel::TextureFormat::ASTC12x12UnormSrgb);
}

proxel::TextureBlock CopyBlock(proxel::TextureFormat format, proxel::TextureAspect aspect) {
  // The aspect plays no part for compressed formats.
  if (const std::optional<proxel::TextureBlock> block = proxel::CompressedBlock(format)) return *block;
  // A 1x1 block lets uncompressed formats go through the same block arithmetic, where rounding and
  // remainders by 1 change nothing.
  return {CopyTexelSize(format, aspect), 1, 1};
}

std::optional<std::string> ImageCopyError(const Texture& texture, proxel::TextureAspect aspect,
                                          uint32_t mip, const Origin3D& origin,
                                          const Extent3D& size, const ImageDataLayout& layout,
                                          uint64_t data_size) {
  const hal::TextureDescriptor& d = texture.Descriptor();
  // A level count of 0 is taken as one level.
  const uint32_t mips = std::max<uint32_t>(d.MipLevelCount, 1);
  // Must come before the sizes below, which use mip as a shift count.
  if (mip >= mips) return fmt::format("mip level {} of a texture with {} levels", mip, mips);
  const proxel::TextureBlock block = CopyBlock(d.Format, aspect);
  const bool compressed = block.Width > 1 || block.Height > 1;
  // A compressed level is copied in whole blocks: up to its size rounded up to whole
  // blocks (the physical size), which the driver's copies clip to the level.
  auto physical = [](uint64_t v, uint32_t b) { return (v + b - 1) / b * b; };
  // With 4-wide blocks, a width of 10 at mip 1 is 5 texels and rounds up to 8; at mip 4 the shift
  // gives 0, which is raised to 1 and rounds up to 4. The 64-bit type keeps the rounding from
  // overflowing.
  const uint64_t w = physical(std::max<uint64_t>(uint64_t{d.Size.Width} >> mip, 1), block.Width);
  const uint64_t h = d.Dimension == proxel::TextureDimension::k1D
                         ? 1
                         : physical(std::max<uint64_t>(uint64_t{d.Size.Height} >> mip, 1), block.Height);
  // Only a 3D texture's depth shrinks with the level; array layers keep their count.
  const uint64_t depth = d.Dimension == proxel::TextureDimension::k3D
                             ? std::max<uint64_t>(uint64_t{d.Size.DepthOrArrayLayers} >> mip, 1)
                             : std::max<uint64_t>(d.Size.DepthOrArrayLayers, 1);
  // An empty region may start exactly at the edge, but not beyond it.
  if (!RangeInside(origin.X, size.Width, w) || !RangeInside(origin.Y, size.Height, h) ||
      !RangeInside(origin.Z, size.DepthOrArrayLayers, depth)) {
    return fmt::format("region {}x{}x{} at ({}, {}, {}) outside mip level {} of {}x{}x{}{}",
                       size.Width, size.Height, size.DepthOrArrayLayers, origin.X, origin.Y,
                       origin.Z, mip, w, h, depth, compressed ? " (in whole blocks)" : "");
  }
  // The edges were rounded up above, so a copy reaching the edge of a 5-texel level in 4-wide
  // blocks must say 8, not 5.
  if (origin.X % block.Width != 0 || origin.Y % block.Height != 0 || size.Width % block.Width != 0 ||
      size.Height % block.Height != 0) {
    return fmt::format("region {}x{} at ({}, {}) is not made of whole {}x{} blocks of format {}", size.Width,
                       size.Height, origin.X, origin.Y, block.Width, block.Height, proxel::ToString(d.Format));
  }
  // An empty copy or a format of unknown size is accepted without looking at the layout, though
  // its region was checked. The later steps need this exit: a layer count of 0 would wrap when 1
  // is subtracted.
  if (block.Bytes == 0 || size.Width == 0 || size.Height == 0 || size.DepthOrArrayLayers == 0) {
    return std::nullopt;
  }
  // Rows are rows of blocks: BytesPerRow lies between them, RowsPerImage counts them.
  const uint64_t block_rows = size.Height / block.Height;
  const uint64_t row = uint64_t{size.Width / block.Width} * block.Bytes;  // at most 2^32 * 16
  if (compressed && layout.BytesPerRow % block.Bytes != 0) {
    return fmt::format("bytes per row {} is not a whole number of {}-byte blocks", layout.BytesPerRow,
                       block.Bytes);
  }
  // 0 says "one row"; a given BytesPerRow holds a row even when there is only one, as no
  // driver's copy takes rows that overlap.
  const bool one_row = block_rows == 1 && size.DepthOrArrayLayers == 1;
  // For four RGBA8 texels the row is 16 bytes: with one row, 0 passes and 8 is refused; with two
  // rows, 0 is refused as well.
  if ((layout.BytesPerRow != 0 || !one_row) && layout.BytesPerRow < row) {
    return fmt::format("bytes per row {} below the row's {} bytes", layout.BytesPerRow, row);
  }
  // A given rowsPerImage covers the copy's height whatever its depth, on every route
  // (queue writes and encoder copies alike).
  const uint64_t rows = layout.RowsPerImage ? layout.RowsPerImage : block_rows;
  if (rows < block_rows) {
    return fmt::format("rows per image {} below the height {}{}", rows, block_rows,
                       compressed ? " in rows of blocks" : "");
  }
  // offset + bytesPerRow * (rows * (layers - 1) + height - 1) + row, overflow-checked.
  const std::optional<uint64_t> rows_before =
      MulAdd(rows, size.DepthOrArrayLayers - 1, block_rows - 1);
  // The last row counts only its own bytes, not a full stride. For 4x4 RGBA8 texels in 2 layers
  // with 256 bytes per row and RowsPerImage 0, rows_before is 4 * 1 + 3 = 7 and need is 7 * 256 +
  // 16 = 1808.
  const std::optional<uint64_t> need =
      rows_before ? MulAdd(layout.BytesPerRow, *rows_before, row) : std::nullopt;
  const std::optional<uint64_t> total = need ? MulAdd(1, *need, layout.Offset) : std::nullopt;
  // An overflow in any of the three steps arrives here as an empty total and is reported as too
  // little data.
  if (!total || *total > data_size) {
    return fmt::format("data of {} bytes short of what the layout at offset {} needs", data_size,
                       layout.Offset);
  }
  return std::nullopt;
}

std::optional<std::string> CopyLayoutError(proxel::TextureFormat format, proxel::TextureAspect aspect,
                                           const ImageDataLayout& layout) {
  const uint64_t unit = CopyBlock(format, aspect).Bytes;
  // Offset and row spacing follow different units for depth and stencil: a stencil copy at offset
  // 2 is refused, while 3 bytes per row pass, as its unit is 1.
  const uint64_t align = proxel::IsDepthStencil(format) ? 4 : unit;
  const bool compressed = proxel::CompressedBlock(format).has_value();
  if (align != 0 && layout.Offset % align != 0) {
    return fmt::format("buffer offset {} is not a multiple of {}", layout.Offset, align);
  }
  // A BytesPerRow of 0 passes here; whether the copy may leave it out depends on its size, which
  // ImageCopyError checks.
  if (unit != 0 && layout.BytesPerRow % unit != 0) {
    return fmt::format("bytes per row {} is not a whole number of {}-byte {}", layout.BytesPerRow, unit,
                       compressed ? "blocks" : "texels");
  }
  return std::nullopt;
}

std::optional<std::string> PipelineEnumError(const RenderPipelineDescriptor& desc) {
  // Compares numbers, since a cast can put any value into an enumeration. Each bound must stay the
  // member with the highest value, or newer members are refused.
  auto above = [](auto v, auto last) { return base::ToUnderlying(v) > base::ToUnderlying(last); };
  auto named = [](const char* what, auto v) {
    return std::optional<std::string>(fmt::format("{} {}", what, base::ToUnderlying(v)));
  };
  const proxel::PrimitiveState& prim = desc.Primitive;
  if (above(prim.Topology, proxel::PrimitiveTopology::TriangleStrip)) return named("topology", prim.Topology);
  if (above(prim.FrontFace, proxel::FrontFace::CW)) return named("front face", prim.FrontFace);
  if (above(prim.CullMode, proxel::CullMode::Back)) return named("cull mode", prim.CullMode);
  if (prim.StripIndexFormat && above(*prim.StripIndexFormat, proxel::IndexFormat::Uint32)) {
    return named("strip index format", *prim.StripIndexFormat);
  }
  if (desc.Fragment) {
    for (const proxel::ColorTargetState& t : desc.Fragment->Targets) {
      if (!InSet(t.Format)) return named("colour target format", t.Format);
      if (above(t.WriteMask, proxel::ColorWriteMask::All)) return named("write mask", t.WriteMask);
      // Format and write mask apply without blending too, so they are checked before this skip.
      if (!t.Blend) continue;
      for (const proxel::BlendComponent* c : {&t.Blend->Color, &t.Blend->Alpha}) {
        if (above(c->SrcFactor, proxel::BlendFactor::OneMinusConstant)) return named("blend factor", c->SrcFactor);
        if (above(c->DstFactor, proxel::BlendFactor::OneMinusConstant)) return named("blend factor", c->DstFactor);
        if (above(c->Operation, proxel::BlendOperation::Max)) return named("blend operation", c->Operation);
      }
    }
  }
  if (desc.DepthStencil) {
    const DepthStencilState& ds = *desc.DepthStencil;
    if (!InSet(ds.Format)) return named("depth-stencil format", ds.Format);
    if (above(ds.DepthCompare, proxel::CompareFunction::Always)) return named("depth compare", ds.DepthCompare);
    // Both faces are checked, whatever the cull mode.
    for (const hal::StencilFaceState* f : {&ds.StencilFront, &ds.StencilBack}) {
      if (above(f->Compare, proxel::CompareFunction::Always)) return named("stencil compare", f->Compare);
      for (hal::StencilOperation op : {f->FailOp, f->DepthFailOp, f->PassOp}) {
        if (above(op, hal::StencilOperation::DecrementWrap)) return named("stencil operation", op);
      }
    }
  }
  return std::nullopt;
}

}  // namespace strova::detail
