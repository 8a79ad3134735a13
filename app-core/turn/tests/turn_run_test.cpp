#include "app-core/turn/turn_run.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/queue_drain.h"
#include "app-core/turn/model_rounds.h"
#include "app-core/turn/prepare_turn.h"
#include "app-core/turn/turn_start.h"
#include "app-core/turn/tests/support/recording_provider_runtime.h"
#include "app-core/turn/tests/support/turn_test.h"
#include "app-core/turn/turn_state.h"
#include "common/json/json.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace brackmoor::core {
namespace {

using testing::parse;
using testing::RecordingProviderRuntime;
using testing::ScriptedTurn;
namespace json = common::json;

/// A queue drain that only counts the chats it was started for.
class CountingDrain final : public QueueDrain {
 public:
  void spawn_queue_drain(std::shared_ptr<AppCore>, std::string chat_id) override {
    std::lock_guard lock(mutex_);
    spawned.push_back(std::move(chat_id));
  }
  Task<void> drain_prompt_queue(std::shared_ptr<AppCore>, std::string) override { co_return; }
  std::vector<std::string> spawned;

 private:
  std::mutex mutex_;
};

class TurnRunTest : public testing::TurnTest {
 protected:
  TurnRunTest() {
    provider_runtime = models;
    work.drain = drain;
    models->set_capacity(ModelCapacity{.context_window = 16000, .output_limit = 4096});
    host->local_history.on_checkpoint = [this](const ProjectRef&, const std::string&, const std::string&) {
      return checkpoint_failure ? Status(std::unexpected(CoreError::invalid(*checkpoint_failure))) : Status{};
    };
    host->saved_changes.on_activity_detail_preview = [](bj::value&) -> Status { return {}; };
    host->tool_results.on_store_tool_result = [](const std::string&, const std::string& tool,
                                                 const bj::value&) -> Result<bj::value> {
      return bj::value(bj::object{{"id", "r1"}, {"tool", tool}, {"characters", 2}, {"truncated", false}});
    };
  }

  /// Prepares a turn of chat "c1" with the prompt, counted as active work.
  std::shared_ptr<PreparedTurn> prepare(std::string prompt = "hello") {
    auto prepared = prepare_turn(core, "c1", std::move(prompt), {}, {}, {}, parse(R"({"os":"linux"})"), "worklist");
    EXPECT_TRUE(prepared.has_value()) << prepared.error().display();
    begin_active_work(*core);
    return std::make_shared<PreparedTurn>(std::move(*prepared));
  }

  /// Runs a prepared turn to its end.
  void run_turn(const std::shared_ptr<PreparedTurn>& prepared) { run(run_chat_turn(core, prepared)); }

  /// The assistant message of the prepared turn.
  Message assistant(const PreparedTurn& prepared) { return message_of(*core, prepared.turn->message_id); }

  /// Labels of the checkpoints taken so far.
  std::vector<std::string> checkpoints() {
    std::vector<std::string> out;
    for (const auto& call : host->calls()) {
      if (call.rfind("checkpoint:", 0) == 0) out.push_back(call.substr(call.rfind(':') + 1));
    }
    return out;
  }

  /// The "type" of each event the window got for the chat, in order.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& type : events->types()) out.push_back(type);
    return out;
  }

  bool running() { return is_chat_running(*core, "c1"); }

  std::shared_ptr<RecordingProviderRuntime> models = std::make_shared<RecordingProviderRuntime>();
  std::shared_ptr<CountingDrain> drain = std::make_shared<CountingDrain>();
  std::optional<std::string> checkpoint_failure;
  std::shared_ptr<AppCore> core;
};

ModelToolCall plan_call(std::string id) {
  return ModelToolCall{.id = std::move(id), .name = "update_plan", .arguments = R"({"steps":[]})"};
}

