/*
 * Gives hosts without account limits their defaults: nothing known, and a refresh that does
 * nothing.
 */
#include "app-core/core/usage_ledger_host.h"

namespace brackmoor::core {

std::optional<bj::value> UsageLedgerHost::provider_account_limits(std::string_view) { return std::nullopt; }

Task<void> UsageLedgerHost::refresh_provider_account_limits(std::string) { co_return; }

}  // namespace brackmoor::core
