// Scenes drawn end to end through kiv::Context with the registered accelerator on a real
// device, offscreen and into a surface texture, at several device scales, against the
// same context with no accelerator and against Cairo.
#include <cairo.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/accelerator.h"
#include "kiv/context.h"
#include "kiv/context_scene_testing.h"
#include "kiv/context_testing.h"
#include "kiv/drawing_programs_testing.h"
#include "kiv/extreme_calls_testing.h"
#include "kiv/internal/clip/clip.h"
#include "kiv/internal/image/image_buf.h"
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
    dc_.SetFillRule(rule);
    (void)dc_.Fill();
    dc_.SetFillRule(FillRule::NonZero);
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
    dc_.SetLineWidth(width), dc_.SetLineCap(cap), dc_.SetLineJoin(join);
    if (!dash.empty()) {
      EXPECT_TRUE(dc_.SetDash(dash));
    }
    (void)dc_.Stroke();
    dc_.ClearDash();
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
    dc_.SetLineWidth(width), dc_.SetLineCap(LineCap::Butt), dc_.SetLineJoin(LineJoin::Miter);
    (void)dc_.Stroke();
  }
  Context& dc_;
  std::shared_ptr<text::FontSource> font_;
};

class CairoPainter final : public Painter {
 public:
  explicit CairoPainter(cairo_t* cr) : cr_(cr) {}
  cairo_t* Cairo() const { return cr_; }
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
    testing::CairoRoundedRectangle(cr_, x, y, w, h, r);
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
       // Fills on the SDF route (measured up to 24); strokes as filled outlines against the
       // CPU's exact-area fill of the same outline (up to 51, at the x2 rectangle's corner).
       true, true, {2, 52, 4, 0.99}},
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
       // The dashes cut on the CPU and stencilled as outlines.
       true, true, {2, 64, 4, 0.99}},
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
       // Masks are the CPU glyph drawer's coverage: where the pen falls on a quarter pixel
       // (scales 1 and 2) the pixels are the CPU's exactly; at 1.5 the pen's fraction is
       // taken to the start of its quarter (measured edge mean 3.6, IoU 0.97).
       true, false, {2, Scene::kNoEdgeBound, 5, 0.96},
       // Hinted glyphs against their outlines (device sizes 14, 21, 28), as the CPU's are:
       // hinting moves stems and round extremes by up to half a pixel (0.75 at 21 pixels).
       Scene::TextRun{"Glyph masks 14", 10, 30, 14, {0, 0, 0, 1}, {0.84, 0.72, 0.84}, {}}},
      {"text_masks_subpixel",
       [](Painter& p) {
         p.Colour(0, 0, 0, 1);
         p.Text("Glyph masks 14", 10.3, 30.4, 14);
       },
       // The same run from a fractional origin, which the masks take to a quarter pixel
       // across and the nearest whole row down, where the CPU hints at the fraction: the
       // two meet at IoU 0.77 to 0.93, and each is within 0.72 to 0.88 of the outlines.
       true, false, {2, Scene::kNoEdgeBound, 32, 0.72},
       Scene::TextRun{"Glyph masks 14", 10.3, 30.4, 14, {0, 0, 0, 1}, {0.86, 0.72, 0.84}, {}}},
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
    EXPECT_LE(d.flat, b.flat) << what << " at " << d.flatX << "," << d.flatY;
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
// all four sides, at every scale and in both target modes: nothing outside, nothing in a
// rounded clip's corners beyond its soft edge, and shapes that cover a rectangle clip fill
// every pixel inside it.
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
          // How far the centre of pixel (x, y) lies outside the rounded clip, in pixels.
          const auto beyondCorner = [&](int64_t x, int64_t y) {
            const double r = c.radius * s, cx = (c.x + c.w / 2) * s, cy = (c.y + c.h / 2) * s;
            const double qx = std::max(0.0, std::abs(x + 0.5 - cx) - c.w * s / 2 + r);
            const double qy = std::max(0.0, std::abs(y + 0.5 - cy) - c.h * s / 2 + r);
            return std::hypot(qx, qy) - r;
          };
          int outside = 0, hollow = 0, inked = 0;
          std::string first;
          for (int64_t y = 0; y < img->height; ++y) {
            for (int64_t x = 0; x < img->width; ++x) {
              const uint8_t a = img->At(x, y)[3];
              const bool in = x >= x0 && x < x1 && y >= y0 && y < y1 &&
                              (c.radius == 0 || beyondCorner(x, y) < 1);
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
         // A point that is not finite is left out, so this strokes one line; on a row of
         // whole pixels, as a line across two half-covered rows flips either way at the
         // comparison's threshold.
         dc.MoveTo(10, 140.5), dc.LineTo(190, nan), dc.LineTo(190, 140.5);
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

// The drawing state, transforms, dashes and clips through the public interface: the steps
// whose clip the accelerator applies itself (none, a rectangle, one rounded rectangle)
// are taken by the GPU, those under clips only the CPU applies are declined to it in
// order, and the whole drawing matches the CPU's and Cairo's.
TEST_P(ContextGPUTest, StateAndClipsMatchTheCPUAndCairo) {
  using Route = testing::ScenePart::Route;
  const std::vector<testing::ScenePart> parts = testing::StateScene();
  constexpr int64_t kSceneWidth = 400, kSceneHeight = 300;
  const auto draw = [&](double scale, bool gpu) {
    return DrawWith(
        [&](Context& dc) {
          for (const testing::ScenePart& part : parts) {
            SCOPED_TRACE(part.name);
            const size_t before = gpu ? internal::gpu::SDFAcceleratorTestPeer(*accel_).queued() : 0;
            part.draw(dc);
            if (gpu && part.gpu == Route::Accelerated) {
              EXPECT_GT(internal::gpu::SDFAcceleratorTestPeer(*accel_).queued(), before)
                  << "the accelerator took the step";
            }
          }
        },
        scale, false, kSceneWidth, kSceneHeight);
  };
  const double scales[] = {1, 1.5, 2};
  std::vector<Image> cpu;
  for (double s : scales) cpu.push_back(DrawCPU([&] { return draw(s, false); }));
  Adopt();
  // The bounds of the "paths" scene: the convex route's fringe on the rotated square.
  const Scene bounds{"state", nullptr, false, true, {2, 160, 12, 0.96}};
  for (size_t si = 0; si < std::size(scales); ++si) {
    const double s = scales[si];
    const std::string name = fmt::format("state_x{}_{}", s, GetParam().name);
    SCOPED_TRACE(name);
    const Image gpu = draw(s, true);
    internal::gpu::testing::WritePNG("context_" + name, gpu);
    Expect(gpu, cpu[si], bounds, "GPU vs CPU");
    const Image cairo = CairoScene(
        Scene{"state",
              [&](Painter& p) {
                cairo_t* cr = static_cast<CairoPainter&>(p).Cairo();
                for (const testing::ScenePart& part : parts) part.cairo(cr);
              },
              false, true, {}},
        s, gpu.width, gpu.height);
    internal::gpu::testing::WritePNG("context_cairo_" + name, cairo);
    Expect(gpu, cairo, bounds, "GPU vs Cairo");
  }
}

// Loops of one cubic, joins at curves and stroked rectangles' corners on the accelerator's
// route: each taken by the GPU (a mitred rectangle as a shape; the other rectangles, whose
// corners the shape's distance would draw square, and every curve by the path route), and
// drawn as Cairo draws it.
TEST_P(ContextGPUTest, CurveLoopsJoinsAndRectangleCornersMatchCairo) {
  Adopt();
  // Stencil-then-cover on 4x MSAA against exact area, as for the "strokes" scene (measured
  // edge mean up to 8.3). A dot of 10 pixels and strokes 2.5 pixels wide are mostly edge:
  // their thresholded IoU comes to 0.82 and 0.9; the flat bound is what finds a corner or
  // a spike that is not Cairo's.
  const Scene bounds{"curves", nullptr, true, true, {2, 96, 12, 0.8}};
  for (const testing::CurveCase& c : testing::CurveCases()) {
    for (const double s : {1.0, 2.0}) {
      std::string name = fmt::format("curve_{}_x{}_{}", c.name, s, GetParam().name);
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
      SCOPED_TRACE(name);
      internal::gpu::SDFAcceleratorTestPeer::Lengths queued;
      const Image gpu = DrawWith(
          [&](Context& dc) {
            c.Draw(dc);
            queued = internal::gpu::SDFAcceleratorTestPeer(*accel_).lengths();
          },
          s, true, 200, 200);
      if (c.gpuShape) {
        EXPECT_EQ(queued.sdf, 1u) << "queued as a shape";
      } else {
        EXPECT_EQ(queued.sdf, 0u) << "not queued as a shape";
        EXPECT_EQ(queued.convex + queued.stencil, 1u) << "queued by the path route";
      }
      internal::gpu::testing::WritePNG("context_" + name, gpu);
      const Image cairo = CairoScene(
          Scene{c.name, [&](Painter& p) { c.Cairo(static_cast<CairoPainter&>(p).Cairo()); },
                false, true, {}},
          s, gpu.width, gpu.height);
      internal::gpu::testing::WritePNG("context_cairo_" + name, cairo);
      Expect(gpu, cairo, bounds, "GPU vs Cairo");
    }
  }
}

// SavePNG writes what the accelerator still holds in its queue.
TEST_P(ContextGPUTest, SavePNGWritesTheQueuedWork) {
  Adopt();
  std::unique_ptr<Context> dc = NewContext(64, 48);
  dc->SetRGBA(0.2, 0.4, 0.9, 1);
  dc->DrawCircle(32, 24, 16);
  ASSERT_TRUE(dc->Fill());
  ASSERT_GT(internal::gpu::SDFAcceleratorTestPeer(*accel_).queued(), 0u);
  const std::filesystem::path dir = std::filesystem::path(TEST_OUTPUT_DIR) / "kiv-gpu";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / fmt::format("save_{}.png", GetParam().name)).string();
  ASSERT_TRUE(dc->SavePNG(path));
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  const uint8_t* centre = cairo_image_surface_get_data(s) + 24 * cairo_image_surface_get_stride(s) + 4 * 32;
  EXPECT_EQ(centre[3], 255);  // B, G, R, A in memory
  EXPECT_NEAR(centre[0], 229, 1);  // blue 0.9, rounded or truncated
  cairo_surface_destroy(s);
  (void)dc->Close();
}

// Pixels where any channel differs by more than `level`.
int64_t PixelsOff(const Image& a, const Image& b, int level) {
  int64_t n = 0;
  for (size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4) {
    for (size_t c = 0; c < 4; ++c) {
      if (std::abs(int{a.rgba[i + c]} - int{b.rgba[i + c]}) > level) {
        ++n;
        break;
      }
    }
  }
  return n;
}

void FillPolygon(Context& dc, const std::vector<Point>& pts, FillRule rule = FillRule::NonZero) {
  dc.MoveTo(pts[0].X, pts[0].Y);
  for (size_t i = 1; i < pts.size(); ++i) dc.LineTo(pts[i].X, pts[i].Y);
  dc.ClosePath();
  Peer::paint(dc).FillRule = rule;
  (void)dc.Fill();
  Peer::paint(dc).FillRule = FillRule::NonZero;
}

void WhiteBackground(Context& dc) {
  dc.SetRGBA(1, 1, 1, 1);
  dc.DrawRoundedRectangle(0, 0, static_cast<double>(dc.PixelWidth()),
                          static_cast<double>(dc.PixelHeight()), 0);
  (void)dc.Fill();
}

// A closed wavy ring of n points, jittered at random, around (cx, cy).
std::vector<Point> WavyPolygon(uint32_t seed, int n, double cx, double cy, double r) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  std::vector<Point> pts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * i / n, rr = r * (1 + 0.3 * std::sin(9 * a));
    pts[static_cast<size_t>(i)] = {cx + rr * std::cos(a) + jitter(rng), cy + rr * std::sin(a) + jitter(rng)};
  }
  return pts;
}

