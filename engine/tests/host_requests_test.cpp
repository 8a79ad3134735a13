// The engine's own requests to the shell: ids, the pending table and its
// limit, the ways a request ends, and how the reader matches answers.
#include "engine/link/host_requests.h"

#include <gtest/gtest.h>

#include "common/async/run_until_cancelled.h"
#include "engine/link/desktop_link_tasks.h"
#include "engine/tests/support/engine_test_support.h"

namespace brackmoor::engine {
namespace {

namespace async = common::async;
using testing::EngineTest;
using testing::finish;
using testing::HeldLink;
using testing::ShellPeer;
using testing::wait_until;

// Tests how the engine's requests to the shell are recorded, sent and ended. The first group holds
// the link's outgoing queue itself, reads the queued lines and ends requests by cancelling,
// closing or removing entries. The second runs a link against a shell peer that sends answer lines
// for the reader to match by id, kind and window. Both look at the link's pending table, where an
// ended request must leave no entry.
const CoreError kDisconnected = CoreError::service("Native desktop host disconnected.");

// The lock is held for this one expression only. Requests and evaluations share the table, so both
// are counted.
std::size_t pending_count(DesktopLink& link) { return link.pending_requests.lock()->size(); }

// value() throws when the id is missing or no unsigned number, so a malformed line ends the test
// instead of passing as some id.
std::uint64_t parse_id(const std::string& line) {
  return common::json::as_u64_id(testing::parse_line(line).as_object().if_contains("id")).value();
}

bj::value clipboard_args() { return bj::object{{"text", "a"}}; }

// Requests over a link whose outgoing queue the test holds.
class HostRequests : public EngineTest {
 protected:
  std::future<Result<bj::value>> request(async::CancellationToken scope = {}) {
    return start(send_host_request(held.link, "clipboard", clipboard_args(), std::move(scope)));
  }

  // The next line the request side queued, once it is there.
  std::string next_line() {
    std::optional<OutgoingFrame> frame;
    // The condition itself takes the frame, and waiting stops at the first one, so no later line
    // is lost.
    if (!wait_until([&] { return (frame = held.frames->try_pop()).has_value(); })) {
      // Thrown because gtest's fatal assertions work only in functions returning void.
      throw std::runtime_error("no line queued in time");
    }
    return frame->bytes;
  }

  HeldLink held;
};

TEST_F(HostRequests, FirstIdIsOneAndARefusedRequestUsesUpItsId) {
  auto first = request();
  EXPECT_EQ(next_line(), "{\"type\":\"host\",\"id\":1,\"method\":\"clipboard\",\"args\":{\"text\":\"a\"}}\n");

  // Evaluation entries count against the same limit.
  std::vector<EvaluationEntry> evaluations;
  // Starts at 1 because the first request already holds a place. With the limit of 256 this adds
  // 255 entries, with ids 2 to 256.
  for (std::size_t i = 1; i < kMaxPendingHostRequests; ++i) {
    auto entry = register_evaluation(*held.link, "main");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, i + 1);
    evaluations.push_back(std::move(*entry));
  }
  auto refused = finish(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::invalid("Too many pending desktop requests."));
  auto refused_evaluation = register_evaluation(*held.link, "main");
  ASSERT_FALSE(refused_evaluation);
  EXPECT_EQ(refused_evaluation.error(), CoreError::invalid("Too many pending desktop requests."));
  // The refused request took an id but queued no line, so the shell never sees that number.
  EXPECT_TRUE(held.take_lines().empty());

  // Id 2 belongs to the first evaluation; removing it frees exactly one place for the next
  // request.
  remove_pending_request(*held.link, 2);
  auto accepted = request();
  EXPECT_EQ(parse_id(next_line()), 259u);  // 257 and 258 were used up by the refusals

  close_desktop_link(*held.link);
  EXPECT_EQ(finish(first).error(), kDisconnected);
  EXPECT_EQ(finish(accepted).error(), kDisconnected);
  EXPECT_FALSE(run(evaluations.front().reply.receive()));  // removed: its slot closed unanswered
  for (std::size_t i = 1; i < evaluations.size(); ++i) {
    auto reply = run(evaluations[i].reply.receive());
    // The slot did deliver something, and that is the error. The removed entry above differs: its
    // slot closed with nothing in it.
    ASSERT_TRUE(reply && !*reply);
    EXPECT_EQ(reply->error(), kDisconnected);
  }
  EXPECT_EQ(pending_count(*held.link), 0u);
}

TEST_F(HostRequests, RefusedBeforeRecordingTakeNoId) {
  async::CancellationToken cancelled;
  cancelled.cancel("Chat stopped.");
  auto refused = finish(request(cancelled));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::cancelled("Chat stopped."));
  // A scope cancelled beforehand is noticed before an id is taken, unlike the limit, which uses
  // one up.
  EXPECT_EQ(held.link->next_request_id.load(), 0u);

  auto accepted = request();
  EXPECT_EQ(parse_id(next_line()), 1u);
  close_desktop_link(*held.link);
  EXPECT_EQ(finish(accepted).error(), kDisconnected);

