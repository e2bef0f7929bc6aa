/*
 * Checks the small records and helpers that the drawing code builds on, each against values worked
 * out by hand: clip bytes, paint colours, stroke elements and the default logger. These tests need
 * no device. The last one runs once per instantiated backend and takes its device and queue from
 * the fixture.
 */
#include "kiv/internal/gpu/records.h"

#include <gtest/gtest.h>

#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/internal/gpu/path_def.h"

namespace kiv::internal::gpu {
namespace {

TEST(ClipParamsTest, BytesAreSixLittleEndianFloatsThenZeros) {
  ClipParams p{.RectX1 = 1, .RectY1 = 2, .RectX2 = 3.5f, .RectY2 = -4, .Radius = 0.25f, .Enabled = 1};
  // Each float is stored low byte first: 3.5 is 0x40600000, so it appears as 0, 0, 0x60, 0x40. Six
  // floats fill 24 bytes and the last eight stay zero to make up 32.
  const std::array<uint8_t, 32> want = {
      0, 0, 0x80, 0x3f,  0, 0, 0, 0x40,  0, 0, 0x60, 0x40,  0, 0, 0x80, 0xc0,
      0, 0, 0x80, 0x3e,  0, 0, 0x80, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(p.Bytes(), want);
  EXPECT_EQ(NoClipParams.Bytes(), (std::array<uint8_t, 32>{}));
}

TEST(PaintColorTest, BrushOrBlack) {
  kiv::Paint paint = kiv::NewPaint();
  paint.SetBrush(kiv::SolidBrush{{0.2, 0.4, 0.6, 0.5}});
  EXPECT_EQ(getColorFromPaint(paint), (kiv::RGBA{0.2, 0.4, 0.6, 0.5}));
  paint.Brush.reset();
  EXPECT_EQ(getColorFromPaint(paint), kiv::Black);
  // Each colour channel is multiplied by alpha, here 0.5 * 0.5 = 0.25 for green. All the values
  // are exact in binary, so plain equality is enough.
  const std::array<float, 4> pm = premultiplied({1, 0.5, 0.25, 0.5});
  EXPECT_EQ(pm, (std::array<float, 4>{0.5f, 0.25f, 0.125f, 0.5f}));
}

TEST(StrokeElementsTest, OneElementPerInputInOrder) {
  kiv::Path p = kiv::NewPath();
  p.MoveTo(1, 2);
  p.LineTo(3, 4);
  p.QuadraticTo(5, 6, 7, 8);
  p.CubicTo(9, 10, 11, 12, 13, 14);
  p.Close();
  const auto out = convertPathToStrokeElements(p.Elements());
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(std::get<stroke::MoveTo>(out[0]).Point, (stroke::Point{1, 2}));
  EXPECT_EQ(std::get<stroke::LineTo>(out[1]).Point, (stroke::Point{3, 4}));
  EXPECT_EQ(std::get<stroke::QuadTo>(out[2]), (stroke::QuadTo{{5, 6}, {7, 8}}));
  EXPECT_EQ(std::get<stroke::CubicTo>(out[3]), (stroke::CubicTo{{9, 10}, {11, 12}, {13, 14}}));
  EXPECT_TRUE(std::holds_alternative<stroke::Close>(out[4]));
}

TEST(LoggerTest, SilentByDefaultAndRestoredByNull) {
  ASSERT_NE(Logger(), nullptr);
  EXPECT_FALSE(Logger()->Enabled(base::LogLevel::kError));
  // A null argument must still leave a logger that can be called, since the next line dereferences
  // it.
  setLogger(nullptr);
  EXPECT_FALSE(Logger()->Enabled(base::LogLevel::kError));
}

// The program's device is the expected driver's, shared by every test.
class SharedDeviceTest : public testing::GPUTest {};

TEST_P(SharedDeviceTest, OneDevicePerBackend) {
  std::string why;
  EXPECT_EQ(testing::SharedDevice(GetParam().backend, &why), Device());
  EXPECT_NE(Queue(), nullptr);
}

KIV_GPU_INSTANTIATE(SharedDeviceTest);

}  // namespace
}  // namespace kiv::internal::gpu
