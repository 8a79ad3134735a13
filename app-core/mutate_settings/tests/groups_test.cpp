/*
 * Runs the browser, sidebar, execution, subagent, appearance and usage-limit mutations against an
 * opened core and compares the reply text and the stored state. A case passes a JSON value to
 * outcome(), which gives "ok" or the refusal message, then reads the result back through setting()
 * or workspace(). Most tests loop over a table on one core, so accepted cases build on what
 * earlier ones stored, and the order of rows matters where values are kept. Host requests are
 * collected in sent, and subagent limits and stops in a recording registry, so side effects are
 * checked beside the stored settings.
 */
#include "app-core/mutate_settings/tests/settings_test_support.h"

namespace brackmoor::core::testing {
namespace {

using namespace mutations;

// The one refusal for every inexact origin, whichever part of the origin is at fault.
constexpr const char* kBrowserText = "Browser exceptions must be exact HTTP(S) origins, such as http://localhost:3000.";

// Keeps its own handles on the host reply and the registry, so a test can change or read them
// while the core is open.
class GroupsTest : public SettingsTest {
 protected:
  void SetUp() override {
    // The base fixture and this class hold the same registry object, so jobs placed in it by a
    // test are the ones the core sees.
    subagents = registry;
    bj::value workspace = sample_workspace();
    // Replaces the sample's settings as a whole. The appearance tests rely on these values: night,
    // 120 and 90 must survive changes that do not name them, and animatedStars is absent on
    // purpose so its default shows.
    workspace.as_object()["settings"] = json(
        R"({"browser":{"executable":"/old/chrome","allowedOrigins":[]},)"
        R"("appearance":{"theme":"night","uiScale":120,"chatScale":90,"palette":"kin"}})");
    write_workspace(workspace);
    core = open();
    // The handler reads browsers_closed when it is called, so a test can turn the reply into an
    // error after SetUp has run.
    host->actions.on_host_action = [this](const std::string& name, const bj::object& args, const HostActionContext&) {
      // One entry holds the action name, a space and the arguments as JSON, for example
      // "core:close-browsers {}".
      sent.push_back(name + " " + boost::json::serialize(args));
      return browsers_closed;
    };
  }

