// The run time: one io_context run by a thread per core, and the blocking
// pool for work that must not stall it (SQLite, big file I/O, zlib).
#pragma once

#include "common/async/task.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace brackmoor::common::async {

class BlockingPool;

/// Thread counts of a Runtime; zero picks the default.
struct RuntimeOptions {
  /// Threads running the io_context; default one per core.
  std::size_t io_threads = 0;
  /// Threads of the blocking pool; default twice the cores, at least 4.
  std::size_t blocking_threads = 0;
  /// Blocking threads started with the run time; default all of them. The
  /// others start as jobs need them.
  std::size_t blocking_threads_at_start = 0;
};

/// Owns the threads. Asio's cancellation signals are not thread-safe, so a
/// coroutine that races or cancels operations (`a || b`, timeouts, TaskSet)
/// should run on a strand (`make_strand()`); block_on and TaskSet do that.
class Runtime {
 public:
  /// Starts the default number of threads.
  Runtime();
  /// Starts the threads `options` asks for.
  explicit Runtime(RuntimeOptions options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Stops both pools and joins their threads; work still queued is destroyed.
  ~Runtime();

  /// The io_context's executor (for I/O objects and timers).
  boost::asio::any_io_executor executor() const;
  /// A new strand on the io_context, to run one coroutine tree on.
  boost::asio::any_io_executor make_strand() const;
  /// The io_context itself.
  boost::asio::io_context& io() noexcept { return *io_; }
  /// The pool for blocking jobs (see offload).
  BlockingPool& blocking_pool() noexcept { return *blocking_; }
  /// Number of threads running the io_context.
  std::size_t io_thread_count() const noexcept { return io_threads_.size(); }

  /// Runs `task` on a new strand and blocks the calling (non-run-time) thread
  /// until it ends; returns its result or rethrows its exception.
  template <class T>
  T block_on(Task<T> task) {
    std::optional<T> result;
    run_blocking(store_result(std::move(task), result));
    return std::move(*result);
  }

  /// block_on for a coroutine without a result.
  void block_on(Task<void> task) { run_blocking(std::move(task)); }

 private:
  template <class T>
  static Task<void> store_result(Task<T> task, std::optional<T>& result) {
    result.emplace(co_await std::move(task));
  }

  void run_blocking(Task<void> task);
  void run_io_thread();

  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<BlockingPool> blocking_;
  struct WorkGuard;
  std::unique_ptr<WorkGuard> work_;
  std::vector<std::thread> io_threads_;
};

}  // namespace brackmoor::common::async
