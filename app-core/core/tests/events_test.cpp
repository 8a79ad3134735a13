/*
 * Exercises how core events reach a recording sink: plain events, usage records that go to a
 * ledger first, and state events that carry a written view of the workspace. A usage record is
 * recorded in a background task: the fake ledger answers, the totals of the message grow, and
 * response-usage and usage-updated events follow, so the tests settle the core before they look at
 * results. State events go through a lane that keeps their order, and they share one view until
 * the workspace may have changed. Fake host hooks supply the ledger's answers, and a gate on the
 * blocking pool holds back the writing of views where a test needs askers or events to overlap.
 */
#include "app-core/core/events.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/dispatch.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/pool_gate.h"
#include "common/async/task_set.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
namespace json = common::json;

using testing::parse;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;

/// A core test that can wait for the usage recordings the core started in
/// tasks of their own.
class UsageWaitTest : public CoreTest {
 protected:
  /// Waits (bounded) until every usage recording has ended.
  void settle(AppCore& core) {
    // Recordings run beside the test, so a check of the totals, the ledger or the sink made before
    // this counter is back at 0 would race with them. Running out of time fails the test but does
    // not stop it.
    EXPECT_TRUE(run(common::async::testing::eventually([&core] { return core.usage_recordings.load() == 0; })));
  }
};

class EmitTest : public UsageWaitTest {};

TEST_F(EmitTest, WhileLockedOnlyAppLockEventsReachTheWindow) {
  auto core = open();
  set_app_locked(*core, true);
  // The near misses pin the match to a text member "type" that equals app-lock in exact case: an
  // event with no type, one with a number, an array holding the word, and "App-lock" are each
  // dropped.
  const char* events_in[] = {
      R"({"type":"approval","id":"a1"})", R"({"type":"app-lock","locked":true})", R"({"id":"no type"})",
      R"({"type":5})", R"(["app-lock"])", R"({"type":"App-lock"})",
  };
  for (const char* event : events_in) emit_core_event(*core, parse(event));
  auto delivered = events->taken();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(json::to_string(delivered[0]), R"({"type":"app-lock","locked":true})");
}

TEST_F(EmitTest, WhileUnlockedEveryEventButUsageRecordsPassesUnchanged) {
  auto core = open_sample();
  set_app_locked(*core, false);
  // With nullopt from the ledger nothing is counted for m1, so no response-usage event appears and
  // the usage record is replaced by a single usage-updated event.
  host->usage.on_record_usage = [](const bj::object&) -> Result<std::optional<bj::value>> { return std::nullopt; };
  host->usage.on_usage_summaries = [](const std::vector<Project>&) -> Result<bj::value> {
    return bj::value("summary");
  };
  // The member b stands before a, and the check below expects the same order, so passing an event
  // on must not sort its members.
  emit_core_event(*core, parse(R"({"b":1,"a":[2]})"));
  emit_core_event(*core, parse(R"({"type":"usage-record","chatId":"c1","messageId":"m1"})"));
  // The recording ends in its own time; settling here fixes usage-updated as the second event.
  // Without it "plain" could arrive first and the checks by index would fail.
  settle(*core);
  emit_core_event(*core, parse(R"("plain")"));
  auto delivered = events->taken();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(json::to_string(delivered[0]), R"({"b":1,"a":[2]})");
  EXPECT_EQ(json::to_string(delivered[1]), R"({"type":"usage-updated","summary":"summary"})");
  EXPECT_EQ(json::to_string(delivered[2]), R"("plain")");
}

TEST_F(EmitTest, ShutdownWaitsForTheRecordingsUnderWayAsLongAsItsBound) {
  namespace async_testing = common::async::testing;
  auto core = open_sample();
  set_app_locked(*core, false);
  // Nothing under way: the wait ends at once.
  run(settle_usage_recordings(*core, std::chrono::seconds(0)));

  std::promise<void> release;
  // The hook blocks on this future, which keeps one recording in flight until the test calls
  // set_value. A shared_future can be copied into the hook, where a std::future could only be
  // moved.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  host->usage.on_record_usage = [&entered, released](const bj::object&) -> Result<std::optional<bj::value>> {
    // Counted before the hook blocks, so that entered == 1 tells the test that the recording has
    // reached the ledger and is now held there.
    ++entered;
    (void)released.wait_for(async_testing::kWaitBound);
    return std::nullopt;
  };
  host->usage.on_usage_summaries = [](const std::vector<Project>&) -> Result<bj::value> { return bj::value("s"); };
  emit_core_event(*core, parse(R"({"type":"usage-record","chatId":"c1","messageId":"m1"})"));
  ASSERT_TRUE(run(async_testing::eventually([&] { return entered.load() == 1; })));

  // A bound already passed leaves the recording under way.
  run(settle_usage_recordings(*core, std::chrono::seconds(0)));
  // A wait that gives up neither cancels the recording nor takes it off the counter.
  EXPECT_EQ(core->usage_recordings.load(), 1u);
  // Else the wait ends when the last recording does.
  run([&]() -> Task<void> {
    // The wait starts while the hook is still blocked. Finding it not ready shows that it really
    // waits; once release is set, it must end with the counter at 0.
    auto waiting = co_await async_testing::start_here(settle_usage_recordings(*core, async_testing::kWaitBound));
    EXPECT_FALSE(async_testing::is_ready(waiting));
    release.set_value();
    co_await async_testing::finish(waiting);
    EXPECT_EQ(core->usage_recordings.load(), 0u);
  }());
}

