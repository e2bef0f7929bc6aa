// Chart scenes drawn by kiv::Context on the CPU beside Cairo, single thread, with kiv
// linked two ways: this program links the GPU accelerator package (kiv_gpu) as the README
// tells applications to, with no device lent (so everything is drawn on the CPU and every
// shape of 16 pixels or more goes to the CPU signed-distance drawer), and its sibling
// chart_bench_alone, built from this source, links kiv alone. The linked program runs its
// sibling with the same arguments and prints, per scene, Cairo's time over each kiv's
// (above 1: kiv is faster) and the linked time over the alone one.
//
// Scenes (own data from a fixed generator):
//   bars/<w>x<h>       1,000 translucent bars 0.9 px wide and up to 700 px tall over a
//                      plot area with a hairline grid;
//   grid/<w>x<h>       a dashed hairline grid with axes and ticks on a plot area;
//   labels<n>/<w>x<h>  the same with n tick labels, 10% of them rotated by -45 degrees,
//                      and a -90 degree axis title;
//   squares<n>/<a>     n squares of 3-8 px at fractional places, opaque or at 30% alpha;
//   heatmap/<kind>     2,500 cells of 16 x 16 px on whole pixels, or of 15.37 px at
//                      fractional places;
//   circles1k          1,000 translucent circles of radius 8-12 px;
//   zoom<s>            a chart with coordinates near 1e6 magnified s times, mostly off
//                      screen;
//   lines1k/w<n>       a 1,000-point polyline n px wide; segments10k: 10,000 separate
//                      segments in one stroke;
//   layer/<shape>/<w>  a rectangle over half of a freshly cleared canvas, a circle of the
//                      same area, or a quarter disc: the first layer of a frame;
//   clear/<w>          Clear of that canvas.
//
//   build/release/bench/chart_bench [--benchmark_filter=bars] [--benchmark_repetitions=7]
//   build/release/bench/chart_bench --hash   (a hash of each scene's kiv pixels)
//
// Without --benchmark_repetitions each case is repeated 7 times and its median compared.
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kiv/context.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"

namespace {

#if defined(CHART_BENCH_LINKED)
constexpr const char* kSide = "linked";
#else
constexpr const char* kSide = "alone";
#endif

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr double kLabelSize = 11;

// A fixed sequence of numbers in [0, 1).
class Random {
 public:
  explicit Random(uint64_t seed) : s(seed * 6364136223846793005ull + 1442695040888963407ull) {}
  double Next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) * 0x1p-53;
  }
  double In(double lo, double hi) { return lo + (hi - lo) * Next(); }

 private:
  uint64_t s;
};

struct Font {
  std::shared_ptr<kiv::text::FontSource> source;
  std::shared_ptr<kiv::text::Face> face;
  FT_Library library = nullptr;
  FT_Face ftFace = nullptr;
};

// Loaded once; null when the font is missing.
const Font* LoadFont() {
  static const std::unique_ptr<Font> font = []() -> std::unique_ptr<Font> {
    auto f = std::make_unique<Font>();
    auto source = kiv::text::NewFontSourceFromFile(kFont);
    if (!source) return nullptr;
    f->source = *source;
    f->face = f->source->Face(kLabelSize);
    if (FT_Init_FreeType(&f->library) != 0) return nullptr;
    if (FT_New_Face(f->library, kFont, 0, &f->ftFace) != 0) return nullptr;
    return f;
  }();
  return font.get();
}

