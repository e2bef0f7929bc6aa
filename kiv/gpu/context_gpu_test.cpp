// Scenes drawn end to end through kiv::Context with the registered accelerator on a real
// device, offscreen and into a surface texture, at several device scales, against the
// same context with no accelerator and against Cairo.
#include <cairo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/accelerator.h"
#include "kiv/context.h"
#include "kiv/context_testing.h"
#include "kiv/internal/clip/clip.h"
#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/internal/gpu/render_session.h"
#include "kiv/internal/gpu/sdf_accelerator.h"
#include "kiv/internal/gpu/sdf_accelerator_testing.h"
#include "kiv/text/font_source.h"
#include "kiv/text/font_testing.h"

namespace kiv {

namespace {

using internal::gpu::testing::Image;
using Peer = ContextTestPeer;

constexpr int64_t kWidth = 200;  // logical units
constexpr int64_t kHeight = 150;

// What a scene draws, in user units, so that the context and Cairo follow one description.
class Painter {
 public:
  virtual ~Painter() = default;
  virtual void Colour(double r, double g, double b, double a) = 0;
  virtual void FillCircle(double x, double y, double r) = 0;
  virtual void FillRoundedRect(double x, double y, double w, double h, double r) = 0;
  virtual void FillPath(const std::vector<Point>& pts, bool curved, FillRule rule) = 0;
  // Several closed subpaths filled as one path.
  virtual void FillSubpaths(const std::vector<std::vector<Point>>& subpaths, bool curved,
                            FillRule rule) = 0;
  virtual void StrokeCircle(double x, double y, double r, double width) = 0;
  virtual void StrokeRoundedRect(double x, double y, double w, double h, double r,
                                 double width) = 0;
  virtual void StrokePath(const std::vector<Point>& pts, bool closed, double width, LineCap cap,
                          LineJoin join, std::vector<double> dash) = 0;
  virtual void ClipRect(double x, double y, double w, double h) = 0;
  virtual void ClipRRect(double x, double y, double w, double h, double r) = 0;
  virtual void Unclip() = 0;
  virtual void Text(std::string_view s, double x, double y, double size) = 0;
};

class ContextPainter final : public Painter {
 public:
  ContextPainter(Context& dc, std::shared_ptr<text::FontSource> font) : dc_(dc), font_(std::move(font)) {}
  void Colour(double r, double g, double b, double a) override { dc_.SetRGBA(r, g, b, a); }
  void FillCircle(double x, double y, double r) override {
    dc_.DrawCircle(x, y, r);
    (void)dc_.Fill();
  }
  void FillRoundedRect(double x, double y, double w, double h, double r) override {
    dc_.DrawRoundedRectangle(x, y, w, h, r);
    (void)dc_.Fill();
  }
  void FillPath(const std::vector<Point>& pts, bool curved, FillRule rule) override {
    FillSubpaths({pts}, curved, rule);
  }
  void FillSubpaths(const std::vector<std::vector<Point>>& subpaths, bool curved,
                    FillRule rule) override {
    for (const std::vector<Point>& pts : subpaths) trace(pts, curved, true);
    Peer::paint(dc_).FillRule = rule;
    (void)dc_.Fill();
    Peer::paint(dc_).FillRule = FillRule::NonZero;
  }
  void StrokeCircle(double x, double y, double r, double width) override {
    dc_.DrawCircle(x, y, r);
    strokeWidth(width);
  }
  void StrokeRoundedRect(double x, double y, double w, double h, double r, double width) override {
    dc_.DrawRoundedRectangle(x, y, w, h, r);
    strokeWidth(width);
  }
  void StrokePath(const std::vector<Point>& pts, bool closed, double width, LineCap cap,
                  LineJoin join, std::vector<double> dash) override {
    trace(pts, false, closed);
    Paint& p = Peer::paint(dc_);
    p.LineWidth = width, p.LineCap = cap, p.LineJoin = join;
    if (!dash.empty()) p.Stroke = kiv::Stroke{.Width = width, .Cap = cap, .Join = join, .MiterLimit = p.MiterLimit, .Dash = Dash{.Array = dash}};
    (void)dc_.Stroke();
    p.Stroke.reset();
  }
  void ClipRect(double x, double y, double w, double h) override {
    const double s = Peer::deviceScale(dc_);
    Peer::clipStack(dc_).PushRect(clip::Rect{x * s, y * s, w * s, h * s}, true);
  }
  void ClipRRect(double x, double y, double w, double h, double r) override {
    const double s = Peer::deviceScale(dc_);
    Peer::clipStack(dc_).PushRRect(clip::RRectClip{{x * s, y * s, w * s, h * s}, r * s}, true);
  }
  void Unclip() override { Peer::clipStack(dc_).Pop(); }
  void Text(std::string_view s, double x, double y, double size) override {
    dc_.SetFont(font_->Face(size));
    dc_.DrawString(s, x, y);
  }

