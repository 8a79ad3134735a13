/*
 * Checks how account allowance readings pause a running chat turn and later resume it. The first
 * tests call the decision functions directly with built readings and pauses, so their cases need
 * no core. The fixture then opens a core over one Codex chat and runs the wait loop one pass at a
 * time, with the clock and the reading set by the test. A pass takes both through hooks, writes
 * its verdict to the chat's pause and announces it as an event. The order matters in these tests:
 * a turn must be running before a pass can pause it, and gone before a later pass can resume the
 * chat.
 */
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_turn_runner.h"
#include "app-core/core/locked_steps.h"
#include "app-core/prompt_queue/allowance_pause.h"
#include "app-core/prompt_queue/allowance_waits_loop.h"
#include "app-core/turn/prepare_turn.h"
#include "app-core/turn/turn_start.h"
#include "app-core/turn/tests/support/turn_test.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace brackmoor::core {
namespace {

using common::async::testing::eventually;
using testing::parse;
using testing::TurnTest;
namespace json = common::json;

// The value is in milliseconds and well below 2^53, so it survives the trip through the double
// that holds a reset time, and exact comparisons such as one millisecond before the reset stay
// meaningful.
constexpr std::int64_t kReset = 1'800'000'000'000;  // the exhausted window's reset

// The defaults describe a successful Codex reading of the account that pause_on() waits for, so a
// case spells out just what makes its reading different.
AccountReading reading_of(std::vector<LimitReadingWindow> windows, std::int64_t checked_at,
                          std::optional<std::string> key = "acct", std::string protocol = "codex") {
  return AccountReading{.protocol = std::move(protocol),
                        .windows = std::move(windows),
                        .account_key = std::move(key),
                        .error = std::nullopt,
                        .checked_at = checked_at};
}

LimitReadingWindow window_of(std::string id, double remaining, std::optional<double> resets_at,
                             std::string scope = "") {
  // The arguments are ordered for the caller, while designated initializers have to follow the
  // declaration order of the struct; that is why the reset comes first here.
  return LimitReadingWindow{.resets_at = resets_at, .id = std::move(id), .scope = std::move(scope), .remaining = remaining};
}

// By default the pause begins one minute before the reset. The role stays at its default, which
// resume_label() words as Primary.
QuotaPause pause_on(std::vector<PauseWindow> windows, std::int64_t paused_at = kReset - 60'000) {
  QuotaPause pause;
  // Has the length of a real context key, 64 characters, but matches no chat's setup. That is
  // enough for the functions that work on the pause alone.
  pause.context_key = std::string(64, 'a');
  pause.account_key = "acct";
  pause.windows = std::move(windows);
  pause.paused_at = paused_at;
  return pause;
}

TEST(AllowanceWindows, ScopesApplyByCaseInsensitiveSubstringAndStaleReadingsExhaustNothing) {
  const std::vector<LimitReadingWindow> windows = {window_of("all", 3, 1), window_of("opus", 2, 1, "OPUS"),
                                                   window_of("sonnet", 1, 1, "sonnet"), window_of("fine", 50, 1)};
  std::vector<std::string> kept;
  // The scope "OPUS" is found in "claude-Opus-4" once case is ignored, "sonnet" is not, and the
  // windows that pass keep their order.
  for (const auto& window : windows_for_model(windows, "claude-Opus-4")) kept.push_back(window.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"all", "opus", "fine"}));

  struct Case {
    const char* name;
    std::int64_t now;
    std::optional<std::string> error;
    std::size_t exhausted;
  };
  // With a threshold of 3 the windows at 3 and 2 percent count, so the bound is inclusive;
  // "sonnet" at 1 is left out by its scope and "fine" at 50 by its allowance. A reading may be
  // exactly 120,000 ms old: checked at 1000, it still counts at 121,000 and exhausts nothing at
  // 121,001.
  for (const Case& c : {Case{"fresh at the bound", 1000 + 120'000, std::nullopt, 2},
                        Case{"one millisecond too old", 1000 + 120'001, std::nullopt, 0},
                        Case{"failed reading", 1000, "offline", 0}}) {
    AccountReading reading = reading_of(windows, 1000);
    reading.error = c.error;
    EXPECT_EQ(exhausted_limit_windows(reading, "claude-opus", 3, c.now).size(), c.exhausted) << c.name;
  }
  // Without a reading nothing is known to be exhausted, so the answer is empty and no turn would
  // be stopped on a guess.
  EXPECT_TRUE(exhausted_limit_windows(std::nullopt, "m", 3, 0).empty());
}

TEST(AllowanceWindows, ARenewalNeedsTheSameAccountAFreshLaterReadingAndEveryWindowRolledOver) {
  const std::int64_t checked = kReset + 5000;
  const std::int64_t now = checked + 1000;
  // The pause waits for one window that reset 6 seconds before `now`; the good reading was taken 5
  // seconds after that reset.
  const QuotaPause pause = pause_on({PauseWindow{"w5h", kReset}});
  struct Case {
    const char* name;
    AccountReading reading;
    QuotaPause pause;
    std::int64_t now;
    bool renewed;
  };
  // The same window now resets 18,000,000 ms, or five hours, later than the pause recorded. That
  // later time is the evidence that it has rolled over.
  const AccountReading good = reading_of({window_of("w5h", 90, kReset + 18'000'000)}, checked);
  // Takes the reading by value, so a case changes its own copy and `good` stays intact for the
  // cases after it.
  auto with = [](AccountReading reading, auto change) {
    change(reading);
    return reading;
  };
  // Does the same for the pause: the shared one is copied before the change is applied.
  auto paused = [&](auto change) {
    QuotaPause changed = pause;
    change(changed);
    return changed;
  };
  // The two successes around the failures mark the edges of the rule. Remaining allowance equal to
  // the threshold of 5 is not enough. A second window at 4 percent blocks the renewal when it
  // applies to the model, but not when its scope is "opus" and the model is "gpt-5".
  const std::vector<Case> cases = {
      {"renewed", good, pause, now, true},
      {"reading of another account", with(good, [](auto& r) { r.account_key = "other"; }), pause, now, false},
      {"reading without an account", with(good, [](auto& r) { r.account_key.reset(); }), pause, now, false},
      {"pause without an account", good, paused([](auto& p) { p.account_key.reset(); }), now, false},
      {"stale reading", good, pause, checked + 120'001, false},
      {"failed reading", with(good, [](auto& r) { r.error = "offline"; }), pause, now, false},
      {"reset still ahead", good, paused([&](auto& p) { p.windows[0].resets_at = double(now + 1); }), now, false},
      {"pause window without a reset", good, paused([](auto& p) { p.windows[0].resets_at.reset(); }), now, false},
      {"pause without windows", good, paused([](auto& p) { p.windows.clear(); }), now, false},
      {"window missing from the reading", with(good, [](auto& r) { r.windows[0].id = "weekly"; }), pause, now, false},
      {"remaining at the threshold", with(good, [](auto& r) { r.windows[0].remaining = 5; }), pause, now, false},
      {"read before the reset", with(good, [](auto& r) { r.checked_at = kReset - 1; }), pause, now, false},
      {"read before the pause", good, paused([&](auto& p) { p.paused_at = checked + 1; }), now, false},
      {"window has not rolled over", with(good, [](auto& r) { r.windows[0].resets_at = double(kReset); }), pause, now,
       false},
      {"another applicable window still exhausted",
       with(good, [](auto& r) { r.windows.push_back(window_of("weekly", 4, kReset * 2.0)); }), pause, now, false},
      {"an exhausted window of another model does not count",
       with(good, [](auto& r) { r.windows.push_back(window_of("weekly", 4, kReset * 2.0, "opus")); }), pause, now,
       true},
      {"Claude Code full window without a reset",
       with(good, [](auto& r) {
         // For this protocol a window at exactly 100 percent with no reset time counts as rolled
         // over. The two cases below hold the limits of that exception: the same window under
         // "codex" does not count, and neither does 99 percent here.
         r.protocol = "claude-native";
         r.windows[0] = window_of("w5h", 100, std::nullopt);
       }),
       pause, now, true},
      {"Codex full window without a reset",
       with(good, [](auto& r) { r.windows[0] = window_of("w5h", 100, std::nullopt); }), pause, now, false},
      {"Claude Code window not full without a reset",
       with(good, [](auto& r) {
         r.protocol = "claude-native";
         r.windows[0] = window_of("w5h", 99, std::nullopt);
       }),
       pause, now, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowance_renewed(c.reading, c.pause, "gpt-5", 5, c.now), c.renewed) << c.name;
  }
  EXPECT_FALSE(allowance_renewed(std::nullopt, pause, "gpt-5", 5, now));
}

TEST(AllowanceResume, TheContinuationAndItsLabelFollowThePause) {
  QuotaPause pause = pause_on({});
  // Built before the role is changed, and used below as the prefix of the longer texts. Those are
  // made with another role, so the match also shows that the role does not alter this part.
  const std::string fixed = continuation_prompt(pause);
  // The byte count pins the whole text without repeating it; a change of wording that alters the
  // length has to be made here as well.
  EXPECT_EQ(fixed.size(), 661u);
  EXPECT_TRUE(fixed.starts_with("[Automatic continuation after confirmed account allowance reset]\nWrenhollow paused"));
  EXPECT_EQ(resume_label(pause), "Resuming after the Primary account allowance reset.");
  pause.role = "secondary";
  EXPECT_EQ(resume_label(pause), "Resuming after the Secondary account allowance reset.");
  // The role is compared with its case: "secondary" selects the other label, while "Secondary"
  // falls back to Primary.
  pause.role = "Secondary";
  EXPECT_EQ(resume_label(pause), "Resuming after the Primary account allowance reset.");

  struct Case {
    const char* assignment;
    const char* sentence;
  };
  // The assignment is loosely typed JSON, and odd values must not break the sentence. The 7 among
  // the paths is skipped, a name that is a number and a null or absent model become empty text, a
  // missing assignment number reads "null", and no usable paths give "none recorded".
  for (const Case& c : {
           Case{R"({"assignment":3,"name":"fix","model":"M","completedChangePaths":["a.c",7,"b.c"]})",
                "The Secondary assignment 3 \u201cfix\u201d (M) was interrupted by the pause. File changes it had "
                "already made: a.c, b.c. Inspect"},
           Case{R"({"assignment":null,"name":"fix","model":null,"completedChangePaths":[]})",
                "The Secondary assignment null \u201cfix\u201d () was interrupted by the pause. File changes it had "
                "already made: none recorded. Inspect"},
           Case{R"({"name":5})",
                "The Secondary assignment null \u201c\u201d () was interrupted by the pause. File changes it had "
                "already made: none recorded. Inspect"},
       }) {
    pause.assignment = parse(c.assignment);
    const std::string text = continuation_prompt(pause);
    // The two extra characters are the blank line between the fixed text and the sentence about
    // the assignment.
    EXPECT_EQ(text.substr(0, fixed.size() + 2), fixed + "\n\n") << c.assignment;
    EXPECT_NE(text.find(c.sentence), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("describe only the remaining work; do not repeat completed edits.")) << text;
  }
}

/// A core over one Codex chat "c1" in project "p1", with the account
/// reading and the wall clock in the test's hands.
class AllowanceWaitsTest : public TurnTest {
 public:
  // The runner and the loop are built by their member initializers before this body runs, so they
  // can be handed to `work` here, ahead of the core that open_ready() opens.
  AllowanceWaitsTest() {
    auto& provider = workspace["providers"].get_array()[0].get_object();
    provider["protocol"] = "codex";
    provider["kind"] = "codex";
    provider["command"] = "codex";
    // Sets the threshold the fixture's tests count from: 4 percent remaining is exhausted, 6 is
    // not.
    workspace["usageLimits"] = parse(R"({"pauseAtPercent":5,"smartAutoComplete":true})");
    work.turn_runner = runner;
    work.allowance = loop;
    // The count goes up before the provider is looked at, so a request for another provider is
    // noticed too. The mutex covers the reading and the count, which both this hook and the test
    // methods touch.
    host->usage.on_account_limits = [this](std::string_view provider_id) -> std::optional<bj::value> {
      std::lock_guard lock(mutex_);
      ++readings_asked_;
      if (provider_id != "prov") return std::nullopt;
      return reading_;
    };
  }

  std::shared_ptr<AppCore> open_ready() {
    auto core = open_turns();
    mark_ready(*core);
    // The settings file outlives a table case that switched the waits off.
    with_workspace(*core, [](WorkspaceState& w) {
      w.usage_limits.pause_at_percent = 5;
      w.usage_limits.smart_auto_complete = true;
    });
    // The host refuses its actions with an error. The resume test still expects the continuation
    // to run, so a refused project context must not hold a resume back.
    host->actions.on_host_action = [](const std::string&, const bj::object&,
                                      const HostActionContext&) -> Result<HostActionOutcome> {
      return std::unexpected(CoreError::service("No project work context."));
    };
    return core;
  }

  /// The account reading the host answers: one five-hour Codex window.
  void set_reading(double remaining, std::optional<double> resets_at, std::int64_t checked_at,
                   const char* account = "acct") {
    // Builds the reading in the host's JSON form, so a pass has to convert it before judging it. A
    // missing reset or account is written as an explicit null.
    bj::object window;
    window["id"] = "codex:primary";
    window["remaining"] = remaining;
    window["minutes"] = 300.0;
    window["resetsAt"] = resets_at ? bj::value(*resets_at) : bj::value(nullptr);
    window["scope"] = "";
    bj::object reading;
    reading["provider"] = "prov";
    reading["protocol"] = "codex";
    reading["windows"] = bj::array{window};
    reading["identity"] = account ? bj::value(account) : bj::value(nullptr);
    reading["error"] = nullptr;
    reading["checkedAt"] = checked_at;
    // The lock is taken once the object is complete, so the hook sees either the old reading or
    // the whole new one.
    std::lock_guard lock(mutex_);
    reading_ = bj::value(std::move(reading));
  }
  int readings_asked() {
    std::lock_guard lock(mutex_);
    return readings_asked_;
  }

  /// A prepared running turn of "c1", as the turn loop registers it; its scope.
  static CancelHandle run_turn(AppCore& core) {
    CancelHandle scope = add_running_turn(core, "c1");
    // A turn that is not prepared is left alone by a pass, as the manual compaction case shows, so
    // tests that expect a pause need this flag.
    with_run_state(core, [](RunState& run) { run.running["c1"].prepared = true; });
    return scope;
  }

  // Drives one pass to its end on the calling thread, so a test can check the outcome directly
  // afterwards; a resumed turn may still be starting then.
  Status pass(const std::shared_ptr<AppCore>& core) { return run(loop->start_allowance_waits(core)); }

  int refreshes() {
    int count = 0;
    // Adds one for each matching entry in the host's call log. The log is not cleared between
    // passes, so the result is a running total.
    for (const std::string& call : host->calls()) count += call == "refresh_provider_account_limits:prov";
    return count;
  }

  /// Pauses "c1" on the exhausted window and lets the turn go, as its end would.
  void pause_running_chat(const std::shared_ptr<AppCore>& core) {
    // Puts the clock back to one minute before the reset, whatever an earlier case left there, so
    // that the window is exhausted and its reset still lies ahead.
    now = kReset - 60'000;
    set_reading(4, kReset, now - 1000);
    run_turn(*core);
    // A fatal failure here returns from this helper alone. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with a chat that has no pause.
    ASSERT_TRUE(pass(core));
    ASSERT_TRUE(chat_of(*core, "c1").quota_pause);
    // The pass cancels the turn, but the entry in the run state is the turn's own to remove. No
    // real turn is running here, so the helper does it.
    with_run_state(*core, [](RunState& run) { run.running.erase("c1"); });
  }

  // Stands in for the real turn: it notes the prompt and finishes at once, which shows what a
  // resume would send without running a provider.
  class Runner final : public ChatTurnRunner {
   public:
    Task<void> run_chat_turn(std::shared_ptr<AppCore> core, std::shared_ptr<PreparedTurn> turn) override {
      {
        std::lock_guard lock(mutex);
        prompts.push_back(turn->prompt_text);
      }
      // Does the bookkeeping of a finished turn: the chat leaves the running turns and the active
      // work begun for it is ended, so the core does not go on counting a turn that is over.
      with_run_state(*core, [&](RunState& run) { run.running.erase(turn->turn->chat_id); });
      end_active_work(*core);
      co_return;
    }
    std::vector<std::string> started() {
      // Returns a copy made under the lock, so a test can poll it while a turn is being recorded.
      std::lock_guard lock(mutex);
      return prompts;
    }
    std::mutex mutex;
    std::vector<std::string> prompts;
  };

  // Atomic because the loop reads the clock through its timing hook while the test moves it.
  std::atomic<std::int64_t> now{kReset - 60'000};
  std::shared_ptr<Runner> runner = std::make_shared<Runner>();
  std::shared_ptr<AllowanceWaitLoop> loop =
      std::make_shared<AllowanceWaitLoop>(AllowanceWaitTiming{.now_ms = [this] { return now.load(); }});

 private:
  std::mutex mutex_;
  std::optional<bj::value> reading_;
  int readings_asked_ = 0;
};

TEST_F(AllowanceWaitsTest, AnExhaustedWindowPausesTheRunningTurnAndRecordsWhatItWaitsFor) {
  auto core = open_ready();
  set_reading(4, kReset, now - 1000);
  const CancelHandle scope = run_turn(*core);
  ASSERT_TRUE(pass(core));

  // The turn is stopped through its cancel scope, and the reason tells this stop from other ones.
  EXPECT_EQ(cancel_reason(scope), std::optional<std::string>("Paused for the account allowance to reset."));
  const auto context = chat_pause_context(*core, "c1");
  ASSERT_TRUE(context);
  const bj::object saved = saved_chat("c1");
  ASSERT_TRUE(saved.contains("quotaPause"));
  // Compares the saved text itself, so the order of the members and the form of the numbers are
  // pinned as well: the reset is written as a double with ".0", the pause time as an integer.
  EXPECT_EQ(json::to_string(saved.at("quotaPause")),
            R"({"contextKey":")" + context->context_key +
                R"(","accountKey":"acct","windows":[{"id":"codex:primary","resetsAt":1800000000000.0}],"lastMessageId":null,)"
                R"("pausedAt":)" + std::to_string(now.load()) +
                R"(,"role":"primary","providerId":"prov","roles":[{"role":"primary","selection":{"providerId":"prov",)"
                R"("modelId":"m1","effort":""}}]})");
  EXPECT_EQ(events->types(), std::vector<std::string>{"quota-waiting"});
}

TEST_F(AllowanceWaitsTest, NothingPausesWithoutARunningTurnATimedExhaustedWindowOrAKnownAccount) {
  struct Case {
    const char* name;
    double remaining;
    std::optional<double> resets_at;
    std::int64_t age;
    const char* account;
    bool running;
    bool prepared;
  };
  // Each row lacks one condition of a pause. The age of 120,001 ms is one past the limit for a
  // fresh reading, and 6 percent is just above the threshold of 5.
  for (const Case& c : {
           Case{"no running turn", 4, kReset, 0, "acct", false, false},
           Case{"a manual compaction", 4, kReset, 0, "acct", true, false},
           Case{"above the threshold", 6, kReset, 0, "acct", true, true},
           Case{"exhausted window without a reset", 4, std::nullopt, 0, "acct", true, true},
           Case{"stale reading", 4, kReset, 120'001, "acct", true, true},
           Case{"reading without an account", 4, kReset, 0, nullptr, true, true},
       }) {
    SCOPED_TRACE(c.name);
    events->taken();
    auto core = open_ready();
    set_reading(c.remaining, c.resets_at, now - c.age, c.account);
    std::optional<CancelHandle> scope;
    if (c.running) scope = add_running_turn(*core, "c1");
    with_run_state(*core, [&](RunState& run) {
      // Indexing the map creates a missing entry, so without the check the row with no running
      // turn would get one.
      if (c.running) run.running["c1"].prepared = c.prepared;
    });
    ASSERT_TRUE(pass(core));
    EXPECT_FALSE(chat_of(*core, "c1").quota_pause);
    if (scope) {
      EXPECT_FALSE(is_cancelled(*scope));
    }
    EXPECT_EQ(events->types(), std::vector<std::string>{});
    // Lets go of this row's core before the next row opens another one over the same data.
    core.reset();
  }
}

TEST_F(AllowanceWaitsTest, APausedChatAsksForAFreshReadingOnceAMinuteAfterTheResetAndResumesWhenConfirmed) {
  auto core = open_ready();
  ASSERT_NO_FATAL_FAILURE(pause_running_chat(core));
  events->taken();

  now = kReset - 1;  // the reset is one millisecond ahead: nothing to do yet
  ASSERT_TRUE(pass(core));
  EXPECT_EQ(refreshes(), 0);
  EXPECT_FALSE(chat_of(*core, "c1").quota_pause->wait_reason);

  // The old reading was checked at kReset - 61,000, so it is still fresh at 61,001 ms old, but it
  // predates the reset and cannot prove a renewal. The pass asks for a refresh and records why it
  // waits.
  now = kReset + 1;  // still the old reading: not renewed
  ASSERT_TRUE(pass(core));
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(chat_of(*core, "c1").quota_pause->wait_reason, std::optional<std::string>(kWaitRenewalText));
  EXPECT_EQ(events->types(), std::vector<std::string>{"quota-waiting"});

  now = kReset + 30'000;
  ASSERT_TRUE(pass(core));
  EXPECT_EQ(refreshes(), 1) << "at most one refresh a minute";
  // Exactly 60,000 ms after the first refresh, which is already enough for the second. The reading
  // set next is 121,000 ms old, so the reason changes from an unconfirmed renewal to a missing
  // fresh reading.
  now = kReset + 60'001;
  set_reading(4, kReset, now - 121'000);
  ASSERT_TRUE(pass(core));
  EXPECT_EQ(refreshes(), 2);
  EXPECT_EQ(chat_of(*core, "c1").quota_pause->wait_reason, std::optional<std::string>(kWaitFreshReadingText));
  // Fresh again but without an account: the account has to be known before the renewal itself is
  // judged, so that reason is given although the window is still exhausted.
  set_reading(4, kReset, now, nullptr);
  ASSERT_TRUE(pass(core));
  EXPECT_EQ(chat_of(*core, "c1").quota_pause->wait_reason, std::optional<std::string>(kWaitVerifyAccountText));

  // Renewed, but another turn works in the same project folder.
  set_reading(90, kReset + 18'000'000, now);
  const std::string folder = data.path().string();
  add_running_turn(*core, "other");
  with_run_state(*core, [&](RunState& run) {
    // Another provider is named so that the shared folder is the one thing the two turns have in
    // common.
    run.running["other"].provider_id = "elsewhere";
    run.running["other"].working_folder = folder;
  });
  ASSERT_TRUE(pass(core));
  EXPECT_EQ(chat_of(*core, "c1").quota_pause->wait_reason, std::optional<std::string>(kWaitOtherWorkText));
  EXPECT_TRUE(runner->started().empty());

  with_run_state(*core, [](RunState& run) { run.running.erase("other"); });
  ASSERT_TRUE(pass(core));
  // The pass may return before the resumed turn has reached the runner, so the test waits for it.
  ASSERT_TRUE(run(eventually([&] { return runner->started().size() == 1; })));
  // The expected text comes from a pause with other windows and another context key, so neither
  // may find its way into the prompt.
  EXPECT_EQ(runner->started()[0], continuation_prompt(pause_on({})));
  const Chat chat = chat_of(*core, "c1");
  EXPECT_FALSE(chat.quota_pause);
  ASSERT_FALSE(chat.messages.empty());
  // An answer message may already follow the resume message, so it is either the last message or
  // the one before it.
  const Message& resume = chat.messages.back().role == "user" ? chat.messages.back() : chat.messages[chat.messages.size() - 2];
  EXPECT_EQ(resume.content, "Resuming after the Primary account allowance reset.");
  EXPECT_EQ(json::to_string(resume.extra.at("internal")), R"("resume")");
  EXPECT_FALSE(saved_chat("c1").contains("quotaPause"));
}

TEST_F(AllowanceWaitsTest, APauseThatNoLongerAppliesIsDroppedWithoutAResume) {
  struct Case {
    const char* name;
    std::function<void(AllowanceWaitsTest&, AppCore&)> change;
  };
  // The clock stays a minute before the reset throughout, so the pause has to be dropped as soon
  // as it stops applying and not when the window renews. The new message counts because the pause
  // recorded the chat's last message, here none.
  const std::vector<Case> cases = {
      {"smart auto-complete switched off",
       [](AllowanceWaitsTest&, AppCore& core) {
         with_workspace(core, [](WorkspaceState& w) { w.usage_limits.smart_auto_complete = false; });
       }},
      {"a new message",
       [](AllowanceWaitsTest&, AppCore& core) {
         with_workspace(core, [](WorkspaceState& w) {
           Message message;
           message.id = "new";
           message.role = "user";
           find_chat(w, "c1")->messages.push_back(message);
         });
       }},
      {"another provider command",
       [](AllowanceWaitsTest&, AppCore& core) {
         with_workspace(core, [](WorkspaceState& w) { w.providers[0].command = "codex-beta"; });
       }},
      {"the project removed",
       [](AllowanceWaitsTest&, AppCore& core) {
         with_workspace(core, [](WorkspaceState& w) { w.projects.clear(); });
       }},
      {"another account signed in",
       [](AllowanceWaitsTest& test, AppCore&) { test.set_reading(4, kReset, test.now, "someone-else"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = open_ready();
    ASSERT_NO_FATAL_FAILURE(pause_running_chat(core));
    // Forgets the event of the pause itself, so the one expected below can come only from dropping
    // it.
    events->taken();
    c.change(*this, *core);
    ASSERT_TRUE(pass(core));
    EXPECT_FALSE(chat_of(*core, "c1").quota_pause);
    EXPECT_FALSE(saved_chat("c1").contains("quotaPause"));
    EXPECT_EQ(events->types(), std::vector<std::string>{"quota-waiting"});
    EXPECT_TRUE(runner->started().empty());
    core.reset();
  }
}

TEST_F(AllowanceWaitsTest, APassStartsOnlyWhenReadyUnlockedOpenAndNotAlreadyRunning) {
  struct Case {
    const char* name;
    std::function<void(AppCore&)> state;
  };
  for (const Case& c : {
           Case{"before boot-ready", [](AppCore& core) { with_run_state(core, [](RunState& r) { r.ready = false; }); }},
           Case{"locked", [](AppCore& core) { with_run_state(core, [](RunState& r) { r.locked = true; }); }},
           Case{"closing", [](AppCore& core) { with_run_state(core, [](RunState& r) { r.closing = true; }); }},
           Case{"a pass running",
                [](AppCore& core) { with_run_state(core, [](RunState& r) { r.allowance_waits_running = true; }); }},
       }) {
    SCOPED_TRACE(c.name);
    auto core = open_ready();
    set_reading(4, kReset, now);
    run_turn(*core);
    // The reading and the turn are enough for a pause, so the state set next is what holds the
    // pass back. An unchanged count shows that it returned before asking for a reading.
    const int asked = readings_asked();
    c.state(*core);
    ASSERT_TRUE(pass(core));
    EXPECT_EQ(readings_asked(), asked);
    EXPECT_FALSE(chat_of(*core, "c1").quota_pause);
    // Takes back the flag the closing case set by hand before the core is released.
    with_run_state(*core, [](RunState& r) { r.closing = false; });
    core.reset();
  }
}

TEST_F(AllowanceWaitsTest, TheContextKeyFollowsTheChatsSetupButNotItsTitle) {
  auto core = open_ready();
  const std::string key = chat_pause_context(*core, "c1")->context_key;
  EXPECT_EQ(key.size(), 64u);
  // Together with the length this fixes the form of the key: 64 lowercase hexadecimal digits.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct Case {
    const char* name;
    std::function<void(WorkspaceState&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"title", [](WorkspaceState& w) { w.chats[0].title = "Renamed"; }, true},
      {"effort", [](WorkspaceState& w) { w.chats[0].selection->effort = "high"; }, false},
      {"command", [](WorkspaceState& w) { w.providers[0].command = "/opt/codex"; }, false},
      {"codexHome", [](WorkspaceState& w) { w.providers[0].extra["codexHome"] = "/h"; }, false},
      {"project folder", [](WorkspaceState& w) { w.projects[0].path = "/elsewhere"; }, false},
      {"access", [](WorkspaceState& w) { w.chats[0].access = "read"; }, false},
  };
  for (const Case& c : cases) {
    const std::string changed = read_workspace(*core, [&](const WorkspaceState& w) {
      // The change is made to a copy, so the cases do not add up and each key is compared with
      // that of the untouched setup.
      WorkspaceState copy = w;
      c.change(copy);
      return pause_context_in(copy, "c1")->context_key;
    });
    EXPECT_EQ(changed == key, c.same) << c.name;
  }
  // Without its project the chat has no setup to describe, so there is no context at all.
  with_workspace(*core, [](WorkspaceState& w) { w.projects.clear(); });
  EXPECT_FALSE(chat_pause_context(*core, "c1"));
}

}  // namespace
}  // namespace brackmoor::core
