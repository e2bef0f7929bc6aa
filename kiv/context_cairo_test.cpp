// Scenes drawn through a Context with no accelerator registered, compared with the same
// scenes drawn by Cairo at several device scales: the demonstration's shapes, and the
// drawing state, clips and line styles.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/accelerator.h"
#include "kiv/cairo_compare_testing.h"
#include "kiv/context.h"
#include "kiv/context_scene_testing.h"
#include "kiv/text/font_source.h"

namespace kiv {
namespace {

constexpr int64_t kWidth = 400;  // logical units
constexpr int64_t kHeight = 300;
constexpr double kTime = 0.7;  // a fixed animation time, in the scene's 0.8·elapsed units

struct Colour {
  double r, g, b, a;
};

// Opaque RGB of hue h (0..1), saturation s and value v.
Colour HSV(double h, double s, double v) {
  const double i = std::floor(h * 6);
  const double f = h * 6 - i;
  const double p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
  switch (static_cast<int>(i) % 6) {
    case 0: return {v, t, p, 1};
    case 1: return {q, v, p, 1};
    case 2: return {p, v, t, 1};
    case 3: return {p, q, v, 1};
    case 4: return {t, p, v, 1};
    default: return {v, p, q, 1};
  }
}

// Everything the scene draws, so that both painters follow one description.
class Painter {
 public:
  virtual ~Painter() = default;
  virtual void SetColour(Colour c) = 0;
  virtual void FillCircle(double x, double y, double r) = 0;
  virtual void StrokeCircle(double x, double y, double r, double width) = 0;
  virtual void FillRoundedRectangle(double x, double y, double w, double h, double r) = 0;
};

// A ring of translucent circles, its outline and the side panel.
void DrawScene(Painter& p) {
  const double w = kWidth, h = kHeight;
  for (int i = 0; i < 12; ++i) {
    const double a = std::numbers::pi * i / 6 + kTime;
    Colour c = HSV(i / 12.0, 0.85, 1);
    c.a = 0.9;
    p.SetColour(c);
    p.FillCircle(w / 4 + 120 * std::cos(a), h / 2 + 120 * std::sin(a),
                 16 + 6 * std::sin(2 * kTime + i));
  }
  p.SetColour({1, 1, 1, 0.3});
  p.StrokeCircle(w / 4, h / 2, 120, 1.5);
  p.SetColour({0.12, 0.12, 0.14, 1});
  p.FillRoundedRectangle(w / 2 + 20, 30, w / 2 - 50, h - 60, 12);
}

class ContextPainter : public Painter {
 public:
  explicit ContextPainter(Context& dc) : dc_(dc) {}
  void SetColour(Colour c) override { dc_.SetRGBA(c.r, c.g, c.b, c.a); }
  void FillCircle(double x, double y, double r) override {
    dc_.DrawCircle(x, y, r);
    EXPECT_TRUE(dc_.Fill());
  }
  void StrokeCircle(double x, double y, double r, double width) override {
    dc_.SetLineWidth(width);
    dc_.DrawCircle(x, y, r);
    EXPECT_TRUE(dc_.Stroke());
  }
  void FillRoundedRectangle(double x, double y, double w, double h, double r) override {
    dc_.DrawRoundedRectangle(x, y, w, h, r);
    EXPECT_TRUE(dc_.Fill());
  }

 private:
  Context& dc_;
};

// Cairo builds its own arcs, so the reference does not share the context's geometry.
class CairoPainter : public Painter {
 public:
  explicit CairoPainter(cairo_t* cr) : cr_(cr) {}
  void SetColour(Colour c) override { cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a); }
  void FillCircle(double x, double y, double r) override {
    cairo_new_path(cr_);
    cairo_arc(cr_, x, y, r, 0, 2 * std::numbers::pi);
    cairo_close_path(cr_);
    cairo_fill(cr_);
  }
  void StrokeCircle(double x, double y, double r, double width) override {
    cairo_new_path(cr_);
    cairo_arc(cr_, x, y, r, 0, 2 * std::numbers::pi);
    cairo_close_path(cr_);
    cairo_set_line_width(cr_, width);
    cairo_stroke(cr_);
  }
  void FillRoundedRectangle(double x, double y, double w, double h, double r) override {
    testing::CairoRoundedRectangle(cr_, x, y, w, h, r);
    cairo_fill(cr_);
  }

