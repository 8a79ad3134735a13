// Calls that wait for the engine's "result" line: each gets a fresh id and
// a place among the pending calls, and its reply arrives later, on the
// reader's thread or from stop_engine. No thread waits for it.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string_view>

#include "shell/link/bridge.h"

namespace brackmoor::shell {

/// At most this many calls wait for the engine at once.
inline constexpr std::size_t kPendingCallLimit = 256;
inline constexpr std::string_view kTooManyPendingCallsText = "Too many pending app requests.";
/// The reply of a call whose place was taken over without an answer.
inline constexpr std::string_view kEngineDisconnectedText = "Agent service disconnected.";

/// Sends `message` (an object naming its "type", without "id") with a new
/// call id and hands the engine's reply to `on_reply`, exactly once: at
/// once on the calling thread when the call cannot be sent (too many
/// pending, no engine, a failed write), else later from the thread that
/// receives the reply. `on_reply` must not block.
void call_engine(Bridge& bridge, boost::json::object message, CallReplyHandler on_reply);

}  // namespace brackmoor::shell
