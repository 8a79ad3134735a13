/*
 * Decides whether a reply's text is a tool call that the model wrote out. The trimmed text is
 * tried first, then each fenced block until one fits; every try parses its text as JSON and
 * compares the name it carries with the offered tools. Nothing is executed or changed here, so
 * callers only learn yes or no.
 */
#include "providers/local_tools/printed_calls.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "providers/local_tools/local_patterns.h"
#include "providers/local_tools/message_fields.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <span>

namespace brackmoor::providers {
namespace printed_calls {

constexpr std::string_view kToolCallTag = "<tool_call>";

// The value at "/function/<key>".
const boost::json::value* function_member(const boost::json::value& candidate, std::string_view key) {
  const boost::json::value* function = find_member(candidate, "function");
  return function != nullptr ? find_member(*function, key) : nullptr;
}

// The first member present wins, even if it names no tool: {"name":"x","action":"read_file"} is
// judged by "x" alone.
const boost::json::value* called_name(const boost::json::value& candidate) {
  if (const boost::json::value* name = find_member(candidate, "name")) return name;
  if (const boost::json::value* name = function_member(candidate, "name")) return name;
  return find_member(candidate, "action");
}

bool names_offered_call(const boost::json::value& candidate, const boost::json::array& tools) {
  const boost::json::value* name = called_name(candidate);
  if (name == nullptr) return false;
  for (const boost::json::value& tool : tools) {
    if (*name != member_or_null(tool, "name")) continue;
    // The first tool of that name decides for this candidate.
    return find_member(candidate, "arguments") != nullptr || function_member(candidate, "arguments") != nullptr;
  }
  return false;
}

}  // namespace printed_calls

bool looks_like_tool_call(std::string_view text, const boost::json::array& tools) {
  const auto parsed = common::json::parse(text);
  // Text that fails to parse is judged by the tag alone, before `tools` is looked at, so it can
  // count even when no tool is offered.
  if (!parsed) return text.find(printed_calls::kToolCallTag) != std::string_view::npos;

  // A lone value is viewed as a list of one; the span points into `parsed`, which must outlive the
  // loop.
  std::span<const boost::json::value> candidates(&*parsed, 1);
  if (const boost::json::array* list = parsed->if_array()) {
    if (list->empty()) return false;
    candidates = std::span<const boost::json::value>(list->data(), list->size());
  }
  if (tools.empty()) return false;
  for (const boost::json::value& candidate : candidates) {
    if (printed_calls::names_offered_call(candidate, tools)) return true;
  }
  return false;
}

bool prints_tool_call(std::string_view text, const boost::json::array& tools) {
  if (looks_like_tool_call(common::text::trim(text), tools)) return true;
  return any_fenced_json_body(text, [&tools](std::string_view body) {
    return looks_like_tool_call(common::text::trim(body), tools);
  });
}

}  // namespace brackmoor::providers
