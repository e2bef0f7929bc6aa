// Scenes drawn through a Context with no accelerator registered, compared with the same
// scenes drawn by Cairo at several device scales: the demonstration's shapes, and the
// drawing state, clips and line styles.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/accelerator.h"
#include "kiv/context.h"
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

// A rounded rectangle of Cairo arcs.
void RoundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  const double q = std::numbers::pi / 2;
  cairo_new_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -q, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, q);
  cairo_arc(cr, x + r, y + h - r, r, q, 2 * q);
  cairo_arc(cr, x + r, y + r, r, 2 * q, 3 * q);
  cairo_close_path(cr);
}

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
    RoundedRectangle(cr_, x, y, w, h, r);
    cairo_fill(cr_);
  }

 private:
  cairo_t* cr_;
};

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// Premultiplied RGBA at (x, y) of a Cairo ARGB32 surface.
std::array<uint8_t, 4> CairoPixel(cairo_surface_t* s, int x, int y) {
  const uint8_t* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  uint32_t v;
  std::memcpy(&v, row + 4 * x, 4);
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v),
          static_cast<uint8_t>(v >> 24)};
}

std::array<uint8_t, 4> PixmapPixel(const Pixmap& pm, int x, int y) {
  const uint8_t* p = pm.Data().data() + 4 * (x + y * pm.Width());
  return {p[0], p[1], p[2], p[3]};
}

// The pixmap as a Cairo surface, for writing a PNG.
Surface ToCairo(const Pixmap& pm) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pm.Width()),
                                       static_cast<int>(pm.Height())),
            cairo_surface_destroy);
  cairo_surface_flush(s.get());
  uint8_t* data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  for (int y = 0; y < pm.Height(); ++y) {
    for (int x = 0; x < pm.Width(); ++x) {
      const auto [r, g, b, a] = PixmapPixel(pm, x, y);
      const uint32_t v = uint32_t{a} << 24 | uint32_t{r} << 16 | uint32_t{g} << 8 | b;
      std::memcpy(data + y * stride + 4 * x, &v, 4);
    }
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}

std::filesystem::path OutputDir() {
  std::filesystem::path dir = std::filesystem::path(TEST_OUTPUT_DIR) / "kiv";
  std::filesystem::create_directories(dir);
  return dir;
}

class ContextCairoTest : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override { ASSERT_EQ(Accelerator(), nullptr); }
};

// Writes both pictures for a person to look at, then bounds how far the pixmap is from
// Cairo's drawing of the same scene.
void ExpectMatchesCairo(const Pixmap& pm, cairo_surface_t* ref, const std::string& name) {
  const int w = static_cast<int>(pm.Width()), h = static_cast<int>(pm.Height());
  ASSERT_EQ(cairo_image_surface_get_width(ref), w);
  ASSERT_EQ(cairo_image_surface_get_height(ref), h);
  const std::filesystem::path dir = OutputDir();
  cairo_surface_write_to_png(ToCairo(pm).get(), (dir / (name + ".png")).c_str());
  cairo_surface_write_to_png(ref, (dir / (name + "_cairo.png")).c_str());

  // A pixel is flat when Cairo gives its 3x3 neighbourhood one value: there the two
  // must agree but for colour quantisation (Cairo rounds channels, the library
  // truncates), and exactly where nothing was drawn. At edges the rasterizers differ:
  // Cairo's is close to exact, while the library samples edges on quarter-pixel rows,
  // so a near-horizontal edge (the circles' top and bottom) may be placed up to 1/8
  // pixel off. Each edge pixel is bounded by that; the average, the share of large
  // differences and the total coverage much more tightly, so that a misplaced, missing
  // or wrongly scaled shape fails.
  constexpr int kFlatTolerance = 1;
  constexpr int kEdgeTolerance = 40;
  int worstFlat = 0, worstEdge = 0, edgePixels = 0, edgeOver32 = 0;
  double edgeDiffSum = 0, oursAlpha = 0, cairoAlpha = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto want = CairoPixel(ref, x, y);
      const auto got = PixmapPixel(pm, x, y);
      oursAlpha += got[3];
      cairoAlpha += want[3];
      bool flat = true;
      for (int dy = -1; dy <= 1 && flat; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = std::clamp(x + dx, 0, w - 1), ny = std::clamp(y + dy, 0, h - 1);
          if (CairoPixel(ref, nx, ny) != want) {
            flat = false;
            break;
          }
        }
      }
      int diff = 0;
      for (int c = 0; c < 4; ++c) diff = std::max(diff, std::abs(got[c] - want[c]));
      if (flat) {
        const bool empty = want == std::array<uint8_t, 4>{};
        ASSERT_LE(diff, empty ? 0 : kFlatTolerance)
            << "flat pixel (" << x << ", " << y << ") differs from Cairo";
        worstFlat = std::max(worstFlat, diff);
      } else {
        ++edgePixels;
        edgeDiffSum += diff;
        if (diff > 32) ++edgeOver32;
        ASSERT_LE(diff, kEdgeTolerance) << "edge pixel (" << x << ", " << y << ")";
        worstEdge = std::max(worstEdge, diff);
      }
    }
  }
  const double meanEdge = edgeDiffSum / edgePixels;
  EXPECT_LT(meanEdge, 6) << "over " << edgePixels << " edge pixels";
  EXPECT_LT(edgeOver32, edgePixels / 40) << "of " << edgePixels << " edge pixels";
  EXPECT_NEAR(oursAlpha / cairoAlpha, 1, 0.003);
  ::testing::Test::RecordProperty(name + "_worst_flat", worstFlat);
  ::testing::Test::RecordProperty(name + "_worst_edge", worstEdge);
  ::testing::Test::RecordProperty(name + "_mean_edge", fmt::format("{:.2f}", meanEdge));
}

