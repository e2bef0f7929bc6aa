// Fills, strokes and dashes the same path sets, dashes one line mostly off the target and
// one with a pattern far finer than a pixel, draws a user interface of clipped cards and
// big flat fills (translucent and opaque shapes covering most of 1024 and 1920 pixel
// square targets), with the software renderer and with Cairo's image backend in one run,
// into 800 x 600 and 1920 x 1080 targets, and prints for each case the throughput ratio (Cairo's CPU time per
// iteration over ours: above 1 means faster; CPU time, as both peers run on one thread and a
// shared machine's load skews wall time). Beside the opaque fill covering the target it
// times the floor, every pixel stored once by a plain loop, and prints Cairo's time over it.
//
//   build/<dir>/bench/raster_bench [--benchmark_min_time=0.2] [--benchmark_repetitions=5]
//   build/<dir>/bench/raster_bench --hash   (one line per case: a hash of the drawn pixels,
//                                           to check that speed work draws the same)
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <malloc.h>

#include <functional>
#include <memory>
#include <numbers>
#include <optional>

#include "bench/ratio_reporter.h"
#include "kiv/context.h"
#include "kiv/software_renderer.h"

namespace {

using kiv::Path;

// MillionPoints, RandomSegments and SubPixel are the coverage fillers' stress cases: one path
// of a million points, one of 100,000 segments between random points, and one of 10,000
// shapes under a pixel. The Translucent sets are drawn one by one, each path in its own
// colour with alpha 0.3 to 1 (see MakeStyles): 2,000 circles of radius 2 to 40, 300
// self-crossing polygons of 3 to 15 vertices over 10 to 200 pixels that alternate the
// non-zero and even-odd rules, and 300 closed blobs of six quadratic and cubic segments
// over 10 to 150 pixels.
enum class Set {
  SmallShapes,
  LargeComplex,
  Glyphs,
  MillionPoints,
  RandomSegments,
  SubPixel,
  TranslucentCircles,
  TranslucentPolygons,
  TranslucentBlobs
};
constexpr const char* kSetNames[] = {"small_shapes",       "large_complex",
                                     "glyphs",             "million_points",
                                     "random_segments",    "subpixel",
                                     "translucent_circles", "translucent_polygons",
                                     "translucent_blobs"};
constexpr int kSizes[][2] = {{800, 600}, {1920, 1080}};

// One glyph-like outline of about `em` pixels: an "o" (two opposite rings of quadratics),
// an "l" with a rounded foot or an "e"-like bowl with a bar, at (x, y) on the baseline.
void AddGlyph(Path& p, int kind, double x, double y, double em) {
  const double r = em * 0.3, t = em * 0.08;
  const auto ring = [&](double cx, double cy, double rx, double ry, bool reverse) {
    const double s = reverse ? -1 : 1;
    p.MoveTo(cx + rx, cy);
    p.QuadraticTo(cx + rx, cy + s * ry, cx, cy + s * ry);
    p.QuadraticTo(cx - rx, cy + s * ry, cx - rx, cy);
    p.QuadraticTo(cx - rx, cy - s * ry, cx, cy - s * ry);
    p.QuadraticTo(cx + rx, cy - s * ry, cx + rx, cy);
    p.Close();
  };
  switch (kind % 3) {
    case 0:
      ring(x + r, y - r, r, r, false);
      ring(x + r, y - r, r - t, r - t, true);
      break;
    case 1:
      p.MoveTo(x, y - em * 0.75);
      p.LineTo(x + t * 1.5, y - em * 0.75);
      p.LineTo(x + t * 1.5, y - t);
      p.QuadraticTo(x + t * 1.5, y - t * 0.4, x + t * 3, y - t * 0.4);
      p.LineTo(x + t * 3, y);
      p.QuadraticTo(x, y, x, y - t * 1.5);
      p.Close();
      break;
    default:
      ring(x + r, y - r, r, r, false);
      ring(x + r, y - r, r - t, r - t, true);
      p.MoveTo(x + t, y - r - t / 2);
      p.LineTo(x + 2 * r - t, y - r - t / 2);
      p.LineTo(x + 2 * r - t, y - r + t / 2);
      p.LineTo(x + t, y - r + t / 2);
      p.Close();
      break;
  }
}

// The paths of a set, laid out over a width x height target; the same for both peers.
std::vector<Path> MakePaths(Set set, int width, int height) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> ux(0, width), uy(0, height), u01(0, 1);
  std::vector<Path> paths;
  switch (set) {
    case Set::SmallShapes:
      for (int i = 0; i < 400; ++i) {
        Path p = kiv::NewPath();
        const double x = ux(rng), y = uy(rng), s = 4 + 12 * u01(rng);
        switch (i % 4) {
          case 0:
            p.Circle(x, y, s);
            break;
          case 1:
            p.Rectangle(x, y, s * 1.7, s);
            break;
          case 2:
            p.RoundedRectangle(x, y, s * 2, s * 1.3, s * 0.3);
            break;
          default:
            p.MoveTo(x, y);
            p.LineTo(x + s * 1.5, y + s * 0.3);
            p.LineTo(x + s * 0.4, y + s * 1.4);
            p.Close();
            break;
        }
        paths.push_back(std::move(p));
      }
      break;
    case Set::LargeComplex: {
      const double cx = width / 2.0, cy = height / 2.0, R = std::min(width, height) * 0.45;
      Path star = kiv::NewPath();  // a 97-pointed self-crossing star
      for (int i = 0; i < 97; ++i) {
        const double a = i * 2 * kiv::kPi * 48 / 97;
        if (i == 0) {
          star.MoveTo(cx + R * std::cos(a), cy + R * std::sin(a));
        } else {
          star.LineTo(cx + R * std::cos(a), cy + R * std::sin(a));
        }
      }
      star.Close();
      paths.push_back(std::move(star));
      Path spiral = kiv::NewPath();  // a curved band
      spiral.MoveTo(cx, cy);
      for (int i = 1; i <= 40; ++i) {
        const double a0 = (i - 1) * 0.5, a1 = i * 0.5, r0 = R * (i - 1) / 40, r1 = R * i / 40;
        spiral.CubicTo(cx + r0 * std::cos(a0 + 0.2), cy + r0 * std::sin(a0 + 0.2),
                       cx + r1 * std::cos(a1 - 0.2), cy + r1 * std::sin(a1 - 0.2),
                       cx + r1 * std::cos(a1), cy + r1 * std::sin(a1));
      }
      for (int i = 40; i >= 1; --i) {
        const double a = i * 0.5, r = R * i / 40 * 0.85;
        spiral.LineTo(cx + r * std::cos(a), cy + r * std::sin(a));
      }
      spiral.Close();
      paths.push_back(std::move(spiral));
      for (int k = 0; k < 3; ++k) {
        Path e = kiv::NewPath();
        e.Ellipse(cx + (k - 1) * R * 0.5, cy, R * 0.6, R * 0.35);
        paths.push_back(std::move(e));
      }
      break;
    }
    case Set::Glyphs: {
      const double em = 14;
      int kind = 0;
      for (double y = em * 1.5; y < height; y += em * 1.6) {
        Path line = kiv::NewPath();  // one path per text line, as a text run draws it
        for (double x = 4; x + em < width && x < 760; x += em * 0.75) AddGlyph(line, kind++, x, y, em);
        paths.push_back(std::move(line));
        if (paths.size() >= 30) break;
      }
      break;
    }
    case Set::MillionPoints: {  // a wavy ring around the centre
      const double cx = width / 2.0, cy = height / 2.0, R = std::min(width, height) * 0.4;
      Path p = kiv::NewPath();
      constexpr int kN = 1000000;
      for (int i = 0; i < kN; ++i) {
        const double a = i * 2 * kiv::kPi / kN, r = R * (1 + 0.1 * std::sin(a * 2000));
        if (i == 0) {
          p.MoveTo(cx + r * std::cos(a), cy + r * std::sin(a));
        } else {
          p.LineTo(cx + r * std::cos(a), cy + r * std::sin(a));
        }
      }
      p.Close();
      paths.push_back(std::move(p));
      break;
    }
    case Set::RandomSegments: {
      Path p = kiv::NewPath();
      p.MoveTo(ux(rng), uy(rng));
      for (int i = 0; i < 100000; ++i) p.LineTo(ux(rng), uy(rng));
      p.Close();
      paths.push_back(std::move(p));
      break;
    }
    case Set::SubPixel: {
      Path p = kiv::NewPath();
      for (int i = 0; i < 10000; ++i) {
        const double x = ux(rng), y = uy(rng), s = 0.2 + 0.7 * u01(rng);
        p.MoveTo(x, y);
        p.LineTo(x + s, y + s * 0.3);
        p.LineTo(x + s * 0.2, y + s);
        p.Close();
      }
      paths.push_back(std::move(p));
      break;
    }
    case Set::TranslucentCircles:
      for (int i = 0; i < 2000; ++i) {
        Path p = kiv::NewPath();
        const double x = ux(rng), y = uy(rng);
        p.Circle(x, y, 2 + 38 * u01(rng));
        paths.push_back(std::move(p));
      }
      break;
    case Set::TranslucentPolygons:
      for (int i = 0; i < 300; ++i) {
        Path p = kiv::NewPath();
        const double x = ux(rng), y = uy(rng), s = 10 + 190 * u01(rng);
        const int n = 3 + static_cast<int>(rng() % 13);
        for (int k = 0; k < n; ++k) {
          const double px = x + s * (u01(rng) - 0.5), py = y + s * (u01(rng) - 0.5);
          if (k == 0) {
            p.MoveTo(px, py);
          } else {
            p.LineTo(px, py);
          }
        }
        p.Close();
        paths.push_back(std::move(p));
      }
      break;
    case Set::TranslucentBlobs:
      for (int i = 0; i < 300; ++i) {
        Path p = kiv::NewPath();
        const double x = ux(rng), y = uy(rng), s = 5 + 70 * u01(rng);
        // Six segments around the centre, each ending at a random radius, with controls
        // pushed out from the chord so the outline bulges.
        const auto at = [&](double a, double r) {
          return kiv::Point{x + r * s * std::cos(a), y + r * s * std::sin(a)};
        };
        const kiv::Point start = at(0, 0.6 + 0.4 * u01(rng));
        p.MoveTo(start.X, start.Y);
        for (int k = 1; k <= 6; ++k) {
          const double a0 = (k - 1) * kiv::kPi / 3, a1 = k * kiv::kPi / 3;
          const kiv::Point end = k == 6 ? start : at(a1, 0.6 + 0.4 * u01(rng));
          if (k % 2 == 1) {
            const kiv::Point c = at((a0 + a1) / 2, 0.8 + 0.6 * u01(rng));
            p.QuadraticTo(c.X, c.Y, end.X, end.Y);
          } else {
            const kiv::Point c1 = at(a0 + 0.3, 0.7 + 0.6 * u01(rng));
            const kiv::Point c2 = at(a1 - 0.3, 0.7 + 0.6 * u01(rng));
            p.CubicTo(c1.X, c1.Y, c2.X, c2.Y, end.X, end.Y);
          }
        }
        p.Close();
        paths.push_back(std::move(p));
      }
      break;
  }
  return paths;
}

