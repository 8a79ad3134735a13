/*
 * Joins the core's commands and the units' rows into lookup tables, and answers lookups by name
 * from them. The build takes commands first, then host methods, then enters the window's host
 * methods among the requests, and last moves tool families, participants and hooks out of the
 * units. The first row it refuses ends the build with an error, so no partly filled tables are
 * handed out. Requests, host methods and turn tools are looked up by exact name before any prefix;
 * the pointers returned refer into the tables and are null when nothing matches.
 */
#include "app-core/core/unit_tables.h"

#include <algorithm>
#include <utility>

namespace brackmoor::core {

namespace {

// Also the answer for a row with an empty name or without a required handler, not only for a
// repeated name.
CoreError taken(std::string_view name) { return CoreError::invalid(kDuplicateRowText + std::string(name)); }

CoreError served_placeholder(std::string_view name) {
  return CoreError::invalid(kServedPlaceholderText + std::string(name));
}

/// The first prefix row, in registration order, that `name` starts with.
template <class Row>
const Row* find_prefixed(const std::vector<std::pair<std::string, Row>>& rows, std::string_view name) {
  // Order decides, not length: with "a." registered before "a.b.", the name "a.b.c" gets the row
  // of "a.".
  for (const auto& [prefix, row] : rows) {
    if (name.starts_with(prefix)) return &row;
  }
  return nullptr;
}

}  // namespace

// A row found here with a null handler is a host method's, since a core command without a handler
// is refused at the build.
const DispatchRow* UnitTables::find_request(std::string_view method) const {
  if (auto found = requests_.find(method); found != requests_.end()) return &found->second;
  return find_prefixed(request_prefixes_, method);
}

const HostMethodRow* UnitTables::find_host_method(std::string_view method) const {
  if (auto found = host_methods_.find(method); found != host_methods_.end()) return &found->second;
  for (const HostMethodRow& row : host_method_prefixes_) {
    if (method.starts_with(row.name)) return &row;
  }
  return nullptr;
}

// A prefix row is listed once as its bare prefix, not as the names it would match.
std::vector<std::string> UnitTables::request_names() const {
  std::vector<std::string> names;
  names.reserve(requests_.size() + request_prefixes_.size());
  for (const auto& [name, row] : requests_) names.push_back(name);
  for (const auto& [prefix, row] : request_prefixes_) names.push_back(prefix);
  return names;
}

const TurnToolRow* UnitTables::find_turn_tool(std::string_view name) const {
  if (auto found = turn_tools_.find(name); found != turn_tools_.end()) return &found->second;
  for (const TurnToolRow& row : turn_tool_prefixes_) {
    if (name.starts_with(row.name)) return &row;
  }
  return nullptr;
}

// Family tools match by their exact name only; there is no prefix fallback here.
const ToolTraits* UnitTables::find_tool(std::string_view name) const {
  auto found = tools_.find(name);
  return found == tools_.end() ? nullptr : &found->second;
}

Result<std::shared_ptr<const UnitTables>> build_unit_tables(std::vector<CommandRow> core_commands,
                                                                      std::vector<Unit> units) {
  auto tables = std::make_shared<UnitTables>();
  auto add_command = [&](const CommandRow& row) -> Status {
    if (row.name.empty() || !row.handler) return std::unexpected(taken(row.name));
    // Core commands and unit commands share this one map, so a unit cannot replace a core command.
    if (!tables->requests_.try_emplace(std::string(row.name), DispatchRow{row.gates, row.handler}).second) {
      return std::unexpected(taken(row.name));
    }
    return {};
  };
  for (const CommandRow& row : core_commands) {
    if (auto added = add_command(row); !added) return std::unexpected(added.error());
  }
  for (const Unit& unit : units) {
    for (const CommandRow& row : unit.commands) {
      if (auto added = add_command(row); !added) return std::unexpected(added.error());
    }
  }

  // Host methods: placeholders first, so that a unit's row that serves
  // a placeholder's name is refused as such wherever either stands.
  std::vector<const HostMethodRow*> ordered;
  for (const Unit& unit : units) {
    for (const HostMethodRow& row : unit.host_methods) {
      if (row.placeholder) ordered.push_back(&row);
    }
  }
  for (const Unit& unit : units) {
    for (const HostMethodRow& row : unit.host_methods) {
      if (!row.placeholder) ordered.push_back(&row);
    }
  }
  for (const HostMethodRow* row : ordered) {
    // An empty prefix would match every name, so it must not get into the tables.
    if (row->name.empty()) return std::unexpected(taken(row->name));
    const HostMethodRow* same = nullptr;
    // Exact and prefix rows are kept apart and compared only with their own kind, so an exact "x"
    // and a prefix "x" can stand side by side.
    if (row->match == NameMatch::Prefix) {
      auto& prefixes = tables->host_method_prefixes_;
      auto same_name = [&](const HostMethodRow& r) { return r.name == row->name; };
      auto found = std::find_if(prefixes.begin(), prefixes.end(), same_name);
      if (found != prefixes.end()) {
        same = &*found;
      } else {
        prefixes.push_back(*row);
      }
    } else {
      auto [slot, inserted] = tables->host_methods_.try_emplace(std::string(row->name), *row);
      if (!inserted) same = &slot->second;
    }
    if (!same) continue;
    if (same->placeholder && !row->placeholder) return std::unexpected(served_placeholder(row->name));
    // Reached by two placeholders of one name as well as by two serving rows.
    return std::unexpected(taken(row->name));
  }
  // The window's host methods are request names beside the core commands.
  for (const auto& [name, row] : tables->host_methods_) {
    // An internal method stays out of the requests, so it may share its name with a core command,
    // and a request lookup never yields its row.
    if (row.reach != HostMethodReach::Window) continue;
    // Fails when a core command already holds the name; the null handler marks the request as the
    // host's.
    if (!tables->requests_.try_emplace(name, DispatchRow{row.gates, nullptr}).second) {
      return std::unexpected(taken(name));
    }
  }
  for (const HostMethodRow& row : tables->host_method_prefixes_) {
    if (row.reach == HostMethodReach::Window) {
      // Not compared with the exact requests: a command whose name starts with this prefix is
      // still found first.
      tables->request_prefixes_.emplace_back(std::string(row.name), DispatchRow{row.gates, nullptr});
    }
  }

  // A participant's tools, indexed by name; a name given twice refuses the start.
  auto add_turn_tools = [&](const TurnParticipant& participant) -> Status {
    for (const TurnToolRow& row : participant.tools) {
      if (row.name.empty() || !row.handler) return std::unexpected(taken(row.name));
      if (row.match == NameMatch::Prefix) {
        auto& prefixes = tables->turn_tool_prefixes_;
        if (std::any_of(prefixes.begin(), prefixes.end(), [&](const TurnToolRow& r) { return r.name == row.name; })) {
          return std::unexpected(taken(row.name));
        }
        prefixes.push_back(row);
      } else if (!tables->turn_tools_.try_emplace(std::string(row.name), row).second) {
        return std::unexpected(taken(row.name));
      }
    }
    return {};
  };
  for (Unit& unit : units) {
    for (ToolFamilyRow& family : unit.tool_families) {
      // The traits are copied under each tool's name before the family is moved below; names must
      // be unique across the families of every unit.
      for (const ToolTraits& tool : family.tools) {
        if (tool.name.empty() || !tables->tools_.try_emplace(tool.name, tool).second) {
          return std::unexpected(taken(tool.name));
        }
      }
      tables->families_.push_back(std::move(family));
    }
    for (TurnParticipant& participant : unit.turn_participants) {
      // Must come before the move, which takes the tool rows along with the participant.
      if (auto added = add_turn_tools(participant); !added) return std::unexpected(added.error());
      tables->participants_.push_back(std::move(participant));
    }
    // Pushed for each unit, even with empty hooks, so the list keeps the order of the units.
    tables->hooks_.push_back(std::move(unit.hooks));
  }
  return std::shared_ptr<const UnitTables>(std::move(tables));
}

}  // namespace brackmoor::core
