// The units' order from their declarations: each after the units of
// earlier phases and after what provides its needs and what it may use,
// ties by name, and the refusals of declarations that give no order. And the engine's own units open and
// close in the order engine/units.txt holds, so that a change of either is
// a reviewed change of that file.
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

/// `unit` declared in `phase`.
UnitSpec in_phase(UnitSpec unit, UnitPhase phase) {
  unit.phase = phase;
  return unit;
}

TEST(UnitOrder, EachUnitOpensAfterEarlierPhasesAndWhatItNeedsOrMayUseAndOtherwiseByName) {
  const UnitSpec start{.name = kStartUnit, .open = {}, .provides = services<FromStart>()};
  struct Case {
    const char* label;
    std::vector<UnitSpec> listed;
    // The opening order's names, or the refusal.
    std::variant<Names, std::string> expected;
  };
  const Case cases[] = {
      {"ties by name, whatever the list's order",
       {declared("c", {}, {}), declared("a", {}, {}), declared("b", {}, {})},
       Names{"a", "b", "c"}},
      {"names that differ in case",
       {declared("b", {}, {}), declared("a", {}, {}), declared("C", {}, {}), declared("A", {}, {})},
       Names{"A", "a", "b", "C"}},
      {"a need met by a unit later by name",
       {declared("reader", services<First>(), {}), declared("x", {}, {}), declared("writer", {}, services<First>()),
        declared("y", {}, {})},
       Names{"writer", "reader", "x", "y"}},
      {"a need of what the start provides",
       {declared("b", services<FromStart>(), {}), declared("a", {}, {})},
       Names{"a", "b"}},
      {"a may-use present, provided later by name",
       {declared("reader", {}, {}, services<Second>()), declared("writer", {}, services<Second>())},
       Names{"writer", "reader"}},
      {"a may-use absent",
       {declared("user", {}, {}, services<Second>()), declared("other", {}, {})},
       Names{"other", "user"}},
      {"a chain of needs",
       {declared("a", services<Second>(), {}), declared("b", services<First>(), services<Second>()),
        declared("c", {}, services<First>())},
       Names{"c", "b", "a"}},
      {"phases before names",
       {in_phase(declared("a", {}, {}), UnitPhase::Outward), declared("c", {}, {}),
        in_phase(declared("d", {}, {}), UnitPhase::Foundation), declared("b", {}, {})},
       Names{"d", "b", "c", "a"}},
      {"a need inside a phase",
       {in_phase(declared("a", services<First>(), {}), UnitPhase::Foundation),
        in_phase(declared("b", {}, services<First>()), UnitPhase::Foundation), declared("c", {}, {})},
       Names{"b", "a", "c"}},
      {"a need of a unit of a later phase",
       {in_phase(declared("a", services<First>(), {}), UnitPhase::Foundation), declared("b", {}, services<First>())},
       "The unit \"a\" of the phase \"foundation\" opens after \"b\" of the later phase \"services\"."},
      {"a may-use of a unit of a later phase",
       {declared("a", {}, {}, services<First>()), in_phase(declared("b", {}, services<First>()), UnitPhase::Outward)},
       "The unit \"a\" of the phase \"services\" opens after \"b\" of the later phase \"outward\"."},
      {"a close after a unit of an earlier phase",
       {in_phase(declared("a", {}, {}), UnitPhase::Foundation), declared("b", {}, {}, {}, {"a"})},
       "The unit \"a\" of the phase \"foundation\" would close before \"b\" of the later phase \"services\"."},
      {"a need nobody provides",
       {declared("a", {}, services<First>()), declared("reader", services<Second>(), {})},
       "The unit \"reader\" needs engine::(anonymous namespace)::Second, which no unit provides."},
      {"a cycle",
       {declared("free", {}, {}), declared("b", services<First>(), services<Second>()),
        declared("c", services<Second>(), services<Third>()), declared("a", services<Third>(), services<First>())},
       "The units \"a\", \"c\" and \"b\" wait on each other round in a circle to open."},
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

/// engine/units.txt as this build prints it: what "brackmoor_engine
/// --units" prints in a build with fault injection, which the other builds
/// print without that build's own unit. A change of a unit's declaration or
/// of either order is a change of that file, which the development build
/// writes anew (engine/CMakeLists.txt).
std::string checked_in_graph() {
  std::ifstream file(common::testing::source_file("engine/units.txt"));
  EXPECT_TRUE(file) << "engine/units.txt";
  std::stringstream copy;
  copy << file.rdbuf();
  std::string graph = copy.str();
#ifndef BRACKMOOR_FAULT_INJECTION
  const std::string fixture = "remote access fixture";
  const std::string block = "unit: " + fixture + "\n";
  if (const std::size_t at = graph.find(block); at != std::string::npos) {
    // The block runs on over its indented lines.
    std::size_t end = at + block.size();
    while (graph.compare(end, 2, "  ") == 0) end = graph.find('\n', end) + 1;
    graph.erase(at, end - at);
  }
  const std::string line = "  " + fixture + "\n";
  if (const std::size_t at = graph.find(line, graph.find("close order:\n")); at != std::string::npos) {
    graph.erase(at, line.size());
  }
#endif
  return graph;
}

/// The names of the units in the checked-in graph: those it lists as units
/// (the opening order), or those under "close order:" (the close order).
std::vector<std::string> checked_in_names(bool closing) {
  std::istringstream graph(checked_in_graph());
  std::vector<std::string> names;
  bool in_close_order = false;
  for (std::string line; std::getline(graph, line);) {
    if (line == "close order:") {
      in_close_order = true;
    } else if (!closing && line.starts_with("unit: ")) {
      names.push_back(line.substr(6));
    } else if (closing && in_close_order && line.starts_with("  ")) {
      names.push_back(line.substr(2));
    }
  }
  return names;
}

TEST(EngineUnitOrder, TheUnitsOpenInTheCheckedInOrder) {
  auto units = engine_unit_order();
  ASSERT_TRUE(units) << units.error().display();
  std::vector<std::string> opened;
  for (const UnitSpec& unit : *units) opened.emplace_back(unit.name);
  EXPECT_EQ(opened, checked_in_names(false));
}

TEST(EngineUnitOrder, TheUnitsCloseInTheCheckedInOrder) {
  auto units = engine_unit_order();
  ASSERT_TRUE(units) << units.error().display();
  std::vector<std::string> closed;
  for (std::size_t index : close_order(*units)) closed.emplace_back((*units)[index].name);
  EXPECT_EQ(closed, checked_in_names(true));
}

TEST(EngineUnitOrder, TheUnitsGraphIsTheCheckedInCopy) {
  // The development build writes it anew as the engine links; by hand:
  //   build-dev/engine/brackmoor_engine --units > engine/units.txt
  const testing::Printed printed = testing::printed_by(print_unit_graph);
  ASSERT_EQ(printed.code, 0);
  EXPECT_EQ(printed.text, checked_in_graph());
}

}  // namespace
}  // namespace brackmoor::engine
