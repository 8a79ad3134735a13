#include "providers/codex/codex_connection.h"

#include "common/json/json.h"
#include "providers/codex/tests/support/codex_test_support.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using common::async::Task;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::outcome_text;

/// Params that make the stand-in do `steps` when it reads the line.
bj::object doing(std::vector<std::string> steps) {
  bj::array list;
  for (auto& step : steps) list.emplace_back(step);
  bj::object params;
  params["do"] = std::move(list);
  return params;
}

/// The one-member step {key: value}.
bj::object step_of(std::string_view key, std::int64_t value) {
  bj::object step;
  step[key] = value;
  return step;
}

// Wraps a single object step, such as an exit, where doing takes only texts to be written as
// lines.
bj::object doing_step(bj::object step) {
  bj::object params;
  params["do"] = bj::array{std::move(step)};
  return params;
}

class CodexConnectionTest : public testing::CodexPeerTest {
 protected:
  std::string request(const std::shared_ptr<CodexSession>& session, std::string method, bj::object params) {
    return outcome_text(run(send_codex_request(session, std::move(method), std::move(params))));
  }
  void close(const std::shared_ptr<CodexSession>& session) { run(close_codex_app_server(session)); }
};

struct ReplyCase {
  std::string name;
  std::vector<std::string> lines;  // written by the stand-in when it reads the request
  std::string expected;
};

TEST_F(CodexConnectionTest, RepliesResolveTheirRequestByNumericIdOnly) {
  // Where a line must be ignored, it comes first with result 1 and the proper reply follows with
  // 2, so a wrong match would show up as "1". The code 9223372036854775808 is 2^63, one more than
  // a signed 64-bit number holds, so the code is lost but the message stays.
  const ReplyCase cases[] = {
      {"result", {R"({"id":$ID,"result":{"ok":true}})"}, R"({"ok":true})"},
      {"error with code and message", {R"({"id":$ID,"error":{"code":-32600,"message":"bad input"}})"},
       "error -32600 account/read: bad input"},
      {"fractional code, no message", {R"({"id":$ID,"error":{"code":1.5}})"}, "error none account/read: request failed"},
      {"code beyond 64 bits signed", {R"({"id":$ID,"error":{"code":9223372036854775808,"message":"m"}})"},
       "error none account/read: m"},
      {"error that is not an object", {R"({"id":$ID,"error":"boom"})"}, "error none account/read: request failed"},
      {"null error and a result", {R"({"id":$ID,"error":null,"result":7})"}, "7"},
      {"neither result nor error", {R"({"id":$ID})"}, "null"},
      {"text id ignored", {R"({"id":"$ID","result":1})", R"({"id":$ID,"result":2})"}, "2"},
      {"negative id ignored", {R"({"id":-$ID,"result":1})", R"({"id":$ID,"result":2})"}, "2"},
      {"fractional id ignored", {R"({"id":$ID.5,"result":1})", R"({"id":$ID,"result":2})"}, "2"},
      {"unknown id ignored", {R"({"id":999,"result":1})", R"({"id":$ID,"result":2})"}, "2"},
      {"lines that are not objects or not JSON skipped",
       {"not json at all", "[1,2]", "{}", R"({"id":$ID,"result":3})"}, "3"},
  };
  // All rows share one session, so a reply that was ignored or odd must also leave the connection
  // fit for the next row.
  auto session = connect();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(request(session, "account/read", doing(row.lines)), row.expected);
  }
  close(session);
}

TEST_F(CodexConnectionTest, IdsCountFromOneAndRequestsGoOutAsCompactLines) {
  auto session = connect();
  EXPECT_EQ(request(session, "first", doing({R"({"id":$ID,"result":$ID})"})), "1");
  EXPECT_EQ(request(session, "second", doing({R"({"id":$ID,"result":$ID})"})), "2");
  close(session);
  const auto lines = peer_lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], R"({"id":1,"method":"first","params":{"do":["{\"id\":$ID,\"result\":$ID}"]}})");
}

