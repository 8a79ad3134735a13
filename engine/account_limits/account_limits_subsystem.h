// The account allowances as a subsystem: the account-limits service with
// the OpenRouter credits linked to it, "account-limits",
// "account-limits-refresh" and "core:account-refresh-all", the usage role's
// account readings, and the refresh that runs while the app is unlocked.
#pragma once

#include "engine/subsystem_start.h"

#include <memory>

namespace brackmoor::providers {
class AccountLimitsService;
}  // namespace brackmoor::providers

namespace brackmoor::engine::accounts {

/// The services once the start made them; empty before.
class AccountServicesCell;

/// The account allowances' registration; it serves the usage role too.
core::Subsystem account_limits_subsystem(const SubsystemStart& start);

/// An allowance reading as the usage role answers it: {"provider",
/// "protocol", "windows", "identity", "error", "checkedAt"}.
std::optional<bj::value> provider_limits_json(providers::AccountLimitsService& service, std::string_view provider_id);

}  // namespace brackmoor::engine::accounts
