/*
 * Sends commands through the window entry and the remote entry and checks the gates around the
 * dispatcher: the refusal during an update install, the count of requests in flight, and the lock
 * check after a command. The fixture's host and work hooks record what the dispatcher did and can
 * lock the app or fail in the middle of a command. The window entry's answers are compared as
 * exact envelope text, the remote entry's as plain results.
 */
#include "app-core/core/requests.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"

#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/scripted_mutations.h"

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;
using testing::ScriptedMutations;
namespace json = common::json;

/// Turns whose sends start nothing.
class QuietTurns final : public ChatTurns {
 public:
  void spawn_send_prompt(std::shared_ptr<AppCore>, std::string, std::string, std::vector<std::string>,
                         std::vector<std::string>) override {}
};

/// The sample workspace, started and unlocked; every dispatcher call notes the
/// in-flight count it ran under, and the mutation work does what a test asks.
class RequestTest : public CoreTest {
 protected:
  void SetUp() override {
    // The lock is set before the error is returned, so a test can have a command fail in an app
    // that has just locked.
    work.mutations = std::make_shared<ScriptedMutations>([this](std::string, bj::value value) -> CoreCommandTask {
      handed = value;
      if (lock_during_mutation) set_app_locked(*core, true);
      if (mutation_error) co_return std::unexpected(CoreError::invalid(*mutation_error));
      co_return bj::value("mutated");
    });
    work.turns = std::make_shared<QuietTurns>();
    // The dispatcher asks for the lock state once per command, which makes this hook the place to
    // sample the count while the command is in flight.
    host->app_lock.on_lock_state = [this]() -> Result<bj::value> {
      inflight_seen.push_back(with_run_state(*core, [](RunState& run) { return run.inflight_requests; }));
      return bj::value(host->app_lock.lock_state);
    };
    // Answers with the method's own name, so host actions succeed without a script for each.
    host->actions.on_host_action = [](const std::string& method, const bj::object&,
                                      const HostActionContext&) -> Result<HostActionOutcome> {
      return HostActionOutcome{.value = bj::value(method), .effects = {}};
    };
    // Changes the shared lock state, so later commands of the same test find the app locked until
    // the test resets it.
    host->app_lock.on_lock_now = [this]() -> Result<bj::value> {
      host->app_lock.lock_state["locked"] = true;
      return bj::value(host->app_lock.lock_state);
    };
    core = open_sample();
    mark_ready(*core);
  }

  // Runs the command to its end before writing the text, so a later call of `inflight` sees what
  // the command left behind.
  std::string envelope(std::string method, std::string_view args = "{}") {
    std::string text;
    json::write_outgoing(text, run(serve_main_window_command(core, std::move(method), parse(args))));
    return text;
  }

  std::uint64_t inflight() { return with_run_state(*core, [](RunState& run) { return run.inflight_requests; }); }

  std::shared_ptr<AppCore> core;
  // Grows with each dispatched command; tests clear it before the part they look at.
  std::vector<std::uint64_t> inflight_seen;
  // The arguments the mutation work got last.
  bj::value handed;
  bool lock_during_mutation = false;
  // When set, mutations fail as Invalid with this text.
  std::optional<std::string> mutation_error;
};

TEST_F(RequestTest, TheEnvelopeCarriesTheValueOrTheErrorText) {
  EXPECT_EQ(envelope("mutate", R"({"operation":"x"})"), R"({"ok":true,"value":"mutated"})");
  EXPECT_EQ(envelope("nonsense"), R"({"ok":false,"error":"Unknown Wrenhollow method: nonsense"})");
  // The state view, written as text, in the same envelope.
  bj::object view = workspace_state_view(*core);
  // No turn is running, so the answer's list is empty. The comparison is on text, where the order
  // of the keys counts as well.
  view["runningChats"] = bj::array();
  EXPECT_EQ(envelope("state"), R"({"ok":true,"value":)" + json::to_string(view) + "}");
  // Once the app locked, its error instead.
  host->app_lock.lock_state["locked"] = true;
  EXPECT_EQ(envelope("state"), R"({"ok":false,"error":"Wrenhollow is locked."})");
}