// A Cairo surface of w x h pixels with draw run on it at the device scale.
Surface CairoReference(int w, int h, double scale, const std::function<void(cairo_t*)>& draw) {
  Surface ref(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h), cairo_surface_destroy);
  cairo_t* cr = cairo_create(ref.get());
  cairo_scale(cr, scale, scale);
  cairo_set_tolerance(cr, 0.01);
  draw(cr);
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_destroy(cr);
  cairo_surface_flush(ref.get());
  return ref;
}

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

// The drawing state and clips: a translated and rotated dashed polyline, fills clipped by
// a holed square under each fill rule, by a pixel-aligned rectangle, a rounded
// rectangle and a circle, a sheared ellipse, and the caps and joins.
// A square of half-side r with a square of half-side r/2 inside it, both wound the same
// way: the inner one is a hole under the even-odd rule only. Nested, not crossing, so
// that both rasterizers are exact up to their edge sampling.
void HoledSquare(Context& dc, double r) {
  for (const double h : {r, r / 2}) {
    dc.MoveTo(-h, -h), dc.LineTo(h, -h), dc.LineTo(h, h), dc.LineTo(-h, h);
    dc.ClosePath();
  }
}

void HoledSquare(cairo_t* cr, double r) {
  cairo_new_path(cr);
  for (const double h : {r, r / 2}) {
    cairo_move_to(cr, -h, -h), cairo_line_to(cr, h, -h), cairo_line_to(cr, h, h);
    cairo_line_to(cr, -h, h);
    cairo_close_path(cr);
  }
}

void StateScene(Context& dc) {
  // The dashed polyline and a holed clip, turned about (110, 150).
  dc.Push();
  dc.Translate(110, 150);
  dc.Rotate(std::numbers::pi / 7);
  dc.SetRGBA(0.1, 0.2, 0.7, 1);
  dc.SetLineWidth(6);
  ASSERT_TRUE(dc.SetDash({18, 7}));
  dc.SetDashOffset(5);
  dc.MoveTo(-90, -60), dc.LineTo(90, -60), dc.LineTo(90, 60);
  ASSERT_TRUE(dc.Stroke());
  dc.ClearDash();
  HoledSquare(dc, 55);
  dc.Clip();
  dc.SetRGBA(0.9, 0.5, 0.1, 0.8);
  dc.DrawCircle(0, 0, 60);
  ASSERT_TRUE(dc.Fill());
  dc.SetRGBA(0.2, 0.6, 0.2, 1);
  dc.SetLineWidth(9);
  dc.MoveTo(-80, 20), dc.LineTo(80, 20);
  ASSERT_TRUE(dc.Stroke());
  dc.Pop();

  // The same clip under the even-odd rule, which leaves its centre out.
  dc.Push();
  dc.Translate(300, 150);
  dc.Rotate(-std::numbers::pi / 9);
  dc.SetFillRule(FillRule::EvenOdd);
  HoledSquare(dc, 55);
  dc.Clip();
  dc.SetRGBA(0.6, 0.1, 0.5, 0.9);
  dc.DrawRoundedRectangle(-60, -60, 120, 120, 20);
  ASSERT_TRUE(dc.Fill());
  dc.Pop();

  // A rectangle on the pixel grid at every scale, a rounded rectangle and a circle.
  dc.Push();
  dc.MoveTo(20, 240), dc.LineTo(140, 240), dc.LineTo(140, 280), dc.LineTo(20, 280);
  dc.ClosePath();
  dc.Clip();
  dc.SetRGBA(0.1, 0.6, 0.8, 1);
  dc.DrawCircle(80, 270, 45);
  ASSERT_TRUE(dc.Fill());
  dc.Pop();
  dc.Push();
  dc.DrawRoundedRectangle(160, 230, 100, 60, 14);
  dc.Clip();
  dc.DrawCircle(260, 290, 50);
  dc.Clip();
  dc.SetRGBA(0.8, 0.2, 0.2, 1);
  dc.MoveTo(150, 220), dc.LineTo(280, 220), dc.LineTo(280, 300), dc.LineTo(150, 300);
  dc.ClosePath();
  ASSERT_TRUE(dc.Fill());
  dc.Pop();

  // A sheared, scaled circle.
  dc.Push();
  dc.Translate(200, 40);
  dc.Shear(0.5, 0);
  dc.Scale(1.6, 0.8);
  dc.SetRGBA(0.3, 0.3, 0.3, 0.7);
  dc.DrawCircle(0, 0, 25);
  ASSERT_TRUE(dc.Fill());
  dc.Pop();

  // Round and square caps, round and bevel joins.
  dc.SetRGBA(0, 0, 0, 1);
  dc.SetLineWidth(7);
  dc.SetLineCap(LineCap::Round);
  dc.SetLineJoin(LineJoin::Round);
  dc.MoveTo(300, 230), dc.LineTo(330, 280), dc.LineTo(360, 230);
  ASSERT_TRUE(dc.Stroke());
  dc.SetLineCap(LineCap::Square);
  dc.SetLineJoin(LineJoin::Bevel);
  dc.MoveTo(345, 285), dc.LineTo(375, 255), dc.LineTo(345, 225);
  ASSERT_TRUE(dc.Stroke());
}

