// Text drawn end to end through kiv::Context with the registered accelerator on a real
// device: the GPU routes place, size and refuse text as the CPU routes do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/accelerator.h"
#include "kiv/context.h"
#include "kiv/context_testing.h"
#include "kiv/internal/gpu/sdf_accelerator.h"
#include "kiv/internal/gpu/sdf_accelerator_testing.h"
#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/text/font_source.h"
#include "kiv/text/font_testing.h"

namespace kiv {
namespace {

using Peer = ContextTestPeer;

// The horizontal extent of a pixmap's ink (alpha above a quarter), in pixels; max < min
// when there is none.
struct Ink {
  int64_t minX = std::numeric_limits<int64_t>::max(), maxX = -1;
  std::vector<uint8_t> bytes;
};

class ContextTextGPUTest : public internal::gpu::testing::GPUTest {
 protected:
  void SetUp() override {
    GPUTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KIV_TEXT_REQUIRE_FONT(text::testing::kDejaVuSans);
    font_ = text::testing::LoadFont(text::testing::kDejaVuSans);
    ASSERT_NE(font_, nullptr);
    accel_ = std::dynamic_pointer_cast<internal::gpu::SDFAccelerator>(Accelerator());
    ASSERT_NE(accel_, nullptr) << "linking kiv_gpu registers the accelerator";
    Lend();
  }
  void Lend() {
    ASSERT_TRUE(SetAcceleratorDeviceProvider(
        std::make_shared<internal::gpu::testing::LentDevice>(std::any(), std::any(Device()))));
  }
  void TearDown() override {
    if (accel_) {
      accel_->Close();
      if (Accelerator() != accel_) (void)RegisterAccelerator(accel_);
    }
    GPUTest::TearDown();
  }

  // Draws on a context of w × h user units at scale; gpu: with the accelerator, which
  // must have queued the text (nothing in the pixmap before the flush), else with the
  // registry empty.
  Ink Draw(const std::function<void(Context&)>& draw, double scale, bool gpu, int64_t w = 600,
           int64_t h = 100) {
    if (!gpu) CloseAccelerator();
    std::unique_ptr<Context> dc = NewContext(w, h, WithDeviceScale(scale));
    dc->SetRGBA(0, 0, 0, 1);
    draw(*dc);
    if (gpu) {
      const std::span<const uint8_t> d = dc->ResizeTarget()->Data();
      EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; }));
      EXPECT_GT(internal::gpu::SDFAcceleratorTestPeer(*accel_).lengths().text +
                    internal::gpu::SDFAcceleratorTestPeer(*accel_).lengths().glyph,
                0u)
          << "the GPU text routes took the text";
    }
    const base::Status flushed = dc->FlushGPU();
    EXPECT_TRUE(flushed) << flushed.error().Message();
    if (!gpu) {
      // Closing dropped the lent device: register and lend it again.
      EXPECT_TRUE(RegisterAccelerator(accel_));
      Lend();
    }
    const Pixmap& pm = *dc->ResizeTarget();
    Ink ink;
    ink.bytes.assign(pm.Data().begin(), pm.Data().end());
    for (int64_t y = 0; y < pm.Height(); ++y) {
      for (int64_t x = 0; x < pm.Width(); ++x) {
        if (pm.Data()[static_cast<size_t>(4 * (y * pm.Width() + x) + 3)] > 64) {
          ink.minX = std::min(ink.minX, x), ink.maxX = std::max(ink.maxX, x);
        }
      }
    }
    return ink;
  }

  std::shared_ptr<text::FontSource> font_;
  std::shared_ptr<internal::gpu::SDFAccelerator> accel_;
};

// Hinted glyph masks at a fractional baseline are those of the nearest whole row: "see
// the seed" keeps the bars of its "e"s and "1" its weight.
TEST_P(ContextTextGPUTest, GlyphMasksKeepTheirStrokesAtFractionalBaselines) {
  auto at = [&](double y) {
    return Draw(
        [&](Context& dc) {
          dc.SetFont(font_->Face(12));
          dc.DrawString("see the seed 1", 10, y);
        },
        1, true, 200, 100);
  };
  const Ink whole = at(61);
  ASSERT_GE(whole.maxX, whole.minX);
  for (double y : {60.5, 60.6}) {
    SCOPED_TRACE(y);
    EXPECT_TRUE(at(y).bytes == whole.bytes);
  }
}

// Every route lays text out alike: kerned, with the face's hinting, at the device size;
// the GPU's ink spans what the CPU's does, and anchored text is centred on its anchor.
TEST_P(ContextTextGPUTest, GPUTextLandsWhereTheCPUDrawsIt) {
  struct Case {
    const char* text;
    double size, scale;
  };
  // 28 and 48 pixels go to glyph masks; 60 and 36 at scale 2 to the MSDF route.
  const Case cases[] = {{"Widget Demo Title", 28, 1}, {"Widget Demo Title", 28, 1.5},
                        {"AVAVAVAV To Wa LT", 48, 1}, {"AVAVAVAV To Wa LT", 60, 1},
                        {"AVAVAVAV To Wa LT", 36, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {} px, scale {}", c.text, c.size, c.scale));
    auto draw = [&](Context& dc) {
      dc.SetFont(font_->Face(c.size));
      dc.DrawStringAnchored(c.text, 300, 50, 0.5, 0.5);
    };
    const Ink gpu = Draw(draw, c.scale, true), cpu = Draw(draw, c.scale, false);
    ASSERT_GE(gpu.maxX, gpu.minX);
    ASSERT_GE(cpu.maxX, cpu.minX);
    EXPECT_NEAR(static_cast<double>(gpu.minX), static_cast<double>(cpu.minX), 1.5 * c.scale);
    EXPECT_NEAR(static_cast<double>(gpu.maxX), static_cast<double>(cpu.maxX), 1.5 * c.scale);
    EXPECT_NEAR(static_cast<double>(gpu.minX + gpu.maxX + 1) / 2 / c.scale, 300, 2);
  }
}

// A face size no route can draw is refused before the accelerator sees it.
TEST_P(ContextTextGPUTest, UndrawableFaceSizesReachNoRoute) {
  for (double size : {-12.0, 0.0, 70000.0}) {
    SCOPED_TRACE(size);
    std::unique_ptr<Context> dc = NewContext(200, 100);
    dc->SetFont(font_->Face(size));
    for (TextMode mode : {TextMode::Auto, TextMode::MSDF, TextMode::GlyphMask}) {
      Peer::setTextMode(*dc, mode);
      dc->DrawString("Refused", 10, 60);
    }
    EXPECT_EQ(internal::gpu::SDFAcceleratorTestPeer(*accel_).queued(), 0u);
    ASSERT_TRUE(dc->FlushGPU());
    const std::span<const uint8_t> d = dc->ResizeTarget()->Data();
    EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; }));
  }
}

KIV_GPU_INSTANTIATE(ContextTextGPUTest);

}  // namespace
}  // namespace kiv
