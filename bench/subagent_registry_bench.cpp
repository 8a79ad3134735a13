// The subagent registry's own costs in-process. 1,000 jobs started and
// finished one after the other through the service with a runner that
// answers at once, until their saves (two a job: the start and the end)
// have settled, beside 2,000 atomic writes of the same registry document
// through the same write helper into the same folder: the saves are the
// work the registry asks for, so the rest must stay small beside them. The
// two alternate in stretches of a few jobs and as many writes as their
// saves, each stretch writing the document the jobs have left so far, so
// that both meet the disk as busy as it is at that moment. And reading a full registry
// at start (208 jobs with 16,000-character results) beside the strict JSON
// parser over the same file, with the read's peak memory beside three times
// the file: the reader may cost a little beyond the parse, never a copy of
// the table per job.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-repetitions: 1
// bench-goal: 1,000 jobs through the registry beside 2,000 atomic writes | BM_JobsThroughTheRegistry:median_ms | BM_JobsThroughTheRegistry:writes_median_ms | ratio <= 1.2
// bench-goal: the same jobs without a registry file | BM_JobsThroughTheRegistry:in_memory_median_ms | - | -
// bench-goal: reading a full registry beside the JSON parser | BM_ReadFullRegistry:median_ms | BM_ReadFullRegistry:parse_median_ms | ratio <= 1.5
// bench-goal: the read's peak memory beside three times the file | BM_ReadFullRegistry:peak_memory_mib | BM_ReadFullRegistry:allowance_mib | ratio <= 1
#include "app-core/store/store_files.h"
#include "app-core/subagents/subagent_host.h"
#include "common/async/runtime.h"
#include "common/json/json.h"

#include "scratch_folder.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace core = brackmoor::core;
using Clock = std::chrono::steady_clock;
using brackmoor::common::async::Task;

constexpr int kJobs = 1000;
/// Jobs in one stretch before the writes of as many saves; a stretch lasts
/// a fraction of a second on a disk that syncs in milliseconds.
constexpr int kJobsPerStretch = 20;
/// Rounds of each figure; the jobs and their writes take some seconds a round.
constexpr int kRounds = 3;

double millis_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "subagent_registry_bench: %s\n", what);
  std::abort();
}

core::SubagentStoreArgs store_args(brackmoor::common::async::Runtime& runtime,
                                   std::optional<std::filesystem::path> data) {
  return core::SubagentStoreArgs{.data_dir = std::move(data),
                                 .limits = core::SubagentLimits{.max_concurrent = 8, .enabled = true},
                                 .events = [](bj::value) {},
                                 .blocking_pool = &runtime.blocking_pool(),
                                 .executor = runtime.executor()};
}

/// `jobs` jobs one after the other, until their saves have settled.
Task<void> run_jobs(std::shared_ptr<core::SubagentHost> host, int jobs) {
  core::SubagentRunner runner = [](core::SubagentRun, core::CancelHandle) -> Task<core::SubagentOutcome> {
    co_return core::SubagentOutcome{.completed = true, .text = "Listed the files.", .details = std::nullopt};
  };
  for (int i = 0; i < jobs; ++i) {
    auto job = host->start_subagent(runner,
                                    core::SubagentRequest{.parent_chat_id = "parent", .project_id = "project",
                                                          .prompt = "List the project's files.", .name = "Scout"},
                                    {});
    if (!job) fail("a start was refused");
    auto ended = co_await host->wait_for_subagent("parent", job->id, 600000, std::nullopt, 600000);
    if (!ended || ended->status != "completed") fail("a job did not complete");
  }
  co_await host->settle_saves();
}