 private:
  // Curved: the first point, then control, control, end triples.
  void trace(const std::vector<Point>& pts, bool curved, bool closed) {
    dc_.MoveTo(pts[0].X, pts[0].Y);
    if (curved) {
      for (size_t i = 1; i + 2 < pts.size(); i += 3) {
        dc_.CubicTo(pts[i].X, pts[i].Y, pts[i + 1].X, pts[i + 1].Y, pts[i + 2].X, pts[i + 2].Y);
      }
    } else {
      for (size_t i = 1; i < pts.size(); ++i) dc_.LineTo(pts[i].X, pts[i].Y);
    }
    if (closed) dc_.ClosePath();
  }
  void strokeWidth(double width) {
    Paint& p = Peer::paint(dc_);
    p.LineWidth = width, p.LineCap = LineCap::Butt, p.LineJoin = LineJoin::Miter;
    (void)dc_.Stroke();
  }
  Context& dc_;
  std::shared_ptr<text::FontSource> font_;
};

class CairoPainter final : public Painter {
 public:
  explicit CairoPainter(cairo_t* cr) : cr_(cr) {}
  void Colour(double r, double g, double b, double a) override { cairo_set_source_rgba(cr_, r, g, b, a); }
  void FillCircle(double x, double y, double r) override {
    cairo_new_path(cr_);
    cairo_arc(cr_, x, y, r, 0, 2 * std::numbers::pi);
    cairo_fill(cr_);
  }
  void FillRoundedRect(double x, double y, double w, double h, double r) override {
    roundedRect(x, y, w, h, r);
    cairo_fill(cr_);
  }
  void FillPath(const std::vector<Point>& pts, bool curved, FillRule rule) override {
    FillSubpaths({pts}, curved, rule);
  }
  void FillSubpaths(const std::vector<std::vector<Point>>& subpaths, bool curved,
                    FillRule rule) override {
    cairo_new_path(cr_);
    for (const std::vector<Point>& pts : subpaths) trace(pts, curved, true);
    cairo_set_fill_rule(cr_, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr_);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  }
  void StrokePath(const std::vector<Point>& pts, bool closed, double width, LineCap cap,
                  LineJoin join, std::vector<double> dash) override {
    cairo_new_path(cr_);
    trace(pts, false, closed);
    cairo_set_line_width(cr_, width);
    cairo_set_line_cap(cr_, cap == LineCap::Round ? CAIRO_LINE_CAP_ROUND
                            : cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr_, join == LineJoin::Round ? CAIRO_LINE_JOIN_ROUND
                             : join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr_, 10);
    cairo_set_dash(cr_, dash.data(), static_cast<int>(dash.size()), 0);
    cairo_stroke(cr_);
    cairo_set_dash(cr_, nullptr, 0, 0);
  }
  void StrokeCircle(double x, double y, double r, double width) override {
    cairo_new_path(cr_);
    cairo_arc(cr_, x, y, r, 0, 2 * std::numbers::pi);
    cairo_close_path(cr_);
    stroke(width);
  }
  void StrokeRoundedRect(double x, double y, double w, double h, double r, double width) override {
    roundedRect(x, y, w, h, r);
    stroke(width);
  }
  void ClipRect(double x, double y, double w, double h) override {
    cairo_save(cr_);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_clip(cr_);
  }
  void ClipRRect(double x, double y, double w, double h, double r) override {
    cairo_save(cr_);
    roundedRect(x, y, w, h, r);
    cairo_clip(cr_);
  }
  void Unclip() override { cairo_restore(cr_); }
  void Text(std::string_view, double, double, double) override {}