void StateScene(cairo_t* cr) {
  cairo_save(cr);
  cairo_translate(cr, 110, 150);
  cairo_rotate(cr, std::numbers::pi / 7);
  cairo_set_source_rgba(cr, 0.1, 0.2, 0.7, 1);
  cairo_set_line_width(cr, 6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, 10);
  const double dash[] = {18, 7};
  cairo_set_dash(cr, dash, 2, 5);
  cairo_move_to(cr, -90, -60), cairo_line_to(cr, 90, -60), cairo_line_to(cr, 90, 60);
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);
  HoledSquare(cr, 55);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, 0.9, 0.5, 0.1, 0.8);
  cairo_arc(cr, 0, 0, 60, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 0.2, 0.6, 0.2, 1);
  cairo_set_line_width(cr, 9);
  cairo_move_to(cr, -80, 20), cairo_line_to(cr, 80, 20);
  cairo_stroke(cr);
  cairo_restore(cr);

  cairo_save(cr);
  cairo_translate(cr, 300, 150);
  cairo_rotate(cr, -std::numbers::pi / 9);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  HoledSquare(cr, 55);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, 0.6, 0.1, 0.5, 0.9);
  RoundedRectangle(cr, -60, -60, 120, 120, 20);
  cairo_fill(cr);
  cairo_restore(cr);

  cairo_save(cr);
  cairo_rectangle(cr, 20, 240, 120, 40);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, 0.1, 0.6, 0.8, 1);
  cairo_arc(cr, 80, 270, 45, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_save(cr);
  RoundedRectangle(cr, 160, 230, 100, 60, 14);
  cairo_clip(cr);
  cairo_arc(cr, 260, 290, 50, 0, 2 * std::numbers::pi);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, 0.8, 0.2, 0.2, 1);
  cairo_rectangle(cr, 150, 220, 130, 80);
  cairo_fill(cr);
  cairo_restore(cr);

  cairo_save(cr);
  cairo_translate(cr, 200, 40);
  cairo_matrix_t shear;
  cairo_matrix_init(&shear, 1, 0, 0.5, 1, 0, 0);
  cairo_transform(cr, &shear);
  cairo_scale(cr, 1.6, 0.8);
  cairo_set_source_rgba(cr, 0.3, 0.3, 0.3, 0.7);
  cairo_arc(cr, 0, 0, 25, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
  cairo_restore(cr);

  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_set_line_width(cr, 7);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 300, 230), cairo_line_to(cr, 330, 280), cairo_line_to(cr, 360, 230);
  cairo_stroke(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
  cairo_move_to(cr, 345, 285), cairo_line_to(cr, 375, 255), cairo_line_to(cr, 345, 225);
  cairo_stroke(cr);
}

TEST_P(ContextCairoTest, StateAndClipSceneMatchesCairo) {
  const double scale = GetParam();
  std::unique_ptr<Context> dc = NewContext(kWidth, kHeight, WithDeviceScale(scale));
  StateScene(*dc);
  const int w = static_cast<int>(dc->PixelWidth()), h = static_cast<int>(dc->PixelHeight());
  const Surface ref = CairoReference(w, h, scale, [](cairo_t* cr) { StateScene(cr); });
  ExpectMatchesCairo(*dc->ResizeTarget(), ref.get(), fmt::format("context_state_{}x", scale));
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