 private:
  cairo_t* cr_;
};

using testing::CairoPixel;
using testing::CairoReference;
using testing::ExpectMatchesCairo;
using testing::kEdgeTolerance;
using testing::OutputDir;
using testing::PixmapPixel;
using testing::Surface;
using testing::ToCairo;

class ContextCairoTest : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override { ASSERT_EQ(Accelerator(), nullptr); }
};

TEST_P(ContextCairoTest, SceneMatchesCairo) {
  const double scale = GetParam();
  std::unique_ptr<Context> dc = NewContext(kWidth, kHeight, WithDeviceScale(scale));
  dc->SetRGBA(0, 0, 0, 0);
  dc->Clear();
  ContextPainter ours(*dc);
  DrawScene(ours);
  const Pixmap& pm = *dc->ResizeTarget();
  const int w = static_cast<int>(dc->PixelWidth()), h = static_cast<int>(dc->PixelHeight());
  ASSERT_EQ(pm.Width(), w);
  ASSERT_EQ(pm.Height(), h);
  const Surface ref = CairoReference(w, h, scale, [](cairo_t* cr) {
    CairoPainter theirs(cr);
    DrawScene(theirs);
  });
  ExpectMatchesCairo(pm, ref.get(), fmt::format("context_scene_{}x", scale));
}

// Transforms, dashes, clips under both fill rules, caps and joins, drawn step for step by
// both.
TEST_P(ContextCairoTest, StateAndClipSceneMatchesCairo) {
  const double scale = GetParam();
  std::unique_ptr<Context> dc = NewContext(kWidth, kHeight, WithDeviceScale(scale));
  const std::vector<testing::ScenePart> parts = testing::StateScene();
  for (const testing::ScenePart& part : parts) {
    SCOPED_TRACE(part.name);
    part.draw(*dc);
  }
  const int w = static_cast<int>(dc->PixelWidth()), h = static_cast<int>(dc->PixelHeight());
  const Surface ref = CairoReference(w, h, scale, [&](cairo_t* cr) {
    for (const testing::ScenePart& part : parts) part.cairo(cr);
  });
  ExpectMatchesCairo(*dc->ResizeTarget(), ref.get(), fmt::format("context_state_{}x", scale));
}

// Nested convex clips, each a little smaller and shifted so that their edges cross in
// the same pixels, and a triangle across them: Cairo cuts by the area of their
// intersection in each pixel, and so must the context, within half the usual edge
// tolerance. The product of each clip's own coverage is not: it darkens the pixels two
// edges cross, by 27 to 40 here.
TEST_P(ContextCairoTest, NestedConvexClipsMatchCairo) {
  const double scale = GetParam();
  constexpr int kLevels = 12;
  const auto diamond = [](int i) {
    const double cx = kWidth / 2.0 + 3 * std::sin(i * 0.7), cy = kHeight / 2.0 + 3 * std::cos(i * 0.7);
    const double r = 140 - 0.37 * i;
    return std::array<Point, 4>{{{cx + r, cy}, {cx, cy + r}, {cx - r, cy}, {cx, cy - r}}};
  };
  const std::array<Point, 3> triangle{{{40.3, 280.6}, {215.2, 8.1}, {372.9, 255.4}}};
  std::unique_ptr<Context> dc = NewContext(kWidth, kHeight, WithDeviceScale(scale));
  for (int i = 0; i < kLevels; ++i) {
    const std::array<Point, 4> d = diamond(i);
    dc->MoveTo(d[0].X, d[0].Y);
    for (int k = 1; k < 4; ++k) dc->LineTo(d[k].X, d[k].Y);
    dc->ClosePath();
    ASSERT_TRUE(dc->Clip());
  }
  dc->MoveTo(triangle[0].X, triangle[0].Y);
  dc->LineTo(triangle[1].X, triangle[1].Y), dc->LineTo(triangle[2].X, triangle[2].Y);
  ASSERT_TRUE(dc->Clip());
  dc->SetRGBA(0.8, 0.3, 0.2, 0.8);
  dc->MoveTo(0, 0), dc->LineTo(kWidth, 0), dc->LineTo(kWidth, kHeight), dc->LineTo(0, kHeight);
  ASSERT_TRUE(dc->Fill());
  const int w = static_cast<int>(dc->PixelWidth()), h = static_cast<int>(dc->PixelHeight());
  const Surface ref = CairoReference(w, h, scale, [&](cairo_t* cr) {
    for (int i = 0; i < kLevels; ++i) {
      const std::array<Point, 4> d = diamond(i);
      cairo_move_to(cr, d[0].X, d[0].Y);
      for (int k = 1; k < 4; ++k) cairo_line_to(cr, d[k].X, d[k].Y);
      cairo_close_path(cr);
      cairo_clip(cr);
    }
    cairo_move_to(cr, triangle[0].X, triangle[0].Y);
    cairo_line_to(cr, triangle[1].X, triangle[1].Y);
    cairo_line_to(cr, triangle[2].X, triangle[2].Y);
    cairo_clip(cr);
    cairo_set_source_rgba(cr, 0.8, 0.3, 0.2, 0.8);
    cairo_paint(cr);
  });
  ExpectMatchesCairo(*dc->ResizeTarget(), ref.get(), fmt::format("context_convex_clips_{}x", scale),
                     kEdgeTolerance / 2);
}