TEST_F(RequestTest, StatusMethodsAreNeverCountedAndOtherCommandsOnlyWhileDispatched) {
  struct Case {
    const char* method;
    std::uint64_t counted;
  };
  // "State" is counted although "state" is not: names are matched exactly. "nonsense" is counted
  // too, as the count is taken before the method turns out to be unknown.
  const Case cases[] = {{"state", 0},       {"metrics", 0},    {"lock-state", 0},
                        {"update-state", 0}, {"mutate", 1},     {"nonsense", 1},   {"update-cancel", 1},
                        {"State", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    inflight_seen.clear();
    (void)envelope(c.method);
    // Comparing the whole vector also checks that the command reached the dispatcher exactly once.
    EXPECT_EQ(inflight_seen, std::vector<std::uint64_t>{c.counted});
    EXPECT_EQ(inflight(), 0u);
  }
}

TEST_F(RequestTest, DuringAnUpdateInstallOnlyTheListedMethodsReachTheCore) {
  with_run_state(*core, [](RunState& run) { run.update_installing = true; });
  // "lock-now" comes last because it locks the app, after which "state" would answer with an
  // error.
  for (const char* method : {"state", "metrics", "lock-state", "update-state", "stop", "update-cancel",
                             "lock-now"}) {
    SCOPED_TRACE(method);
    const std::string answer = envelope(method, R"({"chatId":"c1"})");
    EXPECT_TRUE(answer.starts_with(R"({"ok":true,)")) << answer;
  }
  // The accepted commands above left their samples here. Emptied now, the list shows at the end
  // whether a refused one got through.
  inflight_seen.clear();
  host->app_lock.lock_state["locked"] = false;
  // "State" and "stop " differ from listed names only by case and a trailing space, and are
  // refused.
  for (const char* method : {"send", "mutate", "update-install", "lock-unlock", "boot-ready", "State", "stop "}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(envelope(method, R"({"chatId":"c1","prompt":"hi"})"),
              R"({"ok":false,"error":"An update is being installed. Wait for the app to restart."})");
    EXPECT_EQ(inflight(), 0u);
  }
  EXPECT_TRUE(inflight_seen.empty());  // refused before the dispatcher
}

TEST_F(RequestTest, ACommandThatSucceedsAfterTheAppLockedAnswersLocked) {
  lock_during_mutation = true;
  // The mutation did run and returned "mutated", but its value is withheld because the app was
  // locked by the time it ended.
  EXPECT_EQ(envelope("mutate", R"({"operation":"x"})"), R"({"ok":false,"error":"Wrenhollow is locked."})");
  EXPECT_EQ(inflight(), 0u);

  // A failing command keeps its own error.
  set_app_locked(*core, false);
  // `lock_during_mutation` is still set, so the app locks again during this command. The error
  // wins over the locked answer.
  mutation_error = "Name the chat.";
  EXPECT_EQ(envelope("mutate", R"({"operation":"x"})"), R"({"ok":false,"error":"Name the chat."})");
}

TEST_F(RequestTest, TheLockAndStartUpCommandsAreNotCheckedAfterwards) {
  // The app is locked throughout: the host's lock state says so.
  host->app_lock.lock_state["locked"] = true;
  // The host's answer has no `bootId`; the core adds its own to it.
  host->app_lock.boot_answer = parse(R"({"ready":true,"version":"1.2.3"})");
  EXPECT_EQ(envelope("boot-ready"),
            R"({"ok":true,"value":{"ready":true,"version":"1.2.3","bootId":")" + core->boot_id + R"("}})");
  EXPECT_EQ(envelope("lock-state"), R"({"ok":true,"value":)" + json::to_string(host->app_lock.lock_state) + "}");
  EXPECT_TRUE(envelope("lock-now").starts_with(R"({"ok":true,)"));
  host->app_lock.on_unlock = [this](const bj::value&) -> Result<bj::value> {
    // An answer that leaves the app locked is still the unlock's own answer.
    return bj::value(host->app_lock.lock_state);
  };
  EXPECT_EQ(envelope("lock-unlock", R"({"password":"p"})"),
            R"({"ok":true,"value":)" + json::to_string(host->app_lock.lock_state) + "}");
  EXPECT_TRUE(app_is_locked(*core));
}

TEST_F(RequestTest, TheRemoteEntryUsesTheSameGatesWithoutAnEnvelope) {
  // "skill-edit" ends in the same mutation work as "mutate", hence the value "mutated".
  auto answer = run(dispatch_remote_core_command(core, "skill-edit", std::nullopt));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, bj::value("mutated"));
  EXPECT_EQ(json::to_string(handed), "{}");  // absent arguments count as an empty object
  EXPECT_EQ(inflight_seen, std::vector<std::uint64_t>{1});
  // The state view, written as text for the windows, reaches it as a tree,
  // a small one and one large enough to be read back on the pool alike.
  for (const std::size_t title : {std::size_t{8}, std::size_t{200'000}}) {
    SCOPED_TRACE(title);
    // The title sets the size of the state text. The expected view is built after this change, so
    // it holds the same title.
    with_workspace(*core, [title](WorkspaceState& workspace) { workspace.chats[0].title = std::string(title, 't'); });
    auto state = run(dispatch_remote_core_command(core, "state", std::nullopt));
    ASSERT_TRUE(state);
    bj::object view = workspace_state_view(*core);
    view["runningChats"] = bj::array();
    EXPECT_EQ(*state, bj::value(view));
  }

  lock_during_mutation = true;
  auto locked = run(dispatch_remote_core_command(core, "mutate", bj::object{{"operation", "x"}}));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), common::CoreErrorKind::Locked);

  // The mutation above left the app locked, yet the refusal is the update's and of kind Invalid:
  // the install gate comes first.
  with_run_state(*core, [](RunState& run) { run.update_installing = true; });
  auto refused = run(dispatch_remote_core_command(core, "send", bj::object{{"chatId", "c1"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_EQ(refused.error().display(), "An update is being installed. Wait for the app to restart.");
  EXPECT_EQ(inflight(), 0u);
}

TEST_F(RequestTest, ACommandThatFailsInternallyGivesItsCountBack) {
  work.mutations = std::make_shared<ScriptedMutations>([](std::string, bj::value) -> CoreCommandTask {
    throw std::runtime_error("broken");
    // Never reached, but a lambda without `co_return` would not be a coroutine and would throw at
    // the call instead of when the task is awaited.
    co_return bj::value();
  });
  // Opened again so that the core works with the throwing mutations and not with those from SetUp.
  core = open_sample();
  mark_ready(*core);
  // The exception reaches the caller as it is and is not turned into a CoreError. The count must
  // come back all the same, and the core stays healthy.
  EXPECT_ANY_THROW(run(run_core_command(core, "mutate", bj::object())));
  EXPECT_EQ(inflight(), 0u);
  EXPECT_TRUE(core_is_healthy(*core));
}

}  // namespace
}  // namespace brackmoor::core
