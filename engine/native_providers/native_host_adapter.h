// The running turn as a provider program's driver and the project MCP bridge
// reach it during one round: the turn's event sink behind a guard that
// refuses work once Wrenhollow is locked or the turn has stopped, a scope of
// its own for every call, and the translation of a few event kinds.
#pragma once

#include "app-core/core/turn_event_sink.h"
#include "common/async/bounded_queue.h"
#include "common/async/oneshot.h"
#include "engine/native_providers/native_environment.h"
#include "providers/codex/codex_steering.h"
#include "providers/native/native_host.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::engine::native_providers_unit {

/// The refusal of a tool call once the round is closed.
inline constexpr const char* kNativeHostClosedText = "The workspace is locked or this turn has stopped.";
/// The reason a call's scope is cancelled with when its caller abandons it.
inline constexpr const char* kNativeToolCancelledReason = "Native tool request cancelled.";
/// A steering text after the program's turn ended.
inline constexpr const char* kTurnNoLongerRunningText = "The turn is no longer running.";
/// The activity a program's own file-change report becomes.
inline constexpr const char* kNativeFileChangesTitle = "Native file changes";

/// One steering text on its way into a running program turn, with the slot
/// the driver answers through once it delivered or refused it; the Codex
/// turn takes these as they come.
using providers::SteeringMessage;
using providers::SteeringReceiver;
using providers::SteeringSender;
/// Undelivered steering texts a round holds at most.
inline constexpr std::size_t kSteeringQueueRoom = 16;

/// The live steering handle a running turn keeps while its program accepts
/// steering.
class NativeSteeringChannel final : public core::SteeringHandle {
 public:
  explicit NativeSteeringChannel(SteeringSender sender) : sender_(std::move(sender)) {}
  /// Delivers the text into the running turn; Service "The turn is no longer
  /// running." once the driver is gone, or with the driver's refusal.
  core::Task<common::Status> steer(std::string text) override;

 private:
  SteeringSender sender_;
};

/// One round's adapter, shared by the driver, the bridge and their tasks; it
/// holds no lock and nothing in it changes after it is made.
class NativeHostAdapter final : public providers::NativeHost, public providers::NativeToolGate {
 public:
  NativeHostAdapter(std::shared_ptr<core::TurnEventSink> sink, core::CancelHandle cancel,
                    std::shared_ptr<NativeEnvironment> environment, std::optional<SteeringSender> steering = {});

  // providers::NativeHost
  core::Task<std::optional<std::string>> check_command(std::string command) override;
  core::Task<providers::NativeToolResult> call_host_tool(std::string name, boost::json::value arguments,
                                                         common::async::CancellationToken token,
                                                         std::string call_id) override;
  core::Task<bool> request_approval(providers::ApprovalRequest request,
                                    common::async::CancellationToken token) override;
  core::Task<providers::QuestionOutcome> ask_questions(std::vector<providers::Question> questions,
                                                       common::async::CancellationToken token) override;
  void emit_event(providers::NativeEvent event) override;
  void emit_text_delta(std::string_view delta, std::optional<std::string_view> block_id) override;

  // providers::NativeToolGate
  core::Task<providers::NativeToolResult> call_tool(std::string name, boost::json::value arguments,
                                                    common::async::CancellationToken token) override;
  /// Open while Wrenhollow is unlocked and the turn's scope is not cancelled.
  bool tool_allowed() const override;

 private:
  const std::shared_ptr<core::TurnEventSink> sink_;
  const core::CancelHandle cancel_;
  const std::shared_ptr<NativeEnvironment> environment_;
  const std::optional<SteeringSender> steering_;
};

/// The plan event as the turn takes it: "explanation" (null when none) and
/// "steps", each step's "inProgress" status written "in_progress".
boost::json::object translated_plan_event(const providers::native_event::Plan& plan);

}  // namespace brackmoor::engine::native_providers_unit
