/*
 * Checks the native Claude and automatic update settings together with the host actions they
 * trigger. The fixture's handler records each request in sent and replies with answer, which a
 * test sets before calling the mutation. For native Claude the host is asked first and the setting
 * is stored after a good reply; for updates the setting is stored first and the host is told
 * afterwards. The failure tests pin down that difference.
 */
#include "app-core/mutate_settings/tests/settings_test_support.h"

namespace brackmoor::core::testing {
namespace {

using mutations::native_claude_settings;
using mutations::update_settings;

// Starts with the native program disabled but with a path stored, so tests can tell a kept path
// from a replaced one.
class NativeUpdateTest : public SettingsTest {
 protected:
  void SetUp() override {
    write_workspace(json(R"({"settings":{"nativeClaude":{"enabled":false,"executable":"/old/claude"}}})"));
    core = open();
    host->actions.on_host_action = [this](const std::string& name, const bj::object& args,
                                          const HostActionContext& context) {
      sent.push_back(name + " " + boost::json::serialize(args));
      // These settings belong to no chat or project, so the host must receive a context without
      // either.
      EXPECT_FALSE(context.chat_id);
      EXPECT_FALSE(context.project);
      return answer;
    };
  }

  // Read at the time of the call. The default is a success with no details, which is enough for
  // cancelling and for update notices but not for detection.
  Result<HostActionOutcome> answer = HostActionOutcome{};
  std::vector<std::string> sent;
};

// The path in the reply wins over the one requested: asking for /usr/bin/claude stores
// /usr/local/bin/claude.
TEST_F(NativeUpdateTest, SwitchingOnStoresThePathTheDetectionReports) {
  struct Case {
    const char* value;
    const char* reply;
    const char* sent;
    const char* stored;
  };
  // An executable that is missing or not text is sent as empty text. A reply without a path stores
  // null, and spaces around a path are kept in both directions.
  const Case cases[] = {
      {R"({"enabled":true,"executable":"/usr/bin/claude"})", R"({"available":true,"path":"/usr/local/bin/claude"})",
       R"(core:native-detect {"executable":"/usr/bin/claude"})",
       R"({"enabled":true,"executable":"/usr/local/bin/claude"})"},
      {R"({"enabled":true})", R"({"available":true,"path":"/found/claude"})", R"(core:native-detect {"executable":""})",
       R"({"enabled":true,"executable":"/found/claude"})"},
      {R"({"enabled":true,"executable":42})", R"({"available":true})", R"(core:native-detect {"executable":""})",
       R"({"enabled":true,"executable":null})"},
      {R"({"enabled":true,"executable":" spaced "})", R"({"available":true,"path":" spaced "})",
       R"(core:native-detect {"executable":" spaced "})", R"({"enabled":true,"executable":" spaced "})"},
  };
  for (const auto& c : cases) {
    sent.clear();
    answer = HostActionOutcome{.value = json(c.reply), .effects = {}};
    EXPECT_EQ(outcome(native_claude_settings, c.value), "ok") << c.value;
    EXPECT_EQ(sent, std::vector<std::string>{c.sent}) << c.value;
    EXPECT_EQ(setting("nativeClaude"), c.stored) << c.value;
  }
}

// Detection succeeds only if available is the boolean true, so the text "true" is refused.
TEST_F(NativeUpdateTest, AnUnavailableProgramOrAFailedDetectionChangesNothing) {
  struct Case {
    Result<HostActionOutcome> reply;
    const char* message;
  };
  // The host's own message is used when it is text. A number, or no message at all, gives the
  // general install hint, and a failed action passes its error text through.
  const Case cases[] = {
      {HostActionOutcome{.value = json(R"({"available":false,"message":"Claude Code is not at /x."})"), .effects = {}},
       "Claude Code is not at /x."},
      {HostActionOutcome{.value = json(R"({"available":"true","path":"/x"})"), .effects = {}},
       "Install Claude Code or choose its executable."},
      {HostActionOutcome{.value = json(R"({"available":false,"message":7})"), .effects = {}},
       "Install Claude Code or choose its executable."},
      {HostActionOutcome{}, "Install Claude Code or choose its executable."},
      {std::unexpected(CoreError::service("detection broke")), "detection broke"},
  };
  for (const auto& c : cases) {
    answer = c.reply;
    EXPECT_EQ(outcome(native_claude_settings, R"({"enabled":true,"executable":"/x"})"), c.message);
    EXPECT_EQ(setting("nativeClaude"), R"({"enabled":false,"executable":"/old/claude"})");
  }
  answer = std::unexpected(CoreError::service("detection broke"));
  // outcome() gives just the text, so this call uses apply() to see that the kind of the host's
  // error is kept as well.
  Status failed = apply(native_claude_settings, R"({"enabled":true})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), common::CoreErrorKind::Service);
}

// The lock comes on while the host is still working, so the mutation has to check it after the
// reply and before storing.
TEST_F(NativeUpdateTest, AnAppLockEngagedDuringDetectionRefusesTheChange) {
  // Replaces the fixture's handler, so sent and answer play no part in this test.
  host->actions.on_host_action = [this](const std::string&, const bj::object&, const HostActionContext&) {
    set_app_locked(*core, true);
    // The detection itself succeeds, which leaves the lock as the one reason for the refusal.
    return Result<HostActionOutcome>(HostActionOutcome{.value = json(R"({"available":true,"path":"/p"})"), .effects = {}});
  };
  Status status = apply(native_claude_settings, R"({"enabled":true})");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), common::CoreErrorKind::Locked);
  EXPECT_EQ(status.error().display(), "Wrenhollow is locked.");
  EXPECT_EQ(setting("nativeClaude"), R"({"enabled":false,"executable":"/old/claude"})");
}

// Switching off does not run detection. The single request cancels the runs, and the path is
// settled from the value or the stored setting.
TEST_F(NativeUpdateTest, SwitchingOffCancelsRunsFirstAndKeepsOrReplacesThePath) {
  struct Case {
    const char* value;
    const char* stored;
  };
  // The rows build on each other. Empty text and null keep /old/claude, the third row replaces it
  // without trimming the space, and the last keeps the new path.
  const Case cases[] = {
      {R"({"enabled":false,"executable":""})", R"({"enabled":false,"executable":"/old/claude"})"},
      {R"({"enabled":"true","executable":null})", R"({"enabled":false,"executable":"/old/claude"})"},
      {R"({"executable":" /new/claude"})", R"({"enabled":false,"executable":" /new/claude"})"},
      {R"({"enabled":false})", R"({"enabled":false,"executable":" /new/claude"})"},
  };
  for (const auto& c : cases) {
    sent.clear();
    EXPECT_EQ(outcome(native_claude_settings, c.value), "ok") << c.value;
    EXPECT_EQ(sent, std::vector<std::string>{"core:native-cancel-all {}"}) << c.value;
    EXPECT_EQ(setting("nativeClaude"), c.stored) << c.value;
  }

  // Without a stored path the executable is empty text.
  with_workspace(*core, [&](WorkspaceState& workspace) {
    // A null path is a real state: switching on stores it when the reply names no path.
    workspace.settings["nativeClaude"] = bj::object{{"enabled", true}, {"executable", nullptr}};
  });
  EXPECT_EQ(outcome(native_claude_settings, R"({"enabled":false})"), "ok");
  EXPECT_EQ(setting("nativeClaude"), R"({"enabled":false,"executable":""})");

  // A failed cancel leaves the setting untouched, so /other is not stored and the runs are dealt
  // with before the change.
  answer = std::unexpected(CoreError::service("cancel failed"));
  EXPECT_EQ(outcome(native_claude_settings, R"({"enabled":false,"executable":"/other"})"), "cancel failed");
  EXPECT_EQ(setting("nativeClaude"), R"({"enabled":false,"executable":""})");
}

// Anything but the boolean true is stored as false and not refused, even a null value.
TEST_F(NativeUpdateTest, UpdateSettingsStoreTrueOnlyForTheBooleanAndTellTheHost) {
  struct Case {
    const char* value;
    bool flag;
  };
  const Case cases[] = {
      {R"({"autoCheck":true})", true},
      {R"({"autoCheck":"true"})", false},
      {R"({})", false},
      {R"({"autoCheck":1})", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    sent.clear();
    EXPECT_EQ(outcome(update_settings, c.value), "ok") << c.value;
    const std::string flag = c.flag ? "true" : "false";
    EXPECT_EQ(setting("updateSettings"), R"({"autoCheck":)" + flag + "}") << c.value;
    // The host is sent the cleaned flag that was stored, not the raw value, so 1 arrives as false.
    EXPECT_EQ(sent, std::vector<std::string>{R"(core:update-auto-check {"autoCheck":)" + flag + "}"}) << c.value;
  }
}

// The store comes before the notice and is not rolled back, so the caller sees an error although
// autoCheck is now true.
TEST_F(NativeUpdateTest, AFailedUpdateNoticeIsReportedWhileTheSettingStaysChanged) {
  answer = std::unexpected(CoreError::service("updater gone"));
  EXPECT_EQ(outcome(update_settings, R"({"autoCheck":true})"), "updater gone");
  EXPECT_EQ(setting("updateSettings"), R"({"autoCheck":true})");
}

}  // namespace
}  // namespace brackmoor::core::testing