/// A core over the sample workspace with a ledger that records every
/// report it is given and answers `ledger`.
class UsageTest : public UsageWaitTest {
 protected:
  void SetUp() override {
    core = open_sample();
    set_app_locked(*core, false);
    // The hooks read ledger, ledger_failure and summary_failure when they are called, so a test
    // changes the answers by assigning these fields between reports. A field set while a recording
    // is under way would race with it.
    host->usage.on_record_usage = [this](const bj::object& report) -> Result<std::optional<bj::value>> {
      // Reports from several threads can bring recordings here at the same time, and push_back on
      // a shared vector needs the lock. The tests read stored without it, but only after settle
      // has seen the counter at 0.
      std::lock_guard lock(mutex);
      // Stored before the failure is looked at, so a report that the ledger refuses still appears
      // in stored.
      stored.push_back(report);
      if (ledger_failure) return std::unexpected(CoreError::storage(*ledger_failure));
      return ledger;
    };
    host->usage.on_usage_summaries = [this](const std::vector<Project>& projects) -> Result<bj::value> {
      if (summary_failure) return std::unexpected(CoreError::storage(*summary_failure));
      // The summary is simply the ids of the projects handed in, so a usage-updated event shows
      // which ones were passed: ["p1","p2"] for the sample workspace.
      bj::array ids;
      for (const auto& project : projects) ids.emplace_back(project.id);
      return bj::value(std::move(ids));
    };
  }

  static bj::value recorded(bool estimated, std::string_view usage) {
    return bj::object{{"recorded", true}, {"estimated", estimated}, {"usage", parse(usage)}};
  }

  /// A usage record of message m1 of chat c1 with these further members.
  void report(std::string_view members = "") {
    std::string text = R"({"type":"usage-record","chatId":"c1","messageId":"m1")";
    // members is raw JSON without outer braces, such as "monetary":{...}. The comma is added only
    // when there is something to join, so the empty default still gives a valid object.
    if (!members.empty()) text += "," + std::string(members);
    text += "}";
    emit_core_event(*core, parse(text));
    // Settling before the return means that successive reports from one thread are recorded one
    // after the other, and callers can check the results at once.
    settle(*core);
  }

  std::string totals() {
    // The chat is held in a local, which keeps the reference into its messages valid until the
    // text is built.
    const Chat chat = chat_of(*core, "c1");
    const auto& value = chat.messages.at(0).usage_totals;
    return value ? json::to_string(*value) : "<none>";
  }

  std::string monetary() {
    const Chat chat = chat_of(*core, "c1");
    const auto& value = chat.messages.at(0).usage_totals;
    if (!value) return "<no totals>";
    const auto* money = value->get_object().if_contains("monetary");
    return money ? json::to_string(*money) : "<none>";
  }

  std::shared_ptr<AppCore> core;
  std::mutex mutex;
  std::vector<bj::object> stored;
  // The answer a test gets unless it sets another: reported usage of one request with 10 input and
  // 5 output tokens. nullopt makes the ledger answer that it has nothing to count.
  std::optional<bj::value> ledger = recorded(false, R"({"requests":1,"inputTokens":10,"outputTokens":5})");
  std::optional<std::string> ledger_failure;
  std::optional<std::string> summary_failure;
};

TEST_F(UsageTest, TheFirstReportedRequestStartsTheTotalsAndTellsTheWindow) {
  report();
  // The first report creates both buckets. Members that were added to are doubles (1.0, 10.0,
  // 5.0), while the untouched estimated bucket keeps the integer 0, so the written text tells 0
  // from 0.0.
  EXPECT_EQ(totals(), R"({"reported":{"requests":1.0,"inputTokens":10.0,"outputTokens":5.0},"estimated":{"requests":0}})");
  auto delivered = events->taken();
  // The order is fixed: first the new totals of the message, then the summary over the projects.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(json::to_string(delivered[0]),
            R"({"type":"response-usage","chatId":"c1","messageId":"m1","totals":)" + totals() + "}");
  EXPECT_EQ(json::to_string(delivered[1]), R"({"type":"usage-updated","summary":["p1","p2"]})");
}

TEST_F(UsageTest, EstimatedUsageHasItsOwnBucketAndOnlyNumbersAreAdded) {
  report();
  // The ledger says 9 requests, yet each report counts as one: two estimated reports give 2.0, not
  // 18. Input tokens come to 3 + 3 = 6.0 and output tokens to 0.5 + 0.5 = 1.0; the text member
  // "note" is left out of the sums.
  ledger = recorded(true, R"({"inputTokens":3,"requests":9,"note":"x","outputTokens":0.5})");
  report();
  report();
  EXPECT_EQ(totals(), R"({"reported":{"requests":1.0,"inputTokens":10.0,"outputTokens":5.0},)"
                      R"("estimated":{"requests":2.0,"inputTokens":6.0,"outputTokens":1.0}})");
}

