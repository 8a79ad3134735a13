// The actions on saved connections of the Secrets vault as one registration
// unit: the model tool "secret_action", the desktop's connection test
// "vault-test", and the service's stop when the app locks and close when
// the engine ends.
#pragma once

#include "app-core/core/unit.h"
#include "engine/secret_actions/secret_action_service.h"
#include "engine/unit/unit_context.h"

namespace brackmoor::engine::secret_actions_unit {

/// The text "vault-test" answers when its "id" is no text.
inline constexpr const char* kChooseSecretText = "Choose a saved secret.";

/// The desktop's test of one saved connection of the context's project:
/// a "test" of the entry's own tag at "read" access, without approval.
Task<Result<core::HostActionOutcome>> vault_test_action(SecretActionServiceHandle service, bj::object args,
                                                        core::HostActionContext context);

/// The unit over `service`.
core::Unit make_secret_actions_unit(SecretActionServiceHandle service);

/// The unit: the service over the vault unit's one vault service.
Task<Result<core::Unit>> open_secret_actions_unit(const UnitContext& context);

}  // namespace brackmoor::engine::secret_actions_unit