TEST_F(TurnRunTest, AToolRoundThenAnAnswerCompletesTheTurnAndStartsTheQueue) {
  core = open_turns();
  auto prepared = prepare();
  models->script(ScriptedTurn{.text = "Let me plan.",
                              .tool_calls = {plan_call("call-1")},
                              .message = bj::object{{"role", "assistant"}, {"content", "Let me plan."}}});
  models->script(ScriptedTurn{.text = "Done."});
  run_turn(prepared);

  const auto turns = models->turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(models->capacity_questions().size(), 1u) << "capacity is asked once per turn";
  const ModelTurnRequest second = turns[1].request;
  EXPECT_EQ(second.purpose, "chat");
  EXPECT_FALSE(second.tools.empty()) << "an ollama provider is offered the tools";
  ASSERT_GE(second.messages.size(), 3u);
  const bj::object& tool = second.messages.back().as_object();
  EXPECT_EQ(json::text_member(tool, "role"), "tool");
  EXPECT_EQ(json::text_member(tool, "tool_call_id"), "call-1");
  EXPECT_EQ(json::text_member(tool, "tool_name"), "update_plan");
  EXPECT_EQ(json::text_member(tool, "content"),
            R"({"savedResult":{"id":"r1","characters":2,"truncated":false},"output":{"saved":true}})");
  EXPECT_EQ(json::to_string(second.messages.at(second.messages.size() - 2)),
            R"({"role":"assistant","content":"Let me plan."})");

  const Message message = assistant(*prepared);
  EXPECT_EQ(message.status, "completed");
  EXPECT_FALSE(message.error.has_value());
  EXPECT_TRUE(message.extra.contains("contextReport"));
  // The call's records keep the model's id of it.
  std::vector<std::string> records;
  ASSERT_TRUE(message.activities);
  for (const bj::value& activity : *message.activities) {
    records.push_back(std::string(json::text_member(activity.as_object(), "status")) + " " +
                      std::string(json::text_member(activity.as_object(), "callId")));
  }
  EXPECT_EQ(records, (std::vector<std::string>{"running call-1", "completed call-1"}));
  ASSERT_TRUE(message.tool_results);
  EXPECT_EQ(json::text_member(message.tool_results->at(0).as_object(), "callId"), "call-1");
  EXPECT_EQ(checkpoints(), (std::vector<std::string>{"Before", "Finished"}));
  EXPECT_FALSE(running());
  EXPECT_EQ(drain->spawned, std::vector<std::string>{"c1"});
  EXPECT_EQ(with_run_state(*core, [](RunState& run) { return run.active_work; }), 0u);

  const auto types = event_types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(types.back(), "finished");
  EXPECT_EQ(std::count(types.begin(), types.end(), "context-packet"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);
  EXPECT_EQ(saved_chat("c1")["messages"].as_array().back().as_object().at("status"), "completed");
}

TEST_F(TurnRunTest, ATurnSaysWhatItWaitsForUntilItsModelAnswers) {
  // The events so far, kept; the step of the last wait among them.
  std::vector<bj::value> seen;
  auto last_wait = [&]() -> std::string {
    for (bj::value& event : events->taken()) seen.push_back(std::move(event));
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (json::text_member(it->as_object(), "type") == "turn-waiting") {
        return std::string(json::text_member(it->as_object(), "step"));
      }
    }
    return "";
  };
  std::vector<std::string> at_moments;
  host->local_history.on_checkpoint = [&](const ProjectRef&, const std::string&, const std::string& label) {
    if (label == "Before") at_moments.push_back("checkpoint: " + last_wait());
    return Status{};
  };
  host->images.on_attachment_record = [&](const std::string& id, const std::string&) -> Result<bj::value> {
    at_moments.push_back("attachment: " + last_wait());
    return bj::value(bj::object{{"id", id}, {"name", "notes.txt"}, {"content", "use the lockfile"}});
  };
  core = open_turns();
  auto prepared = prepare();
  prepared->file_ids = {"f1"};
  models->script(ScriptedTurn{.text = "Done.",
                              .on_start = [&] { at_moments.push_back("model: " + last_wait()); },
                              .events = {bj::object{{"type", "delta"}, {"delta", "Done."}}}});
  run_turn(prepared);
  (void)last_wait();

  EXPECT_EQ(at_moments, (std::vector<std::string>{"checkpoint: checkpoint", "attachment: attachments", "model: model"}));
  std::vector<std::string> order;
  for (const bj::value& event : seen) {
    const bj::object& object = event.as_object();
    const std::string type(json::text_member(object, "type"));
    if (type != "turn-waiting") {
      if (type == "started" || type == "delta" || type == "finished") order.push_back(type);
      continue;
    }
    EXPECT_EQ(json::text_member(object, "chatId"), "c1");
    EXPECT_EQ(json::text_member(object, "messageId"), prepared->turn->message_id);
    order.push_back(std::string(json::text_member(object, "step")) + ": " +
                    std::string(json::text_member(object, "text")));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"started", "checkpoint: Saving a checkpoint of the project\u2026",
                                             "attachments: Reading the attached files\u2026",
                                             "model: Waiting for the model\u2026", "delta", "finished"}));
}

