// A whole chat turn through the real engine over its pipes, as the shell
// drives it, against a model API on loopback inside this program (an Ollama
// API that answers at once and times its own work, so that its share can be
// taken off): the engine's overhead of one round, "send" to "finished" on a
// chat of 200 messages, beside the "state" round trip of the same engine
// (the bridge's floor), and the round's engine CPU time; the hand-over from
// one turn's "finished" to the "started" of the prompt queued meanwhile; and
// the same turn in a workspace grown by an old answer of 10 or 100 MB,
// beside the same turn in the plain workspace. The engine's lines are read
// as the shell's engine thread reads them: its line assembler, each line
// parsed.
//
// scripts/bench runs it (bench/README.md). The whole run takes about 190 s
// on a quiet 15-core machine and 260 s at a load of 10, well inside its
// limit; among other builds' heavier load it has run past it:
// bench-limit: 900
// bench-goal: engine overhead of one turn round | BM_TurnRoundEngineOverhead/1:median_us | BM_TurnRoundEngineOverhead/1:state_median_us | <= 8 ms
// bench-goal: engine CPU time of one turn round | BM_TurnRoundEngineOverhead/1:round_cpu_median_us | BM_TurnRoundEngineOverhead/1:median_us | <= 5 ms
// bench-goal: the same round beside it with local history off | BM_TurnRoundEngineOverhead/1:median_us | BM_TurnRoundEngineOverhead/0:median_us | -
// bench-goal: the same round's engine CPU time with local history off | BM_TurnRoundEngineOverhead/0:round_cpu_median_us | BM_TurnRoundEngineOverhead/1:round_cpu_median_us | -
// bench-goal: finished to the queued turn's started | BM_QueuedTurnHandOver:median_us | BM_QueuedTurnHandOver:state_median_us | <= 3 ms
// bench-goal: turn with 10 MB more workspace beside 1.5x the plain turn + 20 ms | BM_TurnInLargeWorkspace/10:median_us | BM_TurnInLargeWorkspace/10:allowance_us | ratio <= 1
// bench-goal: turn with 100 MB more workspace beside the plain turn | BM_TurnInLargeWorkspace/100:median_us | BM_TurnInLargeWorkspace/0:median_us | -
// bench-goal: peak memory with 100 MB beside 2.5x the workspace + 64 MiB | BM_TurnInLargeWorkspace/100:peak_memory_mib | BM_TurnInLargeWorkspace/100:memory_allowance_mib | ratio <= 1
// bench-goal: round with 8 memory matches retrieved and their use recorded beside the same round with no memory step | BM_MemoryRoundOverhead:median_us | BM_MemoryRoundOverhead:plain_median_us | difference <= 3 ms
// bench-goal: the same round beside it in a project without memories | BM_MemoryRoundOverhead:median_us | BM_MemoryRoundOverhead:no_memories_median_us | -
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "common/async/runtime.h"
#include "common/json/json.h"

#include "engine_turns.h"
#include "scratch_core.h"

#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace brackmoor::bench;

/// Waits until the engine spends under a twentieth of a core, at the most
/// two seconds: the start-up work a fresh engine still does after its first
/// turn (the system's trust store read at the first TLS request on the
/// blocking pool, tens of milliseconds of CPU) is over long before a user's
/// round, and a timed round beside it would share the cores with it; after
/// a round, the work that follows its "finished" is over.
void await_idle_engine(const TurnEngine& engine) {
  constexpr auto kLook = std::chrono::milliseconds(20);
  constexpr double kIdleMicros = 1000;  // of CPU in one look
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  double before = engine.cpu_micros();
  while (Clock::now() < give_up) {
    std::this_thread::sleep_for(kLook);
    const double now = engine.cpu_micros();
    if (now - before < kIdleMicros) return;
    before = now;
  }
  fail("the engine is still busy after two seconds");
}

/// "send" to "finished" on the 200-message chat, less the model API's own
/// time; beside it the whole round, the model API's share, the round's
/// stretches between the engine's events and the model API's requests, and
/// the "state" round trip of the same engines; with local history on (1),
/// the turn's two checkpoints of the project included, and off (0). Also
/// the round's engine CPU time (`round_cpu_`): the engine process's own CPU
/// clock read before "send" and again once the engine is idle after
/// "finished" (the index run and the writes that follow the event are the
/// round's too), on every round but an engine's first, which shares the
/// cores with the engine's start-up work.
void BM_TurnRoundEngineOverhead(benchmark::State& state) {
  LoopbackModelApi api;
  std::unique_ptr<TurnEngine> engine;
  TurnRounds rounds;
  std::vector<double> state_trips, round_cpu;
  for (auto _ : state) {
    TurnEngine& turn_engine = engine_for(engine, api, 1, {.local_history = state.range(0) != 0});
    const bool first_of_engine = turn_engine.turns == 1;
    const double cpu_before = turn_engine.process_cpu_micros();
    const TurnRound round =
        time_turn_round(turn_engine, api, kTurnChat, "Now make the lexer report positions the same way.");
    state.SetIterationTime(round.overhead_us / 1e6);
    rounds.add(round);
    await_idle_engine(turn_engine);
    if (!first_of_engine) round_cpu.push_back(turn_engine.process_cpu_micros() - cpu_before);
    time_state_trips(turn_engine, state_trips);
  }
  rounds.report_to(state);
  report(state, "round_cpu_", round_cpu);
  report(state, "state_", state_trips);
  state.counters["request_bytes"] = static_cast<double>(api.last_chat_body_bytes());
}
BENCHMARK(BM_TurnRoundEngineOverhead)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

