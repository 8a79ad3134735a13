/*
 * Sends commands by name, with JSON arguments, through the core's dispatcher and checks the
 * answer, the work handed on and the calls that reached the fake host. Core work and forwarded
 * host actions are written to one log, which taken_log() returns and empties; the host's own calls
 * and the subagent listings share a second list, so their order can be compared. A new core
 * refuses most names until mark_ready or a successful boot-ready, so tests of ordinary commands
 * start there. Whether the app is locked comes from the fake host's lock state, which the core
 * mirrors in its own run state.
 */
#include "app-core/core/dispatch.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/desktop_methods.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/recording_subagents.h"
#include "common/text/ids.h"

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::FakeHost;
using testing::parse;
namespace json = common::json;

/// A subagent registry without jobs that notes each chat whose jobs are asked
/// for among the host's calls, so tests see where the stops fall.
class NotingSubagents final : public testing::PollingSubagents {
 public:
  explicit NotingSubagents(std::shared_ptr<FakeHost> host) : host_(std::move(host)) {}
  // The empty answer leaves the caller no job to stop, so a note means that the chat's jobs were
  // asked for, not that a job was stopped.
  std::vector<SubagentJobSnapshot> list_subagent_jobs(std::string_view parent_chat_id) override {
    // Notes go into the same list as the host's own calls, so "release_chat:c1" and "subagents:c1"
    // can be compared for order in a single vector.
    host_->note("subagents:" + std::string(parent_chat_id));
    return {};
  }
  Result<SubagentJobSnapshot> stop_subagent(std::string_view, std::string_view) override { return {}; }

 private:
  std::shared_ptr<FakeHost> host_;
};

/// Core work that notes each call in the log it is given and answers with
/// the name of its part ("queue", "questions").
class RecordingWork final : public WorkspaceMutations,
                            public ChatTurns,
                            public ChatCompaction,
                            public PromptQueueCommands,
                            public QuestionCommands {
 public:
  explicit RecordingWork(std::function<void(std::string)> log) : log_(std::move(log)) {}

  // WorkspaceMutations
  CoreAnswerTask apply_mutation(std::shared_ptr<AppCore>, std::string operation, bj::value value) override {
    // A missing operation arrives as empty text and a missing value as null, so the entry then
    // reads "mutation  null" with two spaces.
    log_("mutation " + operation + " " + json::to_string(value));
    co_return json::OutgoingValue(bj::value("mutated"));
  }

  // ChatCompaction
  CoreCommandTask start_chat_compaction(std::shared_ptr<AppCore>, bj::object args) override {
    log_("compaction " + json::to_string(args));
    // This reply differs from the {"started":true} of an ordinary send, so the answer alone
    // already tells which way a send went.
    co_return bj::value(bj::object{{"compacting", true}});
  }
  // ChatTurns
  void spawn_send_prompt(std::shared_ptr<AppCore>, std::string chat_id, std::string prompt,
                         std::vector<std::string> images, std::vector<std::string> files) override {
    // Both lists are written even when empty and the prompt is written as JSON text, so blanks
    // stay visible and each part keeps its place: a prompt " hi " without attachments for c2
    // gives: send c2 " hi " [] [].
    bj::array image_list(images.begin(), images.end());
    bj::array file_list(files.begin(), files.end());
    log_("send " + chat_id + " " + json::to_string(bj::value(prompt)) + " " + json::to_string(image_list) + " " +
         json::to_string(file_list));
  }

  // PromptQueueCommands
  CoreAnswerTask edit_queued_prompt(std::shared_ptr<AppCore>, bj::object args) override {
    // All six queue commands answer "queue", so only the method name in the log entry tells a test
    // which of them was reached.
    return handed_as_text("queue", "queue-edit", std::move(args));
  }
  CoreAnswerTask remove_queued_prompt(std::shared_ptr<AppCore>, bj::object args) override {
    return handed_as_text("queue", "queue-remove", std::move(args));
  }
  CoreAnswerTask queue_prompt(std::shared_ptr<AppCore>, bj::object args) override {
    return handed_as_text("queue", "queue-prompt", std::move(args));
  }
  CoreAnswerTask reorder_queue(std::shared_ptr<AppCore>, bj::object args) override {
    return handed_as_text("queue", "queue-reorder", std::move(args));
  }
  CoreAnswerTask continue_queue(std::shared_ptr<AppCore>, bj::object args) override {
    return handed_as_text("queue", "queue-continue", std::move(args));
  }
  CoreAnswerTask steer_prompt(std::shared_ptr<AppCore>, bj::object args) override {
    return handed_as_text("queue", "steer-prompt", std::move(args));
  }

  // QuestionCommands
  CoreCommandTask pending_questions(std::shared_ptr<AppCore>, bj::object args) override {
    return handed("questions", "native-questions", std::move(args));
  }
  CoreCommandTask answer_question(std::shared_ptr<AppCore>, bj::object args) override {
    return handed("questions", "native-question-answer", std::move(args));
  }

 private:
  // A coroutine keeps copies of its parameters, but for the two pointers that means the address
  // only. Pass string literals, as the callers here do; text from a temporary string could be gone
  // by the time the body reads it.
  CoreCommandTask handed(const char* part, const char* method, bj::object args) {
    log_(std::string(part) + " " + method + " " + json::to_string(args));
    co_return bj::value(part);
  }
  /// The same answer, written as text, as the queue commands answer.
  CoreAnswerTask handed_as_text(const char* part, const char* method, bj::object args) {
    log_(std::string(part) + " " + method + " " + json::to_string(args));
    // WrittenJson carries finished JSON, so the name has to be serialized first: queue becomes
    // "queue" with its quotes, which the bare word would lack.
    co_return json::OutgoingValue(json::WrittenJson{json::to_string(bj::value(part))});
  }

  std::function<void(std::string)> log_;
};

