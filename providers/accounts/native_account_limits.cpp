/*
 * Reads one account's usage through the provider program that its protocol names and brings both
 * programs' answers into one reading. The entry point picks the Codex or the Claude reader and
 * runs it under a time limit and the caller's token. Whatever goes wrong after that choice comes
 * back as the same fixed text, so callers can't tell a time-out from a failed probe.
 */
#include "providers/accounts/native_account_limits.h"

#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"
#include "providers/claude/account_credits.h"
#include "providers/claude/claude_control.h"
#include "providers/codex/codex_account_probe.h"

#include <chrono>
#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

// Counts from the start of the read. The service's own probe_limit also covers the wait for a
// permit, so the two are separate bounds although both default to 65 seconds.
constexpr auto kReadLimit = std::chrono::seconds(65);

using Read = std::expected<ProviderLimitsReading, std::string>;

// A reply without readable credits gives null, which the reading takes as "no credits" and not as
// a failure.
bj::value credits_json(std::string_view protocol, const bj::value& reply) {
  auto credits = parse_account_credits(protocol, reply);
  return credits ? bj::value(account_credits_json(*credits)) : bj::value(nullptr);
}

// The connection overrides the default options only where it has a value: a non-empty command
// replaces the executable, a text under "codexHome" the home directory.
common::async::Task<Read> read_codex(AccountConnection connection, common::async::CancellationToken token) {
  CodexServerOptions options = default_codex_server_options();
  if (!connection.command.empty()) options.executable = connection.command;
  if (auto home = stored_text(connection, "codexHome")) options.codex_home = std::filesystem::path(*home);
  auto read = co_await probe_codex_account(std::move(options), std::move(token));
  if (!read) co_return std::unexpected(std::string(kUsageUnavailableText));
  ProviderLimitsReading reading;
  reading.windows = limit_windows_json(read->windows);
  reading.credits = credits_json(kCodexProtocolName, read->rate_limit_reply);
  reading.identity = std::move(read->account_key);
  co_return reading;
}

// An empty command is passed on as no program, which leaves the choice to the probe.
common::async::Task<Read> read_claude(AccountConnection connection, common::async::CancellationToken token) {
  std::optional<std::string> program;
  if (!connection.command.empty()) program = connection.command;
  auto read = co_await probe_claude_account(std::move(program), std::move(token));
  if (!read) co_return std::unexpected(std::string(kUsageUnavailableText));
  ProviderLimitsReading reading;
  // Here the windows still have to be parsed out of the reply while the credits arrive parsed; for
  // Codex it is the other way round.
  reading.windows = limit_windows_json(parse_rate_limit_windows(kClaudeNativeProtocolName, read->usage_reply));
  reading.credits = read->credits ? bj::value(account_credits_json(*read->credits)) : bj::value(nullptr);
  reading.identity = std::move(read->account_identity);
  co_return reading;
}

}  // namespace

common::async::Task<std::expected<ProviderLimitsReading, std::string>> read_native_account_limits(
    AccountConnection connection, common::async::CancellationToken token) {
  // Taken before the connection is moved into a reader below.
  const bool codex = connection.protocol == kCodexProtocolName;
  if (!codex && connection.protocol != kClaudeNativeProtocolName) {
    co_return std::unexpected(std::string(kNoAllowanceReaderText));
  }
  // The token is looked at before the probe on every wake-up; the limit
  // covers the program's start as well.
  common::async::Task<Read> probe = codex ? read_codex(std::move(connection), token) : read_claude(std::move(connection), token);
  auto raced = co_await common::async::run_until_cancelled(token, common::async::with_timeout(std::move(probe), kReadLimit));
  // Two layers are peeled off: the outer is empty on cancellation, the inner on time-out. What
  // remains is the reader's own result, its error included.
  if (!raced || !*raced) co_return std::unexpected(std::string(kUsageUnavailableText));
  co_return std::move(**raced);
}

}  // namespace brackmoor::providers
