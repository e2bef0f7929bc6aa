// Chart scenes as a data-visualisation program draws them, through one interface with a
// kiv::Context behind it (KivCanvas) or another library: the chart benchmark draws them
// beside Cairo, and a test draws them under the sanitizers with kiv linked either way and
// checks their pixels.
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
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kiv/context.h"
#include "kiv/text/face.h"
#include "kiv/text/font_source.h"

namespace chart {

inline constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr double kLabelSize = 11;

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

// The label face, loaded once; null when the font is missing.
inline std::shared_ptr<kiv::text::Face> KivFace() {
  static const std::shared_ptr<kiv::text::Face> face = []() -> std::shared_ptr<kiv::text::Face> {
    auto source = kiv::text::NewFontSourceFromFile(kFont);
    if (!source) return nullptr;
    return (*source)->Face(kLabelSize);
  }();
  return face;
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
    if (const std::shared_ptr<kiv::text::Face> face = KivFace()) dc->SetFont(face);
  }
  void Color(double r, double g, double b, double a) override { dc->SetRGBA(r, g, b, a); }
  void Background() override {
    dc->DrawRoundedRectangle(0, 0, static_cast<double>(Width()), static_cast<double>(Height()), 0);
    Fill();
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
  void Fill() override { note(dc->Fill(), "Fill"); }
  void Stroke() override { note(dc->Stroke(), "Stroke"); }
  void LineWidth(double w) override { dc->SetLineWidth(w); }
  void Dash(std::span<const double> lengths) override {
    if (lengths.empty()) {
      dc->ClearDash();
    } else {
      note(dc->SetDash(lengths), "SetDash");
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
  // The first call that failed, with its error; empty while none has.
  const std::string& Failure() const { return failure; }

 private:
  void note(const base::Status& st, const char* call) {
    if (!st && failure.empty()) failure = std::string(call) + ": " + st.error().Message();
  }

  std::unique_ptr<kiv::Context> dc;
  std::string failure;
};

// FNV-1a of a scene's pixels.
inline uint64_t PixelHash(std::span<const uint8_t> pixels) {
  uint64_t h = 14695981039346656037ull;
  for (const uint8_t b : pixels) h = (h ^ b) * 1099511628211ull;
  return h;
}

struct PlotArea {
  double x, y, w, h;
};

inline PlotArea PlotOf(const Canvas& c) {
  const auto w = static_cast<double>(c.Width()), h = static_cast<double>(c.Height());
  return {60, 20, w - 80, h - 70};
}

// White page and a light plot area.
inline void Page(Canvas& c) {
  c.Color(1, 1, 1, 1);
  c.Background();
  const PlotArea p = PlotOf(c);
  c.Color(0.97, 0.97, 0.98, 1);
  c.Rect(p.x, p.y, p.w, p.h);
  c.Fill();
}

// Grid lines at data-mapped (fractional) places, dashed or solid, one stroke each.
inline void Grid(Canvas& c, bool dashed) {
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
inline void Axes(Canvas& c) {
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

inline void GridScene(Canvas& c) {
  Page(c);
  Grid(c, /*dashed=*/true);
  Axes(c);
}

// n labels: every tenth rotated by -45 degrees, along the axes and over the plot, and a
// -90 degree axis title.
inline void LabelsScene(Canvas& c, int n) {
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

inline void BarsScene(Canvas& c) {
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

inline void SquaresScene(Canvas& c, int n, double alpha) {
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
inline void HeatmapScene(Canvas& c, bool whole) {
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

inline void CirclesScene(Canvas& c) {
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
inline void ZoomScene(Canvas& c, double scale) {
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

inline void LinesScene(Canvas& c, double width) {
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

inline void SegmentsScene(Canvas& c) {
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
inline void LayerScene(Canvas& c, LayerShape shape) {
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

inline void ClearScene(Canvas& c) { c.Clear(); }

struct Scene {
  std::string name;
  int64_t w, h;
  std::function<void(Canvas&)> draw;
  bool text = false;
};

inline std::vector<Scene> Scenes() {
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

}  // namespace chart