/// Allowance waits that count their starts.
class CountingAllowance final : public AllowanceWaits {
 public:
  // Only counts the request and starts nothing, so the number is exactly how often the core asked
  // for the waits.
  void spawn_allowance_task(std::shared_ptr<AppCore>) override { ++started; }
  Task<Status> start_allowance_waits(std::shared_ptr<AppCore>) override { co_return Status{}; }
  int started = 0;
};

/// The sample workspace, the app unlocked, and core work that records what it is handed.
class DispatchTest : public CoreTest {
 protected:
  void SetUp() override {
    // One recorder fills all five roles, so entries from different roles land in a single log in
    // the order they were made.
    auto recording = std::make_shared<RecordingWork>([this](std::string entry) { log(std::move(entry)); });
    work.mutations = recording;
    work.turns = recording;
    work.compaction = recording;
    work.prompt_queue = recording;
    work.questions = recording;
    subagents = std::make_shared<NotingSubagents>(host);
    // Answers each forwarded name with "forwarded" and logs it. A test that puts in its own
    // handler, as the lock-now test does, gets no such log entries and has to look at
    // host->calls() instead.
    host->actions.on_host_action = [this](const std::string& method, const bj::object& args,
                                          const HostActionContext&) -> Result<HostActionOutcome> {
      log("forwarded " + method + " " + json::to_string(args));
      return HostActionOutcome{.value = bj::value("forwarded"), .effects = {}};
    };
    // Opened last, after the work, the subagents and the host handler are in place. A test that
    // changes work afterwards must open the core again for the change to count.
    core = open_sample();
    // Drops whatever opening the core asked of the host, so tests compare only the calls that
    // their own commands cause.
    host->clear_calls();
  }

  // Uses whatever core currently points to, so after a test assigns a newly opened core, later
  // calls go to that one.
  Result<bj::value> call(std::string method, std::string_view args = "{}") {
    return call_command(core, std::move(method), args);
  }

  /// What the core work and forwarding were handed, in order; cleared.
  std::vector<std::string> taken_log() {
    std::lock_guard lock(mutex_);
    // Taking and emptying happen under one lock, so an entry lands in exactly one result. Loops
    // rely on this to see only what their current case caused.
    return std::exchange(log_, {});
  }

  // Changes only the fake host's state. The core's mirror still holds the old value until the next
  // command reads the lock state; set_app_locked, in contrast, sets the mirror directly.
  void lock_app() { host->app_lock.lock_state["locked"] = true; }

  std::shared_ptr<AppCore> core;

 private:
  void log(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  std::mutex mutex_;
  std::vector<std::string> log_;
};

// An unexpected success becomes readable text instead of an access to an error that is not there,
// so a failed comparison shows the answer that came back.
std::string error_of(const Result<bj::value>& result) {
  return result ? "<success " + json::to_string(*result) + ">" : result.error().display();
}

TEST_F(DispatchTest, BeforeStartUpOnlyTheListedNamesAreServed) {
  struct Case {
    const char* method;
    const char* args;
    const char* reply;  ///< nullptr: refused with the start-up message
  };
  // The core is deliberately not marked ready. Of the shared-browser names only the layout with
  // visible as JSON false passes; true, a missing member, the text "false" and the number 0 are
  // all refused. An unknown name gets the start-up message too, so that check comes before the
  // name is looked up.
  const Case cases[] = {
      {"command-list", "{}", R"("forwarded")"},
      {"project-work-list", "{}", R"("forwarded")"},
      {"shared-browser:layout", R"({"visible":false})", R"("forwarded")"},
      {"shared-browser:layout", R"({"visible":true})", nullptr},
      {"shared-browser:layout", "{}", nullptr},
      {"shared-browser:layout", R"({"visible":"false"})", nullptr},
      {"shared-browser:layout", R"({"visible":0})", nullptr},
      {"shared-browser:close", R"({"visible":false})", nullptr},
      {"command-stop", "{}", nullptr},
      {"send", R"({"chatId":"c1","prompt":"hi"})", nullptr},
      {"stop", R"({"chatId":"c1"})", nullptr},
      {"lock-now", "{}", nullptr},
      {"lock-unlock", R"({"password":"x"})", nullptr},
      {"lock-configure", "{}", nullptr},
      {"pending-approvals", "{}", nullptr},
      {"metrics", "{}", nullptr},
      {"nonsense", "{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    auto result = call(c.method, c.args);
    if (c.reply) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(json::to_string(*result), c.reply);
    } else {
      EXPECT_EQ(error_of(result), "Wait for Wrenhollow to finish starting before using this action.");
    }
  }
  // The state and the lock state are answered by the core itself even now, so neither shows up in
  // the two lists compared below.
  auto state = call("state");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->get_object().contains("runningChats"));
  EXPECT_EQ(json::to_string(*call("lock-state")), json::to_string(host->app_lock.lock_state));
  // Nothing but the served names reached the host or the core work.
  EXPECT_EQ(taken_log(), (std::vector<std::string>{"forwarded command-list {}", "forwarded project-work-list {}",
                                                   R"(forwarded shared-browser:layout {"visible":false})"}));
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"host_action:command-list", "host_action:project-work-list",
                                                     "host_action:shared-browser:layout"}));
}