  auto after_close = finish(request());
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error(), kDisconnected);
  // Still 1 from the accepted request: a closed link is also noticed before an id is taken.
  EXPECT_EQ(held.link->next_request_id.load(), 1u);
  EXPECT_TRUE(held.take_lines().empty());
}

struct CancelCase {
  const char* name;
  bool while_sending;  ///< cancelled while waiting for outgoing budget, else for the answer
  std::optional<std::string> reason;
  std::string expected;
};

TEST_F(HostRequests, CancellingTheScopeEndsTheRequestAndRemovesItsEntry) {
  const CancelCase cases[] = {
      {"waiting for the answer, with a reason", false, "Stopped by user.", "Stopped by user."},
      {"waiting for the answer, no reason", false, std::nullopt, "Cancelled."},
      {"waiting for budget", true, "Stopped by user.", "Stopped by user."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<async::Permit> budget;
    // Taking the whole budget makes the request wait before its line can be queued. The permit
    // lives inside the loop body, so it is given back when the case ends.
    if (c.while_sending) budget = held.link->outgoing_budget.try_acquire(kOutgoingBudget);
    async::CancellationToken scope;
    auto pending = request(scope);
    if (c.while_sending) {
      // Cancelling only once the request is seen waiting makes sure this path is tested, and not
      // the refusal of a scope cancelled beforehand.
      ASSERT_TRUE(wait_until([&] { return held.link->outgoing_budget.waiting() == 1; }));
    } else {
      next_line();
    }
    // The entry is there in both situations, so it is recorded before the budget is granted and
    // has to be removed even if nothing was sent.
    EXPECT_EQ(pending_count(*held.link), 1u);
    scope.cancel(c.reason);
    auto outcome = finish(pending);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CoreError::cancelled(c.expected));
    EXPECT_EQ(pending_count(*held.link), 0u);
    // A cancelled request must also give up its place in the budget's queue.
    EXPECT_EQ(held.link->outgoing_budget.waiting(), 0u);
  }
  // The request that waited for budget never queued its line, and the lines of the others were
  // taken above.
  EXPECT_TRUE(held.take_lines().empty());
}

TEST_F(HostRequests, ClosingTheLinkFailsEveryWaitingRequest) {
  std::vector<std::future<Result<bj::value>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(request());
  // Taking all three lines shows that each request is under way. One that started after the close
  // would fail with the same error by a different path.
  for (int i = 0; i < 3; ++i) next_line();
  ASSERT_EQ(pending_count(*held.link), 3u);

  close_desktop_link(*held.link);
  for (auto& future : waiting) {
    auto outcome = finish(future);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), kDisconnected);
  }
  EXPECT_EQ(pending_count(*held.link), 0u);
}

TEST_F(HostRequests, CallerDroppingItsRequestLeavesNoEntry) {
  async::CancellationToken caller;
  // The request's own scope is never cancelled here. Only the caller around it gives up, so the
  // entry has to go when the unfinished request is dropped.
  auto raced = start(async::run_until_cancelled(
      caller, send_host_request(held.link, "clipboard", clipboard_args(), async::CancellationToken())));
  next_line();
  ASSERT_EQ(pending_count(*held.link), 1u);
  caller.cancel();
  EXPECT_FALSE(finish(raced).has_value());
  EXPECT_EQ(pending_count(*held.link), 0u);
}

TEST_F(HostRequests, EntryRemovedWithoutAnAnswerEndsTheRequest) {
  auto pending = request();
  std::uint64_t id = parse_id(next_line());
  remove_pending_request(*held.link, id);
  auto outcome = finish(pending);
  ASSERT_FALSE(outcome);
  // The link is still open, so the error differs from the one for a disconnected host.
  EXPECT_EQ(outcome.error(), CoreError::service("Native desktop request ended."));
}

// ---------------------------------------------------------------------------
// Answers through the reader

class HostAnswers : public EngineTest {
 protected:
  HostAnswers()
      : handle(create_desktop_link(runtime.executor(), runtime.blocking_pool(), shell.take_engine_input(),
                                   shell.take_engine_output())) {}
  // Joins the link's tasks in the destructor body, while the shell, the handle and the base
  // fixture still exist.
  ~HostAnswers() override { run(handle.close_and_join()); }

  // Sends one request and returns it with the id the shell saw.
  std::pair<std::future<Result<bj::value>>, std::uint64_t> request(async::CancellationToken scope = {}) {
    auto future = start(send_host_request(handle.link, "dialog-open", bj::object{}, std::move(scope)));
    auto line = shell.read_message().as_object();
    EXPECT_EQ(common::json::string_member(line, "method"), "dialog-open");
    return {std::move(future), common::json::as_u64_id(line.if_contains("id")).value()};
  }

  // Must stay declared before the handle, whose initializer takes the shell's ends of the
  // connection.
  ShellPeer shell;
  DesktopLinkHandle handle;
};

