// The line form of outgoing messages: measuring at the size limit, sending
// against the byte budget and the queue, and the reply lines.
#include <gtest/gtest.h>

#include <limits>

#include "engine/link/desktop_link.h"
#include "engine/tests/support/engine_test_support.h"

namespace brackmoor::engine {
namespace {

using testing::EngineTest;
using testing::finish;
using testing::HeldLink;
using testing::LogWatch;
using testing::wait_until;

// {"pad":"xx…"}: ten bytes of frame around the padding.
bj::object message_of_text_size(std::size_t text_bytes) {
  bj::object message;
  // Needs at least 10 bytes, since the unsigned subtraction would wrap below that. A size of 20
  // gives ten x's; the line feed is not counted, so the finished line has 21 bytes.
  message["pad"] = std::string(text_bytes - 10, 'x');
  return message;
}

bj::object parsed(std::string_view text) { return testing::parse_line(text).as_object(); }

TEST(MeasureMessageLine, CountsTheLineFeedAndRefusesPastTheLimit) {
  EXPECT_EQ(measure_message_line(bj::value(bj::object{{"type", "screen"}})).value(),
            std::string_view("{\"type\":\"screen\"}\n").size());
  // The limit covers the line feed: kLineLimit - 1 bytes of text plus one make exactly kLineLimit,
  // which still passes.
  EXPECT_EQ(measure_message_line(bj::value(message_of_text_size(kLineLimit - 1))).value(), kLineLimit);

  // One more byte of text makes the line kLineLimit + 1 bytes long, the smallest size that is
  // refused.
  auto too_large = measure_message_line(bj::value(message_of_text_size(kLineLimit)));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), CoreError::invalid("Native app message exceeds its size limit."));
}

TEST(EncodeMessageLine, WritesCompactTextInInsertionOrderAndOneLineFeed) {
  bj::object message;
  message["type"] = "event";
  message["value"] = bj::object{{"b", 1}, {"a", "line\nbreak \"q\" \x01 \xc3\xa9"}};
  EXPECT_EQ(encode_message_line(bj::value(message)).value(),
            "{\"type\":\"event\",\"value\":{\"b\":1,\"a\":\"line\\nbreak \\\"q\\\" \\u0001 \xc3\xa9\"}}\n");
}

// No writer drains the queue here: each test pops the frames itself, so it decides when the
// permits of a queued line come back.
class SendDesktopMessage : public EngineTest {
 protected:
  HeldLink held;
};

TEST_F(SendDesktopMessage, LineAtTheLimitTakesTheWholeBudgetAndTheNextWaitsForItsWrite) {
  auto first = start(send_desktop_message(held.link, message_of_text_size(kLineLimit - 1)));
  ASSERT_TRUE(finish(first));
  // The send has finished, yet its permits are still out: they travel with the queued frame and
  // not with the send call.
  EXPECT_EQ(held.link->outgoing_budget.available(), 0u);

  auto second = start(send_desktop_message(held.link, message_of_text_size(kLineLimit - 1)));
  // Waiting until the budget counts a waiter proves that the second send has reached it; a bare
  // readiness check could pass merely because the task had not started.
  ASSERT_TRUE(wait_until([&] { return held.link->outgoing_budget.waiting() == 1; }));
  EXPECT_FALSE(testing::is_ready(second));

  auto written = held.frames->try_pop();  // the writer's part: dropping the frame returns its permits
  ASSERT_TRUE(written);
  EXPECT_EQ(written->bytes.size(), kLineLimit);
  EXPECT_EQ(written->bytes.back(), '\n');
  // Popping the frame alone releases nothing. Destroying it returns kLineLimit permits, which is
  // what lets the second send finish.
  written.reset();
  ASSERT_TRUE(finish(second));
  EXPECT_EQ(held.frames->try_pop()->bytes.size(), kLineLimit);
}

TEST_F(SendDesktopMessage, TooLargeMessageTakesNoPermitsAndQueuesNothing) {
  auto sent = start(send_desktop_message(held.link, message_of_text_size(kLineLimit)));
  auto status = finish(sent);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CoreError::invalid("Native app message exceeds its size limit."));
  // The full budget and the empty queue show that the refusal leaves nothing behind for later
  // sends to pay for.
  EXPECT_EQ(held.link->outgoing_budget.available(), kOutgoingBudget);
  EXPECT_TRUE(held.take_lines().empty());
}

TEST_F(SendDesktopMessage, ClosedLinkRefusesEvenATooLargeMessage) {
  close_desktop_link(*held.link);
  // Both sizes get the disconnect error, so for the oversized message the closed link takes
  // precedence over the size limit.
  for (std::size_t text_bytes : {std::size_t{20}, kLineLimit}) {
    auto sent = start(send_desktop_message(held.link, message_of_text_size(text_bytes)));
    auto status = finish(sent);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), CoreError::service("Native desktop host disconnected."));
  }
  EXPECT_TRUE(held.take_lines().empty());
}

