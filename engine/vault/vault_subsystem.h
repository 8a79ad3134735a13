// The Secrets vault as one registration unit: the desktop's four vault
// methods and the model tool "secret_list", both over the one shared
// VaultService.
#pragma once

#include "app-core/core/subsystem.h"
#include "services/vault/vault_service.h"

namespace brackmoor::engine::vault {

/// The unit over `service`.
core::Subsystem vault_subsystem(services::VaultServiceHandle service);

}  // namespace brackmoor::engine::vault