// Each path's own colour and fill rule, for the sets drawn in many colours; empty for
// the sets drawn in kColor with the non-zero rule.
struct Style {
  kiv::RGBA color;
  kiv::FillRule rule;
};
std::vector<Style> MakeStyles(Set set, size_t count) {
  if (set != Set::TranslucentCircles && set != Set::TranslucentPolygons &&
      set != Set::TranslucentBlobs) {
    return {};
  }
  std::mt19937 rng(777);
  std::uniform_real_distribution<double> u01(0, 1);
  std::vector<Style> styles;
  for (size_t i = 0; i < count; ++i) {
    const kiv::RGBA c{u01(rng), u01(rng), u01(rng), 0.3 + 0.7 * u01(rng)};
    const bool evenOdd = set == Set::TranslucentPolygons && i % 2 == 1;
    styles.push_back({c, evenOdd ? kiv::FillRule::EvenOdd : kiv::FillRule::NonZero});
  }
  return styles;
}

void TraceCairo(cairo_t* cr, const Path& p) {
  kiv::Point cur;
  for (const auto& e : p.Elements()) {
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      cairo_move_to(cr, m->Point.X, m->Point.Y);
      cur = m->Point;
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      cairo_line_to(cr, l->Point.X, l->Point.Y);
      cur = l->Point;
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      const kiv::Point c = q->Control, e2 = q->Point;
      cairo_curve_to(cr, cur.X + 2.0 / 3 * (c.X - cur.X), cur.Y + 2.0 / 3 * (c.Y - cur.Y),
                     e2.X + 2.0 / 3 * (c.X - e2.X), e2.Y + 2.0 / 3 * (c.Y - e2.Y), e2.X, e2.Y);
      cur = e2;
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      cairo_curve_to(cr, c->Control1.X, c->Control1.Y, c->Control2.X, c->Control2.Y, c->Point.X,
                     c->Point.Y);
      cur = c->Point;
    } else {
      cairo_close_path(cr);
    }
  }
}

