// The pieces of the protocol that the HTTP provider runner sends around its
// attempts: the attempt's system prompt and extra messages, the feedback on
// a rejected decision, the final failure text and the runner's events.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// The protocol of results accepted through the local protocol, and the
/// tool protocol marker that sends a local provider's round straight to it.
inline constexpr std::string_view kStructuredToolProtocol = "structured";
/// Attempts per round before the round fails.
inline constexpr std::size_t kMaxProtocolAttempts = 3;

/// True when the display text of a failed native attempt says that the
/// server cannot handle tools (the no-tools phrases, matched in its full
/// Unicode lower-casing).
bool names_missing_tool_support(std::string_view error_text);

/// The system prompt of a protocol attempt: the round's prompt, two line
/// breaks (also after an empty prompt) and the instruction block.
std::string protocol_system_prompt(std::string_view system_prompt, const boost::json::array& tools);

/// The extra messages of the first attempt: the guidance message that
/// points at list_files, for a project-work request before any tool ran
/// when list_files is offered; otherwise none.
boost::json::array first_attempt_messages(const boost::json::array& messages, const boost::json::array& tools);

/// The feedback on a rejected decision, with the rejection text.
std::string rejection_feedback_text(std::string_view rejection);

/// The extra messages of the attempt after a rejection: the rejected reply
/// (its first 2,048 characters) as the assistant's, then the feedback.
boost::json::array rejected_decision_messages(std::string_view reply, std::string_view rejection);

/// The round's failure after the last attempt, naming its rejection.
std::string protocol_failure_text(std::string_view rejection);

/// The activity event sent when a native attempt falls back to the protocol.
boost::json::object recovery_event();
/// The activity event sent for a rejected decision before the next attempt.
boost::json::object repair_event(std::string_view rejection);
/// The text of an accepted decision, sent in one piece.
boost::json::object decision_text_event(std::string_view text);

}  // namespace brackmoor::providers
