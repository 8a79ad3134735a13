/*
 * Exercises the run time as a whole: results and exceptions through block_on, thread counts and
 * names, the hook for exceptions that escape a handler, and teardown with coroutines still
 * waiting. Each test builds a Runtime of its own. The failure hook is global, so the test that
 * replaces it compares against an earlier count and puts the previous hook back.
 */
#include "common/async/runtime.h"

#include "common/async/blocking_pool.h"
#include "common/async/bounded_queue.h"
#include "common/async/notifier.h"
#include "common/async/semaphore.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/errors/internal_failure.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace brackmoor::common::async {
namespace {

using testing::eventually;

std::string thread_name() {
  // Linux limits a thread name to 16 bytes with its terminator; "brackmoor-blk" needs 14. The
  // buffer starts zeroed, so a failed call gives an empty name.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  Runtime runtime(RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 7; }()), 7);
  // unique_ptr cannot be copied, so this also shows that block_on moves its result out.
  auto owned = runtime.block_on([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(8); }());
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, 8);

  bool ran = false;
  runtime.block_on([](bool& ran) -> Task<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_TRUE(ran);

  EXPECT_THROW(runtime.block_on([]() -> Task<int> {
                 throw std::out_of_range("gone");
                 // Never reached, but it makes the lambda a coroutine; without it the throw would
                 // happen at the call, before block_on had a task.
                 co_return 0;
               }()),
               std::out_of_range);
}

TEST(Runtime, ThreadsAreCountedAndNamed) {
  {
    Runtime runtime;
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
    EXPECT_EQ(runtime.io_thread_count(), std::max(1u, std::thread::hardware_concurrency()));
  }
  Runtime runtime(RuntimeOptions{.io_threads = 3, .blocking_threads = 2});
  EXPECT_EQ(runtime.io_thread_count(), 3u);
  EXPECT_EQ(runtime.block_on([]() -> Task<std::string> { co_return thread_name(); }()), "brackmoor-io");
  std::promise<std::string> blocking_name;
  runtime.blocking_pool().post([&blocking_name] { blocking_name.set_value(thread_name()); });
  EXPECT_EQ(blocking_name.get_future().get(), "brackmoor-blk");
}

TEST(Runtime, BlockOnFromARunTimeThreadIsRefused) {
  Runtime runtime(RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  runtime.block_on([](Runtime& runtime) -> Task<void> {
    // An I/O thread that blocks on work meant for the same threads can stall them, so the inner
    // call must throw instead of waiting.
    EXPECT_THROW(runtime.block_on([]() -> Task<int> { co_return 1; }()), InternalFailure);
    co_return;
  }(runtime));
}

// Atomic because the hook runs on a run time thread while the test reads the count.
std::atomic<int> g_reported{0};
void count_report(const std::source_location&, const char*) noexcept { ++g_reported; }

TEST(Runtime, AnExceptionEscapingAHandlerIsReportedAndServiceGoesOn) {
  Runtime runtime(RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  const int before = g_reported.load();
  const FailureHook previous = set_failure_hook(&count_report);
  boost::asio::post(runtime.executor(), [] { throw std::runtime_error("escaped"); });
  // The handler runs some time after post returns, so the count is polled; it must rise by exactly
  // one.
  EXPECT_TRUE(runtime.block_on(eventually([before] { return g_reported.load() == before + 1; })));
  set_failure_hook(previous);
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 2; }()), 2);
}

// Coroutines still waiting on our primitives when the run time goes are
// destroyed with it, like those waiting on Asio's own objects: their guards
// run, nothing leaks (LeakSanitizer checks), and the primitives stay usable.
TEST(Runtime, ShutdownDestroysCoroutinesStillWaiting) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  // Counts destroyed frames: only the instance owning the counter counts.
  struct Guard {
    explicit Guard(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) {}
    // Moving a shared_ptr empties the source, so the temporaries that pass a guard into a frame
    // count nothing when they die, and three frames give exactly three.
    Guard(Guard&& other) noexcept : count(std::move(other.count)) {}
    ~Guard() {
      if (count) ++*count;
    }
    std::shared_ptr<std::atomic<int>> count;
  };
  Notifier notifier;
  Semaphore semaphore(1);
  // The only permit is taken here and the queue's only slot is filled below, so both the acquire
  // and the push are bound to wait.
  auto holder = semaphore.try_acquire();
  auto [sender, receiver] = make_bounded_queue<int>(1);
  ASSERT_EQ(sender.try_push(1), TryPushResult::Ok);
  {
    Runtime runtime(RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
    auto start = [&](Task<void> task) {
      boost::asio::co_spawn(runtime.make_strand(), std::move(task), boost::asio::detached);
    };
    // The guard is a coroutine parameter, so it lives in the frame and is destroyed with it.
    start([]([[maybe_unused]] Guard guard, Notifier notifier) -> Task<void> { co_await notifier.wait(); }(Guard(destroyed), notifier));
    start([]([[maybe_unused]] Guard guard, Semaphore semaphore) -> Task<void> {
      co_await semaphore.acquire();
    }(Guard(destroyed), semaphore));
    start([]([[maybe_unused]] Guard guard, QueueSender<int> sender) -> Task<void> {
      co_await sender.push(2);
    }(Guard(destroyed), sender));
    // Leaving the scope earlier could destroy a coroutine that had not reached its wait, and the
    // test would then show nothing about waiters.
    EXPECT_TRUE(runtime.block_on(eventually([&] {
      return notifier.waiting() == 1 && semaphore.waiting() == 1 && sender.waiting_pushers() == 1;
    })));
    EXPECT_EQ(destroyed->load(), 0);
  }
  EXPECT_EQ(destroyed->load(), 3);
  EXPECT_EQ(notifier.waiting(), 0u);
  EXPECT_EQ(semaphore.waiting(), 0u);
  EXPECT_EQ(sender.waiting_pushers(), 0u);

  // A claim left by the destroyed waiter would swallow this permit and leave the available count
  // at 0.
  holder->release();
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(receiver.try_pop(), 1);
  EXPECT_FALSE(receiver.try_pop()) << "the destroyed pusher's value must not arrive";
}

}  // namespace
}  // namespace brackmoor::common::async