TEST_F(UsageTest, CostsAreAddedOnlyForNonNegativeDollarAmounts) {
  struct Case {
    const char* name;
    // Sent as one report each, in this order, for the same message, so a row can show how a second
    // price meets the first.
    std::vector<const char*> monetary;
    const char* expected;
  };
  // Two prices with the same source, date and flag add up, 0.25 + 2 = 2.25, and share one
  // "sources" entry; another date gives a second entry. A price flagged as estimated goes to
  // estimatedUsd and raises rateEstimateRequests. An absent source, asOf or estimated is written
  // as null. An amount of 0 still counts as a priced request, unlike a negative one.
  const Case cases[] = {
      {"euro", {R"({"currency":"EUR","amountUsd":0.5,"source":"s","asOf":"d"})"}, "<none>"},
      {"negative alone", {R"({"currency":"USD","amountUsd":-0.5,"source":"s","asOf":"d"})"}, "<none>"},
      {"negative integer", {R"({"currency":"USD","amountUsd":-1,"source":"s","asOf":"d"})"}, "<none>"},
      {"amount as text", {R"({"currency":"USD","amountUsd":"0.5","source":"s","asOf":"d"})"}, "<none>"},
      {"negative after a priced one",
       {R"({"currency":"USD","amountUsd":0.25,"source":"s","asOf":"d"})",
        R"({"currency":"USD","amountUsd":-0.5,"source":"s","asOf":"d"})"},
       R"({"reportedUsd":0.25,"estimatedUsd":0,"pricedRequests":1.0,"sources":[{"url":"s","asOf":"d","estimated":null}],"rateEstimateRequests":0.0})"},
      {"same source and date twice",
       {R"({"currency":"USD","amountUsd":0.25,"estimated":false,"source":"s","asOf":"d"})",
        R"({"currency":"USD","amountUsd":2,"estimated":false,"source":"s","asOf":"d"})"},
       R"({"reportedUsd":2.25,"estimatedUsd":0,"pricedRequests":2.0,"sources":[{"url":"s","asOf":"d","estimated":false}],"rateEstimateRequests":0.0})"},
      {"another date",
       {R"({"currency":"USD","amountUsd":0.25,"source":"s","asOf":"d1"})",
        R"({"currency":"USD","amountUsd":0.25,"source":"s","asOf":"d2"})"},
       R"({"reportedUsd":0.5,"estimatedUsd":0,"pricedRequests":2.0,"sources":[{"url":"s","asOf":"d1","estimated":null},{"url":"s","asOf":"d2","estimated":null}],"rateEstimateRequests":0.0})"},
      {"estimated price, no source",
       {R"({"currency":"USD","amountUsd":0.5,"estimated":true,"asOf":"d"})"},
       R"({"reportedUsd":0,"estimatedUsd":0.5,"pricedRequests":1.0,"sources":[{"url":null,"asOf":"d","estimated":true}],"rateEstimateRequests":1.0})"},
      {"zero", {R"({"currency":"USD","amountUsd":0,"source":"s"})"},
       R"({"reportedUsd":0.0,"estimatedUsd":0,"pricedRequests":1.0,"sources":[{"url":"s","asOf":null,"estimated":null}],"rateEstimateRequests":0.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a message without totals; otherwise the sums of the row before would
    // run into the expected text of this one.
    with_workspace(*core, [](WorkspaceState& workspace) { workspace.chats.at(0).messages.at(0).usage_totals.reset(); });
    for (const char* money : c.monetary) report(std::string(R"("monetary":)") + money);
    EXPECT_EQ(monetary(), c.expected);
    // The tokens are counted whatever the price.
    EXPECT_EQ(chat_of(*core, "c1").messages[0].usage_totals->at("reported").at("requests"),
              bj::value(static_cast<double>(c.monetary.size())));
  }
}

TEST_F(UsageTest, AnEstimatedPriceOnReportedTokensSplitsTokensAndCost) {
  // Two separate flags are at work. The ledger's answer says the tokens are reported, so they go
  // to "reported"; the event's monetary object says the price is estimated, so the 0.5 goes to
  // estimatedUsd while reportedUsd stays 0.
  report(R"("monetary":{"currency":"USD","amountUsd":0.5,"estimated":true,"source":"s","asOf":"d"})");
  const bj::value totals_now = *chat_of(*core, "c1").messages[0].usage_totals;
  EXPECT_EQ(totals_now.at("reported").at("requests"), bj::value(1.0));
  EXPECT_EQ(totals_now.at("estimated").at("requests"), bj::value(0));
  EXPECT_EQ(totals_now.at("monetary").at("estimatedUsd"), bj::value(0.5));
  EXPECT_EQ(totals_now.at("monetary").at("reportedUsd"), bj::value(0));
  EXPECT_EQ(totals_now.at("monetary").at("rateEstimateRequests"), bj::value(1.0));
}

TEST_F(UsageTest, TheStoredRecordCarriesTheProjectOfTheChatOrOfTheEvent) {
  struct Case {
    const char* event;
    const char* stored;
  };
  const Case cases[] = {
      // Without project members: the chat's project, appended.
      {R"({"type":"usage-record","chatId":"c1","messageId":"m1"})",
       R"({"type":"usage-record","chatId":"c1","messageId":"m1","projectId":"p1","projectName":"Site"})"},
      // A named project of the workspace gives its own name; members keep their places.
      {R"({"projectName":"Old","type":"usage-record","projectId":"p2","chatId":"c1","messageId":"m1"})",
       R"({"projectName":"Docs","type":"usage-record","projectId":"p2","chatId":"c1","messageId":"m1"})"},
      // An unknown project keeps the event's name.
      {R"({"type":"usage-record","chatId":"c1","projectId":"gone","projectName":"Kept"})",
       R"({"type":"usage-record","chatId":"c1","projectId":"gone","projectName":"Kept"})"},
      // A project id that is not text is replaced by the chat's.
      {R"({"type":"usage-record","chatId":"c3","projectId":7,"projectName":9})",
       R"({"type":"usage-record","chatId":"c3","projectId":"p2","projectName":"Docs"})"},
      // An unknown chat without project members: both empty.
      {R"({"type":"usage-record","chatId":"nobody","messageId":"m1"})",
       R"({"type":"usage-record","chatId":"nobody","messageId":"m1","projectId":"","projectName":""})"},
  };
  // Without an answer to count, the totals stay out of play and the test looks just at the record
  // the ledger was handed.
  ledger = std::nullopt;
  for (const auto& c : cases) {
    emit_core_event(*core, parse(c.event));
    // Settling after each event keeps stored in the order of the cases, which the comparison by
    // index below relies on.
    settle(*core);
  }
  // An ASSERT, since the loop runs over stored and indexes cases with it: one record too many
  // would read past the end of the array.
  ASSERT_EQ(stored.size(), std::size(cases));
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(json::to_string(stored[i]), cases[i].stored);
}

TEST_F(UsageTest, WithoutAMessageToCountOnlyTheSummaryIsSent) {
  struct Case {
    const char* name;
    const char* chat_and_message;
    std::optional<bj::value> ledger;
  };
  // The rows stop at different points: the first two have a usable answer but no such chat or
  // message, and the other three have an answer that gives nothing to count. Either way the totals
  // of c1 stay absent and the summary still goes out.
  const Case cases[] = {
      {"unknown chat", R"("chatId":"nobody","messageId":"m1")", recorded(false, R"({"inputTokens":1})")},
      {"unknown message", R"("chatId":"c1","messageId":"m9")", recorded(false, R"({"inputTokens":1})")},
      {"not recorded", R"("chatId":"c1","messageId":"m1")", std::nullopt},
      {"recorded false", R"("chatId":"c1","messageId":"m1")",
       bj::object{{"recorded", false}, {"usage", bj::object{{"inputTokens", 1}}}}},
      {"usage not an object", R"("chatId":"c1","messageId":"m1")",
       bj::object{{"recorded", true}, {"usage", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ledger = c.ledger;
    emit_core_event(*core, parse(std::string(R"({"type":"usage-record",)") + c.chat_and_message + "}"));
    settle(*core);
    EXPECT_EQ(totals(), "<none>");
    EXPECT_EQ(events->types(), std::vector<std::string>{"usage-updated"});
    // types() looks at the events without removing them; taken() empties the sink, so the next row
    // starts with none.
    events->taken();
  }
}

TEST_F(UsageTest, ALedgerOrSummaryFailureBecomesAStorageErrorEvent) {
  // A refusal by the ledger ends the recording early: no totals, no response-usage and no
  // usage-updated, just the one storage-error event.
  ledger_failure = "disk full";
  report();
  EXPECT_EQ(totals(), "<none>");
  auto delivered = events->taken();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(json::to_string(delivered[0]),
            R"({"type":"storage-error","message":"Token usage could not be saved: disk full"})");

  ledger_failure.reset();
  // Here the ledger accepts the report and the summary fails afterwards. By then the totals are
  // updated and response-usage is sent, so storage-error takes the place of usage-updated alone.
  // The count is 1.0 because the report refused earlier was never added.
  summary_failure = "ledger closed";
  report();
  // The totals stay updated.
  EXPECT_EQ(totals(), R"({"reported":{"requests":1.0,"inputTokens":10.0,"outputTokens":5.0},"estimated":{"requests":0}})");
  EXPECT_EQ(events->types(), (std::vector<std::string>{"response-usage", "storage-error"}));
  EXPECT_EQ(json::to_string(events->taken()[1].at("message")), R"("Token usage could not be saved: ledger closed")");
}

TEST_F(UsageTest, WhileLockedUsageIsRecordedButItsEventsAreDropped) {
  set_app_locked(*core, true);
  report();
  ledger_failure = "disk full";
  report();
  // Both reports reached the ledger, but the second was refused there, so stored holds 2 while the
  // totals show 1.0 request. The lock holds back the events, the storage-error included, and not
  // the counting.
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(totals(), R"({"reported":{"requests":1.0,"inputTokens":10.0,"outputTokens":5.0},"estimated":{"requests":0}})");
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(UsageTest, RecordsOfOneMessageFromManyThreadsLoseNoCount) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  {
    // std::jthread joins when it is destroyed, so the end of this block waits for the four threads
    // before the totals are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this] {
        // The counter that report waits on belongs to the core, so a thread may also wait here for
        // recordings started by the others.
        for (int i = 0; i < kEach; ++i) report();
      });
    }
  }
  settle(*core);
  const bj::value totals_now = *chat_of(*core, "c1").messages[0].usage_totals;
  // 4 threads with 50 reports each make 200 requests, and 200 times 10 makes 2000 input tokens. If
  // reading, adding and writing back the totals were not one locked step, two recordings could
  // start from the same value and one count would be lost.
  EXPECT_EQ(totals_now.at("reported").at("requests"), bj::value(double{kThreads * kEach}));
  EXPECT_EQ(totals_now.at("reported").at("inputTokens"), bj::value(double{kThreads * kEach * 10}));
}

TEST_F(UsageTest, TheSummarisingSinkPassesOnlyUsageRecordsStampedWithItsChatAndProject) {
  SummarySink sink("c1", "p2", core);
  sink.emit_event(parse(R"({"type":"approval","id":"a"})"));
  sink.emit_event(parse(R"({"type":"text","chatId":"c1"})"));
  // The sink's chat replaces c9 where the member stands, so chatId stays first, and the project is
  // appended. It is the sink's p2, although chat c1 itself belongs to p1.
  sink.emit_event(parse(R"({"chatId":"c9","type":"usage-record","messageId":"m1"})"));
  settle(*core);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(json::to_string(stored[0]),
            R"({"chatId":"c1","type":"usage-record","messageId":"m1","projectId":"p2","projectName":"Docs"})");
  EXPECT_EQ(events->types(), (std::vector<std::string>{"response-usage", "usage-updated"}));
  // Requests that would need the user or a tool end in a refusal while summarising: approval is
  // false, a tool call gets an error text, and questions and command checks give no value.
  EXPECT_FALSE(run(sink.request_approval(bj::object{{"tool", "x"}}, new_cancel_scope())));
  EXPECT_EQ(json::to_string(run(sink.call_host_tool("read_file", std::string("{}"), std::nullopt, ""))),
            R"({"error":"Tools disabled during summarization."})");
  EXPECT_FALSE(run(sink.ask_questions(bj::object{{"questions", bj::array{}}}, new_cancel_scope())).has_value());
  EXPECT_FALSE(run(sink.check_command("ls")).has_value());
}

/// The window's state-carrying events, each with the view written for it.
class StateViewTest : public CoreTest {
 protected:
  /// Emits the event and waits (bounded) until it is sent.
  void announce(AppCore& core, const char* type) {
    bj::object event;
    event["type"] = type;
    emit_state_event(core, std::move(event));
    EXPECT_TRUE(run(common::async::testing::eventually([&core] {
      // The guard is held until the lambda returns, so both parts are read at the same moment.
      // Looking at the waiting events alone would miss one already taken off the lane and still
      // being sent.
      auto lane = core.event_lane.lock();
      return lane->waiting.empty() && !lane->sending;
    })));
  }
  /// The view a "state" answer carries, shared as the command gives it.
  std::shared_ptr<const std::string> state_answer(const std::shared_ptr<AppCore>& core) {
    auto answer = run(dispatch_core_command(core, "state", bj::object()));
    // Null stands for a failed answer or one that is not written text; callers check the pointer
    // before they read through it.
    if (!answer || !std::holds_alternative<json::WrittenJson>(*answer)) return nullptr;
    const auto& written = std::get<json::WrittenJson>(*answer);
    // The callers compare the shared pointer alone, so nothing may stand beside it: bytes in text
    // or tail would be part of the answer and go unnoticed.
    EXPECT_TRUE(written.text.empty() && written.tail.empty());
    return written.shared;
  }
  /// The view as a fresh write of the workspace gives it now.
  static std::string fresh_view(AppCore& core) {
    std::string text;
    append_workspace_state_view(core, text);
    return text;
  }
};

TEST_F(StateViewTest, EventsOfAnUnchangedWorkspaceShareOneViewAndAChangeWritesANewOne) {
  auto core = open_sample();
  announce(*core, "finished");
  announce(*core, "prompt-queue");
  with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "c1")->title = "Renamed"; });
  announce(*core, "prompt-queue");
  const auto views = events->views();
  ASSERT_EQ(views.size(), 3u);
  // These are shared pointers, so the checks compare addresses: equal means that one writing
  // served both events, not merely that two texts agree.
  EXPECT_EQ(views[0], views[1]);
  EXPECT_NE(views[1], views[2]);
  EXPECT_EQ(*views[2], fresh_view(*core));
  EXPECT_NE(views[2]->find(R"("title":"Renamed")"), std::string::npos);
  EXPECT_EQ(views[0]->find(R"("title":"Renamed")"), std::string::npos);
  // Each event carries its view whole.
  const auto delivered = events->taken();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(json::to_string(delivered[1].at("state")), *views[1]);
}