TEST_F(DispatchTest, WhileLockedEveryNameButTheFourLockAndStartUpNamesIsRefused) {
  mark_ready(*core);
  lock_app();
  // The unknown "nonsense" and the wrongly cased "STATE" are answered as locked, not as unknown,
  // so the lock is checked before names are matched. The hidden browser layout, which is let
  // through before start-up, is refused here as well.
  for (const char* method : {"state", "send", "stop", "mutate", "skill-edit", "compact", "approval", "lock-configure",
                             "queue-edit", "native-questions", "pending-approvals", "tool-result", "command-list", "metrics", "update-state",
                             "shared-browser:layout", "nonsense", "STATE"}) {
    SCOPED_TRACE(method);
    auto result = call(method, R"({"chatId":"c1","visible":false})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Locked);
    EXPECT_EQ(result.error().display(), "Wrenhollow is locked.");
  }
  // The loop also covers send, mutate and compact, so an empty log shows that refusal comes before
  // any work is handed on.
  EXPECT_TRUE(taken_log().empty());
  EXPECT_TRUE(host->calls().empty());

  host->app_lock.on_lock_now = [this]() -> Result<bj::value> { return bj::value(host->app_lock.lock_state); };
  host->app_lock.on_unlock = [](const bj::value&) -> Result<bj::value> { return std::unexpected(CoreError::invalid("Wrong password.")); };
  host->app_lock.boot_answer = bj::object{{"ready", true}, {"version", "1.2.3"}};
  EXPECT_TRUE(call("lock-state"));
  EXPECT_TRUE(call("boot-ready"));
  EXPECT_TRUE(call("lock-now"));
  // The text comes from the host's unlock handler, which shows that the command got past the lock
  // and was turned down only for its password.
  EXPECT_EQ(error_of(call("lock-unlock", R"({"password":"x"})")), "Wrong password.");
}

TEST_F(DispatchTest, NamesAreMatchedExactlyAndUnknownOnesAreNamedBack) {
  mark_ready(*core);
  set_app_locked(*core, false);
  // Differences in case, a blank or tab at either end and an underscore for a hyphen each make a
  // name unknown. So does "shared-browser" without its colon, because the forwarded names begin
  // with "shared-browser:".
  for (const char* method : {"State", "state ", " state", "SEND", "shared-browser", "Shared-browser:layout",
                             "pets-state ", "Pets-state", "", "lock-State", "usage-report\t", "update_state"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(error_of(call(method)), "Unknown Wrenhollow method: " + std::string(method));
  }
  EXPECT_TRUE(taken_log().empty());
  EXPECT_TRUE(host->calls().empty());
}

TEST_F(DispatchTest, HostMethodsAndSharedBrowserNamesAreForwardedUnchanged) {
  mark_ready(*core);
  // The prefix "shared-browser:" is enough on its own, with nothing or with blanks after it. The
  // null member and the list in the arguments must come through as they are, neither dropped nor
  // filled in.
  for (const char* method :
       {"update-download", "update-state", "update-cancel", "update-install", "metrics", "git-state", "browser-preview",
        "shared-browser:", "shared-browser:layout", "shared-browser:anything at all"}) {
    SCOPED_TRACE(method);
    auto result = call(method, R"({"b":[1],"a":null})");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, bj::value("forwarded"));
    EXPECT_EQ(taken_log(), std::vector<std::string>{"forwarded " + std::string(method) + R"( {"b":[1],"a":null})"});
  }
  // Served by their units, so no longer placeholders.
  EXPECT_FALSE(is_host_method("update-check"));
  EXPECT_FALSE(is_host_method("codex-login"));
  // The browser names are forwarded above although this answers false for them, so is_host_method
  // alone does not tell whether a name goes to the host.
  EXPECT_FALSE(is_host_method("shared-browser:layout"));
  EXPECT_FALSE(is_host_method("browser-preview"));
  EXPECT_FALSE(is_host_method("state"));
}

TEST_F(DispatchTest, TheMirrorFollowsTheAppLockAndItsFailureAnswersEveryName) {
  lock_app();
  EXPECT_TRUE(call("lock-state"));
  EXPECT_TRUE(app_is_locked(*core));
  // Only the host's state changes here. The next command finds the app unlocked without an
  // app-lock command in between, because the lock state is read before the command is judged.
  host->app_lock.lock_state["locked"] = false;
  EXPECT_TRUE(call("state"));
  EXPECT_FALSE(app_is_locked(*core));

  host->app_lock.on_lock_state = []() -> Result<bj::value> {
    return std::unexpected(CoreError::service("Native desktop host disconnected."));
  };
  // If the lock state cannot be read, the command goes no further: even boot-ready and an unknown
  // name get the host's error instead of their own answer.
  for (const char* method : {"lock-state", "boot-ready", "state", "nonsense"}) {
    EXPECT_EQ(error_of(call(method)), "Native desktop host disconnected.");
  }
}

TEST_F(DispatchTest, BootReadyOpensTheGateOnlyForAReadyFrontEndOfTheSameVersion) {
  // Each answer breaks one condition: another version, ready as text, ready missing, version as a
  // number, version missing, a list instead of an object, and ready false. Only JSON true together
  // with the text "1.2.3" is accepted.
  const char* refused[] = {
      R"({"ready":true,"version":"1.2.4"})", R"({"ready":"true","version":"1.2.3"})", R"({"version":"1.2.3"})",
      R"({"ready":true,"version":123})",    R"({"ready":true})",                      R"([true,"1.2.3"])",
      R"({"ready":false,"version":"1.2.3"})",
  };
  for (const char* answer : refused) {
    SCOPED_TRACE(answer);
    host->app_lock.boot_answer = parse(answer);
    auto result = call("boot-ready");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(result.error().display(), "Startup readiness could not be committed.");
    // A name that needs the finished start-up is tried after each refusal, to show that a bad
    // answer does not open the gate partway.
    EXPECT_EQ(error_of(call("command-stop")), "Wait for Wrenhollow to finish starting before using this action.");
  }
  // An error from the host itself is passed on in its own words, unlike an answer that came but
  // did not fit.
  host->app_lock.boot_answer = std::unexpected(CoreError::service("The window is gone."));
  EXPECT_EQ(error_of(call("boot-ready")), "The window is gone.");
  EXPECT_FALSE(with_run_state(*core, [](RunState& run) { return run.ready; }));

  host->app_lock.boot_answer = parse(R"({"ready":true,"version":"1.2.3","extra":1})");
  auto ready = call("boot-ready");
  ASSERT_TRUE(ready);
  // The reply is not the host's answer passed along: the member "extra" is gone and the core's own
  // boot id has been added.
  EXPECT_EQ(json::to_string(*ready), R"({"ready":true,"version":"1.2.3","bootId":")" + core->boot_id + R"("})");
  EXPECT_TRUE(ensure_started_for_chat(*core));
  EXPECT_EQ(*call("command-stop"), bj::value("forwarded"));
}

TEST_F(DispatchTest, BootReadySaysWhichStartOfTheEngineAnswers) {
  host->app_lock.boot_answer = parse(R"({"ready":true,"version":"1.2.3"})");
  auto boot_id = [this] {
    auto ready = call("boot-ready");
    EXPECT_TRUE(ready);
    const bj::value* id = ready ? ready->get_object().if_contains("bootId") : nullptr;
    // Any failure yields empty text, which is no UUID, so the checks below report it instead of
    // reading a member that does not exist.
    return id && id->is_string() ? std::string(id->get_string()) : std::string();
  };
  const std::string first = boot_id();
  EXPECT_TRUE(common::text::is_hyphenated_uuid(first)) << first;
  // A page that starts again on the same engine hears the same start.
  EXPECT_EQ(boot_id(), first);
  // An engine started again on the same data folder is another start.
  core = open_sample();
  const std::string second = boot_id();
  EXPECT_TRUE(common::text::is_hyphenated_uuid(second)) << second;
  // The id belongs to the opened core, not to the data folder, so a page can tell a reconnect from
  // a restart of the engine.
  EXPECT_NE(second, first);
}

TEST_F(DispatchTest, BootReadyStartsTheAllowanceWaitsOnlyWhenEnabled) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    auto allowance = std::make_shared<CountingAllowance>();
    work.allowance = allowance;
    // Each round needs its own core: the new counter is only used by a core opened after it was
    // set, and the one from the round before is already past its start-up.
    core = open_sample(enabled);
    host->app_lock.boot_answer = parse(R"({"ready":true,"version":"1.2.3"})");
    ASSERT_TRUE(call("boot-ready"));
    EXPECT_EQ(allowance->started, enabled ? 1 : 0);
  }
}

