// A running chat turn as the units that take part in it see it: its ids,
// its project, the tools it offers and what its participants do in it, read
// from the turn's own record (app-core/turn/turn_state.h), which only the
// turn loop and the parts above it read whole.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class AppCore;
struct TurnPart;
struct TurnState;

/// Refers into the turn's record, which outlives it: a view is made for one
/// step of the turn and handed down by reference.
struct TurnView {
  /// The turn's own record.
  const std::shared_ptr<TurnState>& state;
  /// The core the turn runs in.
  const std::shared_ptr<AppCore>& core;
  const std::string& chat_id;
  /// The assistant message the turn writes.
  const std::string& message_id;
  const std::string& project_id;
  /// The definitions offered in this turn.
  const boost::json::array& tools;
  /// What the units taking part in the turn do in it, in the order of the unit list.
  const std::vector<TurnPart>& parts;
  /// Applies one event to the turn's message, as a provider's events are applied.
  void (*apply_event)(const std::shared_ptr<TurnState>& turn, boost::json::object event) = nullptr;
  /// The chat was made by the engine for a subagent job or a worker assignment.
  bool internal_agent = false;
  /// The turn retrieves and records no project memory.
  bool project_memory_off = false;
};

/// The definition the turn offers under `name`, the first of that name; none
/// when it offers no such tool.
const boost::json::value* offered_definition(const boost::json::array& tools, std::string_view name);

}  // namespace brackmoor::core