// Whatever routes a frame's items take (SDF, convex, stencil, glyph masks, MSDF, the
// compute tier, items declined to the CPU, clips of each kind), they land in call order,
// as the CPU draws them.
TEST_P(ContextGPUTest, FramesAreDrawnInCallOrder) {
  const auto mask = std::make_shared<image::ImageBuf>(40, 40, image::Format::Gray8);
  for (int64_t y = 0; y < 40; ++y) {
    for (int64_t x = 0; x < 40; ++x) mask->PixelBytes(x, y)[0] = static_cast<uint8_t>(x * 6 + (y % 8 < 4 ? 0 : 15));
  }
  struct Case {
    const char* name;
    std::function<void(Context&)> draw;
    int64_t height = kHeight;
    // Inside shapes, where an item out of order shows, the routes agree within 2 levels;
    // edges differ by the routes' anti-aliasing (convex fringes up to 96, see "clipped
    // groups"), and text by its rasterizers, on few pixels.
    int64_t offBy96 = 0;
  };
  const Case cases[] = {
      {"triangle then rounded rectangle",
       [](Context& dc) {
         WhiteBackground(dc);
         dc.SetRGBA(0.2, 0.6, 0.3, 0.8);
         FillPolygon(dc, {{10, 10}, {190, 20}, {30, 280}});
         dc.SetRGBA(0.1, 0.2, 0.8, 0.7);
         dc.DrawRoundedRectangle(40, 60, 100, 60, 10);
         (void)dc.Fill();
       },
       300},
      {"star then circle",
       [](Context& dc) {
         dc.SetRGBA(0.9, 0.3, 0.1, 0.8);
         FillPolygon(dc, Star(80, 75, 60));
         dc.SetRGBA(0.1, 0.3, 0.9, 0.6);
         dc.DrawCircle(90, 70, 35);
         (void)dc.Fill();
       }},
      {"under a mask clip",
       [&](Context& dc) {
         dc.SetRGBA(0.2, 0.7, 0.2, 1);
         dc.DrawCircle(60, 60, 50);
         (void)dc.Fill();
         Peer::clipStack(dc).PushMask(clip::MaskClipper{mask, {30, 30, 40, 40}}, true);
         dc.SetRGBA(0.8, 0.1, 0.1, 0.9);
         FillPolygon(dc, {{0, 0}, {150, 0}, {150, 150}, {0, 150}});
         dc.DrawCircle(50, 50, 30);
         (void)dc.Fill();
         Peer::clipStack(dc).Pop();
         dc.SetRGBA(0.1, 0.1, 0.8, 0.5);
         dc.DrawCircle(70, 70, 20);
         (void)dc.Fill();
       }},
      {"every route",
       [&](Context& dc) {
         WhiteBackground(dc);
         dc.SetRGBA(0, 0, 0, 1);
         dc.SetFont(font_->Face(14));
         dc.DrawString("Order 14", 8, 22);  // glyph masks
         dc.SetRGBA(0.9, 0.2, 0.2, 0.6);
         dc.DrawCircle(40, 20, 25);  // SDF over the text
         (void)dc.Fill();
         dc.SetRGBA(0.1, 0.5, 0.9, 0.7);
         FillPolygon(dc, Star(100, 50, 40));  // stencil
         dc.SetRGBA(0.2, 0.8, 0.2, 0.6);
         FillPolygon(dc, {{60, 30}, {180, 60}, {90, 120}});  // convex over the star
         dc.SetRGBA(0.5, 0.1, 0.6, 1);
         dc.SetFont(font_->Face(60));
         dc.DrawString("MW", 100, 145);  // MSDF over both
         dc.SetRGBA(0.9, 0.6, 0.1, 0.5);
         dc.DrawRoundedRectangle(120, 95, 60, 40, 8);  // over the MSDF text
         (void)dc.Fill();
         Peer::clipStack(dc).PushRect(clip::Rect{10, 80, 60, 50}, true);
         dc.SetRGBA(0.5, 0.1, 0.5, 0.7);
         FillPolygon(dc, {{0, 60}, {100, 70}, {50, 150}});
         Peer::clipStack(dc).Pop();
         Peer::clipStack(dc).PushRRect(clip::RRectClip{{60, 70, 70, 60}, 15}, true);
         dc.SetRGBA(0.1, 0.7, 0.7, 0.8);
         dc.DrawCircle(95, 100, 45);
         (void)dc.Fill();
         Peer::clipStack(dc).Pop();
         Peer::clipStack(dc).PushMask(clip::MaskClipper{mask, {140, 10, 40, 40}}, true);
         dc.SetRGBA(0, 0, 0, 0.5);
         FillPolygon(dc, {{130, 0}, {200, 0}, {200, 60}, {130, 60}});  // declined: a mask
         Peer::clipStack(dc).Pop();
         dc.SetRGBA(0.3, 0.3, 0.3, 0.8);
         dc.MoveTo(5, 140), dc.LineTo(195, 100);
         Paint& p = Peer::paint(dc);
         p.LineWidth = 3;
         p.Stroke = kiv::Stroke{.Width = 3, .Dash = Dash{.Array = {6, 3}}};
         (void)dc.Stroke();  // dashed: cut on the CPU, outlined on the GPU
         p.Stroke.reset();
         Peer::setPipelineMode(dc, PipelineMode::Compute);
         dc.SetRGBA(0.9, 0.9, 0.1, 0.6);
         FillPolygon(dc, {{20, 60}, {120, 40}, {70, 110}, {40, 70}});  // the compute tier
         Peer::setPipelineMode(dc, PipelineMode::Auto);
         dc.SetRGBA(0.2, 0.2, 0.9, 0.5);
         dc.DrawCircle(75, 70, 18);  // after all of them
         (void)dc.Fill();
       },
       kHeight, 40},
  };
  std::vector<Image> cpu;
  for (const Case& c : cases) {
    cpu.push_back(DrawCPU([&] { return DrawWith(c.draw, 1, false, kWidth, c.height); }));
  }
  Adopt();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Image gpu = DrawWith(cases[i].draw, 1, false, kWidth, cases[i].height);
    internal::gpu::testing::WritePNG(fmt::format("context_order_{}_{}", i, GetParam().name), gpu);
    internal::gpu::testing::WritePNG(fmt::format("context_order_cpu_{}_{}", i, GetParam().name), cpu[i]);
    const internal::gpu::testing::Diff d = internal::gpu::testing::Compare(gpu, cpu[i]);
    EXPECT_LE(d.flat, 2) << d.flatX << "," << d.flatY;
    EXPECT_LE(PixelsOff(gpu, cpu[i], 96), cases[i].offBy96);
    RecordProperty(fmt::format("order_{}_flat", i), d.flat);
    RecordProperty(fmt::format("order_{}_off96", i), std::to_string(PixelsOff(gpu, cpu[i], 96)));
  }
  // The first case's overlap, as the CPU and Cairo give it.
  const Image first = DrawWith(cases[0].draw, 1, false, kWidth, 300);
  const uint8_t* p = first.At(90, 90);
  EXPECT_NEAR(p[0], 45, 1);
  EXPECT_NEAR(p[1], 87, 1);
  EXPECT_NEAR(p[2], 176, 1);
  // The GPU took the first case whole.
  std::unique_ptr<Context> dc = NewContext(kWidth, 300);
  cases[0].draw(*dc);
  EXPECT_EQ(internal::gpu::SDFAcceleratorTestPeer(*accel_).queued(), 3u);
  (void)dc->Close();
}

