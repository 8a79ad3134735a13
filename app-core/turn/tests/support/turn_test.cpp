/*
 * Builds the core and the turn that turn tests run on, with the doubles that stand around them.
 * RecordingNeighbours answers from hooks or with plain default values, and RecordingEnvironment
 * joins a turn as a participant through its unit. The constructor sets up the workspace, the units
 * and the memory hook; open_turns writes the workspace and opens the core, and running_turn then
 * puts a turn in progress on it. Each double guards its records with its own mutex and hands out
 * copies.
 */
#include "app-core/turn/tests/support/turn_test.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/memory/project_memory_unit.h"
#include "app-core/records/workspace_state.h"
#include "app-core/tools/builtin_tools.h"
#include "app-core/turn/turn_parts.h"
#include "common/json/json.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace brackmoor::core::testing {

namespace json = common::json;

void RecordingNeighbours::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> RecordingNeighbours::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Puts the inputs into the text in parameter order, split by bars, so a test can tell from the
// text alone what was passed, for example BASE[{}|A|B|Site|/srv|workspace] for an empty
// environment object.
std::string RecordingNeighbours::base_instructions(const bj::value& host_environment, std::string_view assistant_name,
                                                   std::string_view user_name, std::string_view project_name,
                                                   std::string_view working_folder, std::string_view access) {
  note("base_instructions");
  return "BASE[" + json::to_string(host_environment) + "|" + std::string(assistant_name) + "|" +
         std::string(user_name) + "|" + std::string(project_name) + "|" + std::string(working_folder) + "|" +
         std::string(access) + "]";
}

std::string RecordingNeighbours::multi_model_instructions(const bj::value& secondary_record, std::string_view note_text) {
  note("multi_model_instructions");
  return "\nMM[" + json::to_string(secondary_record) + "|" + std::string(note_text) + "]";
}

std::string RecordingNeighbours::latest_assignment_note(const bj::array& jobs) {
  note("latest_assignment_note");
  return "NOTE" + json::to_string(jobs);
}

void RecordingNeighbours::check_tool_loop(LoopGuardState& guard, std::string_view tool, const bj::value& arguments,
                                          const bj::value& outcome) {
  note("loop:" + std::string(tool) + ":" + json::to_string(arguments) + ":" + json::to_string(outcome));
  if (on_check_tool_loop) {
    on_check_tool_loop(guard, tool, arguments, outcome);
  } else {
    ++guard.calls;
  }
}

std::pair<std::string, bool> RecordingNeighbours::clip_layer_to_budget(std::string text, std::uint64_t budget_tokens) {
  note("clip:" + std::to_string(budget_tokens));
  // The budget is noted but not applied unless a hook is set: the text comes back whole, with
  // false.
  if (on_clip) return on_clip(std::move(text), budget_tokens);
  return {std::move(text), false};
}

// Notes the event's type and appends it to the message's flow, making the flow on first use. An
// event of type "delta" notes "flow:delta" and appends "delta"; one without a type notes "flow:"
// and appends null.
void RecordingNeighbours::build_message_flow(Message& message, const bj::object& event) {
  const bj::value* type = event.if_contains("type");
  note("flow:" + (type && type->is_string() ? std::string(type->get_string()) : std::string()));
  if (!message.flow) message.flow.emplace();
  message.flow->push_back(event.contains("type") ? event.at("type") : bj::value());
}

Task<bool> RecordingNeighbours::request_approval(std::shared_ptr<AppCore>, bj::object request, CancelHandle cancel) {
  note("approval:" + json::to_string(request));
  // Without a hook the test fails and the approval is refused, so the waiting caller still gets an
  // answer and can finish.
  if (!on_approval) {
    ADD_FAILURE() << "unexpected approval request";
    co_return false;
  }
  co_return co_await on_approval(std::move(request), std::move(cancel));
}

Task<Result<std::optional<bj::object>>> RecordingNeighbours::ask_user_questions(
    std::shared_ptr<AppCore>, std::string chat_id, std::string title, std::string details, bj::object request,
    CancelHandle cancel, bool allow_custom) {
  note("questions:" + chat_id + ":" + title + ":" + (allow_custom ? "custom" : "fixed"));
  if (!on_questions) {
    ADD_FAILURE() << "unexpected questions";
    co_return std::optional<bj::object>();
  }
  co_return co_await on_questions(std::move(title), std::move(details), std::move(request), std::move(cancel),
                                  allow_custom);
}

