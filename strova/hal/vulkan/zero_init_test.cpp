// New buffers and textures read as zeros, even where their memory last held another
// resource's data: each case dirties memory through a first resource, destroys it and
// reads back a second one made alike, on lavapipe with validation on.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/must.h"
#include "strova/hal/vulkan/command_encoder.h"
#include "strova/hal/vulkan/conversions.h"
#include "strova/hal/vulkan/queue.h"
#include "strova/hal/vulkan/testing/vulkan_fixture.h"

namespace strova::hal::vulkan {
namespace {

using proxel::BufferUsage;
using proxel::TextureFormat;
using proxel::TextureUsage;

constexpr uint8_t kDirt = 0x3f;  // also a valid depth value (0.747f) for depth formats
constexpr uint32_t kRowPitch = 256;

using base::testing::Must;

class ZeroInitTest : public testing::DeviceTest {
 protected:
  std::shared_ptr<Buffer> MakeBuffer(uint64_t size, BufferUsage usage) {
    BufferDescriptor d{.Label = "b", .Size = size, .Usage = usage};
    return std::dynamic_pointer_cast<Buffer>(Must(device_->CreateBuffer(&d)));
  }

  // Runs `record` in a command buffer of its own and waits for it.
  void Run(const std::function<void(hal::CommandEncoder&)>& record) {
    auto s = queue_->SubmitAndWait("test", [&](CommandEncoder& enc) { record(enc); });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }

