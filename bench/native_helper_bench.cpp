// The helper-process runner against a helper that is `exec cat` (it echoes
// the request, which is valid JSON, as its reply), each figure the median of
// 5 repetitions beside its baseline from the same run, with the ratio:
// - 200 small requests, two at a time, beside a shell loop that runs the
//   same helper 200 times with the same bytes (target at most 1.5x);
// - one 64 MiB request echoed back, beside a shell pipe of the same bytes
//   through the helper followed by the project's JSON parse of what came
//   back (the physical limit; target at most 1.5x).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: 200 small helper requests beside a shell loop | BM_SmallRequestsTwoAtATime:runner_median_ms | BM_SmallRequestsTwoAtATime:shell_loop_median_ms | ratio <= 1.5
// bench-goal: 64 MiB helper request beside pipe and parse | BM_LargeRequestEchoed:runner_median_ms | BM_LargeRequestEchoed:pipe_and_parse_median_ms | ratio <= 1.5
#include "app-core/cancel/cancel.h"
#include "bench/scratch_folder.h"
#include "common/async/runtime.h"
#include "common/async/task_set.h"
#include "common/json/json.h"
#include "engine/native_helpers/native_helpers.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace native_helpers_unit = brackmoor::engine::native_helpers_unit;
using brackmoor::common::async::Runtime;
using brackmoor::common::async::Task;
using brackmoor::common::async::TaskSet;
using Clock = std::chrono::steady_clock;

constexpr int kSmallRequests = 200;
constexpr std::size_t kLargeRequestBytes = 64 * 1024 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "native_helper_bench: %s\n", what.c_str());
  std::abort();
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// The scratch folder with the echoing helper and the request files.
struct Fixture {
  brackmoor::bench::ScratchFolder folder{"native-helper-bench-"};
  std::filesystem::path helper = folder.path() / "echo-helper";
  native_helpers_unit::NativeHelpersHandle helpers;

  Fixture() {
    std::ofstream(helper) << "#!/bin/sh\nexec cat\n";
    ::chmod(helper.c_str(), 0755);
    auto made = native_helpers_unit::new_native_helpers(helper, folder.path());
    if (!made) fail(made.error().text());
    helpers = *made;
  }

  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    const auto path = folder.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

bj::value small_request(int n) { return bj::object{{"op", "size"}, {"path", "/tmp/picture.png"}, {"n", n}}; }

Task<void> run_one(native_helpers_unit::NativeHelpersHandle helpers, bj::value request) {
  auto reply = co_await native_helpers_unit::run_native_helper(std::move(helpers), native_helpers_unit::HelperMode::ImageOperation,
                                                std::move(request), brackmoor::core::new_cancel_scope());
  if (!reply) fail("a small request failed: " + reply.error().text());
}

/// All requests at once; the runner's queue lets two run at a time.
Task<void> run_small_batch(Runtime& runtime, native_helpers_unit::NativeHelpersHandle helpers) {
  TaskSet<void> set(runtime.executor());
  for (int n = 0; n < kSmallRequests; ++n) set.spawn(run_one(helpers, small_request(n)));
  co_await set.join_all();
}

void BM_SmallRequestsTwoAtATime(benchmark::State& state) {
  Fixture fixture;
  Runtime runtime;
  const auto one = fixture.write("small.json", brackmoor::common::json::to_string(small_request(0)));
  const std::string loop = "for i in $(seq " + std::to_string(kSmallRequests) + "); do " + fixture.helper.string() +
                           " --image-operation < " + one.string() + " > /dev/null; done";
  std::vector<double> ours, shell;
  for (auto _ : state) {
    auto start = Clock::now();
    runtime.block_on(run_small_batch(runtime, fixture.helpers));
    ours.push_back(millis_since(start));
    start = Clock::now();
    if (std::system(loop.c_str()) != 0) fail("the shell loop failed");
    shell.push_back(millis_since(start));
    state.SetIterationTime(ours.back() / 1000);
  }
  state.counters["runner_median_ms"] = median(ours);
  state.counters["shell_loop_median_ms"] = median(shell);
  state.counters["ratio"] = median(ours) / median(shell);
}
BENCHMARK(BM_SmallRequestsTwoAtATime)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LargeRequestEchoed(benchmark::State& state) {
  Fixture fixture;
  Runtime runtime;
  // {"op":"x","data":"aaa…"} within the image mode's request limit.
  bj::object request{{"op", "echo"}, {"data", ""}};
  const std::size_t frame = brackmoor::common::json::to_string(request).size();
  request["data"] = std::string(kLargeRequestBytes - frame, 'a');
  const std::string bytes = brackmoor::common::json::to_string(request);
  const auto in = fixture.write("large.json", bytes);
  const auto out = fixture.folder.path() / "large-out.json";
  const std::string pipe = "cat " + in.string() + " | " + fixture.helper.string() + " --image-operation > " +
                           out.string();
  std::vector<double> ours, limit;
  for (auto _ : state) {
    bj::value sent(request);  // the caller's request, made before the clock starts
    auto start = Clock::now();
    auto reply = runtime.block_on(native_helpers_unit::run_native_helper(fixture.helpers, native_helpers_unit::HelperMode::ImageOperation,
                                                          std::move(sent), brackmoor::core::new_cancel_scope()));
    ours.push_back(millis_since(start));
    if (!reply) fail("the large request failed: " + reply.error().text());
    start = Clock::now();
    if (std::system(pipe.c_str()) != 0) fail("the shell pipe failed");
    std::ifstream echoed(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(echoed)), std::istreambuf_iterator<char>());
    if (!brackmoor::common::json::parse(text)) fail("the echoed bytes did not parse");
    limit.push_back(millis_since(start));
    state.SetIterationTime(ours.back() / 1000);
  }
  state.counters["request_bytes"] = static_cast<double>(bytes.size());
  state.counters["runner_median_ms"] = median(ours);
  state.counters["pipe_and_parse_median_ms"] = median(limit);
  state.counters["ratio"] = median(ours) / median(limit);
}
BENCHMARK(BM_LargeRequestEchoed)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