 private:
  void roundedRect(double x, double y, double w, double h, double r) {
    const double q = std::numbers::pi / 2;
    cairo_new_path(cr_);
    cairo_arc(cr_, x + w - r, y + r, r, -q, 0);
    cairo_arc(cr_, x + w - r, y + h - r, r, 0, q);
    cairo_arc(cr_, x + r, y + h - r, r, q, 2 * q);
    cairo_arc(cr_, x + r, y + r, r, 2 * q, 3 * q);
    cairo_close_path(cr_);
  }
  void stroke(double width) {
    cairo_set_line_width(cr_, width);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
    cairo_stroke(cr_);
  }
  // Appends a subpath to the current path.
  void trace(const std::vector<Point>& pts, bool curved, bool closed) {
    cairo_move_to(cr_, pts[0].X, pts[0].Y);
    if (curved) {
      for (size_t i = 1; i + 2 < pts.size(); i += 3) {
        cairo_curve_to(cr_, pts[i].X, pts[i].Y, pts[i + 1].X, pts[i + 1].Y, pts[i + 2].X, pts[i + 2].Y);
      }
    } else {
      for (size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr_, pts[i].X, pts[i].Y);
    }
    if (closed) cairo_close_path(cr_);
  }
  cairo_t* cr_;
};

std::vector<Point> Star(double cx, double cy, double r) {
  std::vector<Point> pts;
  for (int i = 0; i < 5; ++i) {
    const double a = -std::numbers::pi / 2 + i * 4 * std::numbers::pi / 5;
    pts.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return pts;
}

struct Scene {
  std::string name;
  std::function<void(Painter&)> draw;
  bool gpuWhole = true;   // every item goes to the GPU (surface mode is checked)
  bool cairo = true;      // Cairo draws it too (no text)
  // Against each reference: largest channel difference inside and outside shapes and on
  // edges, mean difference on edges, and the least intersection over union of coverage.
  // kNoEdgeBound leaves single edge pixels unbounded: text, whose glyphs the routes hint
  // differently, is bounded by its edge mean, its IoU and its outlines instead.
  static constexpr int kNoEdgeBound = -1;
  struct Bounds {
    int flat = 2, edge = 0;
    double edgeMean = 0, iou = 1;
  } bounds;
  // A text scene's one run, which Cairo fills from the glyph outlines at the device size:
  // the route's own accuracy, with the least IoU and the largest mean alpha difference over
  // the run's box at each scale (1, 1.5, 2). The comparison with the CPU context, whose
  // glyphs FreeType hints its own way, stays as the check of where the glyphs are placed.
  struct TextRun {
    std::string s;
    double x = 0, y = 0, size = 0;
    RGBA colour;
    std::array<double, 3> iou{}, mean{};  // a mean of 0: not bounded
  };
  std::optional<TextRun> text = std::nullopt;
};

std::vector<Scene> Scenes() {
  return {
      {"shapes",
       [](Painter& p) {
         // The demonstration's ring of translucent circles and its panel.
         for (int i = 0; i < 12; ++i) {
           const double a = i * std::numbers::pi / 6;
           p.Colour(0.5 + 0.5 * std::cos(a), 0.5 + 0.5 * std::sin(a), 0.6, 0.7);
           p.FillCircle(75 + 40 * std::cos(a), 75 + 40 * std::sin(a), 18);
         }
         p.Colour(0.1, 0.2, 0.8, 0.9);
         p.FillRoundedRect(140, 20, 50, 110, 10);
         p.Colour(0, 0, 0, 1);
         p.FillCircle(75, 75, 6.5);
       },
       true, true, {2, 64, 8, 0.99}},
      {"paths",
       [](Painter& p) {
         p.Colour(0.9, 0.3, 0.1, 1);
         p.FillPath(Star(45, 45, 40), false, FillRule::NonZero);
         p.Colour(0.1, 0.6, 0.3, 0.8);
         p.FillPath(Star(140, 45, 40), false, FillRule::EvenOdd);
         p.Colour(0.2, 0.2, 0.7, 1);
         p.FillPath({{10, 140}, {30, 90}, {80, 90}, {100, 140}}, true, FillRule::NonZero);
         p.Colour(0.5, 0.1, 0.5, 0.6);
         p.FillPath({{120, 100}, {190, 95}, {170, 145}}, false, FillRule::NonZero);
       },
       true, true, {2, 160, 12, 0.96}},
      {"fractional shapes",
       [](Painter& p) {
         // Filled and stroked circles and rounded rectangles off the pixel grid.
         p.Colour(0.8, 0.2, 0.3, 0.9);
         p.FillCircle(40.3, 38.6, 25.25);
         p.Colour(0.1, 0.5, 0.8, 1);
         p.StrokeCircle(112.5, 40.25, 27.7, 3.5);
         p.Colour(0.3, 0.6, 0.2, 0.85);
         p.StrokeRoundedRect(15.25, 80.5, 70.5, 52.3, 12.4, 4.25);
         p.Colour(0.6, 0.3, 0.7, 1);
         p.FillRoundedRect(118.6, 84.3, 62.2, 45.5, 9.5);
       },
       // Fills on the SDF route (measured up to 24); strokes as filled outlines (up to 34).
       true, true, {2, 40, 4, 0.99}},
      {"holed and curved",
       [](Painter& p) {
         // A hole wound against its outline, holed under both rules.
         p.Colour(0.2, 0.3, 0.8, 1);
         p.FillSubpaths({{{10, 10}, {90, 10}, {90, 70}, {10, 70}}, {{30, 25}, {30, 55}, {70, 55}, {70, 25}}},
                        false, FillRule::NonZero);
         // A hole wound with it, holed only under even-odd.
         p.Colour(0.7, 0.2, 0.2, 0.8);
         p.FillSubpaths({{{105.5, 10.5}, {190, 10.5}, {190, 70}, {105.5, 70}}, {{125, 25.5}, {170, 25.5}, {170, 55}, {125, 55}}},
                        false, FillRule::EvenOdd);
         // A curved blob, and a self-crossing curved loop under even-odd.
         p.Colour(0.1, 0.6, 0.4, 0.9);
         p.FillPath({{15, 112}, {15, 84}, {80, 84}, {80, 112}, {80, 140}, {15, 140}, {15, 112}}, true, FillRule::NonZero);
         p.Colour(0.5, 0.4, 0.1, 0.9);
         p.FillPath({{105, 110}, {125, 70}, {190, 150}, {190, 110}, {190, 70}, {125, 150}, {105, 110}}, true, FillRule::EvenOdd);
       },
       // Stencil-then-cover on 4x MSAA against exact area: measured up to 74, mean 2.9.
       true, true, {2, 80, 4, 0.99}},
      {"strokes",
       [](Painter& p) {
         const LineCap caps[] = {LineCap::Butt, LineCap::Round, LineCap::Square};
         const LineJoin joins[] = {LineJoin::Miter, LineJoin::Round, LineJoin::Bevel};
         for (int c = 0; c < 3; ++c) {
           for (int j = 0; j < 3; ++j) {
             const double x = 15 + 62 * c, y = 15 + 45 * j;
             p.Colour(0.2 * c, 0.3 * j, 0.6, 1);
             p.StrokePath({{x, y + 25}, {x + 20, y}, {x + 45, y + 25}}, false, 6, caps[c], joins[j], {});
           }
         }
       },
       true, true, {2, 96, 12, 0.92}},
      {"dashed",
       [](Painter& p) {
         p.Colour(0, 0, 0, 1);
         p.StrokePath({{20, 20}, {180, 20}, {180, 130}}, false, 4, LineCap::Butt, LineJoin::Miter, {8, 4});
         p.Colour(0.8, 0, 0, 1);
         p.FillCircle(100, 80, 30);
       },
       false, true, {2, 64, 4, 0.99}},
      {"clipped groups",
       [](Painter& p) {
         p.ClipRect(10, 10, 80, 60);
         p.Colour(0.9, 0.1, 0.1, 1);
         p.FillCircle(50, 40, 45);
         p.Unclip();
         p.ClipRRect(110, 20, 80, 110, 20);
         p.Colour(0.1, 0.1, 0.9, 1);
         p.FillRoundedRect(100, 10, 100, 130, 4);
         p.Unclip();
         p.ClipRect(10, 10, 80, 60);
         p.Colour(0.1, 0.7, 0.1, 0.7);
         p.FillPath({{0, 0}, {100, 100}, {0, 100}}, false, FillRule::NonZero);
         p.Unclip();
       },
       // Nothing crosses the clips' edges. What is left is the convex fringe on the
       // triangle's diagonal: a half-covered pixel comes out whole, half of the green's
       // alpha 0.7 (measured 90 at every scale, mean 5.4, IoU 0.9998).
       true, true, {2, 96, 6, 0.999}},
      {"text_masks",
       [](Painter& p) {
         p.Colour(0, 0, 0, 1);
         p.Text("Glyph masks 14", 10, 30, 14);
       },
       // Glyphs sit where the CPU's do; their shapes come from the mask rasterizer with its
       // own grid fitting, the CPU's from FreeType's hinting, so stems and round extremes
       // differ by up to half a pixel (IoU 0.77 at 21 pixels, 0.87 at 14 and 28).
       true, false, {2, Scene::kNoEdgeBound, 28, 0.75},
       // Hinted masks against their outlines (device sizes 14, 21, 28).
       Scene::TextRun{"Glyph masks 14", 10, 30, 14, {0, 0, 0, 1}, {0.9, 0.9, 0.9}, {}}},
      {"text_masks_subpixel",
       [](Painter& p) {
         p.Colour(0, 0, 0, 1);
         p.Text("Glyph masks 14", 10.3, 30.4, 14);
       },
       // The same run from a fractional origin, which the masks take to a quarter pixel. The
       // CPU route is itself only within IoU 0.72 to 0.85 of the outlines here, the GPU's
       // masks within 0.92 to 0.97; the two meet at 0.71 to 0.84.
       true, false, {2, Scene::kNoEdgeBound, 32, 0.68},
       Scene::TextRun{"Glyph masks 14", 10.3, 30.4, 14, {0, 0, 0, 1}, {0.9, 0.9, 0.9}, {}}},
      {"text_msdf",
       [](Painter& p) {
         p.Colour(0.2, 0.1, 0.6, 1);
         p.Text("MSDF 60", 10, 80, 60);
       },
       // The field is unhinted and magnified up to 1.9 times at scale 2: the CPU's hinted cap
       // height and the field's rounded corners leave single pixels far apart (flat 160 at a
       // corner of the M), whole glyphs within IoU 0.954.
       true, false, {160, Scene::kNoEdgeBound, 18, 0.95},
       // At 60 pixels and more the screen range exceeds 8 and the field is not darkened.
       Scene::TextRun{"MSDF 60", 10, 80, 60, {0.2, 0.1, 0.6, 1}, {0.95, 0.95, 0.95}, {8, 8, 8}}},
  };
}

Image Pixels(const Pixmap& pm) {
  Image img(pm.Width(), pm.Height());
  std::copy(pm.Data().begin(), pm.Data().end(), img.rgba.begin());
  return img;
}

Image CairoScene(const Scene& scene, double scale, int64_t w, int64_t h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
  cairo_t* cr = cairo_create(s);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
  cairo_set_tolerance(cr, 0.1);
  cairo_scale(cr, scale, scale);
  CairoPainter painter(cr);
  scene.draw(painter);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  Image img(w, h);
  const uint8_t* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t* p = data + y * stride + x * 4;  // B, G, R, A in memory
      uint8_t* q = img.rgba.data() + (y * w + x) * 4;
      q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
    }
  }
  cairo_surface_destroy(s);
  return img;
}

class ContextGPUTest : public internal::gpu::testing::GPUTest {
 protected:
  void SetUp() override {
    GPUTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KIV_TEXT_REQUIRE_FONT(text::testing::kDejaVuSans);
    font_ = text::testing::LoadFont(text::testing::kDejaVuSans);
    ASSERT_NE(font_, nullptr);
    accel_ = std::dynamic_pointer_cast<internal::gpu::SDFAccelerator>(Accelerator());
    ASSERT_NE(accel_, nullptr) << "linking kiv_gpu registers the accelerator";
  }
  void TearDown() override {
    if (accel_) {
      SetAcceleratorSurfaceTarget(std::any(), 0, 0);
      accel_->Close();
      // Leave the registry as start-up made it, for the next test.
      if (Accelerator() != accel_) (void)RegisterAccelerator(accel_);
    }
    GPUTest::TearDown();
  }
  void Adopt() {
    ASSERT_TRUE(SetAcceleratorDeviceProvider(
        std::make_shared<internal::gpu::testing::LentDevice>(std::any(), std::any(Device()))));
    ASSERT_TRUE(AcceleratorCanRenderDirect());
  }
  // Draws with the registry empty: the context's CPU routes alone.
  template <class Draw>
  Image DrawCPU(const Draw& draw) {
    CloseAccelerator();
    Image img = draw();
    EXPECT_TRUE(RegisterAccelerator(accel_));
    return img;
  }
  Image DrawContext(const Scene& scene, double scale, bool expectQueued) {
    return DrawWith(
        [&](Context& dc) {
          ContextPainter painter(dc, font_);
          scene.draw(painter);
        },
        scale, expectQueued);
  }
  Image DrawWith(const std::function<void(Context&)>& draw, double scale, bool expectQueued,
                 int64_t width = kWidth, int64_t height = kHeight) {
    std::unique_ptr<Context> dc = NewContext(width, height, WithDeviceScale(scale));
    draw(*dc);
    if (expectQueued) {
      // The GPU took every item: nothing reached the pixmap before the flush.
      const std::span<const uint8_t> d = dc->ResizeTarget()->Data();
      EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; }));
      EXPECT_GT(internal::gpu::SDFAcceleratorTestPeer(*accel_).queued(), 0u);
    }
    const base::Status flushed = dc->FlushGPU();
    EXPECT_TRUE(flushed) << flushed.error().Message();
    Image img = Pixels(*dc->ResizeTarget());
    (void)dc->Close();
    return img;
  }
  // The scene drawn into a BGRA8Unorm texture standing for the window's surface.
  Image DrawSurface(const Scene& scene, double scale, int64_t w, int64_t h) {
    const auto sw = static_cast<uint32_t>(w), sh = static_cast<uint32_t>(h);
    auto surface = internal::gpu::testing::SurfaceTexture(*Device(), sw, sh);
    EXPECT_TRUE(surface);
    if (!surface) return {};
    SetAcceleratorSurfaceTarget(std::any(surface->view), sw, sh);
    BeginAcceleratorFrame();
    const Image pixmap = DrawContext(scene, scale, true);
    EXPECT_TRUE(std::all_of(pixmap.rgba.begin(), pixmap.rgba.end(), [](uint8_t b) { return b == 0; }))
        << "surface mode leaves the pixmap alone";
    SetAcceleratorSurfaceTarget(std::any(), 0, 0);  // drains the frame
    Image img(w, h);
    auto rgba = internal::gpu::testing::ReadSurface(*Device(), surface->texture, sw, sh);
    EXPECT_TRUE(rgba);
    if (rgba) img.rgba = std::move(*rgba);
    surface->texture->Destroy();
    return img;
  }
  void Expect(const Image& ours, const Image& ref, const Scene& scene, const std::string& what) {
    const internal::gpu::testing::Diff d = internal::gpu::testing::Compare(ours, ref);
    const Scene::Bounds& b = scene.bounds;
    EXPECT_LE(d.flat, b.flat) << what << " at " << d.worstX << "," << d.worstY;
    if (b.edge != Scene::kNoEdgeBound) {
      EXPECT_LE(d.edge, b.edge) << what << " at " << d.worstX << "," << d.worstY;
    }
    EXPECT_LE(d.edgeMean, b.edgeMean) << what;
    EXPECT_GE(internal::gpu::testing::IoU(ours, ref), b.iou) << what;
  }

  std::shared_ptr<text::FontSource> font_;
  std::shared_ptr<internal::gpu::SDFAccelerator> accel_;
};