constexpr kiv::RGBA kColor{0.2, 0.4, 0.8, 1};
constexpr double kStrokeWidth = 2;

enum class Op { Fill, Stroke, Dash };
constexpr const char* kOpNames[] = {"fill", "stroke", "dash"};
// The dash pattern of the Dash cases.
constexpr double kDash[] = {9, 4};

// A paint and renderer drawing a case's paths.
struct KivCase {
  KivCase(Set set, int sizeIndex, Op op, kiv::RasterizerMode mode)
      : w(kSizes[sizeIndex][0]),
        h(kSizes[sizeIndex][1]),
        op(op),
        paths(MakePaths(set, w, h)),
        styles(MakeStyles(set, paths.size())),
        pm(kiv::NewPixmap(w, h)),
        r(w, h),
        paint(MakePaint(op)) {
    r.SetRasterizerMode(mode);
  }
  static kiv::Paint MakePaint(Op op);
  void Draw() {
    for (size_t i = 0; i < paths.size(); ++i) {
      const Path& p = paths[i];
      if (!styles.empty()) {
        paint.SetBrush(kiv::SolidBrush{styles[i].color});
        paint.FillRule = styles[i].rule;
      }
      if (op != Op::Fill) {
        (void)r.Stroke(pm, p, paint);
      } else {
        (void)r.Fill(pm, p, paint);
      }
    }
  }
  // FNV-1a over the pixels.
  uint64_t Hash() const {
    uint64_t x = 14695981039346656037ull;
    for (const uint8_t b : pm.Data()) x = (x ^ b) * 1099511628211ull;
    return x;
  }
  int w, h;
  Op op;
  std::vector<Path> paths;
  std::vector<Style> styles;
  kiv::Pixmap pm;
  kiv::SoftwareRenderer r;
  kiv::Paint paint;
};

kiv::Paint KivCase::MakePaint(Op op) {
  kiv::Paint paint = kiv::NewPaint();
  paint.SetBrush(kiv::SolidBrush{kColor});
  paint.LineWidth = kStrokeWidth;
  paint.LineJoin = kiv::LineJoin::Round;
  paint.TransformScale = 1;
  if (op == Op::Dash) {
    paint.Stroke = kiv::Stroke{kStrokeWidth, kiv::LineCap::Butt, kiv::LineJoin::Round, 10,
                               kiv::Dash{{kDash[0], kDash[1]}, 0}};
  }
  return paint;
}

void BM_Kiv(benchmark::State& state, Set set, int sizeIndex, Op op) {
  KivCase c(set, sizeIndex, op, kiv::RasterizerMode::Auto);
  for (auto _ : state) {
    c.Draw();
    benchmark::DoNotOptimize(c.pm.Data().data());
  }
}

// Whether the command line asks for the pixel hashes instead of timings.
bool WantsHash(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hash") == 0) return true;
  }
  return false;
}

void PrintHash(const std::string& name, Set set, int sizeIndex, Op op, kiv::RasterizerMode mode) {
  KivCase c(set, sizeIndex, op, mode);
  c.Draw();
  std::printf("%-44s %016llx\n", name.c_str(), static_cast<unsigned long long>(c.Hash()));
}

void BM_Cairo(benchmark::State& state, Set set, int sizeIndex, Op op) {
  const int w = kSizes[sizeIndex][0], h = kSizes[sizeIndex][1];
  const std::vector<Path> paths = MakePaths(set, w, h);
  const std::vector<Style> styles = MakeStyles(set, paths.size());
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surf);
  cairo_set_source_rgba(cr, kColor.R, kColor.G, kColor.B, kColor.A);
  cairo_set_tolerance(cr, 0.1);
  cairo_set_line_width(cr, kStrokeWidth);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  if (op == Op::Dash) cairo_set_dash(cr, kDash, 2, 0);
  for (auto _ : state) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const Path& p = paths[i];
      if (!styles.empty()) {
        const kiv::RGBA& c = styles[i].color;
        cairo_set_source_rgba(cr, c.R, c.G, c.B, c.A);
        cairo_set_fill_rule(cr, styles[i].rule == kiv::FillRule::EvenOdd
                                    ? CAIRO_FILL_RULE_EVEN_ODD
                                    : CAIRO_FILL_RULE_WINDING);
      }
      TraceCairo(cr, p);
      if (op != Op::Fill) {
        cairo_stroke(cr);
      } else {
        cairo_fill(cr);
      }
    }
    cairo_surface_flush(surf);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surf));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
}

// A user interface: a backdrop, cards with translucent shadows, each card's contents
// (a header band, a picture circle, three lines of 12-16 pixel glyph outlines) clipped to
// its rounded corners, and a translucent overlay. The clips are each item's rounded
// rectangle (none: -1).
struct UIClip {
  double x, y, w, h, r;
  // Coverage at a pixel centre, anti-aliased over one pixel at the corners.
  uint8_t At(double px, double py) const {
    if (px < x || py < y || px > x + w || py > y + h) return 0;
    const double cx = std::clamp(px, x + r, x + w - r), cy = std::clamp(py, y + r, y + h - r);
    const double d = std::hypot(px - cx, py - cy);
    const double c = std::clamp(r - d + 0.5, 0.0, 1.0);
    return static_cast<uint8_t>(c * 255 + 0.5);
  }
};
struct UIItem {
  Path path;
  kiv::RGBA color;
  int clip = -1;
};
struct UIScene {
  std::vector<UIClip> clips;
  std::vector<UIItem> items;
};

