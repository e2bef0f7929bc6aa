// Frames drawn through kiv::Context with the GPU accelerator (offscreen with readback, and
// into a surface texture timed to the GPU's completion) on a Vulkan device ("gpu",
// "surface") and on a headless OpenGL device ("gl", "gl_surface"), with the software
// renderer alone, and with Cairo, in wall time, side by side in one run.
//
//   VK_DRIVER_FILES=.../lvp_icd.x86_64.json LIBGL_ALWAYS_SOFTWARE=1 accel_bench
//       [--benchmark_repetitions=3]
//
// On lavapipe and llvmpipe the "GPU" is the CPU too, so the ratios say how much the
// accelerator costs there; the goal on such a device is no route slower than 3x the
// software renderer. Two cases say what any frame costs there: 1_glyph, a frame with one
// glyph in it on each route, and floor/submit_wait_*, an empty command buffer submitted
// and waited for on each device.
// The compute tier draws the path scenes (fills and strokes; it takes no text or clips)
// into a plain RGBA target, on the same device, checked once against the software renderer.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kiv/accelerator.h"
#include "kiv/context.h"
#include "kiv/internal/clip/clip.h"
#include "kiv/internal/gpu/compute_tier.h"
#include "kiv/internal/gpu/sdf_accelerator_testing.h"
#include "kiv/text/font_source.h"
#include "kiv/path.h"
#include "strova/strova.h"

namespace {

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kSizes[][2] = {{800, 600}, {1920, 1080}};

enum class Set { SmallShapes, ComplexPaths, Strokes, Glyphs, Clipped, Chart, OneGlyph };
constexpr Set kSets[] = {Set::SmallShapes, Set::ComplexPaths, Set::Strokes, Set::Glyphs,
                         Set::Clipped,     Set::Chart,        Set::OneGlyph};

const char* SetName(Set s) {
  switch (s) {
    case Set::SmallShapes: return "400_small_shapes";
    case Set::ComplexPaths: return "50_complex_paths";
    case Set::Strokes: return "200_strokes";
    case Set::Glyphs: return "2000_glyphs";
    case Set::Clipped: return "clipped_groups";
    case Set::Chart: return "chart";
    case Set::OneGlyph: return "1_glyph";
  }
  return "";
}

std::string CaseName(Set s, int size) {
  return std::string(SetName(s)) + "_" + std::to_string(kSizes[size][0]) + "x" +
         std::to_string(kSizes[size][1]);
}

// One description of each scene that both the context and Cairo follow.
struct Op {
  enum Kind { Circle, RRect, Star, Curve, Stroke, ClipOn, ClipOff, TextLine, GridLine, Polyline, Label, Char } kind;
  double x = 0, y = 0, a = 0, b = 0;  // a grid line runs from (x, y) to (a, b)
  double r = 0, g = 0, bl = 0, al = 1;
  std::vector<std::pair<double, double>> points = {};  // a polyline's
};

std::vector<Op> Scene(Set set, int w, int h) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Op> ops;
  const auto colour = [&](Op o) {
    o.r = u(rng), o.g = u(rng), o.bl = u(rng), o.al = 0.6 + 0.4 * u(rng);
    return o;
  };
  switch (set) {
    case Set::SmallShapes:
      for (int i = 0; i < 400; ++i) {
        ops.push_back(colour({i % 2 ? Op::Circle : Op::RRect, u(rng) * w, u(rng) * h, 4 + 8 * u(rng), 4 + 8 * u(rng)}));
      }
      break;
    case Set::ComplexPaths:
      for (int i = 0; i < 50; ++i) {
        ops.push_back(colour({i % 2 ? Op::Star : Op::Curve, u(rng) * w, u(rng) * h, 20 + 60 * u(rng), 0}));
      }
      break;
    case Set::Strokes:
      for (int i = 0; i < 200; ++i) {
        ops.push_back(colour({Op::Stroke, u(rng) * w, u(rng) * h, 20 + 80 * u(rng), 1 + 5 * u(rng)}));
      }
      break;
    case Set::Glyphs:
      // 40 lines of 50 glyphs at 14 pixels.
      for (int i = 0; i < 40; ++i) {
        ops.push_back(colour({Op::TextLine, 10, 20 + (h - 30) * i / 40.0, 0, 0}));
      }
      break;
    case Set::Clipped:
      for (int g = 0; g < 20; ++g) {
        // Clips on whole pixels, which every route applies exactly.
        const double cx = std::floor(u(rng) * (w - 120)), cy = std::floor(u(rng) * (h - 120));
        ops.push_back({Op::ClipOn, cx, cy, 120, 120});
        for (int i = 0; i < 10; ++i) {
          ops.push_back(colour({Op::Circle, cx + u(rng) * 140 - 10, cy + u(rng) * 140 - 10, 10 + 20 * u(rng), 0}));
        }
        ops.push_back({Op::ClipOff});
      }
      break;
    case Set::OneGlyph:
      // A frame's fixed cost: one 14-pixel glyph, so that each route's time is what it
      // pays per frame whatever the frame holds.
      ops.push_back({Op::Char, 10, 20, 0, 0, 0.1, 0.1, 0.1, 1});
      break;
    case Set::Chart: {
      // 40 dashed grid lines on pixel centres, a 10,000-point series, 200 value labels.
      for (int i = 0; i < 20; ++i) {
        const double gx = std::floor(w * (i + 0.5) / 20) + 0.5, gy = std::floor(h * (i + 0.5) / 20) + 0.5;
        ops.push_back({Op::GridLine, gx, 0, gx, double(h), 0.6, 0.6, 0.6, 1});
        ops.push_back({Op::GridLine, 0, gy, double(w), gy, 0.6, 0.6, 0.6, 1});
      }
      Op series{Op::Polyline, 0, 0, 0, 0, 0.1, 0.3, 0.8, 1};
      double v = h / 2.0;
      for (int i = 0; i < 10000; ++i) {
        v = std::clamp(v + (u(rng) - 0.5) * h / 40, h * 0.1, h * 0.9);
        series.points.emplace_back(w * (i + 0.5) / 10000, v);
      }
      ops.push_back(std::move(series));
      for (int i = 0; i < 200; ++i) {
        ops.push_back({Op::Label, 5 + u(rng) * (w - 60), 15 + u(rng) * (h - 20), std::floor(u(rng) * 10000), 0, 0.1, 0.1, 0.1, 1});
      }
      break;
    }
  }
  return ops;
}

