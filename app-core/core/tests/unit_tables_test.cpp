/*
 * Tests build_unit_tables, which merges the core's own command rows and a list of units into one
 * set of look-up tables, or refuses the whole list with an error. Small helpers make rows and
 * units with just the fields a test cares about. The tests move their units into a build, then
 * check either the look-ups of the result or the text of the refusal. Tables of cases pin down
 * exact and prefix matching, repeated names and placeholders.
 */
#include "app-core/core/unit_tables.h"

#include "app-core/core/tool_provider.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

CoreAnswerTask answer_nothing(CommandCall) { co_return common::json::OutgoingValue(bj::value(nullptr)); }

CommandRow command(std::string_view name) { return CommandRow{.name = name, .gates = {}, .handler = answer_nothing}; }

// Sets no handler: the build accepts host rows without one, so name, placeholder, match and reach
// alone decide the outcomes of the tests that use it as it is.
HostMethodRow method(std::string_view name, bool placeholder = false, NameMatch match = NameMatch::Exact,
                     HostMethodReach reach = HostMethodReach::Window) {
  HostMethodRow row;
  row.name = name;
  row.placeholder = placeholder;
  row.match = match;
  row.reach = reach;
  return row;
}

Unit unit(std::string_view name) {
  Unit unit;
  unit.name = name;
  return unit;
}

TEST(UnitTablesTest, CommandsHostMethodsAndPrefixesAreFoundByTheirNames) {
  Unit first = unit("first");
  first.commands.push_back(command("alpha"));
  first.host_methods.push_back(method("pick-thing"));
  first.host_methods.push_back(method("shared-browser:", false, NameMatch::Prefix));
  first.host_methods.push_back(method("core:inner", false, NameMatch::Exact, HostMethodReach::Internal));
  // "state" comes from the core's own rows and "alpha" from the unit; both must be found through
  // the same find_request.
  auto tables = build_unit_tables({command("state")}, {std::move(first)});
  ASSERT_TRUE(tables) << tables.error().display();

  struct Case {
    std::string_view name;
    bool request;
    bool command;
    bool host_method;
  };
  // Names match by case and to the last character, so "Alpha" and "alpha " find nothing.
  // "shared-browser:layout" falls under the prefix row, but "shared-browser" lacks the colon and
  // does not. The internal row "core:inner" is found as a host method and not as a request.
  for (const Case& c : {Case{"state", true, true, false}, Case{"alpha", true, true, false},
                        Case{"pick-thing", true, false, true}, Case{"shared-browser:layout", true, false, true},
                        Case{"shared-browser", false, false, false}, Case{"core:inner", false, false, true},
                        Case{"Alpha", false, false, false}, Case{"alpha ", false, false, false}}) {
    const DispatchRow* row = (*tables)->find_request(c.name);
    EXPECT_EQ(row != nullptr, c.request) << c.name;
    // A request row that stands for a host method must carry no command, so the two kinds can be
    // told apart.
    if (row) {
      EXPECT_EQ(row->command != nullptr, c.command) << c.name;
    }
    EXPECT_EQ((*tables)->find_host_method(c.name) != nullptr, c.host_method) << c.name;
  }
}

