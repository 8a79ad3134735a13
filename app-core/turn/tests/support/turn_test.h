// Turn tests: a core over a small workspace made for turns, and a strict
// recording double of what turns use of their neighbours.
#pragma once

#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/unit.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/turn/turn_state.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::core::testing {

/// What turns use of the turn loop, the prompt queue and subagent work,
/// answered from the hooks a test sets and noted in order. An operation a
/// test has no hook for answers plainly (a recognisable text, no verdict,
/// no failure) except approvals and questions, which fail the test.
class RecordingNeighbours final : public TurnNeighbours {
 public:
  /// Records a finished call in the guard; without it a call is only counted.
  std::function<void(LoopGuardState&, std::string_view, const bj::value&, const bj::value&)> on_check_tool_loop;
  std::function<std::pair<std::string, bool>(std::string, std::uint64_t)> on_clip;
  std::function<Task<bool>(bj::object, CancelHandle)> on_approval;
  std::function<Task<Result<std::optional<bj::object>>>(std::string title, std::string details, bj::object request,
                                                         CancelHandle, bool allow_custom)>
      on_questions;

  /// The calls so far, in order ("flow:delta", "loop:read_file", ...).
  std::vector<std::string> calls();

  std::string base_instructions(const bj::value& host_environment, std::string_view assistant_name,
                                std::string_view user_name, std::string_view project_name,
                                std::string_view working_folder, std::string_view access) override;
  std::string multi_model_instructions(const bj::value& secondary_record, std::string_view note) override;
  std::string latest_assignment_note(const bj::array& jobs) override;
  void check_tool_loop(LoopGuardState& guard, std::string_view tool, const bj::value& arguments,
                       const bj::value& outcome) override;
  std::pair<std::string, bool> clip_layer_to_budget(std::string text, std::uint64_t budget_tokens) override;
  void build_message_flow(Message& message, const bj::object& event) override;
  Task<bool> request_approval(std::shared_ptr<AppCore> core, bj::object request, CancelHandle cancel) override;
  Task<Result<std::optional<bj::object>>> ask_user_questions(std::shared_ptr<AppCore> core, std::string chat_id,
                                                              std::string title, std::string details,
                                                              bj::object request, CancelHandle cancel,
                                                              bool allow_custom) override;
  bj::value message_model_meta(const ResolvedModel& model) override;
  bj::array worker_tool_definitions() override;
  bj::value job_meta_to_value(const SubagentJobSnapshot& job) override;
  void update_message_worker(AppCore& core, std::string_view chat_id, std::string_view message_id,
                             const bj::value& job) override;
  bj::object worker_report_json(const bj::value& job) override;

 private:
  void note(std::string call);

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// Stands in for the environment receipts' part in a turn: answers the
/// command check from a hook and records each finished call the receipts
/// would take, a call whose traits say its result may show a failure of the
/// environment or a provider program's command that its classification hook
/// picks.
class RecordingEnvironment {
 public:
  std::function<std::optional<std::string>(std::string_view command)> on_known_failure;
  std::function<bool(std::string_view command, const bj::value& result)> on_classify;

  /// The recorded calls: {"command", "result", "resultId"}, "resultId" empty
  /// for a provider program's command.
  std::vector<bj::object> environment_failures();
  /// The commands checked, as "chat:command".
  std::vector<std::string> checks();

  /// A unit whose turn participant is this double.
  static Unit unit(std::shared_ptr<RecordingEnvironment> environment);

 private:
  std::mutex mutex_;
  std::vector<bj::object> failures_;
  std::vector<std::string> checks_;
};

/// A core over a workspace made for turns: project "p1" ("Site", access
/// "workspace") at a scratch folder, provider "prov" ("Local", protocol
/// "ollama", url "http://127.0.0.1:9/v1?key=1") with model "m1", and the
/// chat "c1" titled "New chat" that selects it, without messages.
class TurnTest : public CoreTest {
 protected:
  TurnTest();

  /// The fixture's workspace with its project at `folder`.
  static bj::object turn_workspace(const std::string& folder);
  /// The workspace the fixture opens; tests change it before open_turns().
  bj::object workspace;
  /// The chat "c1" of `workspace`.
  bj::object& first_chat();

  /// Opens the core over `workspace` with the recording neighbours.
  std::shared_ptr<AppCore> open_turns();

  /// The units of a turn's core: project memory and the recording
  /// environment; `units` starts with them.
  std::vector<Unit> turn_units();

  /// A turn of chat "c1" as preparation makes it, with the assistant message
  /// "a1" added to the chat, the running turn registered and the parts of
  /// its participants made.
  std::shared_ptr<TurnState> running_turn(const std::shared_ptr<AppCore>& core);

  /// A copy of the message of chat "c1" with this id.
  Message message_of(AppCore& core, std::string_view message_id);

  std::shared_ptr<RecordingNeighbours> neighbours = std::make_shared<RecordingNeighbours>();
  std::shared_ptr<RecordingEnvironment> environment = std::make_shared<RecordingEnvironment>();
  /// The project memory operations the host was asked for ("search",
  /// "list", "used:<ids>"), in order; the memory is an empty store unless a
  /// test sets host->chat_index.on_project_memory_operation itself.
  std::vector<std::string> memory_operations;
};

}  // namespace brackmoor::core::testing
