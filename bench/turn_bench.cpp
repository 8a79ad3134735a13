// The turn's hot paths inside the core: a storm of one-word text deltas
// applied to a running answer of a long chat, and the preparation of a turn
// of a chat with 10,000 messages (both hold the core lock), each beside the
// work no implementation can skip.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: delta events applied a second | BM_DeltaStorm:events_per_s | BM_DeltaStormWriteOnly:events_per_s | >= 200000
// bench-goal: delta storm beside writing its events | BM_DeltaStorm | BM_DeltaStormWriteOnly | ratio <= 3
// bench-goal: longest core-lock wait in the storm | BM_DeltaStorm:longest_lock_wait_us | - | < 1 ms
// bench-goal: turn preparation, 10,000 messages | BM_PrepareTurnLongChat | BM_CopyLongChatMessages | < 10 ms
#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/core/window_event_sink.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/prepare_turn.h"
#include "common/async/runtime.h"
#include "common/json/json.h"

#include <benchmark/benchmark.h>

#include "scratch_core.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace core = brackmoor::core;
using Clock = std::chrono::steady_clock;

constexpr int kDeltaEvents = 100'000;

/// Writes each delivered event as the engine's link would.
class WritingWindow final : public core::WindowEventSink {
 public:
  void deliver(bj::value event) override {
    line_.clear();
    brackmoor::common::json::write(line_, event);
    bytes_ += line_.size();
  }
  std::size_t bytes_ = 0;

 private:
  std::string line_;
};

/// Neighbours that answer at once. The message flow is not this code's: it
/// only notes the event, so the figures are those of the event application.
class QuietNeighbours final : public core::TurnNeighbours {
 public:
  std::string base_instructions(const bj::value&, std::string_view, std::string_view, std::string_view,
                                std::string_view, std::string_view) override {
    return "You are a coding assistant.";
  }
  std::string multi_model_instructions(const bj::value&, std::string_view) override { return {}; }
  std::string latest_assignment_note(const bj::array&) override { return {}; }
  void check_tool_loop(core::LoopGuardState&, std::string_view, const bj::value&, const bj::value&) override {}
  std::pair<std::string, bool> clip_layer_to_budget(std::string text, std::uint64_t) override {
    return {std::move(text), false};
  }
  void build_message_flow(core::Message&, const bj::object&) override { ++flow_events; }
  std::uint64_t flow_events = 0;
  brackmoor::common::async::Task<bool> request_approval(std::shared_ptr<core::AppCore>, bj::object,
                                                        core::CancelHandle) override {
    co_return false;
  }
  brackmoor::common::async::Task<brackmoor::common::Result<std::optional<bj::object>>> ask_user_questions(
      std::shared_ptr<core::AppCore>, std::string, std::string, std::string, bj::object, core::CancelHandle,
      bool) override {
    co_return std::optional<bj::object>();
  }
  bj::value message_model_meta(const core::ResolvedModel&) override { return bj::object(); }
  bj::array worker_tool_definitions() override { return {}; }
  bj::value job_meta_to_value(const core::SubagentJobSnapshot&) override { return nullptr; }
  void update_message_worker(core::AppCore&, std::string_view, std::string_view, const bj::value&) override {}
  bj::object worker_report_json(const bj::value&) override { return {}; }
};

/// A workspace whose chat "c1" holds `messages` messages of about 400 bytes.
std::string long_chat_workspace(int messages, const std::string& folder) {
  std::string text =
      R"({"setupComplete":true,"projects":[{"id":"p1","name":"Site","path":")" + folder +
      R"(","access":"workspace"}],"providers":[{"id":"prov","kind":"ollama","protocol":"ollama","mode":"local",)"
      R"("name":"Local","url":"http://127.0.0.1:9","command":"","models":[{"id":"m1","name":"M","efforts":[],)"
      R"("contextWindow":32000,"tools":true}]}],"chats":[{"id":"c1","projectId":"p1","title":"Work",)"
      R"("selection":{"providerId":"prov","modelId":"m1","effort":""},"createdAt":"2026-01-01T00:00:00.000Z","messages":[)";
  const std::string body(360, 'w');
  for (int i = 0; i < messages; ++i) {
    if (i) text += ',';
    text += R"({"id":"m)" + std::to_string(i) + R"(","role":")" + (i % 2 ? "assistant" : "user") +
            R"(","content":")" + body + R"(","at":"2026-01-01T00:00:00.000Z"})";
  }
  return text + "]}]}";
}

