/*
 * Builds the JSON definitions by which a model is offered the three worker tools. Small helpers
 * make the property objects, worker_tool_definitions groups them per tool, and object_schema wraps
 * each group together with the names of its required properties. There is no shared state: each
 * call builds a fresh array that the caller owns. The wait limits come from the header's
 * constants, while the text lengths appear only as prose in the descriptions.
 */
#include "app-core/multi_model/worker_tool_definitions.h"

#include "app-core/tools/builtin_tools.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::core {

namespace worker_tool_definitions_detail {

// Names worker_wait and follow_up as plain text, so renaming the tool constant or the property
// means editing this string too.
inline constexpr std::string_view kWorkerAssignDescription =
    "Multi-Model Mode: give the secondary worker model one bounded implementation assignment in this project, then "
    "wait host-side for its structured report (status, summary, changed paths, saved evidence, errors). The host "
    "selects the worker model and its permissions from this chat's saved configuration; you cannot choose another "
    "model, grant access, or let it delegate. Include the goal, exact files or areas, constraints, acceptance "
    "checks and relevant evidence. The worker cannot open this chat's attachments or browser, so describe images "
    "and paste relevant text in context. Set follow_up to true to send corrections to the same worker "
    "conversation. One assignment runs at a time. A running status is not completion; if this call is "
    "interrupted before a report arrives, the assignment keeps running, so call worker_wait. Verify important "
    "claims with your own review tools before your final response.";
inline constexpr std::string_view kWorkerWaitDescription =
    "Multi-Model Mode: wait host-side for the current (or named) secondary assignment and return its structured "
    "report. Waiting does not send model requests. Use when worker_assign returned running.";
inline constexpr std::string_view kWorkerStopDescription =
    "Multi-Model Mode: cancel the running secondary assignment. File edits already made remain reviewable in the "
    "change list.";

// The length is only told to the model: the schema built from this carries no length limit, so a
// changed limit needs its number changed here as well.
inline constexpr std::string_view kTitleParameterText = "Short assignment title, at most 80 characters";
inline constexpr std::string_view kInstructionsParameterText =
    "Complete bounded instructions and acceptance checks; at most 8000 characters";
inline constexpr std::string_view kContextParameterText =
    "Optional relevant brief: findings, described visual evidence, excerpts; at most 8000 characters";
inline constexpr std::string_view kFollowUpParameterText =
    "Continue the existing worker conversation in this chat (corrections or next step)";
// The default wait is written between the two halves, giving "(default 300000). Waiting does not
// send model requests."
inline constexpr std::string_view kWaitParameterTextBefore = "Host-side wait in milliseconds (default ";
inline constexpr std::string_view kWaitParameterTextAfter = "). Waiting does not send model requests.";
inline constexpr std::string_view kIdParameterText = "Assignment ID (optional; defaults to the latest)";

// Adds a type and a description only; a property that needs bounds is built separately, as
// wait_property does.
bj::object typed_property(std::string_view type, std::string_view description) {
  return bj::object{{"type", type}, {"description", description}};
}

// Takes the default and the maximum from the constants, so the text and the schema cannot drift
// apart from them. Each call returns a new object because two tools use the property and each
// moves its own into its schema.
bj::object wait_property() {
  std::string description(kWaitParameterTextBefore);
  description += std::to_string(kWorkerWaitDefaultMs);
  description += kWaitParameterTextAfter;
  bj::object property;
  property.reserve(4);
  property.emplace("type", "integer");
  // Zero is a valid wait; the upper end is 600000, twice the default.
  property.emplace("minimum", 0);
  property.emplace("maximum", kWorkerWaitLongestMs);
  property.emplace("description", std::move(description));
  return property;
}

bj::object id_property() { return typed_property("string", kIdParameterText); }

/// One definition: "name", "description", "parameters", in that order.
bj::object tool_definition(std::string_view name, std::string_view description, bj::object parameters) {
  // Boost.JSON objects keep insertion order, so the order of these calls is the order in the
  // written definition.
  bj::object definition;
  definition.reserve(3);
  definition.emplace("name", name);
  definition.emplace("description", description);
  definition.emplace("parameters", std::move(parameters));
  return definition;
}

}  // namespace worker_tool_definitions_detail

bj::array worker_tool_definitions() {
  using namespace worker_tool_definitions_detail;
  bj::object assign_properties;
  assign_properties.reserve(5);
  assign_properties.emplace("title", typed_property("string", kTitleParameterText));
  assign_properties.emplace("instructions", typed_property("string", kInstructionsParameterText));
  assign_properties.emplace("context", typed_property("string", kContextParameterText));
  assign_properties.emplace("follow_up", typed_property("boolean", kFollowUpParameterText));
  // worker_assign waits for the report itself, so it takes the same wait bounds as worker_wait.
  assign_properties.emplace("wait_ms", wait_property());

  bj::object wait_properties;
  wait_properties.reserve(2);
  wait_properties.emplace("id", id_property());
  wait_properties.emplace("wait_ms", wait_property());

  // Stopping takes no wait_ms, only the optional id.
  bj::object stop_properties;
  stop_properties.emplace("id", id_property());

  bj::array definitions;
  definitions.reserve(3);
  // Only the instructions are required; title, context, follow_up and wait_ms may be left out.
  definitions.emplace_back(tool_definition(kWorkerAssignTool, kWorkerAssignDescription,
                                           object_schema(std::move(assign_properties), {"instructions"})));
  definitions.emplace_back(
      tool_definition(kWorkerWaitTool, kWorkerWaitDescription, object_schema(std::move(wait_properties), {})));
  // The empty list makes no property required, so the tool can be called with an empty object, as
  // worker_wait can.
  definitions.emplace_back(
      tool_definition(kWorkerStopTool, kWorkerStopDescription, object_schema(std::move(stop_properties), {})));
  return definitions;
}

}  // namespace brackmoor::core
