// A streamed chat-completions answer of 64 MiB in small content deltas, as
// a provider sends it, through the framer, the parser and the accumulator,
// in 16 KiB chunks. Beside it, the two bounds it is measured against:
// Boost.JSON's own parser on the same event texts alone (the reference), and
// a plain split of the same bytes into lines (what reading the bytes costs
// at least). Every rate is per byte of the whole stream.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: 64 MiB chat stream parsed, bytes a second | BM_StreamFramerParser:bytes_per_second | - | >= 100000000
// bench-goal: stream parse beside Boost.JSON on its events | BM_StreamFramerParser | BM_BoostJsonEventTexts | ratio <= 2
// bench-goal: stream parse beside a plain line split | BM_StreamFramerParser | BM_PlainLineSplit | -
#include "providers/api/stream_context.h"
#include "providers/stream/stream_accumulator.h"
#include "providers/stream/stream_framer.h"
#include "providers/stream/stream_parser.h"

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace bj = boost::json;
namespace bp = brackmoor::providers;

constexpr std::size_t kStreamBytes = 64 << 20;
constexpr std::size_t kChunkBytes = 16 << 10;

const char* const kPieces[] = {"The", " build", " failed", " because", " the", " café", " test", " 東京", " ran",
                               " over", " 😀", " and", "\n", " \"quoted\"", " value", ".", " It", " passed"};

struct ChatStream {
  std::string bytes;
  std::vector<std::string_view> event_texts;  // the JSON text of each data line
};

std::string chunk_json(std::string_view piece) {
  std::string escaped;
  for (const char c : piece) {
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return R"({"id":"chatcmpl-9x2Lr7","object":"chat.completion.chunk","created":1718000000,)"
         R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1",)"
         R"("choices":[{"index":0,"delta":{"content":")" +
         escaped + R"("},"logprobs":null,"finish_reason":null}]})";
}

const ChatStream& chat_stream() {
  static const ChatStream stream = [] {
    ChatStream s;
    std::mt19937 random(11);
    s.bytes.reserve(kStreamBytes + 1024);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    while (s.bytes.size() < kStreamBytes) {
      const std::string event = chunk_json(kPieces[random() % std::size(kPieces)]);
      s.bytes += "data: ";
      spans.emplace_back(s.bytes.size(), event.size());
      s.bytes += event;
      s.bytes += "\n\n";
    }
    const std::string last[] = {
        R"({"id":"chatcmpl-9x2Lr7","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
        R"({"id":"chatcmpl-9x2Lr7","choices":[],"usage":{"prompt_tokens":812,"completion_tokens":400000,"total_tokens":400812}})",
    };
    for (const std::string& event : last) {
      s.bytes += "data: ";
      spans.emplace_back(s.bytes.size(), event.size());
      s.bytes += event;
      s.bytes += "\n\n";
    }
    s.bytes += "data: [DONE]\n\n";
    for (const auto& [at, size] : spans) s.event_texts.emplace_back(s.bytes.data() + at, size);
    return s;
  }();
  return stream;
}

void BM_StreamFramerParser(benchmark::State& state) {
  const ChatStream& stream = chat_stream();
  const std::string_view bytes = stream.bytes;
  std::size_t events = 0;
  for (auto _ : state) {
    bp::StreamAccumulator accumulator = bp::new_stream_accumulator("Bench", {}, bp::WireStyle::Chat, "sk-bench");
    const bp::StreamEventSink sink{[&events](bj::value event) {
                                     ++events;
                                     benchmark::DoNotOptimize(event);
                                   },
                                   true};
    bp::StreamFramer framer = bp::new_stream_framer(false, accumulator.limits.stream_frame_bytes);
    std::vector<bp::StreamItem> items;
    for (std::size_t at = 0; at < bytes.size() && !framer.finished; at += kChunkBytes) {
      if (!bp::feed_stream_bytes(framer, bytes.substr(at, kChunkBytes), items)) state.SkipWithError("framing failed");
      if (!bp::parse_stream_events(accumulator, items, sink)) state.SkipWithError("parsing failed");
    }
    if (!accumulator.completed || !framer.finished) state.SkipWithError("stream did not complete");
    benchmark::DoNotOptimize(accumulator.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  state.counters["events"] = static_cast<double>(stream.event_texts.size());
}
BENCHMARK(BM_StreamFramerParser)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoostJsonEventTexts(benchmark::State& state) {
  const ChatStream& stream = chat_stream();
  for (auto _ : state) {
    for (const std::string_view text : stream.event_texts) {
      bj::value value = bj::parse(text);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.bytes.size()) * state.iterations());
}
BENCHMARK(BM_BoostJsonEventTexts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainLineSplit(benchmark::State& state) {
  const std::string_view bytes = chat_stream().bytes;
  for (auto _ : state) {
    std::size_t lines = 0;
    std::size_t longest = 0;
    for (std::size_t at = 0; at < bytes.size();) {
      const void* found = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
      const std::size_t end = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data())
                                               : bytes.size();
      longest = std::max(longest, end - at);
      ++lines;
      at = end + 1;
    }
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(longest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_PlainLineSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
