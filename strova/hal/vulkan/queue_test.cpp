// The queue without windows: submission bookkeeping, host buffer transfers and texture
// uploads, on lavapipe with validation on.
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/must.h"
#include "strova/hal/vulkan/command_encoder.h"
#include "strova/hal/vulkan/queue.h"
#include "strova/hal/vulkan/testing/vulkan_fixture.h"

namespace strova::hal::vulkan {
namespace {

using base::testing::Must;

// The driver's own counter query, kept here while a stub stands in the device's command table.
vk::VoidFunction g_real_counter = nullptr;
// Together with NothingCompleted this makes submitted work look unfinished for good: the counter
// stays at 0 and each wait times out at once, so no test sits through the real 60 seconds.
vk::Result TimedOutSemaphoreWait(vk::Device, const void*, uint64_t) { return vk::Timeout; }
vk::Result NothingCompleted(vk::Device, vk::Semaphore, uint64_t* value) {
  *value = 0;
  return vk::Success;
}

// Memory types as lavapipe reports them, less host coherence: mapped transfers then
// flush and invalidate, and injected refusals of those reach the caller.
vk::VoidFunction g_real_memory_properties = nullptr;
void IncoherentMemory(vk::PhysicalDevice pd, vk::PhysicalDeviceMemoryProperties* props) {
  reinterpret_cast<void (*)(vk::PhysicalDevice, vk::PhysicalDeviceMemoryProperties*)>(g_real_memory_properties)(pd,
                                                                                                              props);
  // The count is bounded by the array's size as well. Clearing just the coherence bit keeps the
  // types mappable, so transfers still reach their memory.
  for (uint32_t i = 0; i < props->MemoryTypeCount && i < vk::MaxMemoryTypes; ++i) {
    props->MemoryTypes[i].PropertyFlags &= ~vk::Flags{vk::MemoryPropertyHostCoherentBit};
  }
}
// Stands in for both the flush and the invalidation, which share this signature.
vk::Result LostMappedRanges(vk::Device, uint32_t, const vk::MappedMemoryRange*) { return vk::ErrorDeviceLost; }

// Adds resource helpers and a submit-and-wait step to the device fixture. Tests destroy the
// buffers and textures they make, since the helpers only create them.
class QueueTest : public testing::DeviceTest {
 protected:
  std::shared_ptr<hal::Buffer> MakeBuffer(uint64_t size, proxel::BufferUsage usage) {
    BufferDescriptor d{.Label = "b", .Size = size, .Usage = usage};
    return Must(device_->CreateBuffer(&d));
  }
  std::shared_ptr<hal::Texture> MakeTexture(uint32_t w, uint32_t h, proxel::TextureFormat format) {
    TextureDescriptor d;
    d.Label = "t";
    d.Size = {w, h, 1};
    d.MipLevelCount = 1;
    d.SampleCount = 1;
    d.Dimension = proxel::TextureDimension::k2D;
    d.Format = format;
    d.Usage = proxel::TextureUsage::CopyDst | proxel::TextureUsage::CopySrc | proxel::TextureUsage::TextureBinding;
    return Must(device_->CreateTexture(&d));
  }
  // Copies a whole `w` x `h` texture of `texel` bytes per texel out, rows 256 bytes apart.
  std::vector<uint8_t> ReadTexture(const std::shared_ptr<hal::Texture>& t, uint32_t w, uint32_t h, uint32_t texel) {
    auto out = MakeBuffer(256 * h, proxel::BufferUsage::MapRead | proxel::BufferUsage::CopyDst);
    auto enc = Must(device_->CreateCommandEncoder(&encoder_desc_));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a vector.
    EXPECT_TRUE(enc->BeginEncoding("readback").has_value());
    BufferTextureCopy copy;
    copy.BufferLayout.BytesPerRow = 256;
    copy.TextureBase.Texture = t;
    copy.Size = {w, h, 1};
    enc->CopyTextureToBuffer(t, out, {&copy, 1});
    Run(Must(enc->EndEncoding()));
    std::vector<uint8_t> rows(256 * h);
    EXPECT_TRUE(queue_->ReadBuffer(out, 0, rows).has_value());
    std::vector<uint8_t> tight;
    // Drops the padding: for 16 texels of 2 bytes, 32 bytes are kept out of each 256. A row must
    // therefore fit into 256 bytes.
    for (uint32_t y = 0; y < h; ++y) tight.insert(tight.end(), rows.begin() + y * 256, rows.begin() + y * 256 + w * texel);
    device_->DestroyBuffer(out);
    return tight;
  }
  void Run(const std::shared_ptr<hal::CommandBuffer>& cb) {
    ASSERT_NE(cb, nullptr);
    auto fence = Must(device_->CreateFence());
    const std::shared_ptr<hal::CommandBuffer> cbs[] = {cb};
    // The fence value is the caller's own number and need not match the tracker's: 7 is reached
    // when this submission completes, whichever tracker value it took.
    ASSERT_TRUE(queue_->Submit(cbs, fence, 7).has_value());
    EXPECT_TRUE(Must(device_->Wait(fence, 7, std::chrono::seconds(10))));
    device_->FreeCommandBuffer(cb);
    device_->DestroyFence(fence);
  }

