// The engine's own units open and close in the order the start and the
// shutdown give: the whole order of each, name by name, so that a change of
// either is a reviewed change of this file.
#include "engine/subsystems.h"
#include "engine/unit_opening.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace brackmoor::engine {
namespace {

using Names = std::vector<std::string_view>;

/// `names` without the fault-injection builds' own unit when this build has none.
Names in_this_build(Names names) {
#ifndef BRACKMOOR_FAULT_INJECTION
  std::erase(names, std::string_view("remote access fixture"));
#endif
  return names;
}

TEST(EngineUnitOrder, TheUnitsOpenInTheStartsOrder) {
  Names opened;
  for (const UnitRow& row : engine_units()) opened.push_back(row.name);
  EXPECT_EQ(opened, in_this_build({"credentials",
                                   "record stores",
                                   "chat search",
                                   "native helpers",
                                   "environment",
                                   "saved changes",
                                   "pickers",
                                   "usage costs",
                                   "local history",
                                   "git",
                                   "file tools",
                                   "secrets vault",
                                   "saved-secret actions",
                                   "cloud storage",
                                   "desktop chain",
                                   "command jobs",
                                   "project work board",
                                   "Claude Code detection",
                                   "MCP servers",
                                   "model catalogue",
                                   "provider program bridges",
                                   "terminal sessions",
                                   "media",
                                   "platform discovery",
                                   "Codex sign-in",
                                   "app lock",
                                   "pets",
                                   "account limits",
                                   "update",
                                   "browser",
                                   "subagents",
                                   "project memory",
                                   "environment receipts",
                                   "chat search command",
                                   "usage reports",
                                   "remote access fixture",
                                   "remote access"}));
}

TEST(EngineUnitOrder, TheUnitsCloseInTheShutdownsOrder) {
  const std::vector<UnitRow> units = engine_units();
  Names closed;
  for (std::size_t index : close_order(units)) closed.push_back(units[index].name);
  EXPECT_EQ(closed, in_this_build({"remote access",
                                   "remote access fixture",
                                   "usage reports",
                                   "chat search command",
                                   "environment receipts",
                                   "project memory",
                                   "subagents",
                                   "browser",
                                   "app lock",
                                   "pets",
                                   "account limits",
                                   "Codex sign-in",
                                   "platform discovery",
                                   "media",
                                   "provider program bridges",
                                   "model catalogue",
                                   "MCP servers",
                                   "Claude Code detection",
                                   "project work board",
                                   "command jobs",
                                   "update",
                                   "terminal sessions",
                                   "desktop chain",
                                   "cloud storage",
                                   "saved-secret actions",
                                   "secrets vault",
                                   "file tools",
                                   "git",
                                   "local history",
                                   "usage costs",
                                   "pickers",
                                   "saved changes",
                                   "environment",
                                   "native helpers",
                                   "chat search",
                                   "record stores",
                                   "credentials"}));
}

}  // namespace
}  // namespace brackmoor::engine