  std::shared_ptr<RecordingSubagents> registry = std::make_shared<RecordingSubagents>();
  // Success by default. Assigning an error makes the close request fail.
  Result<HostActionOutcome> browsers_closed = HostActionOutcome{};
  std::vector<std::string> sent;
};

// The stored object is rebuilt from the value, not merged: a missing or non-string executable
// becomes empty text, and an origin list that is not an array becomes an empty one.
TEST_F(GroupsTest, BrowserSettingsStoreNormalisedOriginsAfterClosingTheBrowsers) {
  struct Case {
    const char* value;
    const char* stored;
  };
  const Case cases[] = {
      {R"({"executable":"/usr/bin/chromium","allowedOrigins":["http://localhost:3000","HTTP://LocalHost:5173/"]})",
       R"({"executable":"/usr/bin/chromium","allowedOrigins":["http://localhost:3000","http://localhost:5173"]})"},
      {R"({"executable":42,"allowedOrigins":[42,"","http://127.0.0.1:8080",null,"https://a.example//"]})",
       R"({"executable":"","allowedOrigins":["http://127.0.0.1:8080","https://a.example"]})"},
      {R"({"allowedOrigins":["https://x.test","https://x.test"]})",
       R"({"executable":"","allowedOrigins":["https://x.test","https://x.test"]})"},
      {R"({"executable":"chrome","allowedOrigins":"http://localhost:3000"})",
       R"({"executable":"chrome","allowedOrigins":[]})"},
      {"null", R"({"executable":"","allowedOrigins":[]})"},
  };
  for (const auto& c : cases) {
    // Without this reset the requests of earlier rows would add up and the check for exactly one
    // close request would fail.
    sent.clear();
    EXPECT_EQ(outcome(browser_settings, c.value), "ok") << c.value;
    EXPECT_EQ(setting("browser"), c.stored) << c.value;
    EXPECT_EQ(sent, std::vector<std::string>{"core:close-browsers {}"}) << c.value;
  }
}

// Covers the order of the steps: running chats are checked first, then the origins, then the
// browsers are closed, and the setting is stored last.
TEST_F(GroupsTest, BrowserSettingsRefuseRunningChatsAndInexactOriginsBeforeClosingAnything) {
  const std::string before = setting("browser");
  // Each entry breaks one rule: a path, a query, user info, another scheme, no scheme, a fragment
  // and no host.
  const char* bad_origins[] = {"http://localhost:3000/app", "http://localhost:3000?x=1", "http://user@localhost:3000",
                               "ftp://localhost", "localhost:3000", "http://localhost:3000#top", "http://"};
  for (const char* origin : bad_origins) {
    // A valid origin comes first, so the case also shows that one bad entry refuses the whole list
    // instead of being skipped as a number or null would be.
    const std::string value = std::string(R"({"allowedOrigins":["http://ok.test",")") + origin + R"("]})";
    EXPECT_EQ(outcome(browser_settings, value), kBrowserText) << origin;
  }
  // The origin sent here is bad as well, so getting the chat message proves that the running check
  // comes before the origin check.
  add_running_turn(*core, "c1");
  EXPECT_EQ(outcome(browser_settings, R"({"allowedOrigins":["http://localhost:3000/app"]})"),
            "Stop active chats before changing browser settings.");
  // The turn has to go before the last step, or that call would be refused for the running chat
  // and not reach the host.
  with_run_state(*core, [&](RunState& run) { run.running.clear(); });
  EXPECT_TRUE(sent.empty());

  // The host's error text is passed on, and the old setting survives because storing waits for a
  // successful close.
  browsers_closed = std::unexpected(CoreError::service("browsers stuck"));
  EXPECT_EQ(outcome(browser_settings, R"({"executable":"/new"})"), "browsers stuck");
  EXPECT_EQ(setting("browser"), before);
}

// A field that is absent or null leaves its part of the sidebar alone.
TEST_F(GroupsTest, SidebarSettingsChangeOnlyWhatTheyName) {
  EXPECT_EQ(outcome(sidebar_settings, R"({"skillsExpanded":false})"), "ok");
  Sidebar sidebar = workspace().sidebar;
  EXPECT_FALSE(sidebar.skills_expanded);
  EXPECT_TRUE(sidebar.projects_expanded);
  EXPECT_TRUE(sidebar.collapsed_projects.empty());

  // The rows run in order on one sidebar. Collapsing p1 again turns p1, p2 into p2, p1: the
  // project moves to the end and is not listed twice. A null projectId means no project is named,
  // so the "x" beside it is ignored.
  const std::pair<const char*, std::vector<std::string>> steps[] = {
      {R"({"projectId":"p1","collapsed":true,"projectsExpanded":false})", {"p1"}},
      {R"({"projectId":"p2","collapsed":true,"skillsExpanded":null})", {"p1", "p2"}},
      {R"({"projectId":"p1","collapsed":true})", {"p2", "p1"}},
      {R"({"projectId":"p2","collapsed":false})", {"p1"}},
      {R"({"projectId":null,"collapsed":"x"})", {"p1"}},
  };
  for (const auto& [value, collapsed] : steps) {
    EXPECT_EQ(outcome(sidebar_settings, value), "ok") << value;
    EXPECT_EQ(workspace().sidebar.collapsed_projects, collapsed) << value;
  }
  // skills_expanded is still false from the first call, as the null in the second row did not
  // reset it. projects_expanded was set by the first row.
  sidebar = workspace().sidebar;
  EXPECT_FALSE(sidebar.skills_expanded);
  EXPECT_FALSE(sidebar.projects_expanded);
}

// Most rows pair a valid skillsExpanded with a later refusal, so a mutation that wrote fields
// while still checking would show up here.
TEST_F(GroupsTest, ARefusedSidebarValueLeavesTheSidebarAsItWas) {
  struct Case {
    const char* value;
    const char* message;
  };
  // The flags must be real booleans, and a project needs both a known text id and a boolean
  // collapsed.
  const Case cases[] = {
      {R"({"skillsExpanded":"true"})", "Invalid sidebar setting."},
      {R"({"skillsExpanded":false,"projectsExpanded":1})", "Invalid sidebar setting."},
      {R"({"skillsExpanded":false,"projectId":"p1"})", "Invalid project sidebar setting."},
      {R"({"skillsExpanded":false,"projectId":"gone","collapsed":true})", "Invalid project sidebar setting."},
      {R"({"projectId":7,"collapsed":true})", "Invalid project sidebar setting."},
  };
  // Taken once for the whole loop, since no row may change anything.
  const Sidebar before = workspace().sidebar;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(sidebar_settings, c.value), c.message) << c.value;
    EXPECT_EQ(workspace().sidebar, before) << c.value;
  }
}

// The limit must be a JSON integer from 10 to 1,000. Loop detection is off only for a literal
// false, so "no" or a missing field leaves it on.
TEST_F(GroupsTest, ExecutionSettingsTakeAnIntegerLimitAndDetectLoopsUnlessToldFalse) {
  struct Case {
    const char* value;
    bool accepted;
    std::uint32_t limit;
    bool detect;
  };
  // 100.0 is refused although it is a whole number, because it is parsed as a double. Refused rows
  // carry 0 and false as fillers that are not compared.
  const Case cases[] = {
      {R"({"maxToolCallsBetweenUpdates":10,"detectLoops":false})", true, 10, false},
      {R"({"maxToolCallsBetweenUpdates":1000})", true, 1000, true},
      {R"({"maxToolCallsBetweenUpdates":50,"detectLoops":"no"})", true, 50, true},
      {R"({"maxToolCallsBetweenUpdates":9})", false, 0, false},
      {R"({"maxToolCallsBetweenUpdates":1001})", false, 0, false},
      {R"({"maxToolCallsBetweenUpdates":100.5})", false, 0, false},
      {R"({"maxToolCallsBetweenUpdates":100.0})", false, 0, false},
      {R"({"maxToolCallsBetweenUpdates":"100"})", false, 0, false},
      {R"({"detectLoops":false})", false, 0, false},
  };
  for (const auto& c : cases) {
    // Read anew for each row, because the accepted rows change the stored settings.
    const ExecutionSettings before = workspace().execution;
    EXPECT_EQ(outcome(execution_settings, c.value), c.accepted ? "ok" : "Choose 10\u20131,000 tool calls between updates.")
        << c.value;
    const ExecutionSettings after = workspace().execution;
    if (c.accepted) {
      EXPECT_EQ(after.max_tool_calls_between_updates, c.limit) << c.value;
      EXPECT_EQ(after.detect_loops, c.detect) << c.value;
    } else {
      EXPECT_EQ(after, before) << c.value;
    }
  }
}

// Unlike the execution limit, this one may also arrive as text.
TEST_F(GroupsTest, SubagentLimitsTakeIntegersOrDecimalStrings) {
  struct Case {
    const char* limit;
    std::uint32_t stored;  // 0: refused
  };
  // Text may have a plus sign and leading zeros, so "007" is 7. Spaces, a decimal point, a lone
  // sign or a number too large for the type are refused, as is the JSON number 3.0.
  const Case cases[] = {
      {"8", 8},         {"1", 1},          {R"("3")", 3},        {R"("+4")", 4},   {R"("007")", 7},
      {"0", 0},         {"9", 0},          {R"(" 3")", 0},       {R"("3 ")", 0},   {R"("3.0")", 0},
      {R"("-2")", 0},   {"3.0", 0},        {"null", 0},          {R"("")", 0},     {R"("+")", 0},
      {R"("99999999999999999999")", 0},
  };
  for (const auto& c : cases) {
    // The limit is pasted in as raw JSON, which lets a row choose between the number 3 and the
    // text "3".
    const std::string value = std::string(R"({"enabled":true,"maxConcurrent":)") + c.limit + "}";
    const SubagentSettings before = workspace().subagents;
    EXPECT_EQ(outcome(subagent_settings, value), c.stored ? "ok" : "Allow between 1 and 8 simultaneous subagents.")
        << value;
    const SubagentSettings after = workspace().subagents;
    if (c.stored) {
      EXPECT_EQ(after.max_concurrent, c.stored) << value;
      EXPECT_TRUE(after.enabled);
      // An accepted change has to reach the registry too, not just the workspace.
      EXPECT_EQ(registry->last_limits().max_concurrent, c.stored) << value;
      EXPECT_TRUE(registry->last_limits().enabled);
    } else {
      EXPECT_EQ(after, before) << value;
    }
  }
  EXPECT_EQ(outcome(subagent_settings, "{}"), "Allow between 1 and 8 simultaneous subagents.");
}

// A lower limit must not fall below the number of active jobs, but that check does not hold back a
// change that switches subagents off.
TEST_F(GroupsTest, LoweringTheLimitBelowTheRunningSubagentsIsRefusedButSwitchingOffStopsThem) {
  // Four jobs are active: a, mm, b, which is still stopping, and nested. The completed one takes
  // no place, so a limit of 3 is refused and 4 is accepted.
  registry->jobs["c1"] = {{.id = "a", .status = "running", .mode = "subagent"},
                          {.id = "mm", .status = "running", .mode = "multi-model"},
                          {.id = "done", .status = "completed", .mode = "subagent"}};
  registry->jobs["c3"] = {{.id = "b", .status = "stopping", .mode = "subagent"}};
  registry->jobs["agent"] = {{.id = "nested", .status = "running", .mode = "subagent"}};

  EXPECT_EQ(outcome(subagent_settings, R"({"enabled":true,"maxConcurrent":3})"),
            "Stop extra subagents before lowering this limit.");
  EXPECT_EQ(workspace().subagents, SubagentSettings{});
  EXPECT_EQ(outcome(subagent_settings, R"({"enabled":true,"maxConcurrent":4})"), "ok");
  EXPECT_TRUE(registry->stops.empty());

  // The text "true" does not count as true, so this call switches subagents off, and its limit of
  // 2 is stored although four jobs are active.
  EXPECT_EQ(outcome(subagent_settings, R"({"enabled":"true","maxConcurrent":2})"), "ok");
  // Entries read job@chat. The multi-model job and the one under "agent" are left running.
  EXPECT_EQ(registry->stops, (std::vector<std::string>{"a@c1", "b@c3"}));
  EXPECT_FALSE(workspace().subagents.enabled);
  EXPECT_EQ(workspace().subagents.max_concurrent, 2u);
  EXPECT_FALSE(registry->last_limits().enabled);
  EXPECT_EQ(registry->last_limits().max_concurrent, 2u);
}

// Theme, scales and palette keep their stored value when absent or null, but animatedStars falls
// back to false unless the value says true.
TEST_F(GroupsTest, AppearanceKeepsWhatTheValueLeavesOutExceptTheStars) {
  struct Case {
    const char* value;
    const char* stored;
  };
  // Each row starts from the previous result: zune from the first row lasts through the null
  // palette in the second, and chatScale 175 lasts into the third.
  const Case cases[] = {
      {R"({"palette":"zune"})", R"({"theme":"night","uiScale":120,"chatScale":90,"palette":"zune","animatedStars":false})"},
      {R"({"uiScale":150,"chatScale":175,"animatedStars":true,"palette":null})",
       R"({"theme":"night","uiScale":150,"chatScale":175,"palette":"zune","animatedStars":true})"},
      {R"({"uiScale":80,"animatedStars":"true"})",
       R"({"theme":"night","uiScale":80,"chatScale":175,"palette":"zune","animatedStars":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(appearance_settings, c.value), "ok") << c.value;
    EXPECT_EQ(setting("appearance"), c.stored) << c.value;
  }

  // With nothing stored, both scales become 100 and the palette becomes the default, while no
  // theme is added. The comparison is on text, so the order of the keys counts as well.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.settings.erase("appearance"); });
  EXPECT_EQ(outcome(appearance_settings, "{}"), "ok");
  EXPECT_EQ(setting("appearance"), R"({"uiScale":100,"chatScale":100,"animatedStars":false,"palette":"brackmoor"})");

  // A stored palette that is not text gives way to the default, whereas a stored scale is carried
  // over without being checked.
  with_workspace(*core, [&](WorkspaceState& workspace) {
    workspace.settings["appearance"] = json(R"({"palette":3,"uiScale":"big"})");
  });
  EXPECT_EQ(outcome(appearance_settings, "{}"), "ok");
  EXPECT_EQ(setting("appearance"), R"({"palette":"brackmoor","uiScale":"big","chatScale":100,"animatedStars":false})");
}

// The palette is checked before the sizes, which the row with two bad fields shows. Palette names
// are case-sensitive.
TEST_F(GroupsTest, AppearanceRefusesUnknownPalettesAndTextSizes) {
  struct Case {
    const char* value;
    const char* message;
  };
  // uiScale runs from 80 to 150 and chatScale goes up to 175. The refused 79, 151 and 176 sit just
  // outside, next to the limits accepted in the test above.
  const Case cases[] = {
      {R"({"palette":"Zune"})", "Choose a supported colour palette."},
      {R"({"palette":1,"uiScale":10})", "Choose a supported colour palette."},
      {R"({"uiScale":79})", "Choose a supported text size."},
      {R"({"uiScale":151})", "Choose a supported text size."},
      {R"({"chatScale":176})", "Choose a supported text size."},
      {R"({"chatScale":100.0})", "Choose a supported text size."},
      {R"({"uiScale":"100"})", "Choose a supported text size."},
  };
  const std::string before = setting("appearance");
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(appearance_settings, c.value), c.message) << c.value;
    EXPECT_EQ(setting("appearance"), before) << c.value;
  }
}

// The percentage must be a JSON integer from 1 to 20, so 5.0 is refused.
TEST_F(GroupsTest, UsageLimitsTakeAnIntegerPercentAndSmartCompletionOnlyWhenTrue) {
  struct Case {
    const char* value;
    bool accepted;
    std::uint32_t percent;
    bool smart;
  };
  const Case cases[] = {
      {R"({"pauseAtPercent":1,"smartAutoComplete":true})", true, 1, true},
      {R"({"pauseAtPercent":20})", true, 20, false},
      {R"({"pauseAtPercent":7,"smartAutoComplete":"true"})", true, 7, false},
      {R"({"pauseAtPercent":0})", false, 0, false},
      {R"({"pauseAtPercent":21})", false, 0, false},
      {R"({"pauseAtPercent":5.0,"smartAutoComplete":true})", false, 0, false},
      {R"({"smartAutoComplete":true})", false, 0, false},
  };
  // A revision other than the value's own fields is planted here to show that an accepted change
  // updates the limits in place and does not reset the rest.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.usage_limits.cutoff_default_revision = 4; });
  for (const auto& c : cases) {
    const UsageLimits before = workspace().usage_limits;
    EXPECT_EQ(outcome(usage_limit_settings, c.value), c.accepted ? "ok" : "Choose a pause threshold from 1 to 20 percent.")
        << c.value;
    const UsageLimits after = workspace().usage_limits;
    if (c.accepted) {
      EXPECT_EQ(after.pause_at_percent, c.percent) << c.value;
      EXPECT_EQ(after.smart_auto_complete, c.smart) << c.value;
      EXPECT_EQ(after.cutoff_default_revision, 4u);
    } else {
      EXPECT_EQ(after, before) << c.value;
    }
  }
}

}  // namespace
}  // namespace brackmoor::core::testing
