// Backend conformance: the same public-API cases on every backend that joins with an
// instantiation of its own (software_test.cpp and the backends' files beside it).
#include "strova/conformance/conformance.h"

#include <thread>

namespace strova::conformance {
namespace {

// Covers the route from a render pass clear through a texture-to-buffer copy to the CPU. The
// texture is never drawn to, so the clear value stored at the end of the pass is the only source
// of its colour.
TEST_P(ConformanceTest, ClearCopyReadBack) {
  struct Case {
    TextureFormat format;
    std::array<uint8_t, 4> want;
  };
  // Expected bytes are in memory order: 0.2, 0.4 and 0.6 of 255 are 51, 102 and 153, and BGRA puts
  // blue first, so 153 leads there.
  for (const Case& c : {Case{TextureFormatRGBA8Unorm, {51, 102, 153, 255}},
                        Case{TextureFormatBGRA8Unorm, {153, 102, 51, 255}}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto tex = MakeTexture(c.format, TextureUsageRenderAttachment | TextureUsageCopySrc);
    auto view = Must(device_->CreateTextureView(tex, nullptr));
    auto out = PaddedReadback();
    auto enc = Must(device_->CreateCommandEncoder(nullptr));
    RenderPassDescriptor rp;
    rp.ColorAttachments.push_back(
        {view, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {0.2, 0.4, 0.6, 1.0}});
    auto pass = Must(enc->BeginRenderPass(&rp));
    ASSERT_TRUE(pass->End().has_value());
    CopyOut(*enc, tex, out);
    SubmitOne(enc);
    const std::vector<uint8_t> got = Read(out, kRow * kHeight);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t i = 0; i < kRow; ++i) {
        const uint8_t v = got[y * kRow + i];
        // Texels fill the first 32 of each 256-byte row; the copy must leave the other 224 bytes
        // at the value PaddedReadback wrote.
        if (i < kWidth * 4) {
          EXPECT_LE(std::abs(v - c.want[i % 4]), 1) << "row " << y << " byte " << i;
        } else {
          ASSERT_EQ(v, kPad) << "padding of row " << y << " byte " << i;
        }
      }
    }
    view->Release();
    tex->Release();
  }
}

TEST_P(ConformanceTest, BufferWriteCopyRead) {
  auto src = MakeBuffer(64, BufferUsageCopySrc | BufferUsageCopyDst);
  auto dst = MakeBuffer(64, BufferUsageCopyDst | BufferUsageMapRead);
  std::vector<uint8_t> data(32);
  // Values run from 1 to 32, so no copied byte can be mistaken for an untouched zero.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(device_->Queue()->WriteBuffer(src, 0, data).has_value());
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  enc->CopyBufferToBuffer(src, 0, dst, 16, 32);
  SubmitOne(enc);
  const std::vector<uint8_t> got = Read(dst, 64);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 16, got.begin() + 48), data);
  // Nothing has written the first 16 bytes of dst, so this also requires a new buffer to read as
  // zero.
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 16), std::vector<uint8_t>(16, 0));
}

TEST_P(ConformanceTest, SubRectangleWriteTexture) {
  auto tex = MakeTexture(TextureFormatRGBA8Unorm, TextureUsageCopyDst | TextureUsageCopySrc);
  // A 2x2 block at (3, 1), rows 12 bytes apart in the source (4 bytes of padding).
  std::vector<uint8_t> src(24, 0);
  for (int y = 0; y < 2; ++y) {
    // Row 0 holds 10 to 17 at bytes 0 to 7, row 1 holds 20 to 27 at bytes 12 to 19.
    for (int i = 0; i < 8; ++i) src[y * 12 + i] = static_cast<uint8_t>(10 * (y + 1) + i);
  }
  ImageCopyTexture dst{tex, 0, {3, 1, 0}, {}};
  ImageDataLayout layout{0, 12, 2};
  Extent3D size{2, 2, 1};
  ASSERT_TRUE(device_->Queue()->WriteTexture(&dst, src, &layout, &size).has_value());
  auto out = PaddedReadback();
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  CopyOut(*enc, tex, out);
  SubmitOne(enc);
  const std::vector<uint8_t> got = Read(out, kRow * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        const bool inside = x >= 3 && x < 5 && y >= 1 && y < 3;
        // Maps a target texel back to its source byte: (4, 1), channel 2 gives 0 * 12 + 1 * 4 + 2
        // = 6, which holds 16. Texels outside the block were never written and must read as zero.
        const uint8_t want = inside ? src[(y - 1) * 12 + (x - 3) * 4 + c] : 0;
        EXPECT_EQ(got[y * kRow + x * 4 + c], want) << x << "," << y << " c" << c;
      }
    }
  }
}

