// A set of tasks owned by one coroutine: spawn, collect outcomes in finish
// order, cancel, join.
#pragma once

#include "common/async/pending_op.h"
#include "common/async/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brackmoor::common::async {

/// How a task of a TaskSet ended.
enum class TaskOutcomeKind {
  /// It returned.
  Value,
  /// It ended with operation_aborted after cancel_all().
  Cancelled,
  /// It threw anything else.
  Failed,
};

/// One finished task of a TaskSet<T>.
template <class T>
struct TaskOutcome {
  /// How the task ended.
  TaskOutcomeKind kind = TaskOutcomeKind::Value;
  /// The returned value, for Value.
  std::optional<T> value;
  /// The exception, for Failed.
  std::exception_ptr error;
};

/// One finished task of a TaskSet<void>.
template <>
struct TaskOutcome<void> {
  /// How the task ended.
  TaskOutcomeKind kind = TaskOutcomeKind::Value;
  /// The exception, for Failed.
  std::exception_ptr error;
};

namespace detail {

// One running task. Each task runs on a strand of its own, and cancellation
// is emitted on that strand, because Asio's cancellation signals are not
// thread-safe.
struct TaskEntry {
  explicit TaskEntry(boost::asio::any_io_executor strand) noexcept : strand(std::move(strand)) {}

  const boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;
  // Touched on `strand` only: no signal is emitted into a finished task.
  bool done = false;
  std::atomic<bool> cancel_requested{false};
};

/// Emits terminal cancellation into a task, on its strand, unless it ended.
void cancel_task(const std::shared_ptr<TaskEntry>& entry);
/// `executor` without the strands around it (however many are nested), so
/// each task can get its own strand.
boost::asio::any_io_executor strand_base(const boost::asio::any_io_executor& executor);
/// A new strand on `base`.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& base);
/// Whether `error` is operation_aborted (also inside multiple_exceptions).
bool is_operation_aborted(const std::exception_ptr& error) noexcept;
/// Starts `task` on the entry's strand with the entry's cancellation slot;
/// `finish` runs there with its exception (null when it returned). Compiled
/// once, in task_set.cpp, for every result type.
void spawn_task(const std::shared_ptr<TaskEntry>& entry, Task<void> task,
                std::move_only_function<void(std::exception_ptr)> finish);

/// Runs `task` and keeps its result in `out`.
template <class T>
Task<void> keep_result(Task<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

template <class T>
struct TaskSetState final : WaiterOwner {
  bool ready_locked() const noexcept { return !finished.empty() || running.empty(); }
  // The waiters' wait_until check.
  static bool ready(const WaiterOwner& owner) noexcept { return static_cast<const TaskSetState&>(owner).ready_locked(); }

  template <class... Value>
  void finish(const std::shared_ptr<TaskEntry>& entry, std::exception_ptr error, Value&&... value) {
    entry->done = true;
    TaskOutcome<T> outcome;
    if (!error) {
      if constexpr (sizeof...(Value) != 0) outcome.value = std::move(value...);
    } else if (entry->cancel_requested.load(std::memory_order_acquire) && is_operation_aborted(error)) {
      outcome.kind = TaskOutcomeKind::Cancelled;
    } else {
      outcome.kind = TaskOutcomeKind::Failed;
      outcome.error = std::move(error);
    }
    std::vector<std::shared_ptr<Pending<>>> woken;
    {
      std::lock_guard lock(mutex);
      running.erase(entry);
      if (owner_alive) {
        finished.push_back(std::move(outcome));
        woken = waiters.claim_all();
      }
    }
    wake_all(woken);
  }

  std::unordered_set<std::shared_ptr<TaskEntry>> running;
  std::deque<TaskOutcome<T>> finished;
  bool owner_alive = true;
  WaitQueue<Pending<>> waiters;
};

template <class T>
class TaskFinisher {
 public:
  TaskFinisher(std::shared_ptr<TaskSetState<T>> state, std::shared_ptr<TaskEntry> entry,
               std::shared_ptr<std::optional<T>> result) noexcept
      : state_(std::move(state)), entry_(std::move(entry)), result_(std::move(result)) {}

  void operator()(std::exception_ptr error) { state_->finish(entry_, error, std::move(*result_)); }

 private:
  std::shared_ptr<TaskSetState<T>> state_;
  std::shared_ptr<TaskEntry> entry_;
  std::shared_ptr<std::optional<T>> result_;
};

template <>
class TaskFinisher<void> {
 public:
  TaskFinisher(std::shared_ptr<TaskSetState<void>> state, std::shared_ptr<TaskEntry> entry) noexcept
      : state_(std::move(state)), entry_(std::move(entry)) {}

  void operator()(std::exception_ptr error) { state_->finish(entry_, error); }

 private:
  std::shared_ptr<TaskSetState<void>> state_;
  std::shared_ptr<TaskEntry> entry_;
};

}  // namespace detail

/// Tasks spawned and collected by one owning coroutine (not shared between
/// coroutines). Each task runs on a strand of its own. Destroying the set
/// cancels the tasks still running and drops their outcomes.
template <class T>
class TaskSet {
  using State = detail::TaskSetState<T>;

