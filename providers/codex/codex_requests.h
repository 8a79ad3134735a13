// The answers to what the Codex app server asks of a running turn: every
// approval declined with an activity, dynamic tool calls run through the
// engine's host tools, questions put to the user, anything else refused.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/codex/codex_notifications.h"
#include "providers/native/native_host.h"
#include "providers/native/native_records.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

inline constexpr std::string_view kCodexApprovalDeclinedTitle = "Codex approval declined";
inline constexpr std::string_view kCodexApprovalDeclinedDetail =
    ": Wrenhollow's current access policy applies; use the supplied host tools.";
inline constexpr std::string_view kCodexNeedsInputTitle = "Codex needs input";
inline constexpr std::string_view kCodexToolUnavailableText = "Tool unavailable in this session.";
inline constexpr std::string_view kCodexToolArgumentsText =
    "Tool arguments must be a JSON object. Correct the arguments and call the tool again.";
inline constexpr std::string_view kCodexUnsupportedRequestPrefix = "Unsupported Codex request: ";
/// Most questions one request may put to the user.
inline constexpr std::size_t kCodexMaxQuestions = 8;

/// What every server-request task of one turn shares.
struct CodexRequestContext {
  std::shared_ptr<NativeHost> host;
  std::shared_ptr<CodexTurnStateCell> state;
  /// The tools the turn offered Codex; empty when it offered none.
  std::shared_ptr<const std::vector<ToolDefinition>> tools;
  /// The turn's token, handed to every host call that waits.
  common::async::CancellationToken cancel;
};

/// The "result" of a server request, or the text it is refused with (sent
/// with the code -32000).
using CodexRequestAnswer = std::expected<boost::json::value, std::string>;

/// Works out the one answer to a server request; waits only on the host's
/// tool call or questions. Never fails otherwise.
common::async::Task<CodexRequestAnswer> answer_codex_server_request(std::string method, boost::json::value params,
                                                                     CodexRequestContext context);

/// {"contentItems": [{"type": "inputText", "text": message}], "success": false}.
boost::json::object tool_failure_result(std::string_view message);

/// One question as Codex writes it: "id" and "question" must be texts.
std::optional<Question> parse_codex_question(const boost::json::value& value);

/// Each question's text to its id; a repeated text keeps the later id.
std::map<std::string, std::string> question_id_map(const std::vector<Question>& questions);

/// The UTF-16 length of `text` written as the inside of one JSON string.
std::uint64_t json_string_units(std::string_view text);

}  // namespace brackmoor::providers
