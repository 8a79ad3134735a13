/*
 * Runs one navigation as a race between the browser's answer and a token. The entry is written
 * again after the wait, so it must stay alive and in place until then; the callers that take a
 * navigable page hold the state lock throughout.
 */
#include "browser-controller/pages/navigation_wait.h"

#include "browser-controller/pages/navigation_url.h"
#include "browser-controller/pages/stop_loading_guard.h"
#include "browser-controller/pages/wait_steps.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brackmoor::browser {

using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

namespace {

Task<DevToolsDone> navigate_on(DevToolsSession page, std::string address) {
  DevToolsDone navigated = co_await page.navigate(std::move(address));
  co_return navigated;
}

}  // namespace

Task<std::expected<void, Error>> wait_for_navigation(PageEntry& entry, std::string address, CancellationToken token) {
  // A refused address returns before the entry is touched, so its references and mark stay as they
  // were.
  if (std::expected<void, Error> checked = check_navigation_url(address); !checked) co_return checked;
  invalidate_page_references(entry);
  // Set before the wait, so that any way out other than success leaves it set.
  entry.navigation_pending = true;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  StopLoadingGuard guard(executor, entry.page);
  std::expected<DevToolsDone, Error> raced = co_await unless_cancelled(token, navigate_on(entry.page, std::move(address)));
  if (!raced) co_return std::unexpected(std::move(raced.error()));  // the guard fires as it goes
  // The wait ended with the browser's answer: nothing is left to stop.
  guard.disarm();
  // Two layers of failure: the outer result above tells of the race given up, this inner one of
  // the navigation itself.
  if (!*raced) co_return std::unexpected(devtools_failure(raced->error()));
  entry.navigation_pending = false;
  co_return std::expected<void, Error>();
}

}  // namespace brackmoor::browser
