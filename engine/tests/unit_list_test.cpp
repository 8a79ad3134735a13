// The engine started over its own units and test units of its own: their
// command, host method and tool family answer through the dispatcher and
// the registry, their hooks run in the list's order, a unit reaches what an
// earlier one provided and opens after the unit that provides what it needs,
// a need nobody met, a service reached for without being declared or a name
// already taken refuses the start, the units close in the reverse of their
// opening order, and the engine's own list serves no name that a placeholder
// still holds.
#include "engine/engine_application.h"

#include "app-core/core/action_host.h"
#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/requests.h"
#include "app-core/core/unit_tables.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "engine/method_list.h"
#include "engine/tests/support/engine_test_support.h"
#include "engine/tests/support/fake_tool_family.h"
#include "engine/unit_list.h"
#include "engine/unit_opening.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::engine {
namespace {

namespace json = common::json;
using Calls = std::vector<std::string>;

/// What the test units' hooks and host method saw, in order; the hooks
/// run on the run time's threads.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  Calls taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  Calls calls_;
};

core::CoreAnswerTask echo_command(core::CommandCall call) {
  bj::object answer{{"echo", call.args}};
  co_return json::OutgoingValue(bj::value(std::move(answer)));
}

Task<Result<core::HostActionOutcome>> greet_action(std::shared_ptr<CallLog> log, bj::object args) {
  log->add("greet " + json::to_string(args));
  co_return core::HostActionOutcome{.value = bj::value("hello"), .effects = {}};
}

Task<Status> record_lock(std::shared_ptr<CallLog> log, std::string name) {
  log->add(name + " locked");
  co_return Status{};
}

Task<void> record_shutdown(std::shared_ptr<CallLog> log, std::string name) {
  log->add(name + " ended");
  co_return;
}

/// A test unit whose lock and shutdown hooks record its name.
core::Unit recording_unit(std::shared_ptr<CallLog> log, std::string name) {
  core::Unit unit;
  unit.name = "test";
  unit.hooks.lock = [log, name] { return record_lock(log, name); };
  unit.hooks.shutdown = [log, name] { return record_shutdown(log, name); };
  return unit;
}

/// The first test unit: its hooks, the command "test-echo", the host
/// method "test-greet" and the tool family of "test_tool".
/// A unit of the test list whose opening is `open`, declaring `needs` and `provides`.
template <class Open>
UnitSpec unit_row(std::string_view name, Open open, std::vector<ServiceKey> needs = {},
                  std::vector<ServiceKey> provides = {}) {
  return UnitSpec{.name = name,
                  .open = [open](const UnitContext& context) -> Task<Result<core::Unit>> {
                    co_return open(context);
                  },
                  .needs = std::move(needs),
                  .provides = std::move(provides)};
}

UnitSpec serving_unit(std::shared_ptr<CallLog> log, std::shared_ptr<testing::FakeToolFamily> family) {
  return unit_row("first", [log, family](const UnitContext&) -> Result<core::Unit> {
    core::Unit unit = recording_unit(log, "first");
    unit.commands.push_back(core::CommandRow{.name = "test-echo", .gates = {}, .handler = echo_command});
    core::HostMethodRow greet;
    greet.name = "test-greet";
    greet.handler = [log](bj::object args, core::HostActionContext) { return greet_action(log, std::move(args)); };
    unit.host_methods.push_back(std::move(greet));
    unit.tool_families.push_back(core::ToolFamilyRow{.tools = {{.name = "test_tool"}}, .provider = family});
    return unit;
  });
}

UnitSpec second_unit(std::shared_ptr<CallLog> log) {
  return unit_row("second", [log](const UnitContext&) -> Result<core::Unit> { return recording_unit(log, "second"); });
}

class UnitListTest : public testing::EngineTest {
 protected:
  UnitListTest() {
    std::filesystem::create_directory(root / "skills");
    common::os::testing::write_plain(root / "skills" / "project-review.md", "# Review\n");
    std::filesystem::create_directory(root / "data");
    common::os::testing::write_plain(root / "data" / "model-catalog.json", R"({"entries":[]})");
    common::os::testing::write_plain(root / "data" / "model-overrides.json", R"({"entries":[]})");
    common::os::testing::write_plain(root / "brackmoor_live_native", "");
    // No shell answers: the pet window's requests while locking fail at once.
    close_desktop_link(*held.link);
  }

  Result<StartedEngine> start(std::vector<UnitSpec> extra) {
    StartRequest request;
    request.root = root.path();
    request.profile = profile.path();
    request.executable = root / "brackmoor_live_native";
    request.version = "1.2.3";
    request.environment = bj::object{{"os", "Linux"}};
    return run(start_engine(std::move(request), held.link, nullptr, runtime.blocking_pool(), std::move(extra)));
  }

