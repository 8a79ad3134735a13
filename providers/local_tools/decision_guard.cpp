/*
 * Takes a decision that already has a valid form and judges it against the conversation. A
 * decision without calls is held back when the user asked for project work, no tool result exists
 * yet and the text neither asks something nor names a blocker. A decision with calls is held back
 * when one of them repeats the call behind the latest tool result and that result was a recognised
 * failure. Both paths only read the messages, and an empty optional lets the decision stand.
 */
#include "providers/local_tools/decision_guard.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "providers/local_tools/local_patterns.h"
#include "providers/local_tools/message_fields.h"
#include "providers/local_tools/protocol_selection.h"
#include "providers/local_tools/tool_result_failure.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace brackmoor::providers {
namespace decision_guard {

constexpr std::string_view kNoProjectToolText =
    "The current user asked for project work, but no project tool has run for this request. Inspect the project "
    "first; do not finish with only an acknowledgement or plan. State a concrete blocker if work cannot proceed.";
// "The identical {0} call already failed: {1}. Do not repeat it unchanged. {2}"
constexpr std::string_view kRepeatStart = "The identical ";
constexpr std::string_view kRepeatMiddle = " call already failed: ";
constexpr std::string_view kRepeatEnd = ". Do not repeat it unchanged. ";
constexpr std::string_view kListFilesAdvice = "Use list_files to locate the actual path before reading it.";
constexpr std::string_view kGenericAdvice =
    "Choose a different valid approach or explain the blocker. Never bypass a permission denial.";
// Counted in Unicode scalars, so a long failure is not cut in the middle of a UTF-8 sequence.
constexpr std::size_t kQuotedFailureScalars = 450;
constexpr std::string_view kFence = "```";

// The call (an element of some message's "tool_calls") whose "id" equals
// `id`; the first in conversation order.
const boost::json::value* find_call(const boost::json::array& messages, const boost::json::value& id) {
  for (const boost::json::value& message : messages) {
    const boost::json::array* calls = member_or_null(message, "tool_calls").if_array();
    if (calls == nullptr) continue;
    for (const boost::json::value& call : *calls) {
      // The ids are compared as JSON values, so the text "1" does not match the number 1.
      if (member_or_null(call, "id") == id) return &call;
    }
  }
  return nullptr;
}

std::optional<std::string> blind_retry(const ToolCall& call, const boost::json::array& messages,
                                       const boost::json::array& tools) {
  // Only the most recent tool result matters. If a read failed and a listing then succeeded, the
  // same read may be tried again.
  const boost::json::value* latest = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (has_role(*it, "tool")) {
      latest = &*it;
      break;
    }
  }
  if (latest == nullptr) return std::nullopt;
  const std::string failure = tool_result_failure_text(*latest);
  if (!local_pattern_matches(LocalPattern::tool_failure_kinds, failure)) return std::nullopt;

  const boost::json::value* earlier = find_call(messages, member_or_null(*latest, "tool_call_id"));
  if (earlier == nullptr) return std::nullopt;
  const boost::json::value& function = member_or_null(*earlier, "function");
  const boost::json::value& name = member_or_null(function, "name");
  // A different tool name is already a different approach, so the arguments need no comparison.
  if (!name.is_string() || name.get_string() != call.name) return std::nullopt;

  const boost::json::value& saved = member_or_null(function, "arguments");
  // Saved arguments may be JSON text or an already structured value. Text that parses is compared
  // in parsed form; otherwise `previous` stays empty and the saved value itself is compared.
  std::optional<boost::json::value> previous;
  if (saved.is_string()) {
    if (auto parsed = common::json::parse(saved.get_string())) previous = std::move(*parsed);
  }
  const auto requested = common::json::parse(call.arguments);
  // Arguments that do not parse cannot be shown to be identical, so this check raises no
  // objection.
  if (!requested) return std::nullopt;
  // Boost.JSON compares objects member by member whatever their order.
  if (*requested != (previous ? *previous : saved)) return std::nullopt;

  std::string out(kRepeatStart);
  out += call.name;
  out += kRepeatMiddle;
  out += common::text::truncate_scalars(failure, kQuotedFailureScalars);
  out += kRepeatEnd;
  // The advice names list_files only when the failed call was read_file, the failure was a missing
  // path and list_files is offered. Otherwise the model could be sent to a tool it cannot choose.
  const bool advise_list_files = call.name == "read_file" &&
                                 local_pattern_matches(LocalPattern::path_not_found, failure) &&
                                 offers_list_files(tools);
  out += advise_list_files ? kListFilesAdvice : kGenericAdvice;
  return out;
}

}  // namespace decision_guard

bool is_project_work_request(const boost::json::array& messages) {
  namespace dg = decision_guard;
  // Stays empty when there is no user message; the work verb test then fails and the result is
  // false.
  std::string_view text;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (has_role(*it, "user")) {
      text = member_text(*it, "content");
      break;
    }
  }
  if (text.find(dg::kFence) != std::string_view::npos) return false;
  if (local_pattern_matches(LocalPattern::no_tools_request, text)) return false;
  // The verb must open the text, so leading spaces are trimmed for this test. "Please fix the
  // login bug" passes this and the topic test, while "Why is there a bug" stops here.
  if (!local_pattern_matches(LocalPattern::work_verb_start, common::text::trim(text))) return false;
  return local_pattern_matches(LocalPattern::code_topic_words, text);
}

std::optional<std::string> guard_local_decision(const ProviderTurnResult& decision,
                                                const boost::json::array& messages,
                                                const boost::json::array& tools) {
  namespace dg = decision_guard;
  if (decision.tool_calls.empty()) {
    if (is_project_work_request(messages) && !has_tool_result_message(messages) &&
        !local_pattern_matches(LocalPattern::question_or_blocker, decision.text)) {
      return std::string(dg::kNoProjectToolText);
    }
    return std::nullopt;
  }
  // One repeated call rejects the whole decision, including any other calls in it.
  for (const ToolCall& call : decision.tool_calls) {
    if (auto rejection = dg::blind_retry(call, messages, tools)) return rejection;
  }
  return std::nullopt;
}

}  // namespace brackmoor::providers