TEST(UnitTablesTest, ANameTakenTwiceOrAPlaceholderThatAUnitServesRefusesTheStart) {
  struct Case {
    const char* label;
    std::vector<CommandRow> core;
    std::vector<HostMethodRow> first;
    std::vector<HostMethodRow> second;
    std::vector<CommandRow> second_commands;
    std::optional<std::string> refusal;
  };
  const std::string taken = kDuplicateRowText;
  const std::string served = kServedPlaceholderText;
  const HostMethodRow prefix = method("p:", false, NameMatch::Prefix);
  const HostMethodRow prefix_placeholder = method("p:", true, NameMatch::Prefix);
  // The expected text is a fixed lead followed by the clashing name. Two real rows or two
  // placeholders of one name give the taken text; a placeholder and a real row give the served
  // text, whichever comes first. "p:one" beside the prefix placeholder "p:" is accepted, because
  // the two names differ even though one lies under the other.
  const std::vector<Case> cases = {
      {"command twice", {command("send")}, {}, {}, {command("send")}, taken + "send"},
      {"host method beside a command", {command("send")}, {method("send")}, {}, {}, taken + "send"},
      {"host method twice", {}, {method("pick-thing")}, {method("pick-thing")}, {}, taken + "pick-thing"},
      {"placeholder served", {}, {method("pick-thing", true)}, {method("pick-thing")}, {}, served + "pick-thing"},
      {"placeholder after the row that serves it", {}, {method("pick-thing")}, {method("pick-thing", true)}, {},
       served + "pick-thing"},
      {"placeholder twice", {}, {method("pick-thing", true)}, {method("pick-thing", true)}, {}, taken + "pick-thing"},
      {"prefix twice", {}, {prefix}, {prefix}, {}, taken + "p:"},
      {"prefix placeholder served", {}, {prefix_placeholder}, {prefix}, {}, served + "p:"},
      {"prefix placeholder after the row that serves it", {}, {prefix}, {prefix_placeholder}, {}, served + "p:"},
      {"a name under a prefix placeholder", {}, {prefix_placeholder}, {method("p:one")}, {}, std::nullopt},
      {"placeholders and rows of other names", {}, {method("pick-thing", true), prefix_placeholder},
       {method("pick-other"), method("q:", false, NameMatch::Prefix)}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Unit first = unit("first");
    first.host_methods = c.first;
    Unit second = unit("second");
    second.host_methods = c.second;
    second.commands = c.second_commands;
    auto tables = build_unit_tables(c.core, {std::move(first), std::move(second)});
    if (c.refusal) {
      // The error may only be read when there are no tables, so the test stops here if the build
      // succeeded.
      ASSERT_FALSE(tables) << c.label;
      EXPECT_EQ(tables.error().kind(), common::CoreErrorKind::Invalid) << c.label;
      EXPECT_EQ(tables.error().display(), *c.refusal) << c.label;
    } else {
      EXPECT_TRUE(tables) << c.label;
    }
  }
}

TEST(UnitTablesTest, APlaceholderAndAUnitsRowServeBesideEachOtherWithTheirOwnGates) {
  Unit waiting = unit("waiting");
  HostMethodRow placeholder = method("pick-later", true);
  // Each of the two rows sets a different gate, so the checks below can tell that find_request
  // hands back the gates of the row asked for.
  placeholder.gates.before_ready = BeforeReady::Yes;
  waiting.host_methods.push_back(placeholder);
  Unit serving = unit("serving");
  HostMethodRow real = method("pick-thing");
  real.gates.update = UpdateGate::Status;
  real.handler = [](bj::object, HostActionContext) -> Task<Result<HostActionOutcome>> { co_return HostActionOutcome{}; };
  serving.host_methods.push_back(real);
  auto tables = build_unit_tables({}, {std::move(serving), std::move(waiting)});
  ASSERT_TRUE(tables);
  const HostMethodRow* row = (*tables)->find_host_method("pick-thing");
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->placeholder);
  EXPECT_TRUE(row->handler);
  EXPECT_EQ((*tables)->find_request("pick-thing")->gates.update, UpdateGate::Status);
  // A placeholder is still found by its name; its flag and its empty handler tell it from a served
  // method.
  const HostMethodRow* held = (*tables)->find_host_method("pick-later");
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->placeholder);
  EXPECT_FALSE(held->handler);
  EXPECT_EQ((*tables)->find_request("pick-later")->gates.before_ready, BeforeReady::Yes);
}

// Lists no tools and fails each call. "write_it" is found below all the same, so the tables take
// tool names from a family's traits and not from definitions().
class NoTools final : public ToolProvider {
 public:
  bj::array definitions(const ToolScope&) override { return {}; }
  Task<Result<ToolOutcome>> call(std::string, bj::value, ToolCallContext) override {
    co_return std::unexpected(CoreError::invalid("none"));
  }
};