TEST_F(StateViewTest, OnlyAHoldThatReadsKeepsTheViewCurrent) {
  // Every other hold of the core lock may have changed the workspace.
  const std::vector<std::pair<const char*, std::function<void(AppCore&)>>> holds = {
      {"with_workspace", [](AppCore& core) { with_workspace(core, [](WorkspaceState&) {}); }},
      {"with_core", [](AppCore& core) { with_core(core, [](CoreInner&) {}); }},
      {"with_core_and_store", [](AppCore& core) { with_core_and_store(core, [](CoreInner&, StoreBookkeeping&) {}); }},
      {"with_workspace_and_run",
       [](AppCore& core) { with_workspace_and_run(core, [](WorkspaceState&, RunState&) {}); }},
  };
  auto core = open_sample();
  for (const auto& [name, hold] : holds) {
    SCOPED_TRACE(name);
    // Clears the views recorded so far, so each round counts its own three from zero.
    events->release_views();
    announce(*core, "prompt-queue");
    read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.chats.size(); });
    announce(*core, "prompt-queue");
    // The holds here change nothing. Mutable access alone is enough to make the next event write a
    // new view, which is why views[1] and views[2] below differ as pointers but agree as text.
    hold(*core);
    announce(*core, "prompt-queue");
    const auto views = events->views();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0], views[1]);
    EXPECT_NE(views[1], views[2]);
    EXPECT_EQ(*views[1], *views[2]);
  }
}

