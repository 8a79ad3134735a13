// The account allowances as a unit: the account-limits service with
// the OpenRouter credits linked to it, "account-limits",
// "account-limits-refresh" and "core:account-refresh-all", the usage role's
// account readings, and the refresh that runs while the app is unlocked.
#pragma once

#include "engine/unit/unit_context.h"

#include <memory>

namespace brackmoor::providers {
class AccountLimitsService;
}  // namespace brackmoor::providers

namespace brackmoor::engine::account_limits_unit {

/// The services once the start made them; empty before.
class AccountServicesCell;

/// The account allowances' unit, over the credential changes and the boot
/// flag; it binds the usage role's account readings.
Task<Result<core::Unit>> open_account_limits_unit(const UnitContext& context);

/// An allowance reading as the usage role answers it: {"provider",
/// "protocol", "windows", "identity", "error", "checkedAt"}.
std::optional<bj::value> provider_limits_json(providers::AccountLimitsService& service, std::string_view provider_id);

}  // namespace brackmoor::engine::account_limits_unit
