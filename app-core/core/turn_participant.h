// What a unit does inside a chat turn: the tools that the turn's tool step
// hands to it with the turn itself, instead of to the tool registry. The
// tables gather every unit's participants in the order of the unit list.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "app-core/core/name_match.h"
#include "app-core/core/turn_view.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// A refusal of a call that depends on the turn alone; null lets the call pass.
using TurnToolGate = const char* (*)(const TurnView& turn);
/// A tool's work once its gates, the offered check and its schema passed;
/// `cancel` is the call's own scope.
using TurnToolHandler = Task<Result<bj::value>> (*)(const TurnView& turn, std::string name, bj::object args,
                                                    CancelHandle cancel);

/// A tool served with the turn itself. A name without a row goes to the tool registry.
struct TurnToolRow {
  std::string_view name;
  NameMatch match = NameMatch::Exact;
  /// Refuses the call before its arguments are read.
  TurnToolGate gate_before_arguments = nullptr;
  /// Refuses the call once its arguments are read, before the offered check.
  TurnToolGate gate = nullptr;
  TurnToolHandler handler = nullptr;
  /// The result is saved among the chat's tool results.
  bool saves_result = true;
};

/// One unit's part in the chat turns. Its tools' names are literals: the
/// tables keep views of them for the engine's life.
struct TurnParticipant {
  /// What takes part, for whoever reads the unit and its tests.
  std::string_view name;
  std::vector<TurnToolRow> tools;
};

}  // namespace brackmoor::core
