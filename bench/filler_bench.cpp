// The CPU coverage fillers side by side: the sparse-strips and tile-compute fillers
// (forced), the software renderer's automatic route with the adaptive filler registered
// (as linking the GPU accelerator package sets it up), the renderer's own exact-area
// filler (the "analytic" mode: the accumulated-cell filler), and Cairo's image backend,
// filling the rasterizer benchmark's path sets into 800 x 600 and 1920 x 1080 targets.
// Prints per case each filler's time beside Cairo's and beside the analytic mode's, with
// the ratio peer / filler (above 1: the filler is faster).
//
//   build/<dir>/bench/filler_bench [--benchmark_min_time=0.2] [--benchmark_repetitions=5]
//   build/<dir>/bench/filler_bench --hash   (a hash of each filler's pixels per case)
//
// It also runs the rasterizer benchmark's tiny_circles scene through the drawing context:
// here the accelerator package is linked but no device is lent, so its ratio beside
// raster_bench's (which does not link it) is what the routing costs every call.
//
// The path sets, the Cairo peer and the ratio reporter are the rasterizer benchmark's
// own: its source is compiled into this program with its entry point renamed.
#define main raster_bench_main
#include "raster_bench.cpp"
#undef main

namespace {

constexpr struct {
  kiv::RasterizerMode mode;
  const char* name;
} kFillers[] = {{kiv::RasterizerMode::SparseStrips, "sparse"},
                {kiv::RasterizerMode::TileCompute, "compute"},
                {kiv::RasterizerMode::Auto, "adaptive"},
                {kiv::RasterizerMode::Analytic, "analytic"}};

void BM_Filler(benchmark::State& state, Set set, int sizeIndex, kiv::RasterizerMode mode) {
  KivCase c(set, sizeIndex, Op::Fill, mode);
  for (auto _ : state) {
    c.Draw();
    benchmark::DoNotOptimize(c.pm.Data().data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!kiv::GetCoverageFiller()) {
    std::fprintf(stderr, "no coverage filler registered: link kiv_gpu whole-archive\n");
    return 1;
  }
  const bool hash = WantsHash(argc, argv);
  std::vector<std::string> cases;
  for (const Set set : {Set::SmallShapes, Set::LargeComplex, Set::Glyphs, Set::MillionPoints,
                        Set::RandomSegments, Set::SubPixel}) {
    for (int size = 0; size < 2; ++size) {
      const std::string name = CaseName(set, size, Op::Fill);
      if (hash) {
        for (const auto& f : kFillers) {
          PrintHash(std::string(f.name) + "/" + name, set, size, Op::Fill, f.mode);
        }
        continue;
      }
      cases.push_back(name);
      for (const auto& f : kFillers) {
        benchmark::RegisterBenchmark((std::string(f.name) + "/" + name).c_str(), BM_Filler, set,
                                     size, f.mode)
            ->Unit(benchmark::kMicrosecond);
      }
      benchmark::RegisterBenchmark(("cairo/" + name).c_str(), BM_Cairo, set, size, Op::Fill)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  std::vector<std::string> scenes;
  AddContextScenes(hash, true, scenes);
  if (hash) return 0;
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& f : kFillers) reporter.PrintRatios(cases, f.name, "cairo", "cpu us");
  for (const auto& f : kFillers) {
    if (f.mode != kiv::RasterizerMode::Analytic)
      reporter.PrintRatios(cases, f.name, "analytic", "cpu us");
  }
  reporter.PrintRatios(scenes, "kiv", "cairo", "cpu us");
  return 0;
}
