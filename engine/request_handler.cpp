/*
 * Each request is routed to one of three kinds of target, and its result or error is sent back
 * over the link. An exception is caught around the routing alone, so it becomes an error reply to
 * that request, unless the request was cancelled or the core is found unhealthy. A reply that
 * cannot be sent is replaced by a short error, and the link is closed if that fails too.
 */
#include "engine/request_handler.h"

#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "engine/link/engine_log.h"

#include <boost/asio/this_coro.hpp>

#include <exception>

namespace brackmoor::engine {

// The main window's refusal is a successful result holding an envelope, so callers must not take a
// value here to mean that the request succeeded.
Result<bj::value> error_reply_message(bool main_window, std::string text) {
  if (main_window) {
    bj::object envelope;
    envelope["ok"] = false;
    envelope["error"] = std::move(text);
    return bj::value(std::move(envelope));
  }
  return std::unexpected(CoreError::invalid(std::move(text)));
}

namespace {

Task<Result<common::json::OutgoingValue>> route_request(const RequestRoutes& routes, const bj::object& request) {
  auto type = common::json::string_member(request, "type");
  // Asset requests leave here before the window, channel and method are read, so the asset route
  // gets none of the checks below.
  if (type == "asset") co_return co_await routes.asset(request);
  if (type != "invoke") co_return std::unexpected(CoreError::invalid("Unknown private app request."));

  std::string window(common::json::string_member(request, "window").value_or(""));
  std::string channel(common::json::string_member(request, "channel").value_or(""));
  auto method = common::json::string_member(request, "method");
  if (!method) co_return std::unexpected(CoreError::invalid("Missing app method."));
  bj::value args = bj::object();
  if (const bj::value* given = request.if_contains("args")) args = *given;

  // Window and channel must both match. A "main" window on another channel falls through to the
  // window routes and is refused if none takes it.
  if (window == "main" && channel == "brackmoor:invoke") {
    co_return co_await routes.core(std::string(*method), std::move(args));
  }
  for (const WindowRoute& route : routes.windows) {
    if (route.takes(window, channel)) {
      co_return co_await route.call(std::move(window), std::string(*method), std::move(args));
    }
  }
  co_return std::unexpected(CoreError::invalid("Untrusted app window or channel."));
}

}  // namespace

Task<bool> handle_app_request(const RequestRoutes& routes, DesktopLinkPtr link, AppRequest request) {
  Result<common::json::OutgoingValue> result = bj::value();
  std::exception_ptr failure;
  try {
    result = co_await route_request(routes, request.item.message);
  } catch (...) {
    // The exception is only kept here, because a coroutine cannot co_await inside a catch block
    // and the handling below has to.
    failure = std::current_exception();
  }

  if (failure) {
    // A request cancelled at shutdown just ends; anything else is a failure
    // of this request alone.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
    common::report_exception(failure);
    log_engine_event("request-panic", request.label);
    // Health is asked only after an exception; an error returned by a route goes out as an
    // ordinary reply. The result of this send is ignored, as the caller is told true either way.
    if (!routes.core_is_healthy()) {
      (void)co_await send_invoke_reply(link, request.id,
                                       error_reply_message(request.main_window, kUnhealthyText));
      co_return true;
    }
    result = Result<common::json::OutgoingValue>(error_reply_message(request.main_window, kInternalErrorText));
  }

  auto sent = co_await send_invoke_reply(link, request.id, std::move(result));
  // On a closed link there is nobody to answer, so the fallback is tried only while it is open.
  if (!sent && !desktop_link_closed(*link)) {
    log_engine_event("reply-undeliverable", request.label);
    auto replaced = co_await send_invoke_reply(
        link, request.id, error_reply_message(request.main_window, kUndeliverableText));
    if (!replaced) close_desktop_link_with_reason(*link, "reply-undeliverable");
  }
  co_return false;
}

}  // namespace brackmoor::engine