// Work queued on the GPU is drawn, by the GPU or, when a flush fails, by the CPU in call
// order; a queue that would outgrow its share asks for a flush instead of being dropped.
TEST_P(ContextGPUTest, QueuedWorkIsNeverLost) {
  const auto scene = [](Context& dc) {
    WhiteBackground(dc);
    dc.SetRGBA(0.8, 0.2, 0.1, 0.7);
    FillPolygon(dc, WavyPolygon(1, 3000, 50, 75, 40), FillRule::NonZero);
    dc.SetRGBA(0.1, 0.3, 0.8, 0.7);
    FillPolygon(dc, WavyPolygon(2, 3000, 150, 75, 40), FillRule::EvenOdd);
    dc.SetRGBA(0.1, 0.6, 0.2, 0.5);
    dc.DrawCircle(100, 75, 40);
    (void)dc.Fill();
  };
  const Image cpu = DrawCPU([&] { return DrawWith(scene, 1, false); });
  Adopt();
  internal::gpu::SDFAcceleratorTestPeer peer(*accel_);
  // One polygon's fan fills the stencil share: the second asks for a flush first.
  peer.setBudget(100'000);
  const Image split = DrawWith(scene, 1, false);
  peer.setBudget(0);
  EXPECT_EQ(split.At(0, 0)[3], 255) << "the background stayed";
  EXPECT_LE(internal::gpu::testing::Compare(split, cpu).flat, 2);
  // Every flush fails: the CPU draws the queued work, in order, exactly as it would have.
  ASSERT_NE(peer.session(), nullptr);
  peer.session()->SetFenceWaitForTesting(
      [](const std::shared_ptr<strova::Fence>&, uint64_t, int64_t) -> base::Result<bool> {
        return false;
      });
  std::unique_ptr<Context> dc = NewContext(kWidth, kHeight);
  scene(*dc);
  EXPECT_GT(peer.queued(), 0u) << "the GPU took the work";
  EXPECT_TRUE(dc->FlushGPU());
  const Image failed = Pixels(*dc->ResizeTarget());
  peer.session()->SetFenceWaitForTesting(nullptr);
  (void)dc->Close();
  EXPECT_EQ(PixelsOff(failed, cpu, 0), 0);
}

// Contexts sharing the accelerator, interleaved on one thread or each on its own thread,
// draw exactly what each draws alone.
TEST_P(ContextGPUTest, ContextsSharingTheAcceleratorKeepTheirOwnPixels) {
  constexpr int64_t kW = 96, kH = 72;
  // Item k of scene `seed`: overlapping translucent shapes of every route, some clipped.
  const auto item = [](Context& dc, uint32_t seed, int k) {
    std::mt19937 rng(seed * 131 + static_cast<uint32_t>(k));
    std::uniform_real_distribution<double> u(0, 1);
    dc.SetRGBA(u(rng), u(rng), u(rng), 0.4 + 0.5 * u(rng));
    const bool clipped = k % 3 == 1;
    if (clipped) {
      if (seed % 2 == 0) {
        Peer::clipStack(dc).PushRect(clip::Rect{10 + 20 * u(rng), 8, 50, 40}, true);
      } else {
        Peer::clipStack(dc).PushRRect(clip::RRectClip{{12, 10 + 10 * u(rng), 60, 45}, 12}, true);
      }
    }
    const double x = 10 + 70 * u(rng), y = 10 + 50 * u(rng);
    switch (k % 3) {
      case 0: dc.DrawCircle(x, y, 8 + 20 * u(rng)), (void)dc.Fill(); break;
      case 1: FillPolygon(dc, {{x, y}, {x + 40, y + 5}, {x + 10, y + 30}}); break;
      default: FillPolygon(dc, Star(x, y, 15 + 15 * u(rng))); break;
    }
    if (clipped) Peer::clipStack(dc).Pop();
  };
  constexpr int kItems = 6;
  const auto alone = [&](uint32_t seed) {
    std::unique_ptr<Context> dc = NewContext(kW, kH);
    for (int k = 0; k < kItems; ++k) item(*dc, seed, k);
    EXPECT_TRUE(dc->FlushGPU());
    Image img = Pixels(*dc->ResizeTarget());
    (void)dc->Close();
    return img;
  };
  Adopt();
  constexpr uint32_t kThreads = 8, kScenesPerThread = 3;
  std::vector<Image> ref;
  for (uint32_t seed = 0; seed < kThreads * kScenesPerThread; ++seed) ref.push_back(alone(seed));

  // Two contexts, their calls interleaved item by item.
  {
    std::unique_ptr<Context> a = NewContext(kW, kH), b = NewContext(kW, kH);
    for (int k = 0; k < kItems; ++k) item(*a, 0, k), item(*b, 1, k);
    EXPECT_TRUE(a->FlushGPU());
    EXPECT_TRUE(b->FlushGPU());
    EXPECT_EQ(PixelsOff(Pixels(*a->ResizeTarget()), ref[0], 0), 0);
    EXPECT_EQ(PixelsOff(Pixels(*b->ResizeTarget()), ref[1], 0), 0);
  }
  // Eight threads, each drawing its scenes with contexts of its own on the one device.
  std::vector<Image> drawn(ref.size());
  {
    std::vector<std::jthread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (uint32_t i = 0; i < kScenesPerThread; ++i) {
          const uint32_t seed = t * kScenesPerThread + i;
          std::unique_ptr<Context> dc = NewContext(kW, kH);
          for (int k = 0; k < kItems; ++k) item(*dc, seed, k);
          (void)dc->FlushGPU();
          drawn[seed] = Pixels(*dc->ResizeTarget());
        }
      });
    }
  }
  for (size_t i = 0; i < ref.size(); ++i) {
    EXPECT_EQ(PixelsOff(drawn[i], ref[i], 0), 0) << "scene " << i;
  }
}