TEST(UnitTablesTest, ToolsFamiliesRolesAndHooksKeepTheListOrderAndRefuseRepeats) {
  auto provider = std::make_shared<NoTools>();
  Unit first = unit("first");
  first.tool_families.push_back({{ToolTraits{.name = "read_it"}}, provider});
  first.hooks.release_chat = [](std::string) -> Task<void> { co_return; };
  Unit second = unit("second");
  // Both families share one provider, which does not count as a repeat; it is the tool names that
  // have to differ.
  second.tool_families.push_back({{ToolTraits{.name = "write_it", .read_only = false, .needs_approval = true}}, provider});
  auto tables = build_unit_tables({}, {std::move(first), std::move(second)});
  ASSERT_TRUE(tables);
  ASSERT_EQ((*tables)->tool_families().size(), 2u);
  EXPECT_EQ((*tables)->tool_families()[0].tools[0].name, "read_it");
  // There is a hooks entry for each unit, even for one that sets no hook, so entry 1 belongs to
  // the second unit and its release_chat is empty.
  ASSERT_EQ((*tables)->hooks().size(), 2u);
  EXPECT_TRUE((*tables)->hooks()[0].release_chat);
  EXPECT_FALSE((*tables)->hooks()[1].release_chat);
  ASSERT_NE((*tables)->find_tool("write_it"), nullptr);
  EXPECT_FALSE((*tables)->find_tool("write_it")->read_only);
  // Tools are found by their whole name: "write" is only the start of "write_it".
  EXPECT_EQ((*tables)->find_tool("write"), nullptr);

  // New units are needed here, since the first two were moved into the earlier build.
  Unit again = unit("again");
  again.tool_families.push_back({{ToolTraits{.name = "read_it"}}, provider});
  Unit once = unit("once");
  once.tool_families.push_back({{ToolTraits{.name = "read_it"}}, provider});
  auto repeated = build_unit_tables({}, {std::move(once), std::move(again)});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().display(), std::string(kDuplicateRowText) + "read_it");
}

Task<Result<bj::value>> serve_nothing(const TurnView&, std::string, bj::object, CancelHandle) { co_return bj::value(); }

TurnParticipant participant(std::string_view name, std::vector<TurnToolRow> tools) {
  return TurnParticipant{.name = name, .tools = std::move(tools), .begin = {}};
}

TEST(UnitTablesTest, TurnParticipantsKeepTheListOrderAndTheirToolsRefuseRepeats) {
  Unit first = unit("first");
  first.turn_participants.push_back(
      participant("agents", {{.name = "agent_", .match = NameMatch::Prefix, .handler = serve_nothing},
                             {.name = "worker_wait", .handler = serve_nothing}}));
  Unit second = unit("second");
  second.turn_participants.push_back(participant("memory", {}));
  // The middle unit has no participants and leaves no gap: "memory" directly follows "agents".
  auto tables = build_unit_tables({}, {std::move(first), unit("none"), std::move(second)});
  ASSERT_TRUE(tables) << tables.error().display();
  ASSERT_EQ((*tables)->turn_participants().size(), 2u);
  EXPECT_EQ((*tables)->turn_participants()[0].name, "agents");
  EXPECT_EQ((*tables)->turn_participants()[1].name, "memory");
  // An empty second text stands for no row. "agent_" matches the prefix with nothing after it,
  // while "agent" is too short; "worker_" is only the start of the exact name "worker_wait".
  for (const auto& [name, found] : {std::pair<std::string_view, std::string_view>{"agent_spawn", "agent_"},
                                    {"agent_", "agent_"},
                                    {"worker_wait", "worker_wait"},
                                    {"worker_", ""},
                                    {"agent", ""}}) {
    const TurnToolRow* row = (*tables)->find_turn_tool(name);
    EXPECT_EQ(row ? row->name : std::string_view(), found) << name;
  }

  struct Case {
    const char* label;
    std::vector<TurnToolRow> first;
    std::vector<TurnToolRow> second;
    std::string taken;
  };
  // The last case repeats nothing: a turn tool without a handler is refused with the same lead
  // text, followed by its own name. Host method rows, by contrast, are accepted without a handler.
  const Case cases[] = {
      {"exact twice",
       {{.name = "worker_wait", .handler = serve_nothing}},
       {{.name = "worker_wait", .handler = serve_nothing}},
       "worker_wait"},
      {"prefix twice",
       {{.name = "agent_", .match = NameMatch::Prefix, .handler = serve_nothing}},
       {{.name = "agent_", .match = NameMatch::Prefix, .handler = serve_nothing}},
       "agent_"},
      {"no handler", {{.name = "idle"}}, {}, "idle"},
  };
  for (const Case& c : cases) {
    Unit one = unit("one");
    one.turn_participants.push_back(participant("one", c.first));
    Unit two = unit("two");
    two.turn_participants.push_back(participant("two", c.second));
    auto refused = build_unit_tables({}, {std::move(one), std::move(two)});
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error().display(), kDuplicateRowText + c.taken) << c.label;
  }
}

}  // namespace
}  // namespace brackmoor::core