struct BenchCore {
  BenchCore(brackmoor::common::async::Runtime& runtime, int messages) {
    char data_template[] = "/tmp/brackmoor-turn-bench-XXXXXX";
    data = ::mkdtemp(data_template);
    std::ofstream(fs::path(data) / "workspace.json") << long_chat_workspace(messages, data);
    core::CoreServices services;
    services.events = window;
    services.turn_neighbours = std::make_shared<QuietNeighbours>();
    app = core::open_core(brackmoor::bench::scratch_core_args(runtime, data), std::move(services)).value();
    core::set_app_locked(*app, false);
  }
  ~BenchCore() {
    app.reset();
    fs::remove_all(data);
  }
  std::string data;
  std::shared_ptr<WritingWindow> window = std::make_shared<WritingWindow>();
  std::shared_ptr<core::AppCore> app;
};

std::uint64_t requested_saves(core::AppCore& app) {
  return with_persist_state(app, [](core::PersistState& persist) { return persist.requested_seq; });
}

/// 100,000 one-word deltas into a running answer of a 2,000-message chat:
/// the rate, the longest wait of another thread for the core lock meanwhile
/// (what any other request would wait), the longest single application and
/// the save requests made.
void BM_DeltaStorm(benchmark::State& state) {
  brackmoor::common::async::Runtime runtime;
  BenchCore opened(runtime, 2000);
  for (auto _ : state) {
    with_run_state(*opened.app, [](core::RunState& run) { run.running.clear(); });
    auto prepared = core::prepare_turn(opened.app, "c1", "go on", {}, {}, {}, bj::object(), "");
    if (!prepared) std::abort();
    auto turn = prepared->turn;
    const auto saves_before = requested_saves(*opened.app);
    std::atomic<bool> storming{true};
    double longest_wait = 0;
    std::thread probe([&] {
      while (storming.load()) {
        const auto asked = Clock::now();
        with_workspace(*opened.app, [](core::WorkspaceState&) {});
        longest_wait = std::max(longest_wait, std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
        // A request every 200 us or so, as a busy window would send them.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    double longest = 0;
    const auto started = Clock::now();
    for (int i = 0; i < kDeltaEvents; ++i) {
      const auto one = Clock::now();
      core::apply_native_event(turn, bj::object{{"type", "delta"}, {"delta", "word "}});
      longest = std::max(longest, std::chrono::duration<double, std::micro>(Clock::now() - one).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    storming = false;
    probe.join();
    state.SetIterationTime(seconds);
    state.counters["events_per_s"] = kDeltaEvents / seconds;
    state.counters["longest_lock_wait_us"] = longest_wait;
    state.counters["longest_apply_us"] = longest;
    state.counters["save_requests"] =
        static_cast<double>(requested_saves(*opened.app) - saves_before);
  }
}
BENCHMARK(BM_DeltaStorm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

/// The baseline: the same stamped events written with the project's writer.
void BM_DeltaStormWriteOnly(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    const auto started = Clock::now();
    for (int i = 0; i < kDeltaEvents; ++i) {
      bj::value event(bj::object{{"type", "delta"}, {"delta", "word "}, {"chatId", "c1"},
                                 {"messageId", "0f8e0f6a-3c1e-4d6b-9b8e-0a1b2c3d4e5f"}});
      line.clear();
      brackmoor::common::json::write(line, event);
      benchmark::DoNotOptimize(line);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    state.counters["events_per_s"] = kDeltaEvents / seconds;
  }
}
BENCHMARK(BM_DeltaStormWriteOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

/// prepare_turn on a chat of 10,000 messages (it holds the core lock
/// throughout); the preparation's two messages are taken off again.
void BM_PrepareTurnLongChat(benchmark::State& state) {
  brackmoor::common::async::Runtime runtime;
  BenchCore opened(runtime, 10'000);
  for (auto _ : state) {
    auto prepared = core::prepare_turn(opened.app, "c1", "next step", {}, {}, {}, bj::object(), "");
    if (!prepared) std::abort();
    benchmark::DoNotOptimize(prepared->transcript.data());
    state.PauseTiming();
    with_run_state(*opened.app, [](core::RunState& run) { run.running.clear(); });
    with_workspace(*opened.app, [](core::WorkspaceState& workspace) {
      auto& messages = workspace.chats[0].messages;
      messages.resize(messages.size() - 2);
    });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PrepareTurnLongChat)->Unit(benchmark::kMillisecond);

/// The baseline: a deep copy of the same chat's messages.
void BM_CopyLongChatMessages(benchmark::State& state) {
  brackmoor::common::async::Runtime runtime;
  BenchCore opened(runtime, 10'000);
  for (auto _ : state) {
    std::vector<core::Message> copy =
        read_workspace(*opened.app, [](const core::WorkspaceState& workspace) { return workspace.chats[0].messages; });
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyLongChatMessages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
