// Runtime verification beside the plain hashing programs:
// verify_directory_against_records on a runtime of 2,000 files, 200 MB in
// all (warm cache), beside `sha256sum` and `openssl dgst -sha256` of the
// same files. The verification lists the folder, checks each path, kind
// and size, and hashes every file with OpenSSL's SHA-256: the medians of 5
// repetitions are printed with their ratios (target: at most 1.3x
// `openssl dgst`, the same SHA-256 code). Files go to a scratch folder
// under the working folder: run it on the file system under test.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-goal: verify 2,000 files beside openssl dgst | BM_VerifyDirectoryAgainstRecords | BM_OpensslDgstSha256 | ratio <= 1.3
// bench-goal: verify 2,000 files beside sha256sum | BM_VerifyDirectoryAgainstRecords | BM_Sha256sum | -
#include "bench/median_reporter.h"
#include "bench/quiet_program.h"
#include "bench/random_bytes.h"
#include "bench/scratch_folder.h"
#include "updates/digests.h"
#include "updates/file_record.h"
#include "updates/runtime_verification.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace up = brackmoor::updates;

constexpr int kRuntimeFiles = 2'000;
constexpr std::size_t kRuntimeBytes = 200'000'000;
constexpr int kRepetitions = 5;
constexpr const char* kVerifyBenchmark = "BM_VerifyDirectoryAgainstRecords";
constexpr const char* kOpensslBenchmark = "BM_OpensslDgstSha256";
constexpr const char* kSha256sumBenchmark = "BM_Sha256sum";

struct Runtime {
  fs::path folder;
  up::FileRecordMap records;
  std::vector<std::string> paths;  // absolute, for the outside programs
};

brackmoor::bench::ScratchFolder& scratch() {
  static brackmoor::bench::ScratchFolder folder("runtime-verification-bench-");
  return folder;
}

// The runtime laid out the way a release is: front-end assets in a few
// dozen folders, data and skills, the agent; sizes spread around 100 kB.
// Made once, then read once so that every repetition meets a warm cache.
const Runtime& runtime() {
  static const Runtime made = [] {
    Runtime r;
    r.folder = scratch().path() / "payload";
    std::mt19937_64 random(7);
    std::size_t left = kRuntimeBytes;
    for (int i = 0; i < kRuntimeFiles; ++i) {
      std::string relative;
      if (i == 0) {
        relative = "agent/engine";
      } else if (i % 10 == 0) {
        relative = "data/pets/" + std::to_string(i) + ".json";
      } else if (i % 10 == 1) {
        relative = "skills/skill-" + std::to_string(i % 40) + "/" + std::to_string(i) + ".md";
      } else {
        relative = "frontend/assets/" + std::to_string(i % 37) + "/chunk-" + std::to_string(i) + ".js";
      }
      const int remaining = kRuntimeFiles - i;
      const std::size_t mean = left / static_cast<std::size_t>(remaining);
      const std::size_t size = remaining == 1 ? left : mean / 2 + random() % mean;
      left -= size;
      const std::string bytes = brackmoor::bench::random_bytes(random, size);
      const fs::path path = r.folder / relative;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
      r.records[relative] = up::FileRecord{up::sha256_hex(bytes), size, i == 0};
      r.paths.push_back(path.string());
    }
    if (!up::verify_directory_against_records(r.folder, r.records)) {
      throw std::runtime_error("the benchmark's runtime does not verify");
    }
    return r;
  }();
  return made;
}

void BM_VerifyDirectoryAgainstRecords(benchmark::State& state) {
  const Runtime& r = runtime();
  for (auto _ : state) {
    auto verified = up::verify_directory_against_records(r.folder, r.records);
    if (!verified) {
      state.SkipWithError("verification failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRuntimeBytes));
}
BENCHMARK(BM_VerifyDirectoryAgainstRecords)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// One outside program given every file of the runtime.
void time_program(benchmark::State& state, std::vector<std::string> program) {
  const Runtime& r = runtime();
  program.insert(program.end(), r.paths.begin(), r.paths.end());
  for (auto _ : state) {
    if (brackmoor::bench::run_program_quietly(program) != 0) {
      state.SkipWithError((program[0] + " failed").c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRuntimeBytes));
}

void BM_OpensslDgstSha256(benchmark::State& state) { time_program(state, {"openssl", "dgst", "-sha256"}); }
BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

void BM_Sha256sum(benchmark::State& state) { time_program(state, {"sha256sum"}); }
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  brackmoor::bench::MedianReporter reporter;
  if (!brackmoor::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const double openssl = reporter.ratio(kVerifyBenchmark, kOpensslBenchmark);
  const double sha256sum = reporter.ratio(kVerifyBenchmark, kSha256sumBenchmark);
  if (openssl > 0) {
    std::printf("verify_directory_against_records / openssl dgst -sha256 (medians): %.2fx "
                "(target at most 1.3x); / sha256sum: %.2fx\n",
                openssl, sha256sum);
  }
  return 0;
}