TEST_F(StateViewTest, ReadingStepsAndASaveOfTheWorkspaceKeepTheViewCurrent) {
  // None of these changes a record: each holds the core lock, and the view
  // the events carry before it still serves after it.
  const std::vector<std::pair<const char*, std::function<void(const std::shared_ptr<AppCore>&)>>> steps = {
      {"read_workspace",
       [](const std::shared_ptr<AppCore>& core) {
         read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.chats.size(); });
       }},
      {"read_workspace_and_run",
       [](const std::shared_ptr<AppCore>& core) {
         read_workspace_and_run(*core, [](const WorkspaceState& workspace, RunState& run) {
           return workspace.chats.size() + run.running.size();
         });
       }},
      {"read_workspace_and_store",
       [](const std::shared_ptr<AppCore>& core) {
         read_workspace_and_store(*core, [](const WorkspaceState& workspace, std::optional<std::int64_t>& changed,
                                            const StoreBookkeeping&, const QueueHolds&) {
           // The step may set the change time through this reference while the records are const
           // to it, so the view written before still serves.
           changed = changed.value_or(0) + 1;
           return workspace.chats.size();
         });
       }},
      {"with_change_time",
       [](const std::shared_ptr<AppCore>& core) {
         with_change_time(*core, [](std::optional<std::int64_t>& changed) { changed = changed.value_or(0) + 1; });
       }},
      {"a save", [this](const std::shared_ptr<AppCore>& core) { EXPECT_TRUE(run(save_workspace(core))); }},
  };
  auto core = open_sample();
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    events->release_views();
    announce(*core, "prompt-queue");
    // Both announcements share a view only if the step leaves it in place. A save that took a
    // mutable hold of the workspace would fail here.
    step(core);
    announce(*core, "prompt-queue");
    const auto views = events->views();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0], views[1]);
  }
  // A change saved writes the next view anew, with the change in it.
  with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "c1")->title = "Renamed"; });
  EXPECT_TRUE(run(save_workspace(core)));
  announce(*core, "prompt-queue");
  const auto views = events->views();
  // The two views of the loop's last row are still recorded, since views are released at the start
  // of a row; the event after the rename adds the third.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_NE(views[1], views[2]);
  EXPECT_EQ(*views[2], fresh_view(*core));
}