constexpr std::string_view kLine = "The quick brown fox jumps over the lazy dog 0123456";
constexpr double kDash[] = {4, 3};

std::string LabelText(const Op& o) { return std::to_string(static_cast<int>(o.a) / 100) + "." + std::to_string(static_cast<int>(o.a) % 100); }

std::vector<std::pair<double, double>> StarPoints(const Op& o) {
  std::vector<std::pair<double, double>> pts;
  for (int i = 0; i < 7; ++i) {
    const double t = -std::numbers::pi / 2 + i * 6 * std::numbers::pi / 7;
    pts.emplace_back(o.x + o.a * std::cos(t), o.y + o.a * std::sin(t));
  }
  return pts;
}

// Traces a star or a curve into a context or a path; `close` closes the figure.
template <class Sink, class Close>
void TraceFigure(Sink& s, const Op& o, Close close) {
  if (o.kind == Op::Star) {
    bool first = true;
    for (auto [x, y] : StarPoints(o)) {
      if (first) s.MoveTo(x, y); else s.LineTo(x, y);
      first = false;
    }
  } else {
    s.MoveTo(o.x, o.y);
    s.CubicTo(o.x + o.a, o.y - o.a, o.x + 2 * o.a, o.y + o.a, o.x + o.a, o.y + 2 * o.a);
    s.CubicTo(o.x, o.y + o.a, o.x - o.a, o.y + 1.5 * o.a, o.x, o.y);
  }
  close();
}