UIScene MakeUI(int width, int height) {
  UIScene ui;
  const auto rect = [](double x, double y, double w, double h, double r) {
    Path p = kiv::NewPath();
    if (r > 0) {
      p.RoundedRectangle(x, y, w, h, r);
    } else {
      p.Rectangle(x, y, w, h);
    }
    return p;
  };
  ui.items.push_back({rect(0, 0, width, height, 0), {0.94, 0.95, 0.97, 1}});
  constexpr double kW = 220, kH = 140, kGap = 24;
  int kind = 0;
  for (double y = kGap; y + kH <= height; y += kH + kGap) {
    for (double x = kGap; x + kW <= width; x += kW + kGap) {
      const int clip = static_cast<int>(ui.clips.size());
      ui.clips.push_back({x, y, kW, kH, 10});
      ui.items.push_back({rect(x + 2, y + 4, kW, kH, 10), {0, 0, 0, 0.18}});  // shadow
      ui.items.push_back({rect(x, y, kW, kH, 10), {1, 1, 1, 1}});
      ui.items.push_back({rect(x, y, kW, 32, 0), {0.25, 0.45, 0.85, 1}, clip});
      Path pic = kiv::NewPath();
      pic.Circle(x + kW - 20, y + kH - 16, 40);
      ui.items.push_back({std::move(pic), {0.9, 0.5, 0.2, 0.6}, clip});
      for (int line = 0; line < 3; ++line) {
        const double em = 12 + 2 * line;
        Path text = kiv::NewPath();
        for (double gx = x + 10; gx + em < x + kW; gx += em * 0.62) {
          AddGlyph(text, kind++, gx, y + 52 + line * 24, em);
        }
        ui.items.push_back({std::move(text), {0.1, 0.1, 0.12, 1}, clip});
      }
    }
  }
  ui.items.push_back({rect(width * 0.1, height * 0.2, width * 0.5, height * 0.4, 16),
                      {0.1, 0.2, 0.3, 0.35}});
  return ui;
}

void DrawKivUI(kiv::SoftwareRenderer& r, kiv::Pixmap& pm, const UIScene& ui) {
  for (const UIItem& it : ui.items) {
    kiv::Paint paint = kiv::NewPaint();
    paint.SetBrush(kiv::SolidBrush{it.color});
    if (it.clip >= 0) {
      paint.ClipCoverage = [c = ui.clips[static_cast<size_t>(it.clip)]](double x, double y) {
        return c.At(x, y);
      };
    }
    (void)r.Fill(pm, it.path, paint);
  }
}

void BM_KivUI(benchmark::State& state, int sizeIndex) {
  const int w = kSizes[sizeIndex][0], h = kSizes[sizeIndex][1];
  const UIScene ui = MakeUI(w, h);
  kiv::Pixmap pm = kiv::NewPixmap(w, h);
  kiv::SoftwareRenderer r(w, h);
  for (auto _ : state) {
    DrawKivUI(r, pm, ui);
    benchmark::DoNotOptimize(pm.Data().data());
  }
}

void BM_CairoUI(benchmark::State& state, int sizeIndex) {
  const int w = kSizes[sizeIndex][0], h = kSizes[sizeIndex][1];
  const UIScene ui = MakeUI(w, h);
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surf);
  cairo_set_tolerance(cr, 0.1);
  for (auto _ : state) {
    for (const UIItem& it : ui.items) {
      if (it.clip >= 0) {
        const UIClip& c = ui.clips[static_cast<size_t>(it.clip)];
        Path clip = kiv::NewPath();
        clip.RoundedRectangle(c.x, c.y, c.w, c.h, c.r);
        cairo_save(cr);
        TraceCairo(cr, clip);
        cairo_clip(cr);
      }
      cairo_set_source_rgba(cr, it.color.R, it.color.G, it.color.B, it.color.A);
      TraceCairo(cr, it.path);
      cairo_fill(cr);
      if (it.clip >= 0) cairo_restore(cr);
    }
    cairo_surface_flush(surf);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surf));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
}

// Scenes drawn through the drawing context, as a program draws them call by call, beside
// Cairo drawing the same calls:
//   tiny_circles: 10,000 circles of radius 0.3 pixel filled one by one (each call goes
//     through the context's routing; filler_bench runs it too, with the GPU accelerator
//     package linked and no device lent, where the routing must cost next to nothing);
//   nested_clips: panels each under a rounded clip and, inside it, a star clip, with
//     translucent shapes under both, pushed and popped per panel;
//   diamond_clips: 2,000 nested diamond clips (convex polygons), a fill under all of
//     them, then every level popped; its "clip_MB" counter is the heap the clips held at
//     their deepest;
//   ui_scale2: the ui scene's cards at device scale 2, clipped to their rounded corners by
//     the context.
//   big_fill/*: the big flat fills of wallpapers and illustrations (see BigFills), each
//     frame on a target reset to its background outside the timed part.
struct ContextScene {
  std::string name;
  int w, h;         // the target in user units
  double scale;     // device pixels per unit
  std::function<void(kiv::Context&, benchmark::State*)> kiv;
  std::function<void(cairo_t*, benchmark::State*)> cairo;
  // The colour the target is reset to before every frame; none: frames draw over each other.
  std::optional<kiv::RGBA> background;
};

// The heap in use, for the clip memory counters.
double HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

void TraceContext(kiv::Context& dc, const Path& p) {
  kiv::Point cur;
  for (const auto& e : p.Elements()) {
    if (const auto* m = std::get_if<kiv::MoveTo>(&e)) {
      dc.MoveTo(m->Point.X, m->Point.Y);
      cur = m->Point;
    } else if (const auto* l = std::get_if<kiv::LineTo>(&e)) {
      dc.LineTo(l->Point.X, l->Point.Y);
      cur = l->Point;
    } else if (const auto* q = std::get_if<kiv::QuadTo>(&e)) {
      const kiv::Point c = q->Control, e2 = q->Point;
      dc.CubicTo(cur.X + 2.0 / 3 * (c.X - cur.X), cur.Y + 2.0 / 3 * (c.Y - cur.Y),
                 e2.X + 2.0 / 3 * (c.X - e2.X), e2.Y + 2.0 / 3 * (c.Y - e2.Y), e2.X, e2.Y);
      cur = e2;
    } else if (const auto* c = std::get_if<kiv::CubicTo>(&e)) {
      dc.CubicTo(c->Control1.X, c->Control1.Y, c->Control2.X, c->Control2.Y, c->Point.X,
                 c->Point.Y);
      cur = c->Point;
    } else {
      dc.ClosePath();
    }
  }
}

void CairoRoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  constexpr double kPi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

ContextScene TinyCircles() {
  constexpr int kW = 800, kH = 600;
  auto centres = std::make_shared<std::vector<kiv::Point>>();
  std::mt19937 rng(4242);
  std::uniform_real_distribution<double> ux(0, kW), uy(0, kH);
  for (int i = 0; i < 10000; ++i) centres->push_back({ux(rng), uy(rng)});
  return {"tiny_circles/800x600", kW, kH, 1,
          [centres](kiv::Context& dc, benchmark::State*) {
            dc.SetRGBA(kColor.R, kColor.G, kColor.B, kColor.A);
            for (const kiv::Point& c : *centres) {
              dc.DrawCircle(c.X, c.Y, 0.3);
              (void)dc.Fill();
            }
          },
          [centres](cairo_t* cr, benchmark::State*) {
            cairo_set_source_rgba(cr, kColor.R, kColor.G, kColor.B, kColor.A);
            for (const kiv::Point& c : *centres) {
              cairo_new_sub_path(cr);
              cairo_arc(cr, c.X, c.Y, 0.3, 0, 2 * std::numbers::pi);
              cairo_fill(cr);
            }
          },
          std::nullopt};
}

// One panel of the nested-clips scene: its rounded clip, its star clip and its shapes.
struct Panel {
  double x, y, w, h;
  std::vector<kiv::Point> star;
  struct Shape {
    double x, y, r;
    kiv::RGBA color;
  };
  std::vector<Shape> inner, outer;
};

ContextScene NestedClips(int sizeIndex) {
  const int w = kSizes[sizeIndex][0], h = kSizes[sizeIndex][1];
  auto panels = std::make_shared<std::vector<Panel>>();
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> u01(0, 1);
  constexpr double kPW = 180, kPH = 120, kGap = 20;
  for (double y = kGap; y + kPH <= h; y += kPH + kGap) {
    for (double x = kGap; x + kPW <= w; x += kPW + kGap) {
      Panel p{x, y, kPW, kPH, {}, {}, {}};
      const double cx = x + kPW / 2, cy = y + kPH / 2;
      for (int k = 0; k < 14; ++k) {  // a seven-pointed star
        const double a = k * std::numbers::pi / 7, r = k % 2 == 0 ? 75 : 40;
        p.star.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
      }
      const auto shape = [&] {
        return Panel::Shape{x + kPW * u01(rng), y + kPH * u01(rng), 10 + 40 * u01(rng),
                            {u01(rng), u01(rng), u01(rng), 0.3 + 0.7 * u01(rng)}};
      };
      for (int k = 0; k < 6; ++k) p.inner.push_back(shape());
      for (int k = 0; k < 2; ++k) p.outer.push_back(shape());
      panels->push_back(std::move(p));
    }
  }
  return {"nested_clips/" + std::to_string(w) + "x" + std::to_string(h), w, h, 1,
          [panels](kiv::Context& dc, benchmark::State*) {
            for (const Panel& p : *panels) {
              dc.Push();
              dc.DrawRoundedRectangle(p.x, p.y, p.w, p.h, 12);
              (void)dc.Clip();
              dc.Push();
              for (const kiv::Point& q : p.star) dc.LineTo(q.X, q.Y);
              dc.ClosePath();
              (void)dc.Clip();
              for (const Panel::Shape& s : p.inner) {
                dc.SetRGBA(s.color.R, s.color.G, s.color.B, s.color.A);
                dc.DrawCircle(s.x, s.y, s.r);
                (void)dc.Fill();
              }
              dc.Pop();
              for (const Panel::Shape& s : p.outer) {
                dc.SetRGBA(s.color.R, s.color.G, s.color.B, s.color.A);
                dc.DrawCircle(s.x, s.y, s.r);
                (void)dc.Fill();
              }
              dc.Pop();
            }
          },
          [panels](cairo_t* cr, benchmark::State*) {
            for (const Panel& p : *panels) {
              cairo_save(cr);
              CairoRoundedRect(cr, p.x, p.y, p.w, p.h, 12);
              cairo_clip(cr);
              cairo_save(cr);
              for (const kiv::Point& q : p.star) cairo_line_to(cr, q.X, q.Y);
              cairo_close_path(cr);
              cairo_clip(cr);
              for (const Panel::Shape& s : p.inner) {
                cairo_set_source_rgba(cr, s.color.R, s.color.G, s.color.B, s.color.A);
                cairo_new_sub_path(cr);
                cairo_arc(cr, s.x, s.y, s.r, 0, 2 * std::numbers::pi);
                cairo_fill(cr);
              }
              cairo_restore(cr);
              for (const Panel::Shape& s : p.outer) {
                cairo_set_source_rgba(cr, s.color.R, s.color.G, s.color.B, s.color.A);
                cairo_new_sub_path(cr);
                cairo_arc(cr, s.x, s.y, s.r, 0, 2 * std::numbers::pi);
                cairo_fill(cr);
              }
              cairo_restore(cr);
            }
          },
          std::nullopt};
}

constexpr int kDiamondLevels = 2000;
constexpr int kDiamondSide = 1000;

// Diamond i of the nested clips: about the target's size, each a little smaller and
// shifted, so that every level cuts something.
std::array<kiv::Point, 4> Diamond(int i) {
  const double cx = kDiamondSide / 2.0 + 3 * std::sin(i * 0.7);
  const double cy = kDiamondSide / 2.0 + 3 * std::cos(i * 0.7);
  const double r = kDiamondSide / 2.0 - 0.1 * i;
  return {{{cx + r, cy}, {cx, cy + r}, {cx - r, cy}, {cx, cy - r}}};
}

