/*
 * Answers one JSON-RPC message by finding its method in a table of coroutines and awaiting the
 * matching one. Each answer builds a result and passes it to the shared envelope functions, which
 * return it under the request's id. Only a tool call goes through the state's gate; the other
 * methods answer from constants, the params or the lists and text in the state. A refusal before
 * the gate is called becomes a JSON-RPC error, while a failure after it becomes a success response
 * whose tool result is marked as an error.
 */
#include "providers/mcp_bridge/bridge_methods.h"

#include "common/json/json.h"
#include "common/jsonrpc/envelope.h"
#include "providers/api/json_fields.h"

#include <boost/json/string.hpp>

#include <array>
#include <string>
#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

constexpr std::string_view kBridgeServerVersion = "0.3.0";
constexpr std::string_view kBridgeDefaultProtocol = "2025-06-18";
constexpr std::string_view kBridgeEchoedProtocols[] = {"2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};
constexpr std::string_view kReviewPromptName = "project-review";
constexpr std::string_view kReviewPromptDescription =
    "Review this project and save a report with persistent Action Items.";

/// MCP's messages: JSON-RPC 2.0.
constexpr common::jsonrpc::Envelope kBridgeEnvelope{};
constexpr std::int64_t kMethodNotFoundCode = -32601;
// Also sent for a locked workspace, a tool that is not offered and an unknown prompt, so a client
// can tell these apart only by the message text.
constexpr std::int64_t kInternalErrorCode = -32603;
constexpr std::string_view kMethodNotFoundText = "Method not found";
constexpr std::string_view kWorkspaceLockedText = "Workspace locked.";
constexpr std::string_view kToolUnavailableText = "Tool unavailable in this session.";
constexpr std::string_view kUnknownPromptText = "Unknown prompt.";
constexpr std::string_view kOperationCancelledText = "Project operation cancelled.";
constexpr std::string_view kOperationFailedText = "Project operation failed.";
constexpr std::string_view kResultTooLargeText = "Result too large; retrieve a smaller page.";

// {"type": "text", "text"}: a tool result's one item, and the prompt's content.
bj::object text_content(std::string text) {
  bj::object item;
  item["type"] = "text";
  item["text"] = std::move(text);
  return item;
}

// The text becomes the single content item. Callers pass JSON text here, for failures as well as
// for values.
bj::object tool_result(std::string text, bool is_error) {
  bj::array content;
  content.push_back(text_content(std::move(text)));
  bj::object result;
  result["content"] = std::move(content);
  result["isError"] = is_error;
  return result;
}

bj::object initialize_result(const bj::value& params) {
  std::string_view version = kBridgeDefaultProtocol;
  if (const bj::value* asked = find_member(params, "protocolVersion"); asked && asked->is_string()) {
    for (std::string_view known : kBridgeEchoedProtocols) {
      // Takes the view of the constant, not of the client's string. Asking for "2024-11-05" gets
      // "2024-11-05" back; an unlisted version leaves the default, "2025-06-18".
      if (asked->get_string() == known) version = known;
    }
  }
  bj::object capabilities;
  // In MCP an empty object is enough to declare a capability; without the member a client may not
  // ask for the list at all.
  capabilities["tools"] = bj::object();
  capabilities["prompts"] = bj::object();
  bj::object server_info;
  server_info["name"] = kBridgeServerName;
  server_info["version"] = kBridgeServerVersion;
  bj::object result;
  result["protocolVersion"] = version;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server_info);
  return result;
}

bj::object prompt_list_result() {
  bj::object prompt;
  prompt["name"] = kReviewPromptName;
  prompt["description"] = kReviewPromptDescription;
  bj::array prompts;
  prompts.push_back(std::move(prompt));
  bj::object result;
  result["prompts"] = std::move(prompts);
  return result;
}