TEST_F(DispatchTest, StateListsTheRunningChats) {
  mark_ready(*core);
  add_running_turn(*core, "c3");
  add_running_turn(*core, "c1");
  // Written straight to text, member for member as the tree would be.
  auto written = run(dispatch_core_command(core, "state", bj::object()));
  ASSERT_TRUE(written);
  ASSERT_TRUE(std::holds_alternative<json::WrittenJson>(*written));
  bj::object view = json::outgoing_tree(std::move(*written)).get_object();
  std::vector<std::string> running;
  for (const auto& id : view.at("runningChats").get_array()) running.emplace_back(id.get_string());
  // The chats were added as c3, c1; sorting keeps the test from depending on the order in which
  // running turns are listed.
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, (std::vector<std::string>{"c1", "c3"}));
  // The running chats are the only member that the state adds to the workspace view, so without
  // them the two must be equal.
  view.erase("runningChats");
  EXPECT_EQ(view, workspace_state_view(*core));
}

TEST_F(DispatchTest, SendStartsATurnOrACompactionAndClearsTheAllowancePause) {
  struct Case {
    const char* args;
    const char* reply;  ///< or the error text
    std::vector<std::string> work;
  };
  // A prompt counts as a compaction only if it is exactly "/compact" once blanks at both ends are
  // removed, the no-break space and the em space included; "/compact more" and "/COMPACT" are sent
  // as prompts. Compaction gets the chat id alone, without images. An ordinary prompt keeps its
  // blanks, entries that are not text are dropped (["f1",2] becomes ["f1"]), a list that is no
  // list becomes [], and a chat id or prompt of the wrong type becomes empty text.
  const Case cases[] = {
      {R"({"chatId":"c2","prompt":" \t/compact\n "})", R"({"compacting":true})", {R"(compaction {"chatId":"c2"})"}},
      {"{\"chatId\":\"c2\",\"prompt\":\"\u00a0/compact\u2003\",\"imageIds\":[\"i\"]}", R"({"compacting":true})",
       {R"(compaction {"chatId":"c2"})"}},
      {R"({"chatId":"c2","prompt":"/compact more"})", R"({"started":true})", {R"(send c2 "/compact more" [] [])"}},
      {R"({"chatId":"c2","prompt":"/COMPACT"})", R"({"started":true})", {R"(send c2 "/COMPACT" [] [])"}},
      {R"({"chatId":"c2","prompt":" hi ","imageIds":["i1","i2"],"fileIds":["f1",2]})", R"({"started":true})",
       {R"(send c2 " hi " ["i1","i2"] ["f1"])"}},
      {R"({"chatId":"nobody","prompt":"hi","fileIds":"f1"})", R"({"started":true})", {R"(send nobody "hi" [] [])"}},
      {R"({"chatId":5,"prompt":["hi"]})", R"({"started":true})", {R"(send  "" [] [])"}},
      {R"({"chatId":"c1","prompt":"hi"})", "This chat is already running.", {}},
      {R"({"chatId":"c1","prompt":"/compact"})", R"({"compacting":true})", {R"(compaction {"chatId":"c1"})"}},
  };
  mark_ready(*core);
  set_app_locked(*core, false);
  // Because c1 is running, the last two cases show the order of the checks: "hi" is refused, yet
  // "/compact" for the same chat is handed to compaction.
  add_running_turn(*core, "c1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = call("send", c.args);
    EXPECT_EQ(result ? json::to_string(*result) : result.error().display(), c.reply);
    EXPECT_EQ(taken_log(), c.work);
  }
  // The sample's c2 starts with an allowance pause, as the test of a refused lock-now shows by
  // finding it still there, so its absence here is the work of the sends.
  EXPECT_FALSE(chat_of(*core, "c2").quota_pause.has_value());
}

