// The handle of one task the controller started and stops later: a stop
// waits a bounded time for the task to end, then aborts it and waits for it
// to wind down; dropping the handle aborts the task.
#pragma once

#include "common/async/task.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace brackmoor::common::async {
template <class T>
class TaskSet;
}  // namespace brackmoor::common::async

namespace brackmoor::browser {

/// One running task, owned by whoever holds the handle.
class TaskHandle {
 public:
  /// Starts `task` on a strand of its own over `executor`.
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, common::async::Task<void> task);

  TaskHandle(TaskHandle&& other) noexcept;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  /// Aborts the task unless it ended; never waits.
  ~TaskHandle();

  /// Aborts the task at its next suspension point; never waits.
  void abort();
  /// True once the task has ended, or when the handle holds none; what it
  /// returned or threw is dropped. Never waits.
  bool finished();
  /// Waits up to `limit` for the task to end; if it has not, aborts it and
  /// waits, without a limit, until it has. Whatever it returned or threw is
  /// dropped. The handle holds nothing afterwards.
  common::async::Task<void> stop(std::chrono::steady_clock::duration limit);
  /// Waits up to `limit` for the task to end; if it has not, aborts it and
  /// lets it go without waiting (it ends at its next suspension point that
  /// hears the abort). Whatever it returned or threw is dropped. The handle
  /// holds nothing afterwards.
  common::async::Task<void> end_within(std::chrono::steady_clock::duration limit);

 private:
  explicit TaskHandle(std::unique_ptr<common::async::TaskSet<void>> tasks);
  std::unique_ptr<common::async::TaskSet<void>> tasks_;
};

}  // namespace brackmoor::browser