  CommandEncoderDescriptor encoder_desc_{.Label = "e"};
};

// Follows the tracker's latest value through an empty, a refused and an accepted submission; only
// the last one may raise it.
TEST_F(QueueTest, SubmitTakesValuesOnlyForWorkItAccepts) {
  auto fence = Must(device_->CreateFence());
  // An empty submission takes no value, and its fence reaches its value with the work
  // before it: here none.
  ASSERT_TRUE(queue_->Submit({}, fence, 2).has_value());
  EXPECT_EQ(device_->Tracker()->LastSignaled(), 0u);
  // A timeout of zero passes only if the fence has already reached its value.
  EXPECT_TRUE(Must(device_->Wait(fence, 2, std::chrono::nanoseconds(0))));

  // A foreign command buffer is refused before any value is taken.
  class Foreign final : public hal::CommandBuffer {
   public:
    void Destroy() override {}
  };
  // Derives from the general interface only, so the cast to the Vulkan command buffer gives null.
  const std::shared_ptr<hal::CommandBuffer> foreign[] = {std::make_shared<Foreign>()};
  auto s = queue_->Submit(foreign, fence, 3);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "vulkan: command buffer is not a Vulkan command buffer");
  EXPECT_EQ(device_->Tracker()->LastSignaled(), 0u);

