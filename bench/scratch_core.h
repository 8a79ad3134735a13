// Pieces the benchmarks that time the core in-process share: the start
// arguments of a core over a scratch data folder, and the latency figures
// of a run of timed steps.
#pragma once

#include "app-core/core/app_core.h"
#include "common/async/runtime.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::bench {

/// A core over `data` on `runtime`'s threads: no skills folder, no allowance waits.
inline core::CoreStartArgs scratch_core_args(common::async::Runtime& runtime, const std::string& data) {
  return core::CoreStartArgs{.blocking_pool = &runtime.blocking_pool(),
                             .executor = runtime.executor(),
                             .data_dir = data,
                             .app_version = "0.9.2",
                             .skills_dir = std::nullopt,
                             .allowance_waits_enabled = false};
}

/// The median and 90th percentile of the steps' times in microseconds, as counters.
inline void report_latencies(benchmark::State& state, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
}

}  // namespace brackmoor::bench
