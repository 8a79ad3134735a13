#include "cloud/rules/transfer_pools.h"

#include "common/async/cancellation_token.h"
#include "common/async/offload.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/tests/support/async_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::cloud {
namespace {

using common::async::Permit;
using common::async::Semaphore;
using common::async::Task;
namespace async_testing = common::async::testing;

// Each test runs in a process of its own, so here the pools are made by
// whichever of the threads comes first.
TEST(TransferPools, ThreadsMeetingAtFirstUseShareOnePoolOfFourPerProtocol) {
  constexpr std::size_t kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::optional<Permit>> ftp(kThreads);
  std::vector<std::optional<Permit>> sftp(kThreads);
  {
    std::vector<std::jthread> threads;
    for (std::size_t at = 0; at < kThreads; ++at) {
      threads.emplace_back([&, at] {
        start.arrive_and_wait();
        ftp[at] = ftp_transfer_pool().try_acquire();
        sftp[at] = sftp_transfer_pool().try_acquire();
      });
    }
  }
  const auto held = [](const std::vector<std::optional<Permit>>& permits) {
    return std::ranges::count_if(permits, [](const std::optional<Permit>& permit) { return permit.has_value(); });
  };
  EXPECT_EQ(held(ftp), 4);
  EXPECT_EQ(held(sftp), 4);
  ftp.clear();
  sftp.clear();
  EXPECT_EQ(ftp_transfer_pool().available(), 4u);
  EXPECT_EQ(sftp_transfer_pool().available(), 4u);
}

TEST(TransferPools, EachCallGivesTheSamePoolAndTheTwoProtocolsCountApart) {
  EXPECT_EQ(ftp_transfer_pool().capacity(), 4u);
  EXPECT_EQ(sftp_transfer_pool().capacity(), 4u);
  std::vector<Permit> taken;
  for (int at = 0; at < 4; ++at) {
    auto permit = ftp_transfer_pool().try_acquire();
    ASSERT_TRUE(permit);
    taken.push_back(std::move(*permit));
  }
  EXPECT_FALSE(ftp_transfer_pool().try_acquire());
  EXPECT_EQ(ftp_transfer_pool().available(), 0u);
  EXPECT_EQ(sftp_transfer_pool().available(), 4u);
  EXPECT_TRUE(sftp_transfer_pool().try_acquire());
  taken.pop_back();
  EXPECT_EQ(ftp_transfer_pool().available(), 1u);
  taken.clear();
  EXPECT_EQ(ftp_transfer_pool().available(), 4u);
}

TEST(PermitJob, ThePermitGoesBackWhenTheCallEndsOrTheJobIsDroppedUncalled) {
  Semaphore pool = ftp_transfer_pool();
  {
    auto work = [pool] { return pool.available(); };
    auto job = with_permit(std::move(*pool.try_acquire()), std::move(work));
    EXPECT_EQ(pool.available(), 3u);
    EXPECT_EQ(job(), 3u) << "the permit is held while the work runs";
    EXPECT_EQ(pool.available(), 4u) << "and back once the call returned, the job still alive";
  }
  {
    auto work = []() -> int { throw std::runtime_error("connection lost"); };
    auto job = with_permit(std::move(*pool.try_acquire()), std::move(work));
    EXPECT_THROW(job(), std::runtime_error);
    EXPECT_EQ(pool.available(), 4u);
  }
  {
    auto work = [] {};
    auto job = with_permit(std::move(*pool.try_acquire()), std::move(work));
    auto moved = std::move(job);
    job();
    EXPECT_EQ(pool.available(), 3u) << "a moved-from job holds no permit";
  }
  EXPECT_EQ(pool.available(), 4u) << "a job never called gives its permit back";
}

class PermitJobTest : public common::async::testing::AsyncTest {};

TEST_F(PermitJobTest, AFinishedJobHasGivenItsPermitBackBeforeItsWaiterResumes) {
  run([this]() -> Task<void> {
    Semaphore pool = sftp_transfer_pool();
    Permit permit = co_await pool.acquire();
    auto work = [pool] { return pool.available(); };
    auto job = with_permit(std::move(permit), std::move(work));
    EXPECT_EQ(co_await common::async::offload(runtime.blocking_pool(), std::move(job)), 3u);
    EXPECT_EQ(pool.available(), 4u);
  }());
}

TEST_F(PermitJobTest, ThePermitStaysWithARunningJobWhoseWaiterGaveUp) {
  auto release = std::make_shared<std::latch>(1);
  auto started = std::make_shared<std::atomic<bool>>(false);
  // However the test ends, the job must not hold the blocking pool forever.
  const std::shared_ptr<void> release_at_end(nullptr, [release](void*) {
    if (!release->try_wait()) release->count_down();
  });
  run([&]() -> Task<void> {
    Semaphore pool = ftp_transfer_pool();
    Permit permit = co_await pool.acquire();
    auto work = [release, started] {
      started->store(true);
      release->wait();
    };
    auto job = with_permit(std::move(permit), std::move(work));
    const common::async::CancellationToken stop;
    auto waiting = co_await async_testing::start_here(
        common::async::run_until_cancelled(stop, common::async::offload(runtime.blocking_pool(), std::move(job))));
    CO_ASSERT_TRUE(co_await async_testing::eventually([&] { return started->load(); }));
    EXPECT_EQ(pool.available(), 3u);
    stop.cancel();
    EXPECT_FALSE(co_await async_testing::finish(waiting)) << "the wait ends with the cancellation";
    EXPECT_EQ(pool.available(), 3u) << "the job runs on and keeps its permit";
    release->count_down();
    EXPECT_TRUE(co_await async_testing::eventually([&] { return pool.available() == 4; }));
  }());
}

}  // namespace
}  // namespace brackmoor::cloud