TEST_F(DispatchTest, SendWithoutItsWorkIsNotAvailable) {
  work = CoreWork{};
  // The core from SetUp still has the recording work, so emptying work takes effect only with a
  // newly opened core.
  core = open_sample();
  mark_ready(*core);
  EXPECT_EQ(error_of(call("send", R"({"chatId":"c1","prompt":"hi"})")), "This action is not available.");
  EXPECT_EQ(error_of(call("send", R"({"chatId":"c1","prompt":"/compact"})")), "This action is not available.");
}

TEST_F(DispatchTest, StopCancelsTheTurnPausesTheQueueSavesAndStopsSubagents) {
  mark_ready(*core);
  CancelHandle turn = add_running_turn(*core, "c2", /*redirect=*/true);
  auto result = call("stop", R"({"chatId":"c2"})");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, bj::value(true));
  EXPECT_EQ(cancel_reason(turn), "Stopped by you.");
  // The optional keeps two outcomes apart: no entry for the chat, and an entry whose redirect is
  // off. A plain false would hide a stop that removed the entry.
  const std::optional<bool> redirect = with_run_state(*core, [](RunState& run) -> std::optional<bool> {
    if (!run.running.contains("c2")) return std::nullopt;
    return run.running.at("c2").redirect;
  });
  ASSERT_TRUE(redirect.has_value());  // the turn loop removes its own entry
  EXPECT_FALSE(*redirect);
  const Chat chat = chat_of(*core, "c2");
  EXPECT_TRUE(chat.queue_paused);
  EXPECT_FALSE(chat.quota_pause.has_value());
  // Memory and the saved file are checked separately, since a change that was never saved would
  // pass the checks above. The cleared pause must be absent from the file, not stored as null.
  const bj::object saved = saved_chat("c2");
  EXPECT_EQ(saved.at("queuePaused"), bj::value(true));
  EXPECT_FALSE(saved.contains("quotaPause"));
  EXPECT_EQ(host->calls(), std::vector<std::string>{"subagents:c2"});
}

