/*
 * Checks locks taken by key: users of one key go in turn, other keys are unaffected, and a key's
 * entry goes away once nobody needs it. A Hold keeps its key locked for as long as it lives, so
 * the tests release by resetting or replacing it and then read live_keys().
 */
#include "common/async/keyed_locks.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::common::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finish;
using testing::start_here;

class KeyedLocksTest : public testing::AsyncTest {};

struct Order {
  void add(std::string name) {
    std::lock_guard guard(mutex);
    names.push_back(std::move(name));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard guard(mutex);
    return names;
  }
  std::mutex mutex;
  std::vector<std::string> names;
};

// The strings are taken by value so that the coroutine's frame owns them, but `locks` and `order`
// are references, so a caller must finish the task before they go. The key is released when `hold`
// dies at the end, letting the next waiter in.
Task<void> take(KeyedLocks& locks, std::string key, std::string name, Order& order) {
  KeyedLocks::Hold hold = co_await locks.acquire(std::move(key));
  order.add(name);
}

TEST_F(KeyedLocksTest, OneKeyInArrivalOrderOtherKeysBesideItAndDeadEntriesPruned) {
  run([this]() -> Task<void> {
    KeyedLocks locks;
    Order order;
    std::optional<KeyedLocks::Hold> first = co_await locks.acquire("a");
    auto second = co_await start_here(take(locks, "a", "a2", order));
    auto third = co_await start_here(take(locks, "a", "a3", order));
    // Another key is not held back by "a".
    KeyedLocks::Hold other = co_await locks.acquire("b");
    // Keys are counted, not users: "a" has one holder and two waiters but adds one entry.
    EXPECT_EQ(locks.live_keys(), 2u);
    EXPECT_TRUE(order.snapshot().empty());
    first.reset();
    co_await finish(second);
    co_await finish(third);
    EXPECT_EQ(order.snapshot(), (std::vector<std::string>{"a2", "a3"}));
    EXPECT_EQ(locks.live_keys(), 1u) << "only b is held";
    other = KeyedLocks::Hold();
    EXPECT_EQ(locks.live_keys(), 0u);
  }());
}

TEST_F(KeyedLocksTest, AWaiterThatGivesUpNeverTakesTheLock) {
  run([this]() -> Task<void> {
    KeyedLocks locks;
    std::optional<KeyedLocks::Hold> held = co_await locks.acquire("k");
    auto gave_up = co_await with_timeout(locks.acquire("k"), 20ms);
    EXPECT_FALSE(gave_up.has_value());
    // If the waiter that timed out still had its place, this release would pass it the lock and
    // the entry for "k" would stay, giving 1 instead of 0.
    held.reset();
    EXPECT_EQ(locks.live_keys(), 0u);
    auto again = co_await with_timeout(locks.acquire("k"), 10s);
    EXPECT_TRUE(again.has_value()) << "the lock is free, not left to the one that gave up";
  }());
}

}  // namespace
}  // namespace brackmoor::common::async
