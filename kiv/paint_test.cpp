/*
 * Checks the paint types by value: colour conversion, the order of colour sources, stroke
 * overrides, dash arithmetic, mode names and the pipeline rules. The conversion inputs are picked
 * so that truncation and rounding to nearest would differ. The sharing test follows one paint
 * through a sequence of SetBrush calls in which each step depends on who holds the pattern left by
 * the step before. Dash offsets and pipeline choices are driven by tables of cases.
 */
#include "kiv/paint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(RGBATest, Conversions) {
  // 0.5 · 65535 = 32767.5, which truncates to 32767; rounding would give 32768.
  EXPECT_EQ((RGBA{1, 1, 1, 0.5}).RGBA16(), (image::Color16{32767, 32767, 32767, 32767}));
  // 2 · 65535 is clamped to 65535 and the negative channel to 0.
  EXPECT_EQ((RGBA{2, -1, 0.5, 1}).RGBA16(), (image::Color16{65535, 0, 32767, 65535}));
  // The products are 254.745, 255, 127.5 and 63.75, each cut down to its whole part.
  EXPECT_EQ((RGBA{0.999, 1, 0.5, 0.25}).Color(), (image::StraightColor8{254, 255, 127, 63}));
  EXPECT_EQ((RGBA{0.5, 0.25, 1, 0.5}).Premultiply(), (RGBA{0.25, 0.125, 0.5, 0.5}));

  // With alpha 0 the colour channels are discarded, which also avoids a division by zero.
  EXPECT_EQ(FromColor({1000, 2000, 3000, 0}), (RGBA{0, 0, 0, 0}));
  const RGBA c = FromColor({16384, 0, 32768, 32768});
  EXPECT_DOUBLE_EQ(c.R, 0.5);
  EXPECT_DOUBLE_EQ(c.B, 1);
  EXPECT_DOUBLE_EQ(c.A, 32768.0 / 65535);
}

TEST(PaintTest, Defaults) {
  const Paint p = NewPaint();
  EXPECT_EQ(p.ColorAt(3, 4), Black);
  // The default Brush and Pattern are set separately, so both have to be black for the paint to
  // start in step.
  EXPECT_EQ(p.Pattern->ColorAt(0, 0), Black);
  EXPECT_EQ(p.LineWidth, 1);
  EXPECT_EQ(p.LineCap, LineCap::Butt);
  EXPECT_EQ(p.LineJoin, LineJoin::Miter);
  EXPECT_EQ(p.MiterLimit, 10);
  EXPECT_EQ(p.FillRule, FillRule::NonZero);
  EXPECT_TRUE(p.Antialias);
  EXPECT_FALSE(p.Stroke.has_value());
  EXPECT_EQ(p.TransformScale, 0);
  EXPECT_FALSE(p.ClipCoverage);
  EXPECT_EQ(p.EffectiveDash(), nullptr);
  EXPECT_FALSE(p.IsDashed());
}

TEST(PaintTest, ColourSources) {
  Paint p;
  const RGBA red{1, 0, 0, 1};
  p.SetBrush(SolidBrush{red});
  EXPECT_EQ(p.ColorAt(0, 0), red);
  EXPECT_EQ(p.Pattern->ColorAt(7, 7), red);
  EXPECT_NE(dynamic_cast<SolidPattern*>(p.Pattern.get()), nullptr);

  // While a brush is set it hides the pattern, so it has to be removed before a directly assigned
  // Pattern shows.
  p.Brush.reset();
  p.Pattern = NewSolidPattern({0, 1, 0, 1});
  EXPECT_EQ(p.ColorAt(0, 0), (RGBA{0, 1, 0, 1}));
  p.Pattern.reset();
  EXPECT_EQ(p.ColorAt(0, 0), Black);
}

TEST(PaintTest, NewColourLeavesEveryHolderOfTheOldPatternItsColour) {
  // A paint's own solid pattern takes a new colour in place; one that a copy of the paint
  // (a saved state, work queued for later) or the caller also holds is replaced instead.
  const RGBA red{1, 0, 0, 1}, green{0, 1, 0, 0.5}, blue{0, 0, 1, 1};
  Paint p;
  p.SetBrush(SolidBrush{red});
  // Copying the paint copies the shared_ptr, so the red pattern now has two holders and the next
  // SetBrush must allocate a new one.
  const Paint saved = p;
  p.SetBrush(SolidBrush{green});
  EXPECT_EQ(saved.ColorAt(0, 0), red);
  EXPECT_EQ(saved.Pattern->ColorAt(0, 0), red);
  EXPECT_EQ(p.Pattern->ColorAt(0, 0), green);
  // Raises the count on the green pattern to two, which forces the blue brush to replace it rather
  // than recolour it.
  const std::shared_ptr<Pattern> held = p.Pattern;
  p.SetBrush(SolidBrush{blue});
  EXPECT_EQ(held->ColorAt(0, 0), green);
  EXPECT_EQ(p.Pattern->ColorAt(0, 0), blue);
  // Held by the paint alone, the pattern is recoloured.
  const Pattern* own = p.Pattern.get();
  // A raw pointer such as own does not add to the use count, so the pattern still has a single
  // holder here.
  p.SetBrush(SolidBrush{red});
  EXPECT_EQ(p.Pattern.get(), own);
  EXPECT_EQ(p.Pattern->ColorAt(0, 0), red);
}