TEST_F(DispatchTest, StopForAChatThatDoesNotRunStillPausesAndStopsSubagents) {
  mark_ready(*core);
  // "c3" exists but has no turn, and "nobody" is no chat at all. Both are answered with true, and
  // the subagents are asked for by the id as given.
  for (const char* chat_id : {"c3", "nobody"}) {
    SCOPED_TRACE(chat_id);
    host->clear_calls();
    auto result = call("stop", std::string(R"({"chatId":")") + chat_id + "\"}");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, bj::value(true));
    EXPECT_EQ(host->calls(), std::vector<std::string>{"subagents:" + std::string(chat_id)});
  }
  EXPECT_TRUE(chat_of(*core, "c3").queue_paused);
}

TEST_F(DispatchTest, AStopWhoseSaveFailsStillCancelsTheTurnAndAnswersTheSaveError) {
  mark_ready(*core);
  CancelHandle turn = add_running_turn(*core, "c1");
  // Saves are blocked only after the core is open and the turn added, so the stop's own save is
  // the one that fails.
  block_saves();
  auto result = call("stop", R"({"chatId":"c1"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Storage) << result.error().display();
  EXPECT_EQ(cancel_reason(turn), "Stopped by you.");
  EXPECT_TRUE(chat_of(*core, "c1").queue_paused);
  // The subagents were still asked for, so the save error is held back until the rest of the stop
  // is done instead of ending it early.
  EXPECT_EQ(host->calls(), std::vector<std::string>{"subagents:c1"});
}

TEST_F(DispatchTest, AnApprovalIsAnsweredOnceAndOnlyJsonTrueAccepts) {
  struct Case {
    const char* accept;  ///< the member's JSON text, or nullptr for none
    bool accepted;
  };
  const Case cases[] = {{"true", true}, {"\"true\"", false}, {"1", false}, {"false", false}, {nullptr, false}};
  mark_ready(*core);
  set_app_locked(*core, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "none");
    // An approval is used up by its first answer, so each case registers a new one under the same
    // id.
    auto answer = add_approval(*core, "a1", "c1");
    // Without a member text the argument is left out altogether, which must count as a refusal
    // just like the text "true" or the number 1.
    const std::string args = c.accept ? std::string(R"({"id":"a1","accept":)") + c.accept + "}" : R"({"id":"a1"})";
    auto result = call("approval", args);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, bj::value(true));
    EXPECT_EQ(answer.try_receive(), std::optional<bool>(c.accepted));
    auto delivered = events->taken();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(json::to_string(delivered[0]), R"({"type":"approval-closed","id":"a1"})");

    // The same call again finds no approval and sends no second event; taken() above has already
    // emptied the list, so anything found now would be new.
    EXPECT_EQ(error_of(call("approval", args)), "This approval has expired.");
    EXPECT_TRUE(events->taken().empty());
  }
  // An id that is not text is treated like one that is not known, and gets the same answer as an
  // approval already used.
  EXPECT_EQ(error_of(call("approval", R"({"id":5,"accept":true})")), "This approval has expired.");
}

