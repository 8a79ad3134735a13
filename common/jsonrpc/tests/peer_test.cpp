/*
 * Exercises a peer from both ends: its writer puts outgoing messages on a queue that the test
 * reads, and incoming ones are fed to it as literal JSON. A started call waits until the test
 * settles, fails or abandons it. Tests therefore wait for pending_calls() to reach the expected
 * count before they feed a reply, which would be a stray if it came before its call was in the
 * table. The default scheme numbers calls from 1, so replies can name their ids as literals.
 */
#include "common/jsonrpc/peer.h"

#include "common/async/bounded_queue.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace brackmoor::common::jsonrpc {
namespace {

namespace bj = boost::json;
using async::QueueReceiver;
using async::QueueSender;
using async::Task;
using async::testing::eventually;
using async::testing::finish;
using async::testing::start_here;

// Far more than a test here writes, so the writer does not wait for room although the queue is
// often read only at a test's end.
constexpr std::size_t kWireRoom = 4096;

bj::value json_of(const std::string& text) { return *json::parse(text); }

/// A call's outcome as one line: the result's text, or the failure.
std::string outcome_text(const CallResult& outcome) {
  // Results print as JSON, so a text result keeps its quotes: the result "refused" cannot be
  // mistaken for the failure refused.
  if (outcome) return json::to_string(*outcome);
  const CallError& error = outcome.error();
  switch (error.kind) {
    case CallError::Kind::Remote: {
      // "none" stands for a code or message that could not be read; the raw error printed last
      // shows that it is kept whole even then.
      const auto code = error.code();
      return "remote " + (code ? std::to_string(*code) : std::string("none")) + " " +
             std::string(error.message().value_or("none")) + " " + json::to_string(error.error);
    }
    case CallError::Kind::Refused:
      return "refused";
    case CallError::Kind::Unsent:
      return "unsent";
    case CallError::Kind::Ended:
      return "ended: " + error.reason;
    case CallError::Kind::TimedOut:
      return "timed out";
  }
  return "?";
}

Task<bool> push_message(QueueSender<bj::value> wire, bj::value message) {
  // A coroutine of its own rather than a coroutine lambda: its parameters live in its frame until
  // it finishes, while a lambda's captures would live only as long as the lambda object.
  co_return co_await wire.push(std::move(message));
}

/// A peer whose writer puts each message on a queue the test reads as the
/// other side.
class JsonRpcPeerTest : public async::testing::AsyncTest {
 protected:
  // The optionals let both ends be set in the body, since one call makes them together.
  JsonRpcPeerTest() {
    auto [sender, receiver] = async::make_bounded_queue<bj::value>(kWireRoom);
    wire_sender_.emplace(std::move(sender));
    wire_.emplace(std::move(receiver));
  }

  // The writer given in `options` is replaced, so the empty `.write` of the callers is only a
  // placeholder. Each peer's writer holds a copy of the sender, so the peers of one test write to
  // the same queue.
  Peer make_peer(PeerOptions options = {}) {
    options.write = [wire = *wire_sender_](bj::value message) { return push_message(wire, std::move(message)); };
    return Peer(std::move(options));
  }

  /// Every message written so far, as text.
  std::vector<std::string> written() {
    // Reading takes the messages off the queue: a second call returns only what was written since.
    std::vector<std::string> lines;
    while (auto message = wire_->try_pop()) lines.push_back(json::to_string(*message));
    return lines;
  }

  /// Waits until `count` messages were written and returns them.
  std::vector<std::string> written(std::size_t count) {
    std::vector<std::string> lines;
    run([&]() -> Task<void> {
      while (lines.size() < count) {
        auto message = co_await wire_->pop();
        CO_ASSERT_TRUE(message);
        lines.push_back(json::to_string(*message));
      }
    }());
    return lines;
  }

  /// Feeds the peer one message of the other side.
  Received feed(Peer& peer, const std::string& text) {
    // The message dies on return, and the method, id and params of the result point into it. Only
    // `kind` may be read from what this returns; a test that needs the rest keeps the message
    // itself and calls receive().
    const bj::value message = json_of(text);
    return peer.receive(message);
  }

