// Chart scenes drawn by kiv::Context on the CPU beside Cairo, single thread, with kiv
// linked two ways: this program links the GPU accelerator package (kiv_gpu) as the README
// tells applications to, with no device lent (so everything is drawn on the CPU and every
// shape of 16 pixels or more goes to the CPU signed-distance drawer), and its sibling
// chart_bench_alone, built from this source, links kiv alone. The linked program runs its
// sibling with the same arguments and prints, per scene, Cairo's time over each kiv's
// (above 1: kiv is faster) and the linked time over the alone one. The scenes are
// chart_scenes.h's.
//
//   build/release/bench/chart_bench [--benchmark_filter=bars] [--benchmark_repetitions=7]
//   build/release/bench/chart_bench --hash   (a hash of each scene's kiv pixels)
//   build/release/bench/chart_bench --processes=3 [...]
//
// Without --benchmark_repetitions each case is repeated 7 times and its median compared.
// With --processes=N each scene is timed N times by both programs in turn, each time in a
// new process, and each case's time is the least of its N medians, printed with how far
// the largest lies above it. On a shared virtual machine the whole guest may run at half
// speed for seconds at a time: the linked program's times and its sibling's, taken half a
// minute apart, then meet different spells, where a scene's own processes, a second or
// two apart, mostly meet the same.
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
#include <map>
#include <numbers>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "bench/chart_scenes.h"
#include "bench/ratio_reporter.h"

namespace {

using chart::Canvas;
using chart::KivCanvas;
using chart::Scene;

#if defined(CHART_BENCH_LINKED)
constexpr const char* kSide = "linked";
#else
constexpr const char* kSide = "alone";
#endif

// FreeType's face of the label font for Cairo, loaded once; null when the font is missing.
FT_Face CairoFace() {
  static const FT_Face face = [] {
    FT_Library library = nullptr;
    FT_Face f = nullptr;
    if (FT_Init_FreeType(&library) != 0) return f;
    if (FT_New_Face(library, chart::kFont, 0, &f) != 0) return FT_Face{nullptr};
    return f;
  }();
  return face;
}

// Both libraries' label faces, for the scenes with text.
bool FontsLoaded() { return chart::KivFace() != nullptr && CairoFace() != nullptr; }

class CairoCanvas final : public Canvas {
 public:
  CairoCanvas(int64_t w, int64_t h)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w),
                                           static_cast<int>(h))),
        cr(cairo_create(surface)),
        w(w),
        h(h) {
    if (const FT_Face f = CairoFace()) {
      face = cairo_ft_font_face_create_for_ft_face(f, 0);
      cairo_set_font_face(cr, face);
      cairo_set_font_size(cr, chart::kLabelSize);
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

void BM_Kiv(benchmark::State& state, const Scene& scene) {
  if (scene.text && !FontsLoaded()) return state.SkipWithError("DejaVu Sans is not installed");
  KivCanvas c(scene.w, scene.h);
  for (auto _ : state) {
    scene.draw(c);
    benchmark::DoNotOptimize(c.Pixels().data());
  }
}

#if defined(CHART_BENCH_LINKED)
void BM_Cairo(benchmark::State& state, const Scene& scene) {
  if (scene.text && !FontsLoaded()) return state.SkipWithError("DejaVu Sans is not installed");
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
    std::printf("%-24s %016llx\n", scene.name.c_str(),
                static_cast<unsigned long long>(chart::PixelHash(c.Pixels())));
  }
  return 0;
}

#if defined(CHART_BENCH_LINKED)
// Runs `program` with args and reads its times ("time <side>/<case> <ms>" lines) into
// times, appended to those of earlier runs.
void RunChild(const std::string& program, const std::vector<std::string>& args,
              std::map<std::string, std::vector<double>>& times) {
  std::string cmd = program;
  // Its times come back on its output: a file of this program's own is not shared.
  for (const std::string& a : args) {
    if (a.starts_with("--benchmark_out") || a.starts_with("--processes")) continue;
    cmd += " '" + a + "'";
  }
  std::fflush(stdout);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return;
  char line[512], name[400];
  double t = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::sscanf(line, "time %399s %lf", name, &t) == 2) times[name].push_back(t);
  }
  if (pclose(p) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

std::string SelfPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = 0;
  return self;
}
#endif