TEST_F(TurnRunTest, TheSettledChatGoesToTheIndexOnceItIsSaved) {
  core = open_turns();
  auto prepared = prepare();
  models->script(ScriptedTurn{.text = "Done."});
  // The assistant message's status as handed to the index, and as saved then.
  std::vector<std::pair<std::string, std::string>> handed;
  host->chat_index.on_index_chat = [&](const Chat& chat) {
    const bj::object saved_record = saved_chat("c1");
    const bj::array& saved = saved_record.at("messages").as_array();
    handed.emplace_back(chat.messages.back().status.value_or(""),
                        saved.empty() ? "" : json::text_member(saved.back().as_object(), "status"));
  };
  run_turn(prepared);
  ASSERT_EQ(handed.size(), 2u) << "as the turn starts and once it has settled";
  EXPECT_EQ(handed[0].first, "running");
  EXPECT_EQ(handed[1], (std::pair<std::string, std::string>{"completed", "completed"}));
}

TEST_F(TurnRunTest, MemoryMatchesReachThePromptAndEveryRoundRecordsTheirUse) {
  const std::string block_text = "Install dependencies with pnpm";
  std::atomic<int> searches{0};
  host->chat_index.on_project_memory_operation = [&](std::string_view operation, std::string_view,
                                                     std::string_view, const std::vector<Chat>&,
                                                     const bj::object& args) -> Result<bj::value> {
    if (operation == "search") {
      ++searches;
      return json::parse(R"({"matches":[{"id":"R","projectId":"p1","status":"active","origin":"user",)"
                         R"("kind":"decision","text":"Install dependencies with pnpm"}]})")
          .value();
    }
    if (operation == "list") return bj::value(bj::object{{"records", bj::array()}});
    memory_operations.push_back("used:" + json::to_string(json::member_or_null(args, "ids")));
    return bj::value(bj::object{{"usedIds", bj::array()}});
  };
  core = open_turns();
  auto prepared = prepare();
  models->script(ScriptedTurn{.text = "Let me plan.",
                              .tool_calls = {plan_call("call-1")},
                              .message = bj::object{{"role", "assistant"}, {"content", "Let me plan."}}});
  models->script(ScriptedTurn{.text = "Use pnpm."});
  run_turn(prepared);

  const auto turns = models->turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[0].request.system_text.find("<project-memory id=\"R\">"), std::string::npos);
  EXPECT_EQ(memory_operations, (std::vector<std::string>{R"(used:["R"])", R"(used:["R"])"}));
  const Message message = assistant(*prepared);
  EXPECT_EQ(message.status, "completed");
  EXPECT_EQ(json::to_string(message.extra.at("memoryUsedIds")), R"(["R"])");
  EXPECT_EQ(message.extra.at("projectContext").as_array().size(), 1u);
  const auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "project-context"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "project-memory-changed"), 2);
  // Asked once, as the turn began; the retrieval step took that answer.
  EXPECT_EQ(searches.load(), 1);
}

// The search asked as the turn began has the bare prompt as its query; a
// message whose attachment adds to the prompt is searched again with it.
TEST_F(TurnRunTest, AnAttachmentThatAddsToThePromptIsSearchedAgain) {
  std::mutex mutex;
  std::vector<std::string> queries;
  host->chat_index.on_project_memory_operation = [&](std::string_view operation, std::string_view,
                                                     std::string_view, const std::vector<Chat>&,
                                                     const bj::object& args) -> Result<bj::value> {
    if (operation == "search") {
      std::lock_guard lock(mutex);
      queries.emplace_back(args.at("query").as_string());
      return bj::value(bj::object{{"matches", bj::array()}});
    }
    if (operation == "list") return bj::value(bj::object{{"records", bj::array()}});
    return bj::value(bj::object{{"usedIds", bj::array()}});
  };
  host->images.on_attachment_record = [](const std::string& id, const std::string&) -> Result<bj::value> {
    return bj::value(bj::object{{"id", id}, {"name", "notes.txt"}, {"content", "use the lockfile"}});
  };
  core = open_turns();
  auto prepared = prepare("which install command?");
  prepared->file_ids = {"f1"};
  models->script(ScriptedTurn{.text = "pnpm install --frozen-lockfile"});
  run_turn(prepared);
  EXPECT_EQ(assistant(*prepared).status, "completed");
  std::lock_guard lock(mutex);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0], "which install command?");
  EXPECT_NE(queries[1].find("which install command?"), std::string::npos);
  EXPECT_NE(queries[1].find("use the lockfile"), std::string::npos);
}

