// Formats that need a device feature, on Vulkan (lavapipe under validation), GL (llvmpipe)
// and software: a texture of a compressed format or of Depth32FloatStencil8 is refused,
// with the same text everywhere, on a device created without its feature, and a device
// can only be created with features its adapter offers. Where the adapter offers a
// compressed family, textures of it follow the block rules (2D, single-sampled, whole
// blocks) and so do their queue writes and copies (whole blocks up to the level's size
// rounded up to blocks, BytesPerRow a whole number of blocks, RowsPerImage in rows of
// blocks), and blocks written come back byte for byte.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "strova/conformance/conformance.h"

namespace strova::conformance {
namespace {

using ::testing::HasSubstr;

class TextureFeaturesTest : public ConformanceTest {
 protected:
  using F = proxel::TextureFormat;
  using Ft = proxel::Feature;
  // One format of each compressed family, of 8- and 16-byte blocks and of a block that is
  // not square.
  struct Family {
    Ft feature;
    F format;
  };
  static constexpr Family kFamilies[] = {
      {Ft::TextureCompressionBC, F::BC1RGBAUnorm},    {Ft::TextureCompressionBC, F::BC7RGBAUnormSrgb},
      {Ft::TextureCompressionETC2, F::ETC2RGB8Unorm}, {Ft::TextureCompressionETC2, F::EACRG11Snorm},
      {Ft::TextureCompressionASTC, F::ASTC5x4Unorm},  {Ft::TextureCompressionASTC, F::ASTC12x12UnormSrgb},
  };

  bool Offers(Ft f) const { return adapter_->Features().Contains(f); }
  // The compressed formats of kFamilies the adapter offers; on Vulkan (lavapipe) at least
  // one family, so that the block rules run somewhere.
  std::vector<F> OfferedCompressed() {
    std::vector<F> out;
    for (const Family& f : kFamilies) {
      if (Offers(f.feature)) out.push_back(f.format);
    }
    if (GetParam().backend == proxel::Backend::Vulkan) {
      EXPECT_FALSE(out.empty()) << "lavapipe offers no compressed family";
    }
    return out;
  }
  base::Result<std::shared_ptr<Texture>> Make(F format, Extent3D size, uint32_t mips = 1,
                                              TextureUsage usage = TextureUsageCopyDst | TextureUsageCopySrc,
                                              TextureDimension dim = TextureDimension2D, uint32_t samples = 1) {
    TextureDescriptor d{"t", size, mips, samples, dim, format, usage, {}};
    return device_->CreateTexture(&d);
  }
  // A texture of `format` of 3x2 blocks, two layers and three levels: level 1 is one and
  // a half blocks wide and level 2 under one block, so that their copies reach the
  // level's size rounded up to whole blocks.
  std::shared_ptr<Texture> ThreeLevels(F format) {
    const proxel::TextureBlock b = *proxel::CompressedBlock(format);
    return Must(Make(format, {3 * b.Width, 2 * b.Height, 2}, 3));
  }
  // The copy's verdict: refused at the call, or run to the end of a submission.
  base::Status CopyVerdict(const std::shared_ptr<Texture>& t, uint32_t mip, Origin3D origin, Extent3D size,
                       ImageDataLayout layout, uint64_t buffer_size) {
    auto b = MakeBuffer(buffer_size, BufferUsageCopyDst);
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    const BufferTextureCopy r{layout, {t, mip, origin, {}}, size};
    enc->CopyTextureToBuffer(t, b, std::span(&r, 1));
    if (std::optional<base::Error> err = enc->Core()->Error()) return std::unexpected(*err);
    auto cb = enc->Finish();
    if (!cb) return std::unexpected(cb.error());
    return device_->Queue()->Submit({*cb});
  }
};

// Every format that needs a feature is refused without it, for a texture and for a view
// format alike, in the same words on every backend; the suite's device, made with every
// feature its adapter offers, takes exactly those the adapter offers.
TEST_P(TextureFeaturesTest, FormatsNeedTheirFeature) {
  struct Case {
    F format;
    Ft feature;
    TextureUsage usage;
  };
  std::vector<Case> cases = {{F::Depth32FloatStencil8, Ft::Depth32FloatStencil8, TextureUsageRenderAttachment}};
  for (const Family& f : kFamilies) cases.push_back({f.format, f.feature, TextureUsageTextureBinding | TextureUsageCopyDst});
  cases.push_back({F::ASTC4x4Unorm, Ft::TextureCompressionASTC, TextureUsageTextureBinding});
  cases.push_back({F::BC4RSnorm, Ft::TextureCompressionBC, TextureUsageTextureBinding});
  auto bare = Must(adapter_->RequestDevice(nullptr));
  EXPECT_TRUE(bare->Features().IsEmpty());
  for (const Case& c : cases) {
    SCOPED_TRACE(proxel::ToString(c.format));
    const std::string refusal =
        fmt::format("texture \"t\": format {} needs feature {}, which the device was not created with",
                    proxel::ToString(c.format), proxel::ToString(c.feature));
    // 60x60 is whole blocks of every size here; every other rule holds.
    TextureDescriptor d{"t", {60, 60, 1}, 1, 1, TextureDimension2D, c.format, c.usage, {}};
    auto refused = bare->CreateTexture(&d);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), refusal);
    TextureDescriptor viewed{"t", {60, 60, 1}, 1, 1, TextureDimension2D, F::RGBA8Unorm, TextureUsageTextureBinding,
                             {c.format}};
    auto refused_view = bare->CreateTexture(&viewed);
    ASSERT_FALSE(refused_view.has_value());
    EXPECT_EQ(refused_view.error().Message(), refusal);

