// Reading MCP event streams: 64 MiB of JSON-RPC events fed to the
// event-stream reader in random chunks, a fresh reader for every 512 KiB
// (a stream's own bound), beside splitting the same bytes at line feeds
// with memchr: the floor of any line reader.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: 64 MiB of MCP events read in random chunks | BM_SseReader | BM_MemchrLines | ratio <= 2.5
#include "mcp/transport/sse_reader.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using brackmoor::mcp::SseEventReader;

constexpr std::size_t kTotalBytes = 64u << 20;
constexpr std::size_t kStreamBytes = 512u << 10;

/// One stream's bytes: tool results and notifications as events, ending at an event's end.
const std::string& stream_bytes() {
  static const std::string bytes = [] {
    const std::string events[] = {
        "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"Echo: hi\"}]}}\n\n",
        "event: message\nid: 42\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":"
        "{\"progress\":3,\"total\":10}}\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\n"
        "data: \"params\":{\"level\":\"info\",\"data\":\"a longer log line from the server\"}}\r\n\r\n",
    };
    std::string out;
    for (std::size_t i = 0; out.size() + events[i % 3].size() <= kStreamBytes; ++i) out += events[i % 3];
    return out;
  }();
  return bytes;
}

/// Chunk sizes as a socket hands them out, the same sequence for both runs.
const std::vector<std::size_t>& chunk_sizes() {
  static const std::vector<std::size_t> sizes = [] {
    std::mt19937_64 random(20261218);
    std::uniform_int_distribution<std::size_t> size(1, 16'384);
    std::vector<std::size_t> out;
    for (std::size_t total = 0; total < kStreamBytes; total += out.back()) out.push_back(size(random));
    return out;
  }();
  return sizes;
}

void BM_SseReader(benchmark::State& state) {
  const std::string& bytes = stream_bytes();
  for (auto _ : state) {
    std::size_t events = 0;
    for (std::size_t read = 0; read < kTotalBytes; read += bytes.size()) {
      SseEventReader reader(SseEventReader::Counting::Plain);
      std::size_t at = 0;
      for (std::size_t size : chunk_sizes()) {
        if (at >= bytes.size()) break;
        const std::size_t take = std::min(size, bytes.size() - at);
        if (reader.add_chunk(std::string_view(bytes).substr(at, take))) state.SkipWithError("stream refused");
        at += take;
        for (;;) {
          auto next = reader.next_event();
          if (std::holds_alternative<SseEventReader::NeedMore>(next)) break;
          if (std::holds_alternative<SseEventReader::Failure>(next)) state.SkipWithError("event refused");
          ++events;
        }
      }
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_SseReader)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MemchrLines(benchmark::State& state) {
  const std::string& bytes = stream_bytes();
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t read = 0; read < kTotalBytes; read += bytes.size()) {
      std::string pending;
      std::size_t at = 0;
      for (std::size_t size : chunk_sizes()) {
        if (at >= bytes.size()) break;
        const std::size_t take = std::min(size, bytes.size() - at);
        pending.append(bytes, at, take);
        at += take;
        std::size_t from = 0;
        while (const void* feed = std::memchr(pending.data() + from, '\n', pending.size() - from)) {
          from = static_cast<std::size_t>(static_cast<const char*>(feed) - pending.data()) + 1;
          ++lines;
        }
        pending.erase(0, from);
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_MemchrLines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