TEST_P(ContextGPUTest, ScenesMatchTheCPUAndCairoAtEveryScale) {
  const std::vector<Scene> scenes = Scenes();
  const double scales[] = {1, 1.5, 2};
  std::vector<Image> cpu;
  for (double s : scales) {
    for (const Scene& scene : scenes) {
      cpu.push_back(DrawCPU([&] { return DrawContext(scene, s, false); }));
    }
  }
  Adopt();
  size_t k = 0;
  for (size_t si = 0; si < std::size(scales); ++si) {
    const double s = scales[si];
    for (const Scene& scene : scenes) {
      const std::string name = fmt::format("{}_x{}_{}", scene.name, s, GetParam().name);
      SCOPED_TRACE(name);
      const Image& ref = cpu[k++];
      const Image gpu = DrawContext(scene, s, scene.gpuWhole);
      internal::gpu::testing::WritePNG("context_" + name, gpu);
      internal::gpu::testing::WritePNG("context_cpu_" + name, ref);
      Expect(gpu, ref, scene, "offscreen vs CPU");
      if (scene.cairo) {
        const Image cairo = CairoScene(scene, s, gpu.width, gpu.height);
        internal::gpu::testing::WritePNG("context_cairo_" + name, cairo);
        Expect(gpu, cairo, scene, "offscreen vs Cairo");
      }
      if (scene.text) {
        const Scene::TextRun& t = *scene.text;
        // Hinted glyph masks (device sizes up to 48) sit on the nearest whole-pixel baseline.
        const double baseline = t.size * s <= 48 ? std::round(t.y * s) : t.y * s;
        const Image outlines = internal::gpu::testing::CairoFill(
            gpu.width, gpu.height,
            internal::gpu::testing::RunOutline(*font_->Face(t.size * s), t.s, t.x * s, baseline,
                                               Matrix{}),
            FillRule::NonZero, t.colour);
        internal::gpu::testing::WritePNG("context_outlines_" + name, outlines);
        const double iou = internal::gpu::testing::IoU(gpu, outlines);
        const double mean = internal::gpu::testing::MeanAlphaDiffOverBox(gpu, outlines);
        RecordProperty(name + "_outline_iou", std::to_string(iou));
        RecordProperty(name + "_outline_mean", std::to_string(mean));
        RecordProperty(name + "_cpu_iou", std::to_string(internal::gpu::testing::IoU(gpu, ref)));
        EXPECT_GE(iou, t.iou[si]) << "offscreen vs outlines";
        if (t.mean[si] > 0) {
          EXPECT_LE(mean, t.mean[si]) << "offscreen vs outlines";
        }
      }
      if (scene.gpuWhole) {
        const Image surface = DrawSurface(scene, s, gpu.width, gpu.height);
        internal::gpu::testing::WritePNG("context_surface_" + name, surface);
        Expect(surface, ref, scene, "surface vs CPU");
      }
    }
  }
}