TEST(PaintTest, StrokeOverridesLineFields) {
  Paint p;
  p.LineWidth = 3;
  EXPECT_EQ(p.EffectiveLineWidth(), 3);
  // Each stroke value differs from the paint's own field, so a getter that read the wrong source
  // would fail.
  p.Stroke = kiv::Stroke{.Width = 5, .Cap = LineCap::Round, .Join = LineJoin::Bevel,
                         .MiterLimit = 2, .Dash = Dash{.Array = {0, 3}}};
  EXPECT_EQ(p.EffectiveLineWidth(), 5);
  EXPECT_EQ(p.EffectiveLineCap(), LineCap::Round);
  EXPECT_EQ(p.EffectiveLineJoin(), LineJoin::Bevel);
  EXPECT_EQ(p.EffectiveMiterLimit(), 2);
  ASSERT_NE(p.EffectiveDash(), nullptr);
  EXPECT_TRUE(p.IsDashed());
  // The dash is still present but has no entry above 0, so the stroke counts as solid.
  p.Stroke->Dash = Dash{.Array = {0, 0}};
  EXPECT_FALSE(p.IsDashed());
}

TEST(DashTest, Operations) {
  EXPECT_FALSE((Dash{.Array = {0, 0}}).IsDashed());
  EXPECT_TRUE((Dash{.Array = {0, 3}}).IsDashed());
  EXPECT_EQ((Dash{.Array = {3}}).PatternLength(), 6);
  EXPECT_EQ((Dash{.Array = {3}}).effectiveArray(), (std::vector<double>{3, 3}));
  EXPECT_EQ((Dash{.Array = {4, 2}}).effectiveArray(), (std::vector<double>{4, 2}));

  struct Case {
    Dash dash;
    double want;
  };
  // Lengths are 6, 6, 6, 0 and 0. The first offset wraps upwards, -1 + 6 = 5; the next two leave 7
  // - 6 = 1 and 13 - 12 = 1; a zero length gives 0.
  const Case cases[] = {
      {{.Array = {4, 2}, .Offset = -1}, 5},
      {{.Array = {3}, .Offset = 7}, 1},
      {{.Array = {4, 2}, .Offset = 13}, 1},
      {{.Array = {}, .Offset = 5}, 0},
      {{.Array = {0, 0}, .Offset = 5}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.dash.NormalizedOffset(), c.want);

  const Dash d{.Array = {4, 2}, .Offset = 1};
  EXPECT_EQ(d.Scale(0), d);
  EXPECT_EQ(d.Scale(-2), d);
  EXPECT_EQ(d.Scale(2), (Dash{.Array = {8, 4}, .Offset = 2}));
  EXPECT_EQ(d.Clone(), d);
}

TEST(ModeTest, DisplayNames) {
  // Formatting goes through fmt, so this needs a working formatter for the enums as well as the
  // right names.
  EXPECT_EQ(fmt::format("{}", PipelineMode::RenderPass), "RenderPass");
  EXPECT_EQ(fmt::format("{}", RasterizerMode::SparseStrips), "SparseStrips");
  EXPECT_EQ(fmt::format("{}", RasterizerMode::SDF), "SDF");
  EXPECT_EQ(fmt::format("{}", TextMode::GlyphMask), "GlyphMask");
  // The enums have a fixed underlying type, int64_t, so holding a value with no enumerator is well
  // defined.
  EXPECT_EQ(fmt::format("{}", static_cast<PipelineMode>(7)), "Unknown");
  EXPECT_EQ(fmt::format("{}", static_cast<RasterizerMode>(7)), "Unknown");
  EXPECT_EQ(fmt::format("{}", static_cast<TextMode>(-1)), "Unknown");
}

TEST(SelectPipelineTest, Rules) {
  struct Case {
    SceneStats stats;
    bool compute;
    PipelineMode want;
  };
  // The second row sits just under both small-scene limits. The last has only 5 shapes, but clip
  // depth 2 takes it past that rule, and its text share of 100/105 then decides. The 20 and 20 row
  // matches no special rule and falls through to Compute.
  const Case cases[] = {
      {{.ShapeCount = 60}, false, PipelineMode::RenderPass},
      {{.ShapeCount = 9, .ClipDepth = 1}, true, PipelineMode::RenderPass},
      {{.ShapeCount = 60}, true, PipelineMode::Compute},
      {{.ShapeCount = 20, .TextCount = 40, .ClipDepth = 2}, true, PipelineMode::RenderPass},
      {{.ShapeCount = 20, .TextCount = 20, .ClipDepth = 2}, true, PipelineMode::Compute},
      {{.ShapeCount = 20, .ClipDepth = 4}, true, PipelineMode::Compute},
      {{.ShapeCount = 20, .OverlapFactor = 0.6}, true, PipelineMode::Compute},
      {{.ShapeCount = 5, .TextCount = 100, .ClipDepth = 2}, true, PipelineMode::RenderPass},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectPipeline(c.stats, c.compute), c.want) << c.stats.ShapeCount;
  }
}

}  // namespace
}  // namespace kiv