  /// The main window's reply to one request, as its text.
  std::string serve(const std::shared_ptr<core::AppCore>& core, std::string method, std::string_view args = "{}") {
    std::string text;
    json::write_outgoing(text, run(core::serve_main_window_command(core, std::move(method), json::parse(args).value())));
    return text;
  }

  common::os::testing::TempDir root;
  common::os::testing::TempDir profile;
  testing::HeldLink held;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

TEST_F(UnitListTest, ATestUnitsRowsAnswerThroughTheDispatcherAndItsHooksRunInTheListsOrder) {
  auto family = testing::FakeToolFamily::named({"test_tool"});
  family->answer = core::ToolOutcome{.result = bj::value("tool ran"), .image = std::nullopt};
  auto engine = start({serving_unit(log, family), second_unit(log)});
  ASSERT_TRUE(engine) << engine.error().display();
  const auto& core = engine->core;

  // The command keeps the gates of its row: refused before start-up, then served.
  EXPECT_EQ(serve(core, "test-echo", R"({"a":1})"),
            R"({"ok":false,"error":"Wait for Wrenhollow to finish starting before using this action."})");
  with_run_state(*core, [](core::RunState& run) { run.ready = true; });
  EXPECT_EQ(serve(core, "test-echo", R"({"a":1})"), R"({"ok":true,"value":{"echo":{"a":1}}})");

  // The host method reaches its handler through the desktop host's actions.
  EXPECT_EQ(serve(core, "test-greet", R"({"b":[2]})"), R"({"ok":true,"value":"hello"})");
  EXPECT_EQ(log->taken(), Calls{R"(greet {"b":[2]})"});

  // The tool family is registered with its traits and answers through the registry.
  const core::ToolTraits* traits = core->tables->find_tool("test_tool");
  ASSERT_NE(traits, nullptr);
  EXPECT_TRUE(traits->read_only);
  core::ToolCallContext context;
  context.cancel = core::new_cancel_scope();
  auto called = run(core->tools->call("test_tool", bj::object{{"x", 1}}, std::move(context)));
  ASSERT_TRUE(called) << called.error().display();
  EXPECT_EQ(called->result, bj::value("tool ran"));
  ASSERT_EQ(family->calls().size(), 1u);
  EXPECT_EQ(family->calls()[0].arguments, (bj::object{{"x", 1}}));

  // Locking runs the lock hooks in the list's order, after which the rows are refused.
  EXPECT_EQ(serve(core, "lock-configure", R"({"password":"correct horse battery"})"),
            R"({"ok":true,"value":{"configured":true,"locked":false,"requireOnStartup":false,"remainingDelayMs":0}})");
  EXPECT_EQ(serve(core, "lock-now"),
            R"({"ok":true,"value":{"configured":true,"locked":true,"requireOnStartup":false,"remainingDelayMs":0}})");
  EXPECT_EQ(log->taken(), (Calls{"first locked", "second locked"}));
  for (const char* method : {"test-echo", "test-greet"}) {
    EXPECT_EQ(serve(core, method), R"({"ok":false,"error":"Wrenhollow is locked."})") << method;
  }
  EXPECT_TRUE(log->taken().empty());

  // At shutdown the last unit ends first.
  core::begin_core_shutdown(*core);
  run(engine->actions->shutdown());
  EXPECT_EQ(log->taken(), (Calls{"second ended", "first ended"}));
}

TEST_F(UnitListTest, ANameAlreadyTakenRefusesTheStartAndEndsWhatWasBuilt) {
  struct Case {
    const char* label;
    core::CommandRow row;
    std::string taken;
  };
  const Case cases[] = {
      {"a core command", {.name = "state", .gates = {}, .handler = echo_command}, "state"},
      {"a unit's host method", {.name = "pick-avatar", .gates = {}, .handler = echo_command}, "pick-avatar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UnitSpec taking = unit_row("taking", [row = c.row](const UnitContext&) -> Result<core::Unit> {
      core::Unit unit;
      unit.commands.push_back(row);
      return unit;
    });
    auto engine = start({second_unit(log), std::move(taking)});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(engine.error().display(), core::kDuplicateRowText + c.taken);
    EXPECT_EQ(log->taken(), Calls{"second ended"});
  }
}

/// A service one test unit provides and another needs.
struct Greeting {
  std::string text;
};