  auto enc = Must(device_->CreateCommandEncoder(&encoder_desc_));
  ASSERT_TRUE(enc->BeginEncoding("empty").has_value());
  auto cb = Must(enc->EndEncoding());
  const std::shared_ptr<hal::CommandBuffer> cbs[] = {cb};
  // Value 3 is still free on the fence, because the refused submission above never attached it.
  ASSERT_TRUE(queue_->Submit(cbs, fence, 3).has_value());
  EXPECT_EQ(device_->Tracker()->LastSignaled(), 1u);
  // Submit marks the command buffer with the value it took, here the first one.
  EXPECT_EQ(std::dynamic_pointer_cast<CommandBuffer>(cb)->LastSubmission(), 1u);
  EXPECT_TRUE(Must(device_->Wait(fence, 3, std::chrono::seconds(10))));
  device_->FreeCommandBuffer(cb);
  device_->DestroyFence(fence);
}

TEST_F(QueueTest, BufferTransfersStayInsideTheBuffer) {
  // MapRead gives the buffer memory the host can see, which both WriteBuffer and ReadBuffer need.
  auto buffer = MakeBuffer(64, proxel::BufferUsage::MapRead | proxel::BufferUsage::CopyDst);
  std::vector<uint8_t> bytes(16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  // 48 + 16 = 64, so this transfer ends exactly at the buffer's end and must pass.
  ASSERT_TRUE(queue_->WriteBuffer(buffer, 48, bytes).has_value());
  std::vector<uint8_t> back(16);
  ASSERT_TRUE(queue_->ReadBuffer(buffer, 48, back).has_value());
  EXPECT_EQ(back, bytes);

  struct Case {
    uint64_t offset;
    size_t length;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // In turn: one byte too many, a byte starting at the end, an empty range beyond the end, and two
  // offsets whose sum with the length wraps, to 4 and to 15. A check that added first would let
  // the wrapped ones through.
  for (const Case& c : {Case{49, 16}, Case{64, 1}, Case{65, 0}, Case{kMax - 3, 8}, Case{kMax, 16}}) {
    std::vector<uint8_t> data(c.length, 0xEE);
    auto w = queue_->WriteBuffer(buffer, c.offset, data);
    ASSERT_FALSE(w.has_value()) << c.offset << "+" << c.length;
    EXPECT_NE(w.error().Message().find("exceed the buffer's 64 bytes"), std::string::npos) << w.error().Message();
    auto r = queue_->ReadBuffer(buffer, c.offset, data);
    ASSERT_FALSE(r.has_value()) << c.offset << "+" << c.length;
  }
  // The refused writes carried 0xEE, so unchanged bytes show that none of them reached the buffer.
  ASSERT_TRUE(queue_->ReadBuffer(buffer, 48, back).has_value());
  EXPECT_EQ(back, bytes);

  // Without a map usage the buffer has no host mapping, so a range that fits is still refused,
  // with a text of its own for each direction.
  auto device_local = MakeBuffer(64, proxel::BufferUsage::Storage);
  auto w = queue_->WriteBuffer(device_local, 0, bytes);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "vulkan: WriteBuffer: buffer is not mapped");
  auto r = queue_->ReadBuffer(device_local, 0, back);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "vulkan: buffer is not mapped, cannot read");
  device_->DestroyBuffer(buffer);
  device_->DestroyBuffer(device_local);
}

// A transfer whose wait for earlier work fails copies nothing: the work may still read
// (or write) the buffer.
TEST_F(QueueTest, FailedWaitCopiesNothing) {
  auto buffer = MakeBuffer(16, proxel::BufferUsage::MapRead | proxel::BufferUsage::CopyDst);
  const std::vector<uint8_t> first(16, 0x11);
  ASSERT_TRUE(queue_->WriteBuffer(buffer, 0, first).has_value());
  auto enc = Must(device_->CreateCommandEncoder(&encoder_desc_));
  ASSERT_TRUE(enc->BeginEncoding("pending").has_value());
  auto cb = Must(enc->EndEncoding());
  const std::shared_ptr<hal::CommandBuffer> cbs[] = {cb};

  // This is the table the device calls through, so the stubs act on the tracker's waits until the
  // real entries are put back.
  vk::Commands& cmds = device_->MutableCommandsForTesting();
  g_real_counter = cmds.vkGetSemaphoreCounterValue;
  const vk::VoidFunction real_wait = cmds.vkWaitSemaphores;
  cmds.vkGetSemaphoreCounterValue = reinterpret_cast<vk::VoidFunction>(&NothingCompleted);
  cmds.vkWaitSemaphores = reinterpret_cast<vk::VoidFunction>(&TimedOutSemaphoreWait);
  // Submitted with the stubs in place: the tracker now has a value that seems never to complete,
  // and both transfers below must wait for it.
  ASSERT_TRUE(queue_->Submit(cbs, nullptr, 0).has_value());
  const std::vector<uint8_t> second(16, 0x22);
  auto w = queue_->WriteBuffer(buffer, 0, second);
  std::vector<uint8_t> back(16, 0);
  auto r = queue_->ReadBuffer(buffer, 0, back);
  // Put back before the results are checked, since a failing ASSERT leaves the test at once and
  // teardown would then run on the stubs.
  cmds.vkGetSemaphoreCounterValue = g_real_counter;
  cmds.vkWaitSemaphores = real_wait;
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Message().find("timed out"), std::string::npos) << w.error().Message();
  ASSERT_FALSE(r.has_value());
  // Still the zeros it was filled with: ReadBuffer returns before its copy when the wait fails.
  EXPECT_EQ(back, std::vector<uint8_t>(16, 0));

  // With the real entries back the wait succeeds, and the buffer must hold the first write, not
  // the refused second one.
  ASSERT_TRUE(queue_->ReadBuffer(buffer, 0, back).has_value());
  EXPECT_EQ(back, first);
  device_->FreeCommandBuffer(cb);
  device_->DestroyBuffer(buffer);
}