// What the scenes draw with: the same calls on kiv::Context and on Cairo.
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void Color(double r, double g, double b, double a) = 0;
  // The whole canvas in the colour: a rectangle fill in kiv as its README draws a
  // background, cairo_paint in Cairo.
  virtual void Background() = 0;
  virtual void Clear() = 0;
  // A rectangle as kiv's rounded rectangle of radius 0 (the library's own rectangle).
  virtual void Rect(double x, double y, double w, double h) = 0;
  // A rectangle as four lines, as chart code builds markers.
  virtual void Box(double x, double y, double w, double h) = 0;
  virtual void Circle(double x, double y, double r) = 0;
  virtual void MoveTo(double x, double y) = 0;
  virtual void LineTo(double x, double y) = 0;
  virtual void CubicTo(double ax, double ay, double bx, double by, double x, double y) = 0;
  virtual void Close() = 0;
  virtual void Fill() = 0;
  virtual void Stroke() = 0;
  virtual void LineWidth(double w) = 0;
  // Empty: solid.
  virtual void Dash(std::span<const double> lengths) = 0;
  virtual void Text(const std::string& s, double x, double y, double angle) = 0;
  virtual void Push() = 0;
  virtual void Pop() = 0;
  virtual void Translate(double x, double y) = 0;
  virtual void Scale(double s) = 0;
  virtual int64_t Width() const = 0;
  virtual int64_t Height() const = 0;
};

class KivCanvas final : public Canvas {
 public:
  KivCanvas(int64_t w, int64_t h) : dc(kiv::NewContext(w, h)) {
    if (const Font* f = LoadFont()) dc->SetFont(f->face);
  }
  void Color(double r, double g, double b, double a) override { dc->SetRGBA(r, g, b, a); }
  void Background() override {
    dc->DrawRoundedRectangle(0, 0, static_cast<double>(Width()), static_cast<double>(Height()), 0);
    (void)dc->Fill();
  }
  void Clear() override { dc->Clear(); }
  void Rect(double x, double y, double w, double h) override {
    dc->DrawRoundedRectangle(x, y, w, h, 0);
  }
  void Box(double x, double y, double w, double h) override {
    dc->MoveTo(x, y);
    dc->LineTo(x + w, y);
    dc->LineTo(x + w, y + h);
    dc->LineTo(x, y + h);
    dc->ClosePath();
  }
  void Circle(double x, double y, double r) override { dc->DrawCircle(x, y, r); }
  void MoveTo(double x, double y) override { dc->MoveTo(x, y); }
  void LineTo(double x, double y) override { dc->LineTo(x, y); }
  void CubicTo(double ax, double ay, double bx, double by, double x, double y) override {
    dc->CubicTo(ax, ay, bx, by, x, y);
  }
  void Close() override { dc->ClosePath(); }
  void Fill() override { (void)dc->Fill(); }
  void Stroke() override { (void)dc->Stroke(); }
  void LineWidth(double w) override { dc->SetLineWidth(w); }
  void Dash(std::span<const double> lengths) override {
    if (lengths.empty()) {
      dc->ClearDash();
    } else {
      (void)dc->SetDash(lengths);
    }
  }
  void Text(const std::string& s, double x, double y, double angle) override {
    if (angle == 0) {
      dc->DrawString(s, x, y);
      return;
    }
    dc->Push();
    dc->Translate(x, y);
    dc->Rotate(angle);
    dc->DrawString(s, 0, 0);
    dc->Pop();
  }
  void Push() override { dc->Push(); }
  void Pop() override { dc->Pop(); }
  void Translate(double x, double y) override { dc->Translate(x, y); }
  void Scale(double s) override { dc->Scale(s, s); }
  int64_t Width() const override { return dc->Width(); }
  int64_t Height() const override { return dc->Height(); }
  // Read through a const pixmap: the non-const Data() would forget which pixels are clear.
  std::span<const uint8_t> Pixels() const { return std::as_const(*dc->ResizeTarget()).Data(); }

 private:
  std::unique_ptr<kiv::Context> dc;
};

