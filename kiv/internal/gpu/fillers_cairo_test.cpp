// Fills a set of scenes through the software renderer with each coverage filler forced,
// and compares the pixels with Cairo's image backend and with the renderer's own
// analytic filler. Images go to TEST_OUTPUT_DIR/kiv-gpu/filler_*.png.
//
// Bounds, as for the renderer itself: pixels in a flat region of the reference (a 3 x 3
// neighbourhood of one value) match exactly; edge pixels differ by at most what four
// sub-scanlines per pixel and curve approximation allow. Against the analytic filler,
// which computes the same exact areas, edges differ by a few levels of rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kiv/internal/gpu/fillers.h"
#include "kiv/internal/gpu/testing/gpu_testing.h"
#include "kiv/software_renderer.h"

namespace kiv::internal::gpu {
namespace {

constexpr int kSize = 160;
constexpr RGBA kColor{0.2, 0.4, 0.8, 1};
constexpr int kMaxCairoEdgeDiff = 40;
constexpr int kMaxAnalyticEdgeDiff = 4;

struct Scene {
  std::string name;
  kiv::Path path;
  FillRule rule = FillRule::NonZero;
  double strokeWidth = 0;  // a stroke when above 0
  // Only straight edges that do not cross: both fillers compute the same exact areas.
  // Curves are flattened differently (each within 0.1 pixel), and where an outline
  // crosses itself inside a pixel Cairo folds each region's winding before summing.
  bool straight = true;
};

kiv::Path Poly(std::initializer_list<Point> pts) {
  kiv::Path p = NewPath();
  for (const Point& q : pts) {
    if (p.isEmpty()) {
      p.MoveTo(q.X, q.Y);
    } else {
      p.LineTo(q.X, q.Y);
    }
  }
  p.Close();
  return p;
}

std::vector<Scene> Scenes() {
  std::vector<Scene> s;
  s.push_back({"convex", Poly({{30, 20}, {130, 35}, {145, 110}, {80, 145}, {15, 90}})});
  s.push_back({"concave", Poly({{20, 20}, {140, 30}, {70, 70}, {130, 140}, {25, 120}, {50, 75}})});
  kiv::Path nested = Poly({{10, 10}, {150, 10}, {150, 150}, {10, 150}});
  for (const Point& p :
       {Point{40.5, 40.25}, Point{40.5, 120.75}, Point{120.25, 120.75}, Point{120.25, 40.25}}) {
    if (p.Y == 40.25 && p.X == 40.5) {
      nested.MoveTo(p.X, p.Y);
    } else {
      nested.LineTo(p.X, p.Y);
    }
  }
  nested.Close();
  s.push_back({"nested_squares", nested});
  s.push_back({"nested_squares_evenodd", nested, FillRule::EvenOdd});
  kiv::Path quads = NewPath();
  quads.MoveTo(20, 140);
  quads.QuadraticTo(40, 10, 80, 80);
  quads.QuadraticTo(120, 150, 145, 20);
  quads.QuadraticTo(150, 150, 20, 140);
  s.push_back({"quadratics", quads, FillRule::NonZero, 0, false});
  kiv::Path circle = NewPath();
  circle.Circle(80, 80, 55.3);
  s.push_back({"circle", circle, FillRule::NonZero, 0, false});
  kiv::Path cubic = NewPath();
  cubic.MoveTo(10, 150);
  cubic.CubicTo(40, 60, 120, 200, 150, 100);
  cubic.CubicTo(100, 130, 60, 110, 10, 150);
  s.push_back({"cubic", cubic, FillRule::NonZero, 0, false});
  s.push_back({"partly_outside", Poly({{-40, 30}, {120, -50}, {210, 100}, {60, 230}})});
  kiv::Path big = NewPath();
  big.Circle(150, 150, 90);
  s.push_back({"circle_outside", big, FillRule::NonZero, 0, false});
  kiv::Path star = NewPath();
  for (int i = 0; i < 5; ++i) {
    const double a = -kPi / 2 + i * 4 * kPi / 5;
    if (i == 0) {
      star.MoveTo(80 + 70 * std::cos(a), 85 + 70 * std::sin(a));
    } else {
      star.LineTo(80 + 70 * std::cos(a), 85 + 70 * std::sin(a));
    }
  }
  star.Close();
  s.push_back({"star_evenodd", star, FillRule::EvenOdd, 0, false});
  kiv::Path zigzag = NewPath();
  zigzag.MoveTo(20, 40);
  zigzag.LineTo(60, 120);
  zigzag.LineTo(90, 30);
  zigzag.LineTo(140, 110);
  s.push_back({"stroke_wide", zigzag, FillRule::NonZero, 14, false});
  s.push_back({"stroke_thin", circle, FillRule::NonZero, 1.5, false});
  return s;
}

// Premultiplied RGBA bytes of the scene filled by Cairo.
std::vector<uint8_t> RenderCairo(const Scene& s) {
  return ::kiv::internal::gpu::testing::CairoFill(kSize, kSize, s.path, s.rule, kColor).rgba;
}

std::vector<uint8_t> RenderKiv(const Scene& s, RasterizerMode mode) {
  Pixmap pm = NewPixmap(kSize, kSize);
  SoftwareRenderer r(kSize, kSize);
  r.SetRasterizerMode(mode);
  Paint paint = NewPaint();
  paint.SetBrush(SolidBrush{kColor});
  paint.FillRule = s.rule;
  paint.LineWidth = s.strokeWidth;
  paint.LineJoin = LineJoin::Round;
  paint.TransformScale = 1;
  EXPECT_TRUE(
      (s.strokeWidth > 0 ? r.Stroke(pm, s.path, paint) : r.Fill(pm, s.path, paint)).has_value());
  return {pm.Data().begin(), pm.Data().end()};
}

// Writes premultiplied RGBA bytes as TEST_OUTPUT_DIR/kiv-gpu/filler_<name>.png.
void WritePng(const std::string& name, std::vector<uint8_t> rgba) {
  ::kiv::internal::gpu::testing::Image img(kSize, kSize);
  img.rgba = std::move(rgba);
  ::kiv::internal::gpu::testing::WritePNG("filler_" + name, img);
}

struct Diff {
  int flat = 0, edge = 0, edgeX = -1, edgeY = -1;
  double mean = 0;
};

// Largest channel differences from the reference, split by whether the reference is
// flat around the pixel.
Diff Compare(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& ref) {
  const auto px = [&](int x, int y) {
    x = std::clamp(x, 0, kSize - 1);
    y = std::clamp(y, 0, kSize - 1);
    uint32_t v;
    std::memcpy(&v, &ref[static_cast<size_t>((y * kSize + x) * 4)], 4);
    return v;
  };
  Diff d;
  double sum = 0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int m = 0;
      for (size_t c = 0; c < 4; ++c) {
        const size_t i = static_cast<size_t>((y * kSize + x) * 4) + c;
        m = std::max(m, std::abs(ours[i] - ref[i]));
        sum += std::abs(ours[i] - ref[i]);
      }
      bool flat = true;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) flat = flat && px(x + dx, y + dy) == px(x, y);
      }
      if (flat) {
        d.flat = std::max(d.flat, m);
      } else if (m > d.edge) {
        d.edge = m;
        d.edgeX = x;
        d.edgeY = y;
      }
    }
  }
  d.mean = sum / (kSize * kSize * 4);
  return d;
}