TEST_F(SendDesktopMessage, ClosingTheLinkEndsASendWaitingForBudget) {
  // Held until the test ends, so the 21-byte line can never get its permits and only closing the
  // link can end the wait.
  auto all = held.link->outgoing_budget.try_acquire(kOutgoingBudget);
  ASSERT_TRUE(all);
  auto sent = start(send_desktop_message(held.link, message_of_text_size(20)));
  ASSERT_TRUE(wait_until([&] { return held.link->outgoing_budget.waiting() == 1; }));

  close_desktop_link(*held.link);
  auto status = finish(sent);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CoreError::service("Native desktop host disconnected."));
  // The ended send must also leave the budget's wait list, or a stale waiter would remain there.
  EXPECT_EQ(held.link->outgoing_budget.waiting(), 0u);
  EXPECT_TRUE(held.take_lines().empty());
}

TEST_F(SendDesktopMessage, WriterGoneFailsAndReturnsThePermits) {
  // Destroys the receiving end of the queue while the link itself stays open, which is why the
  // error differs from the disconnect one.
  held.frames.reset();
  auto sent = start(send_desktop_message(held.link, message_of_text_size(20)));
  auto status = finish(sent);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CoreError::service("Desktop message queue closed."));
  // The permits were acquired before the queue refused the frame, so the failure path has to give
  // them back.
  EXPECT_EQ(held.link->outgoing_budget.available(), kOutgoingBudget);
}

struct ReplyCase {
  const char* name;
  std::uint64_t id;
  Result<bj::value> outcome;
  std::string line;
};

TEST_F(SendDesktopMessage, InvokeRepliesCarryValueOrErrorText) {
  // The largest id, 2^64 - 1, must print all its digits unsigned, and a null value must still
  // appear as a value member.
  const ReplyCase cases[] = {
      {"value", 7, bj::value(bj::object{{"ok", true}}), R"({"type":"result","id":7,"value":{"ok":true}})"},
      {"locked", 9, std::unexpected(CoreError::locked()),
       R"({"type":"result","id":9,"error":"Wrenhollow is locked."})"},
      {"null value and largest id", std::numeric_limits<std::uint64_t>::max(), bj::value(nullptr),
       R"({"type":"result","id":18446744073709551615,"value":null})"},
      {"service error", 3, std::unexpected(CoreError::service("Nope.")),
       R"({"type":"result","id":3,"error":"Nope."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = start(send_invoke_reply(held.link, c.id, c.outcome));
    ASSERT_TRUE(finish(sent));
    EXPECT_EQ(held.take_lines(), std::vector<std::string>{c.line + "\n"});
  }

  // The text alone fills the limit, so the quotes and the reply's own members push it over. The
  // caller gets the error, and no shorter error reply is queued instead.
  bj::value huge(std::string(kLineLimit, 'x'));
  auto too_large = start(send_invoke_reply(held.link, 4, huge));
  auto status = finish(too_large);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CoreError::invalid("Native app message exceeds its size limit."));
  EXPECT_TRUE(held.take_lines().empty());
}

TEST_F(SendDesktopMessage, BusyReplyWithoutUsableIdWritesNothingAndCarriesOn) {
  LogWatch log;
  // An id counts only as a non-negative integer: text, a negative, a fraction, null and a missing
  // id are all unusable, and so is 1e2, although it equals 100.
  const char* requests[] = {
      R"({"type":"invoke","id":"7"})", R"({"type":"invoke","id":-1})", R"({"type":"invoke","id":1.5})",
      R"({"type":"invoke","id":1e2})", R"({"type":"asset"})",          R"({"type":"invoke","id":null})",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    const bj::object message = parsed(request);  // taken by reference: outlives the call
    auto answered = start(send_queue_busy_reply(held.link, message));
    // Having nobody to answer is not a failure: the call succeeds, and the skip shows only in the
    // log, once per request.
    EXPECT_TRUE(finish(answered));
  }
  EXPECT_TRUE(held.take_lines().empty());
  EXPECT_EQ(log.count("host-request-skipped", "busy-without-id"), std::size(requests));
}

TEST_F(SendDesktopMessage, BusyReplyNamesTheNativeServiceWhateverTheWindow) {
  const bj::object request =
      parsed(R"({"type":"invoke","id":12,"window":"main","channel":"brackmoor:invoke"})");
  auto answered = start(send_queue_busy_reply(held.link, request));
  EXPECT_TRUE(finish(answered));
  EXPECT_EQ(held.take_lines(),
            std::vector<std::string>{"{\"type\":\"result\",\"id\":12,\"error\":\"The native service is busy. "
                                     "Try this action again shortly.\"}\n"});

  close_desktop_link(*held.link);
  // This id is usable, so a reply is attempted and the closed link's failure reaches the caller,
  // unlike the requests without an id.
  const bj::object asset = parsed(R"({"type":"asset","id":13})");
  auto refused = start(send_queue_busy_reply(held.link, asset));
  EXPECT_FALSE(finish(refused));
}

}  // namespace
}  // namespace brackmoor::engine