  std::optional<QueueSender<bj::value>> wire_sender_;
  std::optional<QueueReceiver<bj::value>> wire_;
};

// With room for one call, the second is refused while the first is held. Leaving the inner block
// drops the first call and frees its place, so the third opens, and its number is 3 because the
// refused call has spent 2.
TEST_F(JsonRpcPeerTest, IdsFollowTheSchemeAndARefusedCallSpendsOne) {
  struct Case {
    std::string name;
    IdScheme scheme;
    std::vector<std::string> expected;  // none: three distinct UUIDs
  };
  const Case cases[] = {
      {"numbers", IdScheme::numbers(), {"1", "2", "3"}},
      {"prefixed", IdScheme::prefixed("wrenhollow-"), {R"("wrenhollow-1")", R"("wrenhollow-2")", R"("wrenhollow-3")"}},
      {"uuids", IdScheme::uuids(), {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer = make_peer({.envelope = {}, .ids = row.scheme, .max_pending = 1, .write = {}});
    std::vector<std::string> ids;
    {
      auto first = peer.open_call();
      ASSERT_TRUE(first);
      ids.push_back(json::to_string(id_value(first->id())));
      auto refused = peer.open_call();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, CallError::Kind::Refused);
    }
    auto third = peer.open_call();
    ASSERT_TRUE(third);
    ids.push_back(json::to_string(id_value(third->id())));
    if (row.expected.empty()) {
      // 36 characters of UUID text and the two quotes of a JSON string.
      EXPECT_EQ(ids[0].size(), 38u);
      EXPECT_NE(ids[0], ids[1]);
    } else {
      // Only the first and third ids were seen; the second went with the refused call.
      EXPECT_EQ(ids, (std::vector<std::string>{row.expected[0], row.expected[2]}));
    }
  }
  // open_call() only names and registers a call, so the wire stays empty.
  EXPECT_TRUE(written().empty());
}

TEST_F(JsonRpcPeerTest, RequestsGoOutInTheEnvelopeAndOutOfOrderRepliesReachTheirCallers) {
  Peer peer = make_peer({.envelope = {.version_member = false}, .ids = {}, .max_pending = 8, .write = {}});
  const bj::object params{{"n", 1}};
  run([&]() -> Task<void> {
    // The calls take ids 1, 2 and 3 in this order, and their replies come as 3, 1, 2. A peer that
    // settled calls by order of arrival would hand "c" to the first.
    auto a = co_await start_here(peer.call("a", params, std::nullopt));
    auto b = co_await start_here(peer.call("b", nullptr, std::nullopt));
    auto c = co_await start_here(peer.call("c", bj::array{}, std::nullopt));
    CO_ASSERT_TRUE(co_await eventually([&] { return peer.pending_calls() == 3; }));
    EXPECT_EQ(feed(peer, R"({"id":3,"result":"c"})").kind, Received::Kind::Reply);
    EXPECT_EQ(feed(peer, R"({"id":1,"result":"a"})").kind, Received::Kind::Reply);
    EXPECT_EQ(feed(peer, R"({"id":2,"result":"b"})").kind, Received::Kind::Reply);
    EXPECT_EQ(outcome_text(co_await finish(a)), R"("a")");
    EXPECT_EQ(outcome_text(co_await finish(b)), R"("b")");
    EXPECT_EQ(outcome_text(co_await finish(c)), R"("c")");
  }());
  auto lines = written();
  // Sorted because the test pins what was written, not the order in which the three writes reached
  // the queue.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":1,"method":"a","params":{"n":1}})",
                                             R"({"id":2,"method":"b","params":null})",
                                             R"({"id":3,"method":"c","params":[]})"}));
  EXPECT_EQ(peer.pending_calls(), 0u);
}