 public:
  /// Tasks will run on strands of `executor` (strands given here are looked through).
  explicit TaskSet(boost::asio::any_io_executor executor)
      : base_(detail::strand_base(executor)), state_(std::make_shared<State>()) {}
  TaskSet(TaskSet&& other) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      abandon();
      base_ = std::move(other.base_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  /// Cancels the tasks still running and drops every outcome.
  ~TaskSet() { abandon(); }

  /// Starts `task` with a cancellation slot of its own.
  void spawn(Task<T> task) { start_on(base_, std::move(task)); }

  /// spawn, on a strand of `executor` instead of the set's own (a strand
  /// given here is looked through): the task runs where its work belongs,
  /// and the set still collects it.
  void spawn_on(const boost::asio::any_io_executor& executor, Task<T> task) {
    start_on(detail::strand_base(executor), std::move(task));
  }

  /// Tasks running plus outcomes not yet taken.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }

  /// The oldest unclaimed outcome (in finish order), if any; never waits.
  std::optional<TaskOutcome<T>> try_next() {
    std::lock_guard lock(state_->mutex);
    if (state_->finished.empty()) return std::nullopt;
    std::optional<TaskOutcome<T>> outcome(std::move(state_->finished.front()));
    state_->finished.pop_front();
    return outcome;
  }

  /// Completes when an outcome is waiting or the set is empty; consumes
  /// nothing, so it is safe to race.
  Task<void> wait_ready() { return detail::wait_until(state_, state_->waiters, &State::ready); }

  /// wait_ready whose own cancellation ends it with false instead of throwing.
  Task<bool> wait_ready_quietly() { return detail::wait_until_quietly(state_, state_->waiters, &State::ready); }

  /// The next outcome, waiting for one; nothing when the set is empty.
  /// Consumes: do not race it (race wait_ready() and use try_next()).
  Task<std::optional<TaskOutcome<T>>> next() { return next_in(state_); }

  /// Emits terminal cancellation to every running task; their outcomes follow.
  void cancel_all() {
    for (auto& entry : running_entries()) detail::cancel_task(entry);
  }

  /// Waits until every task has ended, discarding all outcomes.
  Task<void> join_all() { return join_in(state_); }

 private:
  void start_on(const boost::asio::any_io_executor& base, Task<T> task) {
    auto entry = std::make_shared<detail::TaskEntry>(detail::new_strand(base));
    {
      std::lock_guard lock(state_->mutex);
      state_->running.insert(entry);
    }
    if constexpr (std::is_void_v<T>) {
      detail::spawn_task(entry, std::move(task), detail::TaskFinisher<T>(state_, entry));
    } else {
      auto result = std::make_shared<std::optional<T>>();
      detail::spawn_task(entry, detail::keep_result(std::move(task), result),
                         detail::TaskFinisher<T>(state_, entry, result));
    }
  }

  std::vector<std::shared_ptr<detail::TaskEntry>> running_entries() const {
    std::lock_guard lock(state_->mutex);
    return {state_->running.begin(), state_->running.end()};
  }

  static Task<std::optional<TaskOutcome<T>>> next_in(std::shared_ptr<State> state) {
    State& s = *state;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (!s.finished.empty()) {
          std::optional<TaskOutcome<T>> outcome(std::move(s.finished.front()));
          s.finished.pop_front();
          co_return outcome;
        }
        if (s.running.empty()) co_return std::nullopt;
      }
      co_await detail::wait_until(state, s.waiters, &State::ready);
    }
  }

  static Task<void> join_in(std::shared_ptr<State> state) {
    State& s = *state;
    for (;;) {
      std::deque<TaskOutcome<T>> discarded;
      bool idle = false;
      {
        std::lock_guard lock(s.mutex);
        discarded.swap(s.finished);
        idle = s.running.empty();
      }
      discarded.clear();
      if (idle) co_return;
      co_await detail::wait_until(state, s.waiters, &State::ready);
    }
  }

  void abandon() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    std::deque<TaskOutcome<T>> dropped;
    std::vector<std::shared_ptr<detail::TaskEntry>> entries;
    {
      std::lock_guard lock(state->mutex);
      state->owner_alive = false;
      dropped.swap(state->finished);
      entries.assign(state->running.begin(), state->running.end());
    }
    for (auto& entry : entries) detail::cancel_task(entry);
  }

  boost::asio::any_io_executor base_;
  std::shared_ptr<State> state_;
};

}  // namespace brackmoor::common::async