TEST_F(CodexConnectionTest, RepliesOutOfOrderReachTheirOwnCallers) {
  auto session = connect();
  run([&]() -> Task<void> {
    // The requests are started one after another, so they hold ids 1, 2 and 3, as the scripted
    // answers expect. The first two carry no steps and stay open until the third is read.
    auto first = co_await start_here(send_codex_request(session, "a", bj::object()));
    auto second = co_await start_here(send_codex_request(session, "b", bj::object()));
    // The third request's line makes the stand-in answer all three, last first.
    bj::object answers = doing({R"({"id":3,"result":"c"})", R"({"id":1,"result":"a"})", R"({"id":2,"result":"b"})"});
    auto third = co_await start_here(send_codex_request(session, "c", std::move(answers)));
    EXPECT_EQ(outcome_text(co_await finish(first)), "\"a\"");
    EXPECT_EQ(outcome_text(co_await finish(second)), "\"b\"");
    EXPECT_EQ(outcome_text(co_await finish(third)), "\"c\"");
  }());
  close(session);
}

// The bound covers the handshake and the next answer too, so it leaves a
// loaded machine time for them while the slow request still runs out.
TEST_F(CodexConnectionTest, ALateReplyAfterTheDeadlineIsIgnored) {
  auto options = peer_options();
  options.request_timeout = std::chrono::seconds(2);
  auto session = connect(options);
  const auto timed_out = run(codex_request(session, "slow/thing", bj::object()));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "Codex slow/thing timed out.");
  EXPECT_EQ(timed_out.error().kind, kProviderErrorTimeout);
  // The timed-out request had id 1 and this one has id 2. The late reply is written ahead of the
  // proper one, so it must be dropped without ending this request or the session.
  EXPECT_EQ(request(session, "next", doing({R"({"id":1,"result":"late"})", R"({"id":$ID,"result":"own"})"})),
            "\"own\"");
  close(session);
}

// Fills the session with 256 unanswered requests, ids 1 to 256, and checks the next one is
// refused. That one still uses up id 257, so the request accepted afterwards echoes 258.
TEST_F(CodexConnectionTest, AtMostTheLimitWaitsAndTheRefusedIdIsSpent) {
  auto session = connect();
  auto events = take_codex_events(*session);
  ASSERT_TRUE(events);
  run([&]() -> Task<void> {
    std::vector<std::future<CodexRpcResult>> waiting;
    for (int i = 0; i < 256; ++i) {
      // Each line makes the stand-in say it has it, and answer nothing.
      bj::object seen = doing({R"({"method":"peer/seen","params":{"id":$ID}})"});
      waiting.push_back(co_await start_here(send_codex_request(session, "wait", std::move(seen))));
    }
    // Waiting for a notice per request proves that all 256 lines went out before the limit is
    // tried.
    for (int i = 0; i < 256; ++i) {
      auto seen = co_await next_event(*events);
      CO_ASSERT_TRUE(seen && seen->method == "peer/seen");
    }
    EXPECT_EQ(outcome_text(co_await send_codex_request(session, "refused", bj::object())),
              "error none Too many pending Codex requests.");
    // One reply frees one place; the next request takes the id after the refused one.
    bj::object answer;
    answer["method"] = "peer/answer";
    bj::object seventeen = doing({R"({"id":17,"result":"seventeen"})"});
    answer["params"] = std::move(seventeen);
    CO_ASSERT_TRUE(co_await write_codex_line(session, std::move(answer)));
    EXPECT_EQ(outcome_text(co_await finish(waiting[16])), "\"seventeen\"");
    bj::object echo = doing({R"({"id":$ID,"result":$ID})"});
    EXPECT_EQ(outcome_text(co_await send_codex_request(session, "accepted", std::move(echo))), "258");

    // Closing fails every request still waiting, long before its deadline.
    co_await close_codex_app_server(session);
    for (int i = 0; i < 256; ++i) {
      // This one got its answer above and its outcome was already collected.
      if (i == 16) continue;
      EXPECT_EQ(outcome_text(co_await finish(waiting[i])), "error none Codex connection closed.");
    }
  }());
  // A refused request must not reach the program at all, so its method may not appear in any line.
  for (const auto& line : peer_lines()) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
}