// Counts the warnings of flushes the GPU failed and the CPU drew again.
class FlushFailures final : public base::Handler {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::Record& r) override {
    if (r.message == "GPU flush failed, drawing its work on the CPU") ++count;
  }
  std::shared_ptr<base::Handler> WithAttrs(const base::Attrs&) const override { return nullptr; }
  std::shared_ptr<base::Handler> WithGroup(std::string_view) const override { return nullptr; }
  std::atomic<int> count{0};
};

// A context drawing on a thread other than the one that opened the device stays on the
// GPU route: the accelerator takes its items, its flushes succeed without a redraw on the
// CPU, and its pixels are those the device's own thread draws.
TEST_P(ContextGPUTest, ContextOnAnotherThreadStaysOnTheGPU) {
  Adopt();
  auto failures = std::make_shared<FlushFailures>();
  SetLogger(std::make_shared<base::Logger>(failures));
  const auto draw = [&] {
    std::unique_ptr<Context> dc = NewContext(kWidth, kHeight);
    for (int frame = 0; frame < 3; ++frame) {
      dc->SetRGBA(0.2, 0.4 + 0.1 * frame, 0.8, 0.7);
      dc->DrawCircle(50 + 30 * frame, 60, 25);
      (void)dc->Fill();
      FillPolygon(*dc, Star(120, 80 + 10 * frame, 40));
      EXPECT_GT(internal::gpu::SDFAcceleratorTestPeer(*accel_).queued(), 0u) << "the GPU took the work";
      const base::Status flushed = dc->FlushGPU();
      EXPECT_TRUE(flushed) << flushed.error().Message();
    }
    Image img = Pixels(*dc->ResizeTarget());
    (void)dc->Close();
    return img;
  };
  const Image here = draw();
  Image there;
  std::thread([&] { there = draw(); }).join();
  SetLogger(nullptr);
  EXPECT_EQ(failures->count.load(), 0);
  EXPECT_GT(std::count_if(here.rgba.begin(), here.rgba.end(), [](uint8_t b) { return b != 0; }), 1000);
  EXPECT_EQ(PixelsOff(there, here, 0), 0);
}

// Strokes thinner than a pixel and shapes of a fraction of a pixel carry the ink of their
// size on every route: near Cairo's exact area, and the GPU near the CPU.
TEST_P(ContextGPUTest, ThinStrokesAndTinyShapesCarryTheirInk) {
  const auto ink = [](const Image& img) {
    double sum = 0;
    for (size_t i = 3; i < img.rgba.size(); i += 4) sum += img.rgba[i];
    return sum;
  };
  const auto roads = [](Painter& p) {
    // A map of 0.3-pixel roads.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> ux(5, 195), uy(5, 145), step(-12, 12);
    p.Colour(0, 0, 0, 1);
    for (int r = 0; r < 40; ++r) {
      std::vector<Point> pts{{ux(rng), uy(rng)}};
      for (int k = 0; k < 8; ++k) {
        pts.push_back({std::clamp(pts.back().X + step(rng), 1.0, 199.0),
                       std::clamp(pts.back().Y + step(rng), 1.0, 149.0)});
      }
      p.StrokePath(pts, false, 0.3, LineCap::Butt, LineJoin::Miter, {});
    }
  };
  const auto specks = [](Painter& p) {
    // Circles of radius 0.3 and triangles 0.3 wide.
    p.Colour(0.1, 0.1, 0.5, 1);
    for (int i = 0; i < 150; ++i) {
      const double x = 4 + (i % 15) * 13 + 0.37 * (i % 7), y = 4 + (i / 15) * 14 + 0.21 * (i % 5);
      p.FillCircle(x, y, 0.3);
      p.FillPath({{x + 5, y}, {x + 5.3, y}, {x + 5.15, y + 4}}, false, FillRule::NonZero);
    }
  };
  struct Case {
    const char* name;
    std::function<void(Painter&)> draw;
  } cases[] = {{"0.3 pixel roads", roads}, {"sub-pixel shapes", specks}};
  std::vector<Image> cpu;
  for (const Case& c : cases) {
    const Scene scene{c.name, c.draw, true, true, {}};
    cpu.push_back(DrawCPU([&] { return DrawContext(scene, 1, false); }));
  }
  Adopt();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Scene scene{cases[i].name, cases[i].draw, true, true, {}};
    const Image gpu = DrawContext(scene, 1, true);
    const Image cairo = CairoScene(scene, 1, gpu.width, gpu.height);
    internal::gpu::testing::WritePNG(fmt::format("context_ink_{}_{}", i, GetParam().name), gpu);
    const double g = ink(gpu), c = ink(cpu[i]), k = ink(cairo);
    RecordProperty(fmt::format("ink_{}_gpu_over_cairo", i), std::to_string(g / k));
    RecordProperty(fmt::format("ink_{}_cpu_over_cairo", i), std::to_string(c / k));
    EXPECT_NEAR(c / k, 1, 0.1) << "CPU ink against Cairo's";
    EXPECT_NEAR(g / k, 1, 0.15) << "GPU ink against Cairo's";
    EXPECT_LE(std::max(g / c, c / g), 1.5) << "GPU ink against the CPU's";
  }
}

