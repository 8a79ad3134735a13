/*
 * Runs one io_context on a group of named threads beside a pool for blocking jobs, and lets an
 * outside thread wait for a coroutine. The I/O threads stay in run_io_thread, held there by the
 * work guard, until the destructor stops the context. run_blocking spawns its task on a new strand
 * and brings the outcome back through a promise.
 */
#include "common/async/runtime.h"

#include "common/async/blocking_pool.h"
#include "common/errors/internal_failure.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <future>
#include <source_location>

namespace brackmoor::common::async {
namespace {

// Linux allows 15 bytes plus the terminator.
constexpr const char* kIoThreadName = "brackmoor-io";
constexpr const char* kBlockingThreadName = "brackmoor-blk";

void name_this_thread(const char* name) noexcept {
  // A name is a debugging aid; failing to set one changes nothing else.
  (void)pthread_setname_np(pthread_self(), name);
}

// hardware_concurrency() may return 0 when the count is unknown.
std::size_t cores() noexcept { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

}  // namespace

struct Runtime::WorkGuard {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options) {
  const std::size_t io_count = options.io_threads != 0 ? options.io_threads : cores();
  // With 8 cores this gives 16 threads; with one core, 2 is raised to 4.
  const std::size_t blocking_count =
      options.blocking_threads != 0 ? options.blocking_threads : std::max<std::size_t>(4, 2 * cores());

  io_ = std::make_unique<boost::asio::io_context>(static_cast<int>(io_count));
  blocking_ = std::make_unique<BlockingPool>(
      blocking_count, [] { name_this_thread(kBlockingThreadName); }, options.blocking_threads_at_start);
  // Must exist before the threads start: run() returns once no work is outstanding, and an idle
  // thread would end.
  work_ = std::make_unique<WorkGuard>(WorkGuard{boost::asio::make_work_guard(*io_)});

  io_threads_.reserve(io_count);
  for (std::size_t i = 0; i < io_count; ++i) io_threads_.emplace_back([this] { run_io_thread(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_->stop();
  for (auto& thread : io_threads_) thread.join();
  // Running jobs finish; their completions land in the stopped io_context,
  // whose destruction (last) destroys them with every other queued handler.
  blocking_.reset();
  io_.reset();
}

boost::asio::any_io_executor Runtime::executor() const { return io_->get_executor(); }

boost::asio::any_io_executor Runtime::make_strand() const { return boost::asio::make_strand(executor()); }

void Runtime::run_io_thread() {
  name_this_thread(kIoThreadName);
  // An exception leaves run() without stopping the context, so it can be entered again without a
  // restart.
  for (;;) {
    try {
      io_->run();
      return;
    } catch (const std::exception& error) {
      // A handler threw (a detached task's exception): report it, keep serving.
      report_failure(std::source_location::current(), error.what());
    } catch (...) {
      report_failure(std::source_location::current(), "unknown exception");
    }
  }
}

void Runtime::run_blocking(Task<void> task) {
  // Waiting here would block a thread the task may need; with a single I/O thread it would never
  // finish.
  if (io_->get_executor().running_in_this_thread()) {
    fail_internal("block_on called on a run-time thread");
  }
  // Shared with the handler, so the promise outlives set_value() even if the waiter returns first.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::co_spawn(make_strand(), std::move(task), [done](std::exception_ptr error) {
    if (error) {
      done->set_exception(error);
    } else {
      done->set_value();
    }
  });
  finished.get();
}

}  // namespace brackmoor::common::async
