// Calls from the shell to the engine that wait for its "result" line: the
// pages' invoke calls and the image requests share one id counter and one
// limit of waiting calls.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string_view>

#include "shell/link/bridge.h"

namespace brackmoor::shell {

/// How many calls may wait for the engine at once.
inline constexpr std::size_t kPendingCallLimit = 256;
inline constexpr std::string_view kTooManyCallsText = "Too many pending app requests.";
inline constexpr std::string_view kCallDroppedText = "Agent service disconnected.";

/// Sends `message` (an object naming its "type", without "id") with a new
/// call id and hands the engine's answer to `done` exactly once: the value
/// or error of its "result" line, the writer's error, "Too many pending app
/// requests." when kPendingCallLimit calls wait already, the stop text when
/// the engine stops first, or "Agent service disconnected." when the call
/// is dropped unanswered. Never waits: `done` runs later on the engine's
/// reader thread or at once on the calling thread, and must not block.
void call_engine(Bridge& bridge, boost::json::value message, CallReplyHandler done);

/// As call_engine, but a "result" line of kRawValueMin bytes or more whose
/// value the engine wrote last hands that value to `raw` as the engine's
/// own text (JSON, never read into a tree here); a shorter one, an error or
/// a failure still comes to `done`. Exactly one of the two runs, once.
void call_engine(Bridge& bridge, boost::json::value message, CallReplyHandler done, RawReplyHandler raw);

/// As the call above, but such a value is written into the text `raw`
/// begins as it arrives (long_values.h), and that text is finished once the
/// line has ended; exactly one of `done` and the text's finish runs, once.
void call_engine(Bridge& bridge, boost::json::value message, CallReplyHandler done, LongValueStart raw);

}  // namespace brackmoor::shell