// Where the routes used to part from the CPU's picture: convex fills inked a quarter
// pixel beyond every edge, far-off coordinates lost their precision in float vertices, and
// a path begun with a line had no start. Each case is drawn on the CPU (registry empty)
// and on the GPU (which must take it), and both carry the ink of a plain reference drawing
// of the same visible geometry.
TEST_P(ContextGPUTest, ConvexFillsFarCoordinatesAndLinesWithoutAStartMatchTheCPU) {
  const auto ink = [](const Image& img) {
    double sum = 0;
    for (size_t i = 3; i < img.rgba.size(); i += 4) sum += img.rgba[i];
    return sum;
  };
  const auto polygons = [](Context& dc) {
    for (int i = 0; i < 4; ++i) {
      const double r = 10 + 10 * i, cx = 25 + 45 * i + 0.3, cy = 75.4;
      for (int k = 0; k < 8; ++k) {
        const double a = k * std::numbers::pi / 4 + 0.1;
        dc.LineTo(cx + r * std::cos(a), cy + r * std::sin(a));
      }
      dc.ClosePath();
      ASSERT_TRUE(dc.Fill());
    }
  };
  const auto line = [](double from, double to, double width) {
    return [=](Context& dc) {
      dc.SetLineWidth(width);
      dc.MoveTo(from, from + 20);
      dc.LineTo(to, to + 20);
      ASSERT_TRUE(dc.Stroke());
    };
  };
  const auto band = [](double reach) {
    return [=](Context& dc) {
      dc.MoveTo(-reach, 40), dc.LineTo(reach, 40), dc.LineTo(reach, 60.5), dc.LineTo(-reach, 60.5);
      ASSERT_TRUE(dc.Fill());
    };
  };
  const auto circle = [](double r) {
    // Its edge crosses the target along the diagonal from (0, 150) to (150, 0).
    return [=](Context& dc) {
      const double c = 75 - r / std::numbers::sqrt2;
      dc.DrawCircle(c, c, r);
      ASSERT_TRUE(dc.Fill());
    };
  };
  const auto wedge = [](bool moved) {
    return [=](Context& dc) {
      dc.Translate(30, 30);
      if (moved) dc.MoveTo(10, 10);
      dc.LineTo(10, 10), dc.LineTo(60, 10), dc.LineTo(35, 60);
      ASSERT_TRUE(dc.Fill());
    };
  };
  const auto hugeWidth = [](Context& dc) {
    dc.SetLineCap(LineCap::Square), dc.SetLineWidth(1e12);
    dc.MoveTo(50, 50), dc.LineTo(60, 50);
    ASSERT_TRUE(dc.Stroke());
  };
  const auto target = [](Context& dc) {
    dc.MoveTo(0, 0), dc.LineTo(200, 0), dc.LineTo(200, 150), dc.LineTo(0, 150);
    ASSERT_TRUE(dc.Fill());
  };
  const auto dashes = [](double scale) {
    return [=](Context& dc) {
      dc.Scale(scale, scale);
      dc.SetLineWidth(8 / scale);
      ASSERT_TRUE(dc.SetDash({10 / scale, 10 / scale}));
      dc.MoveTo(10 / scale, 30 / scale), dc.LineTo(190 / scale, 30 / scale);
      ASSERT_TRUE(dc.Stroke());
    };
  };
  struct Case {
    const char* name;
    std::function<void(Context&)> draw, reference;
    double tolerance;  // of the ink, relative; 0: the very pixels of the reference
  } cases[] = {
      {"dashes at scale 0.5", dashes(0.5), dashes(1), 0},
      {"width 1e12 with square caps", hugeWidth, target, 0.001},
      {"regular octagons", polygons, nullptr, 0.005},
      {"diagonal stroke from 1e7", line(-1e7, 1e7, 4), line(-50, 250, 4), 0.01},
      {"diagonal stroke from 1e9", line(-1e9, 1e9, 4), line(-50, 250, 4), 0.01},
      {"band to 1e12", band(1e12), band(300), 0.002},
      {"circle of radius 1e9", circle(1e9), circle(1e5), 0.01},
      {"line to with no current point", wedge(false), wedge(true), 0.001},
  };
  // Each route against its own drawing of the reference (the octagons against the CPU's).
  std::vector<Image> cpu, cpuRef;
  for (const Case& c : cases) {
    cpu.push_back(DrawCPU([&] { return DrawWith(c.draw, 1, false); }));
    cpuRef.push_back(DrawCPU([&] { return DrawWith(c.reference ? c.reference : c.draw, 1, false); }));
  }
  Adopt();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Image gpu = DrawWith(c.draw, 1, true);
    const Image gpuRef = c.reference ? DrawWith(c.reference, 1, true) : cpuRef[i];
    internal::gpu::testing::WritePNG(fmt::format("context_far_{}_{}", i, GetParam().name), gpu);
    ASSERT_GT(ink(cpuRef[i]), 0);
    if (c.tolerance == 0) {
      EXPECT_EQ(cpu[i].rgba, cpuRef[i].rgba) << "CPU";
      EXPECT_EQ(gpu.rgba, gpuRef.rgba) << "GPU";
      continue;
    }
    EXPECT_NEAR(ink(cpu[i]) / ink(cpuRef[i]), 1, c.tolerance) << "CPU";
    EXPECT_NEAR(ink(gpu) / ink(gpuRef), 1, c.tolerance) << "GPU";
  }
}

// A width-5 stroke on y = 20 covers rows 17.5 to 22.5: half rows at 17 and 22, and the
// convex route's fringe adds nothing outside them.
TEST_P(ContextGPUTest, ConvexStrokeEdgesAreHalfCovered) {
  Adopt();
  const Image gpu = DrawWith(
      [](Context& dc) {
        dc.SetLineWidth(5);
        dc.MoveTo(10, 20), dc.LineTo(190, 20);
        ASSERT_TRUE(dc.Stroke());
      },
      1, true);
  const auto alpha = [&](int y) { return gpu.rgba[(static_cast<size_t>(y) * 200 + 100) * 4 + 3]; };
  EXPECT_EQ(alpha(16), 0);
  EXPECT_NEAR(alpha(17), 128, 8);
  for (int y = 18; y <= 21; ++y) EXPECT_EQ(alpha(y), 255) << y;
  EXPECT_NEAR(alpha(22), 128, 8);
  EXPECT_EQ(alpha(23), 0);
}

// With the package linked and no device lent, the shapes the CPU shape drawer cannot draw
// exactly take the path route: ellipses come out as with no accelerator at all.
TEST_P(ContextGPUTest, EllipsesWithoutADeviceMatchTheCPU) {
  const auto draw = [](Context& dc) {
    dc.Push();
    dc.Translate(120, 50), dc.Scale(3, 1);
    dc.SetLineWidth(4);
    dc.DrawCircle(0, 0, 30);
    ASSERT_TRUE(dc.Stroke());
    dc.Pop();
    dc.Push();
    dc.Translate(60, 110), dc.Scale(1, 0.4);
    dc.DrawCircle(0, 0, 50);
    ASSERT_TRUE(dc.Fill());
    dc.Pop();
  };
  const Image cpu = DrawCPU([&] { return DrawWith(draw, 1, false); });
  const Image linked = DrawWith(draw, 1, false);
  EXPECT_EQ(linked.rgba, cpu.rgba);
}

// Where parts of one path overlap within a pixel the CPU adds their coverage (by design),
// so its picture can be whole over a hole in the geometry smaller than a pixel (between the
// inner edges of a stroke's sharp join, or two strokes a hair apart), which the GPU's
// samples may find: Cairo, too, covers such a pixel only in part. A flat pixel (by more
// than `bound`) that the GPU covers less than the CPU is judged as part of an edge where
// the CPU's picture at kFine times the scale (finer(kFine) draws it) shows the geometry
// leaving some of it uncovered, and then by that picture's mean over it, within a sample's
// share of the CPU's alpha (a quarter) and the bound. A hole smaller than a pixel of that
// picture, between parts that overlap in it, is whole there too: where it shows none, the
// picture at kFiner times the scale judges the pixel instead. The pixels so judged, one
// byte a pixel, for Compare to leave out (empty: none).
constexpr int64_t kFine = 4, kFiner = 16;
std::vector<uint8_t> HolesWholeOnTheCPU(const Image& gpu, const Image& cpu, int bound,
                                        const std::function<Image(int64_t)>& finer) {
  std::vector<uint8_t> found;
  std::optional<Image> fine, finest;
  // Whether the picture f at k times the scale is whole over the CPU's pixel (x, y) at its
  // alpha; sum, its alpha's sum over it.
  const auto wholeIn = [&](const Image& f, int64_t k, int64_t x, int64_t y, int alpha,
                           int64_t& sum) {
    bool whole = true;
    sum = 0;
    for (int64_t v = y * k; v < (y + 1) * k; ++v) {
      for (int64_t u = x * k; u < (x + 1) * k; ++u) {
        whole = whole && f.At(u, v)[3] >= alpha;
        sum += f.At(u, v)[3];
      }
    }
    return whole;
  };
  for (int64_t y = 1; y + 1 < cpu.height; ++y) {
    for (int64_t x = 1; x + 1 < cpu.width; ++x) {
      const int alpha = cpu.At(x, y)[3];
      if (gpu.At(x, y)[3] >= alpha) continue;
      int worst = 0;
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(gpu.At(x, y)[c] - cpu.At(x, y)[c]));
      if (worst <= bound) continue;
      bool flat = true;
      for (int64_t dy = -1; dy <= 1 && flat; ++dy) {
        for (int64_t dx = -1; dx <= 1 && flat; ++dx) {
          flat = std::memcmp(cpu.At(x + dx, y + dy), cpu.At(x, y), 4) == 0;
        }
      }
      if (!flat) continue;
      if (!fine) fine = finer(kFine);
      if (fine->width != cpu.width * kFine || fine->height != cpu.height * kFine) return {};
      int64_t sum = 0, k = kFine;
      bool whole = wholeIn(*fine, k, x, y, alpha, sum);
      if (whole) {
        if (!finest) finest = finer(kFiner);
        if (finest->width != cpu.width * kFiner || finest->height != cpu.height * kFiner) return {};
        k = kFiner;
        whole = wholeIn(*finest, k, x, y, alpha, sum);
      }
      const int64_t mean = sum / (k * k);
      if (whole || std::abs(gpu.At(x, y)[3] - mean) > alpha / 4 + bound) continue;
      if (found.empty()) found.resize(static_cast<size_t>(cpu.width * cpu.height));
      found[static_cast<size_t>(y * cpu.width + x)] = 1;
    }
  }
  return found;
}