// Circles stroked as wide as their diameter (as wide as a pen can be before the stroke
// folds over the centre), at odd centres and sizes: the pen's inner edge meets at the
// centre, which stays solid as Cairo draws it.
TEST_P(ContextCairoTest, CirclesStrokedAsWideAsTheirDiameterMatchCairo) {
  const double scale = GetParam();
  struct Circle {
    double x, y, r;
  };
  const Circle circles[] = {{40.3, 50.7, 10},   {120.6, 60.2, 17.3}, {210.45, 80.9, 31.7},
                            {60.2, 160.3, 24.1}, {170.7, 180.1, 6.2}, {300.3, 150.6, 45.3}};
  std::unique_ptr<Context> dc = NewContext(kWidth, kHeight, WithDeviceScale(scale));
  dc->SetRGBA(0.2, 0.4, 0.8, 1);
  for (const Circle& c : circles) {
    dc->SetLineWidth(2 * c.r);
    dc->DrawCircle(c.x, c.y, c.r);
    ASSERT_TRUE(dc->Stroke());
  }
  const int w = static_cast<int>(dc->PixelWidth()), h = static_cast<int>(dc->PixelHeight());
  const Surface ref = CairoReference(w, h, scale, [&](cairo_t* cr) {
    CairoPainter theirs(cr);
    theirs.SetColour({0.2, 0.4, 0.8, 1});
    for (const Circle& c : circles) theirs.StrokeCircle(c.x, c.y, c.r, 2 * c.r);
  });
  ExpectMatchesCairo(*dc->ResizeTarget(), ref.get(),
                     fmt::format("context_wide_circles_{}x", scale));
}

