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

#include <string>
#include <string_view>

namespace brackmoor::engine::vault {

namespace bj = boost::json;
using common::Result;
using common::async::Task;

inline constexpr const char* kChooseProjectFirstText = "Choose a project first.";
inline constexpr const char* kUnknownSecretsOperationText = "Unknown Secrets operation.";

/// The four methods, in the order the page uses them.
inline constexpr std::string_view kVaultMethods[] = {"vault-list", "vault-save", "vault-delete", "vault-trust"};

/// The blocking task of the three changing methods: the scope and the lock
/// checked, then the operation by name (its error as Storage).
Result<bj::value> run_vault_change(std::string_view method, std::string_view project_id, const bj::object& args,
                                   const common::async::CancellationToken& scope, const services::PrivacyLock& lock,
                                   services::SecretsVault& vault);

/// One of the four methods for the context's project.
Task<Result<core::HostActionOutcome>> vault_host_action(services::VaultServiceHandle service, std::string method,
                                                        bj::object args, core::HostActionContext context);

}  // namespace brackmoor::engine::vault
