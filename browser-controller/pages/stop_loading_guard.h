// The stop of a page's loading after its navigation was given up: a guard
// held around the wait for the navigation that, dropped while still armed,
// sends Page.stopLoading from a task of its own.
#pragma once

#include "browser-controller/devtools/devtools_session.h"
#include "common/async/task.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <optional>

namespace brackmoor::browser {

/// How long the background stop waits for its answer.
inline constexpr std::chrono::seconds kStopLoadingWait{5};

/// Holds a page while its navigation is awaited. Disarmed, it lets the page
/// go; dropped armed (the wait was cancelled or abandoned), it fires: the
/// stop runs on `executor`, detached, and nobody waits for it.
class StopLoadingGuard {
 public:
  /// Armed on `page`; a default executor (no run time) makes firing a no-op.
  StopLoadingGuard(boost::asio::any_io_executor executor, DevToolsSession page);
  StopLoadingGuard(const StopLoadingGuard&) = delete;
  StopLoadingGuard& operator=(const StopLoadingGuard&) = delete;
  /// Fires when still armed.
  ~StopLoadingGuard();

  /// Lets the page go without stopping it.
  void disarm();
  /// Takes the page out and, with a run time to start on, starts
  /// stop_loading_in_background for it; nothing when already disarmed.
  void fire();
  /// Whether it still holds its page.
  bool armed() const { return page_.has_value(); }

 private:
  boost::asio::any_io_executor executor_;
  std::optional<DevToolsSession> page_;
};

/// Sends Page.stopLoading to `page` and waits at most 5 s for the answer,
/// ignoring whatever comes; then lets the page go.
common::async::Task<void> stop_loading_in_background(DevToolsSession page);

}  // namespace brackmoor::browser