TEST_P(ConformanceTest, Fences) {
  auto fence = Must(device_->CreateFence());
  EXPECT_FALSE(Must(device_->GetFenceStatus(fence)));
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  // An empty command buffer is enough, since the submission is only there to signal the fence.
  auto cb = Must(enc->Finish());
  ASSERT_TRUE(device_->Queue()->SubmitWithFence({cb}, fence, 7).has_value());
  EXPECT_TRUE(Must(device_->WaitForFence(fence, 7, 5'000'000'000)));
  EXPECT_TRUE(Must(device_->GetFenceStatus(fence)));
  // Freed only after the wait has shown that the submission is done.
  device_->FreeCommandBuffer(cb);
  ASSERT_TRUE(device_->ResetFence(fence).has_value());
  EXPECT_FALSE(Must(device_->GetFenceStatus(fence)));
  // No submission signals 8, so the wait runs out; that comes back as a false value, not as an
  // error.
  EXPECT_FALSE(Must(device_->WaitForFence(fence, 8, 1'000'000)));
  fence->Release();
}

// Refused calls return or record their error and change no byte.
TEST_P(ConformanceTest, RefusedCallsChangeNothing) {
  auto b = MakeBuffer(16, BufferUsageCopySrc | BufferUsageCopyDst);
  const std::vector<uint8_t> before(16, 7);
  ASSERT_TRUE(device_->Queue()->WriteBuffer(b, 0, before).has_value());
  const std::vector<uint8_t> nine(9, 1);
  // 8 + 9 = 17 bytes, one past the end. The source holds ones against the buffer's sevens, so even
  // a partial write would show.
  EXPECT_FALSE(device_->Queue()->WriteBuffer(b, 8, nine).has_value());
  auto enc = Must(device_->CreateCommandEncoder(nullptr));
  enc->CopyBufferToBuffer(b, 0, b, 8, 8);    // within one buffer
  enc->CopyBufferToBuffer(b, 12, b, 0, 8);   // past the end
  // The copy calls return nothing, so their errors surface here.
  EXPECT_FALSE(enc->Finish().has_value());
  auto tex = MakeTexture(TextureFormatRGBA8Unorm, TextureUsageCopyDst);
  // x = 7 with a width of 2 reaches column 9 of 8. The nine source bytes cover the 8 needed,
  // leaving the rectangle as the only thing wrong.
  ImageCopyTexture dst{tex, 0, {7, 0, 0}, {}};
  ImageDataLayout layout{0, 8, 1};
  Extent3D size{2, 1, 1};
  EXPECT_FALSE(device_->Queue()->WriteTexture(&dst, nine, &layout, &size).has_value());
  // b has no MapRead usage, so its bytes are checked through a copy.
  auto out = MakeBuffer(16, BufferUsageCopyDst | BufferUsageMapRead);
  auto copy = Must(device_->CreateCommandEncoder(nullptr));
  copy->CopyBufferToBuffer(b, 0, out, 0, 16);
  SubmitOne(copy);
  EXPECT_EQ(Read(out, 16), before);
}

// Threads share the device and its queue, while each has its own fence, buffers and encoders.
TEST_P(ConformanceTest, EightThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      auto fence = Must(device_->CreateFence());
      for (int r = 0; r < kRounds; ++r) {
        auto src = MakeBuffer(64, BufferUsageCopySrc | BufferUsageCopyDst);
        auto dst = MakeBuffer(64, BufferUsageCopyDst | BufferUsageMapRead);
        // The fill is unique to each thread and round, from 0 to 7 * 20 + 19 = 159, so data
        // crossing between threads shows up and the cast loses nothing.
        const std::vector<uint8_t> data(64, static_cast<uint8_t>(t * kRounds + r));
        EXPECT_TRUE(device_->Queue()->WriteBuffer(src, 0, data).has_value());
        auto enc = Must(device_->CreateCommandEncoder(nullptr));
        enc->CopyBufferToBuffer(src, 0, dst, 0, 64);
        auto cb = Must(enc->Finish());
        // The fence is reused without a reset, so each round waits for a higher value than the
        // last, starting at 1.
        const uint64_t value = static_cast<uint64_t>(r + 1);
        EXPECT_TRUE(device_->Queue()->SubmitWithFence({cb}, fence, value).has_value());
        EXPECT_TRUE(Must(device_->WaitForFence(fence, value, 5'000'000'000)));
        device_->FreeCommandBuffer(cb);
        EXPECT_EQ(Read(dst, 64), data);
        src->Release();
        dst->Release();
      }
      fence->Release();
    });
  }
  // Joining here keeps the device alive for the threads, as TearDown releases it afterwards.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace strova::conformance
