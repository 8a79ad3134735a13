// The Codex account's allowance as its own app server reports it: a private
// server is started, asked for the account and its rate limits, and closed
// again. No model request is made.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/codex/codex_options.h"
#include "providers/codex/rate_limit_windows.h"
#include "providers/native/provider_error.h"

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {

/// What the probe read.
struct CodexAccountReading {
  std::vector<LimitWindow> windows;
  /// SHA-256 hex of the "account" member of a ChatGPT sign-in.
  std::optional<std::string> account_key;
  /// The "account/rateLimits/read" reply as it came.
  boost::json::value rate_limit_reply;
};

/// "account/read", then "account/rateLimits/read" on one private server,
/// which is closed after every successful open.
common::async::Task<std::expected<CodexAccountReading, ProviderError>> probe_codex_account(
    CodexServerOptions options, common::async::CancellationToken token);

/// SHA-256 hex of the value's compact JSON text, members in stored order.
std::string codex_account_key(const boost::json::value& value);

}  // namespace brackmoor::providers
