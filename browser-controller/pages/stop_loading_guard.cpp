#include "browser-controller/pages/stop_loading_guard.h"

#include "common/async/timeouts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <string>
#include <utility>

namespace brackmoor::browser {

using common::async::Task;

namespace {

Task<void> send_stop(DevToolsSession page) {
  std::string method = "Page.stopLoading";
  DevToolsResult stopped = co_await page.command(std::move(method));
  (void)stopped;
}

}  // namespace

StopLoadingGuard::StopLoadingGuard(boost::asio::any_io_executor executor, DevToolsSession page)
    : executor_(std::move(executor)), page_(std::move(page)) {}

StopLoadingGuard::~StopLoadingGuard() { fire(); }

void StopLoadingGuard::disarm() { page_.reset(); }

void StopLoadingGuard::fire() {
  std::optional<DevToolsSession> page = std::exchange(page_, std::nullopt);
  if (!page || !executor_) return;
  // A strand of its own: the stop races its answer against its time limit.
  boost::asio::co_spawn(boost::asio::make_strand(executor_), stop_loading_in_background(std::move(*page)),
                        boost::asio::detached);
}

Task<void> stop_loading_in_background(DevToolsSession page) {
  const bool answered = co_await common::async::with_timeout(send_stop(std::move(page)), kStopLoadingWait);
  (void)answered;  // answered, failed or timed out: the stop was asked for
}

}  // namespace brackmoor::browser