class CairoCanvas final : public Canvas {
 public:
  CairoCanvas(int64_t w, int64_t h)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w),
                                           static_cast<int>(h))),
        cr(cairo_create(surface)),
        w(w),
        h(h) {
    if (const Font* f = LoadFont()) {
      face = cairo_ft_font_face_create_for_ft_face(f->ftFace, 0);
      cairo_set_font_face(cr, face);
      cairo_set_font_size(cr, kLabelSize);
    }
  }
  ~CairoCanvas() override {
    cairo_destroy(cr);
    if (face != nullptr) cairo_font_face_destroy(face);
    cairo_surface_destroy(surface);
  }
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;
  void Color(double r, double g, double b, double a) override {
    cairo_set_source_rgba(cr, r, g, b, a);
  }
  void Background() override { cairo_paint(cr); }
  void Clear() override {
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  void Rect(double x, double y, double rw, double rh) override {
    cairo_rectangle(cr, x, y, rw, rh);
  }
  void Box(double x, double y, double bw, double bh) override {
    cairo_rectangle(cr, x, y, bw, bh);
  }
  void Circle(double x, double y, double r) override {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, r, 0, 2 * std::numbers::pi);
  }
  void MoveTo(double x, double y) override { cairo_move_to(cr, x, y); }
  void LineTo(double x, double y) override { cairo_line_to(cr, x, y); }
  void CubicTo(double ax, double ay, double bx, double by, double x, double y) override {
    cairo_curve_to(cr, ax, ay, bx, by, x, y);
  }
  void Close() override { cairo_close_path(cr); }
  void Fill() override { cairo_fill(cr); }
  void Stroke() override { cairo_stroke(cr); }
  void LineWidth(double lw) override { cairo_set_line_width(cr, lw); }
  void Dash(std::span<const double> lengths) override {
    cairo_set_dash(cr, lengths.data(), static_cast<int>(lengths.size()), 0);
  }
  void Text(const std::string& s, double x, double y, double angle) override {
    if (angle == 0) {
      cairo_move_to(cr, x, y);
      cairo_show_text(cr, s.c_str());
      return;
    }
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_rotate(cr, angle);
    cairo_move_to(cr, 0, 0);
    cairo_show_text(cr, s.c_str());
    cairo_restore(cr);
  }
  void Push() override { cairo_save(cr); }
  void Pop() override { cairo_restore(cr); }
  void Translate(double x, double y) override { cairo_translate(cr, x, y); }
  void Scale(double s) override { cairo_scale(cr, s, s); }
  int64_t Width() const override { return w; }
  int64_t Height() const override { return h; }
  void Finish() { cairo_surface_flush(surface); }

 private:
  cairo_surface_t* surface;
  cairo_t* cr;
  cairo_font_face_t* face = nullptr;
  int64_t w, h;
};

// ---- Scenes ----

struct PlotArea {
  double x, y, w, h;
};

PlotArea PlotOf(const Canvas& c) {
  const auto w = static_cast<double>(c.Width()), h = static_cast<double>(c.Height());
  return {60, 20, w - 80, h - 70};
}

// White page and a light plot area.
void Page(Canvas& c) {
  c.Color(1, 1, 1, 1);
  c.Background();
  const PlotArea p = PlotOf(c);
  c.Color(0.97, 0.97, 0.98, 1);
  c.Rect(p.x, p.y, p.w, p.h);
  c.Fill();
}

// Grid lines at data-mapped (fractional) places, dashed or solid, one stroke each.
void Grid(Canvas& c, bool dashed) {
  const PlotArea p = PlotOf(c);
  const int nx = static_cast<int>(p.w / 40), ny = static_cast<int>(p.h / 40);
  const double dash[] = {3, 3};
  c.LineWidth(1);
  c.Color(0.75, 0.75, 0.78, 1);
  if (dashed) c.Dash(dash);
  for (int i = 1; i < nx; ++i) {
    const double x = p.x + p.w * i / nx;
    c.MoveTo(x, p.y);
    c.LineTo(x, p.y + p.h);
    c.Stroke();
  }
  for (int i = 1; i < ny; ++i) {
    const double y = p.y + p.h * i / ny;
    c.MoveTo(p.x, y);
    c.LineTo(p.x + p.w, y);
    c.Stroke();
  }
  if (dashed) c.Dash({});
}