// Strokes where the pen reverses, stops or is patterned below unit scale, closed subpaths
// dashed through their start and followed by a line, and a path begun with a line: the
// same calls on the context and on Cairo carry the same ink, and no pixel differs by more
// than an edge may.
TEST(ContextCairoStrokeTest, ReversalsDotsDashesAndLinesWithoutAStartMatchCairo) {
  struct Call {
    std::function<void(Context&)> ours;
    std::function<void(cairo_t*)> theirs;
  };
  // There and back: the band is painted once, wherever it points.
  const auto reversal = [](double angle, LineJoin join, LineCap cap) {
    const double dx = 40 * std::cos(angle), dy = 40 * std::sin(angle);
    return Call{[=](Context& dc) {
                  dc.SetLineWidth(10), dc.SetLineJoin(join), dc.SetLineCap(cap);
                  dc.MoveTo(60, 60), dc.LineTo(60 + dx, 60 + dy), dc.LineTo(60, 60);
                  ASSERT_TRUE(dc.Stroke());
                },
                [=](cairo_t* cr) {
                  cairo_set_line_width(cr, 10);
                  cairo_set_line_join(cr, join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                                          : join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                    : CAIRO_LINE_JOIN_MITER);
                  cairo_set_line_cap(cr, cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                                         : cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                                  : CAIRO_LINE_CAP_BUTT);
                  cairo_move_to(cr, 60, 60), cairo_line_to(cr, 60 + dx, 60 + dy);
                  cairo_line_to(cr, 60, 60);
                  cairo_stroke(cr);
                }};
  };
  const auto dots = [](LineCap cap, bool dashed) {
    const cairo_line_cap_t c = cap == LineCap::Round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_SQUARE;
    return Call{[=](Context& dc) {
                  dc.SetLineWidth(10), dc.SetLineCap(cap);
                  if (dashed) {
                    ASSERT_TRUE(dc.SetDash({0, 20}));
                  }
                  dc.MoveTo(20, 60), dc.LineTo(dashed ? 100 : 20, 60);
                  ASSERT_TRUE(dc.Stroke());
                },
                [=](cairo_t* cr) {
                  // A subpath of no length has no direction to turn a square along: Cairo
                  // draws none for it (it does for dashes, along the path).
                  cairo_set_line_width(cr, 10), cairo_set_line_cap(cr, c);
                  const double d[] = {0, 20};
                  if (dashed) cairo_set_dash(cr, d, 2, 0);
                  cairo_move_to(cr, 20, 60), cairo_line_to(cr, dashed ? 100 : 20, 60);
                  cairo_stroke(cr);
                }};
  };
  const auto dashes = [](double scale) {
    return Call{[=](Context& dc) {
                  dc.Scale(scale, scale);
                  dc.SetLineWidth(8 / scale * 0.5);
                  ASSERT_TRUE(dc.SetDash({30, 10}));
                  dc.MoveTo(5 / scale, 60 / scale), dc.LineTo(115 / scale, 60 / scale);
                  ASSERT_TRUE(dc.Stroke());
                },
                [=](cairo_t* cr) {
                  cairo_scale(cr, scale, scale);
                  cairo_set_line_width(cr, 8 / scale * 0.5);
                  const double d[] = {30, 10};
                  cairo_set_dash(cr, d, 2, 0);
                  cairo_move_to(cr, 5 / scale, 60 / scale), cairo_line_to(cr, 115 / scale, 60 / scale);
                  cairo_stroke(cr);
                }};
  };
  // A triangle dashed with the pattern on where it starts and ends, which makes one dash
  // of the two, mitred at the start; a line drawn on from there after the close is a
  // subpath of its own, with the pattern begun again and a cap at each end. Where the
  // pattern starts with a dash of no length, the last dash goes on into it: mitred at the
  // start and capped along the first side.
  const auto closedDashes = [](std::vector<double> dash, double offset,
                               LineCap cap = LineCap::Butt) {
    return Call{[=](Context& dc) {
                  dc.SetLineWidth(4), dc.SetLineCap(cap);
                  ASSERT_TRUE(dc.SetDash(dash));
                  dc.SetDashOffset(offset);
                  dc.MoveTo(20, 20), dc.LineTo(90, 20), dc.LineTo(90, 70), dc.ClosePath();
                  dc.LineTo(20, 100);
                  ASSERT_TRUE(dc.Stroke());
                },
                [=](cairo_t* cr) {
                  cairo_set_line_width(cr, 4);
                  cairo_set_line_cap(cr, cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                         : cap == LineCap::Round ? CAIRO_LINE_CAP_ROUND
                                                                 : CAIRO_LINE_CAP_BUTT);
                  cairo_set_dash(cr, dash.data(), static_cast<int>(dash.size()), offset);
                  cairo_move_to(cr, 20, 20), cairo_line_to(cr, 90, 20), cairo_line_to(cr, 90, 70);
                  cairo_close_path(cr);
                  cairo_line_to(cr, 20, 100);
                  cairo_stroke(cr);
                }};
  };
  // A closed subpath closed again: the second close begins a subpath of no length at the
  // start, a bevelled corner, where round caps draw a dot and square ones nothing.
  const auto closedTwice = [](LineCap cap) {
    const cairo_line_cap_t c = cap == LineCap::Round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_SQUARE;
    return Call{[=](Context& dc) {
                  dc.SetLineWidth(12), dc.SetLineCap(cap), dc.SetLineJoin(LineJoin::Bevel);
                  dc.MoveTo(30, 30), dc.LineTo(90, 30), dc.LineTo(90, 90);
                  dc.ClosePath(), dc.ClosePath();
                  ASSERT_TRUE(dc.Stroke());
                },
                [=](cairo_t* cr) {
                  cairo_set_line_width(cr, 12), cairo_set_line_cap(cr, c);
                  cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
                  cairo_move_to(cr, 30, 30), cairo_line_to(cr, 90, 30), cairo_line_to(cr, 90, 90);
                  cairo_close_path(cr), cairo_close_path(cr);
                  cairo_stroke(cr);
                }};
  };
  const Call wedge{[](Context& dc) {
                     dc.Translate(30, 30);
                     dc.LineTo(10, 10), dc.LineTo(60, 10), dc.LineTo(35, 60);
                     ASSERT_TRUE(dc.Fill());
                   },
                   [](cairo_t* cr) {
                     cairo_translate(cr, 30, 30);
                     cairo_line_to(cr, 10, 10), cairo_line_to(cr, 60, 10), cairo_line_to(cr, 35, 60);
                     cairo_fill(cr);
                   }};
  struct Case {
    std::string name;
    Call call;
  };
  std::vector<Case> cases;
  for (const double deg : {0.0, 30.0, 45.0, 90.0, 135.0, 180.0, 225.0, -90.0, -30.0, 256.1}) {
    for (const LineJoin join : {LineJoin::Round, LineJoin::Miter, LineJoin::Bevel}) {
      for (const LineCap cap : {LineCap::Butt, LineCap::Round, LineCap::Square}) {
        cases.push_back({fmt::format("reversal at {} degrees, join {}, cap {}", deg,
                                     static_cast<int>(join), static_cast<int>(cap)),
                         reversal(deg * std::numbers::pi / 180, join, cap)});
      }
    }
  }
  cases.push_back({"round dot", dots(LineCap::Round, false)});
  cases.push_back({"square dot", dots(LineCap::Square, false)});
  cases.push_back({"round zero-length dashes", dots(LineCap::Round, true)});
  cases.push_back({"square zero-length dashes", dots(LineCap::Square, true)});
  cases.push_back({"triangle closed twice, round caps", closedTwice(LineCap::Round)});
  cases.push_back({"triangle closed twice, square caps", closedTwice(LineCap::Square)});
  cases.push_back({"dashes at scale 0.5", dashes(0.5)});
  cases.push_back({"dashes at scale 0.25", dashes(0.25)});
  cases.push_back({"line to with no current point", wedge});
  cases.push_back({"closed subpath dashed through its start", closedDashes({30, 8}, 12)});
  cases.push_back({"closed subpath under one dash", closedDashes({300, 8}, 0)});
  cases.push_back({"closed subpath dashed from a dot, square caps",
                   closedDashes({0, 10, 60, 8}, 0, LineCap::Square)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Context> dc = NewContext(120, 120);
    dc->SetRGBA(0, 0, 0, 1);
    c.call.ours(*dc);
    const Surface ref = CairoReference(120, 120, 1, c.call.theirs);
    const Pixmap& pm = *dc->ResizeTarget();
    double ours = 0, theirs = 0;
    int worst = 0;
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 120; ++x) {
        const int a = PixmapPixel(pm, x, y)[3], b = CairoPixel(ref.get(), x, y)[3];
        ours += a, theirs += b;
        worst = std::max(worst, std::abs(a - b));
      }
    }
    if (theirs == 0) {
      EXPECT_EQ(ours, 0) << "ink where Cairo draws none";
    } else {
      EXPECT_NEAR(ours / theirs, 1, 0.02) << ours << " against Cairo's " << theirs;
    }
    EXPECT_LE(worst, kEdgeTolerance) << "alpha differs from Cairo's";
  }
}

