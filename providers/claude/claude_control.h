// Private control sessions with the installed Claude Code program: started
// without tools in a private folder of its own, asked one body of control
// requests, then stopped and cleaned up whatever the body returned. The
// account probe (usage, credits and who is signed in) is one such body.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/claude/account_credits.h"
#include "providers/claude/claude_records.h"
#include "providers/native/provider_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::providers {

class ClaudeControlSession;

/// Time limits of the probe's two requests and of the identity command.
inline constexpr std::chrono::seconds kClaudeInitializeLimit{30};
inline constexpr std::chrono::seconds kClaudeUsageLimit{20};
inline constexpr std::chrono::seconds kClaudeIdentityLimit{15};
inline constexpr std::uint64_t kClaudeIdentityOutputLimit = 32'768;

/// The body of a private session: the started session, the caller's token
/// and the detected program version. Nothing on success (the body keeps its
/// own result), else its failure.
using PrivateSessionBody = std::function<common::async::Task<std::optional<ProviderError>>(
    ClaudeControlSession& session, const common::async::CancellationToken& token,
    const std::optional<std::string>& version)>;

/// Detects the program (the configured path, else the search), makes the
/// private "brackmoor-claude-control-" folder, starts the program there with
/// the ephemeral arguments plus "--safe-mode", "--tools" and "", runs `body`,
/// then closes the session and removes the folder on every path, an
/// abandoned run included. A failed detection, folder or launch is the result.
common::async::Task<std::optional<ProviderError>> run_private_control_session_erased(
    std::optional<std::string> configured, common::async::CancellationToken token, PrivateSessionBody body);

/// run_private_control_session_erased with a body that returns a value.
template <class T>
common::async::Task<std::expected<T, ProviderError>> run_private_control_session(
    std::optional<std::string> configured, common::async::CancellationToken token,
    std::function<common::async::Task<std::expected<T, ProviderError>>(
        ClaudeControlSession&, const common::async::CancellationToken&, const std::optional<std::string>&)>
        body) {
  std::optional<std::expected<T, ProviderError>> kept;
  // Named first: g++ 12 destroys a temporary argument of a co_await twice.
  PrivateSessionBody erased = [&kept, &body](ClaudeControlSession& session, const common::async::CancellationToken& cancel,
                                             const std::optional<std::string>& version)
      -> common::async::Task<std::optional<ProviderError>> {
    kept = co_await body(session, cancel, version);
    co_return std::nullopt;
  };
  std::optional<ProviderError> failed =
      co_await run_private_control_session_erased(std::move(configured), std::move(token), std::move(erased));
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return std::move(*kept);
}

/// One control request and its answer within `limit`: the reply's value, or
/// the failure (cancelled, refused, slot closed, timed out, stream ended).
/// Other lines of the program are read and dropped without restarting the
/// timer.
common::async::Task<std::expected<boost::json::value, ProviderError>> control_exchange(
    ClaudeControlSession& session, const common::async::CancellationToken& token, boost::json::object request,
    std::chrono::nanoseconds limit);

/// "initialize" (30 s, its answer dropped), then {"subtype": "get_usage",
/// "skip_behaviors": true} (20 s), whose answer is the result.
common::async::Task<std::expected<boost::json::value, ProviderError>> claude_usage_request(
    ClaudeControlSession& session, const common::async::CancellationToken& token);

/// The usage reply of the signed-in account, through a private session.
common::async::Task<std::expected<boost::json::value, ProviderError>> read_claude_usage(
    std::optional<std::string> configured, common::async::CancellationToken token);

/// The compact text [email, accountUuid, orgId] of `auth status --json`'s
/// output, when it says the program is signed in and names the account.
std::optional<std::string> claude_identity_text(std::string_view output);

/// The lower-case SHA-256 hex of the identity text from `auth status --json`
/// (15 s, 32,768 bytes); none on any failure.
common::async::Task<std::optional<std::string>> read_claude_account_identity(
    std::optional<std::string> configured, common::async::CancellationToken token);

/// Cancels the program's requests being answered, fails the engine's
/// pending replies with "Claude Code stream closed.", then stops the program.
common::async::Task<void> close_claude_control_session(ClaudeControlSession& session);

/// The handler of a private session: every request of the program is denied.
ClaudeControlHandler claude_probe_callback();

/// What the account probe read.
struct ClaudeAccountReading {
  std::optional<AccountCredits> credits;
  /// A digest of the signed-in account, for comparison only.
  std::optional<std::string> account_identity;
  /// The whole "get_usage" answer as it came; its rate-limit windows are
  /// read from here by the account-limits reader.
  boost::json::value usage_reply;
};

/// The usage (a failure ends the probe), then the identity, then the credits.
common::async::Task<std::expected<ClaudeAccountReading, ProviderError>> probe_claude_account(
    std::optional<std::string> configured, common::async::CancellationToken token);

}  // namespace brackmoor::providers