    auto made = device_->CreateTexture(&d);
    if (Offers(c.feature)) {
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      auto view = device_->CreateTextureView(*made, nullptr);
      EXPECT_TRUE(view.has_value()) << view.error().Message();
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().Message(), refusal);
    }
  }
  bare->Release();
}

// A device asks only for features its adapter offers; a bit that names no feature is
// offered by none.
TEST_P(TextureFeaturesTest, DevicesGetOnlyOfferedFeatures) {
  for (Ft f : {Ft::Depth32FloatStencil8, Ft::TextureCompressionBC, Ft::TextureCompressionETC2,
               Ft::TextureCompressionASTC}) {
    SCOPED_TRACE(proxel::ToString(f));
    DeviceDescriptor d;
    d.RequiredFeatures.Insert(f);
    auto device = adapter_->RequestDevice(&d);
    if (Offers(f)) {
      ASSERT_TRUE(device.has_value()) << device.error().Message();
      EXPECT_EQ((*device)->Features(), d.RequiredFeatures);
      (*device)->Release();
    } else {
      ASSERT_FALSE(device.has_value());
      EXPECT_THAT(device.error().Message(),
                  HasSubstr(fmt::format("adapter does not support required feature: {}", proxel::ToString(f))));
    }
  }
  DeviceDescriptor unknown;
  unknown.RequiredFeatures = proxel::Features(uint64_t{1} << 40);
  auto refused = adapter_->RequestDevice(&unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("adapter does not support required feature: 0x10000000000"));
}

