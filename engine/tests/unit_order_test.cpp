// The units' order from their declarations: each after what provides its
// needs and what it may use, ties in the list's order, and the refusals of
// declarations that give no order. And the engine's own units open and
// close in the order the start and the shutdown give: the whole order of
// each, name by name, so that a change of either is a reviewed change of
// this file.
#include "common/testing/source_file.h"
#include "engine/tests/support/engine_test_support.h"
#include "engine/unit_list.h"
#include "engine/unit_opening.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brackmoor::engine {
namespace {

using Names = std::vector<std::string_view>;

/// Services the test units provide and need.
struct First {};
struct Second {};
struct Third {};
/// A service the start provides.
struct FromStart {};

UnitSpec declared(std::string_view name, std::vector<ServiceKey> needs, std::vector<ServiceKey> provides,
                  std::vector<ServiceKey> may_use = {}, std::vector<std::string_view> closes_after = {}) {
  return {.name = name,
          .open = {},
          .needs = std::move(needs),
          .may_use = std::move(may_use),
          .provides = std::move(provides),
          .closes_after = std::move(closes_after)};
}

TEST(UnitOrder, EachUnitOpensAfterWhatItNeedsOrMayUseAndOtherwiseInTheListsOrder) {
  const UnitSpec start{.name = kStartUnit, .open = {}, .provides = services<FromStart>()};
  struct Case {
    const char* label;
    std::vector<UnitSpec> listed;
    // The opening order's names, or the refusal.
    std::variant<Names, std::string> expected;
  };
  const Case cases[] = {
      {"ties kept in the list's order",
       {declared("c", {}, {}), declared("a", {}, {}), declared("b", {}, {})},
       Names{"c", "a", "b"}},
      {"a need met by a unit listed later",
       {declared("reader", services<First>(), {}), declared("x", {}, {}), declared("greeter", {}, services<First>()),
        declared("y", {}, {})},
       Names{"x", "greeter", "reader", "y"}},
      {"a need of what the start provides",
       {declared("a", {}, {}), declared("b", services<FromStart>(), {})},
       Names{"a", "b"}},
      {"a may-use present, provided later",
       {declared("user", {}, {}, services<Second>()), declared("provider", {}, services<Second>())},
       Names{"provider", "user"}},
      {"a may-use absent",
       {declared("user", {}, {}, services<Second>()), declared("other", {}, {})},
       Names{"user", "other"}},
      {"a chain of needs",
       {declared("c", services<Second>(), {}), declared("b", services<First>(), services<Second>()),
        declared("a", {}, services<First>())},
       Names{"a", "b", "c"}},
      {"a need nobody provides",
       {declared("a", {}, services<First>()), declared("reader", services<Second>(), {})},
       "The unit \"reader\" needs engine::(anonymous namespace)::Second, which no unit provides."},
      {"a cycle",
       {declared("free", {}, {}), declared("b", services<First>(), services<Second>()),
        declared("c", services<Second>(), services<Third>()), declared("a", services<Third>(), services<First>())},
       "The units \"b\", \"a\" and \"c\" wait on each other round in a circle to open."},
      {"a unit that needs what it provides",
       {declared("a", services<First>(), services<First>())},
       "The unit \"a\" waits on itself to open."},
      {"a cycle of closes",
       {declared("a", {}, {}, {}, {"b"}), declared("b", {}, {}, {}, {"a"})},
       "The units \"a\" and \"b\" wait on each other round in a circle to close."},
      {"an unknown name to close after",
       {declared("a", {}, {}), declared("b", {}, {}, {}, {"gone"})},
       "The unit \"b\" closes after \"gone\", which is no unit."},
      {"the start's name to close after",
       {declared("a", {}, {}, {}, {std::string_view(kStartUnit)})},
       "The unit \"a\" closes after \"engine start\", which is no unit."},
      {"a name twice",
       {declared("a", {}, {}), declared("a", {}, {})},
       "The unit \"a\" is declared twice."},
      {"a service two units provide",
       {declared("a", {}, services<First>()), declared("b", {}, services<First>())},
       "The units \"a\" and \"b\" both provide engine::(anonymous namespace)::First."},
      {"a service a unit provides beside the start",
       {declared("a", {}, services<FromStart>())},
       "The units \"engine start\" and \"a\" both provide engine::(anonymous namespace)::FromStart."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto ordered = order_units(c.listed, start);
    if (const auto* names = std::get_if<Names>(&c.expected)) {
      ASSERT_TRUE(ordered) << ordered.error().display();
      Names opened;
      for (const UnitSpec& unit : *ordered) opened.push_back(unit.name);
      EXPECT_EQ(opened, *names);
    } else {
      ASSERT_FALSE(ordered);
      EXPECT_EQ(ordered.error().kind(), common::CoreErrorKind::Invalid);
      EXPECT_EQ(ordered.error().display(), std::get<std::string>(c.expected));
    }
  }
}

/// `names` without the fault-injection builds' own unit when this build has none.
Names in_this_build(Names names) {
#ifndef BRACKMOOR_FAULT_INJECTION
  std::erase(names, std::string_view("remote access fixture"));
#endif
  return names;
}

TEST(EngineUnitOrder, TheUnitsOpenInTheStartsOrder) {
  auto units = engine_unit_order();
  ASSERT_TRUE(units) << units.error().display();
  Names opened;
  for (const UnitSpec& unit : *units) opened.push_back(unit.name);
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
  auto units = engine_unit_order();
  ASSERT_TRUE(units) << units.error().display();
  Names closed;
  for (std::size_t index : close_order(*units)) closed.push_back((*units)[index].name);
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

TEST(EngineUnitOrder, TheUnitsGraphIsTheCheckedInCopy) {
  // engine/units.txt is what "brackmoor_engine --units" prints in a build
  // with fault injection; a change of a unit's declaration or of the order
  // is a change of that file. Write it anew with:
  //   build-dev/engine/brackmoor_engine --units > engine/units.txt
  const testing::Printed printed = testing::printed_by(print_unit_graph);
  ASSERT_EQ(printed.code, 0);
  std::ifstream file(common::testing::source_file("engine/units.txt"));
  ASSERT_TRUE(file) << "engine/units.txt";
  std::stringstream copy;
  copy << file.rdbuf();
  std::string expected = copy.str();
#ifndef BRACKMOOR_FAULT_INJECTION
  // The fault-injection builds' own unit, which other builds have not.
  const std::string fixture = "unit: remote access fixture\n";
  const std::size_t at = expected.find(fixture);
  ASSERT_NE(at, std::string::npos);
  expected.erase(at, expected.find("unit: ", at + fixture.size()) - at);
#endif
  EXPECT_EQ(printed.text, expected);
}

}  // namespace
}  // namespace brackmoor::engine