// On memory that is not host-coherent, a flush or invalidation the driver refuses fails
// the transfer: a read would otherwise report stale bytes as read.
TEST_F(QueueTest, RefusedFlushOrInvalidationFailsTheTransfer) {
  vk::Commands& icmds = instance_->MutableCommandsForTesting();
  g_real_memory_properties = icmds.vkGetPhysicalDeviceMemoryProperties;
  icmds.vkGetPhysicalDeviceMemoryProperties = reinterpret_cast<vk::VoidFunction>(&IncoherentMemory);
  // A second device is opened while the stub is in place, as the fixture's own was made with the
  // real memory types. The entry is restored straight afterwards, so only this device sees
  // incoherent memory.
  hal::OpenDevice open = OpenDevice();
  icmds.vkGetPhysicalDeviceMemoryProperties = g_real_memory_properties;
  auto device = AsDevice(open);
  ASSERT_NE(device, nullptr);
  auto queue = std::dynamic_pointer_cast<Queue>(open.Queue);
  ASSERT_NE(queue, nullptr);
  BufferDescriptor d{.Label = "incoherent", .Size = 16, .Usage = proxel::BufferUsage::MapRead | proxel::BufferUsage::CopyDst};
  auto buffer = Must(device->CreateBuffer(&d));
  const std::vector<uint8_t> bytes(16, 0x5A);
  ASSERT_TRUE(queue->WriteBuffer(buffer, 0, bytes).has_value()) << "flushed on the real driver";

  vk::Commands& cmds = device->MutableCommandsForTesting();
  // A copy of the whole table, so that one assignment restores both replaced entries.
  const vk::Commands real = cmds;
  cmds.vkFlushMappedMemoryRanges = reinterpret_cast<vk::VoidFunction>(&LostMappedRanges);
  cmds.vkInvalidateMappedMemoryRanges = reinterpret_cast<vk::VoidFunction>(&LostMappedRanges);
  std::vector<uint8_t> back(16, 0);
  auto w = queue->WriteBuffer(buffer, 0, bytes);
  auto r = queue->ReadBuffer(buffer, 0, back);
  cmds = real;
  ASSERT_FALSE(w.has_value());
  // The prefixes nest: WriteBuffer adds its own in front of the text from SyncMapped, which names
  // the call that failed.
  EXPECT_TRUE(w.error().Message().starts_with("vulkan: WriteBuffer: vulkan: FlushMappedMemoryRanges failed"))
      << w.error().Message();
  ASSERT_FALSE(r.has_value()) << "an invalidation the driver refused must not read as success";
  EXPECT_TRUE(r.error().Message().starts_with("vulkan: ReadBuffer: vulkan: InvalidateMappedMemoryRanges failed"))
      << r.error().Message();

  // The refused write carried the same bytes as the first one, so the contents are known whether
  // or not its copy reached memory.
  ASSERT_TRUE(queue->ReadBuffer(buffer, 0, back).has_value());
  EXPECT_EQ(back, bytes);
  device->DestroyBuffer(buffer);
  device->Destroy();
}

