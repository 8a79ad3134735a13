// The tools the engine itself serves inside a turn, and the per-turn filter
// that decides which candidate definitions a turn offers.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <initializer_list>
#include <string_view>

namespace brackmoor::core {

/// A tool's parameters object: {"type": "object", "properties", "required",
/// "additionalProperties": false}.
bj::object object_schema(bj::object properties, std::initializer_list<std::string_view> required);

/// The 17 built-in definitions in their fixed order, built afresh.
bj::array build_builtin_tool_catalog();

/// What the turn filter reads of the turn being prepared.
struct TurnToolFilter {
  bool internal_agent = false;
  bool git_enabled = false;
  /// The project has a "gitProviderId" that is present and not null.
  bool project_provider_link = false;
  bool subagents_enabled = false;
  bool multi_model_pair = false;
  /// The chat's effective access level.
  std::string_view access;
};

/// The candidates that pass, in order; the first definition of a name wins.
bj::array filter_turn_tools(bj::array candidates, const TurnToolFilter& filter);

}  // namespace brackmoor::core
