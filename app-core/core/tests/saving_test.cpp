#include "app-core/core/saving.h"

#include "core_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <latch>

namespace brackmoor::core {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::CoreTest;

/// Holds every thread of the blocking pool until released, so a save pass
/// stays in its write for as long as a test needs.
class PoolGate {
 public:
  PoolGate(boost::asio::thread_pool& pool, int threads) : started_(threads) {
    for (int i = 0; i < threads; ++i) {
      boost::asio::post(pool, [this] {
        started_.count_down();
        release_.wait();
      });
    }
    started_.wait();
  }
  ~PoolGate() { open(); }
  void open() {
    if (!opened_.exchange(true)) release_.count_down();
  }

 private:
  std::latch started_;
  std::latch release_{1};
  std::atomic<bool> opened_{false};
};

class SavingTest : public CoreTest {};

TEST_F(SavingTest, SavesCarryStrictlyIncreasingChangeTimesAndWriteTheWorkspace) {
  auto core = open();
  run([&]() -> Task<void> {
    EXPECT_TRUE(co_await save_workspace(core));
    const auto first = core->core.lock()->changed_at_ms;
    EXPECT_TRUE(co_await save_workspace(core));
    const auto second = core->core.lock()->changed_at_ms;
    EXPECT_TRUE(first && second && *first >= 1 && *second > *first);
  }());
  auto persist = core->persist.lock();
  EXPECT_EQ(persist->requested_seq, 2u);
  EXPECT_EQ(persist->saved_seq, 2u);
  EXPECT_FALSE(persist->busy);
  EXPECT_TRUE(data.exists("workspace.json"));
  EXPECT_TRUE(data.exists("settings.json"));
}

}  // namespace
}  // namespace brackmoor::core
