// What a running Codex turn's notifications do: the turn's shared record, the
// events they become and the verdict on whether (and how) the turn ended.
#pragma once

#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "providers/native/native_host.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// One Codex turn's record, shared by the driver, the event pump, the
/// server-request tasks and the thread and turn start. Holders keep its lock
/// only for short copies and appends, never across a wait, an event or a
/// host call.
struct CodexTurnState {
  /// Every answer delta, in arrival order.
  std::string agent_text;
  /// Every reasoning summary delta, in arrival order.
  std::string reasoning_text;
  /// The UTF-16 length of the successful tool results' JSON texts as one
  /// JSON string would hold them (without its quotes). Only the length is
  /// kept: the estimate needs no more, and the texts could grow without
  /// bound over a long turn.
  std::uint64_t tool_result_json_units = 0;
  std::optional<std::string> turn_id;
  /// Notified (one stored permit) whenever a turn id arrives, so a turn that
  /// is waiting for its end offers live steering at once rather than at its
  /// next outcome or steering text.
  common::async::Notifier turn_id_known;
  /// The status "turn/completed" reported; empty when it carried none.
  std::optional<std::string> turn_status;
  /// The last "tokenUsage" value, kept whole.
  std::optional<boost::json::value> token_usage;
};

using CodexTurnStateCell = common::async::Guarded<CodexTurnState>;

/// The verdict on one notification.
struct TurnNotificationOutcome {
  enum class Kind { Continue, Completed, Failed };
  Kind kind = Kind::Continue;
  /// What the user reads, for Failed.
  std::string message;

  static TurnNotificationOutcome continue_turn() { return {}; }
  static TurnNotificationOutcome completed() { return {Kind::Completed, {}}; }
  static TurnNotificationOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
};

inline constexpr std::string_view kCodexReportedErrorText = "Codex reported an error.";
inline constexpr std::string_view kCodexTurnFailedText = "Codex turn failed.";
inline constexpr std::string_view kCodexTurnInterruptedText = "Codex turn was interrupted before completion.";
inline constexpr std::string_view kCodexInvalidStatusText = "Codex returned an invalid completed-turn status.";
inline constexpr std::string_view kNativeCompactedTitle = "Native context compacted";
inline constexpr std::string_view kCodexCompactedDetail = "Codex compacted its thread context.";

/// Applies one notification of the running turn: updates `state`, emits its
/// events through `host` (outside the lock) and says whether the turn ended.
/// Never waits; unknown methods and missing fields change nothing.
TurnNotificationOutcome handle_turn_notification(std::string_view method, const boost::json::value& params,
                                                 NativeHost& host, CodexTurnStateCell& state);

/// The text the user reads for a failure message Codex reported: the long
/// workspace-requirements text for that one message, else the message as is.
std::string codex_failure_message(std::string_view message);

/// The compact JSON text of the item's "changes", or "{}" without one.
std::string changes_json_text(const boost::json::value& item);

}  // namespace brackmoor::providers