struct EndCase {
  std::string name;
  bj::object step;
  std::string text;
};

// However the output ends, the pending request and the closing event must carry the same message.
// 16'777'217 is 2^24 + 1, one byte more than a line may have.
TEST_F(CodexConnectionTest, TheEndOfTheOutputFailsPendingRequestsAndClosesTheEvents) {
  const EndCase cases[] = {
      {"exit mid-request", step_of("exit", 3), "Codex App Server exited."},
      {"a line one byte over the limit", step_of("big", 16'777'217),
       "Codex App Server sent an oversized protocol message."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto session = connect();
    auto events = take_codex_events(*session);
    ASSERT_TRUE(events);
    const auto failed = run(codex_request(session, "turn/start", doing_step(row.step)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, row.text);
    // Only the exit counts as an ended connection; an oversized line is reported as a request
    // error.
    EXPECT_EQ(failed.error().kind, row.text.find("exited") != std::string::npos ? kProviderErrorEnded
                                                                                 : kProviderErrorRequest);
    auto closed = run(next_event(*events));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, CodexEvent::Kind::Closed);
    EXPECT_EQ(closed->message, row.text);
    EXPECT_FALSE(run(next_event(*events)));  // the closed event is the last
    close(session);
  }
}

struct AfterEndCase {
  std::string name;
  /// What the stand-in does to end its output; none: the connection is closed.
  std::optional<bj::object> step;
  /// Whether the program is gone, so that writing the late line closes its input.
  bool input_closes;
};

// The end fails only the requests waiting then. A later one is written as
// any other and meets what is left of the program: nobody reads its reply,
// or its input is found closed.
TEST_F(CodexConnectionTest, ARequestAfterTheEndIsStillWritten) {
  const AfterEndCase cases[] = {
      {"after the program exited", step_of("exit", 3), true},
      {"after an oversized line", step_of("big", 16'777'217), false},
      {"after a close", std::nullopt, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto options = peer_options();
    // The late request is expected to run into its deadline in each row, so a short one keeps the
    // test quick.
    options.request_timeout = std::chrono::milliseconds(200);
    auto session = connect(options);
    auto events = take_codex_events(*session);
    ASSERT_TRUE(events);
    if (row.step) {
      // The step travels in a notice without an id, so the output ends while no request is
      // waiting.
      bj::object notice;
      notice["method"] = "peer/do";
      notice["params"] = doing_step(*row.step);
      ASSERT_TRUE(run(write_codex_line(session, std::move(notice))));
    } else {
      close(session);
    }
    // The reader has met the end once its last event is out.
    auto closed = run(next_event(*events));
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->kind, CodexEvent::Kind::Closed);

    EXPECT_EQ(request(session, "late", doing({R"({"id":$ID,"result":"unread"})"})), "error none Codex late timed out.");
    if (row.input_closes) {
      // Lines are queued until the writer, failing on the late line, closes the queue.
      const bool open = run([&]() -> Task<bool> {
        bool queued = true;
        // The writer notices the closed input only after some delay, so lines are pushed until one
        // is refused. The bound, twice the queue's size and one more, ends the loop if that does
        // not happen.
        for (std::size_t i = 0; queued && i <= 2 * kCliInputQueueLines; ++i) {
          queued = co_await write_codex_line(session, bj::object());
        }
        co_return queued;
      }());
      EXPECT_FALSE(open);
      // With the queue closed, the message is that of an exit and no longer a timeout.
      EXPECT_EQ(request(session, "later", bj::object()), "error none Codex App Server exited.");
    } else {
      // The program reads on: the late line reached it.
      EXPECT_TRUE(run(common::async::testing::eventually([&] {
        const auto lines = peer_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find(R"("method":"late")") != line.npos; });
      })));
    }
    close(session);
  }
}