TEST_F(JsonRpcPeerTest, AReplyIsReadForItsResultOrItsError) {
  struct Case {
    std::string reply;  // $ID is the call's id
    std::string expected;
  };
  // An error that is not null wins over a result beside it; a null error is passed over and the
  // result is read; with neither, the result is null. A code counts only as a whole number that
  // fits std::int64_t: 9223372036854775808 is one past its maximum, so that reply has no code, yet
  // it still fails the call.
  const Case cases[] = {
      {R"({"id":$ID,"result":{"ok":true}})", R"({"ok":true})"},
      {R"({"jsonrpc":"2.0","id":$ID,"error":{"code":-32601,"message":"Method not found","data":[1]}})",
       R"(remote -32601 Method not found {"code":-32601,"message":"Method not found","data":[1]})"},
      {R"({"id":$ID,"error":{"code":1.5}})", R"(remote none none {"code":1.5})"},
      {R"({"id":$ID,"error":{"code":9223372036854775808,"message":7}})",
       R"(remote none none {"code":9223372036854775808,"message":7})"},
      {R"({"id":$ID,"error":"boom"})", R"(remote none none "boom")"},
      {R"({"id":$ID,"error":null,"result":7})", "7"},
      {R"({"id":$ID,"result":1,"error":{"code":2}})", R"(remote 2 none {"code":2})"},
      {R"({"id":$ID})", "null"},
  };
  // One peer serves the whole table, so the call of case i has id i + 1: the first case is
  // answered under 1, the eighth under 8.
  Peer peer = make_peer();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].reply);
    const std::string id = std::to_string(i + 1);
    std::string reply = cases[i].reply;
    // 3 is the length of "$ID", which each case holds exactly once.
    reply.replace(reply.find("$ID"), 3, id);
    const std::string outcome = run([&]() -> Task<std::string> {
      auto waiting = co_await start_here(peer.call("m", nullptr, std::nullopt));
      EXPECT_TRUE(co_await eventually([&] { return peer.pending_calls() == 1; }));
      EXPECT_EQ(feed(peer, reply).kind, Received::Kind::Reply);
      co_return outcome_text(co_await finish(waiting));
    }());
    EXPECT_EQ(outcome, cases[i].expected);
  }
}

TEST_F(JsonRpcPeerTest, RepliesNoCallWaitsForAreStrays) {
  Peer peer = make_peer();
  // This call holds id 1 and must still be waiting after the strays, among them the text "1".
  auto call = peer.open_call();
  ASSERT_TRUE(call);
  const std::string strays[] = {
      R"({"id":2,"result":1})",     // never sent
      R"({"id":"1","result":1})",   // a text that reads like the number
      R"({"id":-1,"result":1})",    // not an id
      R"({"id":1.5,"result":1})",   // not an id
      R"({"result":1})",            // no id at all
      R"({"id":null,"result":1})",  // no id at all
  };
  for (const std::string& stray : strays) EXPECT_EQ(feed(peer, stray).kind, Received::Kind::Stray) << stray;
  EXPECT_FALSE(call->try_reply());
  EXPECT_EQ(feed(peer, R"({"id":1,"result":"first"})").kind, Received::Kind::Reply);
  EXPECT_EQ(feed(peer, R"({"id":1,"result":"second"})").kind, Received::Kind::Stray);
  // The outer check says that the call is settled, the inner one that it holds a reply and not a
  // failure. The text must be the first reply's: the second found no entry and changed nothing.
  auto reply = call->try_reply();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(json::to_string(bj::value(**reply)), R"({"id":1,"result":"first"})");
  for (const std::string other : {"[1]", "3", R"("text")"}) EXPECT_EQ(feed(peer, other).kind, Received::Kind::Other);
}