TEST_F(StateViewTest, StateAnswersShareTheirViewWhileTheWorkspaceAndItsRunningChatsStay) {
  auto core = open_sample();
  mark_ready(*core);
  // Answers waiting to be written hold the view: the next one shares it.
  const auto first = state_answer(core);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, state_command_view_text(*core));
  EXPECT_EQ(state_answer(core), first);

  // Each of these gives the next answer a view of its own, the same text as
  // a fresh write of the command's view.
  const std::vector<std::pair<const char*, std::function<void()>>> moves = {
      {"a chat starts running", [&] { add_running_turn(*core, "c1"); }},
      {"a record changes",
       [&] { with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "c1")->title = "Moved"; }); }},
  };
  std::shared_ptr<const std::string> before = first;
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    move();
    // before still holds the previous text here, so its address cannot be used again for the new
    // one, and the pointer comparison below can be relied on.
    const auto after = state_answer(core);
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    EXPECT_EQ(*after, state_command_view_text(*core));
    EXPECT_EQ(state_answer(core), after);
    before = after;
  }
  // The turn added by the first move is still running after the second, so the last answer lists
  // c1. Running chats are part of this view, so a chat that starts running makes the kept one out
  // of date although no record changed.
  EXPECT_NE(before->find(R"("runningChats":["c1"])"), std::string::npos);

  // A small view stays kept once no answer holds it; a large one does not,
  // and the next answer writes the same text again.
  const std::weak_ptr<const std::string> small = before;
  // This was the test's last hold on the text: after ended with the loop, and first refers to an
  // older view.
  before.reset();
  EXPECT_FALSE(small.expired());
  EXPECT_EQ(state_answer(core), small.lock());
  with_workspace(*core, [](WorkspaceState& workspace) {
    // The title alone fills the limit, so the whole view with its other members must exceed it.
    find_chat(workspace, "c1")->title = std::string(kKeptCommandViewBytes, 'x');
  });
  std::shared_ptr<const std::string> large = state_answer(core);
  ASSERT_TRUE(large);
  EXPECT_GT(large->size(), kKeptCommandViewBytes);
  // A copy of the text itself, since the shared one is expected to be gone before the comparison.
  const std::string text = *large;
  const std::weak_ptr<const std::string> held = large;
  large.reset();
  EXPECT_TRUE(held.expired());
  const auto again = state_answer(core);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, text);
}

/// Whether `writing` is under way with `waiters` askers waiting for it.
bool writing_with(AppCore& core, bool command, std::size_t waiters) {
  return with_state_view_slot(core, [&](StateViewSlot& slot) {
    const auto& writing = command ? slot.writing_command : slot.writing;
    // False when no such writing is under way. The writer is not among the waiters: three askers
    // make one writer and two waiters.
    return writing && writing->ended_signal.waiting() == waiters;
  });
}

