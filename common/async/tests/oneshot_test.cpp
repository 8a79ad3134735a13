/*
 * Takes a one-shot channel through its possible ends: a value sent and taken once, a sender
 * dropped unsent, and a receiver dropped before or after the send. Tests that need a pending
 * receive start it on their own strand with start_here and collect it with finish. The race tests
 * show that wait_ready takes nothing, so a later try_receive still finds the value.
 */
#include "common/async/oneshot.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace brackmoor::common::async {
namespace {

using namespace std::chrono_literals;
using testing::finish;
using testing::is_ready;
using testing::start_here;

class OneShotTest : public testing::AsyncTest {};

TEST_F(OneShotTest, ReceiveWaitsForAValueSentFromAnotherThread) {
  run([]() -> Task<void> {
    auto [sender, receiver] = make_oneshot<std::string>();
    EXPECT_FALSE(receiver.try_receive());
    auto received = co_await start_here(receiver.receive());
    std::thread producer([sender = std::move(sender)]() mutable { EXPECT_TRUE(sender.send("done")); });
    // Joining blocks the strand that the pending receive shares, so that receive can go on only
    // once finish yields.
    producer.join();
    EXPECT_EQ(co_await finish(received), "done");
    EXPECT_FALSE(receiver.try_receive()) << "the value is handed over once";
    // The sender went away with the thread's lambda, so a second receive ends with nothing instead
    // of waiting.
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
  }());
}

TEST_F(OneShotTest, TryReceiveTakesAValueAlreadySent) {
  auto [sender, receiver] = make_oneshot<int>();
  EXPECT_TRUE(sender.send(5));
  EXPECT_EQ(receiver.try_receive(), 5);
  EXPECT_FALSE(receiver.try_receive());
}

TEST_F(OneShotTest, DroppingTheSenderUnsentEndsTheWaitWithNothing) {
  run([]() -> Task<void> {
    auto [sender, receiver] = make_oneshot<int>();
    auto received = co_await start_here(receiver.receive());
    EXPECT_FALSE(is_ready(received));
    { auto gone = std::move(sender); }
    EXPECT_EQ(co_await finish(received), std::nullopt);
    co_await receiver.wait_ready();  // completes at once once the sender is gone
  }());
}

TEST_F(OneShotTest, SendingToADroppedReceiverFailsAndDropsTheValue) {
  auto [sender, receiver] = make_oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(std::move(value)));
  // send was given the last owner, so an expired watch means the refused value was destroyed, not
  // kept in the channel or left in the argument.
  EXPECT_TRUE(watch.expired());
}

TEST_F(OneShotTest, DroppingTheReceiverDropsAValueAlreadySent) {
  auto [sender, receiver] = make_oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  EXPECT_TRUE(sender.send(std::move(value)));
  EXPECT_FALSE(watch.expired());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(watch.expired());
}

TEST_F(OneShotTest, WaitReadyCanLoseARaceWithoutLosingTheValue) {
  using namespace boost::asio::experimental::awaitable_operators;
  run([]() -> Task<void> {
    auto [sender, receiver] = make_oneshot<int>();
    // Nothing has been sent, so the timeout wins; the abandoned wait must not spoil the receiver
    // for the 9 sent next.
    EXPECT_FALSE(co_await with_timeout(receiver.wait_ready(), 1ms));
    EXPECT_TRUE(sender.send(9));
    // The value is already there, so the left side wins with index 0, and the operator cancels the
    // sleep that would otherwise last an hour.
    auto raced = co_await (receiver.wait_ready() || sleep_for(1h));
    EXPECT_EQ(raced.index(), 0u);
    EXPECT_EQ(receiver.try_receive(), 9);
  }());
}

TEST_F(OneShotTest, AQuietWaitReadyLosesARaceWithFalseAndSeesAnEndedSender) {
  run([]() -> Task<void> {
    auto [sender, receiver] = make_oneshot<int>();
    EXPECT_EQ(co_await first_ready(receiver.wait_ready_quietly(), sleep_for_quietly(1ms)), 1u);
    { auto gone = std::move(sender); }
    // An ended sender counts as ready: the index is 0 long before the hour is over, though there
    // is no value to take.
    EXPECT_EQ(co_await first_ready(receiver.wait_ready_quietly(), sleep_for_quietly(1h)), 0u);
    EXPECT_FALSE(receiver.try_receive());
  }());
}

}  // namespace
}  // namespace brackmoor::common::async
