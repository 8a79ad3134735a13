/*
 * Turns the raw text of one model reply into a turn result, or into the rejection text to send
 * back. The reply is parsed, checked against a schema built from the offered tools, and then split
 * by its action: "respond" becomes a final answer, and another name must match an offered tool
 * whose own parameter schema accepts the arguments. The checks run from general to specific and
 * the first failure decides the feedback, so the model sees one problem at a time. No state is
 * kept between calls, and pointers to tools refer into the caller's array.
 */
#include "providers/local_tools/decision_check.h"

#include "common/json/json.h"
#include "common/json/tool_arguments.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "providers/local_tools/local_patterns.h"
#include "providers/local_tools/message_fields.h"
#include "providers/local_tools/protocol_attempts.h"
#include "providers/local_tools/protocol_prompt.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::providers {
namespace decision_check {

constexpr std::string_view kNotOneObjectText = "Return one JSON decision object, with no Markdown or surrounding text";
constexpr std::string_view kUnavailableToolText = "Choose a currently available tool";
constexpr std::string_view kFinalWithArgumentsText = "A final response must have empty arguments";
constexpr std::string_view kEmptyFinalText = "A final response must include an answer or a concrete blocker";
constexpr std::string_view kPromiseText =
    "This response only promises to begin work. Continue the authorized task with an actual tool action, provide "
    "the requested explanation or plan, or state the concrete blocker. Do not return another promise to start.";
// "run_command.command is {0}, which is a function tool, not a shell
// command. Set action to {0} and supply that tool's arguments.{1}"
constexpr std::string_view kCommandToolStart = "run_command.command is ";
constexpr std::string_view kCommandToolMiddle = ", which is a function tool, not a shell command. Set action to ";
constexpr std::string_view kCommandToolEnd = " and supply that tool's arguments.";
constexpr std::string_view kValidDecisionStart = " The valid decision is ";
constexpr std::string_view kValidDecisionEnd = ".";

constexpr std::string_view kRespondAction = "respond";
constexpr std::string_view kRunCommandAction = "run_command";
constexpr std::string_view kDecisionLabel = "decision";
constexpr std::string_view kArgumentsLabel = "arguments";
// The limit is inclusive: a trimmed text of 700 units can still count as a promise, one of 701
// cannot.
constexpr std::size_t kPromiseMaxUnits = 700;

std::unexpected<std::string> reject(std::string_view text) { return std::unexpected(std::string(text)); }

// Scans in order and returns the first definition with exactly this name, skipping entries whose
// name is missing or not text. The result points into `tools`, so it is valid only while that
// array is alive and unchanged.
const boost::json::value* offered_tool(const boost::json::array& tools, std::string_view name) {
  for (const boost::json::value& tool : tools) {
    const boost::json::value* offered = find_member(tool, "name");
    if (offered != nullptr && offered->is_string() && offered->get_string() == name) return &tool;
  }
  return nullptr;
}

// The rejection of a run_command whose command is the name of function tool
// `tool`, with the corrected decision when that tool takes no arguments.
std::string command_names_tool_text(const boost::json::value& tool) {
  const std::string_view name = member_text(tool, "name");
  // The name is written as a JSON string, quotes and escapes included, so the model can copy it
  // straight into its "action" member.
  std::string quoted;
  common::json::write_string(quoted, name);

  std::string out(kCommandToolStart);
  out += quoted;
  out += kCommandToolMiddle;
  out += quoted;
  out += kCommandToolEnd;
  const boost::json::value no_arguments = boost::json::object();
  // The check returns a failure text when it finds a problem, so an empty result means the tool
  // accepts an empty object. Only then can a complete decision be spelled out; for other tools the
  // needed arguments are not known here.
  if (!common::json::check_tool_arguments(no_arguments, member_or_null(tool, "parameters"), kArgumentsLabel)) {
    boost::json::object corrected;
    corrected["action"] = name;
    corrected["arguments"] = boost::json::object();
    corrected["response"] = "";
    out += kValidDecisionStart;
    common::json::write(out, corrected);
    out += kValidDecisionEnd;
  }
  return out;
}

ProviderTurnResult final_answer(std::string response) {
  ProviderTurnResult result;
  result.protocol = std::string(kStructuredToolProtocol);
  // The message is built while `response` still holds its text; the next line moves that text
  // away.
  result.message = text_message("assistant", response);
  result.text = std::move(response);
  return result;
}

ProviderTurnResult tool_action(std::string_view name, const boost::json::value& arguments, std::string response) {
  // The arguments are serialised once and the id is created once. The recorded message and the
  // entry in `tool_calls` both take them from here, so a later tool result can be matched to the
  // message by id.
  ToolCall call{common::text::new_uuid_v4(), std::string(name), common::json::to_string(arguments)};

  boost::json::object function;
  function["name"] = call.name;
  function["arguments"] = call.arguments;
  boost::json::object recorded;
  recorded["id"] = call.id;
  recorded["type"] = "function";
  recorded["function"] = std::move(function);

  ProviderTurnResult result;
  result.protocol = std::string(kStructuredToolProtocol);
  result.message = text_message("assistant", response);
  result.message["tool_calls"] = boost::json::array{std::move(recorded)};
  result.text = std::move(response);
  // Moved last, because the recorded function above reads the name, arguments and id from `call`.
  result.tool_calls.push_back(std::move(call));
  return result;
}

}  // namespace decision_check

