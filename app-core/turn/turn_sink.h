// The turn's side of a running model request: the event sink the provider
// calls back, and the two callables a tool family's call receives.
#pragma once

#include "app-core/core/tool_provider.h"
#include "app-core/core/turn_event_sink.h"
#include "app-core/turn/turn_state.h"

#include <memory>

namespace brackmoor::core {

/// The sink of a chat turn's rounds: events are applied to the running
/// assistant message, tool calls run through the turn's guarded path.
class TurnSink final : public TurnEventSink {
 public:
  explicit TurnSink(std::shared_ptr<TurnState> turn) : turn_(std::move(turn)) {}
  void emit_event(bj::value event) override;
  Task<std::optional<std::string>> check_command(std::string command) override;
  Task<bj::value> call_host_tool(std::string name, ToolArguments arguments, std::optional<CancelHandle> scope,
                                 std::string call_id) override;
  Task<bool> request_approval(bj::object request, CancelHandle cancel) override;
  Task<std::optional<bj::object>> ask_questions(bj::object request, CancelHandle cancel) override;
  void set_steer_handle(std::shared_ptr<SteeringHandle> handle) override;

 private:
  std::shared_ptr<TurnState> turn_;
};

/// Applies a tool family's events to the turn's running assistant message.
class TurnEventEmitter final : public ToolEventEmitter {
 public:
  explicit TurnEventEmitter(std::shared_ptr<TurnState> turn) : turn_(std::move(turn)) {}
  void emit_event(bj::value event) override;

 private:
  std::shared_ptr<TurnState> turn_;
};

/// Asks the user for a tool family's approval, for the turn's chat and the
/// call it is bound to.
class ChatApprovalRequester final : public ApprovalRequester {
 public:
  ChatApprovalRequester(std::shared_ptr<TurnState> turn, std::string call_id)
      : turn_(std::move(turn)), call_id_(std::move(call_id)) {}
  Task<bool> request_approval(bj::object request, CancelHandle cancel) override;

 private:
  std::shared_ptr<TurnState> turn_;
  std::string call_id_;
};

}  // namespace brackmoor::core