// Where a program's strings lie on the CPU: the pixels its picture changes when they are
// left out, and two pixels around them (one byte a pixel, row by row).
std::vector<uint8_t> TextPixels(const Image& with, const Image& without) {
  std::vector<uint8_t> near(static_cast<size_t>(with.width * with.height));
  constexpr int64_t kReach = 2;
  for (int64_t y = 0; y < with.height; ++y) {
    for (int64_t x = 0; x < with.width; ++x) {
      if (std::memcmp(with.At(x, y), without.At(x, y), 4) == 0) continue;
      const int64_t v1 = std::min(with.height - 1, y + kReach);
      const int64_t u1 = std::min(with.width - 1, x + kReach);
      for (int64_t v = std::max<int64_t>(0, y - kReach); v <= v1; ++v) {
        for (int64_t u = std::max<int64_t>(0, x - kReach); u <= u1; ++u) {
          near[static_cast<size_t>(v * with.width + u)] = 1;
        }
      }
    }
  }
  return near;
}

// The string of step s alone: the step's transform, clip and colour without its path, on
// a target 40 user units larger on every side (whole pixels at every device scale), so that
// its edges cut as few glyphs as may be.
testing::DrawingProgram TextAlone(const testing::DrawingProgram& p, size_t s) {
  constexpr int64_t kMargin = 40;
  testing::DrawingProgram alone = p;
  alone.Width += 2 * kMargin, alone.Height += 2 * kMargin;
  alone.Steps = {p.Steps[s]};
  testing::ProgramStep& step = alone.Steps[0];
  step.path.clear();
  step.push = true;
  step.transforms.insert(step.transforms.begin(),
                         {testing::ProgramTransform::Kind::Translate, kMargin, kMargin});
  return alone;
}

// How far a GPU text route's picture of a string drawn alone may stray from the CPU's, from
// a device size of the text up: its ink (alpha summed) as a share of the CPU's, and the
// least share of the pixels either covers (to half the colour's alpha) that both cover.
// Glyph masks are the CPU's coverage with each glyph at the start of its quarter pixel:
// the same ink (but where a clip cuts them), and shapes the closer the larger the text (a
// hand-made scene at a fractional origin shares 0.72 at 14 pixels, programs down to 0.69
// at 16). The MSDF route draws below 64 pixels
// with its field's small-size darkening, which moves every edge out by up to a fifth of a
// pixel, and rounds corners at every size. Strokes thinner than two pixels (text below 14)
// make the shares of pixels meaningless, and so does a clip, which the routes cut each by
// its own edge: there ink alone is bounded. Measured over 800 programs, with margins of a
// few hundredths.
struct TextRouteBounds {
  bool msdf;
  double fromSize;  // device pixels
  double inkLow, inkHigh, agreement;
};
constexpr TextRouteBounds kTextRouteBounds[] = {
    {false, 0, 0.9, 1.1, 0},     {false, 14, 0.9, 1.1, 0.66}, {false, 24, 0.9, 1.1, 0.78},
    {false, 36, 0.9, 1.1, 0.85}, {true, 0, 0.9, 1.35, 0},     {true, 14, 0.9, 1.35, 0.72},
    {true, 24, 0.9, 1.35, 0.78}, {true, 64, 0.9, 1.15, 0.88},
};