bj::object prompt_get_result(const ProjectMcpBridgeState& state) {
  bj::object message;
  message["role"] = "user";
  // text_content takes its string by value, so the prompt is copied and the state keeps its own
  // for later requests.
  message["content"] = text_content(state.review_prompt);
  bj::array messages;
  messages.push_back(std::move(message));
  bj::object result;
  result["messages"] = std::move(messages);
  return result;
}

// Exact, case-sensitive match against the same list that "tools/list" sends, so a name that was
// not listed never reaches the gate.
bool offers_tool(const ProjectMcpBridgeState& state, std::string_view name) {
  for (const ToolDefinition& tool : state.tools) {
    if (tool.name == name) return true;
  }
  return false;
}

// `state`, `id` and `params` are references used across a suspension, so the awaiting caller must
// keep them alive until this task ends; handle_bridge_message does so with locals in its own
// frame.
common::async::Task<bj::object> call_bridge_tool(const ProjectMcpBridgeState& state, const bj::value& id,
                                                 const bj::value& params, common::async::CancellationToken token) {
  if (!bridge_is_open(state)) co_return bridge_error_response(id, kInternalErrorCode, kWorkspaceLockedText);
  const std::string name(member_text(params, "name"));
  if (!offers_tool(state, name)) co_return bridge_error_response(id, kInternalErrorCode, kToolUnavailableText);
  // Absent and null arguments both become {}, so the gate gets an empty object for a tool called
  // without any. Another value is passed on as it came.
  bj::value arguments = bj::object();
  if (const bj::value* given = find_member(params, "arguments"); given && !given->is_null()) arguments = *given;

  NativeToolResult outcome = co_await state.gate->call_tool(name, std::move(arguments), token);

  // The wait may have been long, so both conditions are tested before the outcome is looked at: a
  // value that arrives after cancellation or closing is dropped. If both hold, the client reads
  // the cancelled text, as that test comes first.
  if (token.is_cancelled()) co_return bridge_tool_error_result(id, kOperationCancelledText);
  if (!bridge_is_open(state)) co_return bridge_tool_error_result(id, kWorkspaceLockedText);
  if (!outcome) {
    // A gate error with no text would give the client an empty failure, so the general sentence
    // takes its place.
    co_return bridge_tool_error_result(id, outcome.error().empty() ? kOperationFailedText : outcome.error());
  }
  std::string text;
  text.reserve(128);
  // An oversized value is refused whole, because JSON cut at the limit could not be parsed. What
  // was written to `text` so far is not sent.
  if (!common::json::write_limited(text, *outcome, kBridgeResultLimit)) {
    co_return bridge_tool_error_result(id, kResultTooLargeText);
  }
  bool is_error = false;
  if (const bj::object* object = outcome->if_object()) {
    // The gate call can succeed while the tool reports a failure in its value. {"error": "no such
    // file"} is still sent in full as the text, with "isError" true; a value that is not an object
    // leaves it false.
    if (const bj::value* error = object->if_contains("error")) is_error = json_truthy(*error);
  }
  co_return bridge_result_response(id, tool_result(std::move(text), is_error));
}

}  // namespace

bj::object bridge_result_response(const bj::value& id, bj::value result) {
  return kBridgeEnvelope.result(id, std::move(result));
}

bj::object bridge_error_response(const bj::value& id, std::int64_t code, std::string_view message) {
  return kBridgeEnvelope.error(id, code, message);
}

// Gives the bridge's own failures the same form as a tool value with an "error" member, so a
// client can read both in one way.
bj::object bridge_tool_error_result(const bj::value& id, std::string_view failure) {
  bj::object error;
  error["error"] = failure;
  return bridge_result_response(id, tool_result(common::json::to_string(error), true));
}

