// Recording and judging one finished tool call in a loop guard that already
// holds its 24 records, beside writing the same call's arguments and result
// as compact JSON once: every tool call of a turn pays the guard, which
// normalizes, writes and hashes the call; the write alone is its floor.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 120
// bench-goal: loop guard, a call completing no pattern | BM_RecordCallNoVerdict | BM_WriteCallJson | < 50 us
// bench-goal: loop guard, a call completing a pattern | BM_RecordCallWithVerdict | BM_WriteCallJson | < 50 us
#include "app-core/loop_guard/loop_guard.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace core = brackmoor::core;
namespace cj = brackmoor::common::json;

// More distinct calls than the guard keeps, so recording them in turn never
// forms a pattern.
constexpr int kDistinctCalls = 30;

struct BenchCall {
  bj::value arguments;
  bj::value result;
};

// A read_file call and its answer: some 4 KB of file text with the members
// that change on every call.
BenchCall read_file_call(int n) {
  std::string content;
  for (int line = 0; line < 80; ++line) {
    content += "    total += values[" + std::to_string(line) + "] * weight_" + std::to_string(n) + "; // step\n";
  }
  bj::value arguments = bj::object{{"path", "src/module_" + std::to_string(n) + ".cpp"}, {"offset", 0}, {"limit", 200}};
  bj::value result = bj::object{{"path", "src/module_" + std::to_string(n) + ".cpp"},
                                {"content", content},
                                {"lines", 80},
                                {"truncated", false},
                                {"resultId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                {"durationMs", 3},
                                {"at", "2024-05-01T10:00:00Z"}};
  return {std::move(arguments), std::move(result)};
}

std::vector<BenchCall> distinct_calls() {
  std::vector<BenchCall> calls;
  for (int n = 0; n < kDistinctCalls; ++n) calls.push_back(read_file_call(n));
  return calls;
}

core::LoopGuardState full_guard(const std::vector<BenchCall>& calls) {
  core::LoopGuardState guard;
  for (std::size_t i = 0; i < core::kLoopHistoryLimit; ++i) {
    core::check_tool_loop(guard, "read_file", calls[i].arguments, calls[i].result);
  }
  return guard;
}

// The usual case: a call that completes no pattern.
void BM_RecordCallNoVerdict(benchmark::State& state) {
  const std::vector<BenchCall> calls = distinct_calls();
  core::LoopGuardState guard = full_guard(calls);
  std::size_t next = core::kLoopHistoryLimit;
  for (auto _ : state) {
    const BenchCall& call = calls[next % calls.size()];
    auto verdict = core::check_tool_loop(guard, "read_file", call.arguments, call.result);
    benchmark::DoNotOptimize(verdict);
    if (verdict || guard.history.size() != core::kLoopHistoryLimit) state.SkipWithError("unexpected verdict");
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCallNoVerdict);

// The dearest case: the same call again and again, so every recording
// completes a repeated call and builds its verdict and evidence.
void BM_RecordCallWithVerdict(benchmark::State& state) {
  const std::vector<BenchCall> calls = distinct_calls();
  core::LoopGuardState guard = full_guard(calls);
  for (auto _ : state) {
    auto verdict = core::check_tool_loop(guard, "read_file", calls[0].arguments, calls[0].result);
    benchmark::DoNotOptimize(verdict);
    if (guard.calls > core::kLoopHistoryLimit + 3 && !verdict) state.SkipWithError("no verdict");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCallWithVerdict);

// The floor: the call's arguments and result written as compact JSON once.
void BM_WriteCallJson(benchmark::State& state) {
  const BenchCall call = read_file_call(0);
  for (auto _ : state) {
    std::string text;
    cj::write(text, call.arguments);
    cj::write(text, call.result);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteCallJson);

}  // namespace

BENCHMARK_MAIN();