// Seeded drawing programs as users write them (drawing_programs_testing.h), each step on
// whatever route the accelerator gives it: the picture is the CPU's but for edges. Shapes
// of 16 px or more take the soft edge, and hairlines and thin strokes are mostly edge, so
// a single edge pixel is not bounded and the share of pixels both cover may be well
// below a scene's; a flat pixel may differ by a few levels only, so that a piece of a
// shape or glyph that is missing, added or misplaced fails (but for holes smaller than a
// pixel that the CPU covers, HolesWholeOnTheCPU). Text is mostly edge, drawn
// otherwise by each route: the edges and shares are bounded away from it, and each string
// is drawn alone as well and held to its route's bounds (kTextRouteBounds). Most programs
// must leave work queued on the GPU (one whose every step went to the CPU proves nothing
// here), and most of those that draw text must have a GPU text route take it.
// KIV_GPU_DRAWING_PROGRAMS sets how many, KIV_GPU_DRAWING_FIRST the first seed.
TEST_P(ContextGPUTest, SeededProgramsMatchTheCPU) {
  for (const testing::ProgramFont& font : testing::ProgramFonts()) {
    for (const char* file : font.files) KIV_TEXT_REQUIRE_FONT(file);
  }
  const uint64_t first = testing::EnvCount("KIV_GPU_DRAWING_FIRST", 1),
                 count = testing::EnvCount("KIV_GPU_DRAWING_PROGRAMS", 16);
  std::vector<testing::DrawingProgram> programs;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    programs.push_back(testing::MakeDrawingProgram(seed));
  }
  // Programs that found faults, always drawn as they were found, before programs drew
  // strings: 17, a fill drawn on after a close that reaches beyond the target; 148, a thick
  // stroke of a tight curve, whose outline the GPU's route flattened more coarsely than
  // the CPU's.
  for (const uint64_t seed : {17, 148}) {
    if (seed >= first && seed < first + count) continue;
    programs.push_back(testing::MakeDrawingProgram(seed));
    for (testing::ProgramStep& s : programs.back().Steps) s.text.reset();
  }
  // And ones that found faults with their strings: 264, Inter's "&" at 100 px on the
  // MSDF route, whose contour crosses itself: its field drew a line of half coverage
  // along the part of the outline that runs through the stroke; 2364, a thin stroke whose
  // fan dropped triangles with corners in line, slivers once snapped to the rasterizer's
  // grid, and inked a sample far from the outline.
  for (const uint64_t seed : {264, 2364}) {
    if (seed >= first && seed < first + count) continue;
    programs.push_back(testing::MakeDrawingProgram(seed));
  }
  // The program's picture; queued: the items the GPU held before the flush; taken: the
  // text runs each GPU text route took.
  struct Taken {
    uint64_t msdf = 0, masks = 0;
  };
  const auto draw = [&](const testing::DrawingProgram& p, size_t* queued, Taken* taken) {
    const internal::gpu::SDFAccelerator::TextRouteStats before =
        taken != nullptr ? accel_->TextStats() : internal::gpu::SDFAccelerator::TextRouteStats{};
    std::unique_ptr<Context> dc = NewContext(p.Width, p.Height, WithDeviceScale(p.Scale));
    testing::Draw(p, *dc);
    if (queued != nullptr) *queued = internal::gpu::SDFAcceleratorTestPeer(*accel_).queued();
    if (taken != nullptr) {
      const internal::gpu::SDFAccelerator::TextRouteStats after = accel_->TextStats();
      *taken = {after.MSDFRuns - before.MSDFRuns, after.GlyphMaskRuns - before.GlyphMaskRuns};
    }
    const base::Status flushed = dc->FlushGPU();
    EXPECT_TRUE(flushed) << flushed.error().Message();
    Image img = Pixels(*dc->ResizeTarget());
    (void)dc->Close();
    return img;
  };
  // The CPU's pictures, with the registry empty: each program's, where its strings lie,
  // and each string alone (by step).
  std::vector<Image> cpu;
  std::vector<std::vector<uint8_t>> text;
  std::vector<std::map<size_t, Image>> alone(programs.size());
  for (size_t i = 0; i < programs.size(); ++i) {
    const testing::DrawingProgram& p = programs[i];
    testing::DrawingProgram plain = p;
    for (testing::ProgramStep& s : plain.Steps) s.text.reset();
    cpu.push_back(DrawCPU([&] { return draw(p, nullptr, nullptr); }));
    text.push_back(TextPixels(cpu.back(), DrawCPU([&] { return draw(plain, nullptr, nullptr); })));
    for (size_t s = 0; s < p.Steps.size(); ++s) {
      if (!p.Steps[s].text) continue;
      alone[i][s] = DrawCPU([&] { return draw(TextAlone(p, s), nullptr, nullptr); });
    }
  }
  Adopt();
  const Scene::Bounds bounds{12, Scene::kNoEdgeBound, 12, 0.8};
  // Drawn by target size, programs first and the strings alone after them: the render
  // session makes its textures again whenever the size changes.
  std::vector<size_t> order(programs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return programs[a].Scale < programs[b].Scale; });
  size_t took = 0, withText = 0, tookText = 0;
  for (const size_t i : order) {
    const testing::DrawingProgram& p = programs[i];
    SCOPED_TRACE(fmt::format("drawing program {} on {}:\n{}", p.Seed, GetParam().name,
                             testing::Describe(p)));
    size_t queued = 0;
    Taken taken;
    const Image gpu = draw(p, &queued, &taken);
    took += queued > 0 ? 1 : 0;
    withText += alone[i].empty() ? 0 : 1;
    tookText += taken.msdf + taken.masks > 0 ? 1 : 0;
    // Flat pixels everywhere; edges and shares away from the text.
    const internal::gpu::testing::Diff d =
        internal::gpu::testing::Compare(gpu, cpu[i], HolesWholeOnTheCPU(gpu, cpu[i], bounds.flat, [&](int64_t k) {
          testing::DrawingProgram finer = p;
          finer.Scale *= static_cast<double>(k);
          Image img = DrawCPU([&] { return draw(finer, nullptr, nullptr); });
          Adopt();
          return img;
        }));
    const internal::gpu::testing::Diff away = internal::gpu::testing::Compare(gpu, cpu[i], text[i]);
    const double iou = internal::gpu::testing::IoU(gpu, cpu[i], 128, text[i]);
    EXPECT_LE(d.flat, bounds.flat) << "at " << d.flatX << "," << d.flatY;
    EXPECT_LE(away.edgeMean, bounds.edgeMean);
    EXPECT_GE(iou, bounds.iou);
    if (d.flat > bounds.flat || away.edgeMean > bounds.edgeMean || iou < bounds.iou) {
      const std::string name = fmt::format("drawing_{}_{}", p.Seed, GetParam().name);
      internal::gpu::testing::WritePNG("context_" + name, gpu);
      internal::gpu::testing::WritePNG("context_cpu_" + name, cpu[i]);
    }
  }
  for (const size_t i : order) {
    const testing::DrawingProgram& p = programs[i];
    for (const auto& [s, ref] : alone[i]) {
      const testing::DrawingProgram one = TextAlone(p, s);
      SCOPED_TRACE(fmt::format("the string of step {} of drawing program {} on {}, alone:\n{}", s,
                               p.Seed, GetParam().name, testing::Describe(one)));
      Taken route;
      const Image ours = draw(one, nullptr, &route);
      if (route.msdf + route.masks == 0) continue;  // the CPU drew it
      const Matrix m = testing::StepMatrix(one, one.Steps[0]);
      const double size = one.Steps[0].text->size * std::sqrt(std::abs(m.A * m.E - m.B * m.D));
      const TextRouteBounds* b = nullptr;
      for (const TextRouteBounds& row : kTextRouteBounds) {
        if (row.msdf == (route.msdf > 0) && size >= row.fromSize) b = &row;
      }
      double inkOurs = 0, inkRef = 0;
      for (size_t k = 3; k < ref.rgba.size(); k += 4) {
        inkOurs += ours.rgba[k], inkRef += ref.rgba[k];
      }
      // Too little ink (a string off the target, of spaces or cut away) says nothing.
      if (inkRef < 255 * 20) continue;
      SCOPED_TRACE(fmt::format("drawn by {} at {:.1f} px", route.msdf > 0 ? "MSDF" : "glyph masks",
                               size));
      EXPECT_GE(inkOurs / inkRef, b->inkLow);
      EXPECT_LE(inkOurs / inkRef, b->inkHigh);
      if (!one.Steps[0].clip.empty()) continue;
      const auto half = static_cast<uint8_t>(std::clamp(128 * one.Steps[0].a, 1.0, 128.0));
      EXPECT_GE(internal::gpu::testing::IoU(ours, ref, half), b->agreement);
    }
  }
  EXPECT_GE(2 * took, programs.size()) << "programs that left work on the GPU";
  EXPECT_GE(2 * tookText, withText) << "programs whose text a GPU text route took";
  RecordProperty("programs_with_text", std::to_string(withText));
  RecordProperty("programs_with_text_on_the_gpu", std::to_string(tookText));
}

