// Signing the user in to the Codex program's own account through an app
// server of its own: the browser login started, the link handed to whoever
// waits for it, the outcome awaited, the account read and the server closed.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/codex/codex_options.h"
#include "providers/native/provider_error.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

inline constexpr std::string_view kCodexEventsUnavailableText = "Codex events unavailable.";
inline constexpr std::string_view kCodexNoSignInUrlText = "Codex did not return a sign-in URL.";
inline constexpr std::string_view kCodexUnexpectedSignInUrlText = "Codex returned an unexpected sign-in URL.";
inline constexpr std::string_view kSignInCancelledText = "Sign-in cancelled.";
inline constexpr std::string_view kSignInTimedOutText = "Sign-in timed out.";
inline constexpr std::string_view kSignInFailedPrefix = "Codex sign-in failed: ";
inline constexpr std::string_view kSignInIncompleteText = "Sign-in did not complete.";
/// The longest reason a failed sign-in reports, in code points.
inline constexpr std::size_t kSignInReasonLimit = 300;

/// What "account/read" said of the signed-in account.
struct CodexAccountSummary {
  /// "/account/type" when it is a text.
  std::optional<std::string> account_type;
  /// "requiresOpenaiAuth" when it is a boolean.
  std::optional<bool> requires_openai_auth;
  /// The whole reply.
  boost::json::value raw;
};

/// The one way a sign-in hands its link to whoever started it; used at most once.
class SignInUrlReporter {
 public:
  virtual ~SignInUrlReporter() = default;
  /// Hands over the link the program returned. The outcome is the
  /// reporter's own: one that refuses the link fires the sign-in's token.
  virtual common::async::Task<void> await_codex_sign_in_url(std::string url) = 0;
};

/// The summary of an "account/read" reply; never fails.
CodexAccountSummary read_account_summary(const boost::json::value& reply);

/// One sign-in: the session opened (the handshake watches `cancel`),
/// "account/login/start" of type "chatgpt", the returned "authUrl" checked
/// with is_acceptable_codex_url and handed to `reporter`, the outcome awaited
/// for at most `completion_timeout` (a failed wait cancels the server's
/// login when it named one), "account/read" after success, and the session
/// closed on every path.
common::async::Task<std::expected<CodexAccountSummary, ProviderError>> codex_sign_in(
    std::unique_ptr<SignInUrlReporter> reporter, std::chrono::steady_clock::duration completion_timeout,
    CodexServerOptions options, common::async::CancellationToken cancel);

}  // namespace brackmoor::providers
