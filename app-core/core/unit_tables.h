// The tables built once at start from the core's own commands and the
// engine's ordered list of units, read-only afterwards: the
// dispatcher's request names, the host methods, the tool traits, the tool
// families in registration order, the turn participants with their tools
// and the lifecycle hooks.
// A name given twice refuses the start, and so does a unit's host
// method that serves a placeholder's name: the placeholder must go.
#pragma once

#include "app-core/core/unit.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core {

/// The refusal of a start whose rows name one request, host method or tool twice.
inline constexpr const char* kDuplicateRowText = "A subsystem registered a name that is already taken: ";
/// The refusal of a start where a unit serves a name that a placeholder row still holds.
inline constexpr const char* kServedPlaceholderText = "A subsystem serves a name that still has a placeholder row: ";

/// One name the dispatcher serves: a core command, or a host method handed
/// to the desktop host.
struct DispatchRow {
  RequestGates gates;
  /// The core command's handler; none for a host method.
  CommandHandler command = nullptr;
};

class UnitTables {
 public:
  /// The dispatcher's row for a request name: exact names first, then the
  /// prefix rows; none for an unknown name.
  const DispatchRow* find_request(std::string_view method) const;
  /// The host method of that name (internal actions included), exact names
  /// first, then the prefix rows.
  const HostMethodRow* find_host_method(std::string_view method) const;
  /// The traits of a registered tool.
  const ToolTraits* find_tool(std::string_view name) const;
  /// The tool families in the order of the unit list.
  const std::vector<ToolFamilyRow>& tool_families() const { return families_; }
  /// The tool a turn participant serves under this name, exact names first,
  /// then the prefix rows; none for any other name.
  const TurnToolRow* find_turn_tool(std::string_view name) const;
  /// The turn participants in the order of the unit list.
  const std::vector<TurnParticipant>& turn_participants() const { return participants_; }
  /// The hooks in the order of the unit list.
  const std::vector<LifecycleHooks>& hooks() const { return hooks_; }
  /// Every request name served exactly, in name order, then the prefixes of
  /// the prefix rows in their order: what a front end may ask for.
  std::vector<std::string> request_names() const;

  friend Result<std::shared_ptr<const UnitTables>> build_unit_tables(std::vector<CommandRow> core_commands,
                                                                               std::vector<Unit> units);

 private:
  std::map<std::string, DispatchRow, std::less<>> requests_;
  std::vector<std::pair<std::string, DispatchRow>> request_prefixes_;
  std::map<std::string, HostMethodRow, std::less<>> host_methods_;
  std::vector<HostMethodRow> host_method_prefixes_;
  std::map<std::string, ToolTraits, std::less<>> tools_;
  std::vector<ToolFamilyRow> families_;
  std::vector<TurnParticipant> participants_;
  std::map<std::string, TurnToolRow, std::less<>> turn_tools_;
  std::vector<TurnToolRow> turn_tool_prefixes_;
  std::vector<LifecycleHooks> hooks_;
};

/// The tables of the core's own commands and the units, in their
/// order; Invalid kDuplicateRowText with the name when a name (a turn
/// participant's tool's too) is taken twice, Invalid kServedPlaceholderText
/// with the name when a unit's host method has the name of a
/// placeholder row.
Result<std::shared_ptr<const UnitTables>> build_unit_tables(std::vector<CommandRow> core_commands,
                                                                      std::vector<Unit> units);

}  // namespace brackmoor::core