// Views asked for while one is written on the (held) pool wait for that one
// writing: the "state" answers share one text, the events' form another,
// each the text a fresh write gives. A change made while a view is written
// is not in it, and the next answer writes the view anew.
TEST_F(StateViewTest, ViewsAskedWhileOneIsWrittenShareThatWriting) {
  auto core = open_sample();
  mark_ready(*core);
  const std::string before = state_command_view_text(*core);
  run([&]() -> Task<void> {
    // While this gate is closed the writing cannot get through the pool, which leaves time for the
    // later askers to join it.
    testing::PoolGate gate(runtime.blocking_pool(), 4);
    std::vector<std::future<Result<json::OutgoingValue>>> answers;
    std::vector<std::future<std::shared_ptr<const std::string>>> plain;
    for (int i = 0; i < 3; ++i) answers.push_back(co_await start_here(dispatch_core_command(core, "state", bj::object())));
    for (int i = 0; i < 2; ++i) plain.push_back(co_await start_here(written_workspace_state_view(core)));
    // Three answers give 2 waiters and two plain views give 1. The gate must stay closed until
    // both counts are reached; opened earlier, a late asker could find the writing over and
    // nothing left to join.
    EXPECT_TRUE(co_await eventually([&] { return writing_with(*core, true, 2) && writing_with(*core, false, 1); }));
    gate.open();
    std::vector<std::shared_ptr<const std::string>> texts;
    for (auto& answer : answers) {
      auto written = co_await finish(answer);
      EXPECT_TRUE(written && std::holds_alternative<json::WrittenJson>(*written));
      if (written) texts.push_back(std::get<json::WrittenJson>(*written).shared);
    }
    // ASSERT macros leave through a plain return, which a coroutine may not contain. The checks
    // here are therefore EXPECT, and each tests size and pointers before it dereferences.
    EXPECT_TRUE(texts.size() == 3 && texts[0] && texts[1] == texts[0] && texts[2] == texts[0]);
    EXPECT_TRUE(!texts.empty() && texts[0] && *texts[0] == before);
    const auto first = co_await finish(plain[0]);
    EXPECT_TRUE(first && co_await finish(plain[1]) == first);
    EXPECT_TRUE(first && *first == fresh_view(*core));

    testing::PoolGate held(runtime.blocking_pool(), 4);
    with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "c1")->title = "Renamed"; });
    auto stale = co_await start_here(dispatch_core_command(core, "state", bj::object()));
    // Waiting for the writing to be under way puts its start before the second rename. Without
    // this the answer could already contain "Renamed again".
    EXPECT_TRUE(co_await eventually([&] { return writing_with(*core, true, 0); }));
    with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "c1")->title = "Renamed again"; });
    held.open();
    auto stale_view = co_await finish(stale);
    EXPECT_TRUE(stale_view && std::holds_alternative<json::WrittenJson>(*stale_view));
    if (stale_view && std::holds_alternative<json::WrittenJson>(*stale_view)) {
      const auto& text = std::get<json::WrittenJson>(*stale_view).shared;
      // The closing quote is part of the pattern, so the title "Renamed again" would not match and
      // the check proves that the earlier title was written.
      EXPECT_NE(text->find(R"("title":"Renamed")"), std::string::npos);
    }
  }());
  const auto fresh = state_answer(core);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, state_command_view_text(*core));
  EXPECT_NE(fresh->find(R"("title":"Renamed again")"), std::string::npos);
}

// An asker cancelled while its view is written lets the one waiting for
// it write the view itself.
TEST_F(StateViewTest, AViewWhoseWriterWentAwayIsWrittenByItsWaiter) {
  auto core = open_sample();
  run([&]() -> Task<void> {
    testing::PoolGate gate(runtime.blocking_pool(), 4);
    // The writer runs in a task set because the test must cancel it; the std::future that
    // start_here gives offers no way to do so.
    common::async::TaskSet<std::shared_ptr<const std::string>> writer(runtime.executor());
    writer.spawn(written_workspace_state_view(core));
    EXPECT_TRUE(co_await eventually([&] { return writing_with(*core, false, 0); }));
    auto waiter = co_await start_here(written_workspace_state_view(core));
    EXPECT_TRUE(co_await eventually([&] { return writing_with(*core, false, 1); }));
    writer.cancel_all();
    auto gone = co_await writer.next();
    EXPECT_TRUE(gone && gone->kind == common::async::TaskOutcomeKind::Cancelled);
    // The count falls from 1 to 0 while a writing still exists, so the waiter has become the
    // writer. The gate is still closed at this point, so the cancelled task cannot have delivered
    // the view.
    EXPECT_TRUE(co_await eventually([&] { return writing_with(*core, false, 0); }));
    gate.open();
    const auto view = co_await finish(waiter);
    EXPECT_TRUE(view && *view == fresh_view(*core));
  }());
}