// Leaves no entry in calls(), as do the worker definitions, the job meta and the worker report, so
// a test that compares the whole list should not expect them.
bj::value RecordingNeighbours::message_model_meta(const ResolvedModel& model) {
  return bj::object{{"providerId", model.provider.id}, {"modelId", model.model.id}, {"effort", model.effort}};
}

bj::array RecordingNeighbours::worker_tool_definitions() {
  bj::array definitions;
  for (const char* name : {"worker_assign", "worker_wait", "worker_stop"}) {
    definitions.push_back(bj::object{{"name", name},
                                     {"description", "Multi-Model Mode: test"},
                                     {"parameters", bj::object{{"type", "object"}}}});
  }
  return definitions;
}

bj::value RecordingNeighbours::job_meta_to_value(const SubagentJobSnapshot& job) {
  return bj::object{{"id", job.id}, {"name", job.name}, {"status", job.status}, {"mode", job.mode}};
}

void RecordingNeighbours::update_message_worker(AppCore&, std::string_view, std::string_view message_id,
                                                const bj::value& job) {
  note("update_message_worker " + std::string(message_id) + " " + bj::serialize(job));
}

bj::object RecordingNeighbours::worker_report_json(const bj::value& job) {
  return bj::object{{"report", job}};
}

std::vector<bj::object> RecordingEnvironment::environment_failures() {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::vector<std::string> RecordingEnvironment::checks() {
  std::lock_guard lock(mutex_);
  return checks_;
}

// The lambdas hold the double by shared pointer, so it stays alive as long as a unit or turn part
// made from it.
Unit RecordingEnvironment::unit(std::shared_ptr<RecordingEnvironment> environment) {
  TurnParticipant participant;
  participant.name = "recorded environment";
  participant.begin = [environment](const TurnView&, const std::string&) -> std::optional<TurnPart> {
    TurnPart part;
    part.check_command = [environment](const TurnView& turn, std::string command) {
      {
        // Noted at the time of the call and in a scope of its own, so checks() has the command
        // even before the returned task finishes.
        std::lock_guard lock(environment->mutex_);
        environment->checks_.push_back(turn.chat_id + ":" + command);
      }
      // The coroutine lambda captures nothing and takes what it needs as parameters. Parameters
      // are kept in the coroutine's frame, while captures would go with the temporary lambda once
      // this statement returns.
      return [](std::shared_ptr<RecordingEnvironment> self, std::string asked) -> Task<std::optional<std::string>> {
        if (self->on_known_failure) co_return self->on_known_failure(asked);
        co_return std::nullopt;
      }(environment, std::move(command));
    };
    part.after_call = [environment](const TurnView&, const FinishedCall& call) -> std::optional<Task<void>> {
      // With arguments the tool's traits decide; without them on_classify decides from the command
      // and its result. A call that has no traits, or no hook to ask, is not taken.
      const bool takes = call.args ? call.traits && call.traits->records_environment
                                   : environment->on_classify && environment->on_classify(call.command, call.result);
      if (!takes) return std::nullopt;
      std::string command(call.command);
      // A string "command" among the arguments takes precedence over call.command; a missing one,
      // or one of another type, leaves call.command in place.
      if (const bj::value* given = call.args ? call.args->if_contains("command") : nullptr;
          given && given->is_string()) {
        command = std::string(given->get_string());
      }
      // Copies out what is kept, since the call is only a reference and may be gone when the task
      // runs.
      bj::object failure{{"command", command}, {"result", call.result}, {"resultId", call.result_id}};
      return [](std::shared_ptr<RecordingEnvironment> self, bj::object failure) -> Task<void> {
        std::lock_guard lock(self->mutex_);
        self->failures_.push_back(std::move(failure));
        co_return;
      }(environment, std::move(failure));
    };
    return part;
  };
  Unit unit;
  unit.name = "recorded environment";
  unit.turn_participants.push_back(std::move(participant));
  return unit;
}

TurnTest::TurnTest() : workspace(turn_workspace(data.path().string())) {
  units = turn_units();
  host->chat_index.on_project_memory_operation = [this](std::string_view operation, std::string_view,
                                                        std::string_view, const std::vector<Chat>&,
                                                        const bj::object& args) -> Result<bj::value> {
    // The ids are noted with this operation, as in used:["m1"], while the others are noted by name
    // alone. An operation other than "used", "search" and "list" is noted and then fails the test.
    if (operation == "used") {
      memory_operations.push_back("used:" + json::to_string(json::member_or_null(args, "ids")));
      return bj::value(bj::object{{"usedIds", bj::array()}});
    }
    memory_operations.emplace_back(operation);
    if (operation == "search") return bj::value(bj::object{{"matches", bj::array()}});
    if (operation == "list") return bj::value(bj::object{{"records", bj::array()}});
    ADD_FAILURE() << "unexpected project memory operation " << operation;
    return std::unexpected(CoreError::invalid("unexpected"));
  };
}

bj::object TurnTest::turn_workspace(const std::string& folder) {
  auto parsed = json::parse(
      R"({"setupComplete":true,)"
      R"("projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"}],)"
      R"("providers":[{"id":"prov","kind":"ollama","protocol":"ollama","mode":"local","name":"Local",)"
      R"("url":"http://127.0.0.1:9/v1?key=1","command":"","models":[{"id":"m1","name":"Model One","efforts":[],)"
      R"("contextWindow":32000,"tools":true}]}],)"
      R"("chats":[{"id":"c1","projectId":"p1","title":"New chat","selection":{"providerId":"prov","modelId":"m1",)"
      R"("effort":""},"messages":[],"createdAt":"2026-01-01T00:00:00.000Z"}]})");
  if (!parsed) throw std::runtime_error("turn workspace does not parse");
  bj::object workspace = std::move(parsed->get_object());
  // The folder is set after parsing rather than spliced into the text, so a path with backslashes
  // or quotes needs no JSON escaping.
  workspace["projects"].get_array()[0].get_object()["path"] = folder;
  return workspace;
}

bj::object& TurnTest::first_chat() { return workspace["chats"].get_array()[0].get_object(); }

std::shared_ptr<AppCore> TurnTest::open_turns() {
  turn_neighbours = neighbours;
  // The workspace is written as it stands now, so later changes to the fixture's copy do not reach
  // what the core opens.
  write_workspace(workspace);
  return open();
}

std::vector<Unit> TurnTest::turn_units() {
  return {project_memory_unit(), RecordingEnvironment::unit(environment)};
}

// Sets up the turn's state directly, without running a prompt. The workspace must still hold chat
// "c1", a first project and a first provider with a model, since these are used without a check.
std::shared_ptr<TurnState> TurnTest::running_turn(const std::shared_ptr<AppCore>& core) {
  auto turn = std::make_shared<TurnState>();
  with_workspace(*core, [&turn](WorkspaceState& state) {
    Chat* chat = find_chat(state, "c1");
    Message assistant;
    assistant.id = "a1";
    assistant.role = "assistant";
    assistant.status = "running";
    assistant.at = "2026-01-01T00:00:00.000Z";
    chat->messages.push_back(assistant);
    turn->model = ResolvedModel{.model = state.providers[0].models[0], .provider = state.providers[0], .effort = ""};
    turn->project = TurnProject{.id = "p1", .name = "Site", .path = state.projects[0].path};
    turn->max_tool_calls_between_updates = state.execution.max_tool_calls_between_updates;
    turn->detect_loops = state.execution.detect_loops;
  });
  turn->chat_id = "c1";
  turn->message_id = "a1";
  turn->access = "workspace";
  turn->tools = filter_turn_tools(build_builtin_tool_catalog(), TurnToolFilter{.access = "workspace"});
  turn->core = core;
  turn->cancel = new_cancel_scope();
  turn->saves.lock()->asked_at = turn->clock();
  RunningTurn entry;
  entry.provider_id = "prov";
  entry.message_id = "a1";
  // The turn and its entry in the run state get the same scope, so a cancel through the entry
  // reaches the turn.
  entry.scope = turn->cancel;
  entry.prepared = true;
  with_run_state(*core, [&](RunState& run) { run.running["c1"] = std::move(entry); });
  // Comes last, when the turn has its core, project, model and scope, because the participants'
  // begin functions are given a view of it.
  begin_turn_parts(turn, "");
  return turn;
}

Message TurnTest::message_of(AppCore& core, std::string_view message_id) {
  for (const Message& message : chat_of(core, "c1").messages) {
    if (message.id == message_id) return message;
  }
  ADD_FAILURE() << "no message " << message_id;
  return Message{};
}

}  // namespace brackmoor::core::testing