TEST_F(DispatchTest, LockNowStopsAllWorkPausesQueuesAndLocksTheServices) {
  mark_ready(*core);
  CancelHandle first = add_running_turn(*core, "c1");
  CancelHandle second = add_running_turn(*core, "c2", /*redirect=*/true);
  // Gives c3 a session scope without a running turn, so the lock has to cancel scopes of both
  // kinds.
  ChatWorkspace session = resolve_chat_workspace(*core, "c3", std::nullopt);
  auto approval = add_approval(*core, "a1", "c1");
  auto question = add_question(*core, "q1");
  bool stopped_before_hiding = false;

  // The fake's lock state must change here, as the real lock would: the answer, the event and the
  // refusal at the end of the test are all compared against it.
  host->app_lock.on_lock_now = [this]() -> Result<bj::value> {
    host->app_lock.lock_state["locked"] = true;
    return bj::value(host->app_lock.lock_state);
  };
  host->actions.on_host_action = [&](const std::string& method, const bj::object& args,
                                     const HostActionContext& context) -> Result<HostActionOutcome> {
    EXPECT_TRUE(args.empty());
    EXPECT_FALSE(context.chat_id || context.project || context.access);
    if (method == "core:hide-private-surfaces") {
      // Taken at the moment of the hide call, because the state after the command could not show
      // whether the work was stopped before or after the surfaces were hidden.
      stopped_before_hiding = is_cancelled(first) && is_cancelled(second) && is_cancelled(session.scope) &&
                              with_run_state(*core, [](RunState& run) { return run.approvals.empty(); });
    }
    return std::unexpected(CoreError::service("ignored"));  // their results do not count
  };

  auto result = call("lock-now");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(json::to_string(*result), json::to_string(host->app_lock.lock_state));

  // The order is the point: the host locks first and may refuse, then the private surfaces are
  // hidden, then each chat is released before its subagents are asked for, and the services are
  // locked last, when no chat needs them any more.
  EXPECT_EQ(host->calls(),
            (std::vector<std::string>{"lock_app_now", "host_action:core:hide-private-surfaces", "release_chat:c1",
                                      "subagents:c1", "release_chat:c2", "subagents:c2", "release_chat:c3",
                                      "subagents:c3", "release_chat:agent", "subagents:agent",
                                      "host_action:core:lock-services"}));
  EXPECT_TRUE(stopped_before_hiding);
  for (const CancelHandle* scope : {&first, &second, &session.scope}) {
    EXPECT_EQ(cancel_reason(*scope), "Stopped because Wrenhollow was locked.");
  }
  EXPECT_EQ(approval.try_receive(), std::optional<bool>(false));
  auto answered = question.try_receive();
  ASSERT_TRUE(answered.has_value());
  // Two levels: the outer value says that the waiting question was answered, the empty inner one
  // that the answer holds nothing, so the waiter is released rather than left hanging.
  EXPECT_FALSE(answered->has_value());
  with_run_state(*core, [](RunState& run) {
    EXPECT_TRUE(run.locked);
    EXPECT_TRUE(run.session_scopes.empty());
    // Cancelled turns keep their entries, since each turn's own loop removes its entry; only the
    // session scopes, approvals and questions are emptied by the lock itself.
    EXPECT_EQ(run.running.size(), 2u);
    EXPECT_TRUE(run.questions.empty());
  });
  // The app-lock event passes although the mirror is already locked.
  auto delivered = events->taken();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(json::to_string(delivered[0]),
            R"({"type":"app-lock","configured":true,"locked":true,"requireOnStartup":false,"remainingDelayMs":0})");

  EXPECT_TRUE(chat_of(*core, "c2").queue_paused);
  EXPECT_FALSE(chat_of(*core, "c2").quota_pause.has_value());
  EXPECT_FALSE(chat_of(*core, "c3").queue_paused);  // an empty queue stays as it is
  EXPECT_FALSE(chat_of(*core, "c1").queue_paused);
  EXPECT_EQ(saved_chat("c2").at("queuePaused"), bj::value(true));
  EXPECT_FALSE(saved_chat("c2").contains("quotaPause"));

  EXPECT_EQ(error_of(call("state")), "Wrenhollow is locked.");
}

TEST_F(DispatchTest, LockNowIgnoresAFailedFinalSave) {
  mark_ready(*core);
  host->app_lock.on_lock_now = [this]() -> Result<bj::value> {
    host->app_lock.lock_state["locked"] = true;
    return bj::value(host->app_lock.lock_state);
  };
  block_saves();
  auto result = call("lock-now");
  ASSERT_TRUE(result) << result.error().display();
  // The pause holds in memory although it could not be saved. Unlike stop, which answers with the
  // storage error, the lock still reports success.
  EXPECT_TRUE(chat_of(*core, "c2").queue_paused);
}

