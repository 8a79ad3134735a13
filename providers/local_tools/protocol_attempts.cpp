/*
 * Builds the texts, messages and events that surround protocol attempts. A first attempt gets the
 * extended system prompt and perhaps a pointer to list_files; after a rejection, the rejection
 * text feeds the repair event, the feedback message and, once attempts run out, the failure text.
 * The functions keep no state and send nothing, so counting attempts and joining the extra
 * messages to the conversation is left to the caller.
 */
#include "providers/local_tools/protocol_attempts.h"

#include "common/text/text.h"
#include "providers/local_tools/decision_guard.h"
#include "providers/local_tools/message_fields.h"
#include "providers/local_tools/protocol_prompt.h"
#include "providers/local_tools/protocol_selection.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::providers {
namespace protocol_attempts {

constexpr std::string_view kGuidanceText =
    "Wrenhollow action step for the current request: inspect the project before claiming progress. Discover the "
    "actual file paths first with {\"action\":\"list_files\",\"arguments\":{\"path\":\".\"},\"response\":\"\"}. "
    "This is host protocol guidance for the existing task, not permission for unrelated work.";
// "Tool protocol validation feedback, not a new task: the preceding decision
// was rejected and DID NOT execute. {} Return a corrected JSON decision for
// the original task. Do not repeat the rejected decision or claim it ran."
constexpr std::string_view kFeedbackStart =
    "Tool protocol validation feedback, not a new task: the preceding decision was rejected and DID NOT execute. ";
constexpr std::string_view kFeedbackEnd =
    " Return a corrected JSON decision for the original task. Do not repeat the rejected decision or claim it ran.";
// "The local model could not produce a valid tool decision after 3
// attempts: {}. No action was executed for these invalid decisions."
constexpr std::string_view kFailureStart = "The local model could not produce a valid tool decision after 3 attempts: ";
// The 3 in `kFailureStart` is plain text, so it has to change together with
// `kMaxProtocolAttempts`.
constexpr std::string_view kFailureEnd = ". No action was executed for these invalid decisions.";

constexpr std::string_view kRecoveryTitle = "Recovering local tool format";
constexpr std::string_view kRecoveryDetail =
    "The model described a call without invoking it. Retrying through the structured tool protocol.";
constexpr std::string_view kRepairTitle = "Repairing local tool decision";

// Kept in lower case because they are searched for in lowered text; a capital letter here would
// never match.
constexpr std::string_view kNoToolsPhrases[] = {
    "does not support tools", "tools are not supported", "tool is not supported", "tool_call_parser",
    "tool call parser",
};
constexpr std::string_view kAutoToolChoicePhrase = "auto tool choice";
constexpr std::string_view kRequiresPhrase = "requires";

constexpr std::size_t kRejectedReplyScalars = 2048;

// A template's text around the one value it takes.
std::string enclosed(std::string_view start, std::string_view value, std::string_view end) {
  // Plain joining with no placeholder search, so a value that holds {} or quotes goes in
  // unchanged.
  std::string out;
  out.reserve(start.size() + value.size() + end.size());
  out.append(start).append(value).append(end);
  return out;
}

boost::json::object system_activity(std::string_view title, std::string_view detail) {
  boost::json::object event;
  event["type"] = "activity";
  event["category"] = "system";
  event["title"] = title;
  event["detail"] = detail;
  event["status"] = "completed";
  return event;
}

}  // namespace protocol_attempts

bool names_missing_tool_support(std::string_view error_text) {
  namespace pa = protocol_attempts;
  const std::string lowered = common::text::to_lower(error_text);
  for (const std::string_view phrase : pa::kNoToolsPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  // Both phrases must occur, in any order and place: "Auto tool choice requires a flag" counts,
  // "auto tool choice enabled" does not.
  return lowered.find(pa::kAutoToolChoicePhrase) != std::string::npos &&
         lowered.find(pa::kRequiresPhrase) != std::string::npos;
}

std::string protocol_system_prompt(std::string_view system_prompt, const boost::json::array& tools) {
  std::string out(system_prompt);
  out += "\n\n";
  out += local_tool_protocol_prompt(tools);
  return out;
}

boost::json::array first_attempt_messages(const boost::json::array& messages, const boost::json::array& tools) {
  boost::json::array extra;
  // All three must hold: once a tool result is in the history the model has already begun working
  // with tools, and without list_files on offer the guidance would name an action that the
  // decision schema refuses.
  if (is_project_work_request(messages) && !has_tool_result_message(messages) &&
      offers_list_files(tools)) {
    extra.push_back(text_message("user", protocol_attempts::kGuidanceText));
  }
  return extra;
}

std::string rejection_feedback_text(std::string_view rejection) {
  return protocol_attempts::enclosed(protocol_attempts::kFeedbackStart, rejection, protocol_attempts::kFeedbackEnd);
}

boost::json::array rejected_decision_messages(std::string_view reply, std::string_view rejection) {
  namespace pa = protocol_attempts;
  boost::json::array extra;
  // The reply comes before the feedback because the feedback speaks of "the preceding decision".
  // The cut keeps a runaway reply from filling the next prompt; a reply within the limit goes back
  // whole.
  extra.push_back(text_message("assistant", common::text::truncate_scalars(reply, pa::kRejectedReplyScalars)));
  extra.push_back(text_message("user", rejection_feedback_text(rejection)));
  return extra;
}

std::string protocol_failure_text(std::string_view rejection) {
  return protocol_attempts::enclosed(protocol_attempts::kFailureStart, rejection, protocol_attempts::kFailureEnd);
}

boost::json::object recovery_event() {
  return protocol_attempts::system_activity(protocol_attempts::kRecoveryTitle, protocol_attempts::kRecoveryDetail);
}

// The rejection becomes the detail as it is, without the feedback wording meant for the model.
boost::json::object repair_event(std::string_view rejection) {
  return protocol_attempts::system_activity(protocol_attempts::kRepairTitle, rejection);
}

// Empty text still yields an event with an empty delta, so a caller that wants none must test
// first.
boost::json::object decision_text_event(std::string_view text) {
  boost::json::object event;
  event["type"] = "delta";
  event["delta"] = text;
  return event;
}

}  // namespace brackmoor::providers