TEST_F(TurnRunTest, AFailedRetrievalIsNoMatchesButAFailedUseFailsTheTurn) {
  bool fail_use = false;
  host->chat_index.on_project_memory_operation = [&](std::string_view operation, std::string_view,
                                                     std::string_view, const std::vector<Chat>&,
                                                     const bj::object&) -> Result<bj::value> {
    if (operation == "used" && !fail_use) return bj::value(bj::object{{"usedIds", bj::array()}});
    return std::unexpected(CoreError::storage("disk I/O error"));
  };
  core = open_turns();
  auto quiet = prepare();
  models->script(ScriptedTurn{.text = "Fine."});
  run_turn(quiet);
  EXPECT_EQ(assistant(*quiet).status, "completed");
  EXPECT_EQ(models->turns().at(0).request.system_text.find("Project memory:"), std::string::npos);

  fail_use = true;
  auto failing = prepare();
  models->script(ScriptedTurn{.text = "Lost."});
  run_turn(failing);
  const Message message = assistant(*failing);
  EXPECT_EQ(message.status, "failed");
  EXPECT_EQ(message.error ? *message.error : std::string(), "disk I/O error");
}

TEST_F(TurnRunTest, TheEndingDecidesStatusErrorQueueAndNextPrompt) {
  struct Case {
    const char* name;
    /// Runs as the model request arrives; the request then waits for the stop.
    std::function<void(AppCore&, TurnState&)> stop;
    std::optional<CoreError> model_error;
    const char* status;
    std::optional<std::string> error;
    std::optional<std::string> notice;
    bool queue_paused;
    bool next_prompt;
    const char* checkpoint;
  };
  const std::vector<Case> cases = {
      {"stopped by the user", [](AppCore&, TurnState& turn) { cancel_with_reason(turn.cancel, kStoppedByYouReason); },
       std::nullopt, "failed", "Stopped by you.", std::nullopt, true, false, "Stopped"},
      {"stopped by the app lock names it",
       [](AppCore&, TurnState& turn) { cancel_with_reason(turn.cancel, kLockedReason); }, std::nullopt, "failed",
       "Stopped because Wrenhollow was locked.", std::nullopt, true, false, "Stopped"},
      {"a recorded stop reason wins",
       [](AppCore& core, TurnState& turn) {
         with_workspace(core, [&](WorkspaceState& workspace) {
           for (Message& m : find_chat(workspace, "c1")->messages) {
             if (m.id == turn.message_id) m.extra["stopReason"] = "Stopped after review.";
           }
         });
         cancel_with_reason(turn.cancel, kStoppedByYouReason);
       },
       std::nullopt, "failed", "Stopped after review.", std::nullopt, true, false, "Stopped"},
      {"redirected",
       [](AppCore& core, TurnState& turn) {
         with_run_state(core, [](RunState& run) { run.running["c1"].redirect = true; });
         cancel_with_reason(turn.cancel, kRedirectedNotice);
       },
       std::nullopt, "interrupted", std::nullopt, "Redirected by you.", false, true, "Stopped"},
      {"paused for the allowance",
       [](AppCore& core, TurnState& turn) {
         with_workspace(core, [](WorkspaceState& workspace) {
           find_chat(workspace, "c1")->quota_pause = QuotaPause{};
         });
         cancel_with_reason(turn.cancel, "Paused.");
       },
       std::nullopt, "paused", std::nullopt, "Paused for the account allowance to reset.", false, false, "Stopped"},
      {"a model failure", nullptr, CoreError::service("Local: provider said no."), "failed", "Local: provider said no.",
       std::nullopt, true, false, "Failed"},
      {"a recorded failure wins over the model's error",
       [](AppCore&, TurnState& turn) { fail_turn(turn, "The tool broke."); }, std::nullopt, "failed",
       "The tool broke.", std::nullopt, true, false, "Stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core = open_turns();
    host->clear_calls();
    drain->spawned.clear();
    auto prepared = prepare();
    std::shared_ptr<TurnState> turn = prepared->turn;
    AppCore* raw = core.get();
    ScriptedTurn step;
    if (c.stop) {
      step.on_start = [raw, turn, stop = c.stop] { stop(*raw, *turn); };
      step.wait_for_cancel = true;
    }
    step.error = c.model_error;
    models->script(std::move(step));
    run_turn(prepared);

    const Message message = assistant(*prepared);
    EXPECT_EQ(message.status, c.status);
    EXPECT_EQ(message.error, c.error);
    const bj::value* notice = message.extra.if_contains("pauseNotice");
    EXPECT_EQ(notice ? std::optional<std::string>(notice->as_string().c_str()) : std::nullopt, c.notice);
    const Chat chat = chat_of(*core, "c1");
    EXPECT_EQ(chat.queue_paused, c.queue_paused);
    EXPECT_EQ(!drain->spawned.empty(), c.next_prompt);
    EXPECT_EQ(checkpoints(), (std::vector<std::string>{"Before", c.checkpoint}));
    const auto types = event_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), c.error ? 1 : 0);
    EXPECT_EQ(types.back(), "finished");
    // "finished" says whether the queue now moves by itself, after the members it always had.
    const bj::object finished = events->taken().back().as_object();
    std::vector<std::string> members;
    for (const auto& member : finished) members.emplace_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"type", "chatId", "messageId", "state", "queueDrains"}));
    EXPECT_EQ(finished.at("queueDrains"), bj::value(c.next_prompt));
    EXPECT_FALSE(running());
    core.reset();
  }
}

