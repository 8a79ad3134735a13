// A task handle tells whether its task has ended, however it ended, without
// waiting; a handle that holds nothing counts as ended.
#include "browser-controller/launch/task_handle.h"

#include "common/async/oneshot.h"
#include "common/async/tests/support/async_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace brackmoor::browser {
// A namespace of its own: the controller's test files are compiled in batches.
namespace task_handle_test {

namespace async = common::async;
using async::testing::kWaitBound;

/// How the waiting task is made to end.
enum class End { Returns, Throws, Aborted };

/// Waits for `release`, then returns or throws as it says.
async::Task<void> wait_for(async::OneShotReceiver<bool> release) {
  std::optional<bool> fail = co_await release.receive();
  if (fail.value_or(false)) throw std::runtime_error("the task failed");
}

class TaskHandleTest : public async::testing::AsyncTest {
 protected:
  /// True once `handle` says its task ended, within the wait bound.
  static bool ends(TaskHandle& handle) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!handle.finished()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

TEST_F(TaskHandleTest, ATaskIsFinishedOnceItEndsHoweverItEnds) {
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {{"returns", End::Returns}, {"throws", End::Throws}, {"aborted", End::Aborted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [release, waiting] = async::make_oneshot<bool>();
    TaskHandle handle = TaskHandle::spawn(runtime.executor(), wait_for(std::move(waiting)));
    EXPECT_FALSE(handle.finished());
    // Asked again: looking drops nothing that is still running.
    EXPECT_FALSE(handle.finished());
    if (c.end == End::Aborted) {
      handle.abort();
    } else {
      release.send(c.end == End::Throws);
    }
    EXPECT_TRUE(ends(handle));
    EXPECT_TRUE(handle.finished());
    // Its stop has nothing left to wait for.
    run(handle.stop(std::chrono::seconds(0)));
    EXPECT_TRUE(handle.finished());
  }
}

TEST_F(TaskHandleTest, AHandleThatHoldsNoTaskIsFinished) {
  auto [release, waiting] = async::make_oneshot<bool>();
  TaskHandle handle = TaskHandle::spawn(runtime.executor(), wait_for(std::move(waiting)));
  TaskHandle moved = std::move(handle);
  EXPECT_TRUE(handle.finished());  // NOLINT(bugprone-use-after-move): a moved-from handle holds nothing
  EXPECT_FALSE(moved.finished());
  release.send(false);
  EXPECT_TRUE(ends(moved));
}

}  // namespace task_handle_test
}  // namespace brackmoor::browser