/// One turn on `chat` and the prompt queued while it ran (its answer held
/// until the prompt is queued): the time from the first's "finished" to the
/// queued turn's "started", once both turns have ended.
double time_hand_over(TurnEngine& engine, LoopbackModelApi& api, std::string_view chat) {
  api.hold_next_answer();
  TurnEngine::expect_ok(
      engine.await_result(
          engine.invoke("send", TurnEngine::prompt_args(chat, "Now make the lexer report positions the same way."))),
      "send");
  TurnEngine::expect_ok(
      engine.await_result(engine.invoke("queue-prompt", TurnEngine::prompt_args(chat, "Then update the changelog."))),
      "queue-prompt");
  api.release_answer();
  const EngineLine finished = engine.await_event("finished");
  const EngineLine next = engine.await_event("started");
  TurnEngine::expect_completed(finished, chat);
  TurnEngine::expect_completed(engine.await_event("finished"), chat);
  return micros_between(finished.at, next.at);
}

/// One turn's "finished" to the "started" of the prompt queued while it ran,
/// on an engine in use: each engine's first hand-over (on the short chat,
/// so the timed chat keeps its length) is not timed but reported apart, as
/// the first turn of an engine is. Beside it the "state" round trip of the
/// same engines.
void BM_QueuedTurnHandOver(benchmark::State& state) {
  LoopbackModelApi api;
  std::unique_ptr<TurnEngine> engine;
  std::vector<double> hand_over, first_hand_over, state_trips;
  for (auto _ : state) {
    const bool fresh = !engine || engine->turns + 2 > kTurnsPerEngine;
    TurnEngine& turn_engine = engine_for(engine, api, 2);
    if (fresh) first_hand_over.push_back(time_hand_over(turn_engine, api, kWarmChat));
    const double elapsed = time_hand_over(turn_engine, api, kTurnChat);
    state.SetIterationTime(elapsed / 1e6);
    hand_over.push_back(elapsed);
    time_state_trips(turn_engine, state_trips);
  }
  report(state, "", hand_over);
  report(state, "first_of_engine_", first_hand_over);
  report(state, "state_", state_trips);
}
BENCHMARK(BM_QueuedTurnHandOver)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

/// A turn on the 200-message chat in a workspace that also holds one old
/// answer of range(0) MiB (0: the same turn in the plain workspace, the
/// baseline): "send" to "finished" less the model API's own time, on a fresh
/// engine each time, and the engine's peak memory. The view such a workspace
/// sends with every turn event grows with it; past the line limit each is
/// sent as its short notice instead.
void BM_TurnInLargeWorkspace(benchmark::State& state) {
  // The plain turn's median, from the run without an old answer before this one.
  static double plain_turn_us = 0;
  LoopbackModelApi api;
  const std::size_t archive_bytes = static_cast<std::size_t>(state.range(0)) << 20;
  std::vector<double> overhead, engine_cpu, peak, whole_rounds, reader_work;
  const std::string args = TurnEngine::prompt_args(kTurnChat, "Now make the lexer report positions the same way.");
  for (auto _ : state) {
    TurnEngine engine(api, {.archive_bytes = archive_bytes});
    api.take_own_micros();
    const double cpu_before = engine.cpu_micros();
    const auto started = Clock::now();
    engine.take_reader_micros();
    TurnEngine::expect_ok(engine.await_result(engine.invoke("send", args)), "send");
    const EngineLine finished = engine.await_event("finished");
    const double whole = micros_between(started, finished.at);
    // The reader's work on "finished" itself came after it arrived.
    const double reader = engine.take_reader_micros() - engine.last_line_micros();
    const double round = whole - api.take_own_micros() - reader;
    whole_rounds.push_back(whole);
    reader_work.push_back(reader);
    engine_cpu.push_back(engine.cpu_micros() - cpu_before);
    TurnEngine::expect_completed(finished, kTurnChat);
    state.SetIterationTime(round / 1e6);
    overhead.push_back(round);
    peak.push_back(engine.peak_memory_bytes());
  }
  report(state, "", overhead);
  report(state, "round_", whole_rounds);
  report(state, "shell_reader_", reader_work);
  report(state, "engine_cpu_", engine_cpu);
  std::sort(peak.begin(), peak.end());
  std::sort(overhead.begin(), overhead.end());
  const double workspace_mib = static_cast<double>(state.range(0));
  if (state.range(0) == 0) plain_turn_us = overhead[overhead.size() / 2];
  // What the turn may cost: half as much again as the plain turn, and 20 ms
  // for each 10 MB; and the memory: 2.5 times the workspace and 64 MiB.
  state.counters["allowance_us"] = plain_turn_us * 1.5 + 2000.0 * workspace_mib;
  state.counters["peak_memory_mib"] = peak.back() / (1 << 20);
  state.counters["memory_allowance_mib"] = 2.5 * workspace_mib + 64;
  state.counters["workspace_mib"] = workspace_mib;
}
BENCHMARK(BM_TurnInLargeWorkspace)->Arg(0)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