// A clip hands the accelerator the whole pixels its bounds touch as a scissor rectangle; a
// rounded clip cuts further inside them. Every route must stop exactly at those pixels, on
// all four sides, at every scale and in both target modes: nothing outside, and shapes
// that cover a rectangle clip fill every pixel inside it.
TEST_P(ContextGPUTest, ClipsCutAtTheirScissorPixelsOnEveryRoute) {
  struct ClipBox {
    double x, y, w, h, radius = 0;  // a radius: a rounded clip, whose scissor is its bounds
  };
  // Whole units and fractions that land between pixels at every scale.
  const ClipBox clips[] = {
      {10, 10, 80, 60}, {7.3, 12.6, 101.2, 83.5}, {7.3, 12.6, 101.2, 83.5, 12}};
  struct Route {
    const char* name;
    std::function<void(Painter&)> draw;
    bool covers;  // the shape covers the clip: every pixel inside is opaque
  };
  const Route routes[] = {
      {"SDF circle", [](Painter& p) { p.FillCircle(60, 55, 125); }, true},
      {"convex polygon",
       [](Painter& p) {
         p.FillPath({{-20, -10}, {190, -5}, {170, 140}, {-10, 130}}, false, FillRule::NonZero);
       },
       true},
      // The notch at the bottom right makes it concave: stencil-then-cover.
      {"stencil path",
       [](Painter& p) {
         p.FillPath({{0, 0}, {200, 0}, {200, 150}, {150, 125}, {0, 150}}, false, FillRule::NonZero);
       },
       true},
      {"glyph-mask text", [](Painter& p) { p.Text("WMWMWM", 2, 40, 40); }, false},
      {"MSDF text", [](Painter& p) { p.Text("WMWM", 0, 60, 64); }, false},
  };
  const double scales[] = {1, 1.5, 2};
  Adopt();
  for (const ClipBox& c : clips) {
    for (const Route& route : routes) {
      const Scene scene{route.name, [&](Painter& p) {
                          if (c.radius > 0) {
                            p.ClipRRect(c.x, c.y, c.w, c.h, c.radius);
                          } else {
                            p.ClipRect(c.x, c.y, c.w, c.h);
                          }
                          p.Colour(0.2, 0.4, 0.9, 1);
                          route.draw(p);
                          p.Unclip();
                        },
                        true, true, {}};
      for (double s : scales) {
        // The pixels the clip's device bounds touch.
        const auto x0 = static_cast<int64_t>(std::floor(c.x * s));
        const auto y0 = static_cast<int64_t>(std::floor(c.y * s));
        const auto x1 = static_cast<int64_t>(std::ceil((c.x + c.w) * s));
        const auto y1 = static_cast<int64_t>(std::ceil((c.y + c.h) * s));
        const Image offscreen = DrawContext(scene, s, true);
        const Image surface = DrawSurface(scene, s, offscreen.width, offscreen.height);
        using Mode = std::pair<const char*, const Image*>;
        for (const auto& [mode, img] : {Mode{"offscreen", &offscreen}, Mode{"surface", &surface}}) {
          SCOPED_TRACE(fmt::format("{} in ({}, {}, {}, {}, radius {}) at scale {}, {}", route.name,
                                   c.x, c.y, c.w, c.h, c.radius, s, mode));
          ASSERT_EQ(img->width, offscreen.width);
          int outside = 0, hollow = 0, inked = 0;
          std::string first;
          for (int64_t y = 0; y < img->height; ++y) {
            for (int64_t x = 0; x < img->width; ++x) {
              const uint8_t a = img->At(x, y)[3];
              const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
              if (!in && a != 0 && outside++ == 0) first = fmt::format("{},{} alpha {}", x, y, a);
              if (in && route.covers && c.radius == 0 && a != 255) ++hollow;
              if (in && a != 0) ++inked;
            }
          }
          EXPECT_EQ(outside, 0) << "pixels drawn outside the clip, the first at " << first;
          EXPECT_EQ(hollow, 0) << "pixels inside the clip left short of opaque";
          EXPECT_GT(inked, 0);
        }
      }
    }
  }
}