// Seeded call sequences with extreme values (extreme_calls_testing.h) on the GPU route
// against the CPU's picture of the same calls, each judged on its own as the seeded
// programs are: a flat pixel may differ by a few levels only, so that a stray piece drawn
// by one route fails. (The CPU's picture is judged against the sequence's reference by
// kiv_test.) Most sequences must leave work on the GPU. A failing sequence is cut down to
// the calls that still fail. KIV_GPU_EXTREME_SEQUENCES sets how many,
// KIV_GPU_EXTREME_FIRST the first seed.
TEST_P(ContextGPUTest, SeededExtremeCallsMatchTheCPU) {
  for (const testing::ProgramFont& font : testing::ProgramFonts()) {
    for (const char* file : font.files) KIV_TEXT_REQUIRE_FONT(file);
  }
  const uint64_t first = testing::EnvCount("KIV_GPU_EXTREME_FIRST", 1),
                 count = testing::EnvCount("KIV_GPU_EXTREME_SEQUENCES", 12);
  const auto draw = [&](const testing::ExtremeSequence& q, size_t* queued) {
    std::unique_ptr<Context> dc = NewContext(q.Width, q.Height, WithDeviceScale(q.Scale));
    testing::Replay(q.Calls, *dc);
    if (queued != nullptr) *queued = internal::gpu::SDFAcceleratorTestPeer(*accel_).queued();
    const base::Status flushed = dc->FlushGPU();
    EXPECT_TRUE(flushed) << flushed.error().Message();
    Image img = Pixels(*dc->ResizeTarget());
    (void)dc->Close();
    return img;
  };
  const Scene::Bounds bounds{12, Scene::kNoEdgeBound, 12, 0.8};
  // Where q's strings lie on the CPU: the GPU's text routes place and cover glyphs their
  // own way (as the seeded programs' judge allows), so edges and overlap are judged away
  // from them; flat pixels everywhere.
  const auto textPixels = [&](const testing::ExtremeSequence& q, const Image& cpu) {
    testing::ExtremeSequence plain = q;
    std::erase_if(plain.Calls, [](const testing::ExtremeCall& c) {
      return c.kind == testing::ExtremeCall::Kind::DrawString ||
             c.kind == testing::ExtremeCall::Kind::DrawStringAnchored;
    });
    return TextPixels(cpu, DrawCPU([&] { return draw(plain, nullptr); }));
  };
  // The overlap of what is all edge (a stroke about a pixel wide, the tip of one at the
  // target's edge) says nothing: there the GPU samples coverage about the half that the
  // overlap counts from, and the CPU measures it; the edges' mean judges such pictures.
  // Overlap is judged where the CPU's picture covers this many pixels whose neighbours
  // are all covered too. Covered is an alpha of at least the level, of a few, that the
  // fewest of the CPU's pixels lie near: a translucent colour could put a whole inside
  // at one level, where the routes' rounding falls either way. The levels of a quarter, a
  // half and three quarters are those that one, two and three of the GPU's four samples
  // give an opaque colour (64, 128, 191): at 192 a path's edge pixel would count as
  // covered on the GPU only with all four samples in, and on the CPU from three quarters.
  constexpr int64_t kMinOverlapPixels = 40;
  const auto judge = [&](const testing::ExtremeSequence& q, const Image& gpu, const Image& cpu,
                         std::span<const uint8_t> text) {
    const internal::gpu::testing::Diff d =
        internal::gpu::testing::Compare(gpu, cpu, HolesWholeOnTheCPU(gpu, cpu, bounds.flat, [&](int64_t k) {
          testing::ExtremeSequence finer = q;
          finer.Scale *= static_cast<double>(k);
          Image img = DrawCPU([&] { return draw(finer, nullptr); });
          Adopt();
          return img;
        }));
    const internal::gpu::testing::Diff away = internal::gpu::testing::Compare(gpu, cpu, text);
    EXPECT_LE(d.flat, bounds.flat) << "at " << d.flatX << "," << d.flatY;
    EXPECT_LE(away.edgeMean, bounds.edgeMean);
    uint8_t half = 128;
    int64_t fewest = INT64_MAX;
    for (const uint8_t level : {128, 96, 160, 64, 191}) {
      int64_t near = 0;
      for (size_t k = 3; k < cpu.rgba.size(); k += 4) near += std::abs(cpu.rgba[k] - level) <= 8 ? 1 : 0;
      if (near < fewest) fewest = near, half = level;
    }
    int64_t inside = 0;
    for (int64_t y = 1; y + 1 < cpu.height; ++y) {
      for (int64_t x = 1; x + 1 < cpu.width; ++x) {
        if (!text.empty() && text[static_cast<size_t>(y * cpu.width + x)] != 0) continue;
        bool all = true;
        for (int64_t dy = -1; dy <= 1 && all; ++dy) {
          for (int64_t dx = -1; dx <= 1 && all; ++dx) all = cpu.At(x + dx, y + dy)[3] >= half;
        }
        inside += all ? 1 : 0;
      }
    }
    if (inside >= kMinOverlapPixels) {
      EXPECT_GE(internal::gpu::testing::IoU(gpu, cpu, half, text), bounds.iou);
    }
  };
  // The line of the first check that the GPU's picture of q fails against cpu, the CPU's.
  const auto firstFailure = [&](const testing::ExtremeSequence& q, const Image& cpu,
                                std::span<const uint8_t> text, size_t* queued) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter quiet(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      judge(q, draw(q, queued), cpu, text);
    }
    return results.size() > 0 ? std::max(1, results.GetTestPartResult(0).line_number()) : 0;
  };
  // The CPU's pictures first, with the registry empty; a cut-down draws them again.
  std::vector<testing::ExtremeSequence> sequences;
  std::vector<Image> cpu;
  std::vector<std::vector<uint8_t>> text;
  std::vector<uint64_t> seeds;
  for (uint64_t seed = first; seed < first + count; ++seed) seeds.push_back(seed);
  // Sequences that found faults, judged whatever the range: 58, a circle stroked as wide
  // as its diameter, whose hole of no radius the SDF drew as a half-covered pixel; 209, a
  // fill under a singular shear, whose points rounded to float32 inked a sample; 511, a
  // circle about the whole target under a scale of 1e299, taken for a fill of no area when
  // the squares of its points' distances overflowed, which drew nothing; 10481 and 10638,
  // strokes under singular transforms: a line drawn back and forth, whose outline, doubling
  // back on itself, was taken for a convex polygon and its folds inked twice, and a rounded
  // rectangle squashed onto a line, whose outline left a notch of what the pen sweeps
  // uncovered (such strokes are the CPU's now). (Judged
  // wrongly before: 114, glyph masks edge by edge against the CPU's glyphs; 123, the
  // overlap of a stroke a pixel wide; 176, the overlap of a colour of half an alpha at 128;
  // 233, the overlap at 192 of a line drawn back and forth under a singular transform;
  // 255 and 281, holes smaller than a pixel between strokes' edges, whole on the CPU;
  // 11541, such a hole among the round caps of four dashes, a fifth of a pixel across,
  // whole on the CPU at four times the scale too.)
  for (const uint64_t seed : {58, 114, 123, 176, 209, 233, 255, 281, 511, 10481, 10638, 11541}) {
    if (seed < first || seed >= first + count) seeds.push_back(seed);
  }
  for (const uint64_t seed : seeds) {
    sequences.push_back(testing::MakeExtremeSequence(seed));
    cpu.push_back(DrawCPU([&] { return draw(sequences.back(), nullptr); }));
    text.push_back(textPixels(sequences.back(), cpu.back()));
  }
  Adopt();
  size_t took = 0, failed = 0;
  for (size_t i = 0; i < sequences.size() && failed < 5; ++i) {
    testing::ExtremeSequence q = sequences[i];
    size_t queued = 0;
    const int check = firstFailure(q, cpu[i], text[i], &queued);
    took += queued > 0 ? 1 : 0;
    if (check == 0) continue;
    ++failed;
    const auto fails = [&](const testing::ExtremeSequence& shorter) {
      const Image ref = DrawCPU([&] { return draw(shorter, nullptr); });
      const std::vector<uint8_t> near = textPixels(shorter, ref);
      Adopt();
      return firstFailure(shorter, ref, near, nullptr) == check;
    };
    // Cut down as kiv_test cuts its sequences: runs of calls with the calls linked to them.
    for (size_t run = std::max<size_t>(1, q.Calls.size() / 2);; run /= 2) {
      for (size_t at = q.Calls.size(); at-- > 0;) {
        const size_t from = at >= run ? at + 1 - run : 0;
        std::set<int> links;
        for (size_t k = from; k <= at; ++k) links.insert(q.Calls[k].link);
        links.erase(0);
        std::vector<testing::ExtremeCall> kept = q.Calls, shorter;
        for (size_t k = 0; k < kept.size(); ++k) {
          if ((k < from || k > at) && !links.contains(kept[k].link)) shorter.push_back(kept[k]);
        }
        q.Calls = std::move(shorter);
        if (!fails(q)) q.Calls = std::move(kept);
        at = std::min(from, q.Calls.size());
      }
      if (run == 1) break;
    }
    SCOPED_TRACE(fmt::format("extreme call sequence {} on {}, cut down to\n{}", q.Seed,
                             GetParam().name, testing::Describe(q, q.Calls)));
    const Image ref = DrawCPU([&] { return draw(q, nullptr); });
    const std::vector<uint8_t> near = textPixels(q, ref);
    Adopt();
    const Image gpu = draw(q, nullptr);
    internal::gpu::testing::WritePNG(fmt::format("context_extreme_{}_{}", q.Seed, GetParam().name), gpu);
    internal::gpu::testing::WritePNG(fmt::format("context_extreme_cpu_{}_{}", q.Seed, GetParam().name), ref);
    judge(q, gpu, ref, near);
  }
  EXPECT_GE(2 * took, sequences.size()) << "sequences that left work on the GPU";
}

KIV_GPU_INSTANTIATE(ContextGPUTest);

}  // namespace
}  // namespace kiv