// %ID% in an answer line stands for the request's id.
std::string with_id(std::string line, std::uint64_t id) {
  // Each replacement puts in digits only, so the search always ends. With id 6, "9%ID%0" becomes
  // 960, an id no request has, and a quoted %ID% becomes the text "6".
  for (auto at = line.find("%ID%"); at != std::string::npos; at = line.find("%ID%")) {
    line.replace(at, 4, std::to_string(id));
  }
  return line;
}

struct AnswerCase {
  const char* name;
  std::vector<std::string> ignored;  ///< lines the reader must drop first
  std::string answer;
  Result<bj::value> expected;
};

TEST_F(HostAnswers, ReaderCompletesRequestsByTheirAnswerLines) {
  // An error counts only when it is text: with an error of 5 and a value of 7 the request succeeds
  // with 7. Without either member the result is null, not a failure.
  const AnswerCase cases[] = {
      {"error text",
       {},
       R"({"type":"host-result","id":%ID%,"error":"The dialog was closed."})",
       std::unexpected(CoreError::service("The dialog was closed."))},
      {"neither error nor value", {}, R"({"type":"host-result","id":%ID%})", bj::value(nullptr)},
      {"error that is not text", {}, R"({"type":"host-result","id":%ID%,"error":5,"value":7})", bj::value(7)},
      {"eval-result without a window", {}, R"({"type":"eval-result","id":%ID%,"value":"e"})", bj::value("e")},
      {"eval-result naming a window is not for a plain request",
       {R"({"type":"eval-result","id":%ID%,"window":"main","value":"wrong"})"},
       R"({"type":"host-result","id":%ID%,"value":"right"})",
       bj::value("right")},
      {"id as text, unknown id",
       {R"({"type":"host-result","id":"%ID%","value":"wrong"})",
        R"({"type":"host-result","id":9%ID%0,"value":"wrong"})"},
       R"({"type":"host-result","id":%ID%,"value":"right"})",
       bj::value("right")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [future, id] = request();
    // Sent ahead of the real answer, so a line accepted by mistake would complete the request with
    // "wrong".
    for (const auto& line : c.ignored) shell.send_raw(with_id(line, id) + "\n");
    shell.send_raw(with_id(c.answer, id) + "\n");
    EXPECT_EQ(finish(future), c.expected);
  }
  EXPECT_EQ(pending_count(*handle.link), 0u);
}

TEST_F(HostAnswers, EvaluationEntryTakesOnlyAnEvalResultFromItsWindow) {
  auto entry = register_evaluation(*handle.link, "main");
  ASSERT_TRUE(entry);
  // Each line fails on one point: the wrong type, no window, another window. The values differ, so
  // receiving 4 proves which line was taken.
  for (const char* ignored :
       {R"({"type":"host-result","id":%ID%,"value":1})", R"({"type":"eval-result","id":%ID%,"value":2})",
        R"({"type":"eval-result","id":%ID%,"window":"pet-assistant","value":3})"}) {
    shell.send_raw(with_id(ignored, entry->id) + "\n");
  }
  shell.send_raw(with_id(R"({"type":"eval-result","id":%ID%,"window":"main","value":4})", entry->id) + "\n");
  auto reply = run(entry->reply.receive());
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, bj::value(4));
  EXPECT_EQ(pending_count(*handle.link), 0u);
}

TEST_F(HostAnswers, LateAnswerAfterCancellingIsIgnored) {
  async::CancellationToken scope;
  auto [cancelled, id] = request(scope);
  scope.cancel("Stopped by user.");
  // Waiting for the outcome first makes sure the entry is gone before the late answer is sent.
  EXPECT_EQ(finish(cancelled).error(), CoreError::cancelled("Stopped by user."));
  shell.send_raw(with_id(R"({"type":"host-result","id":%ID%,"value":"late"})", id) + "\n");

  auto [next, next_id] = request();
  // Ids are not reused after cancelling, so a late answer cannot reach the request that follows.
  EXPECT_EQ(next_id, id + 1);
  shell.send_raw(with_id(R"({"type":"host-result","id":%ID%,"value":"own"})", next_id) + "\n");
  // The late line was sent first on the same connection, so getting "own" shows that the reader
  // passed over it and carried on.
  EXPECT_EQ(finish(next), Result<bj::value>(bj::value("own")));
  EXPECT_EQ(pending_count(*handle.link), 0u);
}

TEST_F(HostAnswers, UpdateReadyNotifierAsksTheShellWithTheVersion) {
  UpdateReadyNotifier notifier("1.4.0", handle.link);
  auto answered = start(notifier.notify_update_ready());
  auto line = shell.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"type\":\"host\",\"id\":1,\"method\":\"update-ready\",\"args\":{\"version\":\"1.4.0\"}}\n");
  // The id can be written out because this is the first request on a new link.
  shell.send_raw(R"({"type":"host-result","id":1,"value":{"ok":true}})"
                 "\n");
  EXPECT_EQ(finish(answered), Result<bj::value>(bj::value(bj::object{{"ok", true}})));
}

}  // namespace
}  // namespace brackmoor::engine