// The times printed for a parent process: "time <side>/<case> <ms>".
void PrintTimes(const std::map<std::string, double>& times) {
  for (const auto& [name, t] : times) std::printf("time %s %.6f\n", name.c_str(), t);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Scene> scenes = chart::Scenes();
  // --times: only print the times, for the linked program that runs this one (the alone
  // program always does).
  bool timesOnly = false;
  int processes = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hash") == 0) return PrintHashes(scenes);
    timesOnly = timesOnly || std::strcmp(argv[i], "--times") == 0;
    if (std::strncmp(argv[i], "--processes", 11) == 0 &&
        (std::sscanf(argv[i], "--processes=%d", &processes) != 1 || processes < 1)) {
      std::fprintf(stderr, "--processes takes a count of 1 or more\n");
      return 2;
    }
  }
#if !defined(CHART_BENCH_LINKED)
  timesOnly = true;
#endif
  // Seven repetitions and their medians unless asked otherwise.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--times") != 0 && std::strncmp(argv[i], "--processes", 11) != 0) {
      args.push_back(argv[i]);
    }
  }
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
  std::map<std::string, std::vector<double>> runs;
#if defined(CHART_BENCH_LINKED)
  const std::vector<std::string> childArgs(argv + 1, argv + argc);
  const std::string self = SelfPath(), alone = self + "_alone";
  if (processes > 1 && !timesOnly) {
    // Scene by scene, each program in turn, each time in a new process: a slow spell of the
    // machine then meets all three sides of a scene, and the least time is the quiet one.
    std::vector<std::string> passed;
    std::string filter;
    for (const std::string& a : childArgs) {
      if (a.starts_with("--benchmark_filter=")) {
        filter = a.substr(19);
      } else {
        passed.push_back(a);  // RunChild leaves out what the children must not share
      }
    }
    std::regex chosen;
    try {
      chosen = std::regex(filter.empty() ? "." : filter);
    } catch (const std::regex_error& e) {
      std::fprintf(stderr, "--benchmark_filter=%s: %s\n", filter.c_str(), e.what());
      return 2;
    }
    for (const std::string& name : names) {
      // The filter picks cases by their whole names, as the benchmark library does.
      const auto picked = [&](const char* side) {
        return std::regex_search(std::string(side) + "/" + name, chosen);
      };
      if (!picked("linked") && !picked("cairo") && !picked("alone")) continue;
      std::vector<std::string> linkedArgs = passed, aloneArgs = passed;
      linkedArgs.push_back("--times");
      linkedArgs.push_back("--benchmark_filter=^(linked|cairo)/" + name + "$");
      aloneArgs.push_back("--benchmark_filter=^alone/" + name + "$");
      for (int i = 0; i < processes; ++i) {
        RunChild(self, linkedArgs, runs);
        RunChild(alone, aloneArgs, runs);
      }
    }
  } else
#endif
  {
    bench::RatioReporter reporter(/*real_time=*/false, /*quiet=*/timesOnly);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (timesOnly) {
      benchmark::Shutdown();
      PrintTimes(reporter.Times());
      return 0;
    }
    for (const auto& [key, t] : reporter.Times()) runs[key].push_back(t);
#if defined(CHART_BENCH_LINKED)
    RunChild(alone, childArgs, runs);
#endif
  }
  benchmark::Shutdown();
#if defined(CHART_BENCH_LINKED)
  // Each case's least time over the processes, and its largest over that.
  std::map<std::string, double> times, spread;
  for (const auto& [key, ts] : runs) {
    const auto [least, most] = std::minmax_element(ts.begin(), ts.end());
    times[key] = *least;
    spread[key] = *most / *least;
  }
  const auto get = [](const std::map<std::string, double>& m, const std::string& k) {
    const auto it = m.find(k);
    return it == m.end() ? NAN : it->second;
  };
  const bool several = processes > 1;
  std::printf("\n%-24s %10s %10s %10s %12s %12s %14s%s\n", "scene", "cairo ms", "alone ms",
              "linked ms", "cairo/alone", "cairo/linked", "linked/alone",
              several ? "   spread c/a/l" : "");
  for (const std::string& s : names) {
    const double c = get(times, "cairo/" + s), a = get(times, "alone/" + s),
                 l = get(times, "linked/" + s);
    if (std::isnan(c) && std::isnan(l)) continue;
    std::printf("%-24s %10.3f %10.3f %10.3f %12.2f %12.2f %14.2f", s.c_str(), c, a, l, c / a,
                c / l, l / a);
    if (several) {
      std::printf("   %.2f/%.2f/%.2f", get(spread, "cairo/" + s), get(spread, "alone/" + s),
                  get(spread, "linked/" + s));
    }
    std::printf("\n");
  }
  std::printf("cairo/x above 1: kiv is faster; linked/alone: the cost of linking kiv_gpu\n");
  if (several) {
    std::printf("least of %d processes' medians; spread: the largest over it, per program\n",
                processes);
  }
#endif
  return 0;
}
