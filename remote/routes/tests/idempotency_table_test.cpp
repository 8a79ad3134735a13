/*
 * Exercises the idempotency table first through direct claims on a hand-moved clock, then through
 * coroutines that wait on a pending key. A claim gives one of five outcomes, which describe turns
 * into text so that expectations can be compared as strings. The owner of a key must complete its
 * claim or drop it, and either one settles what later claims of that key are told. The last test
 * runs many workers over the same keys and checks that ownership never overlaps.
 */
#include "remote/routes/idempotency_table.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace brackmoor::remote {
namespace {

namespace async = common::async;
using async::testing::eventually;
using async::testing::finish;
using async::testing::is_ready;
using async::testing::start_here;
using std::chrono::seconds;

// Varies byte 15 only, so two ids are equal exactly when their n is. The bytes between stay free
// for tests that need more than 256 ids.
Uuid uuid(std::uint8_t n) {
  Uuid id;
  id.bytes[15] = n;
  id.bytes[0] = 0x40;
  return id;
}

Digest digest(std::uint8_t n) {
  Digest value{};
  value[0] = n;
  return value;
}

IdempotencyKey key(std::uint8_t credential, std::uint8_t request) { return {uuid(credential), uuid(request)}; }

/// A steady clock the test moves by hand.
struct ManualClock {
  // Shared with every function clock() hands out, so a table created earlier still sees a later
  // advance.
  std::shared_ptr<std::atomic<std::int64_t>> seconds_since = std::make_shared<std::atomic<std::int64_t>>(0);
  IdempotencyTable::Clock clock() const {
    return [now = seconds_since] { return std::chrono::steady_clock::time_point(seconds(now->load())); };
  }
  // Can be const because it changes the shared counter and not the pointer to it.
  void advance(seconds by) const { *seconds_since += by.count(); }
};

// Throws instead of using a fatal assertion, since those only work in functions that return void.
// The claim is moved out of the outcome, which makes the caller its sole holder.
IdempotencyClaim take_owner(IdempotencyTable& table, const IdempotencyKey& k, const Digest& d) {
  auto outcome = table.claim(k, d);
  if (!std::holds_alternative<IdempotencyClaim>(outcome)) throw std::runtime_error("expected to own the key");
  return std::get<IdempotencyClaim>(std::move(outcome));
}

/// What a claim gave, as a short text: "owner", "wait", "reused", "full" or
/// "replay <status> <body>".
std::string describe(IdempotencyOutcome outcome) {
  if (std::holds_alternative<IdempotencyClaim>(outcome)) return "owner";  // dropped here: abandoned
  if (std::holds_alternative<IdempotencyWait>(outcome)) return "wait";
  if (std::holds_alternative<IdempotencyReused>(outcome)) return "reused";
  if (std::holds_alternative<IdempotencyFull>(outcome)) return "full";
  // The one alternative left; std::get would throw if the outcome held anything else.
  const auto& replay = std::get<IdempotencyReplay>(outcome);
  return "replay " + std::to_string(replay.status) + " " + replay.body;
}

// Asks the same two questions before and after completion. A differing digest reads as "reused" in
// both states, so the digest is compared even while the first request is still running.
TEST(IdempotencyTableTest, ClaimsOfOneKeyFollowItsEntry) {
  const auto table = IdempotencyTable::create();
  auto owner = take_owner(*table, key(1, 1), digest(1));

  struct Case {
    IdempotencyKey key;
    Digest digest;
    std::string pending;
    std::string completed;
  };
  const std::vector<Case> cases = {
      {key(1, 1), digest(1), "wait", R"(replay 200 {"ok":1})"},
      {key(1, 1), digest(2), "reused", "reused"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(table->claim(c.key, c.digest)), c.pending);
  owner.complete(200, R"({"ok":1})");
  for (const Case& c : cases) EXPECT_EQ(describe(table->claim(c.key, c.digest)), c.completed);

  // The same request_id of another credential is a key of its own.
  auto other = table->claim(key(2, 1), digest(1));
  EXPECT_TRUE(std::holds_alternative<IdempotencyClaim>(other));
}

TEST(IdempotencyTableTest, RecordedErrorsReplayByteForByte) {
  const auto table = IdempotencyTable::create();
  // The temporary claim is completed before it is destroyed at the end of the statement, so the
  // 404 is recorded and not an abandonment.
  take_owner(*table, key(1, 1), digest(1)).complete(404, R"({"error":"not_found"})");
  EXPECT_EQ(describe(table->claim(key(1, 1), digest(1))), R"(replay 404 {"error":"not_found"})");
}

// Dropping a claim does not free its key: a repeat gets a 409 and never becomes a second owner,
// because the first request may already have had its effect. The digest is kept too, so a
// different body still reads as "reused".
TEST(IdempotencyTableTest, AnAbandonedClaimLeavesOutcomeUnknown) {
  const auto table = IdempotencyTable::create();
  { auto dropped = take_owner(*table, key(1, 1), digest(1)); }
  EXPECT_EQ(describe(table->claim(key(1, 1), digest(1))), R"(replay 409 {"error":"outcome_unknown"})");
  EXPECT_EQ(describe(table->claim(key(1, 1), digest(2))), "reused");

  // A claim moved on keeps its entry until its last holder completes it.
  auto first = take_owner(*table, key(1, 2), digest(1));
  auto moved = std::move(first);
  moved.complete(200, "{}");
  EXPECT_EQ(describe(table->claim(key(1, 2), digest(1))), "replay 200 {}");
}

TEST(IdempotencyTableTest, AFullTableRefusesNewKeysAndStillReplaysKnownOnes) {
  const auto table = IdempotencyTable::create();
  for (std::size_t i = 0; i < kIdempotencyEntries; ++i) {
    // Spreads i over bytes 1 and 2 to get a distinct key for each i up to 65,535: i = 300 gives
    // bytes 1 and 44.
    IdempotencyKey k{uuid(1), uuid(0)};
    k.request_id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    k.request_id.bytes[2] = static_cast<std::uint8_t>(i & 0xFF);
    take_owner(*table, k, digest(1)).complete(200, "done");
  }
  // Equal to the key of i = 0, the oldest entry, which must not have been evicted to make room.
  IdempotencyKey first{uuid(1), uuid(0)};
  EXPECT_EQ(describe(table->claim(key(9, 9), digest(1))), "full");
  EXPECT_EQ(describe(table->claim(first, digest(1))), "replay 200 done");
  // The refused claim left no entry behind.
  EXPECT_EQ(table->size(), kIdempotencyEntries);
}

// The first entry completes at 0 s and the second at 10 s, so one step of the clock can expire the
// first and leave the second.
TEST(IdempotencyTableTest, EntriesLastADayOfWholeSeconds) {
  const ManualClock clock;
  const auto table = IdempotencyTable::create(clock.clock());
  take_owner(*table, key(1, 1), digest(1)).complete(200, "first");
  clock.advance(seconds(10));
  take_owner(*table, key(1, 2), digest(1)).complete(200, "second");

  clock.advance(kIdempotencyLifetime - seconds(11));  // the first is 86,399 s old
  // Claimed with another digest on purpose: "reused" proves the old entry is still there, and
  // "owner" one second later proves it is gone.
  EXPECT_EQ(describe(table->claim(key(1, 1), digest(2))), "reused");
  clock.advance(seconds(1));  // 86,400 s: purged at the next claim
  EXPECT_EQ(describe(table->claim(key(1, 1), digest(2))), "owner");
  // This entry is 86,390 s old at this point.
  EXPECT_EQ(describe(table->claim(key(1, 2), digest(1))), "replay 200 second");

  // A completed entry's day counts from its completion.
  auto late = take_owner(*table, key(1, 3), digest(1));
  clock.advance(seconds(100));
  late.complete(200, "late");
  // Now 86,499 s after the claim but 86,399 s after the completion, so the entry would be gone if
  // its day ran from the claim.
  clock.advance(kIdempotencyLifetime - seconds(1));
  EXPECT_EQ(describe(table->claim(key(1, 3), digest(1))), "replay 200 late");
}

// A pending entry expires as well, so two claims of one key can be alive together. The late
// completion must recognise that the entry under its key is no longer its own.
TEST(IdempotencyTableTest, AClaimPurgedWhilePendingCannotOverwriteTheNextOwner) {
  const ManualClock clock;
  const auto table = IdempotencyTable::create(clock.clock());
  auto stale = take_owner(*table, key(1, 1), digest(1));
  clock.advance(kIdempotencyLifetime);
  auto fresh = take_owner(*table, key(1, 1), digest(1));
  stale.complete(200, "stale");
  // "wait" shows that the stale completion did not settle the fresh entry.
  EXPECT_EQ(describe(table->claim(key(1, 1), digest(1))), "wait");
  fresh.complete(201, "fresh");
  EXPECT_EQ(describe(table->claim(key(1, 1), digest(1))), "replay 201 fresh");
}

class IdempotencyWaitTest : public async::testing::AsyncTest {};

// Goes through the three ways a pending entry can end and expects every waiter to wake with the
// same result. A waiter missed by one of them would sit until its 30 s limit and report a timeout.
TEST_F(IdempotencyWaitTest, WaitersWakeOnCompletionAbandonAndPurge) {
  run([]() -> async::Task<void> {
    const ManualClock clock;
    const auto table = IdempotencyTable::create(clock.clock());
    const async::CancellationToken cancel;
    enum class End { Complete, Abandon, Purge };
    for (const End end : {End::Complete, End::Abandon, End::Purge}) {
      // Optional, so that the Abandon round can destroy the claim at a chosen moment.
      std::optional<IdempotencyClaim> owner = take_owner(*table, key(1, 1), digest(1));
      std::vector<std::future<WaitEnd>> waiters;
      for (int i = 0; i < 3; ++i) {
        auto outcome = table->claim(key(1, 1), digest(1));
        CO_ASSERT_TRUE(std::holds_alternative<IdempotencyWait>(outcome));
        waiters.push_back(
            co_await start_here(wait_for_change(std::get<IdempotencyWait>(outcome), seconds(30), cancel)));
      }
      // Ends the entry only once all three are registered; otherwise a waiter could arrive late
      // and its wake-up would go untested.
      CO_ASSERT_TRUE(co_await eventually([&] { return table->waiting(key(1, 1)) == 3; }));
      for (auto& waiter : waiters) EXPECT_FALSE(is_ready(waiter));
      if (end == End::Complete) owner->complete(200, "done");
      if (end == End::Abandon) owner.reset();
      if (end == End::Purge) {
        clock.advance(kIdempotencyLifetime);
        EXPECT_EQ(describe(table->claim(key(2, 2), digest(1))), "owner");  // the claim that purges
      }
      for (auto& waiter : waiters) EXPECT_EQ(co_await finish(waiter), WaitEnd::Changed);
      // Expires this round's entry, so the next round can own the same key again.
      clock.advance(kIdempotencyLifetime);
    }
  }());
}

TEST_F(IdempotencyWaitTest, AWaitEndsAtItsLimitOrAtCancellation) {
  run([]() -> async::Task<void> {
    const auto table = IdempotencyTable::create();
    auto owner = take_owner(*table, key(1, 1), digest(1));
    auto outcome = table->claim(key(1, 1), digest(1));
    CO_ASSERT_TRUE(std::holds_alternative<IdempotencyWait>(outcome));
    const auto& wait = std::get<IdempotencyWait>(outcome);

    const async::CancellationToken quiet;
    // The key stays pending and the token is never cancelled, which leaves the limit as the only
    // way out.
    EXPECT_EQ(co_await wait_for_change(wait, std::chrono::milliseconds(20), quiet), WaitEnd::TimedOut);

    const async::CancellationToken cancel;
    auto waiting = co_await start_here(wait_for_change(wait, seconds(30), cancel));
    // A count of one also shows that the wait that timed out has been taken off the entry.
    CO_ASSERT_TRUE(co_await eventually([&] { return table->waiting(key(1, 1)) == 1; }));
    cancel.cancel();
    EXPECT_EQ(co_await finish(waiting), WaitEnd::Cancelled);
  }());
}

// Many requests from several threads claim the same run of keys at once, as
// a retrying client's repeats do: each key has at most one owner at a time,
// the others wait and then replay, and every replay of a key shows the one
// outcome recorded for it.
TEST_F(IdempotencyWaitTest, ConcurrentClaimsWaitsCompletionsAndAbandonsKeepOneOwnerPerKey) {
  const auto table = IdempotencyTable::create();
  constexpr int kKeys = 200;
  constexpr int kWorkers = 16;
  // Number of current holders per key; a worker raises it on gaining a claim and lowers it before
  // giving the claim up.
  std::array<std::atomic<int>, kKeys> owners{};
  std::mutex recorded_mutex;
  std::map<int, std::string> recorded;
  std::atomic<bool> overlap{false};
  std::atomic<bool> mismatch{false};

  const auto worker = [&](int seed) -> async::Task<void> {
    const async::CancellationToken cancel;
    auto executor = co_await boost::asio::this_coro::executor;
    for (int k = 0; k < kKeys; ++k) {
      while (true) {
        auto outcome = table->claim(key(1, static_cast<std::uint8_t>(k)), digest(1));
        if (auto* claim = std::get_if<IdempotencyClaim>(&outcome)) {
          // fetch_add gives the count from before, so anything but 0 means another worker holds
          // the key now.
          if (owners[k].fetch_add(1) != 0) overlap = true;
          // Yields while holding the claim, so that other workers get to meet the key in its
          // pending state.
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
          owners[k].fetch_sub(1);
          // Mixes both endings: for key 5, worker 4 abandons (9 is divisible by 3) and worker 5
          // completes.
          if ((seed + k) % 3 == 0) {
            // The claim moves into a local that dies at the closing brace, which abandons it.
            IdempotencyClaim dropped = std::move(*claim);
          } else {
            claim->complete(200, "by " + std::to_string(seed));
          }
          break;
        }
        if (auto* wait = std::get_if<IdempotencyWait>(&outcome)) {
          if (co_await wait_for_change(std::move(*wait), seconds(30), cancel) != WaitEnd::Changed) mismatch = true;
          // Waking only says that the entry changed; the outcome is read by claiming again.
          continue;
        }
        if (auto* replay = std::get_if<IdempotencyReplay>(&outcome)) {
          const std::lock_guard lock(recorded_mutex);
          // Inserts only for the first replay of a key; later ones get the existing body back and
          // are compared with it.
          const auto [it, first] = recorded.emplace(k, replay->body);
          if (!first && it->second != replay->body) mismatch = true;
        } else {
          mismatch = true;
        }
        break;
      }
    }
  };
  std::vector<std::future<void>> running;
  for (int i = 0; i < kWorkers; ++i) {
    // Each worker has a strand of its own, so workers can run in parallel with each other.
    running.push_back(boost::asio::co_spawn(runtime.make_strand(), worker(i), boost::asio::use_future));
  }
  for (auto& done : running) {
    ASSERT_EQ(done.wait_for(async::testing::kWaitBound), std::future_status::ready);
    // Rethrows whatever the worker threw, which the wait above would not show.
    done.get();
  }
  EXPECT_FALSE(overlap) << "two requests owned one key at once";
  EXPECT_FALSE(mismatch) << "a key's outcome changed, or a claim gave another way";
  // Only workers that did not own a key record it, so 200 entries mean that each key was both
  // owned and replayed.
  EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kKeys)) << "every key was replayed to the other requests";
}

}  // namespace
}  // namespace brackmoor::remote
