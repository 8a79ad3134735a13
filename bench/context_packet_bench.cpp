// The context packet of one model round for a long chat: 2,000 messages
// with 200 tool outputs in a 200,000-token window, with every layer and five
// handoff sets, beside the one pass no packet can avoid: writing the same
// message list as compact JSON.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 120
// bench-goal: context packet, 2,000 messages | BM_ContextPacket | BM_WriteMessageList | < 20 ms
// bench-goal: context packet beside writing its messages | BM_ContextPacket | BM_WriteMessageList | ratio <= 5
#include "app-core/context/context_packet.h"
#include "app-core/tools/builtin_tools.h"
#include "common/json/json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace bj = boost::json;
namespace core = brackmoor::core;

constexpr int kMessages = 2000;
// Every tenth message is a tool output.
constexpr int kToolEvery = 10;

std::string text_of(std::size_t bytes, std::string_view line) {
  std::string out;
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

bj::array long_conversation() {
  bj::array messages;
  for (int i = 0; i < kMessages; ++i) {
    if (i % kToolEvery == kToolEvery - 1) {
      messages.push_back(
          bj::object{{"role", "tool"},
                     {"tool_call_id", "call-" + std::to_string(i)},
                     {"content", text_of(6000, "src/module.cpp:42: int value = compute(\"input\", 7);\n")}});
    } else if (i % 2 == 0) {
      messages.push_back(
          bj::object{{"role", "user"}, {"content", text_of(400, "Please look at the failing test and fix it. ")}});
    } else {
      messages.push_back(
          bj::object{{"role", "assistant"},
                     {"content", text_of(700, "I read the file and changed the check; the tests pass now. ")},
                     {"tool_calls", bj::array{bj::object{{"id", "call-" + std::to_string(i + 1)},
                                                         {"name", "read_file"},
                                                         {"arguments", R"({"path":"src/module.cpp"})"}}}}});
    }
  }
  return messages;
}

std::vector<core::HandoffSet> handoff_sets() {
  std::vector<core::HandoffSet> sets;
  for (int s = 0; s < 5; ++s) {
    core::HandoffSet set;
    set.message_id = "m" + std::to_string(s);
    set.model = "model";
    set.provider = "provider";
    set.response_status = "done";
    set.recorded_thinking = text_of(8000, "Considering which file holds the check. ");
    set.ordering = std::string(core::kRecordedOrdering);
    for (int t = 0; t < 40; ++t) {
      set.tools.push_back(bj::object{{"name", "read_file"},
                                     {"status", "completed"},
                                     {"activityIndex", t},
                                     {"input", R"({"path":"src/module.cpp"})"},
                                     {"outcome", text_of(1500, "line of the file\n")},
                                     {"inputRef", nullptr},
                                     {"outcomeRef", nullptr},
                                     {"resultId", "r" + std::to_string(t)}});
    }
    set.tool_call_count = 40;
    sets.push_back(std::move(set));
  }
  return sets;
}

core::ContextPacketInput round_input() {
  core::ContextPacketInput input;
  input.base_system_prompt = text_of(6000, "You are a careful software engineer working in this project. ");
  input.history_text = text_of(3000, "Earlier: the module's check was discussed. ");
  input.messages = long_conversation();
  input.bio_text = text_of(2000, "Prefers short answers. ");
  input.global_specifics_text = text_of(1500, "- [g1] Use tabs.\n");
  input.project_specifics_text = text_of(2500, "- [p1] Run the unit tests before finishing.\n");
  input.enabled_skills_text = text_of(9000, "### Review\nCheck every change twice.\n");
  input.tool_definitions = core::build_builtin_tool_catalog();
  input.layer_settings = bj::object{{"bio", 2048},   {"global", 1024}, {"project", 1536}, {"skills", 4096},
                                    {"history", 15}, {"chat", 55},     {"tools", 30}};
  input.handoff_sets = handoff_sets();
  input.context_window = 200'000;
  input.output_limit = 16384;
  input.protocol_reserve = 0;
  return input;
}

/// The packet of one round. The round loop hands in a copy of its input and
/// sends the packet on; making the copy and freeing the packet are its own
/// work and stay outside the timing (the messages the packet leaves out are
/// freed inside).
void BM_ContextPacket(benchmark::State& state) {
  const core::ContextPacketInput input = round_input();
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    core::ContextPacketInput copy = input;
    state.ResumeTiming();
    auto packet = core::assemble_context_packet(std::move(copy));
    state.PauseTiming();
    if (!packet) state.SkipWithError(packet.error().display().c_str());
    kept = packet ? packet->messages.size() : 0;
    benchmark::DoNotOptimize(packet);
    packet = std::unexpected(brackmoor::common::CoreError::invalid(""));
    state.ResumeTiming();
  }
  state.counters["kept_messages"] = static_cast<double>(kept);
}
BENCHMARK(BM_ContextPacket)->Unit(benchmark::kMillisecond);

/// The baseline: the same message list written as compact JSON once.
void BM_WriteMessageList(benchmark::State& state) {
  const bj::value messages(long_conversation());
  std::string text;
  for (auto _ : state) {
    text.clear();
    brackmoor::common::json::write(text, messages);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_WriteMessageList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
