// Shared pieces of the async tests: a real multi-threaded run time and a
// bounded wait for a condition that another coroutine or thread makes true.
#pragma once

#include "common/async/runtime.h"
#include "common/async/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

/// ASSERT_TRUE for coroutine bodies (gtest's fatal assertions use `return`).
#define CO_ASSERT_TRUE(condition)                   \
  do {                                              \
    if (!(condition)) {                             \
      ADD_FAILURE() << "expected true: " #condition; \
      co_return;                                    \
    }                                               \
  } while (false)

namespace brackmoor::common::async::testing {

/// How long a test waits for something that should happen before failing.
inline constexpr std::chrono::seconds kWaitBound{30};

/// Yields to other work until `condition()` holds; false once kWaitBound passed.
template <class Condition>
Task<bool> eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  auto executor = co_await boost::asio::this_coro::executor;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  co_return true;
}

/// Starts `task` on the calling coroutine's executor (its strand); the future
/// carries its result or exception.
template <class T>
Task<std::future<T>> start_here(Task<T> task) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
}

/// Whether `future` is ready, without waiting.
template <class T>
bool is_ready(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

/// Waits (yielding) for `future` and returns its result.
template <class T>
Task<T> finish(std::future<T>& future) {
  const bool ready = co_await eventually([&] { return is_ready(future); });
  if (!ready) throw std::runtime_error("task did not finish in time");
  co_return future.get();
}

/// A real run time with several threads, whatever the machine.
class AsyncTest : public ::testing::Test {
 protected:
  /// Starts four I/O threads and four blocking threads.
  AsyncTest();
  /// Stops the run time's threads.
  ~AsyncTest() override;

  /// Runs `task` on a strand of its own and blocks until it ends.
  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  /// run for a coroutine without a result.
  void run(Task<void> task);

  /// The run time; destroyed after the members of a derived fixture.
  Runtime runtime;
};

}  // namespace brackmoor::common::async::testing
