/*
 * Carries out the delegation tools a turn may call: four agent_ tools that start, list, await and
 * stop subagents, with other names passed on to the worker tools. The two gates give a refusal
 * text or null from the turn's own flags, while call_delegation_tool reads the live setting again
 * before an agent_ tool runs. It then finds the tool by name in a table and hands it the turn, the
 * arguments, the job id and the stop handle. Jobs are kept by the core's subagent service and
 * looked up with the calling turn's chat id, and each subagent gets a chat record of its own in
 * the workspace.
 */
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/multi_model/job_meta_json.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/records/resolved_model.h"
#include "app-core/subagents/delegation_run.h"
#include "app-core/subagents/delegation_tools.h"
#include "app-core/turn/turn_state.h"
#include "common/json/json.h"
#include "common/text/ids.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>

namespace brackmoor::core {

namespace {

constexpr std::uint64_t kAgentWaitMs = 30000;

/// The live setting: a setting switched off during the turn stops delegation now.
bool delegation_allowed(AppCore& core, const TurnState& turn) {
  if (turn.internal_agent) return false;
  return read_workspace(core, [](const WorkspaceState& workspace) { return workspace.subagents.enabled; });
}

// Does nothing when no chat has the id.
void remove_chat_by_id(WorkspaceState& workspace, std::string_view chat_id) {
  std::erase_if(workspace.chats, [&](const Chat& chat) { return chat.id == chat_id; });
}

// Adds the child chat first and starts the job second, so the chat named in the request is already
// in the workspace when the job starts. A refused name returns before anything is added.
Result<bj::value> agent_spawn(const std::shared_ptr<TurnState>& turn, const bj::object& args) {
  AppCore& core = *turn->core;
  auto name = required_text(args.if_contains("name"), "Subagent name", 80);
  if (!name) return std::unexpected(std::move(name.error()));
  Chat chat = new_chat_record();
  chat.id = common::text::new_uuid_v4();
  chat.project_id = turn->project.id;
  chat.title = *name;
  chat.access = turn->access;
  chat.created_at = now_timestamp();
  chat.selection = resolved_selection(turn->model);
  chat.internal_agent = true;
  chat.parent_chat_id = turn->chat_id;
  chat.parent_message_id = turn->message_id;
  // Copied out because the chat is moved into the workspace next, while the request and the
  // removal after a failed start still need its id.
  const std::string child_id = chat.id;
  with_workspace(core, [&](WorkspaceState& workspace) { workspace.chats.push_back(std::move(chat)); });
  // A missing prompt, or one that is not a string, goes to the service as an empty string.
  const bj::value* prompt = args.if_contains("prompt");
  SubagentRequest request{.parent_chat_id = turn->chat_id,
                          .project_id = turn->project.id,
                          .prompt = prompt && prompt->is_string() ? std::string(prompt->get_string()) : std::string(),
                          .chat_id = child_id,
                          .name = *name};
  // Without a service this gives an error instead of returning at once, so that the child chat is
  // removed below in that case too.
  auto started = core.subagents ? core.subagents->start_subagent(box_worker_launcher(turn->core), std::move(request),
                                                                 SubagentStartOptions{.parent_scope = turn->cancel})
                                : Result<SubagentJobSnapshot>(std::unexpected(CoreError::invalid(kDelegationDisabledText)));
  if (!started) {
    // Found by id, not taken from the end of the list: the workspace may have changed between the
    // two calls.
    with_workspace(core, [&](WorkspaceState& workspace) { remove_chat_by_id(workspace, child_id); });
    return std::unexpected(std::move(started.error()));
  }
  return job_meta_to_value(*started);
}

/// One agent_ tool's work: the turn, the call's arguments, the job id they
/// name ("" when none) and the call's stop.
using AgentToolRun = Task<Result<bj::value>> (*)(std::shared_ptr<TurnState> turn, bj::object args, std::string id,
                                                 CancelHandle cancel);

struct AgentToolRow {
  std::string_view name;
  AgentToolRun run;
};

Task<Result<bj::value>> spawn_tool(std::shared_ptr<TurnState> turn, bj::object args, std::string, CancelHandle) {
  co_return agent_spawn(turn, args);
}

Task<Result<bj::value>> list_tool(std::shared_ptr<TurnState> turn, bj::object, std::string, CancelHandle) {
  bj::array jobs;
  for (const SubagentJobSnapshot& job : turn->core->subagents->list_subagent_jobs(turn->chat_id)) {
    jobs.push_back(job_meta_to_value(job));
  }
  // With no jobs this is still an object, with an empty "jobs" array.
  co_return bj::value(bj::object{{"jobs", std::move(jobs)}});
}

// The parameters are taken by value so that the coroutine owns them while it is suspended.
Task<Result<bj::value>> wait_tool(std::shared_ptr<TurnState> turn, bj::object args, std::string id,
                                  CancelHandle cancel) {
  // A "timeout_ms" that is absent or cannot be read as a number becomes 30000, which is 30
  // seconds.
  const std::uint64_t wait = common::json::as_u64_id(args.if_contains("timeout_ms")).value_or(kAgentWaitMs);
  // This copy of the pointer keeps the service alive across the wait.
  std::shared_ptr<SubagentService> service = turn->core->subagents;
  auto job = co_await service->wait_for_subagent(turn->chat_id, id, wait, cancel, kAgentWaitMs);
  if (!job) co_return std::unexpected(std::move(job.error()));
  co_return job_meta_to_value(*job);
}

Task<Result<bj::value>> stop_tool(std::shared_ptr<TurnState> turn, bj::object, std::string id, CancelHandle) {
  // The job id comes first here, but second in wait_for_subagent.
  auto job = turn->core->subagents->stop_subagent(id, turn->chat_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  co_return job_meta_to_value(*job);
}

// A name must start with "agent_" to be found here, since call_delegation_tool sends all others to
// the worker tools before the lookup. Keep the array size equal to the number of rows: a spare row
// would hold a null function.
constexpr std::array<AgentToolRow, 4> kAgentTools{{{"agent_spawn", spawn_tool},
                                                   {"agent_list", list_tool},
                                                   {"agent_wait", wait_tool},
                                                   {"agent_stop", stop_tool}}};

}  // namespace

// Null means the tools may be used; otherwise the result is the text that says why not.
const char* subagents_gate(const TurnView& turn) {
  return turn.internal_agent || !turn.state->subagents_enabled ? kSubagentsDisabledText : nullptr;
}

const char* worker_gate(const TurnView& turn) {
  return turn.internal_agent || !turn.state->multi_model ? kWorkerDisabledText : nullptr;
}

Task<Result<bj::value>> call_delegation_tool(const TurnView& view, std::string name, bj::object args,
                                             CancelHandle cancel) {
  std::shared_ptr<TurnState> turn = view.state;
  if (!name.starts_with("agent_"))
    co_return co_await run_worker_tool(std::move(turn), cancel, std::move(name), std::move(args));
  AppCore& core = *turn->core;
  // The list, wait and stop tools use the service without a null check of their own and rely on
  // this one.
  if (!delegation_allowed(core, *turn) || !core.subagents) {
    co_return std::unexpected(CoreError::invalid(kDelegationDisabledText));
  }
  // Read before the arguments are moved into the tool.
  const std::string id(common::json::text_member(args, "id"));
  for (const AgentToolRow& row : kAgentTools) {
    if (row.name == name) co_return co_await row.run(std::move(turn), std::move(args), id, std::move(cancel));
  }
  co_return std::unexpected(CoreError::invalid(kUnknownSubagentActionText));
}

}  // namespace brackmoor::core