/// A unit that needs the greeting and answers it as the command "test-greeting".
Result<core::Unit> greeting_reader(const UnitContext& context) {
  auto greeting = context.need<Greeting>();
  if (!greeting) return std::unexpected(std::move(greeting.error()));
  core::Unit unit;
  static std::shared_ptr<Greeting> heard;
  heard = *greeting;
  unit.commands.push_back(core::CommandRow{
      .name = "test-greeting", .gates = {.before_ready = core::BeforeReady::Yes}, .handler = [](core::CommandCall) -> core::CoreAnswerTask {
        co_return json::OutgoingValue(bj::value(heard->text));
      }});
  return unit;
}

/// The unit that provides the greeting.
UnitSpec greeter_unit(std::shared_ptr<CallLog> log) {
  return unit_row(
      "greeter",
      [log](const UnitContext& context) -> Result<core::Unit> {
        if (auto provided = context.provide(std::make_shared<Greeting>(Greeting{"hello from the greeter"}));
            !provided) {
          return std::unexpected(std::move(provided.error()));
        }
        return recording_unit(log, "greeter");
      },
      {}, services<Greeting>());
}

TEST_F(UnitListTest, AUnitReachesTheServiceTheUnitBeforeItProvidedListedBeforeItOrNot) {
  UnitSpec reader = unit_row("reader", greeting_reader, services<Greeting>());
  struct Case {
    const char* label;
    std::vector<UnitSpec> units;
  };
  const Case cases[] = {{"listed after the provider", {greeter_unit(log), reader}},
                        {"listed before the provider", {reader, greeter_unit(log)}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto engine = start(c.units);
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_EQ(serve(engine->core, "test-greeting"), R"({"ok":true,"value":"hello from the greeter"})");
    core::begin_core_shutdown(*engine->core);
    run(engine->actions->shutdown());
    EXPECT_EQ(log->taken(), Calls{"greeter ended"});
  }
}

TEST_F(UnitListTest, ARefusedOpeningEndsTheStartAndClosesOnlyTheUnitsOpenedBeforeIt) {
  auto opening = [log = log](std::string name) {
    return [log, name](const UnitContext&) -> Result<core::Unit> { return recording_unit(log, name); };
  };
  UnitSpec failing = unit_row("second", [log = log](const UnitContext&) -> Result<core::Unit> {
    log->add("broken opened");
    return std::unexpected(common::CoreError::storage("The broken unit's store is damaged."));
  });
  struct Case {
    const char* label;
    std::vector<UnitSpec> rows;
    std::string error;
    Calls calls;
  };
  const Case cases[] = {
      {"a need nobody provides, refused before any unit opens",
       {unit_row("first", opening("first")), unit_row("second", opening("second")),
        unit_row("reader", greeting_reader, services<Greeting>()), unit_row("third", opening("third"))},
       "The unit \"reader\" needs engine::(anonymous namespace)::Greeting, which no unit provides.",
       {}},
      {"a need the unit did not declare, named with the unit",
       {unit_row("first", opening("first")), greeter_unit(log), unit_row("reader", greeting_reader),
        unit_row("third", opening("third"))},
       "The unit \"reader\" does not declare that it needs engine::(anonymous namespace)::Greeting.",
       {"greeter ended", "first ended"}},
      {"a service provided that the unit did not declare",
       {unit_row("first", opening("first")),
        unit_row("greeter", [](const UnitContext& context) -> Result<core::Unit> {
          if (auto provided = context.provide(std::make_shared<Greeting>()); !provided) {
            return std::unexpected(std::move(provided.error()));
          }
          return core::Unit{};
        })},
       "The unit \"greeter\" does not declare that it provides engine::(anonymous namespace)::Greeting.",
       {"first ended"}},
      {"a failed opening", {unit_row("first", opening("first")), failing, unit_row("third", opening("third"))},
       "The broken unit's store is damaged.", {"broken opened", "first ended"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto engine = start(c.rows);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().display(), c.error);
    EXPECT_EQ(log->taken(), c.calls);
  }
}

TEST(UnitCloseOrder, TheReverseOfTheOpeningOrderButThatAUnitClosesAfterThoseItNames) {
  auto units = [](std::vector<std::pair<std::string_view, std::vector<std::string_view>>> named) {
    std::vector<UnitSpec> built;
    for (auto& [name, after] : named) built.push_back(UnitSpec{.name = name, .open = {}, .closes_after = after});
    return built;
  };
  struct Case {
    const char* label;
    std::vector<UnitSpec> units;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"plain", units({{"a", {}}, {"b", {}}, {"c", {}}}), {2, 1, 0}},
      {"after an earlier unit", units({{"a", {}}, {"jobs", {}}, {"b", {}}, {"update", {"jobs"}}}), {2, 1, 3, 0}},
      {"after a later unit", units({{"a", {}}, {"lock", {}}, {"pets", {"lock"}}, {"remote", {}}}), {3, 1, 2, 0}},
      {"after a unit that itself closes after another",
       units({{"a", {}}, {"lock", {}}, {"pets", {"lock"}}, {"limits", {"pets"}}, {"browser", {}}}),
       {4, 1, 2, 3, 0}},
      {"after two units", units({{"a", {}}, {"b", {}}, {"c", {"a", "b"}}}), {1, 0, 2}},
      {"the named unit did not open", units({{"a", {}}, {"b", {"gone"}}, {"c", {}}}), {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(close_order(c.units), c.order);
  }
}

TEST(UnitCloseOrder, TheEnginesListClosesTheHostServicesInTheirStatedOrder) {
  // The remote server, the boot flag, the pets, the account limits, the Codex
  // sign-in, the MCP servers, the command jobs, the update service, the
  // stores and the session's keys; the other units fall in between.
  auto units = engine_unit_order();
  ASSERT_TRUE(units) << units.error().display();
  std::vector<std::string_view> closes;
  for (std::size_t index : close_order(*units)) closes.push_back((*units)[index].name);
  const std::vector<std::string_view> stated = {"remote access", "app lock",    "pets",         "account limits",
                                                "Codex sign-in", "MCP servers", "command jobs", "update",
                                                "record stores", "credentials"};
  std::vector<std::string_view> seen;
  for (std::string_view name : closes) {
    if (std::ranges::find(stated, name) != stated.end()) seen.push_back(name);
  }
  EXPECT_EQ(seen, stated);
  // The update service stops before the rest of the host action chain.
  auto at = [&](std::string_view name) { return std::ranges::find(closes, name) - closes.begin(); };
  for (std::string_view later : {"terminal sessions", "desktop chain", "cloud storage", "saved-secret actions"}) {
    EXPECT_LT(at("update"), at(later)) << later;
  }
}

TEST_F(UnitListTest, TheEnginesOwnListServesNoPlaceholderNameAndItsRowsKeepTheirGates) {
  // The tables refuse a unit's row of a placeholder's name: the start
  // succeeding says that every placeholder left is a name nobody serves.
  auto engine = start({});
  ASSERT_TRUE(engine) << engine.error().display();
  const core::UnitTables& tables = *engine->core->tables;

  struct Case {
    const char* name;
    core::RequestGates gates;
  };
  const Case cases[] = {
      {"command-list", {.before_ready = core::BeforeReady::Yes}},
      {"project-work-list", {.before_ready = core::BeforeReady::Yes}},
      {"metrics", {.update = core::UpdateGate::Status}},
      {"mcp-status", {.lock = core::LockGate::Served}},
      {"mcp-connect", {.lock = core::LockGate::Served}},
      {"git-state", {}},
      {"codex-login", {}},
      {"native-list", {.update = core::UpdateGate::Status}},
      {"native-start", {.lock = core::LockGate::Served}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::HostMethodRow* row = tables.find_host_method(c.name);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->placeholder);
    EXPECT_TRUE(row->handler);
    const core::DispatchRow* request = tables.find_request(c.name);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->gates.before_ready, c.gates.before_ready);
    EXPECT_EQ(request->gates.lock, c.gates.lock);
    EXPECT_EQ(request->gates.update, c.gates.update);
  }
  // The update unit's rows keep their gates also without an update runtime
  // (the end of the host chain answers them then).
  for (const Case& c : {Case{"update-state", {.update = core::UpdateGate::Status}},
                        Case{"update-cancel", {.update = core::UpdateGate::Passes}}, Case{"update-install", {}}}) {
    SCOPED_TRACE(c.name);
    const core::HostMethodRow* row = tables.find_host_method(c.name);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->placeholder);
    const core::DispatchRow* request = tables.find_request(c.name);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->gates.update, c.gates.update);
  }
  // The core's own actions are host methods but no request names.
  for (const char* name : {"core:mcp-prepare", "core:mcp-upsert", "core:mcp-remove", "core:project-work-get",
                           "core:project-work-context"}) {
    const core::HostMethodRow* row = tables.find_host_method(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->reach, core::HostMethodReach::Internal) << name;
    EXPECT_EQ(tables.find_request(name), nullptr) << name;
  }

  // The method list builds the units over an empty start: it names all the
  // started engine serves, the rows of units whose services did not open too.
  const testing::Printed printed = testing::printed_by(print_method_list);
  ASSERT_EQ(printed.code, 0);
  const std::string& listed = printed.text;
  std::string served;
  for (const std::string& name : tables.request_names()) served += "method " + name + "\n";
  EXPECT_EQ(listed.substr(0, listed.find("mutation ")), served);

  core::begin_core_shutdown(*engine->core);
  run(engine->actions->shutdown());
}

}  // namespace
}  // namespace brackmoor::engine
