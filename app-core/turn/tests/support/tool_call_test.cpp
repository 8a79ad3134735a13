/*
 * Prepares a running turn whose tool calls go to a scripted family and gives tests short ways to
 * make calls and read their traces. SetUp collects the units, opens the core, starts the turn and
 * puts a sink on it; call then goes through that sink. Stored results are noted by a host hook
 * under the fixture's mutex, while activities are read back from the message in the core.
 */
#include "app-core/turn/tests/support/tool_call_test.h"

#include "app-core/core/shell_command_check.h"
#include "common/json/json.h"

namespace brackmoor::core::testing {

namespace {

/// The traits the engine's command tools register: the known-failure check
/// before "run_command", and the results that may show a failure of the
/// command's environment.
Unit command_tools_unit(std::shared_ptr<ScriptedTools> family) {
  ToolFamilyRow row;
  row.tools = {ToolTraits{.name = "run_command", .records_environment = true, .pre_check = check_shell_command},
               ToolTraits{.name = "run_command_job", .records_environment = true},
               ToolTraits{.name = "command_status", .records_environment = true}, ToolTraits{.name = "command_stop"}};
  row.provider = std::move(family);
  Unit unit;
  unit.name = "command tools";
  unit.tool_families.push_back(std::move(row));
  return unit;
}

}  // namespace

void ToolCallTest::SetUp() {
  tools = family;
  // Replaces the list, so units a test adds belong in extra_units; the whole list has to stand
  // before open_turns opens the core.
  units = turn_units();
  units.insert(units.end(), extra_units.begin(), extra_units.end());
  units.push_back(command_tools_unit(family));
  core = open_turns();
  turn = running_turn(core);
  sink = std::make_shared<TurnSink>(turn);
  host->saved_changes.on_activity_detail_preview = [](bj::value&) -> Status { return {}; };
  host->tool_results.on_store_tool_result = [this](const std::string&, const std::string& tool,
                                                   const bj::value& result) -> Result<bj::value> {
    std::lock_guard lock(mutex_);
    stored_.push_back(tool);
    const std::string text = common::json::to_string(result);
    // The id counts the entry just pushed, so the first result is r1. A text of 50 bytes gives a
    // preview of 20 and "characters" 50.
    return bj::value(bj::object{{"id", "r" + std::to_string(stored_.size())},
                                {"tool", tool},
                                {"preview", text.substr(0, 20)},
                                {"characters", text.size()},
                                {"truncated", false}});
  };
}

void ToolCallTest::TearDown() { family->forget_calls(); }

std::string ToolCallTest::call(std::string name, std::string arguments) {
  return common::json::to_string(run(sink->call_host_tool(std::move(name), std::move(arguments), std::nullopt, "")));
}

std::vector<std::string> ToolCallTest::activities() {
  std::vector<std::string> out;
  const Message message = message_of(*core, "a1");
  // A message that has no activities yet gives an empty list, not a failure.
  if (!message.activities) return out;
  for (const auto& activity : *message.activities) {
    out.push_back(std::string(activity.at("title").as_string()) + ":" + std::string(activity.at("status").as_string()));
  }
  return out;
}

std::vector<std::string> ToolCallTest::stored_tools() {
  std::lock_guard lock(mutex_);
  return stored_;
}

}  // namespace brackmoor::core::testing