void DrawContext(kiv::Context& dc, const std::vector<Op>& ops,
                 const std::shared_ptr<kiv::text::FontSource>& font) {
  for (const Op& o : ops) {
    dc.SetRGBA(o.r, o.g, o.bl, o.al);
    switch (o.kind) {
      case Op::Circle: dc.DrawCircle(o.x, o.y, o.a); (void)dc.Fill(); break;
      case Op::RRect: dc.DrawRoundedRectangle(o.x, o.y, 2 * o.a, 2 * o.b, 3); (void)dc.Fill(); break;
      case Op::Star:
      case Op::Curve:
        TraceFigure(dc, o, [&] { dc.ClosePath(); });
        (void)dc.Fill();
        break;
      case Op::Stroke:
        dc.SetLineWidth(o.b);
        dc.MoveTo(o.x, o.y);
        dc.LineTo(o.x + o.a, o.y + o.a / 3);
        dc.LineTo(o.x + o.a / 2, o.y + o.a);
        (void)dc.Stroke();
        break;
      case Op::ClipOn:
        dc.Push();
        dc.MoveTo(o.x, o.y), dc.LineTo(o.x + o.a, o.y), dc.LineTo(o.x + o.a, o.y + o.b);
        dc.LineTo(o.x, o.y + o.b);
        dc.ClosePath();
        (void)dc.Clip();
        break;
      case Op::ClipOff: dc.Pop(); break;
      case Op::TextLine:
        dc.SetFont(font->Face(14));
        dc.DrawString(kLine, o.x, o.y);
        break;
      case Op::GridLine:
        dc.SetLineWidth(1);
        (void)dc.SetDash(kDash);
        dc.MoveTo(o.x, o.y);
        dc.LineTo(o.a, o.b);
        (void)dc.Stroke();
        (void)dc.SetDash(std::span<const double>());
        break;
      case Op::Polyline:
        dc.SetLineWidth(1.5);
        dc.MoveTo(o.points[0].first, o.points[0].second);
        for (size_t i = 1; i < o.points.size(); ++i) dc.LineTo(o.points[i].first, o.points[i].second);
        (void)dc.Stroke();
        break;
      case Op::Label:
        dc.SetFont(font->Face(11));
        dc.DrawString(LabelText(o), o.x, o.y);
        break;
      case Op::Char:
        dc.SetFont(font->Face(14));
        dc.DrawString("x", o.x, o.y);
        break;
    }
  }
}

void DrawCairo(cairo_t* cr, const std::vector<Op>& ops) {
  for (const Op& o : ops) {
    cairo_set_source_rgba(cr, o.r, o.g, o.bl, o.al);
    cairo_new_path(cr);
    switch (o.kind) {
      case Op::Circle: cairo_arc(cr, o.x, o.y, o.a, 0, 2 * std::numbers::pi); cairo_fill(cr); break;
      case Op::RRect: {
        const double q = std::numbers::pi / 2, w = 2 * o.a, h = 2 * o.b, r = 3;
        cairo_arc(cr, o.x + w - r, o.y + r, r, -q, 0);
        cairo_arc(cr, o.x + w - r, o.y + h - r, r, 0, q);
        cairo_arc(cr, o.x + r, o.y + h - r, r, q, 2 * q);
        cairo_arc(cr, o.x + r, o.y + r, r, 2 * q, 3 * q);
        cairo_close_path(cr);
        cairo_fill(cr);
        break;
      }
      case Op::Star:
        for (auto [x, y] : StarPoints(o)) cairo_line_to(cr, x, y);
        cairo_close_path(cr);
        cairo_fill(cr);
        break;
      case Op::Curve:
        cairo_move_to(cr, o.x, o.y);
        cairo_curve_to(cr, o.x + o.a, o.y - o.a, o.x + 2 * o.a, o.y + o.a, o.x + o.a, o.y + 2 * o.a);
        cairo_curve_to(cr, o.x, o.y + o.a, o.x - o.a, o.y + 1.5 * o.a, o.x, o.y);
        cairo_close_path(cr);
        cairo_fill(cr);
        break;
      case Op::Stroke:
        cairo_set_line_width(cr, o.b);
        cairo_move_to(cr, o.x, o.y);
        cairo_line_to(cr, o.x + o.a, o.y + o.a / 3);
        cairo_line_to(cr, o.x + o.a / 2, o.y + o.a);
        cairo_stroke(cr);
        break;
      case Op::ClipOn:
        cairo_save(cr);
        cairo_rectangle(cr, o.x, o.y, o.a, o.b);
        cairo_clip(cr);
        break;
      case Op::ClipOff: cairo_restore(cr); break;
      case Op::TextLine:
        cairo_set_font_size(cr, 14);
        cairo_move_to(cr, o.x, o.y);
        cairo_show_text(cr, std::string(kLine).c_str());
        break;
      case Op::GridLine:
        cairo_set_line_width(cr, 1);
        cairo_set_dash(cr, kDash, 2, 0);
        cairo_move_to(cr, o.x, o.y);
        cairo_line_to(cr, o.a, o.b);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        break;
      case Op::Polyline:
        cairo_set_line_width(cr, 1.5);
        for (auto [x, y] : o.points) cairo_line_to(cr, x, y);
        cairo_stroke(cr);
        break;
      case Op::Label:
        cairo_set_font_size(cr, 11);
        cairo_move_to(cr, o.x, o.y);
        cairo_show_text(cr, LabelText(o).c_str());
        break;
      case Op::Char:
        cairo_set_font_size(cr, 14);
        cairo_move_to(cr, o.x, o.y);
        cairo_show_text(cr, "x");
        break;
    }
  }
}

