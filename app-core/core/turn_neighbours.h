// What a turn uses of the rest of the turn loop, the prompt queue and the
// subagent work: the base instructions and handoffs, the loop guard, the
// message flow, approvals and questions, and the subagent records. Start-up
// hands one implementation to the core.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "app-core/core/subagent_service.h"
#include "app-core/records/chat.h"
#include "app-core/records/message.h"
#include "app-core/records/resolved_model.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class AppCore;

/// One finished tool call as the loop guard remembers it.
struct ToolCallRecord {
  /// The tool's name.
  std::string name;
  /// The digest of [name, normalized arguments, normalized result].
  std::string cycle_digest;
  /// The digest of the normalized result.
  std::string result_digest;
  /// The first 450 characters of the result's text.
  std::string preview;
  /// The normalized arguments.
  bj::value arguments;
  /// Whether the result reads as a failure.
  bool failed = false;
};

/// A possible loop the guard saw: its message and the calls that make it up.
struct LoopVerdict {
  /// The pattern's text, shown to the user.
  std::string message;
  /// {"name", "arguments", "result"} for each call of the pattern, oldest first.
  bj::value evidence;
};

/// The loop guard of one turn; kept under the turn's loop-guard lock.
struct LoopGuardState {
  /// The last recorded calls, oldest first; at most 24.
  std::vector<ToolCallRecord> history;
  /// Every recording made in the turn, also one that cleared the history.
  std::uint64_t calls = 0;
  /// The guard gives no verdict while `calls` is below this mark.
  std::uint64_t review_at = 0;
  /// The verdict waiting for a loop review.
  std::optional<LoopVerdict> pending;
};

/// A turn's project: id, name and working folder.
struct TurnProject {
  std::string id;
  std::string name;
  std::string path;
};

class TurnNeighbours {
 public:
  virtual ~TurnNeighbours() = default;

  // The turn loop.
  /// The first piece of a turn's system prompt.
  virtual std::string base_instructions(const bj::value& host_environment, std::string_view assistant_name,
                                        std::string_view user_name, std::string_view project_name,
                                        std::string_view working_folder, std::string_view access) = 0;
  /// The primary model's Multi-Model note.
  virtual std::string multi_model_instructions(const bj::value& secondary_record, std::string_view note) = 0;
  /// The note on the chat's latest secondary assignment.
  virtual std::string latest_assignment_note(const bj::array& jobs) = 0;
  /// Records one finished call; called under the turn's loop-guard lock.
  virtual void check_tool_loop(LoopGuardState& guard, std::string_view tool, const bj::value& arguments,
                               const bj::value& outcome) = 0;
  /// The text cut to the token budget, and whether it was cut.
  virtual std::pair<std::string, bool> clip_layer_to_budget(std::string text, std::uint64_t budget_tokens) = 0;

  // The prompt queue.
  /// The message's flow follows one event; under the caller's core lock.
  virtual void build_message_flow(Message& message, const bj::object& event) = 0;
  /// Shows an approval request for its "chatId" and waits for the answer.
  virtual Task<bool> request_approval(std::shared_ptr<AppCore> core, bj::object request, CancelHandle cancel) = 0;
  /// Puts the questions to the user; the answers, or nothing when dismissed.
  virtual Task<Result<std::optional<bj::object>>> ask_user_questions(std::shared_ptr<AppCore> core,
                                                                      std::string chat_id, std::string title,
                                                                      std::string details, bj::object request,
                                                                      CancelHandle cancel, bool allow_custom) = 0;

  // Subagents and Multi-Model work.
  /// The model record stored in messages.
  virtual bj::value message_model_meta(const ResolvedModel& model) = 0;
  /// worker_assign, worker_wait and worker_stop.
  virtual bj::array worker_tool_definitions() = 0;
  /// A job's JSON form, or null.
  virtual bj::value job_meta_to_value(const SubagentJobSnapshot& job) = 0;
  /// Adds or updates the worker's entry in the Multi-Model record of the
  /// assistant message; under no lock of the caller.
  virtual void update_message_worker(AppCore& core, std::string_view chat_id, std::string_view message_id,
                                     const bj::value& job) = 0;
  /// The report of a Secondary assignment for the Primary, from its JSON form.
  virtual bj::object worker_report_json(const bj::value& job) = 0;
};

}  // namespace brackmoor::core
