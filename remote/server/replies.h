// The replies every handler builds, the bounded call of a backend operation
// and the visibility of a chat.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/race.h"
#include "common/async/task.h"
#include "remote/backend/backend.h"
#include "remote/server/remote_request.h"
#include "remote/wire/api_error.h"
#include "remote/wire/json_out.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::remote {

/// The status and body with content-type application/json, cache-control
/// no-store, pragma no-cache and x-content-type-options nosniff.
RemoteReply json_reply(std::uint16_t status, std::string body);
/// {"error": code} with the error's status and json_reply's headers.
RemoteReply error_reply(const ApiError& error);
/// A read route's success: 200 and the single header content-type application/json.
RemoteReply read_reply(std::string body);
/// A framework refusal: the status, text/plain; charset=utf-8 and the text.
RemoteReply plain_text_reply(std::uint16_t status, std::string body);

/// A record as a read route's success.
template <class T>
RemoteReply record_reply(const T& value) {
  return read_reply(wire::to_json(value));
}

/// The request's context, or 401 authentication_required.
std::expected<const RequestContext*, ApiError> request_context(const RemoteRequest& request);

/// How a bounded call ended when the operation did not answer.
enum class CallStop : std::uint8_t { Answered, Cancelled, TimedOut };

namespace detail {
/// Runs `op` until it ends, `cancel` fires or `limit` passes.
common::async::Task<CallStop> run_bounded(common::async::Task<void> op, common::async::CancellationToken cancel,
                                          std::chrono::steady_clock::duration limit);
}  // namespace detail

/// One backend operation under its deadline, raced against the request's
/// cancellation: shutting_down 503 when cancelled first, backend_timeout 504
/// when the deadline comes first, a failure's kind as its code; the
/// operation is dropped as soon as the race is decided.
template <class T>
common::async::Task<std::expected<T, ApiError>> call_backend(const RemoteServerState& state,
                                                             common::async::Task<BackendResult<T>> op,
                                                             common::async::CancellationToken cancel) {
  if (state.timings.backend_timeout >= state.timings.request_timeout) {
    // Behind the guard the request's own race, against the same token and
    // a time limit that began earlier and is no longer, decides first: the
    // call needs no race of its own.
    auto answered = co_await std::move(op);
    if (!answered) co_return std::unexpected(api_error_of(answered.error()));
    co_return std::move(*answered);
  }
  std::optional<BackendResult<T>> result;
  auto kept = common::async::detail::store_result(std::move(op), result);
  const CallStop stop = co_await detail::run_bounded(std::move(kept), std::move(cancel), state.timings.backend_timeout);
  if (stop == CallStop::Cancelled) co_return std::unexpected(errors::shutting_down);
  if (stop == CallStop::TimedOut || !result) co_return std::unexpected(errors::backend_timeout);
  if (!*result) co_return std::unexpected(api_error_of(result->error()));
  co_return std::move(**result);
}

/// The project of a chat the principal may see, or not_found.
common::async::Task<std::expected<std::string, ApiError>> visible_chat(const RemoteServerState& state,
                                                                       const RequestContext& context,
                                                                       std::string chat_id);

}  // namespace brackmoor::remote