// One backend's device; OpenGL's needs the headless surface its adapter was asked with.
struct Opened {
  std::shared_ptr<strova::Instance> instance;
  std::shared_ptr<strova::Surface> surface;
  std::shared_ptr<strova::Device> device;
};

struct Global {
  std::shared_ptr<kiv::text::FontSource> font;
  std::shared_ptr<kiv::GPUAccelerator> accel;  // out of the registry until the GPU cases
  std::map<proxel::Backends, Opened> opened;
  std::optional<proxel::Backends> adopted;  // registered and lent this backend's device
  std::unique_ptr<kiv::internal::gpu::TiloraAccelerator> tier;  // the compute tier, lent the device
};
Global& G() {
  static Global g;
  return g;
}

const char* BackendName(proxel::Backends b) { return b == proxel::Backends::GL ? "OpenGL" : "Vulkan"; }

// The backend's device, opened once; null with the state skipped when it cannot be.
std::shared_ptr<strova::Device> OpenDevice(benchmark::State& state, proxel::Backends backend) {
  Opened& o = G().opened[backend];
  if (o.device) return o.device;
  const std::string name = BackendName(backend);
  const strova::InstanceDescriptor id{backend};
  auto instance = strova::CreateInstance(&id);
  if (!instance) return state.SkipWithError(("no " + name + " instance").c_str()), nullptr;
  o.instance = *instance;
  strova::RequestAdapterOptions opts;
  if (backend == proxel::Backends::GL) {
    auto surface = o.instance->CreateSurface(0, 0);  // headless
    if (!surface) return state.SkipWithError("no headless EGL surface"), nullptr;
    o.surface = *surface;
    opts.CompatibleSurface = o.surface;
  }
  auto adapter = o.instance->RequestAdapter(&opts);
  if (!adapter) return state.SkipWithError(("no " + name + " adapter").c_str()), nullptr;
  std::printf("%s adapter: %s\n", name.c_str(), (*adapter)->Info().Name.c_str());
  // The compute tier's coarse stage binds nine storage buffers.
  strova::DeviceDescriptor dd;
  dd.RequiredLimits = kiv::internal::gpu::TiloraDeviceLimits((*adapter)->Limits());
  auto device = (*adapter)->RequestDevice(&dd);
  if (!device) return state.SkipWithError(("no " + name + " device").c_str()), nullptr;
  o.device = *device;
  return o.device;
}

// Registers the accelerator again and lends it the backend's device, once per switch.
std::shared_ptr<strova::Device> EnsureGPU(benchmark::State& state, proxel::Backends backend) {
  Global& g = G();
  std::shared_ptr<strova::Device> device = OpenDevice(state, backend);
  if (!device || g.adopted == backend) return device;
  if (kiv::Accelerator() != g.accel && !kiv::RegisterAccelerator(g.accel)) {
    return state.SkipWithError("accelerator registration failed"), nullptr;
  }
  // No adapter is lent: llvmpipe reports a CPU adapter, which keeps the GPU side off.
  if (!kiv::SetAcceleratorDeviceProvider(std::make_shared<kiv::internal::gpu::testing::LentDevice>(
          std::any(), std::any(device))) ||
      !kiv::AcceleratorCanRenderDirect()) {
    return state.SkipWithError("accelerator did not take the device"), nullptr;
  }
  g.adopted = backend;
  return device;
}