void BM_JobsThroughTheRegistry(benchmark::State& state) {
  brackmoor::common::async::Runtime runtime;
  std::vector<double> jobs, writes, in_memory;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      brackmoor::bench::ScratchFolder folder("subagent-registry");
      auto host = core::read_subagent_store(store_args(runtime, folder.path()));
      if (!host) fail("the registry did not open");
      const auto path = folder.path() / "plain.json";
      double jobs_ms = 0;
      double writes_ms = 0;
      for (int done = 0; done < kJobs; done += kJobsPerStretch) {
        const auto began = Clock::now();
        runtime.block_on(run_jobs(*host, kJobsPerStretch));
        jobs_ms += millis_between(began, Clock::now());

        // As many saves of the document those jobs left behind.
        const std::string document = (*host)->encode_subagent_registry();
        const auto written = Clock::now();
        for (int i = 0; i < 2 * kJobsPerStretch; ++i) {
          if (!core::write_file_atomically(path, document)) fail("a plain write failed");
        }
        writes_ms += millis_between(written, Clock::now());
      }
      jobs.push_back(jobs_ms);
      writes.push_back(writes_ms);

      // The same jobs in memory only: the service's share without its saves.
      auto memory = core::read_subagent_store(store_args(runtime, std::nullopt));
      const auto unsaved = Clock::now();
      runtime.block_on(run_jobs(*memory, kJobs));
      in_memory.push_back(millis_between(unsaved, Clock::now()));
    }
  }
  state.counters["median_ms"] = median(jobs);
  state.counters["writes_median_ms"] = median(writes);
  state.counters["in_memory_median_ms"] = median(in_memory);
}
BENCHMARK(BM_JobsThroughTheRegistry)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string full_registry() {
  bj::array jobs;
  for (int i = 0; i < 208; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    jobs.push_back(bj::object{{"id", id},
                              {"parentChatId", "parent"},
                              {"projectId", "project"},
                              {"chatId", std::string("child-") + id},
                              {"name", "Scout"},
                              {"status", "completed"},
                              {"startedAt", "2026-12-01T10:00:00.000Z"},
                              {"finishedAt", "2026-12-01T10:01:00.000Z"},
                              {"result", std::string(16000, 'r')},
                              {"resultTruncated", false},
                              {"resultCharacters", 16000},
                              {"error", nullptr},
                              {"mode", "subagent"},
                              {"role", nullptr},
                              {"providerId", nullptr},
                              {"providerName", nullptr},
                              {"modelId", nullptr},
                              {"modelName", nullptr},
                              {"effort", ""},
                              {"assignment", nullptr},
                              {"details", nullptr}});
  }
  return brackmoor::common::json::to_string(bj::object{{"version", 1}, {"jobs", std::move(jobs)}});
}

/// The resident set's high-water mark, reset to the current size first when asked.
double resident_peak_bytes(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0;
}

void BM_ReadFullRegistry(benchmark::State& state) {
  brackmoor::common::async::Runtime runtime;
  brackmoor::bench::ScratchFolder folder("subagent-registry-read");
  const std::string text = full_registry();
  std::ofstream(folder.path() / core::kSubagentRegistryFile, std::ios::binary) << text;
  std::vector<double> reads, parses, peaks;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double before = resident_peak_bytes(true);
      auto began = Clock::now();
      auto host = core::read_subagent_store(store_args(runtime, folder.path()));
      reads.push_back(millis_between(began, Clock::now()));
      if (!host || (*host)->list_subagent_jobs("parent").size() != 208) fail("the full registry was not read");
      peaks.push_back(resident_peak_bytes(false) - before);
      host->reset();

      began = Clock::now();
      std::ifstream in(folder.path() / core::kSubagentRegistryFile, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      brackmoor::common::json::ParseOptions options;
      options.duplicates = brackmoor::common::json::DuplicateKeys::Reject;
      auto parsed = brackmoor::common::json::parse(content, options);
      parses.push_back(millis_between(began, Clock::now()));
      if (!parsed) fail("the file did not parse");
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.counters["median_ms"] = median(reads);
  state.counters["parse_median_ms"] = median(parses);
  state.counters["peak_memory_mib"] = median(peaks) / (1 << 20);
  state.counters["allowance_mib"] = 3.0 * static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_ReadFullRegistry)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