TEST_F(JsonRpcPeerTest, ARequestOfTheOtherSideIsHandedBackAndAnswered) {
  Peer peer = make_peer({.envelope = {}, .ids = {}, .max_pending = 8, .write = {}});
  struct Case {
    std::string message;
    Received::Kind kind;
    std::string method;
    std::string id;      // empty: none
    std::string params;  // empty: none
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"r1","method":"tool/call","params":{"x":1}})", Received::Kind::Request, "tool/call",
       R"("r1")", R"({"x":1})"},
      {R"({"id":8,"method":"approve"})", Received::Kind::Request, "approve", "8", ""},
      {R"({"method":"progress","params":[1]})", Received::Kind::Notification, "progress", "", "[1]"},
      {R"({"method":"started","id":null})", Received::Kind::Notification, "started", "", ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.message);
    // Held in a local for the whole row, because the method, id and params of `got` point into it.
    const bj::value message = json_of(row.message);
    const Received got = peer.receive(message);
    EXPECT_EQ(got.kind, row.kind);
    EXPECT_EQ(got.method, row.method);
    // Serialized JSON is never empty, so an empty text can only mean a null pointer. The last case
    // relies on this: its "id":null must come back as no id, not as the text null.
    EXPECT_EQ(got.id ? json::to_string(*got.id) : std::string(), row.id);
    EXPECT_EQ(got.params ? json::to_string(*got.params) : std::string(), row.params);
  }
  // The ids go back in the type they came in, "r1" as a text and 8 as a number.
  EXPECT_TRUE(run(peer.reply(bj::value("r1"), bj::object{{"done", true}})));
  EXPECT_TRUE(run(peer.reply_error(bj::value(8), -32000, "declined")));
  EXPECT_TRUE(run(peer.notify("cancelled", bj::object{{"id", 8}})));
  EXPECT_EQ(written(),
            (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"r1","result":{"done":true}})",
                                      R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"declined"}})",
                                      R"({"jsonrpc":"2.0","method":"cancelled","params":{"id":8}})"}));
  // Answers and notices wait for nothing, so none of them enters the table.
  EXPECT_EQ(peer.pending_calls(), 0u);
}

/// A reader as a transport runs it: each line fed to the peer, and every
/// notification passed on through a bounded queue, waiting for room.
Task<void> read_lines(Peer peer, QueueReceiver<bj::value> lines, QueueSender<std::string> notices) {
  for (;;) {
    std::optional<bj::value> line = co_await lines.pop();
    // The lines have ended: the queue is drained and its sender is gone.
    if (!line) co_return;
    // `line` must outlive `got`, whose params point into it; they are turned into text of their
    // own before the push can wait.
    const Received got = peer.receive(*line);
    // A reply needs no passing on, as receive() has already settled its call.
    if (got.kind != Received::Kind::Notification) continue;
    // Waiting here is what holds back the reading: no further line is popped until the notice has
    // room. The notification must carry params, as the lines of the flood do.
    if (!co_await notices.push(json::to_string(*got.params))) co_return;
  }
}

TEST_F(JsonRpcPeerTest, ANotificationFloodArrivesInOrderAndHoldsBackTheReplyBehindIt) {
  constexpr std::size_t kFlood = 2000;
  constexpr std::size_t kNoticeRoom = 4;
  Peer peer = make_peer();
  // Room for the whole flood and the reply behind it, so try_push() can fill the queue before the
  // reader starts.
  auto [line_sender, line_receiver] = async::make_bounded_queue<bj::value>(kFlood + 1);
  auto [notice_sender, notice_receiver] = async::make_bounded_queue<std::string>(kNoticeRoom);
  // Optional so that the test can drop the sender later and so end the reader.
  std::optional<QueueSender<bj::value>> lines(std::move(line_sender));
  run([&]() -> Task<void> {
    auto waiting = co_await start_here(peer.call("m", nullptr, std::nullopt));
    CO_ASSERT_TRUE(co_await eventually([&] { return peer.pending_calls() == 1; }));
    // Notice i carries the number i, so a dropped or reordered one shows at the first mismatch.
    for (std::size_t i = 0; i < kFlood; ++i) {
      CO_ASSERT_TRUE(lines->try_push(json_of(R"({"method":"tick","params":)" + std::to_string(i) + "}")) ==
                     async::TryPushResult::Ok);
    }
    CO_ASSERT_TRUE(lines->try_push(json_of(R"({"id":1,"result":"behind"})")) == async::TryPushResult::Ok);
    auto reader = co_await start_here(read_lines(peer, std::move(line_receiver), std::move(notice_sender)));
    // Nobody takes the notices: the reader fills their room, waits with one
    // more in hand and reads no further, so the reply stays unread.
    CO_ASSERT_TRUE(co_await eventually([&] { return lines->free_slots() == kNoticeRoom + 1; }));
    // Four notices fill the queue and a fifth waits in the reader's hand, which makes the five
    // free slots. The reply is the last of 2001 lines, so its call is still pending.
    EXPECT_EQ(peer.pending_calls(), 1u);
    for (std::size_t i = 0; i < kFlood; ++i) {
      auto notice = co_await notice_receiver.pop();
      CO_ASSERT_TRUE(notice);
      CO_ASSERT_TRUE(*notice == std::to_string(i));
    }
    // Taking the notices let the reader move on to the reply, so the call can finish only now.
    EXPECT_EQ(outcome_text(co_await finish(waiting)), R"("behind")");
    // With the sender gone, the reader's next pop yields nothing and it returns; without this, the
    // wait for it below would not end.
    lines.reset();
    co_await finish(reader);
  }());
}

