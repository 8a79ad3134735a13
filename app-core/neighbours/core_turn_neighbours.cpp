/*
 * Answers the turn's calls through the TurnNeighbours interface by handing each one to a single
 * free function of this namespace. The class keeps no state of its own, so what lasts between
 * calls lives in the arguments, such as the loop guard's state or the message being built. Where a
 * method shares its name with the free function, the call is written with core:: because the plain
 * name would find the method itself first.
 */
#include "app-core/neighbours/core_turn_neighbours.h"

#include "app-core/context/context_packet.h"
#include "app-core/core/approvals.h"
#include "app-core/loop_guard/loop_guard.h"
#include "app-core/message_flow/message_flow.h"
#include "app-core/multi_model/job_meta_json.h"
#include "app-core/multi_model/message_multi_model.h"
#include "app-core/multi_model/worker_report.h"
#include "app-core/multi_model/worker_tool_definitions.h"
#include "app-core/questions/ask_user.h"
#include "app-core/turn_texts/prompt_notes.h"

#include <utility>

namespace brackmoor::core {

std::string CoreTurnNeighbours::base_instructions(const bj::value& host_environment, std::string_view assistant_name,
                                                  std::string_view user_name, std::string_view project_name,
                                                  std::string_view working_folder, std::string_view access) {
  return build_base_instructions(host_environment, assistant_name, user_name, project_name, working_folder, access);
}

std::string CoreTurnNeighbours::multi_model_instructions(const bj::value& secondary_record, std::string_view note) {
  return format_multi_model_note(secondary_record, note);
}

std::string CoreTurnNeighbours::latest_assignment_note(const bj::array& jobs) { return format_worker_line(jobs); }

// The outcome of the check is dropped on purpose, which the void cast makes explicit. The guard is
// the one argument passed as changeable, so the caller must hand in the same one for the calls
// that belong together.
void CoreTurnNeighbours::check_tool_loop(LoopGuardState& guard, std::string_view tool, const bj::value& arguments,
                                         const bj::value& outcome) {
  (void)core::check_tool_loop(guard, tool, arguments, outcome);
}

std::pair<std::string, bool> CoreTurnNeighbours::clip_layer_to_budget(std::string text,
                                                                      std::uint64_t budget_tokens) {
  // The text and the flag come back as one struct and leave as a pair, with the flag true when the
  // text was cut.
  ClippedLayer clipped = core::clip_layer_to_budget(text, budget_tokens);
  return {std::move(clipped.text), clipped.clipped};
}

void CoreTurnNeighbours::build_message_flow(Message& message, const bj::object& event) {
  core::build_message_flow(message, event);
}

Task<bool> CoreTurnNeighbours::request_approval(std::shared_ptr<AppCore> core, bj::object request,
                                                CancelHandle cancel) {
  // Not a coroutine itself: it passes on the task it gets, with the arguments moved into it. The
  // parameter named core does not hide the namespace here, since a name before :: is looked up
  // among namespaces and types only.
  return core::request_approval(std::move(core), std::move(request), std::move(cancel));
}

Task<Result<std::optional<bj::object>>> CoreTurnNeighbours::ask_user_questions(
    std::shared_ptr<AppCore> core, std::string chat_id, std::string title, std::string details, bj::object request,
    CancelHandle cancel, bool allow_custom) {
  return core::ask_user_questions(std::move(core), std::move(chat_id), std::move(title), std::move(details),
                                  std::move(request), std::move(cancel), allow_custom);
}

bj::value CoreTurnNeighbours::message_model_meta(const ResolvedModel& model) {
  return core::message_model_meta(model);
}

bj::array CoreTurnNeighbours::worker_tool_definitions() { return core::worker_tool_definitions(); }

bj::value CoreTurnNeighbours::job_meta_to_value(const SubagentJobSnapshot& job) {
  return core::job_meta_to_value(job);
}

// Takes a plain reference where the two task methods take shared ownership: the call returns no
// task, so the caller has to keep the core alive just until it returns.
void CoreTurnNeighbours::update_message_worker(AppCore& core, std::string_view chat_id, std::string_view message_id,
                                               const bj::value& job) {
  core::update_message_worker(core, chat_id, message_id, job);
}

bj::object CoreTurnNeighbours::worker_report_json(const bj::value& job) { return core::worker_report_json(job); }

}  // namespace brackmoor::core
