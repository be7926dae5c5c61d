#pragma once
// Runs the registered benchmarks and prints, for each named pair, one line
//   ratio <name> <ours / reference>
// from the CPU time per iteration measured in the same run (steadier than wall time when the
// machine is busy; every benchmark here is single-threaded). Pairs that wait on the network
// compare wall time instead (their benchmarks use manual or real time), or the median of their
// turns where a benchmark reports it as the counter `p50_ms`.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ovantra::bench {

enum class Measure { CpuTime, WallTime, MedianWallTime };

struct RatioSpec {
  std::string name;       // e.g. "receive-path/gunzip"
  std::string ours;       // benchmark name of our code
  std::string reference;  // benchmark name of the reference
  Measure measure = Measure::CpuTime;
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // No colour: its trailing escape code would otherwise start the first ratio line.
  CollectingReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times[run.benchmark_name()] = run.GetAdjustedCPUTime();
      wallTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto median = run.counters.find("p50_ms");
      if (median != run.counters.end()) medians[run.benchmark_name()] = median->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> wallTimes;
  std::map<std::string, double> medians;
};

inline int runWithRatios(int argc, char** argv, const std::vector<RatioSpec>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  int status = 0;
  for (const RatioSpec& ratio : ratios) {
    const auto& times = ratio.measure == Measure::WallTime         ? reporter.wallTimes
                        : ratio.measure == Measure::MedianWallTime ? reporter.medians
                                                                   : reporter.times;
    auto ours = times.find(ratio.ours);
    auto reference = times.find(ratio.reference);
    if (ours == times.end() || reference == times.end() || reference->second <= 0) {
      std::printf("ratio %s unavailable\n", ratio.name.c_str());
      status = 1;
      continue;
    }
    std::printf("ratio %s %.3f\n", ratio.name.c_str(), ours->second / reference->second);
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  return status;
}

}  // namespace ovantra::bench
