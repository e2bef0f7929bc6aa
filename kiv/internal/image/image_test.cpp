/*
 * Tests the format table, pixel addressing and the buffer pool. Enum values past the table are
 * cast in to reach the fallbacks, and pixels are written through PixelBytes and read back through
 * GetRGBA, so both must agree on the layout. One pool test tells reuse from a new allocation by
 * comparing buffer addresses; the other shares the default pool between threads.
 */
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "kiv/internal/image/format.h"
#include "kiv/internal/image/image_buf.h"
#include "kiv/internal/image/pool.h"

namespace kiv::image {
namespace {

TEST(FormatTest, Table) {
  EXPECT_EQ(Info(Format::Gray16), (FormatInfo{2, 1, false, false, true, 16}));
  EXPECT_EQ(Info(Format::BGRAPremul), (FormatInfo{4, 4, true, true, false, 8}));
  EXPECT_EQ(BytesPerPixel(Format::RGB8), 3);
  EXPECT_EQ(fmt::format("{}", Format::RGBAPremul), "RGBAPremul");
  EXPECT_EQ(fmt::format("{}", static_cast<Format>(9)), "Unknown");
  EXPECT_EQ(BytesPerPixel(static_cast<Format>(9)), 0);
  // 7 equals formatCount, so it is the first value past the table.
  EXPECT_EQ(Info(static_cast<Format>(7)), FormatInfo{});
  EXPECT_EQ(fmt::format("{}", BlendMode::Overlay), "Overlay");
  EXPECT_EQ(fmt::format("{}", static_cast<BlendMode>(4)), "Unknown");
}

TEST(ImageBufTest, GetRGBAPerFormat) {
  struct Case {
    Format format;
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 4> want;
  };
  const Case cases[] = {
      {Format::Gray8, {77}, {77, 77, 77, 255}},
      {Format::Gray16, {1, 200}, {200, 200, 200, 255}},
      {Format::RGB8, {1, 2, 3}, {1, 2, 3, 255}},
      {Format::RGBA8, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {Format::RGBAPremul, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {Format::BGRA8, {10, 20, 30, 40}, {30, 20, 10, 40}},
      {Format::BGRAPremul, {10, 20, 30, 40}, {30, 20, 10, 40}},
  };
  for (const Case& c : cases) {
    ImageBuf buf(3, 2, c.format);
    EXPECT_EQ(buf.Stride(), 3 * BytesPerPixel(c.format));
    // (2, 1) is the last pixel of the 3x2 image, so row and column both count: RGB8 gives 9 + 6 =
    // 15, and its three bytes end the 18-byte buffer.
    const std::span<uint8_t> px = buf.PixelBytes(2, 1);
    ASSERT_EQ(px.size(), c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), px.begin());
    EXPECT_EQ(buf.PixelOffset(2, 1), buf.Stride() + 2 * BytesPerPixel(c.format));
    EXPECT_EQ(buf.GetRGBA(2, 1), c.want) << fmt::format("{}", c.format);
    EXPECT_EQ(buf.PixelBytes(1, 1)[0], 0);  // the neighbour is untouched
  }
}

TEST(ImageBufTest, OutsideAndEmpty) {
  ImageBuf buf(4, 3, Format::RGBA8);
  // Each point lies one step past a different edge; x = 4 and y = 3 equal the size and are already
  // outside.
  for (auto [x, y] : {std::pair<int64_t, int64_t>{-1, 0}, {4, 0}, {0, -1}, {0, 3}}) {
    EXPECT_EQ(buf.PixelOffset(x, y), -1);
    EXPECT_TRUE(buf.PixelBytes(x, y).empty());
    EXPECT_EQ(buf.GetRGBA(x, y), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  }
  EXPECT_FALSE(buf.IsEmpty());
  EXPECT_TRUE(ImageBuf(0, 5, Format::Gray8).IsEmpty());
  EXPECT_THROW(ImageBuf(-1, 5, Format::Gray8), base::PanicError);
}

TEST(PoolTest, ReusesBuffersPerSizeUpToTheLimit) {
  Pool pool(1);
  auto a = pool.Get(8, 8, Format::RGBA8);
  ImageBuf* first = a.get();
  a->Data()[0] = 9;
  // Taken while a is still out, so the bucket is empty and b is a second buffer.
  auto b = pool.Get(8, 8, Format::RGBA8);
  pool.Put(std::move(a));
  pool.Put(std::move(b));  // bucket full: dropped
  auto c = pool.Get(8, 8, Format::RGBA8);
  EXPECT_EQ(c.get(), first);
  EXPECT_EQ(c->Data()[0], 0);  // handed out zeroed
  // c still holds the first buffer and the bucket is empty again, so this one must be new.
  EXPECT_NE(pool.Get(8, 8, Format::RGBA8).get(), first);
  EXPECT_NE(pool.Get(8, 8, Format::Gray8)->Format(), Format::RGBA8);
}

TEST(PoolTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Widths 4 and 5 alternate by thread, so two threads compete for each bucket.
        auto buf = DefaultPool().Get(4 + t % 2, 4, Format::Gray8);
        buf->Data()[0] = static_cast<uint8_t>(i);
        DefaultPool().Put(std::move(buf));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kiv::image