// Curves and corners under Cairo's rules (a loop of one cubic is filled; joins only
// between elements, with a curve's own end directions; a rectangle's corners take the
// stroke's join), at device scales 1 and 2.
TEST(ContextCairoCurveTest, LoopsJoinsAndRectangleCornersMatchCairo) {
  for (const testing::CurveCase& c : testing::CurveCases()) {
    for (const double scale : {1.0, 2.0}) {
      SCOPED_TRACE(fmt::format("{} at scale {}", c.name, scale));
      std::unique_ptr<Context> dc = NewContext(200, 200, WithDeviceScale(scale));
      c.Draw(*dc);
      const int w = static_cast<int>(dc->PixelWidth()), h = static_cast<int>(dc->PixelHeight());
      const Surface ref = CairoReference(w, h, scale, [&](cairo_t* cr) { c.Cairo(cr); });
      std::string file = fmt::format("curve_{}_{}x", c.name, scale);
      std::replace_if(file.begin(), file.end(), [](char ch) { return !std::isalnum(ch); }, '_');
      ExpectMatchesCairo(*dc->ResizeTarget(), ref.get(), file, c.edge, c.ink);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, ContextCairoTest, ::testing::Values(1.0, 1.5, 2.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return fmt::format("x{}", static_cast<int>(info.param * 10));
                         });

// The demonstration's text panel at device scales 1 and 2, written for a person to look
// at. At scale 2 every glyph must be drawn at twice the size, so the ink quadruples.
TEST(ContextTextPageTest, DemonstrationLinesScaleWithTheDevice) {
  constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  auto source = text::NewFontSourceFromFile(kFont);
  if (!source) {
    if (std::getenv("CI") != nullptr) FAIL() << "missing font " << kFont;
    GTEST_SKIP() << "missing font " << kFont;
  }
  struct Line {
    double size;
    double grey;
    const char* text;
    double y;
  };
  const Line lines[] = {
      {28, 1, "Widget Demo Title", 80},
      {18, 0.85, "Checkboxes", 120},
      {14, 1, "Enable notifications", 148},
      {14, 1, "Dark mode", 170},
      {14, 1, "Disabled checkbox", 192},
      {18, 0.85, "Radio Buttons", 224},
      {14, 1, "Small", 252},
      {14, 1, "Medium", 274},
      {14, 1, "Large", 296},
      {14, 0.7, "Horizontal Radio", 328},
      {14, 0.7, "Light    Dark    System", 350},
      {14, 1, "The quick brown fox jumps over the lazy dog", 382},
  };
  double ink[2] = {};
  for (int scale : {1, 2}) {
    std::unique_ptr<Context> dc = NewContext(400, 420, WithDeviceScale(scale));
    dc->SetRGBA(0.12, 0.12, 0.14, 1);
    dc->DrawRoundedRectangle(10, 30, 380, 370, 12);
    ASSERT_TRUE(dc->Fill().has_value());
    for (const Line& l : lines) {
      dc->SetFont((*source)->Face(l.size));
      dc->SetRGBA(l.grey, l.grey, l.grey, 1);
      dc->DrawString(l.text, 34, l.y);
    }
    const Pixmap& pm = *dc->ResizeTarget();
    // Text is the light ink over the dark panel.
    for (size_t i = 0; i < pm.Data().size(); i += 4) {
      if (pm.Data()[i] > 31) ink[scale - 1] += pm.Data()[i] - 31;
    }
    cairo_surface_write_to_png(ToCairo(pm).get(),
                               (OutputDir() / fmt::format("text_page_{}x.png", scale)).c_str());
  }
  EXPECT_GT(ink[0], 0);
  EXPECT_NEAR(ink[1] / ink[0], 4, 0.4) << "ink " << ink[0] << " at scale 1, " << ink[1] << " at 2";
}

}  // namespace
}  // namespace kiv