// A mutation's answer is the events' view, shared as it stands; one that
// made a chat closes the view with "createdChatId", a member the workspace
// already holds taking the id where it stands; each reads as the tree the
// view and the id give.
TEST_F(StateViewTest, AMutationsAnswerIsTheViewWithTheChatItMade) {
  struct Case {
    const char* name;
    std::optional<std::string> created;
    bool workspace_names_it;
  };
  const Case cases[] = {
      {"no chat made", std::nullopt, false},
      {"a chat made", "c9", false},
      {"a chat made, the member held already", "c9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = open_sample();
    if (c.workspace_names_it) {
      with_workspace(*core, [](WorkspaceState& workspace) { workspace.extra["createdChatId"] = "old"; });
    }
    // The expected text comes from a tree: assigning by key appends createdChatId when it is
    // absent and replaces its value in place when the workspace holds it, so the comparison below
    // also checks the member's position.
    bj::object expected = workspace_state_view(*core);
    if (c.created) expected["createdChatId"] = *c.created;
    auto answer = run(state_view_answer(core, c.created));
    if (!c.created) {
      ASSERT_TRUE(std::holds_alternative<json::WrittenJson>(answer));
      // A pointer comparison: with no chat made, the answer adds nothing and hands on the very
      // text that the events share.
      EXPECT_EQ(std::get<json::WrittenJson>(answer).shared, run(written_workspace_state_view(core)));
    }
    std::string text;
    json::write_outgoing(text, answer);
    EXPECT_EQ(text, json::to_string(expected));
  }
}

TEST_F(StateViewTest, AHeldViewServesTheNextEventUnlessTheWorkspaceChangedMeanwhile) {
  auto core = open_sample();
  auto holding = hold_state_view(*core);
  auto held = run(holding.receive());
  // Two things can be missing: receive may give nothing, and what it gives may be a null pointer.
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(**held, fresh_view(*core));
  announce(*core, "started");
  with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "c1")->title = "Renamed"; });
  // This view is written with the title "Renamed". The rename that follows makes it out of date,
  // so although the test still holds it, the next event must not carry it.
  auto stale = run(hold_state_view(*core).receive());
  ASSERT_TRUE(stale && *stale);
  with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "c1")->title = "Renamed again"; });
  announce(*core, "finished");
  const auto views = events->views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], *held);
  EXPECT_NE(views[1], *stale);
  EXPECT_NE(views[1]->find(R"("title":"Renamed again")"), std::string::npos);

  // While the app is locked there is no view to hold.
  set_app_locked(*core, true);
  with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "c1")->title = "Locked"; });
  EXPECT_FALSE(run(hold_state_view(*core).receive()));
}

TEST_F(StateViewTest, AViewNoEventHoldsAnyMoreIsWrittenAgain) {
  auto core = open_sample();
  announce(*core, "finished");
  const std::string first = *events->views().at(0);
  // first is a copy of the text, and this weak_ptr only watches the shared one. Its expiry after
  // release_views shows that neither the lane nor the core keeps the view once the sink lets go.
  const std::weak_ptr<const std::string> sent = events->views().at(0);
  events->release_views();
  EXPECT_TRUE(sent.expired());
  announce(*core, "prompt-queue");
  EXPECT_EQ(*events->views().at(0), first);
}

// While a state event's view is written on the (held) pool, the core lock
// is free and the events emitted after it wait: then all go in the order
// they were emitted, each state event with the view of the workspace as it
// stood when it was emitted, and a step that awaits its event's sending
// follows it.
/// {"type": type, "chatId": "c1"}
bj::object chat_event(const char* type) {
  bj::object event;
  event["type"] = type;
  event["chatId"] = "c1";
  return event;
}

TEST_F(StateViewTest, EventsBehindAStateEventWhoseViewIsWrittenKeepTheirOrder) {
  auto core = open_sample();
  run([&]() -> Task<void> {
    testing::PoolGate gate(runtime.blocking_pool(), 4);
    emit_state_event(*core, chat_event("started"));
    emit_core_event(*core, chat_event("delta"));
    // The rename falls between the two state events, so "started" must show the title "One" and
    // "finished" the title "Renamed". That this call returns with the gate closed shows that the
    // core lock is not held during the writing.
    with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "c1")->title = "Renamed"; });
    auto sent = co_await start_here(send_state_event(core, chat_event("finished")));
    emit_core_event(*core, chat_event("run-error"));
    // Not even "delta" has gone out, although it needs no view: sent now, it would overtake
    // "started", which was emitted first.
    EXPECT_TRUE(events->types().empty());
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate.open();
    co_await finish(sent);
    // The awaited step follows its own event only; "run-error" stands behind it in the lane and
    // may still be on its way, so the test waits for the fourth event.
    EXPECT_TRUE(co_await eventually([&] { return events->types().size() == 4; }));
  }());
  EXPECT_EQ(events->types(), (std::vector<std::string>{"started", "delta", "finished", "run-error"}));
  const auto delivered = events->taken();
  EXPECT_EQ(delivered[0].at("state").at("chats").at(0).at("title"), "One");
  EXPECT_EQ(delivered[2].at("state").at("chats").at(0).at("title"), "Renamed");
  EXPECT_EQ(json::to_string(delivered[2].at("state")), fresh_view(*core));
}

TEST_F(StateViewTest, AViewTooLargeForTheWindowIsNeitherSentNorKept) {
  auto core = open_sample();
  events->set_view_limit(10);
  announce(*core, "finished");
  announce(*core, "prompt-queue");
  EXPECT_TRUE(events->views().empty());
  // npos is the largest size value, so no view exceeds the limit from here on.
  events->set_view_limit(std::string::npos);
  announce(*core, "prompt-queue");
  const auto views = events->views();
  // One view and not three: the events refused under the small limit are not sent again when it is
  // raised, and the next event writes a view of its own.
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(*views[0], fresh_view(*core));
}

}  // namespace
}  // namespace brackmoor::core
