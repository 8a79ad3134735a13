/*
 * Checks that offload runs a callable on the blocking pool and brings its value or exception back
 * to the awaiting coroutine, which resumes on its own strand. The later tests hold the job on a
 * latch, so the waiter gives up, by timeout or by cancellation, before the job can finish.
 * Whatever a job may still touch after its waiter has gone is kept in shared pointers copied or
 * moved into the job.
 */
#include "common/async/offload.h"

#include "common/async/blocking_pool.h"
#include "common/async/notifier.h"
#include "common/async/task_set.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace brackmoor::common::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class OffloadTest : public testing::AsyncTest {};

TEST_F(OffloadTest, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  run([this]() -> Task<void> {
    const auto caller = co_await boost::asio::this_coro::executor;
    const auto io_thread = std::this_thread::get_id();
    // The job returns its thread id along with its value, so a single result shows both the
    // hand-back and the change of thread.
    auto [value, job_thread] = co_await offload(runtime.blocking_pool(), [] {
      return std::pair{std::string("computed"), std::this_thread::get_id()};
    });
    EXPECT_EQ(value, "computed");
    EXPECT_NE(job_thread, io_thread);
    // target yields null unless the type-erased executor holds exactly this strand type, so the
    // pointer is checked before it is used.
    const auto* strand = caller.target<boost::asio::strand<boost::asio::any_io_executor>>();
    CO_ASSERT_TRUE(strand != nullptr);
    EXPECT_TRUE(strand->running_in_this_thread()) << "must resume on the caller's own strand";

    int calls = 0;
    // Capturing by reference works here because this frame stays suspended until the job has
    // ended; a wait that may be abandoned needs shared state instead.
    co_await offload(runtime.blocking_pool(), [&calls] { ++calls; });
    EXPECT_EQ(calls, 1);
  }());
}

TEST_F(OffloadTest, TheJobsExceptionIsRethrownInTheCaller) {
  run([this]() -> Task<void> {
    try {
      co_await offload(runtime.blocking_pool(), []() -> int { throw std::invalid_argument("bad input"); });
      ADD_FAILURE() << "the exception was lost";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "bad input");
    }
  }());
}

// The waiter gives up while the job is held; the job then finishes in the
// pool and its result is dropped there, touching nothing of the caller.
TEST_F(OffloadTest, AnAbandonedWaitEndsAtOnceWhileTheJobRunsToItsEnd) {
  auto release_job = std::make_shared<std::latch>(1);
  auto job_done = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<int>(42);
  std::weak_ptr<int> result_watch = result;

  run([&]() -> Task<void> {
    // Named, not a temporary: g++ 12 destroys a capturing lambda that is a
    // temporary inside a co_await expression twice.
    auto job = [release_job, job_done, result = std::move(result)]() mutable {
      release_job->wait();
      job_done->store(true);
      return std::move(result);
    };
    auto outcome = co_await with_timeout(offload(runtime.blocking_pool(), std::move(job)), 1ms);
    EXPECT_FALSE(outcome);
    // The latch is still closed, so the wait ended without the job.
    EXPECT_FALSE(job_done->load());
    release_job->count_down();
    // The flag is set before the result is returned and dropped, so it alone would not show that
    // the value was destroyed.
    EXPECT_TRUE(co_await eventually([&] { return job_done->load() && result_watch.expired(); }));
  }());
}

TEST_F(OffloadTest, CancellingTheCallerAbortsTheWait) {
  auto release_job = std::make_shared<std::latch>(1);
  run([&]() -> Task<void> {
    TaskSet<void> set(runtime.executor());
    Notifier started;
    // The lambda object dies at the end of the spawn statement, so the coroutine takes parameters,
    // which live in its frame, instead of captures.
    set.spawn([](common::async::BlockingPool& pool, std::shared_ptr<std::latch> release_job,
                 Notifier started) -> Task<void> {
      auto job = [release_job, started]() mutable {
        started.notify_one();
        release_job->wait();
      };
      co_await offload(pool, std::move(job));
    }(runtime.blocking_pool(), release_job, started));
    // Cancelling only after the job reports in makes sure that a running job, not a queued one, is
    // abandoned.
    co_await started.wait();
    set.cancel_all();
    auto outcome = co_await set.next();
    EXPECT_TRUE(outcome && outcome->kind == TaskOutcomeKind::Cancelled);
    // The job still occupies a pool thread; without this count it would wait on the latch for
    // ever.
    release_job->count_down();
  }());
}

}  // namespace
}  // namespace brackmoor::common::async
