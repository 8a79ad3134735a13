// Waiting for the outcome of a Codex browser login on its session's events:
// which event decides it, the refusal of the server's own requests
// meanwhile, and the race against the sign-in's token and its time.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/codex/codex_connection.h"
#include "providers/codex/codex_sign_in.h"
#include "providers/native/provider_error.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace brackmoor::providers {

/// What one event means while a login is pending.
struct LoginKeepWaiting {};
/// A server request to refuse with "Unsupported Codex request: <method>".
struct LoginRefuseRequest {
  boost::json::value id;
  std::string message;
};
/// The login's outcome: success, or the failure to report.
using LoginFinished = std::expected<void, ProviderError>;
using LoginEventVerdict = std::variant<LoginKeepWaiting, LoginRefuseRequest, LoginFinished>;

/// Reads one event of a pending login with id `login_id` (empty when the
/// server named none): a completion for another login is ignored, a missing
/// or non-text "loginId" matches; "success" true finishes, anything else
/// fails with kind 7 and the "error" text (else kSignInIncompleteText) cut
/// to kSignInReasonLimit code points; a closed connection fails with kind 3
/// and its text.
LoginEventVerdict read_login_event(const CodexEvent& event, std::string_view login_id);

/// Takes events until the login with `login_id` has finished, refusing every
/// server request meanwhile; kind 3 kCodexExitedText once the events end.
common::async::Task<LoginFinished> wait_for_login_completion(CodexEvents& events,
                                                             std::shared_ptr<CodexSession> session,
                                                             std::string login_id);

/// wait_for_login_completion raced against `cancel` and `timeout`: on every
/// wake the token is looked at first (kind 8 kSignInCancelledText), then the
/// events, then the time (kind 9 kSignInTimedOutText).
common::async::Task<LoginFinished> login_completion_or_cancel(common::async::CancellationToken cancel,
                                                              CodexEvents& events,
                                                              std::shared_ptr<CodexSession> session,
                                                              std::string login_id,
                                                              std::chrono::steady_clock::duration timeout);

}  // namespace brackmoor::providers
