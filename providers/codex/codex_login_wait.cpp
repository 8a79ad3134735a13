/*
 * Waits for the end of a browser login by consuming the session's events one by one.
 * read_login_event only judges an event and has no side effects; the two loops act on its verdict
 * by waiting on, sending a refusal or returning the outcome. Events they take are gone from the
 * channel, including those that have nothing to do with the login. One loop simply blocks on the
 * channel, the other also heeds a token and a deadline.
 */
#include "providers/codex/codex_login_wait.h"

#include "common/async/race.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;

constexpr std::string_view kLoginCompletedMethod = "account/login/completed";
constexpr std::string_view kUnsupportedRequestPrefix = "Unsupported Codex request: ";

LoginFinished failed(std::uint8_t kind, std::string_view text) {
  return std::unexpected(new_provider_error(kind, std::string(text)));
}

/// A completion's verdict: success, or kind 7 with the cut reason.
LoginFinished completion_outcome(const bj::object& params) {
  const bj::value* success = params.if_contains("success");
  // Only the boolean true is a success; a text "true" or the number 1 is reported as a failure.
  if (success != nullptr && success->is_bool() && success->get_bool()) return {};
  std::string_view reason = kSignInIncompleteText;
  if (auto error = common::json::string_member(params, "error")) reason = *error;
  // The limit cuts the reason alone, so the whole message may be longer by the length of the
  // prefix.
  std::string message(kSignInFailedPrefix);
  message += common::text::truncate_scalars(reason, kSignInReasonLimit);
  return std::unexpected(new_provider_error(kProviderErrorSignIn, std::move(message)));
}

/// Answers a refused server request and waits until its line is queued;
/// whether the program still reads does not matter here.
Task<void> refuse_request(const std::shared_ptr<CodexSession>& session, LoginRefuseRequest refusal) {
  co_await reply_codex_error(session, std::move(refusal.id), std::move(refusal.message));
}

}  // namespace

LoginEventVerdict read_login_event(const CodexEvent& event, std::string_view login_id) {
  switch (event.kind) {
    case CodexEvent::Kind::ServerRequest: {
      std::string message(kUnsupportedRequestPrefix);
      message += event.method;
      return LoginRefuseRequest{event.id, std::move(message)};
    }
    case CodexEvent::Kind::Closed:
      return failed(kProviderErrorEnded, event.message);
    case CodexEvent::Kind::Notification:
      break;
  }
  if (event.method != kLoginCompletedMethod) return LoginKeepWaiting{};
  // Stands in for params that are missing or no object. Such a completion names no login, so it
  // matches, and without "success" it fails with kSignInIncompleteText.
  static const bj::object kNoParams;
  const bj::object& params = event.params.is_object() ? event.params.get_object() : kNoParams;
  // With login_id "a", a completion naming "b" is ignored. With an empty login_id, one that names
  // "b" is ignored too, and only one with no or an empty "loginId" decides.
  if (auto named = common::json::string_member(params, "loginId"); named && *named != login_id) {
    return LoginKeepWaiting{};
  }
  return completion_outcome(params);
}

// The events are held by reference, so the receiver must outlive this task.
Task<LoginFinished> wait_for_login_completion(CodexEvents& events, std::shared_ptr<CodexSession> session,
                                              std::string login_id) {
  for (;;) {
    std::optional<CodexEvent> event = co_await events.pop();
    if (!event) co_return failed(kProviderErrorEnded, kCodexExitedText);
    LoginEventVerdict verdict = read_login_event(*event, login_id);
    if (auto* refusal = std::get_if<LoginRefuseRequest>(&verdict)) {
      co_await refuse_request(session, std::move(*refusal));
    } else if (auto* finished = std::get_if<LoginFinished>(&verdict)) {
      co_return std::move(*finished);
    }
  }
}

Task<LoginFinished> login_completion_or_cancel(CancellationToken cancel, CodexEvents& events,
                                               std::shared_ptr<CodexSession> session, std::string login_id,
                                               std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so ignored events and refusals do not extend the time.
  const Clock::time_point deadline = Clock::now() + timeout;
  // The events are taken without waiting and the waits below only say that
  // something changed, so the order of the checks decides every tie.
  for (;;) {
    // Looked at before the queue, so a cancellation wins over a completion that is already waiting
    // there.
    if (cancel.is_cancelled()) co_return failed(kProviderErrorCancelled, kSignInCancelledText);
    if (std::optional<CodexEvent> event = events.try_pop()) {
      LoginEventVerdict verdict = read_login_event(*event, login_id);
      if (auto* refusal = std::get_if<LoginRefuseRequest>(&verdict)) {
        co_await refuse_request(session, std::move(*refusal));
        continue;
      }
      if (auto* finished = std::get_if<LoginFinished>(&verdict)) co_return std::move(*finished);
      // An ignored event: the time still counts, however busy the program is.
      if (Clock::now() >= deadline) co_return failed(kProviderErrorTimeout, kSignInTimedOutText);
      continue;
    }
    // Asked only after try_pop found nothing, so that events still queued are read before the end
    // is reported.
    if (events.finished()) co_return failed(kProviderErrorEnded, kCodexExitedText);
    // One reading serves both the check and the sleep, which keeps the sleep's length above zero.
    // Coming after the queue, the check lets a completion already queued at the deadline still
    // win.
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return failed(kProviderErrorTimeout, kSignInTimedOutText);
    (void)co_await common::async::first_ready(cancel.wait_quietly(), events.wait_readable_quietly(),
                                              common::async::sleep_for_quietly(deadline - now));
  }
}

}  // namespace brackmoor::providers