TEST_F(QueueTest, WriteTextureChecksItsDataAndPitchesByFormat) {
  // Two bytes a texel: a zero pitch means 2 x width, not 4 x width.
  auto rg = MakeTexture(16, 16, proxel::TextureFormat::RG8Unorm);
  // 16 x 16 texels of 2 bytes make 512 bytes; taking the pitch as 4 x width would ask for more
  // than that and fail.
  std::vector<uint8_t> texels(16 * 16 * 2);
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i * 7);
  ImageCopyTexture dst;
  dst.Texture = rg;
  ImageDataLayout layout{};
  Extent3D size{16, 16, 1};
  ASSERT_TRUE(queue_->WriteTexture(&dst, texels, &layout, &size).has_value());
  EXPECT_EQ(ReadTexture(rg, 16, 16, 2), texels);

  // A second, partial write keeps what the first one wrote; its offset and pitch need no
  // alignment (one byte in, rows five bytes apart).
  std::vector<uint8_t> patch(1 + 5 + 4, 0xFF);
  // Byte 0 lies before the offset and byte 5 is the padding between the rows at 1 to 4 and 6 to 9.
  // Both are zero, so a wrong offset or pitch would show up in the texture.
  patch[0] = patch[5] = 0;
  ImageCopyTexture corner;
  corner.Texture = rg;
  corner.Origin = {.X = 4, .Y = 4, .Z = 0};
  Extent3D patch_size{2, 2, 1};
  const ImageDataLayout odd{.Offset = 1, .BytesPerRow = 5, .RowsPerImage = 0};
  ASSERT_TRUE(queue_->WriteTexture(&corner, patch, &odd, &patch_size).has_value());
  std::vector<uint8_t> want = texels;
  // Two rows of two texels: row 4 starts at byte (4 * 16 + 4) * 2 = 136 and row 5 at 168, with 4
  // bytes changed in each.
  for (uint32_t y = 4; y < 6; ++y) std::memset(want.data() + (y * 16 + 4) * 2, 0xFF, 4);
  EXPECT_EQ(ReadTexture(rg, 16, 16, 2), want);

  // Uploads share one staging buffer while they fit: a larger one after the smaller ones
  // replaces it, and a smaller one after that reads none of its stale bytes.
  auto big = MakeTexture(32, 32, proxel::TextureFormat::RGBA8Unorm);
  std::vector<uint8_t> big_texels(32 * 32 * 4);
  for (size_t i = 0; i < big_texels.size(); ++i) big_texels[i] = static_cast<uint8_t>(i * 3 + 1);
  Extent3D big_size{32, 32, 1};
  ImageCopyTexture big_dst;
  big_dst.Texture = big;
  // 4096 bytes do not fit the 512 byte staging buffer kept so far, so it is replaced. The null
  // layout means tight rows from offset 0.
  ASSERT_TRUE(queue_->WriteTexture(&big_dst, big_texels, nullptr, &big_size).has_value());
  EXPECT_EQ(ReadTexture(big, 32, 32, 4), big_texels);
  // Now 512 bytes go through the 4096 byte buffer, whose remaining bytes still belong to the big
  // upload.
  ASSERT_TRUE(queue_->WriteTexture(&dst, texels, &layout, &size).has_value());
  EXPECT_EQ(ReadTexture(rg, 16, 16, 2), texels);

  struct Case {
    std::string name;
    size_t data;
    ImageDataLayout layout;
    Extent3D size;
  };
  auto rgba = MakeTexture(16, 16, proxel::TextureFormat::RGBA8Unorm);
  // A tight 16 x 16 region of 4-byte texels reads 15 * 64 + 64 = 1024 bytes. Offset 4 makes that
  // 1028, and a pitch of 256 makes it 15 * 256 + 64 = 3904. A pitch of 32 is below the 64 byte
  // row, 8 rows are below 16, and the huge offset overflows 64 bits.
  const Case cases[] = {
      {"one byte short", 16 * 16 * 4 - 1, {}, {16, 16, 1}},
      {"offset pushes past the end", 16 * 16 * 4, {.Offset = 4}, {16, 16, 1}},
      {"padded rows", 16 * 16 * 4, {.BytesPerRow = 256}, {16, 16, 1}},
      {"pitch below a row", 16 * 16 * 4, {.BytesPerRow = 32}, {16, 16, 1}},
      {"rows per image below the height", 16 * 16 * 4, {.RowsPerImage = 8}, {16, 16, 1}},
      {"huge offset", 16 * 16 * 4, {.Offset = std::numeric_limits<uint64_t>::max() - 8}, {16, 16, 1}},
  };
  for (const Case& c : cases) {
    ImageCopyTexture d;
    d.Texture = rgba;
    std::vector<uint8_t> data(c.data, 1);
    auto s = queue_->WriteTexture(&d, data, &c.layout, &c.size);
    EXPECT_FALSE(s.has_value()) << c.name;
  }
  // Without data a region is refused for what it reads, while an empty region, which
  // writes nothing, is accepted.
  std::vector<uint8_t> none;
  ImageCopyTexture d;
  d.Texture = rgba;
  auto s = queue_->WriteTexture(&d, none, &layout, &size);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "vulkan: WriteTexture: the copy reads 1024 bytes but the data holds 0");
  // Each dimension is zero once, and the empty data shows that the size check is not reached.
  for (const Extent3D& empty : {Extent3D{0, 16, 1}, Extent3D{16, 0, 1}, Extent3D{16, 16, 0}}) {
    EXPECT_TRUE(queue_->WriteTexture(&d, none, &layout, &empty).has_value());
  }
  EXPECT_EQ(queue_->WriteTexture(nullptr, texels, &layout, &size).error().Message(),
            "vulkan: WriteTexture: invalid arguments");

  // The staging buffers went through deferred destruction and are gone once the work is.
  ASSERT_TRUE(device_->WaitIdle().has_value());
  device_->CollectGarbage();
  // The buffer still kept for uploads does not count here, as it has not been handed to
  // destruction yet.
  EXPECT_EQ(device_->PendingDestructionCount(), 0u);
  device_->DestroyTexture(big);
  device_->DestroyTexture(rg);
  device_->DestroyTexture(rgba);
}

// Of 1000 fences only every tenth is submitted, 100 in all; the others are destroyed unused, which
// must work as well.
TEST_F(QueueTest, ManyFencesAndSubmissions) {
  for (int i = 0; i < 1000; ++i) {
    auto fence = Must(device_->CreateFence());
    if (i % 10 == 0) {
      auto enc = Must(device_->CreateCommandEncoder(&encoder_desc_));
      ASSERT_TRUE(enc->BeginEncoding("cycle").has_value());
      auto cb = Must(enc->EndEncoding());
      const std::shared_ptr<hal::CommandBuffer> cbs[] = {cb};
      ASSERT_TRUE(queue_->Submit(cbs, fence, 1).has_value());
      // Each submission completes before its command buffer and fence are released, so nothing
      // piles up between rounds.
      ASSERT_TRUE(Must(device_->Wait(fence, 1, std::chrono::seconds(10))));
      device_->FreeCommandBuffer(cb);
    }
    device_->DestroyFence(fence);
  }
}

}  // namespace
}  // namespace strova::hal::vulkan
