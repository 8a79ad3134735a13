// The tools the engine itself serves inside a turn, their traits, and the
// per-turn filter that decides which candidate definitions a turn offers.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <initializer_list>
#include <string_view>

namespace brackmoor::core {

class UnitTables;
struct ToolTraits;

/// The built-in tools' names, in catalogue order.
inline constexpr std::string_view kAgentSpawnTool = "agent_spawn";
inline constexpr std::string_view kAgentListTool = "agent_list";
inline constexpr std::string_view kAgentWaitTool = "agent_wait";
inline constexpr std::string_view kAgentStopTool = "agent_stop";
inline constexpr std::string_view kListFileChangesTool = "list_file_changes";
inline constexpr std::string_view kListToolResultsTool = "list_tool_results";
inline constexpr std::string_view kReadToolResultTool = "read_tool_result";
inline constexpr std::string_view kReadChatHandoffTool = "read_chat_handoff";
inline constexpr std::string_view kUpdatePlanTool = "update_plan";
inline constexpr std::string_view kReadAttachmentTool = "read_attachment";
inline constexpr std::string_view kSearchProjectChatsTool = "search_project_chats";
inline constexpr std::string_view kSearchProjectMemoryTool = "search_project_memory";
inline constexpr std::string_view kLearnProjectMemoryTool = "learn_project_memory";
inline constexpr std::string_view kProjectMemoryHandoffTool = "project_memory_handoff";
inline constexpr std::string_view kRecommendProjectWorkerTool = "recommend_project_worker";
inline constexpr std::string_view kRecordProjectOutcomeTool = "record_project_outcome";
inline constexpr std::string_view kSearchCurrentChatTool = "search_current_chat";

/// A tool's parameters object: {"type": "object", "properties", "required",
/// "additionalProperties": false}, the properties and required names in the
/// given order.
bj::object object_schema(bj::object properties, std::initializer_list<std::string_view> required);

/// The 17 built-in definitions in their fixed order, built afresh.
bj::array build_builtin_tool_catalog();

/// The traits of one of the core's own tools (the catalogue's and the
/// Multi-Model worker tools); none for any other name.
const ToolTraits* builtin_tool_traits(std::string_view name);

/// What the turn filter reads of the turn being prepared.
struct TurnToolFilter {
  /// The chat was made by the engine for a subagent job or a worker assignment.
  bool internal_agent = false;
  /// The settings entry "git" has "enabled" true.
  bool git_enabled = false;
  /// The project has a "gitProviderId" that is present and not null.
  bool project_provider_link = false;
  /// The workspace's subagent settings allow delegation.
  bool subagents_enabled = false;
  /// The turn resolved a Multi-Model primary and secondary.
  bool multi_model_pair = false;
  /// The chat's effective access level.
  std::string_view access;
  /// The traits of the tools the units registered; none leaves every
  /// tool that is not the core's own to the names' rules.
  const UnitTables* tables = nullptr;
};

/// The candidates that pass, in order: each is offered where its traits
/// say, and at "read" access only when it only reads. The first definition
/// of a name wins, and a candidate without a text "name" counts as named "".
bj::array filter_turn_tools(bj::array candidates, const TurnToolFilter& filter);

}  // namespace brackmoor::core
