// Running a prepared chat turn from its announcement to its final status:
// the checkpoints around the model rounds, the settling of the assistant
// message, the save, the end of the run state's entry and the start of the
// chat's next queued prompt.
#pragma once

#include "app-core/core/chat_turn_runner.h"
#include "app-core/core/core_names.h"

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {

class AppCore;
struct PreparedTurn;
struct TurnState;

inline constexpr const char* kInternalErrorStoppedText =
    "An internal error stopped this response. Other chats were not affected. Send again to retry.";
inline constexpr const char* kRedirectedNotice = "Redirected by you.";
inline constexpr const char* kAllowancePausedNotice = "Paused for the account allowance to reset.";
inline constexpr const char* kCheckpointBefore = "Before";
inline constexpr const char* kCheckpointFinished = "Finished";
inline constexpr const char* kCheckpointFailed = "Failed";
inline constexpr const char* kCheckpointStopped = "Stopped";

/// The recorded stop reason, or "Stopped by you." when there is none.
std::string stop_reason_text(const std::optional<std::string>& reason);

/// The error text a turn ends with, from what its rounds answered: none
/// after success; else the recorded failure; else, for a cancelled turn,
/// none when it paused for the allowance or was redirected, otherwise the
/// message's stop reason, the scope's own reason or "Stopped by you."; else
/// the rounds' error.
std::optional<std::string> turn_error_text(const Status& rounds, const std::optional<std::string>& recorded_failure,
                                           bool cancelled, bool allowance_paused, bool redirected,
                                           const std::optional<std::string>& stop_reason,
                                           const std::optional<std::string>& scope_reason);

/// Runs the prepared turn to its final status. It never fails: everything
/// the turn produced is in the workspace and in the events it sent. The
/// chat's running-turn entry is always removed at the end, also when the
/// chat was deleted during the turn.
Task<void> run_chat_turn(std::shared_ptr<AppCore> core, std::shared_ptr<PreparedTurn> prepared);

/// The core's turn runner.
class TurnRunner final : public ChatTurnRunner {
 public:
  Task<void> run_chat_turn(std::shared_ptr<AppCore> core, std::shared_ptr<PreparedTurn> turn) override;
};

}  // namespace brackmoor::core
