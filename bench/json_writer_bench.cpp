// Our writer against Boost.JSON's own serializer on the same few-megabyte
// value, shaped like a store of chats: nested records, text with and without
// escapes and non-ASCII, ids, counters and ratios.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 120
// bench-goal: our writer beside Boost.JSON's | BM_OurToString | BM_BoostSerialize | ratio <= 1.5
#include "common/json/json.h"

#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <malloc.h>

#include <random>
#include <string>

namespace {

namespace bj = boost::json;
namespace cj = brackmoor::common::json;

const char* const kWords[] = {
    "the",  "build",   "failed", "because", "café",     "naïve", "résumé", "東京",
    "data", "pipeline", "😀",     "value",   "request", "Ωmega", "over",   "network",
};

std::string sentence(std::mt19937& random, int words, bool with_escapes) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (i) text += ' ';
    text += kWords[random() % std::size(kWords)];
    if (with_escapes && random() % 9 == 0) text += (random() % 2) ? "\n" : "\t\"quoted\"\\";
  }
  return text;
}

bj::value make_store() {
  std::mt19937 random(7);
  bj::array chats;
  for (int c = 0; c < 1500; ++c) {
    bj::object chat;
    chat["id"] = 1000000 + c;
    chat["title"] = sentence(random, 5, false);
    chat["created_at"] = 1700000000000LL + c * 60000LL;
    chat["pinned"] = c % 7 == 0;
    chat["archived"] = nullptr;
    bj::array tags;
    for (int t = 0; t < 3; ++t) tags.emplace_back(kWords[random() % std::size(kWords)]);
    chat["tags"] = std::move(tags);
    bj::array messages;
    for (int m = 0; m < 6; ++m) {
      bj::object message;
      message["role"] = m % 2 ? "assistant" : "user";
      message["text"] = sentence(random, 20 + static_cast<int>(random() % 40), m % 2 == 1);
      message["tokens"] = static_cast<std::int64_t>(random() % 4000);
      message["cost"] = static_cast<double>(random() % 100000) / 1e6;
      message["temperature"] = 0.7;
      message["seed"] = static_cast<std::uint64_t>(random()) << 33;
      bj::object usage;
      usage["input"] = static_cast<std::int64_t>(random() % 100000);
      usage["output"] = static_cast<std::int64_t>(random() % 10000);
      usage["ratio"] = static_cast<double>(random()) / 3.0;
      message["usage"] = std::move(usage);
      messages.emplace_back(std::move(message));
    }
    chat["messages"] = std::move(messages);
    chats.emplace_back(std::move(chat));
  }
  bj::object store;
  store["version"] = 3;
  store["chats"] = std::move(chats);
  return store;
}

const bj::value& store() {
  static const bj::value value = make_store();
  return value;
}

void BM_OurToString(benchmark::State& state) {
  const bj::value& value = store();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = cj::to_string(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OurToString)->Unit(benchmark::kMillisecond);

void BM_BoostSerialize(benchmark::State& state) {
  const bj::value& value = store();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = bj::serialize(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMillisecond);

// Appending into a reused buffer: the steady state of a writer that keeps
// its output string between lines.
void BM_OurWriteReused(benchmark::State& state) {
  const bj::value& value = store();
  std::string text;
  for (auto _ : state) {
    text.clear();
    cj::write(text, value);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_OurWriteReused)->Unit(benchmark::kMillisecond);

void BM_OurMeasure(benchmark::State& state) {
  const bj::value& value = store();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = cj::measure(value, static_cast<std::size_t>(-1)).value_or(0);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_OurMeasure)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // glibc hands each freed multi-megabyte text back to the kernel, so every
  // iteration would pay the page faults of a fresh buffer; on a loaded
  // virtual machine those dominate and swamp both writers. Keeping freed
  // memory in the process measures the writers themselves.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
