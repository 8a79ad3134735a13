/*
 * Builds replies as plain values with their header lists and runs backend work under a deadline on
 * the caller's strand. In run_bounded a timer, a cancellation token and the operation compete
 * through one shared record, and the first stop recorded decides the result. visible_chat reaches
 * that race through call_backend, which skips it when the backend timeout is not shorter than the
 * request timeout.
 */
#include "remote/server/replies.h"

#include "common/async/child_cancel.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace brackmoor::remote {

namespace {

common::http::Header header(std::string_view name, std::string_view value) {
  return common::http::Header{std::string(name), std::string(value), false};
}

}  // namespace

RemoteReply json_reply(std::uint16_t status, std::string body) {
  return RemoteReply{status,
                     {header("content-type", "application/json"), header("cache-control", "no-store"),
                      header("pragma", "no-cache"), header("x-content-type-options", "nosniff")},
                     std::move(body)};
}

RemoteReply error_reply(const ApiError& error) { return json_reply(error.status, error_body(error.code)); }

RemoteReply read_reply(std::string body) {
  return RemoteReply{200, {header("content-type", "application/json")}, std::move(body)};
}

RemoteReply plain_text_reply(std::uint16_t status, std::string body) {
  return RemoteReply{status, {header("content-type", "text/plain; charset=utf-8")}, std::move(body)};
}

// The pointer leads into the request itself, so it holds only while the request lives and its
// context is left in place.
std::expected<const RequestContext*, ApiError> request_context(const RemoteRequest& request) {
  if (!request.context) return std::unexpected(errors::authentication_required);
  return &*request.context;
}

namespace detail {

namespace {

// A bounded call's stops, reached on the caller's strand; callbacks still
// queued once the call ended hold them and do nothing.
struct BoundedStops {
  common::async::ChildCancel call;
  std::optional<CallStop> stop;
  bool ended = false;

  // The first reason stays: if the timer records TimedOut and the token fires next, the result
  // remains TimedOut and the operation is not cancelled twice.
  void stop_with(CallStop why) {
    if (ended || stop) return;
    stop = why;
    call.cancel();
  }
};

}  // namespace

common::async::Task<CallStop> run_bounded(common::async::Task<void> op, common::async::CancellationToken cancel,
                                          std::chrono::steady_clock::duration limit) {
  // One child for the operation; the limit and the token cancel it from
  // callbacks, the token's posted to the strand as it fires on any thread.
  const boost::asio::any_io_executor strand = co_await boost::asio::this_coro::executor;
  const auto stops = std::make_shared<BoundedStops>();
  boost::asio::steady_timer timer(strand, limit);
  // Cancelling the timer completes this wait with an error, which must not count as a timeout.
  timer.async_wait([stops](const boost::system::error_code& error) {
    if (!error) stops->stop_with(CallStop::TimedOut);
  });
  // The token's callback holds the record weakly, so a registration does not keep it alive; a post
  // that runs late finds it gone or already ended.
  const std::weak_ptr<BoundedStops> weak_stops = stops;
  const common::async::CancelRegistration cancelled = cancel.on_cancel([weak_stops, strand] {
    boost::asio::post(strand, [weak_stops] {
      if (const auto held = weak_stops.lock()) held->stop_with(CallStop::Cancelled);
    });
  });
  std::exception_ptr failure;
  try {
    co_await stops->call.run(std::move(op));
  } catch (...) {
    // Kept until the stop has been looked at, because a cancelled operation may end by throwing
    // and that exception must not hide the stop.
    failure = std::current_exception();
  }
  // Set before the timer is cancelled: a wait that has already expired may be queued without an
  // error, and this flag makes it do nothing.
  stops->ended = true;
  timer.cancel();
  // A stop decided first wins over how the abandoned operation ended.
  if (stops->stop) co_return *stops->stop;
  if (failure) std::rethrow_exception(failure);
  co_return CallStop::Answered;
}

}  // namespace detail

common::async::Task<std::expected<std::string, ApiError>> visible_chat(const RemoteServerState& state,
                                                                       const RequestContext& context,
                                                                       std::string chat_id) {
  auto lookup =
      state.backend->lookup_chat_project(RemoteActor{context.principal, std::nullopt}, std::move(chat_id), context.cancel);
  auto project = co_await call_backend(state, std::move(lookup), context.cancel);
  if (!project) co_return std::unexpected(project.error());
  // A chat without a project and one in a project outside the principal's ids get the same answer,
  // so the reply does not reveal that the chat exists.
  if (!*project || !context.principal.project_ids.contains(**project)) co_return std::unexpected(errors::not_found);
  co_return std::move(**project);
}

}  // namespace brackmoor::remote