enum class Peer { Software, GPU, Surface };

void BM_Context(benchmark::State& state, Set set, int size, Peer peer, proxel::Backends backend) {
  const int w = kSizes[size][0], h = kSizes[size][1];
  std::shared_ptr<strova::Device> device;
  if (peer == Peer::Software) {
    kiv::CloseAccelerator();
    G().adopted.reset();
  } else if (device = EnsureGPU(state, backend); !device) {
    return;
  }
  const std::vector<Op> ops = Scene(set, w, h);
  std::unique_ptr<kiv::Context> dc = kiv::NewContext(w, h);
  std::shared_ptr<strova::Texture> tex;
  if (peer == Peer::Surface) {
    auto surface = kiv::internal::gpu::testing::SurfaceTexture(*device, uint32_t(w), uint32_t(h));
    if (!surface) return state.SkipWithError("surface texture");
    tex = surface->texture;
    kiv::SetAcceleratorSurfaceTarget(std::any(surface->view), uint32_t(w), uint32_t(h));
  }
  const auto frame = [&] {
    if (peer == Peer::Surface) kiv::BeginAcceleratorFrame();
    dc->Clear();
    DrawContext(*dc, ops, G().font);
    (void)dc->FlushGPU();
    // A surface frame is done when the GPU is.
    if (peer == Peer::Surface) (void)device->WaitIdle();
  };
  frame();  // pipelines, atlases and buffers are made once, outside the timing
  for (auto _ : state) frame();
  if (peer == Peer::Surface) {
    kiv::SetAcceleratorSurfaceTarget(std::any(), 0, 0);
    tex->Destroy();
  }
  (void)dc->Close();
}

// The scene's paths in device pixels (the scenes draw at device scale 1), as the context
// traces them: circles and rounded corners as quarter-circle cubics.
struct TierOp {
  kiv::Path path;
  kiv::Paint paint;
  bool stroke = false;
};

