/*
 * Binds command names and tool names to their handlers and hands them out as one unit; no state is
 * kept here. A command reaches its handler through with_args, which awaits it and wraps the
 * outcome as a reply, while the tools of a turn share call_delegation_tool behind the gate their
 * entry names.
 */
#include "app-core/subagents/subagents_unit.h"

#include "app-core/core/command_rows.h"
#include "app-core/subagents/delegation_tools.h"
#include "app-core/subagents/subagent_commands.h"
#include "app-core/subagents/worker_review.h"

namespace brackmoor::core {

namespace {

/// A command handler for `command`, which takes the core and the request's
/// arguments as an object.
template <auto command>
CoreAnswerTask with_args(CommandCall call) {
  // The call is a by-value parameter, so it lives in the coroutine frame and its core can be moved
  // out before the await.
  co_return as_reply(co_await command(std::move(call.core), args_object(call.args)));
}

}  // namespace

Unit subagents_unit() {
  Unit unit;
  unit.commands = {
      {"subagent-list", {.before_ready = BeforeReady::Yes}, with_args<subagent_list_command>},
      {"subagent-detail", {}, with_args<subagent_detail_command>},
      {"subagent-stop", {.admission = Admission::Urgent}, with_args<subagent_stop_command>},
  };
  TurnParticipant delegation;
  delegation.name = "delegation";
  delegation.tools = {
      {.name = "agent_",
       .match = NameMatch::Prefix,
       .gate_before_arguments = subagents_gate,
       .handler = call_delegation_tool},
      {.name = "worker_assign", .gate = worker_gate, .handler = call_delegation_tool},
      {.name = "worker_wait", .gate = worker_gate, .handler = call_delegation_tool},
      {.name = "worker_stop", .gate = worker_gate, .handler = call_delegation_tool},
  };
  delegation.begin = begin_worker_review;
  unit.turn_participants.push_back(std::move(delegation));
  return unit;
}

CoreFeature subagents_feature() { return {.name = "subagents", .build = subagents_unit}; }

}  // namespace brackmoor::core
