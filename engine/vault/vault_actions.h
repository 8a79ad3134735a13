// The desktop's Secrets page: "vault-list", "vault-save", "vault-delete" and
// "vault-trust" for the current project, each run as one blocking task on
// the shared vault, with cancellation and the app lock checked again once
// the task is done (a change written just before the app locked stays in
// the file, but its answer is the lock's refusal).
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "services/vault/vault_service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <string>
#include <string_view>

namespace brackmoor::engine::vault_unit {

namespace bj = boost::json;
using common::Result;
using common::async::Task;

/// One method's blocking task on the opened vault for the context's
/// project: the scope and the lock checked, then its operation (its error
/// as Storage).
using VaultWork = Result<bj::value> (*)(services::SecretsVault& vault, std::string_view project_id,
                                        const bj::object& args, const common::async::CancellationToken& scope,
                                        const services::PrivacyLock& lock);

/// One of the page's methods.
struct VaultMethod {
  std::string_view name;
  VaultWork work = nullptr;
};

/// The four methods, in the order the page uses them.
extern const std::array<VaultMethod, 4> kVaultMethods;

/// One of the four methods for the context's project.
Task<Result<core::HostActionOutcome>> vault_host_action(services::VaultServiceHandle service, const VaultMethod& method,
                                                        bj::object args, core::HostActionContext context);

}  // namespace brackmoor::engine::vault_unit