TEST_F(TurnRunTest, AChatDeletedDuringTheTurnStillLeavesTheRunState) {
  core = open_turns();
  auto prepared = prepare();
  AppCore* raw = core.get();
  models->script(ScriptedTurn{.text = "late",
                              .on_start = [raw] {
                                with_workspace(*raw, [](WorkspaceState& workspace) { workspace.chats.clear(); });
                              }});
  run_turn(prepared);
  EXPECT_FALSE(running());
  EXPECT_TRUE(drain->spawned.empty());
  const auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "finished"), 0);
  EXPECT_EQ(with_run_state(*core, [](RunState& run) { return run.active_work; }), 0u);
}

TEST_F(TurnRunTest, AnExceptionInARoundFailsOnlyThisTurn) {
  core = open_turns();
  auto prepared = prepare();
  models->script(ScriptedTurn{.on_start = [] { throw std::runtime_error("boom"); }});
  run_turn(prepared);
  const Message message = assistant(*prepared);
  EXPECT_EQ(message.status, "failed");
  EXPECT_EQ(message.error, std::string(kInternalErrorStoppedText));
  EXPECT_FALSE(running());
  EXPECT_TRUE(core_is_healthy(*core));
}

TEST_F(TurnRunTest, FailedCheckpointsWarnAndTheTurnStillCompletes) {
  checkpoint_failure = "History is busy.";
  core = open_turns();
  auto prepared = prepare();
  models->script(ScriptedTurn{.text = "ok"});
  run_turn(prepared);
  EXPECT_EQ(assistant(*prepared).status, "completed");
  const auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "history-warning"), 2);
  // The closing checkpoint is taken while the workspace is saved; its
  // warning still comes before "finished", and what was saved before
  // "finished" is the settled answer.
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "history-warning");
  EXPECT_EQ(types.back(), "finished");
  EXPECT_EQ(saved_chat("c1").at("messages").as_array().back().at("status"), "completed");
}

}  // namespace
}  // namespace brackmoor::core

namespace brackmoor::core {
namespace {

class ModelRoundsTest : public TurnRunTest {
 protected:
  /// Chat "c1" with one earlier exchange, so that there is history to fold.
  void add_history() {
    first_chat()["messages"] = parse(
        R"([{"id":"u0","role":"user","content":"earlier question","at":"2026-01-01T00:00:00.000Z"},
            {"id":"a0","role":"assistant","content":"earlier answer","status":"completed",
             "at":"2026-01-01T00:00:01.000Z"}])");
  }