/// The core over a copy of the same workspace, in-process.
struct InProcessTurnCore {
  InProcessTurnCore() : folders("http://127.0.0.1:9") {
    app = brackmoor::core::open_core(scratch_core_args(runtime, folders.data),
                                     brackmoor::core::CoreServices{})
              .value();
  }
  ~InProcessTurnCore() { app.reset(); }
  TurnFolders folders;
  brackmoor::common::async::Runtime runtime;
  std::shared_ptr<brackmoor::core::AppCore> app;
};

/// One save of the same workspace after a change, in-process: a round waits
/// for one before "started" and one before "finished".
void BM_TurnWorkspaceSaveInProcess(benchmark::State& state) {
  InProcessTurnCore opened;
  std::vector<double> micros;
  int counter = 0;
  for (auto _ : state) {
    with_workspace(*opened.app, [&counter](brackmoor::core::WorkspaceState& workspace) {
      workspace.settings["benchCounter"] = ++counter;
    });
    const auto started = Clock::now();
    if (!opened.runtime.block_on(brackmoor::core::save_workspace(opened.app))) fail("a save failed");
    const double elapsed = micros_between(started, Clock::now());
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  report(state, "", micros);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(fs::path(opened.folders.data) / "workspace.json"));
}
BENCHMARK(BM_TurnWorkspaceSaveInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

/// The workspace's state view built and written, in-process: "started",
/// "finished" and "prompt-queue" each carry one.
void BM_TurnStateViewInProcess(benchmark::State& state) {
  InProcessTurnCore opened;
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const std::string text = brackmoor::common::json::to_string(bj::value(brackmoor::core::workspace_state_view(*opened.app)));
    const double elapsed = micros_between(started, Clock::now());
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
    bytes = text.size();
  }
  report(state, "", micros);
  state.counters["view_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TurnStateViewInProcess)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

// ---------------------------------------------------------------------------
// A round with project memory

// The same 200-message chat twice more: as a hidden worker chat of the
// project, the nearest round to one outside any project (a turn needs its
// chat's project to exist), with no memory step; and in a second project
// that has no memories, whose round runs the memory step and finds none.
constexpr const char* kWorkerChat = "chat-long-worker";
constexpr const char* kEmptyProjectChat = "chat-long-elsewhere";
constexpr const char* kMemoryPrompt = "Now make the lexer report positions the same way.";
// The round's search answers its eight best matches; the first is the
// turn's own prompt (indexed as the turn starts, and every term of the query),
// which the round drops as a passage of its own chat, so seven memories
// reach the prompt and are recorded as used.
constexpr std::size_t kMemoryMatches = 8;
constexpr int kMemoriesUsed = static_cast<int>(kMemoryMatches) - 1;

void add_memory_chats(bj::object& workspace) {
  bj::array& projects = workspace["projects"].as_array();
  bj::object elsewhere = projects.front().as_object();
  elsewhere["id"] = "p2";
  elsewhere["name"] = "Lexer";
  projects.push_back(std::move(elsewhere));
  bj::array& chats = workspace["chats"].as_array();
  for (const bj::value& chat : chats) {
    if (chat.at("id") != kTurnChat) continue;
    bj::object worker = chat.as_object();
    worker["id"] = kWorkerChat;
    worker["multiModelWorker"] = true;
    bj::object other = chat.as_object();
    other["id"] = kEmptyProjectChat;
    other["projectId"] = "p2";
    chats.push_back(std::move(worker));
    chats.push_back(std::move(other));
    return;
  }
  fail("no timed chat to copy");
}

/// Eight of the user's memories that share terms with kMemoryPrompt (five
/// of its seven).
void save_memories(TurnEngine& engine) {
  static constexpr std::string_view kSubjects[kMemoryMatches] = {
      "numbers", "strings", "comments", "operators", "keywords", "identifiers", "escapes", "indentation"};
  for (std::string_view subject : kSubjects) {
    const std::string text = "The lexer must report positions of " + std::string(subject) +
                             " as line and column, the same way the parser reports them.";
    TurnEngine::expect_ok(
        engine.await_result(engine.invoke(
            "project-memory-save",
            brackmoor::common::json::to_string(bj::object{{"projectId", "p1"}, {"text", text}, {"kind", "decision"}}))),
        "project-memory-save");
  }
}

/// How many memories the chat's last answer used, read from "state"; -1
/// when the answer names none.
int used_memories(TurnEngine& engine, std::string_view chat_id) {
  const EngineLine reply = engine.await_result(engine.invoke("state", "{}"));
  auto parsed = brackmoor::common::json::parse(reply.text);
  if (!parsed) fail("an unreadable state");
  for (const bj::value& chat : parsed->at("value").at("value").at("chats").as_array()) {
    if (chat.at("id").as_string() != chat_id) continue;
    const bj::value* used = chat.at("messages").as_array().back().as_object().if_contains("memoryUsedIds");
    return used && used->is_array() ? static_cast<int>(used->as_array().size()) : -1;
  }
  fail("the state does not show the chat");
}

/// Asks nothing the memories or kMemoryPrompt hold a term of; its answer
/// shares one term with kMemoryPrompt, too few to take one of the eight
/// places from a memory.
constexpr const char* kWarmUpPrompt = "Say hello.";

/// One round on the 200-message chat of the project with eight memory
/// matches retrieved and the use of the seven it shows recorded, beside the
/// same round on the same chat as a hidden worker chat (no memory step) and
/// in the project without memories, in turn in one run: each "send" to
/// "finished" less the model API's own time. Each set runs on a fresh
/// engine: the chat's earlier prompts would take more of the search's eight
/// places in later rounds; it waits until its start-up work is done. Each
/// timed round is its chat's second in a row, as a user's next round in the
/// chat they work in: the first after another chat's rows were written to
/// the index rewrites all of its own after them
/// (so a chat's rows stay in one range), and the first in a project makes
/// its local history. That first round is not timed but reported apart
/// (`first_`), with its prompt that finds no memories.
void BM_MemoryRoundOverhead(benchmark::State& state) {
  struct Kind {
    const char* chat;
    int used;  // memories the answer records as used; -1: no memory step
    TurnRounds rounds;
    TurnRounds first_rounds;
  };
  std::array<Kind, 3> kinds{
      {{kTurnChat, kMemoriesUsed, {}, {}}, {kWorkerChat, -1, {}, {}}, {kEmptyProjectChat, 0, {}, {}}}};
  LoopbackModelApi api;
  std::vector<double> difference;
  const TurnSetup setup{.edit_workspace = add_memory_chats};
  std::size_t first = 0;
  for (auto _ : state) {
    TurnEngine turn_engine(api, setup);
    save_memories(turn_engine);
    await_idle_engine(turn_engine);
    std::array<TurnRound, 3> timed;
    for (std::size_t n = 0; n < kinds.size(); ++n) {
      const std::size_t k = (first + n) % kinds.size();
      kinds[k].first_rounds.add(time_turn_round(turn_engine, api, kinds[k].chat, kWarmUpPrompt));
      if (const int used = used_memories(turn_engine, kinds[k].chat); used != std::min(kinds[k].used, 0)) {
        fail(std::string(kinds[k].chat) + ": the first round used " + std::to_string(used) + " memories");
      }
      timed[k] = time_turn_round(turn_engine, api, kinds[k].chat, kMemoryPrompt);
      if (const int used = used_memories(turn_engine, kinds[k].chat); used != kinds[k].used) {
        fail(std::string(kinds[k].chat) + ": the round used " + std::to_string(used) + " memories");
      }
      kinds[k].rounds.add(timed[k]);
    }
    first = (first + 1) % kinds.size();
    state.SetIterationTime(timed[0].overhead_us / 1e6);
    difference.push_back(timed[0].overhead_us - timed[1].overhead_us);
  }
  kinds[0].rounds.report_to(state);
  kinds[1].rounds.report_to(state, "plain_");
  kinds[2].rounds.report_to(state, "no_memories_");
  kinds[0].first_rounds.report_to(state, "first_");
  kinds[1].first_rounds.report_to(state, "plain_first_");
  kinds[2].first_rounds.report_to(state, "no_memories_first_");
  report(state, "difference_", difference);
}
BENCHMARK(BM_MemoryRoundOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
