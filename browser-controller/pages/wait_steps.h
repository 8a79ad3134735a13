// The controller's single DevTools steps raced against an operation's
// cancellation token, the token examined first: a token that has fired, or
// fires while the step waits, ends the step as Cancelled, even when the step
// had its result at the same moment. A step that loses is abandoned at its
// await point, with whatever lock it held released.
#pragma once

#include "browser-controller/devtools/devtools_client.h"
#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/devtools/event_stream.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "common/async/cancellation_token.h"
#include "common/async/race.h"
#include "common/async/task.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::browser {

struct SharedBrowser;

/// `step`, unless `token` fires first (Cancelled).
template <class T>
common::async::Task<std::expected<T, BrowserControllerError>> unless_cancelled(common::async::CancellationToken token,
                                                                                common::async::Task<T> step) {
  if (token.is_cancelled()) co_return std::unexpected(BrowserControllerError::cancelled());
  std::optional<T> result = co_await common::async::detail::first_or_stop(std::move(step), token.wait_quietly());
  if (!result || token.is_cancelled()) co_return std::unexpected(BrowserControllerError::cancelled());
  co_return std::move(*result);
}

/// A DevTools command's failure as a page operation reports it: Operation
/// with the client's text.
BrowserControllerError devtools_failure(const DevToolsError& error);

/// A command on `page` raced against `token`: its result, Cancelled, or
/// Operation with the client's text.
common::async::Task<std::expected<boost::json::value, BrowserControllerError>> command_unless_cancelled(
    DevToolsSession page, std::string method, boost::json::object params, common::async::CancellationToken token);

/// Takes the browser lock, creates a target at "about:blank" and attaches a
/// session to it, then lets the lock go: the new page, Cancelled, or
/// Operation with the client's text.
common::async::Task<std::expected<DevToolsSession, BrowserControllerError>> open_blank_page_unless_cancelled(
    std::shared_ptr<SharedBrowser> browser, common::async::CancellationToken token);

/// Takes the browser lock and asks for the browser's targets: its pages (the
/// targets of type "page") in the browser's order, Cancelled, or Operation
/// with the client's text.
common::async::Task<std::expected<std::vector<TargetInfo>, BrowserControllerError>> list_pages_unless_cancelled(
    std::shared_ptr<SharedBrowser> browser, common::async::CancellationToken token);

/// Evaluates a page script (Runtime.evaluate, by value) in `page`: the
/// command's result, Cancelled, or Operation with the client's text.
common::async::Task<std::expected<boost::json::value, BrowserControllerError>> evaluate_unless_cancelled(
    DevToolsSession page, std::string expression, common::async::CancellationToken token);

/// Takes the browser lock and attaches a session to the target: the page,
/// Cancelled, or Operation with the client's text.
common::async::Task<std::expected<DevToolsSession, BrowserControllerError>> attach_page_unless_cancelled(
    std::shared_ptr<SharedBrowser> browser, std::string target_id, common::async::CancellationToken token);

/// Takes the browser lock and brings the target to the front
/// (Target.activateTarget): a page in the background gets its input late.
/// Nothing, Cancelled, or Operation with the client's text.
common::async::Task<std::expected<void, BrowserControllerError>> activate_target_unless_cancelled(
    std::shared_ptr<SharedBrowser> browser, std::string target_id, common::async::CancellationToken token);

/// Takes the browser lock, closes the target and lets the lock go; the
/// outcome is ignored. Not raced: a close once asked for is sent.
common::async::Task<void> close_target_quietly(std::shared_ptr<SharedBrowser> browser, std::string target_id);

/// Completes once either stream has an event or ended; false when the wait
/// itself lost a race.
common::async::Task<bool> either_stream_ready(EventStream& first, EventStream& second);

/// Sends Page.close to `page`; when that fails, closes its target as
/// close_target_quietly does. The outcome is ignored.
common::async::Task<void> close_page_quietly(std::shared_ptr<SharedBrowser> browser, DevToolsSession page);

}  // namespace brackmoor::browser