  std::vector<std::string> purposes() {
    std::vector<std::string> out;
    for (const auto& turn : models->turns()) out.push_back(turn.request.purpose);
    return out;
  }
};

TEST_F(ModelRoundsTest, AutomaticCompactionStartsAtTheThresholdShareOfTheWindow) {
  struct Case {
    std::uint64_t last_input;
    bool auto_compact;
    bool compacts;
  };
  // W = 16000 and 80 %: 12,800 tokens reach the threshold, 12,799 do not.
  for (const Case& c : {Case{12800, true, true}, Case{12799, true, false}, Case{20000, false, false}}) {
    SCOPED_TRACE(c.last_input);
    add_history();
    core = open_turns();
    auto prepared = prepare("next question");
    prepared->last_input_tokens = c.last_input;
    prepared->threshold = 80;
    prepared->auto_compact = c.auto_compact;
    if (c.compacts) models->script(ScriptedTurn{.text = "the summary"});
    models->script(ScriptedTurn{.text = "answer"});
    run_turn(prepared);

    const auto turns = models->turns();
    ASSERT_EQ(turns.size(), c.compacts ? 2u : 1u);
    EXPECT_EQ(turns.front().request.purpose, c.compacts ? "compaction" : "chat");
    const ModelTurnRequest& chat_round = turns.back().request;
    EXPECT_EQ(chat_round.messages.size(), c.compacts ? 1u : 3u) << json::to_string(chat_round.messages);
    const Chat chat = chat_of(*core, "c1");
    if (c.compacts) {
      ASSERT_TRUE(chat.compaction.has_value());
      const bj::object& record = chat.compaction->as_object();
      EXPECT_EQ(json::text_member(record, "summary"), "the summary");
      EXPECT_EQ(json::text_member(record, "reason"), "automatic");
      EXPECT_EQ(json::text_member(record, "triggerSource"), "provider-reported usage");
      EXPECT_EQ(json::text_member(record, "throughId"), "a0");
    } else {
      EXPECT_FALSE(chat.compaction.has_value());
    }
    EXPECT_EQ(assistant(*prepared).status, "completed");
    core.reset();
    models = std::make_shared<RecordingProviderRuntime>();
    models->set_capacity(ModelCapacity{.context_window = 16000, .output_limit = 4096});
    provider_runtime = models;
    (void)events->taken();
  }
}

TEST_F(ModelRoundsTest, AFullWindowAfterAToolRoundCompactsTheWorkingContextOnce) {
  core = open_turns();
  auto prepared = prepare("build it");
  prepared->threshold = 80;
  prepared->auto_compact = true;
  AppCore* raw = core.get();
  models->script(ScriptedTurn{.on_start =
                                  [raw] {
                                    with_workspace(*raw, [](WorkspaceState& workspace) {
                                      find_chat(workspace, "c1")->extra["usage"] = parse(R"({"input_tokens":13000})");
                                    });
                                  },
                              .tool_calls = {plan_call("call-1")},
                              .message = bj::object{{"role", "assistant"}, {"content", ""}}});
  models->script(ScriptedTurn{.text = "working summary"});
  models->script(ScriptedTurn{.text = "finished"});
  run_turn(prepared);

  EXPECT_EQ(purposes(), (std::vector<std::string>{"chat", "compaction", "chat"}));
  const ModelTurnRequest last = models->turns().back().request;
  ASSERT_EQ(last.messages.size(), 1u);
  EXPECT_EQ(json::text_member(last.messages[0].as_object(), "content"),
            "Continue the current task: build it\nUse the summary for completed actions. Do not repeat completed "
            "changes. Recover exact historical details with search_current_chat.");
  const Chat chat = chat_of(*core, "c1");
  EXPECT_TRUE(chat.extra.at("usage").is_null());
  const Message message = assistant(*prepared);
  EXPECT_EQ(json::text_or_empty(message.extra.if_contains("turnSummary")), "working summary");
  EXPECT_EQ(message.status, "completed");
  int compacted = 0;
  for (const auto& event : events->taken()) {
    const bj::object& object = event.as_object();
    if (json::text_member(object, "title") == "Working context compacted") ++compacted;
  }
  EXPECT_EQ(compacted, 1);
}

}  // namespace
}  // namespace brackmoor::core

namespace brackmoor::core {
namespace {

class TurnStartTest : public TurnRunTest {
 protected:
  TurnStartTest() {
    work.turn_runner = std::make_shared<TurnRunner>();
    host->actions.on_host_action = [](const std::string&, const bj::object&,
                                      const HostActionContext&) -> Result<HostActionOutcome> {
      return std::unexpected(CoreError::invalid("no project work"));
    };
  }