// Axes on the plot's left and bottom sides with a tick at every grid line.
void Axes(Canvas& c) {
  const PlotArea p = PlotOf(c);
  const int nx = static_cast<int>(p.w / 40), ny = static_cast<int>(p.h / 40);
  c.LineWidth(1);
  c.Color(0.1, 0.1, 0.1, 1);
  c.MoveTo(p.x, p.y);
  c.LineTo(p.x, p.y + p.h);
  c.LineTo(p.x + p.w, p.y + p.h);
  c.Stroke();
  for (int i = 0; i <= nx; ++i) {
    const double x = p.x + p.w * i / nx;
    c.MoveTo(x, p.y + p.h);
    c.LineTo(x, p.y + p.h + 5);
    c.Stroke();
  }
  for (int i = 0; i <= ny; ++i) {
    const double y = p.y + p.h * i / ny;
    c.MoveTo(p.x - 5, y);
    c.LineTo(p.x, y);
    c.Stroke();
  }
}

void GridScene(Canvas& c) {
  Page(c);
  Grid(c, /*dashed=*/true);
  Axes(c);
}

// n labels: every tenth rotated by -45 degrees, along the axes and over the plot, and a
// -90 degree axis title.
void LabelsScene(Canvas& c, int n) {
  GridScene(c);
  const PlotArea p = PlotOf(c);
  Random r(7);
  c.Color(0.15, 0.15, 0.2, 1);
  char text[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(text, sizeof text, "%.1f", r.In(-1000, 1000));
    double x = 0, y = 0;
    switch (i % 3) {
      case 0: x = p.x + r.Next() * p.w, y = p.y + p.h + 18; break;   // below the axis
      case 1: x = 8, y = p.y + r.Next() * p.h; break;                 // left of it
      default: x = p.x + r.Next() * p.w, y = p.y + r.Next() * p.h;  // over the plot
    }
    c.Text(text, x, y, i % 10 == 0 ? -std::numbers::pi / 4 : 0);
  }
  c.Text("Measured value (units)", 20, p.y + p.h / 2 + 60, -std::numbers::pi / 2);
}

void BarsScene(Canvas& c) {
  Page(c);
  Grid(c, /*dashed=*/false);
  const PlotArea p = PlotOf(c);
  Random r(3);
  c.Color(0.2, 0.45, 0.85, 0.6);
  const double step = p.w / 1000, base = p.y + p.h;
  for (int i = 0; i < 1000; ++i) {
    const double h = std::min(p.h, r.In(20, 700));
    c.Rect(p.x + step * i, base - h, 0.9, h);
    c.Fill();
  }
  Axes(c);
}

void SquaresScene(Canvas& c, int n, double alpha) {
  c.Color(1, 1, 1, 1);
  c.Background();
  Random r(11);
  const double colours[3][3] = {{0.85, 0.3, 0.2}, {0.2, 0.55, 0.3}, {0.25, 0.35, 0.8}};
  const auto w = static_cast<double>(c.Width()), h = static_cast<double>(c.Height());
  for (int i = 0; i < n; ++i) {
    if (i % (n / 3) == 0) {
      const double* k = colours[(i / (n / 3)) % 3];
      c.Color(k[0], k[1], k[2], alpha);
    }
    const double s = r.In(3, 8);
    c.Box(r.In(0, w - s), r.In(0, h - s), s, s);
    c.Fill();
  }
}

// 50 x 50 cells coloured by value; whole: 16 px on whole pixels from (8, 8).
void HeatmapScene(Canvas& c, bool whole) {
  c.Color(1, 1, 1, 1);
  c.Background();
  Random r(5);
  const double side = whole ? 16 : 15.37, origin = whole ? 8 : 8.3;
  for (int j = 0; j < 50; ++j) {
    for (int i = 0; i < 50; ++i) {
      const double v = r.Next();
      c.Color(v, 0.3 + 0.4 * v, 1 - v, 1);
      c.Rect(origin + side * i, origin + side * j, side, side);
      c.Fill();
    }
  }
}

