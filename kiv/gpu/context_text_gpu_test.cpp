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

#include "base/text.h"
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

// What the GPU text routes queued: MSDF runs and glyph-mask runs.
struct Taken {
  size_t msdf = 0, masks = 0;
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
  // must have queued the text (nothing in the pixmap before the flush; what each route
  // queued into taken when given), else with the registry empty.
  Ink Draw(const std::function<void(Context&)>& draw, double scale, bool gpu, int64_t w = 600,
           int64_t h = 100, Taken* taken = nullptr) {
    if (!gpu) CloseAccelerator();
    std::unique_ptr<Context> dc = NewContext(w, h, WithDeviceScale(scale));
    dc->SetRGBA(0, 0, 0, 1);
    draw(*dc);
    if (gpu && taken != nullptr) {
      const auto l = internal::gpu::SDFAcceleratorTestPeer(*accel_).lengths();
      *taken = {l.text, l.glyph};
    }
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

// The route a drawing took: the accelerator's queued MSDF and glyph-mask runs.
// Ink (alpha summed) and the pixels where two drawings disagree by more than half.
int64_t InkOf(const Ink& ink) {
  int64_t n = 0;
  for (size_t i = 3; i < ink.bytes.size(); i += 4) n += ink.bytes[i];
  return n;
}
double AgreementOf(const Ink& a, const Ink& b) {
  int64_t both = 0, either = 0;
  for (size_t i = 3; i < a.bytes.size() && i < b.bytes.size(); i += 4) {
    const bool x = a.bytes[i] >= 128, y = b.bytes[i] >= 128;
    both += x && y, either += x || y;
  }
  return either == 0 ? 1 : static_cast<double>(both) / static_cast<double>(either);
}

// Every GPU route draws what the CPU glyph drawer draws, for each kind of font (TrueType,
// CFF, variable, a CJK collection) and for a fallback chain whose glyphs come from two
// fonts (each from the font that maps it), upright, rotated and at device scales 1, 1.5 and
// 2: the route taken is asserted, and its ink and shapes agree with the CPU's.
TEST_P(ContextTextGPUTest, EveryFontDrawsAlikeOnEveryRoute) {
  for (const char* path : {text::testing::kFreeSansOTF, text::testing::kInterVar,
                           text::testing::kWQYMicroHei}) {
    KIV_TEXT_REQUIRE_FONT(path);
  }
  auto cff = text::testing::LoadFont(text::testing::kFreeSansOTF);
  auto var = text::testing::LoadFont(text::testing::kInterVar);
  auto cjk = text::testing::LoadFont(text::testing::kWQYMicroHei);
  ASSERT_TRUE(cff && var && cjk);
  struct Font {
    const char* name;
    std::function<std::shared_ptr<text::Face>(double)> face;
    const char* text;
  };
  const Font fonts[] = {
      {"TrueType", [&](double px) { return font_->Face(px); }, "Hello AV"},
      {"CFF", [&](double px) { return cff->Face(px); }, "Hello AV"},
      {"variable", [&](double px) { return var->Face(px); }, "Hello AV"},
      {"CJK collection", [&](double px) { return cjk->Face(px); }, "Hi \u4f60\u597d"},
      {"fallback chain",
       [&](double px) {
         auto m = text::NewMultiFace({font_->Face(px), cjk->Face(px)});
         return m ? std::shared_ptr<text::Face>(*m) : nullptr;
       },
       "A\u4f60\u597d"},
  };
  struct Route {
    const char* name;
    double size;
    bool masks;
    double angle = 0;   // radians about the pen's start
    double baseline = 80;
  };
  // 20 pixels upright goes to glyph masks; 60, or any size rotated, to the MSDF route.
  // Rotated text is drawn large enough that the field's small-size darkening is off.
  const Route routes[] = {{"glyph masks", 20, true},
                          {"MSDF", 60, false},
                          {"MSDF rotated", 48, false, -0.2, 100}};
  for (const Font& f : fonts) {
    for (const Route& r : routes) {
      for (const double scale : {1.0, 1.5, 2.0}) {
        if (r.masks && 20 * scale > 48) continue;
        SCOPED_TRACE(fmt::format("{} on {} at scale {}", f.name, r.name, scale));
        auto draw = [&](Context& dc) {
          dc.SetFont(f.face(r.size));
          dc.Translate(10, r.baseline);
          dc.Rotate(r.angle);
          dc.DrawString(f.text, 0, 0);
        };
        Taken taken;
        const Ink gpu = Draw(draw, scale, true, 400, 120, &taken);
        EXPECT_EQ(taken.masks > 0, r.masks);
        EXPECT_EQ(taken.msdf > 0, !r.masks);
        // The CPU glyph drawer on a context of its own, the accelerator left as it is.
        std::unique_ptr<Context> dc = NewContext(400, 120, WithDeviceScale(scale));
        Peer::setTextMode(*dc, TextMode::Bitmap);
        dc->SetRGBA(0, 0, 0, 1);
        draw(*dc);
        ASSERT_TRUE(dc->FlushGPU());
        Ink cpu;
        cpu.bytes.assign(dc->ResizeTarget()->Data().begin(), dc->ResizeTarget()->Data().end());
        const double ink = static_cast<double>(InkOf(gpu)) / static_cast<double>(InkOf(cpu));
        EXPECT_NEAR(ink, 1, r.masks ? 0.1 : 0.15) << "ink against the CPU's";
        EXPECT_GE(AgreementOf(gpu, cpu), r.masks ? 0.8 : 0.75);
      }
    }
  }
}

// A font of only bitmaps draws its strikes on the glyph-mask route, pixel for pixel as
// the CPU glyph drawer copies them, at the face's size and at a device size with a strike;
// between strikes, the nearest strike scaled as the CPU scales it, resampled at the
// masks' quarter-pixel positions (so edge pixels differ as an outline font's do).
TEST_P(ContextTextGPUTest, BitmapOnlyFontsDrawTheirStrikesOnTheGPU) {
  KIV_TEXT_REQUIRE_FONT(text::testing::kTerminusBitmaps);
  auto bitmaps = text::testing::LoadFont(text::testing::kTerminusBitmaps);
  ASSERT_NE(bitmaps, nullptr);
  struct Case {
    double size, scale;
    bool strike;  // the device size has a strike of its own
  };
  for (const auto& [size, scale, strike] :
       {Case{16, 1, true}, {16, 1.5, true}, {32, 1, true}, {13, 1, false}, {16, 1.3, false},
        {40, 1, false}}) {
    SCOPED_TRACE(fmt::format("{} px at scale {}", size, scale));
    auto draw = [&](Context& dc) {
      dc.SetFont(bitmaps->Face(size));
      ASSERT_TRUE(dc.CheckText());
      dc.DrawString("Hello bitmaps", 10, 60);
    };
    Taken taken;
    const Ink gpu = Draw(draw, scale, true, 300, 100, &taken);
    EXPECT_GT(taken.masks, 0u);
    EXPECT_EQ(taken.msdf, 0u);
    const Ink cpu = Draw(draw, scale, false, 300, 100);
    ASSERT_GT(InkOf(cpu), 0);
    EXPECT_NEAR(static_cast<double>(InkOf(gpu)) / static_cast<double>(InkOf(cpu)), 1, 0.02);
    EXPECT_GE(AgreementOf(gpu, cpu), strike ? 0.98 : 0.7);
  }
}

// A transform that scales x and y differently cannot be drawn from masks made for one
// size: it goes to the MSDF route, which stretches text as the CPU does.
TEST_P(ContextTextGPUTest, NonUniformScalesLeaveTheGlyphMasks) {
  auto draw = [&](Context& dc) {
    dc.SetFont(font_->Face(14));
    dc.Scale(2, 1);
    dc.DrawString("mmmm wide", 10, 60);
  };
  Taken taken;
  const Ink gpu = Draw(draw, 1, true, 600, 100, &taken);
  EXPECT_EQ(taken.masks, 0u);
  EXPECT_GT(taken.msdf, 0u);
  const Ink cpu = Draw(draw, 1, false);
  ASSERT_GE(cpu.maxX, cpu.minX);
  EXPECT_NEAR(static_cast<double>(gpu.minX), static_cast<double>(cpu.minX), 2);
  EXPECT_NEAR(static_cast<double>(gpu.maxX), static_cast<double>(cpu.maxX), 2);
}

// A context's glyph masks depend on its own calls only: text at x 10.24 is the same after
// another context drew it at 10.00 (which made masks of the same quarter pixel first),
// and faces that hint differently do not share masks.
TEST_P(ContextTextGPUTest, GlyphMasksDependOnlyOnTheirOwnRequest) {
  auto at = [&](double x, text::Hinting h) {
    return Draw(
        [&](Context& dc) {
          dc.SetFont(font_->Face(14, {text::WithHinting(h)}));
          dc.DrawString("Hamburgefonstiv", x, 40);
        },
        1, true, 200, 60);
  };
  accel_->Close();  // a fresh accelerator: empty atlases
  ASSERT_TRUE(RegisterAccelerator(accel_));
  Lend();
  const Ink alone = at(10.24, text::Hinting::Full);
  accel_->Close();
  ASSERT_TRUE(RegisterAccelerator(accel_));
  Lend();
  (void)at(10.0, text::Hinting::Full);
  EXPECT_TRUE(at(10.24, text::Hinting::Full).bytes == alone.bytes);

  const Ink none = at(10, text::Hinting::None), full = at(10, text::Hinting::Full);
  EXPECT_FALSE(none.bytes == full.bytes) << "unhinted and hinted masks differ";
  // Hinted pens fall on whole pixels, where the masks are the glyph drawer's exactly.
  std::unique_ptr<Context> dc = NewContext(200, 60);
  Peer::setTextMode(*dc, TextMode::Bitmap);
  dc->SetRGBA(0, 0, 0, 1);
  dc->SetFont(font_->Face(14, {text::WithHinting(text::Hinting::Full)}));
  dc->DrawString("Hamburgefonstiv", 10, 40);
  ASSERT_TRUE(dc->FlushGPU());
  EXPECT_TRUE(std::equal(full.bytes.begin(), full.bytes.end(), dc->ResizeTarget()->Data().begin(),
                         dc->ResizeTarget()->Data().end()))
      << "the masks are the CPU glyph drawer's";

  // So are the smallest sizes' (to a level of blending's rounding).
  for (const double px : {3.0, 6.0, 9.0}) {
    SCOPED_TRACE(px);
    const Ink small = Draw(
        [&](Context& c) {
          c.SetFont(font_->Face(px));
          c.DrawString("Hamburgefonstiv", 10, 40);
        },
        1, true, 200, 60);
    std::unique_ptr<Context> cpu = NewContext(200, 60);
    Peer::setTextMode(*cpu, TextMode::Bitmap);
    cpu->SetRGBA(0, 0, 0, 1);
    cpu->SetFont(font_->Face(px));
    cpu->DrawString("Hamburgefonstiv", 10, 40);
    ASSERT_TRUE(cpu->FlushGPU());
    Ink ref;
    ref.bytes.assign(cpu->ResizeTarget()->Data().begin(), cpu->ResizeTarget()->Data().end());
    const double ink = static_cast<double>(InkOf(small)) / static_cast<double>(InkOf(ref));
    EXPECT_NEAR(ink, 1, 0.01);
    EXPECT_GE(AgreementOf(small, ref), 0.99);
  }
}

// An offscreen user who flushes but never begins a frame keeps the glyph-mask route after
// its atlas has filled: a full atlas evicts its least recently used page.
TEST_P(ContextTextGPUTest, GlyphMasksOutliveAFullAtlasBetweenFlushes) {
  std::unique_ptr<Context> dc = NewContext(900, 60);
  dc->SetRGBA(0, 0, 0, 1);
  const std::string glyphs = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Some 10,000 distinct masks of 36 to 46 pixels: more than the atlas's pages hold.
  int64_t masked = 0;
  const int64_t runs = 160;
  for (int64_t k = 0; k < runs; ++k) {
    dc->Clear();
    dc->SetFont(font_->Face(36 + static_cast<double>(k) / 16));
    dc->DrawString(glyphs, 2, 45);
    masked += internal::gpu::SDFAcceleratorTestPeer(*accel_).lengths().glyph > 0;
    ASSERT_TRUE(dc->FlushGPU());
  }
  EXPECT_EQ(masked, runs);
}

// An offscreen user who never begins a frame and draws far more distinct glyphs than the
// atlases hold, many runs between flushes, keeps every run on its GPU route: full atlases
// evict their least recently used pages, never one that a queued run still samples. Each
// run's picture matches the CPU glyph drawer's, those queued before and after an eviction
// alike.
TEST_P(ContextTextGPUTest, DistinctGlyphsBeyondTheAtlasesKeepTheGPURoute) {
  KIV_TEXT_REQUIRE_FONT(text::testing::kWQYMicroHei);
  auto cjk = text::testing::LoadFont(text::testing::kWQYMicroHei);
  ASSERT_NE(cjk, nullptr);
  internal::gpu::SDFAcceleratorTestPeer peer(*accel_);
  struct Route {
    const char* name;
    double size;
    bool masks;
    int64_t runs, runsPerFlush, glyphsPerRun;
    // A few 256-pixel atlases, fewer glyphs than a flush's runs draw: evictions among
    // queued runs.
    bool smallAtlases;
  };
  const Route routes[] = {
      // 12,000 masks of 20 pixels overflow the four 1024-pixel pages (about 9,000 masks)
      // and the index (8,192).
      {"glyph masks", 20, true, 600, 50, 20, false},
      {"glyph masks, small pages", 20, true, 200, 20, 20, true},
      // Fields take milliseconds each: 27 cells instead of 1,800.
      {"MSDF, small atlases", 60, false, 48, 4, 8, true},
  };
  char32_t next = U'\u4e00';
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    if (r.smallAtlases && r.masks) {
      peer.setGlyphMaskEngine(std::make_unique<internal::gpu::GlyphMaskEngine>(
          text::GlyphMaskAtlasConfig{.Size = 256, .Padding = 1, .MaxAtlases = 2, .MaxEntries = 8192},
          text::LCDLayoutNone));
    } else if (r.smallAtlases) {
      peer.setTextEngine(std::make_unique<internal::gpu::GPUTextEngine>(
          text::msdf::AtlasConfig{.Size = 256, .GlyphSize = 64, .Padding = 2, .MaxAtlases = 3}));
    }
    const int64_t line = static_cast<int64_t>(r.size * 1.25);
    const int64_t w = static_cast<int64_t>(r.size) * (r.glyphsPerRun + 1),
                  h = line * r.runsPerFlush + line / 2;
    std::unique_ptr<Context> gpu = NewContext(w, h), cpu = NewContext(w, h);
    Peer::setTextMode(*cpu, TextMode::Bitmap);
    for (Context* dc : {gpu.get(), cpu.get()}) {
      dc->SetRGBA(0, 0, 0, 1);
      dc->SetFont(cjk->Face(r.size));
    }
    const internal::gpu::SDFAccelerator::TextRouteStats before = accel_->TextStats();
    // The furthest any run's ink and shape stray from the CPU's, and which runs those are.
    double worstAgreement = 1, worstInk = 1;
    int64_t worstAgreementRun = -1, worstInkRun = -1;
    for (int64_t flush = 0; flush < r.runs / r.runsPerFlush; ++flush) {
      for (int64_t k = 0; k < r.runsPerFlush; ++k) {
        std::string ideographs;
        for (int64_t i = 0; i < r.glyphsPerRun; ++i) base::AppendRune(ideographs, next++);
        const double y = static_cast<double>(line * (k + 1));
        gpu->DrawString(ideographs, r.size / 2, y);
        cpu->DrawString(ideographs, r.size / 2, y);
      }
      ASSERT_TRUE(gpu->FlushGPU());
      ASSERT_TRUE(cpu->FlushGPU());
      // Run by run: the rows of each line.
      const std::span<const uint8_t> g = gpu->ResizeTarget()->Data(), c = cpu->ResizeTarget()->Data();
      const auto rows = [&](std::span<const uint8_t> px, int64_t k) {
        const auto row = static_cast<size_t>(4 * w);
        Ink ink;
        ink.bytes.assign(px.begin() + static_cast<ptrdiff_t>(row * static_cast<size_t>(line * k + line / 4)),
                         px.begin() + static_cast<ptrdiff_t>(row * static_cast<size_t>(line * (k + 1) + line / 4)));
        return ink;
      };
      for (int64_t k = 0; k < r.runsPerFlush; ++k) {
        const Ink gi = rows(g, k), ci = rows(c, k);
        ASSERT_GT(InkOf(ci), 0);
        const double ink = static_cast<double>(InkOf(gi)) / static_cast<double>(InkOf(ci));
        const double agreement = AgreementOf(gi, ci);
        const int64_t run = flush * r.runsPerFlush + k;
        if (agreement < worstAgreement) worstAgreement = agreement, worstAgreementRun = run;
        if (std::abs(ink - 1) > std::abs(worstInk - 1)) worstInk = ink, worstInkRun = run;
      }
      gpu->Clear();
      cpu->Clear();
    }
    const internal::gpu::SDFAccelerator::TextRouteStats after = accel_->TextStats();
    const uint64_t taken = r.masks ? after.GlyphMaskRuns - before.GlyphMaskRuns
                                   : after.MSDFRuns - before.MSDFRuns;
    EXPECT_EQ(taken, static_cast<uint64_t>(r.runs)) << "every run on the route";
    EXPECT_EQ(after.GlyphMaskDeclined, before.GlyphMaskDeclined);
    EXPECT_EQ(after.MSDFDeclined, before.MSDFDeclined);
    if (r.masks) {
      EXPECT_EQ(after.MSDFRuns, before.MSDFRuns) << "no run left the glyph masks";
    }
    const uint64_t evictions = r.masks ? after.GlyphMaskEvictions - before.GlyphMaskEvictions
                                       : after.MSDFEvictions - before.MSDFEvictions;
    EXPECT_GE(evictions, r.smallAtlases ? 5u : 1u) << "the atlases overflowed";
    // The bounds of the routes' comparison with the CPU glyph drawer, for every run.
    EXPECT_NEAR(worstInk, 1, r.masks ? 0.1 : 0.15) << "run " << worstInkRun;
    EXPECT_GE(worstAgreement, r.masks ? 0.8 : 0.75) << "run " << worstAgreementRun;
    RecordProperty(fmt::format("{} evictions", r.name), std::to_string(evictions));
    RecordProperty(fmt::format("{} worst ink", r.name), std::to_string(worstInk));
    RecordProperty(fmt::format("{} worst agreement", r.name), std::to_string(worstAgreement));
    peer.setGlyphMaskEngine(nullptr);
    peer.setTextEngine(nullptr);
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
