/*
 * Runs a Secrets page request as one task on the blocking pool, chosen from a table of functions
 * that share a signature. vault_host_action settles the project and the vault, then offloads the
 * row's function. Scope and lock are checked again inside the task, by run_vault_listing for the
 * listing and by checked_change for the changes, because either may turn while the task waits for
 * a thread.
 */
#include "engine/vault/vault_actions.h"

#include "common/async/offload.h"
#include "common/json/json.h"

#include <utility>

namespace brackmoor::engine::vault_unit {

namespace {

using common::CoreError;

/// A text argument, or the empty text when it is missing or not a text.
std::string argument_text(const bj::object& args, std::string_view key) {
  // if_contains gives null for a missing key. A value of another type, as in {"id":5}, also ends
  // as the empty text and is then answered as an unknown entry.
  const bj::value* value = args.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

Result<bj::value> list_entries(services::SecretsVault& vault, std::string_view project_id, const bj::object&,
                               const common::async::CancellationToken& scope, const services::PrivacyLock& lock) {
  // false asks for the full form, with members such as passwordConfigured that the model's summary
  // leaves out.
  return services::run_vault_listing(vault, project_id, false, scope, lock);
}

/// A change's operation, once the scope and the lock allow it.
template <class Operation>
Result<bj::value> checked_change(const common::async::CancellationToken& scope, const services::PrivacyLock& lock,
                                 Operation operation) {
  // Nothing is written when this refuses, since the operation has not been called yet.
  if (auto allowed = services::ensure_live_and_unlocked(scope, lock); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return operation();
}

Result<bj::value> save_entry(services::SecretsVault& vault, std::string_view project_id, const bj::object& args,
                             const common::async::CancellationToken& scope, const services::PrivacyLock& lock) {
  return checked_change(scope, lock, [&] { return services::save_vault_entry(vault, project_id, args); });
}

Result<bj::value> delete_entry(services::SecretsVault& vault, std::string_view project_id, const bj::object& args,
                               const common::async::CancellationToken& scope, const services::PrivacyLock& lock) {
  return checked_change(scope, lock,
                        [&] { return services::delete_vault_entry(vault, project_id, argument_text(args, "id")); });
}

Result<bj::value> trust_host(services::SecretsVault& vault, std::string_view project_id, const bj::object& args,
                             const common::async::CancellationToken& scope, const services::PrivacyLock& lock) {
  return checked_change(scope, lock, [&] {
    return services::trust_host_fingerprint(vault, project_id, argument_text(args, "id"),
                                            argument_text(args, "fingerprint"));
  });
}

}  // namespace

// The registered handlers keep references to these elements, so the table has to live as long as
// they do.
const std::array<VaultMethod, 4> kVaultMethods = {{
    {.name = "vault-list", .work = list_entries},
    {.name = "vault-save", .work = save_entry},
    {.name = "vault-delete", .work = delete_entry},
    {.name = "vault-trust", .work = trust_host},
}};

Task<Result<core::HostActionOutcome>> vault_host_action(services::VaultServiceHandle service, const VaultMethod& method,
                                                        bj::object args, core::HostActionContext context) {
  // Comes before the vault is obtained, so a request without a project creates no vault folder.
  if (!context.project) co_return std::unexpected(CoreError::invalid(core::kChooseProjectFirstText));
  const common::async::CancellationToken scope = context.scope;
  auto lock = service->lock();
  auto& pool = service->blocking_pool();
  auto vault = co_await services::obtain_secrets_vault(service, scope);
  if (!vault) co_return std::unexpected(std::move(vault.error()));

  // Everything the work needs is copied or moved into the task, which borrows nothing from this
  // coroutine.
  auto task = [work = method.work, project_id = context.project->id, args = std::move(args), scope, lock,
               vault = *vault]() -> Result<bj::value> { return work(*vault, project_id, args, scope, *lock); };
  auto answer = co_await common::async::offload_unless_lost(pool, std::move(task));
  if (!answer) co_return std::unexpected(CoreError::invalid(std::string(services::kVaultWorkerStoppedText)));
  // Checked again even when the task has written: a lock that engaged
  // meanwhile refuses the answer.
  if (auto allowed = services::ensure_live_and_unlocked(scope, *lock); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // Read after the lock check, so a lock or a stop also takes precedence over the operation's own
  // error.
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  co_return core::HostActionOutcome{.value = std::move(**answer), .effects = {}};
}

}  // namespace brackmoor::engine::vault_unit
