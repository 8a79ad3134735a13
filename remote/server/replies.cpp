#include "remote/server/replies.h"

#include "common/async/race.h"
#include "common/async/timeouts.h"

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

std::expected<const RequestContext*, ApiError> request_context(const RemoteRequest& request) {
  if (!request.context) return std::unexpected(errors::authentication_required);
  return &*request.context;
}

namespace detail {

namespace {

common::async::Task<bool> answered(common::async::Task<void> op) {
  co_await std::move(op);
  co_return true;
}

}  // namespace

common::async::Task<CallStop> run_bounded(common::async::Task<void> op, common::async::CancellationToken cancel,
                                          std::chrono::steady_clock::duration limit) {
  // One race of the three: whichever decides drops the other two there.
  auto done = answered(std::move(op));
  auto cancelled = cancel.wait_quietly();
  auto slept = common::async::sleep_for_quietly(limit);
  const std::size_t first =
      co_await common::async::first_ready(std::move(done), std::move(cancelled), std::move(slept));
  if (first == 0) co_return CallStop::Answered;
  co_return first == 1 ? CallStop::Cancelled : CallStop::TimedOut;
}

}  // namespace detail

common::async::Task<std::expected<std::string, ApiError>> visible_chat(const RemoteServerState& state,
                                                                       const RequestContext& context,
                                                                       std::string chat_id) {
  auto lookup =
      state.backend->lookup_chat_project(RemoteActor{context.principal, std::nullopt}, std::move(chat_id), context.cancel);
  auto project = co_await call_backend(state, std::move(lookup), context.cancel);
  if (!project) co_return std::unexpected(project.error());
  if (!*project || !context.principal.project_ids.contains(**project)) co_return std::unexpected(errors::not_found);
  co_return std::move(**project);
}

}  // namespace brackmoor::remote