// Input that must be drawn, by the GPU or the CPU, without losing or breaking anything.
TEST_P(ContextGPUTest, HostileInputIsDrawnWholeByOneRouteOrTheOther) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(Context&)> draw;
    double iou;
  } cases[] = {
      {"NaN points",
       [&](Context& dc) {
         dc.SetRGBA(0.8, 0.1, 0.1, 1);
         dc.MoveTo(20, 20), dc.LineTo(180, 30), dc.LineTo(nan, 80), dc.LineTo(40, 130);
         dc.ClosePath();
         (void)dc.Fill();
         dc.DrawCircle(nan, 50, 20);
         (void)dc.Fill();
         dc.MoveTo(10, 140), dc.LineTo(190, nan), dc.LineTo(190, 140);
         (void)dc.Stroke();
       },
       0.99},
      {"a million segments",
       [](Context& dc) {
         dc.SetRGBA(0.1, 0.3, 0.8, 0.8);
         constexpr int kSegments = 1'000'000;
         for (int i = 0; i < kSegments; ++i) {
           const double a = 2 * std::numbers::pi * i / kSegments;
           // A wavy ring, so that the path is no detectable shape.
           const double r = 60 + 8 * std::sin(7 * a);
           if (i == 0) dc.MoveTo(100 + r, 75); else dc.LineTo(100 + r * std::cos(a), 75 + r * std::sin(a));
         }
         dc.ClosePath();
         (void)dc.Fill();
       },
       0.99},
      {"20,000 glyphs",
       [&](Context& dc) {
         dc.SetFont(font_->Face(10));
         dc.SetRGBA(0, 0, 0, 1);
         std::string run;
         for (int i = 0; i < 20'000; ++i) run += static_cast<char>('!' + i % 90);
         for (int line = 0; line < 10; ++line) dc.DrawString(std::string_view(run).substr(line * 60), 2, 12 + 14 * line);
       },
       // Small hinted masks and the CPU's glyph bitmaps differ pixel by pixel.
       0.75},
  };
  const auto ink = [](const Image& img) {
    double sum = 0;
    for (size_t i = 3; i < img.rgba.size(); i += 4) sum += img.rgba[i];
    return sum;
  };
  std::vector<Image> cpu;
  for (const Case& c : cases) cpu.push_back(DrawCPU([&] { return DrawWith(c.draw, 1, false); }));
  Adopt();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Image gpu = DrawWith(cases[i].draw, 1, false);
    internal::gpu::testing::WritePNG(fmt::format("context_hostile_{}_{}", i, GetParam().name), gpu);
    EXPECT_GE(internal::gpu::testing::IoU(gpu, cpu[i]), cases[i].iou);
    EXPECT_NEAR(ink(gpu) / ink(cpu[i]), 1, 0.1) << "as much drawn as on the CPU";
  }
  // Targets of no pixels: every call is declined or empty, nothing breaks.
  for (const auto& [w, h] : {std::pair<int64_t, int64_t>{0, 0}, {0, 10}, {10, 0}}) {
    std::unique_ptr<Context> dc = NewContext(w, h);
    dc->DrawCircle(5, 5, 4);
    EXPECT_TRUE(dc->Fill());
    dc->MoveTo(0, 0), dc->LineTo(5, 5), dc->LineTo(0, 5);
    EXPECT_TRUE(dc->Stroke());
    dc->SetFont(font_->Face(12));
    dc->DrawString("zero", 1, 8);
    EXPECT_TRUE(dc->FlushGPU());
  }
}

KIV_GPU_INSTANTIATE(ContextGPUTest);

}  // namespace
}  // namespace kiv