TEST(FillersCairoTest, EveryScene) {
  RegisterCoverageFiller(std::make_shared<AdaptiveFiller>());
  const struct {
    RasterizerMode mode;
    const char* name;
  } fillers[] = {{RasterizerMode::SparseStrips, "sparse"},
                 {RasterizerMode::TileCompute, "compute"}};
  for (const Scene& s : Scenes()) {
    const std::vector<uint8_t> analytic = RenderKiv(s, RasterizerMode::Analytic);
    // Strokes and self-crossing outlines are compared with the analytic filler only.
    const bool crosses = s.strokeWidth > 0 || s.name == "star_evenodd";
    const std::vector<uint8_t> cairo = crosses ? std::vector<uint8_t>{} : RenderCairo(s);
    if (!cairo.empty()) WritePng(s.name + "_cairo", cairo);
    for (const auto& f : fillers) {
      const std::vector<uint8_t> ours = RenderKiv(s, f.mode);
      WritePng(s.name + "_" + f.name, ours);
      const Diff a = Compare(ours, analytic);
      std::printf("%-24s %-8s vs analytic: edge %3d at (%3d, %3d), mean %.4f", s.name.c_str(),
                  f.name, a.edge, a.edgeX, a.edgeY, a.mean);
      EXPECT_EQ(a.flat, 0) << s.name << "/" << f.name;
      EXPECT_LE(a.edge, s.straight ? kMaxAnalyticEdgeDiff : kMaxCairoEdgeDiff)
          << s.name << "/" << f.name;
      if (!cairo.empty()) {
        const Diff c = Compare(ours, cairo);
        std::printf("  vs Cairo: edge %3d at (%3d, %3d), mean %.4f", c.edge, c.edgeX, c.edgeY,
                    c.mean);
        EXPECT_EQ(c.flat, 0) << s.name << "/" << f.name;
        EXPECT_LE(c.edge, kMaxCairoEdgeDiff) << s.name << "/" << f.name;
        EXPECT_LE(c.mean, 0.25) << s.name << "/" << f.name;
      }
      std::printf("\n");
    }
  }
}

}  // namespace
}  // namespace kiv::internal::gpu
