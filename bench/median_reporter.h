// A console reporter that keeps each benchmark's median, so that a benchmark
// timing this system beside an outside program prints the ratio of one run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace brackmoor::bench {

/// The console report, keeping the median real time of each benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
    // Out as soon as a benchmark is done, also into a pipe or a file: a
    // program whose benchmarks take minutes shows how far it got.
    GetOutputStream().flush();
  }

  /// The ratio of the medians of `ours` and `baseline`; 0 when either did not run.
  double ratio(const std::string& ours, const std::string& baseline) const {
    const auto a = medians_.find(ours);
    const auto b = medians_.find(baseline);
    if (a == medians_.end() || b == medians_.end() || b->second <= 0) return 0;
    return a->second / b->second;
  }

 private:
  std::map<std::string, double> medians_;
};

/// Runs the benchmarks the command line selects through `reporter`; false
/// when the command line holds an argument no benchmark takes.
inline bool run_benchmarks(int& argc, char** argv, MedianReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace brackmoor::bench
