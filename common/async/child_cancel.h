// A child coroutine that can be cancelled on its own, without its caller:
// one spawn on the caller's strand where a race would cost a parallel group
// and a coroutine per stop condition. The conditions are callbacks of the
// caller's (a timer, a socket wait, a token's on_cancel) that end in
// cancel() on the strand.
#pragma once

#include "common/async/task.h"

#include <boost/asio/cancellation_signal.hpp>

namespace brackmoor::common::async {

/// Runs one child at a time on the caller's executor, which must be a
/// strand: Asio's cancellation signals are not thread-safe, so cancel() is
/// called on that strand only (a callback from elsewhere posts to it first).
/// The caller's own cancellation reaches the child as it reaches any wait of
/// the caller.
class ChildCancel {
 public:
  ChildCancel() = default;
  ChildCancel(const ChildCancel&) = delete;
  ChildCancel& operator=(const ChildCancel&) = delete;

  /// Runs `child` to its end; rethrows what it throws (operation_aborted,
  /// most often, after a cancel()).
  Task<void> run(Task<void> child);
  /// Emits terminal cancellation into the child running; nothing when none runs.
  void cancel();

 private:
  boost::asio::cancellation_signal signal_;
  bool running_ = false;
};

}  // namespace brackmoor::common::async