void CirclesScene(Canvas& c) {
  Page(c);
  Random r(13);
  const PlotArea p = PlotOf(c);
  c.Color(0.8, 0.3, 0.3, 0.7);
  for (int i = 0; i < 1000; ++i) {
    c.Circle(p.x + r.Next() * p.w, p.y + r.Next() * p.h, r.In(8, 12));
    c.Fill();
  }
}

// A series of 1,000 points with x from 1e6, magnified about a point near its middle:
// grid lines, the line and a square marker per point, all sized for the device.
void ZoomScene(Canvas& c, double scale) {
  c.Color(1, 1, 1, 1);
  c.Background();
  Random r(17);
  std::vector<double> ys(1000);
  double y = 300;
  for (double& v : ys) v = y += r.In(-6, 6);
  const double x0 = 1e6, focusX = x0 + 500.3, focusY = ys[500];
  const auto w = static_cast<double>(c.Width()), h = static_cast<double>(c.Height());
  c.Push();
  c.Translate(w / 2, h / 2);
  c.Scale(scale);
  c.Translate(-focusX, -focusY);
  c.LineWidth(1 / scale);
  c.Color(0.8, 0.8, 0.82, 1);
  for (int i = 0; i <= 100; ++i) {
    c.MoveTo(x0 + 10 * i, 0);
    c.LineTo(x0 + 10 * i, 700);
    c.Stroke();
  }
  for (int i = 0; i <= 70; ++i) {
    c.MoveTo(x0, 10 * i);
    c.LineTo(x0 + 1000, 10 * i);
    c.Stroke();
  }
  c.LineWidth(1.5 / scale);
  c.Color(0.2, 0.3, 0.7, 1);
  c.MoveTo(x0, ys[0]);
  for (size_t i = 1; i < ys.size(); ++i) c.LineTo(x0 + static_cast<double>(i), ys[i]);
  c.Stroke();
  c.Color(0.8, 0.3, 0.1, 1);
  const double m = 4 / scale;
  for (size_t i = 0; i < ys.size(); ++i) {
    c.Box(x0 + static_cast<double>(i) - m / 2, ys[i] - m / 2, m, m);
    c.Fill();
  }
  c.Pop();
}

void LinesScene(Canvas& c, double width) {
  Page(c);
  const PlotArea p = PlotOf(c);
  Random r(19);
  c.LineWidth(width);
  c.Color(0.1, 0.4, 0.7, 1);
  double y = p.y + p.h / 2;
  c.MoveTo(p.x, y);
  for (int i = 1; i < 1000; ++i) {
    y = std::clamp(y + r.In(-15, 15), p.y, p.y + p.h);
    c.LineTo(p.x + p.w * i / 999, y);
  }
  c.Stroke();
}

void SegmentsScene(Canvas& c) {
  Page(c);
  const PlotArea p = PlotOf(c);
  Random r(23);
  c.LineWidth(1);
  c.Color(0.3, 0.3, 0.6, 1);
  for (int i = 0; i < 10000; ++i) {
    const double x = p.x + r.Next() * (p.w - 20), y = p.y + r.Next() * (p.h - 20);
    c.MoveTo(x, y);
    c.LineTo(x + r.In(-10, 10), y + r.In(-10, 10));
  }
  c.Stroke();
}

enum class LayerShape { Rect, Circle, Quarter };

