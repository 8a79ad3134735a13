// The one task per Codex turn that routes what the app server sends unasked:
// notifications in arrival order to the turn's notification handling, each
// server request to a task of its own (64 at a time), and the connection's
// end as the turn's failure.
#pragma once

#include "common/async/bounded_queue.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "providers/codex/codex_connection.h"
#include "providers/codex/codex_notifications.h"
#include "providers/codex/codex_requests.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::providers {

inline constexpr std::string_view kCodexTooManyRequestsText = "Too many concurrent Codex requests.";
/// Server requests of one turn handled at once; the next is refused.
inline constexpr std::size_t kCodexRequestTasks = 64;
/// Final outcomes queued for the turn before the pump waits.
inline constexpr std::size_t kCodexOutcomeRoom = 4;

using CodexOutcomeSender = common::async::QueueSender<TurnNotificationOutcome>;
using CodexOutcomeReceiver = common::async::QueueReceiver<TurnNotificationOutcome>;

/// Routes the session's events until the connection's end, the end of the
/// channel or the pump's abort. Every outcome but continue goes to
/// `outcomes`; a final one does not stop the pump. Server-request tasks it
/// starts are not waited for and outlive it: each ends once it answered.
/// `context.cancel` should be a child of the turn's token.
common::async::Task<void> pump_codex_turn_events(CodexEvents events, std::shared_ptr<CodexSession> session,
                                                 CodexRequestContext context, CodexOutcomeSender outcomes);

/// Answers one server request with exactly one line, then gives back the
/// permit.
common::async::Task<void> handle_codex_server_request(std::shared_ptr<CodexSession> session,
                                                      CodexRequestContext context, std::string method,
                                                      boost::json::value id, boost::json::value params,
                                                      common::async::Permit permit);

}  // namespace brackmoor::providers