TEST_F(JsonRpcPeerTest, TheEndFailsThePendingCallsAndEveryLaterOneAFailureOnlyThePending) {
  struct Case {
    std::string name;
    void (Peer::*fail)(std::string reason);
    /// Whether a later call is still written and waits for its reply.
    bool stays_open;
    // The outcome of a call made after the failure, as outcome_text() prints it.
    std::string late;
  };
  const Case cases[] = {
      {"the end", &Peer::end, false, "ended: the other side exited"},
      {"a failure of the pending", &Peer::fail_pending, true, R"("answered")"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer = make_peer();
    run([&]() -> Task<void> {
      std::vector<std::future<CallResult>> waiting;
      // These calls take ids 1 to 3, so the late one is answered under 4 below.
      for (int i = 0; i < 3; ++i) waiting.push_back(co_await start_here(peer.call("m", nullptr, std::nullopt)));
      CO_ASSERT_TRUE(co_await eventually([&] { return peer.pending_calls() == 3; }));
      (peer.*row.fail)("the other side exited");
      (peer.*row.fail)("a second end is not heard");
      // The first failure emptied the table at once. The second reason reaches nobody: end() heeds
      // only the first end, and fail_pending() finds nothing left to fail.
      EXPECT_EQ(peer.pending_calls(), 0u);
      for (auto& call : waiting) EXPECT_EQ(outcome_text(co_await finish(call)), "ended: the other side exited");
      auto late = co_await start_here(peer.call("late", nullptr, std::nullopt));
      // After end() the late call fails without becoming pending, so waiting for it in the table
      // would fail the test.
      if (row.stays_open) {
        CO_ASSERT_TRUE(co_await eventually([&] { return peer.pending_calls() == 1; }));
        EXPECT_EQ(feed(peer, R"({"id":4,"result":"answered"})").kind, Received::Kind::Reply);
      }
      EXPECT_EQ(outcome_text(co_await finish(late)), row.late);
    }());
    // Call 1 was settled by the failure, so its real reply now finds no entry.
    EXPECT_EQ(feed(peer, R"({"id":1,"result":1})").kind, Received::Kind::Stray);
    const auto lines = written();
    const auto late_lines = std::count_if(lines.begin(), lines.end(),
                                          [](const std::string& line) { return line.find("late") != line.npos; });
    // Three requests went out before the failure. The late one makes a fourth only where the
    // stream stays open; after end() a call fails before anything is written.
    EXPECT_EQ(lines.size(), row.stays_open ? 4u : 3u);
    EXPECT_EQ(late_lines, row.stays_open ? 1 : 0);
  }
}

TEST_F(JsonRpcPeerTest, ACallGivenUpLeavesTheTableAndItsLateReplyIsAStray) {
  enum class GiveUp { Cancelled, TimedOut, Withdrawn };
  const GiveUp ways[] = {GiveUp::Cancelled, GiveUp::TimedOut, GiveUp::Withdrawn};
  // With room for one call, an entry left behind by one way of giving up would get the next way's
  // call refused.
  Peer peer = make_peer({.envelope = {}, .ids = {}, .max_pending = 1, .write = {}});
  std::uint64_t id = 0;
  for (const GiveUp way : ways) {
    SCOPED_TRACE(static_cast<int>(way));
    // Each way opens exactly one call, so this counter keeps step with the peer's ids.
    ++id;
    run([&]() -> Task<void> {
      switch (way) {
        case GiveUp::Cancelled: {
          async::CancellationToken cancel;
          auto waiting = co_await start_here(async::run_until_cancelled(cancel, peer.call("m", nullptr, std::nullopt)));
          // The call must be in the table before the cancel, or the test would not show that
          // abandoning it takes the entry out.
          CO_ASSERT_TRUE(co_await eventually([&] { return peer.pending_calls() == 1; }));
          cancel.cancel();
          // No outcome at all, unlike a timeout, which comes back as a CallResult.
          EXPECT_FALSE(co_await finish(waiting));
          break;
        }
        case GiveUp::TimedOut:
          // Nobody answers, so the 20 ms run out in the wait for the reply.
          EXPECT_EQ(outcome_text(co_await peer.call("m", nullptr, std::chrono::milliseconds(20))), "timed out");
          break;
        case GiveUp::Withdrawn: {
          auto call = peer.open_call();
          CO_ASSERT_TRUE(call);
          // True only for the withdrawal that removes the entry; the second finds it gone.
          EXPECT_TRUE(call->withdraw());
          EXPECT_FALSE(call->withdraw());
          break;
        }
      }
    }());
    EXPECT_EQ(peer.pending_calls(), 0u);
    EXPECT_EQ(feed(peer, R"({"id":)" + std::to_string(id) + R"(,"result":"late"})").kind, Received::Kind::Stray);
  }
  // The place given back takes the next call.
  auto next = peer.open_call();
  ASSERT_TRUE(next);
  // The three calls given up have spent 1 to 3, and ids are not reused.
  EXPECT_EQ(next->id(), Id(std::uint64_t{4}));
}

TEST_F(JsonRpcPeerTest, ARefusedOrUnwrittenCallLeavesNothingBehind) {
  Peer full = make_peer({.envelope = {}, .ids = {}, .max_pending = 1, .write = {}});
  // Takes the only place and keeps it to the end of the test, so the call below is refused before
  // its request is written; the count of 1 after it is this call.
  auto held = full.open_call();
  ASSERT_TRUE(held);
  EXPECT_EQ(outcome_text(run(full.call("refused", nullptr, std::nullopt))), "refused");
  EXPECT_EQ(full.pending_calls(), 1u);
  EXPECT_TRUE(written().empty());

  // Built directly, since make_peer() would replace the writer. This one reports that it cannot
  // write, so the call, already in the table by then, must be taken out again.
  Peer closed(PeerOptions{
      .envelope = {}, .ids = {}, .max_pending = 8, .write = [](bj::value) -> Task<bool> { co_return false; }});
  EXPECT_EQ(outcome_text(run(closed.call("m", nullptr, std::nullopt))), "unsent");
  EXPECT_EQ(closed.pending_calls(), 0u);
}

TEST_F(JsonRpcPeerTest, AnEnvelopeReadElsewhereSettlesItsCallThroughResolve) {
  Peer peer = make_peer({.envelope = {}, .ids = IdScheme::uuids(), .max_pending = 8, .write = {}});
  auto call = peer.open_call();
  ASSERT_TRUE(call);
  // A miss must leave the waiting call alone, as the next line shows by settling it.
  EXPECT_FALSE(peer.resolve(Id(std::string("someone else")), bj::object{{"subtype", "success"}}));
  // The object has neither an id nor a result: resolve() goes by the id it is given and hands the
  // reply over as it stands.
  EXPECT_TRUE(peer.resolve(call->id(), bj::object{{"subtype", "success"}}));
  EXPECT_FALSE(peer.resolve(call->id(), bj::object{{"subtype", "again"}}));
  // The reply is already in the slot, so this returns without waiting; 30 seconds is only an upper
  // bound.
  auto reply = run(call->wait(std::chrono::seconds(30)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_string(bj::value(*reply)), R"({"subtype":"success"})");
  // A settled call has left the table, so there is nothing to withdraw.
  EXPECT_FALSE(call->withdraw());
}

}  // namespace
}  // namespace brackmoor::common::jsonrpc