// The first layer of a frame: the canvas cleared, then one opaque shape on half of it.
void LayerScene(Canvas& c, LayerShape shape) {
  c.Clear();
  const auto w = static_cast<double>(c.Width()), h = static_cast<double>(c.Height());
  c.Color(0.3, 0.5, 0.7, 1);
  switch (shape) {
    case LayerShape::Rect: c.Rect(0, 0, w / 2, h); break;
    case LayerShape::Circle: c.Circle(w / 2, h / 2, std::sqrt(w * h / 2 / std::numbers::pi)); break;
    case LayerShape::Quarter: {
      // A quarter disc of the same area about the top left corner.
      const double r = std::sqrt(2 * w * h / std::numbers::pi), k = 0.5522847498 * r;
      c.MoveTo(0, 0);
      c.LineTo(r, 0);
      c.CubicTo(r, k, k, r, 0, r);
      c.Close();
      break;
    }
  }
  c.Fill();
}

void ClearScene(Canvas& c) { c.Clear(); }

struct Scene {
  std::string name;
  int64_t w, h;
  std::function<void(Canvas&)> draw;
  bool text = false;
};

std::vector<Scene> Scenes() {
  std::vector<Scene> s;
  for (const auto& [w, h] : {std::pair{1200, 800}, std::pair{2400, 1600}}) {
    s.push_back({"bars/" + std::to_string(w) + "x" + std::to_string(h), w, h, BarsScene});
  }
  for (const auto& [w, h] : {std::pair{800, 600}, std::pair{1600, 1200}}) {
    s.push_back({"grid/" + std::to_string(w) + "x" + std::to_string(h), w, h, GridScene});
  }
  s.push_back({"labels300/800x600", 800, 600, [](Canvas& c) { LabelsScene(c, 300); }, true});
  s.push_back({"labels2000/1600x1200", 1600, 1200, [](Canvas& c) { LabelsScene(c, 2000); }, true});
  for (const int n : {10000, 100000}) {
    for (const double a : {1.0, 0.3}) {
      s.push_back({"squares" + std::to_string(n / 1000) + "k/" + (a == 1 ? "opaque" : "alpha30"),
                   1200, 800, [n, a](Canvas& c) { SquaresScene(c, n, a); }});
    }
  }
  s.push_back({"heatmap/whole16", 816, 816, [](Canvas& c) { HeatmapScene(c, true); }});
  s.push_back({"heatmap/fractional", 784, 784, [](Canvas& c) { HeatmapScene(c, false); }});
  s.push_back({"circles1k", 1200, 800, CirclesScene});
  for (const double scale : {100.0, 1000.0}) {
    s.push_back({"zoom" + std::to_string(static_cast<int>(scale)), 1200, 800,
                 [scale](Canvas& c) { ZoomScene(c, scale); }});
  }
  for (const double width : {1.0, 2.0, 3.0}) {
    s.push_back({"lines1k/w" + std::to_string(static_cast<int>(width)), 1200, 800,
                 [width](Canvas& c) { LinesScene(c, width); }});
  }
  s.push_back({"segments10k", 1200, 800, SegmentsScene});
  for (const auto& [w, h] : {std::pair{1024, 1024}, std::pair{1920, 1080}}) {
    const std::string size = std::to_string(w);
    s.push_back({"layer/rect/" + size, w, h, [](Canvas& c) { LayerScene(c, LayerShape::Rect); }});
    s.push_back({"layer/circle/" + size, w, h, [](Canvas& c) { LayerScene(c, LayerShape::Circle); }});
    s.push_back({"layer/quarter/" + size, w, h, [](Canvas& c) { LayerScene(c, LayerShape::Quarter); }});
    s.push_back({"clear/" + size, w, h, ClearScene});
  }
  return s;
}

