/*
 * Runs single DevTools steps as coroutines, most of them raced against a cancellation token. Steps
 * that go through the shared browser client take the browser's lock inside an inner coroutine, and
 * that whole coroutine, lock wait included, is what races the token. The race puts the step's own
 * DevTools outcome inside a second expected, which is flattened so that callers see one error
 * type. The closing functions and the stream wait take no token, and the closes drop their
 * outcome.
 */
#include "browser-controller/pages/wait_steps.h"

#include "browser-controller/launch/owned_browser.h"

#include <boost/system/system_error.hpp>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

namespace {

constexpr const char* kFreshTabUrl = "about:blank";

// Keeps the session in its own frame while the command runs, since the caller has moved it in. It
// takes no browser lock, because the command goes through the session and not through
// browser->client.
Task<DevToolsResult> send_on(DevToolsSession page, std::string method, bj::object params) {
  DevToolsResult result = co_await page.command(std::move(method), std::move(params));
  co_return result;
}

Task<std::expected<DevToolsSession, DevToolsError>> open_blank_page(std::shared_ptr<SharedBrowser> browser) {
  // The permit must stay a named local: it holds the lock across the await below and releases it
  // when the frame ends, also when a lost race abandons the step.
  auto permit = co_await browser->lock.acquire();
  std::string url = kFreshTabUrl;
  std::expected<DevToolsSession, DevToolsError> page = co_await browser->client.new_page(std::move(url));
  co_return page;
}

Task<std::expected<std::vector<TargetInfo>, DevToolsError>> list_targets(std::shared_ptr<SharedBrowser> browser) {
  auto permit = co_await browser->lock.acquire();
  std::expected<std::vector<TargetInfo>, DevToolsError> targets = co_await browser->client.get_targets();
  co_return targets;
}

Task<std::expected<DevToolsSession, DevToolsError>> attach_page(std::shared_ptr<SharedBrowser> browser,
                                                                std::string target_id) {
  auto permit = co_await browser->lock.acquire();
  std::expected<DevToolsSession, DevToolsError> page = co_await browser->client.attach_to_target(std::move(target_id));
  co_return page;
}

/// A raced step whose DevTools outcome becomes the step's.
template <class T>
std::expected<T, Error> settled(std::expected<std::expected<T, DevToolsError>, Error> raced) {
  // The outer layer is checked first because *raced exists only when the race was won. A Cancelled
  // passes through unchanged, while an inner DevToolsError with text "x" becomes Operation "x".
  if (!raced) return std::unexpected(std::move(raced.error()));
  if (!*raced) return std::unexpected(devtools_failure(raced->error()));
  return std::move(**raced);
}

}  // namespace

Error devtools_failure(const DevToolsError& error) { return Error::operation(error.text()); }

Task<std::expected<bj::value, Error>> command_unless_cancelled(DevToolsSession page, std::string method,
                                                               bj::object params, CancellationToken token) {
  std::expected<DevToolsResult, Error> raced =
      co_await unless_cancelled(token, send_on(std::move(page), std::move(method), std::move(params)));
  co_return settled(std::move(raced));
}

Task<std::expected<DevToolsSession, Error>> open_blank_page_unless_cancelled(std::shared_ptr<SharedBrowser> browser,
                                                                             CancellationToken token) {
  auto raced = co_await unless_cancelled(token, open_blank_page(std::move(browser)));
  co_return settled(std::move(raced));
}

Task<std::expected<std::vector<TargetInfo>, Error>> list_pages_unless_cancelled(std::shared_ptr<SharedBrowser> browser,
                                                                                CancellationToken token) {
  auto raced = co_await unless_cancelled(token, list_targets(std::move(browser)));
  std::expected<std::vector<TargetInfo>, Error> targets = settled(std::move(raced));
  if (!targets) co_return targets;
  std::vector<TargetInfo> pages;
  // Order is kept and other types are dropped: page A, worker B, page C gives A, C. With no page
  // targets the result is an empty vector, not an error.
  for (TargetInfo& target : *targets) {
    if (target.type == "page") pages.push_back(std::move(target));
  }
  co_return pages;
}

Task<std::expected<bj::value, Error>> evaluate_unless_cancelled(DevToolsSession page, std::string expression,
                                                                CancellationToken token) {
  bj::object params;
  params["expression"] = expression;
  // Asks for the value itself as JSON instead of a handle to an object in the page. A script that
  // throws still yields a successful reply, with exceptionDetails inside, so callers must look for
  // it there.
  params["returnByValue"] = true;
  std::string method = "Runtime.evaluate";
  std::expected<bj::value, Error> evaluated =
      co_await command_unless_cancelled(std::move(page), std::move(method), std::move(params), std::move(token));
  co_return evaluated;
}

Task<std::expected<DevToolsSession, Error>> attach_page_unless_cancelled(std::shared_ptr<SharedBrowser> browser,
                                                                         std::string target_id,
                                                                         CancellationToken token) {
  auto raced = co_await unless_cancelled(token, attach_page(std::move(browser), std::move(target_id)));
  co_return settled(std::move(raced));
}

namespace {

Task<DevToolsResult> activate_target(std::shared_ptr<SharedBrowser> browser, std::string target_id) {
  auto permit = co_await browser->lock.acquire();
  bj::object params;
  params["targetId"] = std::move(target_id);
  std::string method = "Target.activateTarget";
  DevToolsResult activated = co_await browser->client.command(std::move(method), std::move(params));
  co_return activated;
}

}  // namespace

Task<std::expected<void, BrowserControllerError>> activate_target_unless_cancelled(std::shared_ptr<SharedBrowser> browser,
                                                                                std::string target_id,
                                                                                CancellationToken token) {
  Task<DevToolsResult> activation = activate_target(std::move(browser), std::move(target_id));
  std::expected<DevToolsResult, BrowserControllerError> activated = co_await unless_cancelled(token, std::move(activation));
  // Both layers are unpacked by hand because success here carries nothing: settled would return
  // the reply's value, which is dropped.
  if (!activated) co_return std::unexpected(std::move(activated.error()));
  if (!*activated) co_return std::unexpected(devtools_failure(activated->error()));
  co_return std::expected<void, BrowserControllerError>();
}

Task<void> close_target_quietly(std::shared_ptr<SharedBrowser> browser, std::string target_id) {
  auto permit = co_await browser->lock.acquire();
  DevToolsDone closed = co_await browser->client.close_target(std::move(target_id));
  (void)closed;
}

// The streams are held by reference, so they must outlive the await. The index of the ready stream
// is discarded, so after true the caller has to check both. Exceptions other than system_error
// propagate.
Task<bool> either_stream_ready(EventStream& first, EventStream& second) {
  try {
    const std::size_t ready = co_await common::async::first_ready(first.wait_ready_quietly(), second.wait_ready_quietly());
    (void)ready;
    co_return true;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

Task<void> close_page_quietly(std::shared_ptr<SharedBrowser> browser, DevToolsSession page) {
  std::string method = "Page.close";
  // Goes over the page's own session, so a close that succeeds never waits for the browser lock.
  // With a null browser, a failed close ends here without the fallback.
  DevToolsResult closed = co_await page.command(std::move(method));
  // A page showing an error has no active page to close (Chromium answers
  // "Not attached to an active page"): its target is closed instead.
  if (!closed && browser) co_await close_target_quietly(std::move(browser), page.target_id());
}

}  // namespace brackmoor::browser
