// The console reporter of the side-by-side benchmarks: remembers each case's CPU (or wall)
// time per iteration (the median when the cases are repeated with --benchmark_repetitions, which
// steadies the ratio on a busy machine) and prints, after the run, the time of this
// system's case beside its peer's and the ratio peer / ours (above 1: ours is faster).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `real_time`: compare wall time instead (for work that other threads do, as a GPU
  // driver's).
  // `quiet`: print nothing, only remember the times (for a child process that sends them on).
  explicit RatioReporter(bool real_time = false, bool quiet = false) : real_time_(real_time), quiet_(quiet) {}

  bool ReportContext(const Context& context) override {
    return quiet_ || ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.run_name.str();
      // Cases timed by the process's CPU time or by wall time carry the timer in their name.
      for (const char* timer : {"/process_time", "/real_time"}) {
        if (const size_t at = name.rfind(timer); at != std::string::npos) name.erase(at);
      }
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[name] = Time(r);
        medians[name] = true;
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians[name]) {
        times[name] = Time(r);
      }
    }
    if (!quiet_) ConsoleReporter::ReportRuns(runs);
  }

  // Each case's time, by "<side>/<case>".
  const std::map<std::string, double>& Times() const { return times; }

  // One line per case that both peers ran: "<ours>/<case>" and "<peer>/<case>", with
  // their times divided by perCase (for example the glyphs per iteration). The ratio is
  // peer / ours, or ours / peer with `ours_over_peer` (below 1: ours is faster).
  void PrintRatios(const std::vector<std::string>& cases, const std::string& ours,
                   const std::string& peer, const char* unit, double perCase = 1,
                   bool ours_over_peer = false) const {
    std::printf("\n%-36s %14s %14s %8s\n", "case", (ours + " " + unit).c_str(),
                (peer + " " + unit).c_str(), "ratio");
    for (const std::string& c : cases) {
      const auto k = times.find(ours + "/" + c);
      const auto r = times.find(peer + "/" + c);
      if (k == times.end() || r == times.end()) continue;
      std::printf("%-36s %14.2f %14.2f %8.2f\n", c.c_str(), k->second / perCase,
                  r->second / perCase, ours_over_peer ? k->second / r->second : r->second / k->second);
    }
    if (ours_over_peer) {
      std::printf("ratio = %s time / %s time (below 1: %s is faster)\n", ours.c_str(),
                  peer.c_str(), ours.c_str());
    } else {
      std::printf("ratio = %s time / %s time (above 1: %s is faster)\n", peer.c_str(),
                  ours.c_str(), ours.c_str());
    }
  }

 private:
  double Time(const Run& r) const { return real_time_ ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime(); }

  bool real_time_ = false;
  bool quiet_ = false;
  std::map<std::string, double> times;
  std::map<std::string, bool> medians;
};

}  // namespace bench