void BM_Kiv(benchmark::State& state, const Scene& scene) {
  if (scene.text && LoadFont() == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  KivCanvas c(scene.w, scene.h);
  for (auto _ : state) {
    scene.draw(c);
    benchmark::DoNotOptimize(c.Pixels().data());
  }
}

#if defined(CHART_BENCH_LINKED)
void BM_Cairo(benchmark::State& state, const Scene& scene) {
  if (scene.text && LoadFont() == nullptr) return state.SkipWithError("DejaVu Sans is not installed");
  CairoCanvas c(scene.w, scene.h);
  for (auto _ : state) {
    scene.draw(c);
    c.Finish();
  }
}
#endif

// FNV-1a of each scene's kiv pixels after one drawing.
int PrintHashes(const std::vector<Scene>& scenes) {
  for (const Scene& scene : scenes) {
    KivCanvas c(scene.w, scene.h);
    scene.draw(c);
    uint64_t h = 14695981039346656037ull;
    for (const uint8_t b : c.Pixels()) h = (h ^ b) * 1099511628211ull;
    std::printf("%-24s %016llx\n", scene.name.c_str(), static_cast<unsigned long long>(h));
  }
  return 0;
}

#if defined(CHART_BENCH_LINKED)
// Runs the sibling program linked with kiv alone on the same arguments and reads its
// times ("<case> <time>" lines) into times["alone/<case>"].
void RunAlone(int argc, char** argv, std::map<std::string, double>& times) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = 0;
  std::string cmd = std::string(self) + "_alone";
  // Its times come back on its output: a file of this program's own is not shared.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_out", 15) == 0) continue;
    cmd += " '" + std::string(argv[i]) + "'";
  }
  std::fflush(stdout);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return;
  char line[512], name[400];
  double t = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::sscanf(line, "time %399s %lf", name, &t) == 2) times[std::string("alone/") + name] = t;
  }
  if (pclose(p) != 0) std::fprintf(stderr, "chart_bench_alone failed: %s\n", cmd.c_str());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Scene> scenes = Scenes();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hash") == 0) return PrintHashes(scenes);
  }
  // Seven repetitions and their medians unless asked otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=7", minTime = "--benchmark_min_time=0.05";
  bool hasReps = false, hasMin = false;
  for (int i = 1; i < argc; ++i) {
    hasReps = hasReps || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    hasMin = hasMin || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  }
  if (!hasReps) args.push_back(reps.data());
  if (!hasMin) args.push_back(minTime.data());
  int n = static_cast<int>(args.size());

  std::vector<std::string> names;
  for (const Scene& scene : scenes) {
    names.push_back(scene.name);
    benchmark::RegisterBenchmark((std::string(kSide) + "/" + scene.name).c_str(), BM_Kiv, scene)
        ->Unit(benchmark::kMillisecond);
#if defined(CHART_BENCH_LINKED)
    benchmark::RegisterBenchmark(("cairo/" + scene.name).c_str(), BM_Cairo, scene)
        ->Unit(benchmark::kMillisecond);
#endif
  }
  benchmark::Initialize(&n, args.data());
#if defined(CHART_BENCH_LINKED)
  bench::RatioReporter reporter;
#else
  // Only the times, for the linked program that runs this one.
  bench::RatioReporter reporter(/*real_time=*/false, /*quiet=*/true);
#endif
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
#if defined(CHART_BENCH_LINKED)
  std::map<std::string, double> times = reporter.Times();
  RunAlone(argc, argv, times);
  std::printf("\n%-24s %10s %10s %10s %12s %12s %14s\n", "scene", "cairo ms", "alone ms",
              "linked ms", "cairo/alone", "cairo/linked", "linked/alone");
  const auto get = [&](const std::string& k) {
    const auto it = times.find(k);
    return it == times.end() ? NAN : it->second;
  };
  for (const std::string& s : names) {
    const double c = get("cairo/" + s), a = get("alone/" + s), l = get("linked/" + s);
    if (std::isnan(c) && std::isnan(l)) continue;
    std::printf("%-24s %10.3f %10.3f %10.3f %12.2f %12.2f %14.2f\n", s.c_str(), c, a, l, c / a,
                c / l, l / a);
  }
  std::printf("cairo/x above 1: kiv is faster; linked/alone: the cost of linking kiv_gpu\n");
#else
  for (const auto& [name, t] : reporter.Times()) {
    if (name.starts_with("alone/")) std::printf("time %s %.6f\n", name.c_str() + 6, t);
  }
#endif
  return 0;
}