ContextScene DiamondClips() {
  const auto report = [](benchmark::State* state, double before) {
    if (state != nullptr) state->counters["clip_MB"] = (HeapBytes() - before) / (1 << 20);
  };
  return {"diamond_clips/1000x1000", kDiamondSide, kDiamondSide, 1,
          [report](kiv::Context& dc, benchmark::State* state) {
            const double before = HeapBytes();
            for (int i = 0; i < kDiamondLevels; ++i) {
              dc.Push();
              const std::array<kiv::Point, 4> d = Diamond(i);
              dc.MoveTo(d[0].X, d[0].Y);
              for (int k = 1; k < 4; ++k) dc.LineTo(d[k].X, d[k].Y);
              dc.ClosePath();
              (void)dc.Clip();
            }
            report(state, before);
            dc.SetRGBA(0.8, 0.3, 0.2, 0.7);
            dc.MoveTo(0, 0), dc.LineTo(kDiamondSide, 0), dc.LineTo(kDiamondSide, kDiamondSide),
                dc.LineTo(0, kDiamondSide), dc.ClosePath();
            (void)dc.Fill();
            for (int i = 0; i < kDiamondLevels; ++i) dc.Pop();
          },
          [report](cairo_t* cr, benchmark::State* state) {
            const double before = HeapBytes();
            for (int i = 0; i < kDiamondLevels; ++i) {
              cairo_save(cr);
              const std::array<kiv::Point, 4> d = Diamond(i);
              cairo_move_to(cr, d[0].X, d[0].Y);
              for (int k = 1; k < 4; ++k) cairo_line_to(cr, d[k].X, d[k].Y);
              cairo_close_path(cr);
              cairo_clip(cr);
            }
            cairo_set_source_rgba(cr, 0.8, 0.3, 0.2, 0.7);
            cairo_rectangle(cr, 0, 0, kDiamondSide, kDiamondSide);
            cairo_fill(cr);
            report(state, before);
            for (int i = 0; i < kDiamondLevels; ++i) cairo_restore(cr);
          },
          std::nullopt};
}

ContextScene UIScale2(int sizeIndex) {
  const int w = kSizes[sizeIndex][0], h = kSizes[sizeIndex][1];
  auto ui = std::make_shared<UIScene>(MakeUI(w, h));
  return {"ui_scale2/" + std::to_string(w) + "x" + std::to_string(h), w, h, 2,
          [ui](kiv::Context& dc, benchmark::State*) {
            for (const UIItem& it : ui->items) {
              if (it.clip >= 0) {
                const UIClip& c = ui->clips[static_cast<size_t>(it.clip)];
                dc.Push();
                dc.DrawRoundedRectangle(c.x, c.y, c.w, c.h, c.r);
                (void)dc.Clip();
              }
              dc.SetRGBA(it.color.R, it.color.G, it.color.B, it.color.A);
              TraceContext(dc, it.path);
              (void)dc.Fill();
              if (it.clip >= 0) dc.Pop();
            }
          },
          [ui](cairo_t* cr, benchmark::State*) {
            for (const UIItem& it : ui->items) {
              if (it.clip >= 0) {
                const UIClip& c = ui->clips[static_cast<size_t>(it.clip)];
                cairo_save(cr);
                CairoRoundedRect(cr, c.x, c.y, c.w, c.h, c.r);
                cairo_clip(cr);
              }
              cairo_set_source_rgba(cr, it.color.R, it.color.G, it.color.B, it.color.A);
              TraceCairo(cr, it.path);
              cairo_fill(cr);
              if (it.clip >= 0) cairo_restore(cr);
            }
          },
          std::nullopt};
}

// A big flat fill's shapes: paths covering most of the target, each in its colour.
struct FlatShape {
  Path path;
  kiv::RGBA color;
};

// The big flat fills on a side x side target, each scene a few shapes over a background
// (which the timing leaves out): a 50% translucent rectangle covering the target on a
// transparent and on an opaque background; a translucent circle and a translucent quarter
// disc; three translucent layers of one colour; an opaque rectangle covering the target;
// an opaque quadrilateral.
std::vector<ContextScene> BigFills(int side) {
  const double s = side;
  const kiv::RGBA half{0.2, 0.4, 0.8, 0.5}, layer{0.3, 0.6, 0.45, 0.35}, solid{0.85, 0.4, 0.1, 1};
  const kiv::RGBA page{0.96, 0.94, 0.9, 1};
  const auto rect = [](double x, double y, double w, double h) {
    Path p = kiv::NewPath();
    p.Rectangle(x, y, w, h);
    return p;
  };
  Path circle = kiv::NewPath();
  circle.Circle(s * 0.5, s * 0.5, s * 0.47);
  Path quarter = kiv::NewPath();  // centred at the top left corner
  quarter.MoveTo(0, 0);
  quarter.LineTo(s * 0.97, 0);
  quarter.Arc(0, 0, s * 0.97, 0, std::numbers::pi / 2);
  quarter.Close();
  Path quad = kiv::NewPath();
  quad.MoveTo(s * 0.05, s * 0.1);
  quad.LineTo(s * 0.95, s * 0.03);
  quad.LineTo(s * 0.9, s * 0.97);
  quad.LineTo(s * 0.08, s * 0.9);
  quad.Close();
  struct Spec {
    const char* name;
    kiv::RGBA background;
    std::vector<FlatShape> shapes;
  };
  const std::vector<Spec> specs = {
      {"translucent_rect_clear", kiv::Transparent, {{rect(0, 0, s, s), half}}},
      {"translucent_rect", page, {{rect(0, 0, s, s), half}}},
      {"translucent_circle", page, {{circle, half}}},
      {"translucent_quarter", page, {{quarter, half}}},
      {"three_layers",
       page,
       {{rect(0, 0, s, s), layer},
        {rect(s * 0.1, s * 0.1, s * 0.8, s * 0.8), layer},
        {rect(s * 0.2, s * 0.2, s * 0.6, s * 0.6), layer}}},
      {"opaque_rect", kiv::Transparent, {{rect(0, 0, s, s), solid}}},
      {"opaque_quad", kiv::Transparent, {{quad, solid}}},
  };
  std::vector<ContextScene> scenes;
  for (const Spec& spec : specs) {
    auto shapes = std::make_shared<std::vector<FlatShape>>(spec.shapes);
    scenes.push_back({std::string("big_fill/") + spec.name + "/" + std::to_string(side), side,
                      side, 1,
                      [shapes](kiv::Context& dc, benchmark::State*) {
                        for (const FlatShape& f : *shapes) {
                          dc.SetRGBA(f.color.R, f.color.G, f.color.B, f.color.A);
                          TraceContext(dc, f.path);
                          (void)dc.Fill();
                        }
                      },
                      [shapes](cairo_t* cr, benchmark::State*) {
                        for (const FlatShape& f : *shapes) {
                          cairo_set_source_rgba(cr, f.color.R, f.color.G, f.color.B, f.color.A);
                          TraceCairo(cr, f.path);
                          cairo_fill(cr);
                        }
                      },
                      spec.background});
  }
  return scenes;
}