  Result<PreparedTurn> start(std::optional<CancelHandle> parent = std::nullopt) {
    TurnOptions options;
    options.parent_cancel = std::move(parent);
    return run(start_chat_turn(core, "c1", "hello", {}, {}, std::move(options)));
  }

  /// The chat and the run state, to show that a refusal changed nothing.
  std::string snapshot() {
    std::string text = json::to_string(chat_to_value(chat_of(*core, "c1")));
    text += with_run_state(*core, [](RunState& run_state) {
      std::string listed;
      for (const auto& [id, turn] : run_state.running) listed += "|running:" + id;
      return listed;
    });
    return text;
  }
};

TEST_F(TurnStartTest, EachStartGateRefusesWithItsTextAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<std::optional<CancelHandle>(AppCore&)> arrange;
    common::CoreErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not started", [](AppCore& c) {
         with_run_state(c, [](RunState& run) { run.ready = false; });
         return std::optional<CancelHandle>();
       },
       common::CoreErrorKind::Invalid, "Wait for Wrenhollow to finish starting before running a chat."},
      {"locked", [](AppCore& c) {
         set_app_locked(c, true);
         return std::optional<CancelHandle>();
       },
       common::CoreErrorKind::Locked, ""},
      {"already running", [](AppCore& c) {
         (void)add_running_turn(c, "c1");
         return std::optional<CancelHandle>();
       },
       common::CoreErrorKind::Invalid, "This chat is already working."},
      {"parent scope fired", [](AppCore&) {
         CancelHandle parent = new_cancel_scope();
         cancel_with_reason(parent, "Parent stopped.");
         return std::optional<CancelHandle>(parent);
       },
       common::CoreErrorKind::Cancelled, "Parent stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core = open_turns();
    mark_ready(*core);
    std::optional<CancelHandle> parent = c.arrange(*core);
    const std::string before = snapshot();
    auto started = start(parent);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), c.kind);
    if (c.kind == common::CoreErrorKind::Locked) {
      EXPECT_EQ(started.error().display(), common::kLockedText);
    } else {
      EXPECT_EQ(started.error().display(), c.text);
    }
    EXPECT_EQ(snapshot(), before);
    core.reset();
  }
}

TEST_F(TurnStartTest, TwoRacingStartsGiveOneTurn) {
  core = open_turns();
  mark_ready(*core);
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Both on the run time's threads at once, as two commands would be.
    auto first = boost::asio::co_spawn(runtime.executor(), start_chat_turn(core, "c1", "one", {}, {}, {}),
                                       boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime.executor(), start_chat_turn(core, "c1", "two", {}, {}, {}),
                                        boost::asio::use_future);
    auto a = first.get();
    auto b = second.get();
    ASSERT_NE(a.has_value(), b.has_value());
    const auto& refused = a ? b : a;
    EXPECT_EQ(refused.error().display(), "This chat is already working.");
    EXPECT_EQ(with_run_state(*core, [](RunState& run) { return run.running.size(); }), 1u);
    with_run_state(*core, [](RunState& run) { run.running.clear(); });
  }
}

}  // namespace
}  // namespace brackmoor::core

namespace brackmoor::core {
namespace {

TEST_F(TurnRunTest, AnAttachmentRefreshReplacesEveryEntryOfItsIdAndReindexesTheChat) {
  first_chat()["messages"] = parse(
      R"([{"id":"u1","role":"user","content":"see","at":"2026-01-01T00:00:00.000Z",
           "attachments":[{"id":"f1"},{"id":"f2"},{"id":"f1","old":true},{"id":1}]}])");
  core = open_turns();
  host->clear_calls();
  refresh_message_attachment(*core, "c1", "u1", "f1", parse(R"({"id":"f1","name":"a.txt"})"));
  refresh_message_attachment(*core, "c1", "gone", "f1", parse(R"({"id":"f1"})"));
  EXPECT_EQ(json::to_string(*message_of(*core, "u1").attachments),
            R"([{"id":"f1","name":"a.txt"},{"id":"f2"},{"id":"f1","name":"a.txt"},{"id":1}])");
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"index_chat:c1", "index_chat:c1"}));
}

}  // namespace
}  // namespace brackmoor::core
