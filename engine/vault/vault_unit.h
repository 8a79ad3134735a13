// The Secrets vault as one registration unit: the desktop's four vault
// methods and the model tool "secret_list", both over the one shared
// VaultService.
#pragma once

#include "app-core/core/unit.h"
#include "engine/unit/unit_context.h"
#include "services/vault/vault_service.h"

namespace brackmoor::engine::vault_unit {

/// The unit over `service`.
core::Unit make_vault_unit(services::VaultServiceHandle service);

/// The unit: the one vault service of the process, over the credentials' key
/// and the shell's legacy-key helper, provided to the units after it.
Task<Result<core::Unit>> open_vault_unit(const UnitContext& context);

}  // namespace brackmoor::engine::vault_unit
