/*
 * Wraps a task set that holds one task; a null set means the handle is empty, and the methods then
 * have nothing to do. stop and end_within both take the set out of the handle, but past the limit
 * stop cancels and joins while end_within just drops the set.
 */
#include "browser-controller/launch/task_handle.h"

#include "common/async/task_set.h"
#include "common/async/timeouts.h"

#include <utility>

namespace brackmoor::browser {

namespace async = common::async;

TaskHandle::TaskHandle(std::unique_ptr<async::TaskSet<void>> tasks) : tasks_(std::move(tasks)) {}
// Defaulted here because the header only forward-declares TaskSet, and deleting one needs the
// complete type.
TaskHandle::TaskHandle(TaskHandle&& other) noexcept = default;
TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept = default;
TaskHandle::~TaskHandle() = default;  // the set's drop aborts what still runs

TaskHandle TaskHandle::spawn(const boost::asio::any_io_executor& executor, async::Task<void> task) {
  auto tasks = std::make_unique<async::TaskSet<void>>(executor);
  tasks->spawn(std::move(task));
  return TaskHandle(std::move(tasks));
}

void TaskHandle::abort() {
  if (tasks_) tasks_->cancel_all();
}

bool TaskHandle::finished() {
  if (!tasks_) return true;
  // Takes out ended tasks, so that the size counts only what still runs.
  while (tasks_->try_next()) {
  }
  return tasks_->size() == 0;
}

async::Task<void> TaskHandle::stop(std::chrono::steady_clock::duration limit) {
  // From here finished() answers true, even while the task is still being waited for.
  auto tasks = std::move(tasks_);
  if (!tasks) co_return;
  const bool ended = co_await async::with_timeout(tasks->wait_ready(), limit);
  if (!ended) tasks->cancel_all();
  co_await tasks->join_all();
}

async::Task<void> TaskHandle::end_within(std::chrono::steady_clock::duration limit) {
  auto tasks = std::move(tasks_);
  if (!tasks) co_return;
  const bool ended = co_await async::with_timeout(tasks->wait_ready(), limit);
  (void)ended;  // the set's drop aborts a task still running, unwaited
}

}  // namespace brackmoor::browser