TEST_F(DispatchTest, LockNowWithoutAPasswordStopsNothing) {
  mark_ready(*core);
  CancelHandle turn = add_running_turn(*core, "c1");
  auto approval = add_approval(*core, "a1", "c1");
  // The host is asked before anything is stopped, so its refusal must leave the turn, the
  // approval, the mirror and the allowance pause as they were.
  host->app_lock.on_lock_now = []() -> Result<bj::value> {
    return std::unexpected(CoreError::invalid("No app lock password is set."));
  };
  EXPECT_EQ(error_of(call("lock-now")), "No app lock password is set.");
  EXPECT_FALSE(is_cancelled(turn));
  EXPECT_TRUE(chat_has_pending_approval(*core, "c1"));
  EXPECT_FALSE(app_is_locked(*core));
  EXPECT_TRUE(chat_of(*core, "c2").quota_pause.has_value());
  EXPECT_EQ(host->calls(), std::vector<std::string>{"lock_app_now"});
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(DispatchTest, UnlockingNeedsTheRightPasswordAndTellsTheWindow) {
  mark_ready(*core);
  lock_app();
  std::vector<bj::value> passwords;
  host->app_lock.on_unlock = [&](const bj::value& password) -> Result<bj::value> {
    passwords.push_back(password);
    // Compared as JSON values, so a number or a missing password can never equal the text "right".
    if (password != bj::value("right")) return std::unexpected(CoreError::invalid("Wrong password."));
    host->app_lock.lock_state["locked"] = false;
    return bj::value(host->app_lock.lock_state);
  };
  for (const char* args : {R"({"password":"wrong"})", R"({})", R"({"password":5})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(error_of(call("lock-unlock", args)), "Wrong password.");
    EXPECT_TRUE(app_is_locked(*core));
  }
  EXPECT_TRUE(events->taken().empty());
  // Missing and non-text passwords reach the host as the empty text.
  EXPECT_EQ(passwords, (std::vector<bj::value>{bj::value("wrong"), bj::value(""), bj::value("")}));

  auto result = call("lock-unlock", R"({"password":"right"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(json::to_string(*result), json::to_string(host->app_lock.lock_state));
  EXPECT_FALSE(app_is_locked(*core));
  // The types are read before taken(), which empties the list; the other way round there would be
  // nothing left to compare.
  EXPECT_EQ(events->types(), std::vector<std::string>{"app-lock"});
  EXPECT_EQ(events->taken()[0].at("locked"), bj::value(false));
}

TEST_F(DispatchTest, LockConfigureHandsOverTheWholeArgumentsAndChangesNoMirror) {
  mark_ready(*core);
  bj::value seen;
  host->app_lock.on_configure = [&](const bj::value& args) -> Result<bj::value> {
    seen = args;
    // The host turns locked during the command, but the mirror was read before it and only a later
    // command would pick the change up, so it is still unlocked below.
    host->app_lock.lock_state["locked"] = true;
    // Shorter than the host's full lock state on purpose, so the comparison shows that the
    // handler's own answer is returned and not a state read afterwards.
    return parse(R"({"configured":true,"locked":true})");
  };
  auto result = call("lock-configure", R"({"password":"p","requireOnStartup":true})");
  ASSERT_TRUE(result);
  EXPECT_EQ(json::to_string(*result), R"({"configured":true,"locked":true})");
  EXPECT_EQ(json::to_string(seen), R"({"password":"p","requireOnStartup":true})");
  EXPECT_FALSE(app_is_locked(*core));
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(DispatchTest, CommandsOfLaterWorkGetTheirArgumentsAsTheyCame) {
  struct Case {
    const char* method;
    const char* args;
    const char* reply;
    const char* handed;
  };
  // Only mutate takes its arguments apart, into operation and value; skill-edit becomes a mutation
  // under its own name with the whole object as value. The compact command passes on all members,
  // "extra" included, whereas a "/compact" prompt hands over only the chat id.
  const Case cases[] = {
      {"mutate", R"({"operation":"chat-rename","value":{"id":"c1"}})", R"("mutated")",
       R"(mutation chat-rename {"id":"c1"})"},
      {"mutate", R"({"operation":5})", R"("mutated")", "mutation  null"},
      {"skill-edit", R"({"name":"x","value":1})", R"("mutated")", R"(mutation skill-edit {"name":"x","value":1})"},
      {"compact", R"({"chatId":"c1","extra":1})", R"({"compacting":true})", R"(compaction {"chatId":"c1","extra":1})"},
      {"queue-edit", R"({"chatId":"c1"})", R"("queue")", R"(queue queue-edit {"chatId":"c1"})"},
      {"queue-remove", "{}", R"("queue")", "queue queue-remove {}"},
      {"queue-prompt", "{}", R"("queue")", "queue queue-prompt {}"},
      {"queue-reorder", "{}", R"("queue")", "queue queue-reorder {}"},
      {"queue-continue", "{}", R"("queue")", "queue queue-continue {}"},
      {"steer-prompt", "{}", R"("queue")", "queue steer-prompt {}"},
      {"native-questions", "{}", R"("questions")", "questions native-questions {}"},
      {"native-question-answer", R"({"id":"q"})", R"("questions")", R"(questions native-question-answer {"id":"q"})"},
  };
  mark_ready(*core);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto result = call(c.method, c.args);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(json::to_string(*result), c.reply);
    EXPECT_EQ(taken_log(), std::vector<std::string>{c.handed});
  }

  // The second pass sends the same commands to a core without any of this work, so each must be
  // refused by an answer and not reach for a role that is empty.
  work = CoreWork{};
  core = open_sample();
  mark_ready(*core);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(error_of(call(c.method, c.args)), "This action is not available.");
  }
}

TEST_F(DispatchTest, ToolResultsComeFromTheHost) {
  mark_ready(*core);
  host->tool_results.on_read_tool_result = [](const std::string& id, const std::string& chat_id,
                                              const bj::object& args) -> Result<bj::value> {
    // Joining the three parts lets one comparison show that the id and chat id are picked out of
    // the arguments while the arguments still arrive whole, "offset" included.
    return bj::value(id + "|" + chat_id + "|" + json::to_string(args));
  };
  EXPECT_EQ(*call("tool-result", R"({"id":"t1","chatId":"c1","offset":2})"),
            bj::value(R"(t1|c1|{"id":"t1","chatId":"c1","offset":2})"));
}

}  // namespace
}  // namespace brackmoor::core