// With the feature, compressed textures are 2D (arrays too), single-sampled, whole
// blocks, neither rendered to nor storage.
TEST_P(TextureFeaturesTest, CompressedTexturesFollowTheBlockRules) {
  const std::vector<F> formats = OfferedCompressed();
  if (formats.empty()) GTEST_SKIP() << "the adapter offers no compressed format";
  for (F format : formats) {
    SCOPED_TRACE(proxel::ToString(format));
    const proxel::TextureBlock b = *proxel::CompressedBlock(format);
    const std::string name(proxel::ToString(format));
    struct Case {
      std::string_view what;
      Extent3D size;
      TextureDimension dim;
      uint32_t samples;
      TextureUsage usage;
      std::string refusal;  // empty: accepted
    } cases[] = {
        {"an array of whole blocks", {3 * b.Width, 2 * b.Height, 2}, TextureDimension2D, 1,
         TextureUsageTextureBinding | TextureUsageCopyDst, ""},
        {"3D", {b.Width, b.Height, 2}, TextureDimension3D, 1, TextureUsageTextureBinding,
         fmt::format("compressed format {} needs a 2D texture, not 3D", name)},
        {"1D", {b.Width, 1, 1}, TextureDimension1D, 1, TextureUsageTextureBinding,
         fmt::format("compressed format {} needs a 2D texture, not 1D", name)},
        {"a width inside a block", {3 * b.Width - 1, b.Height, 1}, TextureDimension2D, 1, TextureUsageTextureBinding,
         fmt::format("size {}x{} is not a whole number of the {}x{} blocks of format {}", 3 * b.Width - 1, b.Height,
                     b.Width, b.Height, name)},
        {"a height inside a block", {b.Width, b.Height + 2, 1}, TextureDimension2D, 1, TextureUsageTextureBinding,
         fmt::format("size {}x{} is not a whole number of the {}x{} blocks of format {}", b.Width, b.Height + 2,
                     b.Width, b.Height, name)},
        {"multisampled", {b.Width, b.Height, 1}, TextureDimension2D, 4, TextureUsageTextureBinding,
         fmt::format("compressed format {} cannot be multisampled", name)},
        {"a render attachment", {b.Width, b.Height, 1}, TextureDimension2D, 1, TextureUsageRenderAttachment,
         fmt::format("RenderAttachment usage needs a renderable format, not {}", name)},
        {"a storage texture", {b.Width, b.Height, 1}, TextureDimension2D, 1, TextureUsageStorageBinding,
         fmt::format("StorageBinding usage needs a storage format, not {}", name)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto t = Make(format, c.size, 1, c.usage, c.dim, c.samples);
      if (c.refusal.empty()) {
        ASSERT_TRUE(t.has_value()) << t.error().Message();
        auto view = device_->CreateTextureView(*t, nullptr);
        EXPECT_TRUE(view.has_value()) << view.error().Message();
      } else {
        ASSERT_FALSE(t.has_value());
        EXPECT_THAT(t.error().Message(), HasSubstr(c.refusal));
      }
    }
    // Six square layers of whole blocks view as a cube.
    const uint32_t side = b.Width * b.Height;
    auto cube = Must(Make(format, {side, side, 6}, 1, TextureUsageTextureBinding));
    TextureViewDescriptor vd;
    vd.Dimension = proxel::TextureViewDimension::Cube;
    auto view = device_->CreateTextureView(cube, &vd);
    EXPECT_TRUE(view.has_value()) << view.error().Message();
  }
}

// Queue writes and copies of a compressed texture move whole blocks: what each refuses
// names the block rule it breaks, and each accepted one runs to the end of its
// submission without a validation message.
TEST_P(TextureFeaturesTest, CompressedTransfersMoveWholeBlocks) {
  const std::vector<F> formats = OfferedCompressed();
  if (formats.empty()) GTEST_SKIP() << "the adapter offers no compressed format";
  for (F format : formats) {
    SCOPED_TRACE(proxel::ToString(format));
    const proxel::TextureBlock b = *proxel::CompressedBlock(format);
    const uint32_t bw = b.Width, bh = b.Height, B = b.Bytes;
    auto t = ThreeLevels(format);
    const uint32_t w1 = 2 * bw, w2 = bw, h2 = bh;  // levels 1 and 2 in whole blocks
    // Two layers of two rows of blocks, 256 bytes apart.
    const uint64_t whole = 256 * 3 + 3 * B;
    struct Case {
      std::string_view what;
      uint32_t mip;
      Origin3D origin;
      Extent3D size;
      ImageDataLayout layout;
      uint64_t bytes;        // the buffer's or the data's size
      std::string refusal;   // empty: accepted
      bool write_only = false;  // a rule only queue writes have, or a layout only they may use
    } cases[] = {
        {"level 0 with RowsPerImage in rows of blocks", 0, {}, {3 * bw, 2 * bh, 2}, {0, 256, 2}, whole, ""},
        {"level 1 up to its size in whole blocks", 1, {}, {w1, bh, 2}, {0, 2 * B, 1}, 4 * B, ""},
        {"level 2, one block, one row without BytesPerRow", 2, {0, 0, 1}, {w2, h2, 1}, {0, 0, 0}, B, ""},
        {"a block inside level 0", 0, {bw, bh, 1}, {bw, bh, 1}, {B, 0, 0}, 2 * B, ""},
        {"a write at any offset, rows a block apart beyond the row", 0, {}, {3 * bw, 2 * bh, 2}, {3, 4 * B, 3},
         3 + 4 * B * 4 + 3 * B, "", true},
        {"a footprint short of a byte", 0, {}, {3 * bw, 2 * bh, 2}, {0, 256, 2}, whole - 1,
         fmt::format("data of {} bytes short of what the layout at offset 0 needs", whole - 1)},
        {"an origin inside a block", 0, {1, 0, 0}, {bw, bh, 1}, {0, 0, 0}, B,
         fmt::format("region {}x{} at (1, 0) is not made of whole {}x{} blocks", bw, bh, bw, bh)},
        {"a height inside a block", 0, {}, {bw, bh - 1, 1}, {0, 0, 0}, B,
         fmt::format("region {}x{} at (0, 0) is not made of whole {}x{} blocks", bw, bh - 1, bw, bh)},
        {"level 2 at its size in texels", 2, {}, {3 * bw / 4, 2 * bh / 4, 1}, {0, 0, 0}, B,
         fmt::format("region {}x{} at (0, 0) is not made of whole", 3 * bw / 4, 2 * bh / 4)},
        {"past level 1's whole blocks", 1, {}, {3 * bw, bh, 1}, {0, 0, 0}, 3 * B,
         fmt::format("outside mip level 1 of {}x{}x2 (in whole blocks)", w1, bh)},
        {"BytesPerRow inside a block", 0, {}, {3 * bw, 2 * bh, 1}, {0, 3 * B + 4, 0}, 4 * B + 4 + 3 * B,
         fmt::format("bytes per row {} is not a whole number of {}-byte blocks", 3 * B + 4, B)},
        {"BytesPerRow short of a row of blocks", 0, {}, {3 * bw, 2 * bh, 1}, {0, 2 * B, 0}, 5 * B,
         fmt::format("bytes per row {} below the row's {} bytes", 2 * B, 3 * B)},
        {"no BytesPerRow for two rows of blocks", 0, {}, {3 * bw, 2 * bh, 1}, {0, 0, 0}, 6 * B,
         fmt::format("bytes per row 0 below the row's {} bytes", 3 * B)},
        {"RowsPerImage short of the rows of blocks", 0, {}, {3 * bw, 2 * bh, 2}, {0, 256, 1}, whole,
         "rows per image 1 below the height 2 in rows of blocks"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const ImageCopyTexture dst{t, c.mip, c.origin, {}};
      const std::vector<uint8_t> data(c.bytes, 0x5A);
      const base::Status written = device_->Queue()->WriteTexture(&dst, data, &c.layout, &c.size);
      if (c.refusal.empty()) {
        EXPECT_TRUE(written.has_value()) << written.error().Message();
      } else {
        ASSERT_FALSE(written.has_value());
        EXPECT_THAT(written.error().Message(), HasSubstr(c.refusal));
      }
      if (c.write_only) continue;
      const base::Status copied = CopyVerdict(t, c.mip, c.origin, c.size, c.layout, c.bytes);
      if (c.refusal.empty()) {
        EXPECT_TRUE(copied.has_value()) << copied.error().Message();
      } else {
        ASSERT_FALSE(copied.has_value());
        EXPECT_THAT(copied.error().Message(), HasSubstr(c.refusal));
      }
    }
    // Copies alone: the buffer's offset is a whole block.
    const base::Status odd = CopyVerdict(t, 0, {}, {bw, bh, 1}, {4, 0, 0}, 4 + B);
    ASSERT_FALSE(odd.has_value());
    EXPECT_THAT(odd.error().Message(), HasSubstr(fmt::format("buffer offset 4 is not a multiple of {}", B)));
  }
}

// Blocks written by queue writes of several layouts, levels and layers come back byte
// for byte through copies of other layouts; what no write touched reads as zeros, and
// the buffer outside the copies' footprints keeps its bytes.
TEST_P(TextureFeaturesTest, CompressedBlocksRoundTrip) {
  const std::vector<F> formats = OfferedCompressed();
  if (formats.empty()) GTEST_SKIP() << "the adapter offers no compressed format";
  for (F format : formats) {
    SCOPED_TRACE(proxel::ToString(format));
    const proxel::TextureBlock b = *proxel::CompressedBlock(format);
    const uint32_t bw = b.Width, bh = b.Height, B = b.Bytes;
    auto t = ThreeLevels(format);
    // The texture's blocks by (mip, layer, block row, block column): what the writes left.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, std::vector<uint8_t>> blocks;
    auto block = [&](uint32_t mip, uint32_t layer, uint32_t y, uint32_t x) -> std::vector<uint8_t>& {
      auto [it, fresh] = blocks.try_emplace({mip, layer, y, x});
      if (fresh) it->second.assign(B, 0);
      return it->second;
    };
    struct Transfer {
      uint32_t mip;
      Origin3D origin;
      Extent3D size;
      ImageDataLayout layout;
    };
    // The byte of `data` that block (x, y) of image z of `r` lies at.
    auto at = [&](const Transfer& r, uint32_t x, uint32_t y, uint32_t z) {
      const uint64_t rows = r.layout.RowsPerImage ? r.layout.RowsPerImage : r.size.Height / bh;
      const uint64_t pitch = r.layout.BytesPerRow ? r.layout.BytesPerRow : uint64_t{r.size.Width / bw} * B;
      return r.layout.Offset + (z * rows + y) * pitch + uint64_t{x} * B;
    };
    const Transfer writes[] = {
        {0, {}, {3 * bw, 2 * bh, 2}, {5, 4 * B, 3}},         // padded rows and images, at an odd offset
        {1, {0, 0, 1}, {2 * bw, bh, 1}, {0, 0, 0}},          // level 1 to its whole blocks, one row
        {2, {}, {bw, bh, 1}, {B, 0, 0}},                     // level 2's one block
        {0, {bw, bh, 1}, {bw, bh, 1}, {3, 0, 0}},            // one block over the first write
    };
    uint8_t seed = 1;
    for (const Transfer& w : writes) {
      const uint32_t cols = w.size.Width / bw, rows = w.size.Height / bh;
      std::vector<uint8_t> data(at(w, cols, rows - 1, w.size.DepthOrArrayLayers - 1), 0xEE);
      for (uint32_t z = 0; z < w.size.DepthOrArrayLayers; ++z) {
        for (uint32_t y = 0; y < rows; ++y) {
          for (uint32_t x = 0; x < cols; ++x) {
            std::vector<uint8_t>& dst = block(w.mip, w.origin.Z + z, w.origin.Y / bh + y, w.origin.X / bw + x);
            for (uint32_t i = 0; i < B; ++i) dst[i] = data[at(w, x, y, z) + i] = static_cast<uint8_t>(seed++ * 37 + i);
          }
        }
      }
      const ImageCopyTexture dst{t, w.mip, w.origin, {}};
      ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, data, &w.layout, &w.size).has_value());
    }
    const Transfer copies[] = {
        {0, {}, {3 * bw, 2 * bh, 2}, {2 * B, 256, 3}},
        {1, {}, {2 * bw, bh, 2}, {0, 2 * B, 1}},
        {2, {}, {bw, bh, 2}, {B, B, 0}},
    };
    for (const Transfer& c : copies) {
      SCOPED_TRACE(fmt::format("copy of level {}", c.mip));
      const uint32_t cols = c.size.Width / bw, rows = c.size.Height / bh;
      // Room for a few bytes past the footprint, a whole number of words for WriteBuffer.
      const uint64_t size = (at(c, cols, rows - 1, c.size.DepthOrArrayLayers - 1) + 8 + 3) / 4 * 4;
      auto out = MakeBuffer(size, BufferUsageMapRead | BufferUsageCopyDst);
      std::vector<uint8_t> want(size, kPad);
      ASSERT_TRUE(device_->Queue()->WriteBuffer(out, 0, want).has_value());
      for (uint32_t z = 0; z < c.size.DepthOrArrayLayers; ++z) {
        for (uint32_t y = 0; y < rows; ++y) {
          for (uint32_t x = 0; x < cols; ++x) {
            const std::vector<uint8_t>& src = block(c.mip, c.origin.Z + z, c.origin.Y / bh + y, c.origin.X / bw + x);
            std::copy(src.begin(), src.end(), want.begin() + static_cast<ptrdiff_t>(at(c, x, y, z)));
          }
        }
      }
      auto enc = Must(device_->CreateCommandEncoder(nullptr));
      const BufferTextureCopy r{c.layout, {t, c.mip, c.origin, {}}, c.size};
      enc->CopyTextureToBuffer(t, out, std::span(&r, 1));
      SubmitOne(enc);
      EXPECT_EQ(Read(out, size), want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TextureFeaturesTest, ::testing::ValuesIn(kEveryBackend), CaseName);

}  // namespace
}  // namespace strova::conformance
