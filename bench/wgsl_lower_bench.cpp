// Parsing and lowering of generated WGSL whose size grows by a factor of 6 to 1000: a
// chain of structs that each hold two of the one before, chained `let`s, one long sum,
// and many small functions. After the run it prints, per input family, the time per
// input and how the time per byte of the largest input compares with the smallest's
// (1: linear; above 2 means the cost grows faster than the input).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qelm/wgsl/lexer.h"
#include "qelm/wgsl/lower.h"
#include "qelm/wgsl/parser.h"

namespace {

std::string StructChain(int depth) {
  std::string src = "struct S0 { a: vec4f }\n";
  for (int i = 1; i < depth; ++i) src += fmt::format("struct S{} {{ a: S{}, b: S{} }}\n", i, i - 1, i - 1);
  src += fmt::format("@group(0) @binding(0) var<storage> s: S{};\n", depth - 1);
  src += "@fragment fn main() -> @location(0) vec4f { return s.a.a; }\n";
  return src;
}

std::string LetChain(int n) {
  std::string src = "fn f(x: f32) -> f32 {\n  let a0 = x;\n";
  for (int i = 1; i < n; ++i) src += fmt::format("  let a{} = a{} + 1.0;\n", i, i - 1);
  src += fmt::format("  return a{};\n}}\n", n - 1);
  return src;
}

std::string Sum(int terms) {
  std::string src = "fn f(x: f32) -> f32 {\n  return x";
  for (int i = 1; i < terms; ++i) src += i % 2 ? " + x" : " - 1.0";
  src += ";\n}\n";
  return src;
}

std::string Functions(int n) {
  std::string src;
  for (int i = 0; i < n; ++i) src += fmt::format("fn fun{}(x: f32) -> f32 {{ return x * 2.0 + {}.0; }}\n", i, i % 100);
  return src;
}

void Lower(benchmark::State& state, std::string (*generate)(int)) {
  const std::string src = generate(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tokens = qelm::wgsl::NewLexer(src).Tokenize();
    if (!tokens) {
      state.SkipWithError("lexing failed");
      return;
    }
    auto [tree, status] = qelm::wgsl::NewParser(std::move(*tokens)).Parse();
    if (!status) {
      state.SkipWithError(status.error().Message().c_str());
      return;
    }
    // Structs past the 4 GiB size limit are errors; the time to say so counts too.
    auto lowered = qelm::wgsl::LowerWithWarnings(tree, src);
    benchmark::DoNotOptimize(lowered);
  }
  state.counters["bytes"] = static_cast<double>(src.size());
}

BENCHMARK_CAPTURE(Lower, struct_chain, StructChain)->DenseRange(10, 60, 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Lower, let_chain, LetChain)->Arg(1000)->Arg(4000)->Arg(16000)->Arg(64000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Lower, sum, Sum)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Lower, functions, Functions)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

// Keeps each case's CPU time and input size, by family, in the order they ran.
class GrowthReporter : public benchmark::ConsoleReporter {
 public:
  struct Point {
    std::string name;
    double bytes = 0;
    double seconds = 0;
    bool median = false;
  };

  // With --benchmark_repetitions the median stands for the case; a busy machine
  // makes single runs vary by more than the growth being measured.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || (!median && (r.run_type != Run::RT_Iteration || r.iterations == 0))) continue;
      const std::string name = r.run_name.str();
      const auto bytes = r.counters.find("bytes");
      if (bytes == r.counters.end()) continue;
      std::vector<Point>& points = families_[name.substr(0, name.rfind('/'))];
      if (points.empty() || points.back().name != name) points.push_back(Point{name});
      if (median || !points.back().median) {
        points.back() = Point{name, bytes->second.value, r.GetAdjustedCPUTime() / 1e3, median};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintGrowth() const {
    std::printf("\n%-32s %12s %12s %14s\n", "input", "bytes", "ms", "ns per byte");
    for (const auto& [family, points] : families_) {
      for (const Point& p : points) {
        std::printf("%-32s %12.0f %12.3f %14.2f\n", p.name.c_str(), p.bytes, p.seconds * 1e3, p.seconds * 1e9 / p.bytes);
      }
      if (points.size() < 2) continue;
      const Point& small = points.front();
      const Point& large = points.back();
      const double ratio = (large.seconds / large.bytes) / (small.seconds / small.bytes);
      std::printf("%-32s size x%.0f, time x%.1f: time per byte largest / smallest = %.2f%s\n\n", family.c_str(),
                  large.bytes / small.bytes, large.seconds / small.seconds, ratio, ratio > 2 ? "  ABOVE 2" : "");
    }
  }

 private:
  std::map<std::string, std::vector<Point>> families_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GrowthReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintGrowth();
  benchmark::Shutdown();
  return 0;
}