  // The bytes of one mip level of one layer, `row_bytes` per block row.
  std::vector<uint8_t> ReadLevel(const std::shared_ptr<hal::Texture>& t, const TextureDescriptor& d, uint32_t level,
                                 uint32_t layer) {
    const TexelBlock block = TexelBlockOf(d.Format == TextureFormat::Depth32Float ? TextureFormat::R32Float : d.Format);
    const uint32_t w = std::max(d.Size.Width >> level, 1u);
    const uint32_t h = std::max(d.Size.Height >> level, 1u);
    const uint32_t rows = (h + block.Height - 1) / block.Height;
    const uint32_t row_bytes = (w + block.Width - 1) / block.Width * block.Bytes;
    auto out = MakeBuffer(uint64_t{kRowPitch} * rows, BufferUsage::MapRead | BufferUsage::CopyDst);
    BufferTextureCopy copy;
    copy.BufferLayout.BytesPerRow = kRowPitch;
    copy.TextureBase = {.Texture = t, .MipLevel = level, .Origin = {0, 0, layer}};
    if (IsDepthStencilFormat(d.Format)) copy.TextureBase.Aspect = proxel::TextureAspect::DepthOnly;
    copy.Size = {w, h, 1};
    Run([&](hal::CommandEncoder& enc) { enc.CopyTextureToBuffer(t, out, {&copy, 1}); });
    std::vector<uint8_t> pitched(out->Size());
    EXPECT_TRUE(queue_->ReadBuffer(out, 0, pitched).has_value());
    device_->DestroyBuffer(out);
    std::vector<uint8_t> tight;
    for (uint32_t y = 0; y < rows; ++y) {
      tight.insert(tight.end(), pitched.begin() + y * kRowPitch, pitched.begin() + y * kRowPitch + row_bytes);
    }
    return tight;
  }

};

bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST_F(ZeroInitTest, NewBuffersReadZeroWhereAnotherBufferWas) {
  struct Case {
    std::string name;
    BufferUsage usage;
    uint64_t size;
  };
  const Case cases[] = {
      {"mapped", BufferUsage::MapRead | BufferUsage::CopyDst, 256},
      {"mapped at creation", BufferUsage::Uniform, 64},
      // A fill writes whole words: the last two bytes must be zeroed all the same.
      {"device-local, size not a multiple of 4", BufferUsage::Storage | BufferUsage::CopySrc, 1022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool mapped = c.name.starts_with("mapped");
    // Dirty memory of the kind the buffer under test gets, then give it back.
    auto dirty = MakeBuffer(c.size, mapped ? c.usage | BufferUsage::MapWrite : BufferUsage::MapWrite);
    ASSERT_NE(dirty, nullptr);
    ASSERT_NE(dirty->Mapped(), nullptr);
    std::memset(dirty->Mapped(), kDirt, c.size);
    const memory::MemoryBlock dirty_block = dirty->Memory();
    device_->DestroyBuffer(dirty);

    BufferDescriptor d{.Label = "fresh", .Size = c.size, .Usage = c.usage, .MappedAtCreation = c.name == "mapped at creation"};
    auto fresh = std::dynamic_pointer_cast<Buffer>(Must(device_->CreateBuffer(&d)));
    ASSERT_NE(fresh, nullptr);
    // The case proves something only where the memory was really handed out again.
    EXPECT_EQ(fresh->Memory().Memory, dirty_block.Memory);
    EXPECT_EQ(fresh->Memory().Offset, dirty_block.Offset);
    std::vector<uint8_t> back(c.size, 0xff);
    if (mapped) {
      std::memcpy(back.data(), fresh->Mapped(), c.size);
    } else {
      EXPECT_EQ(fresh->Mapped(), nullptr) << "expected device-local memory";
      auto out = MakeBuffer(c.size, BufferUsage::MapRead | BufferUsage::CopyDst);
      const BufferCopy region{.SrcOffset = 0, .DstOffset = 0, .Size = c.size};
      Run([&](hal::CommandEncoder& enc) { enc.CopyBufferToBuffer(fresh, out, {&region, 1}); });
      ASSERT_TRUE(queue_->ReadBuffer(out, 0, back).has_value());
      device_->DestroyBuffer(out);
    }
    EXPECT_TRUE(AllZero(back));
    device_->DestroyBuffer(fresh);
  }
}

TEST_F(ZeroInitTest, NewTexturesReadZeroInEveryLevelAndLayer) {
  struct Case {
    std::string name;
    TextureFormat format;
    TextureUsage usage;  // besides CopySrc, which the read-back needs
    uint32_t mips;
    uint32_t layers;
  };
  const Case cases[] = {
      {"copy destination with mips and layers", TextureFormat::RGBA8Unorm, TextureUsage::CopyDst, 3, 2},
      {"sampled only", TextureFormat::RGBA8Unorm, TextureUsage::TextureBinding, 1, 1},
      {"render attachment", TextureFormat::BGRA8Unorm, TextureUsage::RenderAttachment, 1, 1},
      {"storage", TextureFormat::R32Float, TextureUsage::StorageBinding, 2, 1},
      {"depth attachment", TextureFormat::Depth32Float, TextureUsage::RenderAttachment, 1, 1},
      {"compressed", TextureFormat::BC1RGBAUnorm, TextureUsage::TextureBinding, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureDescriptor d;
    d.Label = "fresh";
    d.Size = {12, 8, c.layers};
    d.MipLevelCount = c.mips;
    d.SampleCount = 1;
    d.Dimension = proxel::TextureDimension::k2D;
    d.Format = c.format;
    d.Usage = c.usage | TextureUsage::CopySrc;

    // The same texture once more, written all over and given back, so that the new one
    // may get its memory.
    TextureDescriptor dirty_desc = d;
    dirty_desc.Usage = d.Usage | TextureUsage::CopyDst;
    auto dirty = device_->CreateTexture(&dirty_desc);
    if (!dirty && c.format == TextureFormat::BC1RGBAUnorm) {
      GTEST_LOG_(INFO) << "no compressed formats here: " << dirty.error().Message();
      continue;
    }
    ASSERT_TRUE(dirty.has_value()) << dirty.error().Message();
    const TexelBlock block = TexelBlockOf(c.format == TextureFormat::Depth32Float ? TextureFormat::R32Float : c.format);
    for (uint32_t level = 0; level < c.mips; ++level) {
      const Extent3D size{std::max(d.Size.Width >> level, 1u), std::max(d.Size.Height >> level, 1u), c.layers};
      const uint64_t bytes = uint64_t{(size.Width + block.Width - 1) / block.Width} *
                             ((size.Height + block.Height - 1) / block.Height) * block.Bytes * c.layers;
      const std::vector<uint8_t> data(bytes, kDirt);
      ImageCopyTexture dst;
      dst.Texture = *dirty;
      dst.MipLevel = level;
      if (IsDepthStencilFormat(c.format)) dst.Aspect = proxel::TextureAspect::DepthOnly;
      auto w = queue_->WriteTexture(&dst, data, nullptr, &size);
      ASSERT_TRUE(w.has_value()) << w.error().Message();
    }
    ASSERT_FALSE(AllZero(ReadLevel(*dirty, d, 0, 0))) << "the dirtying write took no effect";
    device_->DestroyTexture(*dirty);

    auto fresh = device_->CreateTexture(&d);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
    for (uint32_t level = 0; level < c.mips; ++level) {
      for (uint32_t layer = 0; layer < c.layers; ++layer) {
        EXPECT_TRUE(AllZero(ReadLevel(*fresh, d, level, layer))) << "level " << level << " layer " << layer;
      }
    }
    device_->DestroyTexture(*fresh);
  }
}

// Many new resources are zeroed by commands that travel ahead of the next submission,
// not by a submission each; what that submission reads of them is zeros, and a resource
// destroyed before any submission first has its zeroing run. (The cases above read
// fresh resources on memory that held another's data through the same path.)
TEST_F(ZeroInitTest, ZeroingTravelsWithTheNextSubmission) {
  constexpr int kEach = 8;
  constexpr uint64_t kBytes = 1024;
  TextureDescriptor td;
  td.Label = "fresh";
  td.Size = {16, 16, 1};
  td.MipLevelCount = 1;
  td.SampleCount = 1;
  td.Dimension = proxel::TextureDimension::k2D;
  td.Format = TextureFormat::RGBA8Unorm;
  td.Usage = TextureUsage::TextureBinding | TextureUsage::CopySrc;
  const uint64_t before = device_->Tracker()->LastSignaled();
  std::vector<std::shared_ptr<Buffer>> buffers;
  std::vector<std::shared_ptr<hal::Texture>> textures;
  for (int i = 0; i < kEach; ++i) {
    buffers.push_back(MakeBuffer(kBytes, BufferUsage::Storage | BufferUsage::CopySrc));
    ASSERT_EQ(buffers.back()->Mapped(), nullptr) << "expected device-local memory";
    textures.push_back(Must(device_->CreateTexture(&td)));
  }
  EXPECT_EQ(device_->Tracker()->LastSignaled(), before) << "no submission of their own";

  auto out = MakeBuffer(kBytes * kEach + uint64_t{kRowPitch} * 16 * kEach, BufferUsage::MapRead | BufferUsage::CopyDst);
  Run([&](hal::CommandEncoder& enc) {
    for (int i = 0; i < kEach; ++i) {
      const BufferCopy region{.SrcOffset = 0, .DstOffset = kBytes * i, .Size = kBytes};
      enc.CopyBufferToBuffer(buffers[i], out, {&region, 1});
      BufferTextureCopy copy;
      copy.BufferLayout = {.Offset = kBytes * kEach + uint64_t{kRowPitch} * 16 * i, .BytesPerRow = kRowPitch};
      copy.TextureBase.Texture = textures[i];
      copy.Size = {16, 16, 1};
      enc.CopyTextureToBuffer(textures[i], out, {&copy, 1});
    }
  });
  EXPECT_EQ(device_->Tracker()->LastSignaled(), before + 1) << "one submission, the zeroing in it";
  std::vector<uint8_t> back(out->Size(), 0xff);
  ASSERT_TRUE(queue_->ReadBuffer(out, 0, back).has_value());
  EXPECT_TRUE(AllZero(back));
  device_->DestroyBuffer(out);
  for (const auto& b : buffers) device_->DestroyBuffer(b);
  for (const auto& t : textures) device_->DestroyTexture(t);

  // Destroyed before any submission: the zeroing runs first, once.
  const uint64_t alone = device_->Tracker()->LastSignaled();
  auto a = Must(device_->CreateTexture(&td));
  auto b = MakeBuffer(kBytes, BufferUsage::Storage);
  device_->DestroyTexture(a);
  device_->DestroyBuffer(b);
  EXPECT_EQ(device_->Tracker()->LastSignaled(), alone + 1);
}

}  // namespace
}  // namespace strova::hal::vulkan