// Sets every pixel of a target to one word, the same way for both peers, so that each
// frame starts with the target in the same cache state (the library's memset bypasses the
// cache on large blocks, a pixel loop does not).
void ResetTarget(uint8_t* data, size_t pixels, uint32_t word) {
  for (size_t i = 0; i < pixels; ++i) std::memcpy(data + 4 * i, &word, 4);
  benchmark::ClobberMemory();
}

// A background as premultiplied bytes in the order red, green, blue, alpha (kiv's) or
// blue, green, red, alpha (Cairo's, as a native-endian word on a little-endian machine).
uint32_t BackgroundWord(const kiv::RGBA& c, bool cairoOrder) {
  kiv::Pixmap one = kiv::NewPixmap(1, 1);
  one.Clear(c);
  uint8_t b[4] = {one.Data()[0], one.Data()[1], one.Data()[2], one.Data()[3]};
  if (cairoOrder) std::swap(b[0], b[2]);
  uint32_t word;
  std::memcpy(&word, b, 4);
  return word;
}

std::unique_ptr<kiv::Context> NewSceneContext(const ContextScene& s) {
  if (s.scale != 1) return kiv::NewContext(s.w, s.h, kiv::WithDeviceScale(s.scale));
  return kiv::NewContext(s.w, s.h);
}

void BM_KivScene(benchmark::State& state, const ContextScene& s) {
  std::unique_ptr<kiv::Context> dc = NewSceneContext(s);
  for (auto _ : state) {
    if (s.background) {
      state.PauseTiming();
      kiv::Pixmap& pm = *dc->ResizeTarget();
      ResetTarget(pm.Data().data(), pm.Data().size() / 4, BackgroundWord(*s.background, false));
      state.ResumeTiming();
    }
    s.kiv(*dc, &state);
    (void)dc->FlushGPU();
    benchmark::DoNotOptimize(dc->ResizeTarget()->Data().data());
  }
}

void BM_CairoScene(benchmark::State& state, const ContextScene& s) {
  const int pw = static_cast<int>(s.w * s.scale), ph = static_cast<int>(s.h * s.scale);
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(surf);
  cairo_set_tolerance(cr, 0.1);
  cairo_scale(cr, s.scale, s.scale);
  for (auto _ : state) {
    if (s.background) {
      state.PauseTiming();
      cairo_surface_flush(surf);
      ResetTarget(cairo_image_surface_get_data(surf), static_cast<size_t>(pw) * ph,
                  BackgroundWord(*s.background, true));
      cairo_surface_mark_dirty(surf);
      state.ResumeTiming();
    }
    s.cairo(cr, &state);
    cairo_surface_flush(surf);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surf));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
}

// What any library must at least spend on an opaque fill covering the target: every pixel
// written once with the fill's word, four aligned 16-byte stores per 64-byte line (the
// fastest plain store loop on the machines measured), after the same untimed reset as the
// scenes. Cairo's time over this bounds the ratio any rasterizer can reach there.
void BM_StoreFloor(benchmark::State& state, int side) {
  const size_t pixels = static_cast<size_t>(side) * side;  // a multiple of 16
  std::unique_ptr<uint32_t, decltype(&std::free)> target(
      static_cast<uint32_t*>(std::aligned_alloc(64, pixels * 4)), &std::free);
  const uint32_t fill = BackgroundWord(kiv::RGBA{0.85, 0.4, 0.1, 1}, false);
  // Made at run time, as the scenes' are: a constant zero would let the compiler turn the
  // reset into a memset that leaves the target out of the cache.
  const uint32_t clear = BackgroundWord(kiv::Transparent, false);
  for (auto _ : state) {
    state.PauseTiming();
    ResetTarget(reinterpret_cast<uint8_t*>(target.get()), pixels, clear);
    state.ResumeTiming();
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi32(static_cast<int>(fill));
    for (uint32_t *p = target.get(), *end = p + pixels; p < end; p += 16) {
      _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
      _mm_store_si128(reinterpret_cast<__m128i*>(p + 4), v);
      _mm_store_si128(reinterpret_cast<__m128i*>(p + 8), v);
      _mm_store_si128(reinterpret_cast<__m128i*>(p + 12), v);
    }
#else
    std::fill_n(target.get(), pixels, fill);
#endif
    benchmark::DoNotOptimize(target.get());
    benchmark::ClobberMemory();
  }
}

// One dashed line on a 480 x 480 target: 2e6 units long with only its middle on the
// target, or 180 pixels of a pattern far finer than a pixel (both routes stroke it solid).
struct LineDash {
  const char* name;
  kiv::Point from, to;
  std::vector<double> dash;
};
const LineDash kLineDashes[] = {
    {"dash/off-target/480x480", {-1e6, 235}, {1e6, 245}, {9, 4}},
    {"dash/sub-pixel/480x480", {150, 100}, {330, 100}, {1e-9, 1e-9}},
};
constexpr int kLineDashSide = 480;

struct KivLineDash {
  explicit KivLineDash(const LineDash& d)
      : pm(kiv::NewPixmap(kLineDashSide, kLineDashSide)),
        r(kLineDashSide, kLineDashSide),
        paint(KivCase::MakePaint(Op::Stroke)),
        line(kiv::NewPath()) {
    paint.Stroke = kiv::Stroke{kStrokeWidth, kiv::LineCap::Butt, kiv::LineJoin::Round, 10,
                               kiv::Dash{d.dash, 0}};
    line.MoveTo(d.from.X, d.from.Y);
    line.LineTo(d.to.X, d.to.Y);
  }
  uint64_t Hash() const {
    uint64_t x = 14695981039346656037ull;
    for (const uint8_t b : pm.Data()) x = (x ^ b) * 1099511628211ull;
    return x;
  }
  kiv::Pixmap pm;
  kiv::SoftwareRenderer r;
  kiv::Paint paint;
  Path line;
};

