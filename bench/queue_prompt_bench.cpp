// "queue-prompt" through the real engine over its pipes, on a chat that
// already holds 19 queued prompts in a workspace of 50 chats: the round trip
// (the check, the save, the "prompt-queue" event and the state view), beside
// the workspace save alone for the same workspace in-process.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: "queue-prompt" beside the save alone | BM_QueuePromptRoundTrip:median_us | BM_WorkspaceSaveAlone:median_us | ratio < 2
#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "engine_bridge.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kQueueChat = "chat-0";
constexpr int kQueuedBefore = 19;

/// 50 chats of one project with a few messages each; the first holds 19
/// queued prompts and a paused queue, so that nothing starts a turn.
std::string queue_workspace_text() {
  bj::array chats;
  for (int c = 0; c < 50; ++c) {
    const std::string id = "chat-" + std::to_string(c);
    bj::array messages;
    for (int m = 0; m < 4; ++m) {
      messages.push_back(bj::object{{"id", id + "-" + std::to_string(m)},
                                    {"role", m % 2 ? "assistant" : "user"},
                                    {"content", m % 2 ? "Done: the parser now reports the line of each error."
                                                      : "Please make the parser report line numbers."},
                                    {"at", "2026-12-01T10:00:00.000Z"}});
    }
    bj::object chat{{"id", id},
                    {"projectId", "p1"},
                    {"title", "Chat " + std::to_string(c)},
                    {"messages", std::move(messages)},
                    {"createdAt", "2026-12-01T10:00:00.000Z"}};
    if (c == 0) {
      bj::array queue;
      for (int q = 0; q < kQueuedBefore; ++q) {
        queue.push_back(bj::object{
            {"id", "queued-" + std::to_string(q)},
            {"prompt", "Then look at the failing test number " + std::to_string(q) + "."},
            {"imageIds", bj::array()},
            {"fileIds", bj::array{"file-" + std::to_string(q)}},
            {"attachmentNames", bj::array{bj::object{{"id", "file-" + std::to_string(q)}, {"name", "log.txt"}}}},
            {"steering", false},
            {"at", "2026-12-01T10:01:00.000Z"}});
      }
      chat["promptQueue"] = std::move(queue);
      chat["queuePaused"] = true;
    }
    chats.push_back(std::move(chat));
  }
  bj::object workspace{
      {"setupComplete", true},
      {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "Project"}, {"path", "/tmp"}, {"access", "workspace"}}}},
      {"chats", std::move(chats)},
      {"activeChatId", kQueueChat},
      {"activeProjectId", "p1"}};
  return brackmoor::common::json::to_string(workspace);
}

/// A scratch data folder holding the workspace above; removed at the end.
struct QueueDataFolder {
  QueueDataFolder() {
    char folder[] = "/tmp/brackmoor-queue-bench-XXXXXX";
    path = ::mkdtemp(folder);
    std::ofstream(fs::path(path) / "workspace.json") << queue_workspace_text();
  }
  ~QueueDataFolder() { fs::remove_all(path); }
  std::string path;
};

/// The id of the last prompt queued in the chat, read from a state view reply.
std::string last_queued_id(const std::string& reply) {
  auto parsed = brackmoor::common::json::parse(std::string_view(reply).substr(0, reply.size() - 1));
  if (!parsed) std::abort();
  for (const auto& chat : parsed->at("value").at("value").at("chats").as_array()) {
    if (chat.at("id") == kQueueChat) return std::string(chat.at("promptQueue").as_array().back().at("id").as_string());
  }
  std::abort();
}

void record_medians(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
}

/// The 20th prompt queued and its answer read; taken out again untimed.
void BM_QueuePromptRoundTrip(benchmark::State& state) {
  QueueDataFolder data;
  brackmoor::bench::EngineBridge bridge(data.path);
  const bj::object args{{"chatId", kQueueChat},
                        {"prompt", "  Also run the linter over the parser and fix what it finds.  "},
                        {"fileIds", bj::array{"file-new"}},
                        {"attachmentNames", bj::array{bj::object{{"id", "file-new"}, {"name", "lint.txt"}}}}};
  std::vector<double> micros;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const std::string reply = bridge.request("queue-prompt", args);
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
    reply_bytes = reply.size();
    if (reply.find(R"("ok":true)") == std::string::npos) std::abort();
    const bj::object removal{{"chatId", kQueueChat}, {"id", last_queued_id(reply)}};
    if (bridge.request("queue-remove", removal).find(R"("ok":true)") == std::string::npos) std::abort();
  }
  record_medians(state, micros);
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_QueuePromptRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

/// One save of the same workspace after a change, in-process.
void BM_WorkspaceSaveAlone(benchmark::State& state) {
  namespace core = brackmoor::core;
  QueueDataFolder data;
  brackmoor::common::async::Runtime runtime;
  core::CoreStartArgs args{.blocking_pool = &runtime.blocking_pool(),
                           .executor = runtime.executor(),
                           .data_dir = data.path,
                           .app_version = "0.9.2",
                           .skills_dir = std::nullopt,
                           .allowance_waits_enabled = false};
  auto app = core::open_core(std::move(args), core::CoreServices{}).value();
  std::vector<double> micros;
  int counter = 0;
  for (auto _ : state) {
    with_workspace(*app, [&counter](core::WorkspaceState& workspace) {
      workspace.settings["benchCounter"] = ++counter;
    });
    const auto started = Clock::now();
    if (!runtime.block_on(core::save_workspace(app))) std::abort();
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  record_medians(state, micros);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(fs::path(data.path) / "workspace.json"));
  app.reset();
}
BENCHMARK(BM_WorkspaceSaveAlone)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