bool is_work_promise(std::string_view response) {
  const std::string_view text = common::text::trim(response);
  if (common::text::count_utf16_units(text) > decision_check::kPromiseMaxUnits) return false;
  if (text.find('?') != std::string_view::npos) return false;
  if (local_pattern_matches(LocalPattern::status_words, text)) return false;
  return local_pattern_matches(LocalPattern::promise_phrase, text);
}

const boost::json::value* tool_named_by_command(const boost::json::array& tools, const boost::json::value& decision) {
  const boost::json::value& command = member_or_null(member_or_null(decision, "arguments"), "command");
  if (!command.is_string()) return nullptr;
  // The whole trimmed command must equal the tool name: " list_files " finds list_files, but
  // "list_files src" is taken as an ordinary shell command.
  return decision_check::offered_tool(tools, common::text::trim(command.get_string()));
}

std::expected<ProviderTurnResult, std::string> validate_local_decision(std::string_view reply,
                                                                       const boost::json::array& tools) {
  namespace dc = decision_check;
  // Parsing the entire reply is what rejects Markdown fences or prose around the object.
  const auto parsed = common::json::parse(reply);
  if (!parsed) return dc::reject(dc::kNotOneObjectText);
  if (auto failure = common::json::check_tool_arguments(*parsed, decision_schema(tools), dc::kDecisionLabel)) {
    return std::unexpected(std::move(*failure));
  }
  // The schema check made it an object with a text action; these reads
  // stay lenient all the same.
  const boost::json::value& decision = *parsed;
  if (!member_or_null(decision, "action").is_string()) return dc::reject(dc::kUnavailableToolText);
  const std::string_view action = member_text(decision, "action");
  std::string response(member_text(decision, "response"));
  const boost::json::value& arguments = member_or_null(decision, "arguments");

  if (action == dc::kRespondAction) {
    // Missing arguments are rejected too, since the lookup then yields null and not an object.
    if (!arguments.is_object() || !arguments.get_object().empty()) return dc::reject(dc::kFinalWithArgumentsText);
    if (common::text::is_blank(response)) return dc::reject(dc::kEmptyFinalText);
    if (is_work_promise(response)) return dc::reject(dc::kPromiseText);
    return dc::final_answer(std::move(response));
  }

  // "respond" has returned by now, so an offered tool with that name could not be reached through
  // this lookup.
  const boost::json::value* tool = dc::offered_tool(tools, action);
  if (tool == nullptr) return dc::reject(dc::kUnavailableToolText);
  if (auto failure = common::json::check_tool_arguments(arguments, member_or_null(*tool, "parameters"),
                                                        dc::kArgumentsLabel)) {
    return std::unexpected(std::move(*failure));
  }
  // Runs after the argument check, so a malformed run_command gets its schema failure first. A
  // well-formed one whose command is just a tool name is turned back here.
  if (action == dc::kRunCommandAction) {
    if (const boost::json::value* named = tool_named_by_command(tools, decision)) {
      return std::unexpected(dc::command_names_tool_text(*named));
    }
  }
  // `action` and `arguments` still refer into `parsed`; tool_action copies both into the result
  // before `parsed` goes out of scope.
  return dc::tool_action(action, arguments, std::move(response));
}

}  // namespace brackmoor::providers