std::vector<TierOp> TierScene(const std::vector<Op>& ops) {
  std::vector<TierOp> out;
  for (const Op& o : ops) {
    TierOp t;
    t.paint.SetBrush(kiv::SolidBrush{{o.r, o.g, o.bl, o.al}});
    t.paint.TransformScale = 1;
    kiv::Path& p = t.path;
    switch (o.kind) {
      case Op::Circle:
        p.Circle(o.x, o.y, o.a);
        break;
      case Op::RRect:
        p.RoundedRectangle(o.x, o.y, 2 * o.a, 2 * o.b, 3);
        break;
      case Op::Star:
      case Op::Curve:
        TraceFigure(p, o, [&] { p.Close(); });
        break;
      case Op::Stroke:
        t.stroke = true;
        t.paint.LineWidth = o.b;
        p.MoveTo(o.x, o.y);
        p.LineTo(o.x + o.a, o.y + o.a / 3);
        p.LineTo(o.x + o.a / 2, o.y + o.a);
        break;
      default:
        continue;  // text and clips are not the tier's
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The compute tier on the benchmark's device, its nine pipelines compiled once.
kiv::internal::gpu::TiloraAccelerator* EnsureTier(benchmark::State& state) {
  Global& g = G();
  if (g.tier) return g.tier.get();
  std::shared_ptr<strova::Device> device = EnsureGPU(state, proxel::Backends::Vulkan);
  if (!device) return nullptr;
  auto tier = std::make_unique<kiv::internal::gpu::TiloraAccelerator>();
  if (!tier->SetDeviceProvider(std::make_shared<kiv::internal::gpu::testing::LentDevice>(
          std::any(), std::any(device)))) {
    return state.SkipWithError("the compute tier did not take the device"), nullptr;
  }
  if (!tier->CanCompute()) {
    return state.SkipWithError("the compute tier's pipelines did not compile"), nullptr;
  }
  g.tier = std::move(tier);
  return g.tier.get();
}

// The software renderer's frame of the same scene, for the correctness check.
std::vector<uint8_t> SoftwareFrame(const std::vector<Op>& ops, int w, int h) {
  kiv::CloseAccelerator();
  G().adopted.reset();
  std::unique_ptr<kiv::Context> dc = kiv::NewContext(w, h);
  dc->Clear();
  DrawContext(*dc, ops, G().font);
  const std::span<const uint8_t> px = dc->ResizeTarget()->Data();
  std::vector<uint8_t> out(px.begin(), px.end());
  (void)dc->Close();
  return out;
}

void BM_Compute(benchmark::State& state, Set set, int size) {
  const int w = kSizes[size][0], h = kSizes[size][1];
  kiv::internal::gpu::TiloraAccelerator* tier = EnsureTier(state);
  if (tier == nullptr) return;
  const std::vector<Op> ops = Scene(set, w, h);
  const std::vector<TierOp> paths = TierScene(ops);
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  const kiv::GPURenderTarget target{pixels, w, h, 4 * static_cast<int64_t>(w)};
  bool declined = false;
  const auto frame = [&] {
    std::fill(pixels.begin(), pixels.end(), uint8_t{0});
    for (const TierOp& t : paths) {
      const base::Status st = t.stroke ? tier->StrokePath(target, t.path, t.paint)
                                       : tier->FillPath(target, t.path, t.paint);
      declined = declined || !st;
    }
    if (!tier->Flush(target)) declined = true;
  };
  frame();
  if (declined) return state.SkipWithError("the compute tier declined part of the scene");
  // Checked once against the software renderer: the same shapes, flattened and
  // rasterized differently, so only edge pixels may differ. Shapes of 4 to 12 pixels are
  // mostly edge, where the two differ by 2 to 3 levels on average (paths: under 1).
  static std::map<std::string, double> checked;  // case -> mean difference
  const std::string name = CaseName(set, size);
  if (const auto seen = checked.find(name); seen != checked.end()) {
    if (seen->second > 4.0) return state.SkipWithError("the compute tier's frame differs from the software renderer's");
    for (auto _ : state) frame();
    return;
  }
  // The frame's hash, so that a change to the tier that should not change its pictures
  // can be checked against an earlier run.
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const uint8_t b : pixels) hash = (hash ^ b) * 0x100000001b3ull;
  const std::vector<uint8_t> ref = SoftwareFrame(ops, w, h);
  int64_t sum = 0, worst = 0, covered = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const int64_t d = std::abs(int64_t{pixels[i]} - int64_t{ref[i]});
    sum += d, worst = std::max(worst, d);
    if (i % 4 == 3 && (pixels[i] != 0 || ref[i] != 0)) ++covered;
  }
  const double mean = covered ? static_cast<double>(sum) / (4.0 * covered) : 0;
  std::printf("compute/%s: against the software renderer, mean channel difference %.3f over "
              "%lld covered pixels, largest %lld; frame hash %016llx\n",
              name.c_str(), mean, static_cast<long long>(covered), static_cast<long long>(worst),
              static_cast<unsigned long long>(hash));
  checked[name] = mean;
  if (mean > 4.0) return state.SkipWithError("the compute tier's frame differs from the software renderer's");
  for (auto _ : state) frame();
}

// The device's own floor under every offscreen frame: an empty command buffer submitted
// with a fence of its own and waited for, as a frame's flush does around its pass and copy.
void BM_SubmitWait(benchmark::State& state, proxel::Backends backend) {
  std::shared_ptr<strova::Device> device = OpenDevice(state, backend);
  if (!device) return;
  std::shared_ptr<strova::Queue> queue = device->Queue();
  for (auto _ : state) {
    const strova::CommandEncoderDescriptor ed{"floor_encoder"};
    auto encoder = device->CreateCommandEncoder(&ed);
    if (!encoder) return state.SkipWithError("no command encoder");
    auto cb = (*encoder)->Finish();
    if (!cb) return state.SkipWithError("no command buffer");
    auto fence = device->CreateFence();
    if (!fence) return state.SkipWithError("no fence");
    if (!queue->SubmitWithFence({*cb}, *fence, 1)) return state.SkipWithError("submit failed");
    auto reached = device->WaitForFence(*fence, 1, 5'000'000'000);
    if (!reached || !*reached) return state.SkipWithError("fence not reached");
    device->FreeCommandBuffer(*cb);
    (*fence)->Release();
  }
}

void BM_Cairo(benchmark::State& state, Set set, int size) {
  const int w = kSizes[size][0], h = kSizes[size][1];
  const std::vector<Op> ops = Scene(set, w, h);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  for (auto _ : state) {
    cairo_t* cr = cairo_create(s);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    DrawCairo(cr, ops);
    cairo_destroy(cr);
    cairo_surface_flush(s);
  }
  cairo_surface_destroy(s);
}

}  // namespace

int main(int argc, char** argv) {
  // The CPU drivers allocate scratch on the thread that runs a frame's submission (the
  // queue thread on Vulkan, the submitting thread on OpenGL) and free it once the frame is
  // drawn: 64 KB blocks of binned work, in which every draw also takes a 33 KB copy of the
  // draw state, about 500 blocks for the chart's 280 draws; and buffers of about 1 MB of
  // processed vertices for a draw of many vertices, some 30 for the chart's 10,000-point
  // line. With the allocator's default thresholds that memory is handed back to the kernel
  // each time and faulted in again on the next frame (a chart frame of 25 ms took 80 to
  // 100), but only until a larger block has been freed once, so a case's time depended on
  // which cases ran before it. Fixed thresholds keep it, and every case measures its
  // steady state.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  auto font = kiv::text::NewFontSourceFromFile(kFont);
  if (!font) {
    std::fprintf(stderr, "font %s: %s\n", kFont, font.error().Message().c_str());
    return 1;
  }
  G().font = *font;
  G().accel = kiv::Accelerator();
  if (!G().accel) {
    std::fprintf(stderr, "no accelerator registered: link kiv_gpu whole-archive\n");
    return 1;
  }
  // Software and Cairo run first, with the registry empty; the GPU cases register it again.
  std::vector<std::string> cases;
  constexpr proxel::Backends vk = proxel::Backends::Vulkan, gl = proxel::Backends::GL;
  const struct {
    const char* name;
    Peer peer;
    proxel::Backends backend;
  } peers[] = {{"software", Peer::Software, vk}, {"gpu", Peer::GPU, vk},
               {"surface", Peer::Surface, vk}, {"gl", Peer::GPU, gl},
               {"gl_surface", Peer::Surface, gl}};
  for (const auto& p : peers) {
    for (const Set set : kSets) {
      for (int size = 0; size < 2; ++size) {
        const std::string name = CaseName(set, size);
        if (p.peer == Peer::Software) {
          cases.push_back(name);
          benchmark::RegisterBenchmark(("cairo/" + name).c_str(), BM_Cairo, set, size)
              ->UseRealTime()->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark((std::string(p.name) + "/" + name).c_str(), BM_Context, set,
                                     size, p.peer, p.backend)
            ->UseRealTime()->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (const Set set : {Set::SmallShapes, Set::ComplexPaths, Set::Strokes}) {
    for (int size = 0; size < 2; ++size) {
      benchmark::RegisterBenchmark(("compute/" + CaseName(set, size)).c_str(), BM_Compute, set,
                                   size)
          ->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  }
  for (const proxel::Backends b : {vk, gl}) {
    benchmark::RegisterBenchmark((std::string("floor/submit_wait_") + BackendName(b)).c_str(),
                                 BM_SubmitWait, b)
        ->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  const char* threads = std::getenv("LP_NUM_THREADS");
  std::printf("LP_NUM_THREADS=%s\n", threads ? threads : "(unset: lavapipe's default)");
  bench::RatioReporter reporter(/*real_time=*/true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* ours : {"gpu", "surface", "gl", "gl_surface", "compute"}) {
    reporter.PrintRatios(cases, ours, "software", "wall ms");
    reporter.PrintRatios(cases, ours, "cairo", "wall ms");
  }
  reporter.PrintRatios(cases, "software", "cairo", "wall ms");
  std::printf("LP_NUM_THREADS=%s\n", threads ? threads : "(unset: lavapipe's default)");
  kiv::CloseAccelerator();
  G().tier.reset();
  for (auto& [backend, o] : G().opened) {
    if (o.device) o.device->Release();
    if (o.surface) o.surface->Release();
    if (o.instance) o.instance->Release();
  }
  return 0;
}
