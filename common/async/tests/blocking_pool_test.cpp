#include "common/async/blocking_pool.h"

#include "common/errors/internal_failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <stdexcept>
#include <thread>

namespace brackmoor::common::async {
namespace {

using namespace std::chrono_literals;

/// Waits until `pool` has `count` idle threads.
void wait_idle(const BlockingPool& pool, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.idle_count() != count) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pool's threads never went idle";
    std::this_thread::sleep_for(100us);
  }
}

std::thread::id run_one(BlockingPool& pool) {
  std::promise<std::thread::id> ran;
  pool.post([&ran] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

// A job goes to the thread that went idle last, so jobs one after another
// stay on one warm thread instead of visiting every thread in turn.
TEST(BlockingPool, TheMostRecentlyIdleThreadTakesTheNextJob) {
  BlockingPool pool(4);
  wait_idle(pool, 4);
  const std::thread::id first = run_one(pool);
  for (int i = 0; i < 20; ++i) {
    wait_idle(pool, 4);
    EXPECT_EQ(run_one(pool), first) << "job " << i;
  }

  // With that thread held, the next job goes to the one idle after it.
  wait_idle(pool, 4);
  std::latch release(1);
  std::promise<void> held;
  pool.post([&] {
    held.set_value();
    release.wait();
  });
  held.get_future().wait();
  const std::thread::id second = run_one(pool);
  EXPECT_NE(second, first);
  wait_idle(pool, 3);
  EXPECT_EQ(run_one(pool), second);
  release.count_down();
}

TEST(BlockingPool, EveryThreadServesAtOnceAndEveryJobRuns) {
  constexpr int kThreads = 4;
  BlockingPool pool(kThreads);
  // Each of the first jobs waits for all of them: only threads working side
  // by side get past the latch.
  std::latch together(kThreads);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kThreads; ++i) {
    pool.post([&] {
      together.arrive_and_wait();
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
  }
  constexpr int kJobs = 2000;
  std::atomic<int> ran{0};
  std::latch all(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    pool.post([&] {
      ran.fetch_add(1);
      all.count_down();
    });
  }
  all.wait();
  EXPECT_EQ(ran.load(), kJobs);
  wait_idle(pool, kThreads);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kThreads));
}

// A pool that starts one thread adds one for each job that finds none free,
// up to its size; a job queued beyond that waits for a thread to finish.
TEST(BlockingPool, APoolStartedSmallAddsAThreadForEachJobThatFindsNoneFree) {
  constexpr std::size_t kThreads = 3;
  BlockingPool pool(kThreads, {}, 1);
  EXPECT_EQ(pool.thread_count(), 1U);
  wait_idle(pool, 1);
  std::latch release(1);
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    pool.post([&] {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      arrived.notify_all();
      release.wait();
    });
  }
  bool side_by_side = false;
  {
    // Only threads running side by side hold every job at once.
    std::unique_lock lock(mutex);
    side_by_side = arrived.wait_for(lock, 10s, [&] { return threads.size() == kThreads; });
  }
  if (!side_by_side) release.count_down();
  ASSERT_TRUE(side_by_side) << "the pool did not add threads for the waiting jobs";
  EXPECT_EQ(pool.thread_count(), kThreads);
  std::promise<std::thread::id> waited;
  pool.post([&] { waited.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(pool.thread_count(), kThreads) << "no thread beyond the pool's size";
  release.count_down();
  EXPECT_EQ(threads.count(waited.get_future().get()), 1U);
  wait_idle(pool, kThreads);
  EXPECT_EQ(threads.size(), kThreads);
}

std::atomic<int> g_reported{0};
void count_report(const std::source_location&, const char*) noexcept { ++g_reported; }

TEST(BlockingPool, AJobsEscapingExceptionIsReportedAndTheThreadGoesOn) {
  BlockingPool pool(1);
  const int before = g_reported.load();
  const FailureHook previous = set_failure_hook(&count_report);
  pool.post([] { throw std::runtime_error("escaped"); });
  pool.post([] { throw 7; });
  EXPECT_NE(run_one(pool), std::thread::id());
  set_failure_hook(previous);
  EXPECT_EQ(g_reported.load(), before + 2);
}

/// Counts its destructions, and whether it ran.
struct Tracked {
  std::shared_ptr<std::atomic<int>> ran = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> gone = std::make_shared<std::atomic<int>>(0);
  BlockingPool::Job job() const {
    struct Guard {
      std::shared_ptr<std::atomic<int>> gone;
      ~Guard() {
        if (gone) gone->fetch_add(1);
      }
      Guard(std::shared_ptr<std::atomic<int>> g) : gone(std::move(g)) {}
      Guard(Guard&& other) noexcept : gone(std::move(other.gone)) {}
    };
    return [guard = Guard(gone), ran = ran] { ran->fetch_add(1); };
  }
};

// A pool ended while its jobs still queue jobs, and so start threads, waits
// for a thread being started and drops the jobs nothing ran.
TEST(BlockingPool, APoolEndedWhileItsJobsStartThreadsEndsCleanly) {
  for (int round = 0; round < 20; ++round) {
    Tracked nested;
    {
      BlockingPool pool(8, {}, 1);
      std::promise<void> posting;
      pool.post([&] {
        posting.set_value();
        for (int i = 0; i < 7; ++i) pool.post(nested.job());
      });
      posting.get_future().wait();
    }
    EXPECT_EQ(*nested.gone, 7);
  }
}

// Stopping lets the running job finish; queued jobs and jobs posted later
// are destroyed without running, so whoever waits on them hears of it.
TEST(BlockingPool, StoppingFinishesTheRunningJobAndDestroysTheRestUnrun) {
  Tracked queued;
  Tracked late;
  std::atomic<bool> running_finished{false};
  {
    BlockingPool pool(1);
    std::latch release(1);
    std::promise<void> started;
    pool.post([&] {
      started.set_value();
      release.wait();
      running_finished = true;
    });
    started.get_future().wait();
    for (int i = 0; i < 3; ++i) pool.post(queued.job());
    pool.stop();
    pool.post(late.job());
    EXPECT_EQ(*late.gone, 1) << "a job posted after the stop is dropped at once";
    release.count_down();
  }
  EXPECT_TRUE(running_finished);
  EXPECT_EQ(*queued.ran, 0);
  EXPECT_EQ(*queued.gone, 3);
  EXPECT_EQ(*late.ran, 0);
}

}  // namespace
}  // namespace brackmoor::common::async
