// The prober of the account-limits service: one read of a provider
// program's account (Codex through a private app server, Claude Code through
// a private control session), bounded to 65 seconds and abandoned when its
// token fires. Every failure is the one unavailability text.
#pragma once

#include "providers/accounts/limits_service.h"

namespace brackmoor::providers {

/// Reads the windows, credits and identity of the connection's account;
/// kNoAllowanceReaderText for another protocol, kUsageUnavailableText for
/// any failure, cancellation and the time limit included.
common::async::Task<std::expected<ProviderLimitsReading, std::string>> read_native_account_limits(
    AccountConnection connection, common::async::CancellationToken token);

}  // namespace brackmoor::providers
