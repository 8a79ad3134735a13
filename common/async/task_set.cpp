/*
 * Starts and cancels tasks and sorts their errors, independent of result type. spawn_task ties a
 * task, its callback and its cancellation slot to the entry's strand, and cancel_task posts to
 * that strand, so a signal is not emitted while the task runs there.
 */
#include "common/async/task_set.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace brackmoor::common::async::detail {

void cancel_task(const std::shared_ptr<TaskEntry>& entry) {
  // Set before posting, so a task that aborts before the handler runs still counts as Cancelled,
  // not Failed.
  entry->cancel_requested.store(true, std::memory_order_release);
  boost::asio::post(entry->strand, [entry] {
    if (!entry->done) entry->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

boost::asio::any_io_executor strand_base(const boost::asio::any_io_executor& executor) {
  // Every layer: a strand made over a strand (a coroutine on one makes one
  // for its work) would otherwise leave the new strand queued behind the
  // inner one, and all its work with everything else that runs there.
  boost::asio::any_io_executor base = executor;
  for (;;) {
    // A strand over a strand over an io_context takes two passes to unwrap; the third returns the
    // io_context's executor.
    if (const auto* strand = base.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      base = strand->get_inner_executor();
    } else if (const auto* typed = base.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
      base = typed->get_inner_executor();
    } else {
      return base;
    }
  }
}

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& base) {
  return boost::asio::make_strand(base);
}

bool is_operation_aborted(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == boost::asio::error::operation_aborted;
  } catch (const boost::asio::multiple_exceptions& failures) {
    // Only the first of several exceptions decides.
    return is_operation_aborted(failures.first_exception());
  } catch (...) {
  }
  return false;
}

void spawn_task(const std::shared_ptr<TaskEntry>& entry, Task<void> task,
                std::move_only_function<void(std::exception_ptr)> finish) {
  auto slot = entry->signal.slot();
  auto executor = entry->strand;
  // TaskFinisher, passed as finish, holds the entry and thus the signal, which keeps the slot
  // valid while the task runs.
  auto on_finish = boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(executor, std::move(finish)));
  boost::asio::co_spawn(executor, std::move(task), std::move(on_finish));
}

}  // namespace brackmoor::common::async::detail