TEST_F(CodexConnectionTest, ALineOfExactlyTheLimitIsRead) {
  auto session = connect();
  bj::object step;
  step["big"] = 16'777'216;
  bj::object params;
  // The list mixes an object step with a text line, so it is built by hand. The answer written
  // after the line of 2^24 bytes shows that the reader accepted the line and went on.
  params["do"] = bj::array{step, bj::value(R"({"id":$ID,"result":"after"})")};
  EXPECT_EQ(request(session, "big", params), "\"after\"");
  close(session);
}

TEST_F(CodexConnectionTest, NotificationsAndServerRequestsBecomeEventsAndGetReplies) {
  auto session = connect();
  auto events = take_codex_events(*session);
  ASSERT_TRUE(events);
  // The events can be taken once per session; a second attempt gives nothing.
  EXPECT_FALSE(take_codex_events(*session));
  // A method with an id makes a server request, whether the id is a text or a number, while a null
  // id counts as none and makes a notification. Missing params arrive as null. The reply comes
  // last, so the events before it have been read when the request returns.
  EXPECT_EQ(request(session, "go",
                    doing({R"({"id":"r1","method":"item/tool/call","params":{"tool":"x"}})",
                           R"({"id":8,"method":"item/commandExecution/requestApproval"})",
                           R"({"method":"turn/started","id":null,"params":{"turn":{"id":"t1"}}})",
                           R"({"method":"warning"})", R"({"id":$ID,"result":true})"})),
            "true");
  struct Seen {
    CodexEvent::Kind kind;
    std::string method;
    std::string id;
    std::string params;
  };
  const Seen expected[] = {
      {CodexEvent::Kind::ServerRequest, "item/tool/call", R"("r1")", R"({"tool":"x"})"},
      {CodexEvent::Kind::ServerRequest, "item/commandExecution/requestApproval", "8", "null"},
      {CodexEvent::Kind::Notification, "turn/started", "null", R"({"turn":{"id":"t1"}})"},
      {CodexEvent::Kind::Notification, "warning", "null", "null"},
  };
  for (const auto& want : expected) {
    auto event = run(next_event(*events));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, want.kind);
    EXPECT_EQ(event->method, want.method);
    EXPECT_EQ(common::json::to_string(event->id), want.id);
    EXPECT_EQ(common::json::to_string(event->params), want.params);
  }
  run(reply_codex_error(session, bj::value("r1"), "Unsupported Codex request: foo/bar"));
  bj::object decision;
  decision["decision"] = "decline";
  run(reply_codex_result(session, bj::value(8), decision));
  EXPECT_EQ(request(session, "sync", doing({R"({"id":$ID,"result":0})"})), "0");
  close(session);
  const auto lines = peer_lines();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[1], R"({"id":"r1","error":{"code":-32000,"message":"Unsupported Codex request: foo/bar"}})");
  EXPECT_EQ(lines[2], R"({"id":8,"result":{"decision":"decline"}})");
}

