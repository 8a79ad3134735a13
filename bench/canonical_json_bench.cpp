// The canonical signed JSON writer on a manifest-shaped value of about
// 5 MB (4,096 files, delta records with operations, chunks), beside the
// compact writer of common/json on the same value: the canonical form adds
// only the member sort by UTF-16 code units and the integer range check.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 120
// bench-goal: canonical writer, 5 MB manifest | BM_WriteCanonicalJson | BM_CompactWriteOfTheSameValue | ratio <= 2
#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <random>
#include <string>

#include "common/json/json.h"
#include "updates/manifest.h"
#include "updates/manifest_json.h"

namespace {

namespace bj = boost::json;
namespace up = brackmoor::updates;

// Draws one number per digit; 16 divides the generator's 2^64 range evenly, so each hex digit is
// equally likely.
std::string hex_digest(std::mt19937_64& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (char& c : text) c = kHex[random() % 16];
  return text;
}

bj::value make_manifest_value() {
  // The constant seed makes each run build the same manifest, so timings stay comparable. The
  // draws sit in braced lists, which evaluate left to right; moving them into ordinary call
  // arguments would leave their order to the compiler.
  std::mt19937_64 random(11);
  up::Manifest m;
  m.schema = 2;
  m.kind = "brackmoor-native-update";
  m.version = "2.3.4";
  m.runtime_family = hex_digest(random);
  m.platform = "linux";
  m.architecture = "x64";
  m.archive = up::ArchiveRecord{"full.zip", hex_digest(random), 123'456'789};
  // Set before the loop, which adds its chunks through this member.
  m.delta_archive = up::DeltaArchiveMetadata{{"2.3.3", hex_digest(random)},
                                             {"delta.zip", hex_digest(random), 9'876'543}, {}};
  for (int i = 0; i < 4'096; ++i) {
    // The index keeps paths distinct even when two random folder numbers coincide. Every seventh
    // name, from 0 on, holds a non-ASCII letter, so the writers also meet multi-byte keys.
    const std::string path = "frontend/assets/" + std::to_string(random() % 100'000) + "/chunk-" +
                             std::to_string(i) + (i % 7 == 0 ? "-é.js" : ".js");
    m.payload.frontend.push_back(path);
    m.files[path] = up::FileRecord{hex_digest(random), random() % 1'000'000, i % 50 == 0};
    // Two files in five get a delta: indexes 0, 1, 5, 6 and so on, 1,639 of the 4,096, with 16
    // operations each.
    if (i % 5 < 2) {
      // Reads back the file entry stored just above, so that assignment has to come first.
      up::DeltaRecord record{hex_digest(random), random() % 1'000'000, m.files[path].sha256,
                             m.files[path].bytes, {}};
      for (int op = 0; op < 8; ++op) {
        const std::string chunk = hex_digest(random);
        m.delta_archive->chunks[chunk] = up::DeltaChunkRecord{chunk, 1'000};
        record.operations.push_back(up::DeltaCopy{random() % 1'000, 100});
        // The + 1 keeps the last number within 1 to 1,000: never zero, and never above the 1,000
        // recorded for the chunk.
        record.operations.push_back(up::DeltaLiteral{chunk, 0, random() % 1'000 + 1});
      }
      m.deltas[path] = std::move(record);
    }
  }
  return up::build_manifest_value(m);
}

const bj::value& manifest_value() {
  // Built once, on the first call, and then shared by both benchmarks. They call this ahead of
  // their timed loops, so the building is not measured.
  static const bj::value value = make_manifest_value();
  return value;
}

void BM_WriteCanonicalJson(benchmark::State& state) {
  const bj::value& value = manifest_value();
  std::size_t size = 0;
  for (auto _ : state) {
    // A fresh string each time makes its growth part of the measured cost, here and in the compact
    // benchmark alike.
    std::string out;
    if (!up::write_canonical_json(value, out)) state.SkipWithError("refused");
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  // The value never changes, so the last size stands for every iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteCanonicalJson)->Unit(benchmark::kMillisecond);

void BM_CompactWriteOfTheSameValue(benchmark::State& state) {
  const bj::value& value = manifest_value();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out;
    brackmoor::common::json::write(out, value);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CompactWriteOfTheSameValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