bj::array bridge_tool_entries(const std::vector<ToolDefinition>& tools) {
  bj::array entries;
  entries.reserve(tools.size());
  for (const ToolDefinition& tool : tools) {
    bj::object entry;
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    // The definition's `parameters` go out under the name MCP uses for a tool's argument schema.
    entry["inputSchema"] = tool.parameters;
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

using common::async::CancellationToken;
using common::async::Task;

/// One method the bridge answers, and its answer to a request with that id and those params.
struct BridgeMethodRow {
  std::string_view method;
  // A plain function pointer keeps the table constexpr. All answers share this signature, so those
  // that need less leave parameters unnamed.
  Task<bj::object> (*answer)(const ProjectMcpBridgeState& state, const bj::value& id, const bj::value& params,
                             CancellationToken token);
};

Task<bj::object> answer_ping(const ProjectMcpBridgeState&, const bj::value& id, const bj::value&, CancellationToken) {
  co_return bridge_result_response(id, bj::object());
}

Task<bj::object> answer_initialize(const ProjectMcpBridgeState&, const bj::value& id, const bj::value& params,
                                   CancellationToken) {
  co_return bridge_result_response(id, initialize_result(params));
}

Task<bj::object> answer_tools_list(const ProjectMcpBridgeState& state, const bj::value& id, const bj::value&,
                                   CancellationToken) {
  bj::object result;
  result["tools"] = bridge_tool_entries(state.tools);
  co_return bridge_result_response(id, std::move(result));
}

Task<bj::object> answer_tools_call(const ProjectMcpBridgeState& state, const bj::value& id, const bj::value& params,
                                   CancellationToken token) {
  co_return co_await call_bridge_tool(state, id, params, std::move(token));
}

Task<bj::object> answer_prompts_list(const ProjectMcpBridgeState&, const bj::value& id, const bj::value&,
                                     CancellationToken) {
  co_return bridge_result_response(id, prompt_list_result());
}

Task<bj::object> answer_prompts_get(const ProjectMcpBridgeState& state, const bj::value& id, const bj::value& params,
                                    CancellationToken) {
  const bj::value* name = find_member(params, "name");
  // A missing name, one that is not a string and an unknown one all get the same error.
  if (!name || !name->is_string() || name->get_string() != kReviewPromptName) {
    co_return bridge_error_response(id, kInternalErrorCode, kUnknownPromptText);
  }
  co_return bridge_result_response(id, prompt_get_result(state));
}

// A new method needs an answer function, a row and a larger array size. The size must equal the
// number of rows: a spare row would hold an empty method name and a null function, and an empty
// method would match it.
constexpr std::array<BridgeMethodRow, 6> kBridgeMethods{{{"ping", answer_ping},
                                                         {"initialize", answer_initialize},
                                                         {"tools/list", answer_tools_list},
                                                         {"tools/call", answer_tools_call},
                                                         {"prompts/list", answer_prompts_list},
                                                         {"prompts/get", answer_prompts_get}}};

}  // namespace

common::async::Task<std::optional<bj::object>> handle_bridge_message(const ProjectMcpBridgeState& state,
                                                                     const bj::object& message,
                                                                     common::async::CancellationToken token) {
  const bj::value* found_id = message.if_contains("id");
  // Without an id there is nothing to answer to, so the message is dropped before dispatch: even a
  // "tools/call" sent as a notification runs no tool.
  if (!found_id || found_id->is_null()) co_return std::nullopt;
  // The id and params are copied into this coroutine's frame because the answers take them by
  // reference and may suspend.
  const bj::value id = *found_id;
  std::string_view method;
  // The view points into `message`, which the caller keeps alive. A method that is not a string
  // leaves it empty, which no row matches, so the answer is "Method not found".
  if (const bj::value* given = message.if_contains("method"); given && given->is_string()) method = given->get_string();
  bj::value params = bj::object();
  if (const bj::value* given = message.if_contains("params")) params = *given;

  for (const BridgeMethodRow& row : kBridgeMethods) {
    // Moving the token inside the loop is fine because the co_return leaves at the first match.
    if (row.method == method) co_return co_await row.answer(state, id, params, std::move(token));
  }
  co_return bridge_error_response(id, kMethodNotFoundCode, kMethodNotFoundText);
}

}  // namespace brackmoor::providers