TEST_F(CodexConnectionTest, TheEventChannelHoldsItsRoomAndNoMore) {
  auto options = peer_options();
  options.request_timeout = std::chrono::seconds(2);
  auto session = connect(options);
  // Six events more than the channel has room for, so the reader is stuck before it gets to the
  // reply.
  std::vector<std::string> steps(kCodexEventRoom + 6, R"({"method":"warning","params":{}})");
  steps.emplace_back(R"({"id":$ID,"result":"behind the events"})");
  // Nobody takes the events: the reader waits for room and reads no further,
  // so the reply queued behind them is not seen in time.
  EXPECT_EQ(request(session, "busy", doing(std::move(steps))), "error none Codex busy timed out.");
  auto events = take_codex_events(*session);
  ASSERT_TRUE(events);
  std::size_t warnings = 0;
  run([&]() -> Task<void> {
    // All the events arrive once someone takes them, including those that found no room at first:
    // the reader waits and drops none.
    while (warnings < kCodexEventRoom + 6) {
      auto event = co_await next_event(*events);
      CO_ASSERT_TRUE(event && event->method == "warning");
      ++warnings;
    }
  }());
  EXPECT_EQ(warnings, kCodexEventRoom + 6);
  // Shows the reader moving again. The overdue reply to "busy" is read before this answer and must
  // not disturb it.
  EXPECT_EQ(request(session, "after", doing({R"({"id":$ID,"result":"free again"})"})), "\"free again\"");
  close(session);
}

TEST_F(CodexConnectionTest, CancellationIsLookedAtFirstAndLeavesNoPendingEntry) {
  auto options = peer_options();
  // With a single place, an abandoned request that kept its entry would cause the next one to be
  // refused.
  options.max_pending = 1;
  auto session = connect(options);
  auto events = take_codex_events(*session);
  ASSERT_TRUE(events);
  common::async::CancellationToken fired;
  fired.cancel();
  // A token cancelled beforehand gives an empty outcome before an id is taken, which is why
  // "abandoned" below goes out with id 1.
  EXPECT_FALSE(run(codex_request_or_cancel(fired, session, "never/sent", bj::object())));

  run([&]() -> Task<void> {
    common::async::CancellationToken cancel;
    bj::object seen_only = doing({R"({"method":"peer/seen","params":{"id":$ID}})"});
    auto waiting = co_await start_here(codex_request_or_cancel(cancel, session, "abandoned", std::move(seen_only)));
    // The notice proves that the request was written before the token fires, so this covers a
    // cancel while waiting and not one beforehand.
    auto seen = co_await next_event(*events);
    CO_ASSERT_TRUE(seen && seen->method == "peer/seen");
    cancel.cancel();
    EXPECT_FALSE(co_await finish(waiting));
    // The abandoned request gave its place back.
    bj::object echo = doing({R"({"id":$ID,"result":$ID})"});
    EXPECT_EQ(outcome_text(co_await send_codex_request(session, "after", std::move(echo))), "2");
  }());
  close(session);
  // Nothing went out for the request cancelled beforehand.
  const auto lines = peer_lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find(R"({"id":1,"method":"abandoned")"), std::string::npos);
}

// Every row has the same code, so the kind can come only from the message, which must be passed on
// unchanged. The words "timed out" alone do not make a timeout: "Codex turn/start timed out." is
// one, while "thread/start: timed out", in the form of a server's own error, stays a request
// error.
TEST(CodexRpcErrorKinds, FollowTheMessage) {
  const std::pair<std::string, std::uint8_t> cases[] = {
      {"Codex turn/start timed out.", kProviderErrorTimeout},
      {"Codex initialize timed out.", kProviderErrorTimeout},
      {"Codex connection closed.", kProviderErrorEnded},
      {"Codex App Server exited.", kProviderErrorEnded},
      {"thread/start: the stream closed early", kProviderErrorEnded},
      {"Too many pending Codex requests.", kProviderErrorRequest},
      {"Codex App Server sent an oversized protocol message.", kProviderErrorRequest},
      {"thread/start: model not available", kProviderErrorRequest},
      {"thread/start: timed out", kProviderErrorRequest},
  };
  for (const auto& [message, kind] : cases) {
    SCOPED_TRACE(message);
    const ProviderError error = classify_codex_rpc_error(CodexRpcError{-32000, message});
    EXPECT_EQ(error.kind, kind);
    EXPECT_EQ(error.message, message);
  }
}

}  // namespace
}  // namespace brackmoor::providers