void BM_KivLineDash(benchmark::State& state, const LineDash* d) {
  KivLineDash c(*d);
  for (auto _ : state) {
    (void)c.r.Stroke(c.pm, c.line, c.paint);
    benchmark::DoNotOptimize(c.pm.Data().data());
  }
}

void BM_CairoLineDash(benchmark::State& state, const LineDash* d) {
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kLineDashSide, kLineDashSide);
  cairo_t* cr = cairo_create(surf);
  cairo_set_source_rgba(cr, kColor.R, kColor.G, kColor.B, kColor.A);
  cairo_set_tolerance(cr, 0.1);
  cairo_set_line_width(cr, kStrokeWidth);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_dash(cr, d->dash.data(), static_cast<int>(d->dash.size()), 0);
  for (auto _ : state) {
    cairo_move_to(cr, d->from.X, d->from.Y);
    cairo_line_to(cr, d->to.X, d->to.Y);
    cairo_stroke(cr);
    cairo_surface_flush(surf);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surf));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
}

// The context scenes, the tiny circles alone when `tinyOnly`: each registered beside its
// Cairo peer (its name added to cases), or, with `hash`, the hash of one frame's pixels
// printed.
void AddContextScenes(bool hash, bool tinyOnly, std::vector<std::string>& cases) {
  static std::vector<ContextScene> scenes;
  scenes.push_back(TinyCircles());
  if (!tinyOnly) {
    for (int size = 0; size < 2; ++size) scenes.push_back(NestedClips(size));
    scenes.push_back(DiamondClips());
    for (int size = 0; size < 2; ++size) scenes.push_back(UIScale2(size));
    for (const int side : {1024, 1920}) {
      for (ContextScene& s : BigFills(side)) scenes.push_back(std::move(s));
    }
  }
  for (const ContextScene& s : scenes) {
    if (hash) {
      std::unique_ptr<kiv::Context> dc = NewSceneContext(s);
      if (s.background) dc->ResizeTarget()->Clear(*s.background);
      s.kiv(*dc, nullptr);
      (void)dc->FlushGPU();
      uint64_t x = 14695981039346656037ull;
      for (const uint8_t b : dc->ResizeTarget()->Data()) x = (x ^ b) * 1099511628211ull;
      std::printf("%-44s %016llx\n", ("kiv/" + s.name).c_str(), static_cast<unsigned long long>(x));
      continue;
    }
    cases.push_back(s.name);
    benchmark::RegisterBenchmark(("kiv/" + s.name).c_str(), BM_KivScene, s)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("cairo/" + s.name).c_str(), BM_CairoScene, s)
        ->Unit(benchmark::kMicrosecond);
  }
}

std::string CaseName(Set set, int sizeIndex, Op op) {
  return std::string(kOpNames[static_cast<int>(op)]) + "/" + kSetNames[static_cast<int>(set)] + "/" +
         std::to_string(kSizes[sizeIndex][0]) + "x" + std::to_string(kSizes[sizeIndex][1]);
}

}  // namespace

int main(int argc, char** argv) {
  const bool hash = WantsHash(argc, argv);
  std::vector<std::string> cases;
  for (const Op op : {Op::Fill, Op::Stroke, Op::Dash}) {
    for (const Set set : {Set::SmallShapes, Set::LargeComplex, Set::Glyphs, Set::TranslucentCircles,
                          Set::TranslucentPolygons, Set::TranslucentBlobs}) {
      if (op == Op::Dash && set == Set::Glyphs) continue;
      const bool translucent = set == Set::TranslucentCircles ||
                               set == Set::TranslucentPolygons || set == Set::TranslucentBlobs;
      if (op != Op::Fill && translucent) continue;
      for (int size = 0; size < 2; ++size) {
        const std::string name = CaseName(set, size, op);
        if (hash) {
          PrintHash("kiv/" + name, set, size, op, kiv::RasterizerMode::Auto);
          continue;
        }
        cases.push_back(name);
        benchmark::RegisterBenchmark(("kiv/" + name).c_str(), BM_Kiv, set, size, op)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("cairo/" + name).c_str(), BM_Cairo, set, size, op)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  for (const LineDash& d : kLineDashes) {
    if (hash) {
      KivLineDash c(d);
      (void)c.r.Stroke(c.pm, c.line, c.paint);
      std::printf("%-44s %016llx\n", (std::string("kiv/") + d.name).c_str(),
                  static_cast<unsigned long long>(c.Hash()));
      continue;
    }
    cases.push_back(d.name);
    benchmark::RegisterBenchmark((std::string("kiv/") + d.name).c_str(), BM_KivLineDash, &d)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("cairo/") + d.name).c_str(), BM_CairoLineDash, &d)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int size = 0; size < 2; ++size) {
    const std::string name =
        "ui/" + std::to_string(kSizes[size][0]) + "x" + std::to_string(kSizes[size][1]);
    if (hash) {
      const UIScene ui = MakeUI(kSizes[size][0], kSizes[size][1]);
      KivCase c(Set::SmallShapes, size, Op::Fill, kiv::RasterizerMode::Auto);
      DrawKivUI(c.r, c.pm, ui);
      std::printf("%-44s %016llx\n", ("kiv/" + name).c_str(),
                  static_cast<unsigned long long>(c.Hash()));
      continue;
    }
    cases.push_back(name);
    benchmark::RegisterBenchmark(("kiv/" + name).c_str(), BM_KivUI, size)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("cairo/" + name).c_str(), BM_CairoUI, size)
        ->Unit(benchmark::kMicrosecond);
  }
  AddContextScenes(hash, false, cases);
  if (hash) return 0;
  std::vector<std::string> floors;
  for (const int side : {1024, 1920}) {
    floors.push_back("big_fill/opaque_rect/" + std::to_string(side));
    benchmark::RegisterBenchmark(("floor/" + floors.back()).c_str(), BM_StoreFloor, side)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintRatios(cases, "kiv", "cairo", "cpu us");
  std::printf("\nThe floor: every pixel stored once, the least an opaque fill of the target costs\n");
  reporter.PrintRatios(floors, "floor", "cairo", "cpu us");
  return 0;
}
